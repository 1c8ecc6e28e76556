// The full-text predicate CONTAINS: its nodes (structure, SQL text, stream form, equality),
// the search over a table with a full-text index (words combined with AND, OR and NOT) and
// the places where it is refused.
#include "engine/sql/expressions/krsqlContains.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/dictionary/krsdDataDictionaryFulltext.h"
#include "engine/dictionary/krsdKeyEngineToken.h"
#include "engine/sql/framework/krsqlPSM.h"
#include "tests/engine/sql/krsqlCondTestSupport.h"
#include "tests/engine/sql/krsqlSqlRunTestSupport.h"

namespace {

using namespace kr;
using sqltest::MessageOf;
using sqltest::TRows;
using ::testing::HasSubstr;

// ---- The nodes -----------------------------------------------------------------------------

struct TContainsNodeTest : ::testing::Test, sqltest::TCondFixture {
  TkrSqlCPContains& Contains(std::string_view text) {
    return *krSqlNodeAs<TkrSqlCPContains>(Cond(text).SinglePredicate());
  }
  // Term by term, factor by factor: "word" or "NOT word".
  static std::vector<std::vector<std::string>> Shape(const TkrSqlCPContains& c) {
    std::vector<std::vector<std::string>> terms;
    for (int t = 0; t < c.TermCount(); ++t) {
      terms.emplace_back();
      for (int f = 0; f < c.GetTerm(t)->FactorCount(); ++f) {
        const TkrSqlFullTextSearchFactor& factor = *c.GetTerm(t)->GetFactor(f);
        terms.back().push_back((factor.Negated() ? "NOT " : "") +
                               rtl::WideToAnsi(factor.Word()->GetSqlText()));
      }
    }
    return terms;
  }
};

TEST_F(TContainsNodeTest, ParsedTermsFactorsTextAndStream) {
  struct TCase {
    const char* text;
    const char* index;
    std::vector<std::vector<std::string>> shape;
    const char* sql;
  };
  const TCase cases[] = {
      {"CONTAINS(ft, 'cat')", "ft", {{"'cat'"}}, "CONTAINS(ft, 'cat')"},
      {"CONTAINS(Ft, 'cat' AND NOT 'dog' OR 'x' || 'y')",
       "Ft",
       {{"'cat'", "NOT 'dog'"}, {"'x' || 'y'"}},
       "CONTAINS(Ft, 'cat'AND  NOT 'dog'OR  'x' || 'y')"},
      {"CONTAINS(\"my index\", NOT 'a')",
       "my index",
       {{"NOT 'a'"}},
       "CONTAINS(\"my index\", NOT 'a')"},
      {"CONTAINS(ft, )", "ft", {{}}, "CONTAINS(ft,)"},
      {"CONTAINS(ft, 'a' OR )", "ft", {{"'a'"}, {}}, "CONTAINS(ft, 'a'OR )"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.text);
    TkrSqlCPContains& node = Contains(c.text);
    EXPECT_EQ(node.IndexName(), c.index);
    EXPECT_EQ(Shape(node), c.shape);
    EXPECT_EQ(rtl::WideToAnsi(node.GetSqlText()), c.sql);
    EXPECT_EQ(node.GetColumnName(false), "CONTAINS");
    // The text reads back as the same predicate, and so do a copy and the stream form.
    sqltest::ExpectRoundTrips(
        node, [&](const std::string& sql) -> TkrSqlCPContains& { return Contains(sql); },
        statement.get());
  }
}

TEST_F(TContainsNodeTest, DamagedStreamsAreRefused) {
  sqltest::ExpectDamagedStreamsRefused(
      krSqlSaveTree(Contains("CONTAINS(ft, 'a' AND NOT 'b' OR 'c')")), statement.get());
}

TEST_F(TContainsNodeTest, Equality) {
  TkrSqlCPContains& base = Contains("CONTAINS(ft, 'a' AND NOT 'b' OR 'c')");
  EXPECT_TRUE(Contains("CONTAINS(FT, 'a' AND NOT 'b' OR 'c')").Equals(&base));
  for (const char* other :
       {"CONTAINS(fx, 'a' AND NOT 'b' OR 'c')", "CONTAINS(ft, 'a' AND 'b' OR 'c')",
        "CONTAINS(ft, 'a' AND NOT 'b')", "CONTAINS(ft, 'a' OR NOT 'b' OR 'c')",
        "CONTAINS(ft, 'a' AND NOT 'c' OR 'c')", "CONTAINS(ft, 'a' AND NOT 'b' OR 'c' AND 'd')"})
    EXPECT_FALSE(Contains(other).Equals(&base)) << other;
  // Renaming drops the token and compares by the new name.
  TkrSqlCPContains& renamed = Contains("CONTAINS(x, 'a' AND NOT 'b' OR 'c')");
  renamed.SetIndexName("FT");
  EXPECT_EQ(renamed.IndexToken(), nullptr);
  EXPECT_TRUE(renamed.Equals(&base));
}

// The predicate has no value of its own: evaluating it, as a condition or inside a value, is
// refused.
TEST_F(TContainsNodeTest, EvaluatingIsRefused) {
  for (const char* text : {"CONTAINS(ft, 'a')", "NOT CONTAINS(ft, 'a')",
                           "1 = 1 AND CONTAINS(ft, 'a')", "(CONTAINS(ft, 'a')) = TRUE"})
    EXPECT_THAT(CondError(text), HasSubstr("CONTAINS cannot be called in this context")) << text;
  TkrSqlCPContains& c = Contains("CONTAINS(ft, 'a')");
  EXPECT_FALSE(c.IsConstant(context));
  EXPECT_TRUE(c.IsDeterministic(context, false));
  EXPECT_FALSE(c.IsSelfContained());
  EXPECT_FALSE(c.ReferencesTable("ft"));
}

// The lookup a row build makes: the lone predicate, or the refusal of its combinations, the
// first offending term deciding.
TEST_F(TContainsNodeTest, LookupOfTheSearchPredicate) {
  const char* kAnd = "Combining separate CONTAINS clauses with AND";
  const char* kOr = "Combining separate CONTAINS phrases with OR";
  struct TCase {
    const char* text;
    const char* refusal;  // null: accepted
    bool found;
    bool negated;
  };
  const TCase cases[] = {
      {"CONTAINS(ft, 'cat')", nullptr, true, false},
      {"NOT CONTAINS(ft, 'cat')", nullptr, true, true},
      {"x = 1", nullptr, false, false},
      {"x = 1 AND y = 2 OR z = 3", nullptr, false, false},
      {"(CONTAINS(ft, 'cat'))", nullptr, false, false},
      {"CONTAINS(ft, 'cat') AND x = 1", kAnd, false, false},
      {"x = 1 AND CONTAINS(ft, 'cat')", kAnd, false, false},
      {"CONTAINS(ft, 'cat') OR x = 1", kOr, false, false},
      {"x = 1 OR CONTAINS(ft, 'cat')", kOr, false, false},
      {"x = 1 AND CONTAINS(ft, 'cat') OR y = 2", kAnd, false, false},
      {"CONTAINS(ft, 'cat') OR x = 1 AND CONTAINS(ft, 'dog')", kOr, false, false},
      {"x = 1 OR y = 2 AND CONTAINS(ft, 'dog')", kAnd, false, false},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.text);
    TkrSqlCondExp& cond = Cond(c.text);
    bool negated = !c.negated;
    if (c.refusal) {
      EXPECT_THAT(MessageOf([&] { krSqlGetContainsPredicate(&cond, &negated); }),
                  HasSubstr(c.refusal));
      continue;
    }
    TkrSqlCPContains* found = krSqlGetContainsPredicate(&cond, &negated);
    EXPECT_EQ(found != nullptr, c.found);
    EXPECT_EQ(negated, c.negated);
  }
  EXPECT_EQ(krSqlGetContainsPredicate(nullptr), nullptr);
  EXPECT_THAT(MessageOf([&] { krSqlContainsPredicateOfQuery(&Cond("CONTAINS(ft, 'a')"), 2); }),
              HasSubstr("CONTAINS search on multi-table queries is not currently supported"));
  EXPECT_NE(krSqlContainsPredicateOfQuery(&Cond("CONTAINS(ft, 'a')"), 1), nullptr);
}

