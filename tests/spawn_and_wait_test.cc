// The hand-off launch with the real `yalo` as the child, so that it runs on
// every platform: on Windows the arguments travel as one quoted command line
// and the environment as a UTF-16 block, and both must arrive unchanged.
#include <gtest/gtest.h>

#include <algorithm>

#ifdef _WIN32
#include <windows.h>
#endif

#include "base/text.h"
#include "common/handoff.h"
#include "common/perch.h"
#include "common/yalorium.h"
#include "platform/env.h"
#include "platform/process.h"
#include "test_support.h"
#include "yalo/pulse_file.h"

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
  auto pulses = load_pulses(pulse_file_in(other / kPulsesName, "ada").value()).entries;
  ASSERT_EQ(pulses.size(), messages.size());
  for (std::size_t i = 0; i < messages.size(); ++i) EXPECT_EQ(pulses[i].message, messages[i]);
  EXPECT_FALSE(std::filesystem::exists(pulse_file_in(home_ / kPulsesName, "ada").value())) << "the parent's home stays untouched";
}

TEST_F(SpawnAndWait, ExitCodesAndAProgramThatCannotStart) {
  // An empty list inherits this process's environment (and its MAV_HOME).
  auto usage = spawn_and_wait(testing::yalo_exe(), {"pulse", "ada"}, {});
  ASSERT_TRUE(usage) << usage.error().message;
  EXPECT_EQ(*usage, 2);
  auto added = spawn_and_wait(testing::yalo_exe(), {"pulse", "ada", "9", "inherited"}, {});
  ASSERT_TRUE(added) << added.error().message;
  EXPECT_EQ(*added, 0);
  EXPECT_EQ(load_pulses(pulse_file_in(home_ / kPulsesName, "ada").value()).entries.size(), 1u);

  auto missing = spawn_and_wait(root_ / "no-such-program", {}, {});
  EXPECT_FALSE(missing);
}

#ifdef _WIN32
// 259 is STILL_ACTIVE, which GetExitCodeProcess also answers for a process
// that has not ended: a child that really exits with it reads as -1, never
// as a code that could be mistaken for one the agent chose.
TEST_F(SpawnAndWait, ExitCodeOfStillActiveReadsAsMinusOne) {
  // This test program, told to end at once with the code.
  auto self = platform::current_executable();
  ASSERT_TRUE(self);
  auto exiting_with = [&](const char* code) {
    auto env = platform::environment();
    env.emplace_back("MAV_TEST_EXIT_WITH", code);
    return spawn_and_wait(*self, {}, env);
  };
  auto ordinary = exiting_with("7");
  ASSERT_TRUE(ordinary) << ordinary.error().message;
  ASSERT_EQ(*ordinary, 7);
  auto still_active = exiting_with("259");
  ASSERT_TRUE(still_active) << still_active.error().message;
  EXPECT_EQ(*still_active, -1);
}

// Inside a job that forbids breaking away, the first start (with the
// breakaway flag) is refused; the one retry without it starts the child in
// the job. This process joins such a job for good, which is why the test
// runs alone in its process under ctest.
TEST_F(SpawnAndWait, InsideAJobThatForbidsBreakawayTheChildStartsInTheJob) {
  HANDLE job = ::CreateJobObjectW(nullptr, nullptr);
  ASSERT_NE(job, nullptr) << ::GetLastError();
  if (!::AssignProcessToJobObject(job, ::GetCurrentProcess())) {
    auto err = ::GetLastError();
    ::CloseHandle(job);
    GTEST_SKIP() << "this process cannot join a job object (error " << err << ")";
  }
  auto added = spawn_and_wait(testing::yalo_exe(), {"pulse", "ada", "9", "started in the job"}, {});
  ASSERT_TRUE(added) << added.error().message;
  EXPECT_EQ(*added, 0);
  EXPECT_EQ(load_pulses(pulse_file_in(home_ / kPulsesName, "ada").value()).entries.size(), 1u);
  JOBOBJECT_BASIC_ACCOUNTING_INFORMATION accounting{};
  ASSERT_TRUE(::QueryInformationJobObject(job, JobObjectBasicAccountingInformation, &accounting,
                                          sizeof accounting, nullptr));
  EXPECT_GE(accounting.TotalProcesses, 2u) << "the child did not run inside the job";
  ::CloseHandle(job);
}
#endif

}  // namespace
}  // namespace mav
