// The dataset against a server cursor whose answers the test gives: filter timeouts retried
// until the handler cancels, and record batches that end early, carry no records or do not
// hold together.
#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "engine/dictionary/krsdRecordBatchLayout.h"
#include "platform/rtl/ByteCoding.h"
#include "tests/engine/client/ClientDatasetSupport.h"

namespace {

using namespace kr;
using cltest::DatasetFixture;
using cltest::RaisedDatabaseError;

// One answer of the cursor: a code, and for a batch read the stream's bytes.
struct TReply {
  int32_t code = 0;
  std::vector<uint8_t> stream;
};

// A cursor over a dictionary of one Int32 field "ID" that answers reads from scripts: a
// record read fills the field with the next ID; an empty script answers the end.
class TScriptedCursor : public TkrAbstractCursor {
 public:
  TScriptedCursor(TkrAbstractDatabase* database, TkrDataDictionary* dictionary)
      : TkrAbstractCursor(database, 0), dictionary_(dictionary) {}

  TkrDataDictionary* GetDictionary() override { return dictionary_; }
  TkrBaseTableDescriptor* GetTableDescriptor() override { return dictionary_; }
  void GetTableName(std::string& name) override { name = "Scripted"; }
  int32_t SetToBegin() override { return 0; }
  int32_t SetToEnd() override { return 0; }
  int32_t GetIndexID(int32_t& indexNumber) override {
    indexNumber = 0;
    return 0;
  }
  int32_t GetBookmark(void*, int32_t) override { return 0; }
  int32_t RecordGetNext(uint8_t, void* buffer) override {
    if (reads.empty()) return krErrEof;
    const int32_t code = reads.front();
    reads.pop_front();
    if (code == 0) {
      GetFieldsDescriptor()->InitRecord(buffer);
      const int32_t id = ++lastId;
      GetFieldsDescriptor()->SetFieldData(0, buffer, &id);
    }
    return code;
  }
  int32_t RecordGetPrior(uint8_t, void*) override { return krErrBof; }
  int32_t RecordGetBatchEx(uint32_t, TkrRecordGetBatchExOptions, TkrMemoryStream& stream, int32_t,
                           bool) override {
    ++batchCalls;
    if (batches.empty()) return krErrEof;
    TReply reply = batches.front();
    batches.pop_front();
    stream.SetSize(0);
    stream.Write(reply.stream.data(), static_cast<int64_t>(reply.stream.size()));
    return reply.code;
  }

  int32_t RecordGet(uint8_t, void*) override { return currentCode; }
  int32_t SetFilterTimeout(uint32_t milliseconds) override {
    filterTimeouts.push_back(milliseconds);
    return 0;
  }

  int32_t currentCode = krErrNoCurrentRecord;
  std::vector<uint32_t> filterTimeouts;
  std::deque<int32_t> reads;
  std::deque<TReply> batches;
  int32_t lastId = 0;
  int batchCalls = 0;

 private:
  TkrDataDictionary* dictionary_;
};

// A dataset whose server cursor is a scripted one.
class TScriptedDataset : public TkrDataset {
 public:
  using TkrDataset::TkrDataset;
  TScriptedCursor* script = nullptr;  // made at open, owned by the dataset
  std::function<void(TScriptedCursor&)> prepare;

 protected:
  void OpenServerCursor() override {
    auto* cursor = rtl::Create<TScriptedCursor>(GetDatabase()->ServerDatabase(), dictionary);
    if (prepare) prepare(*cursor);
    script = cursor;
    SetServerCursor(cursor);
  }

 public:
  TkrDataDictionary* dictionary = nullptr;
};

class DatasetReplyTest : public DatasetFixture {
 protected:
  void SetUp() override {
    DatasetFixture::SetUp();
    dictionary = rtl::MakeOwned<TkrDataDictionary>();
    dictionary->FieldsDescriptor()->AddField("ID", "", krtInt32, 0, 0, false);
    dataset = rtl::MakeOwned<TScriptedDataset>(nullptr);
    dataset->SetName("Scripted");
    dataset->dictionary = dictionary.get();
    dataset->SetDatabase(database.get());
    dataset->OnServerFilterTimeout =
        TkrServerFilterTimeoutEvent{this, [](void* self, TkrDataset*, bool& cancel) {
                                      auto* test = static_cast<DatasetReplyTest*>(self);
                                      cancel = ++test->timeouts >= test->cancelAfter;
                                    }};
  }
  void TearDown() override { dataset.reset(); }

  // A record-batch stream of records with the given IDs (with bookmarks when asked).
  TReply Batch(int32_t code, std::vector<int32_t> ids, bool bookmarks = true) {
    TkrFieldsDescriptor* fields = dictionary->FieldsDescriptor();
    const uint32_t recordLength = static_cast<uint32_t>(fields->GetRecordLength());
    const uint32_t bookmarkSize =
        bookmarks ? static_cast<uint32_t>(dictionary->GetBookmarkSize(0)) : 0;
    TReply reply{0, std::vector<uint8_t>(krrbHeaderSize)};
    rtl::PutU32(reply.stream.data() + krrbStatus, static_cast<uint32_t>(code));
    rtl::PutU32(reply.stream.data() + krrbCount, static_cast<uint32_t>(ids.size()));
    for (int32_t id : ids) {
      std::vector<uint8_t> entry(krrbLengthSize + recordLength + bookmarkSize);
      rtl::PutU32(entry.data(), recordLength + bookmarkSize);
      fields->InitRecord(entry.data() + krrbLengthSize);
      fields->SetFieldData(0, entry.data() + krrbLengthSize, &id);
      reply.stream.insert(reply.stream.end(), entry.begin(), entry.end());
    }
    return reply;
  }
  std::vector<int> Walk() {
    std::vector<int> ids;
    for (; !dataset->Eof(); dataset->Next()) ids.push_back(dataset->FieldByName("ID")->AsInteger());
    return ids;
  }

