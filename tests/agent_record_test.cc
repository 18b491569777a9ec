/*
 * Holds the agent info record to its exact text and checks the process lookups that go with it.
 * The record tests start from record(), change a member or two, and compare serialize_info() and
 * parse_info() with literal JSON, so a change of member order or spacing fails here. The InfoFile
 * fixture puts a record at a perch under a temporary root, where read_info_pid() and
 * mark_info_busy() work on the real file. Host discovery runs on hand-made process tables through
 * find_host_pid_in(), and then on the live system, where the result depends on what started the
 * test.
 */
#include "common/agent_record.h"
#include "common/perch.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/fs.h"
#include "platform/process.h"
#include "test_support.h"

namespace mav {
namespace {

using testing::read_file;
using testing::TempHome;
using testing::write_file;

// The expected JSON texts below spell this value out again, so a change here has to be made in
// them too.
constexpr const char* kStarted = "2024-01-02 03:04:05 PST";

// Gives the baseline record: the six required members filled in and the three optional ones left
// unset. The kind of pid follows the argument, so 42u makes a numeric pid and std::string("BUSY")
// a textual one.
InfoJson record(PidValue pid, PerchState state = PerchState::kListener) {
  InfoJson info;
  info.yalo_id = "ada";
  info.started = kStarted;
  info.mode = "listen";
  info.pid = std::move(pid);
  info.session_id = "s-1";
  info.state = state;
  return info;
}

// Takes the value without checking for an error, so it suits records that are expected to
// serialize. Tests of the writer itself call serialize_info() and look at the result first.
std::string text_of(const InfoJson& info) { return serialize_info(info).value(); }

// ---- Writing and reading back ------------------------------------------------

struct WriteCase {
  const char* name;
  InfoJson info;
  // The whole expected output, byte for byte, not a fragment to search for.
  std::string text;
};

std::vector<WriteCase> write_cases() {
  // Stops after the comma that follows session_id, so a case adds its state, its optionals and the
  // closing brace. It has pid 42 and yalo_id "ada" built in; cases that change either one write
  // out their full text instead.
  const std::string head =
      R"({"yalo_id":"ada","started":"2024-01-02 03:04:05 PST","mode":"listen","pid":42,"session_id":"s-1",)";
  std::vector<WriteCase> cases;
  cases.push_back({"six required members", record(42u), head + R"("state":"listener"})"});

  auto with_parent = record(42u, PerchState::kLive);
  with_parent.parent_pid = 7;
  cases.push_back({"parent_pid seventh, bare integer", with_parent, head + R"("state":"live","parent_pid":7})"});

  auto all = record(42u, PerchState::kPsyche);
  // The largest unsigned 32-bit value. It has to come out as 4294967295; a writer that went
  // through a signed 32-bit integer would print -1.
  all.parent_pid = 4294967295u;
  all.parent_id = "pa";
  all.agent_id = "ag";
  cases.push_back({"all optionals in field order", all,
                   head + R"("state":"psyche","parent_pid":4294967295,"parent_id":"pa","agent_id":"ag"})"});

  // A missing optional leaves no gap and no null behind it.
  auto agent_only = record(42u, PerchState::kWorking);
  agent_only.agent_id = "ag";
  cases.push_back({"agent_id alone", agent_only, head + R"("state":"working","agent_id":"ag"})"});

  cases.push_back({"pid as text", record(std::string("BUSY"), PerchState::kTouch),
                   R"({"yalo_id":"ada","started":"2024-01-02 03:04:05 PST","mode":"listen","pid":"BUSY",)"
                   R"("session_id":"s-1","state":"touch"})"});

  auto escaped = record(0u, PerchState::kCapsule);
  // The value holds a backslash followed by the letter n, and then a real newline. The expected
  // text therefore has \\n for the first pair and \n for the second. The two UTF-8 bytes at the
  // end are written unescaped, and they stand in an ordinary literal between the raw ones because
  // a raw string would keep \xC3 as four characters.
  escaped.yalo_id = "q\"b\\n\n\xC3\xA9";
  escaped.state = PerchState::kSpine;
  cases.push_back({"JSON escapes, UTF-8 kept",
                   escaped,
                   R"({"yalo_id":"q\"b\\n\n)"
                   "\xC3\xA9"
                   R"(","started":"2024-01-02 03:04:05 PST","mode":"listen","pid":0,"session_id":"s-1",)"
                   R"("state":"spine"})"});
  return cases;
}

// Each case is used in both directions: the record must give exactly this text, and the text must
// give back an equal record. The ASSERT lines end the test before a failed result is dereferenced.
TEST(InfoJsonWrite, ExactCompactTextAndRoundTrip) {
  for (const auto& c : write_cases()) {
    SCOPED_TRACE(c.name);
    auto text = serialize_info(c.info);
    ASSERT_TRUE(text) << text.error().message;
    EXPECT_EQ(*text, c.text);
    auto back = parse_info(*text);
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ(*back, c.info);
  }
}

TEST(InfoJsonWrite, EveryStateIsWrittenByItsNameAndReadBack) {
  const std::vector<std::pair<PerchState, std::string>> states = {
      {PerchState::kListener, "listener"}, {PerchState::kCapsule, "capsule"}, {PerchState::kLive, "live"},
      {PerchState::kPsyche, "psyche"},     {PerchState::kSpine, "spine"},     {PerchState::kTouch, "touch"},
      {PerchState::kWorking, "working"}};
  for (const auto& [state, name] : states) {
    auto text = serialize_info(record(1u, state));
    ASSERT_TRUE(text);
    // With the optionals unset, state is the last member, so the searched piece can include the
    // closing brace. For kLive it is "state":"live"}, which also proves that nothing follows the
    // state.
    EXPECT_NE(text->find("\"state\":\"" + name + "\"}"), std::string::npos) << *text;
    auto back = parse_info(*text);
    ASSERT_TRUE(back) << name;
    EXPECT_EQ(back->state, state);
  }
}

// The parent pid is the one optional that create() is given here, so the ids must stay unset
// whether it is passed or not. The clock value cannot be known beforehand and is checked by shape.
TEST(InfoJsonWrite, CreateStampsNowAndLeavesIdsAbsent) {
  auto info = InfoJson::create("ada", "listen", 42, "s-1", PerchState::kLive, std::nullopt);
  EXPECT_EQ(info.pid, PidValue(42u));
  EXPECT_FALSE(info.parent_pid);
  EXPECT_FALSE(info.parent_id);
  EXPECT_FALSE(info.agent_id);
  // "YYYY-MM-DD HH:MM:SS" and a Pacific zone label.
  ASSERT_GE(info.started.size(), 22u);
  // Date and time take positions 0 to 18 and a space takes 19, so the label starts at 20. The size
  // of 22 required above is what the shortest label, PT, reaches, and it keeps these index
  // accesses in range.
  EXPECT_EQ(info.started[4], '-');
  EXPECT_EQ(info.started[10], ' ');
  EXPECT_EQ(info.started[19], ' ');
  auto zone = info.started.substr(20);
  EXPECT_TRUE(zone == "PST" || zone == "PDT" || zone == "PT") << info.started;

  auto text = serialize_info(info);
  ASSERT_TRUE(text);
  // Only the timestamp is taken from the record under test; the rest is literal, so a null or an
  // extra member for an absent optional would fail the comparison.
  EXPECT_EQ(*text, R"({"yalo_id":"ada","started":")" + info.started +
                       R"(","mode":"listen","pid":42,"session_id":"s-1","state":"live"})");

  // The last argument ends up as parent_pid, unlike the nullopt passed above.
  auto hosted = InfoJson::create("ada", "listen", 42, "s-1", PerchState::kListener, 9u);
  EXPECT_EQ(hosted.parent_pid, std::optional<std::uint32_t>(9u));
}

