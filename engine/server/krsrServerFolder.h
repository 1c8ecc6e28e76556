// Folders: the engine's object for one database directory (or one in-memory database),
// shared by every database opened on its path. A folder owns its open tables and its
// transaction manager and does the file-level work on tables: create, delete, empty,
// rename, the existence test, the dictionary read, the listing and unique names.
//
// Locks: TablePadlock (re-entered by the nested operations of one thread) guards the
// open-table list and serialises every table operation of the folder; DatabasePadlock
// guards the database list. The engine's folder padlock guards the engine's folder list.
// Lock order: the engine's folder padlock, DatabasePadlock, TablePadlock, a table's link
// padlock.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/dictionary/krsrBaseServerEngine.h"
#include "engine/dictionary/krsrServerObjects.h"
#include "engine/storage/krsrBufferManager.h"
#include "engine/storage/krsrDataDictionary.h"
#include "platform/rtl/Classes.h"
#include "platform/vendor/krllPadlock.h"

namespace kr {

class TkrServerFolder;
class TkrServerRootTable;
class TkrServerTransactionMgr;

// What a folder and its tables need of the engine that owns them; the server engine
// implements it.
class IkrServerFolderEngine {
 public:
  virtual ~IkrServerFolderEngine() = default;
  // The engine as its server objects report it (exception conversion, monitors).
  virtual TkrBaseServerEngine* FolderServerEngine() = 0;
  virtual TkrBufferManager* FolderBufferManager() = 0;
  // The table files' extension, without the dot.
  virtual std::string FolderTableExtension() = 0;
  // The engine's options as folders read them.
  virtual bool FolderReadOnly() = 0;
  virtual bool FolderInMemoryOnly() = 0;
  virtual bool FolderForceFailSafe() = 0;
  // The folder list: path -> folder, sorted, duplicates refused, without regard to case;
  // guarded by FolderPadlock.
  virtual TkrPadlock& FolderPadlock() = 0;
  virtual rtl::TStringList& FolderList() = 0;
  // The live folders and tables of the engine.
  virtual std::atomic<int32_t>& FolderCount() = 0;
  virtual std::atomic<int32_t>& TableCount() = 0;
};

// A database's place in its folder's list; the database embeds it.
struct TkrFolderDatabaseLink {
  TkrAbstractServerObject* Database = nullptr;
  TkrFolderDatabaseLink* Prior = nullptr;
  TkrFolderDatabaseLink* Next = nullptr;
  bool Linked = false;
};

// The key of a folder: "" and names beginning with "#" stay as they are (in memory);
// any other path is made absolute, takes the spelling of the folders on disk and one
// trailing separator.
std::string krServerFolderPath(std::string_view path);

// One thing the recovery of a folder's journals did or met: the action of the journal
// recovery callback (krjr...), the journal and the message.
struct TkrJournalRecoveryEvent {
  int32_t Action;
  std::string JournalFileName;
  std::string Message;
};

// The journal recovery callback the server engine installs: it answers after images when
// asked, and records every action in the folder recovered (and the engine's event log,
// when enabled). The context is the folder's, null for a recovery run without a folder.
bool krServerJournalRecovery(int32_t action, void* context, const std::string& folder,
                             const std::string& message, const std::string& journalFileName);

// The text of 10024 for a root table that is not there.
std::string krRootTableNotFoundText(std::string_view tableName);

class TkrServerFolder : public TkrLockedOptionsExtendableServerObject {
  RTL_CLASS(TkrServerFolder, TkrLockedOptionsExtendableServerObject)
 public:
  IkrServerFolderEngine* Engine;
  // The key in the engine's list (krServerFolderPath).
  std::string Path;
  bool InMemory;
  // Also set when the counter file cannot be opened for writing.
  bool ReadOnly;
  bool JournalsRecovered = false;
  // What the recovery of the folder's journals did, in order; guarded by DatabasePadlock.
  std::vector<TkrJournalRecoveryEvent> JournalRecoveryEvents;
  rtl::Owned<TkrServerTransactionMgr> TransactionMgr;
  bool FailSafe;
  TkrPadlock DatabasePadlock;
  // Guarded by DatabasePadlock: oldest first.
  TkrFolderDatabaseLink* FirstDatabase = nullptr;
  TkrFolderDatabaseLink* NewestDatabase = nullptr;
  TkrPadlock TablePadlock;
  // Open tables by name (objects: TkrServerRootTable); guarded by TablePadlock.
  rtl::TStringList OpenTables;

