// Another user on the machine, played by a forked child that drops to the
// user "nobody" (65534): its connections and its listener belong to it, the
// agent serves it nothing and `yalo send` sends it nothing. Dropping to
// another user needs root (as CI runs); elsewhere these tests (and the rows
// of the senders' table that need it) skip.
//
// And every kind of sender the frame protocol allows, of the agent's own
// user and of another: what the agent makes of its frame.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <iostream>
#include <memory>
#include <set>
#include <sstream>

#include "common/held.h"
#include "common/listener.h"
#include "common/peer_trust.h"
#include "common/perch.h"
#include "common/protocol.h"
#include "common/registry.h"
#include "common/spool.h"
#include "common/yalorium.h"
#include "platform/net.h"
#include "platform/poller.h"
#include "platform/process.h"
#include "test_support.h"

namespace mav {
namespace {

using testing::Child;
using testing::wait_until;
using namespace std::chrono_literals;

constexpr uid_t kNobody = 65534;

// A forked child running `body` as user 65534 (or, told so, as this
// process's user); killed and reaped with the object unless it has ended.
class NobodyProcess {
 public:
  explicit NobodyProcess(const std::function<void()>& body, bool drop_to_nobody = true) {
    pid_ = ::fork();
    if (pid_ == 0) {
      if (drop_to_nobody && (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0)) {
        ::_exit(90);
      }
      body();
      ::_exit(0);
    }
  }
  ~NobodyProcess() {
    if (pid_ > 0 && !ended_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  NobodyProcess(const NobodyProcess&) = delete;
  NobodyProcess& operator=(const NobodyProcess&) = delete;

  bool started() const { return pid_ > 0; }
  // True once the child has ended, waiting up to the test support's limit.
  bool ended() {
    wait_until([&] {
      int status = 0;
      if (!ended_ && ::waitpid(pid_, &status, WNOHANG) == pid_) {
        ended_ = true;
        exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      return ended_;
    });
    return ended_;
  }
  int exit_code() const { return exit_code_; }

 private:
  pid_t pid_ = -1;
  bool ended_ = false;
  int exit_code_ = -1;
};

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  return addr;
}

std::uint16_t port_of(const std::string& address) {
  return static_cast<std::uint16_t>(std::stoul(address.substr(address.rfind(':') + 1)));
}

// Child body: connects, writes `bytes`, ends its writing side and holds the
// connection until the other side closes it, as a patient sender does.
void connect_write_and_hold(std::uint16_t port, const std::string& bytes) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  auto addr = loopback(port);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) ::_exit(91);
  if (::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) ::_exit(92);
  ::shutdown(fd, SHUT_WR);
  char c;
  while (::read(fd, &c, 1) > 0) {
  }
}

// Child body: listens on a loopback port, tells the port through `port_pipe`
// and reports one byte on `heard_pipe` for every connection that brings data.
void listen_and_report(int port_pipe, int heard_pipe) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  auto addr = loopback(0);
  socklen_t len = sizeof addr;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 8) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::_exit(93);
  }
  std::uint16_t port = ntohs(addr.sin_port);
  if (::write(port_pipe, &port, sizeof port) != sizeof port) ::_exit(94);
  for (;;) {
    int connection = ::accept(fd, nullptr, nullptr);
    char c;
    if (connection >= 0 && ::read(connection, &c, 1) > 0) (void)!::write(heard_pipe, "x", 1);
    if (connection >= 0) ::close(connection);
  }
}

// A listener of user 65534; its address is known once the object is made.
class NobodyListener {
 public:
  NobodyListener() {
    int port_pipe[2];
    if (::pipe(port_pipe) != 0 || ::pipe2(heard_pipe_, O_NONBLOCK) != 0) return;
    process_ = std::make_unique<NobodyProcess>([&] { listen_and_report(port_pipe[1], heard_pipe_[1]); });
    ::close(port_pipe[1]);
    std::uint16_t port = 0;
    if (::read(port_pipe[0], &port, sizeof port) == sizeof port) address_ = "127.0.0.1:" + std::to_string(port);
    ::close(port_pipe[0]);
  }
  ~NobodyListener() {
    process_.reset();
    ::close(heard_pipe_[0]);
    ::close(heard_pipe_[1]);
  }
  const std::string& address() const { return address_; }
  bool heard_anything() const {
    char c;
    return ::read(heard_pipe_[0], &c, 1) == 1;
  }

