// Statement blocks and the script: the statement list, its text, stream and copies; the
// SqlLog; parameters; options; the filter entry points.
#include <gtest/gtest.h>

#include "engine/foundation/krllErrorCodes.h"
#include "engine/sql/framework/krsqlBlock.h"
#include "engine/sql/framework/krsqlContext.h"
#include "engine/sql/framework/krsqlPSM.h"
#include "engine/sql/parser/krsqlParse.h"
#include "platform/rtl/DateUtils.h"
#include "tests/engine/sql/krsqlTestNodes.h"

namespace {

using namespace kr;
using sqltest::TTestStatement;

// A statement that serves as a filter with a fixed answer, counting its calls.
class TFilterStatement : public TTestStatement {
  // Gives the filter tests a statement whose answer and preparation count the test controls, so
  // they can see what the script passes through to it.
  KR_SQL_NODE_CLASS(TFilterStatement, TTestStatement)
 public:
  using TTestStatement::TTestStatement;
  bool CanServeAsFilter() override { return true; }
  void PrepareFilter(TkrSqlContext&) override { ++prepared; }
  // The default answer 2 is replaced by 0 in FilterEntryPoints, so a result of 0 can only have
  // come from this statement.
  uint8_t EvaluateFilter(TkrSqlContext&) override { return answer; }
  uint8_t answer = 2;
  int prepared = 0;
};

// Joins the log lines, each ended by a line feed. Logging must be on: with it off, SqlLog() is
// null and the loop would dereference it.
std::string LogText(const TkrSqlBlock& script) {
  std::string text;
  for (int i = 0; i < script.SqlLog()->Count(); ++i) text += script.SqlLog()->Strings(i) + "\n";
  return text;
}

class SqlBlockTest : public ::testing::Test {
 protected:
  // Registration holds for the whole suite, not for one test, and is undone once after the last
  // test.
  static void SetUpTestSuite() { sqltest::RegisterTestNodes(); }
  static void TearDownTestSuite() { sqltest::UnregisterTestNodes(); }

