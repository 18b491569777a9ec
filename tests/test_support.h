// Test fixtures: a private temporary home per test, file helpers, waiting on
// evidence with a deadline, running the built `yalo` as a child process
// with its standard output and error captured in files, and starting an
// agent and waiting until it is ready.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mav::testing {

using namespace std::chrono_literals;

std::string read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, const std::string& text);

// Runs statements through a connection with SQLite's defaults, as any other
// client of a database would: when it closes last, it copies the log into the
// database and deletes it. Fails the test when a statement fails.
void sqlite_client(const std::filesystem::path& database, const std::vector<std::string>& statements);

// Polls `condition` every 20 ms until it holds or `timeout` passes.
bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds timeout = 20s);

// A fresh home under the temporary directory; MAV_HOME, HOME and USERPROFILE
// point into it for the test's duration, and MAV_TRACE is unset.
class TempHome : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  std::filesystem::path root_;
  std::filesystem::path home_;
  std::map<std::string, std::optional<std::string>> saved_env_;
  void set_env(const std::string& name, const std::optional<std::string>& value);
};

// The built `yalo` executable.
std::filesystem::path yalo_exe();

// True in the Windows build when it runs under wine.
bool under_wine();

// A child process whose standard output and error go to files.
class Child {
 public:
  // Standard input reads `input_path`, or nothing when it is empty.
  Child(const std::filesystem::path& exe, const std::vector<std::string>& args,
        const std::map<std::string, std::string>& env_overrides, const std::filesystem::path& output_dir,
        const std::filesystem::path& input_path = {});
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // The exit code once the child has ended, waiting at most `timeout`.
  std::optional<int> wait(std::chrono::milliseconds timeout = 20s);
  void interrupt();  // Ctrl-C / SIGINT
  void kill();
  std::string out() const;
  std::string err() const;
  long pid() const { return pid_; }

 private:
  long pid_ = -1;
  void* handle_ = nullptr;
  std::optional<int> exit_code_;
  std::filesystem::path out_path_;
  std::filesystem::path err_path_;
};

struct RunResult {
  int code = -1;           // -1 as well when the run was killed at its limit
  bool timed_out = false;  // killed because it outlasted its limit
  std::string out;
  std::string err;
};

// Runs `yalo` to completion with the current environment plus overrides.
RunResult run_yalo(const std::vector<std::string>& args, const std::map<std::string, std::string>& env = {},
                   std::chrono::milliseconds timeout = 30s);
// The same with `input` on its standard input, ended by end of input.
RunResult run_yalo_with_input(const std::vector<std::string>& args, const std::string& input,
                              const std::map<std::string, std::string>& env = {},
                              std::chrono::milliseconds timeout = 30s);

// Which registry row shows an agent: any row for its id, or only the one its
// own process wrote (where a row left by an agent killed before may stand).
enum class RowOf { kAnyProcess, kThisProcess };

// Whether the agent `id` of the home's yalorium is past start-up: the
// registry names it (as process `pid`, when given) and its perch's idle
// marker stands, the last thing start-up does.
bool agent_ready(std::string_view id, std::optional<long> pid = std::nullopt);

// `yalo poll <id> <args...>` as a child whose output goes to `output_dir`.
std::unique_ptr<Child> start_agent(const std::string& id, const std::vector<std::string>& args,
                                   const std::filesystem::path& output_dir,
                                   const std::map<std::string, std::string>& env = {});
// The same, waited on until agent_ready; a wait that outlasts `timeout` fails
// the test with the agent's standard error, and the child is returned all
// the same.
std::unique_ptr<Child> start_ready_agent(const std::string& id, const std::vector<std::string>& args,
                                         const std::filesystem::path& output_dir,
                                         const std::map<std::string, std::string>& env = {},
                                         RowOf row = RowOf::kAnyProcess, std::chrono::milliseconds timeout = 20s);

}  // namespace mav::testing
