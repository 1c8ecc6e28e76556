// Block files on operating-system file handles, the variant with a second handle for
// positioned reads used for table files, and the process's flush thread that pushes
// written files to the disk.
//
// Durability: writes are positioned writes; a file opened with write-through has every
// write on the disk before it returns; a synchronous flush (WriteDirtyBlocks with
// flushNow) and every pass of the flush thread are fdatasync points, which also make a
// grown size durable; a newly created file has its folder synced, so its name is on the
// disk before anything is written to it.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/storage/krsrBufferManager.h"
#include "platform/os/Handles.h"
#include "platform/vendor/krllPadlock.h"
#include "platform/vendor/krllSync.h"

namespace kr {

KR_DECLARE_EXCEPTION(EkrBaseWin32FileException, EkrBaseFileException);
KR_DECLARE_EXCEPTION(EkrDualWin32FileException, EkrBaseWin32FileException);

// Timing of the flush thread and of a reopen (ms): a queued file is flushed Delay after
// the latest queueing of any file and at the latest every Period.
extern std::atomic<uint32_t> gkrFlushPeriod;
extern std::atomic<uint32_t> gkrFlushDelay;
extern std::atomic<uint32_t> gkrReopenPause;

class TkrFlushThread;

// A block file on one handle. Every operation but Open requires the file to be open
// (9221 with the stored error of a failed open, else 15360). Operating-system failures
// raise EkrBaseWin32FileException with the error number and its text in the message.
class TkrBaseWin32File : public TkrBaseFile {
  RTL_CLASS_META(TkrBaseWin32File, TkrBaseFile, TkrFileClassInfo)
 public:
  // What an in-memory file's Handle holds while it is open.
  static constexpr os::HANDLE InMemoryHandle = -3;

  os::HANDLE Handle = os::INVALID_HANDLE_VALUE;
  // Queued block versions, in the order queued (EnsureSize sorts them).
  std::vector<IkrFileBlock*> DirtyBlocks;
  // Links in the flush thread's queue (under its queue lock).
  bool InFlushQueue = false;
  TkrBaseWin32File* FlushNext = nullptr;
  TkrBaseWin32File* FlushPrior = nullptr;
  // Guards the handle during a flush and a reopen.
  TkrPadlock Padlock;
  // Reset while the flush thread flushes the file; Close and Reopen wait for it.
  TkrEvent FlushDone{true, true};
  // The operating-system error of the last failed open; 0 when none.
  uint32_t OpenError = 0;

  TkrBaseWin32File();
  // Leaves the flush queue, waits for a running flush and closes a handle still open.
  ~TkrBaseWin32File() override;

  void Close() override;
  bool IsOpen() override { return Handle != os::INVALID_HANDLE_VALUE; }
  void EnsureSize() override;
  void WriteDirtyBlocks(bool flushNow, IkrReplicaLog* replicaLog) override;
  // For an existing file: the name as stored on disk; a read-only file opens for reading.
  void Open(uint8_t access, uint8_t share, bool writeThrough, bool create) override;
  uint64_t GetSize() override;
  uint32_t Read(uint32_t count, void* buffer) override;
  void ReadExact(uint32_t count, void* buffer) override;
  uint32_t ReadAt(uint32_t count, void* buffer, uint64_t position) override;
  void ReadExactAt(uint32_t count, void* buffer, uint64_t position) override;
  void WriteExact(uint32_t count, const void* data) override;
  void WriteExactAt(uint32_t count, const void* data, uint64_t position) override;
  void LoadCacheBlock(IkrFileBlock* block) override;
  void AddDirtyBlock(IkrFileBlock* block) override;
  void DiscardDirtyBlocks() override;

  // Opens one handle: access 0 read, 1 write, 2 both; share 0 none, 1 read and write,
  // 2 read; create replaces or makes the file. On failure OpenError is set and 9221
  // raised.
  virtual os::HANDLE CreateHandle(std::string_view name, uint8_t access, uint8_t share,
                                  bool writeThrough, bool create, uint32_t attributes);
  // Closes the handle and opens the file again with the stored modes, trying a second
  // time after gkrReopenPause ms; when both fail the file is left closed.
  virtual void Reopen();

