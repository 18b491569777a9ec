// Judging a socket by its owner, and the platform's owner lookups against
// connections and listeners the test makes itself.
#include "common/peer_trust.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "test_support.h"

namespace mav {
namespace {

using platform::SocketOwner;
using platform::UserId;

// ---- The decision -----------------------------------------------------------------

TEST(JudgeSocketOwner, OwnOtherOrUnknown) {
  const UserId me{"1000"};
  const UserId them{"65534"};
  struct Case {
    const char* name;
    Result<UserId> own;
    Result<SocketOwner> owner;
    std::optional<std::uint32_t> expected_pid;
    Trust trust;
  };
  const std::vector<Case> cases = {
      {"own user", me, SocketOwner{me, std::nullopt}, std::nullopt, Trust::kOwn},
      {"own user, its process told", me, SocketOwner{me, 7}, std::nullopt, Trust::kOwn},
      {"another user", me, SocketOwner{them, std::nullopt}, std::nullopt, Trust::kOther},
      {"another user in the expected process", me, SocketOwner{them, 7}, 7, Trust::kOther},
      {"owner not found", me, Error{"Failed to find the socket"}, std::nullopt, Trust::kUnknown},
      {"own user not found", Error{"Failed to open the process token"}, SocketOwner{me, std::nullopt}, std::nullopt,
       Trust::kUnknown},
      {"expected process holds it", me, SocketOwner{me, 7}, 7, Trust::kOwn},
      {"another process of the own user", me, SocketOwner{me, 8}, 7, Trust::kOther},
      {"process not told by the platform", me, SocketOwner{me, std::nullopt}, 7, Trust::kOwn},
      {"user ids compared whole", UserId{"100"}, SocketOwner{UserId{"1000"}, std::nullopt}, std::nullopt,
       Trust::kOther},
  };
  for (const auto& c : cases) {
    auto judged = judge_socket_owner(c.own, c.owner, c.expected_pid);
    EXPECT_EQ(judged.trust, c.trust) << c.name;
    EXPECT_EQ(judged.reason.empty(), c.trust == Trust::kOwn) << c.name << ": " << judged.reason;
  }
  EXPECT_NE(judge_socket_owner(me, SocketOwner{them, std::nullopt}).reason.find("65534"), std::string::npos);
  EXPECT_NE(judge_socket_owner(me, Error{"Failed to x: it is already closed"}).reason.find("already closed"),
            std::string::npos);
}

// ---- The platform's lookups ---------------------------------------------------------

TEST(SocketOwnerLookup, OwnSocketsBelongToThisUserAndClosedOrMissingOnesToNobody) {
  auto own = platform::current_user();
  ASSERT_TRUE(own) << own.error().message;
  EXPECT_FALSE(own->name.empty());

  auto listener = platform::Socket::listen_loopback();
  ASSERT_TRUE(listener) << listener.error().message;
  auto address = listener->local_address();
  ASSERT_TRUE(address);
  auto client = platform::Socket::connect_to(*address, 2000);
  ASSERT_TRUE(client) << client.error().message;
  auto accepted = listener->accept();
  ASSERT_TRUE(accepted) << accepted.error().message;

  auto closing = platform::Socket::connect_to(*address, 2000);
  ASSERT_TRUE(closing);
  auto accepted_closed = listener->accept();
  ASSERT_TRUE(accepted_closed);
  closing->close();

  std::string unused_address;
  {
    auto unused = platform::Socket::listen_loopback();
    ASSERT_TRUE(unused);
    unused_address = unused->local_address().value();
  }

  struct Case {
    const char* name;
    std::function<Result<SocketOwner>()> lookup;
    bool own_user;  // else: no owner at all
  };
  const std::vector<Case> cases = {
      // As the listener does it: once the peer has written (wine ties a
      // socket to its process only then).
      {"the other end of an accepted connection",
       [&] {
         EXPECT_TRUE(client->write_all("x"));
         EXPECT_EQ(accepted->wait_readable(5000), platform::WaitOutcome::kReady);
         return accepted->peer_owner();
       },
       true},
      {"the listening socket", [&] { return platform::listening_socket_owner(*address); }, !testing::under_wine()},
      {"the other end closed before the lookup", [&] { return accepted_closed->peer_owner(); }, false},
      {"nothing listens at the address", [&] { return platform::listening_socket_owner(unused_address); }, false},
      {"not an address", [&] { return platform::listening_socket_owner("nowhere"); }, false},
  };
  for (const auto& c : cases) {
    auto owner = c.lookup();
    EXPECT_EQ(owner.ok(), c.own_user) << c.name << ": " << (owner ? owner->user.name : owner.error().message);
    if (owner.ok() != c.own_user) continue;
    if (!owner) {
      EXPECT_EQ(owner.error().message.rfind("Failed to ", 0), 0u) << owner.error().message;
      continue;
    }
    EXPECT_EQ(owner->user, *own) << c.name;
#ifdef _WIN32
    EXPECT_EQ(owner->pid, platform::current_pid()) << c.name;
#else
    EXPECT_EQ(owner->pid, std::nullopt) << c.name;
#endif
  }
}

}  // namespace
}  // namespace mav
