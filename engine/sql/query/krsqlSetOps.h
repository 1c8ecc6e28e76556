// The levels of a query expression below its root: a non-join expression holds one term; a
// term is a chain of primaries joined by INTERSECT; a primary is a SELECT block, a
// parenthesised non-join expression or a procedure call whose result set serves as a table.
// The root (TkrSqlTableExp) joins further terms to its first operand by UNION and EXCEPT.
//
// The filter road passes through these levels to the SELECT block: each level
// forwards to its single term, first primary and query.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/sql/framework/krsqlNode.h"

namespace kr {

class TkrSqlContext;
class TkrSqlNonJoinTableTerm;
class TkrSqlTableProxy;
class TkrAbstractCursor;

// Hands a set operation's result (freed here) to the statement's caller: its cursor stays
// open as Cursor (a cursor given before is freed) and the result is never live.
void krSqlHandOutSetResult(TkrSqlTableProxy* result, uint8_t& liveResult,
                           TkrAbstractCursor*& cursor);

// Set operators joining a term to the operands before it.
inline constexpr uint8_t kSqlSetUnion = 0;
inline constexpr uint8_t kSqlSetExcept = 1;
class TkrSqlSELECT;

// A parenthesised operand of INTERSECT, UNION or EXCEPT: one term.
class TkrSqlNonJoinTableExp : public TkrSqlNode {
  KR_SQL_NODE_CLASS(TkrSqlNonJoinTableExp, TkrSqlNode)
 public:
  explicit TkrSqlNonJoinTableExp(TkrSqlNode* parent);
  ~TkrSqlNonJoinTableExp() override;

  TkrSqlNonJoinTableTerm* Term() const { return term_.get(); }
  void SetTerm(rtl::Owned<TkrSqlNonJoinTableTerm> term);
  void Clear();

  void Assign(const TkrSqlNode& source) override;
  void LoadFromPSM(TkrSqlPSMReader& reader) override;
  void SaveToPSM(TkrSqlPSMWriter& writer) const override;

  // Forwarded to the term (the filter road asserts that there is one).
  bool CanServeAsFilter();
  void PrepareFilter(TkrSqlContext& context);
  uint8_t EvaluateFilter(TkrSqlContext& context);
  void GetFilterValue(TkrSqlContext& context, rtl::Variant& value);
  bool ReferencesTable(const std::string& name);
  bool ReferencesColumn(const std::string& table, const std::string& field);
  bool UsesVariables(TkrSqlContext& context);
  bool Simplify();
  void Unprepare();
  bool HasIntoTarget();
  // The term's result table (not owned by the caller).
  TkrSqlTableProxy* OpenResult(TkrSqlContext& context, bool fill);

 protected:
  bool DoEquals(const TkrSqlNode& other) const override;
  std::u16string DoGetSqlText() const override;
  void DoForEachNode(TkrSqlNodeCallback callback, void* userData, void* data,
                     bool includeSubqueries) override;

 private:
  // The term, asserted present.
  TkrSqlNonJoinTableTerm& RequiredTerm() const;

  rtl::Owned<TkrSqlNonJoinTableTerm> term_;
};

class TkrSqlNonJoinTablePrimary;

// A chain of primaries joined by INTERSECT, and how the term joins the operands before it in
// the root: Kind 0 UNION, 1 EXCEPT, with or without ALL.
class TkrSqlNonJoinTableTerm : public TkrSqlNode {
  KR_SQL_NODE_CLASS(TkrSqlNonJoinTableTerm, TkrSqlNode)
 public:
  explicit TkrSqlNonJoinTableTerm(TkrSqlNode* parent);
  ~TkrSqlNonJoinTableTerm() override;

  TkrSqlNonJoinTablePrimary* FirstPrimary() const { return firstPrimary_.get(); }
  void SetFirstPrimary(rtl::Owned<TkrSqlNonJoinTablePrimary> primary);
  bool All() const { return all_; }
  void SetAll(bool v) { all_ = v; }
  uint8_t Kind() const { return kind_; }
  void SetKind(uint8_t v) { kind_ = v; }
  // A further INTERSECT operand; All tells whether ALL followed INTERSECT.
  void AddPrimary(rtl::Owned<TkrSqlNonJoinTablePrimary> primary, bool all);
  // The further primaries (not the first).
  int PrimaryCount() const { return primaries_ ? static_cast<int>(primaries_->size()) : 0; }
  TkrSqlNonJoinTablePrimary* GetPrimary(int i) const;
  void Clear();

  void Assign(const TkrSqlNode& source) override;
  void LoadFromPSM(TkrSqlPSMReader& reader) override;
  void SaveToPSM(TkrSqlPSMWriter& writer) const override;

