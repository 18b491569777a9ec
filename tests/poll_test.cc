// Tests of the agent loop: its pure parts (the wait deadline, the hand-off
// child's arguments and environment), and the delivery timer with a loop on
// a thread of this process, where the timer can be shortened.
#include "yalo/poll.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include <atomic>
#include <climits>
#include <thread>

#include "common/agent_record.h"
#include "common/handoff.h"
#include "common/held.h"
#include "common/listener.h"
#include "common/registry.h"
#include "common/spool.h"
#include "common/sqlite_db.h"
#include "common/perch.h"
#include "common/yalorium.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "platform/net.h"
#include "platform/process.h"
#include "spool_drains.h"
#include "test_shortcuts.h"
#include "test_support.h"
#include "yalo/pulse.h"
#include "yalo/pulse_file.h"

namespace mav {
namespace {

using namespace std::chrono;

// The wait ends when the next pulse's second begins on the wall clock,
// fraction included, and never before it; one poll slice bounds it.
TEST(WaitDeadline, EndsAtTheStartOfTheNextPulsesSecondCappedByTheSlice) {
  const auto t0 = steady_clock::time_point{} + hours(1);
  constexpr std::int64_t E = 1'700'000'000;  // the wall clock's current second
  constexpr std::int64_t kFar = 4'000'000'000;  // the year 2096
  struct Case {
    const char* name;
    std::int64_t wall_secs;
    std::int64_t wall_fraction_ns;
    std::uint64_t poll_ms;
    std::optional<std::int64_t> next;
    nanoseconds expected;  // from t0
  } cases[] = {
      {"no pulse: one slice", E, 0, 500, std::nullopt, 500ms},
      {"next second beyond the slice", E, 0, 500, E + 1, 500ms},
      {"next second within a long slice", E, 0, 5000, E + 1, 1s},
      {"fraction shortens the wait", E, 250'000'000, 5000, E + 2, 1750ms},
      {"one nanosecond before the second", E, 999'999'999, 5000, E + 1, 1ns},
      {"fraction makes it fit the slice", E, 600'000'000, 500, E + 1, 400ms},
      {"fraction still beyond the slice", E, 400'000'000, 500, E + 1, 500ms},
      {"due this very second", E, 0, 5000, E, 0ns},
      {"due this second, mid-way", E, 500'000'000, 5000, E, 0ns},
      {"long past", E, 123, 5000, E - 3, 0ns},
      {"far future epoch", E, 0, 500, INT64_MAX, 500ms},
      {"far past epoch", E, 0, 500, INT64_MIN, 0ns},
      {"far epoch of the wall clock", kFar, 1, 5000, kFar + 1, 999'999'999ns},
      {"far wall clock, far future", kFar, 0, 500, INT64_MAX, 500ms},
      {"huge slice is bounded", E, 0, UINT64_MAX, std::nullopt, milliseconds(INT_MAX)},
      {"huge slice with far epoch", E, 0, UINT64_MAX, INT64_MAX, milliseconds(INT_MAX)},
      {"huge slice with a near pulse", E, 1, UINT64_MAX, E + 3, nanoseconds(3'000'000'000 - 1)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto wall = system_clock::time_point{} + duration_cast<system_clock::duration>(
                                                       seconds(c.wall_secs) + nanoseconds(c.wall_fraction_ns));
    auto deadline = wait_deadline(t0, wall, c.poll_ms, c.next);
    EXPECT_EQ(deadline - t0, c.expected);
    const auto slice = milliseconds(std::min<std::uint64_t>(c.poll_ms, INT_MAX));
    if (c.next && *c.next > c.wall_secs && deadline - t0 < slice) {
      // Never early: at the deadline the wall clock has reached the second.
      EXPECT_GE(deadline - t0, seconds(*c.next - c.wall_secs) - nanoseconds(c.wall_fraction_ns));
    }
  }
}

TEST(WaitDeadline, FromTheClocksAsTheyReadNow) {
  auto before = steady_clock::now();
  auto deadline = wait_deadline(500, std::nullopt);
  auto after = steady_clock::now();
  EXPECT_GE(deadline, before + 500ms);
  EXPECT_LE(deadline, after + 500ms);
}

TEST(HandOff, StartedByHandOffOnlyWithTheExactMarker) {
  struct Case {
    EnvironmentList environment;
    bool expected;
  } cases[] = {
      {{{"MAV_TRAMPOLINE_GUARD", "1"}}, true},
      {{{"PATH", "/bin"}, {"MAV_TRAMPOLINE_GUARD", "1"}}, true},
      {{}, false},
      {{{"YALO_HANDOFF_CHILD", "1"}}, false},
      {{{"YALO_HANDOFF_CHILD", "0"}}, false},
      {{{"yalo_handoff_child", "0"}}, false},
      {{{"MAV_TRAMPOLINE_GUARD", "0"}}, false},
      {{{"MAV_TRAMPOLINE_GUARD", ""}}, false},
      {{{"MAV_TRAMPOLINE_GUARD", "1 "}}, false},
      {{{"mav_trampoline_guard", "1"}}, false},
      {{{"Mav_Trampoline_Guard", "1"}}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(started_by_handoff(c.environment), c.expected) << ::testing::PrintToString(c.environment);
  }
}

TEST(HandOff, ChildTakesItsParentsSettingsFromTheEnvironment) {
  PollArgs given;
  given.mode = "listen";
  given.poll_ms = 500;
  const EnvironmentList marker = {{"MAV_TRAMPOLINE_GUARD", "1"}};
  struct Case {
    const char* name;
    EnvironmentList environment;
    std::string mode;
    std::uint64_t poll_ms;
    std::optional<std::uint64_t> trigger_ms;
  } cases[] = {
      {"all settings",
       {{"MAV_TRAMPOLINE_GUARD", "1"},
        {"YALO_HANDOFF_MODE", "msg"},
        {"YALO_HANDOFF_POLL_MS", "100"},
        {"YALO_HANDOFF_TRIGGER_MS", "1500"}},
       "msg", 100, 1500},
      {"none given", marker, "listen", 500, std::nullopt},
      {"an empty mode is a mode", {{"MAV_TRAMPOLINE_GUARD", "1"}, {"YALO_HANDOFF_MODE", ""}}, "", 500, std::nullopt},
      {"unreadable numbers are left out",
       {{"MAV_TRAMPOLINE_GUARD", "1"}, {"YALO_HANDOFF_POLL_MS", "0"}, {"YALO_HANDOFF_TRIGGER_MS", "-5"}},
       "listen", 500, std::nullopt},
      {"a slice beyond the command line's range",
       {{"MAV_TRAMPOLINE_GUARD", "1"}, {"YALO_HANDOFF_POLL_MS", "2147483648"}}, "listen", 500, std::nullopt},
      {"not a hand-off child",
       {{"YALO_HANDOFF_MODE", "msg"}, {"YALO_HANDOFF_POLL_MS", "100"}, {"YALO_HANDOFF_TRIGGER_MS", "1500"}},
       "listen", 500, std::nullopt},
  };
  for (const auto& c : cases) {
    auto args = with_handoff_settings(given, c.environment);
    EXPECT_EQ(args.mode, c.mode) << c.name;
    EXPECT_EQ(args.poll_ms, c.poll_ms) << c.name;
    EXPECT_EQ(args.trigger_ms, c.trigger_ms) << c.name;
  }
}

// ---- The delivery timer ------------------------------------------------------

constexpr std::string_view kTimeoutLine = "\x1b[36m\u2713 TIMEOUT:timed (5m spool timeout, delivering)\x1b[0m\n";

// An agent loop on a thread of this process, its standard output and error
// captured.
class AgentOnThread : public testing::TempHome {
 protected:
  // Idle once started, with a delivery timer of `timer`.
  void start_idle(milliseconds timer, std::uint64_t poll_ms = 10) {
    args_.id = "timed";
    args_.mode = "msg";
    args_.poll_ms = poll_ms;
    args_.delivery_timer = timer;
    args_.iterations = &iterations_;
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    capturing_ = true;
    loop_ = std::thread([this] {
      outcome_ = run_poll(args_);
      ended_ = true;
    });
    ASSERT_TRUE(testing::wait_until([&] { return address().has_value() && is_idle_ready("timed"); }));
  }

  // Busy once started: what peers send waits in the spool.
  void start(milliseconds timer) {
    start_idle(timer);
    clear_idle_ready("timed");
  }

  void TearDown() override {
    // A loop still running is ended the way a host ends it: its ready file goes.
    remove_file(ready_path("timed"));
    finish();
    TempHome::TearDown();
  }

  // Joins the loop and ends the capture; shows what was captured when the
  // test failed, since failure messages went into it too.
  void finish() {
    if (loop_.joinable()) loop_.join();
    if (!capturing_) return;
    capturing_ = false;
    out_ = ::testing::internal::GetCapturedStdout();
    err_ = ::testing::internal::GetCapturedStderr();
    if (HasFailure()) std::cerr << "captured stdout:\n" << out_ << "\ncaptured stderr:\n" << err_ << "\n";
  }

  std::optional<std::string> address() {
    auto row = find_agent(yalorium_dir(), "timed");
    if (!row || !*row) return std::nullopt;
    return (*row)->address;
  }

  // Sends a frame and waits until the loop has queued it.
  void queue_by_frame(const std::string& text) {
    auto before = undelivered();
    auto to = address();
    ASSERT_TRUE(to);
    ASSERT_TRUE(send_frame(*to, text, 1000));
    ASSERT_TRUE(testing::wait_until([&] { return undelivered() > before; }));
  }

  std::size_t undelivered() {
    auto rows = peek_undelivered("timed", yalorium_dir());
    return rows ? rows->size() : 0;
  }

  // Waits until two whole iterations have passed: the loop has seen
  // whatever changed before the call.
  bool two_iterations() {
    auto seen = iterations_.load();
    return testing::wait_until([&] { return iterations_.load() >= seen + 2 || ended_.load(); });
  }

  // A new home for the next case of a table; the previous loop has ended.
  void start_afresh() {
    TempHome::TearDown();
    TempHome::SetUp();
    ended_ = false;
  }

  bool ended_within(milliseconds timeout) {
    return testing::wait_until([&] { return ended_.load(); }, timeout);
  }

  PollArgs args_;
  std::atomic<std::uint64_t> iterations_{0};
  std::atomic<bool> ended_{false};
  PollOutcome outcome_;
  std::thread loop_;
  bool capturing_ = false;
  std::string out_;
  std::string err_;
};

class DeliveryTimer : public AgentOnThread {};

// ---- How the agent stops being reachable ----------------------------------------

class PresenceTest : public testing::TempHome {
 protected:
  // Opens a presence for `id` in `into`, registered as the loop does at start.
  static void open(std::optional<Presence>& into, const std::string& id) {
    auto listener = Listener::start();
    ASSERT_TRUE(listener) << listener.error().message;
    auto row = Registration::add(yalorium_dir(), id, listener->address());
    ASSERT_TRUE(row) << row.error().message;
    into.emplace(std::move(*listener), std::move(*row), info_json_path(id));
  }

  static bool registered(const std::string& id) { return find_agent(yalorium_dir(), id).value().has_value(); }

  // An info.json for `id` holding a numeric pid; returns its text.
  static std::string write_info(const std::string& id) {
    auto info = InfoJson::create(id, "listen", platform::current_pid(), "s-1", PerchState::kListener, 7u);
    auto text = serialize_info(info).value();
    testing::write_file(info_json_path(id), text);
    return text;
  }

  static std::string busy_text(const std::string& text) {
    auto info = parse_info(text).value();
    info.pid = std::string("BUSY");
    return serialize_info(info).value();
  }

  static std::string info_text(const std::string& id) { return testing::read_file(info_json_path(id)); }
};

// Each way of closing: which of the row and the record it leaves, and that
// the listener's port is closed in every case.
TEST_F(PresenceTest, EachClosingRemovesTheRowAndMarksTheRecordAsItSays) {
  struct Case {
    const char* id;
    std::optional<Closing> how;  // absent: dropped while open
    bool row_stays;
    bool marked_busy;
  };
  const Case cases[] = {
      {"retired", Closing::kRetire, false, true},
      {"unregistered", Closing::kUnregister, false, false},
      {"abandoned", Closing::kAbandon, true, false},
      {"dropped", std::nullopt, false, true},
  };
  for (const auto& c : cases) {
    const auto text = write_info(c.id);
    std::string address;
    {
      std::optional<Presence> presence;
      open(presence, c.id);
      ASSERT_TRUE(presence && registered(c.id)) << c.id;
      address = presence->listener().address();
      if (c.how) presence->close(*c.how);
      if (c.how) {
        EXPECT_EQ(registered(c.id), c.row_stays) << c.id;
        EXPECT_TRUE(presence->closed()) << c.id;
        EXPECT_EQ(info_text(c.id), c.marked_busy ? busy_text(text) : text) << c.id;
        EXPECT_FALSE(platform::Socket::connect_to(address, 2000)) << c.id;
        // A successor takes over the perch before this presence is dropped.
        ASSERT_TRUE(register_agent(yalorium_dir(), c.id, "127.0.0.1:1"));
        testing::write_file(info_json_path(c.id), text + " ");
      }
    }
    if (c.how) {
      EXPECT_TRUE(registered(c.id)) << c.id << ": dropping a closed presence must not touch the registry";
      EXPECT_EQ(info_text(c.id), text + " ") << c.id << ": nor the record";
    } else {
      EXPECT_FALSE(registered(c.id));
      EXPECT_EQ(info_text(c.id), busy_text(text));
      EXPECT_FALSE(platform::Socket::connect_to(address, 2000));
    }
  }
}

TEST_F(PresenceTest, ARetiredRecordHoldsNoPidAndASecondClosingDoesNothing) {
  const auto text = write_info("ada");
  std::optional<Presence> presence;
  open(presence, "ada");
  ASSERT_TRUE(presence);
  presence->close(Closing::kRetire);
  EXPECT_FALSE(registered("ada"));
  EXPECT_EQ(info_text("ada"), busy_text(text));
  EXPECT_EQ(read_info_pid(info_json_path("ada")), std::nullopt);
  // A second closing does nothing to a successor's row and record.
  write_info("ada");
  ASSERT_TRUE(register_agent(yalorium_dir(), "ada", "127.0.0.1:1"));
  presence->close(Closing::kRetire);
  EXPECT_TRUE(registered("ada"));
  EXPECT_EQ(read_info_pid(info_json_path("ada")), std::optional<std::uint32_t>(platform::current_pid()));
}

TEST_F(PresenceTest, RetiringWithoutARecordCreatesNone) {
  {
    std::optional<Presence> presence;
    open(presence, "ada");
  }
  EXPECT_FALSE(std::filesystem::exists(info_json_path("ada")));
}

TEST_F(DeliveryTimer, DeliversWhatWasQueuedWhileBusyWithTheTimeoutLine) {
  start(300ms);
  queue_by_frame("__REPLY_TO__:peer\nhello");
  ASSERT_TRUE(ended_within(20s));
  finish();
  EXPECT_FALSE(outcome_.exit_code.has_value());
  EXPECT_EQ(out_, "__REPLY_TO__:peer\nhello\n");
  EXPECT_NE(err_.find(kTimeoutLine), std::string::npos) << err_;
  EXPECT_EQ(undelivered(), 0u);
  EXPECT_FALSE(address().has_value()) << "the ended loop no longer listens";
}

// Were the timer restarted by each message, a steady stream would hold the
// delivery back for good.
TEST_F(DeliveryTimer, LaterMessagesDoNotMoveIt) {
  start(1s);
  std::string expected;
  for (int n = 0; !ended_within(100ms) && n < 200; ++n) {
    auto text = "m" + std::to_string(n);
    if (auto to = address(); to && send_frame(*to, text, 1000)) expected += text + "\n";
  }
  ASSERT_TRUE(ended_.load()) << "messages every 100 ms for 20 s kept the timer from running out";
  finish();
  EXPECT_NE(err_.find(kTimeoutLine), std::string::npos) << err_;
  EXPECT_EQ(out_.rfind("m0\nm1\n", 0), 0u) << out_;
}

// Once `.idle-ready` was seen, or the spool had nothing pending, the timer is
// gone: a message stored later by someone else (not through the loop, so no
// new timer) stays queued however long the host stays busy.
TEST_F(DeliveryTimer, IdleMarkerOrEmptySpoolClearsIt) {
  struct Case {
    const char* name;
    std::function<void()> clear;
  };
  const std::vector<Case> cases = {
      {"idle marker seen",
       [&] {
         // Deferred, the queued row is nothing the idle delivery would take.
         auto db = sqlite::Db::open(perch_at(yalorium_dir(), "timed")->spool);
         ASSERT_TRUE(db);
         ASSERT_TRUE(db->exec("UPDATE messages SET deferred = 1"));
         set_idle_ready("timed");
         ASSERT_TRUE(two_iterations());
         clear_idle_ready("timed");
         // A loop that saw the marker just before it went may still be on
         // its way to an idle delivery, which would take the row stored next.
         ASSERT_TRUE(two_iterations());
       }},
      {"spool emptied",
       [&] {
         ASSERT_TRUE(drain_all("timed", yalorium_dir()));
         ASSERT_TRUE(two_iterations());
       }},
  };
  // Long enough for the clearing step to finish before the timer would run
  // out, even on a loaded machine.
  constexpr auto kTimer = 2s;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start(kTimer);
    queue_by_frame("first");
    c.clear();
    ASSERT_TRUE(enqueue("timed", "", "stored later", yalorium_dir()));
    EXPECT_FALSE(ended_within(2 * kTimer));
    EXPECT_TRUE(two_iterations());
    EXPECT_FALSE(ended_.load());
    remove_file(ready_path("timed"));
    ASSERT_TRUE(ended_within(20s));
    finish();
    EXPECT_EQ(outcome_.exit_code, 0) << "ended by the removed ready file";
    EXPECT_EQ(out_, "");
    EXPECT_EQ(err_.find("TIMEOUT:"), std::string::npos) << err_;
    start_afresh();
  }
}

TEST_F(DeliveryTimer, DrainErrorLeavesTheLoopWithoutOutput) {
  // Long enough to take the lock below before it runs out.
  start(2s);
  queue_by_frame("queued before the spool broke");
  // A writer that holds the spool's write lock: the loop still reads that a
  // message is pending, so the timer runs out, and its drain fails once the
  // busy time-out has passed. (Replacing the file would race with the loop,
  // which may create an empty spool again and so clear the timer.)
  auto blocker = sqlite::Db::open(perch_at(yalorium_dir(), "timed")->spool);
  ASSERT_TRUE(blocker);
  ASSERT_TRUE(blocker->exec("BEGIN IMMEDIATE"));
  ASSERT_TRUE(ended_within(20s));
  finish();
  EXPECT_FALSE(outcome_.exit_code.has_value());
  EXPECT_EQ(out_, "");
  EXPECT_NE(err_.find(kTimeoutLine), std::string::npos) << err_;
  EXPECT_FALSE(is_idle_ready("timed"));
  EXPECT_FALSE(address().has_value());
  ASSERT_TRUE(blocker->exec("ROLLBACK"));
  EXPECT_EQ(undelivered(), 1u) << "the failed drain marked nothing";
}

// ---- An idle agent's unchanged spool -------------------------------------------

// An idle agent drains only when its spool's stamp has changed since a drain
// found it empty. Whoever writes the row, and however, the agent sees it and
// delivers it, long before any recheck of an unchanged spool would.
class IdleSpool : public AgentOnThread {};

TEST_F(IdleSpool, EveryWriterWakesTheDrain) {
  const std::string insert = "INSERT INTO messages (from_id, body, created_at) VALUES ('', 'row', 1)";
  struct Case {
    const char* name;
    std::function<void(const std::filesystem::path& database)> write;
  };
  const std::vector<Case> cases = {
      {"enqueue", [](const auto&) { ASSERT_TRUE(enqueue("timed", "", "row", yalorium_dir())); }},
      {"a client with SQLite's defaults, which removes the log when it closes last",
       [&](const auto& database) { testing::sqlite_client(database, {insert}); }},
      // Where the agent holds the spool open, the switch is refused, as any
      // open connection refuses it, and the row goes into the log. Where it
      // does not, the agent still reads the spool's files twice a second, and
      // the switch, which gives up at once when it cannot have the files to
      // itself, is tried again as a client that wants it would.
      {"a client that switches the file to a rollback journal where it can",
       [&](const auto& database) {
         const bool switch_expected = !platform::held_files_can_be_deleted();
         const auto deadline = steady_clock::now() + 10s;
         int switched = SQLITE_ERROR;
         do {
           sqlite3* client = nullptr;
           ASSERT_EQ(sqlite3_open(database.string().c_str(), &client), SQLITE_OK);
           switched = sqlite3_exec(client, "PRAGMA journal_mode = DELETE", nullptr, nullptr, nullptr);
           sqlite3_close(client);
           if (switched == SQLITE_OK || !switch_expected) break;
           std::this_thread::sleep_for(10ms);
         } while (steady_clock::now() < deadline);
         EXPECT_EQ(switched == SQLITE_OK, switch_expected);
         testing::sqlite_client(database, {insert});
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    args_.unchanged_spool_recheck = std::chrono::hours(1);
    start_idle(std::chrono::minutes(5));
    ASSERT_TRUE(two_iterations());
    c.write(perch_at(yalorium_dir(), "timed")->spool);
    ASSERT_TRUE(ended_within(20s));
    finish();
    EXPECT_FALSE(outcome_.exit_code.has_value());
    EXPECT_EQ(out_, "row\n");
    start_afresh();
  }
}

// ---- A waiting agent waits --------------------------------------------------

// Whatever the agent waits with (queued messages, held frames, timers, a
// hand-off target, no change notifications), nothing of its own making ends
// its wait early: it passes its loop about once a slice, as an idle agent
// with nothing does, never hundreds of times a second.
class WaitingAgent : public AgentOnThread {};

TEST_F(WaitingAgent, PassesItsLoopAtMostAboutOnceASlice) {
  constexpr std::uint64_t kSliceMs = 100;
  constexpr auto kWindow = 1500ms;
  struct Case {
    const char* name;
    std::function<void()> before_start;  // prepares home, arguments and environment
    std::function<void()> after_start;   // brings the loop into its state
  };
  const auto nothing = [] {};
  const auto busy = [] { clear_idle_ready("timed"); };
  const auto busy_with_queue = [this] {
    clear_idle_ready("timed");
    queue_by_frame("__REPLY_TO__:peer\nhello");
  };
  const auto hold_a_frame = [] {
    ASSERT_TRUE(hold_frame_from_closed_peer("timed", "__REPLY_TO__:peer\nheld", yalorium_dir()));
  };
  const std::vector<Case> cases = {
      {"idle with nothing", nothing, nothing},
      {"busy with nothing", nothing, busy},
      {"busy with a message queued, the delivery timer running", nothing, busy_with_queue},
      {"idle with a frame held aside", nothing, hold_a_frame},
      {"busy with a frame held aside and a message queued", nothing,
       [&] {
         hold_a_frame();
         busy_with_queue();
       }},
      {"the pulse trigger set", [this] { args_.trigger_secs = 3600; }, busy_with_queue},
      {"a pulse due in an hour", nothing,
       [&] {
         ASSERT_TRUE(add_pulse("timed", static_cast<std::int64_t>(now_secs()) + 3600, "later"));
         busy_with_queue();
       }},
      {"a hand-off target present (a hand-off child, which hands off no further)",
       [this] {
         const auto install = home_ / "installed";
         std::filesystem::create_directories(install);
         ASSERT_TRUE(platform::write_private_file(install / platform::agent_executable_name(), "x"));
         auto profile = platform::user_profile_dir();
         ASSERT_TRUE(profile);
         const auto plugins = *profile / ".claude" / "plugins";
         std::filesystem::create_directories(plugins);
         nlohmann::json manifest = {{"plugins", {{"mav@morrim", {{{"installPath", install.string()}}}}}}};
         ASSERT_TRUE(platform::write_private_file(plugins / "installed_plugins.json", manifest.dump()));
         ASSERT_TRUE(handoff_target().has_value());
         platform::set_env("MAV_TRAMPOLINE_GUARD", "1");
       },
       busy_with_queue},
      {"change notifications refused", [] { platform::set_env("MAV_FAULT_NO_WATCH", "1"); }, busy_with_queue},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.before_start();
    start_idle(std::chrono::minutes(5), kSliceMs);
    platform::unset_env("MAV_TRAMPOLINE_GUARD");
    platform::unset_env("MAV_FAULT_NO_WATCH");
    c.after_start();
    ASSERT_TRUE(two_iterations());
    const auto before = iterations_.load();
    const auto from = steady_clock::now();
    std::this_thread::sleep_for(kWindow);
    const auto passes = iterations_.load() - before;
    const auto slices = duration_cast<milliseconds>(steady_clock::now() - from).count() / kSliceMs + 1;
    EXPECT_FALSE(ended_.load()) << "the agent still waits";
    EXPECT_LT(passes, 3 * slices) << passes << " passes in " << slices << " slices";
    remove_file(ready_path("timed"));
    finish();
    args_ = PollArgs{};
    start_afresh();
  }
}

// A watched directory that goes away and comes back is watched again at
// once, not left to the slice's end for the rest of the agent's life.
TEST_F(WaitingAgent, WatchesADirectoryAgainOnceItIsBack) {
#ifdef _WIN32
  GTEST_SKIP() << "Under wine a directory deleted while a change notification is open on it stays whole and "
                  "signals nothing until that handle is closed, so nothing tells the agent";
#endif
  start_idle(std::chrono::minutes(5), 60'000);
  auto seen = iterations_.load();
  clear_idle_ready("timed");
  ASSERT_TRUE(testing::wait_until([&] { return iterations_.load() > seen; })) << "the marker's going woke the loop";
  seen = iterations_.load();
  std::filesystem::remove_all(pulses_dir());
  ASSERT_TRUE(testing::wait_until([&] { return iterations_.load() > seen; })) << "the watch's end woke the loop";
  // Made again by the pulse's own write, due in a second.
  ASSERT_TRUE(add_pulse("timed", static_cast<std::int64_t>(now_secs()) + 1, "back"));
  EXPECT_TRUE(testing::wait_until([&] { return undelivered() == 1; }, 10s)) << "fired without waiting the slice out";
  ASSERT_TRUE(request_stop(perch_or_stop("timed")));
  EXPECT_TRUE(ended_within(10s)) << "the stop seen without waiting the slice out";
  finish();
  EXPECT_EQ(outcome_.exit_code, 0);
}

// The system's refusal is tried again later: a loop refused once waits
// whole slices only until its next try, and says so each way.
TEST_F(WaitingAgent, TriesAgainAfterTheSystemRefusedToWatch) {
  platform::set_env("MAV_FAULT_WATCH_REFUSALS", "1");
  platform::set_env("MAV_TRACE", "1");
  start_idle(std::chrono::minutes(5), 60'000);
  platform::unset_env("MAV_FAULT_WATCH_REFUSALS");
  clear_idle_ready("timed");
  // The retry comes within seconds, long before the slice's end; a stop made
  // then is seen at once.
  ASSERT_TRUE(testing::wait_until([&] { return iterations_.load() >= 1; }, 15s));
  ASSERT_TRUE(request_stop(perch_or_stop("timed")));
  EXPECT_TRUE(ended_within(10s));
  platform::unset_env("MAV_TRACE");
  finish();
  EXPECT_EQ(outcome_.exit_code, 0);
  const auto refused = err_.find("[POLL-DEBUG] no change notifications, waiting whole slices");
  const auto again = err_.find("[POLL-DEBUG] change notifications again");
  EXPECT_NE(refused, std::string::npos) << err_;
  EXPECT_NE(again, std::string::npos) << err_;
  EXPECT_LT(refused, again);
}

// A commit into the spool wakes an idle agent also when its writer keeps
// its connection open (nothing is closed, no file made or deleted).
TEST_F(WaitingAgent, ACommitWakesItWhileItsWriterStaysConnected) {
  args_.unchanged_spool_recheck = std::chrono::hours(1);
  start_idle(std::chrono::minutes(5), 60'000);
  sqlite3* client = nullptr;
  ASSERT_EQ(sqlite3_open((perch_at(yalorium_dir(), "timed")->spool).string().c_str(), &client), SQLITE_OK);
  sqlite3_busy_timeout(client, 5000);
  EXPECT_EQ(sqlite3_exec(client, "INSERT INTO messages (from_id, body, created_at) VALUES ('', 'row', 1)", nullptr,
                         nullptr, nullptr),
            SQLITE_OK);
  EXPECT_TRUE(ended_within(10s)) << "delivered without waiting the slice out";
  sqlite3_close(client);
  finish();
  EXPECT_EQ(out_, "row\n");
}

}  // namespace
}  // namespace mav
