/*
 * Constant nodes of an SQL expression tree and the routines that turn their source text into
 * values. Nodes built from text keep that text as the lasting state and decode it at first use. A
 * setter that receives a different text marks the decoded result stale and drops the token, so the
 * next use decodes again. GetValue, CheckTypeCompatibility and DoGetSqlText are the ways out: a
 * runtime value, a check against a target type, and SQL text again. LoadFromPSM has to read fields
 * in the order in which SaveToPSM writes them, and the initialize routine at the end registers the
 * classes for that stream.
 */
#include "engine/sql/expressions/krsqlLiterals.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "engine/foundation/krllDateParser.h"
#include "engine/sql/expressions/krsqlCompareFlags.h"
#include "engine/sql/expressions/krsqlValues.h"
#include "engine/sql/framework/krsqlContext.h"
#include "engine/sql/framework/krsqlPSM.h"
#include "engine/sql/parser/krsqlTokens.h"
#include "platform/rtl/SysUtils.h"

namespace kr {

namespace {

constexpr std::string_view kUnit = "krsqlLiterals";

// Linear search, meant for the short type lists written out at the calls below.
bool TypeIn(TkrFieldType t, std::initializer_list<TkrFieldType> types) {
  return std::find(types.begin(), types.end(), t) != types.end();
}

// Value 0 to 15 of a hexadecimal digit in either case, or -1. The -1 lets callers test for a digit
// and read it in one call. Taking char16_t means a byte has to be widened as unsigned first, as
// the BLOB decoder does.
int HexValue(char16_t c) {
  if (c >= u'0' && c <= u'9') return c - u'0';
  if (c >= u'a' && c <= u'f') return c - u'a' + 10;
  if (c >= u'A' && c <= u'F') return c - u'A' + 10;
  return -1;
}

bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}

// The hexadecimal value of count characters from at; -1 when one is not a digit or the text
// ends first.
int64_t HexRun(std::u16string_view text, size_t at, size_t count) {
  // The start is compared first because text.size() - at is unsigned and would wrap to a huge
  // number for a start past the end.
  if (at > text.size() || text.size() - at < count) return -1;
  int64_t v = 0;
  for (size_t i = 0; i < count; ++i) {
    const int h = HexValue(text[at + i]);
    if (h < 0) return -1;
    v = v * 16 + h;
  }
  return v;
}

// Raised for too few digits, a non-digit, and a code that is zero or out of range alike, since
// HexRun folds the first two into -1.
[[noreturn]] void RaiseUnicodeSyntax() {
  throw EkrSqlException(krNoCode, "Syntax error in Unicode escape sequence");
}

// Text without one pair of enclosing single quotes.
std::string_view Unquoted(std::string_view text) {
  // The length test keeps a lone quote from counting as both the opening and the closing one. The
  // result is a view into the caller's text and lives no longer than it does.
  if (text.size() >= 2 && text.front() == '\'' && text.back() == '\'')
    return text.substr(1, text.size() - 2);
  return text;
}

// A field number past the end of the table gives entry 0 instead of reading outside it.
std::string_view FieldName(uint8_t field) {
  return gkrSqlDateTimeFieldNames[field < gkrSqlDateTimeFieldNames.size() ? field : 0];
}

}  // namespace

// Hook through which a literal asks for an option of its statement. It may stay null, so callers
// test it before the call; without it the option counts as not set.
TkrSqlStatementOptionFn gkrSqlStatementOption = nullptr;

// ---- Decoding routines ---------------------------------------------------------------------

std::u16string krSqlReduceQuotes(std::u16string_view text) {
  std::u16string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    out += text[i];
    // Skipping the second quote of a pair makes pairs count from the left: four quotes in a row
    // become two, three also become two, and a single one stays.
    if (text[i] == u'\'' && i + 1 < text.size() && text[i + 1] == u'\'') ++i;
  }
  return out;
}

// Inverse of krSqlReduceQuotes plus the enclosing quotes: it's becomes 'it''s'.
std::u16string krSqlQuoteWide(std::u16string_view text) {
  std::u16string out;
  out.reserve(text.size() + 2);
  out += u'\'';
  for (char16_t c : text) {
    out += c;
    if (c == u'\'') out += u'\'';
  }
  out += u'\'';
  return out;
}

// Decodes the escapes of a U& text: the escape character with four hexadecimal digits, with "+"
// and six digits, or doubled for itself. The escape has to be exactly one UTF-16 unit. Doubled
// quotes are reduced at the end, so callers pass the text with its quotes still doubled.
std::u16string krSqlDecodeUnicodeText(std::u16string_view text, std::u16string_view escape) {
  if (escape.size() != 1)
    throw EkrSqlException(krNoCode, "A Unicode escape sequence must be a single character");
  const char16_t esc = escape[0];
  // Characters that could be confused with the syntax are refused as escape: control characters,
  // the blank, both quotes, "+" and hexadecimal digits. With "+" or a digit allowed, a doubled
  // escape could not be told from the start of a code. Characters above 255 skip these tests.
  if (esc <= 255 &&
      (esc < 32 || esc == u' ' || esc == u'"' || esc == u'\'' || esc == u'+' || HexValue(esc) >= 0))
    throw EkrSqlException(krNoCode, "Invalid Unicode escape character specified");

  std::u16string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    const char16_t c = text[i];
    if (c != esc) {
      out += c;
      ++i;
    } else if (i + 1 < text.size() && text[i + 1] == u'+') {
      const int64_t v = HexRun(text, i + 2, 6);
      // Six digits reach beyond the last code point; those values have no UTF-16 form.
      if (v <= 0 || v > 0x10FFFF) RaiseUnicodeSyntax();
      if (v <= 0xFFFF) {
        out += static_cast<char16_t>(v);
      } else {
        // The surrogate pair of a code above 0xFFFF. 0xD7C0 is 0xD800 less 0x40, which takes off
        // the 0x10000 offset in the same addition. For 0x1F600 the high half is 0x7D + 0xD7C0 =
        // 0xD83D and the low half 0x200 | 0xDC00 = 0xDE00.
        out += static_cast<char16_t>((v >> 10) + 0xD7C0);
        out += static_cast<char16_t>((v & 0x3FF) | 0xDC00);
      }
      // Eight units are used up: the escape, the "+" and six digits.
      i += 8;
    } else if (i + 1 < text.size() && text[i + 1] == esc) {
      out += esc;
      i += 2;
    } else {
      // Four digits give one UTF-16 unit unchanged, so a surrogate pair may also be written as two
      // such escapes. Zero is refused together with HexRun's -1.
      const int64_t v = HexRun(text, i + 1, 4);
      if (v <= 0) RaiseUnicodeSyntax();
      out += static_cast<char16_t>(v);
      i += 5;
    }
  }
  return krSqlReduceQuotes(out);
}

