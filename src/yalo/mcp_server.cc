#include "yalo/mcp_server.h"

#include <fmt/format.h>

#include <algorithm>

#include "common/console.h"
#include "common/json_output.h"

namespace mav::mcp {
namespace {

// Invalid UTF-8 in a result (a spool row written by another client) is
// replaced rather than ending the answer, and controls are escaped.
std::string dump(const Json& value) { return output_json(value); }

std::string error_line(const Json& id, int code, const std::string& message) {
  Json response = {{"jsonrpc", "2.0"}, {"id", id}, {"error", {{"code", code}, {"message", message}}}};
  return dump(response);
}

std::string result_line(const Json& id, Json result) {
  Json response = {{"jsonrpc", "2.0"}, {"id", id}, {"result", std::move(result)}};
  return dump(response);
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
  if (outcome.failure) {
    return {{"content", Json::array({{{"type", "text"}, {"text", *outcome.failure}}})}, {"isError", true}};
  }
  return {{"content", Json::array({{{"type", "text"}, {"text", dump(outcome.structured)}}})},
          {"structuredContent", outcome.structured},
          {"isError", false}};
}

std::string type_name(const Json& value) {
  if (value.is_null()) return "null";
  if (value.is_boolean()) return "boolean";
  if (value.is_number_integer() || value.is_number_unsigned()) return "integer";
  if (value.is_number()) return "number";
  if (value.is_string()) return "string";
  if (value.is_array()) return "array";
  return "object";
}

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

std::string types_text(const Json& types) {
  auto one = [](const std::string& type) { return (type == "integer" || type == "array" || type == "object" ? "an " : "a ") + type; };
  if (types.is_string()) return one(types.get<std::string>());
  std::string text;
  for (const auto& type : types) text.append(text.empty() ? "" : " or ").append(one(type.get<std::string>()));
  return text;
}

std::optional<std::string> value_mismatch(const Json& schema, const Json& value, const std::string& where) {
  if (schema.contains("type") && !has_any_type(value, schema["type"])) {
    return fmt::format("{} must be {}, not {}", where, types_text(schema["type"]), type_name(value));
  }
  if (schema.contains("minimum") && value.is_number() && value.get<double>() < schema["minimum"].get<double>()) {
    return fmt::format("{} must be at least {}", where, dump(schema["minimum"]));
  }
  if (schema.contains("minLength") && value.is_string() &&
      value.get_ref<const std::string&>().size() < schema["minLength"].get<std::size_t>()) {
    return fmt::format("{} must not be empty", where);
  }
  return std::nullopt;
}

std::optional<std::string> initialize_mismatch(const Json& params) {
  if (!params.contains("protocolVersion")) return "params.protocolVersion is missing";
  if (!params["protocolVersion"].is_string()) return "params.protocolVersion must be a string";
  return std::nullopt;
}

Json initialize_result(Session& session, const Json& params, const ServerInfo& info) {
  auto asked = params["protocolVersion"].get<std::string>();
  session.protocol_version = speaks(asked) ? asked : kProtocolVersions[0];
  session.initialized = true;
  return {{"protocolVersion", session.protocol_version},
          {"capabilities", {{"tools", {{"listChanged", false}}}}},
          {"serverInfo", {{"name", info.name}, {"version", info.version}}}};
}

const Tool* find_tool(const std::vector<Tool>& tools, const std::string& name) {
  auto it = std::find_if(tools.begin(), tools.end(), [&](const Tool& tool) { return tool.name == name; });
  return it == tools.end() ? nullptr : &*it;
}

std::string call_tool(const Json& id, const Json& params, const std::vector<Tool>& tools) {
  if (!params.contains("name") || !params["name"].is_string()) {
    return error_line(id, kInvalidParams, "Invalid params: params.name must be the tool's name");
  }
  const auto& name = params["name"].get_ref<const std::string&>();
  const Tool* tool = find_tool(tools, name);
  if (!tool) return error_line(id, kInvalidParams, fmt::format("Unknown tool: {}", dump(Json(name))));
  Json arguments = params.contains("arguments") ? params["arguments"] : Json::object();
  if (!arguments.is_object()) {
    return error_line(id, kInvalidParams, "Invalid params: params.arguments must be an object");
  }
  if (auto mismatch = schema_mismatch(tool->input_schema, arguments)) {
    return error_line(id, kInvalidParams, fmt::format("Invalid arguments for tool {}: {}", name, *mismatch));
  }
  auto outcome = tool->call(arguments);
  if (outcome.invalid_arguments) {
    return error_line(id, kInvalidParams, fmt::format("Invalid arguments for tool {}: {}", name, *outcome.invalid_arguments));
  }
  return result_line(id, call_result(outcome));
}

std::string handle_request(Session& session, const std::vector<Tool>& tools, const ServerInfo& info, const Json& id,
                           const std::string& method, const Json& params) {
  if (method == "initialize") {
    if (session.initialized) return error_line(id, kInvalidRequest, "Invalid Request: already initialized");
    if (auto mismatch = initialize_mismatch(params)) {
      return error_line(id, kInvalidParams, "Invalid params: " + *mismatch);
    }
    return result_line(id, initialize_result(session, params, info));
  }
  if (method == "ping") return result_line(id, Json::object());
  if (!session.initialized) {
    return error_line(id, kInvalidRequest, "Invalid Request: the session is not initialized; send initialize first");
  }
  if (method == "tools/list") {
    Json listed = Json::array();
    for (const auto& tool : tools) listed.push_back(tool_listing(tool));
    return result_line(id, {{"tools", std::move(listed)}});
  }
  if (method == "tools/call") return call_tool(id, params, tools);
  return error_line(id, kMethodNotFound, fmt::format("Method not found: {}", dump(Json(method))));
}

// Notifications get no answer, whether known (initialized, cancelled: every
// call is answered before the next line is read, so there is nothing left to
// cancel) or not.
bool is_notification_method(const std::string& method) { return method.rfind("notifications/", 0) == 0; }

}  // namespace

std::optional<std::string> schema_mismatch(const Json& schema, const Json& arguments) {
  if (auto mismatch = value_mismatch(schema, arguments, "arguments")) return mismatch;
  const Json empty = Json::object();
  const Json& properties = schema.contains("properties") ? schema["properties"] : empty;
  if (schema.contains("required")) {
    for (const auto& field : schema["required"]) {
      if (!arguments.contains(field.get<std::string>())) {
        return fmt::format("arguments.{} is required", field.get<std::string>());
      }
    }
  }
  for (const auto& [field, value] : arguments.items()) {
    if (!properties.contains(field)) {
      if (schema.value("additionalProperties", true) == false) {
        return fmt::format("arguments.{} is not a parameter of this tool", field);
      }
      continue;
    }
    if (auto mismatch = value_mismatch(properties[field], value, "arguments." + field)) return mismatch;
  }
  return std::nullopt;
}

std::optional<std::string> handle_line(Session& session, const std::vector<Tool>& tools, const ServerInfo& info,
                                       std::string_view line) {
  Json message = Json::parse(line.begin(), line.end(), nullptr, false);
  if (message.is_discarded()) return error_line(nullptr, kParseError, "Parse error: the line is not valid JSON");
  if (!message.is_object()) {
    return error_line(nullptr, kInvalidRequest, "Invalid Request: a message must be one JSON object (no batches)");
  }
  // A response to a request of ours: the server sends none, so there is
  // nothing to match it with.
  if (!message.contains("method") && (message.contains("result") || message.contains("error"))) return std::nullopt;
  bool has_id = message.contains("id");
  Json id = has_id && valid_id(message["id"]) ? message["id"] : Json(nullptr);
  if (message.value("jsonrpc", Json()) != "2.0") {
    return error_line(id, kInvalidRequest, "Invalid Request: \"jsonrpc\" must be \"2.0\"");
  }
  if (!message.contains("method") || !message["method"].is_string()) {
    return error_line(id, kInvalidRequest, "Invalid Request: \"method\" must be a string");
  }
  const auto& method = message["method"].get_ref<const std::string&>();
  Json params = message.contains("params") ? message["params"] : Json::object();
  if (!has_id) return std::nullopt;
  if (!valid_id(message["id"])) {
    return error_line(nullptr, kInvalidRequest, "Invalid Request: \"id\" must be a string or an integer");
  }
  if (is_notification_method(method)) {
    return error_line(id, kInvalidRequest, fmt::format("Invalid Request: {} is a notification and takes no id", method));
  }
  if (!params.is_object()) return error_line(id, kInvalidParams, "Invalid params: \"params\" must be an object");
  return handle_request(session, tools, info, id, method, params);
}

namespace {

// Reads one line into `line`, keeping at most kMaxLineBytes of it; `too_long`
// tells that the rest was skipped. False at end of input with nothing read.
// Byte by byte from the stream's buffer: a read of a whole block would wait
// for more input than the client has sent.
bool read_line(std::FILE* in, std::string& line, bool& too_long) {
  line.clear();
  too_long = false;
  int c = std::getc(in);
  if (c == EOF) return false;
  for (; c != EOF && c != '\n'; c = std::getc(in)) {
    if (too_long) continue;
    if (line.size() == kMaxLineBytes) {
      too_long = true;
      std::string().swap(line);
      continue;
    }
    line.push_back(static_cast<char>(c));
  }
  return true;
}

}  // namespace

int serve(std::FILE* in, const std::vector<Tool>& tools, const ServerInfo& info) {
  Session session;
  std::string line;
  bool too_long = false;
  while (read_line(in, line, too_long)) {
    std::optional<std::string> answer;
    if (too_long) {
      answer = error_line(nullptr, kInvalidRequest,
                          fmt::format("Invalid Request: the line is longer than {} bytes", kMaxLineBytes));
    } else {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (line.find_first_not_of(" \t") == std::string::npos) continue;
      answer = handle_line(session, tools, info, line);
    }
    if (!answer) continue;
    if (auto written = write_stdout(*answer + "\n"); !written) {
      print_plain_error("yalo mcp: Failed to write to standard output: " + written.error().message + "\n");
      return 1;
    }
  }
  return 0;
}

}  // namespace mav::mcp
