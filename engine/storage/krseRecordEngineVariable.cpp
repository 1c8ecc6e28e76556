/*
 * Stores fixed-length records as items of a heap file, compressed or as they are, and finds them
 * again by reference or by walking the chain of data blocks. Writing goes through BuildItem into
 * the heap; reading goes through RecordItem and ReadRecord, which follows forward items to the
 * moved body before DecodeItem unpacks it. A record that outgrows its block leaves a forward item
 * in its place, so its reference stays valid. The chain ends, the record count and the heap hint
 * share one section of the file header. AfterConstruction must have run before records are used,
 * as it creates the heap and the compression engine.
 */
#include "engine/storage/krseRecordEngineVariable.h"

#include <algorithm>
#include <cstring>

#include "engine/dictionary/krsdDataDictionary.h"
#include "engine/dictionary/krsdFieldsDescriptor.h"
#include "engine/dictionary/krsdFilterEngineBase.h"
#include "engine/dictionary/krsdStorageDescriptors.h"
#include "engine/storage/krsrTimeoutHandling.h"
#include "platform/rtl/ByteCoding.h"

namespace kr {

namespace {

constexpr const char* kUnit = "krseRecordEngineVariable";
// Items handled between two deadline checks. TWalk and RecoverBlockRecords each keep their own
// counter, and items they pass over count too.
constexpr uint32_t kDeadlineItems = 1000;
// A record's bytes beyond its image in a block that holds it alone: the 24-byte prefix
// rounded to the block heap's data start of 28, 12 bytes of block heap directory and chunk,
// and the item's flags byte.
constexpr int64_t kItemOverhead = 41;
// Forward items are never chained by this engine; a chain longer than this is damage.
constexpr int kMaxForwardHops = 16;
// Also what a backward walk resets to each time it enters another block.
constexpr uint32_t kLastSegment = UINT32_MAX;  // SegmentPrior from here starts at the last

[[noreturn]] void RaiseTooLarge() {
  throw EkrVariableRecordEngineException(krErrRecordTooLarge,
                                         "Maximum record size has been exceeded");
}

[[noreturn]] void RaiseChainDamaged(TkrBlockAccess* access, uint32_t block) {
  throw EkrVariableRecordEngineException(krErrCorruptBlock,
                                         "Data block chain is damaged [%s, block %d]",
                                         {access->FileName(), static_cast<int64_t>(block)});
}

// The delta is added modulo 2^32, so -1 works as a subtraction: a count of 5 plus 0xFFFFFFFF is 4.
void Add32(uint8_t* p, int32_t delta) {
  rtl::PutU32(p, rtl::GetU32(p) + static_cast<uint32_t>(delta));
}

}  // namespace

// ---- The header handler ------------------------------------------------------------------

TkrVariableRecordHeapHeaderHandler::TkrVariableRecordHeapHeaderHandler(
    TkrVariableRecordEngine* owner)
    : HeaderSectionOffset(owner->HeaderSectionOffset()), blockAccess_(owner->BlockAccess) {}

// Opens a linked block for writing and returns it only if its link at linkOffset holds the
// expected value, so a one-sided link is found before it is overwritten. The caller keeps the
// returned data in a guard together with the same releaser.
uint8_t* TkrVariableRecordHeapHeaderHandler::Neighbour(TkrBaseTransaction* transaction,
                                                       uint32_t number, uint32_t linkOffset,
                                                       uint32_t block, TkrBlockReleaser& releaser) {
  uint8_t* data = HeapEngine->BlockAccessFor(transaction, number, true, releaser);
  // On a mismatch the block is released here, since the raise leaves the caller's guard without
  // the pointer.
  if (rtl::GetU32(data + linkOffset) != block) {
    releaser.Release(data);
    RaiseChainDamaged(blockAccess_, number);
  }
  return data;
}

// Appends the block to the end of the chain. The number comes from the block's own header, so that
// must be filled in before the call. Block number 0 stands for "none" in the links and in the
// header section.
void TkrVariableRecordHeapHeaderHandler::BlockLinked(TkrBaseTransaction* transaction,
                                                     TkrBaseFileHeaderAccess* header,
                                                     uint8_t* block) {
  const uint32_t number = rtl::GetU32(block + krbhBlockNumber);
  const uint32_t last = rtl::GetU32(header->Header + HeaderSectionOffset + krvhLastBlock);
  rtl::PutU32(block + krvdNext, 0);
  rtl::PutU32(block + krvdPrior, last);
  if (last != 0) {
    TkrBlockGuard prior;
    // The old last block must still have 0 as its next link; any other value means the header and
    // the chain disagree.
    prior.Data = Neighbour(transaction, last, krvdNext, 0, prior.Releaser);
    rtl::PutU32(prior.Data + krvdNext, number);
  } else {
    rtl::PutU32(header->Header + HeaderSectionOffset + krvhFirstBlock, number);
  }
  rtl::PutU32(header->Header + HeaderSectionOffset + krvhLastBlock, number);
}

// Takes the block out of the chain by joining its neighbours. With the chain 3, 5, 9, unlinking 5
// gives 3 the next link 9 and 9 the prior link 3. Where a neighbour is absent, the matching chain
// end in the header section is changed instead, so unlinking the sole block sets both ends to 0.
void TkrVariableRecordHeapHeaderHandler::BlockUnlinked(TkrBaseTransaction* transaction,
                                                       TkrBaseFileHeaderAccess* header,
                                                       uint8_t* block) {
  const uint32_t number = rtl::GetU32(block + krbhBlockNumber);
  const uint32_t next = rtl::GetU32(block + krvdNext);
  const uint32_t prior = rtl::GetU32(block + krvdPrior);
  // Both neighbours are checked before either changes.
  TkrBlockGuard before, after;
  // A block without a prior link must be the one the header names as first; otherwise the link was
  // lost and rewriting the chain end would cut off other blocks. The last block is checked the
  // same way below.
  if (prior != 0)
    before.Data = Neighbour(transaction, prior, krvdNext, number, before.Releaser);
  else if (rtl::GetU32(header->Header + HeaderSectionOffset + krvhFirstBlock) != number)
    RaiseChainDamaged(blockAccess_, number);
  if (next != 0)
    after.Data = Neighbour(transaction, next, krvdPrior, number, after.Releaser);
  else if (rtl::GetU32(header->Header + HeaderSectionOffset + krvhLastBlock) != number)
    RaiseChainDamaged(blockAccess_, number);
  uint8_t* section = header->Header + HeaderSectionOffset;
  // A null Data means there is no neighbour on that side, which selects the header field in its
  // place.
  rtl::PutU32(before.Data ? before.Data + krvdNext : section + krvhFirstBlock, next);
  rtl::PutU32(after.Data ? after.Data + krvdPrior : section + krvhLastBlock, prior);
}

// The hint belongs to the heap engine; here it is only kept in the header section and not
// interpreted.
uint32_t TkrVariableRecordHeapHeaderHandler::GetHint(TkrBaseFileHeaderAccess* header) {
  return rtl::GetU32(header->Header + HeaderSectionOffset + krvhHeapHint);
}

void TkrVariableRecordHeapHeaderHandler::SetHint(TkrBaseFileHeaderAccess* header, uint32_t value) {
  rtl::PutU32(header->Header + HeaderSectionOffset + krvhHeapHint, value);
}

// ---- Buffers, items and walks -------------------------------------------------------------

// A record buffer of the engine's pool for the length of a call.
class TkrVariableRecordEngine::TBuffer {
 public:
  // Takes the buffer out of the pool rather than lending it, so a callback that calls the engine
  // again gets a different one. The pool thus grows to the deepest nesting used. A pooled buffer
  // still holds the bytes of an earlier record.
  explicit TBuffer(TkrVariableRecordEngine& engine) : engine_(engine) {
    if (engine.pool_.empty()) {
      data_ = std::make_unique<uint8_t[]>(engine.bufferSize_);
    } else {
      data_ = std::move(engine.pool_.back());
      engine.pool_.pop_back();
    }
  }
  ~TBuffer() {
    // push_back may allocate and throw, and an exception must not leave a destructor.
    try {
      engine_.pool_.push_back(std::move(data_));
    } catch (...) {  // the buffer is freed instead
    }
  }
  TBuffer(const TBuffer&) = delete;
  TBuffer& operator=(const TBuffer&) = delete;

