// The literals of SQL text: integer, float, character and Unicode strings, Boolean, BLOB,
// GUID, NULL, date, time, time stamp and interval. Each keeps the text it was written with,
// decodes it into a value of a fixed field type on first need, tells which target types it
// may be stored as or compared with, and renders itself back into SQL text.
//
// A literal made by the parser keeps the token it was written with for the position text of
// its messages; a literal made by Assign or read from the stream has no token. Decoded values
// are cached for the literal's life; a changed text decodes again.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/sql/framework/krsqlNode.h"
#include "platform/rtl/DateUtils.h"
#include "platform/rtl/Guid.h"
#include "platform/rtl/Variants.h"

namespace kr {

class TkrLocaleDescriptor;

// Reads an option of the session that owns the node's statement; false when it is not set.
// Installed by the statement layer; without it no option is set.
using TkrSqlStatementOptionFn = bool (*)(const TkrSqlNode& node, std::string_view name,
                                         std::string& value);
extern TkrSqlStatementOptionFn gkrSqlStatementOption;

// ---- Decoding routines ---------------------------------------------------------------------

// Every pair of adjacent single quotes reduced to one, scanning from the left.
std::u16string krSqlReduceQuotes(std::u16string_view text);
// Text between single quotes with every single quote doubled.
std::u16string krSqlQuoteWide(std::u16string_view text);
// The escapes of a Unicode string literal decoded, then the quotes reduced. Raises
// EkrSqlException with the escape messages.
std::u16string krSqlDecodeUnicodeText(std::u16string_view text, std::u16string_view escape);
// The date-time moved by whole months, keeping the time of day and the day of the month
// limited to the last day of the target month; a year outside 1..9999 raises the platform's
// date conversion error.
rtl::TDateTime krSqlAddMonths(rtl::TDateTime dateTime, int64_t months);

// The value of a decimal integer token, negated when negated is set (so -9223372036854775808
// is reached). A number beyond the 64-bit range raises "Integer literal out of range" with
// the token's position instead of wrapping.
int64_t krSqlIntegerTokenValue(const TToken* token, bool negated);

// ---- The base ------------------------------------------------------------------------------

// The base of every literal kind: a constant written in the text, of a fixed type.
class TkrSqlLiteral : public TkrSqlNode {
  KR_SQL_NODE_CLASS(TkrSqlLiteral, TkrSqlNode)
 public:
  using TkrSqlNode::TkrSqlNode;

  virtual void Clear() {}
  // Interval literals move a date-time value; every other kind raises "Internal error: Type
  // Mismatch" as a statement error.
  virtual rtl::TDateTime AddToDateTime(rtl::TDateTime dateTime);
  virtual void GetValue(TkrSqlContext& context, rtl::Variant& value) = 0;
  virtual TkrLocaleDescriptor* GetLocale(TkrSqlContext& context);
  // Refuses a target type the literal cannot be stored into or compared with.
  virtual void CheckTypeCompatibility(TkrFieldType dataType) = 0;
  virtual rtl::TDateTime SubtractFromDateTime(rtl::TDateTime dateTime);

  // The NULL literal, and the interval literals (which have no value of their own).
  virtual bool IsNullLiteral() const { return false; }
  virtual bool IsIntervalLiteral() const { return false; }
};

// A literal that keeps the token it was written with (its first one) for the position text
// of its messages; a literal made by Assign or read from the stream has none, and a changed
// text drops it.
class TkrSqlTokenLiteral : public TkrSqlLiteral {
  KR_SQL_NODE_CLASS(TkrSqlTokenLiteral, TkrSqlLiteral)
 public:
  using TkrSqlLiteral::TkrSqlLiteral;

  const TToken* Token() const { return token_; }
  void SetToken(const TToken* token) { token_ = token; }
  // " at line %d, pos %d" of the token; empty without one.
  std::string PositionText() const;

 protected:
  void DoForEachNode(TkrSqlNodeCallback callback, void* userData, void* data,
                     bool includeSubqueries) override;

