// Filter texts and search conditions turned into expression blocks, evaluated by the
// server's evaluator over records of a table.
#include "engine/client/krdbFilter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/rtl/ByteCoding.h"
#include "platform/rtl/DateUtils.h"
#include "tests/engine/dictionary/KeyFilterTestSupport.h"

namespace {

using namespace kr;

// A table of the field kinds a filter meets, with a few records.
class FilterTable {
 public:
  // The order of the Add calls fixes the field numbers, so a new field belongs at the end.
  // SetDouble counts them from zero, which makes Span 11, while the locate tests count from one,
  // where Id is 1 and Full Name is 9.
  FilterTable() {
    t_.Add("Id", krtInt32);
    t_.Add("Name", krtShortString, 20);
    t_.Add("Price", krtCurrency);
    t_.Add("Born", krtDate);
    t_.Add("Active", krtBoolean);
    t_.Add("Ratio", krtDouble);
    t_.Add("Stamp", krtDateTime);
    t_.Add("Photo", krtBlob);
    t_.Add("Full Name", krtWideString, 20);
    t_.Add("Small", krtSingle);
    t_.Add("At", krtTime);
    t_.Add("Span", krtInterval);
    const rtl::Variant null = rtl::Variant::NullValue();
    auto date = [](int y, int m, int d) {
      return rtl::Variant::FromDateTime(rtl::EncodeDate(y, m, d));
    };
    auto stamp = [](int y, int m, int d, int h) {
      return rtl::Variant::FromDateTime(rtl::EncodeDateTime(y, m, d, h, 0, 0, 0));
    };
    auto time = [](int h, int n) {
      return rtl::Variant::FromDateTime(rtl::EncodeTime(h, n, 0, 0));
    };
    // Currency::FromScaled takes ten-thousandths, so 1000 is 0.1, 25000 is 2.5 and 70000 is 7. The
    // eleven values fill Id to At in the order of the Add calls; Span is left out and is written
    // separately below.
    records_.push_back(
        t_.Record({1, "Apple", rtl::Currency::FromScaled(1000), date(1990, 5, 1), true, 0.5,
                   stamp(2001, 2, 3, 10), null, u"Anna Apple", 0.1f, time(9, 30)}));
    records_.push_back(
        t_.Record({2, "apricot", rtl::Currency::FromScaled(25000), date(1985, 1, 1), false, 1.25,
                   stamp(2001, 2, 3, 12), null, u"Bob", 2.5f, time(12, 0)}));
    // The record with the missing values: beyond Id and Name it holds nothing. It decides the null
    // cases, and it turns up in results such as "Ratio < 1e0" because a missing value sorts below
    // every present one.
    records_.push_back(
        t_.Record({3, "Banana", null, null, null, null, null, null, null, null, null}));
    records_.push_back(
        t_.Record({4, "O'Neil", rtl::Currency::FromScaled(70000), date(2000, 12, 31), true, 3.0,
                   stamp(2010, 1, 1, 0), null, u"Orla", 7.0f, time(23, 59)}));
    // Only the first two records get a Span, at zero-based positions 0 and 1, so "Span > 1500" can
    // find record 2 alone.
    SetDouble(0, 11, 1500);
    SetDouble(1, 11, 90000);
  }

  // Writes a stored 8-byte value (an interval's milliseconds) into a record.
  void SetDouble(size_t record, int32_t field, double value) {
    // PutValue writes nothing but the eight bytes of the value. The null mark is kept apart from
    // them and has to be cleared as well, or the field would still count as missing.
    t_.Fields()->SetFieldNull(field, records_[record].data(), false);
    rtl::PutValue<double>(t_.Fields()->GetFieldPtr(field, records_[record].data()), value);
  }

