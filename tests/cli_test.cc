/*
 * Runs the yalo command line with a temporary home and judges each run by its exit code, its two
 * output streams and what it leaves on disk. Tests prepare pulse files, spools, perches and
 * registry rows through the library or by writing the file, run a command, and read the state back
 * the same way. Usage errors have to exit with 2, and commands that cannot do their work with 1.
 * Many tests also require that the home does not exist afterwards, so loops that reuse it remove
 * it first. The time parsers are called directly, with fixed times.
 */
#include "yalo/cli.h"
#include "yalo/operations.h"

#include <gtest/gtest.h>

#include <map>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/console.h"
#include "common/perch.h"
#include "common/registry.h"
#include "common/spool.h"
#include "common/sqlite_db.h"
#include "common/yalorium.h"
#include "platform/env.h"
#include "platform/process.h"
#include "spool_drains.h"
#include "test_support.h"
#include "yalo/pulse_firing.h"
#include "base/text.h"

namespace mav {
namespace {

namespace fs = std::filesystem;
using testing::run_yalo;
using testing::TempHome;
using ops::parse_when;
using Args = std::vector<std::string>;

class Cli : public TempHome {};

// The pid is inserted as given, so text has to bring its quotes: "\"BUSY\"" makes a textual pid
// and "42" a numeric one.
std::string info_json_with_pid(const std::string& pid) {
  return R"({"yalo_id":"ada","started":"x","mode":"m","pid":)" + pid + R"(,"session_id":"","state":"listener"})";
}

// Counts newline characters, so a last line without one is not counted. Tests that need a properly
// ended line check the last character as well.
std::size_t line_count(const std::string& text) {
  return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

// ---- parse_when -------------------------------------------------------------------------

TEST(ParseWhen, EpochsAndOffsetsFromNow) {
  // A small fixed now makes the upper limit easy to follow: 9223372036854774807 plus 1000 is
  // exactly INT64_MAX and is accepted.
  constexpr std::int64_t kNow = 1000;
  struct Case {
    const char* text;
    // Unset means that the text must be refused.
    std::optional<std::int64_t> epoch;
  };
  // Overflow can happen at two points, and the last rows cover both. The offset
  // 9223372036854775807 fits by itself but not once 1000 is added, while 2562047788015216 hours
  // already exceed the range when multiplied by 3600. A bare number is an epoch and takes no unit;
  // s, m and h are accepted only after a plus sign.
  const std::vector<Case> cases = {
      {"0", 0},
      {"1700000000", 1700000000},
      {"-5", -5},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"+0", kNow},
      {"+5", kNow + 5},
      {"+5s", kNow + 5},
      {"+2m", kNow + 120},
      {"+3h", kNow + 3 * 3600},
      {"+9223372036854774807", INT64_MAX},
      // Not numbers, or numbers in a form this command does not take.
      {"", std::nullopt},
      {"+", std::nullopt},
      {"+s", std::nullopt},
      {"+h", std::nullopt},
      {"5s", std::nullopt},
      {"-5m", std::nullopt},
      {"+-5", std::nullopt},
      {"++5", std::nullopt},
      {"+ 5", std::nullopt},
      {"+5 ", std::nullopt},
      {" 5", std::nullopt},
      {"5 ", std::nullopt},
      {"1.5", std::nullopt},
      {"+1.5m", std::nullopt},
      {"1e3", std::nullopt},
      {"0x10", std::nullopt},
      {"abc", std::nullopt},
      {"+5d", std::nullopt},
      {"+5S", std::nullopt},
      {"+5ms", std::nullopt},
      {"+5hs", std::nullopt},
      // Out of range, or out of range once the offset is added.
      {"9223372036854775808", std::nullopt},
      {"-9223372036854775809", std::nullopt},
      {"+9223372036854775807", std::nullopt},
      {"+2562047788015216h", std::nullopt},
      {"+153722867280912931m", std::nullopt},
  };
  for (const auto& c : cases) {
    // Printing the text as a quoted string keeps the cases that differ by a single space apart in
    // a failure report.
    SCOPED_TRACE(::testing::PrintToString(std::string(c.text)));
    EXPECT_EQ(parse_when(c.text, kNow), c.epoch);
  }
}

TEST(ParseWhen, OffsetsCountFromANegativeNowToo) {
  EXPECT_EQ(parse_when("+5", -100), -95);
  // Starting from the lowest value, a positive offset moves away from the limit, so an overflow
  // check must not refuse it.
  EXPECT_EQ(parse_when("+1m", INT64_MIN), INT64_MIN + 60);
}

// The registry's start time as ISO 8601 with its offset: PST and PDT name
// theirs; a row labelled PT (started outside the Pacific zone) is this
// machine's local time and reads back as the same moment.
TEST(StartedIso, TheRegistrysLocalTimeWithItsOffset) {
  EXPECT_EQ(ops::started_iso("2026-01-05 09:30:00 PST"), "2026-01-05T09:30:00-08:00");
  EXPECT_EQ(ops::started_iso("2026-07-05 09:30:00 PDT"), "2026-07-05T09:30:00-07:00");
  // The first moment is 1 January 2026 in UTC and the second falls on 2 July, so a machine whose
  // zone has daylight saving time is tested with both of its offsets.
  for (const std::int64_t epoch : {std::int64_t{1767225600}, std::int64_t{1783000000}}) {
    const auto local = platform::local_time(static_cast<std::time_t>(epoch)).fields;
    char text[64];
    // struct tm counts years from 1900 and months from 0, so both are adjusted to get the
    // registry's form. The PT label is what makes started_iso() read the text as local time.
    std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d PT", local.tm_year + 1900, local.tm_mon + 1,
                  local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
    SCOPED_TRACE(text);
    EXPECT_EQ(ops::started_iso(text), local_iso_time_of(epoch));
  }
  // Besides plain garbage these are near misses: a missing or unknown zone label, month 13, a T
  // between date and time, and an hour of one digit.
  for (const char* unreadable : {"", "x", "2026-01-05 09:30:00", "2026-01-05 09:30:00 CET", "2026-13-05 09:30:00 PST",
                                 "2026-01-05T09:30:00 PST", "2026-01-05 9:30:00 PST"}) {
    EXPECT_EQ(ops::started_iso(unreadable), std::nullopt) << unreadable;
  }
}

// ---- Usage errors --------------------------------------------------------------------------

// Each is refused with exit 2, one line on standard error that points to the
// help, nothing on standard output, and no trace in the home.
TEST_F(Cli, UsageErrorsWriteOneLineAndNothingElse) {
  // The rows cover missing and surplus arguments, unknown options and values out of range. An
  // index counts from 1, so 0 is refused like a negative one. The commands that pick entries want
  // exactly one way of choosing: cancel takes an index, --match or --all, and a mix of two or none
  // at all is an error. An empty --match text is refused too, since every message contains it.
  const std::vector<Args> cases = {
      {},
      {"bogus"},
      {"--bogus"},
      {"pulse"},
      {"pulse", "ada"},
      {"pulse", "ada", "+5"},
      {"pulse", "ada", "+5", "m", "extra"},
      {"pulse", "--bogus", "ada", "+5", "m"},
      {"pulse", "ada", "soon", "m"},
      {"pulse", "ada", "+5x", "m"},
      {"pulse", "ada", "1.5", "m"},
      {"pulse", "ada", "+", "m"},
      {"pulse", "ada", "", "m"},
      {"pulse", "ada", "9223372036854775808", "m"},
      {"pulse", "ada", "+9223372036854775807h", "m"},
      {"peek"},
      {"peek", "ada", "extra"},
      {"peek", "--bogus", "ada"},
      {"pulses"},
      {"pulses", "ada", "extra"},
      {"cancel"},
      {"cancel", "ada"},
      {"cancel", "ada", "1", "--all"},
      {"cancel", "ada", "1", "--match", "m"},
      {"cancel", "ada", "--match", "m", "--all"},
      {"cancel", "ada", "--match"},
      {"cancel", "ada", "--match", ""},
      {"cancel", "ada", "0"},
      {"cancel", "ada", "-1"},
      {"cancel", "ada", "first"},
      {"cancel", "ada", "1", "2"},
      {"history"},
      {"history", "ada", "--limit"},
      {"history", "ada", "--limit", "0"},
      {"history", "ada", "--limit", "-3"},
      {"history", "ada", "--limit", "ten"},
      {"held"},
      {"held", "ada", "1"},
      {"release", "ada"},
      {"release", "ada", "1", "--all"},
      {"release", "ada", "0"},
      {"release", "ada", "-1"},
      {"release", "ada", "first"},
      {"discard", "ada"},
      {"discard", "ada", "1", "--all"},
      {"discard", "ada", "0"},
#ifndef _WIN32
      // A Windows command line is UTF-16: a stray byte never reaches the program.
      {"cancel", "ada", "--match", "\xC3"},
#endif
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(::testing::PrintToString(args));
    auto run = run_yalo(args);
    EXPECT_EQ(run.code, 2);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(line_count(run.err), 1u) << run.err;
    // One newline in the text could also stand in its middle; together with the count above, this
    // proves a single line that is properly ended.
    EXPECT_EQ(run.err.back(), '\n');
    EXPECT_NE(run.err.find("--help"), std::string::npos) << run.err;
    // Arguments must be checked before the command touches the disk, even if it would go on to
    // create files for valid ones.
    EXPECT_FALSE(fs::exists(home_)) << "a usage error created the home";
  }
}

TEST_F(Cli, BadAgentIdsAreRefusedBeforeAnythingIsCreated) {
  // An id becomes part of file names, so these are refused on every platform, whichever one the
  // test runs on. They include path separators and dot names, control characters, Windows device
  // names in either case and with an extension, and names that end in a dot or a space. The last
  // two are too long, the first of them by a single byte.
  const std::vector<std::string> ids = {"", ".", "..", "a/b", "../up", "a\\b", "a\tb", "a\nb", "\x1b[0m", "a\x7f",
                                        "CON", "nul.txt", "com1", "a.", "a ",
                                        // Names no Windows directory can bear.
                                        "a<b", "a>b", "ab:c", "a\"b", "a|b", "a?b", "a*", "CONIN$", "conout$",
                                        "COM\xC2\xB9", "lpt\xC2\xB3",
                                        // The firing record's names would pass 255 bytes.
                                        std::string(kLongestAgentId + 1, 'x'), std::string(240, 'x')};
  for (const auto& id : ids) {
    // An agent whose id slipped through ends at once instead of running on.
    std::vector<Args> commands = {Args{"pulse", id, "+5", "m"}, Args{"peek", id}, Args{"pulses", id},
                                  Args{"cancel", id, "--all"}, Args{"history", id},
                                  Args{"poll", id, "msg", "--trigger-secs", "0"}, Args{"send", id, "hi"},
                                  Args{"stop", id}, Args{"held", id}, Args{"release", id, "--all"},
                                  Args{"discard", id, "1"}, Args{"mcp", "--agent", id}, Args{"doctor", id}};
    // An empty sender is no sender at all.
    if (!id.empty()) commands.push_back(Args{"send", "ada", "hi", "--from", id});
    // The same id goes through each command that accepts one, because a command that skipped the
    // check would otherwise go unnoticed.
    for (const Args& args : commands) {
      SCOPED_TRACE(::testing::PrintToString(args));
      auto run = run_yalo(args);
      EXPECT_EQ(run.code, 2);
      EXPECT_EQ(run.out, "");
      EXPECT_EQ(line_count(run.err), 1u) << run.err;
      EXPECT_NE(run.err.find("agent id"), std::string::npos) << run.err;
      // The message quotes the refused id, and an id such as "\x1b[0m" would reach the terminal as
      // a control sequence if it were not escaped. The final newline is left out of the check.
      EXPECT_TRUE(std::none_of(run.err.begin(), run.err.end() - 1,
                               [](unsigned char c) { return c < 0x20 || c == 0x7F; }))
          << "the id is echoed raw: " << ::testing::PrintToString(run.err);
      EXPECT_FALSE(fs::exists(home_));
      EXPECT_FALSE(fs::exists(root_ / kPulsesName)) << "written beside the home";
      EXPECT_FALSE(fs::exists(root_ / "up.json"));
    }
  }
}

// Ids, modes and session ids go into records and registry rows, which hold
// only Unicode text: bytes that are not would be queued for an agent that
// can never start. Every command refuses them as a usage error, before
// anything is written; the table has a row for every command there is.
TEST_F(Cli, TextThatIsNotUtf8IsAUsageErrorOfEveryCommand) {
#ifdef _WIN32
  GTEST_SKIP() << "a Windows command line is UTF-16 and cannot carry such bytes";
#endif
  // Four ways of not being UTF-8: a byte that cannot occur, a two-byte sequence cut short, an
  // encoded surrogate (U+D800), and the old five-byte form.
  for (const std::string bad : {"a\xff", "\xc3", "a\xed\xa0\x80", "\xf8\x88\x80\x80\x80"}) {
    // Keyed by command name so that the loop can look up a row for each name. A command that takes
    // no text of this kind keeps an empty row to show that it was considered.
    const std::map<std::string, std::vector<Args>> by_command = {
        {"poll",
         {Args{"poll", bad, "msg", "--trigger-secs", "0"}, Args{"poll", "ada", bad, "--trigger-secs", "0"},
          Args{"poll", "ada", "msg", "--session-id", bad, "--trigger-secs", "0"}}},
        {"pulse", {Args{"pulse", bad, "+5", "m"}}},
        {"peek", {Args{"peek", bad}}},
        {"send", {Args{"send", bad, "hi"}, Args{"send", "ada", "hi", "--from", bad}}},
        {"list", {}},  // names no agent
        {"stop", {Args{"stop", bad}}},
        {"pulses", {Args{"pulses", bad}}},
        {"cancel", {Args{"cancel", bad, "--all"}}},
        {"history", {Args{"history", bad}}},
        {"held", {Args{"held", bad}}},
        {"release", {Args{"release", bad, "--all"}}},
        {"discard", {Args{"discard", bad, "1"}}},
        {"mcp", {Args{"mcp", "--agent", bad}}},
        {"doctor", {Args{"doctor", bad}}},
    };
    // Goes by the program's own list of commands, not by the table's keys, so a newly added
    // command fails here until it has a row.
    for (const auto& name : command_names()) {
      SCOPED_TRACE(name);
      auto rows = by_command.find(name);
      ASSERT_NE(rows, by_command.end()) << "a command without a row";
      for (const Args& args : rows->second) {
        SCOPED_TRACE(::testing::PrintToString(args));
        auto run = run_yalo(args);
        EXPECT_EQ(run.code, 2) << run.err;
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(line_count(run.err), 1u) << run.err;
        EXPECT_TRUE(is_valid_utf8(run.err)) << "the bytes are echoed raw: " << ::testing::PrintToString(run.err);
        EXPECT_FALSE(fs::exists(home_)) << "written before the refusal";
      }
    }
  }
}

// A perch named after a file of the registry would stand where SQLite keeps
// that file, and from then on no agent could register and `list` would fail.
TEST_F(Cli, IdsNamingRegistryFilesAreRefusedByEveryCommand) {
  // Creates a registry with one agent, which the list command at the end must still be able to
  // read.
  ASSERT_TRUE(register_agent(yalorium_dir(), "ada", "127.0.0.1:9"));
  // The suffixes are those of the files SQLite keeps beside a database. The mixed-case id would
  // name the same file on a file system that ignores case.
  for (const std::string id : {".registry", ".registry-wal", ".registry-shm", ".registry-journal", ".Registry-WAL"}) {
    for (const Args& args : {Args{"peek", id}, Args{"send", id, "hi"}, Args{"send", "ada", "hi", "--from", id},
                             Args{"poll", id, "msg"}, Args{"pulse", id, "+5", "m"}, Args{"stop", id}}) {
      SCOPED_TRACE(::testing::PrintToString(args));
      auto run = run_yalo(args);
      EXPECT_EQ(run.code, 2);
      EXPECT_NE(run.err.find("Failed to accept agent id"), std::string::npos) << run.err;
    }
  }
  // Refusal is only half of the matter: the registry must have come through all these attempts in
  // working order.
  auto listed = run_yalo({"list"});
  EXPECT_EQ(listed.code, 0) << listed.err;
  EXPECT_NE(listed.out.find("\"id\":\"ada\""), std::string::npos) << listed.out;
}

TEST_F(Cli, HelpDescribesTheCommands) {
  struct Case {
    Args args;
    // Words that must occur somewhere in the help on standard output. Order and layout are not
    // checked, so the help text can be reworded around them.
    std::vector<std::string> mentions;
  };
  const std::vector<Case> cases = {
      {{"--help"}, {"pulse", "peek", "pulses", "cancel", "history", "held", "release", "discard", "--version"}},
      {{"release", "--help"}, {"index", "--all"}},
      {{"discard", "--help"}, {"index", "--all"}},
      {{"pulse", "--help"}, {"when", "+N", "message"}},
      {{"peek", "--help"}, {"id"}},
      {{"pulses", "--help"}, {"id", "JSON"}},
      {{"cancel", "--help"}, {"index", "--match", "--all"}},
      {{"history", "--help"}, {"id", "--limit"}},
      {{"doctor", "--help"}, {"id", "--fix", "--json"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    auto run = run_yalo(c.args);
    EXPECT_EQ(run.code, 0) << run.err;
    for (const auto& word : c.mentions) EXPECT_NE(run.out.find(word), std::string::npos) << run.out;
    // Asking for help must not set up a home, even under commands that would create one when they
    // run.
    EXPECT_FALSE(fs::exists(home_));
  }
}

// The same label as the READY line of every agent.
TEST_F(Cli, VersionPrintsTheReleaseLabel) {
  auto run = run_yalo({"--version"});
  EXPECT_EQ(run.code, 0) << run.err;
  // Compared in full, so this line has to change together with the release label.
  EXPECT_EQ(run.out, "mav v1.9.1\n");
  EXPECT_EQ(run.err, "");
  EXPECT_FALSE(fs::exists(home_));
}

// ---- yalo pulse ------------------------------------------------------------------------------

TEST_F(Cli, PulseAtAnEpochSecond) {
  // Moments that have passed are accepted, as are negative ones down to the lowest 64-bit value.
  // Whether a pulse is due is not decided when it is added.
  for (const std::string when : {"1700000000", "0", "-5", "-9223372036854775808"}) {
    SCOPED_TRACE(when);
    // Pulses are appended to the agent's file, so without this the second case would find two
    // entries.
    fs::remove_all(home_);
    auto run = run_yalo({"pulse", "ada", when, "hello there"});
    EXPECT_EQ(run.code, 0) << run.err;
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(load_pulses(pulse_file_path("ada")).entries,
              (std::vector<PulseEntry>{{std::stoll(when), "hello there"}}));
  }
}

TEST_F(Cli, PulseRelativeToNow) {
  struct Case {
    const char* when;
    std::int64_t seconds;
  };
  const std::vector<Case> cases = {{"+0", 0}, {"+10", 10}, {"+10s", 10}, {"+2m", 120}, {"+3h", 10800}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.when);
    fs::remove_all(home_);
    // The command reads the clock itself, at some point between these two readings. Its epoch must
    // therefore lie between before and after, each with the offset added: for +2m that is before +
    // 120 to after + 120.
    auto before = unix_now_secs();
    auto run = run_yalo({"pulse", "ada", c.when, "relative"});
    auto after = unix_now_secs();
    ASSERT_EQ(run.code, 0) << run.err;
    auto entries = load_pulses(pulse_file_path("ada")).entries;
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_GE(entries[0].epoch, before + c.seconds);
    EXPECT_LE(entries[0].epoch, after + c.seconds);
  }
}

TEST_F(Cli, PulseAppendsToTheAgentsFileWithTheMessageVerbatim) {
  ASSERT_EQ(run_yalo({"pulse", "ada", "5", "first"}).code, 0);
  // A quote, a backslash and a character outside ASCII have to survive both the command line and
  // the JSON file unchanged.
  ASSERT_EQ(run_yalo({"pulse", "ada", "6", "quote \" and \\ and \xE2\x9C\x93"}).code, 0);
  EXPECT_EQ(load_pulses(pulse_file_path("ada")).entries,
            (std::vector<PulseEntry>{{5, "first"}, {6, "quote \" and \\ and \xE2\x9C\x93"}}));
  auto text = testing::read_file(pulse_file_path("ada"));
  // The command stores the message a second time as the purpose, which is read here from the raw
  // file.
  EXPECT_NE(text.find("\"purpose\": \"first\""), std::string::npos) << text;
  // The pulse waits in its own file until an agent fires it, so no perch may be created by adding
  // one.
  EXPECT_FALSE(fs::exists(perch_at(home_ / kYaloriumName, "ada")->dir)) << "adding a pulse touches no spool";
}

// ---- yalo peek ---------------------------------------------------------------------------------

TEST_F(Cli, PeekOfAnEmptySpoolPrintsNothing) {
  auto run = run_yalo({"peek", "ada"});
  EXPECT_EQ(run.code, 0) << run.err;
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "");
}

TEST_F(Cli, PeekPrintsOneCompactJsonLinePerUndeliveredRow) {
  auto yal = yalorium_dir();
  // This row is drained before the others arrive, so it must not show up: peek lists what still
  // waits.
  ASSERT_TRUE(enqueue("ada", "", "delivered already", yal));
  ASSERT_TRUE(drain_all("ada", yal));
  ASSERT_TRUE(enqueue("ada", "", "plain", yal));
  ASSERT_TRUE(enqueue("ada", "bob", "q\" b\\ n\n t\t c\x01 \xC3\xBC", yal));
  // Ids and creation times are assigned when a row is stored, so the expected text takes them from
  // here. Sender and body are spelled out by hand.
  auto rows = peek_undelivered("ada", yal).value();
  ASSERT_EQ(rows.size(), 2u);

  auto run = run_yalo({"peek", "ada"});
  EXPECT_EQ(run.code, 0) << run.err;
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.out, "{\"id\":" + std::to_string(rows[0].id) +
                         ",\"from_id\":\"\",\"body\":\"plain\",\"created_at\":" + std::to_string(rows[0].created_at) +
                         "}\n"
                         "{\"id\":" + std::to_string(rows[1].id) +
                         ",\"from_id\":\"bob\",\"body\":\"q\\\" b\\\\ n\\n t\\t c\\u0001 \xC3\xBC\",\"created_at\":" +
                         std::to_string(rows[1].created_at) + "}\n");
  // Both waiting rows must still count as pending, or a look from the command line would take
  // messages away from the agent.
  EXPECT_EQ(count_pending("ada", yal).value(), 2) << "peeking marks nothing";
}

TEST_F(Cli, PeekShowsPulsesOnceTheyFired) {
  // Epoch second 1 is long past, so the pulse is due as soon as anything asks.
  ASSERT_EQ(run_yalo({"pulse", "ada", "1", "ring"}).code, 0);
  // Fires the pulse without a running agent: the entries are loaded and the due one goes to the
  // spool, where peek can find it.
  auto cache = load_pulses(pulse_file_path("ada")).entries;
  (void)drain_due_into_cache(cache, "ada", pulse_file_path("ada"));
  auto run = run_yalo({"peek", "ada"});
  EXPECT_EQ(run.code, 0) << run.err;
  EXPECT_EQ(line_count(run.out), 1u) << run.out;
  // The sender of a fired pulse is the agent itself. The text inside the parentheses is not fixed
  // here, so the line is checked in two pieces around it.
  EXPECT_NE(run.out.find("\"from_id\":\"ada\",\"body\":\"TIMED PULSE ("), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("): ring\""), std::string::npos) << run.out;
}

// ---- yalo pulses and yalo cancel --------------------------------------------------------

// The line `yalo pulses` prints for a pulse, and `yalo cancel` for one it removed.
std::string pulse_line(int index, std::int64_t epoch, const std::string& message,
                       const std::optional<std::string>& purpose) {
  // An epoch too large for a calendar date has no local time and gives null for due. Message and
  // purpose are inserted without escaping, so a caller has to pass them in their JSON form, as
  // kStandUpAgain does with its quotes.
  auto due = local_iso_time_of(epoch);
  return "{\"index\":" + std::to_string(index) + ",\"epoch\":" + std::to_string(epoch) +
         ",\"due\":" + (due ? "\"" + *due + "\"" : "null") + ",\"message\":\"" + message +
         "\",\"purpose\":" + (purpose ? "\"" + *purpose + "\"" : "null") + "}\n";
}

// Pending pulses as each writer leaves them: two from `yalo pulse` (with a
// purpose), one rewritten by the agent (without), elements that hold no
// pulse, and an epoch without a local time.
const char* const kPulseFile = R"([
  {"epoch": 1700000000, "message": "stand up", "purpose": "stand up"},
  {"epoch": "5", "message": "ignored: epoch as text", "extra": "x"},
  "not a pulse",
  {"epoch": -5, "message": "rewritten"},
  {"epoch": 9223372036854775807, "message": "stand up again", "purpose": "why \"not\""}
])";

