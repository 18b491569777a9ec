// The wait the agent's loop ends on (platform::DirWatch): which changes of a
// watched directory end it, and that every connection to the listening
// socket ends it, however it comes.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/net.h"
#include "platform/watch.h"
#include "test_support.h"

namespace mav {
namespace {

namespace fs = std::filesystem;
using testing::TempHome;
using testing::write_file;
using namespace std::chrono_literals;

void put(const fs::path& path) { write_file(path, "[]"); }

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

  // What ended a wait on `socket` that only a connection or a change can
  // end in time; absent when nothing ended it within 20 seconds, after which
  // a change in the watched directory lets it return.
  std::optional<platform::WaitEnd> wait_without_time_out(platform::DirWatch& watch, const platform::Socket& socket) {
    std::atomic<bool> ended{false};
    platform::WaitEnd end{};
    std::thread waiter([&] {
      end = watch.wait(socket, 1h);
      ended = true;
    });
    const bool in_time = testing::wait_until([&] { return ended.load(); }, 20s);
    if (!in_time) put(dir_ / ("release-" + std::to_string(releases_++)));
    waiter.join();
    return in_time ? std::optional(end) : std::nullopt;
  }

  void SetUp() override {
    TempHome::SetUp();
    dir_ = root_ / "pulses";
    fs::create_directories(dir_);
  }
  fs::path dir_;
  int releases_ = 0;
};

TEST_F(DirWatchTest, ADirectoryWatchedForOneEntryEndsTheWaitForThatEntryOnly) {
#ifdef _WIN32
  GTEST_SKIP() << "Windows reports every change of a directory, whatever its entry";
#endif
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

// Every look into a database opens and closes its files, also a look that
// only reads: only a write into its log (a commit) ends the wait.
TEST_F(DirWatchTest, ADirectoryWithADatabaseEndsTheWaitForCommitsNotForLooks) {
#ifdef _WIN32
  GTEST_SKIP() << "Windows reports every change of a directory, whatever its entry";
#endif
  using platform::WaitEnd;
  for (const char* name : {"spool.db", "spool.db-wal", "spool.db-shm"}) put(dir_ / name);
  const auto open_and_close = [](const fs::path& path) { std::fstream(path, std::ios::in | std::ios::out); };
  expect_wait_ends({dir_, "", "spool.db"},
                   {
                       {"its files opened for writing and closed unwritten",
                        [&](const fs::path& d) {
                          for (const char* name : {"spool.db", "spool.db-wal", "spool.db-shm"}) {
                            open_and_close(d / name);
                          }
                        },
                        WaitEnd::kTimeout},
                       {"its log written", [](const fs::path& d) { put(d / "spool.db-wal"); }, WaitEnd::kChange},
                       {"a marker beside it made", [](const fs::path& d) { put(d / ".stop"); }, WaitEnd::kChange},
                       {"another file written", [](const fs::path& d) { put(d / ".stop"); }, WaitEnd::kChange},
                   });
}

// A peer that connects to `address` and sends "ping", then ends its sending
// direction; optionally `after` a pause, from its own thread.
class Peer {
 public:
  explicit Peer(std::string address, std::optional<std::chrono::milliseconds> after = std::nullopt)
      : address_(std::move(address)) {
    if (!after) {
      connect();
      return;
    }
    thread_ = std::thread([this, pause = *after] {
      std::this_thread::sleep_for(pause);
      connect();
    });
  }
  ~Peer() {
    if (thread_.joinable()) thread_.join();
  }

 private:
  void connect() {
    auto socket = platform::Socket::connect_to(address_, 5000);
    if (!socket) {
      ADD_FAILURE() << socket.error().message;
      return;
    }
    EXPECT_TRUE(socket->write_all("ping"));
    EXPECT_TRUE(socket->shutdown_send());
    socket_ = std::move(*socket);
  }
  std::string address_;
  platform::Socket socket_;
  std::thread thread_;
};

std::string read_all(const platform::Socket& socket) {
  std::string text;
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  char buffer[4096];
  for (;;) {
    auto n = socket.read_some(buffer, sizeof buffer, deadline);
    if (!n) {
      ADD_FAILURE() << n.error().message;
      return text;
    }
    if (*n == 0) return text;
    text.append(buffer, *n);
  }
}

// Each connection ends the wait: one already waiting, one that comes during
// it, round after round (a connection taken must not keep the next one from
// ending a wait), on one socket and then another, and on a watch made anew
// for a socket an earlier watch waited on.
TEST_F(DirWatchTest, EveryConnectionEndsTheWait) {
  struct Case {
    std::string name;
    bool during_the_wait;
    bool other_socket;
    bool new_watch;
  };
  const std::vector<Case> cases = {
      {"a connection already waiting", false, false, false},
      {"a connection during the wait", true, false, false},
      {"a connection to another socket during the wait", true, true, false},
      {"a connection already waiting, back on the first socket", false, false, false},
      {"a connection during the wait of a new watch", true, false, true},
  };
  auto first = platform::Socket::listen_loopback();
  auto second = platform::Socket::listen_loopback();
  ASSERT_TRUE(first && second);
  auto watch = platform::DirWatch::watch({dir_});
  ASSERT_TRUE(watch) << watch.error().message;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.new_watch) {
      watch = platform::DirWatch::watch({dir_});
      ASSERT_TRUE(watch) << watch.error().message;
    }
    const platform::Socket& socket = c.other_socket ? *second : *first;
    for (int round = 0; round < 10; ++round) {
      SCOPED_TRACE("round " + std::to_string(round));
      Peer peer(socket.local_address().value(), c.during_the_wait ? std::optional(20ms) : std::nullopt);
      ASSERT_EQ(wait_without_time_out(*watch, socket), platform::WaitEnd::kSocket);
      auto accepted = socket.accept();
      ASSERT_TRUE(accepted) << accepted.error().message;
      EXPECT_EQ(read_all(*accepted), "ping");
    }
  }
}

// A connection accepted from a socket the watch waited on blocks as any
// other: a write larger than the system buffers waits for the peer to read
// instead of failing half way.
TEST_F(DirWatchTest, AConnectionAcceptedAfterAWaitBlocksOnAFullBuffer) {
  auto listening = platform::Socket::listen_loopback();
  ASSERT_TRUE(listening);
  auto watch = platform::DirWatch::watch({dir_});
  ASSERT_TRUE(watch) << watch.error().message;
  auto reader = platform::Socket::connect_to(listening->local_address().value(), 5000);
  ASSERT_TRUE(reader) << reader.error().message;
  ASSERT_EQ(watch->wait(*listening, 20s), platform::WaitEnd::kSocket);
  auto accepted = listening->accept();
  ASSERT_TRUE(accepted) << accepted.error().message;

  const std::string payload(16 << 20, 'x');
  Status written = Status::Ok();
  std::thread writer([&] {
    written = accepted->write_all(payload);
    accepted->close_orderly();
  });
  // The writer fills the buffers before anything is read.
  std::this_thread::sleep_for(200ms);
  auto got = read_all(*reader);
  writer.join();
  EXPECT_TRUE(written) << written.error().message;
  EXPECT_EQ(got.size(), payload.size());
}

}  // namespace
}  // namespace mav
