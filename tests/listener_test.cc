#include "common/listener.h"

#include <gtest/gtest.h>

#include <mutex>

#include <algorithm>
#include <atomic>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/protocol.h"
#include "common/registry.h"
#include "common/spool.h"
#include "common/perch.h"
#include "common/yalorium.h"
#include "platform/net.h"
#include "platform/poller.h"
#include "platform/process.h"
#include "test_support.h"

#ifdef _WIN32
#include <windows.h>
#endif

namespace mav {
namespace {

using namespace std::chrono_literals;
using testing::read_file;
using testing::TempHome;
using testing::write_file;
using Clock = Listener::Clock;

std::string header(std::uint32_t n) {
  return {static_cast<char>(n >> 24), static_cast<char>((n >> 16) & 0xFF), static_cast<char>((n >> 8) & 0xFF),
          static_cast<char>(n & 0xFF)};
}

// A message waited for as the agent's loop does: the listener's socket in a
// poller, and the listener takes the connection it reports.
std::optional<std::string> wait_for_message(Listener& listener, Clock::time_point deadline) {
  platform::Poller poller;
  poller.add_listener(listener.socket());
  if (!poller.wait(deadline).by(platform::Source::kListener)) return std::nullopt;
  return listener.accept_one();
}

class ListenerTest : public TempHome {
 protected:
  Listener start() {
    auto listener = Listener::start();
    if (!listener) ADD_FAILURE() << listener.error().message;
    return std::move(listener.value());
  }

  // A peer that connects and sends `bytes`; unless told otherwise it then
  // ends its sending direction and holds the connection.
  platform::Socket peer(const std::string& address, const std::string& bytes, bool close = true) {
    auto socket = platform::Socket::connect_to(address, 5000);
    if (!socket) {
      ADD_FAILURE() << socket.error().message;
      return {};
    }
    EXPECT_TRUE(socket->write_all(bytes));
    if (!close) return std::move(*socket);
    // As `yalo send` does: the end of the sending direction, the connection
    // held until the test ends. A socket closed at once belongs to no process
    // any more, and the listener refuses a peer whose user it cannot find.
    EXPECT_TRUE(socket->shutdown_send());
    std::lock_guard lock(held_mutex_);
    held_.push_back(std::move(*socket));
    return {};
  }
  std::mutex held_mutex_;
  std::vector<platform::Socket> held_;

