/*
 * Grants, refuses and queues the read, write and record locks on one table's content. A request
 * runs through Acquire, which calls one of the Decide methods under Gate; that method either
 * records the lock at once or names the conflicting cursor. A refused request that may wait joins
 * a linked list of waiters and sleeps on its own event with Gate released. Releases signal only
 * the first waiter, and a waiter that is granted its lock signals the next. Both lock arrays stay
 * sorted, because lookups are binary searches.
 */
#include "engine/storage/krsrTableLockContainer.h"

#include <algorithm>

#include "engine/storage/krsrTimeoutHandling.h"
#include "platform/rtl/SysUtils.h"

namespace kr {

// FillReason indexes this table and krLockResultValueNames by the lock result, so both must keep
// the order of that enumeration. For example, lrConflictCursorReadLockMultiple stands at position
// 5, where this table says "read lock", giving "multiple read lock conflicts."
const char* const krLockTypeNames[9] = {"unknown",     "unknown",     "unknown",
                                        "write lock",  "read lock",   "read lock",
                                        "record lock", "record lock", "transaction"};
const char* const krLockRequestNames[3] = {"record lock", "read lock", "write lock"};
const char* const krLockResultValueNames[9] = {"lrGrantedNew",
                                               "lrGrantedExisting",
                                               "lrConflictUnknown",
                                               "lrConflictCursorWriteLock",
                                               "lrConflictCursorReadLockSingle",
                                               "lrConflictCursorReadLockMultiple",
                                               "lrConflictCursorRecordLockSingle",
                                               "lrConflictCursorRecordLockMultiple",
                                               "lrConflictTransaction"};
const char* const krLockRequestValueNames[3] = {"lrtRecordLock", "lrtReadLock", "lrtWriteLock"};

namespace {

constexpr const char* kUnit = "krsrTableLockContainer";
// A wait shorter than this is not begun.
constexpr int32_t kShortestWait = 5;

// Arrays grow by 64 entries when full.
template <class T>
void Grow(std::vector<T>& v) {
  // Capacity goes from 64 to 128 to 192. The reserve moves the elements, so iterators taken before
  // the call are invalid after it.
  if (v.size() == v.capacity()) v.reserve(v.capacity() + 64);
}

}  // namespace

// ---- TkrWaitingLockRequest
// ------------------------------------------------------------------------

TkrWaitingLockRequest::TkrWaitingLockRequest(TkrTableLockContainer* container,
                                             TkrLockRequestType requestType)
    : Container(container), RequestType(requestType) {
  // Joins the list at its tail, so the longest waiting request is the head. The list has no lock
  // of its own: Gate must be held both here and in the destructor.
  Prior = container->LastWaiter;
  if (Prior)
    Prior->Next = this;
  else
    container->FirstWaiter = this;
  container->LastWaiter = this;
}

TkrWaitingLockRequest::~TkrWaitingLockRequest() {
  if (Prior)
    Prior->Next = Next;
  else
    Container->FirstWaiter = Next;
  if (Next)
    Next->Prior = Prior;
  else
    Container->LastWaiter = Prior;
}

// ---- TkrTableLockContainer
// ------------------------------------------------------------------------

TkrTableLockContainer::TkrTableLockContainer() {
  ReadLocks.reserve(64);
  RecordLocks.reserve(64);
}

TkrTableLockContainer::~TkrTableLockContainer() = default;

std::vector<TkrTableLockContainer::TReadLock>::iterator TkrTableLockContainer::FindRead(
    IkrLockCursor* cursor) {
  auto it = std::lower_bound(ReadLocks.begin(), ReadLocks.end(), cursor,
                             [](const TReadLock& e, IkrLockCursor* c) {
                               // std::less gives a total order even for pointers to unrelated
                               // objects, which the plain operator does not promise. The insertion
                               // in DecideRead must use the same order or this search would miss
                               // entries.
                               return std::less<IkrLockCursor*>()(e.Cursor, c);
                             });
  return it != ReadLocks.end() && it->Cursor == cursor ? it : ReadLocks.end();
}

// Answers the position of the record, or the one where it would have to be inserted, which may be
// the end. Callers must therefore check the range and compare the reference before they use the
// entry.
size_t TkrTableLockContainer::FindRecord(uint64_t recordReference) const {
  auto it =
      std::lower_bound(RecordLocks.begin(), RecordLocks.end(), recordReference,
                       [](const TRecordLock& e, uint64_t r) { return e.RecordReference < r; });
  return static_cast<size_t>(it - RecordLocks.begin());
}

// One signal is enough, because a waiter that gets its lock passes the wake on. Gate must be held.
void TkrTableLockContainer::WakeHead() {
  if (FirstWaiter) FirstWaiter->Event.SetEvent();
}

// Reserves the content for a transaction until ReleaseTransaction; meanwhile new read and write
// locks are refused to any other transaction and to requests without one. A transaction whose
// current level is corrupted or deadlocked is not bound. Binding a second transaction while one is
// bound is an assertion failure.
void TkrTableLockContainer::BindTransaction(TkrBaseTransaction* transaction) {
  if (transaction->CurrentLevel &&
      (transaction->CurrentLevel->State & (krTransLevelCorrupted | krTransLevelDeadlocked)))
    return;
  if (!Transaction) {
    Transaction = transaction;
    return;
  }
  RTL_ASSERT(kUnit, Transaction == transaction);
}

TkrLockResult TkrTableLockContainer::DecideRead(TkrBaseTransaction* transaction,
                                                IkrLockCursor* cursor, IkrLockCursor*& conflict) {
  if (Transaction && Transaction != transaction) return lrConflictTransaction;
  // Any record lock refuses a read lock, even one held by the requesting cursor itself. Single or
  // multiple counts locked records, not cursors: two records locked by one cursor give the
  // multiple result.
  if (!RecordLocks.empty()) {
    conflict = RecordLocks.front().Cursor;
    return RecordLocks.size() == 1 ? lrConflictCursorRecordLockSingle
                                   : lrConflictCursorRecordLockMultiple;
  }
  // The holder of the write lock may read as well; only another cursor's write lock refuses.
  if (WriteLockCount > 0 && WriteLockHolder != cursor) {
    conflict = WriteLockHolder;
    return lrConflictCursorWriteLock;
  }
  auto it = FindRead(cursor);
  if (it != ReadLocks.end()) {
    ++it->Count;
    return lrGrantedExisting;
  }
  Grow(ReadLocks);
  // The position is searched after Grow, since growing would invalidate an iterator found earlier.
  auto at = std::lower_bound(ReadLocks.begin(), ReadLocks.end(), cursor,
                             [](const TReadLock& e, IkrLockCursor* c) {
                               return std::less<IkrLockCursor*>()(e.Cursor, c);
                             });
  ReadLocks.insert(at, TReadLock{cursor, 1});
  return lrGrantedNew;
}

TkrLockResult TkrTableLockContainer::DecideWrite(TkrBaseTransaction* transaction,
                                                 IkrLockCursor* cursor, IkrLockCursor*& conflict) {
  if (Transaction && Transaction != transaction) return lrConflictTransaction;
  if (WriteLockCount > 0) {
    if (WriteLockHolder == cursor) {
      ++WriteLockCount;
      return lrGrantedExisting;
    }
    conflict = WriteLockHolder;
    return lrConflictCursorWriteLock;
  }
  // A cursor that is the only reader can move up to a write lock, and its read lock stays in place
  // beside it.
  if (ReadLocks.empty() || (ReadLocks.size() == 1 && ReadLocks.front().Cursor == cursor)) {
    TkrLockResult result = lrGrantedNew;
    // The requester's own record locks do not count. Say A asks while A holds record 10 and B
    // holds 20 and 30: the walk from the end meets 30, notes B as the conflict with the single
    // result, then meets 20 and stops with the multiple one.
    for (auto it = RecordLocks.rbegin(); it != RecordLocks.rend(); ++it) {
      if (it->Cursor == cursor) continue;
      if (result == lrGrantedNew) {
        conflict = it->Cursor;
        result = lrConflictCursorRecordLockSingle;
      } else {
        result = lrConflictCursorRecordLockMultiple;
        break;
      }
    }
    if (result != lrGrantedNew) return result;
    WriteLockHolder = cursor;
    WriteLockCount = 1;
    return lrGrantedNew;
  }
  // A cursor has at most one entry in ReadLocks, so at least one entry here belongs to another
  // cursor and the unknown result is always replaced.
  TkrLockResult result = lrConflictUnknown;
  for (auto it = ReadLocks.rbegin(); it != ReadLocks.rend(); ++it) {
    if (it->Cursor == cursor) continue;
    if (result == lrConflictUnknown) {
      conflict = it->Cursor;
      result = lrConflictCursorReadLockSingle;
    } else {
      result = lrConflictCursorReadLockMultiple;
      break;
    }
  }
  return result;
}

TkrLockResult TkrTableLockContainer::DecideRecord(TkrBaseTransaction* transaction,
                                                  IkrLockCursor* cursor, uint64_t recordReference,
                                                  IkrLockCursor*& conflict) {
  if (WriteLockCount > 0 && WriteLockHolder != cursor) {
    conflict = WriteLockHolder;
    return lrConflictCursorWriteLock;
  }
  // Read locks refuse record locks whoever holds them, the requester included, mirroring the rule
  // in DecideRead.
  if (!ReadLocks.empty()) {
    conflict = ReadLocks.front().Cursor;
    return ReadLocks.size() == 1 ? lrConflictCursorReadLockSingle
                                 : lrConflictCursorReadLockMultiple;
  }
  const size_t at = FindRecord(recordReference);
  if (at < RecordLocks.size() && RecordLocks[at].RecordReference == recordReference) {
    // Record locks have no count: asking again adds nothing, and a single release frees the record
    // however often it was granted.
    if (RecordLocks[at].Cursor == cursor) return lrGrantedExisting;
    conflict = RecordLocks[at].Cursor;
    return lrConflictCursorRecordLockSingle;
  }
  // Tested only after the lookup, so a cursor that already holds the record still gets its
  // existing grant while another transaction is bound.
  if (Transaction && Transaction != transaction) return lrConflictTransaction;
  Grow(RecordLocks);
  // The position is an index, not an iterator, so it is still right after Grow; inserting there
  // keeps the array sorted by record reference.
  RecordLocks.insert(RecordLocks.begin() + static_cast<std::ptrdiff_t>(at),
                     TRecordLock{cursor, recordReference});
  return lrGrantedNew;
}

template <class Decide>
TkrLockResult TkrTableLockContainer::Acquire(TkrLockRequestType type,
                                             TkrBaseTransaction* /*transaction*/,
                                             IkrLockCursor* cursor, bool noWait,
                                             TkrLockFailureReason* reason, Decide decide) {
  rtl::TObject* session = cursor ? cursor->LockSession() : nullptr;
  std::unique_ptr<TkrWaitingLockRequest> entry;
  TkrPadlockGuard guard(Gate);
  for (;;) {
    IkrLockCursor* conflict = nullptr;
    // Deciding and recording the grant are one step under Gate, so two requesters cannot both be
    // granted on the same free state.
    const TkrLockResult result = decide(conflict);
    const bool granted = krLockGranted(result);
    if (!granted) {
      // Waiting for the requester's own session could only end at the deadline.
      if (conflict && (conflict == cursor || (session && conflict->LockSession() == session)))
        noWait = true;
      // The same holds for a transaction of the requester's own session: it is not waited for.
      if (result == lrConflictTransaction && session && Transaction &&
          Transaction->SessionOwner == session)
        noWait = true;
    }
    if (granted || noWait) {
      if (entry) {
        // The entry must leave the list here, while Gate is held. It is declared before the guard,
        // so at the end of the function it would be destroyed only after Gate was released.
        entry.reset();
        // Passes the wake on, since the next waiter may be compatible. When a write lock goes with
        // two readers waiting, the release wakes the first and the first wakes the second.
        if (granted) WakeHead();
      }
      if (reason) {
        if (granted)
          reason->Clear();
        else
          FillReason(*reason, type, result, cursor, conflict);
      }
      return result;
    }
    // The entry is linked before Gate is released below, so a release that comes before the wait
    // begins already finds it and sets its event. Later rounds keep the same entry and with it the
    // place in the queue.
    if (!entry)
      entry = std::make_unique<TkrWaitingLockRequest>(this, type);
    else if (type == lrtRecordLock && entry->Next)
      entry->Next->Event.SetEvent();
    // Asked afresh in each round, so a wake that brings no grant does not start the full wait
    // over. With 5 or less remaining there is no wait, and the next round gives the final answer.
    const int32_t remaining = krTimeoutRemaining();
    bool waited = false;
    if (remaining > kShortestWait) {
      Gate.Unlock();
      waited = entry->Event.WaitFor(static_cast<uint32_t>(remaining)) == TkrWaitResult::wrSignaled;
      Gate.Lock();
    }
    // Out of time: one more look, then the answer stands.
    if (!waited) noWait = true;
  }
}

TkrLockResult TkrTableLockContainer::AcquireContentReadLock(TkrBaseTransaction* transaction,
                                                            IkrLockCursor* cursor, bool noWait,
                                                            TkrLockFailureReason* reason) {
  return Acquire(lrtReadLock, transaction, cursor, noWait, reason, [&](IkrLockCursor*& conflict) {
    return DecideRead(transaction, cursor, conflict);
  });
}

TkrLockResult TkrTableLockContainer::AcquireContentWriteLock(TkrBaseTransaction* transaction,
                                                             IkrLockCursor* cursor, bool noWait,
                                                             TkrLockFailureReason* reason) {
  return Acquire(lrtWriteLock, transaction, cursor, noWait, reason, [&](IkrLockCursor*& conflict) {
    return DecideWrite(transaction, cursor, conflict);
  });
}

TkrLockResult TkrTableLockContainer::AcquireRecordLock(TkrBaseTransaction* transaction,
                                                       IkrLockCursor* cursor,
                                                       uint64_t recordReference, bool noWait,
                                                       TkrLockFailureReason* reason) {
  return Acquire(lrtRecordLock, transaction, cursor, noWait, reason, [&](IkrLockCursor*& conflict) {
    return DecideRecord(transaction, cursor, recordReference, conflict);
  });
}

void TkrTableLockContainer::FillReason(TkrLockFailureReason& reason, TkrLockRequestType type,
                                       TkrLockResult result, IkrLockCursor* requester,
                                       IkrLockCursor* conflict) {
  reason.Clear();
  if (krLockGranted(result)) return;
  // Picks the wording: a single record lock refusing a read gives "The requested content read lock
  // could not be granted due to a record lock conflict."
  const bool multiple =
      result == lrConflictCursorReadLockMultiple || result == lrConflictCursorRecordLockMultiple;
  std::string line = rtl::Format("The requested content %s could not be granted due to ",
                                 {krLockRequestNames[type]}) +
                     rtl::Format(multiple ? "multiple %s conflicts." : "a %s conflict.",
                                 {krLockTypeNames[result]});
  line += krAddExtraInfo("LockError.Type", "content");
  line += krAddExtraInfo("LockError.Request", krLockRequestValueNames[type]);
  line += krAddExtraInfo("LockError.Result", krLockResultValueNames[result]);
  reason.Add(line);
  reason.Add("");
  // For a transaction conflict no cursor is named, so the session comes from the bound
  // transaction; otherwise it is the conflicting cursor's.
  rtl::TObject* session = nullptr;
  if (result == lrConflictTransaction)
    session = Transaction ? Transaction->SessionOwner : nullptr;
  else if (conflict)
    session = conflict->LockSession();
  rtl::TObject* own = requester ? requester->LockSession() : nullptr;
  if (!session) {
    reason.Add(std::string("The conflict occured with an unknown session.") +
               krAddExtraInfo("LockError.UnknownSession", "1"));
  } else if (session == own) {
    reason.Add(krAddExtraInfo("LockError.SameSession", "1"));
    reason.SameSession = true;
  } else {
    reason.Add("The conflict occured with the following session:");
    // A session that does not implement IkrLockSession adds no details after the heading.
    if (auto* describe = dynamic_cast<IkrLockSession*>(session))
      describe->DescribeLockSession(reason);
  }
}

bool TkrTableLockContainer::ReleaseContentReadLock(IkrLockCursor* cursor) {
  TkrPadlockGuard guard(Gate);
  auto it = FindRead(cursor);
  if (it == ReadLocks.end()) return false;
  // Counts pair with the grants, and only the last release removes the entry. The head is woken
  // even if other readers remain, because it may be a writer that is now the only reader.
  if (--it->Count == 0) {
    ReadLocks.erase(it);
    WakeHead();
  }
  return true;
}

bool TkrTableLockContainer::ReleaseContentWriteLock(IkrLockCursor* cursor) {
  TkrPadlockGuard guard(Gate);
  if (WriteLockCount <= 0 || WriteLockHolder != cursor) return false;
  // An inner release of a nested write lock changes nothing for the waiters, so nobody is woken.
  if (--WriteLockCount == 0) {
    WriteLockHolder = nullptr;
    WakeHead();
  }
  return true;
}

bool TkrTableLockContainer::ReleaseRecordLock(IkrLockCursor* cursor,
                                              TkrBaseTransaction* transaction,
                                              uint64_t recordReference) {
  TkrPadlockGuard guard(Gate);
  // Binding and removal share one hold of Gate, so no request of another transaction can slip in
  // between the freed record and the bound transaction.
  if (transaction) BindTransaction(transaction);
  const size_t at = FindRecord(recordReference);
  if (at >= RecordLocks.size() || RecordLocks[at].RecordReference != recordReference ||
      RecordLocks[at].Cursor != cursor)
    return false;
  RecordLocks.erase(RecordLocks.begin() + static_cast<std::ptrdiff_t>(at));
  WakeHead();
  return true;
}

// Drops the cursor's read and write locks whatever their counts, with one wake at the end for
// both.
void TkrTableLockContainer::ReleaseCursorContentLocks(IkrLockCursor* cursor) {
  TkrPadlockGuard guard(Gate);
  bool dropped = false;
  auto it = FindRead(cursor);
  if (it != ReadLocks.end()) {
    ReadLocks.erase(it);
    dropped = true;
  }
  if (WriteLockCount > 0 && WriteLockHolder == cursor) {
    WriteLockCount = 0;
    WriteLockHolder = nullptr;
    dropped = true;
  }
  if (dropped) WakeHead();
}

void TkrTableLockContainer::ReleaseCursorRecordLocks(IkrLockCursor* cursor) {
  TkrPadlockGuard guard(Gate);
  const size_t before = RecordLocks.size();
  // The array is sorted by record, not by cursor, so this has to look at every entry; erasing
  // keeps the remaining order.
  std::erase_if(RecordLocks, [&](const TRecordLock& e) { return e.Cursor == cursor; });
  if (RecordLocks.size() != before) WakeHead();
}

void TkrTableLockContainer::ReleaseCursorLocks(IkrLockCursor* cursor) {
  TkrPadlockGuard guard(Gate);
  // The outer guard makes both releases one step for other threads. Each callee takes Gate again,
  // so the padlock must stay re-entrant for its owning thread.
  ReleaseCursorContentLocks(cursor);
  ReleaseCursorRecordLocks(cursor);
}

void TkrTableLockContainer::ReleaseTransaction(TkrBaseTransaction* transaction) {
  TkrPadlockGuard guard(Gate);
  // Does nothing for null or for a transaction that is not the bound one, so it may be called for
  // a table the transaction never bound.
  if (Transaction != transaction || !transaction) return;
  Transaction = nullptr;
  WakeHead();
}

int32_t TkrTableLockContainer::ContentReadLockState(IkrLockCursor* cursor) {
  TkrPadlockGuard guard(Gate);
  // The cursor's own lock takes precedence: with several readers, the answer is held by other only
  // if the cursor is not among them.
  if (FindRead(cursor) != ReadLocks.end()) return krLockHeldByCursor;
  return ReadLocks.empty() ? krLockNone : krLockHeldByOther;
}

int32_t TkrTableLockContainer::ContentWriteLockState(IkrLockCursor* cursor) {
  TkrPadlockGuard guard(Gate);
  if (WriteLockCount <= 0) return krLockNone;
  return WriteLockHolder == cursor ? krLockHeldByCursor : krLockHeldByOther;
}

// The answer holds only for the moment Gate is held; to act on a free record, acquire the lock and
// check its result.
int32_t TkrTableLockContainer::RecordLockState(IkrLockCursor* cursor, uint64_t recordReference) {
  TkrPadlockGuard guard(Gate);
  const size_t at = FindRecord(recordReference);
  if (at >= RecordLocks.size() || RecordLocks[at].RecordReference != recordReference)
    return krLockNone;
  return RecordLocks[at].Cursor == cursor ? krLockHeldByCursor : krLockHeldByOther;
}

}  // namespace kr
