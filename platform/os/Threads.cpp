/*
 * Rebuilds the Windows waiting model in user space: events, timers, mutexes and threads share a
 * base with a signalled test and a take step. WaitForMultipleObjects resolves its handles, then
 * under SyncLock tests the objects and takes what satisfies the wait, or lists its block with each
 * object and sleeps until a state change or the next due time. Setters change state under the same
 * lock and wake the listed blocks, so no wake-up is lost between test and sleep. Thread-local
 * objects abandon a thread's mutexes and signal its end. Clock and memory queries take no part in
 * this locking.
 */
#include "platform/os/Threads.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <future>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "platform/os/Files.h"
#include "platform/os/OsError.h"
#include "platform/os/Paths.h"
#include "platform/rtl/DateUtils.h"

namespace os {

namespace {

using TSteady = std::chrono::steady_clock;

// One lock guards the state of every waitable object; each waiting thread sleeps on its
// own condition variable, which the objects it waits on notify.
std::mutex& SyncLock() {
  static std::mutex* lock = new std::mutex;  // never destroyed: threads may outlive exit
  return *lock;
}

// One per waiting call, on the waiter's stack, so it must leave every waiters list before the call
// returns.
struct TWaitBlock {
  std::condition_variable cv;
};

// Signalled and Take are separate so that a wait for all objects can test the whole set before it
// takes one.
class TWaitable : public TKernelObject {
 public:
  // All under SyncLock.
  virtual bool Signalled(TSteady::time_point now, uint32_t threadId) = 0;
  // Takes the signalled object for the thread; answers whether a mutex was abandoned.
  virtual bool Take(uint32_t /*threadId*/) { return false; }
  virtual std::optional<TSteady::time_point> NextDue() const { return std::nullopt; }

  // Wakes every waiter, not just one: each tests again under the lock, and with an auto-reset
  // event the first to get there takes it while the others go back to sleep. notify_one is enough
  // per block because one thread sleeps on it.
  void Wake() {
    for (TWaitBlock* w : waiters) w->cv.notify_one();
  }
  std::vector<TWaitBlock*> waiters;
};

class TEvent final : public TWaitable {
 public:
  TEvent(bool manual, bool state) : manual_(manual), state_(state) {}
  bool Signalled(TSteady::time_point, uint32_t) override { return state_; }
  bool Take(uint32_t) override {
    if (!manual_) state_ = false;
    return false;
  }
  void Set(bool state) {
    state_ = state;
    if (state) Wake();
  }

 private:
  bool manual_;
  bool state_;
};

class TTimer final : public TWaitable {
 public:
  explicit TTimer(bool manual) : manual_(manual) {}
  bool Signalled(TSteady::time_point now, uint32_t) override {
    if (due_ && now >= *due_) {
      state_ = true;
      if (period_.count() > 0) {
        // Skips missed periods and keeps to the original rhythm: due at 100 ms with a period of 30
        // ms and examined at 175 ms, missed is 2 and the next due time is 190 ms. Several missed
        // periods give one signal.
        const auto missed = (now - *due_) / period_;
        *due_ += (missed + 1) * period_;
      } else {
        // A one-shot timer must drop its due time, or NextDue would keep naming a moment in the
        // past and a wait still held up by another object would spin.
        due_.reset();
      }
    }
    return state_;
  }
  bool Take(uint32_t) override {
    if (!manual_) state_ = false;
    return false;
  }
  std::optional<TSteady::time_point> NextDue() const override { return due_; }
  void Arm(TSteady::time_point due, std::chrono::milliseconds period) {
    state_ = false;
    due_ = due;
    period_ = period;
    Wake();  // waiters recompute when to look again
  }
  // Leaves state_ alone, so a timer that has already fired stays signalled. Waiters need no
  // wake-up: they wake at the old due time, find nothing and sleep again.
  void Cancel() { due_.reset(); }

