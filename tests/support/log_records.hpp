#pragma once

// Captures every log record while alive (through vestigar::log::set_capture) so that tests can
// look at the exact records a call wrote.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "log/log.hpp"

namespace vestigar::test {

struct LogRecord {
  log::Level level;
  std::string target;
  std::string message;
  bool operator==(const LogRecord&) const = default;
};

class LogRecords final : public log::Logger {
 public:
  LogRecords() { log::set_capture(this); }
  ~LogRecords() override { log::set_capture(nullptr); }
  LogRecords(const LogRecords&) = delete;
  LogRecords& operator=(const LogRecords&) = delete;

  bool enabled(log::Level, std::string_view) const noexcept override { return true; }
  void write(log::Level level, std::string_view target,
             std::string_view message) noexcept override {
    {
      std::lock_guard lock(mutex_);
      records_.push_back({level, std::string(target), std::string(message)});
    }
    changed_.notify_all();
  }

  // Waits until a record whose message begins with `prefix` has been written (records written
  // by background tasks); false when the time ran out.
  bool wait_for_message(std::string_view prefix, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] {
      for (const LogRecord& record : records_) {
        if (record.message.starts_with(prefix)) return true;
      }
      return false;
    });
  }

  std::vector<LogRecord> all() const {
    std::lock_guard lock(mutex_);
    return records_;
  }
  // Messages that begin with `prefix`, in order.
  std::vector<std::string> messages_starting(std::string_view prefix) const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const LogRecord& record : records_) {
      if (record.message.starts_with(prefix)) out.push_back(record.message);
    }
    return out;
  }
  // Records of one target, in order.
  std::vector<LogRecord> of(std::string_view target) const {
    std::lock_guard lock(mutex_);
    std::vector<LogRecord> out;
    for (const LogRecord& record : records_) {
      if (record.target == target) out.push_back(record);
    }
    return out;
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<LogRecord> records_;
};

}  // namespace vestigar::test