  std::optional<AgentRow> row(const std::string& id) {
    auto found = find_agent(yalorium_dir(), id);
    EXPECT_TRUE(found) << found.error().message;
    return found ? *found : std::nullopt;
  }
};

// ---- Start ---------------------------------------------------------------------

TEST_F(ListenerTest, StartBindsLoopback) {
  auto listener = start();
  const auto& address = listener.address();
  ASSERT_EQ(address.rfind("127.0.0.1:", 0), 0u) << address;
  EXPECT_NE(address, "127.0.0.1:0");
  EXPECT_FALSE(listener.closed());
}

// ---- Frames through accept_one -------------------------------------------------

TEST_F(ListenerTest, EachPeerFrameOrItsFault) {
  struct Case {
    const char* name;
    std::string bytes;
    std::optional<std::string> text;
  };
  const std::vector<Case> cases = {
      {"N = 0 is an empty, present text", header(0), std::string()},
      {"plain text", header(5) + "hello", std::string("hello")},
      {"00 00 01 00 is 256 bytes", std::string("\0\0\1\0", 4) + std::string(256, 'x'), std::string(256, 'x')},
      {"reply line kept as sent", encode_frame("__REPLY_TO__:bob\nhi\n"), std::string("__REPLY_TO__:bob\nhi\n")},
      {"connects and closes", "", std::nullopt},
      {"3 bytes and closes", std::string("\0\0\0", 3), std::nullopt},
      {"announces 10, sends 9", header(10) + "123456789", std::nullopt},
      {"16777217 is refused", header(16777217) + "xyz", std::nullopt},
      {"invalid UTF-8", header(2) + "\xC3\x28", std::nullopt},
  };
  auto listener = start();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    peer(listener.address(), c.bytes);
    // A connection is pending, so the wait ends at once; the deadline only
    // stops a broken listener from hanging the test.
    EXPECT_EQ(wait_for_message(listener, Clock::now() + 10s), c.text);
  }
  // Faults leave the listener serving.
  peer(listener.address(), encode_frame("still here"));
  EXPECT_EQ(wait_for_message(listener, Clock::now() + 10s), std::optional<std::string>("still here"));
}

// A peer that closed before it was accepted can no longer be told apart from
// another user: its frame goes to the hold, never to the caller, and a peer
// that still holds its connection is served as before.
TEST_F(ListenerTest, FrameOfAPeerClosedBeforeTheLookIsHeldNotReturned) {
  std::vector<std::string> held;
  auto started = Listener::start(nullptr, [&](const std::string& frame) {
    held.push_back(frame);
    return Status::Ok();
  });
  ASSERT_TRUE(started) << started.error().message;
  auto& listener = *started;
  {
    auto closed = peer(listener.address(), encode_frame("__REPLY_TO__:bo\nclosed at once"), false);
    EXPECT_TRUE(closed.valid());
  }  // closed here, before the listener looks
  EXPECT_EQ(wait_for_message(listener, Clock::now() + 10s), std::nullopt);
  EXPECT_EQ(held, (std::vector<std::string>{"__REPLY_TO__:bo\nclosed at once"}));

  peer(listener.address(), encode_frame("still open"));
  EXPECT_EQ(wait_for_message(listener, Clock::now() + 10s), std::optional<std::string>("still open"));
  EXPECT_EQ(held.size(), 1u);
}

// Such a frame that cannot be taken as text is neither held nor returned,
// and as its sender is gone, the refusal is said on standard error.
TEST_F(ListenerTest, FrameOfAPeerClosedBeforeTheLookThatIsNoTextIsRefusedAloud) {
  std::vector<std::string> held;
  auto started = Listener::start(nullptr, [&](const std::string& frame) {
    held.push_back(frame);
    return Status::Ok();
  });
  ASSERT_TRUE(started) << started.error().message;
  auto& listener = *started;
  {
    auto closed = peer(listener.address(), encode_frame("__REPLY_TO__:bo\nbytes \xff\xfe"), false);
    EXPECT_TRUE(closed.valid());
  }
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(wait_for_message(listener, Clock::now() + 10s), std::nullopt);
  const auto err = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(held.empty());
  EXPECT_NE(err.find("REFUSED a frame whose sender closed before its user could be found"), std::string::npos)
      << err;
  EXPECT_NE(err.find("UTF-8"), std::string::npos) << err;
}

TEST_F(ListenerTest, LargestFrameIsDelivered) {
  auto listener = start();
  std::string big(16777216, 'm');
  big.back() = 'z';
  std::thread send([&] { peer(listener.address(), encode_frame(big)); });
  auto got = wait_for_message(listener, Clock::now() + 10s);
  send.join();
  ASSERT_TRUE(got);
  EXPECT_TRUE(*got == big);
}

TEST_F(ListenerTest, QueuedPeersAreServedOnePerCallInOrder) {
  auto listener = start();
  peer(listener.address(), encode_frame("first"));
  peer(listener.address(), encode_frame("second"));
  EXPECT_EQ(wait_for_message(listener, Clock::now() + 10s), std::optional<std::string>("first"));
  EXPECT_EQ(wait_for_message(listener, Clock::now() + 10s), std::optional<std::string>("second"));
  EXPECT_EQ(wait_for_message(listener, Clock::now() - 1s), std::nullopt);
}

TEST_F(ListenerTest, PastDeadlineChecksOnceWithoutWaiting) {
  auto listener = start();
  EXPECT_EQ(wait_for_message(listener, Clock::now() - 1s), std::nullopt);
  // ...and the one check does see a pending peer.
  peer(listener.address(), encode_frame("now"));
  ASSERT_TRUE(testing::wait_until([&] {
    return wait_for_message(listener, Clock::now() - 1s) == std::optional<std::string>("now");
  }));
}

TEST_F(ListenerTest, StalledPeerIsDroppedAfterTheFrameTimeLimit) {
  set_env("MAV_FRAME_TIMEOUT_MS", "200");
  auto listener = start();
  auto stalled = peer(listener.address(), std::string("\0\0", 2), /*close=*/false);
  ASSERT_TRUE(stalled.valid());

  // Should the listener wait for the peer forever, the peer finishes its
  // frame after a while, which turns the hang into a failure.
  std::atomic<bool> returned{false};
  std::thread finisher([&] {
    if (!testing::wait_until([&] { return returned.load(); }, 30s)) (void)stalled.write_all(std::string("\0\2hi", 4));
  });
  auto got = wait_for_message(listener, Clock::now() + 10s);
  returned = true;
  finisher.join();
  EXPECT_EQ(got, std::nullopt);

#ifdef _WIN32
  // Under wine the peer of an aborted connection reads an end of stream
  // instead of the reset Windows gives it, so "not taken" cannot be told
  // from "taken" there.
  if (::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr) {
    GTEST_SKIP() << "wine closes an aborted connection in order";
  }
#endif
  // The listener reset the connection: the peer learns its frame was not taken.
  char byte = 0;
  auto n = stalled.read_some(&byte, 1, Clock::now() + 10s);
  EXPECT_FALSE(n);

  // The next peer is served as usual.
  peer(listener.address(), encode_frame("after"));
  EXPECT_EQ(wait_for_message(listener, Clock::now() + 10s), std::optional<std::string>("after"));
}

TEST_F(ListenerTest, FrameTimeLimitSetting) {
  const std::vector<std::pair<std::optional<std::string>, long long>> cases = {
      {std::nullopt, 3000}, {"", 3000}, {"0", 3000}, {"-5", 3000}, {"abc", 3000}, {"12ms", 3000},
      {"99999999999", 3000}, {"1", 1}, {"250", 250}, {"2147483647", 2147483647},
  };
  for (const auto& [value, ms] : cases) {
    set_env("MAV_FRAME_TIMEOUT_MS", value);
    EXPECT_EQ(frame_timeout().count(), ms) << value.value_or("(unset)");
  }
}

// ---- Closing -------------------------------------------------------------------

// Frames already waiting when the listener closes go to the store and their
// senders hear them taken; one the store refuses is reset, and its sender
// queues the message itself. Closing again does nothing.
TEST_F(ListenerTest, CloseStoresWhatIsWaitingAndRefusesTheRest) {
  std::vector<std::string> stored;
  auto started = Listener::start([&](const std::string& frame, const ConnectionMark&) {
    if (frame == "refused") return Status{Error{"Failed to store: full"}};
    stored.push_back(frame);
    return Status::Ok();
  });
  ASSERT_TRUE(started) << started.error().message;
  auto& listener = *started;
  const auto address = listener.address();
  auto taken = peer(address, encode_frame("kept"), false);
  ASSERT_TRUE(taken.shutdown_send());
  auto refused = peer(address, encode_frame("refused"), false);
  ASSERT_TRUE(refused.shutdown_send());
  // Both connections are established, so in the backlog, before the close.
  listener.close();
  EXPECT_TRUE(listener.closed());
  EXPECT_EQ(stored, (std::vector<std::string>{"kept"}));
  const auto ending = [](platform::Socket& socket) {
    char byte = 0;
    return socket.read_some(&byte, 1, Clock::now() + 10s);
  };
  auto kept_end = ending(taken);
  ASSERT_TRUE(kept_end) << kept_end.error().message;
  EXPECT_EQ(*kept_end, 0u) << "an orderly close";
  // Wine closes an aborted connection in order, so there the reset cannot
  // be told from a close.
  if (!testing::under_wine()) {
    EXPECT_FALSE(ending(refused)) << "a reset";
  }
  listener.close();
  EXPECT_EQ(stored.size(), 1u);
  EXPECT_FALSE(platform::Socket::connect_to(address, 2000));
}

// Moved: only the listener that ends up owning the socket closes it, once.
TEST_F(ListenerTest, OnlyTheLastOwnerClosesAMovedListener) {
  std::optional<Listener> owner;
  std::string address;
  {
    auto started = Listener::start();
    ASSERT_TRUE(started);
    address = started->address();
    Listener middle(std::move(*started));
    owner.emplace(std::move(middle));
  }
  EXPECT_FALSE(owner->closed());
  peer(address, encode_frame("after the moves"));
  EXPECT_EQ(wait_for_message(*owner, Clock::now() + 10s), std::optional<std::string>("after the moves"));
  owner.reset();
  EXPECT_FALSE(platform::Socket::connect_to(address, 2000));
}

TEST_F(ListenerTest, ClosedListenerReleasesItsPort) {
  std::string address;
  {
    auto listener = start();
    address = listener.address();
  }
  EXPECT_FALSE(platform::Socket::connect_to(address, 2000));
}

// A child started while the listener is open must not keep its socket: once
// the listener is gone, nothing may accept on its port any more.
TEST_F(ListenerTest, ListeningSocketIsNotInheritedByChildren) {
  std::optional<Listener> listener = start();
  const auto address = listener->address();
  testing::Child holder(testing::yalo_exe(),
                        {"poll", "holder", "listen", "--poll-ms", "100", "--trigger-secs", "60"}, {}, root_);
  ASSERT_GT(holder.pid(), 0);
  ASSERT_TRUE(testing::wait_until([&] { return row("holder").has_value(); })) << holder.err();
  listener.reset();
  auto socket = platform::Socket::connect_to(address, 2000);
  EXPECT_FALSE(socket) << "the child still listens on " << address;
  holder.kill();
  holder.wait();
}

// ---- yalo send and yalo list -----------------------------------------------------

class SendCommand : public ListenerTest {
 protected:
  std::vector<SpoolRow> queued(const std::string& id) {
    auto rows = peek_undelivered(id, yalorium_dir());
    EXPECT_TRUE(rows) << rows.error().message;
    return rows ? *rows : std::vector<SpoolRow>{};
  }

