// The home layout: where the home is (MAV_HOME, else LOCALAPPDATA, else
// USERPROFILE, else the platform's data directory), the shared directories
// `yalorium` and `pulses` under it, each agent's perch and its marker files,
// agent-id checks and fresh identifiers. Nothing is cached: every call reads
// the environment again, so a change of MAV_HOME takes effect at once.
//
// Directory creation failures are fatal stops (FatalError). Marker helpers
// ignore every file-system error.
//
// Thread-safety: every function may be called from any thread; concurrent
// creation of the same directories succeeds.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "common/result.h"

namespace mav {

// Refuses ids that would not name exactly one directory inside `yalorium`:
// empty, ".", "..", the registry's own files (".registry" and its "-wal",
// "-shm" and "-journal" companions, in any letter case), or holding "/",
// "\", NUL or another control character.
Status validate_agent_id(std::string_view id);

std::filesystem::path home_dir();
std::filesystem::path default_home_dir();
std::filesystem::path yalorium_dir();
std::filesystem::path pulses_dir();

// The perch of `id` inside `yalorium`; not created here. A bad id is a fatal
// stop, so no caller can reach outside the home.
std::filesystem::path perch_in(const std::filesystem::path& yalorium, std::string_view id);
std::filesystem::path perch_dir(std::string_view id);
std::filesystem::path info_json_path(std::string_view id);
std::filesystem::path ready_path(std::string_view id);
std::filesystem::path idle_ready_path(std::string_view id);
// The file whose lock the perch's agent holds for its whole life.
std::filesystem::path agent_lock_path(std::string_view id);

bool is_idle_ready(std::string_view id);
void set_idle_ready(std::string_view id);
void clear_idle_ready(std::string_view id);
void mark_has_messages(std::string_view id);

// "<nanoseconds since 1970>-<process id>".
std::string generate_id();

// Seconds since 1970 from the system clock; a clock before 1970 is a fatal
// stop with "System clock before UNIX epoch".
std::int64_t unix_now_secs();

// Writes an empty file (created or truncated); errors are ignored.
void touch_file(const std::filesystem::path& path);
// Deletes a file; errors (a missing file included) are ignored.
void remove_file(const std::filesystem::path& path);
// True when anything exists at `path`; false when the test itself fails.
bool path_exists(const std::filesystem::path& path);

}  // namespace mav
