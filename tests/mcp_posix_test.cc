// `yalo mcp` while a send waits on an agent that does not read (held with
// SIGSTOP, which stands for any agent slow to accept): the lines after the
// send are answered meanwhile, the send ends queued, and a call the client
// cancelled gets no reply.
#include <gtest/gtest.h>
#include <signal.h>

#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>

#include "common/registry.h"
#include "common/spool.h"
#include "common/yalorium.h"
#include "test_support.h"

namespace mav {
namespace {

using Json = nlohmann::ordered_json;
using testing::Child;
using testing::wait_until;

constexpr const char* kInitialize =
    R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-11-25","capabilities":{},"clientInfo":{"name":"test","version":"1"}}})";

std::string send_call(int id, const std::string& text) {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
         R"(,"method":"tools/call","params":{"name":"send_message","arguments":{"to":"agent-1","text":")" + text +
         R"("}}})";
}

class McpPosix : public testing::TempHome {};

TEST_F(McpPosix, LinesAfterASendToAStoppedAgentAreAnsweredFirstAndACancelledCallIsNot) {
  Child agent(testing::yalo_exe(), {"poll", "agent-1", "msg", "--poll-ms", "100"}, {}, root_);
  ASSERT_TRUE(wait_until([&] { return testing::agent_ready("agent-1"); })) << agent.err();
  ::kill(static_cast<pid_t>(agent.pid()), SIGSTOP);

  std::string input = std::string(kInitialize) + "\n" + send_call(1, "kept") + "\n" + send_call(3, "dropped") + "\n" +
                      R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":3}})" + "\n" +
                      R"({"jsonrpc":"2.0","id":2,"method":"ping"})" + "\n";
  // The shortest wait a sender allows: a frame time limit of 1 ms.
  auto run = testing::run_yalo_with_input({"mcp", "--agent", "me"}, input, {{"MAV_FRAME_TIMEOUT_MS", "1"}});
  // Killed while still stopped: let go on, the agent (its perch idle) could
  // deliver the queued messages to its host before the look below.
  agent.kill();
  ASSERT_EQ(run.code, 0) << run.err;

  std::vector<Json> lines;
  std::istringstream out(run.out);
  for (std::string line; std::getline(out, line);) lines.push_back(Json::parse(line));
  ASSERT_EQ(lines.size(), 3u) << run.out;
  EXPECT_EQ(lines[0]["id"], 0);
  EXPECT_EQ(lines[1]["id"], 2) << "the ping waited for the send";
  EXPECT_EQ(lines[2]["id"], 1);
  EXPECT_EQ(lines[2]["result"]["structuredContent"]["outcome"], "queued");
  EXPECT_EQ(lines[2]["result"]["structuredContent"]["known_agent"], true);
  // The cancelled send's work still ends as a send does: the message is kept.
  auto rows = peek_undelivered("agent-1", yalorium_dir());
  ASSERT_TRUE(rows);
  EXPECT_EQ(rows->size(), 2u);
}

}  // namespace
}  // namespace mav
