/*
 * Checks the conversions between 8-bit code pages and UTF-16, together with the page settings and
 * queries around them. Widen and Narrow make a measuring call and then a filling call, so a test
 * that uses them checks the converted text and the length contract at once. Tests of failing input
 * call the raw functions instead, because both helpers expect a positive length. The ANSI page,
 * the OEM page and the runtime's text hooks are shared between tests; a test that changes them
 * puts 1252, 437 and the hooks back, since others rely on CP_ACP meaning 1252.
 */
#include "platform/os/CodePages.h"

#include <gtest/gtest.h>

#include <functional>
#include <thread>
#include <vector>

#include "platform/os/OsError.h"
#include "platform/rtl/SysUtils.h"
#include "platform/rtl/System.h"
#include "platform/rtl/Variants.h"

namespace {

using namespace os;

// Converts with a measuring call and a filling call, as callers do; checks both agree.
std::u16string Widen(uint32_t cp, std::string_view s, uint32_t flags = 0) {
  // An empty target asks for the length alone. The text must not be empty, because empty input is
  // an error for the call and would fail the check below.
  const int n = MultiByteToWideChar(cp, flags, s, {});
  EXPECT_GT(n, 0) << "cp " << cp << " error " << GetLastError();
  std::u16string w(static_cast<size_t>(std::max(n, 0)), u'\0');
  EXPECT_EQ(MultiByteToWideChar(cp, flags, s, w), n);
  return w;
}

std::string Narrow(uint32_t cp, std::u16string_view w, uint32_t flags = 0,
                   const char* defaultChar = nullptr, bool* used = nullptr) {
  // The default character goes into the measuring call too, since a two-byte replacement changes
  // the length that is reported.
  const int n = WideCharToMultiByte(cp, flags, w, {}, defaultChar, used);
  EXPECT_GT(n, 0) << "cp " << cp << " error " << GetLastError();
  std::string s(static_cast<size_t>(std::max(n, 0)), '\0');
  EXPECT_EQ(WideCharToMultiByte(cp, flags, w, s, defaultChar, used), n);
  return s;
}

// One text in both forms. It suits only text that the page maps without loss, as the test converts
// in both directions.
struct RoundTrip {
  uint32_t cp;
  std::string bytes;
  std::u16string text;
};

TEST(CodePages, ConvertsBothWays) {
  // Lengths differ between the two forms. The 932 row has 8 bytes for 5 units, and the second byte
  // of 本 is 0x7B, an ASCII '{', so a decoder must consume pairs. The UTF-8 row has 3 + 4 bytes for
  // 1 + 2 units.
  const RoundTrip cases[] = {
      {1252, "caf\xE9 \x80", u"café €"},
      {CP_ACP, "caf\xE9 \x80", u"café €"},  // the default ANSI page is 1252
      {1251, "\xCF\xF0\xE8\xE2\xE5\xF2", u"Привет"},
      {1250, "\x8A\xE8", u"Šč"},
      {932, "A\x82\xA0\x93\xFA\x96\x7B\xB1", u"Aあ日本ｱ"},  // double-byte and half-width kana
      {65001, "\xE2\x82\xAC\xF0\x9F\x98\x80", u"€\U0001F600"},
      {CP_OEMCP, "\x82", u"é"},  // OEM page 437
      {866, "\x8F\xE0", u"Пр"},
      {28591, "\x80\xFF", u"\u0080ÿ"},
  };
  for (const RoundTrip& c : cases) {
    EXPECT_EQ(Widen(c.cp, c.bytes), c.text) << "cp " << c.cp;
    EXPECT_EQ(Narrow(c.cp, c.text), c.bytes) << "cp " << c.cp;
  }
}

TEST(CodePages, UnmappableCharactersBecomeTheDefaultCharacter) {
  bool used = false;
  EXPECT_EQ(Narrow(1252, u"a\u4E00b", 0, nullptr, &used), "a?b");
  EXPECT_TRUE(used);
  EXPECT_EQ(Narrow(1252, u"a\u4E00b", 0, "#", &used), "a#b");
  EXPECT_EQ(Narrow(1252, u"\U0001F600"), "??");  // one per UTF-16 unit
  // The flag is still true from the '#' call, so this shows that a lossless conversion resets it
  // rather than leaving it alone.
  EXPECT_EQ(Narrow(1252, u"abc", 0, nullptr, &used), "abc");
  EXPECT_FALSE(used);
  EXPECT_EQ(Narrow(932, u"x\u0E01"), "x?");
  EXPECT_EQ(Narrow(932, u"\u0E01", 0, "\x81\x45"), "\x81\x45");  // a double-byte default
  // Page 1251 has no U+0100, and the flag rules out a look-alike letter, which leaves the default
  // character.
  EXPECT_EQ(Narrow(1251, u"\u0100", WC_NO_BEST_FIT_CHARS), "?");
  EXPECT_EQ(Narrow(65001, u"a\xD800"), "a\xEF\xBF\xBD");  // a lone surrogate

  // Invalid input towards UTF-16: the page's Unicode default character.
  EXPECT_EQ(Widen(65001, "a\xFF"), u"a\uFFFD");
  // 0x20 cannot be a trail byte, so the lead byte alone is replaced and the space survives as a
  // character of its own.
  EXPECT_EQ(Widen(932, "\x81\x20"), u"\u30FB ");  // a lead byte without a trail byte
}

// Feeds in malformed input that the previous test sees replaced. With the strict flags the whole
// call returns 0, although the 'a' in front of the bad unit could be converted.
TEST(CodePages, InvalidInputCanBeMadeToFail) {
  char16_t w[8];
  char b[8];
  EXPECT_EQ(MultiByteToWideChar(65001, MB_ERR_INVALID_CHARS, "a\xFF", w), 0);
  EXPECT_EQ(GetLastError(), ERROR_NO_UNICODE_TRANSLATION);
  EXPECT_EQ(MultiByteToWideChar(932, MB_ERR_INVALID_CHARS, "\x81\x20", w), 0);
  EXPECT_EQ(GetLastError(), ERROR_NO_UNICODE_TRANSLATION);
  EXPECT_EQ(WideCharToMultiByte(65001, WC_ERR_INVALID_CHARS, u"a\xD800", b), 0);
  EXPECT_EQ(GetLastError(), ERROR_NO_UNICODE_TRANSLATION);
}

TEST(CodePages, MeasuringFillingAndShortTargets) {
  // Six Cyrillic letters take six bytes in 1251. No terminator is counted, so a target of exactly
  // six is enough and five is one too few.
  EXPECT_EQ(WideCharToMultiByte(1251, 0, u"Привет", {}), 6);
  char six[6];
  EXPECT_EQ(WideCharToMultiByte(1251, 0, u"Привет", six), 6);
  char five[5];
  // Clears the last error so that the code checked below must come from the call with the short
  // target.
  SetLastError(0);
  EXPECT_EQ(WideCharToMultiByte(1251, 0, u"Привет", five), 0);
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);

