// Batch append of TkrDataset: posted records collected in a memory stream and sent to the
// server cursor in one call per batch; the records of a refused batch are kept.
#include "engine/client/krdbBatchAppend.h"

#include <algorithm>
#include <memory>
#include <numeric>

#include "engine/client/krdbDataset.h"
#include "engine/foundation/krllErrorCodes.h"
#include "engine/foundation/krllExceptions.h"
#include "engine/server/krsrBatchAppendReader.h"
#include "engine/server/krsrBatchAppendWriter.h"
#include "platform/rtl/SysUtils.h"

namespace kr {

inline constexpr const char* krSBeginBatchAppendNotCalled = "BeginBatchAppend was not called";

// ---- TkrFailedBatch ---------------------------------------------------------------------

int32_t krBatchEntryOf(const std::string& text) {
  // A text without tags may leave info null, hence the test before its use. A tag whose value is
  // not a number also answers -1, so callers need to test only for a negative result.
  std::unique_ptr<rtl::TStringList> info;
  int32_t osError = 0;
  krExtractExtraInfo(text, info, osError);
  if (!info || info->IndexOfName(krBatchEntryInfoName) < 0) return -1;
  return rtl::StrToIntDef(info->Values(krBatchEntryInfoName), -1);
}

int32_t TkrFailedBatch::Count() {
  return krBatchAppendCount(records_);
}

// Walks the source once and appends each wanted record to target. The reader only moves forward,
// so the indexes must ascend without duplicates: {0, 2} skips record 1, while {2, 0} or {1, 1}
// leaves an index unmatched and raises at the end. Records copied before a failure stay in target.
void TkrFailedBatch::CopyRecords(const TkrFieldsDescriptor& fields, TkrCustomMemoryStream& source,
                                 std::span<const int32_t> indexes, TkrMemoryStream& target) {
  std::vector<int32_t> blobFields;
  fields.GetBlobFields(&blobFields);
  TkrBatchAppendReader reader(static_cast<uint8_t*>(source.Memory()),
                              static_cast<uint64_t>(source.Size()), fields, blobFields);
  int32_t code = reader.ReadHeader();
  std::vector<TkrBatchAppendBlob> blobs;
  auto wanted = indexes.begin();
  // The wanted list is tested before Next, so reading stops as soon as the last wanted record is
  // copied.
  while (code == 0 && wanted != indexes.end() && reader.Next(code)) {
    if (reader.Index() != *wanted) continue;
    ++wanted;
    blobs.clear();
    for (const int32_t fieldNo : blobFields) {
      if (fields.IsFieldNull(fieldNo, reader.Image())) continue;
      const uint8_t* bytes = nullptr;
      uint32_t length = 0;
      code = reader.Blob(fieldNo, bytes, length);
      // Leaves only the field loop. The code test after it keeps the half-gathered record out of
      // target, and the outer loop then ends on the same code.
      if (code != 0) break;
      blobs.push_back({fieldNo, bytes, length});
    }
    if (code == 0) krBatchAppendEntry(target, fields, reader.Image(), blobs);
  }
  if (code != 0) {
    int32_t threadCode = 0;
    std::string text;
    krGetThreadError(threadCode, text);
    throw EkrBaseException(code, text);
  }
  // An index past the last record, or one out of order, is still waiting here.
  if (wanted != indexes.end())
    throw EkrBaseException(krErrInvalidParameter, "Failed batch: no record %d", {*wanted});
}

// Copies the one record into a stream of its own and reads it back as that stream's first entry,
// so an index out of range raises in CopyRecords.
void TkrFailedBatch::GetRecord(const TkrFieldsDescriptor& fields, int32_t index,
                               std::vector<uint8_t>& image,
                               std::vector<std::pair<int32_t, std::string>>& blobs) {
  TkrMemoryStream one;
  const int32_t indexes[] = {index};
  CopyRecords(fields, records_, indexes, one);
  std::vector<int32_t> blobFields;
  fields.GetBlobFields(&blobFields);
  TkrBatchAppendReader reader(static_cast<uint8_t*>(one.Memory()),
                              static_cast<uint64_t>(one.Size()), fields, blobFields);
  int32_t code = reader.ReadHeader();
  if (code == 0) reader.Next(code);
  krCheck(code);
  // Copied out, because the reader works on the local stream, which ends with this call.
  image.assign(reader.Image(), reader.Image() + fields.GetRecordLength());
  blobs.clear();
  for (const int32_t fieldNo : blobFields) {
    if (fields.IsFieldNull(fieldNo, reader.Image())) continue;
    const uint8_t* bytes = nullptr;
    uint32_t length = 0;
    krCheck(reader.Blob(fieldNo, bytes, length));
    // The length is passed explicitly, so zero bytes inside a BLOB do not cut it short.
    blobs.emplace_back(fieldNo, std::string(reinterpret_cast<const char*>(bytes), length));
  }
}

void TkrFailedBatch::Add(const TkrFieldsDescriptor& fields, TkrCustomMemoryStream& batch,
                         int32_t code, const std::string& text) {
  // Taken before CopyRecords appends, because it is the offset of the new records in the list.
  // With 3 records kept and a batch of 5 whose answer names entry 1, the refusal gets entry 4.
  const int32_t before = Count();
  const int32_t count = krBatchAppendCount(batch);
  std::vector<int32_t> all(static_cast<size_t>(std::max(count, 0)));
  std::iota(all.begin(), all.end(), 0);
  CopyRecords(fields, batch, all, records_);
  TkrBatchRefusal refusal;
  refusal.code = code;
  std::unique_ptr<rtl::TStringList> info;
  int32_t osError = 0;
  refusal.message = krExtractExtraInfo(text, info, osError);
  const int32_t entry = krBatchEntryOf(text);
  // An entry outside the batch counts as none named; otherwise it could point at a record of an
  // earlier batch.
  refusal.entry = entry >= 0 && entry < count ? before + entry : -1;
  refusals_.push_back(std::move(refusal));
}

int32_t TkrFailedBatch::Send(TkrAbstractCursor& cursor, TkrMemoryStream& batch,
                             TkrBatchRefusal& refusal) {
  // The stream was just filled and stands at its end; the cursor has to read it from the start.
  batch.SetPosition(0);
  const int32_t code = cursor.RecordInsertBatch(batch);
  if (code == 0) return 0;
  int32_t threadCode = 0;
  std::string text;
  krGetThreadError(threadCode, text);
  // A stored pair with another code belongs to some other failure, so its text and tags must not
  // be taken for this one.
  if (threadCode != code) text.clear();
  refusal.code = code;
  // This index counts within the batch just sent, not within records_; Retry maps it back. It has
  // to come from the raw text, since the message below has lost its tags.
  refusal.entry = krBatchEntryOf(text);
  std::unique_ptr<rtl::TStringList> info;
  int32_t osError = 0;
  refusal.message = krExtractExtraInfo(text, info, osError);
  return code;
}

bool krIsTimeRefusal(int32_t code) {
  return code == krErrTimeout || code == krErrLockTimeout;
}

const std::vector<TkrBatchRefusal>& TkrFailedBatch::Retry(TkrAbstractCursor& cursor,
                                                          const TkrFieldsDescriptor& fields) {
  // Holds indexes into records_, which stays unchanged until all sends are over. Each pass of the
  // loop below empties this list, removes one index from it or ends the loop, so the loop cannot
  // run for ever.
  std::vector<int32_t> remaining(static_cast<size_t>(std::max(Count(), 0)));
  std::iota(remaining.begin(), remaining.end(), 0);
  std::vector<TkrBatchRefusal> refused;
  // Every record not stored keeps the answer of a send that ran out of time.
  auto outOfTime = [&](std::span<const int32_t> indexes, const TkrBatchRefusal& refusal) {
    for (const int32_t index : indexes) {
      TkrBatchRefusal own = refusal;
      own.entry = index;
      refused.push_back(std::move(own));
    }
  };
  bool named = true;
  while (!remaining.empty() && named) {
    TkrMemoryStream batch;
    CopyRecords(fields, records_, remaining, batch);
    TkrBatchRefusal refusal;
    if (Send(cursor, batch, refusal) == 0) {
      remaining.clear();
    } else if (krIsTimeRefusal(refusal.code)) {
      // The record the server names is only where the time ran out.
      outOfTime(remaining, refusal);
      remaining.clear();
    } else if (refusal.entry >= 0 && refusal.entry < static_cast<int32_t>(remaining.size())) {
      // Maps the batch position to the index in records_, read before erase invalidates the
      // iterator. With records 0 to 3, a refusal of entry 2 leaves {0, 1, 3}; if the next answer
      // names entry 2 again, that is record 3.
      const auto at = remaining.begin() + refusal.entry;
      refusal.entry = *at;
      remaining.erase(at);
      refused.push_back(std::move(refusal));
    } else {
      // Ends the batch loop but keeps remaining filled for the single sends below.
      named = false;
    }
  }
  // The server named no record: each goes on its own.
  for (size_t i = 0; i < remaining.size(); ++i) {
    TkrMemoryStream one;
    const int32_t indexes[] = {remaining[i]};
    CopyRecords(fields, records_, indexes, one);
    TkrBatchRefusal refusal;
    if (Send(cursor, one, refusal) == 0) continue;
    if (krIsTimeRefusal(refusal.code)) {
      // Starts at the record just refused and takes in those not yet sent. The ones before it were
      // stored or already have their own refusal.
      outOfTime(std::span<const int32_t>(remaining).subspan(i), refusal);
      break;
    }
    refusal.entry = indexes[0];
    refused.push_back(std::move(refusal));
  }
  // Refusals from batches and from single sends come in mixed order. CopyRecords needs ascending
  // indexes, and the order also makes the position in refused equal the position in the stream
  // that is left.
  std::sort(refused.begin(), refused.end(),
            [](const TkrBatchRefusal& a, const TkrBatchRefusal& b) { return a.entry < b.entry; });
  std::vector<int32_t> keep;
  for (const TkrBatchRefusal& refusal : refused) keep.push_back(refusal.entry);
  // A second stream is needed because records_ is the source of the copy; it is cleared only once
  // the copy has succeeded. With nothing refused, left stays empty and so does records_.
  TkrMemoryStream left;
  CopyRecords(fields, records_, keep, left);
  records_.Clear();
  if (left.Size() > 0) records_.WriteBuffer(left.Memory(), left.Size());
  // Renumbers to the shortened list: refusals of records 1 and 4 become entries 0 and 1.
  for (size_t i = 0; i < refused.size(); ++i) refused[i].entry = static_cast<int32_t>(i);
  refusals_ = std::move(refused);
  return refusals_;
}

// ---- The dataset's batch append ------------------------------------------------------------

void TkrDataset::Post() {
  if (batchLevel_ > 0)
    PostToBatch();
  else
    vcl::TDataSet::Post();
}

// Calls nest through batchLevel_, but there is one size, in bytes, for all levels: the latest call
// sets it. Records already collected beyond a smaller new size are sent at once.
void TkrDataset::BeginBatchAppend(int32_t batchSize) {
  CheckBiDirectional();
  ++batchLevel_;
  batchSize_ = batchSize;
  if (batchStream_ && batchStream_->Size() > batchSize) FlushBatch();
}

void TkrDataset::EndBatchAppend() {
  CheckBiDirectional();
  --batchLevel_;
  // An inner End only lowers the level and sends nothing. The reset to 0 keeps a surplus End from
  // making the next Begin count from below zero.
  if (batchLevel_ <= 0) {
    batchLevel_ = 0;
    FlushBatch();
  }
}

void TkrDataset::PostToBatch() {
  CheckActive();
  CheckBiDirectional();
  if (batchLevel_ < 1) RaiseErrorRes(krSBeginBatchAppendNotCalled);
  DoBeforePost();
  uint8_t* const record = ActiveBuffer();
  if (validationsHandler_) validationsHandler_->Validate(nullptr, record);

  std::vector<TkrBatchAppendBlob> blobs;
  // The list is indexed by field, so i is the field number of the content. The entries only point
  // into these streams, which therefore must live until the record is appended. Empty contents are
  // left out.
  for (size_t i = 0; i < batchBlobStreams_.size(); ++i) {
    TkrMemoryStream* content = batchBlobStreams_[i].get();
    if (content && content->Size() > 0)
      blobs.push_back(
          {static_cast<int32_t>(i), content->Memory(), static_cast<uint64_t>(content->Size())});
  }
  if (!batchStream_) {
    // The whole batch is committed up front, so that appending does not move it.
    batchStream_ = std::make_unique<TkrMemoryStream>(batchSize_);
    if (batchSize_ > 0) batchStream_->SetCapacity(batchSize_);
  }
  // Has to come before the field buffers are freed and the BLOB streams cleared, since it reads
  // from both the record and the streams.
  krBatchAppendEntry(*batchStream_, *fieldsDescriptor_, record, blobs);

  FreeFieldBuffers();
  SetState(vcl::dsBrowse);
  // The contents belong to this record alone; if kept, the next record would be sent with them.
  batchBlobStreams_.clear();
  DoAfterPost();
  // Tested after appending, so a batch may exceed the size by its last record: with a size of
  // 1000, a stream of 990 that takes 50 more is sent at 1040. A size of 0 sends each record on its
  // own.
  if (batchStream_->Size() > batchSize_) FlushBatch();
}

void TkrDataset::FlushBatch() {
  CheckBiDirectional();
  if (!batchStream_ || batchStream_->Size() == 0) {
    batchStream_.reset();
    return;
  }
  // Taken from the dataset before the send, so whatever the outcome the next record starts a new
  // batch and these records are not sent twice.
  std::unique_ptr<TkrMemoryStream> batch = std::move(batchStream_);
  // A batch the server refuses comes back as it was sent: its records go to the
  // failed-batch list as posted.
  batch->SetPosition(0);
  const int32_t code = serverCursor_->RecordInsertBatch(*batch);
  if (code == 0) return;
  int32_t threadCode = 0;
  std::string text;
  krGetThreadError(threadCode, text);
  if (threadCode != code) text.clear();
  // Made at the first refusal and then kept, so later refused batches add to the same list.
  if (!failedBatch_) failedBatch_ = std::make_shared<TkrFailedBatch>();
  failedBatch_->Add(*fieldsDescriptor_, *batch, code, text);
  // The error raised below carries the server's text (and its tags).
  krStoreThreadError(code, text);
  Check(code);
}

}  // namespace kr
