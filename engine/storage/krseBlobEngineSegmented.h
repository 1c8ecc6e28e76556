// The segmented BLOB engine ("je3aSpwneng"), the BLOB engine of new tables: every BLOB is
// a small tree of items in a heap. Its root item's reference is the BLOB number and stays
// while the BLOB is written or truncated. Short BLOBs live in the root; longer ones are cut
// into data segments wherever the heap finds room, reached through lists of links that
// carry the cumulative end offset of each child's bytes.
//
// The items and the header section are laid out in krsdSegmentedBlobLayout.h.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/storage/krsdSegmentedBlobLayout.h"
#include "engine/storage/krsrBlobEngineBase.h"
#include "engine/storage/krsrHeapEngineBase.h"

namespace kr {

KR_DECLARE_EXCEPTION(EkrSegmentedBlobEngineException, EkrBaseBlobEngineException);

class TkrSegmentedBlobEngine;

// Keeps the heap's first map block in the engine's header section; data blocks are not
// chained.
class TkrSegmentedBlobHeapHeaderHandler : public TkrHeapHeaderHandler {
  RTL_CLASS(TkrSegmentedBlobHeapHeaderHandler, TkrHeapHeaderHandler)
 public:
  uint16_t HeaderSectionOffset;

  explicit TkrSegmentedBlobHeapHeaderHandler(TkrSegmentedBlobEngine* engine);

  void BlockLinked(TkrBaseTransaction*, TkrBaseFileHeaderAccess*, uint8_t*) override {}
  void BlockUnlinked(TkrBaseTransaction*, TkrBaseFileHeaderAccess*, uint8_t*) override {}
  uint16_t BlockHeaderBytes() override { return krsgBlockHeaderBytes; }
  uint32_t GetHint(TkrBaseFileHeaderAccess* header) override;
  void SetHint(TkrBaseFileHeaderAccess* header, uint32_t value) override;
};

class TkrSegmentedBlobEngine : public TkrBaseBlobEngine {
 public:
  RTL_CLASS_META(TkrSegmentedBlobEngine, TkrBaseBlobEngine, MetaClass)
 public:
  // One link of a list: the child's item reference and the end offset of its bytes.
  struct TLink {
    uint64_t Ref;
    uint32_t End;
  };

  // The 4-byte header section that holds the heap's hint.
  uint16_t HeaderSectionOffset = 0;
  // Created after construction from the descriptor's heap descriptor.
  rtl::Owned<TkrBaseHeapEngine> HeapEngine;

  // A descriptor that is not a TkrHeapBlobDescriptor, or has no heap descriptor, raises
  // 10004. With a transaction the header section is created and zeroed; without one it is
  // looked up.
  TkrSegmentedBlobEngine(const TkrBaseBlobDescriptor* descriptor, TkrBlockAccesses accesses,
                         TkrBaseTransaction* transaction);
  // Creates the header handler and the heap engine.
  void AfterConstruction() override;

  // 10004 unless a TkrHeapBlobDescriptor with a heap descriptor; then the heap's check.
  static void ValidateDescriptor(const TkrBaseBlobDescriptor* descriptor);
  static const rtl::TClassInfo* HeaderHandlerClass();
  // A new handler for this engine (the heap engine takes it).
  virtual TkrHeapHeaderHandler* CreateHeaderHandler();

  void BlobCreate(TkrBaseTransaction* transaction, TkrBlobNr& blobNr) override;
  // A BLOB that fits a block is one item of its bytes, placed where the whole item fits;
  // a longer one is created and written.
  void BlobCreateWith(TkrBaseTransaction* transaction, const void* data, uint32_t length,
                      TkrBlobNr& blobNr) override;
  void LinkBlobCreate(TkrBaseTransaction* transaction, std::string_view tableName,
                      TkrBlobNr targetBlobNr, TkrBlobNr& blobNr) override;
  void FileBlobCreate(TkrBaseTransaction* transaction, std::string_view fileName,
                      TkrBlobNr& blobNr) override;
  void BlobDelete(TkrBaseTransaction* transaction, TkrBlobNr blobNr) override;
  // Deletes an empty BLOB (a kind-0 root) only.
  bool BlobFree(TkrBaseTransaction* transaction, TkrBlobNr blobNr) override;
  // An item of another kind: the result 11896.
  int32_t BlobGetLength(TkrBaseTransaction* transaction, uint32_t& length, TkrBlobNr blobNr,
                        const TkrLinkedBlobLengthEvent& linkLength) override;
  bool BlobGetFileName(TkrBaseTransaction* transaction, std::string& fileName,
                       TkrBlobNr blobNr) override;
  bool BlobGetLink(TkrBaseTransaction* transaction, std::string& tableName, TkrBlobNr blobNr,
                   TkrBlobNr& targetBlobNr) override;
  // An item of another kind: the result 11896.
  int32_t BlobRead(TkrBaseTransaction* transaction, uint32_t offset, TkrBlobNr blobNr,
                   uint32_t length, const TkrLinkedBlobReadEvent& linkRead,
                   rtl::TStream& stream) override;
  // An ordinary BLOB's length and bytes from one read of its root; file and link BLOBs as
  // the base reads them.
  int32_t BlobReadWhole(TkrBaseTransaction* transaction, TkrBlobNr blobNr,
                        const TkrLinkedBlobLengthEvent& linkLength,
                        const TkrLinkedBlobReadEvent& linkRead, rtl::TStream& stream,
                        uint32_t& length) override;
  // File and link BLOBs become empty BLOBs at 0 and refuse other lengths (10502).
  void BlobTruncate(TkrBaseTransaction* transaction, uint32_t newLength, TkrBlobNr blobNr) override;
  // File and link BLOBs refuse with 10502.
  void BlobWrite(TkrBaseTransaction* transaction, uint32_t offset, TkrBlobNr blobNr,
                 uint32_t length, const void* data) override;
  void TransactionDone(TkrBaseTransaction* transaction) override;

