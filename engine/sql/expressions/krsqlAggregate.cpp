/*
 * Computes the SQL aggregate functions: a counter chosen by the aggregate's kind takes in the
 * values of a group and answers the result on request. PrepareForField or PrepareForExpression
 * must come first, as they build the counter and, for DISTINCT, the set of values already seen.
 * Accumulate then runs once per row, reading the value from the field or the argument, leaving out
 * NULLs and repeats and feeding the counter; GetValue turns the counter's state into the result.
 * ResetCounter empties the counter and the set between groups, and ReleaseCounter drops both. The
 * rest answers for the aggregate as a node of the statement: result type and size, text, storage
 * and checks.
 */
#include "engine/sql/expressions/krsqlAggregate.h"

#include <algorithm>
#include <cmath>

#include "engine/sql/binding/krsqlFieldProxy.h"
#include "engine/sql/expressions/krsqlFieldRef.h"
#include "engine/sql/expressions/krsqlValues.h"
#include "engine/sql/framework/krsqlPSM.h"
#include "platform/rtl/Classes.h"
#include "platform/rtl/SysUtils.h"

namespace kr {

namespace {

// Relies on the order of the enumerators: everything from krtByte to krtCurrency counts as
// numeric, and the two BCD types, tested by name, are added to that range.
bool IsAggNumericType(TkrFieldType t) {
  return (t >= krtByte && t <= krtCurrency) || t == krtBCD || t == krtFmtBCD;
}

// Values SUM, AVG, MED and STD add up; others are counted only. Decimal values are numbers
// too: leaving them out would make SUM over a DECIMAL column lose every value.
bool IsNumericValue(const rtl::Variant& v) {
  // Booleans and dates are shut out by name, so SUM and AVG count such a value without adding it.
  const rtl::TVarType t = v.VarType();
  return rtl::VarIsNumeric(v) && t != rtl::varBoolean && t != rtl::varDate;
}

// Ignores the value handed in; NULLs and, under DISTINCT, repeats have already been left out by
// Accumulate.
class TAggCounterCount : public TAggCounter {
 public:
  void Add(const rtl::Variant&) override { ++Count; }
  void Value(rtl::Variant& value) const override { value = rtl::Variant(Count); }
};

// MIN (Sign -1) and MAX (Sign 1) by the general ordering: texts by their bytes.
class TAggCounterExtreme : public TAggCounter {
 public:
  explicit TAggCounterExtreme(int sign) : sign_(sign) {}
  void Add(const rtl::Variant& value) override {
    // The sign turns one test into both directions: for MIN, 3 after 5 orders as negative, times
    // -1 is positive, so 3 replaces 5. A tie keeps the earlier value.
    if (Count == 0 || krSqlVariantOrder(value, value_) * sign_ > 0) value_ = value;
    ++Count;
  }
  void Value(rtl::Variant& value) const override {
    // Count decides, not value_, which may still hold the extreme of an earlier group.
    value = Count == 0 ? rtl::Variant::NullValue() : value_;
  }

 private:
  rtl::Variant value_;
  int sign_;
};

// SUM and AVG share the running total and differ only in the division at the end. Values that are
// not numeric still raise the divisor: AVG over 4, a text and 8 gives 12 / 3 = 4.
class TAggCounterSum : public TAggCounter {
 public:
  explicit TAggCounterSum(bool average) : average_(average) {}
  void Add(const rtl::Variant& value) override {
    if (IsNumericValue(value)) {
      const double d = value.AsDouble();
      // The first value of a group replaces the total instead of adding to it, so no Reset
      // override is needed to clear sum_.
      sum_ = Count == 0 ? d : sum_ + d;
    } else if (Count == 0) {
      sum_ = 0;
    }
    ++Count;
  }
  void Value(rtl::Variant& value) const override {
    if (Count == 0)
      value = rtl::Variant::NullValue();
    else
      value = rtl::Variant(average_ ? sum_ / double(Count) : sum_);
  }

