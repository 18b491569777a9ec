// `yalo doctor` against homes made unhealthy on purpose: each state gives the
// line that names it and what to do, --fix removes what is provably stale
// (and nothing else), and the exit code says whether a check failed.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/held.h"
#include "common/perch.h"
#include "common/spool.h"
#include "common/yalorium.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "test_support.h"
#include "yalo/pulse_file.h"

namespace mav {
namespace {

using testing::Child;
using testing::read_file;
using testing::run_yalo;
using testing::wait_until;
using testing::write_file;
using namespace std::chrono_literals;

// A pid no process has (checked by the test that uses it).
constexpr std::uint32_t kGonePid = 4194000;

// The pid goes in as a bare JSON number, so info_of(4194000) contains "pid":4194000.
// FixKeepsMessagesPulsesAndTheRecord relies on that form: after --fix it looks for the quoted
// "pid":"BUSY" in the same field, which this text can't match by itself.
std::string info_of(std::uint32_t pid) {
  return "{\"yalo_id\":\"old\",\"started\":\"x\",\"mode\":\"m\",\"pid\":" + std::to_string(pid) +
         ",\"session_id\":\"s\",\"state\":\"listener\"}";
}

// True when `start` opens the output or directly follows a newline, so the same words in the
// middle of a line don't count. The rest of the line is free, which lets callers leave out details
// that vary.
bool has_line_starting(const std::string& out, const std::string& start) {
  return out.find(start) == 0 || out.find("\n" + start) != std::string::npos;
}

// The helpers are public because the `make` functions of the case table reach them through a plain
// Doctor&, and a test class derived from the fixture may not use protected members through a
// reference to its base.
class Doctor : public testing::TempHome {
 public:
  std::filesystem::path yalorium() const { return home_ / kYaloriumName; }
  Perch perch(const std::string& id) const { return perch_at(yalorium(), id).value(); }

