// Server tables: the engines a table's dictionary names, its nested tables, the cursors
// open on it and the revisions of its records.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "platform/rtl/ByteCoding.h"
#include "tests/engine/server/krsrServerTestFixtures.h"

namespace krtest {
namespace {

// Drives the server's root and nested tables through a live engine, with tables created through a
// folder either as files or in memory. Insert writes a row through the table's BLOB,
// auto-increment, record and index engines in turn, and Content reads the rows back while
// comparing the entries of each index with the records. TTestCursor stands in for a real cursor,
// so that share conflicts and the freeing of tables can be checked without running one. Table and
// folder pointers do not outlive RestartEngine: a test that restarts the engine fetches its folder
// again before it opens a table.
std::string Bytes(int32_t id, size_t size) {
  std::string s(size, '\0');
  // The pattern depends on both the ID and the position, so a swapped or shifted BLOB shows up in
  // a comparison: ID 1 gives 31, 38, 45 and ID 2 gives 62, 69, 76. It repeats after 256 bytes.
  for (size_t i = 0; i < size; ++i) s[i] = static_cast<char>(id * 31 + i * 7);
  return s;
}

// A record as the tests see it.
struct TRow {
  std::string name, data, notes;
  // Insert does not store this value: the stored counter comes from the auto-increment engine. A
  // test that compares whole rows must therefore set it to the number the engine will hand out.
  uint32_t counter = 0;
  bool operator==(const TRow&) const = default;
};

// A cursor as its table sees it; its owner closes it when asked, or not.
class TTestCursor : public TkrTableCursorEntry {
 public:
  TTestCursor(uint8_t openMode, uint8_t shareMode, bool closesWhenAsked = false)
      : openMode_(openMode), shareMode_(shareMode), closesWhenAsked_(closesWhenAsked) {}
  uint8_t CursorShareMode() const override { return shareMode_; }
  uint8_t CursorOpenMode() const override { return openMode_; }
  // Counts the request and, for a willing cursor, takes it off its table at once, so the caller
  // finds the cursor gone on return. The cursor must be on a table by then, since CursorTable is
  // followed unchecked.
  void RequestClose() override {
    ++requests;
    if (closesWhenAsked_) CursorTable->RemoveCursor(this);
  }
  // Unlinks the cursor but does not delete it, because the tests own their cursors, on the stack
  // or in a unique_ptr. A table being freed relies on the unlinking to get to its next cursor.
  void FreeCursor() override {
    freed = true;
    if (order) order->push_back(this);
    CursorTable->RemoveCursor(this);
  }

  int requests = 0;
  bool freed = false;
  // Shared by several cursors to log the sequence in which they are freed; null means that nothing
  // is logged.
  std::vector<TTestCursor*>* order = nullptr;

 private:
  uint8_t openMode_, shareMode_;
  bool closesWhenAsked_;
};

class ServerTableTest : public ServerTableFixture {
 protected:
  static std::vector<uint8_t> NewRecord(const TkrServerBaseTable& table) {
    std::vector<uint8_t> record(static_cast<size_t>(table.FieldsDescriptor->GetRecordLength()));
    table.FieldsDescriptor->InitRecord(record.data());
    return record;
  }

  // The order of steps matters: the BLOBs are written first because the record holds their
  // numbers, and the record is added before its keys because the keys need the reference RecordAdd
  // returns. The caller commits. A failed ASSERT here leaves only this method, not the test that
  // called it.
  void Insert(TkrServerRootTable& table, TkrBaseTransaction* t, int32_t id, const TRow& row) {
    const TkrFieldsDescriptor& f = *table.FieldsDescriptor;
    std::vector<uint8_t> record = NewRecord(table);
    f.SetFieldData(kId, record.data(), &id);
    // A short string is a length byte followed by the text, so "n3" becomes 2, 'n', '3'. The
    // buffer holds 20 characters at most, which limits row.name.
    uint8_t text[21] = {static_cast<uint8_t>(row.name.size())};
    std::memcpy(text + 1, row.name.data(), row.name.size());
    f.SetFieldData(kName, record.data(), text);
    for (const auto& [field, bytes] : {std::pair{kData, &row.data}, {kNotes, &row.notes}}) {
      TkrBlobNr blob = 0;
      table.BlobEngine->BlobCreate(t, blob);
      table.BlobEngine->BlobWrite(t, 0, blob, static_cast<uint32_t>(bytes->size()), bytes->data());
      f.SetFieldData(field, record.data(), &blob);
    }
    const uint32_t counter = table.AutoIncEngine->AutoIncNext(t);
    f.SetFieldData(kCounter, record.data(), &counter);
    table.InitRecRev(record.data());
    TkrRefNr ref = 0;
    table.RecordEngine->RecordAdd(t, ref, record.data());
    ASSERT_EQ(
        table.IndicesEngine->InsertRecordKeys(t, record.data(), static_cast<int64_t>(ref), nullptr),
        0);
  }

