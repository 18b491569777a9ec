// The operating-system boundary of the runtime: environment, files, clocks,
// processes, console interrupts and loopback sockets. Everything above this
// header is portable; platform_posix.cc and platform_win32.cc implement it.
//
// Thread-safety: every function may be called from any thread. A Socket or
// FileLock object is owned by one thread at a time.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "base/result.h"

namespace mav::platform {

// ---- Environment ---------------------------------------------------------

// The variable's value; absent when unset or when it is not valid Unicode.
std::optional<std::string> get_env(const std::string& name);
void set_env(const std::string& name, const std::string& value);
void unset_env(const std::string& name);
// The whole environment as (name, value) pairs, in the order the system lists
// them. Entries that are not valid Unicode are skipped.
std::vector<std::pair<std::string, std::string>> environment();

// The home used when neither LOCALAPPDATA nor USERPROFILE serves: on POSIX
// $XDG_DATA_HOME/mav, then $HOME/.local/share/mav. The error names the
// variables that were looked at.
Result<std::filesystem::path> fallback_home_dir();

// The user's profile directory, where the host keeps its ".claude" folder:
// USERPROFILE, and on POSIX HOME when USERPROFILE is unset.
std::optional<std::filesystem::path> user_profile_dir();

// ---- Files ---------------------------------------------------------------

// The component separator of this platform, for texts shown to people.
char path_separator();

// "yalo.exe" on Windows, "yalo" elsewhere.
std::string agent_executable_name();

// What tells one version of a file from the next: a write that keeps the
// modification time (two writes within one tick of the file system) still
// changes the identity (a rename brings a new file) or the size.
struct FileSignature {
  std::int64_t mtime_ns = 0;  // modification time, full precision
  std::uint64_t size = 0;
  std::uint64_t volume = 0;   // device / volume serial number
  std::uint64_t file_id = 0;  // inode / file index
  bool operator==(const FileSignature&) const = default;
};
std::optional<FileSignature> file_signature(const std::filesystem::path& path);

// True when both paths name one existing file, however they are spelt: the
// system's own identity of each (device and inode on POSIX, volume serial
// number and file index on Windows), links followed. A path that cannot be
// opened names no file, so it is never the same as another.
bool same_file(const std::filesystem::path& a, const std::filesystem::path& b);

// True where a file this process holds open can still be deleted by others,
// and its directory removed (POSIX); false where an open handle refuses that
// (Windows, whose SQLite opens files without delete sharing).
bool held_files_can_be_deleted();

// True where a file lock belongs to the handle that took it (Windows,
// LockFileEx), so another handle of the same file opened and closed in this
// process drops nothing; false where advisory record locks belong to the
// process (POSIX fcntl locks, which SQLite uses): there closing any
// descriptor of a file drops every such lock the process holds on it.
bool file_locks_belong_to_handles();

// Creates the directory and its missing parents, private to the user
// (mode 0700 on POSIX). Succeeds when the directory already exists, also when
// another party created it meanwhile.
Status create_private_dirs(const std::filesystem::path& dir);

// What a check does with a symbolic link (on Windows any reparse point: a
// link or a junction) standing at the path itself.
enum class Link { kFollow, kRefuse };

// Whether a directory at `dir` is this user's alone, as ssh demands of
// ~/.ssh and the XDG rules of the runtime directory: owned by the user and
// writable by nobody else. Nothing at the path, or something that is not a
// directory, passes (whoever goes on to create or open there fails on his
// own). The error says what is wrong: another owner, write access for group
// or others, or a link where `link` refuses one.
// POSIX: the owner is the effective user and neither group nor others have
// the write bit. Windows: the owner SID is the user's (or the token's default
// owner, the Administrators group for an elevated process); the DACL is not
// examined, see the implementation.
Status check_private_dir(const std::filesystem::path& dir, Link link);

// One thing that lets another user change what a path leads to.
struct Exposure {
  std::filesystem::path path;  // the directory (or the file itself) at fault
  std::string why;
};

// Every directory from the root down to `path`, and `path` itself whatever
// it is, that another user could rename, replace, fill or rewrite, as ssh's
// StrictModes judges ~/.ssh: each must be owned by root or this user and
// writable by neither group nor others, unless it is a directory owned by
// root and sticky (as /tmp is, where nobody may rename what another made).
// All of them, top first, so a report can list them; empty when the chain is
// sound. The path is walked as it is spelt and again as its links resolve;
// the walk ends at the first component that does not exist, as what follows
// is made by this user.
// Windows: each one's owner SID must be this user's, the token's default
// owner, SYSTEM, Administrators or TrustedInstaller, and none may be a
// reparse point below the volume root; the DACL is not read (see the
// implementation).
std::vector<Exposure> exposures_on_path(const std::filesystem::path& path);

// Whatever stands at `path` must be a regular file with one name, as a file
// that a library writes in place (a SQLite database and its companions)
// must be: a link, a hard link, a FIFO or a device there is refused. Nothing
// at the path passes.
Status check_plain_file(const std::filesystem::path& path);

// As check_plain_file, for a file that others delete and make again at any
// moment (SQLite's -wal and -journal), so it is never opened: on Windows a
// handle held even for an instant leaves such a file pending deletion, and
// the next open of the name by its deleter fails. Windows does not count its
// names therefore; making a hard link there needs write access to the file.
Status check_plain_file_unopened(const std::filesystem::path& path);

// Writes `content` to `path`, creating it private to the user (0600 on
// POSIX whatever the umask) or replacing its content. Readers may meet a
// partly written file. On POSIX a symbolic link at `path` is never followed,
// and a FIFO, a device or a file with a second name (a hard link) there is
// not written: the write fails instead.
Status write_private_file(const std::filesystem::path& path, std::string_view content);

// Writes `content` to a file made anew at `path`, for temporary files that
// are renamed into place afterwards: whatever stands at `path` (a directory
// excepted) is removed first, so a stale file or a link left there is
// replaced rather than written through, and the file is created exclusively,
// private to the user.
Status write_new_private_file(const std::filesystem::path& path, std::string_view content);

// Creates an empty private file when nothing exists at `path`; leaves an
// existing file untouched and, on POSIX, never opens it (it may be a
// database whose locks this process holds). Used before SQLite opens a
// database so that the database and its journal files are private too. Like
// write_private_file it does not follow a symbolic link.
Status ensure_private_file(const std::filesystem::path& path);

// The content of the file, at most its first `max_bytes` bytes, or why it
// cannot be opened or read. On POSIX a symbolic link at `path` is not
// followed and anything but a regular file (a FIFO, whose open would wait for
// a writer) is refused. A file that another process is replacing by
// rename cannot be opened on Windows for a moment (a sharing violation); such
// a moment is waited out instead of being taken for a missing file. The file
// is shared for reading, writing and deletion while it is read, so SQLite
// and renaming writers never fail because of this reader.
Result<std::string> read_file(const std::filesystem::path& path, std::size_t max_bytes = SIZE_MAX);

// Renames `from` over `to`, replacing an existing file.
Status replace_file(const std::filesystem::path& from, const std::filesystem::path& to);

// Flushes the file's content to stable storage; failures are ignored.
void flush_file_to_disk(const std::filesystem::path& path);
// Flushes the directory's entries (a rename into it) to stable storage;
// failures are ignored. Windows commits them with the file system's own
// journal and has no call for it: nothing is done there.
void flush_directory_to_disk(const std::filesystem::path& dir);

// A directory held open for as long as the object lives, so that the files
// reached through it are those of the directory opened, whatever is renamed
// above it later. POSIX: `below` names a file through this process's own
// descriptor of the directory (/proc/self/fd/<n>/<name>), which the kernel
// resolves from the open directory, not from its path again; where /proc is
// not mounted it is the plain path. Windows: the plain path, the handle not
// being usable as a path prefix (see the implementation).
class HeldDir {
 public:
  // Opens `dir` without following a link standing there, and refuses a
  // directory that is not this user's alone (as check_private_dir).
  static Result<HeldDir> open(const std::filesystem::path& dir);
  HeldDir(HeldDir&& other) noexcept;
  HeldDir& operator=(HeldDir&& other) noexcept;
  HeldDir(const HeldDir&) = delete;
  HeldDir& operator=(const HeldDir&) = delete;
  ~HeldDir();

