// SQL check constraints and SQL key filters on the server's own road: a table whose
// dictionary carries them, a cursor opened on it, records stored through the server cursor's
// writes, the validations engine and the key engine asking the statements.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "engine/dictionary/krsdFilterEngineSql.h"
#include "engine/dictionary/krsdIndexDescriptor.h"
#include "engine/dictionary/krsdValidationDescriptor.h"
#include "engine/foundation/krllErrorCodes.h"
#include "engine/sql/binding/krsqlFilterStatements.h"
#include "engine/sql/framework/krsqlContext.h"
#include "tests/engine/sql/krsqlDatabaseProxyTestSupport.h"

namespace {

using namespace kr;

// ID (required), Qty, Price, Note (memo), Wide (wide memo), Data (BLOB); the index ByID and,
// when filtered, the index Positive on Qty holding only the records its filter accepts.
struct TStockTable {
  std::u16string check;       // record-level check "Valid", none when empty
  std::u16string fieldCheck;  // check "Grows" of the field Qty, none when empty
  std::u16string filter;      // filter of the index Positive, none when empty
  std::string checkMessage;   // the record check's own message

  rtl::Owned<TkrServerDataDict> Dictionary() const {
    auto d = rtl::MakeOwned<TkrServerDataDict>();
    TkrFieldsDescriptor* fields = d->FieldsDescriptor();
    fields->AddField("ID", "", krtInt32, 0, 0, true);
    TkrFieldDescriptor* qty = fields->AddField("Qty", "", krtInt32, 0, 0, false);
    fields->AddField("Price", "", krtDouble, 0, 0, false);
    fields->AddField("Note", "", krtBlobMemo, 0, 0, false);
    fields->AddField("Wide", "", krtBlobWideMemo, 0, 0, false);
    fields->AddField("Data", "", krtBlob, 0, 0, false);
    d->AddRecordDescriptor();
    d->AddBlobDescriptor();
    TkrMainIndicesDescriptor* indices = d->EnsureIndicesDescriptor();
    static_cast<TkrCompKeyDescriptor*>(indices->AddIndex("ByID", 0, 0, "")->KeyDescriptor())
        ->AddKeyField(0);
    if (!filter.empty()) {
      auto* key = static_cast<TkrCompKeyDescriptor*>(
          indices->AddIndex("Positive", 0, 1, "")->KeyDescriptor());
      key->AddKeyField(1);
      key->AddKeyField(0);
      key->SetFilter(rtl::Create<TkrSqlFilterDescriptor>(filter));
    }
    if (!check.empty()) {
      auto* c =
          static_cast<TkrSqlCheckValidationDescriptor*>(fields->AddValidations()->AddValidation(
              "Valid", TkrSqlCheckValidationDescriptor::StaticClassInfo()));
      c->SetExpression(check);
      if (!checkMessage.empty()) c->SetErrorMessage(checkMessage);
    }
    if (!fieldCheck.empty()) {
      auto* c = static_cast<TkrSqlCheckValidationDescriptor*>(qty->AddValidations()->AddValidation(
          "Grows", TkrSqlCheckValidationDescriptor::StaticClassInfo()));
      c->SetExpression(fieldCheck);
    }
    return d;
  }
};

class SqlCheckRoadTest : public sqltest::TProxyFixture {
 protected:
  void SetUp() override {
    sqltest::TProxyFixture::SetUp();
    db = OpenDatabase();
    proxy = ProxyOf(db);
  }
  void TearDown() override {
    if (db) db->Free();
    sqltest::TProxyFixture::TearDown();
  }

