// The switches through which tests, benches and scripts make a process fail
// or hurry on purpose, from outside, through its environment. This is the one
// place that reads them: the code that acts on one asks here.
//
//   MAV_FAULT_KILL_AT=<point>     the process kills itself at that point
//                                 (the points are kill_point.h's)
//   MAV_FAULT_NO_WATCH            (set to anything) the agent is refused
//                                 change notifications and waits whole slices
//   MAV_FAULT_WATCH_REFUSALS=<n>  the agent's first n tries to watch are refused
//   MAV_FRAME_TIMEOUT_MS=<ms>     the time allowed for reading one frame (a
//                                 setting the README offers users as well)
//   MAV_DELIVERY_TIMER_MS=<ms>    the agent's delivery timer
//
// Each function reads its variable when asked, so a test that starts agents
// in its own process may set a switch between them; whoever must read one
// once (a kill point, asked at every step) keeps the answer. A value that
// does not read counts as unset.
//
// Thread-safety: every function may be called from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace mav::faults {

// MAV_FAULT_KILL_AT as it is spelt.
std::optional<std::string> kill_at();
bool no_watch();
// 0 when unset.
std::uint64_t watch_refusals();
// Each absent unless a whole number of milliseconds from 1 to INT_MAX.
std::optional<std::chrono::milliseconds> frame_timeout();
std::optional<std::chrono::milliseconds> delivery_timer();

}  // namespace mav::faults
