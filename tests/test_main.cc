#include <gtest/gtest.h>

#include "leak_check.h"
#include "platform/platform.h"

int main(int argc, char** argv) {
  mav::platform::use_binary_stdio();
  testing::InitGoogleTest(&argc, argv);
  mav::exit_after_tests(RUN_ALL_TESTS());
}
