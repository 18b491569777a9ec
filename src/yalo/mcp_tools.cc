#include "yalo/mcp_tools.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>

#include <fmt/format.h>

#include "common/protocol.h"
#include "common/registry.h"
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

// A text the tool needs: never empty.
Json text_schema(const std::string& description) {
  return {{"type", "string"}, {"minLength", 1}, {"description", description}};
}

Json described(Json schema, const std::string& description) {
  schema["description"] = description;
  return schema;
}

const std::string kAgentIdRule = fmt::format(
    "at most {} bytes; no / \\ < > : \" | ? * or control characters; not ending in a dot or blank",
    kLongestAgentId);

Json agent_id_schema(const std::string& description) {
  return {{"type", "string"},
          {"minLength", 1},
          {"maxLength", kLongestAgentId},
          {"description", description + " (" + kAgentIdRule + ")"}};
}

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

const Json kNullableString = {{"anyOf", Json::array({{{"type", "string"}}, {{"type", "null"}}})}};
const Json kInteger = {{"type", "integer"}};
const Json kString = {{"type", "string"}};
const Json kBoolean = {{"type", "boolean"}};

const Json kDue = described(kNullableString,
                            "Due time as local ISO 8601 with UTC offset; null when the epoch is beyond the years 1601-9999");

Json pulse_schema() {
  return output_object(
      {{"index", described(kInteger, "Position from 1 in file order, as cancel_alarms takes it")},
       {"epoch", described(kInteger, "Due time in seconds since 1970-01-01T00:00:00Z")},
       {"due", kDue},
       {"message", described(kString, "Text the agent receives when the alarm fires")},
       {"purpose", described(kNullableString,
                             "The message as given when the alarm was set; null once the running agent has rewritten "
                             "its alarm file, which keeps only time and message")}});
}

Json row_schema(bool with_delivered) {
  Json properties = {{"id", described(kInteger, "Row number in the agent's spool")},
                     {"from_id", described(kString, "Sender agent id; \"\" when the message names no sender")},
                     {"body", described(kString, "Message text")},
                     {"created_at", described(kInteger, "When it was stored, in seconds since 1970-01-01T00:00:00Z")}};
  if (with_delivered) properties["delivered"] = described(kBoolean, "Whether the agent has taken it");
  return output_object(std::move(properties));
}

// Whether `id` names an agent this user has run: one registered now, or one
// with a perch (its spool and state) left from an earlier run.
bool known_agent(const std::string& id) {
  auto row = find_agent(yalorium_dir(), id);
  if (row && *row) return true;
  return existing_perch_dir(id).has_value();
}

const Json kKnownAgent =
    described(kBoolean, "Whether the recipient is an agent this user has run (false: maybe a typo in the id; the "
                        "message or alarm is kept for an agent of that id all the same)");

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
    return agent_id_schema(own_ ? "Agent id (default: the server's own agent, " + *own_ + ")" : "Agent id");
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
      "otherwise, or when it does not take it within a few seconds, it is queued in the agent's spool and "
      "delivered when the agent next reads (outcome \"queued\"). The recipient sees `from` and replies to it.";
  tool.input_schema = object_schema(
      {{"to", agent_id_schema("Recipient agent id")},
       {"text", text_schema(fmt::format("Message text, at most {} bytes", kMaxFrameLen - kLongestAgentId - 16))},
       {"from", agent_id_schema(own ? "Sender agent id the recipient replies to (default: the server's own agent, " +
                                          *own + ")"
                                    : "Sender agent id the recipient replies to (default: none)")}},
      {"to", "text"});
  tool.output_schema = output_object(
      {{"to", described(kString, "Recipient agent id")},
       {"outcome", {{"type", "string"},
                    {"enum", {"sent", "queued"}},
                    {"description", "\"sent\": the running agent took it; \"queued\": kept for the agent to take later"}}},
       {"known_agent", kKnownAgent}});
  tool.call = [own](const Json& args) {
    std::string to = args["to"].get<std::string>();
    std::string text = args["text"].get<std::string>();
    std::string from = args.contains("from") ? args["from"].get<std::string>() : own.value_or("");
    if (auto valid = ops::check_agent_id(to); !valid) return invalid("arguments.to: " + valid.error().message);
    if (!from.empty()) {
      if (auto valid = ops::check_agent_id(from); !valid) return invalid("arguments.from: " + valid.error().message);
    }
    // Looked at before the send: queueing makes a perch for any id.
    const bool known = known_agent(to);
    auto sent = ops::send_message(to, text, from);
    if (!sent) return failed(sent.error());
    return done({{"to", to}, {"outcome", ops::outcome_name(*sent)}, {"known_agent", known}});
  };
  return tool;
}

