// The SQL parser: the grammar of the dialect over the parser runtime. One member function per
// production, named after it, written once for both passes (see krsqlParserBase.h).
//
// The declarations are grouped by the source file that defines them.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "engine/sql/parser/krsqlParse.h"
#include "engine/sql/parser/krsqlParserBase.h"

namespace kr {

class TkrSQLParser final : public TBaseParser {
 public:
  // The parser over a token list it does not own.
  explicit TkrSQLParser(TTokenList* tokenList) : TBaseParser(tokenList) {}

  // Pass 1 and pass 2 from the start production (the script).
  bool Recognize() override;
  void Build() override;
  // Entry Symbol of the symbol names.
  std::u16string SymbolName(int symbol) const override;

  // Pass 1 of one production followed by the end of the text, and its replay: checks a
  // fragment (an expression, a condition) on its own.
  using TProduction = bool (TkrSQLParser::*)();
  bool RecognizeAs(TProduction production);
  void BuildAs(TProduction production);

  // ---- Script and directives (krsqlParse.cpp) -----------------------------------------------
  bool Script();
  bool Directive();
  bool LogDirective();
  bool TimeoutDirective();
  bool OptionDirective();
  bool VerboseDirective();
  bool OnOff();
  bool SwitchedStatement();
  bool StatementSwitch();
  // The block the last Build made; the caller takes it.
  std::unique_ptr<TkrSqlBlock> TakeRoot();

 private:
  // A builder's step inside a construct: runs in pass 2 only, and answers True.
  template <class F>
  auto OnBuild(F f) {
    return [this, f]() mutable {
      if (Building()) f();
      return true;
    };
  }
  bool SetOnOff(bool on) {
    onOff_ = on;
    return true;
  }

  std::unique_ptr<TkrSqlBlock> root_;
  bool onOff_ = false;                // the last "+" or "-"
  TkrSqlCustomSwitch option_{};       // the option directive being built
  TkrSqlScriptStatement switches_{};  // the statement being built and its switches

 public:
  // ---- Names, literals and data types (krsqlGrammarNames.cpp) -------------------------------
  bool Name();
  bool ObjectName();
  bool QualifierSuffix();
  bool ColumnName();
  bool NameList();
  bool Literal();
  bool StringLiteral();
  bool BooleanLiteral();
  bool DateLiteral();
  bool TimeLiteral();
  bool TimestampLiteral();
  bool IntervalLiteral();
  bool DateTimeField();
  bool BinaryLiteral();
  bool GuidLiteral();
  bool UnicodeLiteral();
  bool SignedInteger();
  bool DefaultValue();
  bool DefaultLiteral();
  bool DataType();
  bool NumericType();
  bool CharacterType();
  bool BinaryType();
  bool CharacterSet();
  bool Collation();
  bool CompareFlags();
  bool OrderingOptions();

  // ---- Value expressions (krsqlGrammarExpressions.cpp) --------------------------------------
  bool ValueExpression();
  bool Term();
  bool Factor();
  bool ColumnOrCall();
  bool Parenthesized();
  bool Aggregate();
  bool SpecialFunction();
  bool LengthUnits();
  bool CaseBody();
  bool SimpleWhen();
  bool SearchedWhen();
  bool Result();

  // ---- Conditions and predicates (krsqlGrammarConditions.cpp) -------------------------------
  bool Condition();
  bool ConditionTerm();
  bool ConditionFactor();
  bool Predicate();
  bool Comparison();
  bool QuantifiedSubquery();
  bool Between();
  bool Like();
  bool In();
  bool Match();
  bool IsTest();
  bool Exists();
  bool Unique();
  bool Contains();
  bool SearchCondition();
  bool SearchTerm();
  bool SearchFactor();

  // ---- Queries and table references (krsqlGrammarQueries.cpp) -------------------------------
  bool QueryExpression();
  bool QuerySpecification();

  // ---- Statements (krsqlGrammarStatements.cpp) ----------------------------------------------
  bool Statement();

  // ---- Routines, triggers, views and procedural statements (krsqlGrammarRoutines.cpp) -------

  // ---- Data definition (krsqlGrammarDefinitions.cpp) ----------------------------------------
};

}  // namespace kr
