/*
 * Puts a table object between SQL execution and a server cursor: it moves through records, reads
 * and writes them in the buffer record_ points to, and collects bulk inserts into batches. A bulk
 * fill runs from BeginBulkInsert or BeginRefill through InsertRecord for the rows to
 * EndBulkInsert, with FlushBulk sending the batches to the cursor. Remembered row counts, and the
 * shortcut that overwrites a table's sole row, hold only while krBlockChangeStamp still gives the
 * value noted with them. While alternate_ is set, ForEachRecord and RangeKeyCount work on that
 * proxy's table, and the walk comes back to base records by reference number.
 */
#include "engine/sql/binding/krsqlTableProxy.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "engine/dictionary/krsdDataDictionary.h"
#include "engine/dictionary/krsdFieldsDescriptor.h"
#include "engine/foundation/krllBaseLog.h"
#include "engine/server/krsrServerDatabase.h"
#include "engine/server/krsrServerEngine.h"
#include "engine/server/krsrServerRecordsDelete.h"
#include "engine/server/krsrServerSession.h"
#include "engine/sql/binding/krsqlDatabaseProxy.h"
#include "engine/sql/binding/krsqlFieldDefs.h"
#include "engine/storage/krsrHeldBlocks.h"
#include "platform/rtl/ByteCoding.h"
#include "platform/rtl/ObjectAs.h"
#include "platform/rtl/SysUtils.h"