  std::filesystem::path below(const std::filesystem::path& name) const { return through_ / name; }
  // The path it was opened by.
  const std::filesystem::path& dir() const { return dir_; }
  // Whether the directory held was deleted (it has no name left), so that
  // its holder may open the one made again at its path. One renamed away
  // is not deleted: it stays the one held. A deleted directory held open
  // sends no notice of its own end, so the holder asks. Windows: never
  // (nothing is held there).
  bool deleted() const;

 private:
  HeldDir(std::intptr_t handle, std::filesystem::path dir, std::filesystem::path through)
      : handle_(handle), dir_(std::move(dir)), through_(std::move(through)) {}
  std::intptr_t handle_;
  std::filesystem::path dir_;
  std::filesystem::path through_;
};

struct LockHeldElsewhere;

// An exclusive advisory lock held on a sidecar file for the object's lifetime.
// Serialises read-modify-write cycles of cooperating processes and threads.
// The sidecar is created private to the user and never through a link.
class FileLock {
 public:
  static Result<FileLock> acquire(const std::filesystem::path& lock_path);
  // The same lock, waiting at most `wait` for another holder to let go:
  // absent when it was still held then.
  static Result<std::optional<FileLock>> acquire_within(const std::filesystem::path& lock_path,
                                                        std::chrono::milliseconds wait);
  FileLock(FileLock&& other) noexcept;
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock();

