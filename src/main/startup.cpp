#include "main/startup.hpp"

#include <fmt/format.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <future>
#include <iostream>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "config/config.hpp"
#include "log/log.hpp"
#include "log/quoted.hpp"
#include "log/thread_number.hpp"
#include "main/cli.hpp"
#include "main/init_logging.hpp"
#include "net/descriptor_limit.hpp"
#include "server/proxy_server.hpp"

namespace vestigar::main {
namespace {

namespace asio = boost::asio;

// The runtime: one event loop per logical processor, each run by its own thread and kept busy by a
// work guard until the process ends. A connection lives on one loop for its whole life, so nothing
// on the request path crosses threads.
class Runtime {
 public:
  Runtime() {
    const unsigned workers = worker_count();
    loops_.reserve(workers);
    for (unsigned i = 0; i < workers; ++i) {
      // One thread per loop: the hint lets Asio skip the locking a shared loop needs.
      auto& loop = loops_.emplace_back(std::make_unique<Loop>());
      loop->guard.emplace(loop->context.get_executor());
    }
    threads_.reserve(workers);
    try {
      for (auto& loop : loops_) {
        threads_.emplace_back([context = &loop->context] { work(*context); });
      }
    } catch (...) {
      stop();  // the threads already started must not outlive the failed runtime
      throw;
    }
  }
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;
  ~Runtime() { stop(); }

  asio::io_context& context() noexcept { return loops_.front()->context; }

  std::vector<asio::any_io_executor> executors() const {
    std::vector<asio::any_io_executor> out;
    out.reserve(loops_.size());
    for (const auto& loop : loops_) out.emplace_back(loop->context.get_executor());
    return out;
  }

 private:
  struct Loop {
    asio::io_context context{1};
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard;
  };

  static unsigned worker_count() noexcept {
    return std::max(1u, std::thread::hardware_concurrency());
  }

  void stop() {
    for (auto& loop : loops_) {
      loop->guard.reset();
      loop->context.stop();
    }
    for (auto& thread : threads_) thread.join();
    threads_.clear();
  }

  static void work(asio::io_context& context) {
    // A task that escapes with an exception ends only itself, not the worker.
    for (;;) {
      try {
        context.run();
        return;
      } catch (const std::exception& error) {
        log::error(log::kStartup, "Task failed: {}", error.what());
      } catch (...) {
        log::error(log::kStartup, "Task failed");
      }
    }
  }

  std::vector<std::unique_ptr<Loop>> loops_;
  std::vector<std::thread> threads_;
};

void print_error(std::string_view debug_form) {
  fmt::print(stderr, "Error: {}\n", debug_form);
  std::fflush(stderr);
}

// Serves on the runtime until serving fails; the calling thread waits for that.
error::ProxyError serve(Runtime& runtime, server::ProxyServer& server) {
  std::promise<error::ProxyError> outcome;
  auto finished = outcome.get_future();
  asio::co_spawn(
      runtime.context(),
      [&server, &outcome, loops = runtime.executors()]() -> asio::awaitable<void> {
        outcome.set_value(co_await server.run({}, loops));
      },
      [&outcome](std::exception_ptr failure) {
        if (!failure) return;
        try {
          std::rethrow_exception(failure);
        } catch (const std::exception& error) {
          outcome.set_value(error::ProxyError::io(std::string("Server error: ") + error.what()));
        } catch (...) {
          outcome.set_value(error::ProxyError::io("Server error: unknown failure"));
        }
      });
  return finished.get();
}

}  // namespace

int run_process(int argc, const char* const* argv) {
  // A peer that closes early must cost a write error, not the process.
  std::signal(SIGPIPE, SIG_IGN);
  // Every connection, inbound or outbound, takes a descriptor: take all the system allows.
  net::raise_descriptor_limit();
  // The main thread asks first, so its records show ThreadId(01).
  log::thread_number();

  // Declared before the runtime so that tasks still queued on it are destroyed before the server.
  std::optional<server::ProxyServer> server;
  std::optional<Runtime> runtime;
  try {
    runtime.emplace();
  } catch (const std::exception& error) {
    fmt::print(stderr, "Failed building the Runtime: {}\n", error.what());
    std::abort();
  }

  auto args = parse_args(argc, argv, std::cout, std::cerr);
  if (!args) return args.error();

  auto config = config::Config::load(args->config);
  if (!config) {
    print_error(config.error().debug());
    return 1;
  }

  const std::string& filter_text = args->log_level ? *args->log_level : config->logging.level;
  if (auto installed = init_logging(filter_text, config->logging); !installed) {
    fmt::print(stderr, "{}\n", installed.error());
    return 1;
  }

  log::info(log::kStartup, "Starting VESTIGAR v0.1.0");
  log::info(log::kStartup, "Configuration loaded from: {}", log::quoted(args->config));

  auto created = server::ProxyServer::create(std::move(*config));
  if (!created) {
    print_error(created.error().debug());
    return 1;
  }
  server.emplace(std::move(*created));

  print_error(serve(*runtime, *server).debug());
  return 1;
}

}  // namespace vestigar::main
