// Whom the agent trusts on its loopback port: the processes of its own user
// only. Any local account can connect to a loopback port, and what reaches
// the agent is handed to its host as a peer's message, so every connection
// is judged by the user behind its other end before a byte is read; a
// sender likewise judges the listening socket before it writes.
//
// Thread-safety: pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "common/result.h"
#include "platform/platform.h"

namespace mav {

enum class Trust {
  kOwn,      // the agent's own user (and the expected process, where one is known)
  kOther,    // another user, or another process than the expected one
  kUnknown,  // the owner, or the agent's own user, could not be found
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

}  // namespace mav
