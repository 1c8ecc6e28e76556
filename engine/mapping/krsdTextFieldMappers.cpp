/*
 * Moves text values between the storage forms krtShortString, krtNullString and krtWideString,
 * changing the code page where needed. TryCreate answers null for a pair of fields it does not
 * serve; otherwise the constructor chooses a static routine of TkrTextMapperAccess and puts it
 * into the converter together with the mapper's address. A conversion casts that address back,
 * measures the source value within sourceMax_ and either cuts the text to the target (best fit) or
 * answers kMisfit when it is too long. Failed code page conversions are raised, not answered. The
 * mapper must outlive its converter, and where it uses the buffer wide_ it can serve only one
 * conversion at a time.
 */
#include "engine/mapping/krsdTextFieldMappers.h"

#include <algorithm>

#include "engine/mapping/krsdFieldMapperUtils.h"

namespace kr {

namespace {

// The answer of the checking routines for a text that does not fit its target; a stored value
// answers 0.
constexpr int32_t kMisfit = krErrInvalidFieldTransformation;

// The UTF-16 buffers of the conversion road: a ShortString fills at most 256 units, a
// NullString at most 65536; a longer text raises the operating-system error.
constexpr size_t kShortStringUnits = 256;
constexpr size_t kNullStringUnits = 65536;

// A capacity of zero or less becomes 0, since a negative number cast to size_t would turn into a
// huge read limit.
size_t SourceMaxChars(const TkrFieldDescriptor* field) {
  const int32_t capacity = krTextCapacity(field);
  return capacity > 0 ? static_cast<size_t>(capacity) : 0;
}

// Builds the place named in a raised error as class.routine/call, for example
// "TkrWideStringToAnsiStringMapper.ToShortStringConvert/WideCharToMultiByte". The constructors
// build it once, so a conversion spends no time on it.
std::string Action(std::string_view cls, std::string_view routine, std::string_view call) {
  std::string action(cls);
  action += '.';
  action += routine;
  action += '/';
  action += call;
  return action;
}

// The unaligned UTF-16 units of a text, less the trailing blanks.
size_t TrimWideBytes(const void* chars, size_t n) {
  // Each unit is read as two bytes, low byte first, so the address needs no alignment; a blank is
  // the byte pair 20 00.
  const auto* p = static_cast<const uint8_t*>(chars);
  while (n > 0 && p[2 * n - 2] == 0x20 && p[2 * n - 1] == 0) --n;
  // The result counts units, not bytes, and is 0 for a text of blanks only.
  return n;
}

// Where the characters of an 8-bit text target begin, and its end mark.
template <TkrFieldType TT>
inline char* TextArea(void* target) {
  // A krtShortString keeps its length in byte 0, so its characters start at byte 1.
  return static_cast<char*>(target) + (TT == krtShortString ? 1 : 0);
}
template <TkrFieldType TT>
inline void EndText(void* target, size_t n) {
  // Completes a text whose characters were converted straight into the target. For krtShortString
  // n must not exceed 255, as the cast keeps only eight bits; for krtNullString byte n must still
  // lie inside the field, which is why callers limit the text to targetLength_ - 1.
  if constexpr (TT == krtShortString)
    *static_cast<uint8_t*>(target) = static_cast<uint8_t>(n);
  else
    static_cast<char*>(target)[n] = 0;
}
template <TkrFieldType TT>
inline void PutText(void* target, const char* chars, size_t n) {
  // Writes characters and end mark in one call, for texts that are not already in the target: the
  // direct road and the empty text.
  if constexpr (TT == krtShortString)
    krWriteShortString(target, chars, n);
  else
    krWriteNullString(target, chars, n);
}

}  // namespace

// The converter calls through a plain function pointer, so these routines are static and receive
// the mapper as an argument. Target type, trimming and the choice between cut and check are
// settled when the mapper is made, by template arguments and by the pointer chosen, and are not
// tested again for each value.
struct TkrTextMapperAccess {
  using A = TkrAnsiTextMapperBase;
  using WA = TkrWideStringToAnsiStringMapper;
  using AW = TkrAnsiStringToWideStringMapper;
  using WW = TkrWideStringToWideStringMapper;

  // ---- 8-bit to 8-bit, direct road ----