  // The ids of the records the block keeps.
  std::string Matches(const TkrCANExpr& block) {
    // The ids are positions plus one and agree with the Id values only because the constructor
    // adds the records in Id order. With the first and third kept the answer is "1,3"; with none
    // kept it is "".
    std::string ids;
    for (size_t i = 0; i < records_.size(); ++i) {
      // An empty block means no condition. It keeps the record without calling the evaluator,
      // which is how the texts "" and "   " select all four.
      if (block.empty() ||
          krEvaluateExpression(block.data(), block.size(), t_.Fields(), records_[i].data())) {
        if (!ids.empty()) ids += ",";
        ids += std::to_string(i + 1);
      }
    }
    return ids;
  }

  // A text that is refused leaves here as an exception and not as an empty list, so a wrong
  // refusal cannot pass for "no record matches".
  std::string Filter(std::string_view text, vcl::TFilterOptions options = {}) {
    return Matches(krParseFilterExpression(text, options, *t_.Fields()));
  }

  // The message a refused text raises ("" when it is accepted).
  std::string Refusal(std::string_view text) {
    // Only EDatabaseError is turned into text. Any other exception leaves the helper and fails the
    // test, so a refusal has to be of this type as well as carry the right words.
    try {
      krParseFilterExpression(text, {}, *t_.Fields());
    } catch (const vcl::EDatabaseError& e) {
      return e.Message();
    }
    return "";
  }

  IkrFieldsSource& Fields() { return *t_.Fields(); }

