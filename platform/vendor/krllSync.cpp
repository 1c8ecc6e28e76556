#include "platform/vendor/krllSync.h"

#include <algorithm>
#include <chrono>

#include "platform/rtl/System.h"

namespace kr {

namespace {

// Waits on cv until ready() or the timeout; answers ready().
template <class F>
bool WaitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, uint32_t timeoutMs,
               F ready) {
  if (timeoutMs == krInfinite) {
    cv.wait(lock, ready);
    return true;
  }
  return cv.wait_for(lock, std::chrono::milliseconds(timeoutMs), ready);
}

}  // namespace

// ---- TkrEvent ------------------------------------------------------------------------

void TkrEvent::SetEvent() {
  std::lock_guard lock(lock_);
  state_ = true;
  if (manualReset_)
    cv_.notify_all();
  else
    cv_.notify_one();
}

void TkrEvent::ResetEvent() {
  std::lock_guard lock(lock_);
  state_ = false;
}

TkrWaitResult TkrEvent::WaitFor(uint32_t timeoutMs) {
  std::unique_lock lock(lock_);
  if (!WaitUntil(cv_, lock, timeoutMs, [&] { return state_; })) return TkrWaitResult::wrTimeout;
  if (!manualReset_) state_ = false;
  return TkrWaitResult::wrSignaled;
}

bool TkrEvent::IsSet() const {
  std::lock_guard lock(lock_);
  return state_;
}

// ---- TkrReadWritePortal --------------------------------------------------------------

namespace {

// The portals the thread reads and its count of reads of each: most threads read a few
// portals at a time, held in place; more go to a list made when needed and dropped when
// emptied. Nothing here has a destructor, so that a portal used while the thread's other
// objects are destroyed at its exit never meets destroyed bookkeeping.
struct TThreadRead {
  const TkrReadWritePortal* portal;
  int32_t count;
};
struct TThreadReads {
  static constexpr uint32_t kInPlace = 16;
  TThreadRead inPlace[kInPlace];
  uint32_t count;
  std::vector<TThreadRead>* more;

  TThreadRead* Find(const TkrReadWritePortal* portal) {
    for (uint32_t i = 0; i < count; ++i)
      if (inPlace[i].portal == portal) return &inPlace[i];
    if (more)
      for (TThreadRead& read : *more)
        if (read.portal == portal) return &read;
    return nullptr;
  }
  TThreadRead& Add(const TkrReadWritePortal* portal) {
    if (count < kInPlace) return inPlace[count++] = TThreadRead{portal, 0};
    if (!more) more = new std::vector<TThreadRead>();
    return more->emplace_back(TThreadRead{portal, 0});
  }
  void Remove(const TkrReadWritePortal* portal) {
    for (uint32_t i = 0; i < count; ++i) {
      if (inPlace[i].portal != portal) continue;
      inPlace[i] = inPlace[--count];
      if (more) {
        inPlace[count++] = more->back();
        more->pop_back();
        DropEmptyList();
      }
      return;
    }
    if (!more) return;
    for (TThreadRead& read : *more) {
      if (read.portal != portal) continue;
      read = more->back();
      more->pop_back();
      DropEmptyList();
      return;
    }
  }
  void DropEmptyList() {
    if (!more->empty()) return;
    delete more;
    more = nullptr;
  }
};
constinit thread_local TThreadReads threadReads{};

}  // namespace

int32_t& TkrReadWritePortal::ThreadReads() const {
  TThreadRead* read = threadReads.Find(this);
  return read ? read->count : threadReads.Add(this).count;
}

bool TkrReadWritePortal::ReadsHere() const {
  const TThreadRead* read = threadReads.Find(this);
  return read && read->count > 0;
}

void TkrReadWritePortal::ForgetThreadReads() const {
  threadReads.Remove(this);
}

