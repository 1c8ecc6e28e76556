/*
 * Drives one table's lock container with cursors of three sessions and checks which requests are
 * granted, how a refusal is explained, how long a blocked request waits and how a released record
 * lock ties the table to a transaction. The fixture arms timeout 0, under which a conflicting
 * request returns at once; the tests of waiting arm a real deadline and call the Acquire methods
 * directly with false as the flag before the reason. The container keeps its locks from line to
 * line, so the order of calls within a test matters.
 */
#include "engine/storage/krsrTableLockContainer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <thread>

#include "engine/storage/krsrTimeoutHandling.h"
#include "tests/engine/storage/krsrCacheTestFixtures.h"

namespace {

using namespace kr;
using namespace krtest;

// Both bases are needed: a cursor hands the session out as a plain rtl::TObject, while the line
// naming it in a failure reason, such as "Session B", comes from DescribeLockSession.
class TSession : public rtl::TObject, public IkrLockSession {
 public:
  explicit TSession(std::string name) : name_(std::move(name)) {}
  void DescribeLockSession(TkrLockFailureReason& reason) override {
    reason.Add("Session " + name_);
  }

 private:
  std::string name_;
};

// Locks belong to the cursor, not to its session: a1_ and a2_ share session A, yet a write lock of
// a2_ refuses a read by a1_. The session pointer is not owned and may be null.
class TCursor : public IkrLockCursor {
 public:
  explicit TCursor(rtl::TObject* session) : session_(session) {}
  rtl::TObject* LockSession() const override { return session_; }

 private:
  rtl::TObject* session_;
};

class LockTest : public ::testing::Test {
 protected:
  // The deadline is state of the thread, so TearDown resets it; otherwise a test that arms 5000 ms
  // would pass its deadline on to whatever runs next on this thread.
  void SetUp() override { krTimeoutStart(0, true); }
  void TearDown() override { krResetThreadDeadline(); }

  // The helpers share reason_, so a test reads the explanation of the latest refusal; the lines of
  // a new conflict replace those of the one before.
  TkrLockResult Read(TCursor& c, TkrBaseTransaction* t = nullptr) {
    return locks_.AcquireContentReadLock(t, &c, true, &reason_);
  }
  TkrLockResult Write(TCursor& c, TkrBaseTransaction* t = nullptr) {
    return locks_.AcquireContentWriteLock(t, &c, true, &reason_);
  }
  TkrLockResult Record(TCursor& c, uint64_t ref, TkrBaseTransaction* t = nullptr) {
    return locks_.AcquireRecordLock(t, &c, ref, true, &reason_);
  }
  // Waits here run in real time, so callers compare the result with wide bounds rather than exact
  // values.
  static int64_t Elapsed(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 since)
        .count();
  }

  // Sessions come before the cursors that take their addresses, and the container after both.
  // Destruction runs in reverse, so the container goes while cursors and sessions still exist.
  TSession a_{"A"}, b_{"B"}, c_{"C"};
  TCursor a1_{&a_}, a2_{&a_}, b1_{&b_}, c1_{&c_};
  TkrTableLockContainer locks_;
  TkrLockFailureReason reason_;
};

// ---- Decisions
// ------------------------------------------------------------------------------------

