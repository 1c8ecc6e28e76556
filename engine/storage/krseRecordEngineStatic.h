// The static record engine: every record in a fixed-size slot of a "KRDH" data block,
// RefNr = block number in the high half, 1-based slot in the low half.
#pragma once

#include <span>

#include "engine/storage/krsdBlockLayout.h"
#include "engine/storage/krsrRecordEngineBase.h"

namespace kr {

KR_DECLARE_EXCEPTION(EkrStaticRecordEngineException, EkrBaseRecordEngineException);

// The header section (krrhXxx) and the data block (krdhXxx) are laid out in
// krsdBlockLayout.h.
struct TkrStaticRecordGeometry {
  uint16_t SlotsPerBlock = 0;
  uint16_t BitmapBytes = 0;
  uint16_t SlotSize = 0;
  uint16_t FirstSlotOffset = 0;
};

// The slots of a block of usable bytes for records of recordLength; false when not one
// slot fits.
bool krStaticRecordGeometry(uint32_t usable, uint32_t recordLength, TkrStaticRecordGeometry& g);

class TkrStaticRecordEngine : public TkrBaseRecordEngine {
  RTL_CLASS_META(TkrStaticRecordEngine, TkrBaseRecordEngine, TkrRecordEngineClassInfo)
 public:
  // With a transaction the header section is made and zeroed (a new table), else it is
  // looked up.
  TkrStaticRecordEngine(TkrBaseRecordDescriptor* descriptor, TkrBlockAccesses blockAccesses,
                        TkrBaseTransaction* transaction);

  // Raises the record file's block size until a record fits a block (15495 when none is
  // large enough).
  static void ValidateDescriptor(TkrDataDictionary& dictionary);

  const TkrStaticRecordGeometry& Geometry() const { return geometry_; }
  uint16_t HeaderSectionOffset() const { return sectionOffset_; }

  void RecordAdd(TkrBaseTransaction* transaction, TkrRefNr& refNr, const uint8_t* record) override;
  // The records stored one after another, each as RecordAdd stores it, with one opening of
  // the header for the whole batch; the block being filled stays at hand until its last
  // free slot is taken. refNrs[i] receives the reference of records[i] once it is stored (a
  // failure leaves the references of the records stored before it set, the others
  // untouched).
  void RecordAddBatch(TkrBaseTransaction* transaction, std::span<const uint8_t* const> records,
                      TkrRefNr* refNrs);
  void RecordDelete(TkrBaseTransaction* transaction, TkrRefNr refNr) override;
  void RecordGetNext(TkrBaseTransaction* transaction, TkrRefNr& refNr, TkrRefNr fromRefNr,
                     uint8_t* record) override;
  void RecordGetPrior(TkrBaseTransaction* transaction, TkrRefNr& refNr, TkrRefNr fromRefNr,
                      uint8_t* record) override;
  void RecordGet(TkrBaseTransaction* transaction, uint8_t* record, TkrRefNr refNr) override;
  void RecordModify(TkrBaseTransaction* transaction, const uint8_t* record, TkrRefNr refNr,
                    uint8_t* oldRecord) override;
  // RecordModify where a record is stored at refNr (true); false, with nothing changed, where
  // refNr names no slot of the file or an empty one.
  bool RecordModifyIfStored(TkrBaseTransaction* transaction, const uint8_t* record, TkrRefNr refNr);
  void RecordCount(TkrBaseTransaction* transaction, uint32_t& count) override;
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
  bool RecoverBlockRecords(const uint8_t* block, uint32_t blockNumber, uint8_t*& record,
                           TkrRecordCallback callback, int32_t argument) override;
  bool RecordVisit(TkrBaseTransaction* transaction, uint8_t** record, TkrRefNr refNr,
                   TkrRecordCallback callback, int32_t argument,
                   TkrBaseFilterEngine* filter) override;
  void RecordIterateAll(TkrBaseTransaction* transaction, TkrIterateCallback callback) override;
  // The last stage warms the record's bytes with the block's first line.
  void PrefetchRecords(TkrRecordsAhead& ahead) override;

 private:
  rtl::Owned<TkrBaseFileHeaderAccess> Header(TkrBaseTransaction* transaction, bool forWrite);
  uint8_t* Section(TkrBaseFileHeaderAccess& header) const { return header.Header + sectionOffset_; }
  void CheckRefNr(TkrBaseTransaction* transaction, TkrRefNr refNr);
  void CheckSlot(TkrRefNr refNr) const;
  void CheckBlockNumber(TkrBaseTransaction* transaction, uint32_t block);
  // The data block of refNr for a read and its checks: the image the thread's walk holds
  // when it holds it (see krsrHeldBlocks.h), else read into block and kept by the walk when
  // one is open. The bytes stay valid while block holds them, else until the walk's next
  // read of a data block.
  uint8_t* ReadHeldDataBlock(TkrBaseTransaction* transaction, TkrRefNr refNr, TkrBlockGuard& block);
  // numberChecked: the caller checked the block's number (CheckRefNr), which asks the
  // block cache under its padlock. warm: the bytes the caller reads next (see TkrWarmRange).
  uint8_t* ReadDataBlock(TkrBaseTransaction* transaction, uint32_t block, bool forWrite,
                         TkrBlockReleaser& releaser, bool numberChecked = false,
                         TkrWarmRange warm = {});
  [[noreturn]] void RaiseInvalidBlock(uint32_t block) const;
  uint8_t* NewDataBlock(TkrBaseTransaction* transaction, TkrBaseFileHeaderAccess& header,
                        uint32_t& number, TkrBlockReleaser& releaser);
  uint8_t* Slot(uint8_t* block, uint32_t slot) const {
    return block + geometry_.FirstSlotOffset + (slot - 1) * geometry_.SlotSize;
  }
  [[noreturn]] void RaiseDeleted(TkrRefNr refNr) const;
  void FindWalk(TkrBaseTransaction* transaction, TkrRefNr& refNr, uint8_t*& record,
                TkrRecordCallback callback, int32_t argument, TkrBaseFilterEngine* filter,
                bool backwards);
  void StepWalk(TkrBaseTransaction* transaction, TkrRefNr& refNr, TkrRefNr fromRefNr,
                uint8_t* record, bool backwards);

  uint16_t sectionOffset_ = 0;
  TkrStaticRecordGeometry geometry_;
  bool v1File_ = false;
};

// RecordAddBatch of the static engine; any other engine adds the records one by one.
void krRecordAddBatch(TkrBaseRecordEngine& engine, TkrBaseTransaction* transaction,
                      std::span<const uint8_t* const> records, TkrRefNr* refNrs);

// RecordModifyIfStored of the static engine; any other engine answers false (nothing changed).
bool krRecordModifyIfStored(TkrBaseRecordEngine& engine, TkrBaseTransaction* transaction,
                            const uint8_t* record, TkrRefNr refNr);

void krseRecordEngineStatic_Initialize();
void krseRecordEngineStatic_Finalize();

}  // namespace kr
