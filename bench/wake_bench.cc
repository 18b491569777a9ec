// How fast a running agent (`yalo poll`, slice 500 ms) acts on a change
// another party makes in its files (Linux only): `.idle-ready` made with a
// message queued → the message on its standard output; `.stop` made or
// `ready` deleted → its exit; `yalo pulse <id> +0` run → the pulse's row in
// the spool. Each is measured twice in one run: with the change
// notifications the agent waits on, and with them refused
// (MAV_FAULT_NO_WATCH), which is the loop that learns of files once a slice.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "bench_support.h"
#include "common/listener.h"
#include "common/perch.h"
#include "common/registry.h"
#include "common/spool.h"
#include "common/yalorium.h"
#include "platform/env.h"
#include "test_shortcuts.h"

extern char** environ;

namespace mav {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kId = "wake-bench";

enum Change { kIdleReady, kStop, kReadyDeleted, kPulseDueNow };

struct RunningAgent {
  pid_t pid = -1;
  std::filesystem::path out;
  ~RunningAgent() { end(); }
  void end() {
    if (pid <= 0) return;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    pid = -1;
  }
  bool exited() {
    if (pid <= 0) return true;
    if (::waitpid(pid, nullptr, WNOHANG) != pid) return false;
    pid = -1;
    return true;
  }
};

pid_t spawn(std::vector<std::string> args, const std::filesystem::path& out) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

// The agent `pid` is in its loop: registered under its own pid (not the row
// of the one killed before it) and showing itself idle.
bool in_loop(pid_t pid) {
  auto row = find_agent(yalorium_dir(), kId);
  return row && *row && (*row)->pid == static_cast<std::uint32_t>(pid) &&
         is_idle_ready(kId);
}

std::string text_of(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Puts the agent where the change has something to do; false when it
// cannot be brought there.
bool prepare(Change change) {
  if (change != kIdleReady && change != kPulseDueNow) return true;
  clear_idle_ready(kId);  // the message (or the pulse's row) stays in the spool
  if (change == kPulseDueNow) return true;
  auto row = find_agent(yalorium_dir(), kId);
  if (!row || !*row || !send_frame((*row)->address, "queued", 1000)) return false;
  return bench::wait_for(
      [] {
        auto rows = peek_undelivered(kId, yalorium_dir());
        return rows && !rows->empty();
      },
      5s);
}

// Makes the change and waits for the agent to act on it: the time between.
std::optional<Clock::duration> measure(Change change, RunningAgent& agent, const std::filesystem::path& dir) {
  const auto perch = perch_or_stop(yalorium_dir(), kId);
  const auto start = Clock::now();
  std::function<bool()> acted = [&] { return agent.exited(); };
  switch (change) {
    case kIdleReady:
      set_idle_ready(kId);
      acted = [&] { return text_of(agent.out).find("queued") != std::string::npos; };
      break;
    case kStop:
      (void)request_stop(perch);
      break;
    case kReadyDeleted:
      std::filesystem::remove(perch.ready);
      break;
    case kPulseDueNow: {
      pid_t pulse = spawn({MAV_YALO_EXE, "pulse", kId, "+0", "now"}, dir / "pulse.out");
      acted = [&] {
        auto rows = peek_undelivered(kId, yalorium_dir());
        return rows && !rows->empty();
      };
      bool done = bench::wait_for(acted, 5s);
      auto took = Clock::now() - start;
      if (pulse > 0) ::waitpid(pulse, nullptr, 0);
      if (!done) return std::nullopt;
      return took;
    }
  }
  if (!bench::wait_for(acted, 5s)) return std::nullopt;
  return Clock::now() - start;
}

// Args: the change, and whether the agent may watch its files (1) or has the
// notifications refused (0).
void BM_FileChangeToAction(benchmark::State& state) {
  const auto change = static_cast<Change>(state.range(0));
  const bool watched = state.range(1) != 0;
  bench::BenchHome home("mav-wake-bench");
  if (watched) {
    platform::unset_env("MAV_FAULT_NO_WATCH");
  } else {
    platform::set_env("MAV_FAULT_NO_WATCH", "1");
  }
  std::vector<double> ms;
  for (auto _ : state) {
    // The agent killed before may have left its idle marker; the new one's
    // own marker is what says it is in its loop.
    clear_idle_ready(kId);
    RunningAgent agent;
    agent.out = home.root / "agent.out";
    agent.pid = spawn({MAV_YALO_EXE, "poll", kId, "msg", "--force", "--poll-ms", "500"}, agent.out);
    if (agent.pid <= 0 || !bench::wait_for([&] { return in_loop(agent.pid); }, 10s) || !prepare(change)) {
      state.SkipWithError("agent did not start or could not be prepared");
      break;
    }
    auto took = measure(change, agent, home.root);
    if (!took) {
      state.SkipWithError("the agent did not act within 5 s");
      break;
    }
    ms.push_back(std::chrono::duration<double, std::milli>(*took).count());
  }
  platform::unset_env("MAV_FAULT_NO_WATCH");
  state.counters["p50_ms"] = bench::percentile(ms, 0.50);
  state.counters["p99_ms"] = bench::percentile(ms, 0.99);
  state.counters["max_ms"] = bench::percentile(ms, 1.0);
  state.counters["samples"] = static_cast<double>(ms.size());
}
BENCHMARK(BM_FileChangeToAction)
    ->ArgsProduct({{kIdleReady, kStop, kReadyDeleted, kPulseDueNow}, {1, 0}})
    ->ArgNames({"change", "watched"})
    ->Iterations(30)
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace mav