TEST_F(LockTest, ContentLocksShareReadingAndExcludeWriting) {
  // Grants are counted per cursor: a repeated request returns lrGrantedExisting and needs a
  // release of its own, so the two grants below take two releases before the third returns false.
  EXPECT_EQ(Read(a1_), lrGrantedNew);
  EXPECT_EQ(Read(a1_), lrGrantedExisting);
  EXPECT_EQ(Write(a1_), lrGrantedNew);  // the only reader may write
  EXPECT_EQ(Write(a1_), lrGrantedExisting);
  // The holder a1_ has read and write locks at this point, and the write lock is the conflict
  // reported.
  EXPECT_EQ(Read(b1_), lrConflictCursorWriteLock);
  EXPECT_EQ(Record(b1_, 1), lrConflictCursorWriteLock);
  EXPECT_EQ(locks_.ContentWriteLockState(&a1_), krLockHeldByCursor);
  EXPECT_EQ(locks_.ContentWriteLockState(&b1_), krLockHeldByOther);
  EXPECT_TRUE(locks_.ReleaseContentWriteLock(&a1_));
  EXPECT_TRUE(locks_.ReleaseContentWriteLock(&a1_));
  EXPECT_FALSE(locks_.ReleaseContentWriteLock(&a1_));
  // Only the write locks of a1_ are gone; its two read locks remain and do not hinder another
  // reader.
  EXPECT_EQ(Read(b1_), lrGrantedNew);
  // A cursor's own read locks do not count against its write request. With b1_ as the one other
  // reader the result is Single; once c1_ reads too, it is Multiple.
  EXPECT_EQ(Write(a1_), lrConflictCursorReadLockSingle);
  EXPECT_EQ(Read(c1_), lrGrantedNew);
  EXPECT_EQ(Write(a1_), lrConflictCursorReadLockMultiple);
  EXPECT_EQ(Write(c1_), lrConflictCursorReadLockMultiple);
  // The cursor's own lock takes precedence in the state: b1_ and c1_ read as well, but a1_ sees
  // krLockHeldByOther only after its own two releases.
  EXPECT_EQ(locks_.ContentReadLockState(&a1_), krLockHeldByCursor);
  EXPECT_TRUE(locks_.ReleaseContentReadLock(&a1_));
  EXPECT_TRUE(locks_.ReleaseContentReadLock(&a1_));
  EXPECT_FALSE(locks_.ReleaseContentReadLock(&a1_));
  EXPECT_EQ(locks_.ContentReadLockState(&a1_), krLockHeldByOther);
  // A record lock while any read lock exists conflicts.
  EXPECT_EQ(Record(a1_, 5), lrConflictCursorReadLockMultiple);
  // With b1_ gone, c1_ is the one reader left, which turns Multiple into Single for the same
  // request.
  locks_.ReleaseCursorLocks(&b1_);
  EXPECT_EQ(Record(a1_, 5), lrConflictCursorReadLockSingle);
  locks_.ReleaseCursorContentLocks(&c1_);
  EXPECT_EQ(locks_.ReadLockCount(), 0);
}

TEST_F(LockTest, RecordLocksConflictWithContentLocksOfOthers) {
  EXPECT_EQ(Record(a1_, 5), lrGrantedNew);
  EXPECT_EQ(Record(a1_, 5), lrGrantedExisting);
  // Record locks clash between cursors only on the same reference: 5 is taken by a1_, while 3 is
  // free for b1_.
  EXPECT_EQ(Record(b1_, 5), lrConflictCursorRecordLockSingle);
  EXPECT_EQ(Record(b1_, 3), lrGrantedNew);
  EXPECT_EQ(locks_.RecordLockState(&a1_, 3), krLockHeldByOther);
  EXPECT_EQ(locks_.RecordLockState(&a1_, 4), krLockNone);
  // Any record lock, the requester's own too, keeps readers out.
  EXPECT_EQ(Read(a1_), lrConflictCursorRecordLockMultiple);
  // The writer may hold record locks of its own, not of others.
  EXPECT_EQ(Write(a1_), lrConflictCursorRecordLockSingle);
  EXPECT_EQ(Record(c1_, 7), lrGrantedNew);
  // Counted against a1_ are 3 of b1_ and 7 of c1_, not its own 5. A read request counts its own as
  // well, which is why the Read above already met Multiple with just 5 and 3 held.
  EXPECT_EQ(Write(a1_), lrConflictCursorRecordLockMultiple);
  locks_.ReleaseCursorRecordLocks(&b1_);
  locks_.ReleaseCursorRecordLocks(&c1_);
  EXPECT_EQ(Write(a1_), lrGrantedNew);
  // Reference 5 is locked, but by a1_, so a release through b1_ returns false and leaves the lock
  // in place for the next line.
  EXPECT_FALSE(locks_.ReleaseRecordLock(&b1_, nullptr, 5));
  EXPECT_TRUE(locks_.ReleaseRecordLock(&a1_, nullptr, 5));
}

TEST_F(LockTest, TheRecordLockListStaysSorted) {
  std::vector<uint64_t> refs;
  // The factor puts references beyond 32 bits, for instance 0x200000002 for i = 2. The fixed seed
  // keeps the shuffled order the same from run to run.
  for (uint64_t i = 1; i <= 200; ++i) refs.push_back(i * 0x100000001ull);
  std::mt19937 random(7);
  std::shuffle(refs.begin(), refs.end(), random);
  for (uint64_t r : refs) ASSERT_EQ(Record(a1_, r), lrGrantedNew);
  // Indexes 0, 3, ..., 198 free 67 locks. Indexes 0, 6, ..., 198 are 34 of those, so b1_ gets each
  // as a new lock and 167 remain.
  for (size_t i = 0; i < refs.size(); i += 3)
    ASSERT_TRUE(locks_.ReleaseRecordLock(&a1_, nullptr, refs[i]));
  for (size_t i = 0; i < refs.size(); i += 6) ASSERT_EQ(Record(b1_, refs[i]), lrGrantedNew);
  ASSERT_EQ(locks_.RecordLockCount(), 200 - 67 + 34);
  // A strict comparison also rules out two entries for one reference.
  for (size_t i = 1; i < locks_.RecordLocks.size(); ++i)
    ASSERT_LT(locks_.RecordLocks[i - 1].RecordReference, locks_.RecordLocks[i].RecordReference);
}