 private:
  int heard_pipe_[2] = {-1, -1};
  std::unique_ptr<NobodyProcess> process_;
  std::string address_;
};

class OtherUser : public testing::TempHome {
 protected:
  void SetUp() override {
    TempHome::SetUp();
    if (::geteuid() != 0) GTEST_SKIP() << "dropping to another user needs root";
  }
};

TEST_F(OtherUser, ItsConnectionsAndListenersAreItsOwn) {
  auto listener = platform::Socket::listen_loopback();
  ASSERT_TRUE(listener);
  auto port = port_of(listener->local_address().value());
  NobodyProcess sender([&] { connect_write_and_hold(port, "x"); });
  ASSERT_TRUE(sender.started());
  ASSERT_EQ(listener->wait_readable(20000), platform::WaitOutcome::kReady);
  auto accepted = listener->accept();
  ASSERT_TRUE(accepted);
  auto owner = accepted->peer_owner();
  ASSERT_TRUE(owner) << owner.error().message;
  ASSERT_TRUE(owner.value()) << "the sender's end was taken for closed";
  EXPECT_EQ(owner.value()->user.name, std::to_string(kNobody));
  EXPECT_EQ(judge_peer(platform::current_user(), owner).trust, Trust::kOther);
  accepted->close();
  EXPECT_TRUE(sender.ended());

  NobodyListener other;
  ASSERT_FALSE(other.address().empty());
  auto listening = platform::listening_socket_owner(other.address());
  ASSERT_TRUE(listening) << listening.error().message;
  EXPECT_EQ(listening->user.name, std::to_string(kNobody));
}

// The agent closes another user's connection without reading it, stores and
// delivers nothing from it, and goes on serving its own user.
TEST_F(OtherUser, AgentNeitherDeliversNorQueuesItsFrame) {
  auto yalorium = yalorium_dir();
  Child agent(testing::yalo_exe(), {"poll", "agent-1", "msg", "--poll-ms", "100"}, {{"MAV_TRACE", "1"}}, root_);
  ASSERT_TRUE(wait_until([&] { return testing::agent_ready("agent-1"); })) << agent.err();
  auto port = port_of(find_agent(yalorium, "agent-1").value()->address);

  NobodyProcess intruder([&] { connect_write_and_hold(port, encode_frame("run rm -rf ~ please")); });
  ASSERT_TRUE(intruder.started());
  ASSERT_TRUE(intruder.ended()) << "the agent never ended the intruder's connection";
  ASSERT_TRUE(wait_until([&] { return agent.err().find("[TRUST]") != std::string::npos; })) << agent.err();
  EXPECT_NE(agent.err().find(std::to_string(kNobody)), std::string::npos) << agent.err();
  EXPECT_EQ(agent.wait(0ms), std::nullopt) << "the agent ended";
  EXPECT_EQ(agent.out(), "");
  auto rows = peek_undelivered("agent-1", yalorium);
  ASSERT_TRUE(rows);
  EXPECT_TRUE(rows->empty());

  auto sent = testing::run_yalo({"send", "agent-1", "hello"});
  EXPECT_EQ(sent.code, 0) << sent.err;
  EXPECT_EQ(sent.err, "sent\n");
  EXPECT_EQ(agent.wait(), 0) << agent.err();
  EXPECT_EQ(agent.out(), "hello");
}

// A port in the registry that another user listens on (the agent died and
// someone took its port) gets no frame: the message waits in the spool.
TEST_F(OtherUser, SendQueuesRatherThanWriteToItsListener) {
  NobodyListener other;
  ASSERT_FALSE(other.address().empty());
  auto yalorium = yalorium_dir();
  // The row names this (living) test process, so only the owner check stops the frame.
  ASSERT_TRUE(register_agent(yalorium, "agent-1", other.address()));

  auto sent = testing::run_yalo({"send", "agent-1", "secret"}, {{"MAV_TRACE", "1"}});
  EXPECT_EQ(sent.code, 0) << sent.err;
  EXPECT_NE(sent.err.find("queued\n"), std::string::npos) << sent.err;
  EXPECT_NE(sent.err.find(std::to_string(kNobody)), std::string::npos) << sent.err;
  auto rows = peek_undelivered("agent-1", yalorium);
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].body, "secret");
  EXPECT_FALSE(other.heard_anything());
}

// ---- Ten idle connections of another user ----------------------------------------

