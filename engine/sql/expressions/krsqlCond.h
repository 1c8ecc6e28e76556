// Search conditions: the three-valued truth, the predicate base and the three levels of a
// condition (an OR list of terms, a term an AND list of factors, a factor an optional NOT over
// one predicate), with their constant caches, forced truths and the simplifier.
//
// A condition is used two ways: for its truth (EvaluateTruth: WHERE, CHECK, WHEN) and for its
// value (Evaluate: a parenthesized condition inside a value expression). A level with several
// children, and a negated factor, has the Variant form of its truth as its value (True and
// False Booleans, Unknown Null); a level with one child passes the child's value on, so a
// bare value used as a condition keeps its own value.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "engine/sql/expressions/krsqlExprNodes.h"

namespace kr {

enum class TkrSqlTruth : uint8_t { Unknown = 0, False = 1, True = 2 };

// True and False as Booleans, Unknown as Null.
void krSqlTruthToVariant(TkrSqlTruth truth, rtl::Variant& value);
// Null is Unknown; any other value converts to a Boolean (the Variant's conversion error when
// it cannot).
TkrSqlTruth krSqlVariantTruth(const rtl::Variant& value);
inline TkrSqlTruth krSqlTruthOf(bool b) {
  return b ? TkrSqlTruth::True : TkrSqlTruth::False;
}
TkrSqlTruth krSqlTruthNot(TkrSqlTruth t);

// ---- Predicate base ------------------------------------------------------------------------

class TkrSqlCP : public TkrSqlExprNode {
  KR_SQL_NODE_CLASS(TkrSqlCP, TkrSqlExprNode)
 public:
  using TkrSqlExprNode::TkrSqlExprNode;

  bool TypesChecked() const { return typesChecked_; }

  TkrFieldType GetDataType(TkrSqlContext&) override { return krtBoolean; }
  int32_t GetDecimals(TkrSqlContext&) override { return 0; }
  int32_t GetUnits(TkrSqlContext&) override { return 1; }

  // Checks the operands' types against each other; the base only records that it ran.
  virtual void CheckTypes(TkrSqlContext&) { typesChecked_ = true; }
  // A bare value used as a condition.
  virtual bool IsBareExpression() const { return false; }
  // Whether the predicate may stand where a value of FieldType is expected: "Type mismatch"
  // unless FieldType is Boolean.
  virtual void CheckBooleanOperand(TkrSqlContext& context, TkrFieldType fieldType);
  virtual void Clear() = 0;
  virtual std::string GetColumnName(bool qualified) const = 0;
  virtual TkrLocaleDescriptor* GetLocale(TkrSqlContext&) { return nullptr; }
  // A Boolean, Null for Unknown, or the value of a bare expression.
  virtual void Evaluate(TkrSqlContext& context, rtl::Variant& value) = 0;
  // The truth read straight from the operands' stored values, as Evaluate would give it;
  // false when the predicate's operands do not allow it (Evaluate is then asked).
  virtual bool QuickTruth(TkrSqlContext&, TkrSqlTruth&) { return false; }
  virtual bool YieldsBoolean(TkrSqlContext&) { return true; }
  virtual bool IsCorrelated(TkrSqlContext&) { return false; }
  virtual bool IsDeterministic(TkrSqlContext& context, bool columnsDeterministic) = 0;
  // Checkable on its own (a check constraint's question).
  virtual bool IsSelfContained() { return true; }
  virtual bool ReferencesTable(const std::string& name) = 0;
  virtual bool ReferencesColumn(const std::string& table, const std::string& field) = 0;
  virtual bool UsesVariables(TkrSqlContext& context) = 0;
  // Must not be copied by the distribution rewrite.
  virtual bool RequiresScan() { return false; }
  // One rewrite step inside the operands.
  virtual bool Simplify() { return false; }
  // Back to the unbound state: types, caches and what was bound are forgotten.
  virtual void Unbind();
  // Types the operands, then checks them.
  virtual void ResolveTypes(TkrSqlContext& context) { CheckTypes(context); }

 protected:
  void EnsureTypes(TkrSqlContext& context) {
    if (!typesChecked_) CheckTypes(context);
  }
  bool typesChecked_ = false;
};

class TkrSqlCondTerm;
class TkrSqlCondExp;
class TkrSqlTableProxy;

// ---- Factor --------------------------------------------------------------------------------

class TkrSqlCondFactor : public TkrSqlExprNode {
  KR_SQL_NODE_CLASS(TkrSqlCondFactor, TkrSqlExprNode)
 public:
  using TkrSqlExprNode::TkrSqlExprNode;

