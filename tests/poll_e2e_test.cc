// End-to-end tests of the agent: real `yalo poll` processes in a temporary
// home, driven through files, frames and signals.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <functional>
#include <map>
#include <memory>

#include <nlohmann/json.hpp>

#include "common/listener.h"
#include "common/protocol.h"
#include "common/registry.h"
#include "common/spool.h"
#include "common/sqlite_db.h"
#include "common/agent_record.h"
#include "common/perch.h"
#include "common/yalorium.h"
#include "platform/process.h"
#include "platform/poller.h"
#include "spool_probe.h"
#include "test_shortcuts.h"
#include "test_support.h"
#include "yalo/pulse_file.h"

namespace mav {
namespace {

using testing::Child;
using testing::read_file;
using testing::wait_until;
using testing::write_file;
using namespace std::chrono_literals;

constexpr std::string_view kCyan = "\x1b[36m";
constexpr std::string_view kRed = "\x1b[31m";
constexpr std::string_view kReset = "\x1b[0m";

std::string status_line(std::string_view symbol, std::string_view text) {
  return std::string(kCyan) + std::string(symbol) + " " + std::string(text) + std::string(kReset) + "\n";
}

std::string warning_line(std::string_view text) {
  return std::string(kRed) + "\u26a0 " + std::string(text) + std::string(kReset) + "\n";
}

class PollE2E : public testing::TempHome {
 protected:
  void SetUp() override {
    TempHome::SetUp();
    yalorium_ = yalorium_dir();
    perch_ = perch_at(yalorium_, id_).value();
  }

  // `msg` mode with a tenth of a second per slice, and `extra`.
  static std::vector<std::string> flags(const std::vector<std::string>& extra) {
    std::vector<std::string> args{"msg", "--poll-ms", "100"};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  }

  std::unique_ptr<Child> start(const std::vector<std::string>& extra = {},
                               const std::map<std::string, std::string>& env = {}) {
    return testing::start_agent(id_, flags(extra), root_, env);
  }

  std::unique_ptr<Child> start_in_loop(const std::vector<std::string>& extra = {},
                                       const std::map<std::string, std::string>& env = {}) {
    return testing::start_ready_agent(id_, flags(extra), root_, env);
  }

  std::vector<SpoolRow> rows() {
    auto peeked = peek_undelivered(id_, yalorium_);
    return peeked ? *peeked : std::vector<SpoolRow>{};
  }

  bool registered() {
    auto row = find_agent(yalorium_, id_);
    return row && *row;
  }

  Status send(const std::string& payload) {
    auto row = find_agent(yalorium_, id_);
    if (!row || !*row) return Error{"not registered"};
    return send_frame((*row)->address, payload, 1000);
  }

