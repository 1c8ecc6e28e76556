/*
 * Builds a table anew, record by record, as a background task: a pack, a copy into another
 * database, or a restructure to a new dictionary. The database methods at the end open the source,
 * create and open the target table, and hand both cursors to a container that holds one node for
 * the root table and one for each nested table. When the task runs, the container copies the named
 * streams and then runs its nodes in order, each in a transaction of its own. If source and target
 * share a database, the finished work table then takes the source's name under the folder's table
 * padlock; otherwise the target stays where it is. Until the container's Adopt is called, the
 * preparation owns the cursors and databases and undoes them on failure; afterwards the container
 * does.
 */
#include "engine/server/krsrServerRestructure.h"

#include <utility>

#include "engine/foundation/krllExceptions.h"
#include "engine/foundation/krllUtils.h"
#include "engine/mapping/krsdMappingCursor.h"
#include "engine/mapping/krsdRecordMapperEngineBase.h"
#include "engine/mapping/krsdTableMapperDescriptor.h"
#include "engine/server/krsrServerCursor.h"
#include "engine/server/krsrServerDatabase.h"
#include "engine/server/krsrServerEngine.h"
#include "engine/server/krsrServerTable.h"
#include "engine/server/krsrServerTasks.h"
#include "engine/server/krsrTableMappingCursor.h"
#include "engine/storage/krsrBufferManager.h"
#include "platform/rtl/SysUtils.h"

