// Shared pieces of the batch-append and BLOB stream tests: a table of notes with a unique
// "ID", a BLOB, a plain memo, a memo stored in code page 850 and a wide memo; a table
// dataset whose active record image the tests fill directly.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "engine/client/krdbBatchAppend.h"
#include "engine/client/krdbBlobStream.h"
#include "tests/engine/client/ClientDatasetSupport.h"

namespace cltest {

using namespace kr;

// The fields of NotesDictionary, by index.
enum TNotesField : int32_t { nfID, nfCount, nfData, nfMemo, nfOem, nfWide };

inline rtl::Owned<TkrServerDataDict> NotesDictionary() {
  auto dictionary = rtl::MakeOwned<TkrServerDataDict>();
  TkrFieldsDescriptor* fields = dictionary->FieldsDescriptor();
  fields->AddField("ID", "", krtInt32, 0, 0, false);
  fields->AddField("Count", "", krtInt32, 0, 0, false);
  fields->AddField("Data", "", krtBlob, 0, 0, false);
  fields->AddField("Memo", "", krtBlobMemo, 0, 0, false);
  fields->AddField("Oem", "", krtBlobMemo, 0, 0, false)
      ->AddLocaleDescriptor()
      ->SetCodePageOverride(850);
  fields->AddField("Wide", "", krtBlobWideMemo, 0, 0, false);
  if (!dictionary->RecordDescriptor()) dictionary->AddRecordDescriptor();
  dictionary->AddBlobDescriptor();
  TkrBaseIndicesDescriptor* indices = dictionary->EnsureIndicesDescriptor();
  static_cast<TkrCompKeyDescriptor*>(indices->AddIndex("I_ID", 0, 0, "")->KeyDescriptor())
      ->AddKeyField(nfID);
  return dictionary;
}

// A table dataset whose active record image a test fills without the field setters.
class TNotesTable : public TkrTable {
 public:
  explicit TNotesTable(rtl::TComponent* owner) : TkrTable(owner) {}
  void SetInt(int32_t index, int32_t value) {
    FieldsDescriptor()->SetFieldData(index, ActiveBuffer(), &value);
  }
};

class NotesFixture : public DatasetFixture {
 protected:
  void SetUp() override {
    DatasetFixture::SetUp();
    CreateTable("Notes", NotesDictionary().get());
    table = rtl::MakeOwned<TNotesTable>(nullptr);
    table->SetName("T_Notes");
    table->SetDatabase(database.get());
    table->SetTableName("Notes");
    table->Open();
  }
  void TearDown() override { table.reset(); }

  // The records stored in the table, read by a server cursor of its own.
  uint32_t Stored() {
    rtl::Owned<TkrAbstractCursor> cursor = OpenServerCursor("Notes");
    uint32_t count = 0;
    EXPECT_EQ(cursor->GetRecordCount(count, false), 0);
    return count;
  }
  // Appends a record with the ID and the count and the contents given ("" writes nothing).
  void AppendNote(int32_t id, const std::string& data = "", const std::string& memo = "") {
    table->Append();
    table->SetInt(nfID, id);
    table->SetInt(nfCount, id * 10);
    if (!data.empty()) table->FieldByName("Data")->SetAsString(data);
    if (!memo.empty()) table->FieldByName("Memo")->SetAsString(memo);
    table->Post();
  }
  // The IDs and Data contents of the table, through the dataset, sorted by ID.
  std::vector<std::pair<int32_t, std::string>> Notes() {
    std::vector<std::pair<int32_t, std::string>> notes;
    for (table->First(); !table->Eof(); table->Next())
      notes.emplace_back(table->FieldByName("ID")->AsInteger(),
                         table->FieldByName("Data")->AsString());
    std::sort(notes.begin(), notes.end());
    return notes;
  }

  rtl::Owned<TNotesTable> table;
};

}  // namespace cltest