  std::string id_ = "agent-1";
  std::filesystem::path yalorium_;
  Perch perch_;
};

TEST_F(PollE2E, StartUpWritesPerchFilesAndStopsOnStopMarker) {
  auto agent = start_in_loop({"--session-id", "s-1"});
  EXPECT_EQ(agent->err(), status_line("\u2713", "READY:agent-1 (mav v1.9.1)"));
  EXPECT_TRUE(path_exists(perch_.ready));
  EXPECT_TRUE(std::filesystem::is_directory(perch_.inbox));
  EXPECT_EQ(read_file(perch_.status), "STATUS:agent-1 pid=" + std::to_string(agent->pid()) + " mode=msg");
  auto info = parse_info(read_file(perch_.info));
  ASSERT_TRUE(info) << info.error().message;
  EXPECT_EQ(info->yalo_id, "agent-1");
  EXPECT_EQ(info->mode, "msg");
  EXPECT_EQ(info->session_id, "s-1");
  EXPECT_EQ(info->state, PerchState::kListener);
  EXPECT_EQ(info->pid, PidValue(static_cast<std::uint32_t>(agent->pid())));

  auto stopped = testing::run_yalo({"stop", id_});
  EXPECT_EQ(stopped.code, 0) << stopped.err;
  EXPECT_EQ(agent->wait(), 0);
  EXPECT_EQ(agent->out(), "");
  EXPECT_EQ(agent->err(), status_line("\u2713", "READY:agent-1 (mav v1.9.1)") +
                              status_line("\u2716", "TERMINATED:agent-1"));
  EXPECT_FALSE(path_exists(perch_.stop));
  EXPECT_FALSE(path_exists(perch_.ready));
  EXPECT_FALSE(registered());
}

TEST_F(PollE2E, StateFollowsFlagsAndPreviousLiveRecord) {
  struct Case {
    std::vector<std::string> flags;
    std::optional<std::string> previous_state;
    PerchState expected;
  } cases[] = {
      {{"--live", "--psyche"}, std::nullopt, PerchState::kPsyche},
      {{"--live"}, std::nullopt, PerchState::kLive},
      {{}, "live", PerchState::kLive},
      {{}, "capsule", PerchState::kListener},
  };
  for (const auto& c : cases) {
    std::filesystem::remove_all(perch_.dir);
    if (c.previous_state) {
      write_file(perch_.info, R"({"yalo_id":"agent-1","started":"x","mode":"m","pid":"BUSY",)"
                                       R"("session_id":"","state":")" + *c.previous_state + "\"}");
    }
    auto agent = start_in_loop(c.flags);
    auto info = parse_info(read_file(perch_.info));
    ASSERT_TRUE(info);
    EXPECT_EQ(info->state, c.expected) << (c.previous_state ? *c.previous_state : "no record");
    std::filesystem::remove(perch_.ready);
    EXPECT_EQ(agent->wait(), 0);
  }
}

TEST_F(PollE2E, DuplicateAgentIsRefusedUnlessForcedOrHandOffChild) {
  // The test process itself is a live process other than the agent.
  auto live_pid = std::to_string(platform::current_pid());
  auto record = R"({"yalo_id":"agent-1","started":"x","mode":"m","pid":)" + live_pid +
                R"(,"session_id":"","state":"listener"})";
  write_file(perch_.info, record);

  auto refused = start();
  EXPECT_EQ(refused->wait(), 1);
  EXPECT_EQ(refused->err(), warning_line("DUPLICATE:agent-1 already has an active listener (pid " + live_pid + ")"));
  EXPECT_FALSE(path_exists(perch_.ready));
  EXPECT_EQ(read_file(perch_.info), record);

  auto child = start_in_loop({}, {{"YALO_HANDOFF_CHILD", ""}});
  std::filesystem::remove(perch_.ready);
  EXPECT_EQ(child->wait(), 0);

  write_file(perch_.info, record);
  auto forced = start_in_loop({"--force"});
  std::filesystem::remove(perch_.ready);
  EXPECT_EQ(forced->wait(), 0);
}

TEST_F(PollE2E, DeadOrBusyRecordDoesNotBlockStartUp) {
  for (std::string pid : {"\"BUSY\"", "4294967295", "0"}) {
    write_file(perch_.info, R"({"yalo_id":"agent-1","started":"x","mode":"m","pid":)" + pid +
                                         R"(,"session_id":"","state":"listener"})");
    auto agent = start_in_loop();
    std::filesystem::remove(perch_.ready);
    EXPECT_EQ(agent->wait(), 0) << pid;
  }
}

TEST_F(PollE2E, PerchResetDeletesOnlyMsgFilesAndIsSkippedWhileReadyExists) {
  auto inbox = perch_.inbox;
  // "d.MSG", not "a.MSG": Windows file systems ignore case, where it would be "a.msg" itself.
  for (const char* name : {"a.msg", "b.MSG.msg", "d.MSG", "a.msg.txt", ".msg"}) write_file(inbox / name, "x");
  std::filesystem::create_directories(inbox / "x.msg");

  auto forced = start_in_loop({"--force"});
  std::filesystem::remove(perch_.ready);
  EXPECT_EQ(forced->wait(), 0);
  for (const char* gone : {"a.msg", "b.MSG.msg"}) EXPECT_FALSE(path_exists(inbox / gone)) << gone;
  for (const char* kept : {"d.MSG", "a.msg.txt", ".msg", "x.msg"}) EXPECT_TRUE(path_exists(inbox / kept)) << kept;

  // An existing `ready` without --force: no reset, no READY line.
  write_file(inbox / "c.msg", "x");
  write_file(perch_.ready, "");
  auto resumed = start_in_loop();
  EXPECT_EQ(resumed->err(), "");
  EXPECT_TRUE(path_exists(inbox / "c.msg"));
  std::filesystem::remove(perch_.ready);
  EXPECT_EQ(resumed->wait(), 0);
}

TEST_F(PollE2E, InitialDrainDeliversQueuedMessagesWithDrainLine) {
  ASSERT_TRUE(enqueue(id_, "b", "one", yalorium_));
  ASSERT_TRUE(enqueue(id_, "", "two", yalorium_));
  ASSERT_TRUE(enqueue(id_, "a", "three\nlines", yalorium_));
  auto agent = start_in_loop();
  EXPECT_EQ(agent->out(), "__REPLY_TO__:b\none\ntwo\n__REPLY_TO__:a\nthree\nlines\n");
  EXPECT_NE(agent->err().find(status_line("\u2713", "DRAIN:3 queued messages (senders: a, b)")), std::string::npos)
      << agent->err();
  EXPECT_EQ(std::get<std::string>(parse_info(read_file(perch_.info))->pid), "BUSY");
  EXPECT_TRUE(rows().empty());
  std::filesystem::remove(perch_.ready);
  EXPECT_EQ(agent->wait(), 0);
}

// A raw frame's first line names any sender it likes; the status line shows
// its control characters written out, the delivery carries them as received.
TEST_F(PollE2E, DrainLineEscapesControlCharactersInSendersButTheDeliveryKeepsThem) {
  const std::string sender = "ev\x1b[2J\x1b]0;title\x07il\rbob\u0085";
  ASSERT_TRUE(enqueue(id_, sender, "one", yalorium_));
  ASSERT_TRUE(enqueue(id_, "b", "two", yalorium_));
  auto agent = start_in_loop();
  EXPECT_EQ(agent->out(), "__REPLY_TO__:" + sender + "\none\n__REPLY_TO__:b\ntwo\n");
  EXPECT_NE(agent->err().find(status_line(
                "\u2713", "DRAIN:2 queued messages (senders: b, ev\\x1b[2J\\x1b]0;title\\x07il\\x0dbob\\u0085)")),
            std::string::npos)
      << agent->err();
  std::filesystem::remove(perch_.ready);
  EXPECT_EQ(agent->wait(), 0);
}

TEST_F(PollE2E, InitialDrainOfOneMessageWritesNoDrainLine) {
  ASSERT_TRUE(enqueue(id_, "", "only", yalorium_));
  auto agent = start_in_loop();
  EXPECT_EQ(agent->out(), "only\n");
  EXPECT_EQ(agent->err().find("DRAIN:"), std::string::npos);
  std::filesystem::remove(perch_.ready);
  EXPECT_EQ(agent->wait(), 0);
}

TEST_F(PollE2E, PulseOverdueAtStartUpFiresAndIsDeliveredWhileIdle) {
  ASSERT_TRUE(add_pulse(id_, static_cast<std::int64_t>(now_secs()) - 5, "wake up"));
  auto agent = start();
  ASSERT_EQ(agent->wait(), 0) << agent->err();
  auto out = agent->out();
  EXPECT_EQ(out.rfind("__REPLY_TO__:agent-1\nTIMED PULSE (", 0), 0u) << out;
  EXPECT_TRUE(out.ends_with("): wake up\n")) << out;
  EXPECT_EQ(read_file(pulse_file_path(id_)), "[]");
  EXPECT_FALSE(registered());
  EXPECT_FALSE(path_exists(perch_.idle_ready));
  EXPECT_TRUE(path_exists(perch_.ready));
}

TEST_F(PollE2E, PulseAddedMidLoopFiresIntoSpoolWhileNotIdle) {
  auto agent = start_in_loop();
  clear_idle_ready(id_);
  auto added = testing::run_yalo({"pulse", id_, "+1", "later"});
  ASSERT_EQ(added.code, 0) << added.err;
  ASSERT_TRUE(wait_until([&] { return !rows().empty(); }, 20s));
  auto fired = rows();
  ASSERT_EQ(fired.size(), 1u);
  EXPECT_EQ(fired[0].from_id, id_);
  EXPECT_NE(fired[0].body.find("): later"), std::string::npos);
  EXPECT_TRUE(wait_until([&] { return read_file(pulse_file_path(id_)) == "[]"; }));
  EXPECT_EQ(agent->out(), "");
  std::filesystem::remove(perch_.ready);
  EXPECT_EQ(agent->wait(), 0);
}

// `yalo cancel` while the agent sleeps until the pulse's second: the agent
// holds the pulse in its cache and, with a poll slice longer than the wait,
// does not look at the file again before that second comes. The pulse must
// not fire; the one due a second later still does.
TEST_F(PollE2E, PulseCancelledWhileTheAgentWaitsForItNeverFires) {
  const auto due = static_cast<std::int64_t>(now_secs()) + 8;
  ASSERT_TRUE(add_pulse(id_, due, "cancelled"));
  ASSERT_TRUE(add_pulse(id_, due + 1, "sentinel"));
  Child agent(testing::yalo_exe(), {"poll", id_, "msg", "--poll-ms", "20000"}, {{"MAV_TRACE", "1"}}, root_);
  // Start-up has loaded both pulses and the loop waits for the first.
  ASSERT_TRUE(wait_until([&] {
    return agent.err().find("deadline: next_epoch=Some(" + std::to_string(due) + ")") != std::string::npos;
  })) << agent.err();
  clear_idle_ready(id_);  // the fired pulse stays in the spool, where the test sees it
  ASSERT_LT(static_cast<std::int64_t>(now_secs()), due - 1) << "too slow to cancel before the pulse is due";

  auto cancelled = testing::run_yalo({"cancel", id_, "--match", "cancelled"});
  ASSERT_EQ(cancelled.code, 0) << cancelled.err;
  EXPECT_NE(cancelled.out.find("\"message\":\"cancelled\""), std::string::npos) << cancelled.out;

  auto has = [&](const std::string& message) {
    auto all = rows();
    return std::any_of(all.begin(), all.end(), [&](const SpoolRow& r) { return r.body.ends_with("): " + message); });
  };
  ASSERT_TRUE(wait_until([&] { return has("sentinel"); }, 30s)) << agent.err();
  EXPECT_FALSE(has("cancelled")) << agent.err();
  EXPECT_EQ(rows().size(), 1u);
  agent.kill();  // a stop would wait out the long poll slice
}

// The spool deleted or replaced while the agent runs: a pulse that fires
// after that lands in the spool now at the perch's path, never in the file
// that was there when the agent started (the agent may keep that one open).
TEST_F(PollE2E, PulseFiresIntoTheSpoolAtThePathAfterTheSpoolWasReplaced) {
  struct Case {
    const char* name;
    bool new_spool_made;  // a client made a new spool at the path before the firing
  };
  for (const Case& c : {Case{"moved away", false}, Case{"replaced by a new spool", true}}) {
    SCOPED_TRACE(c.name);
    id_ = std::string("agent-") + (c.new_spool_made ? "replaced" : "moved");
    perch_ = perch_at(yalorium_, id_).value();
    auto agent = start_in_loop();
    clear_idle_ready(id_);
    auto has = [](const std::vector<testing::StoredRow>& rows, const std::string& message) {
      return std::any_of(rows.begin(), rows.end(), [&](const auto& r) { return r.body.ends_with("): " + message); });
    };
    ASSERT_TRUE(add_pulse(id_, static_cast<std::int64_t>(now_secs()) - 1, "before"));
    ASSERT_TRUE(wait_until([&] { return has(testing::all_spool_rows(perch_.spool), "before"); }))
        << agent->err();

    // Windows renames no file that is open, and the agent may still have the
    // spool open for a moment after the firing.
    auto move_spool_away = [&] {
      for (const char* suffix : {"", "-wal", "-shm"}) {
        auto from = perch_.spool;
        from += suffix;
        std::error_code ec;
        if (path_exists(from)) std::filesystem::rename(from, perch_.dir / (std::string("old.db") + suffix), ec);
        if (ec) return false;
      }
      return true;
    };
    ASSERT_TRUE(wait_until(move_spool_away));
    if (c.new_spool_made) {
      ASSERT_TRUE(enqueue(id_, "peer", "queued meanwhile", yalorium_));
    }
    ASSERT_TRUE(add_pulse(id_, static_cast<std::int64_t>(now_secs()) - 1, "after"));
    ASSERT_TRUE(wait_until([&] { return has(testing::all_spool_rows(perch_.spool), "after"); }))
        << agent->err();
    EXPECT_EQ(testing::all_spool_rows(perch_.spool).size(), c.new_spool_made ? 2u : 1u);
    auto old_rows = testing::all_spool_rows(perch_.dir / "old.db");
    EXPECT_TRUE(has(old_rows, "before"));
    EXPECT_FALSE(has(old_rows, "after"));
    std::filesystem::remove(perch_.ready);
    EXPECT_EQ(agent->wait(), 0) << agent->err();
  }
}

TEST_F(PollE2E, PulseFileRewrittenWithinOneTimestampTickIsStillNoticed) {
  auto agent = start_in_loop({}, {{"MAV_TRACE", "1"}});
  clear_idle_ready(id_);
  auto path = pulse_file_path(id_);
  ASSERT_TRUE(add_pulse(id_, static_cast<std::int64_t>(now_secs()) + 1000, "far"));
  ASSERT_TRUE(wait_until([&] { return agent->err().find("loaded 1 entries") != std::string::npos; }));
  auto first_mtime = std::filesystem::last_write_time(path);
  // The second write lands in the same tick of the file system's clock: its
  // modification time equals the first one's.
  ASSERT_TRUE(add_pulse(id_, static_cast<std::int64_t>(now_secs()) - 1, "due"));
  std::filesystem::last_write_time(path, first_mtime);
  ASSERT_TRUE(wait_until([&] { return rows().size() == 1; }, 10s)) << agent->err();
  EXPECT_NE(rows()[0].body.find("): due"), std::string::npos);
  // The firing stores the row first and rewrites the file after.
  ASSERT_TRUE(wait_until([&] { return load_pulses(path).entries.size() == 1; })) << agent->err();
  auto left = load_pulses(path);
  EXPECT_EQ(left.entries[0].message, "far");
  std::filesystem::remove(perch_.ready);
  EXPECT_EQ(agent->wait(), 0);
}

TEST_F(PollE2E, PeerMessageWhileIdleDeliversQueuedTextsThenTheRawMessage) {
  auto agent = start_in_loop();
  // Deferred rows stay out of the idle delivery but go with an immediate one.
  {
    auto db = sqlite::Db::open(perch_.spool);
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->exec("INSERT INTO messages (from_id, body, created_at, deferred) VALUES ('x', 'held', 1, 1)"));
  }
  ASSERT_TRUE(send("ping"));
  ASSERT_EQ(agent->wait(), 0);
  EXPECT_EQ(agent->out(), "__REPLY_TO__:x\nheld\nping");
  EXPECT_TRUE(rows().empty());
  // "ping" was stored before its sender heard it was taken, and marked
  // delivered once written.
  auto history = spool_history(id_, yalorium_, std::nullopt);
  ASSERT_TRUE(history);
  ASSERT_EQ(history->size(), 2u);
  EXPECT_EQ((*history)[0], (HistoryRow{{(*history)[0].row.id, "", "ping", (*history)[0].row.created_at}, true}));
  EXPECT_FALSE(registered());
  EXPECT_EQ(std::get<std::string>(parse_info(read_file(perch_.info))->pid), "BUSY");
}

