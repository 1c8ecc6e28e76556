// The static record engine: slot geometry, the "KRDH" block layout, slot reuse, walks,
// record numbers, bad references, and records kept across commit and reopen.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "engine/dictionary/krsdFieldsDescriptor.h"
#include "engine/dictionary/krsdFilterEngineBase.h"
#include "engine/storage/krseRecordEngineStatic.h"
#include "engine/storage/krseStreamEngineSimple.h"
#include "engine/storage/krsrDataDictionary.h"
#include "engine/storage/krsrHeldBlocks.h"
#include "engine/storage/krsrTimeoutHandling.h"
#include "tests/engine/dictionary/DictionaryTestSupport.h"
#include "tests/engine/storage/krsrEngineTestFixtures.h"

namespace {

using namespace kr;
using namespace krtest;
using dicttest::FailureOf;

// Pins docs/formats/static-records.md.
TEST(StaticRecordGeometry, SlotsOfABlock) {
  struct Case {
    uint32_t usable, length;
    TkrStaticRecordGeometry expected;
  };
  const Case cases[] = {
      {4092, 100, {40, 5, 100, 92}},
      {4092, 1000, {4, 1, 1008, 60}},
      {4092, 4092 - 33, {1, 1, 4059, 33}},
  };
  for (const Case& c : cases) {
    TkrStaticRecordGeometry g;
    ASSERT_TRUE(krStaticRecordGeometry(c.usable, c.length, g)) << c.length;
    EXPECT_EQ(g.SlotsPerBlock, c.expected.SlotsPerBlock) << c.length;
    EXPECT_EQ(g.BitmapBytes, c.expected.BitmapBytes) << c.length;
    EXPECT_EQ(g.SlotSize, c.expected.SlotSize) << c.length;
    EXPECT_EQ(g.FirstSlotOffset, c.expected.FirstSlotOffset) << c.length;
  }
  TkrStaticRecordGeometry g;
  EXPECT_FALSE(krStaticRecordGeometry(4092, 4092 - 32, g));
}

// Passes records whose first byte after the null bitmap is even.
class TEvenFilter : public TkrBaseFilterEngine {
  RTL_CLASS_META(TEvenFilter, TkrBaseFilterEngine, TkrBaseFilterEngine::MetaClass)
 public:
  explicit TEvenFilter(const TkrBaseFilterDescriptor* d = nullptr, IkrFieldsSource* s = nullptr)
      : TkrBaseFilterEngine(d, s) {
    SetActive(true);
  }
  TkrBaseFilterDescriptor* CreateDescriptor() const override { return nullptr; }
  bool MatchRecord(const void* record) override {
    return static_cast<const uint8_t*>(record)[1] % 2 == 0;
  }
};

class StaticRecordEngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    krTimeoutStart(0, true);
    bm_ = rtl::MakeOwned<TkrBufferManager>(folder_.Path());
    dict_ = rtl::MakeOwned<TkrServerDataDict>();
    dict_->FieldsDescriptor()->AddField("Data", "", krtByteArray, 1000, 0, false);
    if (!dict_->RecordDescriptor()) dict_->AddRecordDescriptor();
    table_ = std::make_unique<TEngineTestTable>(*bm_, folder_.File("people.dat"), true);
    access_ = table_->Access.get();
    auto t = NewTransaction(*bm_);
    stream_ = TkrBaseStreamEngine::CreateForDictionary(*dict_, table_->Access.get(), t.get());
    dict_->SaveToStreamEngine(*stream_, t.get());
    engine_ = TkrBaseRecordEngine::CreateForDictionary(*dict_, Accesses(), t.get());
    t->Commit();
    length_ = engine_->RecordLength;
  }
  void TearDown() override {
    engine_.reset();
    stream_.reset();
    table_.reset();
  }
  TkrBlockAccesses Accesses() { return TkrBlockAccesses(&access_, 1); }
  void Reopen() {
    engine_.reset();
    stream_.reset();
    table_.reset();
    table_ = std::make_unique<TEngineTestTable>(*bm_, folder_.File("people.dat"), false);
    access_ = table_->Access.get();
    stream_ = TkrBaseStreamEngine::CreateForDescriptor(nullptr, table_->Access.get(), nullptr);
    dict_ = rtl::MakeOwned<TkrServerDataDict>();
    auto t = NewTransaction(*bm_);
    dict_->LoadFromStreamEngine(*stream_, t.get());
    TkrBaseStreamEngine::ApplyDictionary(*stream_, *dict_);
    engine_ = TkrBaseRecordEngine::CreateForDictionary(*dict_, Accesses(), nullptr);
  }
  std::vector<uint8_t> Record(uint8_t value) {
    std::vector<uint8_t> r(length_, 0);
    r[1] = value;
    r[length_ - 1] = static_cast<uint8_t>(value ^ 0xFF);
    return r;
  }
  TkrRefNr Add(TkrBaseTransaction* t, uint8_t value) {
    TkrRefNr ref = 0;
    engine_->RecordAdd(t, ref, Record(value).data());
    return ref;
  }
  // The values 1 to count, added and committed in one transaction.
  std::vector<TkrRefNr> AddCommitted(uint8_t count) {
    std::vector<TkrRefNr> refs;
    auto t = NewTransaction(*bm_);
    for (uint8_t v = 1; v <= count; ++v) refs.push_back(Add(t.get(), v));
    t->Commit();
    return refs;
  }
  uint8_t Value(TkrBaseTransaction* t, TkrRefNr ref) {
    std::vector<uint8_t> r(length_);
    engine_->RecordGet(t, r.data(), ref);
    EXPECT_EQ(r[length_ - 1], static_cast<uint8_t>(r[1] ^ 0xFF));
    return r[1];
  }
  // Values in storage order, forwards or backwards.
  std::vector<int> Walk(TkrBaseTransaction* t, bool backwards) {
    std::vector<int> values;
    std::vector<uint8_t> r(length_);
    TkrRefNr ref = 0;
    for (;;) {
      if (backwards)
        engine_->RecordGetPrior(t, ref, ref, r.data());
      else
        engine_->RecordGetNext(t, ref, ref, r.data());
      if (ref == 0) return values;
      values.push_back(r[1]);
    }
  }

  TTempFolder folder_;
  TEngineFormatScope format_;
  rtl::Owned<TkrBufferManager> bm_;
  rtl::Owned<TkrServerDataDict> dict_;
  std::unique_ptr<TEngineTestTable> table_;
  TkrBlockAccess* access_ = nullptr;
  rtl::Owned<TkrBaseStreamEngine> stream_;
  rtl::Owned<TkrBaseRecordEngine> engine_;
  uint16_t length_ = 0;
};

