/*
 * Checks the node tree of SQL statements and the context statements run in: owners and parents,
 * clones, names and tokens, error texts, use counting, depth bounds, scopes and variables. Trees
 * are built by hand from the test node classes and owned from the root statement, while the tests
 * keep plain pointers into them. The fixture tests need those classes registered first, because
 * trees are also saved to bytes and read back. The depth tests run their walks on a thread with a
 * small fixed stack, and the context tests use no tree at all.
 */
#include <gtest/gtest.h>

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "engine/sql/expressions/krsqlLiterals.h"
#include "engine/sql/framework/krsqlContext.h"
#include "engine/sql/framework/krsqlNode.h"
#include "engine/sql/framework/krsqlPSM.h"
#include "engine/sql/parser/krsqlTokenizer.h"
#include "engine/sql/parser/krsqlTokens.h"
#include "engine/sql/routines/krsqlRoutineBase.h"
#include "tests/engine/sql/krsqlTestNodes.h"

namespace {

using namespace kr;
using sqltest::MessageOf;
using sqltest::TTestExpr;
using sqltest::TTestStatement;

// Makes a node under the given parent and hands it to the list, which owns it from then on. The
// parent need not be the list: several tests pass the statement instead, and the difference
// decides depth and ownership lookups. The pointer returned is borrowed and dies with the list.
template <class T>
T* AddTo(TkrSqlNodeList& list, TkrSqlNode* parent) {
  return static_cast<T*>(list.Add(TkrSqlNodePtr(rtl::Create<T>(parent))));
}

// Registers the test node classes once for the whole suite and removes them afterwards, so that
// the tests calling krSqlLoadTree can have these classes made again from their names in the
// stream.
class SqlNodeTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { sqltest::RegisterTestNodes(); }
  static void TearDownTestSuite() { sqltest::UnregisterTestNodes(); }
};

// ---- Owning statements and parents -------------------------------------------------------

TEST_F(SqlNodeTest, NodesFindTheirStatementAndStatementsTheirNestedOnes) {
  rtl::Owned<TTestStatement> root(rtl::Create<TTestStatement>(nullptr));
  // A statement does not count as its own owner, so a root without a parent answers null, while
  // its list answers the root.
  EXPECT_EQ(root->Owner(), nullptr);
  EXPECT_EQ(root->items->Owner(), root.get());
  auto* column = AddTo<TkrSqlColumn>(*root->items, root->items.get());
  EXPECT_EQ(column->Owner(), root.get());  // through the list
  // Depth counts the steps up the parent chain: the root is 0, its list 1 and the column in the
  // list 2.
  EXPECT_EQ(column->Depth(), 2);

  // The nested statement has the column as its parent but is held in the root's child slot. Its
  // owner is found through the parents (column, list, root), not through the slot that holds it.
  auto* nested = new TTestStatement(column);
  root->child.reset(nested);
  EXPECT_EQ(nested->Owner(), root.get());
  ASSERT_EQ(root->NestedStatements().size(), 1u);

  root->SetDirectiveI(false);
  root->SetDirectiveB(true);
  EXPECT_FALSE(nested->DirectiveI());
  EXPECT_TRUE(nested->DirectiveB());
  EXPECT_TRUE(nested->DirectiveS());
  EXPECT_TRUE(krSqlIsAncestor(root.get(), nested));
  // A node is not counted as an ancestor of itself.
  EXPECT_FALSE(krSqlIsAncestor(nested, nested));

  // Destroying the nested statement must also take it out of the root's collection, or a dangling
  // pointer would stay there.
  root->child.reset();
  EXPECT_TRUE(root->NestedStatements().empty());

  // A node under a parent that belongs to no statement is a programming error.
  rtl::Owned<TkrSqlNodeList> loose(rtl::Create<TkrSqlNodeList>(nullptr));
  // The assertion comes while the column is being created, so Free is reached only if the check is
  // lost, and then keeps the test from leaking the node.
  EXPECT_NE(
      MessageOf([&] { rtl::Create<TkrSqlColumn>(loose.get())->Free(); }).find("EAssertionFailed"),
      std::string::npos);
}

