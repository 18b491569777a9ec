#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "leak_check.h"
#include "platform/env.h"
#include "platform/process.h"

int main(int argc, char** argv) {
  // A child with a chosen exit code, for the tests of how a parent reads one.
  if (auto code = mav::platform::get_env("MAV_TEST_EXIT_WITH")) std::exit(std::stoi(*code));
  mav::platform::use_binary_stdio();
  // Unbuffered, so that a test that crashes still shows how far it got (a
  // pipe's buffer would be lost with it), and a run with no output at all is
  // one that never reached a test (scripts/wine-test.sh).
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  testing::InitGoogleTest(&argc, argv);
  mav::exit_after_tests(RUN_ALL_TESTS());
}
