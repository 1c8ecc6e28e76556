// Stored routines, triggers, views and assemblies, the routine characteristics and bodies, and
// the procedural statements (BEGIN ... END, DECLARE, SET, IF, WHILE, REPEAT, RETURN, LEAVE,
// ITERATE).
#include "engine/sql/parser/krsqlParser.h"

namespace kr {

namespace {
using P = TkrSQLParser;
}  // namespace

bool TkrSQLParser::Create() {
  const int32_t keyword = TokenIndex();
  if (!Seq(kSymCREATE,
           Alt(&P::CreateFunction, &P::CreateIndex, &P::CreateProcedure, &P::CreateTable,
               &P::CreateTrigger, &P::CreateView, &P::CreateAssembly))())
    return false;
  BeginStatementAt(keyword);
  return true;
}

bool TkrSQLParser::CreateFunction() {
  return Seq(kSymFUNCTION, &P::ObjectName, &P::QualifierSuffix, kSymLParen,
             OptList(&P::FunctionParameter, kSymComma), kSymRParen, kSymRETURNS,
             Alt(&P::DataType, kSymTABLE), &P::RoutineCharacteristics,
             Opt(Seq(kSymDESCRIPTION, kSymString)), Opt(kSymAS),
             Alt(&P::CompoundStatement, Seq(kSymRETURN, Alt(&P::ReturnedSelect, &P::Condition)),
                 Seq(kSymEXTERNAL, &P::ExternalName)))();
}

bool TkrSQLParser::FunctionParameter() {
  return Seq(&P::ObjectName, Opt(kSymAS), &P::DataType)();
}

bool TkrSQLParser::ReturnedSelect() {
  // Tried before a condition: RETURN (SELECT ...) returns the query itself.
  return Alt(Seq(kSymLParen, &P::ReturnedSelect, kSymRParen), &P::SelectQuery)();
}

bool TkrSQLParser::RoutineCharacteristics() {
  return Repeat(Alt(Seq(kSymLANGUAGE, Alt(kSymSQL, kSymCLR)), Seq(Opt(kSymNOT), kSymDETERMINISTIC),
                    Seq(kSymNO, kSymSQL), Seq(kSymCONTAINS, kSymSQL),
                    Seq(kSymREADS, kSymSQL, kSymDATA), Seq(kSymMODIFIES, kSymSQL, kSymDATA),
                    Seq(kSymRETURNS, kSymNULL, kSymON, kSymNULL, kSymINPUT),
                    Seq(kSymCALLED, kSymON, kSymNULL, kSymINPUT)))();
}

bool TkrSQLParser::ExternalName() {
  return Opt(Seq(kSymNAME, &P::ObjectName,
                 Opt(Seq(kSymDot, &P::ObjectName, Opt(Seq(kSymDot, &P::ObjectName))))))();
}

bool TkrSQLParser::CreateProcedure() {
  return Seq(kSymPROCEDURE, &P::ObjectName, &P::QualifierSuffix, kSymLParen,
             OptList(&P::ProcedureParameter, kSymComma), kSymRParen, &P::RoutineCharacteristics,
             Opt(Seq(kSymDESCRIPTION, kSymString)), Opt(kSymAS),
             Alt(&P::RoutineBody, Seq(kSymEXTERNAL, &P::ExternalName)))();
}

bool TkrSQLParser::ProcedureParameter() {
  return Seq(Opt(Alt(kSymIN, kSymOUT, kSymINOUT)), &P::ObjectName, &P::DataType)();
}

bool TkrSQLParser::CreateTrigger() {
  return Seq(kSymTRIGGER, &P::ObjectName, &P::QualifierSuffix, Alt(kSymBEFORE, kSymAFTER),
             List(&P::TriggerEvent, kSymComma), kSymON, &P::ObjectName,
             Opt(Seq(kSymREFERENCING, RepeatOne(&P::Referencing))),
             Opt(Seq(kSymDESCRIPTION, kSymString)), Opt(kSymAS),
             Opt(Seq(kSymFOR, kSymEACH, kSymROW)),
             Opt(Seq(kSymWHEN, kSymLParen, &P::Condition, kSymRParen)), &P::RoutineBody)();
}

bool TkrSQLParser::TriggerEvent() {
  return Alt(kSymINSERT, Seq(kSymUPDATE, Opt(Seq(kSymOF, &P::NameList))), kSymDELETE)();
}

bool TkrSQLParser::Referencing() {
  return Seq(Alt(kSymOLD, kSymNEW), Opt(kSymROW), Opt(kSymAS), &P::ObjectName)();
}

bool TkrSQLParser::CreateAssembly() {
  return Seq(kSymASSEMBLY, &P::ObjectName, Opt(Seq(kSymAUTHORIZATION, &P::ObjectName)), kSymFROM,
             kSymString)();
}

bool TkrSQLParser::RoutineBody() {
  return Alt(&P::CompoundStatement, &P::Statement)();
}

bool TkrSQLParser::CompoundStatement() {
  return Seq(kSymBEGIN, Opt(Seq(Opt(kSymNOT), kSymATOMIC)), &P::StatementList, kSymEND)();
}

bool TkrSQLParser::StatementList() {
  // Every statement of the list ends with ";", the last one included.
  return Seq(List(&P::Statement, kSymSemicolon), kSymSemicolon)();
}

bool TkrSQLParser::Declare() {
  // Plain names only: a quoted name cannot be declared.
  return Seq(kSymDECLARE, List(&P::Name, kSymComma), &P::DataType,
             Opt(Seq(kSymDEFAULT, &P::DefaultValue)))();
}

bool TkrSQLParser::Assignment() {
  return Seq(kSymSET, &P::ObjectName, &P::QualifierSuffix, kSymEqual,
             Alt(kSymNULL, kSymDEFAULT, &P::Condition))();
}

bool TkrSQLParser::If() {
  return Seq(kSymIF, &P::Condition, kSymTHEN, &P::StatementList,
             Repeat(Seq(kSymELSEIF, &P::Condition, kSymTHEN, &P::StatementList)),
             Opt(Seq(kSymELSE, &P::StatementList)), kSymEND, kSymIF)();
}

bool TkrSQLParser::While() {
  return Seq(kSymWHILE, &P::Condition, kSymDO, &P::StatementList, kSymEND, kSymWHILE)();
}

bool TkrSQLParser::Repeat() {
  return Seq(kSymREPEAT, &P::StatementList, kSymUNTIL, &P::Condition, kSymEND, kSymREPEAT)();
}

bool TkrSQLParser::Return() {
  // A condition is tried first, so RETURN (SELECT ...) returns a scalar sub-query value.
  return Seq(kSymRETURN, Opt(Alt(&P::Condition, &P::ReturnedQuery)))();
}

bool TkrSQLParser::ReturnedQuery() {
  return Alt(Seq(kSymLParen, &P::ReturnedQuery, kSymRParen), &P::QueryExpression)();
}

bool TkrSQLParser::Leave() {
  return Expect(kSymLEAVE);
}

bool TkrSQLParser::Iterate() {
  return Expect(kSymITERATE);
}

}  // namespace kr
