// `yalo mcp` driven through its standard streams, as an MCP host drives it:
// every answer is one line of JSON on standard output (no carriage return,
// nothing else), each bad line gets its error code and the next line is
// still answered, and end of input ends the server with exit code 0.
#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "common/held.h"
#include "common/registry.h"
#include "common/spool.h"
#include "common/yalorium.h"
#include "yalo/operation_table.h"
#include "yalo/operations.h"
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
// Arguments a tool cannot take are its result, with isError (code 0 here).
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
       0},
      {"a bad agent id",
       R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"list_alarms","arguments":{"agent":"a/b"}}})",
       0},
      {"a bad time",
       R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"set_alarm","arguments":{"when":"soon","message":"m"}}})",
       0},
      {"two cancel choices",
       R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"cancel_alarms","arguments":{"all":true,"index":1}}})",
       0},
  };
  // Each case under its own id: a tools/call runs beside the lines after it,
  // so its answer may follow the next ping's.
  std::string input = std::string(kInitialize) + "\n";
  for (std::size_t i = 0; i < cases.size(); ++i) {
    std::string line = cases[i].line;
    line.replace(line.find(R"("id":1)"), 6, R"("id":)" + std::to_string(1 + i));
    input += line + "\n" + ping(100 + static_cast<int>(i)) + "\n";
  }
  auto run = testing::run_yalo_with_input({"mcp", "--agent", "a"}, input);
  ASSERT_EQ(run.code, 0) << run.err;
  auto lines = answers(run.out);
  ASSERT_EQ(lines.size(), 1 + 2 * cases.size()) << run.out;
  EXPECT_EQ(lines[0]["result"]["protocolVersion"], "2025-11-25");
  // A batch's id cannot be told (it is no single request's): its error alone
  // has none.
  std::map<int, Json> by_id;
  Json without_id;
  for (const auto& line : lines) {
    if (line.contains("id")) {
      by_id[line["id"].get<int>()] = line;
    } else {
      EXPECT_TRUE(without_id.is_null()) << line.dump();
      without_id = line;
    }
  }
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    const int id = 1 + static_cast<int>(i);
    const Json& reply = by_id.count(id) ? by_id[id] : without_id;
    if (cases[i].code == 0) {
      EXPECT_EQ(reply["result"]["isError"], true) << reply.dump();
    } else {
      EXPECT_EQ(reply["error"]["code"], cases[i].code) << reply.dump();
    }
    EXPECT_TRUE(by_id[100 + static_cast<int>(i)].contains("result"));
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
  // Every operation of the table is a tool.
  EXPECT_EQ(lines[2]["result"]["tools"].size(), ops::operation_table().size());
}

// An oversized line is answered with the id its head carries, or none.
TEST_F(McpStdio, AnOversizedLineIsRefusedAndALineCutByEndOfInputIsAnswered) {
  std::string oversized_call =
      R"({"jsonrpc":"2.0","id":"big","method":"tools/call","params":{"name":"send_message","arguments":{"to":"b","text":")" +
      std::string(mcp::kMaxLineBytes, 'x') + R"("}}})";
  std::string input = std::string(kInitialize) + "\n" + std::string(mcp::kMaxLineBytes + 10, 'x') + "\n" +
                      oversized_call + "\n" + ping(7) + "\n" + R"({"jsonrpc":"2.0","id":8,"method":"pi)";
  auto run = testing::run_yalo_with_input({"mcp"}, input, {}, std::chrono::seconds(120));
  ASSERT_EQ(run.code, 0) << run.err;
  auto lines = answers(run.out);
  ASSERT_EQ(lines.size(), 5u) << run.out.substr(0, 2000);
  EXPECT_EQ(lines[1]["error"]["code"], mcp::kInvalidRequest);
  EXPECT_FALSE(lines[1].contains("id"));
  EXPECT_EQ(lines[2]["error"]["code"], mcp::kInvalidRequest);
  EXPECT_EQ(lines[2]["id"], "big");
  EXPECT_EQ(lines[3]["id"], 7);
  EXPECT_EQ(lines[4]["error"]["code"], mcp::kParseError);
  EXPECT_EQ(lines[4]["id"], 8);
}

