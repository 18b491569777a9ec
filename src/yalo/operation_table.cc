/*
 * Describes what can be done with agents once for two front ends: a command line, through
 * `command`, `help` and `run_command`, and a tool server, through `tool`, `title`, `description`,
 * `output_schema` and `run_tool`. One builder function per operation fills an Operation, and
 * operation_table() gathers them on its first call. Both handlers of an operation read their
 * arguments from one JSON object keyed by argument name, and they rely on required keys being
 * present with the right type, so that has to be settled before a handler runs. A handler then
 * calls a function such as peek_messages and turns its Result into a CommandOutcome or
 * ToolOutcome. check_argument() and read_position() are the checks of single values that callers
 * can use beforehand.
 */
#include "yalo/operation_table.h"

#include <fmt/format.h>

#include <cstdint>
#include <utility>

#include "base/text.h"
#include "common/console.h"
#include "common/protocol.h"
#include "common/registry.h"
#include "common/yalorium.h"
#include "yalo/operations.h"

namespace mav::ops {
namespace {

using mcp::ToolOutcome;

// ---- Answers -----------------------------------------------------------------

ToolOutcome done(Json structured) { return {std::move(structured), std::nullopt, std::nullopt}; }
// The second slot carries the message of an operation that was tried and failed. A complaint about
// the arguments goes into the third slot through invalid(), so the two stay distinguishable to
// whoever reads the outcome.
ToolOutcome failed(const Error& error) { return {Json(), error.message, std::nullopt}; }
ToolOutcome invalid(const std::string& why) { return {Json(), std::nullopt, why}; }

CommandOutcome printed(std::string out) { return {std::move(out), {}, {}, std::nullopt, std::nullopt}; }
// The command line keeps the same distinction as the tool: the fourth slot is for a command that
// failed, the fifth, filled by usage(), for arguments that made no sense.
CommandOutcome command_failed(const Error& error) { return {{}, {}, {}, error.message, std::nullopt}; }
CommandOutcome usage(const Error& error) { return {{}, {}, {}, std::nullopt, error.message}; }

// One compact JSON line per value, or the failure.
template <class Value, class Line>
CommandOutcome json_lines(const Result<std::vector<Value>>& values, const Line& line) {
  // A failed Result prints no lines at all. An empty list is a success with empty output.
  if (!values) return command_failed(values.error());
  std::string out;
  for (const auto& value : values.value()) out += compact(line(value)) + "\n";
  return printed(std::move(out));
}

template <class Rows, class Line>
Json json_array(const Rows& rows, const Line& line) {
  // Starting from an explicit array makes an empty `rows` come out as [], where a default Json
  // would stay null and break the array schemas below.
  Json array = Json::array();
  for (const auto& row : rows) array.push_back(line(row));
  return array;
}

// ---- Output schemas ------------------------------------------------------------

Json described(Json schema, const std::string& description) {
  // The schema is taken by value, so describing a shared constant such as kString changes a copy
  // and leaves the constant alone.
  schema["description"] = description;
  return schema;
}

// Builds an object schema in which every property given is also required. A handler therefore has
// to fill each key and express a missing value as null, with a nullable schema for it, instead of
// leaving the key out.
Json output_object(Json properties) {
  // The names are copied out before `properties` is moved into the result; collecting them
  // afterwards would find an empty object.
  std::vector<std::string> required;
  for (const auto& [name, _] : properties.items()) required.push_back(name);
  return {{"type", "object"}, {"properties", std::move(properties)}, {"required", required}};
}

Json array_of(Json items) { return {{"type", "array"}, {"items", std::move(items)}}; }

// These constants are initialized in the order they stand in, and kDue and kAgent are built from
// earlier ones, so a constant must stay below those it uses.
const Json kNullableString = {{"anyOf", Json::array({{{"type", "string"}}, {{"type", "null"}}})}};
const Json kNullableInteger = {{"anyOf", Json::array({{{"type", "integer"}}, {{"type", "null"}}})}};
const Json kInteger = {{"type", "integer"}};
const Json kString = {{"type", "string"}};
const Json kBoolean = {{"type", "boolean"}};

const Json kDue = described(kNullableString,
                            "Due time as local ISO 8601 with UTC offset; null when the epoch is beyond the years 1601-9999");

const Json kAgent = described(kString, "Agent id");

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

// History rows carry `delivered`. Rows from peek leave it out, since they are all undelivered.
Json row_schema(bool with_delivered) {
  Json properties = {{"id", described(kInteger, "Row number in the agent's spool")},
                     {"from_id", described(kString, "Sender agent id; \"\" when the message names no sender")},
                     {"body", described(kString, "Message text")},
                     {"created_at", described(kInteger, "When it was stored, in seconds since 1970-01-01T00:00:00Z")}};
  if (with_delivered) properties["delivered"] = described(kBoolean, "Whether the agent has taken it");
  return output_object(std::move(properties));
}

Json held_schema() {
  return output_object(
      {{"index", described(kInteger, "Position from 1, oldest first, as release_held and discard_held take it")},
       {"claimed_from", described(kString, "The sender id the frame names, unverified: anyone on the machine may have "
                                           "written it; \"\" when it names none")},
       {"from_id", described(kString, "The same claim as claimed_from")},
       {"body", described(kString, "Message text")},
       {"created_at", described(kInteger, "When it was held, in seconds since 1970-01-01T00:00:00Z")}});
}

const Json kKnownAgent =
    described(kBoolean, "Whether the recipient is an agent this user has run (false: maybe a typo in the id; the "
                        "message or alarm is kept for an agent of that id all the same)");

// Whether `id` names an agent this user has run: one registered now, or one
// with a perch (its spool and state) left from an earlier run.
bool known_agent(const std::string& id) {
  // The lookup has two layers: `row` is false when the registry could not be read, `*row` when it
  // holds no such agent. Both cases fall through to the search for a perch, so a registry error is
  // not reported here and the answer may still be true.
  auto row = find_agent(yalorium_dir(), id);
  if (row && *row) return true;
  return existing_perch_dir(id).has_value();
}

// ---- The tool's `when` ---------------------------------------------------------

const char* const kWhenForms =
    "\"+90s\", \"+10m\", \"+2h\" or \"+45\" (seconds) from now, an epoch second such as 1767225600, or ISO 8601 "
    "with its UTC offset such as \"2026-01-01T09:00:00+01:00\"";

// A time more than this far in the past is taken for a mistake (a duration
// sent as an epoch second), not for a pulse due at once. The command line
// takes any epoch second: a script may mean one.
constexpr std::int64_t kPastSlackSecs = 60;

// JSON integers above the signed 64-bit range are read as unsigned ones.
bool beyond_int64(const Json& value) {
  // Being unsigned is not enough to refuse a value: an ordinary epoch second such as 1767225600
  // may be stored as unsigned too. Only the comparison separates it from, say,
  // 9223372036854775808, which is INT64_MAX plus one.
  return value.is_number_unsigned() && value.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX);
}

// Turns the tool's `when`, a JSON integer or a string, into an epoch second, or into an error
// worded for the tool's caller. Any other JSON type must have been turned away before, because
// get_ref throws when the value is not a string. `now` is passed in so that relative forms and the
// check on past times use the same clock reading.
Result<std::int64_t> tool_when(const Json& when, std::int64_t now) {
  // This has to come before the conversion to int64_t below, which would wrap such a number to a
  // negative one and have it refused as a time long past.
  if (beyond_int64(when)) return Error{"the epoch second is beyond the signed 64-bit range"};
  std::optional<std::int64_t> epoch;
  if (when.is_number_integer()) {
    epoch = when.get<std::int64_t>();
  } else {
    const auto& text = when.get_ref<const std::string&>();
    // The relative and epoch forms are tried first and ISO 8601 only when they do not match; the
    // error is given when neither reader accepts the text.
    epoch = parse_when(text, now);
    if (!epoch) epoch = parse_iso_time(text);
    if (!epoch) return Error{fmt::format("\"{}\" is no time this tool reads; send {}", text, kWhenForms)};
  }
  // The bound itself is still accepted. With now at 1767225600, 1767225540 (60 seconds ago) passes
  // and 1767225539 is refused as 61 seconds in the past. A bare 600, meant as ten minutes, is
  // refused as well, and the message points to the relative form.
  if (*epoch < now - kPastSlackSecs) {
    return Error{fmt::format("{} is {} seconds in the past (now is epoch {}); for a time from now send a relative "
                             "form such as \"+5m\"",
                             *epoch, now - *epoch, now)};
  }
  return *epoch;
}

// ---- Pages ---------------------------------------------------------------------
// The message tools answer a page at a time, each body cut at a bound with a
// flag saying so: a spool of large messages never becomes one reply of their
// whole size.

constexpr std::int64_t kDefaultPage = 20;
// Goes into the tool's argument schema as `maximum`. The handlers use the limit they are given as
// it stands, so the bound holds only where the arguments are checked against that schema.
constexpr std::int64_t kLargestPage = 500;
// Bounds one body, not the page: a page of 500 rows can still hold 500 * 16384 = 8192000 bytes of
// text.
constexpr std::size_t kPageBodyBytes = 16 * 1024;

// The first `bytes` bytes of UTF-8 `text`, not splitting a character.
std::string utf8_head(const std::string& text, std::size_t bytes) {
  // This return also guarantees that text[bytes], the first byte left out, exists for the loop
  // below. While that byte is a continuation byte (10xxxxxx), the cut lies inside a character and
  // moves back. For "a" followed by the two bytes C3 A9 and a bound of 2, the byte left out is A9,
  // so the cut moves to 1; there C3 starts a character, and "a" is returned.
  if (text.size() <= bytes) return text;
  while (bytes > 0 && (static_cast<unsigned char>(text[bytes]) & 0xC0) == 0x80) --bytes;
  return text.substr(0, bytes);
}

// Cuts a row's body to the page bound and adds the two keys that tell the reader about it. The row
// must hold `body` as a string. It is taken by value, so the caller's row keeps its full text.
Json page_row(Json row) {
  // Measured before the cut, so `body_bytes` reports the whole text. A body of 20000 bytes comes
  // out with at most 16384 bytes, body_bytes 20000 and body_truncated true; one of exactly 16384
  // bytes is left as it is.
  const std::size_t size = row["body"].get_ref<const std::string&>().size();
  if (size > kPageBodyBytes) row["body"] = utf8_head(row["body"].get_ref<const std::string&>(), kPageBodyBytes);
  row["body_bytes"] = size;
  row["body_truncated"] = size > kPageBodyBytes;
  return row;
}

// Describes what page_row() makes of a row, so the two must change together: a key added there
// needs its property and its `required` entry here.
Json paged_row_schema(bool with_delivered) {
  Json schema = row_schema(with_delivered);
  schema["properties"]["body"]["description"] =
      fmt::format("Message text, its first {} bytes when body_truncated", kPageBodyBytes);
  schema["properties"]["body_bytes"] = described(kInteger, "Size of the whole text in bytes");
  schema["properties"]["body_truncated"] = described(kBoolean, "Whether body holds only the head of the text");
  // output_object() listed the required names before these two properties existed, so they have to
  // be added by hand.
  schema["required"].push_back("body_bytes");
  schema["required"].push_back("body_truncated");
  return schema;
}

// One page of `rows` (already in the order shown) from those `wanted` keeps:
// the rows, and the id of its last row when more follow.
template <class Row, class ToJson, class Wanted>
std::pair<Json, Json> page_of(const std::vector<Row>& rows, std::int64_t limit, const ToJson& to_json,
                              const Wanted& wanted) {
  // Filling goes through three cases: a row that `wanted` rejects costs nothing of the limit, a
  // wanted row is added while there is room, and the first wanted row beyond the limit ends the
  // page.
  Json page = Json::array();
  Json next = nullptr;
  for (const auto& row : rows) {
    if (!wanted(row)) continue;
    // Testing for a full page before adding means `next` is set only when another wanted row
    // really exists. With limit 2 and ids 5, 6, 7, the row 7 finds the page full and next becomes
    // 6; with only 5 and 6 the loop runs out and next stays null, which spares the caller an empty
    // last page.
    if (static_cast<std::int64_t>(page.size()) == limit) {
      // The cursor is the id of the last row shown, not of the first one left out, because the
      // handlers compare with strict < and >. `limit` must be at least 1, or there would be no
      // last row to ask.
      next = page.back()["id"];
      break;
    }
    page.push_back(page_row(to_json(row)));
  }
  return {std::move(page), std::move(next)};
}

// ---- Arguments -----------------------------------------------------------------

// An Argument: what every one has, then what differs.
struct Arg {
  // The setters below write into this and return the Arg itself, so an argument can be written as
  // one chained expression.
  Argument made;
  Arg(std::string name, std::string spelling, ArgType type, std::string help) {
    made.name = std::move(name);
    made.spelling = std::move(spelling);
    made.type = type;
    made.help = std::move(help);
  }
  Arg& required() {
    made.required = true;
    return *this;
  }
  // Records only that the caller's own agent may stand in, and a help text for the case without
  // one. Filling in the id is left to whoever prepares the arguments, before a handler runs.
  Arg& own_agent_default(std::string help_without = {}) {
    made.defaults_to_own_agent = true;
    made.help_without_own_agent = std::move(help_without);
    return *this;
  }
  Arg& tool_help(std::string help) {
    made.tool_help = std::move(help);
    return *this;
  }
  // Has a different use for each type: for kText it names the value in check_argument()'s
  // complaint, while for kPosition it must be the command that prints the positions, because
  // read_position() puts it after 'yalo'.
  Arg& label(std::string label) {
    made.label = std::move(label);
    return *this;
  }
  Arg& tool_schema(Json extra) {
    made.tool_schema_extra = std::move(extra);
    return *this;
  }
  // The conversion is implicit so that a chain can stand directly in a list of Argument. It
  // returns a copy, so the result outlives the temporary Arg.
  operator Argument() const { return made; }  // NOLINT: a builder's end
};

// Both required and open to a default: whichever way the id comes in, the key has to be present
// when agent_of() reads it.
Argument agent_argument() { return Arg("agent", "id", ArgType::kAgentId, "Agent id").required().own_agent_default(); }

Argument page_limit(std::string spelling) {
  return Arg("limit", std::move(spelling), ArgType::kCount, "Print at most N messages")
      .tool_help(fmt::format("At most this many messages (default {})", kDefaultPage))
      .tool_schema({{"maximum", kLargestPage}});
}

// A cursor is a row id that the handlers compare with, not an offset into the list. Messages that
// arrive or are delivered between two calls therefore do not shift where the next page begins.
Argument row_cursor(std::string name, std::string help) {
  return Arg(std::move(name), "", ArgType::kRowId, std::move(help));
}

// The index-or-all of release and discard.
std::vector<Argument> held_choice_arguments(const std::string& all_help) {
  // "held" as the label makes read_position() answer a bad index with "expected a position from 1
  // as 'yalo held' prints it".
  return {agent_argument(),
          Arg("index", "index", ArgType::kPosition, "Position from 1, as 'yalo held' prints it").label("held"),
          Arg("all", "--all", ArgType::kFlag, all_help)};
}

// Returns a reference into `args`, valid only as long as that object lives. The key must exist and
// hold a string.
const std::string& agent_of(const Json& args) { return args["agent"].get_ref<const std::string&>(); }

// Carries over only the keys that are present, so that check_cancel_choice() can tell a selector
// that was given from one that was not. {"agent": "a", "index": 2} sets index to 2, leaves match
// untouched and all false. Nothing here enforces that exactly one is given; both handlers run that
// check themselves.
CancelChoice cancel_choice_of(const Json& args) {
  CancelChoice choice;
  if (args.contains("index")) choice.index = args["index"].get<std::uint64_t>();
  if (args.contains("match")) choice.match = args["match"].get<std::string>();
  choice.all = args.value("all", false);
  return choice;
}

// Works like cancel_choice_of(), without a text to match; check_held_choice() must follow before
// the choice is used.
HeldChoice held_choice_of(const Json& args) {
  HeldChoice choice;
  // The cast to size_t can narrow where size_t is smaller than 64 bits; read_position() refuses
  // positions above SIZE_MAX for that reason.
  if (args.contains("index")) choice.index = static_cast<std::size_t>(args["index"].get<std::uint64_t>());
  choice.all = args.value("all", false);
  return choice;
}

// ---- The operations --------------------------------------------------------------

Operation set_pulse_operation() {
  // The two handlers read `when` by different rules, read_when for the command and tool_when for
  // the tool, but both hand set_pulse an epoch second. A relative time is thus fixed when the call
  // is made, not when the agent reads its alarms.
  Operation op;
  op.command = "pulse";
  op.help = "Add a timed pulse for an agent";
  op.tool = "set_alarm";
  op.title = "Set an alarm";
  op.description =
      "Set an alarm for an agent: when it comes due, the agent receives the text \"TIMED PULSE (<local time>): "
      "<message>\" (a timed pulse is how the agent sees an alarm). `when` is " +
      std::string(kWhenForms) + "; a time more than a minute in the past is refused.";
  op.arguments = {
      agent_argument(),
      Arg("when", "when", ArgType::kWhen, "Epoch second (may be negative) or +N, +Ns, +Nm, +Nh from now")
          .required()
          .tool_help(std::string("When the alarm fires: ") + kWhenForms)
          .tool_schema({{"examples", Json::array({"+10m", "+2h", "+90s", "2026-01-01T09:00:00+01:00", 1767225600})}}),
      Arg("message", "message", ArgType::kText, "Pulse text")
          .required()
          .tool_help("Text the agent receives when the alarm fires")
          .label("the message")};
  op.output_schema = output_object({{"agent", kAgent},
                                    {"epoch", described(kInteger, "Due time in seconds since 1970-01-01T00:00:00Z")},
                                    {"due", kDue},
                                    {"message", described(kString, "Text the agent receives")},
                                    {"known_agent", kKnownAgent}});
  op.run_command = [](const Json& args) {
    // On the command line `when` is a string even for an epoch second, whereas the tool may
    // receive a JSON integer. A time that cannot be read counts as wrong usage, not as a failed
    // command.
    auto epoch = read_when(args["when"].get_ref<const std::string&>(), unix_now_secs());
    if (!epoch) return usage(epoch.error());
    if (auto added = set_pulse(agent_of(args), *epoch, args["message"].get_ref<const std::string&>()); !added) {
      return command_failed(added.error());
    }
    return printed({});
  };
  op.run_tool = [](const Json& args) {
    const auto& id = agent_of(args);
    auto epoch = tool_when(args["when"], static_cast<std::int64_t>(unix_now_secs()));
    if (!epoch) return invalid("arguments.when: " + epoch.error().message);
    std::string message = args["message"].get<std::string>();
    // Asked before the alarm is set, so the answer describes the id as it stood before this call
    // and cannot be influenced by what the call itself stores.
    const bool known = known_agent(id);
    if (auto added = set_pulse(id, *epoch, message); !added) return failed(added.error());
    // A throwaway pulse is passed through pulse_json just to obtain its `due`, so this reply
    // formats the time as list_alarms does. Its index of 0 is no real position, since those start
    // at 1, and it never leaves this line.
    Json due = pulse_json({0, {*epoch, message, std::nullopt}})["due"];
    return done({{"agent", id}, {"epoch", *epoch}, {"due", due}, {"message", message}, {"known_agent", known}});
  };
  return op;
}

Operation peek_operation() {
  Operation op;
  op.command = "peek";
  op.help = "Print an agent's undelivered messages as JSON lines (marks nothing)";
  op.tool = "peek_messages";
  op.title = "Peek at queued messages";
  op.description = fmt::format(
      "An agent's undelivered messages, oldest first, a page at a time ({} by default); long texts are cut at {} "
      "bytes, with body_truncated. Marks nothing delivered.",
      kDefaultPage, kPageBodyBytes);
  op.arguments = {agent_argument(), page_limit(""),
                  row_cursor("after_id", "Only messages after this row id: next_after_id of the previous page (default 0)")};
  op.output_schema = output_object(
      {{"agent", kAgent},
       {"messages", described(array_of(paged_row_schema(false)), "Oldest first")},
       {"next_after_id", described(kNullableInteger, "Give as after_id for the next page; null: no more messages")}});
  op.read_only = true;
  op.idempotent = true;
  // The command prints all undelivered messages with their full texts; pages and cut bodies exist
  // only in the tool's handler.
  op.run_command = [](const Json& args) { return json_lines(peek_messages(agent_of(args)), spool_row_json); };
  op.run_tool = [](const Json& args) {
    const auto& id = agent_of(args);
    auto rows = peek_messages(id);
    if (!rows) return failed(rows.error());
    // The type of the zero matters: value() returns the type of its default, so a plain 0 would
    // squeeze row ids into an int.
    const auto after = args.value("after_id", std::int64_t{0});
    // All undelivered rows are read and then filtered, so the limit counts only rows after the
    // cursor. With ids 3, 5, 8, 9, after_id 3 and limit 2, the page holds 5 and 8 and
    // next_after_id is 8.
    auto [page, next] = page_of(*rows, args.value("limit", kDefaultPage), spool_row_json,
                                [&](const SpoolRow& row) { return row.id > after; });
    return done({{"agent", id}, {"messages", std::move(page)}, {"next_after_id", std::move(next)}});
  };
  return op;
}

Operation send_operation() {
  Operation op;
  op.command = "send";
  op.help = "Send a message to an agent, or queue it when it does not listen";
  op.tool = "send_message";
  op.title = "Send a message";
  op.description =
      "Send a text message to another agent. A running agent of this user takes it at once (outcome \"sent\"); "
      "otherwise, or when it does not take it within a few seconds, it is queued in the agent's spool and "
      "delivered when the agent next reads (outcome \"queued\"). The recipient sees `from` and replies to it.";
  op.arguments = {
      Arg("to", "id", ArgType::kAgentId, "Recipient agent id").required(),
      Arg("text", "text", ArgType::kText, "Message text")
          .required()
          .tool_help(fmt::format("Message text, at most {} bytes", kMaxFrameLen - kLongestAgentId - 16))
          .label("the message"),
      Arg("from", "--from", ArgType::kAgentId, "Sender agent id, for replies")
          .own_agent_default(" (default: none)")
          .tool_help("Sender agent id the recipient replies to")};
  op.output_schema = output_object(
      {{"to", described(kString, "Recipient agent id")},
       {"outcome", {{"type", "string"},
                    {"enum", {"sent", "queued"}},
                    {"description", "\"sent\": the running agent took it; \"queued\": kept for the agent to take later"}}},
       {"known_agent", kKnownAgent}});
  op.run_command = [](const Json& args) {
    // Without `from` an empty sender is passed on. Unlike the recipient it is optional, so it must
    // be read with a default and not by key.
    auto sent = send_message(args["to"].get<std::string>(), args["text"].get<std::string>(), args.value("from", ""));
    if (!sent) return command_failed(sent.error());
    CommandOutcome outcome;
    // The word "sent" or "queued" goes into the notice, which leaves the command's regular output
    // empty.
    outcome.notice = std::string(outcome_name(*sent)) + "\n";
    return outcome;
  };
  op.run_tool = [](const Json& args) {
    std::string to = args["to"].get<std::string>();
    // Looked at before the send: queueing makes a perch for any id.
    const bool known = known_agent(to);
    auto sent = send_message(to, args["text"].get<std::string>(), args.value("from", ""));
    if (!sent) return failed(sent.error());
    return done({{"to", to}, {"outcome", outcome_name(*sent)}, {"known_agent", known}});
  };
  return op;
}

Operation list_operation() {
  Operation op;
  op.command = "list";
  op.help = "Print the registered agents as JSON lines";
  op.tool = "list_agents";
  op.title = "List agents";
  op.description = "The registered agents, each with its address, process id, start time and whether it lives.";
  op.output_schema = output_object(
      {{"agents",
        array_of(output_object(
            {{"id", kAgent},
             {"address", described(kString, "Loopback address its messages go to, \"127.0.0.1:<port>\"")},
             {"pid", described(kInteger, "Process id")},
             {"started", described(kString, "When it started, as \"YYYY-MM-DD HH:MM:SS PT\" in the local time of "
                                            "the machine it started on")},
             {"started_at", described(kNullableString,
                                      "When it started, as ISO 8601 with its UTC offset; null when `started` is in "
                                      "no form this server reads")},
             {"alive",
              described(kBoolean, "Whether its process still runs (false: it ended without unregistering)")}}))}});
  op.read_only = true;
  op.idempotent = true;
  op.run_command = [](const Json&) { return json_lines(list_registered_agents(), agent_json); };
  op.run_tool = [](const Json&) {
    auto listed = list_registered_agents();
    if (!listed) return failed(listed.error());
    // Extends the shared agent_json, which the command prints unchanged, with the ISO start time
    // that only the tool reports.
    return done({{"agents", json_array(*listed, [](const AgentListing& listing) {
                    Json agent = agent_json(listing);
                    auto started_at = started_iso(listing.row.started);
                    // `alive` is taken out and put back after started_at is added, so that it
                    // stays the last key where Json keeps the order of insertion. The value has to
                    // be copied before the erase.
                    Json alive = agent["alive"];
                    agent.erase("alive");
                    // The key is written even when the start time cannot be read, because the
                    // output schema lists it as required and allows null.
                    agent["started_at"] = started_at ? Json(*started_at) : Json(nullptr);
                    agent["alive"] = alive;
                    return agent;
                  })}});
  };
  return op;
}

Operation stop_operation() {
  Operation op;
  op.command = "stop";
  op.help = "Ask an agent to stop (creates .stop in its perch)";
  op.tool = "stop_agent";
  op.title = "Stop an agent";
  op.description =
      "Ask a running agent to stop: it ends at its next iteration, leaving its queued messages stored. An agent "
      "that is not running is an error.";
  op.arguments = {agent_argument()};
  op.output_schema =
      output_object({{"agent", kAgent}, {"stop_requested", described(kBoolean, "Always true on success")}});
  // A second call, once the agent has ended, is an error: not idempotent.
  op.destructive = true;
  op.run_command = [](const Json& args) {
    if (auto stopped = stop_agent(agent_of(args)); !stopped) return command_failed(stopped.error());
    return printed({});
  };
  op.run_tool = [](const Json& args) {
    const auto& id = agent_of(args);
    if (auto stopped = stop_agent(id); !stopped) return failed(stopped.error());
    // Confirms the request only; the agent may still be running when this answer arrives.
    return done({{"agent", id}, {"stop_requested", true}});
  };
  return op;
}

Operation pulses_operation() {
  Operation op;
  op.command = "pulses";
  op.help = "Print an agent's pending pulses as JSON lines, in file order";
  op.tool = "list_alarms";
  op.title = "List pending alarms";
  op.description = "An agent's pending alarms in file order, each with its index from 1 (as cancel_alarms takes it).";
  op.arguments = {agent_argument()};
  op.output_schema = output_object({{"agent", kAgent}, {"alarms", array_of(pulse_schema())}});
  op.read_only = true;
  op.idempotent = true;
  // The index printed here is what `cancel` takes, but it holds only for the list as it was read:
  // once an earlier pulse fires, those after it move up.
  op.run_command = [](const Json& args) { return json_lines(pending_pulses(agent_of(args)), pulse_json); };
  op.run_tool = [](const Json& args) {
    const auto& id = agent_of(args);
    auto pulses = pending_pulses(id);
    if (!pulses) return failed(pulses.error());
    return done({{"agent", id}, {"alarms", json_array(*pulses, pulse_json)}});
  };
  return op;
}

Operation cancel_operation() {
  Operation op;
  op.command = "cancel";
  op.help = "Remove pending pulses (<index>, --match <text> or --all) and print them as JSON lines";
  op.tool = "cancel_alarms";
  op.title = "Cancel alarms";
  op.description =
      "Remove pending alarms of an agent: the one at `index` (from 1, as list_alarms numbers them), every one whose "
      "message contains `match`, or `all`. Give exactly one of the three; selecting none is an error.";
  op.arguments = {
      agent_argument(),
      Arg("index", "index", ArgType::kPosition,
          "Position from 1, as 'yalo pulses' prints it (it shifts when an earlier pulse fires)")
          .tool_help("Position from 1")
          .label("pulses"),
      Arg("match", "--match", ArgType::kText, "Cancel every pulse whose message contains this text")
          .tool_help("Text the message contains")
          .label("the --match text"),
      Arg("all", "--all", ArgType::kFlag, "Cancel every pending pulse").tool_help("Cancel every pending alarm")};
  op.output_schema = output_object(
      {{"agent", kAgent}, {"cancelled", described(array_of(pulse_schema()), "The alarms removed")}});
  op.destructive = true;
  op.run_command = [](const Json& args) {
    auto choice = cancel_choice_of(args);
    // Checked before anything is removed, so a call naming no selector, or several, leaves the
    // alarms as they were and is reported as wrong usage.
    if (auto valid = check_cancel_choice(choice); !valid) return usage(valid.error());
    return json_lines(cancel_pending_pulses(agent_of(args), choice), pulse_json);
  };
  op.run_tool = [](const Json& args) {
    const auto& id = agent_of(args);
    auto choice = cancel_choice_of(args);
    if (auto valid = check_cancel_choice(choice); !valid) {
      // The tool words this itself, in terms of its own argument names, and does not pass on the
      // message of check_cancel_choice().
      return invalid("give exactly one of arguments.index, arguments.match or arguments.all (true)");
    }
    auto removed = cancel_pending_pulses(id, choice);
    if (!removed) return failed(removed.error());
    // Returning the removed alarms lets the caller see which ones an index really hit, in case the
    // positions had shifted since they were listed.
    return done({{"agent", id}, {"cancelled", json_array(*removed, pulse_json)}});
  };
  return op;
}

Operation history_operation() {
  Operation op;
  op.command = "history";
  op.help = "Print an agent's messages, delivered or waiting, newest first, as JSON lines (marks nothing)";
  op.tool = "message_history";
  op.title = "Message history";
  op.description = fmt::format(
      "Every message in an agent's spool, delivered or waiting, newest first, a page at a time ({} by default); "
      "long texts are cut at {} bytes, with body_truncated. Marks nothing.",
      kDefaultPage, kPageBodyBytes);
  op.arguments = {agent_argument(), page_limit("--limit"),
                  row_cursor("before_id", "Only messages before this row id: next_before_id of the previous page")};
  op.output_schema = output_object(
      {{"agent", kAgent},
       {"messages", described(array_of(paged_row_schema(true)), "Newest first")},
       {"next_before_id", described(kNullableInteger, "Give as before_id for the next page; null: no more messages")}});
  op.read_only = true;
  op.idempotent = true;
  op.run_command = [](const Json& args) {
    // No limit means the whole history here; the default of 20 belongs to the tool alone.
    auto limit = args.contains("limit") ? std::optional<std::int64_t>(args["limit"].get<std::int64_t>()) : std::nullopt;
    return json_lines(message_history(agent_of(args), limit), history_json);
  };
  op.run_tool = [](const Json& args) {
    const auto& id = agent_of(args);
    // The limit is deliberately not passed on, since it would be applied before the before_id
    // filter. With ids 9 down to 1, before_id 6 and limit 2, fetching only 9 and 8 would leave
    // nothing after filtering; with all rows read, the page is 5 and 4 and next_before_id is 4.
    auto rows = message_history(id, std::nullopt);
    if (!rows) return failed(rows.error());
    // A separate flag is needed because the fallback of 0 for `before` would not mean "no bound":
    // no positive id is below it, so a first page would come out empty.
    const bool bounded = args.contains("before_id");
    const auto before = args.value("before_id", std::int64_t{0});
    auto [page, next] = page_of(*rows, args.value("limit", kDefaultPage), history_json,
                                [&](const HistoryRow& row) { return !bounded || row.row.id < before; });
    return done({{"agent", id}, {"messages", std::move(page)}, {"next_before_id", std::move(next)}});
  };
  return op;
}

Operation held_operation() {
  Operation op;
  op.command = "held";
  op.help = "Print the frames held aside (their sender closed before its user could be found) as JSON lines";
  op.tool = "held_messages";
  op.title = "List held frames";
  op.description =
      "Frames an agent holds aside, oldest first, each with its index from 1 (as release_held and discard_held take "
      "it). A frame is held when its sender closed the connection before the agent could tell which user it was, so "
      "its sender id is only a claim. Held frames are bounded per agent, so their texts come whole.";
  op.arguments = {agent_argument()};
  op.output_schema = output_object({{"agent", kAgent}, {"held", array_of(held_schema())}});
  op.read_only = true;
  op.idempotent = true;
  op.run_command = [](const Json& args) { return json_lines(held_frames(agent_of(args)), held_json); };
  op.run_tool = [](const Json& args) {
    const auto& id = agent_of(args);
    auto frames = held_frames(id);
    if (!frames) return failed(frames.error());
    return done({{"agent", id}, {"held", json_array(*frames, held_json)}});
  };
  return op;
}

// release and discard: the same choice, a different taking.
using HeldTaking = Result<std::vector<HeldFrame>> (*)(std::string_view, const HeldChoice&);

// Fills in what the two operations share: command, arguments and both handlers. The caller still
// has to set the help, the tool's name and texts, the output schema and the hints. Any verb other
// than "release" gets the wording for discarding, while `take` alone decides what happens to the
// frames.
Operation held_taking_operation(const std::string& verb, HeldTaking take) {
  Operation op;
  op.command = verb;
  op.arguments = held_choice_arguments(verb == "release" ? "Release every held frame" : "Discard every held frame");
  // Verb and function pointer are captured by value because the handler lives on in the table long
  // after this function's parameters are gone.
  op.run_command = [verb, take](const Json& args) {
    const auto& id = agent_of(args);
    auto choice = held_choice_of(args);
    if (auto valid = check_held_choice(choice, verb); !valid) return usage(valid.error());
    auto taken = take(id, choice);
    CommandOutcome outcome = json_lines(taken, held_json);
    // The warning is added only when the taking succeeded; after a failure the outcome carries
    // just the error from json_lines.
    if (taken && verb == "release") {
      // Released, a frame reaches the host as any queued message, under the
      // sender it names; whoever releases it should know that name is unchecked.
      outcome.warning = fmt::format("RELEASED:{} {} held frame(s) into the queue; their senders are unverified, and the "
                                    "host receives each as from the sender it claims",
                                    id, taken->size());
    }
    return outcome;
  };
  // This key must be the one the caller declares in its output_schema, "released" or "discarded",
  // or the reply will not fit its own schema.
  const std::string taken_key = verb == "release" ? "released" : "discarded";
  op.run_tool = [verb, take, taken_key](const Json& args) {
    const auto& id = agent_of(args);
    auto choice = held_choice_of(args);
    if (auto valid = check_held_choice(choice, verb); !valid) {
      return invalid("give exactly one of arguments.index or arguments.all (true)");
    }
    auto taken = take(id, choice);
    if (!taken) return failed(taken.error());
    return done({{"agent", id}, {taken_key, json_array(*taken, held_json)}});
  };
  // The argument list is shared with the command line, whose help for the index refers to 'yalo
  // held'. The tool's wording is added here by name so that it points to held_messages; the agent
  // argument needs none.
  for (auto& argument : op.arguments) {
    if (argument.name == "index") argument.tool_help = "Position from 1, as held_messages numbers them";
    if (argument.name == "all") argument.tool_help = verb == "release" ? "Release every held frame" : "Discard every held frame";
  }
  return op;
}

Operation release_operation() {
  Operation op = held_taking_operation("release", release_held_frames);
  op.help = "Move held frames (<index> or --all) into the agent's queue for its next delivery; print them";
  op.tool = "release_held";
  op.title = "Release held frames";
  op.description =
      "Move held frames of an agent (the one at `index`, from 1 as held_messages numbers them, or `all`) into its "
      "queue: the agent delivers each when it next reads, as from the sender the frame claims, which nobody "
      "verified; release only what you have read. Give exactly one of the two; selecting none is an error.";
  op.output_schema = output_object(
      {{"agent", kAgent}, {"released", described(array_of(held_schema()), "The frames moved into the queue")}});
  // Nothing is lost (the frames move into the queue), but a second call finds
  // them gone.
  op.destructive = false;
  op.idempotent = false;
  return op;
}

Operation discard_operation() {
  Operation op = held_taking_operation("discard", discard_held_frames);
  op.help = "Remove held frames (<index> or --all) without delivering them; print them";
  op.tool = "discard_held";
  op.title = "Discard held frames";
  op.description =
      "Remove held frames of an agent (the one at `index`, from 1 as held_messages numbers them, or `all`) without "
      "delivering them. Give exactly one of the two; selecting none is an error.";
  op.output_schema = output_object(
      {{"agent", kAgent}, {"discarded", described(array_of(held_schema()), "The frames removed, with their texts")}});
  op.destructive = true;
  return op;
}

}  // namespace

