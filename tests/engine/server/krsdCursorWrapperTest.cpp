// The cursor wrapper over a table cursor: modes and their refusals, posting new and changed
// records, BLOB texts written, cut and cleared.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "engine/dictionary/krsdDictionaryItem.h"
#include "engine/foundation/krllErrorCodes.h"
#include "engine/server/krsdCursorWrapper.h"
#include "platform/rtl/Streams.h"
#include "tests/engine/server/krsrCursorTestFixture.h"

namespace {

using namespace kr;

class CursorWrapperTest : public krtest::CursorTest {
 protected:
  void SetUp() override {
    krtest::CursorTest::SetUp();
    CreateTable("Orders");
    wrapper = std::make_unique<TkrsdCursorWrapper>(Open("Orders"));
  }
  void TearDown() override { wrapper.reset(); }

  std::string Message(const std::function<void()>& f) {
    try {
      f();
    } catch (const EkrBaseException& e) {
      return e.RawMessage();
    }
    return {};
  }
  // The text of the current record's BLOB.
  std::string BlobText() {
    const int64_t nr = BlobOf(wrapper->Cursor(), wrapper->Record());
    if (nr == 0) return "<null>";
    uint32_t length = 0;
    EXPECT_EQ(wrapper->Cursor()->BlobGetLength(krtest::kOrderData, length, nr, false), 0);
    rtl::TStringStream out;
    EXPECT_EQ(wrapper->Cursor()->BlobRead(krtest::kOrderData, 0, nr, length, out, false), 0);
    return out.DataString();
  }

  std::unique_ptr<TkrsdCursorWrapper> wrapper;
};

TEST_F(CursorWrapperTest, ModesAndPosts) {
  // An empty table: at its end from the start.
  EXPECT_TRUE(wrapper->AtEnd());
  EXPECT_EQ(wrapper->First(), krErrEof);
  EXPECT_EQ(Message([&] { wrapper->Post(); }), "Not in Insert or Edit mode");
  EXPECT_EQ(Message([&] { wrapper->Cancel(); }), "Not in Insert or Edit mode");
  EXPECT_EQ(Message([&] { wrapper->SetFieldAsVariant("ID", rtl::Variant(1)); }),
            "Not in Insert or Edit mode");

  wrapper->Insert();
  EXPECT_EQ(Message([&] { wrapper->Insert(); }), "Already in Insert or Edit mode");
  EXPECT_EQ(Message([&] { wrapper->Edit(); }), "Already in Insert or Edit mode");
  wrapper->SetFieldAsVariant("ID", rtl::Variant(7));
  wrapper->SetFieldAsVariant("Name", rtl::Variant("seven"));
  wrapper->Post();
  EXPECT_EQ(wrapper->Mode(), TkrsdCursorWrapper::kBrowse);
  EXPECT_EQ(wrapper->First(), 0);
  EXPECT_EQ(AsOrder(wrapper->Cursor(), wrapper->Record()).name, "seven");

  wrapper->Edit();
  wrapper->SetFieldAsVariant("Name", rtl::Variant("SEVEN"));
  wrapper->Post();
  wrapper->First();
  EXPECT_EQ(AsOrder(wrapper->Cursor(), wrapper->Record()).name, "SEVEN");

  // A cancelled edit changes nothing; a duplicate key raises its code.
  wrapper->Edit();
  wrapper->SetFieldAsVariant("Name", rtl::Variant("gone"));
  EXPECT_EQ(wrapper->Cancel(), 0);
  EXPECT_EQ(AsOrder(wrapper->Cursor(), wrapper->Record()).name, "SEVEN");
  wrapper->Insert();
  wrapper->SetFieldAsVariant("ID", rtl::Variant(7));
  EXPECT_THROW(wrapper->Post(), EkrBaseDictionaryException);
}

TEST_F(CursorWrapperTest, BlobTexts) {
  wrapper->Insert();
  wrapper->SetFieldAsVariant("ID", rtl::Variant(1));
  // A text and then an empty one leave the new record's field null.
  wrapper->SetBlobFieldAsString("Data", "first");
  wrapper->SetBlobFieldAsString("Data", "");
  EXPECT_EQ(BlobText(), "<null>");
  wrapper->SetBlobFieldAsString("Data", "a longer text");
  wrapper->Post();
  wrapper->First();
  EXPECT_EQ(BlobText(), "a longer text");

  // A shorter text leaves no tail of the longer one.
  wrapper->Edit();
  wrapper->SetBlobFieldAsString("Data", "short");
  wrapper->Post();
  wrapper->First();
  EXPECT_EQ(BlobText(), "short");

  // An unknown field is refused (never a write at a negative field).
  try {
    wrapper->SetBlobFieldAsString("Nope", "x");
    ADD_FAILURE() << "an unknown field is written";
  } catch (const EkrDictionaryItemException& e) {
    EXPECT_EQ(e.ErrorCode(), krErrInvalidFieldName);
  }
}

}  // namespace
