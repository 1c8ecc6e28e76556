/*
 * Keeps fixed-length records in numbered slots of data blocks. The header section holds the record
 * and free-slot counts and the ends of two block chains: one of all data blocks, linked both ways,
 * and one of the blocks that still have a free slot. Within a block a bitmap marks the stored
 * slots, and the free ones form a list through their own first bytes. Adding and deleting must
 * keep bitmap, lists, chains and counts in step, since walks and record numbers rely on them.
 * Block or slot number 0 ends a chain or list.
 */
#include "engine/storage/krseRecordEngineStatic.h"

#include <cstring>
#include <utility>

#include "engine/dictionary/krsdDataDictionary.h"
#include "engine/dictionary/krsdFieldsDescriptor.h"
#include "engine/dictionary/krsdFilterEngineBase.h"
#include "engine/storage/krsrBlockPrefetch.h"
#include "engine/storage/krsrHeldBlocks.h"
#include "engine/storage/krsrTimeoutHandling.h"
#include "platform/rtl/ByteCoding.h"
#include "platform/rtl/ObjectAs.h"

namespace kr {

namespace {

constexpr const char* kUnit = "krseRecordEngineStatic";
// The header section name used for files with the old signature; other files take the name from
// the descriptor.
constexpr std::string_view kV1Section = "Record";
constexpr uint32_t kDeadlineSlots = 1000;

// A negative delta works through unsigned wrap-around: adding -1 to 5 adds 0xFFFFFFFF, which
// leaves 4. Nothing stops a counter of 0 from wrapping to the largest value.
void Add32(uint8_t* p, int32_t delta) {
  rtl::PutU32(p, rtl::GetU32(p) + static_cast<uint32_t>(delta));
}

// Slots count from 1, bits from 0: slot 10 is bit 1 of the second bitmap byte, as (10 - 1) / 8 = 1
// and (10 - 1) % 8 = 1. Slot 0 would wrap, so callers must have checked the slot.
bool BitSet(const uint8_t* block, uint32_t slot) {
  return (block[krdhBitmap + (slot - 1) / 8] >> ((slot - 1) % 8)) & 1;
}
void SetBit(uint8_t* block, uint32_t slot, bool on) {
  uint8_t& byte = block[krdhBitmap + (slot - 1) / 8];
  const uint8_t mask = static_cast<uint8_t>(1u << ((slot - 1) % 8));
  byte = on ? static_cast<uint8_t>(byte | mask) : static_cast<uint8_t>(byte & ~mask);
}

// Counts slot positions and checks the thread's deadline every 1000 of them.
class TDeadlineCounter {
 public:
  // The count carries over from one block to the next, because the walks declare the counter
  // outside their block loop.
  void Slot() {
    if (++count_ >= kDeadlineSlots) {
      count_ = 0;
      krTimeoutCheck();
    }
  }