namespace kr {

namespace {

constexpr const char* kUnit = "krsqlTableProxy";

// The bulk stream: a 32-bit 0, the 32-bit record count, then per record its length and
// its bytes (little-endian).
constexpr int64_t kBulkCountOffset = 4;
// The header is two 32-bit words, 4 + 4 = 8 bytes. FlushBulk cuts the stream back to this length,
// so the header survives and only its count is rewritten for the next batch.
constexpr int64_t kBulkFirstRecord = 8;

// Used for refused inserts and batches. Failed clones, walks and deletions raise the table
// exception below instead, so a handler for one type does not stand in for the other.
[[noreturn]] void RaiseDatabaseCode(int32_t code) {
  throw EkrSqlDatabaseProxyException(code);
}
[[noreturn]] void RaiseTableCode(int32_t code) {
  throw EkrSqlTableProxyException(code);
}

}  // namespace

// ---- Construction ------------------------------------------------------------------------

TkrSqlTableProxy::TkrSqlTableProxy(TkrSqlNode* owner, std::string_view alias,
                                   std::string_view tableName, TkrServerBaseCursor* cursor,
                                   TkrSqlDatabaseProxy* databaseProxy)
    : cursor_(cursor),
      tableName_(tableName),
      alias_(alias),
      databaseProxy_(databaseProxy),
      owner_(owner) {
  std::string root;
  cursor_->GetRootTableName(root);
  // A name that differs from the cursor's only in case is replaced by the cursor's spelling; a
  // different name stays as given.
  if (rtl::SameText(root, tableName_)) tableName_ = root;
  TakeRecordEngine();
  fields_ = std::make_unique<TkrSQLFieldList>(this);
  const TkrFieldsDescriptor* fields = cursor_->GetFieldsDescriptor();
  recordLength_ = fields->GetRecordLength();
  ownRecord_ = std::make_unique<uint8_t[]>(static_cast<size_t>(recordLength_));
  record_ = ownRecord_.get();
  lowKey_.assign(static_cast<size_t>(recordLength_), 0);
  highKey_.assign(static_cast<size_t>(recordLength_), 0);
  // Proxies are added in descriptor order, so index i in fields_ is field i of the descriptor. The
  // record buffer has to exist before the fields are set to Null.
  for (int32_t i = 0; i < fields->FieldCount(); ++i) fields_->Add(gkrSqlFieldProxyFactory(this, i));
  for (int32_t i = 0; i < fields_->Count(); ++i) fields_->GetField(i)->SetNull();
}

// Makes a proxy without cursor, record buffer or fields. keepCursor_ stops BeforeDestruction from
// closing a cursor given to it later, and methods that go straight to cursor_ must not be called
// before there is one.
TkrSqlTableProxy::TkrSqlTableProxy(TkrSqlNode* owner, std::string_view tableName,
                                   TkrSqlDatabaseProxy* databaseProxy)
    : tableName_(tableName), databaseProxy_(databaseProxy), keepCursor_(true), owner_(owner) {
  fields_ = std::make_unique<TkrSQLFieldList>(this);
}

// The engine belongs to the table, not to the proxy, and is null for a cursor that is not a table
// cursor. It has to be fetched again whenever cursor_ changes, as TakeOverCursor does.
void TkrSqlTableProxy::TakeRecordEngine() {
  TkrServerTableCursor* table = TableCursor();
  recordEngine_ = table ? table->Table()->RecordEngine.get() : nullptr;
}

TkrServerTableCursor* TkrSqlTableProxy::TableCursor() const {
  return rtl::ObjectAs<TkrServerTableCursor>(cursor_);
}

void TkrSqlTableProxy::BeforeDestruction() {
  // The close request event is taken off first, while cursor_ is still there, so that closing the
  // cursor below does not call back into a proxy being taken down.
  SetCloseNotify({});
  // Handlers may look at the proxy: it is whole until they have run.
  std::vector<TkrSqlTableProxyNotify> notifications = std::move(notifications_);
  // The list was moved out of the member, so a handler that adds or removes notifications does not
  // change the vector this loop runs over.
  for (const TkrSqlTableProxyNotify& n : notifications) n.Code(n.Object, this);
  for (TBorrowedIndex& b : borrowed_) b.Proxy->SetOwner(nullptr);
  borrowed_.clear();
  alternate_ = nullptr;
  fields_.reset();
  if (!keepCursor_) {
    // A failed close is logged and goes no further, because the rest of the destruction must still
    // run. Without a database proxy, server database, engine or event log the error is dropped.
    try {
      CloseCursor();
    } catch (const rtl::Exception& e) {
      const int32_t code = krConvertException(e);
      TkrBaseServerEngine* engine = databaseProxy_ && databaseProxy_->ServerDatabase()
                                        ? databaseProxy_->ServerDatabase()->GetServerEngine()
                                        : nullptr;
      if (engine && engine->EventLog()) {
        try {
          engine->EventLog()->LogEntry(
              rtl::Format("Exception when closing TkrSqlTableProxy: %s", {e.Message()}), code,
              lpError, "default", 0, krLogEntryTag);
        } catch (const std::exception&) {
          // The log takes nothing from the destruction.
        }
      }
    }
  }
  // CloseCursor leaves cursor_ set at shutdown and when it frees a mapping cursor, and it is not
  // called at all with keepCursor_. The pointer is dropped here without freeing in those cases.
  cursor_ = nullptr;
  TkrObject::BeforeDestruction();
}

TkrSqlTableProxy::~TkrSqlTableProxy() = default;

// At shutdown nothing is freed. Otherwise a mapping cursor is freed in place of cursor_. Either
// member is cleared before its Free, so code reached from Free finds no pointer to a cursor that
// is going away.
void TkrSqlTableProxy::CloseCursor() {
  if (databaseProxy_ && databaseProxy_->IsShutDown()) return;
  if (mappingCursor_) {
    TkrServerBaseCursor* mapping = mappingCursor_;
    mappingCursor_ = nullptr;
    mapping->Free();
    return;
  }
  if (cursor_) {
    TkrServerBaseCursor* cursor = cursor_;
    cursor_ = nullptr;
    cursor->Free();
  }
}

TkrSqlTableProxy* TkrSqlTableProxy::CloneFor(TkrSqlNode* owner) {
  TkrAbstractCursor* clone = nullptr;
  if (const int32_t rc = cursor_->InternalCursorClone(cursor_->OpenMode(), clone, true))
    RaiseTableCode(rc);
  TkrSqlTableProxy* proxy;
  // Until Create has returned, the clone belongs to this method and must be freed here on an
  // exception. Afterwards the new proxy closes it.
  try {
    proxy =
        Create(owner, alias_, tableName_, static_cast<TkrServerBaseCursor*>(clone), databaseProxy_);
  } catch (...) {
    clone->Free();
    throw;
  }
  proxy->SetPrivate(true);
  return proxy;
}

void TkrSqlTableProxy::TakeOverCursor(TkrSqlTableProxy* other) {
  // The swap hands the old cursor to the other proxy, which is freed below and deals with it in
  // its own destruction. The caller must not use the other proxy after this call.
  std::swap(cursor_, other->cursor_);
  // The noted counts describe the table of the cursor just given away, so they must not be applied
  // to the new one.
  notedStamp_ = 0;
  ForgetRowCounts();
  // Copied because the other proxy, and its string with it, is gone before the index is set.
  const std::string otherIndex = other->activeIndex_;
  other->SetOwner(nullptr);
  other->Free();
  for (int32_t i = 0; i < fields_->Count(); ++i) fields_->GetField(i)->Rebind();
  fields_->ForgetSharedNames();
  TakeRecordEngine();
  // This placeholder makes the current name differ from the one passed next, even when both
  // proxies were on the same index. The cursor has changed, so the index must be set on it anew.
  activeIndex_ = "MustMatchNoIndex";
  SetActiveIndex(otherIndex == krSqlUnknownIndexName ? std::string() : otherIndex);
}

// ---- Fields ------------------------------------------------------------------------------

TkrSqlFieldProxy* TkrSqlTableProxy::FieldByIndex(int32_t i) const {
  // With three fields, 0 to 2 pass, while -1 and 3 raise the range error.
  if (i < 0 || i >= FieldCount())
    throw rtl::ERangeError("Field Index out of range (" + std::to_string(i) + ")");
  return GetField(i);
}

TkrSqlFieldProxy* TkrSqlTableProxy::FirstVisibleField() const {
  for (int32_t i = 0; i < FieldCount(); ++i)
    if (!GetField(i)->IsHidden()) return GetField(i);
  throw rtl::Exception("No visible fields in table");
}

int32_t TkrSqlTableProxy::VisibleFieldCount() const {
  int32_t count = 0;
  for (int32_t i = 0; i < FieldCount(); ++i)
    if (!GetField(i)->IsHidden()) ++count;
  return count;
}

std::unique_ptr<TkrSqlFieldDefList> TkrSqlTableProxy::GetFieldDefs() const {
  auto defs = std::make_unique<TkrSqlFieldDefList>();
  // Hidden fields are listed too, marked as such, so a definition's position equals its field
  // index.
  for (int32_t i = 0; i < FieldCount(); ++i) {
    TkrSqlFieldProxy* f = GetField(i);
    std::string description;
    f->GetDescription(description);
    defs->Add(f->Name(), description, f->DataType(), f->GetUnits(), f->GetDecimals(), 1, 1, false,
              0, rtl::Variant(), f->IsHidden(), f->GetLocale());
  }
  return defs;
}

// ---- Navigation --------------------------------------------------------------------------

bool TkrSqlTableProxy::First() {
  cursor_->InternalSetToBegin();
  return Next();
}

bool TkrSqlTableProxy::Next() {
  // Any nonzero code counts as having no record. The flag then makes GetRefNr answer 0 and not the
  // number of an earlier position.
  const int32_t rc = cursor_->InternalRecordGetNext(0, record_);
  noCurrentRecord_ = rc != 0;
  return rc == 0;
}

int64_t TkrSqlTableProxy::GetRefNr() {
  // The override comes first because, during a walk, the cursor's path need not tell which record
  // the callback is looking at. Otherwise the path's number is used, and 0 means there is no
  // current record or no table cursor.
  if (refNrOverride_ != 0) return refNrOverride_;
  if (noCurrentRecord_) return 0;
  TkrServerTableCursor* table = TableCursor();
  return table ? table->Path()->RefNr : 0;
}

int32_t TkrSqlTableProxy::GotoRefNr(int64_t refNr) {
  TkrServerTableCursor* table = TableCursor();
  // The direct way below reads the record and sets the path, but skips the cursor's own read with
  // its locks and filters. Without a record engine at hand the full read is used, with lock type
  // 0.
  if (!table || !recordEngine_) return GetRecordByRefNr(0, refNr);
  if (const int32_t rc = table->AcquireTableAccess(false, false)) return rc;
  int32_t rc = 0;
  try {
    recordEngine_->RecordGet(table->Transaction(), record_, static_cast<TkrRefNr>(refNr));
    rc = table->Path()->SetToRecord(record_, refNr);
  } catch (const rtl::Exception& e) {
    // Turned into a return code so that the table access taken above is released on this way out
    // too.
    rc = krConvertException(e);
  }
  table->ReleaseTableAccess();
  return rc;
}

int32_t TkrSqlTableProxy::GetRecordByRefNr(uint8_t lockType, int64_t refNr) {
  TkrServerTableCursor* table = TableCursor();
  if (!table) return krErrCapabilityNotSupported;
  if (const int32_t rc = table->AcquireTableAccess(false, false)) return rc;
  int32_t rc = 0;
  try {
    // The path goes onto the record's key; the cursor's own read then applies its locks
    // and filters.
    table->Table()->RecordEngine->RecordGet(table->Transaction(), record_,
                                            static_cast<TkrRefNr>(refNr));
    rc = table->Path()->SetToRecord(record_, refNr);
  } catch (const rtl::Exception& e) {
    rc = krConvertException(e);
  }
  // Access is given back before the cursor's own read, and also when the record could not be
  // found, so each successful acquire has its release.
  table->ReleaseTableAccess();
  if (rc != 0) return rc;
  return cursor_->InternalRecordGet(lockType, record_);
}

uint32_t TkrSqlTableProxy::RecordCount() {
  uint32_t count = 0;
  cursor_->InternalGetRecordCountEx(4, count, false);
  return count;
}

uint32_t TkrSqlTableProxy::RangeKeyCount() {
  // With a borrowed index, the keys in range are those of that index's own table.
  if (alternate_) return alternate_->RangeKeyCount();
  uint32_t count = 0;
  cursor_->InternalGetRecordCountEx(krRecordCountScopeRange, count, true);
  return count;
}

bool TkrSqlTableProxy::IsAtEnd() {
  return cursor_->GetPathPosition() == ippEof;
}

void TkrSqlTableProxy::ForEachRecord(void* data, bool backward, bool keepBuffer,
                                     TkrSqlRecordCallback callback, void* callbackObject) {
  // The callback returns true to go on and false to stop, in both branches. This branch ignores
  // keepBuffer, as GotoRefNr always reads the base record into the base proxy's buffer.
  if (alternate_) {
    // The borrowed index walks its own table; each of its rows names a base record.
    struct TAlternate {
      TkrSqlTableProxy* Base;
      TkrSqlRecordCallback Callback;
      void* Object;
      void* Data;
      static bool Step(void* object, void*) {
        auto* self = static_cast<TAlternate*>(object);
        TkrSqlTableProxy* alternate = self->Base->alternate_;
        rtl::Variant refNr;
        // The base record's reference number is in the last column, so it is found by position,
        // whatever the number of key columns.
        alternate->GetField(alternate->FieldCount() - 1)->GetValue(nullptr, refNr);
        const int64_t nr = refNr.AsInt64();
        if (const int32_t rc = self->Base->GotoRefNr(nr)) RaiseTableCode(rc);
        // Lets GetRefNr answer the base record's number during the callback. It is cleared again
        // on both ways out, since a leftover value would hide the real position from later calls.
        self->Base->refNrOverride_ = nr;
        bool go = false;
        try {
          go = self->Callback(self->Object, self->Data);
        } catch (...) {
          self->Base->refNrOverride_ = 0;
          throw;
        }
        self->Base->refNrOverride_ = 0;
        return go;
      }
    } walk{this, callback, callbackObject, data};
    // keepBuffer is true here because Step reads the reference number through the alternate's
    // fields, from the alternate's own buffer.
    alternate_->ForEachRecord(nullptr, backward, true, &TAlternate::Step, &walk);
    return;
  }
  noCurrentRecord_ = false;
  struct TWalk {
    TkrSqlTableProxy* Proxy;
    TkrSqlRecordCallback Callback;
    void* Object;
    void* Data;
    bool KeepBuffer;
    static bool Step(void* object, void*, uint8_t* record, int64_t refNr) {
      auto* self = static_cast<TWalk*>(object);
      if (!self->KeepBuffer) self->Proxy->record_ = record;
      // GetRefNr answers the record the walk is on.
      self->Proxy->refNrOverride_ = refNr;
      // The cursor's iteration takes true as a request to stop, the opposite of the callback's
      // meaning, hence the negation.
      return !self->Callback(self->Object, self->Data);
    }
  } walk{this, callback, callbackObject, data, keepBuffer};
  // Runs also when the callback throws. Without it record_ could go on pointing at memory of the
  // cursor that was only lent for one step.
  struct TRestore {
    TkrSqlTableProxy& Proxy;
    uint8_t* Own;
    ~TRestore() {
      Proxy.record_ = Own;
      Proxy.refNrOverride_ = 0;
      Proxy.noCurrentRecord_ = true;
    }
  } restore{*this, record_};
  cursor_->IterateRecords(keepBuffer ? record_ : nullptr, backward, {}, {&walk, &TWalk::Step},
                          nullptr);
}

// Walks the proxy's own cursor even when a borrowed index is active. Records pass through record_
// and overwrite it, and GetRefNr is not set to follow, so the callback must use the number it is
// given.
void TkrSqlTableProxy::IterateRefNrs(void* target, TkrSqlRefNrCallback callback, void* data) {
  struct TWalk {
    void* Target;
    TkrSqlRefNrCallback Callback;
    void* Data;
    static bool Step(void* object, void*, uint8_t*, int64_t refNr) {
      auto* self = static_cast<TWalk*>(object);
      return !self->Callback(self->Target, refNr, self->Data);
    }
  } walk{target, callback, data};
  cursor_->IterateRecords(record_, false, {}, {&walk, &TWalk::Step}, nullptr);
}

void TkrSqlTableProxy::SetAllNull() {
  for (int32_t i = 0; i < fields_->Count(); ++i) fields_->GetField(i)->SetNull();
  noCurrentRecord_ = true;
}

// ---- Record buffer -----------------------------------------------------------------------

void TkrSqlTableProxy::InitRecord() {
  cursor_->GetFieldsDescriptor()->InitRecord(record_);
}

void TkrSqlTableProxy::ApplyDefaults() {
  if (TkrDefaultValueHandler* handler = cursor_->DefaultValueHandler())
    handler->FillOnInsert(record_);
}

// No ownership changes hands: ownRecord_ still owns the proxy's buffer, and the caller keeps the
// new one alive until the previous pointer is put back. The buffer must hold recordLength_ bytes,
// since inserts read that many.
uint8_t* TkrSqlTableProxy::ExchangeRecordBuffer(uint8_t* newBuffer) {
  uint8_t* previous = record_;
  record_ = newBuffer;
  return previous;
}

// ---- Writes ------------------------------------------------------------------------------

int32_t TkrSqlTableProxy::InsertRecord(bool returnCode) {
  // In bulk mode the row is only copied to the stream and 0 is returned. A refusal shows up later,
  // as an exception from FlushBulk, whatever returnCode says. Tables with blob fields have no
  // stream and go on to the single insert below.
  if (bulkInsert_ && bulkStream_) {
    // The check comes before the row is added, so a batch that has just become full waits for the
    // next row or for EndBulkInsert.
    if (bulkCount_ >= krSqlBulkBatchSize) FlushBulk();
    uint8_t length[4];
    rtl::PutU32(length, static_cast<uint32_t>(recordLength_));
    bulkStream_->Write(length, 4);
    bulkStream_->Write(record_, recordLength_);
    ++bulkCount_;
    return 0;
  }
  ForgetRowCounts();
  const uint32_t before = cursor_->InternalAutoIncGet();
  const int32_t rc = cursor_->InternalRecordInsert(0, krInsertAll, record_);
  const uint32_t after = cursor_->InternalAutoIncGet();
  if (rc != 0 && !returnCode) RaiseDatabaseCode(rc);
  noCurrentRecord_ = false;
  // The identity is noted only when this insert moved the counter: from 41 to 42 it becomes 42,
  // while an unchanged counter leaves the previous identity in place.
  if (after != before && databaseProxy_)
    databaseProxy_->SetLastIdentity(static_cast<int32_t>(after));
  return rc;
}

// Returns the code and never raises it, and does not go through the bulk stream even in bulk mode.
int32_t TkrSqlTableProxy::InsertRecordNoDefaults() {
  ForgetRowCounts();
  const uint32_t before = cursor_->InternalAutoIncGet();
  const int32_t rc =
      cursor_->InternalRecordInsert(0, krInsertSetAutoInc | krInsertValidate, record_);
  const uint32_t after = cursor_->InternalAutoIncGet();
  noCurrentRecord_ = false;
  if (after != before && databaseProxy_)
    databaseProxy_->SetLastIdentity(static_cast<int32_t>(after));
  return rc;
}

int32_t TkrSqlTableProxy::ModifyRecord() {
  return cursor_->InternalRecordModify(record_, true);
}

int32_t TkrSqlTableProxy::DeleteRecord() {
  ForgetRowCounts();
  return cursor_->InternalRecordDelete();
}

void TkrSqlTableProxy::EmptyTable() {
  ForgetRowCounts();
  // The note is taken and cleared in one step, before the deletion, so it cannot be used again,
  // even if the deletion fails.
  const uint64_t noted = std::exchange(notedStamp_, 0);
  auto* table = rtl::ObjectAs<TkrServerTableCursor>(cursor_);
  // Every write, commit and rollback of any table moves the stamp on.
  const int32_t rc = table && noted != 0 && noted == krBlockChangeStamp()
                         ? table->RecordsDeleteKnown(notedRows_)
                         : cursor_->InternalRecordsDeleteAll();
  if (rc != 0) RaiseTableCode(rc);
}

// A write other than a refill's batches: the counts of the refill are not known to hold.
void TkrSqlTableProxy::ForgetRowCounts() {
  // -1 means no refill is being counted; from 0 upward it is the number of rows flushed so far.
  fillRows_ = -1;
  filledStamp_ = 0;
}

void TkrSqlTableProxy::NoteFilledRows() {
  // Call it after EndBulkInsert, when the last batch has been added. If another write reset the
  // count to -1, nothing is noted and FilledRowCount counts the records itself.
  if (fillRows_ < 0) return;
  filledRows_ = static_cast<uint32_t>(std::exchange(fillRows_, -1));
  filledStamp_ = krBlockChangeStamp();
}

uint32_t TkrSqlTableProxy::FilledRowCount() {
  if (filledStamp_ != 0 && filledStamp_ == krBlockChangeStamp()) return filledRows_;
  return RecordCount();
}

// The caller vouches that the table holds this many rows at this moment. EmptyTable and
// BeginRefill rely on it without counting again.
void TkrSqlTableProxy::NoteRowCount(uint32_t rows) {
  notedRows_ = rows;
  notedStamp_ = krBlockChangeStamp();
}

// ---- Bulk insertion ----------------------------------------------------------------------

bool TkrSqlTableProxy::HasBlobField() const {
  for (int32_t i = 0; i < fields_->Count(); ++i)
    if (fields_->GetField(i)->IsBlob()) return true;
  return false;
}

void TkrSqlTableProxy::BeginRefill() {
  const uint64_t noted = notedStamp_;
  auto* table = rtl::ObjectAs<TkrServerTableCursor>(cursor_);
  // The noted row is the table's only one while no block of the cache has changed. The
  // cursor's place is that of the row the last refill deleted, which the next row stored
  // took; whether a row is still there, the replacement finds out.
  if (table && noted != 0 && noted == krBlockChangeStamp() && notedRows_ == 1 &&
      table->Path()->RefNr != 0 && !HasBlobField()) {
    // Cleared only in this branch: EmptyTable in the other one still needs the stamp to choose the
    // deletion with a known count, and clears it itself.
    notedStamp_ = 0;
    replaceRef_ = table->Path()->RefNr;
  } else {
    EmptyTable();
  }
  // Has to come before fillRows_ is set, because it resets that count to -1.
  BeginBulkInsert();
  // Empty but for the row to be replaced, which counts as the first row stored.
  fillRows_ = 0;
}

// The row a refill kept goes before the fill's rows are stored in any other way.
void TkrSqlTableProxy::DeleteKeptRow() {
  // Cleared before the deletion, so a failure does not lead to a second attempt. The cast holds
  // because BeginRefill sets replaceRef_ only for a table cursor.
  replaceRef_ = 0;
  if (const int32_t rc = static_cast<TkrServerTableCursor*>(cursor_)->RecordsDeleteKnown(1))
    RaiseTableCode(rc);
}

void TkrSqlTableProxy::BeginBulkInsert() {
  RTL_ASSERT(kUnit, !bulkInsert_);
  fillRows_ = -1;
  // Without a stream, InsertRecord stores the rows of such a table one at a time.
  if (HasBlobField()) {
    bulkStream_.reset();
  } else {
    // The buffer of an earlier bulk insertion serves again: a table filled at every run of
    // a prepared query does not allocate (and wipe) a batch buffer each time.
    if (!bulkStream_) {
      bulkStream_ = std::make_unique<TkrMemoryStream>();
      bulkStream_->SetCapacity(int64_t{recordLength_} * krSqlBulkBatchSize + 1032);
    }
    bulkStream_->SetSize(0);
    // The count is still zero here; FlushBulk fills it in once the size of the batch is known.
    const uint8_t header[8] = {};
    bulkStream_->Write(header, sizeof header);
  }
  bulkCount_ = 0;
  bulkInsert_ = true;
}

void TkrSqlTableProxy::FlushBulk() {
  // With no rows waiting, a row kept by BeginRefill stays for EndBulkInsert to delete.
  if (bulkCount_ == 0) return;
  uint8_t count[4];
  rtl::PutU32(count, static_cast<uint32_t>(bulkCount_));
  bulkStream_->Seek(kBulkCountOffset, rtl::soBeginning);
  bulkStream_->Write(count, 4);
  bulkStream_->Seek(0, rtl::soBeginning);
  bool replaced = false;
  int32_t rc = 0;
  // Only the first flush of a refill gets here. A single row may overwrite the kept one in place.
  // With two or more rows, or when the replacement reports that it did not happen, the kept row is
  // deleted and the batch is inserted as usual.
  if (replaceRef_ != 0) {
    if (bulkCount_ == 1)
      rc = krServerReplaceSoleRecord(*static_cast<TkrServerTableCursor*>(cursor_),
                                     std::exchange(replaceRef_, 0), *bulkStream_, replaced);
    if (rc == 0 && !replaced) DeleteKeptRow();
  }
  if (rc == 0 && !replaced) rc = cursor_->InternalRecordInsertBatch(*bulkStream_);
  // The batch is recorded before the code is checked, so a refused one is in the list too.
  bulkBatches_.push_back(bulkCount_);
  if (rc != 0) RaiseDatabaseCode(rc);
  // Counts a replaced row as well: a refill with one row ends at 1, the table's true number of
  // rows.
  if (fillRows_ >= 0) fillRows_ += bulkCount_;
  bulkCount_ = 0;
  bulkStream_->SetSize(kBulkFirstRecord);
  bulkStream_->Seek(kBulkFirstRecord, rtl::soBeginning);
}

void TkrSqlTableProxy::EndBulkInsert(bool failed) {
  RTL_ASSERT(kUnit, bulkInsert_);
  // Bulk mode ends also when the last batch is refused. The buffer stays for the next one.
  struct TEnd {
    TkrSqlTableProxy& Proxy;
    ~TEnd() {
      Proxy.bulkInsert_ = false;
      Proxy.bulkCount_ = 0;
    }
  } end{*this};
  // Rows still in the stream are dropped. Batches already flushed are not undone here.
  if (failed) {
    // The fill's transaction level takes back whatever it changed.
    replaceRef_ = 0;
    return;
  }
  if (bulkStream_) FlushBulk();
  // Still set only when no batch was flushed, that is, when the refill brought no rows. Deleting
  // the kept row then leaves the table empty, as the fill's result demands.
  if (replaceRef_ != 0) DeleteKeptRow();
}

// ---- Notifications -----------------------------------------------------------------------

void TkrSqlTableProxy::SetCloseNotify(TkrCursorCloseRequestEvent handler) {
  if (cursor_ && !(databaseProxy_ && databaseProxy_->IsShutDown()))
    cursor_->SetCloseRequestEvent(handler);
}

int32_t TkrSqlTableProxy::AddNotification(TkrSqlTableProxyNotify handler) {
  notifications_.push_back(handler);
  // The result is the handler's position at this moment; RemoveNotifications moves later handlers
  // down.
  return static_cast<int32_t>(notifications_.size()) - 1;
}

void TkrSqlTableProxy::RemoveNotifications(TkrSqlTableProxyNotify handler) {
  // Both halves of the handler are compared: another object's handler with the same
  // routine stays.
  std::erase(notifications_, handler);
}

// ---- Options -----------------------------------------------------------------------------

bool TkrSqlTableProxy::NonStrictAssignment() {
  // Asked from the session once and then kept, so a later change of the option does not reach this
  // proxy. While the text is still empty, for instance without a session, each call asks again and
  // answers false unless it gets "1".
  if (nonStrictAssignment_.empty()) {
    TkrServerDatabase* database = cursor_->ServerDatabase();
    if (TkrServerSession* session = database ? database->ServerSession() : nullptr)
      session->DoOptionGet("NONSTRICTASSIGNMENT", nonStrictAssignment_);
  }
  return nonStrictAssignment_ == "1";
}

}  // namespace kr
