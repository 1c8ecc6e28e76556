/*
 * Checks locale lookups by numeric id against the Windows conventions: resolving default and
 * neutral ids, validity and enumeration, code pages, single values as 16-bit or 8-bit text, and
 * the filling of TFormatSettings. Expected values are spelled out for each locale, so a change in
 * the locale data behind the functions shows up as a failure here. The default locale is state
 * shared by all the tests. The test that changes it puts 0x0409 back, and later expectations count
 * on that.
 */
#include "platform/os/Locales.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "platform/os/CodePages.h"
#include "platform/os/OsError.h"

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winit-list-lifetime"
#include "platform/rtl/SysUtils.h"
#pragma GCC diagnostic pop

namespace {

using namespace os;

// Ids that stand for another locale resolve to a full one, and full ids come back unchanged. Bits
// above the low 16 choose the sort order and survive the conversion: 0x0007 becomes 0x0407, and
// 0x10007 becomes 0x10407.
TEST(Locales, DefaultIdsAndNeutralLanguagesConvert) {
  const std::pair<LCID, LCID> cases[] = {
      {LOCALE_NEUTRAL, 0x0409},
      {LOCALE_USER_DEFAULT, 0x0409},
      {LOCALE_SYSTEM_DEFAULT, 0x0409},
      {0x0009, 0x0409},
      {0x0007, 0x0407},
      {0x10007, 0x10407},
      {0x0407, 0x0407},
      {0x0C0A, 0x0C0A},
      {LOCALE_INVARIANT, 0x007F},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(ConvertDefaultLocale(in), out) << std::hex << in;

  // One call moves both the user and the system default. The checks after it use EXPECT, so the
  // restore at the end runs even when one of them fails.
  ASSERT_TRUE(SetDefaultLocale(0x0407));
  EXPECT_EQ(ConvertDefaultLocale(LOCALE_USER_DEFAULT), 0x0407u);
  EXPECT_EQ(GetSystemDefaultLCID(), 0x0407u);
  EXPECT_EQ(GetLocaleStrW(LOCALE_USER_DEFAULT, LOCALE_SENGLANGUAGE, u""), u"German");
  // An unknown id is refused.
  EXPECT_FALSE(SetDefaultLocale(0x1234));
  EXPECT_TRUE(SetDefaultLocale(0x0409));
}

TEST(Locales, ValidityAndEnumeration) {
  for (LCID id : {0x0409u, 0x0407u, 0x040Cu, 0x0410u,  0x0C0Au, 0x0413u,         0x041Du, 0x0406u,
                  0x0414u, 0x040Bu, 0x0419u, 0x0415u,  0x0405u, 0x040Eu,         0x0408u, 0x041Fu,
                  0x040Du, 0x0401u, 0x0411u, 0x0412u,  0x0804u, 0x0404u,         0x041Eu, 0x042Au,
                  0x0816u, 0x0416u, 0x0809u, 0x10407u, 0x040Au, LOCALE_INVARIANT})
    EXPECT_TRUE(IsValidLocale(id, LCID_SUPPORTED)) << std::hex << id;
  // Default and neutral ids only stand for a locale, so they are not valid themselves and need
  // ConvertDefaultLocale first. 0x1234 names no locale at all.
  for (LCID id : {LOCALE_NEUTRAL, LOCALE_USER_DEFAULT, LOCALE_SYSTEM_DEFAULT, 0x0009u, 0x1234u})
    EXPECT_FALSE(IsValidLocale(id, LCID_INSTALLED)) << std::hex << id;
  // With neither flag set, even a known locale is not valid.
  EXPECT_FALSE(IsValidLocale(0x0409, 0));

  const std::vector<LCID> main = EnumSystemLocales(LCID_INSTALLED);
  const std::vector<LCID> alternate = EnumSystemLocales(LCID_ALTERNATE_SORTS);
  const std::vector<LCID> all = EnumSystemLocales(LCID_SUPPORTED | LCID_ALTERNATE_SORTS);
  auto has = [](const std::vector<LCID>& v, LCID id) {
    return std::find(v.begin(), v.end(), id) != v.end();
  };
  // 0x040A belongs to the main list although its sort is called "Traditional", because its sort
  // bits are zero. 0x10407 has a sort bit set and appears only among the alternates.
  EXPECT_TRUE(has(main, 0x0409) && has(main, 0x040A) && !has(main, 0x10407));
  EXPECT_TRUE(has(alternate, 0x10407) && has(alternate, 0x20804) && !has(alternate, 0x0409));
  // Together the flags give the sum of both lists, so neither flag hides entries of the other.
  EXPECT_EQ(all.size(), main.size() + alternate.size());
  for (LCID id : all) EXPECT_TRUE(IsValidLocale(id, LCID_INSTALLED)) << std::hex << id;
}

TEST(Locales, DefaultCodePagesByLanguage) {
  struct Case {
    LCID lcid;
    uint32_t ansi, oem;
  };
  // Each row holds the id, the ANSI page and the OEM page. They often differ, as 1252 and 850 for
  // 0x0407, but are the same in the East Asian rows. 0x0439 expects 0 and 1 instead of the number
  // of a real page.
  const Case cases[] = {
      {0x0409, 1252, 437}, {0x0407, 1252, 850},  {0x0415, 1250, 852}, {0x0419, 1251, 866},
      {0x0408, 1253, 737}, {0x041F, 1254, 857},  {0x040D, 1255, 862}, {0x0401, 1256, 720},
      {0x0425, 1257, 775}, {0x042A, 1258, 1258}, {0x041E, 874, 874},  {0x0411, 932, 932},
      {0x0804, 936, 936},  {0x0412, 949, 949},   {0x0404, 950, 950},  {0x0439, 0, 1},
  };
  // With LOCALE_RETURN_NUMBER the buffer receives a 32-bit number instead of text, and the result
  // is its size, 4 bytes. memcpy moves it out without any demand on the alignment of the char
  // array.
  auto number = [](LCID lcid, LCTYPE type) {
    uint32_t n = 0;
    char bytes[4];
    EXPECT_EQ(GetLocaleInfoA(lcid, type | LOCALE_RETURN_NUMBER, bytes), 4);
    std::memcpy(&n, bytes, sizeof n);
    return n;
  };
  for (const Case& c : cases) {
    EXPECT_EQ(number(c.lcid, LOCALE_IDEFAULTANSICODEPAGE), c.ansi) << std::hex << c.lcid;
    EXPECT_EQ(number(c.lcid, LOCALE_IDEFAULTCODEPAGE), c.oem) << std::hex << c.lcid;
    EXPECT_EQ(LocaleAnsiCodePage(c.lcid), c.ansi) << std::hex << c.lcid;
  }
  // Without the number flag the same value comes as decimal text.
  EXPECT_EQ(GetLocaleStrW(0x0411, LOCALE_IDEFAULTANSICODEPAGE, u""), u"932");
  EXPECT_EQ(number(0x040C, LOCALE_ILANGUAGE), 0x040Cu);  // hexadecimal text, read as such
}

TEST(Locales, GetLocaleInfoFollowsTheWindowsConventions) {
  // An empty buffer asks for the size needed, which counts the closing zero: 7 letters and 1 make
  // 8.
  EXPECT_EQ(GetLocaleInfoW(0x0409, LOCALE_SENGLANGUAGE, {}), 8);  // "English" and the zero
  char16_t buf[8];
  ASSERT_EQ(GetLocaleInfoW(0x0409, LOCALE_SENGLANGUAGE, buf), 8);
  EXPECT_EQ(std::u16string(buf), u"English");
  // One unit short: the seven letters fit but the closing zero does not, so the call fails and
  // does not cut the text.
  char16_t small[7];
  EXPECT_EQ(GetLocaleInfoW(0x0409, LOCALE_SENGLANGUAGE, small), 0);
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  // An unknown type and a number asked of a text value are both flag errors, while an unknown
  // locale is a parameter error.
  EXPECT_EQ(GetLocaleInfoW(0x0409, 0x7777, buf), 0);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_FLAGS);
  EXPECT_EQ(GetLocaleInfoW(0x0409, LOCALE_SENGLANGUAGE | LOCALE_RETURN_NUMBER, buf), 0);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_FLAGS);
  EXPECT_EQ(GetLocaleInfoW(0x1234, LOCALE_SENGLANGUAGE, buf), 0);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  // The string form reports no error code here but returns the caller's fallback.
  EXPECT_EQ(GetLocaleStrW(0x1234, LOCALE_SENGLANGUAGE, u"none"), u"none");