// The index counts pulses, not array elements. The file's second and third elements hold no pulse,
// so "rewritten", the fourth element, gets index 2 and the fifth gets index 3.
const std::string kStandUp = pulse_line(1, 1700000000, "stand up", "stand up");
const std::string kRewritten = pulse_line(2, -5, "rewritten", std::nullopt);
const std::string kStandUpAgain = pulse_line(3, INT64_MAX, "stand up again", "why \\\"not\\\"");

TEST_F(Cli, PulsesWithoutAnyPrintNothing) {
  // No file, an empty file and an empty array all mean that nothing is pending. That is a success
  // with no output, unlike the malformed files tested further down.
  for (const std::optional<std::string>& text :
       {std::optional<std::string>{}, std::optional<std::string>{""}, std::optional<std::string>{"[]"}}) {
    SCOPED_TRACE(text.value_or("no file"));
    fs::remove_all(home_);
    if (text) testing::write_file(pulse_file_path("ada"), *text);
    auto run = run_yalo({"pulses", "ada"});
    EXPECT_EQ(run.code, 0) << run.err;
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "");
  }
}

TEST_F(Cli, PulsesPrintsEachPulseEntryInFileOrder) {
  testing::write_file(pulse_file_path("ada"), kPulseFile);
  auto run = run_yalo({"pulses", "ada"});
  EXPECT_EQ(run.code, 0) << run.err;
  EXPECT_EQ(run.err, "");
  // The file's order is kept and not sorted by time: the pulse with epoch -5 stays between the two
  // later ones.
  EXPECT_EQ(run.out, kStandUp + kRewritten + kStandUpAgain);
  EXPECT_EQ(testing::read_file(pulse_file_path("ada")), kPulseFile) << "listing writes nothing";
}

