// The peer message format and its text. A frame is a 4-byte big-endian
// length N (at most 16777216) followed by N bytes of UTF-8; one frame per
// connection, no reply: the receiver's orderly close says it took the frame.
// A message may begin with a "__REPLY_TO__:<sender>\n" line, and the host
// receives a stored message in that same form (delivery_text). This is the
// one place that spells the header.
//
// Thread-safety: every function may be called from any thread; a reader
// belongs to its caller's thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace mav {

inline constexpr std::uint32_t kMaxFrameLen = 16777216;
inline constexpr std::string_view kReplyToPrefix = "__REPLY_TO__:";

// Reads up to `size` bytes into `buffer`; 0 means the stream has ended.
using ByteReader = std::function<Result<std::size_t>(char* buffer, std::size_t size)>;

// Reads one frame. The length is checked before any buffer is allocated.
Result<std::string> read_frame(const ByteReader& read);
std::string encode_frame(std::string_view payload);

struct IncomingMessage {
  std::string reply_to;
  std::string body;
  bool operator==(const IncomingMessage&) const = default;
};

// Splits an optional "__REPLY_TO__:<sender>\n" first line from the body and
// drops the body's trailing line feeds (only "\n"; "\r" stays).
IncomingMessage parse_reply_to(std::string_view text);

// The text the host receives for one message: the body alone when the sender
// is empty, else "__REPLY_TO__:<sender>\n<body>".
std::string delivery_text(std::string_view from_id, std::string_view body);

// One connection as both its ends can name it: "<sender's address>><agent's
// address>" ("127.0.0.1:40112>127.0.0.1:38211"), and a time (milliseconds
// since the epoch) no later than the connection's start. A frame stored under
// its mark is stored once although its sender, not hearing that it was taken
// (the agent died between storing it and closing), queues it as well: the
// second store finds the first's receipt. Only receipts written at or after
// `since_ms` count, so an earlier connection that had the same address pair
// is never taken for this one.
struct ConnectionMark {
  std::string key;
  std::int64_t since_ms = 0;
};

// The wall clock in milliseconds since the epoch.
std::int64_t unix_now_ms();

// The time allowed for reading one frame: MAV_FRAME_TIMEOUT_MS when it holds
// a positive number of milliseconds, else 3000.
std::chrono::milliseconds frame_timeout();

// How long a sender waits for the agent to end the connection after its
// frame: the frame time limit plus 7 seconds (see send_frame).
std::chrono::milliseconds taken_wait();

// Sends one frame to a listener at "127.0.0.1:<port>" and succeeds only when
// the agent took it: after writing, the sender ends its direction and waits
// for the agent's orderly close, writing and waiting together at most
// `taken_wait`. A refusal, a reset
// or no answer in time is an error, and the message was not taken. Only
// loopback addresses are used: the registry is a file, and a message must
// not leave the machine because someone edited it.
// With `mark`, the connection's mark is left there once it is made (its key
// stays empty when the connection could not be made), for a sender that
// queues the message when its frame was not taken (enqueue_once).
Status send_frame(const std::string& address, std::string_view payload, int connect_timeout_ms,
                  ConnectionMark* mark = nullptr);

}  // namespace mav