 private:
  bool manual_;
  bool state_ = false;
  std::optional<TSteady::time_point> due_;
  std::chrono::nanoseconds period_{0};
};

// Owned by a thread id, with 0 meaning free; the owner passes Signalled again, which makes the
// mutex recursive. count is the number of releases still due. enable_shared_from_this lets Take
// put a weak reference in the thread's list.
class TMutex final : public TWaitable, public std::enable_shared_from_this<TMutex> {
 public:
  ~TMutex() override {
    if (lockFd >= 0) ::close(lockFd);
  }
  bool Signalled(TSteady::time_point, uint32_t threadId) override {
    return owner == 0 || owner == threadId;
  }
  bool Take(uint32_t threadId) override;

  uint32_t owner = 0;
  uint32_t count = 0;
  bool abandoned = false;
  int lockFd = -1;  // holds the name between processes
};

// The mutexes a thread owns, abandoned when it ends.
struct TOwnedMutexes {
  ~TOwnedMutexes() {
    std::lock_guard lock(SyncLock());
    for (const std::weak_ptr<TMutex>& w : list) {
      const std::shared_ptr<TMutex> m = w.lock();
      // The list may hold mutexes released since or taken by another thread, and one mutex twice;
      // only those still owned by this thread are abandoned, so a second entry does nothing.
      if (m && m->owner == threadId) {
        m->owner = 0;
        m->count = 0;
        m->abandoned = true;
        m->Wake();
      }
    }
  }
  uint32_t threadId = GetCurrentThreadId();
  std::vector<std::weak_ptr<TMutex>> list;
};

thread_local TOwnedMutexes ownedMutexes;

// Must run on the thread that threadId names, because the mutex is entered in the calling thread's
// ownedMutexes. The abandoned mark is reported once, to the next new owner, and then cleared.
bool TMutex::Take(uint32_t threadId) {
  if (owner == threadId) {
    ++count;
    return false;
  }
  owner = threadId;
  count = 1;
  std::vector<std::weak_ptr<TMutex>>& list = ownedMutexes.list;
  // Releasing does not remove entries, so the list is swept when it reaches 16: mutexes that are
  // gone or no longer owned drop out.
  if (list.size() >= 16) {
    std::erase_if(list, [&](const std::weak_ptr<TMutex>& w) {
      const std::shared_ptr<TMutex> m = w.lock();
      return !m || m->owner != threadId;
    });
  }
  list.push_back(weak_from_this());
  const bool wasAbandoned = abandoned;
  abandoned = false;
  return wasAbandoned;
}

class TThreadObject final : public TWaitable {
 public:
  bool Signalled(TSteady::time_point, uint32_t) override { return finished; }
  uint32_t threadId = 0;
  bool finished = false;
  uint32_t exitCode = STILL_ACTIVE;
  int priority = THREAD_PRIORITY_NORMAL;
};

// Marks a thread of CreateThread ended; made first on the thread so that it is destroyed
// after every other thread-local object of the thread.
struct TThreadEnd {
  ~TThreadEnd() {
    if (!thread) return;
    std::lock_guard lock(SyncLock());
    // Since this runs after ownedMutexes is destroyed, whoever waits for the thread's end finds
    // its mutexes already abandoned. The exit code was stored earlier, so that waiter also reads
    // the final code.
    thread->finished = true;
    thread->Wake();
  }
  std::shared_ptr<TThreadObject> thread;
};

thread_local std::shared_ptr<TThreadObject> currentThread;

TThreadObject& CurrentThreadObject() {
  if (!currentThread) {
    currentThread = std::make_shared<TThreadObject>();
    currentThread->threadId = GetCurrentThreadId();
  }
  return *currentThread;
}

std::shared_ptr<TThreadObject> ThreadOf(HANDLE handle) {
  if (handle == kCurrentThreadPseudoHandle) {
    CurrentThreadObject();
    return currentThread;
  }
  return LookupHandleAs<TThreadObject>(handle);
}

bool ValidPriority(int p) {
  switch (p) {
    case THREAD_PRIORITY_IDLE:
    case THREAD_PRIORITY_LOWEST:
    case THREAD_PRIORITY_BELOW_NORMAL:
    case THREAD_PRIORITY_NORMAL:
    case THREAD_PRIORITY_ABOVE_NORMAL:
    case THREAD_PRIORITY_HIGHEST:
    case THREAD_PRIORITY_TIME_CRITICAL:
      return true;
    default:
      return false;
  }
}

// ---- Named mutexes ---------------------------------------------------------------------

struct TMutexNames {
  // Held across the lookup and the opening of the name's file, so two threads creating one name
  // end up with the same TMutex.
  std::mutex lock;
  // Weak, so a name does not keep its mutex alive; an expired entry counts as absent.
  std::map<std::string, std::weak_ptr<TMutex>, std::less<>> byName;
};

TMutexNames& MutexNames() {
  static TMutexNames* names = new TMutexNames;
  return *names;
}

// A name as a file name: letters, digits, ".", "_" and "-" stay, other bytes become %XX.
std::string EncodeName(std::string_view name) {
  static const char kHex[] = "0123456789ABCDEF";
  // The prefix and the encoding of "/" keep the name a single component inside the folder:
  // "Global\App 1" becomes "mutex-Global%5CApp%201".
  std::string r = "mutex-";
  for (char ch : name) {
    const unsigned char c = static_cast<unsigned char>(ch);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
        c == '_' || c == '-') {
      r += ch;
    } else {
      r += '%';
      r += kHex[c >> 4];
      r += kHex[c & 15];
    }
  }
  return r;
}

bool SetLock(int fd, int cmd, short type) {
  // Zero-filled because open-file-description locks require l_pid to be 0. The lock covers the
  // file's first byte, which need not exist.
  struct flock fl {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = 0;
  fl.l_len = 1;
  for (;;) {
    if (::fcntl(fd, cmd, &fl) == 0) return true;
    if (errno != EINTR) return false;
  }
}

// Opens the name's file and holds a shared lock on it while the mutex lives. The first
// holder is found by an exclusive lock that it turns into a shared one in one step.
int OpenMutexName(std::string_view name, bool& existed) {
  const std::string folder = ToOsPath(KernelObjectFolder());
  const std::string path = folder + EncodeName(name);
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    SetLastErrorFromErrno(errno);
    return -1;
  }
  // Getting the exclusive lock proves that no other open of the file holds one. These locks belong
  // to the open file description, not to the process, so the mutex keeps its lock by keeping
  // lockFd open.
  if (SetLock(fd, F_OFD_SETLK, F_WRLCK)) {
    existed = false;
    if (SetLock(fd, F_OFD_SETLK, F_RDLCK)) return fd;
  } else if (errno == EAGAIN || errno == EACCES) {
    existed = true;
    // The first holder converts its lock at once; wait for that.
    if (SetLock(fd, F_OFD_SETLKW, F_RDLCK)) return fd;
  }
  SetLastErrorFromErrno(errno);
  ::close(fd);
  return -1;
}

// ---- Memory ----------------------------------------------------------------------------

uint64_t ReadCgroupValue(const char* path) {
  std::ifstream in(path);
  std::string text;
  if (!(in >> text) || text == "max") return 0;
  char* end = nullptr;
  const unsigned long long v = std::strtoull(text.c_str(), &end, 10);
  return end && *end == '\0' ? v : 0;
}

}  // namespace

