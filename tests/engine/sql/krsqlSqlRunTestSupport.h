// A started server engine with the SQL engine attached, a session and one database on a
// temporary folder: SQL runs the way programs run it (the server database's direct execution)
// and the cursor it hands out is read back as rows of text. Tables are made through the
// engine's own table creation.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "engine/dictionary/krsdFieldsDescriptor.h"
#include "engine/dictionary/krsdIndexDescriptor.h"
#include "engine/server/krsrServerCursor.h"
#include "engine/server/krsrServerDatabase.h"
#include "engine/server/krsrServerEngine.h"
#include "engine/server/krsrServerSession.h"
#include "engine/sql/binding/krsqlDatabaseProxy.h"
#include "engine/sql/binding/krsqlProxyExtenders.h"
#include "engine/sql/binding/krsqlTableProxy.h"
#include "engine/sql/engine/krsqlEngine.h"
#include "engine/storage/krsrDataDictionary.h"
#include "engine/storage/krsrTimeoutHandling.h"
#include "platform/rtl/Streams.h"
#include "platform/rtl/SysUtils.h"
#include "tests/engine/server/ServerTestSupport.h"

namespace sqltest {

using namespace kr;

using TRows = std::vector<std::string>;

// Some line of a reply's SQL log holds Text.
inline bool HasLogLine(const std::vector<std::string>& log, const std::string& text) {
  return std::any_of(log.begin(), log.end(),
                     [&](const std::string& line) { return line.find(text) != std::string::npos; });
}

class TSqlEngineFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    krTimeoutStart(0, true);
    engine = rtl::MakeOwned<TkrServerEngine>(nullptr);
    engine->SetTempStorePath(temp.Path());
    engine->SetMaxRAM(64);
    engine->SetTempStoreSize(16);
    sql = rtl::Create<TkrSqlEngine>(nullptr);
    engine->SetSqlEngine(sql);
    engine->SetActive(true);
    TkrAbstractSession* s = nullptr;
    ASSERT_EQ(engine->SessionOpen(s, "user", "", "client", 0), 0);
    session = static_cast<TkrServerSession*>(s);
    TkrAbstractDatabase* db = nullptr;
    ASSERT_EQ(
        session->DatabaseOpen(db, "Path", data.Path(), nullptr, krOpenReadWrite, krShareShared, 0),
        0);
    database = static_cast<TkrServerDatabase*>(db);
  }
  void TearDown() override {
    if (database) database->Free();
    engine->SetActive(false);
    engine.reset();
    sql->Free();
  }

  TkrSqlDatabaseProxy* Proxy() {
    return krSqlDatabaseProxyOf(database, kSqlDefaultLocaleId, dmPersistant);
  }
  // Stops the engine and starts it again on the same folders.
  void Restart() {
    TearDown();
    SetUp();
  }
  // The stored dictionary of the table; null when it cannot be read.
  rtl::Owned<TkrServerDataDict> Dictionary(const std::string& table) {
    auto dictionary = rtl::MakeOwned<TkrServerDataDict>();
    if (database->DoTableGetDictionary(table, "", dictionary.get()) != 0) return nullptr;
    return dictionary;
  }
  bool TableExists(const std::string& table) {
    TkrSimpleLockGuard lock(*session->ActivityLock());
    return Proxy()->TableExists(table, "");
  }

  // Index name and the positions of its columns; a leading "!" makes it unique.
  using TIndexSpecs = std::vector<std::pair<std::string, std::vector<int32_t>>>;
  // A table to make: its columns ("Name" for an integer column, "Name:text" for text) and
  // the indices over them.
  struct TTableLayout {
    std::string name;
    std::vector<std::string> columns;
    TIndexSpecs indices;
  };
  // Makes the table and fills it in one transaction; a row gives each column's value, ""
  // for Null.
  void MakeTable(const TTableLayout& layout, const std::vector<std::vector<std::string>>& rows) {
    auto dictionary = rtl::MakeOwned<TkrServerDataDict>();
    TkrFieldsDescriptor* fields = dictionary->FieldsDescriptor();
    for (const std::string& c : layout.columns) {
      const size_t colon = c.find(':');
      if (colon == std::string::npos)
        fields->AddField(c, "", krtInt32, 0, 0, false);
      else
        fields->AddField(c.substr(0, colon), "", krtNullString, 20, 0, false);
    }
    dictionary->AddRecordDescriptor();
    for (const auto& [index, keyColumns] : layout.indices) {
      const bool unique = index[0] == '!';
      auto* key = static_cast<TkrCompKeyDescriptor*>(
          dictionary->EnsureIndicesDescriptor()
              ->AddIndex(unique ? index.substr(1) : index, 0, unique ? 0 : 2, "")
              ->KeyDescriptor());
      for (int32_t c : keyColumns) key->AddKeyField(c);
    }
    ASSERT_EQ(database->TableCreate(false, layout.name, "", dictionary.get(), 0, false), 0);
    TkrSimpleLockGuard lock(*session->ActivityLock());
    rtl::Owned<TkrSqlTableProxy> table(
        Proxy()->OpenTable(nullptr, "", layout.name, "", 2, true, ""));
    ASSERT_NE(table, nullptr);
    Proxy()->StartTransactionFor({}, false, true);
    for (const auto& row : rows) {
      table->InitRecord();
      for (size_t i = 0; i < row.size(); ++i) {
        if (row[i].empty()) continue;
        TkrSqlFieldProxy* field = table->GetField(int32_t(i));
        if (field->DataType() == krtInt32)
          field->SetValue(rtl::Variant(rtl::StrToInt(row[i])), false, true);
        else
          field->SetValue(rtl::Variant(row[i]), false, true);
      }
      ASSERT_EQ(table->InsertRecord(true), 0);
    }
    Proxy()->Commit();
  }
  // A table of integer columns with the indices, filled with the rows ("" stands for Null).
  void MakeIntTable(const std::string& name, const std::vector<std::string>& columns,
                    const std::vector<std::vector<std::string>>& rows,
                    const TIndexSpecs& indices = {}) {
    MakeTable({name, columns, indices}, rows);
  }

  struct TResult {
    int32_t code = 0;
    std::string message;               // the failure's text
    std::vector<std::string> columns;  // visible result columns
    TRows rows;                        // "1|x|(null)" each, in the cursor's order
    bool hasCursor = false;
    std::vector<std::string> log;  // the SqlLog lines of a reply with a cursor
  };
  // Runs Text and reads the cursor it hands out.
  TResult Run(const std::u16string& text) {
    TResult result;
    rtl::TMemoryStream errors, reply;
    TkrAbstractCursor* cursor = nullptr;
    TkrSqlParamList params;
    uint8_t stage = 0;
    result.code = database->SqlExecDirect(60000, 0, text, &errors, params, nullptr, cursor, 0,
                                          &reply, nullptr, stage);
    if (result.code != 0) {
      const auto* bytes = static_cast<const char*>(reply.Memory());
      if (reply.Size() > 4) result.message.assign(bytes + 4, bytes + reply.Size());
      result.message.append(static_cast<const char*>(errors.Memory()),
                            static_cast<size_t>(errors.Size()));
    }
    if (cursor) {
      result.hasCursor = true;
      // After the live flag, the index id and rows read: the log's line count and lines.
      reply.SetPosition(reply.Position() + 1 + 4 + 4);
      result.log = ReadLog(reply);
      ReadCursor(cursor, result);
      cursor->Free();
    }
    return result;
  }
  // The SqlLog lines of a reply, read from its line count on.
  static std::vector<std::string> ReadLog(rtl::TMemoryStream& reply) {
    std::vector<std::string> log;
    int32_t count = 0;
    reply.ReadBuffer(&count, 4);
    for (int32_t i = 0; i < count; ++i) {
      int32_t length = 0;
      reply.ReadBuffer(&length, 4);
      std::string line(size_t(length), '\0');
      if (length > 0) reply.ReadBuffer(line.data(), length);
      log.push_back(line);
    }
    return log;
  }
  // Runs text, which must succeed.
  void Ok(const std::u16string& text) {
    const TResult r = Run(text);
    ASSERT_EQ(r.code, 0) << rtl::WideToAnsi(text) << ": " << r.message;
  }
  // The rows of a query that must succeed, in the cursor's order.
  TRows Rows(const std::u16string& text) {
    TResult r = Run(text);
    EXPECT_EQ(r.code, 0) << rtl::WideToAnsi(text) << ": " << r.message;
    return r.rows;
  }
  static TRows Sorted(TRows rows) {
    std::sort(rows.begin(), rows.end());
    return rows;
  }
  // The rows of a query that must succeed, sorted.
  TRows SortedRows(const std::u16string& text) { return Sorted(Rows(text)); }
  void ReadCursor(TkrAbstractCursor* cursor, TResult& result) {
    TkrSimpleLockGuard lock(*session->ActivityLock());
    auto* server = dynamic_cast<TkrServerBaseCursor*>(cursor);
    ASSERT_NE(server, nullptr);
    rtl::Owned<TkrSqlTableProxy> table(
        TkrSqlTableProxy::Create(nullptr, "", "result", server, Proxy()));
    table->SetKeepCursor(true);
    for (int32_t i = 0; i < table->FieldCount(); ++i)
      if (!table->GetField(i)->IsHidden()) result.columns.push_back(table->GetField(i)->Name());
    for (bool more = table->First(); more; more = table->Next()) {
      std::string row;
      const char* separator = "";
      for (int32_t i = 0; i < table->FieldCount(); ++i) {
        if (table->GetField(i)->IsHidden()) continue;
        rtl::Variant v;
        table->GetField(i)->GetValue(nullptr, v);
        row += separator + (v.IsNull() ? std::string("(null)") : v.AsString());
        separator = "|";
      }
      result.rows.push_back(row);
    }
  }

  krtest::TTempFolder temp;
  krtest::TTempFolder data;
  rtl::Owned<TkrServerEngine> engine;
  TkrSqlEngine* sql = nullptr;
  TkrServerSession* session = nullptr;
  TkrServerDatabase* database = nullptr;
};

}  // namespace sqltest
