// The index side of the table proxy: description, choice, ranges, adding and dropping
// indices, and borrowed indices.
#include <algorithm>
#include <cstring>

#include "engine/dictionary/krsdDataDictionary.h"
#include "engine/dictionary/krsdDataDictionaryFulltext.h"
#include "engine/dictionary/krsdFieldsDescriptor.h"
#include "engine/dictionary/krsdIndexDescriptor.h"
#include "engine/dictionary/krsdStorageDescriptors.h"
#include "engine/foundation/krllVariantKinds.h"
#include "engine/sql/binding/krsqlDatabaseProxy.h"
#include "engine/sql/binding/krsqlFieldDefs.h"
#include "engine/sql/binding/krsqlFieldProxy.h"
#include "engine/sql/binding/krsqlTableProxy.h"
#include "engine/sql/expressions/krsqlValues.h"
#include "platform/rtl/ObjectAs.h"
#include "platform/rtl/SysUtils.h"

namespace kr {

namespace {

constexpr const char* kUnit = "krsqlTableIndices";

// Marked noreturn because callers go on to use a pointer right after the null check that ends in
// this call.
[[noreturn]] void RaiseTableCode(int32_t code) {
  throw EkrSqlTableProxyException(code);
}

// Derived classes count as well, so a text key field with its own locale is also recognised.
bool IsTextKeyField(const TkrKeyFieldDescriptor* kf) {
  return kf->InheritsFrom(TkrTextKeyFieldDescriptor::StaticClassInfo());
}

bool IgnoresCase(const TkrKeyFieldDescriptor* kf) {
  // The class test must come first, since the cast is valid for text key fields only.
  return IsTextKeyField(kf) && static_cast<const TkrTextKeyFieldDescriptor*>(kf)->IgnoreCase();
}

// The locale of a text key field with its own locale, else null.
TkrLocaleDescriptor* KeyFieldLocale(const TkrKeyFieldDescriptor* kf) {
  if (!kf->InheritsFrom(TkrExtTextKeyFieldDescriptor::StaticClassInfo())) return nullptr;
  // Can still be null: AddIndexOnSegments adds a locale to such a key field only when the
  // definition asks for one.
  return kf->GetLocaleDescriptor();
}

// The composite key of an index without key filter, else null.
TkrCompKeyDescriptor* PlainCompositeKey(const TkrIndexDescriptor* index) {
  auto* key = dynamic_cast<TkrCompKeyDescriptor*>(index->KeyDescriptor());
  // Index searches go through this test because a key filter may leave records out of the index,
  // and an index without a composite key has no key fields to compare.
  return key && !key->Filter() ? key : nullptr;
}

// Key field against the Null wishes of the caller: a key that leaves Null keys out serves no
// search for Nulls, a key that keeps only Null keys no other search.
bool NullBehaviourServes(const TkrKeyFieldDescriptor* kf, bool wantNulls) {
  if (wantNulls) return kf->NullBehaviour() != nbFilterNull;
  return kf->NullBehaviour() != nbFilterNonNull;
}

// These types never become key fields here: BuildColumnsIndex skips them, and
// krSqlBuildIndexOnAllFields skips or rejects them.
bool IsLargeObjectType(TkrFieldType t) {
  return t == krtBlob || t == krtBlobMemo || t == krtBlobGraphic || t == krtByteArray ||
         t == krtBlobWideMemo;
}

// A working copy of a table's dictionary: new index descriptors are made in it, so that
// their keys measure against the table's fields before the table is touched.
rtl::Owned<TkrDataDictionary> ScratchDictionary(TkrServerBaseCursor* cursor) {
  // The copy owns the index descriptors made in it, so it must live until the last use of any of
  // them.
  auto copy = rtl::Owned<TkrDataDictionary>(rtl::Create<TkrDataDictionary>(nullptr));
  copy->Assign(cursor->GetDictionary());
  copy->MakeWritable();
  return copy;
}

}  // namespace

// Memo types are left out on purpose of the tests that build keys: they count as large objects
// instead.
bool krSqlIsTextFieldType(TkrFieldType t) {
  return t == krtChar || t == krtWideChar || t == krtShortString || t == krtNullString ||
         t == krtWideString;
}

TkrSqlCollation krSqlCollationOf(const TkrLocaleDescriptor* locale) {
  return locale
             ? TkrSqlCollation{static_cast<uint32_t>(locale->Locale()), locale->GetCompareFlags()}
             : TkrSqlCollation{};
}

TkrSqlCollation krSqlKeyCollation(const TkrSqlIndexSegmentInfo& segment,
                                  const TkrSqlFieldProxy* field) {
  // The key field's own locale wins, then the field's, then the default collation. Both the locale
  // and the field may be null.
  return krSqlCollationOf(segment.Locale ? segment.Locale : field ? field->GetLocale() : nullptr);
}

// The locale is a pointer into the key field's descriptor, not a copy, so the result must not be
// used after the index is dropped or its dictionary freed.
TkrSqlIndexSegmentInfo krSqlKeyFieldInfo(const TkrKeyFieldDescriptor* kf) {
  TkrSqlIndexSegmentInfo s;
  s.FieldNumber = kf->FieldNumber();
  s.IsText = IsTextKeyField(kf);
  s.IgnoreCase = IgnoresCase(kf);
  s.Ascending = kf->Ascending();
  s.NullBehaviour = kf->NullBehaviour();
  s.Locale = KeyFieldLocale(kf);
  return s;
}

TkrSqlIndexInfo krSqlIndexInfo(TkrSqlTableProxy* table, const std::string& name) {
  TkrSqlIndexInfo info;
  info.Name = name;
  table->GetIndexInfo(name, info.Kind, info.Constraint, info.Segments, info.SegmentCount,
                      info.Filtered);
  // Keeps loops over SegmentCount inside the array. For an unknown name GetIndexInfo writes
  // nothing, and the initial values of the result remain.
  info.SegmentCount = std::min(info.SegmentCount, static_cast<int32_t>(info.Segments.size()));
  return info;
}

TkrSqlIndexInfo krSqlIndexInfoByNumber(TkrSqlTableProxy* table, int32_t number) {
  std::string name;
  table->IndexName(number, name);
  // A number out of range turns into krSqlUnknownIndexName, which is then looked up like any other
  // name.
  return krSqlIndexInfo(table, name);
}

bool krSqlKeyFieldFiltersNulls(const TkrSqlIndexSegmentInfo& segment) {
  return segment.NullBehaviour == nbFilterNull || segment.NullBehaviour == nbFilterNonNull;
}

// Tells whether a walk along the index meets all records. One key field that filters by Null, in
// either direction and at any position, is enough to say no.
bool krSqlIndexListsEveryRecord(const TkrSqlIndexInfo& info) {
  if (info.Filtered) return false;
  for (int32_t k = 0; k < info.SegmentCount; ++k)
    if (krSqlKeyFieldFiltersNulls(info.Segments[static_cast<size_t>(k)])) return false;
  return true;
}

// Moves the table off an index that may lack records, so that a following walk does not miss them.
// Does nothing when no known index is active.
void krSqlLeavePartialIndex(TkrSqlTableProxy* table) {
  const std::string name = table->ActiveIndexName();
  if (name.empty() || name == krSqlUnknownIndexName) return;
  // A borrowed index copies every record of its table.
  const TkrIndexDescriptor* index = table->IndexDescriptorByName(name);
  if (!index) return;
  // A filter on the key is enough. Key fields are looked at only for composite keys, and the loop
  // stops at the first one that filters.
  bool partial = index->KeyDescriptor() && index->KeyDescriptor()->Filter();
  if (const auto* key = dynamic_cast<const TkrCompKeyDescriptor*>(index->KeyDescriptor()))
    for (int32_t j = 0; j < key->GetKeyFieldCount() && !partial; ++j)
      partial = krSqlKeyFieldFiltersNulls(krSqlKeyFieldInfo(key->GetKeyField(j)));
  if (partial) table->SetActiveIndex("");
}

// ---- Description -------------------------------------------------------------------------

// None for a table without a cursor (a system table before it is copied).
static TkrMainIndicesDescriptor* TablesIndices(TkrServerBaseCursor* cursor) {
  TkrBaseTableDescriptor* table = cursor ? cursor->GetTableDescriptor() : nullptr;
  return table ? table->IndicesDescriptor() : nullptr;
}

// Numbers run over the table's own indices first, then the borrowed ones. With 3 own and 2
// borrowed the count is 5, and numbers 3 and 4 are borrowed.
int32_t TkrSqlTableProxy::IndexCount() {
  const TkrMainIndicesDescriptor* indices = TablesIndices(cursor_);
  return (indices ? indices->IndexCount() : 0) + static_cast<int32_t>(borrowed_.size());
}

void TkrSqlTableProxy::IndexName(int32_t number, std::string& name) {
  const TkrMainIndicesDescriptor* indices = TablesIndices(cursor_);
  const int32_t own = indices ? indices->IndexCount() : 0;
  if (number >= 0 && number < own) {
    name = indices->Index(number)->Name();
    return;
  }
  const int32_t borrowed = number - own;
  // The test for number >= 0 is still needed: -1 with 3 own indices gives -4, which is below the
  // size but no valid position.
  if (number >= 0 && borrowed < static_cast<int32_t>(borrowed_.size())) {
    name = borrowed_[static_cast<size_t>(borrowed)].Name;
    return;
  }
  name = krSqlUnknownIndexName;
}

// Knows the table's own indices only and gives -1 for a borrowed name. Unlike IndexCount it
// requires a cursor with a dictionary.
int32_t TkrSqlTableProxy::IndexNumber(const std::string& name) {
  RTL_ASSERT(kUnit, cursor_ != nullptr && cursor_->GetDictionary() != nullptr);
  const TkrMainIndicesDescriptor* indices = TablesIndices(cursor_);
  return indices ? indices->IndexNumberByName(name) : -1;
}

TkrIndexDescriptor* TkrSqlTableProxy::IndexDescriptorByName(const std::string& name) {
  const TkrMainIndicesDescriptor* indices = TablesIndices(cursor_);
  return indices ? indices->IndexDescriptorByName(name) : nullptr;
}

bool TkrSqlTableProxy::IndexExists(const std::string& name) {
  // Borrowed names come first, so one of them is found without the cursor that IndexNumber insists
  // on.
  for (const TBorrowedIndex& b : borrowed_)
    if (b.Name == name) return true;
  return IndexNumber(name) >= 0;
}

// Tries 0, 1, 2 and so on until a name is free. The name is not reserved, so a second call before
// the index is added gives the same name again.
void TkrSqlTableProxy::UniqueIndexName(const std::string& prefix, std::string& name) {
  for (int32_t i = 0;; ++i) {
    name = prefix + std::to_string(i);
    if (!IndexExists(name)) return;
  }
}

void TkrSqlTableProxy::DefaultIndexName(std::string& name) {
  name.clear();
  const TkrMainIndicesDescriptor* indices = TablesIndices(cursor_);
  if (indices && indices->DefaultIndex() >= 0)
    name = indices->Index(indices->DefaultIndex())->Name();
}

bool TkrSqlTableProxy::HasPrimaryKey() {
  std::string name;
  DefaultIndexName(name);
  // The default index stands for the primary key, except when it is the sequential index, which is
  // no key at all.
  return !name.empty() && name != krSqlSequentialIndexName;
}

int32_t TkrSqlTableProxy::ActiveIndexNumber() {
  const int32_t id = cursor_->InternalGetIndexID();
  // -1 is passed on as an index number; anything lower is an error code from the cursor and is
  // raised.
  if (id < -1) RaiseTableCode(id);
  return id;
}

// Gives 0 when the active index is borrowed, has no composite key or is unknown, because only the
// table's own descriptors are searched.
int32_t TkrSqlTableProxy::SegmentCount() {
  const TkrIndexDescriptor* index = IndexDescriptorByName(activeIndex_);
  const auto* key =
      index ? dynamic_cast<const TkrCompKeyDescriptor*>(index->KeyDescriptor()) : nullptr;
  return key ? key->GetKeyFieldCount() : 0;
}

bool TkrSqlTableProxy::IsTokenIndexActive() {
  const TkrIndexDescriptor* index = IndexDescriptorByName(activeIndex_);
  if (!index) return false;
  const TkrBaseKeyDescriptor* key = index->KeyDescriptor();
  return key->InheritsFrom(TkrMainIndexTokenKeyDescriptor::StaticClassInfo()) ||
         key->InheritsFrom(TkrBitArrayTokenKeyDescriptor::StaticClassInfo());
}

// For an unknown name the output arguments stay untouched, so the caller has to initialise them.
void TkrSqlTableProxy::GetIndexInfo(const std::string& name, uint8_t& kind,
                                    std::string& constraintName,
                                    TkrSqlIndexSegmentInfoArray& segments, int32_t& segmentCount,
                                    bool& filtered) {
  for (const TBorrowedIndex& b : borrowed_) {
    if (b.Name != name) continue;
    b.Proxy->GetIndexInfo(name, kind, constraintName, segments, segmentCount, filtered);
    // The copy numbers its fields differently from this table, so each number is translated
    // through the field name. If "City" is field 0 of the copy and field 5 here, the segment
    // reports 5. A name not found here gives -1.
    for (int32_t j = 0; j < segmentCount; ++j) {
      TkrSqlIndexSegmentInfo& s = segments[static_cast<size_t>(j)];
      TkrSqlFieldProxy* own = FieldByName(b.Proxy->GetField(s.FieldNumber)->Name());
      s.FieldNumber = own ? own->FieldNumber() : -1;
    }
    return;
  }
  const int32_t number = IndexNumber(name);
  if (number < 0) return;
  const TkrIndexDescriptor* index = TablesIndices(cursor_)->Index(number);
  kind = index->Duplicates();
  constraintName = index->ConstraintName();
  filtered = index->KeyDescriptor()->Filter() != nullptr;
  const auto* key = dynamic_cast<const TkrCompKeyDescriptor*>(index->KeyDescriptor());
  // Kind, constraint name and filter are already set at this point; only the segments are missing
  // for a key that is not composite.
  if (!key) {
    segmentCount = 0;
    return;
  }
  segmentCount = key->GetKeyFieldCount();
  segments.assign(static_cast<size_t>(segmentCount), {});
  for (int32_t j = 0; j < segmentCount; ++j)
    segments[static_cast<size_t>(j)] = krSqlKeyFieldInfo(key->GetKeyField(j));
}

// Collects the indices whose first key field is the given field and that can serve the search
// described by the flags. Names from borrowed indices come first, since each borrowed proxy
// answers for itself through the same method.
int32_t TkrSqlTableProxy::IndicesOnField(TkrSqlFieldProxy* field, bool needIgnoreCase,
                                         bool wantNulls, bool avoidCaseSensitiveLocale,
                                         TkrSqlStringArray& names) {
  names.clear();
  const std::string fieldName = field->Name();
  for (const TBorrowedIndex& b : borrowed_) {
    // The copy has field proxies of its own, so the field is looked up there by name. A copy
    // without that column is passed over.
    TkrSqlFieldProxy* own = b.Proxy->FieldByName(fieldName);
    if (!own) continue;
    TkrSqlStringArray found;
    b.Proxy->IndicesOnField(own, needIgnoreCase, wantNulls, avoidCaseSensitiveLocale, found);
    names.insert(names.end(), found.begin(), found.end());
  }
  const TkrMainIndicesDescriptor* indices = TablesIndices(cursor_);
  for (int32_t i = 0; indices && i < indices->IndexCount(); ++i) {
    const TkrIndexDescriptor* index = indices->Index(i);
    const TkrCompKeyDescriptor* key = PlainCompositeKey(index);
    if (!key || key->GetKeyFieldCount() == 0) continue;
    const TkrKeyFieldDescriptor* first = key->GetKeyField(0);
    if (first->FieldNumber() != field->FieldNumber()) continue;
    if (needIgnoreCase && !IgnoresCase(first)) continue;
    if (!NullBehaviourServes(first, wantNulls)) continue;
    if (needIgnoreCase) {
      const TkrLocaleDescriptor* locale = KeyFieldLocale(first);
      // A search that ignores case needs the same locale on both sides. A key without its own
      // locale counts as 0, so a field of locale 1031 skips it, and a field without a locale finds
      // no such index.
      if (!field->GetLocale() || (locale ? locale->Locale() : 0) != field->LocaleId()) continue;
    }
    // Drops keys that have their own locale and distinguish case, when the caller cannot use that
    // order.
    if (avoidCaseSensitiveLocale && KeyFieldLocale(first) && !IgnoresCase(first)) continue;
    // A later key field that leaves out records by their Nulls (either way) drops records
    // the search on the first field may need, whatever it looks for there.
    bool dropsRecords = false;
    for (int32_t j = 1; j < key->GetKeyFieldCount() && !dropsRecords; ++j)
      dropsRecords = krSqlKeyFieldFiltersNulls(krSqlKeyFieldInfo(key->GetKeyField(j)));
    if (dropsRecords) continue;
    names.push_back(index->Name());
  }
  return static_cast<int32_t>(names.size());
}

// Looks for the first own index whose leading key fields are the given fields in the same order:
// (A, B) is served by a key on (A, B, C) but not by one on (B, A). The name stays empty when none
// fits, and reserved is always set to 0. Borrowed indices are not considered.
void TkrSqlTableProxy::FindIndexForColumns(std::string& name,
                                           const std::vector<TkrSqlFieldProxy*>& fields,
                                           bool needIgnoreCase, bool wantNulls,
                                           bool avoidCaseSensitiveLocale, int32_t& reserved,
                                           bool needCaseSensitive) {
  reserved = 0;
  name.clear();
  const TkrMainIndicesDescriptor* indices = TablesIndices(cursor_);
  for (int32_t i = 0; indices && i < indices->IndexCount(); ++i) {
    const TkrIndexDescriptor* index = indices->Index(i);
    const TkrCompKeyDescriptor* key = PlainCompositeKey(index);
    if (!key || key->GetKeyFieldCount() < static_cast<int32_t>(fields.size())) continue;
    const TkrKeyFieldDescriptor* first = key->GetKeyField(0);
    bool matches = true;
    for (size_t j = 0; j < fields.size() && matches; ++j) {
      const TkrKeyFieldDescriptor* kf = key->GetKeyField(static_cast<int32_t>(j));
      // Every leading key field must pass the Null and case conditions, not just the first one.
      matches = kf->FieldNumber() == fields[j]->FieldNumber() &&
                (!needIgnoreCase || IgnoresCase(kf)) && NullBehaviourServes(kf, wantNulls) &&
                !(avoidCaseSensitiveLocale && KeyFieldLocale(first) && !IgnoresCase(first)) &&
                !(needCaseSensitive && IgnoresCase(kf));
    }
    if (matches) {
      name = index->Name();
      return;
    }
  }
}

// Asks whether some unique index has all its key columns among the given ones, in any order. If
// so, the columns are unique together as well: a unique index on (A, C) answers for (A, B, C).
bool TkrSqlTableProxy::HasIndexWithin(const rtl::TStringList& columns, bool allowNullTolerant) {
  const TkrMainIndicesDescriptor* indices = TablesIndices(cursor_);
  for (int32_t i = 0; indices && i < indices->IndexCount(); ++i) {
    const TkrIndexDescriptor* index = indices->Index(i);
    const TkrCompKeyDescriptor* key = PlainCompositeKey(index);
    if (!key || key->GetKeyFieldCount() == 0) continue;
    // Mode 0 always qualifies, mode 1 only when the caller accepts its tolerance for Nulls, and
    // mode 2 never does.
    if (index->Duplicates() != 0 && !(allowNullTolerant && index->Duplicates() == 1)) continue;
    bool within = true;
    for (int32_t j = 0; j < key->GetKeyFieldCount() && within; ++j)
      within = columns.IndexOf(GetField(key->GetKeyField(j)->FieldNumber())->Name()) >= 0;
    if (within) return true;
  }
  return false;
}

// Compares at most depth leading columns, yet the key must have at least as many fields as there
// are columns. For (A, B, C) with depth 2 a key on (A, B, D) counts, while one on (A, B) is too
// short.
bool TkrSqlTableProxy::HasIndexStartingWith(const rtl::TStringList& columns, int32_t depth) {
  const TkrMainIndicesDescriptor* indices = TablesIndices(cursor_);
  for (int32_t i = 0; indices && i < indices->IndexCount(); ++i) {
    const TkrCompKeyDescriptor* key = PlainCompositeKey(indices->Index(i));
    if (!key || key->GetKeyFieldCount() < columns.Count()) continue;
    const int32_t n = std::min({key->GetKeyFieldCount(), columns.Count(), depth});
    bool starts = true;
    for (int32_t j = 0; j < n && starts; ++j)
      starts = rtl::SameText(GetField(key->GetKeyField(j)->FieldNumber())->Name(), columns[j]);
    if (starts) return true;
  }
  return false;
}

// Reports the first composite index that begins with the column, filtered ones included. The text
// is left alone when there is none, and an unknown column throws.
bool TkrSqlTableProxy::DescribeColumnIndex(const std::string& column, std::string& text) {
  TkrSqlFieldProxy* field = FieldByName(column);
  if (!field) throw rtl::Exception("Unknown column:" + column);
  const TkrMainIndicesDescriptor* indices = TablesIndices(cursor_);
  for (int32_t i = 0; indices && i < indices->IndexCount(); ++i) {
    const TkrIndexDescriptor* index = indices->Index(i);
    const auto* key = dynamic_cast<const TkrCompKeyDescriptor*>(index->KeyDescriptor());
    if (!key || key->GetKeyFieldCount() == 0 ||
        key->GetKeyField(0)->FieldNumber() != field->FieldNumber())
      continue;
    text = "Index: " + index->Name() + " - Constraint: " + index->ConstraintName();
    return true;
  }
  return false;
}

// Constraint names are compared without regard to case, and the first match wins. With
// nilWhenMissing a failed search leaves the name empty instead of throwing.
void TkrSqlTableProxy::IndexNameOfConstraint(std::string& name, const std::string& constraintName,
                                             bool nilWhenMissing) {
  name.clear();
  const TkrMainIndicesDescriptor* indices = TablesIndices(cursor_);
  for (int32_t i = 0; indices && i < indices->IndexCount(); ++i) {
    if (rtl::SameText(indices->Index(i)->ConstraintName(), constraintName)) {
      name = indices->Index(i)->Name();
      return;
    }
  }
  if (!nilWhenMissing)
    throw EkrSqlProxyException(TkrNoCode{}, "No such constraint found:\"" + constraintName + "\"");
}

void TkrSqlTableProxy::CheckUniqueColumnsFree(const TkrSqlIndexSegmentInfoArray& segments) {
  const TkrMainIndicesDescriptor* indices = TablesIndices(cursor_);
  for (int32_t i = 0; indices && i < indices->IndexCount(); ++i) {
    const TkrIndexDescriptor* index = indices->Index(i);
    const TkrCompKeyDescriptor* key = PlainCompositeKey(index);
    // Only indices of duplicates mode 1 that carry a constraint name count as unique constraints
    // here. Field count and order must both match, so (A, B) does not clash with (B, A).
    if (!key || index->Duplicates() != 1 || index->ConstraintName().empty() ||
        key->GetKeyFieldCount() != static_cast<int32_t>(segments.size()))
      continue;
    bool same = true;
    for (size_t j = 0; j < segments.size() && same; ++j)
      same = key->GetKeyField(static_cast<int32_t>(j))->FieldNumber() == segments[j].FieldNumber;
    if (same)
      throw rtl::Exception(rtl::Format(
          "Table %s already has a unique constraint with this set of columns", {tableName_}));
  }
}

// ---- Choosing ----------------------------------------------------------------------------

void TkrSqlTableProxy::SetActiveIndex(const std::string& name) {
  for (const TBorrowedIndex& b : borrowed_) {
    if (b.Name != name) continue;
    // The proxy is owned by its entry in borrowed_. The pointer stays good when that vector grows,
    // because only the owning pointer moves.
    alternate_ = b.Proxy.get();
    activeIndex_ = name;
    return;
  }
  // Nothing to do when the name is already active. This is why methods that drop an index set
  // activeIndex_ to krSqlUnknownIndexName: otherwise choosing a new index of the same name would
  // stop here and never reach the cursor.
  if (name == activeIndex_) return;
  if (const int32_t rc = cursor_->InternalSwitchToIndex(name, -1, false)) {
    throw EkrSqlDatabaseProxyException(
        rc, "Unable to set active index to \"" + name + "\" on table \"" + tableName_ +
                "\". Reason: " + std::string(krStandardTextPlaceholder));
  }
  // Recorded only after the cursor has switched, so a failed switch leaves name and alternate_ as
  // they were.
  activeIndex_ = name;
  alternate_ = nullptr;
}

int32_t TkrSqlTableProxy::CancelRange() {
  // The range was set on the borrowed proxy, so it has to be cancelled there.
  if (alternate_) return alternate_->CancelRange();
  // A system table walks without a cursor until it is copied.
  if (cursor_) cursor_->InternalRangeReset();
  return 0;
}

namespace {

// Whether a bound of count values from a and one from b take the same values of the same
// types; only integers and 8-bit text are compared, any other value counts as different.
bool SameBoundValues(const TkrSqlVariantArray& a, const TkrSqlVariantArray& b, int32_t count) {
  // A bound takes no more values than it is given.
  const size_t n = std::min(static_cast<size_t>(std::max(count, 0)), a.size());
  // The values actually available must be equally many on both sides. Two bounds without values
  // count as the same.
  if (std::min(static_cast<size_t>(std::max(count, 0)), b.size()) != n) return false;
  for (size_t i = 0; i < n; ++i) {
    const rtl::Variant& x = a[i];
    const rtl::Variant& y = b[i];
    if (x.VarType() != y.VarType()) return false;
    if (krVarTypeIsInteger(x.VarType())) {
      if (x.AsInt64() != y.AsInt64()) return false;
    } else if (x.VarType() == rtl::varUInt64) {
      if (x.AsUInt64() != y.AsUInt64()) return false;
    } else if (x.VarType() == rtl::varString) {
      if (x.RawString() != y.RawString()) return false;
    } else {
      // Answering "different" is always correct, since the caller then just builds the second
      // image itself. Nulls, dates and wide text end up here.
      return false;
    }
  }
  return true;
}

}  // namespace

// Turns the value lists into two record images in lowKey_ and highKey_ and hands them to the
// cursor. A failure is raised, so a normal return always gives 0.
int32_t TkrSqlTableProxy::SetRange(const TkrSqlVariantArray& low, const TkrSqlVariantArray& high,
                                   int32_t lowCount, int32_t highCount, bool lowInclusive,
                                   bool highInclusive, int32_t partialLength) {
  if (alternate_)
    return alternate_->SetRange(low, high, lowCount, highCount, lowInclusive, highInclusive,
                                partialLength);
  const TkrIndexDescriptor* index = IndexDescriptorByName(activeIndex_);
  const auto* key =
      index ? rtl::ObjectAs<const TkrCompKeyDescriptor>(index->KeyDescriptor()) : nullptr;
  // Without a composite key among the table's own indices this is 0, no bound can be built, and
  // the cursor gets null for both.
  const int32_t segments = key ? key->GetKeyFieldCount() : 0;
  const int32_t lowFields = std::min(segments, lowCount);
  const int32_t highFields = std::min(segments, highCount);
  // A partial length applies to one more key field after the full ones. On a key of (A, B, C),
  // count 1 and partial length 3 take A as a whole and B in part, so two values go into the image.
  const int32_t extra = partialLength > 0 ? 1 : 0;

  // Builds one bound into buffer from values; false when no position is left.
  auto build = [&](const TkrSqlVariantArray& values, int32_t fill, std::vector<uint8_t>& buffer) {
    if (fill <= 0) return false;
    // The values there are; a key field beyond them is not part of the bound.
    fill = std::min({fill, static_cast<int32_t>(values.size()), segments});
    if (fill <= 0) return false;
    // The image is put together in the table's own record buffer, so whatever record was in it is
    // overwritten by setting a range.
    InitRecord();
    // Goes from the last position to the first so that several missing values at the end are all
    // cut off. With 5, Empty, Empty the fill drops from 3 to 2 to 1, and 5 remains. A gap before a
    // stored value does not shorten the bound.
    for (int32_t j = fill - 1; j >= 0; --j) {
      const rtl::Variant& value = values[static_cast<size_t>(j)];
      TkrSqlFieldProxy* field = GetField(key->GetKeyField(j)->FieldNumber());
      const bool stored = field->SetValue(value, true, false);
      // A missing last value ends the bound one position earlier; a lone Null is a bound
      // of its own (the Null keys).
      if (!stored && j == fill - 1 && (value.IsEmpty() || fill > 1)) --fill;
    }
    if (fill <= 0) return false;
    // Copied out because the other bound is built in the same record buffer. Both key buffers must
    // hold at least recordLength_ bytes.
    std::memcpy(buffer.data(), record_, static_cast<size_t>(recordLength_));
    return true;
  };
  const bool hasLow = build(low, lowFields + extra, lowKey_);
  // An equality's two bounds (the same values to the same depth) make the same image.
  bool hasHigh;
  // The depth includes the partly compared field, so two bounds that differ only there are still
  // built separately.
  if (lowFields == highFields && SameBoundValues(low, high, lowFields + extra)) {
    hasHigh = hasLow;
    if (hasLow) std::memcpy(highKey_.data(), lowKey_.data(), static_cast<size_t>(recordLength_));
  } else {
    hasHigh = build(high, highFields + extra, highKey_);
  }
  const int32_t rc = cursor_->InternalRangeSet(
      lowFields, partialLength, false, hasLow ? lowKey_.data() : nullptr, lowInclusive, highFields,
      partialLength, false, hasHigh ? highKey_.data() : nullptr, highInclusive);
  if (rc != 0) RaiseTableCode(rc);
  return 0;
}

// An equality on the first key field: the same single value serves as both ends, inclusive, which
// lets SetRange build the image just once.
void TkrSqlTableProxy::SetRangeToValue(const rtl::Variant& value) {
  const TkrSqlVariantArray bound{value};
  SetRange(bound, bound, 1, 1, true, true, 0);
}

// ---- Adding and dropping -----------------------------------------------------------------

bool TkrSqlTableProxy::KeyFitsPage(TkrIndexDescriptor* indexDescriptor) {
  // A descriptor of no table measures against a copy of this table's.
  rtl::Owned<TkrDataDictionary> scratch;
  // Points into scratch when a copy is needed, which is why scratch is declared outside the block
  // and lives until the end.
  TkrIndexDescriptor* measured = indexDescriptor;
  if (!indexDescriptor->FindParent<TkrBaseTableDescriptor>()) {
    scratch = ScratchDictionary(cursor_);
    TkrMainIndicesDescriptor* indices = scratch->EnsureIndicesDescriptor();
    // The copy may already hold an index of this name, for instance the one to be replaced, and it
    // must go before the new one can be added.
    if (indices->IndexNumberByName(indexDescriptor->Name()) >= 0)
      indices->RemoveIndexByName(indexDescriptor->Name());
    measured = indices->AddIndexFrom(indexDescriptor);
  }
  const TkrBaseKeyDescriptor* key = measured->KeyDescriptor();
  const bool refKey = key->InheritsFrom(TkrRefKeyDescriptor::StaticClassInfo());
  // The reference number counts as part of the key entry when entries can otherwise be equal: in
  // mode 2, and in mode 1 if the key can be Null. Mode 0 and reference keys do without it.
  bool refNrIncluded = measured->Duplicates() != 0 && !refKey;
  if (refNrIncluded && measured->Duplicates() == 1) refNrIncluded = key->KeyCanBeNull();
  int32_t length = key->GetKeyLength();
  // Lengths above 32 are rounded up to a multiple of 4: 33 becomes 36, while 30 stays 30.
  if (length > 32) length = (length + 3) / 4 * 4;
  // The larger of two estimates decides. A key of length 20 in mode 2 that is no reference key
  // gives 4 * (20 + 8 + 4) + 44 = 172 and 3 * (20 + 8) + 40 = 124, so the block size must be above
  // 172.
  const int32_t need = std::max(4 * (length + 8 * (refNrIncluded ? 1 : 0) + 4) + 44,
                                3 * (length + 8 * (refKey ? 0 : 1)) + 40);
  const int32_t blockSize =
      cursor_->GetDictionary()->FilesDescriptor()->File(0)->GetDictionaryBlockSize();
  return blockSize > need;
}

namespace {

// A new composite-key index named name in the scratch dictionary over the columns.
TkrIndexDescriptor* BuildColumnsIndex(TkrDataDictionary& scratch, const TkrFieldsDescriptor& fields,
                                      const std::string& name, const rtl::TStringList& columns,
                                      uint8_t duplicates, bool ignoreCase) {
  TkrMainIndicesDescriptor* indices = scratch.EnsureIndicesDescriptor();
  TkrIndexDescriptor* index = indices->AddIndex(name, 0, duplicates, "");
  auto* key = static_cast<TkrCompKeyDescriptor*>(index->KeyDescriptor());
  for (int32_t i = 0; i < columns.Count(); ++i) {
    // The numbers come from the table's own fields, which the scratch dictionary has in the same
    // order because it was assigned from the table's dictionary.
    const int32_t number = fields.FieldIndexByName(columns[i]);
    if (number < 0)
      throw rtl::Exception(rtl::Format("Error in AddIndex list. Unknown column:%s", {columns[i]}));
    const TkrFieldType type = fields.Field(number)->fdType();
    // Large object columns are passed over without an error, so the key can have fewer fields than
    // there are columns.
    if (IsLargeObjectType(type)) continue;
    if (krSqlIsTextFieldType(type)) {
      static_cast<TkrTextKeyFieldDescriptor*>(
          key->AddKeyField(number, TkrTextKeyFieldDescriptor::StaticClassInfo()))
          ->SetIgnoreCase(ignoreCase);
    } else {
      key->AddKeyField(number);
    }
  }
  return index;
}

}  // namespace

// Adds an index over the columns, replacing one of the same name if there is one. Returns false
// when the table has no table cursor, the key is too wide or a step on the table fails; a second
// primary key or an unknown column throws.
bool TkrSqlTableProxy::AddIndex(const std::string& name, const rtl::TStringList& columns,
                                uint8_t duplicates, bool primaryKey, bool ignoreCase) {
  if (primaryKey && HasPrimaryKey())
    throw rtl::Exception(rtl::Format("Table %s already has a primary key", {tableName_}));
  TkrServerTableCursor* table = TableCursor();
  if (!table) return false;
  const TkrFieldsDescriptor& fields = *cursor_->GetFieldsDescriptor();
  // Everything is checked and built aside first; the table changes only once the new
  // index is certain.
  rtl::Owned<TkrDataDictionary> scratch = ScratchDictionary(cursor_);
  const bool replaces = IndexNumber(name) >= 0;
  std::string trialName = name;
  // Two indices cannot share a name, so a replacement is first built under a temporary one while
  // the old index still exists.
  if (replaces) {
    UniqueIndexName("$SQL$TRIAL$INDEX#", trialName);
    // The scratch copy still names the old index; the trial name must be free there too.
    while (scratch->EnsureIndicesDescriptor()->IndexNumberByName(trialName) >= 0) trialName += "_";
  }
  TkrIndexDescriptor* fresh =
      BuildColumnsIndex(*scratch, fields, trialName, columns, duplicates, ignoreCase);
  // Checked before the first change to the table, so a key that is too wide costs nothing.
  if (!KeyFitsPage(fresh)) return false;
  if (!replaces) return table->AddIndex(fresh, false) == 0;
  // The cursor leaves a dropped index: the next choice of an index switches again.
  if (rtl::SameText(activeIndex_, name)) activeIndex_ = krSqlUnknownIndexName;

  // The new key is tried under the trial name (building it proves the records fit it);
  // only then does the old index go and the new one take its name.
  rtl::Owned<TkrDataDictionary> keep = ScratchDictionary(cursor_);
  // Points into keep, a second copy taken before the table changes. That copy must survive until
  // the old index can no longer be needed again.
  TkrIndexDescriptor* old = keep->IndicesDescriptor()->IndexDescriptorByName(name);
  // Noted now because dropping the index would lose the fact that it was the default, which is the
  // mark of the primary key.
  const bool wasDefault = keep->IndicesDescriptor()->DefaultIndex() == old->Number();
  // If the records do not fit the new key, the old index has not been touched yet.
  if (table->AddIndex(fresh, false) != 0) return false;
  // The trial index has proved its point and goes first; the old one is dropped only if that
  // worked.
  if (table->DropIndex(trialName, -1) != 0 || table->DropIndex(name, -1) != 0) {
    // Another attempt to clear the trial index away. Its result does not matter, as the
    // replacement has failed either way.
    table->DropIndex(trialName, -1);
    return false;
  }
  // The scratch copy still lists the old index under this name, so it has to be removed before the
  // final descriptor can take the name.
  scratch->IndicesDescriptor()->RemoveIndexByName(name);
  TkrIndexDescriptor* final =
      BuildColumnsIndex(*scratch, fields, name, columns, duplicates, ignoreCase);
  if (table->AddIndex(final, false) == 0) return true;
  // The old index comes back as it was.
  table->AddIndex(old, wasDefault);
  return false;
}

void TkrSqlTableProxy::AddIndexOnSegments(const std::string& name, uint8_t duplicates,
                                          bool primaryKey,
                                          const std::vector<TkrIndexFieldDef*>& segments,
                                          const std::string& constraintName) {
  // Constraint names are looked up across the whole dictionary, not just among indices, and before
  // anything is built.
  if (!constraintName.empty() && cursor_->GetDictionary()->FindConstraint(constraintName))
    throw rtl::Exception("Constraint name already in use: \"" + constraintName + "\"");
  if (primaryKey && HasPrimaryKey())
    throw rtl::Exception(rtl::Format("Table %s already has a primary key", {tableName_}));
  TkrServerTableCursor* table = TableCursor();
  if (!table) RaiseTableCode(krErrCapabilityNotSupported);
  rtl::Owned<TkrDataDictionary> scratch = ScratchDictionary(cursor_);
  TkrIndexDescriptor* index = scratch->EnsureIndicesDescriptor()->AddIndex(name, 0, duplicates, "");
  auto* key = static_cast<TkrCompKeyDescriptor*>(index->KeyDescriptor());
  for (const TkrIndexFieldDef* def : segments) {
    TkrKeyFieldDescriptor* kf;
    // Kind 0 is a plain key field, kind 1 a text field with a choice about case, and any other
    // kind a text field that can also have a locale of its own.
    switch (def->KeyKind()) {
      case 0:
        kf = key->AddKeyField(def->FieldNumber);
        break;
      case 1:
        kf = key->AddKeyField(def->FieldNumber, TkrTextKeyFieldDescriptor::StaticClassInfo());
        static_cast<TkrTextKeyFieldDescriptor*>(kf)->SetIgnoreCase(def->IgnoreCase);
        break;
      default: {
        kf = key->AddKeyField(def->FieldNumber, TkrExtTextKeyFieldDescriptor::StaticClassInfo());
        static_cast<TkrTextKeyFieldDescriptor*>(kf)->SetIgnoreCase(def->IgnoreCase);
        const uint32_t flags = def->CompareFlags();
        // Without a particular locale and without flags the key field gets no descriptor, and
        // krSqlKeyCollation then falls back to the locale of the field.
        if ((def->LocaleId != 0 && def->LocaleId != 2048) || flags != 0) {
          TkrLocaleDescriptor* locale = kf->AddLocaleDescriptor();
          locale->SetLocale(def->LocaleId);
          locale->SetCompareFlags(flags);
        }
        break;
      }
    }
    kf->SetAscending(!def->Descending);
    kf->SetNullBehaviour(def->NullBehaviour);
  }
  if (!constraintName.empty()) index->SetConstraintName(constraintName);
  // Measured while the index exists only in the scratch copy, so the throw leaves the table
  // unchanged.
  if (!KeyFitsPage(index))
    throw EkrSqlProxyException(TkrNoCode{},
                               "Failed to add index. The key definition is too wide to fit in "
                               "the current table page size");
  // A primary key is added as the default index, which is how HasPrimaryKey recognises it
  // afterwards.
  if (const int32_t rc = table->AddIndex(index, primaryKey)) RaiseTableCode(rc);
}

// Makes the descriptor's index the active one, adding it if necessary. False means only that the
// key is too wide; other failures throw.
bool TkrSqlTableProxy::AddIndexDescriptor(TkrIndexDescriptor* indexDescriptor) {
  if (!KeyFitsPage(indexDescriptor)) return false;
  // An index of that name is taken as it is. Its key is not compared with the descriptor.
  if (IndexNumber(indexDescriptor->Name()) >= 0) {
    SetActiveIndex(indexDescriptor->Name());
    return true;
  }
  TkrServerTableCursor* table = TableCursor();
  if (!table) RaiseTableCode(krErrCapabilityNotSupported);
  const std::string name = indexDescriptor->Name();
  if (const int32_t rc = table->AddIndex(indexDescriptor, true)) RaiseTableCode(rc);
  SetActiveIndex(name);
  return true;
}

TkrIndexDescriptor* krSqlBuildIndexOnAllFields(void*, TkrSqlContext*, TkrBaseTableDescriptor* table,
                                               bool, bool allowLargeObjects, bool caseSensitive,
                                               void*, TkrSqlNode*) {
  // Held by an owner while it is filled, so the throw for large objects below does not leak it.
  rtl::Owned<TkrIndexDescriptor> index(
      TkrIndexDescriptor::CreateNumbered(0, nullptr, 0, "IndexOnAllFields"));
  auto* key = static_cast<TkrCompKeyDescriptor*>(index->KeyDescriptor());
  const TkrFieldsDescriptor* fields = table->FieldsDescriptor();
  for (int32_t i = 0; i < fields->FieldCount(); ++i) {
    const TkrFieldDescriptor* field = fields->Field(i);
    const TkrFieldType type = field->fdType();
    TkrKeyFieldDescriptor* kf;
    if (IsLargeObjectType(type)) {
      // Skipped columns take no part in the order, so records that differ only in them have equal
      // keys.
      if (allowLargeObjects) continue;
      throw EkrSqlTableProxyException(
          TkrNoCode{}, rtl::Format("Columns of large object type are not allowed in contexts "
                                   "where ordering is required: %s.",
                                   {field->fdName()}));
    }
    if (krSqlIsTextFieldType(type)) {
      kf = key->AddKeyField(i, TkrTextKeyFieldDescriptor::StaticClassInfo());
      static_cast<TkrTextKeyFieldDescriptor*>(kf)->SetIgnoreCase(!caseSensitive);
    } else {
      kf = key->AddKeyField(i);
    }
    // Set on every key field, text or not, so that Nulls are placed alike in all columns.
    kf->SetNullBehaviour(nbTop);
  }
  // Ownership passes to the caller. AddBuiltIndex wraps the pointer at once.
  return index.release();
}

// Puts the records in the order of the key from the builder: by an index on a private table if
// possible, otherwise by sorting. Returns 0 or an error code, although an exception from the
// builder itself is passed on.
int32_t TkrSqlTableProxy::AddBuiltIndex(TkrSqlContext* context, TkrSqlIndexBuilder builder,
                                        void* builderOwner, void* extra, TkrSqlNode* query,
                                        bool caseSensitive, bool allowLargeObjects) {
  if (!builder) rtl::AssertFailed(kUnit, "InxBuilder not specified.", __LINE__);
  rtl::Owned<TkrIndexDescriptor> index(builder(builderOwner, context, cursor_->GetTableDescriptor(),
                                               true, allowLargeObjects, caseSensitive, extra,
                                               query));
  if (private_) {
    // Records with equal keys must be allowed, since the index is there for order and not for
    // uniqueness. A mode that refuses duplicates would make AddIndexDescriptor fail on them.
    index->SetDuplicates(2);
    try {
      // A result of false, for a key too wide for the page, also falls through to the sort.
      if (AddIndexDescriptor(index.get())) return 0;
    } catch (const rtl::Exception&) {
      // The records are sorted instead.
    }
  }
  TkrServerTableCursor* table = TableCursor();
  if (!table) return krErrCapabilityNotSupported;
  try {
    return table->SortRecords(index.get());
  } catch (const rtl::Exception& e) {
    // Callers get failures of the sort as a code, in line with the other return values.
    return krConvertException(e);
  }
}

void TkrSqlTableProxy::DropIndex(const std::string& name) {
  TkrServerTableCursor* table = TableCursor();
  if (!table) RaiseTableCode(krErrCapabilityNotSupported);
  if (const int32_t rc = table->DropIndex(name, -1)) RaiseTableCode(rc);
  // The name is made unknown so that the next SetActiveIndex really switches the cursor, even to a
  // new index of the same name.
  if (rtl::SameText(name, activeIndex_)) activeIndex_ = krSqlUnknownIndexName;
}

// ---- Borrowed indices --------------------------------------------------------------------

bool TkrSqlTableProxy::AddExtraIndex(const std::string& name, const rtl::TStringList& columns) {
  if (IndexExists(name))
    throw rtl::Exception(rtl::Format("An index named %s already exists on this table", {name}));
  // Takes one to three columns, and none if an index of the table already starts with the first
  // two of them.
  if (columns.Count() == 0 || columns.Count() >= 4 || HasIndexStartingWith(columns, 2))
    return false;
  rtl::TStringList first;
  first.Add(columns[0]);
  // If the first column is unique by itself, an existing index already narrows a search to single
  // records and a copy would add nothing.
  if (HasIndexWithin(first, true)) return false;
  RTL_ASSERT(kUnit, databaseProxy_ != nullptr);

  // The copy holds the columns in key order with the reference number last. For (City, Zip) these
  // are fields 0, 1 and 2, which is why Step can address them by position.
  TkrSqlFieldDefList defs;
  std::vector<TkrSqlFieldProxy*> sources;
  for (int32_t i = 0; i < columns.Count(); ++i) {
    TkrSqlFieldProxy* field = FieldByName(columns[i]);
    if (!field)
      throw rtl::Exception(rtl::Format("Error in AddIndex list. Unknown column:%s", {columns[i]}));
    defs.Add(field->Name(), "", field->DataType(), field->GetUnits(), field->GetDecimals(), 1, 1,
             false, 0, rtl::Variant(), false, field->GetLocale());
    sources.push_back(field);
  }
  defs.Add(krSqlBorrowedRefNrField, "", krtInt64, 8, 0, 1, 1, false, 0, rtl::Variant(), false,
           nullptr);
  rtl::Owned<TkrSqlTableProxy> aux(databaseProxy_->CreateTempTable(nullptr, defs));

  // ForEachRecord takes a plain function and an untyped pointer, so the state of the copy travels
  // in this struct. It lives on the stack and is used only during the walk.
  struct TCopy {
    TkrSqlTableProxy* Base;
    TkrSqlTableProxy* Aux;
    const std::vector<TkrSqlFieldProxy*>* Sources;
    static bool Step(void* object, void*) {
      auto* self = static_cast<TCopy*>(object);
      TkrSqlTableProxy& aux = *self->Aux;
      // Clears the values of the previous record before the next one is filled in.
      aux.InitRecord();
      rtl::Variant value;
      for (size_t i = 0; i < self->Sources->size(); ++i) {
        TkrSqlFieldProxy* source = (*self->Sources)[i];
        source->GetValue(nullptr, value);
        // A fixed-length text compares, and is looked up, without its trailing blanks: its
        // key here keeps none either.
        if (source->GetDecimals() != 0 && krSqlIsTextFieldType(source->DataType()) &&
            rtl::VarIsStr(value)) {
          value = rtl::Variant(krSqlTrimTrailingBlanks(value.AsWideString()));
        }
        aux.GetField(static_cast<int32_t>(i))->SetValue(value, false, false);
      }
      // The reference number leads from an entry of the copy back to the record in this table.
      aux.GetField(aux.FieldCount() - 1)
          ->SetValue(rtl::Variant(self->Base->GetRefNr()), false, false);
      aux.InsertRecord();
      return true;
    }
  } copy{this, aux.get(), &sources};
  // The whole copy is one transaction: any exception, including one from the commit, rolls it back
  // and is passed on.
  databaseProxy_->StartTransactionFor({}, false, true);
  try {
    aux->BeginBulkInsert();
    // The inner block ends the bulk insert before the outer one rolls back, so no insert is still
    // open at that point.
    try {
      ForEachRecord(nullptr, false, false, &TCopy::Step, &copy);
    } catch (...) {
      // What is still buffered belongs to a copy that failed: it is not stored.
      aux->EndBulkInsert(true);
      throw;
    }
    aux->EndBulkInsert(false);
    databaseProxy_->Commit();
  } catch (...) {
    databaseProxy_->Rollback();
    throw;
  }
  // Mode 2, since several records may share the same column values. On failure the temporary table
  // goes away with its owner.
  if (!aux->AddIndex(name, columns, 2, false, false)) return false;
  // The copy must have its index active itself, because SetRange on this table is forwarded to it
  // and looks up its active index there.
  aux->SetActiveIndex(name);
  // Registered last, so only a filled and indexed copy can be found by IndexExists, SetActiveIndex
  // and IndicesOnField.
  borrowed_.push_back({name, std::move(aux)});
  return true;
}

}  // namespace kr
