// The floor of a `yalo` command's start: a C++ program loading the same
// shared libraries (the C++ runtime, SQLite, fmt) that prints one line and
// exits. What `yalo --version` takes beyond it is yalo's own start-up.
#include <fmt/format.h>
#include <sqlite3.h>

#include <cstdio>

int main() {
  std::puts(fmt::format("floor (SQLite {})", sqlite3_libversion()).c_str());
  return 0;
}
