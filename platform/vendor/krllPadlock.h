// The padlock: a recursive lock that one thread holds at a time.
#pragma once

#include <atomic>
#include <cstdint>

namespace kr {

class TkrPadlock {
 public:
  TkrPadlock() = default;
  TkrPadlock(const TkrPadlock&) = delete;
  TkrPadlock& operator=(const TkrPadlock&) = delete;

  // Waits until the padlock is free or held by the calling thread, then holds it once more.
  void Lock() {
    if (LockedByCurrentThread()) {
      ++depth_;
      return;
    }
    uint32_t expected = kFree;
    if (!state_.compare_exchange_strong(expected, kHeld, std::memory_order_acquire,
                                        std::memory_order_relaxed))
      Wait(expected);
    Own();
  }
  // Like Lock, giving up after timeoutMs (0: at once); answers whether it holds it now.
  bool TryLock(uint32_t timeoutMs = 0);
  // Gives up one hold; the padlock is free after as many Unlocks as Locks. Unlocking a
  // padlock the thread does not hold is an assertion failure.
  void Unlock() {
    if (!LockedByCurrentThread()) NotHeld();
    if (--depth_ > 0) return;
    owner_.store(nullptr, std::memory_order_relaxed);
    if (state_.exchange(kFree, std::memory_order_release) == kContended) WakeOne();
  }

  bool LockedByCurrentThread() const noexcept {
    return owner_.load(std::memory_order_relaxed) == ThreadTag();
  }
  // The number of holds of the owning thread as seen by the calling thread (0 when it does
  // not hold the padlock).
  int32_t LockCount() const noexcept { return LockedByCurrentThread() ? depth_ : 0; }

 private:
  // The state word: free, held with no thread asleep on it, held with threads that may be
  // asleep on it (the one that frees it wakes one of them).
  static constexpr uint32_t kFree = 0, kHeld = 1, kContended = 2;

  // A per-thread address: which thread holds the padlock, without a call to ask.
  static const void* ThreadTag() noexcept {
    static thread_local const char tag = 0;
    return &tag;
  }
  void Own() noexcept {
    owner_.store(ThreadTag(), std::memory_order_relaxed);
    depth_ = 1;
  }
  // The slow roads: sleeping until the state word frees (giving up at the deadline when it
  // has one, in milliseconds from now), waking a sleeper, an Unlock without a hold.
  bool Wait(uint32_t seen, int64_t timeoutMs = -1);
  void WakeOne() noexcept;
  [[noreturn]] static void NotHeld();

  std::atomic<uint32_t> state_{kFree};
  std::atomic<const void*> owner_{nullptr};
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