  // 8-bit values come in the locale's own page unless the ANSI page is asked for.
  char a[32];
  ASSERT_GT(GetLocaleInfoA(0x0419, LOCALE_SENGLANGUAGE, a), 0);
  EXPECT_STREQ(a, "Russian");
  // The result counts the closing zero, hence n - 1 characters. A character the page lacks turns
  // into a question mark, and the call still succeeds.
  const int n = GetLocaleInfoA(0x0419, LOCALE_SCURRENCY | LOCALE_USE_CP_ACP, a);
  EXPECT_EQ(std::string(a, static_cast<size_t>(n - 1)), "?");  // the ruble sign is not in 1252
  ASSERT_GT(GetLocaleInfoA(0x0419, LOCALE_SABBREVDAYNAME1, a), 0);
  // The page of 0x0419 is 1251, so decoding the bytes with it must give the same text as the
  // 16-bit call.
  EXPECT_EQ(ToWide(a, 1251), GetLocaleStrW(0x0419, LOCALE_SABBREVDAYNAME1, u""));
}

TEST(Locales, NamesAndSorts) {
  struct Case {
    LCID lcid;
    LCTYPE type;
    std::u16string value;
  };
  // A sort id changes only the sort name: 0x10407 still reports language 0407. Days are numbered
  // from Monday, so LOCALE_SDAYNAME1 + 6 is Sunday, and the first day of the week counts the same
  // way from 0: "6" is Sunday for 0x0409 and "0" is Monday for 0x0407.
  const Case cases[] = {
      {0x0409, LOCALE_SLANGUAGE, u"English (United States)"},
      {0x0407, LOCALE_SLANGUAGE, u"German (Germany)"},
      {0x0407, LOCALE_SENGCOUNTRY, u"Germany"},
      {0x040C, LOCALE_SISO639LANGNAME, u"fr"},
      {0x040C, LOCALE_ILANGUAGE, u"040c"},
      {0x0409, LOCALE_SSORTNAME, u"Default"},
      {0x10407, LOCALE_SSORTNAME, u"Phone Book (DIN)"},
      {0x040A, LOCALE_SSORTNAME, u"Traditional"},
      {0x10407, LOCALE_ILANGUAGE, u"0407"},
      {LOCALE_INVARIANT, LOCALE_SLANGUAGE, u"Invariant Language (Invariant Country)"},
      {LOCALE_INVARIANT, LOCALE_SSHORTDATE, u"MM/dd/yyyy"},
      {0x0409, LOCALE_SDAYNAME1, u"Monday"},
      {0x0409, LOCALE_SDAYNAME1 + 6, u"Sunday"},
      {0x0409, LOCALE_SABBREVMONTHNAME1 + 11, u"Dec"},
      {0x0409, LOCALE_IFIRSTDAYOFWEEK, u"6"},
      {0x0407, LOCALE_IFIRSTDAYOFWEEK, u"0"},
      {0x0409, LOCALE_IMEASURE, u"1"},
      {0x0407, LOCALE_IMEASURE, u"0"},
      {0x0401, LOCALE_SDECIMAL, u"."},  // Latin digits' separators, not the Arabic ones
  };
  // The fallback text equals none of the expected values, so a failed lookup cannot pass as a
  // match.
  for (const Case& c : cases)
    EXPECT_EQ(GetLocaleStrW(c.lcid, c.type, u"<failed>"), c.value)
        << std::hex << c.lcid << " type " << c.type;
}

