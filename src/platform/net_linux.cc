// Linux implementation of net.h: BSD sockets, and the socket diagnostics
// (or /proc/net/tcp) for who holds a socket.
#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <sstream>
#include <utility>

#include "platform/fs.h"
#include "platform/net.h"
#include "platform/posix_util.h"
#include "platform/socket_text.h"

namespace mav::platform {

namespace {

bool parse_ipv4_address(const std::string& address, sockaddr_in& out) {
  auto parts = split_host_port(address);
  if (!parts) return false;
  std::memset(&out, 0, sizeof out);
  out.sin_family = AF_INET;
  out.sin_port = htons(parts->port);
  return ::inet_pton(AF_INET, parts->host.c_str(), &out.sin_addr) == 1;
}

}  // namespace

Socket::Socket(Socket&& other) noexcept : handle_(std::exchange(other.handle_, -1)) {}

Socket& Socket::operator=(Socket&& other) noexcept {
  if (this != &other) {
    close();
    handle_ = std::exchange(other.handle_, -1);
  }
  return *this;
}

Socket::~Socket() { close(); }

bool Socket::valid() const { return handle_ >= 0; }

void Socket::close() {
  if (handle_ >= 0) ::close(static_cast<int>(std::exchange(handle_, -1)));
}

void Socket::close_orderly() {
  if (handle_ < 0) return;
  linger orderly{0, 0};
  ::setsockopt(static_cast<int>(handle_), SOL_SOCKET, SO_LINGER, &orderly, sizeof orderly);
  close();
}

Result<Socket> Socket::listen_loopback() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Error{errno_text(errno)};
  Socket sock(fd);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = 0;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return Error{errno_text(errno)};
  if (::listen(fd, SOMAXCONN) != 0) return Error{errno_text(errno)};
  return sock;
}

namespace {

// One end of an IPv4 socket as "a.b.c.d:port", from getsockname or getpeername.
template <class Ask>
Result<std::string> ipv4_end(int fd, Ask ask) {
  sockaddr_storage storage{};
  socklen_t len = sizeof storage;
  if (ask(fd, reinterpret_cast<sockaddr*>(&storage), &len) != 0) return Error{errno_text(errno)};
  if (storage.ss_family != AF_INET) return Error{"not an IPv4 address"};
  const auto& addr = reinterpret_cast<const sockaddr_in&>(storage);
  char host[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &addr.sin_addr, host, sizeof host);
  return std::string(host) + ":" + std::to_string(ntohs(addr.sin_port));
}

}  // namespace

Result<std::string> Socket::local_address() const { return ipv4_end(static_cast<int>(handle_), ::getsockname); }

Result<std::string> Socket::peer_address() const { return ipv4_end(static_cast<int>(handle_), ::getpeername); }

WaitOutcome Socket::wait_readable(int timeout_ms) const {
  int rc = poll_one(static_cast<int>(handle_), POLLIN, timeout_ms);
  if (rc < 0) return WaitOutcome::kError;
  return rc == 0 ? WaitOutcome::kTimeout : WaitOutcome::kReady;
}

WaitOutcome Socket::wait_readable_for(std::chrono::nanoseconds timeout) const {
  using std::chrono::seconds;
  timeout = std::max(timeout, std::chrono::nanoseconds::zero());
  const auto whole = std::chrono::duration_cast<seconds>(timeout);
  timespec span{static_cast<time_t>(whole.count()), static_cast<long>((timeout - whole).count())};
  pollfd p{static_cast<int>(handle_), POLLIN, 0};
  // As with poll, an interrupt ends the wait early as an error.
  int rc = ::ppoll(&p, 1, &span, nullptr);
  if (rc < 0) return WaitOutcome::kError;
  if (rc == 0) return WaitOutcome::kTimeout;
  return (p.revents & (POLLIN | POLLHUP | POLLERR)) ? WaitOutcome::kReady : WaitOutcome::kTimeout;
}

Result<Socket> Socket::accept() const {
  int fd = ::accept4(static_cast<int>(handle_), nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) return Error{errno_text(errno)};
  Socket accepted(fd);
  linger reset{1, 0};
  if (::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset) != 0) {
    // Without it a death could look like a receipt: no connection then.
    return Error{"Failed to arm the connection's reset: " + errno_text(errno)};
  }
  return accepted;
}

Result<std::size_t> Socket::read_some(char* buffer, std::size_t size,
                                      std::chrono::steady_clock::time_point deadline) const {
  for (;;) {
    int rc = poll_one(static_cast<int>(handle_), POLLIN, timeout_ms_until(deadline));
    if (rc == 0) return Error{"timed out"};
    if (rc < 0 && errno != EINTR) return Error{errno_text(errno)};
    if (rc < 0) continue;
    ssize_t n = ::recv(static_cast<int>(handle_), buffer, size, 0);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR && errno != EAGAIN) return Error{errno_text(errno)};
  }
}

