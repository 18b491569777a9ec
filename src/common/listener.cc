#include "common/listener.h"

#include <algorithm>
#include <climits>

#include "common/protocol.h"
#include "common/registry.h"
#include "common/text.h"
#include "common/types.h"
#include "common/yalorium.h"

namespace mav {

std::chrono::milliseconds frame_timeout() {
  if (auto text = platform::get_env("MAV_FRAME_TIMEOUT_MS")) {
    auto ms = parse_uint64(*text);
    if (ms && *ms > 0 && *ms <= INT_MAX) return std::chrono::milliseconds(*ms);
  }
  return std::chrono::milliseconds(3000);
}

Result<Listener> Listener::start(std::string_view id, std::chrono::milliseconds poll_interval) {
  Listener listener;
  listener.closed_ = true;  // nothing to undo until registration succeeds
  listener.id_ = std::string(id);
  listener.yalorium_ = yalorium_dir();
  listener.info_path_ = info_json_path(id);
  // A slice beyond the signed 32-bit range would read as negative in the wait
  // and turn every wait into a busy check.
  listener.poll_slice_ms_ = static_cast<std::uint32_t>(std::clamp<std::int64_t>(poll_interval.count(), 0, INT_MAX));
  listener.frame_timeout_ = frame_timeout();
  auto socket = platform::Socket::listen_loopback();
  if (!socket) return Error{"Failed to bind TCP listener: " + socket.error().message};
  auto address = socket->local_address();
  if (!address) return Error{"Failed to get local address: " + address.error().message};
  if (auto registered = register_agent(listener.yalorium_, id, *address); !registered) {
    return Error{"Failed to register address: " + registered.error().message};
  }
  listener.socket_ = std::move(*socket);
  listener.address_ = *address;
  listener.closed_ = false;
  return listener;
}

Listener::Listener(Listener&& other) noexcept
    : id_(std::move(other.id_)),
      yalorium_(std::move(other.yalorium_)),
      info_path_(std::move(other.info_path_)),
      poll_slice_ms_(other.poll_slice_ms_),
      frame_timeout_(other.frame_timeout_),
      socket_(std::move(other.socket_)),
      address_(std::move(other.address_)),
      closed_(other.closed_) {
  other.moved_from_ = true;
}

Listener::~Listener() {
  if (!moved_from_ && !closed_ && !id_.empty()) {
    (void)unregister_agent(yalorium_, id_);
    mark_info_busy(info_path_);
  }
}

std::optional<std::string> Listener::wait_for_message(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  std::int64_t wait_ms = std::clamp<std::int64_t>(left, 0, INT_MAX);
  wait_ms = std::min<std::int64_t>(wait_ms, static_cast<std::int32_t>(poll_slice_ms_));
  wait_ms = std::max<std::int64_t>(wait_ms, 0);
  if (socket_.wait_readable(static_cast<int>(wait_ms)) != platform::WaitOutcome::kReady) return std::nullopt;
  return accept_one();
}

std::optional<std::string> Listener::accept_one() {
  auto connection = socket_.accept();
  if (!connection) return std::nullopt;
  auto deadline = Clock::now() + frame_timeout_;
  const platform::Socket& peer = *connection;
  auto frame = read_frame([&](char* buffer, std::size_t size) { return peer.read_some(buffer, size, deadline); });
  connection->close();
  if (!frame) return std::nullopt;
  return std::move(*frame);
}

void Listener::unregister() {
  (void)unregister_agent(yalorium_, id_);
  closed_ = true;
}

void Listener::abandon() { closed_ = true; }

void Listener::retire() {
  (void)unregister_agent(yalorium_, id_);
  mark_info_busy(info_path_);
  closed_ = true;
}

Status send_frame(const std::string& address, std::string_view payload, int connect_timeout_ms) {
  if (address.rfind("127.", 0) != 0) return Error{"Failed to send: " + address + " is not a loopback address"};
  if (payload.size() > kMaxFrameLen) return Error{"Failed to send: message too large"};
  auto socket = platform::Socket::connect_to(address, connect_timeout_ms);
  if (!socket) return Error{"Failed to connect to " + address + ": " + socket.error().message};
  if (auto sent = socket->write_all(encode_frame(payload)); !sent) {
    return Error{"Failed to send to " + address + ": " + sent.error().message};
  }
  return Status::Ok();
}

}  // namespace mav
