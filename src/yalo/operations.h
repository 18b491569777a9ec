// The operations a host runs on agents from outside: send a message, set,
// list and cancel alarms, look at messages, list agents, ask one to stop.
// The command line (cli) and the MCP server (mcp_tools) are two front ends
// over these; each front end checks its inputs with the checks below first,
// so both refuse the same ids, texts and times with the same words.
//
// Results are plain records; their JSON forms are shared by both front ends
// (JSON lines on the command line, structured results in MCP).
//
// Thread-safety: any thread; the stores underneath arbitrate between
// processes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/registry.h"
#include "base/result.h"
#include "common/spool.h"
#include "yalo/pulse_file.h"

namespace mav::ops {

using Json = nlohmann::ordered_json;

// ---- Input checks (a failed check is the caller's mistake) ---------------

Status check_agent_id(std::string_view id);
Status check_utf8(std::string_view text, std::string_view what);
// The `<when>` of an alarm: an epoch second (may be negative) or "+N", "+Ns",
// "+Nm", "+Nh" from `now`. Absent for anything else or on overflow.
std::optional<std::int64_t> parse_when(std::string_view text, std::int64_t now);
// parse_when, with the error a caller shows.
Result<std::int64_t> read_when(std::string_view when, std::int64_t now);

// Which pending pulses a cancel removes: exactly one of the three.
struct CancelChoice {
  std::optional<std::uint64_t> index;  // position from 1, as list_alarms numbers them
  std::optional<std::string> match;    // a text the message contains
  bool all = false;
};
Status check_cancel_choice(const CancelChoice& choice);

// ---- Operations (a failure is the system's, "Failed to ...") -------------

enum class SendOutcome { kSent, kQueued };
std::string_view outcome_name(SendOutcome outcome);

// Hands the frame to the recipient's running listener when there is one of
// this user, else stores it in the recipient's spool for its next start.
Result<SendOutcome> send_message(const std::string& to, const std::string& text, const std::string& from);

Status set_alarm(std::string_view id, std::int64_t epoch, std::string_view message);

struct NumberedPulse {
  std::size_t position = 0;  // from 1, in file order
  PulseEntry pulse;
};
Result<std::vector<NumberedPulse>> list_alarms(std::string_view id);
// The removed pulses; an error when the choice selected none.
Result<std::vector<NumberedPulse>> cancel_alarms(const std::string& id, const CancelChoice& choice);

Result<std::vector<SpoolRow>> peek_messages(std::string_view id);
Result<std::vector<HistoryRow>> message_history(std::string_view id, std::optional<std::int64_t> limit);

struct AgentListing {
  AgentRow row;
  bool alive = false;
};
Result<std::vector<AgentListing>> list_registered_agents();

// Creates .stop in the perch of a running agent.
Status stop_agent(const std::string& id);

// ---- JSON forms ------------------------------------------------------------

Json pulse_json(const NumberedPulse& numbered);
Json spool_row_json(const SpoolRow& row);
Json history_json(const HistoryRow& row);
Json agent_json(const AgentListing& listing);

// One compact line of JSON as every command prints it (output_json): invalid
// UTF-8 (a row another client wrote) replaced, controls escaped.
std::string compact(const Json& value);

}  // namespace mav::ops
