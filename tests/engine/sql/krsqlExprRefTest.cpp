// References: what a name resolves to (a routine, a column, a supplied value, a variable), the
// messages of names that resolve to nothing usable, and the text of quoted and qualified names.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "engine/sql/expressions/krsqlFieldRef.h"
#include "engine/sql/framework/krsqlPSM.h"
#include "tests/engine/sql/krsqlExprTestSupport.h"

namespace {

using namespace kr;
using rtl::Variant;
using sqltest::Plain;
using sqltest::TExprFixture;

// A statement whose query has one table column, "tcol", and answers every other name with
// nothing; its field proxy stands for the column (the proxies themselves come later).
class TTableStatement : public sqltest::TTestStatement {
  KR_SQL_NODE_CLASS(TTableStatement, sqltest::TTestStatement)
 public:
  using TTestStatement::TTestStatement;
  TkrSqlFieldProxy* ResolveColumn(TkrSqlContext&, uint8_t, const std::string&,
                                  const std::string& fieldName, const std::string&, TkrSqlNode*,
                                  uint8_t, uint8_t&, bool) override {
    return rtl::SameText(fieldName, "tcol") || rtl::SameText(fieldName, "x")
               ? reinterpret_cast<TkrSqlFieldProxy*>(&marker_)
               : nullptr;
  }

 private:
  int marker_ = 0;
};

struct TRefFixture : TExprFixture {
  rtl::Owned<TTableStatement> table{rtl::Create<TTableStatement>(nullptr)};
  TkrSqlParmDef intVar, fixedVar;

  // With AbsVariable, a variable "abs" shares its name with the routine ABS.
  explicit TRefFixture(bool absVariable = false) {
    columns.Add("USER", krtNullString, Variant("field user"), 20);
    columns.Add("ABS", krtInt32, Variant(int32_t{-5}));
    columns.Add("x", krtInt32, Variant(int32_t{10}));
    columns.Add("tcol", krtInt32, Variant(int32_t{11}));
    intVar.name = "x";
    intVar.dataType = krtInt32;
    fixedVar.name = "v5";
    fixedVar.dataType = krtNullString;
    fixedVar.units = 5;
    fixedVar.decimals = 1;  // CHAR(5)
    rtl::TStringList names;
    names.AddObject("x", &intVar);
    names.AddObject("v5", &fixedVar);
    if (absVariable) names.AddObject("abs", &intVar);
    context.DeclareVariables(names);
    context.SetValue("x", Variant(int32_t{20}), nullptr);
    context.SetValue("v5", Variant("ab"), nullptr);
    if (absVariable) context.SetValue("abs", Variant(int32_t{30}), nullptr);
  }

