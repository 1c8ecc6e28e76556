// The record engines: the records of one table, each known by its 64-bit RefNr (0 = no
// record).
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "engine/dictionary/krsdStorageDescriptors.h"
#include "engine/storage/krsrBufferManager.h"
#include "engine/storage/krsrSubEngineBase.h"

namespace kr {

KR_DECLARE_EXCEPTION(EkrBaseRecordEngineException, EkrBaseSubEngineException);

class TkrBaseRecordEngine;
class TkrBaseFilterEngine;
class TkrDataDictionary;

using TkrRefNr = uint64_t;
constexpr TkrRefNr krMakeRefNr(uint32_t block, uint32_t slot) {
  return static_cast<uint64_t>(block) << 32 | slot;
}
constexpr uint32_t krRefNrBlock(TkrRefNr refNr) {
  return static_cast<uint32_t>(refNr >> 32);
}
constexpr uint32_t krRefNrSlot(TkrRefNr refNr) {
  return static_cast<uint32_t>(refNr);
}

// Called for a record of a walk: True takes the record and ends the walk. The record lies
// in a block the engine holds and may be used only during the call.
struct TkrRecordCallback {
  void* Object = nullptr;
  bool (*Method)(void* object, int32_t argument, uint8_t* record, TkrRefNr refNr) = nullptr;
  bool operator()(int32_t argument, uint8_t* record, TkrRefNr refNr) const {
    return Method(Object, argument, record, refNr);
  }
};

// The records a reader is to read in its next steps, for warming the processor's caches
// (PrefetchRecords, krsrBlockPrefetch.h): Ahead[s] the record read kDistance[s] steps from
// now (0 when not known), warmed for stage s of its block's access; Blocks[s] the block stage
// s warmed last, which it does not warm again while the reader stays in it.
struct TkrRecordsAhead {
  static constexpr int32_t kStages = 5;
  static constexpr int32_t kDistance[kStages] = {8, 6, 4, 2, 1};
  TkrRefNr Ahead[kStages] = {};
  uint32_t Blocks[kStages] = {};
  // The block of the record the reader read last: a reader that stays in it (records read
  // in their storage order, which the processor's own prefetch serves) warms nothing.
  uint32_t Reading = 0;
};

// Called for every record of RecordIterateAll; a non-zero engine error code ends it.
struct TkrIterateCallback {
  void* Object = nullptr;
  int32_t (*Method)(void* object, uint8_t* record) = nullptr;
  int32_t operator()(uint8_t* record) const { return Method(Object, record); }
};

// The table's block accesses, indexed by file number.
using TkrBlockAccesses = std::span<TkrBlockAccess* const>;

// Metaclass of the record engines: the constructor Create(Descriptor, BlockAccesses,
// Transaction) and the class procedure ValidateDescriptor(Dictionary).
struct TkrRecordEngineClassInfo : TkrSubEngineClassInfo {
  TkrBaseRecordEngine* (*create)(TkrBaseRecordDescriptor*, TkrBlockAccesses, TkrBaseTransaction*);
  void (*validateDescriptor)(TkrDataDictionary&);

  template <class Cls>
  TkrRecordEngineClassInfo(const char* n, const rtl::TClassInfo* p, Cls* c)
      : TkrSubEngineClassInfo(n, p, c),
        create([](TkrBaseRecordDescriptor* d, TkrBlockAccesses a,
                  TkrBaseTransaction* t) -> TkrBaseRecordEngine* {
          if constexpr (std::is_abstract_v<Cls>) {
            rtl::AssertFailed("krsrRecordEngineBase", "abstract record engine class", __LINE__);
          } else {
            return rtl::Create<Cls>(d, a, t);
          }
        }),
        validateDescriptor(&Cls::ValidateDescriptor) {}

  TkrBaseRecordEngine* Create(TkrBaseRecordDescriptor* d, TkrBlockAccesses a,
                              TkrBaseTransaction* t) const {
    return create(d, a, t);
  }
  void ValidateDescriptor(TkrDataDictionary& dictionary) const { validateDescriptor(dictionary); }
};
using TkrRecordEngineClass = const TkrRecordEngineClassInfo*;

class TkrBaseRecordEngine : public TkrBaseSubEngine {
  RTL_CLASS_META(TkrBaseRecordEngine, TkrBaseSubEngine, TkrRecordEngineClassInfo)
 public:
  TkrBlockAccess* BlockAccess;  // not owned
  uint16_t RecordLength;

