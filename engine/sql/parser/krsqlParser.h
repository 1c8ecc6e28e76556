// The SQL parser: the grammar of the dialect over the parser runtime. One member function per
// production, named after it, written once for both passes (see krsqlParserBase.h).
//
// The declarations are grouped by the source file that defines them.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/sql/framework/krsqlNode.h"
#include "engine/sql/parser/krsqlParse.h"
#include "engine/sql/parser/krsqlParserBase.h"

namespace kr {

class TkrSqlINSERT;
class TkrSqlJoinTableExp;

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
  rtl::Owned<TkrSqlBlock> TakeRoot();
  // Pass 2: the script takes the statement just built.
  void ScriptStatementBuilt();

  // ---- Pass 2: the nodes built ----------------------------------------------------------
  // A production that builds a node creates it under the current build parent, makes it the
  // parent of what its own sub-productions create (a TBuild guard), and on success hands it
  // to its caller on the built stack, where the caller takes it. A guard that ends without
  // handing its node over (an exception, a failed production) frees its node and everything
  // its sub-productions left on the stack. Nodes that no builder takes (the productions whose
  // builders do not exist yet) stay on the stack until the end of the build.

  // The parent of the top-level nodes of the next build; without one (the default), they
  // are made under a statement of the parser's own and freed at the end of the build.
  void SetBuildParent(TkrSqlNode* parent) { buildParent_ = parent; }
  // The nodes left on the built stack by the last build.
  int BuiltCount() const { return static_cast<int>(built_.size()); }
  // The newest node of the built stack; the caller takes it (null when the stack is empty).
  TkrSqlNodePtr TakeBuilt();
  // The newest node of the built stack, left there (null when the stack is empty).
  TkrSqlNode* TopBuilt() const { return built_.empty() ? nullptr : built_.back().Node.get(); }

 private:
  friend class TBuildBase;
  // The guard of one node being built (see above); in pass 1 it does nothing.
  class TBuildBase {
   public:
    TBuildBase(const TBuildBase&) = delete;
    TBuildBase& operator=(const TBuildBase&) = delete;

   protected:
    explicit TBuildBase(TkrSQLParser* parser) : parser_(parser) {}
    ~TBuildBase();
    void Begin(TkrSqlNodePtr node);
    // The newest node left on the stack since the guard began when it is a Cls, taken;
    // else null, and the stack is left as it is.
    TkrSqlNodePtr TakeIf(TkrSqlNodeClass cls);
    // Frees what the sub-productions left on the stack since the guard began.
    void DropLeftovers();
    // The number of nodes the sub-productions left on the stack since the guard began.
    size_t LeftCount() const;
    // Hands the node to the caller on the built stack.
    void Finish();

    TkrSQLParser* parser_;
    TkrSqlNodePtr node_;
    TkrSqlNode* savedParent_ = nullptr;
    size_t height_ = 0;
    int32_t firstToken_ = 0;  // the token at which the node's build began
    bool active_ = false;
  };
  template <class T>
  class TBuild : public TBuildBase {
   public:
    // Pass 2: a new T under the current build parent.
    explicit TBuild(TkrSQLParser* parser) : TBuildBase(parser) {
      if (parser->Building()) Begin(T::StaticClassInfo()->Create(parser->buildParent_));
    }
    T* operator->() const { return static_cast<T*>(node_.get()); }
    T* get() const { return static_cast<T*>(node_.get()); }
    template <class U>
    rtl::Owned<U> Take() {
      TkrSqlNodePtr n = TakeIf(U::StaticClassInfo());
      return rtl::Owned<U>(static_cast<U*>(n.release()));
    }
    using TBuildBase::DropLeftovers;
    using TBuildBase::Finish;
    using TBuildBase::LeftCount;
  };
  // Frees the nodes of the built stack above Height, newest first.
  void DropBuilt(size_t height);
  // Hands Node, whose build began at token FirstToken, to the caller on the built stack.
  void PushBuilt(TkrSqlNodePtr node, int32_t firstToken);
  // Pass 2, after a statement keyword that only leads to the production naming the kind
  // (CREATE, DROP): the node that production built begins the statement at Keyword.
  void BeginStatementAt(int32_t keyword);
  // Pass 2 of a production under a statement of the parser's own when no build parent is
  // set; the stack is emptied at the end unless a build parent was given.
  template <class P>
  void RunBuildWithParent(P&& production);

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

