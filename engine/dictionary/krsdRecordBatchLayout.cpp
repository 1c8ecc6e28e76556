// The reader of the record-batch stream.
#include "engine/dictionary/krsdRecordBatchLayout.h"

#include "engine/foundation/krllErrorCodes.h"

namespace kr {

// The stream is held as a view and fields by reference, so both must outlive the reader, and the
// stream must also outlive the spans handed out in entries. Without gboBookmarks the bookmark size
// becomes 0, which makes the length check in Next cover the record image alone.
TkrRecordBatchReader::TkrRecordBatchReader(std::span<const uint8_t> stream,
                                           const TkrFieldsDescriptor& fields, uint32_t bookmarkSize,
                                           TkrRecordGetBatchExOptions options)
    : stream_(stream),
      fields_(fields),
      recordLength_(static_cast<uint32_t>(fields.GetRecordLength())),
      bookmarkSize_(krHasBatchOption(options, gboBookmarks) ? bookmarkSize : 0),
      withBlobs_(krHasBatchOption(options, gboBlobs)) {
  fields.GetBlobFields(&blobFields_);
}

int32_t TkrRecordBatchReader::Open() {
  if (stream_.size() < krrbHeaderSize) return krErrIncompatibleStream;
  status_ = rtl::GetI32(stream_.data() + krrbStatus);
  count_ = rtl::GetI32(stream_.data() + krrbCount);
  if (count_ < 0) return krErrIncompatibleStream;
  position_ = krrbHeaderSize;
  read_ = 0;
  broken_ = false;
  return 0;
}

int32_t TkrRecordBatchReader::Next(TkrBatchEntry& entry) {
  entry = TkrBatchEntry();
  if (broken_) return krErrIncompatibleStream;
  if (read_ >= count_) return krErrEof;
  auto fail = [&] {
    broken_ = true;
    return krErrIncompatibleStream;
  };
  const uint64_t size = stream_.size();
  // The subtraction cannot wrap: position_ is the header size or the end of an entry already
  // checked against size.
  if (size - position_ < krrbLengthSize) return fail();
  const uint32_t length = rtl::GetU32(stream_.data() + position_);
  const uint64_t start = position_ + krrbLengthSize;
  // Summed in 64 bits, so a length word near 4 GB cannot wrap past the check against size.
  const uint64_t end = start + length;
  const uint64_t plain = static_cast<uint64_t>(recordLength_) + bookmarkSize_;
  if (length < plain || end > size) return fail();
  entry.Record = stream_.subspan(start, recordLength_);
  if (bookmarkSize_) entry.Bookmark = stream_.subspan(start + recordLength_, bookmarkSize_);
  // BLOB blocks lie after the image and the bookmark, inside the entry.
  const uint64_t blocks = start + plain;
  uint64_t used = plain;
  for (const int32_t fieldNo : blobFields_) {
    TkrBatchBlob blob;
    blob.FieldNo = fieldNo;
    const auto* value = entry.Record.data() + fields_.Field(fieldNo)->fdOffset();
    if (!withBlobs_) {
      blob.State = TkrBatchBlobState::NotSent;
    } else if (fields_.IsFieldNull(fieldNo, entry.Record.data())) {
      // A null field's eight bytes are zero or an error code that fits 32 bits; 5 gives Unreadable
      // with ErrorCode 5.
      const uint64_t failure = rtl::GetU64(value);
      if (failure > 0xFFFFFFFFu) return fail();
      blob.ErrorCode = static_cast<int32_t>(failure);
      blob.State = failure != 0 ? TkrBatchBlobState::Unreadable : TkrBatchBlobState::Null;
    } else {
      const uint64_t offset = rtl::GetU64(value);
      if (offset < blocks || offset > end || end - offset < krrbLengthSize) return fail();
      const uint32_t blobLength = rtl::GetU32(stream_.data() + offset);
      // An empty BLOB travels as null, so a block of length 0 is malformed.
      if (blobLength == 0 || end - offset - krrbLengthSize < blobLength) return fail();
      blob.State = TkrBatchBlobState::Content;
      blob.Content = stream_.subspan(offset + krrbLengthSize, blobLength);
      used += krrbLengthSize + static_cast<uint64_t>(blobLength);
    }
    entry.Blobs.push_back(blob);
  }
  // Blocks that overlap would make the entry's BLOBs add up beyond its length.
  if (used > length) return fail();
  position_ = end;
  ++read_;
  return 0;
}

}  // namespace kr
