#include "common/sqlite_db.h"

#include <sqlite3.h>

#include <chrono>
#include <cstring>
#include <system_error>
#include <utility>

#include "platform/fs.h"
#include "platform/lock.h"

namespace mav::sqlite {
namespace {

Error db_error(sqlite3* db, int rc) {
  const char* text = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  return Error{std::string(text) + " (code " + std::to_string(rc) + ")"};
}

constexpr int kBusyTimeoutMs = 5000;

// A log beyond this many pages is copied into the database and emptied at
// close. Small enough that a first connection's rebuild of the index stays
// cheap, large enough that most closes copy nothing (a message is about three
// pages).
constexpr int kLogPagesBeforeCheckpoint = 64;

int record_log_pages(void* pages, sqlite3*, const char*, int in_log) {
  *static_cast<int*>(pages) = in_log;
  return SQLITE_OK;
}

// Switching a new file to WAL takes a read lock and then upgrades it to a
// write lock. SQLite answers a busy upgrade at once instead of calling the
// busy handler (two upgraders would otherwise wait for each other), so two
// agents opening a brand-new spool at the same moment got "database is
// locked" despite the busy time-out. The switch is retried for as long as
// the busy time-out would have waited.
Status switch_to_wal(sqlite3* db) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kBusyTimeoutMs);
  for (;;) {
    int rc = sqlite3_exec(db, "PRAGMA journal_mode = WAL", nullptr, nullptr, nullptr);
    if (rc == SQLITE_OK) return Status::Ok();
    if ((rc & 0xFF) != SQLITE_BUSY || std::chrono::steady_clock::now() >= deadline) return db_error(db, rc);
    sqlite3_sleep(5);
  }
}

// SQLite syncs the directory at the first commit of every connection that
// opened its log with the right to create it, which every connection does:
// with a connection per operation, each durable commit paid two syncs. The
// directory needs that sync only once the log's name is new. A log that
// already holds frames was written by a commit, whose connection synced the
// directory when the log was new, so such a log is opened without the right
// to create it and its commits sync only the log. An empty or missing log is
// opened as SQLite would (a commit syncs the directory); so is one that
// vanishes between the look and the open.
constexpr const char* kVfsName = "mav-log-kept";

// SQLite's default file system with the open above and the naming below;
// every other method is SQLite's own, given the same settings and data.
struct LogKeepingVfs {
  sqlite3_vfs vfs;  // first: SQLite hands back its address
  sqlite3_vfs* base;
};

bool log_has_frames(const char* utf8_name) {
  std::filesystem::path log(std::u8string(reinterpret_cast<const char8_t*>(utf8_name)));
  std::error_code ec;
  auto size = std::filesystem::file_size(log, ec);
  return !ec && size > 0;
}

int open_keeping_log(sqlite3_vfs* vfs, const char* name, sqlite3_file* file, int flags, int* out_flags) {
  sqlite3_vfs* base = reinterpret_cast<LogKeepingVfs*>(vfs)->base;
  bool creating_log = (flags & SQLITE_OPEN_WAL) != 0 && (flags & SQLITE_OPEN_CREATE) != 0;
  if (creating_log && name != nullptr && log_has_frames(name) &&
      base->xOpen(base, name, file, flags & ~SQLITE_OPEN_CREATE, out_flags) == SQLITE_OK) {
    return SQLITE_OK;
  }
  return base->xOpen(base, name, file, flags, out_flags);
}

// SQLite resolves every symbolic link in a database's name and opens the
// file, its log and its index by the result. A name that reaches the file
// through a directory held open (/proc/self/fd/<n>/spool.db) would so become
// the directory's present path again, which a rename above it can redirect;
// such a name is kept as given, so the kernel resolves it from the held
// directory at every open. Its log and index lie in that same directory,
// where SQLite looks for them beside the name.
int name_keeping_held(sqlite3_vfs* vfs, const char* name, int size, char* out) {
  sqlite3_vfs* base = reinterpret_cast<LogKeepingVfs*>(vfs)->base;
  if (name != nullptr &&
      platform::reaches_through_held_dir(std::filesystem::path(std::u8string(reinterpret_cast<const char8_t*>(name))))) {
    auto length = std::strlen(name);
    if (size < 0 || length + 1 > static_cast<std::size_t>(size)) return SQLITE_CANTOPEN;
    std::memcpy(out, name, length + 1);
    return SQLITE_OK;
  }
  return base->xFullPathname(base, name, size, out);
}

