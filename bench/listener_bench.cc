// Peer messaging costs: one frame from a peer's connect to the text returned
// by the listener once the poller reports it, the owner check of one accepted connection,
// and one registry write per register_agent /
// unregister_agent call. Each benchmark also reports the median and the 99th
// percentile of its per-iteration times (counters median_us and p99_us), since
// a blocked agent loop notices the tail, not the mean.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <semaphore>
#include <string>
#include <thread>
#include <vector>

#include "common/listener.h"
#include "common/peer_trust.h"
#include "common/protocol.h"
#include "common/registry.h"
#include "bench_support.h"
#include "common/yalorium.h"
#include "platform/env.h"
#include "platform/net.h"
#include "platform/poller.h"
#include "platform/process.h"

namespace mav {
namespace {

using Clock = std::chrono::steady_clock;
using bench::Samples;

std::filesystem::path home_dir_of_process() {
  return std::filesystem::temp_directory_path() / ("mav-bench-" + std::to_string(platform::current_pid()));
}

void remove_bench_home() {
  std::error_code ec;
  std::filesystem::remove_all(home_dir_of_process(), ec);
}

// A private home for the process, so the registry starts as a fresh file.
void bench_home() {
  static const bool made = [] {
    auto dir = home_dir_of_process();
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    platform::set_env("MAV_HOME", dir.string());
    std::atexit(remove_bench_home);
    return true;
  }();
  (void)made;
}


// The agent waits in its poller on its own thread while a peer thread
// connects, sends one frame and closes; the time runs from just before the
// peer's connect until the agent holds the text.
void BM_FrameRoundTrip(benchmark::State& state) {
  bench_home();
  auto started = Listener::start();
  if (!started) {
    state.SkipWithError(started.error().message.c_str());
    return;
  }
  Listener listener(std::move(*started));
  platform::Poller poller;
  poller.add_listener(listener.socket());
  const std::string payload(static_cast<std::size_t>(state.range(0)), 'm');
  const std::string address = listener.address();

  std::binary_semaphore go(0);
  std::atomic<bool> stop{false};
  std::atomic<Clock::rep> connect_at{0};
  std::atomic<bool> peer_failed{false};
  std::thread peer([&] {
    for (;;) {
      go.acquire();
      if (stop) return;
      connect_at.store(Clock::now().time_since_epoch().count(), std::memory_order_release);
      if (!send_frame(address, payload, 5000)) peer_failed = true;
    }
  });

  Samples samples(static_cast<std::size_t>(state.max_iterations));
  for (auto _ : state) {
    go.release();
    std::optional<std::string> text;
    // A frame that is lost or late shows up as an error, not as a hang.
    auto give_up = Clock::now() + std::chrono::seconds(5);
    while (!text && Clock::now() < give_up && !peer_failed) {
      auto wait_end = std::min(give_up, Clock::now() + std::chrono::milliseconds(500));
      if (poller.wait(wait_end).by(platform::Source::kListener)) text = listener.accept_one();
    }
    auto done = Clock::now();
    listener.answer(true);  // the peer waits for this before its next frame
    if (!text || text->size() != payload.size()) {
      state.SkipWithError("the frame did not arrive");
      break;
    }
    auto elapsed = done - Clock::time_point(Clock::duration(connect_at.load(std::memory_order_acquire)));
    state.SetIterationTime(std::chrono::duration<double>(elapsed).count());
    samples.add(elapsed);
  }
  stop = true;
  go.release();
  peer.join();
  samples.report(state);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_FrameRoundTrip)->Arg(16)->Arg(64 << 10)->Iterations(3000)->UseManualTime()->Unit(benchmark::kMicrosecond);

// What the listener adds to every accepted connection before it reads: the
// lookup of the user behind the peer's end and the judgement. Connecting and
// accepting are not timed.
void BM_PeerOwnerCheck(benchmark::State& state) {
  auto listener = platform::Socket::listen_loopback();
  auto address = listener ? listener->local_address() : Result<std::string>(Error{"no listener"});
  if (!address) {
    state.SkipWithError(address.error().message.c_str());
    return;
  }
  const auto own = platform::current_user();
  Samples samples(static_cast<std::size_t>(state.max_iterations));
  for (auto _ : state) {
    state.PauseTiming();
    auto client = platform::Socket::connect_to(*address, 5000);
    auto accepted = listener->accept();
    state.ResumeTiming();
    if (!client || !accepted) {
      state.SkipWithError("Failed to connect");
      break;
    }
    auto t0 = Clock::now();
    auto judged = judge_peer(own, accepted->peer_owner());
    samples.add(Clock::now() - t0);
    if (judged.trust != Trust::kOwn) {
      state.SkipWithError(judged.reason.c_str());
      break;
    }
  }
  samples.report(state);
}
BENCHMARK(BM_PeerOwnerCheck)->Iterations(3000)->Unit(benchmark::kMicrosecond);

void BM_RegisterAgent(benchmark::State& state) {
  auto yalorium = (bench_home(), yalorium_dir());
  Samples samples(static_cast<std::size_t>(state.max_iterations));
  for (auto _ : state) {
    auto t0 = Clock::now();
    auto st = register_agent(yalorium, "bench-reg", "127.0.0.1:40000");
    samples.add(Clock::now() - t0);
    if (!st) {
      state.SkipWithError(st.error().message.c_str());
      break;
    }
  }
  samples.report(state);
}
BENCHMARK(BM_RegisterAgent)->Iterations(2000)->Unit(benchmark::kMicrosecond);

// Each call removes a row that exists; putting it back is not timed.
void BM_UnregisterAgent(benchmark::State& state) {
  auto yalorium = (bench_home(), yalorium_dir());
  Samples samples(static_cast<std::size_t>(state.max_iterations));
  for (auto _ : state) {
    state.PauseTiming();
    auto registered = register_agent(yalorium, "bench-unreg", "127.0.0.1:40001");
    state.ResumeTiming();
    auto t0 = Clock::now();
    auto st = unregister_agent(yalorium, "bench-unreg");
    samples.add(Clock::now() - t0);
    if (!registered || !st) {
      state.SkipWithError("registry write failed");
      break;
    }
  }
  samples.report(state);
}
BENCHMARK(BM_UnregisterAgent)->Iterations(2000)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace mav
