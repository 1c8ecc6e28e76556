#include "engine/storage/krseIndicesEngineSimple.h"

#include <cstring>

namespace kr {

namespace {
constexpr const char* kUnit = "krseIndicesEngineSimple";

uint32_t Get32(const uint8_t* p) {
  return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24;
}
void Put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
uint16_t Get16(const uint8_t* p) {
  return static_cast<uint16_t>(p[0] | p[1] << 8);
}
void Put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
void CheckIndex(int32_t index) {
  if (index < 0 || index >= krMaxIndicesPerBlock)
    rtl::AssertFailed(kUnit, "index number beyond the indices block", __LINE__);
}
}  // namespace

void krInitIndicesBlock(uint8_t* block) {
  std::memset(block + krIndicesKeyLengths, 0, krIndicesBlockEnd - krIndicesKeyLengths);
  for (int32_t i = 0; i < krMaxIndicesPerBlock; ++i)
    Put32(block + krIndicesRoots + 4 * i, 0xFFFFFFFFu);
}

TkrIndicesBlockEntry krIndicesBlockEntry(const uint8_t* block, int32_t index) {
  CheckIndex(index);
  return {Get16(block + krIndicesKeyLengths + 2 * index),
          static_cast<int32_t>(Get32(block + krIndicesKeyCounts + 4 * index)),
          static_cast<int32_t>(Get32(block + krIndicesRoots + 4 * index)),
          static_cast<int32_t>(Get32(block + krIndicesBlockCounts + 4 * index))};
}

void krSetIndicesBlockEntry(uint8_t* block, int32_t index, const TkrIndicesBlockEntry& e) {
  CheckIndex(index);
  Put16(block + krIndicesKeyLengths + 2 * index, e.KeyLength);
  Put32(block + krIndicesKeyCounts + 4 * index, static_cast<uint32_t>(e.KeyCount));
  Put32(block + krIndicesRoots + 4 * index, static_cast<uint32_t>(e.RootBlock));
  Put32(block + krIndicesBlockCounts + 4 * index, static_cast<uint32_t>(e.BlockCount));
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
  if (blockNumber <= 0 || access.UsableBytes() < krIndicesBlockEnd ||
      !access.IsValidBlock(static_cast<uint32_t>(blockNumber), t))
    throw EkrSimpleIndicesEngineException(krErrCorruptIndexHeader);
  uint8_t* b = access.ReadBlock(t, static_cast<uint32_t>(blockNumber), ownerID, forWrite, releaser);
  if (std::memcmp(b, "KRIH", 4) != 0 || static_cast<int32_t>(Get32(b + 4)) != blockNumber ||
      b[36] != krIndexBlockIndices) {
    releaser.Release(b);
    throw EkrSimpleIndicesEngineException(krErrCorruptIndexHeader);
  }
  if (forWrite) {
    const uint64_t c = Get32(b + 16) | static_cast<uint64_t>(Get32(b + 20)) << 32;
    Put32(b + 16, static_cast<uint32_t>(c + 1));
    Put32(b + 20, static_cast<uint32_t>((c + 1) >> 32));
  }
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
  if (SectionOffset + 4u > IndexEngine->BlockAccess->UsableBytes())
    throw EkrSimpleIndicesEngineException(krErrCorruptIndexHeader);
  return static_cast<int32_t>(Get32(header->Header + SectionOffset));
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
  return static_cast<int32_t>(Get32(Block() + EntryOffset(krIndicesRoots, 4)));
}
void TkrSimpleIndicesHeaderAccess::SetRootBlock(int32_t block) {
  Put32(Block() + EntryOffset(krIndicesRoots, 4), static_cast<uint32_t>(block));
}
int32_t TkrSimpleIndicesHeaderAccess::NodeCount() {
  return static_cast<int32_t>(Get32(Block() + EntryOffset(krIndicesBlockCounts, 4)));
}
void TkrSimpleIndicesHeaderAccess::SetNodeCount(int32_t count) {
  Put32(Block() + EntryOffset(krIndicesBlockCounts, 4), static_cast<uint32_t>(count));
}
int32_t TkrSimpleIndicesHeaderAccess::KeyCount() {
  return static_cast<int32_t>(Get32(Block() + EntryOffset(krIndicesKeyCounts, 4)));
}
void TkrSimpleIndicesHeaderAccess::SetKeyCount(int32_t count) {
  Put32(Block() + EntryOffset(krIndicesKeyCounts, 4), static_cast<uint32_t>(count));
}
uint64_t TkrSimpleIndicesHeaderAccess::FileTransactionNumber() {
  const uint8_t* b = Block();
  return Get32(b + 8) | static_cast<uint64_t>(Get32(b + 12)) << 32;
}

}  // namespace kr
