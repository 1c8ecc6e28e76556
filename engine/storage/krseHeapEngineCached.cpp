/*
 * Stores variable-length items as segments of data blocks and keeps a list of the blocks with
 * enough free space to take more. The list exists twice, as a chain of map blocks in the file and
 * as maps_, byBlock_ and byFree_ in memory, and a change is made to both. Adding or moving an item
 * opens an operation, loads the list for its transaction, lets Place choose a listed or a new
 * block and then asks the block heap for a segment. FreeSpaceChanged brings the list up to date
 * and returns emptied blocks to the file. TransactionDone drops a list loaded for that
 * transaction.
 */
#include "engine/storage/krseHeapEngineCached.h"

#include <algorithm>
#include <cstring>

#include "platform/rtl/ByteCoding.h"

namespace kr {

namespace {

constexpr const char* kUnit = "krseHeapEngineCached";

// Copies the pieces into an item of size bytes; null pieces are filled from old (as far
// as oldLength reaches) or left alone when old is null and keep is set, else zeroed.
void CopyPieces(uint8_t* target, uint32_t size, const uint8_t* const* pieces, const uint32_t* sizes,
                int count, const uint8_t* old, uint32_t oldLength, bool keep) {
  uint32_t pos = 0;
  // Stops at size, so pieces that do not fit are cut or left out: two pieces of 10 bytes into 15
  // give 10 and 5. When the pieces sum to less than size, the bytes after them are not written.
  for (int i = 0; i < count && pos < size; ++i) {
    const uint32_t n = std::min(sizes[i], size - pos);
    if (pieces[i]) {
      std::memcpy(target + pos, pieces[i], n);
    } else if (old) {
      // Old bytes come from the same offset they get in the new item. With pos 8, n 6 and
      // oldLength 10, 2 bytes are copied and the remaining 4 are zeroed.
      const uint32_t from = pos < oldLength ? std::min(n, oldLength - pos) : 0;
      if (from) std::memmove(target + pos, old + pos, from);
      if (n > from) std::memset(target + pos + from, 0, n - from);
    } else if (!keep) {
      std::memset(target + pos, 0, n);
    }
    pos += n;
  }
}

}  // namespace

// One item operation: the transaction it works for and, made when first needed, a header
// access for write, freed at the end.
class TkrCachedHeapEngine::TOperation {
 public:
  // An operation begun while another is active, as FreeSpaceChanged's can be, does not replace it
  // in the engine. The engine's Header() then keeps using the outer operation's access, so the
  // nested work shares one header access with it.
  TOperation(TkrCachedHeapEngine& engine, TkrBaseTransaction* transaction)
      : engine_(engine), outer_(engine.operation_) {
    // Stays set when the operation ends, until TransactionDone clears it. FreeSpaceChanged gets no
    // transaction argument and depends on this value.
    engine.transaction_ = transaction;
    if (!outer_) engine.operation_ = this;
  }
  // An inner operation must not clear the pointer, or the outer one would fail the assertion in
  // Header() on its next use.
  ~TOperation() {
    if (!outer_) engine_.operation_ = nullptr;
  }
  TOperation(const TOperation&) = delete;
  TOperation& operator=(const TOperation&) = delete;

  TkrBaseFileHeaderAccess* Header() {
    if (!header_) header_.reset(engine_.BlockAccess->HeaderAccess(engine_.transaction_, true));
    return header_.get();
  }

