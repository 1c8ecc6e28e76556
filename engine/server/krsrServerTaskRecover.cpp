/*
 * Salvages the records of a damaged table into two newly made tables by scanning its file blocks
 * and sorting them by owner ID. StartTableRecover makes and opens the tables on a second database
 * and passes the cursors to a container, which a task then owns. The container keeps one node per
 * table, nested tables included, and a map from file number and owner ID to the node. Its Run
 * copies the streams, then scans and commits inside one transaction, with ScanStep handing each
 * readable block of a known owner to its node. Cursors and database change owner step by step, and
 * a handover that fails leaves them with the giver.
 */
#include "engine/server/krsrServerTaskRecover.h"

#include <algorithm>
#include <memory>

#include "engine/dictionary/krsdFieldsDescriptor.h"
#include "engine/dictionary/krsdIndexDescriptor.h"
#include "engine/dictionary/krsrBaseServerEngine.h"
#include "engine/foundation/krllExceptions.h"
#include "engine/mapping/krsdTableMapperDescriptor.h"
#include "engine/server/krsrServerDatabase.h"
#include "engine/server/krsrServerEngine.h"
#include "engine/server/krsrServerTable.h"
#include "engine/server/krsrServerTaskRebuildIndex.h"
#include "engine/server/krsrServerTasks.h"
#include "engine/storage/krsrBufferManager.h"
#include "engine/storage/krsrRecordEngineBase.h"
#include "engine/storage/krsrTimeoutHandling.h"
#include "platform/rtl/Streams.h"
#include "platform/rtl/SysUtils.h"

