// The temporary storage in one temporary file divided into chunks of 1 MiB, each holding
// images of one block size.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "engine/storage/krsrTemporaryStorageBase.h"
#include "platform/os/Handles.h"

namespace kr {

KR_DECLARE_EXCEPTION(EkrChunkedTempStorageException, EkrBaseTempStorageException);

// One chunk: its size code, the stack of free slot numbers (the next free one is
// FreeSlots[UsedCount]), a bit per slot in use and the links in its list (the list of
// chunks of its size with a free slot, or the list of empty chunks).
struct TkrChunkInfo {
  uint8_t SizeCode = 0;
  uint16_t UsedCount = 0;
  uint8_t FreeSlots[256] = {};
  uint64_t UsedBits[4] = {};
  int32_t Prior = -1;
  int32_t Next = -1;
  // Which list holds the chunk: 0 none (full), 1 its size's list, 2 the empty list.
  uint8_t InList = 0;
};

// Chunk k covers the file bytes k * 1 MiB to (k + 1) * 1 MiB - 1; its slots step by
// 1 shl SizeCode units of 4096 bytes. A handle is chunk shl 8 or slot, and the image lies
// at handle * 4096. The file is created unshared and deleted on close (its name is gone
// as soon as it is open), and emptied chunks at its end are cut off.
class TkrChunkedTempStorage : public TkrBaseTempStorage {
  RTL_CLASS_META(TkrChunkedTempStorage, TkrBaseTempStorage, TkrTempStorageClassInfo)
 public:
  static constexpr uint32_t ChunkSize = 1048576;
  // The most chunks handles can address; it keeps krNoTempHandle out of reach.
  static constexpr uint32_t MaxChunkCount = 0xFFFFFF;

  // Creates the file Folder + "KarviDB_TemporaryStorage_" + pid + "_" + n + ".tmp" (an
  // empty folder means the system's temporary folder). Failure: the operating system's
  // error as EkrChunkedTempStorageException, action "Temporary Storage Manager".
  explicit TkrChunkedTempStorage(std::string_view folder);
  // Closes (and so deletes) the file.
  ~TkrChunkedTempStorage() override;

  uint64_t Size() override;
  uint64_t InUse() override;
  bool IsActive() override { return true; }
  // SetMaxChunks with the chunks the bytes need.
  void SetLimit(uint64_t bytes) override;
  void Retrieve(uint32_t handle, uint8_t sizeCode, void* buffer) override;
  void Read(uint32_t handle, uint8_t sizeCode, void* buffer) override;
  void Release(uint32_t handle, uint8_t sizeCode) override;
  // 15497 when every chunk the limit allows is in use by images of other sizes or full.
  uint32_t Store(const void* buffer, uint8_t sizeCode) override;
  bool HasRoomFor(uint8_t sizeCode) override;
  uint64_t RoomStamp() override { return roomStamp_.load(std::memory_order_relaxed); }

  const std::string& FileName() const { return fileName_; }
  bool Sparse() const { return sparse_; }
  uint32_t ChunkCount();
  // The most chunks the storage may use (at most MaxChunkCount); lowering it below the
  // chunks in use only stops growth.
  void SetMaxChunks(uint32_t count);
  uint32_t MaxChunks();

 private:
  [[noreturn]] void RaiseOSError() const;
  TkrChunkInfo& Validate(uint32_t handle, uint8_t sizeCode);
  void ReadImage(uint32_t handle, uint8_t sizeCode, void* buffer);
  void ReleaseLocked(uint32_t handle, uint8_t sizeCode);
  void Unlink(int32_t index);
  void PushFront(int32_t& head, int32_t index, uint8_t list);
  void CutEmptyTail();
  int32_t TakeChunk(uint8_t sizeCode);

  std::mutex lock_;
  std::string fileName_;
  bool sparse_ = false;
  os::HANDLE file_;
  uint64_t inUse_ = 0;
  int32_t freeChunkHead_ = -1;
  int32_t sizeHeads_[krMaxBlockSizeCode + 1] = {-1, -1, -1, -1, -1};
  std::vector<TkrChunkInfo> chunks_;
  uint32_t maxChunks_ = MaxChunkCount;
  std::atomic<uint64_t> roomStamp_{0};
};

void krseTemporaryStorageChunked_Initialize();
void krseTemporaryStorageChunked_Finalize();

}  // namespace kr
