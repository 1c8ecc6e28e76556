#include "platform/vendor/krllPadlock.h"

#include <chrono>

#include "platform/rtl/System.h"

namespace kr {

void TkrPadlock::Lock() {
  if (LockedByCurrentThread()) {
    ++depth_;
    return;
  }
  mutex_.lock();
  owner_.store(std::this_thread::get_id(), std::memory_order_relaxed);
  depth_ = 1;
}

bool TkrPadlock::TryLock(uint32_t timeoutMs) {
  if (LockedByCurrentThread()) {
    ++depth_;
    return true;
  }
  const bool got = timeoutMs == 0 ? mutex_.try_lock()
                                  : mutex_.try_lock_for(std::chrono::milliseconds(timeoutMs));
  if (!got) return false;
  owner_.store(std::this_thread::get_id(), std::memory_order_relaxed);
  depth_ = 1;
  return true;
}

void TkrPadlock::Unlock() {
  RTL_ASSERT("krllPadlock", LockedByCurrentThread());
  if (--depth_ > 0) return;
  owner_.store(std::thread::id(), std::memory_order_relaxed);
  mutex_.unlock();
}

}  // namespace kr
