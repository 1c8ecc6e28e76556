/*
 * Stores each BLOB in blocks of its own: a singly linked chain whose first block's number is the
 * BLOB number, so that block stays while the BLOB grows or shrinks. The total length stands in the
 * first block, and each block counts its own data bytes. A file or link BLOB is a single block
 * holding a name instead of data. Work on an existing BLOB enters through ReadFirst and follows
 * the next fields through ReadBlobBlock, with a TChainWalk to stop at loops; new blocks come from
 * NewBlock. An operation collects its blocks in one TkrReleaseList, so it can still change the
 * first block after walking the chain.
 */
#include "engine/storage/krseBlobEngineSimple.h"

#include <algorithm>
#include <cstring>
#include <unordered_set>

#include "platform/rtl/ByteCoding.h"

namespace kr {

namespace {

constexpr const char* kUnit = "krseBlobEngineSimple";
// A BLOB is at most this long (its length is a signed 32-bit number).
constexpr uint64_t kMaxBlobLength = 0x7FFFFFFF;

uint8_t Kind(const uint8_t* b) {
  return b[krbbKind];
}
// krbbNoNext marks the end of the chain, so callers compare with it before using the value as a
// block number.
uint32_t Next(const uint8_t* b) {
  return rtl::GetU32(b + krbbNext);
}
// Meaningful in a chain's first block only; the blocks added behind it keep the zero from
// NewBlock.
uint32_t Length(const uint8_t* b) {
  return rtl::GetU32(b + krbbLength);
}
// The data bytes used in this one block. File and link BLOBs leave it at 0 and carry their sizes
// inside the data area.
uint16_t Count(const uint8_t* b) {
  return rtl::GetU16(b + krbbCount);
}
uint8_t* Data(uint8_t* b) {
  return b + krbbData;
}
const uint8_t* Data(const uint8_t* b) {
  return b + krbbData;
}

using THeader = rtl::Owned<TkrBaseFileHeaderAccess>;

// The blocks a walk along one chain has reached: a block reached twice, or more blocks
// than a BLOB of its length can have, mean a corrupt chain.
class TChainWalk {
 public:
  // The first block counts towards the limit, so a limit of 1 allows no further block at all.
  TChainWalk(uint32_t first, uint32_t limit) : limit_(limit) { seen_.insert(first); }
  // False when the block may not come next.
  bool Step(uint32_t blockNumber) {
    // The size is tested before the insert, so a chain of exactly limit_ blocks passes and the
    // next step fails.
    return seen_.size() < limit_ && seen_.insert(blockNumber).second;
  }