// Moves a date by whole months and keeps its time of day. Months are counted from year 0, so a
// step over a year's end needs no special case: January 31, 2024 plus 1 is 2024 * 12 + 0 + 1 =
// 24289, which is year 2024, month 2, and the day is cut from 31 to 29.
rtl::TDateTime krSqlAddMonths(rtl::TDateTime dateTime, int64_t months) {
  uint16_t y, m, d;
  rtl::DecodeDate(dateTime, y, m, d);
  // Amounts come from 32-bit fields; the sum cannot overflow 64 bits.
  const int64_t total = static_cast<int64_t>(y) * 12 + (m - 1) + months;
  // Division rounding down for negative totals as well, so that month stays within 1 to 12: a
  // total of -1 gives year -1 and month 12. Plain integer division would round towards zero and
  // give a month of 0.
  const int64_t year = total >= 0 ? total / 12 : -((-total + 11) / 12);
  const int month = static_cast<int>(total - year * 12) + 1;
  if (year < 1 || year > 9999) rtl::EncodeDate(0, month, 1);  // the platform's error
  const int y2 = static_cast<int>(year);
  // A day the target month lacks becomes that month's last day.
  const int day = std::min<int>(d, rtl::DaysInAMonth(y2, month));
  const rtl::TDateTime date = rtl::EncodeDate(y2, month, day);
  // In a TDateTime before day 0 the fraction still counts forward from midnight while the whole
  // part is negative: -1.25 is 6:00 on day -1. The time is therefore taken as a magnitude and
  // subtracted from a negative date.
  const double time = std::fabs(dateTime - std::trunc(dateTime));
  return date >= 0 ? date + time : date - time;
}

// Value of an integer token whose minus sign, if there is one, was read separately. The sign has
// to be known here because the negative range reaches one further: 9223372036854775808 is accepted
// only when negated.
int64_t krSqlIntegerTokenValue(const TToken* token, bool negated) {
  const std::u16string text = TokenAsWideString(token);
  const uint64_t limit =
      static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) + (negated ? 1 : 0);
  uint64_t v = 0;
  for (char16_t c : text) {
    // Characters that are not digits are passed over, not refused.
    if (c < u'0' || c > u'9') continue;
    const uint64_t digit = c - u'0';
    // Tests before multiplying, so v never exceeds the limit. For the limit 9223372036854775807
    // and v = 922337203685477580, a next digit 7 passes since (limit - 7) / 10 equals v, while 8
    // gives a quotient one lower and raises.
    if (v > (limit - digit) / 10)
      throw rtl::Exception("Integer literal out of range" + TokenPositionText(token));
    v = v * 10 + digit;
  }
  // Negation is done in unsigned arithmetic, where it is defined for 2^63 too; negating after the
  // conversion to int64_t would overflow for that value.
  return negated ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
}

// ---- TkrSqlLiteral -------------------------------------------------------------------------

rtl::TDateTime TkrSqlLiteral::AddToDateTime(rtl::TDateTime) {
  // Date arithmetic has a meaning for intervals, which supply their own versions; for a literal
  // that does not, reaching this is an internal error.
  RaiseStatementError("Internal error: Type Mismatch");
}

rtl::TDateTime TkrSqlLiteral::SubtractFromDateTime(rtl::TDateTime) {
  RaiseStatementError("Internal error: Type Mismatch");
}

// Null stands for a literal without a locale; the string literals answer with the context's locale
// instead.
TkrLocaleDescriptor* TkrSqlLiteral::GetLocale(TkrSqlContext&) {
  return nullptr;
}

// Empty without a token, as after a change of the text, so messages can append it unconditionally.
std::string TkrSqlTokenLiteral::PositionText() const {
  return token_ ? TokenPositionText(token_) : std::string();
}

// A literal is a leaf: the walk visits it once and has no subqueries to enter.
void TkrSqlTokenLiteral::DoForEachNode(TkrSqlNodeCallback callback, void* userData, void* data,
                                       bool) {
  callback(userData, this, data);
}

// ---- Integer -------------------------------------------------------------------------------

void TkrSqlIntegerLiteral::Assign(const TkrSqlNode& source) {
  value_ = AssignSource<TkrSqlIntegerLiteral>(source).value_;
}

// The smallest type that holds the value. The range is symmetric, so -2147483648 already counts as
// 64-bit although it would fit into 32 bits.
TkrFieldType TkrSqlIntegerLiteral::DataType() const {
  return value_ >= -2147483647 && value_ <= 2147483647 ? krtInt32 : krtInt64;
}

TkrFieldType TkrSqlIntegerLiteral::GetDataType(TkrSqlContext&) {
  return DataType();
}

void TkrSqlIntegerLiteral::LoadFromPSM(TkrSqlPSMReader& reader) {
  value_ = reader.ReadInt64();
}

void TkrSqlIntegerLiteral::SaveToPSM(TkrSqlPSMWriter& writer) const {
  writer.WriteInt64(value_);
}

