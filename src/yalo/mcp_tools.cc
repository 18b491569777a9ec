#include "yalo/mcp_tools.h"

#include <cstdint>
#include <cstdio>

#include "common/yalorium.h"
#include "yalo/operations.h"
#include "yalo/version.h"

namespace mav {
namespace {

using mcp::Json;
using mcp::Tool;
using mcp::ToolOutcome;

ToolOutcome done(Json structured) { return {std::move(structured), std::nullopt, std::nullopt}; }
ToolOutcome failed(const Error& error) { return {Json(), error.message, std::nullopt}; }
ToolOutcome invalid(const std::string& why) { return {Json(), std::nullopt, why}; }

Json string_schema(const char* description) { return {{"type", "string"}, {"description", description}}; }

Json object_schema(Json properties, const std::vector<std::string>& required) {
  Json schema = {{"type", "object"}, {"properties", std::move(properties)}};
  if (!required.empty()) schema["required"] = required;
  schema["additionalProperties"] = false;
  return schema;
}

Json output_object(Json properties) {
  std::vector<std::string> required;
  for (const auto& [name, _] : properties.items()) required.push_back(name);
  return {{"type", "object"}, {"properties", std::move(properties)}, {"required", required}};
}

Json array_of(Json items) { return {{"type", "array"}, {"items", std::move(items)}}; }

// JSON integers above the signed 64-bit range are read as unsigned ones.
bool beyond_int64(const Json& value) {
  return value.is_number_unsigned() && value.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX);
}

const Json kNullableString = {{"type", Json::array({"string", "null"})}};
const Json kInteger = {{"type", "integer"}};
const Json kString = {{"type", "string"}};
const Json kBoolean = {{"type", "boolean"}};

Json pulse_schema() {
  return output_object({{"index", kInteger}, {"epoch", kInteger}, {"due", kNullableString}, {"message", kString},
                        {"purpose", kNullableString}});
}

Json row_schema(bool with_delivered) {
  Json properties = {{"id", kInteger}, {"from_id", kString}, {"body", kString}, {"created_at", kInteger}};
  if (with_delivered) properties["delivered"] = kBoolean;
  return output_object(std::move(properties));
}

template <class Rows, class Line>
Json json_array(const Rows& rows, const Line& line) {
  Json array = Json::array();
  for (const auto& row : rows) array.push_back(line(row));
  return array;
}

// The tools that act on one agent take it as `agent`, defaulting to the
// server's own.
class AgentArgument {
 public:
  explicit AgentArgument(std::optional<std::string> own) : own_(std::move(own)) {}

  Json property() const {
    return string_schema(own_ ? "Agent id (default: the server's own agent)" : "Agent id");
  }
  std::vector<std::string> required() const { return own_ ? std::vector<std::string>{} : std::vector<std::string>{"agent"}; }
  // The agent named, checked as the command line checks it; an error names
  // the field.
  Result<std::string> from(const Json& args) const {
    std::string id = args.contains("agent") ? args["agent"].get<std::string>() : own_.value_or("");
    if (auto valid = ops::check_agent_id(id); !valid) return Error{"arguments.agent: " + valid.error().message};
    return id;
  }

