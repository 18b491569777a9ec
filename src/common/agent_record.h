// The agent record: `info.json` in a perch (`InfoJson` with `PidValue` and
// `PerchState`) in its exact compact JSON form, reading the live pid out of
// it, and marking it "BUSY".
//
// Host discovery (an ancestor whose executable name begins with "claude")
// lives here too: the host's pid is written nowhere but in this record (its
// `parent_pid`), and the process table it walks comes from platform/process.h.
//
// Readers treat every failure as "no record"; nothing here prints.
//
// Thread-safety: pure functions over values and files; the record file has
// no lock, and a partly written file reads as no record.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "base/result.h"
#include "platform/process.h"

namespace mav {

// A process id (Number) or a marker text such as "BUSY" (Text).
using PidValue = std::variant<std::uint32_t, std::string>;

enum class PerchState { kListener, kCapsule, kLive, kPsyche, kSpine, kTouch, kWorking };

std::string_view perch_state_name(PerchState state);
std::optional<PerchState> parse_perch_state(std::string_view name);

struct InfoJson {
  std::string yalo_id;
  std::string started;
  std::string mode;
  PidValue pid;
  std::string session_id;
  PerchState state = PerchState::kListener;
  std::optional<std::uint32_t> parent_pid;
  std::optional<std::string> parent_id;
  std::optional<std::string> agent_id;

  static InfoJson create(std::string_view id, std::string_view mode, std::uint32_t pid,
                         std::string_view session_id, PerchState state, std::optional<std::uint32_t> host_pid);
  bool operator==(const InfoJson&) const = default;
};

// Compact JSON, members in field order, absent optionals left out.
Result<std::string> serialize_info(const InfoJson& info);
// The object form (any member order, unknown keys skipped, null optionals
// absent, a repeated key refused) or the nine-element array form.
Result<InfoJson> parse_info(std::string_view text);

std::optional<std::uint32_t> read_info_pid(const std::filesystem::path& info_path);
void mark_info_busy(const std::filesystem::path& info_path);

// The host among the ancestors of `self` (at most ten steps up, a name that
// lower-cased begins with "claude"), else the immediate parent, else absent.
std::optional<std::uint32_t> find_host_pid_in(const std::vector<platform::ProcessEntry>& table,
                                              std::uint32_t self);
std::optional<std::uint32_t> find_host_pid();

}  // namespace mav