  // Every record by ID; indexFault tells where an index disagrees with the records.
  std::map<int32_t, TRow> Content(TkrServerRootTable& table, std::string& indexFault) {
    const TkrFieldsDescriptor& f = *table.FieldsDescriptor;
    TkrServerTransaction* t = NewTransaction(*engine, nullptr);
    std::map<int32_t, TRow> rows;
    std::vector<std::pair<std::vector<uint8_t>, int64_t>> stored;
    std::vector<uint8_t> record = NewRecord(table);
    // RecordGetNext takes the reference to start from and returns the following one through the
    // same variable. Starting from 0 gives the first record, and getting 0 back means there are no
    // more.
    for (TkrRefNr ref = 0;;) {
      table.RecordEngine->RecordGetNext(t, ref, ref, record.data());
      if (ref == 0) break;
      int32_t id = 0;
      std::memcpy(&id, f.GetFieldPtr(kId, record.data()), sizeof id);
      const auto* name = static_cast<const uint8_t*>(f.GetFieldPtr(kName, record.data()));
      TRow& row = rows[id];
      row.name.assign(reinterpret_cast<const char*>(name + 1), name[0]);
      for (const auto& [field, bytes] : {std::pair{kData, &row.data}, {kNotes, &row.notes}}) {
        TkrBlobNr blob = 0;
        std::memcpy(&blob, f.GetFieldPtr(field, record.data()), sizeof blob);
        // The length is asked for first because BlobRead needs the number of bytes to read; the
        // whole BLOB is then fetched from offset 0.
        uint32_t length = 0;
        rtl::TMemoryStream stream;
        EXPECT_EQ(table.BlobEngine->BlobGetLength(t, length, blob, {}), 0);
        EXPECT_EQ(table.BlobEngine->BlobRead(t, 0, blob, length, {}, stream), 0);
        bytes->assign(static_cast<const char*>(stream.Memory()),
                      static_cast<size_t>(stream.Size()));
      }
      std::memcpy(&row.counter, f.GetFieldPtr(kCounter, record.data()), sizeof row.counter);
      // The record is copied because the buffer is reused for the next one; the copies and their
      // references are what the index keys are rebuilt from below.
      stored.emplace_back(record, static_cast<int64_t>(ref));
    }
    TkrBaseIndicesEngine& indices = *table.IndicesEngine;
    // For each index the keys are built anew from the stored records and compared with the entries
    // met on a walk through the index. A missing, surplus or misdirected entry makes the two lists
    // differ. Both are sorted bytewise first, so the order of the walk itself is not checked here.
    for (int32_t i = 0; i < indices.NumberOfIndices(); ++i) {
      TkrBaseIndexEngine& index = *indices.IndexEngine(i);
      const size_t length = index.KeyEngine->KeyByteCount();
      std::vector<std::pair<std::vector<uint8_t>, int64_t>> expected, found;
      for (const auto& [r, ref] : stored) {
        std::vector<uint8_t> key(length);
        EXPECT_EQ(index.KeyEngine->BuildKey(r.data(), key.data(), ref, true), 0);
        expected.emplace_back(std::move(key), ref);
      }
      rtl::Owned<TkrBaseIndexPath> path(index.CreateIndexPath());
      while (index.MoveNext(t, path.get(), nullptr)) {
        // The key's bytes are copied out together with the reference, since the path is reused and
        // moves on with the next MoveNext.
        const auto* k = static_cast<const uint8_t*>(path->Key);
        found.emplace_back(std::vector<uint8_t>(k, k + length), path->RefNr);
      }
      std::sort(expected.begin(), expected.end());
      std::sort(found.begin(), found.end());
      // Faults are appended, so one call can report several indexes; the caller passes in an empty
      // string and expects it to stay empty.
      if (found != expected) indexFault += index.IndexName + " disagrees with the records; ";
    }
    t->Rollback();
    return rows;
  }
};

// A table made through its folder with the dictionary's own engines keeps records, BLOBs,
// keys, the counter and the nested tables' records across a restart of the engine.
TEST_F(ServerTableTest, EnginesComeFromTheDictionaryAndTheContentSurvivesARestart) {
  ASSERT_EQ(folder->TableCreate(false, "Orders", "", 0, *FullDictionary(), krStorageFiles), 0);
  std::map<int32_t, TRow> rows;
  // The sizes vary on purpose: ID 5 has 50 bytes of data, ID 1 has 1047 and ID 4 has 4038. Names
  // repeat after seven IDs, so "n1" belongs to 1, 8, 15 and so on. The counter equals the ID
  // because the rows go into a new table in ascending order.
  for (int32_t id = 1; id <= 40; ++id)
    rows[id] = {"n" + std::to_string(id % 7), Bytes(id, 50 + 997 * (id % 5)),
                std::string(static_cast<size_t>(id), 'm'), static_cast<uint32_t>(id)};
  {
    TkrServerRootTable* table = Open("Orders");
    ASSERT_NE(table, nullptr);
    EXPECT_EQ(table->RecordEngine->ClassName(), "TkrVariableRecordEngine");
    EXPECT_EQ(table->BlobEngine->ClassName(), "TkrSegmentedBlobEngine");
    EXPECT_EQ(table->AutoIncEngine->ClassName(), "TkrSimpleAutoIncEngine");
    EXPECT_EQ(table->IndicesEngine->ClassName(), "TkrSimpleIndicesEngine");
    EXPECT_EQ(table->IndicesEngine->NumberOfIndices(), 3);
    EXPECT_EQ(table->IndicesEngine->IndexEngine(1)->ClassName(),
              "TkrStaticKeyBstarTreeIndexEngine");
    EXPECT_EQ(table->FulltextEngine, nullptr);
    EXPECT_TRUE(table->HasBlobFields);
    EXPECT_EQ(table->BlobFields, (std::vector<int32_t>{kData, kNotes}));
    EXPECT_EQ(table->AutoIncField, kCounter);
    EXPECT_EQ(table->RecRevField, kRevision);

    TkrServerTransaction* t = Writing(table);
    // The map is walked by ascending ID, which makes AutoIncNext return 1 to 40 in step with the
    // expected counters.
    for (const auto& [id, row] : rows) Insert(*table, t, id, row);
    TkrServerBaseTable* notes = nullptr;
    ASSERT_EQ(table->FindNestedTable("Lines:Notes", notes), 0);
    std::vector<uint8_t> line = NewRecord(*notes);
    const int32_t value = 77;
    notes->FieldsDescriptor->SetFieldData(0, line.data(), &value);
    TkrRefNr ref = 0;
    notes->RecordEngine->RecordAdd(t, ref, line.data());
    t->Commit();
  }
  RestartEngine();
  folder = Folder();
  TkrServerRootTable* table = Open("Orders");
  ASSERT_NE(table, nullptr);
  std::string indexFault;
  EXPECT_EQ(Content(*table, indexFault), rows);
  EXPECT_EQ(indexFault, "");
  TkrServerTransaction* t = NewTransaction(*engine, nullptr);
  // Reading the counter does not advance it: after forty inserts the last number handed out is
  // still 40.
  EXPECT_EQ(table->AutoIncEngine->AutoIncGet(t), 40u);
  // The nested tables have engines of their own over the root's files.
  TkrServerBaseTable* notes = nullptr;
  ASSERT_EQ(table->FindNestedTable("Lines:Notes", notes), 0);
  EXPECT_EQ(notes->RootTable, table);
  EXPECT_NE(notes->BlockAccesses[0]->BlockOwnerID, 0);
  // The nested table reaches the file through the root's own block access, and its nonzero owner
  // ID sets its blocks apart from others in that file.
  EXPECT_EQ(notes->BlockAccesses[0]->MainAccess, table->BlockAccesses[0].get());
  std::vector<uint8_t> line = NewRecord(*notes);
  TkrRefNr ref = 0;
  notes->RecordEngine->RecordGetNext(t, ref, 0, line.data());
  ASSERT_NE(ref, 0u);
  int32_t value = 0;
  std::memcpy(&value, notes->FieldsDescriptor->GetFieldPtr(0, line.data()), sizeof value);
  EXPECT_EQ(value, 77);
  TkrServerBaseTable* tags = nullptr;
  ASSERT_EQ(table->FindNestedTable("Tags", tags), 0);
  // Starts at 1 so that the check for 0 proves that RecordCount wrote its result.
  uint32_t count = 1;
  tags->RecordEngine->RecordCount(t, count);
  EXPECT_EQ(count, 0u);
  t->Rollback();
  // Closing frees the nested tables and the engines; the count of tables goes with them.
  const int32_t tables = engine->TableCount().load();
  EXPECT_EQ(table->CloseFiles(), 0);
  // The three are the nested tables Lines, Lines:Notes and Tags. The root table object outlives
  // CloseFiles and is still counted.
  EXPECT_EQ(engine->TableCount().load(), tables - 3);
  EXPECT_EQ(table->RecordEngine, nullptr);
  EXPECT_TRUE(table->NestedTables.empty() && table->BlockAccesses.empty());
}

// A table whose file another program keeps for itself is reported for the table, with
// nothing left open.
TEST_F(ServerTableTest, ATableInUseElsewhereCannotBeOpened) {
  ASSERT_EQ(folder->TableCreate(false, "Busy", "", 0, *NewDictionary({"blb"}), krStorageFiles), 0);
  TkrServerRootTable* holder = Open("Busy");
  ASSERT_NE(holder, nullptr);
  // Closing the files keeps the table object, so the same object can be opened again below, first
  // in vain and then with success.
  EXPECT_EQ(holder->CloseFiles(), 0);
  // Another program holds the file exclusively.
  rtl::Owned<TkrBaseFile> other = TkrBaseFile::CreateForPath(dir.File("Busy.kr1"), false, nullptr);
  other->Open(2, 0, false, false);
  {
    TkrPadlockGuard guard(folder->TablePadlock);
    EXPECT_EQ(holder->OpenFiles(nullptr, nullptr, 0, 0), krErrTableDoesNotExist);
    EXPECT_EQ(ThreadErrorMessage(), std::string(krStandardTextPlaceholder) +
                                        " Error opening files for root table \"Busy\"");
    EXPECT_TRUE(holder->Files.empty() && holder->MainFile == nullptr);
  }
  std::string text;
  krErrorCodeText(krErrCannotAccessFile, text);
  EXPECT_EQ(text, "Cannot access file. File may be in use by another process.");
  // Once the file is free the table opens whole.
  other->Close();
  ASSERT_EQ(holder->OpenFiles(nullptr, nullptr, 0, 0), 0);
  EXPECT_EQ(holder->Files.size(), 2u);
  rtl::TStringList streams;
  ASSERT_EQ(holder->StreamEngine->StreamGetNames(nullptr, streams), 0);
  EXPECT_GE(streams.IndexOf("DICT"), 0);
}

TEST_F(ServerTableTest, AnEngineNameThatIsNotRegisteredFailsTheOpen) {
  auto dictionary = FullDictionary();
  ASSERT_EQ(folder->TableCreate(false, "T", "", 0, *dictionary, krStorageFiles), 0);
  // The record engine's name in the stored dictionary is replaced on disk by an unknown one
  // of the same length.
  const std::string path = dir.File("T.kr1");
  std::string bytes;
  {
    FILE* file = std::fopen(path.c_str(), "rb");
    ASSERT_NE(file, nullptr);
    char buffer[65536];
    for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, file)) > 0;) bytes.append(buffer, n);
    std::fclose(file);
  }
  const size_t at = bytes.find("Variable");
  // Without this check a failed search would hand npos to replace, which throws. Replacing eight
  // bytes with eight keeps everything behind the name at its place in the file.
  ASSERT_NE(at, std::string::npos);
  bytes.replace(at, 8, "Vxriable");
  {
    FILE* file = std::fopen(path.c_str(), "wb");
    std::fwrite(bytes.data(), 1, bytes.size(), file);
    std::fclose(file);
  }
  TkrPadlockGuard guard(folder->TablePadlock);
  // The table is made directly rather than with Open, so the test gets the code from OpenFiles
  // itself and still holds the object to check what a failed open leaves behind. It must free the
  // object itself.
  auto* table = rtl::Create<TkrServerRootTable>(folder, "T", 2, 0, krStorageFiles);
  EXPECT_EQ(table->OpenFiles(nullptr, nullptr, 0, 0), krErrUnknownEngine);
  EXPECT_EQ(table->MainFile, nullptr);
  EXPECT_EQ(table->RecordEngine, nullptr);
  table->Free();
}

