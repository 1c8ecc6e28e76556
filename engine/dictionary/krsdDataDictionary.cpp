/*
 * Keeps the description of a database table as a tree of owned descriptor objects, and writes that
 * tree to a stream and rebuilds it from one. A table holds its fields, custom entries and nested
 * tables for its whole life, while record, blob, indices and auto-increment come and go through
 * Add and Remove methods that call BeforeChange first. The dictionary is the root: it adds files,
 * a stream descriptor and a read-only state in which BeforeChange raises. SaveToStream goes
 * through WriteDictionary, which picks the current or the legacy layout; LoadFromStream clears,
 * reads and then validates. Bytes written for read-only dictionaries are shared through one
 * process-wide cache guarded by a lock and an epoch counter.
 */
#include "engine/dictionary/krsdDataDictionary.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "engine/dictionary/krsdDefaultValueDescriptor.h"
#include "engine/dictionary/krsdValidationDescriptor.h"
#include "engine/foundation/krllUtils.h"
#include "platform/rtl/SysUtils.h"

namespace kr {

namespace {

// Stands at both the start and the end of a dictionary stream in either layout. The closing one
// proves that the reader consumed just what the writer produced, so changing the text makes
// existing streams unreadable.
constexpr std::string_view kStreamIdent = "KarviDB";
constexpr std::string_view kDataFileDescription = "Data/DataDict File";
constexpr std::string_view kSequentialIndexName = "Sequential Access Index";

// The class of an object as its family's metaclass (the object's class is always one).
template <class Meta>
const Meta* ClassOf(const rtl::TObject& object) {
  // The copying code passes the result to the Add methods, so that a copy gets the concrete class
  // of its source and not the default class of the family.
  const auto* cls = dynamic_cast<const Meta*>(object.ClassType());
  RTL_ASSERT("krsdDataDictionary", cls != nullptr);
  return cls;
}

}  // namespace

// ---- TkrBaseCustomDescriptor ------------------------------------------------------------

TkrDescriptorRegistry& TkrBaseCustomDescriptor::Registry() {
  // A function-local static is built at the first call, so registration works whatever the order
  // in which other static objects are set up. Custom descriptors, custom lists, table lists and
  // nested tables each have a registry of their own.
  static TkrDescriptorRegistry registry;
  return registry;
}

TkrBaseCustomDescriptor::TkrBaseCustomDescriptor(rtl::TPersistent* owner, std::string_view name)
    : TkrDictionaryItem(owner), name_(name) {
  // A bad name raises out of the constructor, so Create hands no object back to be put in a list.
  CheckIdentifier(name, krErrInvalidName, false, true);
}

void TkrBaseCustomDescriptor::CheckValid() {
  TkrDictionaryItem::CheckValid();
  CheckIdentifier(name_, krErrInvalidName, false, true);
}

// The base comparison has to come first, because the cast is reached only after it has succeeded.
// Names compare byte for byte here, so Abc and ABC differ, unlike in
// TkrNestedTableDescriptor::IsEqual.
bool TkrBaseCustomDescriptor::IsEqual(const TkrDictionaryItem* other) const {
  return TkrDictionaryItem::IsEqual(other) &&
         name_ == static_cast<const TkrBaseCustomDescriptor*>(other)->name_;
}

// ---- TkrCustomDescsDescriptor -----------------------------------------------------------

TkrDescriptorRegistry& TkrCustomDescsDescriptor::Registry() {
  static TkrDescriptorRegistry registry;
  return registry;
}

TkrCustomDescsDescriptor::~TkrCustomDescsDescriptor() {
  FreeCustoms();
}

// Skips BeforeChange on purpose, since the destructor calls it and must not be refused. Code that
// changes a live list goes through Clear, which asks first.
void TkrCustomDescsDescriptor::FreeCustoms() {
  krFreeItems(customs_);
}

TkrBaseCustomDescriptor* TkrCustomDescsDescriptor::AddCustomDescriptor(
    std::string_view name, TkrBaseCustomDescriptorClass cls) {
  // The permission, the form of the name and its uniqueness are all settled before an object is
  // made, so a refused call leaves the list as it was.
  BeforeChange();
  CheckIdentifier(name, krErrInvalidName, false, true);
  if (IndexOfCustomDescriptor(name) >= 0)
    RaiseErrorFmt(krErrNameNotUnique, "Duplicated custom descriptor name: %s", {name});
  // A null class means the base class of the family, which is what callers get when they name no
  // class.
  if (!cls) cls = TkrBaseCustomDescriptor::StaticClassInfo();
  TkrBaseCustomDescriptor* custom = cls->Create(this, name);
  customs_.push_back(custom);
  return custom;
}

void TkrCustomDescsDescriptor::RemoveCustomDescriptor(int32_t index) {
  BeforeChange();
  krRemoveItemAt(customs_, index);
}

int32_t TkrCustomDescsDescriptor::IndexOfCustomDescriptor(std::string_view name) const {
  return krIndexOfName(customs_, name);
}

void TkrCustomDescsDescriptor::Clear() {
  BeforeChange();
  FreeCustoms();
}

void TkrCustomDescsDescriptor::CheckValid() {
  TkrDictionaryItem::CheckValid();
  krCheckItemList(*this, customs_, "Duplicated custom descriptor name: %s");
}

bool TkrCustomDescsDescriptor::IsEqual(const TkrDictionaryItem* other) const {
  if (!TkrDictionaryItem::IsEqual(other)) return false;
  const auto* o = static_cast<const TkrCustomDescsDescriptor*>(other);
  return krItemListsEqual(customs_, o->customs_);
}

// ReadFromReader must take the parts in this same order: layout number, count, then class, name
// and own data for each entry. Class and name come before the data because the reader needs both
// to create the object that then reads the rest.
void TkrCustomDescsDescriptor::WriteToWriter(TkrWriter& writer, int32_t targetVersion) const {
  CheckNewTarget(targetVersion);
  TkrDictionaryItem::WriteToWriter(writer, targetVersion);
  writer.WriteInteger(1);
  writer.WriteInteger(CustomCount());
  for (const TkrBaseCustomDescriptor* c : customs_) {
    WriteClass(writer, *c);
    writer.WriteString(c->Name());
    c->WriteToWriter(writer, targetVersion);
  }
}

void TkrCustomDescsDescriptor::ReadFromReader(TkrReader& reader) {
  TkrDictionaryItem::ReadFromReader(reader);
  ReadVersion(reader, 1, 1);
  const int32_t count = reader.ReadInteger();
  // Every item takes at least a byte of the stream.
  CheckRemaining(reader, count);
  // Clearing waits until the count has passed the check, so an impossible count raises while the
  // old entries still stand.
  Clear();
  for (int32_t i = 0; i < count; ++i) {
    TkrBaseCustomDescriptorClass cls =
        ReadClass(reader, TkrBaseCustomDescriptor::StaticClassInfo(), "CustomDescriptor");
    // The name gets a statement of its own because C++ does not fix the order in which function
    // arguments are evaluated, and the stream holds the class first and the name second.
    const std::string name = reader.ReadString();
    // Adding through the normal method puts names from the stream through the same form and
    // uniqueness checks as names given by a caller.
    ReadChild(AddCustomDescriptor(name, cls), reader);
  }
}

// ---- TkrTablesDescriptor ----------------------------------------------------------------

TkrDescriptorRegistry& TkrTablesDescriptor::Registry() {
  static TkrDescriptorRegistry registry;
  return registry;
}

TkrTablesDescriptor::~TkrTablesDescriptor() {
  FreeTables();
}

void TkrTablesDescriptor::FreeTables() {
  krFreeItems(tables_);
}

TkrNestedTableDescriptor* TkrTablesDescriptor::AddTable(std::string_view name,
                                                        TkrNestedTableDescriptorClass cls) {
  // A table name has to be unique among its direct siblings only. The test looks at this list
  // alone, so the same name may occur again at another nesting level.
  BeforeChange();
  CheckIdentifier(name, krErrInvalidTableName, false, true);
  if (TableIndexByName(name) >= 0)
    RaiseErrorFmt(krErrNameNotUnique, "Duplicated table name: %s", {name});
  if (!cls) cls = TkrNestedTableDescriptor::StaticClassInfo();
  TkrNestedTableDescriptor* table = cls->Create(this, name);
  tables_.push_back(table);
  return table;
}

// Raises for an unknown name, where TableIndexByName answers with a negative number. Use the
// latter when a missing table is a normal case.
TkrNestedTableDescriptor* TkrTablesDescriptor::GetTable(std::string_view name) const {
  const int32_t i = TableIndexByName(name);
  if (i < 0) RaiseError(krErrTableDoesNotExist);
  return Table(i);
}

int32_t TkrTablesDescriptor::TableIndexByName(std::string_view name) const {
  return krIndexOfName(tables_, name);
}

// The list receives plain pointers to tables that stay owned by this descriptor. They dangle once
// a table is freed, for instance by Clear, so the list should be used up before the next change.
void TkrTablesDescriptor::GetTableNames(rtl::TStringList& list) const {
  list.Clear();
  for (TkrNestedTableDescriptor* t : tables_) list.AddObject(t->Name(), t);
}

void TkrTablesDescriptor::Clear() {
  BeforeChange();
  FreeTables();
}

void TkrTablesDescriptor::CheckValid() {
  TkrDictionaryItem::CheckValid();
  // Compares each table with those before it: three tables give the pairs 1-0, 2-0 and 2-1. Names
  // that differ only in case count as duplicates. The tables check themselves afterwards, which
  // carries the check down through all nesting levels.
  for (size_t i = 0; i < tables_.size(); ++i)
    for (size_t j = 0; j < i; ++j)
      if (rtl::SameText(tables_[i]->Name(), tables_[j]->Name()))
        RaiseErrorFmt(krErrNameNotUnique, "Duplicated table descriptor name: %s",
                      {tables_[i]->Name()});
  for (TkrNestedTableDescriptor* t : tables_) t->CheckValid();
}

bool TkrTablesDescriptor::IsEqual(const TkrDictionaryItem* other) const {
  if (!TkrDictionaryItem::IsEqual(other)) return false;
  const auto* o = static_cast<const TkrTablesDescriptor*>(other);
  if (tables_.size() != o->tables_.size()) return false;
  // Position counts: the same nested tables in another order make the two lists unequal.
  for (size_t i = 0; i < tables_.size(); ++i)
    if (!tables_[i]->IsEqual(o->tables_[i])) return false;
  return true;
}

void TkrTablesDescriptor::WriteToWriter(TkrWriter& writer, int32_t targetVersion) const {
  CheckNewTarget(targetVersion);
  TkrDictionaryItem::WriteToWriter(writer, targetVersion);
  writer.WriteInteger(1);
  writer.WriteInteger(TableCount());
  // Each nested table writes its own table list as part of its data, so this loop recurses down to
  // the innermost tables.
  for (const TkrNestedTableDescriptor* t : tables_) {
    WriteClass(writer, *t);
    writer.WriteString(t->Name());
    t->WriteToWriter(writer, targetVersion);
  }
}

void TkrTablesDescriptor::ReadFromReader(TkrReader& reader) {
  TkrDictionaryItem::ReadFromReader(reader);
  ReadVersion(reader, 1, 1);
  const int32_t count = reader.ReadInteger();
  // Every item takes at least a byte of the stream.
  CheckRemaining(reader, count);
  // Nesting deeper than any table has is a damaged stream, not a reason to run out of stack.
  int32_t depth = 0;
  // Counts the tables on the way up to the root. The list of the dictionary itself sees depth 1,
  // the list of a table directly below it sees depth 2. At the limit an empty list still passes,
  // since it leads no deeper. The test has to precede the loop, which recurses once per level
  // through ReadChild.
  for (const TkrDictionaryItem* p = this; p; p = p->ParentItem())
    if (p->InheritsFrom(TkrBaseTableDescriptor::StaticClassInfo())) ++depth;
  if (count > 0 && depth >= krMaxTableNesting) RaiseIncompatibleStream();
  Clear();
  for (int32_t i = 0; i < count; ++i) {
    TkrNestedTableDescriptorClass cls =
        ReadClass(reader, TkrNestedTableDescriptor::StaticClassInfo(), "TableDescriptor");
    // Read separately from the class for the sake of stream order, as in the list of custom
    // descriptors.
    const std::string name = reader.ReadString();
    ReadChild(AddTable(name, cls), reader);
  }
}

// ---- TkrBaseTableDescriptor -------------------------------------------------------------

void TkrBaseTableDescriptor::AfterConstruction() {
  TkrLocalizedDictionaryItem::AfterConstruction();
  // These three sub-items are later emptied but not replaced, and hold this table as their owner.
  // Record, blob, indices and auto-increment start out null and exist only after their Add method
  // ran, so code has to test them before use.
  fields_ = TkrFieldsDescriptor::StaticClassInfo()->Create(this);
  customs_ = TkrCustomDescsDescriptor::StaticClassInfo()->Create(this);
  tables_ = TkrTablesDescriptor::StaticClassInfo()->Create(this);
}

TkrBaseTableDescriptor::~TkrBaseTableDescriptor() {
  FreeTable();
}

// The Free helpers do not ask BeforeChange, which lets the destructor use them. They also set the
// pointer to null, so freeing twice does no harm and a failing Create afterwards leaves null and
// not a stale address.
void TkrBaseTableDescriptor::FreeRecord() {
  rtl::FreeAndNil(record_);
}
void TkrBaseTableDescriptor::FreeBlob() {
  rtl::FreeAndNil(blob_);
}
void TkrBaseTableDescriptor::FreeAutoInc() {
  rtl::FreeAndNil(autoInc_);
}
void TkrBaseTableDescriptor::FreeIndices() {
  rtl::FreeAndNil(indices_);
}

void TkrBaseTableDescriptor::FreeTable() {
  rtl::FreeAndNil(customs_);
  FreeIndices();
  rtl::FreeAndNil(fields_);
  FreeRecord();
  FreeBlob();
  FreeLocaleDescriptor();
  FreeAutoInc();
  rtl::FreeAndNil(tables_);
  // The map holds plain pointers to items it does not own. It goes last so that a
  // ConstraintNameRemove arriving while the sub-items are destroyed still finds it.
  constraintNames_.reset();
}

TkrBaseRecordDescriptor* TkrBaseTableDescriptor::AddRecordDescriptor(
    TkrBaseRecordDescriptorClass cls) {
  BeforeChange();
  // The old descriptor is destroyed before the new one is made, so a pointer obtained from an
  // earlier call is invalid from here on, even when the same class is asked for again.
  FreeRecord();
  if (!cls) cls = TkrBaseRecordDescriptor::StaticClassInfo();
  record_ = cls->Create(this, "Record");
  return record_;
}

TkrBaseBlobDescriptor* TkrBaseTableDescriptor::AddBlobDescriptor(TkrBaseBlobDescriptorClass cls) {
  BeforeChange();
  FreeBlob();
  // The default is the heap variant here, not the base class of the family as for record,
  // auto-increment and indices.
  if (!cls) cls = TkrHeapBlobDescriptor::StaticClassInfo();
  blob_ = cls->Create(this, "Blob");
  return blob_;
}

TkrBaseAutoIncDescriptor* TkrBaseTableDescriptor::AddAutoIncDescriptor(
    TkrBaseAutoIncDescriptorClass cls) {
  BeforeChange();
  FreeAutoInc();
  if (!cls) cls = TkrBaseAutoIncDescriptor::StaticClassInfo();
  autoInc_ = cls->Create(this, "AutoInc");
  return autoInc_;
}

TkrMainIndicesDescriptor* TkrBaseTableDescriptor::AddIndicesDescriptor(
    TkrMainIndicesDescriptorClass cls) {
  BeforeChange();
  // Replacement goes through the Remove method, not FreeIndices, because the old indices have to
  // be cleared before their container is destroyed.
  if (indices_) RemoveIndicesDescriptor();
  if (!cls) cls = TkrMainIndicesDescriptor::StaticClassInfo();
  indices_ = cls->Create(this, "Indices");
  return indices_;
}

void TkrBaseTableDescriptor::RemoveRecordDescriptor() {
  BeforeChange();
  FreeRecord();
}

void TkrBaseTableDescriptor::RemoveBlobDescriptor() {
  BeforeChange();
  FreeBlob();
}

void TkrBaseTableDescriptor::RemoveAutoIncDescriptor() {
  BeforeChange();
  FreeAutoInc();
}

void TkrBaseTableDescriptor::RemoveIndicesDescriptor() {
  BeforeChange();
  // Removing what is not there is no error, but on a read-only dictionary the call still raises,
  // as BeforeChange runs first.
  if (!indices_) return;
  indices_->Clear(true);
  FreeIndices();
}

// Returns the existing descriptor unchanged, or creates one of the default class. Unlike
// AddIndicesDescriptor it does not throw away indices that are already defined.
TkrMainIndicesDescriptor* TkrBaseTableDescriptor::EnsureIndicesDescriptor() {
  return indices_ ? indices_ : AddIndicesDescriptor();
}

void TkrBaseTableDescriptor::ClearAll() {
  // This check is needed although Clear follows: the dictionary's Clear lifts the read-only state
  // by itself, so without it a read-only dictionary could be emptied.
  BeforeChange();
  Clear(false);
}

// Works only on a writable table, because the steps ask BeforeChange on their own. The indices go
// before the fields, so no index key is left behind that names a removed field. Fields, custom
// entries and nested tables are emptied in place, the other sub-items are removed.
void TkrBaseTableDescriptor::ClearTable() {
  customs_->Clear();
  RemoveIndicesDescriptor();
  fields_->Clear(false);
  RemoveRecordDescriptor();
  RemoveBlobDescriptor();
  if (OwnLocaleDescriptor()) RemoveLocaleDescriptor();
  RemoveAutoIncDescriptor();
  tables_->Clear();
}

// The flag is ignored, since a plain table has no default content to put back. Only the
// dictionary's version tells the two cases apart.
void TkrBaseTableDescriptor::Clear(bool) {
  BeforeChange();
  ClearTable();
}

// The map exists only while a name is registered, so a missing map simply means that no constraint
// has that name.
TkrDictionaryItem* TkrBaseTableDescriptor::FindConstraint(std::string_view name) const {
  if (!constraintNames_) return nullptr;
  auto it = constraintNames_->find(std::string(name));
  return it == constraintNames_->end() ? nullptr : it->second;
}

int32_t TkrBaseTableDescriptor::FieldIndexByName(std::string_view name) const {
  return fields_ ? fields_->FieldIndexByName(name) : -1;
}

// Without an indices descriptor the answer is -1, so callers need no test for null beforehand.
int32_t TkrBaseTableDescriptor::IndexNumberByName(std::string_view name) const {
  return indices_ ? indices_->IndexNumberByName(name) : -1;
}

// Follows a path one part at a time, each call handing the remainder to the table it reached. With
// "..:Items:." the first part goes up to the enclosing table, the second down to its nested table
// Items, the third stays there, and the empty remainder ends the walk. A trailing colon therefore
// changes nothing. Steps that lead nowhere raise krErrTableDoesNotExist.
TkrBaseTableDescriptor* TkrBaseTableDescriptor::ResolveTablePath(std::string_view path) {
  if (path.empty()) return this;
  const size_t colon = path.find(':');
  // Without a colon the position is npos, and substr then takes the whole path as the head.
  const std::string_view head = path.substr(0, colon);
  const std::string_view rest =
      colon == std::string_view::npos ? std::string_view() : path.substr(colon + 1);
  if (head == ".") return ResolveTablePath(rest);
  if (head == "..") {
    // The direct owner of a nested table is the list it stands in, so the search has to go on up
    // to the nearest table. At the root there is none and the step is refused.
    TkrBaseTableDescriptor* owner = FindParent<TkrBaseTableDescriptor>();
    if (!owner) RaiseError(krErrTableDoesNotExist);
    return owner->ResolveTablePath(rest);
  }
  const int32_t i = tables_->TableIndexByName(head);
  if (i < 0) RaiseError(krErrTableDoesNotExist);
  return tables_->Table(i)->ResolveTablePath(rest);
}

int32_t TkrBaseTableDescriptor::GetKeyLength(int32_t indexNumber) const {
  // Having no indices at all is reported like a bad number. With three indices the numbers 0 to 2
  // pass, while -1 and 3 raise.
  if (!indices_ || indexNumber < 0 || indexNumber >= indices_->IndexCount())
    RaiseErrorFmt(krErrInvalidDescriptorNumber, "Index out of bounds: %d", {indexNumber});
  return indices_->Index(indexNumber)->KeyDescriptor()->GetKeyLength();
}

// A bookmark takes 24 bytes plus the key of the index: a key of 10 bytes gives 34. When there is
// no indices descriptor the index number is not looked at, otherwise GetKeyLength checks it.
int32_t TkrBaseTableDescriptor::GetBookmarkSize(int32_t indexNumber) const {
  if (!indices_) return 24;
  return 24 + GetKeyLength(indexNumber);
}

// Copies the table's own locale, the fields and the nested tables, but not blob, indices,
// auto-increment or custom entries. Because the target is cleared before the source is read, the
// source must not be this table or one nested inside it.
void TkrBaseTableDescriptor::AssignStructure(const TkrBaseTableDescriptor* source) {
  BeforeChange();
  Clear(false);
  if (const TkrLocaleDescriptor* locale = source->OwnLocaleDescriptor())
    AddLocaleDescriptor(ClassOf<TkrLocaleDescriptor::MetaClass>(*locale))->Assign(locale);
  const TkrFieldsDescriptor* sourceFields = source->FieldsDescriptor();
  for (int32_t i = 0; i < sourceFields->FieldCount(); ++i) {
    const TkrFieldDescriptor* f = sourceFields->Field(i);
    // Each copy keeps the class, type and size of its source field, but required is passed as
    // false whatever the source says.
    TkrFieldDescriptor* copy =
        fields_->AddField(f->fdName(), f->fdDescription(), f->fdType(), f->fdUnits(), f->fdDecPl(),
                          false, ClassOf<TkrFieldDescriptor::MetaClass>(*f));
    if (const TkrLocaleDescriptor* locale = f->OwnLocaleDescriptor())
      copy->AddLocaleDescriptor(ClassOf<TkrLocaleDescriptor::MetaClass>(*locale))->Assign(locale);
  }
  const TkrTablesDescriptor* sourceTables = source->TablesDescriptor();
  for (int32_t i = 0; i < sourceTables->TableCount(); ++i) {
    // A nested table is created empty with its source's class and then filled by the same method,
    // so the whole depth of the tree is copied.
    const TkrNestedTableDescriptor* t = sourceTables->Table(i);
    tables_->AddTable(t->Name(), ClassOf<TkrNestedTableDescriptor::MetaClass>(*t))
        ->AssignStructure(t);
  }
  // The record descriptor does not follow the source: each table copied this way gets a heap
  // record with the engine "Variable" and default compression. The cast holds because the class is
  // passed explicitly.
  auto* record = static_cast<TkrHeapRecordDescriptor*>(
      AddRecordDescriptor(TkrHeapRecordDescriptor::StaticClassInfo()));
  record->SetRecordEngineName("Variable");
  record->AddRecordCompression()->SetCompressionEngineName(krDefaultCompressionEngineName);
}

bool TkrBaseTableDescriptor::CanAccept(const TkrDictionaryItem* item) const {
  if (!item) return false;
  // An item already registered in this table finds its own name here and is refused too, so the
  // question only makes sense for items coming from elsewhere.
  if (!item->ConstraintName().empty() && FindConstraint(item->ConstraintName())) return false;
  if (const auto* index = dynamic_cast<const TkrIndexDescriptor*>(item))
    return index->IsApplicableTo(this);
  if (const auto* key = dynamic_cast<const TkrBaseKeyDescriptor*>(item))
    return key->IsApplicableTo(this);
  if (const auto* keyField = dynamic_cast<const TkrKeyFieldDescriptor*>(item))
    return keyField->IsApplicableTo(this);
  // Kinds of item without an IsApplicableTo test are accepted once their constraint name is free.
  return true;
}

void TkrBaseTableDescriptor::ConstraintNameAdd(TkrDictionaryItem* item, const std::string& name) {
  if (!constraintNames_)
    constraintNames_ = std::make_unique<std::map<std::string, TkrDictionaryItem*, NameLess>>();
  // On a clash emplace changes nothing, so the name stays with the item that had it first.
  if (!constraintNames_->emplace(name, item).second) {
    if (constraintNames_->empty()) constraintNames_.reset();
    RaiseErrorFmt(krErrNameNotUnique, "Constraint name already in use: \"%s\"", {name});
  }
}

void TkrBaseTableDescriptor::ConstraintNameRemove(TkrDictionaryItem* item,
                                                  const std::string& name) {
  if (!constraintNames_) return;
  auto it = constraintNames_->find(name);
  // Erases only an entry that belongs to the caller. An item whose name was refused as a duplicate
  // can thus clean up without taking the name from its rightful holder.
  if (it != constraintNames_->end() && it->second == item) constraintNames_->erase(it);
  if (constraintNames_->empty()) constraintNames_.reset();
}

bool TkrBaseTableDescriptor::FindRelatedDescriptor(rtl::TClass cls, TkrDictionaryItem*& item,
                                                   const TkrDictionaryItem* requester) const {
  // Matches by ancestry, so a request for TkrHeapBlobDescriptor is answered with whatever blob
  // descriptor the table has. The result is true even when that sub-item is null: true says that
  // this table answers for the class, not that an item exists, so callers have to test the
  // pointer.
  const std::pair<rtl::TClass, TkrDictionaryItem*> own[] = {
      {TkrTablesDescriptor::StaticClassInfo(), tables_},
      {TkrCustomDescsDescriptor::StaticClassInfo(), customs_},
      {TkrFieldsDescriptor::StaticClassInfo(), fields_},
      {TkrMainIndicesDescriptor::StaticClassInfo(), indices_},
      {TkrBaseBlobDescriptor::StaticClassInfo(), blob_},
      {TkrBaseRecordDescriptor::StaticClassInfo(), record_},
      {TkrBaseAutoIncDescriptor::StaticClassInfo(), autoInc_},
  };
  for (const auto& [c, sub] : own)
    if (cls->InheritsFrom(c)) {
      item = sub;
      return true;
    }
  return TkrLocalizedDictionaryItem::FindRelatedDescriptor(cls, item, requester);
}

void TkrBaseTableDescriptor::CheckValid() {
  TkrLocalizedDictionaryItem::CheckValid();
  // Fields and record are mandatory and are tested for null before being used. Blob, indices and
  // auto-increment may be missing and are then skipped.
  if (!fields_)
    RaiseError(krErrInvalidRecordStructure, "FieldsDescriptor requires a minimum of one field");
  if (!record_) RaiseError(krErrInvalidDescriptor, "A record descriptor is required");
  fields_->CheckValid();
  record_->CheckValid();
  if (blob_) blob_->CheckValid();
  if (indices_) indices_->CheckValid();
  if (autoInc_) autoInc_->CheckValid();
  customs_->CheckValid();
  tables_->CheckValid();
}

// Constraint names are not compared as a map; equality rests on the base comparison and the seven
// sub-items.
bool TkrBaseTableDescriptor::IsEqual(const TkrDictionaryItem* other) const {
  if (!TkrLocalizedDictionaryItem::IsEqual(other)) return false;
  const auto* o = static_cast<const TkrBaseTableDescriptor*>(other);
  return krItemsEqual(fields_, o->fields_) && krItemsEqual(record_, o->record_) &&
         krItemsEqual(blob_, o->blob_) && krItemsEqual(autoInc_, o->autoInc_) &&
         krItemsEqual(indices_, o->indices_) && krItemsEqual(customs_, o->customs_) &&
         krItemsEqual(tables_, o->tables_);
}

namespace {

void WriteOptional(TkrWriter& writer, std::string_view ident, const TkrDictionaryItem* item,
                   int32_t targetVersion) {
  // The name and the presence flag are written even for a null item, so the sections keep their
  // places and the reader can check each name before trusting what follows. Class and data come
  // only after a true flag.
  writer.WriteIdent(ident);
  writer.WriteBoolean(item != nullptr);
  if (item) {
    TkrDictionaryItem::WriteClass(writer, *item);
    item->WriteToWriter(writer, targetVersion);
  }
}

}  // namespace

// The order of the sections is part of the format and is repeated step for step in ReadFromReader.
// Moving or adding one makes existing streams unreadable unless the number written here changes
// and the reader learns both forms.
void TkrBaseTableDescriptor::WriteToWriter(TkrWriter& writer, int32_t targetVersion) const {
  CheckNewTarget(targetVersion);
  TkrLocalizedDictionaryItem::WriteToWriter(writer, targetVersion);
  writer.WriteInteger(1);
  writer.WriteIdent("LocaleDescriptor");
  WriteLocale(writer, targetVersion);
  WriteOptional(writer, "RecordDescriptor", record_, targetVersion);
  WriteOptional(writer, "BlobDescriptor", blob_, targetVersion);
  WriteOptional(writer, "FieldsDescriptor", fields_, targetVersion);
  WriteOptional(writer, "IndicesDescriptor", indices_, targetVersion);
  WriteOptional(writer, "AutoIncDescriptor", autoInc_, targetVersion);
  WriteOptional(writer, "CustomDescsDescriptor", customs_, targetVersion);
  WriteOptional(writer, "TablesDescriptor", tables_, targetVersion);
}

void TkrBaseTableDescriptor::ReadFromReader(TkrReader& reader) {
  TkrLocalizedDictionaryItem::ReadFromReader(reader);
  ReadVersion(reader, 1, 1);
  ReadExpectedIdent(reader, "LocaleDescriptor");
  ReadLocale(reader);

  ReadExpectedIdent(reader, "RecordDescriptor");
  // A true flag replaces the present descriptor by one of the class named in the stream, a false
  // one removes it. Content from before the reading therefore does not survive in the optional
  // sections.
  if (ReadBool(reader)) {
    auto cls = ReadClass(reader, TkrBaseRecordDescriptor::StaticClassInfo(), "RecordDescriptor");
    ReadChild(AddRecordDescriptor(cls), reader);
  } else if (record_) {
    RemoveRecordDescriptor();
  }

  ReadExpectedIdent(reader, "BlobDescriptor");
  if (ReadBool(reader)) {
    auto cls = ReadClass(reader, TkrBaseBlobDescriptor::StaticClassInfo(), "BlobDescriptor");
    ReadChild(AddBlobDescriptor(cls), reader);
  } else if (blob_) {
    RemoveBlobDescriptor();
  }

  // An always-present sub-item: present, and of the class this table has.
  auto readFixed = [&](std::string_view ident, TkrDictionaryItem* item, auto familyBase,
                       std::string_view familyWord) {
    ReadExpectedIdent(reader, ident);
    if (!ReadBool(reader)) RaiseIncompatibleStream();
    // Fixed sub-items are filled in place and not created anew, so the class in the stream has to
    // be the very same one. A descendant class is refused as well.
    if (ReadClass(reader, familyBase, familyWord) != item->ClassType()) RaiseIncompatibleStream();
    ReadChild(item, reader);
  };
  readFixed("FieldsDescriptor", fields_, TkrFieldsDescriptor::StaticClassInfo(),
            "FieldsDescriptor");

  ReadExpectedIdent(reader, "IndicesDescriptor");
  if (ReadBool(reader)) {
    auto cls = ReadClass(reader, TkrMainIndicesDescriptor::StaticClassInfo(), "IndicesDescriptor");
    ReadChild(AddIndicesDescriptor(cls), reader);
  } else if (indices_) {
    RemoveIndicesDescriptor();
  }

  ReadExpectedIdent(reader, "AutoIncDescriptor");
  if (ReadBool(reader)) {
    auto cls = ReadClass(reader, TkrBaseAutoIncDescriptor::StaticClassInfo(), "AutoIncDescriptor");
    ReadChild(AddAutoIncDescriptor(cls), reader);
  } else if (autoInc_) {
    RemoveAutoIncDescriptor();
  }

  readFixed("CustomDescsDescriptor", customs_, TkrCustomDescsDescriptor::StaticClassInfo(),
            "CustomDescsDescriptor");
  readFixed("TablesDescriptor", tables_, TkrTablesDescriptor::StaticClassInfo(),
            "TablesDescriptor");
}

// ---- TkrNestedTableDescriptor -----------------------------------------------------------

TkrDescriptorRegistry& TkrNestedTableDescriptor::Registry() {
  static TkrDescriptorRegistry registry;
  return registry;
}

TkrNestedTableDescriptor::TkrNestedTableDescriptor(rtl::TPersistent* owner, std::string_view name)
    : TkrBaseTableDescriptor(owner), name_(name) {
  CheckIdentifier(name, krErrInvalidTableName, false, true);
}

// Asks the enclosing table first and appends its own part: if the owner yields Orders, a nested
// table Items becomes Orders:Items. The separator is the one ResolveTablePath splits at. A table
// without an enclosing one yields its bare name, and earlier content of the argument is
// overwritten.
void TkrNestedTableDescriptor::GetFullName(std::string& name) const {
  if (const TkrBaseTableDescriptor* owner = FindParent<TkrBaseTableDescriptor>()) {
    owner->GetFullName(name);
    name += ':';
    name += name_;
    return;
  }
  name = name_;
}

bool TkrNestedTableDescriptor::IsEqual(const TkrDictionaryItem* other) const {
  return TkrBaseTableDescriptor::IsEqual(other) &&
         rtl::SameText(name_, static_cast<const TkrNestedTableDescriptor*>(other)->name_);
}

// ---- TkrDataDictionary ------------------------------------------------------------------

namespace {

// The stream bytes of read-only dictionaries, written again for every client that opens a
// table or reads a result: a read-only dictionary cannot change, so its bytes for one reader
// version are made once. An entry goes when its dictionary becomes writable or read-only
// again, is cleared or freed. A change of read-only state anywhere moves the epoch: bytes
// made across such a change are not kept (another thread may have changed the dictionary
// after they were written).
struct TStreamBytes {
  // The value of the ID counter when the bytes were made. SaveToStream compares it, because the
  // counter is part of the stream and bytes with an older value would be wrong.
  int32_t CurrentID;
  std::string Bytes;
};
using TStreamBytesKey = std::pair<const TkrDataDictionary*, int32_t>;  // and the reader version

// Lock guards Entries. Count repeats the size of Entries so that threads can see an empty cache
// without taking the lock, and must be stored again after each change to Entries. Epoch only
// grows.
struct TStreamBytesCache {
  std::mutex Lock;
  std::map<TStreamBytesKey, TStreamBytes> Entries;
  std::atomic<size_t> Count{0};
  std::atomic<uint64_t> Epoch{0};
};

TStreamBytesCache& StreamBytesCache() {
  static TStreamBytesCache* cache = new TStreamBytesCache;  // outlives every dictionary
  return *cache;
}

void ForgetStreamBytes(const TkrDataDictionary* dictionary, bool moveEpoch) {
  TStreamBytesCache& cache = StreamBytesCache();
  // Moves before the early return below: another thread may be writing bytes that are not in the
  // cache yet, and the new epoch is what keeps it from storing them later.
  if (moveEpoch) cache.Epoch.fetch_add(1, std::memory_order_acq_rel);
  if (cache.Count.load(std::memory_order_acquire) == 0) return;
  std::lock_guard<std::mutex> guard(cache.Lock);
  // Keys sort by dictionary first and reader version second, so this range covers one dictionary
  // in all versions. With entries (A,5), (A,6) and (B,5), forgetting A removes the first two.
  cache.Entries.erase(cache.Entries.lower_bound({dictionary, INT_MIN}),
                      cache.Entries.upper_bound({dictionary, INT_MAX}));
  cache.Count.store(cache.Entries.size(), std::memory_order_release);
}

}  // namespace

TkrDataDictionary::TkrDataDictionary(rtl::TPersistent* owner) : TkrBaseTableDescriptor(owner) {}

void TkrDataDictionary::AfterConstruction() {
  TkrBaseTableDescriptor::AfterConstruction();
  // Has to exist before ClearAll, whose way through Clear empties the files and then adds the
  // default data file.
  files_ = TkrFilesDescriptor::StaticClassInfo()->Create(this);
  ClearAll();
}

TkrDataDictionary::~TkrDataDictionary() {
  // Entries are keyed by address, and a later dictionary could be created at the same one and be
  // served foreign bytes. The epoch stays put, so bytes being made for other dictionaries can
  // still be kept.
  ForgetStreamBytes(this, false);
  // Keeps a BeforeChange reached during the teardown from raising inside a destructor.
  readOnly_ = false;
  FreeStream();
  FreeFiles();
}

void TkrDataDictionary::FreeStream() {
  rtl::FreeAndNil(stream_);
}
void TkrDataDictionary::FreeFiles() {
  rtl::FreeAndNil(files_);
}

void TkrDataDictionary::SetHeaderFormatSignature(std::string_view signature) {
  // WriteDictionary copies exactly four bytes out of this string, so no other length may get in.
  if (signature.size() != 4) RaiseError(krErrInvalidParameter);
  BeforeChange();
  headerSignature_ = signature;
}

void TkrDataDictionary::SetEncryptionEngineName(std::string_view name) {
  BeforeChange();
  encryptionEngineName_ = name;
}

TkrBaseStreamDescriptor* TkrDataDictionary::AddStreamDescriptor(TkrBaseStreamDescriptorClass cls) {
  BeforeChange();
  FreeStream();
  if (!cls) cls = TkrBaseStreamDescriptor::StaticClassInfo();
  stream_ = cls->Create(this, "Stream");
  return stream_;
}

void TkrDataDictionary::RemoveStreamDescriptor() {
  BeforeChange();
  FreeStream();
}

void TkrDataDictionary::MakeReadOnly() {
  // Dropping the entries and moving the epoch comes before the flag, so bytes made before this
  // call are not served once the dictionary is read-only.
  ForgetStreamBytes(this, true);
  readOnly_ = true;
  CacheActivate();
}

void TkrDataDictionary::MakeWritable() {
  // The stored bytes go before the first change becomes possible. While the dictionary is
  // writable, SaveToStream does not use the cache at all.
  ForgetStreamBytes(this, true);
  readOnly_ = false;
  CacheDeactivate();
}

void TkrDataDictionary::BeforeChange() {
  // The gate that the changing methods pass, including those inherited from the table. It raises
  // before the base class hears of a change that will not take place.
  if (readOnly_) RaiseError(krErrReadOnlyDictionary);
  TkrBaseTableDescriptor::BeforeChange();
}

// Lifts the read-only state without asking, so callers that must respect it call BeforeChange
// first, as ClearAll and LoadFromStream do. With noDefaults the result has no stream or record
// descriptor and would not pass Validate until a stream has been read into it.
void TkrDataDictionary::Clear(bool noDefaults) {
  ForgetStreamBytes(this, true);
  // Must precede ClearTable, whose steps would otherwise be refused by BeforeChange.
  readOnly_ = false;
  tableName_.clear();
  ClearTable();
  CacheDeactivate();
  files_->Clear(false);
  version_ = 3;
  FreeStream();
  headerSignature_ = krHeaderSignatureCurrent;
  encryptionEngineName_.clear();
  if (noDefaults) return;
  AddStreamDescriptor();
  AddRecordDescriptor();
  // The main data file comes first and has an empty extension. The sequential index added next
  // refers to it by the file number 0.
  files_->AddFile("", 0, "")->SetDescription(kDataFileDescription);
  EnsureIndicesDescriptor()->AddIndex(kSequentialIndexName, 0, 0, kSequentialIndexName,
                                      TkrRefKeyDescriptor::StaticClassInfo());
}

void TkrDataDictionary::AssignStructure(const TkrBaseTableDescriptor* source) {
  TkrBaseTableDescriptor::AssignStructure(source);
  // The base method clears with defaults, which gives a dictionary the sequential index again. It
  // is taken away here so that the copy starts without indices.
  RemoveIndicesDescriptor();
}

bool TkrDataDictionary::FindRelatedDescriptor(rtl::TClass cls, TkrDictionaryItem*& item,
                                              const TkrDictionaryItem* requester) const {
  if (cls->InheritsFrom(TkrFilesDescriptor::StaticClassInfo())) {
    item = files_;
    return true;
  }
  // Answers true even while no stream descriptor is set, with the same meaning as in the table's
  // version: the class is known here, the item may be null.
  if (cls->InheritsFrom(TkrBaseStreamDescriptor::StaticClassInfo())) {
    item = stream_;
    return true;
  }
  return TkrBaseTableDescriptor::FindRelatedDescriptor(cls, item, requester);
}

// Table name, layout version, header signature and ID counter are left out, so a dictionary loaded
// from a legacy stream can equal one loaded from a current stream.
bool TkrDataDictionary::IsEqual(const TkrDictionaryItem* other) const {
  if (!TkrBaseTableDescriptor::IsEqual(other)) return false;
  const auto* o = static_cast<const TkrDataDictionary*>(other);
  return rtl::SameText(encryptionEngineName_, o->encryptionEngineName_) &&
         krItemsEqual(stream_, o->stream_) && krItemsEqual(files_, o->files_);
}

// Only 0 to 4 are valid. For -1 or 5 the result is 0 and nothing is raised, so callers have to
// test for 0 before they calculate with it.
int32_t TkrDataDictionary::BlockSizeToBytes(int32_t blockSizeIndex) const {
  return blockSizeIndex >= 0 && blockSizeIndex <= 4
             ? krBlockSizeBytes(static_cast<uint8_t>(blockSizeIndex))
             : 0;
}

void TkrDataDictionary::Validate(bool upgrade) {
  // The steps form a chain, not alternatives: version 1 becomes 2 and then 3 in the same call.
  // BeforeChange stands inside each step, so a dictionary that is already current can be validated
  // with upgrade even while it is read-only.
  if (upgrade) {
    if (version_ == 1) {
      BeforeChange();
      version_ = 2;
      // Version 1 stores no null map offset, and ReadLegacy sets it to the data length. The step
      // to version 2 has the fields align it.
      FieldsDescriptor()->AlignNullMap();
    }
    if (version_ == 2) {
      BeforeChange();
      version_ = 3;
    }
    if (headerSignature_ == krHeaderSignatureOld) {
      BeforeChange();
      headerSignature_ = krHeaderSignatureCurrent;
    }
  }
  // Stream descriptor and files belong to the dictionary alone, so CheckValid of the table does
  // not reach them and they are checked here.
  if (!stream_) RaiseError(krErrInvalidDescriptor, "A stream descriptor is required");
  stream_->CheckValid();
  files_->CheckValid();
  CheckValid();
}

// Copies by saving the source to memory and loading it again, which yields an independent tree
// without a copy routine for each descriptor class. Any other kind of source goes to the base
// class.
void TkrDataDictionary::Assign(const rtl::TPersistent* source) {
  if (const auto* src = dynamic_cast<const TkrDataDictionary*>(source)) {
    BeforeChange();
    TkrMemoryStream stream;
    src->SaveToStream(stream, krEngineVersion);
    // Saving leaves the position at the end, and without going back the load would find nothing to
    // read.
    stream.SetPosition(0);
    LoadFromStream(stream, src->TableName());
    // A legacy stream carries no ID counter.
    currentID_ = src->CurrentID();
    return;
  }
  TkrBaseTableDescriptor::Assign(source);
}

// ---- The dictionary stream ----

void TkrDataDictionary::SaveToStream(rtl::TStream& stream, int32_t targetVersion) const {
  // A writable dictionary may change at any time, so its bytes are made afresh and sent straight
  // to the target.
  if (!readOnly_) {
    TkrWriter writer(stream);
    WriteDictionary(writer, targetVersion);
    writer.FlushBuffer();
    return;
  }
  TStreamBytesCache& cache = StreamBytesCache();
  if (cache.Count.load(std::memory_order_acquire) != 0) {
    std::lock_guard<std::mutex> guard(cache.Lock);
    const auto found = cache.Entries.find({this, targetVersion});
    if (found != cache.Entries.end() && found->second.CurrentID == currentID_) {
      const std::string& bytes = found->second.Bytes;
      // The lock is held during the write, because another thread could otherwise erase the entry
      // while its bytes are being read.
      stream.WriteBuffer(bytes.data(), static_cast<int64_t>(bytes.size()));
      return;
    }
  }
  // Has to be read before the writing starts. If it was 7 here and is 8 afterwards, some
  // dictionary changed its read-only state in between; the caller still gets the bytes, but they
  // are not stored.
  const uint64_t epoch = cache.Epoch.load(std::memory_order_acquire);
  TkrMemoryStream made;
  {
    // The inner block ends the writer before the memory is looked at, and the flush brings out
    // what it still holds in its buffer.
    TkrWriter writer(made);
    WriteDictionary(writer, targetVersion);
    writer.FlushBuffer();
  }
  const auto* data = static_cast<const char*>(made.Memory());
  const auto size = static_cast<size_t>(made.Size());
  stream.WriteBuffer(data, static_cast<int64_t>(size));
  std::lock_guard<std::mutex> guard(cache.Lock);
  if (!readOnly_ || cache.Epoch.load(std::memory_order_acquire) != epoch) return;
  // Replaces and does not just insert, since an entry with an older ID counter may stand under the
  // same key.
  cache.Entries.insert_or_assign({this, targetVersion},
                                 TStreamBytes{currentID_, std::string(data, size)});
  cache.Count.store(cache.Entries.size(), std::memory_order_release);
}

void TkrDataDictionary::WriteDictionary(TkrWriter& writer, int32_t targetVersion) const {
  // Works on a local copy, so saving for an older reader does not alter the dictionary. Version 3
  // goes out as 2 for a target below krMinVersion2Dictionary, while a dictionary of version 1 or 2
  // keeps its own layout for every target.
  int32_t version = version_;
  if (targetVersion < krMinVersion2Dictionary && version > 2) version = 2;
  if (version <= 2) {
    // What the legacy layout cannot hold.
    bool higher = OwnLocaleDescriptor() != nullptr;
    const TkrFieldsDescriptor* fields = FieldsDescriptor();
    for (int32_t i = 0; i < fields->FieldCount() && !higher; ++i) {
      const TkrFieldType t = fields->Field(i)->fdType();
      higher = t == krtGuid || t == krtBCD || t == krtFmtBCD;
    }
    // Both refusals come before the first write, so the target stream is untouched when the legacy
    // layout cannot hold the dictionary.
    if (higher) RaiseError(krErrIncompatibleStream, "Higher dictionary version required");
    if (!LegacyLayoutHolds()) RaiseError(krErrIncompatibleVersion);
  }
  writer.WriteIdent(kStreamIdent);
  writer.WriteInteger(version);
  writer.Write(headerSignature_.data(), 4);
  writer.WriteString(encryptionEngineName_);
  if (version <= 2) {
    WriteLegacy(writer, targetVersion, version);
    return;
  }
  // ReadDictionary expects stream descriptor, files, table body and ID counter in this order. The
  // counter is written in this layout only.
  WriteOptional(writer, "StreamDescriptor", stream_, targetVersion);
  WriteOptional(writer, "FilesDescriptor", files_, targetVersion);
  TkrBaseTableDescriptor::WriteToWriter(writer, targetVersion);
  writer.WriteIdent("CurrentID");
  writer.WriteInteger(currentID_);
  writer.WriteIdent(kStreamIdent);
}

bool TkrDataDictionary::LegacyLayoutHolds() const {
  // Nested tables and record validations have no place in it; of the auto-increment it
  // keeps only the engine name.
  if (TablesDescriptor()->TableCount() > 0 || FieldsDescriptor()->Validations()) return false;
  // The start value and the increment exist in the advanced class only. A start of 100 or a file
  // number other than 0 would be lost, so the answer is false; start 1 with increment 1 in file 0
  // passes, as does a plain descriptor in file 0.
  const TkrBaseAutoIncDescriptor* autoInc = AutoIncDescriptor();
  if (!autoInc) return true;
  const auto* adv = dynamic_cast<const TkrAdvAutoIncDescriptor*>(autoInc);
  return autoInc->FileNumber() == 0 && (!adv || (adv->StartValue() == 1 && adv->Increment() == 1));
}

void TkrDataDictionary::WriteLegacy(TkrWriter& writer, int32_t targetVersion,
                                    int32_t version) const {
  const TkrBaseAutoIncDescriptor* autoInc = AutoIncDescriptor();
  const TkrMainIndicesDescriptor* indices = IndicesDescriptor();
  const TkrBaseBlobDescriptor* blob = BlobDescriptor();
  const TkrFieldsDescriptor* fields = FieldsDescriptor();
  const TkrCustomDescsDescriptor* customs = CustomDescsDescriptor();
  const std::string defaultName(krDefaultEngineName);
  // These three names have no presence flag, so a missing sub-item is written as the default
  // engine name. A dictionary without auto-increment therefore comes back from this layout with
  // one.
  writer.WriteString(stream_ ? stream_->StreamEngineName() : defaultName);
  writer.WriteString(autoInc ? autoInc->AutoIncEngineName() : defaultName);
  writer.WriteString(indices ? indices->IndicesEngineName() : defaultName);
  WriteOptional(writer, "RecordDescriptor", RecordDescriptor(), targetVersion);
  WriteOptional(writer, "BlobDescriptor", blob, targetVersion);

  writer.WriteIdent("FileDescriptor");
  writer.WriteInteger(files_->FileCount());
  for (int32_t i = 0; i < files_->FileCount(); ++i) {
    const TkrFileDescriptor* file = files_->File(i);
    WriteClass(writer, *file);
    writer.WriteString(file->Extension());
    // Marks the role of the file: 0 for the first, 2 for the one holding the blobs, 1 for others.
    // Three files with the blobs in number 2 give 0, 1, 2. Blobs kept in file 0 get no mark of
    // their own.
    writer.WriteInteger(i == 0 ? 0 : (blob && blob->FileNumber() == i ? 2 : 1));
    file->WriteToWriter(writer, targetVersion);
  }

  writer.WriteIdent("FieldDescriptor");
  writer.WriteInteger(fields->FieldCount());
  for (int32_t i = 0; i < fields->FieldCount(); ++i) {
    const TkrFieldDescriptor* f = fields->Field(i);
    WriteClass(writer, *f);
    writer.WriteString(f->fdName());
    writer.WriteString(f->fdDescription());
    // The type goes out as text, so the stream does not depend on the numeric values of the
    // enumeration.
    writer.WriteString(krFieldTypeName(f->fdType()));
    writer.WriteInteger(f->fdUnits());
    writer.WriteInteger(f->fdDecPl());
    writer.WriteBoolean(f->fdRequired());
    f->WriteToWriter(writer, targetVersion);
  }

  writer.WriteIdent("IndexDescriptor");
  if (indices) {
    writer.WriteInteger(indices->IndexCount());
    for (int32_t i = 0; i < indices->IndexCount(); ++i) {
      const TkrIndexDescriptor* index = indices->Index(i);
      WriteClass(writer, *index);
      // The reader needs the key class together with the index class, because AddIndex creates
      // both objects in one call.
      WriteClass(writer, *index->KeyDescriptor());
      writer.WriteString(index->Name());
      writer.WriteInteger(index->FileNumber());
      index->WriteToWriter(writer, targetVersion);
    }
    writer.WriteInteger(indices->DefaultIndex());
  } else {
    // Count 0 and default index -1 keep the places filled, as ReadLegacy reads the default index
    // even when there are no indices.
    writer.WriteInteger(0);
    writer.WriteInteger(-1);
  }

  writer.WriteInteger(fields->DataLength());
  // Version 1 has no such number in its layout. Writing it there would shift everything behind it
  // for the reader.
  if (version > 1) writer.WriteInteger(fields->GetNullMapOffset());

  writer.WriteIdent("CustomDescriptor");
  writer.WriteInteger(customs->CustomCount());
  for (int32_t i = 0; i < customs->CustomCount(); ++i) {
    const TkrBaseCustomDescriptor* custom = customs->CustomDescriptor(i);
    WriteClass(writer, *custom);
    writer.WriteString(custom->Name());
    custom->WriteToWriter(writer, targetVersion);
  }
  writer.WriteIdent(kStreamIdent);
}

int32_t TkrDataDictionary::LoadFromStream(rtl::TStream& stream, std::string_view tableName) {
  // Stands outside the try block, so a refused load leaves a read-only dictionary as it is and
  // does not reset it to defaults.
  BeforeChange();
  try {
    Clear(true);
    tableName_ = tableName;
    {
      TkrReader reader(stream);
      try {
        ReadDictionary(reader);
      } catch (const rtl::EFilerError&) {
        RaiseIncompatibleStream();
      }
    }
    // Checks without upgrading, so a legacy dictionary keeps its version until someone calls
    // Validate with true.
    Validate(false);
  } catch (...) {
    // No later reading counts the marks of the IDs read so far.
    krForgetStreamItemIDs(*this);
    // A failed load leaves the default dictionary, not a half-read tree. Errors of this clean-up
    // are swallowed so that the rethrow below reports the original one.
    try {
      Clear(false);
    } catch (...) {
    }
    throw;
  }
  // The result is always 0; failures are reported by exceptions only.
  return 0;
}

void TkrDataDictionary::ReadDictionary(TkrReader& reader) {
  ReadExpectedIdent(reader, kStreamIdent);
  const int32_t version = reader.ReadInteger();
  if (version < 1 || version > 3) RaiseIncompatibleStream();
  BeforeChange();
  // Must be set before the body is read, because ReadLegacy looks at it to decide whether a null
  // map offset follows.
  version_ = version;
  char signature[4];
  ReadRaw(reader, signature, 4);
  headerSignature_.assign(signature, 4);
  encryptionEngineName_ = reader.ReadString();
  // If the flag below is false, no older stream descriptor may stay behind. Validate then refuses
  // the dictionary.
  FreeStream();
  if (version == 3) {
    ReadExpectedIdent(reader, "StreamDescriptor");
    if (ReadBool(reader)) {
      auto cls = ReadClass(reader, TkrBaseStreamDescriptor::StaticClassInfo(), "StreamDescriptor");
      ReadChild(AddStreamDescriptor(cls), reader);
    }
    ReadExpectedIdent(reader, "FilesDescriptor");
    if (!ReadBool(reader)) RaiseIncompatibleStream();
    // The files list was created with the dictionary and is filled in place, so only its exact
    // class is accepted.
    if (ReadClass(reader, TkrFilesDescriptor::StaticClassInfo(), "FilesDescriptor") !=
        files_->ClassType())
      RaiseIncompatibleStream();
    ReadChild(files_, reader);
    TkrBaseTableDescriptor::ReadFromReader(reader);
    ReadExpectedIdent(reader, "CurrentID");
    currentID_ = reader.ReadInteger();
  } else {
    ReadLegacy(reader);
  }
  ReadExpectedIdent(reader, kStreamIdent);
  // The counter never stands below an ID of the tree (a legacy stream carries item IDs but
  // no counter).
  krCheckStreamItemIDs(*this, currentID_);
}

// Mirrors WriteLegacy step by step, except for the closing name, which ReadDictionary checks. The
// pointers to the indices and the blob descriptor are kept across sections, so neither may be
// replaced in between.
void TkrDataDictionary::ReadLegacy(TkrReader& reader) {
  const std::string streamEngine = reader.ReadString();
  const std::string autoIncEngine = reader.ReadString();
  const std::string indicesEngine = reader.ReadString();
  AddStreamDescriptor()->SetStreamEngineName(streamEngine);
  AddAutoIncDescriptor()->SetAutoIncEngineName(autoIncEngine);
  TkrMainIndicesDescriptor* indices = EnsureIndicesDescriptor();
  indices->SetIndicesEngineName(indicesEngine);

  ReadExpectedIdent(reader, "RecordDescriptor");
  if (ReadBool(reader)) {
    auto cls = ReadClass(reader, TkrBaseRecordDescriptor::StaticClassInfo(), "RecordDescriptor");
    ReadChild(AddRecordDescriptor(cls), reader);
  } else {
    AddRecordDescriptor();
  }
  ReadExpectedIdent(reader, "BlobDescriptor");
  TkrBaseBlobDescriptor* blob;
  if (ReadBool(reader)) {
    auto cls = ReadClass(reader, TkrBaseBlobDescriptor::StaticClassInfo(), "BlobDescriptor");
    blob = AddBlobDescriptor(cls);
    ReadChild(blob, reader);
  } else {
    // A blob descriptor is made even when the stream has none, because the files section below may
    // have to store a file number in it.
    blob = AddBlobDescriptor();
  }

  ReadExpectedIdent(reader, "FileDescriptor");
  const int32_t fileCount = reader.ReadInteger();
  // Every item takes at least a byte of the stream.
  CheckRemaining(reader, fileCount);
  for (int32_t i = 0; i < fileCount; ++i) {
    TkrFileDescriptorClass cls =
        ReadClass(reader, TkrFileDescriptor::StaticClassInfo(), "FileDescriptor");
    std::string extension = reader.ReadString();
    const int32_t kind = reader.ReadInteger();
    // Mark 0 is reserved for the first file, but the first file may carry another mark. Anything
    // outside 0 to 2 means damaged data.
    if (kind < 0 || kind > 2 || (kind == 0 && i != 0)) RaiseIncompatibleStream();
    // The extension of the first file is read to keep the position in the stream and then dropped,
    // as the main file has an empty one.
    if (i == 0) extension.clear();
    ReadChild(files_->AddFile(extension, 0, "", cls), reader);
    if (kind == 2) {
      // Number 0 counts as not yet assigned. If files 1 and 2 both carry mark 2, the second
      // raises, because the blob descriptor already points to file 1. A number equal to the
      // current one is accepted, since the blob's own data may have set it.
      if (blob->fileNumber_ != 0 && blob->fileNumber_ != i)
        RaiseError(krErrInvalidDescriptor, "A BLOB file has already been defined");
      blob->fileNumber_ = i;
    }
  }

  TkrFieldsDescriptor* fields = FieldsDescriptor();
  ReadExpectedIdent(reader, "FieldDescriptor");
  const int32_t fieldCount = reader.ReadInteger();
  // Every item takes at least a byte of the stream.
  CheckRemaining(reader, fieldCount);
  for (int32_t i = 0; i < fieldCount; ++i) {
    TkrFieldDescriptorClass cls =
        ReadClass(reader, TkrFieldDescriptor::StaticClassInfo(), "FieldDescriptor");
    const std::string name = reader.ReadString();
    const std::string description = reader.ReadString();
    TkrFieldType fieldType;
    // An unknown type name stops the load, as without a type the field cannot be created.
    if (!krFieldTypeFromName(reader.ReadString(), fieldType)) RaiseIncompatibleStream();
    const int32_t units = reader.ReadInteger();
    const int32_t decimals = reader.ReadInteger();
    const bool required = ReadBool(reader);
    ReadChild(fields->AddField(name, description, fieldType, units, decimals, required, cls),
              reader);
  }

  ReadExpectedIdent(reader, "IndexDescriptor");
  const int32_t indexCount = reader.ReadInteger();
  // Every item takes at least a byte of the stream.
  CheckRemaining(reader, indexCount);
  for (int32_t i = 0; i < indexCount; ++i) {
    TkrIndexDescriptorClass indexClass =
        ReadClass(reader, TkrIndexDescriptor::StaticClassInfo(), "IndexDescriptor");
    TkrBaseKeyDescriptorClass keyClass =
        ReadClass(reader, TkrBaseKeyDescriptor::StaticClassInfo(), "KeyDescriptor");
    const std::string name = reader.ReadString();
    const int32_t fileNumber = reader.ReadInteger();
    ReadChild(indices->AddIndex(name, fileNumber, 0, "", keyClass, indexClass), reader);
  }
  const int32_t defaultIndex = reader.ReadInteger();
  // The default index has been consumed by now, so the position is right in both cases. Removing
  // the descriptor also drops the engine name set above, and the local pointer is invalid from
  // then on.
  if (indexCount == 0)
    RemoveIndicesDescriptor();
  else
    indices->SetDefaultIndex(defaultIndex);

  const int32_t dataLength = reader.ReadInteger();
  // In version 1 the null map begins where the data ends: a data length of 40 gives the offset 40.
  // Later versions store the offset.
  const int32_t nullMapOffset = version_ > 1 ? reader.ReadInteger() : dataLength;
  // Has to follow the loop that adds the fields, since the stored totals describe the finished
  // field list.
  fields->LoadLayoutTotals(dataLength, nullMapOffset);

  TkrCustomDescsDescriptor* customs = CustomDescsDescriptor();
  ReadExpectedIdent(reader, "CustomDescriptor");
  const int32_t customCount = reader.ReadInteger();
  // Every item takes at least a byte of the stream.
  CheckRemaining(reader, customCount);
  for (int32_t i = 0; i < customCount; ++i) {
    TkrBaseCustomDescriptorClass cls =
        ReadClass(reader, TkrBaseCustomDescriptor::StaticClassInfo(), "CustomDescriptor");
    const std::string name = reader.ReadString();
    ReadChild(customs->AddCustomDescriptor(name, cls), reader);
  }
}

// ---- Start-up ---------------------------------------------------------------------------

namespace {

// The dictionary's descriptor classes in registration order.
const TkrRegisterableDescriptorClassInfo* const* RegisteredClasses(size_t& count) {
  // Start-up and shut-down both walk this one array, so a class added here is registered and
  // unregistered without further code.
  static const TkrRegisterableDescriptorClassInfo* const classes[] = {
      TkrFileDescriptor::StaticClassInfo(),
      TkrFilesDescriptor::StaticClassInfo(),
      TkrLocaleDescriptor::StaticClassInfo(),
      TkrConstDefaultValueDescriptor::StaticClassInfo(),
      TkrCurrentDateTimeDefaultValueDescriptor::StaticClassInfo(),
      TkrCurrentUserDefaultValueDescriptor::StaticClassInfo(),
      TkrAutoGuidDefaultValueDescriptor::StaticClassInfo(),
      TkrEmptyDefaultValueDescriptor::StaticClassInfo(),
      TkrFieldDescriptor::StaticClassInfo(),
      TkrRefKeyDescriptor::StaticClassInfo(),
      TkrCompKeyDescriptor::StaticClassInfo(),
      TkrNoNullCompKeyDescriptor::StaticClassInfo(),
      TkrKeyFieldDescriptor::StaticClassInfo(),
      TkrTextKeyFieldDescriptor::StaticClassInfo(),
      TkrExtTextKeyFieldDescriptor::StaticClassInfo(),
      TkrIndexDescriptor::StaticClassInfo(),
      TkrFieldsDescriptor::StaticClassInfo(),
      TkrBaseIndicesDescriptor::StaticClassInfo(),
      TkrMainIndicesDescriptor::StaticClassInfo(),
      TkrBaseBlockHeapDescriptor::StaticClassInfo(),
      TkrBaseHeapDescriptor::StaticClassInfo(),
      TkrBaseRecordDescriptor::StaticClassInfo(),
      TkrHeapRecordDescriptor::StaticClassInfo(),
      TkrBaseBlobDescriptor::StaticClassInfo(),
      TkrHeapBlobDescriptor::StaticClassInfo(),
      TkrBaseCustomDescriptor::StaticClassInfo(),
      TkrBaseAutoIncDescriptor::StaticClassInfo(),
      TkrAdvAutoIncDescriptor::StaticClassInfo(),
      TkrBaseStreamDescriptor::StaticClassInfo(),
      TkrCustomDescsDescriptor::StaticClassInfo(),
      TkrTablesDescriptor::StaticClassInfo(),
      TkrNestedTableDescriptor::StaticClassInfo(),
      TkrMinMaxValidationDescriptor::StaticClassInfo(),
      TkrNoChangeValidationDescriptor::StaticClassInfo(),
      TkrFieldValidationsDescriptor::StaticClassInfo(),
      TkrBaseRecordCompressionDescriptor::StaticClassInfo(),
      TkrSqlCheckValidationDescriptor::StaticClassInfo(),
      TkrFieldsValidationsDescriptor::StaticClassInfo(),
  };
  count = std::size(classes);
  return classes;
}

}  // namespace

void krsdDataDictionary_Initialize() {
  size_t count = 0;
  const auto* const* classes = RegisteredClasses(count);
  for (size_t i = 0; i < count; ++i) classes[i]->RegisterDescriptor();
  // Registers the class a second time under another name, so that either name leads to the same
  // class.
  TkrFieldValidationsDescriptor::StaticClassInfo()->RegisterDescriptor("TkrValidationsDescriptor");
}

void krsdDataDictionary_Finalize() {
  size_t count = 0;
  const auto* const* classes = RegisteredClasses(count);
  // Undoes the registration backwards. The index is unsigned and cannot fall below zero, so i runs
  // one ahead: with three classes it takes 3, 2, 1 and reaches the entries 2, 1, 0.
  for (size_t i = count; i > 0; --i) classes[i - 1]->UnregisterDescriptor();
}

}  // namespace kr
