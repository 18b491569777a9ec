// Named moments at which a process may be made to die on purpose: every
// durable step of every path that carries a message or a pulse. Setting
// MAV_FAULT_KILL_AT=<name> makes the process kill itself (SIGKILL, or
// TerminateProcess) the first time it reaches that point, so a test can show
// from outside that a death there loses nothing. The variable is read once;
// unset, a point costs one comparison.
//
// The list below is the one place the points are named: tests walk it, so a
// point added here without a case of its own fails them.
#pragma once

#include <array>
#include <optional>
#include <string_view>

namespace mav {

enum class KillPoint {
  kFrameRead,            // a peer's frame read, not yet stored
  kFrameStored,          // the frame committed to the spool, sender not answered
  kFrameAnswered,        // the sender answered (orderly close), host not written
  kFrameWritten,         // delivered at once: written to the host, not marked
  kFrameMarked,          // delivered at once: marked delivered
  kFrameWrittenFirst,    // delivered before storing: written to the host, not in the spool
  kFrameRecorded,        // delivered before storing: stored and marked in one commit, sender not answered
  kHeldStored,           // a frame whose sender closed early kept aside
  kHeldReleased,         // held frames moved into the spool (one commit), not reported
  kIdleSelected,         // delivery on idle: rows selected, nothing written
  kIdleWritten,          // delivery on idle: written, not marked
  kIdleMarked,           // delivery on idle: marked delivered
  kStartupSelected,      // delivery at start-up: rows selected
  kStartupWritten,       // delivery at start-up: written, not marked
  kStartupMarked,        // delivery at start-up: marked delivered
  kTimerSelected,        // delivery by the timer: rows selected
  kTimerWritten,         // delivery by the timer: written, not marked
  kTimerMarked,          // delivery by the timer: marked delivered
  kFiringStaged,         // due pulses: the firing record written
  kFiringCommitted,      // due pulses: their rows committed to the spool
  kFiringFileRewritten,  // due pulses: the pulse file rewritten without them
  kFiringRecordRemoved,  // due pulses: the firing record removed
  kHandoffLockPassed,    // hand-off: the child holds the perch's lock
  kHandoffChildStarted,  // hand-off: the child started, parent waiting
};

struct KillPointName {
  KillPoint point;
  std::string_view name;
};

inline constexpr std::array<KillPointName, 24> kKillPoints{{
    {KillPoint::kFrameRead, "frame-read"},
    {KillPoint::kFrameStored, "frame-stored"},
    {KillPoint::kFrameAnswered, "frame-answered"},
    {KillPoint::kFrameWritten, "frame-written"},
    {KillPoint::kFrameMarked, "frame-marked"},
    {KillPoint::kFrameWrittenFirst, "frame-written-first"},
    {KillPoint::kFrameRecorded, "frame-recorded"},
    {KillPoint::kHeldStored, "held-stored"},
    {KillPoint::kHeldReleased, "held-released"},
    {KillPoint::kIdleSelected, "idle-selected"},
    {KillPoint::kIdleWritten, "idle-written"},
    {KillPoint::kIdleMarked, "idle-marked"},
    {KillPoint::kStartupSelected, "startup-selected"},
    {KillPoint::kStartupWritten, "startup-written"},
    {KillPoint::kStartupMarked, "startup-marked"},
    {KillPoint::kTimerSelected, "timer-selected"},
    {KillPoint::kTimerWritten, "timer-written"},
    {KillPoint::kTimerMarked, "timer-marked"},
    {KillPoint::kFiringStaged, "firing-staged"},
    {KillPoint::kFiringCommitted, "firing-committed"},
    {KillPoint::kFiringFileRewritten, "firing-file-rewritten"},
    {KillPoint::kFiringRecordRemoved, "firing-record-removed"},
    {KillPoint::kHandoffLockPassed, "handoff-lock-passed"},
    {KillPoint::kHandoffChildStarted, "handoff-child-started"},
}};

// The name of `point` in the list above.
std::string_view kill_point_name(KillPoint point);

// The point spelt `name`, absent for none.
std::optional<KillPoint> kill_point_named(std::string_view name);

// Ends the process at once, as SIGKILL would, when MAV_FAULT_KILL_AT names
// `point`; returns otherwise.
void kill_point(KillPoint point);

}  // namespace mav
