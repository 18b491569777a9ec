/*
 * Checks how pulses are added to, loaded from and saved to an agent's JSON pulse file, by
 * comparing exact bytes on disk and the entries read back. Tests put raw text in place with
 * write_file or build it through add_pulse, then look at the result with read_file and
 * load_pulses. Adding and loading treat the file differently: load_pulses yields just the usable
 * elements, while add_pulse carries the unusable ones of a readable array along. Within one test
 * the file on disk outlives each loop pass, so table-driven cases overwrite it and clear leftovers
 * that would change the next outcome.
 */
#include "yalo/pulse_file.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/perch.h"
#include "common/yalorium.h"
#include "platform/fs.h"
#include "pulse_fixture.h"
#include "test_shortcuts.h"
#include "test_support.h"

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

// ---- Adding pulses ----------------------------------------------------------------

TEST_F(Pulses, AddToANewAgentWritesTheIndentedLayout) {
  // Nothing has made the directory yet, so the add below has to create it as well as the file.
  ASSERT_FALSE(fs::exists(home_ / kPulsesName));
  ASSERT_TRUE(add_pulse("ada", 5, "startup-scan-fire-me"));
  EXPECT_EQ(pulse_file_path("ada"), file());
  EXPECT_EQ(read_file(file()),
            "[\n"
            "  {\n"
            "    \"epoch\": 5,\n"
            "    \"message\": \"startup-scan-fire-me\",\n"
            "    \"purpose\": \"startup-scan-fire-me\"\n"
            "  }\n"
            "]");
  // The temporary and lock names are derived from the pulse file's own path, so a path built from
  // the directory and the id must lead to the same sidecars that add_pulse used.
  const auto pulse_file = pulse_file_in(home_ / kPulsesName, "ada").value();
  EXPECT_FALSE(fs::exists(pulse_temp_path(pulse_file))) << "the temporary file was renamed away";
  EXPECT_TRUE(fs::exists(pulse_lock_path(pulse_file))) << "writers meet on the sidecar lock";
}

// What add_pulse makes of each existing file content. Text that is no array
// of pulses is replaced, and kept aside beside the file (an empty file has
// nothing to keep).
TEST_F(Pulses, AddKeepsAnArrayAndReplacesAnythingElse) {
  // The second and third elements can never fire (the epoch is a string, 42 is no object), yet an
  // add must not drop them. The first puts "message" before "epoch" to show that member order
  // survives the reprint.
  const std::string kept_verbatim =
      R"([{"message":"m1","epoch":1,"purpose":"p1","extra":{"z":1,"a":[true,null]}},)"
      R"({"epoch":"5","message":"kept although unusable"}, 42])";
  const std::string kept_expected =
      "[\n"
      "  {\n"
      "    \"message\": \"m1\",\n"
      "    \"epoch\": 1,\n"
      "    \"purpose\": \"p1\",\n"
      "    \"extra\": {\n"
      "      \"z\": 1,\n"
      "      \"a\": [\n"
      "        true,\n"
      "        null\n"
      "      ]\n"
      "    }\n"
      "  },\n"
      "  {\n"
      "    \"epoch\": \"5\",\n"
      "    \"message\": \"kept although unusable\"\n"
      "  },\n"
      "  42,\n"
      "  {\n"
      "    \"epoch\": 7,\n"
      "    \"message\": \"new\",\n"
      "    \"purpose\": \"new\"\n"
      "  }\n"
      "]";
  struct Case {
    const char* name;
    std::string before;
    std::string after;
    // True when the old text must turn up unchanged in the aside file; false when no such file may
    // appear.
    bool kept_aside;
  };
  const std::vector<Case> cases = {
      {"empty array", "[]", one_pulse_text(7, "new"), false},
      {"elements keep their members, order and oddities", kept_verbatim, kept_expected, false},
      {"an object, not an array", "{}", one_pulse_text(7, "new"), true},
      {"not JSON", "[{\"epoch\": 1,", one_pulse_text(7, "new"), true},
      {"empty file", "", one_pulse_text(7, "new"), false},
      {"invalid UTF-8", "[{\"epoch\": 1, \"message\": \"\xC3\x28\"}]", one_pulse_text(7, "new"), true},
  };
  const auto aside = malformed_aside_path(file(), 1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Frees number 1 again. Without this the second malformed case would go to the next number,
    // and the checks on `aside` would look at the text of an earlier case.
    fs::remove(aside);
    write_file(file(), c.before);
    ASSERT_TRUE(add_pulse("ada", 7, "new"));
    EXPECT_EQ(read_file(file()), c.after);
    EXPECT_EQ(fs::exists(aside), c.kept_aside);
    if (c.kept_aside) {
      EXPECT_EQ(read_file(aside), c.before);
    }
  }
}