// ---- The search over a table -----------------------------------------------------------------

// Docs: ID (AutoInc, unique index "ByID"), Txt (text); the full-text index splits Txt at
// blanks, lowers its case and keeps the words in the main index "Words".
class ContainsSearchTest : public sqltest::TSqlEngineFixture {
 protected:
  void SetUp() override {
    TSqlEngineFixture::SetUp();
    // A restart finds the tables made.
    if (!made) MakeTables();
  }
  void MakeTables() {
    made = true;
    auto d = rtl::MakeOwned<TkrServerDataDict>();
    TkrFieldsDescriptor* fields = d->FieldsDescriptor();
    fields->AddField("ID", "", krtAutoInc, 0, 0, true);
    fields->AddField("Txt", "", krtNullString, 60, 0, false);
    d->AddRecordDescriptor();
    TkrMainIndicesDescriptor* indices = d->EnsureIndicesDescriptor();
    TkrIndexDescriptor* byId = indices->AddIndex("ByID", 0, 0, "");
    static_cast<TkrCompKeyDescriptor*>(byId->KeyDescriptor())->AddKeyField(0);
    TkrIndexDescriptor* words =
        indices->AddIndex("Words", 0, 2, "", TkrMainIndexTokenKeyDescriptor::StaticClassInfo());
    static_cast<TkrMainIndexTokenKeyDescriptor*>(words->KeyDescriptor())->SetTokenSizeLimit(8);
    auto* ft = static_cast<TkrFulltextDescriptor*>(d->CustomDescsDescriptor()->AddCustomDescriptor(
        krFulltextDescriptorName, TkrFulltextDescriptor::StaticClassInfo()));
    TkrFulltextIndexDescriptor* index = ft->AddFulltextIndex("Text", nullptr, byId->Number());
    static_cast<TkrFieldTokenExtractorDescriptor*>(index->TokenExtractorHub()->Add("Txt"))
        ->SetFieldNumber(1);
    index->TokenFilterHub()->Add("Split",
                                 TkrWideCharSeparatorTokenFilterDescriptor::StaticClassInfo());
    index->TokenFilterHub()->Add("Case",
                                 TkrLowercaseLocaleMappingTokenFilterDescriptor::StaticClassInfo());
    static_cast<TkrMainIndexTokenIndexDescriptor*>(
        index->TokenIndices()->Add("Main", TkrMainIndexTokenIndexDescriptor::StaticClassInfo()))
        ->SetMainIndex(words->Number());
    d->CheckValid();
    ASSERT_EQ(database->TableCreate(false, "Docs", "", d.get(), 0, false), 0);
    // IDs 1 to 7; record 5 has no word, record 7 one word longer than the index keeps.
    Ok(u"INSERT INTO Docs (Txt) VALUES ('cat dog'), ('cat'), ('dog bird'), ('fish'), (NULL), "
       u"('Cat fish'), ('elephants')");
    MakeIntTable("Other", {"K"}, {{"1"}});
  }
  bool made = false;
  TRows Ids(const std::string& where) {
    return Rows(rtl::AnsiToWide("SELECT ID FROM Docs WHERE " + where + " ORDER BY ID"));
  }
  std::string Refusal(const std::string& text) {
    const TResult r = Run(rtl::AnsiToWide(text));
    EXPECT_NE(r.code, 0) << text;
    return r.message;
  }
};

