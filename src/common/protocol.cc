#include "common/protocol.h"

#include <chrono>

#include "base/text.h"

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

std::int64_t unix_now_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

}  // namespace mav
