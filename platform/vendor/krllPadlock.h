// The padlock: a recursive lock that one thread holds at a time.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>

namespace kr {

class TkrPadlock {
 public:
  TkrPadlock() = default;
  TkrPadlock(const TkrPadlock&) = delete;
  TkrPadlock& operator=(const TkrPadlock&) = delete;

  // Waits until the padlock is free or held by the calling thread, then holds it once more.
  void Lock();
  // Like Lock, giving up after timeoutMs (0: at once); answers whether it holds it now.
  bool TryLock(uint32_t timeoutMs = 0);
  // Gives up one hold; the padlock is free after as many Unlocks as Locks. Unlocking a
  // padlock the thread does not hold is an assertion failure.
  void Unlock();

  bool LockedByCurrentThread() const noexcept {
    return owner_.load(std::memory_order_relaxed) == std::this_thread::get_id();
  }
  // The number of holds of the owning thread as seen by the calling thread (0 when it does
  // not hold the padlock).
  int32_t LockCount() const noexcept { return LockedByCurrentThread() ? depth_ : 0; }

 private:
  std::timed_mutex mutex_;
  std::atomic<std::thread::id> owner_{};
  int32_t depth_ = 0;
};

// Holds a padlock for a scope.
class TkrPadlockGuard {
 public:
  explicit TkrPadlockGuard(TkrPadlock& padlock) : padlock_(padlock) { padlock_.Lock(); }
  ~TkrPadlockGuard() { padlock_.Unlock(); }
  TkrPadlockGuard(const TkrPadlockGuard&) = delete;
  TkrPadlockGuard& operator=(const TkrPadlockGuard&) = delete;

 private:
  TkrPadlock& padlock_;
};

}  // namespace kr
