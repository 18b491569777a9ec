/*
 * Turns the table of operations into the tools an MCP client sees and runs the server with them on
 * standard input. For each operation the argument list yields an input schema, and a closure
 * completes and checks the arguments before it runs the operation. The optional own agent id is
 * threaded through the help text, the required list, the completion of arguments and the
 * instructions; these must agree, or a client would be told of a default that a call does not
 * apply.
 */
#include "yalo/mcp_tools.h"

#include <cstdio>

#include <fmt/format.h>

#include "common/yalorium.h"
#include "yalo/operations.h"
#include "yalo/operation_table.h"
#include "yalo/version.h"

namespace mav {
namespace {

using mcp::Json;
using mcp::Tool;
using mcp::ToolOutcome;
using ops::ArgType;
using ops::Argument;

// The character rules are told in words because the schema subset the server checks has no pattern
// keyword; the handler's own check enforces them.
const std::string kAgentIdRule = fmt::format(
    "at most {} bytes; no / \\ < > : \" | ? * or control characters; not ending in a dot or blank",
    kLongestAgentId);

// What the tool tells of an argument, with the server's agent standing in
// where it may.
std::string tool_help(const Argument& argument, const std::optional<std::string>& own) {
  std::string help = argument.tool_help.empty() ? argument.help : argument.tool_help;
  // Without an own agent, even an argument that could default to it takes the other suffix, so no
  // default is promised that cannot be filled in.
  if (argument.defaults_to_own_agent && own) return help + " (default: the server's own agent, " + *own + ")";
  return help + argument.help_without_own_agent;
}

// Keywords used here must stay within those `schema_mismatch` knows.
Json argument_schema(const Argument& argument, const std::optional<std::string>& own) {
  const std::string help = tool_help(argument, own);
  Json schema;
  switch (argument.type) {
    case ArgType::kAgentId:
      schema = {{"type", "string"},
                {"minLength", 1},
                {"maxLength", kLongestAgentId},
                {"description", help + " (" + kAgentIdRule + ")"}};
      break;
    case ArgType::kText:
      schema = {{"type", "string"}, {"minLength", 1}, {"description", help}};
      break;
    case ArgType::kWhen:
      schema = {{"anyOf", Json::array({{{"type", "string"}, {"minLength", 1}}, {{"type", "integer"}}})},
                {"description", help}};
      break;
    case ArgType::kPosition:
    case ArgType::kCount:
      schema = {{"type", "integer"}, {"minimum", 1}, {"description", help}};
      break;
    case ArgType::kRowId:
      schema = {{"type", "integer"}, {"minimum", 0}, {"description", help}};
      break;
    case ArgType::kFlag:
      schema = {{"type", "boolean"}, {"description", help}};
      break;
  }
  // Copied last, so an extra replaces a key set above: a kCount argument with an extra minimum of
  // 5 ends with 5, not 1.
  for (const auto& [key, value] : argument.tool_schema_extra.items()) schema[key] = value;
  return schema;
}

// An argument marked required becomes optional to the client once the server's agent can stand in
// for it.
bool required_on_tool(const Argument& argument, const std::optional<std::string>& own) {
  return argument.required && !(argument.defaults_to_own_agent && own);
}

Json input_schema(const ops::Operation& op, const std::optional<std::string>& own) {
  Json properties = Json::object();
  std::vector<std::string> required;
  for (const auto& argument : op.arguments) {
    properties[argument.name] = argument_schema(argument, own);
    if (required_on_tool(argument, own)) required.push_back(argument.name);
  }
  Json schema = {{"type", "object"}, {"properties", std::move(properties)}};
  if (!required.empty()) schema["required"] = required;
  // Makes a misspelled argument name an error instead of silently ignoring it.
  schema["additionalProperties"] = false;
  return schema;
}

// The arguments as the handler takes them: the server's agent where it
// stands in, each checked as the command line checks it (an error names the
// field).
Result<Json> handler_arguments(const ops::Operation& op, const std::optional<std::string>& own, const Json& given) {
  Json args = given;
  for (const auto& argument : op.arguments) {
    // Filled in before the check below, so the default passes the same test as a value the client
    // gave; a value given by the client is kept.
    if (!args.contains(argument.name) && argument.defaults_to_own_agent && own) args[argument.name] = *own;
    if (!args.contains(argument.name)) {
      // Only the server's agent can be missing past the schema.
      if (argument.required) return Error{"arguments." + argument.name + ": " + ops::check_agent_id("").error().message};
      // An absent optional argument stays absent, leaving its meaning to the operation.
      continue;
    }
    if (auto valid = ops::check_argument(argument, args[argument.name]); !valid) {
      return Error{"arguments." + argument.name + ": " + valid.error().message};
    }
  }
  return args;
}

Tool tool_of(const ops::Operation& op, const std::optional<std::string>& own) {
  Tool tool;
  tool.name = op.tool;
  tool.title = op.title;
  tool.description = op.description;
  tool.input_schema = input_schema(op, own);
  tool.output_schema = op.output_schema;
  tool.read_only = op.read_only;
  tool.destructive = op.destructive;
  tool.idempotent = op.idempotent;
  // `op` is held by reference and must outlive the tool, while `own` is copied. Calls may overlap,
  // so each works on its own `args`.
  tool.call = [&op, own](const Json& given) {
    auto args = handler_arguments(op, own, given);
    // The third field marks the arguments as invalid, so this is answered like a schema mismatch
    // and not as a failed operation.
    if (!args) return ToolOutcome{Json(), std::nullopt, args.error().message};
    return op.run_tool(*args);
  };
  return tool;
}

}  // namespace

std::vector<mcp::Tool> agent_tools(const std::optional<std::string>& own_agent) {
  std::vector<mcp::Tool> tools;
  // Bound by reference because each tool keeps a reference to its entry; a loop copy would dangle
  // after its iteration.
  for (const auto& op : ops::operation_table()) tools.push_back(tool_of(op, own_agent));
  return tools;
}

namespace {

// How the tools fit together, told once at initialize.
std::string mcp_instructions(const std::optional<std::string>& own_agent) {
  std::string text =
      "These tools reach the agents this user runs on this machine. send_message hands a text to an agent; the "
      "recipient sees the sender's id and answers with send_message to it, so a reply arrives as a message to the "
      "sender. set_alarm makes an agent receive a text at a time (the agent sees it as a \"TIMED PULSE\"). "
      "held_messages lists frames an agent kept aside because their sender could not be told; release_held "
      "delivers them as from the sender they claim, which nobody verified, so read them first.";
  if (own_agent) {
    text += " Your own agent id is \"" + *own_agent +
            "\": it is the default `agent` of every tool and the sender of your messages, and replies come to it.";
  }
  return text;
}

}  // namespace

int run_mcp(const std::optional<std::string>& own_agent) {
  return mcp::serve(stdin, agent_tools(own_agent),
                    {"mav", std::string(kVersionNumber), mcp_instructions(own_agent)});
}

}  // namespace mav