// ---- Reading -------------------------------------------------------------------

struct ReadCase {
  const char* name;
  std::string text;
  // Compared as a whole record, so a case also fails when the reader fills in an optional that
  // should be absent.
  InfoJson expected;
};

TEST(InfoJsonRead, AcceptedForms) {
  auto plain = record(42u);
  auto busy = record(std::string("BUSY"));
  auto max_pid = record(4294967295u);
  // Text of digits must not be turned into a number: "123" has to compare equal to the textual pid
  // and would differ from a numeric 123.
  auto digits_text = record(std::string("123"));
  auto full = record(42u, PerchState::kLive);
  full.parent_pid = 7;
  full.parent_id = "pa";
  full.agent_id = "ag";

  // Two layouts are read. The object form takes its members in any order and passes over unknown
  // ones, whatever they hold. The array form has the nine fields in the order in which the writer
  // puts the object's members, with null keeping the place of an absent optional. In the last case
  // 7, "pa" and "ag" therefore become parent_pid, parent_id and agent_id.
  const std::vector<ReadCase> cases = {
      {"members in another order, whitespace, unknown keys of any value",
       R"( { "state" : "listener", "extra": {"deep": [1, {"x": null}]}, "session_id":"s-1",
             "pid":42, "mode":"listen", "n": 1.5, "started":"2024-01-02 03:04:05 PST", "yalo_id":"ada" } )",
       plain},
      {"a repeated key inside an unknown member's value is that value's business",
       R"({"yalo_id":"ada","started":"2024-01-02 03:04:05 PST","mode":"listen","pid":42,"session_id":"s-1",)"
       R"("state":"listener","extra":{"a":1,"a":2}})",
       plain},
      {"null optionals read as absent",
       R"({"yalo_id":"ada","started":"2024-01-02 03:04:05 PST","mode":"listen","pid":42,"session_id":"s-1",)"
       R"("state":"listener","parent_pid":null,"parent_id":null,"agent_id":null})",
       plain},
      {"pid 4294967295 is a number",
       R"({"yalo_id":"ada","started":"2024-01-02 03:04:05 PST","mode":"listen","pid":4294967295,)"
       R"("session_id":"s-1","state":"listener"})",
       max_pid},
      {"pid \"BUSY\" is text",
       R"({"yalo_id":"ada","started":"2024-01-02 03:04:05 PST","mode":"listen","pid":"BUSY","session_id":"s-1",)"
       R"("state":"listener"})",
       busy},
      {"a pid string of digits stays text",
       R"({"yalo_id":"ada","started":"2024-01-02 03:04:05 PST","mode":"listen","pid":"123","session_id":"s-1",)"
       R"("state":"listener"})",
       digits_text},
      {"nine-element array with null optionals",
       R"(["ada","2024-01-02 03:04:05 PST","listen",42,"s-1","listener",null,null,null])", plain},
      {"nine-element array with every field",
       R"(["ada","2024-01-02 03:04:05 PST","listen",42,"s-1","live",7,"pa","ag"])", full},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto info = parse_info(c.text);
    ASSERT_TRUE(info) << info.error().message;
    EXPECT_EQ(*info, c.expected);
  }
}

