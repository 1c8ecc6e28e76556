// A joined table: a left and a right table reference joined as CROSS, INNER, LEFT OUTER,
// RIGHT OUTER or FULL OUTER, optionally NATURAL, with an ON condition or a USING list. The
// parser builds a left-deep chain: in a JOIN b JOIN c the second join's left table reference
// wraps a table expression holding the first join.
//
// This unit holds the node's structure (fields, copy, equality, stream form, SQL text, walk).
// Binding the operands, the derived join condition and the result table come with the query
// engine's execution.
#pragma once

#include <cstdint>
#include <string>

#include "engine/sql/framework/krsqlNode.h"

namespace kr {

class TkrSqlCondExp;
class TkrSqlContext;
class TkrSqlTableRef;

enum TkrSqlJoinKind : uint8_t {
  jkCross = 0,
  jkInner = 1,
  jkLeftOuter = 2,
  jkRightOuter = 3,
  jkFullOuter = 4,
};

class TkrSqlJoinTableExp : public TkrSqlLockNode {
  KR_SQL_NODE_CLASS(TkrSqlJoinTableExp, TkrSqlLockNode)
 public:
  explicit TkrSqlJoinTableExp(TkrSqlNode* parent);
  ~TkrSqlJoinTableExp() override;

  // The operands; the setters take a TkrSqlTableRef (another class raises "Invalid class
  // typecast").
  TkrSqlTableRef* LeftTable() const { return left_.get(); }
  void SetLeftTable(TkrSqlNodePtr table);
  TkrSqlTableRef* RightTable() const { return right_.get(); }
  void SetRightTable(TkrSqlNodePtr table);
  TkrSqlCondExp* OnCondition() const { return onCondition_.get(); }
  void SetOnCondition(rtl::Owned<TkrSqlCondExp> condition);
  // The USING column names (a TkrSqlUsingList), owned.
  TkrSqlNode* UsingList() const { return usingList_.get(); }
  void SetUsingList(TkrSqlNodePtr list);
  TkrSqlJoinKind Kind() const { return kind_; }
  void SetKind(TkrSqlJoinKind kind) { kind_ = kind; }
  bool Natural() const { return natural_; }
  void SetNatural(bool v) { natural_ = v; }
  // Frees the operands, the condition and the USING list.
  void Clear();

  void Assign(const TkrSqlNode& source) override;
  void LoadFromPSM(TkrSqlPSMReader& reader) override;
  void SaveToPSM(TkrSqlPSMWriter& writer) const override;

  // The operands' answers, or the ON condition's.
  bool ReferencesTable(const std::string& name);
  bool ReferencesColumn(const std::string& table, const std::string& field);
  bool UsesVariables(TkrSqlContext& context);
  bool Simplify();
  void Unprepare();

 protected:
  bool DoEquals(const TkrSqlNode& other) const override;
  std::u16string DoGetSqlText() const override;
  void DoForEachNode(TkrSqlNodeCallback callback, void* userData, void* data,
                     bool includeSubqueries) override;

 private:
  rtl::Owned<TkrSqlTableRef> left_;
  rtl::Owned<TkrSqlTableRef> right_;
  rtl::Owned<TkrSqlCondExp> onCondition_;
  TkrSqlNodePtr usingList_;
  TkrSqlJoinKind kind_ = jkInner;
  bool natural_ = false;
};

}  // namespace kr
