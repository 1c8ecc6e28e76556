/*
 * Puts the VCL dataset model on top of an engine server cursor. Opening activates the companion
 * cursor, which holds the database binding, then obtains the server cursor, builds one handler per
 * table field, lays out the record buffers and positions on the first record; closing undoes this.
 * Records travel singly through GetRecord or in batches through BlockReadNext, and field access
 * picks the buffer that fits the dataset state. Two flags cut across all reading: readsSuppressed_
 * makes the data look empty without asking the server, and flipOrder_ exchanges the two
 * directions.
 */
#include "engine/client/krdbDataset.h"

#include <algorithm>
#include <cstring>
#include <span>

#include "engine/client/krdbBlobStream.h"
#include "engine/dictionary/krsdBookmarkHandling.h"
#include "engine/dictionary/krsdDataDictionary.h"
#include "engine/dictionary/krsdRecordBatchLayout.h"
#include "engine/foundation/krllErrorCodes.h"
#include "engine/foundation/krllExceptions.h"
#include "platform/rtl/ByteCoding.h"
#include "platform/rtl/SysUtils.h"

namespace kr {

namespace {

constexpr const char* kUnit = "krdbDataset";
constexpr const char* kCursorSuffix = "_Cursor";
// Last resort of GetEffectiveTimeout, when the dataset has no timeout of its own and neither a
// database nor a session to inherit one from.
constexpr int32_t kFallbackTimeout = 10000;
// The error category of lock conflicts (codes 10240 to 10495).
constexpr uint8_t kLockCategory = 40;

// An owner that is still streaming in counts as well: defaults assigned now would forestall the
// stored properties. Loaded assigns them later.
bool IsLoadingComponent(const rtl::TComponent& c) {
  if (c.ComponentState().Contains(rtl::csLoading)) return true;
  return c.Owner() && c.Owner()->ComponentState().Contains(rtl::csLoading);
}

TkrCursor* MakeCursor(TkrDataset* dataset) {
  return rtl::Create<TkrCursor>(dataset);
}

}  // namespace

// ---- The record buffer pool ------------------------------------------------------------

// Equal-size blocks, kept for reuse once handed back.
class TkrRecordBufferPool {
 public:
  explicit TkrRecordBufferPool(size_t size) : size_(size) {}
  // Frees only the blocks that were handed back. Blocks still out are unknown to the pool, so it
  // must not be replaced while any are in use.
  ~TkrRecordBufferPool() {
    for (uint8_t* block : free_) delete[] block;
  }
  TkrRecordBufferPool(const TkrRecordBufferPool&) = delete;
  TkrRecordBufferPool& operator=(const TkrRecordBufferPool&) = delete;

  // A block comes out zeroed either way, by the value-initialising new or by the memset, so no
  // bytes of an earlier record show through.
  uint8_t* Get() {
    if (free_.empty()) return new uint8_t[size_]();
    uint8_t* block = free_.back();
    free_.pop_back();
    std::memset(block, 0, size_);
    return block;
  }
  // The block must stem from this pool: its size is not stored with it, and Get will clear size_
  // bytes of it.
  void Put(uint8_t* block) { free_.push_back(block); }

