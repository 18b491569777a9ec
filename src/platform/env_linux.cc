// Linux implementation of env.h.
#include <cstdlib>
#include <ctime>

#include "base/text.h"
#include "platform/env.h"

extern char** environ;

namespace mav::platform {

std::optional<std::string> get_env(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  // The text is copied out because getenv's pointer leads into the environment itself, which a
  // later set_env may change.
  if (value == nullptr || !is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

void set_env(const std::string& name, const std::string& value) {
  ::setenv(name.c_str(), value.c_str(), 1);
}

void unset_env(const std::string& name) { ::unsetenv(name.c_str()); }

std::vector<std::pair<std::string, std::string>> environment() {
  std::vector<std::pair<std::string, std::string>> out;
  // The list ends with a null pointer, and environ itself may be null once the environment has
  // been cleared.
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    auto eq = entry.find('=');
    // An entry without '=' has no name to split off and is skipped. The first '=' divides the
    // rest, so "A=b=c" gives "A" and "b=c".
    if (eq == std::string_view::npos || !is_valid_utf8(entry)) continue;
    out.emplace_back(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
  }
  return out;
}

Result<std::filesystem::path> fallback_home_dir() {
  // An empty value counts as unset, so the search moves on to HOME instead of yielding the
  // relative path "mav".
  if (auto xdg = get_env("XDG_DATA_HOME"); xdg && !xdg->empty()) return std::filesystem::path(*xdg) / "mav";
  if (auto home = get_env("HOME"); home && !home->empty()) {
    return std::filesystem::path(*home) / ".local" / "share" / "mav";
  }
  return Error{"LOCALAPPDATA, USERPROFILE, XDG_DATA_HOME or HOME must be set"};
}

std::optional<std::filesystem::path> user_profile_dir() {
  if (auto profile = get_env("USERPROFILE")) return std::filesystem::path(*profile);
  if (auto home = get_env("HOME")) return std::filesystem::path(*home);
  return std::nullopt;
}

LocalTime local_time(std::time_t t) {
  LocalTime out;
  ::localtime_r(&t, &out.fields);
  // tm_gmtoff already counts seconds east of UTC, so the sign stays: two hours east gives 7200.
  out.utc_offset_secs = static_cast<std::int32_t>(out.fields.tm_gmtoff);
  return out;
}

}  // namespace mav::platform
