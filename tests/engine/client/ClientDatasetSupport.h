// Shared pieces of the dataset tests: an engine, a session and a database over a temporary
// folder; tables created from a dictionary with an auto-increment "ID" field and its index
// "I_ID" beside fields of many types; records written straight through a server cursor of
// the table (bypassing the dataset) and tables opened as datasets.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "engine/client/krdb.h"
#include "engine/client/krdbDataset.h"
#include "engine/client/krdbTable.h"
#include "engine/dictionary/krsdIndexDescriptor.h"
#include "engine/foundation/krllErrorCodes.h"
#include "engine/storage/krsrTimeoutHandling.h"
#include "tests/engine/client/ClientTestSupport.h"
#include "tests/engine/server/ServerTestSupport.h"
#include "tests/engine/server/krsrServerTestFixtures.h"

namespace cltest {

using namespace kr;

// The fields of TypesDictionary, by index.
enum TTypesField : int32_t {
  tfID,
  tfName,
  tfBoolean,
  tfChar,
  tfWideChar,
  tfByte,
  tfWord16,
  tfWord32,
  tfInt8,
  tfInt16,
  tfInt32,
  tfInt64,
  tfSingle,
  tfDouble,
  tfExtended,
  tfCurrency,
  tfDate,
  tfTime,
  tfDateTime,
  tfShortString,
  tfNullString,
  tfWideString,
  tfByteArray,
  tfGuid,
  tfBCD,
  tfRevision,
  tfBlob,
  tfMemo,
  tfFieldCount
};

// A table with an auto-increment "ID" (the default index "I_ID" over it), a short string
// "Name" with a case-insensitive index "I_Name", and one field of each further type. Every
// new dictionary also has the index of reference numbers "Sequential Access Index" (the
// first index).
inline rtl::Owned<TkrServerDataDict> TypesDictionary() {
  auto dictionary = rtl::MakeOwned<TkrServerDataDict>();
  TkrFieldsDescriptor* fields = dictionary->FieldsDescriptor();
  fields->AddField("ID", "", krtAutoInc, 0, 0, false);
  fields->AddField("Name", "", krtShortString, 20, 0, false);
  fields->AddField("FBoolean", "", krtBoolean, 0, 0, false);
  fields->AddField("FChar", "", krtChar, 0, 0, false);
  fields->AddField("FWideChar", "", krtWideChar, 0, 0, false);
  fields->AddField("FByte", "", krtByte, 0, 0, false);
  fields->AddField("FWord16", "", krtWord16, 0, 0, false);
  fields->AddField("FWord32", "", krtWord32, 0, 0, false);
  fields->AddField("FInt8", "", krtInt8, 0, 0, false);
  fields->AddField("FInt16", "", krtInt16, 0, 0, false);
  fields->AddField("FInt32", "", krtInt32, 0, 0, false);
  fields->AddField("FInt64", "", krtInt64, 0, 0, false);
  fields->AddField("FSingle", "", krtSingle, 0, 0, false);
  fields->AddField("FDouble", "", krtDouble, 0, 0, false);
  fields->AddField("FExtended", "", krtExtended, 0, 0, false);
  fields->AddField("FCurrency", "", krtCurrency, 0, 0, false);
  fields->AddField("FDate", "", krtDate, 0, 0, false);
  fields->AddField("FTime", "", krtTime, 0, 0, false);
  fields->AddField("FDateTime", "", krtDateTime, 0, 0, false);
  fields->AddField("FShortString", "", krtShortString, 10, 0, false);
  fields->AddField("FNullString", "", krtNullString, 10, 0, false);
  fields->AddField("FWideString", "", krtWideString, 10, 0, false);
  fields->AddField("FByteArray", "", krtByteArray, 4, 0, false);
  fields->AddField("FGuid", "", krtGuid, 0, 0, false);
  fields->AddField("FBCD", "", krtBCD, 10, 2, false);
  fields->AddField("Revision", "", krtRecRev, 0, 0, false);
  fields->AddField("FBlob", "", krtBlob, 0, 0, false);
  fields->AddField("FMemo", "", krtBlobMemo, 0, 0, false);
  if (!dictionary->RecordDescriptor()) dictionary->AddRecordDescriptor();
  dictionary->AddBlobDescriptor();
  dictionary->AddAutoIncDescriptor();
  TkrMainIndicesDescriptor* indices = dictionary->EnsureIndicesDescriptor();
  static_cast<TkrCompKeyDescriptor*>(indices->AddIndex("I_ID", 0, 0, "")->KeyDescriptor())
      ->AddKeyField(tfID);
  auto* byName =
      static_cast<TkrCompKeyDescriptor*>(indices->AddIndex("I_Name", 0, 2, "")->KeyDescriptor());
  static_cast<TkrTextKeyFieldDescriptor*>(
      byName->AddKeyField(tfName, TkrTextKeyFieldDescriptor::StaticClassInfo()))
      ->SetIgnoreCase(true);
  indices->SetDefaultIndex(indices->IndexNumberByName("I_ID"));
  return dictionary;
}

// A record image being filled: values are written in the engine's native form.
class TRecordWriter {
 public:
  TRecordWriter(TkrFieldsDescriptor* fields, uint8_t* record) : fields_(fields), record_(record) {}
  template <class T>
  TRecordWriter& Put(int32_t index, T value) {
    return Bytes(index, &value, sizeof(T));
  }
  TRecordWriter& Bytes(int32_t index, const void* data, size_t size) {
    fields_->SetFieldNull(index, record_, false);
    std::memcpy(record_ + fields_->Field(index)->fdOffset(), data, size);
    return *this;
  }
  // A short or null-terminated string: the characters and a zero.
  TRecordWriter& Text(int32_t index, const std::string& text) {
    return Bytes(index, text.c_str(), text.size() + 1);
  }
  // A length-prefixed short string as the engine keeps it is written through the
  // fields descriptor's own value setter.
  TRecordWriter& Value(int32_t index, const rtl::Variant& value) {
    fields_->SetFieldValue(record_, index, value);
    return *this;
  }
  uint8_t* Record() const { return record_; }