namespace kr {

namespace {

constexpr const char* kUnit = "krsrServerTaskRecover";

// Opens a table of the recovery on the database; a failure raises with its code.
TkrServerTableCursor* OpenTable(TkrServerDatabase& database, const std::string& name,
                                const std::string& password, TkrOpenMode openMode) {
  TkrServerTableCursor* cursor = nullptr;
  const int32_t rc = database.DoTableOpen(cursor, name, password, 0, openMode, krShareExclusive,
                                          false, database.Timeout());
  // Raising instead of returning lets AddNestedNodes, which has no result, unwind out of the
  // container's constructor.
  if (rc != 0) throw EkrServerEngineException(rc);
  return cursor;
}

// The failed table takes the records the recovered table refused, key violations first
// among them: its indexes (those of its nested tables too) take equal keys, so that a second
// record of one key never stops the recovery.
void AllowDuplicateKeys(TkrBaseTableDescriptor& table) {
  if (TkrMainIndicesDescriptor* indices = table.IndicesDescriptor())
    for (int32_t i = 0; i < indices->IndexCount(); ++i) indices->Index(i)->SetDuplicates(2);
  // Nested tables may hold nested tables themselves, so this recurses until a descriptor has none.
  if (TkrTablesDescriptor* nested = table.TablesDescriptor())
    for (int32_t i = 0; i < nested->TableCount(); ++i) AllowDuplicateKeys(*nested->Table(i));
}

// The caller's pointer is null before the free begins, so a raise in it leaves no dangling pointer
// behind. Null arrives here too, after ReleaseCursors or when an open failed, so SafeFree has to
// accept it.
void FreeCursor(TkrServerTableCursor*& cursor) {
  TkrAbstractServerObject::SafeFree(std::exchange(cursor, nullptr));
}

}  // namespace

// ---- TkrServerRecoverNode ------------------------------------------------------------------

TkrServerRecoverNode::TkrServerRecoverNode(TkrServerRecoverContainer* container,
                                           TkrServerTableCursor* source,
                                           TkrServerTableCursor* recovered,
                                           TkrServerTableCursor* failed)
    : container_(container), source_(source), recovered_(recovered), failed_(failed) {
  TkrServerBaseTable& table = *source->Table();
  // Owner ID and file number come from these two objects, and without them no block could be
  // assigned to this node.
  if (!table.RecordEngine || !table.Descriptor->RecordDescriptor())
    throw EkrServerEngineException(krErrInvalidParameter);
  ownerID_ = table.RecordEngine->DataBlockOwnerID();
  fileNumber_ = table.Descriptor->RecordDescriptor()->FileNumber();
  // The same call receives blobFields_, which RecoverBlock later passes to the record callback.
  if (!table.FieldsDescriptor->IsLayoutCompatible(recovered->Table()->FieldsDescriptor,
                                                  &blobFields_))
    throw EkrServerEngineException(krErrInvalidParameter);
  const uint32_t value = source->InternalAutoIncGet();
  for (TkrServerTableCursor* target : {recovered, failed}) {
    const int32_t rc = target->InternalAutoIncSet(value);
    // A target that does not support an auto-increment value is accepted. Any other code raises,
    // and as the destructor of an unfinished node does not run, the cursors stay with the caller.
    if (rc != 0 && rc != krErrCapabilityNotSupported) throw EkrServerEngineException(rc);
  }
}

TkrServerRecoverNode::~TkrServerRecoverNode() {
  // An exception leaving a destructor would end the process, so a failing free is swallowed.
  try {
    FreeCursor(failed_);
    FreeCursor(recovered_);
    FreeCursor(source_);
  } catch (...) {
  }
}

// With the pointers null the destructor frees nothing. The container needs this when its own
// construction fails after the root node was made.
void TkrServerRecoverNode::ReleaseCursors() {
  source_ = recovered_ = failed_ = nullptr;
}

// All nodes share one context, and blocks of different tables can follow each other in a file, so
// the cursors and BLOB fields are set anew for each block. Result is not reset here: it lasts for
// the whole scan.
bool TkrServerRecoverNode::RecoverBlock(TkrRecordRecoveryContext& context, const uint8_t* block,
                                        uint32_t blockNumber) {
  context.Source = source_;
  context.Target = recovered_;
  context.Failed = failed_;
  context.BlobFields = blobFields_;
  bool stopped = false;
  const int32_t rc = source_->Guard([&] {
    uint8_t* record = nullptr;
    stopped = source_->Table()->RecordEngine->RecoverBlockRecords(
        block, blockNumber, record, TkrServerTableCursor::RecoveryCallback(context), 0);
  });
  // A code already stored in Result wins over the one from Guard, so the first cause is what gets
  // reported.
  if (rc != 0 && context.Result == 0) context.Result = rc;
  return context.Result != 0 || stopped;
}

// ---- TkrServerRecoverContainer -------------------------------------------------------------

TkrServerRecoverContainer::TkrServerRecoverContainer(TkrServerTableCursor* source,
                                                     TkrServerTableCursor* recovered,
                                                     TkrServerTableCursor* failed) {
  // When the root node cannot be made, the cursors stay the caller's.
  nodes_.push_back(std::make_unique<TkrServerRecoverNode>(this, source, recovered, failed));
  // From here the root node owns the cursors and would free them on unwinding, so a failure has to
  // pass through the catch below.
  try {
    sourceRoot_ = source->RootTable();
    sourceDatabase_ = source->ServerDatabase();
    targetDatabase_ = recovered->ServerDatabase();
    // The destructor frees just one target database, so both targets must belong to the same one.
    RTL_ASSERT(kUnit, failed->ServerDatabase() == targetDatabase_);
    sourceRoot_->GetPassword(password_);
    source->GetRootTableName(sourceName_);
    recovered->GetRootTableName(recoveredName_);
    failed->GetRootTableName(failedName_);

    TkrTableMapperDescriptor mapper;
    mapper.MapByName(source->GetTableDescriptor(), recovered->GetTableDescriptor(), dlaFail);
    AddNestedNodes("", mapper);

    // Builds the lookup ScanStep uses. A node with file 0 and owner ID 5 makes ownerMap_[0] six
    // entries long, with the node in the last and null in each entry no other node claims.
    for (const std::unique_ptr<TkrServerRecoverNode>& node : nodes_) {
      const auto file = static_cast<size_t>(node->FileNumber());
      if (ownerMap_.size() <= file) ownerMap_.resize(file + 1);
      std::vector<TkrServerRecoverNode*>& owners = ownerMap_[file];
      if (owners.size() <= node->OwnerID()) owners.resize(node->OwnerID() + 1, nullptr);
      owners[node->OwnerID()] = node.get();
    }
    // files_ is as long as ownerMap_, so one file number indexes both. With nodes in files 0 and 2
    // alone, entry 1 stays null and ScanFiles skips it.
    files_.assign(ownerMap_.size(), nullptr);
    for (size_t i = 0; i < ownerMap_.size(); ++i)
      if (!ownerMap_[i].empty() && i < sourceRoot_->Files.size())
        files_[i] = sourceRoot_->Files[i].get();

    // Modified blocks of the new tables may go to their files before the commit.
    for (TkrServerTableCursor* target : {recovered, failed})
      krMarkTaskWorkFiles(*target->RootTable());
  } catch (...) {
    // The root cursors and the database stay the caller's.
    nodes_.front()->ReleaseCursors();
    // The nested nodes still own their cursors and free them here, while the caller keeps the
    // database alive. The container's destructor does not run after a raise, so the database is
    // not freed either.
    nodes_.clear();
    throw;
  }
}

TkrServerRecoverContainer::~TkrServerRecoverContainer() {
  try {
    // The order matters: the cursors must be gone before their tables can count as inactive, and
    // the folder is reached through the database, which therefore goes last.
    nodes_.clear();
    if (targetDatabase_) {
      targetDatabase_->Folder()->CloseInactiveTables();
      TkrAbstractServerObject::SafeFree(targetDatabase_);
    }
  } catch (...) {
  }
}

// The path grows by one ":name" per level. For a source "Orders" with nested "Lines" that itself
// holds "Notes", the paths are ":Lines" and ":Lines:Notes", and the second source opened is
// "Orders:Lines:Notes".
void TkrServerRecoverContainer::AddNestedNodes(const std::string& prefix,
                                               const TkrBaseTableMapperDescriptor& mapper) {
  for (int32_t i = 0; i < mapper.TableCount(); ++i) {
    const TkrBaseTableMapperDescriptor& nested = *mapper.TableMapper(i);
    const std::string path = prefix + ":" + nested.Name();
    auto targetPath = [&](const std::string& root) {
      return krTaskNestedTargetName(root, path, nested.TargetName());
    };
    TkrServerTableCursor* source = OpenTable(*sourceDatabase_, sourceName_ + path, password_, 0);
    TkrServerTableCursor* recovered = nullptr;
    TkrServerTableCursor* failed = nullptr;
    try {
      recovered = OpenTable(*targetDatabase_, targetPath(recoveredName_), password_, 2);
      failed = OpenTable(*targetDatabase_, targetPath(failedName_), password_, 2);
    } catch (...) {
      // A failed open raises before its result is assigned, so failed is still null here and needs
      // no free.
      FreeCursor(recovered);
      FreeCursor(source);
      throw;
    }
    try {
      // The node takes the cursors when its constructor completes; a raise inside it leaves all
      // three to the catch.
      nodes_.push_back(std::make_unique<TkrServerRecoverNode>(this, source, recovered, failed));
    } catch (...) {
      FreeCursor(failed);
      FreeCursor(recovered);
      FreeCursor(source);
      throw;
    }
    // The children come after their parent, so nodes_.front() stays the root node, which
    // CopyStreams and Run depend on.
    AddNestedNodes(path, nested);
  }
}

// Each file counts once, however many tables keep records in it. Whole files are counted because
// ScanStep also counts blocks that are unreadable or belong to no node.
uint32_t TkrServerRecoverContainer::TotalBlocks() {
  uint32_t total = 0;
  for (TkrBaseFile* file : files_)
    if (file) total += file->PhysicalBlockCount();
  return total;
}

void TkrServerRecoverContainer::CopyStreams() {
  // Whatever fails here, the records still matter more.
  try {
    krCopyTaskStreams(*nodes_.front()->Source(), *nodes_.front()->Recovered(), true);
  } catch (...) {
  }
}

// Callback of ScanBlocks, with the container passed as data. Answering 1 stops the scan and 0 goes
// on. A null block is one that could not be read: it counts as scanned but not as readable.
int32_t TkrServerRecoverContainer::ScanStep(void* data, void* /*context*/, uint32_t blockNumber,
                                            const uint8_t* block) {
  auto& self = *static_cast<TkrServerRecoverContainer*>(data);
  ++self.fileScanned_;
  bool stop = false;
  if (block) {
    ++self.fileReadable_;
    TkrBaseFile& file = *self.files_[static_cast<size_t>(self.fileNumber_)];
    const int32_t owner = file.HeaderFactory ? file.HeaderFactory->BlockOwnerID(block) : 0;
    const std::vector<TkrServerRecoverNode*>& owners =
        self.ownerMap_[static_cast<size_t>(self.fileNumber_)];
    // An owner that is negative, beyond the list or without a node belongs to none of the
    // recovered tables, and its block is passed over.
    if (owner >= 0 && static_cast<size_t>(owner) < owners.size())
      if (TkrServerRecoverNode* node = owners[static_cast<size_t>(owner)])
        stop = node->RecoverBlock(self.recovery_, block, blockNumber);
  }
  // Progress runs on across files: after a first file of 100 blocks, the 7th block of the next one
  // reports 107.
  self.currentScanned_ = self.baseScanned_ + self.fileScanned_;
  self.currentReadable_ = self.baseReadable_ + self.fileReadable_;
  // A true answer asks for an abort. The code goes into Result because ScanFiles reads the reason
  // from there.
  if (self.owner_ && self.owner_->UpdateProgress(self.currentScanned_, self.currentReadable_, 0)) {
    self.recovery_.Result = krErrTaskAborted;
    return 1;
  }
  return stop ? 1 : 0;
}

int32_t TkrServerRecoverContainer::ScanFiles(TkrServerTransContext& /*context*/) {
  recovery_.Depth = 1;
  recovery_.Result = 0;
  baseScanned_ = baseReadable_ = currentScanned_ = currentReadable_ = 0;
  for (size_t i = 0; i < files_.size(); ++i) {
    if (!files_[i]) continue;
    fileScanned_ = fileReadable_ = 0;
    fileNumber_ = static_cast<int32_t>(i);
    // A result other than 1 lets the scan go on with the next file. A stop without a code, when
    // the record engine asked for it, becomes krErrRecoveryFailed so that it cannot pass for
    // success.
    if (files_[i]->ScanBlocks(nullptr, &ScanStep, this) == 1)
      return recovery_.Result != 0 ? recovery_.Result : krErrRecoveryFailed;
    // The file's counts move into the base, since fileScanned_ and fileReadable_ start at 0 again
    // for the next file.
    baseScanned_ = currentScanned_ = baseScanned_ + fileScanned_;
    baseReadable_ = currentReadable_ = baseReadable_ + fileReadable_;
  }
  return 0;
}

int32_t TkrServerRecoverContainer::Run() {
  int32_t code = 0;
  CopyStreams();
  krTimeoutStart(krRecoverDeadline, true);
  {
    TkrTimeoutNesting nest;
    TkrServerTableCursor& recovered = *nodes_.front()->Recovered();
    TkrServerTransContext& context = *recovered.TransContext();
    code = context.DoStartTransaction(false, false, false);
    // When the transaction cannot start, nothing is scanned and its code is the result.
    if (code == 0) {
      try {
        code = ScanFiles(context);
      } catch (...) {
        // The exception becomes a code here so that the commit below still runs. Without a task as
        // owner, the recovered cursor translates it.
        code = owner_ ? owner_->HandleCurrentException() : recovered.HandleCurrentException();
      }
      // What was salvaged is kept, also when the scan failed.
      const int32_t committed = recovered.Guard([&] { return context.DoCommit(); });
      // An error of the scan takes precedence over one of the commit. A commit that answers 0 but
      // leaves a transaction open counts as a failure too.
      if (code == 0) {
        code = committed;
        if (committed == 0 && context.CurrentTransaction()) code = krErrNoErrorCode;
      }
      // Takes back the levels a failed commit left open. The limit of 1000 ends the loop should a
      // rollback answer 0 without removing its level.
      for (int levels = 0; context.CurrentTransaction() && levels < 1000; ++levels)
        if (recovered.Guard([&] { return context.DoRollback(); }) != 0) break;
    }
  }
  // How far the scan went, also when it stopped inside a file.
  if (owner_) owner_->UpdateProgress(currentScanned_, currentReadable_, code);
  return code;
}

// ---- TkrServerRecoverTaskInfo --------------------------------------------------------------

TkrServerRecoverTaskInfo::TkrServerRecoverTaskInfo(TkrServerRecoverContainer* container,
                                                   uint32_t total)
    : TkrServerTaskInfo(container->Database()->Session(), total, NormalPriority),
      container_(container) {}

// Until this call the task frees nothing, so a raise while the task is being created leaves the
// container with its creator.
void TkrServerRecoverTaskInfo::AdoptContainer() {
  owned_ = true;
  container_->SetOwner(this);
}

void TkrServerRecoverTaskInfo::BeforeDestruction() {
  // This has to come first: it waits for the run, which works on the container until its end.
  TkrServerTaskInfo::BeforeDestruction();
  if (owned_) delete std::exchange(container_, nullptr);
}

void TkrServerRecoverTaskInfo::Run() {
  // On a task thread the thread holds the running mark until it no longer touches the task;
  // a run called directly holds it itself.
  const bool markedByThread = ThreadRunning();
  if (!markedByThread) SetThreadRunning(true);
  // Signalled before the work, so it tells a waiting thread that the run has begun, not that it is
  // done.
  StartEvent().SetEvent();
  try {
    // The code answered here can be dropped, because the container has already reported it through
    // UpdateProgress.
    if (container_) container_->Run();
  } catch (...) {
    // No exception may leave the run of a thread, so it ends as the task's code.
    UpdateProgress(0, 0, HandleCurrentException());
  }
  // The finish is marked while the running mark is still set, so a task is never seen as neither
  // running nor finished at its end.
  MarkFinished();
  if (!markedByThread) SetThreadRunning(false);
}

// ---- The database's recovery ---------------------------------------------------------------

int32_t TkrServerDatabase::StartTableRecover(const std::string& tableName,
                                             const std::string& password,
                                             TkrServerTaskInfo*& taskInfo) {
  taskInfo = nullptr;
  // A colon addresses a nested table. Recovery takes the root table, and its nested tables come
  // along through AddNestedNodes.
  if (tableName.find(':') != std::string::npos) return krRefuse(krErrInvalidParameter);
  if (const int32_t rc = RefuseWhenReadOnly()) return rc;
  // Extenders are asked before the second database and the new tables exist, so a refusal leaves
  // nothing to clean up.
  if (const int32_t rc = NotifyExtenders(eaTableRecover, true, {tableName})) return rc;
  TkrServerDatabase* second = nullptr;
  if (const int32_t rc = OpenTaskDatabase(true, second)) return rc;

  TkrServerTableCursor* source = nullptr;
  TkrServerTableCursor* recovered = nullptr;
  TkrServerTableCursor* failed = nullptr;
  bool recoveredMade = false;
  bool failedMade = false;
  std::string tablePassword;
  const std::string recoveredName = tableName + krRecoveredTableSuffix;
  const std::string failedName = tableName + krFailedTableSuffix;
  int32_t rc = second->DoTableOpen(source, tableName, password, 0, krOpenReadOnly, krShareExclusive,
                                   false, Timeout());
  if (rc == 0)
    rc = Guard([&]() -> int32_t {
      TkrServerRootTable& root = *source->RootTable();
      root.GetPassword(tablePassword);
      // Checked before either target is made: a table with block snapshots outstanding is treated
      // as open.
      if (root.BlockSnapshotCount.load() > 0) return krRefuse(krErrTableIsOpen);
      // The new tables take a copy: an extender told of their creation may change it.
      auto dictionary = rtl::MakeOwned<TkrServerDataDict>();
      dictionary->Assign(source->GetDictionary());
      {
        // Held across creating and opening both tables, so that no other thread taking this
        // padlock gets in between a creation and its exclusive open.
        TkrPadlockGuard guard(folder_->TablePadlock);
        if (const int32_t code = second->DoTableCreate(true, recoveredName, tablePassword,
                                                       dictionary.get(), root.StorageKind))
          return code;
        // Set after the creation succeeded, so the cleanup deletes no table this call did not
        // make.
        recoveredMade = true;
        if (const int32_t code =
                second->DoTableOpen(recovered, recoveredName, tablePassword, 0, krOpenReadWrite,
                                    krShareExclusive, false, Timeout()))
          return code;
        // Starts again from the source's dictionary, as the first creation may have changed the
        // copy. The duplicates are allowed after that, so the recovered table keeps its key rules
        // and the failed table alone is loosened.
        dictionary->Assign(source->GetDictionary());
        AllowDuplicateKeys(*dictionary);
        if (const int32_t code = second->DoTableCreate(true, failedName, tablePassword,
                                                       dictionary.get(), root.StorageKind))
          return code;
        failedMade = true;
        if (const int32_t code =
                second->DoTableOpen(failed, failedName, tablePassword, 0, krOpenReadWrite,
                                    krShareExclusive, false, Timeout()))
          return code;
      }
      // The task joins the session's list outside the folder's locks: the session's close
      // shuts its task list down first and frees the tasks, with their tables, afterwards.
      auto container = std::make_unique<TkrServerRecoverContainer>(source, recovered, failed);
      // The container holds the cursors and the second database from here on.
      source = recovered = failed = nullptr;
      // If creating the task raises, the unique_ptr frees the container with its cursors and
      // database. Were these pointers not null, the cleanup below would free them a second time.
      second = nullptr;
      TkrServerRecoverTaskInfo* task =
          rtl::Create<TkrServerRecoverTaskInfo>(container.get(), container->TotalBlocks());
      // The task becomes owner and the unique_ptr lets go directly afterwards, with no failing
      // step between them.
      task->AdoptContainer();
      container.release();
      taskInfo = task;
      return 0;
    });
  // taskInfo is set as the last step, so a value here means that the task owns everything and the
  // cleanup must not run.
  if (taskInfo) return rc;
  // The cursors hold the new tables open exclusively, so they go before the deletions, and the
  // second database goes after its cursors. The deletions then run on this database.
  Guard([&] {
    TkrAbstractServerObject::SafeFree(failed);
    TkrAbstractServerObject::SafeFree(recovered);
    TkrAbstractServerObject::SafeFree(source);
    TkrAbstractServerObject::SafeFree(second);
  });
  // Tables made for a recovery that does not run go again.
  if (failedMade) Guard([&] { return DoTableDelete(failedName, tablePassword); });
  // The results of the deletions are dropped; the caller gets the code that stopped the recovery.
  if (recoveredMade) Guard([&] { return DoTableDelete(recoveredName, tablePassword); });
  return rc;
}

// Checks the name first, then leaves it to krRequestServerTask to call StartTableRecover, which
// makes the task. taskInfo is null whenever the name is refused.
int32_t TkrServerDatabase::TableRecover(const std::string& tableName, const std::string& password,
                                        TkrAbstractTaskInfo*& taskInfo) {
  taskInfo = nullptr;
  if (const int32_t rc = krCheckTableName(tableName, true, false)) return rc;
  return krRequestServerTask(*this, taskInfo, [&](TkrServerTaskInfo*& task) {
    return StartTableRecover(tableName, password, task);
  });
}

}  // namespace kr
