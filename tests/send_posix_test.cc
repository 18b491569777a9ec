// `yalo send` against an agent that is busy or about to end its loop: every
// message a sender reports "sent" or "queued" is delivered or in the spool,
// exactly once. The agent is held with SIGSTOP, which stands for any agent
// that is slow to accept.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>

#include "common/registry.h"
#include "common/spool.h"
#include "common/perch.h"
#include "common/yalorium.h"
#include "test_shortcuts.h"
#include "test_support.h"

namespace mav {
namespace {

using testing::Child;
using testing::wait_until;
using namespace std::chrono_literals;

// Sockets of this machine connected to `port` on 127.0.0.1, in any state.
int connections_to(int port) {
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);  // the heading
  char wanted[16];
  std::snprintf(wanted, sizeof wanted, "0100007F:%04X", port);
  int count = 0;
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state;
    fields >> slot >> local >> remote >> state;
    // Open connections only (established, or closing from the sender's
    // side): under load another test's agent may have had this port before,
    // and its connections' TIME_WAIT remains would count as senders.
    if (remote == wanted && (state == "01" || state == "04" || state == "05")) ++count;
  }
  return count;
}

class SendPosix : public testing::TempHome {
 protected:
  void SetUp() override {
    TempHome::SetUp();
    yalorium_ = yalorium_dir();
  }

  std::unique_ptr<Child> start_agent_in_loop() {
    return testing::start_ready_agent("agent-1", {"msg", "--poll-ms", "100"}, root_);
  }

  int agent_port() {
    auto row = find_agent(yalorium_, "agent-1");
    if (!row || !*row) return 0;
    return std::stoi((*row)->address.substr((*row)->address.rfind(':') + 1));
  }

  std::vector<std::unique_ptr<Child>> senders(int count, const std::map<std::string, std::string>& env = {}) {
    std::vector<std::unique_ptr<Child>> started;
    for (int i = 0; i < count; ++i) {
      started.push_back(std::make_unique<Child>(
          testing::yalo_exe(), std::vector<std::string>{"send", "agent-1", "m" + std::to_string(i)}, env, root_));
    }
    return started;
  }

  // Every message a sender reported, by what it reported.
  std::map<std::string, std::string> reports(std::vector<std::unique_ptr<Child>>& started) {
    std::map<std::string, std::string> said;
    for (std::size_t i = 0; i < started.size(); ++i) {
      EXPECT_EQ(started[i]->wait(), 0) << started[i]->err();
      said["m" + std::to_string(i)] = started[i]->err();
    }
    return said;
  }

  // How often each message reached the host (the agent's standard output,
  // one message per line or the last one without a line feed) or waits in
  // the spool.
  std::map<std::string, int> copies(const std::string& delivered) {
    std::map<std::string, int> seen;
    std::istringstream lines(delivered);
    for (std::string line; std::getline(lines, line);) ++seen[line];
    if (auto rows = peek_undelivered("agent-1", yalorium_)) {
      for (const auto& r : *rows) ++seen[r.body];
    }
    return seen;
  }

  void expect_each_once(const std::map<std::string, std::string>& said, const std::string& delivered) {
    auto seen = copies(delivered);
    for (const auto& [message, report] : said) {
      EXPECT_TRUE(report == "sent\n" || report == "queued\n") << message << ": " << report;
      EXPECT_EQ(seen[message], 1) << message;
    }
  }

  std::filesystem::path yalorium_;
};

TEST_F(SendPosix, SendersToAStoppedAgentAreAllDeliveredOrQueuedOnce) {
  auto agent = start_agent_in_loop();
  int port = agent_port();
  ASSERT_NE(port, 0);
  ::kill(static_cast<pid_t>(agent->pid()), SIGSTOP);
  auto started = senders(3);
  EXPECT_TRUE(wait_until([&] { return connections_to(port) == 3; })) << connections_to(port);
  ::kill(static_cast<pid_t>(agent->pid()), SIGCONT);
  auto said = reports(started);
  ASSERT_EQ(agent->wait(), 0) << agent->err();
  expect_each_once(said, agent->out());
  // The agent took all three while it was alive: nobody needed to queue.
  EXPECT_EQ(std::count_if(said.begin(), said.end(), [](const auto& s) { return s.second == "sent\n"; }), 3);
}

TEST_F(SendPosix, ManyParallelSendersToAnIdleAgentAreEachDeliveredOrQueuedOnce) {
  auto agent = start_agent_in_loop();
  auto started = senders(24);
  auto said = reports(started);
  ASSERT_EQ(agent->wait(), 0) << agent->err();
  expect_each_once(said, agent->out());
}

// A sender that gives up on an agent that does not accept in time queues the
// message itself; the agent, resumed later, must not take the frame again.
TEST_F(SendPosix, SenderThatGaveUpQueuesAndTheResumedAgentDropsTheFrame) {
  auto agent = start_agent_in_loop();
  clear_idle_ready("agent-1");  // not idle: a frame taken would be queued
  int port = agent_port();
  ASSERT_NE(port, 0);
  ::kill(static_cast<pid_t>(agent->pid()), SIGSTOP);
  // The shortest wait a sender allows: a frame time limit of 1 ms.
  auto started = senders(2, {{"MAV_FRAME_TIMEOUT_MS", "1"}});
  auto said = reports(started);
  for (const auto& [message, report] : said) EXPECT_EQ(report, "queued\n") << message;
  ::kill(static_cast<pid_t>(agent->pid()), SIGCONT);
  // Evidence that the agent has been through its backlog: a later message
  // arrives behind the two.
  auto later = testing::run_yalo({"send", "agent-1", "later"});
  EXPECT_EQ(later.err, "sent\n");
  ASSERT_TRUE(wait_until([&] { return copies("")["later"] == 1; }));
  auto seen = copies("");
  EXPECT_EQ(seen["m0"], 1);
  EXPECT_EQ(seen["m1"], 1);
  std::filesystem::remove(perch_at(yalorium_, "agent-1")->ready);
  EXPECT_EQ(agent->wait(), 0);
}

}  // namespace
}  // namespace mav
