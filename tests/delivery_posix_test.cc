// A delivery that does not reach standard output: the agent's standard output
// is a full device, closed, or a pipe nobody reads. The agent must end with
// an error and keep every message it could not hand over in its spool.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <memory>

#include "common/listener.h"
#include "common/registry.h"
#include "common/spool.h"
#include "common/sqlite_db.h"
#include "common/perch.h"
#include "common/yalorium.h"
#include "test_shortcuts.h"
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
    perch_ = perch_at(yalorium_, "agent-1").value();
  }

  // `yalo poll agent-1 msg --poll-ms 100 <extra>` with standard output
  // redirected by the shell text `redirect`.
  std::unique_ptr<Child> start(const std::string& redirect, std::vector<std::string> extra = {}) {
    std::vector<std::string> args{"-c", "exec \"$0\" \"$@\" " + redirect, testing::yalo_exe().string(),
                                  "poll", "agent-1", "msg", "--poll-ms", "100"};
    args.insert(args.end(), extra.begin(), extra.end());
    return std::make_unique<Child>("/bin/sh", args, std::map<std::string, std::string>{}, root_);
  }

  bool in_loop() { return testing::agent_ready("agent-1"); }

  std::vector<std::string> undelivered() {
    std::vector<std::string> bodies;
    if (auto rows = peek_undelivered("agent-1", yalorium_)) {
      for (const auto& r : *rows) bodies.push_back(r.body);
    }
    return bodies;
  }

  std::filesystem::path yalorium_;
  Perch perch_;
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
         auto db = sqlite::Db::open(perch_at(yalorium_dir(), "agent-1")->spool);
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
      std::filesystem::remove_all(perch_.dir);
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

// A host that reads its agent's standard output late: a 120 KB message fills
// the pipe, so the agent's write blocks until the host reads. The sender must
// hear that its message was taken without waiting for the host (else it gives
// up and queues a copy that the next run delivers again), and the message is
// delivered exactly once: by this run, or, when the agent is killed while its
// write blocks, by the next one.
TEST_F(UnwritableOutput, HostThatReadsLateGetsEveryMessageOnceAndTheSenderItsAnswer) {
  const std::string text(120'000, 'x');
  struct Case {
    const char* name;
    bool kill_while_blocked;
  } cases[] = {{"the host reads once the sender is done", false}, {"the agent is killed while its write blocks", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(perch_.dir);
    auto fifo = root_ / "stdout.fifo";
    std::filesystem::remove(fifo);
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // Opened before the agent, so its redirection does not wait for a reader;
    // nothing is read from it until the sender has its answer.
    int host = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(host, 0);
    auto agent = start(">" + fifo.string());
    ASSERT_TRUE(wait_until([&] { return in_loop(); })) << agent->err();
    // A short frame time shortens the sender's wait for the answer to 7.2 s.
    auto sent = testing::run_yalo({"send", "agent-1", text}, {{"MAV_FRAME_TIMEOUT_MS", "200"}});
    EXPECT_EQ(sent.code, 0) << sent.err;
    EXPECT_EQ(sent.err, "sent\n");

    std::string delivered;
    if (c.kill_while_blocked) {
      const int capacity = ::fcntl(host, F_GETPIPE_SZ);
      ASSERT_TRUE(wait_until([&] {
        int queued = 0;
        return ::ioctl(host, FIONREAD, &queued) == 0 && queued >= capacity;
      })) << agent->err();
      agent->kill();
      (void)agent->wait();
      ::close(host);
      auto next = start("");
      ASSERT_TRUE(wait_until([&] { return next->out().size() >= text.size() + 1; })) << next->err();
      delivered = next->out();
      std::filesystem::remove(perch_.ready);
      EXPECT_EQ(next->wait(), 0);
    } else {
      char buffer[65536];
      for (;;) {
        pollfd ready{host, POLLIN, 0};
        ASSERT_GT(::poll(&ready, 1, 20'000), 0) << "the agent stopped writing: " << agent->err();
        auto n = ::read(host, buffer, sizeof buffer);
        if (n == 0) break;
        if (n > 0) delivered.append(buffer, static_cast<std::size_t>(n));
      }
      ::close(host);
      EXPECT_EQ(agent->wait(), 0) << agent->err();
    }
    EXPECT_EQ(delivered, c.kill_while_blocked ? text + "\n" : text);
    EXPECT_TRUE(undelivered().empty()) << undelivered().size() << " copies left to deliver again";
    auto history = spool_history("agent-1", yalorium_, std::nullopt);
    ASSERT_TRUE(history);
    ASSERT_EQ(history->size(), 1u);
    EXPECT_TRUE((*history)[0].delivered);
  }
}

}  // namespace
}  // namespace mav
