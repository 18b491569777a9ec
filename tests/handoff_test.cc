/*
 * Checks which executable a hand-off would go to and what its child would be given. The path
 * starts as JSON: install_path_from_manifest picks a directory out of it, find_installed_yalo adds
 * the file and profile lookups, and handoff_target drops the result when same_file_path says it is
 * the running executable. The tests follow that order, then check the argument list and the
 * environment as plain values without starting a child. Those that touch files build them under
 * the temporary root of TempHome, and links the system cannot make lead to a skip or a left-out
 * check.
 */
#include "common/handoff.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "platform/fs.h"
#include "platform/process.h"
#include "test_support.h"

namespace mav {
namespace {

using testing::TempHome;
using testing::write_file;

// ---- The manifest's path to the install directory --------------------------------

TEST(InstallPathFromManifest, FollowsOnlyTheExactPath) {
  struct Case {
    const char* name;
    const char* manifest;
    // std::nullopt means no install path could be read, which is the expected answer for a wrong
    // shape as well as for a missing key.
    std::optional<std::string> expected;
  };
  // The one accepted shape is plugins, then mav@morrim, then the first array element, then a
  // string installPath. Each refused row breaks a single step of it. There is no falling back to a
  // later entry: with [{"path":"/a"},{"installPath":"/b"}] the answer is nothing, not "/b".
  const std::vector<Case> cases = {
      {"one entry", R"({"plugins":{"mav@morrim":[{"installPath":"/opt/mav"}]}})", "/opt/mav"},
      {"two entries: the first counts",
       R"({"version":2,"plugins":{"other@x":[{"installPath":"/no"}],
           "mav@morrim":[{"installPath":"/first","v":1},{"installPath":"/second"}]}})",
       "/first"},
      {"installPath a number", R"({"plugins":{"mav@morrim":[{"installPath":42}]}})", std::nullopt},
      {"installPath null", R"({"plugins":{"mav@morrim":[{"installPath":null}]}})", std::nullopt},
      {"mav@morrim an object", R"({"plugins":{"mav@morrim":{"installPath":"/opt/mav"}}})", std::nullopt},
      {"empty array", R"({"plugins":{"mav@morrim":[]}})", std::nullopt},
      {"first entry without installPath", R"({"plugins":{"mav@morrim":[{"path":"/a"},{"installPath":"/b"}]}})",
       std::nullopt},
      {"first entry not an object", R"({"plugins":{"mav@morrim":["/opt/mav"]}})", std::nullopt},
      {"another plugin only", R"({"plugins":{"mav@other":[{"installPath":"/opt/mav"}]}})", std::nullopt},
      {"plugins an array", R"({"plugins":[{"mav@morrim":[{"installPath":"/opt/mav"}]}]})", std::nullopt},
      {"no plugins", R"({"mav@morrim":[{"installPath":"/opt/mav"}]})", std::nullopt},
      {"top level an array", R"([{"plugins":{}}])", std::nullopt},
      {"top level a string", R"("plugins")", std::nullopt},
  };
  for (const auto& c : cases) {
    // The parse happens here, so each manifest must be well-formed JSON; malformed text is tried
    // further down through find_installed_yalo. A wrong type must give nullopt and not an
    // exception, which would fail the test.
    EXPECT_EQ(install_path_from_manifest(nlohmann::json::parse(c.manifest)), c.expected) << c.name;
  }
}

// ---- Locating the installed executable -----------------------------------------

class InstalledYalo : public TempHome {
 protected:
  std::filesystem::path manifest() const { return root_ / ".claude" / "plugins" / "installed_plugins.json"; }

  void write_manifest(const std::filesystem::path& install_dir) {
    // The brace count decides the JSON shape: the innermost pair is a key and value, the next
    // makes an object of it, and the third makes an array of one object. With one level fewer,
    // mav@morrim would be an object, which the lookup refuses.
    nlohmann::json doc = {{"plugins", {{"mav@morrim", {{{"installPath", install_dir.string()}}}}}}};
    write_file(manifest(), doc.dump());
  }

  // An install directory holding a stand-in for the agent executable.
  std::filesystem::path install_dir_with_executable() {
    auto dir = root_ / "install";
    // Plain text is enough, because the tests locate and compare this file and do not start it.
    write_file(dir / platform::agent_executable_name(), "stand-in");
    return dir;
  }
};