void TkrSqlIntegerLiteral::GetValue(TkrSqlContext&, rtl::Variant& value) {
  // int64_t is a different built-in type from one platform to another; the cast settles which
  // Variant constructor is taken.
  value = rtl::Variant(static_cast<long long>(value_));
}

// Integers go to numeric and string types. A Boolean target is refused unless the statement sets
// NONSTRICTASSIGNMENT to exactly "1"; no hook, or an option that is not set, leads to the error.
void TkrSqlIntegerLiteral::CheckTypeCompatibility(TkrFieldType target) {
  if (target == krtBoolean) {
    std::string option;
    if (gkrSqlStatementOption && gkrSqlStatementOption(*this, "NONSTRICTASSIGNMENT", option) &&
        option == "1")
      return;
    RaiseTypeMismatch(
        "(Boolean is not compatible with integer. Use NONSTRICTASSIGNMENT option for query if "
        "needed.)");
  }
  if (!TypeIn(target, {krtByte, krtWord16, krtWord32, krtInt8, krtInt16, krtInt32, krtInt64,
                       krtAutoInc, krtSingle, krtDouble, krtExtended, krtCurrency, krtShortString,
                       krtNullString, krtWideString, krtBCD, krtFmtBCD}))
    RaiseTypeMismatch("");
}

bool TkrSqlIntegerLiteral::DoEquals(const TkrSqlNode& other) const {
  const auto* o = dynamic_cast<const TkrSqlIntegerLiteral*>(&other);
  return o && o->value_ == value_;
}

std::u16string TkrSqlIntegerLiteral::DoGetSqlText() const {
  // The leading blank keeps the number apart from the word written before it.
  return u" " + rtl::AnsiToWide(rtl::IntToStr(value_));
}

// ---- Float ---------------------------------------------------------------------------------

void TkrSqlFloatLiteral::SetText(std::string_view text) {
  // An equal text changes nothing, so the decoded value and the token survive. A new text no
  // longer comes from the token's place in the source, and the token is dropped.
  if (text == text_) return;
  text_ = text;
  decoded_ = false;
  SetToken(nullptr);
}

// Converts the text with a fixed decimal point. SQL writes 1.5 in every locale, and a system
// setting with a decimal comma would otherwise refuse it. When the conversion fails the value is 0
// and no error is raised here.
void TkrSqlFloatLiteral::Decode() {
  if (decoded_) return;
  rtl::TFormatSettings fs;
  fs.DecimalSeparator = '.';
  double v = 0;
  // A text that does not convert is tried again at every use.
  decoded_ = rtl::TryStrToFloat(text_, v, fs);
  value_ = decoded_ ? v : 0;
}

double TkrSqlFloatLiteral::Value() {
  Decode();
  return value_;
}

void TkrSqlFloatLiteral::Assign(const TkrSqlNode& source) {
  SetText(AssignSource<TkrSqlFloatLiteral>(source).text_);
}

// The type is double whether or not the text converts.
TkrFieldType TkrSqlFloatLiteral::GetDataType(TkrSqlContext&) {
  Decode();
  return krtDouble;
}

void TkrSqlFloatLiteral::LoadFromPSM(TkrSqlPSMReader& reader) {
  SetText(reader.ReadString());
}

void TkrSqlFloatLiteral::SaveToPSM(TkrSqlPSMWriter& writer) const {
  writer.WriteString(text_);
}

void TkrSqlFloatLiteral::GetValue(TkrSqlContext&, rtl::Variant& value) {
  value = rtl::Variant(Value());
}

void TkrSqlFloatLiteral::CheckTypeCompatibility(TkrFieldType target) {
  // The range test relies on the order of TkrFieldType: a type inserted between krtByte and
  // krtCurrency becomes acceptable for float literals without a change here.
  if (!((target >= krtByte && target <= krtCurrency) ||
        TypeIn(target, {krtRecRev, krtBCD, krtFmtBCD})))
    RaiseTypeMismatch("");
}

bool TkrSqlFloatLiteral::DoEquals(const TkrSqlNode& other) const {
  const auto* o = dynamic_cast<const TkrSqlFloatLiteral*>(&other);
  // Compares the spelling, not the number: 1e5 equals 1E5, but 1.0 and 1.00 are different
  // constants.
  return o && rtl::AnsiCompareText(o->text_, text_) == 0;
}

std::u16string TkrSqlFloatLiteral::DoGetSqlText() const {
  return rtl::AnsiToWide(text_);
}

// ---- Character and Unicode strings ---------------------------------------------------------

void TkrSqlBaseStringLiteral::SetText(std::u16string_view text) {
  if (text == text_) return;
  text_ = text;
  TextChanged();
  SetToken(nullptr);
}

// Adds one more piece of a literal written as several adjacent strings. The pieces join without a
// separator, and the token of the first one stays, so error positions point to the start of the
// literal.
void TkrSqlBaseStringLiteral::AddPart(const TToken* token) {
  if (!Token()) SetToken(token);
  text_ += TokenUnquotedWideString(token);
  TextChanged();
}

// The text after decoding, by whichever rule the derived class's DecodeText applies. The reference
// points into the cache and must not be kept across a change of the text or the escape character.
const std::u16string& TkrSqlBaseStringLiteral::DecodedText() const {
  // A failed decoding leaves nothing cached: the next use fails again.
  if (!decoded_) decoded_ = DecodeText();
  return *decoded_;
}

// Length in UTF-16 units after decoding, so a doubled quote counts once and a character outside
// the basic plane counts as two.
int32_t TkrSqlBaseStringLiteral::GetDecimals(TkrSqlContext&) {
  return static_cast<int32_t>(DecodedText().size());
}

int32_t TkrSqlBaseStringLiteral::GetUnits(TkrSqlContext&) {
  return static_cast<int32_t>(DecodedText().size());
}

