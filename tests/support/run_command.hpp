#pragma once

// Runs a program (curl, node, the vestigar binary) as a child process with a time limit.

#include <chrono>
#include <string>
#include <vector>

namespace vestigar::testing {

struct CommandResult {
  int exit_code = -1;  // -1 when killed at the time limit or not started
  bool timed_out = false;
  std::string out;
  std::string err;
};

// `argv[0]` is looked up on PATH. The child is killed (by its PID) when `limit` passes.
CommandResult run_command(const std::vector<std::string>& argv,
                          std::chrono::milliseconds limit = std::chrono::seconds(30),
                          const std::string& stdin_data = {});

}  // namespace vestigar::testing
