/*
 * Checks the conversions between UTF-16 text and code-page bytes for the array, string and
 * raw-buffer overloads, then the zero-terminated helpers, quoting, locale mapping and the bit
 * layout of category sets. Literals go into the engine's arrays through small converters and
 * results come back as standard strings, so a failed expectation prints readable text. Tests that
 * depend on the process ANSI page hold it in a scope object that restores the former page. Failure
 * tests pass a page or locale the system refuses and then read the error code, system code and
 * action from the raised exception.
 */
#include "engine/foundation/krllWideStringConv.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "engine/foundation/krllExceptions.h"
#include "engine/foundation/krllUtils.h"
#include "platform/os/CodePages.h"
#include "platform/os/Collation.h"
#include "platform/os/OsError.h"

namespace {

using namespace kr;

// The view's length decides, so a zero unit survives when the view was built with a count; a view
// made from a plain literal ends at the first zero.
TkrWideString W(std::u16string_view s) {
  return TkrWideString(s.begin(), s.end());
}
std::u16string U(const TkrWideString& w) {
  return std::u16string(w.begin(), w.end());
}
std::string S(const TkrDynByteArray& b) {
  return std::string(b.begin(), b.end());
}

// The process ANSI page for the length of a test.
class AnsiPage {
 public:
  // The old page is read in the initializer, before the body switches it; reversed, the destructor
  // would restore the test's own page. A refused page fails the test but does not stop it.
  explicit AnsiPage(uint32_t page) : old_(os::GetACP()) { EXPECT_TRUE(os::SetAnsiCodePage(page)); }
  ~AnsiPage() { os::SetAnsiCodePage(old_); }

