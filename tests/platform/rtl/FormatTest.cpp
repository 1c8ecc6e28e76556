/*
 * Runs Format over tables of format strings and TVarRec arguments, covering results, error
 * messages and the influence of settings. Arguments are taken in order unless an index moves the
 * position, and '*' uses up an argument for a width or precision. Two pieces of process-wide state
 * are changed along the way, the text converters and the FormatSettings object, and both tests put
 * back what they found. Those tests use EXPECT rather than ASSERT, so a failed check still reaches
 * the restoring line.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/rtl/SysUtils.h"

namespace {

using namespace rtl;

// In the error test, expected holds one of two marker pointers instead of result text.
struct FormatCase {
  const char* fmt;
  std::vector<TVarRec> args;
  const char* expected;
};

// Hexadecimal width follows the argument's size: -1 gives 8 digits as an int and 16 as an int64.
// Precision pads integers with zeros, while a leading zero in the width, as in %05d, still pads
// with blanks. For %e it counts significant digits, so %.3e gives 1.23. An index also sets where
// the following specifiers continue: "%d %d %0:d %d" over 10 and 20 yields 10 20 10 20. A negative
// '*' width pads nothing.
TEST(Format, Cases) {
  const FormatCase cases[] = {
      {"%s [$%x/%d]", {"x", 10024, 10024}, "x [$2728/10024]"},
      {"%4.4x%4.4x", {0x409, 0x4E4}, "040904E4"},
      {"%x", {-1}, "FFFFFFFF"},
      {"%x", {int64_t{-1}}, "FFFFFFFFFFFFFFFF"},
      {"%u", {-1}, "4294967295"},
      {"%.5d", {42}, "00042"},
      {"%.5d", {-42}, "-00042"},
      {"%05d", {42}, "   42"},
      {"%d", {INT64_MIN}, "-9223372036854775808"},
      {"%d", {UINT64_MAX}, "18446744073709551615"},
      {"%.0n", {1234567.0}, "1,234,567"},
      {"%0.n", {1234567.0}, "1,234,567"},
      {"%n", {-1234567.891}, "-1,234,567.89"},
      {"%.0f", {0.5}, "1"},
      {"%5.4f", {2.08}, "2.0800"},
      {"%.2f", {1.005}, "1.00"},   // just below 1.005 in binary
      {"%.2f", {1.125L}, "1.13"},  // an exact half rounds away from zero
      {"%.2f", {-1.125L}, "-1.13"},
      {"%f", {-0.001}, "0.00"},
      {"%.*f", {1, 2.25}, "2.3"},
      {"%e", {1000.0}, "1.00000000000000E+003"},
      {"%.3e", {-0.000123456}, "-1.23E-004"},
      {"%g", {0.1}, "0.1"},
      {"%g", {1e20}, "1E020"},
      {"%.3g", {1234.0}, "1.23E003"},
      {"%m", {1234.5}, "$1,234.50"},
      {"%m", {-1234.5}, "($1,234.50)"},
      {"%.0m", {2.5}, "$3"},
      {"%m", {Currency::FromScaled(123456)}, "$12.35"},
      {"%.4f", {Currency::FromScaled(-123456)}, "-12.3456"},
      {"%.3e", {Currency::FromScaled(10005)}, "1.00E+000"},  // exact digits 1.0005
      {"%.4e", {Currency::FromScaled(10005)}, "1.001E+000"},
      {"%s|%5s|%-5s|", {"a", "b", 'c'}, "a|    b|c    |"},
      {"%.2s", {"abcdef"}, "ab"},
      {"%s", {std::u16string_view(u"z\u20AC\u00E9\u4E00")}, "z\x80\xE9?"},
      {"%*d|%-*d|", {4, 7, 3, 8}, "   7|8  |"},
      {"%*d", {-4, 7}, "7"},
      {"%d %d %0:d %d", {10, 20}, "10 20 10 20"},
      {"%1:s%0:s", {"a", "b"}, "ba"},
      {"100%% %s", {"sure"}, "100% sure"},
      {"%p", {nullptr}, "0000000000000000"},
      {"%D %X %S", {1, 255, "s"}, "1 FF s"},
      {"no args", {}, "no args"},
  };
  for (const FormatCase& c : cases) {
    EXPECT_EQ(Format(c.fmt, c.args), c.expected) << c.fmt;
  }
}

TEST(Format, WideStringArgumentsGoThroughTheInstalledConverter) {
  // The call returns the previous converters, which the last line needs. The replacement writes
  // one '*' per UTF-16 unit, which makes its use visible in the output.
  const TAnsiTextConverters installed = SetAnsiTextConverters(
      {nullptr, [](std::u16string_view w) { return std::string(w.size(), '*'); }});
  EXPECT_EQ(Format("<%s|%.1s>", {std::u16string_view(u"ab"), std::u16string_view(u"cd")}),
            "<**|*>");
  SetAnsiTextConverters({});  // the built-in 1252 conversion: one '?' per UTF-16 unit
  EXPECT_EQ(Format("%s", {std::u16string_view(u"\u20AC\U0001F600")}), "\x80??");
  SetAnsiTextConverters(installed);
}

TEST(Format, BadFormatsAndArgumentsRaiseWithTheFormat) {
  // Markers compared by address further down, so the table must use these two variables and not
  // equal literals.
  const char* const invalid = "invalid";
  const char* const missing = "missing";
  // A '*' without an argument, or one that leaves none for the value, as in "%.*f" with only 2,
  // counts as missing. A '*' argument that isn't an integer counts as invalid.
  const FormatCase cases[] = {
      {"%d", {"a"}, invalid},
      {"%s", {1}, invalid},
      {"%s", {true}, invalid},
      {"%f", {1}, invalid},
      {"%d", {1.5}, invalid},
      {"%x", {true}, invalid},
      {"%p", {1}, invalid},
      {"%z", {1}, invalid},
      {"abc%", {}, invalid},
      {"%5", {1}, invalid},
      {"%*d", {"a", 1}, invalid},
      {"%m", {'c'}, invalid},
      {"%d", {}, missing},
      {"%d %d", {1}, missing},
      {"%3:d", {1}, missing},
      {"%*d", {}, missing},
      {"%.*f", {2}, missing},
      {"%s%0:s%s", {"a"}, missing},
      // Widths and precisions beyond the bound are refused before anything is allocated.
      {"%1000000000d", {1}, invalid},
      {"%.1000000000d", {1}, invalid},
      {"%-1048577s", {"a"}, invalid},
      {"%*d", {1048577, 1}, invalid},
      {"%.*s", {2000000000, "a"}, invalid},
  };
  for (const FormatCase& c : cases) {
    try {
      Format(c.fmt, c.args);
      ADD_FAILURE() << "no exception for " << c.fmt;
    } catch (const EConvertError& e) {
      const std::string expected =
          c.expected == missing
              ? std::string("No argument for format '") + c.fmt + "'"
              : std::string("Format '") + c.fmt + "' invalid or incompatible with argument";
      EXPECT_EQ(e.Message(), expected);
    }
  }
  // The bound itself is allowed.
  EXPECT_EQ(Format("%1048576d", {7}).size(), 1048576u);
}

// CurrencyFormat 3 puts the currency text after the amount with a blank, and NegCurrFormat 8 adds
// a leading minus to that. CurrencyDecimals affects only %m: the later %n still shows two
// decimals.
TEST(Format, FollowsTheGivenSettings) {
  TFormatSettings fs;
  fs.DecimalSeparator = ',';
  fs.ThousandSeparator = '.';
  fs.CurrencyString = "EUR";
  fs.CurrencyFormat = 3;
  fs.NegCurrFormat = 8;
  fs.CurrencyDecimals = 1;
  EXPECT_EQ(Format("%.2n|%m|%m|%g", {1234.5, 1234.5, -1234.5, 0.25}, fs),
            "1.234,50|1.234,5 EUR|-1.234,5 EUR|0,25");
  // A zero character turns grouping off instead of being written into the text.
  fs.ThousandSeparator = '\0';
  EXPECT_EQ(Format("%n", {1234567.0}, fs), "1234567,00");
}

TEST(FormatSettings, IsOneMutableProcessWideObject) {
  TFormatSettings& fs = FormatSettings();
  EXPECT_EQ(&fs, &FormatSettings());
  EXPECT_EQ(fs.DecimalSeparator, '.');
  EXPECT_EQ(fs.ThousandSeparator, ',');
  // Kept because the object outlives this test; leaving ',' in place would change the results of
  // every later call that passes no settings.
  char saved = fs.DecimalSeparator;
  fs.DecimalSeparator = ',';
  EXPECT_EQ(Format("%.1f", {1.5}), "1,5");
  EXPECT_EQ(FloatToStr(0.5), "0,5");
  fs.DecimalSeparator = saved;
  EXPECT_EQ(Format("%.1f", {1.5}), "1.5");
}

}  // namespace
