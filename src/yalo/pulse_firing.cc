#include "yalo/pulse_firing.h"

#include <fmt/format.h>

#include <algorithm>
#include <functional>

#include "common/console.h"
#include "common/perch.h"
#include "common/spool.h"
#include "common/yalorium.h"
#include "yalo/pulse_crash_record.h"
#include "platform/kill_point.h"
#include "platform/lock.h"

namespace mav {
namespace {

// How long the firing agent waits for a pulse file's lock. A holder keeps it
// for one read, write and rename, a few milliseconds; one that keeps it for
// seconds is stuck (or hostile), and the agent must not stop with it. The
// bound is SQLite's busy time-out of the spool, so a stuck pulse file delays
// a firing no longer than a stuck spool does; the firing is then tried again.
constexpr std::chrono::milliseconds kPulseLockWait{5000};

std::string debug_quoted(std::string_view text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  return out + "\"";
}

std::string debug_list(const std::vector<PulseEntry>& entries) {
  std::string out = "[";
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (i > 0) out += ", ";
    out += fmt::format("({}, {})", entries[i].epoch, debug_quoted(entries[i].message));
  }
  return out + "]";
}

// Removes one equal entry of `entries` for each of `fired`; true when every
// one of them was there.
bool remove_each_once(std::vector<PulseEntry>& entries, const std::vector<PulseEntry>& fired) {
  bool all_found = true;
  for (const auto& f : fired) {
    auto it = std::find(entries.begin(), entries.end(), f);
    if (it == entries.end()) {
      all_found = false;
    } else {
      entries.erase(it);
    }
  }
  return all_found;
}

// The rewrite after firing, made ready before the spool commit: the lock is
// held and the file's new text waits in the temporary sibling, so that only
// its flush and a rename lie between the commit and the file's change. A
// crash in between repeats the fired pulses at the next start; nothing is
// lost.
struct PreparedRewrite {
  enum class Plan { kLeave, kReplace, kUnreadable };
  Plan plan = Plan::kLeave;
  std::optional<platform::FileLock> lock;
  std::vector<PulseEntry> remaining;
  std::optional<platform::FileSignature> read_as;  // the file as read under the lock
  bool holds_fired = false;  // the file as read holds every pulse that fires
  bool temp_written = false;
  bool replaced = false;  // the new text took the file's place
};

// What the pulse file held at a signature, read by the caller.
struct KnownPulses {
  platform::FileSignature signature;
  std::vector<PulseEntry> entries;
};

// `held`: the lock, when the caller took it already; `known`: the file's
// pulses as the caller read them under that lock, taken as they are while
// the file's signature is still theirs.
PreparedRewrite prepare_rewrite(const std::filesystem::path& path, const std::vector<PulseEntry>& fired,
                                const std::vector<PulseEntry>& fallback,
                                std::optional<platform::FileLock> held = std::nullopt,
                                const std::optional<KnownPulses>& known = std::nullopt) {
  PreparedRewrite prepared;
  prepared.remaining = fallback;
  if (held) {
    prepared.lock = std::move(held);
  } else {
    auto lock = lock_pulse_file(path);
    if (!lock) return prepared;
    prepared.lock.emplace(std::move(*lock));
  }
  prepared.read_as = platform::file_signature(path);
  auto read = known && prepared.read_as == known->signature
                  ? Result<std::optional<std::vector<PulseEntry>>>(std::optional<std::vector<PulseEntry>>(known->entries))
                  : read_pulses(path);
  // Left as it is: rewritten from the cache it would lose the pulses added
  // since the cache was loaded. Those that fired stay in it too and fire
  // again once it can be read; a repeat is better than a loss.
  if (!read) {
    prepared.plan = PreparedRewrite::Plan::kUnreadable;
    return prepared;
  }
  if (auto& entries = *read) {
    prepared.remaining = std::move(*entries);
    prepared.holds_fired = remove_each_once(prepared.remaining, fired);
  } else if (!set_aside_malformed(path)) {
    prepared.plan = PreparedRewrite::Plan::kUnreadable;
    return prepared;
  }
  prepared.plan = PreparedRewrite::Plan::kReplace;
  prepared.temp_written = static_cast<bool>(stage_pulses(path, prepared.remaining));
  return prepared;
}

// What the file holds once the prepared rewrite is done, with its signature
// as written.
LoadedPulses finish_rewrite(const std::filesystem::path& path, PreparedRewrite& prepared) {
  using Plan = PreparedRewrite::Plan;
  if (prepared.plan == Plan::kUnreadable) return {std::move(prepared.remaining), std::nullopt, /*unreadable=*/true};
  if (prepared.plan == Plan::kReplace && prepared.temp_written) {
    prepared.replaced = static_cast<bool>(put_staged_in_place(path));
  }
  return {std::move(prepared.remaining), platform::file_signature(path)};
}

// The spool did not take the pulses: no rows, so no record either.
void abandon_rewrite(const std::filesystem::path& path, const PreparedRewrite& prepared) {
  if (prepared.temp_written) discard_staged(path);
  remove_crash_record(path);
}

// Written before the spool transaction, while the file's lock is held: what
// lets the next firing tell a crash after the commit from one before it.
// Only a file that holds every pulse firing gets one, so that the record
// names pulses of that very file. Without a record the pulses are still
// safe: after such a crash they fire again.
void save_record_of_firing(const std::filesystem::path& path, const PreparedRewrite& prepared,
                           const std::vector<PulseEntry>& fired, const std::vector<std::string>& rows,
                           sqlite::Db& spool) {
  if (prepared.plan != PreparedRewrite::Plan::kReplace || !prepared.holds_fired) return;
  auto last = last_row_id(spool);
  Status saved = last ? save_crash_record(path, {prepared.read_as, *last, fired, rows}) : Status(last.error());
  if (!saved) print_plain_error(fmt::format("{}; after a crash now these pulses would fire again\n", saved.error().message));
}

// Whether the spool holds the rows of the record's firing, on disk. A pulse
// file that is no longer the version the record names (the firing's own
// rename happened, or a writer replaced it without keeping the record up)
// makes the record void.
Result<bool> firing_was_stored(const CrashRecord& record, std::string_view id, const std::filesystem::path& path) {
  if (record.file != platform::file_signature(path)) return false;
  try {
    auto spool = open_spool(id, yalorium_dir());
    if (!spool) return spool.error();
    return holds_rows_durably(*spool, record.spool_after, id, record.rows);
  } catch (const std::exception& e) {
    return Error{std::string("Failed to look into the spool: ") + e.what()};
  }
}

// A crash between a firing's spool commit and its rename leaves its pulses
// both in the spool and in the file. When the firing's record shows that,
// they leave the file now instead of firing again; in every other case they
// stay and fire as usual, a repeat but never a loss. Returns the file's new
// signature when it was rewritten; an error (the spool could not tell, or the
// file could not be written) keeps the record for the next attempt. The
// caller holds the sidecar lock and has read the file into `cache`.
Result<std::optional<platform::FileSignature>> settle_interrupted_firing(std::vector<PulseEntry>& cache,
                                                                         std::string_view id,
                                                                         const std::filesystem::path& path) {
  using Settled = std::optional<platform::FileSignature>;
  auto record = load_crash_record(path);
  if (!record) {
    print_plain_error(fmt::format("{}; its pulses fire again if the file still holds them\n", record.error().message));
    remove_crash_record(path);
    return Settled{};
  }
  if (!*record) return Settled{};
  auto stored = firing_was_stored(**record, id, path);
  if (!stored) return stored.error();
  Result<std::optional<std::vector<PulseEntry>>> current = std::optional<std::vector<PulseEntry>>{};
  if (*stored) current = read_pulses(path);
  if (!current || !*current) {
    remove_crash_record(path);
    return Settled{};
  }
  auto remaining = std::move(**current);
  remove_each_once(remaining, (*record)->fired);
  if (auto written = write_pulses(path, remaining); !written) return written.error();
  remove_crash_record(path);
  cache = std::move(remaining);
  return Settled{platform::file_signature(path)};
}

// The cache may be older than a cancel: what fires is what the file holds
// under its lock, kept until the rewrite so that no cancel can return in
// between. Returns the lock with `cache` replaced by the file's pulses; a
// file that is missing, malformed or unreadable leaves `cache` as it is.
// Without the lock (it cannot be opened) the cache fires as it stands; a lock
// that another process held all the while (absent) fires nothing.
// `loaded_as`: the signature of the file the cache was read from; while the
// file still has it, the cache is what it holds and is not read again.
// `known` tells what the file holds under the lock, when that is known.
Result<std::optional<platform::FileLock>> lock_for_firing(std::vector<PulseEntry>& cache,
                                                          const std::filesystem::path& path,
                                                          const std::optional<platform::FileSignature>& loaded_as,
                                                          std::optional<KnownPulses>& known) {
  auto lock = lock_pulse_file_within(path, kPulseLockWait);
  if (!lock || !*lock) return lock;
  // Taken before the read: a writer without the lock that changes the file
  // meanwhile leaves a signature that is not the read's, so it is read again.
  auto signature = platform::file_signature(path);
  if (signature && signature == loaded_as) {
    known = KnownPulses{*signature, cache};
    return lock;
  }
  if (auto current = read_pulses(path); current && *current) {
    cache = std::move(**current);
    if (signature) known = KnownPulses{*signature, cache};
  }
  return lock;
}

struct FireOutcome {
  std::vector<PulseEntry> remaining;
  std::uint64_t fired = 0;
  std::vector<PulseEntry> fired_entries;  // what went into the spool, in order
  // The spool did not take the due pulses: none fired and `remaining` holds
  // every entry, so they are tried again.
  bool spool_failed = false;
};

// The entries due now (epoch not after the current second) and the rest,
// each in list order.
FireOutcome split_due(const std::vector<PulseEntry>& entries) {
  auto now = static_cast<std::int64_t>(now_secs());
  FireOutcome split;
  split.remaining.reserve(entries.size());
  for (const auto& e : entries) (e.epoch > now ? split.remaining : split.fired_entries).push_back(e);
  return split;
}

// Stores the messages of `due` in the agent's spool in one transaction,
// through the kept connection of `agent_spool` (the running agent's) when
// given and else through a connection of its own; `before_commit` runs with
// the spool open and the rows' texts, just before it. Reports a failure and returns false; an abnormal stop inside the spool
// code counts as one and must not take the agent down.
using BeforeCommit = std::function<void(sqlite::Db& spool, const std::vector<std::string>& rows)>;
Status store_pulses(sqlite::Db& spool, std::string_view id, const std::vector<std::string>& bodies,
                    const BeforeCommit& before_commit) {
  before_commit(spool, bodies);
  return insert_all(spool, id, bodies);
}

bool spool_pulses(const std::vector<PulseEntry>& due, std::string_view id, Spool* agent_spool,
                  const BeforeCommit& before_commit) {
  sqlite::Db* held = agent_spool != nullptr ? agent_spool->connection() : nullptr;
  std::vector<std::string> bodies;
  bodies.reserve(due.size());
  for (const auto& entry : due) {
    if (trace_enabled()) print_plain_error(fmt::format("[FIRE] epoch={} message={}\n", entry.epoch, entry.message));
    bodies.push_back(fmt::format("TIMED PULSE ({}): {}", local_iso_timestamp(), entry.message));
  }
  auto yalorium = yalorium_dir();
  Status stored;
  try {
    if (held != nullptr) {
      stored = store_pulses(*held, id, bodies, before_commit);
      // No close follows to empty the log, so that it stays short.
      held->empty_log_if_long();
    } else {
      auto db = open_spool(id, yalorium);
      stored = db ? store_pulses(*db, id, bodies, before_commit) : Status(db.error());
    }
  } catch (...) {
    print_plain_error(fmt::format("[FIRE-PANIC] {}: {}\n", id, "Any { .. }"));
    return false;
  }
  if (!stored) {
    print_plain_error(fmt::format("[FIRE-ERROR] spool write failed for {}: {}\n", id, stored.error().message));
    return false;
  }
  // The agent's own perch as it holds it, not looked up by path again.
  if (agent_spool != nullptr) {
    mark_has_messages(agent_spool->perch());
  } else if (auto perch = perch_at(yalorium, id)) {
    mark_has_messages(*perch);
  }
  if (trace_enabled()) {
    for (std::size_t i = 0; i < due.size(); ++i) print_plain_error(fmt::format("[FIRE] spooled to {}\n", id));
  }
  return true;
}

// The outcome when the spool refused the due pulses: all of them stay.
FireOutcome refused(const std::vector<PulseEntry>& entries) {
  FireOutcome outcome;
  outcome.remaining = entries;
  outcome.spool_failed = true;
  return outcome;
}

}  // namespace