  uint8_t* Data() const { return data_.get(); }

 private:
  TkrVariableRecordEngine& engine_;
  std::unique_ptr<uint8_t[]> data_;
};

// A record item to store: the flags byte, the data and, for records shorter than 9 bytes
// stored as they are, the padding.
struct TkrVariableRecordEngine::TItem {
  uint8_t Flags;
  // Borrowed, not owned: it points at the caller's record or into the engine's image_, so an item
  // has to be written before the next BuildItem reuses that image.
  const uint8_t* Data;
  uint16_t DataSize;
  const uint8_t* Padding;
  uint16_t PaddingSize;

  // The item's full length in its segment, flags byte included; this is the length DecodeItem
  // later works back from.
  uint16_t Size() const { return static_cast<uint16_t>(krviData + DataSize + PaddingSize); }
  // The item must have room for Size() bytes. The layout has to match what AddTo hands the heap as
  // separate pieces, because both are read by the same DecodeItem.
  void WriteTo(uint8_t* item) const {
    item[krviFlags] = Flags;
    std::memcpy(item + krviData, Data, DataSize);
    if (PaddingSize) std::memcpy(item + krviData + DataSize, Padding, PaddingSize);
  }
  // Returns the item's number in the heap, 0 when the heap could not take it. extraFlags lets
  // RecordModify mark the copy as a moved body without building the item again.
  uint64_t AddTo(TkrBaseHeapEngine& heap, TkrBaseTransaction* transaction,
                 uint8_t extraFlags) const {
    const uint8_t flags = Flags | extraFlags;
    const uint8_t* pieces[] = {&flags, Data, Padding};
    const uint16_t sizes[] = {1, DataSize, PaddingSize};
    return heap.ItemAdd(transaction, pieces, sizes, PaddingSize ? 3 : 2);
  }
};

// The records of the table in storage order: the data blocks along the chain (backwards
// along the prior links), in each block the segments in directory order, moved bodies
// left out. The deadline is checked before each block and every 1000 items.
struct TkrVariableRecordEngine::TWalk {
  // The walk starts after firstBlock and segment, not on them: the first Next() yields the
  // neighbour in the chosen direction. The budget is the number of blocks in the file. An intact
  // chain visits a block at most once, so needing more blocks than that means the links form a
  // loop.
  TWalk(TkrVariableRecordEngine& engine, TkrBaseTransaction* transaction, bool backwards,
        uint32_t firstBlock, uint32_t segment)
      : Engine(engine),
        Transaction(transaction),
        Backwards(backwards),
        Block(firstBlock),
        Segment(segment),
        budget_(engine.BlockAccess->File->TransactionBlockCount +
                engine.BlockAccess->File->CommittedBlockCount) {}