 private:
  double sum_ = 0;
  bool average_;
};

// MED and STD keep every numeric value of the group.
class TAggCounterItems : public TAggCounter {
 public:
  explicit TAggCounterItems(bool deviation) : deviation_(deviation) {}
  // Count includes the values skipped here, so Value must go by the size of items_, not by Count.
  void Add(const rtl::Variant& value) override {
    ++Count;
    if (!IsNumericValue(value)) return;
    const double d = value.AsDouble();
    items_.push_back(d);
    sum_ += d;
  }
  void Reset() override {
    TAggCounter::Reset();
    items_.clear();
    sum_ = 0;
  }
  void Value(rtl::Variant& value) const override {
    const size_t n = items_.size();
    if (n == 0) {
      value = rtl::Variant::NullValue();
    } else if (deviation_) {
      // A single value has no spread, and the formula below would divide by n - 1 = 0.
      if (n == 1) {
        value = rtl::Variant(int32_t{0});
        return;
      }
      const double mean = sum_ / double(n);
      double squares = 0;
      for (double d : items_) squares += (d - mean) * (d - mean);
      // Sample deviation, dividing by n - 1: for 2, 4 and 6 the mean is 4, the squares add up to
      // 8, and the root of 8 / 2 is 2.
      value = rtl::Variant(std::sqrt(squares / double(n - 1)));
    } else if (n == 1) {
      value = rtl::Variant(items_[0]);
    } else {
      // Sorts a copy, since Value is const and leaves the collected items as they are.
      std::vector<double> sorted(items_);
      std::sort(sorted.begin(), sorted.end());
      // An even count averages the two middle items: 1, 3, 10, 20 gives (3 + 10) / 2 = 6.5.
      value = rtl::Variant(n % 2 ? sorted[n / 2] : (sorted[n / 2 - 1] + sorted[n / 2]) / 2);
    }
  }

 private:
  std::vector<double> items_;
  double sum_ = 0;
  bool deviation_;
};

// The distinct texts of a group, ordered without regard to case by the user's locale.
class TAggCounterList : public TAggCounter {
 public:
  static constexpr char kLineBreak = 14;  // stands for a CR LF inside a value

  void Add(const rtl::Variant& value) override {
    ++Count;
    std::string text = value.AsString();
    size_t first = 0, last = text.size();
    // Strips blanks and control characters from both ends but stops at CR and LF, so line breaks
    // at the edges of a value survive.
    auto trimmed = [](char c) {
      return static_cast<unsigned char>(c) <= 32 && c != '\r' && c != '\n';
    };
    while (first < last && trimmed(text[first])) ++first;
    while (last > first && trimmed(text[last - 1])) --last;
    // CR LF is the separator that Value puts between texts, so one inside a value must be hidden
    // first, or it would come out as a comma and a blank.
    text = rtl::StringReplace(text.substr(first, last - first), "\r\n", std::string(1, kLineBreak),
                              rtl::rfReplaceAll);
    // texts_ stays sorted by the same comparison that detects repeats, so a repeat can only be at
    // the position found. Of texts differing only in case, the first to arrive is kept.
    auto at = std::lower_bound(
        texts_.begin(), texts_.end(), text,
        [](const std::string& a, const std::string& b) { return rtl::AnsiCompareText(a, b) < 0; });
    if (at != texts_.end() && rtl::AnsiCompareText(*at, text) == 0) return;
    texts_.insert(at, std::move(text));
  }
  void Reset() override {
    TAggCounter::Reset();
    texts_.clear();
  }
  void Value(rtl::Variant& value) const override {
    std::string joined;
    for (const std::string& t : texts_) joined += t + "\r\n";
    // Each separator CR LF becomes a comma and a blank: "a" and "b" are joined as "a, b, " and cut
    // back to "a, b". The hidden line breaks are restored only after this, or they would be turned
    // into commas too. A group without values gives an empty text, not NULL.
    for (char& c : joined)
      if (c == '\n')
        c = ' ';
      else if (c == '\r')
        c = ',';
    while (!joined.empty() && (joined.back() == ' ' || joined.back() == ',')) joined.pop_back();
    joined = rtl::StringReplace(joined, std::string(1, kLineBreak), "\r\n", rtl::rfReplaceAll);
    value = rtl::Variant(rtl::AnsiToWide(joined));
  }

