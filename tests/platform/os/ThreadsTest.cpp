/*
 * Drives events, waitable timers, mutexes, threads and clocks of the operating-system layer
 * through their handles and reads the resulting state back. A wait is both the probe and the
 * action here: a zero or short timeout shows whether an object is signalled, and a successful wait
 * on an auto-reset object or a mutex also takes it. GetLastError is read straight after the call
 * it belongs to, since a later call may replace it. Waits that should succeed have a generous
 * limit, so a lost signal shows up as a failed check and not as a hang.
 */
#include "platform/os/Threads.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "platform/os/Files.h"
#include "platform/os/OsError.h"
#include "platform/rtl/DateUtils.h"

namespace {

using namespace os;
using std::chrono::milliseconds;
using TClock = std::chrono::steady_clock;

// The cast drops fractions, so 29.9 ms reads as 29. Lower bounds in the tests are therefore one
// millisecond under the nominal time.
int64_t ElapsedMs(TClock::time_point since) {
  return std::chrono::duration_cast<milliseconds>(TClock::now() - since).count();
}

// Closes a handle at the end of a scope.
struct TOwned {
  // Zero stands for no handle, so a failed create leaves nothing to close. A copy would close the
  // same handle a second time, so each instance stays where it was made.
  HANDLE h;
  ~TOwned() {
    if (h) CloseHandle(h);
  }
};

TEST(Events, ManualResetStaysSignalledAndTimeoutsAreKept) {
  // The first argument selects manual reset, the second the initial state: this event starts
  // unsignalled and stays signalled once set.
  TOwned e{CreateEvent(true, false)};
  ASSERT_NE(e.h, 0);
  auto start = TClock::now();
  EXPECT_EQ(WaitForSingleObject(e.h, 30), WAIT_TIMEOUT);
  EXPECT_GE(ElapsedMs(start), 29);
  EXPECT_EQ(WaitForSingleObject(e.h, 0), WAIT_TIMEOUT);

  // The thread uses the event by reference, so it must be joined before the event goes out of
  // scope.
  std::thread setter([&] {
    std::this_thread::sleep_for(milliseconds(20));
    SetEvent(e.h);
  });
  start = TClock::now();
  EXPECT_EQ(WaitForSingleObject(e.h, 5000), WAIT_OBJECT_0);
  // Well under the 5000 ms limit, which shows that the set ended the wait and not the timeout.
  EXPECT_LT(ElapsedMs(start), 4000);
  setter.join();
  EXPECT_EQ(WaitForSingleObject(e.h, 0), WAIT_OBJECT_0);  // still signalled
  ASSERT_TRUE(ResetEvent(e.h));
  EXPECT_EQ(WaitForSingleObject(e.h, 0), WAIT_TIMEOUT);
}

TEST(Events, AutoResetReleasesOneWaiterPerSet) {
  TOwned e{CreateEvent(false, false)};
  std::atomic<int> released{0};
  auto waiter = [&] {
    // The limit lets a waiter that is never released finish, so the joins below still return.
    if (WaitForSingleObject(e.h, 3000) == WAIT_OBJECT_0) ++released;
  };
  std::thread a(waiter), b(waiter);
  std::this_thread::sleep_for(milliseconds(20));
  SetEvent(e.h);
  const auto start = TClock::now();
  while (released.load() < 1 && ElapsedMs(start) < 2000) std::this_thread::yield();
  // Leaves time for a second release to show: one set must let exactly one of the two waiters
  // through.
  std::this_thread::sleep_for(milliseconds(20));
  EXPECT_EQ(released.load(), 1);
  // Set again only after the first signal was seen to be taken. Two sets on an event that is still
  // signalled would merge into one and leave a waiter behind.
  SetEvent(e.h);
  a.join();
  b.join();
  EXPECT_EQ(released.load(), 2);
  EXPECT_EQ(WaitForSingleObject(e.h, 0), WAIT_TIMEOUT);  // each set was taken
}

TEST(Waits, MultipleObjectsAnswerTheLowestSignalledIndex) {
  // At the start a is clear, b is set and manual-reset, c is set and auto-reset. The answer is
  // therefore index 1, and c, signalled as well, is not consumed.
  TOwned a{CreateEvent(true, false)}, b{CreateEvent(true, true)}, c{CreateEvent(false, true)};
  const HANDLE hs[] = {a.h, b.h, c.h};
  EXPECT_EQ(WaitForMultipleObjects(hs, false, 0), WAIT_OBJECT_0 + 1);
  EXPECT_EQ(WaitForMultipleObjects(hs, true, 10), WAIT_TIMEOUT);
  EXPECT_EQ(WaitForSingleObject(c.h, 0), WAIT_OBJECT_0);  // the failed wait-all took nothing
  SetEvent(a.h);
  SetEvent(c.h);
  // A satisfied wait-all answers WAIT_OBJECT_0 with no index added. The manual-reset a and b stay
  // signalled, while c is reset.
  EXPECT_EQ(WaitForMultipleObjects(hs, true, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(c.h, 0), WAIT_TIMEOUT);  // taken by the wait-all

  // The first handle is signalled at this point, yet one unknown handle fails the whole wait.
  const HANDLE bad[] = {a.h, 12345};
  EXPECT_EQ(WaitForMultipleObjects(bad, false, 0), WAIT_FAILED);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_EQ(WaitForMultipleObjects({}, false, 0), WAIT_FAILED);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST(Timers, OneShotPeriodicAndCancelled) {
  TOwned once{CreateWaitableTimer(false)};
  EXPECT_EQ(WaitForSingleObject(once.h, 0), WAIT_TIMEOUT);  // created unarmed
  // A negative due time is relative and counts units of 100 ns, so 20 * 10000 of them make 20 ms.
  // A period of 0 means a single shot.
  ASSERT_TRUE(SetWaitableTimer(once.h, -20 * 10000LL, 0));
  auto start = TClock::now();
  EXPECT_EQ(WaitForSingleObject(once.h, 5000), WAIT_OBJECT_0);
  EXPECT_GE(ElapsedMs(start), 19);
  EXPECT_EQ(WaitForSingleObject(once.h, 40), WAIT_TIMEOUT);  // auto-reset, not re-armed

  // A timer among events: the wait wakes for it although nothing sets an event.
  TOwned periodic{CreateWaitableTimer(false)};
  TOwned never{CreateEvent(true, false)};
  // First due after 10 ms, then every 15 ms.
  ASSERT_TRUE(SetWaitableTimer(periodic.h, -10 * 10000LL, 15));
  const HANDLE hs[] = {never.h, periodic.h};
  start = TClock::now();
  // Each successful wait takes the auto-reset signal, so the next one needs a new tick. The three
  // ticks fall at about 10, 25 and 40 ms, which gives the lower bound of 39 below.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(WaitForMultipleObjects(hs, false, 5000), WAIT_OBJECT_0 + 1);
  EXPECT_GE(ElapsedMs(start), 10 + 2 * 15 - 1);
  ASSERT_TRUE(CancelWaitableTimer(periodic.h));
  // 40 ms would span two more periods if the timer were still running.
  EXPECT_EQ(WaitForSingleObject(periodic.h, 40), WAIT_TIMEOUT);

  TOwned manual{CreateWaitableTimer(true)};
  ASSERT_TRUE(SetWaitableTimer(manual.h, 0, 0));  // due at once
  EXPECT_EQ(WaitForSingleObject(manual.h, 1000), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(manual.h, 0), WAIT_OBJECT_0);
  // The new due time is a minute away, so only a signal left over from before could satisfy the
  // zero wait below.
  ASSERT_TRUE(SetWaitableTimer(manual.h, -60000 * 10000LL, 0));  // setting clears it
  EXPECT_EQ(WaitForSingleObject(manual.h, 0), WAIT_TIMEOUT);
}

TEST(Mutexes, RecursiveOwnershipAndAbandonment) {
  // Created already owned, which counts as one acquisition. The wait below makes it two, so two
  // releases succeed and the third is refused.
  TOwned m{CreateMutex(true)};
  ASSERT_NE(m.h, 0);
  EXPECT_EQ(WaitForSingleObject(m.h, 0), WAIT_OBJECT_0);  // recursive
  std::atomic<uint32_t> seen{0};
  std::thread other([&] {
    // Both outcomes travel in one number: the wait result, plus 1000 if the release was refused
    // because this thread is not the owner.
    seen = WaitForSingleObject(m.h, 20);
    if (!ReleaseMutex(m.h)) seen = seen + (GetLastError() == ERROR_NOT_OWNER ? 1000 : 0);
  });
  other.join();
  EXPECT_EQ(seen.load(), WAIT_TIMEOUT + 1000);
  ASSERT_TRUE(ReleaseMutex(m.h));
  ASSERT_TRUE(ReleaseMutex(m.h));
  EXPECT_FALSE(ReleaseMutex(m.h));
  EXPECT_EQ(GetLastError(), ERROR_NOT_OWNER);

  // A thread that ends owning the mutex abandons it; the next waiter is told so.
  std::thread owner([&] { seen = WaitForSingleObject(m.h, 1000); });
  // The join guarantees that the owner has ended before the next wait, which must find an
  // abandoned mutex and not one still held.
  owner.join();
  EXPECT_EQ(seen.load(), WAIT_OBJECT_0);
  // An abandoned wait still grants ownership. With the wait after it the mutex is held twice,
  // hence the two releases.
  EXPECT_EQ(WaitForSingleObject(m.h, 1000), WAIT_ABANDONED_0);
  EXPECT_EQ(WaitForSingleObject(m.h, 0), WAIT_OBJECT_0);  // owned now, not abandoned again
  ReleaseMutex(m.h);
  ReleaseMutex(m.h);
}

// Answers false if no byte comes within 3 seconds. The parent keeps its own write end open, so a
// child that dies silently shows up as this timeout and not as end of file.
bool ReadByte(int fd, char& c) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 3000) == 1 && ::read(fd, &c, 1) == 1;
}

TEST(Mutexes, NamedMutexIsSeenByASecondOpenInAnotherProcess) {
  // The process id keeps test runs at the same time from sharing the mutex.
  const std::string name = "Global\\threads-test-" + std::to_string(GetCurrentProcessId());
  {
    TOwned first{CreateMutex(false, name)};
    ASSERT_NE(first.h, 0);
    // Both outcomes return a valid handle; only the error code tells a new mutex from an existing
    // one.
    EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
    TOwned second{CreateMutex(true, name)};
    EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
    EXPECT_EQ(WaitForSingleObject(second.h, 0), WAIT_OBJECT_0);  // one object, not owned
    ReleaseMutex(second.h);
  }

  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child leaves by _exit or by the kill, so it never returns into the test runner. It reports
  // 'n' for a newly made mutex and 'e' for anything else, and its byte also tells the parent that
  // the name is now taken.
  if (child == 0) {
    const HANDLE h = CreateMutex(true, name);
    const char c = h != 0 && GetLastError() == ERROR_SUCCESS ? 'n' : 'e';
    if (::write(ready[1], &c, 1) != 1) ::_exit(2);
    ::pause();
    ::_exit(0);
  }
  char c = 0;
  ASSERT_TRUE(ReadByte(ready[0], c));
  EXPECT_EQ(c, 'n');  // the name was free again after this process closed its handles
  {
    // Scoped so that this handle is closed before the last check; left open, it would itself keep
    // the name in use.
    TOwned mine{CreateMutex(false, name)};
    ASSERT_NE(mine.h, 0);
    EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
  }
  ::kill(child, SIGKILL);
  int status = 0;
  // Waiting for the child makes sure it is really gone before the name is tried again.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ::close(ready[0]);
  ::close(ready[1]);
  TOwned after{CreateMutex(false, name)};
  EXPECT_EQ(GetLastError(), ERROR_SUCCESS);  // the killed process let go of the name
}

uint32_t Worker(void* p) {
  auto* flag = static_cast<std::atomic<int>*>(p);
  // 1 means the thread started at normal priority and 2 that it did not; 0 would mean it never
  // ran.
  flag->store(GetThreadPriority(GetCurrentThread()) == THREAD_PRIORITY_NORMAL ? 1 : 2);
  return 42;
}

TEST(ThreadsTest, CreateThreadRunsAndSignalsItsEnd) {
  std::atomic<int> flag{0};
  uint32_t id = 0;
  // The thread writes through the address of flag, so the wait below has to see its end before
  // flag is read or goes away.
  TOwned t{CreateThread(&Worker, &flag, &id)};
  ASSERT_NE(t.h, 0);
  EXPECT_NE(id, 0u);
  EXPECT_NE(id, GetCurrentThreadId());
  EXPECT_EQ(GetThreadId(t.h), id);
  EXPECT_EQ(WaitForSingleObject(t.h, 5000), WAIT_OBJECT_0);
  EXPECT_EQ(flag.load(), 1);
  uint32_t code = 0;
  ASSERT_TRUE(GetExitCodeThread(t.h, code));
  EXPECT_EQ(code, 42u);

  // The thread has ended by now, but its open handle still keeps and answers a priority.
  ASSERT_TRUE(SetThreadPriority(t.h, THREAD_PRIORITY_TIME_CRITICAL));
  EXPECT_EQ(GetThreadPriority(t.h), THREAD_PRIORITY_TIME_CRITICAL);
  EXPECT_FALSE(SetThreadPriority(t.h, 7));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  // Priority belongs to the single thread: after this one is lowered, a new thread still starts at
  // normal. It is put back at the end for the tests that follow.
  ASSERT_TRUE(SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_BELOW_NORMAL));
  EXPECT_EQ(GetThreadPriority(GetCurrentThread()), THREAD_PRIORITY_BELOW_NORMAL);
  std::thread other(
      [] { EXPECT_EQ(GetThreadPriority(GetCurrentThread()), THREAD_PRIORITY_NORMAL); });
  other.join();
  SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_NORMAL);
}

