#include <algorithm>
#include <cstring>
#include <vector>

#include "engine/dictionary/krsdIndexDescriptor.h"
#include "engine/server/krsrServerCursor.h"
#include "engine/server/krsrServerTable.h"
#include "engine/server/krsrServerTableCursorFrame.h"
#include "engine/server/krsrServerTaskRebuildIndex.h"
#include "engine/storage/krsrDataDictionary.h"
#include "engine/storage/krsrIndexEngineBase.h"
#include "platform/rtl/ByteCoding.h"

namespace kr {

namespace {

// The most indexes one table holds.
constexpr int32_t kMaxTableIndexes = 256;
// The dictionary level from which a table's indexes can be added and dropped.
constexpr int32_t kIndexChangeLevel = 3;

// The root table's dictionary stored again under "DICT" in the transaction, after every
// file of the table learnt the item IDs the change handed out (blocks of a new index are
// owned by its ID).
void StoreDictionary(TkrServerRootTable& root, TkrBaseTransaction* transaction) {
  root.Dictionary->MakeReadOnly();
  for (const rtl::Owned<TkrBaseFile>& file : root.Files)
    if (file) file->NextItemID = root.Dictionary->CurrentID();
  root.Dictionary->SaveToStreamEngine(*root.StreamEngine, transaction);
}

// The change of a table descriptor's indices by AddIndex, and its undo.
class TIndexAddition {
 public:
  TIndexAddition(TkrServerDataDict& dictionary, TkrBaseTableDescriptor& table)
      : dictionary_(dictionary), table_(table) {}

  // Adds a copy of the descriptor (and the indices descriptor when there is none), as the
  // default index when asked. Answers the new index's number.
  int32_t Apply(TkrIndexDescriptor* descriptor, bool asDefault) {
    dictionary_.MakeWritable();
    applied_ = true;
    TkrMainIndicesDescriptor* indices = table_.IndicesDescriptor();
    createdIndices_ = indices == nullptr;
    if (indices) oldDefault_ = indices->DefaultIndex();
    indices = table_.EnsureIndicesDescriptor();
    name_ = descriptor->Name();
    const int32_t number = indices->AddIndexFrom(descriptor)->Number();
    if (asDefault) indices->SetDefaultIndex(number);
    return number;
  }

  // The table descriptor as it was: the new index gone, the old default back, an indices
  // descriptor made for it removed; the dictionary read-only again.
  void Undo() {
    if (!applied_) return;
    applied_ = false;
    dictionary_.MakeWritable();
    try {
      if (TkrMainIndicesDescriptor* indices = table_.IndicesDescriptor()) {
        const int32_t number = indices->IndexNumberByName(name_);
        if (number >= 0) indices->RemoveIndex(number);
        if (createdIndices_ && indices->IndexCount() == 0)
          table_.RemoveIndicesDescriptor();
        else if (oldDefault_ >= 0 && oldDefault_ < indices->IndexCount())
          indices->SetDefaultIndex(oldDefault_);
      }
    } catch (...) {
      dictionary_.MakeReadOnly();
      throw;
    }
    dictionary_.MakeReadOnly();
  }

  void Keep() { applied_ = false; }