TEST_F(PollE2E, PeerMessagesWhileNotIdleAreQueuedWithTheirSender) {
  struct Case {
    std::string payload;
    std::string from_id;
    std::string body;
  } cases[] = {
      {"__REPLY_TO__:bob\nhello\n\n", "bob", "hello"},
      {"hello\r\n", "", "hello\r"},
      {"__REPLY_TO__:bob", "", "__REPLY_TO__:bob"},
      {"__REPLY_TO__:\nx", "", "x"},
      {"", "", ""},
  };
  auto agent = start_in_loop();
  clear_idle_ready(id_);
  for (const auto& c : cases) {
    auto sent = send(c.payload);
    ASSERT_TRUE(sent) << sent.error().message << "\n" << agent->err();
  }
  ASSERT_TRUE(wait_until([&] { return rows().size() == std::size(cases); }))
      << rows().size() << " rows\n" << agent->err();
  auto queued = rows();
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(queued[i].from_id, cases[i].from_id) << i;
    EXPECT_EQ(queued[i].body, cases[i].body) << i;
  }
  EXPECT_EQ(agent->out(), "");

  // Idle again: the next iteration delivers them and the loop ends.
  set_idle_ready(id_);
  ASSERT_EQ(agent->wait(), 0);
  EXPECT_EQ(agent->out(), "__REPLY_TO__:bob\nhello\nhello\r\n__REPLY_TO__:bob\nx\n\n");
}

