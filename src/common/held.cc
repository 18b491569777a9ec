#include "common/held.h"

#include <fmt/format.h>

#include "base/text.h"
#include "common/console.h"
#include "common/protocol.h"
#include "common/spool.h"
#include "common/perch.h"
#include "platform/kill_point.h"

namespace mav {
namespace {

constexpr const char* kCreateHeld =
    "CREATE TABLE IF NOT EXISTS held ("
    "id INTEGER PRIMARY KEY AUTOINCREMENT, "
    "from_id TEXT NOT NULL, "
    "body TEXT NOT NULL, "
    "created_at INTEGER NOT NULL)";
constexpr const char* kHeldSize =
    "SELECT COUNT(*), COALESCE(SUM(LENGTH(CAST(from_id AS BLOB)) + LENGTH(CAST(body AS BLOB))), 0) FROM held";
constexpr const char* kInsertHeld = "INSERT INTO held (from_id, body, created_at) VALUES (?1, ?2, ?3)";
constexpr const char* kSelectHeld = "SELECT id, from_id, body, created_at FROM held ORDER BY id ASC";
constexpr const char* kDeleteHeld = "DELETE FROM held WHERE id = ?1";
// A released frame joins the queue as any message does: undelivered, not
// deferred, without a time to live.
constexpr const char* kQueueReleased = "INSERT INTO messages (from_id, body, created_at) VALUES (?1, ?2, ?3)";

Result<sqlite::Db> open_held(std::string_view id, const std::filesystem::path& yalorium) {
  auto db = open_spool(id, yalorium);
  if (!db) return db.error();
  if (auto created = db->exec(kCreateHeld); !created) return created.error();
  return db;
}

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

// Runs `each` on the selected frames and deletes them from the table, all in
// one transaction.
template <class Each>
Result<std::vector<HeldFrame>> take_held(std::string_view id, const std::filesystem::path& yalorium,
                                         std::optional<std::size_t> index, Each&& each) {
  if (auto valid = validate_agent_id(id); !valid) return valid.error();
  if (!path_exists(perch_or_stop(yalorium, id).spool)) return std::vector<HeldFrame>{};
  auto db = open_held(id, yalorium);
  if (!db) return db.error();
  return sqlite::in_transaction(*db, [&]() -> Result<std::vector<HeldFrame>> {
    auto frames = select_held(*db);
    if (!frames) return frames.error();
    std::vector<HeldFrame> taken;
    for (auto& frame : *frames) {
      if (!index || frame.index == *index) taken.push_back(std::move(frame));
    }
    auto remove = db->prepare(kDeleteHeld);
    if (!remove) return remove.error();
    for (const auto& frame : taken) {
      if (auto done = each(*db, frame); !done) return done.error();
      (void)remove->reset();
      if (auto removed = remove->bind(1, frame.id).run(); !removed) return removed.error();
    }
    return taken;
  });
}

}  // namespace

Result<HoldOutcome> hold_frame(std::string_view id, std::string_view from_id, std::string_view body,
                               const std::filesystem::path& yalorium) {
  auto db = open_held(id, yalorium);
  if (!db) return db.error();
  const auto size = static_cast<std::int64_t>(from_id.size() + body.size());
  return sqlite::in_transaction(*db, [&]() -> Result<HoldOutcome> {
    auto outcome = held_size(*db);
    if (!outcome) return outcome.error();
    if (outcome->frames + 1 > kMaxHeldFrames || outcome->bytes + size > kMaxHeldBytes) return outcome;
    auto insert = db->prepare(kInsertHeld);
    if (!insert) return insert.error();
    if (auto inserted = insert->bind(1, from_id).bind(2, body).bind(3, unix_now_secs()).run(); !inserted) {
      return inserted.error();
    }
    return HoldOutcome{true, outcome->frames + 1, outcome->bytes + size};
  });
}

Status hold_frame_from_closed_peer(std::string_view id, const std::string& frame,
                                   const std::filesystem::path& yalorium) {
  auto incoming = parse_reply_to(frame);
  auto outcome = hold_frame(id, incoming.reply_to, incoming.body, yalorium);
  if (!outcome) {
    print_warning(fmt::format("Failed to hold a frame whose sender closed before its user could be found: {}",
                              outcome.error().message));
    return outcome.error();
  }
  if (!outcome->held) {
    print_warning(fmt::format("REFUSED:{} a frame whose sender closed before its user could be found: {} frames "
                              "({} bytes) are held already, at most {} frames or {} bytes",
                              id, outcome->frames, outcome->bytes, kMaxHeldFrames, kMaxHeldBytes));
    return Error{"Failed to hold the frame: the held frames are at their bound"};
  }
  // The sender id inside the frame is whatever its writer put there: anyone
  // on the machine may have written it, so it is shown as a claim.
  const auto claimed = incoming.reply_to.empty() ? std::string("no sender")
                                                 : "sender \"" + escape_controls(incoming.reply_to) + "\"";
  print_status(kCheckMark, fmt::format("HELD:{} a frame of an unverified sender (it closed before its user could be "
                                       "found; the frame claims {}) ({} held; 'yalo held {}' lists them)",
                                       id, claimed, outcome->frames, id));
  return Status::Ok();
}

Result<std::vector<HeldFrame>> list_held(std::string_view id, const std::filesystem::path& yalorium) {
  if (auto valid = validate_agent_id(id); !valid) return valid.error();
  if (!path_exists(perch_or_stop(yalorium, id).spool)) return std::vector<HeldFrame>{};
  auto db = open_held(id, yalorium);
  if (!db) return db.error();
  return select_held(*db);
}

Result<std::vector<HeldFrame>> release_held(std::string_view id, const std::filesystem::path& yalorium,
                                            std::optional<std::size_t> index) {
  auto released = take_held(id, yalorium, index, [](sqlite::Db& db, const HeldFrame& frame) -> Status {
    auto queue = db.prepare(kQueueReleased);
    if (!queue) return queue.error();
    return queue->bind(1, frame.from_id).bind(2, frame.body).bind(3, frame.created_at).run();
  });
  if (released && !released->empty()) {
    kill_point(KillPoint::kHeldReleased);
    mark_has_messages(perch_or_stop(yalorium, id));
  }
  return released;
}

Result<std::vector<HeldFrame>> discard_held(std::string_view id, const std::filesystem::path& yalorium,
                                            std::optional<std::size_t> index) {
  return take_held(id, yalorium, index, [](sqlite::Db&, const HeldFrame&) { return Status::Ok(); });
}

}  // namespace mav
