// Reference figures for the performance report: each operation that the other
// benches time through mav's own code, done here directly with the raw SQLite
// C API, nlohmann's parser or plain loopback sockets, in the same binary and
// the same run. The report (scripts/bench_report.py) sets each mav figure
// beside the one here, so that a slow disk or a loaded machine moves both and
// the ratio shows what mav's layers add. Every reference is kept deliberately
// minimal: no schema statements, no path checks, no locks, no validation.
//
// POSIX only, like the whole-agent benches (the bench binary is built for the
// native preset only).
#include <benchmark/benchmark.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <semaphore>
#include <sstream>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench_support.h"
#include "common/spool.h"
#include "test_shortcuts.h"
#include "yalo/pulse_file.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
// Per-call times reported as the listener benches report them (counters
// median_us, p99_us), and the idle floor read from /proc as the idle agent's
// is, so the rows compare like with like.
using mav::bench::cpu_seconds;
using mav::bench::Samples;
using mav::bench::status_kib;

// ---------------------------------------------------------------------------
// The idle floor's child. The idle reference starts this same executable
// again with kIdleFloorVar set; it then never reaches the benchmark runner:
// it only waits on a loopback listening socket in 500 ms slices, the least
// that an agent polling at that slice must do, until its parent kills it.
// A re-run of this binary (rather than a fork) gives a process whose memory
// is that of the loaded libraries alone, like a freshly started agent.
constexpr const char* kIdleFloorVar = "MAV_BENCH_IDLE_FLOOR_CHILD";

[[noreturn]] void idle_floor_child() {
  // The parent's benchmark may die without killing this child; the child
  // must not outlive it.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 16) != 0) _exit(1);
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 500) > 0) {
      int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (c >= 0) ::close(c);
    }
  }
}

// The process-start floor's child: it says one line on standard error and
// waits to be killed, as an agent after its READY line.
constexpr const char* kReadyFloorVar = "MAV_BENCH_READY_FLOOR_CHILD";

// Runs during static initialisation, before the benchmark runner's main.
const bool kIsFloorChild = [] {
  if (std::getenv(kIdleFloorVar) != nullptr) idle_floor_child();
  if (std::getenv(kReadyFloorVar) != nullptr) {
    (void)!::write(2, "READY\n", 6);
    ::pause();
    _exit(0);
  }
  return false;
}();

// ---------------------------------------------------------------------------
// Shared helpers.