void TkrSqlBaseStringLiteral::GetValue(TkrSqlContext&, rtl::Variant& value) {
  value = rtl::Variant(std::u16string_view(DecodedText()));
}

TkrLocaleDescriptor* TkrSqlBaseStringLiteral::GetLocale(TkrSqlContext& context) {
  return context.Locale();
}

// Character and BLOB targets only; nothing is decoded here, so a malformed escape shows up at the
// first use of the value.
void TkrSqlBaseStringLiteral::CheckTypeCompatibility(TkrFieldType target) {
  if (!TypeIn(target, {krtChar, krtWideChar, krtBlob, krtBlobMemo, krtBlobGraphic, krtShortString,
                       krtNullString, krtWideString, krtBlobWideMemo}))
    RaiseTypeMismatch(PositionText());
}

void TkrSqlStringLiteral::Assign(const TkrSqlNode& source) {
  const auto& s = AssignSource<TkrSqlStringLiteral>(source);
  // Copies the text as stored, still with doubled quotes. Copying the decoded text would have the
  // quotes reduced a second time on use.
  SetText(s.Text());
  national_ = s.national_;
}

TkrFieldType TkrSqlStringLiteral::GetDataType(TkrSqlContext&) {
  // The national mark decides the type; the characters in the text play no part.
  return national_ ? krtWideString : krtNullString;
}

void TkrSqlStringLiteral::LoadFromPSM(TkrSqlPSMReader& reader) {
  SetText(reader.ReadWideString());
  national_ = reader.ReadBoolean();
}

void TkrSqlStringLiteral::SaveToPSM(TkrSqlPSMWriter& writer) const {
  writer.WriteWideString(Text());
  writer.WriteBoolean(national_);
}

std::u16string TkrSqlStringLiteral::DecodeText() const {
  return krSqlReduceQuotes(Text());
}

// The texts compare exactly: 'a' and 'A', or two texts that differ only outside the ANSI
// code page, are different constants. The national mark is part of the type.
bool TkrSqlStringLiteral::DoEquals(const TkrSqlNode& other) const {
  const auto* o = dynamic_cast<const TkrSqlStringLiteral*>(&other);
  return o && o->national_ == national_ && o->Text() == Text();
}

std::u16string TkrSqlStringLiteral::DoGetSqlText() const {
  // Starts from the decoded text because krSqlQuoteWide doubles the quotes again; from the stored
  // text they would be doubled twice.
  return (national_ ? u" N" : u"") + krSqlQuoteWide(DecodedText());
}

// Takes any text; whether it is one permitted character is checked by krSqlDecodeUnicodeText at
// decoding. The same text decodes differently under another escape, hence TextChanged.
void TkrSqlUnicodeLiteral::SetEscapeCharacter(std::u16string_view v) {
  if (v == escape_) return;
  escape_ = v;
  TextChanged();
}

void TkrSqlUnicodeLiteral::Assign(const TkrSqlNode& source) {
  const auto& s = AssignSource<TkrSqlUnicodeLiteral>(source);
  SetText(s.Text());
  SetEscapeCharacter(s.escape_);
}

TkrFieldType TkrSqlUnicodeLiteral::GetDataType(TkrSqlContext&) {
  return krtWideString;
}

void TkrSqlUnicodeLiteral::LoadFromPSM(TkrSqlPSMReader& reader) {
  SetText(reader.ReadWideString());
  SetEscapeCharacter(reader.ReadWideString());
}

void TkrSqlUnicodeLiteral::SaveToPSM(TkrSqlPSMWriter& writer) const {
  writer.WriteWideString(Text());
  writer.WriteWideString(escape_);
}

std::u16string TkrSqlUnicodeLiteral::DecodeText() const {
  return krSqlDecodeUnicodeText(Text(), escape_);
}

bool TkrSqlUnicodeLiteral::DoEquals(const TkrSqlNode& other) const {
  const auto* o = dynamic_cast<const TkrSqlUnicodeLiteral*>(&other);
  // Stored forms are compared, so two literals that decode to the same characters through
  // different escapes are not equal. No decoding also means that comparing cannot raise a syntax
  // error.
  return o && o->Text() == Text() && o->escape_ == escape_;
}

std::u16string TkrSqlUnicodeLiteral::DoGetSqlText() const {
  // The escapes are written back undecoded, which is why the escape character has to go along.
  // UESCAPE is left out for the backslash, the default in SQL.
  std::u16string text = u" U&" + krSqlQuoteWide(krSqlReduceQuotes(Text()));
  if (escape_ != u"\\") text += u" UESCAPE " + krSqlQuoteWide(escape_);
  return text;
}

// ---- Boolean -------------------------------------------------------------------------------

void TkrSqlBooleanLiteral::Assign(const TkrSqlNode& source) {
  truth_ = AssignSource<TkrSqlBooleanLiteral>(source).truth_;
}

// One byte: 0 false, 2 unknown, any other value true.
void TkrSqlBooleanLiteral::LoadFromPSM(TkrSqlPSMReader& reader) {
  const uint8_t b = reader.ReadByte();
  truth_ = b == 0 ? 0 : b == 2 ? 2 : 1;
}

void TkrSqlBooleanLiteral::SaveToPSM(TkrSqlPSMWriter& writer) const {
  writer.WriteByte(truth_);
}

void TkrSqlBooleanLiteral::GetValue(TkrSqlContext&, rtl::Variant& value) {
  // Unknown is handed out as Null, the form that three-valued logic takes in values.
  value = truth_ == 2 ? rtl::Null() : rtl::Variant(truth_ == 1);
}

void TkrSqlBooleanLiteral::CheckTypeCompatibility(TkrFieldType target) {
  // No conversion in this direction: a Boolean constant fits neither numbers nor strings.
  if (target != krtBoolean) RaiseTypeMismatch("");
}

