#include "common/peer_trust.h"

namespace mav {

Judgement judge_socket_owner(const Result<platform::UserId>& own, const Result<platform::SocketOwner>& owner,
                             std::optional<std::uint32_t> expected_pid) {
  if (!own) return {Trust::kUnknown, "own user unknown: " + own.error().message};
  if (!owner) return {Trust::kUnknown, "owner unknown: " + owner.error().message};
  if (owner->user != own.value()) return {Trust::kOther, "owned by another user (" + owner->user.name + ")"};
  if (expected_pid && owner->pid && *owner->pid != *expected_pid) {
    return {Trust::kOther, "held by process " + std::to_string(*owner->pid) + ", not by " + std::to_string(*expected_pid)};
  }
  return {Trust::kOwn, ""};
}

}  // namespace mav
