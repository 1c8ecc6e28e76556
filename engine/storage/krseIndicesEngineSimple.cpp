#include "engine/storage/krseIndicesEngineSimple.h"

#include <cstring>

#include "platform/rtl/ByteCoding.h"

namespace kr {

namespace {
constexpr const char* kUnit = "krseIndicesEngineSimple";

void CheckIndex(int32_t index) {
  if (index < 0 || index >= krMaxIndicesPerBlock)
    rtl::AssertFailed(kUnit, "index number beyond the indices block", __LINE__);
}
}  // namespace

void krInitIndicesBlock(uint8_t* block) {
  std::memset(block + krixKeyLengths, 0, krixEnd - krixKeyLengths);
  for (int32_t i = 0; i < krMaxIndicesPerBlock; ++i)
    rtl::PutU32(block + krixRoots + krixEntrySize * i, 0xFFFFFFFFu);
}

TkrIndicesBlockEntry krIndicesBlockEntry(const uint8_t* block, int32_t index) {
  CheckIndex(index);
  return {rtl::GetU16(block + krixKeyLengths + krixKeyLengthSize * index),
          static_cast<int32_t>(rtl::GetU32(block + krixKeyCounts + krixEntrySize * index)),
          static_cast<int32_t>(rtl::GetU32(block + krixRoots + krixEntrySize * index)),
          static_cast<int32_t>(rtl::GetU32(block + krixBlockCounts + krixEntrySize * index))};
}

void krSetIndicesBlockEntry(uint8_t* block, int32_t index, const TkrIndicesBlockEntry& e) {
  CheckIndex(index);
  rtl::PutU16(block + krixKeyLengths + krixKeyLengthSize * index, e.KeyLength);
  rtl::PutU32(block + krixKeyCounts + krixEntrySize * index, static_cast<uint32_t>(e.KeyCount));
  rtl::PutU32(block + krixRoots + krixEntrySize * index, static_cast<uint32_t>(e.RootBlock));
  rtl::PutU32(block + krixBlockCounts + krixEntrySize * index, static_cast<uint32_t>(e.BlockCount));
}

void krIndicesBlockIndexAdded(uint8_t* block, int32_t index, uint16_t keyLength) {
  TkrIndicesBlockEntry e = krIndicesBlockEntry(block, index);
  e.KeyLength = keyLength;
  e.RootBlock = -1;
  krSetIndicesBlockEntry(block, index, e);
}

void krIndicesBlockIndexDropped(uint8_t* block, int32_t index) {
  CheckIndex(index);
  for (int32_t i = index; i < krMaxIndicesPerBlock - 1; ++i)
    krSetIndicesBlockEntry(block, i, krIndicesBlockEntry(block, i + 1));
  krSetIndicesBlockEntry(block, krMaxIndicesPerBlock - 1, {0, 0, -1, 0});
}

uint8_t* krReadIndicesBlock(TkrBlockAccess& access, TkrBaseTransaction* t, int32_t ownerID,
                            bool forWrite, int32_t blockNumber, TkrBlockReleaser& releaser) {
  if (blockNumber <= 0 || access.UsableBytes() < krixEnd ||
      !access.IsValidBlock(static_cast<uint32_t>(blockNumber), t))
    throw EkrSimpleIndicesEngineException(krErrCorruptHeader);
  uint8_t* b = access.ReadBlock(t, static_cast<uint32_t>(blockNumber), ownerID, forWrite, releaser);
  if (!rtl::HasTag(b + krbhSignature, krTagIndexBlock) ||
      static_cast<int32_t>(rtl::GetU32(b + krbhBlockNumber)) != blockNumber ||
      b[kribKind] != krIndexBlockIndices) {
    releaser.Release(b);
    throw EkrSimpleIndicesEngineException(krErrCorruptHeader);
  }
  if (forWrite) rtl::PutU64(b + kribChangeCount, rtl::GetU64(b + kribChangeCount) + 1);
  return b;
}

TkrSimpleIndicesHeaderAccess::TkrSimpleIndicesHeaderAccess(
    uint16_t sectionOffset, TkrBaseTransaction* transaction, TkrBaseIndexEngine* indexEngine,
    bool forWrite, bool indexForWrite, int32_t fieldCount, int32_t partialLength)
    : TkrBaseIndexHeaderAccess(transaction, indexEngine, forWrite, indexForWrite, fieldCount,
                               partialLength),
      SectionOffset(sectionOffset) {}

TkrSimpleIndicesHeaderAccess::~TkrSimpleIndicesHeaderAccess() {
  IndicesBlockReleaser.Release(IndicesBlock);
}

int32_t TkrSimpleIndicesHeaderAccess::IndicesBlockNumber() {
  TkrBaseFileHeaderAccess* header = FileHeaderAccess();
  if (SectionOffset + uint32_t{krisSize} > IndexEngine->BlockAccess->UsableBytes())
    throw EkrSimpleIndicesEngineException(krErrCorruptHeader);
  return rtl::GetI32(header->Header + SectionOffset + krisIndicesBlock);
}

uint8_t* TkrSimpleIndicesHeaderAccess::Block() {
  if (!IndicesBlock) {
    CheckIndex(IndexEngine->IndexNumber);
    IndicesBlock = krReadIndicesBlock(*IndexEngine->BlockAccess, Transaction, OwnerID,
                                      IndexForWrite, IndicesBlockNumber(), IndicesBlockReleaser);
  }
  return IndicesBlock;
}

uint32_t TkrSimpleIndicesHeaderAccess::EntryOffset(uint32_t array, uint32_t size) const {
  return array + size * static_cast<uint32_t>(IndexEngine->IndexNumber);
}

int32_t TkrSimpleIndicesHeaderAccess::RootBlock() {
  return static_cast<int32_t>(rtl::GetU32(Block() + EntryOffset(krixRoots, krixEntrySize)));
}
void TkrSimpleIndicesHeaderAccess::SetRootBlock(int32_t block) {
  rtl::PutU32(Block() + EntryOffset(krixRoots, krixEntrySize), static_cast<uint32_t>(block));
}
int32_t TkrSimpleIndicesHeaderAccess::NodeCount() {
  return static_cast<int32_t>(rtl::GetU32(Block() + EntryOffset(krixBlockCounts, krixEntrySize)));
}
void TkrSimpleIndicesHeaderAccess::SetNodeCount(int32_t count) {
  rtl::PutU32(Block() + EntryOffset(krixBlockCounts, krixEntrySize), static_cast<uint32_t>(count));
}
int32_t TkrSimpleIndicesHeaderAccess::KeyCount() {
  return static_cast<int32_t>(rtl::GetU32(Block() + EntryOffset(krixKeyCounts, krixEntrySize)));
}
void TkrSimpleIndicesHeaderAccess::SetKeyCount(int32_t count) {
  rtl::PutU32(Block() + EntryOffset(krixKeyCounts, krixEntrySize), static_cast<uint32_t>(count));
}
uint64_t TkrSimpleIndicesHeaderAccess::FileTransactionNumber() {
  return rtl::GetU64(Block() + krbhTransactionNumber);
}

}  // namespace kr
