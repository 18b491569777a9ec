// The pulse file: each agent's pending pulses in "<id>.json" in the shared
// `pulses` directory (named by perch.h), an indented JSON array of
// {"epoch","message"[,"purpose"]}. This owns reading and writing it: load,
// add, list, cancel, the lock on its sidecar, the setting aside of a file
// that holds no array of pulses, and the staged rewrite the firing
// (pulse_firing) makes around its spool commit.
//
// Every read-modify-write of a pulse file holds an exclusive lock on the
// sidecar "<id>.json.lock" for the whole read, write and rename, and a
// writer replaces the file by renaming a temporary sibling over it, so a
// reader always sees a whole file. A writer other than the firing keeps
// every element it does not change, and moves a crash record of the version
// it replaces on to the version it writes (pulse_crash_record.h).
//
// Thread-safety: any thread or process may call any function; the sidecar
// lock serialises writers. The functions documented as "the caller holds the
// lock" are for a caller that does.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "platform/fs.h"
#include "platform/lock.h"
#include "yalo/pulse.h"

namespace mav {

struct LoadedPulses {
  // The pulses as the agent keeps them: when and what, without a purpose.
  std::vector<PulseEntry> entries;
  // The file's signature as read before its content; absent when the file
  // does not exist or cannot be examined.
  std::optional<platform::FileSignature> modified;
  // The file exists but could not be read (not the same as malformed): it
  // may hold pulses, so whoever loaded it should try again later.
  bool unreadable = false;
};

std::filesystem::path pulse_file_path(std::string_view id);

// Appends one pulse to the agent's file. The status is for callers that
// report failures (the command line); the agent's own callers ignore it.
// A malformed file is replaced by one holding only the new pulse; a file that
// exists but cannot be read is an error and stays as it is.
Status add_pulse(std::string_view id, std::int64_t epoch, std::string_view message);
LoadedPulses load_pulses(const std::filesystem::path& path);

// The file text of a list of elements: "[]" or the two-space indented form.
std::string pulse_file_text(const nlohmann::ordered_json& array);

// The agent's pending pulses in file order (the elements that load_pulses
// takes), each with its purpose; none when there is no file. A file with
// text but no array of pulses is an error.
Result<std::vector<PulseEntry>> list_pulses(std::string_view id);

// Chooses the pulses to cancel, given each one's position among the pending
// pulses (counted from 1, in file order) and the pulse.
using PulseSelector = std::function<bool(std::size_t position, const PulseEntry& pulse)>;

// Removes the selected pulses from the agent's file under its lock and
// returns them in file order; every other element stays exactly as read.
// When nothing is selected the file is not written.
Result<std::vector<PulseEntry>> cancel_pulses(std::string_view id, const PulseSelector& select);

// The file's lock, waited for as long as it takes, in the system's queue of
// waiters.
Result<platform::FileLock> lock_pulse_file(const std::filesystem::path& path);
// The same, waited for at most `wait`: absent when another process held it
// all that time.
Result<std::optional<platform::FileLock>> lock_pulse_file_within(const std::filesystem::path& path,
                                                                 std::chrono::milliseconds wait);

// The rest is for a caller that holds the lock.

// The pulses the file holds, as load_pulses takes them; absent when there is
// no file or it holds no array of pulses (malformed); an error when it exists
// but cannot be read: it may well hold pulses, so nobody may write over it
// from an empty list.
Result<std::optional<std::vector<PulseEntry>>> read_pulses(const std::filesystem::path& path);
// A file that holds text but no JSON array of pulses (a hand edit gone
// wrong, another program's file) may still hold pulses somebody wants back.
// A writer that replaces it renames it aside first, beside it, and says
// where; when that fails the writer must not go on. An empty or missing file
// has nothing to keep.
Status set_aside_malformed(const std::filesystem::path& path);
// Replaces the file by one holding `entries`, its rename flushed to disk.
Status write_pulses(const std::filesystem::path& path, const std::vector<PulseEntry>& entries);

// The firing's rewrite in two halves around its spool commit: the new text
// is staged in the temporary sibling beforehand, so that only a flush and a
// rename lie between the commit and the file's change; the staged text is
// then renamed into place, or discarded when the spool refused the pulses.
Status stage_pulses(const std::filesystem::path& path, const std::vector<PulseEntry>& entries);
Status put_staged_in_place(const std::filesystem::path& path);
void discard_staged(const std::filesystem::path& path);

}  // namespace mav