TEST_F(PollE2E, PulseTriggerEndsTheLoop) {
  auto agent = start({"--trigger-secs", "1"});
  ASSERT_EQ(agent->wait(), 0);
  auto out = agent->out();
  EXPECT_EQ(out.rfind("PULSE_TRIGGER (", 0), 0u) << out;
  EXPECT_EQ(out.substr(out.size() - 2), ")\n");
  EXPECT_FALSE(registered());
  EXPECT_FALSE(path_exists(perch_.idle_ready));
  EXPECT_EQ(std::get<std::string>(parse_info(read_file(perch_.info))->pid), "BUSY");
}

TEST_F(PollE2E, DeletingReadyTerminatesAndLeavesStopMarker) {
  auto agent = start_in_loop();
  std::filesystem::create_directories(perch_.stop);  // check 2 wins: .stop stays
  std::filesystem::remove(perch_.ready);
  EXPECT_EQ(agent->wait(), 0);
  EXPECT_NE(agent->err().find(status_line("\u2716", "TERMINATED:agent-1")), std::string::npos);
  EXPECT_FALSE(registered());
  EXPECT_TRUE(path_exists(perch_.stop));
}

// Changes another party makes in the perch or the pulse file while the
// agent waits, each of which ends the loop: the agent must see it and act.
class FileWakes : public PollE2E {
 protected:
  struct Case {
    std::string name;
    std::function<void()> prepare;  // agent in its loop, before the change
    std::function<void()> change;
    std::string out;  // the start of standard output afterwards
    std::string err;  // a text standard error holds afterwards
  };

