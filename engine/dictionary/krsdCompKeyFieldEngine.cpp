/*
 * Builds and compares the key image of one field inside a composite key. The engine's constructor
 * copies what it needs from the key field and field descriptors, settles the code pages, and then
 * picks plain functions for comparing, partial comparing, sort prefixes and key building, so that
 * later calls need not look at the field type again. Those functions keep no state of their own
 * and read lengths, locale and pages from the engine passed to them. Value comparisons are picked
 * last, because they depend on both the key comparison and the build routine. A registry maps
 * engine names to classes, and krCreateKeyFieldEngine goes through it.
 */
#include "engine/dictionary/krsdCompKeyFieldEngine.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "engine/foundation/krllBCD.h"
#include "engine/foundation/krllNativeValues.h"
#include "platform/os/CodePages.h"
#include "platform/os/Collation.h"
#include "platform/rtl/ByteCoding.h"
#include "platform/rtl/Registry.h"
#include "platform/rtl/SysUtils.h"

namespace kr {

static_assert(std::endian::native == std::endian::little, "key images are read in place");

namespace {

constexpr const char* kUnit = "krsdCompKeyFieldEngine";
using E = TkrCompositeKeyFieldEngine;

// ---- Small helpers ---------------------------------------------------------------------

template <class T>
TkrCompareResult Three(T a, T b) {
  // Compares instead of subtracting, which could overflow for the smallest and largest integers.
  // Two values that are neither above nor below each other answer 0, so floating types must deal
  // with NaN before they come here.
  return a > b ? 1 : (a < b ? -1 : 0);
}

// Only a to z change; bytes from 128 up stay as they are, so comparisons without a locale still
// tell accented letters apart by case.
uint8_t UpAscii(uint8_t c) {
  return (c >= 'a' && c <= 'z') ? static_cast<uint8_t>(c - 32) : c;
}

bool IsStringType(TkrFieldType t) {
  return t == krtShortString || t == krtNullString || t == krtWideString;
}

// A text that fills the limit without a zero byte counts as limit bytes long, so the search never
// leaves the key or field.
size_t ByteLength(const uint8_t* s, size_t limit) {
  const void* z = std::memchr(s, 0, limit);
  return z ? static_cast<size_t>(static_cast<const uint8_t*>(z) - s) : limit;
}

// UTF-16 units stored little-endian at any alignment.
char16_t UnitAt(const uint8_t* s, size_t i) {
  return static_cast<char16_t>(rtl::GetU16(s + 2 * i));
}

size_t WideLength(const uint8_t* s, size_t limit) {
  size_t n = 0;
  while (n < limit && UnitAt(s, n) != 0) ++n;
  return n;
}

bool IsHighSurrogate(char16_t c) {
  return c >= 0xD800 && c <= 0xDBFF;
}

// Room for n units: the caller's buffer when it is large enough, else a buffer of the
// calling thread kept for the next call (one per slot, so that two texts compared at once
// never share one).
template <int Slot, class T>
T* Room(size_t n, T* own, size_t ownSize) {
  // Buffers are separate for each slot, element type and thread. What Room returns is not cleared
  // and may be overwritten or moved by the next call with the same slot. The comparisons by locale
  // use slots 0 to 3 and the scratch keys 10 and 11.
  if (n <= ownSize) return own;
  thread_local std::vector<T> room;
  if (room.size() < n) room.resize(n);
  return room.data();
}

constexpr size_t kInline = 256;

// ---- Text by locale --------------------------------------------------------------------

TkrCompareResult OsCompare(const E& e, std::u16string_view a, std::u16string_view b) {
  const int r = os::CompareStringW(e.Locale(), e.CompareFlags(), a, b);
  // CompareStringW answers 1, 2 or 3 for less, equal or greater and 0 for failure, so taking off 2
  // gives -1, 0 or 1.
  if (r == 0) krRaiseOSError("CompareStringW");
  return static_cast<TkrCompareResult>(r - 2);
}

// Widens n bytes of key text into out (room for n units); answers the units written.
size_t WidenKeyText(const E& e, const uint8_t* s, size_t n, char16_t* out, const char* action) {
  // An empty text has to leave here: MultiByteToWideChar also answers 0 when it fails, and the
  // check below would raise an error.
  if (n == 0) return 0;
  if (!e.KeyPageMultiByte()) {
    // On a single-byte page each byte is one unit, looked up in the table the constructor filled,
    // which spares a system call in every comparison.
    const auto& table = e.KeyPageTable();
    for (size_t i = 0; i < n; ++i) out[i] = table[s[i]];
    return n;
  }
  const int w = os::MultiByteToWideChar(e.KeyConversionPage(), 0,
                                        std::string_view(reinterpret_cast<const char*>(s), n),
                                        std::span<char16_t>(out, n));
  if (w == 0) krRaiseOSError(action);
  return static_cast<size_t>(w);
}

TkrCompareResult CompareAnsiByLocale(const E& e, const uint8_t* a, size_t na, const uint8_t* b,
                                     size_t nb, size_t cutUnits, const char* action) {
  char16_t ownA[kInline], ownB[kInline];
  char16_t* wa = Room<0>(na, ownA, kInline);
  char16_t* wb = Room<1>(nb, ownB, kInline);
  size_t la = WidenKeyText(e, a, na, wa, action);
  size_t lb = WidenKeyText(e, b, nb, wb, action);
  // The cut is applied after widening and so counts UTF-16 units, not bytes. SIZE_MAX leaves both
  // texts whole.
  la = std::min(la, cutUnits);
  lb = std::min(lb, cutUnits);
  return OsCompare(e, {wa, la}, {wb, lb});
}

TkrCompareResult CompareWideByLocale(const E& e, const uint8_t* a, size_t na, const uint8_t* b,
                                     size_t nb) {
  char16_t ownA[kInline], ownB[kInline];
  char16_t* wa = Room<2>(na, ownA, kInline);
  char16_t* wb = Room<3>(nb, ownB, kInline);
  // The copy aligns the text, which may start at any address in a key. It takes the stored
  // little-endian units as they are, which the assertion on the byte order at the top permits.
  if (na) std::memcpy(wa, a, 2 * na);
  if (nb) std::memcpy(wb, b, 2 * nb);
  return OsCompare(e, {wa, na}, {wb, nb});
}

// ---- Comparisons of key images (ascending) ---------------------------------------------

TkrCompareResult CmpBoolean(const E&, const uint8_t* a, const uint8_t* b) {
  // Any value but zero is true, so 1 and 255 are equal keys.
  return Three<int>(a[0] != 0, b[0] != 0);
}

template <class T>
TkrCompareResult CmpNumber(const E&, const uint8_t* a, const uint8_t* b) {
  return Three(rtl::GetValue<T>(a), rtl::GetValue<T>(b));
}

TkrCompareResult CmpSingle(const E&, const uint8_t* a, const uint8_t* b) {
  return krCompareSingle(rtl::GetValue<float>(a), rtl::GetValue<float>(b));
}

TkrCompareResult CmpDouble(const E&, const uint8_t* a, const uint8_t* b) {
  return krCompareDouble(rtl::GetValue<double>(a), rtl::GetValue<double>(b));
}

// NaN after every number and equal to NaN, as the other floating types.
TkrCompareResult CmpExtended(const E&, const uint8_t* a, const uint8_t* b) {
  const long double x = rtl::GetExtended(a), y = rtl::GetExtended(b);
  const bool nx = std::isnan(x), ny = std::isnan(y);
  if (nx || ny) return nx == ny ? 0 : (nx ? 1 : -1);
  return Three(x, y);
}

TkrCompareResult CmpFmtBcd(const E& e, const uint8_t* a, const uint8_t* b) {
  return Three(krBcdCompareStored(a, b, static_cast<size_t>(e.KeyLengthBytes())), 0);
}

TkrCompareResult CmpBytes(const E& e, const uint8_t* a, const uint8_t* b) {
  return krCompareBytes(a, b, static_cast<size_t>(e.KeyLengthBytes()));
}

TkrCompareResult CmpCharNoCase(const E&, const uint8_t* a, const uint8_t* b) {
  return Three(UpAscii(a[0]), UpAscii(b[0]));
}

TkrCompareResult CmpCharLocale(const E& e, const uint8_t* a, const uint8_t* b) {
  return CompareAnsiByLocale(e, a, 1, b, 1, SIZE_MAX, "CompareKey/MultiByteToWideChar");
}

TkrCompareResult CmpWideChar(const E& e, const uint8_t* a, const uint8_t* b) {
  return CompareWideByLocale(e, a, 1, b, 1);
}

// The longest text of a ShortString key: one byte holds the length.
size_t ShortRoom(const E& e) {
  return static_cast<size_t>(std::clamp(e.KeyLengthBytes() - 1, 0, 255));
}

// One byte is set aside for the closing zero: a key of 21 bytes holds 20 bytes of text, and a key
// of 0 or 1 byte holds none.
size_t NullRoom(const E& e) {
  return static_cast<size_t>(std::max(e.KeyLengthBytes() - 1, 0));
}

// The last unit is set aside for the closing zero: 22 key bytes are 11 units, of which 10 are
// text.
size_t WideRoom(const E& e) {
  return static_cast<size_t>(std::max(e.KeyLengthBytes() / 2 - 1, 0));
}

template <bool NoCase>
TkrCompareResult CmpShortBinary(const E& e, const uint8_t* a, const uint8_t* b) {
  const auto room = static_cast<uint8_t>(ShortRoom(e));
  return NoCase ? krCompareShortStringsNoCase(a, b, room) : krCompareShortStrings(a, b, room);
}

TkrCompareResult CmpShortLocale(const E& e, const uint8_t* a, const uint8_t* b) {
  const size_t room = ShortRoom(e);
  // A length byte above the room is cut to it, so the text read stays inside the key image.
  return CompareAnsiByLocale(e, a + 1, std::min<size_t>(a[0], room), b + 1,
                             std::min<size_t>(b[0], room), SIZE_MAX,
                             "CompareKey/MultiByteToWideChar");
}

// Zero-terminated texts of at most n bytes.
template <bool NoCase>
TkrCompareResult CompareNullBytes(const uint8_t* a, const uint8_t* b, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    uint8_t x = a[i], y = b[i];
    if (NoCase) {
      x = UpAscii(x);
      y = UpAscii(y);
    }
    if (x != y) return x > y ? 1 : -1;
    // Both texts end here. Bytes behind the zero must not count, since BuildNullCopy copies them
    // along with the text. A shorter text has already lost one line earlier, its zero being lower
    // than any other byte.
    if (x == 0) return 0;
  }
  return 0;
}

template <bool NoCase>
TkrCompareResult CmpNullBinary(const E& e, const uint8_t* a, const uint8_t* b) {
  return CompareNullBytes<NoCase>(a, b, NullRoom(e));
}

TkrCompareResult CmpNullLocale(const E& e, const uint8_t* a, const uint8_t* b) {
  const size_t room = NullRoom(e);
  return CompareAnsiByLocale(e, a, ByteLength(a, room), b, ByteLength(b, room), SIZE_MAX,
                             "CompareKey/MultiByteToWideChar");
}

TkrCompareResult CmpWide(const E& e, const uint8_t* a, const uint8_t* b) {
  const size_t room = WideRoom(e);
  return CompareWideByLocale(e, a, WideLength(a, room), b, WideLength(b, room));
}

// The 38-character text form of a stored GUID.
void GuidText(const uint8_t* g, char16_t* out) {
  static const char kHex[] = "0123456789ABCDEF";
  size_t k = 0;
  auto hex = [&](uint64_t v, int digits) {
    for (int i = digits - 1; i >= 0; --i)
      out[k++] = static_cast<char16_t>(kHex[(v >> (4 * i)) & 15]);
  };
  out[k++] = u'{';
  // The first three groups are stored as little-endian numbers and the rest as single bytes: the
  // stored bytes 33 22 11 00 begin the text with 00112233. The characters add up to 1 + 8 + 1 + 4
  // + 1 + 4 + 1 + 4 + 1 + 12 + 1 = 38.
  hex(rtl::GetValue<uint32_t>(g), 8);
  out[k++] = u'-';
  hex(rtl::GetValue<uint16_t>(g + 4), 4);
  out[k++] = u'-';
  hex(rtl::GetValue<uint16_t>(g + 6), 4);
  out[k++] = u'-';
  hex(g[8], 2);
  hex(g[9], 2);
  out[k++] = u'-';
  for (int i = 10; i < 16; ++i) hex(g[i], 2);
  out[k++] = u'}';
}

TkrCompareResult CmpGuidText(const E&, const uint8_t* a, const uint8_t* b) {
  char16_t ta[38], tb[38];
  GuidText(a, ta);
  GuidText(b, tb);
  const int r = os::CompareStringW(os::LOCALE_USER_DEFAULT, 0, {ta, 38}, {tb, 38});
  if (r == 0) krRaiseOSError("CompareStringW");
  return static_cast<TkrCompareResult>(r - 2);
}

template <TkrKeyFieldCompare F>
TkrCompareResult Descend(const E& e, const uint8_t* a, const uint8_t* b) {
  // The function is a template argument, so each comparison gets its own descending form with the
  // same signature and no second pointer to follow.
  return static_cast<TkrCompareResult>(-F(e, a, b));
}

template <TkrKeyFieldCompare F>
TkrKeyFieldCompare Directed(bool descending) {
  return descending ? &Descend<F> : F;
}

// ---- Sort prefixes of key images -------------------------------------------------------

template <class T>
TkrKeySortPrefix PrefixNumber(const E&, const uint8_t* key) {
  const T value = rtl::GetValue<T>(key);
  // Turning the sign bit over makes unsigned order agree with signed order: -1 becomes
  // 7FFFFFFFFFFFFFFF, 0 becomes 8000000000000000 and 1 becomes 8000000000000001 (hexadecimal). The
  // low word stays 0, as the high word holds the whole number.
  if constexpr (std::is_signed_v<T>)
    return {static_cast<uint64_t>(static_cast<int64_t>(value)) ^ (uint64_t{1} << 63), 0};
  else
    return {static_cast<uint64_t>(value), 0};
}

uint64_t BigEndianWord(const uint8_t* bytes) {
  uint64_t word = 0;
  std::memcpy(&word, bytes, 8);
  // The first byte of the text must become the highest of the number, so that comparing two
  // numbers gives the same answer as comparing the bytes from the left.
  if constexpr (std::endian::native == std::endian::little) word = __builtin_bswap64(word);
  return word;
}

// The word with only its first Bytes bytes (from the highest) kept, the others zero.
uint64_t LeadingBytes(uint64_t word, size_t bytes) {
  if (bytes >= 8) return word;
  // Zero bytes are handled apart, because shifting a 64-bit number by 64 is undefined. For 3 bytes
  // the shift is 64 - 24 = 40, which keeps the top three.
  return bytes == 0 ? 0 : word & (~uint64_t{0} << (64 - 8 * bytes));
}

// The first 16 bytes of a text as two big-endian numbers, zeros past its end: a text that
// begins another one gets a pair no higher than the other's. Room is how many bytes may be
// read at Text (at least Length): with 16 or more, the words are read whole and cut.
TkrKeySortPrefix PrefixOfBytes(const uint8_t* text, size_t length, size_t room) {
  // Reading 16 bytes may go past the text but not past the room, and the cut then clears what lay
  // behind the text: for length 10 the first word stays whole and the second keeps 2 bytes. Equal
  // pairs do not prove equal texts, since a difference may come after byte 16 or be a zero byte at
  // the end of one of them; only a full comparison settles that.
  if (room >= 16)
    return {LeadingBytes(BigEndianWord(text), length),
            LeadingBytes(BigEndianWord(text + 8), length > 8 ? length - 8 : 0)};
  uint8_t bytes[16] = {};
  std::memcpy(bytes, text, std::min<size_t>(length, sizeof bytes));
  return {BigEndianWord(bytes), BigEndianWord(bytes + 8)};
}

TkrKeySortPrefix PrefixShortBinary(const E& e, const uint8_t* key) {
  const size_t room = ShortRoom(e);
  return PrefixOfBytes(key + 1, std::min<size_t>(key[0], room), room);
}

TkrKeySortPrefix PrefixNullBinary(const E& e, const uint8_t* key) {
  const size_t room = NullRoom(e);
  return PrefixOfBytes(key, ByteLength(key, room), room);
}

template <TkrKeyFieldSortPrefix F>
TkrKeySortPrefix DescendPrefix(const E& e, const uint8_t* key) {
  const TkrKeySortPrefix p = F(e, key);
  // Complementing both words turns their order round, as negating the result does for the full
  // comparison. The two must always be chosen with the same direction, or prefix and key would
  // disagree.
  return {~p.high, ~p.low};
}

template <TkrKeyFieldSortPrefix F>
TkrKeyFieldSortPrefix DirectedPrefix(bool descending) {
  return descending ? &DescendPrefix<F> : F;
}

// ---- Partial comparisons ---------------------------------------------------------------

// The partial length with the sentinels replaced by the lengths of the values.
int64_t Resolve(int32_t length, size_t lengthA, size_t lengthB) {
  // The two sentinels are tested first, before the value is treated as a count. A negative length
  // then becomes 0, which leaves nothing to compare, so that all texts match.
  if (length == krPartialLengthOfSecond) return static_cast<int64_t>(lengthB);
  if (length == krPartialLengthOfFirst) return static_cast<int64_t>(lengthA);
  return std::max<int32_t>(length, 0);
}

size_t Cut(int64_t length, size_t room) {
  return static_cast<size_t>(std::min<int64_t>(length, static_cast<int64_t>(room)));
}

TkrCompareResult PartBytes(const E& e, const uint8_t* a, const uint8_t* b, int32_t length) {
  const auto klb = static_cast<size_t>(e.KeyLengthBytes());
  // A byte array has no length of its own, so either sentinel stands for the whole key.
  return krCompareBytes(a, b, Cut(Resolve(length, klb, klb), klb));
}

template <bool NoCase>
TkrCompareResult PartShortBinary(const E& e, const uint8_t* a, const uint8_t* b, int32_t length) {
  const auto n = static_cast<uint8_t>(Cut(Resolve(length, a[0], b[0]), ShortRoom(e)));
  return NoCase ? krCompareShortStringsNoCase(a, b, n) : krCompareShortStrings(a, b, n);
}

template <bool NoCase>
TkrCompareResult PartNullBinary(const E& e, const uint8_t* a, const uint8_t* b, int32_t length) {
  const size_t room = NullRoom(e);
  // With the length of the second text, b acts as a search prefix: for a = SMITHSON and b = SMITH,
  // n is 5 and the answer is 0. With the length of the first, n is 8, and a is greater because its
  // sixth byte meets the zero of b.
  const size_t n = Cut(Resolve(length, ByteLength(a, room), ByteLength(b, room)), room);
  return CompareNullBytes<NoCase>(a, b, n);
}

// 8-bit text by locale: both texts cut to the partial length; on a multi-byte key code
// page the cut is made in characters after widening.
template <bool Short, bool Desc>
TkrCompareResult PartAnsiLocale(const E& e, const uint8_t* a, const uint8_t* b, int32_t length) {
  const uint8_t* ta = Short ? a + 1 : a;
  const uint8_t* tb = Short ? b + 1 : b;
  const size_t room = Short ? ShortRoom(e) : NullRoom(e);
  const size_t na = Short ? std::min<size_t>(a[0], room) : ByteLength(a, room);
  const size_t nb = Short ? std::min<size_t>(b[0], room) : ByteLength(b, room);
  const int64_t n = Resolve(length, na, nb);
  TkrCompareResult r;
  // On a single-byte page a byte is a character, so the cut can be made before widening and less
  // text is converted.
  if (!e.KeyPageMultiByte()) {
    r = CompareAnsiByLocale(e, ta, Cut(n, na), tb, Cut(n, nb), SIZE_MAX, "");
  } else {
    const char* action =
        Short ? (Desc ? "DescendShortAnsiStrPartialCompareKeyMBCS/MultiByteToWideChar"
                      : "ShortAnsiStrPartialCompareKeyMBCS/MultiByteToWideChar")
              : (Desc ? "DescendNullAnsiStrPartialCompareKeyMBCS/MultiByteToWideChar"
                      : "NullAnsiStrPartialCompareKeyMBCS/MultiByteToWideChar");
    r = CompareAnsiByLocale(e, ta, na, tb, nb, static_cast<size_t>(n), action);
  }
  // The direction is a template parameter here and not added by DescendPart, because the action
  // named in an error also depends on it.
  return Desc ? static_cast<TkrCompareResult>(-r) : r;
}

TkrCompareResult PartWide(const E& e, const uint8_t* a, const uint8_t* b, int32_t length) {
  const size_t room = WideRoom(e);
  const size_t na = WideLength(a, room), nb = WideLength(b, room);
  const int64_t n = Resolve(length, na, nb);
  return CompareWideByLocale(e, a, Cut(n, na), b, Cut(n, nb));
}

template <TkrKeyFieldPartialCompare F>
TkrCompareResult DescendPart(const E& e, const uint8_t* a, const uint8_t* b, int32_t length) {
  return static_cast<TkrCompareResult>(-F(e, a, b, length));
}

template <TkrKeyFieldPartialCompare F>
TkrKeyFieldPartialCompare DirectedPart(bool descending) {
  return descending ? &DescendPart<F> : F;
}

// ---- Comparisons of field values through their keys ------------------------------------

// A zeroed scratch key of the engine's key size.
template <int Slot>
uint8_t* ScratchKey(const E& e, uint8_t* own) {
  const auto n = static_cast<size_t>(e.KeyLengthBytes());
  uint8_t* key = Room<Slot>(n, own, kInline);
  // Build routines write only the bytes they need and leave the rest of the key alone. Without the
  // clearing, comparisons that take in the whole key length would see what an earlier value left
  // in the thread's buffer.
  std::memset(key, 0, n);
  return key;
}

// Compares two field values by what their keys would be, so that values and index entries agree on
// order. With a key of 3 characters, ABCD and ABCE both become ABC and answer 0. The scratch slots
// differ, as both keys must exist at once.
TkrCompareResult CompareByBuilding(const E& e, const uint8_t* a, const uint8_t* b) {
  uint8_t ownA[kInline], ownB[kInline];
  uint8_t* ka = ScratchKey<10>(e, ownA);
  uint8_t* kb = ScratchKey<11>(e, ownB);
  e.BuildKey(a, ka);
  e.BuildKey(b, kb);
  return e.CompareKey(ka, kb);
}

TkrCompareResult PartialCompareByBuilding(const E& e, const uint8_t* a, const uint8_t* b,
                                          int32_t length) {
  uint8_t ownA[kInline], ownB[kInline];
  uint8_t* ka = ScratchKey<10>(e, ownA);
  uint8_t* kb = ScratchKey<11>(e, ownB);
  e.BuildKey(a, ka);
  e.BuildKey(b, kb);
  return e.PartialCompareKey(ka, kb, length);
}

// ---- Key builds ------------------------------------------------------------------------

void BuildCopy(const E& e, const uint8_t* value, uint8_t* key) {
  // The copy length starts as the smaller of key and field length, so neither is overrun. When the
  // key is longer than the field, the bytes behind the copy are not written and keep what the
  // caller put there.
  std::memcpy(key, value, static_cast<size_t>(e.CopyLength()));
}

void BuildShortCopy(const E& e, const uint8_t* value, uint8_t* key) {
  // One byte of the copy length is for the length byte: with a copy length of 11, a value of 15
  // characters is stored as 10, and its length byte says 10.
  const uint8_t n =
      std::min<uint8_t>(value[0], static_cast<uint8_t>(std::clamp(e.CopyLength() - 1, 0, 255)));
  key[0] = n;
  std::memcpy(key + 1, value + 1, n);
}

void BuildNullCopy(const E& e, const uint8_t* value, uint8_t* key) {
  const auto n = static_cast<size_t>(e.CopyLength());
  if (n == 0) return;
  std::memcpy(key, value, n);
  // A value that fills the copy length has no zero within it, so the last byte is given up to end
  // the text.
  key[n - 1] = 0;
}

void BuildWideCopy(const E& e, const uint8_t* value, uint8_t* key) {
  // An odd length is rounded down to whole units. The last unit copied is then overwritten by the
  // closing zero.
  const auto n = static_cast<size_t>(e.CopyLength()) & ~static_cast<size_t>(1);
  if (n < 2) return;
  std::memcpy(key, value, n);
  key[n - 2] = 0;
  key[n - 1] = 0;
}

// Widens text of a code page; raises the OS error with the action on failure.
void Widen(uint32_t page, const uint8_t* s, size_t n, std::u16string& out, const char* action) {
  out.clear();
  if (n == 0) return;
  const std::string_view text(reinterpret_cast<const char*>(s), n);
  // The first call only measures. The second must write exactly that many units, and a different
  // count is treated as a failure.
  const int w = os::MultiByteToWideChar(page, 0, text, {});
  if (w == 0) krRaiseOSError(action);
  out.resize(static_cast<size_t>(w));
  if (os::MultiByteToWideChar(page, 0, text, out) != w) krRaiseOSError(action);
}

// The first count units of text, one fewer when that would split a surrogate pair.
size_t WholeCharacters(std::u16string_view text, size_t count) {
  count = std::min(count, text.size());
  if (count > 0 && IsHighSurrogate(text[count - 1])) --count;
  return count;
}

// Narrows text into at most room bytes of out. Characters that do not fit are left off
// whole, so that no character is split; answers the bytes written.
size_t NarrowInto(uint32_t page, std::u16string_view text, uint8_t* out, size_t room,
                  const char* action) {
  size_t count = text.size();
  while (count > 0) {
    const std::u16string_view part = text.substr(0, count);
    const int need = os::WideCharToMultiByte(page, 0, part, {});
    if (need == 0) krRaiseOSError(action);
    // Each round measures the text again and drops one character from its end until it fits. In
    // UTF-8 with 4 bytes of room, a text of one 1-byte and two 2-byte characters needs 5; without
    // the last one it needs 3 and is written.
    if (static_cast<size_t>(need) <= room) {
      if (os::WideCharToMultiByte(page, 0, part,
                                  std::span<char>(reinterpret_cast<char*>(out), room)) != need)
        krRaiseOSError(action);
      return static_cast<size_t>(need);
    }
    // Count gets smaller in each round, so the loop ends; if not even one character fits, the
    // answer is 0 and the key text is empty.
    count = WholeCharacters(text, count - 1);
  }
  return 0;
}

// Text through wide characters, cut after KeyLengthChars characters, into the key's code
// page (Convert) or back into the storage code page (Truncate).
template <bool Convert>
size_t RecodeKeyText(const E& e, const uint8_t* text, size_t n, uint8_t* out, size_t room,
                     const char* actionWiden, const char* actionNarrow) {
  if (n == 0 || room == 0) return 0;
  std::u16string wide;
  Widen(e.StorageConversionPage(), text, n, wide, actionWiden);
  // The limit counts UTF-16 units, so a pair of surrogates takes two. A negative length is raised
  // to 0 before the cast, which would otherwise turn it into a huge number and switch the cut off.
  const size_t keep = WholeCharacters(wide, static_cast<size_t>(std::max(e.KeyLengthChars(), 0)));
  const uint32_t page = Convert ? e.KeyConversionPage() : e.StorageConversionPage();
  return NarrowInto(page, std::u16string_view(wide).substr(0, keep), out, room, actionNarrow);
}

template <bool Convert>
void BuildShortRecoded(const E& e, const uint8_t* value, uint8_t* key) {
  // The length byte is not relied on beyond the field: a field of 21 bytes yields at most 20 bytes
  // of text.
  const size_t n =
      std::min<size_t>(value[0], static_cast<size_t>(std::max(e.FieldLength() - 1, 0)));
  // ShortRoom is at most 255, so the count written fits the length byte.
  key[0] = static_cast<uint8_t>(
      RecodeKeyText<Convert>(e, value + 1, n, key + 1, ShortRoom(e),
                             Convert ? "ShortStrBuildKeyConvert/MultiByteToWideChar"
                                     : "ShortStrBuildKeyTruncate/MultiByteToWideChar",
                             Convert ? "ShortStrBuildKeyConvert/WideCharToMultiByte"
                                     : "ShortStrBuildKeyTruncate/WideCharToMultiByte"));
}

template <bool Convert>
void BuildNullRecoded(const E& e, const uint8_t* value, uint8_t* key) {
  if (e.KeyLengthBytes() <= 0) return;
  const size_t n = ByteLength(value, static_cast<size_t>(e.FieldLength()));
  const size_t written =
      RecodeKeyText<Convert>(e, value, n, key, NullRoom(e),
                             Convert ? "NullStrBuildKeyConvert/MultiByteToWideChar"
                                     : "NullStrBuildKeyTruncate/MultiByteToWideChar",
                             Convert ? "NullStrBuildKeyConvert/WideCharToMultiByte"
                                     : "NullStrBuildKeyTruncate/WideCharToMultiByte");
  // NullRoom leaves out one byte of the key, so this index is inside the key even when the text
  // fills its room. That is also why a key without any bytes returns at the start.
  key[written] = 0;
}

bool IsDigit(char16_t c) {
  return c >= u'0' && c <= u'9';
}

void BuildShortDigits(const E& e, const uint8_t* value, uint8_t* key) {
  const size_t n =
      std::min<size_t>(value[0], static_cast<size_t>(std::max(e.FieldLength() - 1, 0)));
  const size_t room = ShortRoom(e);
  size_t count = 0;
  // Only the digits 0 to 9 are kept, in their order: "+49 (30) 12-34" gives the key 49301234.
  // Values that differ only in punctuation thus share a key, and a value without digits gives an
  // empty one. Digits beyond the room are dropped from the end.
  for (size_t i = 0; i < n && count < room; ++i)
    if (IsDigit(value[1 + i])) key[1 + count++] = value[1 + i];
  key[0] = static_cast<uint8_t>(count);
}

void BuildNullDigits(const E& e, const uint8_t* value, uint8_t* key) {
  if (e.KeyLengthBytes() <= 0) return;
  const size_t n = ByteLength(value, static_cast<size_t>(e.FieldLength()));
  const size_t room = NullRoom(e);
  size_t count = 0;
  for (size_t i = 0; i < n && count < room; ++i)
    if (IsDigit(value[i])) key[count++] = value[i];
  key[count] = 0;
}

void BuildWideDigits(const E& e, const uint8_t* value, uint8_t* key) {
  if (e.KeyLengthBytes() < 2) return;
  // The field length is in bytes and the limit in units, hence the division by 2.
  const size_t n = WideLength(value, static_cast<size_t>(e.FieldLength() / 2));
  const size_t room = WideRoom(e);
  size_t count = 0;
  for (size_t i = 0; i < n && count < room; ++i) {
    const char16_t c = UnitAt(value, i);
    if (!IsDigit(c)) continue;
    // A digit from 0 to 9 fits the low byte, so the high byte is zero.
    key[2 * count] = static_cast<uint8_t>(c);
    key[2 * count + 1] = 0;
    ++count;
  }
  key[2 * count] = 0;
  key[2 * count + 1] = 0;
}

void KeyToVariant(const E& e, const uint8_t* key, rtl::Variant& value) {
  // The text is read in the key's page, not the storage page, since a recoded key no longer holds
  // the field's own bytes.
  krNativeToVariant(e.Type(), e.KeyConversionPage(), e.Units(), e.Decimals(), key,
                    static_cast<size_t>(e.KeyLengthBytes()), value);
}

// ---- Code pages ------------------------------------------------------------------------

uint32_t ConversionPage(uint16_t page) {
  // Page 0 means that none was set and is replaced by the default page, so system calls get a
  // definite page.
  return page != 0 ? page : gkrDefaultCodePage();
}

bool IsMultiByte(uint32_t page) {
  os::CPINFO info;
  if (!os::GetCPInfo(page, info)) krRaiseOSError("GetCPInfo");
  return info.MaxCharSize > 1;
}

// ---- The registry ----------------------------------------------------------------------

rtl::TNameRegistry<TkrCompositeKeyFieldEngineClass>& KeyFieldEngines() {
  // Created on first use, so a registration made during start-up cannot come before the registry
  // exists.
  static rtl::TNameRegistry<TkrCompositeKeyFieldEngineClass> registry;
  return registry;
}

TkrCompositeKeyFieldEngineClass ClassFor(const TkrKeyFieldDescriptor* keyField) {
  RTL_ASSERT(kUnit, keyField != nullptr);
  const std::string& name = keyField->KeyFieldEngineName();
  TkrCompositeKeyFieldEngineClass cls = KeyFieldEngines().Find(name);
  // A class without a create function is treated like an unknown name, as no engine could be made
  // from it.
  if (!cls || !cls->create)
    throw EkrCompositeKeyFieldEngineException(
        krErrUnknownEngine,
        rtl::Format("CompositeKeyFieldEngine \"%s\" is not registered", {name}));
  return cls;
}

}  // namespace

