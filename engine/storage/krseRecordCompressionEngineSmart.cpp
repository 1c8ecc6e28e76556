/*
 * Packs a record into a shorter image and restores it, field by field in descriptor order. The
 * image starts with a copy of the null bitmap, followed by the bytes of each non-null field with
 * no gaps and no offsets. Strings are cut after their used part and other fields are copied whole.
 * Both directions therefore have to walk the same fields descriptor with the same length rules,
 * since each field's start follows only from the sizes before it.
 */
#include "engine/storage/krseRecordCompressionEngineSmart.h"

#include <cstring>

#include "engine/dictionary/krsdDataDictionary.h"
#include "engine/dictionary/krsdFieldsDescriptor.h"
#include "engine/dictionary/krsdStorageDescriptors.h"

namespace kr {

namespace {

// The bytes of a string field that the image keeps: up to and including the terminator
// (a unit of unitSize zero bytes), or the whole field without one.
uint32_t StringBytes(const uint8_t* p, uint32_t available, uint32_t unitSize) {
  // Steps by whole units, so zero bytes from two neighbouring characters are not taken for a
  // terminator: with unitSize 2, 41 00 00 00 ends at i = 2 and gives 4.
  for (uint32_t i = 0; i + unitSize <= available; i += unitSize) {
    bool zero = true;
    for (uint32_t k = 0; k < unitSize; ++k) zero = zero && p[i + k] == 0;
    if (zero) return i + unitSize;
  }
  // 0 cannot be a real result, as a found terminator counts itself; callers turn it into the full
  // field length.
  return 0;
}

[[noreturn]] void Damaged() {
  throw EkrSmartRecordCompressionEngineException(krErrCorruptBlock,
                                                 "Compressed record image is damaged");
}

}  // namespace

TkrSmartRecordCompressionEngine::TkrSmartRecordCompressionEngine(
    TkrBaseRecordCompressionDescriptor* descriptor)
    : TkrBaseRecordCompressionEngine(descriptor) {
  const TkrBaseTableDescriptor* table =
      descriptor ? descriptor->FindParent<TkrBaseTableDescriptor>() : nullptr;
  if (!table || !table->FieldsDescriptor())
    throw EkrSmartRecordCompressionEngineException(krErrInvalidDescriptor,
                                                   "A fields descriptor is required");
  FieldsDescriptor = table->FieldsDescriptor();
}

uint16_t TkrSmartRecordCompressionEngine::Compress(const uint8_t* record, uint8_t* output) {
  const TkrFieldsDescriptor& fields = *FieldsDescriptor;
  const int32_t count = fields.FieldCount();
  const uint8_t* nulls = record + fields.GetNullMapOffset();
  // One bit per field, rounded up: 9 fields take 2 bytes.
  const uint32_t bitmap = static_cast<uint32_t>(count + 7) / 8;
  std::memcpy(output, nulls, bitmap);
  uint32_t pos = bitmap;
  for (int32_t i = 0; i < count; ++i) {
    if (nulls[i / 8] & (1u << (i % 8))) continue;
    const TkrFieldDescriptor* f = fields.Field(i);
    const uint8_t* p = record + f->fdOffset();
    const uint32_t length = static_cast<uint32_t>(f->fdLength());
    uint32_t n = length;
    switch (f->fdType()) {
      case krtShortString:
        if (length == 0) break;
        // Clamps the length byte to the field: with length 11 and p[0] = 200, n is 11 and the
        // image stores 10, which passes the check in Decompress.
        n = 1 + std::min<uint32_t>(p[0], length - 1);
        output[pos] = static_cast<uint8_t>(n - 1);
        std::memcpy(output + pos + 1, p + 1, n - 1);
        pos += n;
        continue;
      case krtNullString:
        n = StringBytes(p, length, 1);
        break;
      case krtWideString:
        n = StringBytes(p, length, 2);
        break;
      default:
        break;
    }
    if (n == 0) n = length;
    std::memcpy(output + pos, p, n);
    pos += n;
  }
  return static_cast<uint16_t>(pos);
}

void TkrSmartRecordCompressionEngine::Decompress(const uint8_t* image, uint16_t length,
                                                 uint8_t* record) {
  const TkrFieldsDescriptor& fields = *FieldsDescriptor;
  // Must come before the copying: null fields and the bytes behind a string's end are not in the
  // image and keep what this call sets.
  fields.InitRecord(record);
  const int32_t count = fields.FieldCount();
  const uint32_t bitmap = static_cast<uint32_t>(count + 7) / 8;
  if (length < bitmap) Damaged();
  uint8_t* nulls = record + fields.GetNullMapOffset();
  std::memcpy(nulls, image, bitmap);
  uint32_t pos = bitmap;
  for (int32_t i = 0; i < count; ++i) {
    if (nulls[i / 8] & (1u << (i % 8))) continue;
    const TkrFieldDescriptor* f = fields.Field(i);
    uint8_t* p = record + f->fdOffset();
    const uint32_t fieldLength = static_cast<uint32_t>(f->fdLength());
    // Cannot wrap: pos starts at a checked bitmap size and grows only by an n that is at most
    // available.
    const uint32_t available = length - pos;
    uint32_t n = fieldLength;
    switch (f->fdType()) {
      case krtShortString:
        if (fieldLength == 0) continue;
        if (available < 1 || image[pos] > fieldLength - 1) Damaged();
        n = 1 + image[pos];
        break;
      case krtNullString:
        n = StringBytes(image + pos, std::min(available, fieldLength), 1);
        break;
      case krtWideString:
        n = StringBytes(image + pos, std::min(available, fieldLength), 2);
        break;
      default:
        break;
    }
    if (n == 0) n = fieldLength;
    if (n > available) Damaged();
    std::memcpy(p, image + pos, n);
    pos += n;
  }
  // Leftover bytes mean the image does not fit this descriptor; record has already been filled by
  // then.
  if (pos != length) Damaged();
}

void krseRecordCompressionEngineSmart_Initialize() {
  krRegisterSubEngine(TkrSmartRecordCompressionEngine::StaticClassInfo(), "Smart");
}

void krseRecordCompressionEngineSmart_Finalize() {
  krUnregisterSubEngine(TkrSmartRecordCompressionEngine::StaticClassInfo());
}

}  // namespace kr
