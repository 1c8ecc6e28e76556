/*
 * Checks the text helpers: cleaning, reading numbers, dates and amounts, splitting and joining,
 * and the globals set at start-up. The readers that take a default share one rule: text they
 * cannot read gives that default, not an exception. SplitDelimited replaces what the caller's list
 * held, which lets one list serve several calls in a test.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/Utility/lxClasses.h"
#include "app/Utility/lxUtils.h"
#include "platform/rtl/DateUtils.h"
#include "platform/rtl/SysUtils.h"

namespace {

using namespace qx;

// Copies the list into a vector, so that one comparison covers count, order and content.
std::vector<std::string> Items(const rtl::TStringList& l) {
  std::vector<std::string> r;
  for (int i = 0; i < l.Count(); ++i) r.push_back(l[i]);
  return r;
}

using V = std::vector<std::string>;

TEST(LxUtilsTest, TextCleaning) {
  // Characters outside printable ASCII go, an odd quote count is closed, the result trimmed.
  EXPECT_EQ(CleanPrintable(" a\tb\x01"
                           "c\xE9 "),
            "abc");
  EXPECT_EQ(CleanPrintable("say \"hi"), "say \"hi\"");
  EXPECT_EQ(CleanPrintable("\"ok\""), "\"ok\"");

  const TCharSet digits = TCharSet().AddRange('0', '9');
  // kFilterDelete drops the characters outside the set; a different character given here takes
  // their place.
  EXPECT_EQ(FilterChars("a1b2 ", digits, kFilterDelete), "12");
  EXPECT_EQ(FilterChars("1a2", digits, '-'), "1-2");
  EXPECT_EQ(FilterChars("a1a", digits, ' '), "1");  // replaced, then trimmed

  EXPECT_EQ(TrimUpper("  abc d "), "ABC D");
  EXPECT_EQ(UnquoteSingle("'it''s'"), "it's");
  EXPECT_EQ(UnquoteSingle("''"), "");
  EXPECT_EQ(UnquoteSingle("'"), "'");  // one quote does not enclose anything
  EXPECT_EQ(UnquoteSingle("'a"), "'a");
  EXPECT_EQ(TrimToCharSet("..x1y..", TCharSet("xy1")), "x1y");
  EXPECT_EQ(TrimToCharSet("--", TCharSet("x")), "");
}

TEST(LxUtilsTest, NumbersAndFlags) {
  EXPECT_EQ(IntToText(-42), "-42");
  EXPECT_EQ(TextToIntDef("17", 5), 17);
  // The whole text has to be an integer: "17.5" is not cut to 17.
  EXPECT_EQ(TextToIntDef("17.5", 5), 5);
  EXPECT_EQ(TextToIntDef("", -1), -1);
  EXPECT_DOUBLE_EQ(TextToFloatDef("2.5", 1), 2.5);
  EXPECT_DOUBLE_EQ(TextToFloatDef("x", 1), 1);
  EXPECT_TRUE(TextToBool("True"));
  EXPECT_TRUE(TextToBool("1"));
  EXPECT_FALSE(TextToBool("false"));
  EXPECT_FALSE(TextToBool(""));
  // The lower bound belongs to the range.
  EXPECT_TRUE(InRange(5, 5, 6));
  EXPECT_FALSE(InRange(7, 5, 6));
  EXPECT_TRUE(InRangeFloat(0.5, 0, 1));
}

TEST(LxUtilsTest, ParseDateLoose) {
  const rtl::TDateTime def = rtl::EncodeDateTime(2010, 6, 15, 13, 45, 0, 0);
  // This is the time part of the default, 13:45. ParseDateLoose takes only the date from the text,
  // so each date it reads carries this time, even for "1/1/2001 10:30".
  const rtl::TDateTime noon = rtl::EncodeTime(13, 45, 0, 0);
  struct Case {
    const char* text;
    rtl::TDateTime expected;
  };
  // The day comes before the month, so 3.4.30 is 3 April. Two-digit years turn at 30: 29 is 2029
  // and 30 is 1930. A missing month or year is taken from the default, while an impossible date
  // gives the default as a whole.
  const Case cases[] = {
      {"1/1/2001", rtl::EncodeDate(2001, 1, 1) + noon},
      {"12 Jan 99", rtl::EncodeDate(1999, 1, 12) + noon},
      {"12 january 29", rtl::EncodeDate(2029, 1, 12) + noon},
      {"3.4.30", rtl::EncodeDate(1930, 4, 3) + noon},
      {"31/2/2001", def},  // no such day
      {"", def},
      {"20", rtl::EncodeDate(2010, 6, 20) + noon},    // only the day given
      {"7 MAR", rtl::EncodeDate(2010, 3, 7) + noon},  // the year of the default
      {"0/0/0", def},                                 // zeros are not numbers
      {"1/1/2001 10:30", rtl::EncodeDate(2001, 1, 1) + noon},
  };
  for (const Case& c : cases) EXPECT_DOUBLE_EQ(ParseDateLoose(c.text, def), c.expected) << c.text;
}

TEST(LxUtilsTest, ParseCurrency) {
  // Currency counts ten-thousandths, so this default is -0.0001, which none of the readable texts
  // gives.
  const rtl::Currency def = rtl::Currency::FromScaled(-1);
  EXPECT_EQ(ParseCurrency("$1,234.50", def).value, 12345000);
  // -12.34567 is -123456.7 ten-thousandths and is rounded, not cut, to -123457.
  EXPECT_EQ(ParseCurrency("-12.34567", def).value, -123457);
  EXPECT_EQ(ParseCurrency("n/a", def), def);
  EXPECT_EQ(ParseCurrency("", def), def);
  // Beyond the range of Currency: the default, not an exception.
  EXPECT_EQ(ParseCurrency("99999999999999999999", def), def);
}

TEST(LxUtilsTest, SplitDelimited) {
  rtl::TStringList l;
  // A delimiter inside double quotes does not split, and those quotes stay in the item. The
  // delimiter at the end adds no empty item.
  SplitDelimited(';', "a;\"b;c\";d;", l);
  EXPECT_EQ(Items(l), (V{"a", "\"b;c\"", "d"}));
  // The first item starts with a blank, so its quotes do not enclose it and survive; 'y''s' is
  // enclosed and loses them.
  SplitDelimited(';', " 'x' ; ;'y''s';", l);
  EXPECT_EQ(Items(l), (V{"'x'", "", "y's"}));  // unquoted before trimming
  SplitDelimited(';', "", l);
  EXPECT_EQ(l.Count(), 0);
  // An unclosed quote takes the rest of the text, delimiters included, as one item.
  SplitDelimited(',', "a,\"unclosed,b", l);
  EXPECT_EQ(Items(l), (V{"a", "\"unclosed,b"}));
}

TEST(LxUtilsTest, SplitWordsAndJoin) {
  rtl::TStringList l;
  // A quoted phrase stays one word without its quotes. "--" and "_/" hold nothing that is kept and
  // so give no word, and "a+b" closes up to "ab".
  SplitWords("  Hello,  \"big world\" -- _/ a+b [x]  ", l);
  EXPECT_EQ(Items(l), (V{"Hello", "big world", "ab", "[x]"}));
  EXPECT_EQ(JoinStrings(", ", l), "Hello, big world, ab, [x]");
  l.Clear();
  EXPECT_EQ(JoinStrings(", ", l), "");
}

TEST(LxUtilsTest, InitialisedGlobals) {
  EXPECT_DOUBLE_EQ(MinDate, rtl::EncodeDate(1950, 1, 1));
  EXPECT_DOUBLE_EQ(MaxDate, rtl::EncodeDate(2099, 12, 31));
  EXPECT_LT(FirstDayOfYear, LastDayOfYear);
  EXPECT_LT(LastDayOfYear, LastDayOfNextYear);
  EXPECT_GT(PerfFrequency, 0);
  ASSERT_NE(IntegerStack(), nullptr);
  // The last value pushed comes out first and keeps its sign. An empty stack gives 0, so a caller
  // cannot tell that from a pushed 0.
  IntegerStack()->PushInt(-7);
  IntegerStack()->PushInt(3);
  EXPECT_EQ(IntegerStack()->PopInt(), 3);
  EXPECT_EQ(IntegerStack()->PopInt(), -7);
  EXPECT_EQ(IntegerStack()->PopInt(), 0);  // empty
}

}  // namespace
