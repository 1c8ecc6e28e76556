#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "engine/sql/framework/krsqlNode.h"
#include "engine/sql/framework/krsqlPSM.h"
#include "platform/rtl/ByteCoding.h"
#include "tests/engine/sql/krsqlTestNodes.h"

namespace {

using namespace kr;
using sqltest::MessageOf;
using sqltest::TTestExpr;
using sqltest::TTestStatement;
using sqltest::TTestVersioned;

// Stream bytes built by hand.
struct TBytes {
  std::string b;
  TBytes& Byte(uint8_t v) {
    b += static_cast<char>(v);
    return *this;
  }
  TBytes& Int(int32_t v) {
    char x[4];
    rtl::PutU32(x, static_cast<uint32_t>(v));
    b.append(x, 4);
    return *this;
  }
  TBytes& Int64(int64_t v) {
    Int(static_cast<int32_t>(v));
    return Int(static_cast<int32_t>(v >> 32));
  }
  TBytes& Name(std::string_view n) {
    Byte(static_cast<uint8_t>(n.size()));
    b += n;
    return *this;
  }
  TBytes& Str(std::string_view s) {
    Int(static_cast<int32_t>(s.size()));
    b += s;
    return *this;
  }
  // The header as written: marker, version, class name.
  TBytes& Header(std::string_view cls, int32_t version = 1) {
    Byte(0xFF).Int(version);
    return Name(cls);
  }
};

// An expression's fields: the operator as a one-character wide string, two absent operands.
TBytes& LeafExprFields(TBytes& t) {
  return t.Int(1).Byte('*').Byte(0).Byte(0).Byte(0);
}

// The statement fields up to its child, with empty texts.
TBytes& StatementFieldsBeforeChild(TBytes& t) {
  return t.Int64(0).Int(0).Byte(0).Byte(0).Str("").Int(0);
}

class SqlStreamTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { sqltest::RegisterTestNodes(); }
  static void TearDownTestSuite() { sqltest::UnregisterTestNodes(); }

  // A tree with every class of the framework and a value of every stream type.
  static rtl::Owned<TTestStatement> SampleTree() {
    rtl::Owned<TTestStatement> root(rtl::Create<TTestStatement>(nullptr));
    root->number = -0x123456789A;
    root->count = -7;
    root->byte = 0xFE;
    root->flag = true;
    root->name = std::string("n\0me\xE9", 6);
    root->text = u"wide \u0141 text";
    TkrSqlNodeList& list = *root->items;
    static_cast<TkrSqlColumn*>(list.Add(TkrSqlNodePtr(rtl::Create<TkrSqlColumn>(&list))))
        ->SetName("col one");
    static_cast<TkrSqlInsertItem*>(list.Add(TkrSqlNodePtr(rtl::Create<TkrSqlInsertItem>(&list))))
        ->SetName("ins");
    auto* inner =
        static_cast<TkrSqlNodeList*>(list.Add(TkrSqlNodePtr(rtl::Create<TkrSqlNodeList>(&list))));
    inner->Add(TkrSqlNodePtr(rtl::Create<TkrSqlColumn>(inner)));
    auto* expr = rtl::Create<TTestExpr>(root.get());
    root->child.reset(expr);
    expr->left.reset(rtl::Create<TTestExpr>(expr));
    auto* nested = rtl::Create<TTestStatement>(expr);
    expr->right.reset(nested);
    nested->name = "nested";
    return root;
  }
};

// ---- Round trips -------------------------------------------------------------------------

TEST_F(SqlStreamTest, TreesRoundTripEqual) {
  rtl::Owned<TTestStatement> root = SampleTree();
  const std::string bytes = krSqlSaveTree(*root);
  TkrSqlNodePtr read = krSqlLoadTree(bytes);
  ASSERT_TRUE(read);
  EXPECT_TRUE(read->Equals(root.get()));
  EXPECT_TRUE(root->Equals(read.get()));
  EXPECT_EQ(krSqlSaveTree(*read), bytes);
  EXPECT_EQ(read->GetSqlText(), root->GetSqlText());
  // The nested statement registered with the statement read.
  EXPECT_EQ(krSqlNodeAs<TTestStatement>(read.get())->NestedStatements().size(), 1u);

  // Each class of the framework alone.
  for (TkrSqlNode* node : {root->items->GetItem(0), root->items->GetItem(1),
                           static_cast<TkrSqlNode*>(root->items.get())}) {
    SCOPED_TRACE(node->ClassName());
    TkrSqlNodePtr alone = krSqlLoadTree(krSqlSaveTree(*node), root.get());
    EXPECT_EQ(alone->ClassType(), node->ClassType());
    EXPECT_TRUE(alone->Equals(node));
  }

  // A changed value anywhere makes the trees unequal.
  krSqlNodeAs<TkrSqlColumn>(root->items->GetItem(0))->SetName("col two");
  EXPECT_FALSE(read->Equals(root.get()));
}

