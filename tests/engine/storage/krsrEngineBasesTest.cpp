// The bases through which the server engine plugs its per-table engines and handlers in:
// how their classes are found, and the null BLOB handler.
#include <gtest/gtest.h>

#include "engine/dictionary/krsdDataDictionary.h"
#include "engine/dictionary/krsdDataDictionaryFulltext.h"
#include "engine/dictionary/krsdFieldsDescriptor.h"
#include "engine/dictionary/krsdIndexDescriptor.h"
#include "engine/dictionary/krsdRefIntegrityDescriptor.h"
#include "engine/storage/krseFulltextEngineTable.h"
#include "engine/storage/krsrBlobHandlerBase.h"
#include "engine/storage/krsrFulltextEngineBase.h"
#include "engine/storage/krsrRefIntEngineBase.h"
#include "engine/storage/krsrSortEngineBase.h"
#include "platform/rtl/Streams.h"
#include "tests/engine/storage/krsrStorageTestFixtures.h"

namespace {

using namespace kr;
using krtest::CodeOf;

class TkrRefIntegrityEngine : public TkrBaseRefIntegrityEngine {
  KR_REGISTERABLE_CLASS(TkrRefIntegrityEngine, TkrBaseRefIntegrityEngine)
 public:
  TkrRefIntegrityEngine(const TkrRefIntegrityDescriptor* d, TkrAbstractCursor* c)
      : TkrBaseRefIntegrityEngine(d, c), descriptor(d) {}
  int32_t NotifyAction(TkrExtenderAction, bool, TkrExtenderArgs) override { return 0; }
  // Kept so that the test can compare it with the dictionary's own descriptor; the pointer is
  // borrowed, so the dictionary must outlive its use.
  const TkrRefIntegrityDescriptor* descriptor;
};

// Cursor counterpart, likewise found by its exact class name once the fulltext test has registered
// it.
class TkrFulltextCursorEngine : public TkrBaseFulltextCursorEngine {
  KR_REGISTERABLE_CLASS(TkrFulltextCursorEngine, TkrBaseFulltextCursorEngine)
 public:
  using TkrBaseFulltextCursorEngine::TkrBaseFulltextCursorEngine;
  int32_t UpdateRecordKeys(TkrBaseTransaction*, const uint8_t*, uint64_t, const uint8_t*,
                           uint64_t) override {
    return 0;
  }
};

// Runs f, drops its result and returns the text of the rtl::Exception it throws. Without an
// exception the result is empty, so a search for the expected text gives npos and the caller's
// EXPECT_NE fails. Other exception types pass through.
template <class F>
std::string MessageOf(F&& f) {
  try {
    f();
  } catch (const rtl::Exception& e) {
    return e.Message();
  }
  return {};
}

TEST(EngineBases, ReferentialIntegrityEngineIsNamedAfterItsDescriptor) {
  auto d = rtl::MakeOwned<TkrDataDictionary>();
  // Must run before the descriptor is fetched: the same call gives null here and throws below,
  // because krGetRefIntegrityDescriptor adds the descriptor to the dictionary.
  EXPECT_EQ(TkrBaseRefIntegrityEngine::CreateForTable(d.get(), nullptr), nullptr);
  const TkrRefIntegrityDescriptor* descriptor = krGetRefIntegrityDescriptor(d.get());
  EXPECT_NE(MessageOf([&] {
              TkrBaseRefIntegrityEngine::CreateForTable(d.get(), nullptr);
            }).find("Unknown RefIntegrity engine: \"TkrRefIntegrityEngine\""),
            std::string::npos);
  // Registered just around the creation and removed before the first ASSERT, which would leave the
  // test on failure and keep the class registered for later tests.
  TkrRefIntegrityEngine::StaticClassInfo()->RegisterEngine();
  rtl::Owned<TkrBaseRefIntegrityEngine> engine(
      TkrBaseRefIntegrityEngine::CreateForTable(d.get(), nullptr));
  TkrRefIntegrityEngine::StaticClassInfo()->UnregisterEngine();
  ASSERT_NE(dynamic_cast<TkrRefIntegrityEngine*>(engine.get()), nullptr);
  EXPECT_EQ(static_cast<TkrRefIntegrityEngine*>(engine.get())->descriptor, descriptor);
}

TEST(EngineBases, FulltextEnginesAreNamedAfterTheDescriptorAndTheTableEngine) {
  auto d = rtl::MakeOwned<TkrDataDictionary>();
  // A dictionary without a fulltext descriptor needs no engine, so the result is null and not an
  // error; the same holds below for a cursor without a table engine.
  EXPECT_EQ(TkrBaseFulltextTableEngine::CreateForDictionary(d.get(), {}, nullptr, nullptr),
            nullptr);
  EXPECT_EQ(TkrBaseFulltextCursorEngine::CreateForTableEngine(nullptr, nullptr), nullptr);
  d->CustomDescsDescriptor()->AddCustomDescriptor(krFulltextDescriptorName,
                                                  TkrFulltextDescriptor::StaticClassInfo());
  // A lambda, because the creation runs three times: twice to fail, for the code and for the
  // message, and once to succeed.
  const auto create = [&] {
    return rtl::Owned<TkrBaseFulltextTableEngine>(
        TkrBaseFulltextTableEngine::CreateForDictionary(d.get(), {}, nullptr, nullptr));
  };
  // The storage units register the table engine; without it no engine serves the
  // descriptor.
  TkrFulltextTableEngine::StaticClassInfo()->UnregisterEngine();
  EXPECT_EQ(CodeOf(create), 15503);
  EXPECT_NE(MessageOf(create).find("Unknown Fulltext engine: \"TkrFulltextTableEngine\""),
            std::string::npos);
  // Puts back the registration removed above, which this test needs next and other code in the
  // process may rely on.
  TkrFulltextTableEngine::StaticClassInfo()->RegisterEngine();
  auto table = create();
  EXPECT_NE(dynamic_cast<TkrFulltextTableEngine*>(table.get()), nullptr);

  // Takes the table engine by reference, so table must stay alive and unchanged while this is
  // called.
  const auto cursor = [&] {
    return rtl::Owned<TkrBaseFulltextCursorEngine>(
        TkrBaseFulltextCursorEngine::CreateForTableEngine(table.get(), nullptr));
  };
  // The cursor engine's name follows the table engine's class: TkrFulltextTableEngine leads to
  // TkrFulltextCursorEngine.
  EXPECT_NE(MessageOf(cursor).find("Unknown Fulltext engine: \"TkrFulltextCursorEngine\""),
            std::string::npos);
  TkrFulltextCursorEngine::StaticClassInfo()->RegisterEngine();
  // The temporary owner releases the engine at the end of this statement, before its class is
  // unregistered.
  EXPECT_NE(dynamic_cast<TkrFulltextCursorEngine*>(cursor().get()), nullptr);
  TkrFulltextCursorEngine::StaticClassInfo()->UnregisterEngine();
}

TEST(EngineBases, ReplacingIgnoresLetterCase) {
  // Both the lower-case "descriptor" and the capitalised one after it are replaced, while FULLTEXT
  // keeps its case. The second check has a text shorter than the pattern, which comes back
  // unchanged.
  EXPECT_EQ(krReplaceTextIgnoreCase("TkrFULLTEXTdescriptorDescriptor", "Descriptor", "TableEngine"),
            "TkrFULLTEXTTableEngineTableEngine");
  EXPECT_EQ(krReplaceTextIgnoreCase("Desc", "Descriptor", "X"), "Desc");
}

TEST(EngineBases, NullBlobHandlerRefusesEveryBlobOperation) {
  auto h = rtl::MakeOwned<TkrNullBlobHandler>(nullptr);
  // The output variables start with values other than the expected ones, so that the checks below
  // prove the handler resets them even though it refuses the call.
  TkrBlobNr nr = 5;
  bool deleted = true;
  uint32_t length = 9;
  rtl::TMemoryStream stream;
  bool cached = true;
  // A braced list is evaluated from left to right. The three creating calls share nr, so only its
  // value after the last of them is checked.
  const int32_t codes[] = {
      h->BlobCreate(nullptr, 0, nr),
      h->FileBlobCreate(nullptr, 0, "f", nr),
      h->LinkBlobCreate(nullptr, 0, "t", 1, nr),
      h->BlobDelete(nullptr, 0, 1),
      h->BlobFree(nullptr, 0, 1, deleted),
      h->BlobTruncate(nullptr, 0, 1, 0),
      h->BlobWrite(nullptr, 0, 1, 0, 1, "x"),
      h->BlobGetLength(nullptr, 0, false, 1, length),
      h->BlobRead(nullptr, 0, false, 1, 0, 4, stream),
      h->BlobIsCached(0, 1, cached),
  };
  for (int32_t code : codes) EXPECT_EQ(code, 12289);
  EXPECT_FALSE(deleted);
  EXPECT_EQ(length, 0u);
  EXPECT_EQ(stream.Size(), 0);
  EXPECT_EQ(nr, 0u);
  EXPECT_FALSE(cached);
  std::string table = "x";
  TkrBlobNr target = 7;
  // This call has no error code: it answers false and clears both outputs.
  EXPECT_FALSE(h->BlobGetLink(nullptr, 0, 1, table, target));
  EXPECT_EQ(table, "");
  EXPECT_EQ(target, 0u);
  // The record notifications report success, unlike the BLOB operations, so a null handler does
  // not stop changes to records.
  EXPECT_EQ(h->RecordDeleting(nullptr, nullptr), 0);
  EXPECT_EQ(h->RecordInserting(nullptr, nullptr), 0);
  EXPECT_EQ(h->RecordModifying(nullptr, nullptr), 0);
  EXPECT_EQ(h->RecordModified(nullptr, nullptr, nullptr), 0);
  EXPECT_FALSE(h->HasCachedChanges());
}

// Packs the arguments it receives into its results, so that a swapped or lost argument shows up;
// the return values 3 and 4 tell the two calls apart.
class TTestLinkHandler : public TkrBaseBlobLinkHandler {
  RTL_CLASS(TTestLinkHandler, TkrBaseBlobLinkHandler)
 public:
  using TkrBaseBlobLinkHandler::TkrBaseBlobLinkHandler;
  int32_t LinkedBlobRead(std::string_view table, uint32_t offset, TkrBlobNr target, uint32_t length,
                         rtl::TStream& stream) override {
    const std::string text = std::string(table) + ":" + std::to_string(offset) + ":" +
                             std::to_string(target) + ":" + std::to_string(length);
    stream.WriteBuffer(text.data(), int64_t(text.size()));
    return 3;
  }
  int32_t LinkedBlobLength(std::string_view table, uint32_t& length, TkrBlobNr target) override {
    length = uint32_t(table.size() + target);
    return 4;
  }
};

TEST(EngineBases, LinkHandlerServesAsTheEnginesCallbacks) {
  auto h = rtl::MakeOwned<TTestLinkHandler>(nullptr);
  rtl::TMemoryStream s;
  // The callback leads back to the override in h, so h must outlive it.
  EXPECT_EQ(h->ReadEvent()("Orders", 5, 77, 10, s), 3);
  EXPECT_EQ(std::string(static_cast<const char*>(s.Memory()), size_t(s.Size())), "Orders:5:77:10");
  uint32_t length = 0;
  EXPECT_EQ(h->LengthEvent()("Orders", length, 4), 4);
  // Six letters of "Orders" plus target 4 make 10.
  EXPECT_EQ(length, 10u);
}

}  // namespace

