#include "engine/dictionary/krsrBaseServerEngine.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "tests/engine/dictionary/krsrTestFixtures.h"

namespace {

using namespace kr;
using namespace krtest;
using namespace std::chrono_literals;

// Every wait in these tests is bounded by this.
constexpr auto kBound = 10s;

// The deadline support a later layer installs: one cancel byte per thread.
thread_local TkrThreadCancelFlag tCancel{0};
TkrThreadCancelFlag* ThreadCancel() {
  return &tCancel;
}

// A one-shot signal between threads.
class TSignal {
 public:
  void Set() {
    {
      std::lock_guard<std::mutex> l(m_);
      set_ = true;
    }
    cv_.notify_all();
  }
  bool Wait() {
    std::unique_lock<std::mutex> l(m_);
    return cv_.wait_for(l, kBound, [this] { return set_; });
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool set_ = false;
};

// The code Lock raised, or 0.
int32_t TryLock(TkrSimpleLock& lock) {
  try {
    lock.Lock();
    return 0;
  } catch (const EkrBaseException& e) {
    return e.ErrorCode();
  }
}

int32_t TryUnlock(TkrSimpleLock& lock) {
  try {
    lock.Unlock();
    return 0;
  } catch (const EkrBaseException& e) {
    return e.ErrorCode();
  }
}

// Runs f on another thread and waits (bounded) for its answer.
template <class F>
auto OnOtherThread(F f) {
  auto fut = std::async(std::launch::async, f);
  EXPECT_EQ(fut.wait_for(kBound), std::future_status::ready);
  return fut.get();
}

// A lock whose cleanup counts its runs and signals the done event, as a session's CloseAll.
class SimpleLockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    gkrThreadCancelFlagHook.store(&ThreadCancel);
    lock = std::make_unique<TkrSimpleLock>(rtl::TNotifyEvent{this, &CloseAll});
  }
  void TearDown() override {
    lock.reset();
    krRestoreTimeoutHooks();
  }

  static void CloseAll(void* self, rtl::TObject* sender) {
    auto* t = static_cast<SimpleLockTest*>(self);
    t->cleanupThread = std::this_thread::get_id();
    t->cleanups.fetch_add(1);
    if (t->cleanupRaises) throw EkrBaseException(10031);
    static_cast<TkrSimpleLock*>(sender)->SignalDone();
  }

  std::unique_ptr<TkrSimpleLock> lock;
  std::atomic<int> cleanups{0};
  std::thread::id cleanupThread;
  bool cleanupRaises = false;
};

TEST_F(SimpleLockTest, OneThreadAtATimeReEntrantForTheOwner) {
  ASSERT_EQ(TryLock(*lock), 0);
  ASSERT_EQ(TryLock(*lock), 0);
  EXPECT_EQ(lock->Count(), 2);
  // Another thread is refused at once, entering and leaving.
  EXPECT_EQ(OnOtherThread([&] { return TryLock(*lock); }), 8455);
  EXPECT_EQ(OnOtherThread([&] { return TryUnlock(*lock); }), 8455);
  ASSERT_EQ(TryUnlock(*lock), 0);
  EXPECT_EQ(OnOtherThread([&] { return TryLock(*lock); }), 8455);
  ASSERT_EQ(TryUnlock(*lock), 0);
  EXPECT_EQ(lock->Owner(), 0u);
  // Free again: the other thread enters, and a leave by a thread not inside is refused.
  EXPECT_EQ(OnOtherThread([&] {
              const int32_t in = TryLock(*lock);
              return in != 0 ? in : TryUnlock(*lock);
            }),
            0);
  EXPECT_EQ(TryUnlock(*lock), 8455);
  EXPECT_EQ(cleanups.load(), 0);
}