// Reading null and writing the record again must drop the member, not bring the null back. The
// parent_pid beside it shows that a present optional survives the same trip.
TEST(InfoJsonRead, NullParentIdIsLeftOutWhenWrittenBack) {
  auto info = parse_info(
      R"({"yalo_id":"ada","started":"2024-01-02 03:04:05 PST","mode":"listen","pid":42,"session_id":"s-1",)"
      R"("state":"listener","parent_pid":5,"parent_id":null})");
  ASSERT_TRUE(info) << info.error().message;
  EXPECT_FALSE(info->parent_id);
  auto text = serialize_info(*info);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text,
            R"({"yalo_id":"ada","started":"2024-01-02 03:04:05 PST","mode":"listen","pid":42,"session_id":"s-1",)"
            R"("state":"listener","parent_pid":5})");
}

// Builds a record text from the six required members with `pid` and `state`
// given verbatim, plus `tail` appended inside the object.
std::string object_with(const std::string& pid, const std::string& state = "\"listener\"",
                        const std::string& tail = "") {
  // Nothing is quoted or checked here, which is what lets the refusal tests build broken records.
  // A textual pid or state must bring its own quotes, and a tail must begin with a comma: the tail
  // ,"pid":43 yields an object with two pid members.
  return R"({"yalo_id":"ada","started":"2024-01-02 03:04:05 PST","mode":"listen","pid":)" + pid +
         R"(,"session_id":"s-1","state":)" + state + tail + "}";
}

