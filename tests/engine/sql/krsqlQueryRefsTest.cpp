// The table references, GROUP BY and ORDER BY lists, USING and VALUES lists: what the grammar
// builds for them, and their copy, comparison, stream form and SQL text.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "engine/foundation/krllUtils.h"
#include "engine/sql/expressions/krsqlCompareFlags.h"
#include "engine/sql/framework/krsqlPSM.h"
#include "engine/sql/parser/krsqlParser.h"
#include "engine/sql/parser/krsqlTokenizer.h"
#include "engine/sql/query/krsqlGroupBy.h"
#include "engine/sql/query/krsqlOrderBy.h"
#include "engine/sql/query/krsqlTableRef.h"
#include "engine/sql/query/krsqlValueLists.h"
#include "tests/engine/sql/krsqlExprTestSupport.h"

namespace {

using namespace kr;
using sqltest::MessageOf;

// Texts parsed as one production under a test statement; the tokens and the texts live as
// long as the fixture.
struct TRefsFixture {
  // Members are destroyed in reverse order of declaration, so the nodes go first, then the token
  // lists, then the texts, and the statement that is their parent last. Reordering them could
  // leave nodes referring to freed tokens.
  rtl::Owned<sqltest::TTestStatement> statement{rtl::Create<sqltest::TTestStatement>(nullptr)};
  // The strings sit behind pointers because the tokenizer is given the address of their
  // characters. A vector of plain strings would move them when it grows, and a short string keeps
  // its characters inside the object, so that address would change.
  std::vector<std::unique_ptr<std::u16string>> texts;
  std::vector<std::unique_ptr<TTokenList>> tokens;
  std::vector<TkrSqlNodePtr> nodes;

