// The variable record engine: every record is one item of a heap, passed through a record
// compression engine, so that a record takes only the bytes it needs. RefNr = the item's
// block number in the high half and its segment number in the low half. A record that
// outgrows its block leaves a forward item in its place, so its RefNr never changes.
//
// The header section (krvhXxx), the heap data blocks' prefix (krvdXxx) and the record item
// (krviXxx) are laid out in krsdBlockLayout.h.
#pragma once

#include <memory>
#include <vector>

#include "engine/storage/krsdBlockLayout.h"
#include "engine/storage/krsrHeapEngineBase.h"
#include "engine/storage/krsrRecordCompressionEngineBase.h"
#include "engine/storage/krsrRecordEngineBase.h"

namespace kr {

KR_DECLARE_EXCEPTION(EkrVariableRecordEngineException, EkrBaseRecordEngineException);

class TkrVariableRecordEngine;

// Keeps the heap's hint in the engine's header section and chains the heap's data blocks
// through the 8 bytes after their block header.
class TkrVariableRecordHeapHeaderHandler : public TkrHeapHeaderHandler {
  RTL_CLASS(TkrVariableRecordHeapHeaderHandler, TkrHeapHeaderHandler)
 public:
  uint16_t HeaderSectionOffset;

  explicit TkrVariableRecordHeapHeaderHandler(TkrVariableRecordEngine* owner);

  // Appends the block at the end of the chain.
  void BlockLinked(TkrBaseTransaction* transaction, TkrBaseFileHeaderAccess* header,
                   uint8_t* block) override;
  // Joins the block's neighbours.
  void BlockUnlinked(TkrBaseTransaction* transaction, TkrBaseFileHeaderAccess* header,
                     uint8_t* block) override;
  uint16_t BlockHeaderBytes() override { return krvdPrefixSize; }
  uint32_t GetHint(TkrBaseFileHeaderAccess* header) override;
  void SetHint(TkrBaseFileHeaderAccess* header, uint32_t value) override;

 private:
  // A neighbour in the chain, read for write (8962 when it does not link back to block).
  uint8_t* Neighbour(TkrBaseTransaction* transaction, uint32_t number, uint32_t linkOffset,
                     uint32_t block, TkrBlockReleaser& releaser);
  TkrBlockAccess* blockAccess_;
};

class TkrVariableRecordEngine : public TkrBaseRecordEngine {
  RTL_CLASS_META(TkrVariableRecordEngine, TkrBaseRecordEngine, TkrRecordEngineClassInfo)
 public:
  // The descriptor must be a heap record descriptor with a heap descriptor (10004). With a
  // transaction the header section is made and zeroed (a new table), else it is looked up.
  TkrVariableRecordEngine(TkrBaseRecordDescriptor* descriptor, TkrBlockAccesses blockAccesses,
                          TkrBaseTransaction* transaction);
  // Creates the header handler, the heap engine and the compression engine.
  void AfterConstruction() override;

  // Checks the heap descriptors and raises the record file's block size until a record
  // fits one heap item (15495 when no block size is large enough).
  static void ValidateDescriptor(TkrDataDictionary& dictionary);
  static const rtl::TClassInfo* HeaderHandlerClass() {
    return TkrVariableRecordHeapHeaderHandler::StaticClassInfo();
  }
  virtual rtl::Owned<TkrHeapHeaderHandler> CreateHeaderHandler();

  uint16_t HeaderSectionOffset() const { return sectionOffset_; }
  TkrBaseHeapEngine& HeapEngine() const { return *heap_; }
  TkrBaseRecordCompressionEngine& CompressionEngine() const { return *compression_; }