  rtl::Owned<TkrDataDictionary> dictionary;
  rtl::Owned<TScriptedDataset> dataset;
  int timeouts = 0;
  int cancelAfter = 1000;
};

// A read the server filter interrupts is asked again until the handler cancels; then the
// timeout is raised.
TEST_F(DatasetReplyTest, FilterTimeoutsAreRetriedUntilCancelled) {
  dataset->prepare = [](TScriptedCursor& c) {
    c.reads = {krErrFilterTimeout, krErrFilterTimeout, 0, krErrFilterTimeout, 0};
  };
  dataset->Open();
  EXPECT_EQ(timeouts, 2);
  EXPECT_EQ(Walk(), (std::vector<int>{1, 2}));
  EXPECT_EQ(timeouts, 3);
  dataset->Close();

  timeouts = 0;
  cancelAfter = 2;
  dataset->prepare = [](TScriptedCursor& c) {
    c.reads = {krErrFilterTimeout, krErrFilterTimeout, krErrFilterTimeout, 0};
  };
  EXPECT_EQ(RaisedDatabaseError([&] { dataset->Open(); }).code, krErrFilterTimeout);
  EXPECT_EQ(timeouts, 2);
  dataset->Close();
}

// The server keeps its own filter timeout of 500 ms unless the dataset has another.
TEST_F(DatasetReplyTest, OnlyAnotherFilterTimeoutIsSent) {
  dataset->Open();
  EXPECT_TRUE(dataset->script->filterTimeouts.empty());
  dataset->SetFilterTimeout(800);
  dataset->SetFilterTimeout(800);
  EXPECT_EQ(dataset->script->filterTimeouts, (std::vector<uint32_t>{800}));
  dataset->Close();
  dataset->Open();
  EXPECT_EQ(dataset->script->filterTimeouts, (std::vector<uint32_t>{800}));
  dataset->SetFilterTimeout(500);
  EXPECT_EQ(dataset->script->filterTimeouts, (std::vector<uint32_t>{800, 500}));
}

// A read that may fail quietly still raises a lock conflict and a timeout.
TEST_F(DatasetReplyTest, QuietReadsRaiseLockConflictsAndTimeouts) {
  dataset->prepare = [](TScriptedCursor& c) { c.reads = {0}; };
  dataset->Open();
  struct Case {
    int32_t code;
    int32_t raised;
  };
  const Case cases[] = {{krErrRecordDeleted, -1},
                        {krErrNoCurrentRecord, -1},
                        {10241, 10241},
                        {10495, 10495},
                        {krErrTimeout, krErrTimeout}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    dataset->script->currentCode = c.code;
    EXPECT_EQ(RaisedDatabaseError([&] { dataset->Refresh(); }).code, c.raised);
  }
}

TEST_F(DatasetReplyTest, BlockReadsFollowTheServersAnswers) {
  struct Case {
    const char* name;
    std::vector<TReply> batches;
    std::vector<int> ids;
    int calls;
  };
  const std::vector<Case> cases = {
      {"two batches, the second ending", {Batch(0, {1, 2}), Batch(krErrEof, {3})}, {1, 2, 3}, 2},
      {"the end with no records", {Batch(0, {1}), Batch(krErrEof, {})}, {1}, 2},
      // A reply of no records without the end code ends the dataset too (it is not asked
      // again and again).
      {"no records, no end code", {Batch(0, {})}, {}, 1},
      {"timed out, then records",
       {Batch(krErrFilterTimeout, {1}), Batch(krErrEof, {2})},
       {1, 2},
       2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    dataset->prepare = [&](TScriptedCursor& cursor) {
      cursor.batches.assign(c.batches.begin(), c.batches.end());
    };
    dataset->SetBlockReadSize(4096);
    dataset->Open();
    EXPECT_EQ(Walk(), c.ids);
    EXPECT_EQ(dataset->script->batchCalls, c.calls);
    dataset->Close();
  }
}

// A batch that does not hold together is refused before any of it is served.
TEST_F(DatasetReplyTest, ABrokenBatchIsRefused) {
  TReply shortCount = Batch(0, {1, 2});
  rtl::PutU32(shortCount.stream.data() + krrbCount, 3);
  TReply longEntry = Batch(0, {1});
  rtl::PutU32(longEntry.stream.data() + krrbHeaderSize, 1u << 20);
  TReply shortEntry = Batch(0, {1});
  rtl::PutU32(shortEntry.stream.data() + krrbHeaderSize, 2);
  const TReply noHeader{0, {1, 2, 3}};
  for (const TReply& reply : {shortCount, longEntry, shortEntry, noHeader}) {
    dataset->prepare = [&](TScriptedCursor& cursor) { cursor.batches = {reply}; };
    dataset->SetBlockReadSize(4096);
    EXPECT_EQ(RaisedDatabaseError([&] { dataset->Open(); }).code, krErrIncompatibleStream);
    // The dataset has left the block read and reads records one at a time.
    EXPECT_EQ(dataset->BlockReadSize(), 0);
    dataset->Close();
  }
}

}  // namespace
