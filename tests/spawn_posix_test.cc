// POSIX process checks: what a hand-off child gets from spawn_and_wait
// (exit code, signal, start errors, environment, descriptors) and which
// descriptors of this runtime are close-on-exec.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "common/listener.h"
#include "common/registry.h"
#include "common/agent_record.h"
#include "common/handoff.h"
#include "common/yalorium.h"
#include "platform/net.h"
#include "platform/process.h"
#include "test_support.h"

namespace mav {
namespace {

using testing::read_file;
using testing::TempHome;

class SpawnPosix : public TempHome {
 protected:
  // Runs the child with this process's standard output sent to `out_`.
  Result<int> run(const std::filesystem::path& exe, const std::vector<std::string>& args,
                  const EnvironmentList& env = {}) {
    std::fflush(stdout);
    int saved = ::dup(1);
    int file = ::open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ::dup2(file, 1);
    ::close(file);
    auto result = spawn_and_wait(exe, args, env);
    ::dup2(saved, 1);
    ::close(saved);
    return result;
  }
  Result<int> shell(const std::string& script, const EnvironmentList& env = {}) {
    return run("/bin/sh", {"-c", script}, env);
  }
  std::string out() const { return read_file(out_); }

  void SetUp() override {
    TempHome::SetUp();
    out_ = root_ / "child.out";
  }
  std::filesystem::path out_;
};

// Lists the descriptors above 2 that the shell holds; `[` is built in, so
// nothing else is opened while looking.
constexpr const char* kListFds =
    "i=3; while [ $i -lt 1024 ]; do if [ -e /proc/$$/fd/$i ]; then echo $i; fi; i=$((i+1)); done";

TEST_F(SpawnPosix, ExitCodesAndSignals) {
  const std::vector<std::pair<std::string, int>> cases = {
      {"exit 0", 0}, {"exit 3", 3}, {"exit 255", 255}, {"kill -TERM $$", 128 + 15}, {"kill -KILL $$", 128 + 9},
      {"kill -INT $$", 128 + 2}};
  for (const auto& [script, code] : cases) {
    auto result = shell(script);
    ASSERT_TRUE(result) << script << ": " << result.error().message;
    EXPECT_EQ(*result, code) << script;
  }
}

TEST_F(SpawnPosix, ArgumentsArriveUnchanged) {
  const std::vector<std::string> args = {"poll", "ada", "listen", "--live", "say \"hi\"", "C:\\dir\\", "", "a b"};
  std::vector<std::string> argv = {"-c", "for a in \"$@\"; do printf '[%s]\\n' \"$a\"; done", "sh"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto result = run("/bin/sh", argv);
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(out(), "[poll]\n[ada]\n[listen]\n[--live]\n[say \"hi\"]\n[C:\\dir\\]\n[]\n[a b]\n");
}

TEST_F(SpawnPosix, ChildThatCannotStartIsAnErrorNot127) {
  auto script = root_ / "no-exec";
  testing::write_file(script, "#!/bin/sh\nexit 0\n");
  std::filesystem::permissions(script, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  for (const auto& exe : {script, root_ / "missing", root_}) {
    auto result = run(exe, {});
    EXPECT_FALSE(result) << exe << " gave exit code " << (result ? *result : 0);
  }
}

TEST_F(SpawnPosix, EnvironmentIsExactlyTheGivenList) {
  set_env("MAV_PARENT_ONLY", "parent");
  auto given = run("/usr/bin/env", {}, {{"ZED", "1"}, {"A", "x=y"}, {"EMPTY", ""}, {"YALO_HANDOFF_CHILD", "1"}});
  ASSERT_TRUE(given) << given.error().message;
  EXPECT_EQ(out(), "ZED=1\nA=x=y\nEMPTY=\nYALO_HANDOFF_CHILD=1\n");

  // An empty list hands the parent's environment on.
  auto inherited = run("/usr/bin/env", {});
  ASSERT_TRUE(inherited);
  EXPECT_NE(out().find("MAV_PARENT_ONLY=parent\n"), std::string::npos);
}

TEST_F(SpawnPosix, ChildStartsInTheParentsDirectory) {
  auto result = shell("pwd -P");
  ASSERT_TRUE(result);
  EXPECT_EQ(out(), std::filesystem::canonical(std::filesystem::current_path()).string() + "\n");
}

TEST_F(SpawnPosix, ChildHoldsOnlyTheStandardDescriptors) {
  // The probe does see a descriptor the shell opens itself.
  auto probe = shell(std::string("exec 7</dev/null; ") + kListFds);
  ASSERT_TRUE(probe);
  ASSERT_EQ(out(), "7\n");

  // Whatever the parent holds: a plain inheritable descriptor, a pipe, a
  // listener with a pending peer, an SQLite registry.
  int plain = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(plain, 0);
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  auto listener = Listener::start();
  ASSERT_TRUE(listener) << listener.error().message;
  auto registration = Registration::add(yalorium_dir(), "ada", listener->address());
  ASSERT_TRUE(registration) << registration.error().message;
  auto peer = platform::Socket::connect_to(listener->address(), 5000);
  ASSERT_TRUE(peer);

  auto result = shell(kListFds);
  ::close(plain);
  ::close(pipe_fds[0]);
  ::close(pipe_fds[1]);
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(*result, 0);
  EXPECT_EQ(out(), "");
}

TEST_F(SpawnPosix, SocketsOfTheRuntimeAreCloseOnExec) {
  auto listener = platform::Socket::listen_loopback();
  ASSERT_TRUE(listener);
  auto address = listener->local_address();
  ASSERT_TRUE(address);
  auto client = platform::Socket::connect_to(*address, 5000);
  ASSERT_TRUE(client);
  auto accepted = listener->accept();
  ASSERT_TRUE(accepted);

  // Every socket this process holds now is one of the three above.
  int sockets = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    int fd = std::stoi(entry.path().filename().string());
    std::error_code ec;
    auto target = std::filesystem::read_symlink(entry.path(), ec);
    if (ec || target.string().rfind("socket:", 0) != 0) continue;
    ++sockets;
    int flags = ::fcntl(fd, F_GETFD);
    EXPECT_TRUE(flags >= 0 && (flags & FD_CLOEXEC)) << "descriptor " << fd << " would leak into children";
  }
  EXPECT_EQ(sockets, 3);
}

// ---- Processes of other users and the profile fallback ----------------------------

TEST(ProcessAlivePosix, AnotherUsersProcessCounts) {
  // Process 1 belongs to root; for anyone else the probe answers "not
  // permitted", which still means the process exists.
  EXPECT_TRUE(platform::process_alive(1));
}

class ProfilePosix : public TempHome {};

TEST_F(ProfilePosix, ManifestUnderHomeWhenUserProfileIsUnset) {
  auto install = root_ / "install";
  testing::write_file(install / "yalo", "stand-in");
  testing::write_file(root_ / ".claude" / "plugins" / "installed_plugins.json",
                      R"({"plugins":{"mav@morrim":[{"installPath":")" + install.string() + R"("}]}})");
  set_env("USERPROFILE", std::nullopt);
  set_env("HOME", root_.string());
  auto found = find_installed_yalo();
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, install / "yalo");
}

}  // namespace
}  // namespace mav
