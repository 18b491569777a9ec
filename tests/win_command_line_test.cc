// The Windows command line and environment block, built as text on every
// platform.
#include "platform/win_command_line.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

namespace mav {
namespace {

// The NUL becomes part of the string's own size, so a comparison with == also checks that the
// terminator is there.
std::u16string with_nul(std::u16string text) {
  text.push_back(u'\0');
  return text;
}

TEST(BuildCommandLine, QuotesEveryArgument) {
  const std::filesystem::path exe("C:\\Program Files\\mav\\yalo.exe");
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::u16string expected;
  };
  const std::vector<Case> cases = {
      {"hand-off arguments", {"poll", "ada", "listen", "--live"},
       uR"("C:\Program Files\mav\yalo.exe" "poll" "ada" "listen" "--live")"},
      {"no arguments", {}, uR"("C:\Program Files\mav\yalo.exe")"},
      {"blank inside", {"two words"}, uR"("C:\Program Files\mav\yalo.exe" "two words")"},
      {"a double quote", {"say \"hi\""}, uR"("C:\Program Files\mav\yalo.exe" "say \"hi\"")"},
      {"a trailing backslash", {"C:\\dir\\"}, uR"("C:\Program Files\mav\yalo.exe" "C:\dir\\")"},
      {"backslashes before a quote", {"a\\\\\"b"}, uR"("C:\Program Files\mav\yalo.exe" "a\\\\\"b")"},
      {"backslashes elsewhere stay", {"a\\\\b\\c"}, uR"("C:\Program Files\mav\yalo.exe" "a\\b\c")"},
      {"only backslashes", {"\\\\"}, uR"("C:\Program Files\mav\yalo.exe" "\\\\")"},
      {"empty argument", {"", "x"}, uR"("C:\Program Files\mav\yalo.exe" "" "x")"},
      {"non-ASCII", {"caf\xC3\xA9 \xF0\x9F\x90\xA6"}, u"\"C:\\Program Files\\mav\\yalo.exe\" \"caf\u00E9 \U0001F426\""},
  };
  for (const auto& c : cases) {
    auto line = build_command_line(exe, c.args);
    EXPECT_TRUE(line == with_nul(c.expected)) << c.name;
    EXPECT_EQ(std::count(line.begin(), line.end(), u'\0'), 1) << c.name;
  }
}

// Entries A=1 and B=2 give A=1, NUL, B=2, NUL, NUL: the last NUL ends the block.
std::u16string block_of(const std::vector<std::u16string>& entries) {
  std::u16string block;
  for (const auto& entry : entries) block += with_nul(entry);
  return with_nul(block);
}

TEST(BuildEnvironmentBlock, PairsInOrderEachNulEndedThenOneMore) {
  // No pairs give no block at all, rather than one holding only terminators.
  EXPECT_EQ(build_environment_block({}), std::nullopt);

  // The names are out of alphabetical order, so a builder that sorted them would fail. A value
  // keeps its own equals sign, and an empty value still leaves "EMPTY=".
  auto block = build_environment_block(
      {{"Zeta", "1"}, {"Path", "C:\\bin;D:\\x"}, {"A", "x=y"}, {"EMPTY", ""}, {"LANG", "caf\xC3\xA9"}});
  ASSERT_TRUE(block);
  EXPECT_TRUE(*block == block_of({u"Zeta=1", u"Path=C:\\bin;D:\\x", u"A=x=y", u"EMPTY=", u"LANG=caf\u00E9"}));

  auto single = build_environment_block({{"YALO_HANDOFF_CHILD", "1"}});
  ASSERT_TRUE(single);
  EXPECT_TRUE(*single == block_of({u"YALO_HANDOFF_CHILD=1"}));
}

}  // namespace
}  // namespace mav
