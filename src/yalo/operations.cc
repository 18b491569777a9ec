#include "yalo/operations.h"

#include <fmt/format.h>

#include <algorithm>

#include "common/console.h"
#include "common/listener.h"
#include "common/peer_trust.h"
#include "base/text.h"
#include "common/agent_record.h"
#include "common/json_output.h"
#include "common/perch.h"
#include "platform/env.h"
#include "platform/net.h"
#include "platform/process.h"

namespace mav::ops {
namespace {

constexpr int kConnectTimeoutMs = 1000;

Json or_null(const std::optional<std::string>& text) { return text ? Json(*text) : Json(nullptr); }

// The port may have passed to another user's process since the agent took
// it: only a listener of this user, held by the registered process where the
// system tells the process, is written to.
bool listener_is_agents(const AgentRow& row) {
  auto judged = judge_socket_owner(platform::current_user(), platform::listening_socket_owner(row.address), row.pid);
  if (judged.trust == Trust::kOwn) return true;
  if (trace_enabled()) print_plain_error("[TRUST] not sending to " + row.address + ": " + judged.reason + "\n");
  return false;
}

// Running: its info.json names a living process, or the registry holds a row
// for it whose process lives (a killed agent leaves its row behind).
bool agent_running(const std::string& id, const std::filesystem::path& info_path) {
  if (auto pid = read_info_pid(info_path); pid && platform::process_alive(*pid)) return true;
  auto row = find_agent(yalorium_dir(), id);
  return row && *row && platform::process_alive((*row)->pid);
}

PulseSelector selector_of(const CancelChoice& choice) {
  if (choice.all) return [](std::size_t, const PulseEntry&) { return true; };
  if (choice.match) {
    return [text = *choice.match](std::size_t, const PulseEntry& p) { return p.message.find(text) != std::string::npos; };
  }
  return [wanted = *choice.index](std::size_t position, const PulseEntry&) { return position == wanted; };
}

std::string nothing_cancelled(const std::string& id, const CancelChoice& choice) {
  if (choice.all) return fmt::format("Failed to cancel: agent {} has no pending pulse", id);
  if (choice.match) {
    return fmt::format("Failed to cancel: no pending pulse of agent {} contains {}", id, compact(Json(*choice.match)));
  }
  return fmt::format("Failed to cancel: agent {} has no pending pulse at index {}", id, *choice.index);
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

}  // namespace

// "<epoch>" (may be negative) or "+<n>", "+<n>s", "+<n>m", "+<n>h" from now.
std::optional<std::int64_t> parse_when(std::string_view text, std::int64_t now) {
  if (text.empty() || text[0] != '+') return parse_int64(text);
  text.remove_prefix(1);
  std::int64_t unit = 1;
  if (!text.empty() && (text.back() == 's' || text.back() == 'm' || text.back() == 'h')) {
    unit = text.back() == 'h' ? 3600 : text.back() == 'm' ? 60 : 1;
    text.remove_suffix(1);
  }
  if (text.empty() || text[0] == '-' || text[0] == '+') return std::nullopt;
  auto n = parse_int64(text);
  std::int64_t seconds = 0;
  std::int64_t epoch = 0;
  if (!n || __builtin_mul_overflow(*n, unit, &seconds) || __builtin_add_overflow(now, seconds, &epoch)) {
    return std::nullopt;
  }
  return epoch;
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

Status check_agent_id(std::string_view id) { return validate_agent_id(id); }

Status check_utf8(std::string_view text, std::string_view what) {
  if (is_valid_utf8(text)) return Status::Ok();
  return Error{fmt::format("Failed to accept {}: it is not valid UTF-8", what)};
}

Result<std::int64_t> read_when(std::string_view when, std::int64_t now) {
  if (auto epoch = parse_when(when, now)) return *epoch;
  return Error{fmt::format("Failed to read <when> \"{}\": expected an epoch second or +N[s|m|h]", when)};
}

Status check_cancel_choice(const CancelChoice& choice) {
  int given = (choice.index ? 1 : 0) + (choice.match ? 1 : 0) + (choice.all ? 1 : 0);
  if (given != 1) return Error{"Failed to read what to cancel: give one of <index>, --match <text> or --all"};
  if (choice.match) {
    if (auto utf8 = check_utf8(*choice.match, "the --match text"); !utf8) return utf8;
    if (choice.match->empty()) return Error{"Failed to read --match: the text is empty (use --all for every pulse)"};
  }
  if (choice.index && *choice.index == 0) {
    return Error{"Failed to read <index> \"0\": expected a position from 1 as 'yalo pulses' prints it"};
  }
  return Status::Ok();
}

Status check_held_choice(const HeldChoice& choice, std::string_view verb) {
  if (choice.all == choice.index.has_value()) {
    return Error{fmt::format("Failed to read what to {}: give one of <index> or --all", verb)};
  }
  if (choice.index && *choice.index == 0) {
    return Error{"Failed to read <index> \"0\": expected a position from 1 as 'yalo held' prints it"};
  }
  return Status::Ok();
}

std::string_view outcome_name(SendOutcome outcome) { return outcome == SendOutcome::kSent ? "sent" : "queued"; }

Result<SendOutcome> send_message(const std::string& to, const std::string& text, const std::string& from) {
  auto yalorium = yalorium_dir();
  auto row = find_agent(yalorium, to);
  // A killed agent leaves its row behind, and the port it names may belong to
  // another process by now: only a living agent gets the frame; for any other
  // the message waits in the spool for the agent's next start.
  ConnectionMark mark;
  if (row && *row && platform::process_alive((*row)->pid) && listener_is_agents(**row)) {
    if (send_frame((*row)->address, delivery_text(from, text), kConnectTimeoutMs, &mark)) return SendOutcome::kSent;
  }
  // A frame that reached the agent may have been stored although no receipt
  // came (the agent died before it could close): stored once all the same.
  Status queued = Status::Ok();
  if (mark.key.empty()) {
    queued = enqueue(to, from, text, yalorium);
  } else if (auto once = enqueue_once(to, from, text, yalorium, mark); !once) {
    queued = once.error();
  }
  if (!queued) return Error{"Failed to queue the message: " + queued.error().message};
  return SendOutcome::kQueued;
}

Status set_pulse(std::string_view id, std::int64_t epoch, std::string_view message) {
  return add_pulse(id, epoch, message);
}

Result<std::vector<NumberedPulse>> pending_pulses(std::string_view id) {
  // A look leaves no trace: nothing is made for an agent nothing is kept for.
  if (!existing_pulses_dir()) return std::vector<NumberedPulse>{};
  auto pulses = list_pulses(id);
  if (!pulses) return pulses.error();
  std::vector<NumberedPulse> numbered;
  for (std::size_t i = 0; i < pulses->size(); ++i) numbered.push_back({i + 1, (*pulses)[i]});
  return numbered;
}

Result<std::vector<NumberedPulse>> cancel_pending_pulses(const std::string& id, const CancelChoice& choice) {
  auto select = selector_of(choice);
  std::vector<std::size_t> positions;  // of the removed pulses, as pending_pulses numbered them
  auto removed = cancel_pulses(id, [&](std::size_t position, const PulseEntry& pulse) {
    if (!select(position, pulse)) return false;
    positions.push_back(position);
    return true;
  });
  if (!removed) return Error{"Failed to cancel: " + removed.error().message};
  if (removed->empty()) return Error{nothing_cancelled(id, choice)};
  std::vector<NumberedPulse> numbered;
  for (std::size_t i = 0; i < removed->size(); ++i) numbered.push_back({positions[i], (*removed)[i]});
  return numbered;
}

Result<std::vector<SpoolRow>> peek_messages(std::string_view id) {
  if (!existing_perch_dir(id)) return std::vector<SpoolRow>{};
  auto rows = peek_undelivered(id, yalorium_dir());
  if (!rows) return Error{"Failed to read the spool: " + rows.error().message};
  return rows;
}

Result<std::vector<HistoryRow>> message_history(std::string_view id, std::optional<std::int64_t> limit) {
  if (!existing_perch_dir(id)) return std::vector<HistoryRow>{};
  auto rows = spool_history(id, yalorium_dir(), limit);
  if (!rows) return Error{"Failed to read the spool: " + rows.error().message};
  return rows;
}

Result<std::vector<AgentListing>> list_registered_agents() {
  auto rows = list_agents(yalorium_dir());
  if (!rows) return Error{"Failed to read the registry: " + rows.error().message};
  std::vector<AgentListing> listed;
  for (auto& row : *rows) {
    bool alive = platform::process_alive(row.pid);
    listed.push_back({std::move(row), alive});
  }
  return listed;
}

Status stop_agent(const std::string& id) {
  const auto perch = perch_or_stop(id);
  if (!path_exists(perch.dir)) return Error{fmt::format("Failed to request a stop: no perch for agent {}", id)};
  // A marker left for an agent that does not run would end the next agent
  // started for this perch at once.
  if (!agent_running(id, perch.info)) return Error{fmt::format("Failed to request a stop: agent {} is not running", id)};
  // The write's own result: the agent may see the marker and remove it
  // before a later look at the path would find it.
  if (auto written = request_stop(perch); !written) {
    return Error{fmt::format("Failed to request a stop of agent {}: {}", id, written.error().message)};
  }
  return Status::Ok();
}

Result<std::vector<HeldFrame>> held_frames(std::string_view id) {
  auto frames = list_held(id, yalorium_dir());
  if (!frames) return Error{"Failed to read the held frames: " + frames.error().message};
  return frames;
}

namespace {

using HeldTaker = Result<std::vector<HeldFrame>> (*)(std::string_view, const std::filesystem::path&,
                                                     std::optional<std::size_t>);

Result<std::vector<HeldFrame>> take_held_frames(std::string_view verb, std::string_view id, const HeldChoice& choice,
                                                HeldTaker take) {
  auto taken = take(id, yalorium_dir(), choice.index);
  if (!taken) return Error{fmt::format("Failed to {}: {}", verb, taken.error().message)};
  if (taken->empty()) {
    return Error{choice.index ? fmt::format("Failed to {}: agent {} has no held frame at index {}", verb, id, *choice.index)
                              : fmt::format("Failed to {}: agent {} has no held frame", verb, id)};
  }
  return taken;
}

}  // namespace

Result<std::vector<HeldFrame>> release_held_frames(std::string_view id, const HeldChoice& choice) {
  return take_held_frames("release", id, choice, release_held);
}

Result<std::vector<HeldFrame>> discard_held_frames(std::string_view id, const HeldChoice& choice) {
  return take_held_frames("discard", id, choice, discard_held);
}

Json pulse_json(const NumberedPulse& numbered) {
  const auto& pulse = numbered.pulse;
  return {{"index", numbered.position},
          {"epoch", pulse.epoch},
          {"due", or_null(local_iso_time_of(pulse.epoch))},
          {"message", pulse.message},
          {"purpose", or_null(pulse.purpose)}};
}

Json spool_row_json(const SpoolRow& row) {
  return {{"id", row.id}, {"from_id", row.from_id}, {"body", row.body}, {"created_at", row.created_at}};
}

Json history_json(const HistoryRow& history) {
  Json line = spool_row_json(history.row);
  line["delivered"] = history.delivered;
  return line;
}

Json agent_json(const AgentListing& listing) {
  const auto& row = listing.row;
  return {{"id", row.id}, {"address", row.address}, {"pid", row.pid}, {"started", row.started}, {"alive", listing.alive}};
}

// The sender id of a held frame is only what the frame says: nobody could
// tell who wrote it. "claimed_from" says so; "from_id" carries the same
// claim for callers that read the field under its queue's name.
Json held_json(const HeldFrame& frame) {
  return {{"index", frame.index},
          {"claimed_from", frame.from_id},
          {"from_id", frame.from_id},
          {"body", frame.body},
          {"created_at", frame.created_at}};
}

std::optional<std::string> started_iso(std::string_view started) {
  if (started.size() < 21 || started[19] != ' ') return std::nullopt;
  const std::string_view fields = started.substr(0, 19);
  const std::string_view label = started.substr(20);
  auto number = [&](std::size_t at, std::size_t digits) -> std::optional<int> {
    int value = 0;
    for (std::size_t i = at; i < at + digits; ++i) {
      if (fields[i] < '0' || fields[i] > '9') return std::nullopt;
      value = value * 10 + (fields[i] - '0');
    }
    return value;
  };
  auto year = number(0, 4), month = number(5, 2), day = number(8, 2);
  auto hour = number(11, 2), minute = number(14, 2), second = number(17, 2);
  if (!year || !month || !day || !hour || !minute || !second || fields[4] != '-' || fields[7] != '-' ||
      fields[10] != ' ' || fields[13] != ':' || fields[16] != ':' || *month < 1 || *month > 12 || *day < 1 ||
      *day > 31 || *hour > 23 || *minute > 59 || *second > 60) {
    return std::nullopt;
  }
  std::string iso(fields);
  iso[10] = 'T';
  if (label == "PST") return iso + "-08:00";
  if (label == "PDT") return iso + "-07:00";
  if (label != "PT") return std::nullopt;
  // The fields as if they were UTC, then shifted by this zone's offset near
  // that moment (once more when the shift crossed a change of offset).
  const std::int64_t as_utc = days_from_civil(*year, static_cast<unsigned>(*month), static_cast<unsigned>(*day)) * 86400 +
                              *hour * 3600 + *minute * 60 + *second;
  std::int64_t epoch = as_utc - platform::local_time(static_cast<std::time_t>(as_utc)).utc_offset_secs;
  epoch = as_utc - platform::local_time(static_cast<std::time_t>(epoch)).utc_offset_secs;
  return local_iso_time_of(epoch);
}

std::string compact(const Json& value) { return output_json(value); }

}  // namespace mav::ops
