// Frames held aside: their bound, and how the user lists, releases and
// discards them (the library and `yalo held`, `yalo release`, `yalo discard`).
#include "common/held.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/perch.h"
#include "common/spool.h"
#include "common/yalorium.h"
#include "test_support.h"

namespace mav {
namespace {

namespace fs = std::filesystem;
using testing::run_yalo;
using testing::TempHome;

// Works on one agent, "ada", with helpers that reduce held frames and queued messages to their
// bodies, so that a test can compare content and order in one line.
class Held : public TempHome {
 protected:
  void SetUp() override {
    TempHome::SetUp();
    // Taken after the base set-up, so that the path lies in the temporary home.
    yal_ = yalorium_dir();
  }
  void hold(const std::string& from, const std::string& body) {
    auto outcome = hold_frame("ada", from, body, yal_);
    // ASSERT leaves only this helper, not the test that called it; a failed hold is recorded and
    // the test runs on.
    ASSERT_TRUE(outcome) << outcome.error().message;
    ASSERT_TRUE(outcome->held);
  }
  std::vector<std::string> held_bodies() {
    std::vector<std::string> bodies;
    auto frames = list_held("ada", yal_);
    // ASSERT cannot be used in a function that returns a value, so the failure is recorded here
    // and the result is read only if there is one.
    EXPECT_TRUE(frames) << frames.error().message;
    if (frames) {
      for (const auto& f : *frames) bodies.push_back(f.body);
    }
    return bodies;
  }
  std::vector<std::string> queued_bodies() {
    std::vector<std::string> bodies;
    auto rows = peek_undelivered("ada", yal_);
    EXPECT_TRUE(rows) << rows.error().message;
    if (rows) {
      for (const auto& r : *rows) bodies.push_back(r.body);
    }
    return bodies;
  }
  fs::path yal_;
};

// Another user can fill the table only up to its bound; beyond it a frame is
// refused, and whatever is released makes room again.
TEST_F(Held, BoundedByFramesAndByBytes) {
  for (int i = 0; i < kMaxHeldFrames; ++i) hold("", "m" + std::to_string(i));
  auto full = hold_frame("ada", "", "one more", yal_);
  // A full table is an ordinary outcome with held set to false. An error would mean that the call
  // itself failed.
  ASSERT_TRUE(full) << full.error().message;
  EXPECT_FALSE(full->held);
  EXPECT_EQ(full->frames, kMaxHeldFrames);
  EXPECT_EQ(held_bodies().size(), static_cast<std::size_t>(kMaxHeldFrames));
  // Empties the table, so that the byte bound below is tested from zero and the frame bound plays
  // no part.
  ASSERT_TRUE(discard_held("ada", yal_, std::nullopt));

  const std::string half(kMaxHeldBytes / 2, 'x');
  hold("", half);
  // Half plus half plus the two letters of "bo" is two bytes over the bound.
  auto over = hold_frame("ada", "bo", half, yal_);  // the sender id counts too
  ASSERT_TRUE(over);
  EXPECT_FALSE(over->held);
  // The refused frame must leave the count as it was, at the first half alone.
  EXPECT_EQ(over->bytes, kMaxHeldBytes / 2);
  auto fits = hold_frame("ada", "", half, yal_);
  ASSERT_TRUE(fits);
  EXPECT_TRUE(fits->held);
  // The bound is inclusive: without a sender the two halves fill it exactly and are accepted.
  EXPECT_EQ(fits->bytes, kMaxHeldBytes);
  // This goes to an agent that holds nothing yet, so its own size is the only reason for refusing
  // it.
  auto too_big = hold_frame("bo", "", std::string(kMaxHeldBytes + 1, 'y'), yal_);
  ASSERT_TRUE(too_big);
  EXPECT_FALSE(too_big->held) << "a frame larger than the bound is never held";
}

TEST_F(Held, ReleaseQueuesAndDiscardRemovesByIndexOrAll) {
  ASSERT_TRUE(enqueue("ada", "", "queued before", yal_));
  hold("bo", "first");
  hold("", "second");
  hold("cy", "third");

  // Indices count from 1 in the order the frames were held, so 2 is "second". It joins the queue
  // behind what was already waiting.
  auto released = release_held("ada", yal_, 2);
  ASSERT_TRUE(released) << released.error().message;
  ASSERT_EQ(released->size(), 1u);
  EXPECT_EQ((*released)[0].body, "second");
  EXPECT_EQ((*released)[0].index, 2u);
  EXPECT_EQ(held_bodies(), (std::vector<std::string>{"first", "third"}));
  EXPECT_EQ(queued_bodies(), (std::vector<std::string>{"queued before", "second"}));

  // After the release "third" stands at index 2. An index past the end gives an empty list, not an
  // error.
  auto none = release_held("ada", yal_, 3);  // the positions closed up
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  auto discarded = discard_held("ada", yal_, 1);
  ASSERT_TRUE(discarded);
  ASSERT_EQ(discarded->size(), 1u);
  EXPECT_EQ((*discarded)[0].body, "first");
  // No index means all, and only "third" is left by now.
  auto all = release_held("ada", yal_, std::nullopt);
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 1u);
  EXPECT_TRUE(held_bodies().empty());
  auto rows = peek_undelivered("ada", yal_);
  ASSERT_TRUE(rows);
  // The discarded "first" is missing from the queue, which holds the earlier message and the two
  // released ones.
  ASSERT_EQ(rows->size(), 3u);
  EXPECT_EQ((*rows)[2].from_id, "cy") << "the sender id goes with the frame";
  EXPECT_EQ((*rows)[2].body, "third");
  EXPECT_TRUE(fs::exists(perch_at(yal_, "ada")->has_messages));
}

// Listing or taking from an agent that has no spool makes none.
TEST_F(Held, AnAgentWithoutSpoolHoldsNothing) {
  // A missing spool is an empty result, not an error. The last check shows that neither call
  // created the perch on the way.
  auto listed = list_held("nobody-here", yal_);
  ASSERT_TRUE(listed);
  EXPECT_TRUE(listed->empty());
  auto released = release_held("nobody-here", yal_, std::nullopt);
  ASSERT_TRUE(released);
  EXPECT_TRUE(released->empty());
  EXPECT_FALSE(fs::exists(perch_in(yal_, "nobody-here")));
}

TEST_F(Held, CommandsPrintJsonLinesAndFailWhenNothingMatches) {
  // The line break in the body must come out escaped, or one frame would spread over two lines of
  // output.
  hold("bo", "first\nline");
  hold("", "second");
  auto listed = run_yalo({"held", "ada"});
  EXPECT_EQ(listed.code, 0) << listed.err;
  // The creation times cannot be known beforehand, so they are read through the library to build
  // the exact text expected.
  auto frames = list_held("ada", yal_);
  ASSERT_TRUE(frames);
  ASSERT_EQ(frames->size(), 2u);
  // The sender a held frame names is a claim: "claimed_from" says so, and
  // "from_id" keeps it for callers that read that field.
  EXPECT_EQ(listed.out,
            "{\"index\":1,\"claimed_from\":\"bo\",\"from_id\":\"bo\",\"body\":\"first\\nline\",\"created_at\":" +
                std::to_string((*frames)[0].created_at) +
                "}\n{\"index\":2,\"claimed_from\":\"\",\"from_id\":\"\",\"body\":\"second\",\"created_at\":" +
                std::to_string((*frames)[1].created_at) + "}\n");

  auto released = run_yalo({"release", "ada", "2"});
  EXPECT_EQ(released.code, 0) << released.err;
  EXPECT_NE(released.out.find("\"body\":\"second\""), std::string::npos) << released.out;
  // The notice goes to stderr, which leaves stdout to the JSON lines.
  EXPECT_NE(released.err.find("RELEASED:ada 1 held frame(s) into the queue; their senders are unverified"),
            std::string::npos)
      << released.err;
  EXPECT_EQ(queued_bodies(), (std::vector<std::string>{"second"}));

  // Only one frame is still held, at index 1, so the same command now matches nothing and must
  // fail with empty output.
  auto missing = run_yalo({"release", "ada", "2"});
  EXPECT_EQ(missing.code, 1);
  EXPECT_EQ(missing.out, "");
  EXPECT_NE(missing.err.find("no held frame at index 2"), std::string::npos) << missing.err;

  auto discarded = run_yalo({"discard", "ada", "--all"});
  EXPECT_EQ(discarded.code, 0) << discarded.err;
  EXPECT_NE(discarded.out.find("\"body\":\"first\\nline\""), std::string::npos) << discarded.out;
  EXPECT_EQ(discarded.err.find("RELEASED"), std::string::npos) << discarded.err;
  EXPECT_TRUE(held_bodies().empty());
  EXPECT_EQ(queued_bodies(), (std::vector<std::string>{"second"})) << "discarding queues nothing";

  // Taking from an empty table exits with 1, while listing it below is a success with no output.
  auto empty = run_yalo({"discard", "ada", "--all"});
  EXPECT_EQ(empty.code, 1);
  EXPECT_NE(empty.err.find("has no held frame"), std::string::npos) << empty.err;
  auto none_listed = run_yalo({"held", "ada"});
  EXPECT_EQ(none_listed.code, 0);
  EXPECT_EQ(none_listed.out, "");
}

}  // namespace
}  // namespace mav
