#include "common/listener.h"

#include <algorithm>
#include <climits>

#include "common/console.h"
#include "common/peer_trust.h"
#include "common/protocol.h"

namespace mav {

Result<Listener> Listener::start(FrameKeeper store, FrameStore hold) {
  Listener listener;
  listener.closed_ = true;  // nothing to close until the socket is bound
  listener.frame_timeout_ = frame_timeout();
  listener.store_ = std::move(store);
  listener.hold_ = std::move(hold);
  listener.own_user_ = platform::current_user();
  auto socket = platform::Socket::listen_loopback();
  if (!socket) return Error{"Failed to bind TCP listener: " + socket.error().message};
  auto address = socket->local_address();
  if (!address) return Error{"Failed to get local address: " + address.error().message};
  listener.socket_ = std::move(*socket);
  listener.address_ = *address;
  listener.closed_ = false;
  return listener;
}

Listener::Listener(Listener&& other) noexcept
    : frame_timeout_(other.frame_timeout_),
      store_(std::move(other.store_)),
      hold_(std::move(other.hold_)),
      own_user_(std::move(other.own_user_)),
      socket_(std::move(other.socket_)),
      unanswered_(std::move(other.unanswered_)),
      unanswered_mark_(std::move(other.unanswered_mark_)),
      address_(std::move(other.address_)),
      closed_(other.closed_) {
  other.moved_from_ = true;
}

Listener::~Listener() {
  if (!moved_from_) close();
}

std::optional<Listener::Arrival> Listener::accept_frame() {
  auto connection = socket_.accept();
  if (!connection) return std::nullopt;
  Arrival arrival{std::move(*connection), std::nullopt, {}};
  // A second before the accept: the sender may have given up and queued the
  // message (with its receipt) while the connection waited to be accepted.
  if (auto peer_end = arrival.connection.peer_address()) {
    arrival.mark = {*peer_end + ">" + address_, unix_now_ms() - 1000};
  }
  auto deadline = Clock::now() + frame_timeout_;
  const platform::Socket& peer = arrival.connection;
  const auto trust = judge_peer_of(peer, deadline);
  if (trust != Trust::kOwn && trust != Trust::kClosed) return arrival;
  auto frame = read_frame([&](char* buffer, std::size_t size) { return peer.read_some(buffer, size, deadline); });
  // A sender that gave up before its frame was read here has queued the
  // message itself; taking the frame too would deliver it twice.
  if (peer.peer_reset()) return arrival;
  if (!frame) {
    // Nobody is left to learn of a frame that cannot be read (cut short, or
    // no text), so the refusal is said here.
    if (trust == Trust::kClosed) {
      print_warning("REFUSED a frame whose sender closed before its user could be found: " + frame.error().message);
    }
    return arrival;
  }
  if (trust == Trust::kOwn) {
    arrival.frame = std::move(*frame);
  } else if (hold_) {
    (void)hold_(*frame);
  }
  return arrival;
}

Trust Listener::judge_peer_of(const platform::Socket& peer, Clock::time_point deadline) const {
  if (!platform::peer_owner_known_at_accept()) {
    // Looked up once the peer has written (or the frame time is up). Waiting
    // for data reads none of it.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    (void)peer.wait_readable(static_cast<int>(std::clamp<std::int64_t>(left, 0, INT_MAX)));
  }
  auto judged = judge_peer(own_user_, peer.peer_owner());
  if (judged.trust == Trust::kOwn || !trace_enabled()) return judged.trust;
  if (judged.trust == Trust::kClosed) {
    print_plain_error("[TRUST] reading a frame to hold it: " + judged.reason + "\n");
  } else {
    print_plain_error("[TRUST] refused a connection unread: " + judged.reason + "\n");
  }
  return judged.trust;
}

std::optional<std::string> Listener::accept_one() {
  answer(true);
  auto arrival = accept_frame();
  if (!arrival) return std::nullopt;
  if (!arrival->frame) {
    arrival->connection.abort();
    return std::nullopt;
  }
  unanswered_ = std::move(arrival->connection);
  unanswered_mark_ = std::move(arrival->mark);
  return std::move(arrival->frame);
}

void Listener::answer(bool taken) {
  if (taken) {
    unanswered_.close_orderly();
  } else {
    unanswered_.abort();
  }
}

platform::Socket Listener::take_unanswered() {
  unanswered_mark_ = {};
  return std::move(unanswered_);
}

void Listener::close() {
  if (closed_) return;
  closed_ = true;
  while (socket_.valid() && socket_.wait_readable(0) == platform::WaitOutcome::kReady) {
    auto arrival = accept_frame();
    if (!arrival) break;
    bool stored = arrival->frame && store_ && store_(*arrival->frame, arrival->mark).ok();
    if (stored) {
      arrival->connection.close_orderly();
    } else {
      arrival->connection.abort();
    }
  }
  // Whoever connects from now on is refused, or reset if it is already in
  // the backlog, and queues the message itself.
  socket_.close();
}

}  // namespace mav
