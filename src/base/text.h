// Text helpers shared by the runtime: UTF-8 validation and conversion to
// UTF-16, ASCII case folding, and parsing of whole decimal numbers.
//
// Thread-safety: pure functions.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace mav {

// True when `bytes` is well-formed UTF-8 (no overlongs, surrogates or code
// points above U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// UTF-8 to UTF-16; invalid sequences become U+FFFD.
std::u16string utf8_to_utf16(std::string_view text);

// UTF-16 to UTF-8; absent when the text holds an unpaired surrogate.
std::optional<std::string> utf16_to_utf8(std::u16string_view text);

// A path from UTF-8 text. std::filesystem::path(std::string) reads the bytes
// in the C library's locale, which on Windows turns "é" into two characters.
std::filesystem::path utf8_path(std::string_view text);

// The text with every control character written out as "\xHH" (C0 and
// DEL) or "\u00HH" (C1, from its UTF-8 form), for a line on a terminal that
// quotes text from outside: it cannot move the cursor, recolour the line or
// start another one. Everything else, backslashes included, stays.
std::string escape_controls(std::string_view text);

std::string ascii_lower(std::string_view text);
bool equals_ignore_ascii_case(std::string_view a, std::string_view b);

// A whole decimal number with an optional leading '-', nothing else around it.
std::optional<std::int64_t> parse_int64(std::string_view text);
std::optional<std::uint64_t> parse_uint64(std::string_view text);

}  // namespace mav
