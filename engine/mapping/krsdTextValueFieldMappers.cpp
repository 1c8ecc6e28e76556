/*
 * Reads a stored text (short, null-ended or wide) as a typed value such as a number, date, GUID,
 * raw bytes or a single character. Constructing a mapper picks one routine for the target type and
 * for best-fit or check mode, and hands it to the converter with the mapper's address. Each
 * conversion finds the source text, passes it through the mapper's UTF-16 and 8-bit buffers where
 * code pages require it, parses it and writes the target. Text that does not fit gives an error
 * code, while a failed code-page conversion raises. The buffers are reused, so one mapper must not
 * run two conversions at once.
 */
#include "engine/mapping/krsdTextValueFieldMappers.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "engine/foundation/krllBCD.h"
#include "engine/mapping/krsdFieldMapperUtils.h"
#include "engine/mapping/krsdTemporalFieldMappers.h"
#include "platform/rtl/DateUtils.h"
#include "platform/rtl/Guid.h"

namespace kr {

namespace {

// The routines below test before they store, so wherever they return this code the target has not
// been written. Success is 0.
constexpr int32_t kMisfit = krErrInvalidFieldTransformation;
using Code = TkrFieldConverter::Code;
using Extended = rtl::Extended;
// Currency is stored as a whole number of ten-thousandths. The range is symmetric, so the clamp in
// Currency never yields INT64_MIN.
constexpr int64_t kCurrencyMax = INT64_MAX;

// The UTF-16 buffer of the conversion road: 255 units for a ShortString, 254 for a
// NullString (the original kept its terminator in the same 255); the 8-bit form in 256
// bytes with the terminator.
constexpr size_t kShortStringRoadUnits = 255;
// One less than for a ShortString; Widen picks between the two limits by the source type.
constexpr size_t kNullStringRoadUnits = 254;
// The room Narrow offers the conversion, without the terminator's byte.
constexpr size_t kAnsiBytes = 255;

// Gives 0 to 15 for a digit of either case. The -1 for other characters is what ends the digit
// loop of the integer parser.
inline int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Number-format settings with "." as the decimal point, whatever the locale.
const rtl::TFormatSettings& DotSettings() {
  // Built once, on first use. krParseFloatText accepts only a dot, so parsing with a locale that
  // uses a comma would make "1.5" fail after the grammar had already accepted it.
  static const rtl::TFormatSettings settings = [] {
    rtl::TFormatSettings fs;
    fs.DecimalSeparator = '.';
    fs.ThousandSeparator = ',';
    return fs;
  }();
  return settings;
}

// Only the text is folded, and only its ASCII letters, so the word must be passed in upper case:
// "yes" matches "YES", but a word given as "yes" would match nothing.
bool EqualsNoCase(std::string_view text, std::string_view word) {
  if (text.size() != word.size()) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c != word[i]) return false;
  }
  return true;
}

// The bounds are widened to int64_t so that Integer compares signed 64-bit values for every target
// type. An unsigned 64-bit target would not fit this scheme.
template <class T>
constexpr int64_t Lo() {
  return static_cast<int64_t>(std::numeric_limits<T>::min());
}
template <class T>
constexpr int64_t Hi() {
  return static_cast<int64_t>(std::numeric_limits<T>::max());
}

}  // namespace

// ---- The parsers -------------------------------------------------------------------------

