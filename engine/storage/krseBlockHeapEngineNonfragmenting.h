// The block heap that keeps one contiguous free chunk: a segment directory at the end of
// the block, segments aligned to 4 bytes, and compaction when a segment would fit only
// after it.
//
// Block layout (U usable bytes, R reserved bytes, H := (R + 7) AND $FFFC; unsigned 16-bit
// little-endian integers; offsets from the block start):
//   0 .. R-1        the owner's prefix
//   H - 4           number of live segments
//   H ..            segments and the free chunk
//   U - 8 - 2N      offset of the free chunk, 0 = none (the chunk-pointer word)
//   U - 6 - 2i      directory entry of segment i (1..N)
//   U - 6           loose free bytes (space of deleted segments outside the chunk)
//   U - 4           first reusable directory entry, 0 = none
//   U - 2           N, the number of directory entries
// A directory entry is the segment's offset (a multiple of 4) when live, that offset with
// bit 0 set when deleted, and next reusable entry * 4 + 2 when reusable. A segment is its
// length L and L bytes, occupying L + 2 rounded up to 4; the free chunk starts with its
// size S and takes a segment of up to S bytes, reaching up to the chunk-pointer word.
#pragma once

#include <memory>

#include "engine/storage/krsdBlockLayout.h"
#include "engine/storage/krsrBlockHeapEngineBase.h"

namespace kr {

KR_DECLARE_EXCEPTION(EkrNonfragmentingBlockHeapEngineException, EkrBaseBlockHeapEngineException);

// The block layout (krbhpXxx) lives in krsdBlockLayout.h.

class TkrNonfragmentingBlockHeapEngine : public TkrBaseBlockHeapEngine {
  RTL_CLASS_META(TkrNonfragmentingBlockHeapEngine, TkrBaseBlockHeapEngine,
                 TkrBlockHeapEngineClassInfo)
 public:
  // H, where the segment area starts.
  uint16_t DataStart;

  // usableBytes must leave room for the directory and one segment, and fit 16-bit offsets.
  TkrNonfragmentingBlockHeapEngine(TkrBaseBlockHeapDescriptor* descriptor, uint32_t usableBytes,
                                   uint16_t reservedBytes);

  void FormatBlock(uint8_t* block, bool zeroFilled = false) override;
  uint8_t* SegmentAdd(uint8_t* block, uint16_t length, uint32_t& segmentNr) override;
  uint8_t* SegmentResize(uint8_t* block, uint16_t newLength, uint32_t segmentNr) override;
  void SegmentDelete(uint8_t* block, uint32_t segmentNr) override;
  uint8_t* SegmentGet(uint8_t* block, uint32_t segmentNr, uint16_t& length) override;
  uint8_t* SegmentNext(uint8_t* block, uint32_t& segmentNr, uint16_t& length) override;
  uint8_t* SegmentPrior(uint8_t* block, uint32_t& segmentNr, uint16_t& length) override;
  // Chunk size + loose free - min(8, loose free).
  uint16_t FreeSpace(const uint8_t* block) override;
  // Reports loose free - min(8, loose free) as the loose free bytes.
  void NotifyFreeSpace(uint8_t* block, uint16_t liveCount, uint16_t looseFree,
                       uint16_t chunkSize) override;

  // Moves the live segments together (the segment resizeNr, when not 0, with newLength);
  // false, with the block unchanged, when they do not fit. A change is reported.
  bool Compact(uint8_t* block, uint32_t resizeNr = 0, uint16_t newLength = 0);

 private:
  struct TState;
  // Reads and checks the trailer (8962 for one that cannot be).
  TState ReadState(const uint8_t* block) const;
  // The checked offset of segment nr; deleted and invalid numbers raise.
  uint16_t LiveSegment(const uint8_t* block, const TState& st, uint32_t nr,
                       bool deleteWording) const;
  // The offset of entry nr when it is a live segment, else 0 (8962 for a bad offset).
  uint16_t LiveOffsetOrZero(const uint8_t* block, const TState& st, uint32_t nr) const;
  void Notify(uint8_t* block);
  [[noreturn]] void Corrupt(const uint8_t* block, const char* what) const;

  std::unique_ptr<uint8_t[]> scratch_;
};

// Unit start-up: registers the engine as "je3aSpwneng"; the finalization removes it.
void krseBlockHeapEngineNonfragmenting_Initialize();
void krseBlockHeapEngineNonfragmenting_Finalize();

}  // namespace kr
