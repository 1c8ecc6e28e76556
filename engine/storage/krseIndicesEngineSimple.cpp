/*
 * Keeps the bookkeeping of a table's indexes: key length, key count, root block and block count of
 * each, in one indices block per file. A section of the file header holds that block's number, or
 * -1 before there is one. The engine creates or opens these blocks and remembers, by index number,
 * the section offset and block number it found. The header access then uses them to load the block
 * on first need and serve one index's entry from it. An index must therefore be added or opened
 * here before a header access is made for it.
 */
#include "engine/storage/krseIndicesEngineSimple.h"

#include <cstring>

#include "engine/dictionary/krsdStorageDescriptors.h"
#include "engine/storage/krseHeaderAccess.h"
#include "platform/rtl/ByteCoding.h"
#include "platform/rtl/ObjectAs.h"

namespace kr {

namespace {
constexpr const char* kUnit = "krseIndicesEngineSimple";

// The fixed section of a v1 header.
constexpr std::string_view kV1Section = "Indices";

using THeader = rtl::Owned<TkrBaseFileHeaderAccess>;

// Valid numbers run from 0 to krMaxIndicesPerBlock - 1. Entry offsets are computed from the number
// without another bound, so a larger one would reach into the next array of the block.
void CheckIndex(int32_t index) {
  if (index < 0 || index >= krMaxIndicesPerBlock)
    rtl::AssertFailed(kUnit, "index number beyond the indices block", __LINE__);
}

// The section's bytes in the header.
uint8_t* Section(const TkrBlockAccess& access, TkrBaseFileHeaderAccess& header, uint16_t offset) {
  // The whole section has to lie within the usable bytes; an offset too near the end raises
  // krErrCorruptHeader before a pointer is formed.
  if (uint32_t{offset} + krisSize > access.UsableBytes())
    throw EkrSimpleIndicesEngineException(krErrCorruptHeader);
  return header.Header + offset;
}

// The offset is the one the engine's constructor or IndexAdded stored, so no header lookup by name
// is needed here. An index number without a stored offset fails the assertion.
uint16_t SectionOffsetOf(const TkrBaseIndexEngine& engine) {
  const auto* indices = rtl::ObjectAs<const TkrSimpleIndicesEngine>(engine.IndicesEngine);
  RTL_ASSERT(kUnit, indices != nullptr && engine.IndexNumber >= 0 &&
                        static_cast<size_t>(engine.IndexNumber) < indices->SectionOffsets.size());
  return indices->SectionOffsets[static_cast<size_t>(engine.IndexNumber)];
}

// Answers 0 for "not known", which cannot clash with a real block because krReadIndicesBlock
// rejects numbers of 0 and below. The unchecked cast relies on SectionOffsetOf having tested the
// engine's type when the header access was constructed.
int32_t KnownIndicesBlockOf(const TkrBaseIndexEngine& engine) {
  const auto* indices = static_cast<const TkrSimpleIndicesEngine*>(engine.IndicesEngine);
  const auto index = static_cast<size_t>(engine.IndexNumber);
  return index < indices->KnownIndicesBlocks.size() ? indices->KnownIndicesBlocks[index] : 0;
}

}  // namespace

void krInitIndicesBlock(uint8_t* block) {
  // Only the entry arrays are reset; the block's own header stays as the caller set it.
  std::memset(block + krixKeyLengths, 0, krixEnd - krixKeyLengths);
  // An empty index has root -1, stored as 0xFFFFFFFF. The zeros left by the memset would read as a
  // root in block 0.
  for (int32_t i = 0; i < krMaxIndicesPerBlock; ++i)
    rtl::PutU32(block + krixRoots + krixEntrySize * i, 0xFFFFFFFFu);
}

// The block holds four parallel arrays rather than records, so an entry is gathered from four
// places: for index 2 the root lies at krixRoots + 2 * krixEntrySize. A stored 0xFFFFFFFF comes
// back as -1.
TkrIndicesBlockEntry krIndicesBlockEntry(const uint8_t* block, int32_t index) {
  CheckIndex(index);
  return {rtl::GetU16(block + krixKeyLengths + krixKeyLengthSize * index),
          static_cast<int32_t>(rtl::GetU32(block + krixKeyCounts + krixEntrySize * index)),
          static_cast<int32_t>(rtl::GetU32(block + krixRoots + krixEntrySize * index)),
          static_cast<int32_t>(rtl::GetU32(block + krixBlockCounts + krixEntrySize * index))};
}

// Writes straight into the block's bytes without touching its change counter, so the caller must
// have read the block for write.
void krSetIndicesBlockEntry(uint8_t* block, int32_t index, const TkrIndicesBlockEntry& e) {
  CheckIndex(index);
  rtl::PutU16(block + krixKeyLengths + krixKeyLengthSize * index, e.KeyLength);
  rtl::PutU32(block + krixKeyCounts + krixEntrySize * index, static_cast<uint32_t>(e.KeyCount));
  rtl::PutU32(block + krixRoots + krixEntrySize * index, static_cast<uint32_t>(e.RootBlock));
  rtl::PutU32(block + krixBlockCounts + krixEntrySize * index, static_cast<uint32_t>(e.BlockCount));
}

void krIndicesBlockIndexAdded(uint8_t* block, int32_t index, uint16_t keyLength) {
  // A new index is empty whatever the entry held before.
  krSetIndicesBlockEntry(block, index, {keyLength, 0, -1, 0});
}

// Later entries move down by one so that they keep matching the renumbered indexes: dropping 1 of
// 0, 1, 2 puts entry 2 at 1. Going upwards, each entry is read before it is overwritten. The last
// place becomes an empty entry.
void krIndicesBlockIndexDropped(uint8_t* block, int32_t index) {
  CheckIndex(index);
  for (int32_t i = index; i < krMaxIndicesPerBlock - 1; ++i)
    krSetIndicesBlockEntry(block, i, krIndicesBlockEntry(block, i + 1));
  krSetIndicesBlockEntry(block, krMaxIndicesPerBlock - 1, {0, 0, -1, 0});
}

uint8_t* krReadIndicesBlock(TkrBlockAccess& access, TkrBaseTransaction* t, int32_t ownerID,
                            bool forWrite, int32_t blockNumber, TkrBlockReleaser& releaser) {
  // Checking that krixEnd fits the usable bytes here lets the entry functions read their arrays
  // without testing the block size again.
  if (blockNumber <= 0 || access.UsableBytes() < krixEnd ||
      !access.IsValidBlock(static_cast<uint32_t>(blockNumber), t))
    throw EkrSimpleIndicesEngineException(krErrCorruptHeader);
  uint8_t* b = access.ReadBlock(t, static_cast<uint32_t>(blockNumber), ownerID, forWrite, releaser);
  // The tag, the block's own number and its kind must all agree, so a stale or wrong number in the
  // header is not taken for an indices block.
  if (!rtl::HasTag(b + krbhSignature, krTagIndexBlock) ||
      static_cast<int32_t>(rtl::GetU32(b + krbhBlockNumber)) != blockNumber ||
      b[kribKind] != krIndexBlockIndices) {
    // The caller never receives the pointer when this throws, so the block is released first.
    releaser.Release(b);
    throw EkrSimpleIndicesEngineException(krErrCorruptHeader);
  }
  // The counter grows once per read for write, whether or not an entry is changed afterwards.
  if (forWrite) rtl::PutU64(b + kribChangeCount, rtl::GetU64(b + kribChangeCount) + 1);
  return b;
}

// ---- Engine -----------------------------------------------------------------------------

TkrSimpleIndicesEngine::TkrSimpleIndicesEngine(const TkrBaseIndicesDescriptor& indicesDescriptor,
                                               TkrBlockAccesses blockAccesses,
                                               TkrBaseRecordEngine* recordEngine,
                                               TkrBaseTransaction* transaction, bool allowExisting)
    : TkrBaseIndicesEngine(indicesDescriptor, blockAccesses, recordEngine, transaction,
                           allowExisting) {
  const int32_t count = NumberOfIndices();
  if (count > krMaxIndicesPerBlock) throw EkrSimpleIndicesEngineException(krErrTooManyIndexes);
  SectionOffsets.assign(static_cast<size_t>(count), 0);
  KnownIndicesBlocks.assign(static_cast<size_t>(count), 0);
  // With a transaction the indices are created and filled; without one the existing blocks are
  // opened and checked.
  if (transaction) {
    for (TkrBlockAccess* access : BlockAccesses) {
      if (!access) continue;
      THeader header(access->HeaderAccess(transaction, true));
      const uint16_t offset =
          header->HeaderSection(SectionName(*access), krisSize, true, allowExisting);
      // The -1 makes IndexAdded allocate a block for the first index in this file; later indexes
      // of the same file find its number and share it. This has to be done for every file before
      // the first IndexAdded.
      rtl::PutI32(Section(*access, *header, offset) + krisIndicesBlock, -1);
    }
    for (int32_t i = 0; i < count; ++i) {
      // The entry must exist, with root -1 and no keys, before the index's keys are built.
      IndexAdded(transaction, i);
      BuildIndexKeys(transaction, i);
    }
    return;
  }
  for (int32_t i = 0; i < count; ++i) {
    TkrBaseIndexEngine& engine = *IndexEngine(i);
    TkrBlockAccess& access = *engine.BlockAccess;
    THeader header(access.HeaderAccess(nullptr, false));
    const uint16_t offset = header->HeaderSection(SectionName(access), krisSize, false, false);
    SectionOffsets[static_cast<size_t>(i)] = offset;
    const int32_t number = rtl::GetI32(Section(access, *header, offset) + krisIndicesBlock);
    // An index being opened must already have its indices block, so -1 counts as a corrupt header
    // here, while IndexAdded takes it as a request to allocate.
    if (number == -1) throw EkrSimpleIndicesEngineException(krErrCorruptHeader);
    TkrBlockGuard block;
    block.Data = krReadIndicesBlock(access, nullptr, BlockOwnerID, false, number, block.Releaser);
    // Entries are found by the index's number in the table, not by its position in the file. A
    // stored length of 8 against a key engine of 12 bytes, for example, stops the opening before
    // any key is read with the wrong size.
    if (krIndicesBlockEntry(block.Data, i).KeyLength != engine.KeyEngine->KeyByteCount())
      throw EkrSimpleIndicesEngineException(krErrCorruptHeader);
    KnownIndicesBlocks[static_cast<size_t>(i)] = number;
  }
}

// The name depends on the format of the file behind the access, so it is asked for each file
// separately.
std::string TkrSimpleIndicesEngine::SectionName(const TkrBlockAccess& access) const {
  if (access.File->HeaderFormatSignature == krHeaderSignature1x) return std::string(kV1Section);
  return IndicesDescriptor->SectionName();
}

// The index engine must already be in place under this number, since its block access and key
// length are used. The first index of a file also creates that file's indices block.
void TkrSimpleIndicesEngine::IndexAdded(TkrBaseTransaction* transaction, int32_t indexNumber) {
  if (indexNumber < 0 || indexNumber >= krMaxIndicesPerBlock)
    throw EkrSimpleIndicesEngineException(krErrTooManyIndexes);
  if (SectionOffsets.size() <= static_cast<size_t>(indexNumber))
    SectionOffsets.resize(static_cast<size_t>(indexNumber) + 1, 0);
  if (KnownIndicesBlocks.size() <= static_cast<size_t>(indexNumber))
    KnownIndicesBlocks.resize(static_cast<size_t>(indexNumber) + 1, 0);
  TkrBaseIndexEngine& engine = *IndexEngine(indexNumber);
  TkrBlockAccess& access = *engine.BlockAccess;
  THeader header(access.HeaderAccess(transaction, true));
  const uint16_t offset = header->HeaderSection(SectionName(access), krisSize, false, false);
  SectionOffsets[static_cast<size_t>(indexNumber)] = offset;
  uint8_t* section = Section(access, *header, offset);
  const int32_t number = rtl::GetI32(section + krisIndicesBlock);
  TkrBlockGuard block;
  if (number == -1) {
    block.Data = header->AllocateBlock(transaction, BlockOwnerID, block.Releaser);
    RTL_ASSERT(kUnit, access.UsableBytes() >= krixEnd);
    // The memset below clears the block's header including its number, so the number is saved
    // first and put back afterwards.
    const uint32_t own = rtl::GetU32(block.Data + krbhBlockNumber);
    std::memset(block.Data, 0, kribContents);
    rtl::PutTag(block.Data + krbhSignature, krTagIndexBlock);
    rtl::PutU32(block.Data + krbhBlockNumber, own);
    block.Data[kribKind] = krIndexBlockIndices;
    krInitIndicesBlock(block.Data);
    rtl::PutI32(section + krisIndicesBlock, static_cast<int32_t>(own));
  } else {
    block.Data =
        krReadIndicesBlock(access, transaction, BlockOwnerID, true, number, block.Releaser);
  }
  krIndicesBlockIndexAdded(block.Data, indexNumber, engine.KeyEngine->KeyByteCount());
  // Read from the block itself, so the number is right both for a new block and for an existing
  // one.
  KnownIndicesBlocks[static_cast<size_t>(indexNumber)] =
      static_cast<int32_t>(rtl::GetU32(block.Data + krbhBlockNumber));
}

// Removes the entry only; the blocks of the index's tree are not freed here. Every file's block is
// shifted, even one that holds no keys of this index, because entries are numbered across the
// whole table.
void TkrSimpleIndicesEngine::IndexDropped(TkrBaseTransaction* transaction, int32_t indexNumber) {
  for (TkrBlockAccess* access : BlockAccesses) {
    if (!access) continue;
    THeader header(access->HeaderAccess(transaction, false));
    const uint16_t offset = header->HeaderSection(SectionName(*access), krisSize, false, false);
    const int32_t number = rtl::GetI32(Section(*access, *header, offset) + krisIndicesBlock);
    if (number == -1) continue;
    TkrBlockGuard block;
    block.Data =
        krReadIndicesBlock(*access, transaction, BlockOwnerID, true, number, block.Releaser);
    krIndicesBlockIndexDropped(block.Data, indexNumber);
  }
  // Erasing shifts the remembered values just as the block entries moved. Lookups go by
  // IndexNumber, so the engines after the dropped one must take numbers lower by one as well.
  if (static_cast<size_t>(indexNumber) < SectionOffsets.size())
    SectionOffsets.erase(SectionOffsets.begin() + indexNumber);
  if (static_cast<size_t>(indexNumber) < KnownIndicesBlocks.size())
    KnownIndicesBlocks.erase(KnownIndicesBlocks.begin() + indexNumber);
}

TkrIndexHeaderAccessClass TkrSimpleIndicesEngine::HeaderAccessClass() const {
  return TkrSimpleIndicesHeaderAccess::StaticClassInfo();
}

// ---- Header access ----------------------------------------------------------------------

TkrSimpleIndicesHeaderAccess::TkrSimpleIndicesHeaderAccess(TkrBaseTransaction* transaction,
                                                           TkrBaseIndexEngine* indexEngine,
                                                           bool forWrite, bool indexForWrite,
                                                           int32_t fieldCount,
                                                           int32_t partialLength)
    : TkrBaseIndexHeaderAccess(transaction, indexEngine, forWrite, indexForWrite, fieldCount,
                               partialLength),
      SectionOffset(SectionOffsetOf(*indexEngine)) {}

// The block is held from the first Block() call until here, so pointers into it must not outlive
// this access.
TkrSimpleIndicesHeaderAccess::~TkrSimpleIndicesHeaderAccess() {
  IndicesBlockReleaser.Release(IndicesBlock);
}

// Loads the block once and keeps it, so several reads and changes through one access raise the
// change counter at most once.
uint8_t* TkrSimpleIndicesHeaderAccess::Block() {
  if (!IndicesBlock) {
    CheckIndex(IndexEngine->IndexNumber);
    TkrBlockAccess& access = *IndexEngine->BlockAccess;
    // A read goes to the block the engine knows; a change reads the file header as well.
    const int32_t known = ForWrite || IndexForWrite ? 0 : KnownIndicesBlockOf(*IndexEngine);
    const int32_t number =
        known > 0
            ? known
            : rtl::GetI32(Section(access, *FileHeaderAccess(), SectionOffset) + krisIndicesBlock);
    IndicesBlock = krReadIndicesBlock(access, Transaction, OwnerID, IndexForWrite, number,
                                      IndicesBlockReleaser);
  }
  return IndicesBlock;
}

// Only computes an offset; the index number is range-checked in Block(), whose pointer the offset
// is added to.
uint32_t TkrSimpleIndicesHeaderAccess::EntryOffset(uint32_t array, uint32_t size) const {
  return array + size * static_cast<uint32_t>(IndexEngine->IndexNumber);
}

// Answers -1 while the index is empty.
int32_t TkrSimpleIndicesHeaderAccess::RootBlock() {
  return static_cast<int32_t>(rtl::GetU32(Block() + EntryOffset(krixRoots, krixEntrySize)));
}
// Like the other setters, changes the held block in place, so the access must have been made with
// indexForWrite.
void TkrSimpleIndicesHeaderAccess::SetRootBlock(int32_t block) {
  rtl::PutU32(Block() + EntryOffset(krixRoots, krixEntrySize), static_cast<uint32_t>(block));
}
// Reads the entry's BlockCount field.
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
// Taken from the header of the indices block, not from the file header, so a read with a known
// block number needs only that one block.
uint64_t TkrSimpleIndicesHeaderAccess::FileTransactionNumber() {
  return rtl::GetU64(Block() + krbhTransactionNumber);
}

void krseIndicesEngineSimple_Initialize() {
  krRegisterSubEngine(TkrSimpleIndicesEngine::StaticClassInfo(), krDefaultEngineName);
}

void krseIndicesEngineSimple_Finalize() {
  krUnregisterSubEngine(TkrSimpleIndicesEngine::StaticClassInfo());
}

}  // namespace kr
