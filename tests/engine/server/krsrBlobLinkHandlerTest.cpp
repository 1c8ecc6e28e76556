// Link BLOBs read through the database's link handler: the bytes and length of the BLOB
// they refer to, the cached cursor on the target table that closes when the table's owner
// wants it alone, a target table that does not exist, and links that lead back to
// themselves (refused when made, and bounded when a damaged table holds one).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/server/krsrBlobLinkHandler.h"
#include "tests/engine/server/krsrCursorTestFixture.h"

namespace krtest {
namespace {

class BlobLinkTest : public CursorTest {
 protected:
  void SetUp() override {
    CursorTest::SetUp();
    CreateTable("Orders");
    CreateTable("Targets");
    TkrServerTableCursor* targets = Open("Targets");
    ASSERT_NE(targets, nullptr);
    std::vector<uint8_t> record = Order(targets, 1, "t1");
    const int64_t blob = NewBlob(targets, kPayload);
    SetBlob(targets, record.data(), blob);
    ASSERT_EQ(targets->RecordInsert(0, record.data()), 0) << LastErrorText();
    targetBlob = blob;
    // The target table keeps no cursor of the test's own.
    targets->Free();
    orders = Open("Orders");
    ASSERT_NE(orders, nullptr);
  }
  // A new Orders record whose BLOB links to the target; the link's number.
  int64_t LinkTo(const std::string& tableName, int64_t target) {
    int64_t link = 0;
    EXPECT_EQ(db->TransactionStart(false, false), 0) << LastErrorText();
    EXPECT_EQ(orders->BlobLinkTo(kOrderData, tableName, target, link), 0) << LastErrorText();
    std::vector<uint8_t> record = Order(orders, ++lastId);
    SetBlob(orders, record.data(), link);
    EXPECT_EQ(orders->RecordInsert(0, record.data()), 0) << LastErrorText();
    EXPECT_EQ(db->TransactionCommit(), 0) << LastErrorText();
    return link;
  }
  TkrBlobLinkHandler& Handler() { return *static_cast<TkrServerDatabase*>(db)->BlobLinkHandler(); }
  std::string ReadPart(int64_t blobNr, uint32_t offset, uint32_t length) {
    rtl::TMemoryStream stream;
    const int32_t rc = orders->BlobRead(kOrderData, offset, blobNr, length, stream, false);
    if (rc != 0) return "<" + std::to_string(rc) + ">";
    return std::string(static_cast<const char*>(stream.Memory()),
                       static_cast<size_t>(stream.Size()));
  }

  // The number the cursor's next BLOB gets: a BLOB made and deleted again leaves its
  // number free, and the engine hands it out next. Inside the caller's transaction.
  static int64_t FreedNumber(TkrServerTableCursor* cursor) {
    const int64_t freed = NewBlob(cursor, "");
    EXPECT_EQ(cursor->BlobDelete(kOrderData, freed), 0) << LastErrorText();
    return freed;
  }

