#include "common/perch.h"
#include "common/spool.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/held.h"
#include "common/sqlite_db.h"
#include "common/yalorium.h"
#include "platform/fs.h"
#include "platform/lock.h"
#include "spool_drains.h"
#include "test_support.h"

namespace mav {
namespace {

namespace fs = std::filesystem;
using testing::TempHome;

// A spool under the test's home, addressed the way the runtime addresses it:
// agent id plus `yalorium` directory.
// Members are public so that the case tables' lambdas can reach them.
class Spool : public TempHome {
 public:
  void SetUp() override {
    TempHome::SetUp();
    yal_ = yalorium_dir();
  }

  void put(const std::string& from, const std::string& body, const std::string& id = "ada") {
    auto queued = enqueue(id, from, body, yal_);
    ASSERT_TRUE(queued) << queued.error().message;
  }

  // Runs one statement on the spool through a connection of its own, for
  // states that no spool operation writes (time to live, deferred rows).
  void sql(const std::string& statement, const std::string& id = "ada") {
    auto db = open_spool(id, yal_);
    ASSERT_TRUE(db) << db.error().message;
    auto done = db->exec(statement.c_str());
    ASSERT_TRUE(done) << statement << ": " << done.error().message;
  }

  std::int64_t rows_in_table(const std::string& id = "ada") {
    auto db = open_spool(id, yal_);
    EXPECT_TRUE(db);
    auto count = db->prepare("SELECT COUNT(*) FROM messages");
    EXPECT_TRUE(count);
    EXPECT_TRUE(count->step().value());
    return count->int64_column(0);
  }

  void fresh_spool_with_a_drained_row() {
    fs::remove_all(yal_ / "ada");
    put("bob", "first");
    ASSERT_TRUE(drain_rows("ada", yal_, DrainScope::kAll));
  }

  std::vector<std::string> peek_bodies(const std::string& id = "ada") {
    auto rows = peek_undelivered(id, yal_);
    EXPECT_TRUE(rows) << rows.error().message;
    std::vector<std::string> bodies;
    if (rows) {
      for (const auto& r : *rows) bodies.push_back(r.body);
    }
    return bodies;
  }