// ---- Waiting -------------------------------------------------------------------------

uint32_t WaitForMultipleObjects(std::span<const HANDLE> handles, bool waitAll, uint32_t timeoutMs) {
  if (handles.empty() || handles.size() > MAXIMUM_WAIT_OBJECTS) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return WAIT_FAILED;
  }
  // The shared pointers keep the objects alive through the wait even if another thread closes a
  // handle meanwhile.
  std::vector<std::shared_ptr<TWaitable>> objects;
  objects.reserve(handles.size());
  for (HANDLE h : handles) {
    std::shared_ptr<TWaitable> w =
        h == kCurrentThreadPseudoHandle ? nullptr : LookupHandleAs<TWaitable>(h);
    if (!w) {
      SetLastError(ERROR_INVALID_HANDLE);
      return WAIT_FAILED;
    }
    objects.push_back(std::move(w));
  }
  const uint32_t self = GetCurrentThreadId();
  const TSteady::time_point start = TSteady::now();
  const std::optional<TSteady::time_point> deadline =
      timeoutMs == INFINITE ? std::nullopt
                            : std::optional(start + std::chrono::milliseconds(timeoutMs));

  std::unique_lock lock(SyncLock());
  TWaitBlock block;
  bool registered = false;
  // Every way out of the loop calls this under the lock; otherwise the objects would keep a
  // pointer to a block that no longer exists.
  auto unregister = [&] {
    if (!registered) return;
    for (auto& o : objects) std::erase(o->waiters, &block);
    registered = false;
  };
  for (;;) {
    const TSteady::time_point now = TSteady::now();
    if (!waitAll) {
      for (size_t i = 0; i < objects.size(); ++i) {
        if (objects[i]->Signalled(now, self)) {
          const bool abandoned = objects[i]->Take(self);
          unregister();
          return (abandoned ? WAIT_ABANDONED_0 : WAIT_OBJECT_0) + static_cast<uint32_t>(i);
        }
      }
    } else {
      bool all = true;
      // The call stands left of &&, so each object is tested even after one has failed. A due
      // timer left untested would keep its past due time and make the sleep below return at once.
      for (auto& o : objects) all = o->Signalled(now, self) && all;
      if (all) {
        std::optional<uint32_t> abandonedIndex;
        for (size_t i = 0; i < objects.size(); ++i)
          if (objects[i]->Take(self) && !abandonedIndex) abandonedIndex = static_cast<uint32_t>(i);
        unregister();
        return abandonedIndex ? WAIT_ABANDONED_0 + *abandonedIndex : WAIT_OBJECT_0;
      }
    }
    // Tested after the objects, so a zero timeout still polls them once and a signal at the
    // deadline beats the timeout.
    if (timeoutMs == 0 || (deadline && now >= *deadline)) {
      unregister();
      return WAIT_TIMEOUT;
    }
    if (!registered) {
      for (auto& o : objects) o->waiters.push_back(&block);
      registered = true;
    }
    // No one notifies when a timer falls due, so the sleep ends at the earliest of the deadline
    // and the timers' times: a deadline in 500 ms and a timer due in 200 ms give 200 ms. The loop
    // then tests everything again, which also covers spurious wake-ups.
    std::optional<TSteady::time_point> wake = deadline;
    for (auto& o : objects) {
      const std::optional<TSteady::time_point> due = o->NextDue();
      if (due && (!wake || *due < *wake)) wake = due;
    }
    if (wake)
      block.cv.wait_until(lock, *wake);
    else
      block.cv.wait(lock);
  }
}

