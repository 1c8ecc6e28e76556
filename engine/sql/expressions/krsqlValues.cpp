/*
 * Classifies field types, finds the common type and locale of two operands, and compares, hashes
 * and shifts SQL values. A relational test in krSqlCompareVariants first settles Nulls, byte
 * arrays, locales and trailing blanks, then tries the tolerance rule for "=" and "<>", and
 * otherwise takes a three-way code from krSqlCompareVariantValues. That function handles operands
 * of the same kind itself and passes mixed ones to krSqlVariantOrder, which converts both sides to
 * one kind. TkrSqlNumber offers a shorter path for plain numbers that has to give the same
 * answers. The hash functions build on one another, with texts going through a locale's sort key.
 * The functions share only constant tables and tolerances, so no call has to come before another.
 */
#include "engine/sql/expressions/krsqlValues.h"
#include "engine/sql/expressions/krsqlIntegerHash.h"

#include <bit>
#include <climits>
#include <cmath>
#include <cstring>
#include <vector>

#include "engine/dictionary/krsdDictionaryItem.h"
#include "platform/os/Collation.h"
#include "platform/os/Locales.h"
#include "platform/rtl/ByteCoding.h"
#include "platform/rtl/DateUtils.h"
#include "platform/rtl/SysUtils.h"