// Pins docs/formats/static-records.md.
TEST_F(StaticRecordEngineTest, DataBlockLayoutAndSlotReuse) {
  const auto& g = static_cast<TkrStaticRecordEngine&>(*engine_).Geometry();
  ASSERT_EQ(g.SlotsPerBlock, 4);
  auto t = NewTransaction(*bm_);
  const TkrRefNr first = Add(t.get(), 1);
  const uint32_t n = krRefNrBlock(first);
  EXPECT_EQ(first, krMakeRefNr(n, 1));
  EXPECT_EQ(Add(t.get(), 2), krMakeRefNr(n, 2));
  {
    TkrBlockGuard block;
    block.Data = bm_->AccessBlockEx(*table_->File, t.get(), n, false, block.Releaser);
    const uint8_t* b = block.Data;
    EXPECT_EQ(std::memcmp(b, "KRDH", 4), 0);
    EXPECT_EQ(GetDWord(b + 4), n);
    EXPECT_EQ(GetDWord(b + 16), 0u);   // next
    EXPECT_EQ(GetDWord(b + 20), 0u);   // prior
    EXPECT_EQ(GetDWord(b + 24), 0u);   // next block with a free slot
    EXPECT_EQ(b[28] | b[29] << 8, 3);  // first free slot
    EXPECT_EQ(b[30] | b[31] << 8, 2);  // used
    EXPECT_EQ(b[32], 0x03);
    EXPECT_EQ(b[g.FirstSlotOffset + 1], 1);
    EXPECT_EQ(b[g.FirstSlotOffset + g.SlotSize + 1], 2);
    EXPECT_EQ(GetDWord(b + g.FirstSlotOffset + 2 * g.SlotSize), 4u);
    EXPECT_EQ(GetDWord(b + g.FirstSlotOffset + 3 * g.SlotSize), 0u);
  }
  Add(t.get(), 3);
  Add(t.get(), 4);
  const TkrRefNr fifth = Add(t.get(), 5);  // block n is full: a new block
  const uint32_t m = krRefNrBlock(fifth);
  EXPECT_NE(m, n);
  // Deleting from the full block puts it first; the newest freed slot is reused first.
  engine_->RecordDelete(t.get(), krMakeRefNr(n, 1));
  engine_->RecordDelete(t.get(), krMakeRefNr(n, 3));
  EXPECT_EQ(Walk(t.get(), false), (std::vector<int>{2, 4, 5}));
  EXPECT_EQ(Walk(t.get(), true), (std::vector<int>{5, 4, 2}));
  TkrRefNr next = 0;
  engine_->RecordGetNext(t.get(), next, krMakeRefNr(n, 3), nullptr);  // from a deleted record
  EXPECT_EQ(next, krMakeRefNr(n, 4));
  EXPECT_EQ(Add(t.get(), 6), krMakeRefNr(n, 3));
  EXPECT_EQ(Add(t.get(), 7), krMakeRefNr(n, 1));
  EXPECT_EQ(Add(t.get(), 8), krMakeRefNr(m, 2));
  uint32_t count = 0;
  engine_->RecordCount(t.get(), count);
  EXPECT_EQ(count, 6u);
  std::vector<uint8_t> old(length_);
  engine_->RecordModify(t.get(), Record(9).data(), krMakeRefNr(n, 2), old.data());
  EXPECT_EQ(old[1], 2);
  EXPECT_EQ(Value(t.get(), krMakeRefNr(n, 2)), 9);
  t->Commit();
}