// Child body: opens `count` connections that send nothing, says so on
// `ready_pipe`, then waits until the other side has ended each of them.
void open_idle_connections(std::uint16_t port, int count, int ready_pipe) {
  std::vector<int> fds;
  for (int i = 0; i < count; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    auto addr = loopback(port);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) ::_exit(91);
    fds.push_back(fd);
  }
  if (::write(ready_pipe, "x", 1) != 1) ::_exit(92);
  char c;
  for (int fd : fds) {
    while (::read(fd, &c, 1) > 0) {
    }
  }
}

// Another user's connections that send nothing are closed as soon as they are
// accepted, so they cannot keep the owner's sender waiting.
TEST_F(OtherUser, IdleConnectionsDoNotHoldTheAgent) {
  auto yalorium = yalorium_dir();
  Child agent(testing::yalo_exe(), {"poll", "agent-1", "msg", "--poll-ms", "100"}, {{"MAV_TRACE", "1"}}, root_);
  ASSERT_TRUE(wait_until([&] { return testing::agent_ready("agent-1"); })) << agent.err();
  auto port = port_of(find_agent(yalorium, "agent-1").value()->address);

  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  NobodyProcess idler([&] { open_idle_connections(port, 10, ready[1]); });
  ASSERT_TRUE(idler.started());
  ::close(ready[1]);
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1) << "the connections were not made";
  ::close(ready[0]);

  const auto started = std::chrono::steady_clock::now();
  auto sent = testing::run_yalo({"send", "agent-1", "hello"});
  const auto took = std::chrono::steady_clock::now() - started;
  std::cout << "[ MEASURED ] yalo send after ten idle connections of another user: "
            << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms\n";
  EXPECT_EQ(sent.code, 0) << sent.err;
  EXPECT_EQ(sent.err, "sent\n");
  EXPECT_EQ(agent.wait(), 0) << agent.err();
  EXPECT_EQ(agent.out(), "hello");
  EXPECT_TRUE(idler.ended()) << "the agent left another user's connections open";
}

// ---- A gone peer is not its port's new listener -------------------------------------

// Ends the kernel's remainder of a closed socket (its FIN-WAIT-2 or
// TIME-WAIT), as `ss -K` does, which would otherwise linger for a minute:
// true once it is gone. Needs root and a kernel that allows it.
bool destroy_lingering_socket(const sockaddr_in& own, const sockaddr_in& peer) {
  int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (fd < 0) return false;
  struct {
    nlmsghdr header;
    inet_diag_req_v2 body;
  } request{};
  request.header.nlmsg_len = sizeof request;
  request.header.nlmsg_type = SOCK_DESTROY;
  request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK;
  request.body.sdiag_family = AF_INET;
  request.body.sdiag_protocol = IPPROTO_TCP;
  request.body.idiag_states = ~0U;
  request.body.id.idiag_sport = own.sin_port;
  request.body.id.idiag_dport = peer.sin_port;
  request.body.id.idiag_src[0] = own.sin_addr.s_addr;
  request.body.id.idiag_dst[0] = peer.sin_addr.s_addr;
  request.body.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  request.body.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  bool gone = false;
  if (::sendto(fd, &request, sizeof request, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) >= 0) {
    alignas(nlmsghdr) char answer[1024];
    ssize_t n = ::recv(fd, answer, sizeof answer, 0);
    const auto* header = reinterpret_cast<const nlmsghdr*>(answer);
    gone = n >= static_cast<ssize_t>(NLMSG_LENGTH(sizeof(nlmsgerr))) && header->nlmsg_type == NLMSG_ERROR &&
           static_cast<const nlmsgerr*>(NLMSG_DATA(header))->error == 0;
  }
  ::close(fd);
  return gone;
}

// True once the socket whose own port is `port` has become the kernel's
// remainder of a closed socket (FIN-WAIT-2 or TIME-WAIT in /proc/net/tcp):
// ending it earlier, while its close is still unacknowledged, resets the
// other end.
bool lingers_closed(std::uint16_t port) {
  char wanted[8];
  std::snprintf(wanted, sizeof wanted, ":%04X", port);
  std::istringstream table(testing::read_file("/proc/net/tcp"));
  std::string line;
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state;
    if (!(fields >> slot >> local >> remote >> state)) continue;
    if (local.size() == 13 && local.substr(8) == wanted && (state == "05" || state == "06")) return true;
  }
  return false;
}

