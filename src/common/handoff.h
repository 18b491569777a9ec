// Hand-off: finding the agent executable that the host installed (its
// plugin manifest ~/.claude/plugins/installed_plugins.json names the install
// directory), telling whether it is the running executable, the child's
// arguments and environment, and starting the child with only the standard
// streams inherited (the Windows command line and environment block are
// built in platform/win_command_line.h).
//
// Thread-safety: pure functions and file reads; `spawn_and_wait` blocks the
// calling thread until the child ends.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "platform/lock.h"
#include "platform/win_command_line.h"

namespace mav {

// plugins -> "mav@morrim" -> [0] -> installPath, each step of the right type.
std::optional<std::string> install_path_from_manifest(const nlohmann::json& manifest);
// The same entry's "version", when it is a text.
std::optional<std::string> installed_version_from_manifest(const nlohmann::json& manifest);
// ~/.claude/plugins/installed_plugins.json; absent without a user profile.
std::optional<std::filesystem::path> plugin_manifest_path();
std::optional<std::filesystem::path> find_installed_yalo();
std::optional<std::filesystem::path> handoff_target();
// Equal component by component, or naming one existing file.
bool same_file_path(const std::filesystem::path& a, const std::filesystem::path& b);

// The variables of the hand-off settings (below).
inline constexpr const char* kHandoffModeVariable = "YALO_HANDOFF_MODE";
inline constexpr const char* kHandoffPollMsVariable = "YALO_HANDOFF_POLL_MS";
inline constexpr const char* kHandoffTriggerMsVariable = "YALO_HANDOFF_TRIGGER_MS";
inline constexpr const char* kHandoffPerchLockVariable = "YALO_HANDOFF_PERCH_LOCK";

// "poll", id, "listen", then "--psyche" or "--live" or nothing.
std::vector<std::string> handoff_args(const std::string& id, bool live, bool psyche);
// What a hand-off child takes over from the agent it replaces. The command
// line of the hand-off is fixed, so these travel in the environment, where an
// executable that does not know them is unaffected:
//   YALO_SESSION_ID          the session id (read by every version)
//   YALO_HANDOFF_MODE        the mode text
//   YALO_HANDOFF_POLL_MS     the poll slice
//   YALO_HANDOFF_TRIGGER_MS  the pulse trigger's time left, when it runs
//   YALO_HANDOFF_PERCH_LOCK  the perch lock's inherited descriptor or handle
struct HandoffSettings {
  std::string session_id;
  std::string mode;
  std::uint64_t poll_ms = 500;
  std::optional<std::uint64_t> trigger_ms;
  std::optional<std::string> perch_lock;
};

// The environment without any case variant of YALO_HANDOFF_CHILD,
// MAV_TRAMPOLINE_GUARD and the settings' variables, followed by both markers
// set to "1" and then the settings.
EnvironmentList handoff_environment(const EnvironmentList& current, const HandoffSettings& settings);

// `passed`: a lock the child inherits; `started` runs once the child runs.
Result<int> spawn_and_wait(const std::filesystem::path& executable, const std::vector<std::string>& args,
                           const EnvironmentList& environment, const platform::FileLock* passed = nullptr,
                           const std::function<void()>& started = {});

}  // namespace mav