  // From the first data block, or from the last one backwards.
  TWalk(TkrVariableRecordEngine& engine, TkrBaseTransaction* transaction, bool backwards)
      : TWalk(engine, transaction, backwards, engine.FirstBlock(transaction, backwards),
              backwards ? kLastSegment : 0) {}

  // The next record item; false at the end of the chain.
  bool Next() {
    TkrBaseBlockHeapEngine& blockHeap = *Engine.heap_->BlockHeap;
    for (;;) {
      // No block is held at this point, so both the deadline check and the damage check can raise
      // without one open. With a budget of 10, ten blocks are opened and the eleventh raises.
      if (!data_.Data) {
        if (Block == 0) return false;
        if (budget_-- == 0) RaiseChainDamaged(Engine.BlockAccess, Block);
        krTimeoutCheck();
        data_.Data = Engine.heap_->BlockAccessFor(Transaction, Block, false, data_.Releaser);
      }
      // The block heap moves Segment on to the item it returns, which is what makes Ref() name the
      // current item.
      Item = Backwards ? blockHeap.SegmentPrior(data_.Data, Segment, Length)
                       : blockHeap.SegmentNext(data_.Data, Segment, Length);
      if (!Item) {
        // The link has to be read before the block is released. A link of 0 ends the walk on the
        // next turn of the loop.
        Block = rtl::GetU32(data_.Data + (Backwards ? krvdPrior : krvdNext));
        data_.Releaser.Release(data_.Data);
        Segment = Backwards ? kLastSegment : 0;
        continue;
      }
      if (++items_ >= kDeadlineItems) {
        items_ = 0;
        krTimeoutCheck();
      }
      // Comes before the flags test, since an empty item has no flags byte to read.
      if (Length == 0) Engine.RaiseDamaged(Ref(), "empty record item");
      // A moved body is reached through its forward item, which the walk also returns. Returning
      // both would deliver and count the record twice.
      if (Item[krviFlags] & krviMovedBody) continue;
      return true;
    }
  }
  // Names the item in its home segment. For a moved record this is the forward item, the reference
  // callers hold, not the place of the body.
  TkrRefNr Ref() const { return krMakeRefNr(Block, Segment); }

  TkrVariableRecordEngine& Engine;
  TkrBaseTransaction* Transaction;
  const bool Backwards;
  uint32_t Block;
  uint32_t Segment;
  // Points into the block the walk holds, so it is good only until the next call of Next().
  uint8_t* Item = nullptr;
  uint16_t Length = 0;

