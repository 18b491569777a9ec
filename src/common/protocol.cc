#include "common/protocol.h"

#include <chrono>

#include "base/text.h"
#include "platform/faults.h"
#include "platform/net.h"

namespace mav {
namespace {

Status read_exactly(const ByteReader& read, char* buffer, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    auto n = read(buffer + done, size - done);
    if (!n) return n.error();
    if (*n == 0) return Error{"failed to fill whole buffer"};
    done += *n;
  }
  return Status::Ok();
}

std::string_view trim_trailing_line_feeds(std::string_view text) {
  while (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  return text;
}

}  // namespace

Result<std::string> read_frame(const ByteReader& read) {
  unsigned char header[4];
  if (auto got = read_exactly(read, reinterpret_cast<char*>(header), 4); !got) return got.error();
  std::uint32_t length = (std::uint32_t{header[0]} << 24) | (std::uint32_t{header[1]} << 16) |
                         (std::uint32_t{header[2]} << 8) | std::uint32_t{header[3]};
  if (length > kMaxFrameLen) return Error{"Message too large: " + std::to_string(length) + " bytes"};
  std::string payload(length, '\0');
  if (auto got = read_exactly(read, payload.data(), length); !got) return got.error();
  if (!is_valid_utf8(payload)) return Error{"stream did not contain valid UTF-8"};
  return payload;
}

std::string encode_frame(std::string_view payload) {
  auto n = static_cast<std::uint32_t>(payload.size());
  std::string frame;
  frame.reserve(4 + payload.size());
  for (int shift : {24, 16, 8, 0}) frame.push_back(static_cast<char>((n >> shift) & 0xFF));
  frame.append(payload);
  return frame;
}

IncomingMessage parse_reply_to(std::string_view text) {
  if (text.substr(0, kReplyToPrefix.size()) == kReplyToPrefix) {
    auto rest = text.substr(kReplyToPrefix.size());
    auto newline = rest.find('\n');
    if (newline != std::string_view::npos) {
      return {std::string(rest.substr(0, newline)), std::string(trim_trailing_line_feeds(rest.substr(newline + 1)))};
    }
  }
  return {"", std::string(trim_trailing_line_feeds(text))};
}

std::string delivery_text(std::string_view from_id, std::string_view body) {
  if (from_id.empty()) return std::string(body);
  std::string text(kReplyToPrefix);
  text.append(from_id).append("\n").append(body);
  return text;
}

std::int64_t unix_now_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

std::chrono::milliseconds frame_timeout() {
  return faults::frame_timeout().value_or(std::chrono::milliseconds(3000));
}

std::chrono::milliseconds taken_wait() {
  // An agent that has accepted the connection reads the frame within the
  // frame time limit and then stores it, where SQLite may wait out its
  // 5-second busy time-out, before it closes; 2 seconds more cover the rest
  // of the step. So a working agent is never taken for one that lost the
  // frame, and the wait only runs out on an agent that did not accept in time
  // (stopped, or stuck elsewhere).
  return frame_timeout() + std::chrono::seconds(7);
}

Status send_frame(const std::string& address, std::string_view payload, int connect_timeout_ms,
                  ConnectionMark* mark) {
  if (address.rfind("127.", 0) != 0) return Error{"Failed to send: " + address + " is not a loopback address"};
  if (payload.size() > kMaxFrameLen) return Error{"Failed to send: message too large"};
  const auto since_ms = unix_now_ms();
  auto socket = platform::Socket::connect_to(address, connect_timeout_ms);
  if (!socket) return Error{"Failed to connect to " + address + ": " + socket.error().message};
  if (auto own_end = socket->local_address(); own_end && mark) *mark = {*own_end + ">" + address, since_ms};
  const auto not_taken = [&](const std::string& why) {
    // The reset tells an agent that reads the frame only now not to take it.
    socket->abort();
    return Error{"Failed to send to " + address + ": " + why};
  };
  // One limit for the whole send: an agent that does not read (stopped, or
  // stuck elsewhere) holds a large frame in the pipe as long as it holds a
  // small one's close, and the sender queues the message either way.
  auto deadline = std::chrono::steady_clock::now() + taken_wait();
  if (auto sent = socket->write_all(encode_frame(payload), deadline); !sent) {
    return not_taken("the agent did not read the message (" + sent.error().message + ")");
  }
  if (auto ended = socket->shutdown_send(); !ended) return not_taken(ended.error().message);
  // The agent writes nothing back; its orderly close says it took the frame.
  char byte = 0;
  for (;;) {
    auto n = socket->read_some(&byte, 1, deadline);
    if (!n) return not_taken("the agent did not take the message (" + n.error().message + ")");
    if (*n == 0) return Status::Ok();
  }
}

}  // namespace mav