  EXPECT_EQ(MultiByteToWideChar(932, 0, "\x93\xFA\x96\x7B", {}), 2);
  char16_t one[1];
  EXPECT_EQ(MultiByteToWideChar(932, 0, "\x93\xFA\x96\x7B", one), 0);
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  // A surrogate pair takes two units, 4 bytes in UTF-8.
  EXPECT_EQ(MultiByteToWideChar(65001, 0, "\xF0\x9F\x98\x80", {}), 2);
  EXPECT_EQ(WideCharToMultiByte(65001, 0, u"\U0001F600", {}), 4);
}

TEST(CodePages, BadArgumentsFail) {
  char16_t w[8];
  char b[8];
  // The call is a closure because the two directions take different argument types; it writes into
  // the buffers above by reference.
  struct Case {
    const char* what;
    std::function<int()> call;
    uint32_t error;
  };
  // Each row has a single fault, so the expected code does not depend on the order in which the
  // arguments are checked.
  const Case cases[] = {
      {"unknown page to wide", [&] { return MultiByteToWideChar(12345, 0, "a", w); },
       ERROR_INVALID_PARAMETER},
      {"unknown page to bytes", [&] { return WideCharToMultiByte(12345, 0, u"a", b); },
       ERROR_INVALID_PARAMETER},
      {"empty to wide", [&] { return MultiByteToWideChar(1252, 0, "", w); },
       ERROR_INVALID_PARAMETER},
      {"empty to bytes", [&] { return WideCharToMultiByte(1252, 0, u"", b); },
       ERROR_INVALID_PARAMETER},
      {"UTF-8 composite", [&] { return MultiByteToWideChar(65001, MB_COMPOSITE, "a", w); },
       ERROR_INVALID_FLAGS},
      {"both compositions",
       [&] { return MultiByteToWideChar(1252, MB_PRECOMPOSED | MB_COMPOSITE, "a", w); },
       ERROR_INVALID_FLAGS},
      {"strict 1252", [&] { return WideCharToMultiByte(1252, WC_ERR_INVALID_CHARS, u"a", b); },
       ERROR_INVALID_FLAGS},
      {"UTF-8 default char", [&] { return WideCharToMultiByte(65001, 0, u"a", b, "?"); },
       ERROR_INVALID_PARAMETER},
  };
  for (const Case& c : cases) {
    // Neighbouring rows expect the same code. Without the reset, a call that fails without setting
    // an error would pass on the code of the row before.
    SetLastError(0);
    EXPECT_EQ(c.call(), 0) << c.what;
    EXPECT_EQ(GetLastError(), c.error) << c.what;
  }
  CPINFO info;
  EXPECT_FALSE(GetCPInfo(12345, info));
  EXPECT_FALSE(IsValidCodePage(12345));
  EXPECT_FALSE(IsValidCodePage(CP_ACP));  // symbolic values are not pages
  EXPECT_THROW(ToWide("a", 12345), rtl::EOSError);
  EXPECT_THROW(FromWide(u"a", 12345), rtl::EOSError);
  EXPECT_EQ(ToWide("", 12345), u"");  // empty text needs no conversion
}

