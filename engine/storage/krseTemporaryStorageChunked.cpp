/*
 * Keeps block images in one temporary file that is deleted when it is closed. The file is divided
 * into chunks, each cut into slots of one image size while in use. Store takes a slot and returns
 * a handle, which Read, Retrieve and Release need together with the same size code. Chunks with
 * some slots free are listed by size, empty chunks share one list, and full chunks are in none.
 * One mutex guards the chunks, lists and byte count; helpers such as TakeChunk and Validate expect
 * it to be held.
 */
#include "engine/storage/krseTemporaryStorageChunked.h"

#include <algorithm>
#include <atomic>

#include "platform/os/Files.h"
#include "platform/os/OsError.h"
#include "platform/os/Paths.h"
#include "platform/os/Threads.h"
#include "platform/rtl/SysUtils.h"

namespace kr {

namespace {

// Slot numbers count these units from the start of the chunk, whatever the image size.
constexpr uint32_t kUnit = 4096;
constexpr int kSlotsOfCode0 = 256;

std::atomic<uint32_t> gStorageNumber{0};

// Slot count and image size balance out, so a chunk has the same size for each code: code 0 gives
// 256 slots of 4096 bytes, code 2 gives 64 slots of 16384, both 1048576 bytes.
int SlotsOf(uint8_t sizeCode) {
  return kSlotsOfCode0 >> sizeCode;
}

uint32_t ImageSize(uint8_t sizeCode) {
  return kUnit << sizeCode;
}

// Slot 200, for example, is bit 8 of word 3.
bool BitSet(const TkrChunkInfo& c, uint32_t slot) {
  return (c.UsedBits[slot >> 6] >> (slot & 63)) & 1;
}

void SetBit(TkrChunkInfo& c, uint32_t slot, bool on) {
  const uint64_t mask = uint64_t{1} << (slot & 63);
  if (on)
    c.UsedBits[slot >> 6] |= mask;
  else
    c.UsedBits[slot >> 6] &= ~mask;
}

}  // namespace

TkrChunkedTempStorage::TkrChunkedTempStorage(std::string_view folder)
    : TkrBaseTempStorage(folder), file_(os::INVALID_HANDLE_VALUE) {
  const std::string base = folder.empty() ? os::GetTempPath() : std::string(folder);
  // The process id and a counter for the whole process keep the names apart when several storages
  // use one folder.
  fileName_ =
      os::PathJoin(base, "KarviDB_TemporaryStorage_" +
                             rtl::IntToStr(static_cast<int64_t>(os::GetCurrentProcessId())) + "_" +
                             rtl::IntToStr(static_cast<int64_t>(++gStorageNumber)) + ".tmp");
  // Opened without sharing; closing the handle in the destructor also deletes the file.
  file_ = os::CreateFile(
      fileName_, os::GENERIC_READ | os::GENERIC_WRITE, 0, os::CREATE_ALWAYS,
      os::FILE_ATTRIBUTE_TEMPORARY | os::FILE_FLAG_RANDOM_ACCESS | os::FILE_FLAG_DELETE_ON_CLOSE);
  if (file_ == os::INVALID_HANDLE_VALUE) RaiseOSError();
  sparse_ = os::SetFileSparse(file_);
}

TkrChunkedTempStorage::~TkrChunkedTempStorage() {
  if (file_ != os::INVALID_HANDLE_VALUE) os::CloseHandle(file_);
}

void TkrChunkedTempStorage::RaiseOSError() const {
  krOSErrorException(EkrChunkedTempStorageException::StaticClassInfo(), 0,
                     "Temporary Storage Manager")
      ->Raise();
  __builtin_unreachable();
}

// Counts whole chunks, empty ones included, while InUse counts the bytes of the stored images.
uint64_t TkrChunkedTempStorage::Size() {
  std::lock_guard<std::mutex> lock(lock_);
  return uint64_t{chunks_.size()} * ChunkSize;
}

uint64_t TkrChunkedTempStorage::InUse() {
  std::lock_guard<std::mutex> lock(lock_);
  return inUse_;
}

uint32_t TkrChunkedTempStorage::ChunkCount() {
  std::lock_guard<std::mutex> lock(lock_);
  return static_cast<uint32_t>(chunks_.size());
}

// A lower count removes no chunk; it only keeps TakeChunk from adding more while that many exist.
void TkrChunkedTempStorage::SetMaxChunks(uint32_t count) {
  std::lock_guard<std::mutex> lock(lock_);
  maxChunks_ = count > MaxChunkCount ? MaxChunkCount : count;
  roomStamp_.fetch_add(1, std::memory_order_relaxed);
}

void TkrChunkedTempStorage::SetLimit(uint64_t bytes) {
  // Rounds up, so one byte more than a chunk allows 2 chunks. The minimum is taken in 64 bits,
  // before the cast could cut the number.
  const uint64_t chunks = bytes / ChunkSize + (bytes % ChunkSize != 0);
  SetMaxChunks(static_cast<uint32_t>(std::min<uint64_t>(chunks, MaxChunkCount)));
}

uint32_t TkrChunkedTempStorage::MaxChunks() {
  std::lock_guard<std::mutex> lock(lock_);
  return maxChunks_;
}

// ---- Lists ----------------------------------------------------------------------------

void TkrChunkedTempStorage::Unlink(int32_t index) {
  TkrChunkInfo& c = chunks_[static_cast<size_t>(index)];
  if (c.InList == 0) return;
  // The head is found through the size code, so the code must not change while the chunk is in a
  // size list.
  int32_t& head = c.InList == 2 ? freeChunkHead_ : sizeHeads_[c.SizeCode];
  if (c.Prior >= 0)
    chunks_[static_cast<size_t>(c.Prior)].Next = c.Next;
  else
    head = c.Next;
  if (c.Next >= 0) chunks_[static_cast<size_t>(c.Next)].Prior = c.Prior;
  c.Prior = c.Next = -1;
  c.InList = 0;
}

void TkrChunkedTempStorage::PushFront(int32_t& head, int32_t index, uint8_t list) {
  TkrChunkInfo& c = chunks_[static_cast<size_t>(index)];
  c.Prior = -1;
  c.Next = head;
  if (head >= 0) chunks_[static_cast<size_t>(head)].Prior = index;
  head = index;
  c.InList = list;
}

// Removes the empty chunks at the end of the array and cuts the file after the rest.
void TkrChunkedTempStorage::CutEmptyTail() {
  bool removed = false;
  // Only the tail can go: handles contain the chunk's index, so an empty chunk in the middle stays
  // in the free list until the chunks after it are gone.
  while (!chunks_.empty() && chunks_.back().UsedCount == 0 && chunks_.back().InList != 0) {
    Unlink(static_cast<int32_t>(chunks_.size() - 1));
    chunks_.pop_back();
    removed = true;
  }
  if (removed && !os::SetFileSize(file_, uint64_t{chunks_.size()} * ChunkSize)) RaiseOSError();
}

// A chunk with a free slot for the size: the head of its list, else an empty chunk, else
// a new one at the end of the file.
int32_t TkrChunkedTempStorage::TakeChunk(uint8_t sizeCode) {
  int32_t index = sizeHeads_[sizeCode];
  if (index >= 0) return index;
  if (freeChunkHead_ >= 0) {
    index = freeChunkHead_;
    Unlink(index);
  } else {
    if (chunks_.size() >= maxChunks_) throw EkrChunkedTempStorageException(krErrTempStorageFull);
    chunks_.emplace_back();
    index = static_cast<int32_t>(chunks_.size() - 1);
    if (!os::SetFileSize(file_, uint64_t{chunks_.size()} * ChunkSize)) {
      const uint32_t error = os::GetLastError();
      // The array must match the file again, and the error code is kept over this step because
      // RaiseOSError reports the last error.
      chunks_.pop_back();
      os::SetLastError(error);
      RaiseOSError();
    }
  }
  TkrChunkInfo& c = chunks_[static_cast<size_t>(index)];
  c.SizeCode = sizeCode;
  c.UsedCount = 0;
  const int slots = SlotsOf(sizeCode);
  // Slot numbers step by the image's units: code 2 gives 0, 4, 8 up to 252, which still fits a
  // byte.
  for (int i = 0; i < slots; ++i) c.FreeSlots[i] = static_cast<uint8_t>(i << sizeCode);
  for (uint64_t& bits : c.UsedBits) bits = 0;
  PushFront(sizeHeads_[sizeCode], index, 1);
  return index;
}

// ---- Operations -----------------------------------------------------------------------

bool TkrChunkedTempStorage::HasRoomFor(uint8_t sizeCode) {
  if (sizeCode > krMaxBlockSizeCode) return false;
  std::lock_guard<std::mutex> lock(lock_);
  return sizeHeads_[sizeCode] >= 0 || freeChunkHead_ >= 0 || chunks_.size() < maxChunks_;
}

uint32_t TkrChunkedTempStorage::Store(const void* buffer, uint8_t sizeCode) {
  RTL_ASSERT("krseTemporaryStorageChunked", sizeCode <= krMaxBlockSizeCode);
  std::lock_guard<std::mutex> lock(lock_);
  const int32_t index = TakeChunk(sizeCode);
  TkrChunkInfo& c = chunks_[static_cast<size_t>(index)];
  // FreeSlots works as a stack whose top is UsedCount; the entries from there on are the free
  // slots.
  const uint32_t slot = c.FreeSlots[c.UsedCount];
  RTL_ASSERT("krseTemporaryStorageChunked", !BitSet(c, slot));
  // The handle is also the file position in units: chunk 3, slot 8 gives 776, which is byte
  // 3178496.
  const uint32_t handle = (static_cast<uint32_t>(index) << 8) | slot;
  if (!os::WriteFileAt(file_, buffer, ImageSize(sizeCode), uint64_t{handle} * kUnit, nullptr)) {
    const uint32_t error = os::GetLastError();
    if (c.UsedCount == 0) {
      // A chunk taken for this image alone goes back to the empty ones.
      Unlink(index);
      PushFront(freeChunkHead_, index, 2);
      try {
        CutEmptyTail();
      } catch (const EkrChunkedTempStorageException&) {
        // The write's error is the one to report.
      }
    }
    os::SetLastError(error);
    RaiseOSError();
  }
  // Bit and count change only after the write succeeded, so a failed write leaves the slot free.
  SetBit(c, slot, true);
  ++c.UsedCount;
  if (c.UsedCount == SlotsOf(sizeCode)) Unlink(index);
  inUse_ += ImageSize(sizeCode);
  return handle;
}

// Only an image's first slot has its bit set, so a handle into the middle of a larger image is
// refused, as are a released handle and a wrong size code.
TkrChunkInfo& TkrChunkedTempStorage::Validate(uint32_t handle, uint8_t sizeCode) {
  const uint32_t index = handle >> 8;
  const uint32_t slot = handle & 0xFF;
  if (index >= chunks_.size() || chunks_[index].SizeCode != sizeCode ||
      !BitSet(chunks_[index], slot))
    throw EkrChunkedTempStorageException(krErrTempStorageInvalidBlock);
  return chunks_[index];
}

void TkrChunkedTempStorage::ReadImage(uint32_t handle, uint8_t sizeCode, void* buffer) {
  Validate(handle, sizeCode);
  uint32_t read = 0;
  if (!os::ReadFileAt(file_, buffer, ImageSize(sizeCode), uint64_t{handle} * kUnit, &read))
    RaiseOSError();
  // A short read is turned into an end-of-file error, so the caller does not take a partly filled
  // buffer for an image.
  if (read != ImageSize(sizeCode)) {
    os::SetLastError(os::ERROR_HANDLE_EOF);
    RaiseOSError();
  }
}

void TkrChunkedTempStorage::Read(uint32_t handle, uint8_t sizeCode, void* buffer) {
  std::lock_guard<std::mutex> lock(lock_);
  ReadImage(handle, sizeCode, buffer);
}

// Reads and releases under one lock. If the read raises, the image stays stored.
void TkrChunkedTempStorage::Retrieve(uint32_t handle, uint8_t sizeCode, void* buffer) {
  std::lock_guard<std::mutex> lock(lock_);
  ReadImage(handle, sizeCode, buffer);
  ReleaseLocked(handle, sizeCode);
}

void TkrChunkedTempStorage::Release(uint32_t handle, uint8_t sizeCode) {
  std::lock_guard<std::mutex> lock(lock_);
  ReleaseLocked(handle, sizeCode);
}

void TkrChunkedTempStorage::ReleaseLocked(uint32_t handle, uint8_t sizeCode) {
  TkrChunkInfo& c = Validate(handle, sizeCode);
  const int32_t index = static_cast<int32_t>(handle >> 8);
  const uint32_t slot = handle & 0xFF;
  inUse_ -= ImageSize(sizeCode);
  SetBit(c, slot, false);
  roomStamp_.fetch_add(1, std::memory_order_relaxed);
  // Taken before the count drops, since a full chunk is in no list and must be put back into its
  // size list below.
  const bool wasFull = c.UsedCount == SlotsOf(sizeCode);
  --c.UsedCount;
  if (c.UsedCount == 0) {
    Unlink(index);
    PushFront(freeChunkHead_, index, 2);
    CutEmptyTail();
    // CutEmptyTail may just have removed this chunk, so the index is checked again. A chunk that
    // stays has its range zeroed if the file is sparse.
    if (sparse_ && static_cast<size_t>(index) < chunks_.size())
      os::ZeroFileRange(file_, uint64_t(static_cast<uint32_t>(index)) * ChunkSize, ChunkSize);
  } else {
    c.FreeSlots[c.UsedCount] = static_cast<uint8_t>(slot);
    if (wasFull) PushFront(sizeHeads_[sizeCode], index, 1);
  }
}

// ---- Unit -----------------------------------------------------------------------------

void krseTemporaryStorageChunked_Initialize() {
  // Installs this class only if no other is set; the finalize call likewise clears the variable
  // only if it still holds this class.
  TkrTempStorageClass expected = nullptr;
  gkrTempStorageClass.compare_exchange_strong(expected, TkrChunkedTempStorage::StaticClassInfo());
}

void krseTemporaryStorageChunked_Finalize() {
  TkrTempStorageClass expected = TkrChunkedTempStorage::StaticClassInfo();
  gkrTempStorageClass.compare_exchange_strong(expected, nullptr);
}

}  // namespace kr
