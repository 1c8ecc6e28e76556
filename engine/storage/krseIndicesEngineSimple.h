// The simple indices engine's indices block: one "KRIH" block (kind 0) per table file
// that holds indices, with the key length, key count, root block and tree block count of
// every index of the file, and the header access through which the index engines read and
// change them.
//
// The block's layout (krixXxx) lives in krsdBlockLayout.h.
#pragma once

#include <cstdint>

#include "engine/storage/krseIndexEngineStaticKeyBstarTree.h"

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
// An index was added: its key length and an empty tree.
void krIndicesBlockIndexAdded(uint8_t* block, int32_t index, uint16_t keyLength);
// An index was dropped: the entries after it move one place down and entry 255 is cleared.
void krIndicesBlockIndexDropped(uint8_t* block, int32_t index);
// Reads the indices block: a block that is not a "KRIH" block of that number and kind 0, or
// whose file's blocks are too small to hold it, raises 8961.
uint8_t* krReadIndicesBlock(TkrBlockAccess& access, TkrBaseTransaction* transaction,
                            int32_t ownerID, bool forWrite, int32_t blockNumber,
                            TkrBlockReleaser& releaser);

// The values of one index in its file's indices block. IndicesBlockNumber answers the
// number stored in the file header's section; the block is read on first use and released
// when the access is freed.
class TkrSimpleIndicesHeaderAccess : public TkrBaseIndexHeaderAccess {
  RTL_CLASS(TkrSimpleIndicesHeaderAccess, TkrBaseIndexHeaderAccess)
 public:
  uint16_t SectionOffset;
  uint8_t* IndicesBlock = nullptr;
  TkrBlockReleaser IndicesBlockReleaser;

  TkrSimpleIndicesHeaderAccess(uint16_t sectionOffset, TkrBaseTransaction* transaction,
                               TkrBaseIndexEngine* indexEngine, bool forWrite, bool indexForWrite,
                               int32_t fieldCount, int32_t partialLength);
  ~TkrSimpleIndicesHeaderAccess() override;

  int32_t RootBlock() override;
  void SetRootBlock(int32_t block) override;
  int32_t NodeCount() override;
  void SetNodeCount(int32_t count) override;
  int32_t KeyCount() override;
  void SetKeyCount(int32_t count) override;
  uint64_t FileTransactionNumber() override;

 protected:
  // The 32-bit signed number in the file header's section at SectionOffset.
  virtual int32_t IndicesBlockNumber();

 private:
  uint8_t* Block();
  uint32_t EntryOffset(uint32_t array, uint32_t size) const;
};

}  // namespace kr