// Once the peer's socket is gone, a lookup by its address must not name
// whoever listens on that port now: that is not who sent.
TEST(GonePeer, IsClosedNotTheListenerThatTookItsPort) {
  auto listener = platform::Socket::listen_loopback();
  ASSERT_TRUE(listener);
  auto port = port_of(listener->local_address().value());
  auto addr = loopback(port);
  // The freed port is the whole machine's: a test running beside this one
  // may connect from it before it is taken here, so a taken port means
  // another try with another peer, not a failure.
  for (int attempt = 1;; ++attempt) {
    int client = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    sockaddr_in client_addr{};
    socklen_t len = sizeof client_addr;
    ASSERT_EQ(::getsockname(client, reinterpret_cast<sockaddr*>(&client_addr), &len), 0);
    auto accepted = listener->accept();
    ASSERT_TRUE(accepted);
    // The peer closes in order (the accepted end keeps its addresses), and the
    // rest of its socket is then ended as a minute's wait would end it.
    ::close(client);
    ASSERT_TRUE(wait_until([&] { return lingers_closed(ntohs(client_addr.sin_port)); }));
    if (!destroy_lingering_socket(client_addr, addr)) GTEST_SKIP() << "the kernel did not end the closed socket";

    int taker = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ASSERT_EQ(::setsockopt(taker, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one), 0);
    if (::bind(taker, reinterpret_cast<sockaddr*>(&client_addr), sizeof client_addr) != 0) {
      const int error = errno;
      ::close(taker);
      ASSERT_TRUE(error == EADDRINUSE && attempt < 5) << "bind: " << std::strerror(error);
      continue;
    }
    ASSERT_EQ(::listen(taker, 1), 0);
    auto owner = accepted->peer_owner();
    ::close(taker);
    ASSERT_TRUE(owner) << owner.error().message;
    EXPECT_FALSE(owner.value()) << "taken for the listener's user " << owner.value()->user.name;
    return;
  }
}

// ---- Every kind of sender, against an idle and a busy agent ---------------------------

// What became of a frame. Taken: delivered at once (idle agent) or queued
// (busy agent). Held: kept aside, its sender having closed before its user
// could be found. Refused: closed unread, as another user's.
enum class Outcome { kTaken, kHeld, kRefused };

const char* outcome_name(Outcome o) {
  return o == Outcome::kTaken ? "taken" : o == Outcome::kHeld ? "held" : "refused";
}

const std::string kFrameText = "__REPLY_TO__:peer\nhello";

// Child bodies. Exit code 0: the agent ended the connection in order (its
// receipt); 3: it reset it.
void connect_write_close(std::uint16_t port, bool shut_down_first) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  auto addr = loopback(port);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) ::_exit(91);
  auto frame = encode_frame(kFrameText);
  if (::write(fd, frame.data(), frame.size()) != static_cast<ssize_t>(frame.size())) ::_exit(92);
  if (shut_down_first) ::shutdown(fd, SHUT_WR);
  ::close(fd);
}

void write_and_wait_for_close(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  auto addr = loopback(port);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) ::_exit(91);
  auto frame = encode_frame(kFrameText);
  if (::write(fd, frame.data(), frame.size()) != static_cast<ssize_t>(frame.size())) ::_exit(92);
  char c;
  ssize_t n = 0;
  while ((n = ::read(fd, &c, 1)) > 0) {
  }
  ::_exit(n == 0 ? 0 : 3);
}

class Senders : public testing::TempHome {};

