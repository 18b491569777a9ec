/*
 * Pins down what the console helpers produce: the bytes they send to stderr, the MAV_TRACE switch,
 * timestamp text and the stop marker on disk. Output checks run a callable under stderr capture
 * and compare the whole text. Timestamp checks build the expected text from platform::local_time
 * instead of fixed strings, so they hold in whatever zone the machine uses. Tests that change the
 * environment or touch files run on the TempHome-based fixture, the rest on plain TEST.
 */
#include "common/console.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <functional>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/perch.h"
#include "common/yalorium.h"
#include "platform/env.h"
#include "test_shortcuts.h"
#include "test_support.h"

namespace mav {
namespace {

namespace fs = std::filesystem;
using testing::TempHome;

class Console : public TempHome {};

const std::string kCyan = "\x1b[36m";
const std::string kRed = "\x1b[31m";
const std::string kReset = "\x1b[0m";

// Capture covers the whole process, so print must finish all its writing, including that of
// threads it starts, before it returns.
template <class Print>
std::string stderr_of(Print&& print) {
  ::testing::internal::CaptureStderr();
  print();
  return ::testing::internal::GetCapturedStderr();
}

// ---- Status and warning lines ------------------------------------------------------

TEST(ConsoleLines, ExactBytes) {
  struct Case {
    const char* name;
    std::function<void()> print;
    std::string bytes;
  };
  // The "50% {} \\n" row shows that text is not used as a format string: the percent sign, the
  // braces and the backslash followed by n must come out unchanged. The last row gets no colour
  // and no extra newline, unlike the status and warning rows.
  const std::vector<Case> cases = {
      {"status with check mark", [] { print_status(kCheckMark, "READY: ada"); },
       kCyan + "\xE2\x9C\x93 READY: ada" + kReset + "\n"},
      {"status with heavy cross", [] { print_status(kHeavyCross, "TERMINATED: ada"); },
       kCyan + "\xE2\x9C\x96 TERMINATED: ada" + kReset + "\n"},
      {"status text kept as given", [] { print_status("*", "50% {} \\n"); }, kCyan + "* 50% {} \\n" + kReset + "\n"},
      {"warning", [] { print_warning("duplicate agent"); },
       kRed + "\xE2\x9A\xA0 duplicate agent" + kReset + "\n"},
      {"warning with empty text", [] { print_warning(""); }, kRed + "\xE2\x9A\xA0 " + kReset + "\n"},
      {"plain text as it stands", [] { print_plain_error("[FIRE] x\n"); }, "[FIRE] x\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(stderr_of(c.print), c.bytes);
  }
}

// Lines written by several threads at once come out whole.
TEST(ConsoleLines, ThreadsDoNotInterleaveWithinALine) {
  constexpr int kThreads = 4;
  constexpr int kLines = 200;
  auto err = stderr_of([] {
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([t] {
        // Each thread repeats its own letter, 60 times 'a' for thread 0 and 'b' for thread 1, so a
        // line mixed from two threads matches no allowed line.
        const std::string text(60, static_cast<char>('a' + t));
        for (int i = 0; i < kLines; ++i) {
          if (i % 2 == 0) {
            print_status(kCheckMark, text);
          } else {
            print_warning(text);
          }
        }
      });
    }
    // Joining inside the callable ensures that every line is written before the capture ends.
    for (auto& th : threads) th.join();
  });
  // Two forms for each of four threads give eight allowed lines. They carry no newline because
  // getline strips it.
  std::set<std::string> allowed;
  for (int t = 0; t < kThreads; ++t) {
    const std::string text(60, static_cast<char>('a' + t));
    allowed.insert(kCyan + std::string(kCheckMark) + " " + text + kReset);
    allowed.insert(kRed + "\xE2\x9A\xA0 " + text + kReset);
  }
  std::istringstream lines(err);
  std::string line;
  int count = 0;
  while (std::getline(lines, line)) {
    ++count;
    EXPECT_TRUE(allowed.count(line)) << ::testing::PrintToString(line);
  }
  // The set check alone would miss lost lines; the total must be 4 * 200 = 800.
  EXPECT_EQ(count, kThreads * kLines);
}

// ---- Trace switch --------------------------------------------------------------------

TEST_F(Console, TraceIsOnForAnyValueButEmptyAndZero) {
  struct Case {
    std::optional<std::string> value;
    bool on;
  };
  // "00", " 0" and "0 " count as on, so the value is neither trimmed nor parsed as a number.
  const std::vector<Case> cases = {
      {std::nullopt, false}, {"", false},     {"0", false},    {"1", true},    {"00", true},
      {"true", true},        {"false", true}, {"off", true},   {" 0", true},   {"0 ", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.value.value_or("<unset>")));
    set_env("MAV_TRACE", c.value);
    EXPECT_EQ(trace_enabled(), c.on);
  }
}

// ---- Timestamps ------------------------------------------------------------------------

std::string local_fields(std::time_t t, const char* separator) {
  auto lt = platform::local_time(t);
  char text[64];
  // tm_year counts from 1900 and tm_mon from 0, so 123 and 10 print as 2023-11.
  std::snprintf(text, sizeof text, "%04d-%02d-%02d%s%02d:%02d:%02d", lt.fields.tm_year + 1900, lt.fields.tm_mon + 1,
                lt.fields.tm_mday, separator, lt.fields.tm_hour, lt.fields.tm_min, lt.fields.tm_sec);
  return text;
}

std::time_t now_t() { return std::chrono::system_clock::to_time_t(std::chrono::system_clock::now()); }

// The machine's local time, unconverted, labelled by its current offset.
TEST(Timestamps, PacificTimestampIsLocalTimeWithAnOffsetLabel) {
  auto before = now_t();
  auto stamp = pacific_timestamp();
  auto after = now_t();
  std::smatch m;
  ASSERT_TRUE(std::regex_match(stamp, m, std::regex(R"((\d{4}-\d\d-\d\d \d\d:\d\d:\d\d) (PST|PDT|PT))"))) << stamp;
  // The clock may tick between the calls, so the stamp may match the second read before it or the
  // one read after.
  EXPECT_TRUE(m[1] == local_fields(before, " ") || m[1] == local_fields(after, " ")) << stamp;
  auto offset = platform::local_time(after).utc_offset_secs;
  // -28800 seconds is UTC-8 and -25200 is UTC-7. Any other offset, such as 0 on a UTC machine,
  // gets the plain PT label.
  const char* label = offset == -28800 ? "PST" : offset == -25200 ? "PDT" : "PT";
  EXPECT_EQ(m[2], label) << "offset " << offset;
}

TEST(Timestamps, IsoTimestampCarriesTheUtcOffset) {
  auto before = now_t();
  auto stamp = local_iso_timestamp();
  auto after = now_t();
  std::smatch m;
  ASSERT_TRUE(std::regex_match(stamp, m, std::regex(R"((\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d)([+-])(\d\d):(\d\d))")))
      << stamp;
  EXPECT_TRUE(m[1] == local_fields(before, "T") || m[1] == local_fields(after, "T")) << stamp;
  auto offset = platform::local_time(after).utc_offset_secs;
  int minutes = std::stoi(m[3]) * 60 + std::stoi(m[4]);
  // The sign applies to hours and minutes together: "-03:30" gives 210 minutes, then -60 * 210 =
  // -12600 seconds.
  EXPECT_EQ((m[2] == "-" ? -60 : 60) * minutes, offset) << stamp;
  // Minus zero equals zero in the sum above, so "-00:00" would pass there and needs this check.
  if (offset == 0) {
    EXPECT_EQ(m[2], "+") << "UTC itself is written +00:00";
  }
}

// A pulse's due second in the same form: the local time of that second, and
// nothing for seconds whose year has no four digits or no local time on
// every platform.
TEST(Timestamps, IsoTimeOfAnEpochSecond) {
  // The last two values are the accepted limits; the loop further down tries the seconds just
  // outside them. Each limit lies a day inside its UTC year boundary, leaving room for the local
  // offset. -5 shows that negative seconds are ordinary input.
  for (std::int64_t epoch : {std::int64_t{0}, std::int64_t{-5}, std::int64_t{1700000000},
                             std::int64_t{-11644387200}, std::int64_t{253402214399}}) {
    SCOPED_TRACE(epoch);
    auto text = local_iso_time_of(epoch);
    ASSERT_TRUE(text);
    auto lt = platform::local_time(static_cast<std::time_t>(epoch));
    // Taking the magnitude first keeps minus signs out of both number fields: 12600 splits into 3
    // hours and 30 minutes, with the sign printed once in front.
    int offset = lt.utc_offset_secs < 0 ? -lt.utc_offset_secs : lt.utc_offset_secs;
    char zone[16];
    std::snprintf(zone, sizeof zone, "%c%02d:%02d", lt.utc_offset_secs < 0 ? '-' : '+', offset / 3600,
                  (offset % 3600) / 60);
    EXPECT_EQ(*text, local_fields(static_cast<std::time_t>(epoch), "T") + zone);
  }
  for (std::int64_t epoch : {std::int64_t{-11644387201}, std::int64_t{253402214400}, INT64_MIN, INT64_MAX}) {
    EXPECT_FALSE(local_iso_time_of(epoch)) << epoch;
  }
  // The current second reads as the current timestamp does.
  std::string stamp, of_now;
  // Retries until the clock shows the same second before and after both calls; otherwise a tick
  // between them could make the texts differ by one second.
  ASSERT_TRUE(testing::wait_until([&] {
    auto t = now_t();
    stamp = local_iso_timestamp();
    of_now = local_iso_time_of(t).value_or("");
    return t == now_t();
  }));
  EXPECT_EQ(of_now, stamp);
}

// ---- Stop marker --------------------------------------------------------------------

TEST_F(Console, StopMarkerIsAnythingNamedStopInThePerch) {
  auto yal = yalorium_dir();
  auto stop = perch_at(yal, "ada")->stop;
  EXPECT_FALSE(stop_requested("ada", yal));
  clear_stop("ada", yal);  // nothing to delete: no error, nothing made
  EXPECT_FALSE(fs::exists(yal / "ada"));

  // An empty file is enough, since the marker counts by existing and not by its content.
  testing::write_file(stop, "");
  EXPECT_TRUE(stop_requested("ada", yal));
  EXPECT_FALSE(stop_requested("bob", yal)) << "another agent's perch";
  clear_stop("ada", yal);
  EXPECT_FALSE(fs::exists(stop));
  EXPECT_FALSE(stop_requested("ada", yal));

  fs::create_directories(stop);
  EXPECT_TRUE(stop_requested("ada", yal)) << "a directory counts too";
  clear_stop("ada", yal);
  EXPECT_TRUE(fs::is_directory(stop)) << "and stays where it is";
}

TEST_F(Console, StopHelpersRefuseBadIds) {
  auto yal = root_ / "y";
  testing::write_file(root_ / ".stop", "");  // what ".." would reach from `yal`
  // Joined to `yal`, none of these names a direct child: "" and "." stay at `yal`, ".." leaves it,
  // and a separator goes deeper. The backslash is refused on every platform.
  for (const std::string id : {"", ".", "..", "a/b", "a\\b"}) {
    SCOPED_TRACE(id);
    EXPECT_THROW((void)stop_requested(id, yal), FatalError);
    EXPECT_THROW(clear_stop(id, yal), FatalError);
  }
  // The refusal must come before any deletion, or clearing ".." would have removed this file.
  EXPECT_TRUE(fs::exists(root_ / ".stop"));
}

}  // namespace
}  // namespace mav
