#include "platform/faults.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "test_support.h"

namespace mav {
namespace {

using std::chrono::milliseconds;

class Faults : public testing::TempHome {};

// The delivery timer takes a whole number of milliseconds that a wait can
// hold; anything else leaves the agent at its own time. (The frame time
// limit reads alike: ListenerTest.FrameTimeLimitSetting.)
TEST_F(Faults, DeliveryTimerReadOnlyAsMillisecondsAWaitCanHold) {
  struct Case {
    std::optional<std::string> text;
    std::optional<milliseconds> expected;
  };
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt},
      {"200", milliseconds(200)},
      {"1", milliseconds(1)},
      {"2147483647", milliseconds(2147483647)},
      {"2147483648", std::nullopt},
      {"0", std::nullopt},
      {"-5", std::nullopt},
      {"200ms", std::nullopt},
      {"soon", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.value_or("(unset)"));
    set_env("MAV_DELIVERY_TIMER_MS", c.text);
    EXPECT_EQ(faults::delivery_timer(), c.expected);
  }
}

// Each switch is read when asked, so one process may start agents with and
// without it.
TEST_F(Faults, SwitchesFollowTheEnvironmentAsItIsNow) {
  EXPECT_FALSE(faults::no_watch());
  EXPECT_EQ(faults::watch_refusals(), 0u);
  EXPECT_EQ(faults::kill_at(), std::nullopt);

  set_env("MAV_FAULT_NO_WATCH", "0");  // any value turns it on
  set_env("MAV_FAULT_WATCH_REFUSALS", "3");
  set_env("MAV_FAULT_KILL_AT", "frame-read");
  EXPECT_TRUE(faults::no_watch());
  EXPECT_EQ(faults::watch_refusals(), 3u);
  EXPECT_EQ(faults::kill_at(), "frame-read");

  set_env("MAV_FAULT_WATCH_REFUSALS", "a few");
  EXPECT_EQ(faults::watch_refusals(), 0u);
  set_env("MAV_FAULT_NO_WATCH", std::nullopt);
  EXPECT_FALSE(faults::no_watch());
}

}  // namespace
}  // namespace mav
