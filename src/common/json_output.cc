/*
 * Prints a JSON value on one line, then rewrites byte by byte the terminal controls that dump
 * leaves raw.
 */
#include "common/json_output.h"

namespace mav {

std::string output_json(const nlohmann::ordered_json& value) {
  // An indent of -1 gives the single line, and false keeps non-ASCII text as raw UTF-8, which is
  // why the second pass is needed.
  return escape_json_controls(value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

std::string escape_json_controls(std::string_view json_text) {
  constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(json_text.size());
  for (std::size_t i = 0; i < json_text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(json_text[i]);
    // In valid UTF-8, 0xC2 is always a lead byte, and 0xC2 0x80-0x9F is
    // exactly U+0080-U+009F.
    const bool c1 = byte == 0xc2 && i + 1 < json_text.size() &&
                    static_cast<unsigned char>(json_text[i + 1]) >= 0x80 &&
                    static_cast<unsigned char>(json_text[i + 1]) <= 0x9f;
    if (byte != 0x7f && !c1) {
      out.push_back(json_text[i]);
      continue;
    }
    const auto code = c1 ? static_cast<unsigned char>(json_text[++i]) : byte;
    out.append("\\u00").push_back(kHex[code >> 4]);
    out.push_back(kHex[code & 0xf]);
  }
  return out;
}

}  // namespace mav
