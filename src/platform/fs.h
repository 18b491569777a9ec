// Files and directories as the runtime keeps them: made private to the user,
// written in place or made anew, read, renamed over one another and flushed;
// what tells one version of a file from the next and one file from another;
// the checks that nobody else can change what a path leads to; and a
// directory held open (HeldDir). fs_linux.cc and fs_win32.cc implement it.
//
// Thread-safety: every function may be called from any thread. A HeldDir
// object is owned by one thread at a time.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"

namespace mav::platform {

// The component separator of this platform, for texts shown to people.
char path_separator();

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
// owner, SYSTEM, Administrators or TrustedInstaller, none may be a reparse
// point below the volume root, and its DACL must pass dacl_exposure.
std::vector<Exposure> exposures_on_path(const std::filesystem::path& path);

#ifdef _WIN32
// Why the DACL of a directory on the way lets another user change what the
// way leads to, if it does: an ACE in effect (not inherit-only) that allows
// anyone but `user`, SYSTEM, Administrators, TrustedInstaller or CREATOR
// OWNER to delete or rename entries or the directory itself (delete child,
// delete), or to rewrite its DACL or owner; or to add entries (write data,
// append data), unless `owned_by_system`: a directory of the system's where
// others may only add their own entries (as the volume root lets every
// user make folders) is to Windows what a sticky /tmp is to POSIX, as none
// of them may rename or remove another's. A missing (null) DACL allows
// everyone everything. Deny ACEs are not weighed: an allow that a deny
// cancels still counts. `descriptor` is a PSECURITY_DESCRIPTOR holding the
// DACL, `user` a PSID.
std::optional<std::string> dacl_exposure(void* descriptor, void* user, bool owned_by_system);
#endif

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
  // The directory itself as `below` reaches into it.
  const std::filesystem::path& through() const { return through_; }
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

// Whether `path` reaches its file through a HeldDir's descriptor (POSIX:
// /proc/self/fd/<n>/...), so that whoever resolves it must not turn it back
// into the directory's present path. Never on Windows.
bool reaches_through_held_dir(const std::filesystem::path& path);

}  // namespace mav::platform