 private:
  std::optional<std::string> own_;
};

// Runs `body` for the agent the arguments name, or the server's own.
template <class Body>
ToolOutcome for_agent(const AgentArgument& agent, const Json& args, const Body& body) {
  auto id = agent.from(args);
  if (!id) return invalid(id.error().message);
  return body(*id);
}

Tool send_message_tool(const std::optional<std::string>& own) {
  Tool tool;
  tool.name = "send_message";
  tool.title = "Send a message";
  tool.description =
      "Send a text message to another agent. A running agent of this user takes it at once (outcome \"sent\"); "
      "otherwise it is queued in the agent's spool for its next start (outcome \"queued\").";
  tool.input_schema = object_schema(
      {{"to", string_schema("Recipient agent id")},
       {"text", string_schema("Message text")},
       {"from", string_schema(own ? "Sender agent id for replies (default: the server's own agent)" : "Sender agent id for replies")}},
      {"to", "text"});
  tool.output_schema = output_object({{"to", kString}, {"outcome", {{"type", "string"}, {"enum", {"sent", "queued"}}}}});
  tool.call = [own](const Json& args) {
    std::string to = args["to"].get<std::string>();
    std::string text = args["text"].get<std::string>();
    std::string from = args.contains("from") ? args["from"].get<std::string>() : own.value_or("");
    if (auto valid = ops::check_agent_id(to); !valid) return invalid("arguments.to: " + valid.error().message);
    if (!from.empty()) {
      if (auto valid = ops::check_agent_id(from); !valid) return invalid("arguments.from: " + valid.error().message);
    }
    auto sent = ops::send_message(to, text, from);
    if (!sent) return failed(sent.error());
    return done({{"to", to}, {"outcome", ops::outcome_name(*sent)}});
  };
  return tool;
}

// set_alarm for one agent: `when` as an epoch second or a "+N..." text.
ToolOutcome set_alarm_for(const std::string& id, const Json& args) {
  const auto& when = args["when"];
  if (beyond_int64(when)) return invalid("arguments.when: the epoch second is beyond the signed 64-bit range");
  auto epoch = when.is_string() ? ops::read_when(when.get<std::string>(), unix_now_secs())
                                : Result<std::int64_t>(when.get<std::int64_t>());
  if (!epoch) return invalid("arguments.when: " + epoch.error().message);
  std::string message = args["message"].get<std::string>();
  if (auto added = ops::set_alarm(id, *epoch, message); !added) return failed(added.error());
  Json due = ops::pulse_json({0, {*epoch, message, std::nullopt}})["due"];
  return done({{"agent", id}, {"epoch", *epoch}, {"due", due}, {"message", message}});
}

Tool set_alarm_tool(const AgentArgument& agent) {
  Tool tool;
  tool.name = "set_alarm";
  tool.title = "Set an alarm";
  tool.description =
      "Add a timed pulse for an agent: when it comes due, the agent receives \"TIMED PULSE (<local time>): "
      "<message>\". `when` is an epoch second or +N, +Ns, +Nm, +Nh from now.";
  tool.input_schema = object_schema({{"agent", agent.property()},
                                     {"when", {{"type", Json::array({"string", "integer"})},
                                               {"description", "Epoch second, or \"+N\", \"+Ns\", \"+Nm\", \"+Nh\" from now"}}},
                                     {"message", string_schema("Pulse text")}},
                                    [&] {
                                      auto required = agent.required();
                                      required.insert(required.end(), {"when", "message"});
                                      return required;
                                    }());
  tool.output_schema =
      output_object({{"agent", kString}, {"epoch", kInteger}, {"due", kNullableString}, {"message", kString}});
  tool.call = [agent](const Json& args) {
    return for_agent(agent, args, [&](const std::string& id) { return set_alarm_for(id, args); });
  };
  return tool;
}

Tool list_alarms_tool(const AgentArgument& agent) {
  Tool tool;
  tool.name = "list_alarms";
  tool.title = "List pending alarms";
  tool.description = "An agent's pending pulses in file order, each with its index from 1 (as cancel_alarms takes it).";
  tool.input_schema = object_schema({{"agent", agent.property()}}, agent.required());
  tool.output_schema = output_object({{"agent", kString}, {"alarms", array_of(pulse_schema())}});
  tool.read_only = true;
  tool.idempotent = true;
  tool.call = [agent](const Json& args) {
    return for_agent(agent, args, [](const std::string& id) {
      auto pulses = ops::list_alarms(id);
      if (!pulses) return failed(pulses.error());
      return done({{"agent", id}, {"alarms", json_array(*pulses, ops::pulse_json)}});
    });
  };
  return tool;
}

// cancel_alarms for one agent: exactly one of index, match and all.
ToolOutcome cancel_alarms_for(const std::string& id, const Json& args) {
  ops::CancelChoice choice;
  if (args.contains("index")) choice.index = args["index"].get<std::uint64_t>();
  if (args.contains("match")) choice.match = args["match"].get<std::string>();
  choice.all = args.value("all", false);
  if (auto valid = ops::check_cancel_choice(choice); !valid) {
    return invalid("give exactly one of arguments.index, arguments.match or arguments.all (true)");
  }
  auto removed = ops::cancel_alarms(id, choice);
  if (!removed) return failed(removed.error());
  return done({{"agent", id}, {"cancelled", json_array(*removed, ops::pulse_json)}});
}

Tool cancel_alarms_tool(const AgentArgument& agent) {
  Tool tool;
  tool.name = "cancel_alarms";
  tool.title = "Cancel alarms";
  tool.description =
      "Remove pending pulses of an agent: the one at `index` (from 1, as list_alarms numbers them), every one whose "
      "message contains `match`, or `all`. Give exactly one of the three.";
  tool.input_schema = object_schema({{"agent", agent.property()},
                                     {"index", {{"type", "integer"}, {"minimum", 1}, {"description", "Position from 1"}}},
                                     {"match", {{"type", "string"}, {"minLength", 1}, {"description", "Text the message contains"}}},
                                     {"all", {{"type", "boolean"}, {"description", "Cancel every pending pulse"}}}},
                                    agent.required());
  tool.output_schema = output_object({{"agent", kString}, {"cancelled", array_of(pulse_schema())}});
  tool.destructive = true;
  tool.call = [agent](const Json& args) {
    return for_agent(agent, args, [&](const std::string& id) { return cancel_alarms_for(id, args); });
  };
  return tool;
}

Tool peek_messages_tool(const AgentArgument& agent) {
  Tool tool;
  tool.name = "peek_messages";
  tool.title = "Peek at queued messages";
  tool.description = "An agent's undelivered messages, oldest first. Marks nothing delivered.";
  tool.input_schema = object_schema({{"agent", agent.property()}}, agent.required());
  tool.output_schema = output_object({{"agent", kString}, {"messages", array_of(row_schema(false))}});
  tool.read_only = true;
  tool.idempotent = true;
  tool.call = [agent](const Json& args) {
    return for_agent(agent, args, [](const std::string& id) {
      auto rows = ops::peek_messages(id);
      if (!rows) return failed(rows.error());
      return done({{"agent", id}, {"messages", json_array(*rows, ops::spool_row_json)}});
    });
  };
  return tool;
}

Tool message_history_tool(const AgentArgument& agent) {
  Tool tool;
  tool.name = "message_history";
  tool.title = "Message history";
  tool.description = "Every message in an agent's spool, delivered or waiting, newest first. Marks nothing.";
  tool.input_schema = object_schema(
      {{"agent", agent.property()}, {"limit", {{"type", "integer"}, {"minimum", 1}, {"description", "At most this many"}}}},
      agent.required());
  tool.output_schema = output_object({{"agent", kString}, {"messages", array_of(row_schema(true))}});
  tool.read_only = true;
  tool.idempotent = true;
  tool.call = [agent](const Json& args) {
    return for_agent(agent, args, [&](const std::string& id) {
      std::optional<std::int64_t> limit;
      if (args.contains("limit")) {
        if (beyond_int64(args["limit"])) return invalid("arguments.limit must be at most 2^63-1");
        limit = args["limit"].get<std::int64_t>();
      }
      auto rows = ops::message_history(id, limit);
      if (!rows) return failed(rows.error());
      return done({{"agent", id}, {"messages", json_array(*rows, ops::history_json)}});
    });
  };
  return tool;
}

Tool list_agents_tool() {
  Tool tool;
  tool.name = "list_agents";
  tool.title = "List agents";
  tool.description = "The registered agents, each with its address, process id, start time and whether it lives.";
  tool.input_schema = object_schema(Json::object(), {});
  tool.output_schema = output_object(
      {{"agents", array_of(output_object({{"id", kString}, {"address", kString}, {"pid", kInteger},
                                          {"started", kString}, {"alive", kBoolean}}))}});
  tool.read_only = true;
  tool.idempotent = true;
  tool.call = [](const Json&) {
    auto listed = ops::list_registered_agents();
    if (!listed) return failed(listed.error());
    return done({{"agents", json_array(*listed, ops::agent_json)}});
  };
  return tool;
}

Tool stop_agent_tool(const AgentArgument& agent) {
  Tool tool;
  tool.name = "stop_agent";
  tool.title = "Stop an agent";
  tool.description = "Ask a running agent to stop: it ends at its next iteration, leaving its queued messages stored.";
  tool.input_schema = object_schema({{"agent", agent.property()}}, agent.required());
  tool.output_schema = output_object({{"agent", kString}, {"stop_requested", kBoolean}});
  tool.destructive = true;
  tool.idempotent = true;
  tool.call = [agent](const Json& args) {
    return for_agent(agent, args, [](const std::string& id) {
      if (auto stopped = ops::stop_agent(id); !stopped) return failed(stopped.error());
      return done({{"agent", id}, {"stop_requested", true}});
    });
  };
  return tool;
}

}  // namespace

std::vector<mcp::Tool> agent_tools(const std::optional<std::string>& own_agent) {
  AgentArgument agent(own_agent);
  return {send_message_tool(own_agent), set_alarm_tool(agent),      list_alarms_tool(agent),
          cancel_alarms_tool(agent),    peek_messages_tool(agent),  message_history_tool(agent),
          list_agents_tool(),           stop_agent_tool(agent)};
}

int run_mcp(const std::optional<std::string>& own_agent) {
  return mcp::serve(stdin, agent_tools(own_agent), {"mav", std::string(kVersionNumber)});
}

}  // namespace mav
