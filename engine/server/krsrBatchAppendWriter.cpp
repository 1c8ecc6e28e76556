/*
 * Builds a batch-append stream in memory and reads back its entry count. The append runs in two
 * phases: it first works out the entry's length and the stream's new end and refuses what cannot
 * be held, then grows the stream once and fills the new bytes in place. The count reader serves
 * the append as well, so a stream too short for a header is refused before anything is added.
 */
#include "engine/server/krsrBatchAppendWriter.h"

#include <cstring>
#include <limits>

#include "engine/foundation/krllExceptions.h"
#include "engine/foundation/krllFieldTypes.h"
#include "engine/server/krsdBatchAppendLayout.h"
#include "platform/rtl/ByteCoding.h"
#include "platform/rtl/SysUtils.h"

namespace kr {

namespace {

constexpr uint64_t kMaxWord = std::numeric_limits<uint32_t>::max();

[[noreturn]] void Refuse(int32_t code, std::string_view fmt, rtl::ArrayOfConst args) {
  throw EkrBaseException(code, "Batch stream: " + rtl::Format(fmt, args));
}

}  // namespace

int32_t krBatchAppendCount(TkrCustomMemoryStream& stream) {
  // An empty stream is a valid start; from 1 byte up to one less than the header, the stream is
  // refused.
  if (stream.Size() == 0) return 0;
  if (stream.Size() < krbaHeaderSize)
    Refuse(krErrIncompatibleStream, "%d bytes hold no header", {stream.Size()});
  return rtl::GetI32(static_cast<const uint8_t*>(stream.Memory()) + krbaCount);
}

void krBatchAppendEntry(TkrMemoryStream& stream, const TkrFieldsDescriptor& fields,
                        const void* image, std::span<const TkrBatchAppendBlob> blobs) {
  const int32_t count = krBatchAppendCount(stream);
  // One more entry would overflow the signed count written below as count + 1.
  if (count == std::numeric_limits<int32_t>::max())
    Refuse(krErrRecordTooLarge, "the count word holds no more than %d entries", {count});
  const uint64_t recordLength = static_cast<uint64_t>(fields.GetRecordLength());
  uint64_t length = recordLength;
  for (const TkrBatchAppendBlob& blob : blobs) {
    // The range test comes first, so Field() is not asked for an index outside the descriptor.
    if (blob.fieldIndex < 0 || blob.fieldIndex >= fields.FieldCount() ||
        !krIsBlobFieldType(fields.Field(blob.fieldIndex)->fdType()))
      Refuse(krErrInvalidParameter, "field %d is not a BLOB field", {blob.fieldIndex});
    // Checking each size before adding it keeps the 64-bit sum from wrapping on a huge size.
    if (blob.size > kMaxWord)
      Refuse(krErrBlobTooLarge, "the BLOB of field %d holds %d bytes, more than a block holds",
             {blob.fieldIndex, static_cast<int64_t>(blob.size)});
    if (blob.size > 0) length += krbbData + blob.size;
  }
  if (length > kMaxWord)
    Refuse(krErrRecordTooLarge, "an entry of %d bytes is longer than its length word holds",
           {static_cast<int64_t>(length)});
  const uint64_t start = stream.Size() == 0 ? krbaHeaderSize : static_cast<uint64_t>(stream.Size());
  // end - 1 is the offset of the last byte, so testing it covers the start of every block too.
  const uint64_t end = start + krbeLengthSize + length;
  // Every offset in the stream, a BLOB field's included, must stay within 32 bits.
  if (end - 1 > krbeBlobOffsetMask)
    Refuse(krErrRecordTooLarge, "a stream of %d bytes outgrows the 32-bit offsets of its BLOBs",
           {static_cast<int64_t>(end)});

  stream.SetSize(static_cast<int64_t>(end));
  // Taken after SetSize, so that the pointer addresses the buffer at its new size.
  auto* const bytes = static_cast<uint8_t*>(stream.Memory());
  if (count == 0) rtl::PutU32(bytes + krbaUnused, 0);
  rtl::PutI32(bytes + krbaCount, count + 1);
  rtl::PutU32(bytes + start + krbeLength, static_cast<uint32_t>(length));
  uint8_t* const copy = bytes + start + krbeImage;
  std::memcpy(copy, image, recordLength);
  // Runs along the blocks. With a 20-byte record and BLOBs of 10, 0 and 5 bytes, the first block
  // starts 20 bytes after the image's start, the empty BLOB takes no room, and the last block
  // follows krbbData + 10 bytes later.
  uint64_t at = start + krbeImage + recordLength;
  for (const TkrBatchAppendBlob& blob : blobs) {
    if (blob.size == 0) {
      fields.SetFieldNull(blob.fieldIndex, copy, true);
      continue;
    }
    // The field's 8-byte value: the offset of its block (which also clears its null flag).
    uint8_t value[8];
    rtl::PutU64(value, at);
    fields.SetFieldData(blob.fieldIndex, copy, value);
    rtl::PutU32(bytes + at + krbbLength, static_cast<uint32_t>(blob.size));
    std::memcpy(bytes + at + krbbData, blob.data, blob.size);
    at += krbbData + blob.size;
  }
  stream.SetPosition(static_cast<int64_t>(end));
}

}  // namespace kr