  // A node built and not yet taken, with the token at which its build began: a statement's
  // node began at the statement's first token, while a part it holds (the query of
  // CREATE VIEW or RETURN) began later.
  struct TBuiltNode {
    TkrSqlNodePtr Node;
    int32_t FirstToken = 0;
  };

  rtl::Owned<TkrSqlBlock> root_;
  std::vector<TBuiltNode> built_;      // pass 2: nodes built and not yet taken
  TkrSqlNode* buildParent_ = nullptr;  // pass 2: the parent of the nodes created now
  int32_t paramCount_ = 0;             // pass 2: the "?" parameters built so far
  bool onOff_ = false;                 // the last "+" or "-"
  struct {
    const TToken* Owner = nullptr;
    const TToken* Name = nullptr;
    const TToken* Value = nullptr;
  } option_;                              // the option directive being built
  TkrSqlScriptStatement switches_{};      // the statement being built and its switches
  size_t statementHeight_ = 0;            // the built stack when that statement began
  TkrSqlRootNode* mergedInto_ = nullptr;  // the earlier statement that statement joined

 public:
  // ---- Names, literals and data types (krsqlGrammarNames.cpp) -------------------------------
  // Every literal production hands its literal node to the caller on the built stack. The
  // productions that yield values rather than nodes leave them in the records below, which
  // the consumer copies at once (a nested production overwrites them): DateTimeField the field
  // code, DefaultValue the default's kind (its literal on the built stack for kind 1),
  // DataType the data-type record, OrderingOptions the ordering record. The collation flags of
  // a data type or an ordering are a node the record owns, made under the build parent.
  struct TDataTypeRecord {
    TkrFieldType FieldType = krtBoolean;
    int32_t Size = 0;
    int32_t Decimals = 0;  // for character types the Fixed flag
    int64_t AutoIncInitial = 1;
    int64_t AutoIncStep = 1;
    const TToken* CharacterSet = nullptr;
    int32_t CodePage = 0;
    const TToken* Collation = nullptr;
    int32_t Locale = 0;
    TkrSqlNodePtr CompareFlags;
  };
  struct TOrderingRecord {
    const TToken* Collation = nullptr;
    int32_t Locale = 0;
    TkrSqlNodePtr CompareFlags;
    bool IgnoreCase = false;
    bool Descending = false;
    uint8_t NullBehaviour = 0;  // TkrNullBehaviour: nbTop
  };
  uint8_t DateTimeFieldCode() const { return dateTimeField_; }
  uint8_t DefaultKind() const { return defaultKind_; }
  TDataTypeRecord& DataTypeRecord() { return dataType_; }
  TOrderingRecord& OrderingRecord() { return ordering_; }

  bool Name();
  bool ObjectName();
  bool QualifierSuffix();
  bool ColumnName();
  bool NameList();
  bool Literal();
  bool IntegerLiteral();
  bool FloatLiteral();
  bool NullLiteral();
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

 private:
  // Pass 2: a T made under the build parent, set up by setup and handed to the caller.
  template <class T, class F>
  void BuildLeaf(F setup) {
    TBuild<T> node(this);
    setup(*node.get());
    node.Finish();
  }
  // The value of the integer token just read as a 32-bit size, refused beyond its range.
  int32_t LastTokenAsSize() const;
  // Takes the compare flags node of the last collation from the built stack.
  TkrSqlNodePtr TakeCompareFlags();
  // keyword string: a literal of class T holding the string token.
  template <class T>
  bool BuildQuotedLiteral(TkrSqlSymbol keyword);

