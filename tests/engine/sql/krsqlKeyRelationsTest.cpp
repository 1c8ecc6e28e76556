// Key relations and row ranges: the ends of an index range from a relation's last segment,
// integer bounds beyond the key type, the relation's counts, who owns a relation after an
// assignment, and the nested-loop scan over real tables (ranges, IN lists, outer joins and
// the deadline).
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "engine/sql/expressions/krsqlCond.h"
#include "engine/sql/framework/krsqlContext.h"
#include "engine/sql/parser/krsqlParse.h"
#include "engine/sql/query/krsqlKeyRelations.h"
#include "engine/storage/krsrTimeoutHandling.h"
#include "tests/engine/sql/krsqlBindingTestSupport.h"
#include "tests/engine/sql/krsqlTestNodes.h"

namespace sqltest::binding {
namespace {

// Each row gives a comparison pair and a key direction, and the ends that krSqlRangeEnds must
// derive with two key fields. A bounded end counts both fields, an open one just the first: <
// ascending gives low 1 and high 2, and a descending key swaps them to low 2 and high 1.
TEST(KeyRangeEnds, FollowTheLastSegmentAndTheKeyDirection) {
  struct TCase {
    // The second operator closes the other side of the range; 0 means the segment has a single
    // comparison, which leaves one end open unless it is an equality.
    TkrSqlRelOp op, second;
    bool ascending;
    int32_t lowCount, highCount;
    // The last two flags tell which value array feeds an end. The low array holds the first
    // comparison's values and the high array the second's, so for <= with > on an ascending key
    // the low end reads the high array and the high end reads the low one. An equality reads each
    // end from its own array.
    bool lowInclusive, highInclusive, lowFromHigh, highFromHigh;
  };
  // Two segments: an open end uses one key field.
  const TCase cases[] = {
      {krSqlOpEqual, 0, true, 2, 2, true, true, false, true},
      {krSqlOpLessEqual, 0, true, 1, 2, true, true, false, false},
      {krSqlOpLessEqual, 0, false, 2, 1, true, true, false, false},
      {krSqlOpLessEqual, krSqlOpGreater, true, 2, 2, false, true, true, false},
      {krSqlOpLessEqual, krSqlOpGreaterEqual, false, 2, 2, true, true, false, true},
      {krSqlOpLess, 0, true, 1, 2, true, false, false, false},
      {krSqlOpLess, 0, false, 2, 1, false, true, false, false},
      {krSqlOpLess, krSqlOpGreater, true, 2, 2, false, false, true, false},
      {krSqlOpLess, krSqlOpGreaterEqual, false, 2, 2, false, true, false, true},
      {krSqlOpGreater, 0, true, 2, 1, false, true, false, false},
      {krSqlOpGreater, 0, false, 1, 2, true, false, false, false},
      {krSqlOpGreater, krSqlOpLessEqual, true, 2, 2, false, true, false, true},
      {krSqlOpGreater, krSqlOpLess, false, 2, 2, false, false, true, false},
      {krSqlOpGreaterEqual, 0, true, 2, 1, true, true, false, false},
      {krSqlOpGreaterEqual, krSqlOpLess, true, 2, 2, true, false, false, true},
      {krSqlOpGreaterEqual, krSqlOpLessEqual, false, 2, 2, true, true, true, false},
  };
  for (const TCase& c : cases) {
    const TkrSqlRangeEnds e = krSqlRangeEnds(c.op, c.second, c.ascending, 2);
    const std::string what = std::string(gkrSqlRelOpNames[c.op]) + " " +
                             std::string(gkrSqlRelOpNames[c.second]) +
                             (c.ascending ? " asc" : " desc");
    EXPECT_EQ(e.LowCount, c.lowCount) << what;
    EXPECT_EQ(e.HighCount, c.highCount) << what;
    EXPECT_EQ(e.LowInclusive, c.lowInclusive) << what;
    EXPECT_EQ(e.HighInclusive, c.highInclusive) << what;
    EXPECT_EQ(e.LowFromHighValues, c.lowFromHigh) << what;
    EXPECT_EQ(e.HighFromHighValues, c.highFromHigh) << what;
    EXPECT_FALSE(e.Prefix) << what;
  }
  // A prefix operator leaves the last segment out of both counts, so two segments give 1 and 1,
  // and sets the flag that has this segment matched by how the key starts instead of by
  // comparison.
  const TkrSqlRangeEnds prefix = krSqlRangeEnds(krSqlOpPercent, 0, true, 2);
  EXPECT_TRUE(prefix.Prefix);
  EXPECT_EQ(prefix.LowCount, 1);
  EXPECT_EQ(prefix.HighCount, 1);
  // Negated forms and a second bound on the same side bound no range.
  EXPECT_ANY_THROW(krSqlRangeEnds(krSqlOpNotEqual, 0, true, 1));
  EXPECT_ANY_THROW(krSqlRangeEnds(krSqlOpIn, 0, true, 1));
  // < and <= both limit the upper side, so no lower bound could be taken from the pair; it must be
  // refused rather than silently lose one comparison.
  EXPECT_ANY_THROW(krSqlRangeEnds(krSqlOpLess, krSqlOpLessEqual, true, 1));
}

// krSqlFitIntegerBounds changes the ends and values in place and returns false when no key can lie
// in the range. With a single key field an opened end has count 0: for a byte key, < 300 starts as
// low 0 and high 1, and since 300 is above every byte the high count drops to 0.
TEST(KeyRangeEnds, IntegerBoundsBeyondTheKeyTypeOpenTheEndOrEmptyTheRange) {
  struct TCase {
    TkrFieldType type;
    TkrSqlRelOp op;
    int64_t value;
    bool ascending;
    bool empty;
    // Compared just for ranges that can hold keys; in the rows marked empty the zeros are not
    // checked.
    int32_t lowCount, highCount;
  };
  const TCase cases[] = {
      // Every key satisfies the bound: that end is open.
      {krtByte, krSqlOpLess, 300, true, false, 0, 0},
      {krtByte, krSqlOpLessEqual, 300, false, false, 0, 0},
      {krtByte, krSqlOpGreater, -5, true, false, 0, 0},
      {krtInt32, krSqlOpGreaterEqual, -3000000000LL, true, false, 0, 0},
      {krtWord32, krSqlOpLess, 5000000000LL, true, false, 0, 0},
      // No key satisfies it.
      {krtByte, krSqlOpEqual, 300, true, true, 0, 0},
      {krtInt8, krSqlOpEqual, 200, true, true, 0, 0},
      {krtByte, krSqlOpGreater, 300, true, true, 0, 0},
      {krtByte, krSqlOpLess, -1, false, true, 0, 0},
      {krtInt16, krSqlOpEqual, -40000, true, true, 0, 0},
      // Inside the type, or a type not looked at: unchanged.
      {krtByte, krSqlOpLess, 200, true, false, 0, 1},
      {krtInt64, krSqlOpEqual, 5000000000LL, true, false, 1, 1},
  };
  for (const TCase& c : cases) {
    TkrSqlRangeEnds e = krSqlRangeEnds(c.op, 0, c.ascending, 1);
    // Both arrays start with the same value because an equality takes its low end from one and its
    // high end from the other.
    TkrSqlVariantArray low{rtl::Variant(static_cast<long long>(c.value))};
    TkrSqlVariantArray high = low;
    const bool fits = krSqlFitIntegerBounds(e, {c.type}, {c.ascending}, low, high);
    const std::string what = std::string(gkrSqlRelOpNames[c.op]) + " " + std::to_string(c.value);
    EXPECT_EQ(fits, !c.empty) << what;
    if (fits) {
      EXPECT_EQ(e.LowCount, c.lowCount) << what;
      EXPECT_EQ(e.HighCount, c.highCount) << what;
    }
  }
  // A leading key field that no key can hold empties the range.
  TkrSqlRangeEnds e = krSqlRangeEnds(krSqlOpLess, 0, true, 2);
  // The < applies to the second field, so the first must equal 300. A byte never does, and opening
  // an end would wrongly admit other leading values, so the whole range is empty.
  TkrSqlVariantArray low{rtl::Variant(300), rtl::Variant(1)};
  TkrSqlVariantArray high = low;
  EXPECT_FALSE(krSqlFitIntegerBounds(e, {krtByte, krtInt32}, {true, true}, low, high));
  // Fractions: the nearest whole number inside the bound, included; none on a leading field.
  struct TFraction {
    // The 2.5 beside an open end is not compared, since that end has count 0. For = 2.5 the low
    // end is raised to 3 and the high end lowered to 2.
    TkrSqlRelOp op;
    bool ascending;
    bool empty;
    double low, high;
  };
  for (const TFraction& c :
       {TFraction{krSqlOpLess, true, false, 2.5, 2}, TFraction{krSqlOpGreater, true, false, 3, 2.5},
        TFraction{krSqlOpLess, false, false, 2, 2.5},
        TFraction{krSqlOpGreaterEqual, false, false, 2.5, 3},
        TFraction{krSqlOpEqual, true, false, 3, 2}}) {
    TkrSqlRangeEnds f = krSqlRangeEnds(c.op, 0, c.ascending, 1);
    TkrSqlVariantArray lo{rtl::Variant(2.5)};
    TkrSqlVariantArray hi = lo;
    // Even = 2.5 is reported as fitting: its ends have crossed, low 3 above high 2, so the scan
    // finds nothing without a special case.
    ASSERT_TRUE(krSqlFitIntegerBounds(f, {krtInt32}, {c.ascending}, lo, hi));
    const std::string what = std::string(gkrSqlRelOpNames[c.op]) + (c.ascending ? " asc" : " desc");
    // The value has to be picked through the flags, as a scan would do; on a descending key < puts
    // its bound at the low end, so 2 is expected there and not at the high end.
    const rtl::Variant& lowValue = f.LowFromHighValues ? hi[0] : lo[0];
    const rtl::Variant& highValue = f.HighFromHighValues ? hi[0] : lo[0];
    if (f.LowCount == 1) {
      EXPECT_EQ(lowValue.AsDouble(), c.low) << what;
      EXPECT_TRUE(f.LowInclusive) << what;
    }
    if (f.HighCount == 1) {
      EXPECT_EQ(highValue.AsDouble(), c.high) << what;
      EXPECT_TRUE(f.HighInclusive) << what;
    }
  }
  // Here 2.5 stands on the leading field, which is matched by equality. Rounding it to 2 or 3
  // would admit keys that do not equal it, so the range is empty instead.
  TkrSqlRangeEnds lead = krSqlRangeEnds(krSqlOpLess, 0, true, 2);
  TkrSqlVariantArray fractionFirst{rtl::Variant(2.5), rtl::Variant(1)};
  TkrSqlVariantArray sameFirst = fractionFirst;
  EXPECT_FALSE(
      krSqlFitIntegerBounds(lead, {krtInt32, krtInt32}, {true, true}, fractionFirst, sameFirst));
}

// An IN segment counts as an equality, as each of its values is looked up as an exact match, and
// it closes the range without a second operator.
TEST(KeyRelation, CountsEqualitiesAndTellsClosedRanges) {
  TkrSqlKeyRelation in;
  in.AddSegment().Operator = krSqlOpIn;
  EXPECT_EQ(in.EqualSegmentCount(), 1);
  EXPECT_TRUE(in.EndsWithEquality());
  EXPECT_TRUE(in.IsClosedRange());

  TkrSqlKeyRelation r;
  r.AddSegment().Operator = krSqlOpEqual;
  // The reference stays in use while the relation is checked, so no further segment is added after
  // it; CurrentSegment must point at this same object, the last one added.
  TkrSqlKeySegment& s = r.AddSegment();
  EXPECT_EQ(r.CurrentSegment(), &s);
  EXPECT_EQ(s.SecondOperator, krSqlOpNone);
  EXPECT_EQ(s.Value, nullptr);
  s.Operator = krSqlOpGreater;
  EXPECT_EQ(r.EqualSegmentCount(), 1);
  EXPECT_FALSE(r.EndsWithEquality());
  EXPECT_FALSE(r.IsClosedRange());
  // A lower and an upper bound together close the range, though the segment still does not count
  // as an equality.
  r.GetSegment(1).SecondOperator = krSqlOpLess;
  EXPECT_TRUE(r.IsClosedRange());
  // With two segments the valid positions are 0 and 1, so these are the nearest ones outside on
  // either side.
  for (int32_t bad : {-1, 2}) {
    try {
      r.GetSegment(bad);
      ADD_FAILURE() << bad;
    } catch (const rtl::Exception& e) {
      EXPECT_EQ(e.Message(), "Index out of range");
    }
  }
}

TEST(RowRangeList, AnAssignedRelationHasOneOwner) {
  TkrSqlRowRangeList source(nullptr);
  auto range = std::make_unique<TkrSqlRowRange>(nullptr);
  range->KeyRelation = std::make_unique<TkrSqlKeyRelation>();
  // The address is kept before the range is moved into the list, so that the copy can be shown to
  // hold the very same relation and not a duplicate.
  TkrSqlKeyRelation* relation = range->KeyRelation.get();
  range->Preserved = true;
  source.Add(std::move(range));
  source.OuterJoin = true;

  TkrSqlRowRangeList copy(nullptr);
  copy.AssignFrom(source);
  ASSERT_EQ(copy.Count(), 1);
  EXPECT_EQ(copy.GetRange(0)->KeyRelation.get(), relation);
  EXPECT_TRUE(copy.GetRange(0)->Preserved);
  EXPECT_TRUE(copy.OuterJoin);
  // The source no longer frees it (the sanitizer build sees a second free).
  EXPECT_EQ(source.GetRange(0)->KeyRelation, nullptr);
  // A range whose relation has been taken over stays in the source list, so the search has to pass
  // over it and must not treat the missing relation as a match for a null factor.
  EXPECT_FALSE(source.HasRelationFrom(nullptr));
  EXPECT_ANY_THROW(copy.GetRange(1));
}

// A statement whose column references resolve to the fields of the test's tables, by the
// table's alias.
class TTableStatement : public TTestStatement {
  KR_SQL_NODE_CLASS(TTableStatement, TTestStatement)
 public:
  using TTestStatement::TTestStatement;
  // Not owned here; SetUp adds the fixture's proxies in the order in which ResolveColumn searches
  // them.
  std::vector<TkrSqlTableProxy*> tables;
  TkrSqlFieldProxy* ResolveColumn(TkrSqlContext&, uint8_t, const std::string& tableName,
                                  const std::string& fieldName, const std::string&, TkrSqlNode*,
                                  uint8_t, uint8_t&, bool) override {
    // The first table whose alias matches, ignoring case, supplies the field; an alias that no
    // table has gives null.
    for (TkrSqlTableProxy* t : tables)
      if (rtl::SameText(t->Alias(), tableName)) return t->FieldByName(fieldName);
    return nullptr;
  }
};

// Items 0 to 9 (ID indexed "ByID") and scans of one or more of its copies.
class RowRangeScanTest : public ProxyTest {
 protected:
  void SetUp() override {
    ProxyTest::SetUp();
    // Four tables with the same rows, so that a test can join up to four levels. Position and
    // alias go together: 0 is A, 1 is B, 2 is C and 3 is D, and conditions use the alias while
    // Ranged takes the position.
    for (const char* name : {"A", "B", "C", "D"}) {
      CreateItems(name);
      tables.push_back(OpenProxy(name));
      FillItems(*tables.back(), 10);
      statement->tables.push_back(tables.back().get());
    }
  }
  // The factors of a condition of one term, taken out of it.
  std::vector<TkrSqlCondFactor*> Factors(const std::string& text) {
    // The parsed tree is kept in the fixture, because the nodes handed to ranges and factors are
    // used long after this call returns.
    parsed.push_back(krSqlParseSearchCondition(rtl::AnsiToWide(text), statement.get()));
    // Just the first term is read, so the text may join factors with AND but must not contain an
    // OR.
    auto* term = static_cast<TkrSqlCondExp*>(parsed.back().Node.get())->GetTerm(0);
    std::vector<TkrSqlCondFactor*> factors;
    // Taking out position 0 until none is left keeps the factors in their written order. After
    // release the term no longer frees them, so the caller gets bare pointers to look after.
    while (term->FactorCount() > 0)
      factors.push_back(term->RemoveFactor(term->GetFactor(0)).release());
    return factors;
  }

