#include "platform/vendor/krllPadlock.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <ctime>

#include "platform/rtl/System.h"

namespace kr {

namespace {

static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t) &&
              std::atomic<uint32_t>::is_always_lock_free);

// Sleeps while the word holds value, at most timeout (none: until woken); wakes early on a
// signal or a spurious wake-up, which the caller's loop absorbs.
void FutexWait(std::atomic<uint32_t>& word, uint32_t value, const timespec* timeout) {
  ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAIT_PRIVATE, value, timeout,
            nullptr, 0);
}

}  // namespace

bool TkrPadlock::TryLock(uint32_t timeoutMs) {
  if (LockedByCurrentThread()) {
    ++depth_;
    return true;
  }
  uint32_t expected = kFree;
  if (!state_.compare_exchange_strong(expected, kHeld, std::memory_order_acquire,
                                      std::memory_order_relaxed) &&
      (timeoutMs == 0 || !Wait(expected, timeoutMs)))
    return false;
  Own();
  return true;
}

bool TkrPadlock::Wait(uint32_t seen, int64_t timeoutMs) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point deadline = timeoutMs < 0
                                         ? Clock::time_point::max()
                                         : Clock::now() + std::chrono::milliseconds(timeoutMs);
  // Whoever sleeps marks the word contended, so that the holder's Unlock wakes a sleeper; a
  // thread that takes the padlock after sleeping keeps the mark, as others may sleep still.
  if (seen != kContended) seen = state_.exchange(kContended, std::memory_order_acquire);
  while (seen != kFree) {
    if (timeoutMs < 0) {
      FutexWait(state_, kContended, nullptr);
    } else {
      const auto left = deadline - Clock::now();
      if (left <= Clock::duration::zero()) return false;
      const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
      const timespec timeout{static_cast<time_t>(ns / 1000000000),
                             static_cast<long>(ns % 1000000000)};
      FutexWait(state_, kContended, &timeout);
    }
    seen = state_.exchange(kContended, std::memory_order_acquire);
  }
  return true;
}

void TkrPadlock::WakeOne() noexcept {
  ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(&state_), FUTEX_WAKE_PRIVATE, 1, nullptr,
            nullptr, 0);
}

void TkrPadlock::NotHeld() {
  rtl::AssertFailed("krllPadlock", "LockedByCurrentThread()", __LINE__);
}

}  // namespace kr
