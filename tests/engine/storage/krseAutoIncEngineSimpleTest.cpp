/*
 * Checks the auto-increment engine against a real table file, from the first value handed out to
 * the last one that fits in 32 bits. A descriptor in the dictionary supplies start value and step,
 * and the engine built from it keeps its counter in a small section of a header block. The fixture
 * opens the file before a test asks for an engine, and a new section is made under a transaction.
 * Most checks then compare what the counter gives inside that transaction with what is left after
 * a commit or rollback.
 */
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/dictionary/krsdDataDictionary.h"
#include "engine/storage/krseAutoIncEngineSimple.h"
#include "engine/storage/krseHeaderAccess.h"
#include "tests/engine/storage/krsrCacheTestFixtures.h"

namespace {

using namespace kr;
using krtest::CodeOf;
using krtest::NewTransaction;

// A "KR!2" table file with its main block access, and a dictionary.
class AutoIncTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Made once per test and kept across Close and Open(false), so a reopened file meets the same
    // descriptor.
    dictionary_ = rtl::Owned<TkrDataDictionary>(rtl::Create<TkrDataDictionary>());
    Open(true);
  }
  void TearDown() override { Close(); }

  void Open(bool create) {
    file_ = TkrBaseFile::CreateForPath(folder_.File("t.kr2"), true, &bm_);
    file_->Open(2, 0, false, create);
    if (create) {
      auto t = NewTransaction(bm_);
      // The signature is committed on its own, so a test that rolls back its transaction still has
      // a formatted header.
      file_->SetHeaderFormatSignature(t.get(), nullptr, krHeaderSignature2x);
      t->Commit();
    } else {
      TkrBlockGuard header;
      header.Data = bm_.AccessHeaderBlock(*file_, nullptr, nullptr, false, header.Releaser);
    }
    main_ = std::make_unique<TkrBlockAccess>(file_.get(), 0, "t", nullptr);
    // These are plain pointers that Close leaves dangling, so each Open must fill the list again.
    accesses_ = {main_.get()};
  }
  // The order matters: main_ points at the file, and the buffer manager must let go of its blocks
  // while the file object still exists. TearDown calls this too, so a test that closes must
  // reopen.
  void Close() {
    main_.reset();
    bm_.ReleaseFileBlocks(*file_);
    file_->Close();
    file_.reset();
  }

  TkrBaseAutoIncDescriptor* Descriptor(int32_t start, int32_t step) {
    // The cast holds because the class asked for is the one cast to.
    auto* d = static_cast<TkrAdvAutoIncDescriptor*>(
        dictionary_->AddAutoIncDescriptor(TkrAdvAutoIncDescriptor::StaticClassInfo()));
    d->SetStartValue(start);
    d->SetIncrement(step);
    return d;
  }
  rtl::Owned<TkrBaseAutoIncEngine> Engine(TkrBaseTransaction* t) {
    return TkrBaseAutoIncEngine::CreateForDictionary(*dictionary_, accesses_, t);
  }

  krtest::TTempFolder folder_;
  // Declared after folder_, whose path its initializer reads.
  TkrBufferManager bm_{folder_.Path()};
  rtl::Owned<TkrDataDictionary> dictionary_;
  rtl::Owned<TkrBaseFile> file_;
  std::unique_ptr<TkrBlockAccess> main_;
  std::vector<TkrBlockAccess*> accesses_;
};