  // Creates the table and opens it for writing; null when the open fails (the message in
  // openError).
  // A dictionary whose SQL key filter does not compile is refused at creation (the code in
  // createCode, the message in openError).
  rtl::Owned<TkrSqlTableProxy> Create(const TStockTable& t, const std::string& name = "Stock") {
    createCode = proxy->DoCreateTable(name, *t.Dictionary(), 0);
    if (createCode) {
      openError = gkrThreadErrorMessage();
      return nullptr;
    }
    return Open(name);
  }
  rtl::Owned<TkrSqlTableProxy> Open(const std::string& name = "Stock") {
    openError.clear();
    {
      // The cursor's own open, as the server's frame reports it: the code, and the message
      // in the thread's error.
      TkrServerTableCursor* cursor = nullptr;
      krStoreThreadError(0, "");
      openCode = db->DoTableOpen(cursor, name, "", 0, krOpenReadWrite, krShareShared, false, 0);
      if (cursor) cursor->Free();
      if (openCode) {
        openError = gkrThreadErrorMessage();
        return nullptr;
      }
    }
    try {
      return rtl::Owned<TkrSqlTableProxy>(proxy->OpenTable(nullptr, "", name, "", 2, true, ""));
    } catch (const rtl::Exception& e) {
      // The proxy names the code; the message the cursor's open gave is the thread's.
      openError = e.Message() + " " + gkrThreadErrorMessage();
    }
    return nullptr;
  }

  struct TRow {
    int32_t id;
    rtl::Variant qty;
    rtl::Variant note = rtl::Null();
    rtl::Variant wide = rtl::Null();
    rtl::Variant data = rtl::Null();
  };
  // Stores a row; the code, and the message of a refusal in lastError.
  int32_t Insert(TkrSqlTableProxy& table, const TRow& row) {
    table.InitRecord();
    table.FieldByName("ID")->SetValue(rtl::Variant(row.id), false, true);
    table.FieldByName("Qty")->SetValue(row.qty, false, true);
    if (!row.note.IsNull()) table.FieldByName("Note")->WriteBlob(row.note);
    if (!row.wide.IsNull()) table.FieldByName("Wide")->WriteBlob(row.wide);
    if (!row.data.IsNull()) table.FieldByName("Data")->WriteBlob(row.data);
    lastError.clear();
    try {
      return table.InsertRecord(false);
    } catch (const EkrBaseException& e) {
      lastError = e.ErrorString();
      return e.ErrorCode();
    }
  }
  // The IDs of the index in its order.
  static std::vector<int32_t> Ids(TkrSqlTableProxy& table, const std::string& index) {
    table.SetActiveIndex(index);
    std::vector<int32_t> ids;
    for (bool more = table.First(); more; more = table.Next()) {
      rtl::Variant v;
      table.FieldByName("ID")->GetValue(nullptr, v);
      ids.push_back(v.AsInteger());
    }
    return ids;
  }

  TkrServerDatabase* db = nullptr;
  TkrSqlDatabaseProxy* proxy = nullptr;
  int32_t createCode = 0;
  int32_t openCode = 0;
  std::string openError;
  std::string lastError;
};

TEST_F(SqlCheckRoadTest, RecordChecksPassTrueAndUnknownAndRefuseFalse) {
  TStockTable t;
  t.check = u"Qty >= 0";
  auto table = Create(t);
  ASSERT_TRUE(table) << openError;
  const struct {
    rtl::Variant qty;
    int32_t code;
  } cases[] = {{rtl::Null(), 0},
               {rtl::Variant(-1), krErrExpressionValidity},
               {rtl::Variant(0), 0},
               {rtl::Variant(7), 0}};
  int32_t id = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(id);
    EXPECT_EQ(Insert(*table, {++id, c.qty}), c.code);
    if (c.code) {
      EXPECT_EQ(lastError, "Fields validation \"Valid\" failed: Expression validity check failed.");
    }
  }
  EXPECT_EQ(Ids(*table, "ByID"), (std::vector<int32_t>{1, 3, 4}));

  // The check's own message replaces the standard text.
  t.checkMessage = "Quantities are never negative";
  auto own = Create(t, "Own");
  ASSERT_TRUE(own) << openError;
  EXPECT_EQ(Insert(*own, {1, rtl::Variant(-5)}), krErrExpressionValidity);
  EXPECT_EQ(lastError, "Fields validation \"Valid\" failed: Quantities are never negative");
}

