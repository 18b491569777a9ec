// The crash record of a firing in progress, "<id>.json.firing" beside the
// pulse file (its messages call it the firing record): which pulses went into
// the spool, the texts of their rows and the spool's last row id before them,
// and which version of the pulse file they were taken from. The firing
// writes it before the spool transaction and removes it once the pulse file
// no longer holds those pulses. One left behind by a crash between the commit
// and the file's rename tells the next firing that those pulses are stored
// already, so they leave the file instead of firing a second time. The pulse
// file's other writers move it on to the version they write (pulse_file).
//
// Thread-safety: whoever reads or writes a record holds the pulse file's
// sidecar lock.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "platform/fs.h"
#include "yalo/pulse.h"

namespace mav {

struct CrashRecord {
  // The pulse file as the firing read it, or the version that a later writer
  // made while keeping those pulses; absent when there was no file.
  std::optional<platform::FileSignature> file;
  std::int64_t spool_after = 0;  // the spool's last row id before the firing
  std::vector<PulseEntry> fired;
  std::vector<std::string> rows;  // the texts stored for them
  bool operator==(const CrashRecord&) const = default;
};

// Written whole or not at all: a temporary sibling renamed into place.
Status save_crash_record(const std::filesystem::path& pulse_path, const CrashRecord& record);

// Absent when there is none; an error when it cannot be read or does not hold
// a record.
Result<std::optional<CrashRecord>> load_crash_record(const std::filesystem::path& pulse_path);

void remove_crash_record(const std::filesystem::path& pulse_path);

}  // namespace mav