  // A listener published under `id`, as the agent's loop does.
  Listener reachable(const std::string& id) {
    auto listener = start();
    auto row = register_agent(yalorium_dir(), id, listener.address());
    EXPECT_TRUE(row) << row.error().message;
    return listener;
  }

  // An address on which nothing listens any more.
  static std::string dead_address() {
    auto socket = platform::Socket::listen_loopback();
    return socket.value().local_address().value();
  }
};

TEST_F(SendCommand, QueuesWhenNoAgentIsRegistered) {
  auto plain = testing::run_yalo({"send", "bob", "hello"});
  EXPECT_EQ(plain.code, 0) << plain.err;
  EXPECT_EQ(plain.err, "queued\n");
  auto from = testing::run_yalo({"send", "bob", "line 1\nline 2", "--from", "ada"});
  EXPECT_EQ(from.code, 0) << from.err;
  EXPECT_EQ(from.err, "queued\n");

  auto rows = queued("bob");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].from_id, "");
  EXPECT_EQ(rows[0].body, "hello");
  EXPECT_EQ(rows[1].from_id, "ada");
  EXPECT_EQ(rows[1].body, "line 1\nline 2");
}

// The sender reports "sent" once the listener has taken the frame, so the
// listener serves it while the sender runs.
TEST_F(SendCommand, SendsOneFrameToALiveListener) {
  if (testing::under_wine()) GTEST_SKIP() << "wine's TCP table names no process for a listening socket: yalo send queues";
  auto listener = reachable("bob");
  const auto send_while_listening = [&](const std::vector<std::string>& args) {
    testing::RunResult run;
    std::thread sender([&] { run = testing::run_yalo(args); });
    auto text = wait_for_message(listener, Clock::now() + 10s);
    listener.answer(true);
    sender.join();
    EXPECT_EQ(run.code, 0) << run.err;
    EXPECT_EQ(run.err, "sent\n");
    return text;
  };
  EXPECT_EQ(send_while_listening({"send", "bob", "hello"}), std::optional<std::string>("hello"));
  EXPECT_EQ(send_while_listening({"send", "bob", "hi\nthere", "--from", "ada"}),
            std::optional<std::string>("__REPLY_TO__:ada\nhi\nthere"));
  EXPECT_TRUE(queued("bob").empty());
}

