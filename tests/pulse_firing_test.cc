#include "yalo/pulse_firing.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "common/console.h"
#include "common/perch.h"
#include "common/spool.h"
#include "common/yalorium.h"
#include "platform/fs.h"
#include "pulse_fixture.h"
#include "test_shortcuts.h"
#include "test_support.h"
#include "yalo/pulse_crash_record.h"

namespace mav {
namespace {

namespace fs = std::filesystem;
using testing::Entries;
using testing::now;
using testing::one_pulse_text;
using testing::Pulses;
using testing::read_file;
using testing::Strings;
using testing::write_file;

// ---- Next due epoch --------------------------------------------------------------

TEST(NextDueEpoch, SmallestStrictlyFutureEpoch) {
  struct Case {
    const char* name;
    std::vector<std::int64_t> offsets;  // from now
    std::optional<std::int64_t> expected;
  };
  const std::vector<Case> cases = {
      {"empty", {}, std::nullopt},
      {"due this very second", {0}, std::nullopt},
      {"all past", {-5, -1}, std::nullopt},
      {"later first", {10, 5}, 5},
      {"sooner first", {5, 10}, 5},
      {"past and present ignored", {-5, 7, 0}, 7},
      {"shared epoch", {3, 3}, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto base = now();
    Entries entries;
    for (auto o : c.offsets) entries.push_back({base + o, "p"});
    auto expected = c.expected ? std::optional<std::int64_t>(base + *c.expected) : std::nullopt;
    EXPECT_EQ(next_due_epoch(entries), expected);
  }
}

TEST(NextDueEpoch, ExtremeEpochs) {
  EXPECT_EQ(next_due_epoch({{INT64_MIN, "a"}, {INT64_MAX, "b"}}), INT64_MAX);
  EXPECT_EQ(next_due_epoch({{-1, "a"}}), std::nullopt);
}

// ---- Firing --------------------------------------------------------------------------

// Every due entry fires, in file order, and only the one yet to come stays in
// cache and file.
TEST_F(Pulses, DrainFiresEveryDueEntryInOrderAndKeepsTheRest) {
  auto t = now();
  for (const auto& pulse : Entries{{t - 5, "past"}, {t + 100, "future"}, {t, "present"}, {t - 1, "past again"}}) {
    ASSERT_TRUE(add_pulse("ada", pulse.epoch, pulse.message));
  }
  auto cache = load_pulses(file()).entries;
  auto drained = drain_due_into_cache(cache, "ada", file());
  EXPECT_EQ(drained.fired, 3u);
  EXPECT_EQ(cache, (Entries{{t + 100, "future"}}));
  EXPECT_EQ(fired_messages(), (Strings{"past", "present", "past again"}));
  EXPECT_EQ(load_pulses(file()).entries, cache);
}

TEST_F(Pulses, DueEntryFiresAsTimedPulseWithTheTimeOfFiring) {
  // Twenty seconds overdue: the body carries when it fired, not its epoch.
  auto epoch = now() - 20;
  ASSERT_TRUE(add_pulse("ada", epoch, "wake up"));
  auto cache = load_pulses(file()).entries;
  auto before = local_iso_timestamp();
  auto drained = drain_due_into_cache(cache, "ada", file());
  auto after = local_iso_timestamp();

  EXPECT_EQ(drained.fired, 1u);
  EXPECT_TRUE(cache.empty());
  EXPECT_EQ(read_file(file()), "[]");
  EXPECT_EQ(drained.rewritten, platform::file_signature(file()));
  EXPECT_TRUE(fs::exists(perch_at(home_ / kYaloriumName, "ada")->has_messages));

  auto rows = peek_undelivered("ada", yalorium_dir()).value();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].from_id, "ada");
  std::smatch m;
  const std::regex shape(R"(TIMED PULSE \((\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d[+-]\d\d:\d\d)\): wake up)");
  ASSERT_TRUE(std::regex_match(rows[0].body, m, shape)) << rows[0].body;
  EXPECT_LE(before, m[1].str());
  EXPECT_LE(m[1].str(), after);
  EXPECT_EQ(rows[0].body.find(std::to_string(epoch)), std::string::npos);
}

TEST_F(Pulses, MessageIsCarriedVerbatim) {
  const std::string message = "line one\nline \"two\" \\ \xE2\x9C\x93 {} {0}";
  ASSERT_TRUE(add_pulse("ada", 1, message));
  auto cache = load_pulses(file()).entries;
  (void)drain_due_into_cache(cache, "ada", file());
  EXPECT_EQ(fired_messages(), Strings{message});
}

TEST_F(Pulses, PastFuturePastFiresBothPastInOrderAndKeepsTheFuture) {
  auto t = now();
  ASSERT_TRUE(add_pulse("ada", t - 5, "first"));
  ASSERT_TRUE(add_pulse("ada", t + 600, "later"));
  ASSERT_TRUE(add_pulse("ada", t - 3, "second"));
  auto cache = load_pulses(file()).entries;
  EXPECT_EQ(drain_due_into_cache(cache, "ada", file()).fired, 2u);
  EXPECT_EQ(fired_messages(), (Strings{"first", "second"}));
  EXPECT_EQ(cache, (Entries{{t + 600, "later"}}));
  EXPECT_EQ(read_file(file()), "[\n  {\n    \"epoch\": " + std::to_string(t + 600) +
                                   ",\n    \"message\": \"later\"\n  }\n]");
}

TEST_F(Pulses, NothingDueChangesNothing) {
  set_env("MAV_TRACE", "1");
  ASSERT_TRUE(add_pulse("ada", now() + 600, "later"));
  auto text = read_file(file());
  auto signature = platform::file_signature(file());
  auto cache = load_pulses(file()).entries;
  auto cache_before = cache;

  ::testing::internal::CaptureStderr();
  auto drained = drain_due_into_cache(cache, "ada", file());
  auto err = ::testing::internal::GetCapturedStderr();

  EXPECT_EQ(drained.fired, 0u);
  EXPECT_FALSE(drained.rewritten.has_value());
  EXPECT_EQ(cache, cache_before);
  EXPECT_EQ(read_file(file()), text);
  EXPECT_EQ(platform::file_signature(file()), signature) << "the file was rewritten";
  EXPECT_EQ(err.find("[FIRE]"), std::string::npos) << err;
  EXPECT_TRUE(fired_messages().empty());
}

TEST_F(Pulses, EmptyCacheTracesTwoLinesOrNothing) {
  struct Case {
    std::optional<std::string> trace;
    std::string err;
  };
  const std::vector<Case> cases = {
      {"1", "[DRAIN-DEBUG] called with 0 entries\n[DRAIN-DEBUG] cache empty, returning early\n"},
      {std::nullopt, ""},
      {"0", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.trace.value_or("unset"));
    set_env("MAV_TRACE", c.trace);
    Entries cache;
    ::testing::internal::CaptureStderr();
    auto drained = drain_due_into_cache(cache, "ada", file());
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.err);
    EXPECT_EQ(drained.fired, 0u);
    EXPECT_FALSE(fs::exists(file()));
  }
}

