// Statements: the list of every statement form, data manipulation (INSERT, UPDATE, DELETE),
// transactions, ASSERT, SIGNAL, TRY ... CATCH, LOGMESSAGE, CALL, routine calls and SET PASSWORDS.
#include "engine/sql/parser/krsqlParser.h"
#include "engine/sql/statements/krsqlTransactions.h"

namespace kr {

namespace {
using P = TkrSQLParser;
}  // namespace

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

bool TkrSQLParser::Insert() {
  return Seq(kSymINSERT, kSymINTO, &P::ObjectName, &P::QualifierSuffix,
             Alt(Seq(kSymDEFAULT, kSymVALUES), Seq(Opt(Seq(kSymLParen, &P::NameList, kSymRParen)),
                                                   Alt(&P::Values, &P::QueryExpression))))();
}

bool TkrSQLParser::Values() {
  return Seq(kSymVALUES, List(&P::Row, kSymComma))();
}

bool TkrSQLParser::Row() {
  return Seq(kSymLParen, List(&P::RowValue, kSymComma), kSymRParen)();
}

bool TkrSQLParser::RowValue() {
  return Alt(kSymDEFAULT, kSymNULL, &P::ValueExpression)();
}

bool TkrSQLParser::Update() {
  return Seq(kSymUPDATE, &P::TableReference, kSymSET, List(&P::UpdateItem, kSymComma),
             Opt(Seq(kSymWHERE, &P::Condition)))();
}

bool TkrSQLParser::UpdateItem() {
  return Seq(&P::ObjectName, &P::QualifierSuffix, kSymEqual,
             Alt(kSymNULL, &P::ValueExpression, kSymDEFAULT))();
}

bool TkrSQLParser::Delete() {
  return Seq(kSymDELETE, kSymFROM, &P::TableReference, Opt(Seq(kSymWHERE, &P::Condition)))();
}

bool TkrSQLParser::LogMessage() {
  return Seq(kSymLOGMESSAGE, kSymLParen, OptList(&P::ValueExpression, kSymComma), kSymRParen)();
}

bool TkrSQLParser::Assert() {
  return Seq(kSymASSERT, kSymTABLE, &P::ObjectName, kSymEqual, kSymTABLE, &P::ObjectName,
             Opt(Seq(kSymIGNORE, kSymORDER)))();
}

bool TkrSQLParser::Call() {
  return Seq(kSymCALL, &P::ObjectName, &P::QualifierSuffix, kSymLParen,
             OptList(&P::ValueExpression, kSymComma), kSymRParen)();
}

bool TkrSQLParser::RoutineCall() {
  return Seq(&P::ObjectName, kSymLParen, OptList(&P::ValueExpression, kSymComma), kSymRParen)();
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
  return Seq(kSymTRY, &P::StatementList, RepeatOne(&P::Catch), kSymEND)();
}

bool TkrSQLParser::Catch() {
  return Seq(kSymCATCH, &P::Condition, Opt(&P::StatementList))();
}

bool TkrSQLParser::Signal() {
  return Seq(kSymSIGNAL, &P::ValueExpression)();
}

// Without a list every password goes; a plain list replaces them all.
bool TkrSQLParser::SetPasswords() {
  TBuild<TkrSqlSetPasswords> s(this);
  auto mode = [&](uint8_t m) { return OnBuild([&s, m] { s->SetMode(m); }); };
  auto password = Seq(kSymString, OnBuild([&] { s->AddPassword(LastToken()); }));
  if (!Seq(kSymSET, kSymPASSWORDS, mode(0),
           Opt(Seq(Alt(Seq(kSymADD, mode(1)), Seq(kSymREMOVE, mode(2)), mode(3)),
                   List(password, kSymComma))))())
    return false;
  if (Building()) s.Finish();
  return true;
}

}  // namespace kr
