/*
 * Checks the per-thread operation deadline: arming and nesting it, the check that raises once too
 * little time is left, the time offered to lock waits, the abort flag, the idle callback and the
 * lowering of thread priority. A manual clock supplies the ticks, so tests step to the exact
 * millisecond instead of sleeping. krTimeoutStart derives the deadline from the current tick, and
 * krTimeoutCheck and krTimeoutRemaining then judge it against the clock. As this state outlives a
 * test, the fixture resets it before and after each one.
 */
#include "engine/storage/krsrTimeoutHandling.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "platform/os/Threads.h"
#include "platform/rtl/DateUtils.h"
#include "platform/vendor/krllThreadIdle.h"
#include "tests/engine/storage/krsrStorageTestFixtures.h"

namespace {

using namespace kr;
using krtest::CodeOf;

// Every deadline test runs on a manual clock with a fresh deadline state.
class DeadlineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Expected deadlines are this start plus the timeout, so a timeout of 70 gives 100070.
    clock_.SetTicks(100000);
    krResetThreadDeadline();
  }
  void TearDown() override {
    // The idle test registers the address of a local counter, which must not stay registered after
    // that test returns.
    krSetThreadIdleCallback(nullptr, nullptr);
    krResetThreadDeadline();
  }
  void At(uint64_t tick) { clock_.SetTicks(tick); }

  // The clock is shared through a reference, so SetUp has to set its ticks each time. The override
  // is built from it and must come after it.
  rtl::TManualClock& clock_ = krtest::TestClock();
  rtl::TClockOverride override_{clock_};
};

TEST_F(DeadlineTest, CheckFailsWhenFewerThanTenMillisecondsRemain) {
  struct Case {
    uint32_t timeout;
    uint64_t checkAt;  // ticks after arming
    int32_t code;
  };
  const Case cases[] = {
      {100, 0, 0},
      {100, 90, 0},             // 10 ms left
      {100, 91, krErrTimeout},  // 9 ms left
      {100, 100, krErrTimeout},
      {100, 150, krErrTimeout},  // reached, passed
      {0, 1000000, 0},           // no deadline
  };
  for (const Case& c : cases) {
    // The clock goes back before each arming, because the case before moved it. With timeout 100
    // the deadline is 100100, and a check at 100091 has 9 ms left and raises.
    At(100000);
    krTimeoutStart(c.timeout, true);
    At(100000 + c.checkAt);
    EXPECT_EQ(CodeOf([] { krTimeoutCheck(); }), c.code)
        << "timeout " << c.timeout << " checked after " << c.checkAt;
  }
}

TEST_F(DeadlineTest, TimeoutRaisesServerExceptionWithStandardText) {
  // Five milliseconds are already below the ten a check demands, so it raises without moving the
  // clock.
  krTimeoutStart(5, true);
  try {
    krTimeoutCheck();
    FAIL() << "no exception";
  } catch (const EkrServerException& e) {
    EXPECT_EQ(e.ErrorCode(), 15461);
    EXPECT_NE(e.Message().find("The operation could not be completed in the allotted time."),
              std::string::npos);
  }
}

TEST_F(DeadlineTest, NeverArmedDeadlineCountsAsPassedForChecksButNotForWaits) {
  // After a reset the deadline is 0, far behind tick 100000, so a check raises. The remaining time
  // is 0 and not the 1 that an armed and passed deadline gives.
  EXPECT_EQ(CodeOf([] { krTimeoutCheck(); }), krErrTimeout);
  EXPECT_EQ(krTimeoutRemaining(), 0);
  EXPECT_EQ(krTimeoutDeadline(), 0u);
}

TEST_F(DeadlineTest, RemainingIsTheWaitTimeOfLockWaits) {
  krTimeoutStart(0, true);
  // Zero is the answer without a deadline, so a deadline that is reached or passed reports 1 to
  // stay distinct from it.
  EXPECT_EQ(krTimeoutRemaining(), 0);
  EXPECT_EQ(krTimeoutDeadline(), 0xFFFFFFFFu);

  krTimeoutStart(300, true);
  At(100050);
  EXPECT_EQ(krTimeoutRemaining(), 250);
  At(100300);
  EXPECT_EQ(krTimeoutRemaining(), 1);  // reached
  At(100400);
  EXPECT_EQ(krTimeoutRemaining(), 1);  // passed

  // The longest timeout stays a positive wait.
  krTimeoutStart(0xFFFFFFFE, true);
  // The result is signed, and 0xFFFFFFFE would turn negative in 32 bits, so it is capped.
  EXPECT_EQ(krTimeoutRemaining(), INT32_MAX);
}

TEST_F(DeadlineTest, DeadlineIsTheLowHalfOfTheTick) {
  At(0x100000010ull);
  // The sum is 0x100000015, of which the low 32 bits, 0x15, are kept.
  krTimeoutStart(5, true);
  EXPECT_EQ(krTimeoutDeadline(), 0x15u);
}

