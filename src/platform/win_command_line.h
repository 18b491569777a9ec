// What Windows takes to start a process, built from plain values: the
// command line (one UTF-16 string that the child's C runtime splits back into
// arguments) and the environment block. Pure text work, so it builds and is
// tested on every platform; process_win32.cc passes the results to
// CreateProcessW.
//
// Thread-safety: pure functions.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace mav {

using EnvironmentList = std::vector<std::pair<std::string, std::string>>;

// "\"exe\" \"arg\" ..." in UTF-16 with one NUL at the end; a double quote in
// an argument becomes \" and backslashes before a quote are doubled.
std::u16string build_command_line(const std::filesystem::path& executable, const std::vector<std::string>& args);

// "name=value\0" per pair in list order, then one more NUL; absent when empty.
std::optional<std::u16string> build_environment_block(const EnvironmentList& environment);

}  // namespace mav
