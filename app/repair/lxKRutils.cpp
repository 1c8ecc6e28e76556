#include "app/repair/lxKRutils.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <memory>
#include <vector>

#include "engine/client/krdb.h"
#include "engine/client/krdbBatchAppend.h"
#include "engine/client/krdbTable.h"
#include "engine/dictionary/krsdBookmarkHandling.h"
#include "engine/dictionary/krsdFieldsDescriptor.h"
#include "engine/dictionary/krsrAbstractCursor.h"
#include "engine/foundation/krllExceptions.h"
#include "engine/server/krsrBatchAppendReader.h"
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

// An integer field of the record images read as 64 bits: 0 for Null, and for every record
// when the field is missing or of another type. Its type and place are taken once.
class TIntegerField {
 public:
  TIntegerField() = default;
  TIntegerField(const TkrFieldsDescriptor& fields, int32_t fieldNo) {
    if (fieldNo < 0) return;
    const TkrFieldDescriptor& field = *fields.Field(fieldNo);
    switch (field.fdType()) {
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
        return;
    }
    if (field.fdLength() > 8) return;
    fields_ = &fields;
    fieldNo_ = fieldNo;
    type_ = field.fdType();
    offset_ = static_cast<size_t>(field.fdOffset());
    length_ = static_cast<size_t>(field.fdLength());
  }

