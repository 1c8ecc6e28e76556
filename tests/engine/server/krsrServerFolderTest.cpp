// Folders: one object per path, and the file-level table operations.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>
#include <vector>

#include "engine/storage/krseJournalEngine.h"
#include "tests/engine/server/krsrServerTestFixtures.h"

namespace krtest {
namespace {

// Without an extra mode the stream truncates, so the file ends up holding exactly these bytes.
// With in | out it must already exist and is overwritten from its start, the rest staying as it
// was; the damaged-header test relies on that. A failed open is not reported.
void WriteFile(const std::string& path, const std::string& bytes, std::ios::openmode mode = {}) {
  std::ofstream out(path, std::ios::binary | mode);
  out << bytes;
}

// Copying into a plain vector lets a test compare the whole list, order included, in one
// expectation.
std::vector<std::string> Names(const rtl::TStringList& list) {
  std::vector<std::string> names;
  for (int i = 0; i < list.Count(); ++i) names.push_back(list[i]);
  return names;
}

// Each test drives the folder through its table operations and then checks three things: the
// returned code, where 0 is success, the files left in the directory, and the tables the folder
// holds open. The helpers take TablePadlock themselves, while tests that call FindOpenTable
// directly take it first.
class FolderTest : public ServerFolderFixture {
 protected:
  void SetUp() override {
    ServerFolderFixture::SetUp();
    // The pointer belongs to the current engine, so a test that calls RestartEngine has to fetch
    // the folder again before using it.
    folder = Folder();
  }
  int32_t Create(const std::string& name, std::initializer_list<const char*> extensions = {},
                 const std::string& password = "", uint8_t kind = krStorageFiles) {
    // The leading false refuses a table that already exists; tests that want to overwrite call
    // TableCreate with true. The temporary dictionary lives until the call returns.
    return folder->TableCreate(false, name, password, 0, *NewDictionary(extensions), kind);
  }
  // The table as the folder keeps it open (opened when it is not).
  TkrServerRootTable* OpenTable(const std::string& name, const std::string& password = "") {
    // One hold covers both the look-up and the open, so no other thread can open the same table in
    // between. It ends on return and does not protect the returned pointer.
    TkrPadlockGuard guard(folder->TablePadlock);
    TkrServerRootTable* table = folder->FindOpenTable(name);
    if (!table) {
      table = rtl::Create<TkrServerRootTable>(folder, name, 2, 0, krStorageFiles);
      rtl::TStringList passwords;
      // No password gives an empty list, not a list holding an empty password.
      if (!password.empty()) passwords.Add(password);
      // ASSERT_EQ cannot be used in a function that returns a value, so a failed open is recorded
      // and the table is still returned.
      EXPECT_EQ(table->OpenFiles(nullptr, &passwords, 0, 0), 0);
    }
    return table;
  }
  // The open table with a committed stream "TEST".
  TkrServerRootTable* OpenWith(const std::string& name, const std::string& text,
                               const std::string& password = "") {
    TkrServerRootTable* table = OpenTable(name, password);
    // The transaction belongs to no session. It is not freed here, because committing its
    // outermost level ends it.
    TkrServerTransaction* t = NewTransaction(*engine, nullptr);
    TkrServerTransactionLevelTableLink* link = nullptr;
    EXPECT_EQ(TkrServerTransactionLevelTableLink::Acquire(t, table, true, true, nullptr, link), 0);
    // The exclusive link has to be granted before the write; it is requested without waiting, so a
    // conflict shows up as a failed expectation and not as a hang.
    WriteTestStream(*table, t, text);
    t->Commit();
    return table;
  }
  // Every non-zero code counts as absent, so a test that cares about the reason calls TableExists
  // itself.
  bool Exists(const std::string& name) { return folder->TableExists(name) == 0; }
  std::vector<std::string> Listing() {
    rtl::TStringList list;
    EXPECT_EQ(folder->GetTableNames(list), 0);
    return Names(list);
  }
  // The result points at one shared member list that the next call refills, so two results cannot
  // be used side by side.
  rtl::TStringList* Passwords(const std::string& password) {
    passwords_.Clear();
    passwords_.Add(password);
    return &passwords_;
  }