TEST_F(SimpleLockTest, TerminateWithoutCloseAbortsTheRunningOperationOnly) {
  TSignal inside, terminated;
  std::atomic<uint8_t> flagAtEntry{0xAA}, flagSeen{0};
  std::atomic<int32_t> nested{-1};
  std::thread worker([&] {
    tCancel.store(0xFF);  // stale from an earlier operation: cleared on entry
    if (TryLock(*lock) != 0) return;
    flagAtEntry = tCancel.load();
    inside.Set();
    terminated.Wait();
    flagSeen = tCancel.load();
    nested = TryLock(*lock);  // the operation's inner calls are refused too
    lock->Unlock();
  });
  ASSERT_TRUE(inside.Wait());
  EXPECT_EQ(tCancel.load(), 0);  // this thread's own byte is untouched
  lock->Terminate(false, false);
  EXPECT_EQ(OnOtherThread([&] { return TryLock(*lock); }), 9990);
  terminated.Set();
  worker.join();
  EXPECT_EQ(flagAtEntry.load(), 0);
  EXPECT_EQ(flagSeen.load(), 0xFF);
  EXPECT_EQ(nested.load(), 9990);
  // The last leave ended the termination: the session takes calls again.
  EXPECT_FALSE(lock->Terminated());
  EXPECT_EQ(TryLock(*lock), 0);
  lock->Unlock();
  EXPECT_EQ(cleanups.load(), 0);
}

TEST_F(SimpleLockTest, TerminateWithoutCloseOnAnIdleLockRefusesForGood) {
  lock->Terminate(false, false);
  EXPECT_EQ(TryLock(*lock), 9990);
  EXPECT_EQ(TryLock(*lock), 9990);
  EXPECT_EQ(cleanups.load(), 0);
  // A close asked later still closes.
  lock->Terminate(true, false);
  EXPECT_EQ(cleanups.load(), 1);
}

TEST_F(SimpleLockTest, CloseOnAnIdleLockRunsTheCleanupOnceAtOnce) {
  lock->Terminate(true, true);  // the cleanup signals, so the wait ends at once
  EXPECT_EQ(cleanups.load(), 1);
  EXPECT_EQ(cleanupThread, std::this_thread::get_id());
  EXPECT_EQ(TryLock(*lock), 9990);
  lock->Terminate(true, false);
  lock->Terminate(false, false);
  EXPECT_EQ(cleanups.load(), 1);
}

