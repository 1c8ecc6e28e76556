// The locks of one open table: shared content read locks, the exclusive content write
// lock, locks on single records by their 64-bit reference, and the binding of the table to
// the one transaction that released record locks in it.
//
// A conflicting request waits in a first-in first-out queue until the conflict goes away
// or the calling thread's operation deadline is near; a conflict with the requester's own
// session fails at once. The gate is never held while a request waits.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/foundation/krllFieldTypes.h"
#include "engine/storage/krsrBufferManager.h"
#include "engine/storage/krsrTypes.h"
#include "platform/vendor/krllObjects.h"
#include "platform/vendor/krllPadlock.h"
#include "platform/vendor/krllSync.h"

namespace kr {

// What the container asks of the server's sessions: the lines that describe the session
// in a conflict explanation.
class IkrLockSession {
 public:
  virtual ~IkrLockSession() = default;
  virtual void DescribeLockSession(TkrLockFailureReason& reason) = 0;
};

// What the container asks of the server's cursors: the session they belong to (an object
// that may implement IkrLockSession; null when none).
class IkrLockCursor {
 public:
  virtual ~IkrLockCursor() = default;
  virtual rtl::TObject* LockSession() const = 0;
};

// TkrLockRequestType and TkrLockResult: krllFieldTypes.h.

inline bool krLockGranted(TkrLockResult result) {
  return result <= lrGrantedExisting;
}

// The conflict kind of each result, and the names of the requests.
extern const char* const krLockTypeNames[9];
extern const char* const krLockRequestNames[3];
// The value names of the two enumerations.
extern const char* const krLockResultValueNames[9];
extern const char* const krLockRequestValueNames[3];

// State answers: none, held by this cursor, held by another.
inline constexpr int32_t krLockNone = 0;
inline constexpr int32_t krLockHeldByCursor = 1;
inline constexpr int32_t krLockHeldByOther = 2;

class TkrTableLockContainer;

// A queued request: creating it appends it to the container's queue, freeing it unlinks
// it. Under the container's gate.
class TkrWaitingLockRequest : public TkrObject {
  RTL_CLASS(TkrWaitingLockRequest, TkrObject)
 public:
  TkrTableLockContainer* Container;
  TkrLockRequestType RequestType;
  TkrEvent Event{false, false};
  TkrWaitingLockRequest* Prior = nullptr;
  TkrWaitingLockRequest* Next = nullptr;

  TkrWaitingLockRequest(TkrTableLockContainer* container, TkrLockRequestType requestType);
  ~TkrWaitingLockRequest() override;
};

class TkrTableLockContainer : public TkrObject {
  RTL_CLASS(TkrTableLockContainer, TkrObject)
 public:
  struct TReadLock {
    IkrLockCursor* Cursor;
    int32_t Count;
  };
  struct TRecordLock {
    IkrLockCursor* Cursor;
    uint64_t RecordReference;
  };

  TkrPadlock Gate;
  TkrBaseTransaction* Transaction = nullptr;
  TkrWaitingLockRequest* FirstWaiter = nullptr;
  TkrWaitingLockRequest* LastWaiter = nullptr;
  int32_t WriteLockCount = 0;
  IkrLockCursor* WriteLockHolder = nullptr;
  // Sorted by cursor identity.
  std::vector<TReadLock> ReadLocks;
  // Sorted by reference, strictly ascending.
  std::vector<TRecordLock> RecordLocks;

  TkrTableLockContainer();
  ~TkrTableLockContainer() override;

  int32_t ReadLockCount() const { return static_cast<int32_t>(ReadLocks.size()); }
  int32_t RecordLockCount() const { return static_cast<int32_t>(RecordLocks.size()); }

  TkrLockResult AcquireContentReadLock(TkrBaseTransaction* transaction, IkrLockCursor* cursor,
                                       bool noWait, TkrLockFailureReason* reason);
  TkrLockResult AcquireContentWriteLock(TkrBaseTransaction* transaction, IkrLockCursor* cursor,
                                        bool noWait, TkrLockFailureReason* reason);
  TkrLockResult AcquireRecordLock(TkrBaseTransaction* transaction, IkrLockCursor* cursor,
                                  uint64_t recordReference, bool noWait,
                                  TkrLockFailureReason* reason);
  bool ReleaseContentReadLock(IkrLockCursor* cursor);
  bool ReleaseContentWriteLock(IkrLockCursor* cursor);
  // With a transaction the table is bound to it first.
  bool ReleaseRecordLock(IkrLockCursor* cursor, TkrBaseTransaction* transaction,
                         uint64_t recordReference);
  void ReleaseCursorContentLocks(IkrLockCursor* cursor);
  void ReleaseCursorRecordLocks(IkrLockCursor* cursor);
  void ReleaseCursorLocks(IkrLockCursor* cursor);
  void ReleaseTransaction(TkrBaseTransaction* transaction);
  int32_t ContentReadLockState(IkrLockCursor* cursor);
  int32_t ContentWriteLockState(IkrLockCursor* cursor);
  int32_t RecordLockState(IkrLockCursor* cursor, uint64_t recordReference);

 private:
  friend class TkrWaitingLockRequest;

  // One decision under the gate: the result and the conflicting cursor.
  TkrLockResult DecideRead(TkrBaseTransaction* transaction, IkrLockCursor* cursor,
                           IkrLockCursor*& conflict);
  TkrLockResult DecideWrite(TkrBaseTransaction* transaction, IkrLockCursor* cursor,
                            IkrLockCursor*& conflict);
  TkrLockResult DecideRecord(TkrBaseTransaction* transaction, IkrLockCursor* cursor,
                             uint64_t recordReference, IkrLockCursor*& conflict);
  template <class Decide>
  TkrLockResult Acquire(TkrLockRequestType type, TkrBaseTransaction* transaction,
                        IkrLockCursor* cursor, bool noWait, TkrLockFailureReason* reason,
                        Decide decide);
  void BindTransaction(TkrBaseTransaction* transaction);
  void WakeHead();
  void FillReason(TkrLockFailureReason& reason, TkrLockRequestType type, TkrLockResult result,
                  IkrLockCursor* requester, IkrLockCursor* conflict);
  size_t FindRecord(uint64_t recordReference) const;
  std::vector<TReadLock>::iterator FindRead(IkrLockCursor* cursor);
};

}  // namespace kr