 private:
  // The records are bare bytes laid out by this table. They can be read only through its field
  // descriptions, so the two belong together.
  keytest::Table t_;
  std::vector<keytest::Bytes> records_;
};

TEST(FilterTexts, SelectTheRecordsTheySay) {
  struct Case {
    const char* text;
    const char* ids;
  };
  // Some rows guard a grouping. "NOT Id = 1 AND Id < 3" gives 2; if NOT covered the whole text it
  // would give 2,3,4. Others guard the handling of nulls: "= NULL" and "<> NULL" act as null
  // tests, and "not Active" keeps record 3, whose Active is missing, although "Active = False"
  // does not. A LIKE pattern without '%' has to equal the whole value, so 'an' finds nothing where
  // '%an%' finds Banana.
  const Case cases[] = {
      {"", "1,2,3,4"},
      {"   ", "1,2,3,4"},
      {"Id = 2", "2"},
      {"Id <> 2", "1,3,4"},
      {"Id >= 3", "3,4"},
      {"3 > Id", "1,2"},  // a constant on the left is mirrored
      {"Id = -1", ""},
      {"Id > 1 and Id < 4", "2,3"},
      {"Id = 1 or Id = 4", "1,4"},
      {"not (Id = 1 or Id = 4)", "2,3"},
      {"NOT Id = 1 AND Id < 3", "2"},            // NOT binds tighter than AND
      {"Id = 1 or Id = 2 and Name = 'x'", "1"},  // AND binds tighter than OR
      {"Id in (1, 3)", "1,3"},
      {"Id not in (1, 3)", "2,4"},
      {"Name = 'Apple'", "1"},
      {"Name = 'apple'", ""},
      {"Name = 'O''Neil'", "4"},
      {"Name = 'A*'", "1"},  // prefix
      {"Name <> 'A*'", "2,3,4"},
      {"Name = '*'", "1,2,3,4"},
      {"Name > 'B'", "3,4"},  // the locale's order: apricot before B
      {"Name like 'an'", ""},
      {"Name like '%an%'", "3"},
      {"Name like 'Ban%'", "3"},
      {"Name like 'Banana'", "3"},
      {"Name not like '%p%'", "3,4"},
      {"[Full Name] = 'Bob'", "2"},
      {"\"Full Name\" = 'Orla'", "4"},
      {"Price = 0.1", "1"},  // currency against a decimal literal
      {"Price = '2.5'", "2"},
      {"Price > 1", "2,4"},  // a missing value is less than any value
      {"Small = 0.1", "1"},  // single against a decimal literal
      {"Ratio = 1.25", "2"},
      {"Ratio < 1e0", "1,3"},
      {"Born = '1985-01-01'", "2"},
      {"Born > '1989-12-31'", "1,4"},
      {"Born = '2000-12-31 00:00'", "4"},
      {"Stamp = '2001-02-03 12:00:00'", "2"},
      {"Stamp < '2001-02-03T11:00'", "1,3"},
      {"At = '09:30'", "1"},
      {"At > '12:00:00.000'", "4"},
      {"Active", "1,4"},
      {"not Active", "2,3"},
      {"Active = False", "2"},
      {"Active = 'True'", "1,4"},
      {"Price is null", "3"},
      {"Price is not null", "1,2,4"},
      {"Born = NULL", "3"},
      {"NULL <> Born", "1,2,4"},
      {"Photo is null", "1,2,3,4"},
      {"Id = Id", "1,2,3,4"},
      {"Price > Ratio", "2,4"},
      {"true", "1,2,3,4"},
      {"1 = 2", ""},
      {"'a' < 'b' and Id = 1", "1"},
      {"(Id) = (2)", "2"},
      {"Span = 1500", "1"},
      {"Span > 1500", "2"},
  };
  FilterTable t;
  for (const Case& c : cases) {
    // The cases share one loop and a failed EXPECT does not stop it, so the trace is what tells
    // which text went wrong.
    SCOPED_TRACE(c.text);
    EXPECT_EQ(t.Filter(c.text), c.ids);
  }
}

TEST(FilterTexts, OptionsChangeTextComparisons) {
  FilterTable t;
  // Ignoring case has to reach equality, the '*' prefix and both LIKE forms. 'a*' then finds Apple
  // as well as apricot, where the exact 'A*' finds Apple alone.
  const vcl::TFilterOptions ci{vcl::foCaseInsensitive};
  EXPECT_EQ(t.Filter("Name = 'APPLE'", ci), "1");
  EXPECT_EQ(t.Filter("Name = 'a*'", ci), "1,2");
  EXPECT_EQ(t.Filter("Name like '%AN%'", ci), "3");
  EXPECT_EQ(t.Filter("Name like 'AP%'", ci), "1,2");
  // Without partial comparison a '*' is an ordinary character.
  EXPECT_EQ(t.Filter("Name = 'A*'", {vcl::foNoPartialCompare}), "");
}

TEST(FilterTexts, RefusedWithTheirReason) {
  struct Case {
    const char* text;
    const char* message;
  };
  // The place of an operator decides the message. In "Id + 1 = 2" it stands where the comparison
  // is still open and is refused as arithmetic; in "Id = 2 * 3" the comparison "Id = 2" is already
  // complete, so the rest counts as text left over. In "12abc = 1" the number ends after 12 and
  // the letter is what gets reported.
  const Case cases[] = {
      {"Id = ", "Expression expected but nothing found"},
      {"Id = 1 2", "Filter expression incorrectly terminated"},
      {"(Id = 1", "')' expected but nothing found"},
      {"[Full Name = 'x'", "Unterminated field name"},
      {"Name = 'abc", "Unterminated string constant"},
      {"Id = 1 ; ", "Invalid filter expression character: ';'"},
      {"Nobody = 1", "Field 'Nobody' not found"},
      {"Id + 1 = 2", "Arithmetic in filter expressions not supported"},
      {"Id = 2 * 3", "Filter expression incorrectly terminated"},
      {"Id = -Id", "Arithmetic in filter expressions not supported"},
      {"Upper(Name) = 'A'", "Function 'Upper' is not supported in a filter"},
      {"Photo = 'x'", "Field 'Photo' cannot be used in a filter expression"},
      {"Id < NULL", "NULL only allowed with '=' and '<>'"},
      {"Name", "Field 'Name' is not of type Boolean"},
      {"Id = 1 and 5", "Boolean expression expected"},
      {"Id = 'x'", "Constant is not correct type Integer"},
      {"Born = 'yesterday'", "Constant is not correct type Date"},
      {"Active = 'maybe'", "Constant is not correct type Boolean"},
      {"Name = 5", "Constant is not correct type String"},
      {"Id = Name", "Type mismatch in expression"},
      {"(Id = 1) = (Id = 2)", "Type mismatch in expression"},
      {"Id = 99999999999999999999", "Constant out of range"},
      {"Id in ()", "IN predicate list may not be empty"},
      {"Id in (1 2)", "')' or ',' expected but '2' found"},
      {"Id in 1", "'(' expected but '1' found"},
      {"Name like '%pple'",
       "LIKE pattern '%pple' is not supported in a filter; use 'text', "
       "'text%' or '%text%'"},
      {"Name like 'A_ple'",
       "LIKE pattern 'A_ple' is not supported in a filter; use 'text', "
       "'text%' or '%text%'"},
      {"Id like '1%'", "Field 'Id' cannot be used in a filter expression"},
      {"Id is 1", "Expression expected but '1' found"},
      {"and Id = 1", "Expression expected but 'and' found"},
      {"12abc = 1", "Invalid filter expression character: 'a'"},
  };
  FilterTable t;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(t.Refusal(c.text), c.message);
  }
}

