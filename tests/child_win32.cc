// Windows side of the tests' Child process.
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <thread>

#include "base/text.h"
#include "platform/env.h"
#include "platform/win_command_line.h"
#include "test_support.h"

namespace mav::testing {
namespace {

// Environment names are case-insensitive on Windows: an override replaces the
// variable whatever the case it was set in.
std::vector<std::pair<std::string, std::string>> merged_environment(
    const std::map<std::string, std::string>& overrides) {
  auto env = platform::environment();
  for (const auto& [name, value] : overrides) {
    auto same = [&](const auto& entry) { return equals_ignore_ascii_case(entry.first, name); };
    env.erase(std::remove_if(env.begin(), env.end(), same), env.end());
    if (value != "\x01unset") env.emplace_back(name, value);
  }
  // The order Windows keeps its own blocks in.
  std::stable_sort(env.begin(), env.end(),
                   [](const auto& a, const auto& b) { return ascii_lower(a.first) < ascii_lower(b.first); });
  return env;
}

HANDLE open_inheritable(const std::wstring& path, DWORD access, DWORD disposition) {
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  return ::CreateFileW(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &inherit,
                       disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
}

// A child that cannot be started leaves its test with no process and no
// output; this line on the test's own error stream says which step failed.
void report_start_failure(const char* step, const std::filesystem::path& exe, DWORD error) {
  std::fprintf(stderr, "Failed to start %s: %s failed (last error %lu)\n", exe.string().c_str(), step,
               static_cast<unsigned long>(error));
}

void close_if_open(HANDLE handle) {
  if (handle != nullptr && handle != INVALID_HANDLE_VALUE) ::CloseHandle(handle);
}

// The child's first command-line word (its argv[0]; the program is named
// apart, so nothing else changes). Under wine it also becomes the name of the
// child's Unix process, which is how interrupt() finds it. Unique per child of
// this process, and at most 15 characters, the length Linux keeps of a name.
std::string child_tag(const std::filesystem::path& out_path) {
  char pid[16];
  std::snprintf(pid, sizeof pid, "%lx", static_cast<unsigned long>(::GetCurrentProcessId()));
  std::string stem = out_path.stem().string();  // "child-<n>"
  return "m" + std::string(pid) + "-" + stem.substr(stem.find('-') + 1);
}

// Runs a Unix command line through wine (wine starts Unix programs for
// CreateProcessW) and returns its exit code.
std::optional<DWORD> run_unix(const std::wstring& command_line, DWORD timeout_ms) {
  std::wstring line = command_line;
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION info{};
  if (!::CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &info)) {
    return std::nullopt;
  }
  std::optional<DWORD> code;
  DWORD value = 0;
  if (::WaitForSingleObject(info.hProcess, timeout_ms) == WAIT_OBJECT_0 && ::GetExitCodeProcess(info.hProcess, &value)) {
    code = value;
  }
  ::CloseHandle(info.hProcess);
  ::CloseHandle(info.hThread);
  return code;
}

}  // namespace

Child::Child(const std::filesystem::path& exe, const std::vector<std::string>& args,
             const std::map<std::string, std::string>& env_overrides, const std::filesystem::path& output_dir,
             const std::filesystem::path& input_path) {
  static std::atomic<int> counter{0};
  int n = counter++;
  out_path_ = output_dir / ("child-" + std::to_string(n) + ".out");
  err_path_ = output_dir / ("child-" + std::to_string(n) + ".err");

  HANDLE std_in = open_inheritable(input_path.empty() ? std::wstring(L"NUL") : input_path.wstring(), GENERIC_READ, OPEN_EXISTING);
  HANDLE std_out = open_inheritable(out_path_.wstring(), GENERIC_WRITE, CREATE_ALWAYS);
  HANDLE std_err = open_inheritable(err_path_.wstring(), GENERIC_WRITE, CREATE_ALWAYS);
  auto close_all = [&] {
    close_if_open(std_in);
    close_if_open(std_out);
    close_if_open(std_err);
  };
  if (std_in == INVALID_HANDLE_VALUE || std_out == INVALID_HANDLE_VALUE || std_err == INVALID_HANDLE_VALUE) {
    report_start_failure("opening its standard handles", exe, ::GetLastError());
    close_all();
    return;
  }

  // Only these three handles pass to the child: another test thread's
  // inheritable handles must not leak into it (they would keep its files open).
  HANDLE inherited[3] = {std_in, std_out, std_err};
  SIZE_T list_size = 0;
  ::InitializeProcThreadAttributeList(nullptr, 1, 0, &list_size);
  std::vector<unsigned char> list_buffer(list_size, 0);
  auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(list_buffer.data());
  if (list_size == 0 || !::InitializeProcThreadAttributeList(list, 1, 0, &list_size)) {
    report_start_failure("InitializeProcThreadAttributeList", exe, ::GetLastError());
    close_all();
    return;
  }
  if (!::UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited, sizeof inherited, nullptr,
                                   nullptr)) {
    report_start_failure("UpdateProcThreadAttribute", exe, ::GetLastError());
    ::DeleteProcThreadAttributeList(list);
    close_all();
    return;
  }

  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = std_in;
  startup.StartupInfo.hStdOutput = std_out;
  startup.StartupInfo.hStdError = std_err;
  startup.lpAttributeList = list;