 private:
  std::vector<std::string> texts_;
};

}  // namespace

// Refuses the types listed and any type that is not a valid field type; CheckDistinctType turns a
// refusal into an error.
bool krSqlIsDistinctType(TkrFieldType type) {
  switch (type) {
    case krtInterval:
    case krtBlob:
    case krtBlobMemo:
    case krtBlobGraphic:
    case krtByteArray:
    case krtRecRev:
    case krtBlobWideMemo:
      return false;
    default:
      return krIsValidFieldType(type);
  }
}

// ---- The DISTINCT set ------------------------------------------------------------------------

bool TkrSqlUniqueVariantList::Add(const rtl::Variant& value) {
  // The bucket count must remain a power of two, as the hash is masked with size - 1: it starts at
  // 1024 and Grow multiplies it by 4.
  if (buckets_.empty()) buckets_.resize(1024);
  const uint64_t hash =
      krSqlVariantSetHash(value, locale_, keyBuffer_.data(), static_cast<int>(keyBuffer_.size()));
  // The full hash is compared before the values, which spares most of the costly comparisons.
  // Values that compare equal must also hash equal, or a repeat would end up in another chain
  // unnoticed.
  std::vector<TEntry>& chain = buckets_[hash & (buckets_.size() - 1)];
  for (const TEntry& entry : chain)
    if (entry.hash == hash && krSqlVariantsEqual(entry.value, value)) return false;
  chain.push_back(TEntry{hash, value});
  // Grows once chains average more than two entries, first at the 2049th distinct value. Growing
  // replaces the buckets, so the chain reference must not be used after it.
  if (++count_ > buckets_.size() * 2) Grow();
  return true;
}

void TkrSqlUniqueVariantList::Grow() {
  std::vector<std::vector<TEntry>> larger(buckets_.size() * 4);
  for (std::vector<TEntry>& chain : buckets_)
    for (TEntry& entry : chain)
      larger[entry.hash & (larger.size() - 1)].push_back(std::move(entry));
  buckets_.swap(larger);
}

// Gives up the buckets as well; the next Add starts again with 1024.
void TkrSqlUniqueVariantList::Clear() {
  buckets_.clear();
  count_ = 0;
}

// Literals count as aggregated only when not strict: SUM(x * 2) nests nothing.
void TkrSqlAggregate::SetArgument(rtl::Owned<TkrSqlSimpleExpression> argument) {
  // The kind must be set before the argument, because COUNT is exempt from the check. A refused
  // argument leaves the previous one in place.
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
  // SUM widens integers to 64 bits and, below, singles to double, since a total can outgrow the
  // column's type. The other kinds keep the argument's type, so AVG over integers is an integer.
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
    // A decimal total gets all the digits that the decimals leave out of 20: with 4 decimals, 16
    // units.
    if (t == krtBCD || t == krtFmtBCD) return 20 - GetDecimals(context);
  }
  return argument_->GetUnits(context);
}

// Copies the definition only, with the argument cloned under this node. Counter, set and field are
// not carried over, so the copy must be prepared before it can run.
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
  // Puts no blank between ALL or DISTINCT and the argument, whose text has to bring its own
  // leading blank, as this one does.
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

// The order of kind, distinct flag and argument must match LoadFromPSM.
void TkrSqlAggregate::SaveToPSM(TkrSqlPSMWriter& writer) const {
  writer.WriteInteger(kind_);
  writer.WriteBoolean(distinct_);
  writer.WriteOptionalNode(argument_.get());
}

