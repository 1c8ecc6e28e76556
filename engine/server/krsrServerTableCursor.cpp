// The table cursor: construction, table access, reading, keys, ranges and filters.
#include <optional>

#include "engine/dictionary/krsdStorageDescriptors.h"
#include "engine/foundation/krllExceptions.h"
#include "engine/server/krsrBlobHandlers.h"
#include "engine/server/krsrBlobLinkHandler.h"
#include "engine/server/krsrServerCursor.h"
#include "engine/server/krsrServerDatabase.h"
#include "engine/server/krsrServerEngine.h"
#include "engine/server/krsrServerFolder.h"
#include "engine/server/krsrServerSession.h"
#include "engine/server/krsrServerTaskRebuildIndex.h"
#include "engine/storage/krsrSequentialRead.h"
#include "platform/vendor/krllSync.h"

namespace kr {

namespace {

// The lock category of the error codes: $2800 to $28FF.
bool IsLockError(int32_t code) {
  // For example 10253, the share conflict code, is $280D and so counts as a lock error. Callers
  // use the test to tell a refused lock, which may be tried again, from a position that is lost.
  return krErrorCategory(code) == 0x28;
}

// The answer at the end a step in the direction runs into.
int32_t EndCode(bool forward) {
  return forward ? krErrEof : krErrBof;
}

// The path goes to the end a step in the direction runs into (after last going forward,
// before first going backward); answers that end's code.
int32_t PathToEnd(TkrBaseIndexPath& path, bool forward) {
  if (forward)
    path.SetToEnd();
  else
    path.SetToBegin();
  return EndCode(forward);
}

}  // namespace

// ---- Construction and destruction ----------------------------------------------------------

TkrServerTableCursor::TkrServerTableCursor(TkrServerDatabase* database, TkrServerBaseTable* table,
                                           uint32_t timeout, TkrOpenMode openMode,
                                           TkrShareMode shareMode, bool useCachingBlobHandler)
    : TkrServerBaseCursor(database, timeout, openMode),
      table_(table),
      shareMode_(shareMode),
      privateLockID_(uint64_t{0x7FFFFFFF} << 32 |
                     static_cast<uint32_t>(reinterpret_cast<uintptr_t>(this))),
      useCachingBlobHandler_(useCachingBlobHandler) {}

TkrServerTableCursor::~TkrServerTableCursor() = default;

// Prepares what a cursor needs before its first read, ending with an active path. The cursor is
// not yet in the table's list here; JoinTable does that as a separate step, so a construction that
// fails leaves inTable_ false and nothing to take out of the list.
void TkrServerTableCursor::AfterConstruction() {
  // The buffer comes from the table's own pool and has its record length. It must go back to that
  // pool while the table still exists, which is why BeforeDestruction frees it before it detaches.
  recordBuffer_ = static_cast<uint8_t*>(table_->RecordPool->Alloc());
  TkrServerDatabase* database = ServerDatabase();
  TkrBaseBlobLinkHandler* linkHandler = database ? database->BlobLinkHandler() : nullptr;
  // A table that names a BLOB engine but has no BLOB field gets the null handler too, so the
  // handlers below can count on both an engine and fields to work on.
  if (!table_->BlobEngine || !table_->HasBlobFields) {
    blobHandler_.reset(rtl::Create<TkrNullBlobHandler>(this));
  } else if (useCachingBlobHandler_) {
    blobHandler_.reset(rtl::Create<TkrCachingBlobHandler>(this, table_->FieldsDescriptor,
                                                          linkHandler, table_->BlobEngine.get()));
  } else {
    blobHandler_.reset(rtl::Create<TkrPassthroughBlobHandler>(
        this, table_->FieldsDescriptor, linkHandler, table_->BlobEngine.get()));
  }
  fulltextEngine_.reset(
      TkrBaseFulltextCursorEngine::CreateForTableEngine(table_->FulltextEngine.get(), this));
  refIntegrityEngine_.reset(TkrBaseRefIntegrityEngine::CreateForTable(table_->Descriptor, this));
  // A table with indices starts on index 0, one without starts on -1, the plain record order. This
  // first switch also creates path_, which the positioning methods use without a null check.
  const bool indexed = table_->IndicesEngine && table_->IndicesEngine->NumberOfIndices() > 0;
  krCheck(InternalSwitchToIndex("", indexed ? 0 : -1, false));
  TkrServerBaseCursor::AfterConstruction();
}

// Separate from construction so that an opener can test for share conflicts between the two steps.
// The flag is set after the table has taken the cursor: it tells the teardown whether there are
// record locks to release and a list to leave.
void TkrServerTableCursor::JoinTable() {
  table_->AddCursor(this);
  inTable_ = true;
}

// The order matters. Record locks and the link go while the cursor is still listed. Key buffers,
// path and record buffer follow, because they rest on the table's index engines and pool, and
// DetachFromTable may free the table together with both.
void TkrServerTableCursor::BeforeDestruction() {
  heldBlocks_.Release();
  if (inTable_) {
    // An exception must not leave the teardown halfway: the cursor would stay in the table's list
    // and on its link after its memory was gone.
    try {
      table_->LockContainer->ReleaseCursorLocks(this);
    } catch (...) {
      HandleCurrentException();
    }
  }
  // The entry is part of this cursor, so the link must let go of it before the cursor's memory is
  // freed.
  if (linkEntry_.Link) linkEntry_.Link->DetachCursor(linkEntry_);
  TkrServerBaseCursor::BeforeDestruction();
  FreeKeyBuffers();
  path_.reset();
  if (recordBuffer_) table_->RecordPool->Free(std::exchange(recordBuffer_, nullptr));
  DetachFromTable();
  blobHandler_.reset();
  fulltextEngine_.reset();
  refIntegrityEngine_.reset();
}

// Gives up the held blocks, the BLOB handler and the full-text engine, but keeps path, key buffers
// and the place in the table until BeforeDestruction. The same resets run there again and then
// find nothing to free.
void TkrServerTableCursor::Shutdown() {
  heldBlocks_.Release();
  TkrServerBaseCursor::Shutdown();
  blobHandler_.reset();
  fulltextEngine_.reset();
  // The referential-integrity engine stays until the cursor is freed: its target cursors
  // belong to the list of the database whose shutdown walk is running, and freeing them
  // here would free objects under that walk.
}

// Leaves the table's list and frees the root table when this was its last user and it is of a kind
// to be closed. The use count stands in for the cursor in between. For a last cursor it goes 0 to
// 1, the first check expects 1, then under the folder's padlock it returns to 0 and the second
// check expects 0.
void TkrServerTableCursor::DetachFromTable() {
  if (!inTable_) return;
  inTable_ = false;
  TkrServerRootTable* root = RootTable();
  // Raised before the cursor leaves the list: without it another thread could find the table
  // without cursors and free it while this method still works on it.
  root->UseCount.fetch_add(1);
  table_->RemoveCursor(this);
  TkrServerEngine* engine = ServerDatabase()->ServerEngine();
  // A temporary table goes with its last cursor whatever the options say; other tables stay open
  // for the next cursor unless the engine is set to close inactive ones.
  const bool closeInactive = root->StorageKind == krStorageTemporary ||
                             (engine && engine->HasOption(seoCloseInactiveTables));
  // A table being destroyed frees the cursors left on it and so arrives here itself; the
  // Destroying test keeps it from being freed a second time. The check with one expected use is
  // made without the folder's padlock, so that padlock is taken only when freeing looks possible.
  if (root->Destroying() || !closeInactive || !root->CanBeFreed(false, false, 1)) {
    root->UseCount.fetch_sub(1);
    return;
  }
  // The padlock is taken before the count is dropped, as the table could otherwise vanish between
  // the two. The check is repeated because another cursor may have opened the table since the
  // first one.
  TkrPadlockGuard guard(root->Folder->TablePadlock);
  root->UseCount.fetch_sub(1);
  if (root->CanBeFreed(false, false, 0)) root->Free();
}

TkrServerTableCursor* TkrServerTableCursor::CreateTemporary(TkrServerDatabase* database,
                                                            TkrDataDictionary* dictionary,
                                                            uint32_t timeout) {
  // The caller's dictionary stays as it is: the table takes a copy with 4 KB blocks.
  rtl::Owned<TkrDataDictionary> copy = rtl::MakeOwned<TkrDataDictionary>();
  // Works on a copy since the block sizes are changed below and the caller may go on using its
  // dictionary.
  copy->Assign(dictionary);
  TkrFilesDescriptor* files = copy->FilesDescriptor();
  for (int32_t i = 0; i < files->FileCount(); ++i) files->File(i)->SetBlockSize(0);
  TkrServerFolder* folder = database->Folder();
  TkrServerRootTable* table = nullptr;
  // The empty name makes the folder's table an unnamed one, with a name built from its identity,
  // so temporary tables do not collide with each other. The method answers a pointer, so a failure
  // code has to travel as an exception.
  if (const int32_t rc = folder->CreateRootTable("", "", 0, *copy, krStorageTemporary, table))
    throw EkrServerEngineException(rc);
  try {
    TkrServerTableCursor* cursor = rtl::Create<TkrServerTableCursor>(
        database, table, timeout, krOpenReadWrite, krShareExclusive, false);
    // The table is this cursor's alone: nothing to check before it joins.
    cursor->JoinTable();
    return cursor;
  } catch (...) {
    // A cursor that never joined the table leaves it without users.
    TkrPadlockGuard guard(folder->TablePadlock);
    // Without this a table whose cursor could not be made would stay open in the folder with
    // nobody to close it. The original exception is passed on afterwards.
    if (table->CanBeFreed(false, false, 0)) table->Free();
    throw;
  }
}

// ---- Descriptive operations ----------------------------------------------------------------

TkrDataDictionary* TkrServerTableCursor::GetDictionary() {
  // A nested table has no dictionary of its own: its cursor answers the root table's, while
  // GetTableDescriptor answers the descriptor of the nested table itself.
  return RootTable()->Dictionary.get();
}

TkrBaseTableDescriptor* TkrServerTableCursor::GetTableDescriptor() {
  return table_->Descriptor;
}

void TkrServerTableCursor::GetTableName(std::string& name) {
  table_->GetFullName(name);
}

void TkrServerTableCursor::GetRootTableName(std::string& name) {
  name = RootTable()->TableName;
}

// The path is missing until the first index switch during construction, and again once the
// teardown has freed it.
TkrIndexPathPosition TkrServerTableCursor::GetPathPosition() {
  return path_ ? path_->Position : ippUnknown;
}

void TkrServerTableCursor::SetCloseRequestEvent(TkrCursorCloseRequestEvent event) {
  // RequestClose reads the event under the same padlock, so another thread's close request sees
  // either the old handler or the new one, not a mix of code and data pointer.
  TkrPadlockGuard guard(table_->CursorPadlock);
  closeRequest_ = event;
}

// The handler runs with the table's cursor padlock held, so it has to be written for that. A
// cursor already in its teardown is skipped, as its owner has nothing left to close.
void TkrServerTableCursor::RequestClose() {
  table_->AssertCursorPadlock();
  if (closeRequest_ && !Destroying()) closeRequest_.Code(closeRequest_.Data, this);
}

void TkrServerTableCursor::FreeCursor() {
  Free();
}

rtl::TObject* TkrServerTableCursor::LockSession() const {
  return Session();
}

// The table's value goes before the one inherited through the base cursor. Only "not found" leads
// on to the base; any other failure is answered as it is rather than hidden by an inherited value.
int32_t TkrServerTableCursor::DoOptionGetInherited(const std::string& name, std::string& value) {
  const int32_t rc = table_->DoOptionGet(name, value);
  if (rc != krErrObjectNotFound) return rc;
  return TkrServerBaseCursor::DoOptionGetInherited(name, value);
}

int32_t TkrServerTableCursor::DoOptionsGetInherited(rtl::TStringList& list) {
  if (const int32_t rc = table_->DoOptionsGet(list)) return rc;
  rtl::TStringList inherited;
  if (const int32_t rc = TkrServerBaseCursor::DoOptionsGetInherited(inherited)) return rc;
  return OptionsMerge(list, inherited);
}

TkrIntf<IkrFieldsSource> TkrServerTableCursor::GetKeyFieldsSource() {
  return krMakeIntf<TkrKeyFieldsSource>(this);
}

// ---- Table access --------------------------------------------------------------------------

int32_t TkrServerTableCursor::AcquireTableAccess(bool forWrite, bool noWait) {
  // Access comes in two forms. Without a transaction a reader enters the read side of the root
  // table's portal, which keeps the commit of an exclusive link out while it reads. Inside a
  // transaction the cursor shares the transaction's link on the root table, and that link carries
  // the locking.
  return Guard([&]() -> int32_t {
    TkrServerTransaction* transaction = Transaction();
    if (!transaction) {
      if (forWrite) return krRefuse(krErrNoTransaction);
      // An exclusive cursor has no other cursor whose commit it must be kept apart from, so it
      // skips the portal. The count rises after BeginRead has returned, so ReleaseTableAccess ends
      // just the reads that began.
      if (shareMode_ != krShareExclusive) {
        RootTable()->Portal.BeginRead();
        ++portalReads_;
      }
      return 0;
    }
    TkrLockFailureReason& reason = LockFailureReason();
    // Cleared first so that a reason left from an earlier lock cannot be reported for this one.
    // Below, a filled reason gives the detailed lock report and an empty one the bare code.
    reason.Clear();
    TkrServerTransactionLevelTableLink* link = nullptr;
    const int32_t rc = TkrServerTransactionLevelTableLink::Acquire(transaction, RootTable(),
                                                                   forWrite, noWait, &reason, link);
    if (rc != 0) return reason.Count() > 0 ? LockErrorReport(rc) : krRefuse(rc);
    // The link changes when, for instance, the cursor works in a new transaction. The entry can
    // stand on one link at a time, so it leaves the old one before it joins the new.
    if (linkEntry_.Link != link) {
      if (linkEntry_.Link) linkEntry_.Link->DetachCursor(linkEntry_);
      link->AttachCursor(linkEntry_);
    }
    // Keys a batch copy held back go into their indices before anything else of the
    // transaction reads or changes the table.
    if (!keepDeferredKeys_) transaction->FlushDeferredKeys(RootTable());
    return 0;
  });
}

void TkrServerTableCursor::ReleaseTableAccess() {
  // A zero count means the access was a transaction's or an exclusive cursor's. A transaction's
  // link is not given back here: it stays beyond the single operation.
  if (portalReads_ == 0) return;
  --portalReads_;
  RootTable()->Portal.EndRead();
}

// A snapshot transaction may write only to tables whose main file is in memory; a table without a
// main file is refused as well. Everything else is decided by the base cursor's check.
int32_t TkrServerTableCursor::CheckWriteAllowed() {
  TkrServerTransaction* transaction = Transaction();
  if (transaction && transaction->IsSnapshot()) {
    const TkrBaseFile* main = RootTable()->MainFile;
    if (!main || !main->InMemory()) return krRefuse(krErrReadOnlyTable);
  }
  return TkrServerBaseCursor::CheckWriteAllowed();
}

// ---- Keys and ranges -----------------------------------------------------------------------

void TkrServerTableCursor::FreeKeyBuffers() {
  // The buffers belong to the key engine of activeIndex_, so this must run before activeIndex_
  // changes. The pointers keep their old values: a caller that goes on using the cursor has to set
  // them anew, as InternalSwitchToIndex does.
  if (!activeIndex_) return;
  const TkrBaseKeyEngine& keys = *activeIndex_->KeyEngine;
  if (key_) keys.KeyFree(key_);
  if (rangeStart_.Key) keys.KeyFree(rangeStart_.Key);
  if (rangeEnd_.Key) keys.KeyFree(rangeEnd_.Key);
}

// Fills target, a buffer of the active index's key engine, from either a finished key or a record
// image holding the key fields. The caller has made sure that an index is active. A key that
// cannot be built becomes the answer's code.
int32_t TkrServerTableCursor::LoadSearchKey(void* target, bool keyIsKey, const void* key) {
  const TkrBaseKeyEngine& keys = *activeIndex_->KeyEngine;
  if (keyIsKey) {
    keys.KeyCopy(key, target);
    return 0;
  }
  const int32_t rc = keys.BuildKey(key, target, 0, true);
  return rc == krKeyBuilt ? 0 : krRefuse(rc);
}

// The bound is the first operand, so c > 0 means the key lies before it. With an exclusive start
// of 10 and an inclusive end of 20, key 10 gives c = 0 and Before, key 20 gives c = 0 and Inside,
// and key 25 gives c < 0 and After. Each bound is compared with its own field count and partial
// length, and an unset bound leaves its side open.
TkrRangePosition TkrServerTableCursor::KeyRangePosition(const void* key) const {
  if (!activeIndex_) return TkrRangePosition::Inside;
  const TkrBaseKeyEngine& keys = *activeIndex_->KeyEngine;
  if (rangeStart_.Set) {
    const int c =
        keys.CompareKeys(rangeStart_.Key, key, rangeStart_.FieldCount, rangeStart_.PartialLength);
    if (c > 0 || (c == 0 && rangeStart_.Exclusive)) return TkrRangePosition::Before;
  }
  if (rangeEnd_.Set) {
    const int c =
        keys.CompareKeys(rangeEnd_.Key, key, rangeEnd_.FieldCount, rangeEnd_.PartialLength);
    if (c < 0 || (c == 0 && rangeEnd_.Exclusive)) return TkrRangePosition::After;
  }
  return TkrRangePosition::Inside;
}

// Keeps a path placed by bookmark, key or another cursor from standing outside the range. With a
// range of 10 to 20, a path on key 5 goes to the beginning, from where the next forward step
// enters at the first key from 10 on. A path whose key is not valid is left alone, as there is
// nothing to compare.
void TkrServerTableCursor::ClampPathToRange() {
  if (!activeIndex_ || !path_->IsOnKey() || !path_->KeyIsValid) return;
  switch (KeyRangePosition(path_->Key)) {
    case TkrRangePosition::Before:
      path_->SetToBegin();
      break;
    case TkrRangePosition::After:
      path_->SetToEnd();
      break;
    case TkrRangePosition::Inside:
      break;
  }
}

// Builds the record's key in the given cursor's key_ buffer, so a search key loaded there before
// is lost. A record for which no key can be built does not pass; without an index or an active key
// filter each record does.
bool TkrServerTableCursor::RecordPassesKeyFilters(TkrServerTableCursor* cursor, const void* record,
                                                  int64_t refNr) {
  if (!cursor->activeIndex_ || !cursor->KeyFilterActive()) return true;
  if (cursor->activeIndex_->KeyEngine->BuildKey(record, cursor->key_, refNr, false) != krKeyBuilt)
    return false;
  return cursor->keyFilter_->MatchRecord(cursor->key_);
}

// Tests a record in the order index, range, key filter, record filter, cheapest knowledge of the
// key first. A record outside any of them gets the same code, krErrRecordLockFailed; other
// key-building failures keep their own. Like RecordPassesKeyFilters it overwrites key_.
int32_t TkrServerTableCursor::RecordVisible(const void* record, int64_t refNr) {
  if (activeIndex_) {
    const int32_t built = activeIndex_->KeyEngine->BuildKey(record, key_, refNr, false);
    if (built == krKeyNotInIndex) return krRefuse(krErrRecordLockFailed);
    if (built != krKeyBuilt) return krRefuse(built);
    if (KeyRangePosition(key_) != TkrRangePosition::Inside) return krRefuse(krErrRecordLockFailed);
    if (KeyFilterActive() && !keyFilter_->MatchRecord(key_)) return krRefuse(krErrRecordLockFailed);
  }
  if (RecordFilterActive() && !recordFilter_->MatchRecord(record))
    return krRefuse(krErrRecordLockFailed);
  return 0;
}

// ---- Positioning ---------------------------------------------------------------------------

int32_t TkrServerTableCursor::InternalSetToBegin() {
  // This is the beginning of the whole index, not of the range. A range start is found by
  // EnterRange when the first step is taken.
  path_->SetToBegin();
  return 0;
}

int32_t TkrServerTableCursor::InternalSetToEnd() {
  path_->SetToEnd();
  return 0;
}

// Both cursors must be on the same table object and in the same session; a second cursor on
// another table of equal layout is refused. With the same active index, or none on both, the path
// is copied as it stands, gaps and ends included.
int32_t TkrServerTableCursor::InternalSetToCursor(TkrAbstractCursor* source) {
  auto* other = dynamic_cast<TkrServerTableCursor*>(source);
  if (!other) return krRefuse(krErrInvalidHandle);
  if (other->table_ != table_) return krRefuse(krErrCursorTableMismatch);
  if (other->Session() != Session()) return krRefuse(krErrDifferentSessions);
  return Bracket([&]() -> int32_t {
    if (other->activeIndex_ == activeIndex_) {
      path_->Assign(*other->path_);
    } else {
      // Paths of different indices cannot be copied, so the source's current record is read and
      // this path is built from its fields. The source must therefore stand on a record here.
      // Sharing the table makes recordBuffer_ the right length.
      if (const int32_t rc = other->InternalRecordGet(0, recordBuffer_)) return rc;
      if (const int32_t rc = path_->SetToRecord(recordBuffer_, other->path_->RefNr))
        return krRefuse(rc);
      if (activeIndex_) activeIndex_->ResyncPath(Transaction(), path_.get());
    }
    // The source may have another range or none, so its record can lie outside this cursor's.
    ClampPathToRange();
    return 0;
  });
}

int32_t TkrServerTableCursor::InternalGetBookmarkSize() {
  return path_->BookmarkSize();
}

int32_t TkrServerTableCursor::InternalGetBookmark(void* buffer, int32_t size) {
  const int32_t rc = path_->SaveToBookmark(buffer, size);
  return rc ? krRefuse(rc) : 0;
}

int32_t TkrServerTableCursor::InternalGetUnsealedBookmark(void* buffer, int32_t size,
                                                          bool& sealPending) {
  // The flag turns true only after the bookmark is written, so a caller does not seal a buffer
  // that a failure left unfilled.
  sealPending = false;
  if (const int32_t rc = path_->SaveUnsealedBookmark(buffer, size)) return krRefuse(rc);
  sealPending = true;
  return 0;
}

int32_t TkrServerTableCursor::InternalCompareBookmarks(const void* bookmark1, const void* bookmark2,
                                                       int32_t size, int8_t& result) {
  const int32_t rc = path_->CompareBookmarks(bookmark1, bookmark2, size, result);
  return rc ? krRefuse(rc) : 0;
}

int32_t TkrServerTableCursor::InternalSetToBookmark(const void* bookmark, int32_t size) {
  return Bracket([&]() -> int32_t {
    if (const int32_t rc = path_->LoadFromBookmark(bookmark, size)) return krRefuse(rc);
    // The bookmark may have been taken under another range than the one set now.
    ClampPathToRange();
    return 0;
  });
}

int32_t TkrServerTableCursor::InternalBookmarkAsVariant(const void* bookmark, int32_t size,
                                                        rtl::Variant& value) {
  const int32_t rc = path_->BookmarkToVariant(bookmark, size, value);
  return rc ? krRefuse(rc) : 0;
}

// Without an index the record engine counts by record number and needs a path that stands on a
// record, hence the position test in that branch. With an index the range bounds and both filters
// go along, so the number is relative to what the cursor shows. On failure recNo stays 0.
int32_t TkrServerTableCursor::InternalGetRecNo(int32_t& recNo, bool flag) {
  recNo = 0;
  return Bracket([&]() -> int32_t {
    uint32_t number = 0;
    int32_t rc;
    if (activeIndex_) {
      rc =
          activeIndex_->RecNoGet(Transaction(), path_.get(), rangeStart_.AsIndexBound(),
                                 rangeEnd_.AsIndexBound(), recordFilter_, keyFilter_, number, flag);
    } else {
      rc = path_->PositionError();
      if (rc == 0)
        rc = table_->RecordEngine->RecNoGet(Transaction(), static_cast<TkrRefNr>(path_->RefNr),
                                            number, recordFilter_, flag);
    }
    if (rc != 0) return krRefuse(rc);
    recNo = static_cast<int32_t>(number);
    return 0;
  });
}

int32_t TkrServerTableCursor::InternalSetRecNo(int32_t recNo, bool flag) {
  return Bracket([&]() -> int32_t {
    // Zero and negative numbers all become 0, the place before the first record.
    const uint32_t number = recNo > 0 ? static_cast<uint32_t>(recNo) : 0;
    int32_t rc;
    if (activeIndex_) {
      rc = activeIndex_->RecNoSet(Transaction(), number, path_.get(), rangeStart_.AsIndexBound(),
                                  rangeEnd_.AsIndexBound(), recordFilter_, keyFilter_, flag);
    } else {
      TkrRefNr refNr = 0;
      rc = number == 0
               ? krErrBof
               : table_->RecordEngine->RecNoSet(Transaction(), number, refNr, recordFilter_, flag);
      // In record order a number without a record ends at one of the ends. A recNo of -3 became 0,
      // gives krErrBof and puts the path at the beginning; a search that succeeds with reference 0
      // is turned into krErrEof and puts it at the end.
      if (rc == 0 && refNr != 0) {
        path_->SetToRecord(nullptr, static_cast<int64_t>(refNr));
      } else {
        if (rc == 0) rc = krErrEof;
        if (rc == krErrBof)
          path_->SetToBegin();
        else
          path_->SetToEnd();
      }
    }
    return rc ? krRefuse(rc) : 0;
  });
}

// ---- Reading -------------------------------------------------------------------------------

uint8_t* TkrServerTableCursor::ReadTarget(void* record, bool needRecord) const {
  // Answers null when neither the caller nor a filter wants the record's contents, and the callers
  // then skip reading it. With a filter but no caller's buffer the cursor's own buffer serves, and
  // its former contents are lost.
  if (record) return static_cast<uint8_t*>(record);
  return needRecord ? recordBuffer_ : nullptr;
}

void TkrServerTableCursor::NotifyRecordRead(uint8_t lockType, void* record, int64_t refNr) {
  // Listeners may be handed a null record: a step without a buffer and without a filter moves the
  // path but reads nothing.
  if (!HasListeners()) return;
  NotifyExtenders(eaRecordRead, false,
                  {static_cast<int32_t>(lockType), record, static_cast<int64_t>(refNr)});
}

// The caller chooses the code that is reported when the lock is refused. The result also tells a
// new lock from one the cursor had already, which InternalRecordGet needs to undo its own lock and
// no other.
int32_t TkrServerTableCursor::LockRecord(int64_t refNr, int32_t code, TkrLockResult& result) {
  LockFailureReason().Clear();
  result = table_->LockContainer->AcquireRecordLock(
      Transaction(), this, static_cast<uint64_t>(refNr), false, &LockFailureReason());
  return krLockGranted(result) ? 0 : LockErrorReport(code);
}

// One step of the path: the next (forward) or prior key of the active index inside the
// range and through the key filter, or the next or prior record in record order. 0 with
// the path on it (its record read into target when given); at the end the path goes there
// and the answer is 8706 (8705).
int32_t TkrServerTableCursor::StepPath(bool forward, uint8_t* target) {
  TkrBaseTransaction* transaction = Transaction();
  const TkrSequentialRead sequential(InRecordOrder());
  if (activeIndex_) {
    TkrBaseFilterEngine* keys = KeyFilterActive() ? keyFilter_ : nullptr;
    const bool moved = forward ? activeIndex_->MoveNext(transaction, path_.get(), keys)
                               : activeIndex_->MovePrior(transaction, path_.get(), keys);
    const TkrRangePosition beyond = forward ? TkrRangePosition::After : TkrRangePosition::Before;
    // Only the bound ahead is tested. The near one needs no test, since EnterRange or
    // ClampPathToRange has already brought the path past it. The key is compared last, as it means
    // something only while the path is on a key.
    if (!moved || !path_->IsOnKey() || KeyRangePosition(path_->Key) == beyond) {
      return PathToEnd(*path_, forward);
    }
    // The records further ahead are requested before this one is read, so their loading can
    // overlap with the read.
    if (target) {
      WarmRecordsAhead(forward);
      table_->RecordEngine->RecordGet(transaction, target, static_cast<TkrRefNr>(path_->RefNr));
    }
    return 0;
  }
  TkrBaseRecordEngine& records = *table_->RecordEngine;
  // Reference 0 stands for "outside the records": the engine's next from 0 is the first record,
  // its prior from 0 the last. A path at either end keeps it.
  TkrRefNr from = 0;
  if (path_->Position == ippOnKey || path_->IsBetweenKeys()) {
    from = static_cast<TkrRefNr>(path_->RefNr);
    // Standing before a record (after it, backward), the step must land on that record
    // when it is still there: start from its neighbour on the other side.
    const bool includeCurrent =
        from != 0 && (forward ? path_->Position == ippBeforeKey : path_->Position == ippAfterKey);
    // Take records 100, 200 and 300 and a forward step from before 200: the prior record is 100,
    // and the next after 100 is 200 again. Before 100 there is no prior record, the neighbour
    // stays 0 and the next from 0 is 100. If 200 is gone by then, the step lands on 300.
    if (includeCurrent) {
      TkrRefNr neighbour = 0;
      if (forward)
        records.RecordGetPrior(transaction, neighbour, from, nullptr);
      else
        records.RecordGetNext(transaction, neighbour, from, nullptr);
      from = neighbour;
    }
  }
  TkrRefNr refNr = 0;
  if (forward)
    records.RecordGetNext(transaction, refNr, from, target);
  else
    records.RecordGetPrior(transaction, refNr, from, target);
  if (refNr == 0) {
    return PathToEnd(*path_, forward);
  }
  path_->SetToRecord(nullptr, static_cast<int64_t>(refNr));
  return 0;
}

// Runs before each record read of an index walk, but does its work only when the walk comes to a
// record in another block than the last time. That block is noted before the look ahead, so a
// failed look ahead is not repeated for each further record of the same block.
void TkrServerTableCursor::WarmRecordsAhead(bool forward) {
  const uint32_t reading = krRefNrBlock(static_cast<TkrRefNr>(path_->RefNr));
  if (reading == recordsAhead_.Reading) return;
  recordsAhead_.Reading = reading;
  int64_t refNrs[TkrRecordsAhead::kStages];
  if (!activeIndex_->HeldRefsAhead(Transaction(), path_.get(), forward, TkrRecordsAhead::kDistance,
                                   refNrs))
    return;
  for (int32_t stage = 0; stage < TkrRecordsAhead::kStages; ++stage)
    recordsAhead_.Ahead[stage] = static_cast<TkrRefNr>(refNrs[stage]);
  table_->RecordEngine->PrefetchRecords(recordsAhead_);
}

// Before the first step from the beginning (the end, backward) of an index walk with a
// range bound on that side: the path stands just before the bound's first key (after its
// last one). 0, or 8706 (8705) with the path at the end when the range holds no key.
int32_t TkrServerTableCursor::EnterRange(bool forward) {
  const TkrCursorRangeBound& bound = forward ? rangeStart_ : rangeEnd_;
  if (!activeIndex_ || !bound.Set) return 0;
  // Elsewhere than at the end it starts from, the path has already entered the range, and a new
  // search would throw it back to the bound.
  if (forward ? !path_->IsAtBegin() : !path_->IsAtEnd()) return 0;
  TkrBaseFilterEngine* keys = KeyFilterActive() ? keyFilter_ : nullptr;
  // With keys 5, 10, 10 and 15 and a start of 10, an inclusive bound finds the first 10 and an
  // exclusive one finds 15.
  const uint8_t mode = forward
                           ? (bound.Exclusive ? krSearchForwardBeyond : krSearchForwardNearest)
                           : (bound.Exclusive ? krSearchBackwardBeyond : krSearchBackwardNearest);
  // The far bound is not looked at here. With keys 5, 10 and 15 and a range of 11 to 14 the search
  // stops at 15 and succeeds; StepPath then finds 15 beyond the range and answers the end.
  const bool found = activeIndex_->FindKey(Transaction(), bound.Key, bound.FieldCount,
                                           bound.PartialLength, 0, path_.get(), mode, keys);
  if (!found || !path_->IsOnKey()) {
    return PathToEnd(*path_, forward);
  }
  // The path is put beside the key, not on it, so that the step that follows lands on this key
  // instead of passing over it.
  if (forward)
    path_->SetBeforeKey();
  else
    path_->SetAfterKey();
  return 0;
}

// Steps until a record passes the record filter, an end is reached or the filter's time is up. The
// deadline is armed once for the whole run, not per record. When it expires, the path stays on the
// last rejected record, so a repeated call goes on behind it.
int32_t TkrServerTableCursor::StepHeld(uint8_t lockType, void* record, bool forward) {
  const TkrHeldBlocks held(heldBlocks_);
  if (const int32_t entered = EnterRange(forward)) return krRefuse(entered);
  const bool filtered = RecordFilterActive();
  uint8_t* target = ReadTarget(record, filtered);
  if (filtered) ArmFilterDeadline();
  int32_t step;
  for (;;) {
    step = StepPath(forward, target);
    if (step != 0 || !filtered || recordFilter_->MatchRecord(target)) break;
    step = FilterDeadlineExpired();
    if (step != 0) break;
  }
  if (step != 0) return krRefuse(step);
  // A read with a lock is announced later by InternalRecordGet, once the record has been read
  // again under the lock; announcing it here too would report it twice.
  if (lockType == 0) NotifyRecordRead(lockType, target, path_->RefNr);
  return 0;
}

// Unlike RecordGetStep this uses Guard, which takes no table access, so the caller must hold the
// access around the whole batch. It takes no record locks.
int32_t TkrServerTableCursor::BatchRecordStep(bool forward, void* record) {
  if (forward ? path_->IsAtEnd() : path_->IsAtBegin()) return krRefuse(EndCode(forward));
  return Guard([&] { return StepHeld(0, record, forward); });
}

int32_t TkrServerTableCursor::RecordGetStep(uint8_t lockType, void* record, bool forward) {
  // A path already at that end answers at once, without acquiring the table.
  if (forward ? path_->IsAtEnd() : path_->IsAtBegin()) return krRefuse(EndCode(forward));
  const int32_t rc = Bracket([&] { return StepHeld(lockType, record, forward); });
  if (rc != 0 || lockType == 0) return rc;
  // The record lock is waited for outside the table access: a reader without transaction
  // holds the table's read portal there, which the lock holder's commit needs. Under the
  // lock the record is read again, as RecordGet reads it.
  const int32_t locked = InternalRecordGet(lockType, record);
  // Only a refused lock turns the step back. After another failure, such as a record that no
  // longer passes the filter, the path stays where it is and the next call moves on.
  if (IsLockError(locked)) {
    // The next call reads the same record again.
    if (forward)
      path_->SetBeforeKey();
    else
      path_->SetAfterKey();
  }
  return locked;
}

int32_t TkrServerTableCursor::InternalRecordGetNext(uint8_t lockType, void* record) {
  return RecordGetStep(lockType, record, true);
}

int32_t TkrServerTableCursor::InternalRecordGetPrior(uint8_t lockType, void* record) {
  return RecordGetStep(lockType, record, false);
}

// Locks first and reads afterwards, so the contents returned are those protected by the lock. The
// lock is taken outside the bracket, for the reason given in RecordGetStep.
int32_t TkrServerTableCursor::InternalRecordGet(uint8_t lockType, void* record) {
  // This starting value makes the release at the end a no-op for a read without a lock.
  TkrLockResult lockResult = lrGrantedExisting;
  // Kept apart from the path because the resync below may change where the path stands, while the
  // release must name the record that was locked.
  const int64_t lockedRef = path_->RefNr;
  if (lockType != 0) {
    if (const int32_t rc = path_->PositionError()) return krRefuse(rc);
    if (const int32_t rc = LockRecord(lockedRef, krErrRecordLocked, lockResult)) return rc;
  }
  const int32_t rc = Bracket([&]() -> int32_t {
    const TkrHeldBlocks held(heldBlocks_);
    TkrBaseTransaction* transaction = Transaction();
    // Other changes may have moved or removed the key since the path was set. The position test
    // comes after the resync so that it judges the path as it is now.
    if (activeIndex_) activeIndex_->ResyncPath(transaction, path_.get());
    if (const int32_t position = path_->PositionError()) return krRefuse(position);
    if (KeyFilterActive() && (!path_->KeyIsValid || !keyFilter_->MatchRecord(path_->Key)))
      return krRefuse(krErrNoCurrentRecord);
    const bool filtered = RecordFilterActive();
    uint8_t* target = ReadTarget(record, filtered);
    // Without a buffer and a filter the call just confirms that the cursor stands on a record;
    // nothing is read and no listener is told.
    if (target) {
      table_->RecordEngine->RecordGet(transaction, target, static_cast<TkrRefNr>(path_->RefNr));
      if (filtered && !recordFilter_->MatchRecord(target)) return krRefuse(krErrNoCurrentRecord);
      NotifyRecordRead(lockType, target, path_->RefNr);
    }
    return 0;
  });
  // A failed read gives back the lock it took itself. A lock the cursor held before belongs to an
  // earlier read and stays.
  if (rc != 0 && lockResult == lrGrantedNew)
    table_->LockContainer->ReleaseRecordLock(this, nullptr, static_cast<uint64_t>(lockedRef));
  return rc;
}

// Walks the records with an equal key, one per call. With keys A, B, B, C and the search key B, a
// call with first set finds the first B, the next call without it moves to the second, and a third
// reaches C, which compares unequal: the path goes to the end and the answer is
// krErrRecordNotFound.
int32_t TkrServerTableCursor::InternalRecordGetForKey(int32_t fieldCount, int32_t partialLength,
                                                      bool keyIsKey, const void* key, void* record,
                                                      bool forward, bool first) {
  if (!activeIndex_) return krRefuse(krErrNoAssociatedIndex);
  if (const int32_t rc = LoadSearchKey(key_, keyIsKey, key)) return rc;
  return Bracket([&]() -> int32_t {
    TkrBaseTransaction* transaction = Transaction();
    TkrBaseFilterEngine* keys = KeyFilterActive() ? keyFilter_ : nullptr;
    const TkrBaseKeyEngine& keyEngine = *activeIndex_->KeyEngine;
    const bool filtered = RecordFilterActive();
    uint8_t* target = ReadTarget(record, filtered);
    if (filtered) ArmFilterDeadline();
    bool search = first;
    for (;;) {
      bool found;
      if (search) {
        found = activeIndex_->FindKey(transaction, key_, fieldCount, partialLength, 0, path_.get(),
                                      forward ? krSearchForwardEqual : krSearchBackwardEqual, keys);
        search = false;
      } else {
        found = forward ? activeIndex_->MoveNext(transaction, path_.get(), keys)
                        : activeIndex_->MovePrior(transaction, path_.get(), keys);
        // MoveNext and MovePrior know nothing of the search key, so a continued walk must compare
        // each key itself; FindKey's equal modes have done that already.
        found = found && path_->IsOnKey() &&
                keyEngine.CompareKeys(key_, path_->Key, fieldCount, partialLength) == 0;
      }
      // A matching key outside the range counts as not found, as the cursor does not show it.
      found = found && path_->IsOnKey() && KeyRangePosition(path_->Key) == TkrRangePosition::Inside;
      if (!found) {
        PathToEnd(*path_, forward);
        return krRefuse(krErrRecordNotFound);
      }
      if (target)
        table_->RecordEngine->RecordGet(transaction, target, static_cast<TkrRefNr>(path_->RefNr));
      if (!filtered || recordFilter_->MatchRecord(target)) break;
      if (const int32_t expired = FilterDeadlineExpired()) return krRefuse(expired);
    }
    NotifyRecordRead(0, target, path_->RefNr);
    return 0;
  });
}

// Leaves the path beside the key found, before it for a forward search and after it for a backward
// one, so the next step in that direction returns it. When nothing is found, the equal searches
// fail, while the others answer 0 with the path at the end they ran into.
int32_t TkrServerTableCursor::InternalSetToKey(uint8_t searchAction, int32_t fieldCount,
                                               int32_t partialLength, bool keyIsKey,
                                               const void* key) {
  if (!activeIndex_) return krRefuse(krErrNoAssociatedIndex);
  // The index engines know the modes 0 to 10; a higher one is no search.
  if (searchAction > 10) return krRefuse(krErrInvalidParameter);
  if (const int32_t rc = LoadSearchKey(key_, keyIsKey, key)) return rc;
  return Bracket([&]() -> int32_t {
    const bool backward =
        searchAction >= krSearchBackwardEqual && searchAction <= krSearchBackwardBeyond;
    const bool exact =
        searchAction == krSearchForwardEqual || searchAction == krSearchBackwardEqual;
    TkrBaseFilterEngine* keys = KeyFilterActive() ? keyFilter_ : nullptr;
    const bool found = activeIndex_->FindKey(Transaction(), key_, fieldCount, partialLength, 0,
                                             path_.get(), searchAction, keys);
    if (!found) {
      PathToEnd(*path_, !backward);
      return exact ? krRefuse(krErrRecordNotFound) : 0;
    }
    // With a range of 10 to 20, a nearest search for 5 that finds 7 leaves the path at the
    // beginning, no longer on a key. That is still a success for the inexact searches, since the
    // next step enters the range; an equal search has missed.
    ClampPathToRange();
    if (!path_->IsOnKey()) return exact ? krRefuse(krErrRecordNotFound) : 0;
    if (backward)
      path_->SetAfterKey();
    else
      path_->SetBeforeKey();
    return 0;
  });
}

// Looks for the next record that passes the cursor's own filters and the given ones together. In
// record order each call starts afresh from the end; in index order it goes on from where the path
// stands, entering the range first if need be. The record buffer is used only when some record
// filter has to see the contents.
int32_t TkrServerTableCursor::InternalLocateRecord(TkrBaseFilterEngine* filter,
                                                   TkrBaseFilterEngine* keyFilter, bool forward) {
  return Bracket([&]() -> int32_t {
    const bool recordOrder = InRecordOrder();
    const bool givenKeys = keyFilter && keyFilter->GetActive();
    const bool givenRecords = filter && filter->GetActive();
    const bool filtered = RecordFilterActive() || givenRecords;
    if (recordOrder) {
      // A search afresh from the end of the record engine's order.
      PathToEnd(*path_, !forward);
    }
    uint8_t* target = filtered ? recordBuffer_ : nullptr;
    if (recordOrder || EnterRange(forward) == 0) {
      while (StepPath(forward, target) == 0) {
        // A given key filter has no key to test in record order and is passed over there.
        if (!recordOrder && givenKeys && !keyFilter->MatchRecord(path_->Key)) continue;
        if (RecordFilterActive() && !recordFilter_->MatchRecord(target)) continue;
        if (givenRecords && !filter->MatchRecord(target)) continue;
        return 0;
      }
    }
    // After a failed search in record order the path is at the end, even when the search ran
    // backward; in index order it stays at the end that was reached.
    if (recordOrder) path_->SetToEnd();
    return krRefuse(krErrNoCurrentRecord);
  });
}

// ---- Active index --------------------------------------------------------------------------

int32_t TkrServerTableCursor::InternalGetIndexID() {
  return activeIndex_ ? activeIndex_->IndexNumber : -1;
}

// Works in two halves: first the index is resolved and checked and the new path built, then the
// cursor is switched over. A refusal comes in the first half, so the old index, range and key
// filter are then still in place. A name, when given, decides over the number.
int32_t TkrServerTableCursor::InternalSwitchToIndex(const std::string& indexName, int32_t indexID,
                                                    bool keepPosition) {
  TkrBaseIndicesEngine* indices = table_->IndicesEngine.get();
  if (indices) {
    if (!indexName.empty()) {
      indexID = indices->IndicesDescriptor->IndexNumberByName(indexName);
      if (indexID < 0) return krRefuse(krErrIndexDoesNotExist);
    }
    if (indexID < -1 || indexID >= indices->NumberOfIndices())
      return krRefuse(krErrIndexDoesNotExist);
  } else if (!indexName.empty() || (indexID != -1 && indexID != 0)) {
    return krRefuse(krErrIndexDoesNotExist);
  } else {
    // A table without indices accepts 0 as well as -1 for "no index", so callers asking for the
    // first index still get record order.
    indexID = -1;
  }
  TkrBaseIndexEngine* index = indexID >= 0 ? indices->IndexEngine(indexID) : nullptr;
  if (index) {
    // An index whose rebuild did not finish lacks keys: it is not walked until rebuilt.
    // Read without taking a link on the table: in the cursor's transaction when it works on
    // the table already, else as committed.
    bool unfinished = false;
    if (const int32_t rc = Guard([&] {
          TkrServerTransaction* transaction = Transaction();
          if (transaction && linkEntry_.Link) {
            unfinished = krIndexRebuildUnfinished(*table_, transaction, index->IndexName);
            return;
          }
          std::optional<TkrPortalReadGuard> read;
          // A cursor already inside the portal's read side does not enter it twice. The optional
          // guard lives to the end of the lambda, so the read side is held across the read that
          // follows.
          if (shareMode_ != krShareExclusive && portalReads_ == 0)
            read.emplace(RootTable()->Portal);
          unfinished = krIndexRebuildUnfinished(*table_, nullptr, index->IndexName);
        }))
      return rc;
    if (unfinished)
      return krSetThreadError(
          krErrCorruptIndex,
          rtl::Format("Index \"%s\" is incomplete: its rebuild did not finish; rebuild it again",
                      {index->IndexName}));
  }

  int64_t refNr = 0;
  if (keepPosition) {
    // The current record is the bridge between the two indices: its fields, read here into
    // recordBuffer_, give the key in the new one. A lock error is passed on as it is, because the
    // position is still good and the call can be repeated; other failures mean that there is no
    // position to keep.
    const int32_t rc = path_ ? InternalRecordGet(0, recordBuffer_) : krErrNoCurrentRecord;
    if (rc != 0) return IsLockError(rc) ? rc : krRefuse(krErrNoCurrentRecord);
    refNr = path_->RefNr;
  }
  if (!index && !keepPosition && !activeIndex_ && path_ && !path_->IndexEngine &&
      path_->ClassType() == TkrBaseIndexPath::StaticClassInfo()) {
    // From no index to no index: the path of no index serves again, set to the beginning as
    // a new one would be.
    path_->SetToBegin();
    if (keyFilter_) keyFilter_->DeactivateFilter(nullptr);
    FreeKeyBuffers();
    rangeStart_ = TkrCursorRangeBound();
    rangeEnd_ = TkrCursorRangeBound();
    key_ = nullptr;
    return 0;
  }
  // Held in a local owner until the switch succeeds, so that the refusals below free the new path
  // and leave path_ alone.
  rtl::Owned<TkrBaseIndexPath> path(index ? index->CreateIndexPath()
                                          : rtl::Create<TkrBaseIndexPath>(nullptr));
  if (keepPosition) {
    if (index) {
      // An index may leave records out. The key is built just to learn whether this record is in
      // the index, since a path to a missing key would be no position.
      TkrScopedKey probe(*index->KeyEngine);
      if (index->KeyEngine->BuildKey(recordBuffer_, probe.Get(), refNr, false) == krKeyNotInIndex)
        return krRefuse(krErrNoCurrentRecord);
    }
    if (const int32_t rc = path->SetToRecord(recordBuffer_, refNr)) return krRefuse(rc);
    if (index) {
      // The resync reads the index and so needs table access, which the work on the path alone did
      // not.
      const int32_t rc = Bracket([&] { index->ResyncPath(Transaction(), path.get()); });
      if (rc != 0) return rc;
    }
  } else {
    path->SetToBegin();
  }
  // The key filter was made for keys of the old index and cannot judge those of the new one.
  if (keyFilter_) keyFilter_->DeactivateFilter(nullptr);

  // Must come before activeIndex_ changes, as the buffers go back to the old index's key engine.
  FreeKeyBuffers();
  activeIndex_ = index;
  path_ = std::move(path);
  rangeStart_ = TkrCursorRangeBound();
  rangeEnd_ = TkrCursorRangeBound();
  key_ = nullptr;
  // The search key and both bounds get buffers of the new index's key form. The bounds have just
  // been reset, so the range starts open on both sides whatever it was before. In record order the
  // three pointers stay null.
  if (index) {
    const TkrBaseKeyEngine& keys = *index->KeyEngine;
    key_ = keys.KeyAlloc();
    rangeStart_.Key = keys.KeyAlloc();
    rangeEnd_.Key = keys.KeyAlloc();
  }
  return 0;
}

// Only the flags fall; the key buffers stay allocated for the next range, and the path is not
// moved.
void TkrServerTableCursor::InternalRangeReset() {
  rangeStart_.Set = false;
  rangeEnd_.Set = false;
}

// A null key leaves its side open, so two null keys amount to no range. The keys are copied or
// built into the cursor's buffers, so the caller's need not outlive the call.
int32_t TkrServerTableCursor::InternalRangeSet(int32_t startFieldCount, int32_t startPartialLength,
                                               bool startKeyIsKey, const void* startKey,
                                               bool startInclusive, int32_t endFieldCount,
                                               int32_t endPartialLength, bool endKeyIsKey,
                                               const void* endKey, bool endInclusive) {
  if (!activeIndex_) return krRefuse(krErrNoAssociatedIndex);
  InternalRangeReset();
  auto setBound = [&](TkrCursorRangeBound& bound, int32_t fieldCount, int32_t partialLength,
                      bool keyIsKey, const void* key, bool inclusive) -> int32_t {
    if (!key) return 0;
    if (const int32_t rc = LoadSearchKey(bound.Key, keyIsKey, key)) return rc;
    bound.FieldCount = fieldCount;
    bound.PartialLength = partialLength;
    bound.Exclusive = !inclusive;
    // Set last, so a bound whose key could not be loaded does not take effect.
    bound.Set = true;
    return 0;
  };
  int32_t rc = setBound(rangeStart_, startFieldCount, startPartialLength, startKeyIsKey, startKey,
                        startInclusive);
  if (rc == 0)
    rc = setBound(rangeEnd_, endFieldCount, endPartialLength, endKeyIsKey, endKey, endInclusive);
  // A start bound that was already set is withdrawn when the end bound fails: the cursor is left
  // without a range, not with half of one or the former one.
  if (rc != 0) {
    InternalRangeReset();
    return rc;
  }
  // The old position may lie outside the new range; from the beginning the first step finds its
  // start through EnterRange.
  path_->SetToBegin();
  return 0;
}

int32_t TkrServerTableCursor::InternalCompareKeys(int32_t fieldCount, int32_t partialLength,
                                                  bool key1IsKey, const void* key1, bool key2IsKey,
                                                  const void* key2, int8_t& result) {
  result = 0;
  if (!activeIndex_) return krRefuse(krErrNoAssociatedIndex);
  const TkrBaseKeyEngine& keys = *activeIndex_->KeyEngine;
  // Scratch keys are used instead of key_, so a comparison leaves the cursor's search key
  // untouched. They are declared outside the branches because key1 and key2 may point into them
  // until the comparison is done.
  TkrScopedKey built1(keys);
  TkrScopedKey built2(keys);
  if (!key1IsKey) {
    if (const int32_t rc = LoadSearchKey(built1.Get(), false, key1)) return rc;
    key1 = built1.Get();
  }
  if (!key2IsKey) {
    if (const int32_t rc = LoadSearchKey(built2.Get(), false, key2)) return rc;
    key2 = built2.Get();
  }
  result = static_cast<int8_t>(keys.CompareKeys(key1, key2, fieldCount, partialLength));
  return 0;
}

}  // namespace kr
