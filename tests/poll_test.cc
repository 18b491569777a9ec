// Unit tests of the agent loop's pure parts: the wait deadline, and the
// hand-off child's arguments and environment.
#include "yalo/poll.h"

#include <gtest/gtest.h>

#include <climits>

#include "yalo/new_alarm.h"

namespace mav {
namespace {

using namespace std::chrono;

TEST(WaitDeadline, IsTheEarlierOfPollSliceAndNextPulse) {
  const auto now = static_cast<std::int64_t>(now_secs());
  struct Case {
    const char* name;
    std::uint64_t poll_ms;
    std::optional<std::int64_t> next;
    milliseconds expected_min;  // distance from the call, bounds inclusive
    milliseconds expected_max;
  } cases[] = {
      {"no pulse: one slice", 500, std::nullopt, 500ms, 500ms},
      {"pulse beyond the slice", 500, now + 2, 500ms, 500ms},
      {"pulse within a long slice", 5000, now + 2, 2000ms, 2000ms},
      {"pulse already due: no wait", 5000, now - 3, 0ms, 0ms},
      {"far future epoch", 500, INT64_MAX, 500ms, 500ms},
      {"far past epoch", 500, INT64_MIN, 0ms, 0ms},
      {"huge slice is bounded", UINT64_MAX, std::nullopt, milliseconds(INT_MAX), milliseconds(INT_MAX)},
      {"huge slice with far epoch", UINT64_MAX, INT64_MAX, milliseconds(INT_MAX), milliseconds(INT_MAX)},
  };
  for (const auto& c : cases) {
    // The second may turn between the reading here and the one inside; allow
    // one second of slack on the pulse term only.
    auto before = steady_clock::now();
    auto deadline = wait_deadline(c.poll_ms, c.next);
    auto after = steady_clock::now();
    bool pulse_term = c.expected_min < milliseconds(std::min<std::uint64_t>(c.poll_ms, INT_MAX));
    auto slack = pulse_term && c.expected_min > 0ms ? 1000ms : 0ms;
    EXPECT_GE(deadline, before + c.expected_min - slack) << c.name;
    EXPECT_LE(deadline, after + c.expected_max) << c.name;
  }
}

TEST(HandOff, ArgumentsFollowTheMode) {
  EXPECT_EQ(handoff_args("a", true, false), (std::vector<std::string>{"poll", "a", "listen", "--live"}));
  EXPECT_EQ(handoff_args("a", true, true), (std::vector<std::string>{"poll", "a", "listen", "--psyche"}));
  EXPECT_EQ(handoff_args("a", false, true), (std::vector<std::string>{"poll", "a", "listen", "--psyche"}));
  EXPECT_EQ(handoff_args("a", false, false), (std::vector<std::string>{"poll", "a", "listen"}));
}

TEST(HandOff, EnvironmentReplacesMarkersInAnyCaseAndAppendsThemInOrder) {
  EnvironmentList current = {{"PATH", "/bin"},
                             {"yalo_handoff_child", "0"},
                             {"HOME", "/h"},
                             {"Mav_Trampoline_Guard", "x"},
                             {"YALO_HANDOFF_CHILD_EXTRA", "kept"}};
  EnvironmentList expected = {{"PATH", "/bin"},
                              {"HOME", "/h"},
                              {"YALO_HANDOFF_CHILD_EXTRA", "kept"},
                              {"YALO_HANDOFF_CHILD", "1"},
                              {"MAV_TRAMPOLINE_GUARD", "1"}};
  EXPECT_EQ(handoff_environment(current), expected);
}

}  // namespace
}  // namespace mav