  // The first characters that fit (the whole value when the target is not shorter).
  template <TkrFieldType TT, bool Trim>
  static int32_t Cut(const A* m, std::string_view text, void* t) {
    // One byte of the target is taken by the length or the zero. TryCreate refuses lengths below
    // 1, so the subtraction cannot go negative and become a huge size_t.
    size_t n = std::min(text.size(), static_cast<size_t>(m->targetLength_ - 1));
    // Trimming follows the cut because the cut can expose new trailing blanks: "ab   cd" into a
    // target of length 6 is cut to "ab   " and stored as "ab".
    if (Trim) n = krTrimBlanks(text.data(), n);
    PutText<TT>(t, text.data(), n);
    return 0;
  }
  template <TkrFieldType TT, bool Trim>
  static int32_t Check(const A* m, std::string_view text, void* t) {
    // Here trimming comes before the test, so that trailing blanks alone never cause a misfit:
    // "abc   " trims to 3 characters and fits a target of length 4.
    const size_t n = Trim ? krTrimBlanks(text.data(), text.size()) : text.size();
    // The target has not been touched at this point and keeps its former content on a misfit.
    if (n > static_cast<size_t>(m->targetLength_ - 1)) return kMisfit;
    PutText<TT>(t, text.data(), n);
    return 0;
  }

  // ---- 8-bit to 8-bit, conversion road ----

  static std::u16string_view ToWide(const A* m, std::string_view text) {
    const size_t limit = m->sourceType_ == krtShortString ? kShortStringUnits : kNullStringUnits;
    // Every byte gives at most one unit.
    const size_t capacity = std::min(text.size(), limit);
    // The buffer only grows, so after the longest value has passed no further memory is requested.
    // Its size may exceed the current text; count tells how much of it is valid.
    if (m->wide_.size() < capacity) m->wide_.resize(capacity);
    size_t count = 0;
    // Any status but Ok is raised, including TooSmall, which here means that the text needs more
    // units than the limit of its source type.
    if (krConvertToWide(m->sourceCodePage_, text, m->wide_.data(), capacity, count) !=
        TkrConvertStatus::Ok)
      krRaiseMapperOSError(m->actionToWide_);
    // The view points into wide_ and holds only until the next conversion with the same mapper.
    return std::u16string_view(m->wide_.data(), count);
  }
  template <TkrFieldType TT, bool Trim>
  static int32_t ConvertCut(const A* m, std::string_view text, void* t) {
    // An empty text is stored at once and never reaches the conversion routines.
    if (text.empty()) {
      PutText<TT>(t, "", 0);
      return 0;
    }
    const std::u16string_view wide = ToWide(m, text);
    const size_t c = static_cast<size_t>(m->targetLength_ - 1);
    size_t k = wide.size();
    // Cuts to c units. With a target length of 6, c is 5: a text of 8 units is cut to 5, while one
    // of 5 units stays whole.
    if (k >= static_cast<size_t>(m->targetLength_)) k = c;
    if (Trim) k = krTrimBlanks(wide.data(), k);
    // The limit c is applied a second time, now in bytes, because one unit can need several bytes:
    // 5 units of two bytes each would take 10 where only 5 are free. The characters go straight
    // into the target, so the end mark can be set only after n is known.
    const size_t n = krConvertToAnsiCut(m->targetCodePage_, wide.substr(0, k), TextArea<TT>(t), c,
                                        m->actionToAnsi_);
    EndText<TT>(t, n);
    return 0;
  }
  template <TkrFieldType TT, bool Trim>
  static int32_t ConvertCheck(const A* m, std::string_view text, void* t) {
    if (text.empty()) {
      PutText<TT>(t, "", 0);
      return 0;
    }
    const std::u16string_view wide = ToWide(m, text);
    // Blanks are dropped before the conversion, so they take no room in the target and cannot
    // cause a misfit.
    const size_t k = Trim ? krTrimBlanks(wide.data(), wide.size()) : wide.size();
    size_t n = 0;
    switch (krConvertToAnsi(m->targetCodePage_, wide.substr(0, k), TextArea<TT>(t),
                            static_cast<size_t>(m->targetLength_ - 1), n)) {
      case TkrConvertStatus::Ok:
        EndText<TT>(t, n);
        return 0;
      case TkrConvertStatus::TooSmall:
        // The conversion was given the target itself as its output, so an empty text is stored
        // before the misfit is answered; no partly written value remains.
        PutText<TT>(t, "", 0);
        return kMisfit;
      case TkrConvertStatus::Failed:
        break;
    }
    // Reached only on Failed. The call must not return, since the function has no value to answer
    // after it.
    krRaiseMapperOSError(m->actionToAnsi_);
  }

