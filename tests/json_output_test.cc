// JSON as the commands and `yalo mcp` print it: DEL and the C1 controls are
// escaped as C0 is, so text from outside cannot act on the terminal that
// shows it, while a JSON reader reads back the very bytes that are stored.
#include "common/json_output.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "common/held.h"
#include "common/spool.h"
#include "common/yalorium.h"
#include "test_support.h"
#include "yalo/pulse_file.h"

namespace mav {
namespace {

using Json = nlohmann::ordered_json;

// True when `text` holds a raw DEL or a raw C1 control (UTF-8 0xC2 0x80-0x9F).
bool holds_raw_del_or_c1(const std::string& text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte == 0x7f) return true;
    if (byte == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
        static_cast<unsigned char>(text[i + 1]) <= 0x9f) {
      return true;
    }
  }
  return false;
}

TEST(JsonOutput, EscapesDelAndC1AsC0AndReadsBackTheSameText) {
  struct Case {
    const char* name;
    Json value;
    std::string printed;
    bool valid_utf8 = true;
  };
  const std::vector<Case> cases = {
      {"C0, as before", Json("a\x01\x1b"), R"("a\u0001\u001b")"},
      {"DEL", Json("a\x7f" "b"), R"("a\u007fb")"},
      {"first and last C1", Json("\xC2\x80\xC2\x9F"), R"("\u0080\u009f")"},
      {"CSI starting a sequence", Json("\xC2\x9B" "2J"), R"("\u009b2J")"},
      {"NO-BREAK SPACE and later characters stay", Json("\xC2\xA0\xC3\xA9\xE2\x80\xA8"),
       "\"\xC2\xA0\xC3\xA9\xE2\x80\xA8\""},
      {"invalid UTF-8 replaced", Json("a\xff"), "\"a\xEF\xBF\xBD\"", false},
      {"a lone 0xC2 is replaced, not read as C1", Json("\xC2"), "\"\xEF\xBF\xBD\"", false},
      {"names as well as values", Json{{"k\x7f", "\xC2\x85"}}, R"({"k\u007f":"\u0085"})"},
      {"nested", Json{{"rows", Json::array({Json{{"body", "x\x7f"}}})}}, R"({"rows":[{"body":"x\u007f"}]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto printed = output_json(c.value);
    EXPECT_EQ(printed, c.printed);
    EXPECT_FALSE(holds_raw_del_or_c1(printed));
    const auto read_back = Json::parse(printed, nullptr, false);
    ASSERT_FALSE(read_back.is_discarded());
    if (c.valid_utf8) {
      EXPECT_EQ(read_back, c.value) << "valid text reads back unchanged";
    }
  }
}

// A body and a sender with DEL and C1 controls, as any local process may
// send or queue them.
const std::string kBody = "run\x7f \xC2\x9B" "2J now \xC2\x85 end";
const std::string kSender = "bo\xC2\x9B" "31m";

class JsonCommands : public testing::TempHome {};

TEST_F(JsonCommands, EveryCommandAndTheMcpServerEscapeWhatTheyPrintAndStoreItUnchanged) {
  const auto yal = yalorium_dir();
  ASSERT_TRUE(enqueue("ada", kSender, kBody, yal));
  auto held = hold_frame("ada", kSender, kBody, yal);
  ASSERT_TRUE(held && held->held);
  ASSERT_TRUE(add_pulse("ada", 4102444800, kBody));  // 2100-01-01

  const std::string initialize =
      R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-11-25","capabilities":{},"clientInfo":{"name":"t","version":"1"}}})";
  const auto mcp_call = [&](const std::string& tool) {
    return initialize + "\n" + R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":")" + tool +
           R"(","arguments":{}}})" + "\n";
  };
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string input;  // for `yalo mcp`
  };
  // In this order: the commands that only look, then those that take.
  const std::vector<Case> cases = {
      {"peek", {"peek", "ada"}, ""},
      {"history", {"history", "ada"}, ""},
      {"held", {"held", "ada"}, ""},
      {"pulses", {"pulses", "ada"}, ""},
      {"mcp peek_messages", {"mcp", "--agent", "ada"}, mcp_call("peek_messages")},
      {"mcp message_history", {"mcp", "--agent", "ada"}, mcp_call("message_history")},
      {"mcp list_alarms", {"mcp", "--agent", "ada"}, mcp_call("list_alarms")},
      {"cancel", {"cancel", "ada", "--all"}, ""},
      {"discard", {"discard", "ada", "--all"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto run = c.input.empty() ? testing::run_yalo(c.args) : testing::run_yalo_with_input(c.args, c.input);
    ASSERT_EQ(run.code, 0) << run.err;
    EXPECT_FALSE(holds_raw_del_or_c1(run.out)) << run.out;
    EXPECT_NE(run.out.find("\\u007f"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("\\u009b"), std::string::npos) << run.out;
    // Read back, the printed JSON holds the stored text exactly.
    std::istringstream lines(run.out);
    std::string line;
    bool found = false;
    while (std::getline(lines, line)) {
      auto value = Json::parse(line, nullptr, false);
      ASSERT_FALSE(value.is_discarded()) << line;
      found = found || value.dump().find(Json(kBody).dump()) != std::string::npos;
    }
    EXPECT_TRUE(found) << run.out;
  }

  auto rows = peek_undelivered("ada", yal);
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].from_id, kSender) << "the stored sender changed";
  EXPECT_EQ((*rows)[0].body, kBody) << "the stored body changed";
}

// Released, a held frame is stored in the queue as it was held.
TEST_F(JsonCommands, ReleasePrintsEscapedAndQueuesTheFrameUnchanged) {
  const auto yal = yalorium_dir();
  auto held = hold_frame("ada", kSender, kBody, yal);
  ASSERT_TRUE(held && held->held);
  auto run = testing::run_yalo({"release", "ada", "1"});
  ASSERT_EQ(run.code, 0) << run.err;
  EXPECT_FALSE(holds_raw_del_or_c1(run.out)) << run.out;
  auto printed = Json::parse(run.out, nullptr, false);
  ASSERT_FALSE(printed.is_discarded()) << run.out;
  EXPECT_EQ(printed["claimed_from"], kSender);
  EXPECT_EQ(printed["body"], kBody);
  auto rows = peek_undelivered("ada", yal);
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].from_id, kSender);
  EXPECT_EQ((*rows)[0].body, kBody);
}

}  // namespace
}  // namespace mav