// Settings for the whole process, which SQLite takes only before its first
// use. A connection's page cache otherwise begins with a bulk allocation of
// 20 pages at its first statement, memory fresh to the process: about 0.2 ms
// of each of an agent's two connections at its start, for caches that hold a
// few pages. Without it pages are allocated as they are needed. Refused (and
// harmless) when something in the process used SQLite first.
void configure_sqlite_once() {
  static const bool configured = sqlite3_config(SQLITE_CONFIG_PAGECACHE, nullptr, 0, 0) == SQLITE_OK;
  (void)configured;
}

// The name to open connections with; null (SQLite's default) when the file
// system could not be registered.
const char* log_keeping_vfs() {
  static LogKeepingVfs wrapper{};
  static const char* name = []() -> const char* {
    sqlite3_vfs* base = sqlite3_vfs_find(nullptr);
    if (base == nullptr) return nullptr;
    wrapper.vfs = *base;
    wrapper.vfs.pNext = nullptr;
    wrapper.vfs.zName = kVfsName;
    wrapper.vfs.xOpen = open_keeping_log;
    wrapper.vfs.xFullPathname = name_keeping_held;
    wrapper.base = base;
    return sqlite3_vfs_register(&wrapper.vfs, 0) == SQLITE_OK ? kVfsName : nullptr;
  }();
  return name;
}

}  // namespace

std::vector<std::filesystem::path> database_companions(const std::filesystem::path& database) {
  std::vector<std::filesystem::path> out;
  for (const char* suffix : {"-wal", "-shm", "-journal"}) {
    auto companion = database;
    companion += suffix;
    out.push_back(std::move(companion));
  }
  return out;
}

