// The kill table: the agent (or the command on the path) is made to die at
// every named point of every path (MAV_FAULT_KILL_AT), with a real sender
// (`yalo send`), a real host reading its standard output (a file) and
// restarts until the spool is empty. From outside, every message the sender
// reported sent or queued must reach the host exactly once, or at least once
// where a death between a commit and its report cannot be told from one
// before it; every pulse fires once.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <random>
#include <thread>

#include <map>
#include <memory>
#include <set>

#include "common/perch.h"
#include "common/protocol.h"
#include "common/registry.h"
#include "common/spool.h"
#include "common/sqlite_db.h"
#include "common/yalorium.h"
#include "platform/kill_point.h"
#include "test_shortcuts.h"
#include "test_support.h"
#include "yalo/pulse_file.h"

namespace mav {
namespace {

using testing::Child;
using testing::run_yalo;
using testing::wait_until;
using namespace std::chrono_literals;

// How each point's path is driven, and what a death there may cost.
enum class Path { kFrame, kLargeFrame, kHeldStore, kHeldRelease, kIdle, kStartup, kTimer, kFiring, kHandoff };
enum class Promise { kExactlyOnce, kAtLeastOnce };

struct Case {
  Path path;
  Promise promise;
};

// Every point of kill_point.h needs a row here (checked below). At least once:
// a death after a write to the host before its mark (the next start writes
// it again). A death after the spool commit and before the sender's receipt
// costs nothing: the sender queues the message, and the spool, finding the
// connection's receipt, keeps the one copy. A frame for an idle host is
// written before it is stored when its delivery fits the room the host's
// output has; a larger one (kLargeFrame) is stored and answered first.
const std::map<std::string_view, Case> kCases{
    {"frame-read", {Path::kFrame, Promise::kExactlyOnce}},
    {"frame-stored", {Path::kLargeFrame, Promise::kExactlyOnce}},
    {"frame-answered", {Path::kLargeFrame, Promise::kExactlyOnce}},
    {"frame-written", {Path::kLargeFrame, Promise::kAtLeastOnce}},
    {"frame-marked", {Path::kLargeFrame, Promise::kExactlyOnce}},
    {"frame-written-first", {Path::kFrame, Promise::kAtLeastOnce}},
    {"frame-recorded", {Path::kFrame, Promise::kExactlyOnce}},
    {"held-stored", {Path::kHeldStore, Promise::kExactlyOnce}},
    {"held-released", {Path::kHeldRelease, Promise::kExactlyOnce}},
    {"idle-selected", {Path::kIdle, Promise::kExactlyOnce}},
    {"idle-written", {Path::kIdle, Promise::kAtLeastOnce}},
    {"idle-marked", {Path::kIdle, Promise::kExactlyOnce}},
    {"startup-selected", {Path::kStartup, Promise::kExactlyOnce}},
    {"startup-written", {Path::kStartup, Promise::kAtLeastOnce}},
    {"startup-marked", {Path::kStartup, Promise::kExactlyOnce}},
    {"timer-selected", {Path::kTimer, Promise::kExactlyOnce}},
    {"timer-written", {Path::kTimer, Promise::kAtLeastOnce}},
    {"timer-marked", {Path::kTimer, Promise::kExactlyOnce}},
    {"firing-staged", {Path::kFiring, Promise::kExactlyOnce}},
    {"firing-committed", {Path::kFiring, Promise::kExactlyOnce}},
    {"firing-file-rewritten", {Path::kFiring, Promise::kExactlyOnce}},
    {"firing-record-removed", {Path::kFiring, Promise::kExactlyOnce}},
    {"handoff-lock-passed", {Path::kHandoff, Promise::kExactlyOnce}},
    {"handoff-child-started", {Path::kHandoff, Promise::kExactlyOnce}},
};

TEST(KillTable, EveryNamedPointHasACase) {
  for (const auto& entry : kKillPoints) {
    EXPECT_TRUE(kCases.count(entry.name)) << "kill point without a case: " << entry.name;
    EXPECT_EQ(kill_point_named(entry.name), entry.point);
  }
  EXPECT_EQ(kCases.size(), kKillPoints.size()) << "a case names a point the code no longer has";
}

std::size_t count_of(const std::string& text, const std::string& word) {
  std::size_t n = 0;
  for (auto at = text.find(word); at != std::string::npos; at = text.find(word, at + word.size())) ++n;
  return n;
}

class KillAt : public testing::TempHome, public ::testing::WithParamInterface<std::string_view> {
 protected:
  void SetUp() override {
    TempHome::SetUp();
    yalorium_ = yalorium_dir();
    perch_ = perch_at(yalorium_, "a").value();
  }

