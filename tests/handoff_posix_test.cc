// Hand-off to an installed stand-in for `yalo`: a shell script that records
// its arguments, environment and open descriptors, so the child's view of the
// launch can be checked exactly.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>

#include <nlohmann/json.hpp>

#include "common/registry.h"
#include "common/spool.h"
#include "common/agent_record.h"
#include "common/handoff.h"
#include "common/perch.h"
#include "common/yalorium.h"
#include "test_shortcuts.h"
#include "test_support.h"
#include "yalo/pulse_file.h"

namespace mav {
namespace {

using testing::Child;
using testing::read_file;
using testing::wait_until;
using testing::write_file;
using namespace std::chrono_literals;

class HandOffPosix : public testing::TempHome {
 protected:
  void SetUp() override {
    TempHome::SetUp();
    install_ = root_ / "install";
    record_ = root_ / "child-record";
    write_file(root_ / ".claude" / "plugins" / "installed_plugins.json",
               R"({"plugins":{"mav@morrim":[{"installPath":)" + nlohmann::json(install_.string()).dump() + "}]}}");
  }

  void install_recorder() {
    std::filesystem::create_directories(install_);
    std::filesystem::copy_file(MAV_STAND_IN_EXE, install_ / "yalo");
  }

  void install_stand_in(const std::string& body, bool executable = true) {
    auto script = install_ / "yalo";
    write_file(script, "#!/bin/sh\n" + body);
    auto perms = std::filesystem::perms::owner_read | std::filesystem::perms::owner_write;
    if (executable) perms |= std::filesystem::perms::owner_exec;
    std::filesystem::permissions(script, perms);
  }

  std::unique_ptr<Child> start(const std::vector<std::string>& flags, std::map<std::string, std::string> env = {}) {
    std::vector<std::string> args{"poll", "agent-1", "msg", "--poll-ms", "100"};
    args.insert(args.end(), flags.begin(), flags.end());
    return std::make_unique<Child>(testing::yalo_exe(), args, env, root_);
  }

