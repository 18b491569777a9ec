#include "common/yalorium.h"

#include <chrono>
#include <vector>

#include "base/text.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "platform/process.h"

namespace mav {
namespace {

// Whoever can write to a directory of the home can plant pulses that reach
// the host, read the spool and put links where the agent writes, so each one
// must be this user's alone (as ssh wants of ~/.ssh). `what` names it in the
// message. The home may be reached through a link of the user's choosing;
// the directories inside it are never links.
Status check_own_dir(const std::filesystem::path& dir, const char* what, platform::Link link) {
  if (auto own = platform::check_private_dir(dir, link); !own) {
    return Error{std::string("Failed to use ") + what + " " + dir.string() + ": " + own.error().message};
  }
  return Status::Ok();
}

void require_private_dir(const std::filesystem::path& dir, const char* what, platform::Link link) {
  if (auto own = check_own_dir(dir, what, link); !own) throw FatalError(own.error().message);
}

std::filesystem::path ensure_dir(const std::filesystem::path& dir, const char* failure, const char* what,
                                 platform::Link link) {
  if (!path_exists(dir)) {
    if (auto made = platform::create_private_dirs(dir); !made) fatal(failure, made.error().message);
  }
  require_private_dir(dir, what, link);
  return dir;
}

// The home is made and used only where no other user can move it or what
// leads to it: otherwise whoever owns a directory above could swap the home
// for one of his own between two looks of the agent, and have it read pulses
// he wrote or write where he chose.
std::filesystem::path ensure_home(const std::filesystem::path& home, const char* failure, const char* what) {
  if (auto problems = home_exposures(home, what); !problems.empty()) throw FatalError(problems.front().message);
  return ensure_dir(home, failure, what, platform::Link::kFollow);
}

std::filesystem::path shared_subdir(const char* name, const char* failure) {
  return ensure_dir(home_dir() / name, failure, name, platform::Link::kRefuse);
}

// The home as the environment names it now, created by nothing.
std::filesystem::path home_candidate() {
  if (auto home = platform::get_env("MAV_HOME"); home && !home->empty()) return utf8_path(*home);
  return default_home_dir();
}

// The nanosecond count needs more than 64 bits from the year 2554 on.
__extension__ using Uint128 = unsigned __int128;

std::string to_decimal(Uint128 value) {
  if (value == 0) return "0";
  std::string digits;
  while (value != 0) {
    digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(value % 10)));
    value /= 10;
  }
  return digits;
}

