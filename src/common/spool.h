// The message spool: each agent's durable queue of messages, the SQLite file
// in its perch (Perch::spool) with the table `messages`. Producers append rows;
// the owning agent counts and drains undelivered rows, marking them
// delivered; rows with a positive time to live are purged once expired. The
// file also holds the receipts of frames stored once (enqueue_once) and the
// frames held aside (table `held`, see held.h); this module is the one that
// reads or writes any of its tables.
//
// Connections: `Spool`, bound to a perch, runs every operation on the
// connection it keeps (Spool::hold) where there is one, and else on a
// connection of its own that it closes before returning. The agent holds its
// spool, so none of its operations sets up a connection; a one-shot user
// (the command line) uses an unheld `Spool` or the free functions below,
// which work the same way on a connection of their own. Those taking an
// `sqlite::Db&` work on a connection the caller has open.
// A drain marks all its rows in one transaction: all of them are marked and
// returned, or none is.
//
// Thread-safety: any thread of any process may call any free function; SQLite
// (WAL, 5000 ms busy time-out) arbitrates. A `Spool` belongs to one thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "common/perch.h"
#include "common/protocol.h"
#include "common/sqlite_db.h"

namespace mav {

// The spool's tables, as this module creates them; set-ups that build a spool
// file by hand (benches, tests) take them from here.
namespace spool_schema {
inline constexpr const char* kMessages =
    "CREATE TABLE IF NOT EXISTS messages ("
    "id INTEGER PRIMARY KEY AUTOINCREMENT, "
    "from_id TEXT NOT NULL, "
    "body TEXT NOT NULL, "
    "created_at INTEGER NOT NULL, "
    "ttl_seconds INTEGER NOT NULL DEFAULT 0, "
    "delivered INTEGER NOT NULL DEFAULT 0, "
    "deferred INTEGER NOT NULL DEFAULT 0)";
// Which connection brought which row, kept an hour: long enough for any
// sender to have given up on a connection and queued its message.
inline constexpr const char* kReceipts =
    "CREATE TABLE IF NOT EXISTS receipts ("
    "connection TEXT NOT NULL, "
    "message_id INTEGER NOT NULL, "
    "created_ms INTEGER NOT NULL)";
// Made when the first frame is held, so that a spool without held frames
// keeps the tables it always had.
inline constexpr const char* kHeld =
    "CREATE TABLE IF NOT EXISTS held ("
    "id INTEGER PRIMARY KEY AUTOINCREMENT, "
    "from_id TEXT NOT NULL, "
    "body TEXT NOT NULL, "
    "created_at INTEGER NOT NULL)";
// The columns a table of an older version lacks; adding one that is there
// fails ("duplicate column") and changes nothing.
inline constexpr const char* kAddDelivered = "ALTER TABLE messages ADD COLUMN delivered INTEGER NOT NULL DEFAULT 0";
inline constexpr const char* kAddDeferred = "ALTER TABLE messages ADD COLUMN deferred INTEGER NOT NULL DEFAULT 0";
}  // namespace spool_schema

struct SpoolRow {
  std::int64_t id = 0;
  std::string from_id;
  std::string body;
  std::int64_t created_at = 0;
  bool operator==(const SpoolRow&) const = default;
};

Result<sqlite::Db> open_spool(std::string_view id, const std::filesystem::path& yalorium);
Status purge_expired(sqlite::Db& db);
Status enqueue(std::string_view id, std::string_view from_id, std::string_view body,
               const std::filesystem::path& yalorium);
// enqueue, giving the stored row's id.
Result<std::int64_t> enqueue_row(std::string_view id, std::string_view from_id, std::string_view body,
                                 const std::filesystem::path& yalorium);
// enqueue_row for a frame that came over the connection `mark` names, once:
// when a receipt of that connection is there already (the agent stored the
// frame, or its sender queued it after giving up), nothing is added. The
// row's id, and whether this call added it.
struct StoredOnce {
  std::int64_t row = 0;
  bool added = false;
};
Result<StoredOnce> enqueue_once(std::string_view id, std::string_view from_id, std::string_view body,
                                const std::filesystem::path& yalorium, const ConnectionMark& mark);
// Stores one message per body, each from `from_id`, in one transaction on a
// connection from `open_spool`: all of them are stored or none is. The caller
// marks the perch (`mark_has_messages`, perch.h) once they are.
Status insert_all(sqlite::Db& db, std::string_view from_id, const std::vector<std::string>& bodies);
// The greatest row id so far, 0 for none: rows stored later get greater ids.
Result<std::int64_t> last_row_id(sqlite::Db& db);
// True when rows after `after_id` from `from_id` hold every one of `bodies`
// (a row for each) and have reached the disk; false when one is missing. A
// process killed inside its commit leaves rows that the next connection sees
// before the system has written them, so the log is written through first
// (an error when that cannot finish).
Result<bool> holds_rows_durably(sqlite::Db& db, std::int64_t after_id, std::string_view from_id,
                                const std::vector<std::string>& bodies);
Result<std::int64_t> count_pending(std::string_view id, const std::filesystem::path& yalorium);
// Which undelivered rows a drain takes: those not deferred, or all of them.
enum class DrainScope { kDeliverable, kAll };
// Whether a drain marks its rows delivered as it takes them, or leaves that
// to the caller once they have reached the host (mark_delivered): a death in
// between then delivers them again instead of never.
enum class Marking { kAtOnce, kAfterWrite };

// The undelivered rows of `scope` in id order, now marked delivered.
Result<std::vector<SpoolRow>> drain_rows(std::string_view id, const std::filesystem::path& yalorium,
                                         DrainScope scope);
// The undelivered rows (deferred ones included) with ids below `before_id`,
// in id order; marks nothing.
Result<std::vector<SpoolRow>> undelivered_before(std::string_view id, const std::filesystem::path& yalorium,
                                                 std::int64_t before_id);
// Marks the rows delivered, all or none: they have reached the host.
Status mark_delivered(std::string_view id, const std::filesystem::path& yalorium, const std::vector<SpoolRow>& rows);
// Marks drained rows undelivered again, all or none: their delivery failed,
// and the agent's next start delivers them.
Status restore_undelivered(std::string_view id, const std::filesystem::path& yalorium,
                           const std::vector<SpoolRow>& rows);

Result<std::vector<SpoolRow>> peek_undelivered(std::string_view id, const std::filesystem::path& yalorium);

// What every commit into a spool changes, without a look that could harm
// the spool. Equal stamps mean that nobody committed in between, so a drain
// that found nothing would find nothing again. A stamp that cannot be had is
// absent, and absent stamps are never taken as equal.
//
// Through a connection the caller keeps open, SQLite itself answers (the
// mark of that connection; marks of two connections never compare). Without
// one, the spool's files are read from outside, only where that is safe
// (sqlite::file_stamp); elsewhere there is no stamp.
struct SpoolStamp {
  std::optional<sqlite::CommitMark> mark;
  std::optional<sqlite::FileStamp> files;
  bool operator==(const SpoolStamp&) const = default;
};
std::optional<SpoolStamp> spool_stamp(sqlite::Db& held);
std::optional<SpoolStamp> spool_stamp(std::string_view id, const std::filesystem::path& yalorium);


struct HistoryRow {
  SpoolRow row;
  bool delivered = false;
  bool operator==(const HistoryRow&) const = default;
};

// Every message the spool holds, delivered or still waiting, newest first;
// at most `limit` of them when given. Marks and purges nothing, and an agent
// without a spool gets none made: it has no history.
Result<std::vector<HistoryRow>> spool_history(std::string_view id, const std::filesystem::path& yalorium,
                                              std::optional<std::int64_t> limit);
// The same on a connection the caller has open.
Result<std::vector<HistoryRow>> spool_history(sqlite::Db& db, std::optional<std::int64_t> limit);

// Frames held aside (see held.h): at most this many, of at most this many
// bytes of sender ids and bodies together.
inline constexpr std::int64_t kMaxHeldFrames = 100;
inline constexpr std::int64_t kMaxHeldBytes = 1024 * 1024;

struct HeldFrame {
  std::size_t index = 0;  // position from 1, oldest first, as `yalo held` prints it
  std::int64_t id = 0;
  std::string from_id;
  std::string body;
  std::int64_t created_at = 0;
  bool operator==(const HeldFrame&) const = default;
};

// What the held frames come to after a frame was offered to them.
struct HoldOutcome {
  bool held = false;  // false: the bound was reached, the frame was not kept
  std::int64_t frames = 0;
  std::int64_t bytes = 0;  // of sender ids and bodies
};

// A spool bound to its perch. Unheld, each operation opens a connection of
// its own and closes it again, as the free functions do. Held (the agent's own
// spool), every operation goes through one kept connection, and a drain is
// skipped while nothing was committed since one last found nothing.
//
// The kept connection stays open and unused where that keeps nobody from
// deleting the perch (`sqlite::connections_may_stay_open`): SQLite rebuilds
// the log's shared index whenever a connection finds no other one open
// (reading the whole log, truncating, re-extending and mapping the index
// file), so while one is held every connection of the agent's senders skips
// that. It also refuses a client's switch of the file away from its log
// while the agent runs, as any open connection does. Elsewhere no connection
// is kept between operations, and whether anything changed is read from the
// spool's files (sqlite::file_stamp, only where that is safe).
class Spool {
 public:
  using Clock = std::chrono::steady_clock;

