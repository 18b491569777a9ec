#include "platform/whole_file.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "test_support.h"

namespace mav {
namespace {

namespace fs = std::filesystem;
using platform::Flush;
using testing::read_file;
using testing::write_file;

class WholeFile : public testing::TempHome {
 protected:
  fs::path file() const { return home_ / "data.json"; }
  fs::path temp() const { return home_ / "data.json.tmp"; }
};

TEST_F(WholeFile, ReplacesTheContentAndLeavesNoTemporaryBehind) {
  for (auto flush : {Flush::kNothing, Flush::kContent, Flush::kContentAndRename}) {
    SCOPED_TRACE(static_cast<int>(flush));
    write_file(file(), "old and longer");
    // A stale temporary left by a crash is written over, not appended to.
    write_file(temp(), "stale");
    ASSERT_TRUE(platform::replace_whole_file(file(), temp(), "new", flush));
    EXPECT_EQ(read_file(file()), "new");
    EXPECT_FALSE(fs::exists(temp()));
  }
}

// A temporary that cannot be written leaves the file as it was.
TEST_F(WholeFile, FailedWriteKeepsTheOldContent) {
  write_file(file(), "old");
  auto replaced = platform::replace_whole_file(file(), home_ / "missing" / "data.json.tmp", "new", Flush::kContent);
  EXPECT_FALSE(replaced);
  EXPECT_EQ(read_file(file()), "old");
}

TEST_F(WholeFile, RenameOfAMissingTemporaryIsAnError) {
  write_file(file(), "old");
  EXPECT_FALSE(platform::rename_into_place(temp(), file(), Flush::kContentAndRename));
  EXPECT_EQ(read_file(file()), "old");
}

}  // namespace
}  // namespace mav
