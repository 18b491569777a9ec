// Pulse-file costs on a file of 10,000 pulses: load_pulses (the poll loop
// reloads the whole file whenever another writer changed it) and
// next_due_epoch over the loaded list (computed before every wait of the
// loop).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/process.h"
#include "test_shortcuts.h"
#include "yalo/pulse_firing.h"

namespace mav {
namespace {

namespace fs = std::filesystem;

constexpr int kPulses = 10'000;

// Half the pulses lie in the past and half in the future, interleaved, so
// next_due_epoch compares against both kinds.
std::vector<PulseEntry> sample_pulses() {
  auto now = static_cast<std::int64_t>(now_secs());
  std::vector<PulseEntry> entries;
  entries.reserve(kPulses);
  for (int i = 0; i < kPulses; ++i) {
    std::int64_t offset = 1 + (static_cast<std::int64_t>(i) * 7919) % 86'400;
    entries.push_back({i % 2 ? now + offset : now - offset, "check on job " + std::to_string(i) + " and report back"});
  }
  return entries;
}

class PulseFile {
 public:
  PulseFile()
      : dir_(fs::temp_directory_path() / ("mav-pulse-bench-" + std::to_string(platform::current_pid()))) {
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    ok_ = static_cast<bool>(save_pulses(path(), sample_pulses()));
  }
  ~PulseFile() {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  fs::path path() const { return dir_ / "bench.json"; }
  bool ok() const { return ok_; }

 private:
  fs::path dir_;
  bool ok_ = false;
};

void BM_LoadPulses10k(benchmark::State& state) {
  PulseFile file;
  if (!file.ok()) state.SkipWithError("could not write the pulse file");
  for (auto _ : state) {
    auto loaded = load_pulses(file.path());
    if (loaded.entries.size() != static_cast<std::size_t>(kPulses)) {
      state.SkipWithError("load_pulses lost pulses");
      break;
    }
    benchmark::DoNotOptimize(loaded.entries.data());
  }
  state.SetItemsProcessed(state.iterations() * kPulses);
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(fs::file_size(file.path())));
}
BENCHMARK(BM_LoadPulses10k)->Unit(benchmark::kMillisecond);

void BM_NextDueEpoch10k(benchmark::State& state) {
  PulseFile file;
  auto entries = load_pulses(file.path()).entries;
  if (entries.size() != static_cast<std::size_t>(kPulses)) state.SkipWithError("could not load the pulse file");
  for (auto _ : state) {
    auto next = next_due_epoch(entries);
    benchmark::DoNotOptimize(next);
  }
  state.SetItemsProcessed(state.iterations() * kPulses);
}
BENCHMARK(BM_NextDueEpoch10k)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace mav
