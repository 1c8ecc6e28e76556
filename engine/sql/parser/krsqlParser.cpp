#include "engine/sql/parser/krsqlParser.h"

#include "engine/sql/parser/krsqlSymbols.h"

namespace kr {

bool TkrSQLParser::Recognize() {
  return RunRecognize(&TkrSQLParser::Script);
}

void TkrSQLParser::Build() {
  RunBuild(&TkrSQLParser::Script);
}

std::u16string TkrSQLParser::SymbolName(int symbol) const {
  if (symbol < 0 || symbol >= kSqlSymbolCount) return {};
  return std::u16string(gkrSqlSymbolNames[symbol]);
}

bool TkrSQLParser::RecognizeAs(TProduction production) {
  return RunRecognize(Seq(production, kSymEof));
}

void TkrSQLParser::BuildAs(TProduction production) {
  RunBuild(Seq(production, kSymEof));
}

}  // namespace kr
