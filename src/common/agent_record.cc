/*
 * Converts an agent's record to and from JSON text, reads or replaces the pid in a record file,
 * and searches a process table for the host. Parsing has two stages: parse_info reduces the object
 * or array form to nine value pointers in the order of kFields, then record_from checks them and
 * copies them into an InfoJson. The two file functions build on parse_info, so a record that fails
 * a check yields no pid and is not rewritten. The host search stands apart; it works only on
 * process entries.
 */
#include "common/agent_record.h"

#include <array>
#include <set>

#include <nlohmann/json.hpp>

#include "common/console.h"
#include "base/text.h"
#include "platform/fs.h"

namespace mav {
namespace {

using json = nlohmann::ordered_json;

// Indexed by the numeric value of PerchState, so the order must match the enumerators: kPsyche is
// 3 and element 3 is "psyche". A new state goes at the same position in both.
constexpr std::array<std::string_view, 7> kStateNames = {"listener", "capsule", "live",   "psyche",
                                                         "spine",    "touch",   "working"};
// The order carries meaning: it is the order of values in the array form, record_from addresses
// fields by these indexes, and the first six are required while the last three are optional.
constexpr std::array<std::string_view, 9> kFields = {"yalo_id", "started",    "mode",      "pid",     "session_id",
                                                     "state",   "parent_pid", "parent_id", "agent_id"};

Error parse_error(const std::string& what) { return Error{"Failed to parse info.json: " + what}; }

Error invalid_type(std::string_view key, const char* expected) {
  return parse_error("invalid type for `" + std::string(key) + "`, expected " + expected);
}

Result<std::string> text_field(const json& value, std::string_view key) {
  if (!value.is_string()) return invalid_type(key, "a string");
  return value.get<std::string>();
}

// A number written with a minus sign is read as signed, "-0" included; like
// `parent_pid`, a pid takes only digits, so "-0" is refused, not read as 0.
Result<PidValue> pid_field(const json& value) {
  // The range is tested on the 64-bit value because the cast would wrap: 4294967296 is refused
  // instead of becoming 0. A number such as 12.0 is refused too, since it parses as floating
  // point.
  if (value.is_number_unsigned() && value.get<std::uint64_t>() <= UINT32_MAX) {
    return PidValue(static_cast<std::uint32_t>(value.get<std::uint64_t>()));
  }
  // Any text is accepted, even digits: "123" stays a text, so read_info_pid reports no pid for it.
  if (value.is_string()) return PidValue(value.get<std::string>());
  return parse_error("data did not match any variant of untagged enum PidValue");
}

Result<PerchState> state_field(const json& value) {
  if (!value.is_string()) return invalid_type("state", "enum PerchState");
  auto state = parse_perch_state(value.get<std::string>());
  if (!state) return parse_error("unknown variant `" + value.get<std::string>() + "` of enum PerchState");
  return *state;
}

// A null and a missing member both come out as absent, because record_from passes a null for what
// was not given. Unlike `pid`, a text is refused here.
Result<std::optional<std::uint32_t>> optional_pid_field(const json& value) {
  if (value.is_null()) return std::optional<std::uint32_t>();
  if (value.is_number_unsigned() && value.get<std::uint64_t>() <= UINT32_MAX) {
    return std::optional<std::uint32_t>(static_cast<std::uint32_t>(value.get<std::uint64_t>()));
  }
  return invalid_type("parent_pid", "u32");
}

Result<std::optional<std::string>> optional_text_field(const json& value, std::string_view key) {
  if (value.is_null()) return std::optional<std::string>();
  if (!value.is_string()) return invalid_type(key, "a string");
  return std::optional<std::string>(value.get<std::string>());
}

// Builds the record from the nine values in field order; `values[i]` is null
// for a member that was not given.
Result<InfoJson> record_from(const std::array<const json*, 9>& values) {
  static const json kNull;
  // Tests only whether a member was given. A required member written as null passes this loop and
  // is refused by its type check below.
  for (std::size_t i = 0; i < 6; ++i) {
    if (values[i] == nullptr) return parse_error("missing field `" + std::string(kFields[i]) + "`");
  }
  auto at = [&](std::size_t i) -> const json& { return values[i] != nullptr ? *values[i] : kNull; };
  InfoJson info;
  auto yalo_id = text_field(at(0), kFields[0]);
  auto started = text_field(at(1), kFields[1]);
  auto mode = text_field(at(2), kFields[2]);
  auto pid = pid_field(at(3));
  auto session = text_field(at(4), kFields[4]);
  auto state = state_field(at(5));
  auto parent_pid = optional_pid_field(at(6));
  auto parent_id = optional_text_field(at(7), kFields[7]);
  auto agent_id = optional_text_field(at(8), kFields[8]);
  // The list is in field order, so with several bad values the earliest field is reported: a bad
  // `mode` and a bad `state` give the error for `mode`. The dereferences below rely on this loop
  // having returned on any error.
  for (const Error* e : {yalo_id ? nullptr : &yalo_id.error(), started ? nullptr : &started.error(),
                         mode ? nullptr : &mode.error(), pid ? nullptr : &pid.error(),
                         session ? nullptr : &session.error(), state ? nullptr : &state.error(),
                         parent_pid ? nullptr : &parent_pid.error(), parent_id ? nullptr : &parent_id.error(),
                         agent_id ? nullptr : &agent_id.error()}) {
    if (e != nullptr) return *e;
  }
  info.yalo_id = *yalo_id;
  info.started = *started;
  info.mode = *mode;
  info.pid = *pid;
  info.session_id = *session;
  info.state = *state;
  info.parent_pid = *parent_pid;
  info.parent_id = *parent_id;
  info.agent_id = *agent_id;
  return info;
}

}  // namespace

std::string_view perch_state_name(PerchState state) { return kStateNames[static_cast<std::size_t>(state)]; }

std::optional<PerchState> parse_perch_state(std::string_view name) {
  for (std::size_t i = 0; i < kStateNames.size(); ++i) {
    // The match is exact, so "Live" gives no state.
    if (kStateNames[i] == name) return static_cast<PerchState>(i);
  }
  return std::nullopt;
}

// Starts a record with a numeric pid and the current time in `started`; parent_id and agent_id
// stay absent unless the caller sets them afterwards.
InfoJson InfoJson::create(std::string_view id, std::string_view mode, std::uint32_t pid,
                          std::string_view session_id, PerchState state, std::optional<std::uint32_t> host_pid) {
  InfoJson info;
  info.yalo_id = std::string(id);
  info.started = pacific_timestamp();
  info.mode = std::string(mode);
  info.pid = pid;
  info.session_id = std::string(session_id);
  info.state = state;
  info.parent_pid = host_pid;
  return info;
}

Result<std::string> serialize_info(const InfoJson& info) {
  // The ordered JSON type keeps insertion order, so the sequence of assignments below is the order
  // of members in the text.
  json out = json::object();
  out["yalo_id"] = info.yalo_id;
  out["started"] = info.started;
  out["mode"] = info.mode;
  if (const auto* number = std::get_if<std::uint32_t>(&info.pid)) {
    out["pid"] = *number;
  } else {
    out["pid"] = std::get<std::string>(info.pid);
  }
  out["session_id"] = info.session_id;
  out["state"] = std::string(perch_state_name(info.state));
  if (info.parent_pid) out["parent_pid"] = *info.parent_pid;
  if (info.parent_id) out["parent_id"] = *info.parent_id;
  if (info.agent_id) out["agent_id"] = *info.agent_id;
  // dump() throws when a string is not valid UTF-8; the catch turns that into an error result for
  // the caller.
  try {
    return out.dump();
  } catch (const json::exception& e) {
    return Error{std::string("Failed to serialize info.json: ") + e.what()};
  }
}

Result<InfoJson> parse_info(std::string_view text) {
  bool duplicate = false;
  std::set<std::string> seen;
  auto detect_duplicates = [&](int depth, json::parse_event_t event, json& parsed) {
    // Depth 1 means a key of the outermost object: repeats inside nested values do not count, but
    // a repeated unknown key does. This has to be noticed during parsing, since the finished
    // object holds one value per key.
    if (event == json::parse_event_t::key && depth == 1 && !seen.insert(parsed.get<std::string>()).second) {
      duplicate = true;
    }
    return true;
  };
  json parsed = json::parse(text.begin(), text.end(), detect_duplicates, /*allow_exceptions=*/false);
  if (parsed.is_discarded()) return parse_error("not valid JSON");
  std::array<const json*, 9> values{};
  if (parsed.is_object()) {
    if (duplicate) return parse_error("duplicate field");
    for (std::size_t i = 0; i < kFields.size(); ++i) {
      auto it = parsed.find(std::string(kFields[i]));
      // These pointers refer into `parsed`, which must stay alive and unchanged until record_from
      // has copied the values.
      if (it != parsed.end()) values[i] = &*it;
    }
  } else if (parsed.is_array()) {
    // With positions in place of names, nothing can be left out: an absent optional has to be
    // written as null to keep the length at nine.
    if (parsed.size() != 9) {
      return parse_error("invalid length " + std::to_string(parsed.size()) +
                         ", expected struct InfoJson with 9 elements");
    }
    for (std::size_t i = 0; i < 9; ++i) values[i] = &parsed[i];
  } else {
    return parse_error("invalid type, expected struct InfoJson");
  }
  return record_from(values);
}

std::optional<std::uint32_t> read_info_pid(const std::filesystem::path& info_path) {
  auto text = platform::read_file(info_path);
  if (!text) return std::nullopt;
  auto info = parse_info(*text);
  if (!info) return std::nullopt;
  if (const auto* number = std::get_if<std::uint32_t>(&info->pid)) return *number;
  return std::nullopt;
}

// After a successful write, read_info_pid finds no pid in the record. The text is rebuilt from the
// InfoJson, so unknown keys are dropped and an array form comes back as an object. If reading,
// parsing or serializing fails, the file is left as it was.
void mark_info_busy(const std::filesystem::path& info_path) {
  auto text = platform::read_file(info_path);
  if (!text) return;
  auto info = parse_info(*text);
  if (!info) return;
  info->pid = std::string("BUSY");
  auto serialized = serialize_info(*info);
  if (!serialized) return;
  (void)platform::write_private_file(info_path, *serialized);
}

// With self 50, parent 40 "bash" and grandparent 30 "Claude.exe", the result is 30; if 30 had
// another name and no further ancestor matched, it would be 40.
std::optional<std::uint32_t> find_host_pid_in(const std::vector<platform::ProcessEntry>& table,
                                              std::uint32_t self) {
  std::unordered_map<std::uint32_t, const platform::ProcessEntry*> by_pid;
  // The map points into `table` instead of copying entries; if a pid occurs twice, the later entry
  // wins.
  for (const auto& entry : table) by_pid[entry.pid] = &entry;
  std::set<std::uint32_t> visited;
  std::optional<std::uint32_t> first_parent;
  std::uint32_t current = self;
  for (int step = 0; step < 10; ++step) {
    // Parent links can form a loop when pids are reused, so the climb ends at a pid it has already
    // visited.
    if (!visited.insert(current).second) break;
    auto it = by_pid.find(current);
    if (it == by_pid.end()) break;
    std::uint32_t parent = it->second->parent_pid;
    if (parent == 0) break;
    // Recorded before the parent is looked up, so a parent without an entry in the table still
    // serves as the fallback.
    if (!first_parent) first_parent = parent;
    if (auto p = by_pid.find(parent); p != by_pid.end()) {
      // Lower-casing ASCII suffices here: no non-ASCII character lower-cases
      // to one of the letters of "claude".
      if (ascii_lower(p->second->name).rfind("claude", 0) == 0) return parent;
    }
    current = parent;
  }
  return first_parent;
}

std::optional<std::uint32_t> find_host_pid() {
  // The walk's ten steps need this process and ten of its ancestors.
  auto table = platform::process_lineage(platform::current_pid(), 11);
  if (!table) return std::nullopt;
  return find_host_pid_in(*table, platform::current_pid());
}

}  // namespace mav