TEST_F(StaticRecordEngineTest, BadReferencesAndDeletedRecords) {
  auto t = NewTransaction(*bm_);
  const TkrRefNr ref = Add(t.get(), 1);
  const uint32_t n = krRefNrBlock(ref);
  engine_->RecordDelete(t.get(), ref);
  struct Case {
    TkrRefNr ref;
    int32_t code;
  };
  const Case cases[] = {
      {krMakeRefNr(n, 0), 15412},
      {krMakeRefNr(n, 5), 15412},
      {krMakeRefNr(0, 1), 15409},
      {krMakeRefNr(9999, 1), 15409},
      // Both wrong: the block number is named first; a bad slot before the block is read.
      {krMakeRefNr(9999, 0), 15409},
      {krMakeRefNr(1, 0), 15412},
      {ref, 8708},
      // Block 1 belongs to another owner: the table file format refuses it (8962) before
      // the record engine would see that it is no data block.
      {krMakeRefNr(1, 1), 8962},
  };
  std::vector<uint8_t> r(length_);
  for (const Case& c : cases) {
    EXPECT_EQ(FailureOf([&] { engine_->RecordGet(t.get(), r.data(), c.ref); }).code, c.code)
        << c.ref;
    EXPECT_EQ(FailureOf([&] { engine_->RecordDelete(t.get(), c.ref); }).code, c.code) << c.ref;
    EXPECT_EQ(FailureOf([&] { engine_->RecordModify(t.get(), r.data(), c.ref, nullptr); }).code,
              c.code)
        << c.ref;
  }
  uint32_t count = 1;
  engine_->RecordCount(t.get(), count);
  EXPECT_EQ(count, 0u);
  t->Rollback();
}