 private:
  TkrBlockGuard data_;
  uint32_t budget_;
  uint32_t items_ = 0;
};

// ---- The engine ----------------------------------------------------------------------------

TkrVariableRecordEngine::TkrVariableRecordEngine(TkrBaseRecordDescriptor* descriptor,
                                                 TkrBlockAccesses blockAccesses,
                                                 TkrBaseTransaction* transaction)
    : TkrBaseRecordEngine(descriptor, blockAccesses, transaction),
      bufferSize_(std::max<uint16_t>(RecordLength, krviMinData)),
      image_(bufferSize_),
      paddingLength_(static_cast<uint16_t>(bufferSize_ - RecordLength)),
      padding_(paddingLength_),
      descriptor_(dynamic_cast<TkrHeapRecordDescriptor*>(descriptor)) {
  if (!descriptor_)
    throw EkrVariableRecordEngineException(krErrInvalidDescriptor,
                                           "TkrHeapRecordDescriptor is required");
  if (!descriptor_->HeapDescriptor())
    throw EkrVariableRecordEngineException(krErrInvalidDescriptor, "A HeapDescriptor is required");
  // The last padding byte holds the pad count, as in a padded compressed image. With a minimum of
  // 9, a 5-byte record gets 4 bytes of padding ending in the value 4.
  if (paddingLength_) padding_.back() = static_cast<uint8_t>(paddingLength_);
  // As in the static engine, a transaction means a new table: the section is created and needs
  // write access. Without one it is looked up and only read.
  auto header = Header(transaction, transaction != nullptr);
  sectionOffset_ =
      header->HeaderSection(descriptor->SectionName(), krvhSize, transaction != nullptr, false);
  // All zero is a valid empty table: no first or last block, no records and no hint.
  if (transaction) std::memset(header->Header + sectionOffset_, 0, krvhSize);
}

void TkrVariableRecordEngine::AfterConstruction() {
  TkrBaseRecordEngine::AfterConstruction();
  // The header handler copies the section offset when it is made, so this has to follow the
  // constructor, which sets it. release() passes the handler on to the heap engine.
  heap_ = TkrBaseHeapEngine::CreateForDescriptor(descriptor_->HeapDescriptor(),
                                                 CreateHeaderHandler().release(), BlockAccess);
  compression_ = TkrBaseRecordCompressionEngine::CreateForDescriptor(
      descriptor_->RecordCompressionDescriptor());
  // BuildItem produces nothing larger than the flags byte plus bufferSize_, because compressed
  // images are bounded by the same size. Once this holds, any record fits an otherwise empty
  // block.
  if (uint32_t{krviData} + bufferSize_ > heap_->BlockHeap->Capacity) RaiseTooLarge();
}

rtl::Owned<TkrHeapHeaderHandler> TkrVariableRecordEngine::CreateHeaderHandler() {
  return rtl::MakeOwned<TkrVariableRecordHeapHeaderHandler>(this);
}

// Works on the dictionary before an engine exists. A dictionary without a record descriptor is
// left alone, and one without fields has no record length yet, so only its heap descriptor is
// validated.
void TkrVariableRecordEngine::ValidateDescriptor(TkrDataDictionary& dictionary) {
  TkrBaseRecordDescriptor* record = dictionary.RecordDescriptor();
  if (!record) return;
  auto* heapRecord = dynamic_cast<TkrHeapRecordDescriptor*>(record);
  if (!heapRecord)
    throw EkrVariableRecordEngineException(
        krErrInvalidDescriptor, "Record descriptor must be a TkrHeapRecordDescriptor is required");
  if (!heapRecord->HeapDescriptor())
    throw EkrVariableRecordEngineException(krErrInvalidDescriptor, "A HeapDescriptor is required");
  TkrBaseHeapEngine::ValidateHeapDescriptor(heapRecord->HeapDescriptor());
  if (!dictionary.FieldsDescriptor()) return;
  // A 1000-byte record asks for room for 1041 bytes, the uncompressed case, since compression
  // cannot be counted on to shrink every record.
  if (!FitBlockSize(dictionary, dictionary.FieldsDescriptor()->GetRecordLength() + kItemOverhead))
    RaiseTooLarge();
}

rtl::Owned<TkrBaseFileHeaderAccess> TkrVariableRecordEngine::Header(TkrBaseTransaction* transaction,
                                                                    bool forWrite) {
  return rtl::Owned<TkrBaseFileHeaderAccess>(BlockAccess->HeaderAccess(transaction, forWrite));
}

void TkrVariableRecordEngine::RaiseDamaged(TkrRefNr refNr, const char* what) const {
  throw EkrVariableRecordEngineException(
      krErrCorruptBlock, "Record is damaged: %s [%s, ref %d]",
      {std::string_view(what), BlockAccess->FileName(), static_cast<int64_t>(refNr)});
}

// A moved body is sound data but not a record reference in its own right, so this reports an
// invalid reference and not a damaged file.
void TkrVariableRecordEngine::RaiseMovedBody(TkrRefNr refNr) const {
  throw EkrVariableRecordEngineException(
      krErrInvalidRefNr, "Number is not a valid KarviDB record reference number [%s, ref %d]",
      {BlockAccess->FileName(), static_cast<int64_t>(refNr)});
}

// Turns a record into its stored form. The result points at record or at image_, which is shared
// by the whole engine: both must stay unchanged until the item is written.
TkrVariableRecordEngine::TItem TkrVariableRecordEngine::BuildItem(const uint8_t* record) {
  uint16_t size = compression_->Compress(record, image_.data());
  // A size of 0 means the compressor gave no image, so the record itself is stored. The padded
  // flag only informs here: DecodeItem takes RecordLength bytes from an as-is item and never looks
  // at the pad count.
  if (size == 0) {
    return {static_cast<uint8_t>(krviAsIs | (paddingLength_ ? krviPadded : 0)), record,
            RecordLength, padding_.data(), paddingLength_};
  }
  RTL_ASSERT(kUnit, size <= image_.size());
  uint8_t flags = 0;
  // Short images are filled up to krviMinData with the count in the last byte. With a minimum of
  // 9, a 3-byte image gets five zeros and then the value 6; DecodeItem computes 9 - 6 = 3 again.
  if (size < krviMinData) {
    std::fill(image_.begin() + size, image_.begin() + krviMinData, 0);
    image_[krviMinData - 1] = static_cast<uint8_t>(krviMinData - size);
    size = krviMinData;
    flags = krviPadded;
  }
  return {flags, image_.data(), size, nullptr, 0};
}

// The reverse of BuildItem; record must have room for RecordLength bytes. Lengths and flags come
// from the file, so they are checked before they are used, and refNr serves only the error
// message.
void TkrVariableRecordEngine::DecodeItem(const uint8_t* item, uint16_t length, uint8_t* record,
                                         TkrRefNr refNr) {
  // BuildItem pads everything to this minimum, so a shorter item was not written by it. The check
  // also makes the read of the last data byte below valid.
  if (length < krviData + krviMinData) RaiseDamaged(refNr, "record item too short");
  const uint8_t flags = item[krviFlags];
  if (flags & ~(krviMovedBody | krviAsIs | krviForward | krviPadded))
    RaiseDamaged(refNr, "unknown record item flags");
  // Forward items hold a target and no record; ReadRecord and RecoverBlockRecords deal with them
  // before coming here.
  RTL_ASSERT(kUnit, !(flags & krviForward));
  const uint8_t* data = item + krviData;
  uint16_t size = static_cast<uint16_t>(length - krviData);
  if (flags & krviAsIs) {
    // A longer item is allowed, as the padding of a short record follows its data.
    if (size < RecordLength) RaiseDamaged(refNr, "record image too short");
    std::memcpy(record, data, RecordLength);
    return;
  }
  if (flags & krviPadded) {
    const uint8_t pad = data[size - 1];
    if (pad > size) RaiseDamaged(refNr, "bad pad count");
    size = static_cast<uint16_t>(size - pad);
  }
  try {
    compression_->Decompress(data, size, record);
  } catch (const EkrBaseRecordCompressionEngineException& e) {
    // Only a corrupt image is turned into a damage error that names the record; other compression
    // errors pass through unchanged.
    if (e.ErrorCode() != krErrCorruptBlock) throw;
    RaiseDamaged(refNr, "compressed image does not decode");
  }
}

// Opens the item refNr names and rejects moved bodies. The returned pointer stays usable only
// while the caller's block guard holds the block. The item may be a forward item, which the caller
// has to handle.
uint8_t* TkrVariableRecordEngine::RecordItem(TkrBaseTransaction* transaction, bool forWrite,
                                             TkrRefNr refNr, uint16_t& length,
                                             TkrBlockGuard& block) {
  uint8_t* item =
      heap_->ItemAccess(transaction, forWrite, refNr, length, block.Data, block.Releaser);
  if (length == 0) RaiseDamaged(refNr, "empty record item");
  if (item[krviFlags] & krviMovedBody) RaiseMovedBody(refNr);
  return item;
}

namespace {

// The body a forward item names, 0 for a forward item of the wrong length.
uint64_t ForwardTarget(const uint8_t* item, uint16_t length) {
  return length == krviForwardSize ? rtl::GetU64(item + krviData) : 0;
}

}  // namespace

// Opens the body a forward item points to. The target was read from the file and not given by a
// caller, so a failing access is reported as damage to refNr. The moved-body flag must be set, or
// a stale target could pass off another record as this one.
uint8_t* TkrVariableRecordEngine::Body(TkrBaseTransaction* transaction, bool forWrite,
                                       uint64_t target, uint16_t& length, TkrBlockGuard& block,
                                       TkrRefNr refNr) {
  if (target == 0) RaiseDamaged(refNr, "bad forward item");
  uint8_t* body = nullptr;
  try {
    body = heap_->ItemAccess(transaction, forWrite, target, length, block.Data, block.Releaser);
  } catch (const EkrBaseSubEngineException&) {
    RaiseDamaged(refNr, "forward item names no record");
  }
  if (length == 0 || !(body[krviFlags] & krviMovedBody))
    RaiseDamaged(refNr, "forward item names no moved record");
  return body;
}

// The caller's item stays in the caller's guard; bodies along the chain are held one at a time in
// the local guard. At most kMaxForwardHops bodies are opened, which also ends a chain that loops.
void TkrVariableRecordEngine::ReadRecord(TkrBaseTransaction* transaction, const uint8_t* item,
                                         uint16_t length, uint8_t* record, TkrRefNr refNr) {
  TkrBlockGuard block;  // the body read last
  for (int hop = 0; item[krviFlags] & krviForward; ++hop) {
    if (hop == kMaxForwardHops) RaiseDamaged(refNr, "forward chain too long");
    // Read before the release below, because item may point into the block being released.
    const uint64_t target = ForwardTarget(item, length);
    block.Releaser.Release(block.Data);
    item = Body(transaction, false, target, length, block, refNr);
  }
  DecodeItem(item, length, record, refNr);
}

// Deletes the bodies behind a forward item but not the forward item itself, which the caller
// deletes or reuses. The record count is not touched, since a body is not counted separately.
void TkrVariableRecordEngine::DeleteBody(TkrBaseTransaction* transaction, const uint8_t* forward,
                                         uint16_t length, TkrRefNr refNr) {
  uint64_t target = ForwardTarget(forward, length);
  for (int hop = 0; hop < kMaxForwardHops; ++hop) {
    TkrBlockGuard block;
    uint16_t bodyLength = 0;
    uint8_t* body = Body(transaction, true, target, bodyLength, block, refNr);
    // The flag and the next target are taken, and the target checked, before the delete gives up
    // the bytes they lie in.
    const bool more = body[krviFlags] & krviForward;
    const uint64_t next = more ? ForwardTarget(body, bodyLength) : 0;
    if (more && next == 0) RaiseDamaged(refNr, "bad forward item");
    heap_->BlockHeap->SegmentDelete(block.Data, krHeapItemSegment(target));
    if (!more) return;
    target = next;
  }
  RaiseDamaged(refNr, "forward chain too long");
}

// ---- Records --------------------------------------------------------------------------------

void TkrVariableRecordEngine::RecordAdd(TkrBaseTransaction* transaction, TkrRefNr& refNr,
                                        const uint8_t* record) {
  // The item's heap number is the record's reference. The count goes up only after the item is
  // stored, and refNr is set last, so a failure leaves the caller's refNr as it was.
  const uint64_t ref = BuildItem(record).AddTo(*heap_, transaction, 0);
  if (ref == 0) RaiseTooLarge();
  auto header = Header(transaction, true);
  Add32(header->Header + sectionOffset_ + krvhRecordCount, 1);
  refNr = ref;
}

void TkrVariableRecordEngine::RecordDelete(TkrBaseTransaction* transaction, TkrRefNr refNr) {
  {
    TkrBlockGuard block;
    uint16_t length = 0;
    const uint8_t* item = RecordItem(transaction, true, refNr, length, block);
    // The body goes first: its target is stored in the forward item, whose bytes are given up by
    // the delete that follows.
    if (item[krviFlags] & krviForward) DeleteBody(transaction, item, length, refNr);
    heap_->BlockHeap->SegmentDelete(block.Data, krHeapItemSegment(refNr));
  }
  // The inner scope has ended, so the data block is released before the header is opened for
  // writing.
  auto header = Header(transaction, true);
  Add32(header->Header + sectionOffset_ + krvhRecordCount, -1);
}

void TkrVariableRecordEngine::RecordGet(TkrBaseTransaction* transaction, uint8_t* record,
                                        TkrRefNr refNr) {
  // With a null record this only checks that refNr names a record; neither the forward chain nor
  // the image is examined.
  TkrBlockGuard block;
  uint16_t length = 0;
  const uint8_t* item = RecordItem(transaction, false, refNr, length, block);
  if (record) ReadRecord(transaction, item, length, record, refNr);
}

void TkrVariableRecordEngine::RecordModify(TkrBaseTransaction* transaction, const uint8_t* record,
                                           TkrRefNr refNr, uint8_t* oldRecord) {
  TkrBlockGuard block;
  uint16_t length = 0;
  const uint8_t* item = RecordItem(transaction, true, refNr, length, block);
  // The old image must be read before its body is deleted or its segment overwritten.
  if (oldRecord) ReadRecord(transaction, item, length, oldRecord, refNr);
  // An earlier body is dropped whatever the new size is. The record then either returns to its
  // home segment or gets one fresh body, so repeated changes do not lengthen the forward chain.
  if (item[krviFlags] & krviForward) DeleteBody(transaction, item, length, refNr);
  const TItem stored = BuildItem(record);
  TkrBaseBlockHeapEngine& blockHeap = *heap_->BlockHeap;
  const uint32_t segment = krHeapItemSegment(refNr);
  // A null result means the block has no room for the new size. On success the old contents are
  // replaced in full, flags included, so a former forward item becomes a normal one again.
  if (uint8_t* inPlace = blockHeap.SegmentResize(block.Data, stored.Size(), segment)) {
    stored.WriteTo(inPlace);
    return;
  }
  // The record moves to another block; a forward item to it stays in its place.
  const uint64_t body = stored.AddTo(*heap_, transaction, krviMovedBody);
  if (body == 0) RaiseTooLarge();
  // Shrinks the home segment to just the forward item. The assertion below relies on this resize
  // finding room, because stored items are padded to a minimum size.
  uint8_t* forward = blockHeap.SegmentResize(block.Data, krviForwardSize, segment);
  RTL_ASSERT(kUnit, forward != nullptr);
  forward[krviFlags] = krviForward;
  rtl::PutU64(forward + krviData, body);
}

// Reads the count RecordAdd and RecordDelete maintain, so no blocks are walked.
void TkrVariableRecordEngine::RecordCount(TkrBaseTransaction* transaction, uint32_t& count) {
  auto header = Header(transaction, false);
  count = rtl::GetU32(header->Header + sectionOffset_ + krvhRecordCount);
}

// One step from fromRefNr in either direction; 0 starts at that end of the chain. When nothing
// follows, refNr is 0 and record is left unchanged. fromRefNr is passed by value, so a caller may
// use one variable for both references.
void TkrVariableRecordEngine::StepWalk(TkrBaseTransaction* transaction, TkrRefNr& refNr,
                                       TkrRefNr fromRefNr, uint8_t* record, bool backwards) {
  refNr = 0;
  uint32_t block = krRefNrBlock(fromRefNr);
  uint32_t segment = krRefNrSlot(fromRefNr);
  if (fromRefNr == 0) {
    block = FirstBlock(transaction, backwards);
    segment = backwards ? kLastSegment : 0;
  }
  TWalk walk(*this, transaction, backwards, block, segment);
  if (!walk.Next()) return;
  if (record) ReadRecord(transaction, walk.Item, walk.Length, record, walk.Ref());
  // Set only after the record was read, so an exception leaves 0 here.
  refNr = walk.Ref();
}

void TkrVariableRecordEngine::RecordGetNext(TkrBaseTransaction* transaction, TkrRefNr& refNr,
                                            TkrRefNr fromRefNr, uint8_t* record) {
  StepWalk(transaction, refNr, fromRefNr, record, false);
}

void TkrVariableRecordEngine::RecordGetPrior(TkrBaseTransaction* transaction, TkrRefNr& refNr,
                                             TkrRefNr fromRefNr, uint8_t* record) {
  StepWalk(transaction, refNr, fromRefNr, record, true);
}

uint32_t TkrVariableRecordEngine::FirstBlock(TkrBaseTransaction* transaction, bool backwards) {
  auto header = Header(transaction, false);
  return rtl::GetU32(header->Header + sectionOffset_ +
                     (backwards ? krvhLastBlock : krvhFirstBlock));
}

// Serves the two ways a caller can receive records: with its own buffer the record is copied
// there, without one record points at the pooled copy. The return value is the pointer to give to
// the callback.
uint8_t* TkrVariableRecordEngine::HandOut(uint8_t* copy, uint8_t* buffer, uint8_t*& record) const {
  if (!buffer) return record = copy;
  std::memcpy(buffer, copy, RecordLength);
  return buffer;
}

// Offers each record that passes the filter to the callback until it returns true; refNr then
// names that record and is 0 if none was taken.
void TkrVariableRecordEngine::FindWalk(TkrBaseTransaction* transaction, TkrRefNr& refNr,
                                       uint8_t*& record, TkrRecordCallback callback,
                                       int32_t argument, TkrBaseFilterEngine* filter,
                                       bool backwards) {
  refNr = 0;
  // Kept from the start, because HandOut may change record, and it decides whether the caller
  // supplied a buffer.
  uint8_t* const buffer = record;
  TBuffer copy(*this);
  TWalk walk(*this, transaction, backwards);
  while (walk.Next()) {
    ReadRecord(transaction, walk.Item, walk.Length, copy.Data(), walk.Ref());
    // The filter sees the pooled copy, so a caller's buffer changes only for records that pass.
    if (!RecordPasses(filter, copy.Data())) continue;
    uint8_t* handed = HandOut(copy.Data(), buffer, record);
    if (callback(argument, handed, walk.Ref())) {
      refNr = walk.Ref();
      break;
    }
  }
  if (!buffer) record = nullptr;  // the pool buffer goes back on return
}

void TkrVariableRecordEngine::RecordFindFirst(TkrBaseTransaction* transaction, TkrRefNr& refNr,
                                              uint8_t*& record, TkrRecordCallback callback,
                                              int32_t argument, TkrBaseFilterEngine* filter) {
  FindWalk(transaction, refNr, record, callback, argument, filter, false);
}

void TkrVariableRecordEngine::RecordFindLast(TkrBaseTransaction* transaction, TkrRefNr& refNr,
                                             uint8_t*& record, TkrRecordCallback callback,
                                             int32_t argument, TkrBaseFilterEngine* filter) {
  FindWalk(transaction, refNr, record, callback, argument, filter, true);
}

// Finds the 1-based position of a record by counting from the start of the walk, so the cost grows
// with the position. flipOrder counts from the other end.
int32_t TkrVariableRecordEngine::RecNoGet(TkrBaseTransaction* transaction, TkrRefNr refNr,
                                          uint32_t& recNo, TkrBaseFilterEngine* filter,
                                          bool flipOrder) {
  recNo = 0;
  const uint32_t target = krRefNrBlock(refNr), targetSegment = krRefNrSlot(refNr);
  {
    // A bad block raises; a segment that holds no record is never reached.
    TkrBlockGuard block;
    block.Data = heap_->BlockAccessFor(transaction, target, false, block.Releaser);
    // Stepping from the slot before must land exactly on the target: for slot 5 the search starts
    // at 4, and an answer of 7 means slot 5 holds nothing. Slot 0 is excluded below, where the
    // subtraction would wrap. Checking first spares a walk through the whole table for a reference
    // that is not there.
    uint32_t segment = targetSegment - 1;
    uint16_t length = 0;
    const uint8_t* item =
        targetSegment ? heap_->BlockHeap->SegmentNext(block.Data, segment, length) : nullptr;
    if (!item || segment != targetSegment || length == 0 || (item[krviFlags] & krviMovedBody))
      return krErrEof;
  }
  const bool filtered = FilterActive(filter);
  TBuffer copy(*this);
  TWalk walk(*this, transaction, flipOrder);
  while (walk.Next()) {
    bool passes = true;
    // Records are read and decoded only for an active filter; otherwise counting items is enough.
    if (filtered) {
      ReadRecord(transaction, walk.Item, walk.Length, copy.Data(), walk.Ref());
      passes = filter->MatchRecord(copy.Data());
    }
    if (passes) ++recNo;
    // Compares against the home segment, so moved records are found at their forward item. A
    // target the filter rejects has no position of its own and returns krErrNoCurrentRecord.
    if (walk.Block == target && walk.Segment == targetSegment)
      return passes ? 0 : krErrNoCurrentRecord;
  }
  return krErrEof;
}

// The inverse of RecNoGet for the same filter and order. Position 0 or one past the last matching
// record gives krErrEof with refNr 0.
int32_t TkrVariableRecordEngine::RecNoSet(TkrBaseTransaction* transaction, uint32_t recNo,
                                          TkrRefNr& refNr, TkrBaseFilterEngine* filter,
                                          bool flipOrder) {
  refNr = 0;
  if (recNo == 0) return krErrEof;
  const bool filtered = FilterActive(filter);
  TBuffer copy(*this);
  TWalk walk(*this, transaction, flipOrder);
  uint32_t remaining = recNo;
  while (walk.Next()) {
    if (filtered) {
      ReadRecord(transaction, walk.Item, walk.Length, copy.Data(), walk.Ref());
      if (!filter->MatchRecord(copy.Data())) continue;
    }
    if (--remaining == 0) {
      refNr = walk.Ref();
      return 0;
    }
  }
  return krErrEof;
}

uint32_t TkrVariableRecordEngine::DataBlockOwnerID() {
  return static_cast<uint32_t>(heap_->BlockOwnerID);
}

bool TkrVariableRecordEngine::RecoverBlockRecords(const uint8_t* block, uint32_t blockNumber,
                                                  uint8_t*& record, TkrRecordCallback callback,
                                                  int32_t argument) {
  // The image may come from any block, so both the signature and the stored number must match
  // before its directory is read.
  if (rtl::GetU32(block + krbhSignature) != heap_->DataBlockSignature() ||
      rtl::GetU32(block + krbhBlockNumber) != blockNumber)
    return false;
  uint8_t* const buffer = record;
  TBuffer copy(*this);
  // The raw image belongs to the caller; the block heap only reads it here.
  uint8_t* raw = const_cast<uint8_t*>(block);
  uint32_t segment = 0;
  uint32_t items = 0;
  bool taken = false;
  for (;;) {
    uint16_t length = 0;
    const uint8_t* item = nullptr;
    try {
      item = heap_->BlockHeap->SegmentNext(raw, segment, length);
    } catch (const EkrBaseSubEngineException&) {
      break;  // a damaged directory: the records before the damage are what is left
    }
    if (!item) break;
    if (++items >= kDeadlineItems) {
      items = 0;
      krTimeoutCheck();
    }
    // The opposite choice from TWalk: forward items are passed over and moved bodies are taken, as
    // each block is handled alone and the body is recovered from the block it lies in. References
    // are unknown in that case, so the callback gets 0.
    if (length < 2 || (item[krviFlags] & krviForward)) continue;
    try {
      DecodeItem(item, length, copy.Data(), 0);
    } catch (const EkrBaseSubEngineException&) {
      continue;  // a record that does not decode is passed over
    }
    uint8_t* handed = HandOut(copy.Data(), buffer, record);
    // Outside both try blocks, like the deadline check, so their exceptions reach the caller and
    // are not mistaken for damage.
    if (callback(argument, handed, 0)) {
      taken = true;
      break;
    }
  }
  if (!buffer) record = nullptr;
  return taken;
}

bool TkrVariableRecordEngine::RecordVisit(TkrBaseTransaction* transaction, uint8_t** record,
                                          TkrRefNr refNr, TkrRecordCallback callback,
                                          int32_t argument, TkrBaseFilterEngine* filter) {
  // The record is copied and its block released at the end of the inner scope, so the callback
  // runs without this call holding a block.
  TBuffer copy(*this);
  {
    TkrBlockGuard block;
    uint16_t length = 0;
    const uint8_t* item = RecordItem(transaction, false, refNr, length, block);
    ReadRecord(transaction, item, length, copy.Data(), refNr);
  }
  bool taken = false;
  if (RecordPasses(filter, copy.Data())) {
    // The pointer is lent for the callback only; it is reset below before the buffer returns to
    // the pool.
    if (record) *record = copy.Data();
    taken = callback(argument, copy.Data(), refNr);
  }
  if (record) *record = nullptr;  // the pool buffer goes back on return
  return taken;
}

// Raised at once, without calling the callback; a full pass over the table goes through
// RecordFindFirst or RecordGetNext.
void TkrVariableRecordEngine::RecordIterateAll(TkrBaseTransaction*, TkrIterateCallback) {
  throw EkrVariableRecordEngineException(krErrCapabilityNotSupported);
}

void TkrVariableRecordEngine::TransactionDone(TkrBaseTransaction* transaction) {
  heap_->TransactionDone(transaction);
}

void krseRecordEngineVariable_Initialize() {
  krRegisterSubEngine(TkrVariableRecordEngine::StaticClassInfo(), "Variable");
}

void krseRecordEngineVariable_Finalize() {
  krUnregisterSubEngine(TkrVariableRecordEngine::StaticClassInfo());
}

}  // namespace kr
