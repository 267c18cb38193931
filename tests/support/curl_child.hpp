#pragma once

// curl as a child process whose standard output a test reads at its own pace (or not at all).
// Started with posix_spawnp; ended by its PID.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <string_view>
#include <vector>

extern char** environ;

namespace vestigar::test {

class CurlChild {
 public:
  explicit CurlChild(std::vector<std::string> argv) {
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    // Asio's sockets are not close-on-exec: without this the child keeps the servers' listening
    // and accepted sockets open, and a connection the server closes stays open in the child.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    std::vector<char*> args;
    for (std::string& arg : argv) args.push_back(arg.data());
    args.push_back(nullptr);
    if (posix_spawnp(&pid_, "curl", &actions, nullptr, args.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    fd_ = out[0];
  }
  ~CurlChild() {
    kill();
    if (fd_ >= 0) ::close(fd_);
  }
  // Reads until `bytes` bytes have arrived in total, the pipe closes, or 20 s pass.
  const std::string& read_until_size(std::size_t bytes) {
    while (out_.size() < bytes) {
      pollfd fd{fd_, POLLIN, 0};
      if (::poll(&fd, 1, 20000) <= 0) break;
      char buffer[65536];
      const ssize_t n = ::read(fd_, buffer, sizeof buffer);
      if (n <= 0) break;
      out_.append(buffer, static_cast<std::size_t>(n));
    }
    return out_;
  }
  const std::string& read_until(std::string_view needle) {
    while (out_.find(needle) == std::string::npos) {
      const std::size_t before = out_.size();
      read_until_size(before + 1);
      if (out_.size() == before) break;
    }
    return out_;
  }
  int wait() {
    int status = 0;
    if (pid_ > 0 && ::waitpid(pid_, &status, 0) == pid_) pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  void kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int fd_ = -1;
  std::string out_;
};

}  // namespace vestigar::test
