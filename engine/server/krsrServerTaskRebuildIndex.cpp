/*
 * Rebuilds one index of a table by emptying it, walking the stored records and inserting a key for
 * those that belong in it. An entry in a stream of the root table names the index as unfinished
 * from the first transaction to the last, so a rebuild broken off between step commits stays
 * recognisable. StartTableRebuildIndex hands an exclusive cursor and a second database to a task;
 * its Run calls WalkRecords, which calls RecordStep per record, which calls CommitStep when the
 * transaction grows too large. These methods share code_, read_, committed_ and
 * transactionActive_.
 */
#include "engine/server/krsrServerTaskRebuildIndex.h"

#include <algorithm>
#include <string_view>

#include "engine/dictionary/krsdKeyEngineBase.h"
#include "engine/foundation/krllExceptions.h"
#include "engine/foundation/krllUtils.h"
#include "engine/server/krsrServerCursor.h"
#include "engine/server/krsrServerDatabase.h"
#include "engine/server/krsrServerTable.h"
#include "engine/server/krsrServerTasks.h"
#include "engine/storage/krsrIndexEngineBase.h"
#include "engine/storage/krsrRecordEngineBase.h"
#include "engine/storage/krsrStreamEngineBase.h"
#include "engine/storage/krsrTimeoutHandling.h"
#include "platform/rtl/Streams.h"
#include "platform/rtl/SysUtils.h"

