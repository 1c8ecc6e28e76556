/*
 * Enforces references between tables when records of a source cursor are inserted, deleted or
 * modified. TkrRefIntegrityEngine passes a notification to its reference engines, and each one
 * turns the source record into a key of the target table, sets a range on the target cursor and
 * runs its actions on that range. The record buffers, the range and the current new record are
 * state shared by the actions of one reference, so an action depends on NotifyAction having set
 * them up. Target cursors open on first use and can be closed again while idle. Engine classes
 * come from registries that krseRefIntEngine_Initialize must fill first.
 */
#include "engine/server/krseRefIntEngine.h"

#include <cstring>

#include "engine/dictionary/krsdDataDictionary.h"
#include "engine/dictionary/krsdDefaultValueEngine.h"
#include "engine/dictionary/krsdFieldsDescriptor.h"
#include "engine/dictionary/krsdIndexDescriptor.h"
#include "engine/dictionary/krsrAbstractCursor.h"
#include "engine/server/krsrServerCursor.h"
#include "engine/server/krsrServerDatabase.h"

namespace kr {

namespace {

constexpr const char* kUnit = "krseRefIntEngine";
// The record lock the update loop reads with, for the modification that follows.
constexpr uint8_t kUpdateLock = 2;
// Target cursors are opened for writing because the cascade, clear and default actions modify or
// delete through the same cursor that the blocking actions only read.
constexpr TkrOpenMode kReadWrite = 2;
constexpr TkrShareMode kShared = 1;
// keyIsKey of the range and key comparisons: their key arguments are whole records (not
// keys).
constexpr bool kKeyIsKey = false;

// Callers rely on this never returning, for instance PrepareTarget, which dereferences the index
// right after its null test. Raise() therefore has to throw: reaching the line after it is
// undefined behaviour.
[[noreturn]] void RaiseCode(TkrExceptionClass cls, int32_t code) {
  cls->createCode(code)->Raise();
  __builtin_unreachable();
}
[[noreturn]] void RaiseMsg(TkrExceptionClass cls, int32_t code, std::string_view msg) {
  cls->createMsg(code, msg)->Raise();
  __builtin_unreachable();
}

// The engine class of a descriptor in the family of Family, looked up once and kept on
// the descriptor.
template <class Family, class Descriptor>
const typename Family::MetaClass* EngineClassOf(const Descriptor& descriptor,
                                                std::string_view familyWord,
                                                TkrExceptionClass exceptionClass) {
  // The cache holds the general class info type, so the cast to the family's metaclass is repeated
  // on every call, cached or not. A class without a create function cannot be instantiated and
  // stops here with an assertion.
  const rtl::TClassInfo* cls = descriptor.EngineClassCache();
  if (!cls) {
    cls = krFindEngineClassFor(Family::StaticClassInfo(), descriptor, familyWord, exceptionClass);
    descriptor.SetEngineClassCache(cls);
  }
  const auto* meta = dynamic_cast<const typename Family::MetaClass*>(cls);
  if (!meta || !meta->create) rtl::AssertFailed(kUnit, "not a concrete engine class", __LINE__);
  return meta;
}

// A missing argument becomes null instead of an out-of-range read. NotifyAction asserts that the
// record it builds the range from is not null.
const void* RecordArg(TkrExtenderArgs args, size_t index) {
  return index < args.size() ? args[index].AsPointer() : nullptr;
}

}  // namespace

// ---- TkrRefIntegrityEngine ---------------------------------------------------------------

TkrRefIntegrityEngine::TkrRefIntegrityEngine(const TkrRefIntegrityDescriptor* descriptor,
                                             TkrAbstractCursor* cursor)
    : TkrBaseRefIntegrityEngine(descriptor, cursor),
      descriptor_(descriptor),
      sourceCursor_(cursor) {
  // Creating a reference engine calls back into AddInterest on this object while this constructor
  // is still running. That works because the members, interest_ included, are initialised before
  // the constructor body starts.
  for (int32_t i = 0; i < descriptor->ReferenceCount(); ++i) {
    const TkrReferenceDescriptor* reference = descriptor->Reference(i);
    const auto* cls = EngineClassOf<TkrReferenceEngine>(
        *reference, "Reference", EkrReferenceEngineException::StaticClassInfo());
    references_.emplace_back(cls->create(this, reference));
  }
}

TkrRefIntegrityEngine::~TkrRefIntegrityEngine() = default;

// Slot 1 holds the before phase and slot 0 the after phase, the same layout as lists_ in the
// reference engines. Bits are only ever added, so the mask is the union over all references.
void TkrRefIntegrityEngine::AddInterest(bool before, TkrExtenderAction action) {
  interest_[before ? 1 : 0] |= krActionBit(action);
}

// The interest mask lets a notification that no action asked for return without touching a
// reference or opening a target cursor. The range test on action comes first because krActionBit
// is meant for valid actions only.
int32_t TkrRefIntegrityEngine::NotifyAction(TkrExtenderAction action, bool before,
                                            TkrExtenderArgs args) {
  if (action >= krExtenderActionCount || !(interest_[before ? 1 : 0] & krActionBit(action)))
    return 0;
  // References run from the last declared to the first, and the first non-zero code stops the
  // walk, so the remaining references are not consulted.
  for (auto it = references_.rbegin(); it != references_.rend(); ++it)
    if (const int32_t rc = (*it)->NotifyAction(action, before, args)) return rc;
  return 0;
}

// ---- TkrReferenceEngine ------------------------------------------------------------------

TkrEngineRegistry& TkrReferenceEngine::Registry() {
  static TkrEngineRegistry registry;
  return registry;
}

// Builds the parts in a fixed order: target cursor engine, sources, actions, and then the dispatch
// lists, which need the finished actions. Nothing is opened here; PrepareTarget does that at the
// first notification that needs the target.
TkrReferenceEngine::TkrReferenceEngine(TkrRefIntegrityEngine* parent,
                                       const TkrReferenceDescriptor* descriptor)
    : parent_(parent), descriptor_(descriptor) {
  const TkrBaseTargetCursorDescriptor* target = descriptor->TargetCursor();
  RTL_ASSERT(kUnit, target != nullptr);
  targetCursorEngine_.reset(
      EngineClassOf<TkrBaseTargetCursorEngine>(
          *target, "TargetCursor", EkrBaseTargetCursorEngineException::StaticClassInfo())
          ->create(this, target));
  for (int32_t i = 0; i < descriptor->SourceTotal(); ++i) {
    const TkrBaseSourceDescriptor* source = descriptor->Source(i);
    sources_.emplace_back(EngineClassOf<TkrBaseSourceEngine>(
                              *source, "Source", EkrBaseSourceEngineException::StaticClassInfo())
                              ->create(this, source));
  }
  for (int32_t i = 0; i < descriptor->ActionTotal(); ++i) {
    const TkrBaseActionDescriptor* action = descriptor->Action(i);
    actions_.emplace_back(EngineClassOf<TkrBaseActionEngine>(
                              *action, "Action", EkrBaseActionEngineException::StaticClassInfo())
                              ->create(this, action));
  }
  RegisterActions();
}

// The target cursor engine goes first because its BeforeDestruction calls UnprepareTarget on this
// object, whose members must still exist. The raw pointers in lists_ dangle once actions_ is
// cleared, so no notification may arrive from then on.
TkrReferenceEngine::~TkrReferenceEngine() {
  // The target cursor engine unprepares this reference while it goes.
  targetCursorEngine_.reset();
  actions_.clear();
  sources_.clear();
}

void TkrReferenceEngine::RegisterActions() {
  for (const rtl::Owned<TkrBaseActionEngine>& action : actions_) {
    RegisterAction(action.get(), true, action->BeforeActions());
    RegisterAction(action.get(), false, action->AfterActions());
  }
}

// Files the action under every bit of its set, in descriptor order, which is also the order
// NotifyAction runs them in. An action with both the insert and the modify bit lands in two lists.
// lists_ does not own the engines; actions_ does.
void TkrReferenceEngine::RegisterAction(TkrBaseActionEngine* action, bool before,
                                        TkrExtenderActionSet set) {
  for (int32_t a = 0; a < krExtenderActionCount; ++a) {
    const auto act = static_cast<TkrExtenderAction>(a);
    if (!(set & krActionBit(act))) continue;
    parent_->AddInterest(before, act);
    lists_[before ? 1 : 0][a].push_back(action);
  }
}

TkrAbstractCursor* TkrReferenceEngine::TargetCursor() {
  return targetCursorEngine_->GetCursor();
}

// Binds this reference to the open target cursor: record buffers, index key and the target field
// of each source. It raises on any mismatch, and prepared_ is set last, so a failed attempt is
// repeated in full by the next call that needs the target.
void TkrReferenceEngine::PrepareTarget() {
  TkrAbstractCursor* target = TargetCursor();
  TkrBaseTableDescriptor* table = target->GetTableDescriptor();
  targetFields_ = table->FieldsDescriptor();
  const int32_t length = targetFields_->GetRecordLength();
  // The buffers survive UnprepareTarget and are reallocated only when the record length differs,
  // as it may after the target table was closed and opened again.
  if (low_.empty() || targetRecordLength_ != length) {
    targetRecordLength_ = length;
    low_.assign(static_cast<size_t>(length), 0);
    high_.assign(static_cast<size_t>(length), 0);
    scratch_.assign(static_cast<size_t>(length), 0);
  }
  const TkrMainIndicesDescriptor* indices = table->IndicesDescriptor();
  const TkrIndexDescriptor* index =
      indices ? indices->IndexDescriptorByName(descriptor_->TargetIndex()) : nullptr;
  if (!index) RaiseCode(EkrReferenceEngineException::StaticClassInfo(), krErrIndexDoesNotExist);
  const auto* key = dynamic_cast<const TkrCompKeyDescriptor*>(index->KeyDescriptor());
  if (!key)
    RaiseMsg(EkrReferenceEngineException::StaticClassInfo(), krErrInvalidIndexDescriptor,
             "A composite index is required");
  // The sources are matched to the leading key fields by position, so the index may have more
  // fields than the reference but not fewer. Two sources on a three-field index use its first two
  // fields; three sources on a two-field index are refused.
  if (key->GetKeyFieldCount() < SourceCount())
    RaiseMsg(EkrReferenceEngineException::StaticClassInfo(), krErrInvalidDescriptor,
             "The reference descriptor has more fields than the target index.");
  targetKey_ = key;
  for (int32_t i = 0; i < SourceCount(); ++i)
    Source(i)->Prepare(key->GetKeyField(i)->FieldNumber(), target);
  prepared_ = true;
}

// Drops the pointers that belong to the target table's descriptors, which must not be used once
// the cursor is gone. It runs before the cursor is freed, and the next SetTargetRange or
// KeyChanged prepares again.
void TkrReferenceEngine::UnprepareTarget() {
  prepared_ = false;
  targetKey_ = nullptr;
  targetFields_ = nullptr;
}

// Writes only the key fields of target, so the caller has to initialise the rest of the record
// beforehand. isNull ends up true if at least one source field is null.
void TkrReferenceEngine::CopyKey(const void* record, uint8_t* target, bool& isNull) {
  isNull = false;
  for (int32_t i = 0; i < SourceCount(); ++i) {
    bool fieldNull = false;
    if (const int32_t rc = Source(i)->CopyToTarget(0, target, fieldNull, record))
      RaiseCode(EkrReferenceEngineException::StaticClassInfo(), rc);
    isNull = isNull || fieldNull;
  }
}

// Limits the target cursor to the records whose leading key fields equal those of record, by
// giving both bounds the same key. For a source key of (5, 2) both bounds are (5, 2), so only
// targets with that key remain. Returns false, leaving the cursor's previous range in place, when
// a null source field says the reference does not apply; otherwise hasNull tells the caller to ask
// each action.
bool TkrReferenceEngine::SetTargetRange(const void* record, bool& hasNull) {
  hasNull = false;
  if (!prepared_) PrepareTarget();
  TkrAbstractCursor* target = TargetCursor();
  // Only the key fields are filled in below, so both records are reset first to keep values of an
  // earlier record or of UpdateLoop out of them.
  targetFields_->InitRecord(low_.data());
  targetFields_->InitRecord(high_.data());
  for (int32_t i = 0; i < SourceCount(); ++i) {
    TkrBaseSourceEngine* source = Source(i);
    bool isNull = false;
    if (const int32_t rc = source->CopyToTarget(0, low_.data(), isNull, record))
      RaiseCode(EkrReferenceEngineException::StaticClassInfo(), rc);
    if (isNull) {
      if (source->Descriptor()->SkipIfNull()) return false;
      hasNull = true;
    }
    if (const int32_t rc = source->CopyToTarget(0, high_.data(), isNull, record))
      RaiseCode(EkrReferenceEngineException::StaticClassInfo(), rc);
  }
  const int32_t n = SourceCount();
  if (const int32_t rc =
          target->RangeSet(n, 0, kKeyIsKey, low_.data(), true, n, 0, kKeyIsKey, high_.data(), true))
    RaiseCode(EkrReferenceEngineException::StaticClassInfo(), rc);
  return true;
}

// Compares the two source records after conversion to target form, using the target cursor's own
// key comparison, so a change that makes no difference to the target key counts as unchanged. It
// overwrites both range buffers, which is harmless only because SetTargetRange fills them again
// afterwards.
bool TkrReferenceEngine::KeyChanged(const void* newRecord, const void* oldRecord) {
  if (!prepared_) PrepareTarget();
  TkrAbstractCursor* target = TargetCursor();
  targetFields_->InitRecord(low_.data());
  targetFields_->InitRecord(high_.data());
  bool isNull = false;
  CopyKey(newRecord, low_.data(), isNull);
  CopyKey(oldRecord, high_.data(), isNull);
  int8_t result = 0;
  if (const int32_t rc = target->CompareKeys(SourceCount(), 0, kKeyIsKey, low_.data(), kKeyIsKey,
                                             high_.data(), result))
    RaiseCode(EkrReferenceEngineException::StaticClassInfo(), rc);
  return result != 0;
}

// Picks the old and new record, sets the matching target range and runs the listed actions until
// one fails. Returns 0 when no action applies; a failing action's code is returned after its
// message has been extended with the names of the tables and fields.
int32_t TkrReferenceEngine::NotifyAction(TkrExtenderAction action, bool before,
                                         TkrExtenderArgs args) {
  if (action >= krExtenderActionCount) return 0;
  const std::vector<TkrBaseActionEngine*>& list = lists_[before ? 1 : 0][action];
  if (list.empty()) return 0;
  // The usage count must rise before the cursor is fetched, since CloseRequest may free the cursor
  // whenever the count is zero. The guard below undoes this on every way out, exceptions included,
  // and clears newRecord_, which points to a record of the caller.
  targetCursorEngine_->Acquire();
  struct ReleaseOnExit {
    TkrReferenceEngine* self;
    ~ReleaseOnExit() {
      self->newRecord_ = nullptr;
      self->targetCursorEngine_->Release();
    }
  } release{this};

  const void* newRecord = nullptr;
  const void* oldRecord = nullptr;
  const void* rangeRecord = nullptr;
  // The position of the records in args depends on the action: an insert has the new record at
  // index 1, a delete the old one at index 0, and a modify the new one at 0 and the old one at 1.
  switch (action) {
    case eaRecordInsert:
      newRecord = rangeRecord = RecordArg(args, 1);
      break;
    case eaRecordDelete:
      oldRecord = rangeRecord = RecordArg(args, 0);
      break;
    case eaRecordModify:
      newRecord = RecordArg(args, 0);
      oldRecord = RecordArg(args, 1);
      if (before) {
        rangeRecord = newRecord;
      } else {
        // A modification that leaves the key alone cannot break or move a reference, so it ends
        // here before a range is set. Changing a remark field of a record, for example, costs one
        // key comparison.
        if (!KeyChanged(newRecord, oldRecord)) return 0;
        rangeRecord = list.front()->UsesNewRecord() ? newRecord : oldRecord;
      }
      break;
    default:
      return krEnsureErrorText(krErrCapabilityNotSupported);
  }
  RTL_ASSERT(kUnit, rangeRecord != nullptr);
  // Must be set before the actions run, because TkrCascadeModifyActionEngine reads the new key
  // values from here.
  newRecord_ = newRecord;
  bool hasNull = false;
  if (!SetTargetRange(rangeRecord, hasNull)) return 0;
  for (TkrBaseActionEngine* engine : list) {
    if (hasNull && engine->Descriptor()->SkipIfNull()) continue;
    // Actions of one modify can need different ranges. When a key goes from 5 to 7, a cascade
    // works on the target records with 5, while a required target is looked up under 7. The range
    // is rebuilt only when the next action wants the other record, so neighbours with the same
    // need share it.
    if (action == eaRecordModify) {
      const void* wanted = engine->UsesNewRecord() ? newRecord : oldRecord;
      if (wanted != rangeRecord) {
        rangeRecord = wanted;
        if (!SetTargetRange(rangeRecord, hasNull)) return 0;
      }
    }
    if (const int32_t rc = engine->Perform(action, before)) return BuildViolation(rc);
  }
  return 0;
}

// Replaces the thread's error text with one that names both sides, in the form "source(a, b) ->
// target(x, y): detail", and returns code unchanged so that callers can return the result
// directly.
int32_t TkrReferenceEngine::BuildViolation(int32_t code) {
  int32_t storedCode = 0;
  std::string detail;
  krGetThreadError(storedCode, detail);
  // The stored text is kept as detail only if it belongs to this very code; a leftover from
  // another error, or no text, is replaced by the placeholder.
  if (storedCode != code || detail.empty()) detail = krStandardTextPlaceholder;
  std::string sourceTable;
  parent_->SourceCursor()->GetTableName(sourceTable);
  std::string sourceNames;
  std::string targetNames;
  for (int32_t i = 0; i < SourceCount(); ++i) {
    if (i > 0) {
      sourceNames += ", ";
      targetNames += ", ";
    }
    sourceNames += Source(i)->SourceName();
    targetNames += Source(i)->TargetName();
  }
  krStoreThreadError(code, "Referential Integrity Violation. " + sourceTable + "(" + sourceNames +
                               ") -> " + targetCursorEngine_->TargetName() + "(" + targetNames +
                               "): " + detail);
  return code;
}

// ---- Target cursors ----------------------------------------------------------------------

TkrEngineRegistry& TkrBaseTargetCursorEngine::Registry() {
  static TkrEngineRegistry registry;
  return registry;
}

TkrBaseTargetCursorEngine::TkrBaseTargetCursorEngine(
    TkrReferenceEngine* reference, const TkrBaseTargetCursorDescriptor* descriptor)
    : reference_(reference), descriptor_(descriptor) {}

// Raising the usage count for good makes a late CloseRequest find the engine busy and do nothing.
// The reference is unprepared before the cursor goes, because it holds pointers to the descriptors
// of the cursor's table.
void TkrBaseTargetCursorEngine::BeforeDestruction() {
  usage_.fetch_add(1);
  TkrPadlockGuard guard(padlock_);
  reference_->UnprepareTarget();
  FreeCursor();
}

// Clears cursor_ and detaches the close event before freeing, so that the cursor can no longer
// call back into this engine while it goes. With no cursor open it does nothing.
void TkrBaseTargetCursorEngine::FreeCursor() {
  TkrAbstractCursor* cursor = std::exchange(cursor_, nullptr);
  if (!cursor) return;
  if (auto* server = dynamic_cast<TkrServerBaseCursor*>(cursor)) server->SetCloseRequestEvent({});
  cursor->Free();
}

// Takes the padlock although the counter is atomic: otherwise the count could rise between the
// idle test in CloseRequest and the freeing of the cursor. The caller must balance it with
// Release.
void TkrBaseTargetCursorEngine::Acquire() {
  TkrPadlockGuard guard(padlock_);
  usage_.fetch_add(1);
}

// Called by the target cursor when it is asked to close. It gives way instead of waiting: if the
// padlock is taken or a notification is in progress, the cursor stays open.
void TkrBaseTargetCursorEngine::CloseRequest() {
  if (!padlock_.TryLock(0)) return;
  int32_t idle = 0;
  // Exchanging 0 for 0 changes nothing; it serves as an atomic test that nobody uses the cursor.
  if (usage_.compare_exchange_strong(idle, 0)) {
    reference_->UnprepareTarget();
    FreeCursor();
  }
  padlock_.Unlock();
}

// Opens the cursor on first use, keeps it for later calls and reports failure by raising, so the
// result is never null. This engine owns the cursor; callers must not free it.
TkrAbstractCursor* TkrBaseTargetCursorEngine::GetCursor() {
  TkrPadlockGuard guard(padlock_);
  if (cursor_) return cursor_;
  TkrAbstractCursor* made = nullptr;
  // The violation text is built before the raise and can be needed before any Prepare has run,
  // which is why TkrFieldSourceEngine already looks up its source name in the constructor.
  if (const int32_t rc = OpenCursor(reference_->Parent()->SourceCursor(), made)) {
    reference_->BuildViolation(rc);
    RaiseCode(EkrBaseTargetCursorEngineException::StaticClassInfo(), rc);
  }
  // Ranges and key comparisons work on the cursor's current index, so the switch has to succeed
  // before the cursor is published. On failure it is not yet in cursor_ and must be freed here.
  if (const int32_t rc = made->SwitchToIndex(reference_->Descriptor()->TargetIndex(), -1, false)) {
    made->Free();
    RaiseCode(EkrBaseTargetCursorEngineException::StaticClassInfo(), rc);
  }
  if (auto* server = dynamic_cast<TkrServerBaseCursor*>(made)) {
    server->SetCloseRequestEvent({this, [](void* data, TkrServerBaseCursor*) {
                                    static_cast<TkrBaseTargetCursorEngine*>(data)->CloseRequest();
                                  }});
  }
  cursor_ = made;
  return cursor_;
}

std::string TkrBaseTargetCursorEngine::TargetName() const {
  std::string name;
  descriptor_->GetTargetTableName(name);
  return name;
}

// The target is the source table itself, as in a table whose records refer to other records of the
// same table. A clone has its own position and range, so the walk does not move the source cursor.
int32_t TkrCloneTargetCursorEngine::OpenCursor(TkrAbstractCursor* sourceCursor,
                                               TkrAbstractCursor*& cursor) {
  return sourceCursor->CursorClone(kReadWrite, cursor);
}

// Opens the table in the database of the source cursor and with its timeout. A source cursor
// without a database yields krErrObjectNotFound.
int32_t krOpenTargetTable(TkrAbstractCursor* sourceCursor, const std::string& tableName,
                          const std::string& password, TkrAbstractCursor*& cursor) {
  TkrAbstractDatabase* database = sourceCursor->Database();
  if (!database) return krEnsureErrorText(krErrObjectNotFound);
  return database->TableOpen(cursor, tableName, password, kReadWrite, kShared,
                             sourceCursor->Timeout(), false);
}

int32_t TkrTableTargetCursorEngine::OpenCursor(TkrAbstractCursor* sourceCursor,
                                               TkrAbstractCursor*& cursor) {
  const auto* descriptor = static_cast<const TkrTableTargetCursorDescriptor*>(Descriptor());
  return krOpenTargetTable(sourceCursor, descriptor->TableName(), descriptor->Password(), cursor);
}

// A leading dot makes the name relative to the source table itself, any other name relative to its
// root table. For a source "orders:lines" with root "orders", "notes" gives "orders:notes" and
// ".notes" gives "orders:lines:.notes"; the dot stays in the result. A cursor that is not a server
// cursor offers no root name, so its own table name is used in both cases.
std::string TkrRelativeTargetCursorEngine::RelativeTableName(TkrAbstractCursor* sourceCursor,
                                                             const std::string& name) {
  std::string base;
  if (!name.empty() && name[0] == '.') {
    sourceCursor->GetTableName(base);
  } else if (auto* server = dynamic_cast<TkrServerBaseCursor*>(sourceCursor)) {
    server->GetRootTableName(base);
  } else {
    sourceCursor->GetTableName(base);
  }
  return base + ":" + name;
}

int32_t TkrRelativeTargetCursorEngine::OpenCursor(TkrAbstractCursor* sourceCursor,
                                                  TkrAbstractCursor*& cursor) {
  const auto* descriptor = static_cast<const TkrRelativeTargetCursorDescriptor*>(Descriptor());
  std::string password;
  // The related table is opened with the source table's password; for other kinds of cursor it
  // stays empty.
  if (auto* server = dynamic_cast<TkrServerBaseCursor*>(sourceCursor))
    server->GetTablePassword(password);
  return krOpenTargetTable(sourceCursor, RelativeTableName(sourceCursor, descriptor->TableName()),
                           password, cursor);
}

// ---- Sources -----------------------------------------------------------------------------

TkrEngineRegistry& TkrBaseSourceEngine::Registry() {
  static TkrEngineRegistry registry;
  return registry;
}

TkrBaseSourceEngine::TkrBaseSourceEngine(TkrReferenceEngine* reference,
                                         const TkrBaseSourceDescriptor* descriptor)
    : reference_(reference),
      descriptor_(descriptor),
      sourceFields_(static_cast<TkrFieldsDescriptor*>(
          descriptor->GetRelatedDescriptor(TkrFieldsDescriptor::StaticClassInfo()))) {}

// Stores the target field and its offset for the later copies, so it has to run again whenever the
// target cursor was reopened. An invalid field number is refused here, which lets the copy methods
// use it unchecked.
void TkrBaseSourceEngine::Prepare(int32_t targetFieldNumber, TkrAbstractCursor* targetCursor) {
  targetFields_ = targetCursor->GetTableDescriptor()->FieldsDescriptor();
  if (targetFieldNumber < 0 || targetFieldNumber >= targetFields_->FieldCount())
    RaiseCode(EkrBaseSourceEngineException::StaticClassInfo(), krErrInvalidDescriptor);
  targetFieldNumber_ = targetFieldNumber;
  targetOffset_ = targetFields_->Field(targetFieldNumber)->fdOffset();
}

// Clears the field's bytes as well as setting its null flag, so no earlier value stays behind in
// the record. It always returns 0; the int32_t result lets it serve as a step of UpdateLoop.
int32_t TkrBaseSourceEngine::SetTargetNull(int32_t, void* targetRecord) {
  const TkrFieldDescriptor* field = targetFields_->Field(targetFieldNumber_);
  std::memset(static_cast<uint8_t*>(targetRecord) + targetOffset_, 0,
              static_cast<size_t>(field->fdLength()));
  targetFields_->SetFieldNull(targetFieldNumber_, targetRecord, true);
  return 0;
}

// A target field without a default value is set to null instead, so for such a field the
// set-default actions behave like the clear actions. The handler belongs to a server cursor, hence
// the assertion.
int32_t TkrBaseSourceEngine::SetTargetDefault(int32_t kind, TkrAbstractCursor* targetCursor,
                                              void* targetRecord) {
  auto* server = dynamic_cast<TkrServerBaseCursor*>(targetCursor);
  RTL_ASSERT(kUnit, server != nullptr);
  TkrDefaultValueHandler* handler = server->DefaultValueHandler();
  if (handler && handler->EngineOfField(targetFieldNumber_)) {
    handler->ApplyToField(targetRecord, targetFieldNumber_);
    return 0;
  }
  return SetTargetNull(kind, targetRecord);
}

TkrFieldSourceEngine::TkrFieldSourceEngine(TkrReferenceEngine* reference,
                                           const TkrBaseSourceDescriptor* descriptor)
    : TkrBaseSourceEngine(reference, descriptor) {
  // An invalid field number only leaves the name empty at this point; Prepare raises for it.
  const auto* field = static_cast<const TkrFieldSourceDescriptor*>(descriptor);
  sourceFieldNumber_ = field->FieldNumber();
  if (sourceFieldNumber_ >= 0 && sourceFieldNumber_ < sourceFields_->FieldCount())
    sourceName_ = sourceFields_->Field(sourceFieldNumber_)->fdName();
}

TkrFieldSourceEngine::~TkrFieldSourceEngine() = default;

std::string TkrFieldSourceEngine::SourceName() const {
  return sourceName_;
}

// The base call must come first, since it sets targetFields_ and checks the target field number
// used on the next line. If no conversion between the two field types is found, nothing is raised
// here: CopyToTarget reports it at the first non-null value.
void TkrFieldSourceEngine::Prepare(int32_t targetFieldNumber, TkrAbstractCursor* targetCursor) {
  TkrBaseSourceEngine::Prepare(targetFieldNumber, targetCursor);
  const TkrFieldDescriptor* target = targetFields_->Field(targetFieldNumber);
  if (sourceFieldNumber_ < 0 || sourceFieldNumber_ >= sourceFields_->FieldCount())
    RaiseCode(EkrBaseSourceEngineException::StaticClassInfo(), krErrInvalidDescriptor);
  const TkrFieldDescriptor* source = sourceFields_->Field(sourceFieldNumber_);
  sourceOffset_ = source->fdOffset();
  sourceName_ = source->fdName();
  targetName_ = target->fdName();
  mapper_.reset();
  mapper_ = krFindFieldMapper(source, nullptr, target, nullptr, nullptr, converter_);
}

// Converts one source field into its target field and returns 0 or an error code. A null source
// needs no converter and makes the target null. isNull describes the source field only, so it
// stays false when a converter gives up and the target becomes null.
int32_t TkrFieldSourceEngine::CopyToTarget(int32_t, void* targetRecord, bool& isNull,
                                           const void* sourceRecord) {
  isNull = sourceFields_->IsFieldNull(sourceFieldNumber_, sourceRecord);
  if (isNull) return SetTargetNull(0, targetRecord);
  // The buffer may still carry a null flag from a record read earlier or a previous copy, and the
  // converter only receives the field's bytes.
  targetFields_->SetFieldNull(targetFieldNumber_, targetRecord, false);
  if (!converter_.Assigned()) return krEnsureErrorText(krErrInvalidFieldTransformation);
  const int32_t rc = converter_(static_cast<const uint8_t*>(sourceRecord) + sourceOffset_,
                                static_cast<uint8_t*>(targetRecord) + targetOffset_);
  if (rc == krMapperGiveUp) return SetTargetNull(0, targetRecord);
  return rc;
}

// ---- Actions -----------------------------------------------------------------------------

TkrEngineRegistry& TkrBaseActionEngine::Registry() {
  static TkrEngineRegistry registry;
  return registry;
}

TkrBaseActionEngine::TkrBaseActionEngine(TkrReferenceEngine* reference,
                                         const TkrBaseActionDescriptor* descriptor)
    : reference_(reference), descriptor_(descriptor) {}

// The check sits here and not in the constructor because AfterActions is virtual and a base
// constructor would not reach the derived class. Actions of the after phase change or judge data
// once the source record is already written, so the source cursor is made to use nested
// transactions.
void TkrBaseActionEngine::AfterConstruction() {
  TkrBaseRegisterableEngine::AfterConstruction();
  if (AfterActions() != 0) reference_->Parent()->SourceCursor()->ForceNestedTransactions();
}

// Guards against a mistake in the dispatch lists: an action called for an event or phase it did
// not declare stops with an assertion instead of touching target records.
void TkrBaseActionEngine::RequireOwn(TkrExtenderAction action, bool before) const {
  const TkrExtenderActionSet set = before ? BeforeActions() : AfterActions();
  if (action >= krExtenderActionCount || !(set & krActionBit(action)))
    rtl::AssertFailed(kUnit, "an action of another phase", __LINE__);
}

void TkrBaseActionEngine::MarkCorrupted() const {
  if (TkrAbstractDatabase* database = Target()->Database()) database->TransactionMarkCorrupted();
}

// Tells whether the current range holds a record: 0 means at least one, krErrEof means none,
// anything else is a real error. It reads without a lock into the scratch buffer, whose content is
// of no interest afterwards.
int32_t TkrBaseActionEngine::ProbeRange() {
  TkrAbstractCursor* target = Target();
  if (const int32_t rc = target->SetToBegin()) return rc;
  return target->RecordGetNext(0, reference_->ScratchBuffer());
}

// Gives the key fields of every record in the range new values through step. For a cascade from 5
// to 7 over three records, each write moves one record out of the range of 5; the second pass then
// meets the end at once and the result is 0. Records are read into the low buffer, so the range
// key there is lost and the cursor must not depend on it. Errors of the cursor walk are returned,
// those of step or the comparison are raised with exceptionClass.
template <class Step>
int32_t TkrBaseActionEngine::UpdateLoop(Step step, TkrExceptionClass exceptionClass) {
  TkrAbstractCursor* target = Target();
  TkrFieldsDescriptor* fields = reference_->TargetFields();
  uint8_t* record = reference_->LowBuffer();
  uint8_t* before = reference_->ScratchBuffer();
  const int32_t keyFields = reference_->SourceCount();
  const size_t length = static_cast<size_t>(fields->GetRecordLength());
  // Whether the step leaves the key of the record in the low buffer as it was read.
  auto keyUnchanged = [&]() -> bool {
    int8_t result = 0;
    if (const int32_t rc =
            target->CompareKeys(keyFields, 0, kKeyIsKey, record, kKeyIsKey, before, result))
      RaiseCode(exceptionClass, rc);
    return result == 0;
  };
  // The copy in before has to be taken ahead of the step, as it is what keyUnchanged compares the
  // changed record with.
  auto applyStep = [&]() {
    std::memcpy(before, record, length);
    for (int32_t i = 0; i < keyFields; ++i)
      if (const int32_t rc = step(reference_->Source(i), record)) RaiseCode(exceptionClass, rc);
  };

  if (const int32_t rc = target->SetToBegin()) return rc;
  int32_t rc = target->RecordGetNext(kUpdateLock, record);
  while (rc == 0) {
    applyStep();
    if (keyUnchanged()) {
      // The record already holds the key the action would give it: nothing to write, and
      // it stays in the range; the walk goes on past it.
      target->RecordRelease(false);
    } else if ((rc = target->RecordModify(record, true)) != 0) {
      // The read took a lock on the record, and a failed write must not leave it held.
      target->RecordRelease(false);
      return rc;
    }
    rc = target->RecordGetNext(kUpdateLock, record);
  }
  // Only the end of the range is the normal way out of the loop; any other code is an error and
  // skips the second pass.
  if (rc != krErrEof) return rc;
  // Every record that was updated has left the range; what stays must be records the
  // action leaves as they are.
  if ((rc = target->SetToBegin()) != 0) return rc;
  // This pass reads without a lock and writes nothing. The step is applied in memory only, to see
  // whether it would still change the key; a set-default action whose default equals the old key
  // passes this way.
  while ((rc = target->RecordGetNext(0, record)) == 0) {
    applyStep();
    if (!keyUnchanged()) rtl::AssertFailed(kUnit, "records left in the range", __LINE__);
  }
  return rc == krErrEof ? 0 : rc;
}

// The phases and actions of each class.
#define KR_ACTION_SETS(Cls, beforeSet, afterSet, usesNew) \
  TkrExtenderActionSet Cls::BeforeActions() const {       \
    return beforeSet;                                     \
  }                                                       \
  TkrExtenderActionSet Cls::AfterActions() const {        \
    return afterSet;                                      \
  }                                                       \
  bool Cls::UsesNewRecord() const {                       \
    return usesNew;                                       \
  }

// The arguments are the before set, the after set and whether the range comes from the new record.
// Only the delete block runs before the change, so it can refuse while nothing has been written.
// Only the required-target check uses the new record, as it looks for what the record now refers
// to; the others look for records that still hold the old key.
KR_ACTION_SETS(TkrCascadeDeleteActionEngine, 0, krActionBit(eaRecordDelete), false)
KR_ACTION_SETS(TkrClearDeleteActionEngine, 0, krActionBit(eaRecordDelete), false)
KR_ACTION_SETS(TkrSetDefaultDeleteActionEngine, 0, krActionBit(eaRecordDelete), false)
KR_ACTION_SETS(TkrBlockDeleteActionEngine, krActionBit(eaRecordDelete), 0, false)
KR_ACTION_SETS(TkrCascadeModifyActionEngine, 0, krActionBit(eaRecordModify), false)
KR_ACTION_SETS(TkrClearModifyActionEngine, 0, krActionBit(eaRecordModify), false)
KR_ACTION_SETS(TkrSetDefaultModifyActionEngine, 0, krActionBit(eaRecordModify), false)
KR_ACTION_SETS(TkrBlockModifyActionEngine, 0, krActionBit(eaRecordModify), false)
KR_ACTION_SETS(TkrTargetRequiredActionEngine, 0,
               krActionBit(eaRecordInsert) | krActionBit(eaRecordModify), true)

#undef KR_ACTION_SETS

int32_t TkrCascadeDeleteActionEngine::Perform(TkrExtenderAction action, bool before) {
  RequireOwn(action, before);
  if (const int32_t rc = Target()->RecordsDeleteAll()) {
    MarkCorrupted();
    return rc;
  }
  return 0;
}

namespace {

// Shared by the clear actions for delete and modify, which differ only in their event and in the
// exception class they raise with.
auto ClearStep() {
  return
      [](TkrBaseSourceEngine* source, uint8_t* record) { return source->SetTargetNull(0, record); };
}

}  // namespace

int32_t TkrClearDeleteActionEngine::Perform(TkrExtenderAction action, bool before) {
  RequireOwn(action, before);
  return UpdateLoop(ClearStep(), EkrClearDeleteActionEngineException::StaticClassInfo());
}

int32_t TkrClearModifyActionEngine::Perform(TkrExtenderAction action, bool before) {
  RequireOwn(action, before);
  return UpdateLoop(ClearStep(), EkrClearModifyActionEngineException::StaticClassInfo());
}

int32_t TkrSetDefaultDeleteActionEngine::Perform(TkrExtenderAction action, bool before) {
  RequireOwn(action, before);
  // The cursor is captured because SetTargetDefault takes the default values from the target
  // table's handler, not from the source.
  TkrAbstractCursor* target = Target();
  return UpdateLoop(
      [target](TkrBaseSourceEngine* source, uint8_t* record) {
        return source->SetTargetDefault(0, target, record);
      },
      EkrSetDefaultDeleteActionEngineException::StaticClassInfo());
}

int32_t TkrSetDefaultModifyActionEngine::Perform(TkrExtenderAction action, bool before) {
  RequireOwn(action, before);
  TkrAbstractCursor* target = Target();
  return UpdateLoop(
      [target](TkrBaseSourceEngine* source, uint8_t* record) {
        return source->SetTargetDefault(0, target, record);
      },
      EkrSetDefaultModifyActionEngineException::StaticClassInfo());
}

// Copies the key of the new source record into each target record of the old key's range.
// NewRecord is valid only during NotifyAction. A key field that became null in the source becomes
// null in the targets too, and the null indicator is not needed for that.
int32_t TkrCascadeModifyActionEngine::Perform(TkrExtenderAction action, bool before) {
  RequireOwn(action, before);
  const void* newRecord = reference_->NewRecord();
  RTL_ASSERT(kUnit, newRecord != nullptr);
  return UpdateLoop(
      [newRecord](TkrBaseSourceEngine* source, uint8_t* record) {
        bool isNull = false;
        return source->CopyToTarget(0, record, isNull, newRecord);
      },
      EkrCascadeModifyActionEngineException::StaticClassInfo());
}

// An empty range allows the delete, a record in it refuses it, and a read error is passed on as it
// is. Since this runs before the delete, the transaction needs no corrupted mark.
int32_t TkrBlockDeleteActionEngine::Perform(TkrExtenderAction action, bool before) {
  RequireOwn(action, before);
  const int32_t rc = ProbeRange();
  if (rc == 0) return krEnsureErrorText(krErrMasterHasDetails);
  return rc == krErrEof ? 0 : rc;
}

// Unlike the delete block this runs after the source record was modified, so a refusal also marks
// the transaction corrupted to keep the change from standing.
int32_t TkrBlockModifyActionEngine::Perform(TkrExtenderAction action, bool before) {
  RequireOwn(action, before);
  const int32_t rc = ProbeRange();
  if (rc == krErrEof) return 0;
  if (rc != 0) return rc;
  MarkCorrupted();
  return krEnsureErrorText(krErrMasterHasDetails);
}

// The reverse of the block actions: a record in the range is the wanted case, and its absence is
// the violation. The insert or modify has already happened by then, hence the corrupted mark.
int32_t TkrTargetRequiredActionEngine::Perform(TkrExtenderAction action, bool before) {
  RequireOwn(action, before);
  TkrAbstractCursor* target = Target();
  if (const int32_t rc = target->SetToBegin()) return rc;
  if (target->RecordGetNext(0, reference_->ScratchBuffer()) == 0) return 0;
  MarkCorrupted();
  return krEnsureErrorText(krErrMasterRecordMissing);
}

// ---- Registration ------------------------------------------------------------------------

namespace {

// The list of part classes that descriptors can be resolved to. A new concrete engine has to be
// added here, or krseRefIntEngine_Initialize will not register it. The array is static, so the
// returned pointer stays valid.
const TkrRegisterableEngineClassInfo* const* PartClasses(size_t& count) {
  static const TkrRegisterableEngineClassInfo* const classes[] = {
      TkrReferenceEngine::StaticClassInfo(),
      TkrCloneTargetCursorEngine::StaticClassInfo(),
      TkrTableTargetCursorEngine::StaticClassInfo(),
      TkrRelativeTargetCursorEngine::StaticClassInfo(),
      TkrFieldSourceEngine::StaticClassInfo(),
      TkrCascadeDeleteActionEngine::StaticClassInfo(),
      TkrClearDeleteActionEngine::StaticClassInfo(),
      TkrSetDefaultDeleteActionEngine::StaticClassInfo(),
      TkrBlockDeleteActionEngine::StaticClassInfo(),
      TkrCascadeModifyActionEngine::StaticClassInfo(),
      TkrClearModifyActionEngine::StaticClassInfo(),
      TkrSetDefaultModifyActionEngine::StaticClassInfo(),
      TkrBlockModifyActionEngine::StaticClassInfo(),
      TkrTargetRequiredActionEngine::StaticClassInfo(),
  };
  count = std::size(classes);
  return classes;
}

}  // namespace

// Has to run before the first TkrRefIntegrityEngine is constructed, because its constructor looks
// up the engine class of every part of the descriptor.
void krseRefIntEngine_Initialize() {
  TkrRefIntegrityEngine::StaticClassInfo()->RegisterEngine();
  size_t count = 0;
  const TkrRegisterableEngineClassInfo* const* classes = PartClasses(count);
  for (size_t i = 0; i < count; ++i) classes[i]->RegisterEngine();
}

// The four part registries are emptied as a whole, which covers everything in PartClasses; the
// top-level engine is not in any of them and is unregistered by itself.
void krseRefIntEngine_Finalize() {
  TkrRefIntegrityEngine::StaticClassInfo()->UnregisterEngine();
  TkrReferenceEngine::Registry().Clear();
  TkrBaseTargetCursorEngine::Registry().Clear();
  TkrBaseSourceEngine::Registry().Clear();
  TkrBaseActionEngine::Registry().Clear();
}

}  // namespace kr
