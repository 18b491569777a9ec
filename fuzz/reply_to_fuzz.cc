// The split of a message text into its optional "__REPLY_TO__:<sender>" line
// and its body.
//
// Properties: the body never ends in a line feed and the sender never holds
// one; the parts put back together with the line feeds that were dropped give
// the text again; a sender is split off only from a text that begins with the
// prefix and has a line feed after it.
#include <string>

#include "common/protocol.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = mav::fuzz::as_text(data, size);
  const auto message = mav::parse_reply_to(text);

  FUZZ_CHECK(message.body.empty() || message.body.back() != '\n');
  FUZZ_CHECK(message.reply_to.find('\n') == std::string::npos);

  const std::string_view prefix = "__REPLY_TO__:";
  const bool has_sender_line =
      text.substr(0, prefix.size()) == prefix && text.find('\n', prefix.size()) != std::string_view::npos;
  std::string rebuilt = has_sender_line ? std::string(prefix) + message.reply_to + "\n" + message.body
                                        : message.body;
  if (!has_sender_line) FUZZ_CHECK(message.reply_to.empty());
  // Only line feeds were dropped, and only from the end.
  FUZZ_CHECK(rebuilt.size() <= text.size());
  FUZZ_CHECK(text.substr(0, rebuilt.size()) == rebuilt);
  FUZZ_CHECK(text.find_first_not_of('\n', rebuilt.size()) == std::string_view::npos);
  return 0;
}
