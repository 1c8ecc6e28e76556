// Value expressions for the expression tests: a statement to parse them under, columns that
// the caller supplies through the context's callbacks, and routines found by name.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "engine/sql/expressions/krsqlExprNodes.h"
#include "engine/sql/expressions/krsqlFieldRef.h"
#include "engine/sql/framework/krsqlContext.h"
#include "engine/sql/framework/krsqlPSM.h"
#include "engine/sql/parser/krsqlParse.h"
#include "platform/rtl/SysUtils.h"
#include "tests/engine/sql/krsqlTestNodes.h"

namespace sqltest {

using kr::TkrFieldType;
using kr::TkrLocaleDescriptor;

// Columns handed out by the context's callbacks, as a check constraint's record fields are.
struct TSuppliedColumns {
  struct TColumn {
    std::string name;
    TkrFieldType type;
    rtl::Variant value;
    int32_t units = 0;
    int reads = 0;
  };
  std::vector<TColumn> columns;

  void Add(std::string name, TkrFieldType type, rtl::Variant value, int32_t units = 0) {
    columns.push_back({std::move(name), type, std::move(value), units, 0});
  }
  TColumn& operator[](std::string_view name) {
    for (TColumn& c : columns)
      if (rtl::SameText(c.name, name)) return c;
    throw std::out_of_range("no test column " + std::string(name));
  }

  static int32_t Resolve(void* self, const std::string& name, TkrFieldType& type, int32_t& units,
                         int32_t& decimals, TkrLocaleDescriptor*& locale) {
    auto& cols = static_cast<TSuppliedColumns*>(self)->columns;
    for (size_t i = 0; i < cols.size(); ++i)
      if (rtl::SameText(cols[i].name, name)) {
        type = cols[i].type;
        units = cols[i].units;
        decimals = 0;
        locale = nullptr;
        return static_cast<int32_t>(i);
      }
    return -1;
  }
  static void Value(void* self, int32_t index, rtl::Variant& value) {
    auto& c = static_cast<TSuppliedColumns*>(self)->columns.at(static_cast<size_t>(index));
    ++c.reads;
    value = c.value;
  }
};

// A routine of the tests: a fixed parameter count and result type, evaluated by a function.
class TTestRoutine : public kr::TkrSqlBuiltinFunc {
 public:
  TTestRoutine(int32_t params, TkrFieldType type,
               std::function<rtl::Variant(const std::vector<rtl::Variant>&)> body)
      : TkrSqlBuiltinFunc(nullptr), body_(std::move(body)) {
    parameterCount_ = params;
    resultType_ = type;
    resultUnits_ = 20;
  }
  void Evaluate(const kr::TkrSqlArgValues& arguments, kr::TkrSqlFieldRef*, kr::TkrSqlContext&,
                rtl::Variant& value) override {
    std::vector<rtl::Variant> values;
    for (const auto& a : arguments) values.push_back(a.value);
    value = body_(values);
  }

 private:
  std::function<rtl::Variant(const std::vector<rtl::Variant>&)> body_;
};

// The built-in routines of the tests: USER (no argument), ABS (one), and a stored procedure
// P1 (a statement node of its own per lookup, as a stored routine is loaded per call site).
// Installed as the routine finder while the fixture lives.
class TTestRoutines {
 public:
  TTestRoutines() {
    routines_["USER"] = rtl::MakeOwned<TTestRoutine>(
        0, kr::krtNullString, [](const auto&) { return rtl::Variant("SYSDBA"); });
    routines_["ABS"] = rtl::MakeOwned<TTestRoutine>(1, kr::krtInt64, [](const auto& a) {
      return a[0].IsNull() ? rtl::Null()
                           : rtl::Variant(static_cast<long long>(std::llabs(a[0].AsInt64())));
    });
    saved_ = kr::gkrSqlFindRoutine;
    current_ = this;
    kr::gkrSqlFindRoutine = [](kr::TkrSqlNode*, const std::string& name) -> kr::TkrSqlNode* {
      const std::string key = rtl::UpperCase(name);
      if (key == "P1") return rtl::Create<TTestStatement>(nullptr);
      auto it = current_->routines_.find(key);
      return it == current_->routines_.end() ? nullptr : it->second.get();
    };
  }
  ~TTestRoutines() {
    kr::gkrSqlFindRoutine = saved_;
    current_ = nullptr;
  }