  void RecordAdd(TkrBaseTransaction* transaction, TkrRefNr& refNr, const uint8_t* record) override;
  void RecordDelete(TkrBaseTransaction* transaction, TkrRefNr refNr) override;
  void RecordGetNext(TkrBaseTransaction* transaction, TkrRefNr& refNr, TkrRefNr fromRefNr,
                     uint8_t* record) override;
  void RecordGetPrior(TkrBaseTransaction* transaction, TkrRefNr& refNr, TkrRefNr fromRefNr,
                      uint8_t* record) override;
  void RecordGet(TkrBaseTransaction* transaction, uint8_t* record, TkrRefNr refNr) override;
  void RecordModify(TkrBaseTransaction* transaction, const uint8_t* record, TkrRefNr refNr,
                    uint8_t* oldRecord) override;
  void RecordCount(TkrBaseTransaction* transaction, uint32_t& count) override;
  // The record handed to the callback is a copy in a buffer of the engine (or the caller's
  // buffer), valid during the call.
  void RecordFindFirst(TkrBaseTransaction* transaction, TkrRefNr& refNr, uint8_t*& record,
                       TkrRecordCallback callback, int32_t argument,
                       TkrBaseFilterEngine* filter) override;
  void RecordFindLast(TkrBaseTransaction* transaction, TkrRefNr& refNr, uint8_t*& record,
                      TkrRecordCallback callback, int32_t argument,
                      TkrBaseFilterEngine* filter) override;
  int32_t RecNoGet(TkrBaseTransaction* transaction, TkrRefNr refNr, uint32_t& recNo,
                   TkrBaseFilterEngine* filter, bool flipOrder) override;
  int32_t RecNoSet(TkrBaseTransaction* transaction, uint32_t recNo, TkrRefNr& refNr,
                   TkrBaseFilterEngine* filter, bool flipOrder) override;
  uint32_t DataBlockOwnerID() override;
  // Records that do not decode are passed over; a damaged block gives what was read
  // before the damage.
  bool RecoverBlockRecords(const uint8_t* block, uint32_t blockNumber, uint8_t*& record,
                           TkrRecordCallback callback, int32_t argument) override;
  bool RecordVisit(TkrBaseTransaction* transaction, uint8_t** record, TkrRefNr refNr,
                   TkrRecordCallback callback, int32_t argument,
                   TkrBaseFilterEngine* filter) override;
  // 12289: not offered.
  void RecordIterateAll(TkrBaseTransaction* transaction, TkrIterateCallback callback) override;
  void TransactionDone(TkrBaseTransaction* transaction) override;

 private:
  class TBuffer;
  struct TItem;
  struct TWalk;

  rtl::Owned<TkrBaseFileHeaderAccess> Header(TkrBaseTransaction* transaction, bool forWrite);
  // The item a record turns into, built in the engine's image buffer.
  TItem BuildItem(const uint8_t* record);
  // The record an item holds (not a forward item), copied or decoded into record.
  void DecodeItem(const uint8_t* item, uint16_t length, uint8_t* record, TkrRefNr refNr);
  // The record at refNr into record, following its forward item.
  void ReadRecord(TkrBaseTransaction* transaction, const uint8_t* item, uint16_t length,
                  uint8_t* record, TkrRefNr refNr);
  // The item at refNr; a moved body raises 15412.
  uint8_t* RecordItem(TkrBaseTransaction* transaction, bool forWrite, TkrRefNr refNr,
                      uint16_t& length, TkrBlockGuard& block);
  // The moved body a forward item names (8962 when it names none).
  uint8_t* Body(TkrBaseTransaction* transaction, bool forWrite, uint64_t target, uint16_t& length,
                TkrBlockGuard& block, TkrRefNr refNr);
  // Deletes the moved body a forward item names, and any forward chain behind it.
  void DeleteBody(TkrBaseTransaction* transaction, const uint8_t* forward, uint16_t length,
                  TkrRefNr refNr);
  [[noreturn]] void RaiseDamaged(TkrRefNr refNr, const char* what) const;
  [[noreturn]] void RaiseMovedBody(TkrRefNr refNr) const;
  // The record a walk hands to its callback: copied into the caller's buffer when there is
  // one, else the copy itself, whose address record receives.
  uint8_t* HandOut(uint8_t* copy, uint8_t* buffer, uint8_t*& record) const;
  // The section's first data block, or its last one.
  uint32_t FirstBlock(TkrBaseTransaction* transaction, bool backwards);
  void FindWalk(TkrBaseTransaction* transaction, TkrRefNr& refNr, uint8_t*& record,
                TkrRecordCallback callback, int32_t argument, TkrBaseFilterEngine* filter,
                bool backwards);
  void StepWalk(TkrBaseTransaction* transaction, TkrRefNr& refNr, TkrRefNr fromRefNr,
                uint8_t* record, bool backwards);

  uint16_t sectionOffset_ = 0;
  // The buffers of the records a call materialises (max(record length, 9) bytes each),
  // kept for reuse; used by one thread at a time, as the engine is.
  std::vector<std::unique_ptr<uint8_t[]>> pool_;
  uint16_t bufferSize_;
  // The compressed image of the record being written.
  std::vector<uint8_t> image_;
  // Records shorter than 9 bytes are stored with padding up to 9.
  uint16_t paddingLength_;
  std::vector<uint8_t> padding_;
  rtl::Owned<TkrBaseHeapEngine> heap_;
  rtl::Owned<TkrBaseRecordCompressionEngine> compression_;
  TkrHeapRecordDescriptor* descriptor_;
};

void krseRecordEngineVariable_Initialize();
void krseRecordEngineVariable_Finalize();

}  // namespace kr