  std::unique_ptr<Child> start(std::map<std::string, std::string> env = {}) {
    env.emplace("MAV_FAULT_KILL_AT", "");
    auto dir = root_ / ("life-" + std::to_string(lives_.size()));
    std::filesystem::create_directories(dir);
    lives_.push_back(dir);
    return testing::start_agent("a", {"msg", "--poll-ms", "100"}, dir, env);
  }

  bool in_loop() { return testing::agent_ready("a"); }

  // `yalo send a <body>`: the sender's report must be "sent" or "queued".
  void send(const std::string& body) {
    auto sent = run_yalo({"send", "a", body});
    ASSERT_EQ(sent.code, 0) << sent.err;
    ASSERT_TRUE(sent.err == "sent\n" || sent.err == "queued\n") << sent.err;
    expected_.push_back(body);
  }

  // Sends a frame and closes before the agent, stopped meanwhile, looks at
  // the connection: it cannot name the sender, so it holds the frame.
  void send_closing_early(Child& agent, const std::string& body) {
    auto row = find_agent(yalorium_, "a");
    ASSERT_TRUE(row && *row);
    ASSERT_EQ(::kill(static_cast<pid_t>(agent.pid()), SIGSTOP), 0);
    auto port = std::stoi((*row)->address.substr((*row)->address.find(':') + 1));
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    auto frame = encode_frame(body);
    ASSERT_EQ(::write(fd, frame.data(), frame.size()), static_cast<ssize_t>(frame.size()));
    ::close(fd);
    std::this_thread::sleep_for(50ms);
    ASSERT_EQ(::kill(static_cast<pid_t>(agent.pid()), SIGCONT), 0);
    expected_.push_back(body);
  }

  bool nothing_left() {
    auto rows = peek_undelivered("a", yalorium_);
    if (!rows || !rows->empty()) return false;
    return load_pulses(pulse_file_path("a")).entries.empty();
  }

  // Starts agents without a fault until one has nothing left to deliver;
  // each delivery ends a life. A start refused while a dying agent's
  // hand-off child still holds the perch is tried again.
  void finish() {
    for (int life = 0; life < 20; ++life) {
      auto agent = start();
      bool settled = wait_until([&] { return agent->wait(0ms).has_value() || (in_loop() && nothing_left()); }, 20s);
      ASSERT_TRUE(settled) << agent->err();
      if (!agent->wait(0ms)) {
        // Another look after a slice: the agent may be about to deliver.
        std::this_thread::sleep_for(300ms);
        if (!agent->wait(0ms) && nothing_left()) {
          testing::write_file(perch_.stop, "");
          ASSERT_EQ(agent->wait(), 0) << agent->err();
          return;
        }
      }
      agent->wait();
    }
    FAIL() << "the spool never emptied";
  }

  std::string host_saw() {
    std::string all;
    for (const auto& dir : lives_) {
      for (const auto& file : std::filesystem::directory_iterator(dir)) {
        if (file.path().extension() == ".out") all += testing::read_file(file.path());
      }
    }
    return all;
  }

  void install_handoff_target() {
    auto install = root_ / "install";
    std::filesystem::create_directories(install);
    std::filesystem::copy_file(testing::yalo_exe(), install / "yalo");
    testing::write_file(root_ / ".claude" / "plugins" / "installed_plugins.json",
                        R"({"plugins":{"mav@morrim":[{"installPath":")" + install.string() + "\"}]}}");
  }