TEST(Clocks, TicksFollowTheProcessClockAndWrapAt32Bits) {
  rtl::TManualClock clock(0, 0x1FFFFFFF0ULL);
  rtl::TClockOverride use(clock);
  EXPECT_EQ(GetTickCount64(), 0x1FFFFFFF0ULL);
  EXPECT_EQ(GetTickCount(), 0xFFFFFFF0u);
  // 0x1FFFFFFF0 + 0x20 is 0x200000010, whose low 32 bits are 0x10.
  clock.Advance(0x20);
  EXPECT_EQ(GetTickCount(), 0x10u);
  int64_t a = 0, b = 0, f = 0;
  ASSERT_TRUE(QueryPerformanceFrequency(f));
  ASSERT_TRUE(QueryPerformanceCounter(a));
  ASSERT_TRUE(QueryPerformanceCounter(b));
  EXPECT_GT(f, 0);
  // Two readings may fall on the same tick, so equal values are accepted.
  EXPECT_LE(a, b);
}

TEST(Process, MemoryStatusIsConsistent) {
  MEMORYSTATUSEX m;
  ASSERT_TRUE(GlobalMemoryStatusEx(m));
  // 16 MiB is 16,777,216. A total given in kilobytes would fail on many machines: 8 GiB would read
  // as 8,388,608.
  EXPECT_GT(m.ullTotalPhys, 16ULL << 20);
  EXPECT_LE(m.ullAvailPhys, m.ullTotalPhys);
  EXPECT_LE(m.dwMemoryLoad, 100u);
  EXPECT_GE(m.ullTotalPageFile, m.ullTotalPhys);
  EXPECT_LE(m.ullAvailVirtual, m.ullTotalVirtual);
  EXPECT_EQ(GetCurrentProcessId(), static_cast<uint32_t>(::getpid()));
}

TEST(Handles, ObjectsOfOneKindAreNotTakenForAnother) {
  // The handle is valid and open, but calls for a mutex, a timer or a file must refuse it with the
  // same error as an unknown handle.
  TOwned e{CreateEvent(true, true)};
  EXPECT_FALSE(ReleaseMutex(e.h));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_FALSE(SetWaitableTimer(e.h, -1, 0));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  int64_t size;
  EXPECT_FALSE(GetFileSizeEx(e.h, size));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

}  // namespace
