// The grammar of value expressions: arithmetic and concatenation, factors, column references
// and routine calls, parameters, aggregates and the built-in functions.
#include "engine/sql/parser/krsqlParser.h"

namespace kr {

namespace {

using P = TkrSQLParser;

}  // namespace

// term { ( "+" | "-" | "||" ) term }: one level, no precedence among the three
bool TkrSQLParser::ValueExpression() {
  return List(&P::Term, Alt(kSymPlus, kSymMinus, kSymConcat))();
}

// factor { ( "*" | "/" ) factor }
bool TkrSQLParser::Term() {
  return List(&P::Factor, Alt(kSymStar, kSymSlash))();
}

// [ "-" ] ( literal | column or call | special function | aggregate | parenthesized | "?" |
// ":" object name )
bool TkrSQLParser::Factor() {
  return Seq(Opt(kSymMinus),
             Alt(&P::Literal, &P::ColumnOrCall, &P::SpecialFunction, &P::Aggregate,
                 &P::Parenthesized, kSymQuestion, Seq(kSymColon, &P::ObjectName)))();
}

// object name [ "." ( object name qualifier suffix | "*" ) ]
// [ "(" [ value expression { "," value expression } ] ")" ]
bool TkrSQLParser::ColumnOrCall() {
  return Seq(&P::ObjectName,
             Opt(Seq(kSymDot, Alt(Seq(&P::ObjectName, &P::QualifierSuffix), kSymStar))),
             Opt(Seq(kSymLParen, OptList(&P::ValueExpression, kSymComma), kSymRParen)))();
}

// "(" ( condition | query specification ) ")": a condition first, so a parenthesized value
// is a condition
bool TkrSQLParser::Parenthesized() {
  return Seq(kSymLParen, Alt(&P::Condition, &P::QuerySpecification), kSymRParen)();
}

// Kinds COUNT, MIN, MAX, SUM, AVG, MED, STD, LIST in this order.
bool TkrSQLParser::Aggregate() {
  auto quantifier = Opt(Alt(kSymALL, kSymDISTINCT));
  return Alt(
      Seq(kSymCOUNT, kSymLParen, Alt(kSymStar, Seq(quantifier, &P::ValueExpression)), kSymRParen),
      Seq(Alt(kSymMIN, kSymMAX, kSymSUM, kSymAVG, kSymMED, kSymSTD, kSymLIST), kSymLParen,
          quantifier, &P::ValueExpression, kSymRParen))();
}

// One alternative per leading keyword.
bool TkrSQLParser::SpecialFunction() {
  constexpr auto VE = &P::ValueExpression;
  auto units = Opt(&P::LengthUnits);
  return Alt(
      Seq(kSymCASE, &P::CaseBody),
      Seq(kSymCAST, kSymLParen, Alt(kSymNULL, VE), kSymAS, &P::DataType, kSymRParen),
      Seq(Alt(kSymCHARACTER_LENGTH, kSymCHAR_LENGTH), kSymLParen, VE, units, kSymRParen),
      Seq(kSymOCTET_LENGTH, kSymLParen, VE, kSymRParen),
      Seq(kSymCOALESCE, kSymLParen, List(VE, kSymComma), kSymRParen),
      Seq(kSymEXTRACT, kSymLParen, &P::DateTimeField, kSymFROM, VE, kSymRParen),
      Seq(kSymNULLIF, kSymLParen, VE, kSymComma, VE, kSymRParen),
      Seq(kSymPOSITION, kSymLParen, VE, kSymIN, VE, units, kSymRParen),
      Seq(kSymSUBSTRING, kSymLParen, VE, kSymFROM, VE, Opt(Seq(kSymFOR, VE)), units, kSymRParen),
      kSymSYSTEM_ROWHash,
      Seq(kSymTRIM, kSymLParen, Opt(Alt(kSymLEADING, kSymTRAILING, kSymBOTH)), Opt(VE),
          Opt(Seq(kSymFROM, VE)), kSymRParen))();
}

// "USING" ( "CHARACTERS" | "OCTETS" )
bool TkrSQLParser::LengthUnits() {
  return Seq(kSymUSING, Alt(kSymCHARACTERS, kSymOCTETS))();
}

// ( value expression simple when { simple when } | searched when { searched when } )
// [ "ELSE" result ] "END": the simple form first
bool TkrSQLParser::CaseBody() {
  return Seq(Alt(Seq(&P::ValueExpression, RepeatOne(&P::SimpleWhen)), RepeatOne(&P::SearchedWhen)),
             Opt(Seq(kSymELSE, &P::Result)), kSymEND)();
}

bool TkrSQLParser::SimpleWhen() {
  return Seq(kSymWHEN, &P::ValueExpression, kSymTHEN, &P::Result)();
}

bool TkrSQLParser::SearchedWhen() {
  return Seq(kSymWHEN, &P::Condition, kSymTHEN, &P::Result)();
}

// "NULL" | value expression: a NULL result is taken for good, so THEN NULL || x is refused
bool TkrSQLParser::Result() {
  return Alt(kSymNULL, &P::ValueExpression)();
}

}  // namespace kr
