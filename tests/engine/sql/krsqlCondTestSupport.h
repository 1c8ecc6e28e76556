// Search conditions for the condition tests: parsed under the expression fixture's statement,
// evaluated for their truth or their value over the supplied columns, with the session
// options a statement reads from its session.
#pragma once

#include <map>
#include <string>

#include "engine/sql/expressions/krsqlCond.h"
#include "engine/sql/framework/krsqlContext.h"
#include "tests/engine/sql/krsqlExprTestSupport.h"

namespace sqltest {

// Session options set by the test.
class TTestOptions final : public kr::TkrSqlOptionSource {
 public:
  std::map<std::string, std::string> values;
  bool GetOption(const std::string& name, std::string& value) override {
    auto it = values.find(name);
    if (it == values.end()) return false;
    value = it->second;
    return true;
  }
};

struct TCondFixture : TExprFixture {
  TTestOptions options;

  TCondFixture() { context.SetOptionSource(&options); }

  kr::TkrSqlCondExp& Cond(std::string_view text) {
    parsed.push_back(kr::krSqlParseSearchCondition(rtl::AnsiToWide(text), statement.get()));
    return *kr::krSqlNodeAs<kr::TkrSqlCondExp>(parsed.back().Node.get());
  }
  kr::TkrSqlTruth Truth(std::string_view text) { return Cond(text).EvaluateTruth(context); }
  rtl::Variant Value(std::string_view text) {
    rtl::Variant v;
    Cond(text).Evaluate(context, v);
    return v;
  }
  std::string CondError(std::string_view text) {
    return MessageOf([&] { Truth(text); });
  }
  // The condition simplified until nothing changes, as SQL text.
  std::string Simplified(std::string_view text) {
    kr::TkrSqlCondExp& c = Cond(text);
    for (int i = 0; i < 100 && c.Simplify(); ++i) {
    }
    return rtl::WideToAnsi(c.GetSqlText());
  }
};

// "T", "F" or "U".
inline const char* TruthName(kr::TkrSqlTruth t) {
  return t == kr::TkrSqlTruth::True ? "T" : t == kr::TkrSqlTruth::False ? "F" : "U";
}

// A Boolean column value of a truth: true, false or Null.
inline rtl::Variant TruthValue(char t) {
  return t == 'T' ? rtl::Variant(true) : t == 'F' ? rtl::Variant(false) : rtl::Null();
}

}  // namespace sqltest
