// Load on real agents: many producers of pulses for one agent, many agents at
// once, and many senders to one agent. Every message and pulse must arrive
// exactly once; nothing here measures time (the 50-agent latency is a figure
// of bench/load_bench.cc).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/registry.h"
#include "common/perch.h"
#include "common/yalorium.h"
#include "platform/fs.h"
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

bool windows_build() { return platform::agent_executable_name() == "yalo.exe"; }

// Under ASan or TSan every process start maps the sanitizer's shadow memory
// and every exit runs its checks: about 100 ms of CPU each, ten times a plain
// start, which 2,000 sends on two cores turn into minutes.
constexpr bool sanitized_build() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return true;
#else
  return false;
#endif
}

class Load : public testing::TempHome {
 protected:
  void SetUp() override {
    TempHome::SetUp();
    yalorium_ = yalorium_dir();
    out_dir_ = root_ / "children";
    std::filesystem::create_directories(out_dir_);
  }

  // Started and in its loop, but not idle: what it receives and fires stays
  // in its spool instead of ending the loop with a delivery.
  std::unique_ptr<Child> start_busy_agent(const std::string& id, const std::string& poll_ms) {
    auto agent =
        testing::start_ready_agent(id, {"msg", "--poll-ms", poll_ms}, out_dir_, {}, testing::RowOf::kThisProcess, 30s);
    clear_idle_ready(id);
    return agent;
  }

  std::vector<testing::StoredRow> rows(const std::string& id) {
    return testing::all_spool_rows(perch_at(yalorium_, id)->spool);
  }

  void stop_agent(const std::string& id, Child& agent) {
    auto stopped = testing::run_yalo({"stop", id});
    EXPECT_EQ(stopped.code, 0) << stopped.err;
    EXPECT_EQ(agent.wait(30s), 0) << id << ": " << agent.err();
  }

  std::filesystem::path yalorium_;
  std::filesystem::path out_dir_;
};

// 8 producer processes add 250 pulses each to one agent's file while the
// agent fires them: the sidecar lock and the rewrite that keeps pulses added
// after the agent's load must let every one of the 2,000 fire exactly once.
TEST_F(Load, PulsesFromEightProducersWhileTheAgentFiresEachFireOnce) {
  constexpr int kProducers = 8;
  // The Windows build runs under wine, where each file lock and process start
  // is a round trip to wineserver: a fifth of the pulses fits ctest's limit.
  const int kEach = windows_build() ? 50 : 250;
  const std::string id = "target";
  auto agent = start_busy_agent(id, "100");

  std::vector<std::unique_ptr<Child>> producers;
  Strings added;
  for (int p = 0; p < kProducers; ++p) {
    auto prefix = "p" + std::to_string(p);
    producers.push_back(std::make_unique<Child>(MAV_LOAD_HELPER_EXE,
                                                Strings{"pulses", id, std::to_string(kEach), prefix},
                                                std::map<std::string, std::string>{}, out_dir_));
    for (int i = 0; i < kEach; ++i) added.push_back(prefix + "-" + std::to_string(i));
  }
  // One deadline for them all: each add waits for the disk's sync, so the
  // time is the producers' together, not any one's.
  const auto deadline = std::chrono::steady_clock::now() + 200s;
  for (auto& producer : producers) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    EXPECT_EQ(producer->wait(std::max(left, std::chrono::milliseconds(0))), 0) << producer->err();
  }

  const auto file = pulse_file_path(id);
  std::map<std::string, int> fired;
  EXPECT_TRUE(wait_until(
      [&] {
        fired = testing::fired_counts(rows(id));
        return fired.size() >= added.size() && load_pulses(file).entries.empty();
      },
      60s))
      << fired.size() << " of " << added.size() << " fired";
  fired = testing::fired_counts(rows(id));
  int missing = 0;
  int doubled = 0;
  for (const auto& m : added) {
    if (fired[m] == 0) ++missing;
    if (fired[m] > 1) ++doubled;
    EXPECT_EQ(fired[m], 1) << m;
    if (missing + doubled > 10) break;  // the counts below tell the rest
  }
  EXPECT_EQ(missing, 0);
  EXPECT_EQ(doubled, 0);
  EXPECT_EQ(fired.size(), added.size());
  EXPECT_EQ(agent->out(), "");
  stop_agent(id, *agent);
}