  // Flushes the flush thread made of this file (for tests and diagnostics).
  uint32_t BackgroundFlushCount() const { return backgroundFlushes_.load(); }

 protected:
  friend class TkrFlushThread;

  // Raises 9221 or 15360 unless the file is open.
  void CheckOpen();
  [[noreturn]] void RaiseOSFailure(int32_t code, std::string_view what, uint32_t error) const;
  // The size of the file behind Handle.
  uint64_t HandleSize();
  void WriteImage(uint32_t size, const void* image, uint64_t position);
  // Closes the handles (15363 on failure); the file is closed afterwards either way.
  virtual void CloseHandles();
  // Closes Handle alone (15363 on failure).
  void CloseMainHandle();
  // Opens Handle with the modes of the file class (the dual file differs).
  virtual void OpenMainHandle(std::string_view name, bool create);
  void LeaveFlushQueue();
  // A change of the bytes behind the handles (a write, a new size, another handle): read
  // runs taken before it no longer hold the file's bytes.
  void CountWrite() { writes_.fetch_add(1, std::memory_order_acq_rel); }

  std::atomic<uint32_t> backgroundFlushes_{0};

 private:
  // Loads block number into buffer from the thread's read run of the file (see
  // krsrReadAhead.h), reading a new run when the load follows the previous one; false:
  // the caller reads the block alone.
  bool LoadAhead(uint32_t number, uint8_t* buffer);

  std::atomic<uint64_t> writes_{0};
};

// The table file: a second handle, ReadHandle, serves positioned reads; Handle writes.
// The plain (non-positioned) size, read and write operations are refused with
// EkrDualWin32FileException (operating-system error 50, "not supported").
class TkrDualWin32File : public TkrBaseWin32File {
  RTL_CLASS_META(TkrDualWin32File, TkrBaseWin32File, TkrFileClassInfo)
 public:
  os::HANDLE ReadHandle = os::INVALID_HANDLE_VALUE;

  TkrDualWin32File() = default;
  ~TkrDualWin32File() override;

  // Share 0 is taken as 2 (the read handle reads beside the main handle).
  void Open(uint8_t access, uint8_t share, bool writeThrough, bool create) override;
  uint64_t GetSize() override;
  uint64_t GetSizeDirect() override;
  uint32_t Read(uint32_t count, void* buffer) override;
  uint32_t ReadAt(uint32_t count, void* buffer, uint64_t position) override;
  void WriteExact(uint32_t count, const void* data) override;
  // Reopens the main handle only; when that fails for good, ReadHandle is closed too.
  void Reopen() override;

 protected:
  void CloseHandles() override;
  void OpenMainHandle(std::string_view name, bool create) override;
};

// The process's single background flusher. A queued file is flushed gkrFlushDelay ms
// after the latest queueing of any file, and at the latest gkrFlushPeriod ms after the
// last pass; its timing follows the process clock (rtl::Clock), so a test that installs a
// manual clock moves it by advancing the clock and calling Sync.
class TkrFlushThread {
 public:
  TkrFlushThread();
  // Stops the thread (waiting up to 10000 ms); files still queued are flushed first.
  ~TkrFlushThread();
  TkrFlushThread(const TkrFlushThread&) = delete;
  TkrFlushThread& operator=(const TkrFlushThread&) = delete;

  // Appends the file unless it is queued, and postpones the delayed flush.
  void Queue(TkrBaseWin32File& file);
  // Takes the file out of the queue when it is in it.
  void Remove(TkrBaseWin32File& file);
  // Wakes the thread and waits until it has looked at the clock and its queue once more;
  // false when that did not happen within timeoutMs.
  bool Sync(uint32_t timeoutMs);
  // Arms the periodic flush from the clock's current time and cancels a delayed one.
  void RestartTimers();
  // Files in the queue.
  int QueueLength();

 private:
  struct TState;
  static uint32_t ThreadMain(void* parameter);

  std::shared_ptr<TState> state_;
  os::HANDLE thread_ = 0;
};

// The process's flush thread; null outside start-up and shut-down.
TkrFlushThread* krFlushThread();

// Sets the file classes (when still unset) and starts the flush thread; the finalization
// stops it.
void krsrFileImplWin32_Initialize();
void krsrFileImplWin32_Finalize();

}  // namespace kr