TEST_F(StaticRecordEngineTest, RecordNumbersThroughAFilterInBothOrders) {
  auto t = NewTransaction(*bm_);
  std::vector<TkrRefNr> refs;
  for (uint8_t v = 1; v <= 10; ++v) refs.push_back(Add(t.get(), v));
  engine_->RecordDelete(t.get(), refs[3]);  // value 4
  TEvenFilter filter;
  // Passing records in storage order: 2, 6, 8, 10.
  const std::vector<uint8_t> even = {2, 6, 8, 10};
  for (bool flip : {false, true}) {
    for (uint32_t i = 1; i <= even.size(); ++i) {
      TkrRefNr ref = 0;
      ASSERT_EQ(engine_->RecNoSet(t.get(), i, ref, &filter, flip), 0);
      EXPECT_EQ(Value(t.get(), ref), flip ? even[even.size() - i] : even[i - 1]);
      uint32_t recNo = 0;
      EXPECT_EQ(engine_->RecNoGet(t.get(), ref, recNo, &filter, flip), 0);
      EXPECT_EQ(recNo, i);
    }
    TkrRefNr ref = 1;
    EXPECT_EQ(engine_->RecNoSet(t.get(), 5, ref, &filter, flip), 8706);
    EXPECT_EQ(ref, 0u);
    uint32_t recNo = 0;
    EXPECT_EQ(engine_->RecNoGet(t.get(), refs[2], recNo, &filter, flip), 8709);
  }
  // Without a filter whole blocks are counted by their used count.
  TkrRefNr ref = 0;
  ASSERT_EQ(engine_->RecNoSet(t.get(), 7, ref, nullptr, false), 0);
  EXPECT_EQ(Value(t.get(), ref), 8);
  uint32_t recNo = 0;
  EXPECT_EQ(engine_->RecNoGet(t.get(), ref, recNo, nullptr, false), 0);
  EXPECT_EQ(recNo, 7u);
  // A callback that takes the second even record it sees.
  struct TTaker {
    int seen = 0;
    static bool Take(void* self, int32_t argument, uint8_t*, TkrRefNr) {
      return ++static_cast<TTaker*>(self)->seen == argument;
    }
  } taker;
  uint8_t* at = nullptr;
  engine_->RecordFindLast(t.get(), ref, at, TkrRecordCallback{&taker, &TTaker::Take}, 2, &filter);
  EXPECT_EQ(Value(t.get(), ref), 8);
  EXPECT_EQ(at, nullptr);
  std::vector<uint8_t> buffer(length_);
  at = buffer.data();
  taker.seen = 0;
  engine_->RecordFindFirst(t.get(), ref, at, TkrRecordCallback{&taker, &TTaker::Take}, 2, &filter);
  EXPECT_EQ(buffer[1], 6);
  t->Rollback();
}

