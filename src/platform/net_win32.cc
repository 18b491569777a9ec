// Win32 implementation of net.h: Winsock, and the TCP tables with owning
// processes for who holds a socket.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <mstcpip.h>
#include <windows.h>
#include <iphlpapi.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <mutex>
#include <utility>

#include "platform/net.h"
#include "platform/socket_text.h"
#include "platform/win32_util.h"

namespace mav::platform {

namespace {

void start_winsock() {
  static std::once_flag once;
  std::call_once(once, [] {
    WSADATA data;
    // A failure shows up as WSANOTINITIALISED from the first socket call.
    (void)::WSAStartup(MAKEWORD(2, 2), &data);
  });
}

std::string wsa_text(int code) { return error_text(static_cast<DWORD>(code)); }

// A TCP socket that child processes never inherit: a hand-off child must not
// keep the agent's listening port alive.
SOCKET new_tcp_socket() {
  start_winsock();
  SOCKET s = ::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                          WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET && ::WSAGetLastError() == WSAEINVAL) {
    // Systems before Windows 7 SP1 refuse the flag; clear the bit by hand.
    s = ::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_OVERLAPPED);
    if (s != INVALID_SOCKET) ::SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
  }
  return s;
}

bool parse_ipv4_address(const std::string& address, sockaddr_in& out) {
  auto parts = split_host_port(address);
  if (!parts) return false;
  out = sockaddr_in{};
  out.sin_family = AF_INET;
  out.sin_port = ::htons(parts->port);
  return ::inet_pton(AF_INET, parts->host.c_str(), &out.sin_addr) == 1;
}

// Windows answers a refused connection by sending the SYN again, twice, before
// it gives up (about two seconds even on the loopback); a peer that is gone
// should be known at once.
void fail_fast_on_refusal(SOCKET s) {
  TCP_INITIAL_RTO_PARAMETERS params{};
  params.Rtt = TCP_INITIAL_RTO_UNSPECIFIED_RTT;
  params.MaxSynRetransmissions = TCP_INITIAL_RTO_NO_SYN_RETRANSMISSIONS;
  DWORD returned = 0;
  // Older systems (and wine) do not know the request; they keep their default.
  (void)::WSAIoctl(s, SIO_TCP_INITIAL_RTO, &params, sizeof params, nullptr, 0, &returned, nullptr, nullptr);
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

bool Socket::valid() const { return to_socket(handle_) != INVALID_SOCKET; }

void Socket::close() {
  if (valid()) ::closesocket(to_socket(std::exchange(handle_, -1)));
}

void Socket::close_orderly() {
  if (!valid()) return;
  linger orderly{0, 0};
  ::setsockopt(to_socket(handle_), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&orderly), sizeof orderly);
  close();
}

Result<Socket> Socket::listen_loopback() {
  SOCKET s = new_tcp_socket();
  if (s == INVALID_SOCKET) return Error{wsa_text(::WSAGetLastError())};
  Socket sock(static_cast<std::intptr_t>(s));
  // No other socket may bind the same port with SO_REUSEADDR and take the
  // agent's peers.
  BOOL exclusive = TRUE;
  ::setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&exclusive), sizeof exclusive);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = 0;
  addr.sin_addr.s_addr = ::htonl(INADDR_LOOPBACK);
  if (::bind(s, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == SOCKET_ERROR) {
    return Error{wsa_text(::WSAGetLastError())};
  }
  if (::listen(s, SOMAXCONN) == SOCKET_ERROR) return Error{wsa_text(::WSAGetLastError())};
  return sock;
}

