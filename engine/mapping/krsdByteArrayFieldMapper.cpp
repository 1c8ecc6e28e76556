/*
 * Maps a byte array field to a byte array, GUID, 8-bit text or wide text field. The choice is made
 * once: Init, run by the constructor, picks a static routine from the target type, lengths, code
 * pages and best-fit setting, and stores it with the mapper in the converter. TryCreate drops the
 * mapper when no routine was picked. Each routine gets the mapper back as self; the converting
 * ones write to its one UTF-16 buffer, so conversions through the same mapper must not overlap.
 */
#include "engine/mapping/krsdByteArrayFieldMapper.h"

#include <algorithm>

#include "engine/mapping/krsdFieldMapperUtils.h"

namespace kr {

namespace {

constexpr int32_t kMisfit = krErrInvalidFieldTransformation;
using Code = TkrFieldConverter::Code;

// The UTF-16 buffer of the conversion into an 8-bit text, and the one of the cutting
// conversion into a WideString.
constexpr size_t kConvertUnits = 256;
constexpr size_t kWidenUnits = 65536;

}  // namespace

// A routine returns 0 when the value is stored and kMisfit when it does not fit; a failing code
// page conversion raises instead.
struct TkrByteArrayAccess {
  using M = TkrByteArrayMapper;

  static const M* Self(const void* self) { return static_cast<const M*>(self); }
  // A negative length counts as 0, as the cast alone would turn it into a huge size.
  static size_t SourceLength(const M* m) {
    return static_cast<size_t>(std::max(m->sourceLength_, 0));
  }

  // Copies the shorter of the two lengths: with 4 source and 16 target bytes, bytes 4 to 15 of the
  // target stay as they were.
  static int32_t Copy(const void* self, const void* s, void* t) {
    const M* m = Self(self);
    const int32_t n = std::min(m->sourceLength_, m->targetLength_);
    if (n > 0) std::memcpy(t, s, static_cast<size_t>(n));
    return 0;
  }
  // The bytes as the text's characters, zero bytes included.
  template <TkrFieldType TT>
  static int32_t TextCopy(const void* self, const void* s, void* t) {
    const M* m = Self(self);
    // One target byte is kept for the length byte or the terminator: 10 source bytes into a target
    // of 8 store 7. TryCreate refuses targets shorter than 1, so the subtraction cannot wrap.
    const size_t n = std::min(SourceLength(m), static_cast<size_t>(m->targetLength_ - 1));
    if constexpr (TT == krtShortString)
      krWriteShortString(t, static_cast<const char*>(s), n);
    else
      krWriteNullString(t, static_cast<const char*>(s), n);
    return 0;
  }

  template <TkrFieldType TT>
  static void End(void* t, size_t n) {
    if constexpr (TT == krtShortString)
      *static_cast<uint8_t*>(t) = static_cast<uint8_t>(n);
    else
      static_cast<char*>(t)[n] = 0;
  }
  // Goes through UTF-16 from the source to the target code page. A first byte of zero makes the
  // whole value empty; the length is tested before it, so an empty source is not read.
  template <TkrFieldType TT, bool BestFit>
  static int32_t Convert(const void* self, const void* s, void* t) {
    const M* m = Self(self);
    char* area = static_cast<char*>(t) + (TT == krtShortString ? 1 : 0);
    if (m->sourceLength_ <= 0 || *static_cast<const uint8_t*>(s) == 0) {
      End<TT>(t, 0);
      return 0;
    }
    size_t k = 0;
    const std::string_view bytes(static_cast<const char*>(s), SourceLength(m));
    if (krConvertToWide(m->sourceCodePage_, bytes, m->wide_.data(),
                        std::min(bytes.size(), kConvertUnits), k) != TkrConvertStatus::Ok)
      krRaiseMapperOSError(m->actionToWide_);
    const std::u16string_view wide(m->wide_.data(), k);
    const size_t c = static_cast<size_t>(m->targetLength_ - 1);
    // Units are cut before bytes: with a target of 10, 12 units become 9, and their encoding is
    // then limited to 9 bytes.
    if (BestFit) {
      const size_t keep = k >= static_cast<size_t>(m->targetLength_) ? c : k;
      End<TT>(t, krConvertToAnsiCut(m->targetCodePage_, wide.substr(0, keep), area, c,
                                    m->actionToAnsi_));
      return 0;
    }
    size_t n = 0;
    switch (krConvertToAnsi(m->targetCodePage_, wide, area, c, n)) {
      case TkrConvertStatus::Ok:
        End<TT>(t, n);
        return 0;
      // A misfit leaves an empty text, not a partial one, and is reported by the result instead of
      // an exception.
      case TkrConvertStatus::TooSmall:
        End<TT>(t, 0);
        return kMisfit;
      case TkrConvertStatus::Failed:
        break;
    }
    krRaiseMapperOSError(m->actionToAnsi_);
  }
  template <bool BestFit>
  static int32_t Widen(const void* self, const void* s, void* t) {
    const M* m = Self(self);
    if (m->sourceLength_ <= 0 || *static_cast<const uint8_t*>(s) == 0) {
      krWriteWideString(t, nullptr, 0);
      return 0;
    }
    // The target length is in bytes and includes a terminator: 20 bytes give 9 units.
    const size_t u = static_cast<size_t>(std::max(m->targetLength_ / 2 - 1, 0));
    const std::string_view bytes(static_cast<const char*>(s), SourceLength(m));
    size_t k = 0;
    switch (
        krConvertToWide(m->sourceCodePage_, bytes, m->wide_.data(), std::min(u, bytes.size()), k)) {
      case TkrConvertStatus::Ok:
        krWriteWideString(t, m->wide_.data(), k);
        return 0;
      case TkrConvertStatus::Failed:
        krRaiseMapperOSError(m->actionToWide_);
      case TkrConvertStatus::TooSmall:
        break;
    }
    if (!BestFit) {
      krWriteWideString(t, nullptr, 0);
      return kMisfit;
    }
    // The first attempt had room only for u units. This one converts the whole value, up to
    // kWidenUnits, and cuts afterwards. Both capacities are also capped by the source length,
    // which is the size Init gave the buffer.
    if (krConvertToWide(m->sourceCodePage_, bytes, m->wide_.data(),
                        std::min(bytes.size(), kWidenUnits), k) != TkrConvertStatus::Ok)
      krRaiseMapperOSError(m->actionToWide_);
    krWriteWideString(t, m->wide_.data(), std::min(k, u));
    return 0;
  }

