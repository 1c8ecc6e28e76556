/*
 * Turns one stored character, a single byte or a single UTF-16 unit, into a number, another
 * character, a text or the first bytes of a byte array. The routines are free functions, many of
 * them templates on source width or on mode: the check mode answers 10002 or raises where best fit
 * often settles for a substitute value. TryCreate chooses the routine once for a pair of fields.
 * Numeric and byte-array targets need no state, so their routine is bound to the class; character
 * and text targets get a mapper instance with length and code pages, which the routine receives
 * back through its self pointer.
 */
#include "engine/mapping/krsdCharFieldMappers.h"

#include <limits>

#include "engine/mapping/krsdFieldMapperUtils.h"

namespace kr {

namespace {

// Answered when the character is no usable digit or does not fit. By then the target is untouched
// or, for a text target, set to the empty text.
constexpr int32_t kMisfit = krErrInvalidFieldTransformation;
using Code = TkrFieldConverter::Code;
using Extended = rtl::Extended;

// The cast is valid only because both constructors bind a TkrCharMapperBase pointer as self. The
// numeric routines and CopyBytes are bound to the class info instead and must not call this.
inline const TkrCharMapperBase* CM(const void* self) {
  return static_cast<const TkrCharMapperBase*>(self);
}

// The characters a text target can hold beside its terminator or length byte. A wide field is
// counted in two-byte units: 12 bytes give 12 / 2 - 1 = 5 characters, while 12 bytes of 8-bit text
// give 11. A negative result is clamped to 0 before it becomes a size_t, where it would turn into
// a huge capacity.
inline size_t Capacity(const TkrCharMapperBase* m) {
  const int32_t c =
      m->TargetType() == krtWideString ? m->TargetLength() / 2 - 1 : m->TargetLength() - 1;
  return c > 0 ? static_cast<size_t>(c) : 0;
}

// ---- Digits ------------------------------------------------------------------------------

// The character as a one-character 8-bit text in the system ANSI code page (0 when it has
// no single-byte form there).
inline uint8_t AnsiOf(char16_t w) {
  // Units below 0x80 are taken as they are, which spares the decimal digits a platform call.
  if (w < 0x80) return static_cast<uint8_t>(w);
  char buffer[4];
  size_t n = 0;
  if (krConvertToAnsi(0, std::u16string_view(&w, 1), buffer, sizeof(buffer), n) !=
          TkrConvertStatus::Ok ||
      n != 1)
    return 0;
  return static_cast<uint8_t>(buffer[0]);
}

// Brings both source widths to one byte, so that the digit routines below need a single test. A
// wide character without a one-byte form becomes 0, which Digit refuses.
template <bool Wide>
inline uint8_t SourceByte(const void* s) {
  if constexpr (Wide)
    return AnsiOf(rtl::GetValue<char16_t>(s));
  else
    return *static_cast<const uint8_t*>(s);
}
// The digit's value, or -1 for no digit.
inline int Digit(uint8_t c) {
  return c >= '0' && c <= '9' ? c - '0' : -1;
}

// Best fit takes a digit above 0 as true, so '7' is true, while '0' and 'x' (Digit gives -1) are
// false. The check mode accepts only '0' and '1' as digits, and '7' answers 10002 with the target
// untouched. A wide 'T' gets no letter test: it is false under best fit and a misfit under check.
template <bool Wide, bool BestFit>
int32_t ToBoolean(const void*, const void* s, void* t) {
  const uint8_t c = SourceByte<Wide>(s);
  bool value;
  // The letters count only for an 8-bit character, in upper case.
  if (!Wide && (c == 'T' || c == 'Y')) {
    value = true;
  } else if (!Wide && (c == 'F' || c == 'N')) {
    value = false;
  } else if (BestFit) {
    value = Digit(c) > 0;
  } else if (c == '0' || c == '1') {
    value = c == '1';
  } else {
    return kMisfit;
  }
  *static_cast<uint8_t*>(t) = value ? 0xFF : 0;
  return 0;
}
// A digit is 0 to 9 and fits each integer type used here, so no range check is needed. 'A' becomes
// 0 under best fit; under check it answers 10002 before anything is written.
template <bool Wide, bool BestFit, class T>
int32_t ToInteger(const void*, const void* s, void* t) {
  int d = Digit(SourceByte<Wide>(s));
  if (d < 0) {
    if (!BestFit) return kMisfit;
    d = 0;
  }
  rtl::PutValue<T>(t, static_cast<T>(d));
  return 0;
}
template <bool Wide, bool BestFit, class F>
int32_t ToFloat(const void*, const void* s, void* t) {
  int d = Digit(SourceByte<Wide>(s));
  if (d < 0) {
    if (!BestFit) return kMisfit;
    d = 0;
  }
  if constexpr (std::is_same_v<F, Extended>)
    rtl::PutExtended(t, static_cast<Extended>(d));
  else
    rtl::PutValue<F>(t, static_cast<F>(d));
  return 0;
}
template <bool Wide, bool BestFit>
int32_t ToCurrency(const void*, const void* s, void* t) {
  int d = Digit(SourceByte<Wide>(s));
  if (d < 0) {
    if (!BestFit) return kMisfit;
    d = 0;
  }
  // Currency is stored as an integer scaled by 10000, so '7' is written as 70000.
  rtl::PutValue<int64_t>(t, static_cast<int64_t>(d) * 10000);
  return 0;
}
template <size_t N>
int32_t CopyBytes(const void*, const void* s, void* t) {
  std::memcpy(t, s, N);
  return 0;
}

// Picks the instantiation for the target's type, with source width and mode fixed by the caller. A
// null answer means the pair is not handled, and TryCreate then leaves the converter unassigned.
template <bool Wide, bool BestFit>
Code NumericRoutine(const TkrFieldDescriptor* target) {
  switch (target->fdType()) {
    case krtBoolean:
      return &ToBoolean<Wide, BestFit>;
    case krtByte:
      return &ToInteger<Wide, BestFit, uint8_t>;
    case krtInt8:
      return &ToInteger<Wide, BestFit, int8_t>;
    case krtWord16:
      return &ToInteger<Wide, BestFit, uint16_t>;
    case krtInt16:
      return &ToInteger<Wide, BestFit, int16_t>;
    case krtWord32:
    // These two share the unsigned 32-bit storage of krtWord32.
    case krtAutoInc:
    case krtRecRev:
      return &ToInteger<Wide, BestFit, uint32_t>;
    case krtInt32:
      return &ToInteger<Wide, BestFit, int32_t>;
    case krtInt64:
      return &ToInteger<Wide, BestFit, int64_t>;
    case krtSingle:
      return &ToFloat<Wide, BestFit, float>;
    case krtDouble:
      return &ToFloat<Wide, BestFit, double>;
    case krtExtended:
      return &ToFloat<Wide, BestFit, Extended>;
    case krtCurrency:
    case krtBCD:
      return &ToCurrency<Wide, BestFit>;
    case krtByteArray:
      // The source's bytes over the first bytes of the array; an array too short for
      // them gets no converter.
      if (target->fdLength() < (Wide ? 2 : 1)) return nullptr;
      // Only these one or two bytes are written; the rest of the array keeps what the target
      // record held. No digit test and no code page applies here.
      return Wide ? &CopyBytes<2> : &CopyBytes<1>;
    default:
      return nullptr;
  }
}

// ---- Text targets ------------------------------------------------------------------------

// Writes an 8-bit text, or the UTF-16 character, into the target of the mapper's type.
inline void PutText(const TkrCharMapperBase* m, void* t, const char* chars, size_t n) {
  if (m->TargetType() == krtShortString)
    krWriteShortString(t, chars, n);
  else
    krWriteNullString(t, chars, n);
}
// A text target that holds no character: the empty text under best fit, 10002 otherwise.
inline int32_t NoRoom(const TkrCharMapperBase* m, bool bestFit, void* t) {
  // The empty text is written in both modes, so the target never keeps an old value; only the
  // answer differs.
  if (m->TargetType() == krtWideString)
    krWriteWideString(t, nullptr, 0);
  else
    PutText(m, t, "", 0);
  return bestFit ? 0 : kMisfit;
}

// krtChar: the byte converted to one UTF-16 character; False when the conversion fails.
inline bool Widen(const TkrCharMapperBase* m, uint8_t b, char16_t& w) {
  // Byte 0 maps to unit 0 without asking the platform, so it cannot fail. Any other byte must give
  // exactly one unit; a result of none or two counts as failure and leaves w unset.
  if (b == 0) {
    w = 0;
    return true;
  }
  const char c = static_cast<char>(b);
  char16_t units[2];
  size_t n = 0;
  if (krConvertToWide(m->SourceCodePage(), std::string_view(&c, 1), units, 2, n) !=
          TkrConvertStatus::Ok ||
      n != 1)
    return false;
  w = units[0];
  return true;
}

template <bool BestFit>
int32_t CharToWideChar(const void* self, const void* s, void* t) {
  char16_t w;
  if (!Widen(CM(self), *static_cast<const uint8_t*>(s), w)) {
    if (BestFit) return 0;
    // This call must not return: w is unset after a failed Widen and would be stored below.
    krRaiseMapperOSError("TkrWideCharMapper.ToWideCharConvertCheck/MultiByteToWideChar");
  }
  rtl::PutValue<char16_t>(t, w);
  return 0;
}
// The room is tested before the conversion, so a field without space never raises. A byte that
// cannot be converted becomes the empty text with answer 0 under best fit and raises under check.
template <bool BestFit>
int32_t CharToWideString(const void* self, const void* s, void* t) {
  const TkrCharMapperBase* m = CM(self);
  if (Capacity(m) < 1) return NoRoom(m, BestFit, t);
  char16_t w;
  if (!Widen(m, *static_cast<const uint8_t*>(s), w)) {
    if (!BestFit)
      krRaiseMapperOSError("TkrWideCharMapper.ToWideStringConvertCheck/MultiByteToWideChar");
    krWriteWideString(t, nullptr, 0);
    return 0;
  }
  krWriteWideString(t, &w, 1);
  return 0;
}
// Goes from one code page to the other through UTF-16. Both modes share this routine, so a
// conversion that fails or needs more than one byte answers 10002 even under best fit, with the
// target byte untouched.
int32_t CharRecode(const void* self, const void* s, void* t) {
  const TkrCharMapperBase* m = CM(self);
  char16_t w;
  char out[8];
  size_t n = 0;
  if (!Widen(m, *static_cast<const uint8_t*>(s), w) ||
      krConvertToAnsi(m->TargetCodePage(), std::u16string_view(&w, 1), out, sizeof(out), n) !=
          TkrConvertStatus::Ok ||
      n != 1)
    return kMisfit;
  *static_cast<char*>(t) = out[0];
  return 0;
}
int32_t CharCopy(const void*, const void* s, void* t) {
  *static_cast<uint8_t*>(t) = *static_cast<const uint8_t*>(s);
  return 0;
}
// Recodes through UTF-16 straight into the target's own bytes, behind the length byte for a short
// string, with Capacity as the limit. One source byte may need two in the target's code page: with
// a target of length 2 the capacity is 1, and such a character gives the empty text, answered with
// 0 under best fit and 10002 under check. Byte 0 skips the conversion, leaves n at 0 and so also
// gives the empty text.
template <bool BestFit>
int32_t CharRecodeText(const void* self, const void* s, void* t) {
  const TkrCharMapperBase* m = CM(self);
  const uint8_t b = *static_cast<const uint8_t*>(s);
  char* area = static_cast<char*>(t) + (m->TargetType() == krtShortString ? 1 : 0);
  size_t n = 0;
  char16_t w;
  if (b != 0) {
    if (!Widen(m, b, w)) {
      if (!BestFit)
        krRaiseMapperOSError("TkrCharMapper.ToNullStringConvertCheck/MultiByteToWideChar");
    } else {
      switch (
          krConvertToAnsi(m->TargetCodePage(), std::u16string_view(&w, 1), area, Capacity(m), n)) {
        case TkrConvertStatus::Ok:
          break;
        case TkrConvertStatus::TooSmall:
          // The count is reset because the length byte or terminator below is placed by n,
          // whatever the failed call left in it.
          n = 0;
          if (!BestFit) {
            PutText(m, t, "", 0);
            return kMisfit;
          }
          break;
        case TkrConvertStatus::Failed:
          n = 0;
          if (!BestFit)
            krRaiseMapperOSError("TkrCharMapper.ToNullStringConvertCheck/WideCharToMultiByte");
          break;
      }
    }
  }
  // The characters are already in place, so only the length or the terminator is missing. Capacity
  // kept one byte back for it.
  if (m->TargetType() == krtShortString)
    *static_cast<uint8_t*>(t) = static_cast<uint8_t>(n);
  else
    area[n] = 0;
  return 0;
}
// Stores the byte unconverted. The constructor picks this only when the code pages are equal or
// one of them is 0.
template <bool BestFit>
int32_t CharAsText(const void* self, const void* s, void* t) {
  const TkrCharMapperBase* m = CM(self);
  if (Capacity(m) < 1) return NoRoom(m, BestFit, t);
  PutText(m, t, static_cast<const char*>(s), 1);
  return 0;
}

// ---- krtWideChar to characters and texts ----

int32_t WideCharCopy(const void*, const void* s, void* t) {
  std::memcpy(t, s, 2);
  return 0;
}
// Both sides are UTF-16, so no code page is consulted and only the room can fail.
template <bool BestFit>
int32_t WideCharToWideString(const void* self, const void* s, void* t) {
  const TkrCharMapperBase* m = CM(self);
  if (Capacity(m) < 1) return NoRoom(m, BestFit, t);
  const char16_t w = rtl::GetValue<char16_t>(s);
  krWriteWideString(t, &w, 1);
  return 0;
}
// The output is a single byte, so a character that needs two comes back as TooSmall: check then
// answers 10002 before writing, and best fit stores 0. Unit 0 is stored as 0 without a conversion.
template <bool BestFit>
int32_t WideCharToChar(const void* self, const void* s, void* t) {
  const char16_t w = rtl::GetValue<char16_t>(s);
  char out = 0;
  size_t n = 0;
  if (w != 0) {
    const TkrConvertStatus status =
        krConvertToAnsi(CM(self)->TargetCodePage(), std::u16string_view(&w, 1), &out, 1, n);
    // A character that needs more than one byte does not fit.
    if (status == TkrConvertStatus::TooSmall && !BestFit) return kMisfit;
    if (status != TkrConvertStatus::Ok || n != 1) out = 0;
  }
  *static_cast<char*>(t) = out;
  return 0;
}
// Like CharRecodeText, but the source is already UTF-16, so one conversion is enough and only the
// target's code page matters. Unit 0 has no shortcut here and is converted like any other.
template <bool BestFit>
int32_t WideCharToText(const void* self, const void* s, void* t) {
  const TkrCharMapperBase* m = CM(self);
  const char16_t w = rtl::GetValue<char16_t>(s);
  char* area = static_cast<char*>(t) + (m->TargetType() == krtShortString ? 1 : 0);
  size_t n = 0;
  switch (krConvertToAnsi(m->TargetCodePage(), std::u16string_view(&w, 1), area, Capacity(m), n)) {
    case TkrConvertStatus::Ok:
      break;
    case TkrConvertStatus::TooSmall:
      n = 0;
      if (!BestFit) {
        PutText(m, t, "", 0);
        return kMisfit;
      }
      break;
    case TkrConvertStatus::Failed:
      n = 0;
      if (!BestFit)
        krRaiseMapperOSError(
            m->TargetType() == krtShortString
                ? "TkrWideCharMapper.ToShortStringConvertCheck/WideCharToMultiByte"
                : "TkrWideCharMapper.ToNullStringConvertCheck/WideCharToMultiByte");
      break;
  }
  if (m->TargetType() == krtShortString)
    *static_cast<uint8_t*>(t) = static_cast<uint8_t>(n);
  else
    area[n] = 0;
  return 0;
}

// Separates the targets that need a mapper instance from those served by a routine bound to the
// class.
inline bool IsCharOrText(TkrFieldType t) {
  return t == krtChar || t == krtWideChar || krIsTextType(t);
}

}  // namespace

TkrCharMapperBase::TkrCharMapperBase(const TkrFieldDescriptor* sourceField,
                                     const TkrFieldDescriptor* targetField)
    : targetLength_(targetField->fdLength()),
      sourceCodePage_(krFieldCodePage(sourceField)),
      targetCodePage_(krFieldCodePage(targetField)),
      targetType_(targetField->fdType()) {}

// ---- TkrCharMapper -----------------------------------------------------------------------

rtl::Owned<TkrBaseFieldMapper> TkrCharMapper::TryCreate(
    TkrFieldMapperClass cls, const TkrFieldDescriptor* sourceField, IkrMappingCursor*,
    const TkrFieldDescriptor* targetField, IkrMappingCursor*,
    const TkrFieldMapperDescriptor* mapperDescriptor, TkrFieldConverter& converter) {
  // A numeric or byte-array target assigns the converter yet returns nothing, so a caller must
  // test the converter and not the returned mapper. For a character or text target the converter
  // points into the returned instance, which has to outlive it.
  if (sourceField->fdType() != krtChar) return nullptr;
  if (IsCharOrText(targetField->fdType())) {
    // A target without length could not take even one byte, so the pair gets no converter.
    if (targetField->fdLength() <= 0) return nullptr;
    return rtl::Owned<TkrBaseFieldMapper>(
        new TkrCharMapper(sourceField, targetField, mapperDescriptor, converter));
  }
  const Code code = krIsBestFit(mapperDescriptor) ? NumericRoutine<false, true>(targetField)
                                                  : NumericRoutine<false, false>(targetField);
  if (code) converter = TkrFieldConverter::OfClass(cls, code);
  return nullptr;
}

TkrCharMapper::TkrCharMapper(const TkrFieldDescriptor* sourceField,
                             const TkrFieldDescriptor* targetField,
                             const TkrFieldMapperDescriptor* mapperDescriptor,
                             TkrFieldConverter& converter)
    : TkrCharMapperBase(sourceField, targetField) {
  const bool bestFit = krIsBestFit(mapperDescriptor);
  // A code page of 0 on either side turns recoding off: 1252 to 1250 is recoded, while 1252 to 0
  // copies the byte as it is.
  const bool differ =
      SourceCodePage() != 0 && TargetCodePage() != 0 && SourceCodePage() != TargetCodePage();
  Code code = nullptr;
  switch (TargetType()) {
    case krtWideChar:
      code = bestFit ? &CharToWideChar<true> : &CharToWideChar<false>;
      break;
    case krtWideString:
      code = bestFit ? &CharToWideString<true> : &CharToWideString<false>;
      break;
    case krtChar:
      code = differ ? &CharRecode : &CharCopy;
      break;
    // TryCreate lets only character and text types through, so what arrives here is an 8-bit text.
    default:
      if (differ)
        code = bestFit ? &CharRecodeText<true> : &CharRecodeText<false>;
      else
        code = bestFit ? &CharAsText<true> : &CharAsText<false>;
      break;
  }
  // The pointer is converted to the base type before it becomes a void pointer, because CM casts
  // it back to exactly that type.
  const TkrCharMapperBase* self = this;
  converter = TkrFieldConverter{code, self};
}

// ---- TkrWideCharMapper -------------------------------------------------------------------

rtl::Owned<TkrBaseFieldMapper> TkrWideCharMapper::TryCreate(
    TkrFieldMapperClass cls, const TkrFieldDescriptor* sourceField, IkrMappingCursor*,
    const TkrFieldDescriptor* targetField, IkrMappingCursor*,
    const TkrFieldMapperDescriptor* mapperDescriptor, TkrFieldConverter& converter) {
  if (sourceField->fdType() != krtWideChar) return nullptr;
  if (IsCharOrText(targetField->fdType()))
    return rtl::Owned<TkrBaseFieldMapper>(
        new TkrWideCharMapper(sourceField, targetField, mapperDescriptor, converter));
  const Code code = krIsBestFit(mapperDescriptor) ? NumericRoutine<true, true>(targetField)
                                                  : NumericRoutine<true, false>(targetField);
  if (code) converter = TkrFieldConverter::OfClass(cls, code);
  return nullptr;
}

TkrWideCharMapper::TkrWideCharMapper(const TkrFieldDescriptor* sourceField,
                                     const TkrFieldDescriptor* targetField,
                                     const TkrFieldMapperDescriptor* mapperDescriptor,
                                     TkrFieldConverter& converter)
    : TkrCharMapperBase(sourceField, targetField) {
  const bool bestFit = krIsBestFit(mapperDescriptor);
  Code code = nullptr;
  // Code pages are not compared as in TkrCharMapper: a UTF-16 source has to be converted for every
  // 8-bit target.
  switch (TargetType()) {
    case krtWideChar:
      code = &WideCharCopy;
      break;
    case krtWideString:
      code = bestFit ? &WideCharToWideString<true> : &WideCharToWideString<false>;
      break;
    case krtChar:
      code = bestFit ? &WideCharToChar<true> : &WideCharToChar<false>;
      break;
    default:
      code = bestFit ? &WideCharToText<true> : &WideCharToText<false>;
      break;
  }
  const TkrCharMapperBase* self = this;
  converter = TkrFieldConverter{code, self};
}

}  // namespace kr