  // Registers in the engine's folder list (under its padlock) and opens the counter file.
  TkrServerFolder(IkrServerFolderEngine* engine, std::string_view path);
  ~TkrServerFolder() override;
  void AfterConstruction() override;
  // Leaves the engine's list, frees the open tables, closes the counter file.
  void BeforeDestruction() override;

  TkrBaseServerEngine* GetServerEngine() const override { return Engine->FolderServerEngine(); }

  // The folder of the path (krServerFolderPath), found in the engine's list or created,
  // under the engine's folder padlock.
  static TkrServerFolder* FindOrCreate(IkrServerFolderEngine* engine, std::string_view path);

  void RegisterInEngine();
  void UnregisterFromEngine();
  // Under DatabasePadlock: a database joins the newest end, or leaves.
  void LinkDatabase(TkrFolderDatabaseLink& link, TkrAbstractServerObject* database);
  void UnlinkDatabase(TkrFolderDatabaseLink& link);
  // Once per folder, for a writable folder on disk with a journal engine class: applies
  // or discards the journals left in the folder, then removes the files of tables whose
  // creation did not complete. The recovery callback's context is the folder (the
  // database's context is not handed on).
  void RecoverJournals(void* context);
  // Removes the files a crash left of tables being created: their work files, and the
  // companions of one whose main file never got its name.
  void RemoveUnfinishedTables();
  // Finishes the renames of tables a crash interrupted (their rename files), reporting each
  // in JournalRecoveryEvents; a rename file that is damaged stays, reported.
  void FinishTableRenames();

  // ---- Table operations (codes; exceptions become codes) ----

  void Lock() { TablePadlock.Lock(); }
  void Unlock() { TablePadlock.Unlock(); }
  bool CanClose(bool force, bool askCursors);
  int32_t CloseInactiveTables();
  int32_t TableCreate(bool overwrite, const std::string& tableName, const std::string& password,
                      uint8_t encryptionLevel, const TkrDataDictionary& dictionary,
                      uint8_t storageKind);
  int32_t CreateRootTable(const std::string& tableName, const std::string& password,
                          uint8_t encryptionLevel, const TkrDataDictionary& dictionary,
                          uint8_t storageKind, TkrServerRootTable*& table);
  int32_t TableDelete(const std::string& tableName, const rtl::TStringList* passwords,
                      uint8_t encryptionLevel);
  int32_t TableEmpty(const std::string& tableName, const rtl::TStringList* passwords,
                     uint8_t encryptionLevel);
  // 0 when the table exists, else 8712.
  int32_t TableExists(const std::string& tableName);
  // The table's dictionary into dictionary; password (when given) receives the password
  // in use.
  int32_t TableOpen(const std::string& tableName, const rtl::TStringList* passwords,
                    std::string* password, TkrDataDictionary& dictionary, uint8_t encryptionLevel);
  int32_t GetTableNames(rtl::TStringList& list);
  int32_t UniqueTableName(const std::string& baseName, std::string& name);
  int32_t TableRename(const std::string& oldName, const std::string& newName,
                      const rtl::TStringList* passwords, uint8_t encryptionLevel);

  // The open table of the name; null when none (under TablePadlock).
  TkrServerRootTable* FindOpenTable(std::string_view name) const;
  // The path of a table's main file.
  std::string MainFilePath(std::string_view tableName) const;
  std::string TableExtension() const { return Engine->FolderTableExtension(); }
  void AssertTablePadlock() const;
  // Frees the table when nothing keeps it (under TablePadlock); true when it was freed.
  bool ReleaseTable(TkrServerRootTable* table, bool force, bool askCursors);

 private:
  // Writes the rename file of a table durably: the pairs of file names (old, new).
  void WriteRenameFile(const std::string& path,
                       const std::vector<std::pair<std::string, std::string>>& files);
  // The name without a trailing "." + table extension.
  std::string StripExtension(std::string_view name) const;
  // Deletes the main file and every companion of a table whose dictionary cannot be read.
  void DeleteUnreadableTable(const std::string& tableName);
  // The companions of a table without its dictionary: the files named after the table
  // (but its main file) whose first block carries a table file header.
  void RemoveCompanions(const std::string& tableName);
  // notify: before-notification's answer (0 to go on).
  int32_t NotifyBefore(TkrExtenderAction action, TkrExtenderArgs args);
  bool constructed_ = false;
  bool registered_ = false;
};

}  // namespace kr