TEST_F(SendCommand, QueuesWhenTheRegisteredAddressCannotBeUsed) {
  const std::vector<std::string> addresses = {dead_address(), "10.255.255.1:9", "localhost:80", "127.0.0.1:0",
                                              "garbage"};
  for (const auto& address : addresses) {
    ASSERT_TRUE(register_agent(yalorium_dir(), "bob", address));
    auto result = testing::run_yalo({"send", "bob", address, "--from", "ada"});
    EXPECT_EQ(result.code, 0) << address << ": " << result.err;
    EXPECT_EQ(result.err, "queued\n") << address;
  }
  auto rows = queued("bob");
  ASSERT_EQ(rows.size(), addresses.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(rows[i].from_id, "ada");
    EXPECT_EQ(rows[i].body, addresses[i]);
  }
}

TEST_F(SendCommand, BadIdsAreUsageErrorsThatQueueNothing) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"send", "../bob", "hi"}, std::vector<std::string>{"send", "bob", "hi", "--from", "a/b"},
        std::vector<std::string>{"send", "bob"}}) {
    auto result = testing::run_yalo(args);
    EXPECT_EQ(result.code, 2) << args[1];
    EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
  }
  EXPECT_FALSE(std::filesystem::exists(perch_at(yalorium_dir(), "bob")->spool));
}

