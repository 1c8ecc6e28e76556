/*
 * Stores a database's procedures, views, functions and triggers as rows of four system tables, one
 * table per kind, and serves the stored routines to the procedure resolver. Construction opens the
 * tables, making, upgrading or indexing them where needed. After that each kind has one table
 * proxy, whose active index, range and current record are shared state: a lookup by name leaves
 * the found row current, and the following read or delete works on that row. Callers therefore
 * hold the dictionary lock across such a sequence, and across AddBegin, the writing of the stream
 * and AddEnd. The resolver's entry points near the end take the lock themselves.
 */
#include "engine/sql/binding/krsqlRoutineDictionary.h"

#include <utility>

#include "engine/dictionary/krsdFieldsDescriptor.h"
#include "engine/dictionary/krsdIndexDescriptor.h"
#include "engine/dictionary/krsrAbstractSession.h"
#include "engine/foundation/krllErrorCodes.h"
#include "engine/mapping/krsdFieldMapperDescriptor.h"
#include "engine/mapping/krsdTableMapperDescriptor.h"
#include "engine/server/krsrServerCursor.h"
#include "engine/server/krsrServerDatabase.h"
#include "engine/server/krsrServerFolder.h"
#include "engine/server/krsrServerSession.h"
#include "engine/sql/binding/krsqlFieldProxy.h"
#include "engine/sql/binding/krsqlTableProxy.h"
#include "engine/sql/framework/krsqlPSM.h"
#include "engine/storage/krsrDataDictionary.h"
#include "platform/rtl/SysUtils.h"

