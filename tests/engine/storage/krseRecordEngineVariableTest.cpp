// The variable record engine: the stored layout, records growing out of their block and
// shrinking back, walks and record numbers, bad references, damaged stored records, and the
// engine a default dictionary names.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "engine/dictionary/krsdFieldsDescriptor.h"
#include "engine/dictionary/krsdFilterEngineBase.h"
#include "engine/storage/krseHeapEngineCached.h"
#include "engine/storage/krseRecordEngineVariable.h"
#include "engine/storage/krseStreamEngineSimple.h"
#include "engine/storage/krsrDataDictionary.h"
#include "engine/storage/krsrTimeoutHandling.h"
#include "platform/rtl/ByteCoding.h"
#include "tests/engine/dictionary/DictionaryTestSupport.h"
#include "tests/engine/storage/krsrEngineTestFixtures.h"

namespace {

using namespace kr;
using namespace krtest;
using dicttest::FailureOf;

// Passes records whose Id (the first field, at offset 0) is even.
class TEvenIdFilter : public TkrBaseFilterEngine {
  RTL_CLASS_META(TEvenIdFilter, TkrBaseFilterEngine, TkrBaseFilterEngine::MetaClass)
 public:
  explicit TEvenIdFilter(const TkrBaseFilterDescriptor* d = nullptr, IkrFieldsSource* s = nullptr)
      : TkrBaseFilterEngine(d, s) {
    SetActive(true);
  }
  TkrBaseFilterDescriptor* CreateDescriptor() const override { return nullptr; }
  // Works on the record in its memory layout, where Id starts at offset 0. In a stored item the
  // flags and bitmap bytes come before it, so this must not be handed raw item bytes.
  bool MatchRecord(const void* record) override {
    return GetDWord(static_cast<const uint8_t*>(record)) % 2 == 0;
  }
};

// A table whose record descriptor names the variable record engine. The default fields:
// Id Int32, Code ShortString 10, Name NullString 3000; smart compression unless told.
class VariableRecordEngineTest : public ::testing::Test {
 protected:
  using TFields = std::function<void(TkrFieldsDescriptor&)>;

  void SetUp() override { krTimeoutStart(0, true); }
  void TearDown() override { Close(); }

  // Builds the dictionary and then the table. A fields callback replaces the three default fields
  // altogether. Record() writes to fields 0, 1 and 2, so it can't be used with a callback that
  // adds fewer.
  void Open(bool smart = true, const TFields& fields = nullptr) {
    bm_ = rtl::MakeOwned<TkrBufferManager>(folder_.Path());
    dict_ = rtl::MakeOwned<TkrServerDataDict>();
    if (fields) {
      fields(*dict_->FieldsDescriptor());
    } else {
      dict_->FieldsDescriptor()->AddField("Id", "", krtInt32, 0, 0, false);
      dict_->FieldsDescriptor()->AddField("Code", "", krtShortString, 10, 0, false);
      dict_->FieldsDescriptor()->AddField("Name", "", krtNullString, 3000, 0, false);
    }
    auto* record = static_cast<TkrHeapRecordDescriptor*>(
        dict_->AddRecordDescriptor(TkrHeapRecordDescriptor::StaticClassInfo()));
    record->SetRecordEngineName("Variable");
    // With no compression descriptor the engine falls back to TkrNullRecordCompressionEngine,
    // which RecordsStoredAsTheyAre relies on.
    if (smart) record->AddRecordCompression();
    Create();
  }
  // The table from the dictionary as it is.
  void Create() {
    table_ = std::make_unique<TEngineTestTable>(*bm_, folder_.File("people.dat"), true);
    // A borrowed pointer into table_, so it has to be fetched again each time table_ is replaced.
    access_ = table_->Access.get();
    auto t = NewTransaction(*bm_);
    stream_ = TkrBaseStreamEngine::CreateForDictionary(*dict_, table_->Access.get(), t.get());
    // The dictionary is written into the table itself, which is what lets Reopen rebuild the
    // engine with no help from the old dict_. Saving it and creating the engine share one
    // transaction, so both are in place after the commit.
    dict_->SaveToStreamEngine(*stream_, t.get());
    engine_ = TkrBaseRecordEngine::CreateForDictionary(*dict_, Accesses(), t.get());
    t->Commit();
    // Helpers size their buffers from this. Reopen leaves it as it is, because the dictionary it
    // loads describes the same fields.
    length_ = engine_->RecordLength;
  }
  // The engines go before the table, since they were created on the block access that table_ owns.
  // The buffer manager stays, and Reopen goes on using it.
  void Close() {
    engine_.reset();
    stream_.reset();
    table_.reset();
  }
  // Opens the existing file and finds everything from its contents. The order is fixed: the stream
  // engine has to exist before the dictionary can be loaded through it, and the dictionary has to
  // be loaded before it can choose the record engine.
  void Reopen() {
    Close();
    table_ = std::make_unique<TEngineTestTable>(*bm_, folder_.File("people.dat"), false);
    access_ = table_->Access.get();
    // Created with a null descriptor because the dictionary is still unread at this point;
    // ApplyDictionary below brings the stream engine in line once it is known.
    stream_ = TkrBaseStreamEngine::CreateForDescriptor(nullptr, table_->Access.get(), nullptr);
    dict_ = rtl::MakeOwned<TkrServerDataDict>();
    auto t = NewTransaction(*bm_);
    dict_->LoadFromStreamEngine(*stream_, t.get());
    TkrBaseStreamEngine::ApplyDictionary(*stream_, *dict_);
    engine_ = TkrBaseRecordEngine::CreateForDictionary(*dict_, Accesses(), nullptr);
  }
  // A view of one element over the member access_, not over a temporary, so it stays valid after
  // this returns.
  TkrBlockAccesses Accesses() { return TkrBlockAccesses(&access_, 1); }
  // An unchecked cast. It holds because the dictionaries these tests build an engine from name
  // "Variable".
  TkrVariableRecordEngine& Engine() { return static_cast<TkrVariableRecordEngine&>(*engine_); }
  // Ends a transaction: the engine drops what it kept for it first.
  void Finish(rtl::Owned<TTestTransaction>& t, bool commit) {
    engine_->TransactionDone(t.get());
    if (commit)
      t->Commit();
    else
      t->Rollback();
    // Empties the caller's pointer, so a test that needs another transaction has to start a new
    // one.
    t.reset();
  }

