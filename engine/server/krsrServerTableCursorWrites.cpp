// The table cursor's record writes: insert, batch insert, modify, delete, delete-all,
// record copy and the auto-increment operations, with their transaction frame, the intent
// lock and the extender notification through the referential-integrity engine.
#include <algorithm>
#include <cstring>
#include <span>
#include <vector>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "engine/foundation/krllExceptions.h"
#include "engine/server/krsrBatchAppendReader.h"
#include "engine/server/krsrServerCursor.h"
#include "engine/server/krsrServerRecordsDelete.h"
#include "engine/server/krsrServerTableCursorFrame.h"
#include "engine/storage/krseRecordEngineStatic.h"
#include "engine/storage/krsrIndexKeyDeletes.h"
#include "engine/storage/krsrKeyBatchScratch.h"
#include "engine/storage/krsrTimeoutHandling.h"
#include "platform/rtl/ByteCoding.h"

namespace kr {

namespace {

// A failure's code with the thread's text for it (the code's own text when the thread
// holds another code or none: an exception raised with a code alone, such as the
// deadline's, leaves its text empty, and a text extended with tags would then hide it).
std::string FailureText(int32_t code) {
  int32_t stored = 0;
  std::string text;
  krGetThreadError(stored, text);
  return stored == code && !text.empty() ? text : krErrorCodeText(code);
}

// Delete-all checks the operation deadline after its first record and then after every
// 500th; the batch insert every 100 records.
constexpr uint32_t kDeleteAllCheckEvery = 500;
constexpr int32_t kBatchCheckEvery = 100;

// The auto-increment value a record holds (0 when the field is null).
uint32_t AutoIncValue(const TkrFieldsDescriptor& fields, const uint8_t* record, int32_t field) {
  const auto* value = static_cast<const uint8_t*>(fields.GetFieldPtr(field, record));
  return value ? rtl::GetU32(value) : 0;
}

void SetAutoIncValue(const TkrFieldsDescriptor& fields, uint8_t* record, int32_t field,
                     uint32_t value) {
  fields.SetFieldNull(field, record, false);
  rtl::PutU32(static_cast<uint8_t*>(fields.GetFieldPtr(field, record)), value);
}

void SetBlobNumber(const TkrFieldsDescriptor& fields, uint8_t* record, int32_t field,
                   TkrBlobNr blobNr) {
  fields.SetFieldNull(field, record, false);
  rtl::PutU64(static_cast<uint8_t*>(fields.GetFieldPtr(field, record)), blobNr);
}

TkrBlobNr BlobNumber(const TkrFieldsDescriptor& fields, const uint8_t* record, int32_t field) {
  const auto* value = static_cast<const uint8_t*>(fields.GetFieldPtr(field, record));
  return value ? rtl::GetU64(value) : 0;
}

// The bytes of a batch's images that storing them may rewrite, kept as sent: a batch that
// fails puts them back, so that its caller gets its images as they came. Only the parts a
// store writes are kept (the null flags, BLOB numbers, defaults, auto-increment value and
// record revision); the whole image where an extender sees it before it is stored.
class TSentImageBytes {
 public:
  struct TPart {
    uint32_t offset;
    uint32_t length;
  };

  // The parts of the images of fields (recordLength bytes each) a store may write.
  static std::vector<TPart> Parts(const TkrFieldsDescriptor& fields, size_t recordLength,
                                  std::span<const int32_t> blobFields,
                                  const TkrDefaultValueHandler* defaults, int32_t autoIncField,
                                  int32_t recRevField, bool whole) {
    const auto length = static_cast<uint32_t>(recordLength);
    if (whole) return {{0, length}};
    std::vector<TPart> parts;
    const auto add = [&](int32_t offset, int32_t size) {
      const auto from = static_cast<uint32_t>(std::clamp<int32_t>(offset, 0, length));
      const auto to =
          static_cast<uint32_t>(std::clamp<int64_t>(int64_t{offset} + size, from, length));
      if (to > from) parts.push_back({from, to - from});
    };
    add(fields.GetNullMapOffset(), static_cast<int32_t>(length));
    for (int32_t i = 0; i < fields.FieldCount(); ++i)
      if (std::find(blobFields.begin(), blobFields.end(), i) != blobFields.end() ||
          (defaults && defaults->EngineOfField(i)) || i == autoIncField || i == recRevField)
        add(fields.Field(i)->fdOffset(), fields.Field(i)->fdLength());
    std::sort(parts.begin(), parts.end(),
              [](const TPart& a, const TPart& b) { return a.offset < b.offset; });
    std::vector<TPart> joined;
    for (const TPart& part : parts) {
      if (!joined.empty() && part.offset <= joined.back().offset + joined.back().length) {
        TPart& last = joined.back();
        last.length = std::max(last.length, part.offset + part.length - last.offset);
      } else {
        joined.push_back(part);
      }
    }
    return joined;
  }

  explicit TSentImageBytes(std::vector<TPart> parts) : parts_(std::move(parts)) {
    for (const TPart& part : parts_) width_ += part.length;
  }

  // Images are kept in the order of the batch, each once: index is the image's entry.
  void Keep(int32_t index, uint8_t* image) {
    if (index != static_cast<int32_t>(places_.size())) return;
    places_.push_back(image);
    for (const TPart& part : parts_)
      bytes_.insert(bytes_.end(), image + part.offset, image + part.offset + part.length);
  }
  void PutBack() const {
    const uint8_t* from = bytes_.data();
    for (uint8_t* image : places_)
      for (const TPart& part : parts_) {
        std::memcpy(image + part.offset, from, part.length);
        from += part.length;
      }
  }
  void Reserve(size_t images) {
    places_.reserve(images);
    bytes_.reserve(images * width_);
  }
  // Once the batch has its answer: the kept bytes and their memory go.
  void Release() {
    std::vector<uint8_t*>().swap(places_);
    std::vector<uint8_t>().swap(bytes_);
  }

