// Win32 implementation of fs.h.
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <utility>

#include "platform/fs.h"
#include "platform/win32_util.h"

namespace mav::platform {

char path_separator() { return '\\'; }

std::optional<FileSignature> file_signature(const std::filesystem::path& path) {
  // Opened for attributes only and sharing everything, so that a writer can
  // still replace the file while it is looked at. FILE_FLAG_BACKUP_SEMANTICS
  // lets directories be opened too.
  HandleCloser file(::CreateFileW(wide_path(path).c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING,
                                  FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (file.get() == INVALID_HANDLE_VALUE) return std::nullopt;
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(file.get(), &info)) return std::nullopt;
  FileSignature sig;
  sig.mtime_ns = (ticks_of(info.ftLastWriteTime) - kUnixEpochTicks) * 100;
  sig.size = (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  sig.volume = info.dwVolumeSerialNumber;
  sig.file_id = (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
  return sig;
}

namespace {

struct FileIdentity {
  DWORD volume = 0;
  std::uint64_t index = 0;
  bool operator==(const FileIdentity&) const = default;
};

std::optional<FileIdentity> file_identity(const std::filesystem::path& path) {
  // No access rights asked: the identity is metadata, readable even where the
  // file's content is not. Reparse points (links) are followed.
  HandleCloser file(::CreateFileW(wide_path(path).c_str(), 0, kShareAll, nullptr, OPEN_EXISTING,
                                  FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (file.get() == INVALID_HANDLE_VALUE) return std::nullopt;
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(file.get(), &info)) return std::nullopt;
  return FileIdentity{info.dwVolumeSerialNumber,
                      (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow};
}

}  // namespace

bool held_files_can_be_deleted() { return false; }

bool same_file(const std::filesystem::path& a, const std::filesystem::path& b) {
  auto first = file_identity(a);
  if (!first) return false;
  auto second = file_identity(b);
  return second && *first == *second;
}

// Files and directories take the access rules of the folder they are made in;
// under the user's profile (LOCALAPPDATA) those already keep other users out.
Status create_private_dirs(const std::filesystem::path& dir) {
  auto is_dir = [](const std::filesystem::path& p) {
    DWORD attributes = ::GetFileAttributesW(wide_path(p).c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
  };
  if (is_dir(dir)) return Status::Ok();
  std::filesystem::path partial;
  for (const auto& part : dir) {
    partial /= part;
    // Drive and share roots ("C:", "\\server\share") cannot be created; only
    // components below them.
    if (part.empty() || partial == partial.root_path() || partial == partial.root_name()) continue;
    if (is_dir(partial)) continue;
    if (::CreateDirectoryW(wide_path(partial).c_str(), nullptr)) continue;
    DWORD err = ::GetLastError();
    if (err == ERROR_ALREADY_EXISTS && is_dir(partial)) continue;  // made by someone else meanwhile
    return Error{error_text(err)};
  }
  if (!is_dir(dir)) return Error{error_text(ERROR_DIRECTORY)};
  return Status::Ok();
}

namespace {

// One SID-holding part of this process's token (TokenUser or TokenOwner) in
// its buffer; empty when it cannot be read.
std::vector<unsigned char> own_token_part(TOKEN_INFORMATION_CLASS part) {
  HANDLE raw_token = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &raw_token)) return {};
  HandleCloser token(raw_token);
  DWORD size = 0;
  (void)::GetTokenInformation(token.get(), part, nullptr, 0, &size);
  std::vector<unsigned char> buffer(size);
  if (size == 0 || !::GetTokenInformation(token.get(), part, buffer.data(), size, &size)) return {};
  return buffer;
}

// True when `owner` is this process's user, or the owner its token gives the
// objects it creates (for an elevated administrator the Administrators
// group, which then owns every directory that process made).
bool owned_by_this_user(PSID owner) {
  auto user = own_token_part(TokenUser);
  if (!user.empty() && ::EqualSid(owner, reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid)) return true;
  auto default_owner = own_token_part(TokenOwner);
  return !default_owner.empty() && ::EqualSid(owner, reinterpret_cast<TOKEN_OWNER*>(default_owner.data())->Owner);
}

std::string sid_text(PSID sid) {
  wchar_t* text = nullptr;
  if (!::ConvertSidToStringSidW(sid, &text)) return "an unreadable SID";
  auto name = narrow(text);
  ::LocalFree(text);
  return name.value_or("an unreadable SID");
}

}  // namespace

// What this covers: the directory's owner, who alone may always rewrite its
// DACL, must be this user. What it does not: the DACL itself is not read, so
// a directory of the user's own that grants others write access (made in a
// shared folder whose inherited rules give "Users" modify rights) passes.
// Directories made under the user's profile (the default home in
// LOCALAPPDATA) inherit access for the user, SYSTEM and Administrators only.
// Links need a privilege to be made, and one in a directory that another user
// owns never gets that far.
Status check_private_dir(const std::filesystem::path& dir, Link link) {
  const auto wide = wide_path(dir);
  DWORD attributes = ::GetFileAttributesW(wide.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return Status::Ok();
  if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) && link == Link::kRefuse) {
    return Error{"it is a link or junction, not a directory"};
  }
  if (!(attributes & FILE_ATTRIBUTE_DIRECTORY)) return Status::Ok();
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  DWORD rc = ::GetNamedSecurityInfoW(wide.c_str(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr,
                                     nullptr, nullptr, &descriptor);
  if (rc != ERROR_SUCCESS) return Error{"its owner cannot be read: " + error_text(rc)};
  Status verdict = Status::Ok();
  if (owner == nullptr || !owned_by_this_user(owner)) {
    verdict = Error{"it is owned by " + (owner ? sid_text(owner) : std::string("nobody")) + ", not by this user"};
  }
  ::LocalFree(descriptor);
  return verdict;
}

namespace {

// Owners that every default installation trusts with the system's own
// directories: SYSTEM, Administrators and TrustedInstaller (which owns the
// volume root and the system folders).
bool owned_by_the_system(PSID owner) {
  for (auto kind : {WinLocalSystemSid, WinBuiltinAdministratorsSid}) {
    BYTE buffer[SECURITY_MAX_SID_SIZE];
    DWORD size = sizeof buffer;
    if (::CreateWellKnownSid(kind, nullptr, buffer, &size) && ::EqualSid(owner, buffer)) return true;
  }
  PSID trusted_installer = nullptr;
  if (!::ConvertStringSidToSidW(L"S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464",
                                &trusted_installer)) {
    return false;
  }
  bool same = ::EqualSid(owner, trusted_installer) != FALSE;
  ::LocalFree(trusted_installer);
  return same;
}

bool is_well_known(PSID sid, WELL_KNOWN_SID_TYPE kind) {
  BYTE buffer[SECURITY_MAX_SID_SIZE];
  DWORD size = sizeof buffer;
  return ::CreateWellKnownSid(kind, nullptr, buffer, &size) && ::EqualSid(sid, buffer);
}

// Those whose rights on a directory on the way are no exposure: the user,
// the system's own accounts, and CREATOR OWNER, which stands for whoever
// makes an entry and gives rights only to that entry's maker.
bool trusted_with_directories(PSID sid, PSID user) {
  if (user != nullptr && ::EqualSid(sid, user)) return true;
  if (is_well_known(sid, WinCreatorOwnerSid)) return true;
  return owned_by_the_system(sid);
}

// Rights that rename, replace or remove entries or the directory itself,
// or take the directory over.
constexpr ACCESS_MASK kChangeRights = FILE_DELETE_CHILD | DELETE | WRITE_DAC | WRITE_OWNER | GENERIC_ALL;
// Rights that only add entries, each then owned by its maker.
constexpr ACCESS_MASK kAddRights = FILE_ADD_FILE | FILE_ADD_SUBDIRECTORY | GENERIC_WRITE;

std::string rights_text(ACCESS_MASK granted) {
  std::string text;
  auto add = [&](ACCESS_MASK bits, const char* name) {
    if (granted & bits) text.append(text.empty() ? "" : ", ").append(name);
  };
  add(GENERIC_ALL, "full control");
  add(FILE_DELETE_CHILD, "delete entries");
  add(DELETE, "delete or rename it");
  add(WRITE_DAC, "change its access rules");
  add(WRITE_OWNER, "take it over");
  add(FILE_ADD_FILE | GENERIC_WRITE, "add files");
  add(FILE_ADD_SUBDIRECTORY, "add folders");
  return text;
}

}  // namespace

std::optional<std::string> dacl_exposure(void* descriptor, void* user, bool owned_by_system) {
  BOOL present = FALSE;
  BOOL defaulted = FALSE;
  PACL dacl = nullptr;
  if (!::GetSecurityDescriptorDacl(descriptor, &present, &dacl, &defaulted)) {
    return "its access rules cannot be read: " + last_error_text();
  }
  if (!present || dacl == nullptr) return std::string("it has no access rules (a null DACL), so everyone may change it");
  const ACCESS_MASK watched = owned_by_system ? kChangeRights : kChangeRights | kAddRights;
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    if (!::GetAce(dacl, i, &ace)) return "its access rules cannot be read: " + last_error_text();
    const auto* header = static_cast<const ACE_HEADER*>(ace);
    // Inherit-only entries are rules for what is made below, not for this
    // directory: each made entry gets them and is judged on its own.
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE || (header->AceFlags & INHERIT_ONLY_ACE)) continue;
    auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
    PSID sid = &allowed->SidStart;
    const ACCESS_MASK granted = allowed->Mask & watched;
    if (granted == 0 || trusted_with_directories(sid, user)) continue;
    return "its access rules let " + sid_text(sid) + " " + rights_text(granted);
  }
  return std::nullopt;
}

namespace {

// Why another user could change the directory (or file) at `dir`, if one could.
std::optional<std::string> exposure_of(const std::filesystem::path& dir) {
  const auto wide = wide_path(dir);
  DWORD attributes = ::GetFileAttributesW(wide.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return std::nullopt;
  if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) return "it is a link or junction";
  PSID owner = nullptr;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  DWORD rc = ::GetNamedSecurityInfoW(wide.c_str(), SE_FILE_OBJECT,
                                     OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner, nullptr, &dacl,
                                     nullptr, &descriptor);
  if (rc != ERROR_SUCCESS) return "its owner and access rules cannot be read: " + error_text(rc);
  std::optional<std::string> why;
  if (owner == nullptr) {
    why = "it has no owner";
  } else if (!owned_by_this_user(owner) && !owned_by_the_system(owner)) {
    why = "it is owned by " + sid_text(owner) + ", neither the system nor this user";
  } else {
    auto user = own_token_part(TokenUser);
    PSID user_sid = user.empty() ? nullptr : reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid;
    why = dacl_exposure(descriptor, user_sid, owned_by_the_system(owner));
  }
  ::LocalFree(descriptor);
  return why;
}

}  // namespace

// What this covers: who owns each directory on the way, as the owner alone
// may always rewrite a directory's DACL and so let others rename what lies
// below; what its DACL lets others do (dacl_exposure), so a folder made at
// the volume root, which inherits "Authenticated Users: modify", is refused;
// and no link or junction on the way. On a default installation the profile
// folders grant access to the user, SYSTEM and Administrators only, and
// C:\Users and the volume root are the system's, where others may at most
// add folders of their own.
std::vector<Exposure> exposures_on_path(const std::filesystem::path& path) {
  std::vector<Exposure> out;
  std::error_code ec;
  auto absolute = std::filesystem::absolute(path, ec);
  if (ec) return out;
  std::filesystem::path partial;
  for (const auto& part : absolute.lexically_normal()) {
    partial /= part;
    if (part.empty() || partial == partial.root_name()) continue;
    DWORD attributes = ::GetFileAttributesW(wide_path(partial).c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) break;
    // The volume root may be a mount point of its own.
    if (partial == partial.root_path() && (attributes & FILE_ATTRIBUTE_REPARSE_POINT)) continue;
    if (auto why = exposure_of(partial)) out.push_back({partial, *why});
    if (!(attributes & FILE_ATTRIBUTE_DIRECTORY)) break;
  }
  return out;
}

Status check_plain_file_unopened(const std::filesystem::path& path) {
  DWORD attributes = ::GetFileAttributesW(wide_path(path).c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return Status::Ok();
  if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) return Error{"it is a link"};
  if (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) return Error{"it is not a regular file"};
  return Status::Ok();
}

Status check_plain_file(const std::filesystem::path& path) {
  if (auto unopened = check_plain_file_unopened(path); !unopened) return unopened;
  HandleCloser file(::CreateFileW(wide_path(path).c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING,
                                  FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  BY_HANDLE_FILE_INFORMATION info{};
  if (file.get() != INVALID_HANDLE_VALUE && ::GetFileInformationByHandle(file.get(), &info) &&
      info.nNumberOfLinks > 1) {
    return Error{"it has " + std::to_string(info.nNumberOfLinks) + " names (hard links)"};
  }
  return Status::Ok();
}

Status write_private_file(const std::filesystem::path& path, std::string_view content) {
  HANDLE file = ::CreateFileW(wide_path(path).c_str(), GENERIC_WRITE, kShareAll, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return Error{last_error_text()};
  std::size_t done = 0;
  while (done < content.size()) {
    DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(content.size() - done, 1u << 30));
    DWORD written = 0;
    if (!::WriteFile(file, content.data() + done, chunk, &written, nullptr)) {
      auto text = last_error_text();
      ::CloseHandle(file);
      return Error{text};
    }
    done += written;
  }
  if (!::CloseHandle(file)) return Error{last_error_text()};
  return Status::Ok();
}

Status write_new_private_file(const std::filesystem::path& path, std::string_view content) {
  // A link (reparse point) left in the file's place is deleted itself; any
  // other file there is replaced by the creation, as write_private_file does.
  const auto wide = wide_path(path);
  DWORD attributes = ::GetFileAttributesW(wide.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) &&
      !(attributes & FILE_ATTRIBUTE_DIRECTORY)) {
    if (!::DeleteFileW(wide.c_str())) return Error{last_error_text()};
  }
  return write_private_file(path, content);
}

Status ensure_private_file(const std::filesystem::path& path) {
  HANDLE file = ::CreateFileW(wide_path(path).c_str(), GENERIC_WRITE, kShareAll, nullptr, OPEN_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return Error{last_error_text()};
  ::CloseHandle(file);
  return Status::Ok();
}

Result<std::string> read_file(const std::filesystem::path& path, std::size_t max_bytes) {
  auto wide_name = wide_path(path);
  // While a writer renames a new version over the file, opening it fails
  // with a sharing violation for a moment; the writer is done within
  // milliseconds, a file held that way for long is reported unreadable.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
  HANDLE file = INVALID_HANDLE_VALUE;
  for (;;) {
    // Sharing delete too, so that this reader never makes a writer's rename fail.
    file = ::CreateFileW(wide_name.c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                         nullptr);
    if (file != INVALID_HANDLE_VALUE) break;
    DWORD err = ::GetLastError();
    if (err != ERROR_SHARING_VIOLATION || std::chrono::steady_clock::now() >= give_up) return Error{error_text(err)};
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  HandleCloser closer(file);
  std::string text;
  char buffer[64 * 1024];
  for (;;) {
    DWORD got = 0;
    auto want = static_cast<DWORD>(std::min<std::size_t>(sizeof buffer, max_bytes - text.size()));
    if (want == 0) return text;
    if (!::ReadFile(file, buffer, want, &got, nullptr)) return Error{error_text(::GetLastError())};
    if (got == 0) return text;
    text.append(buffer, got);
  }
}

Status replace_file(const std::filesystem::path& from, const std::filesystem::path& to) {
  auto from_w = wide_path(from);
  auto to_w = wide_path(to);
  // Windows refuses to replace a file that someone holds open (a reader of the
  // pulse file, a scanner); such holds last milliseconds, so a replacement
  // that meets one is tried again for a short while before it fails, where
  // POSIX would have renamed at once.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::milliseconds(1000);
  for (;;) {
    if (::MoveFileExW(from_w.c_str(), to_w.c_str(), MOVEFILE_REPLACE_EXISTING)) return Status::Ok();
    DWORD err = ::GetLastError();
    bool held = err == ERROR_ACCESS_DENIED || err == ERROR_SHARING_VIOLATION || err == ERROR_LOCK_VIOLATION;
    if (!held || std::chrono::steady_clock::now() >= give_up) return Error{error_text(err)};
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

void flush_file_to_disk(const std::filesystem::path& path) {
  // FlushFileBuffers needs a handle with write access.
  HandleCloser file(::CreateFileW(wide_path(path).c_str(), GENERIC_WRITE, kShareAll, nullptr, OPEN_EXISTING,
                                  FILE_ATTRIBUTE_NORMAL, nullptr));
  if (file.get() == INVALID_HANDLE_VALUE) return;
  ::FlushFileBuffers(file.get());
}

// Windows opens a file relative to a directory handle only through the
// native API (NtCreateFile with a root directory), and holding the directory
// without delete sharing would keep the user from deleting the home while an
// agent runs; so the directory is named by its path, and what this gives on
// POSIX (a rename above it redirects nothing) is not had here.
Result<HeldDir> HeldDir::open(const std::filesystem::path& dir) {
  if (auto own = check_private_dir(dir, Link::kRefuse); !own) {
    return Error{"Failed to use " + dir.string() + ": " + own.error().message};
  }
  return HeldDir(-1, dir, dir);
}

HeldDir::HeldDir(HeldDir&& other) noexcept
    : handle_(std::exchange(other.handle_, -1)), dir_(std::move(other.dir_)), through_(std::move(other.through_)) {}

HeldDir& HeldDir::operator=(HeldDir&& other) noexcept {
  handle_ = std::exchange(other.handle_, -1);
  dir_ = std::move(other.dir_);
  through_ = std::move(other.through_);
  return *this;
}

bool HeldDir::deleted() const { return false; }

bool reaches_through_held_dir(const std::filesystem::path&) { return false; }

HeldDir::~HeldDir() = default;

void flush_directory_to_disk(const std::filesystem::path&) {}

}  // namespace mav::platform