uint32_t WaitForSingleObject(HANDLE handle, uint32_t timeoutMs) {
  return WaitForMultipleObjects(std::span<const HANDLE>(&handle, 1), false, timeoutMs);
}

// ---- Events --------------------------------------------------------------------------

HANDLE CreateEvent(bool manualReset, bool initialState) {
  const HANDLE h = RegisterHandle(std::make_shared<TEvent>(manualReset, initialState));
  SetLastError(ERROR_SUCCESS);
  return h;
}

bool SetEvent(HANDLE event) {
  const std::shared_ptr<TEvent> e = LookupHandleAs<TEvent>(event);
  if (!e) return false;
  std::lock_guard lock(SyncLock());
  e->Set(true);
  return true;
}

bool ResetEvent(HANDLE event) {
  const std::shared_ptr<TEvent> e = LookupHandleAs<TEvent>(event);
  if (!e) return false;
  std::lock_guard lock(SyncLock());
  e->Set(false);
  return true;
}

// ---- Waitable timers -----------------------------------------------------------------

HANDLE CreateWaitableTimer(bool manualReset) {
  const HANDLE h = RegisterHandle(std::make_shared<TTimer>(manualReset));
  SetLastError(ERROR_SUCCESS);
  return h;
}

bool SetWaitableTimer(HANDLE timer, int64_t dueTime, int32_t periodMs) {
  const std::shared_ptr<TTimer> t = LookupHandleAs<TTimer>(timer);
  if (!t) return false;
  if (periodMs < 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  const TSteady::time_point now = TSteady::now();
  TSteady::time_point due;
  if (dueTime <= 0) {
    // Negative times are relative, in units of 100 ns: -10000000 gives 1 s. The clamp comes before
    // the sign change, since the smallest int64_t has no positive counterpart, and half the range
    // leaves room for adding now.
    constexpr int64_t kLongest = std::numeric_limits<int64_t>::max() / 200;  // far enough
    due = now + std::chrono::nanoseconds(std::min(-std::max(dueTime, -kLongest), kLongest) * 100);
  } else {
    // An absolute FILETIME: its distance from the system time now.
    constexpr int64_t kFileTimeOf1970 = 116444736000000000LL;
    const auto sinceEpoch = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                std::chrono::system_clock::now().time_since_epoch())
                                .count();
    const int64_t nowFileTime = kFileTimeOf1970 + sinceEpoch / 100;
    // The distance is fixed once on the steady clock, so later changes of the system time do not
    // move it; a time in the past is due at once.
    due = now + std::chrono::nanoseconds(std::max<int64_t>(0, dueTime - nowFileTime) * 100);
  }
  std::lock_guard lock(SyncLock());
  t->Arm(due, std::chrono::milliseconds(periodMs));
  return true;
}

