#include "engine/dictionary/krsrBaseServerEngine.h"

#include <algorithm>
#include <chrono>

#include "platform/os/Threads.h"

namespace kr {

namespace {

void NoNesting() {}
void NoTimeoutStart(uint32_t) {}
TkrThreadCancelFlag* NoCancelFlag() {
  return nullptr;
}

const char* const kLiveCountNames[] = {"Sessions", "Databases", "Transaction Contexts", "Cursors",
                                       "Statements"};

}  // namespace

// ---- Hooks -------------------------------------------------------------------------------

std::atomic<TkrTimeoutNestHook> gkrTimeoutNestEnterHook{&NoNesting};
std::atomic<TkrTimeoutNestHook> gkrTimeoutNestLeaveHook{&NoNesting};
std::atomic<TkrThreadCancelFlagHook> gkrThreadCancelFlagHook{&NoCancelFlag};
std::atomic<TkrTimeoutStartHook> gkrTimeoutStartHook{&NoTimeoutStart};
std::atomic<TkrTimeoutCheckHook> gkrTimeoutCheckHook{&NoNesting};

void krRestoreTimeoutHooks() {
  gkrTimeoutNestEnterHook.store(&NoNesting);
  gkrTimeoutNestLeaveHook.store(&NoNesting);
  gkrThreadCancelFlagHook.store(&NoCancelFlag);
  gkrTimeoutStartHook.store(&NoTimeoutStart);
  gkrTimeoutCheckHook.store(&NoNesting);
}

// ---- TkrSimpleLock -----------------------------------------------------------------------

TkrSimpleLock::TkrSimpleLock(rtl::TNotifyEvent cleanup)
    : cleanup_(cleanup), done_(std::make_shared<TkrEvent>(true, false)) {}

TkrSimpleLock::~TkrSimpleLock() {
  std::shared_ptr<TkrEvent> done;
  {
    std::lock_guard<std::mutex> lock(state_);
    done.swap(done_);
  }
  if (done) done->SetEvent();
}

void TkrSimpleLock::RunCleanup() noexcept {
  try {
    cleanup_(this);
  } catch (...) {
    // The session stays closed whatever its cleanup raised.
  }
}

namespace {

constexpr uint64_t kOwnerMask = 0xFFFFFFFFu;
constexpr uint64_t kCountOne = uint64_t{1} << 32;
constexpr uint64_t kCountMask = ((uint64_t{1} << 29) - 1) << 32;
// A first entry is putting its thread's cancel byte in place: Terminate leaves the byte to
// the entry, which looks at the word again once the byte is in place.
constexpr uint64_t kPublishing = uint64_t{1} << 61;
constexpr uint64_t kTerminated = uint64_t{1} << 62;
constexpr uint64_t kClosePending = uint64_t{1} << 63;

uint32_t OwnerOf(uint64_t word) {
  return static_cast<uint32_t>(word & kOwnerMask);
}

int32_t CountOf(uint64_t word) {
  return static_cast<int32_t>((word & kCountMask) >> 32);
}

}  // namespace

void TkrSimpleLock::Lock() {
  const uint32_t me = os::GetCurrentThreadId();
  uint64_t word = word_.load(std::memory_order_acquire);
  for (;;) {
    if (word & kTerminated) throw EkrBaseException(krErrInvalidHandle);
    const uint32_t owner = OwnerOf(word);
    if (owner == me) {
      if (word_.compare_exchange_weak(word, word + kCountOne, std::memory_order_acq_rel,
                                      std::memory_order_acquire))
        return;
      continue;
    }
    if (owner != 0) throw EkrBaseException(krErrReentered);
    if (word_.compare_exchange_weak(word, word | me | kCountOne | kPublishing,
                                    std::memory_order_acq_rel, std::memory_order_acquire))
      break;
  }
  // First entry. A terminate that came since saw kPublishing and left the byte to this
  // entry: the operation it aborts is the one entering.
  TkrThreadCancelFlag* flag = gkrThreadCancelFlagHook.load()();
  if (flag) flag->store(0);
  cancelFlag_.store(flag, std::memory_order_relaxed);
  const uint64_t before = word_.fetch_and(~kPublishing, std::memory_order_acq_rel);
  if ((before & kTerminated) && flag) flag->store(0xFF);
}

void TkrSimpleLock::Unlock() {
  const uint32_t me = os::GetCurrentThreadId();
  uint64_t word = word_.load(std::memory_order_acquire);
  for (;;) {
    if (OwnerOf(word) != me || CountOf(word) <= 0) throw EkrBaseException(krErrReentered);
    if (CountOf(word) > 1) {
      if (word_.compare_exchange_weak(word, word - kCountOne, std::memory_order_acq_rel,
                                      std::memory_order_acquire))
        return;
      continue;
    }
    if (word & kTerminated) break;
    // The last leave of a lock not terminated. Nothing is touched after it.
    if (word_.compare_exchange_weak(word, 0, std::memory_order_acq_rel, std::memory_order_acquire))
      return;
  }
  LeaveTerminated();
}

void TkrSimpleLock::LeaveTerminated() {
  {
    std::lock_guard<std::mutex> lock(state_);
    // Terminate waits on the state mutex; other threads only look at the word while it
    // names this thread: the word is this thread's to change.
    const uint64_t word = word_.load(std::memory_order_acquire);
    cancelFlag_.store(nullptr, std::memory_order_relaxed);
    if (!(word & kClosePending)) {
      // A terminate without close cancels only the operation that was running.
      word_.store(0, std::memory_order_release);
      return;
    }
    word_.store(word & (kTerminated | kClosePending), std::memory_order_release);
    if (cleanupStarted_) return;
    cleanupStarted_ = true;
  }
  // Terminated stays set, so no thread (this one included) enters while the cleanup runs.
  // The cleanup's end may let another thread free this lock: nothing is touched after it.
  RunCleanup();
}

void TkrSimpleLock::Terminate(bool close, bool wait) {
  const uint32_t me = os::GetCurrentThreadId();
  bool cleanup = false;
  bool inside = false;
  std::shared_ptr<TkrEvent> done;
  uint32_t closeWait;
  {
    std::lock_guard<std::mutex> lock(state_);
    const uint64_t added = kTerminated | (close ? kClosePending : 0);
    const uint64_t before = word_.fetch_or(added, std::memory_order_acq_rel);
    const uint32_t owner = OwnerOf(before);
    // Ends the running operation at its thread's next deadline check. Its leave waits for
    // the state mutex, so the byte is still the owner's.
    if (!(before & kTerminated) && owner != 0 && !(before & kPublishing))
      if (TkrThreadCancelFlag* flag = cancelFlag_.load(std::memory_order_acquire))
        flag->store(0xFF);
    // Also when an earlier terminate without close left the idle lock terminated.
    if (((before | added) & kClosePending) && !cleanupStarted_ && owner == 0) {
      cleanupStarted_ = true;
      cleanup = true;
    }
    inside = owner == me;
    // Everything the wait needs is taken here: once the state lock is left, the close may
    // run on another thread and the lock be freed.
    done = done_;
    closeWait = closeWait_.load();
  }
  if (cleanup) RunCleanup();
  // The thread inside could never see its own last leave from here.
  if (close && wait && !inside && done) done->WaitFor(closeWait);
}

void TkrSimpleLock::SignalDone() {
  std::shared_ptr<TkrEvent> done;
  {
    std::lock_guard<std::mutex> lock(state_);
    done = done_;
  }
  if (done) done->SetEvent();
}

// The readers take the state mutex, as Terminate does: a reader that sees the lock
// terminated also sees the owner's cancel byte set.
uint32_t TkrSimpleLock::Owner() const {
  std::lock_guard<std::mutex> lock(state_);
  return OwnerOf(word_.load(std::memory_order_acquire));
}

int32_t TkrSimpleLock::Count() const {
  std::lock_guard<std::mutex> lock(state_);
  return CountOf(word_.load(std::memory_order_acquire));
}

bool TkrSimpleLock::Terminated() const {
  std::lock_guard<std::mutex> lock(state_);
  return (word_.load(std::memory_order_acquire) & kTerminated) != 0;
}

bool TkrSimpleLock::ClosePending() const {
  std::lock_guard<std::mutex> lock(state_);
  return (word_.load(std::memory_order_acquire) & kClosePending) != 0;
}

bool TkrSimpleLock::CleanupStarted() const {
  std::lock_guard<std::mutex> lock(state_);
  return cleanupStarted_;
}

TkrSimpleLockGuard::~TkrSimpleLockGuard() {
  try {
    lock_.Unlock();
  } catch (...) {
    // Entered by this thread in the constructor: a leave cannot be refused.
  }
}

// ---- TkrBaseEngineMonitor ----------------------------------------------------------------

TkrBaseEngineMonitor::~TkrBaseEngineMonitor() {
  TkrPadlockGuard lock(extenderPadlock_);
  for (TkrBaseEngineExtender* e = firstExtender_; e;) {
    TkrBaseEngineExtender* next = e->monitorNext_;
    e->monitor_ = nullptr;
    e->monitorPrev_ = e->monitorNext_ = nullptr;
    e = next;
  }
  firstExtender_ = lastExtender_ = nullptr;
}

// ---- TkrBaseServerEngine -----------------------------------------------------------------

TkrBaseServerEngine::TkrBaseServerEngine(rtl::TComponent* owner) : TkrStateComponent(owner) {}

TkrBaseServerEngine::~TkrBaseServerEngine() = default;

int32_t TkrBaseServerEngine::HandleException(const rtl::Exception& e,
                                             TkrAbstractServerObject* /*source*/) {
  return krConvertException(e, GetEventLogEnabled() ? EventLog() : nullptr);
}

void TkrBaseServerEngine::NotifyObjectCreated(TkrAbstractServerObject* serverObject) {
  if (monitorCount_.load(std::memory_order_acquire) == 0) return;
  TkrPortalReadGuard lock(monitorsPortal_);
  for (TkrBaseEngineMonitor* m : monitors_)
    if (m->State() == TkrStateComponentState::Started) m->ObjectCreated(serverObject);
}

void TkrBaseServerEngine::NotifyObjectDestroyed(TkrAbstractServerObject* serverObject) {
  if (monitorCount_.load(std::memory_order_acquire) == 0) return;
  TkrPortalReadGuard lock(monitorsPortal_);
  for (TkrBaseEngineMonitor* m : monitors_)
    if (m->State() == TkrStateComponentState::Started) m->ObjectDestroyed(serverObject);
}

int32_t TkrBaseServerEngine::SessionOpen(TkrAbstractSession*& session, const std::string& userName,
                                         const std::string& password, const std::string& clientName,
                                         uint32_t timeout) {
  return SessionOpenEx(session, userName, password, clientName, timeout, krEngineVersion);
}

void TkrBaseServerEngine::GetStatisticNames(rtl::TStringList& list) const {
  TkrStateComponent::GetStatisticNames(list);
  for (const char* name : kLiveCountNames) list.Add(name);
}

void TkrBaseServerEngine::GetStatisticValues(rtl::TStringList& list) const {
  TkrStateComponent::GetStatisticValues(list);
  for (const std::atomic<int32_t>& count : liveCounts_) list.Add(krFormatThousands(count.load()));
}

void TkrBaseServerEngine::AddDependent(TkrComponent* c) {
  TkrStateComponent::AddDependent(c);
  auto* monitor = dynamic_cast<TkrBaseEngineMonitor*>(c);
  if (!monitor) return;
  TkrPortalWriteGuard lock(monitorsPortal_);
  auto it = std::lower_bound(monitors_.begin(), monitors_.end(), monitor);
  if (it == monitors_.end() || *it != monitor) monitors_.insert(it, monitor);
  monitorCount_.store(monitors_.size(), std::memory_order_release);
}

void TkrBaseServerEngine::RemoveDependent(TkrComponent* c) {
  TkrStateComponent::RemoveDependent(c);
  // Compared by address only: a monitor that goes may no longer be one by its type.
  TkrPortalWriteGuard lock(monitorsPortal_);
  auto it = std::find_if(monitors_.begin(), monitors_.end(), [c](TkrBaseEngineMonitor* m) {
    return static_cast<TkrComponent*>(m) == c;
  });
  if (it != monitors_.end()) monitors_.erase(it);
  monitorCount_.store(monitors_.size(), std::memory_order_release);
}

std::vector<TkrBaseEngineMonitor*> TkrBaseServerEngine::Monitors() const {
  TkrPortalReadGuard lock(monitorsPortal_);
  return monitors_;
}

void TkrBaseServerEngine::IncLiveCount(TkrLiveCount kind) {
  liveCounts_[static_cast<size_t>(kind)].fetch_add(1);
}

void TkrBaseServerEngine::DecLiveCount(TkrLiveCount kind) {
  liveCounts_[static_cast<size_t>(kind)].fetch_sub(1);
}

int32_t TkrBaseServerEngine::LiveCount(TkrLiveCount kind) const {
  return liveCounts_[static_cast<size_t>(kind)].load();
}

void TkrBaseServerEngine::LinkSession(TkrEngineSessionLink& link,
                                      TkrAbstractServerObject* session) {
  TkrPadlockGuard lock(sessionPadlock_);
  if (link.Linked) return;
  link.Session = session;
  link.Prev = lastSession_;
  link.Next = nullptr;
  if (lastSession_)
    lastSession_->Next = &link;
  else
    firstSession_ = &link;
  lastSession_ = &link;
  link.Linked = true;
}

void TkrBaseServerEngine::UnlinkSession(TkrEngineSessionLink& link) {
  TkrPadlockGuard lock(sessionPadlock_);
  if (!link.Linked) return;
  if (link.Prev)
    link.Prev->Next = link.Next;
  else
    firstSession_ = link.Next;
  if (link.Next)
    link.Next->Prev = link.Prev;
  else
    lastSession_ = link.Prev;
  link.Prev = link.Next = nullptr;
  link.Linked = false;
}

int TkrBaseServerEngine::SessionCount() const {
  TkrPadlockGuard lock(sessionPadlock_);
  int n = 0;
  for (TkrEngineSessionLink* l = firstSession_; l; l = l->Next) ++n;
  return n;
}

void TkrBaseServerEngine::DoStop() {
  TkrStateComponent::DoStop();
  TkrPadlockGuard lock(sessionPadlock_);
  TkrEngineSessionLink* link = lastSession_;
  while (link) {
    TkrAbstractServerObject* session = link->Session;
    if (!session) {
      UnlinkSession(*link);
      link = lastSession_;
    } else if (!session->Destroying()) {
      // Out of the list first, so that a session that fails to go cannot hold the loop;
      // its destruction may unlink others: start again from the end.
      UnlinkSession(*link);
      try {
        TkrAbstractServerObject::SafeFree(session);
      } catch (...) {
        // The engine goes down whatever a session raised.
      }
      link = lastSession_;
    } else {
      link = link->Prev;
    }
  }
}

}  // namespace kr
