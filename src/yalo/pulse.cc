/*
 * Converts pending pulses between JSON elements and PulseEntry values; an unusable element gives
 * an absent result, which lets callers either skip it or reject the whole record.
 */
#include "yalo/pulse.h"

#include <limits>

#include "common/yalorium.h"

namespace mav {

using json = nlohmann::ordered_json;

std::uint64_t now_secs() { return static_cast<std::uint64_t>(unix_now_secs()); }

std::optional<PulseEntry> pulse_from_json(const json& element) {
  if (!element.is_object()) return std::nullopt;
  auto epoch = element.find("epoch");
  auto message = element.find("message");
  if (epoch == element.end() || message == element.end() || !message->is_string()) return std::nullopt;
  PulseEntry entry;
  // Tested first because is_number_integer also holds for unsigned values: 9223372036854775808
  // would otherwise skip the range check and turn into a negative epoch.
  if (epoch->is_number_unsigned()) {
    auto u = epoch->get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    entry.epoch = static_cast<std::int64_t>(u);
  } else if (epoch->is_number_integer()) {
    entry.epoch = epoch->get<std::int64_t>();
  } else {
    return std::nullopt;
  }
  entry.message = message->get<std::string>();
  if (auto purpose = element.find("purpose"); purpose != element.end() && purpose->is_string()) {
    entry.purpose = purpose->get<std::string>();
  }
  return entry;
}

json pulse_to_json(const PulseEntry& entry) {
  json object = json::object();
  object["epoch"] = entry.epoch;
  object["message"] = entry.message;
  // Left out rather than written as null, so the element keeps to two members and reads back as an
  // equal entry.
  if (entry.purpose) object["purpose"] = *entry.purpose;
  return object;
}

}  // namespace mav