 private:
  TkrServerDataDict& dictionary_;
  TkrBaseTableDescriptor& table_;
  std::string name_;
  int32_t oldDefault_ = -1;
  bool createdIndices_ = false;
  bool applied_ = false;
};

// The whole BLOB, for BlobCopyFrom.
constexpr uint32_t kWholeBlob = 0xFFFFFFFF;

// Copies the BLOBs of the fields into the cursor's table, each in a transaction level of
// its own, and puts the new numbers into buffer. A BLOB that fails is set null (its level
// rolled back); stopAtFailure ends the copy there. Answers whether every BLOB was copied.
bool CopyRecordBlobs(TkrServerTableCursor& source, TkrServerTableCursor& into, uint8_t* buffer,
                     const std::vector<int32_t>& fields, bool stopAtFailure) {
  const TkrFieldsDescriptor& layout = *into.Table()->FieldsDescriptor;
  TkrServerTransContext& context = *into.TransContext();
  bool copiedAll = true;
  for (const int32_t field : fields) {
    const void* value = layout.GetFieldPtr(field, static_cast<const void*>(buffer));
    if (!value) continue;
    const int64_t sourceBlobNr = rtl::GetI64(static_cast<const uint8_t*>(value));
    int32_t rc = context.DoStartTransaction(false, false, false);
    if (rc == 0) {
      int64_t blobNr = 0;
      rc = into.AcquireTableAccess(true, false);
      if (rc == 0)
        rc = into.Guard([&] {
          return into.BlobCopyFrom(&source, field, sourceBlobNr, field, blobNr, kWholeBlob);
        });
      if (rc == 0) rc = into.Guard([&] { return context.DoCommit(); });
      if (rc == 0)
        layout.SetFieldData(field, buffer, &blobNr);
      else
        into.Guard([&] { return context.DoRollback(); });
    }
    if (rc == 0) continue;
    layout.SetFieldNull(field, buffer, true);
    copiedAll = false;
    if (stopAtFailure) break;
  }
  return copiedAll;
}

}  // namespace

int32_t TkrServerTableCursor::CheckIndexChangeAllowed() {
  if (readOnly_) return krEnsureErrorText(refusalCode_);
  if (const int32_t rc = CheckWriteAllowed()) return rc;
  // The rollback of a running transaction would take the index's blocks and the stored
  // dictionary back, but not the table's engines and dictionary in memory.
  if (Transaction()) return krRefuse(krErrTransactionActive);
  return 0;
}

int32_t TkrServerTableCursor::AddIndex(TkrIndexDescriptor* indexDescriptor, bool asDefault) {
  if (const int32_t rc = CheckIndexChangeAllowed()) return rc;
  TkrServerRootTable& root = *RootTable();
  TkrBaseTableDescriptor& table = *table_->Descriptor;
  if (root.Dictionary->Version() < kIndexChangeLevel) return krRefuse(krErrHigherTableLevel);
  if (!indexDescriptor || !table.CanAccept(indexDescriptor))
    return krRefuse(krErrInvalidIndexDescriptor);
  if (const TkrMainIndicesDescriptor* indices = table.IndicesDescriptor()) {
    if (indices->IndexNumberByName(indexDescriptor->Name()) >= 0) return krRefuse(krErrIndexExists);
    if (indices->IndexCount() >= kMaxTableIndexes) return krRefuse(krErrTooManyIndexes);
  }

  TkrCursorWriteFrame frame(*this, false);
  if (const int32_t rc = frame.Begin(true)) return rc;
  TIndexAddition addition(*root.Dictionary, table);
  const bool hadEngine = table_->IndicesEngine != nullptr;
  int32_t rc = Guard([&] {
    TkrBaseTransaction* transaction = Transaction();
    int32_t number = -1;
    try {
      number = addition.Apply(indexDescriptor, asDefault);
      StoreDictionary(root, transaction);
    } catch (...) {
      addition.Undo();
      throw;
    }
    if (hadEngine) {
      table_->IndicesEngine->AddIndex(transaction, number);
    } else {
      std::vector<TkrBlockAccess*> accesses;
      for (const rtl::Owned<TkrBlockAccess>& access : table_->BlockAccesses)
        accesses.push_back(access.get());
      table_->IndicesEngine = TkrBaseIndicesEngine::CreateForDescriptor(
          *table.IndicesDescriptor(), accesses, table_->RecordEngine.get(), transaction, true);
    }
    // Built whole: an unfinished rebuild of an index of that name no longer applies.
    krSetIndexRebuildUnfinished(*table_, transaction, indexDescriptor->Name(), false);
  });
  rc = frame.End(rc);
  if (rc == 0) return 0;
  // The files are back as they were; so is the table in memory: no descriptor of an index
  // whose keys were never (or only partly) stored stays behind.
  int32_t code = 0;
  std::string text;
  krGetThreadError(code, text);
  Guard([&] {
    if (!hadEngine) table_->IndicesEngine.reset();
    addition.Undo();
  });
  krStoreThreadError(code, std::move(text));
  return rc;
}

int32_t TkrServerTableCursor::DropIndex(const std::string& indexName, int32_t indexNumber) {
  if (const int32_t rc = CheckIndexChangeAllowed()) return rc;
  TkrServerRootTable& root = *RootTable();
  TkrBaseTableDescriptor& table = *table_->Descriptor;
  TkrMainIndicesDescriptor* indices = table.IndicesDescriptor();
  if (!indexName.empty()) indexNumber = indices ? indices->IndexNumberByName(indexName) : -1;
  if (root.Dictionary->Version() < kIndexChangeLevel) return krRefuse(krErrHigherTableLevel);
  if (!indices) return krRefuse(krErrTableNotIndexed);
  if (indexNumber < 0 || indexNumber >= indices->IndexCount())
    return krRefuse(krErrIndexDoesNotExist);
  TkrBaseIndicesEngine* engine = table_->IndicesEngine.get();
  // Another cursor walking the index would be left on a freed engine.
  if (engine && indexNumber < engine->NumberOfIndices()) {
    const TkrBaseIndexEngine* dropped = engine->IndexEngine(indexNumber);
    TkrPadlockGuard guard(table_->CursorPadlock);
    for (TkrTableCursorEntry* entry = table_->FirstCursor; entry; entry = entry->NextCursor) {
      const auto* other = dynamic_cast<TkrServerTableCursor*>(entry);
      if (other && other != this && other->ActiveIndex() == dropped)
        return krRefuse(krErrObjectInUse);
    }
  }

  TkrCursorWriteFrame frame(*this, false);
  if (const int32_t rc = frame.Begin(true)) return rc;
  int32_t rc = InternalSwitchToIndex("", -1, false);
  if (rc == 0)
    rc = Guard([&] {
      TkrBaseTransaction* transaction = Transaction();
      if (engine && indexNumber < engine->NumberOfIndices())
        krSetIndexRebuildUnfinished(*table_, transaction,
                                    engine->IndexEngine(indexNumber)->IndexName, false);
      root.Dictionary->MakeWritable();
      try {
        indices->RemoveIndex(indexNumber);
        if (engine) engine->DropIndex(transaction, indexNumber);
        if (indices->IndexCount() == 0) {
          table_->IndicesEngine.reset();
          table.RemoveIndicesDescriptor();
        }
        StoreDictionary(root, transaction);
      } catch (...) {
        root.Dictionary->MakeReadOnly();
        throw;
      }
    });
  rc = frame.End(rc);
  if (rc != 0) return rc;
  if (const TkrMainIndicesDescriptor* left = table.IndicesDescriptor())
    return InternalSwitchToIndex("", left->DefaultIndex(), false);
  return 0;
}

// ---- Record recovery -----------------------------------------------------------------------

bool TkrServerTableCursor::RecoverRecord(TkrServerTableCursor* source,
                                         TkrRecordRecoveryContext& context, const uint8_t* record) {
  TkrServerTableCursor* target = context.Target;
  TkrServerTableCursor* failed = context.Failed;
  const int32_t length = source ? source->table_->FieldsDescriptor->GetRecordLength() : -1;
  if (!source || !record || !target || !failed || context.Depth != 1 ||
      failed->TransContext() != target->TransContext() ||
      target->table_->FieldsDescriptor->GetRecordLength() != length ||
      failed->table_->FieldsDescriptor->GetRecordLength() != length) {
    context.Result = krRefuse(krErrInvalidParameter);
    return true;
  }
  TkrServerTransContext& transactions = *target->TransContext();
  context.Result = target->Guard([&] {
    // Into the target table, with every BLOB.
    if (const int32_t rc = transactions.DoStartTransaction(false, false, false)) return rc;
    context.Depth = 2;
    uint8_t* buffer = target->recordBuffer_;
    std::memcpy(buffer, record, static_cast<size_t>(length));
    int32_t rc = krErrBlobGeneral;
    if (CopyRecordBlobs(*source, *target, buffer, context.BlobFields, true))
      rc = target->Guard([&] { return target->InternalRecordInsert(0, krInsertValidate, buffer); });
    if (rc == 0) return 0;

    // Into the failed table, with the BLOBs that can be had.
    context.Depth = 1;
    if (const int32_t code = transactions.DoRollback()) return code;
    if (const int32_t code = transactions.DoStartTransaction(false, false, false)) return code;
    context.Depth = 2;
    buffer = failed->recordBuffer_;
    std::memcpy(buffer, record, static_cast<size_t>(length));
    CopyRecordBlobs(*source, *failed, buffer, context.BlobFields, false);
    return failed->Guard([&] { return failed->InternalRecordInsert(0, 0, buffer); });
  });
  if (context.Depth == 2) {
    context.Depth = 1;
    if (context.Result != 0) {
      target->Guard([&] { return transactions.DoRollback(); });
    } else if (const int32_t rc = target->Guard([&] { return transactions.DoCommit(); })) {
      target->Guard([&] { return transactions.DoRollback(); });
      context.Result = rc;
    }
  }
  return context.Result != 0;
}

TkrRecordCallback TkrServerTableCursor::RecoveryCallback(TkrRecordRecoveryContext& context) {
  return {&context, [](void* object, int32_t, uint8_t* record, TkrRefNr) {
            auto& recovery = *static_cast<TkrRecordRecoveryContext*>(object);
            return RecoverRecord(recovery.Source, recovery, record);
          }};
}

// ---- Record block scan ---------------------------------------------------------------------

int32_t TkrServerTableCursor::ScanRecordBlocks(TkrRecordBlockScan& scan, uint32_t blocks,
                                               std::vector<uint8_t>& records) {
  return Run([&]() -> int32_t {
    TkrBaseRecordEngine* engine = table_->RecordEngine.get();
    const TkrBaseRecordDescriptor* descriptor = table_->Descriptor->RecordDescriptor();
    if (!engine || !descriptor) return krRefuse(krErrInvalidParameter);
    const auto fileNumber = static_cast<size_t>(descriptor->FileNumber());
    const std::vector<rtl::Owned<TkrBaseFile>>& files = table_->RootTable->Files;
    if (fileNumber >= files.size() || !files[fileNumber]) return krRefuse(krErrInvalidParameter);
    struct TStep {
      TkrBaseFile& file;
      TkrBaseRecordEngine& engine;
      uint32_t owner;
      size_t length;
      TkrRecordBlockScan& scan;
      std::vector<uint8_t>& records;
    } step{*files[fileNumber],
           *engine,
           engine->DataBlockOwnerID(),
           static_cast<size_t>(table_->FieldsDescriptor->GetRecordLength()),
           scan,
           records};
    scan.BlockCount = step.file.PhysicalBlockCount();
    const TkrScanBlocksCallback visit = [](void* data, void*, uint32_t blockNumber,
                                           const uint8_t* block) -> int32_t {
      TStep& s = *static_cast<TStep*>(data);
      if (!block) {
        ++s.scan.Unreadable;
        return 0;
      }
      const int32_t owner = s.file.HeaderFactory ? s.file.HeaderFactory->BlockOwnerID(block) : 0;
      if (owner < 0 || static_cast<uint32_t>(owner) != s.owner) return 0;
      ++s.scan.Blocks;
      const size_t before = s.records.size();
      uint8_t* record = nullptr;
      s.engine.RecoverBlockRecords(block, blockNumber, record,
                                   {&s,
                                    [](void* object, int32_t, uint8_t* image, TkrRefNr) {
                                      TStep& t = *static_cast<TStep*>(object);
                                      t.records.insert(t.records.end(), image, image + t.length);
                                      return false;
                                    }},
                                   0);
      if (s.records.size() == before) ++s.scan.Unreadable;
      return 0;
    };
    step.file.ScanBlocks(nullptr, visit, &step, scan.NextBlock, blocks);
    scan.NextBlock = static_cast<uint32_t>(
        std::min<uint64_t>(uint64_t{scan.NextBlock} + blocks, scan.BlockCount));
    return 0;
  });
}

}  // namespace kr
