#include "common/win_spawn.h"

#include <fstream>
#include <sstream>

#include "common/console.h"
#include "base/text.h"
#include "platform/platform.h"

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

}  // namespace

std::optional<std::string> install_path_from_manifest(const nlohmann::json& manifest) {
  if (!manifest.is_object()) return std::nullopt;
  auto plugins = manifest.find("plugins");
  if (plugins == manifest.end() || !plugins->is_object()) return std::nullopt;
  auto entries = plugins->find("mav@morrim");
  if (entries == plugins->end() || !entries->is_array() || entries->empty()) return std::nullopt;
  const auto& first = (*entries)[0];
  if (!first.is_object()) return std::nullopt;
  auto install = first.find("installPath");
  if (install == first.end() || !install->is_string()) return std::nullopt;
  return install->get<std::string>();
}

std::optional<std::filesystem::path> find_installed_yalo() {
  auto profile = platform::user_profile_dir();
  if (!profile) return std::nullopt;
  std::ifstream in(*profile / ".claude" / "plugins" / "installed_plugins.json", std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  auto manifest = nlohmann::json::parse(text.str(), nullptr, /*allow_exceptions=*/false);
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
  std::error_code ec;
  if (!std::filesystem::exists(executable, ec)) return std::nullopt;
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

Result<int> spawn_and_wait(const std::filesystem::path& executable, const std::vector<std::string>& args,
                           const EnvironmentList& environment) {
  return platform::spawn_and_wait(executable, args, environment);
}

}  // namespace mav