TEST_F(SqlCheckRoadTest, FieldChecksSeeNewAndOld) {
  TStockTable t;
  t.fieldCheck = u"OLD IS NULL OR NEW >= OLD";
  auto table = Create(t);
  ASSERT_TRUE(table) << openError;
  EXPECT_EQ(Insert(*table, {1, rtl::Variant(5)}), 0);  // OLD is Null on an insert
  table->SetActiveIndex("ByID");
  ASSERT_TRUE(table->First());
  table->FieldByName("Qty")->SetValue(rtl::Variant(3), false, true);
  EXPECT_EQ(table->ModifyRecord(), krErrExpressionValidity);
  EXPECT_EQ(gkrThreadErrorMessage(), "Field validation \"Grows\" for field \"Qty\" failed: " +
                                         std::string(krStandardTextPlaceholder));
  ASSERT_TRUE(table->First());
  table->FieldByName("Qty")->SetValue(rtl::Variant(9), false, true);
  EXPECT_EQ(table->ModifyRecord(), 0);
}

TEST_F(SqlCheckRoadTest, ChecksReadMemosWideMemosAndBlobs) {
  TStockTable t;
  t.check =
      u"(Note IS NULL OR Note LIKE 'ok%') AND (Wide IS NULL OR Wide <> 'bad') AND "
      u"(Qty IS NULL OR Data IS NOT NULL)";
  auto table = Create(t);
  ASSERT_TRUE(table) << openError;
  const struct {
    TRow row;
    int32_t code;
  } cases[] = {
      {{1, rtl::Null(), rtl::Variant("ok then")}, 0},
      {{2, rtl::Null(), rtl::Variant("not ok")}, krErrExpressionValidity},
      {{3, rtl::Null(), rtl::Null(), rtl::Variant(std::u16string_view(u"fine \u00e9"))}, 0},
      {{4, rtl::Null(), rtl::Null(), rtl::Variant(std::u16string_view(u"bad"))},
       krErrExpressionValidity},
      {{5, rtl::Variant(1), rtl::Null(), rtl::Null(),
        rtl::VarByteArrayCreate(std::vector<uint8_t>{1, 2, 3}, 1)},
       0},
      {{6, rtl::Variant(1)}, krErrExpressionValidity},  // no BLOB: Data is Null
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.row.id);
    EXPECT_EQ(Insert(*table, c.row), c.code) << lastError;
  }
  EXPECT_EQ(Ids(*table, "ByID"), (std::vector<int32_t>{1, 3, 5}));
}

TEST_F(SqlCheckRoadTest, BadCheckTextsRefuseTheCursor) {
  const struct {
    std::u16string text;
    std::string message;  // the start of the message
  } cases[] = {
      // Positions count in the wrapped text: 22 characters precede the condition.
      {u"Qty >= ", "Syntax error at line 1 pos 30: "},
      {u"Qty = 'open", "Invalid token: error at line 1 pos "},
      // A name that is no column refuses the cursor instead of failing every record.
      {u"Qtty >= 0", "Error in statement: "},
      {std::u16string(100000, u'(') + u"Qty" + std::u16string(100000, u')'), ""},
      {u"Qty >= 0 OR Qty IN (" +
           [] {
             std::u16string list;
             for (int i = 0; list.size() < (4u << 20); ++i)
               list += rtl::AnsiToWide(std::to_string(i)) + u",";
             return list + u"0";
           }() +
           u") OR",
       "Syntax error at line 1 pos "},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(n);
    TStockTable t;
    t.check = c.text;
    const std::string name = "Bad" + std::to_string(n++);
    EXPECT_FALSE(Create(t, name)) << name;
    EXPECT_FALSE(openError.empty());
    EXPECT_NE(openError.find(c.message), std::string::npos) << openError;
  }
}

TEST_F(SqlCheckRoadTest, FilteredIndexHoldsExactlyTheTrueRecords) {
  TStockTable t;
  t.filter = u"Qty > 0";
  auto table = Create(t);
  ASSERT_TRUE(table) << openError;
  const rtl::Variant qty[] = {rtl::Null(),     rtl::Variant(-1), rtl::Variant(0), rtl::Variant(1),
                              rtl::Variant(5), rtl::Null(),      rtl::Variant(2)};
  std::vector<int32_t> expected;
  for (int32_t id = 1; id <= static_cast<int32_t>(std::size(qty)); ++id) {
    ASSERT_EQ(Insert(*table, {id, qty[id - 1]}), 0);
    if (!qty[id - 1].IsNull() && qty[id - 1].AsInteger() > 0) expected.push_back(id);
  }
  std::vector<int32_t> positive = Ids(*table, "Positive");
  std::sort(positive.begin(), positive.end());
  EXPECT_EQ(positive, expected);
  EXPECT_EQ(Ids(*table, "ByID").size(), std::size(qty));
}

