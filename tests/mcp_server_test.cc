// The protocol side of `yalo mcp`, driven line by line with a stand-in tool.
#include "yalo/mcp_server.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace mav::mcp {
namespace {

// Checks JSON-RPC handling by passing single lines to handle_line or dispatch_line in process and
// comparing the parsed replies. The echo tool built here takes switches in its arguments, so one
// tool can succeed, fail or refuse. It is rebuilt for each line, so what carries over between
// lines is the Session, which initialize has to open before tools can be listed or called. Most
// tests get an opened Session from initialized_session and read replies through answer; those that
// must tell silence from a reply, or see an undispatched call, use handle_line or dispatch_line
// directly.
std::vector<Tool> stand_in_tools() {
  Tool echo;
  echo.name = "echo";
  echo.title = "Echo";
  echo.description = "Returns its text, or fails when asked to.";
  // Each constraint is there for a test row: minLength for empty text, minimum for a count of 0,
  // additionalProperties for the stray y. The order of the properties matters too, since the
  // message expected for an unknown field lists them as text, count, fail, invalid.
  echo.input_schema = Json::parse(R"({"type":"object","properties":{
      "text":{"type":"string","minLength":1},"count":{"type":"integer","minimum":1},"fail":{"type":"boolean"},"invalid":{"type":"boolean"}},
      "required":["text"],"additionalProperties":false})");
  echo.output_schema = Json::parse(R"({"type":"object","properties":{"text":{"type":"string"}},"required":["text"]})");
  echo.read_only = true;
  echo.idempotent = true;
  // The three members of ToolOutcome are the structured value, the text of a failure and the text
  // of a refusal of the arguments. The refusal is tested first, so it wins if both switches are
  // set. Reading text without a default relies on the schema having been checked before the call,
  // because a const Json must not be indexed by a missing key.
  echo.call = [](const Json& args) {
    if (args.value("invalid", false)) return ToolOutcome{Json(), std::nullopt, "not all"};
    if (args.value("fail", false)) return ToolOutcome{Json(), "Failed to echo: asked to fail", std::nullopt};
    return ToolOutcome{{{"text", args["text"]}}, std::nullopt, std::nullopt};
  };
  return {echo};
}

// The initialize test expects this name and version back in serverInfo, so its literals change
// together with these.
const ServerInfo kInfo{"mav", "9.9.9", ""};
// The version asked for matters beyond the handshake: a 2025-06-18 session reports bad arguments
// as protocol errors, and the rows of ProtocolErrorsTable that expect kInvalidParams for them
// would fail under 2025-11-25. The line also serves as the second initialize in that table.
constexpr const char* kInitialize =
    R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"t","version":"1"}}})";

// A line without a reply becomes a null Json. Indexing that by a key gives null again, so a
// missing reply shows up as a failed comparison. The session is taken by reference because
// handling a line can change its state.
Json answer(Session& session, const std::string& line) {
  auto out = handle_line(session, stand_in_tools(), kInfo, line);
  return out ? Json::parse(*out) : Json();
}

// The reply to initialize is dropped unchecked. Were it refused, the tests built on this session
// would see kInvalidRequest for their tools/list and tools/call lines.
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
  // A version the server does not speak is no error: the reply offers 2025-11-25 instead, whether
  // the one asked for is older, like 2024-11-05, or made up, like 1999-01-01. 2025-06-18 is spoken
  // and comes back unchanged.
  for (const auto& c : std::vector<Case>{{"2025-11-25", "2025-11-25"},
                                         {"2025-06-18", "2025-06-18"},
                                         {"2025-03-26", "2025-11-25"},
                                         {"2024-11-05", "2025-11-25"},
                                         {"1999-01-01", "2025-11-25"}}) {
    // A new session for each row, since a second initialize on the same one is refused.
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
    // False where the row is about the state before the handshake. The initialize without a
    // version needs it as well: on an opened session it would be refused as a repeat, with
    // kInvalidRequest, before its params counted.
    bool initialize_first;
    std::string line;
    int code;  // 0: no answer expected
  };
  // The codes follow how far a line gets: text that is not JSON gives kParseError, JSON that is no
  // valid request at this point gives kInvalidRequest, an unknown method kMethodNotFound, and bad
  // params of a known method kInvalidParams. The row with invalid UTF-8 is an ordinary literal
  // because a raw string would hold the four characters of \xff and not the byte.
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
    // Called directly because answer would turn a missing reply into null, and here silence is
    // itself an expected outcome.
    auto out = handle_line(session, stand_in_tools(), kInfo, c.line);
    if (c.code == 0) {
      // The streamed *out is evaluated only when the check fails, which is when out holds a value.
      EXPECT_FALSE(out.has_value()) << *out;
    } else {
      // Must be an ASSERT, as the next line dereferences out. It leaves the whole test, so later
      // rows do not run after such a failure.
      ASSERT_TRUE(out.has_value());
      auto reply = Json::parse(*out);
      EXPECT_EQ(reply["jsonrpc"], "2.0");
      EXPECT_EQ(reply["error"]["code"], c.code) << *out;
      EXPECT_FALSE(reply.contains("result"));
    }
    // Ping is answered even on a session that was never initialized, so this check holds for the
    // rows that skip the handshake or fail it.
    auto next = answer(session, R"({"jsonrpc":"2.0","id":99,"method":"ping"})");
    EXPECT_EQ(next["id"], 99);
    EXPECT_EQ(next["result"], Json::object());
  }
}

