/*
 * Tests what the abstract cursor, database, session and engine classes do by themselves, using
 * fakes that implement just enough to be opened and that record the calls they get. Objects are
 * opened from the top down: engine, session, database, then cursor. The tests cover reading field
 * and BLOB values as variants, answers for operations that are not offered, filters, and the order
 * in which owners free what belongs to them. Calls mostly return an error code, while value access
 * raises an exception.
 */
#include "engine/dictionary/krsrAbstractCursor.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "engine/foundation/krllExceptions.h"
#include "platform/rtl/Variants.h"
#include "tests/engine/dictionary/krsrAbstractFakes.h"

namespace {

using namespace kr;
using namespace krtest;

class AbstractCursorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    engine = rtl::Create<TFakeEngine>(nullptr);
    engine->journal = &journal;
    TkrAbstractSession* s = nullptr;
    // Opening returns the base type through a reference. The casts hold because the fakes create
    // fakes of the next level.
    ASSERT_EQ(engine->SessionOpen(s, "u", "", "", 0), 0);
    session = static_cast<TFakeSession*>(s);
    TkrAbstractDatabase* db = nullptr;
    ASSERT_EQ(session->DatabaseOpen(db, "Path", "p", nullptr, 2, 1, 0), 0);
    database = static_cast<TFakeDatabase*>(db);
    cursor = OpenCursor();
  }
  void TearDown() override {
    // Only the session and the engine are freed here, in that order; database and cursors are left
    // to their owners.
    session->Free();
    engine->Free();
  }

  // EXPECT is used instead of ASSERT because a fatal assertion returns without a value and is
  // allowed only in void functions.
  TFakeCursor* OpenCursor() {
    TkrAbstractCursor* c = nullptr;
    EXPECT_EQ(database->TableOpen(c, "T", "", 2, 1, 0, false), 0);
    return static_cast<TFakeCursor*>(c);
  }

  TFakeEngine* engine = nullptr;
  TFakeSession* session = nullptr;
  TFakeDatabase* database = nullptr;
  TFakeCursor* cursor = nullptr;
  // The engine keeps a pointer to the journal, which therefore has to live until TearDown has
  // freed everything that writes to it.
  Journal journal;
};

// A record of the cursor's table with one field of each BLOB kind.
class FieldValuesTest : public AbstractCursorTest {
 protected:
  void SetUp() override {
    // The base must run first, as the fields are added to the dictionary of the cursor it opens.
    AbstractCursorTest::SetUp();
    fields = cursor->GetDictionary()->FieldsDescriptor();
    fields->AddField("Id", "", krtInt32, 0, 0, false);
    // The code page is fixed so that the memo's bytes convert the same way on every machine.
    fields->AddField("Memo", "", krtBlobMemo, 0, 0, false)
        ->AddLocaleDescriptor()
        ->SetCodePageOverride(1251);
    fields->AddField("Wide", "", krtBlobWideMemo, 0, 0, false);
    fields->AddField("Bin", "", krtBlob, 0, 0, false);
    fields->AddField("Pic", "", krtBlobGraphic, 0, 0, false);
    // The buffer can be sized only after the last field is added; InitRecord then leaves the
    // fields Null.
    record.assign(static_cast<size_t>(fields->GetRecordLength()), 0);
    fields->InitRecord(record.data());
  }
  // The record holds only the number of the BLOB; its content lies in the fake cursor under that
  // number.
  void SetBlob(int32_t field, int64_t blobNr, std::string content) {
    fields->SetFieldData(field, record.data(), &blobNr);
    cursor->blobs[blobNr] = std::move(content);
  }
  rtl::Variant Value(int32_t field) {
    rtl::Variant v;
    cursor->GetFieldAsVariant(record.data(), field, v);
    return v;
  }
  static std::string Bytes(const rtl::Variant& v) {
    EXPECT_TRUE(v.IsArray());
    EXPECT_EQ(rtl::VarArrayLowBound(v, 1), 0);
    // The array counts from 0, so its size is the upper bound plus one: three bytes have bounds 0
    // and 2.
    const int32_t count = rtl::VarArrayHighBound(v, 1) + 1;
    std::string s(static_cast<size_t>(count), '\0');
    // The pointer from VarArrayLock is used only until the matching unlock, so the bytes are
    // copied out in between.
    std::memcpy(s.data(), rtl::VarArrayLock(v), s.size());
    rtl::VarArrayUnlock(v);
    return s;
  }

  TkrFieldsDescriptor* fields = nullptr;
  std::vector<uint8_t> record;
};