TEST_F(SendCommand, ListPrintsOneCompactObjectPerRow) {
  auto empty = testing::run_yalo({"list"});
  EXPECT_EQ(empty.code, 0) << empty.err;
  EXPECT_EQ(empty.out, "");

  auto listener = reachable("ada");
  // A row left by a process that is gone; 4294967295 must not read as
  // "every process" and come out alive.
  {
    auto db = open_registry(yalorium_dir());
    ASSERT_TRUE(db);
    auto insert = db->prepare("INSERT INTO agents (id, address, pid, started) VALUES (?1, ?2, ?3, ?4)");
    ASSERT_TRUE(insert);
    ASSERT_TRUE(insert->bind(1, "zed")
                    .bind(2, "127.0.0.1:9")
                    .bind(3, std::int64_t{4294967295})
                    .bind(4, "2024-01-02 03:04:05 PST")
                    .run());
  }
  auto ada = row("ada");
  ASSERT_TRUE(ada);
  auto listed = testing::run_yalo({"list"});
  EXPECT_EQ(listed.code, 0) << listed.err;
  EXPECT_EQ(listed.out, R"({"id":"ada","address":")" + listener.address() + R"(","pid":)" +
                            std::to_string(platform::current_pid()) + R"(,"started":")" + ada->started +
                            R"(","alive":true})"
                            "\n"
                            R"({"id":"zed","address":"127.0.0.1:9","pid":4294967295,"started":"2024-01-02 03:04:05 PST","alive":false})"
                            "\n");
}

}  // namespace
}  // namespace mav
