// End to end through the command line alone, the way a host and its peers
// drive an agent: `yalo poll` runs in one process, `yalo pulse` and
// `yalo send` reach it from others, and what the agent hands over arrives on
// its standard output byte for byte (no "\r\n", UTF-8 unchanged), which is
// what the Windows build has to get right on top of the POSIX one.
#include <gtest/gtest.h>

#include <memory>

#ifdef _WIN32
#include <windows.h>
#endif

#include "common/registry.h"
#include "common/spool.h"
#include "common/perch.h"
#include "common/yalorium.h"
#include "test_shortcuts.h"
#include "test_support.h"

namespace mav {
namespace {

using testing::Child;
using testing::run_yalo;
using testing::wait_until;
using namespace std::chrono_literals;

class CommandLineE2E : public testing::TempHome {
 protected:
  std::unique_ptr<Child> start_in_loop() { return testing::start_ready_agent(id_, {"msg", "--poll-ms", "100"}, root_); }

  bool registered() {
    auto row = find_agent(yalorium_dir(), id_);
    return row && *row;
  }

  std::vector<SpoolRow> rows() {
    auto peeked = peek_undelivered(id_, yalorium_dir());
    return peeked ? *peeked : std::vector<SpoolRow>{};
  }

  // Wine's TCP table names no process for a listening socket (its server
  // process alone holds the descriptor), so `yalo send` cannot tell whose
  // listener it is and queues instead of writing.
  static std::string sent_or_queued() { return testing::under_wine() ? "queued\n" : "sent\n"; }

  const std::string id_ = "ada";
  // Beyond ASCII, so that a code-page conversion of arguments or output shows.
  const std::string text_ = "hello \xE2\x9C\x93 there";
};

TEST_F(CommandLineE2E, PulseAndSendQueueWhileBusyAndAreDeliveredOnceIdle) {
  auto agent = start_in_loop();
  clear_idle_ready(id_);

  auto pulse = run_yalo({"pulse", id_, "+0", "wake up"});
  ASSERT_EQ(pulse.code, 0) << pulse.err;
  ASSERT_TRUE(wait_until([&] { return rows().size() == 1; })) << agent->err();

  auto sent = run_yalo({"send", id_, text_, "--from", "bob"});
  ASSERT_EQ(sent.code, 0) << sent.err;
  EXPECT_EQ(sent.err, sent_or_queued());
  ASSERT_TRUE(wait_until([&] { return rows().size() == 2; })) << agent->err();
  EXPECT_EQ(agent->out(), "") << "nothing is handed over while the host is busy";

  set_idle_ready(id_);
  ASSERT_EQ(agent->wait(), 0) << agent->err();
  auto out = agent->out();
  EXPECT_EQ(out.rfind("__REPLY_TO__:ada\nTIMED PULSE (", 0), 0u) << out;
  EXPECT_TRUE(out.ends_with("): wake up\n__REPLY_TO__:bob\n" + text_ + "\n")) << out;
  EXPECT_EQ(out.find('\r'), std::string::npos) << out;
  EXPECT_TRUE(rows().empty());
  EXPECT_FALSE(registered());
}

TEST_F(CommandLineE2E, SendToAnIdleAgentIsHandedOverAtOnceAndLaterSendsQueue) {
  auto agent = start_in_loop();

  auto sent = run_yalo({"send", id_, text_, "--from", "bob"});
  ASSERT_EQ(sent.code, 0) << sent.err;
  EXPECT_EQ(sent.err, sent_or_queued());
  ASSERT_EQ(agent->wait(), 0) << agent->err();
  // The frame exactly as it came, without a line feed of its own; a queued
  // message is delivered from the spool, with one.
  EXPECT_EQ(agent->out(), "__REPLY_TO__:bob\n" + text_ + (testing::under_wine() ? "\n" : ""));
  EXPECT_FALSE(registered());

  // With the agent gone the message waits in its spool for the next one.
  auto queued = run_yalo({"send", id_, "later"});
  EXPECT_EQ(queued.code, 0) << queued.err;
  EXPECT_EQ(queued.err, "queued\n");
  auto waiting = rows();
  ASSERT_EQ(waiting.size(), 1u);
  EXPECT_EQ(waiting[0].body, "later");
}

#ifdef _WIN32
// Ctrl-Break sent to the agent's process group stops it the way Ctrl-C does.
// A console is made for this process first, so that the agent shares one
// with it; where no console event can be generated (wine without a display),
// the test says so and skips.
TEST_F(CommandLineE2E, ConsoleBreakEventStopsTheAgent) {
  (void)::AllocConsole();
  auto agent = start_in_loop();
  if (!::GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, static_cast<DWORD>(agent->pid()))) {
    auto err = ::GetLastError();
    GTEST_SKIP() << "no console break event can be generated here (error " << err << ")";
  }
  ASSERT_EQ(agent->wait(), 0) << agent->err();
  EXPECT_NE(agent->err().find("TERMINATED:" + id_), std::string::npos) << agent->err();
  EXPECT_FALSE(registered());
}
#endif

}  // namespace
}  // namespace mav