  bool Negated() const { return negated_; }
  void SetNegated(bool v) { negated_ = v; }
  TkrSqlCP* Predicate() const { return predicate_.get(); }
  void SetPredicate(rtl::Owned<TkrSqlCP> p) { predicate_ = std::move(p); }
  int32_t Level() const { return level_; }
  void SetLevel(int32_t v) { level_ = v; }
  // Whether a column reference of the predicate reads a field of table (krSqlNodeUsesTable).
  bool UsesTable(TkrSqlContext& context, const TkrSqlTableProxy* table);
  uint8_t ForcedTruth() const { return forcedTruth_; }
  // Set by the row builder; the parent term recomputes its own.
  void ForceTrue() { SetForced(2); }
  void ForceFalse() { SetForced(1); }
  void ClearForced() { SetForced(0); }

  TkrSqlTruth EvaluateTruth(TkrSqlContext& context);
  void Evaluate(TkrSqlContext& context, rtl::Variant& value);

  TkrFieldType GetDataType(TkrSqlContext& context) override;
  int32_t GetDecimals(TkrSqlContext& context) override;
  int32_t GetUnits(TkrSqlContext& context) override;
  void Assign(const TkrSqlNode& source) override;
  void LoadFromPSM(TkrSqlPSMReader& reader) override;
  void SaveToPSM(TkrSqlPSMWriter& writer) const override;
  void PrepareConstant(TkrSqlContext& context) override;
  bool IsAggregated(bool strict) override;

  std::string GetColumnName(bool qualified) const;
  TkrLocaleDescriptor* GetLocale(TkrSqlContext& context);
  void CheckTypeCompatibility(TkrSqlContext& context, TkrFieldType fieldType);
  bool YieldsBoolean(TkrSqlContext& context);
  void ResolveTypes(TkrSqlContext& context);
  bool IsDeterministic(TkrSqlContext& context, bool columnsDeterministic);
  bool IsSelfContained();
  bool IsCorrelated(TkrSqlContext& context);
  bool ReferencesTable(const std::string& name);
  bool ReferencesColumn(const std::string& table, const std::string& field);
  bool UsesVariables(TkrSqlContext& context);
  bool RequiresScan();
  bool Simplify();
  void Unbind();

 protected:
  bool DoEquals(const TkrSqlNode& other) const override;
  std::u16string DoGetSqlText() const override;
  void DoForEachNode(TkrSqlNodeCallback callback, void* userData, void* data,
                     bool includeSubqueries) override;

 private:
  TkrSqlCP& RequiredPredicate() const;
  void SetForced(uint8_t v);
  TkrSqlTruth Compute(TkrSqlContext& context);

  rtl::Owned<TkrSqlCP> predicate_;
  rtl::Variant constantValue_;
  // The column references of the predicate, for the tables the levels are assigned by.
  TkrSqlPickedNodes ownRefs_;
  TkrSqlPickedNodes allRefs_;
  int32_t level_ = 0;
  TkrSqlTruth constantTruth_ = TkrSqlTruth::Unknown;
  uint8_t forcedTruth_ = 0;
  bool negated_ = false;
};

// ---- The two list levels ------------------------------------------------------------------

// What a term (an AND list of factors) and a condition (an OR list of terms) share: the
// children in source order, the constant cache, the stream form and the questions a level
// answers by asking its children.
template <class Child>
class TkrSqlCondList : public TkrSqlExprNode {
 public:
  using TkrSqlExprNode::TkrSqlExprNode;

  TkrSqlTruth EvaluateTruth(TkrSqlContext& context) {
    return EvaluateTruthAtLevel(kAllLevels, context);
  }
  // The truth over the factors whose level is at least Level.
  virtual TkrSqlTruth EvaluateTruthAtLevel(int32_t level, TkrSqlContext& context);
  // A single child's value; else the Variant form of the truth.
  void Evaluate(TkrSqlContext& context, rtl::Variant& value);

  TkrFieldType GetDataType(TkrSqlContext& context) override;
  int32_t GetDecimals(TkrSqlContext& context) override;
  int32_t GetUnits(TkrSqlContext& context) override;
  void LoadFromPSM(TkrSqlPSMReader& reader) override;
  void SaveToPSM(TkrSqlPSMWriter& writer) const override;
  void PrepareConstant(TkrSqlContext& context) override;
  bool IsAggregated(bool strict) override;

  std::string GetColumnName(bool qualified) const;
  TkrLocaleDescriptor* GetLocale(TkrSqlContext& context);
  bool YieldsBoolean(TkrSqlContext& context);
  void ResolveTypes(TkrSqlContext& context);
  bool IsDeterministic(TkrSqlContext& context, bool columnsDeterministic);
  bool IsSelfContained();
  bool IsCorrelated(TkrSqlContext& context);
  bool ReferencesTable(const std::string& name);
  bool ReferencesColumn(const std::string& table, const std::string& field);
  bool UsesVariables(TkrSqlContext& context);
  bool RequiresScan();
  void Unbind();

 protected:
  static constexpr int32_t kAllLevels = -2147483647 - 1;

