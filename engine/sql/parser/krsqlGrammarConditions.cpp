// The grammar of search conditions: the OR, AND and NOT levels and the predicates.
#include "engine/sql/parser/krsqlParser.h"

namespace kr {

namespace {

using P = TkrSQLParser;

}  // namespace

// condition term { "OR" condition term }
bool TkrSQLParser::Condition() {
  return List(&P::ConditionTerm, kSymOR)();
}

// condition factor { "AND" condition factor }
bool TkrSQLParser::ConditionTerm() {
  return List(&P::ConditionFactor, kSymAND)();
}

// [ "NOT" ] predicate
bool TkrSQLParser::ConditionFactor() {
  return Seq(Opt(kSymNOT), &P::Predicate)();
}

// exists | unique | contains | value expression [ comparison | [ "NOT" ] between |
// [ "NOT" ] like | [ "NOT" ] in | match | is test ]: a value alone is a truth value
bool TkrSQLParser::Predicate() {
  return Alt(
      &P::Exists, &P::Unique, &P::Contains,
      Seq(&P::ValueExpression,
          Opt(Alt(&P::Comparison, Seq(Opt(kSymNOT), &P::Between), Seq(Opt(kSymNOT), &P::Like),
                  Seq(Opt(kSymNOT), &P::In), &P::Match, &P::IsTest))))();
}

// Operator codes 1 to 8 in this order ("%" and "%%" compare, they are not arithmetic).
bool TkrSQLParser::Comparison() {
  return Seq(Alt(kSymEqual, kSymLessEqual, kSymLess, kSymGreater, kSymGreaterEqual, kSymNotEqual,
                 kSymPercent, kSymPercent2),
             Alt(&P::QuantifiedSubquery, &P::ValueExpression))();
}

// ( "ALL" | "ANY" | "SOME" ) "(" query specification ")"
bool TkrSQLParser::QuantifiedSubquery() {
  return Seq(Alt(kSymALL, kSymANY, kSymSOME), kSymLParen, &P::QuerySpecification, kSymRParen)();
}

bool TkrSQLParser::Between() {
  return Seq(kSymBETWEEN, &P::ValueExpression, kSymAND, &P::ValueExpression)();
}

// "LIKE" value expression [ "ESCAPE" value expression ] [ "IGNORE" "CASE" ]
bool TkrSQLParser::Like() {
  return Seq(kSymLIKE, &P::ValueExpression, Opt(Seq(kSymESCAPE, &P::ValueExpression)),
             Opt(Seq(kSymIGNORE, kSymCASE)))();
}

// "IN" "(" ( query specification | value expression { "," value expression } ) ")"
bool TkrSQLParser::In() {
  return Seq(kSymIN, kSymLParen, Alt(&P::QuerySpecification, List(&P::ValueExpression, kSymComma)),
             kSymRParen)();
}

// "MATCH" [ "UNIQUE" ] [ "PARTIAL" | "FULL" | "SIMPLE" ] "(" query specification ")"
bool TkrSQLParser::Match() {
  return Seq(kSymMATCH, Opt(kSymUNIQUE), Opt(Alt(kSymPARTIAL, kSymFULL, kSymSIMPLE)), kSymLParen,
             &P::QuerySpecification, kSymRParen)();
}

// "IS" [ "NOT" ] ( "NULL" | "TRUE" | "FALSE" | "UNKNOWN" )
bool TkrSQLParser::IsTest() {
  return Seq(kSymIS, Opt(kSymNOT), Alt(kSymNULL, kSymTRUE, kSymFALSE, kSymUNKNOWN))();
}

bool TkrSQLParser::Exists() {
  return Seq(kSymEXISTS, kSymLParen, &P::QuerySpecification, kSymRParen)();
}

bool TkrSQLParser::Unique() {
  return Seq(kSymUNIQUE, kSymLParen, &P::QueryExpression, kSymRParen)();
}

// "CONTAINS" "(" object name "," search condition ")"
bool TkrSQLParser::Contains() {
  return Seq(kSymCONTAINS, kSymLParen, &P::ObjectName, kSymComma, &P::SearchCondition,
             kSymRParen)();
}

// [ search term { "OR" search term } ]
bool TkrSQLParser::SearchCondition() {
  return OptList(&P::SearchTerm, kSymOR)();
}

// [ search factor { "AND" search factor } ]: may be empty
bool TkrSQLParser::SearchTerm() {
  return OptList(&P::SearchFactor, kSymAND)();
}

// [ "NOT" ] value expression
bool TkrSQLParser::SearchFactor() {
  return Seq(Opt(kSymNOT), &P::ValueExpression)();
}

}  // namespace kr
