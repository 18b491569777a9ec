// The wait the agent's loop ends on (platform::Poller): which changes of a
// watched directory end it and as which source, that every connection to the
// listening socket ends it, however it comes, and that a wait nothing ends
// keeps its deadline.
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
#include "platform/poller.h"
#include "test_support.h"

namespace mav {
namespace platform {
// gtest prints a wake by its sources.
void PrintTo(const Woke& woke, std::ostream* out) {
  const std::pair<Source, const char*> names[] = {{Source::kListener, "listener"}, {Source::kPerch, "perch"},
                                                  {Source::kPulseFile, "pulse file"}, {Source::kDeadline, "deadline"},
                                                  {Source::kError, "error"}};
  *out << "{";
  for (const auto& [source, name] : names) {
    if (woke.by(source)) *out << " " << name;
  }
  *out << " }";
}
}  // namespace platform
namespace {

namespace fs = std::filesystem;
using testing::TempHome;
using testing::write_file;
using namespace std::chrono_literals;

void put(const fs::path& path) { write_file(path, "[]"); }

using platform::Source;
using platform::Woke;
using Clock = std::chrono::steady_clock;

// What ends a wait of 300 ms on a directory with no source of its own: the
// deadline, or the source a change counted as.
enum class End { kDeadline, kChange };

class PollerTest : public TempHome {
 protected:
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> change;
    End expected;
  };

  // Each case on a fresh watch of `watched`, which names `dir_`, waited on
  // with a listening socket that nobody connects to.
  void expect_wait_ends(const platform::WatchedDir& watched, const std::vector<Case>& cases) {
    auto socket = platform::Socket::listen_loopback();
    ASSERT_TRUE(socket) << socket.error().message;
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      platform::Poller poller;
      poller.add_listener(*socket);
      auto watched_now = poller.watch({watched});
      ASSERT_TRUE(watched_now) << watched_now.error().message;
      c.change(dir_);
      // A change that counts ends the wait at once, as its directory's
      // source; one that does not is read and dropped, and the wait runs to
      // its end.
      const auto woke = poller.wait(Clock::now() + 300ms);
      EXPECT_EQ(woke, c.expected == End::kChange ? Woke(watched.source) : Woke(Source::kDeadline));
    }
  }

