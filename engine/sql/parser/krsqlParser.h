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
  // Pass 2: a statement builder hands over the statement node it made. A statement finishes
  // after the statements nested in it, so the script's own statement is the last handed over.
  void StatementBuilt(TkrSqlRootNode* statement) { switches_.Node = statement; }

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
  bool JoinedTable();
  bool Join();
  bool UsingList();
  bool TablePrimary();
  bool TableReference();
  bool Alias();
  bool NonjoinQueryExpression();
  bool NonjoinQueryTerm();
  bool NonjoinQueryPrimary();
  bool QuerySpecification();
  bool SelectionList();
  bool Selection();
  bool FromList();
  bool FromItem();
  bool GroupList();
  bool GroupColumn();
  bool OrderList();
  bool OrderItem();

  // ---- Statements (krsqlGrammarStatements.cpp) ----------------------------------------------
  // Every statement form: the script's statements and those of blocks and routine bodies.
  bool Statement();
  bool Insert();
  bool Values();
  bool Row();
  bool RowValue();
  bool Update();
  bool UpdateItem();
  bool Delete();
  bool LogMessage();
  bool Assert();
  bool Call();
  bool RoutineCall();
  bool StartTransaction();
  bool Commit();
  bool Rollback();
  bool Try();
  bool Catch();
  bool Signal();
  bool SetPasswords();

  // ---- Routines, triggers, views and procedural statements (krsqlGrammarRoutines.cpp) -------
  // The REPEAT statement is a production; the repetition construct stays reachable.
  using TBaseParser::Repeat;
  bool Create();
  bool CreateFunction();
  bool FunctionParameter();
  bool ReturnedSelect();
  bool RoutineCharacteristics();
  bool ExternalName();
  bool CreateProcedure();
  bool ProcedureParameter();
  bool CreateTrigger();
  bool TriggerEvent();
  bool Referencing();
  bool CreateView();
  bool CreateAssembly();
  bool RoutineBody();
  bool CompoundStatement();
  bool StatementList();
  bool Declare();
  bool Assignment();
  bool If();
  bool While();
  bool Repeat();
  bool Return();
  bool ReturnedQuery();
  bool Leave();
  bool Iterate();

  // ---- Data definition (krsqlGrammarDefinitions.cpp) ----------------------------------------
  bool CreateTable();
  bool TableDefinition();
  bool TableElement();
  bool ColumnDefinition();
  bool ReferentialAction();
  bool TableConstraint();
  bool ColumnList();
  bool CreateIndex();
  bool IndexColumn();
  bool Drop();
  bool IfExists();
  bool DropRoutine();
  bool Alter();
  bool AlterAction();
  bool LossAction();

 private:
  // ---- Queries already recognized (krsqlGrammarQueries.cpp) --------------------------------
  // Nested parentheses make the query productions try the same query expression again at
  // every level, which takes time exponential in the depth. Within the outermost query
  // expression being recognized, each one that starts at a given token is recognized once:
  // a later attempt at that token fails at once, or records the same choices and takes the
  // same tokens again.
  struct TQueryMemo {
    static constexpr int32_t kUnknown = -2;
    static constexpr int32_t kFailed = -1;
    int32_t end = kUnknown;   // the token after the query, or kUnknown or kFailed
    int32_t firstChoice = 0;  // its choices, in queryChoices_
    int32_t choiceCount = 0;
  };
  std::vector<TQueryMemo> queryMemo_;   // by first token
  std::vector<int32_t> queryMemoUsed_;  // the entries to forget for the next outermost query
  std::vector<int32_t> queryChoices_;
  int32_t queryNesting_ = 0;
  void SkipTokens(int32_t count);
};

}  // namespace kr
