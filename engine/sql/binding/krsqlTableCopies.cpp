// The table proxy's copies for query results: DISTINCT, TOP with START, renamed columns,
// sorted copies, the duplicate test and the copies that store a result as a table.
#include <algorithm>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/dictionary/krsdDataDictionary.h"
#include "engine/dictionary/krsdFieldsDescriptor.h"
#include "engine/dictionary/krsdIndexDescriptor.h"
#include "engine/dictionary/krsrAbstractSession.h"
#include "engine/server/krsrServerCursor.h"
#include "engine/server/krsrServerDatabase.h"
#include "engine/sql/binding/krsqlDatabaseProxy.h"
#include "engine/sql/binding/krsqlFieldDefs.h"
#include "engine/sql/binding/krsqlRecordCopier.h"
#include "engine/sql/binding/krsqlTableProxy.h"
#include "engine/sql/expressions/krsqlValues.h"
#include "engine/storage/krsrDataDictionary.h"
#include "engine/storage/krsrTimeoutHandling.h"
#include "platform/os/Collation.h"

namespace kr {

namespace {

// The most fields a sorted copy's index takes.
constexpr size_t kMaxSortFields = 64;

bool IsOrderable(TkrFieldType type) {
  return type != krtBlob && type != krtBlobMemo && type != krtBlobGraphic &&
         type != krtBlobWideMemo;
}

// Two values of one column are the same row value: equal, or both Null when nulls are equal.
bool SameValue(const rtl::Variant& a, const rtl::Variant& b, bool nullsEqual, uint32_t localeId,
               uint32_t flags) {
  if (a.IsNull() || b.IsNull()) return nullsEqual && a.IsNull() && b.IsNull();
  return krSqlCompareVariantValues(a, b, localeId, flags) == 1;
}

// Finds the rows of an ordered walk that repeat an earlier row. The order brings rows together
// that are equal when text case is ignored, but may leave rows that differ only in case
// interleaved ("a", "A", "a"): each row is compared with every different row of its run of
// rows equal ignoring case, not with its predecessor alone.
class TRepeatedRows {
 public:
  TRepeatedRows(TkrSqlTableProxy& table, bool caseSensitive, bool nullsEqual)
      : table_(table), caseSensitive_(caseSensitive), nullsEqual_(nullsEqual) {}

  // Whether the table's current row repeats a row before it; the row is remembered.
  bool Repeated() {
    current_.resize(size_t(table_.FieldCount()));
    for (int32_t i = 0; i < table_.FieldCount(); ++i)
      table_.GetField(i)->GetValue(nullptr, current_[size_t(i)]);
    if (run_.empty() || !Same(current_, run_.back(), false)) run_.clear();
    for (const std::vector<rtl::Variant>& row : run_)
      if (Same(current_, row, caseSensitive_)) return true;
    run_.push_back(current_);
    return false;
  }

 private:
  bool Same(const std::vector<rtl::Variant>& a, const std::vector<rtl::Variant>& b,
            bool withCase) const {
    for (size_t i = 0; i < a.size(); ++i)
      if (!SameValue(a[i], b[i], nullsEqual_, withCase ? 0 : kSqlDefaultLocaleId,
                     withCase ? 0 : os::NORM_IGNORECASE))
        return false;
    return true;
  }