bool krParseIntegerText(std::string_view text, bool bits64, int64_t& value) {
  // The value is meaningful even when the result is false, because best fit uses the part that
  // could be read: "12ab" gives 12 and false, an empty text gives 0 and false.
  value = 0;
  size_t i = 0;
  const size_t n = text.size();
  while (i < n && text[i] == ' ') ++i;
  bool negative = false;
  if (i < n && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  bool hex = false;
  if (i < n && (text[i] == '$' || text[i] == 'x' || text[i] == 'X')) {
    hex = true;
    ++i;
  } else if (i + 1 < n && text[i] == '0' && (text[i + 1] == 'x' || text[i + 1] == 'X')) {
    hex = true;
    i += 2;
  }
  // The largest magnitude allowed. A negative decimal may go one further than a positive one, as
  // two's complement does; a hexadecimal number may fill all the bits, so its limit does not
  // depend on the sign.
  const uint64_t limit =
      hex ? (bits64 ? UINT64_MAX : 0xFFFFFFFFull)
          : (bits64 ? (negative ? 9223372036854775808ull : 9223372036854775807ull)
                    : (negative ? 2147483648ull : 2147483647ull));
  const unsigned base = hex ? 16 : 10;
  uint64_t acc = 0;
  size_t digits = 0;
  bool overflow = false;
  // The overflow test is rearranged so that acc itself cannot wrap. Reading 2147483648 in 32 bits,
  // acc is 214748364 when the last digit 8 arrives, and (2147483647 - 8) / 10 is 214748363, so it
  // overflows. With a last digit of 7 the quotient is 214748364 and the number passes.
  for (; i < n; ++i) {
    const int d = hex ? HexDigit(text[i]) : (text[i] >= '0' && text[i] <= '9' ? text[i] - '0' : -1);
    if (d < 0) break;
    ++digits;
    // Beyond the range the number keeps its largest value: it is no number of the range.
    if (overflow || acc > (limit - static_cast<uint64_t>(d)) / base) {
      overflow = true;
      acc = limit;
    } else {
      acc = acc * base + static_cast<uint64_t>(d);
    }
  }
  // A 32-bit hexadecimal number reads as its bit pattern: $FFFFFFFF is -1.
  const uint64_t bits = negative ? 0 - acc : acc;
  // The minus was applied in unsigned arithmetic, so -9223372036854775808 is reached without a
  // signed overflow.
  value = hex && !bits64 ? static_cast<int32_t>(static_cast<uint32_t>(bits))
                         : static_cast<int64_t>(bits);
  // Leading blanks were skipped, but trailing ones count as unread text: "12 " gives 12 and false.
  return digits > 0 && i == n && !overflow;
}

// Reads the longest start of the text that forms a number and returns whether that was the whole
// text: "1.5kg" gives 1.5 and false.
bool krParseFloatText(std::string_view text, Extended& value) {
  value = 0;
  size_t i = 0;
  const size_t n = text.size();
  while (i < n && text[i] == ' ') ++i;
  const size_t start = i;
  bool negative = false;
  if (i < n && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  size_t digits = 0;
  while (i < n && text[i] >= '0' && text[i] <= '9') ++i, ++digits;
  if (i < n && text[i] == '.') {
    ++i;
    while (i < n && text[i] >= '0' && text[i] <= '9') ++i, ++digits;
  }
  // One digit on either side of the point is enough for this test, so ".5" and "5." go on, while
  // "." or a lone sign stops here with the value 0.
  if (digits == 0) return false;
  size_t end = i;
  if (i < n && (text[i] == 'E' || text[i] == 'e')) {
    // An exponent counts only when it has digits. For "2E+" the end stays behind the 2, so the
    // value is 2 and the result false.
    size_t j = i + 1;
    if (j < n && (text[j] == '+' || text[j] == '-')) ++j;
    size_t exponentDigits = 0;
    while (j < n && text[j] >= '0' && text[j] <= '9') ++j, ++exponentDigits;
    if (exponentDigits > 0) end = j;
  }
  Extended v = 0;
  // Infinity marks a number out of range and keeps its sign, so that Float can refuse it or
  // replace it by the largest finite value.
  if (!rtl::TryStrToFloat(text.substr(start, end - start), v, DotSettings())) {
    // The grammar held, so only the range can have failed.
    v = negative ? -std::numeric_limits<Extended>::infinity()
                 : std::numeric_limits<Extended>::infinity();
  }
  value = v;
  return end == n;
}

// ---- The routines ------------------------------------------------------------------------

struct TkrTextValueAccess {
  using M = TkrTextValueMapperBase;

  // The converter keeps the mapper as an untyped pointer. Init stores it as const M*, so this cast
  // restores exactly the type that went in.
  static const M* Self(const void* self) { return static_cast<const M*>(self); }

  // The source's own text: bytes of a ShortString or NullString.
  static std::string_view AnsiSource(const M* m, const void* s) {
    return m->sourceType_ == krtShortString ? krShortStringText(s, m->sourceMax_)
                                            : krNullStringText(s, m->sourceMax_);
  }
  // A WideString source copied to the aligned buffer.
  static std::u16string_view WideSource(const M* m, const void* s) {
    // The buffer may be longer than this text, so the view is cut to n; it holds until wide_ is
    // used again. The copy is skipped for n = 0 because an empty vector may have a null data
    // pointer.
    const size_t n = krWideStringLength(s, m->sourceMax_);
    if (m->wide_.size() < n) m->wide_.resize(n);
    if (n) std::memcpy(m->wide_.data(), s, n * 2);
    return std::u16string_view(m->wide_.data(), n);
  }
  // UTF-16 to the read code page in the 8-bit buffer.
  static std::string_view Narrow(const M* m, std::u16string_view wide) {
    // The view returned points into ansi_ and is overwritten by the next call on the same mapper.
    // A failed conversion raises even in best-fit mode; it is not treated as a misfit.
    size_t count = 0;
    if (krConvertToAnsi(m->readCodePage_, wide, m->ansi_.data(), kAnsiBytes, count) !=
        TkrConvertStatus::Ok)
      krRaiseMapperOSError(m->actionToAnsi_);
    return std::string_view(m->ansi_.data(), count);
  }
  // An 8-bit source text to UTF-16 in the road's buffer.
  static std::u16string_view Widen(const M* m, std::string_view text) {
    const size_t limit =
        m->sourceType_ == krtShortString ? kShortStringRoadUnits : kNullStringRoadUnits;
    // One unit per source byte is taken as enough room, since a multi-byte character uses at least
    // as many bytes as it gives UTF-16 units.
    const size_t capacity = std::min(text.size(), limit);
    if (m->wide_.size() < capacity) m->wide_.resize(capacity);
    size_t count = 0;
    if (krConvertToWide(m->sourceCodePage_, text, m->wide_.data(), capacity, count) !=
        TkrConvertStatus::Ok)
      krRaiseMapperOSError(m->actionToWide_);
    return std::u16string_view(m->wide_.data(), count);
  }
  // The text that is read: on the conversion road, and for a WideString source, first
  // brought into the read code page.
  static std::string_view Text(const M* m, const void* s) {
    // The wide source must be handled first, because AnsiSource treats whatever is not a
    // ShortString as null-ended 8-bit text.
    if (m->sourceType_ == krtWideString) return Narrow(m, WideSource(m, s));
    const std::string_view text = AnsiSource(m, s);
    if (!m->road_ || text.empty()) return text;
    return Narrow(m, Widen(m, text));
  }

  // ---- Values ----

  template <bool BestFit>
  static int32_t Boolean(const M*, std::string_view text, void* t) {
    // The whole text must match, so "YES " with a blank is no yes word. Best fit makes everything
    // but a yes word false, while the check routine needs a listed no word for that. True is
    // stored as 0xFF, not 1.
    bool value;
    if (text == "1" || EqualsNoCase(text, "Y") || EqualsNoCase(text, "YES") ||
        EqualsNoCase(text, "T") || EqualsNoCase(text, "TRUE")) {
      value = true;
    } else if (BestFit || text == "0" || EqualsNoCase(text, "N") || EqualsNoCase(text, "NO") ||
               EqualsNoCase(text, "F") || EqualsNoCase(text, "FALSE")) {
      value = false;
    } else {
      return kMisfit;
    }
    *static_cast<uint8_t*>(t) = value ? 0xFF : 0;
    return 0;
  }
  // An integer target: best fit keeps what could be read, brought into the target's range;
  // the check routine wants the whole text to be a number within it.
  template <class T, bool Bits64, bool BestFit>
  static int32_t Integer(const M*, std::string_view text, void* t) {
    int64_t v = 0;
    const bool whole = krParseIntegerText(text, Bits64, v);
    // For a byte target "300" is a whole number but lies above 255: best fit stores 255, the check
    // routine refuses it.
    if (v < Lo<T>() || v > Hi<T>()) {
      if (!BestFit) return kMisfit;
      v = v < Lo<T>() ? Lo<T>() : Hi<T>();
    }
    // A number beyond the parser's own range comes back already held at the limit. For an Int32
    // target "3000000000" arrives as 2147483647 and passes the range test, so only this flag makes
    // the check routine refuse it.
    if (!whole && !BestFit) return kMisfit;
    rtl::PutValue<T>(t, static_cast<T>(v));
    return 0;
  }
  template <class F, bool BestFit>
  static int32_t Float(const M*, std::string_view text, void* t) {
    Extended v = 0;
    const bool whole = krParseFloatText(text, v);
    constexpr Extended max = std::numeric_limits<F>::max();
    // The negated comparison also catches NaN, which a plain "greater than" would let through.
    // "-1E39" is too large for a float, so best fit stores the largest float with a minus sign.
    if (!(std::fabs(v) <= max)) {
      if (!BestFit) return kMisfit;
      v = std::copysign(max, v);
    }
    if (!whole && !BestFit) return kMisfit;
    if constexpr (std::is_same_v<F, Extended>)
      rtl::PutExtended(t, v);
    else
      rtl::PutValue<F>(t, static_cast<F>(v));
    return 0;
  }
  template <bool BestFit>
  static int32_t Currency(const M*, std::string_view text, void* t) {
    Extended v = 0;
    const bool whole = krParseFloatText(text, v);
    // Going through double first drops any digits a double cannot hold. The scaling then turns
    // "12.5" into 125000.
    const Extended d = static_cast<Extended>(static_cast<double>(v)) * 10000;
    // The range is tested before rounding, and in negated form so that NaN is refused too.
    if (!BestFit && (!whole || !(d >= -static_cast<Extended>(kCurrencyMax) &&
                                 d <= static_cast<Extended>(kCurrencyMax))))
      return kMisfit;
    // Best fit has made no range test, so it relies on this clamp to bring a too large amount to
    // the nearest limit.
    rtl::PutValue<int64_t>(t, krClampToInt64(krRoundHalfEven(d), -kCurrencyMax, kCurrencyMax));
    return 0;
  }
  template <bool BestFit>
  static int32_t Bcd(const M* m, std::string_view text, void* t) {
    rtl::TBcd bcd;
    if (!krTryStrToBcd(text, bcd)) {
      if (!BestFit) return kMisfit;
      // An unreadable text becomes zero as eight zero bytes, without passing through the image.
      rtl::PutValue<int64_t>(t, 0);
      return 0;
    }
    // The digits go into a zeroed local image, not straight to the target. krStoreBcdImage then
    // gets the image, the record of lost digits, the sign and the mode, and its result is the
    // routine's result.
    uint8_t image[40] = {};
    const TkrBcdLostDigits lost = krBcdToBcdField(bcd, image, m->targetUnits_, m->targetDecimals_);
    return krStoreBcdImage(image, m->targetUnits_, m->targetDecimals_, lost,
                           (bcd.SignSpecialPlaces & rtl::BcdSignBit) != 0, BestFit, t);
  }
  template <bool BestFit>
  static int32_t Date(const M* m, std::string_view text, void* t) {
    rtl::TDateTime dt = 0;
    // Day 1 doubles as the mark of a failed parse, so the check routine also refuses a text that
    // names 0001-01-01 itself.
    int32_t day = 1;  // 0001-01-01
    if (rtl::TryStrToDate(text, dt, *m->formatSettings_)) day = rtl::DateTimeToTimeStamp(dt).Date;
    if (!BestFit && day == 1) return kMisfit;
    rtl::PutValue<int32_t>(t, day);
    return 0;
  }
  template <bool BestFit>
  static int32_t Time(const M* m, std::string_view text, void* t) {
    // A failed parse must land outside the range from 0 to below 1 in check mode, hence -1;
    // midnight, which is 0, stays a valid time. The value is set again after a failure, so nothing
    // depends on what the parser left in it.
    rtl::TDateTime dt = BestFit ? 0 : -1;
    if (!rtl::TryStrToTime(text, dt, *m->formatSettings_)) dt = BestFit ? 0 : -1;
    if (!(dt >= 0 && dt < 1)) {
      if (!BestFit) return kMisfit;
      dt = 0;
    }
    rtl::PutValue<int32_t>(t, rtl::DateTimeToTimeStamp(dt).Time);
    return 0;
  }
  template <bool BestFit>
  static int32_t DateTime(const M* m, std::string_view text, void* t) {
    // The default: 0001-01-01 00:00.
    constexpr double kDefault = static_cast<double>(rtl::MSecsPerDay);
    // The value counts milliseconds with 0001-01-01 as day 1, so 0001-01-02 06:00 is 2 * 86400000
    // + 21600000 = 194400000. The default also marks a failed parse, so the check routine refuses
    // a text that names that very moment.
    double ms = kDefault;
    rtl::TDateTime dt = 0;
    if (rtl::TryStrToDateTime(text, dt, *m->formatSettings_)) {
      const rtl::TTimeStamp stamp = rtl::DateTimeToTimeStamp(dt);
      ms = static_cast<double>(static_cast<int64_t>(stamp.Date) * rtl::MSecsPerDay + stamp.Time);
    }
    if (!BestFit && ms == kDefault) return kMisfit;
    rtl::PutValue<double>(t, ms);
    return 0;
  }
  // A text that is no GUID leaves the null GUID under best fit.
  static int32_t StoreGuid(bool ok, const rtl::TGUID& guid, bool bestFit, void* t) {
    // The guid is read only when ok is true, so a caller may pass one that the parser never
    // filled.
    if (!ok) {
      if (!bestFit) return kMisfit;
      std::memset(t, 0, rtl::GUIDByteCount);
      return 0;
    }
    rtl::GUIDToBytes(
        guid, std::span<uint8_t, rtl::GUIDByteCount>(static_cast<uint8_t*>(t), rtl::GUIDByteCount));
    return 0;
  }
  template <bool BestFit>
  static int32_t Guid(const M*, std::string_view text, void* t) {
    rtl::TGUID guid;
    const bool ok = rtl::TryStringToGUID(text, guid);
    return StoreGuid(ok, guid, BestFit, t);
  }

  using Op = int32_t (*)(const M*, std::string_view, void*);
  // Gives a value routine the signature the converter calls. F is a template argument, so each
  // target type has its own entry point and needs no further lookup per value.
  template <Op F>
  static int32_t Run(const void* self, const void* s, void* t) {
    const M* m = Self(self);
    return F(m, Text(m, s), t);
  }

  // ---- Targets read from the source's own form ----

  template <bool BestFit>
  static int32_t ByteArray(const void* self, const void* s, void* t) {
    const M* m = Self(self);
    // A negative length counts as no room. Only the bytes copied are written; the rest of the
    // target keeps its contents.
    const size_t room = static_cast<size_t>(std::max(m->targetLength_, 0));
    size_t n;
    const void* bytes;
    if (m->sourceType_ == krtWideString) {
      n = krWideStringLength(s, m->sourceMax_) * 2;
      bytes = s;
    } else {
      const std::string_view text = AnsiSource(m, s);
      n = text.size();
      bytes = text.data();
    }
    // The limit is in bytes for a wide source too: three units are 6 bytes, and with room for 5
    // best fit stores two units and half of the third.
    if (n > room) {
      if (!BestFit) return kMisfit;
      n = room;
    }
    if (n) std::memcpy(t, bytes, n);
    return 0;
  }
  template <bool BestFit>
  static int32_t WideGuid(const void* self, const void* s, void* t) {
    const M* m = Self(self);
    const std::u16string_view wide = WideSource(m, s);
    char text[rtl::GUIDByteCount * 3];
    bool ok = wide.size() == krGuidTextLength;
    for (size_t i = 0; ok && i < wide.size(); ++i) {
      ok = wide[i] < 0x80;
      text[i] = static_cast<char>(wide[i]);
    }
    rtl::TGUID guid;
    ok = ok && rtl::TryStringToGUID(std::string_view(text, wide.size()), guid);
    return StoreGuid(ok, guid, BestFit, t);
  }
  // krtChar: the first byte of the text, brought into the target's code page on the
  // conversion road; the check routine wants no more than one character.
  template <bool BestFit>
  static int32_t Char(const void* self, const void* s, void* t) {
    const M* m = Self(self);
    std::string_view text;
    // Where the text passes through UTF-16, units are counted before narrowing, because a single
    // character can take several bytes in the target's code page. Without that road the source
    // bytes are counted. An empty text gives a zero byte in both modes.
    if (m->sourceType_ == krtWideString) {
      const std::u16string_view wide = WideSource(m, s);
      if (!BestFit && wide.size() > 1) return kMisfit;
      text = Narrow(m, wide);
    } else {
      text = AnsiSource(m, s);
      if (m->road_ && !text.empty()) {
        const std::u16string_view wide = Widen(m, text);
        if (!BestFit && wide.size() > 1) return kMisfit;
        text = Narrow(m, wide);
      } else if (!BestFit && text.size() > 1) {
        return kMisfit;
      }
    }
    *static_cast<char*>(t) = text.empty() ? '\0' : text[0];
    return 0;
  }
  template <bool BestFit>
  static int32_t WideChar(const void* self, const void* s, void* t) {
    const M* m = Self(self);
    std::u16string_view wide;
    if (m->sourceType_ == krtWideString) {
      wide = WideSource(m, s);
    } else {
      // The first character needs at most a few bytes of the text.
      const std::string_view text = AnsiSource(m, s);
      // The prefix saves converting a long text, yet is long enough to show the check routine that
      // more than one character is there. Widening happens here whatever road_ says, because the
      // target is UTF-16 in any case.
      const std::string_view head = text.substr(0, 16);
      if (!head.empty()) {
        if (m->wide_.size() < head.size()) m->wide_.resize(head.size());
        size_t count = 0;
        if (krConvertToWide(m->sourceCodePage_, head, m->wide_.data(), head.size(), count) !=
            TkrConvertStatus::Ok)
          krRaiseMapperOSError(m->actionToWide_);
        wide = std::u16string_view(m->wide_.data(), count);
      }
    }
    // The count is in UTF-16 units, so a character stored as a surrogate pair counts as two: the
    // check routine refuses it and best fit keeps only its first unit.
    if (!BestFit && wide.size() > 1) return kMisfit;
    rtl::PutValue<char16_t>(t, wide.empty() ? u'\0' : wide[0]);
    return 0;
  }

  // ---- Selection ----

  struct TkrRoutineNames {
    // Labels for error messages, by kind of source (8-bit or wide) and by mode. They have no
    // influence on which routine runs.
    const char* ansiBestFit;
    const char* ansiCheck;
    const char* wideBestFit;
    const char* wideCheck;
  };

  // The mode is a template argument, so it is settled once here and not tested for each value.
  // ByteArray, Char and WideChar are returned without Run because they fetch the source
  // themselves.
  template <bool B>
  static Code Select(TkrFieldType t) {
    switch (t) {
      case krtBoolean:
        return &Run<&Boolean<B>>;
      case krtByte:
        return &Run<&Integer<uint8_t, false, B>>;
      case krtInt8:
        return &Run<&Integer<int8_t, false, B>>;
      case krtInt16:
        return &Run<&Integer<int16_t, false, B>>;
      case krtInt32:
        return &Run<&Integer<int32_t, false, B>>;
      case krtWord16:
        return &Run<&Integer<uint16_t, false, B>>;
      case krtInt64:
        return &Run<&Integer<int64_t, true, B>>;
      // Parsed as 64 bits because the upper half of the range does not fit a signed 32-bit number:
      // "4294967295" stays whole, and "$FFFFFFFF" reads as 4294967295, not as -1.
      case krtWord32:
      case krtAutoInc:
      case krtRecRev:
        return &Run<&Integer<uint32_t, true, B>>;
      case krtSingle:
        return &Run<&Float<float, B>>;
      case krtDouble:
        return &Run<&Float<double, B>>;
      case krtExtended:
        return &Run<&Float<Extended, B>>;
      case krtCurrency:
        return &Run<&Currency<B>>;
      case krtBCD:
        return &Run<&Bcd<B>>;
      case krtDate:
        return &Run<&Date<B>>;
      case krtTime:
        return &Run<&Time<B>>;
      case krtDateTime:
        return &Run<&DateTime<B>>;
      case krtGuid:
        return &Run<&Guid<B>>;
      case krtByteArray:
        return &ByteArray<B>;
      case krtChar:
        return &Char<B>;
      case krtWideChar:
        return &WideChar<B>;
      default:
        return nullptr;
    }
  }

  // Covers the same target types as Select, so a type added there needs its label here, or it is
  // reported as ToByteArray.
  static TkrRoutineNames Names(TkrFieldType t, uint16_t targetCodePage) {
    switch (t) {
      case krtBoolean:
        return {"ToBooleanConvert", "ToBooleanConvertCheck", "ToBoolean", "ToBoolean"};
      case krtByte:
        return {"ToByteConvert", "ToByteConvertCheck", "ToByte8", "ToByteCheck"};
      case krtInt8:
        return {"ToInt8Convert", "ToInt8ConvertCheck", "ToInt8", "ToInt8Check"};
      case krtInt16:
        return {"ToInt16Convert", "ToInt16Convert", "ToInt16", "ToInt16Check"};
      case krtInt32:
        return {"ToInt32Convert", "ToInt32ConvertCheck", "ToInt32", "ToInt32Check"};
      case krtInt64:
        return {"ToInt64Convert", "ToInt64ConvertCheck", "ToInt64", "ToInt64Check"};
      case krtWord16:
        return {"ToWord16Convert", "ToWord16ConvertCheck", "ToWord16", "ToWord16Check"};
      case krtWord32:
      case krtAutoInc:
      case krtRecRev:
        return {"ToWord32Convert", "ToWord32ConvertCheck", "ToWord32", "ToWord32Check"};
      case krtSingle:
        return {"ToSingleConvert", "ToSingleConvertCheck", "ToSingle", "ToSingleCheck"};
      case krtDouble:
        return {"ToDoubleConvert", "ToDoubleConvertCheck", "ToDouble", "ToDoubleCheck"};
      case krtExtended:
        return {"ToExtendedConvert", "ToExtendedConvertCheck", "ToExtended", "ToExtendedCheck"};
      case krtCurrency:
        return {"ToCurrencyConvert", "ToCurrencyConvertCheck", "ToCurrency", "ToCurrencyCheck"};
      case krtBCD:
        return {"ToBcdConvert", "ToBcdConvertCheck", "ToBcd", "ToBcdCheck"};
      case krtDate:
        return {"ToDateConvert", "ToDateConvertCheck", "ToDate", "ToDateCheck"};
      case krtTime:
        return {"ToTimeConvert", "ToTimeConvertCheck", "ToTime", "ToTimeCheck"};
      case krtDateTime:
        return {"ToDateTimeConvertCheck", "ToDateTimeConvertCheck", "ToDateTime",
                "ToDateTimeCheck"};
      case krtGuid:
        return {"ToGuidConvert", "ToGuidConvert", "ToGuid", "ToGuid"};
      case krtChar:
        return {"ToCharConvert", "ToCharConvert", targetCodePage ? "ToCharConvert" : "ToChar",
                targetCodePage ? "ToCharConvert" : "ToChar"};
      case krtWideChar:
        return {"ToWideCharConvert", "ToWideCharConvert", "ToWideChar", "ToWideChar"};
      default:
        return {"ToByteArray", "ToByteArray", "ToByteArray", "ToByteArray"};
    }
  }

  static void Init(M* m, std::string_view cls, const TkrFieldMapperDescriptor* descriptor,
                   TkrFieldConverter& converter) {
    const bool bestFit = krIsBestFit(descriptor);
    const bool wideSource = m->sourceType_ == krtWideString;
    if (wideSource) {
      krIsMultiByteCodePage(m->targetCodePage_);  // the code page must be known
      // Only a character target keeps text, so only it is read in the target's code page. Other
      // values are parsed in code page 0, the system ANSI one.
      m->readCodePage_ = m->targetType_ == krtChar ? m->targetCodePage_ : 0;
      m->wide_.reserve(std::min<size_t>(m->sourceMax_, 256));
    } else {
      const bool multiByteSource = krIsMultiByteCodePage(m->sourceCodePage_);
      const bool charTarget = m->targetType_ == krtChar || m->targetType_ == krtWideChar;
      // Both code pages must be known. The road is then taken for a character target in another
      // code page, or for a multi-byte source longer than its target: a source of length 20 with a
      // target of length 10 takes it.
      m->road_ = m->sourceCodePage_ != 0 && m->targetCodePage_ != 0 &&
                 ((charTarget && m->sourceCodePage_ != m->targetCodePage_) ||
                  (multiByteSource && m->targetLength_ < m->sourceLength_));
      m->readCodePage_ = m->targetType_ == krtChar ? m->targetCodePage_ : 0;
      // Room for the larger of the two limits is reserved now, so that Widen does not allocate
      // while values are converted.
      if (m->road_) m->wide_.reserve(kShortStringRoadUnits);
    }
    const TkrRoutineNames names = Names(m->targetType_, m->targetCodePage_);
    const std::string_view routine = wideSource ? (bestFit ? names.wideBestFit : names.wideCheck)
                                                : (bestFit ? names.ansiBestFit : names.ansiCheck);
    // Built once here, so that a conversion makes no strings. A result looks like
    // "TkrShortStringMapper.ToInt32ConvertCheck/MultiByteToWideChar".
    std::string prefix(cls);
    prefix += '.';
    prefix += routine;
    m->actionToWide_ = prefix + "/MultiByteToWideChar";
    m->actionToAnsi_ = prefix + "/WidecharToMultiByte";
    // The converter receives the mapper's bare address, so the mapper must live as long as the
    // converter is used. For a type without a routine the converter stays as the caller passed it.
    const Code code = bestFit ? Select<true>(m->targetType_) : Select<false>(m->targetType_);
    if (code) converter = TkrFieldConverter{code, static_cast<const M*>(m)};
  }

  // Decides whether TryCreate makes a mapper at all. The range test depends on the order of the
  // field type constants, so a type inserted between krtBoolean and krtDateTime is accepted at
  // once and needs a case in Select.
  static bool Accepts(TkrFieldType t) {
    return (t >= krtBoolean && t <= krtDateTime) || t == krtByteArray || t == krtRecRev ||
           t == krtGuid || t == krtBCD;
  }
};

// Copies what the routines need from the two descriptors, so a conversion does not consult them
// again. The format settings are the source field's and are kept as a pointer, so they must
// outlive the mapper.
TkrTextValueMapperBase::TkrTextValueMapperBase(std::string_view cls,
                                               const TkrFieldDescriptor* sourceField,
                                               const TkrFieldDescriptor* targetField,
                                               const TkrFieldMapperDescriptor* mapperDescriptor,
                                               TkrFieldConverter& converter)
    : formatSettings_(&krFieldFormatSettings(sourceField)),
      sourceLength_(sourceField->fdLength()),
      targetLength_(targetField->fdLength()),
      sourceCodePage_(krFieldCodePage(sourceField)),
      targetCodePage_(krFieldCodePage(targetField)),
      targetUnits_(targetField->fdUnits()),
      targetDecimals_(targetField->fdDecPl()),
      sourceType_(sourceField->fdType()),
      targetType_(targetField->fdType()) {
  // A capacity of zero or less becomes 0, as a negative number would turn into a huge size_t. It
  // has to be set before Init, which sizes the wide buffer by it.
  const int32_t capacity = krTextCapacity(sourceField);
  sourceMax_ = capacity > 0 ? static_cast<size_t>(capacity) : 0;
  TkrTextValueAccess::Init(this, cls, mapperDescriptor, converter);
}

// Defines TryCreate and the constructor of one mapper class. TryCreate returns null for a target
// type that Accepts turns down, and the class name becomes the first part of the error labels.
#define KR_TEXT_VALUE_MAPPER_BODY(Cls)                                                     \
  rtl::Owned<TkrBaseFieldMapper> Cls::TryCreate(                                           \
      TkrFieldMapperClass, const TkrFieldDescriptor* sourceField, IkrMappingCursor*,       \
      const TkrFieldDescriptor* targetField, IkrMappingCursor*,                            \
      const TkrFieldMapperDescriptor* mapperDescriptor, TkrFieldConverter& converter) {    \
    if (!TkrTextValueAccess::Accepts(targetField->fdType())) return nullptr;               \
    return rtl::Owned<TkrBaseFieldMapper>(                                                 \
        new Cls(sourceField, targetField, mapperDescriptor, converter));                   \
  }                                                                                        \
  Cls::Cls(const TkrFieldDescriptor* sourceField, const TkrFieldDescriptor* targetField,   \
           const TkrFieldMapperDescriptor* mapperDescriptor, TkrFieldConverter& converter) \
      : TkrTextValueMapperBase(#Cls, sourceField, targetField, mapperDescriptor, converter) {}

// The three classes differ only in name: the routines tell the source kinds apart by the type of
// the source field, not by the class.
KR_TEXT_VALUE_MAPPER_BODY(TkrShortStringMapper)
KR_TEXT_VALUE_MAPPER_BODY(TkrNullStringMapper)
KR_TEXT_VALUE_MAPPER_BODY(TkrWideStringMapper)

#undef KR_TEXT_VALUE_MAPPER_BODY

}  // namespace kr
