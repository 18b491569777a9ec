// The operations a host runs on agents from outside: send a message, set,
// list and cancel pulses, look at messages, list agents, ask one to stop,
// and list, release or discard held frames. operation_table declares each
// once for both front ends (the command line and the MCP server), whose
// inputs pass the checks below first, so both refuse the same ids, texts,
// times and choices with the same words.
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

#include "common/held.h"
#include "common/registry.h"
#include "base/result.h"
#include "common/spool.h"
#include "yalo/pulse_file.h"

namespace mav::ops {

using Json = nlohmann::ordered_json;

// ---- Input checks (a failed check is the caller's mistake) ---------------

Status check_agent_id(std::string_view id);
Status check_utf8(std::string_view text, std::string_view what);
// The `<when>` of a pulse: an epoch second (may be negative) or "+N", "+Ns",
// "+Nm", "+Nh" from `now`. Absent for anything else or on overflow.
std::optional<std::int64_t> parse_when(std::string_view text, std::int64_t now);
// "YYYY-MM-DDTHH:MM:SS" with "Z" or "+HH:MM"/"-HH:MM": the epoch second, or
// absent for anything else (a time without its offset included).
std::optional<std::int64_t> parse_iso_time(std::string_view text);
// parse_when, with the error a caller shows.
Result<std::int64_t> read_when(std::string_view when, std::int64_t now);

// Which pending pulses a cancel removes: exactly one of the three.
struct CancelChoice {
  std::optional<std::uint64_t> index;  // position from 1, as pending_pulses numbers them
  std::optional<std::string> match;    // a text the message contains
  bool all = false;
};
Status check_cancel_choice(const CancelChoice& choice);

// Which held frames a release or discard takes: one index or all of them.
struct HeldChoice {
  std::optional<std::size_t> index;  // position from 1, as held_frames numbers them
  bool all = false;
};
// `verb` names the operation in the error ("release", "discard").
Status check_held_choice(const HeldChoice& choice, std::string_view verb);

// ---- Operations (a failure is the system's, "Failed to ...") -------------

enum class SendOutcome { kSent, kQueued };
std::string_view outcome_name(SendOutcome outcome);

// Hands the frame to the recipient's running listener when there is one of
// this user, else stores it in the recipient's spool for its next start.
Result<SendOutcome> send_message(const std::string& to, const std::string& text, const std::string& from);

Status set_pulse(std::string_view id, std::int64_t epoch, std::string_view message);

struct NumberedPulse {
  std::size_t position = 0;  // from 1, in file order
  PulseEntry pulse;
};
Result<std::vector<NumberedPulse>> pending_pulses(std::string_view id);
// The removed pulses; an error when the choice selected none.
Result<std::vector<NumberedPulse>> cancel_pending_pulses(const std::string& id, const CancelChoice& choice);

Result<std::vector<SpoolRow>> peek_messages(std::string_view id);
Result<std::vector<HistoryRow>> message_history(std::string_view id, std::optional<std::int64_t> limit);

struct AgentListing {
  AgentRow row;
  bool alive = false;
};
Result<std::vector<AgentListing>> list_registered_agents();

// Creates .stop in the perch of a running agent.
Status stop_agent(const std::string& id);

// The agent's held frames, oldest first; none for an agent without a spool.
Result<std::vector<HeldFrame>> held_frames(std::string_view id);
// Moves the chosen held frames into the agent's queue, or removes them; the
// frames taken, an error when the choice selected none.
Result<std::vector<HeldFrame>> release_held_frames(std::string_view id, const HeldChoice& choice);
Result<std::vector<HeldFrame>> discard_held_frames(std::string_view id, const HeldChoice& choice);

// ---- JSON forms ------------------------------------------------------------

Json pulse_json(const NumberedPulse& numbered);
Json spool_row_json(const SpoolRow& row);
Json history_json(const HistoryRow& row);
Json agent_json(const AgentListing& listing);
Json held_json(const HeldFrame& frame);
// The registry's start time ("YYYY-MM-DD HH:MM:SS" local, then PST, PDT or
// PT) as ISO 8601 with its UTC offset: PST and PDT say the offset; a row
// labelled PT (started outside the Pacific zone) is read in this process's
// zone, the machine's own. Absent for text in no such form.
std::optional<std::string> started_iso(std::string_view started);

// One compact line of JSON as every command prints it (output_json): invalid
// UTF-8 (a row another client wrote) replaced, controls escaped.
std::string compact(const Json& value);

}  // namespace mav::ops
