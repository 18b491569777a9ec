// What a process takes from its surroundings: its environment variables, the
// user's directories they name, and the local time of the machine's zone.
// env_linux.cc and env_win32.cc implement it.
//
// Thread-safety: every function may be called from any thread.
#pragma once

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/result.h"

namespace mav::platform {

// The variable's value; absent when unset or when it is not valid Unicode.
std::optional<std::string> get_env(const std::string& name);
void set_env(const std::string& name, const std::string& value);
void unset_env(const std::string& name);
// The whole environment as (name, value) pairs, in the order the system lists
// them. Entries that are not valid Unicode are skipped.
std::vector<std::pair<std::string, std::string>> environment();

// The home used when neither LOCALAPPDATA nor USERPROFILE serves: on POSIX
// $XDG_DATA_HOME/mav, then $HOME/.local/share/mav. The error names the
// variables that were looked at.
Result<std::filesystem::path> fallback_home_dir();

// The user's profile directory, where the host keeps its ".claude" folder:
// USERPROFILE, and on POSIX HOME when USERPROFILE is unset.
std::optional<std::filesystem::path> user_profile_dir();

struct LocalTime {
  std::tm fields{};                   // broken-down local time
  std::int32_t utc_offset_secs = 0;   // east of UTC is positive
};
LocalTime local_time(std::time_t t);

}  // namespace mav::platform
