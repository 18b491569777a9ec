// A delivery that does not reach standard output: the agent's standard output
// is a full device, closed, or a pipe nobody reads. The agent must end with
// an error and keep every message it could not hand over in its spool.
#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "common/listener.h"
#include "common/registry.h"
#include "common/spool.h"
#include "common/sqlite_db.h"
#include "common/yalorium.h"
#include "test_support.h"

namespace mav {
namespace {

using testing::Child;
using testing::wait_until;

class UnwritableOutput : public testing::TempHome {
 protected:
  void SetUp() override {
    TempHome::SetUp();
    yalorium_ = yalorium_dir();
    perch_ = yalorium_ / "agent-1";
  }

  // `yalo poll agent-1 msg --poll-ms 100 <extra>` with standard output
  // redirected by the shell text `redirect`.
  std::unique_ptr<Child> start(const std::string& redirect, std::vector<std::string> extra = {}) {
    std::vector<std::string> args{"-c", "exec \"$0\" \"$@\" " + redirect, testing::yalo_exe().string(),
                                  "poll", "agent-1", "msg", "--poll-ms", "100"};
    args.insert(args.end(), extra.begin(), extra.end());
    return std::make_unique<Child>("/bin/sh", args, std::map<std::string, std::string>{}, root_);
  }

  bool in_loop() {
    auto row = find_agent(yalorium_, "agent-1");
    return row && *row && path_exists(perch_ / ".idle-ready");
  }

  std::vector<std::string> undelivered() {
    std::vector<std::string> bodies;
    if (auto rows = peek_undelivered("agent-1", yalorium_)) {
      for (const auto& r : *rows) bodies.push_back(r.body);
    }
    return bodies;
  }

  std::filesystem::path yalorium_;
  std::filesystem::path perch_;
};

TEST_F(UnwritableOutput, EveryDeliveryKeepsItsMessagesAndEndsWithAnError) {
  using Strings = std::vector<std::string>;
  struct Kind {
    const char* name;
    Strings extra;
    // Runs once the agent is started (after it is in its loop when `in_loop`).
    std::function<void()> provoke;
    bool in_loop;
    Strings kept;
  };
  const Kind kinds[] = {
      {"initial drain", {}, nullptr, false, {"one", "two"}},
      {"idle delivery", {},
       [] {
         clear_idle_ready("agent-1");
         ASSERT_TRUE(enqueue("agent-1", "bob", "three", yalorium_dir()));
         set_idle_ready("agent-1");
       },
       true, {"three"}},
      {"immediate delivery", {},
       [] {
         // A deferred row goes with an immediate delivery and must come back.
         auto db = sqlite::Db::open(yalorium_dir() / "agent-1" / "spool.db");
         ASSERT_TRUE(db && db->exec("INSERT INTO messages (from_id, body, created_at, deferred) "
                                    "VALUES ('x', 'held', 1, 1)"));
         auto row = find_agent(yalorium_dir(), "agent-1");
         ASSERT_TRUE(row && *row);
         ASSERT_TRUE(send_frame((*row)->address, "__REPLY_TO__:bob\nping", 1000));
       },
       true, {"held", "ping"}},
      {"pulse trigger", {"--trigger-secs", "1"}, nullptr, false, {}},
  };
  const char* outputs[] = {">/dev/full", ">&-"};
  for (const auto* output : outputs) {
    for (const auto& kind : kinds) {
      SCOPED_TRACE(std::string(kind.name) + " with standard output " + output);
      std::filesystem::remove_all(perch_);
      if (std::string(kind.name) == "initial drain") {
        ASSERT_TRUE(enqueue("agent-1", "", "one", yalorium_));
        ASSERT_TRUE(enqueue("agent-1", "a", "two", yalorium_));
      }
      auto agent = start(output, kind.extra);
      if (kind.in_loop) {
        ASSERT_TRUE(wait_until([&] { return in_loop(); })) << agent->err();
      }
      if (kind.provoke) kind.provoke();
      ASSERT_EQ(agent->wait(), 1) << agent->err();
      EXPECT_NE(agent->err().find("Failed to deliver to standard output: "), std::string::npos) << agent->err();
      EXPECT_EQ(undelivered(), kind.kept);
    }
  }
}

// A host that stopped reading: the write fails with a broken pipe instead of
// ending the agent by signal, and the message stays in the spool.
TEST_F(UnwritableOutput, PipeWhoseReaderIsGoneKeepsTheMessage) {
  auto code_file = root_ / "code";
  std::vector<std::string> args{
      "-c", "{ \"$0\" \"$@\"; echo $? > \"" + code_file.string() + "\"; } | exec 0<&-",
      testing::yalo_exe().string(), "poll", "agent-1", "msg", "--poll-ms", "100"};
  Child agent("/bin/sh", args, {}, root_);
  ASSERT_TRUE(wait_until([&] { return in_loop(); })) << agent.err();
  auto row = find_agent(yalorium_, "agent-1");
  ASSERT_TRUE(row && *row);
  ASSERT_TRUE(send_frame((*row)->address, "ping", 1000));
  ASSERT_EQ(agent.wait(), 0);
  EXPECT_EQ(testing::read_file(code_file), "1\n");
  EXPECT_NE(agent.err().find("Failed to deliver to standard output: Broken pipe"), std::string::npos) << agent.err();
  EXPECT_EQ(undelivered(), std::vector<std::string>{"ping"});
}

}  // namespace
}  // namespace mav