TEST(InfoJsonRead, RefusedForms) {
  // Near misses, most of them one step away from an accepted record: 4294967296 is one above the
  // largest pid, 12.0 and 1e3 are whole numbers not written as plain digits, and arrays of eight
  // and ten surround the required nine. A repeated known member is refused even if both values
  // agree. In the null case, position 11 is where "ada" starts after {"yalo_id": and its five
  // characters, quotes included, are replaced by null.
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"empty text", ""},
      {"not JSON", "{\"yalo_id\":"},
      {"a string", R"("ada")"},
      {"missing session_id",
       R"({"yalo_id":"ada","started":"2024-01-02 03:04:05 PST","mode":"listen","pid":42,"state":"listener"})"},
      {"missing yalo_id", R"({"started":"x","mode":"listen","pid":42,"session_id":"s","state":"listener"})"},
      {"null for a required text", object_with("42", "\"listener\"").replace(11, 5, "null")},
      {"state differing in case", object_with("42", "\"Live\"")},
      {"state upper case", object_with("42", "\"LISTENER\"")},
      {"state not listed", object_with("42", "\"idle\"")},
      {"state as number", object_with("42", "0")},
      {"pid 4294967296", object_with("4294967296")},
      {"pid -1", object_with("-1")},
      {"pid 12.0", object_with("12.0")},
      {"pid 1e3", object_with("1e3")},
      {"pid true", object_with("true")},
      {"pid null", object_with("null")},
      {"pid array", object_with("[42]")},
      {"pid object", object_with("{}")},
      {"parent_pid negative", object_with("42", "\"listener\"", R"(,"parent_pid":-1)")},
      {"parent_pid as text", object_with("42", "\"listener\"", R"(,"parent_pid":"7")")},
      {"parent_id as number", object_with("42", "\"listener\"", R"(,"parent_id":7)")},
      {"duplicate pid", object_with("42", "\"listener\"", R"(,"pid":43)")},
      {"duplicate state with the same value", object_with("42", "\"listener\"", R"(,"state":"listener")")},
      {"duplicate optional", object_with("42", "\"listener\"", R"(,"agent_id":"a","agent_id":"a")")},
      {"array of eight", R"(["ada","2024-01-02 03:04:05 PST","listen",42,"s-1","listener",null,null])"},
      {"array of ten", R"(["ada","2024-01-02 03:04:05 PST","listen",42,"s-1","listener",null,null,null,null])"},
      {"empty array", "[]"},
      {"array with a bad pid", R"(["ada","2024-01-02 03:04:05 PST","listen",-1,"s-1","listener",null,null,null])"},
  };
  for (const auto& [name, text] : cases) {
    // Checks the refusal alone. The wording of the error is left open, so messages can change
    // without touching this table.
    EXPECT_FALSE(parse_info(text)) << name << ": " << text;
  }
}

// ---- Records on disk -----------------------------------------------------------

class InfoFile : public TempHome {
 protected:
  // Worked out from root_ at each call; the tests create or remove the directory themselves when a
  // case needs it.
  Perch perch() const { return perch_at(root_, "perch").value(); }
  std::filesystem::path info_path() const { return perch().info; }
};

TEST_F(InfoFile, ReadInfoPidGivesOnlyANumericPid) {
  // An unset content means that no file is written at all. The truncated record keeps its first 40
  // characters, which end inside the started value, so the pid has not been reached yet.
  const std::vector<std::pair<const char*, std::optional<std::string>>> files = {
      {"no file", std::nullopt},
      {"garbage", std::string("not json")},
      {"text pid", text_of(record(std::string("BUSY")))},
      {"digits as text", text_of(record(std::string("42")))},
      {"truncated record", serialize_info(record(42u))->substr(0, 40)},
  };
  for (const auto& [name, content] : files) {
    // A fresh directory for each case, so that a file left by the previous one cannot stand in for
    // a missing or different one.
    std::filesystem::remove_all(perch().dir);
    std::filesystem::create_directories(perch().dir);
    if (content) write_file(info_path(), *content);
    EXPECT_EQ(read_info_pid(perch().info), std::nullopt) << name;
  }

  // The positive case at the top of the range, showing that the refusals above come from the
  // contents and not from the path.
  write_file(info_path(), text_of(record(4294967295u)));
  EXPECT_EQ(read_info_pid(perch().info), std::optional<std::uint32_t>(4294967295u));

  // Replaces the file with a directory of the same name, so the path exists but cannot be read as
  // a file. That has to give no pid, like a missing file.
  std::filesystem::remove(info_path());
  std::filesystem::create_directories(info_path());
  EXPECT_EQ(read_info_pid(perch().info), std::nullopt) << "info.json is a directory";
}