TEST_F(SqlCheckRoadTest, FiltersThatCannotServeAreRefused) {
  const struct {
    std::u16string filter;
    std::string message;
  } cases[] = {
      {u"Qty > 0; SELECT * FROM y",
       "The statement \"Qty > 0; SELECT * FROM y\" cannot be used as a stand-alone SQL filter "
       "statement"},
      // A name that is no column refuses the table instead of leaving every record out.
      {u"Qtty > 0", "Qtty"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(n);
    TStockTable t;
    t.filter = c.filter;
    EXPECT_FALSE(Create(t, "Refused" + std::to_string(n++)));
    EXPECT_NE(createCode, 0);
    EXPECT_NE(openError.find(c.message), std::string::npos) << openError;
  }
}

// A check whose condition holds a sub-query reads the other table as it is when each record
// is stored: a value added to Items later is accepted from then on. IN and a correlated
// EXISTS give the same answers; a Null quantity leaves IN Unknown, which passes.
TEST_F(SqlCheckRoadTest, ChecksWithSubQueriesReadTheTablesOfTheMoment) {
  // Shared: the checks open Items too.
  rtl::Owned<TkrSqlTableProxy> items(proxy->OpenTable(nullptr, "", "Items", "", 1, true, ""));
  ASSERT_TRUE(items);
  InsertItem(*items, 1, "one");
  InsertItem(*items, 2, "two");
  const std::u16string checks[] = {u"Qty IN (SELECT ID FROM Items)",
                                   u"EXISTS (SELECT * FROM Items WHERE Items.ID = Qty) OR "
                                   u"Qty IS NULL"};
  int n = 0;
  for (const std::u16string& check : checks) {
    SCOPED_TRACE(rtl::WideToAnsi(check));
    TStockTable t;
    t.check = check;
    auto table = Create(t, "Stock" + std::to_string(n));
    ASSERT_TRUE(table) << openError;
    const int32_t base = 10 * n++;
    EXPECT_EQ(Insert(*table, {base + 1, rtl::Variant(1)}), 0) << lastError;
    EXPECT_EQ(Insert(*table, {base + 2, rtl::Variant(3)}), krErrExpressionValidity);
    EXPECT_EQ(Insert(*table, {base + 3, rtl::Null()}), 0) << lastError;
    InsertItem(*items, 3 + n, "new");
    EXPECT_EQ(Insert(*table, {base + 4, rtl::Variant(3 + n)}), 0) << lastError;
    EXPECT_EQ(Insert(*table, {base + 5, rtl::Variant(2)}), 0) << lastError;
    EXPECT_EQ(Ids(*table, "ByID"), (std::vector<int32_t>{base + 1, base + 3, base + 4, base + 5}));
  }
}

// Eight sessions store records into one table whose index has an SQL filter, at once: the
// key engine's filter statement serves them all, one evaluation at a time, and the index
// ends up holding exactly the records its condition accepts.
TEST_F(SqlCheckRoadTest, ConcurrentSessionsInsertThroughOneSqlKeyFilter) {
  TStockTable t;
  t.filter = u"Qty > 0 AND Qty <> 13";
  ASSERT_TRUE(Create(t)) << openError;
  constexpr int kThreads = 8;
  constexpr int kPerThread = 60;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int k = 0; k < kThreads; ++k) {
    threads.emplace_back([&, k] {
      krTimeoutStart(60000, true);  // each insert waits for the others' table locks
      TkrServerSession* s = engine.OpenSession();
      if (!s) {
        ++failures;
        return;
      }
      TkrAbstractDatabase* d = nullptr;
      if (s->DatabaseOpen(d, "Path", data.Path(), nullptr, krOpenReadWrite, krShareShared, 0)) {
        ++failures;
        return;
      }
      {
        TkrSimpleLockGuard activity(*s->ActivityLock());
        TkrSqlDatabaseProxy* p = krSqlDatabaseProxyOf(static_cast<TkrServerDatabase*>(d),
                                                      kSqlDefaultLocaleId, dmPersistant);
        rtl::Owned<TkrSqlTableProxy> table(p->OpenTable(nullptr, "", "Stock", "", 1, true, ""));
        for (int i = 0; i < kPerThread && table; ++i) {
          const int32_t id = k * kPerThread + i + 1;
          table->InitRecord();
          table->FieldByName("ID")->SetValue(rtl::Variant(id), false, true);
          if (id % 5) table->FieldByName("Qty")->SetValue(rtl::Variant(id % 17 - 3), false, true);
          // A session that meets another's table lock past its wait tries again.
          int32_t rc = krErrLockTimeout;
          for (int attempt = 0; attempt < 5000 && rc == krErrLockTimeout; ++attempt) {
            if (attempt) std::this_thread::sleep_for(std::chrono::microseconds(200));
            rc = table->InsertRecord(true);
          }
          if (rc && failures++ == 0) ADD_FAILURE() << "insert " << id << ": " << rc;
        }
        if (!table) ++failures;
      }
      d->Free();
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);

  auto table = Open();
  ASSERT_TRUE(table) << openError;
  std::vector<int32_t> expected;
  for (int32_t id = 1; id <= kThreads * kPerThread; ++id) {
    const int32_t qty = id % 17 - 3;
    if (id % 5 && qty > 0 && qty != 13) expected.push_back(id);
  }
  std::vector<int32_t> positive = Ids(*table, "Positive");
  std::sort(positive.begin(), positive.end());
  EXPECT_EQ(positive, expected);
  EXPECT_EQ(Ids(*table, "ByID").size(), size_t(kThreads * kPerThread));
}

// The check statement on its own, over a cursor of the table: its time is the time of each
// record it checks (not of the cursor's open), and a BLOB it cannot read fails the record.
TEST_F(SqlCheckRoadTest, ACheckStampsEachRecordAndFailsOnAnUnreadableBlob) {
  TStockTable t;
  auto table = Create(t);
  ASSERT_TRUE(table) << openError;
  TkrServerBaseCursor* cursor = table->GetCursor();
  TkrFieldsDescriptor* fields = cursor->GetFieldsDescriptor();
  rtl::Owned<TkrSqlCheckStatement> check(rtl::Create<TkrSqlCheckStatement>(
      fields, nullptr, cursor, u"CURRENT_TIMESTAMP IS NOT NULL AND (Data IS NULL OR Qty = 1)"));
  ASSERT_TRUE(check->SupportsBlobs());
  // Columns and built-in functions only: a batch's records may be checked before its keys go
  // in.
  EXPECT_TRUE(check->ReadsRecordOnly());
  table->InitRecord();  // every field null
  std::vector<uint8_t> record(table->RecordBuffer(),
                              table->RecordBuffer() + fields->GetRecordLength());
  const rtl::TDateTime opened = check->Context()->StatementTime();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(check->Matches(nullptr, nullptr, nullptr, record.data()));
  EXPECT_GT(check->Context()->StatementTime(), opened);
  EXPECT_EQ(check->Context()->recordSelector, 1);  // an insert

  // A BLOB number that names no BLOB: the read fails with its code, and so does the record.
  const int64_t bogus = 0x7FFFFFFF;
  fields->SetFieldData(5, record.data(), &bogus);
  rtl::Variant value;
  try {
    check->GetBlobValue(fields->Field(5), false, value, bogus);
    ADD_FAILURE() << "a BLOB that is not there is read";
  } catch (const EkrSqlCheckStatementException& e) {
    EXPECT_NE(e.ErrorCode(), 0);
  }
  EXPECT_FALSE(check->Matches(nullptr, record.data(), nullptr, record.data()));
  EXPECT_EQ(check->Context()->recordSelector, 2);  // a modification
}

}  // namespace