// Inside a walk's scope a block read once is taken again without a read: every read still
// gives what a read outside the scope gives, after writes to the held block (its first
// version and writes in place), a nested level rolled back, a delete, a commit seen by a
// reader without transaction, and a record callback that changes the next record.
TEST_F(StaticRecordEngineTest, HeldBlocksReadWhatAReadGives) {
  const std::vector<TkrRefNr> r = AddCommitted(4);  // one block
  ASSERT_EQ(krRefNrBlock(r[0]), krRefNrBlock(r[3]));
  TkrHeldBlocks held;
  auto t = NewTransaction(*bm_);
  auto modify = [&](TkrRefNr ref, uint8_t v) {
    engine_->RecordModify(t.get(), Record(v).data(), ref, nullptr);
  };
  EXPECT_EQ(Value(t.get(), r[1]), 2);
  modify(r[1], 11);  // the block's first version
  EXPECT_EQ(Value(t.get(), r[1]), 11);
  modify(r[1], 21);  // written in place
  EXPECT_EQ(Value(t.get(), r[1]), 21);
  t->StartLevel();
  modify(r[2], 12);
  EXPECT_EQ(Value(t.get(), r[2]), 12);
  t->Rollback();  // the nested level only
  EXPECT_EQ(Value(t.get(), r[2]), 3);
  EXPECT_EQ(Value(t.get(), r[1]), 21);
  // A reader without transaction sees the committed bytes, before and after the commit.
  EXPECT_EQ(Value(nullptr, r[1]), 2);
  engine_->RecordDelete(t.get(), r[0]);
  EXPECT_EQ(FailureOf([&] { Value(t.get(), r[0]); }).code, krErrRecordDeleted);
  EXPECT_EQ(Walk(t.get(), false), (std::vector<int>{21, 3, 4}));
  EXPECT_EQ(Walk(t.get(), true), (std::vector<int>{4, 3, 21}));
  EXPECT_EQ(Value(nullptr, r[1]), 2);
  // A visit whose callback changes the next record: the next visit reads the change.
  std::vector<int> seen;
  struct TVisit {
    std::function<void(uint8_t*)> body;
  };
  TVisit visit{[&](uint8_t* record) {
    seen.push_back(record[1]);
    if (record[1] == 3) modify(r[3], 14);
  }};
  const TkrRecordCallback callback{&visit, [](void* object, int32_t, uint8_t* record, TkrRefNr) {
                                     static_cast<TVisit*>(object)->body(record);
                                     return true;
                                   }};
  for (const int i : {2, 3}) engine_->RecordVisit(t.get(), nullptr, r[i], callback, 0, nullptr);
  EXPECT_EQ(seen, (std::vector<int>{3, 14}));
  t->Commit();
  EXPECT_EQ(Value(nullptr, r[1]), 21);
  EXPECT_EQ(Walk(nullptr, false), (std::vector<int>{21, 3, 14}));
}

// Warming records ahead reads and changes nothing: references to no record or to blocks
// not in the cache are passed over (such a block stays out of it), a stage does not warm
// the block it warmed last again, a padlock held elsewhere makes it give up at once (and
// warm the block at the next step), and every read after it gives the stored record.
TEST_F(StaticRecordEngineTest, WarmingRecordsAheadChangesNothing) {
  const std::vector<TkrRefNr> r = AddCommitted(12);  // three blocks
  ASSERT_NE(krRefNrBlock(r[0]), krRefNrBlock(r[11]));
  TkrBaseFile& file = *access_->File;
  const uint32_t beyond = krRefNrBlock(r[11]) + 50;
  const uint64_t readBefore = bm_->BlocksRead.load();
  struct TCase {
    TkrRefNr ref;
    bool warmed;  // remembered as the stage's last block
  };
  const TCase cases[] = {
      {r[0], true},
      {r[5], true},
      {r[11], true},
      {krMakeRefNr(beyond, 1), true},  // a block the cache does not hold
      {krMakeRefNr(0, 1), false},
      {krMakeRefNr(krRefNrBlock(r[0]), 0), false},
      {krMakeRefNr(krRefNrBlock(r[0]), 60000), false},
  };
  for (const TCase& c : cases) {
    TkrRecordsAhead ahead;
    for (TkrRefNr& ref : ahead.Ahead) ref = c.ref;
    engine_->PrefetchRecords(ahead);
    for (const uint32_t block : ahead.Blocks)
      EXPECT_EQ(block, c.warmed ? krRefNrBlock(c.ref) : 0u) << std::hex << c.ref;
  }
  EXPECT_FALSE(bm_->IsCached(file, beyond));
  EXPECT_EQ(bm_->BlocksRead.load(), readBefore);
  // One call over blocks of other ranges of the block table, cached or not, between
  // cached ones: each is looked up on its own.
  TkrRecordsAhead mixed;
  const TkrRefNr mixedRefs[] = {r[0], krMakeRefNr(0x10000 + 7, 1), r[5], krMakeRefNr(0x300, 1),
                                r[11]};
  std::copy(std::begin(mixedRefs), std::end(mixedRefs), mixed.Ahead);
  engine_->PrefetchRecords(mixed);
  for (int32_t stage = 0; stage < TkrRecordsAhead::kStages; ++stage)
    EXPECT_EQ(mixed.Blocks[stage], krRefNrBlock(mixedRefs[stage])) << stage;
  EXPECT_FALSE(bm_->IsCached(file, 0x10000 + 7));
  EXPECT_EQ(bm_->BlocksRead.load(), readBefore);
  // A stage stays on the block it warmed while the next records lie in it.
  TkrRecordsAhead ahead;
  ahead.Blocks[0] = krRefNrBlock(r[0]);
  ahead.Ahead[0] = r[1];
  ahead.Ahead[1] = r[11];
  engine_->PrefetchRecords(ahead);
  EXPECT_EQ(ahead.Blocks[0], krRefNrBlock(r[0]));
  EXPECT_EQ(ahead.Blocks[1], krRefNrBlock(r[11]));
  // The padlock held by another thread: warming does not wait for it.
  std::atomic<bool> locked{false}, done{false};
  std::thread holder([&] {
    bm_->Padlock.Lock();
    locked = true;
    while (!done) std::this_thread::yield();
    bm_->Padlock.Unlock();
  });
  while (!locked) std::this_thread::yield();
  TkrRecordsAhead blocked;
  for (TkrRefNr& ref : blocked.Ahead) ref = r[4];
  engine_->PrefetchRecords(blocked);
  // Nothing was warmed, so nothing is remembered: the next step warms the block.
  for (const uint32_t block : blocked.Blocks) EXPECT_EQ(block, 0u);
  done = true;
  holder.join();
  engine_->PrefetchRecords(blocked);
  for (const uint32_t block : blocked.Blocks) EXPECT_EQ(block, krRefNrBlock(r[4]));
  for (uint8_t v = 1; v <= 12; ++v) EXPECT_EQ(Value(nullptr, r[v - 1]), v);
}