// A pulse file that cannot be read, or holds text but no array of pulses,
// may hold pulses somebody wants: no empty list for it, and no change.
TEST_F(Cli, PulsesAndCancelOfAnUnreadableOrMalformedFileFail) {
  struct Case {
    const char* name;
    std::optional<std::string> text;  // none: a directory stands at the path
    const char* why;
  };
  // The last row is an array that breaks off inside a string, as a half-written file would. It
  // must be reported and not treated as a list without pulses.
  const std::vector<Case> cases = {
      {"unreadable", std::nullopt, "Failed to read pulse file"},
      {"an object", "{\"not\": \"an array\"}", "holds no JSON array of pulses"},
      {"not JSON", "[{\"epoch\": 5, \"message\": \"cut short", "holds no JSON array of pulses"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(home_);
    if (c.text) {
      testing::write_file(pulse_file_path("ada"), *c.text);
    } else {
      // A directory in place of the file makes reading fail without relying on permissions, which
      // would not stop a privileged user.
      fs::create_directories(pulse_file_path("ada"));
    }
    // Cancel must fail before it writes anything, even with --all: replacing a file it cannot
    // understand would lose whatever the file holds.
    for (const Args& args : {Args{"pulses", "ada"}, Args{"cancel", "ada", "--all"}, Args{"cancel", "ada", "1"}}) {
      SCOPED_TRACE(::testing::PrintToString(args));
      auto run = run_yalo(args);
      EXPECT_EQ(run.code, 1);
      EXPECT_EQ(run.out, "");
      EXPECT_NE(run.err.find(c.why), std::string::npos) << run.err;
    }
    if (c.text) {
      EXPECT_EQ(testing::read_file(pulse_file_path("ada")), *c.text);
    } else {
      EXPECT_TRUE(fs::is_directory(pulse_file_path("ada")));
    }
  }
}

TEST_F(Cli, CancelRemovesTheChosenPulsesAndKeepsTheRestAsWritten) {
  struct Case {
    Args selection;
    // The lines of the removed pulses in file order. An empty text marks a selection that matches
    // nothing, and the loop then expects exit code 1 and an untouched file.
    std::string printed;
    std::vector<PulseEntry> left;
  };
  const PulseEntry stand_up{1700000000, "stand up", "stand up"};
  const PulseEntry rewritten{-5, "rewritten", std::nullopt};
  const PulseEntry again{INT64_MAX, "stand up again", "why \"not\""};
  // --match looks for a part of the message and can remove several pulses at once: "stand up" is
  // found in the first and the third, "again" only in the third. The word "ignored" does occur in
  // the file, but in an element whose epoch is text, so it is no pulse.
  const std::vector<Case> cases = {
      {{"1"}, kStandUp, {rewritten, again}},
      {{"3"}, kStandUpAgain, {stand_up, rewritten}},
      {{"--match", "stand up"}, kStandUp + kStandUpAgain, {rewritten}},
      {{"--match", "again"}, kStandUpAgain, {stand_up, rewritten}},
      {{"--match", "ignored"}, "", {stand_up, rewritten, again}},  // not a pending pulse
      {{"--all"}, kStandUp + kRewritten + kStandUpAgain, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.selection));
    // Each selection starts from the full file, because the one before it removed entries.
    testing::write_file(pulse_file_path("ada"), kPulseFile);
    Args args{"cancel", "ada"};
    args.insert(args.end(), c.selection.begin(), c.selection.end());
    auto run = run_yalo(args);
    EXPECT_EQ(run.out, c.printed);
    // Read back through list_pulses(), so the purposes of the remaining pulses are compared as
    // well.
    EXPECT_EQ(list_pulses("ada").value(), c.left);
    if (c.printed.empty()) {
      EXPECT_EQ(run.code, 1);
      EXPECT_EQ(testing::read_file(pulse_file_path("ada")), kPulseFile) << "nothing matched, nothing written";
      continue;
    }
    EXPECT_EQ(run.code, 0) << run.err;
    EXPECT_EQ(run.err, "");
    // Elements that hold no pulse stay, with their members.
    auto text = testing::read_file(pulse_file_path("ada"));
    EXPECT_NE(text.find("\"extra\": \"x\""), std::string::npos) << text;
    EXPECT_NE(text.find("\"not a pulse\""), std::string::npos) << text;
  }
}

