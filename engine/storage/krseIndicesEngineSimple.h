// The simple indices engine, the indices engine of every table: one indices block ("KRIH",
// kind 0) per table file that holds indices, with the key length, key count, root block and
// tree block count of every index, and the header access through which the index engines
// read and change their values. Key maintenance and bulk builders come from the base.
//
// The block's layout (krixXxx) lives in krsdBlockLayout.h; docs/formats/index-blocks.md.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/storage/krsdBlockLayout.h"
#include "engine/storage/krsrIndexEngineBase.h"

namespace kr {

KR_DECLARE_EXCEPTION(EkrSimpleIndicesEngineException, EkrBaseIndicesEngineException);

// A new indices block's contents: zero from 40 to 3623 except the 256 roots, all -1.
void krInitIndicesBlock(uint8_t* block);
// Entry i of the four arrays.
struct TkrIndicesBlockEntry {
  uint16_t KeyLength;
  int32_t KeyCount;
  int32_t RootBlock;
  int32_t BlockCount;
};
TkrIndicesBlockEntry krIndicesBlockEntry(const uint8_t* block, int32_t index);
void krSetIndicesBlockEntry(uint8_t* block, int32_t index, const TkrIndicesBlockEntry& entry);
// An index was added: its key length and an empty tree (no keys, no blocks).
void krIndicesBlockIndexAdded(uint8_t* block, int32_t index, uint16_t keyLength);
// An index was dropped: the entries after it move one place down and entry 255 is cleared.
void krIndicesBlockIndexDropped(uint8_t* block, int32_t index);
// Reads the indices block: a block that is not a "KRIH" block of that number and kind 0, or
// whose file's blocks are too small to hold it, raises 8961.
uint8_t* krReadIndicesBlock(TkrBlockAccess& access, TkrBaseTransaction* transaction,
                            int32_t ownerID, bool forWrite, int32_t blockNumber,
                            TkrBlockReleaser& releaser);

// The indices engine "je3aSpwneng" of every table: per table file that holds indices, one
// indices block with the values of each index, its number in a 4-byte header section named
// by the indices descriptor (-1 while the file has none). The block is created with the
// file's first index and kept when indices are dropped.
class TkrSimpleIndicesEngine : public TkrBaseIndicesEngine {
  RTL_CLASS_META(TkrSimpleIndicesEngine, TkrBaseIndicesEngine, TkrIndicesEngineClassInfo)
 public:
  // Per index: the offset of the section in the header of the index's file.
  std::vector<uint16_t> SectionOffsets;
  // Per index: the number of its file's indices block as the opening or the index's
  // addition found it (0: not known). A file keeps its indices block once it has one, so a
  // read of the index's values needs no file header; should a rollback take the block
  // away, the block read in its place is refused as the header's -1 is (8961).
  std::vector<int32_t> KnownIndicesBlocks;

  // With a transaction (a table being created) every file gets the section (existing ones
  // allowed with allowExisting) and every index its entry and keys; without one (a table
  // being opened) a file without indices block, or an index whose stored key length is not
  // its key length, raises 8961.
  TkrSimpleIndicesEngine(const TkrBaseIndicesDescriptor& indicesDescriptor,
                         TkrBlockAccesses blockAccesses, TkrBaseRecordEngine* recordEngine,
                         TkrBaseTransaction* transaction, bool allowExisting);

  // The index's file gets its indices block when it has none; the index's entry holds its
  // key length and an empty tree. An index number beyond the block raises 9487.
  void IndexAdded(TkrBaseTransaction* transaction, int32_t indexNumber) override;
  // The entries after the index move one place down in every indices block.
  void IndexDropped(TkrBaseTransaction* transaction, int32_t indexNumber) override;
  TkrIndexHeaderAccessClass HeaderAccessClass() const override;

  // The section's name: the descriptor's, the fixed "Indices" in a v1 file.
  std::string SectionName(const TkrBlockAccess& access) const;
};

// The values of one index in its file's indices block. The block is read on first use (for
// write when IndexForWrite) and released when the access is freed.
class TkrSimpleIndicesHeaderAccess : public TkrBaseIndexHeaderAccess {
  RTL_CLASS_META(TkrSimpleIndicesHeaderAccess, TkrBaseIndexHeaderAccess,
                 TkrIndexHeaderAccessClassInfo)
 public:
  uint16_t SectionOffset;
  uint8_t* IndicesBlock = nullptr;
  TkrBlockReleaser IndicesBlockReleaser;

  // The section offset is the indices engine's entry of the index.
  TkrSimpleIndicesHeaderAccess(TkrBaseTransaction* transaction, TkrBaseIndexEngine* indexEngine,
                               bool forWrite, bool indexForWrite, int32_t fieldCount,
                               int32_t partialLength);
  ~TkrSimpleIndicesHeaderAccess() override;

  int32_t RootBlock() override;
  void SetRootBlock(int32_t block) override;
  int32_t NodeCount() override;
  void SetNodeCount(int32_t count) override;
  int32_t KeyCount() override;
  void SetKeyCount(int32_t count) override;
  uint64_t FileTransactionNumber() override;

 private:
  uint8_t* Block();
  uint32_t EntryOffset(uint32_t array, uint32_t size) const;
};

// Unit start-up: registers the engine in the "indices" family as "je3aSpwneng".
void krseIndicesEngineSimple_Initialize();
void krseIndicesEngineSimple_Finalize();

}  // namespace kr