 private:
  const TToken* token_ = nullptr;
};

// ---- Literals with a value of their own ----------------------------------------------------

class TkrSqlIntegerLiteral : public TkrSqlTokenLiteral {
  KR_SQL_NODE_CLASS(TkrSqlIntegerLiteral, TkrSqlTokenLiteral)
 public:
  using TkrSqlTokenLiteral::TkrSqlTokenLiteral;
  int64_t Value() const { return value_; }
  void SetValue(int64_t v) { value_ = v; }

  void Assign(const TkrSqlNode& source) override;
  TkrFieldType GetDataType(TkrSqlContext& context) override;
  void LoadFromPSM(TkrSqlPSMReader& reader) override;
  void SaveToPSM(TkrSqlPSMWriter& writer) const override;
  void GetValue(TkrSqlContext& context, rtl::Variant& value) override;
  void CheckTypeCompatibility(TkrFieldType target) override;
  // INT within -2147483647..2147483647, else LARGEINT.
  TkrFieldType DataType() const;

 protected:
  bool DoEquals(const TkrSqlNode& other) const override;
  std::u16string DoGetSqlText() const override;

 private:
  int64_t value_ = 0;
};

class TkrSqlFloatLiteral : public TkrSqlTokenLiteral {
  KR_SQL_NODE_CLASS(TkrSqlFloatLiteral, TkrSqlTokenLiteral)
 public:
  using TkrSqlTokenLiteral::TkrSqlTokenLiteral;
  const std::string& Text() const { return text_; }
  void SetText(std::string_view text);
  // The decoded value (0 while the text does not convert).
  double Value();

  void Assign(const TkrSqlNode& source) override;
  int32_t GetDecimals(TkrSqlContext&) override { return 4; }
  int32_t GetUnits(TkrSqlContext&) override { return 4; }
  TkrFieldType GetDataType(TkrSqlContext& context) override;
  void LoadFromPSM(TkrSqlPSMReader& reader) override;
  void SaveToPSM(TkrSqlPSMWriter& writer) const override;
  void GetValue(TkrSqlContext& context, rtl::Variant& value) override;
  void CheckTypeCompatibility(TkrFieldType target) override;

 protected:
  bool DoEquals(const TkrSqlNode& other) const override;
  std::u16string DoGetSqlText() const override;

 private:
  void Decode();
  std::string text_;
  double value_ = 0;
  bool decoded_ = false;
};

// The common part of the character and Unicode string literals: the written text of all
// parts joined (inner quotes doubled as written) and its decoded value.
class TkrSqlBaseStringLiteral : public TkrSqlTokenLiteral {
  KR_SQL_NODE_CLASS(TkrSqlBaseStringLiteral, TkrSqlTokenLiteral)
 public:
  using TkrSqlTokenLiteral::TkrSqlTokenLiteral;
  const std::u16string& Text() const { return text_; }
  void SetText(std::u16string_view text);
  // Appends the characters of a quoted token between its quotes.
  void AddPart(const TToken* token);
  // The decoded value.
  const std::u16string& DecodedText() const;

  int32_t GetDecimals(TkrSqlContext& context) override;
  int32_t GetUnits(TkrSqlContext& context) override;
  void GetValue(TkrSqlContext& context, rtl::Variant& value) override;
  TkrLocaleDescriptor* GetLocale(TkrSqlContext& context) override;
  void CheckTypeCompatibility(TkrFieldType target) override;

 protected:
  virtual std::u16string DecodeText() const = 0;
  // Forgets the decoded value.
  void TextChanged() { decoded_.reset(); }

 private:
  std::u16string text_;
  mutable std::optional<std::u16string> decoded_;
};

class TkrSqlStringLiteral : public TkrSqlBaseStringLiteral {
  KR_SQL_NODE_CLASS(TkrSqlStringLiteral, TkrSqlBaseStringLiteral)
 public:
  using TkrSqlBaseStringLiteral::TkrSqlBaseStringLiteral;
  bool National() const { return national_; }
  void SetNational(bool v) { national_ = v; }