TEST_F(Cli, CancelThatMatchesNothingSaysSoAndWritesNothing) {
  struct Case {
    std::optional<std::string> file;
    Args selection;
    std::string message;
  };
  // Index 4 is one past the three pulses in the file, although the array has five elements.
  // "Stand" finds nothing because the comparison respects case. A tab in the searched text is
  // shown as \t, which keeps the message on one line.
  const std::vector<Case> cases = {
      {std::nullopt, {"--all"}, "Failed to cancel: agent ada has no pending pulse"},
      {"[]", {"--all"}, "Failed to cancel: agent ada has no pending pulse"},
      {kPulseFile, {"4"}, "Failed to cancel: agent ada has no pending pulse at index 4"},
      {kPulseFile, {"--match", "Stand"}, "Failed to cancel: no pending pulse of agent ada contains \"Stand\""},
      {kPulseFile, {"--match", "a\tb"}, "Failed to cancel: no pending pulse of agent ada contains \"a\\tb\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.selection));
    fs::remove_all(home_);
    if (c.file) testing::write_file(pulse_file_path("ada"), *c.file);
    Args args{"cancel", "ada"};
    args.insert(args.end(), c.selection.begin(), c.selection.end());
    auto run = run_yalo(args);
    EXPECT_EQ(run.code, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
    EXPECT_EQ(line_count(run.err), 1u) << run.err;
    if (c.file) {
      EXPECT_EQ(testing::read_file(pulse_file_path("ada")), *c.file);
    } else {
      // Cancelling without a pulse file must not leave an empty one behind.
      EXPECT_FALSE(fs::exists(pulse_file_path("ada")));
    }
  }
}

// ---- Looks that create nothing -----------------------------------------------------------

std::vector<std::string> tree_of(const fs::path& dir) {
  // Lists everything below the directory as relative paths. A directory that does not exist gives
  // an empty list instead of an exception, so the caller has to check separately whether the
  // directory is there.
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    names.push_back(fs::relative(it->path(), dir).generic_string());
  }
  // Directory iteration has no fixed order; sorting makes two listings comparable.
  std::sort(names.begin(), names.end());
  return names;
}

// A look at an agent nothing is kept for prints nothing and leaves no trace:
// no home, no perch, no spool, no pulse directory.
TEST_F(Cli, LooksAtAnUnknownAgentCreateNothing) {
  // The first round has no home at all. The second has one that belongs to another agent, where a
  // command might add a perch for ada beside bob's.
  for (bool other_agent : {false, true}) {
    fs::remove_all(home_);
    // Another agent's perch and spool; no pulse directory yet.
    if (other_agent) {
      ASSERT_TRUE(enqueue("bob", "", "hi", yalorium_dir()));
    }
    // Taken before the commands run, so a new file or directory anywhere under the home shows up
    // as a difference.
    const auto before = tree_of(home_);
    for (const Args& args : {Args{"peek", "ada"}, Args{"pulses", "ada"}, Args{"history", "ada"}}) {
      SCOPED_TRACE(::testing::PrintToString(args) + (other_agent ? " beside bob" : " without a home"));
      auto run = run_yalo(args);
      EXPECT_EQ(run.code, 0) << run.err;
      EXPECT_EQ(run.out, "");
      EXPECT_EQ(run.err, "");
      EXPECT_EQ(fs::exists(home_), other_agent);
      EXPECT_EQ(tree_of(home_), before);
    }
  }
}

// ---- yalo history ------------------------------------------------------------------------

TEST_F(Cli, HistoryOfAnAgentWithoutASpoolPrintsNothingAndMakesNone) {
  auto run = run_yalo({"history", "ada"});
  EXPECT_EQ(run.code, 0) << run.err;
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "");
  // Opening a spool in order to read it could create it, so the perch has to be still absent after
  // the look.
  EXPECT_FALSE(fs::exists(perch_dir("ada")));
}

