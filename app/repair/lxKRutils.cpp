#include "app/repair/lxKRutils.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <memory>
#include <unordered_set>
#include <vector>

#include "engine/client/krdb.h"
#include "engine/client/krdbBatchAppend.h"
#include "engine/client/krdbTable.h"
#include "engine/dictionary/krsdBookmarkHandling.h"
#include "engine/dictionary/krsdFieldsDescriptor.h"
#include "engine/dictionary/krsrAbstractCursor.h"
#include "engine/foundation/krllExceptions.h"
#include "engine/server/krsrBatchAppendWriter.h"
#include "engine/server/krsrServerCursor.h"
#include "platform/rtl/ByteCoding.h"
#include "platform/rtl/Streams.h"
#include "platform/rtl/SysUtils.h"

namespace qx {

using namespace kr;

namespace {

constexpr const char* kIdFieldName = "ID";
constexpr uint32_t kWholeBlob = 0xFFFFFFFF;

// The value of an integer field of a record image as 64 bits; 0 for Null and for a field of
// another type.
int64_t IntegerValue(const TkrFieldsDescriptor& fields, int32_t fieldNo, const uint8_t* image) {
  if (fieldNo < 0) return 0;
  uint8_t bytes[8] = {};
  switch (fields.Field(fieldNo)->fdType()) {
    case krtByte:
    case krtWord16:
    case krtWord32:
    case krtInt8:
    case krtInt16:
    case krtInt32:
    case krtInt64:
    case krtAutoInc:
      break;
    default:
      return 0;
  }
  if (fields.Field(fieldNo)->fdLength() > static_cast<int32_t>(sizeof(bytes))) return 0;
  bool isNull = false;
  fields.GetFieldData(fieldNo, image, isNull, bytes);
  if (isNull) return 0;
  switch (fields.Field(fieldNo)->fdType()) {
    case krtByte:
      return rtl::GetValue<uint8_t>(bytes);
    case krtWord16:
      return rtl::GetValue<uint16_t>(bytes);
    case krtWord32:
    case krtAutoInc:
      return rtl::GetValue<uint32_t>(bytes);
    case krtInt8:
      return rtl::GetValue<int8_t>(bytes);
    case krtInt16:
      return rtl::GetValue<int16_t>(bytes);
    case krtInt32:
      return rtl::GetValue<int32_t>(bytes);
    default:
      return rtl::GetValue<int64_t>(bytes);
  }
}

// Whether two tables lay their records out alike, so that a record image of one is a
// record image of the other.
bool SameRecordLayout(const TkrFieldsDescriptor& a, const TkrFieldsDescriptor& b) {
  if (a.FieldCount() != b.FieldCount() || a.GetRecordLength() != b.GetRecordLength()) return false;
  for (int32_t i = 0; i < a.FieldCount(); ++i) {
    const TkrFieldDescriptor& x = *a.Field(i);
    const TkrFieldDescriptor& y = *b.Field(i);
    if (x.fdType() != y.fdType() || x.fdOffset() != y.fdOffset() || x.fdLength() != y.fdLength())
      return false;
  }
  return true;
}

// One call of CopyTable.
class TTableCopy {
 public:
  TTableCopy(TkrDatabase& database, const std::string& sourceName, const std::string& targetName,
             IRepairCopyEvents& events)
      : database_(database), sourceName_(sourceName), targetName_(targetName), events_(events) {}

  bool Run();

 private:
  // The walks of the source and the last batch; false when the pump asked to stop.
  bool CopyRecords(bool ordered);
  // How a walk of the source goes: every record (no index), in index order noting each
  // record's position, or in physical order over the records the index walk missed.
  enum class TWalk { Plain, Ordered, Rest };
  // Walks the source in its present order and copies its records; false when the pump
  // asked to stop.
  bool Walk(TWalk walk);
  // First or Next of the source; false at its end (or where a walk in index order broke).
  bool Move(bool first);
  // The current source record into the batch; a record that cannot be read fails.
  void CopyCurrent();
  // Sends the records of the batch; those the engine refuses on their own fail.
  void SendBatch();
  void Fail();
  void Progress();
  // Clears the BLOB numbers of a record image: a record as read and as kept by a failed
  // batch (whose BLOB fields hold stream offsets) then have equal images.
  void ClearBlobNumbers(uint8_t* image) const;
  int64_t PhysicalCount();

  TkrDatabase& database_;
  const std::string& sourceName_;
  const std::string& targetName_;
  IRepairCopyEvents& events_;