TEST_F(InstalledYalo, FoundThroughTheManifestInTheProfile) {
  auto dir = install_dir_with_executable();
  write_manifest(dir);
  auto found = find_installed_yalo();
  ASSERT_TRUE(found);
  EXPECT_TRUE(same_file_path(*found, dir / platform::agent_executable_name()));
  EXPECT_EQ(handoff_target(), found);
}

// The failures go step by step: no manifest, a directory without the executable, no directory,
// then text that cannot be used. Each must give an empty result, not an error that stops the
// caller.
TEST_F(InstalledYalo, AbsentWheneverAStepFails) {
  EXPECT_FALSE(find_installed_yalo()) << "no manifest";

  auto empty_dir = root_ / "empty";
  std::filesystem::create_directories(empty_dir);
  write_manifest(empty_dir);
  EXPECT_FALSE(find_installed_yalo()) << "install directory without the executable";
  EXPECT_FALSE(handoff_target());

  write_manifest(root_ / "does-not-exist");
  EXPECT_FALSE(find_installed_yalo()) << "install directory missing";

  auto dir = install_dir_with_executable();
  // The first two texts fail in parsing, one cut short and one empty. The third parses but holds a
  // number where the path should be.
  for (const std::string& text : {std::string("{\"plugins\":"), std::string(""),
                                  std::string(R"({"plugins":{"mav@morrim":[{"installPath":7}]}})")}) {
    write_file(manifest(), text);
    EXPECT_FALSE(find_installed_yalo()) << text;
  }

  // A good manifest is written again and found first, so that the changed USERPROFILE is the only
  // thing that can explain the next failure.
  write_manifest(dir);
  ASSERT_TRUE(find_installed_yalo());
  set_env("USERPROFILE", (root_ / "elsewhere").string());
  EXPECT_FALSE(find_installed_yalo()) << "the manifest belongs to the profile named by USERPROFILE";
}

// The installed executable is named by an absolute path only: a relative
// one would be looked up from the agent's working directory, usually a
// project checkout that may hold a file of that name.
TEST_F(InstalledYalo, OnlyAnAbsoluteInstallPathNamesATarget) {
  auto dir = install_dir_with_executable();
  // With root_ as the working directory and an executable both there and in install, every
  // relative path in the table leads to a real file. "" and "." reach this one, "install" and
  // "./install" the other, so a refusal can come only from the path not being absolute.
  write_file(root_ / platform::agent_executable_name(), "stand-in in the working directory");
  auto previous = std::filesystem::current_path();
  std::filesystem::current_path(root_);
  struct Case {
    std::string install_path;
    bool found;
  } cases[] = {
      {"", false}, {".", false}, {"install", false}, {"./install", false}, {dir.string(), true},
  };
  // The loop looks for the reason of each refusal in the trace on stderr, so tracing has to be on
  // before the first lookup.
  set_env("MAV_TRACE", "1");
  for (const auto& c : cases) {
    nlohmann::json doc = {{"plugins", {{"mav@morrim", {{{"installPath", c.install_path}}}}}}};
    write_file(manifest(), doc.dump());
    ::testing::internal::CaptureStderr();
    auto found = find_installed_yalo();
    auto err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(found.has_value(), c.found) << '"' << c.install_path << '"';
    if (!c.found) {
      EXPECT_NE(err.find("[HANDOFF] no hand-off target: installPath \"" + c.install_path + "\" is not an absolute path"),
                std::string::npos)
          << err;
    }
  }
  // The working directory belongs to the whole process, so leaving it changed would carry over
  // into later tests.
  std::filesystem::current_path(previous);
}

TEST_F(InstalledYalo, NoHandoffToTheRunningExecutable) {
  auto running = platform::current_executable();
  ASSERT_TRUE(running);
  auto dir = root_ / "linked";
  std::filesystem::create_directories(dir);
  std::error_code ec;
  // The link gives the running program a second path, so comparing the path text alone would miss
  // that both are one file.
  std::filesystem::create_symlink(*running, dir / platform::agent_executable_name(), ec);
  if (ec) GTEST_SKIP() << "symbolic links unavailable: " << ec.message();
  write_manifest(dir);
  // The lookup itself must succeed here; otherwise the empty hand-off target below would prove
  // nothing about the comparison with the running executable.
  ASSERT_TRUE(find_installed_yalo());
  EXPECT_FALSE(handoff_target());
}