 private:
  uint32_t limit_;
  std::unordered_set<uint32_t> seen_;
};

}  // namespace

uint32_t TkrSimpleBlobEngine::BlockCapacity() const {
  const uint32_t usable = blockAccess_->UsableBytes();
  // Capacity thereby stays above krblFixedSize, which BlobGetLink subtracts from it without
  // wrapping below zero.
  RTL_ASSERT(kUnit, usable > krbbData + krblFixedSize);
  // The count field is 16 bits wide.
  return std::min<uint32_t>(usable - krbbData, 0xFFFF);
}

// The limit for a TChainWalk, first block included. With a capacity of 1000, a BLOB of 2500 bytes
// fills 3 blocks and may have 2500 / 1000 + 2 = 4; an empty one may have 2.
uint32_t TkrSimpleBlobEngine::MaxChain(uint32_t blobLength) const {
  return blobLength / BlockCapacity() + 2;
}

void TkrSimpleBlobEngine::RaiseInvalidBlock(uint32_t blockNumber) const {
  throw EkrSimpleBlobEngineException(
      krErrBlobGeneral, "Block just read from file is not a valid BLOB data block [%s, %d]",
      {blockAccess_->FileName(), blockNumber});
}

// The returned pointer is for use while the block is held in the list. Each block is checked here,
// so callers can rely on its count staying within the data area.
uint8_t* TkrSimpleBlobEngine::ReadBlobBlock(TkrBaseTransaction* transaction, uint32_t blockNumber,
                                            bool forWrite, TkrReleaseList& blocks) {
  if (!blockAccess_->IsValidBlock(blockNumber, transaction))
    throw EkrSimpleBlobEngineException(
        krErrInvalidBlockNumber,
        "Block number is either < 0, or >= number of blocks in file [%s, block %d]",
        {blockAccess_->FileName(), blockNumber});
  TkrBlockReleaser releaser;
  uint8_t* block =
      blockAccess_->ReadBlock(transaction, blockNumber, BlockOwnerID, forWrite, releaser);
  // Handed to the list before the checks, so the list already owns the block when one of them
  // raises.
  blocks.Add(std::move(releaser), block);
  if (!rtl::HasTag(block + krbhSignature, krTagBlobBlock) ||
      rtl::GetU32(block + krbhBlockNumber) != blockNumber || Kind(block) > krBlobKindLink ||
      Count(block) > BlockCapacity())
    RaiseInvalidBlock(blockNumber);
  return block;
}

uint8_t* TkrSimpleBlobEngine::ReadFirst(TkrBaseTransaction* transaction, TkrBlobNr blobNr,
                                        bool forWrite, TkrReleaseList& blocks) {
  // A BLOB number is 64 bits wide but names a 32-bit block here, so the upper half must be zero;
  // block 0 is refused too.
  if (static_cast<uint32_t>(blobNr) == 0 || (blobNr >> 32) != 0)
    throw EkrSimpleBlobEngineException(krErrBlobInvalidNumber,
                                       "Number is not a valid KarviDB BLOB number [%s, (%d)]",
                                       {blockAccess_->FileName(), blobNr});
  return ReadBlobBlock(transaction, static_cast<uint32_t>(blobNr), forWrite, blocks);
}

uint8_t* TkrSimpleBlobEngine::NewBlock(TkrBaseTransaction* transaction,
                                       TkrBaseFileHeaderAccess& header, TkrReleaseList& blocks) {
  TkrBlockReleaser releaser;
  uint8_t* block = header.AllocateBlock(transaction, BlockOwnerID, releaser);
  blocks.Add(std::move(releaser), block);
  // Starts behind the block header, which keeps the block number that callers read back. The
  // zeroed kind, count and length are what make a fresh block an empty BLOB in BlobCreate.
  std::memset(block + krbhSize, 0, blockAccess_->UsableBytes() - krbhSize);
  rtl::PutTag(block + krbhSignature, krTagBlobBlock);
  rtl::PutU32(block + krbbNext, krbbNoNext);
  return block;
}

void TkrSimpleBlobEngine::BlobCreate(TkrBaseTransaction* transaction, TkrBlobNr& blobNr) {
  TkrReleaseList blocks;
  THeader header(blockAccess_->HeaderAccess(transaction, true));
  const uint8_t* block = NewBlock(transaction, *header, blocks);
  blobNr = rtl::GetU32(block + krbhBlockNumber);
}

void TkrSimpleBlobEngine::FileBlobCreate(TkrBaseTransaction* transaction, std::string_view fileName,
                                         TkrBlobNr& blobNr) {
  // Since the capacity is at most 0xFFFF, this check also makes the name's size fit its 16-bit
  // field.
  if (fileName.size() + krbfName > BlockCapacity())
    throw EkrSimpleBlobEngineException(krErrBlobTooLarge);
  TkrReleaseList blocks;
  THeader header(blockAccess_->HeaderAccess(transaction, true));
  uint8_t* block = NewBlock(transaction, *header, blocks);
  block[krbbKind] = krBlobKindFile;
  // The extra 1 keeps the length above zero even for an empty name; BlobFree looks at the length
  // alone and would otherwise delete the BLOB as empty.
  rtl::PutU32(block + krbbLength, static_cast<uint32_t>(fileName.size() + 1));
  rtl::PutU16(Data(block) + krbfNameLength, static_cast<uint16_t>(fileName.size()));
  std::memcpy(Data(block) + krbfName, fileName.data(), fileName.size());
  blobNr = rtl::GetU32(block + krbhBlockNumber);
}

void TkrSimpleBlobEngine::LinkBlobCreate(TkrBaseTransaction* transaction,
                                         std::string_view tableName, TkrBlobNr targetBlobNr,
                                         TkrBlobNr& blobNr) {
  if (tableName.size() + krblFixedSize > BlockCapacity())
    throw EkrSimpleBlobEngineException(krErrBlobTooLarge);
  TkrReleaseList blocks;
  THeader header(blockAccess_->HeaderAccess(transaction, true));
  uint8_t* block = NewBlock(transaction, *header, blocks);
  block[krbbKind] = krBlobKindLink;
  rtl::PutU32(block + krbbLength, static_cast<uint32_t>(tableName.size() + krblFixedSize));
  rtl::PutU32(Data(block) + krblNameLength, static_cast<uint32_t>(tableName.size()));
  std::memcpy(Data(block) + krblName, tableName.data(), tableName.size());
  // The target number follows the name directly, so its place depends on the name's size;
  // BlobGetLink computes the same position.
  rtl::PutU64(Data(block) + krblName + tableName.size(), targetBlobNr);
  blobNr = rtl::GetU32(block + krbhBlockNumber);
}

void TkrSimpleBlobEngine::BlobDelete(TkrBaseTransaction* transaction, TkrBlobNr blobNr) {
  TkrReleaseList blocks;
  uint8_t* block = ReadFirst(transaction, blobNr, true, blocks);
  // A file or link BLOB gets the limit 1: any next block in it is taken as corruption.
  TChainWalk walk(static_cast<uint32_t>(blobNr),
                  Kind(block) == krBlobKindOrdinary ? MaxChain(Length(block)) : 1);
  THeader header(blockAccess_->HeaderAccess(transaction, true));
  for (;;) {
    // Read before the block is freed, as its contents can't be relied on afterwards. The step is
    // also checked first, so a loop is found before a block is freed twice.
    const uint32_t next = Next(block);
    if (next != krbbNoNext && !walk.Step(next))
      RaiseInvalidBlock(rtl::GetU32(block + krbhBlockNumber));
    header->FreeBlock(transaction, block);
    if (next == krbbNoNext) break;
    block = ReadBlobBlock(transaction, next, true, blocks);
  }
}

bool TkrSimpleBlobEngine::BlobFree(TkrBaseTransaction* transaction, TkrBlobNr blobNr) {
  {
    // The inner scope lets go of the block read without write access before BlobDelete reads it
    // again for writing.
    TkrReleaseList blocks;
    if (Length(ReadFirst(transaction, blobNr, false, blocks)) != 0) return false;
  }
  BlobDelete(transaction, blobNr);
  return true;
}

bool TkrSimpleBlobEngine::BlobGetFileName(TkrBaseTransaction* transaction, std::string& fileName,
                                          TkrBlobNr blobNr) {
  fileName.clear();
  TkrReleaseList blocks;
  const uint8_t* block = ReadFirst(transaction, blobNr, false, blocks);
  if (Kind(block) != krBlobKindFile) return false;
  const uint16_t size = rtl::GetU16(Data(block) + krbfNameLength);
  if (size + krbfName > BlockCapacity()) RaiseInvalidBlock(static_cast<uint32_t>(blobNr));
  fileName.assign(reinterpret_cast<const char*>(Data(block) + krbfName), size);
  return true;
}

bool TkrSimpleBlobEngine::BlobGetLink(TkrBaseTransaction* transaction, std::string& tableName,
                                      TkrBlobNr blobNr, TkrBlobNr& targetBlobNr) {
  tableName.clear();
  targetBlobNr = 0;
  TkrReleaseList blocks;
  const uint8_t* block = ReadFirst(transaction, blobNr, false, blocks);
  if (Kind(block) != krBlobKindLink) return false;
  const uint32_t size = rtl::GetU32(Data(block) + krblNameLength);
  // The size is compared with a difference because it is a full 32-bit value: a corrupt one near
  // 0xFFFFFFFF would wrap to a small number if the fixed size were added to it.
  if (size > BlockCapacity() - krblFixedSize) RaiseInvalidBlock(static_cast<uint32_t>(blobNr));
  tableName.assign(reinterpret_cast<const char*>(Data(block) + krblName), size);
  targetBlobNr = rtl::GetU64(Data(block) + krblName + size);
  return true;
}

int32_t TkrSimpleBlobEngine::BlobGetLength(TkrBaseTransaction* transaction, uint32_t& length,
                                           TkrBlobNr blobNr,
                                           const TkrLinkedBlobLengthEvent& linkLength) {
  length = 0;
  {
    TkrReleaseList blocks;
    const uint8_t* block = ReadFirst(transaction, blobNr, false, blocks);
    if (Kind(block) == krBlobKindOrdinary) {
      length = Length(block);
      return 0;
    }
  }
  // Reached for file and link BLOBs only, after the scope above has released the block.
  return ExternalBlobLength(transaction, blobNr, length, linkLength);
}

int32_t TkrSimpleBlobEngine::BlobRead(TkrBaseTransaction* transaction, uint32_t offset,
                                      TkrBlobNr blobNr, uint32_t length,
                                      const TkrLinkedBlobReadEvent& linkRead,
                                      rtl::TStream& stream) {
  if (length == 0) return 0;
  TkrReleaseList blocks;
  const uint8_t* block = ReadFirst(transaction, blobNr, false, blocks);
  const uint8_t kind = Kind(block);
  if (kind != krBlobKindOrdinary) {
    // The block is released before the external read, which gets the BLOB number and not the
    // block.
    blocks.Clear();
    return ExternalBlobRead(transaction, blobNr, offset, length, linkRead, stream);
  }
  const uint32_t blobLength = Length(block);
  if (offset >= blobLength) return 0;
  // Cuts the request at the BLOB's end; at least 1 byte remains, as both an empty request and an
  // offset at or beyond the end have returned by now.
  uint32_t remaining = std::min(length, blobLength - offset);
  TChainWalk walk(static_cast<uint32_t>(blobNr), MaxChain(blobLength));
  // Skip the blocks before the offset.
  uint64_t end = Count(block);
  uint32_t position = offset;
  // With counts 1000, 1000 and 500, offset 1500 moves to the second block at position 500. Offset
  // 1000 stays in the first block at position 1000, where the loop below copies nothing and goes
  // on to the next block at 0.
  while (end < offset) {
    if (Next(block) == krbbNoNext || !walk.Step(Next(block)))
      RaiseInvalidBlock(rtl::GetU32(block + krbhBlockNumber));
    position = static_cast<uint32_t>(offset - end);
    block = ReadBlobBlock(transaction, Next(block), false, blocks);
    end += Count(block);
  }
  for (;;) {
    const uint32_t count = Count(block);
    if (position < count) {
      const uint32_t n = std::min(remaining, count - position);
      stream.WriteBuffer(Data(block) + position, n);
      remaining -= n;
    }
    if (remaining == 0) break;
    // The chain must hold as many bytes as the length says.
    if (Next(block) == krbbNoNext || !walk.Step(Next(block)))
      RaiseInvalidBlock(rtl::GetU32(block + krbhBlockNumber));
    block = ReadBlobBlock(transaction, Next(block), false, blocks);
    position = 0;
  }
  return 0;
}

void TkrSimpleBlobEngine::BlobWrite(TkrBaseTransaction* transaction, uint32_t offset,
                                    TkrBlobNr blobNr, uint32_t length, const void* data) {
  TkrReleaseList blocks;
  uint8_t* first = ReadFirst(transaction, blobNr, true, blocks);
  const uint32_t blobLength = Length(first);
  // Added in 64 bits, so a large offset plus length can't wrap past the limit check. Overwriting
  // inside the BLOB keeps its length: 50 bytes at 100 in a BLOB of 500 give max(150, 500) = 500.
  const uint64_t newLength = std::max<uint64_t>(uint64_t{offset} + length, blobLength);
  if (newLength > kMaxBlobLength) throw EkrSimpleBlobEngineException(krErrBlobTooLarge);
  if (Kind(first) != krBlobKindOrdinary)
    RaiseReadOnly(EkrSimpleBlobEngineException::StaticClassInfo(), blobNr, Kind(first));
  if (offset > blobLength)
    RaiseOffsetBeyondLength(EkrSimpleBlobEngineException::StaticClassInfo(), blobNr, offset,
                            blobLength);
  // Comes after the checks, so an empty write with a bad offset or to a file or link BLOB is still
  // refused.
  if (length == 0) return;
  const uint32_t capacity = BlockCapacity();
  TChainWalk walk(static_cast<uint32_t>(blobNr), MaxChain(blobLength));
  // The block that holds the offset.
  uint8_t* block = first;
  uint64_t before = 0;
  // Stops at a block that ends exactly at the offset, so an append first fills the room left in
  // the last block.
  while (before + Count(block) < offset) {
    if (Next(block) == krbbNoNext || !walk.Step(Next(block)))
      RaiseInvalidBlock(rtl::GetU32(block + krbhBlockNumber));
    before += Count(block);
    block = ReadBlobBlock(transaction, Next(block), true, blocks);
  }
  uint32_t position = static_cast<uint32_t>(offset - before);
  const uint8_t* source = static_cast<const uint8_t*>(data);
  uint32_t remaining = length;
  THeader header;  // taken when the chain first needs a new block
  // With a capacity of 1000 and counts 1000 and 500, writing 700 bytes at 1500 puts 500 into the
  // second block, then adds a third that takes 200; the length becomes 2200.
  while (remaining > 0) {
    if (position >= capacity) {
      const uint32_t next = Next(block);
      if (next == krbbNoNext) {
        if (!header) header.reset(blockAccess_->HeaderAccess(transaction, true));
        uint8_t* added = NewBlock(transaction, *header, blocks);
        rtl::PutU32(block + krbbNext, rtl::GetU32(added + krbhBlockNumber));
        block = added;
      } else {
        // Only blocks already in the chain are stepped through the walk, whose limit comes from
        // the old length; added blocks don't count against it.
        if (!walk.Step(next)) RaiseInvalidBlock(rtl::GetU32(block + krbhBlockNumber));
        block = ReadBlobBlock(transaction, next, true, blocks);
      }
      position = 0;
      continue;
    }
    const uint32_t n = std::min(remaining, capacity - position);
    std::memcpy(Data(block) + position, source, n);
    // The larger value wins, so overwriting the front of a block doesn't drop the bytes behind the
    // written range.
    rtl::PutU16(block + krbbCount,
                static_cast<uint16_t>(std::max<uint32_t>(Count(block), position + n)));
    source += n;
    remaining -= n;
    position += n;
  }
  rtl::PutU32(first + krbbLength, static_cast<uint32_t>(newLength));
}

void TkrSimpleBlobEngine::BlobTruncate(TkrBaseTransaction* transaction, uint32_t newLength,
                                       TkrBlobNr blobNr) {
  TkrReleaseList blocks;
  uint8_t* first = ReadFirst(transaction, blobNr, true, blocks);
  const uint32_t blobLength = Length(first);
  // Tested before the kind, so truncating a file or link BLOB to its stored length does nothing
  // instead of raising.
  if (newLength == blobLength) return;
  if (Kind(first) != krBlobKindOrdinary)
    RaiseReadOnly(EkrSimpleBlobEngineException::StaticClassInfo(), blobNr, Kind(first));
  if (newLength > blobLength)
    RaiseTruncateBeyondLength(EkrSimpleBlobEngineException::StaticClassInfo(), blobNr, newLength,
                              blobLength);
  TChainWalk walk(static_cast<uint32_t>(blobNr), MaxChain(blobLength));
  uint8_t* block = first;
  uint64_t before = 0;
  // Finds the last block to keep. From 2500 bytes in counts 1000, 1000 and 500, a new length of
  // 2000 stops at the second block with its count still 1000, and the third is freed. A new length
  // of 0 keeps the first block, so the BLOB number stays valid.
  while (before + Count(block) < newLength) {
    if (Next(block) == krbbNoNext || !walk.Step(Next(block)))
      RaiseInvalidBlock(rtl::GetU32(block + krbhBlockNumber));
    before += Count(block);
    block = ReadBlobBlock(transaction, Next(block), true, blocks);
  }
  rtl::PutU32(first + krbbLength, newLength);
  rtl::PutU16(block + krbbCount, static_cast<uint16_t>(newLength - before));
  // Saved before the chain is cut, as it is the only way to the blocks that are to be freed.
  uint32_t next = Next(block);
  rtl::PutU32(block + krbbNext, krbbNoNext);
  if (next == krbbNoNext) return;
  THeader header(blockAccess_->HeaderAccess(transaction, true));
  while (next != krbbNoNext) {
    // The same walk continues from the kept part, so a tail that leads back into a kept block
    // raises instead of freeing it.
    if (!walk.Step(next)) RaiseInvalidBlock(next);
    uint8_t* freed = ReadBlobBlock(transaction, next, true, blocks);
    // Taken before FreeBlock for the same reason as in BlobDelete.
    next = Next(freed);
    header->FreeBlock(transaction, freed);
  }
}

// Ties the class to its engine name; krseBlobEngineSimple_Finalize undoes this by the class alone.
void krseBlobEngineSimple_Initialize() {
  krRegisterSubEngine(TkrSimpleBlobEngine::StaticClassInfo(), "kr1xSimple");
}

void krseBlobEngineSimple_Finalize() {
  krUnregisterSubEngine(TkrSimpleBlobEngine::StaticClassInfo());
}

}  // namespace kr
