// `yalo mcp` driven through its standard streams, as an MCP host drives it:
// every answer is one line of JSON on standard output (no carriage return,
// nothing else), each bad line gets its error code and the next line is
// still answered, and end of input ends the server with exit code 0.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "test_support.h"
#include "yalo/mcp_server.h"

namespace mav {
namespace {

using Json = nlohmann::ordered_json;

constexpr const char* kInitialize =
    R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-11-25","capabilities":{},"clientInfo":{"name":"test","version":"1"}}})";

std::vector<Json> answers(const std::string& out) {
  std::vector<Json> lines;
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line)) {
    EXPECT_EQ(line.find('\r'), std::string::npos) << "a carriage return on standard output";
    Json parsed = Json::parse(line, nullptr, false);
    EXPECT_FALSE(parsed.is_discarded()) << "not a protocol message on standard output: " << line;
    lines.push_back(parsed);
  }
  return lines;
}

std::string ping(int id) { return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"ping"})"; }

class McpStdio : public testing::TempHome {};

// Each bad line, then a ping: the bad line's error, then the ping's answer.
TEST_F(McpStdio, EachBadLineGetsItsErrorAndTheNextLineIsAnswered) {
  struct Case {
    const char* name;
    std::string line;
    int code;
  };
  const std::vector<Case> cases = {
      {"malformed JSON", R"({"jsonrpc":"2.0","id":1,"method":"ping")", mcp::kParseError},
      {"an array", R"([{"jsonrpc":"2.0","id":1,"method":"ping"}])", mcp::kInvalidRequest},
      {"a notification with an id", R"({"jsonrpc":"2.0","id":1,"method":"notifications/initialized"})",
       mcp::kInvalidRequest},
      {"an unknown method", R"({"jsonrpc":"2.0","id":1,"method":"prompts/list"})", mcp::kMethodNotFound},
      {"an unknown tool", R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"x","arguments":{}}})",
       mcp::kInvalidParams},
      {"an argument of the wrong type",
       R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"list_alarms","arguments":{"agent":7}}})",
       mcp::kInvalidParams},
      {"a bad agent id",
       R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"list_alarms","arguments":{"agent":"a/b"}}})",
       mcp::kInvalidParams},
      {"a bad time",
       R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"set_alarm","arguments":{"when":"soon","message":"m"}}})",
       mcp::kInvalidParams},
      {"two cancel choices",
       R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"cancel_alarms","arguments":{"all":true,"index":1}}})",
       mcp::kInvalidParams},
  };
  std::string input = std::string(kInitialize) + "\n";
  for (std::size_t i = 0; i < cases.size(); ++i) input += cases[i].line + "\n" + ping(100 + static_cast<int>(i)) + "\n";
  auto run = testing::run_yalo_with_input({"mcp", "--agent", "a"}, input);
  ASSERT_EQ(run.code, 0) << run.err;
  auto lines = answers(run.out);
  ASSERT_EQ(lines.size(), 1 + 2 * cases.size()) << run.out;
  EXPECT_EQ(lines[0]["result"]["protocolVersion"], "2025-11-25");
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(lines[1 + 2 * i]["error"]["code"], cases[i].code) << lines[1 + 2 * i].dump();
    EXPECT_EQ(lines[2 + 2 * i]["id"], 100 + static_cast<int>(i));
    EXPECT_TRUE(lines[2 + 2 * i].contains("result"));
  }
}

TEST_F(McpStdio, RequestsBeforeInitializeAreRefusedAndAnUnknownVersionGetsTheNewest) {
  std::string input = R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})" "\n" +
                      std::string(R"({"jsonrpc":"2.0","id":2,"method":"initialize","params":{"protocolVersion":"2030-01-01","capabilities":{},"clientInfo":{"name":"t","version":"1"}}})") +
                      "\n" R"({"jsonrpc":"2.0","method":"notifications/initialized"})" "\n" +
                      R"({"jsonrpc":"2.0","id":3,"method":"tools/list"})" "\n";
  auto run = testing::run_yalo_with_input({"mcp"}, input);
  ASSERT_EQ(run.code, 0) << run.err;
  auto lines = answers(run.out);
  ASSERT_EQ(lines.size(), 3u) << run.out;
  EXPECT_EQ(lines[0]["error"]["code"], mcp::kInvalidRequest);
  EXPECT_EQ(lines[1]["result"]["protocolVersion"], mcp::kProtocolVersions[0]);
  EXPECT_EQ(lines[2]["result"]["tools"].size(), 8u);
}

TEST_F(McpStdio, AnOversizedLineIsRefusedAndALineCutByEndOfInputIsAnswered) {
  std::string input = std::string(kInitialize) + "\n" + std::string(mcp::kMaxLineBytes + 10, 'x') + "\n" + ping(7) +
                      "\n" + R"({"jsonrpc":"2.0","id":8,"method":"pi)";
  auto run = testing::run_yalo_with_input({"mcp"}, input, {}, std::chrono::seconds(120));
  ASSERT_EQ(run.code, 0) << run.err;
  auto lines = answers(run.out);
  ASSERT_EQ(lines.size(), 4u) << run.out.substr(0, 2000);
  EXPECT_EQ(lines[1]["error"]["code"], mcp::kInvalidRequest);
  EXPECT_EQ(lines[1]["id"], nullptr);
  EXPECT_EQ(lines[2]["id"], 7);
  EXPECT_EQ(lines[3]["error"]["code"], mcp::kParseError);
}

// A tool whose operation fails answers with isError and the "Failed to ..."
// text, not with a protocol error.
TEST_F(McpStdio, AFailingOperationIsAToolResultWithIsError) {
  std::string input = std::string(kInitialize) + "\n" +
                      R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"cancel_alarms","arguments":{"all":true}}})" +
                      "\n" + R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"set_alarm","arguments":{"when":"+1h","message":"m"}}})" +
                      "\n" + R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"list_alarms","arguments":{}}})" + "\n";
  auto run = testing::run_yalo_with_input({"mcp", "--agent", "a"}, input);
  ASSERT_EQ(run.code, 0) << run.err;
  auto lines = answers(run.out);
  ASSERT_EQ(lines.size(), 4u) << run.out;
  EXPECT_EQ(lines[1]["result"]["isError"], true);
  EXPECT_EQ(lines[1]["result"]["content"][0]["text"], "Failed to cancel: agent a has no pending pulse");
  EXPECT_EQ(lines[2]["result"]["structuredContent"]["agent"], "a");
  ASSERT_EQ(lines[3]["result"]["structuredContent"]["alarms"].size(), 1u);
  EXPECT_EQ(lines[3]["result"]["structuredContent"]["alarms"][0]["message"], "m");
}

TEST_F(McpStdio, WithoutAnAgentTheToolsRequireOne) {
  std::string input = std::string(kInitialize) + "\n" +
                      R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"peek_messages","arguments":{}}})" + "\n";
  auto run = testing::run_yalo_with_input({"mcp"}, input);
  ASSERT_EQ(run.code, 0) << run.err;
  auto lines = answers(run.out);
  ASSERT_EQ(lines.size(), 2u) << run.out;
  EXPECT_EQ(lines[1]["error"]["code"], mcp::kInvalidParams);
  EXPECT_NE(lines[1]["error"]["message"].get<std::string>().find("arguments.agent is required"), std::string::npos);
}

TEST_F(McpStdio, ABadAgentOptionIsAUsageError) {
  auto run = testing::run_yalo_with_input({"mcp", "--agent", "a/b"}, "");
  EXPECT_EQ(run.code, 2);
  EXPECT_TRUE(run.out.empty());
}

}  // namespace
}  // namespace mav