// 50 agents at once, each in its own process and perch: all register, each
// fires a pulse added after it started, and each stops on `.stop` with 0.
TEST_F(Load, FiftyAgentsAtOnceRegisterFireAndStop) {
  constexpr int kAgents = 50;
  Strings ids;
  std::vector<std::unique_ptr<Child>> agents;
  for (int i = 0; i < kAgents; ++i) {
    ids.push_back("fifty-" + std::to_string(i));
    agents.push_back(testing::start_agent(ids.back(), {"msg", "--poll-ms", "500"}, out_dir_));
  }
  std::vector<bool> ready(kAgents, false);
  EXPECT_TRUE(wait_until(
      [&] {
        for (int i = 0; i < kAgents; ++i) {
          if (!ready[i]) ready[i] = testing::agent_ready(ids[i], agents[i]->pid());
        }
        return std::all_of(ready.begin(), ready.end(), [](bool r) { return r; });
      },
      60s))
      << std::count(ready.begin(), ready.end(), true) << " of " << kAgents << " registered";
  auto listed = list_agents(yalorium_);
  ASSERT_TRUE(listed) << listed.error().message;
  EXPECT_EQ(listed->size(), static_cast<std::size_t>(kAgents));

  for (const auto& id : ids) {
    clear_idle_ready(id);
    ASSERT_TRUE(add_pulse(id, static_cast<std::int64_t>(now_secs()) + 1, "wake " + id));
  }
  std::vector<bool> fired(kAgents, false);
  EXPECT_TRUE(wait_until(
      [&] {
        for (int i = 0; i < kAgents; ++i) {
          if (!fired[i]) fired[i] = testing::fired_counts(rows(ids[i])).count("wake " + ids[i]) == 1;
        }
        return std::all_of(fired.begin(), fired.end(), [](bool f) { return f; });
      },
      60s))
      << std::count(fired.begin(), fired.end(), true) << " of " << kAgents << " fired";

  // Written as `yalo stop` writes it. Through the C++ library it is opened on
  // Windows so that nobody can delete it until it is closed: an agent that
  // saw it meanwhile stopped and left it behind.
  for (const auto& id : ids) ASSERT_TRUE(platform::write_private_file(perch_at(yalorium_, id)->stop, ""));
  for (int i = 0; i < kAgents; ++i) {
    EXPECT_EQ(agents[i]->wait(30s), 0) << ids[i] << ": " << agents[i]->err();
    EXPECT_EQ(agents[i]->out(), "") << ids[i];
    EXPECT_FALSE(path_exists(perch_at(yalorium_, ids[i])->stop)) << ids[i];
    EXPECT_EQ(testing::fired_counts(rows(ids[i])).size(), 1u) << ids[i];
  }
  listed = list_agents(yalorium_);
  ASSERT_TRUE(listed);
  EXPECT_TRUE(listed->empty());
}

// 20 `yalo send` processes, 100 messages each, to one agent that is not idle:
// each message reaches the spool exactly once, whether it went by frame or
// was queued because the agent could not take the connection.
TEST_F(Load, TwentySendersReachABusyAgentExactlyOnce) {
  constexpr int kSenders = 20;
  // Under wine 2,000 `yalo send` processes alone outlast ctest's limit, and
  // twenty wine processes starting at once on two cores can each take tens of
  // seconds before `main` runs, so a send gets far longer there to finish.
  // Sanitized processes start ten times slower: a quarter of the messages.
  const int kEach = windows_build() ? 10 : sanitized_build() ? 25 : 100;
  const auto send_limit = windows_build() ? 180s : 30s;
  const std::string id = "inbox";
  auto agent = start_busy_agent(id, "100");

  std::mutex mu;
  std::map<std::string, int> outcomes;
  Strings problems;
  std::vector<std::thread> senders;
  for (int s = 0; s < kSenders; ++s) {
    senders.emplace_back([&, s] {
      auto from = "sender-" + std::to_string(s);
      for (int i = 0; i < kEach; ++i) {
        auto run = testing::run_yalo({"send", id, "m" + std::to_string(s) + "-" + std::to_string(i), "--from", from},
                                     {}, send_limit);
        std::lock_guard lock(mu);
        if (run.code == 0 && (run.err == "sent\n" || run.err == "queued\n")) {
          ++outcomes[run.err.substr(0, run.err.size() - 1)];
        } else {
          auto code = run.timed_out ? std::string("still running after the limit") : std::to_string(run.code);
          problems.push_back(from + " #" + std::to_string(i) + ": " + code + " " + run.err);
        }
      }
    });
  }
  for (auto& t : senders) t.join();
  for (const auto& problem : problems) ADD_FAILURE() << problem;

  std::map<std::string, int> stored;
  auto count_stored = [&] {
    stored.clear();
    for (const auto& r : rows(id)) ++stored[r.from_id + "/" + r.body];
    return stored.size();
  };
  EXPECT_TRUE(wait_until([&] { return count_stored() >= static_cast<std::size_t>(kSenders * kEach); }, 90s))
      << stored.size() << " of " << kSenders * kEach << " stored";
  count_stored();
  int wrong = 0;
  for (int s = 0; s < kSenders; ++s) {
    for (int i = 0; i < kEach && wrong <= 10; ++i) {
      auto key = "sender-" + std::to_string(s) + "/m" + std::to_string(s) + "-" + std::to_string(i);
      if (stored[key] != 1) ++wrong;
      EXPECT_EQ(stored[key], 1) << key;
    }
  }
  EXPECT_EQ(stored.size(), static_cast<std::size_t>(kSenders * kEach));
  RecordProperty("sent", outcomes["sent"]);
  RecordProperty("queued", outcomes["queued"]);
  std::cout << "[ SENDS    ] sent=" << outcomes["sent"] << " queued=" << outcomes["queued"] << "\n";
  EXPECT_EQ(agent->out(), "");
  stop_agent(id, *agent);
}

}  // namespace
}  // namespace mav
