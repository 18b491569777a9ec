// What both systems' pollers share: the deadline, kept exactly or loosely,
// and the wait on the listening socket alone when nothing is watched.
#include "platform/poller.h"

#include <algorithm>
#include <thread>

#include "platform/net.h"

namespace mav::platform {

void Poller::add_listener(const Socket& listening) { listening_ = &listening; }

Woke Poller::wait(std::chrono::steady_clock::time_point deadline, Exactness exactness) {
  using Clock = std::chrono::steady_clock;
  using namespace std::chrono_literals;
  for (;;) {
    const auto left = std::max<Clock::duration>(deadline - Clock::now(), Clock::duration::zero());
    // An exact wait longer than 2 ms stops short by a five-hundredth, more
    // than the system may add to it, and a second one, too short to be late
    // by much, reaches the deadline.
    const auto step = exactness == Exactness::kExact && left > 2ms ? left - left / 500 : left;
    Woke woke = wait_once(step);
    if (!woke.none()) {
      // A source ready at the deadline does not hide it: the loop's work of
      // the deadline is done even while changes keep coming.
      if (Clock::now() >= deadline) woke.add(Source::kDeadline);
      return woke;
    }
    if (step == left) return Woke(Source::kDeadline);
  }
}

Woke Poller::wait_once(std::chrono::nanoseconds timeout) {
  if (watching()) return wait_watched(timeout);
  if (listening_ == nullptr || !listening_->valid()) {
    std::this_thread::sleep_for(timeout);
    return {};
  }
  switch (listening_->wait_readable_for(timeout)) {
    case WaitOutcome::kReady:
      return Woke(Source::kListener);
    case WaitOutcome::kError:
      return Woke(Source::kError);
    case WaitOutcome::kTimeout:
      break;
  }
  return {};
}

}  // namespace mav::platform