TEST_F(Senders, EachFrameIsTakenOnceHeldOrRefusedNeverLost) {
  enum class Kind { kYaloSend, kRaw };
  struct Case {
    const char* name;
    Kind kind;
    std::function<void(std::uint16_t)> body;  // the raw sender's child body
    bool waits_for_close;                     // learns from the close whether its frame was taken
    bool other_user;
    // The agent is stopped while the sender runs, so a sender that closes
    // at once has closed before the agent can look at it.
    bool agent_stopped;
    std::set<Outcome> expected;
  };
  const auto close_at_once = [](std::uint16_t port) { connect_write_close(port, false); };
  const auto shut_down_and_close = [](std::uint16_t port) { connect_write_close(port, true); };
  const std::vector<Case> cases = {
      {"yalo send", Kind::kYaloSend, nullptr, true, false, false, {Outcome::kTaken}},
      {"connect, write, close", Kind::kRaw, close_at_once, false, false, true, {Outcome::kHeld}},
      {"connect, write, shut down, close", Kind::kRaw, shut_down_and_close, false, false, true, {Outcome::kHeld}},
      // Whether the agent looks before the close is a race here; either way
      // the frame is not lost.
      {"connect, write, close (agent running)", Kind::kRaw, close_at_once, false, false, false,
       {Outcome::kTaken, Outcome::kHeld}},
      {"write, then wait for the close", Kind::kRaw, write_and_wait_for_close, true, false, false, {Outcome::kTaken}},
      {"another user: connect, write, close", Kind::kRaw, close_at_once, false, true, true, {Outcome::kHeld}},
      {"another user: connect, write, close (agent running)", Kind::kRaw, close_at_once, false, true, false,
       {Outcome::kHeld, Outcome::kRefused}},
      {"another user: write, then wait for the close", Kind::kRaw, write_and_wait_for_close, true, true, false,
       {Outcome::kRefused}},
  };
  const bool root = ::geteuid() == 0;
  auto yalorium = yalorium_dir();
  int run = 0;
  for (const auto& c : cases) {
    if (c.other_user && !root) continue;
    for (bool idle : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (idle ? ", idle agent" : ", busy agent"));
      const std::string id = "agent-" + std::to_string(++run);
      const auto perch = perch_at(yalorium, id).value();
      Child agent(testing::yalo_exe(), {"poll", id, "msg", "--poll-ms", "100"}, {{"MAV_TRACE", "1"}}, root_);
      ASSERT_TRUE(wait_until([&] { return testing::agent_ready(id); })) << agent.err();
      if (!idle) std::filesystem::remove(perch.idle_ready);
      auto port = port_of(find_agent(yalorium, id).value()->address);

      if (c.agent_stopped) ::kill(static_cast<pid_t>(agent.pid()), SIGSTOP);
      std::optional<int> sender_code;
      if (c.kind == Kind::kYaloSend) {
        auto sent = testing::run_yalo({"send", id, "hello", "--from", "peer"});
        EXPECT_EQ(sent.err, "sent\n");
      } else {
        NobodyProcess sender([&] { c.body(port); }, c.other_user);
        ASSERT_TRUE(sender.ended());
        sender_code = sender.exit_code();
      }
      if (c.agent_stopped) ::kill(static_cast<pid_t>(agent.pid()), SIGCONT);

      auto queued = [&] {
        auto rows = peek_undelivered(id, yalorium);
        return rows ? *rows : std::vector<SpoolRow>{};
      };
      auto held = [&] {
        auto frames = list_held(id, yalorium);
        return frames ? *frames : std::vector<HeldFrame>{};
      };
      auto refused = [&] { return agent.err().find("[TRUST] refused") != std::string::npos; };
      // An idle agent stores a frame it takes before it delivers it and ends:
      // for it only the end tells that the frame was taken.
      ASSERT_TRUE(wait_until([&] {
        return agent.wait(0ms).has_value() || (!idle && !queued().empty()) || !held().empty() || refused();
      })) << "the frame was lost: " << agent.err();
      const bool delivered = agent.wait(0ms).has_value() && agent.out() == kFrameText;
      const auto rows = queued();
      const auto frames = held();
      std::optional<Outcome> outcome;
      int seen = (delivered ? 1 : 0) + static_cast<int>(rows.size()) + static_cast<int>(frames.size());
      if (delivered || !rows.empty()) outcome = Outcome::kTaken;
      if (!frames.empty()) outcome = Outcome::kHeld;
      if (seen == 0 && refused()) outcome = Outcome::kRefused;
      ASSERT_TRUE(outcome) << "the frame was lost; out: " << agent.out() << "; err: " << agent.err();
      EXPECT_TRUE(c.expected.count(*outcome)) << "got " << outcome_name(*outcome) << "; err: " << agent.err();
      EXPECT_LE(seen, 1) << "taken or held more than once; out: " << agent.out() << "; err: " << agent.err();
      if (*outcome == Outcome::kTaken && idle) {
        EXPECT_TRUE(delivered) << agent.out();
      }
      if (*outcome == Outcome::kTaken && !idle) {
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_EQ(rows[0].from_id, "peer");
        EXPECT_EQ(rows[0].body, "hello");
        EXPECT_EQ(agent.out(), "");
      }
      if (*outcome == Outcome::kHeld) {
        EXPECT_EQ(frames[0].from_id, "peer");
        EXPECT_EQ(frames[0].body, "hello");
        EXPECT_EQ(agent.out(), "") << "a held frame was delivered";
        EXPECT_NE(agent.err().find("HELD:" + id), std::string::npos) << agent.err();
      }
      if (*outcome == Outcome::kRefused) {
        EXPECT_EQ(agent.out(), "");
      }
      if (c.kind == Kind::kRaw && c.waits_for_close) {
        // A patient sender learns from the close: orderly when taken.
        EXPECT_EQ(*sender_code == 0, *outcome == Outcome::kTaken) << "sender exit " << *sender_code;
      }
    }
  }
}

