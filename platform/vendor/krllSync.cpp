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

std::vector<TkrReadWritePortal::TReader>::iterator TkrReadWritePortal::FindReader(
    std::thread::id id) {
  return std::find_if(readers_.begin(), readers_.end(),
                      [&](const TReader& r) { return r.first == id; });
}

bool TkrReadWritePortal::TryBeginRead(uint32_t timeoutMs) {
  const std::thread::id me = std::this_thread::get_id();
  std::unique_lock lock(lock_);
  if (writer_ == me) {
    ++writerReads_;
    return true;
  }
  if (auto it = FindReader(me); it != readers_.end()) {
    ++it->second;
    return true;
  }
  if (!WaitUntil(cv_, lock, timeoutMs,
                 [&] { return writer_ == std::thread::id() && waitingWriters_ == 0; }))
    return false;
  readers_.emplace_back(me, 1);
  return true;
}

void TkrReadWritePortal::EndRead() {
  const std::thread::id me = std::this_thread::get_id();
  std::lock_guard lock(lock_);
  if (writer_ == me && writerReads_ > 0) {
    --writerReads_;
    return;
  }
  auto it = FindReader(me);
  RTL_ASSERT("krllSync", it != readers_.end());
  if (--it->second == 0) {
    readers_.erase(it);
    if (readers_.empty()) cv_.notify_all();
  }
}

bool TkrReadWritePortal::TryBeginWrite(uint32_t timeoutMs) {
  const std::thread::id me = std::this_thread::get_id();
  std::unique_lock lock(lock_);
  if (writer_ == me) {
    ++writeDepth_;
    return true;
  }
  RTL_ASSERT("krllSync", FindReader(me) == readers_.end());
  ++waitingWriters_;
  const bool got = WaitUntil(cv_, lock, timeoutMs,
                             [&] { return writer_ == std::thread::id() && readers_.empty(); });
  --waitingWriters_;
  if (!got) {
    cv_.notify_all();  // readers held back for this writer may go on
    return false;
  }
  writer_ = me;
  writeDepth_ = 1;
  return true;
}

void TkrReadWritePortal::EndWrite() {
  const std::thread::id me = std::this_thread::get_id();
  std::lock_guard lock(lock_);
  RTL_ASSERT("krllSync", writer_ == me);
  if (--writeDepth_ > 0) return;
  writer_ = std::thread::id();
  // Reads entered while writing outlast the write: the thread goes on as a reader.
  if (writerReads_ > 0) readers_.emplace_back(me, std::exchange(writerReads_, 0));
  cv_.notify_all();
}

bool TkrReadWritePortal::WritingThread() const {
  std::lock_guard lock(lock_);
  return writer_ == std::this_thread::get_id();
}

bool TkrReadWritePortal::ReadingThread() const {
  const std::thread::id me = std::this_thread::get_id();
  std::lock_guard lock(lock_);
  if (writer_ == me && writerReads_ > 0) return true;
  return std::any_of(readers_.begin(), readers_.end(),
                     [&](const TReader& r) { return r.first == me; });
}

}  // namespace kr
