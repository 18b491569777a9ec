// The frame reader over an arbitrary byte stream from a peer.
//
// Input: one control byte, then the stream. The control byte's low four bits
// give the largest piece one read returns (1 to 16 bytes), so that lengths and
// payloads arrive split at every place a socket may split them; bit 4 makes
// the stream end with a read error instead of an orderly end.
//
// Properties: a frame is accepted exactly when the stream holds a complete
// payload of the announced length that is valid UTF-8, and the text is that
// payload byte for byte; an announced length above 16777216 is refused from
// the header alone; the reader never consumes a byte past the frame.
#include <cstring>
#include <string>

#include "common/protocol.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t piece = (data[0] & 0x0F) + 1;
  const bool ends_in_error = (data[0] & 0x10) != 0;
  const std::string_view stream = mav::fuzz::as_text(data + 1, size - 1);

  std::size_t consumed = 0;
  bool read_after_end = false;
  mav::ByteReader reader = [&](char* buffer, std::size_t want) -> mav::Result<std::size_t> {
    FUZZ_CHECK(want > 0);
    if (consumed == stream.size()) {
      if (read_after_end) return std::size_t{0};
      read_after_end = true;
      if (ends_in_error) return mav::Error{"connection reset"};
      return std::size_t{0};
    }
    std::size_t n = std::min({want, piece, stream.size() - consumed});
    std::memcpy(buffer, stream.data() + consumed, n);
    consumed += n;
    return n;
  };

  auto frame = mav::read_frame(reader);

  if (stream.size() < 4) {
    FUZZ_CHECK(!frame);
    return 0;
  }
  const auto* h = reinterpret_cast<const unsigned char*>(stream.data());
  const std::uint64_t announced = (std::uint64_t{h[0]} << 24) | (std::uint64_t{h[1]} << 16) |
                                  (std::uint64_t{h[2]} << 8) | std::uint64_t{h[3]};
  if (announced > 16777216) {
    FUZZ_CHECK(!frame);
    FUZZ_CHECK(frame.error().message == "Message too large: " + std::to_string(announced) + " bytes");
    FUZZ_CHECK(consumed == 4);
    return 0;
  }
  if (stream.size() - 4 < announced) {
    FUZZ_CHECK(!frame);
    return 0;
  }
  const std::string_view payload = stream.substr(4, announced);
  FUZZ_CHECK(consumed == 4 + announced);
  if (!mav::fuzz::reference_utf8(payload)) {
    FUZZ_CHECK(!frame);
    return 0;
  }
  FUZZ_CHECK(frame);
  FUZZ_CHECK(frame->size() == announced);
  FUZZ_CHECK(*frame == payload);

  // What a sender encodes from the text reads back as the same text.
  std::string again = mav::encode_frame(*frame);
  std::size_t at = 0;
  auto reread = mav::read_frame([&](char* buffer, std::size_t want) -> mav::Result<std::size_t> {
    std::size_t n = std::min(want, again.size() - at);
    std::memcpy(buffer, again.data() + at, n);
    at += n;
    return n;
  });
  FUZZ_CHECK(reread && *reread == *frame && at == again.size());
  return 0;
}
