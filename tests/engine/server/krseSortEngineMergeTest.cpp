// The merge sort engine made as the server makes it (the installed sort engine class) on a
// server database: its rows must come out as a stable sort of what was put, whether they
// fit in the memory buffer or go through runs and merges.
#include "engine/server/krseSortEngineMerge.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <numeric>
#include <string>
#include <vector>

#include "tests/engine/server/krsrCursorTestFixture.h"

namespace krtest {
namespace {

constexpr int32_t kKey = 0;
constexpr int32_t kSeq = 1;
constexpr int32_t kPad = 2;
constexpr int32_t kPadLength = 1000;

// Wide rows (about 1 KB), so that the buffer holds about a thousand of them.
rtl::Owned<TkrServerDataDict> RowsDictionary() {
  auto rows = rtl::MakeOwned<TkrServerDataDict>();
  TkrFieldsDescriptor* fields = rows->FieldsDescriptor();
  fields->AddField("Key", "", krtInt32, 0, 0, false);
  fields->AddField("Seq", "", krtInt32, 0, 0, true);
  fields->AddField("Pad", "", krtNullString, kPadLength, 0, false);
  rows->AddRecordDescriptor();
  return rows;
}

enum class TKeys { Few, Rising, Falling, Equal };

int32_t KeyOf(TKeys keys, int32_t i, int32_t n) {
  switch (keys) {
    case TKeys::Few:
      return static_cast<int32_t>((static_cast<uint32_t>(i) * 2654435761u) >> 29);
    case TKeys::Rising:
      return i;
    case TKeys::Falling:
      return n - i;
    case TKeys::Equal:
      return 42;
  }
  return 0;
}

class MergeSortTest : public CursorTest {
 protected:
  void SetUp() override {
    CursorTest::SetUp();
    rows = RowsDictionary();
    order = rtl::MakeOwned<TkrServerDataDict>();
    order->Assign(rows.get());
  }

  // An engine of the installed class ordering the rows by Key.
  rtl::Owned<TkrBaseSortEngine> MakeEngine(bool ascending) {
    TkrIndexDescriptor* index =
        order->EnsureIndicesDescriptor()->AddIndex("Order" + std::to_string(++indices), 0, 2, "");
    static_cast<TkrCompKeyDescriptor*>(index->KeyDescriptor())
        ->AddKeyField(kKey)
        ->SetAscending(ascending);
    EXPECT_NE(gkrSortEngineClass, nullptr);
    return rtl::Owned<TkrBaseSortEngine>(gkrSortEngineClass->create(db, index, *rows));
  }

  std::vector<uint8_t> Row(int32_t key, int32_t seq) const {
    const TkrFieldsDescriptor& fields = *rows->FieldsDescriptor();
    std::vector<uint8_t> row(static_cast<size_t>(fields.GetRecordLength()));
    fields.InitRecord(row.data());
    fields.SetFieldData(kKey, row.data(), &key);
    fields.SetFieldData(kSeq, row.data(), &seq);
    // The padding differs per row, so that a row mixed up with another shows. The field's
    // value is copied whole: the text is zero-filled to the field's length.
    std::string pad = "row " + std::to_string(seq) + " ";
    while (pad.size() < kPadLength - 10) pad += std::to_string(seq % 97);
    pad.resize(static_cast<size_t>(fields.Field(kPad)->fdLength()), '\0');
    fields.SetFieldData(kPad, row.data(), pad.data());
    return row;
  }
  int32_t SeqOf(const uint8_t* row) const {
    int32_t seq = -1;
    bool isNull = false;
    rows->FieldsDescriptor()->GetFieldData(kSeq, row, isNull, &seq);
    return seq;
  }

  // Puts n rows with the given keys; answers them in the order a stable sort gives.
  std::vector<std::vector<uint8_t>> PutRows(TkrBaseSortEngine& engine, int32_t n, TKeys keys,
                                            bool ascending) {
    std::vector<std::vector<uint8_t>> put;
    std::vector<int32_t> keyOf;
    for (int32_t i = 0; i < n; ++i) {
      keyOf.push_back(KeyOf(keys, i, n));
      put.push_back(Row(keyOf.back(), i));
      EXPECT_EQ(engine.Put(put.back().data()), 0) << LastErrorText();
    }
    std::vector<int32_t> expected(static_cast<size_t>(n));
    std::iota(expected.begin(), expected.end(), 0);
    std::stable_sort(expected.begin(), expected.end(), [&](int32_t a, int32_t b) {
      return ascending ? keyOf[a] < keyOf[b] : keyOf[a] > keyOf[b];
    });
    std::vector<std::vector<uint8_t>> sorted;
    for (int32_t i : expected) sorted.push_back(put[static_cast<size_t>(i)]);
    return sorted;
  }

