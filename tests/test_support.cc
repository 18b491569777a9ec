/*
 * Gives each test its own directory and environment, and runs the executable as a child whose
 * output is read back from files. TempHome redirects the environment before a test and restores it
 * afterwards, so children started in between work in the private home. The run helpers wait for
 * the child to end, while the agent helpers return it still running, with readiness judged from
 * the registry and the perch rather than from its output.
 */
#include "test_support.h"

#include <sqlite3.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>

#include "common/perch.h"
#include "common/registry.h"
#include "common/yalorium.h"
#include "platform/env.h"
#include "platform/process.h"

namespace mav::testing {

// A file that cannot be opened reads as an empty string, so callers cannot tell it from an empty
// one.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void write_file(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

void sqlite_client(const std::filesystem::path& database, const std::vector<std::string>& statements) {
  sqlite3* plain = nullptr;
  // A fatal assertion in a helper returns from this function only; the calling test runs on.
  ASSERT_EQ(sqlite3_open(database.string().c_str(), &plain), SQLITE_OK);
  // Waits up to 5 seconds for a lock held by another connection, such as a running agent's,
  // instead of failing at once.
  sqlite3_busy_timeout(plain, 5000);
  for (const auto& statement : statements) {
    EXPECT_EQ(sqlite3_exec(plain, statement.c_str(), nullptr, nullptr, nullptr), SQLITE_OK)
        << statement << ": " << sqlite3_errmsg(plain);
  }
  sqlite3_close(plain);
}

bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Tested before the deadline, so even a zero timeout checks once, and a last check follows the
    // final sleep.
    if (condition()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
}

void TempHome::set_env(const std::string& name, const std::optional<std::string>& value) {
  // Only the first change of a name saves its value. A test that sets MAV_HOME again after SetUp
  // still gets the value from before SetUp restored; an empty optional records that the name was
  // unset.
  if (!saved_env_.count(name)) saved_env_[name] = platform::get_env(name);
  if (value) {
    platform::set_env(name, *value);
  } else {
    platform::unset_env(name);
  }
}

void TempHome::SetUp() {
  // The counter separates tests within one process, and the process id separates test processes
  // running side by side.
  static std::atomic<int> counter{0};
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  root_ = std::filesystem::temp_directory_path() /
          ("mav-test-" + std::to_string(platform::current_pid()) + "-" + std::to_string(counter++) + "-" +
           info->name());
  std::filesystem::remove_all(root_);
  std::filesystem::create_directories(root_);
  home_ = root_ / "home";
  set_env("MAV_HOME", home_.string());
  set_env("HOME", root_.string());
  set_env("USERPROFILE", root_.string());
  set_env("MAV_TRACE", std::nullopt);
  set_env("YALO_HANDOFF_CHILD", std::nullopt);
  set_env("YALO_UNDER_WRAPPER", std::nullopt);
  set_env("YALO_SESSION_ID", std::nullopt);
}

void TempHome::TearDown() {
  for (const auto& [name, value] : saved_env_) {
    if (value) {
      platform::set_env(name, *value);
    } else {
      platform::unset_env(name);
    }
  }
  // A failed test keeps its directory for inspection; the error code keeps a failed removal from
  // throwing.
  std::error_code ec;
  if (!HasFailure()) std::filesystem::remove_all(root_, ec);
}

std::filesystem::path yalo_exe() { return MAV_YALO_EXE; }

// Read anew on each call, so a test can follow the output while the child is still running.
std::string Child::out() const { return read_file(out_path_); }
std::string Child::err() const { return read_file(err_path_); }

namespace {

RunResult run_yalo_in(const std::vector<std::string>& args, const std::optional<std::string>& input,
                      const std::map<std::string, std::string>& env, std::chrono::milliseconds timeout) {
  static std::atomic<int> counter{0};
  auto dir = std::filesystem::temp_directory_path() /
             ("mav-run-" + std::to_string(platform::current_pid()) + "-" + std::to_string(counter++));
  std::filesystem::create_directories(dir);
  std::filesystem::path input_path;
  if (input) {
    input_path = dir / "stdin";
    write_file(input_path, *input);
  }
  RunResult result;
  {
    // The inner scope ends the Child object before its output directory is removed.
    Child child(yalo_exe(), args, env, dir, input_path);
    auto code = child.wait(timeout);
    // No exit code means the time ran out: the child is killed, code becomes -1, and the output
    // written so far is still returned.
    result.timed_out = !code;
    if (!code) child.kill();
    result.code = code.value_or(-1);
    result.out = child.out();
    result.err = child.err();
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return result;
}

}  // namespace

RunResult run_yalo(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
                   std::chrono::milliseconds timeout) {
  return run_yalo_in(args, std::nullopt, env, timeout);
}

RunResult run_yalo_with_input(const std::vector<std::string>& args, const std::string& input,
                              const std::map<std::string, std::string>& env, std::chrono::milliseconds timeout) {
  return run_yalo_in(args, input, env, timeout);
}

bool agent_ready(std::string_view id, std::optional<long> pid) {
  auto row = find_agent(yalorium_dir(), id);
  // An unreadable registry counts as not ready, just like a missing row, so a polling caller
  // simply tries again.
  if (!row || !*row) return false;
  if (pid && static_cast<long>((*row)->pid) != *pid) return false;
  auto perch = perch_at(yalorium_dir(), id);
  return perch && is_idle_ready(*perch);
}

std::unique_ptr<Child> start_agent(const std::string& id, const std::vector<std::string>& args,
                                   const std::filesystem::path& output_dir,
                                   const std::map<std::string, std::string>& env) {
  std::vector<std::string> poll{"poll", id};
  poll.insert(poll.end(), args.begin(), args.end());
  return std::make_unique<Child>(yalo_exe(), poll, env, output_dir);
}

std::unique_ptr<Child> start_ready_agent(const std::string& id, const std::vector<std::string>& args,
                                         const std::filesystem::path& output_dir,
                                         const std::map<std::string, std::string>& env, RowOf row,
                                         std::chrono::milliseconds timeout) {
  auto agent = start_agent(id, args, output_dir, env);
  std::optional<long> pid;
  // Known only once the child has started; a row left under another process id then cannot pass
  // for this agent's.
  if (row == RowOf::kThisProcess) pid = agent->pid();
  EXPECT_TRUE(wait_until([&] { return agent_ready(id, pid); }, timeout)) << agent->err();
  return agent;
}

}  // namespace mav::testing
