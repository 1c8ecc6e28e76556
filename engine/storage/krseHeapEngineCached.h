// The heap engine that keeps the map of its blocks with free space in memory for the
// transaction that works with it.
//
// Data blocks are block heap blocks whose prefix starts with the block header signed
// "KRHD". Map blocks ("KRHM", laid out in krsdBlockLayout.h) are chained from the handler's
// hint. A data block is listed exactly when it has live segments and at least 40 free
// bytes.
#pragma once

#include <map>
#include <set>
#include <utility>
#include <vector>

#include "engine/storage/krsdBlockLayout.h"
#include "engine/storage/krsrHeapEngineBase.h"

namespace kr {

KR_DECLARE_EXCEPTION(EkrCachedHeapEngineException, EkrBaseHeapEngineException);

inline constexpr TkrHeaderSignature krHeapDataSignature = krHeaderSignature(krTagHeapData);
inline constexpr TkrHeaderSignature krHeapMapSignature = krHeaderSignature(krTagHeapMap);

struct TkrHeapDataBlockInfo {
  uint32_t BlockNumber;
  uint16_t FreeBytes;
};
using TkrHeapDataBlockInfos = std::vector<TkrHeapDataBlockInfo>;
struct TkrHeapManagmentBlockInfo {
  uint32_t BlockNumber;
  TkrHeapDataBlockInfos Entries;
};
using TkrHeapManagmentBlockInfos = std::vector<TkrHeapManagmentBlockInfo>;

class TkrCachedHeapEngine : public TkrBaseHeapEngine {
  RTL_CLASS_META(TkrCachedHeapEngine, TkrBaseHeapEngine, TkrHeapEngineClassInfo)
 public:
  // Entries per map block: (usable bytes - 22) div 6.
  uint32_t EntriesPerMapBlock;
  // Free bytes a data block needs to be listed.
  uint16_t ListingThreshold = 40;

  TkrCachedHeapEngine(TkrBaseHeapDescriptor* descriptor, TkrHeapHeaderHandler* handler,
                      TkrBlockAccess* blockAccess);
  ~TkrCachedHeapEngine() override;

  void FreeSpaceChanged(uint8_t* block, uint16_t liveCount, uint16_t looseFree,
                        uint16_t chunkSize) override;
  uint64_t ItemAdd(TkrBaseTransaction* transaction, const uint8_t* const* pieces,
                   const uint16_t* sizes, int count) override;
  uint64_t ItemAddPartial(TkrBaseTransaction* transaction, const uint8_t* const* pieces,
                          const uint32_t* sizes, int count, uint32_t minSize, uint32_t& outSize,
                          uint32_t headerSize, uint32_t unitSize, bool exact) override;
  uint64_t ItemUpdate(TkrBaseTransaction* transaction, uint8_t* block, uint32_t segmentNr,
                      const uint8_t* const* pieces, const uint32_t* sizes, int count,
                      uint32_t minSize, uint32_t& outSize, uint32_t headerSize, uint32_t unitSize,
                      bool exact) override;
  uint8_t* ItemAccess(TkrBaseTransaction* transaction, bool forWrite, uint64_t itemRef,
                      uint16_t& length, uint8_t*& block, TkrBlockReleaser& releaser) override;
  uint8_t* BlockAccessFor(TkrBaseTransaction* transaction, uint32_t blockNumber, bool forWrite,
                          TkrBlockReleaser& releaser) override;
  void TransactionDone(TkrBaseTransaction* transaction) override;
  uint32_t DataBlockSignature() override { return krHeapDataSignature; }

  // The in-memory map (for tests and diagnostics): map blocks with their entries.
  const TkrHeapManagmentBlockInfos& MapBlocks() const { return maps_; }

 private:
  class TOperation;
  struct TChoice;

  void EnsureLoaded(TkrBaseTransaction* transaction);
  void DropMap();
  // The block with the most free bytes (of equal ones the highest number), or null.
  const std::pair<uint16_t, uint32_t>* Best() const;
  // Where an item of wanted bytes (cut as ItemAddPartial describes) goes: a data block
  // read for write, or null when none qualifies.
  uint8_t* Place(uint32_t& wanted, uint32_t minSize, bool exact, TkrBlockReleaser& releaser);
  uint8_t* NewDataBlock(TkrBlockReleaser& releaser);
  uint8_t* ReadMapBlock(uint32_t number, bool forWrite, TkrBlockReleaser& releaser);
  uint8_t* ReadChecked(TkrBaseTransaction* transaction, uint32_t number, bool forWrite,
                       TkrHeaderSignature signature, TkrBlockReleaser& releaser);
  TkrBaseFileHeaderAccess* Header();
  void AddEntry(uint32_t blockNumber, uint16_t freeBytes);
  void RemoveEntry(uint32_t blockNumber);
  void UpdateEntry(uint32_t blockNumber, uint16_t freeBytes);
  void FreeDataBlock(uint8_t* block);
  void FindFirstWithRoom();

  // The map and the transaction fields below belong to the transaction that holds the table
  // for writing: only it changes them (its item operations, BlockAccessFor for write, and
  // TransactionDone for it, which the server calls while it still holds the table). Readers
  // of other transactions share the engine but only read blocks.
  TkrHeapManagmentBlockInfos maps_;
  uint32_t firstWithRoom_ = 0xFFFF;
  // Data block -> (map index, entry index); (free bytes, data block) in order.
  std::map<uint32_t, std::pair<uint32_t, uint32_t>> byBlock_;
  std::set<std::pair<uint16_t, uint32_t>> byFree_;
  TkrBaseTransaction* loadedFor_ = nullptr;
  bool loaded_ = false;
  // The transaction of the running or latest operation, and the header access of the
  // running one.
  TkrBaseTransaction* transaction_ = nullptr;
  TOperation* operation_ = nullptr;
};

// Unit start-up: registers the engine as "je3aSpwneng"; the finalization removes it.
void krseHeapEngineCached_Initialize();
void krseHeapEngineCached_Finalize();

}  // namespace kr