bool TkrSqlBooleanLiteral::DoEquals(const TkrSqlNode& other) const {
  const auto* o = dynamic_cast<const TkrSqlBooleanLiteral*>(&other);
  return o && o->truth_ == truth_;
}

std::u16string TkrSqlBooleanLiteral::DoGetSqlText() const {
  // UNKNOWN keeps its word: read again as NULL it would become another literal.
  return truth_ == 0 ? u" FALSE" : truth_ == 1 ? u" TRUE" : u" UNKNOWN";
}

// ---- BLOB ----------------------------------------------------------------------------------

void TkrSqlBlobLiteral::SetQuotedText(std::string_view v) {
  if (v == quotedText_) return;
  quotedText_ = v;
  decoded_ = false;
  SetToken(nullptr);
}

// The bracket form has its own field beside the quoted one. When both are filled, the bracket text
// is the one decoded and compared.
void TkrSqlBlobLiteral::SetBracketText(std::string_view v) {
  if (v == bracketText_) return;
  bracketText_ = v;
  decoded_ = false;
  SetToken(nullptr);
}

// Adds a further piece of a quoted BLOB literal. The stored text keeps exactly one pair of quotes,
// and new digits go in before the closing one: '0A' followed by '1B' is stored as '0A1B'.
void TkrSqlBlobLiteral::AddQuotedPart(const TToken* token) {
  const std::string part = TokenAsAnsiString(token);
  const std::string_view inner = Unquoted(part);
  // An empty pair of quotes gives the insertion its place; without it size() - 1 would wrap for
  // the first piece.
  if (quotedText_.empty()) quotedText_ = "''";
  quotedText_.insert(quotedText_.size() - 1, inner);
  decoded_ = false;
  if (!Token()) SetToken(token);
}

// Turns pairs of digits into bytes: '0A1B' gives 10 and 27. The delimiters are asserted, not
// reported as a syntax error, so whoever sets the text must include them. A bad digit raises an
// error that names it.
void TkrSqlBlobLiteral::Decode() {
  if (decoded_) return;
  const bool bracket = !bracketText_.empty();
  const std::string& text = bracket ? bracketText_ : quotedText_;
  if (bracket)
    RTL_ASSERT(kUnit, text.size() >= 2 && text.front() == '[' && text.back() == ']');
  else
    RTL_ASSERT(kUnit, text.size() >= 2 && text.front() == '\'' && text.back() == '\'');
  const size_t count = (text.size() - 2) / 2;
  // The bytes are collected aside and moved over at the end, so an error halfway leaves no partial
  // result marked as decoded.
  std::vector<uint8_t> bytes(count);
  for (size_t i = 0; i < count; ++i) {
    const char hi = text[2 * i + 1], lo = text[2 * i + 2];
    // The cast to unsigned char matters where char is signed: a byte above 127 would otherwise be
    // sign-extended into an unrelated char16_t.
    const int h = HexValue(static_cast<unsigned char>(hi));
    const int l = HexValue(static_cast<unsigned char>(lo));
    if (h < 0) throw rtl::Exception("Invalid character in BLOB literal:" + std::string(1, hi));
    if (l < 0) throw rtl::Exception("Invalid character in BLOB literal:" + std::string(1, lo));
    bytes[i] = static_cast<uint8_t>(h * 16 + l);
  }
  bytes_ = std::move(bytes);
  decoded_ = true;
}

const std::vector<uint8_t>& TkrSqlBlobLiteral::Bytes() {
  Decode();
  return bytes_;
}

void TkrSqlBlobLiteral::Assign(const TkrSqlNode& source) {
  const auto& s = AssignSource<TkrSqlBlobLiteral>(source);
  // Both forms are copied, empty ones too, so the target ends up with the same form in force as
  // the source.
  SetQuotedText(s.quotedText_);
  SetBracketText(s.bracketText_);
}

int32_t TkrSqlBlobLiteral::GetUnits(TkrSqlContext&) {
  return static_cast<int32_t>(Bytes().size());
}

void TkrSqlBlobLiteral::LoadFromPSM(TkrSqlPSMReader& reader) {
  SetQuotedText(reader.ReadString());
  SetBracketText(reader.ReadString());
}

void TkrSqlBlobLiteral::SaveToPSM(TkrSqlPSMWriter& writer) const {
  writer.WriteString(quotedText_);
  writer.WriteString(bracketText_);
}

void TkrSqlBlobLiteral::GetValue(TkrSqlContext&, rtl::Variant& value) {
  value = rtl::VarByteArrayCreate(Bytes(), 1);
}

// The digits without their delimiters, taken from the form that Decode would use. Nothing is
// decoded or checked, so equality also works on malformed text.
std::string_view TkrSqlBlobLiteral::Digits() const {
  const std::string& text = bracketText_.empty() ? quotedText_ : bracketText_;
  return text.size() >= 2 ? std::string_view(text).substr(1, text.size() - 2) : std::string_view();
}

// The digits compare, whichever form wrote them: X'0A1B' reads back from its text [0A1B].
bool TkrSqlBlobLiteral::DoEquals(const TkrSqlNode& other) const {
  const auto* o = dynamic_cast<const TkrSqlBlobLiteral*>(&other);
  // Ignores case, since 0a1b and 0A1B are the same bytes.
  return o && rtl::AnsiCompareText(o->Digits(), Digits()) == 0;
}

// Writes the bracket form whichever form was read. The digits come from the decoded bytes, so they
// are in upper case and a malformed literal raises here. The const_cast is needed because decoding
// fills the cache.
std::u16string TkrSqlBlobLiteral::DoGetSqlText() const {
  static constexpr char16_t kHex[] = u"0123456789ABCDEF";
  const auto& bytes = const_cast<TkrSqlBlobLiteral*>(this)->Bytes();
  std::u16string text;
  text.reserve(bytes.size() * 2 + 2);
  text += u'[';
  for (uint8_t b : bytes) {
    text += kHex[b >> 4];
    text += kHex[b & 15];
  }
  text += u']';
  return text;
}

