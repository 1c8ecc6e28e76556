// Batch append over a real engine: levels and flush points, a large append with BLOBs and
// memos read back through the dataset, and a refused batch whose records are kept and
// stored again but for the one the server names (none when the batch ran out of time).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/engine/client/BatchBlobSupport.h"

namespace {

using namespace kr;
using cltest::NotesFixture;
using cltest::RaisedDatabaseError;

class BatchAppendTest : public NotesFixture {};

// When a batch goes to the server: at the end of the outermost level, when a post makes it
// outgrow the batch size, and when a new level asks for a smaller size.
TEST_F(BatchAppendTest, LevelsAndSizesDecideWhenTheBatchIsSent) {
  EXPECT_NE(RaisedDatabaseError([&] {
              table->PostToBatch();
            }).message.find("BeginBatchAppend was not called"),
            std::string::npos);

  table->BeginBatchAppend(16777216);
  table->BeginBatchAppend(16777216);
  AppendNote(1);
  AppendNote(2, "two");
  AppendNote(3);  // Post goes to the batch while a level is open
  EXPECT_EQ(table->State(), vcl::dsBrowse);
  table->EndBatchAppend();
  EXPECT_EQ(Stored(), 0u);  // still nested
  table->EndBatchAppend();
  EXPECT_EQ(table->BatchLevel(), 0);
  EXPECT_EQ(Stored(), 3u);
  table->EndBatchAppend();  // below level 0 stays at 0
  EXPECT_EQ(table->BatchLevel(), 0);

  // A post that makes the batch outgrow its size sends it at once.
  table->BeginBatchAppend(1);
  AppendNote(4);
  EXPECT_EQ(Stored(), 4u);
  AppendNote(5);
  EXPECT_EQ(Stored(), 5u);
  table->EndBatchAppend();

  // A smaller size than the pending batch sends it when the next level begins.
  table->BeginBatchAppend(16777216);
  AppendNote(6, std::string(1000, 'x'));
  EXPECT_EQ(Stored(), 5u);
  table->BeginBatchAppend(100);
  EXPECT_EQ(Stored(), 6u);
  table->EndBatchAppend();
  table->EndBatchAppend();

  EXPECT_EQ(Notes(),
            (std::vector<std::pair<int32_t, std::string>>{
                {1, ""}, {2, "two"}, {3, ""}, {4, ""}, {5, ""}, {6, std::string(1000, 'x')}}));
}

// What the repair does with a table: every record appended in 16 MiB batches, each with a
// BLOB and a memo of varying size (some empty), read back equal.
TEST_F(BatchAppendTest, HundredThousandRecordsWithBlobsAndMemosInSixteenMiBBatches) {
  constexpr int kRecords = 100000;
  auto data = [](int i) {
    return std::string(static_cast<size_t>(i % 700), static_cast<char>('a' + i % 26));
  };
  auto memo = [](int i) {
    return i % 5 == 0 ? std::string() : "Note " + std::to_string(i) + " \xE9t\xE9";
  };
  table->BeginBatchAppend(16777216);
  for (int i = 1; i <= kRecords; ++i) {
    table->Append();
    table->SetInt(cltest::nfID, i);
    table->SetInt(cltest::nfCount, i * 10);
    table->FieldByName("Data")->SetAsString(data(i));
    table->FieldByName("Memo")->SetAsString(memo(i));
    table->FieldByName("Oem")->SetAsString(memo(i));
    table->Post();
  }
  EXPECT_GT(Stored(), 0u);  // the earlier batches went as they filled
  table->EndBatchAppend();
  ASSERT_EQ(Stored(), static_cast<uint32_t>(kRecords));

  int i = 0;
  int mismatches = 0;
  for (table->First(); !table->Eof(); table->Next()) {
    ++i;
    const bool equal = table->FieldByName("ID")->AsInteger() == i &&
                       table->FieldByName("Count")->AsInteger() == i * 10 &&
                       table->FieldByName("Data")->AsString() == data(i) &&
                       table->FieldByName("Memo")->AsString() == memo(i) &&
                       table->FieldByName("Oem")->AsString() == memo(i) &&
                       table->FieldByName("Data")->IsNull() == data(i).empty();
    if (!equal && ++mismatches <= 3) ADD_FAILURE() << "record " << i;
  }
  EXPECT_EQ(i, kRecords);
  EXPECT_EQ(mismatches, 0);
}

// A batch with one bad record: nothing of it is stored, but its records stay with the
// dataset; the retry stores all but the record the server names, which is kept with its
// answer.
TEST_F(BatchAppendTest, ARefusedBatchKeepsItsRecordsForTheRetry) {
  table->BeginBatchAppend(16777216);
  AppendNote(3, "stored before");
  table->EndBatchAppend();
  table->BeginBatchAppend(16777216);
  for (int32_t id : {1, 2, 3, 4}) AppendNote(id, "data " + std::to_string(id), "memo");
  const cltest::TRaised raised = RaisedDatabaseError([&] { table->EndBatchAppend(); });
  EXPECT_EQ(raised.code, krErrKeyViolation);
  EXPECT_EQ(Stored(), 1u);

  TkrFailedBatch* failed = table->FailedBatch();
  ASSERT_NE(failed, nullptr);
  EXPECT_EQ(failed->Count(), 4);
  ASSERT_EQ(failed->Refusals().size(), 1u);
  EXPECT_EQ(failed->Refusals()[0].entry, 2);  // the record with ID 3
  EXPECT_EQ(failed->Refusals()[0].code, krErrKeyViolation);

  // The next post starts a new batch, sent and stored as usual.
  table->BeginBatchAppend(16777216);
  AppendNote(5, "five");
  table->EndBatchAppend();
  EXPECT_EQ(Stored(), 2u);

  const std::vector<TkrBatchRefusal>& refused =
      failed->Retry(*table->ServerCursor(), *table->FieldsDescriptor());
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0].entry, 0);
  EXPECT_EQ(refused[0].code, krErrKeyViolation);
  EXPECT_EQ(failed->Count(), 1);
  std::vector<uint8_t> image;
  std::vector<std::pair<int32_t, std::string>> blobs;
  failed->GetRecord(*table->FieldsDescriptor(), 0, image, blobs);
  int32_t id = 0;
  bool isNull = true;
  table->FieldsDescriptor()->GetFieldData(cltest::nfID, image.data(), isNull, &id);
  EXPECT_EQ(id, 3);
  ASSERT_EQ(blobs.size(), 2u);
  EXPECT_EQ(blobs[0].second, "data 3");

  EXPECT_EQ(Notes(),
            (std::vector<std::pair<int32_t, std::string>>{
                {1, "data 1"}, {2, "data 2"}, {3, "stored before"}, {4, "data 4"}, {5, "five"}}));
  table->ClearFailedBatch();
  EXPECT_EQ(table->FailedBatch(), nullptr);
}

