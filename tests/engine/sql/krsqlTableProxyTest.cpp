// The table proxy over a server cursor: naming, the record buffer, walking, inserting (one
// by one and in bulk), fields and the handlers told when a proxy goes.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "engine/sql/binding/krsqlFieldList.h"
#include "tests/engine/sql/krsqlBindingTestSupport.h"
#include "tests/engine/sql/krsqlTestNodes.h"

namespace sqltest::binding {
namespace {

using TableProxyTest = ProxyTest;

// OpenProxy takes the cursor's table and the asked name separately. A name that differs from the
// table's in case alone gives way to the cursor's spelling, so "items" and "ITEMS" both read back
// as "Items". A different name such as "#result" stays as given.
TEST_F(TableProxyTest, NameFollowsTheCursorOnlyWhenItIsTheSameTable) {
  CreateItems();
  struct Case {
    std::string given, expected;
  };
  for (const Case& c :
       {Case{"items", "Items"}, Case{"ITEMS", "Items"}, Case{"#result", "#result"}}) {
    rtl::Owned<TkrSqlTableProxy> proxy = OpenProxy("Items", c.given);
    EXPECT_EQ(proxy->TableName(), c.expected) << c.given;
  }
}

TEST_F(TableProxyTest, FreshProxyHasEveryFieldNullAndNoActiveIndex) {
  CreateItems();
  rtl::Owned<TkrSqlTableProxy> proxy = OpenProxy("Items");
  // Before SetActiveIndex the proxy answers this placeholder, not an empty string. Code that tests
  // for "no index" by an empty name would miss it.
  EXPECT_EQ(proxy->ActiveIndexName(), "$$$UnKnOwN$$$");
  ASSERT_EQ(proxy->FieldCount(), 3);
  for (int32_t i = 0; i < proxy->FieldCount(); ++i) EXPECT_TRUE(proxy->GetField(i)->IsNull()) << i;
}

TEST_F(TableProxyTest, WalksRecordsAndLosesTheRecordPastTheEnd) {
  CreateItems();
  rtl::Owned<TkrSqlTableProxy> proxy = OpenProxy("Items");
  FillItems(*proxy, 3, {"c", "a", "b"});
  proxy->SetActiveIndex("ByName");
  // Column has to leave the proxy past the last record, since the three checks that follow depend
  // on that position.
  EXPECT_EQ(Column(*proxy, "Name"), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_FALSE(proxy->Next());
  EXPECT_EQ(proxy->GetRefNr(), 0);
  EXPECT_TRUE(proxy->NoCurrentRecord());
  // 0 is the reference number of "no record". First must bring the proxy back from that state, so
  // a finished walk can be started again without opening a new proxy.
  ASSERT_TRUE(proxy->First());
  EXPECT_NE(proxy->GetRefNr(), 0);
  EXPECT_EQ(proxy->RecordCount(), 3u);
}

TEST_F(TableProxyTest, GotoRefNrReadsThatRecord) {
  CreateItems();
  rtl::Owned<TkrSqlTableProxy> proxy = OpenProxy("Items");
  FillItems(*proxy, 5);
  proxy->SetActiveIndex("ByID");
  std::vector<int64_t> refs;
  // FillItems numbers the records from 0 and the walk follows ByID, so refs[n] belongs to the
  // record whose ID is n. The checks below index refs by ID on that ground.
  for (bool on = proxy->First(); on; on = proxy->Next()) refs.push_back(proxy->GetRefNr());
  ASSERT_EQ(refs.size(), 5u);
  // The order 3, 0, 4 makes the proxy jump backward as well as forward, so a plain step to the
  // next record could not pass.
  for (int id : {3, 0, 4}) {
    ASSERT_EQ(proxy->GotoRefNr(refs[static_cast<size_t>(id)]), 0);
    rtl::Variant v;
    proxy->FieldByName("ID")->GetValue(nullptr, v);
    EXPECT_EQ(v.AsInteger(), id);
    // The second way to reach a record by its number must also answer 0 and leave the fields
    // readable. FillItems gives Qty the same value as ID, so id serves for both checks.
    ASSERT_EQ(proxy->GetRecordByRefNr(0, refs[static_cast<size_t>(id)]), 0);
    proxy->FieldByName("Qty")->GetValue(nullptr, v);
    EXPECT_EQ(v.AsInteger(), id);
  }
  // The walk goes on from the record the proxy went to.
  ASSERT_EQ(proxy->GotoRefNr(refs[2]), 0);
  // With ByID active, the record after refs[2] is the one with ID 3.
  ASSERT_TRUE(proxy->Next());
  rtl::Variant v;
  proxy->FieldByName("ID")->GetValue(nullptr, v);
  EXPECT_EQ(v.AsInteger(), 3);
}

TEST_F(TableProxyTest, ForEachRecordVisitsTheRangeInPlaceAndStopsWhenAsked) {
  CreateItems();
  rtl::Owned<TkrSqlTableProxy> proxy = OpenProxy("Items");
  FillItems(*proxy, 10);
  proxy->SetActiveIndex("ByID");
  // The two flags take the lower bound in and leave the upper one out: 3 to 7 yields 3, 4, 5, 6.
  // IDs 0 to 9 exist, so both limits have records beyond them.
  proxy->SetRange({rtl::Variant(3)}, {rtl::Variant(7)}, 1, 1, true, false, 0);
  struct Seen {
    TkrSqlTableProxy* proxy;
    std::vector<int> ids;
    // More than the four records in the range, so a Seen built without a third value lets the walk
    // run to its end.
    size_t stopAfter = 100;
    static bool Step(void* object, void*) {
      auto* self = static_cast<Seen*>(object);
      rtl::Variant v;
      self->proxy->FieldByName("ID")->GetValue(nullptr, v);
      self->ids.push_back(v.AsInteger());
      // The ID is stored before the comparison, so the record at which the walk stops is counted
      // too. With stopAfter 2 the first call compares 1 < 2 and goes on, the second 2 < 2 and
      // stops.
      return self->ids.size() < self->stopAfter;
    }
  };
  for (bool keep : {false, true}) {
    for (bool backward : {false, true}) {
      Seen seen{proxy.get(), {}};
      // Taken before the walk, so that a buffer swapped in while walking and not swapped back
      // shows up as a different address.
      uint8_t* own = proxy->RecordBuffer();
      proxy->ForEachRecord(nullptr, backward, keep, &Seen::Step, &seen);
      const std::vector<int> expected =
          backward ? std::vector<int>{6, 5, 4, 3} : std::vector<int>{3, 4, 5, 6};
      EXPECT_EQ(seen.ids, expected);
      EXPECT_EQ(proxy->RecordBuffer(), own) << "the proxy's own buffer comes back";
      EXPECT_TRUE(proxy->NoCurrentRecord());
    }
  }
  Seen two{proxy.get(), {}, 2};
  proxy->ForEachRecord(nullptr, false, false, &Seen::Step, &two);
  EXPECT_EQ(two.ids, (std::vector<int>{3, 4}));
}

// A table of "Rows": an integer and a text, no BLOB.
class BulkInsertTest : public ProxyTest {
 protected:
  void SetUp() override {
    ProxyTest::SetUp();
    CreateItems();
    proxy = OpenProxy("Items");
  }
  // Counts through the cursor, so records that still wait in the bulk buffer are not included. The
  // tests use this to tell stored records from buffered ones.
  uint32_t Stored() { return Count(proxy->GetCursor()); }
  rtl::Owned<TkrSqlTableProxy> proxy;
};

TEST_F(BulkInsertTest, SixHundredRecordsGoInBatchesOf256) {
  proxy->BeginBulkInsert();
  FillItems(*proxy, 600);
  // A batch is written as soon as it is full: 600 records give two of 256 during the inserts, 512
  // in the table, and 88 stay in the buffer until EndBulkInsert.
  EXPECT_EQ(proxy->BulkBatches(), (std::vector<int32_t>{256, 256}));
  EXPECT_EQ(Stored(), 512u);
  // The argument tells whether the work failed. With false the remaining 88 records are written as
  // a last, shorter batch.
  proxy->EndBulkInsert(false);
  EXPECT_EQ(proxy->BulkBatches(), (std::vector<int32_t>{256, 256, 88}));
  EXPECT_EQ(Stored(), 600u);
  EXPECT_FALSE(proxy->InBulkInsert());
  proxy->SetActiveIndex("ByID");
  std::vector<std::string> ids = Column(*proxy, "ID");
  ASSERT_EQ(ids.size(), 600u);
  EXPECT_EQ(ids.front(), "0");
  EXPECT_EQ(ids.back(), "599");
}

TEST_F(BulkInsertTest, AFailedEndStoresNothingStillBuffered) {
  proxy->BeginBulkInsert();
  FillItems(*proxy, 300);
  // Of the 300 records, 256 were already written as a full batch and stay in the table. The other
  // 44 are dropped, and no batch is recorded for them.
  proxy->EndBulkInsert(true);
  EXPECT_EQ(proxy->BulkBatches(), (std::vector<int32_t>{256}));
  EXPECT_EQ(Stored(), 256u);
  // Bulk mode can start again.
  proxy->BeginBulkInsert();
  // Ending with an empty buffer is allowed and leaves the count at 256. The 44 records dropped
  // before must not turn up here.
  proxy->EndBulkInsert(false);
  EXPECT_EQ(Stored(), 256u);
}

TEST_F(BulkInsertTest, ARefusedBatchRaisesAndEndsBulkMode) {
  proxy->BeginBulkInsert();
  // Four records are far below a full batch of 256, so nothing is written here and the duplicate
  // is noticed at EndBulkInsert.
  FillItems(*proxy, 3);
  FillItems(*proxy, 1);  // ID 0 again: the unique index refuses the batch
  EXPECT_THROW(proxy->EndBulkInsert(false), EkrSqlDatabaseProxyException);
  EXPECT_FALSE(proxy->InBulkInsert());
  // A batch is stored whole or not at all: the three valid records go with the duplicate.
  EXPECT_EQ(Stored(), 0u);
}

TEST_F(TableProxyTest, TableWithABlobInsertsRecordByRecordInBulkMode) {
  CreateTable("Orders");
  rtl::Owned<TkrSqlTableProxy> proxy = OpenProxy("Orders");
  proxy->BeginBulkInsert();
  for (int i = 0; i < 10; ++i) {
    proxy->InitRecord();
    proxy->FieldByName("ID")->SetValue(i, false, false);
    proxy->InsertRecord();
    // The count grows with each insert, 1 after the first and 10 after the last, so no record
    // waits in a buffer although BeginBulkInsert was called.
    EXPECT_EQ(Count(proxy->GetCursor()), static_cast<uint32_t>(i + 1));
  }
  proxy->EndBulkInsert(false);
  EXPECT_TRUE(proxy->BulkBatches().empty());
  EXPECT_EQ(Count(proxy->GetCursor()), 10u);
}

TEST_F(TableProxyTest, InsertFailureRaisesOrAnswersTheCode) {
  CreateItems();
  rtl::Owned<TkrSqlTableProxy> proxy = OpenProxy("Items");
  FillItems(*proxy, 1);
  proxy->InitRecord();
  // FillItems has already stored ID 0, so the three inserts below collide with it.
  proxy->FieldByName("ID")->SetValue(0, false, false);
  EXPECT_THROW(proxy->InsertRecord(), EkrSqlDatabaseProxyException);
  // The refused insert leaves the record buffer as it was, so the same record can be tried again
  // without InitRecord. With true the error comes back as a code instead of an exception;
  // InsertRecordNoDefaults answers the code without being asked.
  EXPECT_EQ(proxy->InsertRecord(true), krErrKeyViolation);
  EXPECT_EQ(proxy->InsertRecordNoDefaults(), krErrKeyViolation);
}

TEST_F(TableProxyTest, FieldAccessByPositionAndVisibility) {
  CreateItems();
  rtl::Owned<TkrSqlTableProxy> proxy = OpenProxy("Items");
  // Valid positions run from 0 to 2 here; -1 and 3 are the nearest values outside on either side.
  EXPECT_EQ(MessageOf([&] { proxy->FieldByIndex(-1); }),
            "ERangeError: Field Index out of range (-1)");
  EXPECT_EQ(MessageOf([&] { proxy->FieldByIndex(3); }),
            "ERangeError: Field Index out of range (3)");
  EXPECT_EQ(proxy->FieldByIndex(2)->Name(), "Qty");
  EXPECT_EQ(proxy->FirstVisibleField()->Name(), "ID");
  EXPECT_EQ(proxy->VisibleFieldCount(), 3);

  rtl::Owned<TkrServerDataDict> hidden = ItemsDictionary();
  // The flags are set in the dictionary before CreateTable uses it, so the proxy finds three
  // fields of which none is visible.
  for (int32_t i = 0; i < 3; ++i) hidden->FieldsDescriptor()->Field(i)->SetHidden(true);
  CreateTable("Hidden", hidden.get());
  rtl::Owned<TkrSqlTableProxy> none = OpenProxy("Hidden");
  EXPECT_EQ(none->VisibleFieldCount(), 0);
  // Having no visible field raises an exception. Callers don't get a null field to test for.
  EXPECT_EQ(MessageOf([&] { none->FirstVisibleField(); }), "Exception: No visible fields in table");
}

TEST_F(TableProxyTest, FieldByNameUsesTheTablesSharedIndexOrTheOwnList) {
  CreateItems();
  rtl::Owned<TkrSqlTableProxy> a = OpenProxy("Items");
  rtl::Owned<TkrSqlTableProxy> b = OpenProxy("Items");
  for (const char* name : {"qty", "QTY", "Qty", "name"})
    EXPECT_EQ(a->FieldByName(name), a->GetField(rtl::SameText(name, "name") ? 1 : 2)) << name;
  // An unknown name answers null, unlike FieldByIndex, which raises for a bad position.
  EXPECT_EQ(a->FieldByName("Price"), nullptr);
  // The index is shared, but the answer is b's own field object.
  EXPECT_EQ(b->FieldByName("id"), b->GetField(0));
  // One index serves every proxy over the table.
  TkrServerBaseTable* table = static_cast<TkrServerTableCursor*>(a->GetCursor())->Table();
  EXPECT_NE(table->FindExtender<TkrSqlFieldProxyListExtender>(), nullptr);
  // The same address for both proxies shows that the second one found the index of the first and
  // made none itself.
  EXPECT_EQ(krSqlSharedFieldNames(a.get()), krSqlSharedFieldNames(b.get()));
  EXPECT_EQ(krSqlSharedFieldNames(a.get())->Count(), 3);

  // A private proxy searches its own list.
  rtl::Owned<TkrSqlTableProxy> clone(a->CloneFor(nullptr));
  EXPECT_TRUE(clone->IsPrivate());
  // The field must belong to the clone. A field of the proxy it was cloned from would read another
  // record buffer.
  EXPECT_EQ(clone->FieldByName("QTY"), clone->GetField(2));
  EXPECT_EQ(clone->FieldByName("nothing"), nullptr);
}

TEST_F(TableProxyTest, WritesGoThroughTheRecordBuffer) {
  CreateItems();
  rtl::Owned<TkrSqlTableProxy> proxy = OpenProxy("Items");
  FillItems(*proxy, 4, {"a", "b", "c", "d"});
  proxy->SetActiveIndex("ByID");
  ASSERT_TRUE(proxy->First());
  proxy->FieldByName("Name")->SetValue("z", false, false);
  EXPECT_EQ(proxy->ModifyRecord(), 0);
  // ModifyRecord keeps the walk in place, so Next reaches "b", which is then deleted. That leaves
  // "z", "c" and "d".
  ASSERT_TRUE(proxy->Next());
  EXPECT_EQ(proxy->DeleteRecord(), 0);
  EXPECT_EQ(Column(*proxy, "Name"), (std::vector<std::string>{"z", "c", "d"}));

  struct Refs {
    std::vector<int64_t> seen;
    static bool Add(void* target, int64_t refNr, void*) {
      static_cast<Refs*>(target)->seen.push_back(refNr);
      // The number is stored before the answer is formed: the first call sees size 1 and goes on,
      // the second sees 2 and ends the walk, although three records remain.
      return static_cast<Refs*>(target)->seen.size() < 2;
    }
  } refs;
  proxy->IterateRefNrs(&refs, &Refs::Add, nullptr);
  EXPECT_EQ(refs.seen.size(), 2u) << "a false answer ends the walk";

  // Another buffer can stand in for the record; the proxy's own comes back.
  std::vector<uint8_t> other(static_cast<size_t>(proxy->RecordLength()));
  proxy->GetCursor()->GetFieldsDescriptor()->InitRecord(other.data());
  // Fields read and write whatever buffer the proxy holds, so Name is null straight after the swap
  // and "q" lands in other. The former buffer is handed back and must be put in again before other
  // goes out of scope.
  uint8_t* own = proxy->ExchangeRecordBuffer(other.data());
  EXPECT_TRUE(proxy->FieldByName("Name")->IsNull());
  proxy->FieldByName("Name")->SetValue("q", false, false);
  EXPECT_EQ(proxy->ExchangeRecordBuffer(own), other.data());
  EXPECT_FALSE(proxy->FieldByName("Name")->IsNull()) << "the record read last";

  // Clearing the fields also gives up the current record, so nothing can be modified or deleted by
  // accident afterwards.
  proxy->SetAllNull();
  for (int32_t i = 0; i < proxy->FieldCount(); ++i) EXPECT_TRUE(proxy->GetField(i)->IsNull());
  EXPECT_TRUE(proxy->NoCurrentRecord());
  proxy->EmptyTable();
  EXPECT_EQ(proxy->RecordCount(), 0u);
}

// A handler that counts the calls it got, per object.
struct Listener {
  int calls = 0;
  // Gone adds 1 and Other adds 100, so the sum tells which handlers ran and how often.
  static void Gone(void* object, TkrSqlTableProxy*) { ++static_cast<Listener*>(object)->calls; }
  static void Other(void* object, TkrSqlTableProxy*) {
    static_cast<Listener*>(object)->calls += 100;
  }
};

TEST_F(TableProxyTest, RemoveNotificationsForgetsOnlyThatObjectsHandler) {
  CreateItems();
  Listener first, second;
  {
    rtl::Owned<TkrSqlTableProxy> proxy = OpenProxy("Items");
    EXPECT_EQ(proxy->AddNotification({&first, &Listener::Gone}), 0);
    EXPECT_EQ(proxy->AddNotification({&second, &Listener::Gone}), 1);
    EXPECT_EQ(proxy->AddNotification({&first, &Listener::Other}), 2);
    // The same pair of object and routine may be registered twice and gets a place of its own. The
    // one removal below has to take out both entries.
    EXPECT_EQ(proxy->AddNotification({&first, &Listener::Gone}), 3);
    proxy->RemoveNotifications({&first, &Listener::Gone});
  }
  // The other object's handler with the same routine stays, and so does the first object's
  // other routine.
  EXPECT_EQ(second.calls, 1);
  // Other ran once. If either Gone entry had survived, the sum would be 101 or 102.
  EXPECT_EQ(first.calls, 100);
}

TEST_F(TableProxyTest, HandlersAreToldInOrderWhenTheProxyGoes) {
  CreateItems();
  struct Order {
    std::vector<int>* log;
    int id;
    static void Gone(void* object, TkrSqlTableProxy* proxy) {
      auto* self = static_cast<Order*>(object);
      // Handlers run while the proxy is still whole enough to answer its name, so they may ask it
      // which table is going.
      EXPECT_EQ(proxy->TableName(), "Items");
      self->log->push_back(self->id);
    }
  };
  std::vector<int> log;
  // Declared outside the block: the handlers run when the proxy is destroyed at its end and still
  // need the log and both objects.
  Order one{&log, 1}, two{&log, 2};
  {
    rtl::Owned<TkrSqlTableProxy> proxy = OpenProxy("Items");
    proxy->AddNotification({&one, &Order::Gone});
    proxy->AddNotification({&two, &Order::Gone});
  }
  EXPECT_EQ(log, (std::vector<int>{1, 2}));
}

TEST_F(TableProxyTest, KeepCursorLeavesTheCursorOpen) {
  CreateItems();
  TkrServerTableCursor* cursor = Open("Items");
  {
    // Built directly over a cursor the test opened, so that the test still holds the cursor when
    // the proxy is gone.
    rtl::Owned<TkrSqlTableProxy> proxy(
        TkrSqlTableProxy::Create(nullptr, "Items", "Items", cursor, nullptr));
    proxy->SetKeepCursor(true);
  }
  // The cursor must still work after the proxy's end. Freeing it is now up to the test.
  EXPECT_EQ(cursor->SetToBegin(), 0);
  cursor->Free();
}

TEST_F(TableProxyTest, TakeOverCursorKeepsTheOthersIndex) {
  CreateItems();
  rtl::Owned<TkrSqlTableProxy> proxy = OpenProxy("Items");
  FillItems(*proxy, 3, {"c", "a", "b"});
  // Released from its holder because TakeOverCursor is handed the proxy itself; the test neither
  // uses nor frees it afterwards.
  TkrSqlTableProxy* other = OpenProxy("Items").release();
  other->SetActiveIndex("ByName");
  // Read before the takeover, as other must not be asked for anything later.
  TkrServerBaseCursor* taken = other->GetCursor();
  proxy->TakeOverCursor(other);
  EXPECT_EQ(proxy->GetCursor(), taken);
  EXPECT_EQ(proxy->ActiveIndexName(), "ByName");
  // No index was set on this proxy, so the order by name can come only from the cursor taken over.
  EXPECT_EQ(Column(*proxy, "Name"), (std::vector<std::string>{"a", "b", "c"}));
}

// Sessions on threads of their own open proxies over one table at once: one shared name
// index is made, and every lookup through it finds the right field.
TEST_F(TableProxyTest, SharedFieldNamesConcurrentOpen) {
  CreateItems();
  TkrServerTableCursor* keeper = Open("Items");  // keeps the table open
  constexpr int kThreads = 8;
  // A starting gate: the threads wait until all eight are ready, so that they create their
  // proxies, and with them the shared index, at nearly the same moment.
  std::atomic<int> ready{0};
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      krTimeoutStart(0, true);
      TkrAbstractSession* own = s.OpenSession();
      TkrAbstractDatabase* database = own ? OpenDatabase(own) : nullptr;
      TkrAbstractCursor* cursor = nullptr;
      // A thread that can't open the table still counts itself as ready, or the others would wait
      // for it in vain.
      if (!database || database->TableOpen(cursor, "Items", "", 2, 1, 0, false) != 0) {
        ++wrong;
        ++ready;
        return;
      }
      ++ready;
      // The wait is bounded, so the test goes on even if a thread never reports.
      for (int spin = 0; ready.load() < kThreads && spin < 1000000; ++spin)
        std::this_thread::yield();
      {
        // The proxy lives in a block of its own so that it is gone before the database is freed.
        rtl::Owned<TkrSqlTableProxy> proxy(TkrSqlTableProxy::Create(
            nullptr, "Items", "Items", static_cast<TkrServerBaseCursor*>(cursor), nullptr));
        for (int i = 0; i < 50; ++i) {
          if (proxy->FieldByName("qty") != proxy->GetField(2)) ++wrong;
          if (proxy->FieldByName("NAME") != proxy->GetField(1)) ++wrong;
        }
      }
      database->Free();
    });
  }
  // The threads use the counters and the fixture by reference, so they must have ended before the
  // results are read or the test returns.
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
  int extenders = 0;
  // The chain may also hold extenders of other classes, hence the class check. Two threads that
  // each attached an index would give 2 here.
  for (TkrBaseEngineExtender* e = keeper->Table()->FindExtender<TkrSqlFieldProxyListExtender>(); e;
       e = e->NextInObject())
    if (e->InheritsFrom(TkrSqlFieldProxyListExtender::StaticClassInfo())) ++extenders;
  EXPECT_EQ(extenders, 1);
  keeper->Free();
}

}  // namespace
}  // namespace sqltest::binding
