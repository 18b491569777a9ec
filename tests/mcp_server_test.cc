// The protocol side of `yalo mcp`, driven line by line with a stand-in tool.
#include "yalo/mcp_server.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace mav::mcp {
namespace {

std::vector<Tool> stand_in_tools() {
  Tool echo;
  echo.name = "echo";
  echo.title = "Echo";
  echo.description = "Returns its text, or fails when asked to.";
  echo.input_schema = Json::parse(R"({"type":"object","properties":{
      "text":{"type":"string","minLength":1},"count":{"type":"integer","minimum":1},"fail":{"type":"boolean"}},
      "required":["text"],"additionalProperties":false})");
  echo.output_schema = Json::parse(R"({"type":"object","properties":{"text":{"type":"string"}},"required":["text"]})");
  echo.read_only = true;
  echo.idempotent = true;
  echo.call = [](const Json& args) {
    if (args.value("fail", false)) return ToolOutcome{Json(), "Failed to echo: asked to fail", std::nullopt};
    return ToolOutcome{{{"text", args["text"]}}, std::nullopt, std::nullopt};
  };
  return {echo};
}

const ServerInfo kInfo{"mav", "9.9.9"};
constexpr const char* kInitialize =
    R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"t","version":"1"}}})";

Json answer(Session& session, const std::string& line) {
  auto out = handle_line(session, stand_in_tools(), kInfo, line);
  return out ? Json::parse(*out) : Json();
}

Session initialized_session() {
  Session session;
  answer(session, kInitialize);
  return session;
}

TEST(McpServer, InitializeNegotiatesTheVersion) {
  struct Case {
    const char* asked;
    const char* answered;
  };
  for (const auto& c : std::vector<Case>{{"2025-11-25", "2025-11-25"},
                                         {"2025-06-18", "2025-06-18"},
                                         {"2025-03-26", "2025-03-26"},
                                         {"2024-11-05", "2025-11-25"},
                                         {"1999-01-01", "2025-11-25"}}) {
    Session session;
    auto reply = answer(session, std::string(R"({"jsonrpc":"2.0","id":"a","method":"initialize","params":{"protocolVersion":")") +
                                     c.asked + R"(","capabilities":{},"clientInfo":{"name":"t","version":"1"}}})");
    EXPECT_EQ(reply["id"], "a");
    EXPECT_EQ(reply["result"]["protocolVersion"], c.answered) << c.asked;
    EXPECT_EQ(reply["result"]["serverInfo"]["name"], "mav");
    EXPECT_EQ(reply["result"]["serverInfo"]["version"], "9.9.9");
    EXPECT_TRUE(reply["result"]["capabilities"].contains("tools"));
  }
}

