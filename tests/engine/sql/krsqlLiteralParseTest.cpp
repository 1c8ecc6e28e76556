// Literals, default values, data types and ordering options as the parser builds them from
// text, and the round trips text -> tree -> text -> tree and tree -> stream -> tree.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "engine/dictionary/krsdIndexDescriptor.h"
#include "engine/sql/expressions/krsqlCompareFlags.h"
#include "engine/sql/expressions/krsqlLiterals.h"
#include "engine/sql/framework/krsqlContext.h"
#include "engine/sql/framework/krsqlPSM.h"
#include "engine/sql/parser/krsqlParse.h"
#include "engine/sql/parser/krsqlParser.h"
#include "engine/sql/parser/krsqlTokenizer.h"
#include "platform/rtl/SysUtils.h"
#include "tests/engine/sql/krsqlTestNodes.h"

namespace {

using namespace kr;
using P = TkrSQLParser;
using rtl::Variant;
using sqltest::MessageOf;

// One text built as one production under a statement of the test's: the text, its tokens and
// the parser live as long as the nodes that point at them.
struct TBuilt {
  // Members are destroyed in reverse order of declaration: the node goes first, then the root, the
  // parser and the tokens, and the text last. Moving a member up or down could leave a node or a
  // token pointing at freed memory.
  std::u16string text;
  std::unique_ptr<TTokenList> tokens;
  std::unique_ptr<TkrSQLParser> parser;
  rtl::Owned<sqltest::TTestStatement> root{rtl::Create<sqltest::TTestStatement>(nullptr)};
  // Stays null where a production leaves no node behind, as for the default value EMPTY, which the
  // parser reports by its kind alone.
  TkrSqlNodePtr node;  // the newest node built, if any
};

// Runs the parser's steps in the order it needs them: tokenize, recognize, set the parent, build,
// take the node. A failed tokenizing or recognition throws here, while an error raised during the
// building passes through to the caller, which is how the range tests get their messages through
// MessageOf.
std::unique_ptr<TBuilt> Build(std::u16string text, P::TProduction production) {
  auto b = std::make_unique<TBuilt>();
  // The text moves into the heap object before it is tokenized. A short string keeps its
  // characters inside the string object itself, so tokens made from the parameter, or from a
  // TBuilt that is later moved, would point at a dead buffer. Returning the unique_ptr leaves the
  // object where it is.
  b->text = std::move(text);
  if (!TkrSQLTokenizer().Tokenize(b->text.data(), b->text.size(), false, b->tokens))
    throw rtl::Exception("tokenizing failed");
  b->parser = std::make_unique<TkrSQLParser>(b->tokens.get());
  if (!b->parser->RecognizeAs(production)) throw rtl::Exception("not recognized");
  // Must come before BuildAs, since the nodes get their parent while they are built;
  // EveryKindFromText checks that Parent() is this root.
  b->parser->SetBuildParent(b->root.get());
  b->parser->BuildAs(production);
  b->node = b->parser->TakeBuilt();
  return b;
}

// Widens from the ANSI code page, so it suits plain texts; a test that needs other characters
// passes a u"" string to Build itself.
std::unique_ptr<TBuilt> BuildLiteral(std::string_view text) {
  return Build(rtl::AnsiToWide(text), &P::Literal);
}

std::string Narrow(const std::u16string& s) {
  return rtl::WideToAnsi(s);
}

// Adjacent pieces join into one literal, and one N mark makes the whole of it national: 'ab' 'cd'
// N'ef' has the value abcdef, the type krtWideString and the text N'abcdef'. Without the mark,
// 'ab' 'c''d' stays krtNullString.
TEST(SqlLiteralParseTest, EveryKindFromText) {
  TkrSqlContext context(nullptr, 0);
  context.argumentTyping = true;  // NULL may be typed here
  struct Case {
    const char* text;
    const char* cls;
    TkrFieldType type;
    std::u16string value;  // as text; "<null>" for Null
    // The exact text with its leading blank, which some kinds write and others do not: " 42" but
    // "1.5E3" and "[0A1B]".
    const char* sqlText;
  } cases[] = {
      {"'ab' 'cd' N'ef'", "TkrSqlStringLiteral", krtWideString, u"abcdef", " N'abcdef'"},
      {"'ab' 'c''d'", "TkrSqlStringLiteral", krtNullString, u"abc'd", "'abc''d'"},
      {"U&'!0041!+01F600!!' UESCAPE '!'", "TkrSqlUnicodeLiteral", krtWideString, u"A\xD83D\xDE00!",
       " U&'!0041!+01F600!!' UESCAPE '!'"},
      {"U&'\\0041' '\\0042'", "TkrSqlUnicodeLiteral", krtWideString, u"AB", " U&'\\0041\\0042'"},
      {"X'0A1B'", "TkrSqlBlobLiteral", krtBlob, u"", "[0A1B]"},
      {"X'0A' '1b'", "TkrSqlBlobLiteral", krtBlob, u"", "[0A1B]"},
      {"[0A1b]", "TkrSqlBlobLiteral", krtBlob, u"", "[0A1B]"},
      {"GUID '{00000000-0000-0000-0000-00000000000a}'", "TkrSqlGuidLiteral", krtGuid,
       u"{00000000-0000-0000-0000-00000000000A}", " GUID '{00000000-0000-0000-0000-00000000000A}'"},
      {"42", "TkrSqlIntegerLiteral", krtInt32, u"42", " 42"},
      {"9223372036854775807", "TkrSqlIntegerLiteral", krtInt64, u"9223372036854775807",
       " 9223372036854775807"},
      {"1.5E3", "TkrSqlFloatLiteral", krtDouble, u"1500", "1.5E3"},
      {"TRUE", "TkrSqlBooleanLiteral", krtBoolean, u"True", " TRUE"},
      {"UNKNOWN", "TkrSqlBooleanLiteral", krtBoolean, u"<null>", " UNKNOWN"},
      {"NULL", "TkrSqlNullLiteral", krtBoolean, u"<null>", "NULL"},
      {"DATE '2020-02-29'", "TkrSqlDateLiteral", krtDate, u"", " DATE '2020-02-29'"},
      {"TIME '23:59:59.999'", "TkrSqlTimeLiteral", krtTime, u"", " TIME '23:59:59.999'"},
      {"TIMESTAMP '2020-01-01 10:00:00'", "TkrSqlTimestampLiteral", krtDateTime, u"",
       " TIMESTAMP '2020-01-01 10:00:00'"},
      {"INTERVAL -'1 2' DAY TO HOUR", "TkrSqlIntervalLiteral", krtInterval, u"",
       " INTERVAL - '1 2' DAY TO HOUR"},
      {"INTERVAL +'1:30' HOUR TO MINUTE", "TkrSqlIntervalLiteral", krtInterval, u"",
       " INTERVAL '1:30' HOUR TO MINUTE"},
  };
  for (const Case& c : cases) {
    // Adds the case's text to each failure reported in this pass, so the checks below need not
    // name it themselves.
    SCOPED_TRACE(c.text);
    auto b = BuildLiteral(c.text);
    // An ASSERT, because the lines below dereference the node; a null one ends the test here
    // instead of crashing it.
    ASSERT_NE(b->node, nullptr);
    EXPECT_EQ(b->node->ClassName(), c.cls);
    EXPECT_EQ(b->node->Parent(), b->root.get());
    auto* lit = static_cast<TkrSqlLiteral*>(b->node.get());
    EXPECT_EQ(lit->GetDataType(context), c.type);
    // An empty expected value means that the value is not compared, as for BLOBs, dates and
    // intervals. A case whose value really is the empty string would therefore go unchecked here.
    if (!c.value.empty()) {
      Variant v;
      lit->GetValue(context, v);
      // UNKNOWN and NULL give a Null variant, shown as "<null>". Other values are compared in
      // their text form, so 1.5E3 appears as 1500 and TRUE as True.
      EXPECT_EQ(v.IsNull() ? u"<null>" : rtl::VarToWideStr(v), c.value);
    }
    // The text is a normal form rather than the input: pieces are joined, hexadecimal digits
    // become upper case and a plus sign of an interval is dropped. X'0A' '1b' and [0A1b] both come
    // out as [0A1B].
    const std::u16string sql = lit->GetSqlText();
    EXPECT_EQ(Narrow(sql), c.sqlText);

    // text -> tree -> text -> tree, and tree -> stream -> tree, give equal trees.
    auto again = Build(sql, &P::Literal);
    EXPECT_TRUE(again->node->Equals(lit)) << Narrow(sql);
    // Writing is stable after the first round: the tree read from the written text writes that
    // same text again.
    EXPECT_EQ(again->node->GetSqlText(), sql);
    TkrSqlNodePtr loaded = krSqlLoadTree(krSqlSaveTree(*lit));
    EXPECT_TRUE(loaded->Equals(lit));
  }
}

TEST(SqlLiteralParseTest, IntervalFieldsAndSign) {
  // The string '1' has no hour part although DAY TO HOUR asks for one. Building accepts it all the
  // same, because the string is not decoded at that point.
  auto b = BuildLiteral("INTERVAL -'1' DAY TO HOUR");
  auto* lit = krSqlNodeAs<TkrSqlIntervalLiteral>(b->node.get());
  EXPECT_TRUE(lit->Negative());
  // The fields come as numbers, here 3 for DAY and 4 for HOUR.
  EXPECT_EQ(lit->LeadingField(), 3);
  EXPECT_EQ(lit->TrailingField(), 4);
  // The text keeps its quotes and leaves out the minus sign, which is held apart and read through
  // Negative().
  EXPECT_EQ(lit->Text(), "'1'");
  // Its message carries the position of its string.
  auto bad = BuildLiteral("INTERVAL  '1.5' HOUR");
  // INTERVAL takes eight characters and two blanks follow, so the string starts at position 11.
  // The full stop that ends the message is the offending character of '1.5', not punctuation.
  EXPECT_EQ(
      MessageOf([&] { static_cast<TkrSqlIntervalLiteral*>(bad->node.get())->AddToDateTime(0); }),
      "Exception: Invalid character in interval literal at line 1, pos 11:.");
  auto date = BuildLiteral("DATE\n  '2019-02-29'");
  EXPECT_EQ(MessageOf([&] {
              // krtDate is a type that a date literal accepts, so the error comes from decoding
              // the text and not from a type mismatch.
              static_cast<TkrSqlDateLiteral*>(date->node.get())->CheckTypeCompatibility(krtDate);
            }),
            "Exception: Error in statement: Syntax error in date literal at line 2, pos 3");
  auto text = BuildLiteral("'abc'");
  EXPECT_EQ(MessageOf([&] {
              static_cast<TkrSqlStringLiteral*>(text->node.get())->CheckTypeCompatibility(krtInt32);
            }),
            "Exception: Error in statement: Type mismatch at line 1, pos 1");
}

// An integer beyond 64 bits is refused where it is built, not wrapped.
TEST(SqlLiteralParseTest, IntegersBeyondSixtyFourBitsAreRefused) {
  // The number is INT64_MAX + 1, and the two blanks before it make its position 3.
  EXPECT_EQ(MessageOf([] { BuildLiteral("  9223372036854775808"); }),
            "Exception: Integer literal out of range at line 1, pos 3");
  // This is 2^64 + 1, which would wrap to 1 and look like an ordinary value if it were only cut to
  // 64 bits.
  EXPECT_EQ(MessageOf([] { BuildLiteral("18446744073709551617"); }),
            "Exception: Integer literal out of range at line 1, pos 1");
  // As a default value, the sign belongs to the literal.
  auto min = Build(u"-9223372036854775808", &P::DefaultValue);
  // The digits alone are one beyond INT64_MAX. They fit only because the sign is known when the
  // token is converted; negating an already converted positive number could not give this value.
  EXPECT_EQ(krSqlNodeAs<TkrSqlIntegerLiteral>(min->node.get())->Value(), INT64_MIN);
  // The position is that of the digits, after the sign, hence 2 and not 1.
  EXPECT_EQ(MessageOf([] { Build(u"-9223372036854775809", &P::DefaultValue); }),
            "Exception: Integer literal out of range at line 1, pos 2");
  // Sizes are 32-bit.
  EXPECT_EQ(MessageOf([] { Build(u"VARCHAR(2147483648)", &P::DataType); }),
            "Exception: Integer literal out of range at line 1, pos 9");
}

TEST(SqlLiteralParseTest, DefaultValues) {
  struct Case {
    const char* text;
    // The parser's code for the sort of default. Kind 1 leaves a literal node; the others in this
    // table leave none. Words that mean the same share a code: LOCALTIME and CURRENT_TIME give 4,
    // USER and SESSION_USER give 7.
    uint8_t kind;
    const char* literal;  // the class of the literal of kind 1
  } cases[] = {
      {"NULL", 0, nullptr},
      {"-5", 1, "TkrSqlIntegerLiteral"},
      {"1.5", 1, "TkrSqlFloatLiteral"},
      {"'x'", 1, "TkrSqlStringLiteral"},
      {"DATE '2020-01-01'", 1, "TkrSqlDateLiteral"},
      {"INTERVAL '1' DAY", 1, "TkrSqlIntervalLiteral"},
      {"FALSE", 1, "TkrSqlBooleanLiteral"},
      {"[00]", 1, "TkrSqlBlobLiteral"},
      {"EMPTY", 2, nullptr},
      {"CURRENT_DATE", 3, nullptr},
      {"LOCALTIME", 4, nullptr},
      {"CURRENT_TIME", 4, nullptr},
      {"LOCALTIMESTAMP", 5, nullptr},
      {"NEWGUID", 6, nullptr},
      {"USER", 7, nullptr},
      {"SESSION_USER", 7, nullptr},
  };
  for (const Case& c : cases) {
    auto b = Build(rtl::AnsiToWide(c.text), &P::DefaultValue);
    EXPECT_EQ(b->parser->DefaultKind(), c.kind) << c.text;
    if (c.literal) {
      ASSERT_NE(b->node, nullptr) << c.text;
      EXPECT_EQ(b->node->ClassName(), c.literal);
    } else {
      EXPECT_EQ(b->node, nullptr) << c.text;
    }
  }
  // The minus sign is folded into the integer literal, so the node holds -5 itself and no negation
  // stands above it.
  auto minus = Build(u"-5", &P::DefaultValue);
  EXPECT_EQ(krSqlNodeAs<TkrSqlIntegerLiteral>(minus->node.get())->Value(), -5);
}

TEST(SqlLiteralParseTest, DataTypeRecords) {
  struct Case {
    const char* text;
    TkrFieldType type;
    // What these hold depends on the type. For DECIMAL(5, 2) they are 5 and 2, while FLOAT(3) puts
    // its 3 into the decimals. For CHAR and VARCHAR the decimals tell fixed from varying length:
    // CHAR(10) gives 10 and 1, VARCHAR(10) gives 10 and 0. A missing length becomes 1, a bare
    // NUMERIC gets 16, and the length of a CLOB or BLOB is dropped.
    int32_t size, decimals;
  } cases[] = {
      {"TINYINT", krtByte, 0, 0},
      {"BYTE", krtByte, 0, 0},
      {"WORD", krtWord16, 0, 0},
      {"DWORD", krtWord32, 0, 0},
      {"INTEGER", krtInt32, 0, 0},
      {"SMALLINT", krtInt16, 0, 0},
      {"SHORTINT", krtInt8, 0, 0},
      {"BIGINT", krtInt64, 0, 0},
      {"AUTOINC", krtAutoInc, 0, 0},
      {"FLOAT(3)", krtSingle, 0, 3},
      {"FLOAT", krtSingle, 0, 0},
      {"DOUBLE PRECISION", krtDouble, 0, 0},
      {"EXTENDED", krtExtended, 0, 0},
      {"MONEY", krtCurrency, 16, 4},
      {"NUMERIC", krtBCD, 16, 0},
      {"DECIMAL(5, 2)", krtBCD, 5, 2},
      {"DEC(7)", krtBCD, 7, 0},
      {"CLOB(100)", krtBlobMemo, 0, 0},
      {"CHAR LARGE OBJECT", krtBlobMemo, 0, 0},
      {"SHORTSTRING", krtShortString, 1, 0},
      {"VARCHAR", krtNullString, 1, 0},
      {"VARCHAR(10)", krtNullString, 10, 0},
      {"CHAR(10)", krtNullString, 10, 1},
      {"CHAR", krtNullString, 1, 1},
      {"CHAR VARYING(10)", krtNullString, 10, 0},
      {"CHARACTER(3)", krtNullString, 3, 1},
      {"SINGLECHAR", krtChar, 1, 1},
      {"NULLSTRING(4)", krtNullString, 4, 0},
      {"NCHAR(5)", krtWideString, 5, 1},
      {"NVARCHAR(5)", krtWideString, 5, 0},
      {"NATIONAL CHAR(10)", krtWideString, 10, 1},
      {"NATIONAL CHARACTER VARYING(10)", krtWideString, 10, 0},
      {"NCLOB", krtBlobWideMemo, 0, 0},
      {"NCHAR LARGE OBJECT(9)", krtBlobWideMemo, 0, 0},
      {"NSINGLECHAR", krtWideChar, 1, 1},
      {"DATE", krtDate, 0, 0},
      {"TIME", krtTime, 0, 0},
      {"TIMESTAMP", krtDateTime, 0, 0},
      {"BOOLEAN", krtBoolean, 0, 0},
      {"BLOB(10)", krtBlob, 0, 0},
      {"BINARY LARGE OBJECT", krtBlob, 0, 0},
      {"IMAGE", krtBlobGraphic, 0, 0},
      {"BYTEARRAY(8)", krtByteArray, 8, 0},
      {"RECREV", krtRecRev, 0, 0},
      {"GUID", krtGuid, 0, 0},
  };
  for (const Case& c : cases) {
    auto b = Build(rtl::AnsiToWide(c.text), &P::DataType);
    // A reference into the parser, valid as long as b lives.
    const auto& r = b->parser->DataTypeRecord();
    EXPECT_EQ(r.FieldType, c.type) << c.text;
    EXPECT_EQ(r.Size, c.size) << c.text;
    EXPECT_EQ(r.Decimals, c.decimals) << c.text;
    // A type without collation words has no flags node at all, rather than one with every flag
    // off.
    EXPECT_EQ(r.CompareFlags, nullptr) << c.text;
  }

  auto autoInc = Build(u"AUTOINC(5, 2)", &P::DataType);
  EXPECT_EQ(autoInc->parser->DataTypeRecord().AutoIncInitial, 5);
  EXPECT_EQ(autoInc->parser->DataTypeRecord().AutoIncStep, 2);

  // IGNORE WIDTH stands here twice: repeating a collation word is accepted, and the written text
  // below names it once.
  auto full = Build(
      u"VARCHAR(10) CHARACTER SET 'latin' COLLATE 'de' IGNORE WIDTH IGNORE WIDTH "
      u"USE STRING SORT",
      &P::DataType);
  auto& r = full->parser->DataTypeRecord();
  // The record holds the names as tokens with their quotes, so they are unquoted here, which needs
  // the token list in full to be alive.
  EXPECT_EQ(TokenUnquotedAnsiString(r.CharacterSet), "latin");
  EXPECT_EQ(TokenUnquotedAnsiString(r.Collation), "de");
  auto* flags = krSqlNodeAs<TkrSqlCompareFlags>(r.CompareFlags.get());
  ASSERT_NE(flags, nullptr);
  // The flags belong to the type's record, yet their parent is the statement, as it is for a node
  // built on its own.
  EXPECT_EQ(flags->Parent(), full->root.get());
  EXPECT_EQ(flags->GetSqlText(), u" IGNORE WIDTH USE STRING SORT");
  // The flags went into the record, so nothing is left among the parser's built nodes.
  EXPECT_EQ(full->parser->BuiltCount(), 0);

  auto locale = Build(u"NCHAR(3) LOCALE 1031", &P::DataType);
  EXPECT_EQ(locale->parser->DataTypeRecord().Locale, 1031);
  // LOCALE alone is enough to create a flags node, although no IGNORE or USE word is given; the
  // plain types above have none.
  EXPECT_NE(locale->parser->DataTypeRecord().CompareFlags, nullptr);
  auto codePage = Build(u"TEXT CODEPAGE 1252", &P::DataType);
  EXPECT_EQ(codePage->parser->DataTypeRecord().CodePage, 1252);

  // The collation words read back what the flags write.
  auto allFlags = Build(
      u"IGNORE KANA TYPE IGNORE NONSPACE IGNORE SYMBOLS IGNORE WIDTH USE "
      u"STRING SORT",
      &P::CompareFlags);
  const std::u16string text = allFlags->node->GetSqlText();
  auto again = Build(text, &P::CompareFlags);
  EXPECT_TRUE(again->node->Equals(allFlags->node.get())) << Narrow(text);
}

TEST(SqlLiteralParseTest, OrderingOptions) {
  struct Case {
    const char* text;
    bool ignoreCase, descending;
    // Where nulls go or whether they are filtered. With no word about nulls it is nbTop, for
    // ascending and descending alike.
    uint8_t nulls;
  } cases[] = {
      {"", false, false, nbTop},
      {"DESC NULLS FIRST", false, true, nbTop},
      {"ASC NULLS LAST", false, false, nbBottom},
      {"IGNORE CASE IGNORE CASE DESC", true, true, nbTop},
      {"NO NULLS", false, false, nbFilterNull},
      {"NULLS ONLY", false, false, nbFilterNonNull},
  };
  // The first case is the empty text: the production accepts no tokens at all and leaves the
  // defaults, ascending, case-sensitive and nulls at the top.
  for (const Case& c : cases) {
    auto b = Build(rtl::AnsiToWide(c.text), &P::OrderingOptions);
    const auto& r = b->parser->OrderingRecord();
    EXPECT_EQ(r.IgnoreCase, c.ignoreCase) << c.text;
    EXPECT_EQ(r.Descending, c.descending) << c.text;
    EXPECT_EQ(r.NullBehaviour, c.nulls) << c.text;
    // IGNORE CASE is a field of the ordering record and not a compare flag, so even the case that
    // gives it twice creates no flags node.
    EXPECT_EQ(r.CompareFlags, nullptr);
  }
  // With LOCALE and IGNORE SYMBOLS there is a flags node, and IGNORE CASE among them still goes to
  // the record.
  auto b = Build(u"LOCALE 1033 IGNORE SYMBOLS IGNORE CASE", &P::OrderingOptions);
  const auto& r = b->parser->OrderingRecord();
  EXPECT_EQ(r.Locale, 1033);
  EXPECT_TRUE(r.IgnoreCase);
  ASSERT_NE(r.CompareFlags, nullptr);
  EXPECT_TRUE(static_cast<TkrSqlCompareFlags*>(r.CompareFlags.get())->IgnoreSymbols);
}

// The longest token the list holds is a literal of 4,194,301 characters between its quotes;
// one more character is refused by the tokenizer, never a crash.
TEST(SqlLiteralParseTest, LiteralsOfFourMebibytes) {
  TkrSqlContext context(nullptr, 0);
  // The two quotes count as part of the token, so a token of kTokenMaxLength characters leaves
  // this many between them.
  const size_t inner = kTokenMaxLength - 2;
  {
    auto b = Build(u"'" + std::u16string(inner, u'a') + u"'", &P::Literal);
    EXPECT_EQ(b->node->GetUnits(context), static_cast<int32_t>(inner));
  }
  {
    // Each escape takes five characters and decodes to one. The loop stops four short of inner to
    // leave room for the U& prefix: 838,859 escapes, or 4,194,295 characters, fit below the limit
    // of 4,194,297.
    std::u16string escapes;
    while (escapes.size() + 5 <= inner - 4) escapes += u"\\4E2D";
    auto b = Build(u"U&'" + escapes + u"'", &P::Literal);
    EXPECT_EQ(b->node->GetUnits(context), static_cast<int32_t>(escapes.size() / 5));
  }
  // One character more makes the token one longer than kTokenMaxLength. Searching with rfind from
  // position 0 and expecting 0 tests that the message starts this way; whatever follows in it is
  // left open.
  EXPECT_EQ(MessageOf([&] {
              krSqlParse(u"SELECT '" + std::u16string(inner + 1, u'a') + u"'");
            }).rfind("Exception: Invalid token", 0),
            0u);
}

}  // namespace
