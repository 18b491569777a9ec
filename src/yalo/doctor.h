// `yalo doctor`: what is unhealthy in the home, all of it at once, each
// finding with what to do about it. Every check is a plain record (its name,
// a level, what it found and the fix); the command line only prints them.
//
// With `fix`, only what is provably stale is removed: registry rows whose
// process is gone, and the markers a perch keeps while an agent runs when no
// agent holds that perch (its lock is taken while they are removed, so no
// agent can start in between). Messages, held frames and pulses are never
// touched.
//
// Thread-safety: any thread; the stores underneath arbitrate between
// processes.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace mav::doctor {

enum class Level { kOk, kWarn, kFail };
std::string_view level_name(Level level);

struct Check {
  std::string name;     // "home", "perch <id>: lock", "registry", ...
  Level level = Level::kOk;
  std::string message;  // what was found
  std::string fix;      // what to do; empty for ok
};

struct Options {
  std::optional<std::string> id;  // one perch instead of every perch
  bool fix = false;
};

struct Report {
  std::vector<Check> checks;
  std::vector<std::string> changes;  // what `fix` changed, one line each
};

Report examine(const Options& options);
bool any_failed(const Report& report);

// "<level> <name>: <message>; fix: <fix>" (one line).
std::string check_line(const Check& check);
nlohmann::ordered_json check_json(const Check& check);

}  // namespace mav::doctor
