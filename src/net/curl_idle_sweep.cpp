#include "net/curl_idle_sweep.hpp"

#include "net/curl_library.hpp"

namespace vestigar::net {
namespace {

constexpr auto kSweepInterval = std::chrono::seconds(1);
// libcurl counts idle time in whole seconds and closes a connection once it is past the limit.
constexpr auto kSweepSlack = std::chrono::seconds(2);

}  // namespace

CurlIdleSweep::~CurlIdleSweep() {
  if (easy_ == nullptr) return;
  if (running_) curl().multi_remove_handle(multi_, easy_);
  curl().easy_cleanup(easy_);
}

void CurlIdleSweep::tick(Clock::time_point now, std::optional<std::chrono::seconds> max_idle) {
  if (running_ || !max_idle || !last_finished_) return;
  if (now - last_sweep_ < kSweepInterval) return;
  // Every connection pooled by then has been closed by an earlier sweep.
  if (now - *last_finished_ > *max_idle + kSweepSlack + kSweepInterval) return;
  if (easy_ == nullptr) {
    easy_ = curl().easy_init();
    if (easy_ == nullptr) return;
    curl().easy_setopt(easy_, CURLOPT_URL, "http://localhost/");
    // connect() fails at once with ENOTDIR: nothing leaves the machine, nothing is sent.
    curl().easy_setopt(easy_, CURLOPT_UNIX_SOCKET_PATH, "/dev/null/vestigar-idle-sweep");
    curl().easy_setopt(easy_, CURLOPT_CONNECT_ONLY, 1L);
    curl().easy_setopt(easy_, CURLOPT_NOPROXY, "*");
    curl().easy_setopt(easy_, CURLOPT_NOSIGNAL, 1L);
    curl().easy_setopt(easy_, CURLOPT_TIMEOUT_MS, 1000L);
  }
  curl().easy_setopt(easy_, CURLOPT_MAXAGE_CONN, static_cast<long>(max_idle->count()));
  if (curl().multi_add_handle(multi_, easy_) != CURLM_OK) return;
  running_ = true;
  last_sweep_ = now;
}

bool CurlIdleSweep::due_later(Clock::time_point now,
                              std::optional<std::chrono::seconds> max_idle) const {
  return running_ || (max_idle && last_finished_ &&
                      now - *last_finished_ <= *max_idle + kSweepSlack + kSweepInterval);
}

bool CurlIdleSweep::finish(CURL* easy) {
  if (easy == nullptr || easy != easy_) return false;
  curl().multi_remove_handle(multi_, easy_);
  running_ = false;
  return true;
}

}  // namespace vestigar::net