TEST_F(DeadlineTest, NestedStartKeepsTheOuterDeadlineUnlessForced) {
  krTimeoutStart(1000);
  const uint32_t outer = krTimeoutDeadline();
  // Inside a nesting a plain start is ignored, even one with 0 that would lift the deadline. Only
  // the forced start replaces 101000, and after the leave a plain start works again.
  krTimeoutNestEnter();
  krTimeoutStart(50);
  EXPECT_EQ(krTimeoutDeadline(), outer);
  krTimeoutStart(0);
  EXPECT_EQ(krTimeoutDeadline(), outer);
  krTimeoutStart(50, true);
  EXPECT_EQ(krTimeoutDeadline(), 100050u);
  krTimeoutNestLeave();
  krTimeoutStart(70);
  EXPECT_EQ(krTimeoutDeadline(), 100070u);
}

TEST_F(DeadlineTest, ServerNestingHookKeepsTheOuterDeadline) {
  // Start-up installed this unit's hooks.
  ASSERT_EQ(gkrThreadCancelFlagHook.load()(), krTimeoutAbortFlag());
  krTimeoutStart(1000);
  {
    // The guard raises the depth for its scope; without it, the start with 10 would move the
    // deadline from 101000 to 100010.
    TkrTimeoutNesting nested;
    EXPECT_EQ(krThreadDeadline().NestDepth, 1);
    krTimeoutStart(10);
    EXPECT_EQ(krTimeoutDeadline(), 101000u);
  }
  EXPECT_EQ(krThreadDeadline().NestDepth, 0);
}

TEST_F(DeadlineTest, ServerOperationsArmTheDeadlineThroughTheStartHook) {
  gkrTimeoutStartHook.load()(2000);
  EXPECT_EQ(krTimeoutDeadline(), 102000u);
  {
    TkrTimeoutNesting nested;
    gkrTimeoutStartHook.load()(10);  // an inner operation keeps the outer deadline
    EXPECT_EQ(krTimeoutDeadline(), 102000u);
  }
}

TEST_F(DeadlineTest, UnbalancedNestLeaveIsAnAssertionFailure) {
  try {
    krTimeoutNestLeave();
    FAIL() << "no assertion";
  } catch (const rtl::EAssertionFailed& e) {
    EXPECT_NE(e.Message().find("krsrTimeoutHandling"), std::string::npos);
    // The number is part of the message text, so a change to it or to the unit name fails here.
    EXPECT_NE(e.Message().find("line 211"), std::string::npos);
  }
  // The state stays usable.
  EXPECT_EQ(krThreadDeadline().NestDepth, 0);
  krTimeoutStart(100);
  EXPECT_EQ(krTimeoutDeadline(), 100100u);
}

// The check long dictionary work makes (a filter run): nothing outside an operation, the
// deadline inside one.
TEST_F(DeadlineTest, TheInstalledCheckRaisesOnlyInsideAnOperationPastItsDeadline) {
  const TkrTimeoutCheckHook check = gkrTimeoutCheckHook.load();
  // Nothing has been armed since the reset. krTimeoutCheck would raise in this state, but the
  // installed check stays silent.
  EXPECT_EQ(CodeOf([&] { check(); }), 0);
  krTimeoutStart(100);
  EXPECT_EQ(CodeOf([&] { check(); }), 0);
  At(100100);
  EXPECT_EQ(CodeOf([&] { check(); }), krErrTimeout);
}

TEST_F(DeadlineTest, AbortFlagEndsTheOperationAtItsNextCheck) {
  // Without a deadline, only the flag can make the second check raise. It also turns the remaining
  // time from 0 to 1, so that lock waits end soon.
  krTimeoutStart(0, true);
  krTimeoutCheck();
  krTimeoutAbortFlag()->store(0xFF);
  EXPECT_EQ(CodeOf([] { krTimeoutCheck(); }), krErrTimeout);
  EXPECT_EQ(krTimeoutRemaining(), 1);
}

