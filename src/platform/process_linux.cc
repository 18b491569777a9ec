// Linux implementation of process.h: /proc, fork and exec, signals.
#include <fcntl.h>
#include <linux/close_range.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <limits>

#include "platform/fs.h"
#include "platform/lock.h"
#include "platform/posix_util.h"
#include "platform/process.h"

extern char** environ;

namespace mav::platform {

namespace {

std::atomic<std::atomic<bool>*> g_interrupt_flag{nullptr};

extern "C" void on_interrupt(int) {
  if (auto* flag = g_interrupt_flag.load()) flag->store(true);
}

}  // namespace

std::string agent_executable_name() { return "yalo"; }

std::uint32_t current_pid() { return static_cast<std::uint32_t>(::getpid()); }

bool process_alive(std::uint32_t pid) {
  // 0 and ids beyond pid_t's positive range would address a process group or
  // every process, never one process.
  if (pid == 0 || pid > static_cast<std::uint32_t>(std::numeric_limits<pid_t>::max())) return false;
  if (::kill(static_cast<pid_t>(pid), 0) == 0) return true;
  return errno == EPERM;  // exists, owned by someone else
}

namespace {

// One process as /proc shows it; absent once it has ended (the read fails
// with ESRCH) or when its stat line cannot be read.
std::optional<ProcessEntry> read_process_entry(std::uint32_t pid) {
  const std::filesystem::path dir = "/proc/" + std::to_string(pid);
  auto stat_text = read_file(dir / "stat");
  if (!stat_text) return std::nullopt;
  const std::string& stat = *stat_text;
  // "pid (comm) state ppid ...": comm may itself hold spaces and ')'.
  auto open = stat.find('(');
  auto close = stat.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open) return std::nullopt;
  ProcessEntry p;
  p.pid = pid;
  std::string comm = stat.substr(open + 1, close - open - 1);
  char state = 0;
  long long ppid = 0;
  if (std::sscanf(stat.c_str() + close + 1, " %c %lld", &state, &ppid) != 2) return std::nullopt;
  p.parent_pid = ppid > 0 && ppid <= UINT32_MAX ? static_cast<std::uint32_t>(ppid) : 0;
  std::error_code ec;
  auto exe = std::filesystem::read_symlink(dir / "exe", ec);
  p.name = ec ? comm : exe.filename().string();
  return p;
}

}  // namespace

std::optional<std::vector<ProcessEntry>> process_lineage(std::uint32_t pid, std::size_t count) {
  std::vector<ProcessEntry> out;
  for (std::uint32_t next = pid; next != 0 && out.size() < count;) {
    bool listed = std::any_of(out.begin(), out.end(), [next](const ProcessEntry& e) { return e.pid == next; });
    if (listed) break;
    auto entry = read_process_entry(next);
    if (!entry) break;
    next = entry->parent_pid;
    out.push_back(std::move(*entry));
  }
  if (out.empty()) return std::nullopt;
  return out;
}

std::optional<std::filesystem::path> current_executable() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  return exe;
}

namespace {

// The child of a hand-off while its parent waits for it, for the forwarding
// handler; 0 when no child is waited for.
std::atomic<pid_t> g_waited_child{0};

extern "C" void forward_to_child(int sig) {
  int saved = errno;
  if (pid_t child = g_waited_child.load()) ::kill(child, sig);
  errno = saved;
}

constexpr int kForwardedSignals[] = {SIGINT, SIGTERM, SIGHUP};

// Runs in the forked child, where only async-signal-safe calls are allowed:
// ties the child's life to the parent's, leaves it exactly the standard
// streams and default signal handling, and starts the program. What fails is
// written as an errno value to `report_fd`, which closes on a successful exec.
[[noreturn]] void exec_child(const char* path, char** argv, char** envp, pid_t parent, int report_fd,
                             int fd_limit, int passed_fd) {
  // The parent's death ends the child as if stopped. It may have died before
  // this call, and then the child already belongs to another process.
  ::prctl(PR_SET_PDEATHSIG, SIGTERM);
  if (::getppid() != parent) ::_exit(127);
  struct sigaction defaults {};
  defaults.sa_handler = SIG_DFL;
  sigemptyset(&defaults.sa_mask);
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) ::sigaction(sig, &defaults, nullptr);
  if (::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
    for (int fd = 3; fd < fd_limit; ++fd) {
      if (fd != report_fd && fd != passed_fd) ::close(fd);
    }
  }
  if (passed_fd >= 0) ::fcntl(passed_fd, F_SETFD, 0);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::execve(path, argv, envp);
  int err = errno;
  while (::write(report_fd, &err, sizeof err) < 0 && errno == EINTR) {
  }
  ::_exit(127);
}

// The errno the child reported before its exec, or 0 when the exec succeeded
// (the report pipe closed without data).
int read_exec_report(int report_fd) {
  int err = 0;
  ssize_t n = 0;
  do {
    n = ::read(report_fd, &err, sizeof err);
  } while (n < 0 && errno == EINTR);
  return n == static_cast<ssize_t>(sizeof err) ? err : 0;
}

}  // namespace