TEST_F(Pulses, TracedFiringWritesTheDebugLinesInOrder) {
  set_env("MAV_TRACE", "1");
  const std::string message = "say \"hi\"\t\\ \x01";
  auto epoch = now() - 2;
  Entries cache = {{epoch, message}};
  ::testing::internal::CaptureStderr();
  (void)drain_due_into_cache(cache, "ada", file());
  auto err = ::testing::internal::GetCapturedStderr();
  const std::regex expected(
      "\\[DRAIN-DEBUG\\] called with 1 entries\n"
      "\\[DRAIN-DEBUG\\] now_secs\\(\\)=[0-9]+, entries: \\[\\(" + std::to_string(epoch) +
      ", \"say \\\\\"hi\\\\\"\\\\t\\\\\\\\ \\\\u\\{1\\}\"\\)\\]\n"
      "\\[FIRE\\] epoch=" + std::to_string(epoch) + " message=say \"hi\"\t\\\\ \x01\n"
      "\\[FIRE\\] spooled to ada\n"
      "\\[DRAIN-DEBUG\\] fired=1, remaining=0\n");
  EXPECT_TRUE(std::regex_match(err, expected)) << err;
}

TEST_F(Pulses, TraceSwitchGatesEveryDebugLineOfAFiring) {
  for (const std::optional<std::string>& trace : {std::optional<std::string>{}, std::optional<std::string>{""},
                                                 std::optional<std::string>{"0"}}) {
    SCOPED_TRACE(trace.value_or("unset"));
    set_env("MAV_TRACE", trace);
    fs::remove(file());  // a cache without a file fires as it stands
    Entries cache = {{now() - 1, "quiet"}};
    ::testing::internal::CaptureStderr();
    (void)drain_due_into_cache(cache, "ada", file());
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  }
  EXPECT_EQ(fired_messages(), (Strings{"quiet", "quiet", "quiet"}));
}