  // The entry the converter calls for the 8-bit pairs. It turns the stored form into a view of at
  // most sourceMax_ characters and hands it to the routine in core_, which therefore need not know
  // the source's storage form.
  template <TkrFieldType ST>
  static int32_t FromStorage(const void* self, const void* s, void* t) {
    const A* m = static_cast<const A*>(self);
    const std::string_view text = ST == krtShortString ? krShortStringText(s, m->sourceMax_)
                                                       : krNullStringText(s, m->sourceMax_);
    return m->core_(m, text, t);
  }

  // Without conversion, Cut also serves the strict case when the target is not shorter than the
  // source: from length 11 to 21 nothing can be lost and the length test is saved. From 21 to 11
  // the strict case needs Check. With conversion the declared lengths prove nothing about the
  // converted size, so they are ignored.
  template <TkrFieldType TT, bool Trim>
  static A::Core AnsiCore(bool convert, bool bestFit, bool targetShorter) {
    if (convert) return bestFit ? &ConvertCut<TT, Trim> : &ConvertCheck<TT, Trim>;
    if (bestFit || !targetShorter) return &Cut<TT, Trim>;
    return &Check<TT, Trim>;
  }

  // Runs in the body of the derived constructor, because it reads the lengths, types and code
  // pages that the base constructor has stored. The argument sourceLength only influences the
  // choice of routine; reading the value stays bound by sourceMax_.
  static void InitAnsi(A* m, std::string_view cls, const TkrFieldDescriptor* sourceField,
                       int32_t sourceLength, const TkrFieldDescriptor* targetField,
                       const TkrFieldMapperDescriptor* descriptor, TkrFieldConverter& converter,
                       std::string_view bestFitRoutine, std::string_view checkRoutine) {
    const bool bestFit = krIsBestFit(descriptor);
    // Trailing blanks are dropped only on the way from a field that is not fixed text to one that
    // is.
    const bool trim = !krIsFixedText(sourceField) && krIsFixedText(targetField);
    const bool multiByteTarget = krIsMultiByteCodePage(m->targetCodePage_);
    // Texts take the road through UTF-16 when both code pages are nonzero and differ. They also
    // take it within one multi-byte page when the source is longer, say 21 to 11, because a cut by
    // bytes could split a character. If either page is 0 the bytes are copied unchanged.
    m->convert_ = m->sourceCodePage_ != 0 && m->targetCodePage_ != 0 &&
                  (m->sourceCodePage_ != m->targetCodePage_ ||
                   (multiByteTarget && sourceLength > m->targetLength_));
    const bool targetShorter = m->targetLength_ < sourceLength;
    // convert_ has to be set before this choice, which turns the run-time target type and trim
    // flag into template arguments.
    if (m->targetType_ == krtShortString)
      m->core_ = trim ? AnsiCore<krtShortString, true>(m->convert_, bestFit, targetShorter)
                      : AnsiCore<krtShortString, false>(m->convert_, bestFit, targetShorter);
    else
      m->core_ = trim ? AnsiCore<krtNullString, true>(m->convert_, bestFit, targetShorter)
                      : AnsiCore<krtNullString, false>(m->convert_, bestFit, targetShorter);
    const std::string_view routine = bestFit ? bestFitRoutine : checkRoutine;
    m->actionToWide_ = Action(cls, routine, "MultiByteToWideChar");
    m->actionToAnsi_ = Action(cls, routine, "WideCharToMultiByte");
    // The address is stored as a pointer to the base, the type to which FromStorage casts it back;
    // a void pointer must return to the type it came from.
    const A* self = m;
    converter =
        TkrFieldConverter{sourceField->fdType() == krtShortString ? &FromStorage<krtShortString>
                                                                  : &FromStorage<krtNullString>,
                          self};
  }

  // ---- Wide to 8-bit ----

