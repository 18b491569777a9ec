// One input line of `yalo mcp`, handled by a session that is initialized or
// not, with a stand-in tool (nothing touches the file system).
//
// Input: the line's bytes.
//
// Properties: the handler never crashes or throws; when it answers, the
// answer is one line (no line feed) of JSON, a JSON-RPC 2.0 object carrying
// either a result or an error with one of the codes the server uses, never
// both, and never a null id; a session that was not initialized only becomes
// so by initialize.
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "yalo/mcp_server.h"

namespace {

using mav::mcp::Json;

std::vector<mav::mcp::Tool> stand_in_tools() {
  mav::mcp::Tool tool;
  tool.name = "echo";
  tool.title = "Echo";
  tool.description = "Echo";
  tool.input_schema = Json::parse(R"({"type":"object","properties":{"text":{"type":"string","minLength":1},
      "n":{"type":["integer","string"],"minimum":1},"all":{"type":"boolean"}},"required":["text"],"additionalProperties":false})");
  tool.output_schema = Json::parse(R"({"type":"object"})");
  tool.call = [](const Json& args) {
    if (args.contains("all")) return mav::mcp::ToolOutcome{Json(), std::nullopt, std::string("not all")};
    return mav::mcp::ToolOutcome{{{"text", args["text"]}}, std::nullopt, std::nullopt};
  };
  return {tool};
}

bool known_code(const Json& code) {
  return code == mav::mcp::kParseError || code == mav::mcp::kInvalidRequest || code == mav::mcp::kMethodNotFound ||
         code == mav::mcp::kInvalidParams;
}

void check_answer(const std::optional<std::string>& answer) {
  if (!answer) return;
  FUZZ_CHECK(answer->find('\n') == std::string::npos);
  Json reply = Json::parse(*answer, nullptr, false);
  FUZZ_CHECK(!reply.is_discarded() && reply.is_object());
  FUZZ_CHECK(reply["jsonrpc"] == "2.0");
  FUZZ_CHECK(reply.contains("result") != reply.contains("error"));
  FUZZ_CHECK(!reply.contains("id") || reply["id"].is_string() || reply["id"].is_number_integer() ||
             reply["id"].is_number_unsigned());
  if (reply.contains("error")) FUZZ_CHECK(known_code(reply["error"]["code"]));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const auto tools = stand_in_tools();
  static const mav::mcp::ServerInfo info{"mav", "0", ""};
  const std::string_view line = mav::fuzz::as_text(data, size);

  mav::mcp::Session fresh;
  check_answer(mav::mcp::handle_line(fresh, tools, info, line));
  if (fresh.initialized) {
    Json message = Json::parse(line, nullptr, false);
    FUZZ_CHECK(message.is_object() && message["method"] == "initialize");
  }

  mav::mcp::Session ready{true, "2025-11-25"};
  check_answer(mav::mcp::handle_line(ready, tools, info, line));
  FUZZ_CHECK(ready.initialized);
  return 0;
}
