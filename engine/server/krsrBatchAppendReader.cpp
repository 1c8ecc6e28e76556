/*
 * Steps through length-prefixed entries by offsets into the caller's memory, without copying them.
 * ReadHeader comes first, since it sets the number of entries. After a successful CheckAll, Next
 * finds its way by the length words alone; otherwise it checks each entry on reaching it. Image
 * and Blob refer to the entry Next reached last.
 */
#include "engine/server/krsrBatchAppendReader.h"

#include "engine/foundation/krllExceptions.h"
#include "engine/server/krsdBatchAppendLayout.h"
#include "platform/rtl/ByteCoding.h"
#include "platform/rtl/SysUtils.h"

namespace kr {

std::string krBatchEntryInfo(int32_t entryIndex) {
  return krAddExtraInfo(krBatchEntryInfoName, rtl::IntToStr(entryIndex));
}

// Null data counts as size 0, so ReadHeader refuses it before reading a byte. The stream, the
// field layout and the BLOB field list are referred to, not copied, and must outlive the reader.
TkrBatchAppendReader::TkrBatchAppendReader(uint8_t* data, uint64_t size,
                                           const TkrFieldsDescriptor& fields,
                                           std::span<const int32_t> blobFields)
    : data_(data),
      size_(data ? size : 0),
      fields_(fields),
      blobFields_(blobFields),
      recordLength_(static_cast<uint64_t>(fields.GetRecordLength())) {}

int32_t TkrBatchAppendReader::Refuse(const std::string& what) const {
  std::string text = "Batch stream: ";
  if (index_ >= 0) text += rtl::Format("entry %d: ", {index_});
  return krSetThreadError(krErrIncompatibleStream, text + what);
}

int32_t TkrBatchAppendReader::ReadHeader() {
  count_ = 0;
  // A new header makes earlier findings void, so the entries have to be checked again.
  checked_ = 0;
  Rewind();
  if (size_ < krbaHeaderSize)
    return Refuse(rtl::Format("%d bytes hold no header", {static_cast<int64_t>(size_)}));
  const int32_t count = rtl::GetI32(data_ + krbaCount);
  count_ = count > 0 ? count : 0;
  return 0;
}

// Leaves count_ and checked_ alone, so a second walk still profits from CheckAll.
void TkrBatchAppendReader::Rewind() {
  index_ = -1;
  failure_ = 0;
  imageOffset_ = 0;
  entryEnd_ = 0;
  nextOffset_ = krbaHeaderSize;
}

int32_t TkrBatchAppendReader::CheckAll() {
  int32_t code = 0;
  while (Next(code)) {
  }
  // Set only after the whole walk, as Next would otherwise skip the checks. After a failure the
  // rewind clears failure_, and a later walk meets the same bad entry again.
  if (code == 0) checked_ = count_;
  Rewind();
  return code;
}

bool TkrBatchAppendReader::Next(int32_t& code) {
  code = failure_;
  if (failure_ != 0 || index_ + 1 >= count_) return false;
  ++index_;
  if (index_ < checked_) {
    EnterCheckedEntry();
    return true;
  }
  code = CheckEntry();
  failure_ = code;
  return code == 0;
}

void TkrBatchAppendReader::EnterCheckedEntry() {
  imageOffset_ = nextOffset_ + krbeImage;
  entryEnd_ = imageOffset_ + rtl::GetU32(data_ + nextOffset_ + krbeLength);
  nextOffset_ = entryEnd_;
}

int32_t TkrBatchAppendReader::CheckEntry() {
  const uint64_t at = nextOffset_;
  // The first test guards the subtraction, which is unsigned: with at = 100 and size_ = 90 it
  // would wrap to a huge number and pass.
  if (at > size_ || size_ - at < krbeLengthSize) {
    return Refuse(rtl::Format("the length word at %d lies past the stream's end (%d bytes)",
                              {static_cast<int64_t>(at), static_cast<int64_t>(size_)}));
  }
  const uint64_t length = rtl::GetU32(data_ + at + krbeLength);
  imageOffset_ = at + krbeImage;
  if (length < recordLength_) {
    return Refuse(rtl::Format("its length %d is shorter than a record (%d bytes)",
                              {static_cast<int64_t>(length), static_cast<int64_t>(recordLength_)}));
  }
  if (size_ - imageOffset_ < length) {
    return Refuse(rtl::Format("its %d bytes at %d run past the stream's end (%d bytes)",
                              {static_cast<int64_t>(length), static_cast<int64_t>(imageOffset_),
                               static_cast<int64_t>(size_)}));
  }
  // The entry's end must be known before the loop, because Blob measures each block against it.
  entryEnd_ = imageOffset_ + length;
  nextOffset_ = entryEnd_;
  for (const int32_t fieldNo : blobFields_) {
    if (fields_.IsFieldNull(fieldNo, Image())) continue;
    const uint8_t* bytes = nullptr;
    uint32_t blobLength = 0;
    if (const int32_t code = Blob(fieldNo, bytes, blobLength)) return code;
  }
  return 0;
}

int32_t TkrBatchAppendReader::Blob(int32_t fieldNo, const uint8_t*& bytes, uint32_t& length) const {
  bytes = nullptr;
  length = 0;
  const auto* value = static_cast<const uint8_t*>(fields_.GetFieldPtr(fieldNo, Image()));
  if (!value) return Refuse(rtl::Format("the BLOB field %d is null", {fieldNo}));
  // The masked value counts from the start of the stream, not of the entry.
  const uint64_t offset = rtl::GetU64(value) & krbeBlobOffsetMask;
  // The blocks lie after the image, inside the entry.
  const uint64_t first = imageOffset_ + recordLength_;
  if (offset < first || offset > entryEnd_ || entryEnd_ - offset < krbbData)
    return Refuse(
        rtl::Format("the BLOB of field %d at %d lies outside the entry's blocks (%d to %d)",
                    {fieldNo, static_cast<int64_t>(offset), static_cast<int64_t>(first),
                     static_cast<int64_t>(entryEnd_)}));
  const uint32_t blobLength = rtl::GetU32(data_ + offset + krbbLength);
  // Subtracting from the end avoids the overflow that adding a large length to the offset could
  // bring. A block that starts exactly krbbData bytes before the end passes only with length 0.
  if (entryEnd_ - offset - krbbData < blobLength)
    return Refuse(
        rtl::Format("the %d bytes of the BLOB of field %d at %d run past the entry's end",
                    {static_cast<int64_t>(blobLength), fieldNo, static_cast<int64_t>(offset)}));
  bytes = data_ + offset + krbbData;
  length = blobLength;
  return 0;
}

}  // namespace kr