  void drive(Path path, const std::string& point) {
    const std::map<std::string, std::string> fault{{"MAV_FAULT_KILL_AT", point}};
    switch (path) {
      case Path::kFrame:
      case Path::kLargeFrame: {
        auto agent = start(fault);
        ASSERT_TRUE(wait_until([&] { return in_loop(); })) << agent->err();
        // Past a pipe's atomic size, which a delivery written before its
        // frame is stored never passes.
        send("frame-" + point + (path == Path::kLargeFrame ? std::string(5000, 'x') : std::string()));
        ASSERT_EQ(agent->wait(), 128 + SIGKILL) << agent->err();
        break;
      }
      case Path::kHeldStore: {
        auto agent = start(fault);
        ASSERT_TRUE(wait_until([&] { return in_loop(); })) << agent->err();
        send_closing_early(*agent, "held-" + point);
        ASSERT_EQ(agent->wait(), 128 + SIGKILL) << agent->err();
        auto released = run_yalo({"release", "a", "--all"});
        ASSERT_EQ(released.code, 0) << released.err;
        break;
      }
      case Path::kHeldRelease: {
        auto agent = start();
        ASSERT_TRUE(wait_until([&] { return in_loop(); })) << agent->err();
        send_closing_early(*agent, "held-" + point);
        ASSERT_TRUE(wait_until([&] { return run_yalo({"held", "a"}).out.find("held-") != std::string::npos; }));
        testing::write_file(perch_.stop, "");
        ASSERT_EQ(agent->wait(), 0) << agent->err();
        auto released = run_yalo({"release", "a", "--all"}, fault);
        ASSERT_EQ(released.code, 128 + SIGKILL) << released.err;
        break;
      }
      case Path::kIdle: {
        auto agent = start(fault);
        ASSERT_TRUE(wait_until([&] { return in_loop(); })) << agent->err();
        clear_idle_ready("a");
        send("idle-1-" + point);
        send("idle-2-" + point);
        set_idle_ready("a");
        ASSERT_EQ(agent->wait(), 128 + SIGKILL) << agent->err();
        break;
      }
      case Path::kStartup: {
        send("startup-1-" + point);
        send("startup-2-" + point);
        auto agent = start(fault);
        ASSERT_EQ(agent->wait(), 128 + SIGKILL) << agent->err();
        break;
      }
      case Path::kTimer: {
        auto env = fault;
        env["MAV_DELIVERY_TIMER_MS"] = "300";
        auto agent = start(env);
        ASSERT_TRUE(wait_until([&] { return in_loop(); })) << agent->err();
        clear_idle_ready("a");
        send("timer-" + point);
        ASSERT_EQ(agent->wait(), 128 + SIGKILL) << agent->err();
        break;
      }
      case Path::kFiring: {
        auto agent = start(fault);
        ASSERT_TRUE(wait_until([&] { return in_loop(); })) << agent->err();
        auto added = run_yalo({"pulse", "a", "+0", "pulse-" + point});
        ASSERT_EQ(added.code, 0) << added.err;
        expected_.push_back(": pulse-" + point);
        ASSERT_EQ(agent->wait(), 128 + SIGKILL) << agent->err();
        break;
      }
      case Path::kHandoff: {
        install_handoff_target();
        auto agent = start(fault);
        // The parent ends with its child: killed, or stopped by the death of
        // the parent that killed itself.
        auto code = agent->wait();
        ASSERT_TRUE(code == 128 + SIGKILL || code == 137) << agent->err();
        std::filesystem::remove(root_ / ".claude" / "plugins" / "installed_plugins.json");
        send("handoff-" + point);
        break;
      }
    }
  }

  std::filesystem::path yalorium_;
  Perch perch_;
  std::vector<std::filesystem::path> lives_;
  std::vector<std::string> expected_;
};

TEST_P(KillAt, EveryMessageReportedSentOrQueuedArrivesAndEveryPulseFiresOnce) {
  const std::string point(GetParam());
  const auto& c = kCases.at(GetParam());
  ASSERT_NO_FATAL_FAILURE(drive(c.path, point));
  ASSERT_NO_FATAL_FAILURE(finish());
  const auto seen = host_saw();
  for (const auto& body : expected_) {
    auto times = count_of(seen, body);
    if (c.promise == Promise::kExactlyOnce) {
      EXPECT_EQ(times, 1u) << body << " in:\n" << seen;
    } else {
      EXPECT_GE(times, 1u) << body << " in:\n" << seen;
    }
  }
  auto held = run_yalo({"held", "a"});
  EXPECT_EQ(held.out.find("held-"), std::string::npos) << held.out;
}

std::vector<std::string_view> every_point() {
  std::vector<std::string_view> names;
  for (const auto& entry : kKillPoints) names.push_back(entry.name);
  return names;
}

INSTANTIATE_TEST_SUITE_P(EveryPoint, KillAt, ::testing::ValuesIn(every_point()),
                         [](const auto& info) {
                           std::string name(info.param);
                           for (auto& ch : name) {
                             if (ch == '-') ch = '_';
                           }
                           return name;
                         });


// Deaths nobody scheduled: the agent is killed from outside while a frame
// waits to be stored, or while its write blocks on a host that does not read.
class DeathFromOutside : public testing::TempHome {
 protected:
  void SetUp() override {
    TempHome::SetUp();
    yalorium_ = yalorium_dir();
    perch_ = perch_at(yalorium_, "a").value();
  }