TEST(McpServer, SchemaErrorsNameTheField) {
  Session session = initialized_session();
  auto reply = answer(session,
                      R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"echo","arguments":{"text":5}}})");
  // The session is a 2025-06-18 one, so the mismatch arrives in error.message. Searching for a
  // part leaves the text around it free to change.
  EXPECT_NE(reply["error"]["message"].get<std::string>().find("arguments.text must be a string"), std::string::npos)
      << reply.dump();
}

// Every error answers the id the line carries when it can be read, even from
// a line the parser refuses; without one the id member is left out, never null.
TEST(McpServer, ErrorsCarryTheReadableIdOrNone) {
  struct Case {
    const char* name;
    std::string line;
    int code;
    Json id;  // null: no id member expected
  };
  // The brackets are never closed, so the rows using this are also incomplete JSON. Expecting
  // kInvalidRequest for them shows that the depth bound is met before the missing end is.
  const std::string deep(100000, '[');
  // Only an id at the top level counts: the 9 inside params is passed over for the 4 after it, and
  // the 6 inside params or inside a string yields none. An id is also not taken when the line ends
  // right behind it, since 12 could be the start of 123. The string id is compared decoded, so the
  // escaped quote comes back as a plain one.
  const std::vector<Case> cases = {
      {"malformed JSON", R"({"jsonrpc":"2.0","id":2,"method":)", kParseError, 2},
      {"a string id, then garbage", R"({"jsonrpc":"2.0", "id" : "a\"b","method":"ping",,})", kParseError, "a\"b"},
      {"invalid UTF-8 after the id", "{\"jsonrpc\":\"2.0\",\"id\":3,\"method\":\"\xff\"}", kParseError, 3},
      {"the id after a bad value", R"({"jsonrpc":"2.0","params":{"a":[1,{"id":9}]},"id":4,"method":x})", kParseError, 4},
      {"deep nesting in params", R"({"jsonrpc":"2.0","id":5,"method":"ping","params":{"a":)" + deep, kInvalidRequest, 5},
      {"deep nesting at the top", deep, kInvalidRequest, nullptr},
      {"an id only inside params", R"({"jsonrpc":"2.0","params":{"id":6},"method":)", kParseError, nullptr},
      {"an id inside a string", R"({"jsonrpc":"2.0","x":"\"id\":6","method":)", kParseError, nullptr},
      {"a fractional id", R"({"jsonrpc":"2.0","id":1.5,"method":"ping"})", kInvalidRequest, nullptr},
      {"a null id", R"({"jsonrpc":"2.0","id":null,"method":"ping"})", kInvalidRequest, nullptr},
      {"an id cut short", R"({"jsonrpc":"2.0","id":12)", kParseError, nullptr},
      {"a batch", R"([{"jsonrpc":"2.0","id":7,"method":"ping"}])", kInvalidRequest, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Session session = initialized_session();
    auto out = handle_line(session, stand_in_tools(), kInfo, c.line);
    ASSERT_TRUE(out.has_value());
    auto reply = Json::parse(*out);
    EXPECT_EQ(reply["error"]["code"], c.code) << *out;
    // Absence has to be tested with contains: indexing a missing id would give null, the same as
    // an id sent as null.
    if (c.id.is_null()) {
      EXPECT_FALSE(reply.contains("id")) << *out;
    } else {
      EXPECT_EQ(reply["id"], c.id) << *out;
    }
  }
}

