// LIKE: the predicate x [NOT] LIKE pattern [ESCAPE e] [IGNORE CASE] and its compiled pattern.
//
// "%" matches any run of characters, "_" exactly one; the escape character makes the next
// "%" or "_" literal and "ee" a literal e. A pattern compiles into a literal head, a literal
// tail and the literal parts between the "%"s; matching checks head and tail in place and
// finds each middle part at its leftmost place, never going back: the work is bounded by the
// text's length times the pattern's.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/sql/expressions/krsqlCond.h"

namespace kr {

class TkrLocaleDescriptor;

// Text mapped to upper case by the case rules of Locale's locale, or of the system default
// locale (2048) without one. Every character of the UTF-16 text is mapped; none is lost.
std::u16string krSqlUpperCaseLocale(std::u16string_view text, const TkrLocaleDescriptor* locale);

class TkrSqlLikePattern {
 public:
  // One literal part between two "%": its text and, when it holds "_" wildcards, its mask
  // (the text with "_" where any character matches).
  struct TFloatPattern {
    std::u16string text;
    std::u16string mask;
  };

  // Compiles the pattern; Escape null means no escape character.
  TkrSqlLikePattern(std::u16string_view pattern, const TkrLocaleDescriptor* locale,
                    const std::u16string* escape, bool ignoreCase);

  // Whether the value matches; an array of bytes raises "Type mismatch".
  bool Matches(const rtl::Variant& value, const TkrLocaleDescriptor* locale) const;
  bool MatchText(std::u16string_view text) const;

  const std::u16string& Head() const { return head_; }
  const std::u16string& Tail() const { return tail_; }
  const std::u16string& HeadMask() const { return headMask_; }
  const std::u16string& TailMask() const { return tailMask_; }
  const std::vector<TFloatPattern>& Middle() const { return middle_; }
  bool NoPercent() const { return noPercent_; }
  bool MatchesAll() const { return matchesAll_; }
  bool IgnoreCase() const { return ignoreCase_; }

 private:
  std::u16string head_, tail_, headMask_, tailMask_;
  std::vector<TFloatPattern> middle_;
  bool noPercent_ = false;
  bool matchesAll_ = false;
  bool ignoreCase_ = false;
};

class TkrSqlCPLike : public TkrSqlCP {
  KR_SQL_NODE_CLASS(TkrSqlCPLike, TkrSqlCP)
 public:
  using TkrSqlCP::TkrSqlCP;
  ~TkrSqlCPLike() override;

  TkrSqlSimpleExpression* Tested() const { return tested_.get(); }
  void SetTested(rtl::Owned<TkrSqlSimpleExpression> e) { tested_ = std::move(e); }
  TkrSqlSimpleExpression* Pattern() const { return pattern_.get(); }
  void SetPattern(rtl::Owned<TkrSqlSimpleExpression> e);
  TkrSqlSimpleExpression* Escape() const { return escape_.get(); }
  void SetEscape(rtl::Owned<TkrSqlSimpleExpression> e);
  bool IgnoreCase() const { return ignoreCase_; }
  void SetIgnoreCase(bool v);
  bool Negated() const { return negated_; }
  void SetNegated(bool v) { negated_ = v; }
  // The compiled pattern while pattern and escape are constant (null before the first use).
  const TkrSqlLikePattern* Compiled() const { return compiled_.get(); }

  void Assign(const TkrSqlNode& source) override;
  void LoadFromPSM(TkrSqlPSMReader& reader) override;
  void SaveToPSM(TkrSqlPSMWriter& writer) const override;
  void PrepareConstant(TkrSqlContext& context) override;

  void CheckTypes(TkrSqlContext& context) override;
  void Clear() override;
  std::string GetColumnName(bool) const override { return "LIKE"; }
  void Evaluate(TkrSqlContext& context, rtl::Variant& value) override;
  bool IsDeterministic(TkrSqlContext& context, bool columnsDeterministic) override;
  bool ReferencesTable(const std::string& name) override;
  bool ReferencesColumn(const std::string& table, const std::string& field) override;
  bool UsesVariables(TkrSqlContext& context) override;
  bool RequiresScan() override;
  // The operands' steps first; then UPPER(y) LIKE p becomes y LIKE p IGNORE CASE where
  // that keeps the matches (see KeepsMatchesIgnoringCase).
  bool Simplify() override;
  void Unbind() override;

 protected:
  bool DoEquals(const TkrSqlNode& other) const override;
  std::u16string DoGetSqlText() const override;
  void DoForEachNode(TkrSqlNodeCallback callback, void* userData, void* data,
                     bool includeSubqueries) override;

 private:
  void Compute(TkrSqlContext& context, rtl::Variant& value);
  // True when the pattern is a constant text in which every character matches the same texts
  // upper-cased by UPPER and by IGNORE CASE (or when IGNORE CASE is set already).
  bool KeepsMatchesIgnoringCase();
  bool AnyOperand(const std::function<bool(TkrSqlSimpleExpression&)>& f) const;

  rtl::Owned<TkrSqlSimpleExpression> escape_;
  rtl::Owned<TkrSqlSimpleExpression> tested_;
  rtl::Owned<TkrSqlSimpleExpression> pattern_;
  std::unique_ptr<TkrSqlLikePattern> compiled_;
  rtl::Variant constantValue_;
  TkrLocaleDescriptor* locale_ = nullptr;
  bool ignoreCase_ = false;
  bool negated_ = false;
  bool trimBlanks_ = false;
};

}  // namespace kr
