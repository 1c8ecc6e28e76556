/*
 * Converts dates (32-bit day numbers), times (32-bit milliseconds), date-times (doubles counting
 * milliseconds) and GUIDs into other field types. Each TryCreate looks at the field types once and
 * picks a routine, which then runs for each value. Plain byte copies are bound to the class, while
 * date and time texts need a mapper instance for its format settings, capacity and text buffer.
 * Those texts pass through a common form, a day and its milliseconds, made by SourceStamp and
 * shown by StampText. Best fit permits a loss such as a dropped time of day or a cut text; the
 * other actions refuse it, at binding or per value.
 */
#include "engine/mapping/krsdTemporalFieldMappers.h"

#include <cmath>

#include "engine/mapping/krsdFieldMapperUtils.h"
#include "platform/rtl/DateUtils.h"

namespace kr {

namespace {

constexpr int32_t kMisfit = krErrInvalidFieldTransformation;
using Code = TkrFieldConverter::Code;
using Extended = rtl::Extended;

constexpr int32_t kMSecsPerDay = rtl::MSecsPerDay;
// The time-stamp days the platform formats: 0001-01-01 to 9999-12-31.
constexpr int32_t kFirstDay = 1;
constexpr int32_t kLastDay = 3652059;

// The converter carries the mapper as an untyped pointer, so this cast holds only if a
// TkrTemporalMapperBase pointer was stored. That is why the constructors and BindText convert this
// to the base first.
inline const TkrTemporalMapperBase* TM(const void* self) {
  return static_cast<const TkrTemporalMapperBase*>(self);
}

// ---- Texts ----------------------------------------------------------------------------

enum class TextForm : uint8_t { Date, Time, DateTime };

// The text of a time stamp into out; False for a stamp the platform cannot show.
bool StampText(TextForm form, int64_t date, int64_t time, const rtl::TFormatSettings& fs,
               std::string& out) {
  // Tested in 64 bits, before the stamp narrows both to 32. The time runs from 0 to 86,399,999, so
  // a negative time of day is refused.
  if (date < kFirstDay || date > kLastDay || time < 0 || time >= kMSecsPerDay) return false;
  const rtl::TTimeStamp stamp{static_cast<int32_t>(time), static_cast<int32_t>(date)};
  const rtl::TDateTime dt = rtl::TimeStampToDateTime(stamp);
  switch (form) {
    case TextForm::Date:
      rtl::DateTimeToString(out, fs.ShortDateFormat, dt, fs);
      break;
    case TextForm::Time:
      rtl::DateTimeToString(out, fs.LongTimeFormat, dt, fs);
      break;
    case TextForm::DateTime:
      // The short date, a blank and the long time; no time at exactly midnight.
      rtl::DateTimeToString(out, "", dt, fs);
      break;
  }
  return true;
}

// The value of a source of the type as a time stamp; False for one that has none (a
// date-and-time that is not finite or beyond the days of a time stamp).
bool SourceStamp(TkrFieldType type, const void* s, int64_t& date, int64_t& time) {
  switch (type) {
    case krtDate:
      date = rtl::GetValue<int32_t>(s);
      time = 0;
      return true;
    case krtTime:
      // A time has no day of its own. DateDelta supplies one within the range StampText accepts;
      // day 0 would be refused. The Time form does not show it.
      date = rtl::DateDelta;
      time = rtl::GetValue<int32_t>(s);
      return true;
    default: {
      const double v = rtl::GetValue<double>(s);
      const Extended q = static_cast<Extended>(v) / kMSecsPerDay;
      // Keeps the casts below defined, since neither NaN nor a huge value fits an integer. The
      // bound is loose by a day because StampText makes the exact check.
      if (!std::isfinite(v) || std::fabs(q) > kLastDay + 1) return false;
      // 90,061,001 ms is 1.04 days: day 1, and 3,661,001 ms remain, 01:01:01.001. Truncation goes
      // towards zero, so -1 ms gives day 0 and time -1, which StampText refuses.
      date = static_cast<int64_t>(std::trunc(q));
      time = static_cast<int64_t>(
          std::trunc(static_cast<Extended>(v) - static_cast<Extended>(date) * kMSecsPerDay));
      return true;
    }
  }
}

TextForm FormOf(TkrFieldType type) {
  return type == krtDate ? TextForm::Date : type == krtTime ? TextForm::Time : TextForm::DateTime;
}

// A stored value that is no valid date or time has no text: 10002 under every action.
template <TkrFieldType TT, bool Check>
int32_t TemporalText(const void* self, const void* s, void* t) {
  // The text is built in the mapper's own text_, which saves a new string per value but means that
  // one mapper can convert only one value at a time.
  const TkrTemporalMapperBase* m = TM(self);
  int64_t date = 0, time = 0;
  if (!SourceStamp(m->SourceType(), s, date, time) ||
      !StampText(FormOf(m->SourceType()), date, time, m->FormatSettings(), m->text_))
    return kMisfit;
  size_t n = m->text_.size();
  // With Check a text that is too long is refused before the target is touched. Without it the
  // text is cut: at capacity 8, "31.12.2024" becomes "31.12.20".
  if (n > static_cast<size_t>(m->Capacity())) {
    if (Check) return kMisfit;
    n = static_cast<size_t>(m->Capacity());
  }
  krWriteAnsiText(TT, t, m->text_.data(), n);
  return 0;
}

// Turns the target type, known only at run time, into a routine compiled for it. The TryCreate
// methods make text mappers for the three text types alone, so the default stands for
// krtWideString.
template <bool Check>
Code TextRoutine(TkrFieldType t) {
  switch (t) {
    case krtShortString:
      return &TemporalText<krtShortString, Check>;
    case krtNullString:
      return &TemporalText<krtNullString, Check>;
    default:
      return &TemporalText<krtWideString, Check>;
  }
}

// ---- Routines -----------------------------------------------------------------------------

template <size_t N>
int32_t CopyBytes(const void*, const void* s, void* t) {
  std::memcpy(t, s, N);
  return 0;
}
// Writes nothing: the target keeps the bytes the caller gave it (midnight, or day 0, in a
// freshly initialised record).
int32_t KeepTarget(const void*, const void*, void*) {
  return 0;
}
int32_t DateToDateTime(const void*, const void* s, void* t) {
  // The day is made a double before multiplying, as 32-bit arithmetic would overflow from day 25
  // on (2,160,000,000). The product is exact for every 32-bit day.
  rtl::PutValue<double>(t, static_cast<double>(rtl::GetValue<int32_t>(s)) * kMSecsPerDay);
  return 0;
}
int32_t TimeToDateTime(const void*, const void* s, void* t) {
  // Milliseconds are the unit on both sides, so the number is kept and the result lies in day 0.
  rtl::PutValue<double>(t, static_cast<double>(rtl::GetValue<int32_t>(s)));
  return 0;
}

inline Extended Quotient(const void* s) {
  return static_cast<Extended>(rtl::GetValue<double>(s)) / kMSecsPerDay;
}
// A whole number of days into a 32-bit day number; beyond it (or not a number) saturates.
inline int32_t DayNumber(Extended days) {
  // The negated test is true for NaN as well as for values that are too small; the comparison of
  // days with itself then tells NaN, which becomes 0. Casting either directly would be undefined.
  if (!(days >= INT32_MIN)) return days != days ? 0 : INT32_MIN;
  if (days > INT32_MAX) return INT32_MAX;
  return static_cast<int32_t>(days);
}
int32_t DateTimeToDateBest(const void*, const void* s, void* t) {
  // Drops the time of day: 108,000,000 ms is 1.25 days and gives day 1. Half a day before day 0
  // gives day 0 too, not -1.
  rtl::PutValue<int32_t>(t, DayNumber(std::trunc(Quotient(s))));
  return 0;
}
int32_t DateTimeToDateCheck(const void*, const void* s, void* t) {
  const Extended q = static_cast<double>(Quotient(s));
  // Accepts whole days only. A single millisecond is about 1.2E-8 of a day, far above the
  // tolerance, so within the calendar's range even that is refused.
  if (!std::isfinite(q) || std::fabs(q - std::trunc(q)) > 1E-16L) return kMisfit;
  const Extended days = std::trunc(q);
  // Must come before the cast, which is undefined beyond 32 bits.
  if (days < INT32_MIN || days > INT32_MAX) return kMisfit;
  rtl::PutValue<int32_t>(t, static_cast<int32_t>(days));
  return 0;
}
// The time of day of a quotient of days.
inline int32_t TimeOfDay(Extended q) {
  // The fraction of a day times the milliseconds of a day: 1.25 gives 21,600,000, six o'clock. A
  // negative quotient gives a negative time. Infinity turns into NaN in the subtraction and ends
  // as 0.
  const Extended ms = std::trunc((q - std::trunc(q)) * kMSecsPerDay);
  return ms == ms ? static_cast<int32_t>(ms) : 0;
}
int32_t DateTimeToTimeBest(const void*, const void* s, void* t) {
  rtl::PutValue<int32_t>(t, TimeOfDay(Quotient(s)));
  return 0;
}
int32_t DateTimeToTimeCheck(const void*, const void* s, void* t) {
  // Rounded to double precision first, so 3,600,000 ms reads back as 3,599,999.
  const Extended q = static_cast<double>(Quotient(s));
  // The two magnitudes differ by the number of whole days, so only a value within day 0 passes:
  // 0.25 gives 0, while 1.25 gives 1 and is refused.
  if (!std::isfinite(q) || std::fabs(std::fabs(q) - std::fabs(q - std::trunc(q))) > 1E-16L)
    return kMisfit;
  rtl::PutValue<int32_t>(t, TimeOfDay(q));
  return 0;
}

// ---- GUID --------------------------------------------------------------------------------

template <TkrFieldType TT>
int32_t GuidText(const void*, const void* s, void* t) {
  // Exactly filled, with no terminating null, hence the length passed on. No capacity test is
  // needed per value, because TryCreate binds this routine only to targets that hold the whole
  // text.
  char text[krGuidTextLength];
  krGuidText(s, text);
  krWriteAnsiText(TT, t, text, krGuidTextLength);
  return 0;
}

template <class Cls>
rtl::Owned<TkrBaseFieldMapper> Make(const TkrFieldDescriptor* sourceField,
                                    const TkrFieldDescriptor* targetField,
                                    const TkrFieldMapperDescriptor* descriptor,
                                    TkrFieldConverter& converter) {
  // The constructor also fills the converter with the new object's address, so the mapper answered
  // must live as long as the converter is used.
  return rtl::Owned<TkrBaseFieldMapper>(new Cls(sourceField, targetField, descriptor, converter));
}

}  // namespace

// Writes 38 characters and no terminating null: two braces, 32 digits and four hyphens. The buffer
// must have room for them all.
void krGuidText(const void* guidBytes, char* text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  const auto* b = static_cast<const uint8_t*>(guidBytes);
  // D1, D2 and D3 are little-endian numbers; D4 is 8 bytes in order.
  static constexpr int kOrder[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
  size_t n = 0;
  text[n++] = '{';
  for (int i = 0; i < 16; ++i) {
    // Hyphens before the 5th, 7th, 9th and 11th byte give groups of 8, 4, 4, 4 and 12 digits.
    // Stored bytes 78 56 34 12 begin the text as "{12345678-".
    if (i == 4 || i == 6 || i == 8 || i == 10) text[n++] = '-';
    const uint8_t v = b[kOrder[i]];
    text[n++] = kHex[v >> 4];
    text[n++] = kHex[v & 15];
  }
  text[n++] = '}';
}

// Format and capacity come from the target field, so the text follows the target's locale. The
// format settings are kept by address and must outlive the mapper.
TkrTemporalMapperBase::TkrTemporalMapperBase(const TkrFieldDescriptor* sourceField,
                                             const TkrFieldDescriptor* targetField)
    : sourceType_(sourceField->fdType()),
      targetLength_(targetField->fdLength()),
      formatSettings_(&krFieldFormatSettings(targetField)),
      targetType_(targetField->fdType()),
      capacity_(krTextCapacity(targetField)) {}

void TkrTemporalMapperBase::BindText(const TkrFieldMapperDescriptor* mapperDescriptor,
                                     TkrFieldConverter& converter) {
  // Whether a value is cut or refused is decided by its own text: only best fit cuts.
  const bool check = !krIsBestFit(mapperDescriptor);
  const TkrTemporalMapperBase* self = this;
  converter = TkrFieldConverter{
      check ? TextRoutine<true>(targetType_) : TextRoutine<false>(targetType_), self};
}

// ---- TkrDateMapper -----------------------------------------------------------------------

rtl::Owned<TkrBaseFieldMapper> TkrDateMapper::TryCreate(
    TkrFieldMapperClass cls, const TkrFieldDescriptor* sourceField, IkrMappingCursor*,
    const TkrFieldDescriptor* targetField, IkrMappingCursor*,
    const TkrFieldMapperDescriptor* mapperDescriptor, TkrFieldConverter& converter) {
  // A null answer does not mean refusal by itself: class-bound routines are set in the converter
  // and null is answered as well. Where the pair cannot be mapped, the converter is left
  // untouched.
  if (sourceField->fdType() != krtDate) return nullptr;
  switch (targetField->fdType()) {
    case krtDate:
      converter = TkrFieldConverter::OfClass(cls, &CopyBytes<4>);
      return nullptr;
    case krtDateTime:
      converter = TkrFieldConverter::OfClass(cls, &DateToDateTime);
      return nullptr;
    case krtTime:
      // A date holds no time of day, so the whole value would be lost; only best fit accepts that.
      if (!krIsBestFit(mapperDescriptor)) return nullptr;
      return Make<TkrDateMapper>(sourceField, targetField, mapperDescriptor, converter);
    case krtByteArray:
      // An array shorter than 8 bytes gets no converter. Of a longer one only the first 4 bytes
      // are written, and the rest keep what the target held.
      if (targetField->fdLength() >= 8) converter = TkrFieldConverter::OfClass(cls, &CopyBytes<4>);
      return nullptr;
    case krtShortString:
    case krtNullString:
    case krtWideString:
      return Make<TkrDateMapper>(sourceField, targetField, mapperDescriptor, converter);
    default:
      return nullptr;
  }
}

TkrDateMapper::TkrDateMapper(const TkrFieldDescriptor* sourceField,
                             const TkrFieldDescriptor* targetField,
                             const TkrFieldMapperDescriptor* mapperDescriptor,
                             TkrFieldConverter& converter)
    : TkrTemporalMapperBase(sourceField, targetField) {
  const TkrTemporalMapperBase* self = this;
  if (targetField->fdType() == krtTime)
    converter = TkrFieldConverter{&KeepTarget, self};
  else
    BindText(mapperDescriptor, converter);
}

// ---- TkrTimeMapper -----------------------------------------------------------------------

rtl::Owned<TkrBaseFieldMapper> TkrTimeMapper::TryCreate(
    TkrFieldMapperClass cls, const TkrFieldDescriptor* sourceField, IkrMappingCursor*,
    const TkrFieldDescriptor* targetField, IkrMappingCursor*,
    const TkrFieldMapperDescriptor* mapperDescriptor, TkrFieldConverter& converter) {
  if (sourceField->fdType() != krtTime) return nullptr;
  switch (targetField->fdType()) {
    case krtTime:
      converter = TkrFieldConverter::OfClass(cls, &CopyBytes<4>);
      return nullptr;
    case krtDate:
    case krtDateTime:
      // A time has no day to give, so both targets are left to best fit. A date target then keeps
      // its bytes, while a date-time target receives the time in day 0.
      if (!krIsBestFit(mapperDescriptor)) return nullptr;
      return Make<TkrTimeMapper>(sourceField, targetField, mapperDescriptor, converter);
    case krtByteArray:
      if (targetField->fdLength() >= 8) converter = TkrFieldConverter::OfClass(cls, &CopyBytes<4>);
      return nullptr;
    case krtShortString:
    case krtNullString:
    case krtWideString:
      return Make<TkrTimeMapper>(sourceField, targetField, mapperDescriptor, converter);
    default:
      return nullptr;
  }
}

TkrTimeMapper::TkrTimeMapper(const TkrFieldDescriptor* sourceField,
                             const TkrFieldDescriptor* targetField,
                             const TkrFieldMapperDescriptor* mapperDescriptor,
                             TkrFieldConverter& converter)
    : TkrTemporalMapperBase(sourceField, targetField) {
  const TkrTemporalMapperBase* self = this;
  if (targetField->fdType() == krtDate)
    converter = TkrFieldConverter{&KeepTarget, self};
  else if (targetField->fdType() == krtDateTime)
    converter = TkrFieldConverter{&TimeToDateTime, self};
  else
    BindText(mapperDescriptor, converter);
}

// ---- TkrDateTimeMapper -------------------------------------------------------------------

rtl::Owned<TkrBaseFieldMapper> TkrDateTimeMapper::TryCreate(
    TkrFieldMapperClass cls, const TkrFieldDescriptor* sourceField, IkrMappingCursor*,
    const TkrFieldDescriptor* targetField, IkrMappingCursor*,
    const TkrFieldMapperDescriptor* mapperDescriptor, TkrFieldConverter& converter) {
  if (sourceField->fdType() != krtDateTime) return nullptr;
  const bool bestFit = krIsBestFit(mapperDescriptor);
  switch (targetField->fdType()) {
    case krtDateTime:
      converter = TkrFieldConverter::OfClass(cls, &CopyBytes<8>);
      return nullptr;
    case krtDate:
      // Bound under every action, unlike a date to a time, because whether anything is lost
      // depends on each value. The checking routine therefore decides while records are mapped.
      converter =
          TkrFieldConverter::OfClass(cls, bestFit ? &DateTimeToDateBest : &DateTimeToDateCheck);
      return nullptr;
    case krtTime:
      converter =
          TkrFieldConverter::OfClass(cls, bestFit ? &DateTimeToTimeBest : &DateTimeToTimeCheck);
      return nullptr;
    case krtByteArray:
      if (targetField->fdLength() >= 8) converter = TkrFieldConverter::OfClass(cls, &CopyBytes<8>);
      return nullptr;
    case krtShortString:
    case krtNullString:
    case krtWideString:
      return Make<TkrDateTimeMapper>(sourceField, targetField, mapperDescriptor, converter);
    default:
      return nullptr;
  }
}

TkrDateTimeMapper::TkrDateTimeMapper(const TkrFieldDescriptor* sourceField,
                                     const TkrFieldDescriptor* targetField,
                                     const TkrFieldMapperDescriptor* mapperDescriptor,
                                     TkrFieldConverter& converter)
    : TkrTemporalMapperBase(sourceField, targetField) {
  BindText(mapperDescriptor, converter);
}

// ---- TkrGuidMapper -----------------------------------------------------------------------

rtl::Owned<TkrBaseFieldMapper> TkrGuidMapper::TryCreate(
    TkrFieldMapperClass cls, const TkrFieldDescriptor* sourceField, IkrMappingCursor*,
    const TkrFieldDescriptor* targetField, IkrMappingCursor*, const TkrFieldMapperDescriptor*,
    TkrFieldConverter& converter) {
  if (sourceField->fdType() != krtGuid) return nullptr;
  // Stays null for a target that cannot take a GUID, and then the converter is not set.
  Code code = nullptr;
  switch (targetField->fdType()) {
    case krtGuid:
      code = &CopyBytes<16>;
      break;
    case krtByteArray:
      if (targetField->fdLength() >= 16) code = &CopyBytes<16>;
      break;
    case krtShortString:
    case krtNullString:
    case krtWideString:
      // The mapper descriptor is not consulted, so even best fit never cuts a GUID: a text target
      // below 38 characters gets no converter.
      if (krTextCapacity(targetField) >= static_cast<int32_t>(krGuidTextLength))
        code = targetField->fdType() == krtShortString  ? &GuidText<krtShortString>
               : targetField->fdType() == krtNullString ? &GuidText<krtNullString>
                                                        : &GuidText<krtWideString>;
      break;
    default:
      break;
  }
  if (code) converter = TkrFieldConverter::OfClass(cls, code);
  return nullptr;
}

}  // namespace kr
