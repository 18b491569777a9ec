// A pulse: a message the agent stores in its own spool once its second has
// come. This holds the one record of a pending pulse, its JSON element form
// as the pulse file and the crash record carry it, and the clock in whole
// seconds that says when a pulse is due. The pulse modules build on it:
// pulse_file (the file of pending pulses), pulse_crash_record (what a firing
// leaves behind for the next one) and pulse_firing (due pulses into the
// spool).
//
// Thread-safety: plain values and pure functions, except that now_secs reads
// the system clock.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace mav {

struct PulseEntry {
  std::int64_t epoch = 0;  // due at this second since 1970
  std::string message;
  // Written by add_pulse for the commands that list pulses; the agent's
  // rewrite of the file leaves it out, so it never matters for firing.
  std::optional<std::string> purpose = std::nullopt;  // a brace list may name when and what only
  bool operator==(const PulseEntry&) const = default;
};

// Whole seconds since 1970 from the system clock (fatal before 1970).
std::uint64_t now_secs();

// An element yields an entry only when it is an object with an integer
// "epoch" in the signed 64-bit range and a string "message"; a "purpose" is
// taken when it is a string, and every other member is ignored.
std::optional<PulseEntry> pulse_from_json(const nlohmann::ordered_json& element);
// {"epoch","message"} and "purpose" after them when there is one.
nlohmann::ordered_json pulse_to_json(const PulseEntry& entry);

}  // namespace mav
