// The full-text predicate CONTAINS(index, search condition): an OR list of search terms, each
// an AND list of search factors, each a word with an optional NOT.
//
// The predicate is never evaluated per record. A query over one table whose WHERE is the
// predicate alone hands it to its row builder, which reads the records of each word from the
// full-text index, combines them as sets of reference numbers and visits exactly the records
// of the result. Anywhere else (a select list, a check, a join, beside other conditions) it is
// refused.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/sql/expressions/krsqlCond.h"

namespace kr {

struct TToken;

// One word of a search term, with its optional NOT.
class TkrSqlFullTextSearchFactor : public TkrSqlNode {
  KR_SQL_NODE_CLASS(TkrSqlFullTextSearchFactor, TkrSqlNode)
 public:
  using TkrSqlNode::TkrSqlNode;

  TkrSqlSimpleExpression* Word() const { return word_.get(); }
  void SetWord(rtl::Owned<TkrSqlSimpleExpression> word) { word_ = std::move(word); }
  bool Negated() const { return negated_; }
  void SetNegated(bool v) { negated_ = v; }

  int32_t GetDecimals(TkrSqlContext&) override { return 0; }
  int32_t GetUnits(TkrSqlContext&) override { return 0; }
  void Assign(const TkrSqlNode& source) override;
  void LoadFromPSM(TkrSqlPSMReader& reader) override;
  void SaveToPSM(TkrSqlPSMWriter& writer) const override;

 protected:
  bool DoEquals(const TkrSqlNode& other) const override;
  std::u16string DoGetSqlText() const override;
  void DoForEachNode(TkrSqlNodeCallback callback, void* userData, void* data,
                     bool includeSubqueries) override;

 private:
  rtl::Owned<TkrSqlSimpleExpression> word_;
  bool negated_ = false;
};

// The factors of one search term, all of which a record must satisfy.
class TkrSqlFullTextSearchTerm : public TkrSqlNode {
  KR_SQL_NODE_CLASS(TkrSqlFullTextSearchTerm, TkrSqlNode)
 public:
  using TkrSqlNode::TkrSqlNode;

  int FactorCount() const { return static_cast<int>(factors_.size()); }
  TkrSqlFullTextSearchFactor* GetFactor(int i) const {
    return factors_.at(static_cast<size_t>(i)).get();
  }
  void AddFactor(rtl::Owned<TkrSqlFullTextSearchFactor> factor);

  int32_t GetDecimals(TkrSqlContext&) override { return 0; }
  int32_t GetUnits(TkrSqlContext&) override { return 0; }
  void Assign(const TkrSqlNode& source) override;
  void LoadFromPSM(TkrSqlPSMReader& reader) override;
  void SaveToPSM(TkrSqlPSMWriter& writer) const override;

 protected:
  bool DoEquals(const TkrSqlNode& other) const override;
  std::u16string DoGetSqlText() const override;
  void DoForEachNode(TkrSqlNodeCallback callback, void* userData, void* data,
                     bool includeSubqueries) override;

 private:
  std::vector<rtl::Owned<TkrSqlFullTextSearchFactor>> factors_;
};

// CONTAINS(index, term OR term ...).
class TkrSqlCPContains : public TkrSqlCP {
  KR_SQL_NODE_CLASS(TkrSqlCPContains, TkrSqlCP)
 public:
  using TkrSqlCP::TkrSqlCP;

  // The token's unquoted text when the name came from the text, else the name set.
  std::string IndexName() const { return indexName_.Get(); }
  // A different name drops the token.
  void SetIndexName(std::string_view name) { indexName_.Set(name); }
  void SetIndexToken(const TToken* token) { indexName_.SetToken(token); }
  const TToken* IndexToken() const { return indexName_.Token(); }
  int TermCount() const { return static_cast<int>(terms_.size()); }
  TkrSqlFullTextSearchTerm* GetTerm(int i) const { return terms_.at(static_cast<size_t>(i)).get(); }
  void AddTerm(rtl::Owned<TkrSqlFullTextSearchTerm> term);

  void Assign(const TkrSqlNode& source) override;
  void LoadFromPSM(TkrSqlPSMReader& reader) override;
  void SaveToPSM(TkrSqlPSMWriter& writer) const override;
  // Never constant: the predicate has no value of its own.
  void PrepareConstant(TkrSqlContext&) override { constantDecided_ = true; }

  void CheckTypes(TkrSqlContext&) override { typesChecked_ = true; }
  void Clear() override { terms_.clear(); }
  std::string GetColumnName(bool) const override { return "CONTAINS"; }
  // Refused: "CONTAINS cannot be called in this context".
  void Evaluate(TkrSqlContext& context, rtl::Variant& value) override;
  bool IsCorrelated(TkrSqlContext&) override { return false; }
  bool IsDeterministic(TkrSqlContext&, bool) override { return true; }
  bool IsSelfContained() override { return false; }
  bool ReferencesTable(const std::string&) override { return false; }
  bool ReferencesColumn(const std::string&, const std::string&) override { return false; }
  bool UsesVariables(TkrSqlContext&) override { return false; }
  // The rewrite step of the first word that has one.
  bool Simplify() override;
  void Unbind() override;
  void ResolveTypes(TkrSqlContext&) override {}

 protected:
  // Index names compare without regard to case.
  bool DoEquals(const TkrSqlNode& other) const override;
  std::u16string DoGetSqlText() const override;
  void DoForEachNode(TkrSqlNodeCallback callback, void* userData, void* data,
                     bool includeSubqueries) override;

 private:
  TkrSqlName indexName_;
  std::vector<rtl::Owned<TkrSqlFullTextSearchTerm>> terms_;
};

// The CONTAINS predicate a row build searches with: the predicate of a condition of one
// term of one factor, else null. A CONTAINS predicate beside other factors of a term is
// refused with "Combining separate CONTAINS clauses with AND in a single table expression is
// not currently supported", one that is a term of its own beside other terms with
// "Combining separate CONTAINS phrases with OR in a single table expression is not currently
// supported"; the terms are looked at in order, so the first offending one decides. A NOT
// before the predicate is not looked at here (Negated tells the caller).
TkrSqlCPContains* krSqlGetContainsPredicate(TkrSqlCondExp* condition, bool* negated = nullptr);

// The CONTAINS predicate of a query's WHERE for the build over TableCount tables (the lookup
// above); a search over several tables is refused with "CONTAINS search on multi-table
// queries is not currently supported" (krsqlContainsSearch.cpp).
TkrSqlCPContains* krSqlContainsPredicateOfQuery(TkrSqlCondExp* where, int32_t tableCount);

// The stream classes of CONTAINS (run by the condition unit's start and end).
void krsqlContains_Initialize();
void krsqlContains_Finalize();

}  // namespace kr