  // The returned node still belongs to the last entry of parsed; a caller that wants to own it
  // moves it out of there, as the IN list test does.
  TkrSqlSimpleExpression* Expr(const std::string& text) {
    parsed.push_back(krSqlParseExpression(rtl::AnsiToWide(text), statement.get()));
    return static_cast<TkrSqlSimpleExpression*>(parsed.back().Node.get());
  }
  // A relation on ByID of table t: op value [second secondValue].
  std::unique_ptr<TkrSqlRowRange> Ranged(int t, TkrSqlRelOp op, TkrSqlNode* value,
                                         TkrSqlRelOp second = 0,
                                         TkrSqlSimpleExpression* secondValue = nullptr) {
    auto range = std::make_unique<TkrSqlRowRange>(tables[static_cast<size_t>(t)].get());
    range->KeyRelation = std::make_unique<TkrSqlKeyRelation>();
    // Every relation built here names the fixture's own factor as its source, which lets Run watch
    // the mark that a scan sets on it.
    range->KeyRelation->SourceFactor = &factor;
    // A test that scans another index must change the index name and the segment's column
    // together, and the direction too if that index is descending.
    range->KeyRelation->IndexName = "ByID";
    TkrSqlKeySegment& s = range->KeyRelation->AddSegment();
    s.Operator = op;
    s.Value = value;
    s.AscendingIndex = true;
    s.Column = tables[static_cast<size_t>(t)]->FieldByName("ID");
    s.SecondOperator = second;
    s.SecondValue = secondValue;
    return range;
  }
  // The IDs of table 0 for each row the list produces.
  std::vector<int> Run(TkrSqlRowRangeList& list) {
    rows.clear();
    forced.clear();
    // The callback captures nothing, so it reaches the fixture through its second argument. The
    // first is the list's owner, hence the lists that are run are built with this fixture.
    // Returning true lets the scan go on to the next row.
    list.Run(context, nullptr, false, this, [](void* owner, void* self) {
      auto* test = static_cast<RowRangeScanTest*>(self);
      EXPECT_EQ(owner, test);
      rtl::Variant v;
      test->tables[0]->FieldByName("ID")->GetValue(nullptr, v);
      // IDs start at 0, so -1 can stand for a Null ID, which comes from an outer join whose level
      // for table 0 found no record.
      test->rows.push_back(v.IsNull() ? -1 : v.AsInteger());
      test->forced.push_back(test->factor.ForcedTruth());
      return true;
    });
    return rows;
  }

