// Crash safety of the agent: a real `yalo poll` process is killed with
// SIGKILL at seeded random moments, again and again, while pulses come due,
// `yalo send` queues messages and peers send frames, and is started again
// each time. After every kill, and once more at the end, the stores must
// show that nothing was lost and nothing doubled beyond what the kill itself
// explains.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include "common/listener.h"
#include "common/registry.h"
#include "common/spool.h"
#include "common/agent_record.h"
#include "common/perch.h"
#include "common/yalorium.h"
#include "platform/env.h"
#include "platform/process.h"
#include "spool_probe.h"
#include "test_shortcuts.h"
#include "test_support.h"
#include "yalo/pulse_file.h"

namespace mav {
namespace {

using namespace std::chrono_literals;
using testing::Child;
using testing::wait_until;
using Strings = std::vector<std::string>;

constexpr int kKills = 60;
// An agent marks itself idle as it starts and acts on that mark within
// milliseconds; the test takes the mark away every millisecond, yet some
// starts still end by a delivery, hence the room for starts.
constexpr int kMaxStarts = 6 * kKills;
constexpr int kLongestLifeMs = 400;

std::uint64_t choose_seed() {
  if (auto text = platform::get_env("MAV_TEST_SEED")) return std::stoull(*text);
  return std::random_device{}();
}

// What the producers did, as they saw it. A record is made only after the
// producer's own evidence (exit code, "queued"/"sent", a frame written
// whole), so every record taken before a check is binding for that check.
struct Ledger {
  std::mutex mu;
  Strings pulses;  // `yalo pulse` exited 0
  Strings queued;  // `yalo send` said "queued"
  Strings sent;    // `yalo send` said "sent"
  Strings frames;  // written whole to a registered listener, or queued once without a receipt
  Strings problems;

  void add(Strings& list, std::string text) {
    std::lock_guard lock(mu);
    list.push_back(std::move(text));
  }
  Strings copy(const Strings& list) {
    std::lock_guard lock(mu);
    return list;
  }
};

// Threads that run until their flag is set; an early return of the test
// still stops and joins them.
struct Actors {
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  void finish() {
    stop = true;
    for (auto& t : threads) {
      if (t.joinable()) t.join();
    }
  }
  ~Actors() { finish(); }
};

class CrashSafety : public testing::TempHome {
 protected:
  void SetUp() override {
    TempHome::SetUp();
    yalorium_ = yalorium_dir();
    perch_ = perch_at(yalorium_, id_).value();
    pulse_file_ = pulse_file_path(id_);
    out_dir_ = root_ / "agents";
    std::filesystem::create_directories(out_dir_);
  }

  std::vector<testing::StoredRow> rows() { return testing::all_spool_rows(perch_.spool); }

  std::set<std::string> pending_pulses() {
    std::set<std::string> texts;
    for (const auto& e : load_pulses(pulse_file_).entries) texts.insert(e.message);
    return texts;
  }

  // A killed agent leaves its pid in info.json; only when that pid has come
  // back to life (reused) would the duplicate check refuse the next start.
  std::unique_ptr<Child> start_agent(bool force) {
    auto recorded = read_info_pid(perch_.info);
    if (recorded && platform::process_alive(*recorded)) force = true;
    Strings args{"poll", id_, "msg", "--poll-ms", "50"};
    if (force) args.emplace_back("--force");
    return std::make_unique<Child>(testing::yalo_exe(), args, std::map<std::string, std::string>{}, out_dir_);
  }

