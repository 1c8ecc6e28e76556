// The abstract engine component through which clients open sessions, the monitor
// components it hands its server objects to, the per-session activity lock, and the hooks
// through which the storage layer's per-thread deadline support is reached.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/dictionary/krsrServerObjects.h"
#include "engine/foundation/krllComponents.h"
#include "engine/foundation/krllExceptions.h"
#include "platform/rtl/Classes.h"
#include "platform/rtl/Guid.h"
#include "platform/rtl/System.h"
#include "platform/vendor/krllObjects.h"
#include "platform/vendor/krllPadlock.h"
#include "platform/vendor/krllSync.h"

namespace kr {

class TkrAbstractSession;

// ---- Deadline hooks --------------------------------------------------------------------

// The byte a thread's running operation is aborted through: written by the session's
// activity lock from another thread, read by the owning thread at its next deadline check.
using TkrThreadCancelFlag = std::atomic<uint8_t>;
using TkrTimeoutNestHook = void (*)();
using TkrThreadCancelFlagHook = TkrThreadCancelFlag* (*)();
using TkrTimeoutStartHook = void (*)(uint32_t timeout);
using TkrTimeoutCheckHook = void (*)();

// Called around an engine operation made from inside another, so that the inner one keeps
// the outer deadline; empty by default.
extern std::atomic<TkrTimeoutNestHook> gkrTimeoutNestEnterHook;
extern std::atomic<TkrTimeoutNestHook> gkrTimeoutNestLeaveHook;
// The calling thread's cancel byte; null by default (no deadline support installed).
extern std::atomic<TkrThreadCancelFlagHook> gkrThreadCancelFlagHook;
// Arms the calling thread's deadline for a public operation of a server object from the
// object's timeout in milliseconds (0: none), leaving an outer operation's deadline in
// force while nested; empty by default.
extern std::atomic<TkrTimeoutStartHook> gkrTimeoutStartHook;
// Raises the engine's timeout when the calling thread's operation passed its deadline or was
// aborted (long work checks it now and then); empty by default.
extern std::atomic<TkrTimeoutCheckHook> gkrTimeoutCheckHook;
// Puts the five defaults back.
void krRestoreTimeoutHooks();

// Enter hook on construction, leave hook on destruction.
class TkrTimeoutNesting {
 public:
  TkrTimeoutNesting() { gkrTimeoutNestEnterHook.load()(); }
  ~TkrTimeoutNesting() { gkrTimeoutNestLeaveHook.load()(); }
  TkrTimeoutNesting(const TkrTimeoutNesting&) = delete;
  TkrTimeoutNesting& operator=(const TkrTimeoutNesting&) = delete;
};

// ---- TkrSimpleLock ---------------------------------------------------------------------

// The activity lock of one session, entered by every public operation of the session and
// of its objects: one thread at a time (another is refused at once with 8455), re-entrant
// for that thread. Terminate refuses new entries (9990), aborts the running operation
// through its thread's cancel byte and, with close, runs the cleanup (the session's
// CloseAll) exactly once: at once when no thread is inside, else at the last leave.
//
// The cleanup may free the object whose operation is leaving: an operation touches none
// of its own state after its last Unlock.
//
// Entries and leaves change one atomic word (owner, count, terminate flags) and take no
// mutex while the lock is not terminated; Terminate, the leave that follows it and the
// cleanup go through the state mutex. An entry or terminate is decided whole by one change
// of the word, so each is either before or after the other, as if both took the mutex.
class TkrSimpleLock : public TkrObject {
  RTL_CLASS(TkrSimpleLock, TkrObject)
 public:
  static constexpr uint32_t DefaultCloseWait = 60000;

  // cleanup is called with the lock as sender.
  explicit TkrSimpleLock(rtl::TNotifyEvent cleanup);
  // The lock must be free. Wakes a thread still waiting in Terminate.
  ~TkrSimpleLock() override;
  TkrSimpleLock(const TkrSimpleLock&) = delete;
  TkrSimpleLock& operator=(const TkrSimpleLock&) = delete;