namespace kr {

namespace {

constexpr const char* kUnit = "krsrServerTaskRebuildIndex";

// The cache share one level of a rebuild may fill before it is committed: a third of the
// cache, at most 256 MB.
constexpr uint32_t kMaxLevelMegabytes = 256;
// Progress is told every this many records.
constexpr uint32_t kProgressStep = 10;

// The table's place below its root table: "" for the root, ":Lines:Notes" for a nested one.
std::string NestedPath(const TkrServerBaseTable& table) {
  std::string path;
  // Walks from the inner table outwards, so names go in at the front: ":Notes" first, then
  // ":Lines" before it. The root has no parent, which ends the loop before its own name is added.
  for (const TkrServerBaseTable* t = &table; t->ParentTable; t = t->ParentTable)
    path.insert(0, ":" + t->Name);
  return path;
}

// The entries of the rebuild stream, one a line: the nested path, "|", the index name.
std::vector<std::string> ReadEntries(TkrServerRootTable& root, TkrBaseTransaction* transaction) {
  std::vector<std::string> entries;
  if (!root.StreamEngine) return entries;
  rtl::TMemoryStream stream;
  // A nonzero result gives an empty list, just as a table without a stream engine does; callers
  // can't tell the two apart.
  if (root.StreamEngine->StreamRead(transaction, krIndexRebuildStream, stream) != 0) return entries;
  // The view points into the memory of the local stream, so the entries are copied out of it as
  // strings before returning.
  const std::string_view text(static_cast<const char*>(stream.Memory()),
                              static_cast<size_t>(stream.Size()));
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    // Blank lines are skipped, and a last line without a line feed still counts: "|A\n:L|B" gives
    // "|A" and ":L|B".
    if (end > start) entries.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  return entries;
}

// An index ByName gives "|ByName" on the root table and ":Lines|ByName" on the nested table Lines,
// so equal index names at different levels stay apart.
std::string EntryOf(const TkrServerBaseTable& table, const std::string& indexName) {
  return NestedPath(table) + "|" + indexName;
}

}  // namespace

bool krIndexRebuildUnfinished(TkrServerBaseTable& table, TkrBaseTransaction* transaction,
                              const std::string& indexName) {
  TkrServerRootTable* root = table.RootTable;
  if (!root) return false;
  const std::string entry = EntryOf(table, indexName);
  for (const std::string& e : ReadEntries(*root, transaction))
    if (rtl::SameText(e, entry)) return true;
  return false;
}

// The list is read and written back in the caller's transaction, so the mark is committed or
// rolled back together with the index changes made there. Clearing without a stream engine is a
// no-op, while marking requires one.
void krSetIndexRebuildUnfinished(TkrServerBaseTable& table, TkrBaseTransaction* transaction,
                                 const std::string& indexName, bool unfinished) {
  TkrServerRootTable* root = table.RootTable;
  if (!unfinished && (!root || !root->StreamEngine)) return;
  RTL_ASSERT(kUnit, root && root->StreamEngine);
  const std::string entry = EntryOf(table, indexName);
  std::vector<std::string> entries = ReadEntries(*root, transaction);
  const auto found = std::find_if(entries.begin(), entries.end(),
                                  [&](const std::string& e) { return rtl::SameText(e, entry); });
  // Leaves the stream untouched when it already says what is asked. This also keeps an index from
  // being listed twice and makes sure that found is a real entry when it is erased below.
  if (unfinished == (found != entries.end())) return;
  if (unfinished)
    entries.push_back(entry);
  else
    entries.erase(found);
  // An empty list is stored as no stream at all.
  if (entries.empty()) {
    krCheck(root->StreamEngine->StreamDelete(transaction, krIndexRebuildStream));
    return;
  }
  std::string text;
  for (const std::string& e : entries) text += e + "\n";
  rtl::TMemoryStream stream;
  stream.WriteBuffer(text.data(), static_cast<int64_t>(text.size()));
  // Writing left the position at the end of the data.
  stream.SetPosition(0);
  krCheck(root->StreamEngine->StreamWrite(transaction, krIndexRebuildStream, stream));
}

// ---- TkrBaseServerRebuildIndexTaskInfo -----------------------------------------------------

namespace {

// Supplies the total that progress is measured against. It runs while the base class is being
// constructed, before the task has begun its transaction, and gives 0 for a table without a record
// engine.
uint32_t CommittedRecordCount(TkrServerTableCursor* cursor) {
  uint32_t count = 0;
  if (TkrBaseRecordEngine* records = cursor->Table()->RecordEngine.get())
    records->RecordCount(nullptr, count);
  return count;
}

}  // namespace

TkrBaseServerRebuildIndexTaskInfo::TkrBaseServerRebuildIndexTaskInfo(TkrServerTableCursor* cursor,
                                                                     int32_t indexID)
    : TkrServerTaskInfo(cursor->Session(), CommittedRecordCount(cursor), NormalPriority),
      database_(cursor->ServerDatabase()),
      cursor_(cursor),
      indexID_(indexID) {}

// Errors from the steps below gather in code_, and transactionActive_ tells whether there is still
// something to roll back. Whatever the outcome, the objects are released, the final code is told
// and the task is marked finished.
void TkrBaseServerRebuildIndexTaskInfo::Run() {
  // On a task thread the thread holds the running mark until it no longer touches the task;
  // a run called directly (the SQL table proxy's) holds it itself.
  const bool markedByThread = ThreadRunning();
  if (!markedByThread) SetThreadRunning(true);
  StartEvent().SetEvent();
  // The rebuild has no deadline of its own (an enclosing one stays).
  krTimeoutStart(0, false);
  code_ = 0;
  read_ = 0;
  committed_ = 0;
  indexEngine_ = nullptr;
  try {
    {
      TkrServerRootTable& root = *cursor_->RootTable();
      // With MaxRAM at 300 the share is 100 MB, or 25600 blocks of 4096 bytes; at 1200 the third
      // would be 400, so the cap of 256 applies and gives 65536 blocks. Without a buffer manager
      // the limit is 0, and a level holding even one block is over it.
      const uint64_t megabytes = std::min<uint32_t>(
          root.MainFile->BufferManager ? root.MainFile->BufferManager->MaxRAM() / 3 : 0,
          kMaxLevelMegabytes);
      blockLimit_ = static_cast<uint32_t>(megabytes * 1048576u / root.MainFile->BlockSize());
    }
    code_ = StartTransaction();
    transactionActive_ = code_ == 0;
    if (code_ == 0) {
      code_ = cursor_->AcquireTableAccess(true, false);
      if (code_ == 0) code_ = WalkRecords();
      // Running out of records is the normal end of a walk, so the commit below must still happen.
      if (code_ == krErrEof) code_ = 0;
      if (code_ == 0 && transactionActive_) {
        code_ = CommitTransaction();
        if (code_ == 0) {
          committed_ = read_;
          transactionActive_ = false;
        }
      }
    }
  } catch (...) {
    // An error code set before the exception is kept, as it names the earlier cause.
    if (code_ == 0) code_ = HandleCurrentException();
  }
  if (code_ != 0 && transactionActive_) {
    // Everything since the last step commit; the rebuild stream keeps naming the index when
    // a step was committed. A rollback refused here is done when the database goes.
    try {
      RollbackTransaction();
    } catch (...) {
    }
    transactionActive_ = false;
  }
  if (UpdateProgress(read_, committed_, 0)) code_ = krErrTaskAborted;
  try {
    ReleaseObjects();
  } catch (...) {
  }
  // The final code is told only after the release, and the finished mark comes before the running
  // mark is dropped.
  UpdateProgress(read_, committed_, code_);
  MarkFinished();
  if (!markedByThread) SetThreadRunning(false);
}

// This and the next two methods go through the database; TkrServerRebuildIndexTaskInfo has its own
// three, which use the transaction context of its cursor.
int32_t TkrBaseServerRebuildIndexTaskInfo::StartTransaction() {
  return database_->TransactionStart(false, false);
}

int32_t TkrBaseServerRebuildIndexTaskInfo::CommitTransaction() {
  return database_->TransactionCommit();
}

int32_t TkrBaseServerRebuildIndexTaskInfo::RollbackTransaction() {
  return database_->TransactionRollback();
}

// Fills the index inside the transaction that Run started and leaves the last commit to Run.
// Returns 0 once the records are used up, otherwise the code that stopped the walk.
int32_t TkrBaseServerRebuildIndexTaskInfo::WalkRecords() {
  TkrServerBaseTable& table = *cursor_->Table();
  TkrBaseIndicesEngine* indices = table.IndicesEngine.get();
  if (!indices || indexID_ < 0 || indexID_ >= indices->NumberOfIndices())
    return krRefuse(krErrIndexDoesNotExist);
  indexEngine_ = indices->IndexEngine(indexID_);
  TkrBaseTransaction* transaction = cursor_->Transaction();
  indexEngine_->Empty(transaction);
  // Marked in the same transaction that emptied the index, so the first step commit can't store a
  // partly filled index without its entry.
  krSetIndexRebuildUnfinished(table, transaction, indexEngine_->IndexName, true);
  if (const int32_t rc = cursor_->InternalSwitchToIndex("", -1, false)) return rc;
  cursor_->Path()->SetToBegin();

  // The records are stepped through by reference, each step in the transaction running at
  // the time, so that a step commit never happens beneath a walk that holds blocks of the
  // transaction it ends. Every stored record counts, whatever filter the cursor has.
  TkrBaseRecordEngine& records = *table.RecordEngine;
  std::vector<uint8_t> record(records.RecordLength);
  TkrScopedKey key(*indexEngine_->KeyEngine);
  TkrRefNr refNr = 0;
  for (;;) {
    TkrRefNr next = 0;
    // Reference 0 serves at both ends: passed as refNr it asks for the first record, and returned
    // in next it says that there are no more. The transaction is fetched anew each time because
    // RecordStep may have replaced it.
    records.RecordGetNext(cursor_->Transaction(), next, refNr, record.data());
    if (next == 0) break;
    refNr = next;
    if (RecordStep(record.data(), static_cast<int64_t>(next), key.Get())) return code_;
  }
  // Cleared in the transaction that holds the last keys, so both become permanent together. The
  // local transaction pointer from above may be out of date after a step commit and must not be
  // used here.
  krSetIndexRebuildUnfinished(table, cursor_->Transaction(), indexEngine_->IndexName, false);
  return 0;
}

// Returns true when the walk must stop, with the reason in code_. read_ also counts records that
// yield no key, so it follows the records walked, not the keys inserted.
bool TkrBaseServerRebuildIndexTaskInfo::RecordStep(const uint8_t* record, int64_t refNr,
                                                   void* key) {
  ++read_;
  const int32_t built = indexEngine_->KeyEngine->BuildKey(record, key, refNr, false);
  if (built == krKeyNotInIndex) return false;
  if (built != krKeyBuilt) {
    code_ = krRefuse(built);
    return true;
  }
  // A key the index does not accept ends the rebuild; KeyError turns the refusal into the code to
  // report.
  if (!indexEngine_->InsertKey(cursor_->Transaction(), key, refNr, nullptr)) {
    code_ = indexEngine_->KeyError(0, key, refNr);
    return true;
  }
  const TkrServerTransaction* transaction = cursor_->Transaction();
  // Tested after each inserted key, so a level exceeds the limit by no more than what one
  // insertion adds. Progress is told right after a step commit, whatever the record number, to
  // pass on the new committed_.
  if (transaction && transaction->CurrentLevel &&
      static_cast<uint32_t>(transaction->CurrentLevel->BlockCount) > blockLimit_) {
    if (transactionActive_) code_ = CommitStep();
    if (code_ == 0 && UpdateProgress(read_, committed_, 0)) code_ = krErrTaskAborted;
  } else if (read_ % kProgressStep == 0 && UpdateProgress(read_, committed_, 0)) {
    code_ = krErrTaskAborted;
  }
  return code_ != 0;
}

// transactionActive_ is false between the commit and the new start, so if the start fails Run
// doesn't roll back a transaction that isn't there. It is true again before table access is
// acquired anew, so a failure there is rolled back.
int32_t TkrBaseServerRebuildIndexTaskInfo::CommitStep() {
  TkrServerTransContext& context = *cursor_->TransContext();
  if (const int32_t rc = context.DoCommit()) return rc;
  committed_ = read_;
  transactionActive_ = false;
  if (const int32_t rc = context.DoStartTransaction(false, false, true)) return rc;
  transactionActive_ = true;
  return cursor_->AcquireTableAccess(true, false);
}

// ---- TkrServerRebuildIndexTaskInfo ---------------------------------------------------------

void TkrServerRebuildIndexTaskInfo::ReleaseObjects() {
  // Both pointers are cleared before anything is freed, because Run and BeforeDestruction both
  // call this and the second call must not free the objects again. The cursor goes before the
  // database it was opened on.
  TkrServerTableCursor* cursor = std::exchange(cursor_, nullptr);
  TkrServerDatabase* database = std::exchange(database_, nullptr);
  TkrAbstractServerObject::SafeFree(cursor);
  TkrAbstractServerObject::SafeFree(database);
}

int32_t TkrServerRebuildIndexTaskInfo::StartTransaction() {
  return cursor_->TransContext()->DoStartTransaction(false, false, false);
}

int32_t TkrServerRebuildIndexTaskInfo::CommitTransaction() {
  return cursor_->TransContext()->DoCommit();
}

int32_t TkrServerRebuildIndexTaskInfo::RollbackTransaction() {
  return cursor_->TransContext()->DoRollback();
}

void TkrServerRebuildIndexTaskInfo::BeforeDestruction() {
  TkrBaseServerRebuildIndexTaskInfo::BeforeDestruction();
  try {
    // A task destroyed without having run still owns its cursor and database.
    ReleaseObjects();
  } catch (...) {
  }
}

// ---- The database's index rebuild ----------------------------------------------------------

int32_t TkrServerDatabase::StartTableRebuildIndex(const std::string& tableName,
                                                  const std::string& password,
                                                  const std::string& indexName, int32_t indexID,
                                                  TkrServerTaskInfo*& taskInfo) {
  // taskInfo doubles as the ownership mark: once it is set, the task owns the cursor and the
  // second database; while it is null, this method must free them.
  taskInfo = nullptr;
  if (const int32_t rc = RefuseWhenReadOnly()) return rc;
  TkrServerDatabase* second = nullptr;
  if (const int32_t rc = OpenTaskDatabase(true, second)) return rc;
  TkrServerTableCursor* cursor = nullptr;
  // Opened exclusively, since the index is empty or incomplete in the stored table between step
  // commits.
  int32_t rc = second->DoTableOpen(cursor, tableName, password, 0, krOpenReadWrite,
                                   krShareExclusive, false, Timeout());
  if (rc == 0)
    rc = Guard([&]() -> int32_t {
      const TkrMainIndicesDescriptor* indices = cursor->Table()->Descriptor->IndicesDescriptor();
      // A name, when given, takes precedence over the number passed in.
      if (indices && !indexName.empty()) indexID = indices->IndexNumberByName(indexName);
      TkrBaseIndicesEngine* engines = cursor->Table()->IndicesEngine.get();
      if (!indices || !engines || indexID < 0 || indexID >= indices->IndexCount() ||
          indexID >= engines->NumberOfIndices())
        return krRefuse(krErrIndexDoesNotExist);
      // Refused here, before the task exists, because WalkRecords begins by emptying the index.
      if (!engines->IndexEngine(indexID)->KeyEngine->SupportsRebuild())
        return krRefuse(krErrCapabilityNotSupported);
      // The folder's extenders are asked first, then the database's; a nonzero code from either
      // stops the rebuild before a task is created.
      if (const int32_t code =
              folder_->NotifyExtenders(eaTableRebuildIndex, true, {tableName, indexID}))
        return code;
      if (const int32_t code = NotifyExtenders(eaTableRebuildIndex, true, {tableName, indexID}))
        return code;
      // Comes last, so that no refusal can follow once the task has taken over the objects.
      taskInfo = rtl::Create<TkrServerRebuildIndexTaskInfo>(cursor, indexID);
      return 0;
    });
  if (taskInfo) return rc;
  // The result of this cleanup is ignored, so the caller gets the code that caused the failure.
  Guard([&] {
    TkrAbstractServerObject::SafeFree(cursor);
    TkrAbstractServerObject::SafeFree(second);
  });
  return rc;
}

int32_t TkrServerDatabase::TableRebuildIndex(const std::string& tableName,
                                             const std::string& password,
                                             const std::string& indexName, int32_t indexNumber,
                                             TkrAbstractTaskInfo*& taskInfo) {
  taskInfo = nullptr;
  // The names are checked before the request is made, so a malformed one costs no second database
  // and no task.
  if (const int32_t rc = krCheckTableNamePath(tableName, true, false)) return rc;
  if (const int32_t rc = krValidateIdentifier(indexName, krErrInvalidIndexName, true, true))
    return rc;
  return krRequestServerTask(*this, taskInfo, [&](TkrServerTaskInfo*& task) {
    return StartTableRebuildIndex(tableName, password, indexName, indexNumber, task);
  });
}

}  // namespace kr