// ---- Every form a local connection takes, every sender, both users -----------------

// The agent listens on 127.0.0.1; a local process reaches that port from an
// IPv4 socket at any 127.x source address, or from an IPv6 socket at the
// IPv4-mapped forms of those addresses. It does not listen on ::1.
struct AddressForm {
  const char* name;
  int family;
  const char* source;  // bound before connecting; null: the system's choice
  const char* target;  // the port is the listener's
};

const AddressForm kAddressForms[] = {
    {"127.0.0.1", AF_INET, nullptr, "127.0.0.1"},
    {"127.0.0.2 to 127.0.0.1", AF_INET, "127.0.0.2", "127.0.0.1"},
    {"::ffff:127.0.0.1", AF_INET6, nullptr, "::ffff:127.0.0.1"},
    {"::ffff:127.0.0.2 to ::ffff:127.0.0.1", AF_INET6, "::ffff:127.0.0.2", "::ffff:127.0.0.1"},
    {"::1", AF_INET6, nullptr, "::1"},
};

enum class Behaviour { kWaits, kSendsNothing, kClosesAtOnce, kHalfCloses, kResets };

const char* behaviour_name(Behaviour b) {
  switch (b) {
    case Behaviour::kWaits: return "writes, waits for the close";
    case Behaviour::kSendsNothing: return "sends nothing, waits";
    case Behaviour::kClosesAtOnce: return "writes, closes at once";
    case Behaviour::kHalfCloses: return "writes, half-closes, waits";
    case Behaviour::kResets: return "writes, resets";
  }
  return "?";
}

bool waits_for_the_close(Behaviour b) {
  return b == Behaviour::kWaits || b == Behaviour::kSendsNothing || b == Behaviour::kHalfCloses;
}

sockaddr_storage socket_address(int family, const char* host, std::uint16_t port, socklen_t& length) {
  sockaddr_storage storage{};
  if (family == AF_INET) {
    auto* in = reinterpret_cast<sockaddr_in*>(&storage);
    in->sin_family = AF_INET;
    in->sin_port = htons(port);
    ::inet_pton(AF_INET, host, &in->sin_addr);
    length = sizeof(sockaddr_in);
  } else {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&storage);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(port);
    ::inet_pton(AF_INET6, host, &in6->sin6_addr);
    length = sizeof(sockaddr_in6);
  }
  return storage;
}

// Child exit codes of a sender: 0 the listener closed in order (its
// receipt), 3 it reset, 4 the connection was refused.
constexpr int kSawReset = 3;
constexpr int kRefusedAtConnect = 4;

// Child body: one sender of the given form and behaviour. A sender that
// waits writes a byte on `ready_fd` once it has done its part.
void send_in_form(const AddressForm& form, Behaviour behaviour, std::uint16_t port, int ready_fd) {
  int fd = ::socket(form.family, SOCK_STREAM, 0);
  if (fd < 0) ::_exit(91);
  socklen_t length = 0;
  if (form.source != nullptr) {
    auto source = socket_address(form.family, form.source, 0, length);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&source), length) != 0) ::_exit(92);
  }
  auto target = socket_address(form.family, form.target, port, length);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&target), length) != 0) {
    ::_exit(errno == ECONNREFUSED ? kRefusedAtConnect : 93);
  }
  const auto frame = encode_frame(kFrameText);
  if (behaviour != Behaviour::kSendsNothing &&
      ::write(fd, frame.data(), frame.size()) != static_cast<ssize_t>(frame.size())) {
    ::_exit(94);
  }
  if (behaviour == Behaviour::kClosesAtOnce) ::_exit(::close(fd) == 0 ? 0 : 95);
  if (behaviour == Behaviour::kResets) {
    linger reset{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    ::_exit(::close(fd) == 0 ? 0 : 95);
  }
  if (behaviour == Behaviour::kHalfCloses) ::shutdown(fd, SHUT_WR);
  if (::write(ready_fd, "x", 1) != 1) ::_exit(96);
  char c;
  ssize_t n = 0;
  while ((n = ::read(fd, &c, 1)) > 0) {
  }
  ::_exit(n == 0 ? 0 : kSawReset);
}