TEST_F(InfoFile, MarkBusyReplacesOnlyThePid) {
  auto info = record(42u, PerchState::kLive);
  info.parent_pid = 7;
  info.parent_id = "pa";
  info.agent_id = "ag";
  std::filesystem::create_directories(perch().dir);
  write_file(info_path(), text_of(info));
  // Makes sure the pid is readable before the marking. Without this the nullopt expected
  // afterwards could come from a record that was never readable.
  ASSERT_EQ(read_info_pid(perch().info), std::optional<std::uint32_t>(42u));

  mark_info_busy(info_path());

  const std::string busy =
      R"({"yalo_id":"ada","started":"2024-01-02 03:04:05 PST","mode":"listen","pid":"BUSY","session_id":"s-1",)"
      R"("state":"live","parent_pid":7,"parent_id":"pa","agent_id":"ag"})";
  // Comparing the file's full text shows that the other members, optionals included, keep their
  // values and their order.
  EXPECT_EQ(read_file(info_path()), busy);
  EXPECT_EQ(read_info_pid(perch().info), std::nullopt);

  // Marking twice changes nothing more.
  mark_info_busy(info_path());
  EXPECT_EQ(read_file(info_path()), busy);
}

TEST_F(InfoFile, MarkBusyRewritesAnyReadableLayoutCompactly) {
  std::filesystem::create_directories(perch().dir);
  // A record in array form comes back as an object, because the file is parsed and then written
  // anew in the compact layout, not patched in place.
  write_file(info_path(), R"(["ada","2024-01-02 03:04:05 PST","listen",42,"s-1","listener",null,null,null])");
  mark_info_busy(info_path());
  EXPECT_EQ(read_file(info_path()), text_of(record(std::string("BUSY"))));

  // A record written with more spaces than the compact form: nothing of the
  // longer old text is left behind the new one.
  auto spaced = nlohmann::ordered_json::parse(text_of(record(4000000000u))).dump(4);
  // The indent and the ten-digit pid make this text longer than its replacement. A write that did
  // not cut the file to the new length would leave the old ending behind and fail the comparison.
  write_file(info_path(), spaced);
  mark_info_busy(info_path());
  EXPECT_EQ(read_file(info_path()), text_of(record(std::string("BUSY"))));
}

TEST_F(InfoFile, MarkBusyCreatesNothingAndLeavesUnreadableFilesAlone) {
  // At this point the perch directory does not exist either. Marking has to return without
  // creating the directory or the file, or an agent's perch would appear from nothing.
  mark_info_busy(info_path());
  EXPECT_FALSE(std::filesystem::exists(info_path()));
  EXPECT_FALSE(std::filesystem::exists(perch().dir));

  std::filesystem::create_directories(perch().dir);
  mark_info_busy(info_path());
  EXPECT_FALSE(std::filesystem::exists(info_path()));

  // This is valid JSON that the reader refuses because of its negative pid. The file must stay
  // byte for byte as it was, since there is no record to write back.
  const std::string bad = object_with("-1");
  write_file(info_path(), bad);
  mark_info_busy(info_path());
  EXPECT_EQ(read_file(info_path()), bad);
}

// ---- Processes -------------------------------------------------------------------

TEST(ProcessAlive, OwnProcessIsAliveAndIdsOfNoSingleProcessAreNot) {
  EXPECT_TRUE(platform::process_alive(platform::current_pid()));
  // 0 names a process group on POSIX; 4294967295 would become -1 (every
  // process) and 2147483648 the most negative id once cast to a signed pid.
  for (std::uint32_t pid : {0u, 4294967295u, 2147483648u, 4294967294u}) {
    // The remaining value, 4294967294, becomes -2 when cast to a signed 32-bit pid, which POSIX
    // kill() takes as process group 2.
    EXPECT_FALSE(platform::process_alive(pid)) << pid;
  }
}