  TkrSqlFieldRef& Ref(std::string_view text, TkrSqlNode* parent = nullptr) {
    parsed.push_back(
        krSqlParseExpression(rtl::AnsiToWide(text), parent ? parent : statement.get()));
    auto& e = *krSqlNodeAs<TkrSqlSimpleExpression>(parsed.back().Node.get());
    return *krSqlNodeAs<TkrSqlFacColumn>(e.SingleFactor())->FieldRef();
  }
};

const char* KindName(TkrSqlRefKind kind) {
  switch (kind) {
    case TkrSqlRefKind::Routine:
      return "routine";
    case TkrSqlRefKind::Column:
      return "column";
    case TkrSqlRefKind::Supplied:
      return "supplied";
    case TkrSqlRefKind::Variable:
      return "variable";
    default:
      return "unresolved";
  }
}

// A bare name is a routine unless a variable has the name, then a column of the query's
// tables, then a value the caller supplies, then a variable.
TEST(SqlExprRefTest, ResolutionOrder) {
  struct Case {
    const char* text;
    bool tableStatement;
    const char* kind;
    const char* value;  // null: not read
  } cases[] = {
      // A check text's record field named like a built-in routine: the routine, unless the
      // name is quoted or qualified.
      {"USER", false, "routine", "SYSDBA"},
      {"\"USER\"", false, "supplied", "field user"},
      {"t.USER", false, "supplied", "field user"},
      {"ABS(-3)", false, "routine", "3"},
      {"\"ABS\"", false, "supplied", "-5"},
      // A supplied value before a variable; a column of the query's tables before both.
      {"x", false, "supplied", "10"},
      {"x", true, "column", nullptr},
      {"tcol", true, "column", nullptr},
      {"v5", false, "variable", "ab   "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    TRefFixture f;
    TkrSqlFieldRef& ref = f.Ref(c.text, c.tableStatement ? f.table.get() : nullptr);
    ref.ResolveReference(f.context, true);
    EXPECT_STREQ(KindName(ref.Kind()), c.kind);
    if (c.value) {
      Variant v;
      ref.GetValue(f.context, v);
      EXPECT_EQ(v.AsString(), c.value);
    }
  }
}

TEST(SqlExprRefTest, NamesThatResolveToNothingUsable) {
  TRefFixture f;
  struct Case {
    const char* text;
    std::string message;
  } cases[] = {
      {"nosuch", Plain("Error in statement: Unable to resolve the identifier \"nosuch\" at line "
                       "1, pos 1")},
      {"q.nosuch", Plain("Error in statement: Unable to resolve the identifier \"q\".\"nosuch\" "
                         "at line 1, pos 3")},
      {"nosuch(1)", Plain("Unknown function:nosuch at line 1, pos 1")},
      {"ABS", Plain("Incorrect number of arguments between declaration and use:ABS at line 1, "
                    "pos 1")},
      {"USER(1)", Plain("Incorrect number of arguments between declaration and use:USER at line "
                        "1, pos 1")},
      {"P1", Plain("Stored procedures can not be called this way")},
  };
  for (const Case& c : cases) {
    TkrSqlFieldRef& ref = f.Ref(c.text);
    EXPECT_EQ(sqltest::MessageOf([&] { ref.ResolveReference(f.context, true); }), c.message)
        << c.text;
    // Unresolved, so asked again later.
    EXPECT_EQ(ref.Kind(), TkrSqlRefKind::Unresolved) << c.text;
  }
}

// A variable takes the place of a routine of its name, and a supplied value the variable's.
TEST(SqlExprRefTest, VariableNamedLikeARoutine) {
  TRefFixture f(true);
  TkrSqlFieldRef& bare = f.Ref("abs");
  bare.ResolveReference(f.context, true);
  EXPECT_EQ(bare.Kind(), TkrSqlRefKind::Supplied);
  f.columns["ABS"].name = "other";
  TkrSqlFieldRef& variable = f.Ref("abs");
  variable.ResolveReference(f.context, true);
  EXPECT_EQ(variable.Kind(), TkrSqlRefKind::Variable);
  Variant v;
  variable.GetValue(f.context, v);
  EXPECT_EQ(v.AsInteger(), 30);
  // A call of it is no call any more.
  TkrSqlFieldRef& call = f.Ref("abs(2)");
  EXPECT_EQ(sqltest::MessageOf([&] { call.ResolveReference(f.context, true); }),
            Plain("Unexpected argument: 2"));
}

TEST(SqlExprRefTest, QualifiedQuotedAndWildcardNames) {
  TRefFixture f;
  struct Case {
    const char* text;
    const char* database;
    const char* table;
    const char* field;
    bool wildcard;
    bool quoted;
    const char* sql;
  } cases[] = {
      {"c", "", "", "c", false, false, " c"},
      {"t.c", "", "t", "c", false, false, " t.c"},
      {"db.t.c", "db", "t", "c", false, false, " db.t.c"},
      {"t.*", "", "t", "", true, false, " t.*"},
      {"\"t\".\"c\"", "", "t", "c", false, true, " \"t\".\"c\""},
      {"\"my t\".c", "", "my t", "c", false, false, " \"my t\".c"},
      {"\"a b\"", "", "", "a b", false, true, " \"a b\""},
      {"f()", "", "", "f", false, false, " f"},
      {"f(1, g(x))", "", "", "f", false, false, " f(1, g(x))"},
      {"s.f(x)", "", "s", "f", false, false, " s.f(x)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    TkrSqlFieldRef& ref = f.Ref(c.text);
    EXPECT_EQ(ref.DatabaseName(), c.database);
    EXPECT_EQ(ref.TableName(), c.table);
    EXPECT_EQ(ref.FieldName(), c.field);
    EXPECT_EQ(ref.Wildcard(), c.wildcard);
    EXPECT_EQ(ref.IsQuoted(), c.quoted);
    EXPECT_EQ(rtl::WideToAnsi(ref.GetSqlText()), c.sql);
  }
  // f() and f are the same reference.
  EXPECT_TRUE(f.Ref("f()").Equals(&f.Ref("f")));
  EXPECT_FALSE(f.Ref("f(1)").Equals(&f.Ref("f")));
}

// A column named like a routine keeps its quotes in the text and in the stream: a check text
// made from the tree and parsed again, or a stored tree read again, still reads the column.
TEST(SqlExprRefTest, QuotedNameStaysAColumnThroughTextAndStream) {
  TRefFixture f;
  TkrSqlSimpleExpression& e = f.Parse("\"ABS\" + 1");
  const std::string text = rtl::WideToAnsi(e.GetSqlText());
  EXPECT_EQ(text, " \"ABS\" +  1");
  EXPECT_EQ(f.Eval(text).AsInt64(), -4);

  TkrSqlNodePtr loaded = krSqlLoadTree(krSqlSaveTree(e), f.statement.get());
  auto& copy = *krSqlNodeAs<TkrSqlSimpleExpression>(loaded.get());
  EXPECT_TRUE(copy.Equals(&e));
  copy.GetDataType(f.context);
  Variant v;
  copy.GetValue(f.context, v);
  EXPECT_EQ(v.AsInt64(), -4);
}

TEST(SqlExprRefTest, TypesAndAssignability) {
  TRefFixture f;
  TkrSqlFieldRef& user = f.Ref("\"USER\"");
  EXPECT_EQ(user.GetDataType(f.context), krtNullString);
  EXPECT_EQ(user.GetUnits(f.context), 20);
  struct Case {
    const char* text;
    TkrFieldType target;
    bool ok;
  } cases[] = {
      {"x", krtInt64, true},         {"x", krtDouble, true},
      {"x", krtNullString, false},   {"\"USER\"", krtWideString, true},
      {"\"USER\"", krtInt32, false}, {"x", krtDate, false},
  };
  for (const Case& c : cases) {
    TkrSqlFieldRef& ref = f.Ref(c.text);
    const std::string error = sqltest::MessageOf([&] { ref.CheckAssignable(f.context, c.target); });
    EXPECT_EQ(error,
              c.ok ? "(no exception)" : Plain("Error in statement: Type mismatch at line 1, pos 1"))
        << c.text << " " << c.target;
  }
}

// UPPER(x) offers x to the index search; nothing else does, and UPPER without arguments is
// refused with its position.
TEST(SqlExprRefTest, UpperArgumentForIndexSearch) {
  TRefFixture f;
  struct Case {
    const char* text;
    const char* offered;  // the argument's text, or null for none
  } cases[] = {{"UPPER(name)", " name"}, {"upper(a || b)", " a ||  b"},
               {"UPPER(a, b)", nullptr}, {"LOWER(name)", nullptr},
               {"name", nullptr},        {"-UPPER(x) * 2", nullptr}};
  for (const Case& c : cases) {
    TkrSqlSimpleExpression* argument = nullptr;
    const bool offered = f.Parse(c.text).GetUpperArgument(argument);
    EXPECT_EQ(offered, c.offered != nullptr) << c.text;
    if (c.offered && argument) {
      EXPECT_EQ(rtl::WideToAnsi(argument->GetSqlText()), c.offered);
    }
  }
  for (const char* empty : {"UPPER", "UPPER()"}) {
    TkrSqlSimpleExpression& e = f.Parse(empty);
    TkrSqlSimpleExpression* argument = nullptr;
    EXPECT_EQ(sqltest::MessageOf([&] { e.GetUpperArgument(argument); }),
              Plain("UPPER expression is empty at line 1, pos 1"))
        << empty;
  }
  // Plain columns give their names and can be renamed; calls cannot.
  std::string table, field;
  TkrSqlSimpleExpression& column = f.Parse("t.c");
  ASSERT_TRUE(column.GetColumnNames(table, field));
  EXPECT_EQ(table + "." + field, "t.c");
  EXPECT_TRUE(column.SetColumnName("u", "d"));
  EXPECT_EQ(rtl::WideToAnsi(column.GetSqlText()), " u.d");
  EXPECT_FALSE(f.Parse("f(1)").GetColumnNames(table, field));
  TkrSqlFac* function = nullptr;
  EXPECT_TRUE(f.Parse("COALESCE(a, 1)").IsSimpleFunction(function));
  EXPECT_NE(function, nullptr);
  EXPECT_FALSE(f.Parse("a").IsSimpleFunction(function));
}

// A reference resolved as a supplied value and evaluated in a context without value callbacks
// is refused, not called through a missing callback.
TEST(SqlExprRefTest, SuppliedValueWithoutCallbacks) {
  TRefFixture f;
  TkrSqlFieldRef& ref = f.Ref("\"USER\"");
  ref.ResolveReference(f.context, true);
  TkrSqlContext bare(nullptr, 0);
  Variant v;
  EXPECT_EQ(sqltest::MessageOf([&] { ref.GetValue(bare, v); }),
            Plain("Error in statement: No value is supplied for the column \"USER\""));
}

// A variable is read from the context of the evaluation, also when the reference was
// resolved in another one that is gone.
TEST(SqlExprRefTest, VariableReadFromTheEvaluationsContext) {
  TRefFixture f;
  TkrSqlFieldRef& ref = f.Ref("v5");
  TkrSqlParmDef definition;
  definition.name = "v5";
  definition.dataType = krtInt32;
  rtl::TStringList names;
  names.AddObject("v5", &definition);
  {
    auto first = std::make_unique<TkrSqlContext>(nullptr, 0);
    first->DeclareVariables(names);
    first->SetValue("v5", Variant(int32_t{1}), nullptr);
    ref.ResolveReference(*first, true);
    ASSERT_EQ(ref.Kind(), TkrSqlRefKind::Variable);
  }
  TkrSqlContext second(nullptr, 0);
  second.DeclareVariables(names);
  second.SetValue("v5", Variant(int32_t{2}), nullptr);
  Variant v;
  ref.GetValue(second, v);
  EXPECT_EQ(v.AsInteger(), 2);
}

}  // namespace