  // The agent with its standard output going to `stdout_shell` (shell text).
  std::unique_ptr<Child> start(const std::string& stdout_shell = "") {
    std::vector<std::string> args{"-c", "exec \"$0\" poll a msg --poll-ms 100 " + stdout_shell,
                                  testing::yalo_exe().string()};
    auto dir = root_ / ("life-" + std::to_string(lives_++));
    std::filesystem::create_directories(dir);
    return std::make_unique<Child>("/bin/sh", args, std::map<std::string, std::string>{}, dir);
  }

  bool in_loop() { return testing::agent_ready("a"); }

  std::vector<std::string> undelivered() {
    std::vector<std::string> bodies;
    if (auto rows = peek_undelivered("a", yalorium_)) {
      for (const auto& r : *rows) bodies.push_back(r.body);
    }
    return bodies;
  }

  // Runs one agent that writes to a file until its start-up has delivered
  // what was left, stops it, and returns what it delivered.
  std::string deliver_the_rest() {
    auto agent = start();
    EXPECT_TRUE(wait_until([&] { return in_loop() && undelivered().empty(); }, 20s)) << agent->err();
    EXPECT_EQ(run_yalo({"stop", "a"}).code, 0);
    EXPECT_EQ(agent->wait(), 0) << agent->err();
    return agent->out();
  }

