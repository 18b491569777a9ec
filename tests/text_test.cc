#include "base/text.h"

#include <gtest/gtest.h>

namespace mav {
namespace {

TEST(EscapeControls, WritesOutControlCharactersAndKeepsEverythingElse) {
  struct Case {
    std::string text;
    std::string expected;
  } cases[] = {
      {"bob", "bob"},
      {"", ""},
      {"\x1b[31mred\x1b[0m", "\\x1b[31mred\\x1b[0m"},
      {"a\rb\nc\td", "a\\x0db\\x0ac\\x09d"},
      {std::string("nul\0end", 7), "nul\\x00end"},
      {"del\x7f", "del\\x7f"},
      // C1 controls in their UTF-8 form, CSI among them.
      {"\u009b2J\u0085", "\\u009b2J\\u0085"},
      // Printable non-ASCII, backslashes and Windows paths stay.
      {"caf\u00e9 \u00a0 \u20ac \U0001F600", "caf\u00e9 \u00a0 \u20ac \U0001F600"},
      {"C:\\Users\\bob\\x1b", "C:\\Users\\bob\\x1b"},
      // A lone lead byte at the end is no C1 character.
      {"end\xc2", "end\xc2"},
  };
  for (const auto& c : cases) EXPECT_EQ(escape_controls(c.text), c.expected) << c.expected;
}

}  // namespace
}  // namespace mav