  // A record of the default fields: Name holds nameLength bytes (null for -1).
  std::vector<uint8_t> Record(uint32_t id, int nameLength, const std::string& code = "ab") {
    const TkrFieldsDescriptor& fields = *dict_->FieldsDescriptor();
    // Starts from an all-null record; each field written below must also have its null mark
    // cleared, or its bytes would count for nothing.
    std::vector<uint8_t> r(length_);
    fields.InitRecord(r.data());
    PutDWord(r.data() + fields.Field(0)->fdOffset(), id);
    fields.SetFieldNull(0, r.data(), false);
    uint8_t* c = r.data() + fields.Field(1)->fdOffset();
    // A short string is a length byte followed by its characters. The Code field is declared with
    // 10, so code must not be longer than that.
    c[0] = static_cast<uint8_t>(code.size());
    std::memcpy(c + 1, code.data(), code.size());
    fields.SetFieldNull(1, r.data(), false);
    if (nameLength >= 0) {
      uint8_t* n = r.data() + fields.Field(2)->fdOffset();
      // The text depends on the id, so a mix-up of two records shows in a comparison. For id
      // 0x11223344, which leaves 22 when divided by 26, three bytes give "wxy". The terminator
      // isn't written here; it is the zero already in the buffer.
      for (int i = 0; i < nameLength; ++i) n[i] = static_cast<uint8_t>('a' + (id + i) % 26);
      fields.SetFieldNull(2, r.data(), false);
    }
    return r;
  }
  TkrRefNr Add(TkrBaseTransaction* t, const std::vector<uint8_t>& record) {
    TkrRefNr ref = 0;
    engine_->RecordAdd(t, ref, record.data());
    EXPECT_NE(ref, 0u);
    return ref;
  }
  std::vector<uint8_t> Get(TkrBaseTransaction* t, TkrRefNr ref) {
    // Filled with 0xCC so that bytes the engine fails to write show up. Comparing the result with
    // Record() therefore also checks the unused tails of the strings.
    std::vector<uint8_t> r(length_, 0xCC);
    engine_->RecordGet(t, r.data(), ref);
    return r;
  }
  // Ids in storage order, forwards or backwards.
  std::vector<uint32_t> Walk(TkrBaseTransaction* t, bool backwards) {
    std::vector<uint32_t> ids;
    std::vector<uint8_t> r(length_);
    // The reference is both the start and the result of each step. Zero as a start means from the
    // first record, or the last when going backwards, and zero as a result means the walk is over.
    TkrRefNr ref = 0;
    for (;;) {
      if (backwards)
        engine_->RecordGetPrior(t, ref, ref, r.data());
      else
        engine_->RecordGetNext(t, ref, ref, r.data());
      if (ref == 0) return ids;
      ids.push_back(GetDWord(r.data()));
    }
  }
  // Returns a copy because the guard gives the block back on return. Later changes to the block
  // don't show in it.
  std::vector<uint8_t> BlockBytes(TkrBaseTransaction* t, uint32_t n) {
    TkrBlockGuard block;
    block.Data = bm_->AccessBlockEx(*table_->File, t, n, false, block.Releaser);
    return std::vector<uint8_t>(block.Data, block.Data + access_->UsableBytes());
  }
  // The result points into the vector passed in, which must outlive its use. The section holds the
  // record count at 0, the first data block at 4, the last at 8 and the map block at 12.
  const uint8_t* Section(const std::vector<uint8_t>& header) {
    return header.data() + Engine().HeaderSectionOffset();
  }
  // The data blocks along the chain from the section's first block.
  std::vector<uint32_t> Chain(TkrBaseTransaction* t) {
    std::vector<uint32_t> blocks;
    const std::vector<uint8_t> header = BlockBytes(t, 0);
    uint32_t prior = 0;
    // Follows the next links at offset 16. The limit of 100 blocks makes a chain that runs in a
    // circle end in a failed test instead of a hang.
    for (uint32_t n = GetDWord(Section(header) + 4); n != 0 && blocks.size() < 100;) {
      const std::vector<uint8_t> b = BlockBytes(t, n);
      // Checks the back link at offset 20 against the block just left; the first block must hold 0
      // there.
      EXPECT_EQ(GetDWord(b.data() + 20), prior) << n;
      blocks.push_back(n);
      prior = n;
      n = GetDWord(b.data() + 16);
    }
    // The section's last block must be where the chain ended, or 0 when the chain is empty.
    EXPECT_EQ(GetDWord(Section(header) + 8), prior);
    return blocks;
  }
  // The stored item of a reference, as the block heap holds it.
  std::vector<uint8_t> Item(TkrBaseTransaction* t, TkrRefNr ref) {
    // A reference is a block number and a slot in that block. The bytes are returned as stored, so
    // for a moved record this is the forward item, not the body.
    std::vector<uint8_t> block = BlockBytes(t, krRefNrBlock(ref));
    uint16_t length = 0;
    const uint8_t* p =
        Engine().HeapEngine().BlockHeap->SegmentGet(block.data(), krRefNrSlot(ref), length);
    return std::vector<uint8_t>(p, p + length);
  }
  // Replaces the stored item of a reference with bytes.
  void Overwrite(TkrBaseTransaction* t, TkrRefNr ref, const std::vector<uint8_t>& bytes) {
    TkrBlockGuard block;
    uint16_t length = 0;
    TkrBaseHeapEngine& heap = Engine().HeapEngine();
    heap.ItemAccess(t, true, ref, length, block.Data, block.Releaser);
    // Resizing may place the segment elsewhere in the block, so the bytes go to the pointer it
    // returns. A null pointer means the block has no room for the new size.
    uint8_t* p = heap.BlockHeap->SegmentResize(block.Data, static_cast<uint16_t>(bytes.size()),
                                               krRefNrSlot(ref));
    ASSERT_NE(p, nullptr);
    std::memcpy(p, bytes.data(), bytes.size());
  }