TEST_F(InfoFile, ProcessAliveIsFalseForAChildThatHasExited) {
  long pid = -1;
  {
    // The inner scope ends the Child before the check. By then wait() has reaped the process on
    // POSIX, where a zombie still answers to its pid, and on Windows the destructor has closed the
    // handle that keeps the process object around.
    testing::Child child(testing::yalo_exe(), {"--help"}, {}, root_);
    pid = child.pid();
    ASSERT_GT(pid, 0);
    ASSERT_EQ(child.wait(), std::optional<int>(0));
  }
  EXPECT_FALSE(platform::process_alive(static_cast<std::uint32_t>(pid)));
}

// ---- Host discovery --------------------------------------------------------------

using Table = std::vector<platform::ProcessEntry>;

// A chain self=100 -> 101 -> ... -> 100+levels, all named "node.exe", with
// the process at `host_level` (1 = immediate parent) renamed "claude.exe".
Table chain(int levels, int host_level) {
  Table table;
  for (int i = 0; i <= levels; ++i) {
    std::uint32_t pid = 100 + i;
    // The top of the chain hangs under pid 1, which gets its own entry after the loop. With levels
    // 12 the pids run from 100 to 112, and 112 has parent 1.
    std::uint32_t parent = i == levels ? 1 : pid + 1;
    table.push_back({pid, parent, i == host_level ? "claude.exe" : "node.exe"});
  }
  table.push_back({1, 0, "init"});
  return table;
}

struct HostCase {
  const char* name;
  Table table;
  // Unset when no host can be named at all, which is different from falling back to the immediate
  // parent.
  std::optional<std::uint32_t> expected;
};