  // Enters; raises EkrBaseException 9990 when terminated, 8455 when another thread is
  // inside.
  void Lock();
  // Leaves; raises 8455 when the caller is not inside. The last leave clears a terminate
  // without close, or runs the pending cleanup (its exceptions are swallowed).
  void Unlock();
  // Close: the session is to be closed. Wait (with close): waits up to the close wait
  // (60000 ms) for SignalDone; a thread that is itself inside does not wait.
  void Terminate(bool close, bool wait);
  // The cleanup's end: wakes Terminate's wait.
  void SignalDone();

  uint32_t Owner() const;
  int32_t Count() const;
  bool Terminated() const;
  bool ClosePending() const;
  bool CleanupStarted() const;
  // Tests shorten the close wait.
  void SetCloseWait(uint32_t milliseconds) { closeWait_.store(milliseconds); }

 private:
  void RunCleanup() noexcept;

  // The last leave of a terminated lock, under the state mutex.
  void LeaveTerminated();

  rtl::TNotifyEvent cleanup_;
  // Serialises Terminate with the leaves of a terminated lock; guards cleanupStarted_.
  mutable std::mutex state_;
  // Bits 0-31 the owning thread (0 none), 32-60 its entry count, then kPublishing,
  // kTerminated, kClosePending (see the .cpp).
  std::atomic<uint64_t> word_{0};
  // The owner's cancel byte: set by its first entry while the word says kPublishing; read
  // only by Terminate, under the state mutex, while the word names an owner and not
  // kPublishing. It stays stale once the owner left.
  std::atomic<TkrThreadCancelFlag*> cancelFlag_{nullptr};
  bool cleanupStarted_ = false;
  // Manual reset; shared with a thread waiting in Terminate, so that it outlives the lock
  // if the lock goes first.
  std::shared_ptr<TkrEvent> done_;
  std::atomic<uint32_t> closeWait_{DefaultCloseWait};
};

// Lock on construction, Unlock on destruction.
class TkrSimpleLockGuard {
 public:
  explicit TkrSimpleLockGuard(TkrSimpleLock& lock) : lock_(lock) { lock_.Lock(); }
  ~TkrSimpleLockGuard();
  TkrSimpleLockGuard(const TkrSimpleLockGuard&) = delete;
  TkrSimpleLockGuard& operator=(const TkrSimpleLockGuard&) = delete;

 private:
  TkrSimpleLock& lock_;
};

// ---- Monitors --------------------------------------------------------------------------

// A component that watches an engine: linked as a dependency of the engine, it is handed
// every server object created and destroyed while it is Started, and may attach extenders
// to them (it keeps the extenders it made on its own list).
class TkrBaseEngineMonitor : public TkrStateComponent {
  KR_COMPONENT_CLASS(TkrBaseEngineMonitor, TkrStateComponent)
 public:
  explicit TkrBaseEngineMonitor(rtl::TComponent* owner) : TkrStateComponent(owner) {}
  // Detaches the extenders it made (they stay with their objects).
  ~TkrBaseEngineMonitor() override;

  virtual void ObjectCreated(TkrAbstractServerObject* /*serverObject*/) {}
  virtual void ObjectDestroyed(TkrAbstractServerObject* /*serverObject*/) {}

  // The extenders this monitor made, oldest first; walk under ExtenderPadlock.
  TkrPadlock& ExtenderPadlock() const { return extenderPadlock_; }
  TkrBaseEngineExtender* FirstExtender() const { return firstExtender_; }

