/*
 * Reads and writes block files through operating-system handles and flushes written files in the
 * background. Dirty blocks are collected by AddDirtyBlock; EnsureSize grows the file for them and
 * sorts them, and WriteDirtyBlocks encrypts them and writes neighbours in runs. The file is then
 * flushed at once or handed to the flush thread, which drains its queue when a timer runs out. The
 * dual file keeps a second handle for reading. A file leaves the flush queue and waits for a flush
 * in progress before Close or its destructor closes the handle, and its dirty blocks must be
 * written or discarded before Close.
 */
#include "engine/storage/krsrFileImplWin32.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <vector>

#include "engine/storage/krsrReadAhead.h"
#include "platform/os/Files.h"
#include "platform/os/OsError.h"
#include "platform/os/Paths.h"
#include "platform/os/Threads.h"
#include "platform/rtl/SysUtils.h"

namespace kr {

// In milliseconds, as the time is taken from GetTickCount64: counted from the end of one drain to
// the next periodic one.
std::atomic<uint32_t> gkrFlushPeriod{5000};
// Milliseconds from the latest Queue call to the drain it asks for; each further call moves that
// drain back.
std::atomic<uint32_t> gkrFlushDelay{500};
// Milliseconds Reopen waits between a failed attempt to open the file and its second one.
std::atomic<uint32_t> gkrReopenPause{25};

namespace {

// Null before krsrFileImplWin32_Initialize and after krsrFileImplWin32_Finalize, so users of
// krFlushThread have to test it.
std::atomic<TkrFlushThread*> gFlushThread{nullptr};

uint32_t DesiredAccess(uint8_t access) {
  switch (access) {
    case 0:
      return os::GENERIC_READ;
    case 1:
      return os::GENERIC_WRITE;
    default:
      return os::GENERIC_READ | os::GENERIC_WRITE;
  }
}

// What other handles may do while this one is open: 1 lets them read and write, 2 lets them read,
// any other value shuts them out.
uint32_t ShareFlags(uint8_t share) {
  switch (share) {
    case 1:
      return os::FILE_SHARE_READ | os::FILE_SHARE_WRITE;
    case 2:
      return os::FILE_SHARE_READ;
    default:
      return 0;
  }
}

// Neighbouring dirty blocks are written together, up to this many bytes in one write.
constexpr uint32_t kRunBytes = 1u << 20;

// What a file keeps of its write queue, and a thread of its run buffer, once a write is done:
// the room a large commit took goes back instead of staying beside the block cache.
constexpr size_t kKeptQueueBlocks = 4096;
// 65536 bytes: the buffer of a run of 256 blocks of 4096 bytes (1 MB) is given back, that of a
// single such block is kept.
constexpr size_t kKeptRunBytes = 64u << 10;

// The images of a run of neighbouring blocks, gathered for one write.
std::vector<uint8_t>& RunBuffer() {
  // One buffer for each thread, so files written at the same time by different threads do not mix
  // their images.
  thread_local std::vector<uint8_t> buffer;
  return buffer;
}

std::string FolderOf(std::string_view fileName) {
  std::string folder = os::ExtractFileDir(fileName);
  return folder.empty() ? std::string(".") : folder;
}

}  // namespace

// ---- TkrBaseWin32File ------------------------------------------------------------------------

namespace {

// Each file object counts its writes from a base of its own, so that a read run of a file
// object gone never passes for one of another at the same address.
std::atomic<uint64_t> gFileWriteBases{0};

}  // namespace

// The base sits in the upper 32 bits: the third file object made starts at 2 << 32 = 8589934592
// and reaches the base of the fourth only after 2^32 counted writes.
TkrBaseWin32File::TkrBaseWin32File() : writes_(gFileWriteBases.fetch_add(1) << 32) {
  DirtyBlocks.reserve(512);
}

TkrBaseWin32File::~TkrBaseWin32File() {
  // Leaving the queue comes first: after it the flush thread can no longer pick the file up, and
  // the wait then covers a flush that had already begun.
  LeaveFlushQueue();
  FlushDone.WaitFor(krInfinite);
  if (Handle != os::INVALID_HANDLE_VALUE && Handle != InMemoryHandle) os::CloseHandle(Handle);
  Handle = os::INVALID_HANDLE_VALUE;
}

void TkrBaseWin32File::LeaveFlushQueue() {
  if (TkrFlushThread* thread = krFlushThread()) thread->Remove(*this);
}

// The error code is passed in as a value because later system calls could replace the thread's
// last error. It goes both into the text and into the exception's OS error.
void TkrBaseWin32File::RaiseOSFailure(int32_t code, std::string_view what, uint32_t error) const {
  EkrBaseWin32FileException e(code, "INTERNAL: %s [%s, error %d, %s]",
                              {what, FileName, error, os::SysErrorMessage(error)});
  e.SetOSError(static_cast<int32_t>(error));
  throw e;
}

void TkrBaseWin32File::CheckOpen() {
  if (IsOpen()) return;
  // A file whose opening failed reports that first error again on each later use, until Close or a
  // new Open clears it.
  if (OpenError != 0) RaiseOSFailure(krErrCannotAccessFile, "File could not be opened", OpenError);
  throw EkrBaseWin32FileException(krErrBaseFileInvalid);
}

// Opens the file or raises; a failure also stays in OpenError for CheckOpen. With create,
// CREATE_ALWAYS empties a file that already exists under the name. Write-through is left out for
// read-only access, where it has no use.
os::HANDLE TkrBaseWin32File::CreateHandle(std::string_view name, uint8_t access, uint8_t share,
                                          bool writeThrough, bool create, uint32_t attributes) {
  uint32_t flags = attributes != 0 ? attributes : os::FILE_ATTRIBUTE_NORMAL;
  if (writeThrough && access != 0) flags |= os::FILE_FLAG_WRITE_THROUGH;
  const os::HANDLE h = os::CreateFile(name, DesiredAccess(access), ShareFlags(share),
                                      create ? os::CREATE_ALWAYS : os::OPEN_EXISTING, flags);
  if (h == os::INVALID_HANDLE_VALUE) {
    OpenError = os::GetLastError();
    RaiseOSFailure(krErrCannotAccessFile, "File could not be opened", OpenError);
  }
  // A new file's name is on the disk before anything relies on it: a journal's before any
  // table block it protects is written, a new table's before the commits that fill it
  // (a sync of the file itself keeps its data, not its name).
  if (create) os::SyncDirectory(FolderOf(name));
  return h;
}

void TkrBaseWin32File::OpenMainHandle(std::string_view name, bool create) {
  // A new handle counts as a write, so blocks read ahead through the former handle are not taken
  // for current ones.
  CountWrite();
  Handle = CreateHandle(name, AccessMode, ShareMode, WriteThrough, create, 0);
}

// Opens the file under FileName and keeps the modes for Reopen. The file must not be open yet; an
// error left by an earlier attempt is forgotten.
void TkrBaseWin32File::Open(uint8_t access, uint8_t share, bool writeThrough, bool create) {
  RTL_ASSERT("krsrFileImplWin32", !IsOpen());
  OpenError = 0;
  if (InMemory()) {
    AccessMode = access;
    ShareMode = share;
    WriteThrough = writeThrough;
    // A marker instead of a system handle: the file counts as open, and the closing code compares
    // against it so as never to pass it to CloseHandle.
    Handle = InMemoryHandle;
    return;
  }
  if (!create) {
    FileName = os::ResolveFileNameCase(os::ExpandFileName(FileName));
    const uint32_t attributes = os::GetFileAttributes(FileName);
    // The failure value has to be ruled out first, since its bits would pass for the read-only
    // attribute. A read-only file is opened for reading whatever access was asked for, and
    // AccessMode keeps the lowered value.
    if (attributes != os::INVALID_FILE_ATTRIBUTES && (attributes & os::FILE_ATTRIBUTE_READONLY))
      access = 0;
  }
  AccessMode = access;
  ShareMode = share;
  WriteThrough = writeThrough;
  OpenMainHandle(FileName, create);
}

void TkrBaseWin32File::CloseHandles() {
  CloseMainHandle();
}

void TkrBaseWin32File::CloseMainHandle() {
  CountWrite();
  const os::HANDLE h = Handle;
  // Cleared before the close, so that a failing CloseHandle does not lead to a second close of the
  // same handle later.
  Handle = os::INVALID_HANDLE_VALUE;
  if (h == InMemoryHandle) return;
  if (!os::CloseHandle(h))
    RaiseOSFailure(krErrCloseFile, "File could not be closed", os::GetLastError());
}

void TkrBaseWin32File::Close() {
  // Done before Padlock is taken: Remove needs the queue's lock, and Drain takes the queue's lock
  // before the file's. The opposite order here could deadlock.
  LeaveFlushQueue();
  TkrPadlockGuard guard(Padlock);
  FlushDone.WaitFor(krInfinite);
  // After a failed open there is no handle to close; Close just forgets the error, and the file
  // can be opened again.
  if (OpenError != 0) {
    OpenError = 0;
    return;
  }
  RTL_ASSERT("krsrFileImplWin32", IsOpen());
  RTL_ASSERT("krsrFileImplWin32", DirtyBlocks.empty());
  CloseHandles();
}

// Closes the main handle and opens it anew with the stored modes. A failed open is tried once more
// after a pause; if that fails too, the file stays closed with the error in OpenError. A failing
// close is not retried.
void TkrBaseWin32File::Reopen() {
  if (OpenError != 0) RaiseOSFailure(krErrCannotAccessFile, "File could not be opened", OpenError);
  CheckOpen();
  if (InMemory()) return;
  CloseMainHandle();
  try {
    OpenMainHandle(FileName, false);
  } catch (const EkrBaseException&) {
    os::Sleep(gkrReopenPause.load());
    OpenError = 0;
    OpenMainHandle(FileName, false);
  }
}

// Asks the main handle directly and does not check that the file is open. EnsureSize relies on it
// because GetSize of the dual file raises.
uint64_t TkrBaseWin32File::HandleSize() {
  int64_t size = 0;
  if (!os::GetFileSizeEx(Handle, size)) {
    const uint32_t error = os::GetLastError();
    EkrBaseWin32FileException e(
        krErrReadFailure,
        "INTERNAL: Error when seeking to position in file [%s, offset %d, error %d, %s]",
        {FileName, 0, error, os::SysErrorMessage(error)});
    e.SetOSError(static_cast<int32_t>(error));
    throw e;
  }
  return static_cast<uint64_t>(size);
}

uint64_t TkrBaseWin32File::GetSize() {
  CheckOpen();
  return HandleSize();
}

// Reads at the handle's own position and may return fewer bytes than asked for, as at the end of
// the file; ReadExact turns that into an error.
uint32_t TkrBaseWin32File::Read(uint32_t count, void* buffer) {
  CheckOpen();
  uint32_t read = 0;
  if (!os::ReadFile(Handle, buffer, count, &read))
    RaiseOSFailure(krErrReadFailure, "Error when reading from file", os::GetLastError());
  return read;
}

void TkrBaseWin32File::ReadExact(uint32_t count, void* buffer) {
  if (Read(count, buffer) != count)
    throw EkrBaseWin32FileException(
        krErrReadFailure, "INTERNAL: Could not read exact number of bytes from file [%s, %d bytes]",
        {FileName, count});
}

uint32_t TkrBaseWin32File::ReadAt(uint32_t count, void* buffer, uint64_t position) {
  CheckOpen();
  uint32_t read = 0;
  if (!os::ReadFileAt(Handle, buffer, count, position, &read))
    RaiseOSFailure(krErrReadFailure, "Error when reading from file", os::GetLastError());
  return read;
}

void TkrBaseWin32File::ReadExactAt(uint32_t count, void* buffer, uint64_t position) {
  if (ReadAt(count, buffer, position) != count)
    throw EkrBaseWin32FileException(
        krErrReadFailure, "INTERNAL: Could not read exact number of bytes from file [%s, %d bytes]",
        {FileName, count});
}

void TkrBaseWin32File::WriteExact(uint32_t count, const void* data) {
  CheckOpen();
  uint32_t written = 0;
  CountWrite();
  if (!os::WriteFile(Handle, data, count, &written))
    RaiseOSFailure(krErrWriteFailure, "Error when writing to file", os::GetLastError());
  if (written != count)
    throw EkrBaseWin32FileException(
        krErrWriteFailure, "INTERNAL: Could not write exact number of bytes to file [%s, %d bytes]",
        {FileName, count});
}

// Expects the caller to have checked that the file is open. A short write raises as well, though
// without an OS error.
void TkrBaseWin32File::WriteImage(uint32_t size, const void* image, uint64_t position) {
  uint32_t written = 0;
  // Counted before the write, so that a run read earlier is out of date even if the write fails
  // halfway.
  CountWrite();
  if (!os::WriteFileAt(Handle, image, size, position, &written))
    RaiseOSFailure(krErrWriteFailure, "Error when writing to file", os::GetLastError());
  if (written != size)
    throw EkrBaseWin32FileException(
        krErrWriteFailure, "INTERNAL: Could not write exact number of bytes to file [%s, %d bytes]",
        {FileName, size});
}

void TkrBaseWin32File::WriteExactAt(uint32_t count, const void* data, uint64_t position) {
  CheckOpen();
  WriteImage(count, data, position);
}

// Prepares the queue for WriteDirtyBlocks. Example: with 10 blocks in the file and 12, 0, 5, 11
// queued, the order becomes 11, 12, 5, 0. With InitialBlocks 4 and GrowBlocks 8 the file grows to
// (12 / 8 + 1) * 8 = 16 blocks; with GrowBlocks 1 it grows to 13. In an empty file every block is
// new, so the order is simply by number.
void TkrBaseWin32File::EnsureSize() {
  if (InMemory() || DirtyBlocks.empty()) return;
  CheckOpen();
  const uint32_t shift = BlockShift();
  const uint64_t current = HandleSize() >> shift;
  // New blocks first, then the existing ones, the header and blocks 1 and 2 last.
  auto classOf = [current](uint32_t n) { return n >= current ? 0 : (n >= 3 ? 1 : 2); };
  std::stable_sort(DirtyBlocks.begin(), DirtyBlocks.end(), [&](IkrFileBlock* a, IkrFileBlock* b) {
    const uint32_t na = a->FileBlockNumber(), nb = b->FileBlockNumber();
    const int ca = classOf(na), cb = classOf(nb);
    return ca != cb ? ca < cb : na < nb;
  });
  // The highest block number the file must hold, not a count: the minimum of 3 means at least four
  // blocks.
  uint64_t needed = std::max<uint64_t>(3, InitialBlocks);
  for (IkrFileBlock* b : DirtyBlocks) {
    const uint64_t n = b->FileBlockNumber();
    if (n >= current) needed = std::max(needed, n);
  }
  // Since needed is a block number, equality still means growing: block 4 does not fit in a file
  // of 4 blocks.
  if (needed < current) return;
  const uint64_t blocks = (GrowBlocks > 1 && InitialBlocks < needed)
                              ? (needed / GrowBlocks + 1) * GrowBlocks
                              : needed + 1;
  CountWrite();
  if (!os::SetFileSize(Handle, blocks << shift))
    RaiseOSFailure(krErrWriteFailure, "Error when setting end-of-file", os::GetLastError());
  // The grown size becomes durable with the file's next flush; the handle stays open (a
  // close and reopen would give up the file's share locks for a moment).
}

// Writes the queue in the order it has, then sees to the flush, which happens even when nothing
// was queued. If a block fails, those before it are written and leave the queue, while it and the
// rest stay for another attempt.
void TkrBaseWin32File::WriteDirtyBlocks(bool flushNow, IkrReplicaLog* replicaLog) {
  if (InMemory()) return;
  CheckOpen();
  if (!DirtyBlocks.empty()) {
    // The log takes part only for files flagged for replication; otherwise a log passed in is
    // ignored.
    IkrReplicaLog* log = (Flags & krFileFlagReplicate) ? replicaLog : nullptr;
    if (log) log->BeginFile(*this);
    const uint32_t size = BlockSize();
    const uint32_t shift = BlockShift();
    // Blocks that follow each other in the queue and in the file go out in one write (in
    // the queue's order, as before); a block is marked written once its run is.
    std::vector<uint8_t>& run = RunBuffer();
    // With blocks of 4096 bytes a run holds up to 256; a block larger than kRunBytes still goes
    // out as a run of one.
    const size_t runBlocks = std::max<size_t>(1, kRunBytes / size);
    size_t written = 0;
    try {
      for (size_t first = 0; first < DirtyBlocks.size();) {
        const uint32_t start = DirtyBlocks[first]->FileBlockNumber();
        size_t end = first + 1;
        // A run ends at the first gap: the queue 11, 12, 5, 0 gives the runs 11-12, 5 and 0.
        while (end < DirtyBlocks.size() && end - first < runBlocks &&
               DirtyBlocks[end]->FileBlockNumber() == start + (end - first))
          ++end;
        run.resize((end - first) * size);
        // Writes the blocks gathered before `to` and marks them written.
        auto writeRun = [&](size_t to) {
          // Happens when the very first block of a run fails: nothing has been gathered, so
          // nothing is written or marked.
          if (to == first) return;
          WriteImage(static_cast<uint32_t>((to - first) * size), run.data(),
                     uint64_t{start} << shift);
          for (size_t i = first; i < to; ++i) DirtyBlocks[i]->EndFileBlockWrite();
          written = to;
        };
        // Declared outside the try so that the handler knows how many images are complete when a
        // block fails.
        size_t i = first;
        try {
          for (; i < end; ++i) {
            IkrFileBlock* block = DirtyBlocks[i];
            const uint8_t* data = block->BeginFileBlockWrite();
            const uint32_t number = block->FileBlockNumber();
            // The check sees the plain block, before encryption, so a block it rejects by raising
            // never reaches the file.
            if (HeaderFactory) HeaderFactory->VerifyBlock(data, number);
            // The image as it goes to the file: encrypted (all blocks but the header) or as is.
            uint8_t* image = run.data() + (i - first) * size;
            if (EncryptionEngine && number != 0)
              EncryptionEngine->EncryptBlock(data, image, size, uint64_t{number} << shift);
            else
              std::memcpy(image, data, size);
            // The log receives the same bytes as the file, so an encrypted block is logged
            // encrypted.
            if (log) log->WriteBlock(*this, number, image, size);
          }
        } catch (...) {
          // The blocks before the one that failed are written, as one by one.
          writeRun(i);
          throw;
        }
        writeRun(end);
        first = end;
      }
    } catch (...) {
      // The blocks not yet written stay queued.
      DirtyBlocks.erase(DirtyBlocks.begin(),
                        DirtyBlocks.begin() + static_cast<std::ptrdiff_t>(written));
      throw;
    }
    // Reached only when every run has been written.
    if (log) log->EndFile(*this);
    DirtyBlocks.clear();
    // clear keeps the capacity, so the memory of a large queue is released by swapping with an
    // empty vector.
    if (DirtyBlocks.capacity() > kKeptQueueBlocks) {
      std::vector<IkrFileBlock*>().swap(DirtyBlocks);
      DirtyBlocks.reserve(512);
    }
    if (run.capacity() > kKeptRunBytes) std::vector<uint8_t>().swap(run);
  }
  TkrFlushThread* thread = (Flags & krFileFlagNoFlushQueue) ? nullptr : krFlushThread();
  // Without a flush thread the file is flushed right here. A file flagged krFileFlagNoFlushQueue
  // is flushed only on flushNow; otherwise it is neither flushed nor queued.
  if (flushNow || (!thread && !(Flags & krFileFlagNoFlushQueue))) {
    TkrPadlockGuard guard(Padlock);
    if (!os::FlushFileBuffers(Handle))
      RaiseOSFailure(krErrWriteFailure, "Error when flushing file", os::GetLastError());
  } else if (thread) {
    thread->Queue(*this);
  }
}

void TkrBaseWin32File::LoadCacheBlock(IkrFileBlock* block) {
  uint8_t* buffer = block->BeginFileBlockLoad();
  RTL_ASSERT("krsrFileImplWin32", buffer != nullptr);
  const uint32_t number = block->FileBlockNumber();
  const uint64_t position = uint64_t{number} << BlockShift();
  // A block from a read-ahead run holds the bytes as they are in the file, so it is decrypted
  // here, except for block 0, which is stored plain.
  if (!LoadAhead(number, buffer))
    ReadBlockData(BlockSize(), buffer, position);
  else if (EncryptionEngine && position != 0)
    EncryptionEngine->DecryptBlock(buffer, BlockSize());
  block->EndFileBlockLoad();
}

// Copies the block from a read-ahead run, reading a new run if the loads look sequential. False
// means that nothing was copied and the caller has to read the block itself.
bool TkrBaseWin32File::LoadAhead(uint32_t number, uint8_t* buffer) {
  // Never the header: its load tells the file's size.
  if (number == 0 || !TkrReadAheadScope::Active()) return false;
  const uint32_t size = BlockSize();
  // Taken before a read: a write during it leaves the run unusable.
  const uint64_t writes = writes_.load(std::memory_order_acquire);
  TkrReadAheadRun* run = TkrReadAheadScope::Holding(this, writes, size, number);
  if (!run) {
    // Only a load a few blocks after the previous one of a stretch of the file starts a
    // run, and the run stays within the committed blocks.
    run = &TkrReadAheadScope::Following(this, number);
    const uint32_t last = run->LastLoad;
    // Noted even when no run is started, so that the next load can be recognised as following this
    // one.
    run->LastLoad = number;
    const uint32_t blocks = TkrReadAheadScope::kRunBytes / size;
    const uint32_t end = CommittedBlockCount.load();
    if (last == 0 || blocks < 2 || number >= end || end - number < 2) return false;
    // Cut at the committed end: if a run may hold 16 blocks, number is 100 and end is 110, 10
    // blocks are read.
    const uint32_t count = std::min(blocks, end - number);
    // Emptied before the bytes are overwritten, so that a failed read does not leave the old range
    // describing new bytes.
    run->Count = 0;
    if (run->Bytes.size() < size_t{blocks} * size) run->Bytes.resize(size_t{blocks} * size);
    uint32_t read = 0;
    try {
      read = ReadAt(count * size, run->Bytes.data(), uint64_t{number} << BlockShift());
    } catch (const EkrBaseException&) {
      // The block alone is read again and fails or not as it would have.
      return false;
    }
    run->Writes = writes;
    run->BlockSize = size;
    run->First = number;
    // Only whole blocks count: 10000 bytes read in blocks of 4096 give 2.
    run->Count = read / size;
    if (run->Count == 0) return false;
  }
  run->LastLoad = number;
  // Block 103 of a run that starts at 100 lies 3 * 4096 = 12288 bytes into it, for blocks of 4096
  // bytes.
  std::memcpy(buffer, run->Bytes.data() + size_t{number - run->First} * size, size);
  return true;
}

// The queue keeps a plain pointer and does not look for duplicates; the block has to stay alive
// until it is written or discarded.
void TkrBaseWin32File::AddDirtyBlock(IkrFileBlock* block) {
  block->MarkFileBlockDirty();
  DirtyBlocks.push_back(block);
}

void TkrBaseWin32File::DiscardDirtyBlocks() {
  std::vector<IkrFileBlock*> blocks;
  // The queue is emptied before the blocks are told, so a change to DirtyBlocks from within
  // DiscardFileBlock cannot disturb the loop.
  blocks.swap(DirtyBlocks);
  DirtyBlocks.reserve(512);
  for (IkrFileBlock* block : blocks) block->DiscardFileBlock();
}

// ---- TkrDualWin32File ------------------------------------------------------------------------

namespace {

// No system call has failed here, so the fixed code ERROR_NOT_SUPPORTED stands in the place of the
// last error.
[[noreturn]] void RefuseDual(const TkrDualWin32File& file, int32_t code, std::string_view what) {
  EkrDualWin32FileException e(
      code, "INTERNAL: %s [%s, error %d, %s]",
      {what, file.FileName, os::ERROR_NOT_SUPPORTED, os::SysErrorMessage(os::ERROR_NOT_SUPPORTED)});
  e.SetOSError(static_cast<int32_t>(os::ERROR_NOT_SUPPORTED));
  throw e;
}

}  // namespace

TkrDualWin32File::~TkrDualWin32File() {
  if (ReadHandle != os::INVALID_HANDLE_VALUE) os::CloseHandle(ReadHandle);
  ReadHandle = os::INVALID_HANDLE_VALUE;
}

void TkrDualWin32File::OpenMainHandle(std::string_view name, bool create) {
  CountWrite();
  // Unless the file is read-only, the main handle is opened for writing alone; reading goes
  // through ReadHandle.
  Handle = CreateHandle(name, AccessMode == 0 ? 0 : 1, ShareMode, WriteThrough, create, 0);
}

void TkrDualWin32File::Open(uint8_t access, uint8_t share, bool writeThrough, bool create) {
  // Exclusive sharing is turned into sharing for reading, as the file's own second handle could
  // not be opened otherwise.
  TkrBaseWin32File::Open(access, share == 0 ? 2 : share, writeThrough, create);
  if (InMemory()) return;
  try {
    // Shares reading and writing because the main handle may already be open for writing; a
    // narrower share would make this open fail.
    ReadHandle = CreateHandle(FileName, 0, 1, false, false, 0);
  } catch (...) {
    // The file is open with both handles or not at all. OpenError, set by CreateHandle, stays for
    // later calls.
    os::CloseHandle(Handle);
    Handle = os::INVALID_HANDLE_VALUE;
    throw;
  }
}

void TkrDualWin32File::CloseHandles() {
  const os::HANDLE read = ReadHandle;
  ReadHandle = os::INVALID_HANDLE_VALUE;
  const bool readClosed = read == os::INVALID_HANDLE_VALUE || os::CloseHandle(read);
  // Fetched before the main handle is closed, since that call may change the last error. The
  // failure is raised only afterwards, so both handles are closed in any case.
  const uint32_t error = readClosed ? 0 : os::GetLastError();
  CloseMainHandle();
  if (!readClosed) RaiseOSFailure(krErrCloseFile, "File could not be closed", error);
}

// Renews the main handle alone; ReadHandle stays open throughout. When the main handle cannot be
// had again, ReadHandle is closed too, so that no half-open file remains.
void TkrDualWin32File::Reopen() {
  try {
    TkrBaseWin32File::Reopen();
  } catch (...) {
    if (!IsOpen() && ReadHandle != os::INVALID_HANDLE_VALUE) {
      os::CloseHandle(ReadHandle);
      ReadHandle = os::INVALID_HANDLE_VALUE;
    }
    throw;
  }
}

// Raises even for an open file; GetSizeDirect is the call that returns the size.
uint64_t TkrDualWin32File::GetSize() {
  CheckOpen();
  EkrDualWin32FileException e(
      krErrReadFailure,
      "INTERNAL: Error when seeking to position in file [%s, offset %d, error %d, %s]",
      {FileName, 0, os::ERROR_NOT_SUPPORTED, os::SysErrorMessage(os::ERROR_NOT_SUPPORTED)});
  e.SetOSError(static_cast<int32_t>(os::ERROR_NOT_SUPPORTED));
  throw e;
}

uint64_t TkrDualWin32File::GetSizeDirect() {
  CheckOpen();
  return HandleSize();
}

// Reading at a handle position is refused, as the main handle may be open for writing only; ReadAt
// with an explicit position takes its place.
uint32_t TkrDualWin32File::Read(uint32_t, void*) {
  CheckOpen();
  RefuseDual(*this, krErrReadFailure, "Error when reading from file");
}

void TkrDualWin32File::WriteExact(uint32_t, const void*) {
  CheckOpen();
  RefuseDual(*this, krErrWriteFailure, "Error when writing to file");
}

uint32_t TkrDualWin32File::ReadAt(uint32_t count, void* buffer, uint64_t position) {
  CheckOpen();
  uint32_t read = 0;
  if (!os::ReadFileAt(ReadHandle, buffer, count, position, &read))
    RaiseOSFailure(krErrReadFailure, "Error when reading from file", os::GetLastError());
  return read;
}

// ---- TkrFlushThread --------------------------------------------------------------------------

struct TkrFlushThread::TState {
  // The queue: the longest-queued file first.
  TkrPadlock QueueLock;
  // The links lie in the files themselves, so queueing allocates nothing and a file can stand in
  // the queue only once.
  TkrBaseWin32File* QueueHead = nullptr;
  TkrBaseWin32File* QueueTail = nullptr;
  int QueueCount = 0;