  std::vector<Case> cases() {
    return {
        {".idle-ready made with a message queued",
         [&] {
           clear_idle_ready(id_);
           ASSERT_TRUE(send("queued while busy"));
           ASSERT_TRUE(wait_until([&] { return !rows().empty(); }));
         },
         [&] { set_idle_ready(id_); }, "queued while busy\n", ""},
        {".stop made", [] {}, [&] { write_file(perch_.stop, ""); }, "", "TERMINATED:agent-1"},
        {"ready deleted", [] {}, [&] { std::filesystem::remove(perch_.ready); }, "", "TERMINATED:agent-1"},
        {"pulse added due now", [] {},
         [&] {
           auto added = testing::run_yalo({"pulse", id_, "+0", "right away"});
           ASSERT_EQ(added.code, 0) << added.err;
         },
         "__REPLY_TO__:agent-1\nTIMED PULSE (", "): right away\n"},
    };
  }

  // Each case in a fresh perch, with the trace on: it says when the agent
  // waits whole slices for want of notifications.
  void expect_wakes(const std::string& slice_ms, bool watched, std::chrono::milliseconds deadline) {
    std::map<std::string, std::string> env{{"MAV_TRACE", "1"}};
    if (!watched) env["MAV_FAULT_NO_WATCH"] = "1";
    for (const auto& c : cases()) {
      SCOPED_TRACE(c.name);
      std::filesystem::remove_all(perch_.dir);
      auto agent = testing::start_agent(id_, {"msg", "--poll-ms", slice_ms}, root_, env);
      ASSERT_TRUE(wait_until([&] { return testing::agent_ready(id_); })) << agent->err();
      c.prepare();
      c.change();
      auto code = agent->wait(deadline);
      if (!code) agent->kill();
      ASSERT_EQ(code, 0) << agent->err();
      auto out = agent->out();
      EXPECT_EQ(out.rfind(c.out, 0), 0u) << out;
      auto err = agent->err();
      EXPECT_NE((out + err).find(c.err), std::string::npos) << out << err;
      EXPECT_EQ(err.find("waiting whole slices") != std::string::npos, !watched) << err;
    }
  }
};