// A list cloned under a new parent gives its items that parent (its own creation parent),
// not the new list; a list read from the stream gives its items the list.
TEST_F(SqlNodeTest, ClonedListItemsHangUnderTheNewParentReadOnesUnderTheList) {
  rtl::Owned<TTestStatement> root(rtl::Create<TTestStatement>(nullptr));
  // Both items get the statement as parent although the list holds them. The clone below has to
  // carry this shape over to its new parent.
  AddTo<TkrSqlColumn>(*root->items, root.get())->SetName("a");
  AddTo<TkrSqlInsertItem>(*root->items, root.get())->SetName("b");

  rtl::Owned<TTestStatement> other(rtl::Create<TTestStatement>(nullptr));
  // The clone gets a different statement as parent, so a copy that kept the old parent pointers
  // would show up in the checks of the items. Equality with the source holds all the same, so
  // parents play no part in it.
  TkrSqlNodePtr copy = root->items->Clone(other.get());
  auto* list = krSqlNodeAs<TkrSqlNodeList>(copy.get());
  EXPECT_EQ(list->ClassType(), TkrSqlNodeList::StaticClassInfo());
  EXPECT_EQ(list->Parent(), other.get());
  ASSERT_EQ(list->Count(), 2);
  EXPECT_EQ(list->GetItem(0)->Parent(), other.get());
  EXPECT_EQ(list->GetItem(1)->Parent(), other.get());
  EXPECT_TRUE(list->Equals(root->items.get()));

  // The statement's own clone: its list is made under it, so the items are too.
  TkrSqlNodePtr whole = root->Clone(nullptr);
  auto* stmt = krSqlNodeAs<TTestStatement>(whole.get());
  EXPECT_EQ(stmt->items->GetItem(0)->Parent(), stmt);
  EXPECT_TRUE(stmt->Equals(root.get()));

  // Saving and loading does not bring the original parents back: the items were made under the
  // statement and return under the list. The trees still compare equal.
  TkrSqlNodePtr read = krSqlLoadTree(krSqlSaveTree(*root));
  auto* readStmt = krSqlNodeAs<TTestStatement>(read.get());
  ASSERT_EQ(readStmt->items->Count(), 2);
  EXPECT_EQ(readStmt->items->GetItem(0)->Parent(), readStmt->items.get());
  EXPECT_EQ(readStmt->items->GetItem(1)->Parent(), readStmt->items.get());
  EXPECT_TRUE(readStmt->Equals(root.get()));

  EXPECT_EQ(MessageOf([&] { krSqlNodeAs<TkrSqlColumn>(read.get()); }),
            "EInvalidCast: Invalid class typecast");
  // Assigning from another class raises, and the message names the source class first and the
  // target second.
  EXPECT_EQ(MessageOf([&] { stmt->items->GetItem(0)->Assign(*stmt); }),
            "Exception: TTestStatement not compatible with TkrSqlColumn");
}

// ---- Text, equality, names ---------------------------------------------------------------

TEST_F(SqlNodeTest, SqlTextOfListsAndColumns) {
  rtl::Owned<TTestStatement> root(rtl::Create<TTestStatement>(nullptr));
  // An insert item's text is its bare name, and the list puts a comma and a space between texts.
  // The unnamed first item gives nothing, so the result does not start with a comma.
  TkrSqlNodeList& list = *root->items;
  AddTo<TkrSqlInsertItem>(list, root.get());  // empty text: no separator before the next
  AddTo<TkrSqlInsertItem>(list, root.get())->SetName("b");
  AddTo<TkrSqlInsertItem>(list, root.get())->SetName("c");
  EXPECT_EQ(list.GetSqlText(), u"b, c");

  struct Case {
    const char* name;
    const char16_t* text;
  } cases[] = {
      {"abc", u" abc"},
      {"a b", u" \"a b\""},
      {"select", u" \"select\""},  // a reserved word
      {"Name1", u" Name1"},
  };
  // The column's text starts with a space of its own, inside the quotes of the expected strings. A
  // name with a blank or a reserved word is put in double quotes; mixed case alone does not call
  // for them.
  for (const Case& c : cases) {
    TkrSqlColumn column(root.get());
    column.SetName(c.name);
    EXPECT_EQ(column.GetSqlText(), c.text) << c.name;
  }
}

