// TCP sockets on the loopback address: listening, accepting, connecting,
// reading and writing within deadlines, and who holds the other end of a
// connection or a listening socket. net_linux.cc and net_win32.cc implement
// it.
//
// Thread-safety: every function may be called from any thread. A Socket
// object is owned by one thread at a time.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "platform/process.h"

namespace mav::platform {

// Who holds a socket: its user and, where the system tells it (Windows), its
// process.
struct SocketOwner {
  UserId user;
  std::optional<std::uint32_t> pid;
};

enum class WaitOutcome { kReady, kTimeout, kError };

// A TCP socket, closed with the object. Never inherited by child processes.
class Socket {
 public:
  Socket() = default;
  Socket(Socket&& other) noexcept;
  Socket& operator=(Socket&& other) noexcept;
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  ~Socket();

  bool valid() const;
  // Closes the socket; an accepted one ends with a reset (see accept) unless
  // `close_orderly` was chosen.
  void close();
  // Closes with an orderly end of stream, also an accepted socket.
  void close_orderly();

  // Listening socket bound to 127.0.0.1 on a port the system chooses.
  static Result<Socket> listen_loopback();
  // The bound local address as "a.b.c.d:port".
  Result<std::string> local_address() const;
  // The connected peer's address, spelt the same way.
  Result<std::string> peer_address() const;
  // Waits at most `timeout_ms` (0 checks once) for a pending connection or
  // for readable data.
  WaitOutcome wait_readable(int timeout_ms) const;
  // The same for a time-out as fine as the system's clock allows (whole
  // milliseconds on Windows, rounded up); never ends early on time-out.
  WaitOutcome wait_readable_for(std::chrono::nanoseconds timeout) const;
  // An accepted connection ends with a reset however its socket closes,
  // also when this process dies, until `close_orderly` ends it: a sender
  // takes an orderly close for the receipt of its frame, and a process
  // killed before it kept the frame must not give one.
  Result<Socket> accept() const;
  // Reads up to `size` bytes, waiting until `deadline`. 0 means end of stream.
  Result<std::size_t> read_some(char* buffer, std::size_t size,
                                std::chrono::steady_clock::time_point deadline) const;

  // Who holds the other end of this accepted loopback connection: the socket
  // of the process that connected, found by the connection's exact address
  // pair in a connected or closing state, never a listening socket. Absent
  // when that end is already closed (or gone): a closed socket belongs to no
  // process and no user, so who sent on it can no longer be told. An error
  // when the system cannot tell.
  Result<std::optional<SocketOwner>> peer_owner() const;

  // Connects to "a.b.c.d:port" within `timeout_ms`.
  static Result<Socket> connect_to(const std::string& address, int timeout_ms);
  Status write_all(std::string_view bytes) const;
  // The same, giving up at `deadline` ("timed out") when the peer does not
  // read: part of the bytes may have been sent by then.
  Status write_all(std::string_view bytes, std::chrono::steady_clock::time_point deadline) const;
  // Ends the sending direction: the peer reads the end of the stream, and
  // this side can still read what the peer sends or how it closes.
  Status shutdown_send() const;
  // Closes the connection with a reset instead of an orderly close, so the
  // peer learns that its data was not taken.
  void abort();
  // True when the peer has reset the connection (it gave up on it).
  bool peer_reset() const;

 private:
  explicit Socket(std::intptr_t handle) : handle_(handle) {}
  friend class Poller;
  std::intptr_t handle_ = -1;
};

// Who holds the TCP socket listening at "a.b.c.d:port"; an error when none
// listens there or the system cannot tell.
Result<SocketOwner> listening_socket_owner(const std::string& address);

// True where the system names the process behind a connection as soon as it
// is accepted, before the peer has sent anything (Linux, Windows). False
// under wine, which ties a socket to its process only when the process first
// moves data through it: there the owner is looked up once the peer has
// written.
bool peer_owner_known_at_accept();

}  // namespace mav::platform
