// The server's open tables: a root table owns the files of one table of a folder (or
// their in-memory image), the data dictionary stored in them, and the transaction-level
// links that lock it.
//
// Locks: the link padlock guards the pending-upgrade slot and the waiting, granted and
// snapshot lists (every link operation asserts it); the commit padlock and the write side
// of the read/write portal are held by the commit of an exclusive link; the table's name
// changes only under the folder's table padlock; the use count is atomic. Lock order: the
// folder's table padlock, then the link padlock.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/dictionary/krsrServerObjects.h"
#include "engine/storage/krsrBufferManager.h"
#include "engine/storage/krsrDataDictionary.h"
#include "engine/storage/krsrStreamEngineBase.h"
#include "engine/storage/krsrTableLockContainer.h"
#include "platform/vendor/krllPadlock.h"
#include "platform/vendor/krllSync.h"

namespace kr {

class TkrServerFolder;
class TkrServerRootTable;
class TkrServerTransactionLevelTableLink;

// Storage kinds of a table.
inline constexpr uint8_t krStorageFiles = 0;
inline constexpr uint8_t krStorageFolderMemory = 1;
inline constexpr uint8_t krStorageDatabaseMemory = 2;
inline constexpr uint8_t krStorageTemporary = 3;

// The extension a new table's files carry until their first commit is durable: a crash
// before that leaves only files of this extension, which the folder removes.
inline constexpr std::string_view krNewTableFileExtension = "k$new";

// The base of every server table: its name, use count and lock container.
class TkrServerBaseTable : public TkrLockedOptionsExtendableServerObject {
  RTL_CLASS(TkrServerBaseTable, TkrLockedOptionsExtendableServerObject)
 public:
  TkrServerRootTable* RootTable = nullptr;
  TkrServerBaseTable* ParentTable = nullptr;
  std::string Name;
  // Raised by whoever keeps the table alive without a cursor while it works on it.
  std::atomic<int32_t> UseCount{0};
  rtl::Owned<TkrTableLockContainer> LockContainer;
  TkrBaseTableDescriptor* Descriptor;

  TkrServerBaseTable(TkrExtendableServerObject* parent, TkrBaseTableDescriptor* descriptor,
                     std::string_view name);
  // Counts the table in its engine.
  void AfterConstruction() override;
  // A use count other than 0 is an assertion failure; uncounts the table.
  void BeforeDestruction() override;

  // A root table: its name; a nested one: the parent's full name, ":" and its name.
  virtual void GetFullName(std::string& name) const;
  // The engines of the table hear that the transaction ended.
  virtual void EnginesTransactionDone(TkrBaseTransaction* transaction) {}
  // The lock container forgets the transaction.
  virtual void LocksTransactionDone(TkrBaseTransaction* transaction);
  // True when no cursor keeps the table open.
  virtual bool RequestCursorsClose(bool force, bool ask, int32_t expectedUsers) { return true; }

 private:
  bool constructed_ = false;
};

// One open table of a folder, with its files.
class TkrServerRootTable : public TkrServerBaseTable {
  RTL_CLASS(TkrServerRootTable, TkrServerBaseTable)
 public:
  TkrServerFolder* Folder;
  uint8_t EncryptionLevel = 0;
  uint8_t StorageKind;
  // The name under which the folder lists the table (the spelling on disk once opened).
  std::string TableName;
  // 0 read, 1 write, 2 both (0 when the main file opened only for reading); 0
  // exclusive, 1 shared, 2 shared for reading.
  uint8_t AccessMode;
  uint8_t ShareMode;
  TkrPadlock CommitPadlock;
  TkrReadWritePortal Portal;
  TkrPadlock LinkPadlock;
  // Guarded by LinkPadlock.
  TkrServerTransactionLevelTableLink* PendingUpgradeLink = nullptr;
  TkrServerTransactionLevelTableLink* FirstWaiting = nullptr;
  TkrServerTransactionLevelTableLink* LastWaiting = nullptr;
  TkrServerTransactionLevelTableLink* FirstGranted = nullptr;
  TkrServerTransactionLevelTableLink* LastGranted = nullptr;
  TkrServerTransactionLevelTableLink* FirstSnapshot = nullptr;
  TkrServerTransactionLevelTableLink* LastSnapshot = nullptr;
  // Live block snapshots of the table's files (kept by the block cache).
  std::atomic<int32_t> BlockSnapshotCount{0};
  // One per file descriptor; index 0 is the main file.
  std::vector<rtl::Owned<TkrBaseFile>> Files;
  TkrBaseFile* MainFile = nullptr;
  std::vector<rtl::Owned<TkrBlockAccess>> BlockAccesses;
  rtl::Owned<TkrServerDataDict> Dictionary;
  rtl::Owned<TkrBaseStreamEngine> StreamEngine;