TEST_F(ContainsSearchTest, WordsCombinedWithAndOrAndNot) {
  struct TCase {
    const char* search;
    TRows ids;
  };
  const TCase cases[] = {
      {"'cat' AND 'dog'", {"1"}},
      {"'cat' OR 'dog'", {"1", "2", "3", "6"}},
      {"'cat'", {"1", "2", "6"}},
      // A first word with NOT starts from every record of the table, the one without words too.
      {"NOT 'cat'", {"3", "4", "5", "7"}},
      {"'cat' AND NOT 'dog'", {"2", "6"}},
      {"NOT 'cat' AND 'fish'", {"4"}},
      {"NOT 'cat' AND NOT 'dog'", {"4", "5", "7"}},
      {"'cat' AND 'dog' OR 'fish'", {"1", "4", "6"}},
      {"'cat' OR 'cat' AND 'dog'", {"1", "2", "6"}},
      {"'fish' AND 'cat' AND NOT 'dog'", {"6"}},
      {"'nothing'", {}},
      {"'nothing' OR 'bird'", {"3"}},
      {"'ca' || 't'", {"1", "2", "6"}},
      // The word is searched as given: the index lowered the case of what it keeps.
      {"'CAT'", {}},
      // Words are cut where the index cuts its keys (8 units here).
      {"'elephants'", {"7"}},
      {"'elephant'", {"7"}},
      {"''", {}},
      {"NULL", {}},
      {"", {}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.search);
    EXPECT_EQ(Ids(std::string("CONTAINS(Words, ") + c.search + ")"), c.ids);
  }
}

