#include <gtest/gtest.h>

#include <string>

#include "engine/sql/framework/krsqlNode.h"
#include "engine/sql/parser/krsqlParse.h"
#include "engine/sql/parser/krsqlTokens.h"
#include "platform/rtl/System.h"
#include "tests/engine/sql/krsqlTestNodes.h"

namespace {

using namespace kr;

std::string Narrow(std::u16string_view s) {
  std::string r;
  for (char16_t c : s) r += c < 0x80 ? char(c) : '?';
  return r;
}

// The message of the road's error for a text, or "" when it parsed.
std::string ErrorOf(const std::u16string& text) {
  try {
    krSqlParse(text);
  } catch (const rtl::Exception& e) {
    EXPECT_EQ(e.ClassName(), std::string("Exception"));
    return e.Message();
  }
  return "";
}

std::string ConditionErrorOf(std::u16string_view condition) {
  return ErrorOf(krSqlConditionText(condition));
}

// The three messages of the road with their positions; a condition is reported in the
// coordinates of its wrapped text ("SELECT * FROM x WHERE " is 22 characters).
TEST(krsqlParseTest, RoadMessages) {
  EXPECT_EQ(krSqlConditionText(u"a = 1"), u"SELECT * FROM x WHERE a = 1;");
  // The end column of "=" at column 25: 25 + 1 + 1.
  EXPECT_EQ(ConditionErrorOf(u"a = 'abc"), "Invalid token: error at line 1 pos 27");
  EXPECT_EQ(ConditionErrorOf(u"a = \"b"), "Invalid token: error at line 1 pos 27");
  EXPECT_EQ(ConditionErrorOf(u"a = [0"), "Invalid token: error at line 1 pos 27");
  EXPECT_EQ(ConditionErrorOf(u"a | b"), "Invalid token: error at line 1 pos 25");
  EXPECT_EQ(ConditionErrorOf(u"a = \x07"), "Invalid token: error at line 1 pos 27");
  EXPECT_EQ(ConditionErrorOf(u"\n\na ]"), "Invalid token: error at line 3 pos 3");

  struct {
    std::u16string text;
    std::string message;
  } texts[] = {
      {u"'abc", "Invalid token: error at line 1 pos 1"},
      {u"]", "Invalid token: error at line 1 pos 1"},
      {u"  \x01", "Invalid token: error at line 1 pos 1"},
      {u"SELECT * FROM t WHERE a = [", "Invalid token: error at line 1 pos 27"},
      {u"SELECT \"a*b\" FROM t", "Invalid token: error at line 1 pos 8"},
      {u"SELECT\r\n*\nFROM t WHERE 'x", "Invalid token: error at line 3 pos 14"},
      // A 4 MiB word: the text fails after the last token stored.
      {u"SELECT " + std::u16string(4194304, u'w'), "Invalid token: error at line 1 pos 8"},
  };
  for (const auto& t : texts) {
    SCOPED_TRACE(Narrow(t.text.substr(0, 40)));
    EXPECT_EQ(ErrorOf(t.text), t.message);
  }

  // A condition that ends after a comparison fails at the ";" (column 26), listing what may
  // follow a comparison operator.
  std::string message = ConditionErrorOf(u"a >");
  EXPECT_EQ(message.rfind("Syntax error at line 1 pos 26: ", 0), 0u) << message;
  EXPECT_TRUE(message.ends_with(" expected")) << message;
  for (const char* name : {"'('", "<identifier>", "<integer_literal>", "'-'"})
    EXPECT_NE(message.find(name), std::string::npos) << name << " in " << message;

  EXPECT_EQ(ErrorOf(u"SELECT * FROM t WHERE a = 1 b").rfind("Syntax error at line 1 pos 29: ", 0),
            0u);
}

// Hostile texts get one of the three messages, never a crash or another exception.
TEST(krsqlParseTest, HostileTexts) {
  // Nesting past the parser's marks: a syntax error.
  std::u16string deep = u"SELECT * FROM t WHERE " + std::u16string(2000, u'(') + u"a = 1" +
                        std::u16string(2000, u')');
  std::string message = ErrorOf(deep);
  EXPECT_EQ(message.rfind("Syntax error at line 1 pos ", 0), 0u) << message;
  EXPECT_TRUE(message.ends_with(" expected")) << message;

  // An unclosed block comment is "/" and "*": a syntax error where the "/" stands.
  EXPECT_EQ(ErrorOf(u"SELECT * FROM t /* x").rfind("Syntax error at line 1 pos 17: ", 0), 0u);
  // A U+0000 ends the text: what follows it is never read.
  EXPECT_EQ(ErrorOf(std::u16string(u"SELECT * FROM t\0 ] '", 20)), "");
}

// An alias closing a joined table or a parenthesized query expression names the table
// reference that holds the query expression directly. Where nothing holds it so, the alias is
// no part of the query expression and the text is a syntax error at the point where it
// cannot go on, never a failure of the build.
TEST(krsqlParseTest, AliasOutsideATableReferenceIsASyntaxError) {
  struct {
    std::u16string text;
    int column;  // of the syntax error
  } texts[] = {
      {u"T JOIN t a x", 12},
      {u"a JOIN b ON x AS j", 15},
      {u"(a JOIN b ON x) z", 17},
      {u"(SELECT * FROM t UNION SELECT * FROM u) z", 41},
      {u"SELECT * FROM ((a JOIN b ON x) z) y", 35},
      {u"SELECT * FROM (a JOIN b ON x z) y", 33},
      {u"SELECT * FROM t WHERE UNIQUE ((a JOIN b ON x) z)", 48},
      {u"SELECT * FROM t WHERE UNIQUE (a JOIN b ON x z)", 45},
      {u"INSERT INTO t ((a JOIN b ON c) x)", 33},
      {u"INSERT INTO t a JOIN b ON c x", 29},
      {u"CREATE VIEW v AS a JOIN b ON c x", 32},
      {u"CREATE VIEW v AS (a JOIN b ON c) x", 34},
  };
  for (const auto& t : texts) {
    SCOPED_TRACE(Narrow(t.text));
    const std::string message = ErrorOf(t.text);
    EXPECT_EQ(message.rfind("Syntax error at line 1 pos " + std::to_string(t.column) + ": ", 0), 0u)
        << message;
    EXPECT_TRUE(message.ends_with(" expected")) << message;
  }
  EXPECT_EQ(ErrorOf(u"T JOIN t a x"),
            "Syntax error at line 1 pos 12: ';', <eof>, CROSS, EXCEPT, FULL, INNER, JOIN, LEFT, "
            "NATURAL, ON, RIGHT, UNION or USING expected");

  // Held by a table reference the alias stays, in the FROM list and in a join's operand.
  for (const char16_t* text :
       {u"SELECT * FROM a JOIN b ON c x", u"SELECT * FROM a JOIN b ON c x (p)",
        u"SELECT * FROM a JOIN ((b JOIN c ON d) x) ON e",
        u"SELECT * FROM a JOIN (b JOIN c ON d x) ON e",
        u"SELECT * FROM a JOIN ((b JOIN c ON d) x) ON e JOIN f ON g h",
        u"SELECT * FROM (SELECT * FROM a) y"})
    EXPECT_EQ(ErrorOf(text), "") << Narrow(text);
}

TEST(krsqlParseTest, Scripts) {
  for (const char16_t* empty : {u"", u";", u";;;", u"  -- only a comment\n"}) {
    auto parsed = krSqlParse(empty);
    ASSERT_TRUE(parsed.Block);
    EXPECT_TRUE(parsed.Block->Spans().empty());
  }

  // A filter text that is two statements parses (refusing it is the filter's business).
  auto two = krSqlParseCondition(u"a = 1; SELECT * FROM y");
  ASSERT_EQ(two.Block->Spans().size(), 2u);
  EXPECT_EQ(
      two.Tokens->TextBetween(two.Block->Spans()[1].FirstToken, two.Block->Spans()[1].LastToken),
      u"SELECT * FROM y");

  // A dash comment ends at a bare line feed: "--1" is no operand of a.
  auto lf = krSqlParse(u"SELECT a --1\nFROM t;\r\nSELECT b --1\r\nFROM u");
  ASSERT_EQ(lf.Block->Spans().size(), 2u);
  for (const auto& s : lf.Block->Spans()) EXPECT_EQ(s.LastToken - s.FirstToken, 3);
}

// A script statement holds the node its statement's builder made, begun at its first token.
// A statement of a kind without a builder holds none, even when it holds a query (a view's,
// a RETURN's, a routine's body): that query is no statement of the script.
TEST(krsqlParseTest, StatementNodesBeginAtTheStatementsFirstToken) {
  const struct {
    const char16_t* text;
    const char* node;  // the class of the statement's node; null for none
  } cases[] = {
      {u"SELECT * FROM t", "TkrSqlTableExp"},
      {u"(SELECT * FROM t) UNION SELECT * FROM u", "TkrSqlTableExp"},
      {u"#I - #B + t CROSS JOIN u", "TkrSqlTableExp"},
      {u"INSERT INTO t SELECT * FROM u", "TkrSqlINSERT"},
      {u"CREATE TABLE t (a INTEGER)", "TkrSqlCREATETABLE"},
      {u"CREATE TABLE t AS (SELECT * FROM u) WITH DATA", "TkrSqlCREATETABLE"},
      {u"CREATE INDEX i ON t (a)", "TkrSqlCREATEINDEX"},
      {u"DROP TABLE t", "TkrSqlDROPTABLE"},
      {u"DROP INDEX t.i", "TkrSqlDROPINDEX"},
      {u"CREATE VIEW v AS SELECT * FROM t", "TkrSqlCREATEVIEW"},
      {u"CREATE VIEW v (a) AS (SELECT a FROM t)", "TkrSqlCREATEVIEW"},
      {u"DROP VIEW IF EXISTS v", "TkrSqlDROPVIEW"},
      {u"RETURN SELECT * FROM t", "TkrSqlRETURN"},
      // A condition is tried first: a scalar sub-query value.
      {u"RETURN (SELECT * FROM t)", "TkrSqlRETURN"},
      {u"CREATE FUNCTION f() RETURNS TABLE RETURN SELECT * FROM t", "TkrSqlCREATEFUNC"},
      {u"CREATE ASSEMBLY a FROM 'x'", nullptr},
      {u"CREATE PROCEDURE p() SELECT * FROM t", "TkrSqlCREATEPROC"},
      {u"CREATE TRIGGER tr AFTER INSERT ON t SELECT * FROM t", "TkrSqlCREATETRIGGER"},
      {u"BEGIN SELECT * FROM t; END", "TkrSqlStatementBlock"},
      {u"IF a = 1 THEN SELECT * FROM t; END IF", "TkrSqlIfStatement"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Narrow(c.text));
    const TkrSqlParsedText parsed = krSqlParse(c.text);
    ASSERT_EQ(parsed.Block->Spans().size(), 1u);
    const TkrSqlRootNode* node = parsed.Block->Spans()[0].Node;
    if (!c.node) {
      EXPECT_EQ(node, nullptr) << node->ClassName();
      EXPECT_EQ(parsed.Block->StatementCount(), 0);
      continue;
    }
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(node->ClassName(), c.node);
    EXPECT_EQ(parsed.Block->StatementCount(), 1);
  }
  // Next to a statement that holds no node, the others keep theirs.
  const TkrSqlParsedText mixed =
      krSqlParse(u"SELECT * FROM t; CREATE ASSEMBLY a FROM 'x'; DROP TABLE w");
  ASSERT_EQ(mixed.Block->Spans().size(), 3u);
  EXPECT_NE(mixed.Block->Spans()[0].Node, nullptr);
  EXPECT_EQ(mixed.Block->Spans()[1].Node, nullptr);
  EXPECT_NE(mixed.Block->Spans()[2].Node, nullptr);
  EXPECT_EQ(mixed.Block->StatementCount(), 2);
}

TEST(krsqlParseTest, DirectivesAndSwitches) {
  auto parsed = krSqlParse(
      u"#L + #V + #T 500 #T 100 #OPT::session::X = 'y' #opt::Database::name\n"
      u"#I - SELECT * FROM t; #S - #B + #S + #S - SELECT * FROM u;; SELECT * FROM v;");
  const TkrSqlBlock& block = *parsed.Block;
  EXPECT_TRUE(block.Logging());
  EXPECT_TRUE(block.Verbose());
  ASSERT_TRUE(block.Timeout());
  EXPECT_EQ(TokenAsInteger(block.Timeout()), 100);
  ASSERT_EQ(block.OptionCount(), 2);
  EXPECT_EQ(TokenAsWideString(block.Option(0).Owner), u"session");
  EXPECT_EQ(TokenAsWideString(block.Option(0).Name), u"X");
  EXPECT_EQ(TokenAsWideString(block.Option(0).Value), u"'y'");
  EXPECT_EQ(TokenAsWideString(block.Option(1).Owner), u"Database");
  EXPECT_EQ(block.Option(1).Value, nullptr);

  ASSERT_EQ(block.Spans().size(), 3u);
  struct {
    bool b, i, s;
    const char16_t* text;
  } expected[] = {{false, false, true, u"SELECT * FROM t"},
                  {true, true, false, u"SELECT * FROM u"},
                  {false, true, true, u"SELECT * FROM v"}};
  for (int k = 0; k < 3; ++k) {
    SCOPED_TRACE(k);
    const TkrSqlScriptStatement& s = block.Spans()[k];
    EXPECT_EQ(s.DirectiveB, expected[k].b);
    EXPECT_EQ(s.DirectiveI, expected[k].i);
    EXPECT_EQ(s.DirectiveS, expected[k].s);
    EXPECT_EQ(parsed.Tokens->TextBetween(s.FirstToken, s.LastToken), expected[k].text);
  }

  auto defaults = krSqlParse(u"SELECT * FROM t");
  EXPECT_FALSE(defaults.Block->Logging());
  EXPECT_FALSE(defaults.Block->Verbose());
  EXPECT_EQ(defaults.Block->Timeout(), nullptr);
  EXPECT_TRUE(defaults.Block->OptionCount() == 0);

  // Directives come before the first statement only; a switch needs its statement.
  for (const char16_t* wrong :
       {u"SELECT * FROM t; #L +", u"SELECT * FROM t; #V - SELECT * FROM u", u"#B + ;", u"#I -",
        u"#L", u"#T x SELECT * FROM t", u"#OPT::a SELECT * FROM t",
        u"#OPT::a::b = 1 SELECT * FROM t", u"#L + #I - #V + SELECT * FROM t"}) {
    SCOPED_TRACE(Narrow(wrong));
    EXPECT_EQ(ErrorOf(wrong).rfind("Syntax error at line 1 pos ", 0), 0u);
  }
  // The switch before a lone semicolon fails where the statement should begin.
  EXPECT_EQ(ErrorOf(u"#B + ;").rfind("Syntax error at line 1 pos 6: ", 0), 0u);
}

// The switches of a script's statement reach its node: "#I" and "#B" also every statement
// nested in it, "#S" only its own.
TEST(krsqlParseTest, SwitchesReachTheStatementNode) {
  auto parsed = krSqlParse(u"#I - #S - #B + SELECT * FROM t");
  const TkrSqlScriptStatement& switches = parsed.Block->Spans().at(0);

  rtl::Owned<sqltest::TTestStatement> statement(rtl::Create<sqltest::TTestStatement>(nullptr));
  auto* nested = rtl::Create<sqltest::TTestStatement>(statement.get());
  statement->child.reset(nested);
  auto* deeper = rtl::Create<sqltest::TTestStatement>(nested);
  nested->child.reset(deeper);
  ASSERT_EQ(statement->NestedStatements().size(), 1u);

  krSqlApplySwitches(switches, *statement);
  for (const sqltest::TTestStatement* s : {statement.get(), nested, deeper}) {
    EXPECT_FALSE(s->DirectiveI());
    EXPECT_TRUE(s->DirectiveB());
  }
  EXPECT_FALSE(statement->DirectiveS());
  EXPECT_TRUE(nested->DirectiveS());
  EXPECT_TRUE(deeper->DirectiveS());
}

}  // namespace
