// Whom the agent trusts on its loopback port: the processes of its own user
// only. Any local account can connect to a loopback port, and what reaches
// the agent is handed to its host as a peer's message, so every connection
// is judged by the user behind its other end before a byte is read; a
// sender likewise judges the listening socket before it writes. A peer that
// had closed its end before it could be looked up can no longer be told
// apart: it is neither trusted nor taken for another user (its frame is kept
// aside for the user to release).
//
// Thread-safety: pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/result.h"
#include "platform/net.h"
#include "platform/process.h"

namespace mav {

enum class Trust {
  kOwn,      // the agent's own user (and the expected process, where one is known)
  kOther,    // another user, or another process than the expected one
  kUnknown,  // the owner, or the agent's own user, could not be found
  kClosed,   // the peer's end was already closed, so no user can be told behind it
};

struct Judgement {
  Trust trust = Trust::kUnknown;
  std::string reason;  // why the socket is not trusted; empty when it is
};

// Judges a socket by its owner as the platform found it. `expected_pid`, when
// given, is the process that must hold the socket; it counts only where the
// platform tells the owning process. Anything that cannot be told is unknown,
// and unknown is never trusted.
Judgement judge_socket_owner(const Result<platform::UserId>& own, const Result<platform::SocketOwner>& owner,
                             std::optional<std::uint32_t> expected_pid = std::nullopt);

// Judges the other end of an accepted connection as the platform found it
// (`Socket::peer_owner`): as judge_socket_owner, and kClosed when that end
// was already closed.
Judgement judge_peer(const Result<platform::UserId>& own,
                     const Result<std::optional<platform::SocketOwner>>& peer);

}  // namespace mav