  // A statement named name under the block.
  static TTestStatement* Add(TkrSqlStatementBlock& block, std::string name) {
    // The pointer is typed as the root node because AddStatement takes ownership in that form. The
    // plain pointer t is taken before the move and stays usable for as long as the block keeps the
    // statement.
    rtl::Owned<TkrSqlRootNode> s(rtl::Create<TTestStatement>(&block));
    auto* t = static_cast<TTestStatement*>(s.get());
    t->name = std::move(name);
    block.AddStatement(std::move(s));
    return t;
  }
};

TEST_F(SqlBlockTest, StatementsTextStreamAndCopies) {
  rtl::Owned<TkrSqlBlock> script(rtl::Create<TkrSqlBlock>(nullptr));
  Add(*script, "A");
  TTestStatement* b = Add(*script, "B");
  script->AddStatement(nullptr);  // ignored
  ASSERT_EQ(script->StatementCount(), 2);
  EXPECT_EQ(script->LastStatement(), b);
  // A script ends each statement with a bare semicolon, while the statement block further down
  // puts a blank after each one.
  EXPECT_EQ(script->GetSqlText(), u"STMT A ();STMT B ();");

  // A second script acts as the parent of the block and of the trees read or copied from it, so
  // the first script stays as it is for the Assign checks.
  rtl::Owned<TkrSqlBlock> inner(rtl::Create<TkrSqlBlock>(nullptr));
  rtl::Owned<TkrSqlStatementBlock> block(rtl::Create<TkrSqlStatementBlock>(inner.get()));
  Add(*block, "C");
  Add(*block, "D");
  block->SetAtomic(true);
  // ATOMIC is set at this point, yet the text doesn't show it.
  EXPECT_EQ(block->GetSqlText(), u"STMT C (); STMT D (); ");

  // The stream keeps the statements and ATOMIC; a copy keeps only the statements.
  TkrSqlNodePtr read = krSqlLoadTree(krSqlSaveTree(*block), inner.get());
  auto* readBlock = krSqlNodeAs<TkrSqlStatementBlock>(read.get());
  EXPECT_TRUE(readBlock->Equals(block.get()));
  EXPECT_TRUE(readBlock->Atomic());
  TkrSqlNodePtr copy = block->Clone(inner.get());
  EXPECT_TRUE(copy->Equals(block.get()));
  // The copy equals its source although one is atomic and the other is not, so Equals leaves the
  // flag out. A test that cares about ATOMIC has to ask for it separately, as is done for the
  // loaded block.
  EXPECT_FALSE(krSqlNodeAs<TkrSqlStatementBlock>(copy.get())->Atomic());

  // Statement by statement: another order or count is another block.
  rtl::Owned<TkrSqlStatementBlock> other(rtl::Create<TkrSqlStatementBlock>(inner.get()));
  Add(*other, "D");
  Add(*other, "C");
  // Both blocks hold two statements here, so the order alone, D C against C D, makes them unequal.
  EXPECT_FALSE(other->Equals(block.get()));
  Add(*other, "E");
  EXPECT_FALSE(other->Equals(block.get()));

  // A script copies into a script only.
  rtl::Owned<TkrSqlBlock> copied(rtl::Create<TkrSqlBlock>(nullptr));
  copied->Assign(*script);
  EXPECT_TRUE(copied->Equals(script.get()));
  EXPECT_FALSE(sqltest::RaisedMessage([&] { copied->Assign(*block); }).empty());

  // A stream whose statement count overstates what follows is refused.
  std::string bytes = krSqlSaveTree(*block);
  // The ATOMIC flag is the last byte of a stored block, as StoredBytes shows. Cutting ten bytes
  // takes it and the nine bytes before it, which belong to statement D, while the count near the
  // front still says two.
  EXPECT_THROW(krSqlLoadTree(bytes.substr(0, bytes.size() - 10), inner.get()), EkrSqlException);
}

TEST_F(SqlBlockTest, SqlLog) {
  rtl::Owned<TkrSqlBlock> script(rtl::Create<TkrSqlBlock>(nullptr));
  // Logging is off on a new script, and a line written then neither creates the log nor is kept
  // for later.
  script->LogLine("nothing while logging is off");
  EXPECT_EQ(script->SqlLog(), nullptr);

  script->SetLogging(true);
  ASSERT_NE(script->SqlLog(), nullptr);
  // Switching logging on writes the version line at once, so the test's own lines start at index
  // 1.
  EXPECT_EQ(script->SqlLog()->Strings(0), "Engine version: 2.0803 Linux x64");
  script->IncLogIndent();
  script->IncLogIndent();
  script->LogLine("deep");
  script->DecLogIndent();
  script->DecLogIndent();
  // Each indent step is two blanks, so two steps put four before "deep". The third decrement finds
  // the level at 0 and leaves it there, which is why "flat" starts at the margin.
  script->DecLogIndent();  // not below 0
  script->LogLine("flat");
  // An empty line is stored as one blank, not as an empty string.
  script->LogLine("");
  script->LogVerbose("only verbose");
  // Four lines: the version, "deep", "flat" and the blank one. The verbose line is dropped because
  // only plain logging is on.
  ASSERT_EQ(script->SqlLog()->Count(), 4);
  EXPECT_EQ(script->SqlLog()->Strings(1), "    deep");
  EXPECT_EQ(script->SqlLog()->Strings(2), "flat");
  EXPECT_EQ(script->SqlLog()->Strings(3), " ");

  // Switching off discards the list. The next log starts afresh with the version line, followed by
  // "Verbose=ON", hence a count of 2 and not 6.
  script->SetLogging(false);
  EXPECT_EQ(script->SqlLog(), nullptr);
  script->SetVerbose(true);  // verbose switches logging on
  ASSERT_NE(script->SqlLog(), nullptr);
  EXPECT_EQ(script->SqlLog()->Count(), 2);
  EXPECT_EQ(script->SqlLog()->Strings(1), "Verbose=ON");
}

TEST_F(SqlBlockTest, Parameters) {
  auto parsed = krSqlParse(u"SELECT * FROM t WHERE a = ? AND b = ?");
  TkrSqlBlock& script = *parsed.Block;
  // Each question mark is one parameter, and they are numbered from 0.
  EXPECT_EQ(script.ParamCount(), 2);
  // Until the first SetParam, reading is refused with the same kind of message as for a query
  // without parameters, although this one has two. After index 1 is set, index 0 can be read and
  // gives Null.
  EXPECT_EQ(sqltest::RaisedMessage([&] {
              rtl::Variant v;
              script.GetParam(0, v);
            }),
            "Error: Attempt to get parameter on non-parameterized query");
  script.SetParam(1, rtl::Variant(int32_t(7)), krtInt32, nullptr);
  rtl::Variant v;
  script.GetParam(1, v);
  EXPECT_EQ(v.AsInteger(), 7);
  script.GetParam(0, v);  // unset
  EXPECT_TRUE(v.IsNull());
  // With two parameters the valid indexes are 0 and 1, so 2 is one past the end.
  EXPECT_FALSE(sqltest::RaisedMessage([&] {
                 script.SetParam(2, rtl::Variant(1), krtInt32, nullptr);
               }).empty());

  auto none = krSqlParse(u"SELECT * FROM t");
  EXPECT_EQ(
      sqltest::RaisedMessage([&] { none.Block->SetParam(0, rtl::Variant(1), krtInt32, nullptr); }),
      "Error: Attempt to set parameter on non-parameterized query");
}

TEST_F(SqlBlockTest, OptionsNeedAKnownOwner) {
  auto parsed = krSqlParse(u"#OPT::planet::X = 'y' SELECT * FROM t");
  // Parsing accepts any owner word and just records the option; the owner is looked up when the
  // options are applied.
  ASSERT_EQ(parsed.Block->OptionCount(), 1);
  // Without a server statement no owner word names anything.
  for (const char* word : {"statement", "DATABASE", "transcontext", "Session", "planet"})
    EXPECT_EQ(parsed.Block->OptionOwner(word), nullptr) << word;
  // Caught by hand, since both the error code and the raw message are checked.
  try {
    parsed.Block->ApplyOptions();
    FAIL() << "an unknown owner is applied";
  } catch (const EkrSqlException& e) {
    EXPECT_EQ(e.ErrorCode(), krErrObjectNotFound);
    EXPECT_EQ(e.RawMessage(), "\"planet\" is not a valid option owner");
  }
}

TEST_F(SqlBlockTest, FilterEntryPoints) {
  TkrSqlContext context(nullptr, rtl::Now());
  rtl::Owned<TkrSqlBlock> script(rtl::Create<TkrSqlBlock>(nullptr));
  // An empty script has no statement to pass the call to, so it can't be a filter.
  EXPECT_FALSE(script->CanServeAsFilter());
  EXPECT_EQ(sqltest::RaisedMessage([&] { script->EvaluateFilter(context); }),
            "Stand-alone SQL statement expected");

  rtl::Owned<TkrSqlRootNode> s(rtl::Create<TFilterStatement>(script.get()));
  auto* filter = static_cast<TFilterStatement*>(s.get());
  script->AddStatement(std::move(s));
  EXPECT_TRUE(script->CanServeAsFilter());
  script->PrepareFilter(context);
  // The script hands PrepareFilter on to its single statement, exactly once.
  EXPECT_EQ(filter->prepared, 1);
  filter->answer = 0;
  EXPECT_EQ(script->EvaluateFilter(context), 0);

  // Two statements serve as no filter, and evaluating them is refused.
  Add(*script, "second");
  // The first statement still says it can filter; the second one alone turns the script's answer
  // to false.
  EXPECT_FALSE(script->CanServeAsFilter());
  EXPECT_EQ(sqltest::RaisedMessage([&] { script->EvaluateFilter(context); }),
            "Stand-alone SQL statement expected");
  EXPECT_EQ(sqltest::RaisedMessage([&] {
              rtl::Variant v;
              script->GetFilterValue(context, v);
            }),
            "Stand-alone SQL statement expected");
}

// Simplification runs only over the statements whose "#S" switch is on, and logs its loops
// in verbose mode.
class TShrinking : public TTestStatement {
  KR_SQL_NODE_CLASS(TShrinking, TTestStatement)
 public:
  using TTestStatement::TTestStatement;
  // Reports a change as many times as count says, then none. With count 2 the calls give true,
  // true, false, and count stops at 0.
  bool Simplify() override { return count > 0 && --count >= 0; }
};

TEST_F(SqlBlockTest, SimplificationLoop) {
  rtl::Owned<TkrSqlBlock> script(rtl::Create<TkrSqlBlock>(nullptr));
  script->SetVerbose(true);
  for (int k = 0; k < 3; ++k) {
    rtl::Owned<TkrSqlRootNode> s(rtl::Create<TShrinking>(script.get()));
    auto* t = static_cast<TShrinking*>(s.get());
    t->name = "S" + std::to_string(k);
    t->count = 2;
    // Only the middle statement, S1, has its switch off, so the loop must pass over it and still
    // reach S2.
    if (k == 1) t->SetDirectiveS(false);
    script->AddStatement(std::move(s));
  }
  // True because at least one statement changed. Each switched-on statement is asked until it
  // reports no change, which leaves its count at 0.
  EXPECT_TRUE(script->Simplify());
  EXPECT_EQ(static_cast<TShrinking*>(script->Statement(1))->count, 2);
  EXPECT_EQ(static_cast<TShrinking*>(script->Statement(2))->count, 0);
  const std::string log = LogText(*script);
  EXPECT_NE(log.find("Simplifying: STMT S0 ();"), std::string::npos) << log;
  // One statement needs no more than three rounds (true, true, false), so a number restarting for
  // each would never reach 4. Seeing it shows that the numbering runs on from S0 to S2.
  EXPECT_NE(log.find("Simplification Loop 4"), std::string::npos) << log;  // one count
  EXPECT_EQ(log.find("STMT S1"), std::string::npos) << log;
  // The counts of S0 and S2 are used up, so a second run changes nothing and says so in the log.
  EXPECT_FALSE(script->Simplify());
  EXPECT_NE(LogText(*script).find("  no change"), std::string::npos);
}

TEST_F(SqlBlockTest, SetPasswordsTextStreamAndCopies) {
  rtl::Owned<TkrSqlBlock> script(rtl::Create<TkrSqlBlock>(nullptr));
  const struct {
    // Mode 1 prints ADD and mode 2 prints REMOVE, while 0 and 3 print no word. The list is left
    // out when there are no passwords.
    uint8_t mode;
    std::vector<std::string> passwords;
    const char16_t* text;
  } cases[] = {{0, {}, u"SET PASSWORDS"},
               {3, {"a", "b"}, u"SET PASSWORDS 'a', 'b'"},
               {1, {"it's"}, u"SET PASSWORDS ADD 'it''s'"},
               {2, {"x"}, u"SET PASSWORDS REMOVE 'x'"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(rtl::WideToAnsi(c.text));
    rtl::Owned<TkrSqlSetPasswords> s(rtl::Create<TkrSqlSetPasswords>(script.get()));
    s->SetMode(c.mode);
    // Passwords are added as raw text. The quote is doubled only when the SQL text is built: it's
    // becomes 'it''s'.
    for (const std::string& p : c.passwords) s->AddPasswordText(p);
    EXPECT_EQ(s->GetSqlText(), c.text);
    TkrSqlNodePtr read = krSqlLoadTree(krSqlSaveTree(*s), script.get());
    EXPECT_TRUE(read->Equals(s.get()));
    TkrSqlNodePtr copy = s->Clone(script.get());
    EXPECT_TRUE(copy->Equals(s.get()));
  }
  // Passwords compare with their case; no list is not an empty list's equal only by count.
  rtl::Owned<TkrSqlSetPasswords> a(rtl::Create<TkrSqlSetPasswords>(script.get()));
  rtl::Owned<TkrSqlSetPasswords> b(rtl::Create<TkrSqlSetPasswords>(script.get()));
  a->AddPasswordText("Key");
  b->AddPasswordText("key");
  EXPECT_FALSE(a->Equals(b.get()));
  // Binding without a database is refused.
  TkrSqlContext context(nullptr, rtl::Now());
  // The context is built without a session, so Prepare has no database to bind to.
  EXPECT_FALSE(sqltest::RaisedMessage([&] { a->Prepare(1, context); }).empty());
}

// Pins the statement block's and SET PASSWORDS' rows of docs/formats/sql-statement-tree.md.
TEST_F(SqlBlockTest, StoredBytes) {
  rtl::Owned<TkrSqlBlock> script(rtl::Create<TkrSqlBlock>(nullptr));
  rtl::Owned<TkrSqlStatementBlock> block(rtl::Create<TkrSqlStatementBlock>(script.get()));
  block->SetAtomic(true);
  rtl::Owned<TkrSqlRootNode> s(rtl::Create<TkrSqlSetPasswords>(block.get()));
  static_cast<TkrSqlSetPasswords*>(s.get())->SetMode(1);
  static_cast<TkrSqlSetPasswords*>(s.get())->AddPasswordText("pw");
  block->AddStatement(std::move(s));
  auto header = [](std::string_view name) {
    // The length 5 is given because the literal holds zero bytes, at the first of which a plain
    // conversion to a string would stop.
    std::string b("\xFF\x01\0\0\0", 5);
    // The name's length takes a single byte, 20 for TkrSqlStatementBlock and 18 for
    // TkrSqlSetPasswords.
    b += static_cast<char>(name.size());
    b += name;
    return b;
  };
  // The block's header is followed by its statement count, 1, in four bytes with the low byte
  // first. Then comes the nested statement: its header, the mode and the password count (both 1
  // here), the text length 2 and "pw", which makes 3 * 4 + 2 = 14 bytes. The block's ATOMIC flag
  // closes the stream, after the statements.
  const std::string expected = header("TkrSqlStatementBlock") + std::string("\x01\0\0\0", 4) +
                               header("TkrSqlSetPasswords") +
                               std::string("\x01\0\0\0\x01\0\0\0\x02\0\0\0pw", 14) + "\x01";
  EXPECT_EQ(krSqlSaveTree(*block), expected);
}

}  // namespace
