// The floor of a dynamically linked `yalo` command's start: a C++ program
// loading the shared libraries such a yalo loads (the C++ runtime, SQLite,
// fmt) that prints one line and exits. yalo itself is linked statically and
// skips this loading.
#include <fmt/format.h>
#include <sqlite3.h>

#include <cstdio>

int main() {
  std::puts(fmt::format("floor (SQLite {})", sqlite3_libversion()).c_str());
  return 0;
}