// Nesting up to the bound is served; one level more is refused.
TEST(McpServer, NestingIsBoundedAtTheLimit) {
  // The message object and params are two levels, so depth - 2 arrays make up the rest: nested(4)
  // puts [[]] under a. Depth must be at least 2, or the count turns into a huge unsigned size. The
  // brackets are closed, so depth is the one thing that can get the line refused.
  auto nested = [](int depth) {
    return R"({"jsonrpc":"2.0","id":1,"method":"ping","params":{"a":)" + std::string(depth - 2, '[') +
           std::string(depth - 2, ']') + "}}";
  };
  Session session = initialized_session();
  EXPECT_TRUE(answer(session, nested(kMaxDepth)).contains("result"));
  EXPECT_EQ(answer(session, nested(kMaxDepth + 1))["error"]["code"], kInvalidRequest);
}

// What JavaScript writes for half a character is taken, as U+FFFD; a whole
// pair and an escaped backslash are left as they are.
TEST(McpServer, LoneSurrogatesAreReplaced) {
  struct Case {
    const char* sent;
    const char* echoed;
  };
  for (const auto& c : std::vector<Case>{{R"(\ud83d)", "\xEF\xBF\xBD"},
                                         {R"(a\udc00b)", "a\xEF\xBF\xBD" "b"},
                                         {R"(\ud83d\ud83d\ude00)", "\xEF\xBF\xBD\xF0\x9F\x98\x80"},
                                         {R"(\ud83d\u0041)", "\xEF\xBF\xBD" "A"},
                                         {R"(\\ud83d)", "\\ud83d"}}) {
    SCOPED_TRACE(c.sent);
    Session session = initialized_session();
    auto reply = answer(session, std::string(R"({"jsonrpc":"2.0","id":"s","method":"tools/call","params":{"name":"echo","arguments":{"text":")") +
                                     c.sent + R"("}}})");
    EXPECT_EQ(reply["id"], "s");
    EXPECT_EQ(reply["result"]["structuredContent"]["text"], c.echoed) << reply.dump();
  }
}

// In 2025-11-25 sessions a call with arguments the tool cannot take is the
// tool's result, which the model reads; what is not a call of a tool stays a
// protocol error. Older sessions keep the protocol error throughout.
TEST(McpServer, ArgumentErrorsAreToolResultsFrom20251125) {
  struct Case {
    const char* name;
    const char* arguments;
    const char* says;  // empty: a protocol error, -32602
  };
  const std::vector<Case> cases = {
      {"wrong type", R"({"text":5})", "arguments.text must be a string, not an integer"},
      {"missing field", R"({})", "arguments.text is required"},
      {"unknown field", R"({"text":"x","y":1})", "arguments.y is not a parameter of this tool (its parameters: text, count, fail, invalid)"},
      {"below the minimum", R"({"text":"x","count":0})", "arguments.count must be at least 1"},
      {"empty text", R"({"text":""})", "arguments.text must not be empty"},
      {"refused by the tool", R"({"text":"x","invalid":true})", "not all"},
      {"arguments not an object", R"("x")", ""},
  };
  // Each row runs under both versions with the same expected text; what differs is where the reply
  // carries it.
  for (const char* version : {"2025-11-25", "2025-06-18"}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(version) + ": " + c.name);
      Session session;
      answer(session, std::string(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":")") +
                          version + R"(","capabilities":{},"clientInfo":{"name":"t","version":"1"}}})");
      auto reply = answer(session, std::string(R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"echo","arguments":)") +
                                       c.arguments + "}}");
      EXPECT_EQ(reply["id"], 2);
      std::string message;
      // The version is wrapped in std::string because comparing two const char* would compare
      // addresses. The row refused by the tool itself takes the same two paths as a schema
      // mismatch, so a refusal counts as an argument error, unlike a failure, which is a tool
      // result in older sessions too.
      if (std::string(version) == "2025-11-25" && *c.says) {
        EXPECT_EQ(reply["result"]["isError"], true) << reply.dump();
        message = reply["result"]["content"][0]["text"].get<std::string>();
      } else {
        EXPECT_EQ(reply["error"]["code"], kInvalidParams) << reply.dump();
        message = reply["error"]["message"].get<std::string>();
      }
      // For a row with an empty says the search matches any message, so there the error code is
      // the real check.
      EXPECT_NE(message.find(c.says), std::string::npos) << message;
    }
  }
  Session session = initialized_session();
  auto unknown = answer(session, R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"nope"}})");
  EXPECT_EQ(unknown["error"]["code"], kInvalidParams);
}