// ---- TkrCompositeKeyFieldEngine ----------------------------------------------------------

TkrCompositeKeyFieldEngine::TkrCompositeKeyFieldEngine(const TkrKeyFieldDescriptor* keyField) {
  RTL_ASSERT(kUnit, keyField != nullptr);
  const TkrFieldDescriptor* field = keyField->GetField();
  // The key field may name a field number the table does not have; everything below reads the
  // field, so this has to stop here.
  if (!field)
    throw EkrCompositeKeyFieldEngineException(
        krErrInvalidDescriptorNumber,
        rtl::Format("Invalid field number: %d", {keyField->FieldNumber()}));
  fieldType_ = field->fdType();
  decimals_ = field->fdDecPl();
  fieldLength_ = field->fdLength();
  fieldOffset_ = field->fdOffset();
  fieldIndex_ = field->fdNumber();
  keyLengthChars_ = keyField->GetKeyLengthChars();
  keyLengthBytes_ = keyField->GetKeyFieldLength();
  // A first value only: ChooseBuildKey lowers it when a text key keeps fewer characters than the
  // field.
  copyLength_ = std::min(keyLengthBytes_, fieldLength_);
  fieldUnits_ = field->fdUnits();
  // A text key is converted to a Variant by its own character count, which may be smaller than the
  // field's.
  units_ = IsStringType(fieldType_) ? keyLengthChars_ : fieldUnits_;
  storageCodePage_ = field->GetStorageCodePage();
  descending_ = !keyField->Ascending();

  switch (keyField->NullBehaviour()) {
    case nbTop:
      break;
    case nbBottom:
      nullsLast_ = true;
      break;
    case nbAsAscend:
      // Null counts as the lowest value here, so it comes first in an ascending key and last in a
      // descending one.
      nullsLast_ = descending_;
      break;
    case nbFilterNull:
      skipWhenNull_ = true;
      break;
    case nbFilterNonNull:
      skipWhenNotNull_ = true;
      break;
  }

  // Ignoring case can only be asked for by a text key field; without one the flag keeps its
  // default.
  if (const auto* text = dynamic_cast<const TkrTextKeyFieldDescriptor*>(keyField)) {
    textKeyField_ = true;
    ignoreCase_ = text->IgnoreCase();
  }
  if (ignoreCase_) compareFlags_ |= os::NORM_IGNORECASE;
  localeDescriptor_ = keyField->GetLocaleDescriptor();
  if (localeDescriptor_) {
    locale_ = static_cast<os::LCID>(localeDescriptor_->Locale());
    // Added to the flags, not assigned, so that the flag for ignoring case set above survives.
    compareFlags_ |= localeDescriptor_->GetCompareFlags();
    keyCodePage_ = localeDescriptor_->GetStorageCodePage();
  }

  // Text keys are recoded into the key's code page when both pages are set and differ;
  // otherwise key text stays in the storage code page.
  const bool ansiText =
      fieldType_ == krtChar || fieldType_ == krtShortString || fieldType_ == krtNullString;
  // A single character is never recoded and stays in the storage page. For texts, storage page
  // 1252 with key page 1250 recodes, while a key page of 0 or equal pages do not.
  recode_ = fieldType_ != krtChar && ansiText && storageCodePage_ != 0 && keyCodePage_ != 0 &&
            storageCodePage_ != keyCodePage_;
  storageConversionPage_ = ConversionPage(storageCodePage_);
  keyConversionPage_ = recode_ ? ConversionPage(keyCodePage_) : storageConversionPage_;
  if (ansiText) {
    // The two answers serve different steps: the storage page decides how a value may be
    // shortened, the key page how key text is widened for comparing.
    storagePageMultiByte_ = IsMultiByte(storageConversionPage_);
    keyPageMultiByte_ = IsMultiByte(keyConversionPage_);
    if (!keyPageMultiByte_) {
      for (int i = 1; i < 256; ++i) {
        const char c = static_cast<char>(i);
        char16_t w = 0;
        if (os::MultiByteToWideChar(keyConversionPage_, 0, std::string_view(&c, 1),
                                    std::span<char16_t>(&w, 1)) != 1)
          krRaiseOSError("MultiByteToWideChar");
        keyPageTable_[static_cast<size_t>(i)] = w;
      }
    }
  }

  // The order matters: ChooseValueCompare reads the key comparisons and keyIsValue_, which the two
  // calls before it set. ChooseBuildKey in turn needs the page flags from above.
  ChooseCompare();
  ChooseBuildKey();
  ChooseValueCompare();
  toVariant_ = &KeyToVariant;
}