namespace {

// One end of an IPv4 socket as "a.b.c.d:port", from getsockname or getpeername.
template <class Ask>
Result<std::string> ipv4_end(SOCKET s, Ask ask) {
  sockaddr_storage storage{};
  int len = sizeof storage;
  if (ask(s, reinterpret_cast<sockaddr*>(&storage), &len) == SOCKET_ERROR) return Error{wsa_text(::WSAGetLastError())};
  if (storage.ss_family != AF_INET) return Error{"not an IPv4 address"};
  const auto& addr = reinterpret_cast<const sockaddr_in&>(storage);
  std::uint32_t host = ::ntohl(addr.sin_addr.s_addr);
  return std::to_string(host >> 24) + "." + std::to_string((host >> 16) & 0xFF) + "." +
         std::to_string((host >> 8) & 0xFF) + "." + std::to_string(host & 0xFF) + ":" +
         std::to_string(::ntohs(addr.sin_port));
}

}  // namespace

Result<std::string> Socket::local_address() const { return ipv4_end(to_socket(handle_), ::getsockname); }

Result<std::string> Socket::peer_address() const { return ipv4_end(to_socket(handle_), ::getpeername); }

WaitOutcome Socket::wait_readable(int timeout_ms) const {
  int rc = poll_one(to_socket(handle_), POLLRDNORM, timeout_ms);
  if (rc < 0) return WaitOutcome::kError;
  return rc == 0 ? WaitOutcome::kTimeout : WaitOutcome::kReady;
}

WaitOutcome Socket::wait_readable_for(std::chrono::nanoseconds timeout) const {
  // Rounded up: a wait that ends before its time-out would wake the caller
  // just short of it.
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(timeout).count();
  return wait_readable(static_cast<int>(std::clamp<std::int64_t>(ms, 0, INT_MAX)));
}

Result<Socket> Socket::accept() const {
  SOCKET s = ::accept(to_socket(handle_), nullptr, nullptr);
  if (s == INVALID_SOCKET) return Error{wsa_text(::WSAGetLastError())};
  // An accepted socket takes most properties of the listening one; making
  // sure it is not inherited costs one call.
  ::SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
  // It also takes the event selection a Poller keeps on the listening
  // socket, and with it non-blocking mode; both are undone, so every
  // accepted socket reads and writes as a blocking one. Harmless where
  // nothing was selected.
  ::WSAEventSelect(s, nullptr, 0);
  u_long blocking = 0;
  ::ioctlsocket(s, FIONBIO, &blocking);
  Socket accepted(static_cast<std::intptr_t>(s));
  linger reset{1, 0};
  if (::setsockopt(s, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&reset), sizeof reset) != 0) {
    // Without it a death could look like a receipt: no connection then.
    return Error{"Failed to arm the connection's reset: " + wsa_text(::WSAGetLastError())};
  }
  return accepted;
}

Result<std::size_t> Socket::read_some(char* buffer, std::size_t size,
                                      std::chrono::steady_clock::time_point deadline) const {
  SOCKET s = to_socket(handle_);
  int chunk = static_cast<int>(std::min<std::size_t>(size, INT_MAX));
  for (;;) {
    int rc = poll_one(s, POLLRDNORM, timeout_ms_until(deadline));
    if (rc == 0) return Error{"timed out"};
    if (rc < 0) {
      int err = ::WSAGetLastError();
      if (err == WSAEINTR) continue;
      return Error{wsa_text(err)};
    }
    int n = ::recv(s, buffer, chunk, 0);
    if (n >= 0) return static_cast<std::size_t>(n);
    int err = ::WSAGetLastError();
    if (err != WSAEINTR && err != WSAEWOULDBLOCK) return Error{wsa_text(err)};
  }
}