  int64_t Value(const uint8_t* image) const {
    if (!fields_ || fields_->IsFieldNullUnchecked(fieldNo_, image)) return 0;
    uint8_t bytes[8] = {};
    std::memcpy(bytes, image + offset_, length_);
    switch (type_) {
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

 private:
  const TkrFieldsDescriptor* fields_ = nullptr;  // null: every value is 0
  int32_t fieldNo_ = -1;
  TkrFieldType type_{};
  size_t offset_ = 0;
  size_t length_ = 0;
};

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

// A 128-bit hash of a record image (the 128-bit multiply-rotate hash with two 64-bit
// lanes): records of a table are told apart by it with no chance worth counting of two
// different images meeting, at a few bytes per cycle.
struct TImageHash {
  uint64_t low = 0;
  uint64_t high = 0;
  auto operator<=>(const TImageHash&) const = default;
};

uint64_t Rotl(uint64_t x, int r) {
  return (x << r) | (x >> (64 - r));
}

uint64_t FinalMix(uint64_t k) {
  k ^= k >> 33;
  k *= 0xFF51AFD7ED558CCDull;
  k ^= k >> 33;
  k *= 0xC4CEB9FE1A85EC53ull;
  k ^= k >> 33;
  return k;
}

TImageHash HashImage(const uint8_t* data, size_t length) {
  constexpr uint64_t c1 = 0x87C37B91114253D5ull, c2 = 0x4CF5AD432745937Full;
  uint64_t h1 = 0x9368E53C2F6AF274ull, h2 = 0x586DCD208F7CD3FDull;
  const size_t whole = length / 16;
  for (size_t i = 0; i < whole; ++i) {
    uint64_t k1 = rtl::GetU64(data + i * 16), k2 = rtl::GetU64(data + i * 16 + 8);
    h1 ^= Rotl(k1 * c1, 31) * c2;
    h1 = (Rotl(h1, 27) + h2) * 5 + 0x52DCE729;
    h2 ^= Rotl(k2 * c2, 33) * c1;
    h2 = (Rotl(h2, 31) + h1) * 5 + 0x38495AB5;
  }
  const uint8_t* tail = data + whole * 16;
  uint64_t k1 = 0, k2 = 0;
  for (size_t i = length % 16; i-- > 0;) {
    if (i >= 8)
      k2 = k2 << 8 | tail[i];
    else
      k1 = k1 << 8 | tail[i];
  }
  if (length % 16 > 8) h2 ^= Rotl(k2 * c2, 33) * c1;
  if (length % 16 > 0) h1 ^= Rotl(k1 * c1, 31) * c2;
  h1 ^= length;
  h2 ^= length;
  h1 += h2;
  h2 += h1;
  h1 = FinalMix(h1);
  h2 = FinalMix(h2);
  h1 += h2;
  h2 += h1;
  return {h1, h2};
}

// The copy is the repair's own job and lasts as long as its table: none of its operations
// is held to the time limit an interactive call gets (its cursors are opened with none).
// On a busy machine a batch of a large table, or the commit that adds its keys, outlasts
// that limit, and neither a record nor the table may fail for it. This lifts the limit of
// the transaction context (its start, commit and rollback) for as long as it lives and then
// puts the context's own back.
class TNoTimeLimit {
 public:
  explicit TNoTimeLimit(TkrAbstractTransContext* transContext)
      : transContext_(transContext), timeout_(transContext ? transContext->Timeout() : 0) {
    if (transContext_) transContext_->SetTimeout(0);
  }
  ~TNoTimeLimit() {
    if (transContext_) transContext_->SetTimeout(timeout_);
  }
  TNoTimeLimit(const TNoTimeLimit&) = delete;
  TNoTimeLimit& operator=(const TNoTimeLimit&) = delete;

 private:
  TkrAbstractTransContext* transContext_;
  uint32_t timeout_;
};

// Blocks of the record file read in one step of the scan of the record blocks.
constexpr uint32_t kScanBlocksPerStep = 64;

// One call of CopyTable.
class TTableCopy {
 public:
  TTableCopy(TkrDatabase& database, const std::string& sourceName, const std::string& targetName,
             IRepairCopyEvents& events)
      : database_(database), sourceName_(sourceName), targetName_(targetName), events_(events) {}

  bool Run();

 private:
  // The walk of the source, the scan of its record blocks when the walk had trouble, the
  // last batch and the records lost; false when the pump asked to stop.
  bool CopyRecords(bool ordered);
  // Walks the source in its present order and copies its records; false when the pump
  // asked to stop. The walk stops where the source cannot move on (a damaged block or
  // index): the scan of the record blocks finds the records beyond.
  bool Walk();
  // First or Next of the source; false at its end or where the walk broke.
  bool Move(bool first);
  // The image of the record the walk stands on: the dataset's own when it holds it, else
  // read into image_; null when it cannot be read. Valid until the walk moves.
  const uint8_t* ReadCurrent();
  // Walks the source again as the walk did and keeps the hashes of the images of the
  // records it read (walked_); false when the pump asked to stop. Only a copy that goes on
  // to scan the record blocks needs them: an undamaged table is walked once and keeps none.
  bool HashWalkedImages();
  // Reads the records of the source's record blocks, with no index involved, and copies
  // those the walk did not read; false when the pump asked to stop.
  bool ScanRest();
  // The record image (and its BLOBs) into the batch; a record whose BLOBs cannot be read
  // fails.
  void CopyImage(const uint8_t* image);
  // Sends the records of the batch; those the engine refuses on their own fail.
  void SendBatch();
  // Ends the copy of a table whose batch was refused for want of time (krIsTimeRefusal):
  // that is no record's fault, so none fails for it.
  [[noreturn]] void OutOfTime(int32_t code) const;
  void Fail(int64_t lastId);
  // Raises the counter and tells the progress at each multiple.
  void Count();
  void Progress();
  // Clears the BLOB numbers of a record image: a record as read and as kept by a failed
  // batch (whose BLOB fields hold stream offsets) then have equal images.
  void ClearBlobNumbers(uint8_t* image) const;
  int64_t PhysicalCount();
  // Notes that the walk missed records; lossAt_ keeps the "ID" stored last at that point.
  void Trouble(const std::string& why);

  TkrDatabase& database_;
  const std::string& sourceName_;
  const std::string& targetName_;
  IRepairCopyEvents& events_;

  struct TFreeCursor {
    void operator()(TkrAbstractCursor* cursor) const { cursor->Free(); }
  };
  std::unique_ptr<TkrAbstractCursor, TFreeCursor> ownCursor_;
  rtl::Owned<TkrTable> source_;  // the walk; null when the source cannot be walked
  rtl::Owned<TkrTable> target_;
  TkrAbstractCursor* sourceCursor_ = nullptr;
  TkrAbstractCursor* targetCursor_ = nullptr;
  const TkrFieldsDescriptor* fields_ = nullptr;
  std::vector<int32_t> blobFields_;
  TIntegerField id_;        // the "ID" of the records
  bool trouble_ = false;    // the walk missed or may have missed records
  std::string walkBroken_;  // why the walk stopped early; empty when it did not
  int64_t lossAt_ = 0;      // the "ID" stored last where the walk noticed a loss

  int64_t counter_ = 1;  // raised before each record; progress when it reaches a multiple
  int64_t copied_ = 0;
  int64_t failed_ = 0;
  int64_t lastId_ = 0;
  int64_t handled_ = 0;  // records the walk read (copied, batched or failed)
  // The hashes of the images of the records the walk read, made before the scan of the
  // record blocks, which passes over as many records of each image as the walk read.
  std::vector<TImageHash> walked_;

  std::vector<uint8_t> image_;
  std::vector<std::unique_ptr<rtl::TMemoryStream>> blobs_;
  std::vector<TkrBatchAppendBlob> entryBlobs_;  // the BLOBs of the record being batched
  // The batch: emptied, not freed, after each batch, so that its pages are written again
  // instead of being mapped anew. It is sent once it passes kCopyBatchSize: twice that is
  // reserved, so that the record that passes it does not move the whole batch to a larger
  // block.
  TkrMemoryStream batch_{2 * kCopyBatchSize};
  std::vector<int64_t> batchIds_;  // the "ID" of each record of the batch, in order
};

int64_t TTableCopy::PhysicalCount() {
  uint32_t count = 0;
  krCheck(sourceCursor_->GetRecordCountEx(krRecordCountScopeTable, count, false));
  return count;
}

void TTableCopy::Progress() {
  // The records in the batch not yet sent count as copied: a table of small records moves
  // the gauge long before its first batch is full. The final report has them all sent.
  events_.CopyProgress(sourceName_, targetName_, PhysicalCount(),
                       copied_ + static_cast<int64_t>(batchIds_.size()), failed_);
}

void TTableCopy::Count() {
  if (++counter_ % kCopyProgressEvery == 0) Progress();
}

void TTableCopy::ClearBlobNumbers(uint8_t* image) const {
  for (const int32_t fieldNo : blobFields_) {
    const TkrFieldDescriptor& field = *fields_->Field(fieldNo);
    std::fill_n(image + field.fdOffset(), field.fdLength(), uint8_t{0});
  }
}

void TTableCopy::OutOfTime(int32_t code) const {
  throw rtl::Exception("Table " + targetName_ + " cannot be rebuilt: " + krErrorCodeText(code) +
                       " [" + rtl::IntToStr(code) + "]");
}

void TTableCopy::Fail(int64_t lastId) {
  ++failed_;
  events_.CopyFailure(targetName_, lastId);
}

void TTableCopy::Trouble(const std::string& why) {
  if (!trouble_) {
    // The records before it are sent, so that the "ID" kept is that of a record stored.
    SendBatch();
    lossAt_ = lastId_;
  }
  trouble_ = true;
  if (walkBroken_.empty()) walkBroken_ = why;
}

bool TTableCopy::Run() {
  if (database_.TableExists(targetName_, "")) database_.DeleteTable(targetName_, "");
  // The source's own cursor gives its dictionary, counts and BLOBs and scans its record
  // blocks; it opens whatever state the table's indices are in.
  TkrAbstractCursor* opened = nullptr;
  krCheck(database_.ServerDatabase()->TableOpen(opened, sourceName_, "", 0, 1, 0, false));
  ownCursor_.reset(opened);
  sourceCursor_ = opened;
  database_.CreateTable(true, targetName_, "", sourceCursor_->GetDictionary(), 0);
  target_ = rtl::MakeOwned<TkrTable>(nullptr);
  target_->SetDatabase(&database_);
  target_->SetTableName(targetName_);
  target_->SetTimeout(0);
  target_->Open();

  // The layout of both tables' records.
  fields_ = target_->FieldsDescriptor();
  targetCursor_ = target_->ServerCursor();
  if (!SameRecordLayout(*sourceCursor_->GetFieldsDescriptor(), *fields_))
    throw rtl::Exception("Table " + targetName_ + " was not made with the records of " +
                         sourceName_);
  fields_->GetBlobFields(&blobFields_);
  blobs_.resize(blobFields_.size());
  for (auto& blob : blobs_) blob = std::make_unique<rtl::TMemoryStream>();
  id_ = TIntegerField(*fields_, fields_->FieldIndexByName(kIdFieldName));
  image_.resize(static_cast<size_t>(fields_->GetRecordLength()));

  // The values stored are the ones read: the engine sets no defaults and no
  // auto-increment values into the new records; it still validates them.
  krCheck(targetCursor_->OptionSet(krOptionInsertSetDefault, "False"));
  krCheck(targetCursor_->OptionSet(krOptionInsertSetAutoInc, "False"));

  // The walk: in "I_ID" order when the table has it, else in its default order. A source
  // that cannot be opened in either (a damaged index: opening reads its first record) is
  // not walked; the scan of the record blocks copies its records.
  const TkrMainIndicesDescriptor* indices = sourceCursor_->GetDictionary()->IndicesDescriptor();
  const bool ordered = indices && indices->IndexNumberByName(kCopyOrderIndex) >= 0;
  for (const bool inOrder : {ordered, false}) {
    source_ = rtl::MakeOwned<TkrTable>(nullptr);
    source_->SetDatabase(&database_);
    source_->SetTableName(sourceName_);
    source_->SetTimeout(0);
    if (inOrder) source_->SetIndexName(kCopyOrderIndex);
    try {
      source_->Open();
      break;
    } catch (const std::exception& e) {
      Trouble(e.what());
      source_.reset();
    }
    if (!ordered) break;
  }

  // The whole copy is one transaction, each batch a level of its own inside it: a batch
  // that fails is undone alone, and every block of the new table is written once, at the
  // end, instead of at every batch.
  const TNoTimeLimit unlimited(database_.ServerDatabase()->TransContext());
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
  if (!Walk()) return false;
  if (!walkBroken_.empty())
    events_.CopyNote(targetName_ + " : the walk " +
                     (ordered ? std::string("of index ") + kCopyOrderIndex : "in physical order") +
                     " stopped: " + walkBroken_);
  if (!trouble_ && handled_ < PhysicalCount()) Trouble("");
  if (trouble_) {
    if (!HashWalkedImages()) return false;
    if (source_) source_->Close();
    const int64_t before = copied_ + static_cast<int64_t>(batchIds_.size()) + failed_;
    if (!ScanRest()) return false;
    SendBatch();
    const int64_t found = copied_ + failed_ - before;
    if (found > 0)
      events_.CopyNote(ordered ? IndexMissedRecordsText(targetName_, kCopyOrderIndex, found)
                               : targetName_ + " : " + rtl::IntToStr(found) +
                                     " records copied from the record blocks past the damage");
  }
  SendBatch();
  // A record is failed when it is in no table: the ones neither copied nor refused are
  // lost (unreadable), each reported after the record stored last where the walk noticed.
  const int64_t lost = PhysicalCount() - copied_ - failed_;
  for (int64_t i = 0; i < lost; ++i) Fail(lossAt_);

  // The counter goes on where the source's did (the copied values are below it).
  uint32_t autoInc = 0, targetAutoInc = 0;
  if (sourceCursor_->AutoIncGet(autoInc) == 0 && targetCursor_->AutoIncGet(targetAutoInc) == 0 &&
      autoInc > targetAutoInc)
    krCheck(targetCursor_->AutoIncSet(autoInc));
  return true;
}

bool TTableCopy::Move(bool first) {
  try {
    if (first)
      source_->First();
    else
      source_->Next();
    return !source_->Eof();
  } catch (const std::exception& e) {
    // A damaged block or index: the walk cannot go on past it; the scan of the record
    // blocks finds the records beyond.
    Trouble(e.what());
    return false;
  }
}

const uint8_t* TTableCopy::ReadCurrent() {
  // The record the move read; read again only when the dataset does not hold it.
  try {
    if (const uint8_t* current = source_->CurrentRecordImage()) return current;
    return source_->GetCurrentRecord(image_.data()) ? image_.data() : nullptr;
  } catch (const std::exception&) {
    return nullptr;
  }
}

bool TTableCopy::Walk() {
  if (!source_) return true;
  for (bool more = Move(true); more; more = Move(false)) {
    Count();
    if (const uint8_t* image = ReadCurrent()) {
      ++handled_;
      CopyImage(image);
    } else {
      // Not lost yet: the scan may find it in its block.
      Trouble("");
    }
    if (!events_.CopyPump()) return false;
  }
  return true;
}

bool TTableCopy::HashWalkedImages() {
  walked_.clear();
  if (!source_ || handled_ == 0) return true;
  walked_.reserve(static_cast<size_t>(handled_));
  // The source is not written to while it is copied: the same moves meet the same records
  // and the same damage, up to the records the walk read.
  for (bool more = Move(true); more && static_cast<int64_t>(walked_.size()) < handled_;
       more = Move(false)) {
    if (const uint8_t* image = ReadCurrent()) walked_.push_back(HashImage(image, image_.size()));
    if (!events_.CopyPump()) return false;
  }
  return true;
}

bool TTableCopy::ScanRest() {
  auto* cursor = dynamic_cast<TkrServerTableCursor*>(sourceCursor_);
  if (!cursor) return true;
  std::sort(walked_.begin(), walked_.end());
  std::vector<bool> matched(walked_.size(), false);
  TkrRecordBlockScan scan;
  std::vector<uint8_t> records;
  const size_t length = image_.size();
  do {
    records.clear();
    if (const int32_t code = cursor->ScanRecordBlocks(scan, kScanBlocksPerStep, records)) {
      events_.CopyNote(targetName_ +
                       " : the scan of the record blocks stopped: " + krErrorCodeText(code));
      break;
    }
    for (size_t at = 0; at + length <= records.size(); at += length) {
      const uint8_t* image = records.data() + at;
      // A record the walk read already: passed over, once for each time the walk read it.
      const TImageHash hash = HashImage(image, length);
      auto it = std::lower_bound(walked_.begin(), walked_.end(), hash);
      while (it != walked_.end() && *it == hash &&
             matched[static_cast<size_t>(it - walked_.begin())])
        ++it;
      if (it != walked_.end() && *it == hash) {
        matched[static_cast<size_t>(it - walked_.begin())] = true;
        continue;
      }
      Count();
      CopyImage(image);
      if (!events_.CopyPump()) return false;
    }
  } while (!scan.Done());
  if (scan.Unreadable > 0)
    events_.CopyNote(targetName_ + " : " + rtl::IntToStr(scan.Unreadable) +
                     " blocks of records could not be read");
  return true;
}

void TTableCopy::CopyImage(const uint8_t* image) {
  std::vector<TkrBatchAppendBlob>& blobs = entryBlobs_;
  blobs.clear();
  try {
    for (size_t i = 0; i < blobFields_.size(); ++i) {
      const int32_t fieldNo = blobFields_[i];
      if (fields_->IsFieldNull(fieldNo, image)) continue;
      int64_t blobNr = 0;
      bool isNull = false;
      fields_->GetFieldData(fieldNo, image, isNull, &blobNr);
      rtl::TMemoryStream& content = *blobs_[i];
      content.Clear();
      krCheck(sourceCursor_->BlobRead(fieldNo, 0, blobNr, kWholeBlob, content, false));
      blobs.push_back({fieldNo, content.Memory(), static_cast<uint64_t>(content.Size())});
    }
    krBatchAppendEntry(batch_, *fields_, image, blobs);
  } catch (const std::exception&) {
    // Not readable as a whole: the records before it are sent first, so that the ID
    // reported is that of a record stored.
    SendBatch();
    Fail(lastId_);
    return;
  }
  batchIds_.push_back(id_.Value(image));
  if (batch_.Size() > kCopyBatchSize) SendBatch();
}

void TTableCopy::SendBatch() {
  if (batchIds_.empty()) return;
  // The batch's bookkeeping is taken over and the members emptied first, so that a
  // failure below leaves the copy ready for the next batch.
  std::vector<int64_t> ids;
  ids.swap(batchIds_);
  batchIds_.reserve(ids.size());
  struct TEmptied {
    TkrMemoryStream& stream;
    ~TEmptied() { stream.SetSize(0); }
  } emptied{batch_};
  TkrMemoryStream& batch = batch_;
  batch.SetPosition(0);
  int32_t code = targetCursor_->RecordInsertBatch(batch);
  std::vector<bool> refused(ids.size(), false);
  if (code != 0) {
    int32_t threadCode = 0;
    std::string text;
    krGetThreadError(threadCode, text);
    if (threadCode != code) text.clear();
    // A batch that fails comes back with its images as sent: they are taken, their BLOB
    // numbers cleared, to find the records the engine refuses among them.
    const size_t length = image_.size();
    std::vector<uint8_t> images;
    {
      auto* bytes = static_cast<uint8_t*>(batch.Memory());
      TkrBatchAppendReader reader(bytes, static_cast<uint64_t>(batch.Size()), *fields_,
                                  blobFields_);
      int32_t read = reader.ReadHeader();
      images.reserve(ids.size() * length);
      while (read == 0 && reader.Next(read)) {
        images.insert(images.end(), reader.Image(), reader.Image() + length);
        ClearBlobNumbers(images.data() + images.size() - length);
      }
      if (read != 0 || images.size() != ids.size() * length)
        throw rtl::Exception("Table " + targetName_ + " : a batch of records was made unreadable");
    }
    batch.SetPosition(0);
    // A record the engine cannot store for want of an engine (a check it cannot evaluate)
    // is no single record's fault: every record would fail, so the table is not rebuilt.
    if (code == krErrCapabilityNotSupported)
      throw rtl::Exception("Table " + targetName_ +
                           " cannot be rebuilt: " + (text.empty() ? krErrorCodeText(code) : text) +
                           " [" + rtl::IntToStr(code) + "]");
    // Nor is a batch refused for want of time: the copy has no limit of its own, but its
    // operation may be aborted, or meet another session's hold on the new table, which
    // it has no time to wait for. The table is left as it was.
    if (krIsTimeRefusal(code)) OutOfTime(code);
    // Nothing of the batch was stored: its records go again, and only the ones the engine
    // refuses on their own stay out.
    TkrFailedBatch failedBatch;
    failedBatch.Add(*fields_, batch, code, text);
    for (const TkrBatchRefusal& refusal : failedBatch.Retry(*targetCursor_, *fields_))
      if (krIsTimeRefusal(refusal.code)) OutOfTime(refusal.code);
    std::vector<uint8_t> image;
    std::vector<std::pair<int32_t, std::string>> blobs;
    size_t from = 0;
    int32_t unmatched = 0;
    for (int32_t i = 0; i < failedBatch.Count(); ++i) {
      failedBatch.GetRecord(*fields_, i, image, blobs);
      const int64_t id = id_.Value(image.data());
      ClearBlobNumbers(image.data());
      // The refused records keep their order; each is matched to the first record of the
      // batch after the previous one that has its image (records may share an ID: a key
      // violation), else its ID.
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
      Fail(lastId_);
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