namespace kr {

namespace {

constexpr const char* kUnit = "krsrServerRestructure";
// Progress every this many records.
constexpr uint32_t kProgressStep = 10;

// Runs undo work (a rollback, a delete) that must not leave its own complaints as the
// thread's last error: the failure being answered keeps its code and text.
template <class F>
void KeepingThreadError(F&& undo) {
  // Both values are taken before undo runs, since its calls may store an error of their own.
  int32_t code;
  std::string text;
  krGetThreadError(code, text);
  undo();
  krStoreThreadError(code, std::move(text));
}

// Frees a cursor, a database; failures are ignored (the object reports them itself).
void FreeQuietly(TkrAbstractServerObject* object) {
  // Null is accepted, so that callers can pass a pointer they have just exchanged for null without
  // testing it.
  if (!object) return;
  try {
    TkrAbstractServerObject::SafeFree(object);
  } catch (...) {
  }
}

// The name the database knows the cursor's root table by (a private table's folder name
// is an unnamed one).
std::string RootNameOf(TkrServerTableCursor* cursor) {
  return cursor->RootTable()->Name;
}

}  // namespace

// ---- TkrServerRestructureNode --------------------------------------------------------------

TkrServerRestructureNode::TkrServerRestructureNode(TkrServerRestructureContainer* owner,
                                                   TkrServerTableCursor* source,
                                                   TkrServerTableCursor* target,
                                                   TkrBaseRecordMapperDescriptor* recordMapper)
    : owner_(owner), source_(source), target_(target), recordMapper_(recordMapper) {
  // A table without a record mapper has no records to carry over: it is not counted here, and Run
  // returns at once for it.
  if (recordMapper_) {
    if (const int32_t rc =
            source_->InternalGetRecordCountEx(krRecordCountScopeTable, total_, false))
      throw EkrServerEngineException(rc);
  }
}

// The target goes before the source, and both only if the node owns them. The root node does not
// until Adopt, as its cursors belong to the preparation up to then.
void TkrServerRestructureNode::BeforeDestruction() {
  if (ownsCursors_) {
    FreeQuietly(std::exchange(target_, nullptr));
    FreeQuietly(std::exchange(source_, nullptr));
  }
  TkrObject::BeforeDestruction();
}

// Lets go of the cursors without freeing them, for the container's failed constructor: the caller
// still holds them and frees them itself.
void TkrServerRestructureNode::DropCursors() {
  source_ = nullptr;
  target_ = nullptr;
}

// Reports totals for the whole task: the counts of the tables already done plus this one's.
// Written records move only at a commit, so with a finished table of 100 records and 30 read of
// the next, the report is 130 read and 100 written. True means the task is to stop; without a task
// it is false.
bool TkrServerRestructureNode::Progress(int32_t code) {
  const uint32_t read = owner_->BaseRecordsRead() + read_;
  const uint32_t written = owner_->BaseRecordsWritten() + committed_;
  owner_->SetCurrent(read, written);
  TkrServerRestructureTaskInfo* task = owner_->Owner();
  return task && task->UpdateProgress(read, written, code);
}

// Called for each record of the source. The outcome stays in code_, where Run picks it up after
// the iteration, and the result is true once that is an error.
bool TkrServerRestructureNode::CopyRecord(uint8_t* record) {
  ++read_;
  TkrServerBaseTable& table = *target_->Table();
  TkrServerTransaction* transaction = target_->Transaction();
  uint8_t* image = target_->RecordBuffer();
  code_ = target_->Guard([&]() -> int32_t {
    // The image is the target cursor's one record buffer, used again for each record. Without this
    // reset, a field that the mapper does not fill would keep the value of the record before.
    table.FieldsDescriptor->InitRecord(image);
    if (const int32_t rc = engine_->MapRecord(record, image)) return rc;
    if (TkrValidationsHandler* validations = target_->ValidationsHandler())
      validations->Validate(nullptr, image);
    table.InitRecRev(image);
    // RecordAdd sets refNr, and the index keys and full-text keys below refer to the record by it,
    // so the record has to be stored first.
    TkrRefNr refNr = 0;
    table.RecordEngine->RecordAdd(transaction, refNr, image);
    if (bulkBuilder_)
      if (const int32_t rc =
              bulkBuilder_->AddRecord(static_cast<int64_t>(refNr), image, transaction))
        return rc;
    if (TkrBaseFulltextCursorEngine* fulltext = target_->FulltextEngine())
      if (const int32_t rc = fulltext->UpdateRecordKeys(transaction, nullptr, 0, image, refNr))
        return rc;
    return 0;
  });
  // With 25 records the progress is told at 10 and 20; Run tells the rest. A record that failed
  // skips this, so its code is not replaced by the abort code.
  if (code_ == 0 && read_ % kProgressStep == 0 && Progress(0)) code_ = krRefuse(krErrTaskAborted);
  return code_ != 0;
}

// Copies one table in a single transaction. Each stage runs only while code_ is 0, so a failure
// falls through to the rollback, the last progress report and the cleanup, and is thrown at the
// very end for the container's Run to catch.
void TkrServerRestructureNode::Run() {
  if (!recordMapper_) return;
  code_ = 0;
  read_ = 0;
  committed_ = 0;
  TkrServerTransContext* context = target_->TransContext();
  rtl::Owned<TkrBaseRecordMapperEngine> engine;
  TkrTableMappingCursor sourceView(source_);
  TkrTableMappingCursor targetView(target_);
  code_ = source_->InternalSwitchToIndex("", -1, false);
  if (code_ == 0)
    code_ = source_->Guard([&] {
      engine =
          TkrBaseRecordMapperEngine::CreateForDescriptor(recordMapper_, &sourceView, &targetView);
    });
  engine_ = engine.get();
  if (code_ == 0) {
    code_ =
        context ? context->DoStartTransaction(false, false, true) : krRefuse(krErrInvalidHandle);
    // Says whether a rollback is still owed; it is cleared only by a successful commit or by the
    // rollback itself.
    transactionActive_ = code_ == 0;
  }
  if (code_ == 0) {
    rtl::Owned<TkrBaseBulkBuilder> bulkBuilder;
    code_ = target_->AcquireTableAccess(true, false);
    if (code_ == 0) {
      TkrServerTransaction* transaction = target_->Transaction();
      // A table without an indices engine leaves the builder null, and CopyRecord and the Finish
      // below then skip the keys.
      if (TkrBaseIndicesEngine* indices = target_->Table()->IndicesEngine.get())
        code_ = target_->Guard([&] { bulkBuilder = indices->CreateBulkBuilder(transaction); });
      bulkBuilder_ = bulkBuilder.get();
      if (code_ == 0) {
        code_ = source_->Guard([&]() -> int32_t {
          engine_->BeginMapping();
          source_->Path()->SetToBegin();
          // Fits the member function to the callback's form of an object pointer and a plain
          // function.
          struct TStep {
            TkrServerRestructureNode* node;
            static bool Call(void* object, void*, uint8_t* record, int64_t) {
              return static_cast<TStep*>(object)->node->CopyRecord(record);
            }
          } step{this};
          // Records are read into the source cursor's buffer and mapped into the target cursor's,
          // so the two images do not overwrite each other.
          source_->IterateRecords(source_->RecordBuffer(), false, {},
                                  TkrCursorRecordCallback{&step, &TStep::Call}, nullptr);
          // A failure in CopyRecord does not come back from the iteration itself, so it is fetched
          // from code_. For an empty table CopyRecord is not called and code_ is still 0.
          return code_ == krErrEof ? 0 : code_;
        });
      }
      // Must come before the commit, so that the index keys belong to the same transaction as the
      // records.
      if (code_ == 0 && bulkBuilder_) code_ = bulkBuilder_->Finish(transaction);
      if (code_ == 0) {
        // If EndMapping fails, the commit is skipped and transactionActive_ stays true, so the
        // block below rolls back. The table access is released on both branches, and before the
        // transaction ends.
        code_ = target_->Guard([&] { engine_->EndMapping(); });
        target_->ReleaseTableAccess();
        if (code_ == 0) code_ = context->DoCommit();
        if (code_ == 0) {
          // The records count as written all at once, now that the commit has succeeded.
          committed_ = read_;
          transactionActive_ = false;
        }
      } else {
        target_->ReleaseTableAccess();
      }
      bulkBuilder_ = nullptr;
      // Freed inside the transaction it was made for.
      bulkBuilder.reset();
    }
    if (code_ != 0 && transactionActive_) {
      // The rollback may report errors too; the thread's last error must remain the one that
      // caused it.
      KeepingThreadError([&] { context->DoRollback(); });
      transactionActive_ = false;
    }
  }
  // Cross-checks the copy: 120 records in the source and 119 in the target end in an error, even
  // though no single step failed. The commit is done by now, so a work table is not rolled back
  // but deleted by the container's Run instead of being swapped in.
  if (code_ == 0) {
    uint32_t sourceCount = 0, targetCount = 0;
    code_ = source_->InternalGetRecordCountEx(krRecordCountScopeTable, sourceCount, false);
    if (code_ == 0)
      code_ = target_->InternalGetRecordCountEx(krRecordCountScopeTable, targetCount, false);
    if (code_ == 0 && sourceCount != targetCount) code_ = krRefuse(krErrCorruptBlock);
  }
  // A table of fewer than 10 records never reaches the check in CopyRecord, so a request to stop
  // is also looked for here, once per table. The second call reports the final code.
  if (Progress(0)) code_ = krRefuse(krErrTaskAborted);
  Progress(code_);
  engine_ = nullptr;
  // The engine was created over the two views, which are declared after it and would be destroyed
  // first at the end of the scope, so it is freed here by hand.
  engine.reset();
  if (code_ != 0) throw EkrServerEngineException(code_);
}

// ---- TkrServerRestructureContainer ---------------------------------------------------------

TkrServerRestructureContainer::TkrServerRestructureContainer(TkrServerTableCursor* source,
                                                             TkrServerTableCursor* target,
                                                             TkrBaseTableMapperDescriptor* mapper) {
  try {
    // The task runs after the preparing call has returned and its mapper may be gone, so the
    // container works on its own clone. The nodes point into that clone, which is why they are
    // freed before it wherever both go.
    mapper_.reset(mapper->Clone());
    auto* root =
        rtl::Create<TkrServerRestructureNode>(this, source, target, mapper_->RecordMapper());
    // The caller keeps the two root cursors until Adopt, so that a failure before then does not
    // free them twice.
    root->SetOwnsCursors(false);
    nodes_.push_back(root);
    sourceDatabase_ = source->ServerDatabase();
    targetDatabase_ = target->ServerDatabase();
    source->RootTable()->GetPassword(password_);
    sourceName_ = RootNameOf(source);
    targetName_ = RootNameOf(target);
    TkrServerRootTable* work = target->RootTable();
    // Only a work table, which goes when the task fails, may have its blocks written before
    // the commit: a copy's target stays, and its rollback must leave it empty.
    if (sourceDatabase_ == targetDatabase_) flaggedWorkFiles_ = krMarkTaskWorkFiles(*work);
    AddNestedNodes("", mapper_.get());
  } catch (...) {
    // The flags come first because they are reached through the root node's target cursor, which
    // DropCursors takes away. The root cursors and the databases remain the caller's.
    ClearWorkFileFlags();
    sourceDatabase_ = nullptr;
    targetDatabase_ = nullptr;
    if (!nodes_.empty()) nodes_.front()->DropCursors();
    FreeNodes();
    mapper_.reset();
    throw;
  }
}

// The order matters: the flags need the target cursor, the work table can be deleted only after
// its cursors are closed, and the delete needs the database. If Adopt was never reached, nothing
// is deleted here, since the preparation's Undo does that.
void TkrServerRestructureContainer::BeforeDestruction() {
  ClearWorkFileFlags();
  FreeNodes();
  // A task freed without its run (its thread could not start) takes its work table along.
  if (ownsDatabases_ && !ran_ && sourceDatabase_ && sourceDatabase_ == targetDatabase_)
    sourceDatabase_->Guard([&] { return sourceDatabase_->DoTableDelete(targetName_, password_); });
  FreeDatabases();
  mapper_.reset();
  TkrObject::BeforeDestruction();
}

// Called once the task exists. A failure before this point leaves the cursors and databases to the
// preparation.
void TkrServerRestructureContainer::Adopt() {
  if (!nodes_.empty()) nodes_.front()->SetOwnsCursors(true);
  ownsDatabases_ = true;
}

uint32_t TkrServerRestructureContainer::Total() const {
  uint32_t total = 0;
  for (const TkrServerRestructureNode* node : nodes_) total += node->Total();
  return total;
}

// Walks the mapper's tree depth first, a table before the tables nested in it. With the source
// "orders", the nested table "items" gives the path ":items" and opens "orders:items"; a table
// "parts" inside it gives "orders:items:parts". The path, not the full name, is handed down,
// because the target's name is built from it too.
void TkrServerRestructureContainer::AddNestedNodes(const std::string& prefix,
                                                   TkrBaseTableMapperDescriptor* tableMapper) {
  for (int32_t i = 0; i < tableMapper->TableCount(); ++i) {
    TkrBaseTableMapperDescriptor* nested = tableMapper->TableMapper(i);
    const std::string path = prefix + ":" + nested->Name();
    const std::string sourceTable = sourceName_ + path;
    const std::string targetTable = krTaskNestedTargetName(targetName_, path, nested->TargetName());
    TkrServerTableCursor* source = nullptr;
    TkrServerTableCursor* target = nullptr;
    if (const int32_t rc =
            sourceDatabase_->DoTableOpen(source, sourceTable, password_, 0, krOpenReadOnly,
                                         krShareExclusive, false, sourceDatabase_->Timeout()))
      throw EkrServerEngineException(rc);
    // The records are written through this cursor.
    if (const int32_t rc =
            targetDatabase_->DoTableOpen(target, targetTable, password_, 0, krOpenReadWrite,
                                         krShareExclusive, false, targetDatabase_->Timeout())) {
      // No node holds the cursors yet, so until one is created each failure here has to free them
      // by hand.
      FreeQuietly(source);
      throw EkrServerEngineException(rc);
    }
    try {
      nodes_.push_back(
          rtl::Create<TkrServerRestructureNode>(this, source, target, nested->RecordMapper()));
    } catch (...) {
      FreeQuietly(target);
      FreeQuietly(source);
      throw;
    }
    AddNestedNodes(path, nested);
  }
}

// Frees from the last node to the first, so nested tables close before the root. A node leaves the
// list before it is freed, so one whose Free throws is not met again, and a second call finds
// nothing to do.
void TkrServerRestructureContainer::FreeNodes() {
  while (!nodes_.empty()) {
    TkrServerRestructureNode* node = nodes_.back();
    nodes_.pop_back();
    try {
      node->Free();
    } catch (...) {
    }
  }
}

// The members are cleared even when the databases are not owned. A pack or restructure has one
// database in both roles, which must be freed only once.
void TkrServerRestructureContainer::FreeDatabases() {
  TkrServerDatabase* target = std::exchange(targetDatabase_, nullptr);
  TkrServerDatabase* source = std::exchange(sourceDatabase_, nullptr);
  if (!ownsDatabases_) return;
  if (target != source) FreeQuietly(target);
  FreeQuietly(source);
}

// Has to run before FreeNodes, since without the root node's target cursor the files cannot be
// reached. The member is reset first, so later calls do nothing.
void TkrServerRestructureContainer::ClearWorkFileFlags() {
  if (!flaggedWorkFiles_) return;
  flaggedWorkFiles_ = false;
  if (nodes_.empty() || !nodes_.front()->Target()) return;
  for (auto& file : nodes_.front()->Target()->RootTable()->Files)
    if (file) file->Flags &= static_cast<uint8_t>(~krFileFlagNoFlushQueue);
}

void TkrServerRestructureContainer::CopyNamedStreams() {
  if (const int32_t rc =
          krCopyTaskStreams(*nodes_.front()->Source(), *nodes_.front()->Target(), false))
    throw EkrServerEngineException(rc);
}

// Renames the source to a backup name, then the work table to the source's name, then deletes the
// backup. If the second rename fails, the first is taken back and Run deletes the work table. The
// caller must have closed the cursors and must hold the folder's table padlock, which
// UniqueWorkTableName takes once more.
int32_t TkrServerRestructureContainer::SwapTables() {
  TkrServerDatabase& db = *sourceDatabase_;
  std::string backup;
  if (const int32_t rc = db.UniqueWorkTableName(sourceName_ + krBackupTableSuffix, backup))
    return rc;
  if (const int32_t rc = db.DoTableRename(sourceName_, backup, password_)) return rc;
  if (const int32_t rc = db.DoTableRename(targetName_, sourceName_, password_)) {
    KeepingThreadError([&] { db.DoTableRename(backup, sourceName_, password_); });
    return rc;
  }
  // The new table is already in place, so a backup that cannot be deleted does not make the task
  // fail.
  KeepingThreadError([&] { db.DoTableDelete(backup, password_); });
  return 0;
}

void TkrServerRestructureContainer::Run() {
  // Set before any work, so that BeforeDestruction leaves the work table to this method.
  ran_ = true;
  TkrServerRestructureTaskInfo* task = owner_;
  int32_t code = 0;
  try {
    CopyNamedStreams();
  } catch (...) {
    code = task->HandleCurrentException();
  }
  baseRead_ = 0;
  baseWritten_ = 0;
  // The first failure ends the loop; the tables after it are not run.
  for (size_t i = 0; code == 0 && i < nodes_.size(); ++i) {
    try {
      nodes_[i]->Run();
    } catch (...) {
      code = task->HandleCurrentException();
    }
    // The node's last progress report set the current counts, which now become the base for the
    // next one. A node without a record mapper reports nothing and so leaves the base as it was.
    baseRead_ = currentRead_;
    baseWritten_ = currentWritten_;
  }
  try {
    ClearWorkFileFlags();
    if (sourceDatabase_ == targetDatabase_) {
      TkrServerFolder& folder = *sourceDatabase_->Folder();
      // Held from the closing of the cursors through the swap or the delete, so that other holders
      // of the padlock do not see the folder between the two renames.
      TkrPadlockGuard guard(folder.TablePadlock);
      FreeNodes();
      // A cancellation that came after the last record still leaves the source as it was.
      if (code == 0 && task->CancelRequested()) code = krRefuse(krErrTaskAborted);
      if (code == 0) code = SwapTables();
      if (code != 0)
        KeepingThreadError([&] { sourceDatabase_->DoTableDelete(targetName_, password_); });
    } else {
      FreeNodes();
      targetDatabase_->Folder()->CloseInactiveTables();
    }
    // Comes after the block above, so the padlock, which lives in a folder reached through the
    // database, is released before the database is freed.
    FreeDatabases();
  } catch (...) {
    const int32_t failed = task->HandleCurrentException();
    // The earlier failure is the one reported; an error in the cleanup counts only if there was
    // none.
    if (code == 0) code = failed;
  }
  // The final report is made when tables and databases are already closed, with the code of the
  // whole task.
  task->UpdateProgress(baseRead_, baseWritten_, code);
}

// ---- TkrServerRestructureTaskInfo ----------------------------------------------------------

TkrServerRestructureTaskInfo::TkrServerRestructureTaskInfo(TkrAbstractSession* session,
                                                           TkrServerRestructureContainer* container)
    : TkrServerTaskInfo(session, container->Total(), NormalPriority), container_(container) {
  // Gives the nodes their way to the task, for progress and for requests to stop.
  container_->SetOwner(this);
}

void TkrServerRestructureTaskInfo::BeforeDestruction() {
  TkrServerTaskInfo::BeforeDestruction();
  if (TkrServerRestructureContainer* container = std::exchange(container_, nullptr)) {
    try {
      container->Free();
    } catch (...) {
      HandleCurrentException();
    }
  }
}

void TkrServerRestructureTaskInfo::Run() {
  // Signalled before the copying starts, so that a wait for the start does not last as long as the
  // task.
  StartEvent().SetEvent();
  if (container_) container_->Run();
  MarkFinished();
}

// ---- The database's table tasks ------------------------------------------------------------

int32_t TkrServerDatabase::UniqueWorkTableName(const std::string& baseName, std::string& name) {
  // The name is free only while the padlock is held, so a caller that goes on to create or rename
  // a table must hold it around this call as well.
  TkrPadlockGuard guard(folder_->TablePadlock);
  if (const int32_t rc = folder_->UniqueTableName(baseName, name)) return rc;
  // TableExists answers 0 for a table that exists. If the folder proposes "work" but a private
  // table has that name, "work1" is tried next, then "work2", until neither knows the name.
  for (int64_t n = 1; privateTables_->Contains(name) || folder_->TableExists(name) == 0; ++n)
    name = baseName + rtl::IntToStr(n);
  return 0;
}

namespace {

// What a preparation made, freed in reverse order unless the task took it over.
struct TkrTaskPreparation {
  // The database the request came to; it is not owned, and Undo does not free it.
  TkrServerDatabase* requester = nullptr;
  // The task database the source is read through; a pack or restructure also creates and opens its
  // work table in it.
  TkrServerDatabase* second = nullptr;
  // Used by a copy alone: the task database on the target's side.
  TkrServerDatabase* third = nullptr;
  TkrServerTableCursor* source = nullptr;
  TkrServerTableCursor* target = nullptr;
  // The table made for the task, and the database that deletes it when the task is not made.
  std::string madeTable;
  // Null until the table has really been created, so Undo never deletes a table that this
  // preparation did not make.
  TkrServerDatabase* madeIn = nullptr;
  std::string password;