TEST_F(SimpleLockTest, CloseWaitsForTheLastLeaveOfTheThreadInside) {
  TSignal inside;
  std::atomic<bool> leaving{false};
  std::thread::id workerId;
  std::thread worker([&] {
    workerId = std::this_thread::get_id();
    lock->Lock();
    lock->Lock();
    inside.Set();
    // Leaves only once the close was asked (its wait then ends at the signal, whenever it
    // began).
    const auto until = std::chrono::steady_clock::now() + kBound;
    while (!lock->Terminated() && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(1ms);
    lock->Unlock();
    leaving = true;
    lock->Unlock();  // runs the cleanup
  });
  ASSERT_TRUE(inside.Wait());
  lock->Terminate(true, true);
  EXPECT_TRUE(leaving.load());
  EXPECT_EQ(cleanups.load(), 1);
  worker.join();
  EXPECT_EQ(cleanupThread, workerId);
  EXPECT_EQ(TryLock(*lock), 9990);
}

TEST_F(SimpleLockTest, CloseWaitIsBoundedAndTheOwnerDoesNotWaitForItself) {
  // No cleanup ever signals: the wait ends after the close wait.
  lock->SetCloseWait(30);
  cleanupRaises = true;
  TSignal inside, release;
  std::thread worker([&] {
    lock->Lock();
    inside.Set();
    release.Wait();
    lock->Unlock();
  });
  ASSERT_TRUE(inside.Wait());
  const auto start = std::chrono::steady_clock::now();
  lock->Terminate(true, true);
  EXPECT_LT(std::chrono::steady_clock::now() - start, kBound);
  EXPECT_EQ(cleanups.load(), 0);
  release.Set();
  worker.join();
  // A raising cleanup is swallowed; the lock stays closed.
  EXPECT_EQ(cleanups.load(), 1);
  EXPECT_EQ(TryLock(*lock), 9990);

  // The thread inside asks to close and wait: no wait; the cleanup runs at its leave.
  auto other = std::make_unique<TkrSimpleLock>(rtl::TNotifyEvent{this, &CloseAll});
  cleanupRaises = false;
  other->Lock();
  const auto t0 = std::chrono::steady_clock::now();
  other->Terminate(true, true);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  EXPECT_EQ(cleanups.load(), 1);
  other->Unlock();
  EXPECT_EQ(cleanups.load(), 2);
}

// Entries, leaves and terminates race on the lock's word without its mutex: however they
// fall, each round must end as one of the orders the mutex allowed.
TEST_F(SimpleLockTest, EntryRacingATerminateIsRefusedOrAborted) {
  for (int round = 0; round < 200; ++round) {
    lock = std::make_unique<TkrSimpleLock>(rtl::TNotifyEvent{this, &CloseAll});
    std::atomic<bool> go{false};
    std::atomic<int32_t> code{-1};
    std::atomic<uint8_t> seen{0};
    std::thread worker([&] {
      tCancel.store(0xAA);
      while (!go.load()) std::this_thread::yield();
      code = TryLock(*lock);
      if (code != 0) return;
      const auto until = std::chrono::steady_clock::now() + kBound;
      while (!lock->Terminated() && std::chrono::steady_clock::now() < until) {
      }
      seen = tCancel.load();
      lock->Unlock();
    });
    go = true;
    lock->Terminate(false, false);
    worker.join();
    if (code == 0) {
      // Entered first: the terminate aborts that operation, and its leave ends it.
      EXPECT_EQ(seen.load(), 0xFF) << "round " << round;
      EXPECT_FALSE(lock->Terminated());
      EXPECT_EQ(lock->Owner(), 0u);
    } else {
      EXPECT_EQ(code.load(), 9990) << "round " << round;
      EXPECT_TRUE(lock->Terminated());
    }
  }
  EXPECT_EQ(cleanups.load(), 0);
}

TEST_F(SimpleLockTest, CloseRacingTheLastLeaveRunsTheCleanupOnce) {
  for (int round = 0; round < 200; ++round) {
    lock = std::make_unique<TkrSimpleLock>(rtl::TNotifyEvent{this, &CloseAll});
    cleanups = 0;
    std::atomic<bool> ready{false}, go{false};
    std::thread worker([&] {
      lock->Lock();
      lock->Lock();
      lock->Unlock();
      ready = true;
      while (!go.load()) std::this_thread::yield();
      lock->Unlock();
    });
    while (!ready.load()) std::this_thread::yield();
    go = true;
    lock->Terminate(true, false);
    worker.join();
    EXPECT_EQ(cleanups.load(), 1) << "round " << round;
    EXPECT_EQ(lock->Owner(), 0u);
    EXPECT_EQ(TryLock(*lock), 9990);
  }
}

// ---- The engine ------------------------------------------------------------------------

class ServerEngineTest : public ::testing::Test {
 protected:
  void SetUp() override { engine = rtl::Create<TTestEngine>(nullptr); }
  void TearDown() override {
    if (engine) engine->Free();
  }
  TTestEngine* engine = nullptr;
  Journal journal;
};

TEST_F(ServerEngineTest, StoppingFreesTheOpenSessionsNewestFirst) {
  engine->Open();
  for (const char* name : {"s1", "s2", "s3"}) rtl::Create<TTestSession>(engine, &journal, name);
  EXPECT_EQ(engine->SessionCount(), 3);
  engine->Close();
  EXPECT_EQ(journal, (Journal{"freed s3", "freed s2", "freed s1"}));
  EXPECT_EQ(engine->SessionCount(), 0);

  // Freeing a started engine stops it the same way.
  engine->Open();
  rtl::Create<TTestSession>(engine, &journal, "s4");
  journal.clear();
  engine->Free();
  engine = nullptr;
  EXPECT_EQ(journal, (Journal{"freed s4"}));
}

TEST_F(ServerEngineTest, StatisticsCountLiveObjectsAfterTheUptime) {
  engine->Open();
  for (int i = 0; i < 1234; ++i) engine->IncLiveCount(TkrLiveCount::Cursors);
  engine->IncLiveCount(TkrLiveCount::Sessions);
  engine->IncLiveCount(TkrLiveCount::Statements);
  engine->DecLiveCount(TkrLiveCount::Statements);
  rtl::TStringList names, values;
  engine->GetStatisticNames(names);
  engine->GetStatisticValues(values);
  ASSERT_EQ(names.Count(), 6);
  ASSERT_EQ(values.Count(), 6);
  EXPECT_EQ(names.Text(),
            "Uptime\r\nSessions\r\nDatabases\r\nTransaction Contexts\r\nCursors\r\nStatements\r\n");
  EXPECT_EQ(values[1], "1");
  EXPECT_EQ(values[2], "0");
  EXPECT_EQ(values[4], "1,234");
  EXPECT_EQ(values[5], "0");
}

TEST_F(ServerEngineTest, OnlyStartedMonitorsAreHandedObjects) {
  auto* started = rtl::Create<TTestMonitor>(nullptr);
  auto* stopped = rtl::Create<TTestMonitor>(nullptr);
  auto* plain = rtl::Create<TRecordingLog>(nullptr);  // a dependent that is no monitor
  started->SetName("on");
  stopped->SetName("off");
  for (TTestMonitor* m : {started, stopped}) {
    m->journal = &journal;
    m->attach = false;
    engine->AddDependency(m);
  }
  engine->AddDependency(plain);
  started->Open();
  EXPECT_EQ(engine->Monitors().size(), 2u);

  auto* session = rtl::Create<TTestSession>(engine, &journal, "s");
  session->Free();
  EXPECT_EQ(journal, (Journal{"on created TTestSession", "freed s", "on destroyed"}));

  // A monitor that goes leaves the list.
  started->Free();
  EXPECT_EQ(engine->Monitors().size(), 1u);
  engine->RemoveDependency(stopped);
  EXPECT_TRUE(engine->Monitors().empty());
  stopped->Free();
  plain->Free();
}

TEST_F(ServerEngineTest, SessionOpenPassesTheEngineVersionAndHooksDefaultToNothing) {
  TkrAbstractSession* session = reinterpret_cast<TkrAbstractSession*>(this);
  EXPECT_EQ(engine->SessionOpen(session, "u", "p", "c", 0), 0);
  EXPECT_EQ(engine->lastClientVersion, 20803);
  EXPECT_EQ(session, nullptr);

  // The start-up list may have installed the storage layer's hooks: test the defaults and
  // put the installed ones back afterwards.
  const TkrTimeoutNestHook savedEnter = gkrTimeoutNestEnterHook.load();
  const TkrTimeoutNestHook savedLeave = gkrTimeoutNestLeaveHook.load();
  const TkrThreadCancelFlagHook savedCancel = gkrThreadCancelFlagHook.load();
  krRestoreTimeoutHooks();
  EXPECT_EQ(gkrThreadCancelFlagHook.load()(), nullptr);
  static int depth = 0;
  gkrTimeoutNestEnterHook.store([] { ++depth; });
  gkrTimeoutNestLeaveHook.store([] { --depth; });
  {
    TkrTimeoutNesting outer;
    TkrTimeoutNesting inner;
    EXPECT_EQ(depth, 2);
  }
  EXPECT_EQ(depth, 0);
  krRestoreTimeoutHooks();
  { TkrTimeoutNesting nothing; }
  EXPECT_EQ(depth, 0);
  gkrTimeoutNestEnterHook.store(savedEnter);
  gkrTimeoutNestLeaveHook.store(savedLeave);
  gkrThreadCancelFlagHook.store(savedCancel);
}

}  // namespace
