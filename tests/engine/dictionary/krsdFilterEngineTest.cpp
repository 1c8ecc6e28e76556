/*
 * Tests three kinds of record filter: expression blocks in a binary node format, callbacks, and
 * SQL conditions evaluated by an installable statement class. The usual path is a descriptor, an
 * engine built from it with a source of fields, activation, and then MatchRecord on raw record
 * bytes. Engines start inactive and pass every record, so a test has to activate one before a
 * result says anything about the condition. Other tests cover stream forms, damaged input, limits
 * on long evaluations and engine handles. Some replace process-wide hooks, which have to be put
 * back before the next test runs.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "engine/dictionary/krsdFilterEngineCallback.h"
#include "engine/dictionary/krsdFilterEngineSimpleExpr.h"
#include "engine/dictionary/krsdFilterEngineSql.h"
#include "engine/dictionary/krsrBaseServerEngine.h"
#include "platform/rtl/DateUtils.h"
#include "tests/engine/dictionary/KeyFilterTestSupport.h"

namespace {

using namespace kr;
using dicttest::FailureOf;
using keytest::Bytes;
using keytest::Cat;
using keytest::Expr;
using keytest::Le;
using keytest::Table;
using keytest::Text;

std::string StreamBytes(const TkrBaseFilterDescriptor& d) {
  TkrMemoryStream stream;
  // The check is non-fatal: after a failed write the caller still gets whatever reached the
  // stream.
  EXPECT_EQ(d.WriteToStream(stream), 0);
  return std::string(static_cast<const char*>(stream.Memory()), static_cast<size_t>(stream.Size()));
}

// Reads a filter stream (class name and body) through the generic reader.
int32_t ReadFilter(const Bytes& bytes, rtl::Owned<TkrBaseFilterDescriptor>& out) {
  TkrMemoryStream stream;
  // An empty vector may have a null data pointer, so nothing is written for it.
  if (!bytes.empty()) stream.WriteBuffer(bytes.data(), static_cast<int64_t>(bytes.size()));
  // Writing leaves the position at the end, so without the rewind the reader would find no bytes.
  stream.SetPosition(0);
  TkrBaseFilterDescriptor* d = nullptr;
  const int32_t code = TkrBaseFilterDescriptor::CreateFromStream(stream, d);
  // Takes ownership of whatever the reader left in d. As d starts as null, a failed read also
  // drops a descriptor that out held from an earlier call.
  out.reset(d);
  return code;
}

// Runs the body reader of a class on the bytes after the class name.
template <class D>
dicttest::Failure ReadBody(const Bytes& body) {
  TkrMemoryStream stream;
  if (!body.empty()) stream.WriteBuffer(body.data(), static_cast<int64_t>(body.size()));
  stream.SetPosition(0);
  // Constructing D is the read itself; the object is discarded at once and only the failure it
  // raised is of interest.
  return FailureOf([&] { D d(stream); });
}

// ---- The expression block ----------------------------------------------------------------

// The block of "N > 5", byte by byte.
const Bytes kGreaterThanFive = {
    0x01, 0x00, 0x36, 0x00, 0x03, 0x00, 0x0A, 0x00, 0x30, 0x00,  // header: 54 bytes, 3 nodes
    0x02, 0x00, 0x00, 0x00, 0x05, 0x00, 0x00, 0x00, 0x0C, 0x00, 0x18, 0x00,  // binary >
    0x04, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00,  // field 1 "N"
    0x05, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x06, 0x00, 0x04, 0x00, 0x02, 0x00,  // 5
    'N',  0x00, 0x05, 0x00, 0x00, 0x00,                                                  // literals
};

// Pins docs/formats/dictionary-stream.md.
TEST(SimpleExpressionFilters, BlockAndStreamBytes) {
  Expr e;
  // The root is reserved before its operands, so it is the first node. The operands follow at
  // offsets 12 (0x0C) and 24 (0x18), counted from the end of the 10-byte header. The nodes take 12
  // + 12 + 14 = 38 bytes, so the literals start at 48 (0x30), and their 6 bytes bring the block to
  // 54 (0x36).
  const uint16_t root = e.Reserve(krExprNodeBinary, krExprOpGreater, 2);
  e.Set(root, 0, e.Field(1, "N"));
  e.Set(root, 1, e.Int32(5));
  ASSERT_EQ(e.Block(), kGreaterThanFive);

  Table t;
  t.Add("N", krtInt32);
  auto descriptor = rtl::MakeOwned<TkrSimpleExpressionFilterDescriptor>(kGreaterThanFive);
  rtl::Owned<TkrBaseFilterEngine> engine(
      TkrBaseFilterEngine::CreateForDescriptor(descriptor.get(), t.Fields()));
  EXPECT_EQ(engine->ClassName(), "TkrSimpleExpressionFilterEngine");
  EXPECT_TRUE(engine->MatchRecord(t.Record({3}).data()));  // inactive
  engine->SetActive(true);
  EXPECT_TRUE(engine->MatchRecord(t.Record({7}).data()));
  EXPECT_FALSE(engine->MatchRecord(t.Record({5}).data()));
  // A null orders below every value, so "greater than 5" is false for it.
  EXPECT_FALSE(engine->MatchRecord(t.Record({rtl::Null()}).data()));

  // Version 1 without text, version 2 with it.
  const std::string name = "\x23TkrSimpleExpressionFilterDescriptor";
  const std::string block(kGreaterThanFive.begin(), kGreaterThanFive.end());
  // After the class name with its length byte (0x23 is 35 characters) come the version, the block
  // size as a 16-bit word and the block. The explicit length 3 is needed because the string holds
  // a zero byte.
  EXPECT_EQ(StreamBytes(*descriptor), name + std::string("\x01\x36\x00", 3) + block);
  auto withText = rtl::MakeOwned<TkrSimpleExpressionFilterDescriptor>(kGreaterThanFive, "N > 5");
  // Version 2 appends the text with a 16-bit length of its own, here 5.
  const std::string stream2 =
      name + std::string("\x02\x36\x00", 3) + block + std::string("\x05\x00", 2) + "N > 5";
  EXPECT_EQ(StreamBytes(*withText), stream2);

  rtl::Owned<TkrBaseFilterDescriptor> read;
  ASSERT_EQ(ReadFilter(Bytes(stream2.begin(), stream2.end()), read), 0);
  const auto* back = dynamic_cast<TkrSimpleExpressionFilterDescriptor*>(read.get());
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(back->Expression(), kGreaterThanFive);
  EXPECT_EQ(back->Text(), "N > 5");

  // A raw block is read as far as its size word says.
  Bytes longer = kGreaterThanFive;
  // This byte lies past the 54 bytes the size word announces, so it must not show up in the
  // descriptor.
  longer.push_back(0xCC);
  auto fromRaw = rtl::Owned<TkrSimpleExpressionFilterDescriptor>(
      TkrSimpleExpressionFilterDescriptor::CreateFromExpr(longer.data()));
  EXPECT_EQ(fromRaw->Expression(), kGreaterThanFive);
  auto fromNil = rtl::Owned<TkrSimpleExpressionFilterDescriptor>(
      TkrSimpleExpressionFilterDescriptor::CreateFromExpr(nullptr));
  // A null pointer gives a descriptor with an empty expression, not an error.
  EXPECT_TRUE(fromNil->Expression().empty());
}

TEST(SimpleExpressionFilters, StreamDefects) {
  using D = TkrSimpleExpressionFilterDescriptor;
  // 0 and 3 are the neighbours of the two accepted versions, 1 and 2.
  for (uint8_t version : {0, 3}) {
    const auto failure = ReadBody<D>({version, 0, 0});
    EXPECT_EQ(failure.code, 15498);
    EXPECT_EQ(failure.className, "EkrSimpleExpressionFilterDescriptorException");
  }
  // The text length says 4, but only two characters follow.
  EXPECT_EQ(ReadBody<D>({2, 1, 0, 0xAA, 4, 0, 'a', 'b'}).code, 15498);  // text cut short
  EXPECT_EQ(ReadBody<D>({2, 1, 0, 0xAA, 4}).code, 15498);               // length cut short
  // Five expression bytes are announced and two are there. This surfaces as the stream's own read
  // error, not as the descriptor's exception with code 15498.
  EXPECT_THROW(ReadBody<D>({1, 5, 0, 1, 2}), rtl::EReadError);          // expression cut short
  // The generic reader answers 12289 for any of these.
  rtl::Owned<TkrBaseFilterDescriptor> read;
  EXPECT_EQ(ReadFilter(Cat({{0x23}, Text("TkrSimpleExpressionFilterDescriptor"), {3, 0, 0}}), read),
            12289);
  // A descriptor too long for its 16-bit size word is not written.
  TkrMemoryStream stream;
  // 70000 is above 65535; cut to 16 bits the size would read 4464, so the write is refused with a
  // code.
  EXPECT_EQ(D(TkrCANExpr(70000, 0)).WriteToStream(stream), 9986);
}

// A table with one field of each kind the comparisons tell apart.
struct ExprTable {
  // Expressions number fields from 1, as noted on each line below, while the table's own calls
  // count from 0.
  Table t;
  ExprTable() {
    t.Add("N", krtInt32);            // 1
    t.Add("M", krtInt32);            // 2, left null
    t.Add("S", krtShortString, 10);  // 3
    t.Add("Z", krtNullString, 10);   // 4
    t.Add("W", krtWideString, 10);   // 5
    t.Add("T", krtTime);             // 6
    t.Add("D", krtDate);             // 7
    t.Add("B", krtBoolean);          // 8
    t.Add("C", krtCurrency);         // 9
    t.Add("U", krtWord32);           // 10
    t.Add("G", krtGuid);             // 11
    t.Add("R", krtDouble);           // 12
  }
  Bytes Record() {
    // The values follow the order of the Add calls in the constructor, so a new field needs its
    // value at the same place here.
    return t.Record({7, rtl::Null(), "ABCDE", "xyz", u"wide", rtl::Variant::FromDateTime(10.0 / 24),
                     rtl::Variant::FromDateTime(rtl::EncodeDate(2001, 2, 3)), true, 1.5,
                     4294967295u, "{12345678-9ABC-DEF0-1234-56789ABCDEF0}", 0.25});
  }
  bool Match(const TkrCANExpr& block) {
    TkrSimpleExpressionFilterDescriptor d(block);
    TkrSimpleExpressionFilterEngine engine(&d, t.Fields());
    // Without this an engine passes every record, and the rows that expect true would prove
    // nothing.
    engine.SetActive(true);
    return engine.MatchRecord(Record().data());
  }
};

// field op constant, or with a compare node (case-insensitive flag, partial length).
TkrCANExpr Cmp(uint32_t op, uint16_t field, const std::function<uint16_t(Expr&)>& right,
               bool compareNode = false, bool caseInsensitive = false, uint16_t partial = 0) {
  Expr e;
  const uint16_t root =
      compareNode ? e.Reserve(krExprNodeCompare, op, 4) : e.Reserve(krExprNodeBinary, op, 2);
  // A compare node has two more words in front, the case flag and the partial length, so its
  // operands start at index 2 instead of 0.
  const int first = compareNode ? 2 : 0;
  if (compareNode) {
    e.Set(root, 0, caseInsensitive ? 1 : 0);
    e.Set(root, 1, partial);
  }
  // The number selects the field. The name "F" belongs to no field of ExprTable, and the
  // comparisons still work.
  e.Set(root, first, e.Field(field, "F"));
  // The right side is built here because its node and literal must go into the same Expr as the
  // root.
  e.Set(root, first + 1, right(e));
  return e.Block();
}

std::function<uint16_t(Expr&)> Str(const char* s) {
  // Only the pointer is captured, so the text must live until Cmp calls the function; the callers
  // pass string literals.
  return [s](Expr& e) { return e.Str(s); };
}
std::function<uint16_t(Expr&)> Int(int32_t v) {
  return [v](Expr& e) { return e.Int32(v); };
}
std::function<uint16_t(Expr&)> Const(uint16_t type, Bytes value) {
  // The bytes are captured by copy, as the callers pass temporaries.
  return [type, value](Expr& e) { return e.Const(type, value); };
}
std::function<uint16_t(Expr&)> FieldRef(uint16_t n) {
  return [n](Expr& e) { return e.Field(n, "F"); };
}

Bytes Dbl(double d) {
  uint64_t v;
  // Copies the bit pattern of the double; a cast would convert the number to an integer and lose
  // its fraction.
  std::memcpy(&v, &d, 8);
  return Le(v, 8);
}

// Each row is matched against the one record of ExprTable, in which N is 7, M is null and S is
// "ABCDE".
TEST(SimpleExpressionFilters, Comparisons) {
  struct Case {
    const char* name;
    TkrCANExpr block;
    bool expected;
  };
  // Date constants count days from an origin 693594 days before that of EncodeDate, so the day
  // number is shifted.
  const int32_t day = static_cast<int32_t>(rtl::EncodeDate(2001, 2, 3)) + 693594;
  // Null equals null and is less than any value, which makes both "null M < 5" and "N > null M"
  // true. "Like" looks for the text anywhere in the field: "CD" is inside "ABCDE". A partial
  // length of 5 cuts "ABCDEF" to "ABCDE" for equality, while "like" pays no heed to it. U holds
  // 4294967295, which read as a signed 32-bit number would be -1 and fail "U > 0". An operator the
  // engine does not know gives false.
  const Case cases[] = {
      {"N = 7", Cmp(krExprOpEqual, 1, Int(7)), true},
      {"N <> 7", Cmp(krExprOpNotEqual, 1, Int(7)), false},
      {"N >= 7", Cmp(krExprOpGreaterOrEqual, 1, Int(7)), true},
      {"N <= 6", Cmp(krExprOpLessOrEqual, 1, Int(6)), false},
      {"N = 7 as Int16", Cmp(krExprOpEqual, 1, Const(krExprTypeInt16, Le(7, 2))), true},
      {"N < 7.5", Cmp(krExprOpLess, 1, Const(krExprTypeDouble, Dbl(7.5))), true},
      {"null M = 5", Cmp(krExprOpEqual, 2, Int(5)), false},
      {"null M <> 5", Cmp(krExprOpNotEqual, 2, Int(5)), true},
      {"null M < 5", Cmp(krExprOpLess, 2, Int(5)), true},
      {"N > null M", Cmp(krExprOpGreater, 1, FieldRef(2)), true},
      {"null M = null M", Cmp(krExprOpEqual, 2, FieldRef(2)), true},
      {"S like CD", Cmp(krExprOpLike, 3, Str("CD")), true},
      {"S like cd", Cmp(krExprOpLike, 3, Str("cd")), false},
      {"S like cd, ignoring case", Cmp(krExprOpLike, 3, Str("cd"), true, true), true},
      {"S like BCD, partial 2 ignored", Cmp(krExprOpLike, 3, Str("BCD"), true, false, 2), true},
      {"S = ABCDEF", Cmp(krExprOpEqual, 3, Str("ABCDEF")), false},
      {"S = ABCDEF, partial 5", Cmp(krExprOpEqual, 3, Str("ABCDEF"), true, false, 5), true},
      {"S = ABCD, length decides", Cmp(krExprOpGreater, 3, Str("ABCD")), true},
      {"S = abcde, ignoring case", Cmp(krExprOpEqual, 3, Str("abcde"), true, true), true},
      {"S = abcde", Cmp(krExprOpEqual, 3, Str("abcde")), false},
      {"Z = xyz", Cmp(krExprOpEqual, 4, Str("xyz")), true},
      {"W = wide", Cmp(krExprOpEqual, 5, Str("wide")), true},
      {"G = its text", Cmp(krExprOpEqual, 11, Str("{12345678-9ABC-DEF0-1234-56789ABCDEF0}")), true},
      {"T > 09:00", Cmp(krExprOpGreater, 6, Const(krExprTypeTime, Le(9 * 3600000, 4))), true},
      {"T = 10:00", Cmp(krExprOpEqual, 6, Const(krExprTypeTime, Le(10 * 3600000, 4))), true},
      {"D = its day",
       Cmp(krExprOpEqual, 7, Const(krExprTypeDate, Le(static_cast<uint32_t>(day), 4))), true},
      {"D < next day",
       Cmp(krExprOpLess, 7, Const(krExprTypeDate, Le(static_cast<uint32_t>(day + 1), 4))), true},
      {"B = true", Cmp(krExprOpEqual, 8, Const(krExprTypeBoolean, Le(1, 2))), true},
      {"C = 1.5", Cmp(krExprOpEqual, 9, Const(krExprTypeDouble, Dbl(1.5))), true},
      {"U > 0, unsigned", Cmp(krExprOpGreater, 10, Int(0)), true},
      {"U = $FFFFFFFF", Cmp(krExprOpEqual, 10, Const(krExprTypeWord32, Le(0xFFFFFFFF, 4))), true},
      {"R = 0.25", Cmp(krExprOpEqual, 12, Const(krExprTypeDouble, Dbl(0.25))), true},
      {"unknown operator", Cmp(20, 1, Int(7)), false},
  };
  ExprTable t;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(t.Match(c.block), c.expected);
  }
}

TEST(SimpleExpressionFilters, LogicalNodes) {
  ExprTable t;
  struct Case {
    const char* name;
    // Fills in the operands of a root that has already been reserved; it may add further nodes to
    // the same Expr.
    std::function<void(Expr&, uint16_t root)> build;
    uint32_t nodeClass, op;
    // The number of operand words to reserve. It varies with the node class: one for a unary node,
    // two for a binary one.
    int operands;
    bool expected;
  };
  // Adds a "field = v" node and returns its offset, ready to be set as an operand of another node.
  auto eq = [](Expr& e, uint16_t field, int32_t v) {
    const uint16_t n = e.Reserve(krExprNodeBinary, krExprOpEqual, 2);
    e.Set(n, 0, e.Field(field, "F"));
    e.Set(n, 1, e.Int32(v));
    return n;
  };
  // An operand is not always a node offset: "continue" takes 0 or 1 as its result, and a field
  // node takes a field number, where 12 is the last field of ExprTable and 13 is out of range. In
  // the damaged rows the root is a "not", so treating only the bad operand as false would turn the
  // result into true; false shows that the damage ends the whole evaluation.
  const Case cases[] = {
      {"not (N = 7)", [&](Expr& e, uint16_t r) { e.Set(r, 0, eq(e, 1, 7)); }, krExprNodeUnary,
       krExprOpNot, 1, false},
      {"not (N = 8)", [&](Expr& e, uint16_t r) { e.Set(r, 0, eq(e, 1, 8)); }, krExprNodeUnary,
       krExprOpNot, 1, true},
      {"M is blank", [](Expr& e, uint16_t r) { e.Set(r, 0, e.Field(2, "M")); }, krExprNodeUnary,
       krExprOpIsBlank, 1, true},
      {"N is blank", [](Expr& e, uint16_t r) { e.Set(r, 0, e.Field(1, "N")); }, krExprNodeUnary,
       krExprOpIsBlank, 1, false},
      {"N not blank", [](Expr& e, uint16_t r) { e.Set(r, 0, e.Field(1, "N")); }, krExprNodeUnary,
       krExprOpNotBlank, 1, true},
      {"N = 7 and N = 7",
       [&](Expr& e, uint16_t r) {
         e.Set(r, 0, eq(e, 1, 7));
         e.Set(r, 1, eq(e, 1, 7));
       },
       krExprNodeBinary, krExprOpAnd, 2, true},
      {"N = 8 and N = 7",
       [&](Expr& e, uint16_t r) {
         e.Set(r, 0, eq(e, 1, 8));
         e.Set(r, 1, eq(e, 1, 7));
       },
       krExprNodeBinary, krExprOpAnd, 2, false},
      {"N = 8 or N = 7",
       [&](Expr& e, uint16_t r) {
         e.Set(r, 0, eq(e, 1, 8));
         e.Set(r, 1, eq(e, 1, 7));
       },
       krExprNodeBinary, krExprOpOr, 2, true},
      {"continue 1", [](Expr& e, uint16_t r) { e.Set(r, 0, 1); }, krExprNodeContinue, 0, 1, true},
      {"continue 0", [](Expr&, uint16_t) {}, krExprNodeContinue, 0, 1, false},
      {"a field as a condition", [](Expr& e, uint16_t r) { e.Set(r, 0, 12); }, krExprNodeField, 0,
       2, true},
      {"a field beyond the record", [](Expr& e, uint16_t r) { e.Set(r, 0, 13); }, krExprNodeField,
       0, 2, false},
      {"a constant as a condition", [](Expr&, uint16_t) {}, krExprNodeConstant, 0, 3, true},
      {"a list node", [](Expr&, uint16_t) {}, 9, 0, 2, false},
      // A damaged block is false as a whole, also under a "not".
      {"a node that is its own operand", [](Expr& e, uint16_t r) { e.Set(r, 0, r); },
       krExprNodeUnary, krExprOpNot, 1, false},
      {"an operand beyond the block", [](Expr& e, uint16_t r) { e.Set(r, 0, 0x7000); },
       krExprNodeUnary, krExprOpNot, 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Expr e;
    // Reserved before build runs, so the root is the first node of the block in every row.
    const uint16_t root = e.Reserve(c.nodeClass, c.op, c.operands);
    c.build(e, root);
    EXPECT_EQ(t.Match(e.Block()), c.expected);
  }
}

TEST(SimpleExpressionFilters, DamagedBlocks) {
  ExprTable t;
  // A constant whose literal lies outside the block.
  TkrCANExpr outside = Cmp(krExprOpEqual, 1, Int(7));
  // The block passes before it is changed, so the later false comes from the altered byte alone.
  EXPECT_TRUE(t.Match(outside));
  // The low byte of the start of the literals goes from 48 to 240, far beyond the 54-byte block.
  outside[8] = 0xF0;  // literal area start
  EXPECT_FALSE(t.Match(outside));
  // A size word longer than the block, a block shorter than its header.
  TkrCANExpr longSize = Cmp(krExprOpEqual, 1, Int(7));
  // The high byte of the size word: 54 becomes 32566. The block still matches, so the evaluation
  // goes by the real length of the data and not by this word.
  longSize[3] = 0x7F;
  EXPECT_TRUE(t.Match(longSize));
  // Four bytes cannot hold the 10-byte header, and the result is false; a wholly empty expression,
  // further down, passes instead.
  EXPECT_FALSE(t.Match(TkrCANExpr{1, 0, 9, 0}));
  // A cycle through two comparison nodes ends.
  Expr e;
  const uint16_t root = e.Reserve(krExprNodeBinary, krExprOpOr, 2);
  e.Set(root, 0, root);
  e.Set(root, 1, root);
  EXPECT_FALSE(t.Match(e.Block()));
  // Without a fields source fields read as false.
  TkrSimpleExpressionFilterDescriptor d(Cmp(krExprOpEqual, 1, Int(7)));
  TkrSimpleExpressionFilterEngine noSource(&d, nullptr);
  noSource.SetActive(true);
  // The same condition is true when the engine has the table's fields, so the missing source
  // decides here.
  EXPECT_FALSE(noSource.MatchRecord(t.Record().data()));
  // An empty expression passes every record.
  TkrSimpleExpressionFilterDescriptor empty{TkrCANExpr{}};
  TkrSimpleExpressionFilterEngine passAll(&empty, t.t.Fields());
  passAll.SetActive(true);
  EXPECT_TRUE(passAll.MatchRecord(t.Record().data()));
}

// Values of the byte kind are compared over the bytes they hold: the units of a number or
// of a packed decimal count digits, not bytes. The fields compared last lie at the end of
// their records, so a longer reading leaves the record.
TEST(SimpleExpressionFilters, BytesComparedOverTheBytesTheyHold) {
  Table t;
  t.Add("A", krtByteArray, 20);
  t.Add("N", krtInt64);  // 20 units, 8 bytes
  const TkrCANExpr aIsN = Cmp(krExprOpEqual, 1, FieldRef(2));
  auto match = [&t](const TkrCANExpr& block, const Bytes& record) {
    TkrSimpleExpressionFilterDescriptor d(block);
    TkrSimpleExpressionFilterEngine engine(&d, t.Fields());
    engine.SetActive(true);
    return engine.MatchRecord(record.data());
  };
  // A is left null for now; its bytes are put in below, and N ends the record.
  Bytes record = t.Record({rtl::Null(), static_cast<long long>(0x0102030405060708)});
  // The first 8 bytes are those of N in little-endian order, and the other 12 are filler. A
  // comparison over N's 20 units would run into the filler and past the end of the record.
  Bytes a = Cat({Le(0x0102030405060708, 8), Bytes(12, 0xEE)});
  t.Fields()->SetFieldData(0, record.data(), a.data());
  EXPECT_TRUE(match(aIsN, record));
  // Changes 0x08 to 0x09 in the first byte, which is inside the 8 bytes compared, so equality has
  // to fail.
  a[0] ^= 1;
  t.Fields()->SetFieldData(0, record.data(), a.data());
  EXPECT_FALSE(match(aIsN, record));

  // A constant of a type the comparisons do not know against a packed decimal of 18 digits
  // (11 bytes).
  Table p;
  p.Add("F", krtFmtBCD, 18, 2);
  const Bytes amount = p.Record({12.5});
  const auto* image = static_cast<const uint8_t*>(p.Fields()->GetFieldPtr(0, amount.data()));
  // The 11 bytes of the stored value are padded to 18, the digit count. If digits were taken for
  // bytes, the 0xEE filler would be compared and the match would fail.
  const Bytes literal = Cat({Bytes(image, image + 11), Bytes(7, 0xEE)});
  Expr e;
  const uint16_t root = e.Reserve(krExprNodeBinary, krExprOpEqual, 2);
  // 99 is the type unknown to the comparisons, which is why the raw bytes are compared.
  e.Set(root, 0, e.Const(99, literal));
  e.Set(root, 1, e.Field(1, "F"));
  TkrSimpleExpressionFilterDescriptor d(e.Block());
  TkrSimpleExpressionFilterEngine engine(&d, p.Fields());
  engine.SetActive(true);
  EXPECT_TRUE(engine.MatchRecord(amount.data()));

  // A key keeps only the first 4 bytes of the array, and it comes last in the key.
  Table k;
  k.Add("N", krtInt64);
  k.Add("A", krtByteArray, 20);
  TkrCompKeyDescriptor* key = k.NewKey();
  key->AddKeyField(0);
  key->AddKeyField(1)->SetBytesInKey(4);
  auto keyEngine = keytest::EngineFor(key);
  Bytes keyed = k.Record({static_cast<long long>(0x0102030405060708)});
  // The array starts with 08 07 06 05, as does N in little-endian order. In the key only those
  // four bytes of A exist, so the match holds over 4 bytes and would fail at the fifth, where N
  // has 04.
  const Bytes array = Cat({Le(0x05060708, 4), Bytes(16, 0xEE)});
  k.Fields()->SetFieldData(1, keyed.data(), array.data());
  TkrSimpleExpressionFilterDescriptor keyFilter(Cmp(krExprOpEqual, 2, FieldRef(1)));
  // The key engine is the fields source here, so the expression's numbers refer to key fields,
  // which have the same order as in the table.
  TkrSimpleExpressionFilterEngine keyMatch(&keyFilter, keyEngine.get());
  keyMatch.SetActive(true);
  EXPECT_TRUE(keyMatch.MatchRecord(keytest::KeyOf(*keyEngine, keyed).data()));
}

// A fields source that counts the field reads of the table's fields.
class CountingSource : public IkrFieldsSource {
 public:
  // The inner source is not owned and must outlive this object.
  explicit CountingSource(IkrFieldsSource* inner) : inner_(inner) {}
  int reads = 0;
  bool GetFieldInfo(int32_t index, std::string_view name, const void* record, uint16_t& fieldType,
                    uint16_t& units, bool& isNull, const void*& data) const override {
    // The interface method is const, so the counter is reached through a cast; this works as long
    // as the object itself is not declared const.
    ++const_cast<CountingSource*>(this)->reads;
    return inner_->GetFieldInfo(index, name, record, fieldType, units, isNull, data);
  }
  void GetFieldValue(const void* record, int32_t index, rtl::Variant& value) const override {
    // Reads through this method are passed on without being counted.
    inner_->GetFieldValue(record, index, value);
  }
  bool IsCursorSource() const override { return false; }
  int32_t FieldIndexByName(std::string_view name) const override {
    return inner_->FieldIndexByName(name);
  }
  int32_t FieldCount() const override { return inner_->FieldCount(); }
  IkrFieldDescription* GetFieldDescription(int32_t index) const override {
    return inner_->GetFieldDescription(index);
  }
  void* SourceCursor() const override { return nullptr; }
  int32_t KeyDataOffset() const override { return 0; }

 private:
  IkrFieldsSource* inner_;
};

// Node i is (node i+1 OR node i+1) down to N = 8: evaluated as a tree it doubles its work
// with every node.
TkrCANExpr SharedChain(int nodes) {
  Expr e;
  std::vector<uint16_t> ors;
  // All OR nodes are reserved before the leaf, so the first one is the root and their offsets are
  // known when they are linked.
  for (int i = 0; i < nodes; ++i) ors.push_back(e.Reserve(krExprNodeBinary, krExprOpOr, 2));
  const uint16_t leaf = e.Reserve(krExprNodeBinary, krExprOpEqual, 2);
  e.Set(leaf, 0, e.Field(1, "N"));
  e.Set(leaf, 1, e.Int32(8));
  for (int i = 0; i < nodes; ++i) {
    // The last OR has no successor and points to the leaf. For two nodes the links are or0 to or1
    // twice, then or1 to the leaf twice.
    const uint16_t next = i + 1 < nodes ? ors[static_cast<size_t>(i) + 1] : leaf;
    e.Set(ors[static_cast<size_t>(i)], 0, next);
    e.Set(ors[static_cast<size_t>(i)], 1, next);
  }
  return e.Block();
}

TEST(SimpleExpressionFilters, SharedNodesAreEvaluatedOncePerRecord) {
  Table t;
  t.Add("N", krtInt32);
  CountingSource source(t.Fields());
  // Evaluated as a tree, 16 levels would reach the leaf 2^16 = 65536 times for N = 7.
  TkrSimpleExpressionFilterDescriptor d(SharedChain(16));
  TkrSimpleExpressionFilterEngine engine(&d, &source);
  engine.SetActive(true);
  // The second 7 comes after a record that matched, so a result remembered from the record before
  // would show up as a wrong answer.
  for (int32_t n : {7, 8, 7}) {
    SCOPED_TRACE(n);
    source.reads = 0;
    EXPECT_EQ(engine.MatchRecord(t.Record({n}).data()), n == 8);
    // One read means that the leaf was evaluated once and its result reused by all paths to it.
    EXPECT_EQ(source.reads, 1);
  }
  // A shared node under NOT and AND keeps its meaning.
  Expr e;
  const uint16_t root = e.Reserve(krExprNodeBinary, krExprOpAnd, 2);
  const uint16_t negation = e.Reserve(krExprNodeUnary, krExprOpNot, 1);
  const uint16_t isEight = e.Reserve(krExprNodeBinary, krExprOpEqual, 2);
  e.Set(isEight, 0, e.Field(1, "N"));
  e.Set(isEight, 1, e.Int32(8));
  e.Set(negation, 0, isEight);
  e.Set(root, 0, negation);
  // Both operands of the AND are the same node. For N = 7 the comparison is false and the negation
  // true, and the second use must get the negation's result, not that of the comparison below it.
  e.Set(root, 1, negation);
  TkrSimpleExpressionFilterDescriptor notEight(e.Block());
  TkrSimpleExpressionFilterEngine other(&notEight, t.Fields());
  other.SetActive(true);
  EXPECT_TRUE(other.MatchRecord(t.Record({7}).data()));
  EXPECT_FALSE(other.MatchRecord(t.Record({8}).data()));
}

// Zero lets evaluations run on; the test sets it to 0xFF to abort one.
TkrThreadCancelFlag gAbort{0};
TkrThreadCancelFlag* AbortFlag() {
  return &gAbort;
}

// An evaluation looks at the operation's abort byte every 1024 node visits.
TEST(SimpleExpressionFilters, AnAbortedOperationEndsTheRun) {
  // The hook is shared by the whole process, so its earlier value is kept and stored back below.
  const TkrThreadCancelFlagHook saved = gkrThreadCancelFlagHook.exchange(&AbortFlag);
  Table t;
  t.Add("N", krtInt32);
  // With N = 7 the left operand of each OR is false and the right one is needed too: 600 times 2
  // visits, enough to pass the 1024 mark once.
  TkrSimpleExpressionFilterDescriptor d(SharedChain(600));  // 1,200 visits a record
  TkrSimpleExpressionFilterEngine engine(&d, t.Fields());
  engine.SetActive(true);
  // With the flag still zero the same long run completes, and it is false because 7 is not 8.
  EXPECT_FALSE(engine.MatchRecord(t.Record({7}).data()));
  gAbort.store(0xFF);
  // The exception is caught here, so the flag and the hook are restored before anything is
  // checked.
  const auto failure = FailureOf([&] { engine.MatchRecord(t.Record({7}).data()); });
  gAbort.store(0);
  gkrThreadCancelFlagHook.store(saved);
  EXPECT_EQ(failure.code, 15444);
  EXPECT_EQ(failure.className, "EkrBaseFilterEngineException");
}

// A long run also checks the operation's deadline through the installed check.
TEST(SimpleExpressionFilters, ALongRunChecksTheDeadline) {
  // The installed check throws at its first call, so any call during the evaluation becomes
  // visible as code 10240.
  const TkrTimeoutCheckHook saved =
      gkrTimeoutCheckHook.exchange([] { throw EkrBaseException(10240, "deadline passed"); });
  Table t;
  t.Add("N", krtInt32);
  // The chain has to be this long: a short evaluation would end before the check is due.
  TkrSimpleExpressionFilterDescriptor d(SharedChain(600));
  TkrSimpleExpressionFilterEngine engine(&d, t.Fields());
  engine.SetActive(true);
  const auto failure = FailureOf([&] { engine.MatchRecord(t.Record({7}).data()); });
  gkrTimeoutCheckHook.store(saved);
  EXPECT_EQ(failure.code, 10240);
}

// A stored packed decimal with a digit above 9 is the engine's 10019, not a runtime error.
TEST(SimpleExpressionFilters, DamagedValuesRaiseEngineErrors) {
  Table t;
  t.Add("F", krtFmtBCD, 5, 2);
  Bytes record = t.Record({1.5});
  // Both half-bytes become 10, which is no decimal digit.
  static_cast<uint8_t*>(t.Fields()->GetFieldPtr(0, record.data()))[2] = 0xAA;
  TkrSimpleExpressionFilterDescriptor d(Cmp(krExprOpGreater, 1, Const(krExprTypeDouble, Dbl(1.0))));
  TkrSimpleExpressionFilterEngine engine(&d, t.Fields());
  engine.SetActive(true);
  const auto failure = FailureOf([&] { engine.MatchRecord(record.data()); });
  EXPECT_EQ(failure.code, 10019);
  EXPECT_EQ(failure.className, "EkrBcdException");
}

// ---- Callback filters --------------------------------------------------------------------

bool EvenFirstByte(uint32_t userData, const void* record) {
  // userData shifts the parity: with 1, the byte 3 gives 4 and passes, while 4 gives 5 and fails.
  return (static_cast<const uint8_t*>(record)[0] + userData) % 2 == 0;
}

TEST(CallbackFilters, AskTheCallback) {
  auto descriptor = rtl::MakeOwned<TkrCallbackFilterDescriptor>(1, &EvenFirstByte);
  rtl::Owned<TkrBaseFilterEngine> engine(
      TkrBaseFilterEngine::CreateForDescriptor(descriptor.get(), nullptr));
  const uint8_t odd = 3, even = 4;
  EXPECT_TRUE(engine->MatchRecord(&even));  // inactive
  // Local filtering follows the active flag, while remote filtering is reported even for an
  // inactive engine.
  EXPECT_FALSE(engine->FiltersLocally());
  EXPECT_TRUE(engine->FiltersRemotely());
  EXPECT_EQ(engine->ActivateFilter(nullptr), 0);
  EXPECT_TRUE(engine->MatchRecord(&odd));  // (3 + 1) is even
  EXPECT_FALSE(engine->MatchRecord(&even));
  EXPECT_TRUE(engine->FiltersLocally());

  rtl::Owned<TkrBaseFilterEngine> clone(engine->Clone(nullptr));
  EXPECT_TRUE(clone->GetActive());
  // The clone has taken over the callback, its userData and the active state; an inactive one
  // would let this record pass.
  EXPECT_FALSE(clone->MatchRecord(&even));
  // Without a function there is nothing to ask, and even an active engine passes the record.
  TkrCallbackFilterDescriptor none(0, nullptr);
  TkrCallbackFilterEngine passAll(&none, nullptr);
  passAll.SetActive(true);
  EXPECT_TRUE(passAll.MatchRecord(&odd));
  // No stream form.
  TkrMemoryStream stream;
  EXPECT_EQ(descriptor->WriteToStream(stream), 12289);
}

TEST(FilterEngines, HandlesNameOneEngine) {
  TkrCallbackFilterDescriptor d(0, &EvenFirstByte);
  // Created on the heap because ReleaseFilter destroys it at the end; the second engine only lends
  // its address as a foreign handle.
  TkrBaseFilterEngine* engine = rtl::Create<TkrCallbackFilterEngine>(&d, nullptr);
  TkrCallbackFilterEngine other(&d, nullptr);
  EXPECT_EQ(engine->ActivateFilter(&other), 10050);
  EXPECT_FALSE(engine->GetActive());
  EXPECT_EQ(engine->ActivateFilter(krFilterHandleOf(engine)), 0);
  EXPECT_TRUE(engine->GetActive());
  EXPECT_EQ(engine->DeactivateFilter(&other), 10050);
  // A null handle addresses the engine itself, whereas the handle of another engine is refused.
  EXPECT_EQ(engine->DeactivateFilter(nullptr), 0);
  EXPECT_FALSE(engine->GetActive());
  TkrBaseFilterEngine* ref = engine;
  EXPECT_EQ(engine->ReleaseFilter(&other, ref), 10050);
  EXPECT_EQ(ref, engine);
  EXPECT_EQ(engine->ReleaseFilter(krFilterHandleOf(engine), ref), 0);
  // Only ref may be looked at now, since the local pointer still holds the old address.
  EXPECT_EQ(ref, nullptr);  // and the engine is gone
}

// A descriptor for which no engine class exists, used to provoke the failed lookup below.
class TkrUnservedFilterDescriptor : public TkrBaseFilterDescriptor {
  KR_REGISTERABLE_CLASS(TkrUnservedFilterDescriptor, TkrBaseFilterDescriptor)
 public:
  TkrUnservedFilterDescriptor() = default;
  explicit TkrUnservedFilterDescriptor(rtl::TStream& s) : TkrBaseFilterDescriptor(s) {}
};

TEST(FilterEngines, UnknownEngine) {
  TkrUnservedFilterDescriptor d;
  const auto failure = FailureOf([&] { TkrBaseFilterEngine::CreateForDescriptor(&d, nullptr); });
  EXPECT_EQ(failure.code, 15503);
  // The message shows how the engine is looked up: by the descriptor's class name with
  // "Descriptor" replaced by "Engine".
  EXPECT_EQ(failure.message, "Unknown Filter engine: \"TkrUnservedFilterEngine\"");
  EXPECT_EQ(failure.className, "EkrBaseFilterEngineException");
}

// ---- SQL filters -------------------------------------------------------------------------

// A statement that understands "Name=Text": the field's text equals Text. "Name=!" raises
// while evaluating; the text "bad" does not compile.
class TkrTestSqlStatement : public TkrBaseSqlFilterStatement {
  RTL_CLASS_META(TkrTestSqlStatement, TkrBaseSqlFilterStatement, MetaClass)
 public:
  TkrTestSqlStatement(IkrFieldsSource* source, const std::u16string& expression)
      : TkrBaseSqlFilterStatement(source, expression) {
    const std::string text = rtl::WideToAnsi(expression);
    const size_t eq = text.find('=');
    // A text without "=" is the compile error of this small language, raised from the constructor.
    if (eq == std::string::npos) throw rtl::Exception("Invalid token: error at line 1 pos 1");
    uint8_t type = 0;
    int32_t units = 0, decimals = 0;
    TkrLocaleDescriptor* locale = nullptr;
    // Splits at the first "=": "name=Ann" gives the field "name" and the value "Ann".
    field_ = ResolveField(text.substr(0, eq), type, units, decimals, locale);
    value_ = text.substr(eq + 1);
  }
  bool Evaluate() override {
    // Raised before the field is read, so the record's content has no influence on it.
    if (value_ == "!") throw rtl::Exception("evaluation failed");
    rtl::Variant v;
    GetFieldValue(field_, v);
    // A null field never matches, not even an empty value text.
    return !v.IsNull() && rtl::VarToStr(v) == value_;
  }
  int32_t field_ = -1;
  std::string value_;
};

class SqlFilters : public ::testing::Test {
 protected:
  void SetUp() override {
    // Has to be installed before an engine is created, because creation already fails without a
    // statement class.
    saved_ = gkrSqlFilterStatementClass.exchange(TkrTestSqlStatement::StaticClassInfo());
    t.Add("Name", krtShortString, 10);
    t.Add("Memo", krtBlobMemo);
  }
  // Restores the class that was there before SetUp, also after a test that has set the hook to
  // null.
  void TearDown() override { gkrSqlFilterStatementClass.store(saved_); }
  rtl::Owned<TkrBaseFilterEngine> Engine(std::u16string_view condition) {
    // The descriptor ends with this function, so the engine must not refer to it later; only the
    // table's fields have to stay.
    TkrSqlFilterDescriptor d(condition);
    return rtl::Owned<TkrBaseFilterEngine>(
        TkrBaseFilterEngine::CreateForDescriptor(&d, t.Fields()));
  }
  Table t;
  TkrSqlFilterStatementClass saved_ = nullptr;
};

TEST_F(SqlFilters, EvaluatedByTheInstalledStatement) {
  // The field is called "Name"; the lookup ignores case.
  auto engine = Engine(u"name=Ann");
  EXPECT_TRUE(engine->MatchRecord(t.Record({"Bob"}).data()));  // inactive
  engine->SetActive(true);
  EXPECT_TRUE(engine->MatchRecord(t.Record({"Ann"}).data()));
  EXPECT_FALSE(engine->MatchRecord(t.Record({"Bob"}).data()));
  // Without a record there is nothing to reject, so null passes although the engine is active.
  EXPECT_TRUE(engine->MatchRecord(nullptr));
  auto* statement = static_cast<TkrSqlFilterEngine*>(engine.get())->Statement();
  EXPECT_EQ(statement->Buffer(), nullptr);
  // Starts with a value so that the change to null can be seen; with no record set, reading a
  // field has to clear it.
  rtl::Variant v = 1;
  statement->GetFieldValue(0, v);
  EXPECT_TRUE(v.IsNull());

  auto failing = Engine(u"Name=!");
  failing->SetActive(true);
  // The field does equal "!", so false can only come from the exception, which MatchRecord turns
  // into a rejection.
  EXPECT_FALSE(failing->MatchRecord(t.Record({"!"}).data()));
  // A condition that does not compile fails when the engine is created, not at the first record.
  EXPECT_THROW(Engine(u"bad"), rtl::Exception);

  rtl::Owned<TkrBaseFilterEngine> clone(engine->Clone(t.Fields()));
  EXPECT_TRUE(clone->GetActive());
  EXPECT_EQ(static_cast<TkrSqlFilterEngine*>(clone.get())->Expression(), u"name=Ann");
  EXPECT_TRUE(clone->MatchRecord(t.Record({"Ann"}).data()));
}

TEST_F(SqlFilters, ResolvesFieldsThroughTheSource) {
  auto engine = Engine(u"Name=x");
  auto* statement = static_cast<TkrSqlFilterEngine*>(engine.get())->Statement();
  uint8_t type = 0;
  int32_t units = 0, decimals = 0;
  TkrLocaleDescriptor* locale = nullptr;
  EXPECT_EQ(statement->ResolveField("NAME", type, units, decimals, locale), 0);
  EXPECT_EQ(type, krtShortString);
  EXPECT_EQ(units, 10);
  // The field exists, but a BLOB cannot be used in a condition and is answered like a field that
  // was not found.
  EXPECT_EQ(statement->ResolveField("Memo", type, units, decimals, locale), -1);  // a BLOB
  EXPECT_LT(statement->ResolveField("Other", type, units, decimals, locale), 0);
}

TEST_F(SqlFilters, NeedTheSqlEngine) {
  // The fixture's TearDown puts the saved class back.
  gkrSqlFilterStatementClass.store(nullptr);
  const auto failure = FailureOf([&] { Engine(u"Name='x'"); });
  EXPECT_EQ(failure.code, 12289);
  EXPECT_EQ(failure.className, "EkrSqlFilterEngineException");
}

// Pins docs/formats/dictionary-stream.md.
TEST(SqlFilterDescriptors, StreamForm) {
  const std::string name = "\x16TkrSqlFilterDescriptor";
  TkrSqlFilterDescriptor d(u"A = '\u00E9'");
  const std::string bytes = StreamBytes(d);
  // Version 2, then the length as a 32-bit count of characters, not bytes, then two bytes per
  // character: 1 + 4 + 7 * 2 = 19.
  EXPECT_EQ(bytes, name + std::string("\x02\x07\x00\x00\x00"
                                      "A\x00 \x00=\x00 \x00'\x00\xE9\x00'\x00",
                                      19));
  rtl::Owned<TkrBaseFilterDescriptor> read;
  ASSERT_EQ(ReadFilter(Bytes(bytes.begin(), bytes.end()), read), 0);
  EXPECT_EQ(static_cast<TkrSqlFilterDescriptor*>(read.get())->Expression(), u"A = '\u00E9'");
  // Version 1: single bytes of the system code page.
  ASSERT_EQ(ReadFilter(Cat({Text(name), {1, 3, 0, 0, 0, 'a', '=', 0xE9}}), read), 0);
  // The byte 0xE9 becomes U+00E9 only through the code page, so this result depends on the one in
  // use.
  EXPECT_EQ(static_cast<TkrSqlFilterDescriptor*>(read.get())->Expression(), u"a=\u00E9");

  using D = TkrSqlFilterDescriptor;
  // In order: an unknown version, a length cut short, one character where two are announced, a
  // length of 0xFFFFFFFF, and no version byte at all. All of them end in the descriptor's own
  // exception, unlike a cut expression block, which raises the stream's read error.
  for (const Bytes& body : {Bytes{3, 0, 0, 0, 0}, Bytes{2, 1, 0}, Bytes{2, 2, 0, 0, 0, 'a', 0},
                            Bytes{2, 0xFF, 0xFF, 0xFF, 0xFF}, Bytes{}}) {
    const auto failure = ReadBody<D>(body);
    EXPECT_EQ(failure.code, 15498);
    EXPECT_EQ(failure.className, "EkrSqlFilterDescriptorException");
  }
}

}  // namespace