  // The lock's descriptor (POSIX) or handle (Windows) as decimal text: what a
  // child started with this lock passed to it (spawn_and_wait) adopts.
  std::string handle_text() const;
  std::intptr_t native_handle() const { return handle_; }

 private:
  friend Result<std::variant<FileLock, LockHeldElsewhere>> try_lock_file(const std::filesystem::path& path,
                                                                         std::string_view holder_text);
  friend Result<FileLock> adopt_lock_file(std::string_view handle_text, const std::filesystem::path& path,
                                          std::string_view holder_text);
  explicit FileLock(std::intptr_t handle) : handle_(handle) {}
  std::intptr_t handle_;
};

// What try_lock_file found when another open of the file holds its lock:
// the text that holder wrote in it (empty while it has not yet).
struct LockHeldElsewhere {
  std::string holder_text;
};

// Takes the exclusive lock of `path` (created private when missing) without
// waiting and writes `holder_text` in the file, for whoever then finds it
// held. The lock belongs to this open of the file, not to the process, and is
// never inherited by child processes: it lasts as long as the FileLock, or
// the process however it ends (SIGKILL included), and nothing else this
// process opens or closes drops it. POSIX: flock; Windows: the file opened
// without write sharing, which another holder would need.
Result<std::variant<FileLock, LockHeldElsewhere>> try_lock_file(const std::filesystem::path& path,
                                                               std::string_view holder_text);

// Takes over the lock of `path` that a parent passed to this process
// (`handle_text` from its FileLock::handle_text): the two share one open of
// the file, so the lock never lapses between them. An error when the handle
// is not an open of `path` that holds its lock. Writes `holder_text` in the
// file, as try_lock_file does, and keeps the handle from later children.
Result<FileLock> adopt_lock_file(std::string_view handle_text, const std::filesystem::path& path,
                                 std::string_view holder_text);

// ---- Time ----------------------------------------------------------------

struct LocalTime {
  std::tm fields{};                   // broken-down local time
  std::int32_t utc_offset_secs = 0;   // east of UTC is positive
};
LocalTime local_time(std::time_t t);

// ---- Processes -----------------------------------------------------------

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

// ---- Users ---------------------------------------------------------------

// A user as the system names it: the decimal user id on POSIX, the security
// identifier in its string form ("S-1-5-21-...") on Windows. Equal names are
// one user.
struct UserId {
  std::string name;
  bool operator==(const UserId&) const = default;
};

// The user this process acts for (the effective user on POSIX).
Result<UserId> current_user();

// Who holds a socket: its user and, where the system tells it (Windows), its
// process.
struct SocketOwner {
  UserId user;
  std::optional<std::uint32_t> pid;
};

// ---- Loopback sockets ----------------------------------------------------

enum class WaitOutcome { kReady, kTimeout, kError };

// A TCP socket, closed with the object. Never inherited by child processes.
class Socket {
 public:
  Socket() = default;
  Socket(Socket&& other) noexcept;
  Socket& operator=(Socket&& other) noexcept;
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  ~Socket();

  bool valid() const;
  // Closes the socket; an accepted one ends with a reset (see accept) unless
  // `close_orderly` was chosen.
  void close();
  // Closes with an orderly end of stream, also an accepted socket.
  void close_orderly();

  // Listening socket bound to 127.0.0.1 on a port the system chooses.
  static Result<Socket> listen_loopback();
  // The bound local address as "a.b.c.d:port".
  Result<std::string> local_address() const;
  // The connected peer's address, spelt the same way.
  Result<std::string> peer_address() const;
  // Waits at most `timeout_ms` (0 checks once) for a pending connection or
  // for readable data.
  WaitOutcome wait_readable(int timeout_ms) const;
  // The same for a time-out as fine as the system's clock allows (whole
  // milliseconds on Windows, rounded up); never ends early on time-out.
  WaitOutcome wait_readable_for(std::chrono::nanoseconds timeout) const;
  // An accepted connection ends with a reset however its socket closes,
  // also when this process dies, until `close_orderly` ends it: a sender
  // takes an orderly close for the receipt of its frame, and a process
  // killed before it kept the frame must not give one.
  Result<Socket> accept() const;
  // Reads up to `size` bytes, waiting until `deadline`. 0 means end of stream.
  Result<std::size_t> read_some(char* buffer, std::size_t size,
                                std::chrono::steady_clock::time_point deadline) const;

