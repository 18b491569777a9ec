// Spool costs. `enqueue` per call: every call opens the file, applies the
// pragmas and the schema statements, inserts one row and closes; alone on the
// file, and beside a connection held open as a running agent holds one. Draining
// 10,000 queued rows: a drain of all of them marks them all in one transaction; beside it
// the same drain written the per-row autocommit way (one SELECT, then one
// UPDATE per row, each its own transaction and its own commit to the log),
// which is what a drain without the enclosing transaction costs.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <chrono>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "common/perch.h"
#include "common/spool.h"
#include "common/sqlite_db.h"
#include "common/yalorium.h"
#include "platform/process.h"

namespace mav {
namespace {

namespace fs = std::filesystem;

constexpr int kQueuedRows = 10'000;
constexpr const char* kAgent = "bench";
constexpr const char* kBody = "TIMED PULSE (2024-01-02T03:04:05+00:00): look at the build again";

// A private `yalorium` directory per benchmark, removed afterwards.
class BenchYalorium {
 public:
  explicit BenchYalorium(const std::string& name)
      : dir_(fs::temp_directory_path() /
             ("mav-spool-bench-" + std::to_string(platform::current_pid()) + "-" + name) / kYaloriumName) {
    fs::remove_all(dir_.parent_path());
    fs::create_directories(dir_);
  }
  ~BenchYalorium() {
    std::error_code ec;
    fs::remove_all(dir_.parent_path(), ec);
  }
  const fs::path& path() const { return dir_; }

