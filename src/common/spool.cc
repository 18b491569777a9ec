#include "common/spool.h"

#include <sqlite3.h>

#include <map>

#include "common/perch.h"
#include "platform/fs.h"
#include "platform/kill_point.h"

namespace mav {
namespace {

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
constexpr const char* kFindReceipt =
    "SELECT message_id FROM receipts WHERE connection = ?1 AND created_ms >= ?2 LIMIT 1";
constexpr const char* kAddReceipt = "INSERT INTO receipts (connection, message_id, created_ms) VALUES (?1, ?2, ?3)";
constexpr const char* kForgetReceipts = "DELETE FROM receipts WHERE created_ms < ?1";
constexpr std::int64_t kReceiptLifeMs = 3600 * 1000;
constexpr const char* kMarkDelivered = "UPDATE messages SET delivered = 1 WHERE id = ?1";
constexpr const char* kMarkUndelivered = "UPDATE messages SET delivered = 0 WHERE id = ?1";
constexpr const char* kHeldSize =
    "SELECT COUNT(*), COALESCE(SUM(LENGTH(CAST(from_id AS BLOB)) + LENGTH(CAST(body AS BLOB))), 0) FROM held";
constexpr const char* kInsertHeld = "INSERT INTO held (from_id, body, created_at) VALUES (?1, ?2, ?3)";
constexpr const char* kSelectHeld = "SELECT id, from_id, body, created_at FROM held ORDER BY id ASC";
constexpr const char* kDeleteHeld = "DELETE FROM held WHERE id = ?1";
// A released frame joins the queue as any message does: undelivered, not
// deferred, without a time to live.
constexpr const char* kQueueReleased = "INSERT INTO messages (from_id, body, created_at) VALUES (?1, ?2, ?3)";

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

// mark_rows in a transaction of its own.
Status mark_all(sqlite::Db& db, const char* mark_statement, const std::vector<SpoolRow>& rows) {
  auto marked = sqlite::in_transaction(db, [&]() -> Result<Unit> {
    if (auto done = mark_rows(db, mark_statement, rows); !done) return done.error();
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

// Stores one row unless a receipt of the connection `mark` names is there
// already, and then notes the row's own receipt; inside the caller's
// transaction.
Result<StoredOnce> store_once_in(sqlite::Db& db, std::string_view from_id, std::string_view body,
                               const ConnectionMark& mark) {
  auto find = db.prepare(kFindReceipt);
  if (!find) return find.error();
  auto found = find->bind(1, mark.key).bind(2, mark.since_ms).step();
  if (!found) return found.error();
  if (*found) return StoredOnce{find->int64_column(0), false};
  auto insert = db.prepare(kInsert);
  if (!insert) return insert.error();
  if (auto inserted = insert_one(*insert, from_id, body); !inserted) return inserted.error();
  const std::int64_t row = sqlite3_last_insert_rowid(db.handle());
  const auto now_ms = unix_now_ms();
  auto receipt = db.prepare(kAddReceipt);
  if (!receipt) return receipt.error();
  if (auto noted = receipt->bind(1, mark.key).bind(2, row).bind(3, now_ms).run(); !noted) return noted.error();
  auto forget = db.prepare(kForgetReceipts);
  if (!forget) return forget.error();
  if (auto forgotten = forget->bind(1, now_ms - kReceiptLifeMs).run(); !forgotten) return forgotten.error();
  return StoredOnce{row, true};
}

// store_once_in, in a transaction of its own.
Result<StoredOnce> store_once_on(sqlite::Db& db, std::string_view from_id, std::string_view body,
                                 const ConnectionMark& mark) {
  return sqlite::in_transaction(db, [&]() { return store_once_in(db, from_id, body, mark); });
}

// Stores one row (once per connection, with a mark) inside the caller's
// transaction, giving its id.
Result<std::int64_t> store_in(sqlite::Db& db, std::string_view from_id, std::string_view body,
                              const ConnectionMark* mark) {
  if (mark) {
    auto stored = store_once_in(db, from_id, body, *mark);
    if (!stored) return stored.error();
    return stored->row;
  }
  auto insert = db.prepare(kInsert);
  if (!insert) return insert.error();
  if (auto inserted = insert_one(*insert, from_id, body); !inserted) return inserted.error();
  return static_cast<std::int64_t>(sqlite3_last_insert_rowid(db.handle()));
}

Result<std::int64_t> count_pending_on(sqlite::Db& db) {
  auto count = db.prepare(kCount);
  if (!count) return count.error();
  auto row = count->bind(1, unix_now_secs()).step();
  if (!row) return row.error();
  return *row ? count->int64_column(0) : 0;
}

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

// The held table is made when it is first used, so it is made (and not
// merely looked for) before each use.
Status ensure_held_table(sqlite::Db& db) { return db.exec(spool_schema::kHeld); }

Result<HoldOutcome> held_size(sqlite::Db& db) {
  auto query = db.prepare(kHeldSize);
  if (!query) return query.error();
  auto row = query->step();
  if (!row) return row.error();
  if (!*row) return HoldOutcome{};
  return HoldOutcome{false, query->int64_column(0), query->int64_column(1)};
}

Result<std::vector<HeldFrame>> select_held(sqlite::Db& db) {
  auto query = db.prepare(kSelectHeld);
  if (!query) return query.error();
  std::vector<HeldFrame> frames;
  for (;;) {
    auto row = query->step();
    if (!row) return row.error();
    if (!*row) break;
    frames.push_back({frames.size() + 1, query->int64_column(0), query->text_column(1), query->text_column(2),
                      query->int64_column(3)});
  }
  return frames;
}

// The perch is created when missing and must be this user's alone; one
// reached through its held directory was judged when it was opened.
Result<sqlite::Db> open_spool_in(const Perch& perch) {
  if (!platform::reaches_through_held_dir(perch.dir)) {
    if (!path_exists(perch.dir)) {
      if (auto made = platform::create_private_dirs(perch.dir); !made) {
        return Error{"Failed to create perch " + perch.dir.string() + ": " + made.error().message};
      }
    }
    if (auto own = check_perch(perch.dir); !own) return own.error();
  }
  // A message that enqueue reports stored must survive a power loss: every
  // commit waits for the disk.
  auto db = sqlite::Db::open(perch.spool, sqlite::Sync::kFull);
  if (!db) return db.error();
  if (schema_is_current(*db)) return db;
  if (auto created = db->exec(spool_schema::kMessages); !created) return created.error();
  if (auto created = db->exec(spool_schema::kReceipts); !created) return created.error();
  // These fail with "duplicate column" on every current spool; on an older
  // table they add the columns, and old rows read 0 in them.
  (void)db->exec(spool_schema::kAddDelivered);
  (void)db->exec(spool_schema::kAddDeferred);
  return db;
}

// An unheld spool of `id` in `yalorium`, for the free functions.
Result<Spool> unheld(std::string_view id, const std::filesystem::path& yalorium) {
  auto perch = perch_at(yalorium, id);
  if (!perch) return perch.error();
  return Spool(std::move(*perch));
}

}  // namespace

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
  auto spool = unheld(id, yalorium);
  if (!spool) return spool.error();
  return spool->store(from_id, body);
}

Result<StoredOnce> enqueue_once(std::string_view id, std::string_view from_id, std::string_view body,
                                const std::filesystem::path& yalorium, const ConnectionMark& mark) {
  auto spool = unheld(id, yalorium);
  if (!spool) return spool.error();
  return spool->store_once(from_id, body, mark);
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

Result<std::int64_t> count_pending(std::string_view id, const std::filesystem::path& yalorium) {
  auto spool = unheld(id, yalorium);
  if (!spool) return spool.error();
  return spool->count_pending();
}

Result<std::vector<SpoolRow>> drain_rows(std::string_view id, const std::filesystem::path& yalorium,
                                         DrainScope scope) {
  auto spool = unheld(id, yalorium);
  if (!spool) return spool.error();
  return spool->drain(scope);
}

Result<std::vector<SpoolRow>> undelivered_before(std::string_view id, const std::filesystem::path& yalorium,
                                                 std::int64_t before_id) {
  auto spool = unheld(id, yalorium);
  if (!spool) return spool.error();
  return spool->undelivered_before(before_id);
}

Status mark_delivered(std::string_view id, const std::filesystem::path& yalorium, const std::vector<SpoolRow>& rows) {
  auto spool = unheld(id, yalorium);
  if (!spool) return spool.error();
  return spool->mark_delivered(rows);
}

Status restore_undelivered(std::string_view id, const std::filesystem::path& yalorium,
                           const std::vector<SpoolRow>& rows) {
  auto spool = unheld(id, yalorium);
  if (!spool) return spool.error();
  return spool->restore_undelivered(rows);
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
  if (!path_exists(perch->spool)) return std::vector<HistoryRow>{};
  auto db = open_spool_in(*perch);
  if (!db) return db.error();
  return spool_history(*db, limit);
}

Result<std::vector<HistoryRow>> spool_history(sqlite::Db& db, std::optional<std::int64_t> limit) {
  auto query = db.prepare(kSelectHistory);
  if (!query) return query.error();
  query->bind(1, limit.value_or(-1));
  std::vector<HistoryRow> rows;
  for (;;) {
    auto row = query->step();
    if (!row) return row.error();
    if (!*row) break;
    rows.push_back({{query->int64_column(0), query->text_column(1), query->text_column(2), query->int64_column(3)},
                    query->int64_column(4) != 0});
  }
  return rows;
}

Spool::Spool(Perch perch, std::chrono::milliseconds recheck) : perch_(std::move(perch)), recheck_(recheck) {}

std::optional<Spool::FileIdentity> Spool::file_identity() const {
  auto signature = platform::file_signature(perch_.spool);
  if (!signature) return std::nullopt;
  return FileIdentity{signature->volume, signature->file_id};
}

void Spool::hold() {
  bool keep = sqlite::connections_may_stay_open();
  if (!keep && file_identity()) return;
  auto db = open_spool_in(perch_);
  if (!db || !keep) return;
  kept_.emplace(std::move(*db));
  kept_file_ = file_identity();
}

sqlite::Db* Spool::connection() {
  if (!kept_) return nullptr;
  auto current = file_identity();
  if (!current || current != kept_file_) {
    // A stamp of the old connection no longer compares with the new one's.
    kept_.reset();
    kept_file_.reset();
    quiet_.reset();
    hold();
  }
  return kept_ ? &*kept_ : nullptr;
}

template <class Work>
auto Spool::on_connection(Work&& work) -> decltype(work(std::declval<sqlite::Db&>())) {
  if (auto* kept = connection()) {
    auto done = work(*kept);
    kept->empty_log_if_long();
    return done;
  }
  auto db = open_spool_in(perch_);
  if (!db) return db.error();
  return work(*db);
}

std::optional<SpoolStamp> Spool::stamp() {
  if (auto* kept = connection()) return spool_stamp(*kept);
  auto files = sqlite::file_stamp(perch_.spool);
  if (!files) return std::nullopt;
  return SpoolStamp{std::nullopt, std::move(files)};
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
  return on_connection([&](sqlite::Db& db) { return drain_on(db, drain_select(scope), marking); });
}

Result<std::int64_t> Spool::store(std::string_view from_id, std::string_view body, const ConnectionMark* mark) {
  if (mark) {
    auto stored = store_once(from_id, body, *mark);
    if (!stored) return stored.error();
    return stored->row;
  }
  auto row = on_connection([&](sqlite::Db& db) { return store_in(db, from_id, body, nullptr); });
  if (row) mark_has_messages(perch_);
  return row;
}

Status Spool::record_delivered(std::string_view from_id, std::string_view body, const ConnectionMark* mark,
                               const std::vector<SpoolRow>& earlier) {
  auto recorded = on_connection([&](sqlite::Db& db) {
    return sqlite::in_transaction(db, [&]() -> Result<Unit> {
      auto row = store_in(db, from_id, body, mark);
      if (!row) return row.error();
      auto delivered = earlier;
      delivered.push_back(SpoolRow{*row, {}, {}, 0});
      if (auto marked = mark_rows(db, kMarkDelivered, delivered); !marked) return marked.error();
      return Unit{};
    });
  });
  if (!recorded) return recorded.error();
  return Status::Ok();
}

Result<StoredOnce> Spool::store_once(std::string_view from_id, std::string_view body, const ConnectionMark& mark) {
  auto stored = on_connection([&](sqlite::Db& db) { return store_once_on(db, from_id, body, mark); });
  if (stored && stored->added) mark_has_messages(perch_);
  return stored;
}

// Through the kept connection: opening one for each look would change the
// spool's files, and so wake a waiting agent that watches them, once a
// slice (the delivery timer looks every pass).
Result<std::int64_t> Spool::count_pending() { return on_connection(count_pending_on); }

Result<std::vector<SpoolRow>> Spool::undelivered_before(std::int64_t before_id) {
  return on_connection([&](sqlite::Db& db) -> Result<std::vector<SpoolRow>> {
    if (auto purged = purge_expired(db); !purged) return purged.error();
    return select_rows(db, kSelectBefore, before_id);
  });
}

Status Spool::mark_delivered(const std::vector<SpoolRow>& rows) {
  if (rows.empty()) return Status::Ok();
  return on_connection([&](sqlite::Db& db) { return mark_all(db, kMarkDelivered, rows); });
}

Status Spool::restore_undelivered(const std::vector<SpoolRow>& rows) {
  if (rows.empty()) return Status::Ok();
  return on_connection([&](sqlite::Db& db) { return mark_all(db, kMarkUndelivered, rows); });
}

Result<HoldOutcome> Spool::hold_frame(std::string_view from_id, std::string_view body) {
  const auto size = static_cast<std::int64_t>(from_id.size() + body.size());
  return on_connection([&](sqlite::Db& db) -> Result<HoldOutcome> {
    if (auto created = ensure_held_table(db); !created) return created.error();
    return sqlite::in_transaction(db, [&]() -> Result<HoldOutcome> {
      auto outcome = held_size(db);
      if (!outcome) return outcome.error();
      if (outcome->frames + 1 > kMaxHeldFrames || outcome->bytes + size > kMaxHeldBytes) return outcome;
      auto insert = db.prepare(kInsertHeld);
      if (!insert) return insert.error();
      if (auto inserted = insert->bind(1, from_id).bind(2, body).bind(3, unix_now_secs()).run(); !inserted) {
        return inserted.error();
      }
      return HoldOutcome{true, outcome->frames + 1, outcome->bytes + size};
    });
  });
}

Result<std::vector<HeldFrame>> Spool::list_held() {
  if (!path_exists(perch_.spool)) return std::vector<HeldFrame>{};
  return on_connection([](sqlite::Db& db) -> Result<std::vector<HeldFrame>> {
    if (auto created = ensure_held_table(db); !created) return created.error();
    return select_held(db);
  });
}

template <class Each>
Result<std::vector<HeldFrame>> Spool::take_held(std::optional<std::size_t> index, Each&& each) {
  if (!path_exists(perch_.spool)) return std::vector<HeldFrame>{};
  return on_connection([&](sqlite::Db& db) -> Result<std::vector<HeldFrame>> {
    if (auto created = ensure_held_table(db); !created) return created.error();
    return sqlite::in_transaction(db, [&]() -> Result<std::vector<HeldFrame>> {
      auto frames = select_held(db);
      if (!frames) return frames.error();
      std::vector<HeldFrame> taken;
      for (auto& frame : *frames) {
        if (!index || frame.index == *index) taken.push_back(std::move(frame));
      }
      auto remove = db.prepare(kDeleteHeld);
      if (!remove) return remove.error();
      for (const auto& frame : taken) {
        if (auto done = each(db, frame); !done) return done.error();
        (void)remove->reset();
        if (auto removed = remove->bind(1, frame.id).run(); !removed) return removed.error();
      }
      return taken;
    });
  });
}

Result<std::vector<HeldFrame>> Spool::release_held(std::optional<std::size_t> index) {
  auto released = take_held(index, [](sqlite::Db& db, const HeldFrame& frame) -> Status {
    auto queue = db.prepare(kQueueReleased);
    if (!queue) return queue.error();
    return queue->bind(1, frame.from_id).bind(2, frame.body).bind(3, frame.created_at).run();
  });
  if (released && !released->empty()) {
    kill_point(KillPoint::kHeldReleased);
    mark_has_messages(perch_);
  }
  return released;
}

Result<std::vector<HeldFrame>> Spool::discard_held(std::optional<std::size_t> index) {
  return take_held(index, [](sqlite::Db&, const HeldFrame&) { return Status::Ok(); });
}

}  // namespace mav