  bool DoEquals(const TkrSqlNode& other) const override;
  void DoForEachNode(TkrSqlNodeCallback callback, void* userData, void* data,
                     bool includeSubqueries) override;
  // AND or OR over the children at the level, without caches.
  virtual TkrSqlTruth Compute(TkrSqlContext& context, int32_t level) = 0;
  // The children become copies of Source's.
  void AssignItems(const TkrSqlCondList& source);
  // Removes the later of two equal children; true when one went.
  bool RemoveDuplicate();

  std::vector<rtl::Owned<Child>> items_;
  rtl::Variant constantValue_;
  TkrSqlTruth constantTruth_ = TkrSqlTruth::Unknown;
};

// ---- Term ----------------------------------------------------------------------------------

class TkrSqlCondTerm : public TkrSqlCondList<TkrSqlCondFactor> {
  KR_SQL_NODE_CLASS(TkrSqlCondTerm, TkrSqlExprNode)
 public:
  using TkrSqlCondList::TkrSqlCondList;

  int FactorCount() const { return static_cast<int>(items_.size()); }
  TkrSqlCondFactor* GetFactor(int i) const { return items_.at(static_cast<size_t>(i)).get(); }
  void AddFactor(rtl::Owned<TkrSqlCondFactor> factor);
  void InsertFactor(int index, rtl::Owned<TkrSqlCondFactor> factor);
  // Takes the factor out without freeing it; "Factor not found" when it is not here.
  rtl::Owned<TkrSqlCondFactor> RemoveFactor(TkrSqlCondFactor* factor);
  void Clear() { items_.clear(); }
  uint8_t ForcedTruth() const { return forcedTruth_; }
  // 0 without factors; else the first factor's when every factor has that same non-zero one.
  void RecomputeForced();
  // Gives each factor the position of the first of Tables (a nested loop's tables, innermost
  // first) that it reads, or the count of Tables when it reads none of them.
  void AssignLevels(TkrSqlContext& context, std::span<TkrSqlTableProxy* const> tables);

  // The forced truth first, then the constant cache, then AND over the factors.
  TkrSqlTruth EvaluateTruthAtLevel(int32_t level, TkrSqlContext& context) override;

  void Assign(const TkrSqlNode& source) override;
  void LoadFromPSM(TkrSqlPSMReader& reader) override;
  void CheckTypeCompatibility(TkrSqlContext& context, TkrFieldType fieldType);
  bool Simplify();

 protected:
  std::u16string DoGetSqlText() const override;
  TkrSqlTruth Compute(TkrSqlContext& context, int32_t level) override;

 private:
  friend class TkrSqlCondExp;
  bool RemoveDuplicateFactor();
  bool DeriveImpliedComparisons();

  uint8_t forcedTruth_ = 0;
};

// ---- Condition -----------------------------------------------------------------------------

class TkrSqlCondExp : public TkrSqlCondList<TkrSqlCondTerm> {
  KR_SQL_NODE_CLASS(TkrSqlCondExp, TkrSqlExprNode)
 public:
  using TkrSqlCondList::TkrSqlCondList;

  // The simplifier leaves conditions of more terms than this alone.
  static constexpr int kMaxSimplifiedTerms = 30;

  int TermCount() const { return static_cast<int>(items_.size()); }
  TkrSqlCondTerm* GetTerm(int i) const { return items_.at(static_cast<size_t>(i)).get(); }
  void AddTerm(rtl::Owned<TkrSqlCondTerm> term);
  void Clear() { items_.clear(); }
  // The predicate of a condition of one term of one factor that is not negated, else null.
  TkrSqlCP* SinglePredicate() const;
  // The levels of every term's factors (TkrSqlCondTerm::AssignLevels).
  void AssignLevels(TkrSqlContext& context, std::span<TkrSqlTableProxy* const> tables);

  void Assign(const TkrSqlNode& source) override;
  void CheckTypeCompatibility(TkrSqlContext& context, TkrFieldType fieldType);
  // One rewrite step; the owner calls it until it answers false. Every step keeps the
  // condition's three-valued truth; implied comparisons, which may turn Unknown into False,
  // are added only where the two count alike (see OnlyTrueCounts).
  bool Simplify();
  // True when only the condition's True matters: a condition a statement tests (WHERE,
  // HAVING, ON, WHEN, IF and loop conditions take a row or a branch on True alone), or a
  // parenthesized condition standing as an AND operand of such a condition without NOT.
  bool OnlyTrueCounts() const;

 protected:
  std::u16string DoGetSqlText() const override;
  TkrSqlTruth Compute(TkrSqlContext& context, int32_t level) override;
};

// The condition held by a parenthesized factor: the FacCond when the predicate is a bare value
// consisting of one such factor (not negated), else null.
TkrSqlCondExp* krSqlParenthesizedCondition(TkrSqlCP* predicate);

void krsqlConditions_Initialize();
void krsqlConditions_Finalize();

}  // namespace kr
