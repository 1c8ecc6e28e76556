// Editing, filters and searches of the client's datasets over a real engine in a temporary
// folder.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "engine/dictionary/krsdFilterEngineSql.h"
#include "engine/server/krsrServerCursor.h"
#include "tests/engine/client/ClientDatasetSupport.h"

namespace cltest {
namespace {

// Most tests work on the table from two sides: the dataset under test, and Stored, whose separate
// server cursor sees only what reached the table. A value still pending in the dataset's edit
// buffer therefore shows up in the dataset but not in Stored.
class DatasetEditTest : public DatasetFixture {
 protected:
  // Records named "N1" .. "N<count>" with FInt32 i * 10 and FShortString "s<i mod 3>".
  void Seed(const std::string& name, int count) {
    CreateTypesTable(name);
    std::vector<TRecordFill> fills;
    // The lambdas run only after the loop, inside InsertRecords, so each one captures its i by
    // value. Seed("T", 6) gives N1..N6 the FInt32 values 10 to 60 and the FShortString values s1,
    // s2, s0, s1, s2, s0; the expected lists below are worked out from these.
    for (int i = 1; i <= count; ++i)
      fills.push_back([i](TRecordWriter& w) {
        w.Value(tfName, rtl::Variant("N" + std::to_string(i)));
        w.Value(tfInt32, rtl::Variant(i * 10));
        w.Value(tfShortString, rtl::Variant("s" + std::to_string(i % 3)));
      });
    InsertRecords(name, fills);
  }

  // The names of the records the dataset shows, from the first.
  static std::string Names(TkrDataset& d) {
    std::string names;
    // This moves the dataset and leaves it at the end, so a test that cares about the position has
    // to check Current before it calls Names.
    for (d.First(); !d.Eof(); d.Next()) {
      if (!names.empty()) names += ",";
      names += d.FieldByName("Name")->AsString();
    }
    return names;
  }

  static std::string Current(TkrDataset& d) { return d.FieldByName("Name")->AsString(); }

