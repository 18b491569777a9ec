// Win32 implementation of env.h.
#include <windows.h>

#include "platform/env.h"
#include "platform/win32_util.h"

namespace mav::platform {

std::optional<std::string> get_env(const std::string& name) {
  std::wstring wname = wide(name);
  std::wstring buffer(128, L'\0');
  for (;;) {
    ::SetLastError(ERROR_SUCCESS);
    DWORD n = ::GetEnvironmentVariableW(wname.c_str(), buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0) {
      if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
      return std::string();  // set to the empty text
    }
    if (n < buffer.size()) {
      buffer.resize(n);
      return narrow(buffer);
    }
    buffer.resize(n);  // too small: n counts the terminating NUL; the value may grow meanwhile
  }
}

void set_env(const std::string& name, const std::string& value) {
  ::SetEnvironmentVariableW(wide(name).c_str(), wide(value).c_str());
}

void unset_env(const std::string& name) { ::SetEnvironmentVariableW(wide(name).c_str(), nullptr); }

std::vector<std::pair<std::string, std::string>> environment() {
  std::vector<std::pair<std::string, std::string>> out;
  wchar_t* block = ::GetEnvironmentStringsW();
  if (block == nullptr) return out;
  for (const wchar_t* entry = block; *entry != L'\0';) {
    std::wstring_view text(entry);
    entry += text.size() + 1;
    // Names may begin with '=' (the per-drive current directories "=C:=C:\x").
    auto eq = text.find(L'=', 1);
    if (eq == std::wstring_view::npos) continue;
    auto name = narrow(text.substr(0, eq));
    auto value = narrow(text.substr(eq + 1));
    if (!name || !value) continue;
    out.emplace_back(std::move(*name), std::move(*value));
  }
  ::FreeEnvironmentStringsW(block);
  return out;
}

Result<std::filesystem::path> fallback_home_dir() {
  return Error{"LOCALAPPDATA or USERPROFILE must be set on Windows"};
}

std::optional<std::filesystem::path> user_profile_dir() {
  if (auto profile = get_env("USERPROFILE")) return std::filesystem::path(wide(*profile));
  return std::nullopt;
}

LocalTime local_time(std::time_t t) {
  LocalTime out;
  // FILETIME starts in 1601; earlier instants have no local time here.
  if (t < -11644473600LL) return out;
  auto ticks = static_cast<std::uint64_t>(static_cast<std::int64_t>(t) * 10000000LL + kUnixEpochTicks);
  FILETIME utc_file{static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
  SYSTEMTIME utc{};
  if (!::FileTimeToSystemTime(&utc_file, &utc)) return out;
  // The machine's zone with the daylight-saving rule it has, applied to the
  // given instant (SystemTimeToTzSpecificLocalTimeEx would know past years'
  // rules too, but wine lacks it).
  TIME_ZONE_INFORMATION zone{};
  SYSTEMTIME local = utc;
  bool zoned = ::GetTimeZoneInformation(&zone) != TIME_ZONE_ID_INVALID &&
               ::SystemTimeToTzSpecificLocalTime(&zone, &utc, &local);
  if (!zoned) local = utc;
  FILETIME local_file{};
  if (!::SystemTimeToFileTime(&local, &local_file)) local_file = utc_file;
  out.utc_offset_secs = static_cast<std::int32_t>((ticks_of(local_file) - ticks_of(utc_file)) / 10000000LL);

  static constexpr int kDaysBefore[] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};
  int year = local.wYear;
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  out.fields.tm_year = year - 1900;
  out.fields.tm_mon = local.wMonth - 1;
  out.fields.tm_mday = local.wDay;
  out.fields.tm_hour = local.wHour;
  out.fields.tm_min = local.wMinute;
  out.fields.tm_sec = local.wSecond;
  out.fields.tm_wday = local.wDayOfWeek;
  out.fields.tm_yday = kDaysBefore[local.wMonth - 1] + local.wDay - 1 + (leap && local.wMonth > 2 ? 1 : 0);
  // Bias is minutes west of UTC for standard time; any other offset is DST.
  out.fields.tm_isdst = zoned && out.utc_offset_secs != -static_cast<std::int32_t>(zone.Bias) * 60 ? 1 : 0;
  return out;
}

}  // namespace mav::platform