Result<Socket> Socket::connect_to(const std::string& address, int timeout_ms) {
  sockaddr_in addr{};
  if (!parse_ipv4_address(address, addr)) return Error{"not an IPv4 address: " + address};
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return Error{errno_text(errno)};
  Socket sock(fd);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    if (errno != EINPROGRESS) return Error{errno_text(errno)};
    if (poll_one(fd, POLLOUT, timeout_ms) <= 0) return Error{"connection timed out"};
    int err = 0;
    socklen_t len = sizeof err;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
    if (err != 0) return Error{errno_text(err)};
  }
  int flags = ::fcntl(fd, F_GETFL);
  ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return sock;
}

Status Socket::write_all(std::string_view bytes) const {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::send(static_cast<int>(handle_), bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error{errno_text(errno)};
    }
    done += static_cast<std::size_t>(n);
  }
  return Status::Ok();
}

Status Socket::write_all(std::string_view bytes, std::chrono::steady_clock::time_point deadline) const {
  std::size_t done = 0;
  while (done < bytes.size()) {
    int rc = poll_one(static_cast<int>(handle_), POLLOUT, timeout_ms_until(deadline));
    if (rc == 0) return Error{"timed out"};
    if (rc < 0 && errno != EINTR) return Error{errno_text(errno)};
    if (rc < 0) continue;
    ssize_t n = ::send(static_cast<int>(handle_), bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      return Error{errno_text(errno)};
    }
    done += static_cast<std::size_t>(n);
  }
  return Status::Ok();
}

Status Socket::shutdown_send() const {
  if (::shutdown(static_cast<int>(handle_), SHUT_WR) != 0) return Error{errno_text(errno)};
  return Status::Ok();
}