 private:
  std::vector<TPart> parts_;
  size_t width_ = 0;
  std::vector<uint8_t*> places_;
  std::vector<uint8_t> bytes_;
};

// The delete of the record the cursor stands on, whose stored image is given: the
// notifications, the keys, the full text, the record and its BLOBs. A failure after the
// record's keys went marks the transaction corrupted.
int32_t DeleteStoredRecord(TkrServerTableCursor& cursor, uint8_t* stored) {
  TkrServerTransaction* transaction = cursor.Transaction();
  TkrServerBaseTable& table = *cursor.Table();
  TkrBaseIndexPath& path = *cursor.Path();
  const int64_t ref = path.RefNr;
  const auto refNr = static_cast<TkrRefNr>(ref);
  if (const int32_t code = cursor.NotifyExtenders(eaRecordDelete, true, {stored, ref})) return code;
  if (table.IndicesEngine)
    if (const int32_t code = table.IndicesEngine->DeleteRecordKeys(transaction, stored, ref, &path))
      return code;
  auto corrupt = [&](int32_t code) {
    if (code != 0 && transaction) transaction->MarkCorrupted();
    return code;
  };
  if (TkrBaseFulltextCursorEngine* fulltext = cursor.FulltextEngine())
    if (const int32_t code = cursor.Guard(
            [&] { return fulltext->UpdateRecordKeys(transaction, stored, refNr, nullptr, 0); }))
      return corrupt(code);
  table.RecordEngine->RecordDelete(transaction, refNr);
  if (!cursor.ActiveIndex()) path.MarkDeleted();
  int32_t code = cursor.NotifyExtenders(eaRecordDelete, false, {stored, ref});
  if (code == 0) code = cursor.BlobHandler()->RecordDeleting(transaction, stored);
  return corrupt(code);
}

}  // namespace

// ---- The write frame -----------------------------------------------------------------------

bool TkrCursorWriteFrame::NeedsImplicit(bool always) const {
  return always || !cursor_.Transaction() || cursor_.NestedTransactionsForced();
}

int32_t TkrCursorWriteFrame::Begin(bool implicit) {
  TkrServerTransContext* context = cursor_.TransContext();
  if (!context) return krRefuse(krErrInvalidHandle);
  if (implicit) {
    if (const int32_t rc = context->DoStartTransaction(false, false, true)) return rc;
    implicit_ = true;
  }
  const int32_t rc = cursor_.AcquireTableAccess(true, false);
  if (rc != 0) Undo();
  return rc;
}

int32_t TkrCursorWriteFrame::End(int32_t rc) {
  if (rc == 0 && implicit_) {
    rc = cursor_.Guard([&] { return cursor_.TransContext()->DoCommit(); });
    if (rc == 0) implicit_ = false;
  }
  if (rc != 0) Undo();
  return rc;
}

void TkrCursorWriteFrame::Undo() {
  int32_t code = 0;
  std::string text;
  krGetThreadError(code, text);
  if (implicit_) {
    implicit_ = false;
    cursor_.Guard([&] { return cursor_.TransContext()->DoRollback(); });
  } else if (corruptOnFailure_) {
    if (TkrServerTransaction* transaction = cursor_.Transaction()) transaction->MarkCorrupted();
  }
  krStoreThreadError(code, std::move(text));
}

// ---- Notifications and the intent lock -----------------------------------------------------

int32_t TkrServerTableCursor::NotifyExtenders(TkrExtenderAction action, bool before,
                                              TkrExtenderArgs args) {
  if (refIntegrityEngine_) {
    krTimeoutNestEnter();
    const int32_t rc =
        Guard([&] { return refIntegrityEngine_->NotifyAction(action, before, args); });
    krTimeoutNestLeave();
    if (rc != 0) return rc;
  }
  return TkrServerBaseCursor::NotifyExtenders(action, before, args);
}

TkrLockResult TkrServerTableCursor::AcquireIntentLock(bool noWait) {
  if (shareMode_ == krShareExclusive) return lrGrantedNew;
  LockFailureReason().Clear();
  return table_->LockContainer->AcquireRecordLock(Transaction(), this, privateLockID_, noWait,
                                                  &LockFailureReason());
}

void TkrServerTableCursor::ReleaseIntentLock(TkrLockResult result) {
  if (shareMode_ == krShareExclusive || result != lrGrantedNew) return;
  table_->LockContainer->ReleaseRecordLock(this, nullptr, privateLockID_);
}

// ---- Insert --------------------------------------------------------------------------------

int32_t TkrServerTableCursor::InternalRecordInsert(uint8_t lockType, uint8_t insertOptions,
                                                   void* buffer) {
  if (ReadOnly()) return krEnsureErrorText(RefusalCode());
  if (!buffer) return krRefuse(krErrInvalidParameter);
  auto* record = static_cast<uint8_t*>(buffer);
  const TkrFieldsDescriptor& fields = *table_->FieldsDescriptor;
  if (const int32_t rc = CheckWriteAllowed()) return rc;
  const TkrLockResult intent = AcquireIntentLock(false);
  if (!krLockGranted(intent)) return LockErrorReport(krErrFileLocked);

  TkrCursorWriteFrame frame(*this, false);
  bool autoIncAssigned = false;
  int32_t rc = frame.Begin(frame.NeedsImplicit(blobHandler_->HasCachedChanges()));
  if (rc == 0) {
    rtl::Owned<TkrBaseIndexPath> saved = path_->Clone();
    rc = Guard([&]() -> int32_t {
      TkrServerTransaction* transaction = Transaction();
      if ((insertOptions & krInsertSetDefault) && DefaultValueHandler())
        DefaultValueHandler()->FillOnInsert(record);
      uint32_t autoInc = 0;
      const int32_t autoIncField = table_->AutoIncField;
      if ((insertOptions & krInsertSetAutoInc) && autoIncField >= 0 && table_->AutoIncEngine &&
          AutoIncValue(fields, record, autoIncField) == 0) {
        autoInc = table_->AutoIncEngine->AutoIncNext(transaction);
        SetAutoIncValue(fields, record, autoIncField, autoInc);
        autoIncAssigned = true;
      }
      if (const int32_t code = blobHandler_->RecordInserting(transaction, record)) return code;
      if (const int32_t code = NotifyExtenders(
              eaRecordInsert, true, {static_cast<int32_t>(lockType), record, int64_t{0}}))
        return code;
      table_->InitRecRev(record);
      if ((insertOptions & krInsertValidate) && ValidationsHandler())
        ValidationsHandler()->Validate(nullptr, record);
      if (lockType != 0)
        if (const int32_t code = RecordVisible(record, 0)) return code;

      TkrRefNr refNr = 0;
      table_->RecordEngine->RecordAdd(transaction, refNr, record);
      const auto ref = static_cast<int64_t>(refNr);
      // The keys and the full text; without an implicit transaction a failure takes the
      // record (and its keys) out again by itself.
      bool keysIn = false;
      bool fulltextRan = false;
      const int32_t stored = Guard([&]() -> int32_t {
        if (table_->IndicesEngine) {
          if (const int32_t code =
                  table_->IndicesEngine->InsertRecordKeys(transaction, record, ref, path_.get()))
            return code;
          keysIn = true;
        }
        if (!activeIndex_) path_->SetToRecord(nullptr, ref);
        if (fulltextEngine_) {
          fulltextRan = true;
          return fulltextEngine_->UpdateRecordKeys(transaction, nullptr, 0, record, refNr);
        }
        return 0;
      });
      if (stored != 0) {
        if (!frame.Implicit()) {
          const std::string text = FailureText(stored);
          Guard([&] {
            if (keysIn) table_->IndicesEngine->DeleteRecordKeys(transaction, record, ref, nullptr);
            table_->RecordEngine->RecordDelete(transaction, refNr);
            if (autoIncAssigned) AutoIncSetUnlocked(autoInc - 1);
          });
          // The full text may be changed in part and cannot be taken back here: the
          // transaction can only end in a rollback.
          if (fulltextRan && transaction) transaction->MarkCorrupted();
          krSetThreadError(stored, text);
        }
        return stored;
      }
      if (lockType != 0) {
        LockFailureReason().Clear();
        const bool locked =
            path_->IsOnKey() &&
            krLockGranted(table_->LockContainer->AcquireRecordLock(
                transaction, this, static_cast<uint64_t>(ref), true, &LockFailureReason()));
        if (!locked) {
          if (transaction) transaction->MarkCorrupted();
          return LockErrorReport(krErrRecordLockFailed);
        }
      }
      if (const int32_t code = NotifyExtenders(eaRecordInsert, false,
                                               {static_cast<int32_t>(lockType), record, ref})) {
        if (transaction) transaction->MarkCorrupted();
        return code;
      }
      return 0;
    });
    rc = frame.End(rc);
    if (rc == 0)
      ClampPathToRange();
    else
      path_->Assign(*saved);
  }
  if (rc != 0 && autoIncAssigned) fields.SetFieldNull(table_->AutoIncField, record, true);
  ReleaseIntentLock(intent);
  return rc;
}

// ---- Batch insert --------------------------------------------------------------------------

namespace {

// A batch of this many entries or more leaves its working memory (record and key lists, the
// keys' sort: about 100 bytes an entry, over 12 MiB here) with the allocator; its pages go
// back to the system afterwards, so that the next batch, the commit and the cache's growth
// do not stack on memory that only waits to be reused. (Giving them back walks the
// allocator's free memory: tens of milliseconds, which only a batch this large repays.)
constexpr int32_t kLargeBatchEntries = 131072;

// The calling thread's memory for its batches' keys, kept from one batch to the next so
// that each batch reuses the pages the one before it touched; given back with the rest of a
// large batch's working memory, and when the thread ends.
TkrKeyBatchScratch& ThreadKeyScratch() {
  thread_local TkrKeyBatchScratch scratch;
  return scratch;
}

void ReleaseFreeHeap() {
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

}  // namespace

int32_t TkrServerTableCursor::InternalRecordInsertBatch(TkrCustomMemoryStream& stream) {
  if (ReadOnly()) return krEnsureErrorText(RefusalCode());
  // A stream that points outside itself is refused before anything is locked or stored;
  // a running transaction stays as it was.
  const TkrFieldsDescriptor& fields = *table_->FieldsDescriptor;
  TkrBatchAppendReader reader(static_cast<uint8_t*>(stream.Memory()),
                              static_cast<uint64_t>(std::max<int64_t>(stream.Size(), 0)), fields,
                              table_->BlobFields);
  if (const int32_t rc = reader.ReadHeader()) return rc;
  if (const int32_t rc = reader.CheckAll()) return rc;
  if (const int32_t rc = CheckWriteAllowed()) return rc;
  const TkrLockResult intent = AcquireIntentLock(false);
  if (!krLockGranted(intent)) return LockErrorReport(krErrFileLocked);

  // The keys of the batch may go into the indices after all its records are stored, index
  // by index in key order: each key then meets the index blocks the one before it reached,
  // which a batch of keys spread over a large index needs far fewer block accesses for.
  // Only where nothing between storing a record and adding its keys looks at the indices
  // (no extender, referential integrity, full-text index, or validation beyond the record's
  // own values). The batch then runs as a transaction of its own (a nested level inside a
  // running transaction): a failure undoes all of it, and the batch is stored again record
  // by record, so that its answer names the entry it always names.
  const bool validates = ValidationsHandler() && !ValidationsHandler()->ChecksRecordsOnly();
  const bool keysLater = table_->IndicesEngine && table_->IndicesEngine->NumberOfIndices() > 0 &&
                         reader.Count() > 1 && !validates && !fulltextEngine_ &&
                         !refIntegrityEngine_ && !HasExtenders();

  // The bytes of the images a store rewrites (BLOB numbers, defaults, revisions), as sent:
  // a failed run puts them back before the batch goes again, and a batch that fails is
  // handed back as it came.
  TSentImageBytes sent(TSentImageBytes::Parts(
      fields, static_cast<size_t>(fields.GetRecordLength()), table_->BlobFields,
      (insertOptions_ & krInsertSetDefault) ? DefaultValueHandler() : nullptr,
      (insertOptions_ & krInsertSetAutoInc) ? table_->AutoIncField : -1, table_->RecRevField,
      HasExtenders()));
  sent.Reserve(static_cast<size_t>(reader.Count()));

  // One run over the batch; retry tells that it failed before its commit with the keys
  // left for later (and so undone whole).
  auto store = [&](bool keysInKeyOrder, bool& retry) -> int32_t {
    retry = false;
    TkrCursorWriteFrame frame(*this, true);
    // A batch whose keys go in after its records is a transaction of its own (inside a
    // running one a nested level), so that a failure undoes all of it; it may leave the
    // keys held back by the batches before it where they are.
    keepDeferredKeys_ = keysInKeyOrder;
    int32_t rc = frame.Begin(frame.NeedsImplicit(keysInKeyOrder));
    keepDeferredKeys_ = false;
    if (rc != 0) return rc;
    std::vector<const uint8_t*> images;
    std::vector<int64_t> refs;
    if (keysInKeyOrder) {
      images.reserve(static_cast<size_t>(reader.Count()));
      refs.reserve(static_cast<size_t>(reader.Count()));
    }
    // Where nothing but the record engine touches the table between one record's store and
    // the next (no full-text index, extender, referential integrity, validation beyond the
    // record's own values, or keys added record by record), records are made ready first
    // and stored together: the record engine then opens the file's header once for them.
    // A record with a BLOB to create first has the records made ready before it stored, so
    // that the file's blocks are taken in the order a store record by record takes them
    // (the records' physical order follows).
    const bool storeTogether =
        !fulltextEngine_ && !refIntegrityEngine_ && !HasExtenders() && !validates &&
        (keysInKeyOrder || !table_->IndicesEngine || table_->IndicesEngine->NumberOfIndices() == 0);
    rc = Guard([&]() -> int32_t {
      TkrServerTransaction* transaction = Transaction();
      int32_t code = 0;
      int32_t remaining = reader.Count();
      // The entry a failure names (the reader's, unless the records stored together fail).
      int32_t failedEntry = -1;
      std::vector<const uint8_t*> ready;
      std::vector<TkrRefNr> refNrs;
      // The records made ready before ready[0] (stored).
      int32_t storedBefore = 0;
      if (storeTogether) ready.reserve(static_cast<size_t>(reader.Count()));
      // After the record is stored: its keys (now or in key order later), full-text keys,
      // extenders.
      auto stored = [&](const uint8_t* image, TkrRefNr refNr) -> int32_t {
        const auto ref = static_cast<int64_t>(refNr);
        if (keysInKeyOrder) {
          images.push_back(image);
          refs.push_back(ref);
        } else if (table_->IndicesEngine) {
          if (const int32_t bad =
                  table_->IndicesEngine->InsertRecordKeys(transaction, image, ref, nullptr))
            return bad;
        }
        if (fulltextEngine_)
          if (const int32_t bad =
                  fulltextEngine_->UpdateRecordKeys(transaction, nullptr, 0, image, refNr))
            return bad;
        if (!HasListeners()) return 0;
        return NotifyExtenders(eaRecordInsert, false,
                               {int32_t{0}, const_cast<uint8_t*>(image), ref});
      };
      // The records made ready, stored together.
      auto storeReady = [&]() -> int32_t {
        if (ready.empty()) return 0;
        refNrs.assign(ready.size(), 0);
        const int32_t code = Guard([&]() -> int32_t {
          krRecordAddBatch(*table_->RecordEngine, transaction, ready, refNrs.data());
          for (size_t i = 0; i < ready.size(); ++i)
            if (const int32_t bad = stored(ready[i], refNrs[i])) return bad;
          return 0;
        });
        // A stored record's reference is never 0: the first without one failed.
        if (code != 0) {
          const auto first = std::find(refNrs.begin(), refNrs.end(), TkrRefNr{0});
          failedEntry = storedBefore + static_cast<int32_t>(first - refNrs.begin());
          return code;
        }
        storedBefore += static_cast<int32_t>(ready.size());
        ready.clear();
        return 0;
      };
      // The record's own part: BLOBs, defaults, auto-increment value, validation.
      auto prepare = [&](uint8_t* image) -> int32_t {
        sent.Keep(reader.Index(), image);
        for (const int32_t fieldNo : table_->BlobFields) {
          if (fields.IsFieldNull(fieldNo, image)) continue;
          const uint8_t* bytes = nullptr;
          uint32_t length = 0;
          if (const int32_t bad = reader.Blob(fieldNo, bytes, length)) return bad;
          if (length == 0) {
            fields.SetFieldNull(fieldNo, image, true);
            continue;
          }
          if (!table_->BlobEngine) return krNotSupported();
          if (const int32_t bad = storeReady()) return bad;
          TkrBlobNr blobNr = 0;
          table_->BlobEngine->BlobCreateWith(transaction, bytes, length, blobNr);
          SetBlobNumber(fields, image, fieldNo, blobNr);
        }
        // Defaults and auto-increment values follow the cursor's insert options, so that
        // a copy of records keeps the values it stores; the validations always run (a
        // batch never stores a record its table refuses).
        if ((insertOptions_ & krInsertSetDefault) && DefaultValueHandler())
          DefaultValueHandler()->FillOnInsert(image);
        const int32_t autoIncField = table_->AutoIncField;
        if ((insertOptions_ & krInsertSetAutoInc) && autoIncField >= 0 && table_->AutoIncEngine &&
            AutoIncValue(fields, image, autoIncField) == 0)
          SetAutoIncValue(fields, image, autoIncField,
                          table_->AutoIncEngine->AutoIncNext(transaction));
        if (const int32_t bad = blobHandler_->RecordInserting(transaction, image)) return bad;
        if (HasListeners())
          if (const int32_t bad =
                  NotifyExtenders(eaRecordInsert, true, {int32_t{0}, image, int64_t{0}}))
            return bad;
        table_->InitRecRev(image);
        if (ValidationsHandler()) ValidationsHandler()->Validate(nullptr, image);
        return 0;
      };
      while (reader.Next(code)) {
        uint8_t* image = reader.Image();
        code = Guard([&]() -> int32_t {
          if (const int32_t bad = prepare(image)) return bad;
          if (storeTogether) {
            ready.push_back(image);
          } else {
            TkrRefNr refNr = 0;
            table_->RecordEngine->RecordAdd(transaction, refNr, image);
            if (const int32_t bad = stored(image, refNr)) return bad;
          }
          --remaining;
          if (remaining % kBatchCheckEvery == 0) krTimeoutCheck();
          return 0;
        });
        if (code != 0) break;
      }
      if (code == 0) code = storeReady();
      if (code == 0) {
        // Every record is stored: the keys take their memory's place.
        std::vector<const uint8_t*>().swap(ready);
        std::vector<TkrRefNr>().swap(refNrs);
      }
      if (code == 0 && keysInKeyOrder)
        code = Guard([&]() -> int32_t {
          // Inside a transaction of the caller's, the keys of the indices that refuse none
          // wait for the transaction's next access of the table (or its commit), where all
          // its batches' keys go in at once: the batch's records and the keys it may fail
          // for are in already.
          const bool defer =
              TkrServerTransaction::DeferIndexKeys && transaction->CurrentLevel->Level > 0;
          // So do those of a unique index the held keys can tell a duplicate for.
          std::vector<TkrIndexKeyRun> runs;
          const TkrKeyBatchScratch::TInstall scratch(ThreadKeyScratch());
          if (const int32_t bad = table_->IndicesEngine->InsertRecordKeysInKeyOrder(
                  transaction, images, refs, defer ? &runs : nullptr,
                  defer ? &transaction->DeferredKeys(table_) : nullptr))
            return bad;
          if (runs.empty()) return 0;
          transaction->DeferredKeys(table_).Add(std::move(runs), transaction->CurrentLevel->Level);
          return 0;
        });
      if (failedEntry < 0) failedEntry = reader.Index();
      if (code != 0 && !keysInKeyOrder && failedEntry >= 0) {
        // The whole batch is undone; the answer names the entry that failed, so that the
        // caller can store the others again.
        krSetThreadError(code, FailureText(code) + krBatchEntryInfo(failedEntry));
      }
      return code;
    });
    retry = rc != 0 && keysInKeyOrder;
    return frame.End(rc);
  };

  int32_t rc = 0;
  bool retry = false;
  if (keysLater) {
    rc = store(true, retry);
    if (retry) {
      sent.PutBack();
      reader.Rewind();
      rc = store(false, retry);
    }
  } else {
    rc = store(false, retry);
  }
  // Held-back keys past their memory limit go in once the batch's level is committed: the
  // level below then holds them with their records (a failure leaves that level corrupted).
  if (rc == 0 && keysLater)
    if (TkrServerTransaction* transaction = Transaction())
      rc = Guard([&] { transaction->FlushDeferredKeysOverLimit(table_); });
  if (rc != 0) sent.PutBack();
  ReleaseIntentLock(intent);
  if (reader.Count() >= kLargeBatchEntries) {
    sent.Release();
    ThreadKeyScratch().Release();
    ReleaseFreeHeap();
  }
  return rc;
}

// ---- Modify --------------------------------------------------------------------------------

int32_t TkrServerTableCursor::InternalRecordModify(void* buffer, bool releaseLock) {
  if (ReadOnly()) return krEnsureErrorText(RefusalCode());
  if (!buffer) return krRefuse(krErrInvalidParameter);
  auto* newRecord = static_cast<uint8_t*>(buffer);
  if (const int32_t rc = CheckWriteAllowed()) return rc;
  if (DefaultValueHandler()) {
    if (const int32_t rc = Guard([&] { DefaultValueHandler()->FillOnModify(newRecord); }))
      return rc;
  }
  const int64_t ref = path_->RefNr;
  if (!releaseLock)
    if (const int32_t rc = RecordVisible(newRecord, ref)) return rc;
  if (const int32_t rc = path_->PositionError()) return krRefuse(rc);
  TkrLockResult lock = lrGrantedExisting;
  if (const int32_t rc = LockRecord(ref, krErrRecordLockFailed, lock)) return rc;

  TkrCursorWriteFrame frame(*this, false);
  bool accessed = false;
  int32_t rc = frame.Begin(frame.NeedsImplicit(blobHandler_->HasCachedChanges()));
  if (rc == 0) {
    accessed = true;
    rtl::Owned<TkrBaseIndexPath> saved;
    rc = Guard([&]() -> int32_t {
      TkrServerTransaction* transaction = Transaction();
      if (activeIndex_) activeIndex_->ResyncPath(transaction, path_.get());
      if (const int32_t position = path_->PositionError()) return krRefuse(position);
      if (KeyFilterActive() && (!path_->KeyIsValid || !keyFilter_->MatchRecord(path_->Key)))
        return krRefuse(krErrNoCurrentRecord);
      uint8_t* stored = recordBuffer_;
      const auto refNr = static_cast<TkrRefNr>(path_->RefNr);
      table_->RecordEngine->RecordGet(transaction, stored, refNr);
      if (RecordFilterActive() && !recordFilter_->MatchRecord(stored))
        return krRefuse(krErrNoCurrentRecord);
      if (const int32_t code = table_->CheckRecRev(stored, newRecord)) return code;
      if (const int32_t code = blobHandler_->RecordModifying(transaction, newRecord)) return code;
      if (const int32_t code =
              NotifyExtenders(eaRecordModify, true, {newRecord, stored, releaseLock, path_->RefNr}))
        return code;

      bool written = false;
      bool keysChanged = false;
      bool fulltextRan = false;
      const int32_t changed = Guard([&]() -> int32_t {
        table_->RecordEngine->RecordModify(transaction, newRecord, refNr, nullptr);
        written = true;
        if (ValidationsHandler()) ValidationsHandler()->Validate(stored, newRecord);
        saved = path_->Clone();
        if (table_->IndicesEngine) {
          if (const int32_t code = table_->IndicesEngine->UpdateRecordKeys(
                  transaction, stored, path_->RefNr, path_->RefNr, newRecord, path_.get()))
            return code;
          keysChanged = true;
        }
        if (fulltextEngine_) {
          fulltextRan = true;
          return fulltextEngine_->UpdateRecordKeys(transaction, stored, refNr, newRecord, refNr);
        }
        return 0;
      });
      if (changed != 0) {
        if (!frame.Implicit() && written) {
          // The stored record (and its keys) come back.
          const std::string text = FailureText(changed);
          Guard([&] {
            if (keysChanged)
              table_->IndicesEngine->UpdateRecordKeys(transaction, newRecord, path_->RefNr,
                                                      path_->RefNr, stored, nullptr);
            table_->RecordEngine->RecordModify(transaction, stored, refNr, nullptr);
          });
          // As for an insert: a full text changed in part leaves only a rollback.
          if (fulltextRan && transaction) transaction->MarkCorrupted();
          krSetThreadError(changed, text);
        }
        return changed;
      }
      // A record that left the cursor's view: the path goes back to its old place, marked
      // deleted, so that the next move goes on from there.
      const bool outside =
          activeIndex_ &&
          (!path_->IsOnKey() || KeyRangePosition(path_->Key) != TkrRangePosition::Inside ||
           (KeyFilterActive() && !keyFilter_->MatchRecord(path_->Key)));
      if (outside || (RecordFilterActive() && !recordFilter_->MatchRecord(newRecord))) {
        path_->Assign(*saved);
        path_->MarkDeleted();
      }
      if (!releaseLock) {
        LockFailureReason().Clear();
        const bool locked =
            path_->IsOnKey() && krLockGranted(table_->LockContainer->AcquireRecordLock(
                                    transaction, this, static_cast<uint64_t>(path_->RefNr), true,
                                    &LockFailureReason()));
        if (!locked) {
          if (transaction) transaction->MarkCorrupted();
          return LockErrorReport(krErrRecordLockFailed);
        }
      }
      int32_t code =
          NotifyExtenders(eaRecordModify, false, {newRecord, stored, releaseLock, path_->RefNr});
      if (code == 0) code = blobHandler_->RecordModified(transaction, stored, newRecord);
      if (code != 0 && transaction) transaction->MarkCorrupted();
      return code;
    });
    const bool failed = rc != 0;
    rc = frame.End(rc);
    if (failed && saved) path_->Assign(*saved);
  }
  if ((rc != 0 && lock == lrGrantedNew) || (rc == 0 && releaseLock))
    table_->LockContainer->ReleaseRecordLock(this, accessed ? Transaction() : nullptr,
                                             static_cast<uint64_t>(ref));
  return rc;
}

// ---- Delete --------------------------------------------------------------------------------

int32_t TkrServerTableCursor::InternalRecordDelete() {
  if (ReadOnly()) return krEnsureErrorText(RefusalCode());
  if (const int32_t rc = CheckWriteAllowed()) return rc;
  if (const int32_t rc = path_->PositionError()) return krRefuse(rc);
  const int64_t ref = path_->RefNr;
  TkrLockResult lock = lrGrantedExisting;
  if (const int32_t rc = LockRecord(ref, krErrRecordLocked, lock)) return rc;

  TkrCursorWriteFrame frame(*this, false);
  bool accessed = false;
  int32_t rc = frame.Begin(frame.NeedsImplicit(false));
  if (rc == 0) {
    accessed = true;
    rtl::Owned<TkrBaseIndexPath> saved = path_->Clone();
    rc = Guard([&]() -> int32_t {
      TkrServerTransaction* transaction = Transaction();
      if (activeIndex_) activeIndex_->ResyncPath(transaction, path_.get());
      if (const int32_t position = path_->PositionError()) return krRefuse(position);
      if (KeyFilterActive() && (!path_->KeyIsValid || !keyFilter_->MatchRecord(path_->Key)))
        return krRefuse(krErrNoCurrentRecord);
      uint8_t* stored = recordBuffer_;
      table_->RecordEngine->RecordGet(transaction, stored, static_cast<TkrRefNr>(path_->RefNr));
      if (RecordFilterActive() && !recordFilter_->MatchRecord(stored))
        return krRefuse(krErrNoCurrentRecord);
      return DeleteStoredRecord(*this, stored);
    });
    const bool failed = rc != 0;
    rc = frame.End(rc);
    if (failed) path_->Assign(*saved);
  }
  if (rc == 0 || lock == lrGrantedNew)
    table_->LockContainer->ReleaseRecordLock(this, accessed ? Transaction() : nullptr,
                                             static_cast<uint64_t>(ref));
  return rc;
}

// ---- Batch delete --------------------------------------------------------------------------

bool krDeletesInBatch(const TkrServerTableCursor& cursor) {
  return !cursor.ReadOnly() && !cursor.ActiveIndex() && !cursor.RecordFilterActive() &&
         !cursor.KeyFilterActive() && !cursor.FulltextEngine() && !cursor.RefIntegrityEngine() &&
         !cursor.HasExtenders();
}

int32_t krServerRecordsDelete(TkrServerTableCursor& cursor, std::span<const int64_t> refNrs) {
  if (!krDeletesInBatch(cursor)) return krRefuse(krErrCapabilityNotSupported);
  if (const int32_t rc = cursor.CheckWriteAllowed()) return rc;
  if (refNrs.empty()) return 0;
  TkrServerBaseTable& table = *cursor.Table();
  TkrCursorWriteFrame frame(cursor, true);
  int32_t rc = frame.Begin(frame.NeedsImplicit(true));
  if (rc != 0) return rc;
  const auto length = static_cast<size_t>(table.FieldsDescriptor->GetRecordLength());
  // The stored images, for the keys; in pieces of about 4 MB at most, each piece's keys
  // going before the next piece is read.
  const size_t piece = std::max<size_t>(1, (size_t{4} << 20) / std::max<size_t>(length, 1));
  std::vector<uint8_t> images(length * std::min(piece, refNrs.size()));
  std::vector<const uint8_t*> stored;
  std::vector<int64_t> refs;
  // The keys' memory serves every piece.
  TkrKeyBatchScratch scratch;
  const TkrKeyBatchScratch::TInstall installed(scratch);
  rc = cursor.Guard([&]() -> int32_t {
    TkrServerTransaction* transaction = cursor.Transaction();
    for (size_t from = 0; from < refNrs.size(); from += piece) {
      const size_t count = std::min(piece, refNrs.size() - from);
      stored.clear();
      refs.clear();
      for (size_t k = 0; k < count; ++k) {
        const int64_t ref = refNrs[from + k];
        if (k % 128 == 0) krTimeoutCheck();
        cursor.LockFailureReason().Clear();
        if (!krLockGranted(table.LockContainer->AcquireRecordLock(transaction, &cursor,
                                                                  static_cast<uint64_t>(ref), false,
                                                                  &cursor.LockFailureReason())))
          return cursor.LockErrorReport(krErrRecordLocked);
        uint8_t* image = images.data() + k * length;
        const auto refNr = static_cast<TkrRefNr>(ref);
        table.RecordEngine->RecordGet(transaction, image, refNr);
        table.RecordEngine->RecordDelete(transaction, refNr);
        table.LockContainer->ReleaseRecordLock(&cursor, transaction, static_cast<uint64_t>(ref));
        if (const int32_t code = cursor.BlobHandler()->RecordDeleting(transaction, image))
          return code;
        stored.push_back(image);
        refs.push_back(ref);
      }
      if (table.IndicesEngine)
        if (const int32_t code =
                krDeleteRecordKeysInKeyOrder(*table.IndicesEngine, transaction, stored, refs))
          return code;
    }
    return 0;
  });
  if (rc == 0) {
    cursor.Path()->SetToRecord(nullptr, refNrs.back());
    cursor.Path()->MarkDeleted();
  }
  return frame.End(rc);
}

// ---- Delete-all ----------------------------------------------------------------------------

int32_t TkrServerTableCursor::InternalRecordsDeleteAll() {
  return DeleteRecordsFromBegin(UINT32_MAX);
}

int32_t TkrServerTableCursor::RecordsDeleteKnown(uint32_t count) {
  return count == 0 ? 0 : DeleteRecordsFromBegin(count);
}

int32_t TkrServerTableCursor::DeleteRecordsFromBegin(uint32_t limit) {
  if (ReadOnly()) return krEnsureErrorText(RefusalCode());
  if (const int32_t rc = CheckWriteAllowed()) return rc;
  TkrCursorWriteFrame frame(*this, true);
  int32_t rc = frame.Begin(frame.NeedsImplicit(false));
  if (rc != 0) return rc;
  path_->SetToBegin();
  NestingEnter();
  rc = Guard([&]() -> int32_t {
    uint32_t count = 0;
    while (count < limit) {
      int32_t code = InternalRecordGetNext(0, recordBuffer_);
      if (code == krErrEof) return 0;
      if (code != 0) return code;
      const int64_t ref = path_->RefNr;
      TkrLockResult lock = lrGrantedExisting;
      if (const int32_t locked = LockRecord(ref, krErrRecordLocked, lock)) return locked;
      code = DeleteStoredRecord(*this, recordBuffer_);
      if (lock == lrGrantedNew)
        table_->LockContainer->ReleaseRecordLock(this, Transaction(), static_cast<uint64_t>(ref));
      if (code != 0) return code;
      if (++count % kDeleteAllCheckEvery == 1) krTimeoutCheck();
    }
    return 0;
  });
  NestingLeave();
  return frame.End(rc);
}

// ---- Replacing a table's sole record ---------------------------------------------------------

int32_t krServerReplaceSoleRecord(TkrServerTableCursor& cursor, int64_t ref,
                                  TkrCustomMemoryStream& stream, bool& replaced) {
  replaced = false;
  TkrServerBaseTable& table = *cursor.Table();
  const bool recordsOnly = ref != 0 && !cursor.ReadOnly() && table.BlobFields.empty() &&
                           table.AutoIncField < 0 && !cursor.FulltextEngine() &&
                           !cursor.RefIntegrityEngine() && !cursor.HasExtenders() &&
                           !cursor.ValidationsHandler() && !cursor.DefaultValueHandler() &&
                           (!table.IndicesEngine || table.IndicesEngine->NumberOfIndices() == 0);
  if (!recordsOnly) return 0;
  TkrBatchAppendReader reader(static_cast<uint8_t*>(stream.Memory()),
                              static_cast<uint64_t>(std::max<int64_t>(stream.Size(), 0)),
                              *table.FieldsDescriptor, table.BlobFields);
  if (const int32_t rc = reader.ReadHeader()) return rc;
  if (reader.Count() != 1) return 0;
  if (const int32_t rc = reader.CheckAll()) return rc;
  if (const int32_t rc = cursor.CheckWriteAllowed()) return rc;
  // The locks of both: the batch's intent lock, the deleted record's lock.
  const TkrLockResult intent = cursor.AcquireIntentLock(false);
  if (!krLockGranted(intent)) return cursor.LockErrorReport(krErrFileLocked);
  TkrCursorWriteFrame frame(cursor, true);
  int32_t rc = frame.Begin(frame.NeedsImplicit(false));
  if (rc == 0) {
    rc = cursor.Guard([&]() -> int32_t {
      TkrServerTransaction* transaction = cursor.Transaction();
      cursor.LockFailureReason().Clear();
      const TkrLockResult lock = table.LockContainer->AcquireRecordLock(
          transaction, &cursor, static_cast<uint64_t>(ref), false, &cursor.LockFailureReason());
      if (!krLockGranted(lock)) return cursor.LockErrorReport(krErrRecordLocked);
      int32_t code = 0;
      if (reader.Next(code)) {
        // The stream's image stays as sent, for the batch insert when nothing is at ref.
        uint8_t* image = cursor.RecordBuffer();
        std::memcpy(image, reader.Image(),
                    static_cast<size_t>(table.FieldsDescriptor->GetRecordLength()));
        code = cursor.BlobHandler()->RecordInserting(transaction, image);
        if (code == 0) {
          table.InitRecRev(image);
          replaced = krRecordModifyIfStored(*table.RecordEngine, transaction, image,
                                            static_cast<TkrRefNr>(ref));
        }
      }
      if (lock == lrGrantedNew)
        table.LockContainer->ReleaseRecordLock(&cursor, transaction, static_cast<uint64_t>(ref));
      return code;
    });
    rc = frame.End(rc);
  }
  cursor.ReleaseIntentLock(intent);
  if (rc != 0) replaced = false;
  if (replaced) {
    // Where deleting the record left the path.
    cursor.Path()->SetToRecord(nullptr, ref);
    cursor.Path()->MarkDeleted();
  }
  return rc;
}

// ---- Copy ----------------------------------------------------------------------------------

int32_t TkrServerTableCursor::InternalRecordsCopy(TkrAbstractCursor* targetCursor, uint8_t blobMode,
                                                  uint32_t blockLimit, bool validate) {
  auto* target = dynamic_cast<TkrServerTableCursor*>(targetCursor);
  if (!target) return krRefuse(krErrInvalidHandle);
  if (target->Session() != Session()) return krRefuse(krErrDifferentSessions);
  if (target->table_ == table_) return krRefuse(krErrSameTable);
  std::vector<int32_t> blobFields;
  const TkrFieldsDescriptor& fields = *table_->FieldsDescriptor;
  const TkrFieldsDescriptor& targetFields = *target->table_->FieldsDescriptor;
  if (!fields.IsLayoutCompatible(&targetFields, &blobFields))
    return krRefuse(krErrIncompatibleCursors);

  rtl::Owned<TkrBaseIndexPath> savedSource = path_->Clone();
  rtl::Owned<TkrBaseIndexPath> savedTarget = target->path_->Clone();
  auto restorePaths = [&] {
    path_->Assign(*savedSource);
    target->path_->Assign(*savedTarget);
  };
  if (target->ReadOnly()) return krEnsureErrorText(target->RefusalCode());
  if (const int32_t rc = target->CheckWriteAllowed()) return rc;
  if (target->GetDictionary()->Version() < 2) return krRefuse(krErrHigherTableLevel);
  // The intent lock is the target's own: a target that holds its table's content write
  // lock may be copied into.
  const TkrLockResult intent = target->AcquireIntentLock(false);
  if (!krLockGranted(intent)) return target->LockErrorReport(krErrFileLocked);

  TkrCursorWriteFrame frame(*target, true);
  int32_t rc = frame.Begin(true);
  if (rc == 0) rc = AcquireTableAccess(false, false);
  if (rc == 0) {
    path_->SetToBegin();
    NestingEnter();
    TkrBaseAutoIncEngine* autoIncEngine = target->table_->AutoIncEngine.get();
    const int32_t autoIncField = target->table_->AutoIncField;
    rc = Guard([&]() -> int32_t {
      uint32_t highest = autoIncEngine ? autoIncEngine->AutoIncGet(Transaction()) : 0;
      auto storeAutoInc = [&] {
        if (autoIncEngine && highest > autoIncEngine->AutoIncGet(Transaction()))
          autoIncEngine->AutoIncSet(Transaction(), highest);
      };
      std::string sourceName;
      if (blobMode == 2) GetTableName(sourceName);
      uint8_t* record = recordBuffer_;
      for (;;) {
        int32_t code = InternalRecordGetNext(0, record);
        if (code == krErrEof) break;
        if (code != 0) return code;
        TkrServerTransaction* transaction = Transaction();
        if (validate && target->ValidationsHandler())
          target->ValidationsHandler()->Validate(nullptr, record);
        for (const int32_t fieldNo : blobFields) {
          const TkrBlobNr blobNr = BlobNumber(fields, record, fieldNo);
          if (fields.IsFieldNull(fieldNo, record)) continue;
          switch (blobMode) {
            case 1: {
              int64_t copy = 0;
              if (blobNr == 0) {
                targetFields.SetFieldNull(fieldNo, record, true);
                break;
              }
              if (const int32_t bad = target->BlobCopyFrom(
                      this, fieldNo, static_cast<int64_t>(blobNr), fieldNo, copy, 0xFFFFFFFF))
                return bad;
              SetBlobNumber(targetFields, record, fieldNo, static_cast<TkrBlobNr>(copy));
              break;
            }
            case 2: {
              // The link names this cursor's table, where its BLOB number is found.
              TkrBlobNr link = 0;
              target->table_->BlobEngine->LinkBlobCreate(transaction, sourceName, blobNr, link);
              SetBlobNumber(targetFields, record, fieldNo, link);
              break;
            }
            default:
              targetFields.SetFieldNull(fieldNo, record, true);
          }
        }
        if (const int32_t bad =
                target->NotifyExtenders(eaRecordInsert, true, {int32_t{0}, record, int64_t{0}}))
          return bad;
        target->table_->InitRecRev(record);
        TkrRefNr refNr = 0;
        target->table_->RecordEngine->RecordAdd(transaction, refNr, record);
        const auto ref = static_cast<int64_t>(refNr);
        if (target->table_->IndicesEngine)
          if (const int32_t bad = target->table_->IndicesEngine->InsertRecordKeys(
                  transaction, record, ref, nullptr))
            return bad;
        if (target->fulltextEngine_)
          if (const int32_t bad =
                  target->fulltextEngine_->UpdateRecordKeys(transaction, nullptr, 0, record, refNr))
            return bad;
        if (const int32_t bad =
                target->NotifyExtenders(eaRecordInsert, false, {int32_t{0}, record, ref}))
          return bad;
        if (autoIncField >= 0)
          highest = std::max(highest, AutoIncValue(targetFields, record, autoIncField));
        TkrBaseTransactionLevel* level = transaction ? transaction->CurrentLevel : nullptr;
        if (blockLimit > 0 && level && static_cast<uint32_t>(level->BlockCount) > blockLimit) {
          // One more transaction of its own for the next records.
          storeAutoInc();
          if (const int32_t bad = frame.End(0)) return bad;
          if (const int32_t bad = frame.Begin(true)) return bad;
          if (autoIncEngine) highest = std::max(highest, autoIncEngine->AutoIncGet(Transaction()));
        }
      }
      storeAutoInc();
      return 0;
    });
    NestingLeave();
    ReleaseTableAccess();
  }
  rc = frame.End(rc);
  target->ReleaseIntentLock(intent);
  restorePaths();
  return rc;
}

// ---- Auto-increment ------------------------------------------------------------------------

uint32_t TkrServerTableCursor::InternalAutoIncGet() {
  return table_->AutoIncEngine ? table_->AutoIncEngine->AutoIncGet(Transaction()) : 0;
}

int32_t TkrServerTableCursor::InternalAutoIncSet(uint32_t value) {
  if (const int32_t rc = CheckWriteAllowed()) return rc;
  const TkrLockResult intent = AcquireIntentLock(false);
  if (!krLockGranted(intent)) return LockErrorReport(krErrFileLocked);
  TkrCursorWriteFrame frame(*this, false);
  int32_t rc = frame.Begin(true);
  if (rc == 0) {
    rc = Guard([&]() -> int32_t {
      if (!table_->AutoIncEngine) return krNotSupported();
      table_->AutoIncEngine->AutoIncSet(Transaction(), value);
      return 0;
    });
    rc = frame.End(rc);
  }
  ReleaseIntentLock(intent);
  return rc;
}

void TkrServerTableCursor::AutoIncSetUnlocked(uint32_t value) {
  if (table_->AutoIncEngine) table_->AutoIncEngine->AutoIncSet(Transaction(), value);
}

}  // namespace kr