// The base engine asks nothing more of a descriptor than its constructor checks.
void TkrCompositeKeyFieldEngine::CheckDescriptor(const TkrKeyFieldDescriptor*) {}

// Besides the comparison, which every supported type gets, two routines may stay null. A partial
// comparison is set for byte arrays and the three string types. A sort prefix is set only where
// two unsigned words can reproduce the order: for integers stored as such and for 8-bit text
// compared by its bytes. Where a locale, ignored case, floating point or FmtBCD decides, there is
// no prefix, since the words could contradict the full comparison.
void TkrCompositeKeyFieldEngine::ChooseCompare() {
  const bool d = descending_;
  // Without a locale, 8-bit text is compared by its bytes; the flags for the collation service
  // then play no part, only ignoreCase_.
  const bool byLocale = locale_ != 0;
  TkrKeyFieldCompare cmp = nullptr;
  TkrKeyFieldPartialCompare part = nullptr;
  TkrKeyFieldSortPrefix prefix = nullptr;
  bool usesCollation = false;
  switch (fieldType_) {
    case krtBoolean:
      cmp = Directed<&CmpBoolean>(d);
      break;
    case krtChar:
      if (byLocale) {
        cmp = Directed<&CmpCharLocale>(d);
        usesCollation = true;
      } else if (ignoreCase_) {
        cmp = Directed<&CmpCharNoCase>(d);
      } else {
        cmp = Directed<&CmpNumber<uint8_t>>(d);
        prefix = DirectedPrefix<&PrefixNumber<uint8_t>>(d);
      }
      break;
    // Wide characters go to the collation service even when the locale is 0, unlike 8-bit ones.
    case krtWideChar:
      cmp = Directed<&CmpWideChar>(d);
      usesCollation = true;
      break;
    case krtByte:
      cmp = Directed<&CmpNumber<uint8_t>>(d);
      prefix = DirectedPrefix<&PrefixNumber<uint8_t>>(d);
      break;
    case krtWord16:
      cmp = Directed<&CmpNumber<uint16_t>>(d);
      prefix = DirectedPrefix<&PrefixNumber<uint16_t>>(d);
      break;
    case krtWord32:
    case krtAutoInc:
    case krtRecRev:
      cmp = Directed<&CmpNumber<uint32_t>>(d);
      prefix = DirectedPrefix<&PrefixNumber<uint32_t>>(d);
      break;
    case krtInt8:
      cmp = Directed<&CmpNumber<int8_t>>(d);
      prefix = DirectedPrefix<&PrefixNumber<int8_t>>(d);
      break;
    case krtInt16:
      cmp = Directed<&CmpNumber<int16_t>>(d);
      prefix = DirectedPrefix<&PrefixNumber<int16_t>>(d);
      break;
    case krtInt32:
    case krtDate:
    case krtTime:
      cmp = Directed<&CmpNumber<int32_t>>(d);
      prefix = DirectedPrefix<&PrefixNumber<int32_t>>(d);
      break;
    // These three are compared and prefixed by their stored 64-bit integer, without any
    // conversion.
    case krtInt64:
    case krtCurrency:
    case krtBCD:
      cmp = Directed<&CmpNumber<int64_t>>(d);
      prefix = DirectedPrefix<&PrefixNumber<int64_t>>(d);
      break;
    // Floating types get no prefix: the bit patterns of negative numbers run the other way, and
    // NaN has a place of its own in the order.
    case krtSingle:
      cmp = Directed<&CmpSingle>(d);
      break;
    case krtDouble:
    case krtDateTime:
    case krtInterval:
      cmp = Directed<&CmpDouble>(d);
      break;
    case krtExtended:
      cmp = Directed<&CmpExtended>(d);
      break;
    case krtFmtBCD:
      cmp = Directed<&CmpFmtBcd>(d);
      break;
    case krtByteArray:
      cmp = Directed<&CmpBytes>(d);
      part = DirectedPart<&PartBytes>(d);
      break;
    case krtShortString:
      if (byLocale) {
        cmp = Directed<&CmpShortLocale>(d);
        part = d ? &PartAnsiLocale<true, true> : &PartAnsiLocale<true, false>;
        usesCollation = true;
      } else if (ignoreCase_) {
        cmp = Directed<&CmpShortBinary<true>>(d);
        part = DirectedPart<&PartShortBinary<true>>(d);
      } else {
        cmp = Directed<&CmpShortBinary<false>>(d);
        prefix = DirectedPrefix<&PrefixShortBinary>(d);
        part = DirectedPart<&PartShortBinary<false>>(d);
      }
      break;
    case krtNullString:
      if (byLocale) {
        cmp = Directed<&CmpNullLocale>(d);
        part = d ? &PartAnsiLocale<false, true> : &PartAnsiLocale<false, false>;
        usesCollation = true;
      } else if (ignoreCase_) {
        cmp = Directed<&CmpNullBinary<true>>(d);
        part = DirectedPart<&PartNullBinary<true>>(d);
      } else {
        cmp = Directed<&CmpNullBinary<false>>(d);
        prefix = DirectedPrefix<&PrefixNullBinary>(d);
        part = DirectedPart<&PartNullBinary<false>>(d);
      }
      break;
    case krtWideString:
      cmp = Directed<&CmpWide>(d);
      part = DirectedPart<&PartWide>(d);
      usesCollation = true;
      break;
    case krtGuid:
      // The two orders differ: the raw bytes of the first three groups are little-endian, so byte
      // order starts with their lowest byte and text order with their highest.
      cmp = textKeyField_ ? Directed<&CmpGuidText>(d) : Directed<&CmpBytes>(d);
      break;
    default:
      throw EkrCompositeKeyFieldEngineException(krErrCapabilityNotSupported);
  }
  // A locale or flags the collation service refuses fail here, not in the middle of an
  // index operation.
  if (usesCollation && os::CompareStringW(locale_, compareFlags_, u"a", u"a") == 0)
    krRaiseOSError("CompareStringW");
  compareKey_ = cmp;
  partialCompareKey_ = part;
  sortPrefix_ = prefix;
}

