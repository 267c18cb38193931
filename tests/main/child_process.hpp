#pragma once

// Runs the built program as a child process in a chosen working folder, with a bounded wait.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

extern char** environ;

namespace vestigar::main::testing_support {

struct ChildOptions {
  std::vector<std::string> args;
  std::filesystem::path cwd;
  // Variables set (value) or removed (nullopt) on top of this process's environment.
  std::map<std::string, std::optional<std::string>> env;
};

class Child {
 public:
  using Clock = std::chrono::steady_clock;

  explicit Child(const ChildOptions& options) {
    const char* binary = std::getenv("VESTIGAR_BINARY");
    if (binary == nullptr) {
      error_ = "VESTIGAR_BINARY is not set";
      return;
    }
    std::vector<std::string> words{binary};
    words.insert(words.end(), options.args.begin(), options.args.end());
    std::map<std::string, std::string> env;
    for (char** entry = environ; *entry != nullptr; ++entry) {
      const std::string_view text(*entry);
      const auto equals = text.find('=');
      if (equals != std::string_view::npos) {
        env[std::string(text.substr(0, equals))] = std::string(text.substr(equals + 1));
      }
    }
    for (const auto& [name, value] : options.env) {
      if (value) {
        env[name] = *value;
      } else {
        env.erase(name);
      }
    }
    std::vector<std::string> env_words;
    for (const auto& [name, value] : env) env_words.push_back(name + "=" + value);
    std::vector<char*> argv;
    for (auto& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& word : env_words) envp.push_back(word.data());
    envp.push_back(nullptr);
    const std::string cwd = options.cwd.string();

    int out_pipe[2];
    int err_pipe[2];
    if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0) {
      error_ = "pipe failed";
      return;
    }
    // posix_spawn runs none of this multi-threaded process's code in the child before the exec.
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_adddup2(&actions, out_pipe[1], STDOUT_FILENO);
    ::posix_spawn_file_actions_adddup2(&actions, err_pipe[1], STDERR_FILENO);
    ::posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
    // Asio's sockets are not close-on-exec: without this the child keeps the servers' listening
    // and accepted sockets open, and a connection the server closes stays open in the child.
    ::posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
    const int spawned = ::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data());
    ::posix_spawn_file_actions_destroy(&actions);
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);
    out_fd_ = out_pipe[0];
    err_fd_ = err_pipe[0];
    if (spawned != 0) {
      pid_ = -1;
      error_ = std::string("spawn failed: ") + std::strerror(spawned);
    }
  }

  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() {
    if (pid_ > 0 && !status_) kill();
    if (out_fd_ >= 0) ::close(out_fd_);
    if (err_fd_ >= 0) ::close(err_fd_);
  }

  // Empty when the child was started.
  const std::string& start_error() const { return error_; }
  pid_t pid() const { return pid_; }

  // Reads output until standard output holds `needle`, both streams end, or time runs out.
  bool wait_for_stdout(std::string_view needle, std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    while (out_.find(needle) == std::string::npos) {
      if (!read_some(deadline)) return out_.find(needle) != std::string::npos;
    }
    return true;
  }

  // Reads until both streams end and reaps the child; false when time ran out (the child is
  // then killed) or the child never started.
  bool wait_for_exit(std::chrono::milliseconds limit) {
    if (pid_ <= 0) return false;
    const auto deadline = Clock::now() + limit;
    while (read_some(deadline)) {
    }
    if (out_fd_ >= 0 || err_fd_ >= 0) {
      kill();
      return false;
    }
    int status = 0;
    ::waitpid(pid_, &status, 0);
    status_ = status;
    return true;
  }

  void kill() {
    if (pid_ <= 0 || status_) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    status_ = status;
  }

  // The exit status, or -1 when the child did not exit normally.
  int exit_code() const { return status_ && WIFEXITED(*status_) ? WEXITSTATUS(*status_) : -1; }
  const std::string& out() const { return out_; }
  const std::string& err() const { return err_; }

 private:
  // One round of reading; false when both streams ended or the deadline passed.
  bool read_some(Clock::time_point deadline) {
    pollfd fds[2] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}};
    if (out_fd_ < 0 && err_fd_ < 0) return false;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    if (::poll(fds, 2, static_cast<int>(left)) <= 0) return Clock::now() < deadline;
    drain(fds[0], out_fd_, out_);
    drain(fds[1], err_fd_, err_);
    return true;
  }

  static void drain(const pollfd& fd, int& own, std::string& into) {
    if (own < 0 || fd.revents == 0) return;
    char buffer[4096];
    const ssize_t got = ::read(own, buffer, sizeof buffer);
    if (got > 0) {
      into.append(buffer, static_cast<std::size_t>(got));
    } else if (got == 0 || errno != EINTR) {
      ::close(own);
      own = -1;
    }
  }

  pid_t pid_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  std::string out_;
  std::string err_;
  std::string error_;
  std::optional<int> status_;
};

}  // namespace vestigar::main::testing_support