// A batch that runs out of time is no record's fault: with the cursor's limit at 1 ms the
// insert ends at its first look at the time and names the record it stood on. The retry sets no
// record aside for that: while the time runs out every record stays with the time's answer, and all
// are stored once the limit allows it.
TEST_F(BatchAppendTest, ARetryThatRunsOutOfTimeSetsNoRecordAside) {
  constexpr int32_t kRecords = 250;
  table->SetTimeout(1);
  table->BeginBatchAppend(16777216);
  for (int32_t id = 1; id <= kRecords; ++id) AppendNote(id, "data " + std::to_string(id));
  const cltest::TRaised raised = RaisedDatabaseError([&] { table->EndBatchAppend(); });
  EXPECT_EQ(raised.code, krErrTimeout);
  TkrFailedBatch* failed = table->FailedBatch();
  ASSERT_NE(failed, nullptr);
  ASSERT_EQ(failed->Count(), kRecords);
  ASSERT_EQ(failed->Refusals().size(), 1u);
  EXPECT_GE(failed->Refusals()[0].entry, 0);  // the record the time ran out on

  const std::vector<TkrBatchRefusal>& refused =
      failed->Retry(*table->ServerCursor(), *table->FieldsDescriptor());
  EXPECT_EQ(failed->Count(), kRecords);
  ASSERT_EQ(refused.size(), static_cast<size_t>(kRecords));
  for (int32_t i = 0; i < kRecords; ++i) {
    EXPECT_EQ(refused[static_cast<size_t>(i)].entry, i);
    EXPECT_EQ(refused[static_cast<size_t>(i)].code, krErrTimeout);
  }
  EXPECT_EQ(Stored(), 0u);

  table->SetTimeout(0);
  EXPECT_TRUE(failed->Retry(*table->ServerCursor(), *table->FieldsDescriptor()).empty());
  EXPECT_EQ(failed->Count(), 0);
  EXPECT_EQ(Stored(), static_cast<uint32_t>(kRecords));
}

}  // namespace
