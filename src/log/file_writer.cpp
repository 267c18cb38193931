/*
 * Lines submitted by the emitting threads pass through a bounded queue to one background thread,
 * which groups neighbours of the same UTC date and hands each group to the daily file in a single
 * write. Queue, file and completion flag sit in a state object owned jointly by the handle and the
 * thread. Closing the queue is what ends the thread: it drains what is left, sets the flag and
 * returns.
 */
#include "log/file_writer.hpp"

#include <condition_variable>
#include <mutex>
#include <system_error>
#include <vector>

#include "log/line_queue.hpp"

namespace vestigar::log {

struct FileWriter::State {
  State(DailyFile daily_file, std::size_t queue_lines)
      : file(std::move(daily_file)), queue(queue_lines) {}

  void run() {
    std::vector<QueuedLine> batch;
    std::string bytes;
    while (queue.pop_all(batch)) {
      // Lines of one date are written together; the file switches at the first line of a new one.
      for (std::size_t i = 0; i < batch.size();) {
        const auto day = std::chrono::floor<std::chrono::days>(batch[i].time);
        // The first line's time stands for the whole group, since its lines share a date.
        const auto time = batch[i].time;
        bytes.clear();
        for (; i < batch.size() && std::chrono::floor<std::chrono::days>(batch[i].time) == day;
             ++i) {
          bytes += batch[i].text;
        }
        file.write(bytes, time);
      }
      // pop_all appends, so lines left here would be written again.
      batch.clear();
    }
    {
      std::lock_guard lock(mutex);
      done = true;
    }
    finished.notify_all();
  }

  DailyFile file;
  LineQueue queue;
  std::mutex mutex;
  std::condition_variable finished;
  bool done = false;
};

std::expected<std::unique_ptr<FileWriter>, std::string> FileWriter::start(DailyFile file,
                                                                          std::size_t queue_lines) {
  auto state = std::make_shared<State>(std::move(file), queue_lines);
  std::unique_ptr<FileWriter> writer(new FileWriter(state));
  try {
    writer->thread_ = std::thread([state] { state->run(); });
  } catch (const std::system_error& error) {
    return std::unexpected(std::string("failed to start the log file writer thread: ") +
                           error.what());
  }
  return writer;
}

FileWriter::~FileWriter() {
  state_->queue.close();
  // Not joinable after stop(), or when start() failed to create the thread.
  if (thread_.joinable()) thread_.join();
}

void FileWriter::submit(std::chrono::system_clock::time_point time, std::string line) noexcept {
  try {
    state_->queue.try_push({time, std::move(line)});
  } catch (...) {
    // Out of memory: the line is lost, the caller goes on.
  }
}

void FileWriter::stop(std::chrono::milliseconds limit) noexcept {
  state_->queue.close();
  if (!thread_.joinable()) return;
  bool done;
  {
    std::unique_lock lock(state_->mutex);
    // The predicate is checked before sleeping, so a thread that finished earlier is noticed at
    // once.
    done = state_->finished.wait_for(lock, limit, [&] { return state_->done; });
  }
  if (done) {
    thread_.join();
  } else {
    // Left joinable, the thread would make the destructor wait without a limit.
    thread_.detach();
  }
}

}  // namespace vestigar::log