void TkrSqlAggregate::LoadFromPSM(TkrSqlPSMReader& reader) {
  const int32_t kind = reader.ReadInteger();
  // The kind indexes the table of names and selects the counter, so a stored value outside the
  // enumeration is rejected before the cast.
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

// ---- Running ---------------------------------------------------------------------------------

void TkrSqlAggregate::CreateCounter() {
  switch (kind_) {
    case krSqlAggCount:
      counter_ = std::make_unique<TAggCounterCount>();
      break;
    case krSqlAggMin:
      counter_ = std::make_unique<TAggCounterExtreme>(-1);
      break;
    case krSqlAggMax:
      counter_ = std::make_unique<TAggCounterExtreme>(1);
      break;
    case krSqlAggSum:
    case krSqlAggAvg:
      counter_ = std::make_unique<TAggCounterSum>(kind_ == krSqlAggAvg);
      break;
    case krSqlAggMed:
    case krSqlAggStd:
      counter_ = std::make_unique<TAggCounterItems>(kind_ == krSqlAggStd);
      break;
    case krSqlAggList:
      counter_ = std::make_unique<TAggCounterList>();
      break;
    default:
      rtl::AssertFailed("krsqlAggregate", "an aggregate kind out of range", __LINE__);
  }
}

void TkrSqlAggregate::CheckDistinctType(TkrSqlContext& context) {
  if (!distinct_ || !argument_) return;
  const TkrFieldType type = argument_->GetDataType(context);
  if (krSqlIsDistinctType(type)) return;
  const std::string typeName = krIsValidFieldType(type) ? krFieldTypeSqlName(type) : "";
  // A plain column is reported by its name; any other argument, including a reference with an
  // argument list, is reported by its SQL text.
  auto* column = dynamic_cast<TkrSqlFacColumn*>(argument_->SingleFactor());
  if (column && column->FieldRef() && !column->FieldRef()->HasArgumentList())
    RaiseStatementError("The column " + column->FieldRef()->FieldName() + " has a data type (" +
                        typeName + "), which is not supported in DISTINCT operations");
  RaiseStatementError("The expression \"" + rtl::Trim(rtl::WideToAnsi(argument_->GetSqlText())) +
                      "\" has a data type (" + typeName +
                      "), which is not supported in DISTINCT operations");
}

// Noted during preparation because GetValue has no context from which to work out the type.
void TkrSqlAggregate::NoteIntegerResult(TkrSqlContext& context) {
  const TkrFieldType t = GetDataType(context);
  integerResult_ =
      (kind_ == krSqlAggAvg || kind_ == krSqlAggSum) && t >= krtByte && t <= krtAutoInc;
}

void TkrSqlAggregate::PrepareForField(TkrSqlContext& context, TkrSqlFieldProxy* field) {
  // Must come first, as it also clears field_. If the type check then raises, no counter is left,
  // and Accumulate does nothing.
  ReleaseCounter();
  CheckDistinctType(context);
  CreateCounter();
  field_ = field;
  NoteIntegerResult(context);
  if (distinct_) distinctSet_ = std::make_unique<TkrSqlUniqueVariantList>(field->GetLocale());
}

void TkrSqlAggregate::PrepareForExpression(TkrSqlContext& context) {
  ReleaseCounter();
  CheckDistinctType(context);
  CreateCounter();
  NoteIntegerResult(context);
  // MIN and MAX need no set here, as repeats cannot change an extreme.
  if (distinct_ && argument_ && kind_ != krSqlAggMin && kind_ != krSqlAggMax)
    distinctSet_ = std::make_unique<TkrSqlUniqueVariantList>(argument_->GetLocale(context));
}

void TkrSqlAggregate::ReleaseCounter() {
  counter_.reset();
  distinctSet_.reset();
  field_ = nullptr;
}

void TkrSqlAggregate::ResetCounter() {
  if (counter_) counter_->Reset();
  if (distinctSet_) distinctSet_->Clear();
}

void TkrSqlAggregate::Accumulate(TkrSqlContext& context) {
  if (!counter_) return;
  // With neither argument nor field, as in COUNT(*), every row counts, whatever its columns hold.
  if (!argument_ && !field_) {
    counter_->AddRow();
    return;
  }
  rtl::Variant value;
  if (field_)
    field_->GetValue(nullptr, value);
  else
    argument_->GetValue(context, value);
  // NULLs go before the DISTINCT set sees them: COUNT(DISTINCT x) over 5, NULL, 5 and 7 is 2.
  if (value.IsNull() || value.IsEmpty()) return;
  if (distinctSet_ && !distinctSet_->Add(value)) return;
  if (kind_ == krSqlAggCount)
    counter_->AddRow();
  else
    counter_->Add(value);
}

void TkrSqlAggregate::GetValue(rtl::Variant& value) {
  // Not fed by a query: nothing counted.
  if (!counter_) {
    value = rtl::Variant(int32_t{0});
    return;
  }
  // The counter works in doubles: AVG over the integers 3 and 4 is 3.5 here and becomes 3 below,
  // while SUM is 7.0 and becomes 7.
  counter_->Value(value);
  if (!integerResult_) return;
  // The integer result type holds an integer value, so that the expression around the
  // aggregate computes with integers: AVG truncated (0 over no values), SUM exact.
  if (kind_ == krSqlAggAvg)
    value = value.IsNull() ? rtl::Variant(int64_t{0}) : rtl::Variant(int64_t(value.AsDouble()));
  else if (!value.IsNull())
    value = rtl::Variant(static_cast<int64_t>(std::llround(value.AsDouble())));
}

// Unlike the SQL text, this leaves out ALL, and without an argument the parentheses stay empty
// instead of holding a star.
std::string TkrSqlAggregate::GetColumnName() const {
  std::string name(gkrSqlAggregateNames[kind_]);
  name += "(";
  if (distinct_) name += "DISTINCT ";
  if (argument_) name += argument_->GetColumnName(false);
  return name + ")";
}

// LIST passes here with any type; its demand for a character argument is enforced in GetDataType.
bool TkrSqlAggregate::AcceptsArgumentType(TkrFieldType type) const {
  if (kind_ == krSqlAggSum || kind_ == krSqlAggAvg || kind_ == krSqlAggMed || kind_ == krSqlAggStd)
    return IsAggNumericType(type);
  return true;
}

void TkrSqlAggregate::CheckTypeCompatibility(TkrSqlContext& context, TkrFieldType type) {
  if (IsAggNumericType(type)) return;
  const TkrFieldType r = GetDataType(context);
  // Date and time types are accepted for one another; otherwise a type that is not numeric must
  // equal the result type exactly.
  if (r == type || (krSqlIsDateTimeType(r) && krSqlIsDateTimeType(type))) return;
  RaiseTypeMismatch("");
}

// Null without an argument, so callers must be ready for that.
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

// Reaches the argument only; the counter and the field pointer stay until ReleaseCounter.
void TkrSqlAggregate::Unbind() {
  if (argument_) argument_->Unbind();
}

}  // namespace kr