  // The filter operations ask the first primary only.
  bool CanServeAsFilter();
  void PrepareFilter(TkrSqlContext& context);
  uint8_t EvaluateFilter(TkrSqlContext& context);
  void GetFilterValue(TkrSqlContext& context, rtl::Variant& value);
  // True when any primary answers true.
  bool ReferencesTable(const std::string& name);
  bool ReferencesColumn(const std::string& table, const std::string& field);
  bool UsesVariables(TkrSqlContext& context);
  // The first primary's step.
  bool Simplify();
  void Unprepare();
  // Only without further primaries: the first primary's.
  bool HasIntoTarget();

  // ---- Results (krsqlSetOperations.cpp) ----
  // The first primary's result without further primaries; otherwise the INTERSECT result,
  // kept by the term until the next evaluation, Unprepare or destruction.
  TkrSqlTableProxy* OpenResult(TkrSqlContext& context, bool fill);
  // A new table holding the INTERSECT result (further primaries required), owned by owner.
  TkrSqlTableProxy* EvaluateIntersect(TkrSqlContext& context, TkrSqlNode* owner);

 protected:
  bool DoEquals(const TkrSqlNode& other) const override;
  std::u16string DoGetSqlText() const override;
  void DoForEachNode(TkrSqlNodeCallback callback, void* userData, void* data,
                     bool includeSubqueries) override;

 private:
  TkrSqlNonJoinTablePrimary& RequiredFirstPrimary() const;
  // Frees the kept INTERSECT result when the term owns it.
  void FreeResult();

  rtl::Owned<TkrSqlNonJoinTablePrimary> firstPrimary_;
  bool all_ = false;
  uint8_t kind_ = 0;
  // Made on the first added primary.
  std::unique_ptr<std::vector<rtl::Owned<TkrSqlNonJoinTablePrimary>>> primaries_;
  TkrSqlTableProxy* result_ = nullptr;
};

// One INTERSECT operand: exactly one of Query, Nested and Call.
class TkrSqlNonJoinTablePrimary : public TkrSqlNode {
  KR_SQL_NODE_CLASS(TkrSqlNonJoinTablePrimary, TkrSqlNode)
 public:
  explicit TkrSqlNonJoinTablePrimary(TkrSqlNode* parent);
  ~TkrSqlNonJoinTablePrimary() override;

  TkrSqlSELECT* Query() const { return query_.get(); }
  void SetQuery(rtl::Owned<TkrSqlSELECT> query);
  TkrSqlNonJoinTableExp* Nested() const { return nested_.get(); }
  void SetNested(rtl::Owned<TkrSqlNonJoinTableExp> nested);
  // The procedure call (a statement of the routine unit).
  TkrSqlNode* Call() const { return call_.get(); }
  void SetCall(TkrSqlNodePtr call);
  // ALL followed the INTERSECT that joins this primary to the ones before it.
  bool All() const { return all_; }
  void SetAll(bool v) { all_ = v; }
  void Clear();

  void Assign(const TkrSqlNode& source) override;
  void LoadFromPSM(TkrSqlPSMReader& reader) override;
  void SaveToPSM(TkrSqlPSMWriter& writer) const override;

  // The query's filter operations; a primary without a query cannot serve as a filter, and
  // evaluating it raises "Only SELECT is allowed in SQL filter expressions".
  bool CanServeAsFilter();
  void PrepareFilter(TkrSqlContext& context);
  uint8_t EvaluateFilter(TkrSqlContext& context);
  void GetFilterValue(TkrSqlContext& context, rtl::Variant& value);
  bool ReferencesTable(const std::string& name);
  bool ReferencesColumn(const std::string& table, const std::string& field);
  bool UsesVariables(TkrSqlContext& context);
  bool Simplify();
  void Unprepare();
  bool HasIntoTarget();
  // The query's result, else the nested expression's; a procedure call's result set is not
  // served yet.
  TkrSqlTableProxy* OpenResult(TkrSqlContext& context, bool fill);

 protected:
  bool DoEquals(const TkrSqlNode& other) const override;
  std::u16string DoGetSqlText() const override;
  void DoForEachNode(TkrSqlNodeCallback callback, void* userData, void* data,
                     bool includeSubqueries) override;

 private:
  TkrSqlSELECT& FilterQuery() const;

  TkrSqlNodePtr call_;
  rtl::Owned<TkrSqlSELECT> query_;
  rtl::Owned<TkrSqlNonJoinTableExp> nested_;
  bool all_ = false;
};

}  // namespace kr
