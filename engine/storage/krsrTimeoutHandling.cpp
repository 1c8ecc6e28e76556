#include "engine/storage/krsrTimeoutHandling.h"

#include <limits>

#include "platform/os/Threads.h"
#include "platform/rtl/System.h"
#include "platform/vendor/krllThreadIdle.h"

namespace kr {

namespace {

thread_local TkrThreadDeadline tDeadline;

bool gHooksInstalled = false;

[[noreturn]] void RaiseTimeout() {
  throw EkrServerException(krErrTimeout);
}

// Lowers the thread's priority when an armed reduction has become due.
void ApplyDueReduction(TkrThreadDeadline& d, uint64_t now) {
  if (d.ReductionPending && d.ReductionDue < now) {
    d.ReductionPending = false;
    d.SavedPriority = os::GetThreadPriority(os::GetCurrentThread());
    os::SetThreadPriority(os::GetCurrentThread(), d.ReducedPriority);
  }
}

}  // namespace

TkrThreadDeadline& krThreadDeadline() {
  return tDeadline;
}

void krResetThreadDeadline() {
  TkrThreadDeadline& d = tDeadline;
  d.Deadline = 0;
  d.NestDepth = 0;
  d.LastIdleTick = 0;
  d.Aborted.store(0);
  d.ReductionNesting = 0;
  d.ReductionPending = false;
  d.ReductionDue = 0;
  d.SavedPriority = krNoSavedPriority;
  d.ReducedPriority = 0;
}

void krTimeoutStart(uint32_t timeout, bool force) {
  TkrThreadDeadline& d = tDeadline;
  if (!force && d.NestDepth >= 1) return;
  // Armed for every public operation, most of which never check it: the cheap clock's
  // reading, never below the precise one's, keeps the start of each from costing a read of
  // the clock device.
  d.Deadline = timeout == 0 ? krNoDeadline : os::GetDeadlineTickCount64() + timeout;
}

void krTimeoutNestEnter() {
  ++tDeadline.NestDepth;
}

void krTimeoutNestLeave() {
  TkrThreadDeadline& d = tDeadline;
  if (--d.NestDepth < 0) {
    d.NestDepth = 0;
    rtl::AssertFailed("krsrTimeoutHandling", "NestDepth >= 0", 211);
  }
}

void krTimeoutCheck() {
  TkrThreadDeadline& d = tDeadline;
  uint64_t now = os::GetTickCount64();
  if (d.LastIdleTick + 1000 < now) {
    krCallThreadIdleCallback();
    now = os::GetTickCount64();
    d.LastIdleTick = now;
  } else if (d.LastIdleTick > now) {
    d.LastIdleTick = now;
  }
  if (d.Aborted.load(std::memory_order_relaxed) != 0) RaiseTimeout();
  if (d.Deadline < now || d.Deadline - now < 10) RaiseTimeout();
  ApplyDueReduction(d, now);
}

int32_t krTimeoutRemaining() {
  TkrThreadDeadline& d = tDeadline;
  if (d.Aborted.load(std::memory_order_relaxed) != 0) return 1;
  if (d.Deadline == krNoDeadline || d.Deadline == 0) return 0;
  const uint64_t now = os::GetTickCount64();
  if (d.Deadline <= now) return 1;
  const uint64_t left = d.Deadline - now;
  const int32_t result = left > static_cast<uint64_t>(std::numeric_limits<int32_t>::max())
                             ? std::numeric_limits<int32_t>::max()
                             : static_cast<int32_t>(left);
  if (result > 1) ApplyDueReduction(d, now);
  return result;
}

uint32_t krTimeoutDeadline() {
  return static_cast<uint32_t>(tDeadline.Deadline);
}

TkrThreadCancelFlag* krTimeoutAbortFlag() {
  return &tDeadline.Aborted;
}

void krPriorityReductionEnter(uint32_t timeout) {
  TkrThreadDeadline& d = tDeadline;
  if (++d.ReductionNesting != 1) return;
  d.SavedPriority = krNoSavedPriority;
  if (timeout != 0 && timeout != 0xFFFFFFFFu) {
    d.ReductionPending = true;
    d.ReductionDue = os::GetTickCount64() + timeout;
  } else {
    d.ReductionPending = false;
    d.ReductionDue = 0;
    d.ReducedPriority = 0;
  }
}

void krPriorityReductionLeave() {
  TkrThreadDeadline& d = tDeadline;
  if (--d.ReductionNesting > 0) return;
  if (!d.ReductionPending && d.SavedPriority != krNoSavedPriority)
    os::SetThreadPriority(os::GetCurrentThread(), d.SavedPriority);
  d.ReductionNesting = 0;
  d.ReductionPending = false;
  d.ReductionDue = 0;
  d.SavedPriority = krNoSavedPriority;
  d.ReducedPriority = 0;
}

namespace {
// A public operation arms the deadline from its object's timeout; nested ones keep the
// outer deadline (krTimeoutStart does that unless forced).
void StartForOperation(uint32_t timeout) {
  krTimeoutStart(timeout);
}
// For work that may also run outside an operation (a filter evaluated by a client): a
// thread whose deadline was never armed has none to pass.
void CheckArmedDeadline() {
  if (tDeadline.Deadline != 0) krTimeoutCheck();
}
}  // namespace

void krsrTimeoutHandling_Initialize() {
  if (gHooksInstalled) return;
  gkrTimeoutNestEnterHook.store(&krTimeoutNestEnter);
  gkrTimeoutNestLeaveHook.store(&krTimeoutNestLeave);
  gkrThreadCancelFlagHook.store(&krTimeoutAbortFlag);
  gkrTimeoutStartHook.store(&StartForOperation);
  gkrTimeoutCheckHook.store(&CheckArmedDeadline);
  gHooksInstalled = true;
}

void krsrTimeoutHandling_Finalize() {
  if (!gHooksInstalled) return;
  krRestoreTimeoutHooks();
  gHooksInstalled = false;
}

}  // namespace kr
