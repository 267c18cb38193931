#pragma once

// Moves log file writes off the emitting threads: lines go through a bounded queue to one
// background thread, which alone touches the file.

#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <string>
#include <thread>

#include "log/daily_file.hpp"

namespace vestigar::log {

class FileWriter {
 public:
  static constexpr std::size_t kQueueLines = 128000;

  // Starts the background thread; the error tells why it could not be started.
  static std::expected<std::unique_ptr<FileWriter>, std::string> start(
      DailyFile file, std::size_t queue_lines = kQueueLines);

  FileWriter(const FileWriter&) = delete;
  FileWriter& operator=(const FileWriter&) = delete;
  // Writes out every queued line before returning.
  ~FileWriter();

  // Never blocks: when the queue is full the line is dropped.
  void submit(std::chrono::system_clock::time_point time, std::string line) noexcept;

  // Refuses further lines and waits up to `limit` for the queued ones to be written; after that
  // the thread is left to finish on its own.
  void stop(std::chrono::milliseconds limit) noexcept;

 private:
  struct State;
  explicit FileWriter(std::shared_ptr<State> state) : state_(std::move(state)) {}

  std::shared_ptr<State> state_;  // shared with the thread, which may outlive a timed-out stop
  std::thread thread_;
};

}  // namespace vestigar::log