// A mismatch names what the field takes, from its description.
TEST(McpServer, ArgumentErrorsSayWhatToSend) {
  // No call is set, since the schema alone is handed to schema_mismatch and the tool is never run.
  Tool when;
  when.name = "when";
  when.input_schema = Json::parse(R"({"type":"object","properties":{"at":{"anyOf":[{"type":"string"},{"type":"integer"}],
      "description":"\"+10m\" or an epoch second"}},"required":["at"],"additionalProperties":false})");
  // The message is put together from the path of the field, the types of the anyOf branches joined
  // with "or", the type that came, and the field's description in parentheses.
  EXPECT_EQ(schema_mismatch(when.input_schema, Json::parse(R"({"at":true})")),
            "arguments.at must be a string or an integer, not a boolean (arguments.at: \"+10m\" or an epoch second)");
  EXPECT_EQ(schema_mismatch(when.input_schema, Json::parse(R"({})")),
            "arguments.at is required (arguments.at: \"+10m\" or an epoch second)");
  // No value means the arguments fit: 7 is not a string, but matching the integer branch is
  // enough.
  EXPECT_EQ(schema_mismatch(when.input_schema, Json::parse(R"({"at":7})")), std::nullopt);
}

// notifications/cancelled names the call whose reply is no longer wanted.
TEST(McpServer, ACancellationNamesItsRequest) {
  Session session = initialized_session();
  // Unlike handle_line, dispatch_line hands a tool call back with its id and without an answer.
  // That gives the caller an id to compare with a later cancellation.
  auto call = dispatch_line(session, stand_in_tools(), kInfo,
                            R"({"jsonrpc":"2.0","id":"c1","method":"tools/call","params":{"name":"echo","arguments":{"text":"x"}}})");
  ASSERT_TRUE(call.call);
  EXPECT_FALSE(call.answer);
  EXPECT_EQ(call.call_id, "c1");
  auto cancel = dispatch_line(session, stand_in_tools(), kInfo,
                              R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":"c1","reason":"x"}})");
  EXPECT_FALSE(cancel.answer);
  // The id comes back as JSON, so a string id such as "c1" stays distinct from a number.
  EXPECT_EQ(cancel.cancels, Json("c1"));
}

TEST(McpServer, ToolsListAndCall) {
  Session session = initialized_session();
  auto listed = answer(session, R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})");
  ASSERT_EQ(listed["result"]["tools"].size(), 1u);
  // A reference into listed, which therefore has to outlive the checks below.
  const auto& tool = listed["result"]["tools"][0];
  EXPECT_EQ(tool["name"], "echo");
  EXPECT_EQ(tool["inputSchema"]["type"], "object");
  EXPECT_EQ(tool["outputSchema"]["type"], "object");
  EXPECT_EQ(tool["annotations"]["readOnlyHint"], true);
  // The echo tool sets nothing for this hint, so false is what the server reports by itself;
  // readOnlyHint above comes from read_only.
  EXPECT_EQ(tool["annotations"]["openWorldHint"], false);

  auto called = answer(session,
                       R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"echo","arguments":{"text":"hi"}}})");
  EXPECT_EQ(called["result"]["isError"], false);
  EXPECT_EQ(called["result"]["structuredContent"]["text"], "hi");
  // The text content repeats the structured value as serialized JSON, hence the second parse.
  // Comparing the parsed member keeps spacing out of the check.
  EXPECT_EQ(Json::parse(called["result"]["content"][0]["text"].get<std::string>())["text"], "hi");

  auto failed = answer(session,
                       R"({"jsonrpc":"2.0","id":4,"method":"tools/call","params":{"name":"echo","arguments":{"text":"hi","fail":true}}})");
  // A tool that ran and failed is reported inside result, with its own text unchanged, and not as
  // a protocol error, although this session is a 2025-06-18 one.
  EXPECT_EQ(failed["result"]["isError"], true);
  EXPECT_EQ(failed["result"]["content"][0]["text"], "Failed to echo: asked to fail");
}

}  // namespace
}  // namespace mav::mcp
