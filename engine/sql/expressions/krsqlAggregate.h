// The aggregate node: COUNT, MIN, MAX, SUM, AVG, MED, STD or LIST over an argument (none for
// COUNT(*)), with or without DISTINCT. The running state of a group (the counters) belongs
// to the query that feeds the node.
#pragma once

#include <cstdint>
#include <string>

#include "engine/sql/expressions/krsqlExprNodes.h"

namespace kr {

using TkrSqlAggregateKind = uint8_t;
constexpr TkrSqlAggregateKind krSqlAggCount = 0;
constexpr TkrSqlAggregateKind krSqlAggMin = 1;
constexpr TkrSqlAggregateKind krSqlAggMax = 2;
constexpr TkrSqlAggregateKind krSqlAggSum = 3;
constexpr TkrSqlAggregateKind krSqlAggAvg = 4;
constexpr TkrSqlAggregateKind krSqlAggMed = 5;
constexpr TkrSqlAggregateKind krSqlAggStd = 6;
constexpr TkrSqlAggregateKind krSqlAggList = 7;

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

  // The value of the rows fed since the last reset: the integer 0 while no query feeds it.
  void GetValue(rtl::Variant& value) const;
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
  rtl::Owned<TkrSqlSimpleExpression> argument_;
  TkrSqlAggregateKind kind_ = krSqlAggCount;
  bool distinct_ = false;
};

}  // namespace kr
