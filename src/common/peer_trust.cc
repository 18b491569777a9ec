/*
 * Turns what the platform reports about a socket's owner into a Trust and a reason, testing
 * failures first so that kOwn is reached only when every check has passed.
 */
#include "common/peer_trust.h"

namespace mav {

Judgement judge_socket_owner(const Result<platform::UserId>& own, const Result<platform::SocketOwner>& owner,
                             std::optional<std::uint32_t> expected_pid) {
  if (!own) return {Trust::kUnknown, "own user unknown: " + own.error().message};
  if (!owner) return {Trust::kUnknown, "owner unknown: " + owner.error().message};
  if (owner->user != own.value()) return {Trust::kOther, "owned by another user (" + owner->user.name + ")"};
  // Both pids must be present to be compared; when either is missing, the matching user alone
  // decides.
  if (expected_pid && owner->pid && *owner->pid != *expected_pid) {
    return {Trust::kOther, "held by process " + std::to_string(*owner->pid) + ", not by " + std::to_string(*expected_pid)};
  }
  return {Trust::kOwn, ""};
}

Judgement judge_peer(const Result<platform::UserId>& own,
                     const Result<std::optional<platform::SocketOwner>>& peer) {
  // Tested before the closed case, so an unknown own user gives kUnknown even for a peer that has
  // already closed.
  if (!own) return {Trust::kUnknown, "own user unknown: " + own.error().message};
  if (!peer) return {Trust::kUnknown, "owner unknown: " + peer.error().message};
  if (!peer.value()) return {Trust::kClosed, "the peer closed its end before its user could be found"};
  return judge_socket_owner(own, *peer.value());
}

}  // namespace mav