TEST_F(FieldValuesTest, BlobValuesAreReadThroughTheCursor) {
  // Null fields, and an empty BLOB, give Null.
  for (int32_t f = 0; f < 5; ++f) EXPECT_TRUE(Value(f).IsNull()) << f;
  // The field now has a BLOB number, so this differs from a Null field, yet a BLOB without content
  // reads as Null too.
  SetBlob(3, 10, "");
  EXPECT_TRUE(Value(3).IsNull());

  const int32_t id = 42;
  fields->SetFieldData(0, record.data(), &id);
  EXPECT_EQ(Value(0).AsInteger(), 42);

  SetBlob(1, 11, "\xC6\xE0");  // in code page 1251
  // In code page 1251 the bytes C6 and E0 are the Cyrillic letters U+0416 and U+0430.
  EXPECT_EQ(Value(1).AsWideString(), u"\u0416\u0430");

  // The length is passed because the text contains zero bytes, which would end it early. Each
  // character takes two bytes, low byte first.
  SetBlob(2, 12, std::string("A\0B\0", 4));
  EXPECT_EQ(Value(2).AsWideString(), u"AB");
  SetBlob(2, 13, std::string("A\0B", 3));  // an odd last byte is no character
  EXPECT_EQ(Value(2).AsWideString(), u"A");

  SetBlob(3, 14, std::string("\x00\x01\xFF", 3));
  EXPECT_EQ(Bytes(Value(3)), std::string("\x00\x01\xFF", 3));
  SetBlob(4, 15, "GIF89a");
  EXPECT_EQ(Bytes(Value(4)), "GIF89a");

  // The fields source answers through the same road.
  const IkrFieldsSource& source = *cursor;
  rtl::Variant v;
  source.GetFieldValue(record.data(), 4, v);
  EXPECT_EQ(Bytes(v), "GIF89a");
  EXPECT_TRUE(source.IsCursorSource());
  EXPECT_EQ(source.SourceCursor(), static_cast<TkrAbstractCursor*>(cursor));
  EXPECT_EQ(source.FieldCount(), 5);
  // The name lookup ignores case: "wide" finds "Wide".
  EXPECT_EQ(source.FieldIndexByName("wide"), 2);
  EXPECT_EQ(source.KeyDataOffset(), 0);
  EXPECT_EQ(source.GetFieldDescription(1)->FieldType(), krtBlobMemo);
  uint16_t type = 0, units = 0;
  bool isNull = true;
  const void* data = nullptr;
  // Id was set to 42 above, so isNull must change from its starting value true to false.
  ASSERT_TRUE(source.GetFieldInfo(0, "Id", record.data(), type, units, isNull, data));
  EXPECT_EQ(type, krtInt32);
  EXPECT_FALSE(isNull);
  EXPECT_EQ(cursor->GetFieldsDescriptor(), fields);
}

TEST_F(FieldValuesTest, AFailingBlobCallRaisesItsCode) {
  SetBlob(1, 11, "x");
  // The fake's BLOB calls now answer with this code, which must reach the caller unchanged inside
  // the exception.
  cursor->failBlobCode = 11896;
  try {
    Value(1);
    FAIL() << "no exception";
  } catch (const EkrBaseException& e) {
    EXPECT_EQ(e.ErrorCode(), 11896);
    EXPECT_EQ(e.ErrorString(), "no such BLOB");
  }
  rtl::Variant v;
  // The fields are numbered 0 to 4, so 5 lies just past the end and raises an exception as well.
  EXPECT_THROW(cursor->GetFieldAsVariant(record.data(), 5, v), EkrBaseException);
}

TEST_F(AbstractCursorTest, WhatTheBasesAnswerThemselves) {
  // Operations an implementation does not offer answer 12289 and clear their results.
  int64_t blobNr = 5;
  EXPECT_EQ(cursor->BlobCreate(0, blobNr), 12289);
  EXPECT_EQ(blobNr, 0);
  // The error is also kept for the thread, so a caller that has only the returned code can still
  // get the text.
  EXPECT_EQ(gkrThreadErrorCode(), 12289);
  EXPECT_EQ(gkrThreadErrorMessage(), "Capability not supported.");
  int32_t index = 3;
  EXPECT_EQ(cursor->GetIndexID(index), 12289);
  EXPECT_EQ(index, -1);

  // The record count and the copy have their usual forms.
  uint32_t count = 0;
  EXPECT_EQ(cursor->GetRecordCount(count, true), 0);
  EXPECT_EQ(count, 7u);
  EXPECT_EQ(cursor->RecordsCopy(cursor, 2, 100), 0);
  // The fake's log shows that the base forwards both calls to operations of the implementation,
  // and that the copy asks for validation.
  EXPECT_EQ(cursor->calls, (std::vector<std::string>{"count 4 flag", "copy 2 100 validate"}));
  // This is only a pointer that is not null, to show that the call clears it. It does not point to
  // a task and must never be followed.
  TkrAbstractTaskInfo* task = reinterpret_cast<TkrAbstractTaskInfo*>(cursor);
  EXPECT_EQ(cursor->GetRecordCountAsync(task), 12289);
  EXPECT_EQ(task, nullptr);

  // Forcing nested transactions is not offered by the base: the engine's exception.
  try {
    // This method has no error code to return, so the same 12289 arrives as an exception, of the
    // class belonging to the engine.
    cursor->ForceNestedTransactions();
    FAIL() << "no exception";
  } catch (const EkrBaseException& e) {
    EXPECT_EQ(e.ErrorCode(), 12289);
    EXPECT_STREQ(e.ClassName().c_str(), "EkrTestEngineException");
  }
}

