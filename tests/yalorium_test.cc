#include "common/yalorium.h"

#include <gtest/gtest.h>

#include "platform/platform.h"
#include "test_support.h"

namespace mav {
namespace {

using testing::TempHome;

class Yalorium : public TempHome {};

TEST_F(Yalorium, HomeFromMavHomeIsCreated) {
  EXPECT_EQ(home_dir(), home_);
  EXPECT_TRUE(std::filesystem::is_directory(home_));
}

}  // namespace
}  // namespace mav