TEST(CodePages, CompositionFlags) {
  // The one byte becomes two units, base letter and combining acute. WC_COMPOSITECHECK joins them
  // again on the way back.
  EXPECT_EQ(Widen(1252, "\xE9", MB_COMPOSITE), u"e\u0301");
  EXPECT_EQ(Narrow(1252, u"e\u0301", WC_COMPOSITECHECK), "\xE9");
  // q has no precomposed form with a diaeresis: the mark is left over.
  EXPECT_EQ(Narrow(1252, u"q\u0308", WC_COMPOSITECHECK | WC_DISCARDNS), "q");
  // The base letter is kept and just the leftover mark turns into the default character.
  EXPECT_EQ(Narrow(1252, u"q\u0308", WC_COMPOSITECHECK | WC_DEFAULTCHAR), "q?");
}

TEST(CodePages, AnsiAndOemPagesAreSettings) {
  ASSERT_EQ(GetACP(), 1252u);
  // Byte 0xCF is Ï in 1252 and П in 1251, so it tells which page is in force.
  EXPECT_EQ(ToWide("\xCF", CP_ACP), u"Ï");
  ASSERT_TRUE(SetAnsiCodePage(1251));
  EXPECT_EQ(ToWide("\xCF", CP_ACP), u"П");
  EXPECT_EQ(ToWide("\xCF", CP_THREAD_ACP), u"П");
  EXPECT_EQ(FromWide(u"П"), "\xCF");
  CPINFOEX ex;
  // The symbolic value comes back resolved to the page number now set.
  ASSERT_TRUE(GetCPInfoEx(CP_ACP, 0, ex));
  EXPECT_EQ(ex.CodePage, 1251u);
  EXPECT_TRUE(SetAnsiCodePage(1252));
  // A refused page must leave the setting as it was, which the next check confirms.
  EXPECT_FALSE(SetAnsiCodePage(12345));
  EXPECT_EQ(GetACP(), 1252u);

  EXPECT_EQ(GetOEMCP(), 437u);
  ASSERT_TRUE(SetOemCodePage(850));
  // 0x9B is ø in page 850 but ¢ in 437, so the result proves that the new page is used.
  EXPECT_EQ(ToWide("\x9B", CP_OEMCP), u"ø");
  EXPECT_TRUE(SetOemCodePage(437));
}