TEST(Locales, UsEnglishFormatSettingsAreTheRuntimeDefaults) {
  rtl::TFormatSettings fs;
  // fs starts out equal to the defaults it is compared with. These fields are spoiled first, so
  // that one the call leaves alone shows up as "x".
  fs.CurrencyString = "x";
  fs.ShortDateFormat = "x";
  fs.LongTimeFormat = "x";
  fs.LongDayNames[0] = "x";
  GetLocaleFormatSettings(0x0409, fs);
  const rtl::TFormatSettings def;
  EXPECT_EQ(fs.CurrencyString, def.CurrencyString);
  EXPECT_EQ(fs.CurrencyFormat, def.CurrencyFormat);
  EXPECT_EQ(fs.NegCurrFormat, def.NegCurrFormat);
  EXPECT_EQ(fs.ThousandSeparator, def.ThousandSeparator);
  EXPECT_EQ(fs.DecimalSeparator, def.DecimalSeparator);
  EXPECT_EQ(fs.CurrencyDecimals, def.CurrencyDecimals);
  EXPECT_EQ(fs.DateSeparator, def.DateSeparator);
  EXPECT_EQ(fs.TimeSeparator, def.TimeSeparator);
  EXPECT_EQ(fs.ListSeparator, def.ListSeparator);
  EXPECT_EQ(fs.ShortDateFormat, def.ShortDateFormat);
  EXPECT_EQ(fs.LongDateFormat, def.LongDateFormat);
  EXPECT_EQ(fs.TimeAMString, def.TimeAMString);
  EXPECT_EQ(fs.TimePMString, def.TimePMString);
  EXPECT_EQ(fs.ShortTimeFormat, def.ShortTimeFormat);
  EXPECT_EQ(fs.LongTimeFormat, def.LongTimeFormat);
  EXPECT_EQ(fs.ShortMonthNames, def.ShortMonthNames);
  EXPECT_EQ(fs.LongMonthNames, def.LongMonthNames);
  EXPECT_EQ(fs.ShortDayNames, def.ShortDayNames);
  EXPECT_EQ(fs.LongDayNames, def.LongDayNames);
}