// ---- GUID ----------------------------------------------------------------------------------

std::string TkrSqlGuidLiteral::Text() const {
  return rtl::UpperCase(Unquoted(text_));
}

void TkrSqlGuidLiteral::SetText(std::string_view v) {
  if (v == text_) return;
  text_ = v;
  decoded_ = false;
  SetToken(nullptr);
}

void TkrSqlGuidLiteral::Decode() {
  if (decoded_) return;
  guid_ = rtl::StringToGUID(Text());
  decoded_ = true;
}

const rtl::TGUID& TkrSqlGuidLiteral::Guid() {
  Decode();
  return guid_;
}

void TkrSqlGuidLiteral::Assign(const TkrSqlNode& source) {
  SetText(AssignSource<TkrSqlGuidLiteral>(source).text_);
}

void TkrSqlGuidLiteral::LoadFromPSM(TkrSqlPSMReader& reader) {
  SetText(reader.ReadString());
}

void TkrSqlGuidLiteral::SaveToPSM(TkrSqlPSMWriter& writer) const {
  writer.WriteString(text_);
}

void TkrSqlGuidLiteral::GetValue(TkrSqlContext&, rtl::Variant& value) {
  // The value is the text, not the decoded GUID; decoding first means that a malformed one raises
  // instead of passing on as a string.
  Decode();
  value = rtl::Variant(rtl::AnsiToWide(Text()));
}

void TkrSqlGuidLiteral::CheckTypeCompatibility(TkrFieldType target) {
  if (target != krtGuid) RaiseTypeMismatch("");
  // Decoding during the type check reports a malformed GUID before any row is evaluated.
  Decode();
}

bool TkrSqlGuidLiteral::DoEquals(const TkrSqlNode& other) const {
  const auto* o = dynamic_cast<const TkrSqlGuidLiteral*>(&other);
  return o && rtl::AnsiCompareText(o->Text(), Text()) == 0;
}

std::u16string TkrSqlGuidLiteral::DoGetSqlText() const {
  return u" GUID " + krSqlQuoteWide(rtl::AnsiToWide(Text()));
}

// ---- NULL ----------------------------------------------------------------------------------

void TkrSqlNullLiteral::Assign(const TkrSqlNode& source) {
  // There is no state to copy; the call is made for its check of the source's class.
  AssignSource<TkrSqlNullLiteral>(source);
}

// NULL has no type of its own. While arguments are being typed it passes as Boolean; anywhere
// else, asking for its type is an error.
TkrFieldType TkrSqlNullLiteral::GetDataType(TkrSqlContext& context) {
  if (context.argumentTyping) return krtBoolean;
  throw rtl::Exception("Literal NULL cannot be used in this context");
}

void TkrSqlNullLiteral::GetValue(TkrSqlContext&, rtl::Variant& value) {
  value = rtl::Null();
}

bool TkrSqlNullLiteral::DoEquals(const TkrSqlNode& other) const {
  return other.Is<TkrSqlNullLiteral>();
}

// ---- Date, time, time stamp ----------------------------------------------------------------

void TkrSqlDateTimeLiteral::SetText(std::string_view v) {
  if (v == text_) return;
  text_ = v;
  decoded_ = false;
  SetToken(nullptr);
}

// Decodes once through the derived class. An error in DecodeText leaves decoded_ false, so a bad
// text raises at each use and never yields an old value.
rtl::TDateTime TkrSqlDateTimeLiteral::Value() {
  if (!decoded_) {
    value_ = DecodeText();
    decoded_ = true;
  }
  return value_;
}

void TkrSqlDateTimeLiteral::Assign(const TkrSqlNode& source) {
  // This code is shared by date, time and time stamp literals, so the exact classes are compared:
  // a date must not take over the text of a time. The same test makes the static_cast valid.
  if (source.NodeClass() != NodeClass()) RaiseIncompatible(source);
  SetText(static_cast<const TkrSqlDateTimeLiteral&>(source).text_);
}

void TkrSqlDateTimeLiteral::LoadFromPSM(TkrSqlPSMReader& reader) {
  SetText(reader.ReadString());
}

void TkrSqlDateTimeLiteral::SaveToPSM(TkrSqlPSMWriter& writer) const {
  writer.WriteString(text_);
}

void TkrSqlDateTimeLiteral::GetValue(TkrSqlContext&, rtl::Variant& value) {
  value = rtl::Variant::FromDateTime(Value());
}

void TkrSqlDateTimeLiteral::CheckTypeCompatibility(TkrFieldType target) {
  if (!Accepts(target)) RaiseTypeMismatch("");
  // The value is discarded; the call brings a syntax error in the text forward to the type check.
  Value();
}

bool TkrSqlDateTimeLiteral::DoEquals(const TkrSqlNode& other) const {
  // Within one class the spelling decides, ignoring case; two spellings of the same moment are not
  // equal.
  return other.NodeClass() == NodeClass() &&
         rtl::AnsiCompareText(static_cast<const TkrSqlDateTimeLiteral&>(other).text_, text_) == 0;
}

std::u16string TkrSqlDateTimeLiteral::DoGetSqlText() const {
  return std::u16string(Keyword()) + rtl::AnsiToWide(text_);
}

bool TkrSqlDateLiteral::Accepts(TkrFieldType target) const {
  return target == krtDate || target == krtDateTime;
}

rtl::TDateTime TkrSqlDateLiteral::DecodeText() const {
  // The format is checked first, so that the user sees a syntax error of the statement and the
  // conversion only gets text of the right form.
  if (!krIsSqlDate(Text())) RaiseStatementError("Syntax error in date literal" + PositionText());
  return krSqlDateToDate(Text());
}