  // Members are destroyed in reverse order, so the folder outlives the buffer manager and the
  // table that use files in it.
  TTempFolder folder_;
  TEngineFormatScope format_;
  rtl::Owned<TkrBufferManager> bm_;
  rtl::Owned<TkrServerDataDict> dict_;
  std::unique_ptr<TEngineTestTable> table_;
  // Owned by table_, and invalid from Close until the next table is made.
  TkrBlockAccess* access_ = nullptr;
  rtl::Owned<TkrBaseStreamEngine> stream_;
  rtl::Owned<TkrBaseRecordEngine> engine_;
  uint16_t length_ = 0;
};

// Pins docs/formats/variable-records.md.
TEST_F(VariableRecordEngineTest, StoredLayout) {
  Open();
  auto t = NewTransaction(*bm_);
  std::vector<uint8_t> allNull(length_);
  dict_->FieldsDescriptor()->InitRecord(allNull.data());
  // An image of one byte needs eight more to reach nine: seven zeros and then the count, 8. With
  // the flags byte the item is 10 bytes, so a forward item of 9 bytes fits in its place.
  const TkrRefNr empty = Add(t.get(), allNull);
  const TkrRefNr abc = Add(t.get(), Record(0x11223344, 3, "xy"));
  const uint32_t n = krRefNrBlock(empty);
  // Slots are numbered from 1, in the order the records were added.
  EXPECT_EQ(empty, krMakeRefNr(n, 1));
  EXPECT_EQ(abc, krMakeRefNr(n, 2));

  // Every field null: the bitmap byte alone, padded to 9 with the pad count last.
  EXPECT_EQ(Item(t.get(), empty), (std::vector<uint8_t>{0x08, 0x07, 0, 0, 0, 0, 0, 0, 0, 0x08}));
  // Id, a short string of two characters and a null string of three: 13 bytes of image.
  const std::vector<uint8_t> image = {0x00, 0x00, 0x44, 0x33, 0x22, 0x11, 2,
                                      'x',  'y',  'w',  'x',  'y',  0};
  // Flags 0 means neither padded nor moved: twelve bytes follow the flags, already more than nine.
  // The Id is little-endian, and each string takes its actual length, not the declared one.
  EXPECT_EQ(Item(t.get(), abc), image);

  const std::vector<uint8_t> header = BlockBytes(t.get(), 0);
  const uint8_t* section = Section(header);
  EXPECT_EQ(GetDWord(section + 0), 2u);  // records
  EXPECT_EQ(GetDWord(section + 4), n);   // first data block
  EXPECT_EQ(GetDWord(section + 8), n);   // last data block
  const uint32_t map = GetDWord(section + 12);
  EXPECT_NE(map, 0u);
  EXPECT_EQ(std::memcmp(BlockBytes(t.get(), map).data(), "KRHM", 4), 0);
  EXPECT_EQ(GetQWord(section + 16), 0u);
  const std::vector<uint8_t> block = BlockBytes(t.get(), n);
  EXPECT_EQ(std::memcmp(block.data(), "KRHD", 4), 0);
  EXPECT_EQ(GetDWord(block.data() + 4), n);
  EXPECT_EQ(GetDWord(block.data() + 16), 0u);  // next
  EXPECT_EQ(GetDWord(block.data() + 20), 0u);  // prior
  EXPECT_EQ(block[24] | block[25] << 8, 2);    // the block heap's live segments, from 28 on
  EXPECT_EQ(block[28] | block[29] << 8, 10);   // the first segment's length

  // A record that outgrows its block leaves a forward item: flags 4, the body's reference.
  for (uint32_t id = 1; id <= 3; ++id) Add(t.get(), Record(id, 1200));
  // The three records above take 1210 bytes each, 3630 in all. The grown record needs 2910, which
  // no longer fits beside them, so its body has to go to another block.
  Engine().RecordModify(t.get(), Record(0x11223344, 2900).data(), abc, nullptr);
  const std::vector<uint8_t> forward = Item(t.get(), abc);
  // One flags byte and the eight bytes of the body's reference.
  ASSERT_EQ(forward.size(), 9u);
  EXPECT_EQ(forward[0], 0x04);
  const uint64_t body = GetQWord(forward.data() + 1);
  EXPECT_NE(krRefNrBlock(body), n);
  const std::vector<uint8_t> moved = Item(t.get(), body);
  // Flag 1 marks a moved body. It is how the engine can tell a body from a record that lives at
  // its own reference.
  EXPECT_EQ(moved[0], 0x01);
  // Flags, bitmap, the Id's four bytes, Code as a length and two characters, and Name with its
  // terminator: 2910 bytes.
  EXPECT_EQ(moved.size(), 1u + 1 + 4 + 3 + 2901);
  // The body's block is a data block like the first and is linked in after it.
  EXPECT_EQ(Chain(t.get()), (std::vector<uint32_t>{n, krRefNrBlock(body)}));
  Finish(t, true);
}

// Pins docs/formats/variable-records.md: without compression a record is stored as it is,
// and one shorter than 9 bytes is padded.
TEST_F(VariableRecordEngineTest, RecordsStoredAsTheyAre) {
  Open(false, [](TkrFieldsDescriptor& f) { f.AddField("Id", "", krtInt32, 0, 0, false); });
  ASSERT_LT(length_, 9);
  EXPECT_EQ(Engine().CompressionEngine().ClassName(), "TkrNullRecordCompressionEngine");
  auto t = NewTransaction(*bm_);
  // The record is built by hand from zeros, which leaves no field marked null.
  std::vector<uint8_t> r(length_, 0);
  PutDWord(r.data(), 0xA1B2C3D4);
  const TkrRefNr ref = Add(t.get(), r);
  // Two flags together: 0x02 for a record stored as it is and 0x08 for a padded one.
  std::vector<uint8_t> expected = {0x0A};
  expected.insert(expected.end(), r.begin(), r.end());
  expected.resize(10, 0);
  // The count includes its own byte. A record of 5 bytes would be followed by three zeros and a 4,
  // which makes nine.
  expected.back() = static_cast<uint8_t>(9 - length_);
  EXPECT_EQ(Item(t.get(), ref), expected);
  EXPECT_EQ(Get(t.get(), ref), r);
  PutDWord(r.data(), 7);
  engine_->RecordModify(t.get(), r.data(), ref, nullptr);
  EXPECT_EQ(Get(t.get(), ref), r);
  Finish(t, true);
}

// Records grow and shrink across item sizes, out of their block and back, keep their
// references, and survive a commit and a reopen.
TEST_F(VariableRecordEngineTest, RecordsGrowAndShrinkInPlaceAndOutOfTheirBlock) {
  Open();
  auto t = NewTransaction(*bm_);
  std::vector<TkrRefNr> refs;
  for (uint32_t id = 1; id <= 3; ++id) refs.push_back(Add(t.get(), Record(id, 1200)));
  const uint32_t home = krRefNrBlock(refs[0]);
  ASSERT_EQ(krRefNrBlock(refs[2]), home);
  // Name lengths in turn for record 2: shrinking and growing within the block, past it
  // (moved), within the moved body, back home, and out again.
  const int sizes[] = {0, 40, -1, 1300, 2900, 2950, 100, 1500, 2999, 8};
  std::vector<uint8_t> old(length_);
  // The Name length that the next RecordModify must report as the old record; it starts with the
  // length used when the records were added.
  int before = 1200;
  for (int size : sizes) {
    const std::vector<uint8_t> r = Record(2, size);
    engine_->RecordModify(t.get(), r.data(), refs[1], old.data());
    EXPECT_EQ(old, Record(2, before)) << size;
    EXPECT_EQ(Get(t.get(), refs[1]), r) << size;
    const bool moved = Item(t.get(), refs[1])[0] == 0x04;
    // Records 1 and 3 take 2420 bytes of the home block. With 1500 characters record 2 needs 1510
    // more, 3930 in all, and still fits; with 2900 it needs 2910 and doesn't.
    EXPECT_EQ(moved, size >= 2900) << size;
    // A moved record's body is its block's only item: the block goes with the body.
    EXPECT_EQ(Chain(t.get()).size(), moved ? 2u : 1u) << size;
    // Record 2 keeps its place between 1 and 3 wherever its body lies, because the walk goes by
    // the forward item.
    EXPECT_EQ(Walk(t.get(), false), (std::vector<uint32_t>{1, 2, 3})) << size;
    before = size;
  }
  EXPECT_EQ(Get(t.get(), refs[0]), Record(1, 1200));
  EXPECT_EQ(Get(t.get(), refs[2]), Record(3, 1200));

  // Deleting a moved record deletes its body and its forward item.
  engine_->RecordModify(t.get(), Record(2, 2999).data(), refs[1], nullptr);
  ASSERT_EQ(Chain(t.get()).size(), 2u);
  engine_->RecordDelete(t.get(), refs[1]);
  EXPECT_EQ(Chain(t.get()), (std::vector<uint32_t>{home}));
  EXPECT_EQ(Walk(t.get(), true), (std::vector<uint32_t>{3, 1}));
  // 15493 is the code for a reference whose slot holds no live record.
  EXPECT_EQ(FailureOf([&] { Get(t.get(), refs[1]); }).code, 15493);
  refs[1] = Add(t.get(), Record(4, 2990));  // a new block: no room at home
  uint32_t count = 0;
  engine_->RecordCount(t.get(), count);
  EXPECT_EQ(count, 3u);
  Finish(t, true);

  Reopen();
  auto r = NewTransaction(*bm_);
  // Id 4 comes last although its reference replaced refs[1]: the walk follows the chain of blocks,
  // and its block was linked in after the home block.
  EXPECT_EQ(Walk(r.get(), false), (std::vector<uint32_t>{1, 3, 4}));
  EXPECT_EQ(Get(r.get(), refs[1]), Record(4, 2990));
  engine_->RecordCount(r.get(), count);
  EXPECT_EQ(count, 3u);
  // Deleting every record frees every data block.
  for (TkrRefNr ref : refs) engine_->RecordDelete(r.get(), ref);
  EXPECT_TRUE(Chain(r.get()).empty());
  EXPECT_TRUE(Walk(r.get(), false).empty());
  // Rolled back, so the deletions above are not kept in the file.
  Finish(r, false);
}

// A moved record is walked once, at the place of its forward item; record numbers and
// filters see it there in both orders.
TEST_F(VariableRecordEngineTest, WalksAndRecordNumbers) {
  Open();
  auto t = NewTransaction(*bm_);
  std::vector<TkrRefNr> refs;
  // Ten items of 610 bytes make 6100, more than one block holds, so the walks below have to cross
  // from block to block.
  for (uint32_t id = 1; id <= 10; ++id) refs.push_back(Add(t.get(), Record(id, 600)));
  engine_->RecordDelete(t.get(), refs[3]);                                   // id 4
  engine_->RecordModify(t.get(), Record(2, 2900).data(), refs[1], nullptr);  // moved
  ASSERT_EQ(Item(t.get(), refs[1])[0], 0x04);
  const std::vector<uint32_t> ids = Walk(t.get(), false);
  EXPECT_EQ(ids, (std::vector<uint32_t>{1, 2, 3, 5, 6, 7, 8, 9, 10}));
  EXPECT_EQ(Walk(t.get(), true), std::vector<uint32_t>(ids.rbegin(), ids.rend()));
  TkrRefNr next = 0;
  // The start only gives a position, so it need not be a live record. A null buffer asks for the
  // reference alone.
  engine_->RecordGetNext(t.get(), next, refs[3], nullptr);  // from a deleted record
  EXPECT_EQ(next, refs[4]);

  TEvenIdFilter filter;
  const std::vector<uint32_t> even = {2, 6, 8, 10};
  for (bool flip : {false, true}) {
    for (uint32_t i = 1; i <= even.size(); ++i) {
      TkrRefNr ref = 0;
      // Record numbers start at 1 and count just the records the filter passes. With flip they
      // count from the end, so number 1 is id 10 and number 4 is id 2.
      ASSERT_EQ(engine_->RecNoSet(t.get(), i, ref, &filter, flip), 0);
      const uint32_t id = flip ? even[even.size() - i] : even[i - 1];
      EXPECT_EQ(GetDWord(Get(t.get(), ref).data()), id);
      uint32_t recNo = 0;
      // RecNoGet must undo RecNoSet under the same filter and direction.
      EXPECT_EQ(engine_->RecNoGet(t.get(), ref, recNo, &filter, flip), 0);
      EXPECT_EQ(recNo, i);
    }
    // Starts as 1 so that the check below can see the failed call set it to 0.
    TkrRefNr ref = 1;
    EXPECT_EQ(engine_->RecNoSet(t.get(), 5, ref, &filter, flip), 8706);
    EXPECT_EQ(ref, 0u);
    uint32_t recNo = 0;
    // Id 3 is alive but odd. A record the filter rejects gives 8709, which differs from the 8706
    // for one that isn't there.
    EXPECT_EQ(engine_->RecNoGet(t.get(), refs[2], recNo, &filter, flip), 8709);
    EXPECT_EQ(engine_->RecNoGet(t.get(), refs[3], recNo, &filter, flip), 8706);  // deleted
  }
  uint32_t recNo = 0;
  EXPECT_EQ(engine_->RecNoGet(t.get(), refs[1], recNo, nullptr, false), 0);
  EXPECT_EQ(recNo, 2u);
  // Nine records are left and id 2 is the second, so from the end it is number 9 - 2 + 1 = 8.
  EXPECT_EQ(engine_->RecNoGet(t.get(), refs[1], recNo, nullptr, true), 0);
  EXPECT_EQ(recNo, 8u);
  TkrRefNr ref = 0;
  ASSERT_EQ(engine_->RecNoSet(t.get(), 9, ref, nullptr, false), 0);
  // The ninth record is id 10, at index 9, because id 4 was deleted.
  EXPECT_EQ(ref, refs[9]);

  // Find: the callback takes the second even record it sees.
  struct TTaker {
    int seen = 0;
    std::vector<uint8_t> last;
    // The callback is a plain function with the object passed as a pointer, and argument is the
    // number given to the find call. Returning true takes the record and ends the search.
    static bool Take(void* self, int32_t argument, uint8_t* record, TkrRefNr) {
      auto* taker = static_cast<TTaker*>(self);
      // Copies the first eight bytes, enough for the Id, so that the test doesn't keep the
      // engine's pointer after the call.
      taker->last.assign(record, record + 8);
      return ++taker->seen == argument;
    }
  } taker;
  uint8_t* at = nullptr;
  engine_->RecordFindLast(t.get(), ref, at, TkrRecordCallback{&taker, &TTaker::Take}, 2, &filter);
  // From the end the even ids are 10 and then 8, so the second is refs[7]. With no buffer given,
  // at stays null.
  EXPECT_EQ(ref, refs[7]);
  EXPECT_EQ(at, nullptr);
  std::vector<uint8_t> buffer(length_);
  at = buffer.data();
  taker.seen = 0;
  engine_->RecordFindFirst(t.get(), ref, at, TkrRecordCallback{&taker, &TTaker::Take}, 2, &filter);
  // Forwards the second even id is 6, because 4 was deleted. This time a buffer was given and
  // receives the whole record.
  EXPECT_EQ(ref, refs[5]);
  EXPECT_EQ(buffer, Record(6, 600));
  // Visit: the moved record through its own reference.
  taker.seen = 0;
  // The result is the callback's own answer. The call also sets at to null, though it pointed to
  // the buffer before.
  EXPECT_TRUE(engine_->RecordVisit(t.get(), &at, refs[1], TkrRecordCallback{&taker, &TTaker::Take},
                                   1, &filter));
  EXPECT_EQ(GetDWord(taker.last.data()), 2u);
  EXPECT_EQ(at, nullptr);
  taker.seen = 0;
  // Id 1 fails the filter, so the callback isn't called and the result is false.
  EXPECT_FALSE(engine_->RecordVisit(t.get(), nullptr, refs[0],
                                    TkrRecordCallback{&taker, &TTaker::Take}, 1, &filter));
  EXPECT_EQ(taker.seen, 0);
  Finish(t, false);
}

// Recovery reads records straight out of raw blocks: the moved body where it lies, not the
// forward item; records that do not decode are passed over.
TEST_F(VariableRecordEngineTest, RecoverBlockRecords) {
  Open();
  auto t = NewTransaction(*bm_);
  std::vector<TkrRefNr> refs;
  for (uint32_t id = 1; id <= 4; ++id) refs.push_back(Add(t.get(), Record(id, 800)));
  engine_->RecordModify(t.get(), Record(2, 2950).data(), refs[1], nullptr);
  Overwrite(t.get(), refs[2], {0x00, 0xFF, 1, 2, 3, 4, 5, 6, 7, 8, 9});  // id 3: damaged
  // Bytes 1 to 8 of the forward item are the body's reference.
  const uint64_t body = GetQWord(Item(t.get(), refs[1]).data() + 1);
  struct TCollector {
    std::vector<uint32_t> ids;
    uint32_t stopAt = 0;
    static bool Take(void* self, int32_t, uint8_t* record, TkrRefNr ref) {
      auto* c = static_cast<TCollector*>(self);
      // A recovered record comes with reference 0, so a callback can't use it to find the record
      // again.
      EXPECT_EQ(ref, 0u);
      c->ids.push_back(GetDWord(record));
      // True ends the recovery. The ids here start at 1, so a stopAt of 0 lets it run through the
      // block.
      return c->ids.back() == c->stopAt;
    }
  };
  auto recover = [&](uint32_t block, uint32_t stopAt, uint8_t* buffer, bool& stopped) {
    TCollector c;
    c.stopAt = stopAt;
    std::vector<uint8_t> image = BlockBytes(t.get(), block);
    uint8_t* at = buffer;
    stopped = engine_->RecoverBlockRecords(image.data(), block, at,
                                           TkrRecordCallback{&c, &TCollector::Take}, 0);
    EXPECT_EQ(at, buffer);
    return c.ids;
  };
  bool stopped = false;
  // Slot 2 holds a forward item and slot 3 the damaged record, so ids 1 and 4 are what this block
  // yields.
  EXPECT_EQ(recover(krRefNrBlock(refs[0]), 0, nullptr, stopped), (std::vector<uint32_t>{1, 4}));
  EXPECT_FALSE(stopped);
  std::vector<uint8_t> buffer(length_);
  // The body is found without its forward item. The callback stops at id 2, which leaves the
  // decoded record in the buffer.
  EXPECT_EQ(recover(krRefNrBlock(body), 2, buffer.data(), stopped), (std::vector<uint32_t>{2}));
  EXPECT_TRUE(stopped);
  EXPECT_EQ(buffer, Record(2, 2950));
  // Not a data block of the heap, or not the block asked for.
  EXPECT_TRUE(recover(0, 0, nullptr, stopped).empty());
  std::vector<uint8_t> image = BlockBytes(t.get(), krRefNrBlock(refs[0]));
  uint8_t* at = nullptr;
  TCollector c;
  // The image is a good data block, but the number given with it is one too high, so nothing is
  // read from it.
  EXPECT_FALSE(engine_->RecoverBlockRecords(image.data(), krRefNrBlock(refs[0]) + 1, at,
                                            TkrRecordCallback{&c, &TCollector::Take}, 0));
  EXPECT_TRUE(c.ids.empty());
  EXPECT_EQ(engine_->DataBlockOwnerID(), static_cast<uint32_t>(Engine().HeapEngine().BlockOwnerID));
  EXPECT_NE(engine_->DataBlockOwnerID(), 0u);
  Finish(t, false);
}

TEST_F(VariableRecordEngineTest, EmptyTableAndBadReferences) {
  Open();
  auto t = NewTransaction(*bm_);
  // Starts at a value other than 0, so that the check sees the call clear it.
  TkrRefNr ref = 5;
  engine_->RecordGetNext(t.get(), ref, 0, nullptr);
  EXPECT_EQ(ref, 0u);
  engine_->RecordGetPrior(t.get(), ref, 0, nullptr);
  EXPECT_EQ(ref, 0u);
  uint8_t* at = nullptr;
  engine_->RecordFindFirst(t.get(), ref, at, TkrRecordCallback{}, 0, nullptr);
  EXPECT_EQ(ref, 0u);
  EXPECT_EQ(engine_->RecNoSet(t.get(), 1, ref, nullptr, false), 8706);
  uint32_t count = 9;
  engine_->RecordCount(t.get(), count);
  EXPECT_EQ(count, 0u);
  // Iterating fails with 12289 even though the table has no records.
  EXPECT_EQ(FailureOf([&] { engine_->RecordIterateAll(t.get(), TkrIterateCallback{}); }).code,
            12289);

  const TkrRefNr live = Add(t.get(), Record(1, 10));
  const TkrRefNr gone = Add(t.get(), Record(2, 10));
  const TkrRefNr moved = Add(t.get(), Record(3, 10));
  // These fill the block so that growing the third record below moves its body out, which supplies
  // the reference for the last case.
  for (uint32_t id = 4; id <= 6; ++id) Add(t.get(), Record(id, 1200));
  engine_->RecordDelete(t.get(), gone);
  engine_->RecordModify(t.get(), Record(3, 2900).data(), moved, nullptr);
  const uint64_t body = GetQWord(Item(t.get(), moved).data() + 1);
  const uint32_t n = krRefNrBlock(live);
  // The temporary block copy lives until the end of this statement, so reading through the pointer
  // from Section is valid here but would not be on a later line.
  const uint32_t map = GetDWord(Section(BlockBytes(t.get(), 0)) + 12);
  struct TCase {
    const char* what;
    TkrRefNr ref;
    int32_t code;
  };
  // The codes follow the order of the checks on a reference: whether the block can be used at all,
  // whether it is a data block, whether the slot exists, whether it is live, and whether it is a
  // moved body. A body may be reached through its forward item but not by its own reference.
  const TCase cases[] = {
      {"block 0", krMakeRefNr(0, 1), 15409},
      {"past the file", krMakeRefNr(9999, 1), 15409},
      {"a map block", krMakeRefNr(map, 1), 15416},
      {"segment 0", krMakeRefNr(n, 0), 15492},
      {"segment past the directory", krMakeRefNr(n, 99), 15492},
      {"deleted", gone, 15493},
      {"a moved body", body, 15412},
  };
  std::vector<uint8_t> r(length_);
  for (const TCase& c : cases) {
    EXPECT_EQ(FailureOf([&] { engine_->RecordGet(t.get(), r.data(), c.ref); }).code, c.code)
        << c.what;
    EXPECT_EQ(FailureOf([&] { engine_->RecordModify(t.get(), r.data(), c.ref, nullptr); }).code,
              c.code)
        << c.what;
    EXPECT_EQ(FailureOf([&] { engine_->RecordDelete(t.get(), c.ref); }).code, c.code) << c.what;
    EXPECT_EQ(FailureOf([&] {
                engine_->RecordVisit(t.get(), nullptr, c.ref, TkrRecordCallback{}, 0, nullptr);
              }).code,
              c.code)
        << c.what;
  }
  EXPECT_EQ(Get(t.get(), moved), Record(3, 2900));
  engine_->RecordCount(t.get(), count);
  // Six records were added and one deleted. The refused deletions left the count alone, and a
  // moved record counts once, not again for its body.
  EXPECT_EQ(count, 5u);
  Finish(t, false);
}

// Stored items that do not decode are damaged records (8962), never a read or a write past
// the item or the record.
TEST_F(VariableRecordEngineTest, DamagedStoredRecords) {
  Open();
  // Images of Id 1, Code "ab", Name null (bitmap 0x04) and changes of them.
  struct TCase {
    const char* what;
    std::vector<uint8_t> item;  // a reference to the second record is appended when set
    bool forwardToOther = false;
  };
  // A sound image here is eight bytes after the flags: bitmap, four for the Id, three for Code.
  // Bitmap 0x04 marks Name as null and 0x02 marks Code. In the image cut in the Id, a pad count of
  // 6 leaves three of the nine bytes, the bitmap and half the Id.
  std::vector<TCase> cases = {
      {"short string length past the field", {0x00, 0x04, 1, 0, 0, 0, 200, 'a', 'b', 'c'}},
      {"null string without its terminator",
       {0x00, 0x02, 1, 0, 0, 0, 'a', 'b', 'c', 'd', 'e', 'f', 'g'}},
      {"image cut in the Id", {0x08, 0x00, 1, 0, 0, 0, 0, 0, 0, 6}},
      {"trailing bytes", {0x00, 0x04, 1, 0, 0, 0, 2, 'a', 'b', 0}},
      {"item too short", {0x00, 0x04, 1, 0}},
      {"pad count past the data", {0x08, 0x04, 1, 0, 0, 0, 2, 'a', 'b', 200}},
      {"unknown flags", {0x40, 0x04, 1, 0, 0, 0, 2, 'a', 'b', 0}},
      {"stored as is but too short", {0x02, 1, 2, 3, 4, 5, 6, 7, 8, 9}},
      {"forward item too long", {0x04, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10}},
      {"forward item to no block", {0x04, 1, 0, 0, 0, 0, 0, 0, 0}},
      {"forward item to a record that did not move", {0x04}, true},
  };
  for (const TCase& c : cases) {
    // Each case has its own transaction, rolled back at the end, so the next one starts with an
    // empty table and its victim is the first record in it.
    auto t = NewTransaction(*bm_);
    const TkrRefNr victim = Add(t.get(), Record(1, 5));
    const TkrRefNr other = Add(t.get(), Record(2, 5));
    std::vector<uint8_t> item = c.item;
    if (c.forwardToOther) {
      item.resize(9);
      // The reference itself is good, but the item it leads to lacks the moved flag, so the
      // forward item has to be rejected.
      rtl::PutU64(item.data() + 1, other);
    }
    Overwrite(t.get(), victim, item);
    std::vector<uint8_t> r(length_, 0xCC);
    EXPECT_EQ(FailureOf([&] { engine_->RecordGet(t.get(), r.data(), victim); }).code, 8962)
        << c.what;
    const auto failure = FailureOf([&] { engine_->RecordGet(t.get(), r.data(), victim); });
    EXPECT_NE(failure.message.find("Record is damaged"), std::string::npos) << c.what;
    TkrRefNr ref = 0;
    // A walk that has to fill a buffer decodes the record it lands on, and the first one is the
    // victim.
    EXPECT_EQ(FailureOf([&] { engine_->RecordGetNext(t.get(), ref, 0, r.data()); }).code, 8962)
        << c.what;
    std::vector<uint8_t> old(length_);
    // Asking for the old record forces a decode of the stored one, so the damage is met here too,
    // though the new record is sound.
    EXPECT_EQ(FailureOf([&] {
                engine_->RecordModify(t.get(), Record(1, 5).data(), victim, old.data());
              }).code,
              8962)
        << c.what;
    // The neighbour in the same block can still be read after the failures.
    EXPECT_EQ(Get(t.get(), other), Record(2, 5)) << c.what;
    Finish(t, false);
  }
}

TEST_F(VariableRecordEngineTest, DefaultDictionaryNamesTheEngine) {
  // Open is not used because it names the engine itself; here the name must come from
  // AssignStructure, which is given a source with nothing but fields.
  bm_ = rtl::MakeOwned<TkrBufferManager>(folder_.Path());
  auto source = rtl::MakeOwned<TkrServerDataDict>();
  source->FieldsDescriptor()->AddField("Id", "", krtInt32, 0, 0, false);
  source->FieldsDescriptor()->AddField("Code", "", krtShortString, 10, 0, false);
  source->FieldsDescriptor()->AddField("Name", "", krtNullString, 3000, 0, false);
  dict_ = rtl::MakeOwned<TkrServerDataDict>();
  dict_->AssignStructure(source.get());
  ASSERT_EQ(dict_->RecordDescriptor()->RecordEngineName(), "Variable");
  Create();
  EXPECT_EQ(engine_->ClassName(), "TkrVariableRecordEngine");
  EXPECT_EQ(Engine().CompressionEngine().ClassName(), "TkrSmartRecordCompressionEngine");
  EXPECT_EQ(Engine().HeapEngine().ClassName(), "TkrCachedHeapEngine");
  auto t = NewTransaction(*bm_);
  const TkrRefNr ref = Add(t.get(), Record(7, 20));
  Finish(t, true);
  // The engine is now chosen from the dictionary stored in the table, which must have kept the
  // name.
  Reopen();
  EXPECT_EQ(engine_->ClassName(), "TkrVariableRecordEngine");
  auto r = NewTransaction(*bm_);
  EXPECT_EQ(Get(r.get(), ref), Record(7, 20));
  Finish(r, false);
}

TEST_F(VariableRecordEngineTest, DescriptorChecks) {
  bm_ = rtl::MakeOwned<TkrBufferManager>(folder_.Path());
  dict_ = rtl::MakeOwned<TkrServerDataDict>();
  dict_->FieldsDescriptor()->AddField("Id", "", krtInt32, 0, 0, false);
  // Added without a class, the record descriptor is not a TkrHeapRecordDescriptor, so the engine's
  // name alone doesn't make the dictionary valid.
  dict_->AddRecordDescriptor()->SetRecordEngineName("Variable");
  auto failure = FailureOf([&] { TkrVariableRecordEngine::ValidateDescriptor(*dict_); });
  EXPECT_EQ(failure.code, 10004);
  EXPECT_NE(failure.message.find("Record descriptor must be a TkrHeapRecordDescriptor is required"),
            std::string::npos);
  EXPECT_EQ(FailureOf([&] { krValidateDictionaryEngines(*dict_); }).code, 10004);
  table_ = std::make_unique<TEngineTestTable>(*bm_, folder_.File("people.dat"), true);
  access_ = table_->Access.get();
  auto t = NewTransaction(*bm_);
  // Creating the engine makes the same check, so a dictionary that skipped validation is refused
  // here as well.
  failure =
      FailureOf([&] { TkrBaseRecordEngine::CreateForDictionary(*dict_, Accesses(), t.get()); });
  EXPECT_EQ(failure.code, 10004);
  EXPECT_NE(failure.message.find("TkrHeapRecordDescriptor is required"), std::string::npos);

  // Takes the place of the plain record descriptor added above; the later checks each get one step
  // further with it.
  auto* heapRecord = static_cast<TkrHeapRecordDescriptor*>(
      dict_->AddRecordDescriptor(TkrHeapRecordDescriptor::StaticClassInfo()));
  heapRecord->SetRecordEngineName("Variable");
  failure = FailureOf([&] { TkrVariableRecordEngine::ValidateDescriptor(*dict_); });
  EXPECT_EQ(failure.code, 10004);
  EXPECT_NE(failure.message.find("A HeapDescriptor is required"), std::string::npos);
  // No heap engine is known by this name, which gives 15503. The block heap descriptor is added as
  // well, so the name is the one thing left to object to.
  heapRecord->AddHeapDescriptor()->SetHeapEngineName("Pile");
  heapRecord->HeapDescriptor()->AddBlockHeapDescriptor();
  EXPECT_EQ(FailureOf([&] { TkrVariableRecordEngine::ValidateDescriptor(*dict_); }).code, 15503);
  heapRecord->HeapDescriptor()->SetHeapEngineName(krDefaultEngineName);
  // FailureOf gives code 0 when nothing was thrown, so this is the check that the descriptor is
  // now accepted.
  EXPECT_EQ(FailureOf([&] { TkrVariableRecordEngine::ValidateDescriptor(*dict_); }).code, 0);
  // An unknown compression engine is tested through creation, where its name has to be resolved,
  // and gives the same code as an unknown heap engine.
  heapRecord->AddRecordCompression()->SetCompressionEngineName("Zip");
  EXPECT_EQ(FailureOf([&] {
              TkrBaseRecordEngine::CreateForDictionary(*dict_, Accesses(), t.get());
            }).code,
            15503);
  // Ended directly and not through Finish, which would call engine_, and no engine was ever
  // created here.
  t->Rollback();
  t.reset();
  table_.reset();
}

// A record fits a block while it is 41 bytes shorter than the block's usable bytes; a
// longer one needs a larger block size, and one too long for the largest is refused.
TEST(VariableRecordValidation, BlockSizeGrowsWithTheRecord) {
  TEngineFormatScope format;
  auto dictionaryOf = [](int32_t length) {
    // The record is longer than its field by an amount that isn't known here, so field sizes are
    // tried from 16 below the wanted length until one gives exactly that length.
    for (int32_t size = length - 16; size <= length; ++size) {
      auto d = rtl::MakeOwned<TkrServerDataDict>();
      d->FieldsDescriptor()->AddField("Data", "", krtByteArray, size, 0, false);
      if (d->FieldsDescriptor()->GetRecordLength() != length) continue;
      auto* record = static_cast<TkrHeapRecordDescriptor*>(
          d->AddRecordDescriptor(TkrHeapRecordDescriptor::StaticClassInfo()));
      record->SetRecordEngineName("Variable");
      record->AddHeapDescriptor()->AddBlockHeapDescriptor();
      // Starts from the smallest block size, so any larger one found later was set by the
      // validation.
      d->FilesDescriptor()->File(0)->SetBlockSize(0);
      return d;
    }
    ADD_FAILURE() << "no field size gives " << length;
    return rtl::Owned<TkrServerDataDict>();
  };
  // The trailer takes bytes at the end of each block, which must come off the block size before
  // the record limit is worked out.
  const int32_t trailer = static_cast<int32_t>(
      TkrBaseFileHeaderAccessFactory::TrailerSizeForSignature(kEngineTestSignature));
  // Rounds down to a multiple of four, so that the next length tried is four higher. With a
  // trailer of 8 bytes, 4096 - 8 - 41 is 4047, which gives 4044.
  const int32_t fits = (4096 - trailer - 41) & ~3, fitsLargest = (65536 - trailer - 41) & ~3;
  struct TCase {
    int32_t recordLength;
    int32_t blockSize;  // -1: refused
  };
  // Block size codes run from 0 for 4096 bytes to 4 for 65536. Each limit is tested at the longest
  // record that fits and at one four bytes longer.
  const TCase cases[] = {{fits, 0}, {fits + 4, 1}, {fitsLargest, 4}, {fitsLargest + 4, -1}};
  for (const TCase& c : cases) {
    auto d = dictionaryOf(c.recordLength);
    ASSERT_TRUE(d);
    const auto failure = FailureOf([&] { TkrVariableRecordEngine::ValidateDescriptor(*d); });
    if (c.blockSize < 0) {
      EXPECT_EQ(failure.code, 15495) << c.recordLength;
    } else {
      EXPECT_EQ(failure.code, 0) << c.recordLength;
      // Validation changes the dictionary: it raises the file's block size to the smallest that
      // holds the record, and leaves it at 0 when that is enough.
      EXPECT_EQ(d->FilesDescriptor()->File(0)->BlockSize(), c.blockSize) << c.recordLength;
    }
  }
}

}  // namespace