// ---- Same file ---------------------------------------------------------------------

class SameFilePath : public TempHome {};

TEST_F(SameFilePath, SpellingsLinksAndStrangers) {
  auto dir = root_ / "d";
  write_file(dir / "f", "1");
  write_file(dir / "g", "2");
  auto f = dir / "f";
  // Neither this file nor its directory is ever made, so paths to it can be compared only by their
  // spelling.
  auto ghost = root_ / "nowhere" / "f";
  const std::string sep(1, platform::path_separator());

  struct Case {
    const char* name;
    std::filesystem::path a, b;
    bool same;
  };
  // For a missing file, repeated separators and "." still count as the same spelling, but ".."
  // does not: nowhere/../nowhere/f differs from nowhere/f. An existing file is matched through
  // ".." as well, since there the file itself can be looked up.
  const std::vector<Case> cases = {
      {"identical", f, f, true},
      {"repeated separators and ./", f, std::filesystem::path(dir.string() + sep + sep + "." + sep + "f"), true},
      {"equal spelling of a missing file", ghost,
       std::filesystem::path((root_ / "nowhere").string() + sep + "." + sep + sep + "f"), true},
      {"through ..", f, dir / ".." / "d" / "f", true},
      {"different files", f, dir / "g", false},
      {"one side missing", f, ghost, false},
      {"missing, other spelling", ghost, root_ / "nowhere" / ".." / "nowhere" / "f", false},
      {"file and its directory", f, dir, false},
  };
  std::vector<Case> all = cases;
  // Relative to the working directory, when there is a relative way there.
  if (auto relative = std::filesystem::relative(f); !relative.empty()) all.push_back({"relative", relative, f, true});
  for (const auto& c : all) {
    EXPECT_EQ(same_file_path(c.a, c.b), c.same) << c.name << ": " << c.a << " vs " << c.b;
    // The answer must not depend on which side is the missing file, the link or the relative path.
    EXPECT_EQ(same_file_path(c.b, c.a), c.same) << c.name << " (swapped)";
  }

  std::error_code ec;
  std::filesystem::create_symlink(f, dir / "link", ec);
  if (ec) GTEST_SKIP() << "symbolic links unavailable: " << ec.message();
  EXPECT_TRUE(same_file_path(dir / "link", f));
  EXPECT_FALSE(same_file_path(dir / "link", dir / "g"));
  // With the target gone neither path exists and their spellings differ, so nothing is left to
  // match them by.
  std::filesystem::remove(f);
  EXPECT_FALSE(same_file_path(dir / "link", f)) << "a dangling link resolves to nothing";
}

// What handoff_target compares: the running executable against other ways
// of reaching it, and against a copy of it.
TEST_F(SameFilePath, TheRunningExecutableThroughLinksAndLetterCaseButNotACopy) {
  auto running = platform::current_executable();
  ASSERT_TRUE(running);
  auto copy = root_ / "copy" / running->filename();
  std::filesystem::create_directories(copy.parent_path());
  // The copy has the same name and the same bytes, so a comparison by name or content would
  // wrongly call it the running executable.
  std::filesystem::copy_file(*running, copy);
  EXPECT_FALSE(same_file_path(*running, copy));

  auto upper = running->filename().string();
  std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
  auto respelt = running->parent_path() / upper;
  // On a file system that tells letter case apart, the upper-case name normally does not exist and
  // the check is passed over. It is also passed over when the name has no lower-case letters, as
  // both paths are then equal.
  if (respelt != *running && std::filesystem::exists(respelt)) {
    EXPECT_TRUE(same_file_path(*running, respelt)) << "file names here ignore letter case";
  }

  std::error_code ec;
  std::filesystem::create_hard_link(copy, root_ / "hard-to-copy", ec);
  if (!ec) {
    // A hard link is a second name for one file, so it matches the copy it was made from and still
    // not the running executable.
    EXPECT_TRUE(same_file_path(root_ / "hard-to-copy", copy));
    EXPECT_FALSE(same_file_path(root_ / "hard-to-copy", *running));
  }
  // Wine reaches the temporary directory and the build through two drives
  // (C: and Z:) with two volume serial numbers, although one Linux file
  // system holds both; a link between them is no test of one volume.
  auto temp_volume = platform::file_signature(root_);
  auto exe_volume = platform::file_signature(running->parent_path());
  std::filesystem::create_hard_link(*running, root_ / "hard", ec);
  // Each condition can fail on a healthy system: the link may be refused, a signature may be
  // unavailable, or the volumes may differ. The check is then left out without failing the test.
  if (!ec && temp_volume && exe_volume && temp_volume->volume == exe_volume->volume) {
    EXPECT_TRUE(same_file_path(root_ / "hard", *running));
  }
  std::filesystem::create_directory_symlink(running->parent_path(), root_ / "dir-link", ec);
  if (ec) GTEST_SKIP() << "symbolic links unavailable: " << ec.message();
  // The link sits in the middle of the path here and the last part is an ordinary name, so
  // resolving only the final component would not be enough.
  EXPECT_TRUE(same_file_path(root_ / "dir-link" / running->filename(), *running));
  EXPECT_FALSE(same_file_path(root_ / "dir-link" / running->filename(), copy));
}