  // The timers and the wake-up, under WakeLock.
  std::mutex WakeLock;
  std::condition_variable WakeCv;
  std::condition_variable PassCv;
  // Set by each request and cleared at the start of a pass, so a request that arrives during a
  // drain leads to another pass without waiting.
  bool WakeEvent = false;
  bool Terminated = false;
  bool Ended = false;
  uint64_t PeriodicDue = 0;
  bool DelayArmed = false;
  uint64_t DelayDue = 0;
  // Sync requests are numbered. A pass answers those made before it began: if 5 was current at its
  // start and 6 arrives during the drain, it answers 5 and the next pass answers 6.
  uint64_t SyncRequested = 0;
  uint64_t SyncAnswered = 0;

  // Under QueueLock.
  void Unlink(TkrBaseWin32File& f) {
    if (f.FlushPrior)
      f.FlushPrior->FlushNext = f.FlushNext;
    else
      QueueHead = f.FlushNext;
    if (f.FlushNext)
      f.FlushNext->FlushPrior = f.FlushPrior;
    else
      QueueTail = f.FlushPrior;
    f.FlushNext = f.FlushPrior = nullptr;
    f.InFlushQueue = false;
    --QueueCount;
  }

  // Flushes every queued file, the longest-queued first. A failing flush is not
  // reported: the file's next flush or commit meets the failure again.
  void Drain() {
    // One file is taken in each round, and both locks are released before the slow flush, so Queue
    // and Remove need not wait for the disk. Files queued meanwhile are flushed too.
    for (;;) {
      TkrBaseWin32File* f = nullptr;
      os::HANDLE h = os::INVALID_HANDLE_VALUE;
      {
        TkrPadlockGuard queue(QueueLock);
        f = QueueHead;
        if (!f) return;
        TkrPadlockGuard file(f->Padlock);
        Unlink(*f);
        // Reset while the queue's lock is still held: whoever calls Remove afterwards and waits
        // for FlushDone cannot miss this flush.
        f->FlushDone.ResetEvent();
        h = f->Handle;
      }
      if (h != os::INVALID_HANDLE_VALUE && h != TkrBaseWin32File::InMemoryHandle)
        os::FlushFileBuffers(h);
      f->backgroundFlushes_.fetch_add(1);
      // The file may be freed as soon as this is set.
      f->FlushDone.SetEvent();
    }
  }
};

TkrFlushThread::TkrFlushThread() : state_(std::make_shared<TState>()) {
  state_->PeriodicDue = os::GetTickCount64() + gkrFlushPeriod.load();
  // The thread gets a reference of its own to the state, in a heap holder that ThreadMain deletes;
  // if no thread is created, the holder is deleted here.
  auto* parameter = new std::shared_ptr<TState>(state_);
  thread_ = os::CreateThread(&TkrFlushThread::ThreadMain, parameter, nullptr);
  if (thread_ == 0) {
    delete parameter;
    krOSErrorException(EkrBaseWin32FileException::StaticClassInfo(), 0, "TkrFlushThread.Create")
        ->Raise();
  }
}

TkrFlushThread::~TkrFlushThread() {
  {
    std::lock_guard<std::mutex> lock(state_->WakeLock);
    state_->Terminated = true;
    state_->WakeEvent = true;
  }
  state_->WakeCv.notify_all();
  // Raised so that the last drain is over soon, as the destructor waits at most 10 seconds for it.
  os::SetThreadPriority(thread_, os::THREAD_PRIORITY_TIME_CRITICAL);
  // A thread that does not end in time keeps its state alive by its own reference.
  os::WaitForSingleObject(thread_, 10000);
  os::CloseHandle(thread_);
}

uint32_t TkrFlushThread::ThreadMain(void* parameter) {
  std::shared_ptr<TState> s;
  {
    auto* holder = static_cast<std::shared_ptr<TState>*>(parameter);
    s = *holder;
    delete holder;
  }
  os::SetThreadPriority(os::GetCurrentThread(), os::THREAD_PRIORITY_NORMAL);
  std::unique_lock<std::mutex> lock(s->WakeLock);
  for (;;) {
    // Taken before any draining, so that a request made during the pass is not answered by it.
    const uint64_t answering = s->SyncRequested;
    s->WakeEvent = false;
    if (s->Terminated) break;
    uint64_t now = os::GetTickCount64();
    bool fire = false;
    if (s->DelayArmed && now >= s->DelayDue) {
      fire = true;
      s->DelayArmed = false;
    }
    if (now >= s->PeriodicDue) fire = true;
    if (fire) {
      // Queue and Sync need WakeLock; holding it during the drain would make commits wait for the
      // disk.
      lock.unlock();
      s->Drain();
      lock.lock();
      now = os::GetTickCount64();
      // Counted from the end of the drain, so a slow drain is not followed at once by another
      // periodic one.
      s->PeriodicDue = now + gkrFlushPeriod.load();
    }
    s->SyncAnswered = std::max(s->SyncAnswered, answering);
    s->PassCv.notify_all();
    if (s->WakeEvent || s->Terminated) continue;
    uint64_t due = s->PeriodicDue;
    if (s->DelayArmed && s->DelayDue < due) due = s->DelayDue;
    // With now at 10000, the period due at 14000 and the delay at 10300, the wait is 300 ms. A
    // time already past gives 1 ms, and a longer wait is split into pieces of at most a minute.
    const uint64_t wait = std::clamp<uint64_t>(due > now ? due - now : 1, 1, 60000);
    s->WakeCv.wait_for(lock, std::chrono::milliseconds(wait),
                       [&] { return s->WakeEvent || s->Terminated; });
  }
  lock.unlock();
  // The last drain, after Terminated was seen, flushes what is still queued.
  s->Drain();
  lock.lock();
  s->Ended = true;
  // Releases every waiting Sync; later ones see Ended and return false at once.
  s->SyncAnswered = s->SyncRequested;
  s->PassCv.notify_all();
  return 0;
}

void TkrFlushThread::Queue(TkrBaseWin32File& file) {
  {
    TkrPadlockGuard queue(state_->QueueLock);
    // A file already queued keeps its place, but the delay below is restarted all the same.
    if (!file.InFlushQueue) {
      file.FlushPrior = state_->QueueTail;
      file.FlushNext = nullptr;
      if (state_->QueueTail)
        state_->QueueTail->FlushNext = &file;
      else
        state_->QueueHead = &file;
      state_->QueueTail = &file;
      file.InFlushQueue = true;
      ++state_->QueueCount;
    }
  }
  {
    std::lock_guard<std::mutex> lock(state_->WakeLock);
    state_->DelayArmed = true;
    // With a delay of 500, calls at 1000 and 1300 put the drain at 1800. Steady commits can keep
    // moving it, and then the periodic time sets the limit.
    state_->DelayDue = os::GetTickCount64() + gkrFlushDelay.load();
    state_->WakeEvent = true;
  }
  state_->WakeCv.notify_all();
}

// Does not wait for a flush already begun; the caller does so through FlushDone.
void TkrFlushThread::Remove(TkrBaseWin32File& file) {
  TkrPadlockGuard queue(state_->QueueLock);
  if (file.InFlushQueue) state_->Unlink(file);
}

int TkrFlushThread::QueueLength() {
  TkrPadlockGuard queue(state_->QueueLock);
  return state_->QueueCount;
}

// Waits until a pass begun after the request is complete. It does not force a drain: that still
// depends on the timers. False means a timeout or that the thread has ended.
bool TkrFlushThread::Sync(uint32_t timeoutMs) {
  std::unique_lock<std::mutex> lock(state_->WakeLock);
  if (state_->Ended) return false;
  const uint64_t request = ++state_->SyncRequested;
  state_->WakeEvent = true;
  state_->WakeCv.notify_all();
  return state_->PassCv.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                                 [&] { return state_->SyncAnswered >= request; });
}

