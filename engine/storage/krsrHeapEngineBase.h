// The heap engines: variable-length items (variable records, pieces of BLOBs) in the
// blocks of a table file, each named by a 64-bit item reference (block number in the high
// 32 bits, segment number in the low 32 bits; 0 = no item). The heap engine chooses the
// block; its block heap engine manages the segments inside the block; a header handler of
// the owner keeps the heap's anchor in the owner's header and may chain the data blocks.
#pragma once

#include <cstdint>

#include "engine/storage/krsdHeaderLayout.h"
#include "engine/storage/krsrBlockHeapEngineBase.h"
#include "engine/storage/krsrBufferManager.h"

namespace kr {

KR_DECLARE_EXCEPTION(EkrBaseHeapEngineException, EkrBaseSubEngineException);

class TkrBaseHeapDescriptor;
class TkrBaseHeapEngine;

// Item references.
inline constexpr uint64_t krHeapItemRef(uint32_t block, uint32_t segment) {
  return uint64_t{block} << 32 | segment;
}
inline constexpr uint32_t krHeapItemBlock(uint64_t ref) {
  return static_cast<uint32_t>(ref >> 32);
}
inline constexpr uint32_t krHeapItemSegment(uint64_t ref) {
  return static_cast<uint32_t>(ref);
}

// The owner's part of a heap: where the heap's first map block is kept (GetHint/SetHint)
// and what happens when a data block joins or leaves the heap.
class TkrHeapHeaderHandler : public TkrObject {
  RTL_CLASS(TkrHeapHeaderHandler, TkrObject)
 public:
  // Set by the heap engine when it takes the handler.
  TkrBaseHeapEngine* HeapEngine = nullptr;

  virtual void BlockLinked(TkrBaseTransaction* transaction, TkrBaseFileHeaderAccess* header,
                           uint8_t* block) = 0;
  virtual void BlockUnlinked(TkrBaseTransaction* transaction, TkrBaseFileHeaderAccess* header,
                             uint8_t* block) = 0;
  // Bytes at the start of every data block that are not the block heap's.
  virtual uint16_t BlockHeaderBytes() { return krbhSize; }
  virtual uint32_t GetHint(TkrBaseFileHeaderAccess* header) = 0;
  virtual void SetHint(TkrBaseFileHeaderAccess* header, uint32_t value) = 0;
};

// Metaclass of the heap engines: the virtual constructor Create(HeapDescriptor, Handler,
// BlockAccess) and the class procedure ValidateDescriptor.
struct TkrHeapEngineClassInfo : TkrSubEngineClassInfo {
  TkrBaseHeapEngine* (*create)(TkrBaseHeapDescriptor* descriptor, TkrHeapHeaderHandler* handler,
                               TkrBlockAccess* blockAccess);
  void (*validateDescriptor)(TkrBaseHeapDescriptor* descriptor);

  template <class Cls>
  TkrHeapEngineClassInfo(const char* n, const rtl::TClassInfo* p, Cls* c)
      : TkrSubEngineClassInfo(n, p, c),
        create([](TkrBaseHeapDescriptor* descriptor, TkrHeapHeaderHandler* handler,
                  TkrBlockAccess* blockAccess) -> TkrBaseHeapEngine* {
          if constexpr (std::is_abstract_v<Cls>) {
            rtl::AssertFailed("krsrHeapEngineBase", "abstract heap engine class", __LINE__);
          } else {
            return rtl::Create<Cls>(descriptor, handler, blockAccess);
          }
        }),
        validateDescriptor(&Cls::ValidateDescriptor) {}

  // The engine takes the handler (also when its creation fails).
  rtl::Owned<TkrBaseHeapEngine> Create(TkrBaseHeapDescriptor* descriptor,
                                       TkrHeapHeaderHandler* handler,
                                       TkrBlockAccess* blockAccess) const;
  void ValidateDescriptor(TkrBaseHeapDescriptor* descriptor) const {
    validateDescriptor(descriptor);
  }
};
using TkrHeapEngineClass = const TkrHeapEngineClassInfo*;

// The family base ("Heap"). Pieces: an item is the concatenation of count pieces; a null
// piece address contributes its size without bytes (an update keeps the old bytes there).
class TkrBaseHeapEngine : public TkrBaseSubEngine {
  RTL_CLASS_META(TkrBaseHeapEngine, TkrBaseSubEngine, TkrHeapEngineClassInfo)
 public:
  rtl::Owned<TkrBaseBlockHeapEngine> BlockHeap;
  TkrBlockAccess* BlockAccess;
  rtl::Owned<TkrHeapHeaderHandler> HeaderHandler;

