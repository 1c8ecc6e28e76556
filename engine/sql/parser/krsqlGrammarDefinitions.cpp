// Data definition: CREATE TABLE with its column definitions, table constraints and storage
// options, CREATE INDEX, every DROP form and ALTER TABLE.
#include "engine/sql/parser/krsqlParser.h"

namespace kr {

namespace {
using P = TkrSQLParser;
}  // namespace

bool TkrSQLParser::CreateTable() {
  return Seq(Opt(Seq(Alt(kSymGLOBAL, kSymLOCAL), kSymTEMPORARY)), kSymTABLE, &P::ObjectName,
             &P::QualifierSuffix,
             Alt(&P::TableDefinition,
                 Seq(Opt(Seq(kSymLParen, &P::NameList, kSymRParen)), kSymAS, kSymLParen,
                     &P::SelectQuery, kSymRParen, kSymWITH, Opt(kSymNO), kSymDATA)))();
}

bool TkrSQLParser::TableDefinition() {
  // A storage size: its one-word keyword, or its first word with SIZE optional, then the size.
  const auto size = [this](TkrSqlSymbol oneWord, TkrSqlSymbol firstWord) {
    return Seq(Alt(oneWord, Seq(firstWord, Opt(kSymSIZE))), kSymInteger);
  };
  return Seq(Opt(Seq(kSymDESCRIPTION, kSymString)), Opt(size(kSymBLOCKSIZE, kSymBLOCK)),
             Opt(size(kSymINITIALSIZE, kSymINITIAL)), Opt(size(kSymGROWSIZE, kSymGROW)),
             Opt(Seq(kSymSTORAGE, Opt(kSymENGINE), kSymString)),
             Opt(Seq(kSymENCRYPTION, Opt(kSymENGINE), kSymString,
                     Opt(Seq(kSymENCRYPT, kSymWITH, kSymString)))),
             Opt(Seq(kSymDEFAULT, &P::CharacterSet)),
             Opt(Seq(kSymDEFAULT, Alt(Seq(kSymCOLLATION, kSymString), Seq(kSymLOCALE, kSymInteger)),
                     &P::CompareFlags)),
             kSymLParen, List(&P::TableElement, kSymComma), kSymRParen)();
}

bool TkrSQLParser::TableElement() {
  return Alt(&P::ColumnDefinition, &P::TableConstraint,
             Seq(kSymLIKE, &P::ObjectName, &P::QualifierSuffix))();
}

bool TkrSQLParser::ColumnDefinition() {
  const auto constraintName = Opt(Seq(kSymCONSTRAINT, &P::ObjectName));
  return Seq(
      &P::ColumnName, &P::DataType, Opt(Seq(kSymDEFAULT, &P::DefaultValue)),
      Opt(Seq(kSymNOT, kSymNULL)),
      Repeat(Seq(constraintName, Alt(Seq(kSymPRIMARY, kSymKEY), kSymUNIQUE,
                                     Seq(kSymCHECK, kSymLParen, &P::Condition, kSymRParen)))),
      Opt(Seq(constraintName, kSymREFERENCES, &P::ObjectName,
              Opt(Seq(kSymLParen, &P::ColumnName, kSymRParen)), Repeat(&P::ReferentialAction))),
      Opt(Seq(kSymDESCRIPTION, kSymString)))();
}

bool TkrSQLParser::ReferentialAction() {
  return Seq(kSymON, Alt(kSymUPDATE, kSymDELETE),
             Alt(kSymCASCADE, kSymRESTRICT, Seq(kSymSET, kSymNULL), Seq(kSymSET, kSymDEFAULT)))();
}

bool TkrSQLParser::TableConstraint() {
  return Seq(Opt(Seq(kSymCONSTRAINT, &P::ObjectName)),
             Alt(Seq(kSymPRIMARY, kSymKEY, &P::ColumnList), Seq(kSymUNIQUE, &P::ColumnList),
                 Seq(kSymFOREIGN, kSymKEY, &P::ColumnList, kSymREFERENCES, &P::ObjectName,
                     Opt(&P::ColumnList), Repeat(&P::ReferentialAction)),
                 Seq(kSymCHECK, kSymLParen, &P::Condition, kSymRParen)))();
}

bool TkrSQLParser::ColumnList() {
  return Seq(kSymLParen, List(&P::ColumnName, kSymComma), kSymRParen)();
}

bool TkrSQLParser::CreateIndex() {
  return Seq(Opt(Alt(kSymUNIQUE, kSymPRIMARY)), kSymINDEX, &P::ObjectName, kSymON, &P::ObjectName,
             &P::QualifierSuffix, kSymLParen, List(&P::IndexColumn, kSymComma), kSymRParen)();
}

bool TkrSQLParser::IndexColumn() {
  return Seq(&P::ColumnName, &P::OrderingOptions)();
}

bool TkrSQLParser::Drop() {
  // DROP INDEX names the table first: t.i, or d.t.i with the database.
  return Seq(
      kSymDROP,
      Alt(Seq(kSymTABLE, &P::IfExists, &P::ObjectName, &P::QualifierSuffix, Opt(kSymRESTRICT)),
          Seq(kSymINDEX, &P::IfExists, &P::ObjectName, kSymDot, &P::ObjectName,
              &P::QualifierSuffix),
          &P::DropRoutine, Seq(kSymTRIGGER, &P::IfExists, &P::ObjectName, &P::QualifierSuffix),
          Seq(kSymVIEW, &P::IfExists, &P::ObjectName, &P::QualifierSuffix, Opt(kSymRESTRICT)),
          Seq(kSymASSEMBLY, &P::IfExists, &P::ObjectName)))();
}

bool TkrSQLParser::IfExists() {
  return Opt(Seq(kSymIF, kSymEXISTS))();
}

bool TkrSQLParser::DropRoutine() {
  return Seq(Alt(kSymROUTINE, kSymPROCEDURE, kSymFUNCTION), &P::IfExists, &P::ObjectName,
             &P::QualifierSuffix, Opt(kSymRESTRICT), Opt(kSymNORESTRICT))();
}

bool TkrSQLParser::Alter() {
  return Seq(kSymALTER, kSymTABLE, &P::ObjectName, &P::QualifierSuffix, &P::AlterAction)();
}

bool TkrSQLParser::AlterAction() {
  // Renaming a table or a column and changing a column's type need a loss action.
  return Alt(Seq(kSymADD, Opt(kSymCOLUMN), &P::ColumnDefinition), Seq(kSymADD, &P::TableConstraint),
             Seq(kSymALTER, Opt(kSymCOLUMN), &P::ColumnName,
                 Alt(Seq(kSymSET, kSymDEFAULT, &P::DefaultValue), Seq(kSymDROP, kSymDEFAULT),
                     Seq(kSymDROP, kSymCONSTRAINT, kSymNOT, kSymNULL),
                     Seq(kSymADD, kSymCONSTRAINT, kSymNOT, kSymNULL),
                     Seq(kSymSET, kSymDESCRIPTION, kSymString),
                     Seq(kSymCAST, Opt(kSymAS), &P::DataType, &P::LossAction),
                     Seq(kSymRENAME, Opt(kSymTO), &P::ObjectName, &P::LossAction))),
             Seq(kSymDROP, Opt(Seq(kSymCOLUMN, &P::IfExists)), &P::ColumnName, Opt(kSymRESTRICT)),
             Seq(kSymDROP, kSymCONSTRAINT, &P::IfExists, &P::ObjectName, Opt(kSymRESTRICT)),
             Seq(kSymSET, kSymDESCRIPTION, kSymString),
             Seq(kSymRENAME, Opt(kSymTO), &P::ObjectName, &P::LossAction))();
}

bool TkrSQLParser::LossAction() {
  return Alt(kSymIGNORE, kSymRESTRICT)();
}

}  // namespace kr