  // The target cursor is closed before its table is deleted, and the table is deleted before the
  // third database goes, because for a copy that is the database which deletes it.
  void Undo() {
    KeepingThreadError([&] {
      FreeQuietly(std::exchange(target, nullptr));
      if (madeIn) madeIn->Guard([&] { return madeIn->DoTableDelete(madeTable, password); });
      FreeQuietly(std::exchange(third, nullptr));
      FreeQuietly(std::exchange(source, nullptr));
      FreeQuietly(std::exchange(second, nullptr));
    });
  }

  // The source table, read-only, in a task database of the requester's own; password is
  // then the one its root table is open with.
  int32_t OpenSource(const std::string& tableName, const std::string& tablePassword,
                     TkrShareMode shareMode) {
    if (const int32_t code = requester->OpenTaskDatabase(true, second)) return code;
    if (const int32_t code =
            second->DoTableOpen(source, tableName, tablePassword, 0, krOpenReadOnly, shareMode,
                                false, requester->Timeout()))
      return code;
    source->RootTable()->GetPassword(password);
    return 0;
  }

  // Creates the table name in `in` with a copy of the source's dictionary brought to the
  // current version; undone through owner.
  int32_t CreateFromSource(TkrServerDatabase* in, TkrServerDatabase* owner,
                           const std::string& name) {
    TkrServerRootTable* root = source->RootTable();
    // Validate works on a copy, so the dictionary that the open source table is using is not
    // changed.
    rtl::Owned<TkrServerDataDict> copy = rtl::MakeOwned<TkrServerDataDict>();
    copy->Assign(root->Dictionary.get());
    copy->Validate(true);
    if (const int32_t code =
            in->TableCreate(false, name, password, copy.get(), root->StorageKind, false))
      return code;
    // Recorded only after the creation succeeded. A pack creates through the task database but
    // undoes through the requester; a copy uses its third database for both.
    madeTable = name;
    madeIn = owner;
    return 0;
  }

