// Another user on the machine, played by a forked child that drops to the
// user "nobody" (65534): its connections and its listener belong to it, the
// agent serves it nothing and `yalo send` sends it nothing. Dropping to
// another user needs root (as CI runs); elsewhere these tests skip.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <memory>

#include "common/peer_trust.h"
#include "common/protocol.h"
#include "common/registry.h"
#include "common/spool.h"
#include "common/yalorium.h"
#include "platform/platform.h"
#include "test_support.h"

namespace mav {
namespace {

using testing::Child;
using testing::wait_until;
using namespace std::chrono_literals;

constexpr uid_t kNobody = 65534;

// A forked child running `body` as user 65534; killed and reaped with the
// object unless it has ended.
class NobodyProcess {
 public:
  explicit NobodyProcess(const std::function<void()>& body) {
    pid_ = ::fork();
    if (pid_ == 0) {
      if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) ::_exit(90);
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
      ended_ = ended_ || ::waitpid(pid_, &status, WNOHANG) == pid_;
      return ended_;
    });
    return ended_;
  }

 private:
  pid_t pid_ = -1;
  bool ended_ = false;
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
  ASSERT_TRUE(wait_until([&] {
    auto row = find_agent(yalorium, "agent-1");
    return row && *row && path_exists(yalorium / "agent-1" / ".idle-ready");
  })) << agent.err();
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

}  // namespace
}  // namespace mav
