#include "engine/storage/krsrSortEngineBase.h"

#include "engine/dictionary/krsdFieldsDescriptor.h"
#include "engine/dictionary/krsdIndexDescriptor.h"

namespace kr {

TkrSortEngineClass gkrSortEngineClass = nullptr;

namespace {

constexpr const char* kUnit = "krsrSortEngineBase";

// Without any index descriptor: a table is made from the plain copy, and a table's indices
// descriptor must hold at least one index.
rtl::Owned<TkrDataDictionary> CopyWithoutIndices(const TkrDataDictionary& rows) {
  auto copy = rtl::MakeOwned<TkrDataDictionary>();
  copy->Assign(&rows);
  if (copy->IndicesDescriptor()) copy->RemoveIndicesDescriptor();
  return copy;
}

}  // namespace

TkrBaseSortEngine::TkrBaseSortEngine(TkrAbstractDatabase* database, TkrIndexDescriptor* sortIndex,
                                     const TkrDataDictionary& rows)
    : database_(database) {
  RTL_ASSERT(kUnit, sortIndex != nullptr);
  rowDictionary_ = CopyWithoutIndices(rows);
  plainRowDictionary_ = CopyWithoutIndices(rows);
  rowDictionary_->EnsureIndicesDescriptor()->AddIndexFrom(sortIndex);
  recordLength_ = rows.FieldsDescriptor()->GetRecordLength();
  bufferRecordLength_ = (recordLength_ + 15) & ~15;
  keyEngine_.reset(TkrBaseKeyEngine::CreateForDescriptor(
      rowDictionary_->IndicesDescriptor()->Index(0)->KeyDescriptor()));
}

TkrBaseSortEngine::~TkrBaseSortEngine() = default;

}  // namespace kr