  template <TkrFieldType TT, bool Trim>
  static int32_t WideCut(const WA* m, std::u16string_view text, void* t) {
    // Holds the limit for the units before the conversion and for the bytes after it, as in
    // ConvertCut.
    const size_t c = static_cast<size_t>(m->targetLength_ - 1);
    size_t k = text.size();
    if (k >= static_cast<size_t>(m->targetLength_)) k = c;
    if (Trim) k = krTrimBlanks(text.data(), k);
    const size_t n =
        krConvertToAnsiCut(m->targetCodePage_, text.substr(0, k), TextArea<TT>(t), c, m->action_);
    EndText<TT>(t, n);
    return 0;
  }
  template <TkrFieldType TT, bool Trim>
  static int32_t WideCheck(const WA* m, std::u16string_view text, void* t) {
    const size_t k = Trim ? krTrimBlanks(text.data(), text.size()) : text.size();
    size_t n = 0;
    switch (krConvertToAnsi(m->targetCodePage_, text.substr(0, k), TextArea<TT>(t),
                            static_cast<size_t>(m->targetLength_ - 1), n)) {
      case TkrConvertStatus::Ok:
        EndText<TT>(t, n);
        return 0;
      case TkrConvertStatus::TooSmall:
        // As in ConvertCheck, the failed attempt may have written into the target, so it is reset
        // to an empty text.
        PutText<TT>(t, "", 0);
        return kMisfit;
      case TkrConvertStatus::Failed:
        break;
    }
    krRaiseMapperOSError(m->action_);
  }
  static int32_t WideFromStorage(const void* self, const void* s, void* t) {
    const WA* m = static_cast<const WA*>(self);
    const size_t n = krWideStringLength(s, m->sourceMax_);
    // The value is copied out of the field because storage need not be aligned for char16_t, while
    // the routines in core_ take a view of proper units. n counts units, hence n * 2 bytes.
    if (m->wide_.size() < n) m->wide_.resize(n);
    if (n) std::memcpy(m->wide_.data(), s, n * 2);
    return m->core_(m, std::u16string_view(m->wide_.data(), n), t);
  }
  template <TkrFieldType TT>
  static WA::Core WideCore(bool bestFit, bool trim) {
    // No case for a longer target exists here, unlike in AnsiCore: a unit may become several
    // bytes, so only the conversion itself shows whether the text fits.
    if (bestFit) return trim ? &WideCut<TT, true> : &WideCut<TT, false>;
    return trim ? &WideCheck<TT, true> : &WideCheck<TT, false>;
  }

  // ---- 8-bit to wide ----

  template <bool Trim, bool BestFit>
  static int32_t Widen(const void* self, const void* s, void* t) {
    const AW* m = static_cast<const AW*>(self);
    std::string_view text = m->sourceType_ == krtShortString ? krShortStringText(s, m->sourceMax_)
                                                             : krNullStringText(s, m->sourceMax_);
    // Trimming comes first, so that both the empty test and the fit test see the text without its
    // trailing blanks.
    if (Trim) text = text.substr(0, krTrimBlanks(text.data(), text.size()));
    // Whole units that fit beside the closing zero unit: a field of 10 bytes gives 10 / 2 - 1 = 4,
    // and one of 2 or 3 bytes gives 0, room for the empty text only.
    const size_t u = static_cast<size_t>(std::max(m->targetLength_ / 2 - 1, 0));
    if (text.empty()) {
      krWriteWideString(t, nullptr, 0);
      return 0;
    }
    // Every byte gives at most one unit: a text of at most u bytes always fits.
    size_t capacity = std::min(text.size(), u);
    if (m->wide_.size() < capacity) m->wide_.resize(capacity);
    size_t k = 0;
    // The first attempt allows no more units than the target holds. The byte count alone could not
    // decide: with u = 4, six bytes of a multi-byte page may give three units and fit, while six
    // single-byte characters do not.
    switch (krConvertToWide(m->sourceCodePage_, text, m->wide_.data(), capacity, k)) {
      case TkrConvertStatus::Ok:
        krWriteWideString(t, m->wide_.data(), k);
        return 0;
      case TkrConvertStatus::Failed:
        // This call must not return, or control would run on into the TooSmall case.
        krRaiseMapperOSError(m->action_);
      case TkrConvertStatus::TooSmall:
        break;
    }
    // Only wide_ was written so far, so the strict form stores an empty text itself before it
    // answers the misfit.
    if (!BestFit) {
      krWriteWideString(t, nullptr, 0);
      return kMisfit;
    }
    // Under best fit the whole text is converted again with enough room, and the cut is made
    // afterwards on finished units. For six single-byte characters and u = 4, the second attempt
    // gives k = 6 and the first 4 units are stored.
    const size_t limit = m->sourceType_ == krtShortString ? kShortStringUnits : kNullStringUnits;
    capacity = std::min(text.size(), limit);
    if (m->wide_.size() < capacity) m->wide_.resize(capacity);
    // Room is now sufficient unless the text exceeds the limit of its source type, so any other
    // status is raised.
    if (krConvertToWide(m->sourceCodePage_, text, m->wide_.data(), capacity, k) !=
        TkrConvertStatus::Ok)
      krRaiseMapperOSError(m->action_);
    krWriteWideString(t, m->wide_.data(), std::min(k, u));
    return 0;
  }