std::optional<std::int64_t> next_due_epoch(const std::vector<PulseEntry>& entries) {
  auto now = static_cast<std::int64_t>(now_secs());
  std::optional<std::int64_t> next;
  for (const auto& e : entries) {
    if (e.epoch > now && (!next || e.epoch < *next)) next = e.epoch;
  }
  return next;
}

DrainOutcome drain_due_into_cache(std::vector<PulseEntry>& cache, std::string_view id,
                                  const std::filesystem::path& pulse_path, Spool* spool,
                                  const std::optional<platform::FileSignature>& loaded_as) {
  if (trace_enabled()) print_plain_error(fmt::format("[DRAIN-DEBUG] called with {} entries\n", cache.size()));
  if (cache.empty()) {
    if (trace_enabled()) print_plain_error("[DRAIN-DEBUG] cache empty, returning early\n");
    return {};
  }
  auto now = now_secs();
  if (trace_enabled()) {
    print_plain_error(fmt::format("[DRAIN-DEBUG] now_secs()={}, entries: {}\n", now, debug_list(cache)));
  }
  auto outcome = split_due(cache);
  std::optional<platform::FileLock> lock;
  std::optional<platform::FileSignature> settled;
  std::optional<KnownPulses> known;
  if (!outcome.fired_entries.empty()) {
    auto taken = lock_for_firing(cache, pulse_path, loaded_as, known);
    if (taken) lock = std::move(*taken);
    if (taken && !lock) {
      // Tried again as a spool that refused the rows is: after a pause, and
      // with every pulse still in cache and file.
      print_plain_error(fmt::format("[FIRE-ERROR] pulse file of {} stayed locked by another process for {} ms\n", id,
                                    kPulseLockWait.count()));
      outcome = refused(cache);
    } else if (lock) {
      auto settle = settle_interrupted_firing(cache, id, pulse_path);
      if (settle) {
        settled = *settle;
        // Its rewrite wrote the cache into the file.
        if (settled) known = KnownPulses{*settled, cache};
        outcome = split_due(cache);
      } else {
        // Firing now could repeat what the spool may hold already.
        print_plain_error(
            fmt::format("[FIRE-ERROR] could not settle an interrupted firing of {}: {}\n", id, settle.error().message));
        outcome = refused(cache);
      }
    }
  }
  std::optional<PreparedRewrite> rewrite;
  if (!outcome.fired_entries.empty()) {
    auto prepare = [&](sqlite::Db& spool, const std::vector<std::string>& rows) {
      rewrite.emplace(prepare_rewrite(pulse_path, outcome.fired_entries, outcome.remaining, std::move(lock), known));
      save_record_of_firing(pulse_path, *rewrite, outcome.fired_entries, rows, spool);
      kill_point(KillPoint::kFiringStaged);
    };
    if (spool_pulses(outcome.fired_entries, id, spool, prepare)) {
      kill_point(KillPoint::kFiringCommitted);
      outcome.fired = outcome.fired_entries.size();
    } else {
      if (rewrite) abandon_rewrite(pulse_path, *rewrite);
      outcome = refused(cache);
    }
  }
  if (trace_enabled()) {
    print_plain_error(
        fmt::format("[DRAIN-DEBUG] fired={}, remaining={}\n", outcome.fired, outcome.remaining.size()));
  }
  if (outcome.fired == 0) return {0, settled, outcome.spool_failed};
  auto rewritten = finish_rewrite(pulse_path, *rewrite);
  kill_point(KillPoint::kFiringFileRewritten);
  // A rename that failed leaves the fired pulses in the file; the record
  // stays to take them out at the next firing.
  if (rewrite->replaced) remove_crash_record(pulse_path);
  kill_point(KillPoint::kFiringRecordRemoved);
  cache = std::move(rewritten.entries);
  return {outcome.fired, rewritten.modified};
}

bool may_fire(const FiringRetry& retry, std::chrono::steady_clock::time_point now) {
  return retry.pause.count() == 0 || now >= retry.not_before;
}

void update_firing_retry(FiringRetry& retry, bool failed, std::chrono::milliseconds slice,
                         std::chrono::steady_clock::time_point now) {
  if (!failed) {
    retry = {};
    return;
  }
  auto first = std::clamp(slice, std::chrono::milliseconds(1), kLongestFiringPause);
  retry.pause = retry.pause.count() == 0 ? first : std::min(retry.pause * 2, kLongestFiringPause);
  retry.not_before = now + retry.pause;
}

}  // namespace mav
