#pragma once

// An io_context run by one thread for the life of the object, and a way to run an awaitable on
// it with a bounded wait (and to abandon it through terminal cancellation).

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <chrono>
#include <exception>
#include <future>
#include <memory>
#include <optional>
#include <thread>

namespace vestigar::test {

class IoThread {
 public:
  IoThread() : work_(boost::asio::make_work_guard(io_)), thread_([this] { io_.run(); }) {}
  ~IoThread() {
    work_.reset();
    io_.stop();
    thread_.join();
  }
  IoThread(const IoThread&) = delete;
  IoThread& operator=(const IoThread&) = delete;

  boost::asio::io_context& context() noexcept { return io_; }

  // One thread for the whole test program, never destroyed: the outbound client's engine lives
  // for the whole process and may still post a late completion to the executor of a finished call.
  static IoThread& shared() {
    static IoThread* io = new IoThread;
    return *io;
  }

  // A coroutine started on the thread; its result can be awaited with a bound and the coroutine
  // can be abandoned (terminal cancellation) from the test thread.
  template <typename T>
  class Task {
   public:
    // The result, or nullopt when it did not come within `timeout`. Rethrows an escaped exception.
    std::optional<T> wait(std::chrono::milliseconds timeout) {
      if (future_.wait_for(timeout) != std::future_status::ready) return std::nullopt;
      return future_.get();
    }
    void cancel() {
      boost::asio::post(
          io_, [signal = signal_] { signal->emit(boost::asio::cancellation_type::terminal); });
    }

   private:
    friend class IoThread;
    Task(boost::asio::io_context& io, std::shared_ptr<boost::asio::cancellation_signal> signal,
         std::future<T> future)
        : io_(io), signal_(std::move(signal)), future_(std::move(future)) {}
    boost::asio::io_context& io_;
    std::shared_ptr<boost::asio::cancellation_signal> signal_;
    std::future<T> future_;
  };

  template <typename T>
  Task<T> start(boost::asio::awaitable<T> awaitable) {
    auto signal = std::make_shared<boost::asio::cancellation_signal>();
    auto promise = std::make_shared<std::promise<T>>();
    std::future<T> future = promise->get_future();
    boost::asio::co_spawn(io_, std::move(awaitable),
                          boost::asio::bind_cancellation_slot(
                              signal->slot(), [promise, signal](std::exception_ptr error, T value) {
                                if (error) {
                                  promise->set_exception(error);
                                } else {
                                  promise->set_value(std::move(value));
                                }
                              }));
    return Task<T>(io_, std::move(signal), std::move(future));
  }

  // Runs `awaitable` to its end, or gives up after `timeout` (nullopt).
  template <typename T>
  std::optional<T> run(boost::asio::awaitable<T> awaitable,
                       std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    return start(std::move(awaitable)).wait(timeout);
  }

 private:
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::thread thread_;
};

}  // namespace vestigar::test
