// A thin RAII layer over SQLite handles: a connection opened the way every
// store of this system opens its file (read-write, created, URI names, no
// per-connection mutex, WAL, 5000 ms busy time-out; a log that already holds
// frames is opened without the right to create it, so that commits do not
// sync the directory), and prepared statements with positional binding.
// Errors are SQLite's own texts.
//
// Thread-safety: a Db and its statements belong to one thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "common/result.h"

struct sqlite3;
struct sqlite3_stmt;

namespace mav::sqlite {

class Statement;

// How long a commit waits for the disk: kFull syncs the log at every commit,
// so a committed row survives a power loss; kNormal syncs only at
// checkpoints, so a power loss may take back the last commits (never
// corrupting the file).
enum class Sync { kFull, kNormal };

class Db {
 public:
  // Opens (creating when missing, private to the user) the database file and
  // applies the journal, sync and busy settings. The write-ahead log and its
  // index stay on disk between connections: without that, every connection
  // created both files and its close, being the last one, checkpointed (two
  // more syncs) and deleted them again. The log is copied into the database
  // and emptied only by a close that finds it longer than a few dozen pages,
  // so the next first connection, which rebuilds the index from the whole
  // log, never reads more than that.
  static Result<Db> open(const std::filesystem::path& file, Sync sync = Sync::kFull);

  Db(Db&& other) noexcept;
  Db& operator=(Db&& other) noexcept;
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;
  ~Db();

  Status exec(const char* sql);
  Result<Statement> prepare(const char* sql);
  sqlite3* handle() const { return db_; }
  // This connection's close leaves the log as it is, however long: for a
  // caller that must not wait for a checkpoint's syncs. Another connection's
  // close empties it.
  void keep_log_at_close() { keep_log_ = true; }
  // Copies a log longer than a few dozen pages into the database and empties
  // it, as a close does unless told to keep the log: for a connection that
  // stays open but must not leave a long log behind its commits.
  void empty_log_if_long();

 private:
  explicit Db(sqlite3* db);
  void close();
  sqlite3* db_ = nullptr;
  // Pages in the log after this connection's last commit, as SQLite reports
  // them; on the heap so the address given to SQLite survives a move.
  std::unique_ptr<int> log_pages_;
  bool keep_log_ = false;
};

class Statement {
 public:
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&&) = delete;
  Statement(const Statement&) = delete;
  ~Statement();

  Statement& bind(int index, std::int64_t value);
  Statement& bind(int index, std::string_view text);
  // Advances to the next row: true for a row, false when done.
  Result<bool> step();
  // Runs a statement that returns no rows.
  Status run();
  Status reset();

  std::int64_t int64_column(int index) const;
  std::string text_column(int index) const;

 private:
  friend class Db;
  Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  Error last_error() const;
  sqlite3* db_;
  sqlite3_stmt* stmt_;
  int bind_error_ = 0;
};

// Runs `work` inside BEGIN IMMEDIATE ... COMMIT; rolls back when it fails.
template <class Work>
auto in_transaction(Db& db, Work&& work) -> decltype(work()) {
  if (auto begun = db.exec("BEGIN IMMEDIATE"); !begun) return begun.error();
  auto result = work();
  if (!result) {
    (void)db.exec("ROLLBACK");
    return result;
  }
  if (auto committed = db.exec("COMMIT"); !committed) {
    (void)db.exec("ROLLBACK");
    return committed.error();
  }
  return result;
}

}  // namespace mav::sqlite