 private:
  TkrFieldsDescriptor* fields_;
  uint8_t* record_;
};
using TRecordFill = std::function<void(TRecordWriter&)>;

// An engine, a session "S1" and a database "Db" on a temporary folder, started.
class DatasetFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    krTimeoutStart(0, true);
    session = rtl::MakeOwned<TkrSession>(nullptr);
    session->SetName("S1");
    session->SetServerEngine(s.engine.get());
    database = rtl::MakeOwned<TkrDatabase>(nullptr);
    database->SetName("Db");
    database->SetSession(session.get());
    database->SetAliasPath(data.Path());
    database->Open();
  }

  void CreateTable(const std::string& name, TkrDataDictionary* dictionary) {
    database->CreateTable(true, name, "", dictionary, 0);
  }
  void CreateTypesTable(const std::string& name) { CreateTable(name, TypesDictionary().get()); }

  // A server cursor of the table, opened read-write beside the datasets; the caller frees
  // it (rtl::Owned).
  rtl::Owned<TkrAbstractCursor> OpenServerCursor(const std::string& name) {
    TkrAbstractCursor* cursor = nullptr;
    EXPECT_EQ(database->ServerDatabase()->TableOpen(cursor, name, "", krOpenReadWrite, 1, 0, false),
              0);
    return rtl::Owned<TkrAbstractCursor>(cursor);
  }

  // Inserts one record per fill through a server cursor of its own; the auto-increment
  // field numbers them 1, 2, ... in order.
  void InsertRecords(const std::string& name, const std::vector<TRecordFill>& fills) {
    rtl::Owned<TkrAbstractCursor> cursor = OpenServerCursor(name);
    ASSERT_TRUE(cursor);
    TkrFieldsDescriptor* fields = cursor->GetFieldsDescriptor();
    std::vector<uint8_t> record(static_cast<size_t>(fields->GetRecordLength()));
    for (const TRecordFill& fill : fills) {
      fields->InitRecord(record.data());
      TRecordWriter writer(fields, record.data());
      fill(writer);
      ASSERT_EQ(cursor->RecordInsert(0, record.data()), 0);
    }
  }
  // count records whose Name is "N<i>" (i from 1) and whose FInt32 is i * 10.
  void InsertNumbered(const std::string& name, int count) {
    std::vector<TRecordFill> fills;
    for (int i = 1; i <= count; ++i)
      fills.push_back([i](TRecordWriter& w) {
        w.Value(tfName, rtl::Variant("N" + std::to_string(i)));
        w.Put<int32_t>(tfInt32, i * 10);
      });
    InsertRecords(name, fills);
  }

  // A table dataset of the database, not yet open.
  rtl::Owned<TkrTable> NewTable(const std::string& name) {
    auto table = rtl::MakeOwned<TkrTable>(nullptr);
    table->SetName("T_" + name);
    table->SetDatabase(database.get());
    table->SetTableName(name);
    return table;
  }

  krtest::TStartedEngine s;
  krtest::TTempFolder data;
  rtl::Owned<TkrSession> session;
  rtl::Owned<TkrDatabase> database;
};

}  // namespace cltest