TEST_F(AutoIncTest, ANewTableHandsOutTheInitialValueFirst) {
  struct Case {
    bool advanced;
    int32_t start, step;
    uint32_t stored;
    std::vector<uint32_t> values;
  };
  // The stored value is start minus step: 100 - 10 = 90, so the first step gives 100. The plain
  // descriptor ignores the two zeros here and counts 0, then 1, 2, 3.
  const Case cases[] = {{false, 0, 0, 0, {1, 2, 3}}, {true, 100, 10, 90, {100, 110, 120}}};
  for (const Case& c : cases) {
    if (c.advanced)
      Descriptor(c.start, c.step);
    else
      dictionary_->AddAutoIncDescriptor();
    auto t = NewTransaction(bm_);
    auto engine = Engine(t.get());
    ASSERT_NE(engine, nullptr);
    EXPECT_EQ(engine->ClassName(), "TkrSimpleAutoIncEngine");
    EXPECT_EQ(engine->BlockOwnerID, dictionary_->AutoIncDescriptor()->ID());
    EXPECT_EQ(engine->AutoIncGet(t.get()), c.stored);
    for (uint32_t v : c.values) EXPECT_EQ(engine->AutoIncNext(t.get()), v);
    t->Rollback();  // the section goes with the transaction
  }
}

TEST_F(AutoIncTest, TheCounterLivesInTheHeaderAndChangesWithTransactions) {
  Descriptor(100, 10);
  auto t = NewTransaction(bm_);
  uint16_t offset = 0;
  {
    auto engine = Engine(t.get());
    offset = static_cast<TkrSimpleAutoIncEngine&>(*engine).HeaderSectionOffset;
    // Four bytes, 4087 to 4090.
    EXPECT_EQ(offset, 4091 - 4);
    EXPECT_EQ(engine->AutoIncNext(t.get()), 100u);
  }
  t->Commit();
  Close();
  Open(false);

  auto engine = Engine(nullptr);  // an existing table: the section is looked up
  EXPECT_EQ(static_cast<TkrSimpleAutoIncEngine&>(*engine).HeaderSectionOffset, offset);
  EXPECT_EQ(engine->AutoIncGet(nullptr), 100u);
  auto t2 = NewTransaction(bm_);
  EXPECT_EQ(engine->AutoIncNext(t2.get()), 110u);
  t2->Rollback();  // a rolled-back insert gives its value back
  EXPECT_EQ(engine->AutoIncGet(nullptr), 100u);

  auto t3 = NewTransaction(bm_);
  // Set stores the last value used, not the next one, so 510 follows 500.
  engine->AutoIncSet(t3.get(), 500);
  EXPECT_EQ(engine->AutoIncNext(t3.get()), 510u);
  engine->AutoIncSet(t3.get(), 0xFFFFFFF0u);
  EXPECT_EQ(engine->AutoIncNext(t3.get()), 0xFFFFFFFAu);
  try {
    // 0xFFFFFFFA + 10 would pass 0xFFFFFFFF and wrap to 4, so the engine must raise instead.
    engine->AutoIncNext(t3.get());
    FAIL();
  } catch (const EkrseAutoIncEngineException& e) {
    EXPECT_EQ(e.ErrorCode(), 9731);
    EXPECT_EQ(e.ErrorString(), "Maximum AutoInc value has been reached");
  }
  // The failed call left the counter alone, and the transaction can still commit.
  EXPECT_EQ(engine->AutoIncGet(t3.get()), 0xFFFFFFFAu);
  t3->Commit();
  EXPECT_EQ(engine->AutoIncGet(nullptr), 0xFFFFFFFAu);
}

// Pins docs/formats/auto-increment.md: the section "AutoInc" holds initial value - step, then
// the last value handed out.
TEST_F(AutoIncTest, SectionGoldenBytes) {
  Descriptor(100, 10);
  auto t = NewTransaction(bm_);
  auto engine = Engine(t.get());
  auto header = [&] {
    TkrBlockGuard h;
    // Read through the transaction, as the section is not committed yet. The bytes are copied
    // because the guard ends with the lambda.
    h.Data = bm_.AccessBlockEx(*file_, t.get(), 0, false, h.Releaser);
    return std::vector<uint8_t>(h.Data, h.Data + 4096);
  };
  // A length byte, the seven letters of the name, then the section's offset with its low byte
  // first: 0x0FF7 is 4087.
  const std::vector<uint8_t> entry = {7, 'A', 'u', 't', 'o', 'I', 'n', 'c', 0xF7, 0x0F, 0};
  std::vector<uint8_t> h = header();
  EXPECT_EQ(std::vector<uint8_t>(h.begin() + 258, h.begin() + 269), entry);
  // 0x5A is 90, the start value less one step.
  EXPECT_EQ(std::vector<uint8_t>(h.begin() + 4087, h.begin() + 4091),
            (std::vector<uint8_t>{0x5A, 0, 0, 0}));
  EXPECT_EQ(engine->AutoIncNext(t.get()), 100u);
  h = header();
  EXPECT_EQ(std::vector<uint8_t>(h.begin() + 4087, h.begin() + 4091),
            (std::vector<uint8_t>{0x64, 0, 0, 0}));
  t->Rollback();
}