// Days from 1970-01-01 to the given date of the proleptic Gregorian calendar.
std::int64_t days_from_civil(std::int64_t year, unsigned month, unsigned day) {
  year -= month <= 2 ? 1 : 0;
  const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
  const auto year_of_era = static_cast<unsigned>(year - era * 400);
  const unsigned day_of_year = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
  const unsigned day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
  return era * 146097 + static_cast<std::int64_t>(day_of_era) - 719468;
}

// "YYYY-MM-DDTHH:MM:SS" with "Z" or "+HH:MM"/"-HH:MM" (a time without its
// offset would be read in a zone the model cannot see, so it is refused).
std::optional<std::int64_t> parse_iso_time(std::string_view text) {
  auto number = [&](std::size_t at, std::size_t digits) -> std::optional<unsigned> {
    if (at + digits > text.size()) return std::nullopt;
    unsigned value = 0;
    for (std::size_t i = at; i < at + digits; ++i) {
      if (text[i] < '0' || text[i] > '9') return std::nullopt;
      value = value * 10 + static_cast<unsigned>(text[i] - '0');
    }
    return value;
  };
  auto year = number(0, 4), month = number(5, 2), day = number(8, 2);
  auto hour = number(11, 2), minute = number(14, 2), second = number(17, 2);
  if (!year || !month || !day || !hour || !minute || !second || text.size() < 20 || text[4] != '-' ||
      text[7] != '-' || (text[10] != 'T' && text[10] != 't' && text[10] != ' ') || text[13] != ':' || text[16] != ':') {
    return std::nullopt;
  }
  if (*month < 1 || *month > 12 || *day < 1 || *day > 31 || *hour > 23 || *minute > 59 || *second > 60) {
    return std::nullopt;
  }
  std::string_view zone = text.substr(19);
  std::int64_t offset = 0;
  if (zone == "Z" || zone == "z") {
    offset = 0;
  } else {
    auto zone_hour = number(20, 2), zone_minute = number(23, 2);
    if (zone.size() != 6 || (zone[0] != '+' && zone[0] != '-') || zone[3] != ':' || !zone_hour || !zone_minute ||
        *zone_hour > 23 || *zone_minute > 59) {
      return std::nullopt;
    }
    offset = (zone[0] == '-' ? -1 : 1) * (*zone_hour * 3600 + *zone_minute * 60);
  }
  return days_from_civil(*year, *month, *day) * 86400 + *hour * 3600 + *minute * 60 + std::min(*second, 59u) - offset;
}

const char* const kWhenForms =
    "\"+90s\", \"+10m\", \"+2h\" or \"+45\" (seconds) from now, an epoch second such as 1767225600, or ISO 8601 "
    "with its UTC offset such as \"2026-01-01T09:00:00+01:00\"";

// A time more than this far in the past is taken for a mistake (a duration
// sent as an epoch second), not for an alarm due at once.
constexpr std::int64_t kPastSlackSecs = 60;