void TkrCompositeKeyFieldEngine::ChooseBuildKey() {
  // Compares characters with the field's units, not bytes, so a key that is longer in bytes but
  // holds fewer characters still counts as shortened.
  const bool shortened = keyLengthChars_ < fieldUnits_;
  keyIsValue_ = true;
  switch (fieldType_) {
    case krtShortString:
    case krtNullString: {
      const bool isShort = fieldType_ == krtShortString;
      if (recode_) {
        buildKey_ = isShort ? &BuildShortRecoded<true> : &BuildNullRecoded<true>;
        keyIsValue_ = false;
      } else if (shortened) {
        // On a multi-byte page a count of characters says nothing about bytes, so shortening goes
        // through wide text and back. On a single-byte page a plain copy will do.
        if (storagePageMultiByte_) {
          buildKey_ = isShort ? &BuildShortRecoded<false> : &BuildNullRecoded<false>;
        } else {
          // One byte more than the characters, for the length byte or the closing zero: a key of 5
          // characters copies 6 bytes.
          copyLength_ = keyLengthChars_ + 1;
          buildKey_ = isShort ? &BuildShortCopy : &BuildNullCopy;
        }
        keyIsValue_ = false;
      } else {
        // The whole text is copied, so the key is still the value and keyIsValue_ stays true.
        buildKey_ = isShort ? &BuildShortCopy : &BuildNullCopy;
      }
      break;
    }
    case krtWideString:
      buildKey_ = &BuildWideCopy;
      if (shortened) {
        // Two bytes for each character and two for the closing zero: 5 characters take 12 bytes.
        copyLength_ = 2 * keyLengthChars_ + 2;
        keyIsValue_ = false;
      }
      break;
    default:
      buildKey_ = &BuildCopy;
      break;
  }
}