  std::string id_ = "crash";
  std::filesystem::path yalorium_;
  Perch perch_;
  std::filesystem::path pulse_file_;
  std::filesystem::path out_dir_;
};

TEST_F(CrashSafety, AgentKilledAtRandomMomentsLosesAndDoublesNothing) {
  const auto seed = choose_seed();
  std::cout << "[ SEED     ] MAV_TEST_SEED=" << seed << "\n";
  RecordProperty("seed", std::to_string(seed));
  SCOPED_TRACE("MAV_TEST_SEED=" + std::to_string(seed));
  std::mt19937_64 rng(seed);

  // Both databases exist from the start, so that every look can check them.
  ASSERT_TRUE(open_spool(id_, yalorium_));
  ASSERT_TRUE(open_registry(yalorium_));

  Ledger ledger;
  Actors actors;
  Actors keep_busy;
  auto& stop = actors.stop;

  // Pulses due a while ago, now, or in a second.
  actors.threads.emplace_back([&, seed] {
    std::mt19937 local(static_cast<std::uint32_t>(seed ^ 0x9e3779b9u));
    const char* whens[] = {"1000", "+0", "+1"};
    for (int n = 0; !stop; ++n) {
      auto text = "pulse-" + std::to_string(n);
      auto run = testing::run_yalo({"pulse", id_, whens[local() % 3], text});
      if (run.code == 0) {
        ledger.add(ledger.pulses, text);
      } else {
        ledger.add(ledger.problems, "yalo pulse " + text + ": " + std::to_string(run.code) + " " + run.err);
      }
    }
  });
  // `yalo send`: by frame while an agent listens, else into the spool.
  actors.threads.emplace_back([&] {
    for (int n = 0; !stop; ++n) {
      auto text = "msg-" + std::to_string(n);
      auto run = testing::run_yalo({"send", id_, text, "--from", "tester"});
      if (run.code == 0 && run.err == "queued\n") {
        ledger.add(ledger.queued, text);
      } else if (run.code == 0 && run.err == "sent\n") {
        ledger.add(ledger.sent, text);
      } else {
        ledger.add(ledger.problems, "yalo send " + text + ": " + std::to_string(run.code) + " " + run.err);
      }
    }
  });
  // A peer sending frames to whatever address the registry gives, paced by
  // its frames reaching the spool or the agent being replaced.
  actors.threads.emplace_back([&] {
    for (int n = 0; !stop;) {
      auto row = find_agent(yalorium_, id_);
      if (!row || !*row) {
        wait_until([&] { return stop.load(); }, 50ms);
        continue;
      }
      const auto address = (*row)->address;
      // An idle agent hands a frame straight to its host and ends; keep it busy.
      clear_idle_ready(id_);
      auto text = "frame-" + std::to_string(n);
      // As `yalo send` does: a frame that reached the agent but got no
      // receipt is queued, stored once whether or not the agent kept it.
      ConnectionMark mark;
      if (send_frame(address, delivery_text("peer", text), 200, &mark)) {
        ledger.add(ledger.frames, text);
        ++n;
      } else if (!mark.key.empty()) {
        if (auto once = enqueue_once(id_, "peer", text, yalorium_, mark)) {
          ledger.add(ledger.frames, text);
        } else {
          ledger.add(ledger.problems, "queueing " + text + ": " + once.error().message);
        }
        ++n;
      }
      wait_until(
          [&] {
            if (stop) return true;
            auto now = find_agent(yalorium_, id_);
            if (!now || !*now || (*now)->address != address) return true;
            auto stored = rows();
            return std::any_of(stored.begin(), stored.end(), [&](const auto& r) { return r.body == text; });
          },
          300ms);
    }
  });
  // The agent delivers and ends whenever its perch is idle; keep it from
  // being idle so that most lives end by a kill.
  keep_busy.threads.emplace_back([&] {
    // Every millisecond: the agent acts on the mark within milliseconds.
    while (!keep_busy.stop) {
      clear_idle_ready(id_);
      std::this_thread::sleep_for(1ms);
    }
  });

  std::map<std::string, int> in_window;  // kills that fell between spool write and file rewrite
  // For each such kill, the pulses it left both spooled and pending with how
  // often each was spooled then: a later row of one of them is a repeat.
  std::vector<std::map<std::string, int>> windows;
  std::map<std::string, int> last_window;  // the previous look's
  int kills = 0;
  int kills_in_window = 0;
  int ended_by_themselves = 0;
  std::uniform_int_distribution<int> life_ms(0, kLongestLifeMs);

  // Every pulse added before the look is either fired or still pending;
  // every queued message is stored exactly once; both databases are sound.
  auto check_stores = [&](const std::string& when, bool killed) {
    auto pulses = ledger.copy(ledger.pulses);
    auto queued = ledger.copy(ledger.queued);
    auto stored = rows();
    auto pending = pending_pulses();
    auto fired = testing::fired_counts(stored);
    for (const auto& p : pulses) {
      EXPECT_TRUE(fired.count(p) || pending.count(p)) << p << " lost " << when;
    }
    // Spooled but still in the file: it fires again at the next start
    // unless that start finds it spooled.
    std::map<std::string, int> window;
    for (const auto& p : pending) {
      if (fired.count(p)) window[p] = fired[p];
    }
    // Only a kill opens a window. An agent may end by itself (a frame handed
    // to its host at once) before it settles an earlier kill's window: its
    // start-up firing leaves the window for a later try when it cannot
    // settle it, as while a reader keeps the spool's log from being written
    // through. The window is then as it was, already counted.
    bool inherited = true;
    for (const auto& [p, times] : window) {
      auto before = last_window.find(p);
      if (before != last_window.end() && before->second == times) continue;
      inherited = false;
      EXPECT_TRUE(killed) << p << " both fired and pending after an agent ended by itself " << when;
    }
    if (!window.empty() && (killed || !inherited)) {
      ++kills_in_window;
      for (const auto& [p, times] : window) ++in_window[p];
      windows.push_back(window);
    }
    last_window = std::move(window);
    std::map<std::string, int> bodies;
    for (const auto& r : stored) {
      if (r.from_id == "tester") ++bodies[r.body];
    }
    for (const auto& m : queued) EXPECT_EQ(bodies[m], 1) << m << " (queued) " << when;
    EXPECT_EQ(testing::integrity_of(perch_.spool), "ok") << when;
    EXPECT_EQ(testing::integrity_of(yalorium_ / kRegistryName), "ok") << when;
  };

  for (int start = 0; kills < kKills && start < kMaxStarts && !HasFailure(); ++start) {
    auto agent = start_agent(rng() % 3 == 0);
    auto life = std::chrono::milliseconds(life_ms(rng));
    auto code = agent->wait(life);
    bool killed = !code;
    if (killed) {
      agent->kill();
      code = agent->wait();
      ASSERT_TRUE(code) << "a killed agent did not end";
      ++kills;
    } else {
      // Ending by itself is a delivery to the host (the marker was seen
      // before it was cleared): exit 0 and nothing on the error stream.
      ++ended_by_themselves;
      EXPECT_EQ(*code, 0) << agent->err();
      EXPECT_EQ(agent->err().find("\u26a0"), std::string::npos) << agent->err();
    }
    check_stores("after start " + std::to_string(start) + (killed ? " (killed after " : " (ended within ") +
                     std::to_string(life.count()) + " ms)",
                 killed);
  }
  EXPECT_GE(kills, kKills);
  actors.finish();
  // A loss is already reported; a last agent could not make it whole.
  if (HasFailure()) return;

  // A last agent that is left alone fires whatever is still pending.
  auto all_settled = [&] {
    auto fired = testing::fired_counts(rows());
    auto pulses = ledger.copy(ledger.pulses);
    return pending_pulses().empty() &&
           std::all_of(pulses.begin(), pulses.end(), [&](const auto& p) { return fired.count(p) > 0; });
  };
  for (int attempt = 0; attempt < 3 && !all_settled(); ++attempt) {
    auto agent = start_agent(false);
    wait_until([&] { return all_settled() || agent->wait(0ms).has_value(); }, 20s);
    if (!agent->wait(0ms)) {
      // The agent may end by itself (a delivery) just before the stop comes,
      // which then finds nobody to stop; a refused stop is a fault only if
      // the agent goes on running.
      auto stopped = testing::run_yalo({"stop", id_});
      if (stopped.code != 0) {
        EXPECT_TRUE(agent->wait(10s).has_value()) << "stop refused: " << stopped.err;
      }
      EXPECT_EQ(agent->wait(), 0) << agent->err();
    }
  }
  keep_busy.finish();
  ASSERT_TRUE(all_settled()) << "pending: " << pending_pulses().size();

  auto stored = rows();
  auto fired = testing::fired_counts(stored);
  int refired = 0;
  for (const auto& p : ledger.copy(ledger.pulses)) {
    int windows = in_window.count(p) ? in_window[p] : 0;
    EXPECT_GE(fired[p], 1) << p;
    EXPECT_LE(fired[p], 1 + windows) << p << " fired more often than kills in its window explain";
    refired += std::max(0, fired[p] - 1);
  }
  // A kill left a repeat when one of the pulses in its window was spooled
  // again afterwards.
  int kills_repeated = static_cast<int>(std::count_if(windows.begin(), windows.end(), [&](const auto& window) {
    return std::any_of(window.begin(), window.end(), [&](const auto& p) { return fired[p.first] > p.second; });
  }));
  std::map<std::string, int> from_tester, from_peer;
  for (const auto& r : stored) {
    if (r.from_id == "tester") ++from_tester[r.body];
    if (r.from_id == "peer") ++from_peer[r.body];
  }
  for (const auto& m : ledger.copy(ledger.queued)) EXPECT_EQ(from_tester[m], 1) << m << " (queued)";
  // A receipt comes only once the frame is stored, and a frame without one
  // is queued once: every frame is stored exactly once.
  for (const auto& m : ledger.copy(ledger.sent)) EXPECT_EQ(from_tester[m], 1) << m << " (sent)";
  for (const auto& m : ledger.copy(ledger.frames)) EXPECT_EQ(from_peer[m], 1) << m << " (frame)";
  for (const auto& problem : ledger.copy(ledger.problems)) ADD_FAILURE() << problem;
  EXPECT_EQ(testing::integrity_of(perch_.spool), "ok");
  EXPECT_EQ(testing::integrity_of(yalorium_ / kRegistryName), "ok");

  int frames_stored = 0;
  for (const auto& [m, n] : from_peer) frames_stored += n;
  RecordProperty("kills", kills);
  RecordProperty("ended_by_themselves", ended_by_themselves);
  RecordProperty("pulses", static_cast<int>(ledger.copy(ledger.pulses).size()));
  RecordProperty("kills_in_window", kills_in_window);
  RecordProperty("kills_repeated", kills_repeated);
  RecordProperty("refired_after_kill", refired);
  RecordProperty("queued", static_cast<int>(ledger.copy(ledger.queued).size()));
  RecordProperty("sent", static_cast<int>(ledger.copy(ledger.sent).size()));
  RecordProperty("frames_sent", static_cast<int>(ledger.copy(ledger.frames).size()));
  RecordProperty("frames_stored", frames_stored);
  std::cout << "[ CRASHES  ] kills=" << kills << " kills_in_window=" << kills_in_window
            << " kills_repeated=" << kills_repeated
            << " ended_by_themselves=" << ended_by_themselves
            << " pulses=" << ledger.copy(ledger.pulses).size() << " refired_after_kill=" << refired
            << " queued=" << ledger.copy(ledger.queued).size() << " sent=" << ledger.copy(ledger.sent).size()
            << " frames=" << ledger.copy(ledger.frames).size() << " frames_stored=" << frames_stored << "\n";
}

// A listening socket on a given "127.0.0.1:port", closed with the object.
struct PortSquatter {
  explicit PortSquatter(const std::string& address) {
    auto colon = address.rfind(':');
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(std::stoi(address.substr(colon + 1))));
    ::inet_pton(AF_INET, address.substr(0, colon).c_str(), &addr.sin_addr);
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    listening = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd, 16) == 0;
  }
  ~PortSquatter() { ::close(fd); }
  bool has_connection() const {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 0) > 0;
  }
  int fd = -1;
  bool listening = false;
};

// A killed agent leaves its registry row behind, naming a port that any
// process may take next. A message sent to that agent must wait in its spool
// instead of going to whoever listens there now.
TEST_F(CrashSafety, SendToAKilledAgentQueuesEvenWhenItsPortIsTakenAgain) {
  auto agent = start_agent(true);
  ASSERT_TRUE(wait_until([&] { return testing::agent_ready(id_, agent->pid()); })) << agent->err();
  agent->kill();
  ASSERT_TRUE(agent->wait());
  auto stale = find_agent(yalorium_, id_);
  ASSERT_TRUE(stale && *stale) << "the killed agent's row is expected to stay";

  PortSquatter squatter((*stale)->address);
  ASSERT_TRUE(squatter.listening) << (*stale)->address;
  auto run = testing::run_yalo({"send", id_, "for the crashed agent", "--from", "tester"});
  EXPECT_EQ(run.code, 0) << run.err;
  EXPECT_EQ(run.err, "queued\n");
  EXPECT_FALSE(squatter.has_connection());
  auto stored = rows();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].from_id, "tester");
  EXPECT_EQ(stored[0].body, "for the crashed agent");
}

}  // namespace
}  // namespace mav