// Records the table-file notifications of the object it is attached to.
class TFileOpenRecorder : public TkrBaseEngineExtender {
 public:
  using TkrBaseEngineExtender::TkrBaseEngineExtender;
  // Turns each file notification into text: the action's number, " before" if it comes ahead of
  // the action, then the name of each file passed, or " ?" for an argument that is no file. Other
  // actions are ignored, and the answer is 0 in either case.
  int32_t Notify(TkrExtenderAction action, bool before, TkrExtenderArgs args) override {
    if (action != eaTableFileOpened && action != eaTableFilesOpened) return 0;
    std::string entry = std::to_string(action) + (before ? " before" : "");
    for (const TkrExtenderArg& arg : args) {
      const auto* file = dynamic_cast<const TkrBaseFile*>(arg.o);
      entry += file ? " " + os::ExtractFileName(file->FileName) : " ?";
    }
    seen.push_back(entry);
    return 0;
  }
  std::vector<std::string> seen;
};

TEST_F(ServerTableTest, OpeningTellsTheExtendersOfEachFileThenOfAll) {
  ASSERT_EQ(folder->TableCreate(false, "F", "", 0, *NewDictionary({"blb", "idx"}), krStorageFiles),
            0);
  TkrPadlockGuard guard(folder->TablePadlock);
  auto* table = rtl::Create<TkrServerRootTable>(folder, "F", 2, 0, krStorageFiles);
  // The recorder has to be attached between construction and opening, because the notifications
  // come while OpenFiles runs.
  auto* recorder = new TFileOpenRecorder(nullptr, table);
  ASSERT_EQ(table->OpenFiles(nullptr, nullptr, 0, 0), 0);
  // Action 30 comes once for each file, the main file first and the companions in the order the
  // dictionary was given them; action 31 follows once, without a file.
  EXPECT_EQ(recorder->seen, (std::vector<std::string>{"30 F.kr1", "30 F.blb", "30 F.idx", "31"}));
  table->Free();
}