 private:
  class TOperation;
  struct TItem;

  // The root of a BLOB, its kind and length checked (11896).
  void ReadRoot(TOperation& op, TItem& root);
  // A child item covering [start, link end), checked: a data segment of that many bytes or
  // a list whose links end in that range, in ascending order, the last at the link's end
  // (11896 otherwise, also below the deepest level a tree may have).
  void ReadChild(TOperation& op, const TLink& link, uint32_t start, int depth, TItem& child,
                 std::vector<TLink>& links);
  // The length of a BLOB whose root is of kind 0, 3, 4 or 5, with a list root's links.
  uint32_t OrdinaryLength(TOperation& op, const TItem& root, std::vector<TLink>& links) const;
  // The links of a list item that starts at start; end: where the last must end, or 0 for
  // any end.
  std::vector<TLink> ParseLinks(TOperation& op, const TItem& item, uint32_t start,
                                uint32_t end) const;

  // An ordinary BLOB's bytes from offset on, at most length of them, written to the stream
  // (its whole length in blobLength when given); external tells a file or link BLOB, of
  // which nothing is read.
  int32_t ReadOrdinary(TkrBaseTransaction* transaction, TkrBlobNr blobNr, uint32_t offset,
                       uint32_t length, rtl::TStream& stream, uint32_t* blobLength, bool& external);
  // Writes [from, to) of the children of a list that starts at start to the stream.
  void ReadLinks(TOperation& op, const std::vector<TLink>& links, uint32_t start, uint32_t from,
                 uint32_t to, int depth, rtl::TStream& stream);
  // New data segments holding the bytes, the first starting at start.
  std::vector<TLink> StoreSegments(TOperation& op, const uint8_t* head, uint32_t headLength,
                                   const uint8_t* tail, uint32_t tailLength, uint32_t start);
  // The links wrapped into new list items, one link to each.
  std::vector<TLink> WrapLinks(TOperation& op, const std::vector<TLink>& links);
  // Writes the data into the children of a list that starts at start; last: the list is on
  // the BLOB's last path and takes the bytes beyond the end. The links are brought up to
  // date; the links this list could not take are returned to be placed after it.
  std::vector<TLink> WriteLinks(TOperation& op, std::vector<TLink>& links, uint32_t start,
                                uint32_t offset, const uint8_t* data, uint32_t length, bool last,
                                int depth);
  // Drops the bytes from newLength on from the children of a list that starts at start.
  void TruncateLinks(TOperation& op, std::vector<TLink>& links, uint32_t start, uint32_t newLength,
                     int depth);
  // Deletes the child and everything below it.
  void DeleteTree(TOperation& op, const TLink& link, uint32_t start, int depth);
  // The root becomes a list of the links, wrapped level by level until they fit its block.
  void SetRootLinks(TOperation& op, TItem& root, std::vector<TLink> links);
  // The list root after its children were cut to newLength, with links left.
  void ShrinkListRoot(TOperation& op, TItem& root, std::vector<TLink> links, uint32_t newLength);

  [[noreturn]] void RaiseCorrupt(TkrBlobNr blobNr) const;

  // The descriptor's heap descriptor, until the heap engine is made.
  TkrBaseHeapDescriptor* heapDescriptor_ = nullptr;
};

// Unit start-up: registers the engine as "je3aSpwneng".
void krseBlobEngineSegmented_Initialize();
void krseBlobEngineSegmented_Finalize();

}  // namespace kr
