/*
 * Stores named byte streams as linked chains of blocks in a database file. A header section holds
 * two block numbers, one for the dictionary's chain and one for the chain of the stream map, which
 * gives the first block of each other named stream. The calls by name find a first block there and
 * leave the bytes to the chain routines, which read, write and free blocks. Writers take the
 * header for write first, change the chains and then store the block numbers, all under the
 * caller's transaction. A stored block number of 0 means that there is no chain.
 */
#include "engine/storage/krseStreamEngineSimple.h"

#include <algorithm>
#include <cstring>

#include "platform/rtl/ByteCoding.h"
#include "platform/rtl/Classes.h"
#include "platform/rtl/Streams.h"
#include "platform/rtl/SysUtils.h"

namespace kr {

namespace {

// StreamWrite puts the first block of this stream in the header section and not in the map, so
// reading or deleting it must look there too.
constexpr std::string_view kDictName = "DICT";
constexpr std::string_view kDefaultSection = "Stream";
// The map keeps a name's length in one byte, so 255 is the longest name SaveMap can write with its
// true length.
constexpr size_t kMaxNameLength = 255;

// Raised for a wrong signature or number, a length too large for the file, a walk that is too long
// and a stream map that does not parse.
[[noreturn]] void RaiseNotStreamBlock(const TkrBlockAccess& access, uint32_t block) {
  throw EkrseStreamEngineExcpetion(krErrNotStreamBlock,
                                   "Block just read from file is not a valid stream block [%s, "
                                   "block %d]",
                                   {access.FileName(), block});
}

bool IsDict(std::string_view name) {
  return rtl::SameText(name, kDictName);
}

}  // namespace

TkrSimpleStreamEngine::TkrSimpleStreamEngine(TkrBaseStreamDescriptor* descriptor,
                                             TkrBlockAccess* blockAccess,
                                             TkrBaseTransaction* transaction)
    : TkrBaseStreamEngine(descriptor, blockAccess, transaction) {
  const std::string section = descriptor ? descriptor->SectionName() : std::string(kDefaultSection);
  auto header = Header(transaction, transaction != nullptr);
  if (transaction) {
    sectionOffset_ = header->HeaderSection(section, krssSize, true, false);
    // Zeroes are how the other methods see that there is neither a dictionary nor a map yet;
    // leftover bytes would be taken for block numbers.
    std::memset(header->Header + sectionOffset_, 0, krssSize);
  } else {
    sectionOffset_ = header->HeaderSection(section, krssSize, false, false);
  }
}

rtl::Owned<TkrBaseFileHeaderAccess> TkrSimpleStreamEngine::Header(TkrBaseTransaction* transaction,
                                                                  bool forWrite) {
  return rtl::Owned<TkrBaseFileHeaderAccess>(BlockAccess->HeaderAccess(transaction, forWrite));
}

// The chain walks get their blocks here, so a bad link stops at this point instead of being read
// or freed as stream data. The block is held through the releaser, which the caller keeps for as
// long as it uses the pointer.
uint8_t* TkrSimpleStreamEngine::ReadChainBlock(TkrBaseTransaction* transaction,
                                               uint32_t blockNumber, bool forWrite,
                                               TkrBlockReleaser& releaser) {
  if (!BlockAccess->IsValidBlock(blockNumber, transaction))
    throw EkrseStreamEngineExcpetion(
        krErrInvalidBlockNumber,
        "Block number is either < 0, or >= number of blocks in file [%s, block %d]",
        {BlockAccess->FileName(), blockNumber});
  uint8_t* block =
      BlockAccess->ReadBlock(transaction, blockNumber, BlockOwnerID, forWrite, releaser);
  // The signature alone would accept a block of another place: if block 5 is asked for and the
  // number stored in it is 7, it is refused.
  if (!rtl::HasTag(block + krbhSignature, krTagStreamBlock) ||
      rtl::GetU32(block + krbhBlockNumber) != blockNumber) {
    releaser.Release(block);
    RaiseNotStreamBlock(*BlockAccess, blockNumber);
  }
  return block;
}

// Returns a block that already ends its chain. The previous block, if there is one, must still be
// held for write, because its link is set to the new number here. Tag, length and first block are
// 0 until the caller fills them in.
uint8_t* TkrSimpleStreamEngine::AllocateStreamBlock(TkrBaseTransaction* transaction,
                                                    TkrBaseFileHeaderAccess& header,
                                                    uint8_t* previous, uint32_t& number,
                                                    TkrBlockReleaser& releaser) {
  uint8_t* block = header.AllocateBlock(transaction, BlockOwnerID, releaser);
  number = rtl::GetU32(block + krbhBlockNumber);
  // Clears what the block held before, so that nothing of it stays behind a last part that is
  // shorter than the data area.
  std::memset(block + krsbData, 0, BlockAccess->UsableBytes() - krsbData);
  rtl::PutTag(block + krbhSignature, krTagStreamBlock);
  rtl::PutU64(block + krbhTransactionNumber, 0);
  rtl::PutU32(block + krsbNext, krsbNoNext);
  rtl::PutU32(block + krsbTag, 0);
  rtl::PutU32(block + krsbLength, 0);
  rtl::PutU32(block + krsbFirstBlock, 0);
  if (previous) rtl::PutU32(previous + krsbNext, number);
  return block;
}

// With keepFirst the first block stays allocated and becomes the end of its own chain, so a stream
// can be rewritten without changing the block number under which the section or the map knows it.
void TkrSimpleStreamEngine::FreeChain(TkrBaseTransaction* transaction,
                                      TkrBaseFileHeaderAccess& header, uint32_t firstBlock,
                                      bool keepFirst) {
  TkrBlockGuard first;
  first.Data = ReadChainBlock(transaction, firstBlock, true, first.Releaser);
  // The link is read before the block is cut off or freed, since it is the only way to the rest of
  // the chain.
  uint32_t next = rtl::GetU32(first.Data + krsbNext);
  if (keepFirst) {
    rtl::PutU32(first.Data + krsbNext, krsbNoNext);
  } else {
    header.FreeBlock(transaction, first.Data);
  }
  first.Releaser.Release(first.Data);
  // A chain never holds more blocks than the file; a longer walk is a loop.
  uint32_t budget = header.BlockCount();
  while (next != krsbNoNext) {
    // In a file of 10 blocks, 10 blocks after the first can be freed; one more raises.
    if (budget-- == 0) RaiseNotStreamBlock(*BlockAccess, next);
    TkrBlockGuard block;
    block.Data = ReadChainBlock(transaction, next, true, block.Releaser);
    const uint32_t following = rtl::GetU32(block.Data + krsbNext);
    header.FreeBlock(transaction, block.Data);
    next = following;
  }
}

// The length in the first block decides how much is read, and a link is followed only while bytes
// remain. A length of 0 gives an empty stream, and the stream is left at its start.
void TkrSimpleStreamEngine::StreamReadChain(TkrBaseTransaction* transaction, uint32_t firstBlock,
                                            rtl::TStream& stream) {
  stream.SetSize(0);
  const uint32_t capacity = BlockAccess->UsableBytes() - krsbData;
  TkrBlockGuard block;
  uint32_t number = firstBlock;
  block.Data = ReadChainBlock(transaction, number, false, block.Releaser);
  uint32_t remaining = rtl::GetU32(block.Data + krsbLength);
  // A length the file cannot hold is a damaged chain.
  const uint64_t fileBlocks = std::max(BlockAccess->File->TransactionBlockCount.load(),
                                       BlockAccess->File->CommittedBlockCount.load());
  // The product is formed in 64 bits. With 10 blocks of 4000 data bytes each, a length of 40000
  // passes and 40001 raises.
  if (remaining > fileBlocks * capacity) RaiseNotStreamBlock(*BlockAccess, number);
  while (remaining > 0) {
    const uint32_t c = std::min(capacity, remaining);
    stream.WriteBuffer(block.Data + krsbData, c);
    remaining -= c;
    if (remaining > 0) {
      number = rtl::GetU32(block.Data + krsbNext);
      // The link has been copied to number by now, so the block can go before the next one is read
      // and the walk holds one block at a time.
      block.Releaser.Release(block.Data);
      block.Data = ReadChainBlock(transaction, number, false, block.Releaser);
    }
  }
  block.Releaser.Release(block.Data);
  stream.SetPosition(0);
}

// Writes the whole stream, wherever its position is. For a new chain firstBlock is an output;
// otherwise it names the chain to replace and keeps its value.
void TkrSimpleStreamEngine::WriteChainBlocks(TkrBaseTransaction* transaction,
                                             TkrBaseFileHeaderAccess& header, rtl::TStream& stream,
                                             uint32_t tag, bool newChain, uint32_t& firstBlock) {
  const uint32_t capacity = BlockAccess->UsableBytes() - krsbData;
  const int64_t size = stream.Size();
  // The chain's length field has 32 bits, so a larger size could not be stored.
  if (size < 0 || size > UINT32_MAX)
    throw EkrseStreamEngineExcpetion(krErrNotStreamBlock, "Stream too large to store");
  TkrBlockGuard block;
  if (newChain) {
    uint32_t number = 0;
    block.Data = AllocateStreamBlock(transaction, header, nullptr, number, block.Releaser);
    rtl::PutU32(block.Data + krsbFirstBlock, number);
    firstBlock = number;
  } else {
    // The old blocks after the first are freed before new ones are allocated; the new content
    // takes as many as it needs, even if the old chain had the same length.
    FreeChain(transaction, header, firstBlock, true);
    block.Data = ReadChainBlock(transaction, firstBlock, true, block.Releaser);
    rtl::PutU32(block.Data + krsbNext, krsbNoNext);
  }
  uint32_t remaining = static_cast<uint32_t>(size);
  rtl::PutU32(block.Data + krsbTag, tag);
  // Only the first block gets the length. With 4000 data bytes per block, a stream of 9000 bytes
  // fills blocks with 4000, 4000 and 1000 bytes; the first says 9000, the others keep 0.
  rtl::PutU32(block.Data + krsbLength, remaining);
  stream.SetPosition(0);
  uint32_t c = std::min(capacity, remaining);
  stream.ReadBuffer(block.Data + krsbData, c);
  remaining -= c;
  while (remaining > 0) {
    TkrBlockGuard next;
    uint32_t number = 0;
    // The current block must still be held here, because the allocation writes the new number into
    // its link. It is released right after.
    next.Data = AllocateStreamBlock(transaction, header, block.Data, number, next.Releaser);
    block.Releaser.Release(block.Data);
    rtl::PutU32(next.Data + krsbFirstBlock, firstBlock);
    rtl::PutU32(next.Data + krsbTag, tag);
    c = std::min(capacity, remaining);
    stream.ReadBuffer(next.Data + krsbData, c);
    remaining -= c;
    block.Data = next.Data;
    // The hold on the new block moves to the outer guard, so the block outlives this round and can
    // be linked to the next one.
    block.Releaser = std::move(next.Releaser);
    next.Data = nullptr;
  }
}

// Works on a bare chain: neither the section nor the map is changed, so a caller that stored the
// block number must drop it itself.
void TkrSimpleStreamEngine::StreamFree(TkrBaseTransaction* transaction, uint32_t firstBlock) {
  auto header = Header(transaction, true);
  FreeChain(transaction, *header, firstBlock, false);
}

// The caller must keep the firstBlock it gets back for a new chain, as no name is entered for it.
void TkrSimpleStreamEngine::StreamWriteChain(TkrBaseTransaction* transaction, uint32_t& firstBlock,
                                             rtl::TStream& stream, bool newChain, uint32_t tag) {
  auto header = Header(transaction, true);
  WriteChainBlocks(transaction, *header, stream, tag, newChain, firstBlock);
}

// Rebuilds the map sorted by CompareText, the order the binary search in StreamWrite relies on. A
// map block of 0 gives an empty map.
void TkrSimpleStreamEngine::LoadMap(TkrBaseTransaction* transaction, uint32_t mapBlock,
                                    TStreamMap& map) {
  map.clear();
  if (mapBlock == 0) return;
  rtl::TMemoryStream stream;
  StreamReadChain(transaction, mapBlock, stream);
  const auto* p = static_cast<const uint8_t*>(stream.Memory());
  const size_t size = static_cast<size_t>(stream.Size());
  if (size < krsmEntries) RaiseNotStreamBlock(*BlockAccess, mapBlock);
  const uint32_t count = rtl::GetU32(p + krsmCount);
  size_t at = krsmEntries;
  for (uint32_t i = 0; i < count; ++i) {
    if (at >= size) RaiseNotStreamBlock(*BlockAccess, mapBlock);
    const size_t n = p[at++];
    // Before the length byte was read, at was below size, so the subtraction cannot wrap. The name
    // and its block number must both fit in what is left.
    if (size - at < n + krsmBlockSize) RaiseNotStreamBlock(*BlockAccess, mapBlock);
    std::string name(reinterpret_cast<const char*>(p + at), n);
    at += n;
    const uint32_t block = rtl::GetU32(p + at);
    at += krsmBlockSize;
    const auto pos = std::lower_bound(
        map.begin(), map.end(), name,
        [](const auto& e, const std::string& k) { return rtl::CompareText(e.first, k) < 0; });
    // Two entries with equal names would make the stream that is found depend on the search, so
    // the map is treated as damaged.
    if (pos != map.end() && rtl::CompareText(pos->first, name) == 0)
      RaiseNotStreamBlock(*BlockAccess, mapBlock);
    map.insert(pos, {std::move(name), block});
  }
}

void TkrSimpleStreamEngine::SaveMap(TkrBaseTransaction* transaction,
                                    TkrBaseFileHeaderAccess& header, const TStreamMap& map) {
  uint8_t* section = header.Header + sectionOffset_;
  uint32_t mapBlock = rtl::GetU32(section + krssMapBlock);
  // An empty map is not stored as a chain with a count of 0; its blocks are freed and the section
  // goes back to 0.
  if (map.empty()) {
    if (mapBlock != 0) {
      FreeChain(transaction, header, mapBlock, false);
      rtl::PutU32(header.Header + sectionOffset_ + krssMapBlock, 0);
    }
    return;
  }
  rtl::TMemoryStream stream;
  uint8_t word[krsmBlockSize];
  rtl::PutU32(word, static_cast<uint32_t>(map.size()));
  stream.WriteBuffer(word, sizeof word);
  for (const auto& [name, block] : map) {
    // The cast loses nothing: names come from StreamWrite, which limits them to 255 bytes, or from
    // a length byte in LoadMap.
    const uint8_t n = static_cast<uint8_t>(name.size());
    stream.WriteBuffer(&n, 1);
    stream.WriteBuffer(name.data(), n);
    rtl::PutU32(word, block);
    stream.WriteBuffer(word, sizeof word);
  }
  // The first save makes the chain and sets mapBlock; later saves reuse its first block, so the
  // section then gets the same number again.
  WriteChainBlocks(transaction, header, stream, krStreamTagMap, mapBlock == 0, mapBlock);
  rtl::PutU32(header.Header + sectionOffset_ + krssMapBlock, mapBlock);
}

int32_t TkrSimpleStreamEngine::StreamGetNames(TkrBaseTransaction* transaction,
                                              rtl::TStringList& names) {
  names.Clear();
  uint32_t dictBlock = 0, mapBlock = 0;
  {
    auto header = Header(transaction, false);
    dictBlock = rtl::GetU32(header->Header + sectionOffset_ + krssDictBlock);
    mapBlock = rtl::GetU32(header->Header + sectionOffset_ + krssMapBlock);
  }
  TStreamMap map;
  LoadMap(transaction, mapBlock, map);
  for (const auto& entry : map) names.Add(entry.first);
  // The dictionary has no map entry, so it is added by hand, after the sorted names.
  if (dictBlock != 0) names.Add(std::string(kDictName));
  return 0;
}

int32_t TkrSimpleStreamEngine::StreamRead(TkrBaseTransaction* transaction, std::string_view name,
                                          rtl::TStream& stream) {
  uint32_t first = 0;
  {
    auto header = Header(transaction, false);
    const uint8_t* section = header->Header + sectionOffset_;
    if (IsDict(name)) {
      first = rtl::GetU32(section + krssDictBlock);
    } else {
      TStreamMap map;
      LoadMap(transaction, rtl::GetU32(section + krssMapBlock), map);
      for (const auto& entry : map)
        if (rtl::CompareText(entry.first, name) == 0) first = entry.second;
    }
  }
  // Still 0 when the name is not in the map or no dictionary was written; the caller's stream is
  // then left untouched.
  if (first == 0) return krErrObjectNotFound;
  StreamReadChain(transaction, first, stream);
  return 0;
}

int32_t TkrSimpleStreamEngine::StreamWrite(TkrBaseTransaction* transaction, std::string_view name,
                                           rtl::TStream& stream) {
  if (name.empty() || name.size() > kMaxNameLength)
    throw EkrseStreamEngineExcpetion(krErrObjectNotFound, "Invalid stream name: \"%s\"",
                                     {std::string(name)});
  auto header = Header(transaction, true);
  if (IsDict(name)) {
    uint32_t first = rtl::GetU32(header->Header + sectionOffset_ + krssDictBlock);
    // A first block of 0 asks for a new chain, whose number comes back in first and is stored
    // below.
    WriteChainBlocks(transaction, *header, stream, krStreamTagDict, first == 0, first);
    rtl::PutU32(header->Header + sectionOffset_ + krssDictBlock, first);
    return 0;
  }
  TStreamMap map;
  LoadMap(transaction, rtl::GetU32(header->Header + sectionOffset_ + krssMapBlock), map);
  auto pos = std::lower_bound(map.begin(), map.end(), name, [](const auto& e, std::string_view k) {
    return rtl::CompareText(e.first, k) < 0;
  });
  if (pos != map.end() && rtl::CompareText(pos->first, name) == 0) {
    // The entry keeps its block number, because the chain is rewritten from the same first block.
    WriteChainBlocks(transaction, *header, stream, krStreamTagUser, false, pos->second);
  } else {
    uint32_t first = 0;
    WriteChainBlocks(transaction, *header, stream, krStreamTagUser, true, first);
    // Inserting at the position found by the search keeps the map sorted.
    map.insert(pos, {std::string(name), first});
  }
  SaveMap(transaction, *header, map);
  return 0;
}

int32_t TkrSimpleStreamEngine::StreamDelete(TkrBaseTransaction* transaction,
                                            std::string_view name) {
  auto header = Header(transaction, true);
  uint8_t* section = header->Header + sectionOffset_;
  if (IsDict(name)) {
    const uint32_t first = rtl::GetU32(section + krssDictBlock);
    if (first == 0) return krErrObjectNotFound;
    FreeChain(transaction, *header, first, false);
    rtl::PutU32(header->Header + sectionOffset_ + krssDictBlock, 0);
    return 0;
  }
  TStreamMap map;
  LoadMap(transaction, rtl::GetU32(section + krssMapBlock), map);
  const auto pos = std::find_if(
      map.begin(), map.end(), [&](const auto& e) { return rtl::CompareText(e.first, name) == 0; });
  if (pos == map.end()) return krErrObjectNotFound;
  // The chain is freed while the entry still gives its first block. If this was the last entry,
  // SaveMap frees the map's chain as well.
  FreeChain(transaction, *header, pos->second, false);
  map.erase(pos);
  SaveMap(transaction, *header, map);
  return 0;
}

// Registers the class under the default engine name; the finalize call takes the same class out
// again.
void krseStreamEngineSimple_Initialize() {
  krRegisterSubEngine(TkrSimpleStreamEngine::StaticClassInfo(), krDefaultEngineName);
}

void krseStreamEngineSimple_Finalize() {
  krUnregisterSubEngine(TkrSimpleStreamEngine::StaticClassInfo());
}

}  // namespace kr