// A tool whose operation fails answers with isError and the "Failed to ..."
// text, not with a protocol error.
TEST_F(McpStdio, AFailingOperationIsAToolResultWithIsError) {
  // One call per run: calls of one run may run at the same time.
  auto call = [](const std::string& line) {
    auto run = testing::run_yalo_with_input({"mcp", "--agent", "a"}, std::string(kInitialize) + "\n" + line + "\n");
    EXPECT_EQ(run.code, 0) << run.err;
    auto lines = answers(run.out);
    EXPECT_EQ(lines.size(), 2u) << run.out;
    return lines.size() == 2 ? lines[1] : Json();
  };
  auto cancelled =
      call(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"cancel_alarms","arguments":{"all":true}}})");
  EXPECT_EQ(cancelled["result"]["isError"], true);
  EXPECT_EQ(cancelled["result"]["content"][0]["text"], "Failed to cancel: agent a has no pending pulse");
  auto set = call(
      R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"set_alarm","arguments":{"when":"+1h","message":"m"}}})");
  EXPECT_EQ(set["result"]["structuredContent"]["agent"], "a");
  auto listed = call(R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"list_alarms","arguments":{}}})");
  ASSERT_EQ(listed["result"]["structuredContent"]["alarms"].size(), 1u);
  EXPECT_EQ(listed["result"]["structuredContent"]["alarms"][0]["message"], "m");
}

// One tools/call per server run (calls of one run may run at the same
// time): its answer.
Json call_tool(const std::string& name, const std::string& arguments) {
  const std::string line = R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":")" + name +
                           R"(","arguments":)" + arguments + "}}";
  auto run = testing::run_yalo_with_input({"mcp", "--agent", "ada"}, std::string(kInitialize) + "\n" + line + "\n");
  EXPECT_EQ(run.code, 0) << run.err;
  auto lines = answers(run.out);
  EXPECT_EQ(lines.size(), 2u) << run.out;
  return lines.size() == 2 ? lines[1]["result"] : Json();
}

// Frames held aside are listed, released into the queue and discarded
// through the tools as through `yalo held`, `release` and `discard`.
TEST_F(McpStdio, HeldFramesAreListedReleasedAndDiscarded) {
  const auto yalorium = yalorium_dir();
  for (const auto& [from, body] : {std::pair{"bo", "first"}, std::pair{"", "second"}, std::pair{"cy", "third"}}) {
    auto held = hold_frame("ada", from, body, yalorium);
    ASSERT_TRUE(held && held->held);
  }
  auto listed = call_tool("held_messages", "{}");
  EXPECT_EQ(listed["isError"], false) << listed;
  const auto& frames = listed["structuredContent"]["held"];
  ASSERT_EQ(frames.size(), 3u) << listed;
  EXPECT_EQ(frames[0]["index"], 1);
  EXPECT_EQ(frames[0]["claimed_from"], "bo");
  EXPECT_EQ(frames[1]["claimed_from"], "");
  EXPECT_EQ(frames[2]["body"], "third");

  auto released = call_tool("release_held", R"({"index":2})");
  EXPECT_EQ(released["isError"], false) << released;
  ASSERT_EQ(released["structuredContent"]["released"].size(), 1u);
  EXPECT_EQ(released["structuredContent"]["released"][0]["body"], "second");
  auto queued = peek_undelivered("ada", yalorium);
  ASSERT_TRUE(queued);
  ASSERT_EQ(queued->size(), 1u);
  EXPECT_EQ((*queued)[0].body, "second");

  auto gone = call_tool("release_held", R"({"index":3})");
  EXPECT_EQ(gone["isError"], true);
  EXPECT_EQ(gone["content"][0]["text"], "Failed to release: agent ada has no held frame at index 3");

  auto discarded = call_tool("discard_held", R"({"all":true})");
  EXPECT_EQ(discarded["isError"], false) << discarded;
  EXPECT_EQ(discarded["structuredContent"]["discarded"].size(), 2u);
  auto left = list_held("ada", yalorium);
  ASSERT_TRUE(left);
  EXPECT_TRUE(left->empty());
  EXPECT_EQ(peek_undelivered("ada", yalorium)->size(), 1u) << "discarding queues nothing";
  auto none = call_tool("discard_held", R"({"all":true})");
  EXPECT_EQ(none["content"][0]["text"], "Failed to discard: agent ada has no held frame");
}

