// The client's dataset over a real engine: a table opened as a dataset and walked in index
// order both ways, reversed, by bookmark, record number and in blocks; every field type
// read through the dataset's fields; binding, timeouts and closing with the database.
#include <gtest/gtest.h>

#include <algorithm>

#include <cfloat>
#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "engine/client/krdbBlobStream.h"
#include "engine/server/krsrAliasHandler.h"
#include "platform/db/DataSource.h"
#include "platform/rtl/DateUtils.h"
#include "tests/engine/client/ClientDatasetSupport.h"

namespace {

using namespace kr;
using cltest::DatasetFixture;
using cltest::RaisedDatabaseError;
using cltest::TRecordWriter;

// A fixture whose helpers open a numbered table and turn a walk over it into a vector of IDs, so
// that a test can state an expected order as one list. The walks move the dataset itself, so a
// test must not count on its position from before the call.
class DatasetTest : public DatasetFixture {
 protected:
  // A table "Rows" of count numbered records, opened.
  rtl::Owned<TkrTable> OpenRows(int count, TkrDataSetOptions options = {}) {
    // The table has to exist and hold its records before the dataset opens on it. The options are
    // set before Open too, since the tests that change them on a used dataset close it first. The
    // caller owns the returned dataset.
    CreateTypesTable("Rows");
    InsertNumbered("Rows", count);
    auto table = NewTable("Rows");
    table->SetOptions(options);
    table->Open();
    return table;
  }
  // Reads through the dataset's field, so it gives the record the dataset stands on, not the one a
  // server cursor may have moved to.
  static int Id(TkrDataset& d) { return d.FieldByName("ID")->AsInteger(); }
  // The IDs from First to the end.
  static std::vector<int> Forward(TkrDataset& d) {
    std::vector<int> ids;
    // An empty dataset is at Eof straight after First, so the result is then an empty vector.
    // After the loop the dataset is at Eof.
    for (d.First(); !d.Eof(); d.Next()) ids.push_back(Id(d));
    return ids;
  }
  // The mirror of Forward: it starts with Last and stops when Prior finds nothing before the first
  // record. With records present it leaves the dataset standing on the first one, which callers
  // may read afterwards.
  static std::vector<int> Backward(TkrDataset& d) {
    std::vector<int> ids;
    for (d.Last(); !d.Bof(); d.Prior()) ids.push_back(Id(d));
    return ids;
  }
};

TEST_F(DatasetTest, WalksTheIndexOrderBothWays) {
  auto table = OpenRows(5);
  EXPECT_EQ(Forward(*table), (std::vector<int>{1, 2, 3, 4, 5}));
  EXPECT_EQ(Backward(*table), (std::vector<int>{5, 4, 3, 2, 1}));
  EXPECT_EQ(table->RecordCount(), 5);
  // Backward has just run off the beginning, so the current record is still ID 1. Its name is "N"
  // and the ID, and its FInt32 is ten times the ID: 10 here, and 20 for record 2.
  EXPECT_EQ(table->FieldByName("Name")->AsString(), "N1");
  EXPECT_EQ(table->FieldByName("FInt32")->AsInteger(), 10);
  // The cursor component follows the dataset and carries its name.
  EXPECT_EQ(table->CursorComponent()->Name(), "T_Rows_Cursor");
  EXPECT_EQ(table->CursorComponent()->State(), TkrStateComponentState::Started);
  // Closing the dataset must take the cursor component down with it and release the server cursor.
  // The component object itself remains and can still be asked for its state.
  table->Close();
  EXPECT_FALSE(table->CursorComponent()->GetActive());
  EXPECT_EQ(table->ServerCursor(), nullptr);
}

// With no records both ends hold at once, so loops that test either Eof or Bof do not run their
// body. Last must not clear Eof.
TEST_F(DatasetTest, AnEmptyTableIsAtBothEnds) {
  auto table = OpenRows(0);
  EXPECT_TRUE(table->Bof());
  EXPECT_TRUE(table->Eof());
  EXPECT_TRUE(table->IsEmpty());
  table->Last();
  EXPECT_TRUE(table->Eof());
  EXPECT_EQ(table->RecordCount(), 0);
}

// The record a move read, without reading it again: the image GetCurrentRecord reads, on
// every record both ways; none in an empty table or while a record is being edited.
TEST_F(DatasetTest, CurrentRecordImageIsTheRecordTheMoveRead) {
  auto table = OpenRows(3);
  // GetCurrentRecord writes into the caller's memory, so the buffer must have the dataset's record
  // length. The same length bounds the comparison with the image.
  const size_t length = static_cast<size_t>(table->RecordLength());
  std::vector<uint8_t> read(length);
  for (const bool forward : {true, false}) {
    if (forward)
      table->First();
    else
      table->Last();
    // Three records need three checks, and the third move runs past the end. The second direction
    // therefore starts from Last, not from wherever the first one stopped.
    for (int n = 0; n < 3; ++n) {
      SCOPED_TRACE(testing::Message() << (forward ? "forward " : "backward ") << n);
      const uint8_t* image = table->CurrentRecordImage();
      // The image is taken before GetCurrentRecord reads, so what is compared is what the move
      // left there. A null must stop the test here, because std::equal would read through it.
      ASSERT_NE(image, nullptr);
      ASSERT_TRUE(table->GetCurrentRecord(read.data()));
      EXPECT_TRUE(std::equal(read.begin(), read.end(), image));
      if (forward)
        table->Next();
      else
        table->Prior();
    }
  }
  table->First();
  // Editing takes the image away even though the record is still current. Cancel brings it back
  // without another move, and closing the dataset takes it away again.
  table->Edit();
  EXPECT_EQ(table->CurrentRecordImage(), nullptr);
  table->Cancel();
  EXPECT_NE(table->CurrentRecordImage(), nullptr);
  table->Close();
  EXPECT_EQ(table->CurrentRecordImage(), nullptr);
  auto empty = OpenRows(0);
  EXPECT_EQ(empty->CurrentRecordImage(), nullptr);
}

// FlipOrder mirrors the dataset: first and last, next and prior, record numbers.
TEST_F(DatasetTest, FlipOrderMirrorsNavigationAndRecordNumbers) {
  // Record numbers need dsoRecNoSupport; without it RecNo would answer -1 and the mirrored numbers
  // could not be checked.
  auto table = OpenRows(4, {dsoRecNoSupport});
  table->SetFlipOrder(true);
  table->First();
  EXPECT_EQ(Id(*table), 4);
  // A flipped number is the count minus the index position plus one. With four records ID 4 gets 4
  // - 4 + 1 = 1, and ID 1 gets 4 - 1 + 1 = 4.
  EXPECT_EQ(table->RecNo(), 1);
  EXPECT_EQ(Forward(*table), (std::vector<int>{4, 3, 2, 1}));
  EXPECT_TRUE(table->Eof());
  EXPECT_EQ(Backward(*table), (std::vector<int>{1, 2, 3, 4}));
  table->Last();
  EXPECT_EQ(Id(*table), 1);
  EXPECT_EQ(table->RecNo(), 4);

  // Switching back on an open dataset keeps the record.
  table->First();
  table->Next();  // ID 3
  // ID 3 had number 2 in the flipped order and has number 3 in the plain one, so the record is
  // kept and not its number. The next move then goes to ID 4, where the flipped order would have
  // led to ID 2.
  table->SetFlipOrder(false);
  EXPECT_EQ(Id(*table), 3);
  EXPECT_EQ(table->RecNo(), 3);
  table->Next();
  EXPECT_EQ(Id(*table), 4);

  // Set while closed, the flag applies at the next open.
  table->Close();
  // There is no current record to keep while closed. Open then lands on the first record of the
  // flipped order, ID 4.
  table->SetFlipOrder(true);
  table->Open();
  EXPECT_EQ(Id(*table), 4);
}

TEST_F(DatasetTest, RecordNumbersNeedTheOption) {
  auto table = OpenRows(5);
  EXPECT_FALSE(table->IsSequenced());
  // Without the option -1 stands for no record number, and setting one neither moves the dataset
  // nor raises an error.
  EXPECT_EQ(table->RecNo(), -1);
  table->SetRecNo(3);  // ignored
  EXPECT_EQ(Id(*table), 1);

  table->Close();
  // The dataset is closed around the change of options, and the next Open applies them.
  table->SetOptions({dsoRecNoSupport});
  table->Open();
  EXPECT_TRUE(table->IsSequenced());
  table->SetRecNo(3);
  EXPECT_EQ(Id(*table), 3);
  EXPECT_EQ(table->RecNo(), 3);
  // There are only five records, so 99 names none of them. The dataset must stay on ID 3 and not
  // jump to an end.
  table->SetRecNo(99);  // errors are not raised; the record stays
  EXPECT_EQ(Id(*table), 3);
}

TEST_F(DatasetTest, BookmarksReturnToTheirRecordAndCompareInDatasetOrder) {
  auto table = OpenRows(5);
  table->First();
  table->Next();
  // Two moves lie between the bookmarks, so they mark IDs 2 and 4 with one record between them.
  const vcl::TBookmarkStr second = table->GetBookmark();
  table->Next();
  table->Next();
  const vcl::TBookmarkStr fourth = table->GetBookmark();
  // The size of a bookmark depends on the index the dataset walks, so it is asked of the
  // descriptor for I_ID. The deletion below passes the same size to a server cursor.
  ASSERT_EQ(second.size(), static_cast<size_t>(table->TableDescriptor()->GetBookmarkSize(
                               table->TableDescriptor()->IndexNumberByName("I_ID"))));

  table->SetBookmark(second);
  EXPECT_EQ(Id(*table), 2);
  EXPECT_TRUE(table->BookmarkValid(vcl::BookmarkOf(fourth)));
  EXPECT_FALSE(table->BookmarkValid(nullptr));

  const vcl::TBookmark b2 = vcl::BookmarkOf(second);
  const vcl::TBookmark b4 = vcl::BookmarkOf(fourth);
  struct Case {
    vcl::TBookmark a, b;
    int plain, flipped;
  };
  // In plain order a null bookmark compares as greater than a real one, and two nulls are equal.
  // Flipping negates each result: b2 against b4 gives -1 plain and 1 flipped, while 0 stays 0.
  const Case cases[] = {
      {nullptr, nullptr, 0, 0}, {nullptr, b2, 1, -1}, {b2, nullptr, -1, 1},
      {b2, b4, -1, 1},          {b4, b2, 1, -1},      {b2, b2, 0, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(table->CompareBookmarks(c.a, c.b), c.plain);
    // The order is switched on the open dataset and must be switched back before the next case,
    // whose first comparison expects plain order.
    table->SetFlipOrder(true);
    EXPECT_EQ(table->CompareBookmarks(c.a, c.b), c.flipped);
    table->SetFlipOrder(false);
  }

  // A bookmark of a record that is gone is no longer valid.
  auto cursor = OpenServerCursor("Rows");
  // The bookmark was made in the order of I_ID, so the second cursor has to be on that index
  // before it can go to it. Each step is asserted, because a delete on another record would leave
  // b4 valid and make the last check meaningless.
  ASSERT_EQ(cursor->SwitchToIndex("I_ID", -1, false), 0);
  ASSERT_EQ(cursor->SetToBookmark(b4, static_cast<int32_t>(fourth.size())), 0);
  ASSERT_EQ(cursor->RecordGet(0, nullptr), 0);
  ASSERT_EQ(cursor->RecordDelete(nullptr), 0);
  // The bytes of b4 have not changed since it was found valid above. Only the record is gone, so
  // BookmarkValid must depend on the table's present contents.
  EXPECT_FALSE(table->BookmarkValid(b4));
}

// A data link that asks for a window of several record buffers.
class TWindowLink : public vcl::TDataLink {
 public:
  explicit TWindowLink(int count) { SetBufferCount(count); }
};

// The dataset reads its records with their bookmarks unsealed and seals one when it is
// handed out or used: the bookmarks given out are the cursor's own, byte for byte, and a
// record of the buffer window the cursor left behind is found again by its bookmark.
TEST_F(DatasetTest, BookmarksOfRecordsReadAheadAreTheCursorsOwn) {
  auto table = OpenRows(6);
  std::vector<vcl::TBookmarkStr> expected;
  {
    // The expected bookmarks come from a separate cursor, so they do not depend on how the dataset
    // reads ahead. It walks I_ID, the order in which the dataset meets the records, and its scope
    // ends before the dataset is walked.
    auto cursor = OpenServerCursor("Rows");
    ASSERT_EQ(cursor->SwitchToIndex("I_ID", -1, false), 0);
    std::vector<char> mark(static_cast<size_t>(table->TableDescriptor()->GetBookmarkSize(
        table->TableDescriptor()->IndexNumberByName("I_ID"))));
    // No record data is needed here, so the buffer is null; the move alone gives the cursor a
    // position to take a bookmark of.
    while (cursor->RecordGetNext(0, nullptr) == 0) {
      ASSERT_EQ(cursor->GetBookmark(mark.data(), static_cast<int32_t>(mark.size())), 0);
      expected.emplace_back(mark.begin(), mark.end());
    }
  }
  ASSERT_EQ(expected.size(), 6u);
  auto source = rtl::MakeOwned<vcl::TDataSource>(nullptr);
  // The window of three records makes the dataset's current record and the cursor's position
  // differ, since the cursor may have read further than the record shown.
  TWindowLink link(3);
  link.SetDataSource(source.get());
  source->SetDataSet(table.get());
  for (const bool forward : {true, false}) {
    SCOPED_TRACE(forward);
    std::vector<int> ids;
    if (forward)
      table->First();
    else
      table->Last();
    while (!(forward ? table->Eof() : table->Bof())) {
      ids.push_back(Id(*table));
      // The IDs run from 1 to 6 in index order, so the bookmark of ID n is at n - 1. This holds in
      // both directions, whereas a running counter would fit only the forward walk.
      EXPECT_EQ(table->GetBookmark(), expected[static_cast<size_t>(Id(*table) - 1)]);
      if (forward)
        table->Next();
      else
        table->Prior();
    }
    EXPECT_EQ(ids.size(), 6u);
  }
  // Back inside the window, with no read: the cursor goes to the record by its bookmark.
  table->Last();
  std::vector<uint8_t> read(static_cast<size_t>(table->RecordLength()));
  // After Last the current record is 6 and a window of three can hold 4, 5 and 6. The steps go
  // back to 5 and 4, then forward to 5 and 6, so none of them leaves the window.
  for (const int id : {5, 4, 5, 6}) {
    SCOPED_TRACE(id);
    if (id < Id(*table))
      table->Prior();
    else
      table->Next();
    ASSERT_EQ(Id(*table), id);
    // This read and the key below need the cursor on the record shown. Had the cursor stayed where
    // its last read left it, they would give another record's data and key, and the comparisons
    // would fail.
    ASSERT_TRUE(table->GetCurrentRecord(read.data()));
    EXPECT_TRUE(std::equal(read.begin(), read.end(), table->CurrentRecordImage()));
    rtl::Variant key;
    table->GetKeyAsVariant(key);
    EXPECT_EQ(key.AsInt64(), id);
  }
  // expected[1] belongs to ID 2, which lies outside the window at the end of the table. A bookmark
  // made by another cursor must therefore move the dataset as its own would.
  table->SetBookmark(expected[1]);
  EXPECT_EQ(Id(*table), 2);
  // The link lets go of the source while the source and the dataset still exist.
  link.SetDataSource(nullptr);
}

// Block reads: the dataset reads batches of about BlockReadSize bytes, forward or (with
// FlipOrder) backward, and serves fields and bookmarks from the batch.
TEST_F(DatasetTest, BlockReadsWalkTheTableInBatches) {
  CreateTypesTable("Rows");
  InsertNumbered("Rows", 40);
  for (const bool flip : {false, true}) {
    SCOPED_TRACE(flip);
    auto table = NewTable("Rows");
    table->SetFlipOrder(flip);
    // The size is set before Open, so the dataset opens straight into the block-read state and
    // becomes unidirectional.
    table->SetBlockReadSize(1000);  // a few records per batch
    table->Open();
    EXPECT_EQ(table->State(), vcl::dsBlockRead);
    EXPECT_TRUE(table->IsUniDirectional());
    std::vector<int> ids;
    std::vector<vcl::TBookmarkStr> marks;
    for (; !table->Eof(); table->Next()) {
      ids.push_back(Id(*table));
      // Name is checked against the ID of the same record, so fields taken from different entries
      // of a batch would show.
      EXPECT_EQ(table->FieldByName("Name")->AsString(), "N" + std::to_string(ids.back()));
      marks.push_back(table->GetBookmark());
    }
    ASSERT_EQ(ids.size(), 40u);
    // The first record at i = 0 is ID 1, or 40 when flipped; the last at i = 39 is ID 40, or 1
    // when flipped.
    for (int i = 0; i < 40; ++i) EXPECT_EQ(ids[static_cast<size_t>(i)], flip ? 40 - i : i + 1);
    // The walk has ended, but a unidirectional dataset refuses to go back by raising an error, not
    // by reporting Bof.
    EXPECT_THROW(table->Prior(), vcl::EDatabaseError);
    // First starts the reading again without closing the dataset.
    table->First();
    EXPECT_TRUE(table->Active());
    EXPECT_EQ(Id(*table), flip ? 40 : 1);
    table->Next();
    EXPECT_EQ(Id(*table), flip ? 39 : 2);

    // Leaving the block-read state resynchronises on a bidirectional dataset.
    table->SetBlockReadSize(0);
    EXPECT_FALSE(table->IsUniDirectional());
    EXPECT_EQ(table->State(), vcl::dsBrowse);
    // A bookmark collected during the block read must still work after it. marks[9] belongs to the
    // tenth record met: ID 10 in plain order, and 40 - 9 = 31 when flipped.
    table->SetBookmark(marks[9]);
    EXPECT_EQ(Id(*table), flip ? 31 : 10);
  }
}

TEST_F(DatasetTest, BlockReadsOfAnEmptyTableEndAtOnce) {
  CreateTypesTable("Rows");
  auto table = NewTable("Rows");
  table->SetBlockReadSize(4096);
  table->Open();
  EXPECT_TRUE(table->Eof());
  EXPECT_TRUE(table->IsEmpty());
  // Next at the end of an empty block read must raise nothing and leave Eof as it is.
  table->Next();
  EXPECT_TRUE(table->Eof());
}

TEST_F(DatasetTest, BlockReadBookmarksNeedTheirOption) {
  CreateTypesTable("Rows");
  InsertNumbered("Rows", 3);
  auto table = NewTable("Rows");
  // These options ask for blobs only, so the batch carries no bookmarks. Fields are still served,
  // and GetBookmark has to raise an error because it has nothing to hand out.
  table->SetBlockReadOptions(krBatchOption(gboBlobs));
  table->SetBlockReadSize(4096);
  table->Open();
  EXPECT_EQ(Id(*table), 1);
  EXPECT_EQ(RaisedDatabaseError([&] { table->GetBookmark(); }).code, krErrCapabilityNotSupported);
  // The refused bookmark must not disturb the reading: the next record follows as usual.
  table->Next();
  EXPECT_EQ(Id(*table), 2);
}

// Every engine field type, read through the dataset's fields from records written
// through a server cursor.
TEST_F(DatasetTest, ReadsEveryFieldTypeThroughFields) {
  using cltest::TTypesField;
  // Each case makes one record: put writes a single field through the server cursor, and check
  // reads it back through the dataset's field of that name.
  struct Case {
    const char* name;
    std::function<void(TRecordWriter&)> put;
    std::function<void(vcl::TField*)> check;
  };
  // FDateTime counts milliseconds. One whole day gives 1 January of year 1, so the count's zero is
  // the day before.
  const double msPerDay = 86400000.0;
  // The first three groups of the GUID are stored with their low byte first: 78 56 34 12 reads as
  // 12345678. The last eight bytes appear in the text in the order they are stored.
  const uint8_t guid[16] = {0x78, 0x56, 0x34, 0x12, 0xBC, 0x9A, 0xF0, 0xDE,
                            0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};
  const uint8_t bytes[4] = {0, 255, 128, 1};
  const long double extended = 1.5L;
  // Stored and read values can differ. A boolean of 7 is true, and a Word32 of 0xFFFFFFFF comes
  // back from AsInteger as -1. Currency and BCD are scaled by 10000, so -12345678 is -1234.5678
  // and 12345678900 is 1234567.89. A time of 43200000 ms is half a day, 0.5. The Int64 limits are
  // read through a variant, because an int cannot hold them.
  const std::vector<Case> cases = {
      {"FBoolean", [](TRecordWriter& w) { w.Put<uint8_t>(cltest::tfBoolean, 0); },
       [](vcl::TField* f) { EXPECT_FALSE(f->AsBoolean()); }},
      {"FBoolean", [](TRecordWriter& w) { w.Put<uint8_t>(cltest::tfBoolean, 7); },
       [](vcl::TField* f) { EXPECT_TRUE(f->AsBoolean()); }},
      {"FChar", [](TRecordWriter& w) { w.Put<char>(cltest::tfChar, 'Z'); },
       [](vcl::TField* f) { EXPECT_EQ(f->AsString(), "Z"); }},
      {"FWideChar", [](TRecordWriter& w) { w.Put<char16_t>(cltest::tfWideChar, u'\u20AC'); },
       [](vcl::TField* f) { EXPECT_EQ(f->AsWideString(), u"\u20AC"); }},
      {"FByte", [](TRecordWriter& w) { w.Put<uint8_t>(cltest::tfByte, 255); },
       [](vcl::TField* f) { EXPECT_EQ(f->AsInteger(), 255); }},
      {"FWord16", [](TRecordWriter& w) { w.Put<uint16_t>(cltest::tfWord16, 65535); },
       [](vcl::TField* f) { EXPECT_EQ(f->AsInteger(), 65535); }},
      {"FWord32", [](TRecordWriter& w) { w.Put<uint32_t>(cltest::tfWord32, 0xFFFFFFFFu); },
       [](vcl::TField* f) { EXPECT_EQ(f->AsInteger(), -1); }},
      {"FInt8", [](TRecordWriter& w) { w.Put<int8_t>(cltest::tfInt8, -128); },
       [](vcl::TField* f) { EXPECT_EQ(f->AsInteger(), -128); }},
      {"FInt16", [](TRecordWriter& w) { w.Put<int16_t>(cltest::tfInt16, -32768); },
       [](vcl::TField* f) { EXPECT_EQ(f->AsInteger(), -32768); }},
      {"FInt32", [](TRecordWriter& w) { w.Put<int32_t>(cltest::tfInt32, INT32_MIN); },
       [](vcl::TField* f) { EXPECT_EQ(f->AsInteger(), INT32_MIN); }},
      {"FInt64", [](TRecordWriter& w) { w.Put<int64_t>(cltest::tfInt64, INT64_MIN); },
       [](vcl::TField* f) { EXPECT_EQ(f->AsVariant().AsInt64(), INT64_MIN); }},
      {"FInt64", [](TRecordWriter& w) { w.Put<int64_t>(cltest::tfInt64, INT64_MAX); },
       [](vcl::TField* f) { EXPECT_EQ(f->AsVariant().AsInt64(), INT64_MAX); }},
      {"FSingle", [](TRecordWriter& w) { w.Put<float>(cltest::tfSingle, -1.5f); },
       [](vcl::TField* f) { EXPECT_EQ(f->AsFloat(), -1.5); }},
      {"FDouble", [](TRecordWriter& w) { w.Put<double>(cltest::tfDouble, DBL_MAX); },
       [](vcl::TField* f) { EXPECT_EQ(f->AsFloat(), DBL_MAX); }},
      {"FExtended", [&](TRecordWriter& w) { w.Bytes(cltest::tfExtended, &extended, 10); },
       [](vcl::TField* f) { EXPECT_EQ(f->AsFloat(), 1.5); }},
      {"FCurrency", [](TRecordWriter& w) { w.Put<int64_t>(cltest::tfCurrency, -12345678); },
       [](vcl::TField* f) { EXPECT_DOUBLE_EQ(f->AsFloat(), -1234.5678); }},
      {"FDate", [](TRecordWriter& w) { w.Put<int32_t>(cltest::tfDate, 3652059); },
       [](vcl::TField* f) { EXPECT_EQ(f->AsDateTime(), rtl::EncodeDate(9999, 12, 31)); }},
      {"FTime", [](TRecordWriter& w) { w.Put<int32_t>(cltest::tfTime, 43200000); },
       [](vcl::TField* f) { EXPECT_EQ(f->AsDateTime(), 0.5); }},
      {"FDateTime", [=](TRecordWriter& w) { w.Put<double>(cltest::tfDateTime, msPerDay); },
       [](vcl::TField* f) { EXPECT_EQ(f->AsDateTime(), rtl::EncodeDate(1, 1, 1)); }},
      {"FShortString",
       [](TRecordWriter& w) {
         // Ten characters fill the field's ten units completely, so a conversion that loses the
         // last one would show.
         w.Value(cltest::tfShortString, rtl::Variant(std::string("0123456789")));
       },
       [](vcl::TField* f) { EXPECT_EQ(f->AsString(), "0123456789"); }},
      {"FNullString", [](TRecordWriter& w) { w.Text(cltest::tfNullString, "abc"); },
       [](vcl::TField* f) { EXPECT_EQ(f->AsString(), "abc"); }},
      {"FWideString",
       [](TRecordWriter& w) {
         w.Value(cltest::tfWideString, rtl::Variant(rtl::WideString(u"h\u00E9llo")));
       },
       [](vcl::TField* f) { EXPECT_EQ(f->AsWideString(), u"h\u00E9llo"); }},
      {"FByteArray", [&](TRecordWriter& w) { w.Bytes(cltest::tfByteArray, bytes, 4); },
       [](vcl::TField* f) {
         // The stored bytes begin with a zero, so the value is compared as a byte array and not as
         // text that a zero would end.
         EXPECT_EQ(rtl::VarByteArrayToBytes(f->AsVariant()), (rtl::TBytes{0, 255, 128, 1}));
       }},
      {"FGuid", [&](TRecordWriter& w) { w.Bytes(cltest::tfGuid, guid, 16); },
       [](vcl::TField* f) { EXPECT_EQ(f->AsString(), "{12345678-9ABC-DEF0-0123-456789ABCDEF}"); }},
      {"FBCD", [](TRecordWriter& w) { w.Put<int64_t>(cltest::tfBCD, 12345678900); },
       [](vcl::TField* f) { EXPECT_DOUBLE_EQ(f->AsFloat(), 1234567.89); }},
  };
  CreateTypesTable("Types");
  std::vector<cltest::TRecordFill> fills;
  // The records are inserted in the order of the cases, and the loop below relies on this: it
  // moves to the next record each time it takes the next case.
  for (const Case& c : cases) fills.push_back(c.put);
  InsertRecords("Types", fills);

  auto table = NewTable("Types");
  table->Open();
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " of record " + std::to_string(Id(*table)));
    ASSERT_FALSE(table->Eof());
    vcl::TField* field = table->FieldByName(c.name);
    // Several cases store zero or the lowest value of their type, which must not be taken for
    // null.
    EXPECT_FALSE(field->IsNull());
    c.check(field);
    // Every other data field of the record is null.
    for (int i = 0; i < table->FieldCount(); ++i) {
      vcl::TField* other = table->Fields()->Fields(i);
      // ID and Revision are left out because they hold values although no case writes them. Any
      // other field with a value would mean that a write or a null flag had reached the wrong
      // field.
      if (other != field && other->FieldName() != "ID" && other->FieldName() != "Revision") {
        EXPECT_TRUE(other->IsNull()) << other->FieldName();
      }
    }
    table->Next();
  }
  EXPECT_TRUE(table->Eof());
}