bool TkrSqlTimeLiteral::Accepts(TkrFieldType target) const {
  return target == krtTime || target == krtDateTime;
}

rtl::TDateTime TkrSqlTimeLiteral::DecodeText() const {
  if (!krIsSqlTime(Text())) RaiseStatementError("Syntax error in time literal");
  return krSqlTimeToTime(Text());
}

bool TkrSqlTimestampLiteral::Accepts(TkrFieldType target) const {
  return target == krtTime || target == krtDateTime;
}

rtl::TDateTime TkrSqlTimestampLiteral::DecodeText() const {
  if (!krIsSqlTimestamp(Text())) RaiseStatementError("Syntax error in time stamp literal");
  return krSqlTimestampToDateTime(Text());
}

// ---- Interval ------------------------------------------------------------------------------

void TkrSqlIntervalLiteral::SetText(std::string_view v) {
  if (v == text_) return;
  text_ = v;
  decoded_ = false;
  SetToken(nullptr);
}

// The qualifier decides how the text is split, so changing either field makes the decoded amounts
// stale.
void TkrSqlIntervalLiteral::SetLeadingField(uint8_t v) {
  leading_ = v;
  decoded_ = false;
}

void TkrSqlIntervalLiteral::SetTrailingField(uint8_t v) {
  trailing_ = v;
  decoded_ = false;
}

namespace {

// The spans of an interval text, split at the separators of its qualifier.
class TIntervalReader {
 public:
  // Holds a view only; the text has to outlive the reader.
  explicit TIntervalReader(std::string_view inner) : rest_(inner) {}

  // The amount of the span up to the separator (the rest of the text when sep is 0); a
  // missing separator raises the syntax error that names it.
  int32_t Next(char sep) {
    std::string_view span = rest_;
    // With a separator the reader moves on past it. With 0 it takes the whole rest and does not
    // move, so that has to be the last call.
    if (sep) {
      const size_t at = rest_.find(sep);
      if (at == std::string_view::npos)
        TkrSqlNode::RaiseStatementError(std::string("Syntax error in interval literal: \"") + sep +
                                        "\" expected");
      span = rest_.substr(0, at);
      rest_ = rest_.substr(at + 1);
    }
    // The digits of the span, every other character skipped. An amount is a 32-bit field:
    // a larger one is refused rather than wrapped.
    int64_t v = 0;
    // Checking after each digit keeps v below ten times the 32-bit limit, far from overflowing 64
    // bits. A span without digits gives 0.
    for (char c : span) {
      if (!IsDigit(c)) continue;
      v = v * 10 + (c - '0');
      if (v > std::numeric_limits<int32_t>::max())
        TkrSqlNode::RaiseStatementError("Syntax error in interval literal: amount out of range");
    }
    return static_cast<int32_t>(v);
  }

 private:
  std::string_view rest_;
};

}  // namespace

// Splits the text into amounts as the qualifier prescribes. Day to minute with '3 04:30' reads up
// to the blank for 3 days, up to the colon for 4 hours, and the rest for 30 minutes. Combinations
// of fields not listed raise a syntax error.
void TkrSqlIntervalLiteral::Decode() {
  if (decoded_) return;
  const std::string_view inner = Unquoted(text_);
  // This check comes first because the reader skips whatever is not a digit; a stray letter would
  // otherwise disappear unnoticed.
  for (char c : inner)
    if (!IsDigit(c) && c != ' ' && c != '-' && c != ':')
      throw rtl::Exception(rtl::Format("Invalid character in interval literal%s:%s",
                                       {PositionText(), std::string(1, c)}));
  // Starts with all amounts at 0 and replaces amounts_ only after the whole text was read, so a
  // failure leaves nothing half filled.
  TAmounts a;
  TIntervalReader r(inner);
  const auto syntax = [] { RaiseStatementError("Syntax error in interval literal"); };
  switch (leading_) {
    case dtfYear:
      if (trailing_ == dtfNone) {
        a.Years = r.Next(0);
      } else if (trailing_ == dtfMonth) {
        a.Years = r.Next('-');
        a.Months = r.Next(0);
      } else {
        syntax();
      }
      break;
    case dtfMonth:
      if (trailing_ != dtfNone) syntax();
      a.Months = r.Next(0);
      break;
    case dtfDay:
      if (trailing_ == dtfNone) {
        // The range tests on the trailing field rely on the dtf constants running in order from
        // hour to second.
        a.Days = r.Next(0);
      } else if (trailing_ >= dtfHour && trailing_ <= dtfSecond) {
        a.Days = r.Next(' ');
        a.Hours = r.Next(trailing_ == dtfHour ? 0 : ':');
        if (trailing_ >= dtfMinute) a.Minutes = r.Next(trailing_ == dtfMinute ? 0 : ':');
        if (trailing_ == dtfSecond) a.Seconds = r.Next(0);
      } else {
        syntax();
      }
      break;
    case dtfHour:
      if (trailing_ == dtfNone) {
        a.Hours = r.Next(0);
      } else if (trailing_ == dtfMinute || trailing_ == dtfSecond) {
        a.Hours = r.Next(':');
        a.Minutes = r.Next(trailing_ == dtfMinute ? 0 : ':');
        if (trailing_ == dtfSecond) a.Seconds = r.Next(0);
      } else {
        syntax();
      }
      break;
    case dtfMinute:
      if (trailing_ == dtfNone) {
        a.Minutes = r.Next(0);
      } else if (trailing_ == dtfSecond) {
        a.Minutes = r.Next(':');
        a.Seconds = r.Next(0);
      } else {
        syntax();
      }
      break;
    case dtfSecond:
      if (trailing_ != dtfNone) syntax();
      a.Seconds = r.Next(0);
      break;
    default:
      syntax();
  }
  amounts_ = a;
  decoded_ = true;
}

const TkrSqlIntervalLiteral::TAmounts& TkrSqlIntervalLiteral::Amounts() {
  Decode();
  return amounts_;
}

