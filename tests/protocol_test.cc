#include "common/protocol.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "platform/net.h"
#include "test_support.h"

// Every allocation of this test binary goes through here, so a test can see
// the largest block requested while it watches. A refused frame must be
// refused from its 4-byte header alone: a peer announcing 4 GiB must not make
// the agent reserve memory for it.
namespace {
std::atomic<bool> g_watching{false};
std::atomic<std::size_t> g_largest{0};

void* allocate(std::size_t size) {
  if (g_watching.load(std::memory_order_relaxed)) {
    std::size_t seen = g_largest.load(std::memory_order_relaxed);
    while (size > seen && !g_largest.compare_exchange_weak(seen, size)) {
    }
  }
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
}  // namespace

void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace mav {
namespace {

using namespace std::chrono_literals;

// Records the largest allocation made while it lives.
class LargestAllocation {
 public:
  LargestAllocation() {
    g_largest = 0;
    g_watching = true;
  }
  ~LargestAllocation() { g_watching = false; }
  std::size_t bytes() const { return g_largest.load(); }
};

std::string header(std::uint32_t n) {
  std::string h(4, '\0');
  h[0] = static_cast<char>(n >> 24);
  h[1] = static_cast<char>((n >> 16) & 0xFF);
  h[2] = static_cast<char>((n >> 8) & 0xFF);
  h[3] = static_cast<char>(n & 0xFF);
  return h;
}

// A byte stream over a string that hands out at most `chunk` bytes per read
// and counts what it handed out.
struct StringStream {
  std::string bytes;
  std::size_t chunk = SIZE_MAX;
  std::size_t consumed = 0;

  ByteReader reader() {
    return [this](char* buffer, std::size_t size) -> Result<std::size_t> {
      std::size_t n = std::min({size, chunk, bytes.size() - consumed});
      std::copy_n(bytes.data() + consumed, n, buffer);
      consumed += n;
      return n;
    };
  }
};

struct FrameCase {
  const char* name;
  std::string bytes;
  std::optional<std::string> text;  // absent: refused
  std::string error_part = "";      // a part of the refusal's text, when it matters
};

std::vector<FrameCase> frame_cases() {
  std::string big(16777216, 'a');
  big[0] = 'b';
  big.back() = 'z';
  return {
      {"empty stream", "", std::nullopt},
      {"3 header bytes", std::string("\0\0\0", 3), std::nullopt},
      {"announces 10, sends 9", header(10) + "123456789", std::nullopt},
      {"announces 1, sends none", header(1), std::nullopt},
      {"N = 0 is an empty text", header(0), std::string()},
      {"00 00 01 00 is 256 bytes", std::string("\0\0\1\0", 4) + std::string(256, 'x'), std::string(256, 'x')},
      {"UTF-8 text", header(6) + "h\xC3\xA9llo", std::string("h\xC3\xA9llo")},
      {"16777216 is accepted", header(16777216) + big, big},
      {"16777217 is refused", header(16777217) + "xyz", std::nullopt, "Message too large: 16777217 bytes"},
      {"4294967295 is refused", header(4294967295u), std::nullopt, "Message too large: 4294967295 bytes"},
      {"invalid UTF-8", header(2) + "\xC3\x28", std::nullopt},
      {"overlong encoding", header(2) + "\xC0\xAF", std::nullopt},
      {"UTF-16 surrogate", header(3) + "\xED\xA0\x80", std::nullopt},
      {"UTF-8 cut short", header(2) + "\xE2\x82", std::nullopt},
  };
}

void expect_outcome(const FrameCase& c, const Result<std::string>& got) {
  if (c.text) {
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(got->size(), c.text->size());
    EXPECT_TRUE(got.value() == *c.text);
  } else {
    ASSERT_FALSE(got);
    EXPECT_NE(got.error().message.find(c.error_part), std::string::npos) << got.error().message;
  }
}

TEST(ReadFrame, FaultTableOverAString) {
  for (const auto& c : frame_cases()) {
    SCOPED_TRACE(c.name);
    for (std::size_t chunk : {SIZE_MAX, std::size_t{1}}) {
      if (chunk == 1 && c.bytes.size() > 4096) continue;
      StringStream stream{c.bytes, chunk};
      expect_outcome(c, read_frame(stream.reader()));
    }
  }
}

TEST(ReadFrame, StopsAtTheEndOfItsPayload) {
  StringStream stream{header(3) + "abcNEXT"};
  auto got = read_frame(stream.reader());
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "abc");
  EXPECT_EQ(stream.consumed, 7u);
}

TEST(ReadFrame, TooLargeIsRefusedFromTheHeaderAloneWithoutABuffer) {
  StringStream refused{header(16777217) + std::string(64, 'x')};
  auto reader = refused.reader();
  Result<std::string> got = Error{};
  std::size_t largest = 0;
  {
    LargestAllocation probe;
    got = read_frame(reader);
    largest = probe.bytes();
  }
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message, "Message too large: 16777217 bytes");
  EXPECT_EQ(refused.consumed, 4u) << "no payload byte may be read";
  EXPECT_LT(largest, std::size_t{1} << 20);

  // The probe does see the buffer of the largest accepted frame.
  StringStream accepted{header(16777216) + std::string(16777216, 'a')};
  auto accepted_reader = accepted.reader();
  {
    LargestAllocation probe;
    got = read_frame(accepted_reader);
    largest = probe.bytes();
  }
  ASSERT_TRUE(got);
  EXPECT_GE(largest, std::size_t{16777216});
}

TEST(ReadFrame, StreamErrorsPassThrough) {
  ByteReader failing = [](char*, std::size_t) -> Result<std::size_t> { return Error{"connection reset"}; };
  auto got = read_frame(failing);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message, "connection reset");
}

