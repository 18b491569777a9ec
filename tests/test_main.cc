#include <gtest/gtest.h>

#include "leak_check.h"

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
  if (rc == 0 && mav::run_leak_check() != 0) rc = 1;
  std::_Exit(rc);
}