TEST_F(ServerTableTest, NestedPathsWalkDownUpAndAcross) {
  TkrServerRootTable* table = nullptr;
  ASSERT_EQ(folder->CreateRootTable("Root", "", 0, *FullDictionary(), krStorageFolderMemory, table),
            0);
  TkrServerBaseTable* lines = nullptr;
  TkrServerBaseTable* found = nullptr;
  // The lower-case name finds the table "Lines", so the lookup ignores case.
  ASSERT_EQ(table->FindNestedTable("lines", lines), 0);
  struct Case {
    TkrServerBaseTable* from;
    const char* path;
    const char* fullName;
  };
  const Case cases[] = {
      {table, "", "Root"},
      {table, ".", "Root"},
      {table, "Lines:Notes", "Root:Lines:Notes"},
      {lines, "..:Tags", "Root:Tags"},
      {lines, "Notes:..:.", "Root:Lines"},
      {lines, "..", "Root"},
  };
  // A path is walked step by step from the table it is called on: ".." goes to the parent, while
  // "." and an empty path stay. From Lines, "Notes:..:." goes down to Notes, back up to Lines and
  // stays there, giving "Root:Lines".
  for (const Case& c : cases) {
    ASSERT_EQ(c.from->FindNestedTable(c.path, found), 0) << c.path;
    std::string name;
    found->GetFullName(name);
    EXPECT_EQ(name, c.fullName) << c.path;
  }
  struct Failure {
    TkrServerBaseTable* from;
    const char* path;
    const char* text;
  };
  const Failure failures[] = {
      {table, "..", " No parent for table \"Root\""},
      {lines, "..:..", " No parent for table \"Root\""},
      {table, "Lines:Gone", " No child table called \"Gone\" in table \"Root:Lines\""},
      {lines, "Tags", " No child table called \"Tags\" in table \"Root:Lines\""},
  };
  for (const Failure& f : failures) {
    // Set to a real table first, so that the null check below proves that a failed search clears
    // the result. The message names the table where the walk stopped: "Lines:Gone" called on Root
    // reports "Root:Lines".
    found = table;
    EXPECT_EQ(f.from->FindNestedTable(f.path, found), krErrTableDoesNotExist) << f.path;
    EXPECT_EQ(found, nullptr);
    EXPECT_EQ(ThreadErrorMessage(), std::string(krStandardTextPlaceholder) + f.text);
  }
}