// ---- The child's arguments and environment ----------------------------------------

TEST(HandOff, ArgumentsFollowTheMode) {
  EXPECT_EQ(handoff_args("a", true, false), (std::vector<std::string>{"poll", "a", "listen", "--live"}));
  // With both flags true the last one wins and --live is left out; with neither, no mode option is
  // added.
  EXPECT_EQ(handoff_args("a", true, true), (std::vector<std::string>{"poll", "a", "listen", "--psyche"}));
  EXPECT_EQ(handoff_args("a", false, true), (std::vector<std::string>{"poll", "a", "listen", "--psyche"}));
  EXPECT_EQ(handoff_args("a", false, false), (std::vector<std::string>{"poll", "a", "listen"}));
}

TEST(HandOff, EnvironmentReplacesMarkersAndSettingsInAnyCaseAndAppendsThemInOrder) {
  // Names are matched whole and without regard to case: yalo_handoff_child goes, while
  // YALO_HANDOFF_CHILD_EXTRA, which only begins the same way, stays.
  EnvironmentList current = {{"PATH", "/bin"},
                             {"yalo_handoff_child", "0"},
                             {"HOME", "/h"},
                             {"Mav_Trampoline_Guard", "x"},
                             {"YALO_HANDOFF_CHILD_EXTRA", "kept"},
                             {"yalo_session_id", "inherited"},
                             {"YALO_HANDOFF_TRIGGER_MS", "5"},
                             {"Yalo_Handoff_Mode", "old"},
                             {"YALO_HANDOFF_POLL_MS", "7"}};
  // The kept variables hold their old order and the markers follow with fresh values, so the
  // inherited guard "x" comes out as "1".
  EnvironmentList markers = {{"PATH", "/bin"},
                             {"HOME", "/h"},
                             {"YALO_HANDOFF_CHILD_EXTRA", "kept"},
                             {"YALO_HANDOFF_CHILD", "1"},
                             {"MAV_TRAMPOLINE_GUARD", "1"}};
  struct Case {
    HandoffSettings settings;
    EnvironmentList settings_variables;
  } cases[] = {
      {{"s-1", "msg", 100, 1500, std::nullopt},
       {{"YALO_SESSION_ID", "s-1"},
        {"YALO_HANDOFF_MODE", "msg"},
        {"YALO_HANDOFF_POLL_MS", "100"},
        {"YALO_HANDOFF_TRIGGER_MS", "1500"}}},
      // Without a trigger no inherited time left reaches the child.
      {{"s-2", "", 500, std::nullopt, std::nullopt},
       {{"YALO_SESSION_ID", "s-2"}, {"YALO_HANDOFF_MODE", ""}, {"YALO_HANDOFF_POLL_MS", "500"}}},
  };
  for (const auto& c : cases) {
    // The settings come after the markers, and comparing whole lists checks order and duplicates
    // too. In the second case the inherited trigger of 5 must be gone although nothing replaces
    // it, while the empty mode is still written.
    auto expected = markers;
    expected.insert(expected.end(), c.settings_variables.begin(), c.settings_variables.end());
    EXPECT_EQ(handoff_environment(current, c.settings), expected) << c.settings.session_id;
  }
}

// Only the marker the hand-off itself writes makes a hand-off child: an
// inherited YALO_HANDOFF_CHILD (which only turns off the duplicate check), a
// variant in other letters or another value do not.
}  // namespace
}  // namespace mav