  // What ended a wait of `poller` that only a connection or a change can
  // end in time; absent when nothing ended it within 20 seconds, after which
  // a change in the watched directory lets it return.
  std::optional<Woke> wait_without_time_out(platform::Poller& poller) {
    std::atomic<bool> ended{false};
    Woke end;
    std::thread waiter([&] {
      end = poller.wait(Clock::now() + 1h);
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

TEST_F(PollerTest, ADirectoryWatchedForOneEntryEndsTheWaitForThatEntryOnly) {
#ifdef _WIN32
  GTEST_SKIP() << "Windows reports every change of a directory, whatever its entry";
#endif
  put(dir_ / "other.json");
  expect_wait_ends(
      {Source::kPulseFile, dir_, "mine.json"},
      {
          {"another entry made", [](const fs::path& d) { put(d / "b.json"); }, End::kDeadline},
          {"another entry written", [](const fs::path& d) { put(d / "other.json"); }, End::kDeadline},
          {"a sidecar of the entry made", [](const fs::path& d) { put(d / "mine.json.lock"); }, End::kDeadline},
          {"the entry made", [](const fs::path& d) { put(d / "mine.json"); }, End::kChange},
          {"the entry written in place", [](const fs::path& d) { put(d / "mine.json"); }, End::kChange},
          {"the entry renamed into place",
           [](const fs::path& d) {
             put(d / "mine.json.tmp");
             fs::rename(d / "mine.json.tmp", d / "mine.json");
           },
           End::kChange},
          {"the entry among others",
           [](const fs::path& d) {
             put(d / "c.json");
             fs::remove(d / "mine.json");
             put(d / "e.json");
           },
           End::kChange},
          {"the directory removed", [](const fs::path& d) { fs::remove_all(d); }, End::kChange},
      });
}

TEST_F(PollerTest, ADirectoryWatchedWholeEndsTheWaitForAnyEntry) {
  expect_wait_ends({Source::kPerch, dir_},
                   {
                       {"nothing changed", [](const fs::path&) {}, End::kDeadline},
                       {"an entry made", [](const fs::path& d) { put(d / "b.json"); }, End::kChange},
                       {"an entry deleted", [](const fs::path& d) { fs::remove(d / "b.json"); }, End::kChange},
                   });
}

// Every look into a database opens and closes its files, also a look that
// only reads: only a write into its log (a commit) ends the wait.
TEST_F(PollerTest, ADirectoryWithADatabaseEndsTheWaitForCommitsNotForLooks) {
#ifdef _WIN32
  GTEST_SKIP() << "Windows reports every change of a directory, whatever its entry";
#endif
  for (const char* name : {"spool.db", "spool.db-wal", "spool.db-shm"}) put(dir_ / name);
  const auto open_and_close = [](const fs::path& path) { std::fstream(path, std::ios::in | std::ios::out); };
  expect_wait_ends({Source::kPerch, dir_, "", "spool.db"},
                   {
                       {"its files opened for writing and closed unwritten",
                        [&](const fs::path& d) {
                          for (const char* name : {"spool.db", "spool.db-wal", "spool.db-shm"}) {
                            open_and_close(d / name);
                          }
                        },
                        End::kDeadline},
                       {"its log written", [](const fs::path& d) { put(d / "spool.db-wal"); }, End::kChange},
                       {"a marker beside it made", [](const fs::path& d) { put(d / ".stop"); }, End::kChange},
                       {"another file written", [](const fs::path& d) { put(d / ".stop"); }, End::kChange},
                   });
}

// Each watched directory reports its own source, a change and a connection
// that come together are both named, and what was reported is consumed: a
// burst of changes ends one wait, and the next wait runs to its deadline.
TEST_F(PollerTest, AWaitNamesEverySourceReadyAndConsumesWhatItReported) {
  const auto perch = root_ / "perch";
  fs::create_directories(perch);
  auto listening = platform::Socket::listen_loopback();
  ASSERT_TRUE(listening);
  platform::Poller poller;
  poller.add_listener(*listening);
  ASSERT_TRUE(poller.watch({{Source::kPerch, perch}, {Source::kPulseFile, dir_, "mine.json"}}));
  EXPECT_TRUE(poller.watching());

  put(perch / ".stop");
  EXPECT_EQ(poller.wait(Clock::now() + 10s), Woke(Source::kPerch));
  for (int i = 0; i < 20; ++i) put(dir_ / "mine.json");
  EXPECT_EQ(poller.wait(Clock::now() + 10s), Woke(Source::kPulseFile));
  EXPECT_EQ(poller.wait(Clock::now() + 100ms), Woke(Source::kDeadline));

  put(perch / ".idle-ready");
  // Replaced whole, as the pulse file is (Windows reports names, not writes).
  put(dir_ / "mine.json.tmp");
  fs::rename(dir_ / "mine.json.tmp", dir_ / "mine.json");
  auto peer = platform::Socket::connect_to(listening->local_address().value(), 5000);
  ASSERT_TRUE(peer);
  ASSERT_TRUE(testing::wait_until([&] { return listening->wait_readable(0) == platform::WaitOutcome::kReady; }));
  EXPECT_EQ(poller.wait(Clock::now() + 10s),
            Woke(Source::kListener).add(Source::kPerch).add(Source::kPulseFile));
  ASSERT_TRUE(listening->accept());
  EXPECT_EQ(poller.wait(Clock::now() + 100ms), Woke(Source::kDeadline));

#ifdef _WIN32
  return;  // a directory watched on Windows cannot be deleted
#endif
  // A watched directory that goes away ends the watch: reported once, and
  // the owner watches anew.
  EXPECT_FALSE(poller.lost());
  fs::remove_all(perch);
  EXPECT_EQ(poller.wait(Clock::now() + 10s), Woke(Source::kPerch));
  EXPECT_TRUE(poller.lost());
  poller.unwatch();
  EXPECT_FALSE(poller.watching());
  EXPECT_FALSE(poller.lost());
}

// A watched directory moved away is lost, also where another one is made at
// its path at once, so the owner watches what is at the path now; a change
// of its entries leaves it watched. Watched as the agent watches its perch
// (with a database: two handles on Windows) and its name in the directory
// above. Once lost, nothing holds the directory any more: it can be deleted
// and its name made again while the poller lives.
TEST_F(PollerTest, ADirectoryMovedAwayIsLostAndLetGo) {
  const auto perch = root_ / "perch";
  const auto moved = root_ / "moved";
  const struct {
    const char* name;
    std::function<void()> change;
    bool lost;
  } cases[] = {
      {"an entry made", [&] { put(perch / ".stop"); }, false},
      {"moved away", [&] { fs::rename(perch, moved); }, true},
      {"moved away and made again",
       [&] {
         fs::rename(perch, moved);
         fs::create_directories(perch);
       },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(perch);
    fs::remove_all(moved);
    fs::create_directories(perch);
    platform::Poller poller;
    auto watched = poller.watch({{Source::kPerch, perch, {}, "spool.db"}, {Source::kPerch, root_, "perch"}});
    ASSERT_TRUE(watched) << watched.error().message;
    c.change();
    EXPECT_EQ(poller.wait(Clock::now() + 10s), Woke(Source::kPerch));
    EXPECT_EQ(poller.lost(), c.lost);
    if (!c.lost) continue;
    fs::remove_all(moved);
    EXPECT_TRUE(fs::create_directory(moved)) << "the directory moved away was still held";
  }
}

// A wait that nothing ends never ends before its deadline, whatever the
// fraction of a millisecond, watched or not, loose or exact: the agent's
// loop waits for a pulse's second with it. A past deadline looks once
// without waiting, and that look does see a connection waiting.
TEST_F(PollerTest, AWaitEndsNoEarlierThanItsDeadline) {
  auto listening = platform::Socket::listen_loopback();
  ASSERT_TRUE(listening);
  for (bool watched : {false, true}) {
    platform::Poller poller;
    poller.add_listener(*listening);
    if (watched) {
      ASSERT_TRUE(poller.watch({{Source::kPerch, dir_}}));
    }
    for (auto exactness : {platform::Exactness::kLoose, platform::Exactness::kExact}) {
      for (auto left : {0us, 300us, 1'500us, 2'500us, 7'300us, 25'700us, 100'000us}) {
        SCOPED_TRACE(::testing::Message() << left.count() << " us, exact "
                                          << (exactness == platform::Exactness::kExact) << ", watched " << watched);
        const auto deadline = Clock::now() + left;
        EXPECT_EQ(poller.wait(deadline, exactness), Woke(Source::kDeadline));
        EXPECT_GE(Clock::now(), deadline);
      }
    }
    // A day in the past: a hang here would be a wait that ignores it.
    EXPECT_EQ(poller.wait(Clock::now() - 24h), Woke(Source::kDeadline));
    auto peer = platform::Socket::connect_to(listening->local_address().value(), 5000);
    ASSERT_TRUE(peer);
    ASSERT_TRUE(testing::wait_until(
        [&] { return poller.wait(Clock::now() - 1s) == Woke(Source::kListener).add(Source::kDeadline); }));
    ASSERT_TRUE(listening->accept());
  }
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
TEST_F(PollerTest, EveryConnectionEndsTheWait) {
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
  platform::Poller poller;
  ASSERT_TRUE(poller.watch({{Source::kPerch, dir_}}));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.new_watch) {
      ASSERT_TRUE(poller.watch({{Source::kPerch, dir_}}));
    }
    const platform::Socket& socket = c.other_socket ? *second : *first;
    poller.add_listener(socket);
    for (int round = 0; round < 10; ++round) {
      SCOPED_TRACE("round " + std::to_string(round));
      Peer peer(socket.local_address().value(), c.during_the_wait ? std::optional(20ms) : std::nullopt);
      ASSERT_EQ(wait_without_time_out(poller), Woke(Source::kListener));
      auto accepted = socket.accept();
      ASSERT_TRUE(accepted) << accepted.error().message;
      EXPECT_EQ(read_all(*accepted), "ping");
    }
  }
}

// A connection accepted from a socket the watch waited on blocks as any
// other: a write larger than the system buffers waits for the peer to read
// instead of failing half way.
TEST_F(PollerTest, AConnectionAcceptedAfterAWaitBlocksOnAFullBuffer) {
  auto listening = platform::Socket::listen_loopback();
  ASSERT_TRUE(listening);
  platform::Poller poller;
  poller.add_listener(*listening);
  ASSERT_TRUE(poller.watch({{Source::kPerch, dir_}}));
  auto reader = platform::Socket::connect_to(listening->local_address().value(), 5000);
  ASSERT_TRUE(reader) << reader.error().message;
  ASSERT_EQ(poller.wait(Clock::now() + 20s), Woke(Source::kListener));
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