  std::filesystem::path install_;
  std::filesystem::path record_;
};

TEST_F(HandOffPosix, ChildGetsArgumentsEnvironmentAndOnlyStandardStreams) {
  struct Case {
    std::vector<std::string> flags;
    std::string mode_flag_lines;
  } cases[] = {{{"--live"}, "--live\n"}, {{"--live", "--psyche"}, "--psyche\n"}, {{}, ""}};
  install_recorder();
  for (const auto& c : cases) {
    // YALO_HANDOFF_CHILD set in the parent's environment only turns off its
    // duplicate check: the hand-off goes ahead.
    auto agent = start(c.flags, {{"REC", record_.string()},
                                 {"YALO_HANDOFF_CHILD", "0"},
                                 {"yalo_handoff_child", "0"},
                                 {"Mav_Trampoline_Guard", "x"}});
    ASSERT_EQ(agent->wait(), 3) << agent->err();
    EXPECT_EQ(read_file(record_.string() + ".args"), "poll\nagent-1\nlisten\n" + c.mode_flag_lines);
    auto env = read_file(record_.string() + ".env");
    EXPECT_NE(env.find("YALO_HANDOFF_CHILD=1\n"), std::string::npos);
    EXPECT_EQ(env.find("YALO_HANDOFF_CHILD=0\n"), std::string::npos);
    EXPECT_NE(env.find("MAV_TRAMPOLINE_GUARD=1\n"), std::string::npos);
    EXPECT_EQ(env.find("yalo_handoff_child"), std::string::npos);
    EXPECT_EQ(env.find("Mav_Trampoline_Guard"), std::string::npos);
    // The agent's settings, beside the fixed command line.
    EXPECT_NE(env.find("YALO_HANDOFF_MODE=msg\n"), std::string::npos) << env;
    EXPECT_NE(env.find("YALO_HANDOFF_POLL_MS=100\n"), std::string::npos) << env;
    EXPECT_NE(env.find("YALO_SESSION_ID="), std::string::npos) << env;
    EXPECT_EQ(env.find("YALO_HANDOFF_TRIGGER_MS="), std::string::npos) << env;
    // Beside the standard streams, only the perch's lock, which the child
    // adopts so the perch is never free between parent and child.
    const auto lock_at = env.find("YALO_HANDOFF_PERCH_LOCK=");
    ASSERT_NE(lock_at, std::string::npos) << env;
    const auto lock_fd = env.substr(lock_at + 24, env.find('\n', lock_at) - lock_at - 24);
    EXPECT_EQ(read_file(record_.string() + ".fds"), "0\n1\n2\n" + lock_fd + "\n");
    auto err = agent->err();
    EXPECT_NE(err.find("HANDOFF:agent-1 target=" + (install_ / "yalo").string()), std::string::npos) << err;
    EXPECT_EQ(agent->out(), "");
    EXPECT_FALSE(path_exists(perch_at(yalorium_dir(), "agent-1")->ready));
    auto row = find_agent(yalorium_dir(), "agent-1");
    EXPECT_TRUE(row && !*row);
  }
}

// An installed launcher script never equals the running file; the child it
// starts must run as the agent instead of handing off again, and again.
TEST_F(HandOffPosix, ChildStartedThroughALauncherRunsAsTheAgent) {
  install_stand_in("exec " + testing::yalo_exe().string() + " \"$@\"\n");
  auto registered_pid = []() -> std::uint32_t {
    auto row = find_agent(yalorium_dir(), "agent-1");
    return row && *row ? (*row)->pid : 0;
  };
  auto parent = start({"--live"});
  ASSERT_TRUE(wait_until([&] {
    auto pid = registered_pid();
    return pid != 0 && pid != static_cast<std::uint32_t>(parent->pid()) &&
           path_exists(perch_at(yalorium_dir(), "agent-1")->idle_ready);
  })) << parent->err();
  auto child_pid = registered_pid();

  // A fired pulse shows the child's loop has passed its hand-off check.
  clear_idle_ready("agent-1");
  ASSERT_TRUE(add_pulse("agent-1", static_cast<std::int64_t>(now_secs()) - 1, "child fires"));
  ASSERT_TRUE(wait_until([&] {
    auto rows = peek_undelivered("agent-1", yalorium_dir());
    return rows && rows->size() == 1;
  })) << parent->err();
  EXPECT_EQ(registered_pid(), child_pid);
  auto err = parent->err();
  auto first = err.find("HANDOFF:agent-1");
  EXPECT_NE(first, std::string::npos) << err;
  EXPECT_EQ(err.find("HANDOFF", first + 1), std::string::npos) << err;

  std::filesystem::remove(perch_at(yalorium_dir(), "agent-1")->ready);
  EXPECT_EQ(parent->wait(), 0) << parent->err();
}

// The child goes on with its parent's settings: a host waiting for the
// pulse trigger still gets it, and the agent's record keeps its session id
// and mode.
TEST_F(HandOffPosix, ChildKeepsTheTriggerSessionAndMode) {
  std::filesystem::create_directories(install_);
  std::filesystem::copy_file(testing::yalo_exe(), install_ / "yalo");
  auto parent = start({"--trigger-secs", "2", "--session-id", "sess-7"});
  auto code = parent->wait(15s);
  ASSERT_TRUE(code) << "no PULSE_TRIGGER after the hand-off: " << parent->err();
  EXPECT_EQ(*code, 0) << parent->err();
  EXPECT_TRUE(parent->out().starts_with("PULSE_TRIGGER (")) << parent->out();
  EXPECT_NE(parent->err().find("HANDOFF:agent-1"), std::string::npos) << parent->err();
  auto info = parse_info(read_file(perch_at(yalorium_dir(), "agent-1")->info));
  ASSERT_TRUE(info);
  EXPECT_EQ(info->session_id, "sess-7");
  EXPECT_NE(read_file(perch_at(yalorium_dir(), "agent-1")->status).find(" mode=msg"), std::string::npos);
}

TEST_F(HandOffPosix, DeferredUnderWrapperTouchesNothing) {
  install_recorder();
  auto agent = start({"--live"}, {{"REC", record_.string()}, {"YALO_UNDER_WRAPPER", ""}});
  ASSERT_EQ(agent->wait(), 2);
  EXPECT_TRUE(agent->err().ends_with("HANDOFF_DEFER:agent-1\n")) << agent->err();
  EXPECT_FALSE(path_exists(record_.string() + ".args"));
  EXPECT_TRUE(path_exists(perch_at(yalorium_dir(), "agent-1")->ready));
  auto row = find_agent(yalorium_dir(), "agent-1");
  EXPECT_TRUE(row && *row);
}

TEST_F(HandOffPosix, ChildThatCannotStartIsReportedAsHandOffFailure) {
  install_stand_in("exit 0\n", /*executable=*/false);
  auto agent = start({"--live"}, {{"REC", record_.string()}});
  ASSERT_EQ(agent->wait(), 1);
  EXPECT_NE(agent->err().find("HANDOFF_FAILED:agent-1 "), std::string::npos) << agent->err();
  EXPECT_FALSE(path_exists(perch_at(yalorium_dir(), "agent-1")->ready));
}

// A process that has ended, also when nobody reaps it: a zombie counts as gone.
bool ended(std::uint32_t pid) {
  auto stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  auto close = stat.rfind(')');
  return close == std::string::npos || stat.compare(close, 4, ") Z ") == 0;
}

// The parent and the hand-off child (an installed copy of `yalo`) end as one.
TEST_F(HandOffPosix, ParentAndChildLiveAndDieAsOne) {
  std::filesystem::create_directories(install_);
  std::filesystem::copy_file(testing::yalo_exe(), install_ / "yalo");
  for (int sig : {SIGTERM, SIGKILL}) {
    SCOPED_TRACE(sig == SIGTERM ? "SIGTERM to the parent" : "SIGKILL of the parent");
    auto parent = start({});
    std::uint32_t child = 0;
    ASSERT_TRUE(wait_until([&] {
      auto row = find_agent(yalorium_dir(), "agent-1");
      if (!row || !*row || (*row)->pid == static_cast<std::uint32_t>(parent->pid())) return false;
      child = (*row)->pid;
      return path_exists(perch_at(yalorium_dir(), "agent-1")->idle_ready);
    })) << parent->err();
    ::kill(static_cast<pid_t>(parent->pid()), sig);
    if (sig == SIGTERM) {
      // The child takes the signal as a stop; the parent ends with its code.
      EXPECT_EQ(parent->wait(), 0) << parent->err();
      EXPECT_NE(parent->err().find("TERMINATED:agent-1"), std::string::npos) << parent->err();
    } else {
      EXPECT_EQ(parent->wait(), 128 + SIGKILL);
    }
    EXPECT_TRUE(wait_until([&] { return ended(child); }, 10s)) << "the hand-off child outlived its parent";
    auto row = find_agent(yalorium_dir(), "agent-1");
    EXPECT_TRUE(row && !*row) << "the child is still registered";
  }
}

TEST_F(HandOffPosix, ChildKilledBySignalEndsParentWith128PlusSignal) {
  install_stand_in("kill -9 $$\n");
  auto agent = start({});
  EXPECT_EQ(agent->wait(), 128 + 9);
}

// A hand-off runs what the manifest names as this user, so the manifest, the
// executable and every directory on the way to either must be root's or the
// user's alone; anything another user could change means no hand-off, and
// the trace says which one and why.
TEST_F(HandOffPosix, NothingOthersCouldChangeIsRun) {
  install_recorder();
  const auto manifest = root_ / ".claude" / "plugins" / "installed_plugins.json";
  struct Case {
    const char* name;
    std::filesystem::path path;
    mode_t mode;      // 0: left as it is
    bool other_owner;  // given to user 65534 (needs root)
  };
  const std::vector<Case> cases = {
      {"manifest writable by others", manifest, 0666, false},
      {"manifest's directory writable by others", manifest.parent_path(), 0777, false},
      {"manifest owned by another user", manifest, 0, true},
      {"executable writable by the group", install_ / "yalo", 0775, false},
      {"executable owned by another user", install_ / "yalo", 0, true},
      {"install directory writable by others", install_, 0777, false},
      {"install directory owned by another user", install_, 0, true},
      {"directory above the install directory writable by others", root_, 0777, false},
  };
  set_env("MAV_TRACE", "1");
  ASSERT_TRUE(find_installed_yalo()) << "the sound installation is taken";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.other_owner && ::geteuid() != 0) continue;
    struct stat before {};
    ASSERT_EQ(::lstat(c.path.c_str(), &before), 0);
    if (c.mode != 0) {
      ASSERT_EQ(::chmod(c.path.c_str(), c.mode), 0);
    }
    if (c.other_owner) {
      ASSERT_EQ(::lchown(c.path.c_str(), 65534, 65534), 0);
    }
    ::testing::internal::CaptureStderr();
    auto found = find_installed_yalo();
    auto err = ::testing::internal::GetCapturedStderr();
    EXPECT_FALSE(found);
    EXPECT_NE(err.find("[HANDOFF] no hand-off: "), std::string::npos) << err;
    EXPECT_NE(err.find(c.path.string() + ": "), std::string::npos) << "names the one at fault: " << err;
    ASSERT_EQ(::chmod(c.path.c_str(), before.st_mode & 07777), 0);
    ASSERT_EQ(::lchown(c.path.c_str(), before.st_uid, before.st_gid), 0);
    ASSERT_TRUE(find_installed_yalo()) << "put back";
  }
}

}  // namespace
}  // namespace mav