// Each malformed text is kept in a file of its own: a second one set aside
// does not replace the first.
TEST_F(Pulses, MalformedFilesAreKeptAsideEachInItsOwnFile) {
  const std::vector<std::string> texts = {"{\"first\": 1}", "not json", "[{\"third\""};
  for (const auto& text : texts) {
    write_file(file(), text);
    ASSERT_TRUE(add_pulse("ada", 7, "new"));
  }
  EXPECT_EQ(read_file(malformed_aside_path(file(), 1)), texts[0]);
  // The suffix is spelt out here instead of asking malformed_aside_path, which pins the name on
  // disk. The += appends to a copy of the path without adding a separator.
  EXPECT_EQ(read_file(fs::path(file()) += ".malformed-2"), texts[1]);
  EXPECT_EQ(read_file(fs::path(file()) += ".malformed-3"), texts[2]);
  EXPECT_EQ(load_pulses(file()).entries, (Entries{{7, "new"}}));
}

// Entries are neither sorted by epoch nor merged when equal: 10, -3, 10 stays in that order, with
// both equal pulses present.
TEST_F(Pulses, AddAppendsInCallOrderWithRepeatsAndNegativeEpochs) {
  ASSERT_TRUE(add_pulse("ada", 10, "same"));
  ASSERT_TRUE(add_pulse("ada", -3, "same"));
  ASSERT_TRUE(add_pulse("ada", 10, "same"));
  EXPECT_EQ(load_pulses(file()).entries, (Entries{{10, "same"}, {-3, "same"}, {10, "same"}}));
}

TEST_F(Pulses, BadIdsAreRefusedBeforeAnythingIsCreated) {
  // The last id is a single NUL byte. It needs the explicit length, because a plain "\0" literal
  // would convert to an empty string and repeat the first case.
  for (const std::string& id : Strings{"", ".", "..", "../x", "a/b", "a\\b", "a\nb", std::string("\0", 1)}) {
    SCOPED_TRACE(::testing::PrintToString(id));
    EXPECT_THROW((void)pulse_file_path(id), FatalError);
    EXPECT_THROW((void)add_pulse(id, 1, "x"), FatalError);
    // The home directory itself must still be absent, so the id has to be checked before any
    // directory is made.
    EXPECT_FALSE(fs::exists(home_));
  }
}

// ---- Loading ----------------------------------------------------------------------

TEST_F(Pulses, LoadOfMissingEmptyAndMalformedFiles) {
  auto missing = load_pulses(file());
  EXPECT_TRUE(missing.entries.empty());
  // An absent signature is what tells a missing file from one that exists but holds no usable
  // pulse; both give empty entries.
  EXPECT_FALSE(missing.modified.has_value());

  for (const std::string text : {"[]", "{}", "not json", "", "\xFF\xFE"}) {
    SCOPED_TRACE(::testing::PrintToString(text));
    write_file(file(), text);
    auto loaded = load_pulses(file());
    EXPECT_TRUE(loaded.entries.empty());
    EXPECT_EQ(loaded.modified, platform::file_signature(file())) << "an existing file always has its time";
  }
}

// One array element as JSON text, without the surrounding brackets, and the entry loading must
// make of it; nullopt means the element is skipped.
struct ElementCase {
  const char* json;
  std::optional<PulseEntry> entry;
};

// Shared by the two loading tests, one taking the elements singly and one all together. An epoch
// must be written as an integer that fits int64: 9223372036854775807 is taken and
// 9223372036854775808 is not, and 5.0 and 1e3 are refused although their values are whole.
const std::vector<ElementCase>& element_cases() {
  static const std::vector<ElementCase> cases = {
      {R"({"epoch":5,"message":"m"})", PulseEntry{5, "m"}},
      {R"({"message":"m","epoch":-1})", PulseEntry{-1, "m"}},
      {R"({"epoch":0,"message":""})", PulseEntry{0, ""}},
      {R"({"epoch":9223372036854775807,"message":"max"})", PulseEntry{INT64_MAX, "max"}},
      {R"({"epoch":-9223372036854775808,"message":"min"})", PulseEntry{INT64_MIN, "min"}},
      {R"({"epoch":5,"message":"m","purpose":"other","x":[]})", PulseEntry{5, "m"}},
      {R"({"epoch":5.5,"message":"m"})", std::nullopt},
      {R"({"epoch":5.0,"message":"m"})", std::nullopt},
      {R"({"epoch":1e3,"message":"m"})", std::nullopt},
      {R"({"epoch":"5","message":"m"})", std::nullopt},
      {R"({"epoch":9223372036854775808,"message":"m"})", std::nullopt},
      {R"({"epoch":-9223372036854775809,"message":"m"})", std::nullopt},
      {R"({"epoch":18446744073709551616,"message":"m"})", std::nullopt},
      {R"({"epoch":true,"message":"m"})", std::nullopt},
      {R"({"epoch":null,"message":"m"})", std::nullopt},
      {R"({"epoch":5})", std::nullopt},
      {R"({"message":"m"})", std::nullopt},
      {R"({"epoch":5,"message":7})", std::nullopt},
      {R"({"epoch":5,"message":null})", std::nullopt},
      {R"({"epoch":5,"message":["m"]})", std::nullopt},
      {R"(42)", std::nullopt},
      {R"("text")", std::nullopt},
      {R"([5,"m"])", std::nullopt},
      {R"(null)", std::nullopt},
  };
  return cases;
}

