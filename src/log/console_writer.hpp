#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace vestigar::log {

// Writes whole lines to a file descriptor (the standard output stream in the process) in their
// order. A background thread gathers the lines of about a millisecond and writes them with one
// system call, so a busy server does not pay a write per record (nor a wake-up of that thread:
// while lines keep coming it looks for them each millisecond); when more than
// `max_pending_bytes` wait, the writing thread writes them itself. Without the background thread
// (it could not start, or after stop) every line is written at once.
class ConsoleWriter {
 public:
  static constexpr std::size_t kMaxPendingBytes = 1024 * 1024;
  static constexpr std::chrono::microseconds kGatherTime{1000};
  // Room the two gathering buffers take at start: a busy second's millisecond of lines fits, so
  // they are not grown (and made anew) by whichever thread logs under load.
  static constexpr std::size_t kGatherRoom = 64 * 1024;

  explicit ConsoleWriter(int fd, std::size_t max_pending_bytes = kMaxPendingBytes) noexcept;
  ConsoleWriter(const ConsoleWriter&) = delete;
  ConsoleWriter& operator=(const ConsoleWriter&) = delete;
  // Writes out every waiting line before returning.
  ~ConsoleWriter();

  // A failed write loses its lines and nothing else.
  void write(std::string_view line) noexcept;

  // Writes out the waiting lines and ends the background thread; later lines are written at once.
  // Called by one thread (at exit, or the destructor).
  void stop() noexcept;

 private:
  void run() noexcept;
  // Writes what waits (and `line`) from the calling thread, in order with the background thread.
  void write_through(std::string_view line) noexcept;

  const int fd_;
  const std::size_t max_pending_bytes_;
  std::mutex write_mutex_;  // held while writing; taken before mutex_
  std::mutex mutex_;        // guards the fields below
  std::condition_variable has_lines_;
  std::condition_variable stopping_;
  std::string pending_;
  bool background_ = false;  // the background thread takes the lines
  bool idle_ = false;        // the background thread waits to be woken
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace vestigar::log
