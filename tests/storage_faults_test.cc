// Storage faults: a store of the home that is a directory where a file is
// expected, or a file where a directory is expected. The commands and the
// agent must answer with the system's own "Failed to ..." line (or, for the
// agent, its fatal line or a run that goes on without the store), never with
// a crash, and must neither remove the misplaced entry nor touch what another
// agent keeps (its spool rows, its pulses, its registry row).
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "common/perch.h"
#include "common/registry.h"
#include "common/spool.h"
#include "common/yalorium.h"
#include "platform/fs.h"
#include "spool_probe.h"
#include "test_support.h"
#include "yalo/pulse_file.h"

namespace mav {
namespace {

namespace fs = std::filesystem;
using Strings = std::vector<std::string>;
using testing::read_file;
using namespace std::chrono_literals;

constexpr std::string_view kWarning = "\x1b[31m\u26a0 ";
constexpr std::string_view kReset = "\x1b[0m\n";

enum class Kind { kDirectory, kFile };

// What a case names in its home, as the perch and the pulse file name it.
struct HomeNames {
  std::filesystem::path yalorium;
  std::filesystem::path pulses;
  Perch broken;
  std::filesystem::path broken_pulses;
};

HomeNames names_in(const std::filesystem::path& home) {
  return {home / kYaloriumName, home / kPulsesName, perch_at(home / kYaloriumName, "broken").value(),
          pulse_file_in(home / kPulsesName, "broken").value()};
}

struct Command {
  Strings args;
  int code;
  // code 1: the start of the text of the last (for `yalo poll`) or only
  // (other commands) line, a warning line; code 0: a text the error stream
  // must hold ("" for none).
  std::string expected;
};

struct Case {
  const char* name;
  std::filesystem::path (*where)(const HomeNames&);
  Kind kind;
  bool keeper_spool;
  bool keeper_pulses;
  bool keeper_registered;
  std::vector<Command> commands;
  std::optional<std::string> queued_to_keeper = std::nullopt;  // a message the case sends to the keeper
};

const Strings kPollBroken{"poll", "broken", "msg", "--poll-ms", "50"};

Strings with(Strings args, std::initializer_list<std::string> more) {
  args.insert(args.end(), more);
  return args;
}

// What the keeper holds, as its owner would read it.
struct KeeperState {
  std::vector<SpoolRow> rows;
  std::string pulse_text;
  std::string registered;  // id, address, pid, start stamp
  bool operator==(const KeeperState&) const = default;
};

KeeperState keeper_state(const Case& c) {
  KeeperState state;
  if (c.keeper_spool) {
    auto rows = peek_undelivered("keeper", yalorium_dir());
    EXPECT_TRUE(rows) << rows.error().message;
    if (rows) state.rows = *rows;
  }
  if (c.keeper_pulses) state.pulse_text = read_file(pulse_file_path("keeper"));
  if (c.keeper_registered) {
    auto row = find_agent(yalorium_dir(), "keeper");
    EXPECT_TRUE(row && *row);
    if (row && *row) {
      const auto& r = **row;
      state.registered = r.id + "|" + r.address + "|" + std::to_string(r.pid) + "|" + r.started;
    }
  }
  return state;
}

void expect_one_warning(const std::string& err, const std::string& start, bool last_line_only) {
  std::string line = err;
  if (last_line_only && !err.empty()) {
    auto cut = err.rfind('\n', err.size() - 2);
    if (cut != std::string::npos) line = err.substr(cut + 1);
  }
  EXPECT_EQ(line.rfind(std::string(kWarning) + start, 0), 0u) << err;
  EXPECT_TRUE(line.ends_with(kReset)) << err;
  EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1) << err;
}

class StorageFaults : public testing::TempHome {};

TEST_F(StorageFaults, MisplacedStoresGiveTheirOwnErrorAndLoseNothingElse) {
  const std::vector<Case> cases = {
      {"spool.db is a directory", [](const HomeNames& n) { return n.broken.spool; }, Kind::kDirectory, true, true, true,
       {{{"peek", "broken"}, 1, "Failed to read the spool: "},
        {{"send", "broken", "hi"}, 1, "Failed to queue the message: "},
        // The agent runs on; the pulse it cannot spool is reported.
        {with(kPollBroken, {"--trigger-secs", "1"}), 0, "[FIRE-ERROR] spool write failed for broken: "}}},
      {".registry is a directory", [](const HomeNames& n) { return n.yalorium / kRegistryName; },
       Kind::kDirectory, true, true, false,
       {{{"list"}, 1, "Failed to read the registry: "},
        {kPollBroken, 1, "Failed to bind: Failed to register address: "},
        // Nobody can be found listening: the message waits in the spool.
        {{"send", "keeper", "while the registry is broken", "--from", "x"}, 0, "queued\n"}},
       "while the registry is broken"},
      {"pulses is a file", [](const HomeNames& n) { return n.pulses; }, Kind::kFile, true, false, true,
       {{{"pulse", "broken", "+1", "x"}, 1, "Failed to "},
        {with(kPollBroken, {"--trigger-secs", "1"}), 0, ""}}},
      {"a pulse file is a directory", [](const HomeNames& n) { return n.broken_pulses; },
       Kind::kDirectory, true, true, true,
       {{{"pulse", "broken", "+1", "x"}, 1, "Failed to read pulse file "},
        {with(kPollBroken, {"--trigger-secs", "1"}), 0, ""}}},
      {"the perch is a file", [](const HomeNames& n) { return n.broken.dir; }, Kind::kFile, true, true, true,
       {{{"peek", "broken"}, 1, "Failed to read the spool: "},
        {{"send", "broken", "hi"}, 1, "Failed to queue the message: "},
        {{"stop", "broken"}, 1, "Failed to request a stop"},
        {kPollBroken, 1, "Failed to create perch/inbox: "}}},
      {"the perch's inbox is a file", [](const HomeNames& n) { return n.broken.inbox; }, Kind::kFile, true, true, true,
       {{kPollBroken, 1, "Failed to create perch/inbox: "}}},
      {"the perch's ready file is a directory", [](const HomeNames& n) { return n.broken.ready; },
       Kind::kDirectory, true, true, true,
       {{with(kPollBroken, {"--force"}), 1, "Failed to create ready file: "}}},
      {"the perch's info.json is a directory", [](const HomeNames& n) { return n.broken.info; },
       Kind::kDirectory, true, true, true,
       {{kPollBroken, 1, "Failed to write info.json: "}}},
      {"yalorium is a file", [](const HomeNames& n) { return n.yalorium; }, Kind::kFile, false, true, false,
       {{{"list"}, 1, "Failed to read the registry: "},
        {{"peek", "broken"}, 1, "Failed to read the spool: "},
        {kPollBroken, 1, "Failed to create perch/inbox: "}}},
  };

  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto home = root_ / ("home-" + std::to_string(n++));
    set_env("MAV_HOME", home.string());

    // Another agent's stores, made before the fault and checked after it.
    if (c.keeper_spool) {
      ASSERT_TRUE(enqueue("keeper", "", "kept one", yalorium_dir()));
      ASSERT_TRUE(enqueue("keeper", "friend", "kept two", yalorium_dir()));
    }
    if (c.keeper_pulses) {
      auto now = static_cast<std::int64_t>(now_secs());
      ASSERT_TRUE(add_pulse("keeper", now + 3600, "in an hour"));
      ASSERT_TRUE(add_pulse("keeper", now + 7200, "in two hours"));
    }
    if (c.keeper_registered) {
      ASSERT_TRUE(register_agent(yalorium_dir(), "keeper", "127.0.0.1:9"));
    }
    // A pulse of the broken agent that is due, so that a running agent tries
    // to spool it.
    const auto names = names_in(home);
    const auto misplaced = c.where(names);
    if (misplaced == names.broken.spool) {
      ASSERT_TRUE(add_pulse("broken", static_cast<std::int64_t>(now_secs()) - 10, "due"));
    }
    const auto before = keeper_state(c);

    if (c.kind == Kind::kDirectory) {
      fs::create_directories(misplaced);
      testing::write_file(misplaced / "precious", "precious");
    } else {
      testing::write_file(misplaced, "precious");
    }

    for (const auto& command : c.commands) {
      SCOPED_TRACE(command.args[0]);
      auto run = testing::run_yalo(command.args);
      EXPECT_EQ(run.code, command.code) << run.err;
      if (command.code == 1) {
        expect_one_warning(run.err, command.expected, command.args[0] == "poll");
      } else if (command.expected.empty()) {
        EXPECT_EQ(run.err.find("\u26a0"), std::string::npos) << run.err;
      } else {
        EXPECT_NE(run.err.find(command.expected), std::string::npos) << run.err;
      }
      if (command.args[0] == "poll" && command.code == 0) {
        EXPECT_EQ(run.out.rfind("PULSE_TRIGGER (", 0), 0u) << run.out;
      }
    }

    // The misplaced entry is still there as it was.
    if (c.kind == Kind::kDirectory) {
      EXPECT_TRUE(fs::is_directory(misplaced));
      EXPECT_EQ(read_file(misplaced / "precious"), "precious");
    } else {
      EXPECT_TRUE(fs::is_regular_file(misplaced));
      EXPECT_EQ(read_file(misplaced), "precious");
    }
    auto after = keeper_state(c);
    if (c.queued_to_keeper) {
      ASSERT_EQ(after.rows.size(), before.rows.size() + 1);
      EXPECT_EQ(after.rows.back().body, *c.queued_to_keeper);
      after.rows.pop_back();
    }
    EXPECT_EQ(after, before);
  }
}

