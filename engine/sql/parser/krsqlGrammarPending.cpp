// Stand-ins for productions that other grammar files will define. Each is removed when its
// own file defines the production.
#include "engine/sql/parser/krsqlParser.h"

namespace kr {

// A statement: for now a query expression.
bool TkrSQLParser::Statement() {
  return QueryExpression();
}

// A query expression: for now a query specification alone.
bool TkrSQLParser::QueryExpression() {
  return QuerySpecification();
}

// A query specification: for now SELECT ( "*" | value expression { "," value expression } )
// FROM object name [ WHERE condition ].
bool TkrSQLParser::QuerySpecification() {
  using P = TkrSQLParser;
  return Seq(kSymSELECT, Alt(kSymStar, List(&P::ValueExpression, kSymComma)), kSymFROM,
             &P::ObjectName, Opt(Seq(kSymWHERE, &P::Condition)))();
}

}  // namespace kr
