#include "platform/vendor/krllSync.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "platform/rtl/System.h"
#include "platform/vendor/krllPadlock.h"
#include "platform/vendor/krllThreadIdle.h"

namespace {

using namespace kr;
using std::chrono::milliseconds;

TEST(krllPadlock, RecursiveForItsHolderExclusiveForOthers) {
  TkrPadlock p;
  p.Lock();
  {
    TkrPadlockGuard again(p);
    EXPECT_EQ(p.LockCount(), 2);
    EXPECT_TRUE(p.TryLock());
    p.Unlock();
  }
  std::atomic<int> other{-1};
  std::thread t([&] {
    other = p.TryLock(20) ? 1 : 0;
    EXPECT_FALSE(p.LockedByCurrentThread());
    EXPECT_THROW(p.Unlock(), rtl::EAssertionFailed);
  });
  t.join();
  EXPECT_EQ(other.load(), 0);
  p.Unlock();
  EXPECT_FALSE(p.LockedByCurrentThread());
  EXPECT_THROW(p.Unlock(), rtl::EAssertionFailed);

  std::thread u([&] {
    other = p.TryLock(1000) ? 1 : 0;
    p.Unlock();
  });
  u.join();
  EXPECT_EQ(other.load(), 1);
}

// Threads that wait (some asleep until a deadline, some without one) and threads that try
// and give up at once race for one padlock; the counter it guards loses no increment.
TEST(krllPadlock, SerialisesThreads) {
  TkrPadlock p;
  int counter = 0;  // unsynchronised but for the padlock
  std::atomic<int> givenUp{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 6; ++i)
    threads.emplace_back([&, i] {
      for (int k = 0; k < 10000; ++k) {
        if (i >= 4) {
          if (!p.TryLock(i == 4 ? 10000 : 0)) {
            ++givenUp;
            continue;
          }
        } else {
          p.Lock();
        }
        TkrPadlockGuard nested(p);
        ++counter;
        p.Unlock();
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(counter + givenUp.load(), 60000);
  EXPECT_FALSE(p.LockedByCurrentThread());
  EXPECT_TRUE(p.TryLock());
  p.Unlock();
}

// Two threads asleep on a held padlock, one with a short deadline: it gives up, and the
// other still wakes when the padlock is freed.
TEST(krllPadlock, SleeperWakesAfterAnotherGaveUp) {
  TkrPadlock p;
  p.Lock();
  std::atomic<int> shortGot{-1}, longGot{-1};
  std::thread shortSleeper([&] { shortGot = p.TryLock(20) ? 1 : 0; });
  std::thread longSleeper([&] {
    longGot = p.TryLock(10000) ? 1 : 0;
    if (longGot == 1) p.Unlock();
  });
  shortSleeper.join();
  EXPECT_EQ(shortGot.load(), 0);
  EXPECT_EQ(longGot.load(), -1);
  p.Unlock();
  longSleeper.join();
  EXPECT_EQ(longGot.load(), 1);
}

// A thread asleep on a held padlock wakes when it is freed, well before its deadline.
TEST(krllPadlock, SleeperTakesItWhenFreed) {
  TkrPadlock p;
  p.Lock();
  std::atomic<bool> got{false};
  const auto start = std::chrono::steady_clock::now();
  std::thread sleeper([&] {
    got = p.TryLock(10000);
    if (got) p.Unlock();
  });
  std::this_thread::sleep_for(milliseconds(30));
  EXPECT_FALSE(got.load());
  p.Unlock();
  sleeper.join();
  EXPECT_TRUE(got.load());
  EXPECT_LT(std::chrono::steady_clock::now() - start, milliseconds(5000));
}

TEST(krllSync, EventsWaitWithinTheirBound) {
  TkrEvent manual(true, false);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(manual.WaitFor(20), TkrWaitResult::wrTimeout);
  EXPECT_GE(std::chrono::steady_clock::now() - start, milliseconds(19));
  std::thread setter([&] { manual.SetEvent(); });
  EXPECT_EQ(manual.WaitFor(5000), TkrWaitResult::wrSignaled);
  setter.join();
  EXPECT_EQ(manual.WaitFor(0), TkrWaitResult::wrSignaled);
  manual.ResetEvent();
  EXPECT_FALSE(manual.IsSet());

  TkrEvent autoReset(false, true);
  EXPECT_EQ(autoReset.WaitFor(0), TkrWaitResult::wrSignaled);
  EXPECT_EQ(autoReset.WaitFor(0), TkrWaitResult::wrTimeout);
}

TEST(krllSync, PortalLetsReadersTogetherAndWritersAlone) {
  TkrReadWritePortal portal;
  std::atomic<int> readers{0}, writers{0}, maxReaders{0};
  std::atomic<bool> overlap{false};
  int64_t first = 0, second = 0;  // unsynchronised but for the portal: equal to readers
  std::vector<std::thread> threads;
  for (int i = 0; i < 6; ++i) {
    threads.emplace_back([&, i] {
      for (int k = 0; k < 2000; ++k) {
        if ((i + k) % 3 == 0) {
          TkrPortalWriteGuard w(portal);
          if (writers.fetch_add(1) != 0 || readers.load() != 0) overlap = true;
          ++first;
          ++second;
          TkrPortalWriteGuard again(portal);  // the writer enters again
          TkrPortalReadGuard andReads(portal);
          writers.fetch_sub(1);
        } else {
          TkrPortalReadGuard r(portal);
          const int now = readers.fetch_add(1) + 1;
          int seen = maxReaders.load();
          while (now > seen && !maxReaders.compare_exchange_weak(seen, now)) {
          }
          if (writers.load() != 0 || first != second) overlap = true;
          TkrPortalReadGuard again(portal);  // a reader reads again
          std::this_thread::yield();
          readers.fetch_sub(1);
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_FALSE(overlap.load());
  EXPECT_EQ(readers.load(), 0);
  EXPECT_EQ(first, 4000);
  EXPECT_EQ(second, 4000);
}

TEST(krllSync, PortalWaitsAreBoundedAndAWaitingWriterHoldsBackNewReaders) {
  TkrReadWritePortal portal;
  portal.BeginRead();
  std::atomic<int> step{0};
  std::thread writer([&] {
    EXPECT_FALSE(portal.TryBeginWrite(20));  // the reader is in
    step = 1;
    EXPECT_TRUE(portal.TryBeginWrite(5000));
    step = 2;
    portal.EndWrite();
  });
  while (step.load() < 1) std::this_thread::yield();
  // Once the writer waits, a new reader is held back, but this reader may read again.
  std::atomic<bool> heldBack{false};
  std::thread reader([&] {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (std::chrono::steady_clock::now() < deadline) {
      if (!portal.TryBeginRead(0)) {
        heldBack = true;
        return;
      }
      portal.EndRead();
      std::this_thread::yield();
    }
  });
  reader.join();
  EXPECT_TRUE(portal.TryBeginRead(0));
  portal.EndRead();
  EXPECT_TRUE(heldBack.load());
  EXPECT_EQ(step.load(), 1);
  EXPECT_THROW(portal.BeginWrite(), rtl::EAssertionFailed);  // no upgrade from reading
  portal.EndRead();
  writer.join();
  EXPECT_EQ(step.load(), 2);

  // Reads entered while writing outlast the write.
  portal.BeginWrite();
  portal.BeginRead();
  portal.EndWrite();
  EXPECT_TRUE(portal.ReadingThread());
  EXPECT_FALSE(portal.WritingThread());
  portal.EndRead();
  EXPECT_FALSE(portal.ReadingThread());
  EXPECT_THROW(portal.EndRead(), rtl::EAssertionFailed);
}

// A thread reading many portals at once (more than it keeps in place) and leaving them in
// another order: each portal knows its reader until its own last EndRead, and is then free
// for a writer.
TEST(krllSync, PortalsReadTogetherAreLeftInAnyOrder) {
  constexpr int kPortals = 20;
  std::vector<std::unique_ptr<TkrReadWritePortal>> portals;
  for (int i = 0; i < kPortals; ++i) portals.push_back(std::make_unique<TkrReadWritePortal>());
  for (auto& p : portals) p->BeginRead();
  portals[3]->BeginRead();  // read again
  std::vector<bool> left(kPortals, false);
  for (const size_t i : {0, 19, 3, 7, 18, 1, 2, 4, 5, 6, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17}) {
    portals[i]->EndRead();
    if (i == 3) {
      EXPECT_TRUE(portals[3]->ReadingThread());  // its first read is still on
      portals[3]->EndRead();
    }
    left[i] = true;
    for (size_t k = 0; k < kPortals; ++k)
      EXPECT_EQ(portals[k]->ReadingThread(), !left[k]) << "portal " << k << " after " << i;
  }
  std::thread writer([&] {
    for (auto& p : portals) {
      EXPECT_TRUE(p->TryBeginWrite(0));
      p->EndWrite();
    }
  });
  writer.join();
}

// A reader held back by a waiting writer gives up at its deadline and leaves nothing behind;
// a writer that became a reader lets the waiting writer in at its last EndRead.
TEST(krllSync, PortalTimedOutReadersLeaveNoTraceAndWritersTurnedReadersLetWritersIn) {
  TkrReadWritePortal portal;
  portal.BeginWrite();
  std::atomic<int> step{0};
  std::thread reader([&] {
    EXPECT_FALSE(portal.TryBeginRead(20));
    EXPECT_FALSE(portal.ReadingThread());
    step = 1;
  });
  reader.join();
  portal.BeginRead();
  portal.EndWrite();  // now a reader
  EXPECT_TRUE(portal.ReadingThread());
  std::thread writer([&] {
    step = 2;
    EXPECT_TRUE(portal.TryBeginWrite(10000));
    step = 3;
    portal.EndWrite();
  });
  while (step.load() < 2) std::this_thread::yield();
  std::this_thread::sleep_for(milliseconds(20));
  EXPECT_EQ(step.load(), 2);  // held back by this reader
  portal.EndRead();
  writer.join();
  EXPECT_EQ(step.load(), 3);
  EXPECT_TRUE(portal.TryBeginWrite(0));
  portal.EndWrite();
}

TEST(krllThreadIdle, CallbackBelongsToTheThread) {
  int calls = 0;
  krSetThreadIdleCallback([](void* data) { ++*static_cast<int*>(data); }, &calls);
  EXPECT_TRUE(krCallThreadIdleCallback());
  void* data = nullptr;
  EXPECT_NE(krThreadIdleCallback(&data), nullptr);
  EXPECT_EQ(data, &calls);
  std::thread other([] { EXPECT_FALSE(krCallThreadIdleCallback()); });
  other.join();
  EXPECT_EQ(calls, 1);
  krSetThreadIdleCallback(nullptr, &calls);
  EXPECT_FALSE(krCallThreadIdleCallback());
  EXPECT_EQ(calls, 1);
}

}  // namespace
