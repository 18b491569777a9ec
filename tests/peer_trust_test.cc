// Judging a socket by its owner, and the platform's owner lookups against
// connections and listeners the test makes itself.
#include "common/peer_trust.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "platform/net.h"
#include "platform/process.h"
#include "test_support.h"

namespace mav {
namespace {

using platform::SocketOwner;
using platform::UserId;

// ---- The decision -----------------------------------------------------------------

TEST(JudgeSocketOwner, OwnOtherOrUnknown) {
  // Ids are text, and the two differ, so a row's verdict depends on which of them its owner
  // carries.
  const UserId me{"1000"};
  const UserId them{"65534"};
  // own and owner are both results, so a row can make either lookup fail on its own. An
  // expected_pid of nullopt means the caller has no particular process in mind.
  struct Case {
    const char* name;
    Result<UserId> own;
    Result<SocketOwner> owner;
    std::optional<std::uint32_t> expected_pid;
    Trust trust;
  };
  // The user is compared before the process: them with pid 7 is kOther even though 7 was expected.
  // For the own user, a pid counts against the owner only when one is expected and one is told: 8
  // against 7 gives kOther, while nullopt against 7 stays kOwn. A failed lookup on either side
  // gives kUnknown, never kOther.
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
    // A reason is present exactly when the verdict is not kOwn, so callers can print it for each
    // refusal.
    EXPECT_EQ(judged.reason.empty(), c.trust == Trust::kOwn) << c.name << ": " << judged.reason;
  }
  // The reason must name the foreign user id, or carry the lookup's own error text, so that a
  // refusal can be explained.
  EXPECT_NE(judge_socket_owner(me, SocketOwner{them, std::nullopt}).reason.find("65534"), std::string::npos);
  EXPECT_NE(judge_socket_owner(me, Error{"Failed to x: it is already closed"}).reason.find("already closed"),
            std::string::npos);
}

// An accepted connection's other end that was already closed can no longer
// be told apart: neither trusted nor taken for another user.
TEST(JudgePeer, ClosedEndIsNeitherOwnNorOther) {
  const UserId me{"1000"};
  using Peer = Result<std::optional<SocketOwner>>;
  // A peer has three states: an error, a value holding an owner, and a value holding nullopt for
  // an end already closed.
  struct Case {
    const char* name;
    Result<UserId> own;
    Peer peer;
    Trust trust;
  };
  // The last row pairs an unknown own user with a closed end and expects kUnknown, so the failed
  // own lookup takes precedence over kClosed.
  const std::vector<Case> cases = {
      {"own user", me, std::optional<SocketOwner>(SocketOwner{me, std::nullopt}), Trust::kOwn},
      {"another user", me, std::optional<SocketOwner>(SocketOwner{UserId{"65534"}, std::nullopt}), Trust::kOther},
      {"closed end", me, std::optional<SocketOwner>(), Trust::kClosed},
      {"lookup failed", me, Error{"Failed to read the TCP table"}, Trust::kUnknown},
      {"own user not found", Error{"Failed to open the process token"}, std::optional<SocketOwner>(),
       Trust::kUnknown},
  };
  for (const auto& c : cases) {
    auto judged = judge_peer(c.own, c.peer);
    EXPECT_EQ(judged.trust, c.trust) << c.name;
    EXPECT_EQ(judged.reason.empty(), c.trust == Trust::kOwn) << c.name << ": " << judged.reason;
  }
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
  // Connecting before accept works on one thread because the system completes a loopback
  // connection while it waits in the listener's queue.
  auto client = platform::Socket::connect_to(*address, 2000);
  ASSERT_TRUE(client) << client.error().message;
  auto accepted = listener->accept();
  ASSERT_TRUE(accepted) << accepted.error().message;

  // Made only after the first connection was accepted, so the next accept can return no other
  // connection than this one.
  auto closing = platform::Socket::connect_to(*address, 2000);
  ASSERT_TRUE(closing);
  auto accepted_closed = listener->accept();
  ASSERT_TRUE(accepted_closed);
  // Only the connecting end closes; accepted_closed stays open, so it can still be asked about a
  // peer that is gone.
  closing->close();

  std::string unused_address;
  {
    // The inner scope ends this listener's life, leaving an address that is well formed but has
    // nobody listening.
    auto unused = platform::Socket::listen_loopback();
    ASSERT_TRUE(unused);
    unused_address = unused->local_address().value();
  }

  // What a lookup gives: the own user, an end already closed (only an
  // accepted connection's other end), or an error.
  enum class Found { kOwnUser, kClosed, kError };
  using Lookup = Result<std::optional<SocketOwner>>;
  // Wraps the plain owner in an optional so both kinds of lookup share one type. It yields an
  // owner or an error, never the closed state.
  const auto listening = [](const std::string& at) -> Lookup {
    auto owner = platform::listening_socket_owner(at);
    if (!owner) return owner.error();
    return std::optional<SocketOwner>(*owner);
  };
  // The lookup is stored as a function so that it runs in the loop below, after all the sockets
  // are set up.
  struct Case {
    const char* name;
    std::function<Lookup()> lookup;
    Found found;
  };
  const std::vector<Case> cases = {
      // As the listener does it: once the peer has written (wine ties a
      // socket to its process only then).
      {"the other end of an accepted connection",
       [&] {
         EXPECT_TRUE(client->write_all("x"));
         // Waits for the byte to arrive, so the owner is asked for only after the write has
         // reached this end.
         EXPECT_EQ(accepted->wait_readable(5000), platform::WaitOutcome::kReady);
         return accepted->peer_owner();
       },
       Found::kOwnUser},
      {"the listening socket", [&] { return listening(*address); },
       testing::under_wine() ? Found::kError : Found::kOwnUser},
      {"the other end closed before the lookup", [&] { return accepted_closed->peer_owner(); }, Found::kClosed},
      {"nothing listens at the address", [&] { return listening(unused_address); }, Found::kError},
      {"not an address", [&] { return listening("nowhere"); }, Found::kError},
  };
  for (const auto& c : cases) {
    auto owner = c.lookup();
    // The error test comes first because value() may be read only on success; an empty optional
    // then means closed.
    const auto found = !owner ? Found::kError : owner.value() ? Found::kOwnUser : Found::kClosed;
    EXPECT_EQ(found, c.found) << c.name << ": "
                              << (!owner ? owner.error().message : owner.value() ? owner.value()->user.name : "closed");
    if (found != c.found) continue;
    if (!owner) {
      // rfind with position 0 can match only at the start, so it returns 0 for the right prefix
      // and npos otherwise.
      EXPECT_EQ(owner.error().message.rfind("Failed to ", 0), 0u) << owner.error().message;
      continue;
    }
    // A closed end has no owner, so there is no user or pid to compare.
    if (!owner.value()) continue;
    EXPECT_EQ(owner.value()->user, *own) << c.name;
#ifdef _WIN32
    // Both ends of each connection live in this test process, so the pid told must be its own.
    EXPECT_EQ(owner.value()->pid, platform::current_pid()) << c.name;
#else
    // Here no pid is told, the state that judge_socket_owner accepts as kOwn even when a process
    // is expected.
    EXPECT_EQ(owner.value()->pid, std::nullopt) << c.name;
#endif
  }
}

}  // namespace
}  // namespace mav