  rtl::Owned<TkrTable> source_;
  rtl::Owned<TkrTable> target_;
  TkrAbstractCursor* sourceCursor_ = nullptr;
  TkrAbstractCursor* targetCursor_ = nullptr;
  const TkrFieldsDescriptor* fields_ = nullptr;
  std::vector<int32_t> blobFields_;
  int32_t idField_ = -1;
  bool inOrder_ = false;  // walking in the order of the index
  TWalk walk_ = TWalk::Plain;
  std::string orderBroken_;  // why that walk stopped early; empty when it did not

  int64_t counter_ = 1;  // raised before each record; progress when it reaches a multiple
  int64_t copied_ = 0;
  int64_t failed_ = 0;
  int64_t lastId_ = 0;
  // The physical references of the records the index walk dealt with.
  std::unordered_set<int64_t> seen_;
  int64_t handled_ = 0;  // records dealt with (copied, batched or failed)

  std::vector<uint8_t> image_;
  std::vector<std::unique_ptr<rtl::TMemoryStream>> blobs_;
  std::vector<TkrBatchAppendBlob> entryBlobs_;  // the BLOBs of the record being batched
  // The batch and the copy of it the engine is sent: both are emptied, not freed, after
  // each batch, so that their pages are written again instead of being mapped anew.
  TkrMemoryStream batch_{kCopyBatchSize};
  TkrMemoryStream sent_{kCopyBatchSize};
  std::vector<int64_t> batchIds_;     // the "ID" of each record of the batch, in order
  std::vector<uint8_t> batchImages_;  // their images, BLOB numbers cleared, one after another
};

int64_t TTableCopy::PhysicalCount() {
  uint32_t count = 0;
  krCheck(sourceCursor_->GetRecordCountEx(krRecordCountScopeTable, count, false));
  return count;
}

void TTableCopy::Progress() {
  events_.CopyProgress(sourceName_, targetName_, PhysicalCount(), copied_, failed_);
}

void TTableCopy::ClearBlobNumbers(uint8_t* image) const {
  for (const int32_t fieldNo : blobFields_) {
    const TkrFieldDescriptor& field = *fields_->Field(fieldNo);
    std::fill_n(image + field.fdOffset(), field.fdLength(), uint8_t{0});
  }
}

void TTableCopy::Fail() {
  ++failed_;
  events_.CopyFailure(targetName_, lastId_);
}

bool TTableCopy::Run() {
  if (database_.TableExists(targetName_, "")) database_.DeleteTable(targetName_, "");
  source_ = rtl::MakeOwned<TkrTable>(nullptr);
  target_ = rtl::MakeOwned<TkrTable>(nullptr);
  source_->SetDatabase(&database_);
  source_->SetTableName(sourceName_);
  source_->Open();
  database_.CreateTable(true, targetName_, "", source_->ServerCursor()->GetDictionary(), 0);
  target_->SetDatabase(&database_);
  target_->SetTableName(targetName_);
  target_->Open();

  // The layout of both tables' records; the target's, which stays open for the whole copy
  // while the source may be opened again in another order.
  fields_ = target_->FieldsDescriptor();
  targetCursor_ = target_->ServerCursor();
  if (!SameRecordLayout(*source_->FieldsDescriptor(), *fields_))
    throw rtl::Exception("Table " + targetName_ + " was not made with the records of " +
                         sourceName_);
  fields_->GetBlobFields(&blobFields_);
  blobs_.resize(blobFields_.size());
  for (auto& blob : blobs_) blob = std::make_unique<rtl::TMemoryStream>();
  idField_ = fields_->FieldIndexByName(kIdFieldName);
  image_.resize(static_cast<size_t>(fields_->GetRecordLength()));

  // The values stored are the ones read: the engine sets no defaults and no
  // auto-increment values into the new records; it still validates them.
  krCheck(targetCursor_->OptionSet(krOptionInsertSetDefault, "False"));
  krCheck(targetCursor_->OptionSet(krOptionInsertSetAutoInc, "False"));

  source_->IndexDefs()->Update();
  const bool ordered = source_->IndexDefs()->IndexOf(kCopyOrderIndex) >= 0;
  if (ordered) source_->SetIndexName(kCopyOrderIndex);
  sourceCursor_ = source_->ServerCursor();

  // The whole copy is one transaction, each batch a level of its own inside it: a batch
  // that fails is undone alone, and every block of the new table is written once, at the
  // end, instead of at every batch.
  targetCursor_->ForceNestedTransactions();
  database_.StartTransaction(false);
  bool done = false;
  try {
    done = CopyRecords(ordered);
  } catch (...) {
    try {
      database_.Rollback();
    } catch (...) {
    }
    throw;
  }
  if (!done) {
    database_.Rollback();
    return false;
  }
  database_.Commit();
  Progress();
  return true;
}

bool TTableCopy::CopyRecords(bool ordered) {
  if (!Walk(ordered ? TWalk::Ordered : TWalk::Plain)) return false;
  if (!orderBroken_.empty())
    events_.CopyNote(targetName_ + " : the walk of index " + kCopyOrderIndex +
                     " stopped: " + orderBroken_);
  if (ordered && (!orderBroken_.empty() || handled_ < PhysicalCount())) {
    const int64_t before = handled_;
    source_->Close();
    source_->SetIndexName("");
    source_->Open();
    sourceCursor_ = source_->ServerCursor();
    if (!Walk(TWalk::Rest)) return false;
    if (handled_ > before)
      events_.CopyNote(IndexMissedRecordsText(targetName_, kCopyOrderIndex, handled_ - before));
  }
  SendBatch();

  // The counter goes on where the source's did (the copied values are below it).
  uint32_t autoInc = 0, targetAutoInc = 0;
  if (sourceCursor_->AutoIncGet(autoInc) == 0 && targetCursor_->AutoIncGet(targetAutoInc) == 0 &&
      autoInc > targetAutoInc)
    krCheck(targetCursor_->AutoIncSet(autoInc));
  return true;
}

bool TTableCopy::Move(bool first) {
  for (;;) {
    try {
      if (first)
        source_->First();
      else
        source_->Next();
      return !source_->Eof();
    } catch (const std::exception& e) {
      if (!inOrder_) {
        // A walk in physical order ends at a damaged block: the records beyond it are out
        // of its reach (the walk in index order has dealt with those it could read).
        if (walk_ != TWalk::Rest) throw;
        events_.CopyNote(targetName_ + " : the walk in physical order stopped: " + e.what());
        return false;
      }
      // A key whose record cannot be read (a damaged block): that record fails and the
      // walk goes on with the next key, as long as the table has records not yet dealt
      // with; a walk that cannot move on (a damaged index) stops, and the physical walk
      // finds the rest.
      if (first || handled_ >= PhysicalCount()) {
        orderBroken_ = e.what();
        return false;
      }
      SendBatch();
      Fail();
      ++handled_;
    }
  }
}

bool TTableCopy::Walk(TWalk walk) {
  walk_ = walk;
  inOrder_ = walk == TWalk::Ordered;
  for (bool more = Move(true); more; more = Move(false)) {
    if (walk != TWalk::Plain) {
      const vcl::TBookmarkStr bookmark = source_->Bookmark();
      if (bookmark.size() < krBookmarkHeaderSize)
        throw rtl::Exception("Table " + sourceName_ + ": a record without its position");
      const int64_t ref =
          rtl::GetI64(reinterpret_cast<const uint8_t*>(bookmark.data()) + krBookmarkOffsetRefNr);
      const bool fresh = walk == TWalk::Ordered ? seen_.insert(ref).second : seen_.count(ref) == 0;
      if (!fresh) {
        if (!events_.CopyPump()) return false;
        continue;
      }
    }
    ++handled_;
    if (++counter_ % kCopyProgressEvery == 0) Progress();
    CopyCurrent();
    if (!events_.CopyPump()) return false;
  }
  inOrder_ = false;
  return true;
}

void TTableCopy::CopyCurrent() {
  std::vector<TkrBatchAppendBlob>& blobs = entryBlobs_;
  blobs.clear();
  try {
    // The record the move read; read again only when the dataset does not hold it.
    if (const uint8_t* current = source_->CurrentRecordImage())
      std::memcpy(image_.data(), current, image_.size());
    else if (!source_->GetCurrentRecord(image_.data()))
      throw rtl::Exception("Table " + sourceName_ + ": the record cannot be read");
    for (size_t i = 0; i < blobFields_.size(); ++i) {
      const int32_t fieldNo = blobFields_[i];
      if (fields_->IsFieldNull(fieldNo, image_.data())) continue;
      int64_t blobNr = 0;
      bool isNull = false;
      fields_->GetFieldData(fieldNo, image_.data(), isNull, &blobNr);
      rtl::TMemoryStream& content = *blobs_[i];
      content.Clear();
      krCheck(sourceCursor_->BlobRead(fieldNo, 0, blobNr, kWholeBlob, content, false));
      blobs.push_back({fieldNo, content.Memory(), static_cast<uint64_t>(content.Size())});
    }
    krBatchAppendEntry(batch_, *fields_, image_.data(), blobs);
  } catch (const std::exception&) {
    // Not readable as a whole: the records before it are sent first, so that the ID
    // reported is that of a record stored.
    SendBatch();
    Fail();
    return;
  }
  batchIds_.push_back(IntegerValue(*fields_, idField_, image_.data()));
  const size_t at = batchImages_.size();
  batchImages_.insert(batchImages_.end(), image_.begin(), image_.end());
  ClearBlobNumbers(batchImages_.data() + at);
  if (batch_.Size() > kCopyBatchSize) SendBatch();
}

void TTableCopy::SendBatch() {
  if (batchIds_.empty()) return;
  // The batch's bookkeeping is taken over and the members emptied first, so that a
  // failure below leaves the copy ready for the next batch.
  std::vector<int64_t> ids;
  std::vector<uint8_t> images;
  ids.swap(batchIds_);
  images.swap(batchImages_);
  batchIds_.reserve(ids.size());
  batchImages_.reserve(images.size());
  struct TEmptied {
    TkrMemoryStream& stream;
    ~TEmptied() { stream.SetSize(0); }
  } emptied{batch_};
  TkrMemoryStream& batch = batch_;
  // The engine rewrites the images it is sent: it gets a copy, the batch stays as read.
  TkrMemoryStream& sent = sent_;
  sent.SetSize(0);
  sent.WriteBuffer(batch.Memory(), batch.Size());
  sent.SetPosition(0);
  int32_t code = targetCursor_->RecordInsertBatch(sent);
  std::vector<bool> refused(ids.size(), false);
  if (code != 0) {
    int32_t threadCode = 0;
    std::string text;
    krGetThreadError(threadCode, text);
    if (threadCode != code) text.clear();
    // Nothing of the batch was stored: its records go again, and only the ones the engine
    // refuses on their own stay out.
    TkrFailedBatch failedBatch;
    failedBatch.Add(*fields_, batch, code, text);
    failedBatch.Retry(*targetCursor_, *fields_);
    std::vector<uint8_t> image;
    std::vector<std::pair<int32_t, std::string>> blobs;
    size_t from = 0;
    int32_t unmatched = 0;
    for (int32_t i = 0; i < failedBatch.Count(); ++i) {
      failedBatch.GetRecord(*fields_, i, image, blobs);
      const int64_t id = IntegerValue(*fields_, idField_, image.data());
      ClearBlobNumbers(image.data());
      // The refused records keep their order; each is matched to the first record of the
      // batch after the previous one that has its image (records may share an ID: a key
      // violation), else its ID.
      const size_t length = image.size();
      size_t at = from;
      while (at < ids.size() &&
             !std::equal(image.begin(), image.end(),
                         images.begin() + static_cast<std::ptrdiff_t>(at * length)))
        ++at;
      if (at == ids.size()) {
        at = from;
        while (at < ids.size() && ids[at] != id) ++at;
      }
      if (at == ids.size()) at = from;
      if (at < ids.size()) {
        refused[at] = true;
        from = at + 1;
      } else {
        ++unmatched;
      }
    }
    // Refused records beyond the ones placed fail too: nothing is counted as stored that
    // may not have been.
    for (size_t i = ids.size(); i-- > 0 && unmatched > 0;)
      if (!refused[i]) {
        refused[i] = true;
        --unmatched;
      }
  }
  for (size_t i = 0; i < ids.size(); ++i) {
    if (refused[i]) {
      Fail();
    } else {
      ++copied_;
      lastId_ = ids[i];
    }
  }
}

}  // namespace

std::string IndexMissedRecordsText(const std::string& targetName, const std::string& indexName,
                                   int64_t missed) {
  return targetName + " : index " + indexName + " missed " + rtl::IntToStr(missed) +
         " records, copied in physical order";
}

bool TRepairTableCopy::CopyTable(TkrDatabase& database, const std::string& sourceName,
                                 const std::string& targetName, IRepairCopyEvents& events) {
  TTableCopy copy(database, sourceName, targetName, events);
  return copy.Run();
}

}  // namespace qx
