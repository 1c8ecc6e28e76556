#include "engine/sql/expressions/krsqlAggregate.h"

#include "engine/sql/expressions/krsqlValues.h"
#include "engine/sql/framework/krsqlPSM.h"
#include "platform/rtl/SysUtils.h"

namespace kr {

namespace {

bool IsAggNumericType(TkrFieldType t) {
  return (t >= krtByte && t <= krtCurrency) || t == krtBCD || t == krtFmtBCD;
}

}  // namespace

// Literals count as aggregated only when not strict: SUM(x * 2) nests nothing.
void TkrSqlAggregate::SetArgument(rtl::Owned<TkrSqlSimpleExpression> argument) {
  if (argument && kind_ != krSqlAggCount && argument->ContainsAggregate(true))
    throw rtl::Exception("Aggregate functions may not be nested");
  argument_ = std::move(argument);
}

TkrFieldType TkrSqlAggregate::GetDataType(TkrSqlContext& context) {
  if (kind_ == krSqlAggCount) return krtInt64;
  if (!argument_) return krtDouble;
  const TkrFieldType a = argument_->GetDataType(context);
  if (kind_ == krSqlAggList) {
    if (!krSqlIsStringType(a))
      throw EkrSqlException(krNoCode,
                            "The LIST aggregate function expects an argument of character type");
    return krtNullString;
  }
  if (a >= krtByte && a <= krtAutoInc) return kind_ == krSqlAggSum ? krtInt64 : a;
  if (a == krtSingle || a == krtDouble) return kind_ == krSqlAggSum ? krtDouble : a;
  if (a == krtExtended || a == krtCurrency || a == krtBCD || a == krtFmtBCD) return a;
  if (kind_ == krSqlAggAvg || kind_ == krSqlAggMed || kind_ == krSqlAggStd) return krtDouble;
  return a;
}

int32_t TkrSqlAggregate::GetDecimals(TkrSqlContext& context) {
  if (kind_ == krSqlAggCount) return 0;
  return argument_ ? argument_->GetDecimals(context) : 2;
}

int32_t TkrSqlAggregate::GetUnits(TkrSqlContext& context) {
  if (kind_ == krSqlAggList) return 4096;
  if (!argument_) return 0;
  if (kind_ == krSqlAggSum) {
    const TkrFieldType t = GetDataType(context);
    if (t == krtBCD || t == krtFmtBCD) return 20 - GetDecimals(context);
  }
  return argument_->GetUnits(context);
}

void TkrSqlAggregate::Assign(const TkrSqlNode& source) {
  const TkrSqlAggregate& s = AssignSource<TkrSqlAggregate>(source);
  kind_ = s.kind_;
  distinct_ = s.distinct_;
  argument_.reset();
  if (s.argument_) argument_ = krSqlOwnedAs<TkrSqlSimpleExpression>(s.argument_->Clone(this));
}

bool TkrSqlAggregate::DoEquals(const TkrSqlNode& other) const {
  const auto* o = dynamic_cast<const TkrSqlAggregate*>(&other);
  return o && o->kind_ == kind_ && o->distinct_ == distinct_ &&
         krSqlNodesEqual(argument_.get(), o->argument_.get());
}

std::u16string TkrSqlAggregate::DoGetSqlText() const {
  std::u16string text = u" " + rtl::AnsiToWide(gkrSqlAggregateNames[kind_]) + u"(";
  if (argument_)
    text += (distinct_ ? u" DISTINCT" : u" ALL") + argument_->GetSqlText();
  else
    text += u"*";
  return text + u")";
}

void TkrSqlAggregate::DoForEachNode(TkrSqlNodeCallback callback, void* userData, void* data,
                                    bool includeSubqueries) {
  callback(userData, this, data);
  if (argument_) argument_->ForEachNode(callback, userData, data, includeSubqueries);
}

void TkrSqlAggregate::SaveToPSM(TkrSqlPSMWriter& writer) const {
  writer.WriteInteger(kind_);
  writer.WriteBoolean(distinct_);
  writer.WriteOptionalNode(argument_.get());
}

void TkrSqlAggregate::LoadFromPSM(TkrSqlPSMReader& reader) {
  const int32_t kind = reader.ReadInteger();
  if (kind < krSqlAggCount || kind > krSqlAggList)
    reader.RaiseDamaged("an aggregate kind is out of range");
  kind_ = static_cast<TkrSqlAggregateKind>(kind);
  distinct_ = reader.ReadBoolean();
  argument_.reset();
  TkrSqlNodePtr node = reader.ReadOptionalNode(this);
  if (!node) return;
  if (!node->Is<TkrSqlSimpleExpression>())
    reader.RaiseDamaged("an aggregate's argument is a " + node->ClassName());
  argument_ = krSqlOwnedAs<TkrSqlSimpleExpression>(std::move(node));
}

void TkrSqlAggregate::GetValue(rtl::Variant& value) const {
  // The counters of a group come with the queries that feed them.
  value = rtl::Variant(int32_t{0});
}

std::string TkrSqlAggregate::GetColumnName() const {
  std::string name(gkrSqlAggregateNames[kind_]);
  name += "(";
  if (distinct_) name += "DISTINCT ";
  if (argument_) name += argument_->GetColumnName(false);
  return name + ")";
}

bool TkrSqlAggregate::AcceptsArgumentType(TkrFieldType type) const {
  if (kind_ == krSqlAggSum || kind_ == krSqlAggAvg || kind_ == krSqlAggMed || kind_ == krSqlAggStd)
    return IsAggNumericType(type);
  return true;
}

void TkrSqlAggregate::CheckTypeCompatibility(TkrSqlContext& context, TkrFieldType type) {
  if (IsAggNumericType(type)) return;
  const TkrFieldType r = GetDataType(context);
  if (r == type || (krSqlIsDateTimeType(r) && krSqlIsDateTimeType(type))) return;
  RaiseTypeMismatch("");
}

TkrLocaleDescriptor* TkrSqlAggregate::GetLocale(TkrSqlContext& context) {
  return argument_ ? argument_->GetLocale(context) : nullptr;
}

bool TkrSqlAggregate::ReferencesTable(const std::string& name) {
  return argument_ && argument_->ReferencesTable(name);
}

bool TkrSqlAggregate::ReferencesColumn(const std::string& table, const std::string& field) {
  return argument_ && argument_->ReferencesColumn(table, field);
}

bool TkrSqlAggregate::IsVariableOrExternal(TkrSqlContext& context) {
  return argument_ && argument_->UsesVariables(context);
}

bool TkrSqlAggregate::Simplify() {
  return argument_ && argument_->Simplify();
}

void TkrSqlAggregate::Unbind() {
  if (argument_) argument_->Unbind();
}

}  // namespace kr
