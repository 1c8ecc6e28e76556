/*
 * Feeds each non-empty line of a text file to the fixture's engine and prints the outcome without
 * comparing it to an expected one; a missing file simply yields no lines.
 */
#include <fstream>
#include <iostream>
#include "tests/engine/sql/krsqlSqlRunTestSupport.h"
namespace {
using namespace kr;
class OracleScratch : public sqltest::TSqlEngineFixture {};
TEST_F(OracleScratch, Run) {
  std::ifstream in("/tmp/scratch.sql");
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    // The mark is cut off before preparing: "P SELECT 1" prepares "SELECT 1".
    if (line.rfind("P ", 0) == 0) {
      TkrAbstractStatement* s = nullptr;
      database->StatementAlloc(s, 0);
      auto* st = dynamic_cast<TkrSqlStatement*>(s);
      rtl::TMemoryStream errors;
      std::cout << ">> prepare " << line << " -> "
                << st->Prepare(0, rtl::AnsiToWide(line.substr(2)), &errors) << std::endl;
      // Two runs of one prepared statement show whether the first leaves state that changes the
      // second.
      for (int k = 0; k < 2; ++k) {
        TkrAbstractCursor* cursor = nullptr;
        rtl::TMemoryStream reply;
        const int32_t code = st->Execute(cursor, 0, &reply);
        std::cout << "   exec " << code << " "
                  << (code ? std::string(static_cast<const char*>(reply.Memory()),
                                         size_t(reply.Size()))
                                 .substr(4, 150)
                           : "")
                  << std::endl;
        // Freed within its run, so no cursor outlives the statement.
        if (cursor) cursor->Free();
      }
      st->Free();
      continue;
    }
    auto r = Run(rtl::AnsiToWide(line));
    std::cout << ">> " << line << "\n   code=" << r.code << " " << r.message.substr(0, 200) << "\n";
    for (auto& row : r.rows) std::cout << "   " << row << "\n";
  }
}
}  // namespace
