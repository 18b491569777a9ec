// The agent's poll loop, `run_poll`: start-up (duplicate check, perch reset,
// info.json and status, initial drain, listener, start-up pulse scan), the
// iteration (pulse-file watch, pulse trigger, 5-minute delivery timer, stop
// and hand-off checks, one bounded wait for a peer frame, due pulses, idle
// delivery) and every way out. The loop publishes its listener's address in
// the registry and, at every way out, closes the two through `Presence`.
//
// Where the agent must end its process (a stop, a duplicate, a hand-off),
// `run_poll` returns the exit code instead of exiting, after flushing
// standard output; the `yalo poll` command then ends the process with it, and
// an agent on a thread of a test process simply ends its thread.
//
// Thread-safety: `run_poll` runs on its caller's thread and shares only the
// stop flag with the interrupt handler. Several agents may run in one
// process; only the first installs the interrupt handler.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/handoff.h"
#include "common/listener.h"
#include "common/registry.h"

namespace mav {

struct PollArgs {
  std::string id;
  std::string mode;
  bool force = false;
  bool live = false;
  bool psyche = false;  // wins over live
  std::uint64_t poll_ms = 500;
  std::optional<std::string> session_id;
  std::optional<std::uint64_t> trigger_secs;
  // The trigger's time in milliseconds; wins over trigger_secs. Set only in
  // a hand-off child, from the time its parent had left.
  std::optional<std::uint64_t> trigger_ms;
  // Messages queued while the host is busy are delivered after this long at
  // the latest. The command line takes it from MAV_DELIVERY_TIMER_MS (faults.h)
  // when set; in-process tests set it here.
  std::chrono::milliseconds delivery_timer = std::chrono::minutes(5);
  // An idle agent skips the drain while its spool is unchanged since a drain
  // found nothing there; after this long it drains anyway.
  std::chrono::milliseconds unchanged_spool_recheck = std::chrono::seconds(10);
  // Counts the loop's finished iterations, so a test can wait until the loop
  // has seen a change.
  std::atomic<std::uint64_t>* iterations = nullptr;
};

struct PollOutcome {
  // Absent when the loop ended normally (a delivery, the pulse trigger or the
  // delivery timer); else the code the agent's process must end with.
  std::optional<int> exit_code;
};

PollOutcome run_poll(const PollArgs& args);

// How the agent stops being reachable. kRetire: it goes on to a delivery or
// ends, and its info.json is marked "BUSY". kUnregister: it ends or hands off
// and leaves info.json as it is. kAbandon: its process ends at once (a
// deferred hand-off), leaving the registry row and info.json as they are.
enum class Closing { kRetire, kUnregister, kAbandon };

// The agent as its peers reach it: its listener and the registry row naming
// the listener's address, closed together in one order. The row goes first,
// so no new sender finds the agent; then the listener stores what is already
// waiting and closes its socket (a sender that connects in between meets a
// refusal or a reset and queues the message itself); then info.json is
// marked. Dropped while open, it retires.
class Presence {
 public:
  Presence(Listener listener, Registration row, std::filesystem::path info);
  Presence(const Presence&) = delete;
  Presence& operator=(const Presence&) = delete;
  ~Presence();

  // Once only; later calls do nothing.
  void close(Closing how);
  Listener& listener() { return listener_; }
  bool closed() const { return closed_; }

 private:
  Listener listener_;
  Registration row_;
  std::filesystem::path info_;
  bool closed_ = false;
};

// Flushes standard output and error and ends the process at once.
[[noreturn]] void end_process(int code);

// True when YALO_HANDOFF_CHILD is set (any value, the empty one included):
// the duplicate check is off.
bool is_handoff_child();
// True when the environment holds MAV_TRAMPOLINE_GUARD, spelt exactly so,
// with the value "1" that a hand-off writes: the agent was started as a
// hand-off child and hands off no further. Unlike YALO_HANDOFF_CHILD, whose
// set value only turns off the duplicate check, no inherited variable of
// another letter case or value passes for it.
bool started_by_handoff(const EnvironmentList& environment);
// Registers the console interrupt handler for `flag`; only the first call in
// a process succeeds.
bool install_stop_handler(const std::shared_ptr<std::atomic<bool>>& flag);

// The instant to wait until: one poll slice from `now`, or earlier the
// moment the next pulse's second begins on the wall clock (`wall_now` read
// with its fraction at the same moment as `now`), never before it. Epochs
// near the limits of a 64-bit number count as far in the future.
std::chrono::steady_clock::time_point wait_deadline(std::chrono::steady_clock::time_point now,
                                                    std::chrono::system_clock::time_point wall_now,
                                                    std::uint64_t poll_ms, std::optional<std::int64_t> next_epoch);
// The same from the clocks as they read now.
std::chrono::steady_clock::time_point wait_deadline(std::uint64_t poll_ms, std::optional<std::int64_t> next_epoch);

// `args` with the settings a hand-off parent left in `environment`, where it
// marks a hand-off child (`started_by_handoff`); else `args` unchanged. A
// setting whose text does not read is left as the command line gave it.
PollArgs with_handoff_settings(const PollArgs& args, const EnvironmentList& environment);

}  // namespace mav