// ---- Explanations
// ---------------------------------------------------------------------------------

TEST_F(LockTest, AConflictIsExplainedWithTheOtherSession) {
  Write(b1_);
  EXPECT_EQ(Read(a1_), lrConflictCursorWriteLock);
  // The layout is fixed: the sentence with its extra info, an empty line, the introduction, then
  // the line the session adds itself.
  ASSERT_EQ(reason_.Count(), 4);
  EXPECT_EQ(reason_[0],
            "The requested content read lock could not be granted due to a write lock conflict." +
                krAddExtraInfo("LockError.Type", "content") +
                krAddExtraInfo("LockError.Request", "lrtReadLock") +
                krAddExtraInfo("LockError.Result", "lrConflictCursorWriteLock"));
  EXPECT_EQ(reason_[1], "");
  EXPECT_EQ(reason_[2], "The conflict occured with the following session:");
  EXPECT_EQ(reason_[3], "Session B");
  EXPECT_FALSE(reason_.SameSession);
  locks_.ReleaseCursorLocks(&b1_);

  Read(b1_);
  Read(c1_);
  EXPECT_EQ(Record(a1_, 1), lrConflictCursorReadLockMultiple);
  // Only the readable sentence is compared; the extra info from krAddExtraInfo starts at the
  // opener and is cut off.
  EXPECT_EQ(reason_[0].substr(0, reason_[0].find(krExtraInfoOpener)),
            "The requested content record lock could not be granted due to multiple read lock "
            "conflicts.");
  locks_.ReleaseCursorLocks(&b1_);
  locks_.ReleaseCursorLocks(&c1_);

  // A cursor without a session leaves nobody to describe, so the third line carries both the text
  // and the UnknownSession marker.
  TCursor anonymous(nullptr);
  Write(anonymous);
  Read(a1_);
  EXPECT_EQ(reason_[2], "The conflict occured with an unknown session." +
                            krAddExtraInfo("LockError.UnknownSession", "1"));
}

TEST_F(LockTest, AConflictWithTheOwnSessionFailsAtOnce) {
  // Five seconds would allow a long wait, so a return within one second shows that the shared
  // session ended the request, not a lack of time.
  krTimeoutStart(5000, true);
  Write(a2_);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(locks_.AcquireContentReadLock(nullptr, &a1_, false, &reason_),
            lrConflictCursorWriteLock);
  EXPECT_LT(Elapsed(start), 1000);
  EXPECT_TRUE(reason_.SameSession);
  // No session is named here: the third line holds just the SameSession marker in place of the
  // introduction.
  ASSERT_EQ(reason_.Count(), 3);
  EXPECT_EQ(reason_[2], krAddExtraInfo("LockError.SameSession", "1"));
}

// ---- Waiting
// --------------------------------------------------------------------------------------

TEST_F(LockTest, WithoutADeadlineAConflictingRequestDoesNotWait) {
  Write(b1_);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(locks_.AcquireContentReadLock(nullptr, &a1_, false, nullptr),
            lrConflictCursorWriteLock);
  EXPECT_LT(Elapsed(start), 1000);
  // A refused request must leave no entry in the queue of waiters, since a later release would
  // work on it.
  EXPECT_EQ(locks_.FirstWaiter, nullptr);
}

TEST_F(LockTest, AWaitingRequestIsGrantedWhenTheConflictGoes) {
  Write(b1_);
  // The 50 ms let the main thread reach its wait first. Should the release win the race, the read
  // meets no conflict and is granted all the same.
  std::thread releaser([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    locks_.ReleaseContentWriteLock(&b1_);
  });
  krTimeoutStart(10000, true);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(locks_.AcquireContentReadLock(nullptr, &a1_, false, &reason_), lrGrantedNew);
  // Well under the 10 seconds allowed, so the release woke the request and not the deadline.
  EXPECT_LT(Elapsed(start), 5000);
  releaser.join();
  EXPECT_EQ(locks_.FirstWaiter, nullptr);
  EXPECT_EQ(reason_.Count(), 0);
}

