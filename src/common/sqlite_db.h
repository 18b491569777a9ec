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
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "platform/fs.h"

struct sqlite3;
struct sqlite3_stmt;

namespace mav::sqlite {

class Statement;

// Whether anything was committed to a database since the same connection last
// gave a mark: SQLite's data version, which moves with every commit of any
// other connection, in this process or another, and the connection's own
// count of changed rows, which moves with its own commits. Equal marks of
// one connection mean that nobody committed in between.
struct CommitMark {
  std::int64_t data_version = 0;
  std::int64_t own_changes = 0;
  bool operator==(const CommitMark&) const = default;
};

// The same question answered from outside SQLite, for a process that keeps
// no connection open between looks: the database file's and its log's
// identity, size, modification time and headers. A commit in the log appends
// to it (its size grows) or starts it over (new salts in its header); a
// commit in rollback mode, which any client may switch the file to, counts up
// the database header's change counter.
struct FileStamp {
  std::optional<platform::FileSignature> database;
  std::string database_header;
  std::optional<platform::FileSignature> log;
  std::string log_header;
  bool operator==(const FileStamp&) const = default;
};

// Reads the FileStamp of `database`; absent when it cannot be read whole.
// Only where a file lock belongs to the handle that took it (Windows): there
// the reader's own handles, closed again, drop nothing of what this process's
// connections hold. Elsewhere always absent: a POSIX process that closes any
// descriptor of a database file drops every lock its connections hold on it,
// and a client that then finds the file unlocked believes itself the last
// one, checkpoints and deletes the log that those connections still write to.
std::optional<FileStamp> file_stamp(const std::filesystem::path& database);

// The files SQLite keeps beside `database`: its write-ahead log, the log's
// index and the rollback journal.
std::vector<std::filesystem::path> database_companions(const std::filesystem::path& database);

// Whether a connection may stay open between uses of its file: only where a
// file held open can still be deleted by others (POSIX), so that a running
// agent never keeps its perch or its home from being deleted.
bool connections_may_stay_open();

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
  // Asked of SQLite itself (PRAGMA data_version): absent when it cannot answer.
  std::optional<CommitMark> commit_mark();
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
