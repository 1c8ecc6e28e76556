/*
 * Stores a BLOB as a heap item whose reference is the BLOB number: a small one lies wholly in that
 * root item, a larger one is a tree of lists with the bytes in data segments at its leaves. Public
 * calls open a TOperation, check the root with ReadRoot and branch on its kind. Writing and
 * truncating go down the tree with vectors of links, rewrite the lists on the way back and finally
 * refit the root in its own block. Changes in a block make earlier data pointers stale, so items
 * are refreshed before they are used again.
 */
#include "engine/storage/krseBlobEngineSegmented.h"

#include <algorithm>
#include <cstring>

#include "engine/dictionary/krsdStorageDescriptors.h"
#include "platform/rtl/ByteCoding.h"

namespace kr {

namespace {

constexpr const char* kUnit = "krseBlobEngineSegmented";
// The deepest level of lists a tree may have; a deeper one is corrupt (or a cycle).
constexpr int kMaxDepth = 64;
// The kind bytes need an address, because the heap takes an item as an array of pointers to
// pieces.
constexpr uint8_t kDataKind = krsgKindData;
constexpr uint8_t kListKind = krsgKindList;

using THeader = rtl::Owned<TkrBaseFileHeaderAccess>;
TkrExceptionClass Error() {
  return EkrSegmentedBlobEngineException::StaticClassInfo();
}
using TLink = TkrSegmentedBlobEngine::TLink;

std::vector<uint8_t> LinkBytes(const TLink* links, size_t count) {
  std::vector<uint8_t> bytes(krsgLinkSize * count);
  for (size_t i = 0; i < count; ++i) {
    rtl::PutU64(bytes.data() + krsgLinkSize * i + krsgLinkRef, links[i].Ref);
    rtl::PutU32(bytes.data() + krsgLinkSize * i + krsgLinkEnd, links[i].End);
  }
  return bytes;
}

// Makes the item a list of the links (the item is 1 + 12 x links long at least).
void PutList(uint8_t* item, const std::vector<TLink>& links) {
  item[krsgKind] = krsgKindList;
  const std::vector<uint8_t> bytes = LinkBytes(links.data(), links.size());
  std::memcpy(item + krsgLinks, bytes.data(), bytes.size());
}

// One link takes 13 bytes, three take 37. The cap keeps a huge count from wrapping round to a
// small size.
uint32_t ListSize(size_t links) {
  return static_cast<uint32_t>(std::min<size_t>(krsgLinks + krsgLinkSize * links, 0xFFFFFFFF));
}

// The index of the first link ending above offset (links.size() when none does).
size_t FirstLinkAbove(const std::vector<TLink>& links, uint32_t offset) {
  // Ends are exclusive, so an offset equal to an end belongs to the next link. With ends 100 and
  // 250, offset 99 gives 0, offset 100 gives 1 and offset 250 gives 2, the size.
  return static_cast<size_t>(
      std::upper_bound(links.begin(), links.end(), offset,
                       [](uint32_t value, const TLink& link) { return value < link.End; }) -
      links.begin());
}

}  // namespace

// One item accessed through the heap: its reference, its block held until the item is
// dropped, and its bytes (valid until the next change in the block: Refresh).
struct TkrSegmentedBlobEngine::TItem {
  uint64_t Ref = 0;
  uint8_t* Block = nullptr;
  uint8_t* Data = nullptr;
  uint16_t Length = 0;
  uint8_t Kind = 0;
  TkrBlockReleaser Releaser;

  uint32_t Segment() const { return krHeapItemSegment(Ref); }
  uint32_t BlockNumber() const { return krHeapItemBlock(Ref); }
};

// One BLOB operation: the transaction, whether items are read for write, and the heap.
class TkrSegmentedBlobEngine::TOperation {
 public:
  TOperation(TkrSegmentedBlobEngine& engine, TkrBaseTransaction* transaction, bool forWrite,
             TkrBlobNr blobNr)
      : Transaction(transaction),
        ForWrite(forWrite),
        BlobNr(blobNr),
        Heap(*engine.HeapEngine),
        BlockHeap(*engine.HeapEngine->BlockHeap) {}

  void Access(TItem& item, uint64_t ref) {
    // The block held for the previous item is let go first, so a TItem can be reused without
    // keeping two blocks.
    item.Releaser.Release();
    item.Ref = ref;
    item.Data = Heap.ItemAccess(Transaction, ForWrite, ref, item.Length, item.Block, item.Releaser);
    // An item without bytes has no kind byte to read. 0xFF lies above krsgKindList, so the
    // callers' test for unknown kinds catches it too.
    item.Kind = item.Length > 0 ? item.Data[krsgKind] : 0xFF;
  }
  void Refresh(TItem& item) {
    item.Data = BlockHeap.SegmentGet(item.Block, item.Segment(), item.Length);
  }
  // The item resized in its block; false when it does not fit there.
  bool Resize(TItem& item, uint32_t length) {
    // The comparison with Capacity comes before the cast, since a length above 65535 would
    // otherwise be cut to a small one. On failure the item's Data and Length stay as they were,
    // and the caller may try another layout.
    uint8_t* data =
        length <= BlockHeap.Capacity
            ? BlockHeap.SegmentResize(item.Block, static_cast<uint16_t>(length), item.Segment())
            : nullptr;
    if (!data) return false;
    item.Data = data;
    item.Length = static_cast<uint16_t>(length);
    return true;
  }
  // Shrinking always succeeds.
  void Shrink(TItem& item, uint32_t length) {
    RTL_ASSERT(kUnit, length <= item.Length);
    const bool resized = Resize(item, length);
    RTL_ASSERT(kUnit, resized);
  }
  void Delete(TItem& item) {
    // The segment is deleted while its block is still held. The item's bytes must not be used
    // afterwards, so anything needed from them, such as child links, has to be copied out before.
    BlockHeap.SegmentDelete(item.Block, item.Segment());
    item.Releaser.Release(item.Block);
    item.Data = nullptr;
  }

