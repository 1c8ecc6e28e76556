// Shared pieces of the server tests: an engine that owns a block cache and a folder list,
// a temporary database folder, small dictionaries, sessions, and a stream written into a
// table through a transaction.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/dictionary/krsdIndexDescriptor.h"
#include "engine/dictionary/krsrAbstractSession.h"
#include "engine/dictionary/krsrBaseServerEngine.h"
#include "engine/foundation/krllExceptions.h"
#include "engine/server/krsrServerFolder.h"
#include "engine/server/krsrServerTable.h"
#include "engine/server/krsrServerTransaction.h"
#include "engine/storage/krsrBufferManager.h"
#include "engine/storage/krsrDataDictionary.h"
#include "engine/storage/krsrTimeoutHandling.h"
#include "platform/os/Files.h"
#include "platform/os/Paths.h"
#include "platform/rtl/Streams.h"

namespace krtest {

using namespace kr;

KR_DECLARE_EXCEPTION(EkrFolderTestEngineException, EkrServerException);

// The engine as folders see it: a block cache, the folder list and the options.
class TFolderTestEngine : public TkrBaseServerEngine, public IkrServerFolderEngine {
  KR_COMPONENT_CLASS(TFolderTestEngine, TkrBaseServerEngine)
 public:
  explicit TFolderTestEngine(rtl::TComponent* owner) : TkrBaseServerEngine(owner) {
    folders_.SetCaseSensitive(false);
    folders_.SetSorted(true);
    folders_.SetDuplicates(rtl::TDuplicates::dupError);
    bufferManager_ = rtl::MakeOwned<TkrBufferManager>(os::GetTempPath());
  }
  // Frees the folders (newest key last first), then the block cache.
  void BeforeDestruction() override {
    FreeFolders();
    bufferManager_.reset();
    TkrBaseServerEngine::BeforeDestruction();
  }
  void FreeFolders() {
    TkrPadlockGuard guard(folderPadlock_);
    while (folders_.Count() > 0) folders_.Objects(folders_.Count() - 1)->Free();
  }

  bool readOnly = false;
  bool inMemoryOnly = false;
  std::string tableExtension = "kr1";

  TkrExceptionClass GetExceptionClass() const override {
    return EkrFolderTestEngineException::StaticClassInfo();
  }
  void GetServerGuid(rtl::TGUID& guid) override { guid = rtl::GUID_NULL; }
  int32_t SessionOpenEx(TkrAbstractSession*& session, const std::string&, const std::string&,
                        const std::string&, uint32_t, int32_t) override {
    session = nullptr;
    return krErrCapabilityNotSupported;
  }

  TkrBaseServerEngine* FolderServerEngine() override { return this; }
  TkrBufferManager* FolderBufferManager() override { return bufferManager_.get(); }
  std::string FolderTableExtension() override { return tableExtension; }
  bool FolderReadOnly() override { return readOnly; }
  bool FolderInMemoryOnly() override { return inMemoryOnly; }
  bool FolderForceFailSafe() override { return false; }
  TkrPadlock& FolderPadlock() override { return folderPadlock_; }
  rtl::TStringList& FolderList() override { return folders_; }
  std::atomic<int32_t>& FolderCount() override { return folderCount_; }
  std::atomic<int32_t>& TableCount() override { return tableCount_; }

 private:
  rtl::Owned<TkrBufferManager> bufferManager_;
  TkrPadlock folderPadlock_;
  rtl::TStringList folders_;
  std::atomic<int32_t> folderCount_{0};
  std::atomic<int32_t> tableCount_{0};
};

// A fresh folder, removed with everything in it at the end.
class TServerTempFolder {
 public:
  TServerTempFolder() {
    std::string pattern = os::GetTempPath() + "krserver_XXXXXX";
    if (!::mkdtemp(pattern.data())) ADD_FAILURE() << "mkdtemp failed";
    path_ = pattern;
  }
  ~TServerTempFolder() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TServerTempFolder(const TServerTempFolder&) = delete;
  TServerTempFolder& operator=(const TServerTempFolder&) = delete;

