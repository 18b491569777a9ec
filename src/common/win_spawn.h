// Hand-off launch: finding the agent executable that the host installed (its
// plugin manifest ~/.claude/plugins/installed_plugins.json names the install
// directory), telling whether it is the running executable, and starting the
// child with only the standard streams inherited (the Windows command line
// and environment block are built in platform/win_command_line.h).
//
// Thread-safety: pure functions and file reads; `spawn_and_wait` blocks the
// calling thread until the child ends.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "platform/win_command_line.h"

namespace mav {

// plugins -> "mav@morrim" -> [0] -> installPath, each step of the right type.
std::optional<std::string> install_path_from_manifest(const nlohmann::json& manifest);
std::optional<std::filesystem::path> find_installed_yalo();
std::optional<std::filesystem::path> handoff_target();
// Equal component by component, or naming one existing file.
bool same_file_path(const std::filesystem::path& a, const std::filesystem::path& b);


Result<int> spawn_and_wait(const std::filesystem::path& executable, const std::vector<std::string>& args,
                           const EnvironmentList& environment);

}  // namespace mav