// With a slice of a minute the agent still acts on each change at once: the
// system tells it of the change. The deadline is far inside the slice (an
// agent that waited for the slice's end could not meet it), and generous
// for a loaded machine and the sanitizer builds, where an agent's start and
// exit alone can take a second.
TEST_F(FileWakes, AgentWithAMinuteSliceActsOnEachChangeAtOnce) {
  platform::Poller poller;
  if (auto watch = poller.watch({{platform::Source::kPerch, root_}}); !watch) {
    GTEST_SKIP() << "no change notifications here: " << watch.error().message;
  }
  expect_wakes("60000", true, 10s);
}

// Where no change notifications can be had, each change is seen at the end
// of the slice, as before there were any.
TEST_F(FileWakes, AgentWithoutChangeNotificationsSeesChangesAtTheSlicesEnd) {
  expect_wakes("100", false, 20s);
}

TEST_F(PollE2E, InterruptTerminatesWithExitZero) {
  auto agent = start_in_loop();
  agent->interrupt();
  ASSERT_EQ(agent->wait(), 0) << agent->err();
  EXPECT_NE(agent->err().find(status_line("\u2716", "TERMINATED:agent-1")), std::string::npos);
  EXPECT_FALSE(path_exists(perch_.ready));
  EXPECT_FALSE(registered());
}