  // Who holds the other end of this accepted loopback connection: the socket
  // of the process that connected, found by the connection's exact address
  // pair in a connected or closing state, never a listening socket. Absent
  // when that end is already closed (or gone): a closed socket belongs to no
  // process and no user, so who sent on it can no longer be told. An error
  // when the system cannot tell.
  Result<std::optional<SocketOwner>> peer_owner() const;

  // Connects to "a.b.c.d:port" within `timeout_ms`.
  static Result<Socket> connect_to(const std::string& address, int timeout_ms);
  Status write_all(std::string_view bytes) const;
  // The same, giving up at `deadline` ("timed out") when the peer does not
  // read: part of the bytes may have been sent by then.
  Status write_all(std::string_view bytes, std::chrono::steady_clock::time_point deadline) const;
  // Ends the sending direction: the peer reads the end of the stream, and
  // this side can still read what the peer sends or how it closes.
  Status shutdown_send() const;
  // Closes the connection with a reset instead of an orderly close, so the
  // peer learns that its data was not taken.
  void abort();
  // True when the peer has reset the connection (it gave up on it).
  bool peer_reset() const;

 private:
  explicit Socket(std::intptr_t handle) : handle_(handle) {}
  friend class DirWatch;
  std::intptr_t handle_ = -1;
};

// ---- Directory change notifications ---------------------------------------

// What ended a wait on a listening socket and a DirWatch.
enum class WaitEnd { kSocket, kChange, kTimeout, kError };

// One directory to watch. With `only_entry`, only changes of the entry of
// that name count (and the directory's own end), so a directory that many
// share (the pulse files of every agent) wakes each watcher for its own entry
// alone; the others are read and dropped inside the wait. Windows reports any
// change of the directory.
//
// With `database`, the SQLite file of that name in the directory: a commit
// into it counts (a write into its log, also by a writer that keeps its
// connection open), while the opening and closing of its files, which every
// connection does, even one that only reads, counts not. So the watcher's
// own looks into the database do not wake it. Windows: not watched (names
// only), as its notifications cannot tell the two apart.
struct WatchedDir {
  WatchedDir(std::filesystem::path dir, std::string only_entry = {}, std::string database = {})
      : dir(std::move(dir)), only_entry(std::move(only_entry)), database(std::move(database)) {}
  std::filesystem::path dir;
  std::string only_entry;
  std::string database;
};

// The system's notifications of entries made, deleted or renamed in a few
// directories (not their subdirectories), so a loop that waits on a socket
// also wakes when a marker file appears or goes. Writes into files count
// only for a directory's `database` (see WatchedDir). Linux: one inotify
// descriptor; Windows: one
// change notification handle per directory, and an event selected on the
// listening socket from the first wait on, which leaves that socket
// non-blocking (accept then fails instead of waiting when nothing is there).
class DirWatch {
 public:
  // Watches every directory of `dirs`; an error when the system gives no
  // notification for one of them (the caller then waits as it would without).
  static Result<DirWatch> watch(const std::vector<WatchedDir>& dirs);
  DirWatch(DirWatch&& other) noexcept;
  DirWatch& operator=(DirWatch&& other) noexcept;
  DirWatch(const DirWatch&) = delete;
  DirWatch& operator=(const DirWatch&) = delete;
  ~DirWatch();

  // Waits at most `timeout` for a connection on the listening `socket` or a
  // change in a watched directory. Every change already reported is consumed
  // before it returns (also when the socket ended the wait), so a burst of
  // changes ends one wait, not one per change. kSocket wins over kChange.
  WaitEnd wait(const Socket& socket, std::chrono::nanoseconds timeout);
  // True once a watched directory was deleted or moved: the system reports
  // nothing more of it, and the owner watches anew.
  bool lost() const { return lost_; }

 private:
  DirWatch() = default;
  void close();
  // Reads every change reported so far; true when one of them counts.
  bool consume_changes();
  std::vector<std::intptr_t> handles_;
  // Which changes of a watched directory count (Linux): its watch
  // descriptor, the one entry that counts, the database whose commits count.
  struct Filter {
    int wd = -1;
    std::string only_entry;
    std::string database;
  };
  std::vector<Filter> filters_;
  // The event a listening socket's connections set, and the socket it is
  // selected on, kept for the watch's life (Windows).
  std::intptr_t accept_event_ = 0;
  std::intptr_t selected_socket_ = -1;
  bool lost_ = false;
};

// Who holds the TCP socket listening at "a.b.c.d:port"; an error when none
// listens there or the system cannot tell.
Result<SocketOwner> listening_socket_owner(const std::string& address);

// True where the system names the process behind a connection as soon as it
// is accepted, before the peer has sent anything (Linux, Windows). False
// under wine, which ties a socket to its process only when the process first
// moves data through it: there the owner is looked up once the peer has
// written.
bool peer_owner_known_at_accept();

}  // namespace mav::platform
