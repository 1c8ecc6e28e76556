/*
 * Reorders a table's records physically in two passes over the same table. The first feeds each
 * record to a sort engine; the second overwrites the stored records with what the engine hands
 * back in sorted order. Reference numbers stay where they are and only contents move, so a table
 * with an index keyed by contents is refused.
 */
#include "engine/dictionary/krsdIndexDescriptor.h"
#include "engine/server/krsrServerCursor.h"
#include "engine/server/krsrServerEngine.h"
#include "engine/server/krsrServerTableCursorFrame.h"
#include "engine/storage/krsrIndexEngineBase.h"
#include "engine/storage/krsrRecordEngineBase.h"
#include "engine/storage/krsrSortEngineBase.h"

namespace kr {

namespace {

// Whether a record rewritten in place would leave a key of the table's indices stale: any
// index keyed by record contents (the sequential index is keyed by reference number only).
bool HasContentIndex(const TkrDataDictionary& dictionary) {
  const TkrMainIndicesDescriptor* indices = dictionary.IndicesDescriptor();
  if (!indices) return false;
  for (int32_t i = 0; i < indices->IndexCount(); ++i)
    if (!indices->Index(i)->KeyDescriptor()->InheritsFrom(TkrRefKeyDescriptor::StaticClassInfo()))
      return true;
  return false;
}

bool PutRecord(void* engine, void*, uint8_t* record, int64_t) {
  // The bool result has no room for an error code, so a failure leaves as an exception, which the
  // Guard around the iteration turns into a return code.
  if (const int32_t rc = static_cast<TkrBaseSortEngine*>(engine)->Put(record))
    throw EkrServerEngineException(rc);
  return false;
}

int32_t GetRecord(void* engine, uint8_t* record) {
  return static_cast<TkrBaseSortEngine*>(engine)->Get(record);
}

}  // namespace

int32_t TkrServerTableCursor::SortRecords(TkrIndexDescriptor* sortDescriptor) {
  if (!sortDescriptor)
    return krSetThreadError(krErrInvalidParameter, krErrorCodeText(krErrInvalidParameter));
  if (!InRecordOrder() || HasContentIndex(*GetDictionary()))
    return krSetThreadError(krErrNotApplicable, krErrorCodeText(krErrNotApplicable));
  if (!gkrSortEngineClass || !gkrSortEngineClass->create) return krNotSupported();
  rtl::Owned<TkrBaseSortEngine> engine;
  int32_t rc = Guard([&] {
    engine.reset(gkrSortEngineClass->create(ServerDatabase(), sortDescriptor, *GetDictionary()));
    return 0;
  });
  if (rc != 0) return rc;

  TkrCursorWriteFrame collect(*this, false);
  rc = collect.Begin(true);
  if (rc != 0) return rc;
  // End commits this pass on 0 and rolls it back otherwise, so the rewrite starts in a transaction
  // of its own.
  rc = collect.End(Guard([&] {
    IterateRecords(recordBuffer_, false, {}, {engine.get(), &PutRecord}, nullptr);
    return 0;
  }));
  if (rc != 0) return rc;

  TkrCursorWriteFrame rewrite(*this, false);
  rc = rewrite.Begin(true);
  if (rc != 0) return rc;
  // If five records were collected but four rewritten, the engine still holds one: the error makes
  // End roll back the whole rewrite.
  rc = rewrite.End(Guard([&]() -> int32_t {
    table_->RecordEngine->RecordIterateAll(Transaction(), {engine.get(), &GetRecord});
    // Every record put must have found its place.
    if (engine->Get(nullptr) != krErrEof)
      return krSetThreadError(krErrNoErrorCode, krErrorCodeText(krErrNoErrorCode));
    return 0;
  }));
  if (rc != 0) return rc;
  // The old position's reference number may now hold another record's contents.
  return InternalSetToBegin();
}

}  // namespace kr
