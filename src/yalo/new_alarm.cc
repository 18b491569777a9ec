#include "yalo/new_alarm.h"

#include <fmt/format.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <limits>
#include <sstream>

#include "common/console.h"
#include "common/spool.h"
#include "base/text.h"
#include "common/perch.h"
#include "common/yalorium.h"
#include "yalo/firing_record.h"

namespace mav {
namespace {

using json = nlohmann::ordered_json;

// add_pulse keeps every element as read and printing a value recurses once
// per level, so a file nested deeply enough would overflow the stack of
// whoever appends to it. Far beyond the two levels this system writes, such
// a file counts as malformed.
constexpr std::size_t kMaxNesting = 128;

bool nested_deeper_than(std::string_view text, std::size_t limit) {
  std::size_t depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > limit) return true;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return false;
}

// The file's top-level array; absent when there is no file or its text is
// not a JSON array in UTF-8 (malformed: it holds no pulses). An error when a
// file exists but cannot be read: it may well hold pulses, so nobody may
// write over it from an empty list.
Result<std::optional<json>> read_pulse_array(const std::filesystem::path& path) {
  if (!path_exists(path)) return std::optional<json>{};
  // Through the platform: on Windows a read that meets a concurrent
  // replacement waits it out instead of failing.
  auto text = platform::read_file(path);
  if (!text) return Error{"Failed to read pulse file " + path.string() + ": " + text.error().message};
  if (!is_valid_utf8(*text) || nested_deeper_than(*text, kMaxNesting)) return std::optional<json>{};
  json parsed = json::parse(*text, nullptr, /*allow_exceptions=*/false);
  if (!parsed.is_array()) return std::optional<json>{};
  return std::optional<json>{std::move(parsed)};
}

std::vector<PulseEntry> entries_of(const json& array) {
  std::vector<PulseEntry> out;
  for (const auto& element : array) {
    if (auto entry = pulse_from_json(element)) out.push_back(std::move(*entry));
  }
  return out;
}

// Whether a rewrite's rename must reach the disk before the writer goes on.
// A firing's need not: lost in a power loss, it leaves the file as it was
// before the firing, whose record then takes the fired pulses out, or they
// fire again; a repeat, never a loss. Every other writer's change is what a
// user asked for.
enum class Rename { kFlushed, kLeftToTheFileSystem };

// Renames the written temporary sibling over the file. Its content is
// flushed before the rename: renamed first, a power loss before the flush
// could leave a file that has its new name but not yet its content, and
// every pulse in it would be gone. The flush after the rename (on a
// journaling file system it commits the rename) is left out for a firing,
// whose second flush would only compete for the disk with the firings of
// other agents due in the same second.
Status rename_into_place(const std::filesystem::path& path, Rename rename = Rename::kFlushed) {
  auto temp = pulse_temp_path(path);
  platform::flush_file_to_disk(temp);
  if (auto renamed = platform::replace_file(temp, path); !renamed) return renamed;
  if (rename == Rename::kFlushed) platform::flush_file_to_disk(path);
  return Status::Ok();
}

// Writes the text to the temporary sibling and renames it over the file. The
// caller holds the sidecar lock.
Status replace_contents(const std::filesystem::path& path, std::string_view text) {
  if (auto written = platform::write_new_private_file(pulse_temp_path(path), text); !written) return written;
  return rename_into_place(path);
}

// True when a file at the path holds at least one byte.
bool holds_text(const std::filesystem::path& path) {
  std::error_code ec;
  auto size = std::filesystem::file_size(path, ec);
  return !ec && size > 0;
}

// A file that holds text but no JSON array of pulses (a hand edit gone
// wrong, another program's file) may still hold pulses somebody wants back.
// A writer that replaces it renames it aside first, beside it, and says
// where; when that fails the writer must not go on. An empty or missing file
// has nothing to keep. The caller holds the sidecar lock.
Status set_aside_malformed(const std::filesystem::path& path) {
  if (!holds_text(path)) return Status::Ok();
  constexpr int kMostAsides = 1000;
  for (int n = 1; n <= kMostAsides; ++n) {
    auto aside = malformed_aside_path(path, n);
    if (path_exists(aside)) continue;
    if (auto moved = platform::replace_file(path, aside); !moved) {
      return Error{"Failed to keep the malformed pulse file " + path.string() + " aside: " + moved.error().message};
    }
    print_warning(fmt::format("Pulse file {} held no JSON array of pulses; its text is kept in {}", path.string(),
                              aside.string()));
    return Status::Ok();
  }
  return Error{"Failed to keep the malformed pulse file " + path.string() + " aside: " +
               std::to_string(kMostAsides) + " files of that kind are there already"};
}

// For the commands that show or change pulses: a file with text but no array
// of pulses is reported, not shown as holding none.
Status refuse_malformed(const std::filesystem::path& path, const std::optional<json>& array) {
  if (array || !holds_text(path)) return Status::Ok();
  return Error{"Failed to read pulse file " + path.string() + ": it holds no JSON array of pulses"};
}

json array_of(const std::vector<PulseEntry>& entries) {
  json array = json::array();
  for (const auto& e : entries) array.push_back(pulse_to_json(e));
  return array;
}

// How long the firing agent waits for a pulse file's lock. A holder keeps it
// for one read, write and rename, a few milliseconds; one that keeps it for
// seconds is stuck (or hostile), and the agent must not stop with it. The
// bound is SQLite's busy time-out of the spool, so a stuck pulse file delays
// a firing no longer than a stuck spool does; the firing is then tried again.
constexpr std::chrono::milliseconds kPulseLockWait{5000};

// The pulse file's lock, waited for at most kPulseLockWait: absent when
// another process held it all that time.
Result<std::optional<platform::FileLock>> lock_pulse_file_within(const std::filesystem::path& path) {
  return platform::FileLock::acquire_within(pulse_lock_path(path), kPulseLockWait);
}

// The writers other than the firing agent (`yalo pulse`, `yalo cancel`, a
// producer) wait for the lock as long as it takes, in the system's queue of
// waiters: a bounded wait polls, and among busy writers a poller can lose
// every turn to those that block, so a pulse would be refused although
// nothing is stuck.
Result<platform::FileLock> lock_pulse_file(const std::filesystem::path& path) {
  return platform::FileLock::acquire(pulse_lock_path(path));
}

// The caller holds the sidecar lock.
Status write_pulse_array(const std::filesystem::path& path, const json& array) {
  std::string text;
  try {
    text = pulse_file_text(array);
  } catch (const json::exception& e) {
    return Error{std::string("Failed to serialize pulse file: ") + e.what()};
  }
  if (auto replaced = replace_contents(path, text); !replaced) {
    return Error{"Failed to write pulse file " + path.string() + ": " + replaced.error().message};
  }
  return Status::Ok();
}

// For the writers other than the firing agent, whose change keeps every other
// element of the file: a firing cut short after reading the version they
// replace left pulses in it that the spool holds already, and they keep them,
// so the firing's record moves on to the new version. Should that fail, the
// record no longer matches the file and those pulses fire again: a repeat,
// never a loss. The caller holds the sidecar lock.
Status write_keeping_firing_record(const std::filesystem::path& path, const json& array) {
  auto replaced_version = platform::file_signature(path);
  if (auto written = write_pulse_array(path, array); !written) return written;
  auto record = load_firing_record(path);
  if (record && *record && (*record)->file == replaced_version) {
    (*record)->file = platform::file_signature(path);
    (void)save_firing_record(path, **record);
  }
  return Status::Ok();
}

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

// `held`: the lock, when the caller took it already.
PreparedRewrite prepare_rewrite(const std::filesystem::path& path, const std::vector<PulseEntry>& fired,
                                const std::vector<PulseEntry>& fallback,
                                std::optional<platform::FileLock> held = std::nullopt) {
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
  auto read = read_pulse_array(path);
  // Left as it is: rewritten from the cache it would lose the pulses added
  // since the cache was loaded. Those that fired stay in it too and fire
  // again once it can be read; a repeat is better than a loss.
  if (!read) {
    prepared.plan = PreparedRewrite::Plan::kUnreadable;
    return prepared;
  }
  if (const auto& array = *read) {
    prepared.remaining = entries_of(*array);
    prepared.holds_fired = remove_each_once(prepared.remaining, fired);
  } else if (!set_aside_malformed(path)) {
    prepared.plan = PreparedRewrite::Plan::kUnreadable;
    return prepared;
  }
  std::string text;
  try {
    text = pulse_file_text(array_of(prepared.remaining));
  } catch (const json::exception&) {
    text = "[]";
  }
  prepared.plan = PreparedRewrite::Plan::kReplace;
  prepared.temp_written = static_cast<bool>(platform::write_new_private_file(pulse_temp_path(path), text));
  return prepared;
}

// What the file holds once the prepared rewrite is done, with its signature
// as written.
LoadedPulses finish_rewrite(const std::filesystem::path& path, PreparedRewrite& prepared) {
  using Plan = PreparedRewrite::Plan;
  if (prepared.plan == Plan::kUnreadable) return {std::move(prepared.remaining), std::nullopt, /*unreadable=*/true};
  if (prepared.plan == Plan::kReplace && prepared.temp_written) {
    prepared.replaced = static_cast<bool>(rename_into_place(path, Rename::kLeftToTheFileSystem));
  }
  return {std::move(prepared.remaining), platform::file_signature(path)};
}

// The spool did not take the pulses: no rows, so no record either.
void abandon_rewrite(const std::filesystem::path& path, const PreparedRewrite& prepared) {
  if (prepared.temp_written) remove_file(pulse_temp_path(path));
  remove_firing_record(path);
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
  Status saved = last ? save_firing_record(path, {prepared.read_as, *last, fired, rows}) : Status(last.error());
  if (!saved) print_plain_error(fmt::format("{}; after a crash now these pulses would fire again\n", saved.error().message));
}

// Whether the spool holds the rows of the record's firing, on disk. A pulse
// file that is no longer the version the record names (the firing's own
// rename happened, or a writer replaced it without keeping the record up)
// makes the record void.
Result<bool> firing_was_stored(const FiringRecord& record, std::string_view id, const std::filesystem::path& path) {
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
  auto record = load_firing_record(path);
  if (!record) {
    print_plain_error(fmt::format("{}; its pulses fire again if the file still holds them\n", record.error().message));
    remove_firing_record(path);
    return Settled{};
  }
  if (!*record) return Settled{};
  auto stored = firing_was_stored(**record, id, path);
  if (!stored) return stored.error();
  Result<std::optional<json>> array = std::optional<json>{};
  if (*stored) array = read_pulse_array(path);
  if (!array || !*array) {
    remove_firing_record(path);
    return Settled{};
  }
  auto remaining = entries_of(**array);
  remove_each_once(remaining, (*record)->fired);
  if (auto written = write_pulse_array(path, array_of(remaining)); !written) return written.error();
  remove_firing_record(path);
  cache = std::move(remaining);
  return Settled{platform::file_signature(path)};
}

// The cache may be older than a cancel: what fires is what the file holds
// under its lock, kept until the rewrite so that no cancel can return in
// between. Returns the lock with `cache` replaced by the file's pulses; a
// file that is missing, malformed or unreadable leaves `cache` as it is.
// Without the lock (it cannot be opened) the cache fires as it stands; a lock
// that another process held all the while (absent) fires nothing.
Result<std::optional<platform::FileLock>> lock_for_firing(std::vector<PulseEntry>& cache,
                                                          const std::filesystem::path& path) {
  auto lock = lock_pulse_file_within(path);
  if (!lock || !*lock) return lock;
  if (auto current = read_pulse_array(path); current && *current) cache = entries_of(**current);
  return lock;
}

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
// through `held` when given and else through a connection of its own;
// `before_commit` runs with the spool open and the rows' texts, just before
// it. Reports a failure and returns false; an abnormal stop inside the spool
// code counts as one and must not take the agent down.
using BeforeCommit = std::function<void(sqlite::Db& spool, const std::vector<std::string>& rows)>;
Status store_pulses(sqlite::Db& spool, std::string_view id, const std::vector<std::string>& bodies,
                    const BeforeCommit& before_commit) {
  before_commit(spool, bodies);
  return insert_all(spool, id, bodies);
}

bool spool_pulses(const std::vector<PulseEntry>& due, std::string_view id, sqlite::Db* held,
                  const BeforeCommit& before_commit) {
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
  if (auto perch = perch_at(yalorium, id)) mark_has_messages(*perch);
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

std::uint64_t now_secs() { return static_cast<std::uint64_t>(unix_now_secs()); }

std::filesystem::path pulse_file_path(std::string_view id) {
  if (auto valid = validate_agent_id(id); !valid) throw FatalError(valid.error().message);
  return pulse_file_in(pulses_dir(), id).value();
}

std::optional<PulseEntry> pulse_from_json(const json& element) {
  if (!element.is_object()) return std::nullopt;
  auto epoch = element.find("epoch");
  auto message = element.find("message");
  if (epoch == element.end() || message == element.end() || !message->is_string()) return std::nullopt;
  std::int64_t value;
  if (epoch->is_number_unsigned()) {
    auto u = epoch->get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    value = static_cast<std::int64_t>(u);
  } else if (epoch->is_number_integer()) {
    value = epoch->get<std::int64_t>();
  } else {
    return std::nullopt;
  }
  return PulseEntry{message->get<std::string>(), value};
}

json pulse_to_json(const PulseEntry& entry) {
  json object = json::object();
  object["epoch"] = entry.epoch;
  object["message"] = entry.message;
  return object;
}

std::string pulse_file_text(const json& array) {
  if (array.empty()) return "[]";
  return array.dump(2);
}

Status add_pulse(std::string_view id, std::int64_t epoch, std::string_view message) {
  auto path = pulse_file_path(id);
  auto lock = lock_pulse_file(path);
  if (!lock) return lock.error();
  auto existing = read_pulse_array(path);
  if (!existing) return existing.error();
  if (!*existing) {
    if (auto kept = set_aside_malformed(path); !kept) return kept;
  }
  json array = existing->value_or(json::array());
  json object = json::object();
  object["epoch"] = epoch;
  object["message"] = std::string(message);
  object["purpose"] = std::string(message);
  array.push_back(std::move(object));
  // A malformed file, now set aside, is replaced: no record follows it.
  return *existing ? write_keeping_firing_record(path, array) : write_pulse_array(path, array);
}

LoadedPulses load_pulses(const std::filesystem::path& path) {
  LoadedPulses loaded;
  if (!path_exists(path)) return loaded;
  loaded.modified = platform::file_signature(path);
  auto array = read_pulse_array(path);
  if (!array) {
    loaded.unreadable = true;
  } else if (*array) {
    loaded.entries = entries_of(**array);
  }
  return loaded;
}

Status save_pulses(const std::filesystem::path& path, const std::vector<PulseEntry>& entries) {
  auto lock = lock_pulse_file(path);
  if (!lock) return lock.error();
  std::string text;
  try {
    text = pulse_file_text(array_of(entries));
  } catch (const json::exception&) {
    text = "[]";
  }
  return replace_contents(path, text);
}

LoadedPulses rewrite_after_firing(const std::filesystem::path& path, const std::vector<PulseEntry>& fired,
                                  const std::vector<PulseEntry>& fallback) {
  auto prepared = prepare_rewrite(path, fired, fallback);
  return finish_rewrite(path, prepared);
}

std::optional<std::int64_t> next_due_epoch(const std::vector<PulseEntry>& entries) {
  auto now = static_cast<std::int64_t>(now_secs());
  std::optional<std::int64_t> next;
  for (const auto& e : entries) {
    if (e.epoch > now && (!next || e.epoch < *next)) next = e.epoch;
  }
  return next;
}

FireOutcome fire_due(const std::vector<PulseEntry>& entries, std::string_view id) {
  auto outcome = split_due(entries);
  if (outcome.fired_entries.empty()) return outcome;
  if (!spool_pulses(outcome.fired_entries, id, nullptr, [](sqlite::Db&, const std::vector<std::string>&) {})) {
    return refused(entries);
  }
  outcome.fired = outcome.fired_entries.size();
  return outcome;
}

DrainOutcome drain_due_into_cache(std::vector<PulseEntry>& cache, std::string_view id,
                                  const std::filesystem::path& pulse_path, sqlite::Db* spool) {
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
  if (!outcome.fired_entries.empty()) {
    auto taken = lock_for_firing(cache, pulse_path);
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
      rewrite.emplace(prepare_rewrite(pulse_path, outcome.fired_entries, outcome.remaining, std::move(lock)));
      save_record_of_firing(pulse_path, *rewrite, outcome.fired_entries, rows, spool);
    };
    if (spool_pulses(outcome.fired_entries, id, spool, prepare)) {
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
  // A rename that failed leaves the fired pulses in the file; the record
  // stays to take them out at the next firing.
  if (rewrite->replaced) remove_firing_record(pulse_path);
  cache = std::move(rewritten.entries);
  return {outcome.fired, rewritten.modified};
}

bool may_fire(const FiringRetry& retry, std::chrono::steady_clock::time_point now) {
  return retry.pause.count() == 0 || now >= retry.not_before;
}

void record_firing(FiringRetry& retry, bool failed, std::chrono::milliseconds slice,
                   std::chrono::steady_clock::time_point now) {
  if (!failed) {
    retry = {};
    return;
  }
  auto first = std::clamp(slice, std::chrono::milliseconds(1), kLongestFiringPause);
  retry.pause = retry.pause.count() == 0 ? first : std::min(retry.pause * 2, kLongestFiringPause);
  retry.not_before = now + retry.pause;
}

namespace {

std::optional<PendingPulse> pending_of(const json& element) {
  auto entry = pulse_from_json(element);
  if (!entry) return std::nullopt;
  PendingPulse pulse{entry->epoch, std::move(entry->message), std::nullopt};
  if (auto purpose = element.find("purpose"); purpose != element.end() && purpose->is_string()) {
    pulse.purpose = purpose->get<std::string>();
  }
  return pulse;
}

}  // namespace

Result<std::vector<PendingPulse>> list_pulses(std::string_view id) {
  const auto path = pulse_file_path(id);
  auto array = read_pulse_array(path);
  if (!array) return array.error();
  if (auto readable = refuse_malformed(path, *array); !readable) return readable.error();
  std::vector<PendingPulse> pulses;
  if (!*array) return pulses;
  for (const auto& element : **array) {
    if (auto pulse = pending_of(element)) pulses.push_back(std::move(*pulse));
  }
  return pulses;
}

Result<std::vector<PendingPulse>> cancel_pulses(std::string_view id, const PulseSelector& select) {
  auto path = pulse_file_path(id);
  auto lock = lock_pulse_file(path);
  if (!lock) return Error{"Failed to lock pulse file " + path.string() + ": " + lock.error().message};
  auto array = read_pulse_array(path);
  if (!array) return array.error();
  if (auto readable = refuse_malformed(path, *array); !readable) return readable.error();
  std::vector<PendingPulse> removed;
  if (!*array) return removed;
  json kept = json::array();
  std::size_t position = 0;
  for (const auto& element : **array) {
    auto pulse = pending_of(element);
    if (pulse && select(++position, *pulse)) {
      removed.push_back(std::move(*pulse));
    } else {
      kept.push_back(element);
    }
  }
  if (removed.empty()) return removed;
  if (auto written = write_keeping_firing_record(path, kept); !written) return written.error();
  return removed;
}

}  // namespace mav