bool CancelWaitableTimer(HANDLE timer) {
  const std::shared_ptr<TTimer> t = LookupHandleAs<TTimer>(timer);
  if (!t) return false;
  std::lock_guard lock(SyncLock());
  t->Cancel();
  return true;
}

// ---- Mutexes -------------------------------------------------------------------------

HANDLE CreateMutex(bool initialOwner, std::string_view name) {
  std::shared_ptr<TMutex> m;
  bool existed = false;
  if (!name.empty()) {
    TMutexNames& names = MutexNames();
    std::lock_guard lock(names.lock);
    auto it = names.byName.find(name);
    if (it != names.byName.end()) m = it->second.lock();
    if (m) {
      existed = true;
    } else {
      const int fd = OpenMutexName(name, existed);
      if (fd < 0) return 0;
      m = std::make_shared<TMutex>();
      m->lockFd = fd;
      std::erase_if(names.byName, [](const auto& entry) { return entry.second.expired(); });
      names.byName[std::string(name)] = m;
    }
  } else {
    m = std::make_shared<TMutex>();
  }
  // A mutex that already existed is not taken, whatever initialOwner says; the caller learns this
  // from ERROR_ALREADY_EXISTS and has to wait for it.
  if (initialOwner && !existed) {
    std::lock_guard lock(SyncLock());
    m->Take(GetCurrentThreadId());
  }
  const HANDLE h = RegisterHandle(m);
  // Set last, after RegisterHandle, because it alone tells the caller whether the mutex is new.
  SetLastError(existed ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
  return h;
}

bool ReleaseMutex(HANDLE mutex) {
  const std::shared_ptr<TMutex> m = LookupHandleAs<TMutex>(mutex);
  if (!m) return false;
  std::lock_guard lock(SyncLock());
  // The owner check also keeps count above zero, so the decrement cannot wrap. A mutex taken twice
  // is freed by the second release.
  if (m->owner != GetCurrentThreadId()) {
    SetLastError(ERROR_NOT_OWNER);
    return false;
  }
  if (--m->count == 0) {
    m->owner = 0;
    m->Wake();
  }
  return true;
}

std::string KernelObjectFolder() {
  // Worked out once per process, so a later change of the environment has no effect.
  // XDG_RUNTIME_DIR counts only if it is a writable folder; otherwise the temporary folder serves,
  // and the user id in the name keeps users apart.
  static const std::string folder = [] {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    std::string base;
    struct stat st;
    if (runtime && *runtime && ::stat(runtime, &st) == 0 && S_ISDIR(st.st_mode) &&
        ::access(runtime, W_OK) == 0)
      base = IncludeTrailingPathDelimiter(FromOsPath(runtime));
    else
      base = GetTempPath();
    const std::string path = base + "kernel-objects-" + std::to_string(::getuid()) + PathDelim;
    ::mkdir(ToOsPath(path).c_str(), 0700);
    return path;
  }();
  return folder;
}

// ---- Threads -------------------------------------------------------------------------

HANDLE CreateThread(LPTHREAD_START_ROUTINE start, void* parameter, uint32_t* threadId) {
  if (!start) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  auto object = std::make_shared<TThreadObject>();
  std::promise<uint32_t> started;
  std::future<uint32_t> id = started.get_future();
  try {
    std::thread([object, start, parameter, started = std::move(started)]() mutable {
      static thread_local TThreadEnd end;  // first: destroyed last
      end.thread = object;
      currentThread = object;
      {
        std::lock_guard lock(SyncLock());
        object->threadId = GetCurrentThreadId();
      }
      started.set_value(object->threadId);
      const uint32_t code = start(parameter);
      std::lock_guard lock(SyncLock());
      object->exitCode = code;
    }).detach();
  } catch (const std::system_error&) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return 0;
  }
  // Waits until the new thread has stored its id, so that the caller does not see a thread id of
  // 0.
  const uint32_t tid = id.get();
  if (threadId) *threadId = tid;
  const HANDLE h = RegisterHandle(std::move(object));
  SetLastError(ERROR_SUCCESS);
  return h;
}

