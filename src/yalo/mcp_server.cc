/*
 * Answers JSON-RPC requests of the Model Context Protocol, one JSON object per line. serve reads
 * on one thread and hands each line to dispatch_line, which checks it in stages and returns a
 * finished reply, a tool call still to run, an id to cancel, or nothing. Calls runs the tool calls
 * on threads of their own, and all replies meet in ReplyWriter, whose mutex keeps lines whole. The
 * Session belongs to the reading thread: a tool call carries its own copies of what it needs from
 * it. Apart from ping, requests are refused until initialize has succeeded.
 */
#include "yalo/mcp_server.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "common/console.h"
#include "common/json_output.h"

namespace mav::mcp {
namespace {

// Invalid UTF-8 in a result (a spool row written by another client) is
// replaced rather than ending the answer, and controls are escaped.
std::string dump(const Json& value) { return output_json(value); }

// An error answers the request's id when it can be read; otherwise the id is
// left out (a null id is one no client can match, and MCP hosts reject it).
std::string error_line(const std::optional<Json>& id, int code, const std::string& message) {
  Json response = {{"jsonrpc", "2.0"}};
  if (id) response["id"] = *id;
  response["error"] = {{"code", code}, {"message", message}};
  return dump(response);
}

std::string result_line(const Json& id, Json result) {
  Json response = {{"jsonrpc", "2.0"}, {"id", id}, {"result", std::move(result)}};
  return dump(response);
}

// A tool result that reports a failure in words the model reads.
Json error_result(const std::string& message) {
  // The reply is still a successful JSON-RPC result; the failure shows in isError alone.
  // Json::array is spelled out so that a single block stays a list of one.
  return {{"content", Json::array({{{"type", "text"}, {"text", message}}})}, {"isError", true}};
}

// A request id is a string or an integer; null and fractions are not ids.
bool valid_id(const Json& id) { return id.is_string() || id.is_number_integer() || id.is_number_unsigned(); }

bool speaks(const std::string& version) {
  return std::any_of(std::begin(kProtocolVersions), std::end(kProtocolVersions),
                     [&](const char* known) { return version == known; });
}

Json tool_listing(const Tool& tool) {
  return {{"name", tool.name},
          {"title", tool.title},
          {"description", tool.description},
          {"inputSchema", tool.input_schema},
          {"outputSchema", tool.output_schema},
          {"annotations",
           {{"title", tool.title},
            {"readOnlyHint", tool.read_only},
            {"destructiveHint", tool.destructive},
            {"idempotentHint", tool.idempotent},
            {"openWorldHint", false}}}};
}

// The result of tools/call: the structured value, and the same as text for
// clients that read only content.
Json call_result(const ToolOutcome& outcome) {
  // A failure wins: whatever the tool left in `structured` is then not sent.
  if (outcome.failure) return error_result(*outcome.failure);
  return {{"content", Json::array({{{"type", "text"}, {"text", dump(outcome.structured)}}})},
          {"structuredContent", outcome.structured},
          {"isError", false}};
}

// Integers must be tested before numbers, because is_number holds for them too and 3 would
// otherwise be called a number.
std::string type_name(const Json& value) {
  if (value.is_null()) return "null";
  if (value.is_boolean()) return "boolean";
  if (value.is_number_integer() || value.is_number_unsigned()) return "integer";
  if (value.is_number()) return "number";
  if (value.is_string()) return "string";
  if (value.is_array()) return "array";
  return "object";
}

// "number" needs its own branch: type_name calls 3 an integer, but 3 also satisfies a schema that
// asks for a number. The reverse does not hold, since 3.0 is parsed as a fraction and is refused
// where an integer is asked for.
bool has_type(const Json& value, const std::string& type) {
  if (type == "integer") return value.is_number_integer() || value.is_number_unsigned();
  if (type == "number") return value.is_number();
  return type_name(value) == type;
}

// "type" is one name or a list of them.
bool has_any_type(const Json& value, const Json& types) {
  if (types.is_string()) return has_type(value, types.get<std::string>());
  return std::any_of(types.begin(), types.end(), [&](const Json& type) { return has_type(value, type.get<std::string>()); });
}

std::string a_type(const std::string& type) {
  return (type == "integer" || type == "array" || type == "object" ? "an " : "a ") + type;
}

// A list such as ["string", "null"] reads "a string or a null".
std::string types_text(const Json& types) {
  if (types.is_string()) return a_type(types.get<std::string>());
  std::string text;
  for (const auto& type : types) text.append(text.empty() ? "" : " or ").append(a_type(type.get<std::string>()));
  return text;
}

// The types the alternatives of an anyOf name, as "a string or an integer".
std::string alternatives_text(const Json& alternatives) {
  std::string text;
  for (const auto& alternative : alternatives) {
    // An alternative without a type has no name to show and is left out of the text, though it
    // still takes part in the matching.
    if (!alternative.contains("type")) continue;
    text.append(text.empty() ? "" : " or ").append(types_text(alternative["type"]));
  }
  return text;
}

// JSON Schema counts a string's length in characters, not bytes.
std::size_t characters(const std::string& text) {
  // Counts the bytes that do not continue a UTF-8 sequence, which have the form 10xxxxxx. The two
  // bytes C3 A9 of "é" count as one character.
  return static_cast<std::size_t>(
      std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// Returns the first rule the value breaks, or nothing when it fits. It looks at this value alone:
// the members of the arguments object are walked by schema_mismatch, and keywords not named here
// have no effect.
std::optional<std::string> value_mismatch(const Json& schema, const Json& value, const std::string& where) {
  if (schema.contains("anyOf")) {
    const auto& alternatives = schema["anyOf"];
    // Each alternative is tried with this same function, and one that reports no mismatch is
    // enough. The rules standing beside anyOf are still applied afterwards.
    bool any = std::any_of(alternatives.begin(), alternatives.end(),
                           [&](const Json& alternative) { return !value_mismatch(alternative, value, where); });
    if (!any) return fmt::format("{} must be {}, not {}", where, alternatives_text(alternatives), a_type(type_name(value)));
  }
  if (schema.contains("type") && !has_any_type(value, schema["type"])) {
    return fmt::format("{} must be {}, not {}", where, types_text(schema["type"]), a_type(type_name(value)));
  }
  // The limits are inclusive. They are skipped for values that are not numbers, so null passes a
  // schema that allows an integer or null with a minimum.
  if (schema.contains("minimum") && value.is_number() && value.get<double>() < schema["minimum"].get<double>()) {
    return fmt::format("{} must be at least {}", where, dump(schema["minimum"]));
  }
  if (schema.contains("maximum") && value.is_number() && value.get<double>() > schema["maximum"].get<double>()) {
    return fmt::format("{} must be at most {}", where, dump(schema["maximum"]));
  }
  if (schema.contains("minLength") && value.is_string() &&
      characters(value.get_ref<const std::string&>()) < schema["minLength"].get<std::size_t>()) {
    return fmt::format("{} must not be empty", where);
  }
  if (schema.contains("maxLength") && value.is_string() &&
      characters(value.get_ref<const std::string&>()) > schema["maxLength"].get<std::size_t>()) {
    return fmt::format("{} must hold at most {} characters", where, dump(schema["maxLength"]));
  }
  return std::nullopt;
}

// Must run before initialize_result, which reads the version as a string without looking again.
std::optional<std::string> initialize_mismatch(const Json& params) {
  if (!params.contains("protocolVersion")) return "params.protocolVersion is missing";
  if (!params["protocolVersion"].is_string()) return "params.protocolVersion must be a string";
  return std::nullopt;
}

Json initialize_result(Session& session, const Json& params, const ServerInfo& info) {
  auto asked = params["protocolVersion"].get<std::string>();
  // An unknown version is answered with the first one in the table, and it is then up to the
  // client to go on with it or leave.
  session.protocol_version = speaks(asked) ? asked : kProtocolVersions[0];
  // The session opens as soon as this answer is built; it does not wait for the client's follow-up
  // notification.
  session.initialized = true;
  Json result = {{"protocolVersion", session.protocol_version},
                 {"capabilities", {{"tools", {{"listChanged", false}}}}},
                 {"serverInfo", {{"name", info.name}, {"version", info.version}}}};
  if (!info.instructions.empty()) result["instructions"] = info.instructions;
  return result;
}

// The pointer leads into the caller's vector, which must stay unchanged while a call that uses the
// tool is running.
const Tool* find_tool(const std::vector<Tool>& tools, const std::string& name) {
  auto it = std::find_if(tools.begin(), tools.end(), [&](const Tool& tool) { return tool.name == name; });
  return it == tools.end() ? nullptr : &*it;
}

// Arguments a tool cannot take: a tool result the model reads in sessions
// that call for it, else a JSON-RPC error.
std::string argument_error(const Json& id, const std::string& tool, const std::string& why, bool as_result) {
  auto message = fmt::format("Invalid arguments for tool {}: {}", tool, why);
  if (as_result) return result_line(id, error_result(message + ". Correct the arguments and call the tool again."));
  return error_line(id, kInvalidParams, message);
}

// Says what a field takes, from its description in the schema, so that a
// model can mend its call from the message alone.
std::string with_hint(const std::string& why, const Json& schema, const std::string& field) {
  // Without a description for the field, the message goes out as it came.
  if (!schema.contains("properties") || !schema["properties"].contains(field)) return why;
  const auto& property = schema["properties"][field];
  if (!property.contains("description")) return why;
  return fmt::format("{} (arguments.{}: {})", why, field, property["description"].get<std::string>());
}

// The versions are compared as text. That works because MCP names them by date with the year
// first, so alphabetical order is also order of age.
bool tool_errors_as_results(const std::string& version) { return version >= kToolErrorsSince; }

// Checks the request and packs the tool call into a function without running it. Each early return
// sets an answer and no call, so a caller finds one or the other.
Dispatch call_tool(const Session& session, const Json& id, Json& params, const std::vector<Tool>& tools) {
  Dispatch dispatch;
  if (!params.contains("name") || !params["name"].is_string()) {
    dispatch.answer = error_line(id, kInvalidParams, "Invalid params: params.name must be the tool's name");
    return dispatch;
  }
  const auto& name = params["name"].get_ref<const std::string&>();
  const Tool* tool = find_tool(tools, name);
  if (!tool) {
    // Dumping the name as JSON quotes it and escapes whatever the client put in it.
    dispatch.answer = error_line(id, kInvalidParams, fmt::format("Unknown tool: {}", dump(Json(name))));
    return dispatch;
  }
  // Leaving the arguments out is the same as sending an empty object, but an explicit null is
  // refused below.
  Json arguments = params.contains("arguments") ? std::move(params["arguments"]) : Json::object();
  if (!arguments.is_object()) {
    dispatch.answer = error_line(id, kInvalidParams, "Invalid params: params.arguments must be an object");
    return dispatch;
  }
  // Settled now and copied into the function, so that the thread running the tool does not touch
  // the session.
  const bool as_result = tool_errors_as_results(session.protocol_version);
  // Done before the call is handed over, so arguments that break the schema cost no thread.
  if (auto mismatch = schema_mismatch(tool->input_schema, arguments)) {
    dispatch.answer = argument_error(id, tool->name, *mismatch, as_result);
    return dispatch;
  }
  dispatch.call_id = id;
  dispatch.call = [tool, id, as_result, arguments = std::move(arguments)]() {
    auto outcome = tool->call(arguments);
    // A tool can still refuse arguments that the schema let through; the client sees the same form
    // of error either way.
    if (outcome.invalid_arguments) return argument_error(id, tool->name, *outcome.invalid_arguments, as_result);
    return result_line(id, call_result(outcome));
  };
  return dispatch;
}

Dispatch answered(std::string line) {
  Dispatch dispatch;
  dispatch.answer = std::move(line);
  return dispatch;
}

Dispatch handle_request(Session& session, const std::vector<Tool>& tools, const ServerInfo& info, const Json& id,
                        const std::string& method, Json& params) {
  if (method == "initialize") {
    // A second initialize cannot change the version agreed on. One that failed leaves the session
    // closed, so the client may try again.
    if (session.initialized) return answered(error_line(id, kInvalidRequest, "Invalid Request: already initialized"));
    if (auto mismatch = initialize_mismatch(params)) {
      return answered(error_line(id, kInvalidParams, "Invalid params: " + *mismatch));
    }
    return answered(result_line(id, initialize_result(session, params, info)));
  }
  // Answered ahead of the test below, so a client can ping before it initializes.
  if (method == "ping") return answered(result_line(id, Json::object()));
  if (!session.initialized) {
    return answered(
        error_line(id, kInvalidRequest, "Invalid Request: the session is not initialized; send initialize first"));
  }
  if (method == "tools/list") {
    // Starting from an array makes an empty set of tools come out as [] and not as null.
    Json listed = Json::array();
    for (const auto& tool : tools) listed.push_back(tool_listing(tool));
    return answered(result_line(id, {{"tools", std::move(listed)}}));
  }
  if (method == "tools/call") return call_tool(session, id, params, tools);
  return answered(error_line(id, kMethodNotFound, fmt::format("Method not found: {}", dump(Json(method)))));
}

// Notifications get no answer, whether known or not.
bool is_notification_method(const std::string& method) { return method.rfind("notifications/", 0) == 0; }

// ---- Reading a line before parsing it ------------------------------------

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::size_t skip_blanks(std::string_view text, std::size_t at) {
  while (at < text.size() && is_blank(text[at])) ++at;
  return at;
}

// The index of the quote that ends the string opening at `open`, or npos.
std::size_t string_end(std::string_view text, std::size_t open) {
  for (std::size_t at = open + 1; at < text.size(); ++at) {
    // The character after a backslash is stepped over, so the escaped quote in "a\"b" does not end
    // the string.
    if (text[at] == '\\') {
      ++at;
    } else if (text[at] == '"') {
      return at;
    }
  }
  return std::string_view::npos;
}

// Reads four hex digits: "00e9" gives 233. Nothing is returned when the text ends too early or
// another character is among them.
std::optional<unsigned> hex4(std::string_view text, std::size_t at) {
  if (at + 4 > text.size()) return std::nullopt;
  unsigned value = 0;
  for (std::size_t i = at; i < at + 4; ++i) {
    char c = text[i];
    // 16 marks a character that is no hex digit, being one more than a digit can be.
    unsigned digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : 16;
    if (digit == 16) return std::nullopt;
    value = value * 16 + digit;
  }
  return value;
}

// UTF-16 writes a character beyond U+FFFF as two units, a high one followed by a low one. Either
// of them without its partner is a lone surrogate.
bool is_high_surrogate(unsigned unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool is_low_surrogate(unsigned unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

// What a line holds that the parser must not meet: nesting beyond kMaxDepth,
// and "\uXXXX" escapes of lone UTF-16 surrogates (what JavaScript writes for
// half a character), which the parser refuses.
struct LineScan {
  // The scan stops at once when this is set, so the offsets are then incomplete and must not be
  // used.
  bool too_deep = false;
  std::vector<std::size_t> lone_surrogates;  // offsets of their backslashes
};

// Follows just enough JSON to know whether it is inside a string, where brackets do not count and
// escapes do. It does not validate: malformed text passes through and is left for the parser to
// refuse.
LineScan scan_line(std::string_view line) {
  LineScan scan;
  int depth = 0;
  bool in_string = false;
  for (std::size_t at = 0; at < line.size(); ++at) {
    char c = line[at];
    if (!in_string) {
      if (c == '"') {
        in_string = true;
      } else if (c == '[' || c == '{') {
        if (++depth > kMaxDepth) {
          scan.too_deep = true;
          return scan;
        }
      } else if (c == ']' || c == '}') {
        // A stray closing bracket can take the depth below zero, but the parser refuses the line
        // no later than at that bracket.
        --depth;
      }
      continue;
    }
    if (c == '"') {
      in_string = false;
    } else if (c == '\\') {
      if (at + 1 < line.size() && line[at + 1] == 'u') {
        // With the backslash at `at`, the digits start at +2, a following escape at +6 and its
        // digits at +8.
        auto unit = hex4(line, at + 2);
        if (unit && is_high_surrogate(*unit)) {
          // The length is tested first because substr throws when its start lies beyond the end.
          bool escape_follows = at + 8 <= line.size() && line.substr(at + 6, 2) == "\\u";
          auto next = escape_follows ? hex4(line, at + 8) : std::nullopt;
          if (next && is_low_surrogate(*next)) {
            // A whole pair is twelve characters; eleven are skipped here and the loop adds the
            // last.
            at += 11;
            continue;
          }
          // Only this half is recorded and passed over. What follows is judged on its own, so a
          // high unit before a complete pair counts as one lone surrogate and the pair stays
          // intact.
          scan.lone_surrogates.push_back(at);
        } else if (unit && is_low_surrogate(*unit)) {
          scan.lone_surrogates.push_back(at);
        }
        // Moves past the six characters of the escape, again with one step left to the loop. When
        // the digits are bad only the backslash is passed, and the parser refuses the line later.
        if (unit) at += 5;
        continue;
      }
      // Steps over the escaped character, so that an escaped quote does not close the string and
      // the second of two backslashes does not start a new escape.
      ++at;
    }
  }
  return scan;
}

// A lone surrogate becomes U+FFFD, as a decoder replaces any unpaired half;
// the escape keeps its length.
std::string mend_surrogates(std::string_view line, const std::vector<std::size_t>& offsets) {
  std::string mended(line);
  for (auto at : offsets) mended.replace(at, 6, "\\ufffd");
  return mended;
}

// Reads the value that starts at `at`, in a line that may be broken further on. It gives back a
// string or an integer, and nothing for other values or for one that is cut off.
std::optional<Json> id_value(std::string_view line, std::size_t at) {
  if (at >= line.size()) return std::nullopt;
  if (line[at] == '"') {
    auto end = string_end(line, at);
    if (end == std::string_view::npos) return std::nullopt;
    auto token = line.substr(at, end + 1 - at);
    // The token is scanned by itself, because the offsets must count from its opening quote and
    // not from the start of the line.
    auto scan = scan_line(token);
    Json id = scan.lone_surrogates.empty() ? Json::parse(token, nullptr, false)
                                           : Json::parse(mend_surrogates(token, scan.lone_surrogates), nullptr, false);
    if (id.is_string()) return id;
    return std::nullopt;
  }
  // Takes the run of digits and minus signs, so "12," yields "12". For a value such as null the
  // run is empty, and the parser refuses it below.
  auto end = line.find_first_not_of("-0123456789", at);
  auto token = line.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
  // Cut short, a number may be missing digits; a fraction is no id.
  if (end == std::string_view::npos || std::string_view(".eE").find(line[end]) != std::string_view::npos) {
    return std::nullopt;
  }
  Json id = Json::parse(token, nullptr, false);
  if (id.is_number_integer() || id.is_number_unsigned()) return id;
  return std::nullopt;
}

}  // namespace

// Finds the id in text that was not parsed because it is broken, cut short or nested too deeply.
// It counts brackets instead of recursing, so depth does no harm. Only names at depth 1 count: in
// {"params":{"id":7},"id":3,... the 7 sits at depth 2 and the answer is 3.
std::optional<Json> readable_id(std::string_view line) {
  std::size_t at = skip_blanks(line, 0);
  if (at >= line.size() || line[at] != '{') return std::nullopt;
  // The loop starts on the opening brace itself, which raises this to 1.
  int depth = 0;
  for (; at < line.size(); ++at) {
    char c = line[at];
    if (c == '"') {
      auto end = string_end(line, at);
      if (end == std::string_view::npos) return std::nullopt;
      if (depth == 1) {
        auto after = skip_blanks(line, end + 1);
        // A member's name is the string a colon follows.
        if (after < line.size() && line[after] == ':' && line.substr(at, end + 1 - at) == "\"id\"") {
          return id_value(line, skip_blanks(line, after + 1));
        }
      }
      // Jumps over the whole string, so that brackets inside it do not change the depth.
      at = end;
    } else if (c == '{' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ']') {
      // The outer object has closed without an id, and whatever follows it does not belong to the
      // message.
      if (--depth <= 0) return std::nullopt;
    }
  }
  return std::nullopt;
}

// Checks the arguments as a whole, then the required fields, then each field that was given, and
// stops at the first mismatch. The message therefore names one problem even when there are
// several.
std::optional<std::string> schema_mismatch(const Json& schema, const Json& arguments) {
  if (auto mismatch = value_mismatch(schema, arguments, "arguments")) return mismatch;
  // A named object, so that the reference below has something that lives as long as it does.
  const Json empty = Json::object();
  const Json& properties = schema.contains("properties") ? schema["properties"] : empty;
  if (schema.contains("required")) {
    for (const auto& field : schema["required"]) {
      // A field given as null counts as present; whether null is allowed is for its type to say.
      if (!arguments.contains(field.get<std::string>())) {
        return with_hint(fmt::format("arguments.{} is required", field.get<std::string>()), schema,
                         field.get<std::string>());
      }
    }
  }
  for (const auto& [field, value] : arguments.items()) {
    if (!properties.contains(field)) {
      // Counts as true when the schema does not say, so unknown fields are then passed over
      // without a check.
      if (schema.value("additionalProperties", true) == false) {
        std::string known;
        for (const auto& [name, _] : properties.items()) known.append(known.empty() ? "" : ", ").append(name);
        return fmt::format("arguments.{} is not a parameter of this tool (its parameters: {})", field, known);
      }
      continue;
    }
    if (auto mismatch = value_mismatch(properties[field], value, "arguments." + field)) {
      return with_hint(*mismatch, schema, field);
    }
  }
  return std::nullopt;
}

// The order of the steps matters: the scan comes before the parser, which would refuse lone
// surrogates, and the shape of the message is settled before its method is looked at. Tools are
// not run here.
Dispatch dispatch_line(Session& session, const std::vector<Tool>& tools, const ServerInfo& info, std::string_view line) {
  auto scan = scan_line(line);
  if (scan.too_deep) {
    return answered(error_line(readable_id(line), kInvalidRequest,
                               fmt::format("Invalid Request: the message nests deeper than {} levels", kMaxDepth)));
  }
  // The last argument turns exceptions off, so bad JSON comes back as a discarded value.
  Json message = scan.lone_surrogates.empty()
                     ? Json::parse(line.begin(), line.end(), nullptr, false)
                     : Json::parse(mend_surrogates(line, scan.lone_surrogates), nullptr, false);
  if (message.is_discarded()) {
    return answered(error_line(readable_id(line), kParseError, "Parse error: the line is not valid JSON"));
  }
  if (!message.is_object()) {
    return answered(
        error_line(std::nullopt, kInvalidRequest, "Invalid Request: a message must be one JSON object (no batches)"));
  }
  // A response to a request of ours: the server sends none, so there is
  // nothing to match it with.
  if (!message.contains("method") && (message.contains("result") || message.contains("error"))) return {};
  // Kept apart from `id`: a message without an id is a notification and gets no answer, while one
  // with an unusable id is a faulty request and does.
  bool has_id = message.contains("id");
  std::optional<Json> id;
  if (has_id && valid_id(message["id"])) id = message["id"];
  // A missing member reads as null, which differs from "2.0" and is refused the same way.
  if (message.value("jsonrpc", Json()) != "2.0") {
    return answered(error_line(id, kInvalidRequest, "Invalid Request: \"jsonrpc\" must be \"2.0\""));
  }
  if (!message.contains("method") || !message["method"].is_string()) {
    return answered(error_line(id, kInvalidRequest, "Invalid Request: \"method\" must be a string"));
  }
  // Refers into `message`. Moving the params out on the next line takes a different member and
  // leaves this one as it is.
  const auto& method = message["method"].get_ref<const std::string&>();
  Json params = message.contains("params") ? std::move(message["params"]) : Json::object();
  // Returns before the method is looked up, so a tools/call sent without an id is not run either.
  if (!has_id) {
    Dispatch dispatch;
    if (method == "notifications/cancelled" && params.is_object() && params.contains("requestId")) {
      // Taken as it comes, whatever its type: an id that matches no running call is ignored later.
      dispatch.cancels = params["requestId"];
    }
    return dispatch;
  }
  if (!id) {
    return answered(error_line(std::nullopt, kInvalidRequest, "Invalid Request: \"id\" must be a string or an integer"));
  }
  if (is_notification_method(method)) {
    return answered(
        error_line(id, kInvalidRequest, fmt::format("Invalid Request: {} is a notification and takes no id", method)));
  }
  if (!params.is_object()) return answered(error_line(id, kInvalidParams, "Invalid params: \"params\" must be an object"));
  return handle_request(session, tools, info, *id, method, params);
}

// The same path without threads: a tool call runs to its end before this returns, and a
// cancellation has no effect.
std::optional<std::string> handle_line(Session& session, const std::vector<Tool>& tools, const ServerInfo& info,
                                       std::string_view line) {
  auto dispatch = dispatch_line(session, tools, info, line);
  if (dispatch.call) return dispatch.call();
  return dispatch.answer;
}

namespace {

// How much of a line too long to keep is still read, to find its id.
constexpr std::size_t kKeptHeadBytes = 4096;

// Reads one line into `line`, keeping at most kMaxLineBytes of it; `too_long`
// tells that the rest was skipped (and only the head of the line kept). False
// at end of input with nothing read. Byte by byte from the stream's buffer: a
// read of a whole block would wait for more input than the client has sent.
bool read_line(std::FILE* in, std::string& line, bool& too_long) {
  line.clear();
  too_long = false;
  int c = std::getc(in);
  // False is returned only when the input ends at once. A last line without a line break is still
  // delivered, and the next call then reports the end.
  if (c == EOF) return false;
  for (; c != EOF && c != '\n'; c = std::getc(in)) {
    // Keeps reading up to the line break and drops the bytes, so that the next call starts on a
    // new line.
    if (too_long) continue;
    // Tested before the byte is added: a line of exactly kMaxLineBytes is accepted, and one byte
    // more makes it too long.
    if (line.size() == kMaxLineBytes) {
      too_long = true;
      line.resize(kKeptHeadBytes);
      line.shrink_to_fit();
      continue;
    }
    line.push_back(static_cast<char>(c));
  }
  return true;
}

// Replies of every thread go out whole, one line at a time.
class ReplyWriter {
 public:
  // After the first failure further replies are dropped without a word, so the error is printed
  // once and not by each thread that still has an answer.
  void write(const std::string& line) {
    std::lock_guard lock(mutex_);
    if (failed_) return;
    if (auto written = write_stdout(line + "\n"); !written) {
      print_plain_error("yalo mcp: Failed to write to standard output: " + written.error().message + "\n");
      failed_ = true;
    }
  }
  bool failed() {
    std::lock_guard lock(mutex_);
    return failed_;
  }

 private:
  std::mutex mutex_;
  bool failed_ = false;
};

// The tools/call still running, each on its thread; a cancelled one writes
// no reply.
class Calls {
 public:
  // The writer is used by the threads and must outlive this object.
  explicit Calls(ReplyWriter& writer) : writer_(writer) {}
  // Destroying a thread that was not joined ends the process, and the threads use the members
  // below until they finish.
  ~Calls() { join_all(); }

  // Runs the call on a new thread. While kMaxCallsInFlight calls are still running it first waits
  // for the oldest, and the reading thread takes no further line meanwhile.
  void start(const Json& id, std::function<std::string()> call) {
    join_ended();
    while (running_.size() >= kMaxCallsInFlight) join_oldest();
    // Shared between the map and the thread, so it stays valid for the thread after cancel has
    // erased the entry.
    auto cancelled = std::make_shared<std::atomic<bool>>(false);
    auto ended = std::make_shared<std::atomic<bool>>(false);
    // The dumped form keeps the number 7 and the string "7" apart, because the string keeps its
    // quotes.
    auto key = dump(id);
    {
      std::lock_guard lock(mutex_);
      cancel_flags_[key] = cancelled;
    }
    std::thread thread([this, key, cancelled, ended, call = std::move(call)] {
      auto reply = call();
      {
        std::lock_guard lock(mutex_);
        auto it = cancel_flags_.find(key);
        // A client may reuse an id while its first call still runs. The entry then holds the newer
        // call's flag, and comparing the flags keeps the older thread from erasing it.
        if (it != cancel_flags_.end() && it->second == cancelled) cancel_flags_.erase(it);
      }
      // Read after the entry is gone. Since cancel sets a flag only through an entry it finds
      // under the mutex, a cancellation has either been seen by now or comes too late to matter.
      if (!cancelled->load()) writer_.write(reply);
      // Set as the last step, so that joining a thread marked as ended takes next to no time.
      ended->store(true);
    });
    running_.push_back({std::move(thread), ended});
  }

  // The request is no longer wanted: its reply is dropped. An id that is not
  // (or no longer) running is ignored, as a cancellation may cross the reply.
  void cancel(const Json& id) {
    std::lock_guard lock(mutex_);
    auto it = cancel_flags_.find(dump(id));
    if (it == cancel_flags_.end()) return;
    // The tool itself is not interrupted: it runs to its end and still counts as a call in flight.
    it->second->store(true);
    cancel_flags_.erase(it);
  }

  void join_all() {
    for (auto& call : running_) call.thread.join();
    // Emptied so that the destructor can run this again after serve has done so.
    running_.clear();
  }

 private:
  struct Running {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> ended;
  };

  // The partition is stable, so the calls still running keep the order in which they started.
  // join_oldest depends on that when it takes the first one.
  void join_ended() {
    auto ended = std::stable_partition(running_.begin(), running_.end(), [](const Running& r) { return !r.ended->load(); });
    for (auto it = ended; it != running_.end(); ++it) it->thread.join();
    running_.erase(ended, running_.end());
  }

  // Needs at least one running call, since it takes the front without asking.
  void join_oldest() {
    running_.front().thread.join();
    running_.erase(running_.begin());
  }

  ReplyWriter& writer_;
  // Guards cancel_flags_ alone. running_ needs no lock, because only the thread that starts and
  // joins calls touches it.
  std::mutex mutex_;
  std::map<std::string, std::shared_ptr<std::atomic<bool>>> cancel_flags_;
  std::vector<Running> running_;
};

}  // namespace

// Reads until the input ends or standard output fails, and returns 0 or 1 accordingly.
int serve(std::FILE* in, const std::vector<Tool>& tools, const ServerInfo& info) {
  Session session;
  // Declared before `calls` so that it is destroyed after it, when no thread can write any more.
  ReplyWriter writer;
  Calls calls(writer);
  std::string line;
  bool too_long = false;
  while (!writer.failed() && read_line(in, line, too_long)) {
    if (too_long) {
      // The line holds just its head at this point, so an id that came later in it is not found
      // and the error goes out without one.
      writer.write(error_line(readable_id(line), kInvalidRequest,
                              fmt::format("Invalid Request: the line is longer than {} bytes", kMaxLineBytes)));
      continue;
    }
    // Clients that end their lines with CR LF leave the CR behind, as read_line stops at the LF.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.find_first_not_of(" \t") == std::string::npos) continue;
    auto dispatch = dispatch_line(session, tools, info, line);
    // A dispatch carries at most one of the three, so the order of these tests does not matter.
    if (dispatch.cancels) calls.cancel(*dispatch.cancels);
    if (dispatch.answer) writer.write(*dispatch.answer);
    if (dispatch.call) calls.start(dispatch.call_id, std::move(dispatch.call));
  }
  // Calls still running when the input ends get to write their replies. The wait must come before
  // the writer is asked, because one of those writes may be the one that fails.
  calls.join_all();
  return writer.failed() ? 1 : 0;
}

}  // namespace mav::mcp
