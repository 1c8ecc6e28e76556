// The deadline of the public engine operation a thread is running, checked by long loops
// and lock waits deep inside the storage engines, and the lowering of the priority of a
// thread whose operation runs longer than a configured time.
#pragma once

#include <cstdint>

#include "engine/dictionary/krsrBaseServerEngine.h"
#include "engine/storage/krsrTypes.h"

namespace kr {

// No deadline. Its low half is 4294967295, the value the 32-bit view reports for it.
inline constexpr uint64_t krNoDeadline = UINT64_MAX;
// SavedPriority when no priority is saved.
inline constexpr int32_t krNoSavedPriority = INT32_MIN;

// One per thread, zero when the thread starts; only this unit changes it (tests read it).
struct TkrThreadDeadline {
  // Tick at which the running operation must end; krNoDeadline for none; 0 (never armed)
  // counts as passed for krTimeoutCheck and as no deadline for krTimeoutRemaining.
  uint64_t Deadline = 0;
  // Nested engine calls that keep the outer deadline.
  int32_t NestDepth = 0;
  // Tick of the last call of the thread's idle callback.
  uint64_t LastIdleTick = 0;
  // Set from another thread (the session's activity lock) to end the running operation.
  TkrThreadCancelFlag Aborted{0};
  int32_t ReductionNesting = 0;
  bool ReductionPending = false;
  uint64_t ReductionDue = 0;
  int32_t SavedPriority = krNoSavedPriority;
  // The priority a due reduction applies: always the normal level here.
  int32_t ReducedPriority = 0;
};

// The calling thread's deadline state.
TkrThreadDeadline& krThreadDeadline();
// Puts the calling thread's state back to that of a fresh thread (for tests).
void krResetThreadDeadline();

// Arms the deadline now (os::GetDeadlineTickCount64) + timeout (0: none) when force is set or no
// outer operation keeps its deadline; otherwise leaves the outer deadline as it is.
void krTimeoutStart(uint32_t timeout, bool force = false);
void krTimeoutNestEnter();
// Below 0 raises an assertion failure naming this unit.
void krTimeoutNestLeave();
// Raises EkrServerException 15461 when the operation was aborted, its deadline has
// passed or fewer than 10 ms remain; calls the thread's idle callback at most once a
// second and applies a due priority reduction.
void krTimeoutCheck();
// Milliseconds a wait may last: 1 when aborted or the deadline is reached, 0 when there is
// no deadline, else what remains (at most INT32_MAX).
int32_t krTimeoutRemaining();
// The low half of the deadline.
uint32_t krTimeoutDeadline();
// The address of the calling thread's abort byte.
TkrThreadCancelFlag* krTimeoutAbortFlag();

// A bracket within which the thread's priority drops to the reduced level once timeout ms
// have passed (0 and 4294967295: never). Brackets nest; the outermost one counts.
void krPriorityReductionEnter(uint32_t timeout);
void krPriorityReductionLeave();

// Installs the nesting and abort-flag hooks of the abstract server interface; the
// finalization puts the defaults back. Both act once however often they are called.
void krsrTimeoutHandling_Initialize();
void krsrTimeoutHandling_Finalize();

}  // namespace kr
