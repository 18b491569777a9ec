// The firing: the agent's due pulses into its own spool as
// "TIMED PULSE (<local time>): <message>", then out of its pulse file, with a
// crash record (pulse_crash_record.h) bridging the spool commit and the
// file's rename; and the pause before the next try after the spool refused.
//
// The rewrite after firing re-reads the file under its lock and removes only
// the pulses that fired, so a pulse added meanwhile by another process stays.
//
// Thread-safety: the functions may be called from any thread or process, the
// pulse file's sidecar lock serialising them with every other writer; a
// FiringRetry is a plain value of its caller's.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "common/spool.h"
#include "common/sqlite_db.h"
#include "platform/fs.h"
#include "yalo/pulse.h"
#include "yalo/pulse_file.h"

namespace mav {

// The earliest epoch after the current second.
std::optional<std::int64_t> next_due_epoch(const std::vector<PulseEntry>& entries);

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
// lock) before the spool commit and renamed into place right after it, and
// the crash record bridges the two: after a crash in between, the next
// firing takes the pulses the spool holds out of the file instead of firing
// them again. Should it be unable to tell (the spool or the file cannot be
// used), nothing fires and `spool_failed` is set.
// `spool`, when given, is the agent's own spool: the rows are written through
// the connection it keeps (while that still reaches the file at the spool's
// path) instead of one opened for the firing. One-shot callers give none.
// `loaded_as`, when given, is the signature of the file `cache` was read
// from: while the file under the lock still has it, the cache is taken as
// what the file holds and the file is not read again, so a change costs one
// read of the file, not three.
DrainOutcome drain_due_into_cache(std::vector<PulseEntry>& cache, std::string_view id,
                                  const std::filesystem::path& pulse_path, Spool* spool = nullptr,
                                  const std::optional<platform::FileSignature>& loaded_as = std::nullopt);

// When to try again after the spool refused the due pulses: the pause starts
// at one poll slice and doubles with each failed attempt up to five minutes,
// so a spool that stays broken costs an error line that often at most.
struct FiringRetry {
  std::chrono::milliseconds pause{0};  // zero while nothing failed
  std::chrono::steady_clock::time_point not_before{};
};
constexpr std::chrono::milliseconds kLongestFiringPause = std::chrono::minutes(5);
bool may_fire(const FiringRetry& retry, std::chrono::steady_clock::time_point now);
// After an attempt to fire: a failure lengthens the pause, a success ends it.
void update_firing_retry(FiringRetry& retry, bool failed, std::chrono::milliseconds slice,
                         std::chrono::steady_clock::time_point now);

}  // namespace mav
