// Whole-agent measurements on real `yalo poll` processes (Linux only):
// the delay from a pulse's due second to its "TIMED PULSE " row, from a peer's
// frame to its delivery on the agent's standard output, and the CPU time and
// resident memory of an idle agent (and the CPU time of a busy one with a
// message queued), exec to ready to serve, exec to exit of
// `yalo --version`. Percentiles are reported as counters.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/listener.h"
#include "common/registry.h"
#include "common/spool.h"
#include "common/perch.h"
#include "common/yalorium.h"
#include "bench_support.h"
#include "platform/fs.h"
#include "test_shortcuts.h"
#include "yalo/pulse_file.h"

extern char** environ;

namespace mav {
namespace {

using bench::BenchHome;
using bench::cpu_seconds;
using bench::environment_with;
using bench::ms_until_stderr_has;
using bench::percentile;
using bench::spawn_quiet;
using bench::status_kib;
using bench::wait_for;
using bench::wall_seconds;

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct Agent {
  pid_t pid = -1;
  std::filesystem::path out;
  ~Agent() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
};

void start_agent(Agent& agent, const std::filesystem::path& dir, const std::string& id, const std::string& poll_ms) {
  agent.out = dir / (id + ".out");
  std::vector<std::string> args{MAV_YALO_EXE, "poll", id, "msg", "--force", "--poll-ms", poll_ms};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, agent.out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn(&agent.pid, MAV_YALO_EXE, &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
}

bool registered(const std::string& id) {
  auto row = find_agent(yalorium_dir(), id);
  return row && *row && path_exists(perch_at(yalorium_dir(), id)->idle_ready);
}

void report(benchmark::State& state, const std::vector<double>& ms) {
  state.counters["p50_ms"] = percentile(ms, 0.50);
  state.counters["p99_ms"] = percentile(ms, 0.99);
  state.counters["max_ms"] = percentile(ms, 1.0);
  state.counters["samples"] = static_cast<double>(ms.size());
}

// Pulses due at successive seconds; each delay runs from the start of its
// due second to the moment its row is visible in the spool.
void BM_PulseDueToFired(benchmark::State& state) {
  const int pulses = static_cast<int>(state.range(0));
  BenchHome home("mav-bench");
  std::vector<double> delays;
  for (auto _ : state) {
    Agent agent;
    start_agent(agent, home.root, "pulse-bench", "500");
    if (!wait_for([] { return registered("pulse-bench"); }, 10s)) {
      state.SkipWithError("agent did not start");
      return;
    }
    clear_idle_ready("pulse-bench");  // keep fired rows in the spool
    auto first = static_cast<std::int64_t>(now_secs()) + 2;
    for (int i = 0; i < pulses; ++i) (void)add_pulse("pulse-bench", first + i, "p" + std::to_string(i));
    std::size_t seen = 0;
    auto yalorium = yalorium_dir();
    auto deadline = Clock::now() + std::chrono::seconds(pulses + 10);
    while (seen < static_cast<std::size_t>(pulses) && Clock::now() < deadline) {
      auto rows = peek_undelivered("pulse-bench", yalorium);
      double now = wall_seconds();
      if (rows) {
        for (; seen < rows->size(); ++seen) delays.push_back((now - static_cast<double>(first + seen)) * 1000.0);
      }
      std::this_thread::sleep_for(2ms);
    }
  }
  report(state, delays);
}
BENCHMARK(BM_PulseDueToFired)->Arg(50)->Iterations(1)->Unit(benchmark::kSecond);

// A frame sent to an idle agent, until the message is on its standard output;
// "confirm_*" is the sender's side: until the agent's close told it the frame
// was taken.
void BM_FrameToDelivery(benchmark::State& state) {
  BenchHome home("mav-bench");
  std::vector<double> delays;
  std::vector<double> confirms;
  for (auto _ : state) {
    Agent agent;
    start_agent(agent, home.root, "frame-bench", "500");
    if (!wait_for([] { return registered("frame-bench"); }, 10s)) {
      state.SkipWithError("agent did not start");
      return;
    }
    auto row = find_agent(yalorium_dir(), "frame-bench");
    auto start = Clock::now();
    (void)send_frame((*row)->address, "ping", 1000);
    confirms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    wait_for(
        [&] {
          std::ifstream in(agent.out);
          std::stringstream text;
          text << in.rdbuf();
          return text.str() == "ping";
        },
        5s);
    delays.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    ::waitpid(agent.pid, nullptr, 0);
    agent.pid = -1;
  }
  report(state, delays);
  state.counters["confirm_p50_ms"] = percentile(confirms, 0.50);
  state.counters["confirm_p99_ms"] = percentile(confirms, 0.99);
}
BENCHMARK(BM_FrameToDelivery)->Iterations(50)->Unit(benchmark::kMillisecond);


// From the exec of `yalo poll` to its READY line on standard error; each
// start takes over the perch the killed one left (--force).
void BM_PollExecToReady(benchmark::State& state) {
  BenchHome home("mav-bench");
  std::vector<double> delays;
  for (auto _ : state) {
    double ms = ms_until_stderr_has({MAV_YALO_EXE, "poll", "ready-bench", "msg", "--force", "--poll-ms", "500"},
                                    environment_with({}), "READY:ready-bench");
    if (ms < 0) {
      state.SkipWithError("no READY line");
      return;
    }
    delays.push_back(ms);
  }
  report(state, delays);
}
BENCHMARK(BM_PollExecToReady)->Iterations(50)->Unit(benchmark::kMillisecond);

// Waits on `fd` (inotify) until an event names `name`; false at `deadline`.
bool wait_for_created(int fd, const std::string& name, Clock::time_point deadline) {
  alignas(inotify_event) char buffer[4096];
  while (Clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (::poll(&p, 1, static_cast<int>(std::max<long long>(left, 1))) <= 0) continue;
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    for (ssize_t at = 0; n > 0 && at < n;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
      if (event->len > 0 && name == event->name) return true;
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    }
  }
  return false;
}

// From the exec of `yalo poll` until the agent is ready to serve: its registry
// row written and `.idle-ready` made (the row comes first), seen as the
// creation of `.idle-ready` in the perch. Each start takes over the perch the
// killed one left (--force).
void BM_PollExecToServing(benchmark::State& state) {
  BenchHome home("mav-bench");
  const std::string id = "serve-bench";
  const auto perch = perch_or_stop(yalorium_dir(), id);
  (void)platform::create_private_dirs(perch.dir);
  std::vector<double> delays;
  for (auto _ : state) {
    std::filesystem::remove(perch.idle_ready);
    int fd = ::inotify_init1(IN_CLOEXEC);
    if (fd < 0 || ::inotify_add_watch(fd, perch.dir.c_str(), IN_CREATE | IN_MOVED_TO) < 0) {
      state.SkipWithError("no inotify watch on the perch");
      return;
    }
    const auto start = Clock::now();
    pid_t pid = spawn_quiet({MAV_YALO_EXE, "poll", id, "msg", "--force", "--poll-ms", "500"});
    bool serving = pid > 0 && wait_for_created(fd, perch.idle_ready.filename().string(), start + 10s);
    const auto end = Clock::now();
    ::close(fd);
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    if (!serving) {
      state.SkipWithError("the agent never made .idle-ready");
      return;
    }
    delays.push_back(std::chrono::duration<double, std::milli>(end - start).count());
  }
  report(state, delays);
}
BENCHMARK(BM_PollExecToServing)->Iterations(50)->Unit(benchmark::kMillisecond);

// `yalo --version`, from exec to exit, what every command pays before its
// own work; the reference is `true` (bench/reference_bench.cc).
void BM_VersionExec(benchmark::State& state) {
  std::vector<double> delays;
  for (auto _ : state) {
    const auto start = Clock::now();
    pid_t pid = spawn_quiet({MAV_YALO_EXE, "--version"});
    int status = 0;
    if (pid <= 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      state.SkipWithError("yalo --version failed");
      return;
    }
    delays.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  report(state, delays);
}
BENCHMARK(BM_VersionExec)->Iterations(200)->Unit(benchmark::kMillisecond);

// The agent's CPU over the benchmark's span (its argument, in seconds).
void count_cpu_over_span(benchmark::State& state, pid_t pid) {
  double cpu_before = cpu_seconds(pid);
  std::this_thread::sleep_for(std::chrono::seconds(state.range(0)));
  double cpu = cpu_seconds(pid) - cpu_before;
  state.counters["cpu_ms"] = cpu * 1000.0;
  state.counters["cpu_percent"] = cpu * 100.0 / static_cast<double>(state.range(0));
}

// An idle agent over the given number of seconds (60 by default).
void BM_IdleAgent(benchmark::State& state) {
  BenchHome home("mav-bench");
  for (auto _ : state) {
    Agent agent;
    start_agent(agent, home.root, "idle-bench", "500");
    if (!wait_for([] { return registered("idle-bench"); }, 10s)) {
      state.SkipWithError("agent did not start");
      return;
    }
    count_cpu_over_span(state, agent.pid);
    state.counters["rss_kib"] = status_kib(agent.pid, "VmRSS");
    state.counters["peak_rss_kib"] = status_kib(agent.pid, "VmHWM");
  }
}
BENCHMARK(BM_IdleAgent)->Arg(60)->Iterations(1)->Unit(benchmark::kSecond);

// The same span for an agent whose host is busy (no `.idle-ready`) with one
// peer message queued, waiting for the host or its delivery timer: the
// commonest state of an agent, which should wait as the idle one does.
void BM_BusyAgentWithQueue(benchmark::State& state) {
  BenchHome home("mav-bench");
  for (auto _ : state) {
    Agent agent;
    start_agent(agent, home.root, "busy-bench", "500");
    if (!wait_for([] { return registered("busy-bench"); }, 10s)) {
      state.SkipWithError("agent did not start");
      return;
    }
    clear_idle_ready("busy-bench");
    auto row = find_agent(yalorium_dir(), "busy-bench");
    const auto queued = [] {
      auto rows = peek_undelivered("busy-bench", yalorium_dir());
      return rows && rows->size() == 1;
    };
    if (!row || !*row || !send_frame((*row)->address, "queued", 1000) || !wait_for(queued, 5s)) {
      state.SkipWithError("the message was not queued");
      return;
    }
    count_cpu_over_span(state, agent.pid);
  }
}
BENCHMARK(BM_BusyAgentWithQueue)->Arg(60)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
}  // namespace mav
