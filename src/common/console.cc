/*
 * Writes an agent's console text and builds its local timestamps. Messages for standard error are
 * assembled in full and passed to write_all, which ignores failures, while the standard output
 * functions report them. Timestamp texts share format_fields and differ in separator and zone
 * suffix.
 */
#include "common/console.h"

#include <fmt/format.h>

#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common/yalorium.h"
#include "platform/env.h"
#include "platform/process.h"

namespace mav {
namespace {

constexpr std::string_view kCyan = "\x1b[36m";
constexpr std::string_view kRed = "\x1b[31m";
constexpr std::string_view kReset = "\x1b[0m";
constexpr std::string_view kWarningSign = "\u26a0";

void write_all(std::FILE* stream, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

platform::LocalTime now_local() {
  return platform::local_time(std::chrono::system_clock::to_time_t(std::chrono::system_clock::now()));
}

// std::tm counts years from 1900 and months from 0, so tm_year 125 with tm_mon 0 prints as
// 2025-01.
std::string format_fields(const std::tm& t, char separator) {
  return fmt::format("{:04}-{:02}-{:02}{}{:02}:{:02}:{:02}", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday,
                     separator, t.tm_hour, t.tm_min, t.tm_sec);
}

std::string iso_text(const platform::LocalTime& time) {
  int offset = time.utc_offset_secs;
  // The sign is taken before the offset is made positive, so that both divisions work on a
  // magnitude: -12600 gives "-03:30".
  char sign = offset < 0 ? '-' : '+';
  if (offset < 0) offset = -offset;
  return fmt::format("{}{}{:02}:{:02}", format_fields(time.fields, 'T'), sign, offset / 3600, (offset % 3600) / 60);
}

}  // namespace

void print_status(std::string_view symbol, std::string_view text) {
  write_all(stderr, fmt::format("{}{} {}{}\n", kCyan, symbol, text, kReset));
}

void print_warning(std::string_view text) {
  write_all(stderr, fmt::format("{}{} {}{}\n", kRed, kWarningSign, text, kReset));
}

void print_plain_error(std::string_view text) { write_all(stderr, text); }

Status write_stdout(std::string_view text) {
  // Cleared so that a value left by an earlier call is not reported as the cause of this failure.
  errno = 0;
  bool written = std::fwrite(text.data(), 1, text.size(), stdout) == text.size();
  // The flush is where a buffered write meets the file: its failure is the
  // delivery's failure too.
  if (std::fflush(stdout) == 0 && written && !std::ferror(stdout)) return Status::Ok();
  int err = errno;
  // The stream's error flag is sticky; left set, it would make the next write_stdout fail even if
  // its text got through.
  std::clearerr(stdout);
  return Error{err != 0 ? std::strerror(err) : "the stream reported an error"};
}

Status write_stdout(std::string_view text, const std::atomic<bool>& stop) {
  // What the stream buffered goes first, so the bytes keep their order.
  if (std::fflush(stdout) != 0) {
    int err = errno;
    std::clearerr(stdout);
    return Error{err != 0 ? std::strerror(err) : "the stream reported an error"};
  }
  return platform::write_standard_output(text, stop);
}

bool trace_enabled() {
  auto value = platform::get_env("MAV_TRACE");
  // Only the exact text "0" switches tracing off; "00" and "false" switch it on.
  return value && !value->empty() && *value != "0";
}

std::string pacific_timestamp() {
  (void)unix_now_secs();  // a clock before 1970 is a fatal stop
  auto now = now_local();
  // The label follows from the offset alone: -28800 is eight hours behind UTC, -25200 seven. A
  // machine at UTC+1 prints its own local time with "PT".
  const char* label = now.utc_offset_secs == -28800 ? "PST" : now.utc_offset_secs == -25200 ? "PDT" : "PT";
  return fmt::format("{} {}", format_fields(now.fields, ' '), label);
}

std::string local_iso_timestamp() {
  (void)unix_now_secs();
  return iso_text(now_local());
}

std::optional<std::string> local_iso_time_of(std::int64_t epoch) {
  // A day inside either end, so that no zone's offset leaves the range.
  constexpr std::int64_t kFirst = -11644473600 + 86400;  // 1601-01-02T00:00:00Z
  constexpr std::int64_t kLast = 253402214399;           // 9999-12-30T23:59:59Z
  // The last accepted second, shown at +14:00, is 9999-12-31T13:59:59, still a four-digit year.
  if (epoch < kFirst || epoch > kLast) return std::nullopt;
  return iso_text(platform::local_time(static_cast<std::time_t>(epoch)));
}

}  // namespace mav