// A short string's text is read where the record keeps it: what the field's buffer would get,
// up to a zero inside it and at most the field's units, null as no text; while editing, the
// edited record; while OnValidate runs, the proposed value.
TEST_F(DatasetTest, ShortStringTextIsTheConvertedValue) {
  struct Case {
    const char* name;
    // The bytes are written as they stand, length byte included, so a case can hold a length that
    // a normal string write would not produce. A lone zero byte is an empty string, while no bytes
    // at all mean null.
    std::vector<uint8_t> stored;  // length byte and characters; empty: null
    const char* text;
  };
  // With length 5 the text a, b, zero, c, d ends at the zero and gives "ab". A length byte of 200
  // is cut to the field's ten units, so nothing behind the field is read as text.
  const std::vector<Case> cases = {
      {"ordinary", {3, 'a', 'b', 'c'}, "abc"},
      {"empty", {0}, ""},
      {"a zero ends it", {5, 'a', 'b', 0, 'c', 'd'}, "ab"},
      {"the length byte above the units",
       {200, '0', '1', '2', '3', '4', '5', '6', '7', '8', '9'},
       "0123456789"},
      {"null", {}, ""},
  };
  CreateTypesTable("Types");
  std::vector<cltest::TRecordFill> fills;
  for (const Case& c : cases)
    fills.push_back([&c](TRecordWriter& w) {
      // For the null case nothing is written to the field. The lambda holds a reference to its
      // case, which is valid because the cases outlive the insert.
      if (!c.stored.empty()) w.Bytes(cltest::tfShortString, c.stored.data(), c.stored.size());
    });
  InsertRecords("Types", fills);

  auto table = NewTable("Types");
  table->Open();
  vcl::TStringField* field = dynamic_cast<vcl::TStringField*>(table->FieldByName("FShortString"));
  ASSERT_NE(field, nullptr);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(table->Eof());
    EXPECT_EQ(field->IsNull(), c.stored.empty());
    EXPECT_EQ(field->AsString(), c.text);
    // The starting text shows whether GetValue wrote anything. For null it returns false and must
    // leave the string alone, whereas an empty string returns true and replaces it with "".
    std::string value = "unchanged";
    EXPECT_EQ(field->GetValue(value), !c.stored.empty());
    EXPECT_EQ(value, c.stored.empty() ? "unchanged" : c.text);
    // The conversion into the field's buffer agrees.
    std::vector<char> buffer(static_cast<size_t>(field->DataSize()), 'x');
    // The buffer is full of 'x', so the comparison as a C string holds only if GetData also wrote
    // the closing zero.
    EXPECT_EQ(field->GetData(buffer.data()), !c.stored.empty());
    if (!c.stored.empty()) EXPECT_STREQ(buffer.data(), c.text);
    table->Next();
  }

  table->First();
  std::vector<std::string> seen;
  // The handler reads the field through its sender while the assignment is still being validated.
  // It must see "proposed", although the record then still holds "abc".
  field->OnValidate = vcl::TFieldNotifyEvent{
      &seen, [](void* list, vcl::TField* sender) {
        static_cast<std::vector<std::string>*>(list)->push_back(sender->AsString());
      }};
  table->Edit();
  field->SetAsString("proposed");
  // The list has exactly one entry, so one assignment runs the validation once.
  EXPECT_EQ(seen, std::vector<std::string>{"proposed"});
  EXPECT_EQ(field->AsString(), "proposed");
  table->Cancel();
  EXPECT_EQ(field->AsString(), "abc");
}