 private:
  size_t size_;
  std::vector<uint8_t*> free_;
};

// ---- TkrCursor -------------------------------------------------------------------------

TkrCursor::TkrCursor(TkrDataset* dataset)
    : TkrDataAccessStateComponent(nullptr), dataset_(dataset) {}

void TkrCursor::BeforeDestruction() {
  TkrDataAccessStateComponent::BeforeDestruction();
  if (database_) RemoveDependency(database_);
  database_ = nullptr;
}

// The check comes before any change, so a refused call leaves the old binding whole. The
// dependency is what later brings the Destroying notice that clears database_.
void TkrCursor::SetDatabase(TkrDatabase* database) {
  if (database == database_) return;
  CheckInactive();
  if (database_) RemoveDependency(database_);
  database_ = database;
  if (database) AddDependency(database);
}

void TkrCursor::CheckDatabase() const {
  if (!database_) RaiseErrorRes(krSDataSetCannotOpenDatabase);
}

// Both halves must be closed, the owning dataset as well as the cursor component itself.
void TkrCursor::CheckInactive() {
  dataset_->CheckDatasetInactive();
  TkrDataAccessStateComponent::CheckInactive();
}

IkrDatasetCursor::TDatasetKind TkrCursor::DatasetKind() const {
  return dataset_->DatasetKind();
}

void TkrCursor::DatasetTimeoutChanged() {
  dataset_->TimeoutChanged();
}

void TkrCursor::ReleaseServerStatement() {
  dataset_->ReleaseStatement();
}

bool TkrCursor::DependsOn(const TkrComponent* c) const {
  return c && c == database_;
}

// When the database is being destroyed the cursor stops first, which closes the dataset through
// DoStop while database_ is still set; only then is the pointer dropped.
void TkrCursor::DependencyNotification(TkrComponent* sender, TkrDependencyOperation operation,
                                       void* data) {
  TkrDataAccessStateComponent::DependencyNotification(sender, operation, data);
  if (operation == TkrDependencyOperation::Destroying && sender && sender == database_) {
    SetActive(false);
    database_ = nullptr;
  }
}

// The alias name is resolved first because it may supply the very database that CheckDatabase
// insists on.
void TkrCursor::DoActivate() {
  dataset_->ResolveAliasDatabase();
  CheckDatabase();
  TkrDataAccessStateComponent::DoActivate();
}

// Stopping the cursor closes the dataset too. If the dataset began the close itself,
// CloseFromOwner returns at once.
void TkrCursor::DoStop() {
  TkrDataAccessStateComponent::DoStop();
  dataset_->CloseFromOwner();
}

// ---- TkrDataset: construction ----------------------------------------------------------

TkrDataset::TkrDataset(rtl::TComponent* owner) : vcl::TDataSet(owner) {}

TkrDataset::~TkrDataset() = default;

// The cursor is made here and not in the constructor, where a virtual GetCursorClass would not yet
// reach a descendant's override. Until this has run cursor_ is null, which is why SetName,
// GetSession and Notification test it.
void TkrDataset::AfterConstruction() {
  vcl::TDataSet::AfterConstruction();
  cursor_.reset(GetCursorClass()(this));
  cursor_->SetName(Name() + kCursorSuffix);
  if (!IsLoadingComponent(*this)) AssignDefaultSessionAndDatabase();
}

// The free notification is withdrawn so that the session does not call back into a dead dataset.
// Everything owned is released here, before the destructors of descendants run.
void TkrDataset::BeforeDestruction() {
  vcl::TDataSet::BeforeDestruction();
  if (session_) session_->RemoveFreeNotification(this);
  session_ = nullptr;
  cursor_.reset();
  blockStream_.reset();
  batchStream_.reset();
  batchBlobStreams_.clear();
  mappers_.clear();
}

// ---- Error raising ---------------------------------------------------------------------

void TkrDataset::Check(int32_t code) const {
  if (code != 0) RaiseError(code);
}

void TkrDataset::RaiseError(int32_t code) const {
  GetDatabaseErrorClass()->createCode(this, code)->Raise();
  __builtin_unreachable();  // Raise always throws; the call is virtual
}

void TkrDataset::RaiseErrorMsgFmt(int32_t code, std::string_view fmt,
                                  rtl::ArrayOfConst args) const {
  GetDatabaseErrorClass()->createMsg(this, code, rtl::Format(fmt, args))->Raise();
  __builtin_unreachable();  // Raise always throws; the call is virtual
}

void TkrDataset::RaiseErrorRes(std::string_view res) const {
  GetDatabaseErrorClass()->createMsgNoCode(this, res)->Raise();
  __builtin_unreachable();  // Raise always throws; the call is virtual
}

void TkrDataset::RaiseErrorResFmt(std::string_view res, rtl::ArrayOfConst args) const {
  GetDatabaseErrorClass()->createMsgNoCode(this, rtl::Format(res, args))->Raise();
  __builtin_unreachable();  // Raise always throws; the call is virtual
}

// Raises with the field as the source of the error, where Check names the dataset.
void TkrDataset::CheckField(vcl::TField* field, int32_t code) const {
  if (code != 0) GetDatabaseErrorClass()->createCode(field, code)->Raise();
}

// The raising helpers above all take their exception class from here.
TkrDatabaseErrorClass TkrDataset::GetDatabaseErrorClass() const {
  return EkrDatabaseError::StaticClassInfo();
}

// Supplies the factory that AfterConstruction calls with the dataset as argument.
TkrCursorClass TkrDataset::GetCursorClass() const {
  return &MakeCursor;
}

// ---- Binding ---------------------------------------------------------------------------

void TkrDataset::AssignDefaultSessionAndDatabase() {
  // A session chosen earlier is kept; the default only fills a gap.
  if (!session_) {
    session_ = krGetDefaultSession();
    if (session_) session_->FreeNotification(this);
  }
  // With an alias name the database is left open, since ResolveAliasDatabase finds it when the
  // dataset opens.
  if (aliasName_.empty() && session_ && !cursor_->Database())
    cursor_->SetDatabase(session_->GetDefaultDatabase());
}

// The database's session wins over the remembered one, so this getter may change session_. The
// free notification moves along with the pointer, otherwise the end of the new session would go
// unnoticed.
TkrBaseSession* TkrDataset::GetSession() {
  TkrDatabase* database = cursor_ ? cursor_->Database() : nullptr;
  if (database && database->Session() != session_) {
    if (session_) session_->RemoveFreeNotification(this);
    session_ = database->Session();
    if (session_) session_->FreeNotification(this);
  }
  return session_;
}

// A dataset whose database already belongs to the new session just takes over the pointer, even
// while open. In the other cases it must be closed, and its database gives way to the new
// session's default, or to none if an alias name is set or the session is null.
void TkrDataset::SetSession(TkrBaseSession* session) {
  if (session == session_) return;
  TkrDatabase* database = cursor_->Database();
  if (database && database->Session() == session) {
    if (session_) session_->RemoveFreeNotification(this);
    session_ = session;
    if (session_) session_->FreeNotification(this);
  } else {
    CheckInactive();
    if (session_) session_->RemoveFreeNotification(this);
    session_ = nullptr;
    if (!database || database->Session() != session) {
      TkrDatabase* replacement =
          aliasName_.empty() && session ? session->GetDefaultDatabase() : nullptr;
      cursor_->SetDatabase(replacement);
      // With an alias name there is no replacement: the name is kept and resolves to the
      // new session's implicit database when the dataset opens.
      if (replacement) aliasName_ = replacement->Implicit() ? replacement->AliasName() : "";
    }
    session_ = session;
    if (session_) session_->FreeNotification(this);
  }
  // Tells the linked data sources that the binding has changed.
  DataEvent(vcl::dePropertyChange, 0);
}

// The session follows the database: the new one's when attaching, the old one's when detaching, so
// that a dataset left without a database still keeps a session. The alias name follows too: an
// implicit database lends its own, any other clears it.
void TkrDataset::SetDatabase(TkrDatabase* database) {
  TkrDatabase* old = cursor_->Database();
  if (database == old) return;
  CheckInactive();
  // Moves the free notification together with the pointer, so that Notification hears from the
  // session in use and not from the previous one.
  auto adopt = [&](TkrBaseSession* session) {
    if (session == session_) return;
    if (session_) session_->RemoveFreeNotification(this);
    session_ = session;
    if (session_) session_->FreeNotification(this);
  };
  if (database) {
    adopt(database->Session());
    cursor_->SetDatabase(nullptr);
    aliasName_ = database->Implicit() ? database->AliasName() : "";
    cursor_->SetDatabase(database);
  } else {
    if (old) adopt(old->Session());
    cursor_->SetDatabase(nullptr);
    aliasName_.clear();
  }
  DataEvent(vcl::dePropertyChange, 0);
}

// A name that differs only in case or outer blanks is stored without requiring a closed dataset.
// Another name detaches the present database; an empty one leaves it attached.
void TkrDataset::SetAliasName(const std::string& value) {
  std::string name = rtl::Trim(value);
  if (rtl::SameText(name, aliasName_)) {
    aliasName_ = name;
    return;
  }
  CheckInactive();
  // Must precede the assignment below, because SetDatabase clears aliasName_ when it detaches a
  // database.
  if (!name.empty()) SetDatabase(nullptr);
  aliasName_ = name;
  DataEvent(vcl::dePropertyChange, 0);
}

// Attaches the session's database for the alias name, creating it if need be. Nothing happens when
// the attached database already bears that name, compared without regard to case.
void TkrDataset::ResolveAliasDatabase() {
  if (aliasName_.empty() || !session_) return;
  TkrDatabase* database = cursor_->Database();
  if (database && rtl::SameText(database->AliasName(), aliasName_)) return;
  cursor_->SetDatabase(session_->FindOrCreateDatabase(aliasName_, true));
}

// Reading this property can attach a database, since the alias name is resolved first.
TkrDatabase* TkrDataset::GetDatabase() {
  ResolveAliasDatabase();
  return cursor_->Database();
}

// Reacts only to the removal of its own session. The dataset closes while the session pointer is
// still set, then lets go of both session and database. At design time a failing close is reported
// and the release goes on.
void TkrDataset::Notification(rtl::TComponent* component, rtl::TOperation operation) {
  vcl::TDataSet::Notification(component, operation);
  if (operation != rtl::opRemove || !component || component != session_) return;
  try {
    Close();
  } catch (...) {
    if (!IsDesigning()) throw;
    InternalHandleException();
  }
  session_ = nullptr;
  if (cursor_) cursor_->SetDatabase(nullptr);
}

// Keeps the two names in step: a dataset called Orders has a cursor called Orders_Cursor.
void TkrDataset::SetName(const std::string& name) {
  vcl::TDataSet::SetName(name);
  if (cursor_) cursor_->SetName(name + kCursorSuffix);
}

// ---- Timeouts --------------------------------------------------------------------------

void TkrDataset::SetTimeout(int32_t value) {
  if (value == timeout_) return;
  timeout_ = value;
  TimeoutChanged();
}

// The first source that can answer wins: own value, database, session, constant. Zero counts as an
// own value and only a negative one inherits; with -1, no database and no session the result is
// 10000.
int32_t TkrDataset::GetEffectiveTimeout() {
  if (timeout_ >= 0) return timeout_;
  if (TkrDatabase* database = cursor_->Database()) return database->GetEffectiveTimeout();
  if (TkrBaseSession* session = GetSession()) return session->GetEffectiveTimeout();
  return kFallbackTimeout;
}

// Works the value out anew instead of passing one on, so a change in an inherited timeout reaches
// the open server cursor as well.
void TkrDataset::TimeoutChanged() {
  if (serverCursor_) serverCursor_->SetTimeout(static_cast<uint32_t>(GetEffectiveTimeout()));
}

// ---- Properties ------------------------------------------------------------------------

bool TkrDataset::IsDesigning() const {
  return ComponentState().Contains(rtl::csDesigning);
}

bool TkrDataset::IsLoadingNow() const {
  return ComponentState().Contains(rtl::csLoading);
}

// Records the real state in the flag of the current mode and leaves the other mode's flag alone,
// so opening a table in the designer does not alter what happens at run time.
void TkrDataset::StoreActivity() {
  if (IsDesigning())
    activeDesigntime_ = Active();
  else
    activeRuntime_ = Active();
}

// The wish is stored in any case but acted on only at run time and after loading. During loading
// Loaded picks it up, when the other properties are in place.
void TkrDataset::SetActiveRuntime(bool value) {
  activeRuntime_ = value;
  if (!IsLoadingNow() && !IsDesigning()) SetActive(value);
}

// Counterpart of SetActiveRuntime: acts only in the designer and otherwise just keeps the value.
void TkrDataset::SetActiveDesigntime(bool value) {
  activeDesigntime_ = value;
  if (!IsLoadingNow() && IsDesigning()) SetActive(value);
}

// An open server cursor learns of the value at once; for a closed dataset InternalOpen passes it
// on.
void TkrDataset::SetFilterTimeout(uint32_t value) {
  if (value == filterTimeout_) return;
  filterTimeout_ = value;
  if (serverCursor_) Check(serverCursor_->SetFilterTimeout(filterTimeout_));
}

// Changing direction keeps the current record. On a closed dataset there is nothing to keep, so
// the flag alone changes.
void TkrDataset::SetFlipOrder(bool value) {
  if (value == flipOrder_) return;
  if (!Active()) {
    flipOrder_ = value;
    return;
  }
  CheckBrowseMode();
  // Puts the server cursor on the active record before the flag flips; Resync then refills the
  // buffers around that record in the new direction.
  UpdateCursorPos();
  flipOrder_ = value;
  Resync({});
}

// The engine version is an integer with four implied decimals: 21500 would be shown as 2.1500,
// followed by the build label.
std::string TkrDataset::GetVersion() const {
  return rtl::Format("%5.4f %s", {static_cast<double>(krEngineVersion) / 10000.0,
                                  std::string(krEngineBuildLabel)});
}

void TkrDataset::SetActive(bool value) {
  if (!value && Active()) {
    // Between DoBeforeScroll and DoAfterScroll a forward-only dataset is not really closed:
    // emptying the buffers ends the caller's loop, while the cursor in use stays alive.
    if (scrolling_ && IsUniDirectional()) {
      ClearBuffers();
      return;
    }
    // Drops a pending edit or insert before the close.
    Cancel();
  }
  // The destructor records the state actually reached, also when opening or closing throws.
  struct TStore {
    TkrDataset* self;
    ~TStore() { self->StoreActivity(); }
  } store{this};
  vcl::TDataSet::SetActive(value);
}

// Carries out the activity that the setters merely stored during loading. In the designer a
// failure is reported, so that the form still loads; at run time it reaches the caller.
void TkrDataset::Loaded() {
  vcl::TDataSet::Loaded();
  AssignDefaultSessionAndDatabase();
  if (Active()) return;
  if (IsDesigning()) {
    try {
      SetActive(activeDesigntime_);
    } catch (...) {
      InternalHandleException();
    }
  } else {
    SetActive(activeRuntime_);
  }
}

// The activity flag is stored before the base informs the listeners. The old-record copy and the
// blob streams are adjusted afterwards, when the state change has been passed on.
void TkrDataset::DataEvent(vcl::TDataEvent event, intptr_t info) {
  if (event == vcl::deUpdateState) StoreActivity();
  vcl::TDataSet::DataEvent(event, info);
  if (event == vcl::deUpdateState) {
    if (State() == vcl::dsEdit)
      TakeOldRecord();
    else
      FreeOldRecord();
    // These streams last only as long as the insert they were collected for.
    if (State() != vcl::dsInsert) batchBlobStreams_.clear();
  }
}

// Copies the raw record alone, without bookmark or calculated fields. With no active buffer the
// copy stays empty, and StateRecBuf then answers null for old values.
void TkrDataset::TakeOldRecord() {
  oldRecord_.clear();
  vcl::TRecordBuffer active = ActiveBuffer();
  if (active && recordLength_ > 0) oldRecord_.assign(active, active + recordLength_);
}

// To be called inside a catch block. The application's handler gets the exception; if none is
// installed, it ends here.
void TkrDataset::InternalHandleException() {
  if (rtl::TApplicationHandleException handler = rtl::ApplicationHandleException()) handler(this);
}

// ---- Opening and closing ---------------------------------------------------------------

void TkrDataset::CheckDatasetInactive() {
  vcl::TDataSet::CheckInactive();
}

// The cached descriptors are valid only along with their cursor, so they are cleared first and a
// null cursor leaves none behind. Of the field searched for at the end only its presence is kept,
// not its index.
void TkrDataset::SetServerCursor(TkrAbstractCursor* cursor) {
  serverCursor_ = cursor;
  dictionary_ = nullptr;
  tableDescriptor_ = nullptr;
  fieldsDescriptor_ = nullptr;
  recRevPresent_ = false;
  if (!cursor) return;
  dictionary_ = cursor->GetDictionary();
  tableDescriptor_ = cursor->GetTableDescriptor();
  fieldsDescriptor_ = tableDescriptor_ ? tableDescriptor_->FieldsDescriptor() : nullptr;
  int32_t recRev = -1;
  recRevPresent_ = fieldsDescriptor_ && fieldsDescriptor_->FindRecRevField(recRev);
}

// The cursor component goes first because its activation resolves and checks the database. The
// handlers must exist before the base call, which leads to InternalOpen, where fields are bound to
// them. If no server cursor results, the base call is left out.
void TkrDataset::OpenCursor(bool infoQuery) {
  cursor_->SetActive(true);
  OpenServerCursor();
  if (serverCursor_) {
    CreateFieldHandlers();
    vcl::TDataSet::OpenCursor(infoQuery);
  }
}

void TkrDataset::CreateFieldHandlers() {
  FreeFieldHandlers();
  const int32_t count = fieldsDescriptor_->FieldCount();
  // Indexed by the field number, which starts at 1; entry 0 stays empty. Ten fields give eleven
  // entries.
  handlers_.assign(static_cast<size_t>(count) + 1, TFieldHandler{});
  for (int32_t i = 0; i < count; ++i) {
    const TkrFieldDescriptor& field = *fieldsDescriptor_->Field(i);
    TFieldHandler& handler = handlers_[static_cast<size_t>(i) + 1];
    TkrBaseVclFieldMapper* mapper =
        TkrBaseVclFieldMapper::GetFieldMappers(field, handler.Get, handler.Set);
    // mappers_ owns the mapper and the handler only borrows it. A field may have no mapper.
    if (mapper) mappers_.emplace_back(mapper);
    handler.Mapper = mapper;
    handler.Offset = field.fdOffset();
    // One bit per field, lowest bit first. For i = 10 that is byte 1 of the null map (10 >> 3) and
    // mask 4 (1 << 2).
    handler.NullByte = fieldsDescriptor_->GetNullMapOffset() + (i >> 3);
    handler.NullBit = static_cast<uint8_t>(1u << (i & 7));
    handler.PlainTextUnits = TkrShortStringVclFieldMapper::PlainTextUnits(mapper, handler.Get);
  }
  defaultValueHandler_ =
      TkrDefaultValueHandler::CreateIfNeeded(fieldsDescriptor_, 1, serverCursor_);
  validationsHandler_ = TkrValidationsHandler::CreateIfNeeded(fieldsDescriptor_, 1, serverCursor_);
}

// The handlers go before the mappers they point to.
void TkrDataset::FreeFieldHandlers() {
  handlers_.clear();
  mappers_.clear();
  defaultValueHandler_.reset();
  validationsHandler_.reset();
}

// The order matters: record length and bookmark size come first, then definitions and fields, then
// the buffer layout made of them, and last the positioning and the filters.
void TkrDataset::InternalOpen() {
  recordLength_ = fieldsDescriptor_->GetRecordLength();
  CalcBookmarkSize();
  InternalInitFieldDefs();
  if (DefaultFields())
    CreateFields();
  else
    BindPersistentFields();
  // Binding settles how much room calculated fields take, which CalcRecordLayout needs for its
  // offsets.
  BindFieldsAndBlobs(true);
  CalcRecordLayout();
  AllocKeyBuffers();
  ApplyMasterLink();
  if (requestedBlockReadSize_ > 0) {
    // Nothing is read until the block read starts after the open; meanwhile the framework
    // fills its (empty) buffer window both ways.
    readsSuppressed_ = true;
    SetUniDirectional(false);
  }
  InternalFirst();
  // Filters are first handed over and become active only at the end, with the filter timeout
  // already in place.
  if (!Filter().empty()) SetTextFilter(Filter(), FilterOptions());
  if (OnFilterRecord()) SetCallbackFilter(OnFilterRecord());
  if (filterTimeout_ != kDefaultFilterTimeout)
    Check(serverCursor_->SetFilterTimeout(filterTimeout_));
  if (Filtered()) ActivateFilters();
}

void TkrDataset::DoAfterOpen() {
  // Lifts the suppression that InternalOpen imposed for a block read; a write-only dataset goes on
  // without reading.
  readsSuppressed_ = writeOnly_;
  // Runs before the base call, so the first block is there when the after-open event fires.
  if (requestedBlockReadSize_ > 0) SetBlockReadSize(requestedBlockReadSize_);
  vcl::TDataSet::DoAfterOpen();
}

// The size depends on the index in use. A table without indices is asked with index -1.
void TkrDataset::CalcBookmarkSize() {
  int32_t index = -1;
  if (tableDescriptor_ && tableDescriptor_->IndicesDescriptor() &&
      tableDescriptor_->IndicesDescriptor()->IndexCount() > 0)
    Check(serverCursor_->GetIndexID(index));
  SetBookmarkSize(tableDescriptor_->GetBookmarkSize(index));
}

void TkrDataset::InternalInitFieldDefs() {
  vcl::TFieldDefs* defs = FieldDefs();
  defs->BeginUpdate();
  // Pairs with BeginUpdate on every way out, exceptions included.
  struct TEnd {
    vcl::TFieldDefs* defs;
    ~TEnd() { defs->EndUpdate(); }
  } end{defs};
  defs->Clear();
  for (int32_t i = 0; i < fieldsDescriptor_->FieldCount(); ++i) {
    const TkrFieldDescriptor& field = *fieldsDescriptor_->Field(i);
    vcl::TFieldType dataType;
    int32_t size;
    vcl::TFieldAttributes attributes;
    TkrBaseVclFieldMapper::GetFieldInfo(field, dataType, size, attributes);
    // A type without a VCL counterpart gets no definition. Later ones keep their numbers, since
    // these come from the table position: with the second field skipped, numbers 1 and 3 remain
    // and still match handlers_.
    if (dataType == vcl::ftUnknown) continue;
    vcl::TFieldDef* def = GetFieldDefClass()->CreateInstance(defs);
    def->SetName(field.fdName());
    def->SetDataType(dataType);
    def->SetSize(size);
    def->SetAttributes(attributes);
    def->SetRequired(field.fdRequired());
    def->SetFieldNo(i + 1);
    // Comes last so that it can override what was set above, such as the size of BCD fields.
    AdjustFieldDef(def, field);
  }
}

vcl::TFieldDefClass TkrDataset::GetFieldDefClass() const {
  return vcl::TFieldDef::StaticClassInfo();
}

// For BCD types VCL expects the number of decimals in Size, so that value replaces the general
// size: fdUnits 10 and fdDecPl 2 give precision 10 and size 2.
void TkrDataset::AdjustFieldDef(vcl::TFieldDef* fieldDef, const TkrFieldDescriptor& field) {
  if (field.fdType() == krtRecRev) fieldDef->SetInternalCalcField(true);
  if (fieldDef->DataType() == vcl::ftBCD || fieldDef->DataType() == vcl::ftFMTBcd) {
    fieldDef->SetPrecision(field.fdUnits());
    fieldDef->SetSize(field.fdDecPl());
  }
}

void TkrDataset::CreateFields() {
  vcl::TDataSet::CreateFields();
  if (options_.Contains(dsoAddKeyAsVariantField)) {
    auto* key = rtl::Create<TkrKeyAsVariantField>(this);
    key->SetFieldName("_Key");
    key->SetFieldKind(vcl::fkCalculated);
    key->SetDataSet(this);
  }
  for (int i = 0; i < FieldCount(); ++i) {
    vcl::TField* field = Fields()->Fields(i);
    // Only data fields have a place in the record and hence a handler; the key field added above
    // is calculated and is passed over here.
    if (field->FieldKind() != vcl::fkData) continue;
    const TFieldHandler* handler = FieldHandler(field->FieldNo());
    if (handler && handler->Mapper) handler->Mapper->BindField(field);
  }
}

// Fields made in the designer are not yet bound to table positions at this point, so each is
// matched by its full name and takes the number from the definition. Fields without a definition
// are left alone here.
void TkrDataset::BindPersistentFields() {
  for (int i = 0; i < FieldCount(); ++i) {
    vcl::TField* field = Fields()->Fields(i);
    if (field->FieldKind() != vcl::fkData) continue;
    vcl::TFieldDef* def = FieldDefs()->Find(field->FullName());
    if (!def) continue;
    // The table decides the string length, not the length stored with the field.
    if (dynamic_cast<vcl::TStringField*>(field)) field->SetSize(def->Size());
    const TFieldHandler* handler = FieldHandler(def->FieldNo());
    if (handler && handler->Mapper) handler->Mapper->BindField(field);
  }
}

vcl::TFieldClass TkrDataset::GetFieldClass(vcl::TFieldType fieldType) const {
  if (fieldType == vcl::ftMemo) return TkrMemoField::StaticClassInfo();
  return vcl::TDataSet::GetFieldClass(fieldType);
}

void TkrDataset::BindFieldsAndBlobs(bool binding) {
  BindFields(binding);
  CollectBlobFields(binding);
}

void TkrDataset::CollectBlobFields(bool binding) {
  // The list holds plain pointers to the fields. InternalClose empties it before it destroys them.
  blobFields_.clear();
  if (!binding) return;
  for (int i = 0; i < FieldCount(); ++i)
    if (auto* blob = dynamic_cast<vcl::TBlobField*>(Fields()->Fields(i)))
      blobFields_.push_back(blob);
}

void TkrDataset::CalcRecordLayout() {
  // A buffer still out would be of the old size and would be lost with the old pool.
  RTL_ASSERT(kUnit, buffersOut_ == 0);
  // A buffer holds raw record, bookmark, calculated fields and record info, in this order. With
  // 100, 24 and 10 bytes for the first three, the offsets are 100, 124 and 134.
  bookmarkOffset_ = recordLength_;
  calcFieldsOffset_ = bookmarkOffset_ + BookmarkSize();
  recInfoOffset_ = calcFieldsOffset_ + CalcFieldsSize();
  recordBufferSize_ = recInfoOffset_ + kRecInfoSize;
  bufferPool_ = std::make_unique<TkrRecordBufferPool>(static_cast<size_t>(recordBufferSize_));
}

void TkrDataset::InternalClose() {
  BindFieldsAndBlobs(false);
  if (DefaultFields()) DestroyFields();
  FreeKeyBuffers();
}

void TkrDataset::CloseCursor() {
  // Set aside because the close may reset the requested size. Restoring it at the end lets a
  // reopened dataset read in blocks again.
  const int32_t kept = requestedBlockReadSize_;
  vcl::TDataSet::CloseCursor();
  ReleaseServerCursor();
  FreeFieldHandlers();
  // Dataset and cursor component each close the other. The two flags break the circle: whichever
  // side began is not called a second time, and the guards reset the flags even after an
  // exception.
  if (!closingFromOwner_) {
    closingFromCursor_ = true;
    struct TReset {
      bool& flag;
      ~TReset() { flag = false; }
    } reset{closingFromCursor_};
    cursor_->SetActive(false);
  }
  requestedBlockReadSize_ = kept;
  SetUniDirectional(kept > 0);
}

// Entered when the cursor component stops. CloseCursor sees the flag and does not stop that
// component again.
void TkrDataset::CloseFromOwner() {
  if (closingFromCursor_) return;
  closingFromOwner_ = true;
  struct TReset {
    bool& flag;
    ~TReset() { flag = false; }
  } reset{closingFromOwner_};
  SetActive(false);
}

void TkrDataset::ReleaseServerCursor() {
  dictionary_ = nullptr;
  tableDescriptor_ = nullptr;
  fieldsDescriptor_ = nullptr;
  recRevPresent_ = false;
  textFilter_ = nullptr;
  callbackFilter_ = nullptr;
  TkrAbstractCursor* cursor = serverCursor_;
  // Cleared before the cursor is freed, so code reached from Free already finds the dataset
  // without one.
  serverCursor_ = nullptr;
  if (cursor) cursor->Free();
  blockStream_.reset();
  // Called last, when descendants find the state fully reset.
  CursorReleased();
}

bool TkrDataset::IsCursorOpen() const {
  return serverCursor_ != nullptr;
}

bool TkrDataset::GetExists() {
  return Active();
}

// Wide strings are copied as they stand in both directions; the base converts the other types.
void TkrDataset::DataConvert(vcl::TField* field, const void* source, void* dest, bool toNative) {
  if (field->DataType() == vcl::ftWideString) {
    std::memcpy(dest, source, static_cast<size_t>(field->DataSize()));
    return;
  }
  vcl::TDataSet::DataConvert(field, source, dest, toNative);
}

// ---- Record buffers --------------------------------------------------------------------

vcl::TRecordBuffer TkrDataset::AllocRecordBuffer() {
  // Buffers exist only once CalcRecordLayout has fixed their size.
  RTL_ASSERT(kUnit, bufferPool_ != nullptr);
  vcl::TRecordBuffer buffer = bufferPool_->Get();
  ++buffersOut_;
  return buffer;
}

// Null is ignored, and the caller's pointer is nulled, so a repeated call does nothing. The count
// feeds the assertion in CalcRecordLayout.
void TkrDataset::FreeRecordBuffer(vcl::TRecordBuffer& buffer) {
  if (!buffer) return;
  bufferPool_->Put(buffer);
  --buffersOut_;
  buffer = nullptr;
}

// Length of the raw record alone; a whole buffer takes recordBufferSize_ bytes.
uint16_t TkrDataset::GetRecordSize() {
  return static_cast<uint16_t>(recordLength_);
}

void TkrDataset::ClearCalcFields(vcl::TRecordBuffer buffer) {
  std::memset(CalcFieldsArea(buffer), 0, static_cast<size_t>(CalcFieldsSize()));
}

// Seals a bookmark on first use and clears the mark, so it is done once per record read; a record
// whose bookmark nobody asks for is never sealed. Read bookmarks of a buffer through here, not
// through BookmarkArea.
vcl::TRecordBuffer TkrDataset::SealedBookmarkArea(vcl::TRecordBuffer buffer) const {
  uint8_t* info = RecInfoArea(buffer);
  const uint32_t word = rtl::GetU32(info);
  if ((word & kRecInfoUnsealedBookmark) != 0) {
    krBookmarkSeal(BookmarkArea(buffer));
    rtl::PutU32(info, word & ~kRecInfoUnsealedBookmark);
  }
  return BookmarkArea(buffer);
}

void TkrDataset::GetBookmarkData(vcl::TRecordBuffer buffer, void* data) {
  std::memcpy(data, SealedBookmarkArea(buffer), static_cast<size_t>(BookmarkSize()));
}

void TkrDataset::SetBookmarkData(vcl::TRecordBuffer buffer, const void* data) {
  std::memcpy(BookmarkArea(buffer), data, static_cast<size_t>(BookmarkSize()));
  uint8_t* info = RecInfoArea(buffer);
  // The bookmark copied in is already complete; with the mark left on, it would be sealed a second
  // time.
  rtl::PutU32(info, rtl::GetU32(info) & ~kRecInfoUnsealedBookmark);
}

// The flag byte follows the info word. During a block read records do not live in such buffers, so
// callers must test InBlockRead first.
vcl::TBookmarkFlag TkrDataset::GetBookmarkFlag(vcl::TRecordBuffer buffer) {
  if (InBlockRead()) RaiseError(krErrCapabilityNotSupported);
  return static_cast<vcl::TBookmarkFlag>(RecInfoArea(buffer)[kRecInfoWordSize]);
}

void TkrDataset::SetBookmarkFlag(vcl::TRecordBuffer buffer, vcl::TBookmarkFlag value) {
  if (State() == vcl::dsInactive || InBlockRead()) return;
  RecInfoArea(buffer)[kRecInfoWordSize] = value;
}

// ---- Field values ----------------------------------------------------------------------

void TkrDataset::StoreFieldValue(uint8_t* record, vcl::TField* field, const void* buffer) const {
  const int32_t fieldNo = field->FieldNo();
  const TFieldHandler* handler = FieldHandler(fieldNo);
  if (!handler || !fieldsDescriptor_) return;
  // No value means null. This needs no Set function, so it comes before the read-only test.
  if (!buffer) {
    fieldsDescriptor_->SetFieldNull(fieldNo - 1, record, true);
    return;
  }
  if (!handler->Set) RaiseError(krErrReadOnlyField);
  handler->Set(buffer, record + handler->Offset);
  // The null bit is cleared only after Set has returned; a value it rejects by throwing leaves the
  // bit as it was. The descriptor counts fields from 0, hence the minus one.
  fieldsDescriptor_->SetFieldNull(fieldNo - 1, record, false);
}

// Positive field numbers lie in the raw record, the others in the calculated area. Without an
// active record there is no value.
bool TkrDataset::GetFieldData(vcl::TField* field, void* buffer) {
  vcl::TRecordBuffer record = nullptr;
  if (!GetActiveRecBuf(record)) return false;
  if (field->FieldNo() >= 1) return LoadFieldValue(record, field, buffer);
  return GetCalcFieldData(record, field, buffer);
}

// Returns -1 if the field offers no direct view and GetFieldData must be used, 0 for null and 1
// with text set. The view points into the record buffer, so it holds only until that buffer
// changes.
int TkrDataset::GetFieldTextView(vcl::TField* field, std::string_view& text) {
  // What GetFieldData answers, without the copy into the field's buffer.
  const TFieldHandler* handler = FieldHandler(field->FieldNo());
  if (!handler || handler->PlainTextUnits < 0) return -1;
  vcl::TRecordBuffer record = nullptr;
  GetActiveRecBuf(record);
  if (!LoadFieldValue(record, field, nullptr)) return 0;
  text = TkrShortStringVclFieldMapper::Text(record + handler->Offset, handler->PlainTextUnits);
  return 1;
}

bool TkrDataset::GetCalcFieldData(vcl::TRecordBuffer record, vcl::TField* field, void* buffer) {
  // Calculated and lookup fields: the flag byte and the value after it.
  switch (State()) {
    // BlockReadNext computes these fields in the temporary buffer, because the block itself has no
    // room for them.
    case vcl::dsBlockRead:
      record = TempBuffer();
      [[fallthrough]];
    case vcl::dsBrowse:
    case vcl::dsEdit:
    case vcl::dsInsert:
    case vcl::dsCalcFields: {
      const uint8_t* at = CalcFieldsArea(record) + field->Offset();
      // Bit 0 tells whether there is a value. At offset 5 with a size of 4, the flag is byte 5 and
      // the value bytes 6 to 9.
      if ((at[0] & 1) == 0) return false;
      if (buffer) std::memcpy(buffer, at + 1, static_cast<size_t>(field->DataSize()));
      return true;
    }
    default:
      return false;
  }
}

bool TkrDataset::GetActiveRecBuf(vcl::TRecordBuffer& buffer) {
  // Browsing is the state of nearly every field read.
  if (State() == vcl::dsBrowse)
    buffer = IsEmpty() ? nullptr : ActiveBuffer();
  else
    buffer = StateRecBuf();
  return buffer != nullptr;
}

// Picks the record the state refers to: the edited one, the search key, the one being calculated
// or filtered, the copy from before the edit, or the one in the block. Null means there is none,
// and fields then read as null.
vcl::TRecordBuffer TkrDataset::StateRecBuf() {
  switch (State()) {
    case vcl::dsEdit:
    case vcl::dsInsert:
      return ActiveBuffer();
    case vcl::dsSetKey:
      return GetKeyRecBuf();
    case vcl::dsCalcFields:
    case vcl::dsInternalCalc:
      return CalcBuffer();
    case vcl::dsFilter:
      return static_cast<vcl::TRecordBuffer>(const_cast<void*>(filterRecord_));
    case vcl::dsOldValue:
      return oldRecord_.empty() ? nullptr : oldRecord_.data();
    case vcl::dsBlockRead:
      return IsEmpty() ? nullptr : const_cast<uint8_t*>(BlockRecord());
    default:
      return nullptr;
  }
}

// ---- Reading and navigation ------------------------------------------------------------

void TkrDataset::InternalFirst() {
  // In flipped order the first record is the table's last, so the cursor starts from the end.
  if (!readsSuppressed_)
    Check(flipOrder_ ? serverCursor_->SetToEnd() : serverCursor_->SetToBegin());
  ResetBlockRead();
}

void TkrDataset::InternalLast() {
  if (!readsSuppressed_)
    Check(flipOrder_ ? serverCursor_->SetToBegin() : serverCursor_->SetToEnd());
}

// Returns true to give up. Without a handler, or if the handler leaves cancel alone, the search
// goes on.
bool TkrDataset::DoServerFilterTimeout() {
  bool cancel = false;
  if (OnServerFilterTimeout) OnServerFilterTimeout(this, cancel);
  return cancel;
}

// A filter timeout is no failure: the call is repeated until it yields something else or the event
// cancels, in which case the timeout code is returned.
int32_t TkrDataset::GetNextRecord(uint8_t lockType, vcl::TRecordBuffer buffer) {
  if (readsSuppressed_) return krErrEof;
  int32_t code;
  do {
    code = serverCursor_->RecordGetNext(lockType, buffer);
  } while (code == krErrFilterTimeout && !DoServerFilterTimeout());
  return code;
}

int32_t TkrDataset::GetPriorRecord(uint8_t lockType, vcl::TRecordBuffer buffer) {
  if (readsSuppressed_) return krErrBof;
  int32_t code;
  do {
    code = serverCursor_->RecordGetPrior(lockType, buffer);
  } while (code == krErrFilterTimeout && !DoServerFilterTimeout());
  return code;
}

int32_t TkrDataset::ReadRecord(int32_t step, vcl::TRecordBuffer buffer, int32_t& bookmarkCode,
                               bool& sealPending) {
  bookmarkCode = 0;
  sealPending = false;
  if (readsSuppressed_) return step > 0 ? krErrEof : krErrBof;
  int32_t code;
  do {
    // The bookmark goes straight to its place in the buffer. Reading the current record, step 0,
    // is not repeated after a filter timeout.
    code = serverCursor_->RecordGetWithUnsealedBookmark(step, 0, buffer, BookmarkArea(buffer),
                                                        BookmarkSize(), bookmarkCode, sealPending);
  } while (step != 0 && code == krErrFilterTimeout && !DoServerFilterTimeout());
  return code;
}

vcl::TGetResult TkrDataset::GetRecord(vcl::TRecordBuffer buffer, vcl::TGetMode getMode,
                                      bool doCheck) {
  int32_t step = getMode == vcl::gmNext ? 1 : getMode == vcl::gmPrior ? -1 : 0;
  // Flipped order reverses the step, and the end codes are exchanged below: gmNext reads with step
  // -1, and reaching the table's beginning is then reported as grEOF.
  if (flipOrder_) step = -step;
  int32_t bookmarkCode = 0;
  bool sealPending = false;
  const int32_t code = ReadRecord(step, buffer, bookmarkCode, sealPending);
  switch (code) {
    case 0:
      FinishRecord(buffer, bookmarkCode, sealPending);
      return vcl::grOK;
    case krErrBof:
      return flipOrder_ ? vcl::grEOF : vcl::grBOF;
    case krErrEof:
      return flipOrder_ ? vcl::grBOF : vcl::grEOF;
    default:
      // Lock conflicts and timeouts are raised even if the caller asked for no checks; other
      // errors then come back as grError.
      if (doCheck || krErrorCategory(code) == kLockCategory || code == krErrTimeout)
        RaiseError(code);
      return vcl::grError;
  }
}

void TkrDataset::FinishRecord(vcl::TRecordBuffer buffer, int32_t bookmarkCode, bool sealPending) {
  uint8_t* info = RecInfoArea(buffer);
  // Marks the bookmark for later sealing only if it was read without error.
  rtl::PutU32(info, sealPending && bookmarkCode == 0 ? kRecInfoUnsealedBookmark : 0);
  info[kRecInfoWordSize] = vcl::bfCurrent;
  // A bookmark error is raised before any field is calculated.
  Check(bookmarkCode);
  GetCalcFields(buffer);
}

void TkrDataset::InternalGotoBookmark(vcl::TBookmark bookmark) {
  if (readsSuppressed_) return;
  if (!bookmark) RaiseError(krErrBookmarksDoNotMatch);
  Check(serverCursor_->SetToBookmark(bookmark, BookmarkSize()));
}

// The record may still carry an unsealed bookmark, so it goes through the sealing accessor.
void TkrDataset::InternalSetToRecord(vcl::TRecordBuffer buffer) {
  InternalGotoBookmark(SealedBookmarkArea(buffer));
}

bool TkrDataset::BookmarkValid(vcl::TBookmark bookmark) {
  CheckBiDirectional();
  if (!Active() || !bookmark || readsSuppressed_) return false;
  // The test moves the server cursor, so the framework must forget the position it assumes. A
  // bookmark is valid if the cursor can go there and a record can be read.
  CursorPosChanged();
  return serverCursor_->SetToBookmark(bookmark, BookmarkSize()) == 0 &&
         serverCursor_->RecordGet(0, nullptr) == 0;
}

// A missing bookmark ranks after an existing one and two missing ones are equal; flipped order
// negates the result.
int TkrDataset::CompareBookmarks(vcl::TBookmark bookmark1, vcl::TBookmark bookmark2) {
  int result;
  if (!bookmark1 && !bookmark2)
    result = 0;
  else if (!bookmark1)
    result = 1;
  else if (!bookmark2)
    result = -1;
  else {
    CheckActive();
    int8_t compared = 0;
    const int32_t code =
        serverCursor_->CompareBookmarks(bookmark1, bookmark2, BookmarkSize(), compared);
    // An error code also serves as result: nonzero, hence not equal.
    result = code != 0 ? code : compared;
  }
  return flipOrder_ ? -result : result;
}

// During a block read the bookmark comes from the batch and is there only if the batch was
// requested with bookmarks. Without a current record the result is empty.
vcl::TBookmarkStr TkrDataset::GetBookmarkStr() const {
  if (!InBlockRead()) return vcl::TDataSet::GetBookmarkStr();
  if (!krHasBatchOption(blockReadOptions_, gboBookmarks)) RaiseError(krErrCapabilityNotSupported);
  const uint8_t* bookmark = BlockBookmark();
  if (!bookmark) return vcl::TBookmarkStr();
  return vcl::TBookmarkStr(reinterpret_cast<const char*>(bookmark),
                           static_cast<size_t>(BookmarkSize()));
}

bool TkrDataset::GetCurrentRecord(vcl::TRecordBuffer buffer) {
  if (readsSuppressed_ || IsEmpty() || GetBookmarkFlag(ActiveBuffer()) != vcl::bfCurrent)
    return false;
  // The server cursor may stand elsewhere after filling the buffers, so it is put on the active
  // record before the read.
  UpdateCursorPos();
  return serverCursor_->RecordGet(0, buffer) == 0;
}

// Gives the active buffer itself, not a copy. The block-read test has to stand before
// GetBookmarkFlag, which raises in that mode.
const uint8_t* TkrDataset::CurrentRecordImage() const {
  auto* self = const_cast<TkrDataset*>(this);
  if (State() != vcl::dsBrowse || readsSuppressed_ || InBlockRead() || IsEmpty() ||
      self->GetBookmarkFlag(ActiveBuffer()) != vcl::bfCurrent)
    return nullptr;
  return ActiveBuffer();
}

// The cursor answers with an error code, so 0 means yes.
bool TkrDataset::IsSequenced() const {
  return !IsUniDirectional() && options_.Contains(dsoRecNoSupport) && serverCursor_ &&
         serverCursor_->IsSequenced() == 0;
}

// The result is -1 whenever no number can be given, errors included.
int TkrDataset::GetRecNo() const {
  if (!IsSequenced()) return -1;
  auto* self = const_cast<TkrDataset*>(this);
  if (IsEmpty() || self->GetBookmarkFlag(ActiveBuffer()) != vcl::bfCurrent) return -1;
  self->UpdateCursorPos();
  int32_t recNo = -1;
  if (serverCursor_->GetRecNo(recNo, flipOrder_) != 0) return -1;
  return recNo;
}

void TkrDataset::SetRecNo(int value) {
  CheckBrowseMode();
  if (!IsSequenced()) return;
  CheckActive();
  CheckBiDirectional();
  DoBeforeScroll();
  if (serverCursor_->SetRecNo(value, flipOrder_) == 0) {
    Resync({vcl::rmCenter});
    DoAfterScroll();
  }
}

int TkrDataset::GetRecordCount() const {
  CheckActive();
  uint32_t count = 0;
  Check(serverCursor_->GetRecordCount(count, false));
  return static_cast<int>(count);
}

void TkrDataset::GotoCurrent(TkrDataset* dataset) {
  CheckBrowseMode();
  dataset->CheckBrowseMode();
  if (readsSuppressed_) return;
  if (dataset != this) {
    if (dataset->GetSession() != GetSession()) RaiseError(krErrCursorTableMismatch);
    // The other dataset's server cursor must stand on its active record before the position is
    // copied from it.
    dataset->UpdateCursorPos();
    Check(serverCursor_->SetToCursor(dataset->serverCursor_));
  }
  DoBeforeScroll();
  // With rmExact a record that this dataset cannot show raises an error instead of landing on a
  // neighbour.
  Resync({vcl::rmExact, vcl::rmCenter});
  DoAfterScroll();
}

// ---- Events ----------------------------------------------------------------------------

void TkrDataset::CheckNoBlobStreams() const {
  // The hooks below call this before the base fires its event, so an operation is refused before
  // user code runs or anything changes.
  if (firstBlobStream_) RaiseErrorRes(krSBlobStreamsOpen);
}

void TkrDataset::DoBeforeCancel() {
  CheckNoBlobStreams();
  vcl::TDataSet::DoBeforeCancel();
}

void TkrDataset::DoBeforeClose() {
  CheckNoBlobStreams();
  vcl::TDataSet::DoBeforeClose();
}

void TkrDataset::DoBeforeDelete() {
  CheckNoBlobStreams();
  vcl::TDataSet::DoBeforeDelete();
}

void TkrDataset::DoBeforeEdit() {
  CheckNoBlobStreams();
  vcl::TDataSet::DoBeforeEdit();
}

void TkrDataset::DoBeforeInsert() {
  CheckNoBlobStreams();
  vcl::TDataSet::DoBeforeInsert();
}

void TkrDataset::DoBeforePost() {
  CheckNoBlobStreams();
  vcl::TDataSet::DoBeforePost();
}

void TkrDataset::DoBeforeRefresh() {
  CheckNoBlobStreams();
  vcl::TDataSet::DoBeforeRefresh();
}

void TkrDataset::DoBeforeScroll() {
  CheckNoBlobStreams();
  // Set only after the check, so a refused scroll does not leave the flag behind. SetActive relies
  // on it.
  scrolling_ = true;
  vcl::TDataSet::DoBeforeScroll();
}

void TkrDataset::DoAfterScroll() {
  // Reset before the event, so a handler that closes the dataset really closes it.
  scrolling_ = false;
  vcl::TDataSet::DoAfterScroll();
}

// ---- Block read ------------------------------------------------------------------------

void TkrDataset::SetBlockReadSize(int value) {
  // The framework's own size, which can differ from the requested one while the dataset is closed.
  const int32_t old = BlockReadSize();
  requestedBlockReadSize_ = value;
  SetUniDirectional(value > 0);
  if (!Active()) {
    // A closed dataset only remembers the size; the framework's size follows at open.
    if (old != 0) vcl::TDataSet::SetBlockReadSize(0);
    return;
  }
  vcl::TDataSet::SetBlockReadSize(value);
  ResetBlockRead();
  // Back from block to normal reading, the record buffers have to be filled again.
  if (value == 0 && old != 0) Resync({});
}

// Discards the block and, in block mode, starts over at the first record with a new fetch. Outside
// block mode only the counters are reset.
void TkrDataset::ResetBlockRead() {
  blockStream_.reset();
  blockRecords_ = 0;
  blockConsumed_ = 0;
  blockEnd_ = false;
  if (!InBlockRead()) return;
  try {
    ActivateBuffers();
    SetBof(true);
    if (!readsSuppressed_)
      Check(flipOrder_ ? serverCursor_->SetToEnd() : serverCursor_->SetToBegin());
    BlockReadNext();
  } catch (...) {
    ClearBuffers();
    // Leaves block mode before the error goes on. This call comes back into ResetBlockRead, which
    // then returns early, and First makes the dataset usable record by record.
    SetBlockReadSize(0);
    First();
    throw;
  }
}

// Where the current block record's length word stands.
const uint8_t* TkrDataset::BlockRecord() const {
  // blockConsumed_ is the number of the current record, counted from 1, and the stream position is
  // the start of its entry: length word, raw record, then perhaps a bookmark. Null if there is no
  // current record or it would reach past the stream.
  if (!blockStream_ || blockConsumed_ < 1 || blockConsumed_ > blockRecords_) return nullptr;
  const int64_t at = blockStream_->Position();
  if (at + krrbLengthSize + recordLength_ > blockStream_->Size()) return nullptr;
  return static_cast<const uint8_t*>(blockStream_->Memory()) + at + krrbLengthSize;
}

const uint8_t* TkrDataset::BlockBookmark() const {
  const uint8_t* record = BlockRecord();
  if (!record || !krHasBatchOption(blockReadOptions_, gboBookmarks)) return nullptr;
  const int64_t at = blockStream_->Position();
  const uint32_t length = rtl::GetU32(static_cast<const uint8_t*>(blockStream_->Memory()) + at);
  // The length word covers record and bookmark but not itself: with 100 and 24 bytes, anything
  // below 124 means the entry has no full bookmark.
  if (static_cast<int64_t>(recordLength_) + BookmarkSize() > length) return nullptr;
  return record + recordLength_;
}

int32_t TkrDataset::FetchBlock() {
  if (!blockStream_)
    blockStream_ = std::make_unique<TkrMemoryStream>();
  else
    blockStream_->SetSize(0);
  int32_t code;
  do {
    // Each attempt starts with an empty stream, so what a timed-out attempt wrote is not served
    // twice.
    blockStream_->SetSize(0);
    code = serverCursor_->RecordGetBatchEx(static_cast<uint32_t>(BlockReadSize()),
                                           blockReadOptions_, *blockStream_, -1, !flipOrder_);
  } while (code == krErrFilterTimeout && !DoServerFilterTimeout());
  return code;
}

// Steps within the block while records remain, otherwise fetches the next block, unless the end is
// known, in which case the buffers are cleared.
void TkrDataset::BlockReadNext() {
  bool haveRecord = false;
  if (blockStream_ && blockConsumed_ < blockRecords_) {
    // The block was checked whole when it came: the next entry follows this one.
    const uint8_t* memory = static_cast<const uint8_t*>(blockStream_->Memory());
    const int64_t at = blockStream_->Position();
    ++blockConsumed_;
    // Skips the length word and as many bytes as it states; an entry of 124 bytes moves the
    // position by krrbLengthSize + 124.
    blockStream_->Seek(at + krrbLengthSize + rtl::GetU32(memory + at), rtl::soBeginning);
    haveRecord = true;
  } else if (readsSuppressed_ || blockEnd_) {
    ClearBuffers();
  } else {
    Check(FetchBlock());
    // Nothing of the block is served before all of it holds together.
    TkrRecordBatchReader reader(
        std::span<const uint8_t>(static_cast<const uint8_t*>(blockStream_->Memory()),
                                 static_cast<size_t>(blockStream_->Size())),
        *fieldsDescriptor_, static_cast<uint32_t>(BookmarkSize()), blockReadOptions_);
    Check(reader.Open());
    TkrBatchEntry entry;
    for (int32_t i = 0; i < reader.Count(); ++i) Check(reader.Next(entry));
    int32_t code = reader.Status();
    const int32_t count = reader.Count();
    blockRecords_ = count;
    // The first record becomes current right away, so the position is set just behind the header.
    blockConsumed_ = 1;
    blockStream_->Seek(krrbHeaderSize, rtl::soBeginning);
    // A flipped dataset ends where the table begins, so the two end codes change places.
    if (flipOrder_ && code == krErrBof)
      code = krErrEof;
    else if (flipOrder_ && code == krErrEof)
      code = krErrBof;
    // The end can arrive together with records. These are still served, and only the call after
    // the last one clears the buffers. A filter timeout is accepted too, and the next call fetches
    // on from there.
    if (code == krErrEof) {
      blockEnd_ = true;
    } else if (code != 0 && code != krErrFilterTimeout) {
      RaiseError(code);
    }
    // A block without records ends the dataset (a server that answers none without the
    // end code would otherwise be asked again forever).
    if (count == 0)
      ClearBuffers();
    else
      haveRecord = true;
  }
  if (haveRecord) {
    ActivateBuffers();
    if (CalcFieldsSize() > 0) {
      // The event code needs a full buffer with room for calculated values, so the raw record is
      // copied out of the block; GetCalcFieldData reads the results there.
      vcl::TRecordBuffer temp = TempBuffer();
      std::memcpy(temp, BlockRecord(), static_cast<size_t>(recordLength_));
      GetCalcFields(temp);
    }
  }
  // Sent at the end of the data as well, so that linked controls notice it.
  DataEvent(vcl::deDataSetScroll, 0);
}

}  // namespace kr