namespace {

using namespace kr;

// The overrides do no sorting; the test looks only at what the base class sets up on construction.
class TTestSortEngine : public TkrBaseSortEngine {
  RTL_CLASS_META(TTestSortEngine, TkrBaseSortEngine, MetaClass)
 public:
  using TkrBaseSortEngine::TkrBaseSortEngine;
  int32_t Get(uint8_t*) override { return 8706; }
  int32_t Put(const uint8_t*) override { return 0; }
  bool IterateKeyGroups(uint8_t*&, bool*, void*, TkrSortIterateCallback, void*) override {
    return false;
  }
  bool Iterate(uint8_t*&, void*, TkrSortIterateCallback, void*) override { return false; }
};

TEST(EngineBases, SortEngineKeepsTheSortIndexAlone) {
  auto rows = rtl::MakeOwned<TkrDataDictionary>();
  TkrFieldsDescriptor* fields = rows->FieldsDescriptor();
  fields->AddField("A", "", krtInt32, 0, 0, false);
  fields->AddField("B", "", krtNullString, 20, 0, false);
  static_cast<TkrCompKeyDescriptor*>(
      rows->IndicesDescriptor()->AddIndex("Primary", 0, 2, "", nullptr)->KeyDescriptor())
      ->AddKeyField(0);
  // The sort index goes into a copy of the dictionary, so that rows stays as it was; field number
  // 1 means B in both.
  auto sortRows = rtl::MakeOwned<TkrDataDictionary>();
  sortRows->Assign(rows.get());
  TkrIndexDescriptor* order = sortRows->IndicesDescriptor()->AddIndex("ByB", 0, 2, "", nullptr);
  static_cast<TkrCompKeyDescriptor*>(order->KeyDescriptor())->AddKeyField(1);

  // Taken before the engine exists, for comparison at the end.
  const int32_t rowIndices = rows->IndicesDescriptor()->IndexCount();
  ASSERT_GE(rowIndices, 2);  // the sequential index and Primary
  auto sort = rtl::MakeOwned<TTestSortEngine>(nullptr, order, *rows);
  EXPECT_EQ(sort->RowDictionary().IndicesDescriptor()->IndexCount(), 1);
  EXPECT_EQ(sort->RowDictionary().IndicesDescriptor()->Index(0)->Name(), "ByB");
  const TkrMainIndicesDescriptor* plain = sort->PlainRowDictionary().IndicesDescriptor();
  // Either form of having no index is accepted: no descriptor at all, or an empty one.
  EXPECT_TRUE(plain == nullptr || plain->IndexCount() == 0);
  EXPECT_EQ(sort->RecordLength(), fields->GetRecordLength());
  // Together these three checks demand the record length rounded up to the next multiple of 16: 25
  // would give 32, and 32 would stay 32.
  EXPECT_EQ(sort->BufferRecordLength() % 16, 0);
  EXPECT_GE(sort->BufferRecordLength(), sort->RecordLength());
  EXPECT_LT(sort->BufferRecordLength() - sort->RecordLength(), 16);
  EXPECT_GT(sort->KeyEngine().KeyByteCount(), 20);
  // The rows' own dictionary keeps its index.
  EXPECT_EQ(rows->IndicesDescriptor()->IndexCount(), rowIndices);
}

}  // namespace