  // What the table holds, read through a server cursor of its own: "name=FInt32" per record
  // in index order ("null" for a missing value).
  std::string Stored(const std::string& name) {
    rtl::Owned<TkrAbstractCursor> cursor = OpenServerCursor(name);
    TkrFieldsDescriptor* fields = cursor->GetFieldsDescriptor();
    std::vector<uint8_t> record(static_cast<size_t>(fields->GetRecordLength()));
    std::string all;
    cursor->SetToBegin();
    while (cursor->RecordGetNext(0, record.data()) == 0) {
      rtl::Variant n, v;
      fields->GetFieldValue(record.data(), tfName, n);
      fields->GetFieldValue(record.data(), tfInt32, v);
      if (!all.empty()) all += ",";
      // A null name adds nothing before the equals sign, while a null FInt32 is spelled out: a
      // cleared name with 11 reads "=11", and a record with only a name reads "App=null".
      all += rtl::VarToStr(n) + "=" + (v.IsNull() ? std::string("null") : rtl::VarToStr(v));
    }
    return all;
  }
};

TEST_F(DatasetEditTest, InsertEditAndDeleteThroughFields) {
  Seed("T", 2);
  auto t = NewTable("T");
  t->Open();

  t->Insert();
  t->FieldByName("Name")->SetAsString("Ins");
  t->FieldByName("FInt32")->SetAsInteger(7);
  t->Post();
  EXPECT_EQ(Current(*t), "Ins");  // the dataset stands on the new record
  // The test never assigns ID, so the 3 of the third record must have come back to the dataset
  // with the Post.
  EXPECT_EQ(t->FieldByName("ID")->AsInteger(), 3);
  // Insert was called on N1, yet the new record comes last: its place follows the index order, not
  // the position of the dataset.
  EXPECT_EQ(Stored("T"), "N1=10,N2=20,Ins=7");

  t->Append();
  t->FieldByName("Name")->SetAsString("App");
  t->Post();
  EXPECT_EQ(Stored("T"), "N1=10,N2=20,Ins=7,App=null");

  t->First();
  t->Edit();
  t->FieldByName("FInt32")->SetAsInteger(11);
  t->FieldByName("Name")->Clear();
  EXPECT_TRUE(t->FieldByName("Name")->IsNull());
  t->Post();
  EXPECT_EQ(Stored("T"), "=11,N2=20,Ins=7,App=null");

  t->Next();
  t->Delete();
  // Delete leaves the dataset on the record that followed N2, not on the one before it.
  EXPECT_EQ(Current(*t), "Ins");
  EXPECT_EQ(Stored("T"), "=11,Ins=7,App=null");

  // Cancelled inserts and edits leave the table as it was.
  t->Insert();
  t->FieldByName("Name")->SetAsString("Gone");
  t->Cancel();
  t->Edit();
  t->FieldByName("FInt32")->SetAsInteger(99);
  t->Cancel();
  // The 7 shows two things: cancelling the insert brought the dataset back to Ins, and cancelling
  // the edit dropped the 99 from the buffer.
  EXPECT_EQ(t->FieldByName("FInt32")->AsInteger(), 7);
  EXPECT_EQ(Stored("T"), "=11,Ins=7,App=null");
}

TEST_F(DatasetEditTest, ClientDefaultsAndValidations) {
  rtl::Owned<TkrServerDataDict> dictionary = TypesDictionary();
  TkrFieldsDescriptor* fields = dictionary->FieldsDescriptor();
  // The cast relies on AddDefaultValue making a descriptor of the class it is given, so the class
  // named in the call and the one in the cast have to be changed together.
  auto* onInsert = static_cast<TkrConstDefaultValueDescriptor*>(
      fields->Field(tfWord16)->AddDefaultValue(TkrConstDefaultValueDescriptor::StaticClassInfo()));
  onInsert->SetDefaultValue(rtl::Variant(42));
  onInsert->SetAppliedBy(krApplyClient);
  auto* onModify = static_cast<TkrConstDefaultValueDescriptor*>(
      fields->Field(tfInt64)->AddDefaultValue(TkrConstDefaultValueDescriptor::StaticClassInfo()));
  onModify->SetDefaultValue(rtl::Variant(7));
  onModify->SetAppliedBy(krApplyClient);
  // With insert off and modify on, FInt64 must stay null through the first Post and be filled only
  // by the later edit; both are checked below.
  onModify->SetUseOnInsert(false);
  onModify->SetUseOnModify(true);
  onModify->SetReplaceNonNull(true);
  auto* range = static_cast<TkrMinMaxValidationDescriptor*>(
      fields->Field(tfInt32)->AddValidations()->AddValidation(
          "UpTo100", TkrMinMaxValidationDescriptor::StaticClassInfo()));
  // The limit is given as the bytes of the field's 32-bit value, lowest first. It is inclusive:
  // 100 is posted below and 101 is refused.
  range->SetMax(rtl::TBytes{100, 0, 0, 0});
  range->SetAppliedBy(krApplyClient);
  // The defaults and the validation must be in the dictionary by now, because the table is created
  // from it.
  CreateTable("T", dictionary.get());

  auto t = NewTable("T");
  t->Open();
  // The insert default is in the new record before anything is assigned.
  t->Insert();
  EXPECT_EQ(t->FieldByName("FWord16")->AsInteger(), 42);
  EXPECT_TRUE(t->FieldByName("FInt64")->IsNull());
  t->FieldByName("Name")->SetAsString("A");
  t->FieldByName("FInt32")->SetAsInteger(100);
  t->Post();
  EXPECT_TRUE(t->FieldByName("FInt64")->IsNull());
  // A value above the maximum is refused before the server sees it.
  t->Insert();
  t->FieldByName("Name")->SetAsString("B");
  t->FieldByName("FInt32")->SetAsInteger(101);
  try {
    t->Post();
    ADD_FAILURE() << "posted";
  } catch (const rtl::Exception& e) {
    EXPECT_NE(e.Message().find("Maximum validity check failed"), std::string::npos) << e.Message();
  }
  // The refused Post leaves the insert pending. Without this Cancel, the move to the first record
  // below would try to post it again.
  t->Cancel();
  EXPECT_EQ(Stored("T"), "A=100");
  // The modify default fills the field when the record is posted from an edit.
  t->First();
  t->Edit();
  t->FieldByName("FInt32")->SetAsInteger(5);
  t->Post();
  // Only FInt32 was assigned in this edit; the 7 comes from the modify default.
  EXPECT_EQ(t->FieldByName("FInt64")->AsInteger(), 7);
  EXPECT_EQ(Stored("T"), "A=5");
}

TEST_F(DatasetEditTest, AnEditLocksItsRecordUntilPostOrCancel) {
  Seed("T", 1);
  auto t = NewTable("T");
  t->Open();
  rtl::Owned<TkrAbstractCursor> other = OpenServerCursor("T");
  std::vector<uint8_t> record(static_cast<size_t>(other->GetFieldsDescriptor()->GetRecordLength()));
  // Tries to lock the first record through a second cursor and returns the engine's code, 0 when
  // the lock was granted. A granted lock is released at once, since it would otherwise stand in
  // the way of the dataset's next Edit.
  auto otherLocks = [&] {
    other->SetToBegin();
    EXPECT_EQ(other->RecordGetNext(0, record.data()), 0);
    const int32_t code = other->RecordGet(2, record.data());
    if (code == 0) other->RecordRelease(false);
    return code;
  };
  t->Edit();
  EXPECT_NE(otherLocks(), 0);
  t->Cancel();
  EXPECT_EQ(otherLocks(), 0);
  t->Edit();
  t->FieldByName("FInt32")->SetAsInteger(5);
  t->Post();
  EXPECT_EQ(otherLocks(), 0);
  // PostKeepEditing keeps the lock and the edit state.
  t->Edit();
  t->FieldByName("FInt32")->SetAsInteger(6);
  t->PostKeepEditing();
  EXPECT_EQ(t->State(), vcl::dsEdit);
  EXPECT_EQ(Stored("T"), "N1=6");
  EXPECT_NE(otherLocks(), 0);
  // This Cancel only ends the edit and frees the lock. The 6 is already posted and stays, as the
  // last check of the test shows.
  t->Cancel();
  EXPECT_EQ(otherLocks(), 0);
  // An insert posted that way goes on as an edit of the new record.
  t->Insert();
  t->FieldByName("Name")->SetAsString("A0");
  t->PostKeepEditing();
  EXPECT_EQ(t->State(), vcl::dsEdit);
  EXPECT_EQ(Current(*t), "A0");
  // The second Post has to change the record just inserted and not add another one, so Stored ends
  // with a single A0 that holds 1.
  t->FieldByName("FInt32")->SetAsInteger(1);
  t->Post();
  EXPECT_EQ(Stored("T"), "N1=6,A0=1");
}

TEST_F(DatasetEditTest, FieldWritesOutsideTheirStatesAreRefused) {
  Seed("T", 1);
  auto t = NewTable("T");
  t->Open();
  // A code of -1 or a null message means that this part of the error is not compared. Each case
  // must raise an EkrDatabaseError; another exception type is not caught here and fails the test.
  struct Case {
    const char* name;
    std::function<void()> write;
    int32_t code;
    const char* message;
  };
  const Case cases[] = {
      {"browse state", [&] { t->FieldByName("Name")->SetAsString("x"); }, -1,
       "DataSet not in editing mode"},
      {"read-only field",
       [&] {
         // The dataset is put into edit state first, so that the refusal comes from the field's
         // read-only flag and not from the browse state of the case before.
         t->Edit();
         t->FieldByName("FInt32")->SetReadOnly(true);
         t->FieldByName("FInt32")->SetAsInteger(1);
       },
       krErrReadOnlyField, nullptr},
      {"record revision",
       [&] {
         // Nothing here marks Revision as read-only; the dataset refuses writes to it by itself,
         // even while editing.
         t->Edit();
         t->FieldByName("Revision")->SetAsInteger(1);
       },
       krErrReadOnlyField, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bool raised = false;
    try {
      c.write();
    } catch (const EkrDatabaseError& e) {
      raised = true;
      if (c.code >= 0) {
        EXPECT_EQ(e.ErrorCode(), c.code);
      }
      if (c.message) {
        EXPECT_NE(e.Message().find(c.message), std::string::npos) << e.Message();
      }
    }
    EXPECT_TRUE(raised);
    // The cases share one table, so the edit state and the read-only flag are undone after each.
    // Otherwise the flag set in the second case would still hold in the third.
    t->Cancel();
    t->FieldByName("FInt32")->SetReadOnly(false);
  }
}

TEST_F(DatasetEditTest, OptimisticLocksDetectOtherWriters) {
  Seed("T", 2);
  auto a = NewTable("T");
  auto b = NewTable("T");
  b->SetName("Other");
  // Only this dataset is optimistic; the other one keeps the default locking. That is why the
  // order below matters: the first Edit must not block the second.
  a->SetOptions({dsoOptimisticLocks});
  a->Open();
  b->Open();
  // No lock is taken: the other dataset edits and posts the same record meanwhile.
  a->Edit();
  b->Edit();
  b->FieldByName("FInt32")->SetAsInteger(1);
  b->Post();
  a->FieldByName("FInt32")->SetAsInteger(2);
  // The conflict is noticed only at Post, when the record no longer is what it was at Edit.
  TRaised r = RaisedDatabaseError([&] { a->Post(); });
  EXPECT_EQ(r.code, krErrRecordChanged);
  a->Cancel();
  // The 1 is the other dataset's value; the refused 2 never reached the table.
  EXPECT_EQ(Stored("T"), "N1=1,N2=20");
  // A record the other dataset deleted meanwhile.
  a->Last();
  a->Edit();
  b->Last();
  b->Delete();
  a->FieldByName("FInt32")->SetAsInteger(3);
  r = RaisedDatabaseError([&] { a->Post(); });
  // A record that is gone gives a different code from one that was changed, so a caller can tell
  // the two conflicts apart.
  EXPECT_EQ(r.code, krErrRecordMoved);
  a->Cancel();
  EXPECT_EQ(Stored("T"), "N1=1");
  // N2 is gone by now, so a new last record is needed for the deletion at the end of the test.
  b->Append();
  b->FieldByName("Name")->SetAsString("N3");
  b->Post();
  // The option changes only outside editing.
  a->Edit();
  EXPECT_THROW(a->SetOptions({}), EkrDatabaseError);
  a->Cancel();
  a->SetOptions({});
  // A record another user deleted is deleted without complaint.
  a->Last();
  b->Last();
  b->Delete();
  // The optimistic option has been cleared above, so this covers a dataset with default locking
  // whose current record has already been deleted.
  a->Delete();
  EXPECT_EQ(Stored("T"), "N1=1");
}

TEST_F(DatasetEditTest, OptimisticLocksNeedARevisionField) {
  auto dictionary = rtl::MakeOwned<TkrServerDataDict>();
  dictionary->FieldsDescriptor()->AddField("Name", "", krtShortString, 20, 0, false);
  if (!dictionary->RecordDescriptor()) dictionary->AddRecordDescriptor();
  CreateTable("Plain", dictionary.get());
  InsertRecords("Plain", {[](TRecordWriter& w) { w.Value(0, rtl::Variant("x")); }});
  auto t = NewTable("Plain");
  // Setting the option and opening the table both succeed without a revision field; the lack is
  // reported only when an edit begins.
  t->SetOptions({dsoOptimisticLocks});
  t->Open();
  TRaised r = RaisedDatabaseError([&] { t->Edit(); });
  EXPECT_EQ(r.code, krErrCapabilityNotSupported);
  EXPECT_NE(r.message.find("A RecRev field is required for optimistic locking"), std::string::npos);
}

TEST_F(DatasetEditTest, TextFiltersSelectRecords) {
  Seed("T", 6);
  struct Case {
    const char* filter;
    vcl::TFilterOptions options;
    const char* names;
  };
  // Worked out on the seeded rows: s1 belongs to N1 and N4, and the name test adds N6. In the
  // fifth case, 20 and 40 pick N2 and N4, and N2 drops out because its FShortString is s2. An
  // empty text lets all six through.
  const Case cases[] = {
      {"FInt32 > 30", {}, "N4,N5,N6"},
      {"FShortString = 's1' or Name = 'N6'", {}, "N1,N4,N6"},
      {"Name = 'n*'", {vcl::foCaseInsensitive}, "N1,N2,N3,N4,N5,N6"},
      {"Name = 'n*'", {}, ""},
      {"FInt32 in (20, 40) and not FShortString = 's2'", {}, "N4"},
      {"", {}, "N1,N2,N3,N4,N5,N6"},
  };
  auto t = NewTable("T");
  t->Open();
  // Filtering is on before there is a text, so each SetFilter in the loop takes effect at once on
  // the open dataset.
  t->SetFiltered(true);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.filter);
    t->SetFilterOptions(c.options);
    t->SetFilter(c.filter);
    EXPECT_EQ(Names(*t), c.names);
  }
  // Unfiltered, the text stays installed but inactive.
  t->SetFilter("FInt32 > 30");
  t->SetFiltered(false);
  EXPECT_EQ(Names(*t), "N1,N2,N3,N4,N5,N6");
  t->SetFiltered(true);
  EXPECT_EQ(Names(*t), "N4,N5,N6");
  // A filter given before opening is installed at open.
  t->Close();
  t->Open();
  EXPECT_EQ(Names(*t), "N4,N5,N6");
}

TEST_F(DatasetEditTest, ChangingTheFilter) {
  Seed("T", 4);
  auto t = NewTable("T");
  t->Open();
  t->SetFilter("FInt32 > 10");
  t->SetFiltered(true);
  // The filter starts at N2, so moving on to N3 lets the next check tell a dataset that stayed in
  // place from one that was sent back to its first record.
  t->Next();
  EXPECT_EQ(Current(*t), "N3");
  // The same text, type and options change nothing (the dataset stays where it is).
  t->SetFilter("FInt32 > 10");
  EXPECT_EQ(Current(*t), "N3");
  // A text that does not parse is refused and the filter in force stays.
  EXPECT_THROW(t->SetFilter("FInt32 >"), vcl::EDatabaseError);
  EXPECT_EQ(t->Filter(), "FInt32 > 10");
  EXPECT_EQ(Names(*t), "N2,N3,N4");
  // Changing only the type rebuilds the server filter: the text as an SQL condition.
  t->SetFilterType(ftSqlWhere);
  EXPECT_EQ(t->FilterType(), ftSqlWhere);
  EXPECT_EQ(Names(*t), "N2,N3,N4");
  t->SetFilterType(ftSimple);
  // SQL conditions need the SQL engine: without it the filter in force stays.
  {
    // The class pointer is global to the process. It is swapped for null to act as if the SQL
    // engine were absent and put back before the expectations, so the tests that follow find it
    // installed.
    const TkrSqlFilterStatementClass installed = gkrSqlFilterStatementClass.exchange(nullptr);
    TRaised r = RaisedDatabaseError([&] { t->SetFilterType(ftSqlWhere); });
    gkrSqlFilterStatementClass = installed;
    EXPECT_EQ(r.code, krErrCapabilityNotSupported);
  }
  // The failed change must leave the type as well as the filter untouched, or the two would no
  // longer agree.
  EXPECT_EQ(t->FilterType(), ftSimple);
  EXPECT_EQ(Names(*t), "N2,N3,N4");
  // Removing the text shows every record at once.
  t->SetFilter("");
  // Filtered is still on here; without a text or a handler it excludes nothing, and the dataset
  // starts again from the first record.
  EXPECT_EQ(Current(*t), "N1");
  EXPECT_EQ(t->RecordCount(), 4);
}

TEST_F(DatasetEditTest, TableLocksAndKeyValues) {
  Seed("T", 2);
  auto t = NewTable("T");
  t->Open();
  rtl::Variant key;
  t->GetKeyAsVariant(key);
  EXPECT_FALSE(key.IsEmpty());
  rtl::Owned<TkrAbstractCursor> other = OpenServerCursor("T");
  t->SetTableLock(krTableLockWrite, true);
  // The dataset holds the write lock, so the same request from another cursor fails until the
  // dataset gives the lock up.
  EXPECT_NE(other->TableLockAcquire(krTableLockWrite), 0);
  t->SetTableLock(krTableLockWrite, false);
  EXPECT_EQ(other->TableLockAcquire(krTableLockWrite), 0);
  EXPECT_EQ(other->TableLockRelease(krTableLockWrite, false), 0);
  t->SetFilter("FInt32 > 100");
  t->SetFiltered(true);
  // No seeded value exceeds 100, so there is no current record. The variable still holds the key
  // read earlier, which shows that the call clears it and does not merely leave it alone.
  t->GetKeyAsVariant(key);
  EXPECT_TRUE(key.IsEmpty());
}

// A descriptor class of its own whose engine nobody registered: the server refuses it by
// the engine name it derives from the class name.
class TkrOwnExpressionFilterDescriptor : public TkrSimpleExpressionFilterDescriptor {
  KR_REGISTERABLE_CLASS(TkrOwnExpressionFilterDescriptor, TkrSimpleExpressionFilterDescriptor)
 public:
  using TkrSimpleExpressionFilterDescriptor::TkrSimpleExpressionFilterDescriptor;
};

// Differs from TkrTable only in the descriptor class it names for simple text filters, which lets
// the test see that the dataset asks for that class when it builds a filter.
class TOwnDescriptorTable : public TkrTable {
 public:
  using TkrTable::TkrTable;
  const TkrBaseFilterDescriptor::MetaClass* GetSimpleFilterDescriptorClass() const override {
    return TkrOwnExpressionFilterDescriptor::StaticClassInfo();
  }
};

TEST_F(DatasetEditTest, FiltersAreMadeOfTheDatasetsDescriptorClass) {
  Seed("T", 2);
  auto t = rtl::MakeOwned<TOwnDescriptorTable>(nullptr);
  t->SetDatabase(database.get());
  t->SetTableName("T");
  t->Open();
  // Filtered was never switched on: the descriptor already goes to the server when the text is
  // set, and the refusal comes from there.
  TRaised r = RaisedDatabaseError([&] { t->SetFilter("FInt32 > 10"); });
  EXPECT_EQ(r.code, krErrUnknownEngine);
  // The engine name is the class name with Descriptor replaced by Engine:
  // TkrOwnExpressionFilterDescriptor looks for TkrOwnExpressionFilterEngine.
  EXPECT_NE(r.message.find("TkrOwnExpressionFilterEngine"), std::string::npos) << r.message;
}

// Handlers and counters for the filter events. The dataset is bound to the object by pointer, so
// each test declares it before its table and the table is destroyed first.
class FilterHandlers {
 public:
  // Accepts the values divisible by 20, so of 10, 20, 30 and 40 only N2 and N4 remain. It reads
  // the candidate through the dataset's own fields, which therefore have to show that record
  // during the call.
  void EvenTens(vcl::TDataSet* d, bool& accept) {
    ++calls;
    accept = d->FieldByName("FInt32")->AsInteger() % 20 == 0;
    if (delayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
  }
  void Fails(vcl::TDataSet*, bool&) { throw rtl::Exception("no decision"); }
  void Timeout(TkrDataset*, bool& cancel) {
    ++timeouts;
    cancel = cancelTimeouts;
  }
  int calls = 0;
  int timeouts = 0;
  int delayMs = 0;
  bool cancelTimeouts = false;
};

TEST_F(DatasetEditTest, OnFilterRecordFiltersOnTheServer) {
  Seed("T", 5);
  FilterHandlers h;
  auto t = NewTable("T");
  t->SetOnFilterRecord(rtl::Bind<&FilterHandlers::EvenTens>(&h));
  t->SetFiltered(true);
  t->Open();
  EXPECT_EQ(Names(*t), "N2,N4");
  EXPECT_GT(h.calls, 0);
  // Together with a text filter both must accept.
  t->SetFilter("FInt32 > 20");
  // N2 passes only the handler, and N3 and N5 pass only the text; N4, with 40, passes both.
  EXPECT_EQ(Names(*t), "N4");
  t->SetFilter("");
  t->SetOnFilterRecord({});
  EXPECT_EQ(Names(*t), "N1,N2,N3,N4,N5");
}

TEST_F(DatasetEditTest, FilterCallbacksDuringAnEditKeepItsChanges) {
  Seed("T", 4);
  FilterHandlers h;
  auto t = NewTable("T");
  t->SetOnFilterRecord(rtl::Bind<&FilterHandlers::EvenTens>(&h));
  t->SetFiltered(true);
  t->Open();
  t->Edit();
  t->FieldByName("Name")->SetAsString("Changed");
  // Opening has already called the handler, so the counter is reset to count only the calls made
  // during the edit.
  h.calls = 0;
  EXPECT_EQ(t->RecordCount(), 2);  // the server asks the handler while the edit goes on
  EXPECT_GT(h.calls, 0);
  // For each call the fields show another record, so the dataset has to put the edited values back
  // afterwards; a lost buffer would show here or in the final Stored.
  EXPECT_TRUE(t->Modified());
  t->Next();  // leaving the record posts the change
  // Stored uses a cursor without the filter, so N1 and N3 appear as well.
  EXPECT_EQ(Stored("T"), "N1=10,Changed=20,N3=30,N4=40");
}

TEST_F(DatasetEditTest, AFailingFilterHandlerFailsTheRead) {
  Seed("T", 2);
  FilterHandlers h;
  auto t = NewTable("T");
  t->Open();
  t->SetFiltered(true);
  // The new handler decides from the first read on: its failure reaches the caller.
  try {
    // Assigning the handler to a filtered open dataset reads records at once, so the exception
    // comes out of this call and not out of a later move.
    t->SetOnFilterRecord(rtl::Bind<&FilterHandlers::Fails>(&h));
    ADD_FAILURE() << "no error";
  } catch (const rtl::Exception& e) {
    EXPECT_NE(e.Message().find("no decision"), std::string::npos) << e.Message();
  }
  EXPECT_EQ(t->State(), vcl::dsBrowse);
  h.calls = 0;
  // The dataset must still be usable after the failure: a working handler takes over and the first
  // record it accepts, N2, becomes current.
  t->SetOnFilterRecord(rtl::Bind<&FilterHandlers::EvenTens>(&h));
  EXPECT_EQ(Current(*t), "N2");
  EXPECT_GT(h.calls, 0);
  t->SetOnFilterRecord({});
  EXPECT_EQ(Names(*t), "N1,N2");
}

TEST_F(DatasetEditTest, SlowFiltersAskWhetherToGoOn) {
  Seed("T", 4);
  FilterHandlers h;
  // The sleep in each handler call makes the server's scan slow enough to raise the timeout event.
  h.delayMs = 5;
  auto t = NewTable("T");
  t->SetFilterTimeout(1);
  t->OnServerFilterTimeout = rtl::Bind<&FilterHandlers::Timeout>(&h);
  t->SetOnFilterRecord(rtl::Bind<&FilterHandlers::EvenTens>(&h));
  t->SetFiltered(true);
  t->Open();
  // The timeout handler answers not to cancel, so the scan goes on and the result is complete in
  // spite of the timeouts.
  EXPECT_EQ(Names(*t), "N2,N4");
  EXPECT_GT(h.timeouts, 0);
  h.cancelTimeouts = true;
  // The moves run in turn until one of them has to filter on the server and is cancelled; the test
  // does not depend on which one it is.
  TRaised r = RaisedDatabaseError([&] { t->Last(), t->First(), t->Next(); });
  EXPECT_EQ(r.code, krErrFilterTimeout);
}

TEST_F(DatasetEditTest, FindUsesTheFilterEvenWhenNotFiltered) {
  Seed("T", 5);
  auto t = NewTable("T");
  t->Open();
  // Filtered stays off: the text serves only the Find calls, for which N1 and N4 match.
  t->SetFilter("FShortString = 's1'");
  EXPECT_TRUE(t->FindFirst());
  EXPECT_EQ(Current(*t), "N1");
  EXPECT_TRUE(t->FindNext());
  EXPECT_EQ(Current(*t), "N4");
  EXPECT_FALSE(t->FindNext());
  // A search that finds nothing leaves the dataset on the record it was on.
  EXPECT_EQ(Current(*t), "N4");
  EXPECT_TRUE(t->FindLast());
  EXPECT_EQ(Current(*t), "N4");
  EXPECT_TRUE(t->FindPrior());
  EXPECT_EQ(Current(*t), "N1");
  // The filter is inactive again.
  EXPECT_EQ(Names(*t), "N1,N2,N3,N4,N5");
}

TEST_F(DatasetEditTest, LocateFindsRecordsByValues) {
  Seed("T", 6);
  // In the seeded rows s2 belongs to N2 and N5, so the flip flag decides which is found first.
  // With two fields both values must match the same record: s2 with 50 is N5, while s2 with 30
  // matches none, because N3 has s0.
  struct Case {
    const char* name;
    const char* fields;
    rtl::Variant values;
    vcl::TLocateOptions options;
    bool flip;
    const char* found;  // null: not found
  };
  const Case cases[] = {
      {"one field", "FInt32", rtl::Variant(30), {}, false, "N3"},
      {"missing value", "FInt32", rtl::Variant(35), {}, false, nullptr},
      {"first of equal values", "FShortString", rtl::Variant("s2"), {}, false, "N2"},
      {"from the other end", "FShortString", rtl::Variant("s2"), {}, true, "N5"},
      {"two fields", "FShortString;FInt32", rtl::VarArrayOf({"s2", 50}), {}, false, "N5"},
      {"two fields, no match",
       "FShortString;FInt32",
       rtl::VarArrayOf({"s2", 30}),
       {},
       false,
       nullptr},
      {"case", "FShortString", rtl::Variant("S0"), {}, false, nullptr},
      {"ignoring case", "FShortString", rtl::Variant("S0"), {vcl::loCaseInsensitive}, false, "N3"},
      {"partial", "FShortString", rtl::Variant("s"), {vcl::loPartialKey}, false, "N1"},
  };
  auto t = NewTable("T");
  t->Open();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Set in each case, so that the flipped order of one case does not carry over into the next.
    t->SetFlipOrder(c.flip);
    t->First();
    // Starting on the second record shows that Locate searches from the beginning, since the
    // partial match finds N1 behind it. It also tells a failed search that stays in place from one
    // that jumps to the first record.
    t->Next();
    const std::string before = Current(*t);
    EXPECT_EQ(t->Locate(c.fields, c.values, c.options), c.found != nullptr);
    EXPECT_EQ(Current(*t), c.found ? c.found : before);
  }
}

TEST_F(DatasetEditTest, LookupAnswersWithoutMoving) {
  Seed("T", 4);
  auto t = NewTable("T");
  t->Open();
  t->Next();
  // Several result fields come back as an array in the order they are named. The record with 30 is
  // N3, whose FShortString is s0 because 3 mod 3 is 0.
  rtl::Variant v = t->Lookup("FInt32", rtl::Variant(30), "Name;FShortString");
  ASSERT_TRUE(v.IsArray());
  EXPECT_EQ(rtl::VarToStr(rtl::VarArrayGet(v, 0)), "N3");
  EXPECT_EQ(rtl::VarToStr(rtl::VarArrayGet(v, 1)), "s0");
  EXPECT_EQ(Current(*t), "N2");
  // Without a match the result is null, and the position does not change in this case either.
  EXPECT_TRUE(t->Lookup("FInt32", rtl::Variant(31), "Name").IsNull());
  EXPECT_EQ(Current(*t), "N2");
}

TEST_F(DatasetEditTest, ProviderTransactions) {
  Seed("T", 1);
  auto t = NewTable("T");
  t->Open();
  EXPECT_FALSE(t->PSInTransaction());
  t->PSStartTransaction();
  EXPECT_TRUE(t->PSInTransaction());
  t->Append();
  t->FieldByName("Name")->SetAsString("Tx");
  t->Post();
  t->PSEndTransaction(false);
  EXPECT_FALSE(t->PSInTransaction());
  // The rollback has removed Tx from the table; the dataset is reset before its records are listed
  // so that it reads them again.
  t->PSReset();
  EXPECT_EQ(Names(*t), "N1");
  t->PSStartTransaction();
  t->Append();
  t->FieldByName("Name")->SetAsString("Tx");
  t->Post();
  t->PSEndTransaction(true);
  EXPECT_EQ(Stored("T"), "N1=10,Tx=null");
}

TEST_F(DatasetEditTest, ProviderUpdateErrorsCarryTheEngineCodes) {
  // The table is neither created nor opened: converting an exception needs only the component.
  auto t = NewTable("T");
  const EkrDatabaseError first = EkrDatabaseError::Create(t.get(), krErrRecordDeleted);
  std::unique_ptr<rtl::Exception> a = t->PSGetUpdateException(first, nullptr);
  const auto* ua = dynamic_cast<const vcl::EUpdateError*>(a.get());
  ASSERT_TRUE(ua);
  EXPECT_EQ(ua->ErrorCode(), krErrRecordDeleted);
  EXPECT_EQ(ua->PreviousError(), 0);
  EXPECT_EQ(ua->Message(), first.Message());
  EXPECT_TRUE(ua->Context().empty());
  // The update error keeps the engine's exception with its own type, so a caller can still get at
  // the EkrDatabaseError behind it.
  EXPECT_TRUE(dynamic_cast<const EkrDatabaseError*>(ua->OriginalException()));
  const EkrDatabaseError second = EkrDatabaseError::Create(t.get(), krErrReadOnlyField);
  // The first update error is handed in as the previous one, and its code becomes PreviousError;
  // with null above, that was 0.
  std::unique_ptr<rtl::Exception> b = t->PSGetUpdateException(second, a.get());
  const auto* ub = dynamic_cast<const vcl::EUpdateError*>(b.get());
  ASSERT_TRUE(ub);
  EXPECT_EQ(ub->ErrorCode(), krErrReadOnlyField);
  EXPECT_EQ(ub->PreviousError(), krErrRecordDeleted);
}

TEST_F(DatasetEditTest, ProviderStatementParameters) {
  // Each question mark becomes a named parameter numbered from 1, left to right; a text without
  // any comes back unchanged.
  EXPECT_EQ(TkrDataset::ConvertProviderParams("select * from T where A = ? and B = ?"),
            "select * from T where A = :P1 and B = :P2");
  EXPECT_EQ(TkrDataset::ConvertProviderParams("no parameters"), "no parameters");
}

}  // namespace
}  // namespace cltest