TEST_F(LockTest, AWaitEndsWithTheDeadline) {
  Write(b1_);
  krTimeoutStart(150, true);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(locks_.AcquireContentReadLock(nullptr, &a1_, false, &reason_),
            lrConflictCursorWriteLock);
  const int64_t elapsed = Elapsed(start);
  // The lower bound lies below the armed 150 ms to allow for coarse timing; the upper one leaves
  // room for a busy machine.
  EXPECT_GE(elapsed, 100);
  EXPECT_LT(elapsed, 3000);
  EXPECT_EQ(locks_.FirstWaiter, nullptr);
  EXPECT_GT(reason_.Count(), 0);
}

TEST_F(LockTest, QueuedRecordRequestsAreAllGrantedWhenTheHolderLetsGo) {
  // The holder takes both references, and each waiter asks for a different one, so the waiters
  // conflict with c1_ but not with each other.
  Record(c1_, 1);
  Record(c1_, 2);
  std::atomic<int> granted{0};
  std::vector<std::thread> waiters;
  TCursor* cursors[] = {&a1_, &b1_};
  for (int i = 0; i < 2; ++i)
    waiters.emplace_back([&, i] {
      // Each worker arms its own deadline, because the one from SetUp holds only for the main
      // thread.
      krTimeoutStart(10000, true);
      if (krLockGranted(locks_.AcquireRecordLock(nullptr, cursors[i], static_cast<uint64_t>(i + 1),
                                                 false, nullptr)))
        ++granted;
      krResetThreadDeadline();
    });
  // Polls under the gate until two waiters are linked, so that a single release really meets both.
  // The guard's scope closes before the sleep, which lets the workers enter the container.
  while (true) {
    {
      TkrPadlockGuard gate(locks_.Gate);
      if (locks_.FirstWaiter && locks_.FirstWaiter->Next) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  locks_.ReleaseCursorRecordLocks(&c1_);
  for (auto& w : waiters) w.join();
  EXPECT_EQ(granted.load(), 2);
  EXPECT_EQ(locks_.RecordLockCount(), 2);
}

// ---- Binding to a transaction
// ---------------------------------------------------------------------

TEST_F(LockTest, AReleasedRecordLockBindsTheTableToItsTransaction) {
  TCacheFormatScope formats;
  TTempFolder folder;
  // Declared after the folder and before the transactions, so the transactions are destroyed
  // first, then the buffer manager, then its folder.
  auto bm = rtl::MakeOwned<TkrBufferManager>(folder.Path());
  auto t1 = NewTransaction(*bm, false, &a_);
  auto t2 = NewTransaction(*bm, false, &b_);
  EXPECT_EQ(Record(a1_, 1, t1.get()), lrGrantedNew);
  EXPECT_TRUE(locks_.ReleaseRecordLock(&a1_, t1.get(), 1));
  EXPECT_EQ(locks_.Transaction, t1.get());
  // Reference 2 is free; the refusal comes from the binding to t1 alone. Another cursor under t1
  // gets the same record further down.
  EXPECT_EQ(Record(b1_, 2, t2.get()), lrConflictTransaction);
  EXPECT_EQ(Read(b1_, t2.get()), lrConflictTransaction);
  EXPECT_EQ(reason_[2], "The conflict occured with the following session:");
  EXPECT_EQ(reason_[3], "Session A");
  EXPECT_EQ(Record(a2_, 2, t1.get()), lrGrantedNew);
  // This drops the locks but not the binding, which is why t3 is refused below with no lock left
  // in the table.
  locks_.ReleaseCursorLocks(&a2_);
  // A request of the bound transaction's own session does not wait for it.
  krTimeoutStart(5000, true);
  const auto start = std::chrono::steady_clock::now();
  auto t3 = NewTransaction(*bm, false, &a_);
  EXPECT_EQ(locks_.AcquireRecordLock(t3.get(), &a2_, 3, false, &reason_), lrConflictTransaction);
  EXPECT_LT(Elapsed(start), 1000);
  EXPECT_TRUE(reason_.SameSession);
  // Another session waits until the binding ends.
  std::thread ender([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // Naming a transaction that is not bound leaves the binding and the waiter as they are; the
    // call for t1 ends the wait.
    locks_.ReleaseTransaction(t2.get());  // not the bound one
    locks_.ReleaseTransaction(t1.get());
  });
  EXPECT_EQ(locks_.AcquireRecordLock(t2.get(), &b1_, 3, false, nullptr), lrGrantedNew);
  ender.join();
  EXPECT_EQ(locks_.Transaction, nullptr);
  // A corrupted transaction does not bind.
  t2->MarkCorrupted();
  // The same release with t1 set the binding above; after MarkCorrupted it frees the record and
  // leaves Transaction null.
  EXPECT_TRUE(locks_.ReleaseRecordLock(&b1_, t2.get(), 3));
  EXPECT_EQ(locks_.Transaction, nullptr);
}

}  // namespace