namespace kr {

namespace {

constexpr const char* kUnit = "krsqlValues";

// The mask strips the array flag, so an array of bytes gives varByte here just as a single byte
// does. Code that must tell the two apart asks IsByteArray first or looks at the full VarType.
rtl::TVarType Kind(const rtl::Variant& v) {
  return v.VarType() & rtl::varTypeMask;
}
bool IsNull(const rtl::Variant& v) {
  return Kind(v) == rtl::varNull;
}
bool IsByteArray(const rtl::Variant& v) {
  return v.IsArray() && Kind(v) == rtl::varByte;
}
bool IsText(rtl::TVarType k) {
  return k == rtl::varOleStr || k == rtl::varString;
}
bool IsSignedInt(rtl::TVarType k) {
  return k == rtl::varSmallint || k == rtl::varInteger || k == rtl::varShortInt ||
         k == rtl::varInt64;
}
bool IsUnsignedInt(rtl::TVarType k) {
  return k == rtl::varByte || k == rtl::varWord || k == rtl::varLongWord || k == rtl::varUInt64;
}
bool IsIntKind(rtl::TVarType k) {
  return IsSignedInt(k) || IsUnsignedInt(k);
}

template <class T>
int Order(T a, T b) {
  return a < b ? -1 : (b < a ? 1 : 0);
}

// Three-way codes from a negative, zero or positive order.
int Code(int order) {
  // Turns the sign convention of the order functions into the codes 0, 1 and 2 of the header. The
  // two conventions must not be mixed: 0 means equal as an order but less as a code.
  return order < 0 ? krSqlLess : (order > 0 ? krSqlGreater : krSqlEqual);
}

// The ordering operators on a three-way code; codes above 5 are "<>".
bool ApplyOrder(TkrSqlRelOp op, int code) {
  // This test must come before the switch: code 3 differs from krSqlEqual, so the default branch
  // would otherwise answer true for "<>" with a Null operand.
  if (code == krSqlIncomparable) return false;
  switch (op) {
    case krSqlOpEqual:
      return code == krSqlEqual;
    case krSqlOpLessEqual:
      return code == krSqlLess || code == krSqlEqual;
    case krSqlOpLess:
      return code == krSqlLess;
    case krSqlOpGreater:
      return code == krSqlGreater;
    case krSqlOpGreaterEqual:
      return code == krSqlGreater || code == krSqlEqual;
    default:
      return code != krSqlEqual;
  }
}

std::string BytesOf(const rtl::Variant& v) {
  if (IsByteArray(v)) {
    rtl::TBytes b = rtl::VarByteArrayToBytes(v);
    return std::string(b.begin(), b.end());
  }
  return v.AsString();
}

// Compares as unsigned bytes and lets the length decide when one string is a prefix of the other:
// "AB" against "ABC" gives -1.
int CompareAnsiBytes(const std::string& a, const std::string& b) {
  size_t n = std::min(a.size(), b.size());
  int r = n ? std::memcmp(a.data(), b.data(), n) : 0;
  if (r != 0) return r < 0 ? -1 : 1;
  return Order(a.size(), b.size());
}

// Both operands as byte strings, compared byte by byte: a collation could find two different
// binary values equal.
bool CompareByteArrays(TkrSqlRelOp op, const rtl::Variant& left, const rtl::Variant& right) {
  return ApplyOrder(op, Code(CompareAnsiBytes(BytesOf(left), BytesOf(right))));
}

// Two texts of either kind: by their bytes in the ANSI code page when both convert to it
// without loss; otherwise by their UTF-16 code units, so that texts the code page cannot
// hold never merge into one.
int CompareTexts(const rtl::Variant& left, const rtl::Variant& right) {
  bool lw = Kind(left) == rtl::varOleStr, rw = Kind(right) == rtl::varOleStr;
  // The same code units are the same text whatever the code page makes of them.
  if (lw && rw && left.RawWideString() == right.RawWideString()) return 0;
  std::string la = lw ? rtl::WideToAnsi(left.RawWideString()) : left.AsString();
  std::string ra = rw ? rtl::WideToAnsi(right.RawWideString()) : right.AsString();
  // A wide text counts as lossless when converting it to ANSI and back gives the same code units.
  // A character that the code page replaces with another comes back different, which sends both
  // texts to the UTF-16 comparison. An 8-bit side needs no such test, as it is already in the code
  // page.
  bool lossless = (!lw || rtl::AnsiToWide(la) == left.RawWideString()) &&
                  (!rw || rtl::AnsiToWide(ra) == right.RawWideString());
  if (lossless) return CompareAnsiBytes(la, ra);
  return krSqlCompareWideBinary(lw ? left.RawWideString() : rtl::AnsiToWide(la),
                                rw ? right.RawWideString() : rtl::AnsiToWide(ra));
}

// Returns whether a special equality rule exists for this pair of kinds; equal is written only
// when the result is true, so callers must not read it otherwise.
bool Tolerant(const rtl::Variant& l, const rtl::Variant& r, bool& equal) {
  rtl::TVarType a = Kind(l), b = Kind(r);
  // The integer stands for true only when it is 1. The rule covers varInt64 alone; a Boolean
  // against another integer kind goes on to the general ordering.
  if (a == rtl::varBoolean && b == rtl::varInt64) {
    equal = l.AsBoolean() == (r.AsInt64() == 1);
    return true;
  }
  if (a == rtl::varInt64 && b == rtl::varBoolean) {
    equal = r.AsBoolean() == (l.AsInt64() == 1);
    return true;
  }
  // Tolerances hold only within one kind. A Single against a Double, for example, gets no
  // tolerance and is compared exactly after conversion.
  if (a != b) return false;
  switch (a) {
    case rtl::varDouble:
      equal = std::fabs(l.AsDouble() - r.AsDouble()) < gkrSqlFloatTolerance;
      return true;
    case rtl::varSingle:
      equal = std::fabs(l.AsSingle() - r.AsSingle()) < gkrSqlFloatTolerance;
      return true;
    case rtl::varDate:
      equal = std::fabs(l.AsDateTime() - r.AsDateTime()) < gkrSqlDateTimeTolerance;
      return true;
    case rtl::varCurrency: {
      // On the raw counts of ten-thousandths, as a double so that no difference overflows.
      double d =
          (static_cast<double>(l.AsCurrency().value) - static_cast<double>(r.AsCurrency().value)) /
          10000.0;
      equal = std::fabs(d) < gkrSqlFloatTolerance;
      return true;
    }
    default:
      return false;
  }
}

// Both halves take part, so values that differ only in their upper 32 bits still tend to differ: 5
// folds to 5, while 2^32 + 5 folds to 5 xor 1 = 4.
uint32_t Fold64(uint64_t bits) {
  return static_cast<uint32_t>(bits) ^ static_cast<uint32_t>(bits >> 32);
}

}  // namespace

// ---- Name tables ---------------------------------------------------------------------------

const std::array<std::string_view, 8> gkrSqlAggregateNames = {"COUNT", "MIN", "MAX", "SUM",
                                                              "AVG",   "MED", "STD", "LIST"};
// Indexed by the TkrSqlRelOp codes 0 to 10, so the order must follow those constants; code 9, for
// example, gives "IN".
const std::array<std::string_view, 11> gkrSqlRelOpNames = {
    "", "=", "<=", "<", ">", ">=", "<>", "%", "%%", "IN", "NOTIN"};
const std::array<std::string_view, 7> gkrSqlDateTimeFieldNames = {
    "Unspec", "YEAR", "MONTH", "DAY", "HOUR", "MINUTE", "SECOND"};
const std::array<std::string_view, 3> gkrSqlTrimKindNames = {"BOTH", "LEADING", "TRAILING"};
const std::array<std::string_view, 4> gkrSqlTruthNames = {"NULL", "TRUE", "FALSE", "UNKNOWN"};
const std::array<std::string_view, 3> gkrSqlAddOpTexts = {" + ", " - ", " || "};
const std::array<std::string_view, 2> gkrSqlMulOpTexts = {" * ", " / "};
const std::array<std::string_view, 2> gkrSqlNoYes = {"No", "Yes"};

// Used with a strict "<", so two values exactly this far apart are already different.
const double gkrSqlFloatTolerance = 1e-10;
// The time value of 0:00:00.002 less that of 0:00:00.001.
const double gkrSqlDateTimeTolerance = 2.0 / rtl::MSecsPerDay - 1.0 / rtl::MSecsPerDay;

// ---- Type classes ------------------------------------------------------------------------

bool krSqlIsIntegerType(TkrFieldType t) {
  // Auto-increment and record revision fields count as integers too, and so follow the integer
  // rule in krSqlCommonNumericType.
  switch (t) {
    case krtByte:
    case krtWord16:
    case krtWord32:
    case krtInt8:
    case krtInt16:
    case krtInt32:
    case krtInt64:
    case krtAutoInc:
    case krtRecRev:
      return true;
    default:
      return false;
  }
}

bool krSqlIsNumericType(TkrFieldType t) {
  return krSqlIsIntegerType(t) || t == krtSingle || t == krtDouble || t == krtExtended ||
         t == krtCurrency || t == krtBCD || t == krtFmtBCD;
}

bool krSqlIsStringType(TkrFieldType t) {
  return t == krtChar || t == krtWideChar || t == krtBlobMemo || t == krtShortString ||
         t == krtNullString || t == krtWideString || t == krtBlobWideMemo;
}

bool krSqlIsStringOrBlobType(TkrFieldType t) {
  return krSqlIsStringType(t) || t == krtBlob || t == krtBlobGraphic;
}

bool krSqlIsDateTimeType(TkrFieldType t) {
  return t == krtDate || t == krtTime || t == krtDateTime;
}

bool krSqlIsAdditiveType(TkrFieldType t) {
  // Defined by exclusion: a type not named here, including one added to the enumeration later,
  // counts as additive until it is listed.
  return t != krtBoolean && t != krtInterval && t != krtBlob && t != krtBlobGraphic &&
         t != krtByteArray && t != krtGuid;
}

bool krSqlIsAdditiveNonDateType(TkrFieldType t) {
  return krSqlIsAdditiveType(t) && !krSqlIsDateTimeType(t);
}

std::string_view krSqlFieldTypeName(TkrFieldType t) {
  // Indexed by the numeric value of the field type, so the names must stay in the order of the
  // enumeration. A value out of range gives an empty view instead of reading past the table.
  static constexpr std::string_view kNames[krFieldTypeCount] = {
      "BOOL",     "CHAR",      "NCHAR",       "TINYINT",    "WORD",     "DWORD",  "SHORTINT",
      "SMALLINT", "INT",       "LARGEINT",    "AUTOINC",    "FLOAT",    "REAL",   "EXTENDED",
      "MONEY",    "DATE",      "TIME",        "DATETIME",   "INTERVAL", "BLOB",   "TEXT",
      "IMAGE",    "BYTEARRAY", "SHORTSTRING", "NULLSTRING", "NVARCHAR", "RECREV", "GUID",
      "DECIMAL",  "NTEXT",     "FMTBCD"};
  return t < krFieldTypeCount ? kNames[t] : std::string_view();
}

// ---- Common types and locales --------------------------------------------------------------

TkrFieldType krSqlCommonNumericType(TkrFieldType a, TkrFieldType b) {
  // Comes before the test for equal types on purpose: even two krtInt16 operands give krtInt64,
  // not krtInt16.
  if (krSqlIsIntegerType(a) && krSqlIsIntegerType(b)) return krtInt64;
  if (a == b) return a;
  // An integer beside a non-integer type takes that type, so krtInt32 with krtCurrency gives
  // krtCurrency. Two different non-integer types, such as krtSingle and krtDouble, end at
  // krtExtended.
  if (krSqlIsIntegerType(a)) return b;
  if (krSqlIsIntegerType(b)) return a;
  return krtExtended;
}

TkrFieldType krSqlCommonStringType(TkrFieldType a, TkrFieldType b) {
  // Rows and columns: CHAR, NCHAR, TEXT, SHORTSTRING, NULLSTRING, NVARCHAR, NTEXT, other.
  auto index = [](TkrFieldType t) {
    switch (t) {
      case krtChar:
        return 0;
      case krtWideChar:
        return 1;
      case krtBlobMemo:
        return 2;
      case krtShortString:
        return 3;
      case krtNullString:
        return 4;
      case krtWideString:
        return 5;
      case krtBlobWideMemo:
        return 6;
      default:
        return 7;
    }
  };
  // krtFmtBCD can serve as the marker because it is not a character type and so is never a real
  // entry of the table.
  constexpr TkrFieldType A = krtFmtBCD;  // stands for "keep the first type" below
  constexpr TkrFieldType NS = krtNullString, NV = krtWideString, TX = krtBlobMemo,
                         NT = krtBlobWideMemo, SS = krtShortString;
  // The row is the first operand and the column the second, and the table is not symmetric, so the
  // operands must not be swapped. SHORTSTRING then CHAR reads row 3, column 0 and gives
  // SHORTSTRING; CHAR then SHORTSTRING reads row 0, column 3 and gives NULLSTRING.
  static constexpr TkrFieldType kTable[8][8] = {
      {NS, NV, TX, NS, NS, NV, NT, A},  {NV, NV, NT, NV, NV, NV, NT, NV},
      {TX, NV, TX, TX, TX, NT, NT, A},  {SS, NV, TX, SS, NS, NV, NT, A},
      {NS, NV, TX, NS, NS, NV, NT, A},  {NV, NV, NT, NV, NV, NV, NT, NV},
      {NT, NT, NT, NT, NT, NT, NT, NT}, {A, A, A, A, A, A, A, A}};
  TkrFieldType r = kTable[index(a)][index(b)];
  // Where the second type is no character type, the marker returns the first type unchanged,
  // except that a wide first type still yields NVARCHAR or NTEXT. krSqlCommonType does not get
  // that far, since it calls this only for two character types.
  return r == A ? a : r;
}

TkrFieldType krSqlCommonType(TkrFieldType a, TkrFieldType b) {
  if (krSqlIsNumericType(a) && krSqlIsNumericType(b)) return krSqlCommonNumericType(a, b);
  if (krSqlIsStringType(a) && krSqlIsStringType(b)) return krSqlCommonStringType(a, b);
  return a;
}

bool krSqlLocalesCompatible(const TkrLocaleDescriptor* l1, const TkrLocaleDescriptor* l2) {
  if (!l1 || !l2) return true;
  if (l1->IsLiteralDefaultLocale() || l2->IsLiteralDefaultLocale()) return true;
  return l1->IsEqual(l2);
}

bool krSqlCommonLocale(const TkrLocaleDescriptor* l1, const TkrLocaleDescriptor* l2,
                       const TkrLocaleDescriptor*& l) {
  // On failure l is left as the caller set it, so it may be read only after a true result.
  if (!krSqlLocalesCompatible(l1, l2)) return false;
  // l may come out null: when both descriptors are absent, or when l1 is the literal default and
  // l2 is absent.
  l = l1 && !l1->IsLiteralDefaultLocale() ? l1 : l2;
  return true;
}

void krSqlCompareLocaleOf(const TkrLocaleDescriptor* l1, const TkrLocaleDescriptor* l2,
                          uint32_t& localeId, uint32_t& flags) {
  const TkrLocaleDescriptor* l = nullptr;
  // A descriptor that is not the literal default wins, the left one first. Only when neither side
  // has one does the literal default itself supply the id and flags. No compatibility test is made
  // here; callers who need one must make it beforehand.
  if (l1 && !l1->IsLiteralDefaultLocale())
    l = l1;
  else if (l2 && !l2->IsLiteralDefaultLocale())
    l = l2;
  else
    l = l1 ? l1 : l2;
  localeId = l ? static_cast<uint32_t>(l->Locale()) : 0;
  flags = l ? l->GetCompareFlags() : 0;
}

// ---- Comparison --------------------------------------------------------------------------

int krSqlCompareWideBinary(std::u16string_view a, std::u16string_view b) {
  size_t n = std::min(a.size(), b.size());
  // Works on code units, not characters, so a surrogate pair (D800 to DFFF) orders below the
  // single units from E000 upwards.
  for (size_t i = 0; i < n; ++i)
    if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
  return Order(a.size(), b.size());
}

std::u16string krSqlTrimTrailingBlanks(std::u16string_view text) {
  // Only the space character is removed; tabs and other white space stay. A text of blanks alone
  // becomes empty.
  size_t n = text.size();
  while (n > 0 && text[n - 1] == u' ') --n;
  return std::u16string(text.substr(0, n));
}

// The order of the tests is the rule for mixed kinds: the first one that matches decides which
// kind both sides are converted to. Moving a test changes the results of mixed comparisons.
int krSqlVariantOrder(const rtl::Variant& left, const rtl::Variant& right) {
  rtl::TVarType a = Kind(left), b = Kind(right);
  // Orders by presence: Null against 3 is Order(false, true) = -1, and two Nulls give 0.
  if (a == rtl::varNull || b == rtl::varNull) return Order(a != rtl::varNull, b != rtl::varNull);
  // Must come before the numeric tests, because Kind reports varByte for a byte array and it would
  // be taken for an integer.
  if (IsByteArray(left) || IsByteArray(right))
    return CompareAnsiBytes(BytesOf(left), BytesOf(right));
  if (a == rtl::varEmpty && b == rtl::varEmpty) return 0;
  // Empty takes the other side's zero: the empty text, false or 0.
  if (a == rtl::varEmpty || b == rtl::varEmpty) {
    // The side that has a value is compared with its own zero, and the sign is turned when Empty
    // is on the left. With Empty on the left and 5 on the right, r is 1 and sign is -1, so Empty
    // orders below 5.
    const rtl::Variant& other = a == rtl::varEmpty ? right : left;
    rtl::TVarType k = a == rtl::varEmpty ? b : a;
    int sign = a == rtl::varEmpty ? -1 : 1;  // order of other against the zero, as left
    int r;
    if (IsText(k))
      r = CompareTexts(other, rtl::Variant(u""));
    else if (k == rtl::varBoolean)
      r = Order(other.AsBoolean(), false);
    else
      r = Order(other.AsDouble(), 0.0);
    return sign * r;
  }
  if (IsText(a) && IsText(b)) return CompareTexts(left, right);
  if (a == rtl::varBoolean && b == rtl::varBoolean)
    return Order(left.AsBoolean(), right.AsBoolean());
  if ((a == rtl::varBoolean && IsText(b)) || (IsText(a) && b == rtl::varBoolean))
    return Order(left.AsBoolean(), right.AsBoolean());
  // Numbers, and a Boolean or a text against a number.
  if (a == rtl::varDate || b == rtl::varDate) return Order(left.AsDateTime(), right.AsDateTime());
  // Stands before the floating test, so a Double beside a Currency is brought to Currency and
  // compared in ten-thousandths. A date on either side has already been dealt with above.
  if (a == rtl::varCurrency || b == rtl::varCurrency)
    return Order(left.AsCurrency(), right.AsCurrency());
  // A text against a remaining kind of number is read as a double. An integer beside a floating
  // value is converted too, and beyond 2^53 it may be rounded on the way.
  bool floating = a == rtl::varSingle || a == rtl::varDouble || b == rtl::varSingle ||
                  b == rtl::varDouble || a == rtl::varFMTBcd || b == rtl::varFMTBcd || IsText(a) ||
                  IsText(b);
  if (floating) return Order(left.AsDouble(), right.AsDouble());
  if (a == rtl::varUInt64 || b == rtl::varUInt64) {
    // Beyond the signed range only an unsigned 64-bit value can go.
    bool ln = a != rtl::varUInt64 && left.AsInt64() < 0,
         rn = b != rtl::varUInt64 && right.AsInt64() < 0;
    // A negative signed value is below every unsigned one and must be caught before the
    // conversion: -1 read as unsigned would be 2^64 - 1 and order above 5.
    if (ln || rn) return ln && rn ? Order(left.AsInt64(), right.AsInt64()) : (ln ? -1 : 1);
    return Order(left.AsUInt64(), right.AsUInt64());
  }
  return Order(left.AsInt64(), right.AsInt64());
}

int krSqlCompareVariantsGeneric(const rtl::Variant& left, const rtl::Variant& right) {
  // Null has to be taken out first, since krSqlVariantOrder would give it a place below the other
  // values instead of calling the pair incomparable.
  if (IsNull(left) || IsNull(right)) return krSqlIncomparable;
  return Code(krSqlVariantOrder(left, right));
}

int krSqlCompareVariantValues(const rtl::Variant& left, const rtl::Variant& right,
                              uint32_t localeId, uint32_t flags) {
  // Takes the full type with its flags, unlike Kind. A byte array therefore matches none of the
  // integer cases and reaches the general ordering, which compares bytes.
  rtl::TVarType a = left.VarType(), b = right.VarType();
  if (a == b) {
    switch (a) {
      case rtl::varSmallint:
      case rtl::varInteger:
      case rtl::varShortInt:
      case rtl::varInt64:
        return Code(Order(left.AsInt64(), right.AsInt64()));
      case rtl::varByte:
      case rtl::varWord:
      case rtl::varLongWord:
      case rtl::varUInt64:
        return Code(Order(left.AsUInt64(), right.AsUInt64()));
      case rtl::varBoolean:
        // Stored as 16 bits, true as -1: compared unsigned, true is the greater.
        return Code(Order(left.AsBoolean(), right.AsBoolean()));
      case rtl::varSingle:
      case rtl::varDouble:
      case rtl::varDate:
        // Exact, with no tolerance: that belongs to "=" and "<>" in krSqlCompareVariants and
        // krSqlCompareNumbers.
        return Code(Order(left.AsDouble(), right.AsDouble()));
      case rtl::varOleStr:
        if (localeId != 0) {
          int r = os::CompareStringW(localeId, flags, left.RawWideString(), right.RawWideString());
          // CompareStringW answers 1, 2 or 3 for less, equal and greater, so subtracting
          // CSTR_LESS_THAN (1) gives the codes 0, 1 and 2 directly. A result of 0 means the call
          // failed, and the code units decide instead.
          if (r != 0) return r - os::CSTR_LESS_THAN;
        }
        return Code(krSqlCompareWideBinary(left.RawWideString(), right.RawWideString()));
      default:
        return krSqlCompareVariantsGeneric(left, right);
    }
  }
  // Integers of different kinds cannot be Null, so the Null test of the general function is
  // skipped.
  if (IsIntKind(a) && IsIntKind(b)) return Code(krSqlVariantOrder(left, right));
  return krSqlCompareVariantsGeneric(left, right);
}

int krSqlCompareVariantValuesNullsEqual(const rtl::Variant& left, const rtl::Variant& right,
                                        uint32_t localeId, uint32_t flags) {
  if (IsNull(left) && IsNull(right)) return krSqlEqual;
  return krSqlCompareVariantValues(left, right, localeId, flags);
}

bool krSqlCompareVariants(TkrSqlRelOp op, const rtl::Variant& left, const rtl::Variant& right,
                          const TkrLocaleDescriptor* leftLocale,
                          const TkrLocaleDescriptor* rightLocale, bool trimLeft, bool trimRight,
                          bool skipLocaleCheck) {
  // Comes before the locale check, so a Null operand gives false even when the locales do not fit,
  // and "<>" with Null is false as well.
  if (IsNull(left) || IsNull(right)) return false;
  RTL_ASSERT(kUnit, op != krSqlOpNone);
  // Bytes have no locale, so byte arrays are settled before the locales are checked and before any
  // trimming.
  if (IsByteArray(left) || IsByteArray(right)) return CompareByteArrays(op, left, right);
  if (!skipLocaleCheck && !krSqlLocalesCompatible(leftLocale, rightLocale))
    throw rtl::Exception("Incompatible locale information in comparison");
  // Only wide texts are trimmed; an 8-bit text keeps its trailing blanks even when the flag is
  // set.
  bool trimL = trimLeft && left.VarType() == rtl::varOleStr;
  bool trimR = trimRight && right.VarType() == rtl::varOleStr;
  if (trimL || trimR) {
    rtl::Variant l = trimL ? rtl::Variant(krSqlTrimTrailingBlanks(left.RawWideString())) : left;
    rtl::Variant r = trimR ? rtl::Variant(krSqlTrimTrailingBlanks(right.RawWideString())) : right;
    // Both trim flags are off in this call, so the recursion goes one level deep at most.
    return krSqlCompareVariants(op, l, r, leftLocale, rightLocale, false, false, skipLocaleCheck);
  }
  uint32_t localeId, flags;
  krSqlCompareLocaleOf(leftLocale, rightLocale, localeId, flags);
  // Equality and every code above 5 take the tolerant path; for the latter the answer is simply
  // turned round.
  if (op == krSqlOpEqual || op > krSqlOpGreaterEqual) {
    bool equal;
    if (!Tolerant(left, right, equal)) {
      int code = krSqlCompareVariantValues(left, right, localeId, flags);
      if (code == krSqlIncomparable) return false;
      equal = code == krSqlEqual;
    }
    return op == krSqlOpEqual ? equal : !equal;
  }
  // Since no tolerance applies here, 1.0 and 1.0 + 1e-12 satisfy "=" and also "<". Code must not
  // assume that exactly one of "<", "=" and ">" holds for doubles.
  return ApplyOrder(op, krSqlCompareVariantValues(left, right, localeId, flags));
}

bool krSqlNumberOfVariant(const rtl::Variant& value, TkrSqlNumber& number) {
  // The full type is used, so a byte array is refused rather than read as a number.
  const rtl::TVarType kind = value.VarType();
  if (kind == rtl::varDouble) {
    number.IsDouble = true;
    number.Double = value.AsDouble();
    return true;
  }
  // An unsigned 64-bit value may not fit into Int, so the caller has to use krSqlCompareVariants
  // for it. When false is returned, number is unchanged.
  if (!IsIntKind(kind) || kind == rtl::varUInt64) return false;
  number.IsDouble = false;
  number.Int = value.AsInt64();
  return true;
}

bool krSqlNumberOfField(TkrFieldType type, const uint8_t* data, TkrSqlNumber& number) {
  // IsDouble tells which member is valid; the other keeps whatever it held before. It is reset
  // even when the type turns out not to be supported.
  number.IsDouble = false;
  switch (type) {
    case krtByte:
      number.Int = data[0];
      return true;
    case krtInt8:
      number.Int = rtl::GetValue<int8_t>(data);
      return true;
    case krtWord16:
      number.Int = rtl::GetValue<uint16_t>(data);
      return true;
    case krtInt16:
      number.Int = rtl::GetValue<int16_t>(data);
      return true;
    case krtInt32:
      number.Int = rtl::GetValue<int32_t>(data);
      return true;
    case krtWord32:
    case krtAutoInc:
    case krtRecRev: {
      // Beyond the 32-bit signed range the value is read as a double.
      const uint32_t v = rtl::GetValue<uint32_t>(data);
      // 2147483647 is still an integer, 2147483648 becomes a double. A double holds every 32-bit
      // integer exactly, so nothing is lost.
      if (v <= static_cast<uint32_t>(INT32_MAX)) {
        number.Int = static_cast<int64_t>(v);
      } else {
        number.IsDouble = true;
        number.Double = static_cast<double>(v);
      }
      return true;
    }
    case krtInt64:
      number.Int = rtl::GetValue<int64_t>(data);
      return true;
    case krtSingle:
      number.IsDouble = true;
      number.Double = static_cast<double>(rtl::GetValue<float>(data));
      return true;
    case krtDouble:
      number.IsDouble = true;
      number.Double = rtl::GetValue<double>(data);
      return true;
    default:
      return false;
  }
}

bool krSqlCompareNumbers(TkrSqlRelOp op, const TkrSqlNumber& left, const TkrSqlNumber& right) {
  // Narrower than krSqlCompareVariants: the codes 7 to 10 are not accepted here, although that
  // function treats them as "<>".
  RTL_ASSERT(kUnit, op >= krSqlOpEqual && op <= krSqlOpNotEqual);
  if (!left.IsDouble && !right.IsDouble) return ApplyOrder(op, Code(Order(left.Int, right.Int)));
  // The tolerance needs a double on both sides, just as Tolerant needs equal kinds. The integer 1
  // against the double 1.0 + 1e-12 is therefore unequal, while the doubles 1.0 and 1.0 + 1e-12 are
  // equal.
  if (left.IsDouble && right.IsDouble && (op == krSqlOpEqual || op == krSqlOpNotEqual)) {
    const bool equal = std::fabs(left.Double - right.Double) < gkrSqlFloatTolerance;
    return op == krSqlOpEqual ? equal : !equal;
  }
  const double l = left.IsDouble ? left.Double : static_cast<double>(left.Int);
  const double r = right.IsDouble ? right.Double : static_cast<double>(right.Int);
  return ApplyOrder(op, Code(Order(l, r)));
}

// ---- Hash --------------------------------------------------------------------------------

uint32_t krSqlHashBytes(const uint8_t* bytes, size_t length) {
  uint32_t h = 0;
  // The rotation makes the order of the bytes count. For 0x41, 0x42: h becomes 0x41, is rotated to
  // 0x82, and xor 0x42 gives 0xC0. Stopping at a zero byte leaves a key's terminator out of the
  // hash.
  for (size_t i = 0; i < length && bytes[i] != 0; ++i) h = std::rotl(h, 1) ^ bytes[i];
  return h;
}

namespace {

// A text's sort key under the locale, hashed by hash(bytes, length). An 8-bit text hashes as
// the wide text it equals, so that the two kinds of one text meet in a hash table.
template <typename THash>
auto SortKeyHash(const rtl::Variant& value, const TkrLocaleDescriptor* locale, char16_t* buffer,
                 int bufferLength, THash hash) -> decltype(hash(nullptr, 0)) {
  // Declared outside the branch because text only refers to it; the converted characters must live
  // until the key has been built.
  std::u16string converted;
  std::u16string_view text;
  if (Kind(value) == rtl::varOleStr) {
    text = value.RawWideString();
  } else {
    converted = value.AsWideString();
    text = converted;
  }
  uint32_t lcid = locale ? static_cast<uint32_t>(locale->Locale()) : 0;
  uint32_t flags = (locale ? locale->GetCompareFlags() : 0) | os::LCMAP_SORTKEY;
  // The scratch buffer saves an allocation for short texts. It is counted in wide characters but
  // filled with bytes, hence the factor. When no key comes of it, for instance because it is too
  // small, the key is built on the heap below; the hash covers the same key bytes either way.
  if (buffer && bufferLength > 0) {
    std::span<uint8_t> key(reinterpret_cast<uint8_t*>(buffer),
                           static_cast<size_t>(bufferLength) * sizeof(char16_t));
    int n = os::LCMapSortKey(lcid, flags, text, key);
    if (n > 0) return hash(key.data(), static_cast<size_t>(n));
  }
  // An empty target asks only for the size of the key. A text for which no key can be made hashes
  // to 0.
  int size = os::LCMapSortKey(lcid, flags, text, {});
  if (size <= 0) return 0;
  std::vector<uint8_t> key(static_cast<size_t>(size));
  int n = os::LCMapSortKey(lcid, flags, text, key);
  return n > 0 ? hash(key.data(), static_cast<size_t>(n)) : 0;
}

// Every bit of the result depends on every bit of x.
uint64_t Mix64(uint64_t x) {
  // Each step can be undone (a shift with xor, a multiplication by an odd number), so different
  // inputs never give the same result. Zero stays zero.
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

// The bytes up to the first zero byte (as krSqlHashBytes reads them), each mixed into all
// 64 bits.
uint64_t MixBytes(const uint8_t* bytes, size_t length) {
  uint64_t h = 0xCBF29CE484222325ull;
  for (size_t i = 0; i < length && bytes[i] != 0; ++i) h = (h ^ bytes[i]) * 0x100000001B3ull;
  // Multiplication carries changes only towards the higher bits, so this last mix is needed to
  // bring them down into the low ones as well.
  return Mix64(h);
}

}  // namespace

uint32_t krSqlVariantHash(const rtl::Variant& value, const TkrLocaleDescriptor* locale,
                          char16_t* buffer, int bufferLength) {
  switch (Kind(value)) {
    case rtl::varSmallint:
      // Widened with its sign, so -1 gives 0xFFFFFFFF, the same as an Integer or a ShortInt of -1.
      return static_cast<uint32_t>(static_cast<int32_t>(value.AsSmallint()));
    case rtl::varBoolean:
      return value.AsBoolean() ? 0xFFFFFFFFu : 0u;
    case rtl::varShortInt:
      return static_cast<uint32_t>(static_cast<int32_t>(value.AsShortInt()));
    case rtl::varByte:
      return value.AsByte();
    case rtl::varWord:
      return value.AsWord();
    case rtl::varInteger:
      return static_cast<uint32_t>(value.AsInteger());
    case rtl::varLongWord:
      return value.AsLongWord();
    // A zero hashes alike whatever its sign: the two compare equal.
    case rtl::varSingle:
      return value.AsSingle() == 0 ? 0u : std::bit_cast<uint32_t>(value.AsSingle());
    case rtl::varDouble:
    case rtl::varDate:
      return value.AsDouble() == 0 ? 0u : Fold64(std::bit_cast<uint64_t>(value.AsDouble()));
    case rtl::varCurrency:
      return Fold64(static_cast<uint64_t>(value.AsCurrency().value));
    case rtl::varInt64:
      return Fold64(static_cast<uint64_t>(value.AsInt64()));
    case rtl::varOleStr:
    case rtl::varString:
      return SortKeyHash(value, locale, buffer, bufferLength, krSqlHashBytes);
    default:
      // Null, Empty and the kinds not listed share the hash 0, so a table must still compare the
      // values themselves.
      return 0;
  }
}

uint64_t krSqlVariantSetHash(const rtl::Variant& value, const TkrLocaleDescriptor* locale,
                             char16_t* buffer, int bufferLength) {
  switch (Kind(value)) {
    case rtl::varOleStr:
    case rtl::varString:
      return SortKeyHash(value, locale, buffer, bufferLength, MixBytes);
    case rtl::varInteger:
      // Goes through the same function that is open to callers with a bare integer, so a raw value
      // and its variant land on the same hash. The two must stay in step.
      return krSqlInt32SetHash(value.AsInteger());
    case rtl::varInt64:
      return krSqlInt64SetHash(value.AsInt64());
    default:
      // Texts have been handled above, so no scratch buffer is needed here.
      return Mix64(krSqlVariantHash(value, locale, nullptr, 0));
  }
}

uint64_t krSqlInt32SetHash(int32_t value) {
  // Converted to unsigned first so that the sign does not spread into the upper half: -1 is mixed
  // as 0xFFFFFFFF.
  return Mix64(static_cast<uint32_t>(value));
}

uint64_t krSqlInt64SetHash(int64_t value) {
  // Folding first means that a value from 0 to 2^31 - 1 hashes the same as an Int32 and as an
  // Int64.
  return Mix64(Fold64(static_cast<uint64_t>(value)));
}

// ---- Date-time arithmetic ------------------------------------------------------------------

rtl::TDateTime krSqlAddTimeToDateTime(rtl::TDateTime dateTime, int64_t hours, int64_t minutes,
                                      int64_t seconds) {
  uint16_t h, m, s, ms;
  rtl::DecodeTime(dateTime, h, m, s, ms);
  // Whole amounts carry through every field (one borrow per field would leave a minute
  // outside 0..59 for amounts such as 7200 seconds).
  int64_t total = ((static_cast<int64_t>(h) + hours) * 60 + m + minutes) * 60 + s + seconds;
  // 23:30 plus 45 minutes gives a total of 87300 seconds, so days is 1 and rest is 900, which is
  // 0:15 on the next day.
  int64_t days = total / 86400, rest = total % 86400;
  // Division rounds towards zero, so a negative total leaves a negative rest. 0:10 less 20 minutes
  // is -600: days 0 and rest -600 become days -1 and rest 85800, or 23:50 on the day before.
  if (rest < 0) {
    rest += 86400;
    --days;
  }
  // Truncation drops the old time of day, which the newly encoded one replaces. The milliseconds
  // take no part in the sum and are put back as they were.
  return std::trunc(dateTime) + static_cast<double>(days) +
         rtl::EncodeTime(static_cast<int>(rest / 3600), static_cast<int>(rest / 60 % 60),
                         static_cast<int>(rest % 60), ms);
}

}  // namespace kr
