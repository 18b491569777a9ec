// POSIX side of the tests' Child process.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "platform/env.h"
#include "test_support.h"

extern char** environ;

namespace mav::testing {

// Starts the program with its standard streams bound to files. The pid is stored only after a
// successful start; the other methods test it before they wait or signal.
Child::Child(const std::filesystem::path& exe, const std::vector<std::string>& args,
             const std::map<std::string, std::string>& env_overrides, const std::filesystem::path& output_dir,
             const std::filesystem::path& input_path) {
  static std::atomic<int> counter{0};
  int n = counter++;
  out_path_ = output_dir / ("child-" + std::to_string(n) + ".out");
  err_path_ = output_dir / ("child-" + std::to_string(n) + ".err");
  std::vector<std::string> argv_text{exe.string()};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  // These pointers lead into argv_text, which must not grow after this point, or the strings could
  // move. The null at the end is how posix_spawn finds the end of the list.
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);

  std::map<std::string, std::string> env;
  for (const auto& [name, value] : platform::environment()) env[name] = value;
  for (const auto& [name, value] : env_overrides) env[name] = value;
  std::vector<std::string> env_text;
  for (const auto& [name, value] : env) {
    // An override with this marker value removes the variable, which an empty value would not do.
    if (value != "\x01unset") env_text.push_back(name + "=" + value);
  }
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, input_path.empty() ? "/dev/null" : input_path.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc == 0) pid_ = pid;
}

Child::~Child() {
  // Kills and reaps a child that is still running, so a failed test leaves no process behind.
  if (pid_ > 0 && !exit_code_) {
    kill();
    wait(5s);
  }
}

std::optional<int> Child::wait(std::chrono::milliseconds timeout) {
  if (exit_code_ || pid_ <= 0) return exit_code_;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    pid_t done = ::waitpid(static_cast<pid_t>(pid_), &status, WNOHANG);
    if (done == pid_) {
      // A child ended by a signal reports 128 plus its number, so SIGKILL, 9, gives 137.
      exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      return exit_code_;
    }
    // Checked after the poll, so even a zero timeout looks once.
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(10ms);
  }
}

void Child::interrupt() {
  // Once the child is reaped its pid may belong to another process, hence the check of exit_code_.
  if (pid_ > 0 && !exit_code_) ::kill(static_cast<pid_t>(pid_), SIGINT);
}

void Child::kill() {
  if (pid_ > 0 && !exit_code_) ::kill(static_cast<pid_t>(pid_), SIGKILL);
}

bool under_wine() { return false; }

}  // namespace mav::testing
