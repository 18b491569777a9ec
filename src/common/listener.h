// The agent's loopback listener: a TCP socket on 127.0.0.1 with a port the
// system chooses. It owns the transport only: frames and whom it takes them
// from. It does not wait: the poll loop publishes its address in the
// registry, waits on its socket with everything else it waits for (see
// platform/poller.h), and when a connection is there has the listener accept
// it and read one frame (with a time limit, so a stalled peer cannot hold the
// agent).
//
// Only the agent's own user is served. The user behind a connection is
// looked up as soon as it is accepted (where the platform already names it
// then), and another user's connection is closed at once, unread. A sender
// that had already closed its end by then can no longer be told apart: its
// frame is read and handed to the hold given at start, never returned.
//
// The sender learns whether its frame was taken from how the connection
// ends: an orderly close once the agent has stored or delivered the frame,
// a reset when it has not. So the connection of the last frame returned stays
// open until the loop `answer`s it, and no frame already waiting is thrown
// away when the listener closes: `close` (and destruction) reads what is
// waiting and hands each frame to the store given at start (the agent's own
// spool) before it closes the socket. The loop removes its registry row
// before that, so no new sender finds the agent; a sender that connects in
// between meets a reset or a refusal and queues the message itself.
//
// Thread-safety: owned and used by the poll loop's thread only.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/peer_trust.h"
#include "common/protocol.h"
#include "base/result.h"
#include "platform/net.h"
#include "platform/process.h"

namespace mav {

// Holds a frame aside (see start).
using FrameStore = std::function<Status(const std::string& frame)>;
// Keeps a frame that arrived as the listener closes, under the mark of the
// connection that brought it (see ConnectionMark); an error makes the
// listener reset the connection, so the sender queues the message itself.
using FrameKeeper = std::function<Status(const std::string& frame, const ConnectionMark& mark)>;

class Listener {
 public:
  using Clock = std::chrono::steady_clock;

  // Binds and returns the open listener, or the error text ("Failed to bind
  // TCP listener: ...", "Failed to get local address: ..."). Without a
  // store, frames still waiting at the close are refused; without a hold,
  // frames whose sender closed before it could be identified are dropped.
  static Result<Listener> start(FrameKeeper store = nullptr, FrameStore hold = nullptr);

  Listener(Listener&& other) noexcept;
  Listener& operator=(Listener&&) = delete;
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  ~Listener();

  // The listening socket, to be waited on; a connection there is taken with
  // accept_one.
  const platform::Socket& socket() const { return socket_; }
  // A peer's message, when a waiting connection brought one; absent when
  // none was waiting or its frame was refused. Its sender waits for
  // `answer`.
  std::optional<std::string> accept_one();
  // Ends the connection of the message last returned: `taken` once it is
  // stored or delivered (the sender reports it sent), else with a reset (the
  // sender queues it). A message left unanswered counts as taken when the
  // next one is accepted or the listener closes.
  void answer(bool taken);
  // Hands the connection of the message last returned to the caller, who
  // then answers it (close_orderly or abort) where the listener would have;
  // closing the listener meanwhile leaves it unanswered. For a frame
  // delivered before it is stored, whose answer waits for the spool.
  platform::Socket take_unanswered();
  // The mark of the connection of the message last returned, for storing it
  // once (see ConnectionMark); its key is empty when the addresses could
  // not be read.
  const ConnectionMark& unanswered_mark() const { return unanswered_mark_; }
  // Stores every frame already waiting, then closes the socket; whoever
  // connects from then on is refused or reset. Once only.
  void close();

  const std::string& address() const { return address_; }
  bool closed() const { return closed_; }

 private:
  Listener() = default;
  // One accepted peer: its connection and its frame, absent when the frame
  // could not be read or the sender gave up meanwhile.
  struct Arrival {
    platform::Socket connection;
    std::optional<std::string> frame;
    ConnectionMark mark;
  };
  // Accepts one waiting connection and reads its frame; absent when nothing
  // could be accepted. Every frame the listener takes comes through here.
  std::optional<Arrival> accept_frame();
  // Only the agent's own user may reach its host: the user behind the peer's
  // end is found before the frame is read, and any other (or one that cannot
  // be found) gets its connection closed unread. kClosed: the peer had closed
  // its end before it could be found.
  Trust judge_peer_of(const platform::Socket& peer, Clock::time_point deadline) const;
  std::chrono::milliseconds frame_timeout_{0};
  FrameKeeper store_;
  FrameStore hold_;
  Result<platform::UserId> own_user_ = Error{"Failed to find the agent's own user: not looked up"};
  platform::Socket socket_;
  platform::Socket unanswered_;
  ConnectionMark unanswered_mark_;
  std::string address_;
  bool closed_ = false;
  bool moved_from_ = false;
};

}  // namespace mav