// A spool that cannot be written costs neither the pulse nor the agent: the
// error is reported even without tracing, cache and file keep the pulses (no
// temporary file left), and once the spool takes them, they fire once and
// leave the file. The spool fails either at its opening or at the insert,
// after the file's new text was already made ready.
TEST_F(Pulses, SpoolWriteFailureKeepsThePulsesUntilTheSpoolTakesThem) {
  const auto perch = yalorium_dir() / "ada";
  auto spool_sql = [&](const char* sql) {
    auto db = open_spool("ada", yalorium_dir());
    ASSERT_TRUE(db) << db.error().message;
    ASSERT_TRUE(db->exec(sql));
  };
  struct Case {
    const char* name;
    std::function<void()> obstruct;
    std::function<void()> clear;
  };
  const std::vector<Case> cases = {
      {"perch is a file", [&] { write_file(perch, "a file where the perch should be"); },
       [&] { fs::remove(perch); }},
      {"inserts refused",
       [&] { spool_sql("CREATE TRIGGER refuse BEFORE INSERT ON messages BEGIN SELECT RAISE(ABORT, 'no'); END"); },
       [&] { spool_sql("DROP TRIGGER refuse"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(perch);
    fs::remove(file());
    auto t = now();
    ASSERT_TRUE(add_pulse("ada", t - 2, "kept"));
    ASSERT_TRUE(add_pulse("ada", t - 1, "kept too"));
    ASSERT_TRUE(add_pulse("ada", t + 600, "later"));
    const auto text = read_file(file());
    const auto signature = platform::file_signature(file());
    auto cache = load_pulses(file()).entries;
    const auto loaded = cache;
    c.obstruct();

    ::testing::internal::CaptureStderr();
    auto drained = drain_due_into_cache(cache, "ada", file());
    auto err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(drained.fired, 0u);
    EXPECT_TRUE(drained.spool_failed);
    EXPECT_FALSE(drained.rewritten.has_value());
    EXPECT_EQ(err.rfind("[FIRE-ERROR] spool write failed for ada: ", 0), 0u) << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << "one line per failed attempt: " << err;
    EXPECT_EQ(err.back(), '\n');
    EXPECT_EQ(cache, loaded);
    EXPECT_EQ(read_file(file()), text);
    EXPECT_EQ(platform::file_signature(file()), signature) << "the file was rewritten";
    EXPECT_FALSE(fs::exists(pulse_temp_path(file())));

    c.clear();
    drained = drain_due_into_cache(cache, "ada", file());
    EXPECT_EQ(drained.fired, 2u);
    EXPECT_FALSE(drained.spool_failed);
    EXPECT_EQ(fired_messages(), (Strings{"kept", "kept too"}));
    EXPECT_EQ(cache, (Entries{{t + 600, "later"}}));
    EXPECT_EQ(load_pulses(file()).entries, cache);
  }
}

// How long the loop waits before trying a refused spool write again: one
// poll slice, doubling with each failure up to five minutes; a success ends
// the pauses.
TEST(FiringRetry, PauseGrowsFromOneSliceToFiveMinutesAndSuccessEndsIt) {
  using namespace std::chrono;
  const auto t0 = steady_clock::time_point{} + hours(1);
  struct Case {
    const char* name;
    milliseconds slice;
    int failures;
    milliseconds pause;
  } cases[] = {
      {"first failure", 500ms, 1, 500ms},
      {"second", 500ms, 2, 1000ms},
      {"fifth", 500ms, 5, 8000ms},
      {"capped", 500ms, 20, minutes(5)},
      {"a slice longer than the cap", hours(1), 1, minutes(5)},
      {"a zero slice still pauses", 0ms, 1, 1ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FiringRetry retry;
    EXPECT_TRUE(may_fire(retry, t0));
    for (int i = 0; i < c.failures; ++i) update_firing_retry(retry, true, c.slice, t0);
    EXPECT_EQ(retry.pause, c.pause);
    EXPECT_FALSE(may_fire(retry, t0 + c.pause - 1ms));
    EXPECT_TRUE(may_fire(retry, t0 + c.pause));
    update_firing_retry(retry, false, c.slice, t0 + c.pause);
    EXPECT_TRUE(may_fire(retry, t0));
    update_firing_retry(retry, true, c.slice, t0);
    EXPECT_EQ(retry.pause, std::min<milliseconds>(std::max(c.slice, 1ms), minutes(5))) << "starts over";
  }
}

// ---- The rewrite after firing ---------------------------------------------------

// Another process adds pulses after the agent loaded the file: what fires is
// what the file holds when something is due, so a newcomer already due fires
// with the others, once, and one for later stays in file and cache.
TEST_F(Pulses, PulsesAddedAfterTheLoadFireOnceAndStay) {
  auto t = now();
  ASSERT_TRUE(add_pulse("ada", t - 1, "due"));
  ASSERT_TRUE(add_pulse("ada", t + 600, "later"));
  auto cache = load_pulses(file()).entries;
  ASSERT_TRUE(add_pulse("ada", t - 1, "added meanwhile"));
  ASSERT_TRUE(add_pulse("ada", t + 900, "added for later"));

  auto drained = drain_due_into_cache(cache, "ada", file());
  EXPECT_EQ(drained.fired, 2u);
  EXPECT_EQ(fired_messages(), (Strings{"due", "added meanwhile"}));
  const Entries expected = {{t + 600, "later"}, {t + 900, "added for later"}};
  EXPECT_EQ(load_pulses(file()).entries, expected);
  EXPECT_EQ(cache, expected) << "the cache follows the file as rewritten";

  (void)drain_due_into_cache(cache, "ada", file());
  EXPECT_EQ(fired_messages().size(), 2u) << "nothing fires twice";
}

// Pulses cancelled after the agent loaded the file never fire from its cache,
// and one added meanwhile is not lost: also where the agent tells the
// signature it loaded the cache at, which the cancel's write no longer has.
TEST_F(Pulses, PulsesCancelledAfterTheLoadDoNotFire) {
  for (const bool tells_signature : {false, true}) {
    SCOPED_TRACE(tells_signature ? "with the loaded signature" : "without a signature");
    auto t = now();
    ASSERT_TRUE(add_pulse("ada", t - 1, "cancel me"));
    ASSERT_TRUE(add_pulse("ada", t - 1, "keep me"));
    ASSERT_TRUE(add_pulse("ada", t + 600, "later"));
    auto loaded = load_pulses(file());
    auto cache = loaded.entries;
    auto loaded_as = [&] { return tells_signature ? loaded.modified : std::nullopt; };
    auto cancelled = cancel_pulses("ada", [](std::size_t, const PulseEntry& p) { return p.message == "cancel me"; });
    ASSERT_TRUE(cancelled);
    ASSERT_EQ(cancelled->size(), 1u);

    EXPECT_EQ(drain_due_into_cache(cache, "ada", file(), nullptr, loaded_as()).fired, 1u);
    EXPECT_EQ(fired_messages(), Strings{"keep me"});
    EXPECT_EQ(cache, (Entries{{t + 600, "later"}}));

    // Everything cancelled: nothing fires and the file stays as cancel left it.
    ASSERT_TRUE(add_pulse("ada", t - 1, "also cancelled"));
    loaded = load_pulses(file());
    cache = loaded.entries;
    ASSERT_TRUE(cancel_pulses("ada", [](std::size_t, const PulseEntry&) { return true; }));
    EXPECT_EQ(drain_due_into_cache(cache, "ada", file(), nullptr, loaded_as()).fired, 0u);
    EXPECT_EQ(fired_messages(), Strings{"keep me"});
    EXPECT_EQ(read_file(file()), "[]");
    // A new home for the next case.
    TempHome::TearDown();
    TempHome::SetUp();
  }
}

// A cache loaded at the signature the file still has is what the file holds:
// the firing takes it as it stands, and its rewrite removes just what fired.
TEST_F(Pulses, CacheAtTheFilesSignatureFiresAndRewritesAsARead) {
  auto t = now();
  ASSERT_TRUE(add_pulse("ada", t - 5, "first"));
  ASSERT_TRUE(add_pulse("ada", t + 600, "later"));
  ASSERT_TRUE(add_pulse("ada", t - 3, "second"));
  auto loaded = load_pulses(file());
  auto cache = loaded.entries;
  auto drained = drain_due_into_cache(cache, "ada", file(), nullptr, loaded.modified);
  EXPECT_EQ(drained.fired, 2u);
  EXPECT_EQ(fired_messages(), (Strings{"first", "second"}));
  EXPECT_EQ(cache, (Entries{{t + 600, "later"}}));
  EXPECT_EQ(load_pulses(file()).entries, cache);
  EXPECT_EQ(drained.rewritten, platform::file_signature(file()));
}

// Equal pulses are distinct pulses: each fires once, the one added after the
// cache was loaded included, and each leaves the file.
TEST_F(Pulses, EqualPulsesEachFireOnceAndLeaveTheFile) {
  ASSERT_TRUE(add_pulse("ada", 1, "twin"));
  ASSERT_TRUE(add_pulse("ada", 1, "twin"));
  auto cache = load_pulses(file()).entries;
  ASSERT_TRUE(add_pulse("ada", 1, "twin"));
  auto drained = drain_due_into_cache(cache, "ada", file());
  EXPECT_EQ(drained.fired, 3u);
  EXPECT_EQ(fired_messages(), (Strings{"twin", "twin", "twin"}));
  EXPECT_TRUE(cache.empty());
  EXPECT_EQ(read_file(file()), "[]");
}

// A file that vanished between load and rewrite is written with what remains
// of the cache.
TEST_F(Pulses, RewriteOfAVanishedFileWritesTheRemainder) {
  auto t = now();
  ASSERT_TRUE(add_pulse("ada", t - 1, "due"));
  ASSERT_TRUE(add_pulse("ada", t + 600, "later"));
  auto cache = load_pulses(file()).entries;
  fs::remove(file());
  (void)drain_due_into_cache(cache, "ada", file());
  EXPECT_EQ(load_pulses(file()).entries, (Entries{{t + 600, "later"}}));
  EXPECT_EQ(cache, (Entries{{t + 600, "later"}}));
}

// A pulse file that exists but cannot be read may hold pulses: adding to it is
// an error and writes nothing, loading reports it unreadable (not an empty
// file, so the loop reads it again later), and the rewrite after firing
// leaves it alone. A directory in the file's place is the portable stand-in
// for a file the process may not read.
TEST_F(Pulses, UnreadableFileIsNeverWrittenOver) {
  fs::create_directories(file());
  write_file(file() / "inside", "kept");

  auto added = add_pulse("ada", 7, "new");
  ASSERT_FALSE(added);
  EXPECT_EQ(added.error().message.rfind("Failed to read pulse file ", 0), 0u) << added.error().message;

  auto loaded = load_pulses(file());
  EXPECT_TRUE(loaded.unreadable);
  EXPECT_TRUE(loaded.entries.empty());

  Entries cache = {{1, "due"}, {INT64_MAX, "later"}};
  auto drained = drain_due_into_cache(cache, "ada", file());
  EXPECT_EQ(drained.fired, 1u);
  EXPECT_FALSE(drained.rewritten.has_value()) << "nothing was written, so nothing may be taken as seen";
  EXPECT_EQ(cache, (Entries{{INT64_MAX, "later"}}));

  EXPECT_TRUE(fs::is_directory(file()));
  EXPECT_EQ(read_file(file() / "inside"), "kept");
  EXPECT_FALSE(fs::exists(pulse_temp_path(file()))) << "no temporary file left behind";

  // A malformed file, by contrast, holds no pulses and is not unreadable.
  fs::remove_all(file());
  write_file(file(), "not json");
  EXPECT_FALSE(load_pulses(file()).unreadable);
}

// A file that turned malformed after the agent read it: the firing rewrites
// it from the pulses the agent knows, and keeps the malformed text aside.
TEST_F(Pulses, FiringOverAMalformedFileKeepsItsTextAside) {
  const std::string malformed = "[{\"epoch\": 1, \"message\": \"an edit cut short";
  write_file(file(), malformed);
  Entries cache = {{1, "due"}, {INT64_MAX, "later"}};
  auto drained = drain_due_into_cache(cache, "ada", file());
  EXPECT_EQ(drained.fired, 1u);
  EXPECT_EQ(cache, (Entries{{INT64_MAX, "later"}}));
  EXPECT_EQ(load_pulses(file()).entries, (Entries{{INT64_MAX, "later"}}));
  EXPECT_EQ(read_file(malformed_aside_path(file(), 1)), malformed);
}

// ---- A firing cut short ---------------------------------------------------------

// What a firing of `due` leaves when the agent dies between its record and
// the file's rename: the record names the file as it is now, and the rows are
// in the spool when the death came after the commit.
void interrupt_firing(const fs::path& file, const Entries& due, bool committed) {
  auto spool = open_spool("ada", yalorium_dir());
  ASSERT_TRUE(spool) << spool.error().message;
  auto last = last_row_id(*spool);
  ASSERT_TRUE(last) << last.error().message;
  Strings rows;
  for (const auto& e : due) rows.push_back("TIMED PULSE (2026-01-02T03:04:05+00:00): " + e.message);
  ASSERT_TRUE(save_crash_record(file, {platform::file_signature(file), *last, due, rows}));
  if (committed) {
    ASSERT_TRUE(insert_all(*spool, "ada", rows));
  }
}

// The next firing takes pulses the spool holds already out of the file
// instead of firing them again, also after other writers changed the file in
// between (they carry the record along). In every case it cannot be sure of,
// they fire again: a repeat, never a loss. Twins count one by one.
TEST_F(Pulses, FiringCutShortIsSettledByTheNextOne) {
  const auto record = crash_record_path(file());
  struct Case {
    const char* name;
    bool committed;
    std::function<void()> after_crash;
    Strings fired;      // in the spool afterwards, oldest first
    Strings remaining;  // in the file afterwards
    std::string err;    // the start of what went to standard error
  };
  auto t = now();
  const std::vector<Case> cases = {
      {"after the commit", true, [] {}, {"twin", "twin", "due"}, {"twin", "later"}, ""},
      {"after the commit, then pulses added and one cancelled",
       true,
       [&] {
         ASSERT_TRUE(add_pulse("ada", t - 1, "added"));
         ASSERT_TRUE(add_pulse("ada", t - 2, "twin"));  // equal to the two that fired
         ASSERT_TRUE(cancel_pulses("ada", [](std::size_t, const PulseEntry& p) { return p.message == "later"; }));
       },
       {"twin", "twin", "due", "added", "twin"},
       {"twin"},
       ""},
      {"before the commit", false, [] {}, {"twin", "twin", "due"}, {"twin", "later"}, ""},
      {"after the commit, then a writer that does not keep the record",
       true,
       [&] { ASSERT_TRUE(save_pulses(file(), load_pulses(file()).entries)); },
       {"twin", "twin", "due", "twin", "twin", "due"},
       {"twin", "later"},
       ""},
      {"after the commit, with the record garbled",
       true,
       [&] { write_file(record, R"({"file": null, "fired": 7})"); },
       {"twin", "twin", "due", "twin", "twin", "due"},
       {"twin", "later"},
       "Failed to read firing record " + record.string() + ": "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(yalorium_dir() / "ada");
    fs::remove(file());
    // A twin due later than now stays: the pulses fire by their time.
    for (const auto& pulse : Entries{{t - 2, "twin"}, {t - 2, "twin"}, {t - 1, "due"},
                                     {t + 600, "twin"}, {t + 600, "later"}}) {
      ASSERT_TRUE(add_pulse("ada", pulse.epoch, pulse.message));
    }
    interrupt_firing(file(), {{t - 2, "twin"}, {t - 2, "twin"}, {t - 1, "due"}}, c.committed);
    c.after_crash();

    auto cache = load_pulses(file()).entries;
    ::testing::internal::CaptureStderr();
    auto drained = drain_due_into_cache(cache, "ada", file());
    auto err = ::testing::internal::GetCapturedStderr();
    EXPECT_FALSE(drained.spool_failed);
    EXPECT_EQ(fired_messages(), c.fired);
    Strings remaining;
    for (const auto& e : load_pulses(file()).entries) remaining.push_back(e.message);
    EXPECT_EQ(remaining, c.remaining);
    EXPECT_EQ(cache, load_pulses(file()).entries);
    EXPECT_EQ(drained.rewritten, platform::file_signature(file())) << "the loop takes the rewrite as its own";
    EXPECT_EQ(err.rfind(c.err, 0), 0u) << err;
    EXPECT_FALSE(fs::exists(record)) << "the record outlived its firing";
  }
}

// Until the spool can tell whether it holds a cut-short firing's rows,
// nothing fires (the pulses could be in it already): one error line per
// attempt, record, file and cache kept. Then it settles.
TEST_F(Pulses, FiringCutShortWaitsForASpoolThatCanTell) {
  auto t = now();
  ASSERT_TRUE(add_pulse("ada", t - 1, "stored"));
  ASSERT_TRUE(add_pulse("ada", t - 1, "new"));
  interrupt_firing(file(), {{t - 1, "stored"}}, true);
  const auto perch = yalorium_dir() / "ada";
  fs::rename(perch, yalorium_dir() / "aside");
  write_file(perch, "a file where the perch should be");
  const auto text = read_file(file());
  auto cache = load_pulses(file()).entries;
  const auto loaded = cache;

  ::testing::internal::CaptureStderr();
  auto drained = drain_due_into_cache(cache, "ada", file());
  auto err = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(drained.spool_failed);
  EXPECT_EQ(drained.fired, 0u);
  EXPECT_EQ(err.rfind("[FIRE-ERROR] could not settle an interrupted firing of ada: ", 0), 0u) << err;
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  EXPECT_EQ(cache, loaded);
  EXPECT_EQ(read_file(file()), text);
  EXPECT_TRUE(fs::exists(crash_record_path(file())));

  fs::remove(perch);
  fs::rename(yalorium_dir() / "aside", perch);
  drained = drain_due_into_cache(cache, "ada", file());
  EXPECT_EQ(drained.fired, 1u);
  EXPECT_EQ(fired_messages(), (Strings{"stored", "new"}));
  EXPECT_TRUE(cache.empty());
  EXPECT_EQ(read_file(file()), "[]");
}

// A real firing leaves no record; one whose rename fails keeps it, and the
// next firing takes the pulse out of the file instead of firing it again.
TEST_F(Pulses, FiringWhoseRenameFailedIsSettledByTheNextOne) {
  auto t = now();
  ASSERT_TRUE(add_pulse("ada", t - 1, "first"));
  auto cache = load_pulses(file()).entries;
  EXPECT_EQ(drain_due_into_cache(cache, "ada", file()).fired, 1u);
  EXPECT_FALSE(fs::exists(crash_record_path(file())));
  EXPECT_FALSE(fs::exists(crash_record_temp_path(file())));

  ASSERT_TRUE(add_pulse("ada", t - 1, "stuck"));
  const auto temp = pulse_temp_path(file());
  fs::create_directories(temp / "inside");  // the new text cannot be written
  cache = load_pulses(file()).entries;
  EXPECT_EQ(drain_due_into_cache(cache, "ada", file()).fired, 1u);
  EXPECT_EQ(load_pulses(file()).entries, (Entries{{t - 1, "stuck"}})) << "the file could not change";
  EXPECT_TRUE(fs::exists(crash_record_path(file())));

  fs::remove_all(temp);
  ASSERT_TRUE(add_pulse("ada", t - 1, "after"));
  cache = load_pulses(file()).entries;
  EXPECT_EQ(drain_due_into_cache(cache, "ada", file()).fired, 1u);
  EXPECT_EQ(fired_messages(), (Strings{"first", "stuck", "after"}));
  EXPECT_EQ(read_file(file()), "[]");
  EXPECT_FALSE(fs::exists(crash_record_path(file())));
}

// ---- Producers and the firing agent at once ------------------------------------

// The agent's side: load the file and fire what is due, over and over, until
// the producers have finished and the file holds nothing. Returns false when
// the deadline passed first.
bool fire_until_drained(const std::atomic<bool>& producers_done, const fs::path& file) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (std::chrono::steady_clock::now() < deadline) {
    bool finished = producers_done.load();
    auto loaded = load_pulses(file);
    auto cache = loaded.entries;
    (void)drain_due_into_cache(cache, "ada", file);
    if (finished && loaded.entries.empty()) return true;
    // An agent reads the file once per iteration, never in a tight loop; a
    // reader that holds the file open nearly all the time keeps a Windows
    // writer's replacement failing past its retries.
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

void expect_each_fired_once(const Strings& fired, const Strings& added) {
  std::map<std::string, int> counts;
  for (const auto& m : fired) ++counts[m];
  for (const auto& m : added) EXPECT_EQ(counts[m], 1) << m;
  EXPECT_EQ(fired.size(), added.size());
}

// Runs `producers` threads that each add `each` pulses named
// "<prefix><producer>-<i>" through `add` while this thread fires them as the
// agent would, and checks that every pulse fired exactly once.
void expect_each_fires_once_while_produced(const fs::path& file, int producers, int each, const std::string& prefix,
                                           const std::function<bool(const std::string&, int)>& add,
                                           const std::function<Strings()>& fired) {
  std::atomic<bool> done{false};
  std::atomic<int> failures{0};
  Strings added;
  for (int p = 0; p < producers; ++p) {
    for (int i = 0; i < each; ++i) added.push_back(prefix + std::to_string(p) + "-" + std::to_string(i));
  }
  std::vector<std::thread> threads;
  for (int p = 0; p < producers; ++p) {
    threads.emplace_back([&, p] {
      for (int i = 0; i < each; ++i) {
        if (!add(added[p * each + i], i)) ++failures;
      }
    });
  }
  std::thread closer([&] {
    for (auto& t : threads) t.join();
    done = true;
  });
  EXPECT_TRUE(fire_until_drained(done, file));
  closer.join();
  EXPECT_EQ(failures, 0);
  expect_each_fired_once(fired(), added);
}

TEST_F(Pulses, PulsesAddedByOtherProcessesWhileFiringFireExactlyOnce) {
  (void)pulses_dir();
  expect_each_fires_once_while_produced(
      file(), 3, 8, "p",
      [](const std::string& message, int i) {
        const char* whens[] = {"1", "-5", "+0"};
        auto run = testing::run_yalo({"pulse", "ada", whens[i % 3], message});
        return run.code == 0 && run.err.empty();
      },
      [this] { return fired_messages(); });
}

// The same with producer threads of the agent's own process: the lock must
// exclude threads as well as processes.
TEST_F(Pulses, PulsesAddedByOtherThreadsWhileFiringFireExactlyOnce) {
  expect_each_fires_once_while_produced(
      file(), 4, 25, "t", [](const std::string& message, int) { return bool(add_pulse("ada", 1, message)); },
      [this] { return fired_messages(); });
}

}  // namespace
}  // namespace mav