TEST(FindHostPid, WalkOverProcessTables) {
  const std::uint32_t self = 100;
  // The expected values follow a few rules. The nearest ancestor with a matching name wins,
  // whatever its case, while xclaude.exe and myclaude.exe do not match. The walk covers ten
  // levels, so chain(12, 10) finds pid 110 and chain(12, 11) falls back to the immediate parent,
  // 101. The same fallback applies when the chain loops or breaks off. Without an entry for the
  // process itself, or with parent pid 0, there is no answer.
  const std::vector<HostCase> cases = {
      {"direct parent claude.exe", {{100, 50, "yalo.exe"}, {50, 1, "claude.exe"}, {1, 0, "init"}}, 50},
      {"cmd.exe under Claude.exe",
       {{100, 60, "yalo.exe"}, {60, 50, "cmd.exe"}, {50, 1, "Claude.exe"}, {1, 0, "init"}},
       50},
      {"upper-case CLAUDE", {{100, 60, "yalo"}, {60, 50, "bash"}, {50, 1, "CLAUDE"}}, 50},
      {"claude-code.exe", {{100, 60, "yalo"}, {60, 50, "sh"}, {50, 1, "claude-code.exe"}}, 50},
      {"nearest host wins", {{100, 60, "yalo"}, {60, 50, "claude"}, {50, 1, "claude"}}, 60},
      {"host at level ten", chain(12, 10), 110},
      {"host at level eleven is too far", chain(12, 11), 101},
      {"no claude anywhere", {{100, 60, "yalo"}, {60, 50, "cmd.exe"}, {50, 1, "explorer.exe"}}, 60},
      {"xclaude.exe is no host", {{100, 60, "yalo"}, {60, 50, "cmd.exe"}, {50, 1, "xclaude.exe"}}, 60},
      {"myclaude.exe is no host", {{100, 60, "yalo"}, {60, 1, "myclaude.exe"}}, 60},
      {"loop without a match", {{100, 60, "yalo"}, {60, 70, "a"}, {70, 80, "b"}, {80, 60, "c"}}, 60},
      {"loop through the agent itself", {{100, 60, "yalo"}, {60, 100, "a"}}, 60},
      {"parent already exited", {{100, 60, "yalo"}}, 60},
      {"grandparent exited", {{100, 60, "yalo"}, {60, 50, "cmd.exe"}}, 60},
      {"own process missing", {{60, 50, "cmd.exe"}, {50, 1, "claude.exe"}}, std::nullopt},
      {"own parent pid 0", {{100, 0, "yalo"}, {0, 0, "claude.exe"}}, std::nullopt},
      {"empty table", {}, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(find_host_pid_in(c.table, self), c.expected) << c.name;
  }
}

TEST(FindHostPid, ReplacedEntryDecidesTheMatch) {
  // A pid listed twice (reused while the snapshot was read): the later entry
  // counts, for its name and for its parent.
  Table table = {{100, 60, "yalo"}, {60, 50, "cmd.exe"}, {50, 1, "claude.exe"}, {50, 1, "node.exe"}};
  // The later entry for 50 is node.exe, so no ancestor matches and the result is the immediate
  // parent, 60. Using the first entry would have given 50.
  EXPECT_EQ(find_host_pid_in(table, 100), std::optional<std::uint32_t>(60u));
  table = {{100, 60, "yalo"}, {60, 50, "claude.exe"}, {60, 55, "node.exe"}, {55, 1, "claude.exe"}};
  // The later entry for 60 takes away its matching name and moves its parent from 50 to 55, where
  // claude.exe is found.
  EXPECT_EQ(find_host_pid_in(table, 100), std::optional<std::uint32_t>(55u));
}

TEST(ProcessLineage, StartsWithThisProcessUnderItsExecutableNameAndFollowsTheParents) {
  // Eleven entries are this process and ten ancestors, the same distance that the table test above
  // allows for a host.
  auto table = platform::process_lineage(platform::current_pid(), 11);
  ASSERT_TRUE(table);
  ASSERT_FALSE(table->empty());
  EXPECT_LE(table->size(), 11u);
  auto self = table->begin();
  EXPECT_EQ(self->pid, platform::current_pid());
  for (std::size_t i = 1; i < table->size(); ++i) EXPECT_EQ((*table)[i].pid, (*table)[i - 1].parent_pid);
  // The limit counts the starting process itself, so 1 leaves no room for a parent. Pid 0 gives no
  // table at all, not an empty one.
  EXPECT_EQ(platform::process_lineage(platform::current_pid(), 1)->size(), 1u);
  EXPECT_FALSE(platform::process_lineage(0, 11));
  auto exe = platform::current_executable();
  ASSERT_TRUE(exe);
  EXPECT_EQ(self->name, exe->filename().string());

  // Under wine a process started from Linux (by ctest) has no Windows parent: no walk at all.
  if (self->parent_pid == 0 && platform::path_separator() == '\\') {
    EXPECT_FALSE(find_host_pid());
    return;
  }
  EXPECT_NE(self->parent_pid, 0u);
  // The live walk ends on some ancestor of ours that is still running.
  auto host = find_host_pid();
  ASSERT_TRUE(host);
  // Which ancestor it is depends on how the test was started, so only its being alive can be
  // checked.
  EXPECT_TRUE(platform::process_alive(*host));
}

// Found by fuzzing: a pid written "-0" was read as the number 0 while a
// parent_pid "-0" was refused. Both take digits only; a minus sign, even on
// zero, is a negative number.
TEST(InfoJsonRead, MinusZeroIsNoPid) {
  // Each refused -0 for pid and parent_pid in an object is paired with an accepted plain 0, so the
  // minus sign is the only difference. The array form has to refuse it as well.
  const std::vector<std::pair<std::string, bool>> cases = {
      {object_with("-0"), false},
      {object_with("0"), true},
      {object_with("42", "\"listener\"", R"(,"parent_pid":-0)"), false},
      {object_with("42", "\"listener\"", R"(,"parent_pid":0)"), true},
      {R"(["ada","2024-01-02 03:04:05 PST","listen",-0,"s-1","listener",null,null,null])", false},
  };
  for (const auto& [text, accepted] : cases) {
    EXPECT_EQ(parse_info(text).ok(), accepted) << text;
  }
}

}  // namespace
}  // namespace mav