Result<std::int64_t> mcp_when(const Json& when, std::int64_t now) {
  if (beyond_int64(when)) return Error{"the epoch second is beyond the signed 64-bit range"};
  std::optional<std::int64_t> epoch;
  if (when.is_number_integer()) {
    epoch = when.get<std::int64_t>();
  } else {
    const auto& text = when.get_ref<const std::string&>();
    epoch = ops::parse_when(text, now);
    if (!epoch) epoch = parse_iso_time(text);
    if (!epoch) return Error{fmt::format("\"{}\" is no time this tool reads; send {}", text, kWhenForms)};
  }
  if (*epoch < now - kPastSlackSecs) {
    return Error{fmt::format("{} is {} seconds in the past (now is epoch {}); for a time from now send a relative "
                             "form such as \"+5m\"",
                             *epoch, now - *epoch, now)};
  }
  return *epoch;
}

// set_alarm for one agent.
ToolOutcome set_alarm_for(const std::string& id, const Json& args) {
  auto epoch = mcp_when(args["when"], static_cast<std::int64_t>(unix_now_secs()));
  if (!epoch) return invalid("arguments.when: " + epoch.error().message);
  std::string message = args["message"].get<std::string>();
  const bool known = known_agent(id);
  if (auto added = ops::set_alarm(id, *epoch, message); !added) return failed(added.error());
  Json due = ops::pulse_json({0, {*epoch, message, std::nullopt}})["due"];
  return done({{"agent", id}, {"epoch", *epoch}, {"due", due}, {"message", message}, {"known_agent", known}});
}

Tool set_alarm_tool(const AgentArgument& agent) {
  Tool tool;
  tool.name = "set_alarm";
  tool.title = "Set an alarm";
  tool.description =
      "Set an alarm for an agent: when it comes due, the agent receives the text \"TIMED PULSE (<local time>): "
      "<message>\" (a timed pulse is how the agent sees an alarm). `when` is " +
      std::string(kWhenForms) + "; a time more than a minute in the past is refused.";
  tool.input_schema = object_schema(
      {{"agent", agent.property()},
       {"when", {{"anyOf", Json::array({{{"type", "string"}, {"minLength", 1}}, {{"type", "integer"}}})},
                 {"description", std::string("When the alarm fires: ") + kWhenForms},
                 {"examples", Json::array({"+10m", "+2h", "+90s", "2026-01-01T09:00:00+01:00", 1767225600})}}},
       {"message", text_schema("Text the agent receives when the alarm fires")}},
      [&] {
        auto required = agent.required();
        required.insert(required.end(), {"when", "message"});
        return required;
      }());
  tool.output_schema = output_object({{"agent", described(kString, "Agent id")},
                                      {"epoch", described(kInteger, "Due time in seconds since 1970-01-01T00:00:00Z")},
                                      {"due", kDue},
                                      {"message", described(kString, "Text the agent receives")},
                                      {"known_agent", kKnownAgent}});
  tool.call = [agent](const Json& args) {
    return for_agent(agent, args, [&](const std::string& id) { return set_alarm_for(id, args); });
  };
  return tool;
}

Tool list_alarms_tool(const AgentArgument& agent) {
  Tool tool;
  tool.name = "list_alarms";
  tool.title = "List pending alarms";
  tool.description = "An agent's pending alarms in file order, each with its index from 1 (as cancel_alarms takes it).";
  tool.input_schema = object_schema({{"agent", agent.property()}}, agent.required());
  tool.output_schema = output_object({{"agent", described(kString, "Agent id")}, {"alarms", array_of(pulse_schema())}});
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
      "Remove pending alarms of an agent: the one at `index` (from 1, as list_alarms numbers them), every one whose "
      "message contains `match`, or `all`. Give exactly one of the three; selecting none is an error.";
  tool.input_schema = object_schema({{"agent", agent.property()},
                                     {"index", {{"type", "integer"}, {"minimum", 1}, {"description", "Position from 1"}}},
                                     {"match", {{"type", "string"}, {"minLength", 1}, {"description", "Text the message contains"}}},
                                     {"all", {{"type", "boolean"}, {"description", "Cancel every pending alarm"}}}},
                                    agent.required());
  tool.output_schema = output_object(
      {{"agent", described(kString, "Agent id")}, {"cancelled", described(array_of(pulse_schema()), "The alarms removed")}});
  tool.destructive = true;
  tool.call = [agent](const Json& args) {
    return for_agent(agent, args, [&](const std::string& id) { return cancel_alarms_for(id, args); });
  };
  return tool;
}

