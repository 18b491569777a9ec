// Alarm regression scenarios: a real agent loop runs on a detached thread in
// a private sandbox home; each scenario adds a pulse and waits at most five
// seconds for the evidence that it fired (the pulse file rewritten to "[]",
// or a "TIMED PULSE " row in the agent's spool).
#include <gtest/gtest.h>

#include "leak_check.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include "base/result.h"
#include "common/spool.h"
#include "common/perch.h"
#include "common/yalorium.h"
#include "platform/env.h"
#include "platform/process.h"
#include "test_shortcuts.h"
#include "yalo/pulse_file.h"
#include "yalo/poll.h"

namespace mav {
namespace {

std::string nanos_since_epoch() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since.count() < 0) return "0";
  return std::to_string(std::chrono::duration_cast<std::chrono::nanoseconds>(since).count());
}

void prepare_sandbox() {
  static std::once_flag once;
  std::call_once(once, [] {
    auto dir = std::filesystem::temp_directory_path() /
               ("mav-18.7.1-test-" + std::to_string(platform::current_pid()) + "-" + nanos_since_epoch());
    auto home = dir / "mav";
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    std::filesystem::create_directories(home, ec);
    platform::set_env("HOME", dir.string());
    platform::set_env("USERPROFILE", dir.string());
    platform::set_env("MAV_HOME", home.string());
    platform::set_env("MAV_TRAMPOLINE_GUARD", "1");
  });
}

std::string sandbox_agent_id(const std::string& prefix) {
  return prefix + "-" + std::to_string(platform::current_pid()) + "-" + nanos_since_epoch();
}

void cleanup_agent(const std::string& id) {
  std::error_code ec;
  std::filesystem::remove(pulse_file_path(id), ec);
  std::filesystem::remove_all(perch_dir(id), ec);
}

std::string trimmed_file_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  if (in) text << in.rdbuf();
  std::string s = in ? text.str() : std::string();
  const char* blanks = " \t\r\n\f\v";
  auto first = s.find_first_not_of(blanks);
  if (first == std::string::npos) return "";
  return s.substr(first, s.find_last_not_of(blanks) - first + 1);
}

bool wait_for_timed_pulse(const std::string& id, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  auto yalorium = yalorium_dir();
  auto pulse_path = pulse_file_path(id);
  for (;;) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    if (path_exists(pulse_path) && trimmed_file_text(pulse_path) == "[]") return true;
    if (auto rows = peek_undelivered(id, yalorium)) {
      for (const auto& row : *rows) {
        if (row.body.find("TIMED PULSE ") != std::string::npos) return true;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
}

void start_agent_thread(const std::string& id) {
  PollArgs args;
  args.id = id;
  args.mode = "msg";
  args.force = true;
  args.live = true;
  args.psyche = false;
  args.poll_ms = 500;
  args.trigger_secs = 30;
  // Released at once and never joined: it ends after its 30-second trigger,
  // when its perch disappears, or with the process.
  std::thread([args] {
    try {
      (void)run_poll(args);
    } catch (const FatalError&) {
      // A start-up failure shows as the scenario's time-out.
    }
  }).detach();
}

constexpr auto kFiveSeconds = std::chrono::milliseconds(5000);

TEST(MidIterationAlarm, mid_iteration_alarm_fires_within_5s) {
  prepare_sandbox();
  auto id = sandbox_agent_id("mid-iter");
  cleanup_agent(id);
  start_agent_thread(id);
  std::this_thread::sleep_for(std::chrono::seconds(2));
  (void)add_pulse(id, static_cast<std::int64_t>(now_secs()) + 2, "mid-iter-fire-me");
  clear_idle_ready(id);
  bool found = wait_for_timed_pulse(id, kFiveSeconds);
  cleanup_agent(id);
  EXPECT_TRUE(found) << "mid-iteration alarm did not fire within 5s (regression: >554s on v1.9.0)";
}

TEST(MidIterationAlarm, startup_scan_still_fires_within_5s) {
  prepare_sandbox();
  auto id = sandbox_agent_id("startup-scan");
  cleanup_agent(id);
  (void)add_pulse(id, static_cast<std::int64_t>(now_secs()) - 5, "startup-scan-fire-me");
  start_agent_thread(id);
  bool found = wait_for_timed_pulse(id, kFiveSeconds);
  cleanup_agent(id);
  EXPECT_TRUE(found) << "startup-scan did not drain expired alarm within 5s (REQ-FIRE-02 regression)";
}

}  // namespace
}  // namespace mav

int main(int argc, char** argv) {
  mav::platform::use_binary_stdio();
  // Unbuffered: a scenario that crashes still shows how far it got.
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  testing::InitGoogleTest(&argc, argv);
  // Agent threads are still running: the process ends without static
  // destructors, so they never meet a half-destroyed runtime.
  mav::exit_after_tests(RUN_ALL_TESTS());
}
