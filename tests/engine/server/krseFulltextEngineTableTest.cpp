// The full-text table engines of a table whose dictionary carries a full-text descriptor:
// the tree its root table builds, the family lookups, and the bit arrays its storage
// handler keeps in the full-text BLOB.
#include "engine/storage/krseFulltextEngineTable.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/dictionary/krsdDataDictionaryFulltext.h"
#include "engine/dictionary/krsdKeyEngineToken.h"
#include "engine/storage/krsrIndexEngineBase.h"
#include "platform/rtl/ByteCoding.h"
#include "tests/engine/server/krsrServerTestFixtures.h"

namespace krtest {
namespace {

// Fields ID (AutoInc), Title (WideString 50), Body (WideString 200); indices 1 "ByID"
// (the location index) and 2 "Tokens" (the main-index token index's own). The full-text
// index "Main" has the extractors Title (with its own lowercase filter) and Body (without),
// one filter of every class and a nested filter hub, and the token indexes Words (bit
// arrays, with its own filter) and ByMain (in index 2).
rtl::Owned<TkrServerDataDict> FulltextDictionary() {
  auto d = rtl::MakeOwned<TkrServerDataDict>();
  TkrFieldsDescriptor* fields = d->FieldsDescriptor();
  // Fields are numbered from 0 in the order they are added, so ID is 0, Title is 1 and Body is 2.
  // The key field and the extractors below refer to these numbers, and inserting a field earlier
  // would shift them.
  fields->AddField("ID", "", krtAutoInc, 0, 0, true);
  fields->AddField("Title", "", krtWideString, 50, 0, false);
  fields->AddField("Body", "", krtWideString, 200, 0, false);
  d->AddRecordDescriptor();
  // The two AddIndex calls that follow must yield the numbers 1 and 2, which means number 0 is
  // already taken here. SetMainIndex(2) below and the IndexEngine(2) lookup in the tree test
  // depend on this order.
  TkrBaseIndicesDescriptor* indices = d->EnsureIndicesDescriptor();
  static_cast<TkrCompKeyDescriptor*>(indices->AddIndex("ByID", 0, 0, "")->KeyDescriptor())
      ->AddKeyField(0);
  static_cast<TkrMainIndexTokenKeyDescriptor*>(
      indices->AddIndex("Tokens", 0, 2, "", TkrMainIndexTokenKeyDescriptor::StaticClassInfo())
          ->KeyDescriptor())
      ->SetWithLocation(true);

  auto* ft = static_cast<TkrFulltextDescriptor*>(d->CustomDescsDescriptor()->AddCustomDescriptor(
      krFulltextDescriptorName, TkrFulltextDescriptor::StaticClassInfo()));
  TkrFulltextIndexDescriptor* index = ft->AddFulltextIndex("Main");
  TkrTokenExtractorHubDescriptor* extractors = index->TokenExtractorHub();
  auto* title = static_cast<TkrFieldTokenExtractorDescriptor*>(extractors->Add("Title"));
  title->SetFieldNumber(1);
  // Giving a filter to Title alone lets the tree test tell the two cases apart: an extractor with
  // filters gets a filter hub engine, while Body gets a null pointer rather than an empty hub.
  title->TokenFilterHub()->Add("Lower",
                               TkrLowercaseLocaleMappingTokenFilterDescriptor::StaticClassInfo());
  static_cast<TkrFieldTokenExtractorDescriptor*>(extractors->Add("Body"))->SetFieldNumber(2);

  TkrTokenFilterHubDescriptor* filters = index->TokenFilterHub();
  // Add without a class falls back to the wide character separator, as the expected class lists
  // show for both Space here and Inner in the nested hub.
  filters->Add("Space");
  filters->Add("Cat", TkrCategorySeparatorTokenFilterDescriptor::StaticClassInfo());
  // The position of each class matters: Space and Cat take 0 and 1, these six take 2 to 7, and the
  // nested hub lands at 8, where the tree test looks it up. Skipping three characters of the class
  // name drops its prefix and gives each filter a distinct name.
  for (auto cls : {TkrLowercaseLocaleMappingTokenFilterDescriptor::StaticClassInfo(),
                   TkrUppercaseLocaleMappingTokenFilterDescriptor::StaticClassInfo(),
                   TkrCustomLocaleMappingTokenFilterDescriptor::StaticClassInfo(),
                   TkrPreComposeFoldStringTokenFilterDescriptor::StaticClassInfo(),
                   TkrDecomposeFoldStringTokenFilterDescriptor::StaticClassInfo(),
                   TkrCustomFoldStringTokenFilterDescriptor::StaticClassInfo()})
    filters->Add(cls->name + 3, cls);
  auto* sub = static_cast<TkrTokenFilterHubDescriptor*>(
      filters->Add("Sub", TkrTokenFilterHubDescriptor::StaticClassInfo()));
  sub->Add("Inner");

  TkrTokenIndexHubDescriptor* tokenIndices = index->TokenIndices();
  // Words names no class and so becomes a bit array token index. Its filter belongs to this token
  // index, not to the hub around it, whose own filter hub engine stays null.
  tokenIndices->Add("Words")->TokenFilterHub()->Add(
      "Upper", TkrUppercaseLocaleMappingTokenFilterDescriptor::StaticClassInfo());
  static_cast<TkrMainIndexTokenIndexDescriptor*>(
      tokenIndices->Add("ByMain", TkrMainIndexTokenIndexDescriptor::StaticClassInfo()))
      ->SetMainIndex(2);
  TkrTokenIndicesDescriptor* tokens = ft->AddIndicesDescriptor();
  // The names tie these indices to their token index: the full-text index name, a dollar sign, the
  // token index name, and a further suffix for the reverse direction. Unlike the table's own
  // indices they start at number 0, so forward is 0 and reverse is 1. ByMain needs no entry
  // because it uses index 2 of the table.
  tokens->AddIndex("Main$Words", 0, 0, "", TkrBitArrayTokenKeyDescriptor::StaticClassInfo());
  tokens->AddIndex("Main$Words$Reverse", 0, 0, "",
                   TkrBitArrayTokenKeyDescriptor::StaticClassInfo());
  // Brings the storage handler and the full-text BLOB descriptor.
  d->CheckValid();
  return d;
}

// Creates the table Docs from the full-text dictionary before each test. Tests then open it
// themselves and reach the engine tree through Tree.
class FulltextTableEngineTest : public ServerTableFixture {
 protected:
  void SetUp() override {
    ServerTableFixture::SetUp();
    // A fatal assertion leaves only this function. A derived SetUp carries on after it and
    // therefore has to check for itself that the table opens.
    ASSERT_EQ(folder->TableCreate(false, "Docs", "", 0, *FulltextDictionary(), krStorageFiles), 0)
        << ThreadErrorMessage();
  }
  // Gives null when the table has no full-text engine or one of another class, so a caller can
  // assert on the result before using it.
  static TkrFulltextTableEngine* Tree(TkrServerRootTable* table) {
    return dynamic_cast<TkrFulltextTableEngine*>(table->FulltextEngine.get());
  }
};

// Lists only the direct children of the hub in their order. A nested hub appears as one entry, and
// its own filters need a second call on it.
std::vector<std::string> ClassesOf(const TkrTokenFilterHubTableEngine* hub) {
  std::vector<std::string> names;
  for (int32_t i = 0; i < hub->FilterCount(); ++i) names.push_back(hub->Filter(i)->ClassName());
  return names;
}

// The root table builds the tree from its dictionary, on creation and on every opening.
TEST_F(FulltextTableEngineTest, RootTableBuildsTheTreeOfItsFulltextDescriptor) {
  // The first round works on the table as SetUp created it, the second after an engine restart,
  // when the dictionary has to come from what was stored. Every pointer is fetched anew inside the
  // loop, since none from the first round may outlive the restart.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    TkrServerRootTable* table = Open("Docs");
    ASSERT_NE(table, nullptr);
    TkrFulltextTableEngine* tree = Tree(table);
    ASSERT_NE(tree, nullptr);
    // The comparisons below are by address, so they prove that the tree refers to the descriptors
    // and engines of this very table and not to equal copies.
    const TkrFulltextDescriptor* ft = krFulltextDescriptorOf(table->Descriptor);
    EXPECT_EQ(tree->Descriptor(), ft);
    EXPECT_EQ(tree->FieldsDescriptor(), table->FieldsDescriptor);
    EXPECT_EQ(tree->MainIndicesEngine(), table->IndicesEngine.get());
    EXPECT_EQ(tree->Files().size(), table->BlockAccesses.size());
    ASSERT_NE(tree->TokenIndicesEngine(), nullptr);
    // Two is the forward and the reverse index of Words; ByMain adds none here.
    EXPECT_EQ(tree->TokenIndicesEngine()->NumberOfIndices(), 2);
    ASSERT_NE(tree->BlobEngine(), nullptr);
    // The full-text data has a BLOB engine of its own, distinct from the one for the table's BLOB
    // fields.
    EXPECT_NE(tree->BlobEngine(), table->BlobEngine.get());

    ASSERT_EQ(tree->FulltextIndexCount(), 1);
    TkrFulltextIndexTableEngine* index = tree->FulltextIndex(0);
    EXPECT_EQ(index->FulltextTableEngine(), tree);
    EXPECT_EQ(index->Descriptor(), ft->FulltextIndex(0));

    // Extractors: only the one whose descriptor has filters gets a filter hub.
    TkrTokenExtractorHubTableEngine* extractors = index->TokenExtractorHub();
    ASSERT_NE(extractors, nullptr);
    EXPECT_EQ(extractors->TokenFilterHub(), nullptr);
    EXPECT_EQ(extractors->ParentHub(), nullptr);
    ASSERT_EQ(extractors->ExtractorCount(), 2);
    auto* title = dynamic_cast<TkrFieldTokenExtractorTableEngine*>(extractors->Extractor(0));
    auto* body = dynamic_cast<TkrFieldTokenExtractorTableEngine*>(extractors->Extractor(1));
    ASSERT_NE(title, nullptr);
    ASSERT_NE(body, nullptr);
    EXPECT_EQ(title->ParentHub(), extractors);
    EXPECT_EQ(title->IndexTableEngine(), index);
    EXPECT_EQ(title->FulltextTableEngine(), tree);
    EXPECT_EQ(title->FieldExtractorDescriptor()->FieldNumber(), 1);
    ASSERT_NE(title->TokenFilterHub(), nullptr);
    EXPECT_EQ(ClassesOf(title->TokenFilterHub()),
              std::vector<std::string>{"TkrLowercaseLocaleMappingTokenFilterTableEngine"});
    EXPECT_EQ(body->TokenFilterHub(), nullptr);

    // Filters in the descriptor's order, a nested hub with its own.
    TkrTokenFilterHubTableEngine* filters = index->TokenFilterHub();
    ASSERT_NE(filters, nullptr);
    EXPECT_EQ(ClassesOf(filters), (std::vector<std::string>{
                                      "TkrWideCharSeparatorTokenFilterTableEngine",
                                      "TkrCategorySeparatorTokenFilterTableEngine",
                                      "TkrLowercaseLocaleMappingTokenFilterTableEngine",
                                      "TkrUppercaseLocaleMappingTokenFilterTableEngine",
                                      "TkrCustomLocaleMappingTokenFilterTableEngine",
                                      "TkrPreComposeFoldStringTokenFilterTableEngine",
                                      "TkrDecomposeFoldStringTokenFilterTableEngine",
                                      "TkrCustomFoldStringTokenFilterTableEngine",
                                      "TkrTokenFilterHubTableEngine",
                                  }));
    EXPECT_EQ(filters->Filter(0)->ParentHub(), filters);
    EXPECT_EQ(filters->Filter(0)->Descriptor(),
              index->Descriptor()->TokenFilterHub()->GetFilter(0));
    EXPECT_NE(filters->Filter(1)->DescriptorAs<TkrCategorySeparatorTokenFilterDescriptor>(),
              nullptr);
    // Two separators and six mapping or folding filters come first, so the nested hub has position
    // 8.
    auto* sub = dynamic_cast<TkrTokenFilterHubTableEngine*>(filters->Filter(8));
    ASSERT_NE(sub, nullptr);
    EXPECT_EQ(ClassesOf(sub),
              std::vector<std::string>{"TkrWideCharSeparatorTokenFilterTableEngine"});
    EXPECT_EQ(sub->Filter(0)->ParentHub(), sub);

    // Token indexes: bit arrays in the token indices, tokens in the table's index 2.
    TkrTokenIndexHubTableEngine* tokenIndexes = index->TokenIndexHub();
    ASSERT_NE(tokenIndexes, nullptr);
    EXPECT_EQ(tokenIndexes->TokenFilterHub(), nullptr);
    ASSERT_EQ(tokenIndexes->TokenIndexCount(), 2);
    auto* words = dynamic_cast<TkrBitArrayTokenIndexTableEngine*>(tokenIndexes->TokenIndex(0));
    ASSERT_NE(words, nullptr);
    EXPECT_EQ(words->ParentHub(), tokenIndexes);
    EXPECT_EQ(words->IndexTableEngine(), index);
    ASSERT_NE(words->TokenFilterHub(), nullptr);
    EXPECT_EQ(ClassesOf(words->TokenFilterHub()),
              std::vector<std::string>{"TkrUppercaseLocaleMappingTokenFilterTableEngine"});
    // Forward and reverse are told apart by index name, and the order in which the dictionary
    // added them gives their numbers 0 and 1.
    EXPECT_EQ(words->ForwardIndexEngine(), tree->TokenIndicesEngine()->IndexEngine(0));
    EXPECT_EQ(words->ReverseIndexEngine(), tree->TokenIndicesEngine()->IndexEngine(1));
    EXPECT_EQ(words->ForwardIndexEngine()->IndexName, "Main$Words");
    auto* handler =
        dynamic_cast<TkrSimpleBitArrayStorageHandlerTableEngine*>(words->StorageHandler());
    ASSERT_NE(handler, nullptr);
    EXPECT_EQ(handler->TokenIndexTableEngine(), words);
    EXPECT_EQ(handler->BlobEngine(), tree->BlobEngine());
    EXPECT_EQ(handler->Descriptor(), words->BitArrayDescriptor()->BitArrayStorageHandler());

    auto* byMain = dynamic_cast<TkrMainIndexTokenIndexTableEngine*>(tokenIndexes->TokenIndex(1));
    ASSERT_NE(byMain, nullptr);
    EXPECT_EQ(byMain->TokenFilterHub(), nullptr);
    // The number is looked up among the table's main indices, not among the token indices of the
    // tree, which hold only 0 and 1.
    EXPECT_EQ(byMain->IndexEngine(), table->IndicesEngine->IndexEngine(2));
    EXPECT_EQ(byMain->IndexEngine()->IndexName, "Tokens");

    // Restarting makes the next round open the table afresh, and the folder has to be fetched
    // again because the old pointer belongs to the engine before the restart.
    RestartEngine();
    folder = Folder();
  }
}

// Every family names a missing engine class with its own word and exception.
TEST_F(FulltextTableEngineTest, MissingEngineClassesAreNamedWithTheirFamily) {
  TkrServerRootTable* table = Open("Docs");
  ASSERT_NE(table, nullptr);
  // One case per family: the class to take out of the registry, the family word expected in the
  // message, and the exception class expected to carry it.
  struct Case {
    TkrRegisterableEngineClass cls;
    const char* family;
    const char* exception;
  } cases[] = {
      {TkrFulltextIndexTableEngine::StaticClassInfo(), "FulltextIndex",
       "EkrFulltextIndexTableEngineException"},
      {TkrFieldTokenExtractorTableEngine::StaticClassInfo(), "TokenExtractor",
       "EkrBaseTokenExtractorTableEngineException"},
      {TkrCategorySeparatorTokenFilterTableEngine::StaticClassInfo(), "TokenFilter",
       "EkrBaseTokenFilterTableEngineException"},
      {TkrMainIndexTokenIndexTableEngine::StaticClassInfo(), "TokenIndex",
       "EkrBaseTokenIndexTableEngineException"},
      {TkrSimpleBitArrayStorageHandlerTableEngine::StaticClassInfo(), "BitArrayStorageHandler",
       "EkrBaseBitArrayStorageHandlerTableEngineException"},
  };
  // The factory takes plain pointers, so the table's owning ones are unwrapped in order. The table
  // keeps ownership and must stay open while trees are built from them.
  std::vector<TkrBlockAccess*> accesses;
  for (const auto& access : table->BlockAccesses) accesses.push_back(access.get());
  const TkrBlockAccesses files(accesses.data(), accesses.size());
  for (const Case& k : cases) {
    SCOPED_TRACE(k.cls->name);
    // Only one class is missing at a time, as it is registered again at the end of each pass.
    // Otherwise a later case could fail on the class of an earlier one and report the wrong
    // family.
    k.cls->UnregisterEngine();
    try {
      rtl::Owned<TkrBaseFulltextTableEngine> tree(TkrBaseFulltextTableEngine::CreateForDictionary(
          table->Descriptor, files, table->IndicesEngine.get(), nullptr));
      // This failure is not fatal, so control still reaches RegisterEngine. A fatal assertion
      // would return at once and leave the class unregistered for whatever runs next.
      ADD_FAILURE() << "built without " << k.cls->name;
    } catch (const EkrBaseException& e) {
      EXPECT_EQ(e.ErrorCode(), krErrUnknownEngine);
      EXPECT_EQ(e.ClassName(), k.exception);
      // Searching for a part of the message leaves room for other text around it. For the fourth
      // case the part starts with: Unknown TokenIndex engine.
      EXPECT_NE(
          e.Message().find(std::string("Unknown ") + k.family + " engine: \"" + k.cls->name + "\""),
          std::string::npos);
    }
    k.cls->RegisterEngine();
  }
  // With everything registered again the same call succeeds, which shows that the failures came
  // from the missing classes and not from the arguments.
  rtl::Owned<TkrBaseFulltextTableEngine> tree(TkrBaseFulltextTableEngine::CreateForDictionary(
      table->Descriptor, files, table->IndicesEngine.get(), nullptr));
  EXPECT_NE(tree, nullptr);
}

// Pins docs/formats/bit-array-blob.md through the storage handler of a real table.
class BitArrayTest : public FulltextTableEngineTest {
 protected:
  // Token index 0 is Words, the one with bit arrays, which makes the static cast valid. The write
  // transaction is opened last, when all that the tests use is in place.
  void SetUp() override {
    FulltextTableEngineTest::SetUp();
    table = Open("Docs");
    ASSERT_NE(table, nullptr);
    auto* words = static_cast<TkrBitArrayTokenIndexTableEngine*>(
        Tree(table)->FulltextIndex(0)->TokenIndexHub()->TokenIndex(0));
    handler = words->StorageHandler();
    blobs = Tree(table)->BlobEngine();
    t = Writing(table);
  }
  // The transaction is still null if SetUp stopped early. Rolling back comes before the base
  // tear-down, while the table it writes to still exists.
  void TearDown() override {
    if (t) t->Rollback();
    FulltextTableEngineTest::TearDown();
  }
  // Reads the whole BLOB as stored, count and map together, by asking for the length and then
  // reading that many bytes from position 0. It sees the uncommitted changes of t.
  std::vector<uint8_t> Bytes(TkrBlobNr nr) {
    uint32_t length = 0;
    EXPECT_EQ(blobs->BlobGetLength(t, length, nr, {}), 0);
    rtl::TMemoryStream stream;
    EXPECT_EQ(blobs->BlobRead(t, 0, nr, length, {}, stream), 0);
    const auto* p = static_cast<const uint8_t*>(stream.Memory());
    return std::vector<uint8_t>(p, p + stream.Size());
  }
  // The code of what f raised (0 when nothing), and the array is as it was.
  template <class F>
  int32_t RefusedUnchanged(TkrBlobNr nr, F&& f) {
    const std::vector<uint8_t> before = Bytes(nr);
    int32_t code = 0;
    try {
      // Only the storage handler's own exception is caught. One of another class escapes and fails
      // the test, and a call that raises nothing yields 0, which the callers compare with the
      // expected code.
      f();
    } catch (const EkrSimpleBitArrayStorageHandlerTableEngineException& e) {
      code = e.ErrorCode();
      EXPECT_NE(e.Message().find("Key violation."), std::string::npos);
    }
    EXPECT_EQ(Bytes(nr), before);
    return code;
  }