TEST_F(PollE2E, HandOffToInstalledCopyOfItself) {
  auto install = root_ / "install";
  std::filesystem::create_directories(install);
  auto installed = install / platform::agent_executable_name();
  std::filesystem::copy_file(testing::yalo_exe(), installed);
  write_file(root_ / ".claude" / "plugins" / "installed_plugins.json",
             R"({"plugins":{"mav@morrim":[{"installPath":)" + nlohmann::json(install.string()).dump() + "}]}}");

  // YALO_HANDOFF_CHILD, in any letter case (one name on Windows), only turns
  // off the duplicate check: set in the parent, the hand-off still goes ahead.
  auto parent = start({"--live"}, {{"yalo_handoff_child", "0"}});
  // The child registers its own listener from its own process.
  ASSERT_TRUE(wait_until([&] {
    auto row = find_agent(yalorium_, id_);
    return row && *row && (*row)->pid != static_cast<std::uint32_t>(parent->pid()) &&
           path_exists(perch_.idle_ready);
  })) << parent->err();
  auto err = parent->err();
  EXPECT_NE(err.find(status_line("\u2713", "HANDOFF:agent-1 target=" + installed.string())), std::string::npos) << err;
  // The parent's READY line, then the child's own after its perch reset.
  auto first = err.find("READY:agent-1");
  EXPECT_NE(err.find("READY:agent-1", first + 1), std::string::npos) << err;

  clear_idle_ready(id_);
  ASSERT_TRUE(add_pulse(id_, static_cast<std::int64_t>(now_secs()) - 1, "child fires"));
  ASSERT_TRUE(wait_until([&] { return rows().size() == 1; }));
  EXPECT_NE(rows()[0].body.find("): child fires"), std::string::npos);

  std::filesystem::remove(perch_.ready);
  EXPECT_EQ(parent->wait(), 0);
}

// Windows file names ignore letter case, so a manifest may name the running
// executable's own directory in other letters; that is no newer copy.
TEST_F(PollE2E, NoHandOffToTheRunningExecutableSpeltInOtherLetterCase) {
  auto dir = testing::yalo_exe().parent_path();
  auto name = dir.filename().string();
  std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) {
    return static_cast<char>(std::islower(c) ? std::toupper(c) : std::tolower(c));
  });
  auto respelt = dir.parent_path() / name;
  if (respelt == dir || !std::filesystem::exists(respelt / platform::agent_executable_name())) {
    GTEST_SKIP() << "file names here tell letter case apart";
  }
  write_file(root_ / ".claude" / "plugins" / "installed_plugins.json",
             R"({"plugins":{"mav@morrim":[{"installPath":)" + nlohmann::json(respelt.string()).dump() + "}]}}");

  auto agent = start_in_loop({"--live"});
  // A fired pulse shows the loop has passed its hand-off check.
  clear_idle_ready(id_);
  ASSERT_TRUE(add_pulse(id_, static_cast<std::int64_t>(now_secs()) - 1, "still here"));
  ASSERT_TRUE(wait_until([&] { return rows().size() == 1; })) << agent->err();
  auto row = find_agent(yalorium_, id_);
  ASSERT_TRUE(row && *row);
  EXPECT_EQ((*row)->pid, static_cast<std::uint32_t>(agent->pid()));
  EXPECT_EQ(agent->err().find("HANDOFF"), std::string::npos) << agent->err();

  std::filesystem::remove(perch_.ready);
  EXPECT_EQ(agent->wait(), 0);
}

TEST_F(PollE2E, UsageErrorsStartNoAgent) {
  for (std::vector<std::string> args : std::vector<std::vector<std::string>>{
           {"poll", id_}, {"poll", id_, "msg", "--poll-ms", "x"}, {"poll", id_, "msg", "--bogus"}, {"poll", "..", "msg"}}) {
    auto run = testing::run_yalo(args);
    EXPECT_EQ(run.code, 2) << args.back();
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
  }
  EXPECT_FALSE(path_exists(perch_.dir));
}

}  // namespace
}  // namespace mav
