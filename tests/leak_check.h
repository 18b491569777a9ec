// Leak checking for test executables that end with _Exit (their detached
// agent threads may still run, so static destructors must not), which skips
// LeakSanitizer's own check at exit. Under AddressSanitizer this runs it
// explicitly; elsewhere it does nothing.
#pragma once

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

}  // namespace mav
