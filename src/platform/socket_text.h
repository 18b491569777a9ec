// The parts of the socket code that are the same on every system: reading
// an "a.b.c.d:port" address and turning a deadline into the millisecond
// time-out that poll and WSAPoll take. net_linux.cc and net_win32.cc build on these.
//
// Thread-safety: pure functions.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace mav::platform {

struct HostPort {
  std::string host;
  std::uint16_t port = 0;
};

// The host text and the port (1 to 65535) of "<host>:<port>"; absent when
// either is missing or the port is no such number. The host is not checked.
std::optional<HostPort> split_host_port(std::string_view address);

// Milliseconds left until `deadline`: 0 once it has passed, at most INT_MAX.
int timeout_ms_until(std::chrono::steady_clock::time_point deadline);

}  // namespace mav::platform
