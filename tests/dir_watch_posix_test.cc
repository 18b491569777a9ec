// The change notifications the agent's wait ends on (platform::DirWatch):
// which changes of a watched directory end a wait. Linux only: the Windows
// watch is not in use.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

#include "platform/platform.h"
#include "test_support.h"

namespace mav {
namespace {

namespace fs = std::filesystem;
using testing::TempHome;
using testing::write_file;
using namespace std::chrono_literals;

class DirWatchTest : public TempHome {
 protected:
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> change;
    platform::WaitEnd expected;
  };

  // Each case on a fresh watch of `watched`, which names `dir_`.
  void expect_wait_ends(const platform::WatchedDir& watched, const std::vector<Case>& cases) {
    auto socket = platform::Socket::listen_loopback();
    ASSERT_TRUE(socket) << socket.error().message;
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      auto watch = platform::DirWatch::watch({watched});
      ASSERT_TRUE(watch) << watch.error().message;
      c.change(dir_);
      // A change that counts ends the wait at once; one that does not is
      // read and dropped, and the wait runs to its end.
      EXPECT_EQ(watch->wait(*socket, 300ms), c.expected);
    }
  }

  void SetUp() override {
    TempHome::SetUp();
    dir_ = root_ / "pulses";
    fs::create_directories(dir_);
  }
  fs::path dir_;
};

void put(const fs::path& path) { write_file(path, "[]"); }

TEST_F(DirWatchTest, ADirectoryWatchedForOneEntryEndsTheWaitForThatEntryOnly) {
  using platform::WaitEnd;
  put(dir_ / "other.json");
  expect_wait_ends(
      {dir_, "mine.json"},
      {
          {"another entry made", [](const fs::path& d) { put(d / "b.json"); }, WaitEnd::kTimeout},
          {"another entry written", [](const fs::path& d) { put(d / "other.json"); }, WaitEnd::kTimeout},
          {"a sidecar of the entry made", [](const fs::path& d) { put(d / "mine.json.lock"); }, WaitEnd::kTimeout},
          {"the entry made", [](const fs::path& d) { put(d / "mine.json"); }, WaitEnd::kChange},
          {"the entry written in place", [](const fs::path& d) { put(d / "mine.json"); }, WaitEnd::kChange},
          {"the entry renamed into place",
           [](const fs::path& d) {
             put(d / "mine.json.tmp");
             fs::rename(d / "mine.json.tmp", d / "mine.json");
           },
           WaitEnd::kChange},
          {"the entry among others",
           [](const fs::path& d) {
             put(d / "c.json");
             fs::remove(d / "mine.json");
             put(d / "e.json");
           },
           WaitEnd::kChange},
          {"the directory removed", [](const fs::path& d) { fs::remove_all(d); }, WaitEnd::kChange},
      });
}

TEST_F(DirWatchTest, ADirectoryWatchedWholeEndsTheWaitForAnyEntry) {
  using platform::WaitEnd;
  expect_wait_ends({dir_},
                   {
                       {"nothing changed", [](const fs::path&) {}, WaitEnd::kTimeout},
                       {"an entry made", [](const fs::path& d) { put(d / "b.json"); }, WaitEnd::kChange},
                       {"an entry deleted", [](const fs::path& d) { fs::remove(d / "b.json"); }, WaitEnd::kChange},
                   });
}

}  // namespace
}  // namespace mav