namespace kr {

namespace {

constexpr std::string_view kUnit = "krsqlRoutineDictionary";

constexpr const char* kName = "Name";
constexpr const char* kTarget = "Target";
constexpr const char* kDescription = "Description";
constexpr const char* kCode = "Code";
constexpr const char* kSource = "Source";
constexpr const char* kIxName = "ixName";
constexpr const char* kIxTarget = "ixTarget";
// Used as the length of the Name and Target columns and of the description.
constexpr int32_t kNameUnits = 128;

// What differs between the four kinds: names, column descriptions and messages.
struct TKindTexts {
  const char* Table;
  const char* NameDescription;
  const char* SourceDescription;
  const char* BlankName;
  const char* AlreadyExists;
  const char* NoTable;
  const char* NotFound;
  const char* LoadFailed;
};

// Texts() picks a row by the integer value of the kind, so the rows must stay in the order of the
// enumerators. Messages with %s are formatted with the object's name; the blank-name and no-table
// ones are raised as they stand.
constexpr TKindTexts kKinds[kSqlPSMKindCount] = {
    {"$SQL$PROCEDURES", "The name of the stored procedure",
     "The SQL source block the procedure was defined with", "Procedure name cannot be blank",
     "Error in ProcedureAddBegin: Procedure already exists: %s",
     "No stored procedure table exists for this databaset", "Procedure %s was not found",
     "Error loading procedure %s"},
    {"$SQL$VIEWS", "The name of the view", "The SQL source block the view was defined with",
     "View name cannot be blank", "Error in ViewAddBegin: View already exists: %s",
     "No view table is available for this database", "View %s was not found",
     "Error loading view %s"},
    {"$SQL$FUNCTIONS", "The name of the function",
     "The SQL source block the function was defined with", "Function name cannot be blank",
     "Error in FunctionAddBegin: Function already exists: %s",
     "No function table exists for this databaset", "Function %s was not found",
     "Error loading function %s"},
    {"$SQL$TRIGGERS", "The name of the trigger",
     "The SQL source block the trigger was defined with", "Trigger name cannot be blank",
     "Error in TriggerAddBegin: Trigger already exists: %s",
     "No trigger table is available for this database", "Trigger %s was not found",
     "Error loading trigger %s"},
};

const TKindTexts& Texts(TkrSqlPSMKind kind) {
  return kKinds[static_cast<int>(kind)];
}

// The name columns of a kind's table: "Name", and for triggers "Target" too.
bool HasTarget(TkrSqlPSMKind kind) {
  return kind == TkrSqlPSMKind::Trigger;
}

// Adds an index over one text column that ignores case; the first one added becomes the
// table's default index.
void AddNameIndex(TkrDataDictionary& dictionary, const char* indexName, int32_t fieldNumber,
                  uint8_t duplicates, bool makeDefault) {
  TkrMainIndicesDescriptor* indices = dictionary.EnsureIndicesDescriptor();
  TkrIndexDescriptor* index = indices->AddIndex(indexName, 0, duplicates, "");
  // The casts hold as long as the key field is requested with the class info of the type it is
  // cast to; change both together.
  auto* key = static_cast<TkrCompKeyDescriptor*>(index->KeyDescriptor());
  auto* field = static_cast<TkrTextKeyFieldDescriptor*>(
      key->AddKeyField(fieldNumber, TkrTextKeyFieldDescriptor::StaticClassInfo()));
  field->SetIgnoreCase(true);
  // For a trigger table ixTarget is added first with makeDefault false, so ixName, added last, is
  // the default index there as well.
  if (makeDefault) indices->SetDefaultIndex(index->Number());
}

// The dictionary of a new table of the kind, with its indices.
rtl::Owned<TkrServerDataDict> NewTableDictionary(TkrSqlPSMKind kind) {
  const TKindTexts& texts = Texts(kind);
  auto dictionary = rtl::MakeOwned<TkrServerDataDict>();
  TkrFieldsDescriptor* fields = dictionary->FieldsDescriptor();
  // The order of these calls fixes the field numbers that the index definitions below rely on:
  // Name comes first, and Target, where present, second.
  fields->AddField(kName, texts.NameDescription, krtNullString, kNameUnits, 0, true);
  if (HasTarget(kind))
    fields->AddField(kTarget, "The name of the target table for the trigger", krtNullString,
                     kNameUnits, 0, true);
  fields->AddField(kDescription, "A descriptive explanation", krtWideString, kNameUnits, 0, false);
  fields->AddField(kCode, "The actual code", krtBlob, 0, 0, false);
  fields->AddField(kSource, texts.SourceDescription, krtBlobWideMemo, 0, 0, false);
  // AddEnd fills neither of these two columns, so a stored trigger keeps whatever InitRecord gives
  // them.
  if (HasTarget(kind)) {
    fields->AddField("Order", "Firing order. Zero is first. Placeholder - not currently utilized.",
                     krtWord32, 4, 0, false);
    fields->AddField("Disabled",
                     "When true, prevents the trigger from firing. Placeholder - not currently "
                     "utilized.",
                     krtBoolean, 1, 0, false);
  }
  fields->AddField("Filler", "Empty spaced for future enhancements", krtByteArray, 16, 0, false);
  if (!dictionary->RecordDescriptor()) dictionary->AddRecordDescriptor();
  if (!dictionary->BlobDescriptor()) dictionary->AddBlobDescriptor();
  if (TkrFilesDescriptor* files = dictionary->FilesDescriptor(); files && files->FileCount() > 0) {
    TkrFileDescriptor* main = files->File(0);
    main->SetBlockSize(0);
    main->SetInitialBlocks(4);
    main->SetGrowBlocks(1);
  }
  // Key columns are given by field number: 1 is Target and 0 is Name. The duplicates values 2 and
  // 0 are the ones OpenOrCreate passes to EnsureIndex, so a new table and one indexed later agree;
  // keep the two places in step.
  if (HasTarget(kind)) AddNameIndex(*dictionary, kIxTarget, 1, 2, false);
  AddNameIndex(*dictionary, kIxName, 0, 0, true);
  return dictionary;
}

[[noreturn]] void RaisePlain(const char* fmt, const std::string& name) {
  throw rtl::Exception(rtl::Format(fmt, {name}));
}

}  // namespace

const char* krSqlPSMTableName(TkrSqlPSMKind kind) {
  return Texts(kind).Table;
}

// ---- Construction ----

TkrSqlPSMDictionary::TkrSqlPSMDictionary(TkrSqlDatabaseProxy* proxy, TkrSqlPSMDictionaryMode mode)
    : proxy_(proxy), mode_(mode) {
  // The resolver gets its database and its store before it joins the hub, and this happens in
  // disabled mode too. There the tables stay unopened, LoadRoutine answers null, and operations
  // that call CheckEnabled raise.
  TkrServerDatabase* database = proxy->ServerDatabase();
  hub_ = rtl::MakeOwned<TkrDatabaseResolverHub>();
  storedProcs_ = rtl::MakeOwned<TkrStoredProcsResolver>();
  storedProcs_->SetDatabaseLink(proxy);
  hub_->SetDatabaseLink(proxy);
  storedProcs_->SetRoutineStore(this);
  hub_->AddMember(storedProcs_.get());
  if (mode == dmDisabled) return;

  // No folder padlock is held over the four tables: the table operations take the folder's
  // locks themselves, in the engine's order (a restructure opens a task database, which takes
  // the folder's database padlock before its table padlock). Another session that makes a
  // table meanwhile is found by the creation's "exists" answer.
  database->IncInternalUse();
  // The internal-use count must go down on both ways out; without the catch, a raise from one of
  // the tables would leave the database counted as in use.
  try {
    for (const TkrSqlPSMKind kind : {TkrSqlPSMKind::Procedure, TkrSqlPSMKind::View,
                                     TkrSqlPSMKind::Function, TkrSqlPSMKind::Trigger})
      OpenOrCreate(kind);
  } catch (...) {
    database->DecInternalUse();
    throw;
  }
  database->DecInternalUse();
}

TkrSqlPSMDictionary::~TkrSqlPSMDictionary() {
  // The hub was handed a plain pointer to the resolver, and the resolver one to this dictionary,
  // so they go in that order, and both before the tables that LoadRoutine reads.
  hub_.reset();
  storedProcs_.reset();
  for (const TkrSqlPSMKind kind : {TkrSqlPSMKind::Procedure, TkrSqlPSMKind::View,
                                   TkrSqlPSMKind::Trigger, TkrSqlPSMKind::Function})
    CloseTable(kind);
}

bool TkrSqlPSMDictionary::Writable() const {
  // A proxy without a server database counts as not writable, so no table is made or upgraded
  // through it.
  const TkrServerDatabase* database = proxy_->ServerDatabase();
  return database && database->OpenMode() != krOpenReadOnly;
}

// A database opened only for reading gets no table made: whoever opens a folder to look at
// it (a repair reading its source, a copy of a backup) must find it unchanged afterwards.
void TkrSqlPSMDictionary::OpenOrCreate(TkrSqlPSMKind kind) {
  // On return the kind's slot holds either a proxy with ixName active or nothing. Both are valid:
  // lookups treat an empty slot as "not found", while RequireTable raises the kind's no-table
  // message.
  const std::string name = Texts(kind).Table;
  const bool writable = Writable();
  bool exists = proxy_->TableExists(name, "");
  if (!exists && writable) {
    rtl::Owned<TkrServerDataDict> dictionary = NewTableDictionary(kind);
    const int32_t rc =
        proxy_->DoCreateTable(name, *dictionary, static_cast<uint8_t>(static_cast<int32_t>(mode_)));
    // A table that cannot be made stays absent like one of a read-only database: storing a
    // routine then names the missing table, and nothing else of the proxy depends on it (the
    // checks and filters of the database's tables must not fail for it). Another database of
    // the folder may have made it since the existence check.
    if (rc != 0 && rc != krErrTableExists) return;
    // Reached with rc 0 or with krErrTableExists; either way there is now a table to open.
    exists = true;
  }
  if (!exists) return;
  OpenTable(kind);
  // The upgrade's restructure opens a task database, which takes the folder's database
  // padlock before its table padlock: a proxy made while this thread holds the table padlock
  // (a table of the database being opened) reads the older table as it is and leaves the
  // upgrade to a later opening.
  if (TkrSqlTableProxy* table = Table(kind);
      writable && table && NeedsUpgrade(*table, kind) &&
      !proxy_->ServerDatabase()->Folder()->TablePadlock.LockedByCurrentThread()) {
    Upgrade(kind);
    OpenTable(kind);
  }
  // Fetched again because the upgrade closes and reopens the table, which leaves the pointer
  // tested above dangling.
  TkrSqlTableProxy* table = Table(kind);
  if (!table) return;
  // Without its name index a table cannot be searched by name: it counts as absent.
  if ((HasTarget(kind) && !EnsureIndex(*table, kIxTarget, kTarget, 2)) ||
      !EnsureIndex(*table, kIxName, kName, 0)) {
    CloseTable(kind);
    return;
  }
  // Locate sets its range on the active index, so ixName has to be active whenever no method is at
  // work on the table.
  table->SetActiveIndex(kIxName);
}

void TkrSqlPSMDictionary::CloseTable(TkrSqlPSMKind kind) {
  rtl::Owned<TkrSqlTableProxy>& slot = tables_[static_cast<int>(kind)];
  if (!slot) return;
  // The slot owns the proxy and frees it, so the proxy is detached from its owner first.
  slot->SetOwner(nullptr);
  slot.reset();
}

void TkrSqlPSMDictionary::OpenTable(TkrSqlPSMKind kind) {
  // Closing first makes this usable for reopening after an upgrade. If the open yields nothing,
  // the slot stays empty and the kind counts as having no table.
  CloseTable(kind);
  rtl::Owned<TkrSqlTableProxy>& slot = tables_[static_cast<int>(kind)];
  slot.reset(proxy_->OpenTable(nullptr, "", Texts(kind).Table, "", Writable() ? 1 : 0, false, ""));
  if (slot)
    if (TkrServerBaseCursor* cursor = slot->GetCursor()) cursor->IncInternalUse();
}

bool TkrSqlPSMDictionary::NeedsUpgrade(TkrSqlTableProxy& table, TkrSqlPSMKind kind) {
  for (const char* column : {kName, kTarget}) {
    // Comparing pointers is enough because the loop's list is built from these same constants; a
    // separately written "Target" literal need not compare equal.
    if (column == kTarget && !HasTarget(kind)) continue;
    TkrSqlFieldProxy* field = table.FieldByName(column);
    // A missing column does not ask for an upgrade; only a column that is there with another
    // string type does.
    if (field && field->DataType() != krtNullString) return true;
  }
  return false;
}

// Tables of older versions kept the names in other string types: the table is rebuilt with
// "Name" (and "Target") as null-terminated strings, its rows moved by name. Whether or not
// that succeeds, the caller opens the table again as it then is.
void TkrSqlPSMDictionary::Upgrade(TkrSqlPSMKind kind) {
  rtl::Owned<TkrSqlTableProxy>& slot = tables_[static_cast<int>(kind)];
  TkrServerDatabase* database = proxy_->ServerDatabase();
  const std::string name = Texts(kind).Table;
  // Both dictionaries are copies, because the table they come from is closed before the
  // restructure starts, while the mapper and the restructure still need them.
  auto old = rtl::MakeOwned<TkrServerDataDict>();
  old->Assign(slot->GetCursor()->GetDictionary());
  auto changed = rtl::MakeOwned<TkrServerDataDict>();
  changed->Assign(old.get());
  for (const char* column : {kName, kTarget}) {
    if (column == kTarget && !HasTarget(kind)) continue;
    TkrFieldDescriptor* field = changed->FieldsDescriptor()->FieldByName(column);
    // NeedsUpgrade passes over a missing column, so this is reached for a trigger table whose
    // other name column has an old type.
    if (!field)
      throw rtl::Exception(
          rtl::Format("Internal error. System table field not found:%s", {std::string(column)}));
    field->SetFieldType(krtNullString);
  }
  // The layout must follow the changed types before the mapper pairs the old fields with the new
  // ones.
  changed->FieldsDescriptor()->RecalcLayout();
  auto mapper = rtl::MakeOwned<TkrTableMapperDescriptor>();
  mapper->MapByName(old.get(), changed.get(), dlaFail);
  CloseTable(kind);
  TkrServerTaskInfo* task = nullptr;
  // A restructure that cannot start is no error here: the older table remains, and OpenOrCreate
  // opens it again.
  if (database->StartTableRestructure(name, "", changed.get(), mapper.get(), task) != 0 || !task)
    return;
  rtl::Owned<TkrServerTaskInfo> owned(task);
  // The task runs to its end within this call, hence the assertion below that it has finished. The
  // outcome held in status is not examined.
  task->Run();
  bool finished = false;
  TkrTaskStatus status;
  if (task->GetStatus(finished, status) != 0 || !finished)
    rtl::AssertFailed(kUnit, "the upgrade's restructure finished", __LINE__);
}

bool TkrSqlPSMDictionary::EnsureIndex(TkrSqlTableProxy& table, const char* indexName,
                                      const char* column, uint8_t duplicates) {
  // An index of that name is accepted as it is; its column and its duplicates setting are not
  // compared. Otherwise it is built now, with duplicates 0 for ixName giving true as the fourth
  // argument and 2 for ixTarget giving false.
  if (table.IndexExists(indexName)) return true;
  rtl::TStringList columns;
  columns.Add(column);
  return table.AddIndex(indexName, columns, duplicates, duplicates == 0, true);
}

// ---- Locking ----

void TkrSqlPSMDictionary::Lock() {
  padlock_.Lock();
  // The count changes only while the padlock is held, so it goes up after locking and down before
  // unlocking and needs no protection of its own.
  ++nesting_;
}

void TkrSqlPSMDictionary::Unlock() {
  if (nesting_ <= 0) rtl::AssertFailed(kUnit, "a held dictionary lock", __LINE__);
  --nesting_;
  padlock_.Unlock();
}

void TkrSqlPSMDictionary::CheckEnabled() const {
  if (mode_ == dmDisabled) throw EkrSqlPSMException(krErrCapabilityNotSupported);
}

void TkrSqlPSMDictionary::RequireLock(int line) const {
  // The line comes from the caller's __LINE__, so the assertion points at the method entered
  // without the lock.
  if (!padlock_.LockedByCurrentThread()) rtl::AssertFailed(kUnit, "the dictionary lock", line);
}

TkrSqlTableProxy* TkrSqlPSMDictionary::Table(TkrSqlPSMKind kind) const {
  return tables_[static_cast<int>(kind)].get();
}

TkrSqlTableProxy& TkrSqlPSMDictionary::RequireTable(TkrSqlPSMKind kind) const {
  TkrSqlTableProxy* table = Table(kind);
  if (!table) throw rtl::Exception(Texts(kind).NoTable);
  return *table;
}

// ---- Per kind ----

bool TkrSqlPSMDictionary::Locate(TkrSqlPSMKind kind, const std::string& name) {
  // Leaves the range on the name and the found row current; Load, Info and Drop depend on that. A
  // disabled dictionary or an absent table answers false before the lock is even checked. The
  // indices made by NewTableDictionary ignore case, so with them "MyProc" finds a row stored as
  // "MYPROC".
  TkrSqlTableProxy* table = Table(kind);
  if (mode_ == dmDisabled || !table) return false;
  RequireLock(__LINE__);
  table->SetRangeToValue(rtl::Variant(name));
  return table->First();
}

std::unique_ptr<rtl::TMemoryStream> TkrSqlPSMDictionary::AddBegin(TkrSqlPSMKind kind,
                                                                  const std::string& name) {
  CheckEnabled();
  RequireLock(__LINE__);
  if (name.empty()) throw rtl::Exception(Texts(kind).BlankName);
  // Nothing reserves the name after this check, so the lock must stay held until AddEnd inserts
  // the row. An absent table passes here, since Locate answers false, and is reported by AddEnd
  // instead.
  if (Locate(kind, name)) RaisePlain(Texts(kind).AlreadyExists, name);
  return std::make_unique<rtl::TMemoryStream>();
}

void TkrSqlPSMDictionary::AddEnd(TkrSqlPSMKind kind, const std::string& name,
                                 const std::string& target, std::u16string_view description,
                                 std::u16string_view source,
                                 std::unique_ptr<rtl::TMemoryStream> stream) {
  CheckEnabled();
  RequireLock(__LINE__);
  TkrSqlTableProxy& table = RequireTable(kind);
  // The fields are set in the table's record buffer and reach the table with InsertRecord; a raise
  // before that adds no row.
  table.InitRecord();
  table.FieldByName(kName)->SetValue(rtl::Variant(name), false, true);
  if (HasTarget(kind)) table.FieldByName(kTarget)->SetValue(rtl::Variant(target), false, true);
  table.FieldByName(kDescription)->SetValue(rtl::Variant(description), false, true);
  table.FieldByName(kSource)->WriteBlob(rtl::Variant(source));
  // A missing or empty stream leaves the Code column as InitRecord set it.
  const int64_t size = stream ? stream->Size() : 0;
  if (size > 0) {
    const auto* bytes = static_cast<const uint8_t*>(stream->Memory());
    table.FieldByName(kCode)->WriteBlob(
        rtl::VarByteArrayCreate(std::span<const uint8_t>(bytes, static_cast<size_t>(size)), 1));
  }
  table.InsertRecord(false);
}

void TkrSqlPSMDictionary::Drop(TkrSqlPSMKind kind, const std::string& name) {
  CheckEnabled();
  RequireLock(__LINE__);
  TkrSqlTableProxy& table = RequireTable(kind);
  // Locate makes the row current, and DeleteRecord removes the current row.
  if (!Locate(kind, name)) RaisePlain(Texts(kind).NotFound, name);
  if (const int32_t rc = table.DeleteRecord())
    krRaiseExceptionForCode(EkrSqlDatabaseProxyException::StaticClassInfo(), rc);
}

std::unique_ptr<rtl::TStringList> TkrSqlPSMDictionary::Names(TkrSqlPSMKind kind) {
  auto names = std::make_unique<rtl::TStringList>();
  TkrSqlTableProxy* table = Table(kind);
  if (mode_ == dmDisabled || !table) return names;
  RequireLock(__LINE__);
  // An earlier Locate leaves its range in place; without cancelling it the list would hold at most
  // the rows of the last name looked up.
  table->CancelRange();
  TkrSqlFieldProxy* field = table->FieldByName(kName);
  for (bool more = table->First(); more; more = table->Next()) {
    rtl::Variant value;
    field->GetValue(nullptr, value);
    names->Add(rtl::VarToStr(value));
  }
  return names;
}

std::unique_ptr<rtl::TMemoryStream> TkrSqlPSMDictionary::Load(TkrSqlPSMKind kind,
                                                              const std::string& name) {
  CheckEnabled();
  RequireLock(__LINE__);
  TkrSqlTableProxy& table = RequireTable(kind);
  if (!Locate(kind, name)) RaisePlain(Texts(kind).LoadFailed, name);
  rtl::Variant code;
  table.FieldByName(kCode)->ReadBlob(code);
  auto stream = std::make_unique<rtl::TMemoryStream>();
  // A Null or empty Code column gives an empty stream, not an error.
  if (!rtl::VarIsNull(code) && !rtl::VarIsEmpty(code)) {
    const rtl::TBytes bytes = rtl::VarByteArrayToBytes(code);
    if (!bytes.empty()) stream->WriteBuffer(bytes.data(), static_cast<int64_t>(bytes.size()));
  }
  // Writing leaves the position at the end of the stream, and a reader made on it would find
  // nothing left to read.
  stream->SetPosition(0);
  return stream;
}

void TkrSqlPSMDictionary::Release(TkrSqlPSMKind, std::unique_ptr<rtl::TMemoryStream> stream) {
  CheckEnabled();
  stream.reset();
}

bool TkrSqlPSMDictionary::Info(TkrSqlPSMKind kind, const std::string& name, std::string* target,
                               std::u16string& description, std::u16string& source) {
  // A true answer also proves that the kind's table is there, so it can be dereferenced below.
  if (!Locate(kind, name)) return false;
  TkrSqlTableProxy& table = *Table(kind);
  rtl::Variant value;
  table.FieldByName(kDescription)->GetValue(nullptr, value);
  // The texts are gathered in locals and moved out at the end, so a raise from one of the reads
  // leaves the caller's strings unchanged.
  std::u16string newDescription = rtl::VarIsNull(value) ? u"" : rtl::VarToWideStr(value);
  table.FieldByName(kSource)->ReadBlob(value);
  std::u16string newSource = rtl::VarIsNull(value) ? u"" : rtl::VarToWideStr(value);
  // For kinds other than triggers the target string is left untouched.
  if (target && HasTarget(kind)) {
    table.FieldByName(kTarget)->GetValue(nullptr, value);
    *target = rtl::VarIsNull(value) ? std::string() : rtl::VarToStr(value);
  }
  description = std::move(newDescription);
  source = std::move(newSource);
  return true;
}

std::unique_ptr<rtl::TStringList> TkrSqlPSMDictionary::TriggerNamesForTable(
    const std::string& tableName) {
  auto names = std::make_unique<rtl::TStringList>();
  TkrSqlTableProxy* table = Table(TkrSqlPSMKind::Trigger);
  if (mode_ == dmDisabled || !table) return names;
  RequireLock(__LINE__);
  // Declared before the index is switched, so ixName becomes active again on return and on a raise
  // alike; Locate would otherwise search trigger names among the targets. The destructor swallows
  // errors because one leaving it during unwinding would end the program.
  struct TBackToName {
    TkrSqlTableProxy* Table;
    ~TBackToName() {
      try {
        Table->SetActiveIndex(kIxName);
      } catch (...) {
        // The error that brought us here is the one that passes on.
      }
    }
  } restore{table};
  table->SetActiveIndex(kIxTarget);
  table->SetRangeToValue(rtl::Variant(tableName));
  TkrSqlFieldProxy* field = table->FieldByName(kName);
  for (bool more = table->First(); more; more = table->Next()) {
    rtl::Variant value;
    field->GetValue(nullptr, value);
    names->Add(rtl::VarToStr(value));
  }
  return names;
}

// ---- Dependency checks ----

namespace {

// Whether the stored object of that name refers to the table (column empty) or the column.
bool StoredObjectRefers(TkrSqlPSMDictionary& dictionary, TkrSqlPSMKind kind,
                        const std::string& name, const std::string& table,
                        const std::string* column) {
  // Load checks the lock, so the callers of the dependency checks must already hold it.
  std::unique_ptr<rtl::TMemoryStream> stream = dictionary.Load(kind, name);
  TkrSqlPSMReader reader(*stream);
  TkrSqlNodePtr node = reader.ReadNode(nullptr);
  // The cast gives null for a null node as well as for one that is no root statement, so both
  // raise below. The statement belongs to node and is valid only as long as node lives.
  auto* statement = dynamic_cast<TkrSqlRootNode*>(node.get());
  if (!statement)
    throw EkrSqlPSMException(krNoCode,
                             rtl::Format("The stored object %s is not a statement", {name}));
  return column ? statement->ReferencesColumn(table, *column) : statement->ReferencesTable(table);
}

}  // namespace

bool TkrSqlPSMDictionary::ReferencingTable(TkrSqlPSMKind kind, const std::string& table,
                                           std::string& name) {
  if (mode_ == dmDisabled || !Table(kind)) return false;
  // For functions, name is also an input: the function to leave out of the search. For procedures
  // the one named like the table is left out: with table "ORDERS", the procedure "Orders" is not
  // examined. Views and triggers are all candidates.
  const std::string skip = kind == TkrSqlPSMKind::Function    ? name
                           : kind == TkrSqlPSMKind::Procedure ? table
                                                              : std::string();
  // The names are collected first because each Load moves the same table proxy and narrows its
  // range, which would break a loop over the rows themselves.
  std::unique_ptr<rtl::TStringList> names = Names(kind);
  for (int i = 0; i < names->Count(); ++i) {
    const std::string& candidate = (*names)[i];
    if (!skip.empty() && rtl::SameText(candidate, skip)) continue;
    if (StoredObjectRefers(*this, kind, candidate, table, nullptr)) {
      // The first match ends the search; without a match, name keeps the value it came in with.
      name = candidate;
      return true;
    }
  }
  return false;
}

bool TkrSqlPSMDictionary::ReferencingColumn(TkrSqlPSMKind kind, const std::string& table,
                                            const std::string& column, std::string& name) {
  if (mode_ == dmDisabled || !Table(kind)) return false;
  std::unique_ptr<rtl::TStringList> names = Names(kind);
  for (int i = 0; i < names->Count(); ++i) {
    const std::string& candidate = (*names)[i];
    // Passing the column's address selects the column check; here no candidate is skipped, and
    // name is purely an output.
    if (StoredObjectRefers(*this, kind, candidate, table, &column)) {
      name = candidate;
      return true;
    }
  }
  return false;
}

// ---- The stored-procedure resolver's store ----

TkrSqlNodePtr TkrSqlPSMDictionary::LoadRoutine(TkrSqlDatabaseProxy*, const std::string& name) {
  if (mode_ == dmDisabled) return nullptr;
  TkrSqlPSMLockGuard lock(*this);
  // Procedures are tried first, so a procedure hides a function of the same name. A name found in
  // neither table answers null and raises nothing.
  TkrSqlPSMKind kind;
  if (Locate(TkrSqlPSMKind::Procedure, name))
    kind = TkrSqlPSMKind::Procedure;
  else if (Locate(TkrSqlPSMKind::Function, name))
    kind = TkrSqlPSMKind::Function;
  else
    return nullptr;
  // Load locates the row again by itself; the guard, held since before the first lookup, keeps
  // other threads that use the dictionary from dropping it in between.
  std::unique_ptr<rtl::TMemoryStream> stream = Load(kind, name);
  TkrSqlPSMReader reader(*stream);
  TkrSqlNodePtr node = reader.ReadNode(nullptr);
  Release(kind, std::move(stream));
  return node;
}

void TkrSqlPSMDictionary::StoreFunction(TkrSqlDatabaseProxy*, const std::string& name,
                                        const TkrSqlAbstractFunc& routine,
                                        std::u16string_view sourceText,
                                        std::u16string_view description) {
  // One guard spans the check for an existing name, the writing and the insert, so two threads
  // cannot both pass the check with the same name.
  TkrSqlPSMLockGuard lock(*this);
  std::unique_ptr<rtl::TMemoryStream> stream = AddBegin(TkrSqlPSMKind::Function, name);
  TkrSqlPSMWriter writer(*stream);
  // The routine is written out completely before AddEnd takes the stream over; if writing raises,
  // the stream is freed and no row has been added.
  writer.WriteNode(routine);
  AddEnd(TkrSqlPSMKind::Function, name, "", description, sourceText, std::move(stream));
}

void TkrSqlPSMDictionary::DropFunction(TkrSqlDatabaseProxy*, const std::string& name) {
  TkrSqlPSMLockGuard lock(*this);
  // A name that is not stored raises the "not found" message; it is not passed over silently.
  Drop(TkrSqlPSMKind::Function, name);
}

}  // namespace kr