// The data value given at registration is the remainder to look for: with 1 the record 3 passes (3
// % 2 = 1) and 4 does not (4 % 2 = 0).
bool OddRecords(uint32_t data, const void* record) {
  return (*static_cast<const int32_t*>(record) % 2) == static_cast<int32_t>(data);
}

TEST_F(AbstractCursorTest, FiltersFromExpressionsAndCallbacks) {
  // The handle starts out as something other than null, so that a call which sets or clears it can
  // be told from one that leaves it alone.
  TkrFilterHandle filter = cursor;
  EXPECT_EQ(cursor->FilterAddCallback(1, &OddRecords, filter), 0);
  ASSERT_NE(filter, nullptr);
  EXPECT_EQ(filter, krFilterHandleOf(cursor->filters.back().get()));
  const int32_t three = 3, four = 4;
  EXPECT_TRUE(cursor->filters.back()->MatchRecord(&three));
  EXPECT_FALSE(cursor->filters.back()->MatchRecord(&four));

  // An empty expression passes every record; the key filter form goes to KeyFilterAdd.
  EXPECT_EQ(cursor->KeyFilterAddSimpleExpression(TkrCANExpr(), filter), 0);
  EXPECT_TRUE(cursor->filters.back()->MatchRecord(&four));

  // A refused filter leaves nothing behind either (the leak checker watches the
  // descriptors) and no handle.
  cursor->failFilterAdd = 10050;
  EXPECT_EQ(cursor->FilterAddSimpleExpression(TkrCANExpr(), filter), 10050);
  EXPECT_EQ(filter, nullptr);
  EXPECT_EQ(cursor->KeyFilterAddCallback(0, &OddRecords, filter), 10050);
  EXPECT_EQ(cursor->filterClasses,
            (std::vector<std::string>{
                "TkrCallbackFilterDescriptor", "TkrSimpleExpressionFilterDescriptor",
                "TkrSimpleExpressionFilterDescriptor", "TkrCallbackFilterDescriptor"}));
  // Four descriptors were offered, but the two refused ones were not kept.
  EXPECT_EQ(cursor->filters.size(), 2u);
}

TEST_F(AbstractCursorTest, CursorsStatementsAndTasksBelongToTheirOwners) {
  TFakeCursor* second = OpenCursor();
  TkrAbstractStatement* statement = nullptr;
  ASSERT_EQ(database->StatementAlloc(statement, 0), 0);
  EXPECT_EQ(database->Cursors().Objects(true),
            (std::vector<TkrAbstractServerObject*>{cursor, second}));
  EXPECT_EQ(statement->Database(), database);
  EXPECT_EQ(engine->LiveCount(TkrLiveCount::Cursors), 2);
  EXPECT_EQ(engine->LiveCount(TkrLiveCount::Statements), 1);
  // Cursors share the lock of their session instead of having one of their own.
  EXPECT_EQ(second->ActivityLock(), session->ActivityLock());
  EXPECT_EQ(second->Session(), session);

  auto* task = rtl::Create<TFakeTask>(session, &journal);
  EXPECT_EQ(session->Tasks().Count(), 1);
  TkrAbstractTaskInfo* found = nullptr;
  // A handle leads back to its object through this check; the code 0 shows that the task's handle
  // is accepted.
  EXPECT_EQ(TkrAbstractServerObject::ValidateHandle(session, task->Handle(), found), 0);
  // There is no matching delete, because the extender belongs to the task and is freed with it, as
  // "x freed" in the journal shows.
  new TRecordingExtender(nullptr, task, &journal, "x");
  bool finished = true;
  TkrTaskStatus status;
  // This call also produces the first journal entry below, "x 1 before": the extender is told
  // before the status is read.
  EXPECT_EQ(task->GetStatus(finished, status), 0);
  EXPECT_FALSE(finished);

  // A task is cancelled before its extenders hear that it closes.
  task->Free();
  EXPECT_EQ(journal, (Journal{"x 1 before", "task cancel", "x closing", "task freed", "x freed"}));
  EXPECT_EQ(session->Tasks().Count(), 0);

  // The database frees its statements, then its cursors, oldest first.
  journal.clear();
  // TearDown later frees only the session and the engine, so freeing the database here does not
  // free it twice.
  database->Free();
  EXPECT_EQ(journal, (Journal{"statement freed", "cursor freed", "cursor freed", "context freed",
                              "database freed p"}));
  // The engine's live counts must drop to 0 for objects freed by their owner too, not just for
  // those freed one by one.
  EXPECT_EQ(engine->LiveCount(TkrLiveCount::Cursors), 0);
  EXPECT_EQ(engine->LiveCount(TkrLiveCount::Statements), 0);
}

}  // namespace