TEST(FilterTexts, ErrorsNameTheComponent) {
  FilterTable t;
  rtl::TComponent* owner = nullptr;
  // The component has no owner, so nothing else frees it; the Free at the end does.
  auto* c = rtl::Create<rtl::TComponent>(owner);
  c->SetName("Orders");
  try {
    krParseFilterExpression("Id = ", {}, t.Fields(), c);
    // Reached only when the text was accepted. Without it the test would pass although nothing had
    // been raised.
    ADD_FAILURE();
  } catch (const vcl::EDatabaseError& e) {
    // The same text without a component raises the same message with no "Orders: " before it, as
    // the refusal table shows.
    EXPECT_EQ(e.Message(), "Orders: Expression expected but nothing found");
  }
  c->Free();
}

TEST(FilterTexts, OversizedTextsAreRefused) {
  FilterTable t;
  // One comparison and 3000 more joined by OR: every term is valid on its own, so length is the
  // only reason left to refuse the text.
  std::string terms = "Id = 0";
  for (int i = 0; i < 3000; ++i) terms += " or Id = " + std::to_string(i);
  EXPECT_EQ(t.Refusal(terms), "Filter expression too long");
  // Far more terms than any block holds: refused before the tree grows deep.
  std::string many = "Id in (0";
  // Adds 200000 entries to the one in the opening text. They form a flat list, so the length limit
  // has to stop them and not the nesting limit.
  for (int i = 0; i < 200000; ++i) many += ",1";
  EXPECT_EQ(t.Refusal(many + ")"), "Filter expression too long");
  // Balanced parentheses around a valid comparison, so depth is the only thing wrong. The expected
  // outcome is an ordinary error and not an exhausted stack.
  EXPECT_EQ(t.Refusal(std::string(100000, '(') + "Id = 1" + std::string(100000, ')')),
            "Filter expression nested too deeply");
  // A chain of NOTs nests without a single parenthesis, so the depth limit has to count it too.
  std::string nots;
  for (int i = 0; i < 100000; ++i) nots += "not ";
  EXPECT_EQ(t.Refusal(nots + "Active"), "Filter expression nested too deeply");
  // Within the limits nesting works.
  EXPECT_EQ(t.Filter(std::string(150, '(') + "Id = 1" + std::string(150, ')')), "1");
}