TEST_F(Cli, HistoryPrintsEveryMessageNewestFirstAndMarksNothing) {
  auto yal = yalorium_dir();
  ASSERT_TRUE(enqueue("ada", "bob", "first", yal));
  ASSERT_TRUE(enqueue("ada", "", "second \"quoted\"", yal));
  // Draining at this point splits the rows: the two messages before it count as delivered, and the
  // one enqueued after it is still waiting.
  ASSERT_TRUE(drain_all("ada", yal));
  ASSERT_TRUE(enqueue("ada", "ada", "waiting", yal));
  auto rows = spool_history("ada", yal, std::nullopt).value();
  ASSERT_EQ(rows.size(), 3u);
  // Builds the expected line for rows[i], newest first, so index 0 is "waiting". Only the id and
  // the creation time come from the spool. The body has to be passed in its escaped form.
  auto line = [&](std::size_t i, const std::string& from, const std::string& body, bool delivered) {
    return "{\"id\":" + std::to_string(rows[i].row.id) + ",\"from_id\":\"" + from + "\",\"body\":\"" + body +
           "\",\"created_at\":" + std::to_string(rows[i].row.created_at) +
           ",\"delivered\":" + (delivered ? "true" : "false") + "}\n";
  };
  const std::string all =
      line(0, "ada", "waiting", false) + line(1, "", "second \\\"quoted\\\"", true) + line(2, "bob", "first", true);
  struct Case {
    Args extra;
    std::string out;
  };
  // The largest 64-bit limit must behave like no limit, and a limit keeps the newest rows.
  const std::vector<Case> cases = {
      {{}, all},
      {{"--limit", "1"}, line(0, "ada", "waiting", false)},
      {{"--limit", "2"}, line(0, "ada", "waiting", false) + line(1, "", "second \\\"quoted\\\"", true)},
      {{"--limit", "9223372036854775807"}, all},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.extra));
    Args args{"history", "ada"};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    auto run = run_yalo(args);
    EXPECT_EQ(run.code, 0) << run.err;
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.out, c.out);
  }
  EXPECT_EQ(count_pending("ada", yal).value(), 1) << "history marks nothing";
}