  fs::path yal_;
};

using Strings = std::vector<std::string>;

// ---- A brand-new spool ----------------------------------------------------------

// Whatever the first operation on an agent is, it finds an empty spool and
// leaves the perch and the database file behind.
TEST_F(Spool, EveryOperationOnANewSpoolSeesNothingAndCreatesIt) {
  struct Case {
    const char* name;
    std::function<bool(const std::string&)> empty_result;
  };
  const std::vector<Case> cases = {
      {"count_pending", [&](const std::string& id) { return count_pending(id, yal_).value() == 0; }},
      {"drain_deliverable", [&](const std::string& id) { return drain_deliverable(id, yal_).value().empty(); }},
      {"drain_all", [&](const std::string& id) { return drain_all(id, yal_).value().empty(); }},
      {"drain_with_times", [&](const std::string& id) { return drain_with_times(id, yal_).value().empty(); }},
      {"peek_undelivered", [&](const std::string& id) { return peek_undelivered(id, yal_).value().empty(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string id = std::string("new-") + c.name;
    ASSERT_FALSE(fs::exists(yal_ / id));
    EXPECT_TRUE(c.empty_result(id));
    EXPECT_TRUE(fs::is_directory(yal_ / id));
    EXPECT_TRUE(fs::is_regular_file(perch_at(yal_, id)->spool));
  }
}

TEST_F(Spool, EnqueueIntoANewPerchCreatesPerchDatabaseAndMarker) {
  put("bob", "hi", "fresh");
  EXPECT_TRUE(fs::is_regular_file(perch_at(yal_, "fresh")->spool));
  EXPECT_TRUE(fs::is_regular_file(perch_at(yal_, "fresh")->has_messages));
  EXPECT_EQ(count_pending("fresh", yal_).value(), 1);
}

TEST_F(Spool, RepeatedOpensOfACurrentSpoolSucceed) {
  for (int i = 0; i < 3; ++i) {
    auto db = open_spool("ada", yal_);
    ASSERT_TRUE(db) << "open " << i << ": " << db.error().message;
  }
  put("", "after reopening");
  EXPECT_EQ(peek_bodies(), Strings{"after reopening"});
}

// The log stays between connections; closes empty it once it is long, so
// however many messages came before, the next first connection rebuilds its
// index from a few dozen pages at most. A client with SQLite's defaults reads
// every row, and its close (which checkpoints and deletes the log) leaves a
// spool that takes the next message.
TEST_F(Spool, TheLogStaysShortAndEveryClientReadsEveryRow) {
  constexpr int kMessages = 300;
  constexpr std::uintmax_t kLogBound = 32 + 70 * (24 + 4096);  // header + 70 frames of 4 KiB pages
  const auto log = yal_ / "ada" / "spool.db-wal";
  std::uintmax_t longest = 0;
  for (int i = 0; i < kMessages; ++i) {
    put("bob", "message " + std::to_string(i));
    longest = std::max(longest, fs::file_size(log));
  }
  EXPECT_LE(longest, kLogBound);

  sqlite3* plain = nullptr;
  ASSERT_EQ(sqlite3_open(perch_at(yal_, "ada")->spool.string().c_str(), &plain), SQLITE_OK);
  sqlite3_stmt* count = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(plain, "SELECT COUNT(*) FROM messages", -1, &count, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_step(count), SQLITE_ROW);
  EXPECT_EQ(sqlite3_column_int64(count, 0), kMessages);
  sqlite3_finalize(count);
  sqlite3_close(plain);

  put("bob", "after the other client");
  EXPECT_EQ(rows_in_table(), kMessages + 1);
  EXPECT_EQ(peek_bodies().back(), "after the other client");
}

// Commits sync the directory only when the log is new, so a connection opens
// a log that holds frames without the right to create it. Whatever state the
// log is in (gone after a client with SQLite's defaults closed, emptied, or
// holding frames), a message is taken and every client reads it.
TEST_F(Spool, EveryStateOfTheLogTakesTheNextMessage) {
  const auto database = perch_at(yal_, "ada")->spool;
  const auto log = yal_ / "ada" / "spool.db-wal";
  const std::vector<std::string> a_plain_read = {"SELECT COUNT(*) FROM messages"};
  int sent = 0;
  const auto send = [&](const std::string& body) {
    put("bob", body);
    ++sent;
  };
  struct Case {
    const char* log_state;
    std::function<void()> leave_log;
    bool holds_frames;
  };
  const std::vector<Case> cases = {
      {"removed by a client with SQLite's defaults", [&] { testing::sqlite_client(database, a_plain_read); }, false},
      {"emptied", [&] { sql("PRAGMA wal_checkpoint(TRUNCATE)"); }, false},
      {"holding frames", [&] { send("a frame for the log"); }, true},
  };
  send("first");
  for (const auto& c : cases) {
    c.leave_log();
    EXPECT_EQ(fs::exists(log) && fs::file_size(log) > 0, c.holds_frames) << c.log_state;
    const std::string body = std::string("after the log was ") + c.log_state;
    send(body);
    EXPECT_EQ(peek_bodies().back(), body);
    EXPECT_GT(fs::file_size(log), 0u) << c.log_state;
  }
  testing::sqlite_client(database, a_plain_read);
  EXPECT_EQ(rows_in_table(), sent);
}

// ---- What a commit leaves for the idle agent to see -----------------------------

// Every way a row can reach the spool changes its stamp, so an agent that
// skips the drain while the stamp stands still never leaves a row behind;
// operations that commit nothing keep it, so the skip pays. The stamp is
// taken as the agent takes it: through a connection kept open where the
// spool's files must not be read from outside (POSIX), else from the files.
TEST_F(Spool, EveryCommitChangesTheStampAndNothingElseDoes) {
  const auto database = perch_at(yal_, "ada")->spool;
  const auto log = yal_ / "ada" / "spool.db-wal";
  const std::string plain_insert = "INSERT INTO messages (from_id, body, created_at) VALUES ('eve', 'plain', 1)";
  std::optional<sqlite::Db> holder;
  const bool through_connection = !platform::file_locks_belong_to_handles();
  std::optional<sqlite::Db> watcher;
  const auto watch = [&] {
    watcher.reset();
    if (through_connection) watcher.emplace(open_spool("ada", yal_).value());
  };
  const auto stamp = [&] { return watcher ? spool_stamp(*watcher) : spool_stamp("ada", yal_); };
  struct Case {
    const char* what;
    std::function<void(Spool&)> before;  // sets the scene, not measured
    std::function<void(Spool&)> commit;
    bool keeps_log_size = false;  // the commit starts the log over in place
  };
  const std::vector<Case> commits = {
      {"enqueue appends to the log", [](Spool&) {}, [](Spool& t) { t.put("bob", "appended"); }},
      {"enqueue into a log emptied to nothing", [](Spool& t) { t.sql("PRAGMA wal_checkpoint(TRUNCATE)"); },
       [](Spool& t) { t.put("bob", "into an empty log"); }},
      {"enqueue that starts a long log over in place, keeping its size",
       [&](Spool& t) {
         for (int i = 0; i < 12; ++i) t.put("bob", "filler " + std::to_string(i));
         ASSERT_TRUE(drain_rows("ada", t.yal_, DrainScope::kAll));
         // A connection that stays open keeps the log's index, which tells
         // the next writer that every page is copied, so it starts over.
         holder.emplace(open_spool("ada", t.yal_).value());
         ASSERT_TRUE(holder->exec("PRAGMA wal_checkpoint(RESTART)"));
       },
       [](Spool& t) { t.put("bob", "over the start of the log"); }, /*keeps_log_size=*/true},
      {"a client with SQLite's defaults, which removes the log", [](Spool&) {},
       [&](Spool&) { testing::sqlite_client(database, {plain_insert}); }},
      // A connection kept open refuses the switch, as the agent's does.
      {"a client that switched the file to a rollback journal", [](Spool&) {},
       [&](Spool&) {
         if (through_connection) {
           testing::sqlite_client(database, {plain_insert});
         } else {
           testing::sqlite_client(database, {"PRAGMA journal_mode = DELETE", plain_insert});
         }
       }},
      {"a row marked delivered again", [](Spool&) {},
       [](Spool& t) { t.sql("UPDATE messages SET delivered = 0"); }},
  };
  for (const auto& c : commits) {
    SCOPED_TRACE(c.what);
    watcher.reset();
    fresh_spool_with_a_drained_row();
    watch();
    c.before(*this);
    auto log_size = fs::exists(log) ? fs::file_size(log) : 0;
    auto before = stamp();
    ASSERT_TRUE(before);
    c.commit(*this);
    auto after = stamp();
    ASSERT_TRUE(after);
    EXPECT_NE(*before, *after);
    if (c.keeps_log_size) {
      EXPECT_EQ(fs::file_size(log), log_size) << "the case no longer starts the log over in place";
    }
    holder.reset();
  }

  watcher.reset();
  fresh_spool_with_a_drained_row();
  watch();
  auto settled = stamp();
  ASSERT_TRUE(settled);
  EXPECT_TRUE(drain_rows("ada", yal_, DrainScope::kAll).value().empty());
  EXPECT_TRUE(drain_rows("ada", yal_, DrainScope::kDeliverable).value().empty());
  EXPECT_EQ(count_pending("ada", yal_).value(), 0);
  EXPECT_TRUE(peek_undelivered("ada", yal_).value().empty());
  EXPECT_EQ(spool_history("ada", yal_, std::nullopt).value().size(), 1u);
  EXPECT_EQ(stamp(), settled);

  EXPECT_FALSE(spool_stamp("nobody", yal_)) << "no spool, no stamp";
  EXPECT_FALSE(spool_stamp("../ada", yal_));
}

TEST_F(Spool, PerchThatCannotBeMadeIsAnError) {
  testing::write_file(yal_ / "blocked", "a file where the perch should be");
  EXPECT_FALSE(enqueue("blocked", "", "x", yal_));
  EXPECT_FALSE(count_pending("blocked", yal_));
  EXPECT_FALSE(drain_all("blocked", yal_));
  EXPECT_FALSE(peek_undelivered("blocked", yal_));
  EXPECT_EQ(testing::read_file(yal_ / "blocked"), "a file where the perch should be");
}

// ---- Delivery texts --------------------------------------------------------------

TEST_F(Spool, DeliveryTextCarriesTheSenderOnItsOwnLine) {
  struct Case {
    std::string from, body, text;
  };
  const std::vector<Case> cases = {
      {"", "plain", "plain"},
      {"x", "y", "__REPLY_TO__:x\ny"},
      {"", "two\nlines\n", "two\nlines\n"},
      {"bob", "a\nb", "__REPLY_TO__:bob\na\nb"},
      {"bob", "", "__REPLY_TO__:bob\n"},
      {"", "", ""},
      {"b\xC3\xB6" "b", "\xE2\x9C\x93 done", "__REPLY_TO__:b\xC3\xB6" "b\n\xE2\x9C\x93 done"},
  };
  Strings expected;
  for (const auto& c : cases) {
    EXPECT_EQ(delivery_text(c.from, c.body), c.text);
    put(c.from, c.body);
    expected.push_back(c.text);
  }
  EXPECT_EQ(drain_deliverable("ada", yal_).value(), expected);
}

TEST_F(Spool, DrainWithTimesKeepsSenderAndBodyApart) {
  auto before = unix_now_secs();
  put("", "one");
  put("bob", "two\nlines");
  auto after = unix_now_secs();
  auto drained = drain_with_times("ada", yal_).value();
  ASSERT_EQ(drained.size(), 2u);
  EXPECT_EQ(drained[0].from_id, "");
  EXPECT_EQ(drained[0].body, "one");
  EXPECT_EQ(drained[1].from_id, "bob");
  EXPECT_EQ(drained[1].body, "two\nlines");
  for (const auto& m : drained) {
    EXPECT_GE(m.created_at, before);
    EXPECT_LE(m.created_at, after);
  }
}

TEST_F(Spool, PeekListsEveryColumnOldestFirst) {
  put("", "first");
  put("bob", "second");
  auto rows = peek_undelivered("ada", yal_).value();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_LT(rows[0].id, rows[1].id);
  EXPECT_EQ(rows[0].from_id, "");
  EXPECT_EQ(rows[0].body, "first");
  EXPECT_EQ(rows[1].from_id, "bob");
  EXPECT_EQ(rows[1].body, "second");
  EXPECT_GT(rows[0].created_at, 0);
  // Peeking marks nothing.
  EXPECT_EQ(count_pending("ada", yal_).value(), 2);
  EXPECT_EQ(peek_undelivered("ada", yal_).value(), rows);
}

// ---- Delivered and deferred rows -----------------------------------------------

TEST_F(Spool, DrainedRowsAreNotSeenAgainAndIdsKeepGrowing) {
  put("", "a");
  put("", "b");
  auto first_ids = peek_undelivered("ada", yal_).value();
  EXPECT_EQ(drain_all("ada", yal_).value(), (Strings{"a", "b"}));
  EXPECT_EQ(count_pending("ada", yal_).value(), 0);
  EXPECT_TRUE(drain_all("ada", yal_).value().empty());
  EXPECT_TRUE(drain_deliverable("ada", yal_).value().empty());
  EXPECT_TRUE(drain_with_times("ada", yal_).value().empty());
  EXPECT_TRUE(peek_undelivered("ada", yal_).value().empty());

  put("", "c");
  auto later = peek_undelivered("ada", yal_).value();
  ASSERT_EQ(later.size(), 1u);
  EXPECT_GT(later[0].id, first_ids.back().id);
  EXPECT_EQ(rows_in_table(), 3) << "delivered rows stay in the file";
}

// AUTOINCREMENT: an id is never handed out twice, even after the row with
// the highest id has been deleted.
TEST_F(Spool, IdsAreNeverReused) {
  put("", "a");
  put("", "b");
  auto last = peek_undelivered("ada", yal_).value().back().id;
  sql("DELETE FROM messages WHERE id = " + std::to_string(last));
  put("", "c");
  EXPECT_GT(peek_undelivered("ada", yal_).value().back().id, last);
}

TEST_F(Spool, DeferredRowsReachOnlyTheDrainsThatTakeEverything) {
  struct Case {
    const char* name;
    std::function<Strings(Spool&)> drain;
    Strings expected;
  };
  const std::vector<Case> cases = {
      {"drain_deliverable", [](Spool& s) { return drain_deliverable("ada", s.yal_).value(); }, {"ready"}},
      {"drain_all", [](Spool& s) { return drain_all("ada", s.yal_).value(); }, {"held", "ready"}},
      {"drain_with_times",
       [](Spool& s) {
         Strings bodies;
         auto drained = drain_with_times("ada", s.yal_).value();
         for (const auto& m : drained) bodies.push_back(m.body);
         return bodies;
       },
       {"held", "ready"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sql("DELETE FROM messages");
    put("", "held");
    sql("UPDATE messages SET deferred = 1 WHERE body = 'held'");
    put("", "ready");
    EXPECT_EQ(count_pending("ada", yal_).value(), 1) << "a deferred row is not pending";
    EXPECT_EQ(peek_bodies(), (Strings{"held", "ready"})) << "but it is listed";
    EXPECT_EQ(c.drain(*this), c.expected);
    // What the drain returned is marked; a deferred row it skipped is not.
    Strings left;
    for (const auto& b : Strings{"held", "ready"}) {
      if (std::find(c.expected.begin(), c.expected.end(), b) == c.expected.end()) left.push_back(b);
    }
    EXPECT_EQ(peek_bodies(), left);
  }
}

// ---- The agent's handle -------------------------------------------------------------

// A deferred row left behind by a drain of deliverable rows is still taken by
// a drain of everything, though nobody committed in between; and a drain of
// everything that found nothing lets the next drain of either kind skip an
// unchanged spool.
TEST_F(Spool, HandleSkipsOnlyDrainsThatWouldFindNothing) {
  mav::Spool spool(perch_at(yal_, "ada").value(), std::chrono::hours(1));
  spool.hold();
  put("", "held");
  sql("UPDATE messages SET deferred = 1");
  EXPECT_TRUE(spool.drain_if_changed(DrainScope::kDeliverable).value().empty());
  EXPECT_TRUE(spool.drain_if_changed(DrainScope::kDeliverable).value().empty());
  auto all = spool.drain_if_changed(DrainScope::kAll).value();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].body, "held");
  EXPECT_TRUE(spool.drain_if_changed(DrainScope::kAll).value().empty());
  EXPECT_TRUE(spool.drain_if_changed(DrainScope::kDeliverable).value().empty());
  put("bob", "later");
  auto later = spool.drain_if_changed(DrainScope::kDeliverable).value();
  ASSERT_EQ(later.size(), 1u) << "a commit after the quiet drain is seen";
  EXPECT_EQ(later[0].body, "later");
}

// Rows written through the kept connection reach the spool at the perch's
// path, also after the perch was deleted and made anew behind the handle.
TEST_F(Spool, HandlesConnectionFollowsAReplacedSpool) {
  mav::Spool spool(perch_at(yal_, "ada").value(), std::chrono::hours(1));
  spool.hold();
  if (!sqlite::connections_may_stay_open()) {
    EXPECT_EQ(spool.connection(), nullptr) << "no connection is kept where it would pin the perch";
    return;
  }
  ASSERT_NE(spool.connection(), nullptr);
  EXPECT_TRUE(spool.drain_if_changed(DrainScope::kAll).value().empty());
  fs::remove_all(yal_ / "ada");
  put("bob", "into the new spool");
  auto* db = spool.connection();
  ASSERT_NE(db, nullptr);
  ASSERT_TRUE(insert_all(*db, "carol", {"through the kept connection"}));
  EXPECT_EQ(peek_bodies(), (Strings{"into the new spool", "through the kept connection"}));
  EXPECT_EQ(spool.drain_if_changed(DrainScope::kAll).value().size(), 2u);
}

// Every operation of the agent's handle runs on its kept connection, none on
// a connection of its own: the kept connection sees tables of its own (TEMP
// tables named as the spool's, which only it sees) in place of the file's,
// so whatever went elsewhere would show in the file's tables.
TEST_F(Spool, HeldHandleRunsEveryOperationOnItsKeptConnection) {
  if (!sqlite::connections_may_stay_open()) GTEST_SKIP() << "no connection is kept here";
  mav::Spool spool(perch_at(yal_, "ada").value(), std::chrono::hours(1));
  spool.hold();
  auto* kept = spool.connection();
  ASSERT_NE(kept, nullptr);
  for (std::string table : {spool_schema::kMessages, spool_schema::kReceipts, spool_schema::kHeld}) {
    table.replace(0, std::string("CREATE TABLE").size(), "CREATE TEMP TABLE");
    ASSERT_TRUE(kept->exec(table.c_str())) << table;
  }
  const ConnectionMark mark{"127.0.0.1:1>127.0.0.1:2", unix_now_ms()};

  ASSERT_TRUE(spool.store("bob", "one"));
  ASSERT_TRUE(spool.store("bob", "two", &mark));
  EXPECT_FALSE(spool.store_once("bob", "two", mark).value().added) << "the receipt is found where it was written";
  ASSERT_TRUE(spool.record_delivered("bob", "three", nullptr, {}));
  EXPECT_EQ(spool.count_pending().value(), 2) << "the recorded one is delivered";
  auto rows = spool.undelivered_before(1000).value();
  ASSERT_EQ(rows.size(), 2u);
  ASSERT_TRUE(spool.mark_delivered(rows));
  EXPECT_EQ(spool.count_pending().value(), 0);
  ASSERT_TRUE(spool.restore_undelivered(rows));
  EXPECT_EQ(spool.drain(DrainScope::kAll).value().size(), 2u);
  ASSERT_TRUE(spool.hold_frame("eve", "aside").value().held);
  EXPECT_EQ(spool.list_held().value().size(), 1u);
  EXPECT_EQ(spool.release_held(std::nullopt).value().size(), 1u);
  ASSERT_TRUE(spool.hold_frame("eve", "dropped").value().held);
  EXPECT_EQ(spool.discard_held(std::nullopt).value().size(), 1u);
  EXPECT_EQ(spool.drain_if_changed(DrainScope::kAll).value().size(), 1u) << "the released frame";

  EXPECT_TRUE(spool_history("ada", yal_, std::nullopt).value().empty()) << "nothing reached the file's tables";
  EXPECT_TRUE(list_held("ada", yal_).value().empty());
}

// The agent's drains go through the kept connection: they read and mark the
// spool at the perch's path, not a file deleted behind the handle.
TEST_F(Spool, DrainTakesTheSpoolAtThePathAfterThePerchWasMadeAnew) {
  mav::Spool spool(perch_at(yal_, "ada").value(), std::chrono::hours(1));
  spool.hold();
  put("bob", "before");
  ASSERT_EQ(spool.drain(DrainScope::kAll).value().size(), 1u);
  fs::remove_all(yal_ / "ada");
  put("bob", "into the new spool");
  auto drained = spool.drain(DrainScope::kAll).value();
  ASSERT_EQ(drained.size(), 1u);
  EXPECT_EQ(drained[0].body, "into the new spool");
  EXPECT_TRUE(peek_undelivered("ada", yal_).value().empty()) << "marked delivered in the spool at the path";
}

// ---- Time to live ------------------------------------------------------------------

// A row expires once created_at + ttl_seconds lies strictly before now: on
// its last second it is still pending and survives the purge. The clock may
// tick between setting up and checking; such a round is repeated, with the
// row put anew, since the purge of a round that ticked took it away.
TEST_F(Spool, RowOnItsLastSecondIsPendingAndSurvivesThePurge) {
  bool checked = false;
  for (int round = 0; round < 5 && !checked; ++round) {
    sql("DELETE FROM messages");
    put("", "last second");
    auto now = unix_now_secs();
    sql("UPDATE messages SET ttl_seconds = 10, created_at = " + std::to_string(now - 10));
    auto pending = count_pending("ada", yal_).value();
    auto bodies = peek_bodies();
    if (unix_now_secs() != now) continue;
    EXPECT_EQ(pending, 1);
    EXPECT_EQ(bodies, Strings{"last second"});
    checked = true;
  }
  EXPECT_TRUE(checked) << "the clock ticked in every round";
}

TEST_F(Spool, ExpiredRowsAreNotCountedAndArePurgedByDrainsAndPeek) {
  struct Case {
    const char* name;
    std::function<void(Spool&)> purge;
  };
  const std::vector<Case> cases = {
      {"peek_undelivered", [](Spool& s) { (void)s.peek_bodies(); }},
      {"drain_deliverable", [](Spool& s) { EXPECT_EQ(drain_deliverable("ada", s.yal_).value(), Strings{"kept"}); }},
      {"drain_all", [](Spool& s) { EXPECT_EQ(drain_all("ada", s.yal_).value(), Strings{"kept"}); }},
      {"drain_with_times", [](Spool& s) { EXPECT_EQ(drain_with_times("ada", s.yal_).value().size(), 1u); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sql("DELETE FROM messages");
    put("", "expired");
    put("", "expired but delivered");
    put("", "never expires");
    put("", "kept");
    auto now = unix_now_secs();
    sql("UPDATE messages SET ttl_seconds = 10, created_at = " + std::to_string(now - 11) +
        " WHERE body LIKE 'expired%'");
    sql("UPDATE messages SET delivered = 1 WHERE body = 'expired but delivered'");
    sql("UPDATE messages SET ttl_seconds = -5, created_at = 0, delivered = 1 WHERE body = 'never expires'");
    EXPECT_EQ(count_pending("ada", yal_).value(), 1);
    EXPECT_EQ(rows_in_table(), 4) << "counting purges nothing";
    c.purge(*this);
    EXPECT_EQ(rows_in_table(), 2) << "the purge takes delivered rows too, and only expired ones";
  }
}

TEST_F(Spool, NegativeOrZeroTimeToLiveNeverExpires) {
  put("", "negative");
  put("", "zero");
  sql("UPDATE messages SET ttl_seconds = -5, created_at = 1 WHERE body = 'negative'");
  sql("UPDATE messages SET ttl_seconds = 0, created_at = 1 WHERE body = 'zero'");
  EXPECT_EQ(count_pending("ada", yal_).value(), 2);
  EXPECT_EQ(drain_all("ada", yal_).value(), (Strings{"negative", "zero"}));
}

// ---- Older spools ---------------------------------------------------------------------

// A spool written before rows could be delivered or deferred gains both
// columns on open, and its rows read as undelivered and not deferred.
TEST_F(Spool, OpeningAnOldTableAddsTheMissingColumns) {
  fs::create_directories(yal_ / "old");
  {
    auto db = sqlite::Db::open(perch_at(yal_, "old")->spool);
    ASSERT_TRUE(db) << db.error().message;
    ASSERT_TRUE(db->exec("CREATE TABLE messages (id INTEGER PRIMARY KEY AUTOINCREMENT, from_id TEXT NOT NULL, "
                         "body TEXT NOT NULL, created_at INTEGER NOT NULL, "
                         "ttl_seconds INTEGER NOT NULL DEFAULT 0)"));
    ASSERT_TRUE(db->exec("INSERT INTO messages (from_id, body, created_at) VALUES ('', 'old one', 1), "
                         "('bob', 'old two', 2)"));
  }
  EXPECT_EQ(count_pending("old", yal_).value(), 2);
  auto rows = peek_undelivered("old", yal_).value();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].created_at, 1);
  EXPECT_EQ(drain_deliverable("old", yal_).value(), (Strings{"old one", "__REPLY_TO__:bob\nold two"}));
  EXPECT_EQ(count_pending("old", yal_).value(), 0);
}

// ---- Agent ids --------------------------------------------------------------------------

// A frame whose receipt was lost is stored by the agent and queued by its
// sender under one connection mark: one row, whichever comes first. A mark
// only matches receipts written since its connection began.
TEST_F(Spool, AMessageStoredUnderAConnectionMarkIsStoredOnce) {
  struct Case {
    const char* what;
    ConnectionMark first;
    ConnectionMark second;
    std::size_t rows;
  };
  const auto now = unix_now_ms();
  const std::string pair = "127.0.0.1:40112>127.0.0.1:38211";
  const std::vector<Case> cases = {
      {"the same connection, twice", {pair, now - 1000}, {pair, now - 1000}, 1},
      {"the sender began before the agent's accept", {pair, now - 1000}, {pair, now - 5000}, 1},
      {"another connection from the same addresses, begun after the first stored", {pair, now - 1000},
       {pair, now + 60'000}, 2},
      {"another sender's port", {pair, now - 1000}, {"127.0.0.1:40114>127.0.0.1:38211", now - 1000}, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(yal_ / "ada");
    auto first = enqueue_once("ada", "b", "hello", yal_, c.first);
    ASSERT_TRUE(first) << first.error().message;
    EXPECT_TRUE(first->added);
    auto second = enqueue_once("ada", "b", "hello", yal_, c.second);
    ASSERT_TRUE(second) << second.error().message;
    EXPECT_EQ(second->added, c.rows == 2);
    if (c.rows == 1) {
      EXPECT_EQ(second->row, first->row);
    }
    auto rows = peek_undelivered("ada", yal_);
    ASSERT_TRUE(rows);
    EXPECT_EQ(rows->size(), c.rows);
  }
}

// A frame written to the host before it was stored is recorded in one
// commit with the rows written ahead of it, all delivered; a row that came
// in meanwhile stays for the next delivery. Where its sender already queued
// it under the same connection mark, that row is the one marked.
TEST_F(Spool, AFrameDeliveredBeforeItIsStoredIsRecordedDeliveredOnce) {
  struct Case {
    const char* what;
    bool with_mark;
    bool queued_by_sender;
  };
  const ConnectionMark mark{"127.0.0.1:40112>127.0.0.1:38211", unix_now_ms() - 1000};
  for (const auto& c : std::vector<Case>{{"without a connection mark", false, false},
                                         {"with a connection mark", true, false},
                                         {"queued by its sender under the same mark", true, true}}) {
    SCOPED_TRACE(c.what);
    fs::remove_all(yal_ / "ada");
    put("bob", "earlier");
    mav::Spool spool(perch_at(yal_, "ada").value());
    auto earlier = spool.undelivered_before(std::numeric_limits<std::int64_t>::max()).value();
    if (c.queued_by_sender) {
      ASSERT_TRUE(enqueue_once("ada", "b", "hello", yal_, mark));
    }
    put("carol", "meanwhile");
    ASSERT_TRUE(spool.record_delivered("b", "hello", c.with_mark ? &mark : nullptr, earlier));
    EXPECT_EQ(peek_bodies(), Strings{"meanwhile"});
    auto history = spool_history("ada", yal_, std::nullopt).value();
    std::size_t copies = std::count_if(history.begin(), history.end(), [](const HistoryRow& h) {
      return h.row.body == "hello" && h.delivered;
    });
    EXPECT_EQ(copies, 1u);
    EXPECT_EQ(history.size(), 3u);
  }
}

TEST_F(Spool, BadIdsAreRefusedBeforeAnythingIsCreated) {
  auto outside = root_ / "elsewhere" / kYaloriumName;
  for (const std::string& id : Strings{"", ".", "..", "a/b", "../escape", "a\\b", "a\nb", std::string("a\0b", 3)}) {
    SCOPED_TRACE(::testing::PrintToString(id));
    EXPECT_FALSE(open_spool(id, outside));
    EXPECT_FALSE(enqueue(id, "", "x", outside));
    EXPECT_FALSE(count_pending(id, outside));
    EXPECT_FALSE(drain_deliverable(id, outside));
    EXPECT_FALSE(drain_all(id, outside));
    EXPECT_FALSE(drain_with_times(id, outside));
    EXPECT_FALSE(peek_undelivered(id, outside));
    EXPECT_FALSE(fs::exists(root_ / "elsewhere"));
  }
}

// ---- One transaction per drain ------------------------------------------------------

// When marking fails part-way, nothing is marked and nothing is lost: the
// next drain returns every row. A trigger makes the second UPDATE fail.
TEST_F(Spool, DrainThatFailsPartWayMarksNothing) {
  struct Case {
    const char* name;
    std::function<bool(Spool&)> drain_ok;
  };
  const std::vector<Case> cases = {
      {"drain_deliverable", [](Spool& s) { return drain_deliverable("ada", s.yal_).ok(); }},
      {"drain_all", [](Spool& s) { return drain_all("ada", s.yal_).ok(); }},
      {"drain_with_times", [](Spool& s) { return drain_with_times("ada", s.yal_).ok(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sql("DELETE FROM messages");
    put("", "one");
    put("", "two");
    put("", "three");
    sql("CREATE TRIGGER refuse_two BEFORE UPDATE ON messages WHEN NEW.body = 'two' "
        "BEGIN SELECT RAISE(ABORT, 'refused'); END");
    EXPECT_FALSE(c.drain_ok(*this));
    EXPECT_EQ(count_pending("ada", yal_).value(), 3);
    sql("DROP TRIGGER refuse_two");
    EXPECT_EQ(drain_all("ada", yal_).value(), (Strings{"one", "two", "three"}));
  }
}

// ---- Concurrency -------------------------------------------------------------------------

// A writer enqueues while the owner drains over and over: every message comes
// out exactly once and in order, whichever drain it falls into.
TEST_F(Spool, DrainsWhileAWriterEnqueuesLoseAndRepeatNothing) {
  constexpr int kMessages = 150;
  std::atomic<bool> done{false};
  std::atomic<int> failures{0};
  std::thread writer([&] {
    for (int i = 0; i < kMessages; ++i) {
      if (!enqueue("ada", "w", "m" + std::to_string(i), yal_)) ++failures;
    }
    done = true;
  });
  Strings seen;
  auto drain_into_seen = [&] {
    auto drained = drain_with_times("ada", yal_);
    if (!drained) {
      ++failures;
      return;
    }
    for (const auto& m : *drained) seen.push_back(m.body);
  };
  while (!done) drain_into_seen();
  writer.join();
  drain_into_seen();
  EXPECT_EQ(failures, 0);
  Strings expected;
  for (int i = 0; i < kMessages; ++i) expected.push_back("m" + std::to_string(i));
  EXPECT_EQ(seen, expected);
}

// The first opener of a new spool switches it to WAL; another opener at the
// same moment must wait for that rather than fail with "database is locked"
// (a fired pulse was lost that way). Many rounds of a fresh spool each.
TEST_F(Spool, ManyThreadsOpeningABrandNewSpoolAtOnceAllSucceed) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 15;
  for (int round = 0; round < kRounds; ++round) {
    std::string id = "race-" + std::to_string(round);
    std::atomic<int> ready{0};
    std::vector<std::string> errors(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        ++ready;
        while (ready < kThreads) std::this_thread::yield();
        if (auto queued = enqueue(id, "", "t" + std::to_string(t), yal_); !queued) errors[t] = queued.error().message;
      });
    }
    for (auto& t : threads) t.join();
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(errors[t], "") << "round " << round << ", thread " << t;
    EXPECT_EQ(count_pending(id, yal_).value(), kThreads) << "round " << round;
    if (HasFailure()) break;
  }
}

// The same between processes: several `yalo peek` runs create one new spool
// at once in an agent's perch, and each of them exits cleanly. (A look at an
// agent without a perch creates nothing.)
TEST_F(Spool, ManyProcessesOpeningABrandNewSpoolAtOnceAllSucceed) {
  constexpr int kProcesses = 6;
  constexpr int kRounds = 3;
  auto out_dir = root_ / "children";
  fs::create_directories(out_dir);
  for (int round = 0; round < kRounds; ++round) {
    std::string id = "race-" + std::to_string(round);
    ASSERT_TRUE(platform::create_private_dirs(yal_ / id));
    std::vector<std::unique_ptr<testing::Child>> children;
    for (int p = 0; p < kProcesses; ++p) {
      children.push_back(
          std::make_unique<testing::Child>(testing::yalo_exe(), Strings{"peek", id}, std::map<std::string, std::string>{},
                                           out_dir));
    }
    for (auto& child : children) {
      auto code = child->wait();
      EXPECT_EQ(code, 0) << "round " << round << ": " << child->err();
      EXPECT_EQ(child->err(), "");
    }
    EXPECT_TRUE(fs::is_regular_file(perch_at(yal_, id)->spool));
  }
}

}  // namespace
}  // namespace mav
