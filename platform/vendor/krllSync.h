// Synchronisation of the engine: events with bounded waits and the read/write portal.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace kr {

inline constexpr uint32_t krInfinite = 0xFFFFFFFF;

enum class TkrWaitResult : uint8_t { wrSignaled, wrTimeout, wrAbandoned, wrError };

// An event inside the process. A manual-reset event stays set until ResetEvent and
// releases every waiter; an auto-reset event releases one waiter per SetEvent.
class TkrEvent {
 public:
  explicit TkrEvent(bool manualReset = true, bool initialState = false)
      : manualReset_(manualReset), state_(initialState) {}
  TkrEvent(const TkrEvent&) = delete;
  TkrEvent& operator=(const TkrEvent&) = delete;

  void SetEvent();
  void ResetEvent();
  // Waits at most timeoutMs (krInfinite: without bound; 0: only tests).
  TkrWaitResult WaitFor(uint32_t timeoutMs);
  bool IsSet() const;

 private:
  mutable std::mutex lock_;
  std::condition_variable cv_;
  bool manualReset_;
  bool state_;
};

// Many readers or one writer. The writer may enter again and may also read; a reader may
// read again. New readers wait while a writer waits, so writers are not starved (a thread
// that already reads is let in again, or it would wait for itself). A reader cannot
// become the writer: asking for write access while reading is an assertion failure.
//
// A read that no writer holds or waits for enters and leaves with one atomic step on the
// state word; each thread counts its own reads of each portal, so a read again touches no
// shared word. Writers and readers that must wait go through the mutex.
class TkrReadWritePortal {
 public:
  TkrReadWritePortal() = default;
  TkrReadWritePortal(const TkrReadWritePortal&) = delete;
  TkrReadWritePortal& operator=(const TkrReadWritePortal&) = delete;

  void BeginRead() { TryBeginRead(krInfinite); }
  // Answers whether read access was given within timeoutMs.
  bool TryBeginRead(uint32_t timeoutMs);
  void EndRead();
  void BeginWrite() { TryBeginWrite(krInfinite); }
  bool TryBeginWrite(uint32_t timeoutMs);
  void EndWrite();

  bool WritingThread() const;
  bool ReadingThread() const;

 private:
  // The state word: the count of reading threads (bits 0..31), of waiting writers (bits
  // 32..47) and whether a writer holds the portal (bit 48). Writers change it only under
  // the mutex; readers that need not wait change their count without it.
  static constexpr uint64_t kReaderMask = 0xFFFFFFFFull;
  static constexpr uint64_t kWaitingOne = 1ull << 32;
  static constexpr uint64_t kWaitingMask = 0xFFFFull << 32;
  static constexpr uint64_t kWriterBit = 1ull << 48;

  // The calling thread's count of reads of this portal (0: it does not read it).
  int32_t& ThreadReads() const;
  bool ReadsHere() const;
  void ForgetThreadReads() const;

  std::atomic<uint64_t> state_{0};
  mutable std::mutex lock_;
  std::condition_variable cv_;
  std::thread::id writer_{};
  int32_t writeDepth_ = 0;
  int32_t writerReads_ = 0;  // reads entered by the writer while writing
};

class TkrPortalReadGuard {
 public:
  explicit TkrPortalReadGuard(TkrReadWritePortal& portal) : portal_(portal) { portal_.BeginRead(); }
  ~TkrPortalReadGuard() { portal_.EndRead(); }
  TkrPortalReadGuard(const TkrPortalReadGuard&) = delete;
  TkrPortalReadGuard& operator=(const TkrPortalReadGuard&) = delete;

 private:
  TkrReadWritePortal& portal_;
};

class TkrPortalWriteGuard {
 public:
  explicit TkrPortalWriteGuard(TkrReadWritePortal& portal) : portal_(portal) {
    portal_.BeginWrite();
  }
  ~TkrPortalWriteGuard() { portal_.EndWrite(); }
  TkrPortalWriteGuard(const TkrPortalWriteGuard&) = delete;
  TkrPortalWriteGuard& operator=(const TkrPortalWriteGuard&) = delete;

 private:
  TkrReadWritePortal& portal_;
};

}  // namespace kr