TEST(ServerTableShareTest, ConflictsWithTheCursorsOpenOnTheTable) {
  struct Case {
    std::vector<std::pair<uint8_t, uint8_t>> open;  // open and share mode of each cursor
    uint8_t openMode, shareMode;
    bool conflict;
  };
  // Open mode 0 reads and 2 writes; share mode 0 admits nobody else, 1 admits anyone and 2 admits
  // readers only. The test works both ways: a writer is refused when an open cursor has share mode
  // 2, and a newcomer with share mode 2 is refused when a writer is already open, as in {{0, 1},
  // {2, 1}} against 0, 2.
  const Case cases[] = {
      {{}, 2, 0, false},
      {{{0, 0}}, 0, 1, true},
      {{{0, 1}}, 0, 0, true},
      {{{2, 1}}, 2, 1, false},
      {{{0, 2}}, 2, 1, true},
      {{{0, 2}}, 0, 1, false},
      {{{0, 1}, {0, 2}}, 2, 1, true},
      {{{2, 1}, {0, 1}}, 2, 1, false},
      {{{0, 1}}, 0, 2, false},
      {{{0, 1}, {2, 1}}, 0, 2, true},
      {{{0, 2}}, 0, 2, false},
      {{{0, 2}}, 2, 2, true},
  };
  TFolderTestEngine* engine = rtl::Create<TFolderTestEngine>(nullptr);
  TkrServerFolder* folder = TkrServerFolder::FindOrCreate(engine, "#share");
  TkrServerRootTable* table = nullptr;
  ASSERT_EQ(folder->CreateRootTable("T", "", 0, *NewDictionary(), krStorageFolderMemory, table), 0);
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    std::vector<std::unique_ptr<TTestCursor>> cursors;
    for (const auto& [openMode, shareMode] : c.open) {
      // The table keeps plain pointers to the cursors, so each lives on the heap where a growing
      // vector does not move it. All are removed again before the vector goes, as the same table
      // serves the next case.
      cursors.push_back(std::make_unique<TTestCursor>(openMode, shareMode));
      table->AddCursor(cursors.back().get());
    }
    {
      TkrPadlockGuard guard(table->CursorPadlock);
      EXPECT_EQ(table->ShareConflict(c.openMode, c.shareMode), c.conflict) << "case " << i;
    }
    for (auto& cursor : cursors) table->RemoveCursor(cursor.get());
  }
  engine->Free();
}