  // `recheck`: how long an unchanged spool goes undrained at most.
  explicit Spool(Perch perch, std::chrono::milliseconds recheck = std::chrono::milliseconds(0));

  const Perch& perch() const { return perch_; }

  // Creates the spool when it is missing and, where that is allowed, keeps a
  // connection to it. Its reading of the schema mapped the log's index, which
  // it then holds for everyone.
  void hold();
  // The kept connection while its file is still the one at the spool's path,
  // else none: after the perch or the spool was deleted or replaced, rows
  // written through it would go to a file nobody reads any more. Then it is
  // let go and the spool at the path held instead.
  sqlite::Db* connection();

  // drain_rows, without opening the spool while nobody has committed to it
  // since a drain found nothing there: an idle agent looks at its spool twice
  // a second. An unchanged spool is drained anyway once `recheck` has passed.
  Result<std::vector<SpoolRow>> drain_if_changed(DrainScope scope, Marking marking = Marking::kAtOnce);
  // drain_rows, whatever the spool's state.
  Result<std::vector<SpoolRow>> drain(DrainScope scope, Marking marking = Marking::kAtOnce);
  // enqueue_row into this spool; with a mark, enqueue_once. Marks the perch
  // (`mark_has_messages`) once the row is stored.
  Result<std::int64_t> store(std::string_view from_id, std::string_view body, const ConnectionMark* mark = nullptr);
  Result<StoredOnce> store_once(std::string_view from_id, std::string_view body, const ConnectionMark& mark);
  // For a frame written to the host before it was stored: stores it as
  // `store` would (once per connection, with a mark) and marks it and the
  // `earlier` rows written with it delivered, all in one commit. The perch
  // is not marked: nothing waits.
  Status record_delivered(std::string_view from_id, std::string_view body, const ConnectionMark* mark,
                          const std::vector<SpoolRow>& earlier);
  Result<std::int64_t> count_pending();
  Result<std::vector<SpoolRow>> undelivered_before(std::int64_t before_id);
  Status mark_delivered(const std::vector<SpoolRow>& rows);
  Status restore_undelivered(const std::vector<SpoolRow>& rows);