TEST_F(AutoIncTest, StepOneRunsUpToTheLastValue) {
  dictionary_->AddAutoIncDescriptor();
  auto t = NewTransaction(bm_);
  auto engine = Engine(t.get());
  // One below the limit: the largest 32-bit value is still handed out, and only the call after it
  // fails.
  engine->AutoIncSet(t.get(), 0xFFFFFFFEu);
  EXPECT_EQ(engine->AutoIncNext(t.get()), 0xFFFFFFFFu);
  EXPECT_EQ(CodeOf([&] { engine->AutoIncNext(t.get()); }), 9731);
  EXPECT_EQ(engine->AutoIncGet(t.get()), 0xFFFFFFFFu);
  t->Rollback();
}

TEST_F(AutoIncTest, EnginesAreFoundByName) {
  EXPECT_EQ(Engine(nullptr), nullptr);  // no auto-increment descriptor: no engine
  TkrBaseAutoIncEngine::ValidateAutoIncDescriptor(nullptr);
  krValidateDictionaryEngines(*dictionary_);

  TkrBaseAutoIncDescriptor* d = dictionary_->AddAutoIncDescriptor();
  krValidateDictionaryEngines(*dictionary_);
  d->SetAutoIncEngineName("Nope");
  // Creating an engine and validating the dictionary must refuse the name with the same error.
  const std::function<void()> calls[] = {[&] { Engine(nullptr); },
                                         [&] { krValidateDictionaryEngines(*dictionary_); }};
  for (const auto& call : calls) {
    try {
      call();
      FAIL();
    } catch (const EkrBaseAutoIncEngineException& e) {
      EXPECT_EQ(e.ErrorCode(), 15503);
      EXPECT_EQ(e.ErrorString(), "Unknown autoinc engine: \"Nope\"");
    }
  }
  // Nested tables are validated too.
  d->SetAutoIncEngineName("JE3ASPWNENG");
  // The outer table has to pass here, so that the error below can only come from the nested one.
  krValidateDictionaryEngines(*dictionary_);
  dictionary_->TablesDescriptor()->AddTable("Lines")->AddAutoIncDescriptor()->SetAutoIncEngineName(
      "Nope");
  EXPECT_EQ(CodeOf([&] { krValidateDictionaryEngines(*dictionary_); }), 15503);
}

TEST_F(AutoIncTest, ASubEngineAccessKeepsTheCounterInItsChildHeader) {
  TkrBaseAutoIncDescriptor* d = Descriptor(7, 1);
  // The access carries the descriptor's ID, with the main access as its parent.
  auto sub = std::make_unique<TkrBlockAccess>(file_.get(), d->ID(), "t", main_.get());
  accesses_ = {sub.get()};
  auto t = NewTransaction(bm_);
  auto engine = Engine(t.get());
  EXPECT_EQ(engine->AutoIncNext(t.get()), 7u);
  t->Commit();
  // Nonzero means the access got a header block of its own, apart from the file's block 0.
  EXPECT_NE(sub->HeaderBlock, 0u);
  EXPECT_EQ(engine->AutoIncGet(nullptr), 7u);
}

}  // namespace