  void Assign(const TkrSqlNode& source) override;
  TkrFieldType GetDataType(TkrSqlContext& context) override;
  void LoadFromPSM(TkrSqlPSMReader& reader) override;
  void SaveToPSM(TkrSqlPSMWriter& writer) const override;

 protected:
  std::u16string DecodeText() const override;
  bool DoEquals(const TkrSqlNode& other) const override;
  // The value quoted, after " N" when national (the type survives a new reading).
  std::u16string DoGetSqlText() const override;

 private:
  bool national_ = false;
};

class TkrSqlUnicodeLiteral : public TkrSqlBaseStringLiteral {
  KR_SQL_NODE_CLASS(TkrSqlUnicodeLiteral, TkrSqlBaseStringLiteral)
 public:
  using TkrSqlBaseStringLiteral::TkrSqlBaseStringLiteral;
  const std::u16string& EscapeCharacter() const { return escape_; }
  void SetEscapeCharacter(std::u16string_view v);

  void Assign(const TkrSqlNode& source) override;
  TkrFieldType GetDataType(TkrSqlContext& context) override;
  void LoadFromPSM(TkrSqlPSMReader& reader) override;
  void SaveToPSM(TkrSqlPSMWriter& writer) const override;

 protected:
  std::u16string DecodeText() const override;
  bool DoEquals(const TkrSqlNode& other) const override;
  // " U&" and the text with its escapes as written, and the escape character when it is not
  // the default: read again it is the same literal of the same type.
  std::u16string DoGetSqlText() const override;

 private:
  std::u16string escape_ = u"\\";
};

// TRUE, FALSE or UNKNOWN (Null).
class TkrSqlBooleanLiteral : public TkrSqlTokenLiteral {
  KR_SQL_NODE_CLASS(TkrSqlBooleanLiteral, TkrSqlTokenLiteral)
 public:
  using TkrSqlTokenLiteral::TkrSqlTokenLiteral;
  // 0 false, 1 true, 2 unknown.
  uint8_t Truth() const { return truth_; }
  void SetTruth(uint8_t v) { truth_ = v; }

  void Assign(const TkrSqlNode& source) override;
  TkrFieldType GetDataType(TkrSqlContext&) override { return krtBoolean; }
  void LoadFromPSM(TkrSqlPSMReader& reader) override;
  void SaveToPSM(TkrSqlPSMWriter& writer) const override;
  void GetValue(TkrSqlContext& context, rtl::Variant& value) override;
  void CheckTypeCompatibility(TkrFieldType target) override;

 protected:
  bool DoEquals(const TkrSqlNode& other) const override;
  std::u16string DoGetSqlText() const override;

 private:
  uint8_t truth_ = 0;
};

// X'0A1B' (QuotedText, quotes included) or [0A1B] (BracketText).
class TkrSqlBlobLiteral : public TkrSqlTokenLiteral {
  KR_SQL_NODE_CLASS(TkrSqlBlobLiteral, TkrSqlTokenLiteral)
 public:
  using TkrSqlTokenLiteral::TkrSqlTokenLiteral;
  const std::string& QuotedText() const { return quotedText_; }
  const std::string& BracketText() const { return bracketText_; }
  void SetQuotedText(std::string_view v);
  void SetBracketText(std::string_view v);
  // Appends a quoted part after X: the parts join into one quoted run of digits.
  void AddQuotedPart(const TToken* token);
  const std::vector<uint8_t>& Bytes();

  void Assign(const TkrSqlNode& source) override;
  int32_t GetUnits(TkrSqlContext& context) override;
  TkrFieldType GetDataType(TkrSqlContext&) override { return krtBlob; }
  void LoadFromPSM(TkrSqlPSMReader& reader) override;
  void SaveToPSM(TkrSqlPSMWriter& writer) const override;
  void GetValue(TkrSqlContext& context, rtl::Variant& value) override;
  void CheckTypeCompatibility(TkrFieldType) override {}

 protected:
  bool DoEquals(const TkrSqlNode& other) const override;
  std::u16string DoGetSqlText() const override;

