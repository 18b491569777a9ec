// The `yalo` command line: `poll`, `pulse`, `pulses`, `cancel`, `peek`,
// `history`, `send`, `list`, `stop`, `held`, `release`, `discard` and
// `--version`.
// Usage errors (unknown command or flag, missing argument, bad number, bad
// agent id) print one line on standard error and exit 2 before anything is
// written; `--help` describes every command.
//
// Thread-safety: called once, from main.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace mav {

// The `<when>` of `yalo pulse`: an epoch second (may be negative) or "+N",
// "+Ns", "+Nm", "+Nh" from `now`. Absent for anything else or on overflow.
std::optional<std::int64_t> parse_when(std::string_view text, std::int64_t now);

// Runs the command and returns the process exit code (an agent that must end
// its process ends it from here).
int run_cli(int argc, char** argv);

}  // namespace mav
