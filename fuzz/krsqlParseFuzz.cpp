// Fuzzes the SQL road over any UTF-16 text: the input's bytes are the text's characters in
// little-endian pairs, after a first byte whose low bit wraps the text as a filter condition.
// Every text either parses or fails with one of the road's three messages; anything else
// (another exception, a crash, a hang) is a finding. Tokenized with its layout kept, a text's
// tokens also cover it without a gap up to the end token.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "engine/sql/parser/krsqlParse.h"
#include "engine/sql/parser/krsqlTokenizer.h"
#include "engine/sql/sqlUnits.h"
#include "platform/rtl/System.h"
#include "platform/rtl/Units.h"

namespace {

using namespace kr;

bool RoadMessage(const std::string& m) {
  return m == "Invalid token: error at line 1 pos 1" ||
         m.starts_with("Invalid token: error at line ") ||
         (m.starts_with("Syntax error at line ") && m.ends_with(" expected"));
}

void CheckLayout(const std::u16string& text) {
  std::unique_ptr<TTokenList> list;
  if (!TkrSQLTokenizer().Tokenize(text.data(), text.size(), true, list)) return;
  const char16_t* at = text.data();
  for (std::int32_t i = 0; i + 1 < list->Count(); ++i) {
    if (list->TokenStart(i) != at || list->TokenEnd(i) <= at) std::abort();
    at = list->TokenEnd(i);
  }
  if (list->Symbol(list->Count() - 1) != kSymEof) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  rtl::InitializeUnits(SqlUnits());
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const bool condition = data[0] & 1;
  std::u16string text;
  for (size_t i = 1; i + 1 < size; i += 2) text += char16_t(data[i] | (data[i + 1] << 8));
  CheckLayout(text);
  try {
    if (condition)
      krSqlParseCondition(text);
    else
      krSqlParse(text);
  } catch (const rtl::Exception& e) {
    if (!RoadMessage(e.Message())) std::abort();
  }
  return 0;
}