  // With a trailing separator.
  std::string Path() const { return os::IncludeTrailingPathDelimiter(path_); }
  std::string File(const std::string& name) const { return Path() + name; }
  bool Has(const std::string& name) const { return std::filesystem::exists(path_ + "/" + name); }
  std::uintmax_t Size(const std::string& name) const {
    return std::filesystem::file_size(path_ + "/" + name);
  }

 private:
  std::string path_;
};

// A small table: one byte-array field; extensions given become companion files.
inline rtl::Owned<TkrServerDataDict> NewDictionary(
    std::initializer_list<const char*> extensions = {}) {
  auto dictionary = rtl::MakeOwned<TkrServerDataDict>();
  dictionary->FieldsDescriptor()->AddField("Data", "", krtByteArray, 100, 0, false);
  if (!dictionary->RecordDescriptor()) dictionary->AddRecordDescriptor();
  for (const char* extension : extensions) dictionary->FilesDescriptor()->AddFile(extension, 0, "");
  return dictionary;
}

// The fields of FullDictionary.
enum : int32_t { kId, kName, kData, kNotes, kCounter, kRevision };

// What FullDictionary has beside its fields, for a dictionary whose first fields are the ID
// and the name: variable records (compressed when asked), BLOBs, an auto-increment, indices
// by ID and by name beside the sequential one, and the nested tables "Lines" (with its own
// "Notes") and "Tags".
inline void AddFullTableParts(TkrServerDataDict& dictionary, bool compressedRecords) {
  auto* record = static_cast<TkrHeapRecordDescriptor*>(
      dictionary.AddRecordDescriptor(TkrHeapRecordDescriptor::StaticClassInfo()));
  record->SetRecordEngineName("Variable");
  if (compressedRecords) record->AddRecordCompression();
  dictionary.AddBlobDescriptor();
  dictionary.AddAutoIncDescriptor();
  TkrBaseIndicesDescriptor* indices = dictionary.EnsureIndicesDescriptor();
  static_cast<TkrCompKeyDescriptor*>(indices->AddIndex("ByID", 0, 0, "")->KeyDescriptor())
      ->AddKeyField(kId);
  static_cast<TkrCompKeyDescriptor*>(indices->AddIndex("ByName", 0, 2, "")->KeyDescriptor())
      ->AddKeyField(kName, TkrTextKeyFieldDescriptor::StaticClassInfo());
  auto addNested = [](TkrBaseTableDescriptor* owner, const char* name) {
    TkrNestedTableDescriptor* nested = owner->TablesDescriptor()->AddTable(name);
    nested->FieldsDescriptor()->AddField("Line", "", krtInt32, 0, 0, false);
    nested->AddRecordDescriptor();
    return nested;
  };
  addNested(addNested(&dictionary, "Lines"), "Notes");
  addNested(&dictionary, "Tags");
}

// A table with BLOB fields, compressed variable records, indices by ID and by name beside
// the sequential one, an auto-increment and a revision field, and the nested tables "Lines"
// (with its own "Notes") and "Tags".
inline rtl::Owned<TkrServerDataDict> FullDictionary() {
  auto dictionary = rtl::MakeOwned<TkrServerDataDict>();
  TkrFieldsDescriptor* fields = dictionary->FieldsDescriptor();
  fields->AddField("ID", "", krtInt32, 0, 0, true);
  fields->AddField("Name", "", krtShortString, 20, 0, false);
  fields->AddField("Data", "", krtBlob, 0, 0, false);
  fields->AddField("Notes", "", krtBlobMemo, 0, 0, false);
  fields->AddField("Counter", "", krtAutoInc, 0, 0, false);
  fields->AddField("Revision", "", krtRecRev, 0, 0, false);
  AddFullTableParts(*dictionary, true);
  return dictionary;
}

// A session of the engine (sessions are what links compare).
inline TkrAbstractSession* NewSession(TkrBaseServerEngine* engine, const std::string& user) {
  return rtl::Create<TkrAbstractSession>(engine, 0, user, "", "tests");
}

// A transaction of the session on the engine's block cache.
inline TkrServerTransaction* NewTransaction(TFolderTestEngine& engine, rtl::TObject* session) {
  return rtl::Create<TkrServerTransaction>(engine.FolderBufferManager(), false, session);
}

// Writes text as the stream "TEST" of the table (through the transaction).
inline void WriteTestStream(TkrServerRootTable& table, TkrBaseTransaction* transaction,
                            const std::string& text) {
  rtl::TMemoryStream stream;
  stream.WriteBuffer(text.data(), static_cast<int64_t>(text.size()));
  stream.SetPosition(0);
  ASSERT_EQ(table.StreamEngine->StreamWrite(transaction, "TEST", stream), 0);
}

// The stream "TEST" of the table as committed ("" when it has none).
inline std::string ReadTestStream(TkrServerRootTable& table, TkrBaseTransaction* transaction) {
  rtl::TMemoryStream stream;
  if (table.StreamEngine->StreamRead(transaction, "TEST", stream) != 0) return "";
  return std::string(static_cast<const char*>(stream.Memory()), static_cast<size_t>(stream.Size()));
}

// The calling thread's last error text.
// The names of the database's tables, as it lists them.
inline std::vector<std::string> Names(TkrAbstractDatabase* db) {
  rtl::TStringList list;
  EXPECT_EQ(db->GetTableNames(list), 0);
  std::vector<std::string> names;
  for (int i = 0; i < list.Count(); ++i) names.push_back(list[i]);
  return names;
}

inline std::string ThreadErrorMessage() {
  int32_t code;
  std::string message;
  krGetThreadError(code, message);
  return message;
}

// The engine, a database folder on disk and its folder object, for each test.
class ServerFolderFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    krTimeoutStart(0, true);
    engine = rtl::Create<TFolderTestEngine>(nullptr);
  }
  void TearDown() override {
    if (engine) engine->Free();
    engine = nullptr;
  }
  TkrServerFolder* Folder() { return TkrServerFolder::FindOrCreate(engine, dir.Path()); }
  // Frees the engine with its folders and starts a new one on the same disk.
  void RestartEngine() {
    engine->Free();
    engine = rtl::Create<TFolderTestEngine>(nullptr);
  }

  TServerTempFolder dir;
  TFolderTestEngine* engine = nullptr;
};

