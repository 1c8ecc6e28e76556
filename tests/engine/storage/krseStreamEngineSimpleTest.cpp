// The simple stream engine's "KRSH" chains and stream map, and the dictionary stored in
// the "DICT" stream of a table file.
#include <gtest/gtest.h>

#include <string>

#include "engine/dictionary/krsdFieldsDescriptor.h"
#include "engine/storage/krseStreamEngineSimple.h"
#include "engine/storage/krsrDataDictionary.h"
#include "tests/engine/dictionary/DictionaryTestSupport.h"
#include "tests/engine/storage/krsrEngineTestFixtures.h"

namespace {

using namespace kr;
using namespace krtest;
using dicttest::FailureOf;

// Byte i is (seed + 7 * i) mod 256: seed 3 gives 3, 10, 17 and so on. As 7 is odd, the values
// repeat only after 256 bytes, so content that is shifted or joined in the wrong order is very
// likely to fail a comparison.
std::string Pattern(size_t n, uint8_t seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(seed + i * 7);
  return s;
}

class StreamEngineTest : public ::testing::Test {
 protected:
  // The engine is created in a transaction of its own that is committed before the test body runs.
  // A test that ends with Rollback therefore undoes just its own stream changes.
  void SetUp() override {
    bm_ = rtl::MakeOwned<TkrBufferManager>(folder_.Path());
    table_ = std::make_unique<TEngineTestTable>(*bm_, folder_.File("people.dat"), true);
    auto t = NewTransaction(*bm_);
    engine_ = TkrBaseStreamEngine::CreateForDescriptor(nullptr, table_->Access.get(), t.get());
    t->Commit();
  }
  // The engine was built on the table's Access pointer, so it goes first; the table must outlive
  // it.
  void TearDown() override {
    engine_.reset();
    table_.reset();
  }
  // Builds a new table and engine on the same file while keeping the buffer manager. The tests
  // commit before they call this, and no transaction is passed because the engine only has to find
  // what the file already holds.
  void Reopen() {
    engine_.reset();
    table_.reset();
    table_ = std::make_unique<TEngineTestTable>(*bm_, folder_.File("people.dat"), false);
    engine_ = TkrBaseStreamEngine::CreateForDescriptor(nullptr, table_->Access.get(), nullptr);
  }
  // The ASSERT returns from this helper alone. The calling test runs on after a failed write, with
  // the failure recorded.
  void Write(TkrBaseTransaction* t, std::string_view name, const std::string& bytes) {
    rtl::TMemoryStream s;
    s.WriteBuffer(bytes.data(), static_cast<int64_t>(bytes.size()));
    ASSERT_EQ(engine_->StreamWrite(t, name, s), 0);
  }
  // The content of bytes is replaced whatever the result, so a caller has to look at the code too:
  // an empty stream and a missing one differ only there.
  int32_t Read(TkrBaseTransaction* t, std::string_view name, std::string& bytes) {
    rtl::TMemoryStream s;
    const int32_t code = engine_->StreamRead(t, name, s);
    bytes.assign(static_cast<const char*>(s.Memory()), static_cast<size_t>(s.Size()));
    return code;
  }
  // Keeps the order in which the engine lists the names, since the tests compare that order as
  // well.
  std::vector<std::string> Names(TkrBaseTransaction* t) {
    rtl::TStringList list;
    EXPECT_EQ(engine_->StreamGetNames(t, list), 0);
    std::vector<std::string> names;
    for (int i = 0; i < list.Count(); ++i) names.push_back(list[i]);
    return names;
  }
  // The engine's header section: the "DICT" chain and the map chain.
  std::pair<uint32_t, uint32_t> Section(TkrBaseTransaction* t) {
    // Reads through the caller's transaction, so chains written but not yet committed are seen. A
    // zero in either place means that the chain does not exist. The static_cast relies on the
    // fixture's engine being the simple one.
    TkrBlockGuard header;
    header.Data = bm_->AccessBlockEx(*table_->File, t, 0, false, header.Releaser);
    auto* simple = static_cast<TkrSimpleStreamEngine*>(engine_.get());
    return {GetDWord(header.Data + simple->HeaderSectionOffset()),
            GetDWord(header.Data + simple->HeaderSectionOffset() + 4)};
  }
  // Returns a copy, because the guard gives the block back on return and a pointer into it could
  // not be used afterwards.
  std::string Block(TkrBaseTransaction* t, uint32_t n) {
    TkrBlockGuard block;
    block.Data = bm_->AccessBlockEx(*table_->File, t, n, false, block.Releaser);
    return std::string(reinterpret_cast<const char*>(block.Data), table_->File->UsableBytes);
  }
  // Content bytes per block. The 32 bytes taken off are the chain header checked below: signature
  // (4), own number (4), a quadword (8), next block (4), kind (4), length (4) and first block (4).
  uint32_t Capacity() const { return table_->File->UsableBytes - 32; }