void TkrCompositeKeyFieldEngine::ChooseValueCompare() {
  // Both conditions are needed. The key comparisons take their limits from the key length, so they
  // may read a field value directly only if it has the key's form and the same length.
  if (keyIsValue_ && keyLengthBytes_ == fieldLength_) {
    compareValue_ = compareKey_;
    partialCompareValue_ = partialCompareKey_;
  } else {
    compareValue_ = &CompareByBuilding;
    // A type without partial comparison of keys has none for values either, and the pointer stays
    // null.
    partialCompareValue_ = partialCompareKey_ ? &PartialCompareByBuilding : nullptr;
  }
}

// For the constructors of derived engines. The value comparisons chosen by the base constructor
// rest on its own build routine, so they must be chosen again; otherwise values would be compared
// directly although their keys now differ from them.
void TkrCompositeKeyFieldEngine::SetBuildKey(TkrKeyFieldBuildKey routine, bool keyIsValue) {
  buildKey_ = routine;
  keyIsValue_ = keyIsValue;
  ChooseValueCompare();
}

// ---- TkrNumbersOnlyCKFE -------------------------------------------------------------------

TkrNumbersOnlyCKFE::TkrNumbersOnlyCKFE(const TkrKeyFieldDescriptor* keyField)
    : TkrCompositeKeyFieldEngine(keyField) {
  // The base constructor has already chosen comparisons and prefixes by field type, and these stay
  // in force; only the way a key is made changes.
  switch (Type()) {
    case krtShortString:
      SetBuildKey(&BuildShortDigits, false);
      break;
    case krtNullString:
      SetBuildKey(&BuildNullDigits, false);
      break;
    case krtWideString:
      SetBuildKey(&BuildWideDigits, false);
      break;
    default:
      // Other types keep the routine they have, but their values are now compared by building
      // keys.
      SetBuildKey(BuildKeyRoutine(), false);
      break;
  }
}