Result<Db> Db::open(const std::filesystem::path& file, Sync sync) {
  // SQLite follows links and writes in place: a link, a second name or a
  // FIFO standing at the database or a companion would have it write over,
  // or wait on, a file of somebody else's choosing.
  // Companions come and go with every other connection's commits and
  // closes, so they are looked at without being opened.
  auto refused = [](const std::filesystem::path& name, const Error& why) {
    return Error{"Failed to open database " + name.string() + ": " + why.message};
  };
  if (auto plain = platform::check_plain_file(file); !plain) return refused(file, plain.error());
  for (const auto& companion : database_companions(file)) {
    if (auto plain = platform::check_plain_file_unopened(companion); !plain) return refused(companion, plain.error());
  }
  // Pre-creating the file keeps the database private; SQLite gives its -wal
  // and -shm companions the database file's permissions.
  std::error_code ec;
  if (!std::filesystem::exists(file, ec)) (void)platform::ensure_private_file(file);

  // With URI names allowed, a relative name that begins "file:" would be read
  // as a URI; "./" keeps every path a plain file name.
  std::string name = file.string();
  if (name.rfind("file:", 0) == 0) name = "./" + name;

  configure_sqlite_once();
  sqlite3* raw = nullptr;
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
  int rc = sqlite3_open_v2(name.c_str(), &raw, flags, log_keeping_vfs());
  Db db(raw);
  if (rc != SQLITE_OK) return db_error(raw, rc);
  // Without the naming above (a file system that could not be registered)
  // SQLite would have opened the held file by its present path.
  if (platform::reaches_through_held_dir(file)) {
    const char* opened = sqlite3_db_filename(raw, "main");
    if (opened == nullptr || name != opened) {
      return refused(file, Error{"SQLite opened it as " + std::string(opened ? opened : "nothing") +
                                 ", not through the directory held open"});
    }
  }
  // The busy time-out comes first: switching a new file to WAL needs a lock
  // that a concurrent opener may hold, and without the time-out that switch
  // fails at once with "database is locked".
  if (auto st = db.exec("PRAGMA busy_timeout = 5000"); !st) return st.error();
  if (auto st = switch_to_wal(db.handle()); !st) return st.error();
  // The close leaves the log and its index in place; close() decides when
  // the log is long enough to be emptied. The hook replaces SQLite's own
  // checkpoint after long commits, which would copy without emptying.
  sqlite3_db_config(db.handle(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  sqlite3_wal_hook(db.handle(), record_log_pages, db.log_pages_.get());
  if (auto st = db.exec(sync == Sync::kFull ? "PRAGMA synchronous = FULL" : "PRAGMA synchronous = NORMAL"); !st) {
    return st.error();
  }
  return db;
}

Db::Db(sqlite3* db) : db_(db), log_pages_(std::make_unique<int>(0)) {}

Db::Db(Db&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), log_pages_(std::move(other.log_pages_)), keep_log_(other.keep_log_) {}

Db& Db::operator=(Db&& other) noexcept {
  if (this != &other) {
    close();
    db_ = std::exchange(other.db_, nullptr);
    log_pages_ = std::move(other.log_pages_);
    keep_log_ = other.keep_log_;
  }
  return *this;
}

Db::~Db() { close(); }

void Db::empty_log_if_long() {
  // Emptying the log waits for the readers still in it, within the busy
  // time-out; when it cannot, the log stays whole and a later call tries
  // again. Every committed page is in the log either way.
  if (db_ != nullptr && log_pages_ != nullptr && *log_pages_ > kLogPagesBeforeCheckpoint) {
    if (sqlite3_wal_checkpoint_v2(db_, "main", SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr) == SQLITE_OK) {
      *log_pages_ = 0;
    }
  }
}

void Db::close() {
  if (db_ == nullptr) return;
  if (!keep_log_) empty_log_if_long();
  sqlite3_close_v2(db_);
  db_ = nullptr;
}

std::optional<CommitMark> Db::commit_mark() {
  // The pragma runs in a read transaction of its own, which is what brings
  // the version up to date with other connections' commits.
  auto query = prepare("PRAGMA data_version");
  if (!query) return std::nullopt;
  auto row = query->step();
  if (!row || !*row) return std::nullopt;
  return CommitMark{query->int64_column(0), sqlite3_total_changes64(db_)};
}

bool connections_may_stay_open() { return platform::held_files_can_be_deleted(); }

std::optional<FileStamp> file_stamp(const std::filesystem::path& database) {
  if (!platform::file_locks_belong_to_handles()) return std::nullopt;
  // The database header is its first 100 bytes; the log's is its first 32.
  constexpr std::size_t kDatabaseHeader = 100;
  constexpr std::size_t kLogHeader = 32;
  auto log = database_companions(database).front();
  FileStamp stamp;
  // Signatures before headers: a commit between the two reads shows in the
  // header, and one after both shows in the next stamp.
  stamp.database = platform::file_signature(database);
  stamp.log = platform::file_signature(log);
  if (!stamp.database) return std::nullopt;
  auto database_header = platform::read_file(database, kDatabaseHeader);
  if (!database_header) return std::nullopt;
  stamp.database_header = std::move(*database_header);
  if (stamp.log) {
    auto log_header = platform::read_file(log, kLogHeader);
    // The log was removed in between (a client with SQLite's defaults
    // closing last): the next stamp shows it gone.
    if (!log_header) return std::nullopt;
    stamp.log_header = std::move(*log_header);
  }
  return stamp;
}

Status Db::exec(const char* sql) {
  int rc = sqlite3_exec(db_, sql, nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return db_error(db_, rc);
  return Status::Ok();
}

Result<Statement> Db::prepare(const char* sql) {
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v2(db_, sql, -1, &stmt, nullptr);
  if (rc != SQLITE_OK) return db_error(db_, rc);
  return Statement(db_, stmt);
}

Statement::Statement(Statement&& other) noexcept
    : db_(other.db_), stmt_(std::exchange(other.stmt_, nullptr)), bind_error_(other.bind_error_) {}

Statement::~Statement() {
  if (stmt_ != nullptr) sqlite3_finalize(stmt_);
}

Statement& Statement::bind(int index, std::int64_t value) {
  int rc = sqlite3_bind_int64(stmt_, index, value);
  if (rc != SQLITE_OK && bind_error_ == 0) bind_error_ = rc;
  return *this;
}

Statement& Statement::bind(int index, std::string_view text) {
  int rc = sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  if (rc != SQLITE_OK && bind_error_ == 0) bind_error_ = rc;
  return *this;
}

Error Statement::last_error() const { return db_error(db_, sqlite3_errcode(db_)); }

Result<bool> Statement::step() {
  if (bind_error_ != 0) return db_error(db_, bind_error_);
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return db_error(db_, rc);
}

Status Statement::run() {
  auto stepped = step();
  if (!stepped) return stepped.error();
  return Status::Ok();
}

Status Statement::reset() {
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
  bind_error_ = 0;
  return Status::Ok();
}

std::int64_t Statement::int64_column(int index) const { return sqlite3_column_int64(stmt_, index); }

std::string Statement::text_column(int index) const {
  const auto* text = sqlite3_column_text(stmt_, index);
  int size = sqlite3_column_bytes(stmt_, index);
  return text == nullptr ? std::string() : std::string(reinterpret_cast<const char*>(text), size);
}

}  // namespace mav::sqlite