// Pins docs/formats/sql-statement-tree.md.
TEST_F(SqlStreamTest, ValueEncodings) {
  rtl::TStringStream stream;
  TkrSqlPSMWriter writer(stream);
  writer.WriteOptionalNode(nullptr);
  EXPECT_EQ(stream.DataString(), std::string(1, '\0'));
  writer.WriteWideString(u"abc");
  EXPECT_EQ(stream.DataString().size(), 1u + 4 + 6);
  EXPECT_EQ(stream.DataString().substr(1), std::string("\x03\0\0\0a\0b\0c\0", 10));

  rtl::Owned<TTestStatement> root(rtl::Create<TTestStatement>(nullptr));
  TkrSqlColumn column(root.get());
  column.SetName("ab");
  EXPECT_EQ(krSqlSaveTree(column), TBytes().Header("TkrSqlColumn").Str("ab").b);

  // Booleans read any non-zero byte as True; a string length of 0 or less reads nothing.
  rtl::TStringStream in(TBytes().Byte(7).Int(-5).Int(0).Int(-1).Byte(0x5A).b);
  TkrSqlPSMReader reader(in);
  EXPECT_TRUE(reader.ReadBoolean());
  EXPECT_EQ(reader.ReadString(), "");
  EXPECT_EQ(reader.ReadWideString(), u"");
  EXPECT_EQ(reader.ReadCount(), 0);  // a negative count: no items
  EXPECT_EQ(reader.ReadByte(), 0x5A);
}

// The older header (no marker and version) reads as version 1; a node written with version 2
// has it current only while its own fields load; class names ignore letter case.
TEST_F(SqlStreamTest, HeaderFormsAndVersions) {
  TBytes old;
  LeafExprFields(old.Name("TTestExpr"));
  TkrSqlNodePtr a = krSqlLoadTree(old.b);
  EXPECT_EQ(krSqlNodeAs<TTestExpr>(a.get())->seenVersion, 1);
  EXPECT_EQ(krSqlNodeAs<TTestExpr>(a.get())->op, u'*');

  TBytes lower;
  LeafExprFields(lower.Header("ttestEXPR"));
  EXPECT_EQ(krSqlLoadTree(lower.b)->ClassType(), TTestExpr::StaticClassInfo());

  // Version 2 with an old-form child and a version 1 child.
  TBytes v2;
  v2.Header("TTestVersioned", 2).Int(1).Byte('-').Byte(0);
  LeafExprFields(v2.Byte(1).Name("TTestExpr"));
  LeafExprFields(v2.Byte(1).Header("TTestExpr"));
  rtl::Owned<TTestStatement> root(rtl::Create<TTestStatement>(nullptr));
  TkrSqlNodePtr b = krSqlLoadTree(v2.b, root.get());
  auto* versioned = krSqlNodeAs<TTestVersioned>(b.get());
  EXPECT_EQ(versioned->seenVersion, 2);
  EXPECT_EQ(krSqlNodeAs<TTestExpr>(versioned->left.get())->seenVersion, 1);
  EXPECT_EQ(krSqlNodeAs<TTestExpr>(versioned->right.get())->seenVersion, 1);
  EXPECT_EQ(versioned->versionAfterChildren, 2);

  // What the writer makes of it reads back the same.
  EXPECT_TRUE(krSqlLoadTree(krSqlSaveTree(*versioned), root.get())->Equals(versioned));
  EXPECT_EQ(krSqlSaveTree(*versioned).substr(0, 5), TBytes().Byte(0xFF).Int(2).b);
}

TEST_F(SqlStreamTest, Registry) {
  EXPECT_EQ(MessageOf([] { krSqlRegisterPSMClass(TTestExpr::StaticClassInfo()); }),
            "Exception: Class already registered");
  EXPECT_EQ(MessageOf([] { krSqlRegisterPSMClass(TkrSqlColumn::StaticClassInfo()); }),
            "Exception: Class already registered");
  EXPECT_EQ(krSqlFindPSMClass("tkrsqlcolumn"), TkrSqlColumn::StaticClassInfo());
  EXPECT_EQ(MessageOf([] { krSqlCreatePSMNode("TNoSuchNode", nullptr); }),
            "Exception: Type TNoSuchNode is not registered with the PSM streaming system");
}

namespace other {
// A second class named like a registered one: ignored, without error.
class TTestExpr : public sqltest::TTestExpr {
  KR_SQL_NODE_CLASS(TTestExpr, sqltest::TTestExpr)
 public:
  using sqltest::TTestExpr::TTestExpr;
};
}  // namespace other

TEST_F(SqlStreamTest, ASecondClassOfARegisteredNameIsIgnored) {
  EXPECT_EQ(MessageOf([] { krSqlRegisterPSMClass(other::TTestExpr::StaticClassInfo()); }),
            "(no exception)");
  EXPECT_EQ(krSqlFindPSMClass("TTestExpr"), sqltest::TTestExpr::StaticClassInfo());
  EXPECT_FALSE(krSqlUnregisterPSMClass(other::TTestExpr::StaticClassInfo()));
}