Result<Socket> Socket::connect_to(const std::string& address, int timeout_ms) {
  sockaddr_in addr{};
  start_winsock();
  if (!parse_ipv4_address(address, addr)) return Error{"not an IPv4 address: " + address};
  SOCKET s = new_tcp_socket();
  if (s == INVALID_SOCKET) return Error{wsa_text(::WSAGetLastError())};
  Socket sock(static_cast<std::intptr_t>(s));
  u_long non_blocking = 1;
  if (::ioctlsocket(s, FIONBIO, &non_blocking) == SOCKET_ERROR) return Error{wsa_text(::WSAGetLastError())};
  fail_fast_on_refusal(s);
  if (::connect(s, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == SOCKET_ERROR) {
    int err = ::WSAGetLastError();
    if (err != WSAEWOULDBLOCK) return Error{wsa_text(err)};
    // select, not WSAPoll: WSAPoll reports a refused connection differently
    // across Windows versions (not at all before Windows 10 2004, POLLERR
    // alone under wine), while select has always put it in the except set.
    fd_set writable;
    fd_set failed;
    FD_ZERO(&writable);
    FD_ZERO(&failed);
    FD_SET(s, &writable);
    FD_SET(s, &failed);
    timeval limit{};
    int wait_ms = timeout_ms < 0 ? 0 : timeout_ms;
    limit.tv_sec = wait_ms / 1000;
    limit.tv_usec = (wait_ms % 1000) * 1000;
    int rc = ::select(0, nullptr, &writable, &failed, &limit);
    if (rc == 0) return Error{"connection timed out"};
    if (rc == SOCKET_ERROR) return Error{wsa_text(::WSAGetLastError())};
    if (FD_ISSET(s, &failed) || !FD_ISSET(s, &writable)) {
      int so_error = 0;
      int len = sizeof so_error;
      ::getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&so_error), &len);
      return Error{wsa_text(so_error != 0 ? so_error : WSAECONNREFUSED)};
    }
  }
  non_blocking = 0;
  ::ioctlsocket(s, FIONBIO, &non_blocking);
  return sock;
}

Status Socket::shutdown_send() const {
  if (::shutdown(to_socket(handle_), SD_SEND) == SOCKET_ERROR) return Error{wsa_text(::WSAGetLastError())};
  return Status::Ok();
}

void Socket::abort() {
  if (!valid()) return;
  linger reset{1, 0};
  ::setsockopt(to_socket(handle_), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&reset), sizeof reset);
  close();
}

bool Socket::peer_reset() const {
  SOCKET s = to_socket(handle_);
  int err = 0;
  int len = sizeof err;
  if (::getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&err), &len) == 0 && err != 0) return true;
  // Only a connection with something to read can be peeked without waiting.
  if (poll_one(s, POLLRDNORM, 0) <= 0) return false;
  char byte = 0;
  return ::recv(s, &byte, 1, MSG_PEEK) == SOCKET_ERROR && ::WSAGetLastError() != WSAEWOULDBLOCK;
}

Status Socket::write_all(std::string_view bytes) const {
  SOCKET s = to_socket(handle_);
  std::size_t done = 0;
  while (done < bytes.size()) {
    int chunk = static_cast<int>(std::min<std::size_t>(bytes.size() - done, INT_MAX));
    int n = ::send(s, bytes.data() + done, chunk, 0);
    if (n == SOCKET_ERROR) {
      int err = ::WSAGetLastError();
      if (err == WSAEINTR) continue;
      return Error{wsa_text(err)};
    }
    done += static_cast<std::size_t>(n);
  }
  return Status::Ok();
}

Status Socket::write_all(std::string_view bytes, std::chrono::steady_clock::time_point deadline) const {
  SOCKET s = to_socket(handle_);
  // A blocking send waits for room for all it is given: small pieces, each
  // after the socket reports room, keep that wait short.
  constexpr std::size_t kPiece = 64 * 1024;
  std::size_t done = 0;
  while (done < bytes.size()) {
    int rc = poll_one(s, POLLWRNORM, timeout_ms_until(deadline));
    if (rc == 0) return Error{"timed out"};
    if (rc < 0) {
      int err = ::WSAGetLastError();
      if (err == WSAEINTR) continue;
      return Error{wsa_text(err)};
    }
    int chunk = static_cast<int>(std::min<std::size_t>(bytes.size() - done, kPiece));
    int n = ::send(s, bytes.data() + done, chunk, 0);
    if (n == SOCKET_ERROR) {
      int err = ::WSAGetLastError();
      if (err == WSAEINTR || err == WSAEWOULDBLOCK) continue;
      return Error{wsa_text(err)};
    }
    done += static_cast<std::size_t>(n);
  }
  return Status::Ok();
}