// The picked nodes are those of the root asked about: another root (the tree unchanged in
// between) is walked afresh, and a node made anywhere makes the next question walk again.
TEST_F(SqlNodeTest, PickedNodesFollowTheRootAskedAbout) {
  rtl::Owned<TTestStatement> first(rtl::Create<TTestStatement>(nullptr));
  rtl::Owned<TTestStatement> second(rtl::Create<TTestStatement>(nullptr));
  auto* a = AddTo<TkrSqlColumn>(*first->items, first->items.get());
  auto* b = AddTo<TkrSqlColumn>(*second->items, second->items.get());
  auto* c = AddTo<TkrSqlColumn>(*second->items, second->items.get());
  constexpr TkrSqlPickedNodes::TPick kColumns = [](const TkrSqlNode* n) {
    return n->Is<TkrSqlColumn>();
  };
  using TNodes = std::vector<TkrSqlNode*>;
  TkrSqlPickedNodes picked;
  EXPECT_EQ(picked.Of(*first->items, kColumns), (TNodes{a}));
  EXPECT_EQ(picked.Of(*second->items, kColumns), (TNodes{b, c}));
  // Asking again for the same root with the last argument off gives the same nodes in the same
  // order.
  EXPECT_EQ(picked.Of(*second->items, kColumns, false), (TNodes{b, c}));
  // The new column goes into the tree just asked about, so an answer kept from the previous
  // question would miss it.
  auto* d = AddTo<TkrSqlColumn>(*second->items, second->items.get());
  EXPECT_EQ(picked.Of(*second->items, kColumns), (TNodes{b, c, d}));
  EXPECT_EQ(picked.Of(*first->items, kColumns), (TNodes{a}));
}

// TkrSqlColumn folds case by the locale's rules, TkrSqlInsertItem by ASCII only.
TEST_F(SqlNodeTest, ColumnAndInsertItemFoldCaseDifferently) {
  rtl::Owned<TTestStatement> root(rtl::Create<TTestStatement>(nullptr));
  // A hex escape takes in as many hex digits as follow it, and ends here because R is not one. A
  // text with a letter from A to F in that place would need the literal split in two.
  const std::string upper = "\xC4RGER";  // code page 1252: A with diaeresis
  const std::string lower = "\xE4rger";
  TkrSqlColumn c1(root.get()), c2(root.get());
  c1.SetName(upper);
  c2.SetName(lower);
  TkrSqlInsertItem i1(root.get()), i2(root.get());
  i1.SetName(upper);
  i2.SetName(lower);
  EXPECT_TRUE(c1.Equals(&c2));
  EXPECT_FALSE(i1.Equals(&i2));
  // Now the two names differ only in ASCII letters (RGER and rger) and share the same first byte,
  // so the ASCII folding is enough to make them equal.
  i2.SetName("\xC4rger");
  EXPECT_TRUE(i1.Equals(&i2));
  // The names are identical here, so it is the class alone that makes the nodes unequal.
  EXPECT_FALSE(c1.Equals(&i1));  // another class
  EXPECT_FALSE(c1.Equals(nullptr));
  EXPECT_TRUE(krSqlNodesEqual(nullptr, nullptr));
  EXPECT_FALSE(krSqlNodesEqual(&c1, nullptr));
}

// Names read from tokens lose one level of quotes; setting a different value drops the
// token, setting the same value keeps it.
TEST_F(SqlNodeTest, NamesComeFromTheirTokenUntilSet) {
  const std::u16string text = u"SELECT \"my col\" FROM t";
  std::unique_ptr<TTokenList> tokens;
  ASSERT_TRUE(TkrSQLTokenizer().Tokenize(text.data(), text.size(), false, tokens));
  // Tokens count from 0: SELECT is 0, the quoted name 1, FROM 2 and t 3. The token belongs to the
  // token list, which has to outlive the column and the other objects pointing to it.
  const TToken* quoted = tokens->GetToken(1);

  rtl::Owned<TTestStatement> root(rtl::Create<TTestStatement>(nullptr));
  TkrSqlColumn column(root.get());
  column.SetNameToken(quoted);
  EXPECT_EQ(column.Name(), "my col");
  column.SetName("my col");
  EXPECT_EQ(column.NameToken(), quoted);
  // Only the case of one letter changes, and the token is still dropped: the comparison with the
  // old name is exact, unlike the lookup of columns by name.
  column.SetName("My col");
  EXPECT_EQ(column.NameToken(), nullptr);
  EXPECT_EQ(column.Name(), "My col");

  TkrColumnList columns;
  TkrColumn fromToken(quoted, nullptr);
  EXPECT_EQ(fromToken.GetName(), "my col");
  // Positions count from 1. SELECT fills 1 to 6 and the blank is 7, so the opening quote stands at
  // 8.
  EXPECT_EQ(fromToken.GetTokenPositionText(), " at line 1, pos 8");
  columns.Add("A", nullptr);
  columns.AddHidden("b", rtl::Create<TTestExpr>(root.get()));  // freed by the list
  // A hidden column takes an index like the others: A is 0, b is 1, and the column defined by the
  // insert item below becomes 2. The lookup ignores case.
  EXPECT_EQ(columns.IndexOfName("B"), 1);
  EXPECT_EQ(columns.IndexOfName("c"), -1);
  TkrSqlInsertItem item(root.get());
  item.SetName("d");
  item.DefineColumn(columns);
  EXPECT_EQ(columns.IndexOfName("D"), 2);
  EXPECT_FALSE(columns.GetItem(2)->Hidden());

  // The position text brings its own leading space and this message adds another, hence two spaces
  // before "at". The unknown column message below has one. Both are compared exactly.
  EXPECT_EQ(MessageOf([&] { TkrSqlNode::RaiseCannotOpenTableToken(quoted); }),
            "Exception: Error in statement: Unable to open table \"my col\"  at line 1, pos 8");
  EXPECT_EQ(MessageOf([&] { TkrSqlNode::RaiseUnknownColumnToken(quoted); }),
            "Exception: Error in statement: Unknown column \"my col\" at line 1, pos 8");
  EXPECT_EQ(MessageOf([&] { krSqlCheckGlobalTempName(tokens->GetToken(3)); }),
            "Exception: The name of a global temporary table must start with a ### prefix");
}

