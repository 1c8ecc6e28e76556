// LIKE: the pattern's wildcards and escapes, IGNORE CASE on UTF-16 text, the UPPER rewrite,
// the type refusal, index use and a pattern of many segments against a long text.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/sql/expressions/krsqlLike.h"
#include "tests/engine/sql/krsqlCondTestSupport.h"

namespace {

using namespace kr;
using rtl::Variant;
using sqltest::TCondFixture;
using sqltest::TruthName;

struct TLikeFixture : TCondFixture {
  TLikeFixture() {
    columns.Add("name", krtWideString, Variant(u"abc"), 40);
    columns.Add("n", krtInt32, Variant(int32_t{1}));
    columns.Add("nul", krtWideString, rtl::Null(), 10);
  }
  TkrSqlCPLike& Like(std::string_view text) {
    return *krSqlNodeAs<TkrSqlCPLike>(Cond(text).SinglePredicate());
  }
  // The truth of a LIKE written with wide literals.
  const char* LikeTruth(std::u16string_view tested, std::u16string_view pattern,
                        std::u16string_view rest = u"") {
    std::u16string text = u"N'" + std::u16string(tested) + u"' LIKE N'" + std::u16string(pattern) +
                          u"'" + std::u16string(rest);
    parsed.push_back(krSqlParseSearchCondition(text, statement.get()));
    return TruthName(krSqlNodeAs<TkrSqlCondExp>(parsed.back().Node.get())->EvaluateTruth(context));
  }
};

TEST(SqlLikeTest, WildcardsEscapesAndEdgeCases) {
  TLikeFixture f;
  struct Case {
    const char* text;
    const char* truth;
  };
  const Case cases[] = {
      {"'abc' LIKE 'a%c'", "T"},
      {"'ab' LIKE 'a_b'", "F"},
      {"'axb' LIKE 'a_b'", "T"},
      {"'abc' LIKE 'ABC' IGNORE CASE", "T"},
      {"'abc' LIKE 'ABC'", "F"},
      {"'a%b' LIKE 'a!%b' ESCAPE '!'", "T"},
      {"'axb' LIKE 'a!%b' ESCAPE '!'", "F"},
      {"'axxb' LIKE '%b%xb'", "F"},
      {"'abc' LIKE '%a%abc'", "F"},
      {"'' LIKE ''", "T"},
      {"'' LIKE '%'", "T"},
      {"'' LIKE '_'", "F"},
      {"'' LIKE 'a%'", "F"},
      {"'abc' LIKE ''", "F"},
      {"nul LIKE '%'", "U"},
      {"nul NOT LIKE 'a'", "U"},
      {"name LIKE NULL", "F"},
      {"'abc' NOT LIKE 'a%'", "F"},
      {"'abc' LIKE 'abc'", "T"},
      {"'abcd' LIKE 'abc'", "F"},
      {"'abc' LIKE '%'", "T"},
      {"'abc' LIKE '%%'", "T"},
      {"'abc' LIKE 'a%%c'", "T"},
      {"'ac' LIKE 'a%_%c'", "F"},
      {"'abc' LIKE 'a%_%c'", "T"},
      // "_" in the head, the tail and the middle parts.
      {"'abcde' LIKE 'a_c%'", "T"},
      {"'abcde' LIKE '%c_e'", "T"},
      {"'abcde' LIKE '%b_d%'", "T"},
      {"'abxxde' LIKE '%b_d%'", "F"},
      {"'abcde' LIKE '_b%d_'", "T"},
      {"'ab' LIKE 'a%_b'", "F"},
      // Escaped "_", a literal escape character, an escape at the very end.
      {"'a_c' LIKE 'a!_c' ESCAPE '!'", "T"},
      {"'abc' LIKE 'a!_c' ESCAPE '!'", "F"},
      {"'a!c' LIKE 'a!!c' ESCAPE '!'", "T"},
      {"'a!' LIKE 'a!' ESCAPE '!'", "T"},
      {"'x%y' LIKE '%!%%' ESCAPE '!'", "T"},
      {"'xy' LIKE '%!%%' ESCAPE '!'", "F"},
      // Three escape characters are resolved from the end: "!!" then "!%" is not read as a
      // literal "!" and a literal "%"; the last "!!" stays as is and "%" is a wildcard.
      {"'a!!x' LIKE 'a!!!%' ESCAPE '!'", "T"},
      {"'a!%' LIKE 'a!!!%' ESCAPE '!'", "F"},
  };
  for (const Case& c : cases) EXPECT_STREQ(TruthName(f.Truth(c.text)), c.truth) << c.text;
}

TEST(SqlLikeTest, IgnoreCaseMapsUtf16WithoutLoss) {
  TLikeFixture f;
  // Characters outside the 8-bit code page keep their identity in every part of the pattern:
  // head, tail and the middle parts between "%"s.
  EXPECT_STREQ(f.LikeTruth(u"x\u0416y", u"%\u0416%", u" IGNORE CASE"), "T");
  EXPECT_STREQ(f.LikeTruth(u"xa\u4E2Dy", u"%A\u4E2D%", u" IGNORE CASE"), "T");
  EXPECT_STREQ(f.LikeTruth(u"x\u4E2Dy", u"%\u4E8C%", u" IGNORE CASE"), "F");
  EXPECT_STREQ(f.LikeTruth(u"\u0416ab", u"\u0416A%", u" IGNORE CASE"), "T");
  EXPECT_STREQ(f.LikeTruth(u"ab\u0416", u"%B\u0416", u" IGNORE CASE"), "T");
  EXPECT_STREQ(f.LikeTruth(u"ab\u0416", u"%b\u0416", u""), "T");
  // Letters of the default locale map both ways.
  EXPECT_STREQ(f.LikeTruth(u"\u00E9t\u00E9", u"\u00C9T\u00C9", u" IGNORE CASE"), "T");
  EXPECT_STREQ(f.LikeTruth(u"x\u00E9x", u"%\u00C9%", u" IGNORE CASE"), "T");
  EXPECT_STREQ(f.LikeTruth(u"x\u00E9x", u"%\u00C9%", u""), "F");
  const TkrSqlLikePattern p(u"a%\u0416b%c", nullptr, nullptr, true);
  ASSERT_EQ(p.Middle().size(), 1u);
  EXPECT_EQ(p.Middle()[0].text, u"\u0416B");
}

TEST(SqlLikeTest, UpperOfTheTestedValueBecomesIgnoreCase) {
  TLikeFixture f;
  EXPECT_EQ(f.Simplified("UPPER(name) LIKE 'AB%'"), " name LIKE 'AB%' IGNORE CASE");
  EXPECT_EQ(f.Simplified("UPPER(name) NOT LIKE 'AB%' AND n = 1"),
            " name NOT LIKE 'AB%' IGNORE CASE AND n = 1");
  // Only UPPER with one argument, unqualified and not negated.
  EXPECT_EQ(f.Simplified("LOWER(name) LIKE 'ab%'"), " LOWER(name) LIKE 'ab%'");
  TkrSqlCondExp& c = f.Cond("UPPER(name) LIKE 'AB%'");
  while (c.Simplify()) {
  }
  EXPECT_EQ(c.EvaluateTruth(f.context), TkrSqlTruth::True);
}

// UPPER(x) never holds a lower-case letter, and without a locale UPPER maps ASCII letters
// only, while IGNORE CASE upper-cases the pattern and maps every letter: the rewrite is made
// only for a constant pattern whose characters match alike either way.
TEST(SqlLikeTest, UpperStaysWhereIgnoreCaseWouldMatchOtherTexts) {
  TLikeFixture f;
  struct Case {
    const char* text;
    const char* simplified;
  };
  const Case cases[] = {
      {"UPPER(name) LIKE '%a'", " UPPER(name) LIKE '%a'"},
      {"UPPER(name) LIKE 'Ab%'", " UPPER(name) LIKE 'Ab%'"},
      {"UPPER(name) NOT LIKE 'x%'", " UPPER(name) NOT LIKE 'x%'"},
      // The dotless i and the long s upper-case to I and S under IGNORE CASE only.
      {"UPPER(name) LIKE 'I%'", " UPPER(name) LIKE 'I%'"},
      {"UPPER(name) LIKE '%S'", " UPPER(name) LIKE '%S'"},
      {"UPPER(name) LIKE ?", " UPPER(name) LIKE  ? /* 0 */"},
      {"UPPER(name) LIKE name", " UPPER(name) LIKE  name"},
      // Patterns that read the same upper-cased.
      {"UPPER(name) LIKE 'A_C%'", " name LIKE 'A_C%' IGNORE CASE"},
      {"UPPER(name) LIKE '%12-B'", " name LIKE '%12-B' IGNORE CASE"},
      {"UPPER(name) LIKE 'A' || 'B%'", " name LIKE 'A' || 'B%' IGNORE CASE"},
      // With IGNORE CASE already, UPPER adds nothing.
      {"UPPER(name) LIKE 'ab%' IGNORE CASE", " name LIKE 'ab%' IGNORE CASE"},
  };
  for (const Case& c : cases) EXPECT_EQ(f.Simplified(c.text), c.simplified) << c.text;
}

TEST(SqlLikeTest, TypeRefusalAndOperandTypes) {
  TLikeFixture f;
  EXPECT_EQ(f.CondError("n LIKE '1%'"),
            "Exception: Error in statement: The LIKE operator cannot be applied to columns of type "
            "Int32");
  f.columns.Add("d", krtDate, Variant(rtl::EncodeDate(2020, 1, 1)));
  EXPECT_EQ(
      f.CondError("d LIKE '1%'"),
      "Exception: Error in statement: The LIKE operator cannot be applied to columns of type Date");
  f.columns.Add("memo", krtBlobMemo, Variant("a long memo"));
  EXPECT_EQ(f.Truth("memo LIKE '%memo'"), TkrSqlTruth::True);
  f.columns.Add("bytes", krtBlob, rtl::VarByteArrayCreate(std::vector<uint8_t>{1, 2}));
  EXPECT_EQ(f.CondError("bytes LIKE '%a'"), "Exception: Error in statement: Type mismatch");
}

TEST(SqlLikeTest, ConstantPatternsCompileOnceAndOfferAPrefix) {
  TLikeFixture f;
  TkrSqlCPLike& like = f.Like("name LIKE 'a' || '%'");
  TkrSqlContext& ctx = f.context;
  rtl::Variant v;
  like.Evaluate(ctx, v);
  const TkrSqlLikePattern* first = like.Compiled();
  ASSERT_NE(first, nullptr);
  like.Evaluate(ctx, v);
  EXPECT_EQ(like.Compiled(), first);
  // A pattern from a column compiles per evaluation.
  f.columns.Add("pat", krtWideString, Variant(u"%c"), 10);
  TkrSqlCPLike& varying = f.Like("name LIKE pat");
  varying.Evaluate(ctx, v);
  EXPECT_TRUE(v.AsBoolean());
  EXPECT_EQ(varying.Compiled(), nullptr);
  f.columns["pat"].value = Variant(u"x%");
  varying.Evaluate(ctx, v);
  EXPECT_FALSE(v.AsBoolean());
  struct Case {
    const char* text;
    bool scan;
  };
  for (const Case& c :
       {Case{"name LIKE 'ab%'", false}, Case{"name LIKE 'a%'", false},
        Case{"name LIKE '%ab'", true}, Case{"name LIKE 'a_%'", true}, Case{"name LIKE 'a'", true},
        Case{"name LIKE 'ab%' ESCAPE '!'", true}, Case{"name LIKE pat", true}})
    EXPECT_EQ(f.Like(c.text).RequiresScan(), c.scan) << c.text;
}

// A pattern of 10,000 "%a" segments and a missing "b" against a million "a"s: each middle part
// is found at its leftmost place and never searched again, so the work stays proportional to
// the text and the pattern.
TEST(SqlLikeTest, ManySegmentsAgainstALongTextDoNotBacktrack) {
  std::u16string pattern;
  for (int i = 0; i < 10000; ++i) pattern += u"%a";
  const std::u16string text(1 << 20, u'a');
  const TkrSqlLikePattern missing(pattern + u"%b%", nullptr, nullptr, false);
  EXPECT_FALSE(missing.MatchText(text));
  const TkrSqlLikePattern tail(pattern + u"b", nullptr, nullptr, false);
  EXPECT_FALSE(tail.MatchText(text));
  const TkrSqlLikePattern all(pattern + u"%", nullptr, nullptr, false);
  EXPECT_TRUE(all.MatchText(text));
  const TkrSqlLikePattern masked(pattern + u"%_a_%", nullptr, nullptr, false);
  EXPECT_TRUE(masked.MatchText(text));
}

}  // namespace
