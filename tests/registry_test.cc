/*
 * Exercises the agent registry, a SQLite table in WAL mode kept in one file, inside the temporary
 * home of each test. The first tests call the free functions, which take the directory on each
 * call, and read the result back through rows() or find_agent. The later ones use Registration, an
 * object that writes its row when added and remembers whether it has removed it. Two tests also
 * watch the size of the write-ahead log on disk, and two put a directory in the registry's place
 * to force errors.
 */
#include "common/registry.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/yalorium.h"
#include "platform/process.h"
#include "test_support.h"

namespace mav {
namespace {

using testing::TempHome;

class Registry : public TempHome {
 protected:
  // The base class sets up first, so yalorium_dir() is asked only once the temporary home is in
  // place.
  void SetUp() override {
    TempHome::SetUp();
    yalorium_ = yalorium_dir();
  }
  std::vector<AgentRow> rows() {
    // A failed listing is recorded as a test failure and read as no rows. ASSERT_TRUE cannot be
    // used here, because it returns without a value and this method returns one. Callers therefore
    // assert the size before they index.
    auto listed = list_agents(yalorium_);
    EXPECT_TRUE(listed) << listed.error().message;
    return listed ? *listed : std::vector<AgentRow>{};
  }
  std::filesystem::path yalorium_;
};

// Checks the layout by position: in "2025-01-31 09:05:07 PST" the dash is at 4, the blanks at 10
// and 19, and the zone starts at 20. The size test comes first so that the indexes are in range;
// 22 characters is the shortest form, ending in "PT". The digits themselves are not checked.
bool looks_pacific(const std::string& started) {
  if (started.size() < 22 || started[4] != '-' || started[10] != ' ' || started[19] != ' ') return false;
  auto zone = started.substr(20);
  return zone == "PST" || zone == "PDT" || zone == "PT";
}

TEST_F(Registry, FirstRegistrationCreatesTheFileWithOneRow) {
  ASSERT_FALSE(std::filesystem::exists(yalorium_ / kRegistryName));
  ASSERT_TRUE(register_agent(yalorium_, "ada", "127.0.0.1:4242"));
  EXPECT_TRUE(std::filesystem::is_regular_file(yalorium_ / kRegistryName));
  auto all = rows();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].id, "ada");
  EXPECT_EQ(all[0].address, "127.0.0.1:4242");
  EXPECT_EQ(all[0].pid, platform::current_pid());
  EXPECT_TRUE(looks_pacific(all[0].started)) << all[0].started;

  // A second open finds the table in place.
  ASSERT_TRUE(open_registry(yalorium_));
  EXPECT_EQ(rows().size(), 1u);
}

TEST_F(Registry, RegisteringAgainReplacesTheWholeRow) {
  ASSERT_TRUE(register_agent(yalorium_, "ada", "127.0.0.1:1111"));
  ASSERT_TRUE(register_agent(yalorium_, "bob", "127.0.0.1:2222"));
  ASSERT_TRUE(register_agent(yalorium_, "ada", "127.0.0.1:3333"));
  auto all = rows();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].id, "ada");
  EXPECT_EQ(all[0].address, "127.0.0.1:3333");
  EXPECT_EQ(all[1].address, "127.0.0.1:2222");
}

TEST_F(Registry, UnregisterRemovesOnlyItsRowAndAMissingIdIsFine) {
  // On a home that has no registry yet.
  EXPECT_TRUE(unregister_agent(yalorium_, "nobody"));
  ASSERT_TRUE(register_agent(yalorium_, "ada", "127.0.0.1:1"));
  ASSERT_TRUE(register_agent(yalorium_, "bob", "127.0.0.1:2"));
  EXPECT_TRUE(unregister_agent(yalorium_, "carl"));
  EXPECT_EQ(rows().size(), 2u);
  EXPECT_TRUE(unregister_agent(yalorium_, "ada"));
  auto all = rows();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].id, "bob");
  // Removing the same id a second time succeeds as well, so a caller need not know whether the row
  // is still there.
  EXPECT_TRUE(unregister_agent(yalorium_, "ada"));
}