Result<int> spawn_and_wait(const std::filesystem::path& executable,
                           const std::vector<std::string>& arguments,
                           const std::vector<std::pair<std::string, std::string>>& environment,
                           const FileLock* passed, const std::function<void()>& started) {
  const int passed_fd = passed != nullptr ? static_cast<int>(passed->native_handle()) : -1;
  std::vector<std::string> argv_text{executable.string()};
  argv_text.insert(argv_text.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);

  std::vector<std::string> env_text;
  for (const auto& [name, value] : environment) env_text.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  char** child_env = environment.empty() ? environ : envp.data();
  long open_max = ::sysconf(_SC_OPEN_MAX);
  int fd_limit = static_cast<int>(std::clamp<long>(open_max, 1024, 65536));

  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return errno_error("Failed to start " + executable.string(), errno);

  // The forwarded signals stay blocked from before the fork until the
  // forwarding handler knows the child: none arrives in between unforwarded.
  sigset_t forwarded;
  sigset_t previous_mask;
  sigemptyset(&forwarded);
  for (int sig : kForwardedSignals) sigaddset(&forwarded, sig);
  ::pthread_sigmask(SIG_BLOCK, &forwarded, &previous_mask);
  pid_t parent = ::getpid();
  pid_t child = ::fork();
  if (child == 0) {
    exec_child(executable.c_str(), argv.data(), child_env, parent, report[1], fd_limit, passed_fd);
  }
  int fork_error = errno;
  ::close(report[1]);
  if (child < 0) {
    ::close(report[0]);
    ::pthread_sigmask(SIG_SETMASK, &previous_mask, nullptr);
    return errno_error("Failed to start " + executable.string(), fork_error);
  }

  // While the parent waits, an interrupt, termination or hang-up meant for
  // it goes to the child, which ends the pair as one.
  g_waited_child.store(child);
  struct sigaction forward {};
  forward.sa_handler = forward_to_child;
  sigemptyset(&forward.sa_mask);
  struct sigaction saved[std::size(kForwardedSignals)];
  for (std::size_t i = 0; i < std::size(kForwardedSignals); ++i) {
    ::sigaction(kForwardedSignals[i], &forward, &saved[i]);
  }
  ::pthread_sigmask(SIG_SETMASK, &previous_mask, nullptr);

  int exec_error = read_exec_report(report[0]);
  ::close(report[0]);
  if (exec_error == 0 && started) started();
  int status = 0;
  int wait_error = 0;
  while (::waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) {
      wait_error = errno;
      break;
    }
  }

  ::pthread_sigmask(SIG_BLOCK, &forwarded, nullptr);
  for (std::size_t i = 0; i < std::size(kForwardedSignals); ++i) {
    ::sigaction(kForwardedSignals[i], &saved[i], nullptr);
  }
  g_waited_child.store(0);
  ::pthread_sigmask(SIG_SETMASK, &previous_mask, nullptr);

  if (exec_error != 0) return Error{"Failed to start " + executable.string() + ": " + errno_text(exec_error)};
  if (wait_error != 0) return errno_error("Failed to wait for the child", wait_error);
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

void kill_current_process() {
  ::kill(::getpid(), SIGKILL);
  for (;;) ::pause();
}

bool install_interrupt_handler(std::atomic<bool>* flag) {
  std::atomic<bool>* expected = nullptr;
  if (!g_interrupt_flag.compare_exchange_strong(expected, flag)) return false;
  struct sigaction sa {};
  sa.sa_handler = on_interrupt;
  sigemptyset(&sa.sa_mask);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(sig, &sa, nullptr);
  return true;
}

Status write_standard_output(std::string_view bytes, const std::atomic<bool>& stop) {
  // Each write waits for room first and writes at most what room always
  // holds (a pipe's atomic size), so no write blocks on a reader that stops
  // reading; a stop signal ends the wait early, and the wait's limit bounds
  // a signal that came just before it.
  constexpr std::size_t kChunk = PIPE_BUF;
  std::size_t done = 0;
  while (done < bytes.size()) {
    if (stop.load()) return Error{"stopped while the reader was not reading"};
    int room = poll_one(STDOUT_FILENO, POLLOUT, 200);
    if (room < 0 && errno != EINTR) return Error{errno_text(errno)};
    if (room <= 0) continue;
    ssize_t n = ::write(STDOUT_FILENO, bytes.data() + done, std::min(kChunk, bytes.size() - done));
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return Error{errno_text(errno)};
    }
    done += static_cast<std::size_t>(n);
  }
  return Status::Ok();
}

bool standard_output_has_room(std::size_t bytes) {
  return bytes <= PIPE_BUF && poll_one(STDOUT_FILENO, POLLOUT, 0) > 0;
}

void use_binary_stdio() {}

void guard_standard_streams() {
  ::signal(SIGPIPE, SIG_IGN);
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    int held = ::open("/dev/null", O_RDONLY);
    if (held >= 0 && held != fd) {
      ::dup2(held, fd);
      ::close(held);
    }
  }
}

Result<UserId> current_user() { return UserId{std::to_string(::geteuid())}; }

}  // namespace mav::platform