TEST_F(DatasetTest, FieldDefinitionsFollowTheDictionary) {
  auto table = OpenRows(1);
  vcl::TFieldDefs* defs = table->FieldDefs();
  ASSERT_EQ(defs->Count(), cltest::tfFieldCount);
  struct Case {
    const char* name;
    vcl::TFieldType type;
    int size;
  };
  // Size is given only where the type needs one: units for strings, bytes for a byte array and
  // decimals for BCD. The other types listed here have 0.
  const Case cases[] = {
      {"ID", vcl::ftAutoInc, 0},       {"Name", vcl::ftString, 20},
      {"FInt64", vcl::ftLargeint, 0},  {"FWideString", vcl::ftWideString, 10},
      {"FBCD", vcl::ftBCD, 2},         {"FMemo", vcl::ftMemo, 0},
      {"FByteArray", vcl::ftBytes, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vcl::TFieldDef* def = defs->Find(c.name);
    ASSERT_NE(def, nullptr);
    EXPECT_EQ(def->DataType(), c.type);
    EXPECT_EQ(def->Size(), c.size);
  }
  EXPECT_EQ(defs->Find("FBCD")->Precision(), 10);
  EXPECT_TRUE(defs->Find("Revision")->InternalCalcField());
  EXPECT_TRUE(table->RecRevPresent());
  EXPECT_NE(dynamic_cast<TkrMemoField*>(table->FieldByName("FMemo")), nullptr);
  EXPECT_EQ(table->BlobFields().size(), 2u);
}

// Fields made before the open are bound to their definitions; a string field takes the
// definition's size.
TEST_F(DatasetTest, PersistentFieldsBindToTheirDefinitions) {
  CreateTypesTable("Rows");
  InsertNumbered("Rows", 2);
  auto table = NewTable("Rows");
  // The fields are attached to the dataset before Open, which must then bind these two and create
  // no default ones. The field count therefore stays at 2, although the table has many more
  // fields.
  auto* number = rtl::Create<vcl::TIntegerField>(table.get());
  number->SetFieldName("FInt32");
  number->SetDataSet(table.get());
  auto* name = rtl::Create<vcl::TStringField>(table.get());
  name->SetFieldName("Name");
  // This size is too small for the definition's 20, and Open must replace it.
  name->SetSize(3);
  name->SetDataSet(table.get());
  table->Open();
  EXPECT_FALSE(table->DefaultFields());
  EXPECT_EQ(table->FieldCount(), 2);
  EXPECT_EQ(name->Size(), 20);
  table->Last();
  EXPECT_EQ(number->AsInteger(), 20);
  EXPECT_EQ(name->AsString(), "N2");
  table->Close();
  // The fields belong to the dataset and not to the opening, so they survive Close.
  EXPECT_EQ(table->FieldCount(), 2);
}

TEST_F(DatasetTest, TheKeyFieldIsAddedOnRequest) {
  auto table = OpenRows(2, {dsoAddKeyAsVariantField});
  vcl::TField* key = table->FindField("_Key");
  ASSERT_NE(dynamic_cast<TkrKeyAsVariantField*>(key), nullptr);
  EXPECT_EQ(key->FieldKind(), vcl::fkCalculated);
  // The key field comes on top of the dictionary's fields. It is calculated, so it has no field of
  // the table behind it.
  EXPECT_EQ(table->FieldCount(), cltest::tfFieldCount + 1);
  table->Close();
  table->SetOptions({});
  table->Open();
  // The field was added by the earlier Open and must not be left over when the dataset opens again
  // without the option.
  EXPECT_EQ(table->FindField("_Key"), nullptr);
}

// A dataset without its own timeout takes its database's, also when that changes while
// the dataset is open.
TEST_F(DatasetTest, TimeoutFollowsTheDatabase) {
  database->SetTimeout(3000);
  auto table = OpenRows(1);
  EXPECT_EQ(table->GetEffectiveTimeout(), 3000);
  EXPECT_EQ(table->ServerCursor()->Timeout(), 3000u);
  database->SetTimeout(4500);
  // The new database timeout has to reach the server cursor that is already open, without the
  // dataset being opened again.
  EXPECT_EQ(table->ServerCursor()->Timeout(), 4500u);
  table->SetTimeout(700);
  EXPECT_EQ(table->ServerCursor()->Timeout(), 700u);
  // Once the dataset has its own 700 ms, changes to the database's timeout no longer reach its
  // cursor.
  database->SetTimeout(-1);
  EXPECT_EQ(table->ServerCursor()->Timeout(), 700u);
  // Now -1 is set on both, so neither gives a value and the effective timeout is 10000 ms.
  table->SetTimeout(-1);
  EXPECT_EQ(table->GetEffectiveTimeout(), 10000);
}

// A database that goes down closes its datasets once; the dataset reopens the chain.
TEST_F(DatasetTest, ClosingTheDatabaseClosesTheDataset) {
  auto table = OpenRows(2);
  int closes = 0;
  // The counter is passed as the event's first argument, so it must live as long as the dataset
  // can still close.
  table->AfterClose = rtl::TEvent<vcl::TDataSet*>{
      &closes, [](void* n, vcl::TDataSet*) { ++*static_cast<int*>(n); }};
  database->Close();
  EXPECT_FALSE(table->Active());
  EXPECT_EQ(closes, 1);
  EXPECT_FALSE(table->CursorComponent()->GetActive());
  // Opening the dataset opens the closed database again. When the session then closes, the close
  // reaches the dataset through the chain, and the count goes from 1 to 2, not further.
  table->Open();
  EXPECT_TRUE(database->GetActive());
  EXPECT_EQ(Forward(*table), (std::vector<int>{1, 2}));
  session->Close();
  EXPECT_FALSE(table->Active());
  EXPECT_EQ(closes, 2);
}

TEST_F(DatasetTest, ADestroyedDatabaseClosesAndUnbindsTheDataset) {
  auto table = OpenRows(1);
  // The dataset outlives its database here. It must drop the pointer as well as close, so that the
  // next Open raises an error and does not use a destroyed object.
  database.reset();
  EXPECT_FALSE(table->Active());
  EXPECT_EQ(table->CursorComponent()->Database(), nullptr);
  EXPECT_NE(RaisedDatabaseError([&] { table->Open(); }).message.find("cannot open its database"),
            std::string::npos);
}

TEST_F(DatasetTest, BindingToSessionAndDatabase) {
  CreateTypesTable("Rows");
  // This table is made without the fixture's NewTable and has neither database nor alias, so Open
  // has nothing to open it through.
  auto table = rtl::MakeOwned<TkrTable>(nullptr);
  table->SetName("Loose");
  table->SetTableName("Rows");
  const auto raised = RaisedDatabaseError([&] { table->Open(); });
  EXPECT_NE(raised.message.find("DataSet cannot open its database"), std::string::npos);
  EXPECT_FALSE(table->Active());

  table->SetDatabase(database.get());
  EXPECT_EQ(table->GetSession(), session.get());
  EXPECT_EQ(table->GetDatabase(), database.get());
  EXPECT_EQ(table->AliasName(), "");
  table->Open();
  // The binding may not change under an open dataset, so the setter raises an error and the
  // dataset has to be closed first.
  EXPECT_THROW(table->SetDatabase(nullptr), vcl::EDatabaseError);
  table->Close();

  // An alias name binds the session's implicit database for it.
  ASSERT_EQ(s.engine->AliasHandler()->AliasAdd("Stock", data.Path()), 0);
  // The spaces around the name are dropped. Setting an alias also gives up the bound database, and
  // the implicit one is found only at the next Open.
  table->SetAliasName(" Stock ");
  EXPECT_EQ(table->AliasName(), "Stock");
  EXPECT_EQ(table->CursorComponent()->Database(), nullptr);
  table->Open();
  TkrDatabase* implicit = table->GetDatabase();
  ASSERT_NE(implicit, nullptr);
  EXPECT_TRUE(implicit->Implicit());
  EXPECT_EQ(implicit->AliasName(), "Stock");
  EXPECT_EQ(table->RecordCount(), 0);
  table->Close();

  // A session that goes closes and unbinds the dataset.
  table->SetDatabase(database.get());
  table->Open();
  // The session goes first while its database object still exists. The dataset must lose both
  // bindings, so destroying the database afterwards finds nothing open on it.
  session.reset();
  EXPECT_FALSE(table->Active());
  EXPECT_EQ(table->GetSession(), nullptr);
  EXPECT_EQ(table->CursorComponent()->Database(), nullptr);
  database.reset();
}

TEST_F(DatasetTest, GotoCurrentTakesAnotherDatasetsRecord) {
  auto first = OpenRows(5);
  auto second = NewTable("Rows");
  second->SetName("Second");
  second->Open();
  // Last and Prior put the second dataset on ID 4. The first is still on ID 1, so only GotoCurrent
  // can bring it there, and its own navigation goes on from the new place.
  second->Last();
  second->Prior();
  first->GotoCurrent(second.get());
  EXPECT_EQ(Id(*first), 4);
  first->Next();
  EXPECT_EQ(Id(*first), 5);

  // A dataset of another session cannot lend its cursor position.
  auto otherSession = rtl::MakeOwned<TkrSession>(nullptr);
  otherSession->SetName("S2");
  otherSession->SetServerEngine(s.engine.get());
  auto otherDatabase = rtl::MakeOwned<TkrDatabase>(nullptr);
  otherDatabase->SetName("Db2");
  otherDatabase->SetSession(otherSession.get());
  otherDatabase->SetAliasPath(data.Path());
  auto other = rtl::MakeOwned<TkrTable>(nullptr);
  other->SetDatabase(otherDatabase.get());
  other->SetTableName("Rows");
  other->Open();
  EXPECT_EQ(RaisedDatabaseError([&] { first->GotoCurrent(other.get()); }).code,
            krErrCursorTableMismatch);
  other.reset();
}

TEST_F(DatasetTest, VersionNamesTheEngine) {
  auto table = NewTable("Rows");
  // The table is neither created nor opened in this test, so the version must be available without
  // a server cursor.
  EXPECT_EQ(table->GetVersion(),
            rtl::Format("%5.4f %s", {2.0803, std::string(krEngineBuildLabel)}));
}

}  // namespace