void Socket::abort() {
  if (handle_ < 0) return;
  linger reset{1, 0};
  ::setsockopt(static_cast<int>(handle_), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  close();
}

bool Socket::peer_reset() const {
  // A reset that follows the peer's end of stream leaves reads reporting the
  // end of stream; the pending socket error still tells of the reset.
  int err = 0;
  socklen_t len = sizeof err;
  if (::getsockopt(static_cast<int>(handle_), SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err != 0) return true;
  char byte = 0;
  ssize_t n = ::recv(static_cast<int>(handle_), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  return n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR;
}

namespace {

// What the kernel tells of one TCP socket. A socket that its process has
// closed lingers (FIN-WAIT-2, TIME-WAIT) without an inode, and the kernel
// then reports user 0 for it: that is nobody's socket, not root's.
struct TcpSocketRecord {
  uid_t uid = 0;
  ino_t inode = 0;
};

// Which socket a lookup wants: one end of a connection, found only by its
// exact address pair and never in the listening state (the kernel's own
// lookup by address falls back to a socket listening on the port, which
// would name whoever listens there once the connection is gone), or the
// listening socket at an address.
enum class TcpRole { kConnection, kListener };

bool role_matches(TcpRole role, int state) {
  return role == TcpRole::kListener ? state == TCP_LISTEN : state != TCP_LISTEN;
}

// Absent when the kernel knows no such socket; an error when it cannot be
// asked.
using TcpLookup = Result<std::optional<TcpSocketRecord>>;

class FdGuard {
 public:
  explicit FdGuard(int fd) : fd_(fd) {}
  ~FdGuard() {
    if (fd_ >= 0) ::close(fd_);
  }
  FdGuard(const FdGuard&) = delete;
  FdGuard& operator=(const FdGuard&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// How the kernel files a socket that stands at an IPv4 address: as an IPv4
// socket, or as an IPv6 one (sockets of that family take IPv4 peers unless
// made IPv6-only) at the address's mapped form ::ffff:a.b.c.d. Any local
// process can reach the loopback port either way, so every lookup asks under
// both families. The four 32-bit words are in network order, as the socket
// diagnostics and /proc/net/tcp6 lay out an address.
using AddressWords = std::array<std::uint32_t, 4>;

AddressWords address_words(int family, std::uint32_t ipv4) {
  if (family == AF_INET) return {ipv4, 0, 0, 0};
  // The unspecified peer of a listening socket is :: under IPv6, not ::ffff:0.0.0.0.
  if (ipv4 == INADDR_ANY) return {0, 0, 0, 0};
  return {0, 0, htonl(0xFFFF), ipv4};
}

// True when a socket the kernel reported under `family` stands at `ipv4`:
// the IPv4 address itself, or its mapped form. A listening socket bound to
// every address (0.0.0.0, or :: without IPv6-only) serves it too.
bool stands_at(int family, const AddressWords& reported, std::uint32_t ipv4, bool or_any_address) {
  if (family == AF_INET) return reported[0] == ipv4 || (or_any_address && reported[0] == INADDR_ANY);
  if (reported == address_words(AF_INET6, ipv4)) return true;
  return or_any_address && (reported == AddressWords{0, 0, 0, 0} || reported == address_words(AF_INET6, 0) ||
                            reported == AddressWords{0, 0, htonl(0xFFFF), 0});
}

// One socket by its own address and its peer's (0.0.0.0:0 for a listening
// socket), asked of the kernel's socket diagnostics under one family as
// `ss -e` does, but for that one socket instead of a dump of all.
TcpLookup sock_diag_lookup(int family, const sockaddr_in& own, const sockaddr_in& peer, TcpRole role) {
  FdGuard fd(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (fd.get() < 0) return errno_error("Failed to open a socket-diagnostics netlink socket", errno);
  struct {
    nlmsghdr header;
    inet_diag_req_v2 body;
  } request{};
  request.header.nlmsg_len = sizeof request;
  request.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  request.header.nlmsg_flags = NLM_F_REQUEST;
  request.body.sdiag_family = static_cast<std::uint8_t>(family);
  request.body.sdiag_protocol = IPPROTO_TCP;
  request.body.idiag_states = ~0U;
  request.body.id.idiag_sport = own.sin_port;
  request.body.id.idiag_dport = peer.sin_port;
  const auto own_words = address_words(family, own.sin_addr.s_addr);
  const auto peer_words = address_words(family, peer.sin_addr.s_addr);
  std::copy(own_words.begin(), own_words.end(), request.body.id.idiag_src);
  std::copy(peer_words.begin(), peer_words.end(), request.body.id.idiag_dst);
  request.body.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  request.body.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd.get(), &request, sizeof request, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) {
    return errno_error("Failed to ask the socket diagnostics", errno);
  }
  if (poll_one(fd.get(), POLLIN, 1000) <= 0) return Error{"Failed to get an answer from the socket diagnostics"};
  alignas(nlmsghdr) char buffer[8192];
  ssize_t n = ::recv(fd.get(), buffer, sizeof buffer, 0);
  if (n < 0) return errno_error("Failed to read the socket diagnostics' answer", errno);
  auto left = static_cast<int>(n);
  for (auto* h = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
    if (h->nlmsg_type == NLMSG_ERROR) {
      int err = -static_cast<const nlmsgerr*>(NLMSG_DATA(h))->error;
      if (err == ENOENT) return std::optional<TcpSocketRecord>();
      return errno_error("Failed to look the socket up in the socket diagnostics", err);
    }
    if (h->nlmsg_type == SOCK_DIAG_BY_FAMILY && h->nlmsg_len >= NLMSG_LENGTH(sizeof(inet_diag_msg))) {
      const auto* msg = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
      // The kernel answers in the family of the socket it found, which need
      // not be the one asked under: an IPv4 question finds a dual-stack IPv6
      // socket by its IPv4 addresses and reports it with their mapped forms.
      AddressWords src{}, dst{};
      std::copy(std::begin(msg->id.idiag_src), std::end(msg->id.idiag_src), src.begin());
      std::copy(std::begin(msg->id.idiag_dst), std::end(msg->id.idiag_dst), dst.begin());
      const int found_family = msg->idiag_family;
      const bool exact = msg->id.idiag_sport == own.sin_port && msg->id.idiag_dport == peer.sin_port &&
                         stands_at(found_family, dst, peer.sin_addr.s_addr, role == TcpRole::kListener) &&
                         stands_at(found_family, src, own.sin_addr.s_addr, role == TcpRole::kListener);
      // Looking for a connection, the kernel falls back to whatever listens
      // on the port: that socket is not the connection's end.
      if (!role_matches(role, msg->idiag_state)) return std::optional<TcpSocketRecord>();
      // Any other socket than the one asked for is an answer nobody here can
      // read; taking it for a closed end would let a live one be held.
      if (!exact) return Error{"Failed to look the socket up: the socket diagnostics named another socket"};
      return std::optional<TcpSocketRecord>(TcpSocketRecord{msg->idiag_uid, msg->idiag_inode});
    }
  }
  return Error{"Failed to read the socket diagnostics' answer: no socket record in it"};
}

// One address as /proc/net/tcp ("0100007F:1F90") or /proc/net/tcp6 (32
// digits, then the port) prints it: each 32-bit word as it lies in memory,
// then the port, all in hexadecimal.
std::optional<std::pair<AddressWords, std::uint16_t>> parse_proc_address(const std::string& text) {
  auto colon = text.find(':');
  if ((colon != 8 && colon != 32) || text.size() != colon + 5) return std::nullopt;
  try {
    AddressWords words{};
    for (std::size_t i = 0; i * 8 < colon; ++i) {
      words[i] = static_cast<std::uint32_t>(std::stoul(text.substr(i * 8, 8), nullptr, 16));
    }
    return std::make_pair(words, static_cast<std::uint16_t>(std::stoul(text.substr(colon + 1), nullptr, 16)));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// The same question answered from /proc/net/tcp or /proc/net/tcp6, a table
// of every TCP socket of the family: slower, for kernels without the
// diagnostics interface. A kernel without IPv6 has no such sockets.
TcpLookup proc_net_tcp_lookup(int family, const sockaddr_in& own, const sockaddr_in& peer, TcpRole role) {
  const char* path = family == AF_INET ? "/proc/net/tcp" : "/proc/net/tcp6";
  if (family == AF_INET6 && ::access(path, F_OK) != 0 && errno == ENOENT) return std::optional<TcpSocketRecord>();
  auto table = read_file(path);
  if (!table) return Error{std::string("Failed to read ") + path + ": " + table.error().message};
  const bool listening = role == TcpRole::kListener;
  std::istringstream lines(*table);
  std::string line;
  std::getline(lines, line);  // column titles
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string slot, local_text, remote_text, state, queues, timer, retransmits;
    unsigned long uid = 0, timeout = 0, inode = 0;
    if (!(fields >> slot >> local_text >> remote_text >> state >> queues >> timer >> retransmits >> uid >> timeout >>
          inode)) {
      continue;
    }
    auto local = parse_proc_address(local_text);
    auto remote = parse_proc_address(remote_text);
    int state_number = 0;
    try {
      state_number = std::stoi(state, nullptr, 16);
    } catch (const std::exception&) {
      continue;
    }
    if (!local || !remote || !role_matches(role, state_number)) continue;
    if (local->second != ntohs(own.sin_port) || remote->second != ntohs(peer.sin_port)) continue;
    if (!stands_at(family, remote->first, peer.sin_addr.s_addr, listening)) continue;
    if (!stands_at(family, local->first, own.sin_addr.s_addr, listening)) continue;
    return std::optional<TcpSocketRecord>(TcpSocketRecord{static_cast<uid_t>(uid), static_cast<ino_t>(inode)});
  }
  return std::optional<TcpSocketRecord>();
}

TcpLookup tcp_lookup(const sockaddr_in& own, const sockaddr_in& peer, TcpRole role) {
  for (int family : {AF_INET, AF_INET6}) {
    auto found = sock_diag_lookup(family, own, peer, role);
    if (!found) found = proc_net_tcp_lookup(family, own, peer, role);
    if (!found || *found) return found;
  }
  return std::optional<TcpSocketRecord>();
}

}  // namespace

Result<std::optional<SocketOwner>> Socket::peer_owner() const {
  sockaddr_in own{}, peer{};
  socklen_t own_len = sizeof own, peer_len = sizeof peer;
  if (::getsockname(static_cast<int>(handle_), reinterpret_cast<sockaddr*>(&own), &own_len) != 0 ||
      ::getpeername(static_cast<int>(handle_), reinterpret_cast<sockaddr*>(&peer), &peer_len) != 0) {
    return errno_error("Failed to get the connection's addresses", errno);
  }
  if (own.sin_family != AF_INET || peer.sin_family != AF_INET) return Error{"Failed to find the owner: not IPv4"};
  // The peer's socket is the one whose own address is our peer address. Once
  // its process has closed it, it lingers without an inode (FIN-WAIT-2 and
  // TIME-WAIT keep no user), and later it is gone: either way it is closed.
  auto found = tcp_lookup(peer, own, TcpRole::kConnection);
  if (!found) return found.error();
  if (!*found || (*found)->inode == 0) return std::optional<SocketOwner>();
  return std::optional<SocketOwner>(SocketOwner{UserId{std::to_string((*found)->uid)}, std::nullopt});
}

bool peer_owner_known_at_accept() { return true; }

Result<SocketOwner> listening_socket_owner(const std::string& address) {
  sockaddr_in own{};
  if (!parse_ipv4_address(address, own)) return Error{"Failed to read the address " + address};
  sockaddr_in nobody{};
  nobody.sin_family = AF_INET;
  auto found = tcp_lookup(own, nobody, TcpRole::kListener);
  if (!found) return found.error();
  if (!*found) return Error{"Failed to find the socket: the system knows none at that address"};
  if ((*found)->inode == 0) return Error{"Failed to find the socket's owner: it is already closed"};
  return SocketOwner{UserId{std::to_string((*found)->uid)}, std::nullopt};
}

}  // namespace mav::platform
