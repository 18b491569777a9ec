// The agent's loopback listener: a TCP socket on 127.0.0.1 with a port the
// system chooses, published in the registry under the agent's id. The poll
// loop waits on it for at most one poll slice at a time, accepts one
// connection, reads one frame (with a time limit, so a stalled peer cannot
// hold the agent) and closes the connection.
//
// Closing: `unregister` removes the registry row; `retire` also marks the
// agent's info.json "BUSY". Destroying a Listener that was neither does both.
//
// Thread-safety: owned and used by the poll loop's thread only.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "platform/platform.h"

namespace mav {

class Listener {
 public:
  using Clock = std::chrono::steady_clock;

  // Binds, registers the address and returns the open listener, or the error
  // text ("Failed to bind TCP listener: ...", "Failed to get local address:
  // ...", "Failed to register address: ...").
  static Result<Listener> start(std::string_view id, std::chrono::milliseconds poll_interval);

  Listener(Listener&& other) noexcept;
  Listener& operator=(Listener&&) = delete;
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  ~Listener();

  // A peer's message, when one arrived before the deadline or one poll slice
  // from now, whichever comes first.
  std::optional<std::string> wait_for_message(Clock::time_point deadline);
  std::optional<std::string> accept_one();
  void unregister();
  void retire();
  // Leaves the registry row and info.json as they are: the agent's process is
  // about to end at once (a deferred hand-off), and dropping the listener then
  // only closes its socket.
  void abandon();

  const std::string& address() const { return address_; }
  bool closed() const { return closed_; }

 private:
  Listener() = default;
  std::string id_;
  std::filesystem::path yalorium_;
  std::filesystem::path info_path_;
  std::uint32_t poll_slice_ms_ = 0;
  std::chrono::milliseconds frame_timeout_{0};
  platform::Socket socket_;
  std::string address_;
  bool closed_ = false;
  bool moved_from_ = false;
};

// The time allowed for reading one frame: MAV_FRAME_TIMEOUT_MS when it holds
// a positive number of milliseconds, else 3000.
std::chrono::milliseconds frame_timeout();

// Sends one frame to a listener at "127.0.0.1:<port>". Only loopback
// addresses are used: the registry is a file, and a message must not leave
// the machine because someone edited it.
Status send_frame(const std::string& address, std::string_view payload, int connect_timeout_ms);

}  // namespace mav
