// One agent per perch: of many `yalo poll` processes started at the same
// moment for one id, exactly one runs and every other takes the duplicate
// path, naming the one that runs; and a perch whose agent was killed
// (SIGKILL) takes the next start at once. (Two agents of one perch each
// deleted the other's registry row and `.idle-ready` on their way out, and
// the survivor sat on messages that senders saw "queued".)
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "common/registry.h"
#include "common/perch.h"
#include "common/yalorium.h"
#include "test_shortcuts.h"
#include "test_support.h"

namespace mav {
namespace {

using namespace std::chrono_literals;
using testing::Child;
using testing::wait_until;

class OneAgentPerPerch : public testing::TempHome {
 protected:
  void SetUp() override {
    TempHome::SetUp();
    yalorium_ = yalorium_dir();
    out_dir_ = root_ / "out";
    std::filesystem::create_directories(out_dir_);
  }

  std::unique_ptr<Child> start() {
    std::vector<std::string> args{"poll", id_, "msg", "--poll-ms", "50"};
    return std::make_unique<Child>(testing::yalo_exe(), args, std::map<std::string, std::string>{},
                                   out_dir_);
  }

  // True once the registry names the agent of process `pid`.
  bool registered(long pid) {
    auto row = find_agent(yalorium_, id_);
    return row && *row && static_cast<long>((*row)->pid) == pid;
  }

  std::string duplicate_line(long pid) const {
    return "DUPLICATE:" + id_ + " already has an active listener (pid " + std::to_string(pid) + ")";
  }

  std::string id_ = "contested";
  std::filesystem::path yalorium_;
  std::filesystem::path out_dir_;
};

TEST_F(OneAgentPerPerch, OfTwentySimultaneousStartsExactlyOneRunsAndAKilledOneMakesWayAtOnce) {
  constexpr int kRounds = 5;
  constexpr int kStarts = 20;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    // From the second round on, the agent of the round before was just killed.
    std::vector<std::unique_ptr<Child>> starts;
    for (int i = 0; i < kStarts; ++i) starts.push_back(start());
    // All but one end, refused; the one left runs.
    auto still_running = [&] {
      std::vector<Child*> running;
      for (auto& child : starts) {
        if (!child->wait(0ms)) running.push_back(child.get());
      }
      return running;
    };
    EXPECT_TRUE(wait_until([&] { return still_running().size() <= 1; }));
    auto running = still_running();
    ASSERT_EQ(running.size(), 1u) << "agents running at once for one perch";
    Child& agent = *running.front();
    EXPECT_TRUE(wait_until([&] { return registered(agent.pid()); })) << agent.err();
    for (auto& child : starts) {
      if (child.get() == &agent) continue;
      EXPECT_EQ(child->wait(0ms), std::optional<int>(1)) << child->err();
      EXPECT_NE(child->err().find(duplicate_line(agent.pid())), std::string::npos) << child->err();
    }
    agent.kill();
    ASSERT_TRUE(agent.wait(20s));
  }
  // The perch of the last killed agent takes a single start too.
  auto last = start();
  EXPECT_TRUE(wait_until([&] { return registered(last->pid()); })) << last->err();
  std::filesystem::remove(ready_path(id_));
  EXPECT_EQ(last->wait(), std::optional<int>(0)) << last->err();
}

}  // namespace
}  // namespace mav
