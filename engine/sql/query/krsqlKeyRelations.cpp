#include "engine/sql/query/krsqlKeyRelations.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>

#include "engine/dictionary/krsdIndexDescriptor.h"
#include "engine/foundation/krllVariantKinds.h"
#include "engine/sql/binding/krsqlFieldProxy.h"
#include "engine/sql/binding/krsqlTableIndices.h"
#include "engine/sql/binding/krsqlTableProxy.h"
#include "engine/sql/expressions/krsqlCond.h"
#include "engine/sql/expressions/krsqlExprNodes.h"
#include "engine/sql/expressions/krsqlFieldRef.h"
#include "engine/sql/expressions/krsqlLike.h"
#include "engine/sql/expressions/krsqlLiterals.h"
#include "engine/sql/expressions/krsqlPredicates.h"
#include "engine/sql/expressions/krsqlValues.h"
#include "engine/sql/framework/krsqlContext.h"
#include "engine/sql/query/krsqlSelect.h"
#include "engine/storage/krsrTimeoutHandling.h"
#include "platform/os/Collation.h"
#include "platform/rtl/SysUtils.h"

namespace kr {

namespace {

constexpr std::string_view kUnit = "krsqlKeyRelations";

[[noreturn]] void AssertionFailure(std::string_view what, int line) {
  rtl::AssertFailed(kUnit, what, line);
}

[[noreturn]] void RaiseIndexOutOfRange() {
  throw rtl::Exception("Index out of range");
}

bool IsEquality(TkrSqlRelOp op) {
  return op == krSqlOpEqual || op == krSqlOpIn;
}

// The value range of the integer key types a bound is checked against; false for the others.
bool IntegerTypeRange(TkrFieldType type, int64_t& low, int64_t& high) {
  switch (type) {
    case krtByte:
      low = 0, high = 255;
      return true;
    case krtWord16:
      low = 0, high = 65535;
      return true;
    case krtWord32:
      low = 0, high = 4294967295LL;
      return true;
    case krtInt8:
      low = -128, high = 127;
      return true;
    case krtInt16:
      low = -32768, high = 32767;
      return true;
    case krtInt32:
      low = std::numeric_limits<int32_t>::min(), high = std::numeric_limits<int32_t>::max();
      return true;
    default:
      return false;
  }
}

// -1 below the type's range, 1 above it, 0 inside (or not a number the check can place).
int OutsideIntegerRange(const rtl::Variant& value, TkrFieldType type) {
  int64_t low = 0;
  int64_t high = 0;
  if (value.IsNull() || value.IsEmpty() || !IntegerTypeRange(type, low, high)) return 0;
  double d = 0;
  try {
    d = value.AsDouble();
  } catch (const rtl::Exception&) {
    return 0;  // the range setting reports what cannot be converted
  }
  if (d < static_cast<double>(low)) return -1;
  if (d > static_cast<double>(high)) return 1;
  return 0;
}

// Whether the value is a number with a fractional part (in D).
bool FractionalNumber(const rtl::Variant& value, double& d) {
  switch (value.VarType()) {
    case rtl::varSingle:
    case rtl::varDouble:
    case rtl::varCurrency:
    case rtl::varFMTBcd:
      d = value.AsDouble();
      return std::isfinite(d) && d != std::floor(d);
    default:
      return false;
  }
}

// Whether the value falls between two values the key type holds: a fraction for an integer
// key, a time stamp with a time of day for a date key.
bool BetweenKeys(const rtl::Variant& value, TkrFieldType type) {
  double d = 0;
  if (krSqlIsIntegerType(type)) return FractionalNumber(value, d);
  if (type != krtDate || value.VarType() != rtl::varDate) return false;
  d = value.AsDouble();
  return std::isfinite(d) && d != std::trunc(d);
}

// The key value nearest to a BetweenKeys value on the side the bound lets through.
rtl::Variant NearestKeyInside(const rtl::Variant& value, TkrFieldType type, bool fromBelow) {
  const double d = value.AsDouble();
  if (type == krtDate) {
    // A date's day is the whole part toward zero, the time of day the rest (also before the
    // epoch): the day after it, or the day itself.
    return rtl::Variant::FromDateTime(std::trunc(d) + (fromBelow ? 1 : 0));
  }
  return rtl::Variant(fromBelow ? std::ceil(d) : std::floor(d));
}

// Evaluates a value expression of a segment.
void SegmentValue(TkrSqlContext& context, TkrSqlNode* node, rtl::Variant& value) {
  if (!node || !node->Is<TkrSqlSimpleExpression>())
    AssertionFailure("a key segment's value is not a value expression", __LINE__);
  auto* expression = static_cast<TkrSqlSimpleExpression*>(node);
  {
    // A NULL literal is typed without complaint here: it simply matches no key.
    struct TAllowNull {
      TkrSqlContext& Context;
      bool Saved;
      ~TAllowNull() { Context.argumentTyping = Saved; }
    } allow{context, context.argumentTyping};
    context.argumentTyping = true;
    expression->GetDataType(context);
  }
  expression->GetValue(context, value);
}

// A text without its trailing blanks.
void TrimTrailingBlanks(rtl::Variant& value) {
  if (value.VarType() == rtl::varOleStr)
    value = rtl::Variant(krSqlTrimTrailingBlanks(value.AsWideString()));
}

// The value a comparison of Column with the expression Node looks up among the keys: its
// trailing blanks go where the comparison ignores them (krSqlTrailingBlankRule). A text made
// from a LIKE pattern is looked up as the pattern is written.
void ComparedKeyValue(TkrSqlContext& context, TkrSqlNode* node, const TkrSqlFieldProxy* column,
                      rtl::Variant& value) {
  SegmentValue(context, node, value);
  if (value.VarType() == rtl::varOleStr && column && node->Parent() &&
      !node->Parent()->Is<TkrSqlCPLike>() &&
      krSqlKeyValueIgnoresTrailingBlanks(context, *static_cast<TkrSqlSimpleExpression*>(node),
                                         *column))
    TrimTrailingBlanks(value);
}

// The column of Table that Expression is, or null.
TkrSqlFieldProxy* ColumnOf(TkrSqlContext& context, TkrSqlSimpleExpression* expression,
                           TkrSqlTableProxy* table) {
  if (!expression || !table) return nullptr;
  TkrSqlFac* factor = expression->SingleFactor();
  if (!factor || factor->Negated() || !factor->IsColumnRef()) return nullptr;
  TkrSqlFieldRef* ref = static_cast<TkrSqlFacColumn*>(factor)->FieldRef();
  if (!ref || ref->HasArgumentList()) return nullptr;
  TkrSqlFieldProxy* field = nullptr;
  try {
    field = ref->GetField(context, false);
  } catch (const rtl::Exception&) {
    return nullptr;
  }
  return field && field->TableProxy() == table ? field : nullptr;
}

// A value expression of one literal, under Parent.
rtl::Owned<TkrSqlNode> LiteralExpression(TkrSqlNode* parent, rtl::Owned<TkrSqlLiteral> literal) {
  auto expression = rtl::MakeOwned<TkrSqlSimpleExpression>(parent);
  auto term = rtl::MakeOwned<TkrSqlTerm>(expression.get());
  auto factor = rtl::MakeOwned<TkrSqlFacLit>(term.get());
  factor->SetChild(std::move(literal));
  term->AddFactor(std::move(factor));
  expression->AddTerm(std::move(term));
  return expression;
}

rtl::Owned<TkrSqlNode> NullExpression(TkrSqlNode* parent) {
  return LiteralExpression(parent, rtl::MakeOwned<TkrSqlNullLiteral>(nullptr));
}

rtl::Owned<TkrSqlNode> TextExpression(TkrSqlNode* parent, std::u16string_view text) {
  auto literal = rtl::MakeOwned<TkrSqlStringLiteral>(nullptr);
  literal->SetText(text);
  return LiteralExpression(parent, std::move(literal));
}

rtl::Owned<TkrSqlNode> TruthExpression(TkrSqlNode* parent, bool truth) {
  auto literal = rtl::MakeOwned<TkrSqlBooleanLiteral>(nullptr);
  literal->SetTruth(truth ? 1 : 0);
  return LiteralExpression(parent, std::move(literal));
}

bool ComparisonOffer(TkrSqlContext& context, TkrSqlCPSimple& p, TkrSqlTableProxy* table,
                     TkrSqlKeyOffer& offer) {
  if (p.Operator() == krSqlOpNone || !p.Right() || p.Quantifier()) return false;
  if (TkrSqlFieldProxy* column = ColumnOf(context, p.Left(), table)) {
    offer.Column = column;
    offer.Operator = p.Operator();
    offer.Value = p.Right();
    return true;
  }
  if (TkrSqlFieldProxy* column = ColumnOf(context, p.Right(), table)) {
    // A prefix is asked of the left operand only.
    if (p.Operator() == krSqlOpPercent || p.Operator() == krSqlOpPercent2) return false;
    offer.Column = column;
    offer.Operator = krSqlSwappedRelOp(p.Operator());
    offer.Value = p.Left();
    return true;
  }
  return false;
}

bool IsOffer(TkrSqlContext& context, TkrSqlCPIs& p, TkrSqlTableProxy* table,
             TkrSqlKeyOffer& offer) {
  TkrSqlFieldProxy* column = ColumnOf(context, p.Operand(), table);
  if (!column) return false;
  switch (p.Kind()) {
    case krSqlIsNull:
      offer.Operator = p.Negated() ? krSqlOpNotEqual : krSqlOpEqual;
      offer.MadeValue = NullExpression(&p);
      offer.NullTest = true;
      break;
    case krSqlIsTrue:
    case krSqlIsFalse:
      if (p.Negated()) return false;
      offer.Operator = krSqlOpEqual;
      offer.MadeValue = TruthExpression(&p, p.Kind() == krSqlIsTrue);
      break;
    default:
      return false;
  }
  offer.Column = column;
  offer.Value = offer.MadeValue.get();
  return true;
}

bool InOffer(TkrSqlContext& context, TkrSqlCPIn& p, TkrSqlTableProxy* table,
             TkrSqlKeyOffer& offer) {
  TkrSqlIn* in = p.InPart();
  if (!in || in->Negated()) return false;
  auto* list = dynamic_cast<TkrSqlInSimple*>(in);
  auto* sub = dynamic_cast<TkrSqlInSub*>(in);
  if (list ? !list->Items() : !sub) return false;
  // A sub-query's values are keys only when they are the same for every record: one that
  // reads an enclosing query is answered record by record.
  auto* query = sub ? dynamic_cast<TkrSqlSELECT*>(sub->SubQuery()) : nullptr;
  if (sub && (!query || query->IsCorrelatedQuery(context))) return false;
  TkrSqlFieldProxy* column = ColumnOf(context, p.Tested(), table);
  if (!column) return false;
  offer.Column = column;
  offer.Operator = krSqlOpIn;
  offer.Value = list ? static_cast<TkrSqlNode*>(list->Items()) : sub;
  return true;
}

bool LikeOffer(TkrSqlContext& context, TkrSqlCPLike& p, TkrSqlTableProxy* table,
               TkrSqlKeyOffer& offer) {
  if (p.Escape() || !p.Pattern() || !p.Pattern()->IsConstant(context)) return false;
  TkrSqlFieldProxy* column = ColumnOf(context, p.Tested(), table);
  if (!column) return false;
  rtl::Variant value;
  p.Pattern()->GetValue(context, value);
  if (!rtl::VarIsStr(value)) return false;
  const rtl::WideString pattern = value.AsWideString();
  if (pattern.find(u'_') != rtl::WideString::npos) return false;
  const size_t percent = pattern.find(u'%');
  if (percent == rtl::WideString::npos) {
    offer.Operator = p.Negated() ? krSqlOpNotEqual : krSqlOpEqual;
    offer.MadeValue = TextExpression(&p, pattern);
  } else if (pattern.size() > 1 && percent >= 1) {
    offer.Operator = p.Negated() ? krSqlOpPercent2 : krSqlOpPercent;
    offer.MadeValue = TextExpression(&p, pattern.substr(0, percent));
  } else {
    return false;
  }
  offer.Column = column;
  offer.Value = offer.MadeValue.get();
  offer.SameCase = !p.IgnoreCase();
  return true;
}

}  // namespace

// Through a column the value resolves to, or by the table's name or alias.
bool krSqlValueUsesTable(TkrSqlContext& context, TkrSqlNode* node, TkrSqlTableProxy* table) {
  if (!node || !table) return false;
  if (krSqlNodeUsesTable(context, node, table)) return true;
  auto refers = [table](TkrSqlSimpleExpression* e) {
    return e && (e->ReferencesTable(table->Alias()) || e->ReferencesTable(table->TableName()));
  };
  if (node->Is<TkrSqlSimpleExpression>()) return refers(static_cast<TkrSqlSimpleExpression*>(node));
  if (node->Is<TkrSqlSimpleExpressionList>()) {
    auto* list = static_cast<TkrSqlSimpleExpressionList*>(node);
    for (int32_t i = 0; i < list->Count(); ++i)
      if (refers(list->GetExpression(i))) return true;
  }
  return false;
}

std::string krSqlTraceName(TkrSqlTableProxy* table) {
  std::string name = rtl::Trim(table->TableName());
  const std::string alias = rtl::Trim(table->Alias());
  if (!alias.empty() && !rtl::SameText(alias, name)) name += " (" + alias + ")";
  if (rtl::Trim(name).empty())
    name =
        "#INTERNAL_" + rtl::IntToHex(static_cast<int64_t>(reinterpret_cast<uintptr_t>(table)), 8);
  return name;
}

// ---- Key offers ----------------------------------------------------------------------------

bool krSqlPredicateKeyOffer(TkrSqlContext& context, TkrSqlCP& predicate, TkrSqlTableProxy* table,
                            TkrSqlKeyOffer& offer) {
  offer = TkrSqlKeyOffer();
  if (predicate.Is<TkrSqlCPSimple>())
    return ComparisonOffer(context, static_cast<TkrSqlCPSimple&>(predicate), table, offer);
  if (predicate.Is<TkrSqlCPIs>())
    return IsOffer(context, static_cast<TkrSqlCPIs&>(predicate), table, offer);
  if (predicate.Is<TkrSqlCPIn>())
    return InOffer(context, static_cast<TkrSqlCPIn&>(predicate), table, offer);
  if (predicate.Is<TkrSqlCPLike>())
    return LikeOffer(context, static_cast<TkrSqlCPLike&>(predicate), table, offer);
  return false;
}

bool krSqlFactorKeyOffer(TkrSqlContext& context, TkrSqlCondFactor& factor, TkrSqlTableProxy* table,
                         TkrSqlKeyOffer& offer) {
  TkrSqlCP* predicate = factor.Predicate();
  if (!predicate || !krSqlPredicateKeyOffer(context, *predicate, table, offer)) return false;
  // A value computed from the table's own record bounds nothing before the record is read.
  if (krSqlValueUsesTable(context, offer.Value, table)) return false;
  if (factor.Negated()) {
    offer.Operator = offer.Operator == krSqlOpIn      ? krSqlOpNotIn
                     : offer.Operator == krSqlOpNotIn ? krSqlOpIn
                                                      : krSqlNegatedRelOp(offer.Operator);
  }
  return true;
}

namespace {

// The operand of the factor's comparison that reads the offer's column.
TkrSqlSimpleExpression* OfferedColumnSide(TkrSqlCondFactor& factor, const TkrSqlKeyOffer& offer) {
  TkrSqlCP* predicate = factor.Predicate();
  if (auto* simple = dynamic_cast<TkrSqlCPSimple*>(predicate))
    return offer.Value == simple->Right() ? simple->Left() : simple->Right();
  if (auto* in = dynamic_cast<TkrSqlCPIn*>(predicate)) return in->Tested();
  return nullptr;
}

constexpr uint32_t kIgnoreCaseFlag = os::NORM_IGNORECASE;

}  // namespace

bool krSqlKeyFieldServesOffer(TkrSqlContext& context, const TkrSqlIndexSegmentInfo& segment,
                              TkrSqlCondFactor& factor, const TkrSqlKeyOffer& offer) {
  TkrSqlFieldProxy* column = offer.Column;
  if (!column || !segment.IsText || !krSqlIsTextFieldType(column->DataType())) return true;
  // A search for Null keys compares no text.
  if (offer.NullTest || dynamic_cast<TkrSqlCPIs*>(factor.Predicate())) return true;
  // The collation the factor compares by: LIKE matches code units (upper-cased when it
  // ignores case), a comparison takes its operands' locale.
  TkrSqlCollation compared;
  if (!dynamic_cast<TkrSqlCPLike*>(factor.Predicate())) {
    TkrSqlSimpleExpression* side = OfferedColumnSide(factor, offer);
    if (!side) return false;
    try {
      const TkrLocaleDescriptor* valueLocale =
          offer.Value && offer.Value->Is<TkrSqlSimpleExpression>()
              ? static_cast<TkrSqlSimpleExpression*>(offer.Value)->GetLocale(context)
              : nullptr;
      krSqlCompareLocaleOf(side->GetLocale(context), valueLocale, compared.Locale, compared.Flags);
    } catch (const rtl::Exception&) {
      return false;
    }
  }
  const TkrSqlCollation key = krSqlKeyCollation(segment, column);
  const bool comparedIgnoresCase = !offer.SameCase || (compared.Flags & kIgnoreCaseFlag) != 0;
  const bool keyIgnoresCase = segment.IgnoreCase || (key.Flags & kIgnoreCaseFlag) != 0;
  const bool sameOrder = key.Locale == compared.Locale &&
                         (key.Flags & ~kIgnoreCaseFlag) == (compared.Flags & ~kIgnoreCaseFlag);
  switch (offer.Operator) {
    case krSqlOpEqual:
    case krSqlOpIn:
      // The key may tell fewer values apart than the comparison (the factor is checked on
      // every record found), never more: code units with case tell every text apart.
      if (comparedIgnoresCase && !keyIgnoresCase) return false;
      return (compared.Locale == 0 && compared.Flags == 0) || sameOrder;
    case krSqlOpPercent:
      // A prefix lies in one run of keys only where keys sort by code units; a key that
      // ignores case holds the prefix's case variants too, which the factor sorts out.
      return key.Locale == 0 && (key.Flags & ~kIgnoreCaseFlag) == 0 &&
             (keyIgnoresCase || !comparedIgnoresCase);
    default:
      // Between two bounds lie exactly the texts the comparison puts there only in a key of
      // the same collation and case rule.
      return sameOrder && keyIgnoresCase == comparedIgnoresCase;
  }
}

// ---- Filters -------------------------------------------------------------------------------

namespace {

// A value that is the same for every record of every table: no column, no sub-query, no
// external value.
bool FixedValue(TkrSqlContext& context, TkrSqlSimpleExpression* value) {
  return value && value->IsDeterministic(context, false);
}

}  // namespace

TkrSqlOwnedFilters::~TkrSqlOwnedFilters() {
  for (TkrSqlCondFactor* f : List) rtl::FreeAndNil(f);
}

bool krSqlFactorFilterCandidate(TkrSqlContext& context, TkrSqlCondFactor& factor,
                                TkrSqlTableProxy* table, std::string& fieldName) {
  TkrSqlCP* predicate = factor.Predicate();
  if (!predicate || !table) return false;
  try {
    TkrSqlFieldProxy* column = nullptr;
    if (predicate->Is<TkrSqlCPSimple>()) {
      auto& p = static_cast<TkrSqlCPSimple&>(*predicate);
      if (p.Operator() == krSqlOpNone || !p.Right() || p.Quantifier()) return false;
      if ((column = ColumnOf(context, p.Left(), table)) && FixedValue(context, p.Right())) {
      } else if ((column = ColumnOf(context, p.Right(), table)) && FixedValue(context, p.Left())) {
      } else {
        return false;
      }
    } else if (predicate->Is<TkrSqlCPIn>()) {
      auto& p = static_cast<TkrSqlCPIn&>(*predicate);
      auto* list = dynamic_cast<TkrSqlInSimple*>(p.InPart());
      if (!list || !list->Items()) return false;
      column = ColumnOf(context, p.Tested(), table);
      if (!column) return false;
      for (int32_t i = 0; i < list->Items()->Count(); ++i)
        if (!FixedValue(context, list->Items()->GetExpression(i))) return false;
    } else {
      return false;
    }
    fieldName = column->Name();
    return true;
  } catch (const rtl::Exception&) {
    return false;
  }
}

bool krSqlFactorJoinRelation(TkrSqlContext& context, TkrSqlCondFactor& factor, TkrSqlTableProxy* a,
                             TkrSqlTableProxy* b, TkrSqlFieldProxy*& fieldA,
                             TkrSqlFieldProxy*& fieldB) {
  fieldA = fieldB = nullptr;
  TkrSqlCP* predicate = factor.Predicate();
  if (factor.Negated() || !predicate || !predicate->Is<TkrSqlCPSimple>()) return false;
  auto& p = static_cast<TkrSqlCPSimple&>(*predicate);
  if (p.Operator() != krSqlOpEqual || !p.Right() || p.Quantifier()) return false;
  if ((fieldA = ColumnOf(context, p.Left(), a)) && (fieldB = ColumnOf(context, p.Right(), b)))
    return true;
  if ((fieldA = ColumnOf(context, p.Right(), a)) && (fieldB = ColumnOf(context, p.Left(), b)))
    return true;
  fieldA = fieldB = nullptr;
  return false;
}

bool krSqlRetargetColumn(TkrSqlCondFactor& factor, std::string_view table, std::string_view field) {
  TkrSqlCP* predicate = factor.Predicate();
  if (!predicate || !predicate->Is<TkrSqlCPSimple>()) return false;
  auto& p = static_cast<TkrSqlCPSimple&>(*predicate);
  for (TkrSqlSimpleExpression* operand : {p.Left(), p.Right()}) {
    TkrSqlFac* single = operand ? operand->SingleFactor() : nullptr;
    if (!single || single->Negated() || !single->IsColumnRef()) continue;
    TkrSqlFieldRef* ref = static_cast<TkrSqlFacColumn*>(single)->FieldRef();
    if (!ref || ref->HasArgumentList()) continue;
    ref->SetTableName(table);
    ref->SetFieldName(field);
    factor.Unbind();
    return true;
  }
  return false;
}

// ---- Key relations -------------------------------------------------------------------------

TkrSqlKeySegment& TkrSqlKeyRelation::AddSegment() {
  segments_.emplace_back();
  return segments_.back();
}

TkrSqlKeySegment& TkrSqlKeyRelation::GetSegment(int32_t index) {
  if (index < 0 || index >= SegmentCount()) RaiseIndexOutOfRange();
  return segments_[static_cast<size_t>(index)];
}

const TkrSqlKeySegment& TkrSqlKeyRelation::GetSegment(int32_t index) const {
  if (index < 0 || index >= SegmentCount()) RaiseIndexOutOfRange();
  return segments_[static_cast<size_t>(index)];
}

int32_t TkrSqlKeyRelation::EqualSegmentCount() const {
  int32_t n = 0;
  while (n < SegmentCount() && IsEquality(segments_[static_cast<size_t>(n)].Operator)) ++n;
  return n;
}

bool TkrSqlKeyRelation::EndsWithEquality() const {
  return !segments_.empty() && IsEquality(segments_.back().Operator);
}

bool TkrSqlKeyRelation::IsClosedRange() const {
  return EndsWithEquality() ||
         (!segments_.empty() && segments_.back().SecondOperator != krSqlOpNone);
}

// ---- Range ends ----------------------------------------------------------------------------

TkrSqlRangeEnds krSqlRangeEnds(TkrSqlRelOp last, TkrSqlRelOp second, bool ascending, int32_t n) {
  TkrSqlRangeEnds e;
  e.LowCount = e.HighCount = n;
  switch (last) {
    case krSqlOpEqual:
      e.HighFromHighValues = true;
      return e;
    case krSqlOpPercent:
      e.LowCount = e.HighCount = n - 1;
      e.Prefix = true;
      return e;
    case krSqlOpLessEqual:
    case krSqlOpLess:
    case krSqlOpGreater:
    case krSqlOpGreaterEqual:
      break;
    default:
      AssertionFailure("a key segment's operator bounds no range", __LINE__);
  }
  // The value bounds the keys from above (<, <=) or from below (>, >=); a second bound, when
  // there is one, must close the other side.
  const bool upper = last == krSqlOpLessEqual || last == krSqlOpLess;
  const bool inclusive = last == krSqlOpLessEqual || last == krSqlOpGreaterEqual;
  const bool hasSecond = second != krSqlOpNone;
  if (hasSecond) {
    const bool closesBelow = second == krSqlOpGreater || second == krSqlOpGreaterEqual;
    const bool closesAbove = second == krSqlOpLess || second == krSqlOpLessEqual;
    if (upper ? !closesBelow : !closesAbove)
      AssertionFailure("a key segment's second bound closes no range", __LINE__);
  }
  const bool secondInclusive = second == krSqlOpLessEqual || second == krSqlOpGreaterEqual;
  // In index order, an upper bound of an ascending key is the range's high end.
  if (upper == ascending) {
    e.HighInclusive = inclusive;
    if (hasSecond) {
      e.LowFromHighValues = true;
      e.LowInclusive = secondInclusive;
    } else {
      e.LowCount = n - 1;
    }
  } else {
    e.LowInclusive = inclusive;
    if (hasSecond) {
      e.HighFromHighValues = true;
      e.HighInclusive = secondInclusive;
    } else {
      e.HighCount = n - 1;
    }
  }
  return e;
}

namespace {

// krSqlFitIntegerBounds over fieldCount key fields, typeOf(i) and ascendingAt(i) telling
// field i's type and order.
template <class TTypeOf, class TAscendingAt>
bool FitIntegerBounds(TkrSqlRangeEnds& ends, int32_t fieldCount, const TTypeOf& typeOf,
                      const TAscendingAt& ascendingAt, TkrSqlVariantArray& low,
                      TkrSqlVariantArray& high) {
  // Fits one end: isLow is the end's place in index order.
  auto fit = [&](int32_t& count, bool& inclusive, bool fromHigh, bool isLow) {
    TkrSqlVariantArray& values = fromHigh ? high : low;
    const int32_t n = std::min({count, static_cast<int32_t>(values.size()), fieldCount});
    for (int32_t i = 0; i < n; ++i) {
      const size_t at = static_cast<size_t>(i);
      const TkrFieldType type = typeOf(i);
      // The fields before the relation's last one are matched exactly, whatever the end.
      const bool leading = i < fieldCount - 1;
      if (BetweenKeys(values[at], type)) {
        // No key equals it.
        if (leading) return false;
        // The last field: the nearest key value inside the bound, the bound included.
        values[at] = NearestKeyInside(values[at], type, isLow == ascendingAt(i));
        inclusive = true;
      }
      const int side = OutsideIntegerRange(values[at], type);
      if (side == 0) continue;
      // No key has a value its type cannot hold.
      if (leading) return false;
      // The last field: a bound beyond every key on the far side of the end leaves the end
      // open; beyond every key on the near side it excludes them all.
      const bool belowAllKeys = (side < 0) == ascendingAt(i);
      if (belowAllKeys == isLow) {
        count = n - 1;
      } else {
        return false;
      }
    }
    return true;
  };
  if (ends.Prefix) return true;
  return fit(ends.LowCount, ends.LowInclusive, ends.LowFromHighValues, true) &&
         fit(ends.HighCount, ends.HighInclusive, ends.HighFromHighValues, false);
}

}  // namespace

bool krSqlFitIntegerBounds(TkrSqlRangeEnds& ends, const std::vector<TkrFieldType>& types,
                           const std::vector<bool>& ascending, TkrSqlVariantArray& low,
                           TkrSqlVariantArray& high) {
  return FitIntegerBounds(
      ends, static_cast<int32_t>(types.size()),
      [&](int32_t i) { return types[static_cast<size_t>(i)]; },
      [&](int32_t i) { return static_cast<bool>(ascending[static_cast<size_t>(i)]); }, low, high);
}

// ---- Row ranges ----------------------------------------------------------------------------

TkrSqlRowRange::~TkrSqlRowRange() {
  FreeFilters();
}

void TkrSqlRowRange::FreeFilters() {
  for (TkrSqlCondFactor* f : filters_) rtl::FreeAndNil(f);
  filters_.clear();
}

void TkrSqlRowRange::AssignFrom(TkrSqlRowRange& source) {
  if (&source == this) return;
  Table = source.Table;
  KeyRelation = std::move(source.KeyRelation);
  OppositeTable = source.OppositeTable;
  Preserved = source.Preserved;
}

void TkrSqlRowRange::SetFactorList(std::vector<TkrSqlCondFactor*> factors) {
  FreeFilters();
  filters_ = std::move(factors);
}

void TkrSqlRowRange::Scan(TkrSqlContext& context, TkrSqlRowRangeList& list, bool backward) {
  // The factors of this level only, while its records are read.
  struct TRestore {
    TkrSqlRowRangeList& List;
    const std::vector<TkrSqlCondFactor*>* Filters;
    ~TRestore() { List.activeFilters_ = Filters; }
  } restore{list, list.activeFilters_};
  list.activeFilters_ = nullptr;
  if (KeyRelation && KeyRelation->SourceFactor && KeyRelation->SegmentCount() > 0 &&
      Table->IndexExists(KeyRelation->IndexName)) {
    Unranged = false;
    const size_t n = static_cast<size_t>(KeyRelation->SegmentCount());
    // n Empty values each (those of the scan before are cleared in place).
    for (TkrSqlVariantArray* values : {&LowValues, &HighValues}) {
      values->resize(n);
      for (rtl::Variant& v : *values)
        if (!v.IsEmpty()) v.Clear();
    }
    Table->SetActiveIndex(KeyRelation->IndexName);
    if (KeyRelation->GetSegment(0).Operator == krSqlOpIn)
      ScanInValues(context, list, backward);
    else
      ScanKeyRange(context, list, backward);
    return;
  }
  Unranged = true;
  if (!filters_.empty() && RangeFromFactors(context)) Unranged = false;
  // Every record: no range of an earlier scan stays, nor an index of one that leaves records
  // out (an earlier OR-term may have read through it).
  if (Unranged) {
    Table->CancelRange();
    krSqlLeavePartialIndex(Table);
  }
  // The range covers only what its key fields say: the factors still decide each record.
  if (!filters_.empty()) list.activeFilters_ = &filters_;
  Table->ForEachRecord(&context, backward, false, &TkrSqlRowRangeList::RecordCallback, &list);
}

bool TkrSqlRowRange::RangeFromFactors(TkrSqlContext& context) {
  return krSqlApplyFilterRange(context, Table, filters_, {}, nullptr);
}

namespace {

const char* FilterNullBehaviourText(uint8_t behaviour) {
  static const char* const kTexts[] = {"nulls at top", "nulls at bottom", "nulls as ascend",
                                       "no nulls", "nulls only"};
  return behaviour < 5 ? kTexts[behaviour] : "";
}

std::string FieldNameOf(TkrSqlTableProxy* table, int32_t fieldNumber) {
  if (fieldNumber < 0 || fieldNumber >= table->FieldCount()) return "?";
  return table->GetField(fieldNumber)->Name();
}

std::string ValueText(const TkrSqlNode* node) {
  return node ? rtl::WideToAnsi(node->GetSqlText()) : std::string();
}

}  // namespace

bool krSqlApplyFilterRange(TkrSqlContext& context, TkrSqlTableProxy* table,
                           TkrSqlFilterList& filters, const TkrSqlTraceLine& trace,
                           int32_t* lowDepth) {
  if (lowDepth) *lowDepth = 0;
  auto say = [&trace](const std::string& text) {
    if (trace) trace(text);
  };
  // Each factor's offer for this table, asked once; a factor that raises while asked is
  // dropped.
  std::vector<TkrSqlKeyOffer> offers(filters.size());
  std::vector<bool> offered(filters.size(), false);
  for (size_t i = filters.size(); i-- > 0;) {
    try {
      offered[i] = krSqlFactorKeyOffer(context, *filters[i], table, offers[i]);
    } catch (const rtl::Exception&) {
      rtl::FreeAndNil(filters[i]);
    }
  }
  // The first usable offer of one of the operators for a key field, from the last factor
  // back. A key field that leaves out Null keys holds every record a comparison with a value
  // selects but none a search for Nulls selects, one that keeps only Null keys the opposite;
  // a text key must compare as the factor does.
  auto find = [&](const TkrSqlIndexSegmentInfo& segment,
                  std::initializer_list<TkrSqlRelOp> ops) -> TkrSqlKeyOffer* {
    for (size_t i = filters.size(); i-- > 0;) {
      if (!filters[i] || !offered[i]) continue;
      TkrSqlKeyOffer& o = offers[i];
      if (o.Column->FieldNumber() != segment.FieldNumber || o.Value == nullptr ||
          !o.Value->Is<TkrSqlSimpleExpression>())
        continue;
      if ((segment.NullBehaviour == nbFilterNull && o.NullTest) ||
          (segment.NullBehaviour == nbFilterNonNull && !o.NullTest) ||
          !krSqlKeyFieldServesOffer(context, segment, *filters[i], o))
        continue;
      for (TkrSqlRelOp op : ops)
        if (o.Operator == op) return &o;
    }
    return nullptr;
  };
  const std::initializer_list<TkrSqlRelOp> kBounds = {krSqlOpLessEqual, krSqlOpLess, krSqlOpGreater,
                                                      krSqlOpGreaterEqual};

  say("");
  if (trace) say("Applying join filter range for " + krSqlTraceName(table));
  // The index whose leading key fields the offers cover furthest; the first on ties.
  std::string bestName;
  int32_t bestCount = 0;
  bool bestEndsInRange = false;
  TkrSqlIndexSegmentInfoArray bestSegments;
  for (int32_t number = 0; number < table->IndexCount(); ++number) {
    std::string name;
    table->IndexName(number, name);
    const TkrSqlIndexInfo info = krSqlIndexInfo(table, name);
    if (info.SegmentCount <= 0 || info.Filtered) continue;
    const TkrSqlIndexSegmentInfoArray& segments = info.Segments;
    if (trace) {
      std::string columns = " ( ";
      for (int32_t k = 0; k < info.SegmentCount; ++k) {
        const TkrSqlIndexSegmentInfo& s = segments[static_cast<size_t>(k)];
        columns += FieldNameOf(table, s.FieldNumber) + " [" +
                   FilterNullBehaviourText(s.NullBehaviour) + "] ";
      }
      say("  possible candidate key:" + name + columns + ")");
    }
    int32_t count = 0;
    while (count < info.SegmentCount) {
      const int32_t field = segments[static_cast<size_t>(count)].FieldNumber;
      const TkrSqlKeyOffer* o = find(segments[static_cast<size_t>(count)], {krSqlOpEqual});
      if (!o) break;
      if (trace)
        say("  Found equal expression for field " + FieldNameOf(table, field) + " : " +
            ValueText(o->Value));
      ++count;
    }
    bool endsInRange = false;
    if (count < info.SegmentCount && segments[static_cast<size_t>(count)].Ascending) {
      const int32_t field = segments[static_cast<size_t>(count)].FieldNumber;
      if (const TkrSqlKeyOffer* o = find(segments[static_cast<size_t>(count)], kBounds)) {
        if (trace)
          say("  Found non-equal expression for field " + FieldNameOf(table, field) + " : " +
              ValueText(o->Value));
        ++count;
        endsInRange = true;
      }
    }
    // Key fields past the range that leave records out lose some the range would hold.
    for (int32_t k = count; k < info.SegmentCount && count > 0; ++k)
      if (krSqlKeyFieldFiltersNulls(segments[static_cast<size_t>(k)])) count = 0;
    if (count > bestCount) {
      bestCount = count;
      bestName = name;
      bestEndsInRange = endsInRange;
      bestSegments = segments;
    }
  }
  std::erase(filters, nullptr);
  auto finish = [&](bool answer) {
    say("");
    return answer;
  };
  if (bestCount == 0) {
    say("No suitable index found");
    return finish(false);
  }
  if (trace) say("Best key:" + bestName + " depth:" + std::to_string(bestCount));

  // The bounds; a value that bounds nothing certain (a Null, an integer the key cannot hold)
  // leaves the table unranged, and the factors then decide record by record.
  const size_t n = static_cast<size_t>(bestCount);
  TkrSqlVariantArray low(n);
  TkrSqlVariantArray high(n);
  int32_t lowCount = bestCount;
  int32_t highCount = bestCount;
  bool lowInclusive = true;
  bool highInclusive = true;
  auto value = [&](TkrSqlKeyOffer& o, rtl::Variant& v) {
    ComparedKeyValue(context, o.Value, o.Column, v);
    if (v.IsNull()) return o.NullTest;
    const TkrFieldType type = o.Column->DataType();
    return OutsideIntegerRange(v, type) == 0 && !BetweenKeys(v, type);
  };
  const size_t equal = bestEndsInRange ? n - 1 : n;
  for (size_t k = 0; k < equal; ++k) {
    TkrSqlKeyOffer* o = find(bestSegments[k], {krSqlOpEqual});
    if (!value(*o, low[k])) return finish(false);
    high[k] = low[k];
  }
  if (bestEndsInRange) {
    TkrSqlKeyOffer* upper = find(bestSegments[n - 1], {krSqlOpLessEqual, krSqlOpLess});
    TkrSqlKeyOffer* lower = find(bestSegments[n - 1], {krSqlOpGreater, krSqlOpGreaterEqual});
    if (upper) {
      if (!value(*upper, high[n - 1])) return finish(false);
      highInclusive = upper->Operator == krSqlOpLessEqual;
    } else {
      highCount = bestCount - 1;
    }
    if (lower) {
      if (!value(*lower, low[n - 1])) return finish(false);
      lowInclusive = lower->Operator == krSqlOpGreaterEqual;
    } else {
      lowCount = bestCount - 1;
    }
  }
  if (trace)
    say("Applying filter index range using index" + bestName + " range - low depth:" +
        std::to_string(lowCount) + " high depth:" + std::to_string(highCount) +
        " ilo:" + (lowInclusive ? "Yes" : "No") + " ihi:" + (highInclusive ? "Yes" : "No"));
  table->SetActiveIndex(bestName);
  table->SetRange(low, high, lowCount, highCount, lowInclusive, highInclusive, 0);
  if (lowDepth) *lowDepth = lowCount;
  return finish(true);
}

bool krSqlRelationBounds(TkrSqlContext& context, TkrSqlKeyRelation& relation,
                         TkrSqlVariantArray& lowValues, TkrSqlVariantArray& highValues,
                         TkrSqlRangeEnds& ends, int32_t& partialLength) {
  const int32_t n = relation.SegmentCount();
  if (lowValues.size() < static_cast<size_t>(n)) lowValues.resize(static_cast<size_t>(n));
  if (highValues.size() < static_cast<size_t>(n)) highValues.resize(static_cast<size_t>(n));
  for (int32_t i = 0; i < n; ++i) {
    TkrSqlKeySegment& s = relation.GetSegment(i);
    if (s.Operator >= krSqlOpEqual && s.Operator <= krSqlOpGreaterEqual)
      ComparedKeyValue(context, s.Value, s.Column, lowValues[static_cast<size_t>(i)]);
    else
      SegmentValue(context, s.Value, lowValues[static_cast<size_t>(i)]);
    highValues[static_cast<size_t>(i)] = lowValues[static_cast<size_t>(i)];
  }
  for (int32_t i = 0; i < n; ++i) {
    TkrSqlKeySegment& s = relation.GetSegment(i);
    if (s.SecondOperator != krSqlOpNone)
      ComparedKeyValue(context, s.SecondValue, s.Column, highValues[static_cast<size_t>(i)]);
  }
  for (int32_t i = 0; i < n; ++i) {
    const TkrSqlKeySegment& s = relation.GetSegment(i);
    const size_t at = static_cast<size_t>(i);
    if (s.NullTest) continue;
    // A Null compares with nothing: no key satisfies the relation.
    if (lowValues[at].IsNull() || highValues[at].IsNull()) return false;
  }

  const TkrSqlKeySegment& last = relation.GetSegment(n - 1);
  ends = krSqlRangeEnds(last.Operator, last.SecondOperator, last.AscendingIndex, n);
  ends.IntegerValues = true;
  for (int32_t i = 0; i < n; ++i) {
    const rtl::Variant& low = lowValues[static_cast<size_t>(i)];
    const rtl::Variant& high = highValues[static_cast<size_t>(i)];
    ends.IntegerValues = ends.IntegerValues && !low.IsArray() && !high.IsArray() &&
                         krVarTypeIsInteger(low.VarType()) && krVarTypeIsInteger(high.VarType());
  }
  partialLength = 0;
  if (ends.Prefix)
    partialLength =
        static_cast<int32_t>(lowValues[static_cast<size_t>(n - 1)].AsWideString().size());
  return FitIntegerBounds(
      ends, n,
      [&](int32_t i) {
        const TkrSqlKeySegment& s = relation.GetSegment(i);
        return s.Column ? s.Column->DataType() : krtNullString;
      },
      [&](int32_t i) { return relation.GetSegment(i).AscendingIndex; }, lowValues, highValues);
}

void TkrSqlRowRange::ScanKeyRange(TkrSqlContext& context, TkrSqlRowRangeList& list, bool backward) {
  TkrSqlKeyRelation& relation = *KeyRelation;
  const int32_t n = relation.SegmentCount();
  TkrSqlRangeEnds ends;
  int32_t partialLength = 0;
  if (!krSqlRelationBounds(context, relation, LowValues, HighValues, ends, partialLength)) return;

  // An exact match on non-text keys answers its factor for every record found.
  const bool plainFactor =
      relation.SourceFactor &&
      !(relation.SourceFactor->Predicate() && relation.SourceFactor->Predicate()->Is<TkrSqlCPIs>());
  bool force = plainFactor;
  for (int32_t i = 0; i < n && force; ++i) {
    const TkrSqlKeySegment& s = relation.GetSegment(i);
    force = s.Operator == krSqlOpEqual && !s.StringColumn;
  }
  // So does a range between two integers on one integer key field, closed on both sides
  // (no Null key lies inside it): every key found meets both of its factors exactly.
  TkrSqlCondFactor* second = nullptr;
  if (!force && plainFactor && n == 1) {
    const TkrSqlKeySegment& s = relation.GetSegment(0);
    if (s.SecondFactor && s.SecondFactor != relation.SourceFactor && !s.NullTest &&
        s.Operator != krSqlOpPercent && s.Column && krSqlIsIntegerType(s.Column->DataType()) &&
        ends.IntegerValues && ends.LowCount == 1 && ends.HighCount == 1 &&
        !(s.SecondFactor->Predicate() && s.SecondFactor->Predicate()->Is<TkrSqlCPIs>())) {
      force = true;
      second = s.SecondFactor;
    }
  }
  struct TClearForced {
    TkrSqlCondFactor* Factor;
    TkrSqlCondFactor* Second;
    ~TClearForced() {
      if (Factor) Factor->ClearForced();
      if (Second) Second->ClearForced();
    }
  } clear{force ? relation.SourceFactor : nullptr, second};
  if (force) {
    if (LowValues[0].IsNull() || HighValues[0].IsNull())
      relation.SourceFactor->ForceFalse();
    else
      relation.SourceFactor->ForceTrue();
    if (second) second->ForceTrue();
  }
  Table->SetRange(ends.LowFromHighValues ? HighValues : LowValues,
                  ends.HighFromHighValues ? HighValues : LowValues, ends.LowCount, ends.HighCount,
                  ends.LowInclusive, ends.HighInclusive, partialLength);
  Table->ForEachRecord(&context, backward, false, &TkrSqlRowRangeList::RecordCallback, &list);
}

namespace {

bool IsTextVariant(const rtl::Variant& v) {
  return v.VarType() == rtl::varOleStr || v.VarType() == rtl::varString;
}

// The order of two values as a key field of the type and collation keeps them (krSqlLess,
// krSqlEqual, krSqlGreater): wide text and text with a locale by the collation service,
// other text by its bytes, upper-cased where the key ignores case; anything else by value.
int KeyTextOrder(const rtl::Variant& a, const rtl::Variant& b, TkrFieldType type,
                 const TkrSqlCollation& collation, bool ignoreCase) {
  if (!IsTextVariant(a) || !IsTextVariant(b) || !krSqlIsTextFieldType(type))
    return krSqlCompareVariantValues(a, b, collation.Locale, collation.Flags);
  const uint32_t flags = collation.Flags | (ignoreCase ? os::NORM_IGNORECASE : 0);
  if (collation.Locale != 0 || type == krtWideString || type == krtWideChar) {
    const int r = os::CompareStringW(static_cast<os::LCID>(collation.Locale), flags,
                                     a.AsWideString(), b.AsWideString());
    if (r != 0) return r - os::CSTR_LESS_THAN;
  }
  const std::string x = a.AsString();
  const std::string y = b.AsString();
  for (size_t i = 0; i < x.size() && i < y.size(); ++i) {
    auto unit = [ignoreCase](char c) {
      const auto u = static_cast<uint8_t>(c);
      return ignoreCase && u >= 'a' && u <= 'z' ? static_cast<uint8_t>(u - 'a' + 'A') : u;
    };
    if (unit(x[i]) != unit(y[i])) return unit(x[i]) < unit(y[i]) ? krSqlLess : krSqlGreater;
  }
  return x.size() == y.size() ? krSqlEqual : x.size() < y.size() ? krSqlLess : krSqlGreater;
}

}  // namespace

void TkrSqlRowRange::ScanInValues(TkrSqlContext& context, TkrSqlRowRangeList& list, bool backward) {
  TkrSqlKeyRelation& relation = *KeyRelation;
  if (relation.SegmentCount() != 1)
    AssertionFailure("an IN key relation has more than one segment", __LINE__);
  const TkrSqlKeySegment& s = relation.GetSegment(0);
  auto* items = dynamic_cast<TkrSqlSimpleExpressionList*>(s.Value);
  auto* sub = dynamic_cast<TkrSqlInSub*>(s.Value);
  auto* query = sub ? dynamic_cast<TkrSqlSELECT*>(sub->SubQuery()) : nullptr;
  if (!items && !query) AssertionFailure("an IN key relation reads a list or a query", __LINE__);

  // The values are looked up in the order of the index's first key field, each once (values
  // the key does not tell apart count as one): the records then come in the index's order,
  // as a range over the index delivers them.
  const TkrSqlIndexInfo info = krSqlIndexInfo(Table, relation.IndexName);
  TkrSqlCollation collation;
  bool ascending = s.AscendingIndex;
  bool ignoreCase = s.CaseInsensitiveIndex;
  if (info.SegmentCount > 0) {
    collation = krSqlKeyCollation(info.Segments[0], s.Column);
    ascending = info.Segments[0].Ascending;
    ignoreCase = info.Segments[0].IgnoreCase;
  } else if (s.Column) {
    collation = krSqlCollationOf(s.Column->GetLocale());
  }
  TkrFieldType type = s.Column ? s.Column->DataType() : krtNullString;
  auto compare = [&](const rtl::Variant& a, const rtl::Variant& b) {
    return KeyTextOrder(a, b, type, collation, ignoreCase);
  };
  std::vector<rtl::Variant> values;
  auto take = [&](rtl::Variant& v) {
    if (v.IsNull() || v.IsEmpty()) return;
    // A value the key type cannot hold matches no key.
    if (OutsideIntegerRange(v, type) != 0 || BetweenKeys(v, type)) return;
    values.push_back(std::move(v));
  };
  auto scanValues = [&] {
    std::stable_sort(values.begin(), values.end(),
                     [&](const rtl::Variant& a, const rtl::Variant& b) {
                       return compare(a, b) == (ascending ? krSqlLess : krSqlGreater);
                     });
    values.erase(std::unique(values.begin(), values.end(),
                             [&](const rtl::Variant& a, const rtl::Variant& b) {
                               return compare(a, b) == krSqlEqual;
                             }),
                 values.end());
    if (backward) std::reverse(values.begin(), values.end());
    for (const rtl::Variant& v : values) {
      LowValues[0] = v;
      HighValues[0] = v;
      Table->SetRange(LowValues, HighValues, 1, 1, true, true, 0);
      Table->ForEachRecord(&context, backward, false, &TkrSqlRowRangeList::RecordCallback, &list);
      if (list.Stop) break;
    }
  };
  if (items) {
    for (int32_t i = 0; i < items->Count(); ++i) {
      rtl::Variant v;
      ComparedKeyValue(context, items->GetExpression(i), s.Column, v);
      take(v);
    }
    scanValues();
    return;
  }
  // The sub-query's rows, read as sorted distinct keys: every record the scan delivers has
  // one of them, so the IN answers true without asking the query again. A text key may tell
  // fewer texts apart than the IN does (case, locale, trailing blanks): the IN is then asked
  // for every record found.
  query->SetSortedKeySource(true);
  TkrSqlTableProxy* result = query->OpenResult(context, true);
  if (!result || result->VisibleFieldCount() != 1)
    throw rtl::Exception("Error in IN clause: Single-column query expected");
  struct TKeyScan {
    TkrSqlInSub* In;
    TkrSqlTableProxy* Table;
    ~TKeyScan() {
      In->SetKeyScanActive(false);
      Table->CancelRange();
    }
  } active{sub, Table};
  sub->SetKeyScanActive(!krSqlIsTextFieldType(type));
  // x IN (SELECT y ...) holds where x = y does: a value is looked up without its trailing
  // blanks where that comparison drops them, and one that keeps them matches no fixed-length
  // key (stored without them).
  bool trimTested = false;
  bool trimRows = false;
  if (auto* in = dynamic_cast<TkrSqlCPIn*>(sub->Parent()))
    in->SubQueryBlanks(context, trimTested, trimRows);
  else
    trimRows = query->GetDecimals(context) != 0;
  const bool fixedKey = s.Column && s.Column->GetDecimals() != 0;
  TkrSqlFieldProxy* field = result->FirstVisibleField();
  for (bool more = result->First(); more; more = result->Next()) {
    rtl::Variant v;
    field->GetValue(nullptr, v);
    if (rtl::VarIsStr(v)) {
      rtl::WideString text = v.AsWideString();
      if (trimRows) {
        v = rtl::Variant(krSqlTrimTrailingBlanks(text));
      } else if (fixedKey && !text.empty() && text.back() == u' ') {
        continue;
      }
    }
    take(v);
  }
  scanValues();
}

// ---- Range list ----------------------------------------------------------------------------

TkrSqlRowRangeList::~TkrSqlRowRangeList() = default;

void TkrSqlRowRangeList::Add(std::unique_ptr<TkrSqlRowRange> range) {
  ranges_.push_back(std::move(range));
}

void TkrSqlRowRangeList::InsertFirst(std::unique_ptr<TkrSqlRowRange> range) {
  ranges_.insert(ranges_.begin(), std::move(range));
}

std::unique_ptr<TkrSqlRowRange> TkrSqlRowRangeList::Delete(int32_t index) {
  if (index < 0 || index >= Count()) RaiseIndexOutOfRange();
  auto it = ranges_.begin() + index;
  std::unique_ptr<TkrSqlRowRange> range = std::move(*it);
  ranges_.erase(it);
  return range;
}

TkrSqlRowRange* TkrSqlRowRangeList::GetRange(int32_t index) const {
  if (index < 0 || index >= Count()) RaiseIndexOutOfRange();
  return ranges_[static_cast<size_t>(index)].get();
}

void TkrSqlRowRangeList::AssignFrom(TkrSqlRowRangeList& source) {
  if (&source == this) return;
  Clear();
  for (auto& r : source.ranges_) {
    auto copy = std::make_unique<TkrSqlRowRange>(r->Table);
    copy->AssignFrom(*r);
    Add(std::move(copy));
  }
  OuterJoin = source.OuterJoin;
  CompleteUnmatched = source.CompleteUnmatched;
}

bool TkrSqlRowRangeList::HasRelationFrom(const TkrSqlCondFactor* factor) const {
  for (const auto& r : ranges_)
    if (r->KeyRelation && r->KeyRelation->SourceFactor == factor) return true;
  return false;
}

int32_t TkrSqlRowRangeList::DependentPosition(TkrSqlContext& context,
                                              TkrSqlTableProxy* table) const {
  for (int32_t p = 0; p < Count(); ++p) {
    const TkrSqlKeyRelation* relation = ranges_[static_cast<size_t>(p)]->KeyRelation.get();
    if (!relation) continue;
    for (int32_t i = 0; i < relation->SegmentCount(); ++i) {
      const TkrSqlKeySegment& s = relation->GetSegment(i);
      if (krSqlValueUsesTable(context, s.Value, table) ||
          krSqlValueUsesTable(context, s.SecondValue, table))
        return p;
    }
  }
  return -1;
}

void TkrSqlRowRangeList::Run(TkrSqlContext& context, TkrSqlCondTerm* term, bool backward,
                             void* argument, TkrSqlRowCallback onRow) {
  Backward = backward;
  term_ = term;
  onRow_ = onRow;
  argument_ = argument;
  activeFilters_ = nullptr;
  if (ranges_.empty()) return;
  CurrentLevel = Count() - 1;
  ScanLevel(context);
}

void TkrSqlRowRangeList::ScanLevel(TkrSqlContext& context) {
  RowProduced = false;
  TkrSqlRowRange& range = *ranges_[static_cast<size_t>(CurrentLevel)];
  range.Scan(context, *this, Backward);
  if (OuterJoin && CompleteUnmatched && CurrentLevel == 0 && !RowProduced && !Stop) {
    range.Table->SetAllNull();
    if (onRow_) onRow_(owner_, argument_);
  }
}

bool TkrSqlRowRangeList::RecordCallback(void* object, void* data) {
  return static_cast<TkrSqlRowRangeList*>(object)->RecordStep(*static_cast<TkrSqlContext*>(data));
}

bool TkrSqlRowRangeList::RecordStep(TkrSqlContext& context) {
  if (activeFilters_)
    for (TkrSqlCondFactor* f : *activeFilters_)
      if (f->EvaluateTruth(context) != TkrSqlTruth::True) return true;
  // Long joins end with the statement's deadline.
  if ((++RowsExamined & 1023) == 0) krTimeoutCheck();
  if (CurrentLevel == 0) {
    if (term_ && term_->EvaluateTruth(context) != TkrSqlTruth::True) return true;
    RowProduced = true;
    if (Stop) return false;
    return onRow_ ? onRow_(owner_, argument_) : true;
  }
  if (OuterJoin || !term_ ||
      term_->EvaluateTruthAtLevel(CurrentLevel, context) == TkrSqlTruth::True) {
    --CurrentLevel;
    struct TRestoreLevel {
      int32_t& Level;
      ~TRestoreLevel() { ++Level; }
    } restore{CurrentLevel};
    ScanLevel(context);
  }
  return !Stop;
}

}  // namespace kr