// The table is built on the first call, which C++ makes safe to race between threads, and the
// reference stays valid until the program ends. That first call must come after this file's schema
// constants are initialized, so it does not belong in another file's static initializer.
const std::vector<Operation>& operation_table() {
  static const std::vector<Operation> table = {
      set_pulse_operation(), peek_operation(),    send_operation(),    list_operation(),
      stop_operation(),      pulses_operation(),  cancel_operation(),  history_operation(),
      held_operation(),      release_operation(), discard_operation(),
  };
  return table;
}

// Checks the content of values whose rules go beyond their JSON type. For agent ids and texts the
// value must already be a string, since get_ref throws otherwise.
Status check_argument(const Argument& argument, const Json& value) {
  switch (argument.type) {
    case ArgType::kAgentId:
      return check_agent_id(value.get_ref<const std::string&>());
    case ArgType::kText:
      return check_utf8(value.get_ref<const std::string&>(), argument.label);
    // The remaining types pass unexamined here; a `when`, for example, is judged in the handlers
    // by read_when or tool_when, where the current time is known.
    default:
      return Status::Ok();
  }
}

// Reads a position typed as text: "3" gives 3, while "0" and anything parse_uint64 does not accept
// give an error that quotes the text as JSON. Whether the position exists is not known here; that
// shows only when the list is read.
Result<std::uint64_t> read_position(const Argument& argument, const std::string& text) {
  auto position = parse_uint64(text);
  // The SIZE_MAX test can only fail where size_t is narrower than 64 bits. There it keeps a large
  // position from being cut down to a small one that points at some other entry.
  if (!position || *position == 0 || *position > SIZE_MAX) {
    return Error{fmt::format("Failed to read <{}> {}: expected a position from 1 as 'yalo {}' prints it",
                             argument.spelling, compact(Json(text)), argument.label)};
  }
  return *position;
}

}  // namespace mav::ops
