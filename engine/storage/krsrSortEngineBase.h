// The base of the sort engines: the rows' dictionary with the sort index as its only
// index, the record lengths and the key engine of the sort order. The server engine's
// merge sort implements the operations.
#pragma once

#include <cstdint>
#include <type_traits>

#include "engine/dictionary/krsdDataDictionary.h"
#include "engine/dictionary/krsdKeyEngineBase.h"
#include "engine/storage/krsrTypes.h"
#include "platform/vendor/krllObjects.h"

namespace kr {

KR_DECLARE_EXCEPTION(EkrBaseSortEngineException, EkrServerException);

class TkrAbstractDatabase;
class TkrIndexDescriptor;
class TkrBaseSortEngine;

// Called for each row of a sorted iteration with the caller's user data and argument; an
// answer of 1 stops the iteration, any other goes on.
using TkrSortIterateCallback = int32_t (*)(void* userData, void* argument, uint8_t* record);

// Metaclass: the virtual constructor (database, sort index, rows' dictionary).
struct TkrSortEngineClassInfo : rtl::TClassInfo {
  TkrBaseSortEngine* (*create)(TkrAbstractDatabase* database, TkrIndexDescriptor* sortIndex,
                               const TkrDataDictionary& rows) = nullptr;

  template <class Cls>
  TkrSortEngineClassInfo(const char* n, const rtl::TClassInfo* p, Cls*) : rtl::TClassInfo(n, p) {
    if constexpr (!std::is_abstract_v<Cls>)
      create = [](TkrAbstractDatabase* database, TkrIndexDescriptor* sortIndex,
                  const TkrDataDictionary& rows) -> TkrBaseSortEngine* {
        return rtl::Create<Cls>(database, sortIndex, rows);
      };
  }
};
using TkrSortEngineClass = const TkrSortEngineClassInfo*;

class TkrBaseSortEngine : public TkrObject {
 public:
  using MetaClass = TkrSortEngineClassInfo;
  RTL_CLASS_META(TkrBaseSortEngine, TkrObject, MetaClass)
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

  // Adds a row (record length bytes); an error code.
  virtual int32_t Put(const uint8_t* record) = 0;
  // The next row in sort order into the buffer (nothing copied when it is null); 8706
  // after the last, and again on every further call.
  virtual int32_t Get(uint8_t* record) = 0;
  // Sorted iteration of the rows left. A record pointer that is not null on entry receives
  // a copy of each row; a null one is set to the engine's own copy, valid until the next
  // row. Each row goes to the callback; newKey, when given, tells whether the row's key
  // differs from the previous row's. True when at least one row was delivered and the
  // callback never stopped the walk.
  virtual bool IterateKeyGroups(uint8_t*& record, bool* newKey, void* argument,
                                TkrSortIterateCallback callback, void* userData) = 0;
  // As IterateKeyGroups, but one call delivers one key group: the walk stops before the
  // first row whose key differs from the previous row's (that row stays for the next call).
  virtual bool Iterate(uint8_t*& record, void* argument, TkrSortIterateCallback callback,
                       void* userData) = 0;

 private:
  TkrAbstractDatabase* database_;
  rtl::Owned<TkrDataDictionary> rowDictionary_;
  rtl::Owned<TkrDataDictionary> plainRowDictionary_;
  int32_t recordLength_ = 0;
  int32_t bufferRecordLength_ = 0;
  rtl::Owned<TkrBaseKeyEngine> keyEngine_;
};

// The class of the sort engines the server makes (a table cursor's record sort); null until
// a sort engine unit installs its class at start-up.
extern TkrSortEngineClass gkrSortEngineClass;

}  // namespace kr