 private:
  TkrCachedHeapEngine& engine_;
  TOperation* outer_;
  rtl::Owned<TkrBaseFileHeaderAccess> header_;
};

// A map block takes as many whole entries as fit behind its header, but no more than 0xFFFF,
// because its count is stored in 16 bits.
TkrCachedHeapEngine::TkrCachedHeapEngine(TkrBaseHeapDescriptor* descriptor,
                                         TkrHeapHeaderHandler* handler, TkrBlockAccess* blockAccess)
    : TkrBaseHeapEngine(descriptor, handler, blockAccess),
      EntriesPerMapBlock(
          std::min<uint32_t>((blockAccess->UsableBytes() - krhmEntries) / krhmEntrySize, 0xFFFF)) {}

TkrCachedHeapEngine::~TkrCachedHeapEngine() = default;

TkrBaseFileHeaderAccess* TkrCachedHeapEngine::Header() {
  RTL_ASSERT(kUnit, operation_ != nullptr);
  return operation_->Header();
}

// Forgets the list in memory and leaves the map blocks in the file alone. A firstWithRoom_ of
// 0xFFFF means that no map block has room.
void TkrCachedHeapEngine::DropMap() {
  maps_.clear();
  byBlock_.clear();
  byFree_.clear();
  firstWithRoom_ = 0xFFFF;
  loaded_ = false;
  loadedFor_ = nullptr;
}

// The list reflects what this transaction read and wrote, so it may not outlive it; the next
// operation loads it again from the file.
void TkrCachedHeapEngine::TransactionDone(TkrBaseTransaction* transaction) {
  if (loadedFor_ == transaction) DropMap();
  if (transaction_ == transaction) transaction_ = nullptr;
}

void TkrCachedHeapEngine::FindFirstWithRoom() {
  // Remains 0xFFFF when there are no map blocks or all are full, which makes AddEntry append a new
  // one.
  firstWithRoom_ = 0xFFFF;
  for (uint32_t i = 0; i < maps_.size(); ++i)
    if (maps_[i].Entries.size() < EntriesPerMapBlock) {
      firstWithRoom_ = i;
      return;
    }
}

// Reads a block and proves it is the expected kind before anyone uses it. The caller gets it held
// through releaser, or an exception with nothing left held.
uint8_t* TkrCachedHeapEngine::ReadChecked(TkrBaseTransaction* transaction, uint32_t number,
                                          bool forWrite, TkrHeaderSignature signature,
                                          TkrBlockReleaser& releaser) {
  // The number is checked under the same hold of the cache as the read.
  uint8_t* data =
      BlockAccess->ReadValidBlock(transaction, number, BlockOwnerID, forWrite, releaser);
  if (!data)
    throw EkrCachedHeapEngineException(
        krErrInvalidBlockNumber,
        "Block number is either < 0, or >= number of blocks in file [%s, block %d]",
        {BlockAccess->FileName(), static_cast<int64_t>(number)});
  // The signature tells data blocks from map blocks, so an item reference leading to a map block
  // is refused. The stored number must also match the one asked for.
  if (rtl::GetU32(data + krbhSignature) != signature ||
      rtl::GetU32(data + krbhBlockNumber) != number) {
    releaser.Release(data);
    throw EkrCachedHeapEngineException(
        krErrNotHeapBlock, "Block just read from file is not a valid heap block [%s, block %d]",
        {BlockAccess->FileName(), static_cast<int64_t>(number)});
  }
  return data;
}

uint8_t* TkrCachedHeapEngine::ReadMapBlock(uint32_t number, bool forWrite,
                                           TkrBlockReleaser& releaser) {
  return ReadChecked(transaction_, number, forWrite, krHeapMapSignature, releaser);
}

uint8_t* TkrCachedHeapEngine::BlockAccessFor(TkrBaseTransaction* transaction, uint32_t blockNumber,
                                             bool forWrite, TkrBlockReleaser& releaser) {
  // Readers of other transactions share the engine: only a writer (who holds the table for
  // writing) makes its transaction the engine's current one.
  if (forWrite) transaction_ = transaction;
  return ReadChecked(transaction, blockNumber, forWrite, krHeapDataSignature, releaser);
}

// Has to run inside an operation whose transaction is the one passed, since Header() and
// ReadMapBlock work with the engine's current operation and transaction_.
void TkrCachedHeapEngine::EnsureLoaded(TkrBaseTransaction* transaction) {
  if (loaded_ && loadedFor_ == transaction) return;
  DropMap();
  try {
    std::set<uint32_t> seen;
    for (uint32_t number = GetHint(Header()); number != 0;) {
      // A map block met twice would keep this walk going forever, so the second visit raises an
      // exception.
      if (!seen.insert(number).second)
        throw EkrCachedHeapEngineException(krErrNotHeapBlock,
                                           "Heap map blocks form a loop [%s, block %d]",
                                           {BlockAccess->FileName(), static_cast<int64_t>(number)});
      TkrBlockGuard map;
      map.Data = ReadMapBlock(number, false, map.Releaser);
      const uint32_t count = rtl::GetU16(map.Data + krhmCount);
      // Checked before the entries are read, since a larger count would lead past the end of the
      // block.
      if (count > EntriesPerMapBlock)
        throw EkrCachedHeapEngineException(
            krErrNotHeapBlock, "Block just read from file is not a valid heap block [%s, block %d]",
            {BlockAccess->FileName(), static_cast<int64_t>(number)});
      TkrHeapManagmentBlockInfo info{number, {}};
      const uint32_t mapIndex = static_cast<uint32_t>(maps_.size());
      for (uint32_t i = 0; i < count; ++i) {
        const uint8_t* e = map.Data + krhmEntries + krhmEntrySize * i;
        const TkrHeapDataBlockInfo entry{rtl::GetU32(e + krhmEntryBlock),
                                         rtl::GetU16(e + krhmEntryFree)};
        // A data block may be listed once only. A second entry for it would leave one of the two
        // stale after the next update, so a duplicate is refused just like an invalid number.
        if (!BlockAccess->IsValidBlock(entry.BlockNumber, transaction) ||
            !byBlock_.emplace(entry.BlockNumber, std::make_pair(mapIndex, i)).second)
          throw EkrCachedHeapEngineException(
              krErrInvalidBlockNumber,
              "Block number is either < 0, or >= number of blocks in file [%s, block %d]",
              {BlockAccess->FileName(), static_cast<int64_t>(entry.BlockNumber)});
        byFree_.emplace(entry.FreeBytes, entry.BlockNumber);
        info.Entries.push_back(entry);
      }
      maps_.push_back(std::move(info));
      number = rtl::GetU32(map.Data + krhmNext);
    }
  } catch (...) {
    // A half-built list must not stay behind, as later calls would search and change it as if it
    // were complete.
    DropMap();
    throw;
  }
  FindFirstWithRoom();
  loaded_ = true;
  loadedFor_ = transaction;
}

// byFree_ is ordered by free bytes, then by block number, so its last element has the most room
// and, among equals, the highest number. The pointer is good only while that element stays in the
// set.
const std::pair<uint16_t, uint32_t>* TkrCachedHeapEngine::Best() const {
  return byFree_.empty() ? nullptr : &*byFree_.rbegin();
}

// Makes a formatted, linked data block that is not yet in the free-space list; FreeSpaceChanged
// enters it there. On failure the block goes back to the file before the exception continues.
uint8_t* TkrCachedHeapEngine::NewDataBlock(TkrBlockReleaser& releaser) {
  TkrBaseFileHeaderAccess* header = Header();
  bool zeroFilled = false;
  uint8_t* data = header->AllocateBlockEx(transaction_, BlockOwnerID, releaser, zeroFilled);
  try {
    rtl::PutU32(data + krbhSignature, krHeapDataSignature);
    // Clears the rest of the reserved area behind the signature and number, unless the allocation
    // already delivered zeros.
    if (!zeroFilled) std::memset(data + krbhSize, 0, BlockHeap->ReservedBytes - krbhSize);
    BlockHeap->FormatBlock(data, zeroFilled);
    LinkBlock(transaction_, header, data);
  } catch (...) {
    header->FreeBlock(transaction_, data);
    releaser.Release(data);
    throw;
  }
  return data;
}

// Picks the block for an item and lowers wanted to what may be stored there. With capacity 4000,
// wanted 500, minSize 100 and a best block of 300 free bytes, wanted becomes 300; if exact is set,
// a new block is made and wanted stays 500.
uint8_t* TkrCachedHeapEngine::Place(uint32_t& wanted, uint32_t minSize, bool exact,
                                    TkrBlockReleaser& releaser) {
  const uint32_t capacity = BlockHeap->Capacity;
  const auto* best = Best();
  if (capacity >= wanted && best && (best->first >= wanted || (!exact && best->first >= minSize))) {
    wanted = std::min<uint32_t>(wanted, best->first);
    return ReadChecked(transaction_, best->second, true, krHeapDataSignature, releaser);
  }
  // Also reached when wanted exceeds the capacity: wanted 9000 with capacity 4000 becomes 4000 in
  // a new block. If not even minSize fits an empty block, the result is null.
  if (capacity >= minSize) {
    wanted = std::min(wanted, capacity);
    return NewDataBlock(releaser);
  }
  return nullptr;
}

// The block must not be listed yet. The file side is written first and the lists in memory follow,
// so an exception from a map block access leaves those lists without the entry.
void TkrCachedHeapEngine::AddEntry(uint32_t blockNumber, uint16_t freeBytes) {
  // The entry goes in as the map block's next one.
  auto put = [&](uint8_t* map, uint32_t index) {
    RTL_ASSERT(kUnit, rtl::GetU16(map + krhmCount) == index && index < EntriesPerMapBlock);
    uint8_t* e = map + krhmEntries + krhmEntrySize * index;
    rtl::PutU32(e + krhmEntryBlock, blockNumber);
    rtl::PutU16(e + krhmEntryFree, freeBytes);
    rtl::PutU16(map + krhmCount, index + 1);
  };
  if (firstWithRoom_ == 0xFFFF) {
    // A new map block, written whole (its entry too) before anything else is accessed.
    TkrBaseFileHeaderAccess* header = Header();
    TkrBlockGuard fresh;
    bool zeroFilled = false;
    fresh.Data = header->AllocateBlockEx(transaction_, BlockOwnerID, fresh.Releaser, zeroFilled);
    const uint32_t number = rtl::GetU32(fresh.Data + krbhBlockNumber);
    try {
      rtl::PutU32(fresh.Data + krbhSignature, krHeapMapSignature);
      if (!zeroFilled) std::memset(fresh.Data + krhmNext, 0, BlockAccess->UsableBytes() - krhmNext);
      put(fresh.Data, 0);
      // The first map block is reached through the header's hint, later ones through the next
      // field of the block before them. The link is set last, when the new block already holds its
      // entry.
      if (maps_.empty()) {
        SetHint(header, number);
      } else {
        TkrBlockGuard last;
        last.Data = ReadMapBlock(maps_.back().BlockNumber, true, last.Releaser);
        rtl::PutU32(last.Data + krhmNext, number);
      }
    } catch (...) {
      header->FreeBlock(transaction_, fresh.Data);
      throw;
    }
    maps_.push_back({number, {}});
    firstWithRoom_ = static_cast<uint32_t>(maps_.size() - 1);
  } else {
    const TkrHeapManagmentBlockInfo& info = maps_[firstWithRoom_];
    TkrBlockGuard map;
    map.Data = ReadMapBlock(info.BlockNumber, true, map.Releaser);
    put(map.Data, static_cast<uint32_t>(info.Entries.size()));
  }
  const uint32_t mapIndex = firstWithRoom_;
  TkrHeapManagmentBlockInfo& info = maps_[mapIndex];
  const uint32_t index = static_cast<uint32_t>(info.Entries.size());
  info.Entries.push_back({blockNumber, freeBytes});
  byBlock_[blockNumber] = {mapIndex, index};
  byFree_.emplace(freeBytes, blockNumber);
  // The entry may have filled this map block, so the next one with room is looked up.
  if (info.Entries.size() >= EntriesPerMapBlock) FindFirstWithRoom();
}

void TkrCachedHeapEngine::UpdateEntry(uint32_t blockNumber, uint16_t freeBytes) {
  const auto [mapIndex, index] = byBlock_.at(blockNumber);
  TkrHeapDataBlockInfo& entry = maps_[mapIndex].Entries[index];
  // An unchanged value saves reading the map block for write.
  if (entry.FreeBytes == freeBytes) return;
  TkrBlockGuard map;
  map.Data = ReadMapBlock(maps_[mapIndex].BlockNumber, true, map.Releaser);
  rtl::PutU16(map.Data + krhmEntries + krhmEntrySize * index + krhmEntryFree, freeBytes);
  // The entry's node moves to its new place in the order (no memory freed and taken).
  auto node = byFree_.extract({entry.FreeBytes, blockNumber});
  if (node) {
    node.value() = {freeBytes, blockNumber};
    byFree_.insert(std::move(node));
  } else {
    byFree_.emplace(freeBytes, blockNumber);
  }
  entry.FreeBytes = freeBytes;
}

void TkrCachedHeapEngine::RemoveEntry(uint32_t blockNumber) {
  // These are copies, which matters because byBlock_ loses this element below while mapIndex is
  // still needed.
  const auto [mapIndex, index] = byBlock_.at(blockNumber);
  TkrHeapManagmentBlockInfo& info = maps_[mapIndex];
  const uint16_t removedFree = info.Entries[index].FreeBytes;
  {
    TkrBlockGuard map;
    map.Data = ReadMapBlock(info.BlockNumber, true, map.Releaser);
    const uint32_t last = static_cast<uint32_t>(info.Entries.size() - 1);
    RTL_ASSERT(kUnit, rtl::GetU16(map.Data + krhmCount) == last + 1);
    uint8_t* entries = map.Data + krhmEntries;
    // The last entry fills the gap, so entries stay contiguous without shifting. Removing B from
    // A, B, C, D gives A, D, C with a count of 3, and the position of D in byBlock_ changes from 3
    // to 1.
    if (index != last) {
      std::memcpy(entries + krhmEntrySize * index, entries + krhmEntrySize * last, krhmEntrySize);
      info.Entries[index] = info.Entries[last];
      byBlock_[info.Entries[index].BlockNumber] = {mapIndex, index};
    }
    std::memset(entries + krhmEntrySize * last, 0, krhmEntrySize);
    rtl::PutU16(map.Data + krhmCount, last);
    info.Entries.pop_back();
  }
  byFree_.erase({removedFree, blockNumber});
  byBlock_.erase(blockNumber);
  if (firstWithRoom_ == 0xFFFF || mapIndex < firstWithRoom_) firstWithRoom_ = mapIndex;

  // An empty map block in the middle of the chain stays there and is refilled by AddEntry; just
  // the tail is given back.
  if (!maps_.back().Entries.empty()) return;
  // The trailing empty map blocks go back to the file.
  TkrBaseFileHeaderAccess* header = Header();
  // Several blocks can go at once: with 5, 0 and 0 entries, where the middle one was emptied
  // earlier, both empty ones are freed and the first becomes the end of the chain.
  while (!maps_.empty() && maps_.back().Entries.empty()) {
    TkrBlockGuard map;
    map.Data = ReadMapBlock(maps_.back().BlockNumber, true, map.Releaser);
    header->FreeBlock(transaction_, map.Data);
    maps_.pop_back();
  }
  if (maps_.empty()) {
    SetHint(header, 0);
  } else {
    TkrBlockGuard last;
    last.Data = ReadMapBlock(maps_.back().BlockNumber, true, last.Releaser);
    rtl::PutU32(last.Data + krhmNext, 0);
  }
  // firstWithRoom_ may point at a map block that was just freed.
  FindFirstWithRoom();
}

// Undoes NewDataBlock in reverse order: the block leaves the chain of data blocks while it still
// is one, then goes back to the file. Its list entry must be gone by then.
void TkrCachedHeapEngine::FreeDataBlock(uint8_t* block) {
  TkrBaseFileHeaderAccess* header = Header();
  UnlinkBlock(transaction_, header, block);
  header->FreeBlock(transaction_, block);
}

// Brings the list in line with a data block whose free space has changed. A block is listed while
// it has live segments and at least ListingThreshold free bytes; a fuller one stays in the file
// unlisted.
void TkrCachedHeapEngine::FreeSpaceChanged(uint8_t* block, uint16_t liveCount, uint16_t looseFree,
                                           uint16_t chunkSize) {
  TOperation operation(*this, transaction_);
  EnsureLoaded(transaction_);
  const uint32_t number = rtl::GetU32(block + krbhBlockNumber);
  // Added in 32 bits so that the sum of two 16-bit values cannot wrap.
  const uint32_t free = uint32_t{looseFree} + chunkSize;
  RTL_ASSERT(kUnit, free == BlockHeap->FreeSpace(block));
  const bool keep = liveCount > 0 && free >= ListingThreshold;
  if (byBlock_.count(number)) {
    if (keep) {
      UpdateEntry(number, static_cast<uint16_t>(free));
      return;
    }
    // The entry goes before the block itself is freed below, so Place cannot be led to a block
    // that has left the heap.
    RemoveEntry(number);
  } else if (keep) {
    AddEntry(number, static_cast<uint16_t>(free));
    return;
  }
  if (liveCount == 0) FreeDataBlock(block);
}

// Stores the item whole or not at all: minSize is the full size, the unit is one byte and exact is
// set. An empty item, or one larger than a block's capacity, gives 0.
uint64_t TkrCachedHeapEngine::ItemAdd(TkrBaseTransaction* transaction, const uint8_t* const* pieces,
                                      const uint16_t* sizes, int count) {
  std::vector<uint32_t> sizes32(sizes, sizes + count);
  uint32_t size = 0;
  for (uint32_t s : sizes32) size += s;
  if (size == 0) return 0;
  uint32_t outSize = 0;
  return ItemAddPartial(transaction, pieces, sizes32.data(), count, size, outSize, 0, 1, true);
}

// May store just the front part of the data and reports its length in outSize; the caller has to
// place the rest. Returns 0 with outSize 0 when not even minSize fits a block.
uint64_t TkrCachedHeapEngine::ItemAddPartial(TkrBaseTransaction* transaction,
                                             const uint8_t* const* pieces, const uint32_t* sizes,
                                             int count, uint32_t minSize, uint32_t& outSize,
                                             uint32_t headerSize, uint32_t unitSize, bool exact) {
  RTL_ASSERT(kUnit, unitSize > 0 && minSize >= headerSize + unitSize);
  outSize = 0;
  TOperation operation(*this, transaction);
  EnsureLoaded(transaction);
  uint64_t sum = 0;
  for (int i = 0; i < count; ++i) sum += sizes[i];
  uint32_t wanted =
      static_cast<uint32_t>(std::min<uint64_t>(std::max<uint64_t>(sum, minSize), 0xFFFFFFFFu));
  TkrBlockGuard target;
  target.Data = Place(wanted, minSize, exact, target.Releaser);
  if (!target.Data) return 0;
  // Rounds down to the header plus whole units, so no unit is split. With headerSize 10, unitSize
  // 8 and wanted 53, five units fit and 50 bytes are stored.
  const uint32_t stored = headerSize + unitSize * ((wanted - headerSize) / unitSize);
  uint32_t segment = 0;
  uint8_t* p = BlockHeap->SegmentAdd(target.Data, static_cast<uint16_t>(stored), segment);
  if (!p) {
    // The free bytes the map promised were not there: a new block.
    target.Releaser.Release(target.Data);
    if (stored > BlockHeap->Capacity) return 0;
    target.Data = NewDataBlock(target.Releaser);
    p = BlockHeap->SegmentAdd(target.Data, static_cast<uint16_t>(stored), segment);
    RTL_ASSERT(kUnit, p != nullptr);
  }
  CopyPieces(p, stored, pieces, sizes, count, nullptr, 0, false);
  outSize = stored;
  return krHeapItemRef(rtl::GetU32(target.Data + krbhBlockNumber), segment);
}

// Tries to resize the item where it is and moves it to another segment if that fails. A move
// changes the reference, so the caller must go on with the returned one; 0 means no place was
// found and the old item was not deleted.
uint64_t TkrCachedHeapEngine::ItemUpdate(TkrBaseTransaction* transaction, uint8_t* block,
                                         uint32_t segmentNr, const uint8_t* const* pieces,
                                         const uint32_t* sizes, int count, uint32_t minSize,
                                         uint32_t& outSize, uint32_t headerSize, uint32_t unitSize,
                                         bool exact) {
  RTL_ASSERT(kUnit, unitSize > 0 && minSize >= headerSize + unitSize);
  TOperation operation(*this, transaction);
  EnsureLoaded(transaction);
  const uint32_t blockNumber = rtl::GetU32(block + krbhBlockNumber);
  uint16_t oldLength = 0;
  BlockHeap->SegmentGet(block, segmentNr, oldLength);
  uint64_t sum = 0;
  for (int i = 0; i < count; ++i) sum += sizes[i];
  uint32_t wanted =
      static_cast<uint32_t>(std::min<uint64_t>(std::max<uint64_t>(sum, minSize), 0xFFFFFFFFu));
  const uint32_t capacity = BlockHeap->Capacity;
  const uint32_t inPlace =
      headerSize + unitSize * ((std::min(wanted, capacity) - headerSize) / unitSize);
  if (uint8_t* p = BlockHeap->SegmentResize(block, static_cast<uint16_t>(inPlace), segmentNr)) {
    // With no old data and keep set, null pieces leave the bytes in the resized segment as they
    // are.
    CopyPieces(p, inPlace, pieces, sizes, count, nullptr, 0, true);
    outSize = inPlace;
    return krHeapItemRef(blockNumber, segmentNr);
  }

  TkrBlockGuard target;
  target.Data = Place(wanted, minSize, exact, target.Releaser);
  if (!target.Data) return 0;
  const uint32_t stored = headerSize + unitSize * ((wanted - headerSize) / unitSize);
  uint32_t segment = 0;
  uint8_t* p = BlockHeap->SegmentAdd(target.Data, static_cast<uint16_t>(stored), segment);
  if (!p) {
    target.Releaser.Release(target.Data);
    target.Data = NewDataBlock(target.Releaser);
    p = BlockHeap->SegmentAdd(target.Data, static_cast<uint16_t>(stored), segment);
    RTL_ASSERT(kUnit, p != nullptr);
  }
  // Adding may have compacted the old item's block.
  const uint8_t* old = BlockHeap->SegmentGet(block, segmentNr, oldLength);
  CopyPieces(p, stored, pieces, sizes, count, old, oldLength, false);
  const uint64_t ref = krHeapItemRef(rtl::GetU32(target.Data + krbhBlockNumber), segment);
  // Deleted only after the copy, because null pieces were filled from the old item.
  BlockHeap->SegmentDelete(block, segmentNr);
  outSize = stored;
  return ref;
}

// The returned pointer leads into the block, so it is usable only while the caller holds block
// through releaser.
uint8_t* TkrCachedHeapEngine::ItemAccess(TkrBaseTransaction* transaction, bool forWrite,
                                         uint64_t itemRef, uint16_t& length, uint8_t*& block,
                                         TkrBlockReleaser& releaser) {
  block = BlockAccessFor(transaction, krHeapItemBlock(itemRef), forWrite, releaser);
  try {
    return BlockHeap->SegmentGet(block, krHeapItemSegment(itemRef), length);
  } catch (...) {
    // The caller gets no item to work with after an exception, so the block is let go here.
    releaser.Release(block);
    throw;
  }
}

void krseHeapEngineCached_Initialize() {
  krRegisterSubEngine(TkrCachedHeapEngine::StaticClassInfo(), "je3aSpwneng");
}

// Takes back the registration made by krseHeapEngineCached_Initialize, using the same class info.
void krseHeapEngineCached_Finalize() {
  krUnregisterSubEngine(TkrCachedHeapEngine::StaticClassInfo());
}

}  // namespace kr
