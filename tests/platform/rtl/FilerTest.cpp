/*
 * Pins the byte format that TWriter produces and TReader accepts: a one-byte code, then whatever
 * data the value needs, with numbers in little-endian order. The tests pass values through memory
 * streams with small and large buffers, covering values that cross a buffer's end, input that is
 * cut short and the return of bytes read ahead. Conversion between 8-bit and wide text goes
 * through one shared pair of converters that SetAnsiTextConverters replaces. Tests that depend on
 * it hold a DefaultText, which installs the built-in pair and puts the previous one back at the
 * end.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "platform/rtl/Filer.h"
#include "platform/rtl/Streams.h"
#include "platform/rtl/SysUtils.h"
#include "platform/rtl/Variants.h"

namespace {

using namespace rtl;

// The casts to uint8_t matter where char is signed: the byte E9 would be negative, and shifting it
// would index in front of the digit table.
std::string Hex(const std::string& bytes) {
  static const char* digits = "0123456789ABCDEF";
  std::string s;
  for (char c : bytes) {
    if (!s.empty()) s += ' ';
    s += digits[static_cast<uint8_t>(c) >> 4];
    s += digits[static_cast<uint8_t>(c) & 15];
  }
  return s;
}

// Takes the length from the stream, so zero bytes inside the content are kept.
std::string Content(TCustomMemoryStream& s) {
  return std::string(static_cast<const char*>(s.Memory()), static_cast<size_t>(s.Size()));
}

// The inner block destroys the writer before the content is read, because its destructor flushes
// what is still in the buffer.
std::string Written(const std::function<void(TWriter&)>& write) {
  TMemoryStream stream;
  {
    TWriter w(stream, 16);  // a small buffer so that values cross its end
    write(w);
  }
  return Content(stream);
}

// Runs a test with the runtime's own 1252 converters, whatever the start-up installed.
class DefaultText {
 public:
  // An empty pair selects the built-in converters, and the call returns the pair in force until
  // then. The object has to be a named local; a temporary would restore the old pair at once.
  DefaultText() : old_(SetAnsiTextConverters({})) {}
  ~DefaultText() { SetAnsiTextConverters(old_); }

 private:
  TAnsiTextConverters old_;
};

// A memory stream over given bytes, positioned at 0.
struct Bytes : TMemoryStream {
  // Writing leaves the position at the end, hence the move back to 0. Empty input skips the write
  // and gives an empty stream.
  explicit Bytes(const std::string& b) {
    if (!b.empty()) WriteBuffer(b.data(), static_cast<int64_t>(b.size()));
    SetPosition(0);
  }
};

// Pins docs/formats/dictionary-stream.md.
TEST(Writer, GoldenBytesOfTypedValues) {
  const DefaultText text;
  const std::string s255(255, 'a');
  const std::string s256(256, 'b');
  struct Case {
    const char* name;
    std::function<void(TWriter&)> write;
    std::string expected;  // hex
  };
  // Integers take the narrowest code that holds them: 127 is 02 7F, 128 needs two bytes after 03,
  // 32768 four after 04. A 64-bit argument follows the same rule and uses 13 only beyond 32 bits.
  // The words true, false, null and nil, in either case, become a bare code without text. Currency
  // is stored as ten-thousandths, so 1.5 is 15000, or 98 3A in its low bytes.
  const Case cases[] = {
      {"int 0", [](TWriter& w) { w.WriteInteger(0); }, "02 00"},
      {"int 127", [](TWriter& w) { w.WriteInteger(127); }, "02 7F"},
      {"int -128", [](TWriter& w) { w.WriteInteger(-128); }, "02 80"},
      {"int 128", [](TWriter& w) { w.WriteInteger(128); }, "03 80 00"},
      {"int -129", [](TWriter& w) { w.WriteInteger(-129); }, "03 7F FF"},
      {"int 32767", [](TWriter& w) { w.WriteInteger(32767); }, "03 FF 7F"},
      {"int -32768", [](TWriter& w) { w.WriteInteger(-32768); }, "03 00 80"},
      {"int 32768", [](TWriter& w) { w.WriteInteger(32768); }, "04 00 80 00 00"},
      {"int -32769", [](TWriter& w) { w.WriteInteger(-32769); }, "04 FF 7F FF FF"},
      {"int min", [](TWriter& w) { w.WriteInteger(std::numeric_limits<int32_t>::min()); },
       "04 00 00 00 80"},
      {"int64 5", [](TWriter& w) { w.WriteInteger(int64_t{5}); }, "02 05"},
      {"int64 max32", [](TWriter& w) { w.WriteInteger(int64_t{0x7FFFFFFF}); }, "04 FF FF FF 7F"},
      {"int64 2^32", [](TWriter& w) { w.WriteInteger(int64_t{0x100000000}); },
       "13 00 00 00 00 01 00 00 00"},
      {"int64 -2^31-1", [](TWriter& w) { w.WriteInteger(int64_t{-2147483649LL}); },
       "13 FF FF FF 7F FF FF FF FF"},
      {"int64 min", [](TWriter& w) { w.WriteInteger(std::numeric_limits<int64_t>::min()); },
       "13 00 00 00 00 00 00 00 80"},
      {"false", [](TWriter& w) { w.WriteBoolean(false); }, "08"},
      {"true", [](TWriter& w) { w.WriteBoolean(true); }, "09"},
      {"ident TRUE", [](TWriter& w) { w.WriteIdent("TRUE"); }, "09"},
      {"ident false", [](TWriter& w) { w.WriteIdent("false"); }, "08"},
      {"ident NULL", [](TWriter& w) { w.WriteIdent("NULL"); }, "00"},
      {"ident Nil", [](TWriter& w) { w.WriteIdent("Nil"); }, "0D"},
      {"ident name", [](TWriter& w) { w.WriteIdent("krtInt"); }, "07 06 6B 72 74 49 6E 74"},
      {"list",
       [](TWriter& w) {
         w.WriteListBegin();
         w.WriteListEnd();
       },
       "01 00"},
      {"float 1", [](TWriter& w) { w.WriteFloat(1.0L); }, "05 00 00 00 00 00 00 00 80 FF 3F"},
      {"single -2", [](TWriter& w) { w.WriteSingle(-2.0f); }, "0F 00 00 00 C0"},
      {"currency 1.5", [](TWriter& w) { w.WriteCurrency(Currency::FromScaled(15000)); },
       "10 98 3A 00 00 00 00 00 00"},
      {"date 2.5", [](TWriter& w) { w.WriteDate(2.5); }, "11 00 00 00 00 00 00 04 40"},
      {"empty string", [](TWriter& w) { w.WriteString(""); }, "06 00"},
      {"ascii string", [](TWriter& w) { w.WriteString("ab"); }, "06 02 61 62"},
      // An 8-bit string whose UTF-8 form differs goes as UTF-8.
      {"8-bit string", [](TWriter& w) { w.WriteString("a\xE9"); }, "14 03 00 00 00 61 C3 A9"},
      {"empty wide", [](TWriter& w) { w.WriteWideString(u""); }, "12 00 00 00 00"},
      {"ascii wide", [](TWriter& w) { w.WriteWideString(u"ab"); }, "06 02 61 62"},
      // UTF-8 not shorter than UTF-16: code 18.
      {"wide e-acute", [](TWriter& w) { w.WriteWideString(u"\u00E9"); }, "12 01 00 00 00 E9 00"},
      // UTF-8 shorter, but the 8-bit text differs from it: code 20.
      {"wide mixed", [](TWriter& w) { w.WriteWideString(u"a\u00E9"); }, "14 03 00 00 00 61 C3 A9"},
  };
  for (const Case& c : cases) EXPECT_EQ(Hex(Written(c.write)), c.expected) << c.name;

  // 255 is the largest length that the single byte after code 06 can hold. One character more
  // switches to code 0C with a four-byte length, where 256 is 00 01 00 00.
  const std::string b255 = Written([&](TWriter& w) { w.WriteString(s255); });
  EXPECT_EQ(b255, "\x06\xFF" + s255);
  const std::string b256 = Written([&](TWriter& w) { w.WriteString(s256); });
  // The size 5 is passed because the literal contains zero bytes; without it the string would end
  // at the first one.
  EXPECT_EQ(b256, std::string("\x0C\x00\x01\x00\x00", 5) + s256);
  // Identifiers are cut to 255 bytes.
  const std::string id = Written([&](TWriter& w) { w.WriteIdent(std::string(300, 'x')); });
  EXPECT_EQ(id, "\x07\xFF" + std::string(255, 'x'));
}

TEST(Reader, ReadsBackWhatTheWriterWrote) {
  const DefaultText text;
  TMemoryStream stream;
  const std::string big(5000, 'q');  // longer than the reader's buffer
  {
    TWriter w(stream, 4096);
    // The values lie on both sides of each change of width, together with the 32-bit extremes.
    for (int32_t v : {0, 127, -128, 128, -32768, 32767, 32768, std::numeric_limits<int32_t>::min(),
                      std::numeric_limits<int32_t>::max()})
      w.WriteInteger(v);
    // The int64_t type selects the 64-bit overload, yet 5 is still stored in one byte, so
    // ReadInt64 has to take narrow codes too.
    for (int64_t v : {int64_t{5}, int64_t{0x100000000}, std::numeric_limits<int64_t>::min()})
      w.WriteInteger(v);
    w.WriteBoolean(true);
    w.WriteBoolean(false);
    w.WriteIdent("krtInt");
    w.WriteIdent("nil");
    w.WriteIdent("Null");
    w.WriteListBegin();
    w.WriteString("");
    w.WriteString(big);
    w.WriteString("a\xE9");
    // These two characters take 3 + 2 = 5 bytes in UTF-8 and 4 in UTF-16, so the string goes out
    // as UTF-16.
    w.WriteWideString(u"\u20AC\u00E9");
    w.WriteListEnd();
    w.WriteFloat(-1.25L);
    w.WriteSingle(0.5f);
    w.WriteCurrency(Currency::FromScaled(-12345));
    w.WriteDate(45000.75);
  }
  stream.SetPosition(0);
  TReader r(stream, 4096);
  for (int32_t v : {0, 127, -128, 128, -32768, 32767, 32768, std::numeric_limits<int32_t>::min(),
                    std::numeric_limits<int32_t>::max()})
    EXPECT_EQ(r.ReadInteger(), v);
  EXPECT_EQ(r.ReadInt64(), 5);
  EXPECT_EQ(r.ReadInt64(), 0x100000000);
  EXPECT_EQ(r.ReadInt64(), std::numeric_limits<int64_t>::min());
  EXPECT_TRUE(r.ReadBoolean());
  EXPECT_FALSE(r.ReadBoolean());
  EXPECT_EQ(r.ReadIdent(), "krtInt");
  // Nil and null are stored as a bare code, so the spelling returned here comes from the reader
  // and not from the text that was written.
  EXPECT_EQ(r.ReadIdent(), "nil");
  EXPECT_EQ(r.ReadIdent(), "Null");
  r.ReadListBegin();
  EXPECT_FALSE(r.EndOfList());
  EXPECT_EQ(r.ReadString(), "");
  EXPECT_EQ(r.ReadString(), big);
  EXPECT_EQ(r.ReadString(), "a\xE9");     // from UTF-8
  EXPECT_EQ(r.ReadString(), "\x80\xE9");  // from UTF-16 through code page 1252
  // EndOfList looks at the next code without consuming it; ReadListEnd is still needed to step
  // over the end mark.
  EXPECT_TRUE(r.EndOfList());
  r.ReadListEnd();
  EXPECT_EQ(r.ReadFloat(), -1.25L);
  EXPECT_EQ(r.ReadSingle(), 0.5f);
  EXPECT_EQ(r.ReadCurrency(), Currency::FromScaled(-12345));
  EXPECT_EQ(r.ReadDate(), 45000.75);
  // Position counts what has been consumed, so this shows that no byte of the stream is left over.
  EXPECT_EQ(r.Position(), stream.Size());
}

TEST(Reader, AcceptsEveryCodeOfItsKind) {
  const DefaultText text;
  // Integers of any width where a wider one is read, numbers read as integers.
  {
    // Six integers in 16 bytes: 128 in two bytes, -1 in one, 1 in four, then 7, 3 and 4 in one
    // each. The last four are read as a float, a currency, a date and a single; 7 as currency is
    // 70000 ten-thousandths.
    Bytes s(std::string("\x03\x80\x00\x02\xFF\x04\x01\x00\x00\x00\x02\x07\x02\x03\x02\x04", 16));
    TReader r(s, 64);
    EXPECT_EQ(r.ReadInt64(), 128);
    EXPECT_EQ(r.ReadInt64(), -1);
    EXPECT_EQ(r.ReadFloat(), 1.0L);
    EXPECT_EQ(r.ReadCurrency(), Currency::FromScaled(70000));
    EXPECT_EQ(r.ReadDate(), 3.0);
    EXPECT_EQ(r.ReadSingle(), 4.0f);
  }
  // Strings of every kind, each read both ways.
  struct Case {
    std::string bytes;
    std::string ansi;
    std::u16string wide;
  };
  // The length after 06 is one byte and after the other codes four. Code 12 counts UTF-16 units,
  // so 2 announces four bytes, while 14 counts UTF-8 bytes, 3 for the single character U+20AC.
  // U+0100 has no place in code page 1252 and becomes '?' in the 8-bit result.
  const Case cases[] = {
      {std::string("\x06\x02\x80\xE9", 4), "\x80\xE9", u"\u20AC\u00E9"},
      {std::string("\x0C\x01\x00\x00\x00\x9F", 6), "\x9F", u"\u0178"},
      {std::string("\x12\x02\x00\x00\x00\xAC\x20\x00\x01", 9), "\x80?", u"\u20AC\u0100"},
      {std::string("\x14\x03\x00\x00\x00\xE2\x82\xAC", 8), "\x80", u"\u20AC"},
  };
  for (const Case& c : cases) {
    // Each direction gets a stream of its own, because the first read uses the value up.
    Bytes s1(c.bytes);
    EXPECT_EQ(TReader(s1, 64).ReadString(), c.ansi) << Hex(c.bytes);
    Bytes s2(c.bytes);
    EXPECT_EQ(TReader(s2, 64).ReadWideString(), c.wide) << Hex(c.bytes);
  }
  // Booleans do not check: anything but code 9 is False.
  Bytes b(std::string("\x09\x07\x08", 3));
  TReader r(b, 64);
  EXPECT_TRUE(r.ReadBoolean());
  EXPECT_FALSE(r.ReadBoolean());
  EXPECT_FALSE(r.ReadBoolean());
}

// Runs read over the bytes and demands an EReadError with exactly this message. Returning normally
// is a failure, and an exception of another type is not caught here. The text in what identifies
// the case in the report.
void ExpectReadError(const std::string& bytes, const std::function<void(TReader&)>& read,
                     const char* message, const char* what) {
  Bytes s(bytes);
  TReader r(s, 16);
  try {
    read(r);
    ADD_FAILURE() << what << ": no error";
  } catch (const EReadError& e) {
    EXPECT_EQ(e.Message(), message) << what;
  }
}

TEST(Reader, RefusesAWrongKindOfValue) {
  struct Case {
    const char* what;
    std::string bytes;
    std::function<void(TReader&)> read;
  };
  // Most rows offer a code that the method does not take; the 64-bit zero is refused by
  // ReadInteger although its value would fit. The others have an acceptable code with impossible
  // data: the lengths are signed, so FF FF FF FF is -1, and the currency row holds 2^62, which
  // overflows 64 bits once multiplied by 10000.
  const Case cases[] = {
      {"int from string", "\x06\x00", [](TReader& r) { r.ReadInteger(); }},
      {"int from int64", std::string("\x13") + std::string(8, '\0'),
       [](TReader& r) { r.ReadInteger(); }},
      {"int64 from ident", "\x07\x01x", [](TReader& r) { r.ReadInt64(); }},
      {"float from true", "\x09", [](TReader& r) { r.ReadFloat(); }},
      {"string from int", "\x02\x01", [](TReader& r) { r.ReadString(); }},
      {"wide from ident", "\x07\x01x", [](TReader& r) { r.ReadWideString(); }},
      {"ident from string", "\x06\x01x", [](TReader& r) { r.ReadIdent(); }},
      {"list begin from end", std::string(1, '\0'), [](TReader& r) { r.ReadListBegin(); }},
      {"list end from begin", "\x01", [](TReader& r) { r.ReadListEnd(); }},
      {"unknown code", "\x15", [](TReader& r) { r.ReadString(); }},
      {"negative length", "\x0C\xFF\xFF\xFF\xFF", [](TReader& r) { r.ReadString(); }},
      {"negative wide count", std::string("\x12\x00\x00\x00\x80", 5),
       [](TReader& r) { r.ReadWideString(); }},
      {"currency out of range", std::string("\x13\x00\x00\x00\x00\x00\x00\x00\x40", 9),
       [](TReader& r) { r.ReadCurrency(); }},
  };
  for (const Case& c : cases) ExpectReadError(c.bytes, c.read, "Invalid property value", c.what);

  // The refused code is not consumed.
  Bytes s("\x06\x01x");
  TReader r(s, 16);
  EXPECT_THROW(r.ReadInteger(), EReadError);
  EXPECT_EQ(r.ReadString(), "x");
}

TEST(Reader, ValuesCutOffByTheEndRaiseAReadError) {
  struct Case {
    const char* what;
    std::string bytes;
    std::function<void(TReader&)> read;
  };
  const Case cases[] = {
      {"int8", "\x02\x05", [](TReader& r) { r.ReadInteger(); }},
      {"int32", std::string("\x04\x01\x02\x03\x04", 5), [](TReader& r) { r.ReadInteger(); }},
      {"int64", std::string("\x13\x01\x02\x03\x04\x05\x06\x07\x08", 9),
       [](TReader& r) { r.ReadInt64(); }},
      {"float", std::string("\x05") + std::string(10, '\x01'), [](TReader& r) { r.ReadFloat(); }},
      {"short string", "\x06\x03xyz", [](TReader& r) { r.ReadString(); }},
      {"long string", std::string("\x0C\x02\x00\x00\x00xy", 7), [](TReader& r) { r.ReadString(); }},
      {"wide string", std::string("\x12\x01\x00\x00\x00x\x00", 7),
       [](TReader& r) { r.ReadWideString(); }},
      {"utf-8 string", std::string("\x14\x01\x00\x00\x00x", 6), [](TReader& r) { r.ReadString(); }},
      {"ident", "\x07\x02xy", [](TReader& r) { r.ReadIdent(); }},
  };
  // Each row is one complete value. The five bytes of the short string, for example, are cut to
  // lengths 0 to 4, so the end falls before the code, before the length and inside the text. The
  // message differs from the one for a wrong code.
  for (const Case& c : cases) {
    // Every proper prefix, including the empty stream.
    for (size_t n = 0; n < c.bytes.size(); ++n)
      ExpectReadError(c.bytes.substr(0, n), c.read, "Stream read error", c.what);
    // The whole value reads.
    Bytes s(c.bytes);
    TReader r(s, 16);
    EXPECT_NO_THROW(c.read(r)) << c.what;
  }
  // A length far beyond the stream fails without waiting for the bytes it announces.
  ExpectReadError(
      "\x0C\xFF\xFF\xFF\x7F"
      "abc",
      [](TReader& r) { r.ReadString(); }, "Stream read error", "huge length");
  // The count is in UTF-16 units, so 2147483647 of them mean 4294967294 bytes, a size that no
  // longer fits a signed 32-bit number.
  ExpectReadError(
      "\x12\xFF\xFF\xFF\x7F"
      "abc",
      [](TReader& r) { r.ReadWideString(); }, "Stream read error", "huge count");
  // Looking for the end of a list at the end of the stream.
  ExpectReadError(
      "\x01",
      [](TReader& r) {
        // This consumes the only byte, so EndOfList finds no code to look at and raises instead of
        // answering true or false.
        r.ReadListBegin();
        r.EndOfList();
      },
      "Stream read error", "end of list");
}

TEST(Reader, GivesBackTheBytesItDidNotConsume) {
  // The integer 7 takes bytes 0 and 1, "hi" starts at 2, the four-byte integer at 6, and the plain
  // text "tail" at 11. The positions checked below follow from this layout.
  Bytes s(std::string("\x02\x07\x06\x02hi\x04\x00\x00\x00\x01tail", 15));
  {
    TReader r(s, 4096);
    EXPECT_EQ(r.ReadInteger(), 7);
    EXPECT_EQ(r.NextValue(), vaString);  // looks without consuming
    EXPECT_EQ(r.Position(), 2);
    EXPECT_EQ(s.Position(), 15);  // the buffer took everything
  }
  // The reader's destructor has moved the stream back from 15 to the first byte not consumed, so a
  // second reader can go on from there.
  EXPECT_EQ(s.Position(), 2);
  {
    TReader r(s, 4096);
    EXPECT_EQ(r.ReadString(), "hi");
    // Does the same as the destructor but leaves the reader usable; its next read continues at 6.
    r.FlushBuffer();
    EXPECT_EQ(s.Position(), 6);
    EXPECT_EQ(r.ReadInteger(), 0x01000000);
    r.SetPosition(2);
    EXPECT_EQ(r.ReadString(), "hi");
  }
  // The integer had taken the reader to 11, but it was then set back to 2, and reading "hi" again
  // ended at 6.
  EXPECT_EQ(s.Position(), 6);
}

TEST(Writer, BuffersUntilFlushedAndTracksItsPosition) {
  TMemoryStream s;
  TWriter w(s, 4096);
  w.WriteInteger(1000);
  EXPECT_EQ(s.Size(), 0);
  // The position includes bytes still in the buffer: 1000 takes a code and two data bytes, though
  // the stream is empty.
  EXPECT_EQ(w.Position(), 3);
  w.FlushBuffer();
  EXPECT_EQ(Hex(Content(s)), "03 E8 03");
  // Position 1 lies inside the first value. The writer does not look for value boundaries, so 02
  // 7F replaces E8 03 and the leading 03 stays.
  w.SetPosition(1);
  w.WriteInteger(int32_t{0x7F});  // raw overwrite of two bytes
  w.FlushBuffer();
  EXPECT_EQ(Hex(Content(s)), "03 02 7F");

  // A stream that takes fewer bytes makes the flush fail.
  struct Fixed : TCustomMemoryStream {
    int64_t Write(const void*, int64_t) override { return 0; }
  } fixed;
  TWriter w2(fixed, 16);
  // The value fits into the 16-byte buffer, so nothing fails here; the error appears when the
  // flush sees that the stream took no bytes.
  w2.WriteInteger(1);
  EXPECT_THROW(w2.FlushBuffer(), EWriteError);
}

// Upper case shows that this converter ran, since the built-in one keeps letters as they are. The
// cast to uint8_t is needed because std::toupper is undefined for negative values other than EOF.
std::u16string UpperWide(std::string_view s) {
  std::u16string w;
  for (char c : s) w.push_back(static_cast<char16_t>(std::toupper(static_cast<uint8_t>(c))));
  return w;
}
// Gives one star per UTF-16 unit, so the length of the result tells how many units were passed in.
std::string StarAnsi(std::u16string_view w) {
  return std::string(w.size(), '*');
}

TEST(FilerText, ConvertersCanBeReplacedAndRestored) {
  const DefaultText text;
  // Replaces the built-in pair that text has just installed. The pair from before the test is
  // still the one that text restores.
  SetAnsiTextConverters({UpperWide, StarAnsi});
  EXPECT_EQ(AnsiToWide("ab"), u"AB");
  EXPECT_EQ(WideToAnsi(u"ab"), "**");
  // Holds an 8-bit "ab" and a wide "A", each then read as the opposite kind so that both
  // converters are used. The literal is split because a hex escape swallows all hex digits after
  // it: "\x02ab" would be a single escape.
  Bytes s(
      std::string("\x06\x02"
                  "ab"
                  "\x12\x01\x00\x00\x00\x41\x00",
                  11));
  {
    TReader r(s, 64);
    EXPECT_EQ(r.ReadWideString(), u"AB");
    EXPECT_EQ(r.ReadString(), "*");
  }
  SetAnsiTextConverters({});
  EXPECT_EQ(AnsiToWide("a\x81"), u"a\u0081");  // 1252's unassigned bytes keep their number
  // U+20AC maps to 80 and U+0100 has no mapping, while U+0081 and U+00FF keep their numbers.
  EXPECT_EQ(WideToAnsi(u"\u20AC\u0100\u0081\u00FF"), "\x80?\x81\xFF");
}

// Variants, Format and the filer convert 8-bit text through one pair of converters: one
// installation reaches all three, and their defaults agree (a surrogate pair is two units
// without a mapping, as the system's converter counts them).
TEST(FilerText, OneConversionServesVariantsFormatAndTheFiler) {
  const DefaultText text;
  const std::u16string emoji = u"a\U0001F600";
  // The same text as emoji in the stream's form: three units, 0061, D83D and DE00, each with its
  // low byte first.
  Bytes s(
      std::string("\x12\x03\x00\x00\x00"
                  "a\x00\x3D\xD8\x00\xDE",
                  11));
  {
    TReader r(s, 64);
    EXPECT_EQ(r.ReadString(), "a??");
  }
  EXPECT_EQ(Variant(emoji).AsString(), "a??");
  EXPECT_EQ(Format("%s", {std::u16string_view(emoji)}), "a??");

  // A single call changes the results of Variant, Format and the reader below; none of them is
  // given a converter itself.
  SetAnsiTextConverters({UpperWide, StarAnsi});
  EXPECT_EQ(Variant("ab").AsWideString(), u"AB");
  EXPECT_EQ(Variant(u"ab").AsString(), "**");
  EXPECT_EQ(Format("%s", {std::u16string_view(u"abc")}), "***");
  // The first reader consumed the whole value, so the stream has to be rewound before it can be
  // read again.
  s.SetPosition(0);
  {
    TReader r(s, 64);
    EXPECT_EQ(r.ReadString(), "***");
  }
}

TEST(FilerText, Utf8) {
  struct Case {
    std::string utf8;
    std::u16string wide;
  };
  // Malformed input does not raise; it turns into U+FFFD. A sequence that began correctly and then
  // broke off counts once, as with E2 82 before x, whereas in the last three rows the second byte
  // is already ruled out by the first, so each byte is replaced on its own.
  const Case decode[] = {
      {"a\xC3\xA9", u"a\u00E9"},
      {"\xF0\x9F\x98\x80", u"\U0001F600"},
      {"\xC3", u"\uFFFD"},                      // cut off
      {"\xE2\x82x", u"\uFFFDx"},                // one replacement for the started sequence
      {"\xC0\xAF", u"\uFFFD\uFFFD"},            // overlong
      {"\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD"},  // an encoded surrogate
      {"\xF4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"},  // beyond U+10FFFF
  };
  for (const Case& c : decode) EXPECT_EQ(Utf8ToWide(c.utf8), c.wide) << Hex(c.utf8);
  // The four characters take one, two, three and four bytes; the last is a surrogate pair in
  // UTF-16 and is joined into one code point.
  EXPECT_EQ(WideToUtf8(u"a\u00E9\u20AC\U0001F600"), "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80");
  // A surrogate without its partner is written as EF BF BD, the UTF-8 form of U+FFFD, and the x
  // after it is kept.
  EXPECT_EQ(WideToUtf8(std::u16string(1, u'\xD800') + u"x"), "\xEF\xBF\xBDx");
}

}  // namespace