// Each malformed or misplaced message gets its error code, and the session
// still answers the next line.
TEST(McpServer, ProtocolErrorsTable) {
  struct Case {
    const char* name;
    bool initialize_first;
    std::string line;
    int code;  // 0: no answer expected
  };
  std::vector<Case> cases = {
      {"malformed JSON", true, R"({"jsonrpc":"2.0","id":2,"method":)", kParseError},
      {"invalid UTF-8", true, "{\"jsonrpc\":\"2.0\",\"id\":2,\"method\":\"\xff\"}", kParseError},
      {"an array (batch)", true, R"([{"jsonrpc":"2.0","id":2,"method":"ping"}])", kInvalidRequest},
      {"a bare number", true, "42", kInvalidRequest},
      {"no jsonrpc member", true, R"({"id":2,"method":"ping"})", kInvalidRequest},
      {"method not a string", true, R"({"jsonrpc":"2.0","id":2,"method":7})", kInvalidRequest},
      {"null id", true, R"({"jsonrpc":"2.0","id":null,"method":"ping"})", kInvalidRequest},
      {"fractional id", true, R"({"jsonrpc":"2.0","id":1.5,"method":"ping"})", kInvalidRequest},
      {"a notification with an id", true, R"({"jsonrpc":"2.0","id":2,"method":"notifications/initialized"})",
       kInvalidRequest},
      {"unknown method", true, R"({"jsonrpc":"2.0","id":2,"method":"resources/list"})", kMethodNotFound},
      {"params not an object", true, R"({"jsonrpc":"2.0","id":2,"method":"tools/list","params":[1]})", kInvalidParams},
      {"request before initialize", false, R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})", kInvalidRequest},
      {"initialize twice", true, kInitialize, kInvalidRequest},
      {"initialize without a version", false,
       R"({"jsonrpc":"2.0","id":2,"method":"initialize","params":{"capabilities":{}}})", kInvalidParams},
      {"unknown tool", true, R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"nope"}})",
       kInvalidParams},
      {"argument of the wrong type", true,
       R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"echo","arguments":{"text":5}}})",
       kInvalidParams},
      {"missing required argument", true,
       R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"echo","arguments":{}}})", kInvalidParams},
      {"unknown argument", true,
       R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"echo","arguments":{"text":"x","y":1}}})",
       kInvalidParams},
      {"integer below its minimum", true,
       R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"echo","arguments":{"text":"x","count":0}}})",
       kInvalidParams},
      {"arguments not an object", true,
       R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"echo","arguments":"x"}})", kInvalidParams},
      {"a notification", true, R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":9}})", 0},
      {"an unknown notification", true, R"({"jsonrpc":"2.0","method":"notifications/whatever"})", 0},
      {"a response from the client", true, R"({"jsonrpc":"2.0","id":5,"result":{}})", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Session session = c.initialize_first ? initialized_session() : Session{};
    auto out = handle_line(session, stand_in_tools(), kInfo, c.line);
    if (c.code == 0) {
      EXPECT_FALSE(out.has_value()) << *out;
    } else {
      ASSERT_TRUE(out.has_value());
      auto reply = Json::parse(*out);
      EXPECT_EQ(reply["jsonrpc"], "2.0");
      EXPECT_EQ(reply["error"]["code"], c.code) << *out;
      EXPECT_FALSE(reply.contains("result"));
    }
    auto next = answer(session, R"({"jsonrpc":"2.0","id":99,"method":"ping"})");
    EXPECT_EQ(next["id"], 99);
    EXPECT_EQ(next["result"], Json::object());
  }
}

TEST(McpServer, SchemaErrorsNameTheField) {
  Session session = initialized_session();
  auto reply = answer(session,
                      R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"echo","arguments":{"text":5}}})");
  EXPECT_NE(reply["error"]["message"].get<std::string>().find("arguments.text must be a string"), std::string::npos)
      << reply.dump();
}

TEST(McpServer, ToolsListAndCall) {
  Session session = initialized_session();
  auto listed = answer(session, R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})");
  ASSERT_EQ(listed["result"]["tools"].size(), 1u);
  const auto& tool = listed["result"]["tools"][0];
  EXPECT_EQ(tool["name"], "echo");
  EXPECT_EQ(tool["inputSchema"]["type"], "object");
  EXPECT_EQ(tool["outputSchema"]["type"], "object");
  EXPECT_EQ(tool["annotations"]["readOnlyHint"], true);
  EXPECT_EQ(tool["annotations"]["openWorldHint"], false);

  auto called = answer(session,
                       R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"echo","arguments":{"text":"hi"}}})");
  EXPECT_EQ(called["result"]["isError"], false);
  EXPECT_EQ(called["result"]["structuredContent"]["text"], "hi");
  EXPECT_EQ(Json::parse(called["result"]["content"][0]["text"].get<std::string>())["text"], "hi");

  auto failed = answer(session,
                       R"({"jsonrpc":"2.0","id":4,"method":"tools/call","params":{"name":"echo","arguments":{"text":"hi","fail":true}}})");
  EXPECT_EQ(failed["result"]["isError"], true);
  EXPECT_EQ(failed["result"]["content"][0]["text"], "Failed to echo: asked to fail");
}

}  // namespace
}  // namespace mav::mcp
