// Fifty agents at once (Linux only): each runs in its own `yalo poll`
// process and perch with the default 500 ms poll slice; pulses added after
// the agents started come due for all of them in the same second, or, in the
// second bench, each in a second of its own beside the others. The delay
// runs from the start of the due second to the moment the agent's spool
// holds the fired row (seen through the `.has-messages` marker that every
// spool write leaves, created anew as the bench removes it before each
// round). The bench waits for the markers on inotify rather than looking for
// them every millisecond: fifty looks a millisecond took CPU from the agents
// on two cores right when they fire. Reported as counters: p50, p99 and max
// in milliseconds, the bound (poll slice plus 100 ms) and whether the p99 is
// within it.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "common/registry.h"
#include "common/spool.h"
#include "common/perch.h"
#include "common/yalorium.h"
#include "bench_support.h"
#include "platform/fs.h"
#include "test_shortcuts.h"
#include "yalo/pulse_file.h"


namespace mav {
namespace {

using bench::percentile;
using bench::wait_for;
using bench::wall_seconds;

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kPollMs = 500;
constexpr double kBoundMs = kPollMs + 100.0;

// The agents of one run; whatever still runs at the end is killed.
struct Fleet {
  std::vector<std::string> ids;
  std::vector<pid_t> pids;
  ~Fleet() {
    for (auto pid : pids) {
      if (pid > 0) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
      }
    }
  }
};

pid_t spawn_agent(const std::string& id) {
  return bench::spawn_quiet({MAV_YALO_EXE, "poll", id, "msg", "--force", "--poll-ms", std::to_string(kPollMs)});
}

// Creations of `.has-messages` in the agents' perches, as inotify reports
// them: the agent's index for each one.
class MarkerWatch {
 public:
  explicit MarkerWatch(const std::vector<Perch>& perches) : fd_(::inotify_init1(IN_CLOEXEC)) {
    for (std::size_t i = 0; i < perches.size() && fd_ >= 0; ++i) {
      marker_ = perches[i].has_messages.filename().string();
      int wd = ::inotify_add_watch(fd_, perches[i].dir.c_str(), IN_CREATE);
      if (wd < 0) {
        ::close(fd_);
        fd_ = -1;
        break;
      }
      agent_of_[wd] = static_cast<int>(i);
    }
  }
  ~MarkerWatch() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return fd_ >= 0; }

  // Waits up to `timeout` for events; the agents whose marker was created.
  std::vector<int> wait(std::chrono::milliseconds timeout) {
    std::vector<int> agents;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) != 1) return agents;
    alignas(inotify_event) char buffer[16384];
    auto length = ::read(fd_, buffer, sizeof buffer);
    for (ssize_t at = 0; at < length;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
      if (event->len > 0 && std::string_view(event->name) == marker_) {
        if (auto found = agent_of_.find(event->wd); found != agent_of_.end()) agents.push_back(found->second);
      }
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    }
    return agents;
  }

 private:
  int fd_;
  std::map<int, int> agent_of_;
  std::string marker_;
};

// Starts `agents` agents and waits until each is registered with its own
// process and idle-ready; then takes them out of idle, so that a fired pulse
// stays in the spool instead of ending the agent.
bool start_fleet(Fleet& fleet, int agents, const std::filesystem::path& yalorium) {
  for (int i = 0; i < agents; ++i) {
    fleet.ids.push_back("load-" + std::to_string(i));
    fleet.pids.push_back(spawn_agent(fleet.ids.back()));
  }
  bool all_up = wait_for(
      [&] {
        for (int i = 0; i < agents; ++i) {
          auto row = find_agent(yalorium, fleet.ids[i]);
          if (!row || !*row || (*row)->pid != static_cast<std::uint32_t>(fleet.pids[i]) ||
              !path_exists(perch_at(yalorium, fleet.ids[i])->idle_ready)) {
            return false;
          }
        }
        return true;
      },
      60s);
  if (!all_up) return false;
  for (const auto& id : fleet.ids) clear_idle_ready(id);
  return true;
}

std::vector<Perch> perches_of(const Fleet& fleet, const std::filesystem::path& yalorium) {
  std::vector<Perch> perches;
  for (const auto& id : fleet.ids) perches.push_back(perch_at(yalorium, id).value());
  return perches;
}

// Asks every agent to stop and waits for each to end; those that do not are
// left to the fleet's kill.
void stop_fleet(Fleet& fleet, const std::filesystem::path& yalorium) {
  for (const auto& id : fleet.ids) (void)platform::write_private_file(perch_at(yalorium, id)->stop, "");
  for (auto& pid : fleet.pids) {
    bool ended = wait_for([&] { return ::waitpid(pid, nullptr, WNOHANG) == pid; }, 10s);
    if (ended) pid = -1;
  }
}

