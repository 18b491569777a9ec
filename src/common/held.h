// Frames kept aside: what a peer sent on a connection it had already closed
// by the time the agent looked up the user behind it. Such a frame is read
// (the protocol lets every sender close right after its frame) but can be
// neither delivered (its sender's user is unknown, and it may be another
// user) nor refused (nobody is left to learn of it). It waits in the table
// `held` of the agent's spool, which older executables do not read, until
// the user releases it into the queue or discards it.
//
// The table is bounded per agent, so another user cannot fill the disk
// through it: beyond kMaxHeldFrames frames or kMaxHeldBytes bytes a frame is
// refused as another user's would be. The table is the spool's (Spool's held
// frames); the functions here name the agent by id and run on a connection
// of their own, except where they are given the agent's own `Spool`.
//
// Thread-safety: as the spool: any thread of any process; SQLite arbitrates.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "common/spool.h"

namespace mav {

// Keeps one frame's sender id and body, unless that would pass the bound.
Result<HoldOutcome> hold_frame(std::string_view id, std::string_view from_id, std::string_view body,
                               const std::filesystem::path& yalorium);

// The agent's side: keeps a raw frame aside (its "__REPLY_TO__:" line split
// off as for queued messages) and says so on standard error, or warns that it
// was refused. An error when it was not kept.
Status hold_frame_from_closed_peer(std::string_view id, const std::string& frame,
                                   const std::filesystem::path& yalorium);
// The same into the spool the agent holds.
Status hold_frame_from_closed_peer(Spool& spool, const std::string& frame);

// Every held frame, oldest first. An agent without a spool gets none made.
Result<std::vector<HeldFrame>> list_held(std::string_view id, const std::filesystem::path& yalorium);

// The frame at `index` (from 1, as list_held numbers them), or every frame
// when absent. Release moves them into the queue of undelivered messages and
// discard removes them, each in one transaction; both return the frames they
// took, none when nothing matched.
Result<std::vector<HeldFrame>> release_held(std::string_view id, const std::filesystem::path& yalorium,
                                            std::optional<std::size_t> index);
Result<std::vector<HeldFrame>> discard_held(std::string_view id, const std::filesystem::path& yalorium,
                                            std::optional<std::size_t> index);

}  // namespace mav
