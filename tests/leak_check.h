// How the test executables end: their agents may still run on detached
// threads, so they end with _Exit (no static destructors for those threads
// to meet), which skips LeakSanitizer's own check at exit. Under
// AddressSanitizer the check is run explicitly; elsewhere it does nothing.
#pragma once

#include <cstdio>
#include <cstdlib>

#if defined(__SANITIZE_ADDRESS__)
extern "C" int __lsan_do_recoverable_leak_check();
#endif

namespace mav {

// Nonzero when leaks were found.
inline int run_leak_check() {
#if defined(__SANITIZE_ADDRESS__)
  return __lsan_do_recoverable_leak_check();
#else
  return 0;
#endif
}

// Ends the process with the tests' result `rc` (1 when they passed but
// leaked), after flushing the standard streams.
[[noreturn]] inline void exit_after_tests(int rc) {
  std::fflush(stdout);
  std::fflush(stderr);
  if (rc == 0 && run_leak_check() != 0) rc = 1;
  std::_Exit(rc);
}

}  // namespace mav