TEST_F(ServerTableTest, CursorsKeepATableUntilTheyCloseAndGoWithIt) {
  TkrServerRootTable* memory = nullptr;
  ASSERT_EQ(folder->CreateRootTable("M", "", 0, *FullDictionary(), krStorageFolderMemory, memory),
            0);
  TkrServerRootTable* mine = nullptr;
  ASSERT_EQ(folder->CreateRootTable("##P", "", 0, *NewDictionary(), krStorageDatabaseMemory, mine),
            0);
  // In-memory tables of the folder or of one database go only when forced.
  for (TkrServerRootTable* table : {memory, mine}) {
    // The first argument forces the freeing, the second asks open cursors to close, and the third
    // is the use count the caller accounts for.
    EXPECT_FALSE(table->CanBeFreed(false, false, 0));
    EXPECT_TRUE(table->CanBeFreed(true, false, 0));
  }
  // A cursor whose owner does not close it keeps the table, asked or not; one on a nested
  // table too.
  TkrServerBaseTable* lines = nullptr;
  ASSERT_EQ(memory->FindNestedTable("Lines", lines), 0);
  TTestCursor stubborn(0, 1);
  lines->AddCursor(&stubborn);
  // The request reaches the cursor on the nested table too, but the answer depends on whether the
  // cursor is really gone afterwards, not on its having been asked.
  EXPECT_FALSE(memory->CanBeFreed(true, true, 0));
  EXPECT_EQ(stubborn.requests, 1);
  lines->RemoveCursor(&stubborn);
  TTestCursor willing(0, 1, true);
  memory->AddCursor(&willing);
  EXPECT_FALSE(memory->CanBeFreed(true, false, 0));
  EXPECT_EQ(willing.requests, 0);
  EXPECT_TRUE(memory->CanBeFreed(true, true, 0));
  EXPECT_EQ(willing.requests, 1);
  EXPECT_EQ(memory->FirstCursor, nullptr);
  // A table being freed frees the cursors left on it, the newest first.
  std::vector<TTestCursor*> order;
  TTestCursor first(0, 1), second(2, 1), nested(0, 1);
  for (TTestCursor* c : {&first, &second, &nested}) c->order = &order;
  memory->AddCursor(&first);
  memory->AddCursor(&second);
  lines->AddCursor(&nested);
  memory->Free();
  // The order holds within each table: the root's cursors go first, newest before oldest, and the
  // nested table's cursor follows although it was added last of all.
  EXPECT_EQ(order, (std::vector<TTestCursor*>{&second, &first, &nested}));
}

