// Timed pulses: each agent's pulse file "<id>.json" in the shared `pulses`
// directory (an indented JSON array of {"epoch","message"[,"purpose"]}),
// loading, adding and rewriting it, and firing due pulses into the agent's
// own spool as "TIMED PULSE (<local time>): <message>".
//
// Every read-modify-write of a pulse file holds an exclusive lock on the
// sidecar "<id>.json.lock" for the whole read, write and rename, and the
// rewrite after firing re-reads the file under that lock and removes only the
// pulses that fired, so a pulse added meanwhile by another process stays.
//
// Thread-safety: any thread or process may call any function; the sidecar
// lock serialises writers, and readers always see a whole file (rename).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/sqlite_db.h"
#include "platform/platform.h"

namespace mav {

struct PulseEntry {
  std::string message;
  std::int64_t epoch = 0;
  bool operator==(const PulseEntry&) const = default;
};

struct LoadedPulses {
  std::vector<PulseEntry> entries;
  // The file's signature as read before its content; absent when the file
  // does not exist or cannot be examined.
  std::optional<platform::FileSignature> modified;
  // The file exists but could not be read (not the same as malformed): it
  // may hold pulses, so whoever loaded it should try again later.
  bool unreadable = false;
};

struct FireOutcome {
  std::vector<PulseEntry> remaining;
  std::uint64_t fired = 0;
  std::vector<PulseEntry> fired_entries;  // what went into the spool, in order
  // The spool did not take the due pulses: none fired and `remaining` holds
  // every entry, so they are tried again.
  bool spool_failed = false;
};

// Whole seconds since 1970 from the system clock (fatal before 1970).
std::uint64_t now_secs();

std::filesystem::path pulse_file_path(std::string_view id);

// Appends one pulse to the agent's file. The status is for callers that
// report failures (the command line); the agent's own callers ignore it.
// A malformed file is replaced by one holding only the new pulse; a file that
// exists but cannot be read is an error and stays as it is.
Status add_pulse(std::string_view id, std::int64_t epoch, std::string_view message);
LoadedPulses load_pulses(const std::filesystem::path& path);
Status save_pulses(const std::filesystem::path& path, const std::vector<PulseEntry>& entries);
std::optional<std::int64_t> next_due_epoch(const std::vector<PulseEntry>& entries);

// An element yields an entry only when it is an object with an integer
// "epoch" in the signed 64-bit range and a string "message".
std::optional<PulseEntry> pulse_from_json(const nlohmann::ordered_json& element);
nlohmann::ordered_json pulse_to_json(const PulseEntry& entry);
// The file text of a list of elements: "[]" or the two-space indented form.
std::string pulse_file_text(const nlohmann::ordered_json& array);

// Removes the pulses in `fired` (each once) from the file, under the lock,
// keeping whatever else the file holds now. Returns what the file holds
// afterwards with its signature as written (read under the lock, so no later
// writer's change can hide behind it); when the file is malformed,
// `fallback` is written instead. A file that exists but cannot be read is
// left untouched and reported `unreadable`, with `fallback` as its entries.
LoadedPulses rewrite_after_firing(const std::filesystem::path& path,
                                             const std::vector<PulseEntry>& fired,
                                             const std::vector<PulseEntry>& fallback);

// Fires every entry due now, all in one spool transaction, and returns the
// rest; the list is not changed. A spool write that fails, or stops
// abnormally, fires nothing: it prints one "[FIRE-ERROR]" (or "[FIRE-PANIC]")
// line and the due entries stay among the remaining ones.
FireOutcome fire_due(const std::vector<PulseEntry>& entries, std::string_view id);
struct DrainOutcome {
  std::uint64_t fired = 0;
  // The pulse file's signature right after the rewrite, when one was made.
  std::optional<platform::FileSignature> rewritten;
  bool spool_failed = false;  // due pulses stayed in cache and file
};

// Fires the due entries of `cache`; when any fired, rewrites the pulse file
// once and replaces `cache` by what the file then holds. When something in
// `cache` is due, the pulses the file holds now take its place first, read
// under the file's lock that is kept until the rewrite: a pulse cancelled
// since the cache was loaded never fires (a file that is missing, malformed
// or unreadable leaves `cache` as it is). When the spool refuses them, cache
// and file stay as they were. The file's new text is written (under its
// lock) before the spool commit and renamed into place right after it, and a
// record of the firing (firing_record.h) bridges the two: after a crash in
// between, the next firing takes the pulses the spool holds out of the file
// instead of firing them again. Should it be unable to tell (the spool or
// the file cannot be used), nothing fires and `spool_failed` is set.
// `spool`, when given, is an open connection to the agent's spool that the
// rows are written through instead of one opened for the firing; the caller
// vouches that its file is still the one at the spool's path.
DrainOutcome drain_due_into_cache(std::vector<PulseEntry>& cache, std::string_view id,
                                  const std::filesystem::path& pulse_path, sqlite::Db* spool = nullptr);

// When to try again after the spool refused the due pulses: the pause starts
// at one poll slice and doubles with each failed attempt up to five minutes,
// so a spool that stays broken costs an error line that often at most.
struct FiringRetry {
  std::chrono::milliseconds pause{0};  // zero while nothing failed
  std::chrono::steady_clock::time_point not_before{};
};
constexpr std::chrono::milliseconds kLongestFiringPause = std::chrono::minutes(5);
bool may_fire(const FiringRetry& retry, std::chrono::steady_clock::time_point now);
void record_firing(FiringRetry& retry, bool failed, std::chrono::milliseconds slice,
                   std::chrono::steady_clock::time_point now);

// A pending pulse as the file holds it, for the commands that list and
// cancel pulses.
struct PendingPulse {
  std::int64_t epoch = 0;
  std::string message;
  // Written by add_pulse; gone once the agent has rewritten the file.
  std::optional<std::string> purpose;
  bool operator==(const PendingPulse&) const = default;
};

// The agent's pending pulses in file order (the elements that load_pulses
// takes); none when there is no file or it is malformed.
Result<std::vector<PendingPulse>> list_pulses(std::string_view id);

// Chooses the pulses to cancel, given each one's position among the pending
// pulses (counted from 1, in file order) and the pulse.
using PulseSelector = std::function<bool(std::size_t position, const PendingPulse& pulse)>;

// Removes the selected pulses from the agent's file under its lock and
// returns them in file order; every other element stays exactly as read.
// When nothing is selected the file is not written.
Result<std::vector<PendingPulse>> cancel_pulses(std::string_view id, const PulseSelector& select);

}  // namespace mav
