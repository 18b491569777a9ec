// A power cut, not only a kill: every file the agent replaces whole reaches
// the disk before its rename, and the rename before the agent goes on. Read
// from a syscall trace (strace) of one start, one firing and one hand-off.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>

#include "common/perch.h"
#include "common/registry.h"
#include "common/yalorium.h"
#include "platform/env.h"
#include "test_support.h"
#include "yalo/pulse_file.h"

namespace mav {
namespace {

using testing::Child;
using testing::run_yalo;
using testing::wait_until;
using namespace std::chrono_literals;

struct Call {
  std::string pid;
  std::string name;
  std::string args;
  std::string result;
};

// strace -f lines: "<pid> <call>(<args>) = <result>". A call that another
// process's call interrupted comes in two halves ("<unfinished ...>" and
// "<... resumed>"), joined here into one.
std::vector<Call> read_trace(const std::filesystem::path& path) {
  std::vector<Call> calls;
  std::map<std::string, std::string> unfinished;
  std::ifstream in(path);
  static const std::regex whole(R"(^(\d+)\s+(\w+)\((.*)\)\s+=\s+(-?\d+).*$)");
  static const std::regex begun(R"(^(\d+)\s+(.*) <unfinished \.\.\.>$)");
  static const std::regex resumed(R"(^(\d+)\s+<\.\.\. \w+ resumed>(.*)$)");
  for (std::string line; std::getline(in, line);) {
    std::smatch m;
    if (std::regex_match(line, m, begun)) {
      unfinished[m[1]] = m[2];
      continue;
    }
    if (std::regex_match(line, m, resumed)) {
      line = m[1].str() + " " + unfinished[m[1]] + m[2].str();
    }
    if (std::regex_match(line, m, whole)) calls.push_back({m[1], m[2], m[3], m[4]});
  }
  return calls;
}

// The spellings of `path` in the trace: as written, and through any
// descriptor a process holds on its directory ("/proc/self/fd/7/a.json"), as
// the agent reaches its pulse file through the directory it checked once.
std::vector<std::string> spellings(const std::vector<Call>& calls, const std::filesystem::path& path) {
  std::vector<std::string> out{path.string()};
  const auto dir = "\"" + path.parent_path().string() + "\"";
  for (const auto& c : calls) {
    if ((c.name == "openat" || c.name == "open") && c.args.find(dir) != std::string::npos &&
        c.args.find("O_DIRECTORY") != std::string::npos && c.result != "-1") {
      out.push_back("/proc/self/fd/" + c.result + "/" + path.filename().string());
    }
  }
  return out;
}

bool names(const Call& call, const std::vector<std::string>& spelt) {
  return std::any_of(spelt.begin(), spelt.end(),
                     [&](const auto& s) { return call.args.find("\"" + s + "\"") != std::string::npos; });
}

bool is_open(const Call& call) { return call.name == "openat" || call.name == "open"; }

// The replacement of `target` by `temp`, every time the trace shows one:
// the temporary opened and fsynced (same process, same descriptor) before
// the rename, and the target's directory opened and fsynced after it. The
// number of renames checked.
int check_replacements(const std::vector<Call>& calls, const std::filesystem::path& temp,
                       const std::filesystem::path& target) {
  int renames = 0;
  const auto temp_names = spellings(calls, temp);
  const auto target_names = spellings(calls, target);
  // The directory is spelt as the target's name without its last component.
  std::vector<std::string> dir_names;
  for (const auto& t : target_names) dir_names.push_back(std::filesystem::path(t).parent_path().string());
  for (std::size_t i = 0; i < calls.size(); ++i) {
    const auto& rename = calls[i];
    if ((rename.name != "rename" && rename.name != "renameat2" && rename.name != "renameat") ||
        rename.result != "0" || !names(rename, temp_names) || !names(rename, target_names)) {
      continue;
    }
    ++renames;
    SCOPED_TRACE("rename of " + temp.string() + " at trace call " + std::to_string(i));
    bool content_synced = false;
    std::map<std::string, bool> temp_fds;
    for (std::size_t j = 0; j < i; ++j) {
      const auto& c = calls[j];
      if (c.pid != rename.pid) continue;
      if (is_open(c) && names(c, temp_names)) temp_fds[c.result] = true;
      // A creation starts the file anew: only syncs after it count.
      if (is_open(c) && names(c, temp_names) && c.args.find("O_CREAT") != std::string::npos) content_synced = false;
      if ((c.name == "fsync" || c.name == "fdatasync") && temp_fds.count(c.args)) content_synced = true;
      if (c.name == "close" && temp_fds.count(c.args)) temp_fds.erase(c.args);
    }
    EXPECT_TRUE(content_synced) << "no fsync of the content before the rename";
    bool dir_synced = false;
    std::string dir_fd;
    for (std::size_t j = i + 1; j < calls.size() && !dir_synced; ++j) {
      const auto& c = calls[j];
      if (c.pid != rename.pid) continue;
      if (is_open(c) && names(c, dir_names) && c.args.find("O_DIRECTORY") != std::string::npos) {
        dir_fd = c.result;
      }
      if (!dir_fd.empty() && c.name == "fsync" && c.args == dir_fd) dir_synced = true;
    }
    EXPECT_TRUE(dir_synced) << "no fsync of the directory after the rename";
  }
  return renames;
}

class PowerCutOrder : public testing::TempHome {};

TEST_F(PowerCutOrder, EveryFileReplacedWholeIsSyncedBeforeItsRenameAndItsDirectoryAfter) {
  if (!std::filesystem::exists("/usr/bin/strace")) GTEST_SKIP() << "strace is not installed";
  const auto yalorium = yalorium_dir();
  const auto perch = perch_at(yalorium, "a").value();
  // A hand-off target: a copy of this yalo, installed.
  auto install = root_ / "install";
  std::filesystem::create_directories(install);
  std::filesystem::copy_file(testing::yalo_exe(), install / "yalo");
  const auto manifest = root_ / ".claude" / "plugins" / "installed_plugins.json";
  testing::write_file(manifest, R"({"plugins":{"mav@morrim":[{"installPath":")" + install.string() + "\"}]}}");
  auto trace = root_ / "trace";
  // LeakSanitizer cannot work under a tracer: a sanitized yalo would end
  // with its fatal error instead of its own exit code.
  const auto asan = platform::get_env("ASAN_OPTIONS").value_or("");
  const std::map<std::string, std::string> env{{"ASAN_OPTIONS", asan + (asan.empty() ? "" : ":") + "detect_leaks=0"}};
  Child agent("/usr/bin/strace",
              {"-f", "-o", trace.string(), "-e", "trace=%file,fsync,fdatasync,rename,renameat2,close",
               testing::yalo_exe().string(), "poll", "a", "msg", "--poll-ms", "100"},
              env, root_);
  // The parent hands off at once; its child runs the loop.
  ASSERT_TRUE(wait_until([&] { return testing::agent_ready("a"); })) << agent.err();
  auto added = run_yalo({"pulse", "a", "+0", "power"});
  ASSERT_EQ(added.code, 0) << added.err;
  ASSERT_EQ(agent.wait(), 0) << agent.err();
  EXPECT_NE(agent.out().find(": power"), std::string::npos) << agent.out();
  auto calls = read_trace(trace);
  ASSERT_FALSE(calls.empty());
  const auto pulse_file = std::filesystem::path(pulse_file_path("a"));
  EXPECT_GE(check_replacements(calls, perch.info_temp, perch.info), 2) << "parent and child";
  EXPECT_GE(check_replacements(calls, pulse_temp_path(pulse_file), pulse_file), 1);
  EXPECT_GE(check_replacements(calls, crash_record_temp_path(pulse_file), crash_record_path(pulse_file)), 1);
}

}  // namespace
}  // namespace mav
