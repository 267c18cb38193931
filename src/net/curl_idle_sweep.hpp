#pragma once

// Closes idle pooled connections on time. libcurl (7.88) looks for pooled connections idle longer
// than CURLOPT_MAXAGE_CONN only when a transfer starts, so after a burst they would stay open
// until the next request. A sweep is a transfer that never leaves the machine (connect-only, to a
// Unix socket path that cannot exist): starting it makes libcurl close every pooled connection
// idle longer than the sweep's age. Owned by whatever drives the multi handle, on its thread.

#include <curl/curl.h>

#include <chrono>
#include <optional>

namespace vestigar::net {

class CurlIdleSweep {
 public:
  using Clock = std::chrono::steady_clock;

  explicit CurlIdleSweep(CURLM* multi) : multi_(multi) {}
  ~CurlIdleSweep();
  CurlIdleSweep(const CurlIdleSweep&) = delete;
  CurlIdleSweep& operator=(const CurlIdleSweep&) = delete;

  // A transfer finished at `now`: its connection may now sit idle in the pool.
  void transfer_finished(Clock::time_point now) { last_finished_ = now; }

  // Starts a sweep with idle limit `max_idle` when one is due: at most one a second, and only
  // while a connection returned to the pool may not have been closed yet.
  void tick(Clock::time_point now, std::optional<std::chrono::seconds> max_idle);

  // True when `easy` is the sweep's transfer; it is then taken off the multi handle.
  bool finish(CURL* easy);

  bool running() const noexcept { return running_; }

  // True while a later tick may still have pooled connections to close.
  bool due_later(Clock::time_point now, std::optional<std::chrono::seconds> max_idle) const;

 private:
  CURLM* multi_;
  CURL* easy_ = nullptr;
  bool running_ = false;
  std::optional<Clock::time_point> last_finished_;
  Clock::time_point last_sweep_{};
};

}  // namespace vestigar::net
