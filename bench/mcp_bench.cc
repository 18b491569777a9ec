// `yalo mcp`: one tools/call round trip (list_alarms of an agent with ten
// pending pulses) on a running server, beside the same operation through the
// command line (`yalo pulses`, a process per call, as a host runs it); and a
// ping round trip on an idle server, beside the same while a send_message to
// an agent that does not read (held with SIGSTOP) is in flight.
#include <benchmark/benchmark.h>
#include <signal.h>

#include <string>
#include <vector>

#include "bench_support.h"
#include "common/perch.h"
#include "common/yalorium.h"
#include "yalo/pulse_file.h"

namespace mav {
namespace {

using bench::BenchHome;

constexpr int kCalls = 100;

void add_ten_pulses(const std::string& id) {
  for (int i = 0; i < 10; ++i) (void)add_pulse(id, 4000000000 + i, "pulse " + std::to_string(i));
}

// A `yalo mcp` child with its standard input and output on pipes.
struct McpServer {
  pid_t pid = -1;
  int to_server = -1;
  int from_server = -1;
  std::string pending;
  bool kill_at_end = false;

  bool start(const std::string& agent) {
    int in[2], out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0) return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, in[1]);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    std::vector<std::string> args = {MAV_YALO_EXE, "mcp", "--agent", agent};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    to_server = in[1];
    from_server = out[0];
    return spawned == 0;
  }

  bool send(const std::string& line) {
    std::string text = line + "\n";
    return ::write(to_server, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  }

  bool read_line(std::string& line) {
    for (;;) {
      if (auto end = pending.find('\n'); end != std::string::npos) {
        line = pending.substr(0, end);
        pending.erase(0, end + 1);
        return true;
      }
      char buffer[65536];
      ssize_t n = ::read(from_server, buffer, sizeof buffer);
      if (n <= 0) return false;
      pending.append(buffer, static_cast<std::size_t>(n));
    }
  }

  bool initialize() {
    std::string line;
    return send(R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-11-25","capabilities":{},"clientInfo":{"name":"bench","version":"1"}}})") &&
           read_line(line);
  }

  ~McpServer() {
    // A send still waiting on a stopped agent would hold the server up to
    // its time limit: the bench ends it instead.
    if (pid > 0 && kill_at_end) ::kill(pid, SIGKILL);
    if (to_server >= 0) ::close(to_server);
    if (from_server >= 0) ::close(from_server);
    if (pid > 0) ::waitpid(pid, nullptr, 0);
  }
};

void BM_McpListAlarmsRoundTrip(benchmark::State& state) {
  BenchHome home("mav-bench");
  add_ten_pulses("mcp-bench");
  McpServer server;
  std::string line;
  if (!server.start("mcp-bench") || !server.initialize()) {
    state.SkipWithError("the server did not start");
    return;
  }
  std::vector<double> delays;
  int id = 1;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    server.send(R"({"jsonrpc":"2.0","id":)" + std::to_string(id++) +
                R"(,"method":"tools/call","params":{"name":"list_alarms","arguments":{}}})");
    if (!server.read_line(line) || line.find("\"isError\":false") == std::string::npos) {
      state.SkipWithError("no list_alarms result");
      return;
    }
    delays.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  }
  state.counters["p50_ms"] = bench::percentile(delays, 0.50);
  state.counters["p99_ms"] = bench::percentile(delays, 0.99);
}
BENCHMARK(BM_McpListAlarmsRoundTrip)->Iterations(kCalls)->Unit(benchmark::kMillisecond);

// Ping round trips; replies to other requests (the send) are passed over.
void ping_round_trips(benchmark::State& state, McpServer& server) {
  std::vector<double> delays;
  int id = 1000;
  std::string line;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    std::string expected = R"("id":)" + std::to_string(id);
    server.send(R"({"jsonrpc":"2.0","id":)" + std::to_string(id++) + R"(,"method":"ping"})");
    do {
      if (!server.read_line(line)) {
        state.SkipWithError("no ping reply");
        return;
      }
    } while (line.find(expected) == std::string::npos);
    delays.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  }
  state.counters["p50_ms"] = bench::percentile(delays, 0.50);
  state.counters["p99_ms"] = bench::percentile(delays, 0.99);
  // A server that answers in turn holds up one ping for the whole send: the
  // worst one shows it where the 99th percentile of 100 may not.
  state.counters["max_ms"] = bench::percentile(delays, 1.0);
}

void BM_McpPingAlone(benchmark::State& state) {
  BenchHome home("mav-bench");
  McpServer server;
  if (!server.start("mcp-bench") || !server.initialize()) {
    state.SkipWithError("the server did not start");
    return;
  }
  ping_round_trips(state, server);
}
BENCHMARK(BM_McpPingAlone)->Iterations(kCalls)->Unit(benchmark::kMillisecond);

// The same pings while a send_message waits on a stopped agent (up to the
// sender's time limit, seconds beyond the pings).
void BM_McpPingDuringStalledSend(benchmark::State& state) {
  BenchHome home("mav-bench");
  pid_t agent = bench::spawn_quiet({MAV_YALO_EXE, "poll", "stopped", "msg", "--force", "--poll-ms", "100"});
  auto ready = perch_at(home.root / "home" / kYaloriumName, "stopped")->idle_ready;
  if (agent <= 0 || !bench::wait_for([&] { return std::filesystem::exists(ready); }, std::chrono::seconds(20))) {
    state.SkipWithError("the agent did not start");
    if (agent > 0) ::kill(agent, SIGKILL);
    return;
  }
  ::kill(agent, SIGSTOP);
  {
    McpServer server;
    server.kill_at_end = true;
    if (server.start("mcp-bench") && server.initialize() &&
        server.send(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"send_message","arguments":{"to":"stopped","text":"held"}}})")) {
      ping_round_trips(state, server);
    } else {
      state.SkipWithError("the server did not start");
    }
  }
  ::kill(agent, SIGKILL);
  ::kill(agent, SIGCONT);
  ::waitpid(agent, nullptr, 0);
}
BENCHMARK(BM_McpPingDuringStalledSend)->Iterations(kCalls)->Unit(benchmark::kMillisecond);

// The same listing through the command line: `yalo pulses` from exec to exit.
void BM_CliPulsesRun(benchmark::State& state) {
  BenchHome home("mav-bench");
  add_ten_pulses("mcp-bench");
  std::vector<double> delays;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    pid_t pid = bench::spawn_quiet({MAV_YALO_EXE, "pulses", "mcp-bench"});
    int status = 0;
    if (pid <= 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      state.SkipWithError("yalo pulses failed");
      return;
    }
    delays.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  }
  state.counters["p50_ms"] = bench::percentile(delays, 0.50);
  state.counters["p99_ms"] = bench::percentile(delays, 0.99);
}
BENCHMARK(BM_CliPulsesRun)->Iterations(kCalls)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace mav
