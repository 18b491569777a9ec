// A stand-in for an installed `yalo` (POSIX): records what a hand-off child
// sees (its arguments, environment and open descriptors) in files named by
// $REC, then ends with the code in $EXIT_CODE (default 3).
#include <dirent.h>

#include <cstdlib>
#include <fstream>
#include <set>
#include <string>

extern char** environ;

int main(int argc, char** argv) {
  const char* rec = std::getenv("REC");
  if (rec == nullptr) return 99;
  std::set<int> fds;
  if (DIR* dir = opendir("/proc/self/fd")) {
    int own = dirfd(dir);
    while (dirent* entry = readdir(dir)) {
      if (entry->d_name[0] == '.') continue;
      int fd = std::atoi(entry->d_name);
      if (fd != own) fds.insert(fd);
    }
    closedir(dir);
  }
  std::ofstream(std::string(rec) + ".args") << [&] {
    std::string text;
    for (int i = 1; i < argc; ++i) text += std::string(argv[i]) + "\n";
    return text;
  }();
  std::ofstream env(std::string(rec) + ".env");
  for (char** e = environ; *e != nullptr; ++e) env << *e << "\n";
  std::ofstream out(std::string(rec) + ".fds");
  for (int fd : fds) out << fd << "\n";
  const char* code = std::getenv("EXIT_CODE");
  return code != nullptr ? std::atoi(code) : 3;
}
