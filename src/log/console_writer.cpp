#include "log/console_writer.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace vestigar::log {
namespace {

void write_all(int fd, std::string_view bytes) noexcept {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return;
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
}

}  // namespace

ConsoleWriter::ConsoleWriter(int fd, std::size_t max_pending_bytes) noexcept
    : fd_(fd), max_pending_bytes_(max_pending_bytes) {
  background_ = true;
  try {
    pending_.reserve(std::min(kGatherRoom, max_pending_bytes_));
    thread_ = std::thread([this] { run(); });
  } catch (...) {
    background_ = false;  // no thread: lines are written by whoever logs them
  }
}

ConsoleWriter::~ConsoleWriter() { stop(); }

void ConsoleWriter::write(std::string_view line) noexcept {
  std::unique_lock lock(mutex_);
  if (background_ && pending_.size() + line.size() <= max_pending_bytes_) {
    try {
      pending_ += line;
    } catch (...) {
      return;  // out of memory: the line is lost
    }
    // Only a background thread that waits to be woken needs a wake-up; while lines come it looks
    // for them on its own.
    const bool wake = idle_;
    idle_ = false;
    lock.unlock();
    if (wake) has_lines_.notify_one();
    return;
  }
  lock.unlock();
  write_through(line);
}

void ConsoleWriter::write_through(std::string_view line) noexcept {
  std::lock_guard write_lock(write_mutex_);
  std::string waiting;
  {
    std::lock_guard lock(mutex_);
    waiting.swap(pending_);
  }
  write_all(fd_, waiting);
  write_all(fd_, line);
}

void ConsoleWriter::run() noexcept {
  std::string batch;
  try {
    batch.reserve(std::min(kGatherRoom, max_pending_bytes_));
  } catch (...) {
    // no room at start: the batch grows as lines come
  }
  std::unique_lock lock(mutex_);
  for (;;) {
    if (pending_.empty()) {
      idle_ = true;
      has_lines_.wait(lock, [&] { return stop_ || !pending_.empty(); });
      idle_ = false;
      if (pending_.empty()) {
        background_ = false;  // stopping: from here on lines are written at once
        return;
      }
    }
    // Gathering times follow each other as long as each brings lines, so that a steady stream of
    // lines costs the threads that log them no wake-up call; after one without a line the thread
    // waits to be woken, and an idle process stays asleep.
    do {
      // Lines that come meanwhile join this write.
      stopping_.wait_for(lock, kGatherTime, [&] { return stop_; });
      if (pending_.empty()) break;
      lock.unlock();
      {
        std::lock_guard write_lock(write_mutex_);
        lock.lock();
        batch.swap(pending_);
        lock.unlock();
        write_all(fd_, batch);
      }
      batch.clear();
      if (batch.capacity() > max_pending_bytes_) batch.shrink_to_fit();
      lock.lock();
    } while (!stop_);
  }
}

void ConsoleWriter::stop() noexcept {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  has_lines_.notify_all();
  stopping_.notify_all();
  if (thread_.joinable()) thread_.join();
}

}  // namespace vestigar::log