  // Members are destroyed in reverse order, so the folder is declared first and outlasts
  // everything that has files open in it.
  TTempFolder folder_;
  TEngineFormatScope format_;
  rtl::Owned<TkrBufferManager> bm_;
  std::unique_ptr<TEngineTestTable> table_;
  rtl::Owned<TkrBaseStreamEngine> engine_;
};

// Pins docs/formats/streams.md.
TEST_F(StreamEngineTest, ChainLayoutOfAStreamFillingTwoBlocksExactly) {
  auto t = NewTransaction(*bm_);
  EXPECT_TRUE(Names(t.get()).empty());
  // Twice the capacity is the boundary case: a writer that took a new block as soon as one was
  // full would leave an empty third block here.
  const std::string bytes = Pattern(2 * Capacity(), 3);
  Write(t.get(), "dict", bytes);  // any letter case names the dictionary stream
  const auto [dict, map] = Section(t.get());
  // The dictionary hangs directly off the header section, so storing it creates no stream map.
  EXPECT_EQ(map, 0u);
  ASSERT_NE(dict, 0u);
  const std::string first = Block(t.get(), dict);
  EXPECT_EQ(first.substr(0, 4), "KRSH");
  EXPECT_EQ(GetDWord(reinterpret_cast<const uint8_t*>(first.data()) + 4), dict);
  EXPECT_EQ(GetQWord(reinterpret_cast<const uint8_t*>(first.data()) + 8), 0u);
  const uint32_t second = GetDWord(reinterpret_cast<const uint8_t*>(first.data()) + 16);
  EXPECT_EQ(first.substr(20, 4), "DICT");
  // The first block carries the length of the whole stream, and the block after it has 0 in the
  // same place. Both name the chain's first block at byte 28.
  EXPECT_EQ(GetDWord(reinterpret_cast<const uint8_t*>(first.data()) + 24), bytes.size());
  EXPECT_EQ(GetDWord(reinterpret_cast<const uint8_t*>(first.data()) + 28), dict);
  EXPECT_EQ(first.substr(32), bytes.substr(0, Capacity()));
  const std::string next = Block(t.get(), second);
  const auto* p = reinterpret_cast<const uint8_t*>(next.data());
  EXPECT_EQ(GetDWord(p + 16), 0xFFFFFFFFu);  // exactly full: no third block
  EXPECT_EQ(next.substr(20, 4), "DICT");
  EXPECT_EQ(GetDWord(p + 24), 0u);
  EXPECT_EQ(GetDWord(p + 28), dict);
  EXPECT_EQ(next.substr(32), bytes.substr(Capacity()));
  // Written as "dict", listed as "DICT": the fixed name is reported, not the caller's spelling.
  EXPECT_EQ(Names(t.get()), std::vector<std::string>{"DICT"});
  t->Commit();

  Reopen();
  auto r = NewTransaction(*bm_);
  std::string back;
  EXPECT_EQ(Read(r.get(), "DICT", back), 0);
  EXPECT_EQ(back, bytes);
}

// Pins docs/formats/streams.md: the map's chain ("SMAP") holds the count and, sorted without
// letter case, each name with its length byte and its chain's first block.
TEST_F(StreamEngineTest, StreamMapGoldenBytes) {
  // The names are chosen so that order matters. "Zeta" is written first and would also sort first
  // by byte value ('Z' is 0x5A, 'a' is 0x61), so finding alpha in front proves the sort without
  // letter case.
  auto t = NewTransaction(*bm_);
  Write(t.get(), "Zeta", "z");
  Write(t.get(), "alpha", "a");
  const uint32_t map = Section(t.get()).second;
  ASSERT_NE(map, 0u);
  const std::string m = Block(t.get(), map);
  const auto* p = reinterpret_cast<const uint8_t*>(m.data());
  EXPECT_EQ(m.substr(0, 4), "KRSH");
  EXPECT_EQ(GetDWord(p + 16), 0xFFFFFFFFu);
  EXPECT_EQ(m.substr(20, 4), "SMAP");
  // 4 + 10 + 9 = 23 bytes of content, starting at byte 32: the count at 32, alpha's entry at 36
  // with its block number at 42, Zeta's entry at 46 with its block number at 51, and the end at
  // 55.
  EXPECT_EQ(GetDWord(p + 24), 4u + (1 + 5 + 4) + (1 + 4 + 4));
  EXPECT_EQ(GetDWord(p + 28), map);
  EXPECT_EQ(GetDWord(p + 32), 2u);
  // The literal is split because a hex escape takes every hex digit that follows, and the 'a' of
  // alpha is one.
  EXPECT_EQ(m.substr(36, 6), std::string("\x05"
                                         "alpha",
                                         6));
  const uint32_t alpha = GetDWord(p + 42);
  EXPECT_EQ(m.substr(46, 5), std::string("\x04"
                                         "Zeta",
                                         5));
  const uint32_t zeta = GetDWord(p + 51);
  // Each entry names the first block of a one-block "USER" chain holding the stream.
  for (const auto& [block, content] : {std::pair{alpha, 'a'}, std::pair{zeta, 'z'}}) {
    const std::string b = Block(t.get(), block);
    const auto* q = reinterpret_cast<const uint8_t*>(b.data());
    EXPECT_EQ(b.substr(20, 4), "USER");
    EXPECT_EQ(GetDWord(q + 24), 1u);
    EXPECT_EQ(GetDWord(q + 28), block);
    EXPECT_EQ(b[32], content);
  }
  t->Rollback();
}

TEST_F(StreamEngineTest, UserStreamsInTheMapIgnoringLetterCase) {
  auto t = NewTransaction(*bm_);
  Write(t.get(), "Zeta", "z");
  // Takes four blocks: three full ones and one with 5 bytes.
  Write(t.get(), "alpha", Pattern(3 * Capacity() + 5, 1));
  Write(t.get(), "ZETA", "zz");  // same stream
  Write(t.get(), "empty", "");
  // The rewrite as "ZETA" added no entry, and the map keeps the spelling of the first write.
  EXPECT_EQ(Names(t.get()), (std::vector<std::string>{"alpha", "empty", "Zeta"}));
  std::string back;
  EXPECT_EQ(Read(t.get(), "zeta", back), 0);
  EXPECT_EQ(back, "zz");
  // A stream of no bytes is still an entry, so it reads with code 0 where an unknown name gives
  // 8712.
  EXPECT_EQ(Read(t.get(), "EMPTY", back), 0);
  EXPECT_EQ(back, "");
  EXPECT_EQ(Read(t.get(), "missing", back), 8712);
  EXPECT_EQ(Read(t.get(), "DICT", back), 8712);
  EXPECT_EQ(engine_->StreamDelete(t.get(), "missing"), 8712);
  EXPECT_EQ(engine_->StreamDelete(t.get(), "DICT"), 8712);

  // A shorter rewrite keeps the first block and frees the rest of the chain.
  const uint32_t blocksBefore =
      GetDWord(reinterpret_cast<const uint8_t*>(Block(t.get(), 0).data()) + 32);
  // Goes from four blocks to one, which leaves three free. The two blocks of content in beta come
  // out of these, so the count in the header block must not grow.
  Write(t.get(), "alpha", "short");
  Write(t.get(), "beta", Pattern(2 * Capacity(), 9));  // reuses the three freed blocks
  EXPECT_EQ(GetDWord(reinterpret_cast<const uint8_t*>(Block(t.get(), 0).data()) + 32),
            blocksBefore);
  EXPECT_EQ(Read(t.get(), "alpha", back), 0);
  EXPECT_EQ(back, "short");
  t->Commit();

  Reopen();
  auto d = NewTransaction(*bm_);
  // Deletes all but one stream, so that the map can be seen to survive until its last entry goes.
  for (const char* name : {"alpha", "beta", "empty"})
    EXPECT_EQ(engine_->StreamDelete(d.get(), name), 0);
  EXPECT_NE(Section(d.get()).second, 0u);
  EXPECT_EQ(engine_->StreamDelete(d.get(), "zeta"), 0);
  EXPECT_EQ(Section(d.get()).second, 0u);  // the last user stream frees the map
  EXPECT_TRUE(Names(d.get()).empty());
  d->Commit();
}

TEST_F(StreamEngineTest, DamagedChainsAreReportedNotFollowed) {
  auto t = NewTransaction(*bm_);
  // Ten bytes more than one block holds, so the chain has a second block and the link damaged
  // below really is needed.
  Write(t.get(), "DICT", Pattern(Capacity() + 10, 5));
  const uint32_t dict = Section(t.get()).first;
  rtl::TMemoryStream s;
  EXPECT_EQ(FailureOf([&] { engine_->StreamReadChain(t.get(), 999, s); }).code, 15409);
  EXPECT_EQ(FailureOf([&] { engine_->StreamReadChain(t.get(), 0, s); }).code, 15409);
  {
    // The inner scope releases the changed block before the chain is read again.
    TkrBlockGuard block;  // the first block points at the header block
    block.Data = bm_->AccessBlockEx(*table_->File, t.get(), dict, true, block.Releaser);
    PutDWord(block.Data + 16, 0);
  }
  EXPECT_EQ(FailureOf([&] { engine_->StreamReadChain(t.get(), dict, s); }).code, 15409);
  {
    // The damage adds up: the link is still 0 here. Getting 15421 instead of 15409 shows that the
    // length is refused before the link is followed.
    TkrBlockGuard block;  // a length no file of this size holds
    block.Data = bm_->AccessBlockEx(*table_->File, t.get(), dict, true, block.Releaser);
    PutDWord(block.Data + 24, 0xFFFFFFF0u);
  }
  EXPECT_EQ(FailureOf([&] { engine_->StreamReadChain(t.get(), dict, s); }).code, 15421);
  {
    TkrBlockGuard block;
    block.Data = bm_->AccessBlockEx(*table_->File, t.get(), dict, true, block.Releaser);
    std::memcpy(block.Data, "XXXX", 4);
  }
  const auto failure = FailureOf([&] { engine_->StreamReadChain(t.get(), dict, s); });
  EXPECT_EQ(failure.code, 15421);
  EXPECT_NE(failure.message.find("is not a valid stream block"), std::string::npos);
  // Drops the damaged blocks with the transaction.
  t->Rollback();
}

TEST_F(StreamEngineTest, DictionaryStoredInTheFileAndReadBack) {
  auto dict = rtl::MakeOwned<TkrServerDataDict>();
  dict->FieldsDescriptor()->AddField("ID", "", krtInt32, 0, 0, true);
  dict->FieldsDescriptor()->AddField("Name", "", krtByteArray, 40, 0, false);
  {
    auto t = NewTransaction(*bm_);
    // Nothing has been saved yet, so loading must fail with an error and not leave an empty
    // dictionary behind unnoticed.
    EXPECT_EQ(FailureOf([&] {
                TkrServerDataDict missing;
                missing.LoadFromStreamEngine(*engine_, t.get());
              }).code,
              9992);
    dict->SaveToStreamEngine(*engine_, t.get());
    // Saving turns the dictionary read-only, and loading does the same to the new object below, so
    // fields have to be added before either.
    EXPECT_TRUE(dict->ReadOnly());
    t->Commit();
  }
  Reopen();
  auto loaded = rtl::MakeOwned<TkrServerDataDict>();
  auto r = NewTransaction(*bm_);
  loaded->LoadFromStreamEngine(*engine_, r.get());
  EXPECT_TRUE(loaded->ReadOnly());
  // The test sets no table name; the expected one is the file name people.dat without its
  // extension.
  EXPECT_EQ(loaded->TableName(), "people");
  EXPECT_EQ(loaded->HeaderFormatSignature(), "KR!2");
  ASSERT_EQ(loaded->FieldsDescriptor()->FieldCount(), 2);
  EXPECT_TRUE(loaded->IsEqual(dict.get()));
}

}  // namespace
