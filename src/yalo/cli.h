// The `yalo` command line: `poll`, `pulse`, `pulses`, `cancel`, `peek`,
// `history`, `send`, `list`, `stop`, `held`, `release`, `discard`, `mcp` and
// `--version`, as one table of commands over the operations of operations.h.
// Usage errors (unknown command or flag, missing argument, bad number, bad
// agent id) print one line on standard error and exit 2 before anything is
// written; `--help` describes every command.
//
// Thread-safety: called once, from main.
#pragma once

#include <string>
#include <vector>

namespace mav {

// The name of every command, in the order `--help` lists them.
std::vector<std::string> command_names();

// Runs the command and returns the process exit code (an agent that must end
// its process ends it from here).
int run_cli(int argc, char** argv);

}  // namespace mav
