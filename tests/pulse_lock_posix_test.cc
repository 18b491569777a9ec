// The pulse file's lock held by another process for good: the agent waits
// for it a bounded time per firing, goes on with its loop in between (its
// pulse trigger still ends it), and fires the pulse once the lock is let go.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "common/spool.h"
#include "common/perch.h"
#include "common/yalorium.h"
#include "platform/lock.h"
#include "test_shortcuts.h"
#include "test_support.h"
#include "yalo/pulse_file.h"

namespace mav {
namespace {

using namespace std::chrono_literals;
using testing::Child;
using testing::wait_until;

class PulseLock : public testing::TempHome {
 protected:
  const std::string id_ = "ada";

  std::filesystem::path pulse_file() { return pulse_file_path(id_); }

  // The lock every writer of the pulse file takes, held by this process.
  platform::FileLock hold_lock() {
    auto lock = platform::FileLock::acquire(pulse_lock_path(pulse_file()));
    EXPECT_TRUE(lock) << lock.error().message;
    return std::move(*lock);
  }

  std::size_t fired_rows() {
    auto rows = spool_history(id_, yalorium_dir(), std::nullopt);
    if (!rows) return 0;
    std::size_t fired = 0;
    for (const auto& [row, delivered] : *rows) fired += row.body.find("TIMED PULSE") != std::string::npos ? 1 : 0;
    return fired;
  }
};

constexpr const char* kLockedLine = "[FIRE-ERROR] pulse file of ada stayed locked by another process";

TEST_F(PulseLock, HeldForeverDelaysTheFiringButNeverFreezesTheAgent) {
  ASSERT_TRUE(add_pulse(id_, static_cast<std::int64_t>(now_secs()) - 1, "due"));
  auto lock = hold_lock();
  Child agent(testing::yalo_exe(), {"poll", id_, "msg", "--trigger-secs", "2"}, {}, root_);
  // The limit only catches an agent that froze on the lock.
  auto code = agent.wait(60s);
  ASSERT_TRUE(code.has_value()) << "the agent still waits on the lock: " << agent.err();
  EXPECT_EQ(*code, 0) << agent.err();
  EXPECT_EQ(agent.out().rfind("PULSE_TRIGGER (", 0), 0u) << agent.out();
  EXPECT_NE(agent.err().find(kLockedLine), std::string::npos) << agent.err();
  // Nothing fired without the lock: the pulse waits in its file.
  EXPECT_EQ(load_pulses(pulse_file()).entries.size(), 1u);
  EXPECT_EQ(fired_rows(), 0u);
}

TEST_F(PulseLock, PulseFiresOnceTheLockIsLetGo) {
  ASSERT_TRUE(add_pulse(id_, static_cast<std::int64_t>(now_secs()) - 1, "due"));
  std::optional<platform::FileLock> lock(hold_lock());
  Child agent(testing::yalo_exe(), {"poll", id_, "msg"}, {}, root_);
  ASSERT_TRUE(wait_until([&] { return agent.err().find(kLockedLine) != std::string::npos; }, 60s)) << agent.err();
  EXPECT_FALSE(agent.wait(0ms).has_value()) << agent.err();
  lock.reset();
  EXPECT_TRUE(wait_until([&] { return fired_rows() == 1 && load_pulses(pulse_file()).entries.empty(); }, 30s))
      << agent.err();
  remove_file(ready_path(id_));
  EXPECT_EQ(agent.wait(), 0) << agent.err();
  EXPECT_EQ(fired_rows(), 1u) << "fired more than once";
}

}  // namespace
}  // namespace mav
