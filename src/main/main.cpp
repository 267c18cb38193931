#include "main/startup.hpp"

int main(int argc, char** argv) { return vestigar::main::run_process(argc, argv); }