// ---- Damaged streams ---------------------------------------------------------------------

constexpr int32_t kDamaged = krErrIncompatibleStream;

int32_t CodeOf(const std::string& bytes) {
  try {
    krSqlLoadTree(bytes);
  } catch (const EkrSqlException& e) {
    return e.ErrorCode();
  } catch (const rtl::Exception& e) {
    ADD_FAILURE() << e.ClassName() << ": " << e.Message();
    return -1;
  }
  return 0;
}

// Every prefix of a stream is refused as damaged.
TEST_F(SqlStreamTest, EveryTruncationIsADamagedStream) {
  const std::string bytes = krSqlSaveTree(*SampleTree());
  for (size_t n = 0; n < bytes.size(); ++n) EXPECT_EQ(CodeOf(bytes.substr(0, n)), kDamaged) << n;
  EXPECT_EQ(CodeOf(bytes), 0);
}

TEST_F(SqlStreamTest, DamagedValuesAreRefusedBeforeAnythingIsMadeForThem) {
  auto statementWithList = [](int32_t count) {
    TBytes t;
    StatementFieldsBeforeChild(t.Header("TTestStatement")).Byte(0);
    return t.Header("TkrSqlNodeList").Int(count);
  };
  auto column = [](int32_t length) { return TBytes().Header("TkrSqlColumn").Int(length); };
  auto wide = [](int32_t length) { return TBytes().Header("TTestExpr").Int(length); };
  struct Case {
    const char* what;
    std::string bytes;
    int32_t code;
  } cases[] = {
      {"list count beyond the bytes", statementWithList(0x7FFFFFFF).b, kDamaged},
      {"list count of one more item", statementWithList(1).b, kDamaged},
      {"list count 0", statementWithList(0).b, 0},
      {"list count negative: no items", statementWithList(-3).b, 0},
      {"string length beyond the bytes", column(0x7FFFFFFF).Byte('a').b, kDamaged},
      {"string length one too many", column(3).Byte('a').Byte('b').b, kDamaged},
      {"string length negative: empty", column(-8).b, 0},
      {"wide string length beyond", wide(0x40000000).b, kDamaged},
      {"wide string length odd bytes", wide(1).Byte('a').b, kDamaged},
      {"version 0", TBytes().Header("TkrSqlColumn", 0).Str("a").b, kDamaged},
      {"version newer than the class", TBytes().Header("TkrSqlColumn", 2).Str("a").b, kDamaged},
      {"version negative", TBytes().Header("TkrSqlColumn", -1).Str("a").b, kDamaged},
      {"class name past the end", TBytes().Byte(0xFF).Int(1).Byte(40).b, kDamaged},
      {"items of a list outside any statement",
       TBytes().Header("TkrSqlNodeList").Int(1).Header("TkrSqlColumn").Str("a").b, kDamaged},
      {"empty stream", "", kDamaged},
  };
  for (const Case& c : cases) EXPECT_EQ(CodeOf(c.bytes), c.code) << c.what;

  // Lengths and counts are refused as such, before anything is allocated or read for them.
  EXPECT_EQ(MessageOf([&] { krSqlLoadTree(column(0x7FFFFFFF).Byte('a').b); }),
            "EkrSqlException: KarviDB: Damaged statement stream: a string of 2147483647 bytes at "
            "byte 22 [$3C8A/15498]");
  EXPECT_EQ(MessageOf([&] { krSqlLoadTree(statementWithList(0x7FFFFFFF).b); }).substr(0, 82),
            "EkrSqlException: KarviDB: Damaged statement stream: a count of 2147483647 at byte ");

  // An unknown class keeps its own message.
  EXPECT_EQ(MessageOf([] { krSqlLoadTree(TBytes().Header("TNope").b); }),
            "Exception: Type TNope is not registered with the PSM streaming system");
}

// Nesting is refused beyond the depth a tree may have, before the node is made.
TEST_F(SqlStreamTest, NestingBeyondTheTreeDepthIsDamaged) {
  auto chain = [](int exprs) {
    TBytes t;
    StatementFieldsBeforeChild(t.Header("TTestStatement"));
    std::string b = t.b;
    for (int i = 0; i < exprs; ++i)
      b += TBytes().Byte(1).Header("TTestExpr").Int(1).Byte('+').Byte(0).b;  // left operand follows
    b += std::string(1, '\0');                                               // the deepest: no left
    for (int i = 0; i < exprs; ++i) b += std::string(1, '\0');               // no right operands
    b += TBytes().Header("TkrSqlNodeList").Int(0).b;
    return b;
  };
  TkrSqlNodePtr deepest = krSqlLoadTree(chain(kSqlMaxTreeDepth));
  EXPECT_TRUE(deepest);
  EXPECT_EQ(CodeOf(chain(kSqlMaxTreeDepth + 1)), kDamaged);
  EXPECT_EQ(CodeOf(chain(100000)), kDamaged);
}

}  // namespace