 private:
  fs::path dir_;
};

// Replaces the spool's rows by `rows` undelivered ones, in one transaction so
// that the set-up stays short.
bool refill(const fs::path& yalorium, int rows) {
  auto db = open_spool(kAgent, yalorium);
  if (!db || !db->exec("DELETE FROM messages") || !db->exec("BEGIN")) return false;
  auto insert = db->prepare(
      "INSERT INTO messages (from_id, body, created_at, ttl_seconds, deferred) VALUES (?1, ?2, ?3, 0, 0)");
  if (!insert) return false;
  for (int i = 0; i < rows; ++i) {
    (void)insert->reset();
    std::string_view from = i % 2 ? "peer" : "";
    if (!insert->bind(1, from).bind(2, std::string_view(kBody)).bind(3, std::int64_t{1700000000} + i).run()) return false;
  }
  return static_cast<bool>(db->exec("COMMIT"));
}

// One `enqueue` into the spool under `yalorium` per iteration.
void enqueue_each_iteration(benchmark::State& state, const fs::path& yalorium) {
  for (auto _ : state) {
    if (!enqueue(kAgent, "peer", kBody, yalorium)) {
      state.SkipWithError("enqueue failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_Enqueue(benchmark::State& state) {
  BenchYalorium yal("enqueue");
  enqueue_each_iteration(state, yal.path());
}
BENCHMARK(BM_Enqueue)->Unit(benchmark::kMicrosecond);

// `enqueue` into the spool of a running agent, which holds a connection open
// on it: what `yalo send` pays when it queues for an agent that runs.
void BM_EnqueueWhileAgentHoldsSpool(benchmark::State& state) {
  BenchYalorium yal("enqueue-held");
  auto held = open_spool(kAgent, yal.path());
  if (!held) {
    state.SkipWithError("the spool could not be opened");
    return;
  }
  enqueue_each_iteration(state, yal.path());
}
BENCHMARK(BM_EnqueueWhileAgentHoldsSpool)->Unit(benchmark::kMicrosecond);

// Whether the cost of a call stays flat however many came before: 10,000
// enqueues into one spool, the mean of the first and of the last thousand,
// in wall time and in this thread's CPU time (the steadier reading when other
// work shares the disk).
void BM_Enqueue10kFlat(benchmark::State& state) {
  BenchYalorium yal("enqueue-10k");
  constexpr int kCalls = 10'000;
  std::vector<double> us, cpu_us;
  us.reserve(kCalls);
  cpu_us.reserve(kCalls);
  auto thread_cpu_us = [] {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_nsec) / 1e3;
  };
  for (auto _ : state) {
    for (int i = 0; i < kCalls; ++i) {
      auto t0 = std::chrono::steady_clock::now();
      double c0 = thread_cpu_us();
      if (!enqueue(kAgent, "peer", kBody, yal.path())) {
        state.SkipWithError("enqueue failed");
        return;
      }
      cpu_us.push_back(thread_cpu_us() - c0);
      us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
    }
  }
  auto mean = [](const std::vector<double>& v, std::size_t from) {
    double sum = 0;
    for (std::size_t i = from; i < from + 1000; ++i) sum += v[i];
    return sum / 1000.0;
  };
  state.counters["first_1k_us"] = mean(us, 0);
  state.counters["last_1k_us"] = mean(us, us.size() - 1000);
  state.counters["first_1k_cpu_us"] = mean(cpu_us, 0);
  state.counters["last_1k_cpu_us"] = mean(cpu_us, cpu_us.size() - 1000);
}
BENCHMARK(BM_Enqueue10kFlat)->Iterations(1)->Unit(benchmark::kSecond);

void BM_DrainAll10kOneTransaction(benchmark::State& state) {
  BenchYalorium yal("drain-all");
  for (auto _ : state) {
    state.PauseTiming();
    if (!refill(yal.path(), kQueuedRows)) state.SkipWithError("refill failed");
    state.ResumeTiming();
    auto drained = drain_rows(kAgent, yal.path(), DrainScope::kAll);
    if (!drained || drained->size() != static_cast<std::size_t>(kQueuedRows)) {
      state.SkipWithError("the drain did not return every row");
      break;
    }
    benchmark::DoNotOptimize(drained->data());
  }
  state.SetItemsProcessed(state.iterations() * kQueuedRows);
}
BENCHMARK(BM_DrainAll10kOneTransaction)->Unit(benchmark::kMillisecond);

// The per-row autocommit drain, with raw SQLite calls: the connection is
// opened as every spool connection is, the rows are read, and each is marked
// by its own UPDATE outside any transaction.
std::size_t drain_per_row_autocommit(const fs::path& yalorium) {
  auto file = perch_at(yalorium, kAgent)->spool.string();
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX,
                      nullptr) != SQLITE_OK) {
    sqlite3_close_v2(db);
    return 0;
  }
  sqlite3_exec(db, "PRAGMA busy_timeout = 5000", nullptr, nullptr, nullptr);
  sqlite3_exec(db, "PRAGMA journal_mode = WAL", nullptr, nullptr, nullptr);

  struct Row {
    std::int64_t id;
    std::string text;
  };
  std::vector<Row> rows;
  sqlite3_stmt* select = nullptr;
  sqlite3_prepare_v2(db, "SELECT id, from_id, body FROM messages WHERE delivered = 0 ORDER BY id ASC", -1, &select,
                     nullptr);
  while (sqlite3_step(select) == SQLITE_ROW) {
    auto text = [&](int col) {
      const auto* p = sqlite3_column_text(select, col);
      return std::string(p ? reinterpret_cast<const char*>(p) : "", sqlite3_column_bytes(select, col));
    };
    rows.push_back({sqlite3_column_int64(select, 0), delivery_text(text(1), text(2))});
  }
  sqlite3_finalize(select);

  sqlite3_stmt* mark = nullptr;
  sqlite3_prepare_v2(db, "UPDATE messages SET delivered = 1 WHERE id = ?1", -1, &mark, nullptr);
  std::size_t marked = 0;
  for (const auto& row : rows) {
    sqlite3_reset(mark);
    sqlite3_bind_int64(mark, 1, row.id);
    if (sqlite3_step(mark) != SQLITE_DONE) break;
    ++marked;
  }
  sqlite3_finalize(mark);
  sqlite3_close_v2(db);
  return marked;
}

void BM_DrainAll10kPerRowAutocommit(benchmark::State& state) {
  BenchYalorium yal("per-row");
  for (auto _ : state) {
    state.PauseTiming();
    if (!refill(yal.path(), kQueuedRows)) state.SkipWithError("refill failed");
    state.ResumeTiming();
    if (drain_per_row_autocommit(yal.path()) != static_cast<std::size_t>(kQueuedRows)) {
      state.SkipWithError("the per-row drain did not mark every row");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * kQueuedRows);
}
// Each UPDATE commits to the log on its own, so one iteration takes seconds.
BENCHMARK(BM_DrainAll10kPerRowAutocommit)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
}  // namespace mav