// The folder's root tables, opened and written as a database does it.
class ServerTableFixture : public ServerFolderFixture {
 protected:
  void SetUp() override {
    ServerFolderFixture::SetUp();
    folder = Folder();
  }
  // The table as a database opens it: read-write and exclusive, without a transaction.
  TkrServerRootTable* Open(const std::string& name) {
    TkrPadlockGuard guard(folder->TablePadlock);
    if (TkrServerRootTable* open = folder->FindOpenTable(name)) return open;
    auto* table = rtl::Create<TkrServerRootTable>(folder, name, 2, 0, krStorageFiles);
    const int32_t code = table->OpenFiles(nullptr, nullptr, 0, 0);
    if (code != 0) {
      table->Free();
      ADD_FAILURE() << "open " << name << ": " << code << " " << ThreadErrorMessage();
      return nullptr;
    }
    return table;
  }
  // A transaction that holds the table exclusively.
  TkrServerTransaction* Writing(TkrServerRootTable* table) {
    TkrServerTransaction* t = NewTransaction(*engine, nullptr);
    TkrServerTransactionLevelTableLink* link = nullptr;
    EXPECT_EQ(TkrServerTransactionLevelTableLink::Acquire(t, table, true, true, nullptr, link), 0);
    return t;
  }

  TkrServerFolder* folder = nullptr;
};

}  // namespace krtest
