// What the predicates and factors ask of a sub-query, and the three-valued answer of a
// quantified comparison.
//
// The query node lives above the expressions: it implements TkrSqlSubQuery, and the
// predicates reach it through krSqlSubQueryOf. A sub-query computes its result once, or once
// per outer row when it refers to an enclosing query; the questions below read that result.
#pragma once

#include <cstdint>

#include "engine/foundation/krllFieldTypes.h"
#include "engine/sql/expressions/krsqlValues.h"
#include "platform/rtl/Variants.h"

namespace kr {

class TkrLocaleDescriptor;
class TkrSqlContext;
class TkrSqlNode;

class TkrSqlSubQuery {
 public:
  virtual ~TkrSqlSubQuery() = default;

  // Binds the query and makes the structure of its result. Unless several columns are
  // allowed, the selection must have exactly one item ("Single-column sub-query expected").
  virtual void ExecuteSubQuery(TkrSqlContext& context, bool allowSeveralColumns) = 0;
  // Null without rows, else the first column of the only row; a second row or a second
  // visible column raises.
  virtual void ScalarValue(TkrSqlContext& context, rtl::Variant& value) = 0;
  // Whether the result has a row (EXISTS).
  virtual bool HasRows(TkrSqlContext& context) = 0;
  // Whether the single column of the result holds value (IN); a Null value is never held.
  // With TrimRows the result's texts are compared without their trailing blanks.
  virtual bool Contains(TkrSqlContext& context, const rtl::Variant& value, bool trimRows) = 0;
  // MATCH: a Null value matches; else whether a row equals value (exactly one with unique).
  virtual bool MatchRow(TkrSqlContext& context, const rtl::Variant& value, bool unique) = 0;
  // value op ALL / ANY over the first visible column: True, False or Null (Unknown).
  virtual void CompareAll(TkrSqlContext& context, TkrSqlRelOp op, rtl::Variant& result,
                          const rtl::Variant& value) = 0;
  virtual void CompareAny(TkrSqlContext& context, TkrSqlRelOp op, rtl::Variant& result,
                          const rtl::Variant& value) = 0;
  // UNIQUE: no two rows of the result are equal in every column (rows with a Null never are).
  virtual bool HasUniqueRows(TkrSqlContext& context) = 0;
  virtual TkrLocaleDescriptor* FirstColumnLocale(TkrSqlContext& context) = 0;
  // Binds the query and answers whether it refers to an enclosing query.
  virtual bool IsCorrelatedQuery(TkrSqlContext& context) = 0;
};

// The sub-query a predicate or factor holds; "Method not implemented" when node is none or
// no query.
TkrSqlSubQuery& krSqlSubQueryOf(TkrSqlNode* node);

// x op ALL (values) and x op ANY (values), the values given one row at a time. Rows compare by
// the general ordering of values; every operator above ">=" counts as "<>".
//   ALL: True without rows; False at the first row that does not satisfy x op value; else
//        Null when some value was Null, else True.
//   ANY: True at the first row that satisfies x op value; else Null when some value was Null,
//        else False (also without rows).
class TkrSqlQuantifiedComparison {
 public:
  TkrSqlQuantifiedComparison(bool all, TkrSqlRelOp op, const rtl::Variant& tested)
      : tested_(tested), op_(op), all_(all) {}
  // Takes the next row's value; false once the answer is settled.
  bool Add(const rtl::Variant& value);
  void Result(rtl::Variant& result) const;

 private:
  const rtl::Variant& tested_;
  TkrSqlRelOp op_;
  bool all_;
  bool sawNull_ = false;
  bool settled_ = false;
};

}  // namespace kr