TEST_F(Pulses, LoadTakesOnlyWellFormedElements) {
  for (const auto& c : element_cases()) {
    SCOPED_TRACE(c.json);
    write_file(file(), std::string("[") + c.json + "]");
    auto entries = load_pulses(file()).entries;
    if (c.entry) {
      EXPECT_EQ(entries, Entries{*c.entry});
    } else {
      EXPECT_TRUE(entries.empty());
    }
  }
}

// Unusable elements are skipped without disturbing their neighbours.
TEST_F(Pulses, LoadKeepsFileOrderAcrossSkippedElements) {
  std::string text = "[";
  Entries expected;
  for (const auto& c : element_cases()) {
    // The text is just "[" (size 1) before the first element, which therefore gets no comma in
    // front.
    if (text.size() > 1) text += ",";
    text += c.json;
    if (c.entry) expected.push_back(*c.entry);
  }
  write_file(file(), text + "]");
  EXPECT_EQ(load_pulses(file()).entries, expected);
}

// ---- Saving ------------------------------------------------------------------------

TEST_F(Pulses, SavingNothingWritesTwoBytes) {
  // Gives the save a file with content to replace, so leftover bytes of the old text would show.
  ASSERT_TRUE(add_pulse("ada", 1, "gone"));
  ASSERT_TRUE(save_pulses(file(), {}));
  EXPECT_EQ(read_file(file()), "[]");
}

TEST_F(Pulses, SaveWritesEpochAndMessageOnlyWithJsonEscapes) {
  ASSERT_TRUE(add_pulse("ada", 1, "a"));
  ASSERT_TRUE(add_pulse("ada", -2, "b \"q\" \\ \n \x01 \xC3\xBC"));
  auto loaded = load_pulses(file());
  // A PulseEntry has no purpose to hand back, so the "purpose" members that add_pulse wrote are
  // gone after a load and save.
  ASSERT_TRUE(save_pulses(file(), loaded.entries));
  EXPECT_EQ(read_file(file()),
            "[\n"
            "  {\n"
            "    \"epoch\": 1,\n"
            "    \"message\": \"a\"\n"
            "  },\n"
            "  {\n"
            "    \"epoch\": -2,\n"
            "    \"message\": \"b \\\"q\\\" \\\\ \\n \\u0001 \xC3\xBC\"\n"
            "  }\n"
            "]");
  EXPECT_EQ(load_pulses(file()).entries, loaded.entries);
}

// Found by fuzzing: add_pulse prints every element it keeps, printing recurses
// once per level of nesting, and a file nested a million levels deep
// overflowed the stack of `yalo pulse`. Past 128 levels a file is malformed:
// loading takes nothing from it and adding replaces it.
TEST_F(Pulses, FileNestedTooDeeplyIsMalformed) {
  struct Case {
    std::size_t levels;  // the file's array and the arrays nested in it
    bool kept;
  };
  // 128 and 129 sit on either side of the limit; the million levels would exhaust the stack if the
  // text were handled recursively before its depth was checked.
  for (const auto& c : {Case{128, true}, Case{129, false}, Case{1000000, false}}) {
    SCOPED_TRACE(c.levels);
    // The file's own array is the first level, so the element adds levels - 1: for 128 it is 127
    // opening brackets followed by 127 closing ones.
    const std::string element = std::string(c.levels - 1, '[') + std::string(c.levels - 1, ']');
    write_file(file(), R"([{"epoch":5,"message":"m"},)" + element + "]");
    // Past the limit even the well-formed pulse in front of the deep element is lost, because the
    // file is judged as a whole and not element by element.
    EXPECT_EQ(load_pulses(file()).entries, (c.kept ? Entries{{5, "m"}} : Entries{}));

    ASSERT_TRUE(add_pulse("ada", 7, "new"));
    if (c.kept) {
      auto text = read_file(file());
      // The input has no space after the colon, so finding one shows that the kept element was
      // reprinted, deep neighbour included, and not copied as raw text.
      EXPECT_NE(text.find(R"("message": "m")"), std::string::npos);
      EXPECT_EQ(load_pulses(file()).entries, (Entries{{5, "m"}, {7, "new"}}));
    } else {
      EXPECT_EQ(read_file(file()), one_pulse_text(7, "new"));
    }
  }
  // Brackets inside strings are text, not nesting.
  const std::string brackets(200, '[');
  // The 200 brackets would exceed the limit of 128 if they were counted. The message then ends in
  // an escaped quote and an escaped backslash: the first must not end the string, and the second
  // must not hide the real closing quote after it.
  write_file(file(), R"([{"epoch":5,"message":")" + brackets + R"(\"\\"}])");
  EXPECT_EQ(load_pulses(file()).entries, (Entries{{5, brackets + "\"\\"}}));
}

}  // namespace
}  // namespace mav
