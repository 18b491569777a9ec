// The message spool: each agent's durable queue of messages, the SQLite file
// in its perch (Perch::spool) with the table `messages`. Producers append rows;
// the owning agent counts and drains undelivered rows, marking them
// delivered; rows with a positive time to live are purged once expired.
//
// The functions taking an id and a yalorium open their own connection and
// close it before returning (for one-shot users such as the command line);
// those taking an `sqlite::Db&` work on a connection the caller keeps (the
// agent's loop holds one for its life, and the firing writes through it).
// A drain marks all its rows in one transaction: all of them are marked and
// returned, or none is.
//
// Thread-safety: any thread of any process may call any function; SQLite
// (WAL, 5000 ms busy time-out) arbitrates.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "common/sqlite_db.h"
#include "platform/platform.h"

namespace mav {

struct SpoolRow {
  std::int64_t id = 0;
  std::string from_id;
  std::string body;
  std::int64_t created_at = 0;
  bool operator==(const SpoolRow&) const = default;
};

// The text the host receives for one message: the body alone when the sender
// is empty, else "__REPLY_TO__:<sender>\n<body>".
std::string delivery_text(std::string_view from_id, std::string_view body);

Result<sqlite::Db> open_spool(std::string_view id, const std::filesystem::path& yalorium);
Status purge_expired(sqlite::Db& db);
Status enqueue(std::string_view id, std::string_view from_id, std::string_view body,
               const std::filesystem::path& yalorium);
// enqueue, giving the stored row's id.
Result<std::int64_t> enqueue_row(std::string_view id, std::string_view from_id, std::string_view body,
                                 const std::filesystem::path& yalorium);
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

// The spool file's signature (a look at its directory entry, no open):
// whether it exists and which file is at its path.
std::optional<platform::FileSignature> spool_signature(std::string_view id, const std::filesystem::path& yalorium);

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

}  // namespace mav
