#include "common/handoff.h"

#include <algorithm>
#include <iterator>

#include "common/console.h"
#include "base/text.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "platform/lock.h"
#include "platform/process.h"

namespace mav {
namespace {

// Components compared one by one: repeated separators and "." ignored,
// letter case significant, nothing else normalised.
std::vector<std::string> components(const std::filesystem::path& path) {
  std::vector<std::string> out;
  for (const auto& part : path) {
    auto text = part.string();
    if (text.empty() || text == ".") continue;
    out.push_back(text);
  }
  return out;
}

// Whoever can change the manifest, or the executable or a directory on the
// way to it, chooses what every hand-off runs as this user: both must be
// root's or the user's alone, all the way from the root.
bool others_could_change(const std::filesystem::path& path, const char* what) {
  auto exposures = platform::exposures_on_path(path);
  if (exposures.empty()) return false;
  if (trace_enabled()) {
    for (const auto& exposure : exposures) {
      print_plain_error("[HANDOFF] no hand-off: " + std::string(what) + " " + escape_controls(path.string()) +
                        " is not safe from other users: " + escape_controls(exposure.path.string()) + ": " +
                        exposure.why + "\n");
    }
  }
  return true;
}

}  // namespace

namespace {

// plugins -> "mav@morrim" -> [0] -> `key`, when it is a text.
std::optional<std::string> plugin_entry_text(const nlohmann::json& manifest, const char* key) {
  if (!manifest.is_object()) return std::nullopt;
  auto plugins = manifest.find("plugins");
  if (plugins == manifest.end() || !plugins->is_object()) return std::nullopt;
  auto entries = plugins->find("mav@morrim");
  if (entries == plugins->end() || !entries->is_array() || entries->empty()) return std::nullopt;
  const auto& first = (*entries)[0];
  if (!first.is_object()) return std::nullopt;
  auto value = first.find(key);
  if (value == first.end() || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

}  // namespace

std::optional<std::string> install_path_from_manifest(const nlohmann::json& manifest) {
  return plugin_entry_text(manifest, "installPath");
}

std::optional<std::string> installed_version_from_manifest(const nlohmann::json& manifest) {
  return plugin_entry_text(manifest, "version");
}

std::optional<std::filesystem::path> plugin_manifest_path() {
  auto profile = platform::user_profile_dir();
  if (!profile) return std::nullopt;
  return *profile / ".claude" / "plugins" / "installed_plugins.json";
}

std::optional<std::filesystem::path> find_installed_yalo() {
  auto manifest_path = plugin_manifest_path();
  if (!manifest_path) return std::nullopt;
  std::error_code ec;
  if (!std::filesystem::exists(*manifest_path, ec) || others_could_change(*manifest_path, "the plugin manifest")) {
    return std::nullopt;
  }
  auto text = platform::read_file(*manifest_path);
  if (!text) return std::nullopt;
  auto manifest = nlohmann::json::parse(*text, nullptr, /*allow_exceptions=*/false);
  if (manifest.is_discarded()) return std::nullopt;
  auto install = install_path_from_manifest(manifest);
  if (!install) return std::nullopt;
  // A relative path (the empty one and "." included) would name a file in
  // whatever directory the agent runs in, usually a project checkout.
  if (!utf8_path(*install).is_absolute()) {
    if (trace_enabled()) {
      print_plain_error("[HANDOFF] no hand-off target: installPath \"" + escape_controls(*install) +
                        "\" is not an absolute path\n");
    }
    return std::nullopt;
  }
  auto executable = utf8_path(*install) / platform::agent_executable_name();
  if (!std::filesystem::exists(executable, ec)) return std::nullopt;
  if (others_could_change(executable, "the installed executable")) return std::nullopt;
  return executable;
}

std::optional<std::filesystem::path> handoff_target() {
  auto installed = find_installed_yalo();
  if (!installed) return std::nullopt;
  auto running = platform::current_executable();
  if (!running) return std::nullopt;
  if (same_file_path(*installed, *running)) return std::nullopt;
  return installed;
}

bool same_file_path(const std::filesystem::path& a, const std::filesystem::path& b) {
  if (components(a) == components(b)) return true;
  // Spellings differ in ways only the file system can judge: letter case
  // (ignored by Windows), links, "..", relative against absolute.
  return platform::same_file(a, b);
}

std::vector<std::string> handoff_args(const std::string& id, bool live, bool psyche) {
  std::vector<std::string> args{"poll", id, "listen"};
  if (psyche) {
    args.emplace_back("--psyche");
  } else if (live) {
    args.emplace_back("--live");
  }
  return args;
}

EnvironmentList handoff_environment(const EnvironmentList& current, const HandoffSettings& settings) {
  // An inherited value of any of these would speak for a parent that is not
  // this agent.
  const char* replaced[] = {"YALO_HANDOFF_CHILD", "MAV_TRAMPOLINE_GUARD", "YALO_SESSION_ID",
                            kHandoffModeVariable, kHandoffPollMsVariable, kHandoffTriggerMsVariable,
                            kHandoffPerchLockVariable};
  EnvironmentList env;
  for (const auto& variable : current) {
    if (std::any_of(std::begin(replaced), std::end(replaced),
                    [&](const char* r) { return equals_ignore_ascii_case(variable.first, r); })) {
      continue;
    }
    env.push_back(variable);
  }
  env.emplace_back("YALO_HANDOFF_CHILD", "1");
  env.emplace_back("MAV_TRAMPOLINE_GUARD", "1");
  env.emplace_back("YALO_SESSION_ID", settings.session_id);
  env.emplace_back(kHandoffModeVariable, settings.mode);
  env.emplace_back(kHandoffPollMsVariable, std::to_string(settings.poll_ms));
  if (settings.trigger_ms) env.emplace_back(kHandoffTriggerMsVariable, std::to_string(*settings.trigger_ms));
  if (settings.perch_lock) env.emplace_back(kHandoffPerchLockVariable, *settings.perch_lock);
  return env;
}

Result<int> spawn_and_wait(const std::filesystem::path& executable, const std::vector<std::string>& args,
                           const EnvironmentList& environment, const platform::FileLock* passed,
                           const std::function<void()>& started) {
  return platform::spawn_and_wait(executable, args, environment, passed, started);
}

}  // namespace mav