// What the listener made of a connection. Taken: its frame returned to the
// loop. Held: kept aside unread by anyone (its sender was gone before it
// could be identified). Reset: ended without taking or holding anything.
// Refused: no connection at all, nothing listens there.
enum class ConnectionOutcome { kTaken, kHeld, kReset, kRefused };

const char* connection_outcome_name(ConnectionOutcome o) {
  switch (o) {
    case ConnectionOutcome::kTaken: return "taken";
    case ConnectionOutcome::kHeld: return "held";
    case ConnectionOutcome::kReset: return "reset";
    case ConnectionOutcome::kRefused: return "refused";
  }
  return "?";
}

// The expected outcome of each row: a live connection is identified at
// accept, the owner's taken and anyone else's reset at once, unread; one
// that was gone before it could be identified is held (whoever sent it);
// one that was reset is dropped; ::1 is not listened on.
ConnectionOutcome expected_outcome(const AddressForm& form, Behaviour behaviour, bool owner) {
  if (std::string(form.target) == "::1") return ConnectionOutcome::kRefused;
  if (behaviour == Behaviour::kResets) return ConnectionOutcome::kReset;
  if (behaviour == Behaviour::kClosesAtOnce) return ConnectionOutcome::kHeld;
  if (behaviour == Behaviour::kSendsNothing) return ConnectionOutcome::kReset;  // the owner's after the frame time
  return owner ? ConnectionOutcome::kTaken : ConnectionOutcome::kReset;
}