// The table of one cursor goes with its cursor: the transaction that used it no longer
// keeps it then.
TEST_F(ServerTableTest, ATemporaryTableIsReleasedByItsTransactionOnceItsCursorIsGone) {
  TkrServerRootTable* table = nullptr;
  ASSERT_EQ(folder->CreateRootTable("", "", 0, *NewDictionary(), krStorageTemporary, table), 0);
  TkrServerTransaction* t = NewTransaction(*engine, nullptr);
  TkrServerTransactionLevelTableLink* link = nullptr;
  ASSERT_EQ(TkrServerTransactionLevelTableLink::Acquire(t, table, true, true, nullptr, link), 0);
  TTestCursor cursor(2, 0);
  table->AddCursor(&cursor);
  EXPECT_FALSE(table->CanBeFreed(false, false, 0));
  EXPECT_EQ(table->FirstGranted, link);
  table->RemoveCursor(&cursor);
  EXPECT_FALSE(table->CanBeFreed(false, false, 1));
  EXPECT_EQ(table->FirstGranted, link);
  // A positive answer has a side effect here: it releases the link through which the transaction
  // held the table. The refusals above leave the link in place.
  EXPECT_TRUE(table->CanBeFreed(false, false, 0));
  EXPECT_EQ(table->FirstGranted, nullptr);
  EXPECT_EQ(t->FindLink(table), nullptr);
  // The table can be freed ahead of the commit because the transaction no longer has a link to it.
  table->Free();
  t->Commit();
}

TEST_F(ServerTableTest, ATableInUseCannotBeDestroyed) {
  TkrServerRootTable* table = nullptr;
  ASSERT_EQ(folder->CreateRootTable("T", "", 0, *NewDictionary(), krStorageFolderMemory, table), 0);
  table->UseCount = 1;
  EXPECT_FALSE(table->CanBeFreed(true, true, 0));
  // A use count of 1 passes only when the caller accounts for it with the third argument; forcing
  // does not override it.
  EXPECT_TRUE(table->CanBeFreed(true, true, 1));
  try {
    // Freeing a table in use raises an assertion and leaves the object intact, which is why it can
    // be freed properly once the count is back at 0.
    table->Free();
    ADD_FAILURE() << "freed in use";
  } catch (const rtl::EAssertionFailed& e) {
    EXPECT_NE(std::string(e.what()).find("krsrServerEngine"), std::string::npos) << e.what();
  }
  table->UseCount = 0;
  table->Free();
}