void report(benchmark::State& state, const std::vector<double>& delays, int agents, int missed) {
  state.counters["agents"] = agents;
  state.counters["samples"] = static_cast<double>(delays.size());
  state.counters["missed"] = missed;
  state.counters["p50_ms"] = percentile(delays, 0.50);
  state.counters["p99_ms"] = percentile(delays, 0.99);
  state.counters["max_ms"] = percentile(delays, 1.0);
  state.counters["bound_ms"] = kBoundMs;
  state.counters["p99_within_bound"] = (missed == 0 && percentile(delays, 0.99) <= kBoundMs) ? 1 : 0;
}

// Waits until every agent's marker was created or `deadline` passed, adding
// for each agent the delay from its due second (`due_of(i)`) to the moment
// its marker was seen. Returns how many agents never fired.
int collect_delays(MarkerWatch& markers, int agents, Clock::time_point deadline,
                   const std::function<std::int64_t(int)>& due_of, std::vector<double>& delays) {
  std::vector<bool> seen(agents, false);
  int left = agents;
  while (left > 0 && Clock::now() < deadline) {
    auto created = markers.wait(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
    const double at = wall_seconds();
    for (int i : created) {
      if (seen[i]) continue;
      seen[i] = true;
      --left;
      delays.push_back((at - static_cast<double>(due_of(i))) * 1000.0);
    }
  }
  return left;
}

// The agents whose spool does not hold exactly `rows` undelivered rows.
int agents_without_rows(const Fleet& fleet, const std::filesystem::path& yalorium, std::size_t rows) {
  int wrong = 0;
  for (const auto& id : fleet.ids) {
    auto held = peek_undelivered(id, yalorium);
    if (!held || held->size() != rows) ++wrong;
  }
  return wrong;
}

// range(0) agents; range(1) rounds of one pulse per agent.
void BM_FiftyAgentsPulseLatency(benchmark::State& state) {
  const auto agents = static_cast<int>(state.range(0));
  const auto rounds = static_cast<int>(state.range(1));
  bench::BenchHome home("mav-load-bench");
  std::vector<double> delays;
  int missed = 0;
  for (auto _ : state) {
    Fleet fleet;
    const auto yalorium = yalorium_dir();
    if (!start_fleet(fleet, agents, yalorium)) {
      state.SkipWithError("not every agent registered");
      return;
    }
    MarkerWatch markers(perches_of(fleet, yalorium));
    if (!markers.ok()) {
      state.SkipWithError("no inotify watch on the perches");
      return;
    }

    for (int round = 0; round < rounds; ++round) {
      for (const auto& id : fleet.ids) std::filesystem::remove(perch_at(yalorium, id)->has_messages);
      const auto due = static_cast<std::int64_t>(now_secs()) + 2;
      const auto text = "round-" + std::to_string(round);
      for (const auto& id : fleet.ids) (void)add_pulse(id, due, text);
      missed += collect_delays(markers, agents, Clock::now() + 10s, [&](int) { return due; }, delays);
    }
    // Every agent fired each round's pulse once, and each stops on `.stop`.
    missed += agents_without_rows(fleet, yalorium, static_cast<std::size_t>(rounds));
    stop_fleet(fleet, yalorium);
  }
  report(state, delays, agents, missed);
}
BENCHMARK(BM_FiftyAgentsPulseLatency)->Args({50, 4})->Iterations(1)->Unit(benchmark::kSecond);

// The same fifty agents, each with one pulse of its own second: agent i's
// pulse comes due at the i-th second, so every firing happens while the
// other agents run but none in the same second as another. range(0) agents.
void BM_PulsesBesideFiftyAgents(benchmark::State& state) {
  const auto agents = static_cast<int>(state.range(0));
  bench::BenchHome home("mav-load-bench");
  std::vector<double> delays;
  int missed = 0;
  for (auto _ : state) {
    Fleet fleet;
    const auto yalorium = yalorium_dir();
    if (!start_fleet(fleet, agents, yalorium)) {
      state.SkipWithError("not every agent registered");
      return;
    }
    MarkerWatch markers(perches_of(fleet, yalorium));
    if (!markers.ok()) {
      state.SkipWithError("no inotify watch on the perches");
      return;
    }
    for (const auto& id : fleet.ids) std::filesystem::remove(perch_at(yalorium, id)->has_messages);
    const auto first = static_cast<std::int64_t>(now_secs()) + 2;
    for (int i = 0; i < agents; ++i) (void)add_pulse(fleet.ids[i], first + i, "own-second");
    missed += collect_delays(markers, agents, Clock::now() + std::chrono::seconds(agents + 10),
                             [&](int i) { return first + i; }, delays);
    // Every agent fired its pulse once.
    missed += agents_without_rows(fleet, yalorium, 1);
    stop_fleet(fleet, yalorium);
  }
  report(state, delays, agents, missed);
}
BENCHMARK(BM_PulsesBesideFiftyAgents)->Arg(50)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
}  // namespace mav