 private:
  uint32_t old_;
};

// The system refuses this page number with ERROR_INVALID_PARAMETER, which the failure table below
// depends on.
constexpr uint32_t kBadPage = 12345;

TEST(WideStringConv, ConvertsBothWaysInAGivenPage) {
  TkrWideString w;
  // Byte 0x80 tells page 1252 from plain widening: it must become U+20AC, not U+0080.
  krStringToWideString("caf\xE9 \x80", 1252, w);
  EXPECT_EQ(U(w), u"caf\u00E9 \u20AC");
  std::u16string ws;
  krStringToWideString("\x82\xA0", 932, ws);  // one double-byte character
  EXPECT_EQ(ws, u"\u3042");

  std::string text;
  krWideStringToString(W(u"\u041F\u0440\u0438"), 1251, text);
  EXPECT_EQ(text, "\xCF\xF0\xE8");
  krWideStringToString(std::u16string_view(u"\u3042x"), 932, text);
  EXPECT_EQ(text, "\x82\xA0x");
  TkrDynByteArray bytes;
  // Page 65001 is UTF-8. U+1F600 is two UTF-16 units but must come out as one four-byte sequence,
  // which a unit-by-unit conversion could not give.
  krWideStringToString(W(u"\u00E9\U0001F600"), 65001, bytes);
  EXPECT_EQ(S(bytes), "\xC3\xA9\xF0\x9F\x98\x80");

  // Buffers may hold zero units and bytes; the counts decide, not a terminator.
  const char raw[] = {'a', '\0', '\xE9'};
  krBytesToWideString(raw, 3, 1252, w);
  EXPECT_EQ(U(w), std::u16string(u"a\0\u00E9", 3));
  const char16_t units[] = {u'x', 0, u'\u00E9', u'y'};
  // The count of 3 stops before the y, although the array goes on.
  krWideStringBufferToBytes(units, 3, 1252, bytes);
  EXPECT_EQ(S(bytes), std::string("x\0\xE9", 3));
  krWideStringBufferToString(units, 4, 1252, text);
  EXPECT_EQ(text, std::string("x\0\xE9y", 4));
  // Characters without a mapping follow the system's replacement.
  krWideStringToString(W(u"a\u4E00"), 1252, text);
  EXPECT_EQ(text, "a?");
}

TEST(WideStringConv, CodePageZeroIsTheDefaultCodePage) {
  // Page 1251 makes the setting visible in the result: under 1252 the same three bytes would be
  // U+00CF U+00F0 U+00E8.
  AnsiPage page(1251);
  const std::string bytes = "\xCF\xF0\xE8";
  TkrWideString viaZero, viaDefault;
  krStringToWideString(bytes, 0, viaZero);
  krStringToWideString(bytes, gkrDefaultCodePage(), viaDefault);
  EXPECT_EQ(U(viaZero), u"\u041F\u0440\u0438");
  EXPECT_EQ(viaZero, viaDefault);

  std::string back0, backDefault;
  krWideStringToString(viaZero, 0, back0);
  krWideStringToString(viaZero, gkrDefaultCodePage(), backDefault);
  EXPECT_EQ(back0, bytes);
  EXPECT_EQ(back0, backDefault);
  TkrDynByteArray b0;
  krWideStringBufferToBytes(viaZero.data(), viaZero.size(), 0, b0);
  EXPECT_EQ(S(b0), bytes);
  // This overwrites viaZero, while viaDefault still holds the first conversion, so the buffer
  // overload is checked against the string overload.
  krBytesToWideString(bytes.data(), bytes.size(), 0, viaZero);
  EXPECT_EQ(viaZero, viaDefault);
}

TEST(WideStringConv, EmptyInputMakesNoCallAndGivesEmptyOutput) {
  // With an invalid code page any system call would fail: empty input never gets there.
  TkrWideString w = W(u"old");
  // Each output starts with old content, so the checks show that it is cleared and not merely left
  // alone.
  krStringToWideString("", kBadPage, w);
  EXPECT_TRUE(w.empty());
  std::u16string ws = u"old";
  krStringToWideString("", kBadPage, ws);
  EXPECT_TRUE(ws.empty());
  std::string text = "old";
  krWideStringToString(TkrWideString{}, kBadPage, text);
  EXPECT_TRUE(text.empty());
  text = "old";
  krWideStringToString(std::u16string_view(), kBadPage, text);
  EXPECT_TRUE(text.empty());
  TkrDynByteArray bytes{1, 2};
  krWideStringToString(TkrWideString{}, kBadPage, bytes);
  EXPECT_TRUE(bytes.empty());
  w = W(u"old");
  // A null pointer is accepted together with a count of 0.
  krBytesToWideString(nullptr, 0, kBadPage, w);
  EXPECT_TRUE(w.empty());
  bytes = {1};
  krWideStringBufferToBytes(nullptr, 0, kBadPage, bytes);
  EXPECT_TRUE(bytes.empty());
  text = "old";
  krWideStringBufferToString(nullptr, 0, kBadPage, text);
  EXPECT_TRUE(text.empty());
}

TEST(WideStringConv, AnInvalidCodePageRaisesTheOSErrorWithTheAction) {
  struct Case {
    const char* action;
    std::function<void()> call;
  };
  TkrWideString w;
  std::u16string ws;
  std::string text;
  TkrDynByteArray bytes;
  const TkrWideString src = W(u"abc");
  const Case cases[] = {
      {"krStringToWideString/MultiByteToWideChar/1",
       [&] { krStringToWideString("abc", kBadPage, w); }},
      {"krStringToWideString/MultiByteToWideChar/1",
       [&] { krStringToWideString("abc", kBadPage, ws); }},
      {"krWideStringToString/WideCharToMultiByte/1",
       [&] { krWideStringToString(src, kBadPage, text); }},
      {"krWideStringToString/WideCharToMultiByte/1",
       [&] { krWideStringToString(std::u16string_view(u"abc"), kBadPage, text); }},
      {"krWideStringToString/WideCharToMultiByte/1",
       [&] { krWideStringToString(src, kBadPage, bytes); }},
      {"krBytesToWideString/MultiByteToWideChar/1",
       [&] { krBytesToWideString("abc", 3, kBadPage, w); }},
      {"krWideStringBufferToBytes/WideCharToMultiByte/1",
       [&] { krWideStringBufferToBytes(src.data(), src.size(), kBadPage, bytes); }},
      {"krWideStringBufferToString/WideCharToMultiByte/1",
       [&] { krWideStringBufferToString(src.data(), src.size(), kBadPage, text); }},
  };
  for (const Case& c : cases) {
    try {
      c.call();
      // This records a failure without leaving the loop, so the remaining cases still run.
      ADD_FAILURE() << c.action << ": nothing raised";
    } catch (const EkrBaseException& e) {
      EXPECT_EQ(e.ErrorCode(), krErrOSError) << c.action;
      EXPECT_EQ(e.OSError(), static_cast<int32_t>(os::ERROR_INVALID_PARAMETER)) << c.action;
      // A fatal check, because the next line goes through the pointer.
      ASSERT_NE(e.ExtraInfo(), nullptr);
      EXPECT_EQ(e.ExtraInfo()->Values("Action"), c.action);
      // ERROR_INVALID_PARAMETER is 87, which the message shows in hexadecimal and decimal as
      // $57/87.
      EXPECT_EQ(e.ErrorString(), std::string("Operating system error in ") + c.action +
                                     ": The parameter is incorrect. ($57/87)")
          << c.action;
    }
  }
}

TEST(WideStringConv, CopiesAndLocaleCodePages) {
  TkrWideString w;
  krWideStringToDynArray(std::u16string_view(u"a\0b", 3), w);
  EXPECT_EQ(w, (TkrWideString{u'a', 0, u'b'}));
  rtl::WideString ws;
  krDynArrayToWideString(w, ws);
  EXPECT_EQ(ws, std::u16string(u"a\0b", 3));

  EXPECT_EQ(krLocaleCodePage(0x0419), 1251u);
  EXPECT_EQ(krLocaleCodePage(0x0411), 932u);
  EXPECT_EQ(krLocaleCodePage(0x0409), 1252u);
  // An unknown locale falls back to the default page here, whereas the mapping functions further
  // down raise an error for the same 0x7FFF.
  EXPECT_EQ(krLocaleCodePage(0x7FFF), gkrDefaultCodePage());  // no such locale
}

TEST(WideStringConv, ZeroTerminatedTextAndQuoting) {
  const char16_t text[] = u"abca";
  EXPECT_EQ(krWideStrScan(text, u'c'), text + 2);
  // The letter a stands at 0 and 3; the scan returns the first one.
  EXPECT_EQ(krWideStrScan(text, u'a'), text);
  EXPECT_EQ(krWideStrScan(text, u'z'), nullptr);
  // The terminator itself can be searched for, and its place is the end of the text.
  EXPECT_EQ(krWideStrScan(text, 0), text + 4);
  EXPECT_EQ(krWideStrEnd(text), text + 4);
  EXPECT_EQ(krWideStrEnd(u""), krWideStrScan(u"", 0));

  EXPECT_EQ(krWideQuotedStr(u"it's", u'\''), u"'it''s'");
  EXPECT_EQ(krWideQuotedStr(u"", u'\''), u"''");
  EXPECT_EQ(krWideQuotedStr(u"abc", u'"'), u"\"abc\"");
  // Each quote inside is doubled and one is added at both ends, so two quotes become 2 * 2 + 2 =
  // 6.
  EXPECT_EQ(krWideQuotedStr(u"\"\"", u'"'), u"\"\"\"\"\"\"");
}

TEST(WideStringConv, LocaleStringMapping) {
  // The mapping is called through a function pointer, and the expectations below for characters
  // from two code pages hold only while it points to the wide form.
  EXPECT_EQ(gkrWideLCMapString, &krWideLCMapStringW);
  TkrWideString r = W(u"old");
  gkrWideLCMapString(TkrWideString{}, 0x0409, os::LCMAP_UPPERCASE, r);
  EXPECT_TRUE(r.empty());
  gkrWideLCMapString(W(u"abc\u00E9\u0436"), 0x0409, os::LCMAP_UPPERCASE, r);
  EXPECT_EQ(U(r), u"ABC\u00C9\u0416");
  TkrWideString same = W(u"MiXeD");
  // Source and result are the same array, so the mapping must not clear or resize the result
  // before it has read the source.
  gkrWideLCMapString(same, 0x0409, os::LCMAP_LOWERCASE, same);  // in place
  EXPECT_EQ(U(same), u"mixed");

  // The 8-bit form goes through the locale's code page: what that page lacks is lost.
  krWideLCMapStringA(W(u"\u0436a\u00E9"), 0x0419, os::LCMAP_UPPERCASE, r);
  // Locale 0x0419 uses page 1251, which has U+0436 but not U+00E9; with 0x0409 and page 1252 it is
  // the other way round.
  EXPECT_EQ(U(r), u"\u0416A?");
  krWideLCMapStringA(W(u"\u0436a\u00E9"), 0x0409, os::LCMAP_UPPERCASE, r);
  EXPECT_EQ(U(r), u"?A\u00C9");

  const std::pair<TkrWideLCMapString, const char*> forms[] = {
      {&krWideLCMapStringW, "krWideLCMapStringW/LCMapStringW/1"},
      {&krWideLCMapStringA, "krWideLCMapStringA/LCMapStringA/1"},
  };
  for (const auto& [form, action] : forms) {
    try {
      form(W(u"abc"), 0x7FFF, os::LCMAP_UPPERCASE, r);  // no such locale
      ADD_FAILURE() << action << ": nothing raised";
    } catch (const EkrBaseException& e) {
      EXPECT_EQ(e.ErrorCode(), krErrOSError);
      EXPECT_EQ(e.OSError(), static_cast<int32_t>(os::ERROR_INVALID_PARAMETER));
      EXPECT_EQ(e.ExtraInfo()->Values("Action"), action);
    }
  }
}

TEST(WideStringConv, CharacterCategorySetsAreStoredBitPerOrdinal) {
  TkrCharacterCategories set;
  set.Include(TkrCharacterCategory::ccLetterLowercase);      // ordinal 1
  set.Include(TkrCharacterCategory::ccAssigned);             // ordinal 54
  set.Include(TkrCharacterCategory::ccRightToLeftoverride);  // ordinal 36
  // Ordinal n is bit n mod 8 of byte n div 8: 1 gives 0x02 in byte 0, 36 gives bit 4 of byte 4
  // (0x10) and 54 gives bit 6 of byte 6 (0x40).
  EXPECT_EQ(set.Bits, (std::array<uint8_t, 7>{0x02, 0, 0, 0, 0x10, 0, 0x40}));
  EXPECT_TRUE(set.Contains(TkrCharacterCategory::ccAssigned));
  EXPECT_FALSE(set.Contains(TkrCharacterCategory::ccLetterUppercase));
  set.Exclude(TkrCharacterCategory::ccAssigned);
  EXPECT_FALSE(set.Contains(TkrCharacterCategory::ccAssigned));
  // Ties the count to the last ordinal, 54 + 1 = 55. The seven bytes hold 56 bits, so they have
  // room for one more category.
  EXPECT_EQ(static_cast<int>(TkrCharacterCategory::ccAssigned) + 1, krCharacterCategoryCount);
}

}  // namespace