  std::u16string line16 = build_command_line(child_tag(out_path_), args);
  std::wstring line(line16.begin(), line16.end());
  std::wstring program = exe.wstring();
  auto block16 = build_environment_block(merged_environment(env_overrides));
  std::wstring block = block16 ? std::wstring(block16->begin(), block16->end()) : std::wstring(2, L'\0');

  PROCESS_INFORMATION info{};
  // A process group of its own, so that interrupt() can address the child
  // alone with CTRL_BREAK. Under wine a start fails now and then, at once,
  // with ERROR_INTERNAL_ERROR before the child runs any code; such a start
  // is tried again, and every failure is reported.
  BOOL created = FALSE;
  for (int attempt = 1; !created; ++attempt) {
    created = ::CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, TRUE,
                               EXTENDED_STARTUPINFO_PRESENT | CREATE_UNICODE_ENVIRONMENT | CREATE_NEW_PROCESS_GROUP,
                               block.data(), nullptr, &startup.StartupInfo, &info);
    if (created) break;
    const DWORD error = ::GetLastError();
    report_start_failure("CreateProcessW", exe, error);
    if (error != ERROR_INTERNAL_ERROR || !under_wine() || attempt == 3) break;
    std::this_thread::sleep_for(50ms);
  }
  ::DeleteProcThreadAttributeList(list);
  close_all();
  if (!created) return;
  ::CloseHandle(info.hThread);
  handle_ = info.hProcess;
  pid_ = static_cast<long>(info.dwProcessId);
}

Child::~Child() {
  if (pid_ > 0 && !exit_code_) {
    kill();
    wait(5s);
  }
  if (handle_ != nullptr) ::CloseHandle(static_cast<HANDLE>(handle_));
}

std::optional<int> Child::wait(std::chrono::milliseconds timeout) {
  if (exit_code_ || handle_ == nullptr) return exit_code_;
  auto ms = std::clamp<std::int64_t>(timeout.count(), 0, INFINITE - 1);
  if (::WaitForSingleObject(static_cast<HANDLE>(handle_), static_cast<DWORD>(ms)) != WAIT_OBJECT_0) {
    return std::nullopt;
  }
  DWORD code = 0;
  if (!::GetExitCodeProcess(static_cast<HANDLE>(handle_), &code)) return std::nullopt;
  exit_code_ = static_cast<int>(code);
  return exit_code_;
}

void Child::interrupt() {
  if (handle_ == nullptr || exit_code_) return;
  if (!under_wine()) {
    ::GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, static_cast<DWORD>(pid_));
    return;
  }
  // Wine cannot generate console control events without a console, but turns
  // SIGINT to a process into CTRL_C for its handler: send SIGINT to the Unix
  // process whose name is the child's tag. The name is set while the child
  // starts up, so a child that is not named yet is looked for again.
  std::string script = "for f in /proc/[0-9]*/comm; do { read -r n < $f; } 2>/dev/null || continue; "
                       "if [ \"$n\" = " + child_tag(out_path_) + " ]; then p=${f%/comm}; "
                       "kill -INT ${p#/proc/} && exit 0; fi; done; exit 1";
  std::u16string line = build_command_line("/bin/sh", {"-c", script});
  for (int attempt = 0; attempt < 20; ++attempt) {
    if (run_unix(std::wstring(line.begin(), line.end()), 10000) == DWORD{0}) return;
    if (wait(100ms)) return;
  }
}

void Child::kill() {
  // 137 is what a POSIX child killed by SIGKILL reports, so a test reads the
  // same code on both systems.
  if (handle_ != nullptr && !exit_code_) ::TerminateProcess(static_cast<HANDLE>(handle_), 137);
}

bool under_wine() {
  static const bool wine = ::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
  return wine;
}

}  // namespace mav::testing