  // A perch as an agent killed while it ran leaves it: a queued message,
  // its markers, its record naming a pid that is gone, the unlocked lock file.
  void killed_agent(const std::string& id) const {
    // Sent through the real command so that the perch holds a genuine queued message before the
    // leftovers are written around it. A failed ASSERT here leaves only this helper; the calling
    // test goes on.
    ASSERT_EQ(run_yalo({"send", id, "kept for later"}).code, 0);
    write_file(perch(id).ready, "");
    write_file(perch(id).idle_ready, "");
    write_file(perch(id).agent_lock, std::to_string(kGonePid));
    write_file(perch(id).info, info_of(kGonePid));
  }
};

// `fixed` and `line_after` go together: a null `fixed` ends the case after the first doctor run,
// while a set one makes the test read `line_after` too, which must then not be null.
struct Case {
  const char* name;
  std::function<void(Doctor&)> make;
  const char* line;                  // the start of the line that names it
  int code;                          // doctor's exit code
  const char* fixed = nullptr;       // the start of the --fix line, when --fix applies
  const char* line_after = nullptr;  // the same check after --fix
};

TEST_F(Doctor, EachUnhealthyStateNamesItselfAndFixOnlyTheStale) {
  // The stale cases hold only while no process has this pid. The expected lines below spell it out
  // as 4194000, so a change of kGonePid has to be made in those texts as well.
  ASSERT_FALSE(platform::process_alive(kGonePid));
  const std::vector<Case> cases = {
      {"registry row of a gone process",
       [](Doctor& t) {
         ASSERT_EQ(run_yalo({"list"}).code, 0);
         (void)platform::create_private_dirs(t.yalorium());
         // The row is written straight into the database, since no agent with this pid ever runs
         // to register itself. IF NOT EXISTS keeps a table that is already there, so the INSERT
         // works either way.
         testing::sqlite_client(t.yalorium() / kRegistryName,
                                {"CREATE TABLE IF NOT EXISTS agents (id TEXT PRIMARY KEY, address TEXT NOT NULL, "
                                 "pid INTEGER NOT NULL, started TEXT NOT NULL)",
                                 "INSERT INTO agents VALUES ('ghost', '127.0.0.1:9', " + std::to_string(kGonePid) +
                                     ", 'then')"});
       },
       "warn registry: rows of processes that are gone: ghost (pid 4194000); fix: run 'yalo doctor --fix'", 0,
       "fixed registry: removed the row of ghost (pid 4194000)", "ok   registry: 0 row(s)"},
      {"markers of a killed agent", [](Doctor& t) { t.killed_agent("killed"); },
       "warn perch killed: markers: left by an agent that is gone: ready, .idle-ready, info.json of process 4194000",
       0, "fixed perch killed: markers: removed ready", "ok   perch killed: markers: none left behind"},
      {"damaged spool",
       [](Doctor& t) {
         (void)platform::create_private_dirs(t.perch("broken").dir);
         // 8192 bytes of 'x' lack the header a SQLite file begins with, so the spool can't be
         // opened. This is the one state in the table that counts as a failed check and gives exit
         // code 1; the others only warn and give 0.
         write_file(t.perch("broken").spool, std::string(8192, 'x'));
       },
       "fail perch broken: spool: Failed to open spool.db", 1},
      {"held frames",
       [](Doctor&) { ASSERT_TRUE(hold_frame("holder", "peer", "body", yalorium_dir())); },
       "warn perch holder: held: 1 frame(s) held aside wait for a decision; fix: read them with 'yalo held holder'",
       0},
      {"pulse file set aside",
       [](Doctor&) {
         // A valid pulse comes first, so the perch has a good pulse file due in an hour beside the
         // malformed one, and the only thing to warn about is the file set aside.
         ASSERT_EQ(run_yalo({"pulse", "aside", "+1h", "fine"}).code, 0);
         write_file(malformed_aside_path(pulse_file_path("aside"), 1), "{not json");
       },
       "warn perch aside: set aside: pulse files set aside as malformed: aside.json.malformed", 0},
      {"pulses past due with no agent",
       [](Doctor&) { ASSERT_EQ(run_yalo({"pulse", "late", std::to_string(unix_now_secs() - 100), "overdue"}).code, 0); },
       "warn perch late: pulses: 1 of 1 pending pulse(s) past due", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts without a home. Leftovers of the case before would add their own warnings
    // and break the check for no "warn" at the end of the loop.
    std::filesystem::remove_all(home_);
    c.make(*this);
    auto seen = run_yalo({"doctor"});
    EXPECT_EQ(seen.code, c.code) << seen.out << seen.err;
    EXPECT_TRUE(has_line_starting(seen.out, c.line)) << seen.out;
    if (!c.fixed) continue;
    auto fixed = run_yalo({"doctor", "--fix"});
    EXPECT_EQ(fixed.code, 0) << fixed.out << fixed.err;
    EXPECT_TRUE(has_line_starting(fixed.out, c.fixed)) << fixed.out;
    auto after = run_yalo({"doctor"});
    EXPECT_TRUE(has_line_starting(after.out, c.line_after)) << after.out;
    // Searches the whole output, not just the line of this case, so `make` may leave no second
    // problem behind. The message killed_agent queues is still there at this point and gives no
    // warning.
    EXPECT_EQ(after.out.find("warn"), std::string::npos) << after.out;
  }
}

// Adds a pulse 100 seconds overdue to a killed agent's perch, runs --fix for that perch alone,
// then reads everything back through the ordinary commands to show that only the markers went.
TEST_F(Doctor, FixKeepsMessagesPulsesAndTheRecord) {
  killed_agent("killed");
  ASSERT_EQ(run_yalo({"pulse", "killed", std::to_string(unix_now_secs() - 100), "still pending"}).code, 0);
  auto fixed = run_yalo({"doctor", "killed", "--fix"});
  // The overdue pulse is still reported as a warning in this same run, and the exit code is 0 all
  // the same: warnings don't fail the command.
  ASSERT_EQ(fixed.code, 0) << fixed.out << fixed.err;
  EXPECT_FALSE(path_exists(perch("killed").ready));
  EXPECT_FALSE(path_exists(perch("killed").idle_ready));
  // The record stays, as a clean exit leaves it.
  EXPECT_NE(read_file(perch("killed").info).find("\"pid\":\"BUSY\""), std::string::npos);
  auto peek = run_yalo({"peek", "killed"});
  EXPECT_NE(peek.out.find("kept for later"), std::string::npos) << peek.out;
  auto pulses = run_yalo({"pulses", "killed"});
  EXPECT_NE(pulses.out.find("still pending"), std::string::npos) << pulses.out;
  // Still reported: a pulse waits for the agent, and that is the user's call.
  EXPECT_TRUE(has_line_starting(fixed.out, "warn perch killed: pulses:")) << fixed.out;
}

TEST_F(Doctor, LeavesARunningAgentAlone) {
  Child agent(testing::yalo_exe(), {"poll", "alive", "m"}, {}, root_);
  // Doctor must not look before the agent is ready, or the markers it should keep might not exist
  // yet and the checks below would prove nothing.
  ASSERT_TRUE(wait_until([&] { return testing::agent_ready("alive"); })) << agent.err();
  auto fixed = run_yalo({"doctor", "--fix"});
  EXPECT_EQ(fixed.code, 0) << fixed.out << fixed.err;
  EXPECT_TRUE(has_line_starting(fixed.out, "ok   perch alive: agent: an agent runs here (pid " +
                                               std::to_string(agent.pid()) + ")"))
      << fixed.out;
  EXPECT_TRUE(has_line_starting(fixed.out, "ok   perch alive: markers: kept by the running agent")) << fixed.out;
  // No line may report a removal, whichever check it belongs to. The two path checks that follow
  // confirm the same on disk.
  EXPECT_EQ(fixed.out.find("fixed"), std::string::npos) << fixed.out;
  EXPECT_TRUE(path_exists(perch("alive").ready));
  EXPECT_TRUE(path_exists(perch("alive").idle_ready));
  // Stopped by command so the agent ends by itself; its exit code 0 shows that doctor --fix did
  // not disturb it.
  ASSERT_EQ(run_yalo({"stop", "alive"}).code, 0);
  EXPECT_EQ(agent.wait(), std::optional<int>(0)) << agent.err();
}

TEST_F(Doctor, HealthyHomeEveryCheckOkAsTextAndJson) {
  // Looking makes nothing, not even the home.
  auto before = run_yalo({"doctor"});
  EXPECT_EQ(before.code, 0) << before.out << before.err;
  EXPECT_TRUE(has_line_starting(before.out, "ok   home: " + home_.string() + " does not exist yet")) << before.out;
  EXPECT_FALSE(path_exists(home_));

  // This makes the home and the perch. An hour ahead, the pulse is pending but not past due, so
  // each check can still report ok.
  ASSERT_EQ(run_yalo({"pulse", "fine", "+1h", "later"}).code, 0);
  auto text = run_yalo({"doctor"});
  EXPECT_EQ(text.code, 0) << text.out << text.err;
  EXPECT_TRUE(has_line_starting(text.out, "ok   home: ")) << text.out;
  EXPECT_TRUE(has_line_starting(text.out, "ok   perch fine: pulses: 1 pending, none past due")) << text.out;
  EXPECT_TRUE(has_line_starting(text.out, "ok   hand-off: no plugin manifest")) << text.out;
  EXPECT_EQ(text.out.find("warn"), std::string::npos) << text.out;

  auto json = run_yalo({"doctor", "--json"});
  EXPECT_EQ(json.code, 0) << json.err;
  std::size_t lines = 0;
  std::size_t start = 0;
  // Takes one line per newline: for "A\nB\n" it parses "A" from 0 to 1, then "B" from 2 to 3, and
  // the search from 4 finds nothing. Text after the last newline would not be parsed. A line that
  // isn't JSON makes parse throw, which fails the test.
  for (auto end = json.out.find('\n'); end != std::string::npos; start = end + 1, end = json.out.find('\n', start)) {
    auto line = nlohmann::json::parse(json.out.substr(start, end - start));
    EXPECT_EQ(line["level"], "ok") << line.dump();
    EXPECT_TRUE(line["check"].is_string() && line["message"].is_string()) << line.dump();
    ++lines;
  }
  // Both forms must report the same checks, one JSON object for each line of text.
  EXPECT_EQ(lines, static_cast<std::size_t>(std::count(text.out.begin(), text.out.end(), '\n')));
}

TEST_F(Doctor, InstalledExecutableAndItsVersion) {
  auto install = root_ / "plugin";
  // The directory exists but is empty, so the first run meets a valid install path that lacks only
  // the executable.
  std::filesystem::create_directories(install);
  // dump() adds the quotes and escapes the path, which matters for the backslashes of a Windows
  // path.
  write_file(root_ / ".claude" / "plugins" / "installed_plugins.json",
             "{\"plugins\":{\"mav@morrim\":[{\"installPath\":" + nlohmann::json(install.string()).dump() +
                 ",\"version\":\"9.9.9\"}]}}");
  auto missing = run_yalo({"doctor"});
  EXPECT_TRUE(has_line_starting(missing.out, "warn hand-off: the install path " + install.string() + " holds no " +
                                                 platform::agent_executable_name() + "; fix: reinstall the plugin"))
      << missing.out;
  // Only the executable is added between the two runs, so it alone turns the warning into ok. The
  // 9.9.9 expected next is the version given in the manifest above.
  std::filesystem::copy_file(testing::yalo_exe(), install / platform::agent_executable_name());
  auto found = run_yalo({"doctor"});
  EXPECT_TRUE(has_line_starting(found.out, "ok   hand-off: an agent hands off to " +
                                               (install / platform::agent_executable_name()).string() + " (9.9.9)"))
      << found.out;
}

#ifndef _WIN32
TEST_F(Doctor, HomeOthersCanWriteFails) {
  // Any command that makes the home will do here: permissions() throws on a path that doesn't
  // exist, and doctor itself makes nothing.
  ASSERT_EQ(run_yalo({"list"}).code, 0);
  std::filesystem::permissions(home_, std::filesystem::perms::others_write, std::filesystem::perm_options::add);
  auto seen = run_yalo({"doctor"});
  EXPECT_EQ(seen.code, 1) << seen.out;
  EXPECT_TRUE(has_line_starting(seen.out, "fail home: Failed to use MAV_HOME directory " + home_.string()))
      << seen.out;
  EXPECT_NE(seen.out.find("; fix: make it yours alone"), std::string::npos) << seen.out;
  // The rest is still looked at.
  EXPECT_TRUE(has_line_starting(seen.out, "ok   notifications: available")) << seen.out;
}

// Every directory on the way that others could change is named, not only the
// first, and nothing is made below it.
TEST_F(Doctor, EveryExposedDirectoryAboveTheHomeIsItsOwnLine) {
  const auto open_a = root_ / "a";
  const auto open_b = open_a / "b";
  std::filesystem::create_directories(open_b);
  // Set explicitly because the umask limits the modes create_directories gives. The two modes
  // differ on purpose: 0777 lets everyone write, 0770 only the owner and the group, and both must
  // be reported.
  std::filesystem::permissions(open_a, static_cast<std::filesystem::perms>(0777));
  std::filesystem::permissions(open_b, static_cast<std::filesystem::perms>(0770));
  // The home is placed below both open directories and not created, so the last check can tell
  // whether doctor made it.
  set_env("MAV_HOME", (open_b / "mav").string());
  auto seen = run_yalo({"doctor"});
  EXPECT_EQ(seen.code, 1) << seen.out;
  for (const auto& dir : {open_a, open_b}) {
    EXPECT_TRUE(has_line_starting(seen.out, "fail home: Failed to use directory " + dir.string() + " above"))
        << seen.out;
  }
  EXPECT_NE(seen.out.find("; fix: make that directory root's or yours"), std::string::npos) << seen.out;
  EXPECT_FALSE(std::filesystem::exists(open_b / "mav"));
}
#endif

}  // namespace
}  // namespace mav