// The session's activity lock aborts the operation running on another thread through the
// address the hook gave it.
TEST_F(DeadlineTest, ActivityLockTerminateAbortsTheRunningThread) {
  TkrSimpleLock lock(rtl::TNotifyEvent{});
  // The two promises fix the order: the worker holds the lock before Terminate runs, and Terminate
  // has returned before the worker checks. The waits of 10 seconds only keep a failure from
  // hanging.
  std::promise<void> inside;
  std::promise<void> terminated;
  auto worker = std::async(std::launch::async, [&] {
    // The worker is another thread with its own deadline state, and it is that thread's flag
    // Terminate has to reach.
    krResetThreadDeadline();
    krTimeoutStart(0, true);
    int32_t code = 0;
    {
      TkrSimpleLockGuard guard(lock);
      inside.set_value();
      terminated.get_future().wait();
      code = CodeOf([] { krTimeoutCheck(); });
    }
    return code;
  });
  ASSERT_EQ(inside.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  lock.Terminate(false, false);
  terminated.set_value();
  ASSERT_EQ(worker.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(worker.get(), krErrTimeout);
}

TEST_F(DeadlineTest, IdleCallbackRunsAtMostOnceASecond) {
  int calls = 0;
  krSetThreadIdleCallback([](void* n) { ++*static_cast<int*>(n); }, &calls);
  krTimeoutStart(0, true);
  // From 0, a call needs more than 1000 ms since the last: 1000 is too early, 1001 runs it, 1900
  // is 899 later and 2002 is 1001 later. After the step back to 500, tick 1400 is only 900 on.
  At(0);
  krTimeoutCheck();
  EXPECT_EQ(calls, 0);
  At(1000);
  krTimeoutCheck();
  EXPECT_EQ(calls, 0);  // not yet more than 1000 ms
  At(1001);
  krTimeoutCheck();
  EXPECT_EQ(calls, 1);
  At(1900);
  krTimeoutCheck();
  EXPECT_EQ(calls, 1);
  At(2002);
  krTimeoutCheck();
  EXPECT_EQ(calls, 2);
  // A counter that went back starts the second over.
  At(500);
  krTimeoutCheck();
  EXPECT_EQ(krThreadDeadline().LastIdleTick, 500u);
  At(1400);
  krTimeoutCheck();
  EXPECT_EQ(calls, 2);
}

// Works on the real priority of the test thread, raised above normal so that a reduction to normal
// can be seen. TearDown puts the saved value back, or later tests would run with the raised one.
class PriorityReductionTest : public DeadlineTest {
 protected:
  void SetUp() override {
    DeadlineTest::SetUp();
    saved_ = os::GetThreadPriority(os::GetCurrentThread());
    os::SetThreadPriority(os::GetCurrentThread(), os::THREAD_PRIORITY_ABOVE_NORMAL);
    // No deadline, so the checks that apply a reduction do not raise when the clock jumps ahead.
    krTimeoutStart(0, true);
  }
  void TearDown() override {
    os::SetThreadPriority(os::GetCurrentThread(), saved_);
    DeadlineTest::TearDown();
  }
  static int Priority() { return os::GetThreadPriority(os::GetCurrentThread()); }

  int saved_ = 0;
};

TEST_F(PriorityReductionTest, DueReductionLowersPriorityUntilTheBracketCloses) {
  krPriorityReductionEnter(100);
  At(100100);
  krTimeoutCheck();
  EXPECT_EQ(Priority(), os::THREAD_PRIORITY_ABOVE_NORMAL);  // due, not yet past
  At(100101);
  krTimeoutCheck();
  EXPECT_EQ(Priority(), os::THREAD_PRIORITY_NORMAL);
  krPriorityReductionLeave();
  EXPECT_EQ(Priority(), os::THREAD_PRIORITY_ABOVE_NORMAL);
}

TEST_F(PriorityReductionTest, OnlyTheOutermostBracketArmsAndRestores) {
  krPriorityReductionEnter(100);
  krPriorityReductionEnter(10);  // inner: no new arming
  // The inner bracket would have been due at 100010. An unchanged priority at 100050 shows that
  // the outer 100100 still counts.
  At(100050);
  krTimeoutCheck();
  EXPECT_EQ(Priority(), os::THREAD_PRIORITY_ABOVE_NORMAL);
  At(100200);
  krTimeoutCheck();
  EXPECT_EQ(Priority(), os::THREAD_PRIORITY_NORMAL);
  krPriorityReductionLeave();
  EXPECT_EQ(Priority(), os::THREAD_PRIORITY_NORMAL);
  krPriorityReductionLeave();
  EXPECT_EQ(Priority(), os::THREAD_PRIORITY_ABOVE_NORMAL);
}

TEST_F(PriorityReductionTest, WaitTimeAppliesADueReductionAndNoTimeoutNeverReduces) {
  krTimeoutStart(10000, true);
  krPriorityReductionEnter(100);
  At(100200);
  // Asking for the wait time applies a due reduction too, with no check in between; 9800 ms are
  // still left.
  EXPECT_GT(krTimeoutRemaining(), 1);
  EXPECT_EQ(Priority(), os::THREAD_PRIORITY_NORMAL);
  krPriorityReductionLeave();

  krTimeoutStart(0, true);
  for (uint32_t never : {0u, 0xFFFFFFFFu}) {
    krPriorityReductionEnter(never);
    // Advances from the current tick, since the clock keeps what the round before added: 200200,
    // then 300200.
    At(clock_.TickCount64() + 100000);
    krTimeoutCheck();
    EXPECT_EQ(Priority(), os::THREAD_PRIORITY_ABOVE_NORMAL);
    krPriorityReductionLeave();
  }
}

}  // namespace
