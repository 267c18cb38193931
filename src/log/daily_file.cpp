/*
 * Keeps a log in one file per UTC day. DailyFile::open sets up the descriptor and the day it
 * belongs to, and write compares the day of the given time with day_ before writing, replacing the
 * descriptor when a later day begins. No lock is taken here, so calls on one object from several
 * threads have to be serialised by the caller.
 */
#include "log/daily_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "log/line_format.hpp"

namespace vestigar::log {
namespace {

std::expected<int, std::string> open_append(const std::string& path) {
  // O_APPEND places each write at the end, so a restart on the same day adds to the file, and
  // O_CLOEXEC keeps the descriptor out of programs started by exec.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return std::unexpected(std::string(std::strerror(errno)));
  return fd;
}

std::expected<int, std::string> open_creating_folders(const std::string& path) {
  if (auto fd = open_append(path)) return fd;
  const auto parent = std::filesystem::path(path).parent_path();
  if (!parent.empty()) {
    std::error_code error;
    std::filesystem::create_directories(parent, error);
    if (error) return std::unexpected("failed to create log directory: " + error.message());
  }
  auto fd = open_append(path);
  if (!fd) return std::unexpected("failed to create log file: " + fd.error());
  return fd;
}

std::string path_for(const std::string& prefix, std::chrono::sys_days day) {
  return prefix + "." + format_utc_date(day);
}

}  // namespace

std::expected<DailyFile, std::string> DailyFile::open(std::string prefix, Clock::time_point now) {
  const auto day = std::chrono::floor<std::chrono::days>(now);
  std::string path = path_for(prefix, day);
  auto fd = open_creating_folders(path);
  if (!fd) return std::unexpected(std::move(fd.error()));
  return DailyFile(std::move(prefix), std::move(path), *fd, day);
}

// Leaves -1 behind, so the moved-from object's destructor does not close the descriptor now owned
// here.
DailyFile::DailyFile(DailyFile&& other) noexcept
    : prefix_(std::move(other.prefix_)),
      path_(std::move(other.path_)),
      fd_(std::exchange(other.fd_, -1)),
      day_(other.day_) {}

DailyFile& DailyFile::operator=(DailyFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    prefix_ = std::move(other.prefix_);
    path_ = std::move(other.path_);
    fd_ = std::exchange(other.fd_, -1);
    day_ = other.day_;
  }
  return *this;
}

DailyFile::~DailyFile() {
  if (fd_ >= 0) ::close(fd_);
}

void DailyFile::write(std::string_view bytes, Clock::time_point time) noexcept {
  const auto day = std::chrono::floor<std::chrono::days>(time);
  // Only a later day switches: a line stamped before midnight but written after the switch goes to
  // the new day's file.
  if (day > day_) {
    // One attempt per new date: a failure keeps the old file until the next date.
    day_ = day;
    std::string path = path_for(prefix_, day);
    // The old file is closed only once the new one is open.
    if (auto fd = open_creating_folders(path)) {
      ::close(fd_);
      fd_ = *fd;
      path_ = std::move(path);
    } else {
      const std::string message = "Couldn't create writer for logs: " + fd.error() + "\n";
      [[maybe_unused]] auto ignored = ::write(STDERR_FILENO, message.data(), message.size());
    }
  }
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd_, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return;
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
}

}  // namespace vestigar::log