TEST(Locales, FormatSettingsOfOtherLocales) {
  rtl::TFormatSettings de;
  GetLocaleFormatSettings(0x0407, de);
  EXPECT_EQ(de.DecimalSeparator, ',');
  EXPECT_EQ(de.ThousandSeparator, '.');
  EXPECT_EQ(de.DateSeparator, '.');
  EXPECT_EQ(de.ListSeparator, ';');
  EXPECT_EQ(de.ShortDateFormat, "dd.MM.yyyy");
  EXPECT_EQ(de.ShortTimeFormat, "hh:mm");  // 24 hours with a leading zero, no AM/PM
  EXPECT_EQ(de.LongTimeFormat, "hh:mm:ss");
  // Strings in the settings are 8-bit text in page 1252, so the euro sign is the single byte 0x80
  // and not its UTF-8 form.
  EXPECT_EQ(de.CurrencyString, "\x80");  // the euro sign in 1252
  EXPECT_EQ(de.CurrencyFormat, 3);       // "1 €"
  EXPECT_EQ(de.NegCurrFormat, 8);        // "-1 €"
  EXPECT_EQ(de.LongMonthNames[0], "Januar");
  // This array starts with Sunday, while LOCALE_SDAYNAME1 is Monday. The names have to be shifted
  // by one day when they are filled in.
  EXPECT_EQ(de.LongDayNames[0], "Sonntag");

  rtl::TFormatSettings fr;
  GetLocaleFormatSettings(0x040C, fr);
  // The field holds a single char, so the separator has to fit in one byte of page 1252.
  EXPECT_EQ(fr.ThousandSeparator, '\xA0');  // a no-break space
  EXPECT_EQ(fr.ShortDateFormat, "dd/MM/yyyy");

  rtl::TFormatSettings nl;
  GetLocaleFormatSettings(0x0413, nl);
  EXPECT_EQ(nl.CurrencyFormat, 2);  // "€ 1"
  EXPECT_EQ(nl.NegCurrFormat, 12);  // "€ -1"

  // The default is 0x0409 at this point, hence the US date pattern. A test that left another
  // default behind would break this check.
  rtl::TFormatSettings invalid;
  GetLocaleFormatSettings(0x1234, invalid);  // the default locale instead
  EXPECT_EQ(invalid.ShortDateFormat, "M/d/yyyy");
}

}  // namespace
