/*
 * Implements the SQL special forms as expression nodes that check, evaluate, stream and print
 * themselves. The shared base drives the work: GetDataType caches what ComputeDataType finds, and
 * Evaluate returns the constant fixed by PrepareConstant or else calls the form's Compute, which
 * fetches operands through ValueOf. Assign and DoEquals treat the operands alike for all forms and
 * leave the rest to AssignSettings and SettingsEqual. LoadFromPSM must read in exactly the order
 * SaveToPSM writes, and a form can be registered with the stream only through the class table at
 * the end.
 */
#include "engine/sql/expressions/krsqlSpecialForms.h"

#include "engine/dictionary/krsdDictionaryItem.h"
#include "engine/foundation/krllUtils.h"
#include "engine/sql/expressions/krsqlLiterals.h"
#include "engine/sql/expressions/krsqlValues.h"
#include "engine/sql/framework/krsqlPSM.h"
#include "engine/sql/parser/krsqlTokens.h"
#include "platform/rtl/DateUtils.h"
#include "platform/rtl/SysUtils.h"

namespace kr {

namespace {

// The mask strips flag bits such as the array bit from the type code, so arrays have to be ruled
// out by a test of their own.
bool IsNullValue(const rtl::Variant& v) {
  return (v.VarType() & rtl::varTypeMask) == rtl::varNull && !v.IsArray();
}

bool IsByteArray(const rtl::Variant& v) {
  return v.IsArray() && (v.VarType() & rtl::varTypeMask) == rtl::varByte;
}

bool IsWideType(TkrFieldType t) {
  return t == krtWideChar || t == krtWideString;
}

// A NULL literal has no size of its own and counts as 0 units, so its GetUnits is not called.
int32_t OperandUnits(TkrSqlSimpleExpression* op, TkrSqlContext& context) {
  return op->IsNullLiteral() ? 0 : op->GetUnits(context);
}

TkrLocaleDescriptor* OperandLocale(TkrSqlSimpleExpression* op, TkrSqlContext& context) {
  return op->IsNullLiteral() ? nullptr : op->GetLocale(context);
}

std::u16string TextOf(const TkrSqlNode* node) {
  return node ? node->GetSqlText() : std::u16string();
}

// The type of a CAST in the words the grammar reads back into the same target.
std::string CastTypeText(const TkrSqlCastTarget& t) {
  // Units is turned into text up front, but only the types with a length or precision use it:
  // krtFmtBCD with Units 12 and Decimals 2 gives "DECIMAL(12, 2)".
  const std::string units = rtl::IntToStr(t.Units);
  switch (t.Type) {
    case krtChar:
      return "SINGLECHAR";
    case krtWideChar:
      return "NSINGLECHAR";
    case krtInt64:
      return "LARGEINT";
    case krtSingle:
      return t.Decimals != 0 ? "FLOAT(" + rtl::IntToStr(t.Decimals) + ")" : "FLOAT";
    case krtDouble:
      return "REAL";
    case krtCurrency:
      return "MONEY";
    case krtBlobMemo:
      return "TEXT";
    case krtBlobWideMemo:
      return "NTEXT";
    case krtByteArray:
      return "BYTEARRAY(" + units + ")";
    case krtShortString:
      return "SHORTSTRING(" + units + ")";
    case krtNullString:
      // For the string types Decimals is no digit count but marks the fixed-length variant: Units
      // 10 with Decimals 1 gives "CHAR(10)", with Decimals 0 "VARCHAR(10)". The wide strings below
      // follow the same rule.
      return (t.Decimals > 0 ? "CHAR(" : "VARCHAR(") + units + ")";
    case krtWideString:
      return (t.Decimals > 0 ? "NCHAR(" : "NVARCHAR(") + units + ")";
    case krtBCD:
    case krtFmtBCD:
      return "DECIMAL(" + units + ", " + rtl::IntToStr(t.Decimals) + ")";
    default:
      return std::string(krSqlFieldTypeName(t.Type));
  }
}

}  // namespace

// ---- The common part ---------------------------------------------------------------------

TkrFieldType TkrSqlOperandFunc::GetDataType(TkrSqlContext& context) {
  // The flag is set only after ComputeDataType returns. If an operand check raises, nothing is
  // cached and the next call runs the checks again.
  if (!typeKnown_) {
    dataType_ = ComputeDataType(context);
    typeKnown_ = true;
  }
  return dataType_;
}

void TkrSqlOperandFunc::Assign(const TkrSqlNode& source) {
  // The class test has to come first: the static_cast below and those in every AssignSettings are
  // unchecked and rely on both nodes being of the same class.
  if (source.NodeClass() != NodeClass()) RaiseIncompatible(source);
  const auto& s = static_cast<const TkrSqlOperandFunc&>(source);
  // Operands are cloned with this node as their parent, so the two trees share no operand. A slot
  // that is empty in the source is emptied here too.
  for (size_t i = 0; i < operands_.size(); ++i)
    operands_[i] = s.operands_[i]
                       ? krSqlOwnedAs<TkrSqlSimpleExpression>(s.operands_[i]->Clone(this))
                       : nullptr;
  AssignSettings(s);
  // Type and constant were worked out for the old operands and settings, so both are forgotten and
  // must be determined again for the new ones.
  typeKnown_ = false;
  constant_ = constantDecided_ = false;
}

void TkrSqlOperandFunc::PrepareConstant(TkrSqlContext& context) {
  // Marks the question as settled even when an operand turns out not to be constant; Evaluate
  // needs constant_ as well before it uses the stored value.
  constantDecided_ = true;
  // Empty slots do not count against constancy. A form without operands, such as CAST(NULL AS
  // type), passes the loop and is computed once.
  for (const auto& op : operands_)
    if (op && !op->IsConstant(context)) return;
  constantValue_.Clear();
  // Calls Compute rather than Evaluate, since the cache that Evaluate reads is only being filled
  // here. constant_ is set last, so a Compute that raises does not mark the value as usable.
  Compute(context, constantValue_);
  constant_ = true;
}

// True only if every operand present is aggregated and there is at least one. A single plain
// operand makes the whole form not aggregated, and so does having no operands, as in CAST(NULL AS
// type).
bool TkrSqlOperandFunc::IsAggregated(bool strict) {
  if (!AggregatesOperands()) return false;
  bool any = false;
  for (const auto& op : operands_) {
    if (!op) continue;
    if (!op->IsAggregated(strict)) return false;
    any = true;
  }
  return any;
}

bool TkrSqlOperandFunc::ReferencesTable(const std::string& name) {
  for (const auto& op : operands_)
    if (op && op->ReferencesTable(name)) return true;
  return false;
}

bool TkrSqlOperandFunc::ReferencesColumn(const std::string& table, const std::string& field) {
  for (const auto& op : operands_)
    if (op && op->ReferencesColumn(table, field)) return true;
  return false;
}

bool TkrSqlOperandFunc::UsesVariables(TkrSqlContext& context) {
  for (const auto& op : operands_)
    if (op && op->UsesVariables(context)) return true;
  return false;
}

bool TkrSqlOperandFunc::Simplify() {
  bool changed = false;
  for (const auto& op : operands_)
    if (op) changed = op->Simplify() || changed;
  return changed;
}

void TkrSqlOperandFunc::Evaluate(TkrSqlContext& context, rtl::Variant& value) {
  // The stored value is copied out, so the caller may overwrite its variant without touching the
  // cache.
  if (constant_ && constantDecided_) {
    value = constantValue_;
    return;
  }
  Compute(context, value);
}

bool TkrSqlOperandFunc::IsDeterministic(TkrSqlContext& context, bool columnsDeterministic) {
  for (const auto& op : operands_)
    if (op && !op->IsDeterministic(context, columnsDeterministic)) return false;
  return true;
}

void TkrSqlOperandFunc::Unbind() {
  // Operands are unbound before the cached type is dropped. The type came from the bound operands,
  // for instance a column's type in SUBSTRING, and may differ after the next binding.
  for (const auto& op : operands_)
    if (op) op->Unbind();
  typeKnown_ = false;
}

// An absent operand gives false and leaves value untouched, while a Null operand gives false with
// the Null already in value. That is why several Compute methods simply return on false: their
// result is in place. Where the operand may be absent, or value holds something else, the caller
// must set the result itself.
bool TkrSqlOperandFunc::ValueOf(int i, TkrSqlContext& context, rtl::Variant& value) {
  TkrSqlSimpleExpression* op = Operand(i);
  if (!op) return false;
  op->GetValue(context, value);
  return !IsNullValue(value);
}

// A NULL literal operand has no type of its own: it stands for a value of the target type
// (the form's value is then Null, or 0 for POSITION).
TkrFieldType TkrSqlOperandFunc::CheckedType(int i, TkrSqlContext& context, TkrFieldType target) {
  // The slot must be filled, as op is used without a test; callers check their optional operands
  // first. The type returned is the operand's own, not target, except for a NULL literal.
  TkrSqlSimpleExpression* op = Operand(i);
  if (op->IsNullLiteral()) return target;
  op->CheckTypeCompatibility(context, target);
  return op->GetDataType(context);
}

void TkrSqlOperandFunc::ReadOperand(int i, TkrSqlPSMReader& reader, bool optional) {
  SetOperand(i, krSqlReadNodeAs<TkrSqlSimpleExpression>(reader, this, optional));
}

void TkrSqlOperandFunc::CheckTarget(bool accepted) {
  if (!accepted) RaiseTypeMismatch("");
}

bool TkrSqlOperandFunc::DoEquals(const TkrSqlNode& other) const {
  if (other.NodeClass() != NodeClass()) return false;
  const auto& o = static_cast<const TkrSqlOperandFunc&>(other);
  // Slots are compared pairwise by position, so the same operands in a different order are not
  // equal. The class test above makes the casts in SettingsEqual valid.
  for (size_t i = 0; i < operands_.size(); ++i)
    if (!krSqlNodesEqual(operands_[i].get(), o.operands_[i].get())) return false;
  return SettingsEqual(o);
}

void TkrSqlOperandFunc::DoForEachNode(TkrSqlNodeCallback callback, void* userData, void* data,
                                      bool includeSubqueries) {
  // The node itself is visited before its operands, which follow in slot order.
  callback(userData, this, data);
  for (const auto& op : operands_)
    if (op) op->ForEachNode(callback, userData, data, includeSubqueries);
}

// ---- CAST --------------------------------------------------------------------------------

TkrSqlsfCast::~TkrSqlsfCast() {
  // locale_ is a raw pointer to the descriptor that GetLocale creates, so it has to be freed by
  // hand; it is null if no descriptor was needed.
  if (locale_) locale_->Free();
}

void TkrSqlsfCast::SetTarget(TkrFieldType type, int32_t units, int32_t decimals) {
  target_ = {type, units, decimals};
  // The cached type is the old target's type and must not outlive it.
  typeKnown_ = false;
}

void TkrSqlsfCast::SetCompareFlags(TkrSqlNodePtr flags) {
  // Called only for its check of the node's class, the result being dropped. Later code casts
  // flags_ to TkrSqlCompareFlags without any check.
  krSqlNodeAs<TkrSqlCompareFlags>(flags.get());
  flags_ = std::move(flags);
}

void TkrSqlsfCast::LoadFromPSM(TkrSqlPSMReader& reader) {
  const int32_t type = reader.ReadInteger();
  // The number is checked before the cast to the enumeration, so that a damaged stream is reported
  // here rather than giving a target type outside the known range.
  if (type < krtFirstFieldType || type > krtLastFieldType) reader.RaiseDamaged("a field type");
  target_.Type = static_cast<TkrFieldType>(type);
  target_.Decimals = reader.ReadInteger();
  ReadOperand(0, reader, true);
  // Units comes after the argument in the stream, apart from type and decimals. SaveToPSM writes
  // the same order, and the two have to be changed together.
  target_.Units = reader.ReadInteger();
}

void TkrSqlsfCast::SaveToPSM(TkrSqlPSMWriter& writer) const {
  writer.WriteInteger(target_.Type);
  writer.WriteInteger(target_.Decimals);
  writer.WriteOptionalNode(Argument());
  writer.WriteInteger(target_.Units);
}

void TkrSqlsfCast::AssignSettings(const TkrSqlOperandFunc& source) {
  const auto& s = static_cast<const TkrSqlsfCast&>(source);
  target_ = s.target_;
  codePageName_.Set(s.codePageName_.Get());
  localeName_.Set(s.localeName_.Get());
  codePage_ = s.codePage_;
  localeId_ = s.localeId_;
  // The flags belong to this node and are cloned, whereas token_ is only a borrowed pointer that
  // both nodes then share.
  flags_ = s.flags_ ? s.flags_->Clone(this) : nullptr;
  token_ = s.token_;
}

bool TkrSqlsfCast::SettingsEqual(const TkrSqlOperandFunc& other) const {
  const auto& o = static_cast<const TkrSqlsfCast&>(other);
  // Names compare without regard to case. Names and numbers are compared as given, not resolved,
  // so a locale given by name differs from the same locale given by number. token_ is left out,
  // because the position in the source text does not change the meaning.
  return o.target_.Type == target_.Type && o.target_.Units == target_.Units &&
         o.target_.Decimals == target_.Decimals &&
         rtl::AnsiCompareText(o.CodePageName(), CodePageName()) == 0 &&
         rtl::AnsiCompareText(o.LocaleName(), LocaleName()) == 0 && o.codePage_ == codePage_ &&
         o.localeId_ == localeId_ && krSqlNodesEqual(o.flags_.get(), flags_.get());
}

TkrFieldType TkrSqlsfCast::ComputeDataType(TkrSqlContext& context) {
  // Called for the argument's own operand checks; its type is dropped, because the result type is
  // the target whatever the argument is.
  if (Argument()) Argument()->GetDataType(context);
  return target_.Type;
}

void TkrSqlsfCast::Compute(TkrSqlContext& context, rtl::Variant& value) {
  // The argument gets its own variant, so that the source value and the result passed to
  // krSqlCastValue are separate objects.
  rtl::Variant argument;
  if (!ValueOf(0, context, argument)) {
    value = rtl::Null();
    return;
  }
  krSqlCastValue(argument, Argument()->GetDataType(context), target_,
                 token_ ? TokenPositionText(token_) : std::string(), rtl::Date(), value);
}

// dataType is the type the surroundings expect. Within the string and blob, date-time and numeric
// groups any member of the same group will do; a type outside these groups must match the target
// exactly.
void TkrSqlsfCast::CheckTypeCompatibility(TkrSqlContext&, TkrFieldType dataType) {
  const TkrFieldType r = target_.Type;
  if (krSqlIsStringOrBlobType(dataType))
    CheckTarget(krSqlIsStringOrBlobType(r));
  else if (krSqlIsDateTimeType(dataType))
    CheckTarget(krSqlIsDateTimeType(r));
  else if (krSqlIsNumericType(dataType))
    CheckTarget(krSqlIsNumericType(r));
  else
    CheckTarget(r == dataType);
}

// The numbers given, else those the names stand for (-1 for an unknown name).
int32_t TkrSqlsfCast::CodePageNumber() const {
  // A number that was given wins over a name. With neither, codePage_ is still -1 and is returned
  // as "not given".
  if (codePage_ >= 0 || CodePageName().empty()) return codePage_;
  return static_cast<int32_t>(krCodePageByName(CodePageName()));
}

int32_t TkrSqlsfCast::LocaleNumber() const {
  if (localeId_ >= 0 || LocaleName().empty()) return localeId_;
  return static_cast<int32_t>(krLocaleByName(LocaleName()));
}

TkrLocaleDescriptor* TkrSqlsfCast::GetLocale(TkrSqlContext& context) {
  // Without any character set or collation clause the cast keeps the locale of its argument, and
  // no descriptor is created.
  if (codePage_ < 0 && localeId_ < 0 && CodePageName().empty() && LocaleName().empty())
    return Argument() ? Argument()->GetLocale(context) : nullptr;
  // The descriptor is built once and kept, so names, numbers and flags have to be set before the
  // first call; the setters do not discard it.
  if (!localeKnown_) {
    const int32_t localeId = LocaleNumber();
    const int32_t codePage = CodePageNumber();
    auto* flags = static_cast<TkrSqlCompareFlags*>(flags_.get());
    auto* locale = rtl::Create<TkrLocaleDescriptor>(nullptr);
    // LoadSettings gets 0 for whatever is still negative, that is, for a part not given or a name
    // not known. With only a code page given, the locale number passed is 0.
    locale->LoadSettings(localeId < 0 ? 0 : localeId, flags ? flags->AsCompareFlags() : 0,
                         static_cast<uint16_t>(codePage < 0 ? 0 : codePage));
    locale_ = locale;
    localeKnown_ = true;
  }
  return locale_;
}

// The character set and the collation follow the type, so that a text stored from the tree
// (a CHECK text) reads back into the same conversion and comparison.
std::u16string TkrSqlsfCast::DoGetSqlText() const {
  std::string type = CastTypeText(target_);
  // As in CodePageNumber, only one of name and number is used, but here the name goes first, since
  // it is what was written in the statement.
  if (!CodePageName().empty())
    type += " CHARACTER SET " + rtl::WideToAnsi(krSqlQuoteWide(rtl::AnsiToWide(CodePageName())));
  else if (codePage_ > 0)
    type += " CODEPAGE " + rtl::IntToStr(codePage_);
  if (!LocaleName().empty())
    type += " COLLATE " + rtl::WideToAnsi(krSqlQuoteWide(rtl::AnsiToWide(LocaleName())));
  else if (localeId_ > 0)
    type += " LOCALE " + rtl::IntToStr(localeId_);
  // A krtWideString target of 20 units, with Decimals 0 and locale number 7, prints as " CAST(",
  // the argument, and " AS NVARCHAR(20) LOCALE 7 )".
  std::u16string text = u" CAST(" + (Argument() ? Argument()->GetSqlText() : u" NULL") + u" AS " +
                        rtl::AnsiToWide(type);
  // The comparison flags are part of the collation clause, so they are printed only when a COLLATE
  // or LOCALE precedes them.
  if (flags_ && (!LocaleName().empty() || localeId_ > 0)) text += flags_->GetSqlText();
  return text + u" )";
}

// ---- Octet flag --------------------------------------------------------------------------

void TkrSqlOctetsFunc::AssignSettings(const TkrSqlOperandFunc& source) {
  usingOctets_ = static_cast<const TkrSqlOctetsFunc&>(source).usingOctets_;
}

bool TkrSqlOctetsFunc::SettingsEqual(const TkrSqlOperandFunc& other) const {
  return static_cast<const TkrSqlOctetsFunc&>(other).usingOctets_ == usingOctets_;
}

std::u16string TkrSqlOctetsFunc::OctetsText() const {
  return usingOctets_ ? u" USING OCTETS" : u"";
}

// ---- POSITION ----------------------------------------------------------------------------

void TkrSqlsfPosition::LoadFromPSM(TkrSqlPSMReader& reader) {
  ReadOperand(0, reader, false);
  // The source may be absent in the stream. ComputeDataType then skips its check, and Compute
  // gives 0 because ValueOf reports false for an empty slot.
  ReadOperand(1, reader, true);
  usingOctets_ = reader.ReadInteger() != 0;
}

void TkrSqlsfPosition::SaveToPSM(TkrSqlPSMWriter& writer) const {
  writer.WriteNode(*Search());
  writer.WriteOptionalNode(Source());
  writer.WriteInteger(usingOctets_ ? 1 : 0);
}

void TkrSqlsfPosition::CheckTypeCompatibility(TkrSqlContext&, TkrFieldType dataType) {
  CheckTarget(dataType == krtInt32);
}

TkrFieldType TkrSqlsfPosition::ComputeDataType(TkrSqlContext& context) {
  // The calls are made for their checks only: both operands must be compatible with a string,
  // while the result is an integer in any case.
  CheckedType(0, context, krtShortString);
  if (Source()) CheckedType(1, context, krtShortString);
  return krtInt32;
}

// A Null on either side gives 0, not Null.
void TkrSqlsfPosition::Compute(TkrSqlContext& context, rtl::Variant& value) {
  // value serves as scratch space for the search text, and the source goes to the member source_,
  // which each evaluation overwrites.
  if (!ValueOf(0, context, value) || !ValueOf(1, context, source_)) {
    value = rtl::Variant(int32_t{0});
    return;
  }
  const std::u16string search = krSqlOperandText(value);
  // An empty search text is found at position 1 in any source, even an empty one. The Null test
  // has already run, so an empty search in a Null source still gives 0.
  if (search.empty()) {
    value = rtl::Variant(int32_t{1});
    return;
  }
  int32_t at = krSqlWidePos(search, krSqlOperandText(source_));
  if (usingOctets_ && Source()->GetDataType(context) == krtWideString) at *= 2;
  value = rtl::Variant(at);
}

std::u16string TkrSqlsfPosition::DoGetSqlText() const {
  return u" POSITION(" + TextOf(Search()) + u" IN " + TextOf(Source()) + OctetsText() + u")";
}

// ---- SUBSTRING ---------------------------------------------------------------------------

int32_t TkrSqlsfSubString::GetUnits(TkrSqlContext& context) {
  return OperandUnits(Source(), context);
}

void TkrSqlsfSubString::LoadFromPSM(TkrSqlPSMReader& reader) {
  ReadOperand(0, reader, false);
  ReadOperand(1, reader, false);
  ReadOperand(2, reader, true);
  usingOctets_ = reader.ReadInteger() != 0;
}

void TkrSqlsfSubString::SaveToPSM(TkrSqlPSMWriter& writer) const {
  writer.WriteNode(*Source());
  writer.WriteNode(*Start());
  writer.WriteOptionalNode(Length());
  writer.WriteInteger(usingOctets_ ? 1 : 0);
}

void TkrSqlsfSubString::CheckTypeCompatibility(TkrSqlContext&, TkrFieldType dataType) {
  CheckTarget(krSqlIsStringOrBlobType(dataType));
}

TkrLocaleDescriptor* TkrSqlsfSubString::GetLocale(TkrSqlContext& context) {
  return OperandLocale(Source(), context);
}

TkrFieldType TkrSqlsfSubString::ComputeDataType(TkrSqlContext& context) {
  // The result has the source's own type, so a wide source stays wide. Start and length are
  // checked only for being compatible with an integer.
  const TkrFieldType t = CheckedType(0, context, krtShortString);
  CheckedType(1, context, krtInt32);
  if (Length()) CheckedType(2, context, krtInt32);
  return t;
}

void TkrSqlsfSubString::Compute(TkrSqlContext& context, rtl::Variant& value) {
  // A Null source leaves that Null in value, which is already the result.
  if (!ValueOf(0, context, value)) return;
  const std::u16string text = krSqlOperandText(value);
  if (!ValueOf(1, context, number_)) {
    // At this point value still holds the source text, so Null has to be stored explicitly; the
    // same goes for a Null length below.
    value = rtl::Null();
    return;
  }
  int64_t start = number_.AsInt64(), length = 0;
  if (Length()) {
    if (!ValueOf(2, context, number_)) {
      value = rtl::Null();
      return;
    }
    length = number_.AsInt64();
  }
  if (usingOctets_ && Source()->GetDataType(context) == krtWideString) {
    start /= 2;
    length /= 2;
  }
  // The last argument tells a missing FOR from FOR 0, as length is 0 in both cases.
  value = rtl::Variant(krSqlSubString(text, start, length, Length() != nullptr));
}

std::u16string TkrSqlsfSubString::DoGetSqlText() const {
  std::u16string text = u" SUBSTRING(" + TextOf(Source()) + u" FROM " + TextOf(Start());
  if (Length()) text += u" FOR " + Length()->GetSqlText();
  return text + OctetsText() + u")";
}

// ---- TRIM --------------------------------------------------------------------------------

int32_t TkrSqlsfTrim::GetUnits(TkrSqlContext& context) {
  // The text, not the trim character, determines the size: it is Second when a FROM is present and
  // First otherwise.
  return OperandUnits(Second() ? Second() : First(), context);
}

void TkrSqlsfTrim::LoadFromPSM(TkrSqlPSMReader& reader) {
  ReadOperand(0, reader, false);
  ReadOperand(1, reader, true);
  const int32_t kind = reader.ReadInteger();
  // kind_ is used as an index into gkrSqlTrimKindNames when the SQL text is built, so a value out
  // of range must be refused on loading.
  if (kind < tkBoth || kind > tkTrailing) reader.RaiseDamaged("a trim kind");
  kind_ = static_cast<TkrSqlTrimKind>(kind);
}

void TkrSqlsfTrim::SaveToPSM(TkrSqlPSMWriter& writer) const {
  // A text without trim character is stored as the form without FROM.
  writer.WriteNode(First() ? *First() : *Second());
  writer.WriteOptionalNode(First() ? Second() : nullptr);
  writer.WriteInteger(kind_);
}

void TkrSqlsfTrim::CheckTypeCompatibility(TkrSqlContext&, TkrFieldType dataType) {
  CheckTarget(krSqlIsStringOrBlobType(dataType));
}

TkrLocaleDescriptor* TkrSqlsfTrim::GetLocale(TkrSqlContext& context) {
  return OperandLocale(First() ? First() : Second(), context);
}

TkrFieldType TkrSqlsfTrim::ComputeDataType(TkrSqlContext& context) {
  if (!First() || !Second()) return CheckedType(First() ? 0 : 1, context, krtShortString);
  // A NULL trim character is accepted without the length test; Compute then returns Null for the
  // whole form.
  if (First()->IsNullLiteral()) return CheckedType(1, context, krtShortString);
  const TkrFieldType character = CheckedType(0, context, krtShortString);
  bool fits = character == krtChar || character == krtWideChar;
  // A string type does not tell its length, so the trim character is evaluated here, while the
  // type is being determined. 'x' passes; 'ab', an empty string or a Null value raises the
  // mismatch.
  if (character == krtNullString || character == krtWideString) {
    rtl::Variant v;
    First()->GetValue(context, v);
    fits = !IsNullValue(v) && krSqlOperandText(v).size() == 1;
  }
  if (!fits)
    RaiseTypeMismatch(
        " in Trim. First parameter character must be of type CHAR or a string of length 1!");
  return CheckedType(1, context, krtShortString);
}

void TkrSqlsfTrim::Compute(TkrSqlContext& context, rtl::Variant& value) {
  char16_t ch = u' ';
  bool remove = true;
  // text is the slot that holds the text to trim: 0 when only First is present, 1 when only Second
  // is. With both present it becomes 1 below, and slot 0 supplies the character.
  int text = First() ? 0 : 1;
  if (First() && Second()) {
    if (!ValueOf(0, context, character_)) {
      value = rtl::Null();
      return;
    }
    const std::u16string c = krSqlOperandText(character_);
    // An empty trim character (a CHAR operand may hold one) removes nothing.
    remove = !c.empty();
    if (remove) ch = c[0];
    text = 1;
  }
  if (!ValueOf(text, context, value)) return;
  const std::u16string s = krSqlOperandText(value);
  // The text goes through krSqlOperandText even when nothing is removed, so the result is a text
  // value on either path.
  value = rtl::Variant(remove ? krSqlTrimText(s, ch, kind_) : s);
}

void TkrSqlsfTrim::AssignSettings(const TkrSqlOperandFunc& source) {
  kind_ = static_cast<const TkrSqlsfTrim&>(source).kind_;
}

bool TkrSqlsfTrim::SettingsEqual(const TkrSqlOperandFunc& other) const {
  return static_cast<const TkrSqlsfTrim&>(other).kind_ == kind_;
}

std::u16string TkrSqlsfTrim::DoGetSqlText() const {
  std::u16string text = u" TRIM(" + rtl::AnsiToWide(gkrSqlTrimKindNames[kind_]) + u" ";
  if (First()) text += First()->GetSqlText();
  if (Second()) text += u" FROM " + Second()->GetSqlText();
  return text + u")";
}

// ---- CHAR_LENGTH and OCTET_LENGTH --------------------------------------------------------

void TkrSqlsfCharLen::LoadFromPSM(TkrSqlPSMReader& reader) {
  ReadOperand(0, reader, false);
  usingOctets_ = reader.ReadInteger() != 0;
}

void TkrSqlsfCharLen::SaveToPSM(TkrSqlPSMWriter& writer) const {
  writer.WriteNode(*Argument());
  writer.WriteInteger(usingOctets_ ? 1 : 0);
}

void TkrSqlsfCharLen::CheckTypeCompatibility(TkrSqlContext&, TkrFieldType dataType) {
  CheckTarget(dataType == krtInt32);
}

TkrFieldType TkrSqlsfCharLen::ComputeDataType(TkrSqlContext& context) {
  CheckedType(0, context, krtShortString);
  return krtInt32;
}

void TkrSqlsfCharLen::Compute(TkrSqlContext& context, rtl::Variant& value) {
  // value is input and output at once; if the argument is Null, that Null is the result.
  if (!ValueOf(0, context, value)) return;
  // A byte array is measured by its upper bound, which equals the number of bytes only for arrays
  // whose first index is 1. Anything else is converted to text and counted in UTF-16 units.
  int32_t n = IsByteArray(value) ? rtl::VarArrayHighBound(value, 1)
                                 : static_cast<int32_t>(krSqlOperandText(value).size());
  // A wide character takes two bytes: the wide text 'abc' gives 3, or 6 with USING OCTETS. Narrow
  // types keep the character count.
  if (usingOctets_ && IsWideType(Argument()->GetDataType(context))) n *= 2;
  value = rtl::Variant(n);
}

std::u16string TkrSqlsfCharLen::DoGetSqlText() const {
  return u" CHAR_LENGTH(" + TextOf(Argument()) + OctetsText() + u")";
}

void TkrSqlsfOctetLen::LoadFromPSM(TkrSqlPSMReader& reader) {
  ReadOperand(0, reader, false);
}

void TkrSqlsfOctetLen::SaveToPSM(TkrSqlPSMWriter& writer) const {
  writer.WriteNode(*Argument());
}

void TkrSqlsfOctetLen::CheckTypeCompatibility(TkrSqlContext&, TkrFieldType dataType) {
  CheckTarget(dataType == krtInt32);
}

TkrFieldType TkrSqlsfOctetLen::ComputeDataType(TkrSqlContext& context) {
  CheckedType(0, context, krtShortString);
  return krtInt32;
}

void TkrSqlsfOctetLen::Compute(TkrSqlContext& context, rtl::Variant& value) {
  if (!ValueOf(0, context, value)) return;
  int32_t n = IsByteArray(value)
                  ? rtl::VarArrayHighBound(value, 1)
                  : static_cast<int32_t>(rtl::WideToAnsi(krSqlOperandText(value)).size());
  if (IsWideType(Argument()->GetDataType(context))) n *= 2;
  value = rtl::Variant(n);
}

std::u16string TkrSqlsfOctetLen::DoGetSqlText() const {
  return u" OCTET_LENGTH(" + TextOf(Argument()) + u")";
}

// ---- EXTRACT -----------------------------------------------------------------------------

void TkrSqlsfExtract::LoadFromPSM(TkrSqlPSMReader& reader) {
  ReadOperand(0, reader, false);
  const int32_t field = reader.ReadInteger();
  // Refuses numbers outside the known fields before they are narrowed to uint8_t, where a large
  // value could wrap round into a valid one: 257 would become 1.
  if (field < dtfNone || field > dtfSecond) reader.RaiseDamaged("a date-time field");
  field_ = static_cast<uint8_t>(field);
}

void TkrSqlsfExtract::SaveToPSM(TkrSqlPSMWriter& writer) const {
  writer.WriteNode(*Argument());
  writer.WriteInteger(field_);
}

void TkrSqlsfExtract::CheckTypeCompatibility(TkrSqlContext&, TkrFieldType dataType) {
  CheckTarget(krSqlIsNumericType(dataType));
}

TkrFieldType TkrSqlsfExtract::ComputeDataType(TkrSqlContext& context) {
  CheckedType(0, context, krtDateTime);
  // Seconds may carry a fraction and therefore need a floating-point type; the other fields are
  // whole numbers.
  return field_ == dtfSecond || field_ == dtfNone ? krtDouble : krtInt32;
}

void TkrSqlsfExtract::Compute(TkrSqlContext& context, rtl::Variant& value) {
  if (!ValueOf(0, context, value)) return;
  // The date is copied out first, because value is also where krSqlExtractField puts its result.
  const rtl::TDateTime when = value.AsDateTime();
  krSqlExtractField(when, field_, value);
}

void TkrSqlsfExtract::AssignSettings(const TkrSqlOperandFunc& source) {
  field_ = static_cast<const TkrSqlsfExtract&>(source).field_;
}

bool TkrSqlsfExtract::SettingsEqual(const TkrSqlOperandFunc& other) const {
  return static_cast<const TkrSqlsfExtract&>(other).field_ == field_;
}

std::u16string TkrSqlsfExtract::DoGetSqlText() const {
  // SetField takes any byte without a check, so a number past the end of the name table falls back
  // to entry 0 instead of reading beyond it.
  const size_t f = field_ < gkrSqlDateTimeFieldNames.size() ? field_ : 0;
  return u" EXTRACT(" + rtl::AnsiToWide(gkrSqlDateTimeFieldNames[f]) + u" FROM " +
         TextOf(Argument()) + u")";
}

// ---- SYSTEM_ROW# -------------------------------------------------------------------------

void TkrSqlsfSystemRow::PrepareConstant(TkrSqlContext&) {
  // Replaces the base method so that the result is fixed as Null without calling Compute. Evaluate
  // then returns this stored Null.
  constantDecided_ = true;
  constant_ = true;
  constantValue_ = rtl::Null();
}

void TkrSqlsfSystemRow::CheckTypeCompatibility(TkrSqlContext&, TkrFieldType dataType) {
  // Only krtWord32 itself is accepted, not the numeric types in general.
  CheckTarget(dataType == krtWord32);
}

// ---- Unit --------------------------------------------------------------------------------

namespace {

// One table serves both registering and unregistering, so the two cannot drift apart. A new form
// has to be added here. The two common base classes are not listed, since they are abstract and no
// node is ever exactly of their class.
const TkrSqlNodeClass kClasses[] = {
    TkrSqlsfCast::StaticClassInfo(),      TkrSqlsfCharLen::StaticClassInfo(),
    TkrSqlsfExtract::StaticClassInfo(),   TkrSqlsfOctetLen::StaticClassInfo(),
    TkrSqlsfPosition::StaticClassInfo(),  TkrSqlsfSubString::StaticClassInfo(),
    TkrSqlsfSystemRow::StaticClassInfo(), TkrSqlsfTrim::StaticClassInfo(),
};

}  // namespace

void krsqlSpecialForms_Initialize() {
  for (TkrSqlNodeClass c : kClasses) krSqlRegisterPSMClass(c);
}

void krsqlSpecialForms_Finalize() {
  for (TkrSqlNodeClass c : kClasses) krSqlUnregisterPSMClass(c);
}

}  // namespace kr
