#include "platform/kill_point.h"

#include "platform/faults.h"
#include "platform/process.h"

namespace mav {

std::string_view kill_point_name(KillPoint point) {
  for (const auto& entry : kKillPoints) {
    if (entry.point == point) return entry.name;
  }
  return {};
}

std::optional<KillPoint> kill_point_named(std::string_view name) {
  for (const auto& entry : kKillPoints) {
    if (entry.name == name) return entry.point;
  }
  return std::nullopt;
}

void kill_point(KillPoint point) {
  // Read once: the switch is for tests, and a point must cost nothing when
  // it is off.
  static const std::optional<KillPoint> chosen = [] {
    auto text = faults::kill_at();
    return text ? kill_point_named(*text) : std::nullopt;
  }();
  if (chosen == point) platform::kill_current_process();
}

}  // namespace mav