  rtl::Owned<TkrServerDataDict> rows, order;
  int32_t indices = 0;
};

// The installed sort engine class is the merge sort.
TEST_F(MergeSortTest, IsTheServersSortEngineClass) {
  EXPECT_EQ(gkrSortEngineClass, TkrMergeSortEngine::StaticClassInfo());
}

// Get delivers a stable sort of the rows put, byte for byte, in memory and through runs
// (one run, a few, and enough to need merges before the last), then 8706 on every call.
TEST_F(MergeSortTest, GetDeliversAStableSort) {
  struct TCase {
    const char* name;
    int32_t capacities;  // n = capacities * capacity + extra
    int32_t extra;
    TKeys keys;
    bool ascending;
    size_t runs;  // runs written when the last row is put
  };
  const TCase cases[] = {
      {"empty", 0, 0, TKeys::Few, true, 0},
      {"one row", 0, 1, TKeys::Few, true, 0},
      {"below the buffer", 0, 500, TKeys::Few, true, 0},
      {"a full buffer", 1, -1, TKeys::Falling, true, 0},
      {"exactly the buffer", 1, 0, TKeys::Few, false, 0},
      {"one over the buffer", 1, 1, TKeys::Few, true, 1},
      {"three runs, rising keys descending", 3, 7, TKeys::Rising, false, 3},
      {"three runs, all keys equal", 3, 7, TKeys::Equal, true, 3},
      {"fourteen runs, few keys", 13, 5, TKeys::Few, true, 13},
      {"fourteen runs, falling keys descending", 13, 5, TKeys::Falling, false, 13},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    rtl::Owned<TkrBaseSortEngine> engine = MakeEngine(c.ascending);
    auto* merge = dynamic_cast<TkrMergeSortEngine*>(engine.get());
    ASSERT_NE(merge, nullptr);
    ASSERT_GT(merge->SlotCapacity(), 500u);
    const int32_t n = c.capacities * static_cast<int32_t>(merge->SlotCapacity()) + c.extra;
    const std::vector<std::vector<uint8_t>> expected = PutRows(*engine, n, c.keys, c.ascending);
    EXPECT_EQ(merge->RunCount(), c.runs);
    EXPECT_EQ(merge->TotalCount(), static_cast<uint32_t>(n));

    std::vector<uint8_t> row(expected.empty() ? 16 : expected[0].size());
    size_t got = 0;
    int32_t rc;
    while ((rc = engine->Get(row.data())) == 0) {
      ASSERT_LT(got, expected.size());
      ASSERT_EQ(row, expected[got]) << "row " << got << " is seq " << SeqOf(row.data())
                                    << ", expected " << SeqOf(expected[got].data());
      ++got;
    }
    EXPECT_EQ(rc, krErrEof) << LastErrorText();
    EXPECT_EQ(got, expected.size());
    EXPECT_EQ(engine->Get(row.data()), krErrEof);
    EXPECT_EQ(engine->Get(nullptr), krErrEof);
    // The runs went with the merge.
    EXPECT_EQ(merge->RunCount(), 0u);
  }
}

// Putting once reading has started is refused.
TEST_F(MergeSortTest, PutAfterReadingIsRefused) {
  rtl::Owned<TkrBaseSortEngine> engine = MakeEngine(true);
  const std::vector<uint8_t> row = Row(1, 1);
  ASSERT_EQ(engine->Put(row.data()), 0);
  std::vector<uint8_t> out(row.size());
  ASSERT_EQ(engine->Get(out.data()), 0);
  EXPECT_THROW(engine->Put(row.data()), rtl::Exception);
}

// A deadline that runs out while a full buffer is sorted fails that Put with 15461 and keeps
// every row: the same Put succeeds once there is time. One that runs out on the first read
// fails that read and every later one, never reading as an empty sort.
TEST_F(MergeSortTest, ADeadlineThatRunsOutFailsWithoutLosingRows) {
  rtl::Owned<TkrBaseSortEngine> engine = MakeEngine(true);
  const auto capacity =
      static_cast<int32_t>(dynamic_cast<TkrMergeSortEngine&>(*engine).SlotCapacity());
  std::vector<std::vector<uint8_t>> expected = PutRows(*engine, capacity, TKeys::Few, true);
  const std::vector<uint8_t> last = Row(-1, capacity);
  krTimeoutStart(5, true);
  EXPECT_EQ(engine->Put(last.data()), krErrTimeout);
  krTimeoutStart(0, true);
  ASSERT_EQ(engine->Put(last.data()), 0) << LastErrorText();
  expected.insert(expected.begin(), last);
  std::vector<uint8_t> row(last.size());
  for (const std::vector<uint8_t>& want : expected) {
    ASSERT_EQ(engine->Get(row.data()), 0) << LastErrorText();
    ASSERT_EQ(row, want) << "seq " << SeqOf(row.data());
  }
  EXPECT_EQ(engine->Get(row.data()), krErrEof);

  rtl::Owned<TkrBaseSortEngine> late = MakeEngine(true);
  PutRows(*late, 500, TKeys::Few, true);
  krTimeoutStart(5, true);
  EXPECT_EQ(late->Get(row.data()), krErrTimeout);
  krTimeoutStart(0, true);
  EXPECT_EQ(late->Get(row.data()), krErrTimeout);
  uint8_t* record = nullptr;
  EXPECT_FALSE(late->Iterate(
      record, nullptr, [](void*, void*, uint8_t*) { return 0; }, nullptr));
}

// What the iteration callbacks saw.
struct TWalk {
  explicit TWalk(const TkrFieldsDescriptor* f) : fields(f) {}
  const TkrFieldsDescriptor* fields;
  std::vector<std::pair<int32_t, int32_t>> rows;  // key, seq
  std::vector<bool> newKeys;
  bool newKey = false;
  size_t stopAt = 0;  // the row (from 1) at which the callback answers 1; 0: never
};

int32_t Collect(void* userData, void* argument, uint8_t* record) {
  auto* walk = static_cast<TWalk*>(userData);
  EXPECT_EQ(argument, &walk->newKeys);
  int32_t key = 0, seq = 0;
  bool isNull = false;
  walk->fields->GetFieldData(kKey, record, isNull, &key);
  walk->fields->GetFieldData(kSeq, record, isNull, &seq);
  walk->rows.emplace_back(key, seq);
  walk->newKeys.push_back(walk->newKey);
  return walk->stopAt != 0 && walk->rows.size() == walk->stopAt ? 1 : 0;
}

std::vector<std::pair<int32_t, int32_t>> KeysAndSeqs(
    const TkrFieldsDescriptor& fields, const std::vector<std::vector<uint8_t>>& rows) {
  std::vector<std::pair<int32_t, int32_t>> out;
  for (const std::vector<uint8_t>& row : rows) {
    int32_t key = 0, seq = 0;
    bool isNull = false;
    fields.GetFieldData(kKey, row.data(), isNull, &key);
    fields.GetFieldData(kSeq, row.data(), isNull, &seq);
    out.emplace_back(key, seq);
  }
  return out;
}

// Iterate hands out one key group per call and IterateKeyGroups everything with the new-key
// flags, from memory and after a merge; the rows are the stable sort's, into the caller's
// buffer or as the engine's own copy.
TEST_F(MergeSortTest, IterationsDeliverKeyGroups) {
  for (const int32_t capacities : {0, 3}) {
    for (const bool ownBuffer : {false, true}) {
      SCOPED_TRACE(std::to_string(capacities) + " buffers, own buffer " +
                   std::to_string(ownBuffer));
      rtl::Owned<TkrBaseSortEngine> groups = MakeEngine(true);
      rtl::Owned<TkrBaseSortEngine> all = MakeEngine(true);
      const int32_t n =
          capacities *
              static_cast<int32_t>(dynamic_cast<TkrMergeSortEngine&>(*groups).SlotCapacity()) +
          300;
      const auto expected =
          KeysAndSeqs(*rows->FieldsDescriptor(), PutRows(*groups, n, TKeys::Few, true));
      PutRows(*all, n, TKeys::Few, true);
      std::vector<uint8_t> buffer(static_cast<size_t>(rows->FieldsDescriptor()->GetRecordLength()));

      TWalk walk(rows->FieldsDescriptor());
      int32_t calls = 0;
      for (;;) {
        uint8_t* record = ownBuffer ? buffer.data() : nullptr;
        const size_t before = walk.rows.size();
        if (!groups->Iterate(record, &walk.newKeys, Collect, &walk)) break;
        ASSERT_LT(++calls, 100);
        // One key group: every row of the call has the key of its first row, and the
        // next call starts with another key.
        for (size_t i = before; i < walk.rows.size(); ++i)
          ASSERT_EQ(walk.rows[i].first, walk.rows[before].first);
        if (before > 0) {
          EXPECT_NE(walk.rows[before].first, walk.rows[before - 1].first);
        }
        if (ownBuffer) {
          EXPECT_EQ(record, buffer.data());
        }
      }
      EXPECT_EQ(calls, 8);  // the keys 0 to 7
      EXPECT_EQ(walk.rows, expected);

      TWalk flagged(rows->FieldsDescriptor());
      uint8_t* record = ownBuffer ? buffer.data() : nullptr;
      // The flag is written through the pointer before each callback.
      EXPECT_TRUE(
          all->IterateKeyGroups(record, &flagged.newKey, &flagged.newKeys, Collect, &flagged));
      EXPECT_EQ(flagged.rows, expected);
      ASSERT_EQ(flagged.newKeys.size(), expected.size());
      for (size_t i = 0; i < expected.size(); ++i)
        ASSERT_EQ(flagged.newKeys[i], i == 0 || expected[i].first != expected[i - 1].first) << i;
      // Nothing is left.
      EXPECT_FALSE(all->IterateKeyGroups(record, nullptr, &flagged.newKeys, Collect, &flagged));
    }
  }
}

// A callback that answers 1 stops the walk with False; the rows after it stay.
TEST_F(MergeSortTest, CallbackStopsTheWalk) {
  rtl::Owned<TkrBaseSortEngine> engine = MakeEngine(false);
  const auto expected =
      KeysAndSeqs(*rows->FieldsDescriptor(), PutRows(*engine, 20, TKeys::Rising, false));
  TWalk walk(rows->FieldsDescriptor());
  walk.stopAt = 3;
  uint8_t* record = nullptr;
  EXPECT_FALSE(engine->IterateKeyGroups(record, nullptr, &walk.newKeys, Collect, &walk));
  ASSERT_EQ(walk.rows.size(), 3u);
  std::vector<uint8_t> row(static_cast<size_t>(rows->FieldsDescriptor()->GetRecordLength()));
  ASSERT_EQ(engine->Get(row.data()), 0);
  EXPECT_EQ(SeqOf(row.data()), expected[3].second);
}

// A table cursor's record sort rewrites a temporary table in the order a stable sort of its
// records gives, through runs when the table outgrows the buffer.
TEST_F(MergeSortTest, TableCursorSortsItsRecordsInPlace) {
  auto* server = static_cast<TkrServerDatabase*>(db);
  TkrServerTableCursor* table = nullptr;
  rtl::Owned<TkrBaseSortEngine> probe = MakeEngine(false);
  const int32_t n =
      3 * static_cast<int32_t>(dynamic_cast<TkrMergeSortEngine&>(*probe).SlotCapacity()) + 5;
  TkrIndexDescriptor* descending =
      order->IndicesDescriptor()->Index(order->IndicesDescriptor()->IndexCount() - 1);
  std::vector<std::vector<uint8_t>> expected;
  {
    TkrSimpleLockGuard inside(*session->ActivityLock());
    table = TkrServerTableCursor::CreateTemporary(server, rows.get(), 0);
    expected = PutRows(*MakeEngine(false), n, TKeys::Few, false);
    for (int32_t i = 0; i < n; ++i) {
      const std::vector<uint8_t> row = Row(KeyOf(TKeys::Few, i, n), i);
      ASSERT_EQ(table->InternalRecordInsert(0, 0, const_cast<uint8_t*>(row.data())), 0);
    }
    ASSERT_EQ(table->SortRecords(descending), 0) << LastErrorText();
  }
  std::vector<uint8_t> row(expected[0].size());
  ASSERT_EQ(table->SetToBegin(), 0);
  size_t got = 0;
  int32_t rc;
  while ((rc = table->RecordGetNext(0, row.data())) == 0) {
    ASSERT_LT(got, expected.size());
    ASSERT_EQ(row, expected[got]) << "row " << got << " is seq " << SeqOf(row.data());
    ++got;
  }
  EXPECT_EQ(rc, krErrEof);
  EXPECT_EQ(got, expected.size());
  table->Free();
}

// Records keep their BLOBs and counters when sorted: a BLOB number moves with its record.
TEST_F(MergeSortTest, SortedRecordsKeepTheirBlobs) {
  auto* server = static_cast<TkrServerDatabase*>(db);
  rtl::Owned<TkrServerDataDict> dictionary = OrdersDictionary(false);
  TkrServerTableCursor* table = nullptr;
  {
    TkrSimpleLockGuard inside(*session->ActivityLock());
    table = TkrServerTableCursor::CreateTemporary(server, dictionary.get(), 0);
  }
  for (const char* name : {"pear", "apple", "fig", "apple"}) {
    std::vector<uint8_t> record = Order(table, static_cast<int32_t>(std::strlen(name)), name);
    SetBlob(table, record.data(), NewBlob(table, std::string("notes on ") + name));
    ASSERT_EQ(table->RecordInsert(0, record.data()), 0) << LastErrorText();
  }
  TkrIndexDescriptor* byName = dictionary->EnsureIndicesDescriptor()->AddIndex("ByName", 0, 2, "");
  static_cast<TkrCompKeyDescriptor*>(byName->KeyDescriptor())->AddKeyField(kOrderName);
  {
    TkrSimpleLockGuard inside(*session->ActivityLock());
    ASSERT_EQ(table->SortRecords(byName), 0) << LastErrorText();
  }
  const std::vector<TOrder> sorted = All(table);
  EXPECT_EQ(sorted,
            (std::vector<TOrder>{{5, "apple", 2}, {5, "apple", 4}, {3, "fig", 3}, {4, "pear", 1}}));
  ASSERT_EQ(table->SetToBegin(), 0);
  std::vector<uint8_t> record = NewRecord(table);
  for (const TOrder& o : sorted) {
    ASSERT_EQ(table->RecordGetNext(0, record.data()), 0);
    EXPECT_EQ(ReadBlob(table, BlobOf(table, record.data())), "notes on " + o.name);
  }
  table->Free();
}

// A table whose index is keyed by record contents is not sorted in place: its keys would
// no longer match its records.
TEST_F(MergeSortTest, TableWithAContentIndexIsNotSorted) {
  CreateTable("Orders");
  TkrServerTableCursor* orders = Open("Orders");
  ASSERT_NE(orders, nullptr);
  for (int32_t id : {3, 1, 2}) {
    std::vector<uint8_t> record = Order(orders, id, "n" + std::to_string(id));
    ASSERT_EQ(orders->RecordInsert(0, record.data()), 0) << LastErrorText();
  }
  ASSERT_EQ(orders->SwitchToIndex("", 0, false), 0) << LastErrorText();
  auto byName = rtl::MakeOwned<TkrServerDataDict>();
  byName->Assign(orders->GetDictionary());
  TkrIndexDescriptor* index = byName->EnsureIndicesDescriptor()->AddIndex("ByName", 0, 2, "");
  static_cast<TkrCompKeyDescriptor*>(index->KeyDescriptor())->AddKeyField(kOrderName);
  {
    TkrSimpleLockGuard inside(*session->ActivityLock());
    EXPECT_EQ(orders->SortRecords(index), krErrNotApplicable);
  }
  ASSERT_EQ(orders->SwitchToIndex("ByID", -1, false), 0);
  EXPECT_EQ(Ids(orders), (std::vector<int32_t>{1, 2, 3}));
  orders->Free();
}

}  // namespace
}  // namespace krtest