  // ---- Wide to wide ----

  template <bool Trim>
  static int32_t WideCopyCut(const WW* m, const void* chars, size_t n, void* t) {
    // The cut comes before the trimming, so blanks exposed at the new end are dropped too.
    if (n > static_cast<size_t>(m->targetUnits_)) n = static_cast<size_t>(m->targetUnits_);
    if (Trim) n = TrimWideBytes(chars, n);
    // Works on bytes throughout, so neither field needs to be aligned for 16-bit units and no
    // buffer is used.
    auto* p = static_cast<uint8_t*>(t);
    if (n) std::memcpy(p, chars, n * 2);
    // The zero unit ends at byte 2 * n + 2, which stays within the field because n is at most
    // targetUnits_.
    p[2 * n] = p[2 * n + 1] = 0;
    return 0;
  }
  template <bool Trim>
  static int32_t WideCopyCheck(const WW* m, const void* chars, size_t n, void* t) {
    if (Trim) n = TrimWideBytes(chars, n);
    // Tested before any write, so on a misfit the target keeps its former content.
    if (n > static_cast<size_t>(m->targetUnits_)) return kMisfit;
    auto* p = static_cast<uint8_t*>(t);
    if (n) std::memcpy(p, chars, n * 2);
    p[2 * n] = p[2 * n + 1] = 0;
    return 0;
  }
  // Passes the stored bytes on without copying them; the length is sought only within sourceMax_
  // units.
  static int32_t WideWideFromStorage(const void* self, const void* s, void* t) {
    const WW* m = static_cast<const WW*>(self);
    return m->core_(m, s, krWideStringLength(s, m->sourceMax_), t);
  }
};

// ---- The four 8-bit pairs --------------------------------------------------------------

TkrAnsiTextMapperBase::TkrAnsiTextMapperBase(const TkrFieldDescriptor* sourceField,
                                             const TkrFieldDescriptor* targetField)
    : targetLength_(targetField->fdLength()),
      sourceCodePage_(krFieldCodePage(sourceField)),
      targetCodePage_(krFieldCodePage(targetField)),
      sourceType_(sourceField->fdType()),
      targetType_(targetField->fdType()),
      sourceMax_(SourceMaxChars(sourceField)),
      convert_(false) {}

// TryCreate leaves the converter untouched when it answers null and otherwise gives the new mapper
// to the caller. The public constructor delegates to one with an explicit sourceLength, which can
// differ from the field's own length and then changes only which routine is chosen. The class name
// is passed on as text for raised errors.
#define KR_ANSI_TEXT_MAPPER_BODY(Cls, SourceType, TargetType, bestFitRoutine, checkRoutine)    \
  rtl::Owned<TkrBaseFieldMapper> Cls::TryCreate(                                               \
      TkrFieldMapperClass, const TkrFieldDescriptor* sourceField, IkrMappingCursor*,           \
      const TkrFieldDescriptor* targetField, IkrMappingCursor*,                                \
      const TkrFieldMapperDescriptor* mapperDescriptor, TkrFieldConverter& converter) {        \
    if (sourceField->fdType() != SourceType || targetField->fdType() != TargetType ||          \
        targetField->fdLength() < 1)                                                           \
      return nullptr;                                                                          \
    return rtl::Owned<TkrBaseFieldMapper>(                                                     \
        new Cls(sourceField, targetField, mapperDescriptor, converter));                       \
  }                                                                                            \
  Cls::Cls(const TkrFieldDescriptor* sourceField, const TkrFieldDescriptor* targetField,       \
           const TkrFieldMapperDescriptor* mapperDescriptor, TkrFieldConverter& converter)     \
      : Cls(sourceField, sourceField->fdLength(), targetField, mapperDescriptor, converter) {} \
  Cls::Cls(const TkrFieldDescriptor* sourceField, int32_t sourceLength,                        \
           const TkrFieldDescriptor* targetField,                                              \
           const TkrFieldMapperDescriptor* mapperDescriptor, TkrFieldConverter& converter)     \
      : TkrAnsiTextMapperBase(sourceField, targetField) {                                      \
    TkrTextMapperAccess::InitAnsi(this, #Cls, sourceField, sourceLength, targetField,          \
                                  mapperDescriptor, converter, bestFitRoutine, checkRoutine);  \
  }

// The two routine names are for best fit and for the strict form, and appear only in error texts.
// A strict mapper of this first pair reports
// "TkrShortStringToShortStringMapper.ToShortStringConvertCheck/MultiByteToWideChar" when widening
// fails.
KR_ANSI_TEXT_MAPPER_BODY(TkrShortStringToShortStringMapper, krtShortString, krtShortString,
                         "ToShortStringConvert", "ToShortStringConvertCheck")
KR_ANSI_TEXT_MAPPER_BODY(TkrShortStringToNullStringMapper, krtShortString, krtNullString,
                         "ToNullStringConvertCheck", "ToNullStringConvertCheck")
KR_ANSI_TEXT_MAPPER_BODY(TkrNullStringToNullStringMapper, krtNullString, krtNullString,
                         "ToNullStringConvertCheck", "ToNullStringConvertCheck")
KR_ANSI_TEXT_MAPPER_BODY(TkrNullStringToShortStringMapper, krtNullString, krtShortString,
                         "ToShortStringConvertCheck", "ToShortStringConvertCheck")

#undef KR_ANSI_TEXT_MAPPER_BODY

// ---- TkrWideStringToAnsiStringMapper -------------------------------------------------

rtl::Owned<TkrBaseFieldMapper> TkrWideStringToAnsiStringMapper::TryCreate(
    TkrFieldMapperClass, const TkrFieldDescriptor* sourceField, IkrMappingCursor*,
    const TkrFieldDescriptor* targetField, IkrMappingCursor*,
    const TkrFieldMapperDescriptor* mapperDescriptor, TkrFieldConverter& converter) {
  // A target length of at least 1 leaves room for the length byte or the closing zero, and keeps
  // targetLength_ - 1 from going negative.
  if (sourceField->fdType() != krtWideString ||
      (targetField->fdType() != krtShortString && targetField->fdType() != krtNullString) ||
      targetField->fdLength() < 1)
    return nullptr;
  return rtl::Owned<TkrBaseFieldMapper>(
      new TkrWideStringToAnsiStringMapper(sourceField, targetField, mapperDescriptor, converter));
}

// Needs no source code page, as the source already consists of UTF-16 units, and so always
// converts in a single step.
TkrWideStringToAnsiStringMapper::TkrWideStringToAnsiStringMapper(
    const TkrFieldDescriptor* sourceField, const TkrFieldDescriptor* targetField,
    const TkrFieldMapperDescriptor* mapperDescriptor, TkrFieldConverter& converter)
    : targetLength_(targetField->fdLength()),
      targetCodePage_(krFieldCodePage(targetField)),
      sourceMax_(SourceMaxChars(sourceField)) {
  const bool bestFit = krIsBestFit(mapperDescriptor);
  const bool trim = !krIsFixedText(sourceField) && krIsFixedText(targetField);
  const bool toShort = targetField->fdType() == krtShortString;
  core_ = toShort ? TkrTextMapperAccess::WideCore<krtShortString>(bestFit, trim)
                  : TkrTextMapperAccess::WideCore<krtNullString>(bestFit, trim);
  action_ = Action("TkrWideStringToAnsiStringMapper",
                   std::string(toShort ? "ToShortString" : "ToNullString") +
                       (bestFit ? "Convert" : "ConvertCheck"),
                   "WideCharToMultiByte");
  // The converter keeps the bare address of this mapper, so it may be called only while the mapper
  // lives.
  converter = TkrFieldConverter{&TkrTextMapperAccess::WideFromStorage, this};
}

// ---- TkrAnsiStringToWideStringMapper -------------------------------------------------

rtl::Owned<TkrBaseFieldMapper> TkrAnsiStringToWideStringMapper::TryCreate(
    TkrFieldMapperClass, const TkrFieldDescriptor* sourceField, IkrMappingCursor*,
    const TkrFieldDescriptor* targetField, IkrMappingCursor*,
    const TkrFieldMapperDescriptor* mapperDescriptor, TkrFieldConverter& converter) {
  // Two bytes are the least that can hold the closing zero unit, which is written even for an
  // empty text.
  if ((sourceField->fdType() != krtShortString && sourceField->fdType() != krtNullString) ||
      targetField->fdType() != krtWideString || targetField->fdLength() < 2)
    return nullptr;
  return rtl::Owned<TkrBaseFieldMapper>(
      new TkrAnsiStringToWideStringMapper(sourceField, targetField, mapperDescriptor, converter));
}

// Has no separate core_: the chosen form of Widen is itself the converter's routine and looks up
// the source type for each value.
TkrAnsiStringToWideStringMapper::TkrAnsiStringToWideStringMapper(
    const TkrFieldDescriptor* sourceField, const TkrFieldDescriptor* targetField,
    const TkrFieldMapperDescriptor* mapperDescriptor, TkrFieldConverter& converter)
    : sourceCodePage_(krFieldCodePage(sourceField)),
      targetLength_(targetField->fdLength()),
      sourceType_(sourceField->fdType()),
      sourceMax_(SourceMaxChars(sourceField)) {
  const bool bestFit = krIsBestFit(mapperDescriptor);
  const bool trim = !krIsFixedText(sourceField) && krIsFixedText(targetField);
  using X = TkrTextMapperAccess;
  // Trimming and best fit are template arguments of Widen, so two flags select among four
  // instantiations.
  TkrFieldConverter::Code code;
  if (bestFit)
    code = trim ? &X::Widen<true, true> : &X::Widen<false, true>;
  else
    code = trim ? &X::Widen<true, false> : &X::Widen<false, false>;
  // sourceType_ is already set by the initialiser list. A strict mapper from krtNullString reports
  // "TkrAnsiStringToWideStringMapper.FromNullStringConvertCheck/MultiByteToWideChar".
  action_ =
      Action("TkrAnsiStringToWideStringMapper",
             std::string(sourceType_ == krtShortString ? "FromShortString" : "FromNullString") +
                 (bestFit ? "Convert" : "ConvertCheck"),
             "MultiByteToWideChar");
  converter = TkrFieldConverter{code, this};
}

// ---- TkrWideStringToWideStringMapper -------------------------------------------------

rtl::Owned<TkrBaseFieldMapper> TkrWideStringToWideStringMapper::TryCreate(
    TkrFieldMapperClass, const TkrFieldDescriptor* sourceField, IkrMappingCursor*,
    const TkrFieldDescriptor* targetField, IkrMappingCursor*,
    const TkrFieldMapperDescriptor* mapperDescriptor, TkrFieldConverter& converter) {
  if (sourceField->fdType() != krtWideString || targetField->fdType() != krtWideString ||
      targetField->fdLength() < 2)
    return nullptr;
  // Even the plain copy keeps the source's capacity, so that a damaged value without its
  // zero unit is never read beyond its field.
  return rtl::Owned<TkrBaseFieldMapper>(new TkrWideStringToWideStringMapper(
      sourceField, sourceField->fdLength(), targetField, mapperDescriptor, converter));
}

// sourceLength is used only to choose the routine. An odd target length leaves its last byte
// unused: 11 bytes give 11 / 2 - 1 = 4 units and a zero unit, 10 bytes in all.
TkrWideStringToWideStringMapper::TkrWideStringToWideStringMapper(
    const TkrFieldDescriptor* sourceField, int32_t sourceLength,
    const TkrFieldDescriptor* targetField, const TkrFieldMapperDescriptor* mapperDescriptor,
    TkrFieldConverter& converter)
    : targetLength_(targetField->fdLength()),
      targetUnits_(std::max(targetField->fdLength() / 2 - 1, 0)),
      sourceMax_(SourceMaxChars(sourceField)) {
  const bool bestFit = krIsBestFit(mapperDescriptor);
  const bool trim = !krIsFixedText(sourceField) && krIsFixedText(targetField);
  using X = TkrTextMapperAccess;
  // A target at least as long as the source takes the cutting form even in the strict case, as a
  // value within the declared length loses nothing. From 20 to 12 bytes the strict case must
  // check: only 5 units fit where the source can hold 9.
  if (bestFit || targetLength_ >= sourceLength)
    core_ = trim ? &X::WideCopyCut<true> : &X::WideCopyCut<false>;
  else
    core_ = trim ? &X::WideCopyCheck<true> : &X::WideCopyCheck<false>;
  converter = TkrFieldConverter{&X::WideWideFromStorage, this};
}

}  // namespace kr
