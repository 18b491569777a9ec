// This process and others: ids, liveness and parentage, the running
// executable, a child started and waited for, the ends of this process, its
// standard streams and console interrupts, and the user a process acts for.
// process_linux.cc and process_win32.cc implement it.
//
// Thread-safety: every function may be called from any thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"

namespace mav::platform {

class FileLock;

// "yalo.exe" on Windows, "yalo" elsewhere.
std::string agent_executable_name();

std::uint32_t current_pid();

// True when exactly one running process has this id.
bool process_alive(std::uint32_t pid);

struct ProcessEntry {
  std::uint32_t pid = 0;
  std::uint32_t parent_pid = 0;
  std::string name;  // executable file name, no directory
};
// `pid` and its ancestors, nearest first, at most `count` entries; ends at a
// process without a parent, one that cannot be read or one already listed.
// Absent when `pid` itself cannot be read. Only the chain is read, not every
// process of the machine.
std::optional<std::vector<ProcessEntry>> process_lineage(std::uint32_t pid, std::size_t count);

// The path of the running executable; absent when the system cannot tell.
std::optional<std::filesystem::path> current_executable();

// Starts `executable` with `arguments`, inheriting exactly the three standard
// streams, with `environment` as its whole environment (an empty list inherits
// this process's environment) and this process's working directory, then waits
// for it without a time limit. The result is the child's exit code (128 plus
// the signal number for a child killed by a signal on POSIX), or an error text
// when the child could not be started. The two live and die as one: on POSIX
// an interrupt, termination or hang-up signal the parent receives while it
// waits goes to the child, and the child gets SIGTERM when the parent dies
// (on Windows the child shares the console and its break events).
// `passed`, when given, is inherited too (the child adopts it with
// adopt_lock_file), and `started` runs in this process once the child runs.
Result<int> spawn_and_wait(const std::filesystem::path& executable,
                           const std::vector<std::string>& arguments,
                           const std::vector<std::pair<std::string, std::string>>& environment,
                           const FileLock* passed = nullptr, const std::function<void()>& started = {});

// Ends this process at once, as SIGKILL (POSIX) or TerminateProcess
// (Windows) would: no handler, no flush, no orderly close of anything.
[[noreturn]] void kill_current_process();

// Registers the console interrupt handler that stores true into `flag` on
// Ctrl-C and the other console control events (SIGINT, SIGTERM and SIGHUP on
// POSIX). Only the first registration in a process succeeds; later ones return
// false and change nothing. The flag must outlive the process.
bool install_interrupt_handler(std::atomic<bool>* flag);

// Writes `bytes` to standard output (beneath any C stream's buffer), all of
// them, unless `stop` becomes true first: a write blocked on a reader that
// does not read then ends within a fraction of a second with an error, and an
// unknown part of the bytes may have reached the reader.
Status write_standard_output(std::string_view bytes, const std::atomic<bool>& stop);
// True when `bytes` can be written to standard output now without waiting
// for a reader: at most a pipe's atomic size, into room the system reports
// (POSIX), or into a file on disk (Windows, whose pipes tell nobody how much
// room they have). False when that cannot be known.
bool standard_output_has_room(std::size_t bytes);

// Puts standard input, output and error in binary mode, so every "\n" is one
// byte and a Ctrl-Z byte read is data, not the end of input.
void use_binary_stdio();

// Makes every failed write to a standard stream an error the writer sees, so
// an agent whose delivery is not read lives to put it back in the spool: on
// POSIX a write to a pipe whose reader has gone fails (SIGPIPE ignored), and a
// standard stream that was closed at start is held by /dev/null opened for
// reading only, so writes to it keep failing and no file or socket opened
// later takes its number. Windows has neither concern.
void guard_standard_streams();

// A user as the system names it: the decimal user id on POSIX, the security
// identifier in its string form ("S-1-5-21-...") on Windows. Equal names are
// one user.
struct UserId {
  std::string name;
  bool operator==(const UserId&) const = default;
};

// The user this process acts for (the effective user on POSIX).
Result<UserId> current_user();

}  // namespace mav::platform
