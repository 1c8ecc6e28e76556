/*
 * Converts between the bytes of a stored field and a Variant, in both directions, checking ranges
 * and widths on the way. krNativeToVariant reads a buffer, krVariantToNative fills one whose
 * length the caller fixed, and krVariantToBytes builds a byte list sized for the value. Both
 * writing routines offer the value to CommonToNative first and then handle the types whose rules
 * differ in their own switch. Text goes through the code-page helpers, which measure before they
 * convert. No state is kept between calls, but code page 0 depends on the system's and the
 * engine's default pages, and the Local forms depend on the calling thread's locale.
 */
#include "engine/foundation/krllNativeValues.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <span>

#include "engine/foundation/krllBCD.h"
#include "engine/foundation/krllDateParser.h"
#include "engine/foundation/krllExceptions.h"
#include "engine/foundation/krllUtils.h"
#include "engine/foundation/krllVariantKinds.h"
#include "platform/os/CodePages.h"
#include "platform/os/Locales.h"
#include "platform/rtl/ByteCoding.h"
#include "platform/rtl/DateUtils.h"
#include "platform/rtl/Guid.h"

namespace kr {

namespace {

constexpr char kUnit[] = "krllNativeValues";
constexpr char kOutOfRange[] = "Value out of range for the target column type: %d";
constexpr char kInvalidChar[] = "Invalid char format (length must be exactly 1)";
constexpr char kTooWide[] = "Source string data is too wide (%d) for the target field (%d)";
// Used where text was measured through a code page; it reports only the room in the field, not the
// size of the source.
constexpr char kTooWideRoom[] = "Source string data is too wide for the target field (%d)";
constexpr char kZeroTimestamp[] = "0 (zero) is not a valid timestamp";

// Code page 0 of the operations: the system's code page, or where stated the engine's
// default code page.
constexpr uint32_t kSystemCodePage = os::CP_ACP;

// Because it never returns, the conversion helpers can treat a count as positive once their check
// has passed.
[[noreturn]] void RaiseOSError(std::string_view action) {
  krRaiseOSError(action);
}

// The date-time of stored milliseconds. Bytes that are no time stamp are a damaged value of
// the engine (10019), not a failure of the platform's conversion.
rtl::TDateTime StoredDateTime(double msecs) {
  try {
    return rtl::TimeStampToDateTime(rtl::MSecsToTimeStamp(msecs));
  } catch (const rtl::Exception& e) {
    // Keeps the platform's message but changes the class and code, so callers see an engine error.
    throw EkrBaseException(krErrTranslateOutOfBounds, e.Message());
  }
}

// The settings of the calling thread's locale.
const rtl::TFormatSettings& LocalSettings() {
  // The locale is asked for on each call, so a thread that switches its locale gets the matching
  // settings on its next conversion.
  return krFormatSettings(os::GetThreadLocale());
}

// Reached from the default branch of the three conversion switches, for example for krtInterval,
// and reported as a failed assertion because the caller chose a type that has no conversion there.
[[noreturn]] void NotConvertible(TkrFieldType type) {
  rtl::AssertFailed(kUnit,
                    "field type " + std::to_string(static_cast<int>(type)) + " is not convertible",
                    __LINE__);
}

// The native width of the fixed-size types; 0 for text, byte arrays and BLOBs.
size_t FixedWidth(TkrFieldType type, int32_t units) {
  // The result serves as a minimum buffer length in krNativeToVariant and krVariantToNative and as
  // the exact size in krVariantToBytes. krtInterval also falls to 0, so it reaches the last switch
  // of each routine and is refused there.
  switch (type) {
    case krtBoolean:
    case krtChar:
    case krtByte:
    case krtInt8:
      return 1;
    case krtWideChar:
    case krtWord16:
    case krtInt16:
      return 2;
    case krtWord32:
    case krtInt32:
    case krtAutoInc:
    case krtRecRev:
    case krtSingle:
    case krtDate:
    case krtTime:
      return 4;
    case krtInt64:
    case krtDouble:
    case krtCurrency:
    case krtDateTime:
    case krtBCD:
      return 8;
    case krtExtended:
      return 10;
    case krtGuid:
      return rtl::GUIDByteCount;
    case krtFmtBCD:
      // The only width that depends on units: 10 gives 11 / 2 + 2 = 7 bytes and 5 gives 6 / 2 + 2
      // = 5. A negative units value is clamped, which leaves the 2 fixed bytes.
      return static_cast<size_t>(std::max(units + 1, 0) / 2 + 2);
    default:
      return 0;
  }
}

// ---- Code-page conversions -----------------------------------------------------------------

rtl::WideString BytesToWide(std::string_view bytes, uint32_t codePage, std::string_view action1,
                            std::string_view action2) {
  // Empty input must leave early, because a count of 0 from the conversion is treated as a failure
  // below.
  if (bytes.empty()) return {};
  // The empty output span makes this call only measure; the second call fills a string of that
  // size. Each call has its own action text, so an error tells which step failed.
  int n = os::MultiByteToWideChar(codePage, 0, bytes, {});
  if (n <= 0) RaiseOSError(action1);
  rtl::WideString w(static_cast<size_t>(n), u'\0');
  int m = os::MultiByteToWideChar(codePage, 0, bytes, std::span<char16_t>(w.data(), w.size()));
  if (m <= 0) RaiseOSError(action2);
  w.resize(static_cast<size_t>(m));
  return w;
}

// The byte count of w in the code page (0 for empty text).
size_t MeasureBytes(std::u16string_view w, uint32_t codePage, std::string_view action) {
  // As in BytesToWide, empty text is answered before the call, so a 0 from the system can only
  // mean failure.
  if (w.empty()) return 0;
  int n = os::WideCharToMultiByte(codePage, 0, w, {});
  if (n <= 0) RaiseOSError(action);
  return static_cast<size_t>(n);
}

std::string WideToBytes(std::u16string_view w, uint32_t codePage, std::string_view action) {
  size_t n = MeasureBytes(w, codePage, action);
  // Only empty text measures as 0, since MeasureBytes raises on failure.
  if (n == 0) return {};
  std::string s(n, '\0');
  int m = os::WideCharToMultiByte(codePage, 0, w, std::span<char>(s.data(), s.size()));
  if (m <= 0) RaiseOSError(action);
  s.resize(static_cast<size_t>(m));
  return s;
}

bool IsByteArray(const rtl::Variant& v) {
  // Compares the whole type code, so arrays with other element types do not count as byte arrays.
  return v.VarType() == (rtl::varArray | rtl::varByte);
}

bool IsText(const rtl::Variant& v) {
  return v.VarType() == rtl::varString || v.VarType() == rtl::varOleStr;
}

bool IsInteger(const rtl::Variant& v) {
  return krVarTypeIsInteger(v.VarType()) || v.VarType() == rtl::varUInt64;
}

std::string ArrayText(const rtl::Variant& v) {
  std::string s;
  krVarArrayToString(v, s);
  return s;
}

// The variant as 8-bit text in the system's code page.
std::string AnsiOf(const rtl::Variant& v) {
  // 8-bit text is handed on byte for byte; no code page is applied to it here.
  if (v.VarType() == rtl::varString) return v.RawString();
  if (v.VarType() == rtl::varOleStr)
    return WideToBytes(v.RawWideString(), kSystemCodePage, "VariantToString/WideCharToMultiByte");
  // Must stand before the general AsString: the bytes of an array are taken as the text itself.
  if (IsByteArray(v)) return ArrayText(v);
  return v.AsString();
}

// The variant as wide text; 8-bit text is read in the system's code page.
rtl::WideString WideOf(const rtl::Variant& v) {
  if (v.VarType() == rtl::varOleStr) return v.RawWideString();
  // 8-bit text and byte arrays share one path: AnsiOf yields the raw bytes, which are then
  // decoded. Wide text has already returned and is never converted.
  if (v.VarType() == rtl::varString || IsByteArray(v))
    return BytesToWide(AnsiOf(v), kSystemCodePage, "VariantToWideString/MultiByteToWideChar/1",
                       "VariantToWideString/MultiByteToWideChar/2");
  return v.AsWideString();
}

// Removes blanks only, not tabs or zeros, and turns an all-blank text into an empty one. Writers
// call it when decimals is above 0; the readers then pad the text to that length again.
template <class S>
void TrimTrailingBlanks(S& s) {
  size_t n = s.size();
  while (n > 0 && s[n - 1] == ' ') --n;
  s.resize(n);
}

// The first `units` code units of w, without splitting a surrogate pair.
size_t CutUnits(std::u16string_view w, size_t units) {
  // This early return also keeps w[units] below inside the text.
  if (units >= w.size()) return w.size();
  // If the last unit kept is a high surrogate and the first one dropped is its low half, the cut
  // moves back by one: a pair cut at 1 gives 0.
  if (units > 0 && w[units - 1] >= 0xD800 && w[units - 1] < 0xDC00 && w[units] >= 0xDC00 &&
      w[units] < 0xE000)
    --units;
  return units;
}

// The longest prefix of w whose conversion fits `room` bytes.
size_t FittingUnits(std::u16string_view w, size_t room, uint32_t codePage,
                    std::string_view action) {
  // A binary search over prefixes, needed because the bytes per character vary. For "aéb" in UTF-8
  // with room 3, the whole text measures 4 bytes; the search tries 1 unit (1 byte), then 2 units
  // (3 bytes), and answers 2.
  size_t lo = 0, hi = CutUnits(w, room);  // every character needs at least one byte
  if (MeasureBytes(w.substr(0, hi), codePage, action) <= room) return hi;
  // Throughout the loop the prefix of lo units fits and the prefix of hi units does not; lo starts
  // at the empty prefix.
  while (hi - lo > 1) {
    size_t mid = CutUnits(w, lo + (hi - lo) / 2);
    // CutUnits may step back onto lo when mid falls inside a surrogate pair. Without this forced
    // step the range would stop shrinking and the loop would not end.
    if (mid <= lo) mid = lo + 1;
    if (MeasureBytes(w.substr(0, mid), codePage, action) <= room)
      lo = mid;
    else
      hi = mid;
  }
  // The forced step can leave lo in the middle of a pair, so the result is cut once more.
  return CutUnits(w, lo);
}

[[noreturn]] void TooWide(size_t count, size_t room) {
  throw rtl::Exception(
      rtl::Format(kTooWide, {static_cast<int64_t>(count), static_cast<int64_t>(room)}));
}

// ---- Numbers -------------------------------------------------------------------------------

bool CheckRange(bool raiseOnFail, int64_t value, int64_t min, int64_t max) {
  // Both limits are part of the range. With raiseOnFail the function returns only for a value that
  // fits.
  if (value >= min && value <= max) return true;
  if (raiseOnFail) throw rtl::Exception(rtl::Format(kOutOfRange, {value}));
  return false;
}

// Drops the fraction toward zero, and callers check the range afterwards: 255.9 becomes 255 and
// fits a Byte, -0.5 becomes 0 and fits too, while 256.0 is refused. The step through double is
// exact for 32-bit integers but not for large 64-bit ones, so Int64Of uses it only for floating
// and date values.
int64_t TruncOf(const rtl::Variant& v) {
  return rtl::Trunc(static_cast<rtl::Extended>(v.AsDouble()));
}

// The range check of a sized integer type; false for the others.
bool CheckIntegerRange(TkrFieldType type, int64_t v) {
  // Each check is told to raise, so callers can ignore the result: a value out of range never
  // comes back here as false.
  switch (type) {
    case krtByte:
      return krCheckRangeByte(true, v);
    case krtWord16:
      return krCheckRangeWord(true, v);
    case krtInt8:
      return krCheckRangeShortInt(true, v);
    case krtInt16:
      return krCheckRangeSmallInt(true, v);
    case krtInt32:
      return krCheckRangeInteger(true, v);
    case krtWord32:
    case krtAutoInc:
    case krtRecRev:
      return krCheckRangeDWord(true, v);
    default:
      return false;
  }
}

// The casts cut off high bits silently, so CheckIntegerRange or krCheckRangeInteger must have
// passed first. The default branch writes 8 bytes and needs a buffer of that size.
void StoreInteger(TkrFieldType type, int64_t v, void* buffer) {
  switch (type) {
    case krtByte:
      rtl::PutValue<uint8_t>(buffer, static_cast<uint8_t>(v));
      break;
    case krtInt8:
      rtl::PutValue<int8_t>(buffer, static_cast<int8_t>(v));
      break;
    case krtWord16:
      rtl::PutValue<uint16_t>(buffer, static_cast<uint16_t>(v));
      break;
    case krtInt16:
      rtl::PutValue<int16_t>(buffer, static_cast<int16_t>(v));
      break;
    case krtInt32:
      rtl::PutValue<int32_t>(buffer, static_cast<int32_t>(v));
      break;
    case krtWord32:
    case krtAutoInc:
    case krtRecRev:
      rtl::PutValue<uint32_t>(buffer, static_cast<uint32_t>(v));
      break;
    default:
      rtl::PutValue<int64_t>(buffer, v);
      break;
  }
}

int64_t Int64Of(const rtl::Variant& v) {
  switch (v.VarType()) {
    case rtl::varSingle:
    case rtl::varDouble:
    case rtl::varDate:
      return TruncOf(v);
    case rtl::varCurrency:
      // Currency is an integer scaled by 10000, so whole-number division drops the fraction
      // without going through double: 12.3456 is held as 123456 and gives 12.
      return v.AsCurrency().value / 10000;
    default:
      // Integer variants are read directly, which keeps all 64 bits.
      return v.AsInt64();
  }
}

// The variants that convert to floating values as numbers; the others go through text.
bool IsFloatSource(const rtl::Variant& v) {
  const rtl::TVarType type = v.VarType();
  return krVarTypeIsNumber(type) || type == rtl::varUInt64 || type == rtl::varFMTBcd;
}

rtl::Extended FloatOf(const rtl::TFormatSettings& fs, const rtl::Variant& v) {
  if (IsFloatSource(v)) return v.AsDouble();
  // Text is parsed with the caller's settings, so the decimal separator is the one those settings
  // name.
  return rtl::StrToFloat(v.AsString(), fs);
}

// A finite value that does not fit the narrower format is an overflow, not an infinity.
template <class T>
T Narrow(rtl::Extended x) {
  T r = static_cast<T>(x);
  // 1e39 is finite but becomes infinite as a float, so it raises. A source that is already
  // infinite or not a number passes unchanged.
  if (std::isinf(r) && std::isfinite(x)) throw rtl::EOverflow("Floating point overflow");
  return r;
}

// The narrower formats go through Narrow; Extended already has the type of x and is written
// directly in its 10-byte form.
void StoreFloat(TkrFieldType type, rtl::Extended x, void* buffer) {
  switch (type) {
    case krtSingle:
      rtl::PutValue<float>(buffer, Narrow<float>(x));
      break;
    case krtDouble:
      rtl::PutValue<double>(buffer, Narrow<double>(x));
      break;
    default:
      rtl::PutExtended(buffer, x);
      break;
  }
}

// ---- Dates and times -----------------------------------------------------------------------

rtl::TDateTime ParsedDateTime(const rtl::TFormatSettings& fs, const rtl::Variant& v) {
  // Only text depends on the settings; other variants are converted by their own rules.
  if (IsText(v)) return rtl::StrToDateTime(AnsiOf(v), fs);
  return v.AsDateTime();
}

// Drops the time of day and shifts the day count by DateDelta, which krNativeToVariant subtracts
// again when reading. The sum is checked because it is stored in 32 bits.
int32_t DayNumber(rtl::TDateTime d) {
  int64_t day = rtl::Trunc(d) + rtl::DateDelta;
  krCheckRangeInteger(true, day);
  return static_cast<int32_t>(day);
}

// Keeps only the time half of the time stamp, in milliseconds since midnight: noon gives 43200000,
// which krNativeToVariant divides back to 0.5.
int32_t MSecsOfDay(rtl::TDateTime d) {
  return rtl::DateTimeToTimeStamp(d).Time;
}

// Applies to numeric variants only. Callers skip it for text, which is judged by the date parser
// instead.
void RefuseZeroTimestamp(const rtl::Variant& v) {
  if (rtl::VarIsNumeric(v) && v.AsDouble() == 0) throw rtl::Exception(kZeroTimestamp);
}

// The inverse of StoredDateTime: date and time of day together as one count of milliseconds.
double StampMSecs(rtl::TDateTime d) {
  return rtl::TimeStampToMSecs(rtl::DateTimeToTimeStamp(d));
}

// ---- Text ----------------------------------------------------------------------------------

rtl::Variant TextToVariant(TkrFieldType type, uint16_t codePage, int32_t decimals,
                           const uint8_t* buffer, size_t length) {
  std::string_view bytes;
  if (type == krtShortString) {
    // The stored length byte is capped by the bytes actually present: 200 in an 11-byte field
    // gives 10. With length 0 the buffer is not read at all.
    size_t n = length > 0 ? std::min<size_t>(buffer[0], length - 1) : 0;
    bytes = std::string_view(reinterpret_cast<const char*>(buffer) + 1, n);
  } else {
    // A field never gives more than a write leaves room for (its last byte is the
    // terminator's), also when the stored bytes lack their terminator; a memo's bytes are
    // its whole text.
    const size_t room = type == krtNullString && length > 0 ? length - 1 : length;
    // The text ends at the first zero byte, or at the end of the room when there is none, so the
    // search never leaves the buffer.
    const void* end = std::memchr(buffer, 0, room);
    size_t n = end ? static_cast<size_t>(static_cast<const uint8_t*>(end) - buffer) : room;
    bytes = std::string_view(reinterpret_cast<const char*>(buffer), n);
  }
  // An explicit code page wins. With code page 0, decimals chooses: 0 or less means the engine's
  // default page, above 0 the system's page.
  uint32_t page = codePage != 0 ? codePage : decimals <= 0 ? gkrDefaultCodePage() : kSystemCodePage;
  rtl::WideString w = BytesToWide(bytes, page, "VariantFromNullStringPtr/MultiByteToWideChar/1",
                                  "VariantFromNullStringPtr/MultiByteToWideChar/2");
  // A positive decimals is a minimum length in UTF-16 units: with 5, "ab" comes back followed by
  // three blanks. Longer text is not cut.
  if (decimals > 0 && w.size() < static_cast<size_t>(decimals))
    w.append(static_cast<size_t>(decimals) - w.size(), u' ');
  return rtl::Variant(std::move(w));
}

rtl::Variant WideTextToVariant(bool field, int32_t decimals, const uint8_t* buffer, size_t length) {
  // As for 8-bit text: a field's last unit is the terminator's room.
  size_t units = field && length / 2 > 0 ? length / 2 - 1 : length / 2;
  // A 10-byte field yields at most 4 units and a memo of the same size 5; an odd last byte is
  // ignored. Reading stops at the first zero unit.
  rtl::WideString w;
  for (size_t i = 0; i < units; ++i) {
    char16_t c = rtl::GetValue<char16_t>(buffer + 2 * i);
    if (c == 0) break;
    w += c;
  }
  if (decimals > 0 && w.size() < static_cast<size_t>(decimals))
    w.append(static_cast<size_t>(decimals) - w.size(), u' ');
  return rtl::Variant(std::move(w));
}

const char* ToBufferAction(TkrFieldType type) {
  return type == krtShortString ? "ShortStringToBuffer/WideCharToMultiByte"
                                : "NullStringToBuffer/WideCharToMultiByte";
}

// Brings the value to bytes that fit the room, then clears the buffer and copies them in. Since
// the buffer is written only at the end, a value that is refused leaves the old contents
// untouched.
void TextToNative(TkrFieldType type, uint16_t codePage, int32_t decimals, const rtl::Variant& value,
                  uint8_t* buffer, size_t length, bool allowTruncate) {
  // Guards the subtraction below, which would wrap around to a huge size for length 0.
  RTL_ASSERT(kUnit, length >= 1);
  const bool isShort = type == krtShortString;
  // One byte is set aside, for the length in a ShortString or for the terminator otherwise. A
  // ShortString also stops at 255, the most its length byte can express.
  const size_t room = isShort ? std::min<size_t>(length - 1, 255) : length - 1;
  std::string text;
  if (codePage == 0) {
    // Wide text for an unpadded ShortString uses the engine's default page because TextToVariant
    // decodes such a field with that page.
    if (isShort && value.VarType() == rtl::varOleStr && decimals <= 0) {
      text = WideToBytes(value.RawWideString(), gkrDefaultCodePage(), ToBufferAction(type));
      if (text.size() > room) TooWide(text.size(), room);
    } else {
      text = AnsiOf(value);
      // Trimming comes before the size check, so padding blanks do not make a value too wide.
      if (decimals > 0) TrimTrailingBlanks(text);
      if (text.size() > room) {
        if (!allowTruncate) TooWide(text.size(), room);
        text.resize(room);
      }
    }
  } else {
    rtl::WideString w = WideOf(value);
    if (decimals > 0) TrimTrailingBlanks(w);
    const char* action = ToBufferAction(type);
    std::u16string_view part(w);
    // Each character takes at least one byte, so more than room units can never fit. Cutting early
    // keeps the measuring short.
    if (allowTruncate) part = part.substr(0, CutUnits(part, room));
    if (MeasureBytes(part, codePage, action) > room) {
      if (!allowTruncate)
        throw rtl::Exception(rtl::Format(kTooWideRoom, {static_cast<int64_t>(room)}));
      // Characters of several bytes: keep the longest prefix that fits.
      part = part.substr(0, FittingUnits(part, room, codePage, action));
    }
    text = WideToBytes(part, codePage, action);
  }
  // Clearing the whole buffer supplies the terminator and removes leftovers of a longer earlier
  // value.
  std::memset(buffer, 0, length);
  if (isShort) {
    buffer[0] = static_cast<uint8_t>(text.size());
    std::memcpy(buffer + 1, text.data(), text.size());
  } else {
    std::memcpy(buffer, text.data(), text.size());
  }
}

void WideTextToNative(int32_t decimals, const rtl::Variant& value, uint8_t* buffer, size_t length,
                      bool allowTruncate) {
  // A terminator of one 16-bit unit must fit, or the subtraction for room would wrap around.
  RTL_ASSERT(kUnit, length >= 2);
  rtl::WideString w = WideOf(value);
  if (decimals > 0) TrimTrailingBlanks(w);
  const size_t room = length - 2;
  size_t units = w.size();
  // Widths are compared in bytes: a 10-byte field has room for 8, so 4 units fit, the same number
  // WideTextToVariant reads back. A longer value is cut only when allowed, and never inside a
  // surrogate pair.
  if (units * 2 > room) {
    if (!allowTruncate) TooWide(units * 2, room);
    units = CutUnits(w, room / 2);
  }
  std::memset(buffer, 0, length);
  for (size_t i = 0; i < units; ++i) rtl::PutValue<char16_t>(buffer + 2 * i, w[i]);
}

// The buffer is cleared first, so a shorter array is padded with zeros and a value that is no byte
// array leaves only zeros.
void ByteArrayToNative(const rtl::Variant& value, uint8_t* buffer, size_t length,
                       bool allowTruncate) {
  std::memset(buffer, 0, length);
  if (!IsByteArray(value)) return;
  rtl::TBytes bytes = rtl::VarByteArrayToBytes(value);
  if (bytes.size() > length && !allowTruncate) TooWide(bytes.size(), length);
  const size_t n = std::min(bytes.size(), length);
  if (n > 0) std::memcpy(buffer, bytes.data(), n);
}

void CharToNative(uint16_t codePage, const rtl::Variant& value, uint8_t* buffer) {
  if (codePage != 0) {
    rtl::WideString w = WideOf(value);
    const char* action = "CharToBuffer/WideCharToMultiByte";
    // The character must be one UTF-16 unit and also one byte in the target page; "é" fails in
    // UTF-8, where it takes two. The length is tested first, so longer text is not measured.
    if (w.size() != 1 || MeasureBytes(w, codePage, action) != 1)
      throw EkrBaseException(krNoCode, kInvalidChar);
    std::string b = WideToBytes(w, codePage, action);
    buffer[0] = static_cast<uint8_t>(b[0]);
    return;
  }
  std::string text;
  if (IsText(value)) {
    // Without a code page, text is taken as it is and an integer is taken as a character code: 65
    // stores "A".
    text = AnsiOf(value);
  } else if (IsInteger(value)) {
    int64_t code = value.AsInt64();
    // Checked before the cast, which would otherwise turn 256 into 0.
    krCheckRangeByte(true, code);
    text.assign(1, static_cast<char>(code));
  }
  // Also catches variants that are neither text nor integer, since they leave text empty.
  if (text.size() != 1) throw EkrBaseException(krNoCode, kInvalidChar);
  buffer[0] = static_cast<uint8_t>(text[0]);
}

void WideCharToNative(const rtl::Variant& value, uint8_t* buffer) {
  rtl::WideString w = WideOf(value);
  // A character outside the basic plane takes two units and is refused here.
  if (w.size() != 1) throw rtl::Exception(kInvalidChar);
  rtl::PutValue<char16_t>(buffer, w[0]);
}

void GuidToNative(const rtl::Variant& value, uint8_t* buffer) {
  // The value is read in its text form, the same form krNativeToVariant produces for this type.
  rtl::TGUID g = rtl::StringToGUID(AnsiOf(value));
  rtl::GUIDToBytes(g, std::span<uint8_t, rtl::GUIDByteCount>(buffer, rtl::GUIDByteCount));
}

// Conversions that krVariantToNative and krVariantToBytes share, into a buffer of the
// type's fixed width. Answers false for the types whose rules differ.
bool CommonToNative(TkrFieldType type, uint16_t codePage, const rtl::Variant& value,
                    uint8_t* buffer) {
  // Writes without checking the buffer: krVariantToNative asserts the length beforehand, and
  // krVariantToBytes allocates the full width.
  switch (type) {
    case krtBoolean:
      buffer[0] = value.AsBoolean() ? 1 : 0;
      return true;
    case krtChar:
      CharToNative(codePage, value, buffer);
      return true;
    case krtWideChar:
      WideCharToNative(value, buffer);
      return true;
    case krtInt64:
      rtl::PutValue<int64_t>(buffer, Int64Of(value));
      return true;
    case krtCurrency:
      // Stored as the scaled integer itself, so no rounding takes place; reading passes it to
      // FromScaled.
      rtl::PutValue<int64_t>(buffer, value.AsCurrency().value);
      return true;
    case krtGuid:
      GuidToNative(value, buffer);
      return true;
    default:
      return false;
  }
}

}  // namespace

// ---- Range checks --------------------------------------------------------------------------

bool krCheckRangeByte(bool raiseOnFail, int64_t value) {
  // The public range checks all take a 64-bit value, so the comparison happens before the value is
  // narrowed.
  return CheckRange(raiseOnFail, value, 0, UINT8_MAX);
}
bool krCheckRangeWord(bool raiseOnFail, int64_t value) {
  return CheckRange(raiseOnFail, value, 0, UINT16_MAX);
}
bool krCheckRangeDWord(bool raiseOnFail, int64_t value) {
  return CheckRange(raiseOnFail, value, 0, UINT32_MAX);
}
bool krCheckRangeShortInt(bool raiseOnFail, int64_t value) {
  return CheckRange(raiseOnFail, value, INT8_MIN, INT8_MAX);
}
bool krCheckRangeSmallInt(bool raiseOnFail, int64_t value) {
  return CheckRange(raiseOnFail, value, INT16_MIN, INT16_MAX);
}
bool krCheckRangeInteger(bool raiseOnFail, int64_t value) {
  return CheckRange(raiseOnFail, value, INT32_MIN, INT32_MAX);
}

// ---- Variants ------------------------------------------------------------------------------

bool krVarIsEmptyOrNull(const rtl::Variant& value) {
  return value.IsEmpty() || value.IsNull();
}

void krVarArrayToString(const rtl::Variant& value, std::string& text) {
  rtl::TBytes bytes = rtl::VarByteArrayToBytes(value);
  // Assigned with an explicit size, so zero bytes inside the array stay part of the text.
  text.assign(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// ---- Native to variant ---------------------------------------------------------------------

void krNativeToVariant(TkrFieldType fieldType, uint16_t codePage, int32_t units, int32_t decimals,
                       const void* buffer, size_t length, rtl::Variant& value) {
  const auto* p = static_cast<const uint8_t*>(buffer);
  size_t width = FixedWidth(fieldType, units);
  // Guid and FmtBCD are left out of the check: a short Guid gets its own answer below, and the
  // length of an FmtBCD image is passed on to krBcdFromImage.
  if (width > 0 && fieldType != krtGuid && fieldType != krtFmtBCD)
    RTL_ASSERT(kUnit, length >= width);
  switch (fieldType) {
    case krtBoolean:
      // Each nonzero byte reads as True, although writers store only 0 or 1.
      value = rtl::Variant(p[0] != 0);
      break;
    case krtChar:
      // With a code page the byte is decoded to wide text; without one it stays an 8-bit string of
      // one character.
      if (codePage != 0)
        value = rtl::Variant(BytesToWide(std::string_view(reinterpret_cast<const char*>(p), 1),
                                         codePage, "VariantFromCharPtr/MultiByteToWideChar/1",
                                         "VariantFromCharPtr/MultiByteToWideChar/2"));
      else
        value = rtl::Variant(std::string(1, static_cast<char>(p[0])));
      break;
    case krtWideChar:
      value = rtl::Variant(rtl::WideString(1, rtl::GetValue<char16_t>(p)));
      break;
    case krtByte:
      value = rtl::Variant(static_cast<int32_t>(p[0]));
      break;
    case krtInt8:
      value = rtl::Variant(static_cast<int32_t>(rtl::GetValue<int8_t>(p)));
      break;
    case krtWord16:
      value = rtl::Variant(static_cast<int32_t>(rtl::GetValue<uint16_t>(p)));
      break;
    case krtInt16:
      value = rtl::Variant(static_cast<int32_t>(rtl::GetValue<int16_t>(p)));
      break;
    case krtInt32:
      value = rtl::Variant(rtl::GetValue<int32_t>(p));
      break;
    case krtWord32:
    case krtAutoInc:
    case krtRecRev: {
      uint32_t v = rtl::GetValue<uint32_t>(p);
      // Values up to 2147483647 stay integers. Larger ones, such as 3000000000, become a double,
      // which still holds them exactly.
      if (v <= static_cast<uint32_t>(INT32_MAX))
        value = rtl::Variant(static_cast<int32_t>(v));
      else
        value = rtl::Variant(static_cast<double>(v));
      break;
    }
    case krtInt64:
      value = rtl::Variant(static_cast<long long>(rtl::GetValue<int64_t>(p)));
      break;
    case krtSingle:
      value = rtl::Variant(static_cast<double>(rtl::GetValue<float>(p)));
      break;
    case krtDouble:
      value = rtl::Variant(rtl::GetValue<double>(p));
      break;
    case krtExtended: {
      // The variant holds a double, so digits beyond that precision are lost on reading.
      value = rtl::Variant(static_cast<double>(rtl::GetExtended(p)));
      break;
    }
    case krtCurrency:
    case krtBCD:
      // Currency and BCD share the same 64-bit scaled integer, hence one branch for both.
      value = rtl::Variant(rtl::Currency::FromScaled(rtl::GetValue<int64_t>(p)));
      break;
    case krtDate:
      value = rtl::Variant::FromDateTime(static_cast<rtl::TDateTime>(rtl::GetValue<int32_t>(p)) -
                                         rtl::DateDelta);
      break;
    case krtTime:
      // The cast to TDateTime comes first, so the division yields a fraction of a day rather than
      // whole days.
      value = rtl::Variant::FromDateTime(static_cast<rtl::TDateTime>(rtl::GetValue<int32_t>(p)) /
                                         rtl::MSecsPerDay);
      break;
    case krtDateTime:
      value = rtl::Variant::FromDateTime(StoredDateTime(rtl::GetValue<double>(p)));
      break;
    case krtBlob:
    case krtBlobGraphic:
    case krtByteArray:
      // Takes all length bytes; zeros inside or at the end are data here, not terminators.
      value = rtl::VarByteArrayCreate(std::span<const uint8_t>(p, length), 1);
      break;
    case krtNullString:
    case krtBlobMemo:
    case krtShortString:
      value = TextToVariant(fieldType, codePage, decimals, p, length);
      break;
    case krtWideString:
    case krtBlobWideMemo:
      value = WideTextToVariant(fieldType == krtWideString, decimals, p, length);
      break;
    case krtGuid:
      // Too few bytes give a default variant rather than an error.
      if (length < rtl::GUIDByteCount) {
        value = rtl::Variant();
      } else {
        rtl::TGUID g =
            rtl::GUIDFromBytes(std::span<const uint8_t, rtl::GUIDByteCount>(p, rtl::GUIDByteCount));
        value = rtl::Variant(rtl::GUIDToString(g));
      }
      break;
    case krtFmtBCD:
      value = rtl::VarFMTBcdCreate(krBcdFromImage(p, length));
      break;
    default:
      NotConvertible(fieldType);
  }
}

// ---- Variant to native ---------------------------------------------------------------------

void krVariantToNative(const rtl::TFormatSettings& formatSettings, TkrFieldType fieldType,
                       uint16_t codePage, int32_t units, int32_t decimals,
                       const rtl::Variant& value, void* buffer, size_t length, bool allowTruncate) {
  auto* p = static_cast<uint8_t*>(buffer);
  size_t width = FixedWidth(fieldType, units);
  // FmtBCD is exempt because krVariantToBcdField receives the real length. Guid is included,
  // unlike on reading, since GuidToNative writes its full width.
  if (width > 0 && fieldType != krtFmtBCD) RTL_ASSERT(kUnit, length >= width);
  // Comes after the length check because CommonToNative trusts the buffer to be wide enough.
  if (CommonToNative(fieldType, codePage, value, p)) return;
  switch (fieldType) {
    case krtByte:
    case krtWord16:
    case krtInt8:
    case krtInt16:
    case krtWord32:
    case krtAutoInc:
    case krtRecRev: {
      int64_t v = TruncOf(value);
      CheckIntegerRange(fieldType, v);
      StoreInteger(fieldType, v, p);
      break;
    }
    case krtInt32: {
      // A varInteger is read directly; other kinds, including numbers with a fraction, are cut by
      // TruncOf and then checked.
      int64_t v = value.VarType() == rtl::varInteger ? value.AsInt64() : TruncOf(value);
      krCheckRangeInteger(true, v);
      StoreInteger(fieldType, v, p);
      break;
    }
    case krtSingle:
    case krtDouble:
    case krtExtended:
      StoreFloat(fieldType, FloatOf(formatSettings, value), p);
      break;
    case krtDate:
      rtl::PutValue<int32_t>(p, DayNumber(ParsedDateTime(formatSettings, value)));
      break;
    case krtTime:
      rtl::PutValue<int32_t>(p, MSecsOfDay(ParsedDateTime(formatSettings, value)));
      break;
    case krtDateTime:
      if (!IsText(value)) RefuseZeroTimestamp(value);
      rtl::PutValue<double>(p, StampMSecs(ParsedDateTime(formatSettings, value)));
      break;
    case krtByteArray:
      ByteArrayToNative(value, p, length, allowTruncate);
      break;
    case krtNullString:
    case krtBlobMemo:
    case krtShortString:
      TextToNative(fieldType, codePage, decimals, value, p, length, allowTruncate);
      break;
    case krtWideString:
    case krtBlobWideMemo:
      WideTextToNative(decimals, value, p, length, allowTruncate);
      break;
    case krtBCD: {
      // Text is turned into a number with the caller's settings before the scaling; other variants
      // pass through unchanged.
      rtl::Variant number =
          IsText(value)
              ? rtl::Variant(static_cast<double>(rtl::StrToFloat(AnsiOf(value), formatSettings)))
              : value;
      rtl::PutValue<int64_t>(p, krVariantToScaledBcd(number, units, decimals).value);
      break;
    }
    case krtFmtBCD:
      krVariantToBcdField(value, units, decimals, p, length);
      break;
    default:
      NotConvertible(fieldType);
  }
}

void krVariantToNativeLocal(TkrFieldType fieldType, uint16_t codePage, int32_t units,
                            int32_t decimals, const rtl::Variant& value, void* buffer,
                            size_t length) {
  // Passes false for allowTruncate, so text or bytes that are too long raise instead of being cut.
  krVariantToNative(LocalSettings(), fieldType, codePage, units, decimals, value, buffer, length,
                    false);
}

// ---- Variant to bytes ----------------------------------------------------------------------

void krVariantToBytes(const rtl::TFormatSettings& /*formatSettings*/, TkrFieldType fieldType,
                      uint16_t codePage, int32_t units, int32_t decimals, const rtl::Variant& value,
                      rtl::TBytes& bytes) {
  bytes.clear();
  // Null gives an empty list, which is how TkrSqlParamDesc represents it.
  if (value.IsNull()) return;
  size_t width = FixedWidth(fieldType, units);
  if (width > 0) {
    // The value is built in a separate buffer and moved over only on success, so bytes stays empty
    // when a conversion raises.
    rtl::TBytes out(width, 0);
    uint8_t* p = out.data();
    if (!CommonToNative(fieldType, codePage, value, p)) {
      switch (fieldType) {
        case krtByte:
        case krtWord16:
        case krtInt8:
        case krtInt16:
        case krtInt32:
        case krtWord32:
        case krtAutoInc:
        case krtRecRev: {
          // The value as an integer, checked against the type's range like the native form.
          int64_t v = value.AsInt64();
          // Must run before StoreInteger, whose casts would cut the value silently.
          CheckIntegerRange(fieldType, v);
          StoreInteger(fieldType, v, p);
          break;
        }
        case krtSingle:
        case krtDouble:
        case krtExtended:
          StoreFloat(fieldType, value.AsDouble(), p);
          break;
        case krtDate:
          rtl::PutValue<int32_t>(
              p, DayNumber(IsText(value) ? krVariantToDate(value) : value.AsDateTime()));
          break;
        case krtTime:
          rtl::PutValue<int32_t>(
              p, MSecsOfDay(IsText(value) ? krVariantToTime(value) : value.AsDateTime()));
          break;
        case krtDateTime:
          if (!IsText(value)) RefuseZeroTimestamp(value);
          rtl::PutValue<double>(
              p, StampMSecs(IsText(value) ? krVariantToDateTime(value) : value.AsDateTime()));
          break;
        case krtBCD:
          rtl::PutValue<int64_t>(p, krVariantToScaledBcd(value, units, decimals).value);
          break;
        case krtFmtBCD:
          krVariantToBcdField(value, units, decimals, p, out.size());
          break;
        default:
          NotConvertible(fieldType);
      }
    }
    bytes = std::move(out);
    return;
  }
  switch (fieldType) {
    case krtByteArray:
      // Other variants leave the list empty; there is no padding, since the list takes the size of
      // the array.
      if (IsByteArray(value)) bytes = rtl::VarByteArrayToBytes(value);
      break;
    case krtBlob:
      break;
    case krtNullString:
    case krtBlobMemo:
    case krtShortString: {
      std::string text;
      if (codePage == 0) {
        text = AnsiOf(value);
        // Trimmed as in TextToNative, so both forms hold the same text without its padding.
        if (decimals > 0) TrimTrailingBlanks(text);
      } else {
        rtl::WideString w = WideOf(value);
        if (decimals > 0) TrimTrailingBlanks(w);
        text = WideToBytes(w, codePage, ToBufferAction(fieldType));
      }
      if (fieldType == krtShortString) {
        // A ShortString has a single length byte, so longer text is refused; there is no
        // truncating mode here.
        if (text.size() > 255) TooWide(text.size(), 255);
        bytes.reserve(text.size() + 1);
        // The length goes in front and no terminator follows: "ab" becomes 2, "a", "b". The other
        // text types instead end with a zero byte.
        bytes.push_back(static_cast<uint8_t>(text.size()));
        bytes.insert(bytes.end(), text.begin(), text.end());
      } else {
        bytes.assign(text.begin(), text.end());
        bytes.push_back(0);
      }
      break;
    }
    case krtWideString:
    case krtBlobWideMemo: {
      rtl::WideString w = WideOf(value);
      if (decimals > 0) TrimTrailingBlanks(w);
      // Two bytes per unit plus a zero unit as terminator, so "ab" takes 6 bytes. The zeros are
      // set here and the loop overwrites all but the last two.
      bytes.assign(w.size() * 2 + 2, 0);
      for (size_t i = 0; i < w.size(); ++i) rtl::PutValue<char16_t>(bytes.data() + 2 * i, w[i]);
      break;
    }
    default:
      NotConvertible(fieldType);
  }
}

void krVariantToBytesLocal(TkrFieldType fieldType, uint16_t codePage, int32_t units,
                           int32_t decimals, const rtl::Variant& value, rtl::TBytes& bytes) {
  krVariantToBytes(LocalSettings(), fieldType, codePage, units, decimals, value, bytes);
}

}  // namespace kr
