// The home layout: where the home is (MAV_HOME, else LOCALAPPDATA, else
// USERPROFILE, else the platform's data directory), the shared directories
// `yalorium` and `pulses` under it, where each agent's perch stands (what it
// holds is perch.h's), agent-id checks and fresh identifiers. Nothing is cached: every call reads
// the environment again, so a change of MAV_HOME takes effect at once.
//
// Directory creation failures are fatal stops (FatalError), and so is a
// directory of the home that another user owns or may write to.
//
// Thread-safety: every function may be called from any thread; concurrent
// creation of the same directories succeeds.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace mav {

// The names of the home's shared directories and of the registry database
// in the yalorium.
inline constexpr const char* kYaloriumName = "yalorium";
inline constexpr const char* kPulsesName = "pulses";
inline constexpr const char* kRegistryName = ".registry";

// The longest id in bytes. The longest file name made from an id is the
// name a malformed pulse file is kept aside under, "<id>.json.malformed-1000"
// (20 bytes more than the id; the firing record's temporary file
// "<id>.json.firing.tmp" takes 16), and no file system of the three
// platforms holds a name of more than 255 bytes.
constexpr std::size_t kLongestAgentId = 255 - 20;

// Refuses ids that would not name exactly one directory inside `yalorium`,
// and the same one on every platform: empty, ".", "..", the registry's own
// files (".registry" and its "-wal", "-shm" and "-journal" companions, in any
// letter case), holding "/", "\", NUL or another control character or one
// of the characters Windows file names cannot hold (< > : " | ? *), ending in
// a dot or a blank, Windows device names, and ids longer than
// kLongestAgentId bytes.
Status validate_agent_id(std::string_view id);

// The home, made when missing; a fatal stop when another user could move it
// (home_exposures) or it is not this user's alone.
std::filesystem::path home_dir();
// Every directory from the root down to `home` that another user could
// rename, replace or fill, each as its own "Failed to use ..." error naming
// it, top first; empty when the home is safe. `what` names the home in the
// messages ("MAV_HOME directory"). The commands stop on the first; a report
// may list them all.
std::vector<Error> home_exposures(const std::filesystem::path& home, std::string_view what);
std::filesystem::path default_home_dir();
std::filesystem::path yalorium_dir();
std::filesystem::path pulses_dir();

// The perch of `id` inside `yalorium`; not created here. A bad id is a fatal
// stop, so no caller can reach outside the home.
std::filesystem::path perch_in(const std::filesystem::path& yalorium, std::string_view id);
std::filesystem::path perch_dir(std::string_view id);

// Whatever stands at `perch`, when it is a directory, must be this user's
// alone (owned by the user, writable by nobody else); a link in its place is
// refused. Nothing there, or something that is no directory, passes: the
// creation that follows fails on its own. perch_in and perch_dir stop with
// this error; the spool checks the perch it opens.
Status check_perch(const std::filesystem::path& perch);

// For looks that must leave no trace: the perch of `id` (or `pulses`) when it
// exists, absent when it does not; nothing is created, not even the home.
std::optional<std::filesystem::path> existing_perch_dir(std::string_view id);
std::optional<std::filesystem::path> existing_pulses_dir();

// The home as the environment names it now, made by nothing.
std::filesystem::path named_home_dir();
// The home and its shared directories judged as every command judges them
// before use, with nothing created: the first refusal, or Ok when all of
// them that exist pass (a missing one is made by the first command).
Status check_home_dirs();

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