  // Declared before statement and parsed so that it is destroyed after them: their nodes refer to
  // these proxies.
  std::vector<rtl::Owned<TkrSqlTableProxy>> tables;
  rtl::Owned<TTableStatement> statement{rtl::Create<TTableStatement>(nullptr)};
  std::vector<TkrSqlParsedExpression> parsed;
  TkrSqlContext context{nullptr, 0};
  TkrSqlCondFactor factor{nullptr};
  std::vector<int> rows;
  std::vector<uint8_t> forced;  // the relation's factor's mark at each row
};

// The bounds go through the whole path from expression to index scan. For > 2.5 AND <= 4.9 the
// ends become 3 and 4, both included, and IDs 3 and 4 come out; for > -3000000000 AND < 3 the low
// end opens and 0, 1 and 2 remain.
TEST_F(RowRangeScanTest, KeyRangesFindTheRecordsTheirComparisonsHold) {
  struct TCase {
    TkrSqlRelOp op;
    const char* value;
    TkrSqlRelOp second;
    const char* secondValue;
    std::vector<int> ids;
  };
  const std::vector<int> all{0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
  const TCase cases[] = {
      {krSqlOpEqual, "4", 0, nullptr, {4}},
      {krSqlOpLess, "3", 0, nullptr, {0, 1, 2}},
      {krSqlOpGreaterEqual, "7", 0, nullptr, {7, 8, 9}},
      {krSqlOpGreater, "2", krSqlOpLessEqual, "5", {3, 4, 5}},
      {krSqlOpLess, "6", krSqlOpGreaterEqual, "4", {4, 5}},
      {krSqlOpEqual, "NULL", 0, nullptr, {}},
      // Fractions against an integer key: the whole numbers inside the bounds.
      {krSqlOpEqual, "2.5", 0, nullptr, {}},
      {krSqlOpLess, "2.5", 0, nullptr, {0, 1, 2}},
      {krSqlOpGreater, "2.5", krSqlOpLessEqual, "4.9", {3, 4}},
      {krSqlOpGreaterEqual, "7.5", 0, nullptr, {8, 9}},
      // Bounds beyond a 32-bit key: every record, or none.
      {krSqlOpLess, "3000000000", 0, nullptr, all},
      {krSqlOpGreater, "-3000000000", krSqlOpLess, "3", {0, 1, 2}},
      {krSqlOpEqual, "3000000000", 0, nullptr, {}},
      {krSqlOpGreater, "3000000000", 0, nullptr, {}},
  };
  for (const TCase& c : cases) {
    TkrSqlRowRangeList list(this);
    list.Add(
        Ranged(0, c.op, Expr(c.value), c.second, c.secondValue ? Expr(c.secondValue) : nullptr));
    EXPECT_EQ(Run(list), c.ids) << c.value;
    // A bound that opens an end, such as < 3000000000, still counts as a range, because the
    // relation drives the scan even when it yields every record.
    EXPECT_FALSE(list.GetRange(0)->Unranged);
    // An exact match answers its factor True while its records are read, and only then.
    for (uint8_t mark : forced) EXPECT_EQ(mark, c.op == krSqlOpEqual ? 2 : 0) << c.value;
    EXPECT_EQ(factor.ForcedTruth(), 0);
  }
}

TEST_F(RowRangeScanTest, InListsScanEachValueOnce) {
  auto* items = rtl::Create<TkrSqlSimpleExpressionList>(statement.get());
  rtl::Owned<TkrSqlSimpleExpressionList> owned(items);
  for (const char* v : {"7", "2", "2", "NULL", "300000000000", "7", "4.5"}) {
    Expr(v);
    // The node moves from parsed into the list, so each value has one owner and the entry left
    // behind is empty.
    items->Add(std::move(parsed.back().Node));
  }
  TkrSqlRowRangeList list(this);
  list.Add(Ranged(0, krSqlOpIn, items));
  // In the key's order, as a range over the index gives them, not in the list's.
  EXPECT_EQ(Run(list), (std::vector<int>{2, 7}));
  // Two records read for seven values: repeats are dropped before the lookup, and Null,
  // 300000000000 and 4.5 match no 32-bit key and read nothing.
  EXPECT_EQ(list.RowsExamined, 2);
}

TEST_F(RowRangeScanTest, ADescendingKeyReadsTheSameRangeInItsOwnOrder) {
  rtl::Owned<TkrServerDataDict> items = ItemsDictionary();
  auto* key = static_cast<TkrCompKeyDescriptor*>(
      items->IndicesDescriptor()->AddIndex("ByQtyDesc", 0, 2, "")->KeyDescriptor());
  // Field 2 is Qty, which FillItems sets so that its order follows the IDs; the expected lists
  // therefore run from high to low IDs.
  key->AddKeyField(2)->SetAscending(false);
  CreateTable("Desc", items.get());
  tables[0] = OpenProxy("Desc");
  FillItems(*tables[0], 10);
  struct TCase {
    TkrSqlRelOp op;
    const char* value;
    TkrSqlRelOp second;
    const char* secondValue;
    std::vector<int> ids;
  };
  const TCase cases[] = {
      {krSqlOpLess, "3", 0, nullptr, {2, 1, 0}},
      {krSqlOpLessEqual, "1", 0, nullptr, {1, 0}},
      {krSqlOpLess, "2.5", 0, nullptr, {2, 1, 0}},
      {krSqlOpGreater, "6.5", krSqlOpLess, "8.5", {8, 7}},
      {krSqlOpGreaterEqual, "7", 0, nullptr, {9, 8, 7}},
      {krSqlOpGreater, "6", krSqlOpLessEqual, "8", {8, 7}},
      {krSqlOpLess, "5", krSqlOpGreater, "2", {4, 3}},
      {krSqlOpEqual, "4", 0, nullptr, {4}},
      {krSqlOpLess, "3000000000", krSqlOpGreaterEqual, "8", {9, 8}},
      {krSqlOpGreater, "3000000000", 0, nullptr, {}},
  };
  for (const TCase& c : cases) {
    TkrSqlRowRangeList list(this);
    auto range =
        Ranged(0, c.op, Expr(c.value), c.second, c.secondValue ? Expr(c.secondValue) : nullptr);
    range->KeyRelation->IndexName = "ByQtyDesc";
    range->KeyRelation->GetSegment(0).Column = tables[0]->FieldByName("Qty");
    // The flag must agree with the index, since it decides which comparison bounds which end. For
    // > 6.5 AND < 8.5 the scan starts at 8 and ends at 7.
    range->KeyRelation->GetSegment(0).AscendingIndex = false;
    list.Add(std::move(range));
    EXPECT_EQ(Run(list), c.ids) << c.value;
  }
}

TEST_F(RowRangeScanTest, ATimeOfDayBoundOnADateKeyKeepsTheDaysInsideIt) {
  rtl::Owned<TkrServerDataDict> items = ItemsDictionary();
  items->FieldsDescriptor()->AddField("Day", "", krtDate, 0, 0, false);
  items->AddRecordDescriptor();
  auto* key = static_cast<TkrCompKeyDescriptor*>(
      items->IndicesDescriptor()->AddIndex("ByDay", 0, 2, "")->KeyDescriptor());
  // Field 3 is the Day field added above, after the three that the items already have.
  key->AddKeyField(3);
  CreateTable("Days", items.get());
  tables[0] = OpenProxy("Days");
  for (int i = 0; i < 5; ++i) {  // ID i on 2020-01-0(i + 1)
    tables[0]->InitRecord();
    tables[0]->FieldByName("ID")->SetValue(i, false, false);
    tables[0]->FieldByName("Day")->SetValue(
        rtl::Variant::FromDateTime(rtl::EncodeDate(2020, 1, 1 + i)), false, false);
    tables[0]->InsertRecord();
  }
  const char* noon = "TIMESTAMP '2020-01-02 12:00:00'";
  // A timestamp without a time part equals a date key exactly, so = finds ID 1 and < stops before
  // it, whereas the noon bound keeps that day for <.
  const char* midnight = "TIMESTAMP '2020-01-02 00:00:00'";
  struct TCase {
    TkrSqlRelOp op;
    const char* value;
    std::vector<int> ids;
  };
  // The day 2020-01-02 is before its noon: = finds nothing, < keeps it, > leaves it out.
  for (const TCase& c :
       {TCase{krSqlOpEqual, noon, {}}, TCase{krSqlOpLess, noon, {0, 1}},
        TCase{krSqlOpLessEqual, noon, {0, 1}}, TCase{krSqlOpGreater, noon, {2, 3, 4}},
        TCase{krSqlOpGreaterEqual, noon, {2, 3, 4}}, TCase{krSqlOpEqual, midnight, {1}},
        TCase{krSqlOpLess, midnight, {0}}}) {
    TkrSqlRowRangeList list(this);
    auto range = Ranged(0, c.op, Expr(c.value));
    range->KeyRelation->IndexName = "ByDay";
    range->KeyRelation->GetSegment(0).Column = tables[0]->FieldByName("Day");
    list.Add(std::move(range));
    EXPECT_EQ(Run(list), c.ids) << gkrSqlRelOpNames[c.op] << " " << c.value;
  }
}

TEST_F(RowRangeScanTest, APrefixScansTheKeysThatStartWithIt) {
  CreateItems("Names");
  rtl::Owned<TkrSqlTableProxy> names = OpenProxy("Names");
  // IDs follow the position in this list: 0 is abc, 1 is ab and 3 is aba. The scan returns them in
  // name order, so 'ab' gives 1, 3, 0, while xab merely contains the prefix and is left out.
  FillItems(*names, 6, {"abc", "ab", "b", "aba", "xab", "a"});
  tables[0] = std::move(names);
  for (auto [prefix, ids] :
       {std::pair<const char*, std::vector<int>>{"'ab'", {1, 3, 0}}, {"'abc'", {0}}, {"'q'", {}}}) {
    TkrSqlRowRangeList list(this);
    auto range = Ranged(0, krSqlOpPercent, Expr(prefix));
    range->KeyRelation->IndexName = "ByName";
    range->KeyRelation->GetSegment(0).Column = tables[0]->FieldByName("Name");
    range->KeyRelation->GetSegment(0).StringColumn = true;
    list.Add(std::move(range));
    EXPECT_EQ(Run(list), ids) << prefix;
  }
}

TEST_F(RowRangeScanTest, TheRangeListFindsRelationsByFactorAndByTheTablesTheirValuesUse) {
  TkrSqlRowRangeList list(this);
  list.Add(std::make_unique<TkrSqlRowRange>(tables[2].get()));
  // Table C is used in the second value alone, so the search has to look at both values of a
  // segment.
  list.Add(Ranged(0, krSqlOpGreater, Expr("5"), krSqlOpLess, Expr("C.ID + 1")));
  list.Add(Ranged(1, krSqlOpEqual, Expr("D.Qty")));
  EXPECT_EQ(list.DependentPosition(context, tables[2].get()), 1);
  EXPECT_EQ(list.DependentPosition(context, tables[3].get()), 2);
  // A is the scanned table and the key column of a range, but no value reads it, so nothing
  // depends on it.
  EXPECT_EQ(list.DependentPosition(context, tables[0].get()), -1);
  EXPECT_TRUE(list.HasRelationFrom(&factor));
  // Delete hands the range to the caller. The one that used C is gone, so C has no dependent left
  // although its own range is still in the list.
  std::unique_ptr<TkrSqlRowRange> taken = list.Delete(1);
  EXPECT_EQ(list.Count(), 2);
  EXPECT_EQ(list.DependentPosition(context, tables[2].get()), -1);
}

TEST_F(RowRangeScanTest, NestedLevelsJoinAndOuterJoinsKeepTheOuterRow) {
  TkrSqlRowRangeList cross(this);
  cross.Add(std::make_unique<TkrSqlRowRange>(tables[0].get()));
  cross.Add(std::make_unique<TkrSqlRowRange>(tables[1].get()));
  EXPECT_EQ(Run(cross).size(), 100u);
  // Records are counted at every level: 10 of the outer table plus 10 times 10 of the inner one.
  EXPECT_EQ(cross.RowsExamined, 110);
  EXPECT_TRUE(cross.GetRange(0)->Unranged);

  // Inner A.ID > 7 under each of B's rows; with OuterJoin an inner level that finds nothing
  // still gives its row, the inner table all Null.
  TkrSqlRowRangeList outer(this);
  // Position 0 is the innermost level and the last range added is the outermost. No A.ID exceeds
  // 100, and B.ID < 2 gives two outer rows, so two rows come out with A all Null.
  outer.Add(Ranged(0, krSqlOpGreater, Expr("100")));
  outer.Add(Ranged(1, krSqlOpLess, Expr("2")));
  outer.OuterJoin = true;
  EXPECT_EQ(Run(outer), (std::vector<int>{-1, -1}));
}

TEST_F(RowRangeScanTest, ALongJoinStopsAtTheDeadline) {
  TkrSqlRowRangeList join(this);
  for (int t = 0; t < 4; ++t) join.Add(std::make_unique<TkrSqlRowRange>(tables[t].get()));
  krTimeoutStart(1, true);
  // The wait lets the deadline pass before the first record is read, so the result does not depend
  // on the speed of the machine. Four tables of ten rows offer far more records than the scan may
  // read before its check.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  try {
    Run(join);
    ADD_FAILURE() << "no timeout";
  } catch (const EkrServerException& e) {
    EXPECT_EQ(e.ErrorCode(), 15461);
  }
  // Reset after the catch, so that the expired deadline is not left set for later scans.
  krTimeoutStart(0, true);
  // The check comes every 1,024 records.
  EXPECT_EQ(join.RowsExamined, 1024);
}

// The offer is always written from the column's side: 5 < A.ID becomes > 5, and NOT A.ID < 5
// becomes >= 5. The value may read another table, as in B.ID = A.Qty, but not the scanned one,
// whose record is not yet known when the range is built.
TEST_F(RowRangeScanTest, FactorsOfferTheirColumnOperatorAndValue) {
  struct TCase {
    const char* condition;
    bool offers;
    const char* column;
    TkrSqlRelOp op;
    const char* value;
    bool nullTest;
  };
  const TCase cases[] = {
      {"A.ID < 5", true, "ID", krSqlOpLess, "5", false},
      {"5 < A.ID", true, "ID", krSqlOpGreater, "5", false},
      {"B.ID = A.Qty", true, "Qty", krSqlOpEqual, "B.ID", false},
      {"NOT A.ID < 5", true, "ID", krSqlOpGreaterEqual, "5", false},
      {"NOT A.ID = 5", true, "ID", krSqlOpNotEqual, "5", false},
      {"A.ID IS NULL", true, "ID", krSqlOpEqual, "NULL", true},
      {"A.ID IS NOT NULL", true, "ID", krSqlOpNotEqual, "NULL", true},
      {"A.ID IN (1, 2)", true, "ID", krSqlOpIn, "1,  2", false},
      {"NOT A.ID IN (1, 2)", true, "ID", krSqlOpNotIn, "1,  2", false},
      {"A.Name LIKE 'ab%'", true, "Name", krSqlOpPercent, "'ab'", false},
      {"A.Name NOT LIKE 'ab%c'", true, "Name", krSqlOpPercent2, "'ab'", false},
      {"A.Name LIKE 'abc'", true, "Name", krSqlOpEqual, "'abc'", false},
      {"A.Name NOT LIKE 'abc'", true, "Name", krSqlOpNotEqual, "'abc'", false},
      // No offer.
      {"A.ID = A.Qty", false, "", 0, "", false},
      {"A.ID = A.Qty + 1", false, "", 0, "", false},
      {"A.ID NOT IN (1, 2)", false, "", 0, "", false},
      {"A.Name LIKE 'a_c%'", false, "", 0, "", false},
      {"A.Name LIKE '%b'", false, "", 0, "", false},
      {"A.Name LIKE '%'", false, "", 0, "", false},
      {"A.ID BETWEEN 1 AND 3", false, "", 0, "", false},
      {"A.ID + 1 < 5", false, "", 0, "", false},
      {"-A.ID < 5", false, "", 0, "", false},
      {"B.ID < 5", false, "", 0, "", false},
      {"'ab' % A.Name", false, "", 0, "", false},
  };
  for (const TCase& c : cases) {
    std::vector<TkrSqlCondFactor*> factors = Factors(c.condition);
    ASSERT_EQ(factors.size(), 1u) << c.condition;
    TkrSqlKeyOffer offer;
    const bool offers = krSqlFactorKeyOffer(context, *factors[0], tables[0].get(), offer);
    EXPECT_EQ(offers, c.offers) << c.condition;
    if (offers && c.offers) {
      EXPECT_EQ(offer.Column, tables[0]->FieldByName(c.column)) << c.condition;
      EXPECT_EQ(offer.Operator, c.op) << c.condition;
      // Trim removes just the outer blanks, so the two blanks inside the text of an IN list stay
      // in the expected value.
      EXPECT_EQ(rtl::Trim(rtl::WideToAnsi(offer.Value->GetSqlText())), c.value) << c.condition;
      EXPECT_EQ(offer.NullTest, c.nullTest) << c.condition;
    }
    // Factors released this factor from its term, so nothing else frees it.
    rtl::FreeAndNil(factors[0]);
  }
}

// The range has factors but no key relation, so the scan derives one. In A.Qty = 1 AND A.ID > 7
// just the ID bound forms a range, giving 8 and 9; the Qty comparison would reject records itself
// if it were not forced True.
TEST_F(RowRangeScanTest, ATableWithoutRelationTakesItsRangeFromItsFactors) {
  struct TCase {
    const char* condition;
    std::vector<int> ids;
    bool ranged;
  };
  const TCase cases[] = {
      {"A.ID >= 3 AND A.ID < 6", {3, 4, 5}, true},
      {"A.Qty = 1 AND A.ID > 7", {8, 9}, true},
      {"A.ID = 4 AND A.ID < 9", {4}, true},
      // A bound a 32-bit key cannot hold leaves the factors to decide alone.
      {"A.ID < 3000000000", {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, false},
      {"A.ID = 3000000000", {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, false},
      {"A.Qty < 3", {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, false},
  };
  for (const TCase& c : cases) {
    std::vector<TkrSqlCondFactor*> factors = Factors(c.condition);
    // The factors pass every record: the rows show the range alone.
    for (TkrSqlCondFactor* f : factors) f->ForceTrue();
    auto range = std::make_unique<TkrSqlRowRange>(tables[0].get());
    range->SetFactorList(factors);
    TkrSqlRowRangeList list(this);
    list.Add(std::move(range));
    EXPECT_EQ(Run(list), c.ids) << c.condition;
    // Unranged tells a full scan from a range that happens to cover every record, which the IDs
    // alone could not show.
    EXPECT_EQ(list.GetRange(0)->Unranged, !c.ranged) << c.condition;
  }
}

}  // namespace
}  // namespace sqltest::binding
