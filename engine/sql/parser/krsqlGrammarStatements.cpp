// Statements: the list of every statement form, data manipulation (INSERT, UPDATE, DELETE),
// transactions, ASSERT, SIGNAL, TRY ... CATCH, LOGMESSAGE, CALL, routine calls and SET PASSWORDS.
#include "engine/sql/expressions/krsqlCond.h"
#include "engine/sql/expressions/krsqlExprNodes.h"
#include "engine/sql/framework/krsqlBlock.h"
#include "engine/sql/parser/krsqlParser.h"
#include "engine/sql/parser/krsqlTokens.h"
#include "engine/sql/query/krsqlTableExp.h"
#include "engine/sql/query/krsqlTableRef.h"
#include "engine/sql/query/krsqlValueLists.h"
#include "engine/sql/routines/krsqlAssertion.h"
#include "engine/sql/routines/krsqlProcedural.h"
#include "engine/sql/routines/krsqlStoredProcedures.h"
#include "engine/sql/statements/krsqlDML.h"
#include "engine/sql/statements/krsqlTransactions.h"

namespace kr {

namespace {
using P = TkrSQLParser;
}  // namespace

// REPEAT needs the cast because Repeat also names the repetition construct that the class brings
// in from its base; the cast's type picks the production, which takes no arguments.
bool TkrSQLParser::Statement() {
  // The order is part of the language: a query expression comes before the procedural
  // statements, a routine call after CALL, the compound statement last.
  constexpr auto repeatStatement = static_cast<bool (P::*)()>(&P::Repeat);
  return Alt(&P::Insert, &P::Update, &P::Delete, &P::LogMessage, &P::Create, &P::Drop, &P::Alter,
             &P::Assert, &P::QueryExpression, &P::Return, &P::Declare, &P::Assignment, &P::Leave,
             &P::Iterate, &P::If, &P::While, repeatStatement, &P::Call, &P::RoutineCall,
             &P::StartTransaction, &P::Commit, &P::Rollback, &P::Try, &P::Signal, &P::SetPasswords,
             &P::CompoundStatement)();
}

// In pass 1 the guard s holds no node, so every use of s stands behind Building() or OnBuild, and
// a new step must do the same. For INSERT INTO t (a, b) VALUES (1, 2), (3, 4) pass 2 makes two
// column items and one values node with two rows.
bool TkrSQLParser::Insert() {
  TBuild<TkrSqlINSERT> s(this);
  auto table = [&] {
    const TToken *database = nullptr, *name = nullptr;
    if (!krSqlQualifiedName(*this, database, name)) return false;
    if (Building()) {
      s->SetDatabaseToken(database);
      s->SetTableToken(name);
    }
    return true;
  };
  auto column = [&] {
    if (!ObjectName()) return false;
    if (Building()) {
      // The list is made with the first column, so an INSERT without a column list keeps a null
      // ColumnNames, which MergeInsert then compares as it is.
      if (!s->ColumnNames()) s->SetColumnNames(rtl::MakeOwned<TkrSqlNodeList>(s.get()));
      auto item = rtl::MakeOwned<TkrSqlInsertItem>(s->ColumnNames());
      item->SetNameToken(LastToken());
      s->ColumnNames()->Add(std::move(item));
    }
    return true;
  };
  auto values = [&] {
    if (!Values()) return false;
    if (Building()) s->SetValues(krSqlBuiltPart(s.Take<TkrSqlValueListList>(), "VALUES list"));
    return true;
  };
  auto query = [&] {
    if (!QueryExpression()) return false;
    if (Building()) s->SetQuery(krSqlBuiltPart(s.Take<TkrSqlTableExp>(), "query"));
    return true;
  };
  if (!Seq(kSymINSERT, kSymINTO, table,
           Alt(Seq(kSymDEFAULT, kSymVALUES, OnBuild([&] { s->SetDefaultValues(true); })),
               Seq(Opt(Seq(kSymLParen, List(column, kSymComma), kSymRParen)),
                   Alt(values, query))))())
    return false;
  if (Building()) {
    s.DropLeftovers();
    // A merged INSERT is not finished: its guard frees the node, whose rows have moved, and
    // nothing reaches the built stack for ScriptStatementBuilt to add.
    if (!MergeInsert(*s.get())) s.Finish();
  }
  return true;
}

// A run of INSERT ... VALUES statements of constant rows into the same table, directly in
// the script, executes as one statement: the rows of the later ones join the first.
bool TkrSQLParser::MergeInsert(TkrSqlINSERT& insert) {
  // A fragment has no root, and an INSERT inside a block has another parent, so neither merges.
  // paramCount_ runs over the whole build, so one "?" in an earlier statement stops merging too.
  if (!root_ || insert.Parent() != root_.get() || !insert.Values() || paramCount_ != 0)
    return false;
  // A merged INSERT is not added to the script, so the last statement stays the first INSERT of
  // the run: three one-row INSERTs end as one statement with three rows. When the last statement
  // is of another kind, the cast gives null and a new run starts.
  auto* earlier = dynamic_cast<TkrSqlINSERT*>(root_->LastStatement());
  if (!earlier || earlier->DefaultValues() || !earlier->Values()) return false;
  if (!TokensEqual(earlier->TableToken(), insert.TableToken())) return false;
  // Two unqualified names skip this test; once either side names a database, the tokens must
  // match.
  if ((earlier->DatabaseToken() || insert.DatabaseToken()) &&
      !TokensEqual(earlier->DatabaseToken(), insert.DatabaseToken()))
    return false;
  if (!earlier->Values()->IsAllConstant() || !insert.Values()->IsAllConstant()) return false;
  // Rows hold their values by position, so joining rows written for (b, a) to an INSERT for (a, b)
  // would swap the columns.
  if (!krSqlNodesEqual(earlier->ColumnNames(), insert.ColumnNames())) return false;
  earlier->Values()->TakeRowsFrom(*insert.Values());
  // ScriptStatementBuilt reads this when it finds no node for the statement, and ties the
  // statement's span to the earlier INSERT.
  mergedInto_ = earlier;
  return true;
}

bool TkrSQLParser::Values() {
  TBuild<TkrSqlValueListList> v(this);
  auto row = [&] {
    if (!Row()) return false;
    // Each row comes off the built stack before the next one is read, which keeps the rows in text
    // order.
    if (Building()) v->Add(krSqlBuiltPart(v.Take<TkrSqlValueList>(), "row"));
    return true;
  };
  if (!Seq(kSymVALUES, List(row, kSymComma))()) return false;
  if (Building()) v.Finish();
  return true;
}

// The row (1, NULL, DEFAULT) gives three items: one with an expression, one with neither
// expression nor flag, and one marked as default.
bool TkrSQLParser::Row() {
  TBuild<TkrSqlValueList> r(this);
  auto value = [&] {
    if (!RowValue()) return false;
    if (Building()) r->Add(krSqlBuiltPart(r.Take<TkrSqlValueItem>(), "row value"));
    return true;
  };
  if (!Seq(kSymLParen, List(value, kSymComma), kSymRParen)()) return false;
  if (Building()) r.Finish();
  return true;
}

// NULL is an item without expression.
bool TkrSQLParser::RowValue() {
  TBuild<TkrSqlValueItem> item(this);
  auto expression = [&] {
    if (!ValueExpression()) return false;
    if (Building())
      item->SetExpression(krSqlBuiltPart(item.Take<TkrSqlSimpleExpression>(), "value"));
    return true;
  };
  if (!Alt(Seq(kSymDEFAULT, OnBuild([&] { item->SetIsDefault(true); })), kSymNULL, expression)())
    return false;
  if (Building()) item.Finish();
  return true;
}

// The table reference and the condition of UPDATE and DELETE go to the statement.
namespace {

// The closure holds references to the parser and the guard, so it must run while both live, as it
// does inside the caller's Seq. In pass 1 it only recognizes; in pass 2 it also moves the node
// from the built stack into the statement.
template <class TBuilder>
auto TargetOf(TkrSQLParser& parser, TBuilder& s) {
  return [&parser, &s] {
    if (!parser.TableReference()) return false;
    if (parser.Building())
      s->SetTarget(krSqlBuiltPart(s.template Take<TkrSqlTableRef>(), "table reference"));
    return true;
  };
}

// Used inside an optional WHERE, so SetWhere is not called for a statement without one.
template <class TBuilder>
auto WhereOf(TkrSQLParser& parser, TBuilder& s) {
  return [&parser, &s] {
    if (!parser.Condition()) return false;
    if (parser.Building())
      s->SetWhere(krSqlBuiltPart(s.template Take<TkrSqlCondExp>(), "condition"));
    return true;
  };
}

// A value expression handed to the statement as its next argument.
template <class TBuilder>
auto ArgumentOf(TkrSQLParser& parser, TBuilder& s) {
  // LOGMESSAGE, CALL, the routine call and SIGNAL share this step. Taking each argument right
  // after it is built keeps the arguments in text order.
  return [&parser, &s] {
    if (!parser.ValueExpression()) return false;
    if (parser.Building())
      s->AddArgument(krSqlBuiltPart(s.template Take<TkrSqlSimpleExpression>(), "argument"));
    return true;
  };
}

}  // namespace

// UPDATE t SET a = 1, b = 2 WHERE c = 3 takes the target, then two items, then the condition, each
// off the built stack before the next part is built.
bool TkrSQLParser::Update() {
  TBuild<TkrSqlUPDATE> s(this);
  auto item = [&] {
    if (!UpdateItem()) return false;
    if (Building()) s->Items().Add(krSqlBuiltPart(s.Take<TkrSqlUpdateItem>(), "update item"));
    return true;
  };
  if (!Seq(kSymUPDATE, TargetOf(*this, s), kSymSET, List(item, kSymComma),
           Opt(Seq(kSymWHERE, WhereOf(*this, s))))())
    return false;
  if (Building()) s.Finish();
  return true;
}

// A qualified column keeps only its own name.
bool TkrSQLParser::UpdateItem() {
  TBuild<TkrSqlUpdateItem> item(this);
  const TToken *qualifier = nullptr, *column = nullptr;
  auto name = [&] { return krSqlQualifiedName(*this, qualifier, column); };
  auto value = [&] {
    if (!ValueExpression()) return false;
    if (Building()) item->SetValue(krSqlBuiltPart(item.Take<TkrSqlSimpleExpression>(), "value"));
    return true;
  };
  // The name step fills column and the next step reads it, so these two must keep their order.
  // With t.a = NULL the qualifier t is dropped and the item gets neither a value nor the default
  // flag.
  if (!Seq(name, OnBuild([&] { item->SetColumnToken(column); }), kSymEqual,
           Alt(kSymNULL, value, Seq(kSymDEFAULT, OnBuild([&] { item->SetIsDefault(true); }))))())
    return false;
  if (Building()) item.Finish();
  return true;
}

bool TkrSQLParser::Delete() {
  TBuild<TkrSqlDELETE> s(this);
  if (!Seq(kSymDELETE, kSymFROM, TargetOf(*this, s), Opt(Seq(kSymWHERE, WhereOf(*this, s))))())
    return false;
  if (Building()) s.Finish();
  return true;
}

bool TkrSQLParser::LogMessage() {
  TBuild<TkrSqlLogStatement> s(this);
  if (!Seq(kSymLOGMESSAGE, kSymLParen, OptList(ArgumentOf(*this, s), kSymComma), kSymRParen)())
    return false;
  if (Building()) s.Finish();
  return true;
}

// LastToken is read directly after each ObjectName, because the next token taken replaces it.
bool TkrSQLParser::Assert() {
  TBuild<TkrSqlAssertion> s(this);
  if (!Seq(kSymASSERT, kSymTABLE, &P::ObjectName,
           OnBuild([&] { s->SetFirstTableToken(LastToken()); }), kSymEqual, kSymTABLE,
           &P::ObjectName, OnBuild([&] { s->SetSecondTableToken(LastToken()); }),
           Opt(Seq(kSymIGNORE, kSymORDER, OnBuild([&] { s->SetIgnoreOrder(true); }))))())
    return false;
  if (Building()) s.Finish();
  return true;
}

bool TkrSQLParser::Call() {
  TBuild<TkrSqlExecStatement> s(this);
  // Only the dot tells whether the first name is the database or the routine, so both tokens wait
  // here until the call is read: CALL p(1) sets name p, CALL d.p(1) sets database d and name p.
  const TToken* first = nullptr;
  const TToken* second = nullptr;
  if (!Seq(kSymCALL, &P::ObjectName, OnBuild([&] { first = LastToken(); }),
           Opt(Seq(kSymDot, &P::ObjectName, OnBuild([&] { second = LastToken(); }))), kSymLParen,
           OptList(ArgumentOf(*this, s), kSymComma), kSymRParen)())
    return false;
  if (Building()) {
    if (second) s->SetDatabaseToken(first);
    s->SetNameToken(second ? second : first);
    s.Finish();
  }
  return true;
}

// The function-call form: a stored function returning a cursor, run for its cursor.
bool TkrSQLParser::RoutineCall() {
  // Builds the same node class as CALL, told apart by the function-call flag; the name here cannot
  // be qualified.
  TBuild<TkrSqlExecStatement> s(this);
  if (!Seq(&P::ObjectName, OnBuild([&] { s->SetNameToken(LastToken()); }), kSymLParen,
           OptList(ArgumentOf(*this, s), kSymComma), kSymRParen)())
    return false;
  if (Building()) {
    s->SetFunctionCall(true);
    s.Finish();
  }
  return true;
}

// SERIALIZABLE is the default and sets nothing.
bool TkrSQLParser::StartTransaction() {
  TBuild<TkrSqlBeginTransaction> s(this);
  if (!Seq(kSymSTART, kSymTRANSACTION,
           Opt(Alt(kSymSERIALIZABLE, Seq(kSymSNAPSHOT, OnBuild([&] { s->SetSnapshot(true); })))))())
    return false;
  if (Building()) s.Finish();
  return true;
}

// WORK leaves no trace in the node, so COMMIT and COMMIT WORK build the same statement.
bool TkrSQLParser::Commit() {
  TBuild<TkrSqlCommitTransaction> s(this);
  if (!Seq(kSymCOMMIT, Opt(kSymWORK))()) return false;
  if (Building()) s.Finish();
  return true;
}

bool TkrSQLParser::Rollback() {
  TBuild<TkrSqlRollbackTransaction> s(this);
  if (!Seq(kSymROLLBACK, Opt(kSymWORK))()) return false;
  if (Building()) s.Finish();
  return true;
}

bool TkrSQLParser::Try() {
  TBuild<TkrSqlTRY> t(this);
  auto block = [&] {
    if (!StatementList()) return false;
    if (Building()) t->SetBlock(krSqlBuiltPart(t.Take<TkrSqlStatementBlock>(), "statements"));
    return true;
  };
  // The TRY is the parent of every handler's condition and statements.
  auto handler = [&] {
    // Catch has no guard of its own, so its parts stay on the built stack above this guard's
    // height: the condition first, then the statements if there are any.
    if (!Catch()) return false;
    if (Building()) {
      rtl::Owned<TkrSqlStatementBlock> statements;
      // The newest part must come off first, so the statements go before the condition. Without
      // statements the condition is on top and the block stays null. The count is checked because
      // a top node below this guard's height belongs to an enclosing production.
      if (t.LeftCount() > 0 && TopBuilt()->Is<TkrSqlStatementBlock>())
        statements = t.Take<TkrSqlStatementBlock>();
      auto c = krSqlOwnedAs<TkrSqlCatchBlock>(TkrSqlCatchBlock::StaticClassInfo()->Create(t.get()));
      c->SetCondition(krSqlBuiltPart(t.Take<TkrSqlCondExp>(), "condition"));
      c->SetBlock(std::move(statements));
      t->AddCatch(std::move(c));
    }
    return true;
  };
  // At least one CATCH is required, and a single END closes the whole statement rather than each
  // handler.
  if (!Seq(kSymTRY, block, RepeatOne(handler), kSymEND)()) return false;
  if (Building()) t.Finish();
  return true;
}

bool TkrSQLParser::Catch() {
  return Seq(kSymCATCH, &P::Condition, Opt(&P::StatementList))();
}

bool TkrSQLParser::Signal() {
  TBuild<TkrSqlTHROW> s(this);
  if (!Seq(kSymSIGNAL, ArgumentOf(*this, s))()) return false;
  if (Building()) s.Finish();
  return true;
}

// Without a list every password goes; a plain list replaces them all.
bool TkrSQLParser::SetPasswords() {
  TBuild<TkrSqlSetPasswords> s(this);
  // The code m is copied because the step runs after mode has returned; s is held by reference and
  // outlives the step.
  auto mode = [&](uint8_t m) { return OnBuild([&s, m] { s->SetMode(m); }); };
  auto password = Seq(kSymString, OnBuild([&] { s->AddPassword(LastToken()); }));
  // Mode 0 is set first and a list overrides it: 1 for ADD, 2 for REMOVE, 3 for a plain list.
  // mode(3) succeeds without reading a token, so it must stay the last alternative. SET PASSWORDS
  // ADD 'x', 'y' ends with mode 1 and two passwords.
  if (!Seq(kSymSET, kSymPASSWORDS, mode(0),
           Opt(Seq(Alt(Seq(kSymADD, mode(1)), Seq(kSymREMOVE, mode(2)), mode(3)),
                   List(password, kSymComma))))())
    return false;
  if (Building()) s.Finish();
  return true;
}

}  // namespace kr
