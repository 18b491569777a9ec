/*
 * Parses "host:port" text and turns a deadline into a wait in whole milliseconds, keeping no
 * state.
 */
#include "platform/socket_text.h"

#include <climits>

#include "base/text.h"

namespace mav::platform {

std::optional<HostPort> split_host_port(std::string_view address) {
  // The last colon splits, so "[::1]:80" gives host "[::1]", brackets kept; an empty host passes.
  auto colon = address.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto port = parse_uint64(address.substr(colon + 1));
  if (!port || *port == 0 || *port > 65535) return std::nullopt;
  return HostPort{std::string(address.substr(0, colon)), static_cast<std::uint16_t>(*port)};
}

int timeout_ms_until(std::chrono::steady_clock::time_point deadline) {
  auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
  // A passed deadline gives 0, since poll takes a negative timeout as endless.
  if (left < 0) return 0;
  if (left > INT_MAX) return INT_MAX;
  return static_cast<int>(left);
}

}  // namespace mav::platform