  TkrBaseRecordEngine(TkrBaseRecordDescriptor* descriptor, TkrBlockAccesses blockAccesses,
                      TkrBaseTransaction* transaction);

  static TkrSubEngineRegistry& EngineRegistry();
  // The engine the record descriptor names checks the dictionary (15503 when none is
  // registered under that name).
  static void ValidateDictionary(const TkrBaseTableDescriptor& dictionary);
  static void ValidateDescriptor(TkrDataDictionary& /*dictionary*/) {}

  // Null for a null descriptor; 15503 for an unregistered engine name.
  static rtl::Owned<TkrBaseRecordEngine> CreateForDescriptor(TkrBaseRecordDescriptor* descriptor,
                                                             TkrBlockAccesses blockAccesses,
                                                             TkrBaseTransaction* transaction);
  static rtl::Owned<TkrBaseRecordEngine> CreateForDictionary(
      const TkrBaseTableDescriptor& dictionary, TkrBlockAccesses blockAccesses,
      TkrBaseTransaction* transaction);

  virtual void RecordAdd(TkrBaseTransaction* transaction, TkrRefNr& refNr,
                         const uint8_t* record) = 0;
  virtual void RecordDelete(TkrBaseTransaction* transaction, TkrRefNr refNr) = 0;
  virtual void RecordGetNext(TkrBaseTransaction* transaction, TkrRefNr& refNr, TkrRefNr fromRefNr,
                             uint8_t* record) = 0;
  virtual void RecordGetPrior(TkrBaseTransaction* transaction, TkrRefNr& refNr, TkrRefNr fromRefNr,
                              uint8_t* record) = 0;
  virtual void RecordGet(TkrBaseTransaction* transaction, uint8_t* record, TkrRefNr refNr) = 0;
  virtual void RecordModify(TkrBaseTransaction* transaction, const uint8_t* record, TkrRefNr refNr,
                            uint8_t* oldRecord) = 0;
  virtual void RecordCount(TkrBaseTransaction* transaction, uint32_t& count) = 0;
  // record: a buffer address receives a copy, a null pointer the address in the block.
  virtual void RecordFindFirst(TkrBaseTransaction* transaction, TkrRefNr& refNr, uint8_t*& record,
                               TkrRecordCallback callback, int32_t argument,
                               TkrBaseFilterEngine* filter) = 0;
  virtual void RecordFindLast(TkrBaseTransaction* transaction, TkrRefNr& refNr, uint8_t*& record,
                              TkrRecordCallback callback, int32_t argument,
                              TkrBaseFilterEngine* filter) = 0;
  virtual int32_t RecNoGet(TkrBaseTransaction* transaction, TkrRefNr refNr, uint32_t& recNo,
                           TkrBaseFilterEngine* filter, bool flipOrder) = 0;
  virtual int32_t RecNoSet(TkrBaseTransaction* transaction, uint32_t recNo, TkrRefNr& refNr,
                           TkrBaseFilterEngine* filter, bool flipOrder) = 0;
  virtual uint32_t DataBlockOwnerID() = 0;
  virtual bool RecoverBlockRecords(const uint8_t* block, uint32_t blockNumber, uint8_t*& record,
                                   TkrRecordCallback callback, int32_t argument) = 0;
  virtual bool RecordVisit(TkrBaseTransaction* transaction, uint8_t** record, TkrRefNr refNr,
                           TkrRecordCallback callback, int32_t argument,
                           TkrBaseFilterEngine* filter) = 0;
  virtual void RecordIterateAll(TkrBaseTransaction* transaction, TkrIterateCallback callback) = 0;
  virtual void TransactionDone(TkrBaseTransaction* /*transaction*/) {}
  // Warms the processor's caches for the records ahead: changes nothing any read gives.
  // The base does nothing.
  virtual void PrefetchRecords(TkrRecordsAhead& /*ahead*/) {}

 protected:
  // Raises the block size code of the record file's descriptor to the smallest code whose
  // block holds bytes (never lowers it); false when no block size is large enough.
  static bool FitBlockSize(TkrDataDictionary& dictionary, int64_t bytes);
  // A record passes an absent or inactive filter, else when the filter matches it.
  static bool RecordPasses(TkrBaseFilterEngine* filter, const uint8_t* record);
  static bool FilterActive(TkrBaseFilterEngine* filter);

  // A buffer of the record length.
  std::vector<uint8_t> scratch_;
};

void krsrRecordEngineBase_Initialize();
void krsrRecordEngineBase_Finalize();

}  // namespace kr
