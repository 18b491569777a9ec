// The hand-off launch with the real `yalo` as the child, so that it runs on
// every platform: on Windows the arguments travel as one quoted command line
// and the environment as a UTF-16 block, and both must arrive unchanged.
#include <gtest/gtest.h>

#include <algorithm>

#include "common/text.h"
#include "common/win_spawn.h"
#include "platform/platform.h"
#include "test_support.h"
#include "yalo/new_alarm.h"

namespace mav {
namespace {

class SpawnAndWait : public testing::TempHome {};

TEST_F(SpawnAndWait, ArgumentsAndTheGivenEnvironmentReachTheChild) {
  // A home only the given list names: the child can learn it from nowhere else.
  const auto other = root_ / "other-home";
  auto env = platform::environment();
  std::erase_if(env, [](const auto& entry) { return equals_ignore_ascii_case(entry.first, "MAV_HOME"); });
  env.emplace_back("MAV_HOME", other.string());

  // Quotes, backslashes inside and at the end, blanks and UTF-8: everything the
  // Windows command-line quoting has to carry through.
  const std::vector<std::string> messages = {R"(say "hi")", R"(C:\dir\ and "C:\dir\\")", "ends in \\",
                                             "two  blanks \xE2\x9C\x93", ""};
  for (std::size_t i = 0; i < messages.size(); ++i) {
    auto code = spawn_and_wait(testing::yalo_exe(), {"pulse", "ada", std::to_string(i + 1), messages[i]}, env);
    ASSERT_TRUE(code) << code.error().message;
    EXPECT_EQ(*code, 0) << messages[i];
  }
  auto pulses = load_pulses(other / "pulses" / "ada.json").entries;
  ASSERT_EQ(pulses.size(), messages.size());
  for (std::size_t i = 0; i < messages.size(); ++i) EXPECT_EQ(pulses[i].message, messages[i]);
  EXPECT_FALSE(std::filesystem::exists(home_ / "pulses" / "ada.json")) << "the parent's home stays untouched";
}

TEST_F(SpawnAndWait, ExitCodesAndAProgramThatCannotStart) {
  // An empty list inherits this process's environment (and its MAV_HOME).
  auto usage = spawn_and_wait(testing::yalo_exe(), {"pulse", "ada"}, {});
  ASSERT_TRUE(usage) << usage.error().message;
  EXPECT_EQ(*usage, 2);
  auto added = spawn_and_wait(testing::yalo_exe(), {"pulse", "ada", "9", "inherited"}, {});
  ASSERT_TRUE(added) << added.error().message;
  EXPECT_EQ(*added, 0);
  EXPECT_EQ(load_pulses(home_ / "pulses" / "ada.json").entries.size(), 1u);

  auto missing = spawn_and_wait(root_ / "no-such-program", {}, {});
  EXPECT_FALSE(missing);
}

}  // namespace
}  // namespace mav
