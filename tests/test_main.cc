#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include "platform/platform.h"

int main(int argc, char** argv) {
  mav::platform::use_binary_stdio();
  testing::InitGoogleTest(&argc, argv);
  int rc = RUN_ALL_TESTS();
  // Agents started on detached threads may still run; end without static
  // destructors so they never meet a half-destroyed runtime.
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(rc);
}