 private:
  static inline TTestRoutines* current_ = nullptr;
  std::map<std::string, rtl::Owned<TTestRoutine>, std::less<>> routines_;
  kr::TkrSqlFindRoutineFn saved_ = nullptr;
};

// A statement to hang expressions under, a context with the supplied columns, and the
// routines.
struct TExprFixture {
  rtl::Owned<TTestStatement> statement{rtl::Create<TTestStatement>(nullptr)};
  kr::TkrSqlContext context{nullptr, 0};
  TSuppliedColumns columns;
  TTestRoutines routines;
  std::vector<kr::TkrSqlParsedExpression> parsed;

  TExprFixture() {
    context.SetColumnCallbacks(&TSuppliedColumns::Resolve, &TSuppliedColumns::Value, &columns,
                               &columns);
  }

  // The expression of Text, kept alive by the fixture.
  kr::TkrSqlSimpleExpression& Parse(std::string_view text) {
    parsed.push_back(kr::krSqlParseExpression(rtl::AnsiToWide(text), statement.get()));
    return *kr::krSqlNodeAs<kr::TkrSqlSimpleExpression>(parsed.back().Node.get());
  }
  // Typed first, then evaluated, as a statement binds and then runs it.
  rtl::Variant Eval(std::string_view text) {
    kr::TkrSqlSimpleExpression& e = Parse(text);
    e.GetDataType(context);
    rtl::Variant v;
    e.GetValue(context, v);
    return v;
  }
  std::string ErrorOf(std::string_view text) {
    return MessageOf([&] { Eval(text); });
  }
  TkrFieldType TypeOf(std::string_view text) { return Parse(text).GetDataType(context); }
};

// The round trips of a parsed tree: its SQL text parsed again (by Reparse, answering a T&) is
// equal and gives the same text; the tree read back from its stream and a copy are equal.
template <class T, class F>
void ExpectRoundTrips(T& first, F reparse, kr::TkrSqlNode* parent) {
  const std::string sql = rtl::WideToAnsi(first.GetSqlText());
  T& second = reparse(sql);
  EXPECT_TRUE(second.Equals(&first)) << sql;
  EXPECT_EQ(rtl::WideToAnsi(second.GetSqlText()), sql);
  kr::TkrSqlNodePtr loaded = kr::krSqlLoadTree(kr::krSqlSaveTree(first), parent);
  ASSERT_TRUE(loaded->template Is<T>());
  EXPECT_TRUE(loaded->Equals(&first));
  EXPECT_EQ(loaded->GetSqlText(), first.GetSqlText());
  kr::TkrSqlNodePtr copy = first.Clone(parent);
  EXPECT_TRUE(copy->Equals(&first));
  EXPECT_EQ(copy->GetSqlText(), first.GetSqlText());
}

// Every cut of a good stream is refused, and no damaged byte crashes the reader.
inline void ExpectDamagedStreamsRefused(const std::string& good, kr::TkrSqlNode* parent) {
  for (size_t n = 0; n < good.size(); ++n)
    EXPECT_NE(MessageOf([&] { kr::krSqlLoadTree(good.substr(0, n), parent); }), "(no exception)")
        << n;
  for (size_t i = 0; i < good.size(); ++i)
    for (uint8_t b : {uint8_t{0}, uint8_t{0x7F}, uint8_t{0xFF}}) {
      std::string bad = good;
      bad[i] = static_cast<char>(b);
      MessageOf([&] { kr::krSqlLoadTree(bad, parent); });
    }
}

// "Exception: " + the message of a plain exception.
inline std::string Plain(const std::string& message) {
  return "Exception: " + message;
}

}  // namespace sqltest