// A batch takes the slots one-by-one adds take, in the same order: freed slots along the
// free chain (a block leaving the chain when full), then new blocks; the blocks it leaves
// are byte for byte those of the adds one by one.
TEST_F(StaticRecordEngineTest, BatchAddMatchesAddsOneByOne) {
  std::vector<TkrRefNr> start;
  {
    auto t = NewTransaction(*bm_);
    for (uint8_t v = 1; v <= 12; ++v) start.push_back(Add(t.get(), v));  // three full blocks
    for (const int i : {0, 2, 9}) engine_->RecordDelete(t.get(), start[i]);
    t->Commit();
  }
  // The refs of 7 records added to that table, the records in storage order and the bytes
  // of every block they went to; rolled back.
  struct TOutcome {
    std::vector<TkrRefNr> refs;
    std::vector<int> walk;
    uint32_t count = 0;
    std::vector<std::vector<uint8_t>> blocks;
  };
  auto run = [&](bool batch) {
    TOutcome out;
    auto t = NewTransaction(*bm_);
    std::vector<std::vector<uint8_t>> records;
    for (uint8_t v = 101; v <= 107; ++v) records.push_back(Record(v));
    std::vector<const uint8_t*> images;
    for (const auto& r : records) images.push_back(r.data());
    out.refs.assign(images.size(), 0);
    if (batch)
      krRecordAddBatch(*engine_, t.get(), images, out.refs.data());
    else
      for (size_t i = 0; i < images.size(); ++i)
        engine_->RecordAdd(t.get(), out.refs[i], images[i]);
    out.walk = Walk(t.get(), false);
    engine_->RecordCount(t.get(), out.count);
    for (const TkrRefNr ref : out.refs) {
      TkrBlockGuard block;
      block.Data =
          bm_->AccessBlockEx(*table_->File, t.get(), krRefNrBlock(ref), false, block.Releaser);
      out.blocks.emplace_back(block.Data, block.Data + access_->UsableBytes());
      std::fill_n(out.blocks.back().begin() + krbhTransactionNumber, 8, 0);  // differs by run
    }
    t->Rollback();
    return out;
  };
  const TOutcome single = run(false), batch = run(true);
  // The free chain starts with the block freed last; full blocks leave it.
  const uint32_t first = krRefNrBlock(start[0]), third = krRefNrBlock(start[9]);
  ASSERT_EQ(single.refs.size(), 7u);
  EXPECT_EQ(single.refs[0], krMakeRefNr(third, 2));
  EXPECT_EQ(single.refs[1], krMakeRefNr(first, 3));
  EXPECT_EQ(single.refs[2], krMakeRefNr(first, 1));
  EXPECT_EQ(single.count, 16u);
  EXPECT_EQ(batch.refs, single.refs);
  EXPECT_EQ(batch.walk, single.walk);
  EXPECT_EQ(batch.count, single.count);
  EXPECT_EQ(batch.blocks, single.blocks);
  // An empty batch stores nothing.
  auto t = NewTransaction(*bm_);
  krRecordAddBatch(*engine_, t.get(), {}, nullptr);
  uint32_t count = 0;
  engine_->RecordCount(t.get(), count);
  EXPECT_EQ(count, 9u);
}