// ---- The same table against a real loopback connection -----------------------

// A connected pair of loopback sockets: `writer` sends, `reader` receives.
struct SocketPair {
  platform::Socket listener;
  platform::Socket writer;
  platform::Socket reader;
};

SocketPair connect_pair() {
  SocketPair pair;
  auto listener = platform::Socket::listen_loopback();
  EXPECT_TRUE(listener);
  auto address = listener->local_address();
  EXPECT_TRUE(address);
  auto writer = platform::Socket::connect_to(*address, 5000);
  EXPECT_TRUE(writer) << writer.error().message;
  auto reader = listener->accept();
  EXPECT_TRUE(reader) << reader.error().message;
  pair.listener = std::move(*listener);
  pair.writer = std::move(*writer);
  pair.reader = std::move(*reader);
  return pair;
}

ByteReader socket_reader(const platform::Socket& socket) {
  // Generous: only a broken reader would ever reach it.
  auto deadline = std::chrono::steady_clock::now() + 30s;
  return [&socket, deadline](char* buffer, std::size_t size) { return socket.read_some(buffer, size, deadline); };
}

TEST(ReadFrame, FaultTableOverALoopbackSocket) {
  for (const auto& c : frame_cases()) {
    SCOPED_TRACE(c.name);
    auto pair = connect_pair();
    ASSERT_TRUE(pair.reader.valid());
    // A writer of its own: the 16 MiB frame does not fit the socket buffers.
    std::thread send([&] {
      EXPECT_TRUE(pair.writer.write_all(c.bytes));
      pair.writer.close();
    });
    auto got = read_frame(socket_reader(pair.reader));
    send.join();
    expect_outcome(c, got);
  }
}

TEST(ReadFrame, TooLargeOverASocketLeavesThePayloadUnread) {
  auto pair = connect_pair();
  ASSERT_TRUE(pair.writer.write_all(header(16777217) + "xyz"));
  pair.writer.close();
  Result<std::string> got = Error{};
  std::size_t largest = 0;
  auto reader = socket_reader(pair.reader);
  {
    LargestAllocation probe;
    got = read_frame(reader);
    largest = probe.bytes();
  }
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message, "Message too large: 16777217 bytes");
  EXPECT_LT(largest, std::size_t{1} << 20);

  std::string rest;
  char buffer[16];
  for (;;) {
    auto n = reader(buffer, sizeof buffer);
    ASSERT_TRUE(n);
    if (*n == 0) break;
    rest.append(buffer, *n);
  }
  EXPECT_EQ(rest, "xyz");
}

TEST(ReadFrame, ASilentPeerEndsTheReadAtTheDeadline) {
  auto pair = connect_pair();
  ASSERT_TRUE(pair.writer.write_all(std::string("\0\0", 2)));
  auto deadline = std::chrono::steady_clock::now() + 100ms;
  const auto& socket = pair.reader;
  auto got = read_frame([&](char* buffer, std::size_t size) { return socket.read_some(buffer, size, deadline); });
  EXPECT_FALSE(got);
}

// ---- Encoding and the reply line -----------------------------------------------

TEST(EncodeFrame, BigEndianLengthThenPayloadAndBackAgain) {
  for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{256}, std::size_t{65537}}) {
    std::string payload(size, 'q');
    auto frame = encode_frame(payload);
    EXPECT_EQ(frame.substr(0, 4), header(static_cast<std::uint32_t>(size)));
    StringStream stream{frame};
    auto back = read_frame(stream.reader());
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, payload);
  }
  EXPECT_EQ(encode_frame(std::string(256, 'x')).substr(0, 4), std::string("\0\0\1\0", 4));
}

TEST(ParseReplyTo, SplitsTheSenderLine) {
  const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
      {"__REPLY_TO__:bob\nhello\n\n", "bob", "hello"},
      {"hello\r\n", "", "hello\r"},
      {"__REPLY_TO__:bob", "", "__REPLY_TO__:bob"},
      {"__REPLY_TO__:\nx", "", "x"},
      {"", "", ""},
      {"hello", "", "hello"},
      {"\n\n", "", ""},
      // Only the first line names the sender; it is taken verbatim.
      {"__REPLY_TO__: bob \r\nline 1\n__REPLY_TO__:eve\nline 3\n", " bob \r", "line 1\n__REPLY_TO__:eve\nline 3"},
      {"__REPLY_TO__:bob\n\n\nkeep\n", "bob", "\n\nkeep"},
      {"__REPLY_TO__:bob\n", "bob", ""},
      // The prefix is case-sensitive and must open the text.
      {"__reply_to__:bob\nhi", "", "__reply_to__:bob\nhi"},
      {" __REPLY_TO__:bob\nhi", "", " __REPLY_TO__:bob\nhi"},
  };
  for (const auto& [text, reply_to, body] : cases) {
    EXPECT_EQ(parse_reply_to(text), (IncomingMessage{reply_to, body})) << text;
  }
}

// What the host receives for a stored message reads back as the sender and
// body it was stored with: the header is written and parsed as one spelling.
TEST(ParseReplyTo, ReadsBackTheDeliveryText) {
  const std::vector<IncomingMessage> messages = {
      {"bob", "hello"}, {"", "plain"}, {"b\xC3\xB6" "b", "two\nlines"}, {"bob", ""}, {"bob", "\n\nkeep"}};
  for (const auto& m : messages) {
    EXPECT_EQ(parse_reply_to(delivery_text(m.reply_to, m.body)), m) << m.reply_to << " / " << m.body;
  }
}

}  // namespace
}  // namespace mav