TEST_F(Registry, ListIsOrderedByIdAndFindLooksUpOneId) {
  // Registered out of alphabetical order, so a listing in insertion order would fail the
  // comparison below.
  for (const char* id : {"mia", "ada", "zed", "bob"}) ASSERT_TRUE(register_agent(yalorium_, id, "127.0.0.1:9"));
  std::vector<std::string> ids;
  for (const auto& row : rows()) ids.push_back(row.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"ada", "bob", "mia", "zed"}));

  // The result has two layers: the outer one says whether the lookup worked, the inner one whether
  // a row was found. An unknown id is thus a success holding nothing.
  auto found = find_agent(yalorium_, "mia");
  ASSERT_TRUE(found);
  ASSERT_TRUE(*found);
  EXPECT_EQ((*found)->id, "mia");
  auto missing = find_agent(yalorium_, "nobody");
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);
}

TEST_F(Registry, TextIsStoredVerbatim) {
  // The single quote would end an SQL literal if the id were pasted into a statement; the last two
  // bytes are one UTF-8 character outside ASCII.
  const std::string id = "o'neil\"; DROP TABLE agents; --\xC3\xA9";
  ASSERT_TRUE(register_agent(yalorium_, id, "127.0.0.1:5"));
  auto found = find_agent(yalorium_, id);
  ASSERT_TRUE(found);
  ASSERT_TRUE(*found);
  EXPECT_EQ((*found)->id, id);
  EXPECT_TRUE(unregister_agent(yalorium_, id));
  EXPECT_TRUE(rows().empty());
}

TEST_F(Registry, ConcurrentRegistrationsAllLand) {
  // Fresh file: the first openers race to create the table and switch to WAL.
  constexpr int kThreads = 4;
  constexpr int kEach = 15;
  std::vector<std::thread> threads;
  std::mutex mutex;
  std::vector<std::string> failures;
  // Called from all the worker threads, so the shared list is changed only under the mutex.
  auto check = [&](const Status& st, const std::string& what) {
    if (st) return;
    std::lock_guard lock(mutex);
    failures.push_back(what + ": " + st.error().message);
  };
  for (int t = 0; t < kThreads; ++t) {
    // The thread number is captured by value, since the loop changes t while the thread runs.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        auto id = "t" + std::to_string(t) + "-" + std::to_string(i);
        check(register_agent(yalorium_, id, "127.0.0.1:" + std::to_string(1000 + i)), "register " + id);
        if (i % 3 == 0) check(unregister_agent(yalorium_, id), "unregister " + id);
      }
    });
  }
  // Joining first makes it sound to read the failures below without the mutex.
  for (auto& thread : threads) thread.join();
  // The streamed text is evaluated only when the expectation fails, so front() is never called on
  // an empty list.
  EXPECT_TRUE(failures.empty()) << failures.size() << " failed, first: " << failures.front();
  // Each thread removes i = 0, 3, 6, 9 and 12 again, five of its 15, which leaves 4 * 10 = 40
  // rows.
  EXPECT_EQ(rows().size(), static_cast<std::size_t>(kThreads * (kEach - 5)));
}

// Unregistering never waits for a checkpoint, and registering empties a long
// log: over many agents' lives the log stays a few dozen pages long, with or
// without unregistrations in a row.
TEST_F(Registry, TheLogStaysShortThoughUnregisteringNeverEmptiesIt) {
  // This comes to 329,632 bytes.
  constexpr std::uintmax_t kLogBound = 32 + 80 * (24 + 4096);  // header + 80 frames of 4 KiB pages
  const auto log = yalorium_ / ".registry-wal";
  std::uintmax_t longest = 0;
  for (int i = 0; i < 200; ++i) {
    auto id = "agent-" + std::to_string(i % 20);
    ASSERT_TRUE(register_agent(yalorium_, id, "127.0.0.1:" + std::to_string(1000 + i)));
    longest = std::max(longest, std::filesystem::file_size(log));
    // True at i = 19, 39 and so on up to 199, so the last wave leaves the table empty for the
    // final check.
    if (i % 20 == 19) {
      // A whole fleet stops: only unregistrations, one after another.
      for (int j = 0; j < 20; ++j) ASSERT_TRUE(unregister_agent(yalorium_, "agent-" + std::to_string(j)));
    }
  }
  EXPECT_LE(longest, kLogBound);
  EXPECT_TRUE(rows().empty());
}