TEST_F(StaticRecordEngineTest, RecordsSurviveCommitAndReopenAndRollbackLeavesNothing) {
  {
    auto t = NewTransaction(*bm_);
    for (uint8_t v = 1; v <= 6; ++v) Add(t.get(), v);
    t->Commit();
  }
  {
    auto t = NewTransaction(*bm_);
    Add(t.get(), 50);
    engine_->RecordDelete(t.get(), krMakeRefNr(krRefNrBlock(Add(t.get(), 51)), 1));
    t->Rollback();
  }
  Reopen();
  auto r = NewTransaction(*bm_);
  EXPECT_EQ(Walk(r.get(), false), (std::vector<int>{1, 2, 3, 4, 5, 6}));
  uint32_t count = 0;
  engine_->RecordCount(r.get(), count);
  EXPECT_EQ(count, 6u);
}

// A record of usable - 33 bytes or less fits one slot; a longer one needs a larger block
// size. Record lengths are multiples of 4: the cases are the last one that fits and the
// next.
TEST(StaticRecordValidation, BlockSizeGrowsWithTheRecord) {
  TEngineFormatScope format;
  // A dictionary whose record length is exactly length.
  auto dictionaryOf = [](int32_t length) {
    for (int32_t size = length - 16; size <= length; ++size) {
      auto d = rtl::MakeOwned<TkrServerDataDict>();
      d->FieldsDescriptor()->AddField("Data", "", krtByteArray, size, 0, false);
      if (d->FieldsDescriptor()->GetRecordLength() != length) continue;
      if (!d->RecordDescriptor()) d->AddRecordDescriptor();
      d->FilesDescriptor()->File(0)->SetBlockSize(0);
      return d;
    }
    ADD_FAILURE() << "no field size gives " << length;
    return rtl::Owned<TkrServerDataDict>();
  };
  const int32_t trailer = static_cast<int32_t>(
      TkrBaseFileHeaderAccessFactory::TrailerSizeForSignature(kEngineTestSignature));
  struct Case {
    int32_t recordLength;
    int32_t blockSize;  // -1: refused
  };
  const int32_t fits = (4096 - trailer - 33) & ~3, fitsLargest = (65536 - trailer - 33) & ~3;
  const Case cases[] = {{fits, 0}, {fits + 4, 1}, {fitsLargest, 4}, {fitsLargest + 4, -1}};
  for (const Case& c : cases) {
    auto d = dictionaryOf(c.recordLength);
    ASSERT_TRUE(d);
    const auto failure = FailureOf([&] { TkrStaticRecordEngine::ValidateDescriptor(*d); });
    if (c.blockSize < 0) {
      EXPECT_EQ(failure.code, 15495) << c.recordLength;
      EXPECT_EQ(failure.message.find("Maximum record size has been exceeded") == std::string::npos,
                false);
    } else {
      EXPECT_EQ(failure.code, 0) << c.recordLength;
      EXPECT_EQ(d->FilesDescriptor()->File(0)->BlockSize(), c.blockSize) << c.recordLength;
    }
  }
}

}  // namespace