// Release and discard take exactly one of index and all; the model is told
// what to send instead.
TEST_F(McpStdio, ReleaseAndDiscardTakeExactlyOneChoice) {
  for (const std::string tool : {"release_held", "discard_held"}) {
    for (const std::string arguments : {"{}", R"({"all":false})", R"({"index":1,"all":true})"}) {
      SCOPED_TRACE(tool + " " + arguments);
      auto result = call_tool(tool, arguments);
      EXPECT_EQ(result["isError"], true) << result;
      EXPECT_NE(result["content"][0]["text"].get<std::string>().find(
                    "give exactly one of arguments.index or arguments.all (true)"),
                std::string::npos);
    }
  }
  EXPECT_FALSE(std::filesystem::exists(perch_in(yalorium_dir(), "ada"))) << "a refused call made a perch";
}

// What the held tools change, as their annotations tell a client: listing
// changes nothing, releasing moves frames into the queue (nothing lost),
// discarding removes them.
TEST_F(McpStdio, TheHeldToolsAnnotateWhatTheyChange) {
  auto run = testing::run_yalo_with_input(
      {"mcp", "--agent", "ada"}, std::string(kInitialize) + "\n" + R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})" + "\n");
  ASSERT_EQ(run.code, 0) << run.err;
  auto lines = answers(run.out);
  ASSERT_EQ(lines.size(), 2u) << run.out;
  std::map<std::string, Json> hints;
  for (const auto& tool : lines[1]["result"]["tools"]) hints[tool["name"].get<std::string>()] = tool["annotations"];
  struct Case {
    const char* tool;
    bool read_only, destructive, idempotent;
  };
  for (const Case& c : {Case{"held_messages", true, false, true}, Case{"release_held", false, false, false},
                        Case{"discard_held", false, true, false}}) {
    SCOPED_TRACE(c.tool);
    ASSERT_EQ(hints.count(c.tool), 1u);
    EXPECT_EQ(hints[c.tool]["readOnlyHint"], c.read_only);
    EXPECT_EQ(hints[c.tool]["destructiveHint"], c.destructive);
    EXPECT_EQ(hints[c.tool]["idempotentHint"], c.idempotent);
  }
}

// list_agents tells the start as the registry spells it and as ISO 8601.
TEST_F(McpStdio, ListAgentsTellsTheStartWithItsOffset) {
  ASSERT_TRUE(register_agent(yalorium_dir(), "ada", "127.0.0.1:9"));
  auto listed = call_tool("list_agents", "{}");
  ASSERT_EQ(listed["structuredContent"]["agents"].size(), 1u) << listed;
  const auto& agent = listed["structuredContent"]["agents"][0];
  EXPECT_EQ(agent["started_at"], Json(ops::started_iso(agent["started"].get<std::string>()).value_or(""))) << agent;
  ASSERT_TRUE(agent["started_at"].is_string()) << agent;
  const auto at = agent["started_at"].get<std::string>();
  EXPECT_EQ(at.size(), 25u) << at;
  EXPECT_EQ(at.substr(0, 10), agent["started"].get<std::string>().substr(0, 10));
}

TEST_F(McpStdio, WithoutAnAgentTheToolsRequireOne) {
  std::string input = std::string(kInitialize) + "\n" +
                      R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"peek_messages","arguments":{}}})" + "\n";
  auto run = testing::run_yalo_with_input({"mcp"}, input);
  ASSERT_EQ(run.code, 0) << run.err;
  auto lines = answers(run.out);
  ASSERT_EQ(lines.size(), 2u) << run.out;
  EXPECT_EQ(lines[1]["result"]["isError"], true);
  EXPECT_NE(lines[1]["result"]["content"][0]["text"].get<std::string>().find("arguments.agent is required"),
            std::string::npos);
}

TEST_F(McpStdio, ABadAgentOptionIsAUsageError) {
  auto run = testing::run_yalo_with_input({"mcp", "--agent", "a/b"}, "");
  EXPECT_EQ(run.code, 2);
  EXPECT_TRUE(run.out.empty());
}

}  // namespace
}  // namespace mav