// The message tools answer a page at a time, each body cut at a bound with a
// flag saying so: a spool of large messages never becomes one reply of their
// whole size.
constexpr std::int64_t kDefaultPage = 20;
constexpr std::int64_t kLargestPage = 500;
constexpr std::size_t kPageBodyBytes = 16 * 1024;

// The first `bytes` bytes of UTF-8 `text`, not splitting a character.
std::string utf8_head(const std::string& text, std::size_t bytes) {
  if (text.size() <= bytes) return text;
  while (bytes > 0 && (static_cast<unsigned char>(text[bytes]) & 0xC0) == 0x80) --bytes;
  return text.substr(0, bytes);
}

Json page_row(Json row) {
  const std::size_t size = row["body"].get_ref<const std::string&>().size();
  if (size > kPageBodyBytes) row["body"] = utf8_head(row["body"].get_ref<const std::string&>(), kPageBodyBytes);
  row["body_bytes"] = size;
  row["body_truncated"] = size > kPageBodyBytes;
  return row;
}

Json paged_row_schema(bool with_delivered) {
  Json schema = row_schema(with_delivered);
  schema["properties"]["body"]["description"] =
      fmt::format("Message text, its first {} bytes when body_truncated", kPageBodyBytes);
  schema["properties"]["body_bytes"] = described(kInteger, "Size of the whole text in bytes");
  schema["properties"]["body_truncated"] = described(kBoolean, "Whether body holds only the head of the text");
  schema["required"].push_back("body_bytes");
  schema["required"].push_back("body_truncated");
  return schema;
}

Json page_limit_schema() {
  return {{"type", "integer"},
          {"minimum", 1},
          {"maximum", kLargestPage},
          {"description", fmt::format("At most this many messages (default {})", kDefaultPage)}};
}

Json cursor_schema(const std::string& description) {
  return {{"type", "integer"}, {"minimum", 0}, {"description", description}};
}

const Json kNullableInteger = {{"anyOf", Json::array({{{"type", "integer"}}, {{"type", "null"}}})}};

// One page of `rows` (already in the order shown) from those `wanted` keeps:
// the rows, and the id of its last row when more follow.
template <class Row, class ToJson, class Wanted>
std::pair<Json, Json> page_of(const std::vector<Row>& rows, std::int64_t limit, const ToJson& to_json,
                              const Wanted& wanted) {
  Json page = Json::array();
  Json next = nullptr;
  for (const auto& row : rows) {
    if (!wanted(row)) continue;
    if (static_cast<std::int64_t>(page.size()) == limit) {
      next = page.back()["id"];
      break;
    }
    page.push_back(page_row(to_json(row)));
  }
  return {std::move(page), std::move(next)};
}