  std::filesystem::path yalorium_;
  Perch perch_;
  int lives_ = 0;
};

// A frame read but not stored (a stock client holds the spool's write lock)
// when the agent is killed: its sender must not report it sent, and the
// message must arrive once.
TEST_F(DeathFromOutside, AgentKilledBeforeStoringTheFrameGivesNoReceipt) {
  auto agent = start();
  ASSERT_TRUE(wait_until([&] { return in_loop(); })) << agent->err();
  auto holder = sqlite::Db::open(perch_.spool);
  ASSERT_TRUE(holder);
  ASSERT_TRUE(holder->exec("BEGIN IMMEDIATE"));
  Child sender(testing::yalo_exe(), {"send", "a", "while-locked"}, {}, root_);
  // The agent takes the connection at once and then waits for the lock: the
  // sender is still waiting for its answer while the frame is in the agent.
  ASSERT_TRUE(wait_until([&] { return path_exists(perch_.idle_ready) && !sender.wait(0ms); }));
  std::this_thread::sleep_for(300ms);
  ASSERT_FALSE(sender.wait(0ms).has_value()) << sender.err();
  agent->kill();
  agent->wait();
  ASSERT_TRUE(holder->exec("ROLLBACK"));
  ASSERT_EQ(sender.wait(), 0) << sender.err();
  EXPECT_EQ(sender.err(), "queued\n");
  EXPECT_EQ(undelivered(), std::vector<std::string>{"while-locked"});
}

// Three 100 KB messages for a host that does not read: whichever path
// delivers them (idle or start-up), an agent killed or stopped meanwhile
// leaves every one of them for the next start, which writes them whole.
TEST_F(DeathFromOutside, WriteBlockedOnAHostThatDoesNotReadLosesNothing) {
  struct Way {
    const char* name;
    bool at_start;
    int signal;
    int code;  // the agent's exit
  };
  const Way ways[] = {
      {"idle, SIGKILL", false, SIGKILL, 128 + SIGKILL},
      {"start-up, SIGKILL", true, SIGKILL, 128 + SIGKILL},
      {"idle, SIGINT", false, SIGINT, 0},
      {"idle, SIGTERM", false, SIGTERM, 0},
      {"start-up, SIGTERM", true, SIGTERM, 0},
  };
  for (const auto& way : ways) {
    SCOPED_TRACE(way.name);
    std::filesystem::remove_all(perch_.dir);
    std::vector<std::string> bodies;
    for (char c : {'x', 'y', 'z'}) bodies.emplace_back(100'000, c);
    if (way.at_start) {
      for (const auto& body : bodies) ASSERT_TRUE(enqueue("a", "", body, yalorium_));
    }
    // A reader that never reads keeps the pipe open: the write blocks.
    auto fifo = root_ / "unread";
    std::filesystem::remove(fifo);
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    int keep_open = ::open(fifo.c_str(), O_RDWR);
    ASSERT_GE(keep_open, 0);
    auto agent = start("> '" + fifo.string() + "'");
    if (!way.at_start) {
      ASSERT_TRUE(wait_until([&] { return in_loop(); })) << agent->err();
      clear_idle_ready("a");
      for (const auto& body : bodies) ASSERT_EQ(run_yalo({"send", "a", body}).code, 0);
      set_idle_ready("a");
    }
    // The pipe fills (64 KB) and the write blocks.
    ASSERT_TRUE(wait_until([&] {
      int queued = 0;
      return ::ioctl(keep_open, FIONREAD, &queued) == 0 && queued >= 65536;
    }));
    ASSERT_EQ(::kill(static_cast<pid_t>(agent->pid()), way.signal), 0);
    auto code = agent->wait(5s);
    ASSERT_TRUE(code.has_value()) << "the agent ignored the signal";
    EXPECT_EQ(*code, way.code) << agent->err();
    if (way.code == 0) {
      EXPECT_NE(agent->err().find("TERMINATED:a"), std::string::npos) << agent->err();
    }
    ::close(keep_open);
    // Compared as a whole, not printed: each body is 100 KB.
    EXPECT_TRUE(undelivered() == bodies) << undelivered().size() << " of 3 undelivered";
    auto out = deliver_the_rest();
    for (const auto& body : bodies) EXPECT_EQ(count_of(out, body), 1u);
  }
}

// Random kills: `yalo send` and `yalo pulse` keep going while the agent is
// killed at moments nobody chose and restarted by its host. No message
// reported sent or queued and no pulse may be missing; repeats are counted.
// MAV_SOAK_MESSAGES sets the length (`make soak` runs 2,000).
TEST_F(DeathFromOutside, RandomKillSoakLosesNothing) {
  int messages = 120;
  if (auto text = std::getenv("MAV_SOAK_MESSAGES")) messages = std::max(1, std::atoi(text));
  std::atomic<bool> done{false};
  std::mutex agent_mutex;
  std::unique_ptr<Child> agent;
  std::vector<std::filesystem::path> outputs;
  std::atomic<int> kills{0};
  // The host: runs the agent again whenever it ends.
  std::thread host([&] {
    std::mt19937 random(12345);
    while (!done) {
      std::unique_ptr<Child> life;
      {
        std::lock_guard lock(agent_mutex);
        auto dir = root_ / ("soak-" + std::to_string(outputs.size()));
        std::filesystem::create_directories(dir);
        outputs.push_back(dir);
        agent = testing::start_agent("a", {"msg", "--poll-ms", "50"}, dir);
      }
      // Killed at a random moment of its life, unless it ends first.
      auto life_ms = std::chrono::milliseconds(std::uniform_int_distribution<int>(5, 400)(random));
      const auto ends = std::chrono::steady_clock::now() + life_ms;
      while (std::chrono::steady_clock::now() < ends && !agent->wait(0ms)) std::this_thread::sleep_for(2ms);
      std::lock_guard lock(agent_mutex);
      if (!agent->wait(0ms)) {
        agent->kill();
        ++kills;
      }
      agent->wait();
    }
  });
  std::vector<std::string> expected;
  int pulses = 0;
  for (int i = 0; i < messages; ++i) {
    auto body = "<soak-" + std::to_string(i) + ">";
    auto sent = run_yalo({"send", "a", body});
    ASSERT_EQ(sent.code, 0) << sent.err;
    expected.push_back(body);
    if (i % 10 == 0) {
      auto pulse = "<pulse-" + std::to_string(i) + ">";
      ASSERT_EQ(run_yalo({"pulse", "a", "+0", pulse}).code, 0);
      expected.push_back(pulse);
      ++pulses;
    }
  }
  done = true;
  host.join();
  // Agents without kills until nothing is left.
  for (int life = 0; life < 50; ++life) {
    auto rows = peek_undelivered("a", yalorium_);
    if (rows && rows->empty() && load_pulses(pulse_file_path("a")).entries.empty()) break;
    auto dir = root_ / ("rest-" + std::to_string(life));
    std::filesystem::create_directories(dir);
    outputs.push_back(dir);
    Child last(testing::yalo_exe(), {"poll", "a", "msg", "--poll-ms", "50"}, {}, dir);
    wait_until([&] { return last.wait(0ms).has_value() || (in_loop() && undelivered().empty()); }, 10s);
    if (!last.wait(0ms)) {
      testing::write_file(perch_.stop, "");
      last.wait();
    }
  }
  std::string seen;
  for (const auto& dir : outputs) {
    for (const auto& file : std::filesystem::directory_iterator(dir)) {
      if (file.path().extension() == ".out") seen += testing::read_file(file.path());
    }
  }
  int lost = 0;
  int repeated = 0;
  for (const auto& body : expected) {
    auto times = count_of(seen, body);
    if (times == 0) ++lost;
    if (times > 1) ++repeated;
  }
  std::printf("soak: %d messages, %d pulses, %d kills, %d lost, %d repeated\n", messages, pulses, kills.load(), lost,
              repeated);
  EXPECT_EQ(lost, 0);
  RecordProperty("kills", kills.load());
  RecordProperty("repeated", repeated);
}

}  // namespace
}  // namespace mav