bool TkrReadWritePortal::TryBeginRead(uint32_t timeoutMs) {
  int32_t& reads = ThreadReads();
  if (reads > 0) {
    ++reads;
    return true;
  }
  uint64_t state = state_.load(std::memory_order_relaxed);
  while ((state & (kWriterBit | kWaitingMask)) == 0) {
    if (state_.compare_exchange_weak(state, state + 1, std::memory_order_acquire,
                                     std::memory_order_relaxed)) {
      reads = 1;
      return true;
    }
  }
  // A writer holds the portal or waits for it: wait under the mutex, through which writers
  // change the word (reads come and go without it, which a writer waits out).
  const std::thread::id me = std::this_thread::get_id();
  std::unique_lock lock(lock_);
  if (writer_ == me) {
    ++writerReads_;
    ForgetThreadReads();
    return true;
  }
  if (!WaitUntil(cv_, lock, timeoutMs, [&] {
        return (state_.load(std::memory_order_relaxed) & (kWriterBit | kWaitingMask)) == 0;
      })) {
    ForgetThreadReads();
    return false;
  }
  state_.fetch_add(1, std::memory_order_acquire);
  ThreadReads() = 1;
  return true;
}

void TkrReadWritePortal::EndRead() {
  int32_t& reads = ThreadReads();
  if (reads > 0) {
    if (--reads > 0) return;
    ForgetThreadReads();
    const uint64_t state = state_.fetch_sub(1, std::memory_order_release) - 1;
    if ((state & kReaderMask) == 0 && (state & kWaitingMask) != 0) {
      // The last reader out wakes the writers waiting for it; under the mutex, so that the
      // wake-up cannot fall between a writer's look at the word and its sleep.
      std::lock_guard lock(lock_);
      cv_.notify_all();
    }
    return;
  }
  ForgetThreadReads();
  const std::thread::id me = std::this_thread::get_id();
  std::lock_guard lock(lock_);
  RTL_ASSERT("krllSync", writer_ == me && writerReads_ > 0);
  --writerReads_;
}

bool TkrReadWritePortal::TryBeginWrite(uint32_t timeoutMs) {
  const std::thread::id me = std::this_thread::get_id();
  std::unique_lock lock(lock_);
  if (writer_ == me) {
    ++writeDepth_;
    return true;
  }
  RTL_ASSERT("krllSync", !ReadsHere());
  state_.fetch_add(kWaitingOne, std::memory_order_relaxed);
  const bool got = WaitUntil(cv_, lock, timeoutMs, [&] {
    return (state_.load(std::memory_order_acquire) & (kWriterBit | kReaderMask)) == 0;
  });
  if (!got) {
    state_.fetch_sub(kWaitingOne, std::memory_order_relaxed);
    cv_.notify_all();  // readers held back for this writer may go on
    return false;
  }
  // No reader can come in meanwhile: the waiting count keeps them out.
  state_.fetch_add(kWriterBit - kWaitingOne, std::memory_order_acquire);
  writer_ = me;
  writeDepth_ = 1;
  return true;
}

void TkrReadWritePortal::EndWrite() {
  const std::thread::id me = std::this_thread::get_id();
  std::lock_guard lock(lock_);
  RTL_ASSERT("krllSync", writer_ == me);
  // Reads entered while writing outlast the write: the thread goes on as a reader, counted
  // in an entry made before anything changes (making it may fail).
  int32_t* reads = writeDepth_ == 1 && writerReads_ > 0 ? &ThreadReads() : nullptr;
  if (--writeDepth_ > 0) return;
  writer_ = std::thread::id();
  if (reads) {
    *reads = std::exchange(writerReads_, 0);
    state_.fetch_add(1 - kWriterBit, std::memory_order_release);
  } else {
    state_.fetch_sub(kWriterBit, std::memory_order_release);
  }
  cv_.notify_all();
}

bool TkrReadWritePortal::WritingThread() const {
  std::lock_guard lock(lock_);
  return writer_ == std::this_thread::get_id();
}

bool TkrReadWritePortal::ReadingThread() const {
  if (ReadsHere()) return true;
  const std::thread::id me = std::this_thread::get_id();
  std::lock_guard lock(lock_);
  return writer_ == me && writerReads_ > 0;
}

}  // namespace kr