  TkrBaseTransaction* Transaction;
  bool ForWrite;
  // This is also the root's item reference, which ReadRoot passes to Access. The root therefore
  // has to keep its block and segment: it is resized in place, while child items may move because
  // the link to them can be rewritten.
  TkrBlobNr BlobNr;
  TkrBaseHeapEngine& Heap;
  TkrBaseBlockHeapEngine& BlockHeap;
};

// ---- Header handler -----------------------------------------------------------------------

TkrSegmentedBlobHeapHeaderHandler::TkrSegmentedBlobHeapHeaderHandler(TkrSegmentedBlobEngine* engine)
    : HeaderSectionOffset(engine->HeaderSectionOffset) {}

uint32_t TkrSegmentedBlobHeapHeaderHandler::GetHint(TkrBaseFileHeaderAccess* header) {
  return rtl::GetU32(header->Header + HeaderSectionOffset + krsgHeapHint);
}

void TkrSegmentedBlobHeapHeaderHandler::SetHint(TkrBaseFileHeaderAccess* header, uint32_t value) {
  rtl::PutU32(header->Header + HeaderSectionOffset + krsgHeapHint, value);
}

// ---- Engine -------------------------------------------------------------------------------

TkrSegmentedBlobEngine::TkrSegmentedBlobEngine(const TkrBaseBlobDescriptor* descriptor,
                                               TkrBlockAccesses accesses,
                                               TkrBaseTransaction* transaction)
    : TkrBaseBlobEngine(descriptor, accesses, transaction) {
  const auto* heapBlob = dynamic_cast<const TkrHeapBlobDescriptor*>(descriptor);
  if (!heapBlob)
    throw EkrSegmentedBlobEngineException(krErrInvalidDescriptor,
                                          "TkrHeapBlobDescriptor is required");
  heapDescriptor_ = heapBlob->HeapDescriptor();
  if (!heapDescriptor_)
    throw EkrSegmentedBlobEngineException(krErrInvalidDescriptor, "A HeapDescriptor is required");
  // With a transaction the table is being created, so the section is made and the header opened
  // for write; without one the section is looked up.
  THeader header(blockAccess_->HeaderAccess(transaction, transaction != nullptr));
  HeaderSectionOffset = header->HeaderSection(descriptor->SectionName(), krsgSectionSize,
                                              transaction != nullptr, false);
  // The handler reads and writes the hint at this offset without a check of its own, so a section
  // reaching past the usable bytes is refused here.
  if (uint32_t{HeaderSectionOffset} + krsgSectionSize > blockAccess_->UsableBytes())
    throw EkrSegmentedBlobEngineException(krErrCorruptHeader);
  // A zero hint means that the heap has no map block yet.
  if (transaction) std::memset(header->Header + HeaderSectionOffset, 0, krsgSectionSize);
}

void TkrSegmentedBlobEngine::AfterConstruction() {
  TkrBaseBlobEngine::AfterConstruction();
  // The heap is created here and not in the constructor because the header handler copies
  // HeaderSectionOffset, which must be set by then. The descriptor pointer serves just this step
  // and is cleared after it.
  HeapEngine =
      TkrBaseHeapEngine::CreateForDescriptor(heapDescriptor_, CreateHeaderHandler(), blockAccess_);
  heapDescriptor_ = nullptr;
}

void TkrSegmentedBlobEngine::ValidateDescriptor(const TkrBaseBlobDescriptor* descriptor) {
  // Makes the constructor's two checks without needing an engine, then has the heap engine check
  // its own descriptor.
  const auto* heapBlob = dynamic_cast<const TkrHeapBlobDescriptor*>(descriptor);
  if (!heapBlob)
    throw EkrSegmentedBlobEngineException(
        krErrInvalidDescriptor, "Blob descriptor must be a TkrHeapBlobDescriptor is required");
  if (!heapBlob->HeapDescriptor())
    throw EkrSegmentedBlobEngineException(krErrInvalidDescriptor, "A HeapDescriptor is required");
  TkrBaseHeapEngine::ValidateHeapDescriptor(heapBlob->HeapDescriptor());
}

const rtl::TClassInfo* TkrSegmentedBlobEngine::HeaderHandlerClass() {
  return TkrSegmentedBlobHeapHeaderHandler::StaticClassInfo();
}

TkrHeapHeaderHandler* TkrSegmentedBlobEngine::CreateHeaderHandler() {
  return new TkrSegmentedBlobHeapHeaderHandler(this);
}

void TkrSegmentedBlobEngine::TransactionDone(TkrBaseTransaction* transaction) {
  HeapEngine->TransactionDone(transaction);
}

void TkrSegmentedBlobEngine::RaiseCorrupt(TkrBlobNr blobNr) const {
  // It does not return, and callers rely on that: they go on to index the item right after a
  // failed check.
  throw EkrSegmentedBlobEngineException(
      krErrBlobGeneral, "Item just read from file is not a valid BLOB item [%s, (%d)]",
      {blockAccess_->FileName(), blobNr});
}

// ---- Reading items ------------------------------------------------------------------------

void TkrSegmentedBlobEngine::ReadRoot(TOperation& op, TItem& root) {
  // Checks the root's length against its kind, so that later code can read the fixed fields
  // without testing again. An unknown kind passes: the changing calls raise for it, while the
  // length and read calls return an error code.
  op.Access(root, op.BlobNr);
  bool valid;
  switch (root.Kind) {
    case krsgKindEmpty:
      valid = root.Length == krsgFixedItemSize;
      break;
    case krsgKindShort:
      valid = root.Length == krsgFixedItemSize && root.Data[krsgShortCount] <= krsgShortMax;
      break;
    case krsgKindFile:
      valid = root.Length >= krsgFileName + krsgFileNameMin;
      break;
    case krsgKindLink:
      valid = root.Length >= krsgLinkTable;
      break;
    case krsgKindData:
      valid = root.Length >= krsgFixedItemSize;
      break;
    case krsgKindList:
      // A root list must be one or more whole links: 25 bytes (1 + 2 x 12) pass, 30 bytes do not.
      // ParseLinks is less strict with child lists and ignores a partial link at the end.
      valid =
          root.Length >= krsgLinks + krsgLinkSize && (root.Length - krsgLinks) % krsgLinkSize == 0;
      break;
    default:
      valid = true;  // the callers answer 11896
  }
  if (!valid) RaiseCorrupt(op.BlobNr);
}

uint32_t TkrSegmentedBlobEngine::OrdinaryLength(TOperation& op, const TItem& root,
                                                std::vector<TLink>& links) const {
  // links is filled for a list root and otherwise left alone. An empty root falls to the default
  // and has length 0; callers sort out file and link roots beforehand.
  switch (root.Kind) {
    case krsgKindShort:
      return root.Data[krsgShortCount];
    case krsgKindData:
      return root.Length - krsgSegmentData;
    case krsgKindList:
      // The root has no parent to state its end, so 0 is passed as "unknown" and the last link's
      // end is taken as the BLOB's length.
      links = ParseLinks(op, root, 0, 0);
      return links.back().End;
    default:
      return 0;
  }
}

std::vector<TLink> TkrSegmentedBlobEngine::ParseLinks(TOperation& op, const TItem& item,
                                                      uint32_t start, uint32_t end) const {
  // Ends count from the start of the whole BLOB, not of the list, so a link can move to another
  // list or level unchanged. They must rise strictly from start, which rules out empty children,
  // and must finish at the end named by the parent's link. For a child covering 100 to 400, the
  // ends 250, 400 are accepted; 250, 250 or 250, 390 are corrupt.
  if (item.Length < krsgLinks + krsgLinkSize) RaiseCorrupt(op.BlobNr);
  const uint32_t count = (item.Length - krsgLinks) / krsgLinkSize;
  std::vector<TLink> links(count);
  uint32_t prior = start;
  for (uint32_t i = 0; i < count; ++i) {
    const uint8_t* p = item.Data + krsgLinks + krsgLinkSize * i;
    links[i] = {rtl::GetU64(p + krsgLinkRef), rtl::GetU32(p + krsgLinkEnd)};
    if (links[i].End <= prior) RaiseCorrupt(op.BlobNr);
    prior = links[i].End;
  }
  if (end != 0 && prior != end) RaiseCorrupt(op.BlobNr);
  return links;
}

void TkrSegmentedBlobEngine::ReadChild(TOperation& op, const TLink& link, uint32_t start, int depth,
                                       TItem& child, std::vector<TLink>& links) {
  // Stops a recursion that would otherwise run without end when a damaged list refers back to one
  // of its ancestors.
  if (depth > kMaxDepth) RaiseCorrupt(op.BlobNr);
  op.Access(child, link.Ref);
  links.clear();
  if (child.Kind == krsgKindData) {
    // A segment must hold exactly the bytes its link claims: for 100 to 250 that is 150, an item
    // of 151 bytes with the kind byte. The copying code depends on this to stay inside the item.
    if (child.Length - krsgSegmentData != link.End - start) RaiseCorrupt(op.BlobNr);
  } else if (child.Kind == krsgKindList) {
    links = ParseLinks(op, child, start, link.End);
  } else {
    RaiseCorrupt(op.BlobNr);
  }
}

void TkrSegmentedBlobEngine::ReadLinks(TOperation& op, const std::vector<TLink>& links,
                                       uint32_t start, uint32_t from, uint32_t to, int depth,
                                       rtl::TStream& stream) {
  // With ends 100, 250 and 400, reading 120 to 300 starts at the second link. It yields 130 bytes
  // from position 20 of that segment, then the first 50 bytes of the third.
  size_t i = FirstLinkAbove(links, from);
  uint32_t childStart = i == 0 ? start : links[i - 1].End;
  std::vector<TLink> childLinks;
  for (; i < links.size() && childStart < to; childStart = links[i++].End) {
    TItem child;
    ReadChild(op, links[i], childStart, depth, child, childLinks);
    if (child.Kind == krsgKindData) {
      const uint32_t a = std::max(from, childStart);
      const uint32_t b = std::min(to, links[i].End);
      stream.WriteBuffer(child.Data + krsgSegmentData + (a - childStart), b - a);
    } else {
      // The child's links are already copied, so its block need not stay held while the levels
      // below are read.
      child.Releaser.Release();
      ReadLinks(op, childLinks, childStart, from, to, depth + 1, stream);
    }
  }
}

// ---- Building trees -----------------------------------------------------------------------

std::vector<TLink> TkrSegmentedBlobEngine::StoreSegments(TOperation& op, const uint8_t* head,
                                                         uint32_t headLength, const uint8_t* tail,
                                                         uint32_t tailLength, uint32_t start) {
  // Cuts head followed by tail into data segments and returns their links, the first beginning at
  // start. The heap decides how much each item takes, and the loop goes on with the rest. With no
  // bytes to store the result is empty.
  std::vector<TLink> links;
  const uint64_t total = uint64_t{headLength} + tailLength;
  uint64_t done = 0;
  uint32_t end = start;
  while (done < total) {
    // The kind byte leads each segment. While head lasts, the whole tail is offered behind it, so
    // one segment can span the join of the two.
    const uint8_t* pieces[3] = {&kDataKind};
    uint32_t sizes[3] = {krsgSegmentData};
    int count = 1;
    if (done < headLength) {
      pieces[count] = head + done;
      sizes[count++] = static_cast<uint32_t>(headLength - done);
      pieces[count] = tail;
      sizes[count++] = tailLength;
    } else {
      pieces[count] = tail + (done - headLength);
      sizes[count++] = static_cast<uint32_t>(total - done);
    }
    uint32_t stored = 0;
    // The minimum is the kind byte and one data byte, so each round makes progress and the loop
    // ends.
    const uint64_t ref = op.Heap.ItemAddPartial(op.Transaction, pieces, sizes, count,
                                                krsgSegmentData + 1, stored, 0, 1, false);
    RTL_ASSERT(kUnit,
               ref != 0 && stored > krsgSegmentData && stored - krsgSegmentData <= total - done);
    done += stored - krsgSegmentData;
    end += stored - krsgSegmentData;
    links.push_back({ref, end});
  }
  return links;
}

std::vector<TLink> TkrSegmentedBlobEngine::WrapLinks(TOperation& op,
                                                     const std::vector<TLink>& links) {
  // Packs the links into as many new lists as the heap needs and returns one link for each list,
  // ending where its last child ends. If 100 links went into lists of 40, 40 and 20, three links
  // would come back.
  const std::vector<uint8_t> bytes = LinkBytes(links.data(), links.size());
  std::vector<TLink> wrapped;
  for (size_t done = 0; done < links.size();) {
    const uint8_t* pieces[2] = {&kListKind, bytes.data() + krsgLinkSize * done};
    const uint32_t sizes[2] = {krsgLinks,
                               static_cast<uint32_t>(krsgLinkSize * (links.size() - done))};
    uint32_t stored = 0;
    const uint64_t ref = op.Heap.ItemAddPartial(op.Transaction, pieces, sizes, 2, ListSize(1),
                                                stored, krsgLinks, krsgLinkSize, true);
    const size_t taken = (stored - krsgLinks) / krsgLinkSize;
    RTL_ASSERT(kUnit, ref != 0 && stored >= ListSize(1) && taken <= links.size() - done);
    done += taken;
    wrapped.push_back({ref, links[done - 1].End});
  }
  return wrapped;
}

void TkrSegmentedBlobEngine::SetRootLinks(TOperation& op, TItem& root, std::vector<TLink> links) {
  for (;;) {
    // Tries the links as they are, and adds a level of lists below the root whenever they do not
    // fit in its block. The root keeps its reference, and with it the BLOB number stays valid.
    if (op.Resize(root, ListSize(links.size()))) {
      PutList(root.Data, links);
      return;
    }
    // A root holds one link in its 13 bytes at least.
    RTL_ASSERT(kUnit, links.size() > 1);
    links = WrapLinks(op, links);
  }
}

// ---- Writing ------------------------------------------------------------------------------

std::vector<TLink> TkrSegmentedBlobEngine::WriteLinks(TOperation& op, std::vector<TLink>& links,
                                                      uint32_t start, uint32_t offset,
                                                      const uint8_t* data, uint32_t length,
                                                      bool last, int depth) {
  // Bytes inside existing segments are overwritten in place; growth goes to the BLOB's last
  // segment, which the last flag marks on the way down. The vector keeps its number of links, with
  // entries updated where a child grew or moved. Links that need a place of their own are returned
  // to the caller. The sum cannot wrap, because BlobWrite has already refused a length above
  // 0xFFFFFFFF.
  const uint32_t to = offset + length;
  size_t i = FirstLinkAbove(links, offset);
  // Writing at the end: the last link takes the bytes.
  if (i == links.size()) {
    // A parent picks a child ending above the offset, unless it too is writing at the BLOB's end.
    // Reaching this point in any other list means that the ends disagree.
    if (!last) RaiseCorrupt(op.BlobNr);
    i = links.size() - 1;
  }
  std::vector<TLink> childLinks;
  for (; i < links.size(); ++i) {
    const uint32_t childStart = i == 0 ? start : links[i - 1].End;
    const uint32_t childEnd = links[i].End;
    const bool lastChild = last && i + 1 == links.size();
    const bool beyond = lastChild && to > childEnd;
    if (childStart >= to) break;
    const uint32_t a = std::max(offset, childStart);
    TItem child;
    ReadChild(op, links[i], childStart, depth, child, childLinks);

    if (child.Kind == krsgKindData) {
      if (!beyond) {
        // For a segment covering 100 to 200 and a write of 30 bytes at 150, this copies 30 bytes
        // to position 50 of the segment's data.
        std::memcpy(child.Data + krsgSegmentData + (a - childStart), data + (a - offset),
                    std::min(to, childEnd) - a);
        continue;
      }
      // The last segment grows (and may move); what it cannot take goes into new segments.
      const uint8_t* pieces[2] = {nullptr, data + (a - offset)};
      // The first size covers the kind byte and the segment's bytes before the write, which stay;
      // the new bytes replace the rest and extend it. For a segment of 100 to 200 and 300 bytes
      // written at 150, the sizes are 51 and 300.
      const uint32_t sizes[2] = {krsgSegmentData + (a - childStart), to - a};
      uint32_t stored = 0;
      const uint64_t ref = op.Heap.ItemUpdate(op.Transaction, child.Block, child.Segment(), pieces,
                                              sizes, 2, child.Length, stored, 0, 1, false);
      RTL_ASSERT(kUnit, ref != 0 && stored >= child.Length);
      const uint32_t grownEnd = childStart + (stored - krsgSegmentData);
      RTL_ASSERT(kUnit, grownEnd <= to);
      // The update may have moved the segment, so the link takes the returned reference.
      // Continuing the example, 251 stored bytes give an end of 100 + 250 = 350, and the 100 bytes
      // from there to 450 go into new segments.
      links[i] = {ref, grownEnd};
      return StoreSegments(op, nullptr, 0, data + (grownEnd - offset), to - grownEnd, grownEnd);
    }

    std::vector<TLink> handed =
        WriteLinks(op, childLinks, childStart, offset, data, length, lastChild, depth + 1);
    // Changes further down may have touched this child's block, so its bytes are looked up again
    // before the list is rewritten. The rewritten list has as many links as before and needs no
    // resize.
    op.Refresh(child);
    PutList(child.Data, childLinks);
    // Even when nothing was handed up the end may have changed, as the last segment below can have
    // grown by the whole write.
    links[i] = {child.Ref, childLinks.back().End};
    if (handed.empty()) continue;
    // The list takes what it can of the links handed up; the rest are wrapped into new
    // lists handed further up.
    const std::vector<uint8_t> bytes = LinkBytes(handed.data(), handed.size());
    const uint8_t* pieces[2] = {nullptr, bytes.data()};
    // The list just rewritten is the part to keep, and the handed links are offered behind it.
    const uint32_t sizes[2] = {ListSize(childLinks.size()), static_cast<uint32_t>(bytes.size())};
    uint32_t stored = 0;
    const uint64_t ref =
        op.Heap.ItemUpdate(op.Transaction, child.Block, child.Segment(), pieces, sizes, 2,
                           child.Length, stored, krsgLinks, krsgLinkSize, true);
    RTL_ASSERT(kUnit, ref != 0 && stored >= ListSize(childLinks.size()));
    // For a list of 3 links offered 5 more, 61 stored bytes hold 60 / 12 = 5 links, so 2 were
    // taken and 3 remain to be wrapped.
    const size_t taken = (stored - krsgLinks) / krsgLinkSize - childLinks.size();
    RTL_ASSERT(kUnit, taken <= handed.size());
    links[i] = {ref, taken > 0 ? handed[taken - 1].End : childLinks.back().End};
    if (taken == handed.size()) return {};
    return WrapLinks(
        op, std::vector<TLink>(handed.begin() + static_cast<ptrdiff_t>(taken), handed.end()));
  }
  return {};
}

void TkrSegmentedBlobEngine::BlobWrite(TkrBaseTransaction* transaction, uint32_t offset,
                                       TkrBlobNr blobNr, uint32_t length, const void* data) {
  TOperation op(*this, transaction, true, blobNr);
  TItem root;
  ReadRoot(op, root);
  if (root.Kind == krsgKindFile || root.Kind == krsgKindLink)
    RaiseReadOnly(Error(), blobNr, root.Kind);
  if (root.Kind > krsgKindList) RaiseCorrupt(blobNr);
  std::vector<TLink> links;
  const uint32_t blobLength = OrdinaryLength(op, root, links);
  if (offset > blobLength) RaiseOffsetBeyondLength(Error(), blobNr, offset, blobLength);
  // Tested after the kind and the offset, so an empty write to a file or link BLOB or beyond the
  // end still raises.
  if (length == 0) return;
  // Computed in 64 bits, since offset + length may pass 32 bits; the code below relies on the
  // limit tested next.
  const uint64_t newLength = std::max<uint64_t>(uint64_t{offset} + length, blobLength);
  if (newLength > 0xFFFFFFFFu) throw EkrSegmentedBlobEngineException(krErrBlobTooLarge);
  const auto* source = static_cast<const uint8_t*>(data);

  if (root.Kind == krsgKindList) {
    // The root's own links are level 1 and start at offset 0. Links that found no place below are
    // appended to them, and SetRootLinks wraps the lot if the root cannot hold so many.
    std::vector<TLink> handed = WriteLinks(op, links, 0, offset, source, length, true, 1);
    links.insert(links.end(), handed.begin(), handed.end());
    op.Refresh(root);
    SetRootLinks(op, root, std::move(links));
    return;
  }
  // A data root holds at least 12 bytes, so a result this short can come just from an empty or
  // short root, whose 13 bytes already suffice.
  if (newLength <= krsgShortMax) {
    root.Data[krsgKind] = krsgKindShort;
    std::memcpy(root.Data + krsgShortData + offset, source, length);
    root.Data[krsgShortCount] = static_cast<uint8_t>(newLength);
    return;
  }
  const uint64_t rootLength = newLength + krsgSegmentData;
  // Short and data items both keep their bytes from offset 1, so a short root turns into a data
  // root without moving them. Adding 7 bytes to 5 gives 12, still a 13-byte item, and the last new
  // byte replaces the old count at offset 12.
  if (newLength == blobLength || rootLength <= root.Length ||
      (rootLength <= op.BlockHeap.Capacity && op.Resize(root, static_cast<uint32_t>(rootLength)))) {
    root.Data[krsgKind] = krsgKindData;
    std::memcpy(root.Data + krsgSegmentData + offset, source, length);
    return;
  }
  // The root's block has no room: the bytes before the offset and the new ones go into
  // segments, and the root becomes their list.
  const std::vector<uint8_t> head(root.Data + krsgSegmentData,
                                  root.Data + krsgSegmentData + offset);
  // head is a copy because storing segments may change the root's block. The length grows on this
  // path, so the write reaches the new end and no old bytes after it need saving.
  links = StoreSegments(op, head.data(), offset, source, length, 0);
  op.Refresh(root);
  SetRootLinks(op, root, std::move(links));
}

// ---- Truncating and deleting --------------------------------------------------------------

void TkrSegmentedBlobEngine::DeleteTree(TOperation& op, const TLink& link, uint32_t start,
                                        int depth) {
  // Deletes an item and everything below it. The links are copied out before the item goes, and
  // the inner scope ends the hold on its block before the children are visited. start moves along
  // so that ReadChild can check each child's range.
  std::vector<TLink> links;
  {
    TItem child;
    ReadChild(op, link, start, depth, child, links);
    op.Delete(child);
  }
  for (const TLink& child : links) {
    DeleteTree(op, child, start, depth + 1);
    start = child.End;
  }
}

void TkrSegmentedBlobEngine::TruncateLinks(TOperation& op, std::vector<TLink>& links,
                                           uint32_t start, uint32_t newLength, int depth) {
  // Works from the back: children starting at or after the new length are deleted, and one that
  // straddles it is cut. With ends 100, 250 and 400 and a new length of 180, the third goes, the
  // second shrinks to 81 bytes and its end becomes 180. A new length of 0 empties the vector.
  while (!links.empty() && links.back().End > newLength) {
    const uint32_t childStart = links.size() > 1 ? links[links.size() - 2].End : start;
    if (childStart >= newLength) {
      DeleteTree(op, links.back(), childStart, depth);
      links.pop_back();
      continue;
    }
    TItem child;
    std::vector<TLink> childLinks;
    ReadChild(op, links.back(), childStart, depth, child, childLinks);
    if (child.Kind == krsgKindData) {
      op.Shrink(child, krsgSegmentData + (newLength - childStart));
    } else {
      TruncateLinks(op, childLinks, childStart, newLength, depth + 1);
      // The deeper levels may have changed this block. The list is then shrunk before it is
      // written, which is possible because truncating leaves it no more links than it had.
      op.Refresh(child);
      op.Shrink(child, ListSize(childLinks.size()));
      PutList(child.Data, childLinks);
    }
    links.back().End = newLength;
    return;
  }
}

void TkrSegmentedBlobEngine::ShrinkListRoot(TOperation& op, TItem& root, std::vector<TLink> links,
                                            uint32_t newLength) {
  // Gives the root its simplest form after truncation: empty, the bytes themselves, or a list with
  // needless levels removed.
  op.Refresh(root);
  if (links.empty()) {
    op.Shrink(root, krsgFixedItemSize);
    // Zeroing the item also sets its kind byte to krsgKindEmpty, which is 0.
    std::memset(root.Data, 0, krsgFixedItemSize);
    return;
  }
  if (links.size() == 1 && newLength + krsgSegmentData <= op.BlockHeap.Capacity) {
    // The bytes come back into the root when it can take them.
    rtl::TMemoryStream bytes;
    ReadLinks(op, links, 0, 0, newLength, 1, bytes);
    // Not below 13 bytes, the size of a short item: 5 remaining bytes need 6 but get 13, with
    // their count at offset 12.
    const uint32_t size = std::max<uint32_t>(newLength + krsgSegmentData, krsgFixedItemSize);
    if (op.Resize(root, size)) {
      std::memset(root.Data, 0, size);
      std::memcpy(root.Data + krsgSegmentData, bytes.Memory(), newLength);
      if (newLength > krsgShortMax) {
        root.Data[krsgKind] = krsgKindData;
      } else {
        root.Data[krsgKind] = krsgKindShort;
        root.Data[krsgShortCount] = static_cast<uint8_t>(newLength);
      }
      // The old tree is deleted after the root has taken the bytes. Had the resize failed, the
      // tree would still be whole for the steps below.
      DeleteTree(op, links[0], 0, 1);
      return;
    }
  }
  // A single list below the root gives the root its links.
  while (links.size() == 1) {
    TItem child;
    std::vector<TLink> childLinks;
    ReadChild(op, links[0], 0, 1, child, childLinks);
    if (child.Kind == krsgKindData) break;
    const uint32_t size = ListSize(childLinks.size());
    // A child in the root's own block is deleted first, so that its space can serve the larger
    // root. If the root still cannot grow, the child's links exist just in childLinks and are
    // wrapped into new lists. A child in another block frees nothing for the root, so it is
    // deleted only after the resize has succeeded.
    if (child.BlockNumber() == root.BlockNumber()) {
      op.Delete(child);
      if (!op.Resize(root, size)) {
        links = WrapLinks(op, childLinks);
        break;
      }
    } else {
      if (!op.Resize(root, size)) break;
      op.Delete(child);
    }
    links = std::move(childLinks);
    op.Refresh(root);
    PutList(root.Data, links);
  }
  op.Refresh(root);
  // The loop can end with links the root does not yet hold, so they are written here in every
  // case.
  SetRootLinks(op, root, std::move(links));
}

void TkrSegmentedBlobEngine::BlobTruncate(TkrBaseTransaction* transaction, uint32_t newLength,
                                          TkrBlobNr blobNr) {
  TOperation op(*this, transaction, true, blobNr);
  TItem root;
  ReadRoot(op, root);
  if (root.Kind > krsgKindList) RaiseCorrupt(blobNr);
  if (root.Kind == krsgKindFile || root.Kind == krsgKindLink) {
    // File and link BLOBs hold no bytes of their own; cutting them to 0 turns them into ordinary
    // empty BLOBs under the same number.
    if (newLength != 0) RaiseReadOnly(Error(), blobNr, root.Kind);
    // A link root of 9 or 10 bytes grows; in a full block it cannot.
    if (!op.Resize(root, krsgFixedItemSize))
      throw EkrSegmentedBlobEngineException(krErrBlobGeneral,
                                            "BLOB item cannot be resized in its block [%s, (%d)]",
                                            {blockAccess_->FileName(), blobNr});
    std::memset(root.Data, 0, krsgFixedItemSize);
    return;
  }
  std::vector<TLink> links;
  const uint32_t blobLength = OrdinaryLength(op, root, links);
  if (newLength > blobLength) RaiseTruncateBeyondLength(Error(), blobNr, newLength, blobLength);
  if (newLength == blobLength) return;
  if (root.Kind == krsgKindList) {
    TruncateLinks(op, links, 0, newLength, 1);
    ShrinkListRoot(op, root, std::move(links), newLength);
    return;
  }
  if (newLength > krsgShortMax) {
    // More than 11 bytes remain, so this is a data root; cutting off its end needs no other
    // change.
    op.Shrink(root, newLength + krsgSegmentData);
    return;
  }
  op.Shrink(root, krsgFixedItemSize);
  // Clears what follows the kept bytes, the count byte included; the count is set below. For a new
  // length of 5 that is offsets 6 to 12.
  std::memset(root.Data + krsgShortData + newLength, 0,
              krsgFixedItemSize - krsgShortData - newLength);
  root.Data[krsgKind] = newLength == 0 ? krsgKindEmpty : krsgKindShort;
  root.Data[krsgShortCount] = static_cast<uint8_t>(newLength);
}

void TkrSegmentedBlobEngine::BlobDelete(TkrBaseTransaction* transaction, TkrBlobNr blobNr) {
  TOperation op(*this, transaction, true, blobNr);
  TItem root;
  ReadRoot(op, root);
  if (root.Kind > krsgKindList) RaiseCorrupt(blobNr);
  if (root.Kind == krsgKindList) {
    std::vector<TLink> links = ParseLinks(op, root, 0, 0);
    // Truncating to 0 deletes the whole tree but leaves the root item, which is deleted next.
    TruncateLinks(op, links, 0, 0, 1);
  }
  op.Delete(root);
}

bool TkrSegmentedBlobEngine::BlobFree(TkrBaseTransaction* transaction, TkrBlobNr blobNr) {
  {
    // Looks at the root for reading first, so a BLOB that is not empty is left without a write
    // access. The scope releases the block before it is opened again for write.
    TOperation op(*this, transaction, false, blobNr);
    TItem root;
    ReadRoot(op, root);
    if (root.Kind != krsgKindEmpty) return false;
  }
  TOperation op(*this, transaction, true, blobNr);
  TItem root;
  ReadRoot(op, root);
  op.Delete(root);
  return true;
}

// ---- Creating -----------------------------------------------------------------------------

void TkrSegmentedBlobEngine::BlobCreate(TkrBaseTransaction* transaction, TkrBlobNr& blobNr) {
  static constexpr uint8_t kEmpty = krsgKindEmpty;
  const uint8_t* pieces[2] = {&kEmpty, nullptr};
  // An empty BLOB already takes 13 bytes, the size of a list with one link, so it can later grow
  // into a tree even when its block is full.
  const uint16_t sizes[2] = {1, krsgFixedItemSize - 1};
  blobNr = HeapEngine->ItemAdd(transaction, pieces, sizes, 2);
  RTL_ASSERT(kUnit, blobNr != 0);
}

void TkrSegmentedBlobEngine::BlobCreateWith(TkrBaseTransaction* transaction, const void* data,
                                            uint32_t length, TkrBlobNr& blobNr) {
  const auto* bytes = static_cast<const uint8_t*>(data);
  // The root BlobWrite leaves: a short item for a few bytes, else a data item.
  if (length <= krsgShortMax) {
    uint8_t item[krsgFixedItemSize] = {};
    item[krsgKind] = length == 0 ? krsgKindEmpty : krsgKindShort;
    std::memcpy(item + krsgShortData, bytes, length);
    item[krsgShortCount] = static_cast<uint8_t>(length);
    const uint8_t* pieces[1] = {item};
    const uint32_t sizes[1] = {krsgFixedItemSize};
    uint32_t stored = 0;
    blobNr = HeapEngine->ItemAddPartial(transaction, pieces, sizes, 1, krsgFixedItemSize, stored, 0,
                                        1, true);
    RTL_ASSERT(kUnit, blobNr != 0);
    return;
  }
  const uint64_t size = uint64_t{length} + krsgSegmentData;
  // Too long for one item: an empty root is made and BlobWrite builds the tree beneath it. The
  // size is 64-bit because length + 1 could wrap.
  if (size > HeapEngine->BlockHeap->Capacity) {
    BlobCreate(transaction, blobNr);
    BlobWrite(transaction, 0, blobNr, length, data);
    return;
  }
  const uint8_t* pieces[2] = {&kDataKind, bytes};
  const uint32_t sizes[2] = {krsgSegmentData, length};
  uint32_t stored = 0;
  blobNr = HeapEngine->ItemAddPartial(transaction, pieces, sizes, 2, static_cast<uint32_t>(size),
                                      stored, 0, 1, true);
  RTL_ASSERT(kUnit, blobNr != 0 && stored == size);
}

void TkrSegmentedBlobEngine::FileBlobCreate(TkrBaseTransaction* transaction,
                                            std::string_view fileName, TkrBlobNr& blobNr) {
  if (krsgFileName + fileName.size() > HeapEngine->BlockHeap->Capacity)
    throw EkrSegmentedBlobEngineException(krErrBlobTooLarge);
  static constexpr uint8_t kFile = krsgKindFile;
  const uint8_t* pieces[3] = {&kFile, reinterpret_cast<const uint8_t*>(fileName.data()), nullptr};
  // A name of 5 characters gets 7 bytes of padding and one of 12 or more gets none, so the item
  // has at least the 13 bytes ReadRoot requires.
  const uint16_t sizes[3] = {
      1, static_cast<uint16_t>(fileName.size()),
      static_cast<uint16_t>(krsgFileNameMin - std::min<size_t>(fileName.size(), krsgFileNameMin))};
  blobNr = HeapEngine->ItemAdd(transaction, pieces, sizes, 3);
  RTL_ASSERT(kUnit, blobNr != 0);
}

void TkrSegmentedBlobEngine::LinkBlobCreate(TkrBaseTransaction* transaction,
                                            std::string_view tableName, TkrBlobNr targetBlobNr,
                                            TkrBlobNr& blobNr) {
  if (krsgLinkTable + tableName.size() > HeapEngine->BlockHeap->Capacity)
    throw EkrSegmentedBlobEngineException(krErrBlobTooLarge);
  uint8_t head[krsgLinkTable];
  head[krsgKind] = krsgKindLink;
  rtl::PutU64(head + krsgLinkTarget, targetBlobNr);
  const uint8_t* pieces[2] = {head, reinterpret_cast<const uint8_t*>(tableName.data())};
  const uint16_t sizes[2] = {krsgLinkTable, static_cast<uint16_t>(tableName.size())};
  blobNr = HeapEngine->ItemAdd(transaction, pieces, sizes, 2);
  RTL_ASSERT(kUnit, blobNr != 0);
}

// ---- Queries ------------------------------------------------------------------------------

bool TkrSegmentedBlobEngine::BlobGetFileName(TkrBaseTransaction* transaction, std::string& fileName,
                                             TkrBlobNr blobNr) {
  fileName.clear();
  TOperation op(*this, transaction, false, blobNr);
  TItem root;
  ReadRoot(op, root);
  if (root.Kind != krsgKindFile) return false;
  const char* name = reinterpret_cast<const char*>(root.Data + krsgFileName);
  const size_t room = root.Length - krsgFileName;
  // A name of 12 or more characters is stored without a zero byte; the search then stops at the
  // item's end.
  fileName.assign(name, std::find(name, name + room, '\0'));
  return true;
}

bool TkrSegmentedBlobEngine::BlobGetLink(TkrBaseTransaction* transaction, std::string& tableName,
                                         TkrBlobNr blobNr, TkrBlobNr& targetBlobNr) {
  tableName.clear();
  targetBlobNr = 0;
  TOperation op(*this, transaction, false, blobNr);
  TItem root;
  ReadRoot(op, root);
  if (root.Kind != krsgKindLink) return false;
  targetBlobNr = rtl::GetU64(root.Data + krsgLinkTarget);
  tableName.assign(reinterpret_cast<const char*>(root.Data + krsgLinkTable),
                   root.Length - krsgLinkTable);
  return true;
}

int32_t TkrSegmentedBlobEngine::BlobGetLength(TkrBaseTransaction* transaction, uint32_t& length,
                                              TkrBlobNr blobNr,
                                              const TkrLinkedBlobLengthEvent& linkLength) {
  length = 0;
  {
    // The scope releases the root before the length of a file or link BLOB is asked for elsewhere.
    TOperation op(*this, transaction, false, blobNr);
    TItem root;
    ReadRoot(op, root);
    if (root.Kind > krsgKindList) return krErrBlobGeneral;
    if (root.Kind != krsgKindFile && root.Kind != krsgKindLink) {
      std::vector<TLink> links;
      length = OrdinaryLength(op, root, links);
      return 0;
    }
  }
  return ExternalBlobLength(transaction, blobNr, length, linkLength);
}

int32_t TkrSegmentedBlobEngine::ReadOrdinary(TkrBaseTransaction* transaction, TkrBlobNr blobNr,
                                             uint32_t offset, uint32_t length, rtl::TStream& stream,
                                             uint32_t* blobLength, bool& external) {
  // For a file or link BLOB it sets external and writes nothing; the caller then takes the
  // external path and ignores the return code.
  external = false;
  TOperation op(*this, transaction, false, blobNr);
  TItem root;
  ReadRoot(op, root);
  if (root.Kind > krsgKindList) return krErrBlobGeneral;
  if (root.Kind == krsgKindFile || root.Kind == krsgKindLink) {
    external = true;
    return 0;
  }
  std::vector<TLink> links;
  const uint32_t whole = OrdinaryLength(op, root, links);
  if (blobLength) *blobLength = whole;
  if (offset >= whole) return 0;
  // Clamping to what is left after the offset lets BlobReadWhole ask for UINT32_MAX bytes, and
  // keeps offset + count within the BLOB's length.
  const uint32_t count = std::min(length, whole - offset);
  if (root.Kind != krsgKindList) {
    stream.WriteBuffer(root.Data + krsgSegmentData + offset, count);
  } else {
    // The links are already copied, so the root's block is not held during the walk through the
    // tree.
    root.Releaser.Release(root.Block);
    ReadLinks(op, links, 0, offset, offset + count, 1, stream);
  }
  return 0;
}

int32_t TkrSegmentedBlobEngine::BlobRead(TkrBaseTransaction* transaction, uint32_t offset,
                                         TkrBlobNr blobNr, uint32_t length,
                                         const TkrLinkedBlobReadEvent& linkRead,
                                         rtl::TStream& stream) {
  bool external = false;
  const int32_t rc = ReadOrdinary(transaction, blobNr, offset, length, stream, nullptr, external);
  if (!external) return rc;
  return ExternalBlobRead(transaction, blobNr, offset, length, linkRead, stream);
}

int32_t TkrSegmentedBlobEngine::BlobReadWhole(TkrBaseTransaction* transaction, TkrBlobNr blobNr,
                                              const TkrLinkedBlobLengthEvent& linkLength,
                                              const TkrLinkedBlobReadEvent& linkRead,
                                              rtl::TStream& stream, uint32_t& length) {
  length = 0;
  bool external = false;
  // One access to the root gives both the length and the bytes. File and link BLOBs go to the base
  // class instead.
  const int32_t rc = ReadOrdinary(transaction, blobNr, 0, UINT32_MAX, stream, &length, external);
  if (!external) return rc;
  return TkrBaseBlobEngine::BlobReadWhole(transaction, blobNr, linkLength, linkRead, stream,
                                          length);
}

void krseBlobEngineSegmented_Initialize() {
  krRegisterSubEngine(TkrSegmentedBlobEngine::StaticClassInfo(), krDefaultEngineName);
}

void krseBlobEngineSegmented_Finalize() {
  krUnregisterSubEngine(TkrSegmentedBlobEngine::StaticClassInfo());
}

}  // namespace kr