namespace {

// Process 0 is the idle process, which the table names for sockets that no
// process holds any more (a connection closed by its side).
Result<SocketOwner> owner_of_process(DWORD pid) {
  if (pid == 0) return Error{"Failed to find the socket's owner: no process holds it"};
  HandleCloser process(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  if (process.get() == nullptr) {
    return Error{"Failed to open process " + std::to_string(pid) + ": " + last_error_text()};
  }
  auto user = token_user(process.get());
  if (!user) return user.error();
  return SocketOwner{*user, static_cast<std::uint32_t>(pid)};
}

// The system's TCP table of one family (AF_INET or AF_INET6) and the given
// class, rows with their owning process ids. Sockets come and go between the
// size query and the read, so the read is repeated while the table outgrows
// the buffer.
template <class Table>
Result<std::vector<unsigned char>> tcp_table(ULONG family, TCP_TABLE_CLASS table_class) {
  DWORD size = sizeof(Table);
  std::vector<unsigned char> buffer;
  for (int attempt = 0; attempt < 8; ++attempt) {
    buffer.resize(size);
    DWORD rc = ::GetExtendedTcpTable(buffer.data(), &size, FALSE, family, table_class, 0);
    if (rc == NO_ERROR) return buffer;
    if (rc != ERROR_INSUFFICIENT_BUFFER) return Error{"Failed to read the TCP table: " + error_text(rc)};
  }
  return Error{"Failed to read the TCP table: it kept growing"};
}

// Ports lie in the low 16 bits of the table's DWORDs in network order, as in
// sockaddr_in.
bool same_port(DWORD table_port, u_short port) { return static_cast<u_short>(table_port & 0xFFFF) == port; }

}  // namespace

namespace {

// The process holding one end of a connection, found by that end's own
// address and its peer's, never in a listening row: 0 when no process holds
// it any more (process 0, the idle process: its side closed it), absent when
// no row has it (it is gone).
using ConnectionRow = Result<std::optional<DWORD>>;

// The whole table, not its connections-only class: wine's leaves out
// connections past ESTABLISHED, and a sender that has ended its sending
// direction (as `yalo send` does) is in FIN_WAIT2.
ConnectionRow ipv4_connection_row(const sockaddr_in& local, const sockaddr_in& remote) {
  auto buffer = tcp_table<MIB_TCPTABLE_OWNER_PID>(AF_INET, TCP_TABLE_OWNER_PID_ALL);
  if (!buffer) return buffer.error();
  const auto* table = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(buffer->data());
  for (DWORD i = 0; i < table->dwNumEntries; ++i) {
    const auto& row = table->table[i];
    if (row.dwState != MIB_TCP_STATE_LISTEN && row.dwLocalAddr == local.sin_addr.s_addr &&
        same_port(row.dwLocalPort, local.sin_port) && row.dwRemoteAddr == remote.sin_addr.s_addr &&
        same_port(row.dwRemotePort, remote.sin_port)) {
      return std::optional<DWORD>(row.dwOwningPid);
    }
  }
  return std::optional<DWORD>();
}

// ::ffff:a.b.c.d, the form under which the IPv6 table lists a dual-mode
// IPv6 socket that talks to an IPv4 address.
bool is_mapped_form(const UCHAR (&address)[16], const in_addr& ipv4) {
  static constexpr UCHAR kPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  return std::memcmp(address, kPrefix, sizeof kPrefix) == 0 && std::memcmp(address + 12, &ipv4, 4) == 0;
}

// A dual-mode IPv6 socket (one without IPV6_V6ONLY) reaches the IPv4
// loopback port as ::ffff:127.x: any local process can connect so.
ConnectionRow ipv6_connection_row(const sockaddr_in& local, const sockaddr_in& remote) {
  auto buffer = tcp_table<MIB_TCP6TABLE_OWNER_PID>(AF_INET6, TCP_TABLE_OWNER_PID_ALL);
  if (!buffer) {
    // Without an IPv6 stack there is no IPv6 socket to find.
    SOCKET probe = ::socket(AF_INET6, SOCK_STREAM, IPPROTO_TCP);
    if (probe == INVALID_SOCKET && ::WSAGetLastError() == WSAEAFNOSUPPORT) return std::optional<DWORD>();
    if (probe != INVALID_SOCKET) ::closesocket(probe);
    return buffer.error();
  }
  const auto* table = reinterpret_cast<const MIB_TCP6TABLE_OWNER_PID*>(buffer->data());
  for (DWORD i = 0; i < table->dwNumEntries; ++i) {
    const auto& row = table->table[i];
    if (row.dwState != MIB_TCP_STATE_LISTEN && is_mapped_form(row.ucLocalAddr, local.sin_addr) &&
        same_port(row.dwLocalPort, local.sin_port) && is_mapped_form(row.ucRemoteAddr, remote.sin_addr) &&
        same_port(row.dwRemotePort, remote.sin_port)) {
      return std::optional<DWORD>(row.dwOwningPid);
    }
  }
  return std::optional<DWORD>();
}

}  // namespace

Result<std::optional<SocketOwner>> Socket::peer_owner() const {
  sockaddr_in own{}, peer{};
  int own_len = sizeof own, peer_len = sizeof peer;
  if (::getsockname(to_socket(handle_), reinterpret_cast<sockaddr*>(&own), &own_len) == SOCKET_ERROR ||
      ::getpeername(to_socket(handle_), reinterpret_cast<sockaddr*>(&peer), &peer_len) == SOCKET_ERROR) {
    return Error{"Failed to get the connection's addresses: " + wsa_text(::WSAGetLastError())};
  }
  // The peer's socket is the row whose own address is our peer address: an
  // IPv4 socket's in the IPv4 table, a dual-mode IPv6 socket's in the IPv6
  // table under the mapped addresses. A row that no process holds or no row
  // in either table is a closed end.
  auto row = ipv4_connection_row(peer, own);
  if (row && !*row) row = ipv6_connection_row(peer, own);
  if (!row) return row.error();
  if (!*row || **row == 0) return std::optional<SocketOwner>();
  auto owner = owner_of_process(**row);
  if (!owner) return owner.error();
  return std::optional<SocketOwner>(*owner);
}

bool peer_owner_known_at_accept() {
  // Wine names a socket's process only once that process has moved data
  // through it; Windows names it from the socket's creation.
  static const bool wine = ::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
  return !wine;
}

Result<SocketOwner> listening_socket_owner(const std::string& address) {
  sockaddr_in own{};
  if (!parse_ipv4_address(address, own)) return Error{"Failed to read the address " + address};
  auto buffer = tcp_table<MIB_TCPTABLE_OWNER_PID>(AF_INET, TCP_TABLE_OWNER_PID_LISTENER);
  if (!buffer) return buffer.error();
  const auto* table = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(buffer->data());
  // A socket listening on every address (0.0.0.0) serves the loopback one too.
  for (DWORD i = 0; i < table->dwNumEntries; ++i) {
    const auto& row = table->table[i];
    if (same_port(row.dwLocalPort, own.sin_port) &&
        (row.dwLocalAddr == own.sin_addr.s_addr || row.dwLocalAddr == INADDR_ANY)) {
      return owner_of_process(row.dwOwningPid);
    }
  }
  return Error{"Failed to find the socket: none listens at " + address};
}

}  // namespace mav::platform
