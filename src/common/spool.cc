#include "common/spool.h"

#include <sqlite3.h>

#include <map>

#include "common/perch.h"
#include "platform/fs.h"

namespace mav {
namespace {

constexpr const char* kCreateTable =
    "CREATE TABLE IF NOT EXISTS messages ("
    "id INTEGER PRIMARY KEY AUTOINCREMENT, "
    "from_id TEXT NOT NULL, "
    "body TEXT NOT NULL, "
    "created_at INTEGER NOT NULL, "
    "ttl_seconds INTEGER NOT NULL DEFAULT 0, "
    "delivered INTEGER NOT NULL DEFAULT 0, "
    "deferred INTEGER NOT NULL DEFAULT 0)";
constexpr const char* kAddDelivered = "ALTER TABLE messages ADD COLUMN delivered INTEGER NOT NULL DEFAULT 0";
constexpr const char* kAddDeferred = "ALTER TABLE messages ADD COLUMN deferred INTEGER NOT NULL DEFAULT 0";
constexpr const char* kPurge = "DELETE FROM messages WHERE ttl_seconds > 0 AND created_at + ttl_seconds < ?1";
// Rows written here never expire and are never deferred; rows other clients
// write with a time to live are still counted, purged and drained by it.
constexpr const char* kInsert =
    "INSERT INTO messages (from_id, body, created_at, ttl_seconds, deferred) VALUES (?1, ?2, ?3, 0, 0)";
constexpr const char* kCount =
    "SELECT COUNT(*) FROM messages WHERE delivered = 0 AND deferred = 0 AND "
    "(ttl_seconds <= 0 OR created_at + ttl_seconds >= ?1)";
// Each selection of rows gives id, from_id, body and created_at.
constexpr const char* kSelectDeliverable =
    "SELECT id, from_id, body, created_at FROM messages WHERE delivered = 0 AND deferred = 0 ORDER BY id ASC";
constexpr const char* kSelectAll =
    "SELECT id, from_id, body, created_at FROM messages WHERE delivered = 0 ORDER BY id ASC";
constexpr const char* kSelectBefore =
    "SELECT id, from_id, body, created_at FROM messages WHERE delivered = 0 AND id < ?1 ORDER BY id ASC";
// A negative limit is no limit.
constexpr const char* kSelectHistory =
    "SELECT id, from_id, body, created_at, delivered FROM messages ORDER BY id DESC LIMIT ?1";
constexpr const char* kLastRowId = "SELECT COALESCE(MAX(id), 0) FROM messages";
constexpr const char* kCountRowsAfter =
    "SELECT COUNT(*) FROM messages WHERE id > ?1 AND from_id = ?2 AND body = ?3";
// FULL waits for a writer to finish and leaves the log synced and copied into
// the synced database file; its first column is 1 when it could not finish.
constexpr const char* kCheckpoint = "PRAGMA wal_checkpoint(FULL)";
// Which connection brought which row, kept an hour: long enough for any
// sender to have given up on a connection and queued its message.
constexpr const char* kCreateReceipts =
    "CREATE TABLE IF NOT EXISTS receipts ("
    "connection TEXT NOT NULL, "
    "message_id INTEGER NOT NULL, "
    "created_ms INTEGER NOT NULL)";
constexpr const char* kFindReceipt =
    "SELECT message_id FROM receipts WHERE connection = ?1 AND created_ms >= ?2 LIMIT 1";
constexpr const char* kAddReceipt = "INSERT INTO receipts (connection, message_id, created_ms) VALUES (?1, ?2, ?3)";
constexpr const char* kForgetReceipts = "DELETE FROM receipts WHERE created_ms < ?1";
constexpr std::int64_t kReceiptLifeMs = 3600 * 1000;
constexpr const char* kMarkDelivered = "UPDATE messages SET delivered = 1 WHERE id = ?1";
constexpr const char* kMarkUndelivered = "UPDATE messages SET delivered = 0 WHERE id = ?1";

// The spool's database file (Perch::spool) is used only by this module, and
// only SQLite opens it (sqlite::Db), so no look of this process drops the
// locks of a connection it holds on the file.


// True when the table has every column this code uses; the schema
// statements then change nothing, and one prepare costs less than running them.
bool schema_is_current(sqlite::Db& db) {
  return static_cast<bool>(db.prepare("SELECT delivered, deferred, ttl_seconds FROM messages LIMIT 0")) &&
         static_cast<bool>(db.prepare("SELECT connection, message_id, created_ms FROM receipts LIMIT 0"));
}

// Every row of `select` (one of the selections above); `bound`, when given,
// is its parameter ?1.
Result<std::vector<SpoolRow>> select_rows(sqlite::Db& db, const char* select,
                                          std::optional<std::int64_t> bound = std::nullopt) {
  auto query = db.prepare(select);
  if (!query) return query.error();
  if (bound) query->bind(1, *bound);
  std::vector<SpoolRow> rows;
  for (;;) {
    auto row = query->step();
    if (!row) return row.error();
    if (!*row) break;
    rows.push_back({query->int64_column(0), query->text_column(1), query->text_column(2), query->int64_column(3)});
  }
  return rows;
}

Status insert_one(sqlite::Statement& insert, std::string_view from_id, std::string_view body) {
  return insert.bind(1, from_id).bind(2, body).bind(3, unix_now_secs()).run();
}

// Sets `delivered` of every row to `mark` (one of the two statements above).
Status mark_rows(sqlite::Db& db, const char* mark_statement, const std::vector<SpoolRow>& rows) {
  auto mark = db.prepare(mark_statement);
  if (!mark) return mark.error();
  for (const auto& r : rows) {
    (void)mark->reset();
    if (auto marked = mark->bind(1, r.id).run(); !marked) return marked;
  }
  return Status::Ok();
}

// mark_rows in a transaction of its own on a new connection.
Status mark_all(std::string_view id, const std::filesystem::path& yalorium, const char* mark_statement,
                const std::vector<SpoolRow>& rows) {
  if (rows.empty()) return Status::Ok();
  auto db = open_spool(id, yalorium);
  if (!db) return db.error();
  auto marked = sqlite::in_transaction(*db, [&]() -> Result<Unit> {
    if (auto done = mark_rows(*db, mark_statement, rows); !done) return done.error();
    return Unit{};
  });
  if (!marked) return marked.error();
  return Status::Ok();
}

// Reads every row of `select` and marks each delivered, all in one
// transaction, so a failure part-way marks nothing and loses no text.
Result<std::vector<SpoolRow>> drain_on(sqlite::Db& db, const char* select, Marking marking = Marking::kAtOnce) {
  if (auto purged = purge_expired(db); !purged) return purged.error();
  return sqlite::in_transaction(db, [&]() -> Result<std::vector<SpoolRow>> {
    auto rows = select_rows(db, select);
    if (!rows) return rows.error();
    if (marking == Marking::kAfterWrite) return rows;
    if (auto marked = mark_rows(db, kMarkDelivered, *rows); !marked) return marked.error();
    return rows;
  });
}

const char* drain_select(DrainScope scope) { return scope == DrainScope::kAll ? kSelectAll : kSelectDeliverable; }

// True when rows after `after_id` from `from_id` hold every one of `bodies`.
Result<bool> holds_rows(sqlite::Db& db, std::int64_t after_id, std::string_view from_id,
                        const std::vector<std::string>& bodies) {
  std::map<std::string_view, std::int64_t> wanted;
  for (const auto& body : bodies) ++wanted[body];
  auto count = db.prepare(kCountRowsAfter);
  if (!count) return count.error();
  for (const auto& [body, times] : wanted) {
    (void)count->reset();
    auto row = count->bind(1, after_id).bind(2, from_id).bind(3, body).step();
    if (!row) return row.error();
    if (!*row || count->int64_column(0) < times) return false;
  }
  return true;
}

// The perch is created when missing and must be this user's alone.
Result<sqlite::Db> open_spool_in(const Perch& perch) {
  if (!path_exists(perch.dir)) {
    if (auto made = platform::create_private_dirs(perch.dir); !made) {
      return Error{"Failed to create perch " + perch.dir.string() + ": " + made.error().message};
    }
  }
  if (auto own = check_perch(perch.dir); !own) return own.error();
  // A message that enqueue reports stored must survive a power loss: every
  // commit waits for the disk.
  auto db = sqlite::Db::open(perch.spool, sqlite::Sync::kFull);
  if (!db) return db.error();
  if (schema_is_current(*db)) return db;
  if (auto created = db->exec(kCreateTable); !created) return created.error();
  if (auto created = db->exec(kCreateReceipts); !created) return created.error();
  // These fail with "duplicate column" on every current spool; on an older
  // table they add the columns, and old rows read 0 in them.
  (void)db->exec(kAddDelivered);
  (void)db->exec(kAddDeferred);
  return db;
}

}  // namespace

std::string delivery_text(std::string_view from_id, std::string_view body) {
  if (from_id.empty()) return std::string(body);
  std::string text = "__REPLY_TO__:";
  text.append(from_id).append("\n").append(body);
  return text;
}

Result<sqlite::Db> open_spool(std::string_view id, const std::filesystem::path& yalorium) {
  auto perch = perch_at(yalorium, id);
  if (!perch) return perch.error();
  return open_spool_in(*perch);
}

Status purge_expired(sqlite::Db& db) {
  auto purge = db.prepare(kPurge);
  if (!purge) return purge.error();
  return purge->bind(1, unix_now_secs()).run();
}

Status enqueue(std::string_view id, std::string_view from_id, std::string_view body,
               const std::filesystem::path& yalorium) {
  auto row = enqueue_row(id, from_id, body, yalorium);
  if (!row) return row.error();
  return Status::Ok();
}

Result<std::int64_t> enqueue_row(std::string_view id, std::string_view from_id, std::string_view body,
                                 const std::filesystem::path& yalorium) {
  auto perch = perch_at(yalorium, id);
  if (!perch) return perch.error();
  auto db = open_spool_in(*perch);
  if (!db) return db.error();
  auto insert = db->prepare(kInsert);
  if (!insert) return insert.error();
  if (auto inserted = insert_one(*insert, from_id, body); !inserted) return inserted.error();
  auto row_id = sqlite3_last_insert_rowid(db->handle());
  mark_has_messages(*perch);
  return static_cast<std::int64_t>(row_id);
}

Result<StoredOnce> enqueue_once(std::string_view id, std::string_view from_id, std::string_view body,
                                const std::filesystem::path& yalorium, const ConnectionMark& mark) {
  auto perch = perch_at(yalorium, id);
  if (!perch) return perch.error();
  auto db = open_spool_in(*perch);
  if (!db) return db.error();
  auto stored = sqlite::in_transaction(*db, [&]() -> Result<StoredOnce> {
    auto find = db->prepare(kFindReceipt);
    if (!find) return find.error();
    auto found = find->bind(1, mark.key).bind(2, mark.since_ms).step();
    if (!found) return found.error();
    if (*found) return StoredOnce{find->int64_column(0), false};
    auto insert = db->prepare(kInsert);
    if (!insert) return insert.error();
    if (auto inserted = insert_one(*insert, from_id, body); !inserted) return inserted.error();
    const std::int64_t row = sqlite3_last_insert_rowid(db->handle());
    const auto now_ms = unix_now_ms();
    auto receipt = db->prepare(kAddReceipt);
    if (!receipt) return receipt.error();
    if (auto noted = receipt->bind(1, mark.key).bind(2, row).bind(3, now_ms).run(); !noted) return noted.error();
    auto forget = db->prepare(kForgetReceipts);
    if (!forget) return forget.error();
    if (auto forgotten = forget->bind(1, now_ms - kReceiptLifeMs).run(); !forgotten) return forgotten.error();
    return StoredOnce{row, true};
  });
  if (stored && stored->added) mark_has_messages(*perch);
  return stored;
}

Status insert_all(sqlite::Db& db, std::string_view from_id, const std::vector<std::string>& bodies) {
  return sqlite::in_transaction(db, [&]() -> Status {
    auto insert = db.prepare(kInsert);
    if (!insert) return insert.error();
    for (const auto& body : bodies) {
      (void)insert->reset();
      if (auto inserted = insert_one(*insert, from_id, body); !inserted) return inserted;
    }
    return Status::Ok();
  });
}

Result<std::int64_t> last_row_id(sqlite::Db& db) {
  auto query = db.prepare(kLastRowId);
  if (!query) return query.error();
  auto row = query->step();
  if (!row) return row.error();
  return *row ? query->int64_column(0) : 0;
}

Result<bool> holds_rows_durably(sqlite::Db& db, std::int64_t after_id, std::string_view from_id,
                                const std::vector<std::string>& bodies) {
  // The look is finished (its statement gone) before the checkpoint, which
  // a statement still open on the connection would block.
  auto held = holds_rows(db, after_id, from_id, bodies);
  if (!held || !*held) return held;
  auto checkpoint = db.prepare(kCheckpoint);
  if (!checkpoint) return checkpoint.error();
  auto row = checkpoint->step();
  if (!row) return row.error();
  if (*row && checkpoint->int64_column(0) != 0) return Error{"Failed to write the spool's log through: it stayed busy"};
  return true;
}

static Result<std::int64_t> count_pending_on(sqlite::Db& db) {
  auto count = db.prepare(kCount);
  if (!count) return count.error();
  auto row = count->bind(1, unix_now_secs()).step();
  if (!row) return row.error();
  return *row ? count->int64_column(0) : 0;
}

Result<std::int64_t> count_pending(std::string_view id, const std::filesystem::path& yalorium) {
  auto db = open_spool(id, yalorium);
  if (!db) return db.error();
  auto count = db->prepare(kCount);
  if (!count) return count.error();
  auto row = count->bind(1, unix_now_secs()).step();
  if (!row) return row.error();
  return *row ? count->int64_column(0) : 0;
}

Result<std::vector<SpoolRow>> drain_rows(std::string_view id, const std::filesystem::path& yalorium,
                                         DrainScope scope) {
  auto db = open_spool(id, yalorium);
  if (!db) return db.error();
  return drain_on(*db, drain_select(scope));
}

Result<std::vector<SpoolRow>> undelivered_before(std::string_view id, const std::filesystem::path& yalorium,
                                                 std::int64_t before_id) {
  auto db = open_spool(id, yalorium);
  if (!db) return db.error();
  if (auto purged = purge_expired(*db); !purged) return purged.error();
  return select_rows(*db, kSelectBefore, before_id);
}

Status mark_delivered(std::string_view id, const std::filesystem::path& yalorium, const std::vector<SpoolRow>& rows) {
  return mark_all(id, yalorium, kMarkDelivered, rows);
}

Status restore_undelivered(std::string_view id, const std::filesystem::path& yalorium,
                           const std::vector<SpoolRow>& rows) {
  return mark_all(id, yalorium, kMarkUndelivered, rows);
}

Result<std::vector<SpoolRow>> peek_undelivered(std::string_view id, const std::filesystem::path& yalorium) {
  auto db = open_spool(id, yalorium);
  if (!db) return db.error();
  if (auto purged = purge_expired(*db); !purged) return purged.error();
  return select_rows(*db, kSelectAll);
}

std::optional<SpoolStamp> spool_stamp(sqlite::Db& held) {
  auto mark = held.commit_mark();
  if (!mark) return std::nullopt;
  return SpoolStamp{mark, std::nullopt};
}

std::optional<SpoolStamp> spool_stamp(std::string_view id, const std::filesystem::path& yalorium) {
  auto perch = perch_at(yalorium, id);
  if (!perch) return std::nullopt;
  auto files = sqlite::file_stamp(perch->spool);
  if (!files) return std::nullopt;
  return SpoolStamp{std::nullopt, std::move(files)};
}


Result<std::vector<HistoryRow>> spool_history(std::string_view id, const std::filesystem::path& yalorium,
                                              std::optional<std::int64_t> limit) {
  auto perch = perch_at(yalorium, id);
  if (!perch) return perch.error();
  std::vector<HistoryRow> rows;
  if (!path_exists(perch->spool)) return rows;
  auto db = open_spool_in(*perch);
  if (!db) return db.error();
  auto query = db->prepare(kSelectHistory);
  if (!query) return query.error();
  query->bind(1, limit.value_or(-1));
  for (;;) {
    auto row = query->step();
    if (!row) return row.error();
    if (!*row) break;
    rows.push_back({{query->int64_column(0), query->text_column(1), query->text_column(2), query->int64_column(3)},
                    query->int64_column(4) != 0});
  }
  return rows;
}

Spool::Spool(std::string id, std::filesystem::path yalorium, std::chrono::milliseconds recheck)
    : id_(std::move(id)), yalorium_(std::move(yalorium)), recheck_(recheck) {}

std::optional<Spool::FileIdentity> Spool::file_identity() const {
  auto perch = perch_at(yalorium_, id_);
  if (!perch) return std::nullopt;
  auto signature = platform::file_signature(perch->spool);
  if (!signature) return std::nullopt;
  return FileIdentity{signature->volume, signature->file_id};
}

void Spool::hold() {
  bool keep = sqlite::connections_may_stay_open();
  if (!keep && file_identity()) return;
  auto db = open_spool(id_, yalorium_);
  if (!db || !keep) return;
  held_.emplace(std::move(*db));
  held_file_ = file_identity();
}

sqlite::Db* Spool::connection() {
  if (!held_) return nullptr;
  auto current = file_identity();
  if (!current || current != held_file_) {
    // A stamp of the old connection no longer compares with the new one's.
    held_.reset();
    held_file_.reset();
    quiet_.reset();
    hold();
  }
  return held_ ? &*held_ : nullptr;
}

std::optional<SpoolStamp> Spool::stamp() {
  if (auto* held = connection()) return spool_stamp(*held);
  return spool_stamp(id_, yalorium_);
}

bool Spool::drain_would_find_nothing(const std::optional<SpoolStamp>& stamp, DrainScope scope) const {
  if (!quiet_ || !stamp || quiet_->stamp != *stamp) return false;
  if (scope == DrainScope::kAll && !quiet_->nothing_undelivered) return false;
  // Even an unchanged spool is drained now and then, in case some file
  // system keeps a commit from showing in the files' sizes, times and headers.
  return Clock::now() - quiet_->drained_at < recheck_;
}

Result<std::vector<SpoolRow>> Spool::drain_if_changed(DrainScope scope, Marking marking) {
  auto now_stamp = stamp();
  if (drain_would_find_nothing(now_stamp, scope)) return std::vector<SpoolRow>{};
  auto drained = drain(scope, marking);
  if (!drained || !drained->empty() || !now_stamp) {
    quiet_.reset();
    return drained;
  }
  // An unchanged spool still holds no deferred row if it held none before.
  bool unchanged = quiet_ && quiet_->stamp == *now_stamp;
  bool nothing_undelivered = scope == DrainScope::kAll || (unchanged && quiet_->nothing_undelivered);
  quiet_ = Quiet{*now_stamp, nothing_undelivered, Clock::now()};
  return drained;
}

Result<std::vector<SpoolRow>> Spool::drain(DrainScope scope, Marking marking) {
  // Through the kept connection a drain costs no connection's set-up; its
  // log is emptied when long, as a connection's close does.
  auto* held = connection();
  if (held == nullptr) {
    auto db = open_spool(id_, yalorium_);
    if (!db) return db.error();
    return drain_on(*db, drain_select(scope), marking);
  }
  auto drained = drain_on(*held, drain_select(scope), marking);
  held->empty_log_if_long();
  return drained;
}

Result<std::int64_t> Spool::store(std::string_view from_id, std::string_view body,
                                  const ConnectionMark* mark) const {
  if (!mark) return enqueue_row(id_, from_id, body, yalorium_);
  auto stored = enqueue_once(id_, from_id, body, yalorium_, *mark);
  if (!stored) return stored.error();
  return stored->row;
}

// Through the kept connection: opening one for each look would change the
// spool's files, and so wake a waiting agent that watches them, once a
// slice (the delivery timer looks every pass).
Result<std::int64_t> Spool::count_pending() {
  if (auto* held = connection()) return count_pending_on(*held);
  return mav::count_pending(id_, yalorium_);
}

Result<std::vector<SpoolRow>> Spool::undelivered_before(std::int64_t before_id) const {
  return mav::undelivered_before(id_, yalorium_, before_id);
}

Status Spool::mark_delivered(const std::vector<SpoolRow>& rows) const { return mav::mark_delivered(id_, yalorium_, rows); }

Status Spool::restore_undelivered(const std::vector<SpoolRow>& rows) const {
  return mav::restore_undelivered(id_, yalorium_, rows);
}

}  // namespace mav