TEST_F(ServerTableTest, ANewPasswordReachesEveryFileOfTheTable) {
  ASSERT_EQ(folder->TableCreate(false, "S", "old", 0, *NewDictionary({"blb"}), krStorageFiles), 0);
  // Makes and opens a new table object with a single password. It returns the open table, which
  // the caller must free, or frees it and returns null when a failure is expected. It reads the
  // folder at each call, so it also works after the restart below.
  auto open = [&](const char* password, int32_t expected) {
    TkrPadlockGuard guard(folder->TablePadlock);
    auto* table = rtl::Create<TkrServerRootTable>(folder, "S", 2, 0, krStorageFiles);
    rtl::TStringList passwords;
    passwords.Add(password);
    EXPECT_EQ(table->OpenFiles(nullptr, &passwords, 0, 0), expected) << password;
    if (expected == 0) return table;
    table->Free();
    // The cast gives both return statements the same type, which the lambda's deduced return type
    // requires.
    return static_cast<TkrServerRootTable*>(nullptr);
  };
  TkrServerRootTable* table = open("old", 0);
  ASSERT_NE(table, nullptr);
  std::string password;
  table->GetPassword(password);
  EXPECT_EQ(password, "old");
  TkrServerTransaction* t = Writing(table);
  EXPECT_EQ(table->ChangeFilePasswords(t, "new"), 0);
  t->Commit();
  table->Free();
  // The restart makes the next open depend on the password stored in the files rather than on
  // anything the running engine still holds.
  RestartEngine();
  folder = Folder();
  open("old", krErrInvalidPassword);
  table = open("new", 0);
  ASSERT_NE(table, nullptr);
  rtl::TStringList passwords;
  passwords.Add("old");
  EXPECT_EQ(table->VerifyPasswords(&passwords), krErrInvalidPassword);
  passwords.Add("new");
  // One matching password in the list is enough: "old" alone fails, while "old" and "new" together
  // pass.
  EXPECT_EQ(table->VerifyPasswords(&passwords), 0);
  // The companion file took the new password too: it opened with it above, and the table
  // reads it.
  EXPECT_EQ(table->Files.size(), 2u);
  table->Free();
  // A table without encryption has no password to change.
  ASSERT_EQ(folder->TableCreate(false, "U", "", 0, *NewDictionary(), krStorageFiles), 0);
  TkrServerRootTable* plain = Open("U");
  ASSERT_NE(plain, nullptr);
  t = Writing(plain);
  EXPECT_EQ(plain->ChangeFilePasswords(t, "x"), krErrCapabilityNotSupported);
  EXPECT_EQ(plain->VerifyPasswords(&passwords), 0);
  t->Rollback();
}

TEST_F(ServerTableTest, RevisionsStartAtZeroAndRefuseAStaleWrite) {
  TkrServerRootTable* table = nullptr;
  ASSERT_EQ(folder->CreateRootTable("R", "", 0, *FullDictionary(), krStorageFolderMemory, table),
            0);
  const TkrFieldsDescriptor& f = *table->FieldsDescriptor;
  // Returns -1 for a null revision; the 64-bit result keeps that apart from any stored 32-bit
  // value.
  auto revision = [&](const std::vector<uint8_t>& record) -> int64_t {
    if (f.IsFieldNull(kRevision, record.data())) return -1;
    return rtl::GetU32(static_cast<const uint8_t*>(f.GetFieldPtr(kRevision, record.data())));
  };
  std::vector<uint8_t> stored = NewRecord(*table);
  EXPECT_EQ(revision(stored), -1);
  table->InitRecRev(stored.data());
  EXPECT_EQ(revision(stored), 0);
  // A writer that read the stored revision writes the next one.
  std::vector<uint8_t> edited = stored;
  // The first record is the one stored, the second the one to be written. If their revisions
  // agree, the second gets the next number, here 0 to 1, and the stored record is left alone.
  EXPECT_EQ(table->CheckRecRev(stored.data(), edited.data()), 0);
  EXPECT_EQ(revision(edited), 1);
  // One that read an older revision is refused; its record stays as it was.
  std::vector<uint8_t> stale = stored;
  // Here edited plays the stored record at revision 1, while stale still carries the 0 it was read
  // with.
  EXPECT_EQ(table->CheckRecRev(edited.data(), stale.data()), krErrRecordChanged);
  EXPECT_EQ(revision(stale), 0);
  std::string text;
  krErrorCodeText(krErrRecordChanged, text);
  EXPECT_EQ(text, "Couldn't perform the edit because another user changed the record.");
  // A null revision counts as 0; a set one is kept by InitRecRev.
  std::vector<uint8_t> unset = NewRecord(*table);
  EXPECT_EQ(table->CheckRecRev(unset.data(), stored.data()), 0);
  EXPECT_EQ(revision(stored), 1);
  // InitRecRev fills in only a null revision, so calling it on a record that already has one does
  // not set its history back to 0.
  table->InitRecRev(stored.data());
  EXPECT_EQ(revision(stored), 1);
  // Without a revision field every write passes untouched.
  TkrServerRootTable* plain = nullptr;
  ASSERT_EQ(folder->CreateRootTable("P", "", 0, *NewDictionary(), krStorageFolderMemory, plain), 0);
  EXPECT_EQ(plain->RecRevField, -1);
  std::vector<uint8_t> a = NewRecord(*plain), b = NewRecord(*plain);
  EXPECT_EQ(plain->CheckRecRev(a.data(), b.data()), 0);
}

}  // namespace
}  // namespace krtest