// The id as a message shows it: control characters become "\xNN", so the
// message stays one line and carries no terminal escape sequence.
std::string shown_id(std::string_view id) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  // Bytes that are no text are shown as numbers, as control characters are.
  const bool bytes = !is_valid_utf8(id);
  for (unsigned char c : id.substr(0, 64)) {
    if (c < 0x20 || c == 0x7F || (bytes && c >= 0x80)) {
      out += "\\x";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

// Windows opens these names as devices in every directory, whatever follows
// the stem (an extension, a stream name) and whatever the letter case, so no
// perch could bear them there.
bool is_windows_device_name(std::string_view id) {
  auto stem = id.substr(0, id.find_first_of(".:"));
  while (!stem.empty() && stem.back() == ' ') stem.remove_suffix(1);
  for (std::string_view name : {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"}) {
    if (equals_ignore_ascii_case(stem, name)) return true;
  }
  if (stem.size() < 4) return false;
  auto port = stem.substr(0, 3);
  if (!equals_ignore_ascii_case(port, "COM") && !equals_ignore_ascii_case(port, "LPT")) return false;
  auto digit = stem.substr(3);
  // Besides 1 to 9, Windows counts the superscript digits one to three (in
  // UTF-8 "\xC2\xB9", "\xC2\xB2", "\xC2\xB3") as port numbers.
  if (digit.size() == 1) return digit[0] >= '1' && digit[0] <= '9';
  return digit == "\xC2\xB9" || digit == "\xC2\xB2" || digit == "\xC2\xB3";
}

// The registry database and the files SQLite keeps beside it live in the
// yalorium next to the perches: a perch of such a name would stand where the
// database expects its file, and every agent would then fail to register.
// Letter case is ignored because Windows and macOS file names ignore it.
bool names_registry_file(std::string_view id) {
  for (std::string_view name : {".registry", ".registry-wal", ".registry-shm", ".registry-journal"}) {
    if (equals_ignore_ascii_case(id, name)) return true;
  }
  return false;
}

}  // namespace

Status validate_agent_id(std::string_view id) {
  const auto refuse = [&](const char* why) {
    return Error{"Failed to accept agent id \"" + shown_id(id) + "\": " + why};
  };
  if (id.empty()) return refuse("it is empty");
  if (id.size() > kLongestAgentId) {
    return Error{"Failed to accept agent id \"" + shown_id(id) + "...\": it is longer than " +
                 std::to_string(kLongestAgentId) + " bytes, too long for the file names made from it"};
  }
  // Records and registry rows are JSON, which holds only Unicode text; an
  // id that is not could be queued for but never started.
  if (!is_valid_utf8(id)) return refuse("it is not valid UTF-8");
  if (id == "." || id == "..") return refuse("it names a directory of its own");
  if (names_registry_file(id)) return refuse("it names a file of the agent registry");
  for (unsigned char c : id) {
    if (c == '/' || c == '\\') return refuse("it holds a path separator");
    if (c < 0x20 || c == 0x7F) return refuse("it holds a control character");
    // Reserved in Windows file names; "ab:c" would even name a stream of
    // the file "ab" instead of a directory.
    if (std::string_view("<>:\"|?*").find(static_cast<char>(c)) != std::string_view::npos) {
      return refuse("it holds a character Windows file names cannot hold (< > : \" | ? *)");
    }
  }
  // An id names the same perch on every platform: Windows drops a final dot
  // or blank from file names ("a." would share the perch of "a") and keeps
  // device names for itself.
  if (id.back() == '.' || id.back() == ' ') return refuse("it ends in a dot or a blank");
  if (is_windows_device_name(id)) return refuse("it is a device name on Windows");
  // A drive prefix ("C:x" on Windows) makes the name rooted, and appending a
  // rooted name replaces the yalorium path instead of naming a child of it.
  if (std::filesystem::path(std::string(id)).has_root_path()) return refuse("it names a drive or root");
  return Status::Ok();
}

bool path_exists(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::exists(std::filesystem::symlink_status(path, ec)) ||
         std::filesystem::exists(path, ec);
}

void touch_file(const std::filesystem::path& path) { (void)platform::write_private_file(path, ""); }

void remove_file(const std::filesystem::path& path) {
  std::error_code ec;
  // Only files: an (empty) directory of the same name stays where it is.
  if (std::filesystem::is_directory(std::filesystem::symlink_status(path, ec))) return;
  std::filesystem::remove(path, ec);
}

std::filesystem::path default_home_dir() {
  if (auto local = platform::get_env("LOCALAPPDATA"); local && !local->empty()) {
    return utf8_path(*local) / "mav";
  }
  if (auto profile = platform::get_env("USERPROFILE")) {
    return utf8_path(*profile) / "AppData" / "Local" / "mav";
  }
  auto fallback = platform::fallback_home_dir();
  if (!fallback) throw FatalError(fallback.error().message + ": environment variable not found");
  return *fallback;
}

std::filesystem::path home_dir() {
  if (auto home = platform::get_env("MAV_HOME"); home && !home->empty()) {
    return ensure_home(utf8_path(*home), "Failed to create MAV_HOME directory", "MAV_HOME directory");
  }
  return ensure_home(default_home_dir(), "Failed to create mav home directory", "mav home directory");
}

std::vector<Error> home_exposures(const std::filesystem::path& home, std::string_view what) {
  std::vector<Error> problems;
  std::error_code ec;
  const auto spelt = std::filesystem::absolute(home, ec).lexically_normal();
  for (const auto& exposure : platform::exposures_on_path(home)) {
    const bool is_home = exposure.path == home || exposure.path == spelt;
    std::string where = is_home ? std::string(what) + " " + exposure.path.string()
                                : "directory " + exposure.path.string() + " above " + std::string(what) + " " +
                                      home.string();
    problems.push_back(Error{"Failed to use " + where + ": " + exposure.why + ", so others could move the home"});
  }
  return problems;
}

std::filesystem::path yalorium_dir() { return shared_subdir(kYaloriumName, "Failed to create yalorium directory"); }

std::filesystem::path pulses_dir() { return shared_subdir(kPulsesName, "Failed to create pulse directory"); }

std::filesystem::path perch_in(const std::filesystem::path& yalorium, std::string_view id) {
  if (auto valid = validate_agent_id(id); !valid) throw FatalError(valid.error().message);
  auto perch = yalorium / utf8_path(id);
  if (auto own = check_perch(perch); !own) throw FatalError(own.error().message);
  return perch;
}

Status check_perch(const std::filesystem::path& perch) { return check_own_dir(perch, "perch", platform::Link::kRefuse); }

namespace {

// Nothing at `path`, and each missing parent lies in a directory: a look
// there finds nothing, and no error hides on the way. A file standing where
// a directory goes is left to the ordinary path, which reports it.
bool missing_from_directories(const std::filesystem::path& path) {
  if (path_exists(path)) return false;
  auto parent = path.parent_path();
  std::error_code ec;
  if (parent.empty() || parent == path || std::filesystem::is_directory(parent, ec)) return true;
  return missing_from_directories(parent);
}

}  // namespace

std::optional<std::filesystem::path> existing_perch_dir(std::string_view id) {
  if (auto valid = validate_agent_id(id); !valid) throw FatalError(valid.error().message);
  if (missing_from_directories(home_candidate() / kYaloriumName / utf8_path(id))) return std::nullopt;
  return perch_dir(id);
}

std::optional<std::filesystem::path> existing_pulses_dir() {
  if (missing_from_directories(home_candidate() / kPulsesName)) return std::nullopt;
  return pulses_dir();
}

std::filesystem::path perch_dir(std::string_view id) {
  if (auto valid = validate_agent_id(id); !valid) throw FatalError(valid.error().message);
  return perch_in(yalorium_dir(), id);
}

std::filesystem::path named_home_dir() { return home_candidate(); }

Status check_home_dirs() {
  auto home = home_candidate();
  const bool from_env = platform::get_env("MAV_HOME").value_or("").size() > 0;
  if (!path_exists(home)) return Status::Ok();
  if (auto own = check_own_dir(home, from_env ? "MAV_HOME directory" : "mav home directory", platform::Link::kFollow);
      !own) {
    return own;
  }
  for (const char* name : {"yalorium", "pulses"}) {
    if (!path_exists(home / name)) continue;
    if (auto own = check_own_dir(home / name, name, platform::Link::kRefuse); !own) return own;
  }
  return Status::Ok();
}

std::int64_t unix_now_secs() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since.count() < 0) fatal("System clock before UNIX epoch", "second time provided was later than self");
  return std::chrono::duration_cast<std::chrono::seconds>(since).count();
}

std::string generate_id() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since.count() < 0) fatal("System clock before UNIX epoch", "second time provided was later than self");
  auto nanos = static_cast<Uint128>(std::chrono::duration_cast<std::chrono::nanoseconds>(since).count());
  return to_decimal(nanos) + "-" + std::to_string(platform::current_pid());
}

}  // namespace mav
