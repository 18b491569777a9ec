// Helpers shared by the libFuzzer targets: a property check that stops the
// run with a readable line (libFuzzer then saves the input as a crash), and a
// UTF-8 validator written from the byte-range table of RFC 3629, independent
// of the runtime's own decoder so that the two can be compared.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#define FUZZ_CHECK(cond)                                                                        \
  do {                                                                                          \
    if (!(cond)) {                                                                              \
      std::fprintf(stderr, "property violated: %s (%s:%d)\n", #cond, __FILE__, __LINE__);       \
      std::abort();                                                                             \
    }                                                                                           \
  } while (0)

namespace mav::fuzz {

// A SAX handler that accepts every event and stops at a parse error; the
// references derive from it and override only the events they look at.
struct AcceptingSax : nlohmann::json_sax<nlohmann::ordered_json> {
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return true; }
  bool key(string_t&) override { return true; }
  bool end_object() override { return true; }
  bool start_array(std::size_t) override { return true; }
  bool end_array() override { return true; }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }
};

inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// Well-formed UTF-8 byte sequences (RFC 3629, section 4).
inline bool reference_utf8(std::string_view s) {
  auto in = [](unsigned char c, unsigned lo, unsigned hi) { return c >= lo && c <= hi; };
  std::size_t i = 0;
  while (i < s.size()) {
    auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
    std::size_t left = s.size() - i;
    unsigned char c = b(0);
    if (c <= 0x7F) {
      i += 1;
    } else if (in(c, 0xC2, 0xDF)) {
      if (left < 2 || !in(b(1), 0x80, 0xBF)) return false;
      i += 2;
    } else if (c == 0xE0) {
      if (left < 3 || !in(b(1), 0xA0, 0xBF) || !in(b(2), 0x80, 0xBF)) return false;
      i += 3;
    } else if (in(c, 0xE1, 0xEC) || in(c, 0xEE, 0xEF)) {
      if (left < 3 || !in(b(1), 0x80, 0xBF) || !in(b(2), 0x80, 0xBF)) return false;
      i += 3;
    } else if (c == 0xED) {
      if (left < 3 || !in(b(1), 0x80, 0x9F) || !in(b(2), 0x80, 0xBF)) return false;
      i += 3;
    } else if (c == 0xF0) {
      if (left < 4 || !in(b(1), 0x90, 0xBF) || !in(b(2), 0x80, 0xBF) || !in(b(3), 0x80, 0xBF)) return false;
      i += 4;
    } else if (in(c, 0xF1, 0xF3)) {
      if (left < 4 || !in(b(1), 0x80, 0xBF) || !in(b(2), 0x80, 0xBF) || !in(b(3), 0x80, 0xBF)) return false;
      i += 4;
    } else if (c == 0xF4) {
      if (left < 4 || !in(b(1), 0x80, 0x8F) || !in(b(2), 0x80, 0xBF) || !in(b(3), 0x80, 0xBF)) return false;
      i += 4;
    } else {
      return false;
    }
  }
  return true;
}

}  // namespace mav::fuzz