// A running agent removes the stop marker as soon as it sees it, which may be
// before `yalo stop` has returned: the stop still succeeded. A thread that
// removes the marker as fast as it can plays that agent.
TEST_F(Cli, StopThatTheAgentTakesAtOnceStillSucceeds) {
  const auto perch = perch_at(yalorium_dir(), "ada").value();
  const auto marker = perch.stop;
  // The test process stands in for the running agent.
  testing::write_file(perch.info, info_json_with_pid(std::to_string(platform::current_pid())));
  // Atomic because this thread sets it while the other one reads it in its loop.
  std::atomic<bool> done{false};
  std::thread agent([&] {
    // With an error code, removing a marker that is not there is no failure; the exception form
    // could end the whole test program from inside this thread.
    std::error_code ec;
    while (!done) std::filesystem::remove(marker, ec);
  });
  // The outcome depends on how the two threads interleave, so one successful run would prove
  // little.
  for (int i = 0; i < 20; ++i) {
    auto run = run_yalo({"stop", "ada"});
    EXPECT_EQ(run.code, 0) << run.err;
    EXPECT_EQ(run.err, "");
  }
  // The flag has to be set before join(), or the loop would never end. Joining is required as
  // well: destroying a thread that can still be joined terminates the program.
  done = true;
  agent.join();
}

