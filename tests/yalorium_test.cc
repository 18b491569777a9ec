#include "common/perch.h"
#include "common/yalorium.h"

#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#include <sddl.h>
#endif

#include <algorithm>
#include <atomic>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/spool.h"
#include "base/text.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "test_shortcuts.h"
#include "test_support.h"
#include "yalo/pulse_file.h"

namespace mav {
namespace {

namespace fs = std::filesystem;
using testing::TempHome;
using testing::write_file;

class Yalorium : public TempHome {};

bool is_posix() { return platform::path_separator() == '/'; }

// Everything under `dir`, relative to it, sorted; empty when `dir` is missing.
std::vector<std::string> tree(const fs::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  if (!fs::exists(dir, ec)) return names;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    names.push_back(fs::relative(entry.path(), dir).generic_string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// The message of the fatal stop raised by `call`, or absent when none was.
template <class Call>
std::optional<std::string> fatal_message(Call&& call) {
  try {
    call();
  } catch (const FatalError& e) {
    return std::string(e.what());
  }
  return std::nullopt;
}

// ---- Home resolution --------------------------------------------------------

TEST_F(Yalorium, HomeFromMavHomeIsCreated) {
  EXPECT_EQ(home_dir(), home_);
  EXPECT_TRUE(std::filesystem::is_directory(home_));
}

TEST_F(Yalorium, MavHomeIsCreatedWithMissingParents) {
  auto deep = root_ / "a" / "b" / "c";
  set_env("MAV_HOME", deep.string());
  EXPECT_EQ(home_dir(), deep);
  EXPECT_TRUE(fs::is_directory(deep));
}

TEST_F(Yalorium, MavHomeNamingAFileIsReturnedAsItStands) {
  auto file = root_ / "plain-file";
  write_file(file, "x");
  set_env("MAV_HOME", file.string());
  EXPECT_EQ(home_dir(), file);
  EXPECT_TRUE(fs::is_regular_file(file));
  EXPECT_EQ(testing::read_file(file), "x");
}

std::string utf8_of(const fs::path& path) {
  auto text = path.u8string();
  return std::string(text.begin(), text.end());
}

// A user named José: the variables hold UTF-8, and each home, perch and
// pulse file must carry those very characters, not a code page's reading of
// the bytes (on Windows std::filesystem::path(std::string) makes "é" two).
TEST_F(Yalorium, NamesBeyondAsciiKeepEveryCharacter) {
  const auto jose = root_ / u8"Jos\u00e9";
  struct Case {
    const char* variable;
    fs::path expected;
  } cases[] = {{"MAV_HOME", jose}, {"LOCALAPPDATA", jose / "mav"}, {"USERPROFILE", jose / "AppData" / "Local" / "mav"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.variable);
    for (const char* name : {"MAV_HOME", "LOCALAPPDATA", "USERPROFILE"}) set_env(name, std::nullopt);
    set_env(c.variable, utf8_of(jose));
    EXPECT_EQ(home_dir(), c.expected);
    EXPECT_TRUE(fs::is_directory(c.expected));
  }
  const std::string id = "agent-\u00e9";
  EXPECT_EQ(perch_dir(id), jose / "AppData" / "Local" / "mav" / "yalorium" / u8"agent-\u00e9");
  ASSERT_TRUE(add_pulse(id, 5, "x"));
  EXPECT_TRUE(fs::is_regular_file(jose / "AppData" / "Local" / "mav" / "pulses" / u8"agent-\u00e9.json"));
}

// Which home each combination of variables gives. Unset variables are
// nullopt; "@" stands for the test's root, and the expected path is relative
// to that root.
struct HomeCase {
  const char* name;
  std::optional<std::string> mav_home, local_app_data, user_profile, xdg_data_home, home;
  std::string expected;
  bool posix_only = false;
};

TEST_F(Yalorium, HomeResolutionOrder) {
  const auto none = std::nullopt;
  const std::vector<HomeCase> cases = {
      {"MAV_HOME wins over everything", "@mh", "@lad", "@up", "@xdg", "@", "mh"},
      {"empty MAV_HOME is as if unset", "", "@lad", "@up", none, "@", "lad/mav"},
      {"LOCALAPPDATA next", none, "@lad", "@up", "@xdg", "@", "lad/mav"},
      {"empty LOCALAPPDATA falls to USERPROFILE", none, "", "@up", "@xdg", "@", "up/AppData/Local/mav"},
      {"USERPROFILE when LOCALAPPDATA is unset", none, none, "@up", "@xdg", "@", "up/AppData/Local/mav"},
      {"XDG_DATA_HOME after both", none, none, none, "@xdg", "@", "xdg/mav", true},
      {"empty XDG_DATA_HOME falls to HOME", none, none, none, "", "@", ".local/share/mav", true},
      {"HOME last", none, none, none, none, "@", ".local/share/mav", true},
  };
  auto fill = [&](const std::optional<std::string>& v) -> std::optional<std::string> {
    if (!v || v->empty() || (*v)[0] != '@') return v;
    return (root_ / v->substr(1)).string();
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.posix_only && !is_posix()) continue;
    set_env("MAV_HOME", fill(c.mav_home));
    set_env("LOCALAPPDATA", fill(c.local_app_data));
    set_env("USERPROFILE", fill(c.user_profile));
    set_env("XDG_DATA_HOME", fill(c.xdg_data_home));
    set_env("HOME", fill(c.home));
    auto expected = (root_ / fs::path(c.expected)).lexically_normal();
    EXPECT_EQ(home_dir().lexically_normal(), expected);
    EXPECT_TRUE(fs::is_directory(expected));
  }
}

TEST_F(Yalorium, EmptyUserProfileGivesARelativeHome) {
  set_env("MAV_HOME", std::nullopt);
  set_env("LOCALAPPDATA", std::nullopt);
  set_env("USERPROFILE", "");
  EXPECT_EQ(default_home_dir(), fs::path("AppData") / "Local" / "mav");
}

TEST_F(Yalorium, NoUsableVariableIsAFatalStopNamingThem) {
  for (const char* name : {"MAV_HOME", "LOCALAPPDATA", "USERPROFILE", "XDG_DATA_HOME", "HOME"}) {
    set_env(name, std::nullopt);
  }
  auto message = fatal_message([] { (void)home_dir(); });
  ASSERT_TRUE(message.has_value());
  EXPECT_NE(message->find("LOCALAPPDATA"), std::string::npos) << *message;
  EXPECT_NE(message->find("USERPROFILE"), std::string::npos) << *message;
  EXPECT_NE(message->find("must be set"), std::string::npos) << *message;
}

// A regular file where a directory must go makes every creation fail; each
// operation stops with its own message, followed by the system's reason.
TEST_F(Yalorium, CreationFailuresStopWithTheOperationsMessage) {
  auto file = root_ / "blocker";
  write_file(file, "");
  struct Case {
    const char* name;
    const char* variable;
    fs::path value;
    std::string (*call)();
    const char* message;
  };
  const std::vector<Case> cases = {
      {"MAV_HOME below a file", "MAV_HOME", file / "home", [] { return home_dir().string(); },
       "Failed to create MAV_HOME directory: "},
      {"default home below a file", "LOCALAPPDATA", file, [] { return home_dir().string(); },
       "Failed to create mav home directory: "},
      {"yalorium in a home that is a file", "MAV_HOME", file, [] { return yalorium_dir().string(); },
       "Failed to create yalorium directory: "},
      {"pulses in a home that is a file", "MAV_HOME", file, [] { return pulses_dir().string(); },
       "Failed to create pulse directory: "},
      {"perch_dir goes through yalorium_dir", "MAV_HOME", file, [] { return perch_dir("ada").string(); },
       "Failed to create yalorium directory: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    set_env("MAV_HOME", std::nullopt);
    set_env(c.variable, c.value.string());
    auto message = fatal_message(c.call);
    ASSERT_TRUE(message.has_value());
    EXPECT_EQ(message->rfind(c.message, 0), 0u) << *message;
    EXPECT_GT(message->size(), std::string(c.message).size()) << "the reason is missing";
  }
}

// ---- Directories made on demand -------------------------------------------

TEST_F(Yalorium, EachPathOperationCreatesOnlyWhatItOwns) {
  EXPECT_EQ(pulses_dir(), home_ / "pulses");
  EXPECT_EQ(tree(home_), (std::vector<std::string>{"pulses"})) << "pulses_dir must not make yalorium";

  auto perch = perch_dir("ada");
  EXPECT_EQ(perch, home_ / "yalorium" / "ada");
  EXPECT_FALSE(fs::exists(perch)) << "the perch is made by the spool and the agent, not here";
  const auto named = perch_or_stop("ada");
  EXPECT_EQ(named.info, perch / "info.json");
  EXPECT_EQ(named.ready, perch / "ready");
  EXPECT_EQ(named.idle_ready, perch / ".idle-ready");
  EXPECT_EQ(tree(home_), (std::vector<std::string>{"pulses", "yalorium"}));
}

TEST_F(Yalorium, ConcurrentCallersAllGetTheSharedDirectories) {
  constexpr int kThreads = 8;
  std::atomic<int> ready{0};
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&] {
      ++ready;
      while (ready < kThreads) std::this_thread::yield();
      try {
        if (yalorium_dir() != home_ / "yalorium" || pulses_dir() != home_ / "pulses") ++failures;
      } catch (const FatalError&) {
        ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures, 0);
  EXPECT_TRUE(fs::is_directory(home_ / "yalorium"));
  EXPECT_TRUE(fs::is_directory(home_ / "pulses"));
}

// ---- Marker files -----------------------------------------------------------

TEST_F(Yalorium, IdleReadyMarkerLifecycle) {
  fs::create_directories(perch_dir("ada"));
  EXPECT_FALSE(is_idle_ready("ada"));
  set_idle_ready("ada");
  EXPECT_TRUE(fs::is_regular_file(idle_ready_path("ada")));
  EXPECT_TRUE(is_idle_ready("ada"));
  set_idle_ready("ada");  // again: truncates, still there
  EXPECT_TRUE(is_idle_ready("ada"));
  clear_idle_ready("ada");
  EXPECT_FALSE(is_idle_ready("ada"));
  clear_idle_ready("ada");  // nothing there: silently nothing
  EXPECT_FALSE(is_idle_ready("ada"));
}

TEST_F(Yalorium, SetIdleReadyTruncatesAnExistingMarker) {
  write_file(idle_ready_path("ada"), "left over");
  set_idle_ready("ada");
  EXPECT_EQ(testing::read_file(idle_ready_path("ada")), "");
}

TEST_F(Yalorium, MarkersWithoutAPerchFailSilently) {
  set_idle_ready("ghost");
  mark_has_messages("ghost");
  clear_idle_ready("ghost");
  EXPECT_FALSE(is_idle_ready("ghost"));
  EXPECT_FALSE(fs::exists(perch_dir("ghost")));
}

TEST_F(Yalorium, IdleReadyIsAnythingAtThePath) {
  fs::create_directories(idle_ready_path("ada"));
  EXPECT_TRUE(is_idle_ready("ada"));
  clear_idle_ready("ada");  // a directory is not deleted, and that is no error
  EXPECT_TRUE(fs::is_directory(idle_ready_path("ada")));
}

TEST_F(Yalorium, MarkHasMessagesWritesAnEmptyFile) {
  write_file(perch_dir("ada") / ".has-messages", "stale");
  mark_has_messages("ada");
  EXPECT_EQ(testing::read_file(perch_dir("ada") / ".has-messages"), "");
}

// ---- Agent ids ----------------------------------------------------------------

struct IdCase {
  std::string id;
  bool accepted;
};

const std::vector<IdCase>& id_cases() {
  static const std::vector<IdCase> cases = {
      {"ada", true},
      {"agent-1_x.y", true},
      {"..a", true},
      {".hidden", true},
      {".registry-x", true},
      {"registry", true},
      {"with space", true},
      {" lead", true},
      {"\xC3\xBC" "ber", true},  // non-ASCII UTF-8
      // Names that merely hold a Windows device name.
      {"console", true},
      {"com10", true},
      {"com0", true},
      {"lpt", true},
      {"nul-agent", true},
      {"my.con", true},
      {"xaux", true},
      {"conin", true},
      {"CONIN$x", true},
      {"a$b", true},
      {"com\xC2\xB9x", true},      // "com¹x"
      {"com\xE2\x81\xB4", true},  // "com⁴": only one to three are ports
      {"lpt\xC2\xBC", true},      // "lpt¼"
      {std::string(kLongestAgentId, 'x'), true},
      {std::string(kLongestAgentId - 2, 'x') + "\xC3\xBC", true},
      {"", false},
      {".", false},
      {"..", false},
      {".registry", false},
      {".registry-wal", false},
      {".registry-shm", false},
      {".registry-journal", false},
      {".REGISTRY-Wal", false},
      {"a/b", false},
      {"/abs", false},
      {"a\\b", false},
      {"\\", false},
      {std::string("a\0b", 3), false},
      {"a\nb", false},
      {"a\tb", false},
      {"\x1b[31m", false},
      {"del\x7f", false},
      // Windows drops a final dot or blank, and keeps device names in any
      // letter case and with any extension.
      {"...", false},
      {"a.", false},
      {"a ", false},
      {"a. ", false},
      {"CON", false},
      {"con", false},
      {"Prn", false},
      {"aux", false},
      {"NUL", false},
      {"nul.txt", false},
      {"NUL.tar.gz", false},
      {"con .log", false},
      {"aux:x", false},
      {"COM1", false},
      {"com9", false},
      {"Lpt1", false},
      {"lpt9.x", false},
      {"CONIN$", false},
      {"conout$", false},
      {"CONOUT$.log", false},
      {"COM\xC2\xB9", false},   // "COM¹"
      {"com\xC2\xB2", false},   // "com²"
      {"Lpt\xC2\xB3", false},   // "Lpt³"
      {"lpt\xC2\xB9.txt", false},
      // Characters Windows file names cannot hold; "ab:c" would name a
      // stream of the file "ab".
      {"a<b", false},
      {"a>b", false},
      {"ab:c", false},
      {"C:", false},
      {"a\"b", false},
      {"a|b", false},
      {"a?b", false},
      {"*", false},
      // Too long for "<id>.json.malformed-1000" to stay within 255 bytes.
      {std::string(kLongestAgentId + 1, 'x'), false},
      {std::string(kLongestAgentId - 1, 'x') + "\xC3\xBC", false},
      {std::string(240, 'x'), false},
  };
  return cases;
}

TEST(AgentId, Validation) {
  for (const auto& c : id_cases()) {
    SCOPED_TRACE(::testing::PrintToString(c.id));
    auto valid = validate_agent_id(c.id);
    EXPECT_EQ(valid.ok(), c.accepted);
    if (!valid) {
      const auto& message = valid.error().message;
      EXPECT_EQ(message.rfind("Failed to accept agent id", 0), 0u) << message;
      // The message reaches terminals and one-line logs.
      EXPECT_TRUE(std::none_of(message.begin(), message.end(), [](unsigned char ch) { return ch < 0x20 || ch == 0x7F; }))
          << ::testing::PrintToString(message);
    }
  }
}

// Refused ids stop every path entry point before the home is even created;
// accepted ids always name a direct child of `yalorium`.
TEST_F(Yalorium, PathEntryPointsRefuseBadIdsBeforeCreatingAnything) {
  for (const auto& c : id_cases()) {
    if (c.accepted) continue;
    SCOPED_TRACE(::testing::PrintToString(c.id));
    EXPECT_TRUE(fatal_message([&] { (void)perch_dir(c.id); }));
    EXPECT_TRUE(fatal_message([&] { (void)perch_in(root_, c.id); }));
    EXPECT_TRUE(fatal_message([&] { (void)perch_or_stop(c.id); }));
    EXPECT_TRUE(fatal_message([&] { (void)perch_or_stop(root_, c.id); }));
    EXPECT_FALSE(perch_for(c.id));
    EXPECT_FALSE(fs::exists(home_)) << "a refused id created the home";
  }
  for (const auto& c : id_cases()) {
    if (!c.accepted) continue;
    SCOPED_TRACE(::testing::PrintToString(c.id));
    EXPECT_EQ(perch_dir(c.id).parent_path(), home_ / "yalorium");
    EXPECT_EQ(perch_in(root_, c.id).parent_path(), root_);
  }
}

// A drive-relative name such as "C:x" must not lead the perch out of the
// home on a platform where it carries a root name.
TEST_F(Yalorium, AcceptedIdsNeverLeaveTheYalorium) {
  for (const std::string id : {"C:", "c:x", "a:b"}) {
    SCOPED_TRACE(id);
    if (!validate_agent_id(id)) continue;
    EXPECT_EQ(perch_in(root_, id).parent_path(), root_);
  }
}

// ---- Identifiers --------------------------------------------------------------

TEST(GenerateId, NanosecondsThenProcessId) {
  auto id = generate_id();
  auto dash = id.find('-');
  ASSERT_NE(dash, std::string::npos) << id;
  auto nanos = id.substr(0, dash);
  EXPECT_EQ(id.substr(dash + 1), std::to_string(platform::current_pid()));
  ASSERT_FALSE(nanos.empty());
  EXPECT_NE(nanos[0], '0');
  EXPECT_TRUE(std::all_of(nanos.begin(), nanos.end(), [](char c) { return c >= '0' && c <= '9'; })) << id;
  // Nanoseconds, not seconds or milliseconds: the leading digits are the
  // current second.
  auto secs = std::to_string(unix_now_secs());
  EXPECT_EQ(nanos.size(), secs.size() + 9) << id;
}

TEST(GenerateId, DiffersOnceTheClockAdvanced) {
  auto first = generate_id();
  std::string second;
  EXPECT_TRUE(testing::wait_until([&] {
    second = generate_id();
    return second != first;
  }));
  EXPECT_EQ(first.substr(first.find('-')), second.substr(second.find('-')));
}

// ---- Privacy -----------------------------------------------------------------

// Messages can hold secrets: everything this system creates in the home is
// for the user alone. Modes are a POSIX notion; elsewhere only the files'
// existence is checked.
class Privacy : public TempHome {};

TEST_F(Privacy, CreatedDirectoriesAndFilesAreOwnerOnly) {
  ASSERT_TRUE(add_pulse("ada", 5, "secret"));
  // A second connection held open keeps the write-ahead log and its index in
  // place while the enqueue writes through it.
  auto held = open_spool("ada", yalorium_dir());
  ASSERT_TRUE(held) << held.error().message;
  ASSERT_TRUE(enqueue("ada", "bob", "secret", yalorium_dir()));
  set_idle_ready("ada");

  auto perch = home_ / "yalorium" / "ada";
  const std::vector<fs::path> dirs = {home_, home_ / "pulses", home_ / "yalorium", perch};
  const std::vector<fs::path> files = {home_ / "pulses" / "ada.json", home_ / "pulses" / "ada.json.lock",
                                       perch / "spool.db",           perch / "spool.db-wal",
                                       perch / "spool.db-shm",       perch / ".has-messages",
                                       perch / ".idle-ready"};
  for (const auto& d : dirs) EXPECT_TRUE(fs::is_directory(d)) << d;
  for (const auto& f : files) EXPECT_TRUE(fs::is_regular_file(f)) << f;
  if (!is_posix()) return;
  for (const auto& d : dirs) {
    EXPECT_EQ(fs::status(d).permissions() & fs::perms::all, fs::perms::owner_all) << d;
  }
  for (const auto& f : files) {
    EXPECT_EQ(fs::status(f).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write) << f;
  }
}

TEST_F(Privacy, MissingParentsOfTheHomeArePrivateToo) {
  auto deep = root_ / "p1" / "p2" / "home";
  set_env("MAV_HOME", deep.string());
  (void)pulses_dir();
  if (!is_posix()) return;
  for (const auto& d : {root_ / "p1", root_ / "p1" / "p2", deep, deep / "pulses"}) {
    EXPECT_EQ(fs::status(d).permissions() & fs::perms::all, fs::perms::owner_all) << d;
  }
}

#ifdef _WIN32
// The access rules of a directory on the way to the home, judged on
// descriptors built from their text form: only rules in effect that let
// another user remove, rename or take over what the way leads through are
// exposures, and rules that let others add entries only on a directory that
// is not the system's.
TEST(HomeChainAccessRules, OnlyWhatLetsOthersChangeTheWayIsAnExposure) {
  const std::string me = "S-1-5-21-1-2-3-1001";
  const std::string trusted_installer = "S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464";
  struct Case {
    const char* name;
    std::string descriptor;  // SDDL
    bool system_owned;
    bool exposed;
  };
  const std::vector<Case> cases = {
      {"a profile folder: the user, SYSTEM and Administrators",
       "D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FA;;;" + me + ")", false, false},
      {"the volume root: others add folders, and modify only what is made below",
       "D:(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;BU)(A;;0x4;;;AU)(A;OICIIO;SDGXGWGR;;;AU)"
       "(A;OICIIO;GA;;;CO)(A;OICI;FA;;;" + trusted_installer + ")",
       true, false},
      {"C:\\Users: others read", "D:(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;BU)(A;OICI;0x1200a9;;;WD)",
       true, false},
      {"a folder the user made at the volume root, modify inherited for Authenticated Users",
       "D:(A;ID;FA;;;SY)(A;ID;FA;;;BA)(A;ID;0x1301bf;;;AU)(A;ID;0x1200a9;;;BU)(A;ID;FA;;;" + me + ")", false, true},
      {"a folder of the system's that others may delete or rename", "D:(A;;FA;;;SY)(A;;0x10000;;;BU)", true, true},
      {"others may add files to a folder of the user's", "D:(A;;FA;;;" + me + ")(A;;0x2;;;WD)", false, true},
      {"others may add folders to a folder of the user's", "D:(A;;FA;;;" + me + ")(A;;0x4;;;AU)", false, true},
      {"others may add folders to a folder of the system's", "D:(A;;FA;;;SY)(A;;0x4;;;AU)", true, false},
      {"others may delete entries", "D:(A;;FA;;;SY)(A;;0x40;;;BU)", true, true},
      {"others may change the rules", "D:(A;;FA;;;SY)(A;;0x40000;;;AU)", true, true},
      {"others may take it over", "D:(A;;FA;;;SY)(A;;0x80000;;;WD)", true, true},
      {"others have generic write", "D:(A;;FA;;;" + me + ")(A;;GW;;;WD)", false, true},
      {"full control for everyone on what is made below only", "D:(A;;FA;;;" + me + ")(A;OICIIO;FA;;;WD)", false,
       false},
      {"CREATOR OWNER and TrustedInstaller in effect", "D:(A;;FA;;;CO)(A;;FA;;;" + trusted_installer + ")", false,
       false},
      {"a right denied is no right granted", "D:(A;;FA;;;" + me + ")(D;;FA;;;WD)", false, false},
  };
  // Every text here is ASCII.
  auto wide = [](const std::string& text) { return std::wstring(text.begin(), text.end()); };
  PSID user = nullptr;
  ASSERT_TRUE(::ConvertStringSidToSidW(wide(me).c_str(), &user));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    ASSERT_TRUE(::ConvertStringSecurityDescriptorToSecurityDescriptorW(wide(c.descriptor).c_str(),
                                                                       SDDL_REVISION_1, &descriptor, nullptr))
        << c.descriptor;
    auto why = platform::dacl_exposure(descriptor, user, c.system_owned);
    EXPECT_EQ(why.has_value(), c.exposed) << why.value_or("");
    ::LocalFree(descriptor);
  }
  // A null DACL lets everyone do everything. Made directly: wine reads
  // "D:NO_ACCESS_CONTROL" as an empty DACL, which lets nobody do anything.
  SECURITY_DESCRIPTOR open{};
  ASSERT_TRUE(::InitializeSecurityDescriptor(&open, SECURITY_DESCRIPTOR_REVISION));
  ASSERT_TRUE(::SetSecurityDescriptorDacl(&open, TRUE, nullptr, FALSE));
  EXPECT_TRUE(platform::dacl_exposure(&open, user, true).has_value()) << "a null DACL";
  ::LocalFree(user);
}

// The default home lies in the user's profile, whose folders are the user's
// and the system's: nothing on the way there is refused.
TEST(HomeChainAccessRules, TheDefaultHomeInTheProfileIsNotRefused) {
  auto local = platform::get_env("LOCALAPPDATA");
  ASSERT_TRUE(local.has_value());
  auto problems = platform::exposures_on_path(utf8_path(*local) / "mav");
  for (const auto& problem : problems) ADD_FAILURE() << problem.path.string() << ": " << problem.why;
}
#endif

}  // namespace
}  // namespace mav
