// A table for the cursor tests, reached as a client reaches it: an engine, a session, a
// database on a folder and cursors opened through the abstract interface. Its records are
// stored through the table's storage engines inside a transaction of the database.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "engine/dictionary/krsdIndexDescriptor.h"
#include "engine/server/krsrServerCursor.h"
#include "engine/server/krsrServerDatabase.h"
#include "platform/rtl/ByteCoding.h"
#include "tests/engine/server/ServerTestSupport.h"
#include "tests/engine/server/krsrServerTestFixtures.h"

namespace krtest {

using namespace kr;

// The fields of the people table.
enum : int32_t { kPid, kPname, kPgrp, kPnotes, kPpic };
// Its indices: the reference index every indexed table has, then those of the dictionary.
enum : int32_t { kByRef, kByID, kByGroupName };

// ID (required), Name, Group, Notes (memo), Pic (binary); indices "ByID" (unique) and
// "ByGroupName" over Group and Name (duplicates allowed).
inline rtl::Owned<TkrServerDataDict> PeopleDictionary() {
  auto dictionary = rtl::MakeOwned<TkrServerDataDict>();
  TkrFieldsDescriptor* fields = dictionary->FieldsDescriptor();
  fields->AddField("ID", "", krtInt32, 0, 0, true);
  fields->AddField("Name", "", krtShortString, 20, 0, false);
  fields->AddField("Grp", "", krtInt32, 0, 0, false);
  fields->AddField("Notes", "", krtBlobMemo, 0, 0, false);
  fields->AddField("Pic", "", krtBlob, 0, 0, false);
  dictionary->AddRecordDescriptor();
  dictionary->AddBlobDescriptor();
  TkrBaseIndicesDescriptor* indices = dictionary->EnsureIndicesDescriptor();
  static_cast<TkrCompKeyDescriptor*>(indices->AddIndex("ByID", 0, 0, "")->KeyDescriptor())
      ->AddKeyField(kPid);
  auto* byGroup = static_cast<TkrCompKeyDescriptor*>(
      indices->AddIndex("ByGroupName", 0, 2, "")->KeyDescriptor());
  byGroup->AddKeyField(kPgrp);
  byGroup->AddKeyField(kPname, TkrTextKeyFieldDescriptor::StaticClassInfo());
  return dictionary;
}

// One person. A BLOB is null when its text is null_; "" stores an empty BLOB;
// badBlob stores a BLOB number the table does not have.
struct TPerson {
  int32_t id = 0;
  std::string name;
  int32_t grp = 0;
  const char* notes = nullptr;
  const char* pic = nullptr;
  bool badNotes = false;
};

// An engine, a session and a database on a folder; tables created and filled there.
class CursorFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    krTimeoutStart(0, true);
    session = s.OpenSession();
    ASSERT_NE(session, nullptr);
    db = OpenDatabase(session);
  }
  TkrAbstractDatabase* OpenDatabase(TkrAbstractSession* in) {
    TkrAbstractDatabase* opened = nullptr;
    EXPECT_EQ(in->DatabaseOpen(opened, "Path", data.Path(), nullptr, 2, 1, 0), 0);
    return opened;
  }
  void CreatePeople(const std::string& name = "People") {
    ASSERT_EQ(db->TableCreate(false, name, "", PeopleDictionary().get(), 0, false), 0);
  }
  TkrAbstractCursor* Open(const std::string& name = "People", TkrOpenMode openMode = 2,
                          TkrShareMode shareMode = 1, TkrAbstractDatabase* in = nullptr) {
    TkrAbstractCursor* cursor = nullptr;
    EXPECT_EQ((in ? in : db)->TableOpen(cursor, name, "", openMode, shareMode, 0, false), 0)
        << name;
    return cursor;
  }
  static TkrServerTableCursor* Server(TkrAbstractCursor* cursor) {
    return dynamic_cast<TkrServerTableCursor*>(cursor);
  }

  // The record image of a person; BLOBs are created in the transaction.
  static std::vector<uint8_t> Image(TkrServerBaseTable& table, TkrBaseTransaction* t,
                                    const TPerson& p) {
    const TkrFieldsDescriptor& f = *table.FieldsDescriptor;
    std::vector<uint8_t> record(static_cast<size_t>(f.GetRecordLength()));
    f.InitRecord(record.data());
    f.SetFieldData(kPid, record.data(), &p.id);
    uint8_t text[21] = {static_cast<uint8_t>(p.name.size())};
    std::memcpy(text + 1, p.name.data(), p.name.size());
    f.SetFieldData(kPname, record.data(), text);
    f.SetFieldData(kPgrp, record.data(), &p.grp);
    for (const auto& [field, content] : {std::pair{kPnotes, p.notes}, {kPpic, p.pic}}) {
      if (!content) continue;
      TkrBlobNr blob = 0;
      table.BlobEngine->BlobCreate(t, blob);
      const size_t size = std::strlen(content);
      if (size) table.BlobEngine->BlobWrite(t, 0, blob, static_cast<uint32_t>(size), content);
      f.SetFieldData(field, record.data(), &blob);
    }
    if (p.badNotes) {
      const TkrBlobNr missing = 0x7FFF000000001234ull;
      f.SetFieldData(kPnotes, record.data(), &missing);
    }
    return record;
  }

  // Stores the people in one transaction of the cursor's database, through the table's
  // engines.
  void Store(TkrAbstractCursor* cursor, const std::vector<TPerson>& people) {
    TkrServerTableCursor* c = Server(cursor);
    TkrAbstractDatabase* owner = cursor->Database();
    ASSERT_EQ(owner->TransactionStart(false, false), 0);
    ASSERT_EQ(c->AcquireTableAccess(true, false), 0);
    TkrServerBaseTable& table = *c->Table();
    TkrBaseTransaction* t = c->Transaction();
    for (const TPerson& p : people) {
      std::vector<uint8_t> record = Image(table, t, p);
      TkrRefNr refNr = 0;
      table.RecordEngine->RecordAdd(t, refNr, record.data());
      ASSERT_EQ(table.IndicesEngine->InsertRecordKeys(t, record.data(), static_cast<int64_t>(refNr),
                                                      nullptr),
                0);
    }
    ASSERT_EQ(owner->TransactionCommit(), 0);
  }

  // Twenty people: IDs 1..20, names "P01".."P20" (named backwards within the groups), group
  // ID mod 3.
  static std::vector<TPerson> Twenty() {
    std::vector<TPerson> people;
    for (int32_t id = 1; id <= 20; ++id) {
      char name[8];
      std::snprintf(name, sizeof name, "P%02d", 21 - id);
      people.push_back({id, name, id % 3});
    }
    return people;
  }

  // The IDs a cursor delivers from where it stands, forward or backward, until the end.
  static std::vector<int32_t> Walk(TkrAbstractCursor* cursor, bool forward = true,
                                   int32_t* endCode = nullptr) {
    std::vector<int32_t> ids;
    std::vector<uint8_t> record(
        static_cast<size_t>(cursor->GetFieldsDescriptor()->GetRecordLength()));
    for (;;) {
      const int32_t rc = forward ? cursor->RecordGetNext(0, record.data())
                                 : cursor->RecordGetPrior(0, record.data());
      if (rc != 0) {
        if (endCode) *endCode = rc;
        break;
      }
      ids.push_back(IdOf(cursor, record.data()));
    }
    return ids;
  }
  static int32_t IdOf(TkrAbstractCursor* cursor, const void* record) {
    return rtl::GetI32(
        static_cast<const uint8_t*>(cursor->GetFieldsDescriptor()->GetFieldPtr(kPid, record)));
  }
  // The ID of the current record; the code of the read when it fails (negated).
  static int32_t Current(TkrAbstractCursor* cursor) {
    std::vector<uint8_t> record(
        static_cast<size_t>(cursor->GetFieldsDescriptor()->GetRecordLength()));
    const int32_t rc = cursor->RecordGet(0, record.data());
    return rc ? -rc : IdOf(cursor, record.data());
  }
  // A record image with the key fields of a search: ID, or group and name.
  std::vector<uint8_t> KeyRecord(TkrAbstractCursor* cursor, int32_t id, int32_t grp = 0,
                                 const std::string& name = "") {
    const TkrFieldsDescriptor& f = *cursor->GetFieldsDescriptor();
    std::vector<uint8_t> record(static_cast<size_t>(f.GetRecordLength()));
    f.InitRecord(record.data());
    f.SetFieldData(kPid, record.data(), &id);
    f.SetFieldData(kPgrp, record.data(), &grp);
    uint8_t text[21] = {static_cast<uint8_t>(name.size())};
    std::memcpy(text + 1, name.data(), name.size());
    f.SetFieldData(kPname, record.data(), text);
    return record;
  }

  TStartedEngine s;
  TTempFolder data;
  TkrServerSession* session = nullptr;
  TkrAbstractDatabase* db = nullptr;
};

}  // namespace krtest
