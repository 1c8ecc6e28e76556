// The block heap engines: variable-length segments inside one block of a table file,
// numbered from 1 within the block. The heap engine decides which block an item goes to
// and leaves everything inside the block to its block heap engine.
#pragma once

#include <cstdint>

#include "engine/storage/krsrSubEngineBase.h"

namespace kr {

KR_DECLARE_EXCEPTION(EkrBaseBlockHeapEngineException, EkrBaseSubEngineException);

class TkrBaseBlockHeapDescriptor;
class TkrBaseBlockHeapEngine;

// Called after every change of a block's segments: the block, its live segment count, its
// loose free bytes and the size of its free chunk (the last two add up to FreeSpace).
using TkrFreeSpaceProc = void (*)(void* context, uint8_t* block, uint16_t liveCount,
                                  uint16_t looseFree, uint16_t chunkSize);

// Metaclass of the block heap engines: the virtual constructor Create(Descriptor,
// UsableBytes, ReservedBytes) and the class procedure ValidateDescriptor.
struct TkrBlockHeapEngineClassInfo : TkrSubEngineClassInfo {
  TkrBaseBlockHeapEngine* (*create)(TkrBaseBlockHeapDescriptor* descriptor, uint32_t usableBytes,
                                    uint16_t reservedBytes);
  void (*validateDescriptor)(TkrBaseBlockHeapDescriptor* descriptor);

  template <class Cls>
  TkrBlockHeapEngineClassInfo(const char* n, const rtl::TClassInfo* p, Cls* c)
      : TkrSubEngineClassInfo(n, p, c),
        create([](TkrBaseBlockHeapDescriptor* descriptor, uint32_t usableBytes,
                  uint16_t reservedBytes) -> TkrBaseBlockHeapEngine* {
          if constexpr (std::is_abstract_v<Cls>) {
            rtl::AssertFailed("krsrBlockHeapEngineBase", "abstract block heap engine class",
                              __LINE__);
          } else {
            return rtl::Create<Cls>(descriptor, usableBytes, reservedBytes);
          }
        }),
        validateDescriptor(&Cls::ValidateDescriptor) {}

  rtl::Owned<TkrBaseBlockHeapEngine> Create(TkrBaseBlockHeapDescriptor* descriptor,
                                            uint32_t usableBytes, uint16_t reservedBytes) const;
  void ValidateDescriptor(TkrBaseBlockHeapDescriptor* descriptor) const {
    validateDescriptor(descriptor);
  }
};
using TkrBlockHeapEngineClass = const TkrBlockHeapEngineClassInfo*;

// The family base ("BlockHeap"). A block is the data address of a block image of
// UsableBytes bytes; the first ReservedBytes belong to the owner.
class TkrBaseBlockHeapEngine : public TkrBaseSubEngine {
  RTL_CLASS_META(TkrBaseBlockHeapEngine, TkrBaseSubEngine, TkrBlockHeapEngineClassInfo)
 public:
  uint32_t UsableBytes;
  uint16_t ReservedBytes;
  // The longest segment a freshly formatted block holds; set by the concrete engine.
  uint16_t Capacity = 0;

  // descriptor may be null (owner ID 0).
  TkrBaseBlockHeapEngine(TkrBaseBlockHeapDescriptor* descriptor, uint32_t usableBytes,
                         uint16_t reservedBytes);

  static TkrSubEngineRegistry& EngineRegistry();
  static void ValidateDictionary(const TkrBaseTableDescriptor&) {}
  static void ValidateDescriptor(TkrBaseBlockHeapDescriptor*) {}
  // The class registered under the descriptor's engine name checks it (15503 when none).
  static void ValidateBlockHeapDescriptor(TkrBaseBlockHeapDescriptor* descriptor);
  // Null for a null descriptor; else an engine of the registered class (15503 when none).
  static rtl::Owned<TkrBaseBlockHeapEngine> CreateForDescriptor(
      TkrBaseBlockHeapDescriptor* descriptor, uint32_t usableBytes, uint16_t reservedBytes);

  // Installs (or, with null proc, removes) the free-space callback.
  void SetFreeSpaceCallback(TkrFreeSpaceProc proc, void* context) {
    freeSpaceProc_ = proc;
    freeSpaceContext_ = context;
  }
  virtual void NotifyFreeSpace(uint8_t* block, uint16_t liveCount, uint16_t looseFree,
                               uint16_t chunkSize);

  // Lays out an empty block; zeroFilled tells that its bytes are all zero already.
  virtual void FormatBlock(uint8_t* block, bool zeroFilled = false) = 0;
  // The data address of a new segment of length bytes, or null when it does not fit.
  virtual uint8_t* SegmentAdd(uint8_t* block, uint16_t length, uint32_t& segmentNr) = 0;
  // The data address of the segment with its new length (the bytes up to the smaller
  // length kept), or null when it does not fit; the segment is then unchanged.
  virtual uint8_t* SegmentResize(uint8_t* block, uint16_t newLength, uint32_t segmentNr) = 0;
  virtual void SegmentDelete(uint8_t* block, uint32_t segmentNr) = 0;
  virtual uint8_t* SegmentGet(uint8_t* block, uint32_t segmentNr, uint16_t& length) = 0;
  // The next live segment after segmentNr (which becomes its number), or null.
  virtual uint8_t* SegmentNext(uint8_t* block, uint32_t& segmentNr, uint16_t& length) = 0;
  // The live segment before segmentNr (which becomes its number), or null.
  virtual uint8_t* SegmentPrior(uint8_t* block, uint32_t& segmentNr, uint16_t& length) = 0;
  virtual uint16_t FreeSpace(const uint8_t* block) = 0;

 private:
  TkrFreeSpaceProc freeSpaceProc_ = nullptr;
  void* freeSpaceContext_ = nullptr;
};

// Unit start-up: registers the family; the finalization removes it.
void krsrBlockHeapEngineBase_Initialize();
void krsrBlockHeapEngineBase_Finalize();

}  // namespace kr
