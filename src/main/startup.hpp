#pragma once

namespace vestigar::main {

// The whole life of the process: runtime, command line, configuration, logging, server. Returns
// the exit status.
int run_process(int argc, const char* const* argv);

}  // namespace vestigar::main