  static constexpr const char* kPayload = "the bytes of the target";
  int64_t targetBlob = 0;
  int32_t lastId = 0;
  TkrServerTableCursor* orders = nullptr;
};

// The link answers the target's bytes (whole and from an offset) and length; the table
// name is matched without regard to letter case, and one cursor serves every read.
TEST_F(BlobLinkTest, ReadsTheTargetsBytesAndLengthThroughOneCachedCursor) {
  const int64_t link = LinkTo("TARGETS", targetBlob);
  EXPECT_EQ(ReadBlob(orders, link), kPayload);
  EXPECT_EQ(ReadPart(link, 4, 5), "bytes");
  uint32_t length = 0;
  EXPECT_EQ(orders->BlobGetLength(kOrderData, length, link, false), 0) << LastErrorText();
  EXPECT_EQ(length, std::string(kPayload).size());
  const int64_t again = LinkTo("targets", targetBlob);
  EXPECT_EQ(ReadBlob(orders, again), kPayload);
  EXPECT_EQ(Handler().CachedCursorCount(), 1);
}

// Another session asking for the target table alone gets it: the cached cursor closes on
// request. While that session holds the table, a link read answers the open's refusal and
// caches nothing; once it lets go, the link reads again.
TEST_F(BlobLinkTest, CachedCursorClosesWhenTheTargetsOwnerWantsItAlone) {
  const int64_t link = LinkTo("Targets", targetBlob);
  ASSERT_EQ(ReadBlob(orders, link), kPayload);
  ASSERT_EQ(Handler().CachedCursorCount(), 1);

  TkrAbstractDatabase* other = OpenDatabase(s.OpenSession());
  ASSERT_NE(other, nullptr);
  TkrServerTableCursor* alone = Open("Targets", other, 2, krShareExclusive);
  ASSERT_NE(alone, nullptr);
  EXPECT_EQ(Handler().CachedCursorCount(), 0);

  uint32_t length = 0;
  const int32_t refused = orders->BlobGetLength(kOrderData, length, link, false);
  EXPECT_NE(refused, 0);
  EXPECT_EQ(ReadBlob(orders, link), "<" + std::to_string(refused) + ">");
  EXPECT_EQ(Handler().CachedCursorCount(), 0);

  alone->Free();
  EXPECT_EQ(ReadBlob(orders, link), kPayload);
  EXPECT_EQ(Handler().CachedCursorCount(), 1);
}

// A link to a table that does not exist answers the open's error, through a read and
// through GetCursor, and leaves nothing cached.
TEST_F(BlobLinkTest, UnknownTableAnswersItsOpenErrorAndCachesNothing) {
  const int64_t link = LinkTo("Nowhere", 1);
  EXPECT_EQ(ReadBlob(orders, link), "<" + std::to_string(krErrTableDoesNotExist) + ">");
  TkrServerTableCursor* cursor = reinterpret_cast<TkrServerTableCursor*>(1);
  EXPECT_EQ(Handler().GetCursor("Nowhere", "", cursor), krErrTableDoesNotExist);
  EXPECT_EQ(cursor, nullptr);
  EXPECT_EQ(Handler().CachedCursorCount(), 0);
}

// A link that would lead back to itself is refused when it is made, directly (a link to
// the number it gets itself) or through a link of another table; nothing is left behind.
// A link to a link that ends in a plain BLOB is no cycle and reads the plain BLOB.
TEST_F(BlobLinkTest, RefusesALinkThatWouldLeadBackToItself) {
  ASSERT_EQ(db->TransactionStart(false, false), 0) << LastErrorText();
  const int64_t self = FreedNumber(orders);
  int64_t made = -1;
  EXPECT_EQ(orders->BlobLinkTo(kOrderData, "orders", self, made), krErrBlobGeneral);
  EXPECT_EQ(made, 0);
  EXPECT_NE(LastErrorText().find("back to itself"), std::string::npos) << LastErrorText();
  // The refused link's number is free again.
  EXPECT_EQ(FreedNumber(orders), self);
  ASSERT_EQ(db->TransactionCommit(), 0) << LastErrorText();

  // Orders -> Targets -> Orders: a Targets link names the number Orders hands out next,
  // and the Orders link that gets that number would close the cycle.
  TkrServerTableCursor* targets = Open("Targets");
  ASSERT_NE(targets, nullptr);
  ASSERT_EQ(db->TransactionStart(false, false), 0) << LastErrorText();
  const int64_t next = FreedNumber(orders);
  int64_t back = 0;
  ASSERT_EQ(targets->BlobLinkTo(kOrderData, "Orders", next, back), 0) << LastErrorText();
  EXPECT_EQ(orders->BlobLinkTo(kOrderData, "Targets", back, made), krErrBlobGeneral);
  EXPECT_EQ(made, 0);
  EXPECT_EQ(FreedNumber(orders), next);
  ASSERT_EQ(db->TransactionRollback(), 0) << LastErrorText();

  // Orders -> Targets (a link) -> Targets (plain): no cycle.
  ASSERT_EQ(db->TransactionStart(false, false), 0) << LastErrorText();
  int64_t middle = 0;
  ASSERT_EQ(targets->BlobLinkTo(kOrderData, "Targets", targetBlob, middle), 0) << LastErrorText();
  std::vector<uint8_t> record = Order(targets, 2);
  SetBlob(targets, record.data(), middle);
  ASSERT_EQ(targets->RecordInsert(0, record.data()), 0) << LastErrorText();
  ASSERT_EQ(db->TransactionCommit(), 0) << LastErrorText();
  targets->Free();
  EXPECT_EQ(ReadBlob(orders, LinkTo("Targets", middle)), kPayload);
}

// A damaged table whose link names itself (made past the cursor's check, as a damaged
// file would hold it) answers an engine error for the read and the length, instead of
// following the link until the stack runs out; the cursor stays usable.
TEST_F(BlobLinkTest, ALinkThatNamesItselfAnswersAnErrorWhenRead) {
  ASSERT_EQ(db->TransactionStart(false, false), 0) << LastErrorText();
  const int64_t self = FreedNumber(orders);
  TkrBlobNr made = 0;
  ASSERT_EQ(orders->BlobHandler()->LinkBlobCreate(orders->Transaction(), kOrderData, "Orders",
                                                  static_cast<TkrBlobNr>(self), made),
            0);
  ASSERT_EQ(static_cast<int64_t>(made), self);
  std::vector<uint8_t> record = Order(orders, ++lastId);
  SetBlob(orders, record.data(), self);
  ASSERT_EQ(orders->RecordInsert(0, record.data()), 0) << LastErrorText();
  ASSERT_EQ(db->TransactionCommit(), 0) << LastErrorText();

  EXPECT_EQ(ReadBlob(orders, self), "<" + std::to_string(krErrBlobGeneral) + ">");
  EXPECT_NE(LastErrorText().find("link"), std::string::npos) << LastErrorText();
  uint32_t length = 7;
  EXPECT_EQ(orders->BlobGetLength(kOrderData, length, self, false), krErrBlobGeneral);
  EXPECT_EQ(ReadBlob(orders, LinkTo("Targets", targetBlob)), kPayload);
}

}  // namespace
}  // namespace krtest