  uint8_t dateTimeField_ = 0;
  uint8_t defaultKind_ = 0;
  // The routine characteristics last read: null call, data access, language, determinism.
  uint8_t routineTraits_[4] = {0, 1, 0, 0};
  // The last referential action: ON UPDATE (else ON DELETE) and its code.
  bool refActionOnUpdate_ = false;
  uint8_t refAction_ = 0;
  TDataTypeRecord dataType_;
  TOrderingRecord ordering_;

 public:
  // ---- Value expressions (krsqlGrammarExpressions.cpp) --------------------------------------
  bool ValueExpression();
  bool Term();
  bool Factor();
  bool ColumnOrCall();
  bool Parenthesized();
  bool Aggregate();
  bool SpecialFunction();
  // The special forms of krsqlGrammarSpecialForms.cpp, alternatives of SpecialFunction.
  bool CastForm();
  bool CharLengthForm();
  bool OctetLengthForm();
  bool ExtractForm();
  bool PositionForm();
  bool SubstringForm();
  bool SystemRowForm();
  bool TrimForm();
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
  // Pass 2: the tested value a predicate takes from the built stack, and whether "NOT" came
  // before the predicate's keyword.
  TkrSqlNodePtr TakeTested(bool* negated);
  // Pass 2: the node when it is a query, else none (a query's builder may not exist yet).
  static TkrSqlNodePtr TakeQuery(TkrSqlNodePtr node);
  bool Exists();
  bool Unique();
  bool Contains();
  bool SearchCondition();
  bool SearchTerm();
  bool SearchFactor();

  // ---- Queries and table references (krsqlGrammarQueries.cpp) -------------------------------
  bool QueryExpression();
  // A joined table whose closing alias names the table reference that holds it: one of the
  // FROM list, or one whose query expression a table reference holds directly.
  bool JoinedTable() { return JoinedTableOf(true); }
  // Without AliasAllowed no closing alias is recognized.
  bool JoinedTableOf(bool aliasAllowed);
  bool Join();
  bool UsingList();
  bool TablePrimary();
  bool TableReference();
  bool Alias();
  bool NonjoinQueryExpression();
  bool NonjoinQueryTerm();
  bool NonjoinQueryPrimary();
  bool SelectQuery();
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
  // Pass 2: joins the INSERT to the script's last statement when the two merge.
  bool MergeInsert(TkrSqlINSERT& insert);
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
  bool DropTrigger();
  // CREATE VIEW and DROP VIEW (krsqlGrammarViews.cpp).
  bool CreateView();
  bool DropView();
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
  bool DropTable();
  bool DropIndex();
  // Pass 2 hands the database's name token (null when unqualified) and the table's to Named.
  bool QualifiedTableName(const std::function<void(const TToken*, const TToken*)>& named);
  bool IfExists();
  bool DropRoutine();
  // ALTER TABLE with its actions (krsqlGrammarAlter.cpp).
  bool Alter();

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
  // The next query expression recognized is held directly by a table reference, which an
  // alias closing it names; every other query expression takes no such alias.
  bool queryAliasAllowed_ = false;
  std::vector<TQueryMemo> queryMemo_;   // by first token and whether an alias is allowed
  std::vector<int32_t> queryMemoUsed_;  // the entries to forget for the next outermost query
  std::vector<int32_t> queryChoices_;
  int32_t queryNesting_ = 0;
  void SkipTokens(int32_t count);
  // Pass 2 of a query expression.
  bool BuildQueryExpression();
  // The left operand of a further join: a table reference over a copy of the join before it.
  TkrSqlNodePtr WrapJoin(const TkrSqlJoinTableExp& join, TkrSqlNode* parent);
};

// Pass 2: the part a sub-production built, which must be there once it succeeded.
template <class T>
rtl::Owned<T> krSqlBuiltPart(rtl::Owned<T> node, const char* what) {
  if (!node) throw rtl::Exception(std::string("Internal error: no ") + what + " was built");
  return node;
}

// object name qualifier suffix: the qualifier's token (null without one) and the name's.
bool krSqlQualifiedName(TkrSQLParser& parser, const TToken*& qualifier, const TToken*& name);

}  // namespace kr
