/*
 * Checks small helpers: comparisons, bit sets, hashing, name checks, operating-system errors,
 * locale lookups and atomic handle closing. Much of it pairs fixed inputs with expected results,
 * but some helpers work through state outside their arguments. Name validation leaves its code and
 * text with the thread, where EkrBaseException finds them; the error raisers pick up the last
 * operating-system error; the handle tests watch the count of open handles. Those tests set or
 * sample that state first, so that earlier code can't decide the result.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "engine/foundation/krllUtils.h"
#include "platform/os/OsError.h"

namespace {

using namespace kr;

// NaN equals itself and sorts above the numbers, and the two zeros are equal. Plain < and > are
// both false when an operand is NaN, so a comparison built on them alone would call NaN equal to
// everything and leave a sort without a consistent order.
TEST(Utils, FloatComparisonsAreATotalOrder) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(krCompareDouble(1, 2), -1);
  EXPECT_EQ(krCompareDouble(2, 1), 1);
  EXPECT_EQ(krCompareDouble(-0.0, 0.0), 0);
  EXPECT_EQ(krCompareDouble(nan, nan), 0);
  EXPECT_EQ(krCompareDouble(nan, 1e308), 1);
  EXPECT_EQ(krCompareDouble(1e308, nan), -1);
  EXPECT_EQ(krCompareSingle(std::nanf(""), -INFINITY), 1);
}

TEST(Utils, ByteAndShortStringComparisons) {
  const uint8_t a[] = {0x01, 0xFF};
  const uint8_t b[] = {0x01, 0x7F};
  // Bytes compare unsigned: 0xFF is above 0x7F, while as signed values it would be -1 and sort
  // below.
  EXPECT_EQ(krCompareBytes(a, b, 2), 1);
  EXPECT_EQ(krCompareBytes(a, b, 1), 0);
  EXPECT_EQ(krCompareBytes(a, b, 0), 0);

  // The first byte holds the length, the text follows without a terminator. The last argument of
  // the comparisons cuts both strings to that many characters before they are compared.
  const uint8_t s1[] = {5, 'a', 'b', 'c', 'X', 'Y'};
  const uint8_t s2[] = {4, 'a', 'b', 'c', 'Z'};
  const uint8_t s3[] = {2, 'A', 'B'};
  EXPECT_EQ(krCompareShortStrings(s1, s2, 3), 0);  // differ only from the fourth on
  EXPECT_EQ(krCompareShortStrings(s1, s2, 4), -1);
  // Case counts here: 'A' (0x41) is below 'a' (0x61), so the first character decides.
  EXPECT_EQ(krCompareShortStrings(s3, s1, 255), -1);
  const uint8_t high[] = {2, 'a', 0xE9};  // bytes compare unsigned: 0xE9 sorts after 'z'
  const uint8_t low[] = {3, 'a', 'z', 'z'};
  EXPECT_EQ(krCompareShortStrings(high, low, 255), 1);
  EXPECT_EQ(krCompareShortStrings(low, high, 255), -1);
  EXPECT_EQ(krCompareShortStrings(low, low, 255), 0);
  EXPECT_EQ(krCompareShortStrings(s2, s1, 255), 1);  // 'Z' > 'X' before the lengths count
  EXPECT_EQ(krCompareShortStringsNoCase(s3, s1, 2), 0);
  EXPECT_EQ(krCompareShortStringsNoCase(s3, s1, 3), -1);  // shorter cut string is smaller
  // The result is 0 for found and -1 for not found, not a position: "cd" starts at index 2.
  EXPECT_EQ(krContainsText("abcdef", "cd"), 0);
  EXPECT_EQ(krContainsText("abcdef", "x"), -1);
}

TEST(Utils, BitSets) {
  uint32_t bits[2] = {0, 0};
  // Forty bits fill the first word and the low eight bits of the second, so a search limited to 40
  // finds no clear bit, and one limited to 41 finds bit 40.
  for (int i = 0; i < 40; ++i) krBitSet(bits, i);
  EXPECT_EQ(krBitsFirstClear(bits, 40), -1);
  EXPECT_EQ(krBitsFirstClear(bits, 41), 40);
  krBitClear(bits, 7);
  EXPECT_FALSE(krBitTest(bits, 7));
  EXPECT_EQ(krBitsFirstClear(bits, 41), 7);
  uint32_t all[2] = {0, 0};
  // The count is rounded up to whole bytes: 9 bits set 16, giving 0xFFFF and not 0x1FF. Bits past
  // the count change too, so the storage must have room for them.
  krBitsSetAll(all, 9);  // two whole bytes
  EXPECT_EQ(all[0], 0xFFFFu);
  uint32_t t[2] = {0, 0};
  const uint32_t s[2] = {0xFFFFFFFFu, 0xFFFFFFFFu};
  krBitsOr(t, s, 41);  // one word and two bytes
  EXPECT_EQ(t[0], 0xFFFFFFFFu);
  EXPECT_EQ(t[1], 0xFFFFu);
}

TEST(Utils, HashSplitAndSwap) {
  // Each step multiplies the hash by 16 and adds the byte: 97, then 97 * 16 + 98 = 1650, then 1650
  // * 16 + 99 = 26499.
  EXPECT_EQ(krStringHash("abc", 3), 26499u);
  EXPECT_EQ(krStringHash("", 0), 0u);
  // Long inputs, where high bits fold back at most bytes (bookmark checksums keep these).
  const std::string fox = "The quick brown fox jumps over the lazy dog";
  EXPECT_EQ(krStringHash(fox.data(), fox.size()), 69733463u);
  const std::string ones(40, '\xFF');
  EXPECT_EQ(krStringHash(ones.data(), ones.size()), 1114095u);
  std::string every;
  for (int round = 0; round < 2; ++round)
    for (int c = 0; c < 256; ++c) every.push_back(static_cast<char>(c));
  EXPECT_EQ(krStringHash(every.data(), every.size()), 259867967u);
  // Every length of a run of high bytes, so that each count of bytes left over after whole
  // groups of eight and four is hashed, with folds from the fifth byte on.
  const uint8_t high[] = {0xF0, 0xF1, 0xF2, 0xF3, 0xF4, 0xF5, 0xF6, 0xF7, 0xF8,
                          0xF9, 0xFA, 0xFB, 0xFC, 0xFD, 0xFE, 0xFF, 0xF0};
  // Indexed by length. The first fold comes at length 6: 16781860 * 16 + 245 = 0x10012335, whose
  // top four bits are cleared and XORed back in 24 places lower, giving 0x12325 = 74533.
  const uint32_t highHashes[] = {0,        240,       4081,      65538,     1048851,   16781860,
                                 74533,    1192774,   19084631,  36918904,  53831769,  56002234,
                                 90729643, 109497340, 141344989, 114036302, 213968319, 202267680};
  for (size_t length = 0; length <= sizeof high; ++length)
    EXPECT_EQ(krStringHash(high, length), highHashes[length]) << length;
  std::string before, after;
  krSplitAtCharSet("name=value", "=:", before, after);
  EXPECT_EQ(before, "name");
  EXPECT_EQ(after, "value");
  // Without a separator the whole text goes to the first part, and the second is emptied; it still
  // held "value" from the call above.
  krSplitAtCharSet("plain", "=", before, after);
  EXPECT_EQ(before, "plain");
  EXPECT_EQ(after, "");
  uint16_t w[] = {0x1234};
  // The count is in 16-bit words, not bytes.
  krSwapWordBytes(w, 1);
  EXPECT_EQ(w[0], 0x3412);
}

TEST(Utils, ValidateIdentifierInOrderOfChecks) {
  struct Case {
    std::string name;
    bool allowEmpty, allowReserved;
    std::string shown;  // empty: valid
  };
  // Names with two faults pin the order: " a,b" reports the space before the comma, and "$a,b"
  // reports the comma before the reserved "$". Reordering the checks would change the message
  // shown.
  const Case cases[] = {
      {"", false, false, "Invalid name. Empty string is not allowed."},
      {"", true, false, ""},
      {" a,b", false, false, "Invalid name. Leading/trailing spaces are not allowed."},
      {"ab ", false, false, "Invalid name. Leading/trailing spaces are not allowed."},
      {std::string(129, 'a'), false, false,
       "Invalid name. Maximum length of 128 characters has been exceeded."},
      {std::string(128, 'a'), false, false, ""},
      {"inner blank", false, false, ""},
      {"a,b", false, false, "Invalid name. \",\" is not a valid character."},
      {"$a,b", false, false, "Invalid name. \",\" is not a valid character."},
      {"$sys", false, false, "Invalid name. Reserved Identifier not allowed."},
      {"$sys", false, true, ""},
      {"a\xE9", false, false, "Invalid name. \"\xE9\" is not a valid character."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears what the previous case stored; otherwise a valid name after an invalid one would
    // still see 10068 below.
    krStoreThreadError(0, "");
    const int32_t r = krValidateIdentifier(c.name, 10068, c.allowEmpty, c.allowReserved);
    if (c.shown.empty()) {
      EXPECT_EQ(r, 0);
      EXPECT_EQ(gkrThreadErrorCode(), 0);
    } else {
      EXPECT_EQ(r, 10068);
      EXPECT_EQ(gkrThreadErrorCode(), 10068);
      // The exception gets only the code, so the detailed text must come from what the validation
      // stored.
      EXPECT_EQ(EkrBaseException(10068).ErrorString(), c.shown);
    }
  }
}

TEST(Utils, PlainNamesAndSanitizing) {
  EXPECT_TRUE(krIsPlainName("Orders 2024"));
  EXPECT_FALSE(krIsPlainName(""));
  for (const char* bad : {"a\"b", "a*b", "a.b", "a/b", "a:b", "a<b", "a>b", "a?b", "a\\b", "a|b"})
    EXPECT_FALSE(krIsValidFileName(bad)) << bad;
  // Both outer blanks and the star each become an underscore, so the length stays 4.
  EXPECT_EQ(krSanitizeIdentifier(" *a "), "__a_");
  EXPECT_EQ(krSanitizeIdentifier(std::string(130, 'x')).size(), 128u);
}

TEST(Utils, OSErrorRaisers) {
  os::SetLastError(5);
  EXPECT_NO_THROW(krWin32Check(true, "CreateFile"));  // a stale error is not a failure
  try {
    // The raised exception takes its OSError from the 5 set above.
    krWin32Check(false, "CreateFile");
    FAIL();
  } catch (const EkrBaseException& e) {
    EXPECT_EQ(e.ErrorCode(), 11047);
    EXPECT_EQ(e.OSError(), 5);
  }
  try {
    krRaiseLastOSError();
    FAIL();
  } catch (const EkrBaseException& e) {
    EXPECT_EQ(e.ExtraInfo()->Values("Action"), "[unknown]");
  }
  EXPECT_TRUE(krCheckOS(true, "x"));
  EXPECT_THROW(krCheckOS(false, "x"), EkrBaseException);
  // Leaves no error 5 behind for code that runs later on this thread.
  os::SetLastError(0);
}

}  // namespace

namespace {

using namespace kr;

TEST(UtilsLocales, ListsNamesAndSettings) {
  size_t count = 0;
  const TkrLocaleNameMapping* table = krLocaleNameTable(count);
  EXPECT_EQ(count, 142u);
  EXPECT_EQ(table[0].LocaleId, 0x0436u);

  EXPECT_TRUE(krIsValidLocale(0x0409));
  EXPECT_EQ(krLocaleByName("English (United States)"), 0x0409);
  // The sort order sits above the low 16 bits: 0x10407 is German (0x0407) with sort 1, so a locale
  // id must not be cut to 16 bits.
  EXPECT_EQ(krLocaleByName("german (germany) phone book (din)"), 0x10407);  // any case
  EXPECT_EQ(krLocaleByName("Klingon"), -1);
  EXPECT_EQ(krLocaleName(0x040C), u"French (France)");
  EXPECT_EQ(krLocaleName(0x7777), u"<Unknown>");
  EXPECT_FALSE(krIsValidLocale(0x7777));

  EXPECT_TRUE(krIsValidCodePage(1252));
  EXPECT_FALSE(krIsValidCodePage(12345));
  const std::u16string name1252 = krCodePageName(1252);
  EXPECT_NE(name1252, u"<Unknown>");
  EXPECT_EQ(name1252.find(u'('), std::u16string::npos);
  EXPECT_EQ(krCodePageName(12345), u"<Unknown>");

  const rtl::TFormatSettings& us = krFormatSettings(0x0409);
  EXPECT_EQ(us.DecimalSeparator, '.');
  EXPECT_EQ(&us, &krFormatSettings(0x0409));  // cached
  EXPECT_EQ(krFormatSettings(0x0407).DecimalSeparator, ',');

  // Byte order would put "Banana" first, since 'B' (0x42) is below 'a' (0x61).
  EXPECT_EQ(krCompareStringsLocale("apple", "Banana"), -1);
  EXPECT_EQ(krCompareStringsLocale("b", "a"), 1);
}

}  // namespace

#include "platform/os/Handles.h"
#include "platform/os/Threads.h"

namespace {

// A session without a login handler of its own finds no prompt: the program installs none.
TEST(Utils, NoLoginPromptIsInstalled) {
  EXPECT_EQ(krLoginPromptHook.load(), nullptr);
}

TEST(UtilsHandles, CloseAtomicallyOnce) {
  std::atomic<kr::TkrHandle> h{os::CreateEvent(true, false)};
  ASSERT_NE(h.load(), 0);
  // Sampled while the event is open, so one successful close must bring the count to exactly one
  // less.
  const size_t open = os::OpenHandleCount();
  kr::krCloseHandleAtomic(h);
  EXPECT_EQ(h.load(), 0);
  EXPECT_EQ(os::OpenHandleCount(), open - 1);
  EXPECT_NO_THROW(kr::krCloseHandleAtomic(h));  // already closed: nothing to do
  std::atomic<kr::TkrHandle> stale{123456789};
  // The variable is reset even though the close throws, so a later call won't try the same handle
  // again. The file variant leaves krInvalidHandle as its empty mark, the other two leave 0.
  EXPECT_THROW(kr::krCloseFileHandleAtomic(stale), kr::EkrBaseException);
  EXPECT_EQ(stale.load(), kr::krInvalidHandle);

  std::atomic<kr::TkrHandle> event{os::CreateEvent(true, false)};
  kr::krSetEventAndCloseAtomic(event);
  EXPECT_EQ(event.load(), 0);
  // The second event was opened and closed since the last check, so the count is back at the same
  // value.
  EXPECT_EQ(os::OpenHandleCount(), open - 1);
  EXPECT_NO_THROW(kr::krSetEventAndCloseAtomic(event));
  std::atomic<kr::TkrHandle> staleEvent{123456789};
  EXPECT_THROW(kr::krSetEventAndCloseAtomic(staleEvent), kr::EkrBaseException);
  EXPECT_EQ(staleEvent.load(), 0);
}

}  // namespace
