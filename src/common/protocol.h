// The peer message format. A frame is a 4-byte big-endian length N (at most
// 16777216) followed by N bytes of UTF-8; one frame per connection, no reply.
// A message may begin with a "__REPLY_TO__:<sender>\n" line.
//
// Thread-safety: pure functions; a reader belongs to its caller's thread.
#pragma once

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

}  // namespace mav
