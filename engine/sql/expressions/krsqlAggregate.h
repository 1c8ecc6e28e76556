// The aggregate node: COUNT, MIN, MAX, SUM, AVG, MED, STD or LIST over an argument (none for
// COUNT(*)), with or without DISTINCT. The running state of a group (the counters) belongs
// to the query that feeds the node.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/sql/expressions/krsqlExprNodes.h"

namespace kr {

class TkrSqlFieldProxy;
class TkrLocaleDescriptor;

// Whether DISTINCT can tell values of the type apart (intervals, large objects, byte arrays
// and record revisions are not compared).
bool krSqlIsDistinctType(TkrFieldType type);

using TkrSqlAggregateKind = uint8_t;
constexpr TkrSqlAggregateKind krSqlAggCount = 0;
constexpr TkrSqlAggregateKind krSqlAggMin = 1;
constexpr TkrSqlAggregateKind krSqlAggMax = 2;
constexpr TkrSqlAggregateKind krSqlAggSum = 3;
constexpr TkrSqlAggregateKind krSqlAggAvg = 4;
constexpr TkrSqlAggregateKind krSqlAggMed = 5;
constexpr TkrSqlAggregateKind krSqlAggStd = 6;
constexpr TkrSqlAggregateKind krSqlAggList = 7;

// The values a DISTINCT aggregate has seen: a hash set of variants under one locale (texts
// that the locale's sort keys make equal are one value). The table grows with its entries.
class TkrSqlUniqueVariantList {
 public:
  explicit TkrSqlUniqueVariantList(const TkrLocaleDescriptor* locale) : locale_(locale) {}
  // True when Value was not in the set (it is then added).
  bool Add(const rtl::Variant& value);
  void Clear();
  size_t Count() const { return count_; }

 private:
  struct TEntry {
    uint64_t hash;
    rtl::Variant value;
  };
  void Grow();
  std::vector<std::vector<TEntry>> buckets_;
  // Scratch space for a text's sort key.
  std::vector<char16_t> keyBuffer_ = std::vector<char16_t>(256);
  const TkrLocaleDescriptor* locale_;
  size_t count_ = 0;
};

// The running state of one aggregate over the rows of a group.
class TAggCounter {
 public:
  virtual ~TAggCounter() = default;
  int64_t Count = 0;
  virtual void Add(const rtl::Variant& value) = 0;
  virtual void AddRow() { ++Count; }
  virtual void Reset() { Count = 0; }
  // The kind's value for the values added since the reset.
  virtual void Value(rtl::Variant& value) const = 0;
};

class TkrSqlAggregate : public TkrSqlNode {
  KR_SQL_NODE_CLASS(TkrSqlAggregate, TkrSqlNode)
 public:
  using TkrSqlNode::TkrSqlNode;

  TkrSqlAggregateKind Kind() const { return kind_; }
  void SetKind(TkrSqlAggregateKind kind) { kind_ = kind; }
  bool Distinct() const { return distinct_; }
  void SetDistinct(bool v) { distinct_ = v; }
  TkrSqlSimpleExpression* Argument() const { return argument_.get(); }
  // The argument of the kinds MIN to LIST must hold no aggregate: "Aggregate functions may
  // not be nested".
  void SetArgument(rtl::Owned<TkrSqlSimpleExpression> argument);

  TkrFieldType GetDataType(TkrSqlContext& context) override;
  int32_t GetDecimals(TkrSqlContext& context) override;
  int32_t GetUnits(TkrSqlContext& context) override;
  void Assign(const TkrSqlNode& source) override;
  void LoadFromPSM(TkrSqlPSMReader& reader) override;
  void SaveToPSM(TkrSqlPSMWriter& writer) const override;

  // ---- Running (the query that feeds the node) ----
  // A counter of the kind reading Field (a bare column of the query's own tables).
  void PrepareForField(TkrSqlContext& context, TkrSqlFieldProxy* field);
  // A counter of the kind evaluating the argument (or counting rows for COUNT(*)).
  void PrepareForExpression(TkrSqlContext& context);
  void ReleaseCounter();
  // The start of a group.
  void ResetCounter();
  // Feeds the current row.
  void Accumulate(TkrSqlContext& context);
  bool IsPrepared() const { return counter_ != nullptr; }
  TkrSqlFieldProxy* BoundField() const { return field_; }

  // The value of the rows fed since the last reset: the integer 0 while no query feeds it.
  void GetValue(rtl::Variant& value);
  // "SUM(DISTINCT PRICE)", "COUNT()" for COUNT(*).
  std::string GetColumnName() const;
  bool AcceptsArgumentType(TkrFieldType type) const;
  void CheckTypeCompatibility(TkrSqlContext& context, TkrFieldType type);
  TkrLocaleDescriptor* GetLocale(TkrSqlContext& context);
  bool ReferencesTable(const std::string& name);
  bool ReferencesColumn(const std::string& table, const std::string& field);
  bool IsVariableOrExternal(TkrSqlContext& context);
  bool Simplify();
  void Unbind();

 protected:
  bool DoEquals(const TkrSqlNode& other) const override;
  std::u16string DoGetSqlText() const override;
  void DoForEachNode(TkrSqlNodeCallback callback, void* userData, void* data,
                     bool includeSubqueries) override;

 private:
  // DISTINCT over a type whose values are not compared is refused before a row is read.
  void CheckDistinctType(TkrSqlContext& context);
  void CreateCounter();
  void NoteIntegerResult(TkrSqlContext& context);

  rtl::Owned<TkrSqlSimpleExpression> argument_;
  std::unique_ptr<TAggCounter> counter_;
  std::unique_ptr<TkrSqlUniqueVariantList> distinctSet_;
  TkrSqlFieldProxy* field_ = nullptr;
  bool integerResult_ = false;  // AVG or SUM whose result type is an integer type
  TkrSqlAggregateKind kind_ = krSqlAggCount;
  bool distinct_ = false;
};

}  // namespace kr
