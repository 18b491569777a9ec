// JSON as the commands and the MCP server print it: one compact line that
// is safe on a terminal and in a client. What they print comes from outside
// (message bodies, sender ids, pulse texts), so no character in it may act
// on the terminal that shows it: besides the C0 controls, which JSON itself
// escapes, DEL and the C1 controls (U+0080-U+009F, CSI among them) are
// written as \u escapes. A JSON reader reads the same text back; what is
// stored or delivered is never passed through here.
//
// Thread-safety: pure functions.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace mav {

// The value as compact JSON text; invalid UTF-8 (a row written by another
// client) becomes U+FFFD rather than ending the output.
std::string output_json(const nlohmann::ordered_json& value);

// Compact JSON text (as nlohmann's dump writes it: valid UTF-8, C0 escaped)
// with DEL and every C1 control escaped as \u007f and \u0080-\u009f. Outside
// strings JSON text is ASCII without DEL, so only string contents change.
std::string escape_json_controls(std::string_view json_text);

}  // namespace mav