TEST_F(ContainsSearchTest, TheSearchFeedsTheRestOfTheQuery) {
  EXPECT_EQ(Rows(u"SELECT ID, Txt FROM Docs WHERE CONTAINS(words, 'dog') ORDER BY ID DESC"),
            (TRows{"3|dog bird", "1|cat dog"}));
  EXPECT_EQ(Rows(u"SELECT COUNT(*) FROM Docs WHERE CONTAINS(Words, 'cat' OR 'bird')"), TRows{"4"});
  EXPECT_EQ(Rows(u"SELECT TOP 1 ID FROM Docs WHERE CONTAINS(Words, 'fish') ORDER BY ID"),
            TRows{"4"});
  EXPECT_EQ(Rows(u"SELECT ID FROM Docs WHERE ID IN (SELECT ID FROM Docs WHERE "
                 u"CONTAINS(Words, 'dog')) ORDER BY ID"),
            (TRows{"1", "3"}));
  EXPECT_EQ(Sorted(Rows(u"SELECT DISTINCT Txt FROM Docs WHERE CONTAINS(Words, 'cat')")),
            (TRows{"Cat fish", "cat", "cat dog"}));
  EXPECT_EQ(Rows(u"SELECT ID FROM Docs WHERE CONTAINS(Words, 'cat') GROUP BY ID HAVING ID > 1 "
                 u"ORDER BY ID"),
            (TRows{"2", "6"}));
  EXPECT_EQ(Rows(u"SELECT ID FROM Docs WHERE ID = (SELECT MAX(ID) FROM Docs WHERE "
                 u"CONTAINS(Words, 'dog'))"),
            TRows{"3"});
  // With the index switch off the search still reads the full-text index.
  EXPECT_EQ(Rows(u"#I -\nSELECT ID FROM Docs WHERE CONTAINS(Words, 'dog') ORDER BY ID"),
            (TRows{"1", "3"}));
  // NOT before the predicate selects the records outside the search's result.
  EXPECT_EQ(Ids("NOT CONTAINS(Words, 'cat' OR 'fish')"), (TRows{"3", "5", "7"}));
}

// A stored query keeps its search through the stream form and a restart.
TEST_F(ContainsSearchTest, AViewSearchesAfterARestart) {
  Ok(u"CREATE VIEW CatDocs AS SELECT ID FROM Docs WHERE CONTAINS(Words, 'cat' AND NOT 'fish')");
  Restart();
  EXPECT_EQ(Sorted(Rows(u"SELECT * FROM CatDocs")), (TRows{"1", "2"}));
}

TEST_F(ContainsSearchTest, PlacesWhereTheSearchIsRefused) {
  const char* kAnd =
      "Combining separate CONTAINS clauses with AND in a single table expression is not "
      "currently supported";
  const char* kOr =
      "Combining separate CONTAINS phrases with OR in a single table expression is not currently "
      "supported";
  const char* kContext = "CONTAINS cannot be called in this context";
  struct TCase {
    const char* text;
    const char* message;
  };
  const TCase cases[] = {
      {"SELECT ID FROM Docs WHERE CONTAINS(Words, 'cat') AND ID = 1", kAnd},
      {"SELECT ID FROM Docs WHERE CONTAINS(Words, 'cat') OR ID = 1", kOr},
      {"SELECT ID FROM Docs WHERE ID = 1 AND CONTAINS(Words, 'cat') OR ID = 2", kAnd},
      {"SELECT COUNT(*) FROM Docs WHERE CONTAINS(Words, 'cat') OR ID = 1", kOr},
      {"SELECT ID FROM Docs, Other WHERE CONTAINS(Words, 'cat')",
       "CONTAINS search on multi-table queries is not currently supported"},
      {"SELECT ID FROM Docs WHERE CONTAINS(ByID, 'cat')",
       "The index \"ByID\" is not a full-text index. Only full-text indices can be used in a "
       "CONTAINS clause"},
      {"SELECT ID FROM Docs WHERE CONTAINS(Missing, 'cat')",
       "The index \"Missing\" is not a full-text index"},
      // Tables without a full-text index: a derived table, a system table.
      {"SELECT ID FROM (SELECT * FROM Docs) d WHERE CONTAINS(Words, 'cat')",
       "The index \"Words\" is not a full-text index"},
      {"SELECT * FROM \"#TABLES\" WHERE CONTAINS(Words, 'cat')",
       "The index \"Words\" is not a full-text index"},
      {"SELECT (CONTAINS(Words, 'cat')) FROM Docs", kContext},
      {"SELECT d.ID FROM Docs d JOIN Other o ON CONTAINS(Words, 'cat')",
       "CONTAINS search on multi-table queries is not currently supported"},
      {"SELECT d.ID FROM Docs d LEFT JOIN Other o ON CONTAINS(Words, 'cat')", kContext},
      {"DELETE FROM Docs WHERE CONTAINS(Words, 'cat')", kContext},
      {"UPDATE Docs SET Txt = 'x' WHERE CONTAINS(Words, 'cat')", kContext},
  };
  for (const TCase& c : cases) EXPECT_THAT(Refusal(c.text), HasSubstr(c.message)) << c.text;
  // Nothing was deleted or changed.
  EXPECT_EQ(Rows(u"SELECT COUNT(*) FROM Docs WHERE Txt = 'x'"), TRows{"0"});
  EXPECT_EQ(Rows(u"SELECT COUNT(*) FROM Docs"), TRows{"7"});
}

}  // namespace