  // The held frames (held.h). `hold_frame` keeps one frame's sender id and
  // body unless that would pass the bound. The rest leave a perch without a
  // spool as it is: it holds no frames. `index` is a position from 1, as
  // list_held numbers them, or every frame when absent; release moves the
  // frames into the queue and discard removes them, each in one transaction,
  // and both return the frames they took.
  Result<HoldOutcome> hold_frame(std::string_view from_id, std::string_view body);
  Result<std::vector<HeldFrame>> list_held();
  Result<std::vector<HeldFrame>> release_held(std::optional<std::size_t> index);
  Result<std::vector<HeldFrame>> discard_held(std::optional<std::size_t> index);

 private:
  // Which file a path names (volume and file number), unchanged by writes.
  struct FileIdentity {
    std::uint64_t volume = 0;
    std::uint64_t file_id = 0;
    bool operator==(const FileIdentity&) const = default;
  };
  // The spool as it stood when a drain last found nothing to take, and
  // whether not even a deferred row was left.
  struct Quiet {
    SpoolStamp stamp;
    bool nothing_undelivered = false;
    Clock::time_point drained_at;
  };
  // The spool file's identity (a look at its directory entry, no open).
  std::optional<FileIdentity> file_identity() const;
  // Asked of the kept connection where there is one, else read from the
  // spool's files where that is safe (no connection of this process is open
  // on them then).
  std::optional<SpoolStamp> stamp();
  bool drain_would_find_nothing(const std::optional<SpoolStamp>& stamp, DrainScope scope) const;
  // Runs `work` on the kept connection, or on one of its own when none is
  // kept; a write through the kept connection then empties a long log, as a
  // closing connection would.
  template <class Work>
  auto on_connection(Work&& work) -> decltype(work(std::declval<sqlite::Db&>()));
  // The held frames `index` selects, run through `each` and deleted, all in
  // one transaction.
  template <class Each>
  Result<std::vector<HeldFrame>> take_held(std::optional<std::size_t> index, Each&& each);

  Perch perch_;
  std::chrono::milliseconds recheck_;
  std::optional<Quiet> quiet_;
  std::optional<sqlite::Db> kept_;
  std::optional<FileIdentity> kept_file_;
};

}  // namespace mav