  // The table made for the task, opened in `in` read-write and exclusive.
  int32_t OpenTarget(TkrServerDatabase* in) {
    return in->DoTableOpen(target, madeTable, password, 0, krOpenReadWrite, krShareExclusive, false,
                           requester->Timeout());
  }

  // The container and its task over the two cursors; on success they own the cursors and
  // the databases.
  int32_t MakeTask(TkrBaseTableMapperDescriptor* mapper, TkrServerTaskInfo*& task) {
    // If the container's constructor throws, it has already let go of the cursors. If the task
    // cannot be made, the container is freed here. Either way the preparation still owns
    // everything, and Undo frees it.
    TkrServerRestructureContainer* container =
        rtl::Create<TkrServerRestructureContainer>(source, target, mapper);
    TkrServerRestructureTaskInfo* made = nullptr;
    try {
      made = rtl::Create<TkrServerRestructureTaskInfo>(requester->Session(), container);
    } catch (...) {
      container->Free();
      throw;
    }
    // The databases (the copy's third one is the container's target database) and the
    // cursors are the container's from now on.
    container->Adopt();
    // Cleared so that Undo can no longer touch what the container now owns.
    second = nullptr;
    third = nullptr;
    source = nullptr;
    target = nullptr;
    madeIn = nullptr;
    task = made;
    return 0;
  }
};

}  // namespace

int32_t TkrServerDatabase::TablePack(const std::string& tableName, const std::string& password,
                                     TkrAbstractTaskInfo*& taskInfo) {
  taskInfo = nullptr;
  if (const int32_t rc = krCheckTableName(tableName, true, false)) return rc;
  return krRequestServerTask(*this, taskInfo, [&](TkrServerTaskInfo*& task) {
    return PrepareTablePack(tableName, password, task);
  });
}

// A pack is a restructure to the same layout: the records are written one by one into a new work
// table, which takes the source's place when the task ends.
int32_t TkrServerDatabase::PrepareTablePack(const std::string& tableName,
                                            const std::string& password,
                                            TkrServerTaskInfo*& taskInfo) {
  taskInfo = nullptr;
  if (const int32_t rc = RefuseWhenReadOnly()) return rc;
  // The extenders are asked before anything is opened or created, so a refusal leaves nothing to
  // undo.
  if (const int32_t rc = folder_->NotifyExtenders(eaTablePack, true, {tableName})) return rc;
  if (const int32_t rc = NotifyExtenders(eaTablePack, true, {tableName})) return rc;
  TkrTaskPreparation made;
  made.requester = this;
  const int32_t rc = Guard([&]() -> int32_t {
    if (const int32_t code = made.OpenSource(tableName, password, krShareExclusive)) return code;
    TkrServerRootTable* root = made.source->RootTable();
    // Covers the choice of the name as well as the creation, so that another holder of the padlock
    // cannot take the name in between.
    TkrPadlockGuard guard(folder_->TablePadlock);
    std::string workName;
    if (const int32_t code = UniqueWorkTableName(krPackWorkTableName, workName)) return code;
    if (const int32_t code = made.CreateFromSource(made.second, this, workName)) return code;
    if (const int32_t code = made.OpenTarget(made.second)) return code;
    rtl::Owned<TkrTableMapperDescriptor> mapper = rtl::MakeOwned<TkrTableMapperDescriptor>();
    // Both sides can be the source's dictionary because the work table was created from a copy of
    // it, with the same names.
    mapper->MapByName(root->Dictionary.get(), root->Dictionary.get(), dlaFail);
    return made.MakeTask(mapper.get(), taskInfo);
  });
  // Reached after the lambda has returned and its padlock guard is gone; Guard turns a raised
  // error into a code, so that case is undone too.
  if (rc != 0) made.Undo();
  return rc;
}

int32_t TkrServerDatabase::TableCopy(const std::string& tableName, const std::string& password,
                                     TkrAbstractDatabase* targetDatabase,
                                     TkrAbstractTaskInfo*& taskInfo) {
  taskInfo = nullptr;
  if (const int32_t rc = krCheckTableName(tableName, true, false)) return rc;
  // Null and a database of another class both fail the cast and are refused.
  auto* target = dynamic_cast<TkrServerDatabase*>(targetDatabase);
  if (!target) return krEnsureErrorText(krRefuse(krErrInvalidParameter));
  if (target->Session() != Session()) return krRefuse(krErrDifferentSessions);
  // The copy keeps the source's name, so within one folder it would collide with the source
  // itself.
  if (target->Folder() == folder_) return krRefuse(krErrSameTable);
  return krRequestServerTask(*this, taskInfo, [&](TkrServerTaskInfo*& task) {
    return PrepareTableCopy(tableName, password, target, task);
  });
}

int32_t TkrServerDatabase::PrepareTableCopy(const std::string& tableName,
                                            const std::string& password,
                                            TkrServerDatabase* targetDatabase,
                                            TkrServerTaskInfo*& taskInfo) {
  taskInfo = nullptr;
  // Only the target is written, so it is the target's open mode that counts; a read-only source
  // database does not prevent a copy.
  if (targetDatabase->OpenMode() == krOpenReadOnly) return krRefuse(krErrReadOnlyDatabase);
  if (const int32_t rc = NotifyExtenders(eaTableCopy, true,
                                         {tableName, static_cast<rtl::TObject*>(targetDatabase)}))
    return rc;
  TkrTaskPreparation made;
  made.requester = this;
  const int32_t rc = Guard([&]() -> int32_t {
    // The copy reads on a context of its own: the requester's context stays the requester's
    // thread's.
    if (const int32_t code = made.OpenSource(tableName, password, krShareShared)) return code;
    TkrServerRootTable* root = made.source->RootTable();
    if (const int32_t code = targetDatabase->OpenTaskDatabase(true, made.third)) return code;
    // The padlock of the target's folder, since that is where the table is created.
    TkrPadlockGuard guard(targetDatabase->Folder()->TablePadlock);
    if (const int32_t code = made.CreateFromSource(made.third, made.third, RootNameOf(made.source)))
      return code;
    if (const int32_t code = made.OpenTarget(made.third)) return code;
    rtl::Owned<TkrTableMapperDescriptor> mapper = rtl::MakeOwned<TkrTableMapperDescriptor>();
    mapper->MapByName(root->Dictionary.get(), made.target->RootTable()->Dictionary.get(), dlaFail);
    return made.MakeTask(mapper.get(), taskInfo);
  });
  if (rc != 0) made.Undo();
  return rc;
}

int32_t TkrServerDatabase::TableRestructure(const std::string& tableName,
                                            const std::string& password,
                                            TkrDataDictionary* newDictionary,
                                            TkrBaseTableMapperDescriptor* tableMapper,
                                            TkrAbstractTaskInfo*& taskInfo) {
  taskInfo = nullptr;
  if (const int32_t rc = krCheckTableName(tableName, true, false)) return rc;
  return krRequestServerTask(*this, taskInfo, [&](TkrServerTaskInfo*& task) {
    return StartTableRestructure(tableName, password, newDictionary, tableMapper, task);
  });
}

int32_t TkrServerDatabase::StartTableRestructure(const std::string& tableName,
                                                 const std::string& password,
                                                 TkrDataDictionary* newDictionary,
                                                 TkrBaseTableMapperDescriptor* tableMapper,
                                                 TkrServerTaskInfo*& taskInfo) {
  taskInfo = nullptr;
  std::string rootName, rest;
  krSplitAtCharSet(tableName, ":", rootName, rest);
  // Only a root table can be named: "orders:items" leaves "items" in rest and is refused. Nested
  // tables are restructured along with their root, through the table mappers nested in the given
  // one.
  if (!rest.empty() || !tableMapper) return krRefuse(krErrInvalidParameter);
  if (const int32_t rc = RefuseWhenReadOnly()) return rc;
  auto* dictionaryArg = static_cast<rtl::TObject*>(newDictionary);
  auto* mapperArg = static_cast<rtl::TObject*>(tableMapper);
  if (const int32_t rc =
          folder_->NotifyExtenders(eaTableRestructure, true, {tableName, dictionaryArg, mapperArg}))
    return rc;
  if (const int32_t rc =
          NotifyExtenders(eaTableRestructure, true, {tableName, dictionaryArg, mapperArg}))
    return rc;
  TkrTaskPreparation made;
  made.requester = this;
  const int32_t rc = Guard([&]() -> int32_t {
    if (const int32_t code = made.OpenSource(tableName, password, krShareExclusive)) return code;
    TkrServerRootTable* root = made.source->RootTable();
    // Block snapshots still held make the table count as open, even though the exclusive open
    // above succeeded.
    if (root->BlockSnapshotCount.load() > 0) return krRefuse(krErrTableIsOpen);
    TkrPadlockGuard guard(folder_->TablePadlock);
    std::string workName;
    if (const int32_t code = UniqueWorkTableName(krRestructureWorkTableName, workName)) return code;
    // The layout comes from the new dictionary, but password and storage kind are the source's, so
    // the table keeps both after the swap.
    if (const int32_t code = made.second->DoTableCreate(false, workName, made.password,
                                                        newDictionary, root->StorageKind))
      return code;
    // CreateFromSource is not used here, so the made table is noted by hand for OpenTarget and
    // Undo.
    made.madeTable = workName;
    made.madeIn = this;
    if (const int32_t code = made.OpenTarget(made.second)) return code;
    // The container clones the mapper, so the caller's own one is not needed once this returns.
    return made.MakeTask(tableMapper, taskInfo);
  });
  if (rc != 0) made.Undo();
  return rc;
}

}  // namespace kr