Tool peek_messages_tool(const AgentArgument& agent) {
  Tool tool;
  tool.name = "peek_messages";
  tool.title = "Peek at queued messages";
  tool.description = fmt::format(
      "An agent's undelivered messages, oldest first, a page at a time ({} by default); long texts are cut at {} "
      "bytes, with body_truncated. Marks nothing delivered.",
      kDefaultPage, kPageBodyBytes);
  tool.input_schema = object_schema(
      {{"agent", agent.property()},
       {"limit", page_limit_schema()},
       {"after_id", cursor_schema("Only messages after this row id: next_after_id of the previous page (default 0)")}},
      agent.required());
  tool.output_schema = output_object(
      {{"agent", described(kString, "Agent id")},
       {"messages", described(array_of(paged_row_schema(false)), "Oldest first")},
       {"next_after_id", described(kNullableInteger, "Give as after_id for the next page; null: no more messages")}});
  tool.read_only = true;
  tool.idempotent = true;
  tool.call = [agent](const Json& args) {
    return for_agent(agent, args, [&](const std::string& id) {
      auto rows = ops::peek_messages(id);
      if (!rows) return failed(rows.error());
      const auto after = args.value("after_id", std::int64_t{0});
      auto [page, next] = page_of(*rows, args.value("limit", kDefaultPage), ops::spool_row_json,
                                  [&](const SpoolRow& row) { return row.id > after; });
      return done({{"agent", id}, {"messages", std::move(page)}, {"next_after_id", std::move(next)}});
    });
  };
  return tool;
}

Tool message_history_tool(const AgentArgument& agent) {
  Tool tool;
  tool.name = "message_history";
  tool.title = "Message history";
  tool.description = fmt::format(
      "Every message in an agent's spool, delivered or waiting, newest first, a page at a time ({} by default); "
      "long texts are cut at {} bytes, with body_truncated. Marks nothing.",
      kDefaultPage, kPageBodyBytes);
  tool.input_schema = object_schema(
      {{"agent", agent.property()},
       {"limit", page_limit_schema()},
       {"before_id", cursor_schema("Only messages before this row id: next_before_id of the previous page")}},
      agent.required());
  tool.output_schema = output_object(
      {{"agent", described(kString, "Agent id")},
       {"messages", described(array_of(paged_row_schema(true)), "Newest first")},
       {"next_before_id", described(kNullableInteger, "Give as before_id for the next page; null: no more messages")}});
  tool.read_only = true;
  tool.idempotent = true;
  tool.call = [agent](const Json& args) {
    return for_agent(agent, args, [&](const std::string& id) {
      auto rows = ops::message_history(id, std::nullopt);
      if (!rows) return failed(rows.error());
      const bool bounded = args.contains("before_id");
      const auto before = args.value("before_id", std::int64_t{0});
      auto [page, next] = page_of(*rows, args.value("limit", kDefaultPage), ops::history_json,
                                  [&](const HistoryRow& row) { return !bounded || row.row.id < before; });
      return done({{"agent", id}, {"messages", std::move(page)}, {"next_before_id", std::move(next)}});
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
      {{"agents", array_of(output_object(
          {{"id", described(kString, "Agent id")},
           {"address", described(kString, "Loopback address its messages go to, \"127.0.0.1:<port>\"")},
           {"pid", described(kInteger, "Process id")},
           {"started", described(kString, "When it started, as \"YYYY-MM-DD HH:MM:SS PT\" in the local time of "
                                          "the machine it started on")},
           {"alive", described(kBoolean, "Whether its process still runs (false: it ended without unregistering)")}}))}});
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
  tool.description =
      "Ask a running agent to stop: it ends at its next iteration, leaving its queued messages stored. An agent "
      "that is not running is an error.";
  tool.input_schema = object_schema({{"agent", agent.property()}}, agent.required());
  tool.output_schema = output_object(
      {{"agent", described(kString, "Agent id")}, {"stop_requested", described(kBoolean, "Always true on success")}});
  // A second call, once the agent has ended, is an error: not idempotent.
  tool.destructive = true;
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

namespace {

// How the tools fit together, told once at initialize.
std::string mcp_instructions(const std::optional<std::string>& own_agent) {
  std::string text =
      "These tools reach the agents this user runs on this machine. send_message hands a text to an agent; the "
      "recipient sees the sender's id and answers with send_message to it, so a reply arrives as a message to the "
      "sender. set_alarm makes an agent receive a text at a time (the agent sees it as a \"TIMED PULSE\").";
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