// The start-up list installs the ANSI page's conversions into the runtime's text hooks,
// so variants and Format follow the page setting.
TEST(CodePages, RuntimeTextFollowsTheAnsiPage) {
  ASSERT_TRUE(SetAnsiCodePage(1251));
  // The text has one letter that only 1251 knows and one that only 1252 knows. The '?' therefore
  // changes its place when the page changes.
  EXPECT_EQ(rtl::Format("%s", {std::u16string_view(u"\u041F\u00E9")}), "\xCF?");
  EXPECT_EQ(rtl::Variant(u"\u041F").AsString(), "\xCF");
  EXPECT_EQ(rtl::Variant("\xCF").AsWideString(), u"\u041F");
  ASSERT_TRUE(SetAnsiCodePage(1252));
  EXPECT_EQ(rtl::Format("%s", {std::u16string_view(u"\u041F\u00E9")}), "?\xE9");
  EXPECT_EQ(rtl::Variant("\xCF").AsWideString(), u"\u00CF");

  // Finalize gives the runtime its built-in converters back.
  CodePages_Finalize();
  // With the hooks gone the page no longer matters: П is lost and 0xCF reads as U+00CF, even
  // though 1251 is set.
  ASSERT_TRUE(SetAnsiCodePage(1251));
  EXPECT_EQ(rtl::Format("%s", {std::u16string_view(u"\u041F")}), "?");
  EXPECT_EQ(rtl::Variant("\xCF").AsWideString(), u"\u00CF");
  ASSERT_TRUE(SetAnsiCodePage(1252));
  // Installs the hooks again for tests that run later in the same process.
  CodePages_Initialize();
}

TEST(CodePages, PageInformation) {
  struct Case {
    uint32_t cp;
    uint32_t maxCharSize;
    std::vector<uint8_t> leadBytes;
  };
  const Case cases[] = {
      {1252, 1, {}},          {CP_ACP, 1, {}}, {932, 2, {0x81, 0x9F, 0xE0, 0xFC}},
      {936, 2, {0x81, 0xFE}}, {65001, 4, {}},
  };
  for (const Case& c : cases) {
    CPINFO info;
    ASSERT_TRUE(GetCPInfo(c.cp, info)) << c.cp;
    EXPECT_EQ(info.MaxCharSize, c.maxCharSize) << c.cp;
    EXPECT_EQ(info.DefaultChar[0], '?');
    std::vector<uint8_t> leads;
    // Lead bytes are stored as pairs of first and last value, ended by a zero. For 932 the pairs
    // are 0x81 to 0x9F and 0xE0 to 0xFC. The bound on i + 1 keeps the second half of a pair inside
    // the array.
    for (size_t i = 0; i + 1 < MAX_LEADBYTES && info.LeadByte[i]; i += 2) {
      leads.push_back(info.LeadByte[i]);
      leads.push_back(info.LeadByte[i + 1]);
    }
    EXPECT_EQ(leads, c.leadBytes) << c.cp;
  }
  CPINFOEX ex;
  ASSERT_TRUE(GetCPInfoEx(1252, 0, ex));
  EXPECT_EQ(ex.CodePageName, "1252  (ANSI - Latin I)");
  ASSERT_TRUE(GetCPInfoEx(932, 0, ex));
  EXPECT_EQ(ex.UnicodeDefaultChar, u'\u30FB');
  EXPECT_EQ(ex.CodePageName, "932   (ANSI/OEM - Japanese Shift-JIS)");

  const std::vector<uint32_t> pages = EnumSystemCodePages(CP_INSTALLED);
  EXPECT_TRUE(std::is_sorted(pages.begin(), pages.end()));
  for (uint32_t cp : {437u, 850u, 874u, 932u, 936u, 949u, 950u, 1250u, 1258u, 20127u, 65001u})
    EXPECT_NE(std::find(pages.begin(), pages.end(), cp), pages.end()) << cp;
  for (uint32_t cp : pages) EXPECT_TRUE(IsValidCodePage(cp)) << cp;
}

TEST(CodePages, ThreadsConvertIndependently) {
  // The euro sign is missing from page 932, so this text is used with UTF-8 only and 932 gets a
  // Japanese sample.
  const std::u16string text = u"日本 Привет €";
  std::vector<std::thread> threads;
  // A thread writes its own element alone, so no lock is needed; the main thread reads them after
  // joining.
  std::vector<int> failures(4, 0);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 300; ++i) {
        // The page alternates with every step, and the offset t makes neighbouring threads start
        // on different pages.
        const uint32_t cp = (i + t) % 2 ? 65001 : 932;
        const std::u16string sample = cp == 932 ? u"日本語テキスト" : text;
        if (ToWide(FromWide(sample, cp), cp) != sample) ++failures[t];
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures, std::vector<int>(4, 0));
}

}  // namespace
