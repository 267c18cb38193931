#include "server/probe.hpp"

#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>
#include <utility>

#include "log/log.hpp"

namespace vestigar::server {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

constexpr std::chrono::milliseconds kProbeLimit{5000};

// Operating-system errors read like "Connection refused (os error 111)".
std::string describe(const boost::system::error_code& error) {
  if (error.category() == boost::system::system_category()) {
    return fmt::format("{} (os error {})", error.message(), error.value());
  }
  return error.message();
}

std::string limit_text(std::chrono::milliseconds limit) {
  if (limit.count() % 1000 == 0) return fmt::format("{}s", limit.count() / 1000);
  return fmt::format("{:g}s", static_cast<double>(limit.count()) / 1000.0);
}

// Everything of one probe lives on one strand: the attempt and the time limit race, and the
// first to finish logs the outcome and stops the other.
struct Probe {
  Probe(asio::any_io_executor executor, std::string probe_target,
        std::chrono::milliseconds probe_limit)
      : strand(asio::make_strand(std::move(executor))),
        resolver(strand),
        socket(strand),
        timer(strand),
        target(std::move(probe_target)),
        limit(probe_limit) {}

  asio::strand<asio::any_io_executor> strand;
  tcp::resolver resolver;
  tcp::socket socket;
  asio::steady_timer timer;
  std::string target;
  std::chrono::milliseconds limit;
  bool done = false;

  void reachable() {
    done = true;
    timer.cancel();
    boost::system::error_code ignored;
    socket.close(ignored);
    log::info(log::kServer, "TCP probe {} \u2192 reachable", target);
  }

  void unreachable(const std::string& reason) {
    done = true;
    timer.cancel();
    log::error(log::kServer, "TCP probe {} \u2192 unreachable: {}", target, reason);
  }

  void timed_out() {
    done = true;
    resolver.cancel();
    boost::system::error_code ignored;
    socket.close(ignored);
    log::error(log::kServer, "TCP probe {} \u2192 timed out ({})", target, limit_text(limit));
  }
};

asio::awaitable<void> attempt(std::shared_ptr<Probe> probe) {
  const auto as_tuple = asio::as_tuple(asio::use_awaitable);
  // host:port, the port being the part after the last colon; "[v6]:port" loses its brackets.
  // A target with two port parts keeps one in the host, which then does not resolve.
  const std::size_t colon = probe->target.rfind(':');
  std::string host = colon == std::string::npos ? probe->target : probe->target.substr(0, colon);
  const std::string port = colon == std::string::npos ? "" : probe->target.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }

  auto [resolve_error, results] = co_await probe->resolver.async_resolve(host, port, as_tuple);
  if (probe->done) co_return;
  if (resolve_error) co_return probe->unreachable(describe(resolve_error));
  if (results.empty()) co_return probe->unreachable("could not resolve to any address");

  boost::system::error_code last_error;
  for (const auto& entry : results) {
    boost::system::error_code ignored;
    probe->socket.close(ignored);
    auto [connect_error] = co_await probe->socket.async_connect(entry.endpoint(), as_tuple);
    if (probe->done) co_return;
    if (!connect_error) co_return probe->reachable();
    last_error = connect_error;
  }
  probe->unreachable(describe(last_error));
}

}  // namespace

std::string upstream_probe_target(std::string_view upstream_url) {
  std::string_view rest = upstream_url;
  while (rest.starts_with("https://")) rest.remove_prefix(8);
  while (rest.starts_with("http://")) rest.remove_prefix(7);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  // Credentials before the host are no part of the address.
  if (const std::size_t at = rest.rfind('@'); at != std::string_view::npos) {
    rest.remove_prefix(at + 1);
  }
  // The port follows the host; the colons of an IPv6 literal sit inside its brackets.
  const std::size_t bracket = rest.rfind(']');
  const std::size_t colon = rest.find(':', bracket == std::string_view::npos ? 0 : bracket);
  if (colon != std::string_view::npos && colon + 1 < rest.size()) return std::string(rest);
  return std::string(rest.substr(0, colon)) + ":443";  // "host:" names no port either
}

void probe_upstream(asio::any_io_executor executor, std::string target) {
  probe_upstream(std::move(executor), std::move(target), kProbeLimit);
}

void probe_upstream(asio::any_io_executor executor, std::string target,
                    std::chrono::milliseconds limit) {
  auto probe = std::make_shared<Probe>(std::move(executor), std::move(target), limit);
  probe->timer.expires_after(limit);
  probe->timer.async_wait([probe](const boost::system::error_code& error) {
    if (!error && !probe->done) probe->timed_out();
  });
  asio::co_spawn(probe->strand, attempt(probe), asio::detached);
}

}  // namespace vestigar::server
