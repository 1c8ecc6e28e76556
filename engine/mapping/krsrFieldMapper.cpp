/*
 * Each constructor here chooses one member function and binds it into the caller's converter; the
 * base constructor binds the plain copy first, and a derived constructor may replace it. At run
 * time that function takes the BLOB number or text from the source record, fetches BLOB content
 * through ReadBlob, re-encodes it by way of UTF-16 where needed, and ends in StoreBytes or in an
 * inner text mapper. The read and conversion buffers are members reused from value to value, so
 * one mapper can handle one value at a time, and a view into them lasts until the next read. The
 * registration at the end decides which class serves which pair of field types.
 */
#include "engine/mapping/krsrFieldMapper.h"

#include <algorithm>
#include <cstring>

#include "engine/mapping/krsdFieldMapperUtils.h"

namespace kr {

namespace {

// Serves both as the null result without best fit and as the answer for content that is too large:
// over 32-bit length in StoreBytes, over 255 bytes for a ShortString.
constexpr int32_t kMisfit = krErrInvalidFieldTransformation;

// Keeps a repeated Initialize from entering the same cells again; Finalize clears it, so an
// Initialize after that runs the registrations once more.
bool gRegistered = false;

bool IsBlobOrText(TkrFieldType t) {
  return krIsBlobFieldType(t) || krIsTextType(t);
}

// The BLOB number of a BLOB field's bytes.
inline uint64_t BlobNr(const void* field) {
  return rtl::GetValue<uint64_t>(field);
}
inline void SetBlobNr(void* field, uint64_t nr) {
  rtl::PutValue<uint64_t>(field, nr);
}

// The largest BLOB the cursor operations can address.
constexpr uint32_t kWholeBlob = UINT32_MAX;

}  // namespace

// ---- TkrBlobMapper -----------------------------------------------------------------------

rtl::Owned<TkrBaseFieldMapper> TkrBlobMapper::TryCreate(
    TkrFieldMapperClass cls, const TkrFieldDescriptor* sourceField, IkrMappingCursor* sourceCursor,
    const TkrFieldDescriptor* targetField, IkrMappingCursor* targetCursor,
    const TkrFieldMapperDescriptor* mapperDescriptor, TkrFieldConverter& converter) {
  // A text-to-text pair also passes this test; what keeps such pairs away from these classes is
  // that none is registered below.
  if (!IsBlobOrText(sourceField->fdType()) || !IsBlobOrText(targetField->fdType())) return nullptr;
  // Without both cursors no content can be reached.
  if (!sourceCursor || !targetCursor) return nullptr;
  // The metaclass carries a factory for its own concrete class, so this one TryCreate can build
  // any of the derived mappers. A class registered without that metaclass fails the assertion.
  const auto* blobClass = dynamic_cast<const TkrBlobMapperClassInfo*>(cls);
  RTL_ASSERT("krsrFieldMapper", blobClass != nullptr);
  // The factory allocates with new, and the Owned result takes over the object at once.
  return rtl::Owned<TkrBaseFieldMapper>(blobClass->create(
      sourceField, sourceCursor, targetField, targetCursor, mapperDescriptor, converter));
}

// Cursors and fields are kept as plain pointers and are not freed here, so they must outlive the
// mapper. The converter is bound to this object and must not be called once the mapper is gone.
// Derived constructor bodies run after this one, which is why their assignment to converter wins
// over BlobCopy.
TkrBlobMapper::TkrBlobMapper(const TkrFieldDescriptor* sourceField, IkrMappingCursor* sourceCursor,
                             const TkrFieldDescriptor* targetField, IkrMappingCursor* targetCursor,
                             const TkrFieldMapperDescriptor* mapperDescriptor,
                             TkrFieldConverter& converter)
    : sourceCursor_(sourceCursor),
      targetCursor_(targetCursor),
      sourceField_(sourceField),
      targetField_(targetField),
      nullResult_(krIsBestFit(mapperDescriptor) ? krMapperGiveUp : kMisfit),
      sourceCodePage_(krFieldCodePage(sourceField)),
      targetCodePage_(krFieldCodePage(targetField)) {
  converter = TkrFieldConverter::Of<&TkrBlobMapper::BlobCopy>(this);
}

// The view points into buffer_ and is valid until the next ReadBlob. A BLOB whose first byte is
// zero gives an empty text with answer 0, whereas a BLOB of no bytes gives the null result, so
// callers have to test for both.
int32_t TkrBlobMapper::ReadBlobText(uint64_t blobNr, uint32_t maxLength,
                                    std::string_view& text) const {
  const uint8_t* data;
  size_t size;
  text = {};
  if (const int32_t code = ReadBlob(blobNr, maxLength, data, size)) return code;
  const char* chars = reinterpret_cast<const char*>(data);
  // The content need not be terminated: bytes 41 42 00 43 give a text of 2 bytes, while 41 42 43
  // without a zero gives all 3.
  const void* zero = std::memchr(chars, 0, size);
  text = std::string_view(
      chars, zero ? static_cast<size_t>(static_cast<const char*>(zero) - chars) : size);
  return 0;
}

// Asks for the length first, so an empty BLOB is answered without a read. On success data points
// into buffer_, which the next call overwrites.
int32_t TkrBlobMapper::ReadBlob(uint64_t blobNr, uint32_t maxLength, const uint8_t*& data,
                                size_t& size) const {
  // Cleared before the first possible return, so a caller never sees a stale pointer or size after
  // an error or an empty BLOB.
  data = nullptr;
  size = 0;
  const int32_t fieldNo = sourceField_->fdNumber();
  uint32_t length = 0;
  if (const int32_t code = sourceCursor_->InternalBlobGetLength(fieldNo, length, false, blobNr))
    return code;
  if (length == 0) return nullResult_;
  // With a limit of 256, a BLOB of 1000 bytes is read for its first 256; kWholeBlob equals the
  // largest 32-bit length and so shortens nothing.
  if (length > maxLength) length = maxLength;
  // The stream still holds the previous value. Without this reset, a 20-byte BLOB read after one
  // of 500 bytes could be reported with bytes of the old one, since the size is taken from the
  // stream below.
  buffer_.SetSize(0);
  buffer_.SetPosition(0);
  if (const int32_t code =
          sourceCursor_->InternalBlobRead(fieldNo, 0, false, buffer_, length, blobNr))
    return code;
  data = static_cast<const uint8_t*>(buffer_.Memory());
  size = static_cast<size_t>(buffer_.Size());
  return 0;
}

// Last step of the converters that build BLOB content themselves. The target field is set to 0
// first, so every return other than success leaves it without a BLOB number.
int32_t TkrBlobMapper::StoreBytes(void* target, const void* bytes, size_t count) const {
  SetBlobNr(target, 0);
  if (count == 0) return nullResult_;
  // The write takes a 32-bit count; a longer content would be cut by the cast, 4294967296 bytes
  // becoming 0.
  if (count > kWholeBlob) return kMisfit;
  const int32_t fieldNo = targetField_->fdNumber();
  uint64_t blobNr = 0;
  if (const int32_t code = targetCursor_->InternalBlobCreate(fieldNo, blobNr)) return code;
  SetBlobNr(target, blobNr);
  if (const int32_t code = targetCursor_->InternalBlobWrite(fieldNo, 0, bytes,
                                                            static_cast<uint32_t>(count), blobNr)) {
    // The new BLOB is removed and its number taken out of the record again, so the field does not
    // refer to a deleted BLOB. The result of the deletion is ignored in favour of the write's
    // error code, which tells the caller the real cause.
    targetCursor_->InternalBlobDelete(fieldNo, blobNr);
    SetBlobNr(target, 0);
    return code;
  }
  return 0;
}

// Callers must have a ShortString or NullString source: each type other than krtShortString is
// read as a null-terminated text. The capacity bounds the text by the size of the field.
std::string_view TkrBlobMapper::SourceText(const void* source) const {
  const size_t max = static_cast<size_t>(krTextCapacity(sourceField_));
  return sourceField_->fdType() == krtShortString ? krShortStringText(source, max)
                                                  : krNullStringText(source, max);
}

// The target cursor fetches the content from the source cursor itself, so nothing passes through
// buffer_ and no code page is applied. Number 0 is settled here; an existing BLOB without bytes is
// left to BlobCopyFrom.
int32_t TkrBlobMapper::BlobCopy(const void* source, void* target) const {
  const uint64_t sourceNr = BlobNr(source);
  if (sourceNr == 0) {
    SetBlobNr(target, 0);
    return nullResult_;
  }
  uint64_t targetNr = 0;
  const int32_t code = targetCursor_->BlobCopyFrom(
      sourceCursor_, sourceField_->fdNumber(), sourceNr, targetField_->fdNumber(), targetNr, -1);
  // The number is stored on success alone, so a failed copy leaves 0 whatever targetNr holds by
  // then.
  SetBlobNr(target, code == 0 ? targetNr : 0);
  return code;
}

// UTF-16 is the bridge between the two code pages: source bytes are widened into wide_, then
// narrowed into bytes_. The full content is handed over, without the cut at a zero byte that
// ReadBlobText makes.
int32_t TkrBlobMapper::MemoRecode(const void* source, void* target) const {
  const uint64_t sourceNr = BlobNr(source);
  // Done before the read, which can return early; StoreBytes, which clears the field too, would
  // not be reached then.
  SetBlobNr(target, 0);
  if (sourceNr == 0) return nullResult_;
  const uint8_t* data;
  size_t size;
  if (const int32_t code = ReadBlob(sourceNr, kWholeBlob, data, size)) return code;
  krStringToWideString(std::string_view(reinterpret_cast<const char*>(data), size), sourceCodePage_,
                       wide_);
  krWideStringToString(wide_, targetCodePage_, bytes_);
  return StoreBytes(target, bytes_.data(), bytes_.size());
}

// Like MemoRecode without its second half: the widened text is the result.
int32_t TkrBlobMapper::MemoToWideMemo(const void* source, void* target) const {
  const uint64_t sourceNr = BlobNr(source);
  SetBlobNr(target, 0);
  if (sourceNr == 0) return nullResult_;
  const uint8_t* data;
  size_t size;
  if (const int32_t code = ReadBlob(sourceNr, kWholeBlob, data, size)) return code;
  krStringToWideString(std::string_view(reinterpret_cast<const char*>(data), size), sourceCodePage_,
                       wide_);
  // StoreBytes counts bytes, not units: 3 UTF-16 units are written as 6 bytes.
  return StoreBytes(target, wide_.data(), wide_.size() * 2);
}

// Narrows straight from the read buffer, so wide_ is not used. The halved size drops an odd last
// byte: 7 bytes are read as 3 units.
int32_t TkrBlobMapper::WideMemoToMemo(const void* source, void* target) const {
  const uint64_t sourceNr = BlobNr(source);
  SetBlobNr(target, 0);
  if (sourceNr == 0) return nullResult_;
  const uint8_t* data;
  size_t size;
  if (const int32_t code = ReadBlob(sourceNr, kWholeBlob, data, size)) return code;
  // The read buffer is page-aligned: its bytes are UTF-16 units in place.
  krWideStringBufferToBytes(reinterpret_cast<const char16_t*>(data), size / 2, targetCodePage_,
                            bytes_);
  return StoreBytes(target, bytes_.data(), bytes_.size());
}

// The bytes go over unchanged, still in the code page of the source field. An empty text needs no
// test here because StoreBytes turns a count of 0 into the null result.
int32_t TkrBlobMapper::RawText(const void* source, void* target) const {
  const std::string_view text = SourceText(source);
  return StoreBytes(target, text.data(), text.size());
}

// The text counterpart of MemoRecode, with the record itself as the source instead of a BLOB.
int32_t TkrBlobMapper::TextRecodeToMemo(const void* source, void* target) const {
  const std::string_view text = SourceText(source);
  // Skips both conversions and lets StoreBytes set BLOB number 0 and answer the null result.
  if (text.empty()) return StoreBytes(target, nullptr, 0);
  krStringToWideString(text, sourceCodePage_, wide_);
  krWideStringToString(wide_, targetCodePage_, bytes_);
  return StoreBytes(target, bytes_.data(), bytes_.size());
}

// Needs no comparison of code pages, as 8-bit text has to be widened for a wide memo in any case.
int32_t TkrBlobMapper::TextToWideMemo(const void* source, void* target) const {
  const std::string_view text = SourceText(source);
  if (text.empty()) return StoreBytes(target, nullptr, 0);
  krStringToWideString(text, sourceCodePage_, wide_);
  return StoreBytes(target, wide_.data(), wide_.size() * 2);
}

// Writes directly from the record. The length is counted in UTF-16 units up to the field's
// capacity and doubled for the byte count, so 5 units give a BLOB of 10 bytes without a
// terminator.
int32_t TkrBlobMapper::RawWideText(const void* source, void* target) const {
  const size_t n = krWideStringLength(source, static_cast<size_t>(krTextCapacity(sourceField_)));
  return StoreBytes(target, source, n * 2);
}

// Unlike RawWideText, the text must pass through wide_, because the narrowing routine takes a wide
// string object and not a pointer into the record.
int32_t TkrBlobMapper::WideTextToMemo(const void* source, void* target) const {
  const size_t n = krWideStringLength(source, static_cast<size_t>(krTextCapacity(sourceField_)));
  if (n == 0) return StoreBytes(target, nullptr, 0);
  wide_.resize(n);
  // A byte copy, so the field may lie at any offset in the record without needing 2-byte
  // alignment.
  std::memcpy(wide_.data(), source, n * 2);
  krWideStringToString(wide_, targetCodePage_, bytes_);
  return StoreBytes(target, bytes_.data(), bytes_.size());
}

// ---- Between BLOB types and from texts ---------------------------------------------------

TkrBlobMemoToBlobMemoMapper::TkrBlobMemoToBlobMemoMapper(
    const TkrFieldDescriptor* sourceField, IkrMappingCursor* sourceCursor,
    const TkrFieldDescriptor* targetField, IkrMappingCursor* targetCursor,
    const TkrFieldMapperDescriptor* mapperDescriptor, TkrFieldConverter& converter)
    : TkrBlobMapper(sourceField, sourceCursor, targetField, targetCursor, mapperDescriptor,
                    converter) {
  // Code page 0 counts as not set. Fields with 1252 and 1251 are recoded; 1252 with 1252, or 0
  // with 1251, keep the BlobCopy bound by the base constructor and so avoid loading the content
  // here.
  if (sourceCodePage_ != 0 && targetCodePage_ != 0 && sourceCodePage_ != targetCodePage_)
    converter =
        TkrFieldConverter::Of<&TkrBlobMapper::MemoRecode>(static_cast<TkrBlobMapper*>(this));
}

TkrBlobMemoToBlobWideMemoMapper::TkrBlobMemoToBlobWideMemoMapper(
    const TkrFieldDescriptor* sourceField, IkrMappingCursor* sourceCursor,
    const TkrFieldDescriptor* targetField, IkrMappingCursor* targetCursor,
    const TkrFieldMapperDescriptor* mapperDescriptor, TkrFieldConverter& converter)
    : TkrBlobMapper(sourceField, sourceCursor, targetField, targetCursor, mapperDescriptor,
                    converter) {
  // Replaces the plain copy unconditionally: 8-bit bytes copied as they are would be read as
  // UTF-16 units in the target.
  converter =
      TkrFieldConverter::Of<&TkrBlobMapper::MemoToWideMemo>(static_cast<TkrBlobMapper*>(this));
}

TkrBlobWideMemoToBlobMemoMapper::TkrBlobWideMemoToBlobMemoMapper(
    const TkrFieldDescriptor* sourceField, IkrMappingCursor* sourceCursor,
    const TkrFieldDescriptor* targetField, IkrMappingCursor* targetCursor,
    const TkrFieldMapperDescriptor* mapperDescriptor, TkrFieldConverter& converter)
    : TkrBlobMapper(sourceField, sourceCursor, targetField, targetCursor, mapperDescriptor,
                    converter) {
  // Unconditional as well, because UTF-16 content has to be narrowed whatever the code pages are.
  converter =
      TkrFieldConverter::Of<&TkrBlobMapper::WideMemoToMemo>(static_cast<TkrBlobMapper*>(this));
}

namespace {

// The converter of an 8-bit text source into a BLOB target.
TkrFieldConverter AnsiTextToBlob(TkrBlobMapper* m, uint16_t sourceCodePage,
                                 uint16_t targetCodePage) {
  // Shared by the NullString and ShortString mappers. The code pages come as parameters because
  // they are protected members, out of reach of a free function.
  switch (m->TargetField()->fdType()) {
    case krtBlobMemo:
      // The same rule as between two memos: with one code page unset, or both equal, the bytes are
      // stored unchanged.
      if (sourceCodePage != 0 && targetCodePage != 0 && sourceCodePage != targetCodePage)
        return TkrFieldConverter::Of<&TkrBlobMapper::TextRecodeToMemo>(m);
      return TkrFieldConverter::Of<&TkrBlobMapper::RawText>(m);
    case krtBlobWideMemo:
      return TkrFieldConverter::Of<&TkrBlobMapper::TextToWideMemo>(m);
    default:
      // Plain and graphic BLOBs have no text encoding to meet, so the source bytes are kept.
      return TkrFieldConverter::Of<&TkrBlobMapper::RawText>(m);
  }
}

}  // namespace

TkrNullStringToBlobMapper::TkrNullStringToBlobMapper(
    const TkrFieldDescriptor* sourceField, IkrMappingCursor* sourceCursor,
    const TkrFieldDescriptor* targetField, IkrMappingCursor* targetCursor,
    const TkrFieldMapperDescriptor* mapperDescriptor, TkrFieldConverter& converter)
    : TkrBlobMapper(sourceField, sourceCursor, targetField, targetCursor, mapperDescriptor,
                    converter) {
  // The base constructor has finished here, so both code pages are already set from the fields.
  converter = AnsiTextToBlob(this, sourceCodePage_, targetCodePage_);
}

TkrShortStringToBlobMapper::TkrShortStringToBlobMapper(
    const TkrFieldDescriptor* sourceField, IkrMappingCursor* sourceCursor,
    const TkrFieldDescriptor* targetField, IkrMappingCursor* targetCursor,
    const TkrFieldMapperDescriptor* mapperDescriptor, TkrFieldConverter& converter)
    : TkrBlobMapper(sourceField, sourceCursor, targetField, targetCursor, mapperDescriptor,
                    converter) {
  // The binding is the same as for a NullString; SourceText tells the two layouts apart for each
  // value by the type of the source field.
  converter = AnsiTextToBlob(this, sourceCodePage_, targetCodePage_);
}

TkrWideStringToBlobMapper::TkrWideStringToBlobMapper(
    const TkrFieldDescriptor* sourceField, IkrMappingCursor* sourceCursor,
    const TkrFieldDescriptor* targetField, IkrMappingCursor* targetCursor,
    const TkrFieldMapperDescriptor* mapperDescriptor, TkrFieldConverter& converter)
    : TkrBlobMapper(sourceField, sourceCursor, targetField, targetCursor, mapperDescriptor,
                    converter) {
  TkrBlobMapper* self = this;
  // A memo is the one target that holds 8-bit text. A wide memo takes the UTF-16 units as they
  // are, and so do the plain and graphic BLOBs.
  converter = targetField->fdType() == krtBlobMemo
                  ? TkrFieldConverter::Of<&TkrBlobMapper::WideTextToMemo>(self)
                  : TkrFieldConverter::Of<&TkrBlobMapper::RawWideText>(self);
}

// ---- From BLOBs to texts -----------------------------------------------------------------

// The inner text mappers are built for texts of any length, so they always measure the
// text against the target.
constexpr int32_t kAnyLength = INT32_MAX;

TkrBlobToNullStringMapper::TkrBlobToNullStringMapper(
    const TkrFieldDescriptor* sourceField, IkrMappingCursor* sourceCursor,
    const TkrFieldDescriptor* targetField, IkrMappingCursor* targetCursor,
    const TkrFieldMapperDescriptor* mapperDescriptor, TkrFieldConverter& converter)
    : TkrBlobMapper(sourceField, sourceCursor, targetField, targetCursor, mapperDescriptor,
                    converter) {
  TkrFieldConverter inner;
  // The inner mapper is used through ConvertText alone, so the converter it binds into the local
  // variable is dropped. It is owned by this mapper and lives as long.
  inner_.reset(new TkrNullStringToNullStringMapper(sourceField, kAnyLength, targetField,
                                                   mapperDescriptor, inner));
  converter = TkrFieldConverter::Of<&TkrBlobToNullStringMapper::ToText>(this);
}

// Number 0, a read error and an empty text all return before the inner mapper is called, so the
// target field is not written on those paths.
int32_t TkrBlobToNullStringMapper::ToText(const void* source, void* target) const {
  const uint64_t sourceNr = BlobNr(source);
  if (sourceNr == 0) return nullResult_;
  std::string_view text;
  if (const int32_t code = ReadBlobText(sourceNr, kWholeBlob, text)) return code;
  if (text.empty()) return 0;
  return inner_->ConvertText(text, target);
}

TkrBlobToShortStringMapper::TkrBlobToShortStringMapper(
    const TkrFieldDescriptor* sourceField, IkrMappingCursor* sourceCursor,
    const TkrFieldDescriptor* targetField, IkrMappingCursor* targetCursor,
    const TkrFieldMapperDescriptor* mapperDescriptor, TkrFieldConverter& converter)
    : TkrBlobMapper(sourceField, sourceCursor, targetField, targetCursor, mapperDescriptor,
                    converter) {
  TkrFieldConverter inner;
  // As in the NullString mapper, the local converter is discarded and the inner mapper is called
  // directly.
  inner_.reset(new TkrShortStringToShortStringMapper(sourceField, kAnyLength, targetField,
                                                     mapperDescriptor, inner));
  converter = TkrFieldConverter::Of<&TkrBlobToShortStringMapper::ToText>(this);
}

// Two limits apply in turn: 255 bytes for the type, checked here, and the declared size of the
// target field, left to the inner mapper.
int32_t TkrBlobToShortStringMapper::ToText(const void* source, void* target) const {
  constexpr size_t kShortStringMax = 255;
  const uint64_t sourceNr = BlobNr(source);
  if (sourceNr == 0) return nullResult_;
  // One byte more than a ShortString holds tells whether the text was cut by the read.
  std::string_view text;
  // The read stops at 256 bytes however large the BLOB is. With 300 bytes and no zero among them,
  // n is 256: a misfit, or cut to 255 under best fit. With a zero at offset 100, n is 100 and the
  // text passes.
  if (const int32_t code = ReadBlobText(sourceNr, kShortStringMax + 1, text)) return code;
  size_t n = text.size();
  if (n > kShortStringMax) {
    // A text longer than any ShortString does not fit under the check routine.
    if (!BestFit()) return kMisfit;
    n = kShortStringMax;
  }
  if (n == 0) return 0;
  return inner_->ConvertText(text.substr(0, n), target);
}

TkrBlobToWideStringMapper::TkrBlobToWideStringMapper(
    const TkrFieldDescriptor* sourceField, IkrMappingCursor* sourceCursor,
    const TkrFieldDescriptor* targetField, IkrMappingCursor* targetCursor,
    const TkrFieldMapperDescriptor* mapperDescriptor, TkrFieldConverter& converter)
    : TkrBlobMapper(sourceField, sourceCursor, targetField, targetCursor, mapperDescriptor,
                    converter) {
  TkrFieldConverter inner;
  inner_.reset(new TkrWideStringToWideStringMapper(sourceField, kAnyLength, targetField,
                                                   mapperDescriptor, inner));
  converter = TkrFieldConverter::Of<&TkrBlobToWideStringMapper::ToText>(this);
}

// The cut at the first zero is made on the 8-bit bytes, before widening. The inner mapper then
// receives UTF-16 and has only to fit it into the target.
int32_t TkrBlobToWideStringMapper::ToText(const void* source, void* target) const {
  const uint64_t sourceNr = BlobNr(source);
  if (sourceNr == 0) return nullResult_;
  std::string_view text;
  if (const int32_t code = ReadBlobText(sourceNr, kWholeBlob, text)) return code;
  // The conversion happens here, with the code page of the BLOB field, since the inner mapper is a
  // wide-to-wide one.
  krStringToWideString(text, sourceCodePage_, wide_);
  if (wide_.empty()) return 0;
  return inner_->ConvertWide(wide_.data(), wide_.size(), target);
}

namespace {

// The UTF-16 text of a wide memo's content: to its end or its first zero unit.
size_t WideMemoUnits(const uint8_t* data, size_t size) {
  // Bytes 41 00 42 00 00 00 43 00 are 4 units, of which the first 2 count. An odd last byte is
  // ignored.
  return krWideStringLength(data, size / 2);
}

}  // namespace

TkrBlobWideMemoToAnsiStringMapper::TkrBlobWideMemoToAnsiStringMapper(
    const TkrFieldDescriptor* sourceField, IkrMappingCursor* sourceCursor,
    const TkrFieldDescriptor* targetField, IkrMappingCursor* targetCursor,
    const TkrFieldMapperDescriptor* mapperDescriptor, TkrFieldConverter& converter)
    : TkrBlobMapper(sourceField, sourceCursor, targetField, targetCursor, mapperDescriptor,
                    converter) {
  TkrFieldConverter inner;
  // This inner mapper takes no source length, unlike the others, and one class serves both
  // ShortString and NullString targets.
  inner_.reset(
      new TkrWideStringToAnsiStringMapper(sourceField, targetField, mapperDescriptor, inner));
  converter = TkrFieldConverter::Of<&TkrBlobWideMemoToAnsiStringMapper::ToText>(this);
}

// The whole content is read even for a short target, because the end of the text is known only
// after the search for a zero unit.
int32_t TkrBlobWideMemoToAnsiStringMapper::ToText(const void* source, void* target) const {
  const uint64_t sourceNr = BlobNr(source);
  if (sourceNr == 0) return nullResult_;
  const uint8_t* data;
  size_t size;
  if (const int32_t code = ReadBlob(sourceNr, kWholeBlob, data, size)) return code;
  const size_t n = WideMemoUnits(data, size);
  if (n == 0) return 0;
  // The units are read in place from buffer_, which stays untouched until this mapper's next read.
  return inner_->ConvertWide(reinterpret_cast<const char16_t*>(data), n, target);
}

TkrBlobWideMemoToWideStringMapper::TkrBlobWideMemoToWideStringMapper(
    const TkrFieldDescriptor* sourceField, IkrMappingCursor* sourceCursor,
    const TkrFieldDescriptor* targetField, IkrMappingCursor* targetCursor,
    const TkrFieldMapperDescriptor* mapperDescriptor, TkrFieldConverter& converter)
    : TkrBlobMapper(sourceField, sourceCursor, targetField, targetCursor, mapperDescriptor,
                    converter) {
  TkrFieldConverter inner;
  inner_.reset(new TkrWideStringToWideStringMapper(sourceField, kAnyLength, targetField,
                                                   mapperDescriptor, inner));
  converter = TkrFieldConverter::Of<&TkrBlobWideMemoToWideStringMapper::ToText>(this);
}

// No code page plays a part, as both sides are UTF-16; the work left is to find the end of the
// text and fit it into the target.
int32_t TkrBlobWideMemoToWideStringMapper::ToText(const void* source, void* target) const {
  const uint64_t sourceNr = BlobNr(source);
  if (sourceNr == 0) return nullResult_;
  const uint8_t* data;
  size_t size;
  if (const int32_t code = ReadBlob(sourceNr, kWholeBlob, data, size)) return code;
  const size_t n = WideMemoUnits(data, size);
  if (n == 0) return 0;
  return inner_->ConvertWide(data, n, target);
}

// ---- Registration ----------------------------------------------------------------------

void krsrFieldMapper_Initialize() {
  // Later calls return without effect.
  if (gRegistered) return;
  gRegistered = true;
  const TkrFieldMapperClass blob = TkrBlobMapper::StaticClassInfo();
  // Plain and graphic BLOBs, with 7 targets each, give 14 cells. Into any BLOB type their bytes
  // are copied unchanged, even into a wide memo, and into a text field they are read as 8-bit
  // text.
  for (TkrFieldType source : {krtBlob, krtBlobGraphic}) {
    for (TkrFieldType target : {krtBlob, krtBlobMemo, krtBlobGraphic, krtBlobWideMemo})
      krRegisterFieldMapper(blob, source, target);
    krRegisterFieldMapper(TkrBlobToShortStringMapper::StaticClassInfo(), source, krtShortString);
    krRegisterFieldMapper(TkrBlobToNullStringMapper::StaticClassInfo(), source, krtNullString);
    krRegisterFieldMapper(TkrBlobToWideStringMapper::StaticClassInfo(), source, krtWideString);
  }
  // A memo loses nothing in a plain or graphic BLOB by a straight copy; the other 5 of its 7 cells
  // need classes that look at the encoding.
  krRegisterFieldMapper(blob, krtBlobMemo, krtBlob);
  krRegisterFieldMapper(blob, krtBlobMemo, krtBlobGraphic);
  krRegisterFieldMapper(TkrBlobMemoToBlobMemoMapper::StaticClassInfo(), krtBlobMemo, krtBlobMemo);
  krRegisterFieldMapper(TkrBlobMemoToBlobWideMemoMapper::StaticClassInfo(), krtBlobMemo,
                        krtBlobWideMemo);
  krRegisterFieldMapper(TkrBlobToShortStringMapper::StaticClassInfo(), krtBlobMemo, krtShortString);
  krRegisterFieldMapper(TkrBlobToNullStringMapper::StaticClassInfo(), krtBlobMemo, krtNullString);
  krRegisterFieldMapper(TkrBlobToWideStringMapper::StaticClassInfo(), krtBlobMemo, krtWideString);

  // A wide memo goes unchanged into a plain, graphic or wide memo BLOB, the last because both
  // sides hold UTF-16. Its other 4 cells convert or extract text, for 7 in all.
  krRegisterFieldMapper(blob, krtBlobWideMemo, krtBlob);
  krRegisterFieldMapper(blob, krtBlobWideMemo, krtBlobGraphic);
  krRegisterFieldMapper(blob, krtBlobWideMemo, krtBlobWideMemo);
  krRegisterFieldMapper(TkrBlobWideMemoToBlobMemoMapper::StaticClassInfo(), krtBlobWideMemo,
                        krtBlobMemo);
  // One class for both 8-bit text types; its inner mapper gets the target field and so can tell
  // them apart.
  krRegisterFieldMapper(TkrBlobWideMemoToAnsiStringMapper::StaticClassInfo(), krtBlobWideMemo,
                        krtShortString);
  krRegisterFieldMapper(TkrBlobWideMemoToAnsiStringMapper::StaticClassInfo(), krtBlobWideMemo,
                        krtNullString);
  krRegisterFieldMapper(TkrBlobWideMemoToWideStringMapper::StaticClassInfo(), krtBlobWideMemo,
                        krtWideString);

  // Three text types by four BLOB types give the last 12 cells, which with 14, 7 and 7 make 40.
  // The constructors pick the conversion from the target type, so one class per text type is
  // enough.
  for (TkrFieldType target : {krtBlob, krtBlobMemo, krtBlobGraphic, krtBlobWideMemo}) {
    krRegisterFieldMapper(TkrShortStringToBlobMapper::StaticClassInfo(), krtShortString, target);
    krRegisterFieldMapper(TkrNullStringToBlobMapper::StaticClassInfo(), krtNullString, target);
    krRegisterFieldMapper(TkrWideStringToBlobMapper::StaticClassInfo(), krtWideString, target);
  }
}

void krsrFieldMapper_Finalize() {
  gRegistered = false;
}

}  // namespace kr
