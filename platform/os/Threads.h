// Threads, waitable objects, clocks and process information with the semantics of the
// Windows calls the engine was written against.
//
// Events, waitable timers, mutexes and threads are kernel objects named by handles
// (Handles.h), closed with CloseHandle, and waited on with WaitForSingleObject or
// WaitForMultipleObjects with a timeout in milliseconds. Timeouts and timers run on the
// monotonic clock. Failures answer the Windows failure value and store the Windows error
// code as the thread's last error (OsError.h).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "platform/os/Handles.h"

namespace os {

inline constexpr uint32_t INFINITE = 0xFFFFFFFF;
inline constexpr uint32_t WAIT_OBJECT_0 = 0;
inline constexpr uint32_t WAIT_ABANDONED_0 = 0x80;
// WAIT_TIMEOUT (258) is in OsError.h.
inline constexpr uint32_t WAIT_FAILED = 0xFFFFFFFF;
inline constexpr uint32_t MAXIMUM_WAIT_OBJECTS = 64;

// ---- Waiting -------------------------------------------------------------------------

// WAIT_OBJECT_0 when the object was signalled (and taken: an auto-reset event or timer is
// reset, a mutex owned), WAIT_ABANDONED_0 for a mutex whose owner ended without releasing
// it (now owned by the caller), WAIT_TIMEOUT, or WAIT_FAILED (a handle that cannot be
// waited on: ERROR_INVALID_HANDLE). timeoutMs 0 tests without waiting.
uint32_t WaitForSingleObject(HANDLE handle, uint32_t timeoutMs);
// Any (waitAll false): WAIT_OBJECT_0 + the lowest index of a signalled object, or
// WAIT_ABANDONED_0 + index. All: WAIT_OBJECT_0 once every object is signalled at the same
// time, all taken together. 1 to MAXIMUM_WAIT_OBJECTS handles.
uint32_t WaitForMultipleObjects(std::span<const HANDLE> handles, bool waitAll, uint32_t timeoutMs);

// ---- Events --------------------------------------------------------------------------

// A manual-reset event stays signalled until ResetEvent and releases every waiter; an
// auto-reset event releases one waiter and resets itself. Null on failure.
HANDLE CreateEvent(bool manualReset, bool initialState);
bool SetEvent(HANDLE event);
bool ResetEvent(HANDLE event);

// ---- Waitable timers -----------------------------------------------------------------

// Created not signalled and not running. An auto-reset ("synchronization") timer releases
// one waiter per expiry; a manual-reset one stays signalled until set again.
HANDLE CreateWaitableTimer(bool manualReset);
// dueTime in 100-ns units: negative is relative to now, positive an absolute time
// (FILETIME, UTC). periodMs > 0 re-arms the timer every periodMs after the first expiry;
// an expiry that was missed is not made up. Setting a timer makes it not signalled.
bool SetWaitableTimer(HANDLE timer, int64_t dueTime, int32_t periodMs);
// Stops the timer; its signalled state stays as it is.
bool CancelWaitableTimer(HANDLE timer);

// ---- Mutexes -------------------------------------------------------------------------

// A recursive mutex owned by at most one thread; waiting takes ownership. With a name the
// mutex is known across processes: when any process (this one included) already holds a
// mutex of that name open, the call answers a handle with the last error
// ERROR_ALREADY_EXISTS (and initialOwner is ignored), otherwise with ERROR_SUCCESS. The
// name stays taken while a handle to the mutex is open in any process, and is freed when
// such a process ends, however it ends. Ownership itself is per process: a thread of
// another process that opens the same name gets its own, unowned mutex. Null on failure.
HANDLE CreateMutex(bool initialOwner, std::string_view name = {});
// ERROR_NOT_OWNER when the calling thread does not own the mutex.
bool ReleaseMutex(HANDLE mutex);
// The folder of the files that carry mutex names between processes: under
// XDG_RUNTIME_DIR when set, else the temporary folder; one per user.
std::string KernelObjectFolder();

// ---- Threads -------------------------------------------------------------------------

inline constexpr uint32_t STILL_ACTIVE = 259;

inline constexpr int THREAD_PRIORITY_IDLE = -15;
inline constexpr int THREAD_PRIORITY_LOWEST = -2;
inline constexpr int THREAD_PRIORITY_BELOW_NORMAL = -1;
inline constexpr int THREAD_PRIORITY_NORMAL = 0;
inline constexpr int THREAD_PRIORITY_ABOVE_NORMAL = 1;
inline constexpr int THREAD_PRIORITY_HIGHEST = 2;
inline constexpr int THREAD_PRIORITY_TIME_CRITICAL = 15;
inline constexpr int THREAD_PRIORITY_ERROR_RETURN = 0x7FFFFFFF;

using LPTHREAD_START_ROUTINE = uint32_t (*)(void* parameter);

// Starts a thread running start(parameter); its handle is signalled when the thread has
// ended (its thread-local objects destroyed and the mutexes it still owned abandoned).
// *threadId (may be null) receives its ID. Null on failure.
HANDLE CreateThread(LPTHREAD_START_ROUTINE start, void* parameter, uint32_t* threadId);
// STILL_ACTIVE while the thread runs, then start's result.
bool GetExitCodeThread(HANDLE thread, uint32_t& exitCode);
// 0 for a handle that is not a thread's.
uint32_t GetThreadId(HANDLE thread);
uint32_t GetCurrentThreadId();
// The pseudo-handle of the calling thread (not closed).
HANDLE GetCurrentThread();
// Priorities are kept per thread and reported back; they do not change the scheduling.
// Values other than the THREAD_PRIORITY_ constants fail with ERROR_INVALID_PARAMETER.
bool SetThreadPriority(HANDLE thread, int priority);
int GetThreadPriority(HANDLE thread);

void Sleep(uint32_t milliseconds);
// Gives up the rest of the time slice.
void SwitchToThread();

// ---- Clocks --------------------------------------------------------------------------

// Milliseconds from the process clock (rtl::Clock, which tests can replace); the 32-bit
// count wraps about every 49.7 days.
uint64_t GetTickCount64();
uint32_t GetTickCount();
// The base of a deadline (rtl::TClock::DeadlineTickCount64): cheaper than GetTickCount64,
// never below it, and above it by less than the system's timer tick.
uint64_t GetDeadlineTickCount64();
// A monotonic counter and its ticks per second.
bool QueryPerformanceCounter(int64_t& count);
bool QueryPerformanceFrequency(int64_t& frequency);

// ---- Process -------------------------------------------------------------------------

uint32_t GetCurrentProcessId();

struct MEMORYSTATUSEX {
  uint32_t dwMemoryLoad = 0;  // percent of physical memory in use
  uint64_t ullTotalPhys = 0;
  uint64_t ullAvailPhys = 0;
  uint64_t ullTotalPageFile = 0;  // physical memory plus swap
  uint64_t ullAvailPageFile = 0;
  uint64_t ullTotalVirtual = 0;  // the process's address space
  uint64_t ullAvailVirtual = 0;
  uint64_t ullAvailExtendedVirtual = 0;  // always 0
};

// Physical memory is the machine's, or the container's limit when that is lower.
bool GlobalMemoryStatusEx(MEMORYSTATUSEX& status);

}  // namespace os