  // The table, handler and BLOB engine pointers are borrowed from the open table and its tree. The
  // transaction is replaced when a test commits, so that TearDown rolls back the current one.
  TkrServerRootTable* table = nullptr;
  TkrBaseBitArrayStorageHandlerTableEngine* handler = nullptr;
  TkrBaseBlobEngine* blobs = nullptr;
  TkrServerTransaction* t = nullptr;
};

// The expected bytes are a count of set bits in four bytes, lowest first, followed by the map. Bit
// n lies in map byte n / 8 with the value 1 shifted left by n % 8.
TEST_F(BitArrayTest, SettingAndClearingBitsKeepsTheCountAndTheMap) {
  const TkrBlobNr nr = handler->CreateBitArray(t, 0);
  EXPECT_EQ(Bytes(nr), (std::vector<uint8_t>{0x01, 0, 0, 0, 0x01}));
  // Bit 17 is in map byte 2 at position 1, hence 0x02. The map grows from one byte to three, and
  // the skipped byte in between must be zero.
  handler->SetBit(t, 17, nr);
  EXPECT_EQ(Bytes(nr), (std::vector<uint8_t>{0x02, 0, 0, 0, 0x01, 0x00, 0x02}));
  // Bit 10 falls in map byte 1 at position 2, hence 0x04. That byte already exists, so only it and
  // the count change.
  handler->SetBit(t, 10, nr);
  EXPECT_EQ(Bytes(nr), (std::vector<uint8_t>{0x03, 0, 0, 0, 0x01, 0x04, 0x02}));

  // Set twice, clear of an unset bit inside and beyond the map: refused, nothing changes.
  EXPECT_EQ(RefusedUnchanged(nr, [&] { handler->SetBit(t, 17, nr); }), krErrKeyViolation);
  // Bit 3 is in the first map byte but not set. Bit 100 in the next check would be in map byte 12,
  // while the map has only three bytes.
  EXPECT_EQ(RefusedUnchanged(nr, [&] { handler->ClearBit(t, 3, nr); }), krErrKeyViolation);
  EXPECT_EQ(RefusedUnchanged(nr, [&] { handler->ClearBit(t, 100, nr); }), krErrKeyViolation);

  // The result tells whether the array was deleted. Bits 0, 10 and 17 are set, so clearing two of
  // them leaves one and both calls return false.
  EXPECT_FALSE(handler->ClearBit(t, 0, nr));
  EXPECT_FALSE(handler->ClearBit(t, 10, nr));
  // The map never shrinks.
  EXPECT_EQ(Bytes(nr), (std::vector<uint8_t>{0x01, 0, 0, 0, 0x00, 0x00, 0x02}));
  // With one bit left, clearing another one must not take the array with it.
  EXPECT_EQ(RefusedUnchanged(nr, [&] { EXPECT_FALSE(handler->ClearBit(t, 9, nr)); }),
            krErrKeyViolation);
  EXPECT_EQ(RefusedUnchanged(nr, [&] { handler->ClearBit(t, 0, nr); }), krErrKeyViolation);

  // Clearing the only set bit deletes the BLOB.
  EXPECT_TRUE(handler->ClearBit(t, 17, nr));
  uint32_t length = 0;
  // A deleted BLOB may show itself by a nonzero result or by an exception. The flag starts as true
  // so that the exception path also counts as gone.
  bool gone = true;
  try {
    gone = blobs->BlobGetLength(t, length, nr, {}) != 0;
  } catch (const EkrBaseException&) {
  }
  EXPECT_TRUE(gone);
}

TEST_F(BitArrayTest, HighestBitAndArraysSurviveACommit) {
  // The highest bit is the last of 65536 map bytes: 65536 * 8 - 1 = 524287, which is position 7 of
  // byte 65535, hence 0x80 at the end. Creating an array with it allocates the full map at once.
  const uint32_t last = krBitArrayMaxBits - 1;
  const TkrBlobNr high = handler->CreateBitArray(t, last);
  std::vector<uint8_t> expected(4 + 65536, 0);
  expected[0] = 1;
  expected.back() = 0x80;
  EXPECT_EQ(Bytes(high), expected);
  const TkrBlobNr low = handler->CreateBitArray(t, 9);
  // Bit 9 alone needs two map bytes; this call stretches the map to its full size. Bit 9 stays in
  // map byte 1, which is byte 5 of the BLOB after the four count bytes.
  handler->SetBit(t, last, low);
  t->Commit();
  // The committed transaction is finished, so reading back needs a new one. The BLOB numbers stay
  // valid across it.
  t = Writing(table);
  std::vector<uint8_t> grown(4 + 65536, 0);
  grown[0] = 2;
  grown[5] = 0x02;
  grown.back() = 0x80;
  EXPECT_EQ(Bytes(low), grown);
  // The array low still holds its highest bit and survives, while high loses its only bit and is
  // deleted.
  EXPECT_FALSE(handler->ClearBit(t, 9, low));
  EXPECT_TRUE(handler->ClearBit(t, last, high));
}

// A BLOB too short for its count is no bit array: refused, not read past its end.
TEST_F(BitArrayTest, ABlobShorterThanItsCountIsRefused) {
  TkrBlobNr nr = 0;
  blobs->BlobCreate(t, nr);
  // Two bytes cannot hold the four-byte count, so both operations have to refuse before they look
  // at any map byte.
  const uint8_t two[] = {1, 0};
  blobs->BlobWrite(t, 0, nr, 2, two);
  EXPECT_EQ(RefusedUnchanged(nr, [&] { handler->SetBit(t, 0, nr); }), krErrKeyViolation);
  EXPECT_EQ(RefusedUnchanged(nr, [&] { handler->ClearBit(t, 0, nr); }), krErrKeyViolation);
}

// A count beyond the bits an array can hold is damage: neither carried on (wrapping to 0,
// which would make the array's last bit impossible to clear) nor counted down.
TEST_F(BitArrayTest, ACountBeyondTheArraysBitsIsRefused) {
  // The first value is just one above the limit; the second is the largest a 32-bit count can
  // hold, where adding one would give 0.
  for (const uint32_t count : {krBitArrayMaxBits + 1, 0xFFFFFFFFu}) {
    SCOPED_TRACE(count);
    TkrBlobNr nr = 0;
    blobs->BlobCreate(t, nr);
    // The map byte has bit 0 set and bit 1 clear, so setting 1 and clearing 0 would both be valid
    // with a proper count. The count alone is therefore what causes the refusal.
    uint8_t bytes[5] = {0, 0, 0, 0, 0x01};
    rtl::PutU32(bytes, count);
    blobs->BlobWrite(t, 0, nr, sizeof bytes, bytes);
    EXPECT_EQ(RefusedUnchanged(nr, [&] { handler->SetBit(t, 1, nr); }), krErrKeyViolation);
    EXPECT_EQ(RefusedUnchanged(nr, [&] { handler->ClearBit(t, 0, nr); }), krErrKeyViolation);
  }
}

}  // namespace
}  // namespace krtest