  // Takes the handler; descriptor, its block heap descriptor, handler and block access
  // must be given.
  TkrBaseHeapEngine(TkrBaseHeapDescriptor* descriptor, TkrHeapHeaderHandler* handler,
                    TkrBlockAccess* blockAccess);

  static TkrSubEngineRegistry& EngineRegistry();
  static void ValidateDictionary(const TkrBaseTableDescriptor&) {}
  // 10004 "A block heap descriptor is required" without one; else the block heap
  // engine's check.
  static void ValidateDescriptor(TkrBaseHeapDescriptor* descriptor);
  // The class registered under the descriptor's engine name checks it (15503 with "Heap").
  static void ValidateHeapDescriptor(TkrBaseHeapDescriptor* descriptor);
  // An engine of the registered class (15503 with "Heap"); it takes the handler.
  static rtl::Owned<TkrBaseHeapEngine> CreateForDescriptor(TkrBaseHeapDescriptor* descriptor,
                                                           TkrHeapHeaderHandler* handler,
                                                           TkrBlockAccess* blockAccess);

  // The block heap's free-space callback.
  virtual void FreeSpaceChanged(uint8_t* /*block*/, uint16_t /*liveCount*/, uint16_t /*looseFree*/,
                                uint16_t /*chunkSize*/) {}
  virtual void LinkBlock(TkrBaseTransaction* transaction, TkrBaseFileHeaderAccess* header,
                         uint8_t* block);
  virtual void UnlinkBlock(TkrBaseTransaction* transaction, TkrBaseFileHeaderAccess* header,
                           uint8_t* block);
  virtual uint32_t GetHint(TkrBaseFileHeaderAccess* header);
  virtual void SetHint(TkrBaseFileHeaderAccess* header, uint32_t value);

  // The reference of a new item, 0 for an empty item or one that no block can hold.
  virtual uint64_t ItemAdd(TkrBaseTransaction* transaction, const uint8_t* const* pieces,
                           const uint16_t* sizes, int count) = 0;
  // Stores as much of the item as one block takes, at least minSize bytes: outSize is
  // headerSize plus a whole number of unitSize units. exact: a listed block is taken only
  // when it holds the whole item.
  virtual uint64_t ItemAddPartial(TkrBaseTransaction* transaction, const uint8_t* const* pieces,
                                  const uint32_t* sizes, int count, uint32_t minSize,
                                  uint32_t& outSize, uint32_t headerSize, uint32_t unitSize,
                                  bool exact) = 0;
  // Replaces the item in block (held for write) at segmentNr, in place when it can; the
  // reference of the item, new or unchanged, or 0 when no block can hold it (the old item
  // is then unchanged).
  virtual uint64_t ItemUpdate(TkrBaseTransaction* transaction, uint8_t* block, uint32_t segmentNr,
                              const uint8_t* const* pieces, const uint32_t* sizes, int count,
                              uint32_t minSize, uint32_t& outSize, uint32_t headerSize,
                              uint32_t unitSize, bool exact) = 0;
  // The item's bytes in its data block, read for write or reading; the caller releases
  // the block through releaser.
  virtual uint8_t* ItemAccess(TkrBaseTransaction* transaction, bool forWrite, uint64_t itemRef,
                              uint16_t& length, uint8_t*& block, TkrBlockReleaser& releaser) = 0;
  // A data block of this heap.
  virtual uint8_t* BlockAccessFor(TkrBaseTransaction* transaction, uint32_t blockNumber,
                                  bool forWrite, TkrBlockReleaser& releaser) = 0;
  // The transaction ended: what the engine kept for it is dropped.
  virtual void TransactionDone(TkrBaseTransaction* transaction) = 0;
  virtual uint32_t DataBlockSignature() = 0;
};

// Unit start-up: registers the family; the finalization removes it.
void krsrHeapEngineBase_Initialize();
void krsrHeapEngineBase_Finalize();

}  // namespace kr