 private:
  friend class TkrBaseEngineExtender;
  mutable TkrPadlock extenderPadlock_;
  TkrBaseEngineExtender* firstExtender_ = nullptr;
  TkrBaseEngineExtender* lastExtender_ = nullptr;
};

// ---- TkrBaseServerEngine ---------------------------------------------------------------

// The engine's live server objects by kind.
enum class TkrLiveCount : uint8_t { Sessions, Databases, TransContexts, Cursors, Statements };

// A session's place in its engine's list; the session embeds it.
struct TkrEngineSessionLink {
  TkrAbstractServerObject* Session = nullptr;
  TkrEngineSessionLink* Prev = nullptr;
  TkrEngineSessionLink* Next = nullptr;
  bool Linked = false;
};

// The abstract engine. Converts exceptions into codes for its server objects, counts
// live objects for the statistics, hands new and destroyed objects to its started
// monitors and frees the sessions still open when it stops.
class TkrBaseServerEngine : public TkrStateComponent {
  KR_COMPONENT_CLASS(TkrBaseServerEngine, TkrStateComponent)
 public:
  explicit TkrBaseServerEngine(rtl::TComponent* owner);
  ~TkrBaseServerEngine() override;

  // krConvertException with the engine's event log (when it is enabled); source is not
  // used here.
  virtual int32_t HandleException(const rtl::Exception& e, TkrAbstractServerObject* source);
  // The class the engine raises for a code.
  virtual TkrExceptionClass GetExceptionClass() const = 0;
  // Hand the object to every Started monitor: once it is fully built, and again from its
  // destructor, when only its address and handle still mean anything.
  virtual void NotifyObjectCreated(TkrAbstractServerObject* serverObject);
  virtual void NotifyObjectDestroyed(TkrAbstractServerObject* serverObject);
  virtual void GetServerGuid(rtl::TGUID& guid) = 0;
  // SessionOpenEx with the engine version as the client version.
  virtual int32_t SessionOpen(TkrAbstractSession*& session, const std::string& userName,
                              const std::string& password, const std::string& clientName,
                              uint32_t timeout);
  virtual int32_t SessionOpenEx(TkrAbstractSession*& session, const std::string& userName,
                                const std::string& password, const std::string& clientName,
                                uint32_t timeout, int32_t clientVersion) = 0;

  // "Sessions", "Databases", "Transaction Contexts", "Cursors", "Statements" after the
  // inherited statistics.
  void GetStatisticNames(rtl::TStringList& list) const override;
  void GetStatisticValues(rtl::TStringList& list) const override;
  bool HasUptime() const override { return true; }
  // A monitor component also joins (leaves) the monitor list.
  void AddDependent(TkrComponent* c) override;
  void RemoveDependent(TkrComponent* c) override;
  std::vector<TkrBaseEngineMonitor*> Monitors() const;

  // Live counts, changed atomically by the objects themselves.
  void IncLiveCount(TkrLiveCount kind);
  void DecLiveCount(TkrLiveCount kind);
  int32_t LiveCount(TkrLiveCount kind) const;

  // The session list, oldest first; walk it under SessionPadlock.
  TkrPadlock& SessionPadlock() const { return sessionPadlock_; }
  TkrEngineSessionLink* FirstSession() const { return firstSession_; }
  TkrEngineSessionLink* LastSession() const { return lastSession_; }
  // At the end of the list; a link already in the list is left as it is.
  void LinkSession(TkrEngineSessionLink& link, TkrAbstractServerObject* session);
  // Nothing for a link not in the list.
  void UnlinkSession(TkrEngineSessionLink& link);
  int SessionCount() const;

 protected:
  // Frees the newest remaining session until none is left, each taken out of the list
  // first; a session already being destroyed by another thread is left to unlink itself.
  void DoStop() override;

 private:
  mutable TkrPadlock sessionPadlock_;
  TkrEngineSessionLink* firstSession_ = nullptr;
  TkrEngineSessionLink* lastSession_ = nullptr;
  mutable TkrReadWritePortal monitorsPortal_;
  std::vector<TkrBaseEngineMonitor*> monitors_;  // sorted by address
  // monitors_.size(), set under the portal's write hold: the notices of an engine without
  // monitors (the usual case) skip the portal.
  std::atomic<size_t> monitorCount_{0};
  std::atomic<int32_t> liveCounts_[5] = {};
};

}  // namespace kr