// ---- The registry ------------------------------------------------------------------------

void krRegisterKeyFieldEngine(TkrCompositeKeyFieldEngineClass cls, std::string_view name) {
  RTL_ASSERT(kUnit, cls != nullptr);
  KeyFieldEngines().Add(name, cls);
}

// Entries of derived classes go too, since the test is for inheritance and not for the same class.
void krUnregisterKeyFieldEngine(TkrCompositeKeyFieldEngineClass cls) {
  for (const auto& entry : KeyFieldEngines().Entries())
    if (entry.value->InheritsFrom(cls)) KeyFieldEngines().Remove(entry.name);
}

TkrCompositeKeyFieldEngineClass krFindKeyFieldEngine(std::string_view name) {
  return KeyFieldEngines().Find(name);
}

// An unknown engine name raises an exception here; null is not returned for it.
TkrCompositeKeyFieldEngine* krCreateKeyFieldEngine(const TkrKeyFieldDescriptor* keyField) {
  return ClassFor(keyField)->create(keyField);
}

// Runs the class's own check without creating an engine, but an unregistered name raises just as
// in krCreateKeyFieldEngine.
void krCheckKeyFieldDescriptor(const TkrKeyFieldDescriptor* keyField) {
  ClassFor(keyField)->checkDescriptor(keyField);
}

// Has to run before the first engine is created or descriptor checked, because ClassFor raises for
// a name it does not find.
void krsdCompKeyFieldEngine_Initialize() {
  krRegisterKeyFieldEngine(TkrCompositeKeyFieldEngine::StaticClassInfo(), "");
  krRegisterKeyFieldEngine(TkrNumbersOnlyCKFE::StaticClassInfo(), "NumbersOnly");
}

void krsdCompKeyFieldEngine_Finalize() {
  // The derived class goes first; removing the base class removes whatever else was registered
  // from it.
  krUnregisterKeyFieldEngine(TkrNumbersOnlyCKFE::StaticClassInfo());
  krUnregisterKeyFieldEngine(TkrCompositeKeyFieldEngine::StaticClassInfo());
}

}  // namespace kr