  static void Init(M* m, const TkrFieldMapperDescriptor* descriptor, TkrFieldConverter& converter) {
    const bool bestFit = krIsBestFit(descriptor);
    const bool multiByteTarget = krIsMultiByteCodePage(m->targetCodePage_);
    // Equal code pages still convert when a multi-byte text may have to be cut, since a byte copy
    // could split a character: 20 bytes into 10 convert, 10 into 20 are copied.
    m->convert_ = m->sourceCodePage_ != 0 && m->targetCodePage_ != 0 &&
                  (m->sourceCodePage_ != m->targetCodePage_ ||
                   (multiByteTarget && m->targetLength_ < m->sourceLength_));
    Code code = nullptr;
    std::string routine;
    switch (m->targetType_) {
      case krtByteArray:
        if (bestFit || m->targetLength_ >= m->sourceLength_) code = &Copy;
        break;
      case krtGuid:
        // Without best fit only a source under 16 bytes is refused; a longer one is accepted and
        // Copy drops the excess.
        if (bestFit || m->sourceLength_ >= 16) code = &Copy;
        break;
      case krtShortString:
      case krtNullString: {
        const bool toShort = m->targetType_ == krtShortString;
        // The encoded size is unknown until a value is converted, so the check variant is chosen
        // whatever the lengths and tests each value.
        if (m->convert_) {
          if (toShort)
            code = bestFit ? &Convert<krtShortString, true> : &Convert<krtShortString, false>;
          else
            code = bestFit ? &Convert<krtNullString, true> : &Convert<krtNullString, false>;
          routine = std::string(toShort ? "ToShortString" : "ToNullString") +
                    (bestFit ? "Convert" : "ConvertCheck");
          m->wide_.resize(kConvertUnits);
        } else if (bestFit || m->sourceLength_ < m->targetLength_) {
          code = toShort ? &TextCopy<krtShortString> : &TextCopy<krtNullString>;
        }
        break;
      }
      case krtWideString:
        if (bestFit) {
          code = &Widen<true>;
          routine = "ToWideString";
          m->wide_.resize(SourceLength(m));
        } else if (m->sourceLength_ < m->targetLength_ / 2) {
          code = &Widen<false>;
          routine = "ToWideStringCheck";
          m->wide_.resize(SourceLength(m));
        }
        break;
      default:
        break;
    }
    m->actionToWide_ = "TkrByteArrayMapper." + routine + "/MultiByteToWideChar";
    m->actionToAnsi_ = "TkrByteArrayMapper." + routine + "/WideCharToMultiByte";
    // The converter keeps a plain pointer to the mapper, which must therefore outlive it. Without
    // a routine the converter is left untouched, so it has to arrive unassigned for the test in
    // TryCreate to work.
    if (code) converter = TkrFieldConverter{code, static_cast<const M*>(m)};
  }
};

rtl::Owned<TkrBaseFieldMapper> TkrByteArrayMapper::TryCreate(
    TkrFieldMapperClass, const TkrFieldDescriptor* sourceField, IkrMappingCursor*,
    const TkrFieldDescriptor* targetField, IkrMappingCursor*,
    const TkrFieldMapperDescriptor* mapperDescriptor, TkrFieldConverter& converter) {
  const TkrFieldType t = targetField->fdType();
  if (sourceField->fdType() != krtByteArray ||
      (t != krtByteArray && t != krtGuid && !krIsTextType(t)) || targetField->fdLength() < 1)
    return nullptr;
  rtl::Owned<TkrBaseFieldMapper> mapper(
      new TkrByteArrayMapper(sourceField, targetField, mapperDescriptor, converter));
  // A pair that might not fit under the check routines gets no converter, hence no mapper.
  if (!converter.Assigned()) return nullptr;
  return mapper;
}

TkrByteArrayMapper::TkrByteArrayMapper(const TkrFieldDescriptor* sourceField,
                                       const TkrFieldDescriptor* targetField,
                                       const TkrFieldMapperDescriptor* mapperDescriptor,
                                       TkrFieldConverter& converter)
    : sourceLength_(sourceField->fdLength()),
      targetLength_(targetField->fdLength()),
      sourceCodePage_(krFieldCodePage(sourceField)),
      targetCodePage_(krFieldCodePage(targetField)),
      targetType_(targetField->fdType()) {
  // Init reads the lengths, code pages and target type, so it runs after they are initialised.
  TkrByteArrayAccess::Init(this, mapperDescriptor, converter);
}

}  // namespace kr