 private:
  void Decode();
  // The text between the brackets or quotes of the form in use.
  std::string_view Digits() const;
  std::string quotedText_;
  std::string bracketText_;
  std::vector<uint8_t> bytes_;
  bool decoded_ = false;
};

class TkrSqlGuidLiteral : public TkrSqlTokenLiteral {
  KR_SQL_NODE_CLASS(TkrSqlGuidLiteral, TkrSqlTokenLiteral)
 public:
  using TkrSqlTokenLiteral::TkrSqlTokenLiteral;
  // The text without quotes, upper-cased.
  std::string Text() const;
  void SetText(std::string_view v);
  const rtl::TGUID& Guid();

  void Assign(const TkrSqlNode& source) override;
  TkrFieldType GetDataType(TkrSqlContext&) override { return krtGuid; }
  void LoadFromPSM(TkrSqlPSMReader& reader) override;
  void SaveToPSM(TkrSqlPSMWriter& writer) const override;
  void GetValue(TkrSqlContext& context, rtl::Variant& value) override;
  void CheckTypeCompatibility(TkrFieldType target) override;

 protected:
  bool DoEquals(const TkrSqlNode& other) const override;
  std::u16string DoGetSqlText() const override;

 private:
  void Decode();
  std::string text_;  // as written, quotes included
  rtl::TGUID guid_{};
  bool decoded_ = false;
};

class TkrSqlNullLiteral : public TkrSqlTokenLiteral {
  KR_SQL_NODE_CLASS(TkrSqlNullLiteral, TkrSqlTokenLiteral)
 public:
  using TkrSqlTokenLiteral::TkrSqlTokenLiteral;

  void Assign(const TkrSqlNode& source) override;
  // BOOL while the context allows a NULL literal, else "Literal NULL cannot be used in this
  // context".
  TkrFieldType GetDataType(TkrSqlContext& context) override;
  void GetValue(TkrSqlContext& context, rtl::Variant& value) override;
  void CheckTypeCompatibility(TkrFieldType) override {}
  bool IsNullLiteral() const override { return true; }

 protected:
  bool DoEquals(const TkrSqlNode& other) const override;
  std::u16string DoGetSqlText() const override { return u"NULL"; }
  void DoForEachNode(TkrSqlNodeCallback, void*, void*, bool) override {}
};

// ---- Date, time, time stamp --------------------------------------------------------------

// The common part of the three: Text is the quoted string as written, quotes included.
class TkrSqlDateTimeLiteral : public TkrSqlTokenLiteral {
  KR_SQL_NODE_CLASS(TkrSqlDateTimeLiteral, TkrSqlTokenLiteral)
 public:
  using TkrSqlTokenLiteral::TkrSqlTokenLiteral;
  const std::string& Text() const { return text_; }
  void SetText(std::string_view v);
  rtl::TDateTime Value();

  void Assign(const TkrSqlNode& source) override;
  void LoadFromPSM(TkrSqlPSMReader& reader) override;
  void SaveToPSM(TkrSqlPSMWriter& writer) const override;
  void GetValue(TkrSqlContext& context, rtl::Variant& value) override;
  void CheckTypeCompatibility(TkrFieldType target) override;

 protected:
  // The keyword of the SQL text, with its blanks.
  virtual std::u16string_view Keyword() const = 0;
  virtual bool Accepts(TkrFieldType target) const = 0;
  // Raises the literal's syntax error when the text is not of its form.
  virtual rtl::TDateTime DecodeText() const = 0;
  bool DoEquals(const TkrSqlNode& other) const override;
  std::u16string DoGetSqlText() const override;

 private:
  std::string text_;
  rtl::TDateTime value_ = 0;
  bool decoded_ = false;
};

class TkrSqlDateLiteral : public TkrSqlDateTimeLiteral {
  KR_SQL_NODE_CLASS(TkrSqlDateLiteral, TkrSqlDateTimeLiteral)
 public:
  using TkrSqlDateTimeLiteral::TkrSqlDateTimeLiteral;
  TkrFieldType GetDataType(TkrSqlContext&) override { return krtDate; }