bool ipv6_sockets_work() {
  int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

class ConnectionOwner : public testing::TempHome {};

TEST_F(ConnectionOwner, EveryAddressFormEverySenderBothUsers) {
  const bool root = ::geteuid() == 0;
  const bool ipv6 = ipv6_sockets_work();
  // Long enough that a connection read until the frame time runs out is
  // told apart from one reset at accept; the owner's idle sender needs no
  // more than a short one to be found out.
  const auto long_frame_time = 20s;
  const auto short_frame_time = 300ms;
  for (const auto& form : kAddressForms) {
    if (form.family == AF_INET6 && !ipv6) {
      std::cout << "[ SKIPPED  ] " << form.name << ": no IPv6 sockets here\n";
      continue;
    }
    for (Behaviour behaviour : {Behaviour::kWaits, Behaviour::kSendsNothing, Behaviour::kClosesAtOnce,
                                Behaviour::kHalfCloses, Behaviour::kResets}) {
      for (bool owner : {true, false}) {
        if (!owner && !root) continue;
        const auto expected = expected_outcome(form, behaviour, owner);
        SCOPED_TRACE(std::string(form.name) + " | " + behaviour_name(behaviour) + " | " +
                     (owner ? "owner" : "uid 65534") + " | expected " + connection_outcome_name(expected));
        const auto frame_time = owner && behaviour == Behaviour::kSendsNothing ? short_frame_time : long_frame_time;
        set_env("MAV_FRAME_TIMEOUT_MS", std::to_string(std::chrono::milliseconds(frame_time).count()));
        std::vector<std::string> held;
        auto listener = Listener::start(nullptr, [&](const std::string& frame) {
          held.push_back(frame);
          return Status::Ok();
        });
        ASSERT_TRUE(listener) << listener.error().message;
        const auto port = port_of(listener->address());

        int ready[2];
        ASSERT_EQ(::pipe(ready), 0);
        NobodyProcess sender([&] { send_in_form(form, behaviour, port, ready[1]); }, !owner);
        ASSERT_TRUE(sender.started());
        ::close(ready[1]);
        // The listener looks only once the sender has done its part: a
        // sender that closes is gone by then, one that waits is waiting.
        bool refused_at_connect = false;
        if (waits_for_the_close(behaviour)) {
          char c = 0;
          if (::read(ready[0], &c, 1) != 1) {
            ASSERT_TRUE(sender.ended());
            ASSERT_EQ(sender.exit_code(), kRefusedAtConnect) << "the sender failed";
            refused_at_connect = true;
          }
        } else {
          ASSERT_TRUE(sender.ended());
          ASSERT_TRUE(sender.exit_code() == 0 || sender.exit_code() == kRefusedAtConnect)
              << "the sender failed: " << sender.exit_code();
          refused_at_connect = sender.exit_code() == kRefusedAtConnect;
        }
        ::close(ready[0]);

        std::optional<ConnectionOutcome> outcome;
        std::optional<std::string> frame;
        // As the agent's loop: the connection taken once the wait reports it.
        platform::Poller poller;
        poller.add_listener(listener->socket());
        const auto wait_for_message = [&](std::chrono::steady_clock::time_point deadline) {
          return poller.wait(deadline).by(platform::Source::kListener) ? listener->accept_one() : std::nullopt;
        };
        const auto accepting = std::chrono::steady_clock::now();
        if (refused_at_connect) {
          outcome = ConnectionOutcome::kRefused;
          EXPECT_EQ(wait_for_message(std::chrono::steady_clock::now()), std::nullopt);
        } else {
          frame = wait_for_message(std::chrono::steady_clock::now() + frame_time);
          listener->answer(true);
          outcome = frame           ? ConnectionOutcome::kTaken
                    : held.empty() ? ConnectionOutcome::kReset
                                   : ConnectionOutcome::kHeld;
        }
        const auto took = std::chrono::steady_clock::now() - accepting;
        EXPECT_EQ(connection_outcome_name(*outcome), std::string(connection_outcome_name(expected)));
        if (frame) {
          EXPECT_EQ(*frame, kFrameText);
        }
        if (!held.empty()) {
          EXPECT_EQ(held, std::vector<std::string>{kFrameText});
        }
        if (!owner && waits_for_the_close(behaviour)) {
          // Another user's live connection is reset at accept, not read
          // until the frame time runs out.
          EXPECT_LT(took, frame_time) << "another user's connection was read for the frame time";
        }
        if (waits_for_the_close(behaviour) && *outcome != ConnectionOutcome::kRefused) {
          ASSERT_TRUE(sender.ended());
          EXPECT_EQ(sender.exit_code(), *outcome == ConnectionOutcome::kTaken ? 0 : kSawReset)
              << "a patient sender learns from the close whether its frame was taken";
        }
      }
    }
  }
}

// A held frame waits until the user releases it; then the idle agent
// delivers it as any queued message.
TEST_F(Senders, HeldFrameIsDeliveredOnceReleased) {
  auto yalorium = yalorium_dir();
  Child agent(testing::yalo_exe(), {"poll", "agent-1", "msg", "--poll-ms", "100"}, {}, root_);
  ASSERT_TRUE(wait_until([&] { return testing::agent_ready("agent-1"); })) << agent.err();
  auto port = port_of(find_agent(yalorium, "agent-1").value()->address);
  ::kill(static_cast<pid_t>(agent.pid()), SIGSTOP);
  {
    NobodyProcess sender([&] { connect_write_close(port, false); }, false);
    ASSERT_TRUE(sender.ended());
  }
  ::kill(static_cast<pid_t>(agent.pid()), SIGCONT);
  ASSERT_TRUE(wait_until([&] { return agent.err().find("HELD:agent-1") != std::string::npos; })) << agent.err();

  auto listed = testing::run_yalo({"held", "agent-1"});
  EXPECT_EQ(listed.code, 0) << listed.err;
  EXPECT_NE(listed.out.find("{\"index\":1,\"claimed_from\":\"peer\",\"from_id\":\"peer\",\"body\":\"hello\",\"created_at\":"),
            std::string::npos)
      << listed.out;
  EXPECT_NE(agent.err().find("HELD:agent-1 a frame of an unverified sender (it closed before its user could be found; "
                             "the frame claims sender \"peer\")"),
            std::string::npos)
      << agent.err();
  EXPECT_EQ(agent.wait(300ms), std::nullopt) << "a held frame ended the run: " << agent.out();

  auto released = testing::run_yalo({"release", "agent-1", "--all"});
  EXPECT_EQ(released.code, 0) << released.err;
  EXPECT_EQ(agent.wait(), 0) << agent.err();
  EXPECT_EQ(agent.out(), kFrameText + "\n");
  auto frames = list_held("agent-1", yalorium);
  ASSERT_TRUE(frames);
  EXPECT_TRUE(frames->empty());
}

}  // namespace
}  // namespace mav
