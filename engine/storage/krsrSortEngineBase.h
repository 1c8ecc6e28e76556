// The base of the sort engines: the rows' dictionary with the sort index as its only
// index, the record lengths and the key engine of the sort order. The server engine's
// merge sort implements the operations.
#pragma once

#include <cstdint>

#include "engine/dictionary/krsdDataDictionary.h"
#include "engine/dictionary/krsdKeyEngineBase.h"
#include "engine/storage/krsrTypes.h"
#include "platform/vendor/krllObjects.h"

namespace kr {

KR_DECLARE_EXCEPTION(EkrBaseSortEngineException, EkrServerException);

class TkrAbstractDatabase;
class TkrIndexDescriptor;

// Called for each row of a sorted iteration; a non-zero result ends the iteration with it.
using TkrSortIterateCallback = int32_t (*)(void* argument, uint8_t* record);

class TkrBaseSortEngine : public TkrObject {
  RTL_CLASS(TkrBaseSortEngine, TkrObject)
 public:
  // Copies rows into the row dictionary without its indices (and a second copy kept as
  // the plain row dictionary), adds a copy of the sort index as the only index, takes
  // the record length from rows (rounded up to 16 for the buffers) and creates the key
  // engine of the sort index.
  TkrBaseSortEngine(TkrAbstractDatabase* database, TkrIndexDescriptor* sortIndex,
                    const TkrDataDictionary& rows);
  ~TkrBaseSortEngine() override;

  TkrAbstractDatabase* Database() const { return database_; }
  TkrDataDictionary& RowDictionary() const { return *rowDictionary_; }
  TkrDataDictionary& PlainRowDictionary() const { return *plainRowDictionary_; }
  int32_t RecordLength() const { return recordLength_; }
  int32_t BufferRecordLength() const { return bufferRecordLength_; }
  TkrBaseKeyEngine& KeyEngine() const { return *keyEngine_; }

  // The next row in sort order into the buffer; 8706 after the last.
  virtual int32_t Get(uint8_t* record) = 0;
  virtual int32_t Put(const uint8_t* record) = 0;
  // Sorted iteration, telling whether each row starts a new key.
  virtual int32_t IterateKeyGroups(uint8_t*& record, bool& newKey, void* argument,
                                   TkrSortIterateCallback callback) = 0;
  virtual int32_t Iterate(uint8_t*& record, void* argument, TkrSortIterateCallback callback) = 0;

 private:
  TkrAbstractDatabase* database_;
  rtl::Owned<TkrDataDictionary> rowDictionary_;
  rtl::Owned<TkrDataDictionary> plainRowDictionary_;
  int32_t recordLength_ = 0;
  int32_t bufferRecordLength_ = 0;
  rtl::Owned<TkrBaseKeyEngine> keyEngine_;
};

}  // namespace kr