  TkrServerFolder* folder = nullptr;

 private:
  rtl::TStringList passwords_;
};

TEST_F(FolderTest, OneFolderObjectPerPath) {
  // The directory has the same spelling as the first look-up, which is the one that creates the
  // folder object.
  std::filesystem::create_directory(dir.File("Data"));
  TkrServerFolder* data = TkrServerFolder::FindOrCreate(engine, dir.Path() + "Data");
  // The spellings vary the case, the kind and number of separators, and a detour through "x", a
  // directory that the test does not create.
  for (const std::string& spelling : {dir.Path() + "DATA/", dir.Path() + "data\\",
                                      dir.Path() + "Data//", dir.Path() + "x/../data"})
    EXPECT_EQ(TkrServerFolder::FindOrCreate(engine, spelling), data) << spelling;
  // The path ends in a slash although it was passed without one, and the later spellings have not
  // changed its case.
  EXPECT_EQ(data->Path, dir.Path() + "Data/");
  TkrServerFolder* memory = TkrServerFolder::FindOrCreate(engine, "#Mem");
  EXPECT_EQ(TkrServerFolder::FindOrCreate(engine, "#MEM"), memory);
  EXPECT_TRUE(memory->InMemory);
  EXPECT_FALSE(data->InMemory);
  EXPECT_EQ(engine->FolderCount().load(), 3);  // the fixture's, "Data" and "#Mem"
}

// Table files are found without regard to the case of their names, and an opened table
// takes the name as it is on disk.
TEST_F(FolderTest, TablesAreFoundWithoutRegardToCase) {
  ASSERT_EQ(Create("Cust", {"blb"}), 0);
  EXPECT_TRUE(dir.Has("Cust.kr1"));
  EXPECT_TRUE(dir.Has("Cust.blb"));
  for (const char* name : {"Cust", "CUST", "cust.KR1", "Cust.kr1"})
    EXPECT_TRUE(Exists(name)) << name;
  // The existence check has its own code for a missing table; open, delete and rename answer
  // krErrTableDoesNotExist instead.
  EXPECT_EQ(folder->TableExists("Other"), krErrObjectNotFound);
  EXPECT_EQ(Create("cUST"), krErrTableExists);
  // Held to the end of the test, so the open, the look-up, the listing and the Free all happen
  // under one hold.
  TkrPadlockGuard guard(folder->TablePadlock);
  auto* table = rtl::Create<TkrServerRootTable>(folder, "CUST", 0, 2, krStorageFiles);
  ASSERT_EQ(table->OpenFiles(nullptr, nullptr, 0, 0), 0);
  // The object was made as "CUST"; opening the files replaced that with the spelling on disk.
  EXPECT_EQ(table->TableName, "Cust");
  EXPECT_EQ(folder->FindOpenTable("cust"), table);
  // The table is now both open and on disk, yet it is listed once.
  EXPECT_EQ(Listing(), (std::vector<std::string>{"Cust"}));
  table->Free();
}

TEST_F(FolderTest, CreateRefusesBadNamesAndTablesThatExist) {
  struct Case {
    const char* name;
    uint8_t kind;
    int32_t code;
  };
  // One table on disk and one in memory, so that the cases below can try each name against both
  // kinds of storage.
  ASSERT_EQ(Create("T"), 0);
  ASSERT_EQ(Create("M", {}, "", krStorageFolderMemory), 0);
  // The last four rows cross the kinds: a file table blocks a memory table and the other way
  // round, so both share one set of names, compared without regard to case.
  const Case cases[] = {
      {"", krStorageFiles, krErrInvalidTableName},
      {"a.b", krStorageFiles, krErrInvalidTableName},
      {"a:b", krStorageFiles, krErrInvalidTableName},
      {"T", krStorageFiles, krErrTableExists},
      {"t", krStorageFolderMemory, krErrTableExists},
      {"M", krStorageFiles, krErrTableExists},
      {"m", krStorageFolderMemory, krErrTableExists},
  };
  for (const Case& c : cases) EXPECT_EQ(Create(c.name, {}, "", c.kind), c.code) << c.name;
  // The open in-memory table was not touched by the refused creates.
  TkrPadlockGuard guard(folder->TablePadlock);
  // "M" has no file to come back from, so finding it open shows that no refused create discarded
  // it.
  EXPECT_NE(folder->FindOpenTable("M"), nullptr);
}

TEST_F(FolderTest, OverwriteAndEmptyMakeTheTableAnew) {
  ASSERT_EQ(Create("E", {"blb"}, "secret"), 0);
  // The table needs rows first, or emptying it would prove nothing.
  OpenWith("E", "old rows", "secret");
  // Emptied: its own dictionary and password, no rows.
  ASSERT_EQ(folder->TableEmpty("E", nullptr, 0), 0);
  rtl::Owned<TkrServerDataDict> dictionary = rtl::MakeOwned<TkrServerDataDict>();
  // A wrong password is still refused after emptying, which shows that the protection was carried
  // over to the new files.
  EXPECT_EQ(folder->TableOpen("E", Passwords("wrong"), nullptr, *dictionary, 0),
            krErrInvalidPassword);
  std::string password;
  // The list offers candidates; the call hands back the one that fitted and fills the dictionary
  // from the table.
  ASSERT_EQ(folder->TableOpen("E", Passwords("secret"), &password, *dictionary, 0), 0);
  EXPECT_EQ(password, "secret");
  // A password without an encryption engine named takes the password engine.
  EXPECT_EQ(dictionary->EncryptionEngineName(), "je3aSpwneng");
  // The main file and its "blb" companion.
  EXPECT_EQ(dictionary->FilesDescriptor()->FileCount(), 2);
  EXPECT_EQ(ReadTestStream(*OpenTable("E", "secret"), nullptr), "");
  OpenWith("E", "new rows", "secret");
  // Overwritten with another dictionary: the companion file goes with the old table.
  ASSERT_EQ(folder->TableCreate(true, "E", "secret", 0, *NewDictionary(), krStorageFiles), 0);
  // The new dictionary names no extensions, so a companion left behind would belong to no table.
  EXPECT_FALSE(dir.Has("E.blb"));
  EXPECT_EQ(ReadTestStream(*OpenTable("E", "secret"), nullptr), "");
}

TEST_F(FolderTest, ListingHoldsEachTableOnceInOrder) {
  ASSERT_EQ(Create("b"), 0);
  TkrServerRootTable* open = nullptr;
  // CreateRootTable leaves the table open, so "A" can be found both among the files and among the
  // open tables and must not appear twice.
  ASSERT_EQ(folder->CreateRootTable("A", "", 0, *NewDictionary(), krStorageFiles, open), 0);
  ASSERT_EQ(Create("$sys"), 0);
  ASSERT_EQ(Create("c", {}, "", krStorageFolderMemory), 0);
  TkrServerRootTable* privateTable = nullptr;
  // A table in the memory of one database is private to it, so "d" must be missing from the
  // folder's listing.
  ASSERT_EQ(
      folder->CreateRootTable("d", "", 0, *NewDictionary(), krStorageDatabaseMemory, privateTable),
      0);
  WriteFile(dir.File("x.txt"), "not a table");
  // Sorted by name, not in the order of creation, which was b, A, $sys, c.
  EXPECT_EQ(Listing(), (std::vector<std::string>{"$sys", "A", "b", "c"}));
}

TEST_F(FolderTest, UniqueNamesCountUpFromTheBaseName) {
  std::string name;
  ASSERT_EQ(folder->UniqueTableName("W", name), 0);
  // A free base name is returned as it is. It is not reserved either: the create that follows
  // still succeeds.
  EXPECT_EQ(name, "W");
  ASSERT_EQ(Create("W"), 0);
  // "W1" has no file, so counting past it requires a look at the open tables as well as the
  // directory.
  ASSERT_EQ(Create("W1", {}, "", krStorageFolderMemory), 0);
  ASSERT_EQ(folder->UniqueTableName("W", name), 0);
  EXPECT_EQ(name, "W2");
}

// A rename moves every file of the table, never over an existing file, or none.
TEST_F(FolderTest, RenameMovesEveryFileOrNone) {
  ASSERT_EQ(Create("T", {"blb"}), 0);
  ASSERT_EQ(folder->TableRename("T", "U", nullptr, 0), 0);
  EXPECT_TRUE(dir.Has("U.kr1") && dir.Has("U.blb"));
  EXPECT_FALSE(dir.Has("T.kr1") || dir.Has("T.blb"));
  // The second file's name is taken: the first one comes back.
  WriteFile(dir.File("V.blb"), "in the way");
  // There is no "V.kr1", so the name check finds no table "V" and the clash shows only when the
  // companion file is moved.
  EXPECT_EQ(folder->TableRename("U", "V", nullptr, 0), krErrRenameFile);
  EXPECT_TRUE(dir.Has("U.kr1") && dir.Has("U.blb"));
  EXPECT_FALSE(dir.Has("V.kr1"));
  // The ten characters of "in the way" are still there, so the blocking file was not overwritten.
  EXPECT_EQ(dir.Size("V.blb"), 10u);
  ASSERT_EQ(Create("W"), 0);
  // Here a whole table holds the name in another case, so the rename is refused with a different
  // code from the one for a stray file.
  EXPECT_EQ(folder->TableRename("U", "w", nullptr, 0), krErrTableExists);
  EXPECT_EQ(folder->TableRename("U", "a.b", nullptr, 0), krErrInvalidTableName);
  EXPECT_EQ(folder->TableRename("Gone", "X", nullptr, 0), krErrTableDoesNotExist);
  // An open in-memory table keeps its rows under the new name.
  TkrServerRootTable* memory = nullptr;
  ASSERT_EQ(folder->CreateRootTable("M", "", 0, *NewDictionary(), krStorageFolderMemory, memory),
            0);
  // OpenWith finds "M" already open. Otherwise its helper would try to open it as a file table.
  OpenWith("M", "kept");
  ASSERT_EQ(folder->TableRename("M", "N", nullptr, 0), 0);
  EXPECT_FALSE(Exists("M"));
  TkrPadlockGuard guard(folder->TablePadlock);
  // The same object answers to the new name, so pointers taken before the rename stay good.
  EXPECT_EQ(folder->FindOpenTable("N"), memory);
  EXPECT_EQ(ReadTestStream(*memory, nullptr), "kept");
}

TEST_F(FolderTest, DeleteRemovesEveryFileOfTheTable) {
  ASSERT_EQ(Create("T", {"blb"}), 0);
  ASSERT_EQ(folder->TableDelete("T", nullptr, 0), 0);
  EXPECT_FALSE(dir.Has("T.kr1") || dir.Has("T.blb"));
  EXPECT_EQ(folder->TableDelete("T", nullptr, 0), krErrTableDoesNotExist);
  EXPECT_EQ(folder->TableDelete("", nullptr, 0), krErrInvalidTableName);
  // A table that is in use stays.
  TkrServerRootTable* open = nullptr;
  ASSERT_EQ(folder->CreateRootTable("O", "", 0, *NewDictionary(), krStorageFiles, open), 0);
  // The count stands for a user of the table and blocks the delete while it is above zero.
  open->UseCount.fetch_add(1);
  EXPECT_EQ(folder->TableDelete("O", nullptr, 0), krErrTableIsOpen);
  open->UseCount.fetch_sub(1);
  // The table is still open, but with the count back at zero the delete goes ahead; the pointer
  // must not be used after that.
  EXPECT_EQ(folder->TableDelete("O", nullptr, 0), 0);
  EXPECT_FALSE(dir.Has("O.kr1"));
}

// Without its password a table is not deleted; a table whose dictionary cannot be read
// for another reason goes with every file that carries its name and a table header.
TEST_F(FolderTest, DeleteRefusesAWrongPasswordAndRemovesUnreadableTables) {
  ASSERT_EQ(Create("E", {"blb"}, "secret"), 0);
  EXPECT_EQ(folder->TableDelete("E", Passwords("wrong"), 0), krErrInvalidPassword);
  // The refusal comes before any file is removed.
  EXPECT_TRUE(dir.Has("E.kr1") && dir.Has("E.blb"));
  EXPECT_EQ(folder->TableDelete("E", Passwords("secret"), 0), 0);
  EXPECT_FALSE(dir.Has("E.kr1") || dir.Has("E.blb"));

  ASSERT_EQ(Create("X", {"blb"}), 0);
  // Zeros replace the first 64 bytes only. The dictionary can no longer be read, while "X.blb"
  // keeps its own header and can still be recognised as part of the table.
  WriteFile(dir.File("X.kr1"), std::string(64, '\0'), std::ios::in | std::ios::out);
  // Same base name but no table header, so it has to survive the delete.
  WriteFile(dir.File("X.txt"), "the user's notes");
  EXPECT_EQ(folder->TableDelete("X", nullptr, 0), 0);
  EXPECT_FALSE(dir.Has("X.kr1") || dir.Has("X.blb"));
  EXPECT_TRUE(dir.Has("X.txt"));
}

TEST_F(FolderTest, WritesInAReadOnlyFolderAnswer10501) {
  // Made while the engine can still write; the restart then gives a new engine, which is marked
  // read-only before the folder is fetched.
  ASSERT_EQ(Create("T"), 0);
  RestartEngine();
  engine->readOnly = true;
  folder = Folder();
  auto dictionary = NewDictionary();
  TkrServerRootTable* table = nullptr;
  EXPECT_EQ(folder->TableCreate(true, "N", "", 0, *dictionary, krStorageFiles),
            krErrReadOnlyDatabase);
  // Even a table without files is refused when it belongs to the whole folder.
  EXPECT_EQ(folder->CreateRootTable("N", "", 0, *dictionary, krStorageFolderMemory, table),
            krErrReadOnlyDatabase);
  EXPECT_EQ(folder->TableDelete("T", nullptr, 0), krErrReadOnlyDatabase);
  EXPECT_EQ(folder->TableEmpty("T", nullptr, 0), krErrReadOnlyDatabase);
  EXPECT_EQ(folder->TableRename("T", "U", nullptr, 0), krErrReadOnlyDatabase);
  EXPECT_TRUE(Exists("T"));
  // A table of one database stays possible; a file table in memory never is.
  EXPECT_EQ(folder->CreateRootTable("P", "", 0, *dictionary, krStorageDatabaseMemory, table), 0);
  TkrServerFolder* memory = TkrServerFolder::FindOrCreate(engine, "#m");
  // The engine is still read-only, yet the answer names the unsupported kind of storage, not the
  // read-only state.
  EXPECT_EQ(memory->CreateRootTable("F", "", 0, *dictionary, krStorageFiles, table),
            krErrCapabilityNotSupported);
}

TEST_F(FolderTest, MissingTableIsReportedByName) {
  rtl::Owned<TkrServerDataDict> dictionary = rtl::MakeOwned<TkrServerDataDict>();
  EXPECT_EQ(folder->TableOpen("Gone", nullptr, nullptr, *dictionary, 0), krErrTableDoesNotExist);
  // The message is kept per thread and adds the table's name to the standard text of the code.
  EXPECT_EQ(ThreadErrorMessage(),
            std::string(krStandardTextPlaceholder) + " Root table \"Gone\" not found");
  EXPECT_EQ(folder->TableOpen("a.b", nullptr, nullptr, *dictionary, 0), krErrInvalidTableName);
}

TEST_F(FolderTest, RootTableNamesAndOpenFailures) {
  TkrServerRootTable* first = nullptr;
  TkrServerRootTable* second = nullptr;
  // An empty name is accepted for a temporary table, although a file table with no name is
  // refused.
  ASSERT_EQ(folder->CreateRootTable("", "", 0, *NewDictionary(), krStorageTemporary, first), 0);
  ASSERT_EQ(folder->CreateRootTable("", "", 0, *NewDictionary(), krStorageTemporary, second), 0);
  // " UnnamedTable_", an identity, "_" and a running number.
  const std::string prefix = " UnnamedTable_";
  for (TkrServerRootTable* table : {first, second})
    EXPECT_EQ(table->TableName.substr(0, prefix.size()), prefix);
  auto number = [](const std::string& name) {
    // The search starts from the end because the prefix contains an underscore too: a name ending
    // in "_7" gives 7.
    return std::stoul(name.substr(name.rfind('_') + 1));
  };
  // Holds as long as nothing else makes an unnamed table between the two calls.
  EXPECT_EQ(number(second->TableName), number(first->TableName) + 1);
  EXPECT_NE(first->TableName.substr(0, first->TableName.rfind('_')),
            second->TableName.substr(0, second->TableName.rfind('_')));
  // A main file that cannot be opened is reported for the table.
  TkrPadlockGuard guard(folder->TablePadlock);
  auto* missing = rtl::Create<TkrServerRootTable>(folder, "Missing", 2, 0, krStorageFiles);
  // Same code as TableOpen gives for a missing table, but with a text about opening the files.
  EXPECT_EQ(missing->OpenFiles(nullptr, nullptr, 0, 0), krErrTableDoesNotExist);
  EXPECT_EQ(ThreadErrorMessage(), std::string(krStandardTextPlaceholder) +
                                      " Error opening files for root table \"Missing\"");
  // A failed open leaves the object with its creator, who has to free it.
  missing->Free();
}

// A table whose creation did not reach its first durable commit exists only under work
// names, which the folder removes after recovery.
TEST_F(FolderTest, UnfinishedCreationLeavesNoTable) {
  {
    // The inner block releases the padlock before the engine that owns the folder is restarted.
    TkrPadlockGuard guard(folder->TablePadlock);
    auto* table = rtl::Create<TkrServerRootTable>(folder, "T", 2, 0, krStorageFiles);
    TkrServerTransaction* t = NewTransaction(*engine, nullptr);
    ASSERT_EQ(table->CreateFiles(t, nullptr, 0, *NewDictionary({"blb"}), 0), 0);
    EXPECT_FALSE(dir.Has("T.kr1") || dir.Has("T.blb"));
    // Every file of the new table carries the work suffix, the companion included, so no part of
    // it can pass for a finished table.
    EXPECT_TRUE(dir.Has("T.kr1.k$new") && dir.Has("T.blb.k$new"));
    // The process ends here: nothing more happens to the files.
    t->Rollback();
    table->CloseFiles();
    table->Free();
  }
  RestartEngine();
  folder = Folder();
  // Checked before recovery: leftover work files are not listed even while they still exist.
  EXPECT_TRUE(Listing().empty());
  folder->RecoverJournals(nullptr);
  EXPECT_TRUE(folder->JournalsRecovered);
  EXPECT_FALSE(dir.Has("T.kr1.k$new") || dir.Has("T.blb.k$new"));
  // The name is free again once the leftovers are gone.
  EXPECT_EQ(Create("T", {"blb"}), 0);
}

// The server's recovery callback answers after images when the journal leaves the choice,
// and the folder keeps what recovery did with each journal: one it cannot read stays for
// whoever repairs the folder, and the others are still recovered.
TEST_F(FolderTest, RecoveryReportsWhatItDidWithEveryJournal) {
  EXPECT_EQ(gkrJournalRecoveryCallback.load(), &krServerJournalRecovery);
  // The class of both kinds leaves the direction of a journal of both kinds to the callback.
  const TkrJournalEngineClass saved =
      gkrJournalEngineClass.exchange(Tkr1xJournalEngine::StaticClassInfo());
  // Eight bytes: the four letters, the byte that marks a complete journal, and three zeros. The
  // second journal has zero in place of that mark, and the third has other letters.
  const std::string header = std::string("KRJH") + '\xFF' + std::string(3, '\0');
  WriteFile(dir.File("1.k$2"), header + std::string(4, '\0'));  // both kinds, no records
  WriteFile(dir.File("2.k$2"), "KRJH" + std::string(8, '\0'));  // not complete
  WriteFile(dir.File("3.k$2"), "NOPE" + std::string(8, '\0'));
  WriteFile(dir.File("4.k$2"), header + '\x02' + std::string(3, '\0'));  // before images
  RestartEngine();
  folder = Folder();
  folder->RecoverJournals(nullptr);
  // The class is global to the process, so it is put back before the checks and other tests do not
  // inherit it.
  gkrJournalEngineClass.store(saved);
  EXPECT_TRUE(folder->JournalsRecovered);
  std::vector<std::string> events;
  for (const TkrJournalRecoveryEvent& e : folder->JournalRecoveryEvents)
    events.push_back(std::to_string(e.Action) + " " + os::ExtractFileName(e.JournalFileName) + " " +
                     e.Message);
  // The first journal gives two events, the others one each. The unreadable third is reported with
  // its error, and the fourth is still handled after it.
  EXPECT_EQ(events, (std::vector<std::string>{
                        "0 1.k$2 ", "4 1.k$2 after images", "1 2.k$2 ",
                        "3 3.k$2 KarviDB: \"" + dir.File("3.k$2") +
                            "\" is not a KarviDB formatted file, or its file header is corrupt "
                            "[$2708/9992]",
                        "4 4.k$2 before images"}));
  EXPECT_TRUE(dir.Has("3.k$2"));
  EXPECT_FALSE(dir.Has("1.k$2") || dir.Has("2.k$2") || dir.Has("4.k$2"));
}

TEST_F(FolderTest, InactiveTablesCloseAndFoldersInUseStay) {
  TkrServerRootTable* table = nullptr;
  ASSERT_EQ(folder->CreateRootTable("A", "", 0, *NewDictionary(), krStorageFiles, table), 0);
  ASSERT_EQ(folder->CreateRootTable("M", "", 0, *NewDictionary(), krStorageFolderMemory, table), 0);
  EXPECT_FALSE(folder->CanClose(false, false));
  EXPECT_EQ(folder->CloseInactiveTables(), 0);
  // Closing "A" loses nothing because its files remain, while "M" exists only as long as it is
  // open.
  EXPECT_EQ(Names(folder->OpenTables), (std::vector<std::string>{"M"}));
  // "M" is still open, so passing true first means that such a table does not hold the folder.
  EXPECT_TRUE(folder->CanClose(true, false));
  TkrFolderDatabaseLink database;
  folder->LinkDatabase(database, nullptr);
  // A linked database does hold the folder, even with the same arguments.
  EXPECT_FALSE(folder->CanClose(true, false));
  // The link is a local variable, so it has to be taken off the folder before the test ends.
  folder->UnlinkDatabase(database);
  EXPECT_TRUE(folder->CanClose(true, false));
}

// Folder look-ups, table creates, opens, listings, deletes, closes and commits from several
// threads on one folder run to their end.
TEST(FolderThreadTest, OpensAndClosesFromThreadsNeverDeadlock) {
  krTimeoutStart(0, true);
  // Declared before the engine is made and destroyed after engine->Free(), so the directory
  // outlasts every open file.
  TServerTempFolder dir;
  TFolderTestEngine* engine = rtl::Create<TFolderTestEngine>(nullptr);
  TkrServerFolder* folder = TkrServerFolder::FindOrCreate(engine, dir.Path());
  ASSERT_EQ(folder->TableCreate(false, "S", "", 0, *NewDictionary(), krStorageFiles), 0);
  constexpr int kWorkers = 4;
  constexpr int kRounds = 15;
  // Tells the closing thread when to stop; each worker lowers it as its last step.
  std::atomic<int> running{kWorkers};
  std::atomic<int> commits{0};
  auto worker = [&](int id) {
    // Deadlines are per thread, so each worker sets its own. Its 30 seconds bound the wait for the
    // shared table's lock.
    krTimeoutStart(30000, true);
    TkrAbstractSession* session = NewSession(engine, "w" + std::to_string(id));
    const std::string name = "W" + std::to_string(id);
    // Plain, upper case and with a doubled slash. The rounds rotate through them, so 15 rounds use
    // each spelling five times.
    const std::string spellings[] = {dir.Path(), rtl::UpperCase(dir.Path()), dir.Path() + "/"};
    for (int round = 0; round < kRounds; ++round) {
      TkrServerFolder* f = TkrServerFolder::FindOrCreate(engine, spellings[round % 3]);
      EXPECT_EQ(f, folder);
      // Each worker has a table name of its own, so the create must succeed whatever the other
      // threads do.
      EXPECT_EQ(f->TableCreate(true, name, "", 0, *NewDictionary(), krStorageFiles), 0);
      rtl::Owned<TkrServerDataDict> dictionary = rtl::MakeOwned<TkrServerDataDict>();
      EXPECT_EQ(f->TableOpen(name, nullptr, nullptr, *dictionary, 0), 0);
      rtl::TStringList names;
      EXPECT_EQ(f->GetTableNames(names), 0);
      // The tables of other workers come and go, so only the worker's own name can be expected.
      EXPECT_GE(names.IndexOf(name), 0);
      // The shared table, kept alive while used, written by one transaction at a time.
      TkrServerRootTable* shared;
      {
        // Look-up, open and count happen under one hold. If the count were raised after the
        // release, the closing thread could close "S" in between and leave a dangling pointer.
        TkrPadlockGuard guard(f->TablePadlock);
        shared = f->FindOpenTable("S");
        if (!shared) {
          shared = rtl::Create<TkrServerRootTable>(f, "S", 2, 0, krStorageFiles);
          EXPECT_EQ(shared->OpenFiles(nullptr, nullptr, 0, 0), 0);
        }
        shared->UseCount.fetch_add(1);
      }
      TkrServerTransaction* t = NewTransaction(*engine, session);
      TkrServerTransactionLevelTableLink* link = nullptr;
      // Asks for an exclusive lock and is ready to wait, so the four workers queue for "S" instead
      // of failing.
      const int32_t code =
          TkrServerTransactionLevelTableLink::Acquire(t, shared, true, false, nullptr, link);
      EXPECT_EQ(code, 0);
      if (code == 0) {
        const std::string text = name + " round " + std::to_string(round);
        WriteTestStream(*shared, t, text);
        // Read through the same transaction, which sees its own write before the commit.
        EXPECT_EQ(ReadTestStream(*shared, t), text);
        t->Commit();
        commits.fetch_add(1);
      } else {
        t->Rollback();
      }
      // Lowered only after the transaction has ended; from here on "S" may be closed at any
      // moment.
      shared->UseCount.fetch_sub(1);
      EXPECT_EQ(f->TableDelete(name, nullptr, 0), 0);
    }
    session->Free();
    running.fetch_sub(1);
  };
  auto closer = [&] {
    std::string unique;
    while (running.load() > 0) {
      EXPECT_EQ(folder->CloseInactiveTables(), 0);
      // The answer depends on what the workers are doing, so it is ignored; the call is there to
      // compete for the locks.
      folder->CanClose(false, true);
      // Only the code is checked, since the free name changes as the workers create and delete W0
      // to W3.
      EXPECT_EQ(folder->UniqueTableName("W", unique), 0);
      std::this_thread::yield();
    }
  };
  std::vector<std::future<void>> tasks;
  // The async policy is needed: a deferred task would not report ready in the wait below and would
  // be taken for a deadlock.
  for (int id = 0; id < kWorkers; ++id) tasks.push_back(std::async(std::launch::async, worker, id));
  tasks.push_back(std::async(std::launch::async, closer));
  for (std::future<void>& task : tasks) {
    if (task.wait_for(std::chrono::seconds(300)) != std::future_status::ready) {
      // A deadlock: the threads cannot be joined; the run ends here.
      std::fprintf(stderr, "FolderThreadTest: the threads did not finish\n");
      // A normal exit would destroy the futures, which wait for their threads and so would hang as
      // well.
      std::_Exit(1);
    }
    // Rethrows an exception that ended the thread.
    task.get();
  }
  // 4 workers of 15 rounds make 60, so not one request for the shared table may have timed out.
  EXPECT_EQ(commits.load(), kWorkers * kRounds);
  std::vector<std::string> names;
  rtl::TStringList list;
  ASSERT_EQ(folder->GetTableNames(list), 0);
  // Each round deletes the worker's own table, which leaves the shared one.
  EXPECT_EQ(Names(list), (std::vector<std::string>{"S"}));
  engine->Free();
}

}  // namespace
}  // namespace krtest