  // Runs a text through tokenizer, recognizer and builder for a single grammar production. Each
  // stage that fails throws with its own message. The result is owned by the fixture, so
  // references from several calls can be used side by side.
  TkrSqlNode& Parse(std::string_view text, TkrSQLParser::TProduction production) {
    texts.push_back(std::make_unique<std::u16string>(rtl::AnsiToWide(text)));
    std::unique_ptr<TTokenList> list;
    TkrSQLTokenizer tokenizer;
    if (!tokenizer.Tokenize(texts.back()->data(), texts.back()->size(), false, list))
      throw rtl::Exception("tokenizing failed: " + std::string(text));
    tokens.push_back(std::move(list));
    TkrSQLParser parser(tokens.back().get());
    // Recognition comes before building and reports the symbols that the parser expected, which
    // makes a failing text easy to place.
    if (!parser.RecognizeAs(production))
      throw rtl::Exception("not recognized: " + std::string(text) + " | " +
                           rtl::WideToAnsi(parser.ExpectedSymbolsText()));
    // The parent is given before building so that the new tree hangs under the test statement from
    // the start.
    parser.SetBuildParent(statement.get());
    parser.BuildAs(production);
    // A production must leave one finished node. Another count means that nothing was built or
    // that parts were left unjoined.
    if (parser.BuiltCount() != 1)
      throw rtl::Exception(rtl::Format("%d nodes built", {parser.BuiltCount()}));
    nodes.push_back(parser.TakeBuilt());
    return *nodes.back();
  }
  // T has to be the class that the production builds, since the converted pointer is dereferenced
  // at once without a check.
  template <class T>
  T& As(std::string_view text, TkrSQLParser::TProduction production) {
    return *krSqlNodeAs<T>(&Parse(text, production));
  }
  TkrSqlTableRefList& From(std::string_view text) {
    return As<TkrSqlTableRefList>(text, &TkrSQLParser::FromList);
  }
  TkrSqlNode& Keep(TkrSqlNodePtr node) {
    nodes.push_back(std::move(node));
    return *nodes.back();
  }
};

std::string Text(const TkrSqlNode& node) {
  return rtl::WideToAnsi(node.GetSqlText());
}

// ---- What the grammar builds -------------------------------------------------------------

TEST(SqlQueryRefsTest, TableReferencesOfTheFromList) {
  TRefsFixture f;
  // An empty string or a 0 stands for a part that was not written. A table function fills function
  // and arguments and leaves the table name empty, so "TABLE(f()) r" differs from a table named f.
  struct Case {
    const char* text;
    const char* database;
    const char* table;
    const char* alias;
    const char* function;
    int arguments;
    int columnNames;
  };
  const Case cases[] = {
      {"t", "", "t", "", "", 0, 0},
      {"d.t", "d", "t", "", "", 0, 0},
      {"d.t AS x", "d", "t", "x", "", 0, 0},
      {"t x", "", "t", "x", "", 0, 0},
      {"\"my table\" \"my alias\"", "", "my table", "my alias", "", 0, 0},
      {"t (a, b, c)", "", "t", "", "", 0, 3},
      {"t AS x (a)", "", "t", "x", "", 0, 1},
      {"TABLE(f()) r", "", "", "r", "f", 0, 0},
      {"TABLE(f(1, x + 2)) AS r", "", "", "r", "f", 2, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    TkrSqlTableRefList& list = f.From(c.text);
    ASSERT_EQ(list.Count(), 1);
    TkrSqlTableRef& ref = *list.GetTableRef(0);
    // The list must be the parent of its references, not the statement that was set as the build
    // parent; that one is the parent of the list.
    EXPECT_EQ(ref.Parent(), &list);
    EXPECT_EQ(ref.GetDatabaseName(), c.database);
    EXPECT_EQ(ref.GetTableName(), c.table);
    EXPECT_EQ(ref.GetAlias(), c.alias);
    EXPECT_EQ(ref.GetFunctionName(), c.function);
    EXPECT_EQ(ref.ArgumentCount(), c.arguments);
    // Without derived column names there is no list at all, so the null pointer is counted as 0.
    EXPECT_EQ(ref.ColumnNames() ? ref.ColumnNames()->Count() : 0, c.columnNames);
    EXPECT_EQ(ref.TableExpression(), nullptr);
  }
  TkrSqlTableRefList& three = f.From("a, b x, TABLE(f(1)) y");
  ASSERT_EQ(three.Count(), 3);
  EXPECT_EQ(three.GetTableRef(1)->GetAlias(), "x");
  EXPECT_EQ(rtl::WideToAnsi(three.GetTableRef(2)->GetArgument(0)->GetSqlText()), " 1");
  // A name keeps its token, so a message can say where it was written.
  TkrSqlTableRef& positioned = *f.From("d.t AS x").GetTableRef(0);
  EXPECT_EQ(positioned.TableNamePositionText(), " at line 1, pos 3");
  EXPECT_EQ(positioned.AliasPositionText(), " at line 1, pos 8");
  EXPECT_EQ(positioned.DatabaseNamePositionText(), " at line 1, pos 1");
}

TEST(SqlQueryRefsTest, GroupAndOrderItems) {
  TRefsFixture f;
  auto& group = f.As<TkrSqlGroupColumnList>("t.a, b COLLATE 'xx' IGNORE WIDTH, c LOCALE 1033",
                                            &TkrSQLParser::GroupList);
  ASSERT_EQ(group.Count(), 3);
  EXPECT_EQ(group.GetColumn(0)->TableName(), "t");
  EXPECT_EQ(group.GetColumn(0)->FieldName(), "a");
  // A column without a qualifier has an empty table name. COLLATE is stored as a name and LOCALE
  // as a number, so the second and the third column are asked through different methods.
  EXPECT_EQ(group.GetColumn(1)->TableName(), "");
  EXPECT_EQ(group.GetColumn(1)->GetLocaleName(), "xx");
  ASSERT_NE(group.GetColumn(1)->CompareFlags(), nullptr);
  EXPECT_TRUE(group.GetColumn(1)->CompareFlags()->IgnoreWidth);
  EXPECT_EQ(group.GetColumn(2)->LocaleId(), 1033);

  // A null table marks an item given by column number, which then has no column node. For an item
  // given by name the number is 0.
  struct Case {
    const char* text;
    const char* table;
    const char* field;
    int32_t number;
    bool descending;
    bool ignoreCase;
    TkrNullBehaviour nulls;
  };
  // Nulls come first by default, also with DESC. The two filter values name what is dropped: "NO
  // NULLS" filters the nulls and "NULLS ONLY" filters everything else.
  const Case cases[] = {
      {"a", "", "a", 0, false, false, nbTop},
      {"t.a DESC", "t", "a", 0, true, false, nbTop},
      {"2 DESC NULLS LAST", nullptr, nullptr, 2, true, false, nbBottom},
      {"a IGNORE CASE ASC NO NULLS", "", "a", 0, false, true, nbFilterNull},
      {"a NULLS ONLY", "", "a", 0, false, false, nbFilterNonNull},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto& list = f.As<TkrSqlOrderList>(c.text, &TkrSQLParser::OrderList);
    ASSERT_EQ(list.Count(), 1);
    TkrSqlOrderItem& item = *list.GetOrderItem(0);
    if (c.table) {
      ASSERT_NE(item.Column(), nullptr);
      EXPECT_EQ(item.Column()->TableName(), c.table);
      EXPECT_EQ(item.Column()->FieldName(), c.field);
    } else {
      EXPECT_EQ(item.Column(), nullptr);
    }
    EXPECT_EQ(item.ColumnNumber(), c.number);
    EXPECT_EQ(item.Descending(), c.descending);
    EXPECT_EQ(item.IgnoreCase(), c.ignoreCase);
    EXPECT_EQ(item.NullOrder(), c.nulls);
  }
  // The text has two items, so this also shows that the collation and its flag belong to the first
  // item and do not spill over from the LOCALE of the second.
  auto& collated = *f.As<TkrSqlOrderList>("a COLLATE 'de' IGNORE SYMBOLS, b LOCALE 1031",
                                          &TkrSQLParser::OrderList)
                        .GetOrderItem(0);
  EXPECT_EQ(collated.GetCollationName(), "de");
  ASSERT_NE(collated.CompareFlags(), nullptr);
  EXPECT_TRUE(collated.CompareFlags()->IgnoreSymbols);

  auto& usingList = f.As<TkrSqlUsingList>("k, \"m n\"", &TkrSQLParser::UsingList);
  ASSERT_EQ(usingList.Count(), 2);
  EXPECT_EQ(usingList.GetUsingItem(1)->Name(), "m n");
  // Contains compares whole names without regard to case, so "m" does not match the quoted name "m
  // n".
  EXPECT_TRUE(usingList.Contains("K"));
  EXPECT_FALSE(usingList.Contains("m"));
}

// ---- Round trips ---------------------------------------------------------------------------

// Parse, text, parse again: equal trees and the same text; through the stream and by copy:
// equal trees of the same class.
void ExpectRoundTrips(TRefsFixture& f, TkrSQLParser::TProduction production,
                      std::initializer_list<const char*> texts) {
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    TkrSqlNode& first = f.Parse(text, production);
    const std::string sql = Text(first);
    // The generated text is parsed, not the original one. The original may be spelled differently,
    // for example without AS, but the second text must equal the first generated one: one trip has
    // to reach a stable form.
    TkrSqlNode& second = f.Parse(sql, production);
    EXPECT_TRUE(second.Equals(&first)) << sql;
    EXPECT_EQ(Text(second), sql);
    TkrSqlNodePtr loaded = krSqlLoadTree(krSqlSaveTree(first), f.statement.get());
    // The class and the text are compared as well because Equals passes over some parts, such as
    // the function of a table reference or a collation name. A loss of those in the stream would
    // show in the text.
    EXPECT_EQ(loaded->ClassName(), first.ClassName());
    EXPECT_TRUE(loaded->Equals(&first));
    EXPECT_EQ(Text(*loaded), sql);
    // For the copy just the class and equality are checked here. What else a copy carries, such as
    // a function call or compare flags, is checked by the tests for the single node classes.
    TkrSqlNodePtr copy = first.Clone(f.statement.get());
    EXPECT_EQ(copy->ClassName(), first.ClassName());
    EXPECT_TRUE(copy->Equals(&first));
  }
}

TEST(SqlQueryRefsTest, TextStreamAndCopyRoundTrips) {
  TRefsFixture f;
  // The texts include names that have to be quoted again on output: one with a blank, and
  // "select", which would otherwise be read as a keyword. The names with "#" and "##" must pass
  // without quotes.
  ExpectRoundTrips(f, &TkrSQLParser::FromList,
                   {"t", "d.t AS x", "t x (a, b)", "\"my table\" AS \"select\"", "a, b, c AS d",
                    "TABLE(f(1, x + 2)) AS r", "#tmp, ##g"});
  ExpectRoundTrips(f, &TkrSQLParser::GroupList,
                   {"a", "t.a, b", "\"a b\"", "a COLLATE 'de' IGNORE WIDTH", "a LOCALE 1033"});
  // The collation name 'x''y' contains a single quote, so the generated text has to double it
  // again to be parsed. The other items cover each written null order except NULLS FIRST, which is
  // the default.
  ExpectRoundTrips(
      f, &TkrSQLParser::OrderList,
      {"a", "t.a DESC, 2 ASC NULLS LAST", "a IGNORE CASE NO NULLS",
       "a COLLATE 'x''y' IGNORE KANA TYPE DESC NULLS ONLY", "a LOCALE 1031 DESC", "\"order\""});
  ExpectRoundTrips(f, &TkrSQLParser::UsingList, {"k", "k, \"m n\", \"select\""});
}

TEST(SqlQueryRefsTest, DamagedStreamsAreRefused) {
  TRefsFixture f;
  // The pointers in this list stay valid while the next texts are parsed, because the fixture owns
  // each tree. The three texts store names, arguments, flags and numbers, so the damage below hits
  // different kinds of fields.
  for (TkrSqlNode* node :
       {&f.Parse("d.t AS x (a, b), TABLE(f(1)) r", &TkrSQLParser::FromList),
        &f.Parse("t.a COLLATE 'x' IGNORE WIDTH", &TkrSQLParser::GroupList),
        &f.Parse("a COLLATE 'x' IGNORE WIDTH DESC, 2", &TkrSQLParser::OrderList)}) {
    const std::string good = krSqlSaveTree(*node);
    // Every proper prefix, from the empty stream to one byte short of the end, must be refused
    // with an exception.
    for (size_t n = 0; n < good.size(); ++n)
      EXPECT_NE(MessageOf([&] { krSqlLoadTree(good.substr(0, n), f.statement.get()); }),
                "(no exception)")
          << n;
    // The result is deliberately not compared: an overwritten byte may still give a readable
    // stream, for example when it is a letter of a name. The load may succeed or throw; the point
    // is that it does nothing worse.
    for (size_t i = 0; i < good.size(); ++i)
      for (uint8_t b : {uint8_t{0}, uint8_t{0x7F}, uint8_t{0xFF}}) {
        std::string bad = good;
        bad[i] = static_cast<char>(b);
        MessageOf([&] { krSqlLoadTree(bad, f.statement.get()); });
      }
  }
}

// ---- Table references ----------------------------------------------------------------------

TEST(SqlQueryRefsTest, TableReferenceNamesAndQuestions) {
  TRefsFixture f;
  TkrSqlTableRefList& list = f.From("t AS a, u, TABLE(g(1)) AS r, #tmp, ##glob, #TABLES");
  // The display name is the alias if there is one, else the table name. The bare reference two
  // lines below has neither and answers "UNNAMED".
  EXPECT_EQ(list.GetTableRef(0)->GetDisplayName(), "a");
  EXPECT_EQ(list.GetTableRef(1)->GetDisplayName(), "u");
  EXPECT_EQ(TkrSqlTableRef(f.statement.get()).GetDisplayName(), "UNNAMED");
  // The two questions look at different names: HasAlias finds the alias a but not the table t, and
  // ReferencesTable finds the table u but not the alias a. Both ignore case.
  EXPECT_TRUE(list.HasAlias("A"));
  EXPECT_FALSE(list.HasAlias("t"));
  EXPECT_TRUE(list.ReferencesTable("U"));
  EXPECT_FALSE(list.ReferencesTable("a"));
  // Of the three names that start with "#", just "#tmp" counts as temporary. Neither the double
  // "##" nor the name "#TABLES" does.
  const bool temporary[] = {false, false, false, true, false, false};
  for (int i = 0; i < list.Count(); ++i)
    EXPECT_EQ(list.GetTableRef(i)->RefersToTemporaryTable(), temporary[i]) << i;

  // Setting a name drops its token and its position; setting the same name keeps both.
  TkrSqlTableRef& ref = *list.GetTableRef(0);
  // Same name means same spelling here: "A" replaces "a" and loses the position, although the two
  // are equal wherever names are compared without case.
  ref.SetAlias("a");
  EXPECT_NE(ref.AliasPositionText(), "");
  ref.SetAlias("A");
  EXPECT_EQ(ref.AliasPositionText(), "");
  EXPECT_EQ(ref.GetAlias(), "A");

  // Equality: names without regard to case, the derived columns; not the function.
  EXPECT_TRUE(f.From("T AS A").Equals(&f.From("t a")));
  EXPECT_FALSE(f.From("t AS a").Equals(&f.From("t AS b")));
  EXPECT_FALSE(f.From("d.t").Equals(&f.From("t")));
  EXPECT_FALSE(f.From("t (a)").Equals(&f.From("t (b)")));
  EXPECT_FALSE(f.From("t (a)").Equals(&f.From("t")));
  // The references compare equal even with another function and another number of arguments,
  // because the alias r and the absent table names agree. Code that needs to tell two calls apart
  // cannot rely on Equals.
  EXPECT_TRUE(f.From("TABLE(f(1)) r").Equals(&f.From("TABLE(g(2, 3)) r")));

  // A copy carries the function call and its arguments.
  TkrSqlNodePtr copy = f.From("TABLE(f(1, x)) r").GetTableRef(0)->Clone(f.statement.get());
  // The cloned arguments must have the copy as their parent; a link to the source reference would
  // dangle once that is freed. Index 2 is one past the end of the two arguments and must raise a
  // list error.
  auto& call = *krSqlNodeAs<TkrSqlTableRef>(copy.get());
  EXPECT_EQ(call.GetFunctionName(), "f");
  ASSERT_EQ(call.ArgumentCount(), 2);
  EXPECT_EQ(call.GetArgument(1)->Parent(), &call);
  EXPECT_EQ(rtl::WideToAnsi(call.GetSqlText()), " TABLE(f( 1, x)) AS r");
  EXPECT_EQ(MessageOf([&] { call.GetArgument(2); }), "EListError: List index out of bounds (2)");
}

TEST(SqlQueryRefsTest, TheWalkVisitsTheReferenceAndItsColumnNames) {
  TRefsFixture f;
  TkrSqlTableRef& ref = *f.From("t AS x (a, b)").GetTableRef(0);
  std::vector<std::string> visited;
  // The lambda captures nothing, so it converts to the plain function pointer that the walk takes,
  // and the vector travels through the user pointer instead.
  ref.ForEachNode(
      [](void* u, TkrSqlNode* n, void*) {
        static_cast<std::vector<std::string>*>(u)->push_back(n->ClassName());
      },
      &visited, nullptr, false);
  // The reference comes first and its column names follow in written order. The list that holds
  // the names is not reported as a node of its own.
  EXPECT_EQ(visited,
            (std::vector<std::string>{"TkrSqlTableRef", "TkrSqlInsertItem", "TkrSqlInsertItem"}));
}

// ---- GROUP BY ------------------------------------------------------------------------------

TEST(SqlQueryRefsTest, GroupColumns) {
  TRefsFixture f;
  // Returns the first column of a parsed list. The reference stays good after the call since the
  // fixture keeps the list.
  auto group = [&](const char* text) -> TkrSqlGroupColumn& {
    return *f.As<TkrSqlGroupColumnList>(text, &TkrSQLParser::GroupList).GetColumn(0);
  };
  EXPECT_EQ(Text(group("t.a")), " t.a");
  EXPECT_EQ(Text(group("a")), " a");
  EXPECT_TRUE(group("a").Equals(&group("A")));
  EXPECT_FALSE(group("t.a").Equals(&group("u.a")));
  // A qualified column and an unqualified one are different, even if both could mean the same
  // column; Equals compares names and resolves nothing.
  EXPECT_FALSE(group("a").Equals(&group("t.a")));

  TkrSqlContext context(nullptr, 0);
  TkrSqlGroupColumnList empty(f.statement.get());
  // An empty list answers yes for "*" and no for a field name. In a filled list the field is
  // matched without its qualifier, so "A" finds t.a, while the qualifier t itself is not a field.
  EXPECT_TRUE(empty.ContainsField(context, "*"));
  EXPECT_FALSE(empty.ContainsField(context, "a"));
  auto& list = f.As<TkrSqlGroupColumnList>("t.a, b", &TkrSQLParser::GroupList);
  EXPECT_TRUE(list.ContainsField(context, "A"));
  EXPECT_FALSE(list.ContainsField(context, "t"));
  std::string name;
  list.GetColumn(0)->GetQualifiedName(context, name);
  EXPECT_EQ(name, "t.a");

  // A copy groups the same way: the collation goes with it.
  TkrSqlGroupColumn& collated = group("a COLLATE 'de' IGNORE WIDTH");
  // Equality is not enough to prove that the collation was copied, so the flags, the name and the
  // text are checked one by one. The LOCALE number is a separate field and gets its own copy
  // below.
  TkrSqlNodePtr copy = collated.Clone(f.statement.get());
  auto& same = *krSqlNodeAs<TkrSqlGroupColumn>(copy.get());
  ASSERT_NE(same.CompareFlags(), nullptr);
  EXPECT_TRUE(same.CompareFlags()->IgnoreWidth);
  EXPECT_EQ(same.GetLocaleName(), "de");
  EXPECT_EQ(Text(same), Text(collated));
  EXPECT_TRUE(same.Equals(&collated));
  TkrSqlNodePtr numbered = group("a LOCALE 1031").Clone(f.statement.get());
  EXPECT_EQ(krSqlNodeAs<TkrSqlGroupColumn>(numbered.get())->LocaleId(), 1031);
}

TEST(SqlQueryRefsTest, SplitNamesAndMatchLocales) {
  std::string before, after;
  // The split is at the first separator, so "t.ab.c" leaves "AB.C" with its second dot. Without a
  // separator the whole name goes to after, and before must be cleared: it still holds "T" from
  // the first call.
  krSqlSplitNameUpper('.', "t.ab.c", before, after);
  EXPECT_EQ(before, "T");
  EXPECT_EQ(after, "AB.C");
  krSqlSplitNameUpper('.', "abc", before, after);
  EXPECT_EQ(before, "");
  EXPECT_EQ(after, "ABC");

  // none is a descriptor that exists but has no locale set, as opposed to a null pointer. The
  // cases below expect both to be treated alike.
  TkrLocaleDescriptor german(nullptr), english(nullptr), none(nullptr);
  german.SetLocale(1031);
  english.SetLocale(1033);
  none.LoadSettings(0, 0, 0);
  struct Case {
    TkrLocaleDescriptor* a;
    TkrLocaleDescriptor* b;
    bool match;
    TkrLocaleDescriptor* effective;
  };
  // A side without a locale gives way to the other one, which becomes the effective locale. Two
  // sides without any match with no effective locale, and two different locales do not match.
  const Case cases[] = {
      {&german, nullptr, true, &german},   {&german, &none, true, &german},
      {nullptr, &english, true, &english}, {&none, &english, true, &english},
      {&german, &german, true, &german},   {&german, &english, false, nullptr},
      {nullptr, nullptr, true, nullptr},   {&none, &none, true, nullptr},
  };
  for (const Case& c : cases) {
    // Starts at a value that is not null, so the cases that expect null prove that the function
    // wrote it. The call without the third argument must give the same answer.
    TkrLocaleDescriptor* effective = &german;
    EXPECT_EQ(krSqlLocalesMatch(c.a, c.b, effective), c.match);
    EXPECT_EQ(effective, c.effective);
    EXPECT_EQ(krSqlLocalesMatch(c.a, c.b), c.match);
  }
}

// ---- ORDER BY ------------------------------------------------------------------------------

TEST(SqlQueryRefsTest, OrderItems) {
  TRefsFixture f;
  auto order = [&](const char* text) -> TkrSqlOrderItem& {
    return *f.As<TkrSqlOrderList>(text, &TkrSQLParser::OrderList).GetOrderItem(0);
  };
  // The text spells out the defaults: a bare "2" comes back with its direction and its null order.
  EXPECT_EQ(Text(order("2")), " 2 ASC NULLS FIRST");
  EXPECT_EQ(Text(order("t.\"a b\" DESC NULLS LAST")), " t.\"a b\" DESC NULLS LAST");
  EXPECT_EQ(Text(order("a LOCALE 1033 IGNORE WIDTH IGNORE CASE NO NULLS")),
            " a LOCALE 1033 IGNORE WIDTH IGNORE CASE ASC NO NULLS");
  // Only a stream gives this null order; its text says what it is.
  TkrSqlOrderItem& streamed = order("a");
  streamed.SetNullOrder(nbAsAscend);
  EXPECT_EQ(Text(streamed), " a ASC NULLS AS ASCEND");
  // The null order, the direction, column against number, the case flag and the compare flags each
  // make items unequal. The name of the collation does not, as the last of these checks shows.
  EXPECT_FALSE(streamed.Equals(&order("a")));
  EXPECT_FALSE(order("a").Equals(&order("a DESC")));
  EXPECT_FALSE(order("a").Equals(&order("1")));
  EXPECT_FALSE(order("a").Equals(&order("a IGNORE CASE")));
  EXPECT_FALSE(order("a COLLATE 'x' IGNORE WIDTH").Equals(&order("a COLLATE 'x'")));
  EXPECT_TRUE(order("a COLLATE 'x'").Equals(&order("a COLLATE 'y'")));

  // A copy carries a copy of the flags and the resolved locale, not the collation name.
  const std::string germanName = rtl::WideToAnsi(krLocaleName(1031));
  TkrSqlOrderItem& item = order(("a COLLATE '" + germanName + "' IGNORE NONSPACE").c_str());
  // LocaleId() is what a LOCALE clause gave, here nothing, so it is 0. GetLocale() resolves the
  // collation name, and it has to be called before the Clone below for the copy to receive a
  // resolved locale.
  EXPECT_EQ(item.LocaleId(), 0);
  EXPECT_EQ(item.GetLocale(), 1031);
  TkrSqlNodePtr copy = item.Clone(f.statement.get());
  auto& copied = *krSqlNodeAs<TkrSqlOrderItem>(copy.get());
  ASSERT_NE(copied.CompareFlags(), nullptr);
  // The flags object must be a different one: if item and copy shared it, a change to one would
  // alter the other.
  EXPECT_NE(copied.CompareFlags(), item.CompareFlags());
  EXPECT_TRUE(copied.CompareFlags()->IgnoreNonSpace);
  EXPECT_EQ(copied.GetLocale(), 1031);
  // A copy made before the collation was resolved sorts by the same collation.
  TkrSqlOrderItem& unresolved = order(("a COLLATE '" + germanName + "'").c_str());
  TkrSqlNodePtr early = unresolved.Clone(f.statement.get());
  auto& earlyCopy = *krSqlNodeAs<TkrSqlOrderItem>(early.get());
  // The name and the text are checked before GetLocale() is called, while the copy is still
  // unresolved. The call after them then shows that the copy can resolve the name by itself.
  EXPECT_EQ(earlyCopy.GetCollationName(), germanName);
  EXPECT_EQ(Text(earlyCopy), Text(unresolved));
  EXPECT_EQ(earlyCopy.GetLocale(), 1031);
  // An unknown collation passes the parser and is reported when the locale is first asked for. An
  // item without COLLATE or LOCALE has the locale 0.
  EXPECT_EQ(MessageOf([&] { order("a COLLATE 'no such collation'").GetLocale(); }),
            "Exception: Unknown collation:no such collation");
  EXPECT_EQ(order("a").GetLocale(), 0);

  auto& list = f.As<TkrSqlOrderList>("t.a, T.b, u.c", &TkrSQLParser::OrderList);
  std::vector<std::string> names;
  // Succeeds when each item is a column of the given table, compared without case, and collects
  // the bare field names in order.
  EXPECT_TRUE(list.CollectColumnsOf("t", names));
  EXPECT_EQ(names, (std::vector<std::string>{"a", "b"}));
  names.clear();
  EXPECT_FALSE(
      f.As<TkrSqlOrderList>("t.a, b, t.c", &TkrSQLParser::OrderList).CollectColumnsOf("t", names));
  // The unqualified b ends the collection: a was already added, c was not reached. After a false
  // result the names are therefore incomplete and must not be used as the full list. An item given
  // by number fails too.
  EXPECT_EQ(names, (std::vector<std::string>{"a"}));
  EXPECT_FALSE(f.As<TkrSqlOrderList>("1", &TkrSQLParser::OrderList).CollectColumnsOf("t", names));

  // Quotes are added where a name needs them: around the keyword "select" and around a name with a
  // blank, but not around a plain a.
  TkrSqlOrderColumn& column = *order("\"select\"").Column();
  EXPECT_EQ(column.QuotedFieldName(), "\"select\"");
  EXPECT_EQ(order("t.\"a b\"").Column()->QualifiedName(), "t.\"a b\"");
  EXPECT_EQ(order("a").Column()->QualifiedName(), "a");
}

TEST(SqlQueryRefsTest, OrderByScope) {
  TkrSqlOrderByScope scope;
  // The name a is added twice, with different case. The lookup ignores case and returns the first
  // match, so "a" gives 1, the place of "A", and not 3.
  for (const char* name : {"b", "A", "c", "a"}) scope.Add(name);
  EXPECT_EQ(scope.IndexOfColumn("B", false), 0);
  EXPECT_EQ(scope.IndexOfColumn("a", false), 1);
  EXPECT_EQ(scope.IndexOfColumn("C", true), 2);
  EXPECT_EQ(scope.IndexOfColumn("d", false), -1);
  // The second argument decides what a missing name does: true raises this error, false returns -1
  // as above.
  EXPECT_EQ(MessageOf([&] { scope.IndexOfColumn("d", true); }),
            "Exception: Unknown column in ORDER BY clause:d");
  scope.Clear();
  EXPECT_EQ(scope.IndexOfColumn("b", false), -1);
  scope.Add("x");
  EXPECT_EQ(scope.IndexOfColumn("x", false), 0);
}

// ---- VALUES ---------------------------------------------------------------------------------

// VALUES rows made of items: "DEFAULT", "NULL" or an expression text.
struct TValuesFixture : sqltest::TExprFixture {
  // Builds one row. Each item is created with the row as its parent and then handed over to it,
  // and the caller adds the finished row to a list or keeps it.
  rtl::Owned<TkrSqlValueList> Row(TkrSqlNode* parent, std::initializer_list<const char*> items) {
    rtl::Owned<TkrSqlValueList> row(rtl::Create<TkrSqlValueList>(parent));
    for (const char* text : items) {
      rtl::Owned<TkrSqlValueItem> item(rtl::Create<TkrSqlValueItem>(row.get()));
      // "NULL" sets nothing: an item that is neither a default nor given an expression stands for
      // NULL. An SQL text "NULL" is thus not sent through the expression parser.
      if (std::string_view(text) == "DEFAULT") {
        item->SetIsDefault(true);
      } else if (std::string_view(text) != "NULL") {
        // The parse result stays in the fixture after its node has moved into the item, so
        // whatever else the result holds lives as long as the test.
        parsed.push_back(krSqlParseExpression(rtl::AnsiToWide(text), item.get()));
        item->SetExpression(std::move(parsed.back().Node));
      }
      row->Add(std::move(item));
    }
    return row;
  }
};

TEST(SqlQueryRefsTest, ValuesRowsTextAndConstancy) {
  TValuesFixture f;
  TkrSqlValueListList values(f.statement.get());
  values.Add(f.Row(&values, {"1", "DEFAULT", "NULL"}));
  values.Add(f.Row(&values, {"'x' || 'y'", "2 * 3"}));
  // Rows are separated by a comma and a line break, and the word VALUES is written once. DEFAULT
  // and NULL count as constants, so both rows are constant.
  EXPECT_EQ(Text(values), "VALUES ( 1, DEFAULT , NULL ),\r\n('x' || 'y',  2 *  3)");
  EXPECT_TRUE(values.IsAllConstant());
  EXPECT_TRUE(values.GetRow(0)->GetValueItem(2)->IsNullOrDefault());
  EXPECT_FALSE(values.GetRow(0)->GetValueItem(0)->IsNullOrDefault());

  struct Case {
    const char* item;
    bool constant;
  };
  // RAND() names no column and still is not constant, so the answer cannot be found by looking for
  // column references alone.
  for (const Case c : {Case{"a", false}, Case{"t.a + 1", false}, Case{"RAND()", false},
                       Case{"(1 + 2) * 3", true}, Case{"-5", true}}) {
    TkrSqlValueListList list(f.statement.get());
    // The row begins with the constant 1, so a single item that is not constant must be enough to
    // make the row, and with it the whole list, not constant.
    list.Add(f.Row(&list, {"1", c.item}));
    EXPECT_EQ(list.GetRow(0)->IsAllConstant(), c.constant) << c.item;
    EXPECT_EQ(list.IsAllConstant(), c.constant) << c.item;
  }
  auto row = f.Row(f.statement.get(), {"t.a + 1", "NULL"});
  EXPECT_TRUE(row->ReferencesTable("t"));
  EXPECT_TRUE(row->ReferencesColumn("t", "a"));
  EXPECT_FALSE(row->ReferencesTable("u"));

  auto nullRow = f.Row(f.statement.get(), {"NULL"});
  TkrSqlValueItem& empty = *nullRow->GetValueItem(0);
  // A NULL item has no type of its own and refuses the question, yet it answers 1 for its units
  // and 0 for its decimals.
  EXPECT_EQ(MessageOf([&] { empty.GetDataType(f.context); }), "Exception: undefined");
  EXPECT_EQ(empty.GetUnits(f.context), 1);
  EXPECT_EQ(empty.GetDecimals(f.context), 0);
}

TEST(SqlQueryRefsTest, ValuesRoundTripsAndCopies) {
  TValuesFixture f;
  TkrSqlValueListList values(f.statement.get());
  values.Add(f.Row(&values, {"1", "DEFAULT", "NULL", "a + 2"}));
  values.Add(f.Row(&values, {"'x'", "NULL", "DEFAULT", "3"}));
  TkrSqlNodePtr loaded = krSqlLoadTree(krSqlSaveTree(values), f.statement.get());
  // The class is checked first because the casts below rely on it. The item "a + 2" makes the list
  // not constant, and the loaded list and the copy must still find that out.
  ASSERT_TRUE(loaded->Is<TkrSqlValueListList>());
  EXPECT_TRUE(loaded->Equals(&values));
  EXPECT_EQ(Text(*loaded), Text(values));
  EXPECT_FALSE(static_cast<TkrSqlValueListList*>(loaded.get())->IsAllConstant());
  TkrSqlNodePtr copy = values.Clone(f.statement.get());
  ASSERT_TRUE(copy->Is<TkrSqlValueListList>());
  EXPECT_TRUE(copy->Equals(&values));
  EXPECT_FALSE(static_cast<TkrSqlValueListList*>(copy.get())->IsAllConstant());

  TkrSqlValueListList other(f.statement.get());
  other.Add(f.Row(&other, {"1", "DEFAULT", "NULL", "a + 2"}));
  // Differs from values in one place, NULL instead of DEFAULT in the third item. Neither item has
  // an expression, so Equals has to compare the default flag.
  other.Add(f.Row(&other, {"'x'", "NULL", "NULL", "3"}));
  EXPECT_FALSE(other.Equals(&values));
}

TEST(SqlQueryRefsTest, RowsTakenFromAnotherStatementOutliveIt) {
  // A later INSERT's rows join an earlier one and the later statement is freed: the rows must
  // not lead back into it.
  TValuesFixture f;
  TkrSqlValueListList values(f.statement.get());
  values.Add(f.Row(&values, {"1"}));
  {
    // The inner block frees the later statement before the checks run. Its value list is declared
    // after it and so is destroyed first; by then it must be empty, since its rows have moved to
    // values.
    rtl::Owned<sqltest::TTestStatement> later(rtl::Create<sqltest::TTestStatement>(nullptr));
    TkrSqlValueListList laterValues(later.get());
    laterValues.Add(f.Row(&laterValues, {"a + 1", "DEFAULT"}));
    laterValues.Add(f.Row(&laterValues, {"3", "NULL"}));
    values.TakeRowsFrom(laterValues);
    EXPECT_EQ(laterValues.Count(), 0);
  }
  ASSERT_EQ(values.Count(), 3);
  for (int i = 0; i < values.Count(); ++i) {
    TkrSqlValueList* row = values.GetRow(i);
    // Owner() must lead to the surviving statement for each row and for each item in it. Moving
    // just the rows to a new parent would not do if an item still pointed at the freed one.
    EXPECT_EQ(row->Owner(), f.statement.get()) << i;
    for (int j = 0; j < row->Count(); ++j) EXPECT_EQ(row->GetItem(j)->Owner(), f.statement.get());
  }
  // Reading the text and searching for a column go down into the expressions that were parsed
  // under the later statement. The empty table name asks for the unqualified column a.
  EXPECT_EQ(Text(values), "VALUES ( 1),\r\n( a +  1, DEFAULT ),\r\n( 3, NULL )");
  EXPECT_TRUE(values.GetRow(1)->ReferencesColumn("", "a"));
}

}  // namespace
