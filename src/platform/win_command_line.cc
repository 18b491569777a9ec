/*
 * Builds both texts from UTF-8 pieces, converts each piece to UTF-16 as it is appended, and adds
 * the NULs that end them.
 */
#include "platform/win_command_line.h"

#include "base/text.h"

namespace mav {
namespace {

void append_quoted(std::u16string& line, std::string_view text) {
  std::string quoted = "\"";
  std::size_t backslashes = 0;
  for (char c : text) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    if (c == '"') {
      // The backslashes held back are doubled and one more escapes the quote: one backslash before
      // a quote becomes three.
      quoted.append(backslashes * 2 + 1, '\\');
    } else {
      quoted.append(backslashes, '\\');
    }
    backslashes = 0;
    quoted.push_back(c);
  }
  // Trailing backslashes come before the closing quote, so they are doubled too; otherwise
  // `C:\dir\` would escape that quote and run into the next argument.
  quoted.append(backslashes * 2, '\\');
  quoted.push_back('"');
  line += utf8_to_utf16(quoted);
}

}  // namespace

std::u16string build_command_line(const std::filesystem::path& executable, const std::vector<std::string>& args) {
  std::u16string line;
  append_quoted(line, executable.string());
  for (const auto& arg : args) {
    line.push_back(u' ');
    append_quoted(line, arg);
  }
  line.push_back(u'\0');
  return line;
}

std::optional<std::u16string> build_environment_block(const EnvironmentList& environment) {
  if (environment.empty()) return std::nullopt;
  std::u16string block;
  for (const auto& [name, value] : environment) {
    block += utf8_to_utf16(name + "=" + value);
    block.push_back(u'\0');
  }
  block.push_back(u'\0');
  return block;
}

}  // namespace mav