// Starts the period anew and cancels a pending delay, so files already queued wait for the
// periodic drain or the next Queue call.
void TkrFlushThread::RestartTimers() {
  {
    std::lock_guard<std::mutex> lock(state_->WakeLock);
    state_->PeriodicDue = os::GetTickCount64() + gkrFlushPeriod.load();
    state_->DelayArmed = false;
    state_->WakeEvent = true;
  }
  state_->WakeCv.notify_all();
}

TkrFlushThread* krFlushThread() {
  return gFlushThread.load();
}

// ---- Unit ------------------------------------------------------------------------------------

void krsrFileImplWin32_Initialize() {
  TkrFileClass expected = nullptr;
  // Sets the class only where none is set, so one chosen earlier stays.
  TkrBaseFile::DefaultFileInfoClass.compare_exchange_strong(expected,
                                                            TkrBaseWin32File::StaticClassInfo());
  // A failed exchange stores the value found in expected, so it has to be reset before the next
  // use.
  expected = nullptr;
  TkrBaseFile::TableFileInfoClass.compare_exchange_strong(expected,
                                                          TkrDualWin32File::StaticClassInfo());
  if (!gFlushThread.load()) gFlushThread.store(new TkrFlushThread());
}

void krsrFileImplWin32_Finalize() {
  // The pointer is cleared before the thread is deleted: from then on WriteDirtyBlocks finds no
  // thread and flushes files itself, while the destructor has the queue drained.
  delete gFlushThread.exchange(nullptr);
  // Only this unit's own classes are withdrawn; a class set by others is left in place.
  TkrFileClass expected = TkrBaseWin32File::StaticClassInfo();
  TkrBaseFile::DefaultFileInfoClass.compare_exchange_strong(expected, nullptr);
  expected = TkrDualWin32File::StaticClassInfo();
  TkrBaseFile::TableFileInfoClass.compare_exchange_strong(expected, nullptr);
}

}  // namespace kr