// Pins docs/formats/filter-expression.md (its example).
TEST(FilterTexts, GoldenBlock) {
  // The block is compared byte by byte. A change of layout made in both the parser and the
  // evaluator would leave the other tests passing and show up only here.
  FilterTable t;
  const std::vector<uint8_t> expected = {
      0x02, 0x00, 0x37, 0x00, 0x03, 0x00, 0x0A, 0x00, 0x30, 0x00,              // header
      0x02, 0x00, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00, 0x0C, 0x00, 0x18, 0x00,  // binary =
      0x04, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00,  // field 1
      0x05, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x06, 0x00, 0x04, 0x00, 0x03, 0x00,  // 7
      0x49, 0x64, 0x00, 0x07, 0x00, 0x00, 0x00,  // literals
  };
  EXPECT_EQ(krParseFilterExpression("Id = 7", {}, t.Fields()), expected);
}

TEST(LocateConditions, MatchFieldsByTheirValues) {
  struct Case {
    const char* name;
    std::vector<int32_t> fields;
    std::vector<rtl::Variant> values;
    bool caseInsensitive;
    bool partial;
    const char* ids;
  };
  const rtl::Variant null = rtl::Variant::NullValue();
  // Field numbers count from one. Partial matching applies to the last field only: with fields {2,
  // 1} and values {"Ap", 1} the last is Id, so Name would have to equal "Ap" in full and no record
  // fits, while {5, 2} with "O'" finds O'Neil. A '*' has no special meaning here, unlike in a
  // filter text.
  const Case cases[] = {
      {"one integer", {1}, {3}, false, false, "3"},
      {"integer as text", {1}, {"4"}, false, false, "4"},
      {"text exact", {2}, {"Apple"}, false, false, "1"},
      {"text, other case", {2}, {"APPLE"}, false, false, ""},
      {"text ignoring case", {2}, {"APPLE"}, true, false, "1"},
      {"partial text", {2}, {"Ap"}, false, true, "1"},
      {"partial ignoring case", {2}, {"ap"}, true, true, "1,2"},
      {"empty partial matches all", {2}, {""}, false, true, "1,2,3,4"},
      {"a star is no wildcard", {2}, {"A*"}, false, false, ""},
      {"null value", {3}, {null}, false, false, "3"},
      {"two fields", {1, 5}, {4, true}, false, false, "4"},
      {"two fields, partial last", {5, 2}, {true, "O'"}, false, true, "4"},
      {"partial only on the last", {2, 1}, {"Ap", 1}, false, true, ""},
      {"currency", {3}, {rtl::Currency::FromScaled(25000)}, false, false, "2"},
      {"double", {6}, {1.25}, false, false, "2"},
      {"date", {4}, {rtl::Variant::FromDateTime(rtl::EncodeDate(1985, 1, 1))}, false, false, "2"},
      {"wide text", {9}, {u"Bob"}, false, false, "2"},
  };
  FilterTable t;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The block goes through the same evaluator as the filter texts, so both ways of building
    // conditions are held to one meaning.
    EXPECT_EQ(t.Matches(krBuildLocateExpression(t.Fields(), c.fields, c.values, c.caseInsensitive,
                                                c.partial)),
              c.ids);
  }
}

TEST(LocateConditions, ValuesThatDoNotFitTheirField) {
  FilterTable t;
  // Three different causes: "x" is no number for Id, field 8 is the blob Photo, and 99 lies beyond
  // the twelve fields. Only the type of the exception is checked, not its message.
  const std::vector<int32_t> id{1};
  const std::vector<rtl::Variant> text{rtl::Variant("x")};
  EXPECT_THROW(krBuildLocateExpression(t.Fields(), id, text, false, false), vcl::EDatabaseError);
  const std::vector<int32_t> photo{8};
  EXPECT_THROW(krBuildLocateExpression(t.Fields(), photo, text, false, false), vcl::EDatabaseError);
  const std::vector<int32_t> none{99};
  EXPECT_THROW(krBuildLocateExpression(t.Fields(), none, text, false, false), vcl::EDatabaseError);
}

}  // namespace
