// The temporary storage: where the block cache puts block images it must give up memory
// for but cannot re-read from a table file, getting a handle back to read them with later.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

#include "engine/storage/krsrTypes.h"
#include "platform/rtl/System.h"
#include "platform/vendor/krllObjects.h"

namespace kr {

KR_DECLARE_EXCEPTION(EkrBaseTempStorageException, EkrServerException);

// The handle the block cache keeps when an image is not in the temporary storage.
inline constexpr uint32_t krNoTempHandle = 0xFFFFFFFF;
// Largest block size code: images are 4096 shl SizeCode bytes.
inline constexpr uint8_t krMaxBlockSizeCode = 4;

class TkrBaseTempStorage;

// Metaclass of the temporary storages: the virtual constructor Create(Folder).
struct TkrTempStorageClassInfo : rtl::TClassInfo {
  rtl::Owned<TkrBaseTempStorage> (*create)(std::string_view folder);

  template <class Cls>
  TkrTempStorageClassInfo(const char* n, const rtl::TClassInfo* p, Cls*)
      : rtl::TClassInfo(n, p),
        create([](std::string_view folder) -> rtl::Owned<TkrBaseTempStorage> {
          if constexpr (std::is_abstract_v<Cls>) {
            rtl::AssertFailed("krsrTemporaryStorageBase", "abstract temporary storage class",
                              __LINE__);
          } else {
            return rtl::MakeOwned<Cls>(folder);
          }
        }) {}

  rtl::Owned<TkrBaseTempStorage> Create(std::string_view folder) const { return create(folder); }
};
using TkrTempStorageClass = const TkrTempStorageClassInfo*;

// The interface, implemented by the null storage, which stores nothing. All operations
// are called under the block cache's padlock.
class TkrBaseTempStorage : public TkrObject {
  RTL_CLASS_META(TkrBaseTempStorage, TkrObject, TkrTempStorageClassInfo)
 public:
  explicit TkrBaseTempStorage(std::string_view /*folder*/) {}

  // Bytes reserved.
  virtual uint64_t Size() { return 0; }
  // Bytes of stored images.
  virtual uint64_t InUse() { return 0; }
  // Whether images can be stored.
  virtual bool IsActive() { return false; }
  // The most bytes of images it may hold (rounded up to its unit of growth); the base
  // holds none and has no limit to set.
  virtual void SetLimit(uint64_t /*bytes*/) {}
  // Reads the image of the handle (4096 shl sizeCode bytes) and frees its slot.
  virtual void Retrieve(uint32_t handle, uint8_t sizeCode, void* buffer) = 0;
  // Reads the image and keeps it.
  virtual void Read(uint32_t handle, uint8_t sizeCode, void* buffer) = 0;
  // Frees the slot of the handle.
  virtual void Release(uint32_t handle, uint8_t sizeCode) = 0;
  // Stores one image and answers its handle.
  virtual uint32_t Store(const void* buffer, uint8_t sizeCode) = 0;
  // Whether Store would find room for an image of the size (asked before a store that
  // may fail for want of room, so that a full storage costs no failed store).
  virtual bool HasRoomFor(uint8_t /*sizeCode*/) { return IsActive(); }
  // Changes whenever room may have been freed (an image released, the limit changed): a
  // storage found without room for a size has none while it stays the same.
  virtual uint64_t RoomStamp() { return 0; }
};

// Stores nothing: 0 bytes, not active, and every operation refused with
// EkrServerException 12289.
class TkrNullTempStorage : public TkrBaseTempStorage {
  RTL_CLASS_META(TkrNullTempStorage, TkrBaseTempStorage, TkrTempStorageClassInfo)
 public:
  explicit TkrNullTempStorage(std::string_view folder = {}) : TkrBaseTempStorage(folder) {}

  void Retrieve(uint32_t handle, uint8_t sizeCode, void* buffer) override;
  void Read(uint32_t handle, uint8_t sizeCode, void* buffer) override;
  void Release(uint32_t handle, uint8_t sizeCode) override;
  uint32_t Store(const void* buffer, uint8_t sizeCode) override;
};

// The class the block cache creates its temporary storage from; null when none is
// registered.
extern std::atomic<TkrTempStorageClass> gkrTempStorageClass;

}  // namespace kr