  TkrSqlTableProxy& table_;
  bool caseSensitive_;
  bool nullsEqual_;
  std::vector<rtl::Variant> current_;
  // The different rows since the last row that differed ignoring case, the newest last.
  std::vector<std::vector<rtl::Variant>> run_;
};

// A copier from every field of source to the same field of target.
void PairAllFields(TkrSqlTableProxy& source, TkrSqlTableProxy& target, TkrSqlRecordCopier& copier) {
  for (int32_t i = 0; i < source.FieldCount(); ++i)
    copier.AddField(source.GetField(i), target.GetField(i));
}

void OrderOnAllFields(TkrSqlTableProxy& table, TkrSqlContext* context, bool caseSensitive,
                      bool allowLargeObjects) {
  if (const int32_t rc = table.AddBuiltIndex(context, krSqlBuildIndexOnAllFields, &table, nullptr,
                                             nullptr, caseSensitive, allowLargeObjects))
    throw EkrSqlTableProxyException(rc);
}

constexpr std::string_view kSequentialIndex = "Sequential Access Index";

// The name a stored copy is built under before it takes its place.
std::string WorkName(TkrSqlDatabaseProxy& database, const std::string& name) {
  for (int i = 0;; ++i) {
    std::string work = name + "$copy" + (i ? std::to_string(i) : "");
    if (!database.TableExists(work, "")) return work;
  }
}

}  // namespace

TkrSqlTableProxy* TkrSqlTableProxy::CopyDistinct(TkrSqlContext* context, TkrSqlNode* owner,
                                                 bool alreadyOrdered, bool allowLargeObjects,
                                                 bool copyBlobsByValue, bool caseSensitive) {
  if (!alreadyOrdered) OrderOnAllFields(*this, context, caseSensitive, allowLargeObjects);
  rtl::Owned<TkrSqlTableProxy> result(databaseProxy_->CreateTempTable(owner, *GetFieldDefs()));
  TkrSqlRecordCopier copier(copyBlobsByValue);
  PairAllFields(*this, *result, copier);
  krSqlFillInTransaction(*databaseProxy_, [&] {
    struct TWalk {
      TkrSqlTableProxy* Result;
      TkrSqlRecordCopier* Copier;
      TRepeatedRows Rows;
      static bool Step(void* object, void*) {
        auto* walk = static_cast<TWalk*>(object);
        if (!walk->Rows.Repeated()) {
          walk->Result->InitRecord();
          walk->Copier->CopyRecord();
          walk->Result->InsertRecord();
        }
        return true;
      }
    } walk{result.get(), &copier, TRepeatedRows(*this, caseSensitive, true)};
    result->BeginBulkInsert();
    try {
      ForEachRecord(nullptr, false, false, &TWalk::Step, &walk);
    } catch (...) {
      result->EndBulkInsert(true);
      throw;
    }
    result->EndBulkInsert(false);
  });
  return result.release();
}

TkrSqlTableProxy* TkrSqlTableProxy::CopyTop(TkrSqlNode* owner, int64_t count, int64_t start,
                                            bool copyBlobsByValue) {
  rtl::Owned<TkrSqlTableProxy> result(databaseProxy_->CreateTempTable(owner, *GetFieldDefs()));
  TkrSqlRecordCopier copier(copyBlobsByValue);
  PairAllFields(*this, *result, copier);
  krSqlFillInTransaction(*databaseProxy_, [&] {
    if (count <= 0) return;
    bool more = First();
    for (int64_t skipped = 0; more && skipped < start; ++skipped) more = Next();
    for (int64_t copied = 0; more && copied < count; ++copied) {
      result->InitRecord();
      copier.CopyRecord();
      result->InsertRecord();
      more = Next();
    }
  });
  return result.release();
}

TkrSqlTableProxy* TkrSqlTableProxy::CopyRenamed(const TkrSqlStringArray& names) {
  std::unique_ptr<TkrSqlFieldDefList> defs = GetFieldDefs();
  const size_t renamed = std::min(names.size(), static_cast<size_t>(defs->Count()));
  for (size_t i = 0; i < renamed; ++i) defs->GetDef(static_cast<int32_t>(i)).Name = names[i];
  rtl::Owned<TkrSqlTableProxy> result(databaseProxy_->CreateTempTable(owner_, *defs));
  TkrSqlRecordCopier copier(false);
  PairAllFields(*this, *result, copier);
  krSqlFillInTransaction(*databaseProxy_, [&] {
    for (bool more = First(); more; more = Next()) {
      result->InitRecord();
      copier.CopyRecord();
      result->InsertRecord();
    }
  });
  return result.release();
}

TkrSqlTableProxy* TkrSqlTableProxy::CreateSortedCopy(TkrSqlNode* owner) {
  std::vector<int32_t> numbers;
  for (int32_t i = 0; i < FieldCount() && numbers.size() < kMaxSortFields; ++i)
    if (IsOrderable(GetField(i)->DataType())) numbers.push_back(i);
  rtl::Owned<TkrSqlTableProxy> result(
      databaseProxy_->CreateIndexedTempTable(owner, *GetFieldDefs(), numbers, "#SORTINDEX"));
  // BLOB mode 2: the copy's BLOBs link to the source's; validation on, one transaction.
  if (const int32_t rc = cursor_->InternalRecordsCopy(result->GetCursor(), 2, 0, true))
    throw EkrSqlTableProxyException(rc);
  result->SetActiveIndex("#SORTINDEX");
  return result.release();
}

bool TkrSqlTableProxy::HasDuplicates(TkrSqlContext* context, bool caseSensitive) {
  OrderOnAllFields(*this, context, caseSensitive, false);
  TRepeatedRows rows(*this, caseSensitive, false);
  for (bool more = First(); more; more = Next())
    if (rows.Repeated()) return true;
  return false;
}

void TkrSqlTableProxy::CopyTableTo(const std::string& destAlias, const std::string& destName,
                                   bool copyRecords, const TkrSqlStringArray* names, bool strip) {
  TkrSqlDatabaseProxy* dest = databaseProxy_->DatabaseByAlias(destAlias);
  RTL_ASSERT("krsqlTableCopies", !destName.empty());
  const bool temporary = krIsSingleHashName(destName);
  if (temporary && krSqlIsMetaTableName(destName))
    throw EkrSqlProxyException(krNoCode, "\"" + destName + "\" is a reserved table name");

  auto dictionary = rtl::MakeOwned<TkrServerDataDict>();
  dictionary->Assign(cursor_->GetDictionary());
  if (strip) {
    dictionary->RemoveIndicesDescriptor();
    TkrCustomDescsDescriptor* customs = dictionary->CustomDescsDescriptor();
    for (int32_t i; (i = customs->IndexOfCustomDescriptor("RefIntegrity")) >= 0;)
      customs->RemoveCustomDescriptor(i);
    if (!destName.starts_with('#'))
      dictionary->EnsureIndicesDescriptor()->AddIndex(kSequentialIndex, 0, 0, kSequentialIndex,
                                                      TkrRefKeyDescriptor::StaticClassInfo());
  }
  TkrFieldsDescriptor* fields = dictionary->FieldsDescriptor();
  if (names) {
    RTL_ASSERT("krsqlTableCopies", names->size() <= size_t(fields->FieldCount()));
    for (size_t i = 0; i < names->size(); ++i) fields->Field(int32_t(i))->SetName((*names)[i]);
  }
  for (int32_t i = 0; i < fields->FieldCount(); ++i) fields->Field(i)->SetDescription("");

  if (temporary) {
    // Filled while nobody sees it, then registered in place of one of the same name.
    rtl::Owned<TkrServerTableCursor> cursor(TkrServerTableCursor::CreateTemporary(
        dest->ServerDatabase(), dictionary.get(), static_cast<uint32_t>(krTimeoutRemaining())));
    if (copyRecords)
      if (const int32_t rc = cursor_->InternalRecordsCopy(cursor.get(), 1, 0, true))
        throw EkrSqlDatabaseProxyException(rc);
    dest->RegisterTempTable(destName, cursor.release());
    return;
  }

  const std::string work = WorkName(*dest, destName);
  if (const int32_t rc = dest->DoCreateTable(work, *dictionary, 0))
    throw EkrSqlDatabaseProxyException(rc);
  try {
    if (copyRecords) {
      rtl::Owned<TkrSqlTableProxy> target(dest->OpenTable(nullptr, "", work, "", 2, true, ""));
      if (!target)
        throw rtl::Exception("Internal error: Unable to open newly created table \"" + destName +
                             "\"");
      if (const int32_t rc = cursor_->InternalRecordsCopy(target->GetCursor(), 1, 0, true))
        throw EkrSqlDatabaseProxyException(rc);
    }
    dest->DoDropTable(destName);  // there may be none
    if (const int32_t rc = dest->ServerDatabase()->DoTableRename(work, destName, ""))
      throw EkrSqlDatabaseProxyException(rc);
  } catch (...) {
    dest->DoDropTable(work);
    throw;
  }
}

}  // namespace kr