  // Registers the table in the folder under its name; an empty name makes an unnamed
  // table (" UnnamedTable_<identity>_<n>").
  TkrServerRootTable(TkrServerFolder* folder, std::string_view name, uint8_t accessMode,
                     uint8_t shareMode, uint8_t storageKind);
  // Unregisters, closes the files.
  void BeforeDestruction() override;

  TkrBaseServerEngine* GetServerEngine() const override;
  void GetFullName(std::string& name) const override { name = TableName; }

  // The path of file i of the table under its base name: the main file with the engine's
  // table extension, file i > 0 with the extension of file descriptor i.
  std::string FilePath(std::string_view baseName, std::string_view extension) const;
  // The work name of a file being created.
  static std::string NewFilePath(const std::string& finalPath);

  // A new table's files, written for the transaction: a disk table's under their work
  // names until InstallNewFiles. Failure closes and removes them. Answers a code.
  int32_t CreateFiles(TkrBaseTransaction* transaction, const rtl::TStringList* passwords,
                      uint8_t encryptionLevel, const TkrDataDictionary& dictionary,
                      uint8_t fileFlags);
  // After the creating transaction committed durably: the work files get their names
  // (companions first, the main file last, never replacing a file) and the table is
  // opened again. A failure removes the files. Answers a code.
  int32_t InstallNewFiles(const rtl::TStringList* passwords, uint8_t fileFlags);
  // Opens an existing table (transaction may be null). Answers a code; 10024 when a file
  // cannot be accessed.
  int32_t OpenFiles(TkrBaseTransaction* transaction, const rtl::TStringList* passwords,
                    uint8_t encryptionLevel, uint8_t fileFlags);
  // Closes and frees every file (from the last); answers the last failure's code.
  int32_t CloseFiles();
  // Deletes the table's files from the disk, ignoring failures.
  void DeleteFiles();
  // Deletes the work files of a table being created, ignoring failures.
  void DeleteNewFiles();
  // 0 when the passwords open the table (always without encryption).
  int32_t VerifyPasswords(const rtl::TStringList* passwords);
  // The password the main file was opened with ("" without encryption).
  void GetPassword(std::string& password);
  // The transaction number of the main file's header, read inside the portal's read side.
  uint64_t GetHeaderTransactionNumber(TkrBaseTransaction* transaction);
  // Whether the folder may free the table now.
  bool CanBeFreed(bool force, bool askCursors, int32_t expectedUsers);

  // ---- Links (under LinkPadlock) ----

  // 0 grant, 1 wait, 2 fail (a conflict with another transaction of the same session).
  int32_t CheckLinkConflict(TkrServerTransactionLevelTableLink* link);
  void GrantLink(TkrServerTransactionLevelTableLink* link);
  void FailLink(TkrServerTransactionLevelTableLink* link);
  // Grants or fails the link when it can be decided now.
  bool TryGrantLink(TkrServerTransactionLevelTableLink* link);
  // The pending upgrade alone, else the waiting links strictly from the head.
  void WakeWaitingLinks();
  void AssertLinkPadlock() const;

  // ---- Commit of an exclusive link ----

  void BeginExclusiveCommit();
  void EndExclusiveCommit(TkrBaseTransaction* transaction);
  void ReleaseCommitPadlock();

 private:
  void SetFileSettings(TkrBaseFile& file, uint8_t fileFlags, const TkrFileDescriptor* descriptor);
  void CreateFile(size_t index, const rtl::TStringList* passwords, TkrBaseTransaction* transaction,
                  uint8_t fileFlags);
  // An access for each file that has none yet.
  void CreateBlockAccesses();
  // The files' final names, in the order they are installed (companions, then main).
  std::vector<std::string> FinalFileNames() const;
  // The spelling on disk becomes the table's name (under the folder's table padlock).
  void TakeNameOnDisk(const std::string& fileName);
};

}  // namespace kr