// Shared by adding and subtracting: sign is 1 or -1, and a negative interval turns it round, so
// subtracting a negative one adds. Years and months go through krSqlAddMonths since their length
// in days varies; 1 year 3 months is 15 months. The other fields have a fixed length and are added
// as time.
rtl::TDateTime TkrSqlIntervalLiteral::Move(rtl::TDateTime x, int sign) {
  Decode();
  const TAmounts& a = amounts_;
  if (negative_) sign = -sign;
  // Widened to 64 bits so that the products below cannot overflow: the largest 32-bit year amount
  // times 12 still fits.
  const int64_t s = sign;
  switch (leading_) {
    case dtfYear:
      return krSqlAddMonths(x, s * (static_cast<int64_t>(a.Years) * 12 + a.Months));
    case dtfMonth:
      return krSqlAddMonths(x, s * a.Months);
    case dtfDay:
      if (trailing_ == dtfNone) return x + static_cast<double>(s * a.Days);
      return krSqlAddTimeToDateTime(x, s * a.Hours, s * a.Minutes, s * a.Seconds) +
             static_cast<double>(s * a.Days);
    default:
      // The amounts the qualifier does not name are 0.
      return krSqlAddTimeToDateTime(x, s * a.Hours, s * a.Minutes, s * a.Seconds);
  }
}

rtl::TDateTime TkrSqlIntervalLiteral::AddToDateTime(rtl::TDateTime dateTime) {
  return Move(dateTime, 1);
}

rtl::TDateTime TkrSqlIntervalLiteral::SubtractFromDateTime(rtl::TDateTime dateTime) {
  return Move(dateTime, -1);
}

void TkrSqlIntervalLiteral::Assign(const TkrSqlNode& source) {
  const auto& s = AssignSource<TkrSqlIntervalLiteral>(source);
  SetText(s.text_);
  SetLeadingField(s.leading_);
  SetTrailingField(s.trailing_);
  // The sign is applied in Move and not in Decode, so changing it leaves the decoded amounts
  // valid.
  negative_ = s.negative_;
}

void TkrSqlIntervalLiteral::LoadFromPSM(TkrSqlPSMReader& reader) {
  // Trailing field before leading field, the order in which SaveToPSM writes them; exchanging them
  // would still read without an error but give another qualifier.
  SetTrailingField(static_cast<uint8_t>(reader.ReadInteger()));
  SetLeadingField(static_cast<uint8_t>(reader.ReadInteger()));
  SetText(reader.ReadString());
  negative_ = reader.ReadBoolean();
}

void TkrSqlIntervalLiteral::SaveToPSM(TkrSqlPSMWriter& writer) const {
  writer.WriteInteger(trailing_);
  writer.WriteInteger(leading_);
  writer.WriteString(text_);
  writer.WriteBoolean(negative_);
}

void TkrSqlIntervalLiteral::GetValue(TkrSqlContext&, rtl::Variant& value) {
  value = rtl::Variant(std::u16string_view());
}

void TkrSqlIntervalLiteral::CheckTypeCompatibility(TkrFieldType target) {
  // Dates and time stamps can be moved by an interval. The decoding that follows reports a bad
  // text or qualifier during the type check.
  if (target != krtDate && target != krtDateTime) RaiseTypeMismatch("");
  Decode();
}

bool TkrSqlIntervalLiteral::DoEquals(const TkrSqlNode& other) const {
  const auto* o = dynamic_cast<const TkrSqlIntervalLiteral*>(&other);
  // Text and qualifier are compared as written, so '12' months and '1' year are different
  // constants.
  return o && rtl::AnsiCompareText(o->text_, text_) == 0 && o->leading_ == leading_ &&
         o->trailing_ == trailing_ && o->negative_ == negative_;
}

std::u16string TkrSqlIntervalLiteral::DoGetSqlText() const {
  std::string text = " INTERVAL ";
  // The sign stands outside the literal's text, between the keyword and the text, because it is
  // kept apart in negative_.
  if (negative_) text += "- ";
  text += text_;
  text += ' ';
  text += FieldName(leading_);
  if (trailing_ != dtfNone) {
    text += " TO ";
    text += FieldName(trailing_);
  }
  return rtl::AnsiToWide(text);
}

// ---- Unit --------------------------------------------------------------------------------

namespace {

// Classes the PSM stream can create by this unit's registration; a new literal class has to be
// added here to be loadable. The list also carries TkrSqlCompareFlags, which is declared in its
// own header.
const TkrSqlNodeClass kClasses[] = {
    TkrSqlBlobLiteral::StaticClassInfo(),      TkrSqlBooleanLiteral::StaticClassInfo(),
    TkrSqlDateLiteral::StaticClassInfo(),      TkrSqlFloatLiteral::StaticClassInfo(),
    TkrSqlGuidLiteral::StaticClassInfo(),      TkrSqlIntegerLiteral::StaticClassInfo(),
    TkrSqlIntervalLiteral::StaticClassInfo(),  TkrSqlNullLiteral::StaticClassInfo(),
    TkrSqlStringLiteral::StaticClassInfo(),    TkrSqlTimeLiteral::StaticClassInfo(),
    TkrSqlTimestampLiteral::StaticClassInfo(), TkrSqlUnicodeLiteral::StaticClassInfo(),
    TkrSqlCompareFlags::StaticClassInfo(),
};

}  // namespace

// Has to run before expressions holding these nodes are loaded from a PSM stream.
void krsqlLiterals_Initialize() {
  for (TkrSqlNodeClass c : kClasses) krSqlRegisterPSMClass(c);
}

// Undoes the registration from the same list, so the two cannot drift apart.
void krsqlLiterals_Finalize() {
  for (TkrSqlNodeClass c : kClasses) krSqlUnregisterPSMClass(c);
}

}  // namespace kr