class TempDir {
 public:
  explicit TempDir(const std::string& name)
      : dir_(fs::temp_directory_path() / ("mav-ref-bench-" + std::to_string(::getpid()) + "-" + name)) {
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  const fs::path& path() const { return dir_; }

 private:
  fs::path dir_;
};


// How a connection is set up: as mav's spool (log kept, emptied only by a
// close that finds it long, every commit synced), as its registry (the same,
// synced at checkpoints only), as the previous step had it (log kept and
// emptied by every close) or as every mav store was before the log was kept
// (SQLite's defaults: the log and its index created and deleted by every
// connection).
enum class Setup { kSpool, kRegistry, kEmptiedAtClose, kBefore };

// Pages in the log after the last commit of the connection open on this
// thread (the references open one at a time); raw_close reads it as mav's
// close does (src/common/sqlite_db.cc).
thread_local int log_pages = 0;
constexpr int kLogPagesBeforeCheckpoint = 64;

int record_log_pages(void*, sqlite3*, const char*, int pages) {
  log_pages = pages;
  return SQLITE_OK;
}

// A connection opened with the same flags and pragmas as the mav store named
// by `setup` (src/common/sqlite_db.cc): read-write, created, URI names, no
// mutex, busy time-out 5000 ms, WAL.
sqlite3* raw_open(const fs::path& file, Setup setup = Setup::kSpool) {
  sqlite3* db = nullptr;
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
  if (sqlite3_open_v2(file.c_str(), &db, flags, nullptr) != SQLITE_OK) {
    sqlite3_close_v2(db);
    return nullptr;
  }
  log_pages = 0;
  bool ok = sqlite3_exec(db, "PRAGMA busy_timeout = 5000", nullptr, nullptr, nullptr) == SQLITE_OK &&
            sqlite3_exec(db, "PRAGMA journal_mode = WAL", nullptr, nullptr, nullptr) == SQLITE_OK;
  if (ok && setup == Setup::kEmptiedAtClose) {
    int persist = 1;
    sqlite3_file_control(db, "main", SQLITE_FCNTL_PERSIST_WAL, &persist);
    ok = sqlite3_exec(db, "PRAGMA journal_size_limit = 0", nullptr, nullptr, nullptr) == SQLITE_OK &&
         sqlite3_exec(db, "PRAGMA synchronous = FULL", nullptr, nullptr, nullptr) == SQLITE_OK;
  }
  if (ok && (setup == Setup::kSpool || setup == Setup::kRegistry)) {
    sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    sqlite3_wal_hook(db, record_log_pages, nullptr);
    const char* sync = setup == Setup::kSpool ? "PRAGMA synchronous = FULL" : "PRAGMA synchronous = NORMAL";
    ok = sqlite3_exec(db, sync, nullptr, nullptr, nullptr) == SQLITE_OK;
  }
  if (!ok) {
    sqlite3_close_v2(db);
    return nullptr;
  }
  return db;
}

// Closes as mav closes: a log longer than the bound is emptied first.
void raw_close(sqlite3* db) {
  if (log_pages > kLogPagesBeforeCheckpoint) {
    (void)sqlite3_wal_checkpoint_v2(db, "main", SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
  }
  log_pages = 0;
  sqlite3_close_v2(db);
}

bool raw_exec(const fs::path& file, const char* sql) {
  sqlite3* db = raw_open(file);
  if (db == nullptr) return false;
  bool ok = sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
  raw_close(db);
  return ok;
}

// The tables as mav creates them (the spool's own schema, registry.cc);
// created once before timing, because the reference is the bare write, not
// mav's schema checks.
constexpr const char* kMessagesTable = mav::spool_schema::kMessages;
constexpr const char* kAgentsTable =
    "CREATE TABLE IF NOT EXISTS agents ("
    "id TEXT PRIMARY KEY, "
    "address TEXT NOT NULL, "
    "pid INTEGER NOT NULL, "
    "started TEXT NOT NULL)";

// The same message body as spool_bench.cc.
constexpr const char* kBody = "TIMED PULSE (2024-01-02T03:04:05+00:00): look at the build again";
constexpr int kQueuedRows = 10'000;

// One statement with bound values (in order) on a connection opened for
// this call alone, then closed: the shape of a mav write.
using Value = std::variant<std::string, std::int64_t>;

bool run(sqlite3* db, const char* sql, const std::vector<Value>& values) {
  if (db == nullptr) return false;
  sqlite3_stmt* stmt = nullptr;
  bool ok = sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) == SQLITE_OK;
  int index = 1;
  for (const auto& v : values) {
    if (!ok) break;
    if (const auto* t = std::get_if<std::string>(&v)) {
      ok = sqlite3_bind_text(stmt, index++, t->data(), static_cast<int>(t->size()), SQLITE_TRANSIENT) == SQLITE_OK;
    } else {
      ok = sqlite3_bind_int64(stmt, index++, std::get<std::int64_t>(v)) == SQLITE_OK;
    }
  }
  ok = ok && sqlite3_step(stmt) == SQLITE_DONE;
  sqlite3_finalize(stmt);
  return ok;
}

bool open_run_close(const fs::path& file, const char* sql, const std::vector<Value>& values,
                    Setup setup = Setup::kSpool) {
  sqlite3* db = raw_open(file, setup);
  if (db == nullptr) return false;
  bool ok = run(db, sql, values);
  raw_close(db);
  return ok;
}

std::int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// ---------------------------------------------------------------------------
// Spool and registry writes, one connection per call. Fewer iterations than
// the mav benches: each call waits on the disk's sync, and 500 samples give
// a stable median.

void BM_RefEnqueue(benchmark::State& state) {
  TempDir dir("enqueue");
  auto file = dir.path() / "spool.db";
  if (!raw_exec(file, kMessagesTable)) state.SkipWithError("could not create the table");
  Samples samples;
  for (auto _ : state) {
    auto t0 = Clock::now();
    bool ok = open_run_close(
        file, "INSERT INTO messages (from_id, body, created_at, ttl_seconds, deferred) VALUES (?1, ?2, ?3, ?4, 0)",
        {std::string("peer"), std::string(kBody), unix_now(), std::int64_t{0}});
    samples.add(Clock::now() - t0);
    if (!ok) {
      state.SkipWithError("insert failed");
      break;
    }
  }
  samples.report(state);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RefEnqueue)->Iterations(500)->Unit(benchmark::kMicrosecond);

// A former form of `enqueue`: a connection set up as `setup`, the schema
// statements when `schema` is true, the INSERT, the close and the marker file.
void former_enqueue(benchmark::State& state, const char* name, Setup setup, bool schema) {
  TempDir dir(name);
  auto file = dir.path() / "spool.db";
  const char* statements[] = {kMessagesTable, mav::spool_schema::kAddDelivered, mav::spool_schema::kAddDeferred};
  if (!schema && !raw_exec(file, kMessagesTable)) state.SkipWithError("could not create the table");
  for (auto _ : state) {
    sqlite3* db = raw_open(file, setup);
    bool ok = db != nullptr;
    if (ok) {
      if (schema) {
        for (const char* sql : statements) (void)sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
      }
      ok = run(db, "INSERT INTO messages (from_id, body, created_at, ttl_seconds, deferred) VALUES (?1, ?2, ?3, ?4, 0)",
               {std::string("peer"), std::string(kBody), unix_now(), std::int64_t{0}});
      raw_close(db);
    }
    std::ofstream(dir.path() / ".has-messages", std::ios::trunc);
    if (!ok) {
      state.SkipWithError("insert failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

// `enqueue` as it was before the log was kept between connections: SQLite's
// defaults (the log and its index born and deleted with every connection)
// and the three schema statements on every open.
void BM_RefEnqueueBefore(benchmark::State& state) { former_enqueue(state, "enqueue-before", Setup::kBefore, true); }
BENCHMARK(BM_RefEnqueueBefore)->Iterations(500)->Unit(benchmark::kMicrosecond);

// `enqueue` as the previous step left it: the log kept but emptied by every
// close (a checkpoint and its syncs per call); the schema check it had costs
// less than the statements and is left out.
void BM_RefEnqueueEmptiedAtClose(benchmark::State& state) {
  former_enqueue(state, "enqueue-emptied", Setup::kEmptiedAtClose, false);
}
BENCHMARK(BM_RefEnqueueEmptiedAtClose)->Iterations(500)->Unit(benchmark::kMicrosecond);

// The floor of a durable enqueue: one connection kept open, one INSERT
// committed (and synced) per iteration.
void BM_RefKeptOpenInsert(benchmark::State& state) {
  TempDir dir("kept-open");
  auto file = dir.path() / "spool.db";
  if (!raw_exec(file, kMessagesTable)) state.SkipWithError("could not create the table");
  sqlite3* db = raw_open(file, Setup::kSpool);
  for (auto _ : state) {
    if (!run(db, "INSERT INTO messages (from_id, body, created_at, ttl_seconds, deferred) VALUES (?1, ?2, ?3, ?4, 0)",
             {std::string("peer"), std::string(kBody), unix_now(), std::int64_t{0}})) {
      state.SkipWithError("insert failed");
      break;
    }
  }
  raw_close(db);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RefKeptOpenInsert)->Iterations(500)->Unit(benchmark::kMicrosecond);

constexpr const char* kRegister =
    "INSERT OR REPLACE INTO agents (id, address, pid, started) VALUES (?1, ?2, ?3, ?4)";
// A start time of the width mav writes; formatting it is not part of the
// reference, which is the bare registry write.
constexpr const char* kStarted = "2024-01-02T03:04:05-08:00";

void BM_RefRegister(benchmark::State& state) {
  TempDir dir("register");
  auto file = dir.path() / ".registry";
  if (!raw_exec(file, kAgentsTable)) state.SkipWithError("could not create the table");
  Samples samples;
  for (auto _ : state) {
    auto t0 = Clock::now();
    bool ok = open_run_close(file, kRegister,
                             {std::string("bench-reg"), std::string("127.0.0.1:40000"), std::int64_t{::getpid()},
                              std::string(kStarted)},
                             Setup::kRegistry);
    samples.add(Clock::now() - t0);
    if (!ok) {
      state.SkipWithError("insert failed");
      break;
    }
  }
  samples.report(state);
}
BENCHMARK(BM_RefRegister)->Iterations(500)->Unit(benchmark::kMicrosecond);

void BM_RefUnregister(benchmark::State& state) {
  TempDir dir("unregister");
  auto file = dir.path() / ".registry";
  if (!raw_exec(file, kAgentsTable)) state.SkipWithError("could not create the table");
  Samples samples;
  for (auto _ : state) {
    state.PauseTiming();
    bool put_back = open_run_close(file, kRegister,
                                   {std::string("bench-unreg"), std::string("127.0.0.1:40001"),
                                    std::int64_t{::getpid()}, std::string(kStarted)});
    state.ResumeTiming();
    auto t0 = Clock::now();
    bool ok = open_run_close(file, "DELETE FROM agents WHERE id = ?1", {std::string("bench-unreg")}, Setup::kRegistry);
    samples.add(Clock::now() - t0);
    if (!put_back || !ok) {
      state.SkipWithError("registry write failed");
      break;
    }
  }
  samples.report(state);
}
BENCHMARK(BM_RefUnregister)->Iterations(500)->Unit(benchmark::kMicrosecond);

// ---------------------------------------------------------------------------
// Draining 10,000 rows: one connection, BEGIN IMMEDIATE, the SELECT, one
// UPDATE per row, COMMIT, close; the texts are built as mav hands them on.

bool raw_refill(const fs::path& file, int rows) {
  sqlite3* db = raw_open(file);
  if (db == nullptr) return false;
  bool ok = sqlite3_exec(db, kMessagesTable, nullptr, nullptr, nullptr) == SQLITE_OK &&
            sqlite3_exec(db, "DELETE FROM messages", nullptr, nullptr, nullptr) == SQLITE_OK &&
            sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr) == SQLITE_OK;
  sqlite3_stmt* insert = nullptr;
  ok = ok && sqlite3_prepare_v2(db,
                                "INSERT INTO messages (from_id, body, created_at, ttl_seconds, deferred) "
                                "VALUES (?1, ?2, ?3, 0, 0)",
                                -1, &insert, nullptr) == SQLITE_OK;
  for (int i = 0; ok && i < rows; ++i) {
    sqlite3_reset(insert);
    const char* from = i % 2 ? "peer" : "";
    sqlite3_bind_text(insert, 1, from, -1, SQLITE_STATIC);
    sqlite3_bind_text(insert, 2, kBody, -1, SQLITE_STATIC);
    sqlite3_bind_int64(insert, 3, std::int64_t{1700000000} + i);
    ok = sqlite3_step(insert) == SQLITE_DONE;
  }
  sqlite3_finalize(insert);
  ok = ok && sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK;
  raw_close(db);
  return ok;
}

std::vector<std::string> raw_drain(const fs::path& file) {
  std::vector<std::string> texts;
  sqlite3* db = raw_open(file);
  if (db == nullptr) return texts;
  if (sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK) {
    raw_close(db);
    return texts;
  }
  std::vector<std::int64_t> ids;
  sqlite3_stmt* select = nullptr;
  sqlite3_prepare_v2(db, "SELECT id, from_id, body FROM messages WHERE delivered = 0 ORDER BY id ASC", -1, &select,
                     nullptr);
  while (sqlite3_step(select) == SQLITE_ROW) {
    ids.push_back(sqlite3_column_int64(select, 0));
    auto from = reinterpret_cast<const char*>(sqlite3_column_text(select, 1));
    auto body = reinterpret_cast<const char*>(sqlite3_column_text(select, 2));
    std::string text;
    if (from != nullptr && *from != '\0') text.append("__REPLY_TO__:").append(from).append("\n");
    text.append(body != nullptr ? body : "");
    texts.push_back(std::move(text));
  }
  sqlite3_finalize(select);
  sqlite3_stmt* mark = nullptr;
  sqlite3_prepare_v2(db, "UPDATE messages SET delivered = 1 WHERE id = ?1", -1, &mark, nullptr);
  for (auto id : ids) {
    sqlite3_reset(mark);
    sqlite3_bind_int64(mark, 1, id);
    if (sqlite3_step(mark) != SQLITE_DONE) {
      texts.clear();
      break;
    }
  }
  sqlite3_finalize(mark);
  if (sqlite3_exec(db, texts.empty() ? "ROLLBACK" : "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) texts.clear();
  raw_close(db);
  return texts;
}

void BM_RefDrain10kOneTransaction(benchmark::State& state) {
  TempDir dir("drain");
  auto file = dir.path() / "spool.db";
  for (auto _ : state) {
    state.PauseTiming();
    if (!raw_refill(file, kQueuedRows)) state.SkipWithError("refill failed");
    state.ResumeTiming();
    auto texts = raw_drain(file);
    if (texts.size() != static_cast<std::size_t>(kQueuedRows)) {
      state.SkipWithError("the drain did not return every row");
      break;
    }
    benchmark::DoNotOptimize(texts.data());
  }
  state.SetItemsProcessed(state.iterations() * kQueuedRows);
}
BENCHMARK(BM_RefDrain10kOneTransaction)->Unit(benchmark::kMillisecond);

// ---------------------------------------------------------------------------
// Pulses: the same 10,000-pulse file as pulse_bench.cc (same generator, and
// written by mav's own writer so that the bytes parsed are the same format),
// read and parsed with nlohmann's ordered_json (the type mav uses) and turned
// into the same entries; and the next-due scan over a plain array of epochs.

constexpr int kPulses = 10'000;

std::vector<mav::PulseEntry> sample_pulses() {
  auto now = unix_now();
  std::vector<mav::PulseEntry> entries;
  entries.reserve(kPulses);
  for (int i = 0; i < kPulses; ++i) {
    std::int64_t offset = 1 + (static_cast<std::int64_t>(i) * 7919) % 86'400;
    entries.push_back({i % 2 ? now + offset : now - offset, "check on job " + std::to_string(i) + " and report back"});
  }
  return entries;
}

void BM_RefParsePulses10k(benchmark::State& state) {
  TempDir dir("pulses");
  auto file = dir.path() / "bench.json";
  if (!mav::save_pulses(file, sample_pulses())) state.SkipWithError("could not write the pulse file");
  for (auto _ : state) {
    std::ifstream in(file, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto parsed = nlohmann::ordered_json::parse(text, nullptr, /*allow_exceptions=*/false);
    std::vector<std::pair<std::string, std::int64_t>> entries;
    entries.reserve(parsed.size());
    for (const auto& e : parsed) entries.emplace_back(e["message"].get<std::string>(), e["epoch"].get<std::int64_t>());
    if (entries.size() != static_cast<std::size_t>(kPulses)) {
      state.SkipWithError("the parse lost pulses");
      break;
    }
    benchmark::DoNotOptimize(entries.data());
  }
  state.SetItemsProcessed(state.iterations() * kPulses);
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(fs::file_size(file)));
}
BENCHMARK(BM_RefParsePulses10k)->Unit(benchmark::kMillisecond);

void BM_RefNextDueScan10k(benchmark::State& state) {
  std::vector<std::int64_t> epochs;
  for (const auto& e : sample_pulses()) epochs.push_back(e.epoch);
  for (auto _ : state) {
    auto now = unix_now();
    std::int64_t next = std::numeric_limits<std::int64_t>::max();
    // The rarely true test comes first and is marked so: the compiler then
    // branches (well predicted) instead of chaining a conditional move
    // through every element, which made the plain form twice as slow.
    for (auto epoch : epochs) {
      if (epoch < next && epoch > now) [[unlikely]] next = epoch;
    }
    benchmark::DoNotOptimize(next);
  }
  state.SetItemsProcessed(state.iterations() * kPulses);
}
BENCHMARK(BM_RefNextDueScan10k)->Unit(benchmark::kMicrosecond);

// ---------------------------------------------------------------------------
// A frame over raw loopback sockets: a peer thread connects (blocking),
// writes the 4-byte big-endian length and the payload, and closes; the
// receiving thread waits in poll() on the listening socket, accepts and reads
// the length and the payload. Timed like listener_bench.cc's round trip: from
// just before the peer's connect until the receiver holds the payload.

bool read_exactly(int fd, char* buffer, std::size_t size) {
  while (size > 0) {
    ssize_t n = ::recv(fd, buffer, size, 0);
    if (n <= 0) return false;
    buffer += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

void BM_RefFrameRoundTrip(benchmark::State& state) {
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener, 128) != 0 || ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    state.SkipWithError("could not listen on loopback");
    return;
  }
  const std::string payload(static_cast<std::size_t>(state.range(0)), 'm');

  std::binary_semaphore go(0);
  std::atomic<bool> stop{false};
  std::atomic<bool> peer_failed{false};
  std::atomic<Clock::rep> connect_at{0};
  std::thread peer([&] {
    for (;;) {
      go.acquire();
      if (stop) return;
      connect_at.store(Clock::now().time_since_epoch().count(), std::memory_order_release);
      int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        peer_failed = true;
        if (fd >= 0) ::close(fd);
        continue;
      }
      auto n = static_cast<std::uint32_t>(payload.size());
      unsigned char header[4] = {static_cast<unsigned char>(n >> 24), static_cast<unsigned char>(n >> 16),
                                 static_cast<unsigned char>(n >> 8), static_cast<unsigned char>(n)};
      iovec parts[2] = {{header, 4}, {const_cast<char*>(payload.data()), payload.size()}};
      std::size_t left = 4 + payload.size();
      int at = 0;
      while (left > 0) {
        ssize_t w = ::writev(fd, parts + at, 2 - at);
        if (w <= 0) {
          peer_failed = true;
          break;
        }
        left -= static_cast<std::size_t>(w);
        // Advance past what was written.
        while (at < 2 && static_cast<std::size_t>(w) >= parts[at].iov_len) {
          w -= static_cast<ssize_t>(parts[at].iov_len);
          parts[at].iov_len = 0;
          ++at;
        }
        if (at < 2) {
          parts[at].iov_base = static_cast<char*>(parts[at].iov_base) + w;
          parts[at].iov_len -= static_cast<std::size_t>(w);
        }
      }
      ::close(fd);
    }
  });

  Samples samples;
  std::string received;
  for (auto _ : state) {
    go.release();
    bool ok = false;
    pollfd p{listener, POLLIN, 0};
    if (!peer_failed && ::poll(&p, 1, 5000) == 1) {
      int c = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      unsigned char header[4];
      if (c >= 0 && read_exactly(c, reinterpret_cast<char*>(header), 4)) {
        std::uint32_t n = (std::uint32_t{header[0]} << 24) | (std::uint32_t{header[1]} << 16) |
                          (std::uint32_t{header[2]} << 8) | std::uint32_t{header[3]};
        received.assign(n, '\0');
        ok = n == payload.size() && read_exactly(c, received.data(), n);
      }
      if (c >= 0) ::close(c);
    }
    auto done = Clock::now();
    if (!ok) {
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
  ::close(listener);
  samples.report(state);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
// 4 bytes is the "ping" of the frame-to-delivery bench (the floor of that
// figure); 16 and 64 KiB match listener_bench.cc.
BENCHMARK(BM_RefFrameRoundTrip)
    ->Arg(4)
    ->Arg(16)
    ->Arg(64 << 10)
    ->Iterations(3000)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

// The floor of a peer message taken by an agent: a sender connects and writes
// the 4-byte frame, the receiver accepts, reads it, commits one INSERT on a
// connection kept open (one sync) and closes, and the sender sees the close,
// its receipt. One thread plays both ends (loopback connects and writes
// complete in the kernel), so no process switch is counted: a floor, below
// what any two processes can do.
void BM_RefFrameThenKeptOpenCommit(benchmark::State& state) {
  TempDir dir("frame-commit");
  auto file = dir.path() / "spool.db";
  if (!raw_exec(file, kMessagesTable)) state.SkipWithError("could not create the table");
  sqlite3* db = raw_open(file, Setup::kSpool);
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (db == nullptr || listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener, 128) != 0 || ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    state.SkipWithError("could not listen on loopback or open the spool");
  }
  const unsigned char frame[8] = {0, 0, 0, 4, 'p', 'i', 'n', 'g'};
  Samples samples;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    int sender = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    bool ok = sender >= 0 && ::connect(sender, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
              ::write(sender, frame, sizeof frame) == static_cast<ssize_t>(sizeof frame);
    int taken = ok ? ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC) : -1;
    char got[8];
    ok = taken >= 0 && read_exactly(taken, got, sizeof got) &&
         run(db, "INSERT INTO messages (from_id, body, created_at, ttl_seconds, deferred) VALUES (?1, ?2, ?3, ?4, 0)",
             {std::string(""), std::string(got + 4, 4), unix_now(), std::int64_t{0}});
    if (taken >= 0) ::close(taken);
    char end;
    ok = ok && ::read(sender, &end, 1) == 0;
    samples.add(Clock::now() - t0);
    if (sender >= 0) ::close(sender);
    if (!ok) {
      state.SkipWithError("the frame was not taken and committed");
      break;
    }
  }
  ::close(listener);
  if (db != nullptr) raw_close(db);
  samples.report(state);
}
BENCHMARK(BM_RefFrameThenKeptOpenCommit)->Iterations(500)->Unit(benchmark::kMicrosecond);

// ---------------------------------------------------------------------------
// The idle floor: CPU time and resident memory of the child described at the
// top, over the same span as agent_bench.cc's idle agent, read from /proc the
// same way (clock ticks of utime + stime; VmRSS, VmHWM).


void BM_RefIdleFloor(benchmark::State& state) {
  for (auto _ : state) {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
    env.emplace_back(std::string(kIdleFloorVar) + "=1");
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string exe = fs::read_symlink("/proc/self/exe").string();
    std::vector<char*> argv{exe.data(), nullptr};
    pid_t pid = -1;
    if (posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv.data(), envp.data()) != 0) {
      state.SkipWithError("could not start the idle child");
      return;
    }
    // Let it load and reach its loop before the span starts, as the agent
    // bench waits for its agent to register.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    double cpu_before = cpu_seconds(pid);
    std::this_thread::sleep_for(std::chrono::seconds(state.range(0)));
    double cpu = cpu_seconds(pid) - cpu_before;
    state.counters["cpu_ms"] = cpu * 1000.0;
    state.counters["cpu_percent"] = cpu * 100.0 / static_cast<double>(state.range(0));
    state.counters["rss_kib"] = status_kib(pid, "VmRSS");
    state.counters["peak_rss_kib"] = status_kib(pid, "VmHWM");
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
}
BENCHMARK(BM_RefIdleFloor)->Arg(60)->Iterations(1)->Unit(benchmark::kSecond);

// The floor of 50 agents firing a pulse in the same second: range(0)
// processes, each with files of its own in one directory, wake at the due
// second (as the agents' waits end there) and make the two durable writes a
// firing must make: a 4 KiB append synced as a spool commit syncs its log
// (the delay is taken here, where the agent bench sees the row's marker),
// then a small file written and synced as the pulse file is. range(1)
// rounds, as in load_bench.cc.
void BM_RefFiftyDurableWritesAtOnce(benchmark::State& state) {
  const auto processes = static_cast<int>(state.range(0));
  const auto rounds = static_cast<int>(state.range(1));
  const fs::path dir = fs::temp_directory_path() / ("mav-ref-fifty-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  std::vector<double> delays;
  for (auto _ : state) {
    for (int round = 0; round < rounds; ++round) {
      int pipe_fds[2];
      if (::pipe(pipe_fds) != 0) {
        state.SkipWithError("no pipe");
        return;
      }
      const auto due = std::chrono::system_clock::now().time_since_epoch() / std::chrono::seconds(1) + 2;
      std::vector<pid_t> children;
      for (int i = 0; i < processes; ++i) {
        pid_t pid = ::fork();
        if (pid != 0) {
          children.push_back(pid);
          continue;
        }
        const auto log = (dir / ("log-" + std::to_string(i))).string();
        const auto file = (dir / ("file-" + std::to_string(i))).string();
        int log_fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        std::string page(4096, 'x');
        timespec at{static_cast<time_t>(due), 0};
        while (::clock_nanosleep(CLOCK_REALTIME, TIMER_ABSTIME, &at, nullptr) == EINTR) {
        }
        bool written = ::write(log_fd, page.data(), page.size()) == static_cast<ssize_t>(page.size());
        written = written && ::fdatasync(log_fd) == 0;
        timespec now{};
        ::clock_gettime(CLOCK_REALTIME, &now);
        double ms = written ? (static_cast<double>(now.tv_sec - at.tv_sec) * 1e3 + now.tv_nsec / 1e6) : -1;
        int file_fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (::write(file_fd, page.data(), 64) == 64) (void)::fsync(file_fd);
        (void)!::write(pipe_fds[1], &ms, sizeof ms);
        ::_exit(0);
      }
      ::close(pipe_fds[1]);
      double ms = 0;
      while (::read(pipe_fds[0], &ms, sizeof ms) == static_cast<ssize_t>(sizeof ms)) {
        if (ms >= 0) delays.push_back(ms);
      }
      ::close(pipe_fds[0]);
      for (pid_t pid : children) ::waitpid(pid, nullptr, 0);
    }
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
  state.counters["samples"] = static_cast<double>(delays.size());
  state.counters["p50_ms"] = mav::bench::percentile(delays, 0.50);
  state.counters["p99_ms"] = mav::bench::percentile(delays, 0.99);
  state.counters["max_ms"] = mav::bench::percentile(delays, 1.0);
}
BENCHMARK(BM_RefFiftyDurableWritesAtOnce)->Args({50, 4})->Iterations(1)->Unit(benchmark::kSecond);

// The floor of `yalo poll` exec -> READY: this binary started again, up to
// the line it writes from its static initialisation.
void BM_RefExecToLine(benchmark::State& state) {
  std::vector<double> delays;
  for (auto _ : state) {
    double ms = mav::bench::ms_until_stderr_has({fs::read_symlink("/proc/self/exe").string()},
                                                mav::bench::environment_with({std::string(kReadyFloorVar) + "=1"}),
                                                "READY");
    if (ms < 0) {
      state.SkipWithError("no line from the child");
      return;
    }
    delays.push_back(ms);
  }
  state.counters["p50_ms"] = mav::bench::percentile(delays, 0.50);
  state.counters["p99_ms"] = mav::bench::percentile(delays, 0.99);
}
BENCHMARK(BM_RefExecToLine)->Iterations(50)->Unit(benchmark::kMillisecond);

// The references of `yalo --version`, from exec to exit, started the same
// way (posix_spawn, output to /dev/null): `true` (0), and a C++ program that
// loads yalo's shared libraries and prints a line (1, bench/floor).
void BM_RefTrueExec(benchmark::State& state) {
  std::vector<double> delays;
  std::string exe = state.range(0) == 0 ? "/bin/true" : MAV_EXEC_FLOOR_EXE;
  char* argv[] = {exe.data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    pid_t pid = -1;
    int status = 0;
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv, environ) != 0 || ::waitpid(pid, &status, 0) != pid ||
        !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      state.SkipWithError("the reference program failed");
      break;
    }
    delays.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  }
  posix_spawn_file_actions_destroy(&actions);
  state.counters["p50_ms"] = mav::bench::percentile(delays, 0.50);
  state.counters["p99_ms"] = mav::bench::percentile(delays, 0.99);
}
BENCHMARK(BM_RefTrueExec)->ArgName("linked")->Arg(0)->Arg(1)->Iterations(200)->Unit(benchmark::kMillisecond);

}  // namespace