// A marker that no agent takes would end the next agent of that id at once.
TEST_F(Cli, StopOfAnAgentThatIsNotRunningIsRefusedAndLeavesNoMarker) {
  const auto perch = perch_at(yalorium_dir(), "ada").value();
  struct Case {
    const char* what;
    // Inserted into info.json as given, hence the inner quotes around BUSY. Unset means that the
    // file is not written.
    std::optional<std::string> info_pid;
    bool dead_row;
  } cases[] = {
      {"perch without info.json", std::nullopt, false},
      {"agent that delivered and ended", "\"BUSY\"", false},
      {"killed agent with its row left behind", "4294967294", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(perch.dir);
    fs::create_directories(perch.dir);
    if (c.info_pid) testing::write_file(perch.info, info_json_with_pid(*c.info_pid));
    if (c.dead_row) {
      // A fresh row counts as a running agent, as the end of this test shows. The update below
      // therefore gives it pid 4294967294, which process_alive() reports as not alive.
      ASSERT_TRUE(register_agent(yalorium_dir(), "ada", "127.0.0.1:9"));
      auto db = sqlite::Db::open(yalorium_dir() / kRegistryName);
      ASSERT_TRUE(db && db->exec("UPDATE agents SET pid = 4294967294"));
    }
    auto run = run_yalo({"stop", "ada"});
    EXPECT_EQ(run.code, 1);
    EXPECT_NE(run.err.find("Failed to request a stop: agent ada is not running"), std::string::npos) << run.err;
    // The refusal has to come before the marker is written, or the marker would wait for the next
    // agent of this id.
    EXPECT_FALSE(fs::exists(perch.stop));
  }
  // A row whose process lives is a running agent (before its info.json exists).
  fs::remove_all(perch.dir);
  // The perch is empty again, so the registry row is the only sign of a running agent. That is
  // enough for the stop to be accepted and the marker to be left in place.
  fs::create_directories(perch.dir);
  ASSERT_TRUE(register_agent(yalorium_dir(), "ada", "127.0.0.1:9"));
  auto run = run_yalo({"stop", "ada"});
  EXPECT_EQ(run.code, 0) << run.err;
  EXPECT_TRUE(fs::exists(perch.stop));
}

TEST_F(Cli, StopWithoutAPerchIsRefused) {
  auto run = run_yalo({"stop", "nobody"});
  EXPECT_EQ(run.code, 1);
  EXPECT_NE(run.err.find("Failed to request a stop: no perch for agent nobody"), std::string::npos) << run.err;
  // A stop for an unknown id must not create the perch whose absence it reports.
  EXPECT_FALSE(std::filesystem::exists(perch_dir("nobody")));
}

}  // namespace
}  // namespace mav
