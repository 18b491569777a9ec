// Console output of an agent: coloured status and warning lines and trace
// lines on standard error, deliveries on standard output, the MAV_TRACE
// switch, the local timestamp texts, and the `.stop` marker helpers.
//
// Thread-safety: any thread may call these; each line is written with one
// call under the stream's lock, so lines from threads do not interleave.
#pragma once

#include <atomic>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace mav {

inline constexpr std::string_view kCheckMark = "\u2713";
inline constexpr std::string_view kHeavyCross = "\u2716";

// "\x1b[36m<symbol> <text>\x1b[0m\n" on standard error.
void print_status(std::string_view symbol, std::string_view text);
// "\x1b[31m\u26a0 <text>\x1b[0m\n" on standard error.
void print_warning(std::string_view text);
// Writes the text as it stands on standard error, in one write.
void print_plain_error(std::string_view text);
// Writes the text as it stands on standard output, in one write, and flushes;
// the error tells why the text (or part of it) did not reach the stream's
// file, for instance a full disk or a closed or broken standard output.
Status write_stdout(std::string_view text);
// The same, ending early with an error once `stop` becomes true (an
// interrupt or termination), also while the write waits on a reader that
// does not read.
Status write_stdout(std::string_view text, const std::atomic<bool>& stop);

// True when MAV_TRACE is set, valid Unicode, not empty and not "0"; read
// afresh at every call.
bool trace_enabled();

// "%Y-%m-%d %H:%M:%S" local time, a space, and "PST", "PDT" or "PT" by the
// machine's current UTC offset (the time is not converted).
std::string pacific_timestamp();
// "%Y-%m-%dT%H:%M:%S%:z" local time, as carried by fired pulses.
std::string local_iso_timestamp();
// The same form for the second `epoch`; absent outside the years 1601 to 9999,
// where not every platform knows a local time or the year has four digits.
std::optional<std::string> local_iso_time_of(std::int64_t epoch);

}  // namespace mav