 private:
  uint32_t count_ = 0;
};

}  // namespace

// Works out how many records fit a block and where they lie. With 4000 bytes after the fixed part
// and records of 100 bytes, 32000 / 801 gives 39 slots and a bitmap of 5 bytes; 3995 / 39 gives a
// size of 102, which the loop trims to 100. False means that not even one slot fits, or that the
// slot count exceeds 16 bits.
bool krStaticRecordGeometry(uint32_t usable, uint32_t recordLength, TkrStaticRecordGeometry& g) {
  if (recordLength == 0 || usable <= krdhBitmap) return false;
  // A slot costs its record plus one bitmap bit, so the division is done in bits: recordLength * 8
  // + 1 for each slot. The 64-bit type keeps the products from overflowing.
  const uint64_t slots = (uint64_t{usable - krdhBitmap} * 8) / (uint64_t{recordLength} * 8 + 1);
  if (slots == 0 || slots > UINT16_MAX) return false;
  const uint32_t bitmap = static_cast<uint32_t>((slots + 7) / 8);
  uint32_t size = static_cast<uint32_t>((usable - bitmap - krdhBitmap) / slots);
  if (size < recordLength) return false;
  // Clears low bits of the size for as long as the record still fits, which leaves the size
  // divisible by the highest possible power of two. From 102, clearing bit 1 gives 100; clearing
  // bit 2 would give 96, too short for 100 bytes, so the loop ends.
  for (uint32_t k = 0; k < 32; ++k) {
    const uint32_t cleared = size & ~(1u << k);
    if (cleared < recordLength) break;
    size = cleared;
  }
  g.SlotsPerBlock = static_cast<uint16_t>(slots);
  g.BitmapBytes = static_cast<uint16_t>(bitmap);
  g.SlotSize = static_cast<uint16_t>(size);
  // The slots are packed against the end of the block, so spare bytes lie between the bitmap and
  // slot 1. In the example above that gap is 4000 - 5 - 3900 = 95 bytes.
  g.FirstSlotOffset = static_cast<uint16_t>(usable - slots * size);
  return g.FirstSlotOffset >= bitmap + krdhBitmap;
}

// The transaction decides what happens: with one, the record section is set up empty; without one,
// an existing section is only located. Passing a transaction for a table that already has records
// would drop its chains and counts.
TkrStaticRecordEngine::TkrStaticRecordEngine(TkrBaseRecordDescriptor* descriptor,
                                             TkrBlockAccesses blockAccesses,
                                             TkrBaseTransaction* transaction)
    : TkrBaseRecordEngine(descriptor, blockAccesses, transaction) {
  const auto* dictionary = descriptor->FindParent<TkrDataDictionary>();
  v1File_ = dictionary && dictionary->HeaderFormatSignature() == krHeaderSignatureOld;
  if (!krStaticRecordGeometry(BlockAccess->UsableBytes(), RecordLength, geometry_))
    throw EkrStaticRecordEngineException(krErrRecordTooLarge,
                                         "Maximum record size has been exceeded");
  const std::string section = v1File_ ? std::string(kV1Section) : descriptor->SectionName();
  auto header = Header(transaction, transaction != nullptr);
  if (transaction) {
    sectionOffset_ = header->HeaderSection(section, krrhSize, true, false);
    // All zero is the valid empty state: no first, last or free block, and both counts at 0. The
    // first RecordAdd then finds no free block and allocates one.
    std::memset(Section(*header), 0, krrhSize);
  } else {
    sectionOffset_ = header->HeaderSection(section, krrhSize, false, false);
  }
}

// Checks at design time that a block can hold at least one record, the same limit the constructor
// enforces through the geometry. A dictionary without a record descriptor or fields descriptor
// passes unchecked.
void TkrStaticRecordEngine::ValidateDescriptor(TkrDataDictionary& dictionary) {
  TkrBaseRecordDescriptor* record = dictionary.RecordDescriptor();
  if (!record || !dictionary.FieldsDescriptor()) return;
  // One slot: the block's fixed part, a bitmap byte and the record.
  const int64_t needed = int64_t{dictionary.FieldsDescriptor()->GetRecordLength()} + krdhBitmap + 1;
  if (!FitBlockSize(dictionary, needed))
    throw EkrStaticRecordEngineException(krErrRecordTooLarge,
                                         "Maximum record size has been exceeded");
}

rtl::Owned<TkrBaseFileHeaderAccess> TkrStaticRecordEngine::Header(TkrBaseTransaction* transaction,
                                                                  bool forWrite) {
  return rtl::Owned<TkrBaseFileHeaderAccess>(BlockAccess->HeaderAccess(transaction, forWrite));
}

void TkrStaticRecordEngine::CheckBlockNumber(TkrBaseTransaction* transaction, uint32_t block) {
  if (!BlockAccess->IsValidBlock(block, transaction)) RaiseInvalidBlock(block);
}

void TkrStaticRecordEngine::RaiseInvalidBlock(uint32_t block) const {
  throw EkrStaticRecordEngineException(
      krErrInvalidBlockNumber,
      "Block number is either < 0, or >= number of blocks in file [%s, block %d]",
      {BlockAccess->FileName(), block});
}

void TkrStaticRecordEngine::CheckRefNr(TkrBaseTransaction* transaction, TkrRefNr refNr) {
  CheckBlockNumber(transaction, krRefNrBlock(refNr));
  CheckSlot(refNr);
}

// Slot 0 is refused as well as those past the end, because slot offsets are computed from slot -
// 1.
void TkrStaticRecordEngine::CheckSlot(TkrRefNr refNr) const {
  const uint32_t slot = krRefNrSlot(refNr);
  if (slot < 1 || slot > geometry_.SlotsPerBlock)
    throw EkrStaticRecordEngineException(
        krErrInvalidRefNr, "Number is not a valid KarviDB record reference number [%s, ref %d]",
        {BlockAccess->FileName(), static_cast<int64_t>(refNr)});
}

// Returns the block of a reference for reading, from the thread's held blocks if it is there.
// Ownership shows in the guard: if block.Data is null on return, the holder owns the block;
// otherwise the guard releases it. Callers must use the returned pointer, not block.Data, and must
// still test the slot's bit.
uint8_t* TkrStaticRecordEngine::ReadHeldDataBlock(TkrBaseTransaction* transaction, TkrRefNr refNr,
                                                  TkrBlockGuard& block) {
  const uint32_t number = krRefNrBlock(refNr);
  TkrHeldBlocks* held = TkrHeldBlocks::Current();
  if (held) {
    // A held block passed the number check when it was read.
    if (uint8_t* data =
            held->Find(TkrHeldBlocks::kRecordData, this, BlockAccess->File, transaction, number)) {
      CheckSlot(refNr);
      return data;
    }
  }
  // A bad slot is named only after the block number passed (CheckRefNr's order); the
  // number of a good slot is checked with the read.
  const uint32_t slot = krRefNrSlot(refNr);
  if (slot < 1 || slot > geometry_.SlotsPerBlock) CheckRefNr(transaction, refNr);
  // Taken before the read, so that a change made while the block is being read counts as later
  // than the stamp kept with it.
  const uint64_t stamp = krBlockChangeStamp();
  block.Data = ReadDataBlock(
      transaction, number, false, block.Releaser, false,
      {static_cast<uint16_t>(geometry_.FirstSlotOffset + (slot - 1) * geometry_.SlotSize),
       static_cast<uint16_t>(RecordLength)});
  // Once the holder has taken the block, the guard is emptied, or it would release a block that
  // others may still find there.
  if (held && held->Keep(TkrHeldBlocks::kRecordData, this, BlockAccess->File, transaction, number,
                         stamp, block.Data, block.Releaser))
    return std::exchange(block.Data, nullptr);
  return block.Data;
}

// Reads a data block and refuses one whose signature, own number, used count or first free slot
// does not fit. Later code indexes slots with these values without checking again. Pass
// numberChecked only after IsValidBlock succeeded for this number; otherwise the read checks it.
// The warm range is used only in that second case.
uint8_t* TkrStaticRecordEngine::ReadDataBlock(TkrBaseTransaction* transaction, uint32_t block,
                                              bool forWrite, TkrBlockReleaser& releaser,
                                              bool numberChecked, TkrWarmRange warm) {
  uint8_t* data =
      numberChecked
          ? BlockAccess->ReadBlock(transaction, block, BlockOwnerID, forWrite, releaser)
          : BlockAccess->ReadValidBlock(transaction, block, BlockOwnerID, forWrite, releaser, warm);
  if (!data) RaiseInvalidBlock(block);
  const uint16_t firstFree = rtl::GetU16(data + krdhFirstFreeSlot);
  if (!rtl::HasTag(data + krbhSignature, krTagRecordData) ||
      rtl::GetU32(data + krbhBlockNumber) != block ||
      rtl::GetU16(data + krdhUsedCount) > geometry_.SlotsPerBlock ||
      firstFree > geometry_.SlotsPerBlock) {
    // The caller's guard gets the pointer only from the return value, so on this path nobody else
    // would release the block.
    releaser.Release(data);
    throw EkrStaticRecordEngineException(
        krErrNotDataBlock, "Block just read from file is not a valid data block [%s, block %d]",
        {BlockAccess->FileName(), block});
  }
  return data;
}

void TkrStaticRecordEngine::RaiseDeleted(TkrRefNr refNr) const {
  throw EkrStaticRecordEngineException(
      krErrRecordDeleted, "Record has been deleted, cannot read/delete/update it [%s, ref %d]",
      {BlockAccess->FileName(), static_cast<int64_t>(refNr)});
}

// Allocates a block and links it in as the last data block and the first free one. The header
// access must be open for writing. The caller receives the block still held, with every slot free
// and its number in number.
uint8_t* TkrStaticRecordEngine::NewDataBlock(TkrBaseTransaction* transaction,
                                             TkrBaseFileHeaderAccess& header, uint32_t& number,
                                             TkrBlockReleaser& releaser) {
  bool zeroFilled = false;
  uint8_t* block = header.AllocateBlockEx(transaction, BlockOwnerID, releaser, zeroFilled);
  number = rtl::GetU32(block + krbhBlockNumber);
  uint8_t* section = Section(header);
  const uint32_t last = rtl::GetU32(section + krrhLastBlock);
  // Clearing starts at krdhNext so that the block number written by the allocation survives. The
  // zeroed bitmap marks all slots as free.
  if (!zeroFilled) std::memset(block + krdhNext, 0, BlockAccess->UsableBytes() - krdhNext);
  rtl::PutTag(block + krbhSignature, krTagRecordData);
  rtl::PutU32(block + krdhPrior, last);
  if (last != 0) {
    TkrBlockGuard prior;
    // The old last block is opened for writing because its forward link must name the new one;
    // otherwise forward walks would end before it while backward walks would see it.
    prior.Data = ReadDataBlock(transaction, last, true, prior.Releaser);
    rtl::PutU32(prior.Data + krdhNext, number);
  } else {
    rtl::PutU32(section + krrhFirstBlock, number);
  }
  rtl::PutU32(section + krrhLastBlock, number);
  rtl::PutU32(block + krdhNextFree, rtl::GetU32(section + krrhFirstFreeBlock));
  rtl::PutU32(section + krrhFirstFreeBlock, number);
  rtl::PutU16(block + krdhFirstFreeSlot, 1);
  // Each free slot holds the number of the next free one in its first four bytes. With 3 slots the
  // links are 2, 3 and 0.
  for (uint32_t s = 1; s <= geometry_.SlotsPerBlock; ++s)
    rtl::PutU32(Slot(block, s), s < geometry_.SlotsPerBlock ? s + 1 : 0);
  Add32(section + krrhFreeSlots, geometry_.SlotsPerBlock);
  return block;
}

void TkrStaticRecordEngine::RecordAdd(TkrBaseTransaction* transaction, TkrRefNr& refNr,
                                      const uint8_t* record) {
  RecordAddBatch(transaction, std::span<const uint8_t* const>(&record, 1), &refNr);
}

// Adds the records in order and writes each reference to refNrs, which must have room for as many
// entries as records. Header counts are updated per record, so if a later one raises, those before
// it are fully entered within the transaction.
void TkrStaticRecordEngine::RecordAddBatch(TkrBaseTransaction* transaction,
                                           std::span<const uint8_t* const> records,
                                           TkrRefNr* refNrs) {
  if (records.empty()) return;
  auto header = Header(transaction, true);
  // The first block of the free chain, held while it has a free slot: every record goes
  // where RecordAdd alone would put it.
  TkrBlockGuard block;
  uint32_t number = 0;
  for (size_t i = 0; i < records.size(); ++i) {
    uint8_t* section = Section(*header);
    if (!block.Data) {
      number = rtl::GetU32(section + krrhFirstFreeBlock);
      if (number == 0)
        block.Data = NewDataBlock(transaction, *header, number, block.Releaser);
      else
        block.Data = ReadDataBlock(transaction, number, true, block.Releaser);
      section = Section(*header);
    }
    const uint32_t slot = rtl::GetU16(block.Data + krdhFirstFreeSlot);
    // A block on the free chain must have a free slot, and the head of its slot list must not be
    // marked as stored; otherwise the copy below would overwrite a live record.
    RTL_ASSERT(kUnit, slot >= 1 && !BitSet(block.Data, slot));
    // The link lies in the slot itself, so it has to be read before the record is copied over it.
    const uint16_t link = static_cast<uint16_t>(rtl::GetU32(Slot(block.Data, slot)));
    if (link > geometry_.SlotsPerBlock)
      throw EkrStaticRecordEngineException(
          krErrNotDataBlock, "Block just read from file is not a valid data block [%s, block %d]",
          {BlockAccess->FileName(), number});
    rtl::PutU16(block.Data + krdhFirstFreeSlot, link);
    std::memcpy(Slot(block.Data, slot), records[i], RecordLength);
    SetBit(block.Data, slot, true);
    rtl::PutU16(block.Data + krdhUsedCount,
                static_cast<uint16_t>(rtl::GetU16(block.Data + krdhUsedCount) + 1));
    Add32(section + krrhRecordCount, 1);
    Add32(section + krrhFreeSlots, -1);
    refNrs[i] = krMakeRefNr(number, slot);
    if (link == 0) {
      // Full: off the free chain; the next record takes the chain's next block.
      rtl::PutU32(section + krrhFirstFreeBlock, rtl::GetU32(block.Data + krdhNextFree));
      rtl::PutU32(block.Data + krdhNextFree, 0);
      // The start of the loop relies on block.Data being null after this to know that another
      // block must be fetched.
      block.Releaser.Release(block.Data);
    }
  }
}

// Gives the static engine the whole batch, so it can keep one block open across records; any other
// engine gets the records one at a time.
void krRecordAddBatch(TkrBaseRecordEngine& engine, TkrBaseTransaction* transaction,
                      std::span<const uint8_t* const> records, TkrRefNr* refNrs) {
  if (auto* fixed = dynamic_cast<TkrStaticRecordEngine*>(&engine)) {
    fixed->RecordAddBatch(transaction, records, refNrs);
    return;
  }
  for (size_t i = 0; i < records.size(); ++i) engine.RecordAdd(transaction, refNrs[i], records[i]);
}

// Frees the slot by putting it at the head of its block's slot list: with free slots 5 and 7,
// deleting slot 3 gives 3, 5, 7. The link overwrites the record's first bytes. A block that
// becomes empty stays in both chains and is filled again by later additions.
void TkrStaticRecordEngine::RecordDelete(TkrBaseTransaction* transaction, TkrRefNr refNr) {
  CheckRefNr(transaction, refNr);
  auto header = Header(transaction, true);
  const uint32_t number = krRefNrBlock(refNr), slot = krRefNrSlot(refNr);
  TkrBlockGuard block;
  block.Data = ReadDataBlock(transaction, number, true, block.Releaser);
  if (!BitSet(block.Data, slot)) RaiseDeleted(refNr);
  uint8_t* section = Section(*header);
  const uint16_t firstFree = rtl::GetU16(block.Data + krdhFirstFreeSlot);
  // No free slot until now means the block was full and off the free chain, so it goes back to the
  // front. A block with free slots is already on the chain, and adding it twice would corrupt the
  // links.
  if (firstFree == 0) {
    rtl::PutU32(block.Data + krdhNextFree, rtl::GetU32(section + krrhFirstFreeBlock));
    rtl::PutU32(section + krrhFirstFreeBlock, number);
  }
  rtl::PutU32(Slot(block.Data, slot), firstFree);
  rtl::PutU16(block.Data + krdhFirstFreeSlot, static_cast<uint16_t>(slot));
  rtl::PutU16(block.Data + krdhUsedCount,
              static_cast<uint16_t>(rtl::GetU16(block.Data + krdhUsedCount) - 1));
  SetBit(block.Data, slot, false);
  Add32(section + krrhFreeSlots, 1);
  Add32(section + krrhRecordCount, -1);
}

// A null record buffer turns this into a check that the record exists: a bad or deleted reference
// still raises.
void TkrStaticRecordEngine::RecordGet(TkrBaseTransaction* transaction, uint8_t* record,
                                      TkrRefNr refNr) {
  TkrBlockGuard block;
  uint8_t* data = ReadHeldDataBlock(transaction, refNr, block);
  if (!BitSet(data, krRefNrSlot(refNr))) RaiseDeleted(refNr);
  if (record) std::memcpy(record, Slot(data, krRefNrSlot(refNr)), RecordLength);
}

// Asks for the blocks of coming records ahead of time, one reference per stage. This is only a
// hint, so a reference out of range is skipped here without an error. Blocks remembers what each
// stage last asked for, which avoids repeating the request while successive records lie in the
// same block.
void TkrStaticRecordEngine::PrefetchRecords(TkrRecordsAhead& ahead) {
  static_assert(TkrRecordsAhead::kStages == kpsTouch + 1);
  TkrBlockPrefetch items[TkrRecordsAhead::kStages];
  size_t count = 0;
  for (int32_t stage = 0; stage < TkrRecordsAhead::kStages; ++stage) {
    const TkrRefNr refNr = ahead.Ahead[stage];
    const uint32_t number = krRefNrBlock(refNr), slot = krRefNrSlot(refNr);
    if (number == 0 || number == ahead.Blocks[stage] || slot < 1 || slot > geometry_.SlotsPerBlock)
      continue;
    ahead.Blocks[stage] = number;
    items[count++] = {
        number, static_cast<TkrPrefetchStage>(stage),
        static_cast<uint16_t>(geometry_.FirstSlotOffset + (slot - 1) * geometry_.SlotSize),
        RecordLength};
  }
  // A block passed over because the padlock was taken is warmed at a later step.
  if (count > 0 && !krPrefetchBlocks(*BlockAccess->File, {items, count}))
    for (size_t i = 0; i < count; ++i) ahead.Blocks[items[i].Stage] = 0;
}

// Overwrites the record in place, so its reference, the chains and the counts stay as they are.
void TkrStaticRecordEngine::RecordModify(TkrBaseTransaction* transaction, const uint8_t* record,
                                         TkrRefNr refNr, uint8_t* oldRecord) {
  CheckRefNr(transaction, refNr);
  TkrBlockGuard block;
  block.Data = ReadDataBlock(transaction, krRefNrBlock(refNr), true, block.Releaser, true);
  const uint32_t slot = krRefNrSlot(refNr);
  if (!BitSet(block.Data, slot)) RaiseDeleted(refNr);
  // The old image must be saved before the next line replaces it.
  if (oldRecord) std::memcpy(oldRecord, Slot(block.Data, slot), RecordLength);
  // memmove rather than memcpy allows the new image to overlap the slot, as when the caller passes
  // a pointer into the block.
  std::memmove(Slot(block.Data, slot), record, RecordLength);
}

// Like RecordModify, but a bad reference or a deleted record gives false instead of an exception.
// A block that fails the checks of ReadDataBlock still raises.
bool TkrStaticRecordEngine::RecordModifyIfStored(TkrBaseTransaction* transaction,
                                                 const uint8_t* record, TkrRefNr refNr) {
  const uint32_t number = krRefNrBlock(refNr), slot = krRefNrSlot(refNr);
  if (slot < 1 || slot > geometry_.SlotsPerBlock || !BlockAccess->IsValidBlock(number, transaction))
    return false;
  TkrBlockGuard block;
  block.Data = ReadDataBlock(transaction, number, true, block.Releaser, true);
  if (!BitSet(block.Data, slot)) return false;
  std::memmove(Slot(block.Data, slot), record, RecordLength);
  return true;
}

// False also comes back for an engine of another class, with nothing written, so it does not prove
// that the record is gone.
bool krRecordModifyIfStored(TkrBaseRecordEngine& engine, TkrBaseTransaction* transaction,
                            const uint8_t* record, TkrRefNr refNr) {
  auto* fixed = rtl::ObjectAs<TkrStaticRecordEngine>(&engine);
  return fixed && fixed->RecordModifyIfStored(transaction, record, refNr);
}

void TkrStaticRecordEngine::RecordCount(TkrBaseTransaction* transaction, uint32_t& count) {
  auto header = Header(transaction, false);
  count = rtl::GetU32(Section(*header) + krrhRecordCount);
}

// Finds the stored record next to fromRefNr in physical order, or the first or last one when
// fromRefNr is 0. The slot of fromRefNr need not be in use any more, so a walk can go on after its
// current record was deleted. At the end refNr is 0 and the buffer is untouched.
void TkrStaticRecordEngine::StepWalk(TkrBaseTransaction* transaction, TkrRefNr& refNr,
                                     TkrRefNr fromRefNr, uint8_t* record, bool backwards) {
  refNr = 0;
  const uint32_t slots = geometry_.SlotsPerBlock;
  uint32_t number = 0;
  uint32_t start = 0;  // slot to begin with; 0 past the block's end
  if (fromRefNr == 0) {
    auto header = Header(transaction, false);
    number = rtl::GetU32(Section(*header) + (backwards ? krrhLastBlock : krrhFirstBlock));
    start = backwards ? slots : 1;
  } else {
    number = krRefNrBlock(fromRefNr);
    // Block 0 would skip the loop below and look like the end of the table, so such a reference is
    // put to the check first.
    if (number == 0) CheckRefNr(transaction, fromRefNr);
    // Stepping off either end needs no special case: back from slot 1 gives 0, forward from the
    // last slot gives one too many, and in both cases the scan finds nothing and the walk moves to
    // the neighbouring block.
    start = backwards ? krRefNrSlot(fromRefNr) - 1 : krRefNrSlot(fromRefNr) + 1;
  }
  // Upper bound on the blocks a sound chain can have, taken without opening the header. A chain
  // that loops back on itself runs into the assertion instead of going on forever.
  uint32_t budget =
      BlockAccess->File->TransactionBlockCount + BlockAccess->File->CommittedBlockCount;
  // The block of fromRefNr is read with the checks of that reference, the ones after it
  // with the checks of their numbers.
  TkrRefNr checked = fromRefNr;
  while (number != 0) {
    RTL_ASSERT(kUnit, budget-- != 0);
    TkrBlockGuard block;
    uint8_t* data =
        ReadHeldDataBlock(transaction, checked != 0 ? checked : krMakeRefNr(number, 1), block);
    checked = 0;
    if (rtl::GetU16(data + krdhUsedCount) != 0) {
      if (backwards) {
        for (uint32_t s = std::min(start, slots); s >= 1; --s)
          if (BitSet(data, s)) {
            refNr = krMakeRefNr(number, s);
            if (record) std::memcpy(record, Slot(data, s), RecordLength);
            return;
          }
      } else {
        for (uint32_t s = start; s <= slots; ++s)
          if (BitSet(data, s)) {
            refNr = krMakeRefNr(number, s);
            if (record) std::memcpy(record, Slot(data, s), RecordLength);
            return;
          }
      }
    }
    number = rtl::GetU32(data + (backwards ? krdhPrior : krdhNext));
    start = backwards ? slots : 1;
    krTimeoutCheck();
  }
}

void TkrStaticRecordEngine::RecordGetNext(TkrBaseTransaction* transaction, TkrRefNr& refNr,
                                          TkrRefNr fromRefNr, uint8_t* record) {
  StepWalk(transaction, refNr, fromRefNr, record, false);
}

void TkrStaticRecordEngine::RecordGetPrior(TkrBaseTransaction* transaction, TkrRefNr& refNr,
                                           TkrRefNr fromRefNr, uint8_t* record) {
  StepWalk(transaction, refNr, fromRefNr, record, true);
}

// Walks all blocks and offers each record that passes the filter to the callback until it returns
// true; refNr then names that record, and otherwise stays 0. If record comes in non-null, it is a
// buffer that receives a copy. If null, it points into the block during the callback and is null
// again on return.
void TkrStaticRecordEngine::FindWalk(TkrBaseTransaction* transaction, TkrRefNr& refNr,
                                     uint8_t*& record, TkrRecordCallback callback, int32_t argument,
                                     TkrBaseFilterEngine* filter, bool backwards) {
  refNr = 0;
  uint8_t* const buffer = record;
  auto header = Header(transaction, false);
  uint32_t number = rtl::GetU32(Section(*header) + (backwards ? krrhLastBlock : krrhFirstBlock));
  const uint32_t slots = geometry_.SlotsPerBlock;
  TDeadlineCounter deadline;
  uint32_t budget = header->BlockCount();
  while (number != 0) {
    RTL_ASSERT(kUnit, budget-- != 0);
    krTimeoutCheck();
    TkrBlockGuard block;
    block.Data = ReadDataBlock(transaction, number, false, block.Releaser);
    if (rtl::GetU16(block.Data + krdhUsedCount) != 0) {
      for (uint32_t i = 0; i < slots; ++i) {
        deadline.Slot();
        const uint32_t s = backwards ? slots - i : i + 1;
        if (!BitSet(block.Data, s)) continue;
        uint8_t* stored = Slot(block.Data, s);
        // The filter sees the record in the block, so rejected records are never copied to the
        // buffer.
        if (!RecordPasses(filter, stored)) continue;
        if (buffer) {
          std::memcpy(buffer, stored, RecordLength);
          stored = buffer;
        } else {
          record = stored;
        }
        const TkrRefNr found = krMakeRefNr(number, s);
        if (callback(argument, stored, found)) {
          refNr = found;
          if (!buffer) record = nullptr;  // the block is released on return
          return;
        }
      }
    }
    number = rtl::GetU32(block.Data + (backwards ? krdhPrior : krdhNext));
  }
  if (!buffer) record = nullptr;
}

void TkrStaticRecordEngine::RecordFindFirst(TkrBaseTransaction* transaction, TkrRefNr& refNr,
                                            uint8_t*& record, TkrRecordCallback callback,
                                            int32_t argument, TkrBaseFilterEngine* filter) {
  FindWalk(transaction, refNr, record, callback, argument, filter, false);
}

void TkrStaticRecordEngine::RecordFindLast(TkrBaseTransaction* transaction, TkrRefNr& refNr,
                                           uint8_t*& record, TkrRecordCallback callback,
                                           int32_t argument, TkrBaseFilterEngine* filter) {
  FindWalk(transaction, refNr, record, callback, argument, filter, true);
}

// Runs the filter and the callback on one record without copying it, and returns the callback's
// answer, or false if the filter rejects the record. The pointer in *record is valid only during
// the callback.
bool TkrStaticRecordEngine::RecordVisit(TkrBaseTransaction* transaction, uint8_t** record,
                                        TkrRefNr refNr, TkrRecordCallback callback,
                                        int32_t argument, TkrBaseFilterEngine* filter) {
  RTL_ASSERT(kUnit, !filter || filter->GetActive());
  TkrBlockGuard block;
  uint8_t* data = ReadHeldDataBlock(transaction, refNr, block);
  const uint32_t slot = krRefNrSlot(refNr);
  if (!BitSet(data, slot)) RaiseDeleted(refNr);
  uint8_t* stored = Slot(data, slot);
  // The filter and the callback may read other records: the held block stays meanwhile.
  const TkrHeldBlocks::TUse use(block.Data ? nullptr : TkrHeldBlocks::Current(),
                                TkrHeldBlocks::kRecordData);
  if (!RecordPasses(filter, stored)) return false;
  if (record) *record = stored;
  const bool taken = callback(argument, stored, refNr);
  if (record) *record = nullptr;  // the block is released on return
  return taken;
}

// Gives the 1-based position of a record in walk order, counted from the last block if flipOrder
// is set. Without a filter, blocks before the target add their used count unscanned: after blocks
// with 39 and 20 records, the fourth record of the third block is number 63. recNo is meaningful
// only when 0 is returned.
int32_t TkrStaticRecordEngine::RecNoGet(TkrBaseTransaction* transaction, TkrRefNr refNr,
                                        uint32_t& recNo, TkrBaseFilterEngine* filter,
                                        bool flipOrder) {
  recNo = 0;
  CheckRefNr(transaction, refNr);
  const uint32_t target = krRefNrBlock(refNr), targetSlot = krRefNrSlot(refNr);
  const bool filtered = FilterActive(filter);
  const uint32_t slots = geometry_.SlotsPerBlock;
  auto header = Header(transaction, false);
  uint32_t number = rtl::GetU32(Section(*header) + (flipOrder ? krrhLastBlock : krrhFirstBlock));
  TDeadlineCounter deadline;
  uint32_t budget = header->BlockCount();
  while (number != 0) {
    RTL_ASSERT(kUnit, budget-- != 0);
    krTimeoutCheck();
    TkrBlockGuard block;
    block.Data = ReadDataBlock(transaction, number, false, block.Releaser);
    if (filtered || number == target) {
      for (uint32_t i = 0; i < slots; ++i) {
        deadline.Slot();
        const uint32_t s = flipOrder ? slots - i : i + 1;
        if (!BitSet(block.Data, s)) continue;
        const bool passes = RecordPasses(filter, Slot(block.Data, s));
        if (passes) ++recNo;
        // The target has been counted by now if it passes. A record the filter hides has no number
        // of its own.
        if (number == target && s == targetSlot) return passes ? 0 : krErrNoCurrentRecord;
      }
      if (number == target && !flipOrder) return krErrNoCurrentRecord;
    } else {
      recNo += rtl::GetU16(block.Data + krdhUsedCount);
    }
    number = rtl::GetU32(block.Data + (flipOrder ? krdhPrior : krdhNext));
  }
  return krErrEof;
}

// The inverse of RecNoGet: with 39 and 20 records in the first two blocks, number 45 skips the
// first, leaving 6, and ends at the sixth stored slot of the second. Numbers past the end, and 0,
// give krErrEof with refNr 0.
int32_t TkrStaticRecordEngine::RecNoSet(TkrBaseTransaction* transaction, uint32_t recNo,
                                        TkrRefNr& refNr, TkrBaseFilterEngine* filter,
                                        bool flipOrder) {
  refNr = 0;
  if (recNo == 0) return krErrEof;
  const bool filtered = FilterActive(filter);
  const uint32_t slots = geometry_.SlotsPerBlock;
  auto header = Header(transaction, false);
  uint32_t number = rtl::GetU32(Section(*header) + (flipOrder ? krrhLastBlock : krrhFirstBlock));
  uint32_t remaining = recNo;
  TDeadlineCounter deadline;
  uint32_t budget = header->BlockCount();
  while (number != 0) {
    RTL_ASSERT(kUnit, budget-- != 0);
    krTimeoutCheck();
    TkrBlockGuard block;
    block.Data = ReadDataBlock(transaction, number, false, block.Releaser);
    const uint16_t used = rtl::GetU16(block.Data + krdhUsedCount);
    // Strictly less: if used equals remaining, the wanted record is the last one in this block.
    // With a filter the used count says nothing about how many pass, so every block is scanned.
    if (!filtered && used < remaining) {
      remaining -= used;
    } else {
      for (uint32_t i = 0; i < slots; ++i) {
        deadline.Slot();
        const uint32_t s = flipOrder ? slots - i : i + 1;
        if (!BitSet(block.Data, s) || !RecordPasses(filter, Slot(block.Data, s))) continue;
        if (--remaining == 0) {
          refNr = krMakeRefNr(number, s);
          return 0;
        }
      }
    }
    number = rtl::GetU32(block.Data + (flipOrder ? krdhPrior : krdhNext));
  }
  return krErrEof;
}

uint32_t TkrStaticRecordEngine::DataBlockOwnerID() {
  return v1File_ ? 0 : static_cast<uint32_t>(BlockOwnerID);
}

// Reads records out of a raw block image, using neither the header nor the chains, only this
// engine's geometry. The callback gets reference 0. True means that the callback stopped the run;
// false covers a foreign block, an empty one and a run to the end.
bool TkrStaticRecordEngine::RecoverBlockRecords(const uint8_t* block, uint32_t blockNumber,
                                                uint8_t*& record, TkrRecordCallback callback,
                                                int32_t argument) {
  if (!rtl::HasTag(block + krbhSignature, krTagRecordData) ||
      rtl::GetU32(block + krbhBlockNumber) != blockNumber)
    return false;
  const uint32_t used = rtl::GetU16(block + krdhUsedCount);
  if (used == 0) return false;
  uint8_t* const buffer = record;
  uint32_t seen = 0;
  TDeadlineCounter deadline;
  // Stops once as many records as the used count states have been seen, which saves scanning the
  // free slots behind the last one.
  for (uint32_t s = 1; s <= geometry_.SlotsPerBlock && seen < used; ++s) {
    deadline.Slot();
    if (!BitSet(block, s)) continue;
    ++seen;
    // The raw image belongs to the caller; the callback may read it through the pointer.
    uint8_t* stored =
        const_cast<uint8_t*>(block) + geometry_.FirstSlotOffset + (s - 1) * geometry_.SlotSize;
    if (buffer) {
      std::memcpy(buffer, stored, RecordLength);
      stored = buffer;
    } else {
      record = stored;
    }
    if (callback(argument, stored, 0)) return true;
  }
  return false;
}

// Hands the callback each stored record in its block, opened for writing, so changes are made in
// place. A nonzero result ends the run and is raised as the error code; changes made up to then
// remain in the transaction's blocks.
void TkrStaticRecordEngine::RecordIterateAll(TkrBaseTransaction* transaction,
                                             TkrIterateCallback callback) {
  auto header = Header(transaction, true);
  uint32_t number = rtl::GetU32(Section(*header) + krrhFirstBlock);
  TDeadlineCounter deadline;
  uint32_t budget = header->BlockCount();
  while (number != 0) {
    RTL_ASSERT(kUnit, budget-- != 0);
    krTimeoutCheck();
    TkrBlockGuard block;
    block.Data = ReadDataBlock(transaction, number, true, block.Releaser);
    for (uint32_t s = 1; s <= geometry_.SlotsPerBlock; ++s) {
      deadline.Slot();
      if (!BitSet(block.Data, s)) continue;
      if (const int32_t code = callback(Slot(block.Data, s)))
        throw EkrStaticRecordEngineException(code);
    }
    number = rtl::GetU32(block.Data + krdhNext);
  }
}

// The same class is registered under two names, so a table may ask for it as the default engine or
// as "Static".
void krseRecordEngineStatic_Initialize() {
  krRegisterSubEngine(TkrStaticRecordEngine::StaticClassInfo(), krDefaultEngineName);
  krRegisterSubEngine(TkrStaticRecordEngine::StaticClassInfo(), "Static");
}

void krseRecordEngineStatic_Finalize() {
  krUnregisterSubEngine(TkrStaticRecordEngine::StaticClassInfo());
}

}  // namespace kr