 protected:
  std::u16string_view Keyword() const override { return u" DATE "; }
  bool Accepts(TkrFieldType target) const override;
  rtl::TDateTime DecodeText() const override;
};

class TkrSqlTimeLiteral : public TkrSqlDateTimeLiteral {
  KR_SQL_NODE_CLASS(TkrSqlTimeLiteral, TkrSqlDateTimeLiteral)
 public:
  using TkrSqlDateTimeLiteral::TkrSqlDateTimeLiteral;
  TkrFieldType GetDataType(TkrSqlContext&) override { return krtTime; }

 protected:
  std::u16string_view Keyword() const override { return u" TIME "; }
  bool Accepts(TkrFieldType target) const override;
  rtl::TDateTime DecodeText() const override;
};

class TkrSqlTimestampLiteral : public TkrSqlDateTimeLiteral {
  KR_SQL_NODE_CLASS(TkrSqlTimestampLiteral, TkrSqlDateTimeLiteral)
 public:
  using TkrSqlDateTimeLiteral::TkrSqlDateTimeLiteral;
  TkrFieldType GetDataType(TkrSqlContext&) override { return krtDateTime; }

 protected:
  std::u16string_view Keyword() const override { return u" TIMESTAMP "; }
  bool Accepts(TkrFieldType target) const override;
  rtl::TDateTime DecodeText() const override;
};

// ---- Interval ----------------------------------------------------------------------------

// Field codes of an interval qualifier and of EXTRACT.
enum TkrSqlDateTimeField : uint8_t {
  dtfNone = 0,
  dtfYear = 1,
  dtfMonth = 2,
  dtfDay = 3,
  dtfHour = 4,
  dtfMinute = 5,
  dtfSecond = 6,
};

class TkrSqlIntervalLiteral : public TkrSqlTokenLiteral {
  KR_SQL_NODE_CLASS(TkrSqlIntervalLiteral, TkrSqlTokenLiteral)
 public:
  using TkrSqlTokenLiteral::TkrSqlTokenLiteral;

  // The amounts of a decoded interval (only those of the qualifier are used).
  struct TAmounts {
    int32_t Years = 0, Months = 0, Days = 0, Hours = 0, Minutes = 0, Seconds = 0;
  };

  const std::string& Text() const { return text_; }
  void SetText(std::string_view v);
  uint8_t LeadingField() const { return leading_; }
  uint8_t TrailingField() const { return trailing_; }
  bool Negative() const { return negative_; }
  void SetLeadingField(uint8_t v);
  void SetTrailingField(uint8_t v);
  void SetNegative(bool v) { negative_ = v; }
  const TAmounts& Amounts();

  void Assign(const TkrSqlNode& source) override;
  TkrFieldType GetDataType(TkrSqlContext&) override { return krtInterval; }
  void LoadFromPSM(TkrSqlPSMReader& reader) override;
  void SaveToPSM(TkrSqlPSMWriter& writer) const override;
  void GetValue(TkrSqlContext& context, rtl::Variant& value) override;
  void CheckTypeCompatibility(TkrFieldType target) override;
  rtl::TDateTime AddToDateTime(rtl::TDateTime dateTime) override;
  rtl::TDateTime SubtractFromDateTime(rtl::TDateTime dateTime) override;
  bool IsIntervalLiteral() const override { return true; }

 protected:
  bool DoEquals(const TkrSqlNode& other) const override;
  std::u16string DoGetSqlText() const override;

 private:
  void Decode();
  rtl::TDateTime Move(rtl::TDateTime dateTime, int sign);
  std::string text_;
  uint8_t leading_ = dtfDay;
  uint8_t trailing_ = dtfNone;
  bool negative_ = false;
  TAmounts amounts_;
  bool decoded_ = false;
};

// The unit's start: registers the literal classes and the compare flags with the stream.
void krsqlLiterals_Initialize();
void krsqlLiterals_Finalize();

// True when the node is a NULL literal.
inline bool krSqlIsNullLiteral(const TkrSqlNode* node) {
  return node && node->Is<TkrSqlNullLiteral>();
}

}  // namespace kr
