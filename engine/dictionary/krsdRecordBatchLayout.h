// The layout of the record-batch stream that a server cursor's RecordGetBatchEx writes and
// a client reads: a header, then one entry per record with the record image, optionally
// its bookmark and the contents of its BLOBs. docs/formats/record-batch.md describes it.
//
// Offsets are bytes from the start of the stream; every integer is little-endian
// (platform/rtl/ByteCoding.h).
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "engine/dictionary/krsdFieldsDescriptor.h"
#include "engine/foundation/krllFieldTypes.h"
#include "platform/rtl/ByteCoding.h"

namespace kr {

inline constexpr uint32_t krrbStatus = 0;  // int32: the code that ended the reading
inline constexpr uint32_t krrbCount = 4;   // int32: complete entries that follow
inline constexpr uint32_t krrbHeaderSize = 8;
// An entry's length word (uint32 L: the bytes of the entry after the word) and a BLOB
// block's length word (uint32 M: the BLOB's bytes after the word).
inline constexpr uint32_t krrbLengthSize = 4;

// The 8-byte value of a null BLOB field in an entry's image: all zero for a null or empty
// BLOB; for a BLOB that could not be read, the engine error code (low 32 bits, never 0)
// and zero high bits.
inline void krrbPutBlobFailure(uint8_t* fieldValue, int32_t code) {
  rtl::PutU64(fieldValue, static_cast<uint32_t>(code));
}

// ---- Reading a received stream -------------------------------------------------------------

// What an entry holds for one BLOB field.
enum class TkrBatchBlobState : uint8_t {
  Null,        // null or empty
  Content,     // Content holds the BLOB
  Unreadable,  // the server could not read it; ErrorCode says why
  NotSent      // the stream carries no BLOB contents (no gboBlobs)
};

struct TkrBatchBlob {
  int32_t FieldNo = 0;
  TkrBatchBlobState State = TkrBatchBlobState::Null;
  std::span<const uint8_t> Content;
  int32_t ErrorCode = 0;
};

struct TkrBatchEntry {
  // The record image (R bytes) and the bookmark (B bytes; empty without gboBookmarks),
  // both inside the stream.
  std::span<const uint8_t> Record;
  std::span<const uint8_t> Bookmark;
  // One per BLOB field, in field order.
  std::vector<TkrBatchBlob> Blobs;
};

// Reads a record-batch stream without trusting it: the count, every entry length, every
// BLOB offset and length are checked against the stream and the entry they belong to. A
// stream that does not hold together answers 15498 (krErrIncompatibleStream).
class TkrRecordBatchReader {
 public:
  // recordLength: GetRecordLength of fields; bookmarkSize: the cursor's bookmark size.
  TkrRecordBatchReader(std::span<const uint8_t> stream, const TkrFieldsDescriptor& fields,
                       uint32_t bookmarkSize, TkrRecordGetBatchExOptions options);

  // Checks the header; 0 or 15498.
  int32_t Open();
  int32_t Status() const { return status_; }
  int32_t Count() const { return count_; }
  // The next entry: 0, 8706 after the last, 15498 for an entry that does not hold
  // together (reading stops there).
  int32_t Next(TkrBatchEntry& entry);

 private:
  std::span<const uint8_t> stream_;
  const TkrFieldsDescriptor& fields_;
  uint32_t recordLength_;
  uint32_t bookmarkSize_;
  bool withBlobs_;
  std::vector<int32_t> blobFields_;
  int32_t status_ = 0;
  int32_t count_ = 0;
  int32_t read_ = 0;
  uint64_t position_ = 0;
  bool broken_ = false;
};

}  // namespace kr