// A spool that refuses the agent's pulse for a while: the pulse stays in its
// file while the agent runs on and tries again at a growing pause; once the
// spool is usable the pulse fires exactly once, leaves the file, and reaches
// the idle host.
TEST_F(StorageFaults, PulseRefusedByTheSpoolStaysUntilTheSpoolTakesIt) {
  const auto spool = perch_at(yalorium_dir(), "broken")->spool;
  fs::create_directories(spool);
  ASSERT_TRUE(add_pulse("broken", static_cast<std::int64_t>(now_secs()) - 10, "due while broken"));
  const auto pulse_file = pulse_file_path("broken");
  const auto text = read_file(pulse_file);

  testing::Child agent(testing::yalo_exe(), kPollBroken, {}, root_);
  auto failed_attempts = [&] {
    const std::string line = "[FIRE-ERROR] spool write failed for broken: ";
    auto err = agent.err();
    int n = 0;
    for (auto at = err.find(line); at != std::string::npos; at = err.find(line, at + 1)) ++n;
    return n;
  };
  ASSERT_TRUE(testing::wait_until([&] { return failed_attempts() >= 3; })) << agent.err();
  EXPECT_FALSE(agent.wait(0ms).has_value()) << "the agent stays up";
  EXPECT_EQ(read_file(pulse_file), text);

  fs::remove_all(spool);
  ASSERT_EQ(agent.wait(), 0) << agent.err();
  EXPECT_EQ(read_file(pulse_file), "[]");
  auto rows = testing::all_spool_rows(spool);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].from_id, "broken");
  EXPECT_EQ(rows[0].body.rfind("TIMED PULSE (", 0), 0u) << rows[0].body;
  EXPECT_TRUE(rows[0].body.ends_with("): due while broken")) << rows[0].body;
  EXPECT_EQ(agent.out(), "__REPLY_TO__:broken\n" + rows[0].body + "\n");
  // Attempts one slice apart, doubling: ten would take close to a minute.
  EXPECT_LE(failed_attempts(), 10) << agent.err();
}

// What every reader of a record, pulse file or process entry relies on: a
// path that cannot be read whole, a directory included, is reported as
// unreadable with the reason, never thrown (a throw there ended the agent).
TEST_F(StorageFaults, ReadingWhatIsNoReadableFileGivesAnError) {
  const auto dir = root_ / "a directory";
  fs::create_directories(dir / "inside");
  for (const auto& path : {dir, dir / "inside", root_ / "missing", root_ / "missing" / "deeper"}) {
    std::optional<Result<std::string>> text;
    EXPECT_NO_THROW(text = platform::read_file(path)) << path;
    ASSERT_TRUE(text.has_value());
    ASSERT_FALSE(*text) << path;
    EXPECT_FALSE((*text).error().message.empty()) << path;
  }
  testing::write_file(root_ / "file", "whole");
  auto whole = platform::read_file(root_ / "file");
  ASSERT_TRUE(whole) << whole.error().message;
  EXPECT_EQ(*whole, "whole");
}

}  // namespace
}  // namespace mav