bool GetExitCodeThread(HANDLE thread, uint32_t& exitCode) {
  const std::shared_ptr<TThreadObject> t = ThreadOf(thread);
  if (!t) return false;
  std::lock_guard lock(SyncLock());
  exitCode = t->exitCode;
  return true;
}

uint32_t GetThreadId(HANDLE thread) {
  const std::shared_ptr<TThreadObject> t = ThreadOf(thread);
  if (!t) return 0;
  std::lock_guard lock(SyncLock());
  return t->threadId;
}

uint32_t GetCurrentThreadId() {
  // Asked of the system once per thread; it is never 0, which TMutex relies on to mark a free
  // mutex.
  thread_local const uint32_t id = static_cast<uint32_t>(::gettid());
  return id;
}

HANDLE GetCurrentThread() {
  return kCurrentThreadPseudoHandle;
}

bool SetThreadPriority(HANDLE thread, int priority) {
  const std::shared_ptr<TThreadObject> t = ThreadOf(thread);
  if (!t) return false;
  if (!ValidPriority(priority)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  std::lock_guard lock(SyncLock());
  t->priority = priority;
  return true;
}

int GetThreadPriority(HANDLE thread) {
  const std::shared_ptr<TThreadObject> t = ThreadOf(thread);
  if (!t) return THREAD_PRIORITY_ERROR_RETURN;
  std::lock_guard lock(SyncLock());
  return t->priority;
}

void Sleep(uint32_t milliseconds) {
  if (milliseconds == 0)
    std::this_thread::yield();
  else
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

void SwitchToThread() {
  std::this_thread::yield();
}

// ---- Clocks --------------------------------------------------------------------------

uint64_t GetTickCount64() {
  return rtl::Clock().TickCount64();
}

uint64_t GetDeadlineTickCount64() {
  return rtl::Clock().DeadlineTickCount64();
}

uint32_t GetTickCount() {
  // Wraps at 2^32: a count of 4294967301 reads as 5, so intervals need unsigned subtraction.
  return static_cast<uint32_t>(GetTickCount64());
}

bool QueryPerformanceCounter(int64_t& count) {
  count = std::chrono::duration_cast<std::chrono::nanoseconds>(TSteady::now().time_since_epoch())
              .count();
  return true;
}

bool QueryPerformanceFrequency(int64_t& frequency) {
  frequency = 1000000000;
  return true;
}

// ---- Process -------------------------------------------------------------------------

uint32_t GetCurrentProcessId() {
  return static_cast<uint32_t>(::getpid());
}

bool GlobalMemoryStatusEx(MEMORYSTATUSEX& status) {
  status = MEMORYSTATUSEX{};
  uint64_t total = 0, available = 0, swapTotal = 0, swapFree = 0;
  bool haveAvailable = false;
  {
    std::ifstream in("/proc/meminfo");
    std::string key;
    uint64_t value;
    std::string unit;
    while (in >> key >> value) {
      std::getline(in, unit);
      value *= 1024;  // kB
      if (key == "MemTotal:")
        total = value;
      else if (key == "MemAvailable:")
        available = value, haveAvailable = true;
      else if (key == "SwapTotal:")
        swapTotal = value;
      else if (key == "SwapFree:")
        swapFree = value;
    }
  }
  if (total == 0 || !haveAvailable) {
    struct sysinfo si;
    if (::sysinfo(&si) != 0) {
      SetLastErrorFromErrno(errno);
      return false;
    }
    total = static_cast<uint64_t>(si.totalram) * si.mem_unit;
    available = static_cast<uint64_t>(si.freeram + si.bufferram) * si.mem_unit;
    swapTotal = static_cast<uint64_t>(si.totalswap) * si.mem_unit;
    swapFree = static_cast<uint64_t>(si.freeswap) * si.mem_unit;
  }
  // A container's memory limit is the machine as far as this process is concerned.
  const uint64_t limit = ReadCgroupValue("/sys/fs/cgroup/memory.max");
  if (limit > 0 && limit < total) {
    const uint64_t used = ReadCgroupValue("/sys/fs/cgroup/memory.current");
    total = limit;
    // With a limit of 2 GiB, 512 MiB used and 10 GiB available on the machine, the answer is 1.5
    // GiB; use at or above the limit gives 0.
    available = std::min(available, used < limit ? limit - used : 0);
  }
  // Keeps the subtraction below from wrapping; 8 GiB total and 2 GiB available give a load of 75.
  available = std::min(available, total);
  status.ullTotalPhys = total;
  status.ullAvailPhys = available;
  status.dwMemoryLoad = total ? static_cast<uint32_t>((total - available) * 100 / total) : 0;
  status.ullTotalPageFile = total + swapTotal;
  status.ullAvailPageFile = available + std::min(swapFree, swapTotal);

  // The user address space of x86-64 (128 TiB less the guard pages), or the process's limit.
  uint64_t totalVirtual = 0x00007FFFFFFEFFFFULL - 0x10000ULL + 1;
  struct rlimit rl;
  if (::getrlimit(RLIMIT_AS, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY &&
      rl.rlim_cur < totalVirtual)
    totalVirtual = rl.rlim_cur;
  uint64_t usedVirtual = 0;
  {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
      if (line.rfind("VmSize:", 0) == 0) {
        // Skips the seven characters of the label; strtoull passes over the blanks and stops
        // before the unit.
        usedVirtual = std::strtoull(line.c_str() + 7, nullptr, 10) * 1024;
        break;
      }
    }
  }
  status.ullTotalVirtual = totalVirtual;
  status.ullAvailVirtual = usedVirtual < totalVirtual ? totalVirtual - usedVirtual : 0;
  SetLastError(ERROR_SUCCESS);
  return true;
}

}  // namespace os
