// The command line's <when> argument of `yalo pulse`.
//
// Input: the argument text, tried against several current times.
//
// Properties: the parser agrees with a plain reference: an optionally negative
// decimal integer is that epoch second; "+" then decimal digits, optionally
// followed by one of s, m, h, is that many seconds, minutes or hours after
// now; anything else, an offset that is not itself a signed 64-bit number of
// seconds, and any result outside that range, is refused.
#include <limits>
#include <optional>
#include <string>

#include "fuzz_support.h"
#include "yalo/operations.h"

namespace {

constexpr __int128 kMin = std::numeric_limits<std::int64_t>::min();
constexpr __int128 kMax = std::numeric_limits<std::int64_t>::max();

// Decimal digits only, at least one; absent past 2^64 (the caller's range
// check refuses those anyway).
std::optional<__int128> digits_value(std::string_view s) {
  if (s.empty()) return std::nullopt;
  __int128 v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
    if (v > (static_cast<__int128>(1) << 64)) v = static_cast<__int128>(1) << 64;
  }
  return v;
}

std::optional<std::int64_t> reference_when(std::string_view text, std::int64_t now) {
  if (!text.empty() && text[0] == '+') {
    text.remove_prefix(1);
    __int128 unit = 1;
    if (!text.empty() && (text.back() == 's' || text.back() == 'm' || text.back() == 'h')) {
      unit = text.back() == 'h' ? 3600 : text.back() == 'm' ? 60 : 1;
      text.remove_suffix(1);
    }
    auto n = digits_value(text);
    if (!n || *n * unit > kMax) return std::nullopt;
    __int128 epoch = static_cast<__int128>(now) + *n * unit;
    if (epoch < kMin || epoch > kMax) return std::nullopt;
    return static_cast<std::int64_t>(epoch);
  }
  bool negative = !text.empty() && text[0] == '-';
  if (negative) text.remove_prefix(1);
  auto n = digits_value(text);
  if (!n) return std::nullopt;
  __int128 v = negative ? -*n : *n;
  if (v < kMin || v > kMax) return std::nullopt;
  return static_cast<std::int64_t>(v);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = mav::fuzz::as_text(data, size);
  for (std::int64_t now : {std::int64_t{0}, std::int64_t{1700000000}, std::int64_t{-86400},
                           std::numeric_limits<std::int64_t>::max() - 3600, std::numeric_limits<std::int64_t>::max(),
                           std::numeric_limits<std::int64_t>::min()}) {
    FUZZ_CHECK(mav::ops::parse_when(text, now) == reference_when(text, now));
  }
  return 0;
}
