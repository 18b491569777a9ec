/*
 * Turns environment variables into typed switches, asking platform::get_env on each call and
 * keeping no state, so a changed variable shows at the next call.
 */
#include "platform/faults.h"

#include <climits>

#include "base/text.h"
#include "platform/env.h"

namespace mav::faults {
namespace {

std::optional<std::chrono::milliseconds> milliseconds_in(const char* name) {
  auto text = platform::get_env(name);
  if (!text) return std::nullopt;
  auto ms = parse_uint64(*text);
  // Zero and values above INT_MAX are dropped like unparsable text: 250 gives 250 ms, 0 gives
  // nothing.
  if (!ms || *ms == 0 || *ms > INT_MAX) return std::nullopt;
  return std::chrono::milliseconds(*ms);
}

}  // namespace

std::optional<std::string> kill_at() { return platform::get_env("MAV_FAULT_KILL_AT"); }

// Presence alone decides, so "0" switches it on too.
bool no_watch() { return platform::get_env("MAV_FAULT_NO_WATCH").has_value(); }

std::uint64_t watch_refusals() {
  auto text = platform::get_env("MAV_FAULT_WATCH_REFUSALS");
  return text ? parse_uint64(*text).value_or(0) : 0;
}

std::optional<std::chrono::milliseconds> frame_timeout() { return milliseconds_in("MAV_FRAME_TIMEOUT_MS"); }

std::optional<std::chrono::milliseconds> delivery_timer() { return milliseconds_in("MAV_DELIVERY_TIMER_MS"); }

}  // namespace mav::faults