TEST_F(Registry, AnUnopenableRegistryIsAnError) {
  // A directory standing at the registry's path cannot be opened as a database file.
  std::filesystem::create_directories(yalorium_ / kRegistryName);
  auto registered = register_agent(yalorium_, "ada", "127.0.0.1:1");
  ASSERT_FALSE(registered);
  EXPECT_FALSE(registered.error().message.empty());
  EXPECT_FALSE(unregister_agent(yalorium_, "ada"));
  EXPECT_FALSE(list_agents(yalorium_));
}

// ---- An agent's own row ---------------------------------------------------------

TEST_F(Registry, ARegistrationWritesItsRowAndRemovesItOnce) {
  auto ada = Registration::add(yalorium_, "ada", "127.0.0.1:4242");
  ASSERT_TRUE(ada) << ada.error().message;
  auto row = find_agent(yalorium_, "ada");
  ASSERT_TRUE(row && *row);
  EXPECT_EQ((*row)->address, "127.0.0.1:4242");
  EXPECT_EQ((*row)->pid, platform::current_pid());
  EXPECT_FALSE(ada->removed());

  ada->remove();
  EXPECT_TRUE(ada->removed());
  // value() throws if the lookup itself failed, so an error cannot pass for a missing row.
  EXPECT_EQ(find_agent(yalorium_, "ada").value(), std::nullopt);
  // A successor's row is not the one this registration wrote.
  ASSERT_TRUE(register_agent(yalorium_, "ada", "127.0.0.1:1"));
  ada->remove();
  EXPECT_TRUE(find_agent(yalorium_, "ada").value());

  // Dropping a registration leaves its row.
  { ASSERT_TRUE(Registration::add(yalorium_, "bob", "127.0.0.1:2")); }
  EXPECT_TRUE(find_agent(yalorium_, "bob").value());
}

TEST_F(Registry, ARegistrationThatCannotBeWrittenIsAnError) {
  std::filesystem::create_directories(yalorium_ / kRegistryName);
  auto ada = Registration::add(yalorium_, "ada", "127.0.0.1:1");
  ASSERT_FALSE(ada);
  const std::string prefix = "Failed to register address: ";
  // Searching backwards from position 0 can match only at the start, so this is a prefix test; the
  // size check after it requires a cause behind the prefix.
  EXPECT_EQ(ada.error().message.rfind(prefix, 0), 0u) << ada.error().message;
  EXPECT_GT(ada.error().message.size(), prefix.size());
}

// Fleets of agents that register together and leave in a row, each with the
// registry connection it may keep: every removal takes its own row though
// others have emptied the log since it registered, and the log stays a few
// dozen pages long.
TEST_F(Registry, FleetsRegisteringAndLeavingTogetherLeaveAShortLogAndNoRow) {
  constexpr std::uintmax_t kLogBound = 32 + 80 * (24 + 4096);  // header + 80 frames of 4 KiB pages
  const auto log = yalorium_ / ".registry-wal";
  std::uintmax_t longest = 0;
  for (int round = 0; round < 8; ++round) {
    // Holds the whole fleet's registrations at once, so the twelve overlap before the first one
    // leaves.
    std::vector<Registration> fleet;
    for (int i = 0; i < 12; ++i) {
      auto added = Registration::add(yalorium_, "agent-" + std::to_string(i), "127.0.0.1:" + std::to_string(1000 + i));
      ASSERT_TRUE(added) << added.error().message;
      fleet.push_back(std::move(*added));
      longest = std::max(longest, std::filesystem::file_size(log));
    }
    for (int i = 0; i < 12; ++i) {
      auto id = "agent-" + std::to_string(i);
      // Shows that the removals before this one left this agent's row alone.
      ASSERT_TRUE(find_agent(yalorium_, id).value()) << id << " in round " << round;
      fleet[i].remove();
      EXPECT_FALSE(find_agent(yalorium_, id).value()) << id << " in round " << round;
    }
  }
  EXPECT_LE(longest, kLogBound);
  EXPECT_TRUE(rows().empty());
}

}  // namespace
}  // namespace mav