// Pins the wording of the statement errors. An unresolved identifier loses the quotes it came
// with, single or double, and is put in double quotes again; an empty qualifier leaves out the dot
// as well.
TEST_F(SqlNodeTest, StatementErrorMessages) {
  struct Case {
    std::function<void()> raise;
    const char* message;
  } cases[] = {
      {[] { TkrSqlNode::RaiseUnknownColumn("x"); }, "Unknown column: x"},
      {[] { TkrSqlNode::RaiseUnknownQualifiedColumn("t", "x"); }, "Unknown column: t.x"},
      {[] { TkrSqlNode::RaiseUnresolvedIdentifier("\"t\"", "'x'", " at line 1, pos 2"); },
       "Unable to resolve the identifier \"t\".\"x\" at line 1, pos 2"},
      {[] { TkrSqlNode::RaiseUnresolvedIdentifier("", "x", ""); },
       "Unable to resolve the identifier \"x\""},
      {[] { TkrSqlNode::RaiseCannotOpenTable("t"); }, "Unable to open table: \"t\""},
      {[] { TkrSqlNode::RaiseInvalidColumnReference(""); }, "Invalid column reference"},
      {[] { TkrSqlNode::RaiseInvalidColumnReference("x"); }, "Invalid column reference:x"},
      {[] { TkrSqlNode::RaiseTypeMismatch(" in x"); }, "Type mismatch in x"},
      {[] { TkrSqlNode::RaiseNotImplemented("X"); }, "Method not implemented:X"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(MessageOf(c.raise), std::string("Exception: Error in statement: ") + c.message);

  rtl::Owned<TTestStatement> root(rtl::Create<TTestStatement>(nullptr));
  TkrSqlColumn column(root.get());
  TkrSqlContext context(nullptr, 0);
  uint8_t outer = 0;
  // The last argument decides what a failed lookup does: false answers null, true raises. The
  // wording then depends on whether a qualifier was given.
  EXPECT_EQ(column.ResolveColumn(context, 0, "", "x", "", &column, 0, outer, false), nullptr);
  EXPECT_EQ(MessageOf([&] {
              column.ResolveColumn(context, 0, "t", "x", " at line 1, pos 1", &column, 0, outer,
                                   true);
            }),
            "Exception: No node could resolve the column t.x  at line 1, pos 1");
  EXPECT_EQ(MessageOf([&] {
              column.ResolveColumn(context, 0, "", "x", " at line 1, pos 1", &column, 0, outer,
                                   true);
            }),
            "Exception: Unknown column x at line 1, pos 1");
  // A bare column has no data type to give, so asking for one fails an assertion instead of
  // raising a statement error.
  EXPECT_NE(MessageOf([&] { column.GetDataType(context); }).find("EAssertionFailed"),
            std::string::npos);
}

// The numbers after the field type come as decimals first and length second, the reverse of their
// order in the SQL text: 2 and 10 give DECIMAL(10, 2). For a single float the first number is the
// one printed, and 0 leaves the brackets out.
TEST(SqlTextRoutinesTest, Cases) {
  EXPECT_EQ(krSqlFieldTypeToSql(krtBCD, 2, 10), " DECIMAL(10, 2)");
  EXPECT_EQ(krSqlFieldTypeToSql(krtSingle, 0, 0), " FLOAT");
  EXPECT_EQ(krSqlFieldTypeToSql(krtSingle, 3, 0), " FLOAT(3)");
  EXPECT_EQ(krSqlFieldTypeToSql(krtWideString, 0, 40), " NVARCHAR(40)");
  EXPECT_EQ(krSqlFieldTypeToSql(krtFmtBCD, 4, 18), " FMTBCD(18, 4)");
  // The star and the non-ASCII byte turn into underscores, while the blank is kept.
  EXPECT_EQ(krSqlSanitizeName("a*b c"), "a_b c");
  EXPECT_EQ(krSqlSanitizeName("x\xE4y"), "x_y");

  // An empty name asks for no quotes. A digit is no reason for quotes inside a name but is one at
  // its start.
  EXPECT_FALSE(krSqlNeedsQuotes(""));
  EXPECT_FALSE(krSqlNeedsQuotes("_a1@"));
  EXPECT_TRUE(krSqlNeedsQuotes("1a"));
  EXPECT_TRUE(krSqlNeedsQuotes("a-b"));

  // The position counts from 1, so 0 is free to mean that the character is absent.
  EXPECT_EQ(krCharPos('.', "ab.c"), 3);
  EXPECT_EQ(krCharPos('.', "abc"), 0);
  std::string before, after;
  // The split is at the first dot, so the rest may hold further dots. Without a dot the whole text
  // goes to the second part, as with a column name that has no table. The strings are reused
  // below, which shows that the first part is cleared from "t".
  krSqlSplitAtChar('.', "t.c.d", before, after);
  EXPECT_EQ(before, "t");
  EXPECT_EQ(after, "c.d");
  krSqlSplitAtChar('.', "col", before, after);
  EXPECT_EQ(before, "");
  EXPECT_EQ(after, "col");

  EXPECT_EQ(krSqlStripQuotes("\"a\""), "a");
  EXPECT_EQ(krSqlStripQuotes("'a'"), "a");
  // Quotes are removed only as a matching pair. A lone quote character stays, since it cannot be
  // both the opening and the closing one.
  EXPECT_EQ(krSqlStripQuotes("'a\""), "'a\"");
  EXPECT_EQ(krSqlStripQuotes("\""), "\"");
}

// ---- Lock node ---------------------------------------------------------------------------

TEST_F(SqlNodeTest, LockNodeUseCounter) {
  rtl::Owned<TTestStatement> root(rtl::Create<TTestStatement>(nullptr));
  EXPECT_NE(MessageOf([&] { root->EndUse(); }).find("EAssertionFailed"), std::string::npos);
  root->BeginUse();
  root->BeginUse();
  EXPECT_EQ(root->UseCount(), 2);
  root->EndUse();
  root->EndUse();
  // The refused call must leave the counter as it was: the next line would see -1 if it were
  // lowered before the check.
  EXPECT_NE(MessageOf([&] { root->EndUse(); }).find("EAssertionFailed"), std::string::npos);
  EXPECT_EQ(root->UseCount(), 0);
}

// Threads that start using a node at once agree on one padlock and leave the counter at 0.
TEST_F(SqlNodeTest, LockNodeConcurrentUse) {
  // Each round takes a fresh node, because the threads can race for the first padlock only once
  // per node.
  for (int round = 0; round < 20; ++round) {
    rtl::Owned<TTestStatement> node(rtl::Create<TTestStatement>(nullptr));
    std::atomic<int> ready{0};
    // The vector has its full size before the threads start and each thread writes its own
    // element, so the results need no lock.
    std::vector<TkrPadlock*> seen(6);
    std::vector<std::thread> threads;
    for (size_t t = 0; t < seen.size(); ++t) {
      // The index is captured by value, since the loop changes it while the threads already run.
      // The rest is captured by reference and stays alive until the joins below.
      threads.emplace_back([&, t] {
        ready.fetch_add(1);
        // Threads spin here until all six have arrived, so that they reach EnsurePadlock as close
        // together as possible.
        while (ready.load() < static_cast<int>(seen.size())) {
        }
        seen[t] = &node->EnsurePadlock();
        for (int i = 0; i < 200; ++i) {
          node->BeginUse();
          node->EndUse();
        }
      });
    }
    // The joins must come before the checks: they make the threads' writes visible here and keep
    // the node alive until its last use.
    for (std::thread& th : threads) th.join();
    for (TkrPadlock* p : seen) EXPECT_EQ(p, seen[0]);
    EXPECT_EQ(node->UseCount(), 0);
  }
}

// ---- Depth bounds ------------------------------------------------------------------------

// Runs f on a thread of its own with the given stack size; answers what it raised.
std::string OnStack(size_t stackBytes, const std::function<void()>& f) {
  struct Job {
    const std::function<void()>* f;
    // Holds the text MessageOf gives for the function, "(no exception)" if nothing was raised. The
    // job lives on the caller's stack, which is enough because the caller joins the thread before
    // returning.
    std::string error;
  } job{&f, {}};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, stackBytes);
  pthread_t thread;
  // The lambda captures nothing, so it converts to the plain function pointer pthread_create
  // takes; the job travels through the void pointer. MessageOf turns a raised exception into text,
  // since one leaving the thread's function would end the program.
  auto run = [](void* p) -> void* {
    auto* j = static_cast<Job*>(p);
    j->error = MessageOf(*j->f);
    return nullptr;
  };
  EXPECT_EQ(pthread_create(&thread, &attr, run, &job), 0);
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
  return job.error;
}

// The stack every recursive walk of a tree of the deepest allowed shape fits in.
#if defined(__SANITIZE_ADDRESS__)
constexpr size_t kStackBudget = 4 << 20;
#else
// Two megabytes; the address sanitizer build above gets four, as its instrumented stack frames are
// larger.
constexpr size_t kStackBudget = 2 << 20;
#endif

// A chain of expressions down to the deepest depth a tree may have; answers the deepest.
TkrSqlNode* DeepChain(rtl::Owned<TTestStatement>& root) {
  root.reset(rtl::Create<TTestStatement>(nullptr));
  TkrSqlNode* parent = root.get();
  // Points to the owning pointer to be filled next: first the statement's child, then the left
  // operand of the expression just made.
  TkrSqlNodePtr* slot = &root->child;
  // The root has depth 0 and each pass adds one level, so the loop makes exactly kSqlMaxTreeDepth
  // expressions and the last one sits at the bound itself.
  while (parent->Depth() < kSqlMaxTreeDepth) {
    auto* e = rtl::Create<TTestExpr>(parent);
    slot->reset(e);
    parent = e;
    slot = &e->left;
  }
  return parent;
}

// The largest tree allowed must survive cloning, comparing, text, visiting, saving and loading on
// the small stack. The tree and its copies are locals of the lambda, so freeing them happens
// within the same budget. A walk that needs more stack would crash the test program, not merely
// fail a check.
TEST_F(SqlNodeTest, DeepestTreeWalksWithinTheStackBudget) {
  const std::string result = OnStack(kStackBudget, [] {
    rtl::Owned<TTestStatement> root;
    DeepChain(root);
    TkrSqlNodePtr copy = root->Clone(nullptr);
    EXPECT_TRUE(copy->Equals(root.get()));
    // The fixed part is the text around the child, and each expression of the chain adds three
    // characters. The 1000 is written out, so a change of kSqlMaxTreeDepth has to be followed
    // here.
    EXPECT_EQ(root->GetSqlText().size(), std::u16string(u"STMT  () ").size() + 3 * 1000u);
    int nodes = 0;
    root->ForEachNode([](void* n, TkrSqlNode*, void*) { ++*static_cast<int*>(n); }, &nodes, nullptr,
                      true);
    EXPECT_EQ(nodes, 1 + kSqlMaxTreeDepth);
    const std::string bytes = krSqlSaveTree(*root);
    TkrSqlNodePtr read = krSqlLoadTree(bytes);
    EXPECT_TRUE(read->Equals(root.get()));
  });
  EXPECT_EQ(result, "(no exception)");
}

// One node deeper than the bound cannot be made; a walk nested deeper than its bound (lists
// whose items hang under one parent can nest without deepening the parent chain) raises
// instead of running out of stack.
TEST_F(SqlNodeTest, TooDeepTreesAndWalksRaise) {
  rtl::Owned<TTestStatement> root;
  TkrSqlNode* deepest = DeepChain(root);
  ASSERT_EQ(deepest->Depth(), kSqlMaxTreeDepth);
  // The bound is checked as the node is created, so the expression one level below the deepest is
  // refused and Free is not reached.
  EXPECT_EQ(MessageOf([&] { rtl::Create<TTestExpr>(deepest)->Free(); }),
            "Exception: Error in statement: the statement is nested too deeply");

  const std::string result = OnStack(kStackBudget, [] {
    rtl::Owned<TTestStatement> stmt(rtl::Create<TTestStatement>(nullptr));
    TkrSqlNodeList* list = stmt->items.get();
    // Each list is put inside the previous one but gets the statement as parent, so the depth
    // stays 1 however far they nest. The check at creation therefore passes, and the walks need a
    // bound of their own; five lists beyond it are enough to hit it.
    for (int i = 0; i < kSqlMaxWalkDepth + 5; ++i) list = AddTo<TkrSqlNodeList>(*list, stmt.get());
    EXPECT_EQ(list->Depth(), 1);
    const std::string tooDeep = "Exception: Error in statement: the statement is nested too deeply";
    EXPECT_EQ(MessageOf([&] { stmt->GetSqlText(); }), tooDeep);
    EXPECT_EQ(MessageOf([&] { stmt->Clone(nullptr); }), tooDeep);
    EXPECT_EQ(MessageOf([&] { stmt->Equals(stmt.get()); }), tooDeep);
    EXPECT_EQ(MessageOf([&] { krSqlSaveTree(*stmt); }), tooDeep);
    EXPECT_EQ(MessageOf([&] {
                stmt->ForEachNode([](void*, TkrSqlNode*, void*) {}, nullptr, nullptr, true);
              }),
              tooDeep);
    // Five walks have been cut short by an exception at this point. The guard must have given back
    // each level it counted, or later walks would be refused too early.
    EXPECT_EQ(TkrSqlWalkGuard::Depth(), 0);
  });
  EXPECT_EQ(result, "(no exception)");
}

// ---- Context -----------------------------------------------------------------------------

// Scopes from the outermost: what BREAK, CONTINUE and RETURN leave of each (finished, and
// whether the current statement moved to the end), or the message they raise.
TEST(SqlContextTest, BreakContinueReturnScopes) {
  struct Case {
    const char* what;
    // Listed from the outermost scope in; finished and atEnd below use the same order. A null
    // message means that the action raises nothing. CONTINUE shows why both are needed: the loop
    // is at its end but not finished, so it can start another pass. The failing cases show that
    // the scopes have been left by the time the message is raised.
    std::vector<TkrSqlScopeKind> kinds;
    void (TkrSqlContext::*action)();
    std::vector<bool> finished;
    std::vector<bool> atEnd;
    const char* message;
  } cases[] = {
      {"BREAK in a block in a loop",
       {skRoutine, skLoop, skBlock},
       &TkrSqlContext::BreakLoop,
       {false, true, true},
       {false, true, true},
       nullptr},
      {"CONTINUE in a block in a loop",
       {skRoutine, skLoop, skBlock},
       &TkrSqlContext::ContinueLoop,
       {false, false, true},
       {false, true, true},
       nullptr},
      {"RETURN at the top of a script",
       {skRoutine},
       &TkrSqlContext::ReturnFromRoutine,
       {true},
       {true},
       nullptr},
      {"RETURN in a loop in a routine",
       {skRoutine, skBlock, skLoop, skBlock},
       &TkrSqlContext::ReturnFromRoutine,
       {true, true, true, true},
       {true, true, true, true},
       nullptr},
      {"BREAK in an inner loop",
       {skLoop, skLoop},
       &TkrSqlContext::BreakLoop,
       {false, true},
       {false, true},
       nullptr},
      {"BREAK outside loops",
       {skRoutine, skBlock},
       &TkrSqlContext::BreakLoop,
       {true, true},
       {true, true},
       "BREAK may not appear outside loops"},
      {"CONTINUE outside loops",
       {skRoutine, skBlock},
       &TkrSqlContext::ContinueLoop,
       {true, true},
       {true, true},
       "CONTINUE may not appear outside loops"},
      {"RETURN without a routine",
       {skBlock, skLoop},
       &TkrSqlContext::ReturnFromRoutine,
       {true, true},
       {true, true},
       "RETURN may not appear outside loops"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TkrSqlContext context(nullptr, 0);
    for (TkrSqlScopeKind kind : c.kinds) {
      context.PushScope(std::make_unique<TkrSqlExecScope>(kind));
      context.SetStatementCount(5);
      // The first call moves a new scope to statement 0. Afterwards Current tells the outcomes
      // apart: 0 for a scope left alone, 5 for one moved to its end.
      ASSERT_TRUE(context.NextStatement());  // at statement 0 of 5
    }
    EXPECT_EQ(MessageOf([&] { (context.*c.action)(); }),
              c.message ? std::string("Exception: ") + c.message : "(no exception)");
    for (size_t i = 0; i < c.kinds.size(); ++i) {
      EXPECT_EQ(context.Scope(static_cast<int>(i)).Finished(), c.finished[i]) << i;
      EXPECT_EQ(context.Scope(static_cast<int>(i)).Current(), c.atEnd[i] ? 5 : 0) << i;
    }
    // A scope moved to its end gives no further statement.
    EXPECT_EQ(context.NextStatement(), !c.atEnd.back());
    while (context.ScopeCount() > 0) context.PopScope();
  }
}

// Asking for a statement without a scope is an assertion failure, not an exception meant for the
// user. Ending a pass of a block raises, as a block does not repeat.
TEST(SqlContextTest, ScopeMisuse) {
  TkrSqlContext context(nullptr, 0);
  EXPECT_NE(MessageOf([&] { context.NextStatement(); }).find("EAssertionFailed"),
            std::string::npos);
  EXPECT_NE(MessageOf([&] { context.CurrentStatement(); }).find("EAssertionFailed"),
            std::string::npos);
  TkrSqlExecScope block(skBlock);
  EXPECT_EQ(MessageOf([&] { block.EndPass(); }), "Exception: Continue is not allowed here");
}

TEST(SqlContextTest, VariablesAndTheirDefaults) {
  TkrSqlContext empty(nullptr, 0);
  TkrSqlParmDef* def = nullptr;
  EXPECT_EQ(empty.FindVariable("x", def), nullptr);
  EXPECT_EQ(MessageOf([&] {
              rtl::Variant v;
              empty.GetValue("x", v);
            }),
            "Exception: Error in TkrSqlContext.GetValue - local variable x not found");

  // The whole part counts days and the fraction is the time of day, so the current date default
  // below must give 45000.0.
  const rtl::TDateTime declared = 45000.75;  // a date at 18:00
  TkrSqlContext context(nullptr, declared);
  TkrSqlParmDef stamp, literal, day, plain, guid;
  stamp.defaultKind = dkCurrentTimestamp;
  literal.defaultKind = dkLiteral;
  auto number = rtl::MakeOwned<TkrSqlIntegerLiteral>(nullptr);
  number->SetValue(42);
  literal.defaultLiteral = std::move(number);
  day.defaultKind = dkCurrentDate;
  guid.defaultKind = dkNewGuid;
  rtl::TStringList names;
  // The list is sorted, so a variable's index need not follow the order in which the names are
  // added here.
  names.SetSorted(true);
  names.AddObject("Stamp", &stamp);
  names.AddObject("lit", &literal);
  names.AddObject("DAY", &day);
  names.AddObject("plain", &plain);
  names.AddObject("g", &guid);
  context.DeclareVariables(names);

  // Moves the statement time on before the values are read. The timestamp and date defaults must
  // still give the time the context was made with.
  context.StampStatementTime();  // a later statement
  rtl::Variant v;
  context.GetValue("STAMP", v);  // names ignore case
  EXPECT_EQ(rtl::VarToDateTime(v), declared);
  context.GetValue("Lit", v);
  EXPECT_EQ(rtl::VarToStr(v), "42");
  context.GetValue("day", v);
  EXPECT_EQ(rtl::VarToDateTime(v), 45000.0);
  context.GetValue("plain", v);
  EXPECT_TRUE(v.IsNull());
  context.GetValue("g", v);
  // 32 hex digits, 4 hyphens and 2 braces make 38 characters.
  EXPECT_EQ(rtl::VarToStr(v).size(), 38u);  // {8-4-4-4-12}

  // Any address that is not null would do: the pointer is only stored and compared in this test,
  // so its real type does not matter.
  auto* locale = reinterpret_cast<TkrLocaleDescriptor*>(&names);  // an address only
  context.SetValue("plain", rtl::Variant(7), locale);
  EXPECT_EQ(context.VariableLocale("PLAIN"), locale);
  context.InitVariable("plain");  // the default; the locale stays
  context.GetValue("plain", v);
  EXPECT_TRUE(v.IsNull());
  EXPECT_EQ(context.VariableLocale("plain"), locale);
  ASSERT_NE(context.FindVariable("lit", def), nullptr);
  // The definition handed back is the very object declared above, not a copy.
  EXPECT_EQ(def, &literal);
  EXPECT_EQ(context.IndexOfVariable("nope"), -1);
  // Setting an unknown name raises and does not declare the variable.
  EXPECT_EQ(MessageOf([&] { context.SetValue("nope", rtl::Variant(1), nullptr); }),
            "Exception: Error in TkrSqlContext.SetValue - local variable nope not found");
}

}  // namespace
