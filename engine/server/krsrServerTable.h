// The server's open tables. A base table serves cursors: its name, nested tables, cursor
// list, lock container, storage engines and record layout. A root table owns the files of
// one table of a folder (or their in-memory image), the data dictionary stored in them, and
// the transaction-level links that lock it; a nested table (a table described inside
// another's dictionary) is a base table working on its root table's files.
//
// Locks: a table's cursor padlock guards its cursor list; the link padlock guards the
// pending-upgrade slot and the waiting, granted and snapshot lists (every link operation
// asserts it); the commit padlock and the write side of the read/write portal are held by
// the commit of an exclusive link; the table's name changes only under the folder's table
// padlock; the use count is atomic. The files, engines, nested tables and block accesses
// change only while the folder's table padlock is held (open, create, close). Lock order:
// the folder's table padlock, then a table's cursor padlock or its link padlock.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/dictionary/krsrServerObjects.h"
#include "engine/storage/krsrAutoIncEngineBase.h"
#include "engine/storage/krsrBlobEngineBase.h"
#include "engine/storage/krsrBufferManager.h"
#include "engine/storage/krsrDataDictionary.h"
#include "engine/storage/krsrFulltextEngineBase.h"
#include "engine/storage/krsrIndexEngineBase.h"
#include "engine/storage/krsrRecordEngineBase.h"
#include "engine/storage/krsrStreamEngineBase.h"
#include "engine/storage/krsrTableLockContainer.h"
#include "platform/rtl/Classes.h"
#include "platform/vendor/krllPadlock.h"
#include "platform/vendor/krllPools.h"
#include "platform/vendor/krllSync.h"

namespace kr {

class TkrServerBaseTable;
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
// The rename file of a table being renamed ("<new name>.k$ren"), docs/formats/table-rename.md.
inline constexpr std::string_view krRenameFileExtension = "k$ren";
inline constexpr char krTagRenameFile[5] = "KRRN";
inline constexpr uint32_t krrnNamesSize = 4;  // 32-bit: the bytes of the names
inline constexpr uint32_t krrnChecksum = 8;   // 32-bit: FNV-1a of the names
inline constexpr uint32_t krrnNames = 12;     // 16-bit count, then per file two names
inline constexpr uint32_t krrnMaxNamesSize = 1 << 20;

// A cursor's place in the cursor list of the table it is open on; the table cursor derives
// from it. The list fields are guarded by the table's cursor padlock.
class TkrTableCursorEntry {
 public:
  virtual ~TkrTableCursorEntry() = default;

  TkrServerBaseTable* CursorTable = nullptr;
  TkrTableCursorEntry* PriorCursor = nullptr;
  TkrTableCursorEntry* NextCursor = nullptr;
  bool InCursorList = false;

  // 0 exclusive, 1 shared, 2 shared for reading.
  virtual uint8_t CursorShareMode() const = 0;
  // 0 read-only, else read-write.
  virtual uint8_t CursorOpenMode() const = 0;
  // The table asks the cursor's owner to close it: raises the cursor's close-request event
  // when one is set and the cursor is not being destroyed. Called with the table's cursor
  // padlock held.
  virtual void RequestClose() = 0;
  // Frees the cursor (a table being destroyed frees the cursors left on it); the cursor
  // leaves the list.
  virtual void FreeCursor() = 0;
};

// The base of every server table.
class TkrServerBaseTable : public TkrLockedOptionsExtendableServerObject {
  RTL_CLASS(TkrServerBaseTable, TkrLockedOptionsExtendableServerObject)
 public:
  TkrServerRootTable* RootTable = nullptr;
  // Null for a root table.
  TkrServerBaseTable* ParentTable = nullptr;
  // The child tables in the order of the descriptor's nested-table list (owned), and by
  // name without regard to case.
  std::vector<TkrServerBaseTable*> NestedTables;
  rtl::TStringList NestedNames;
  // For a nested table its name inside the parent.
  std::string Name;
  TkrPadlock CursorPadlock;
  // Guarded by CursorPadlock; new cursors join at the tail.
  TkrTableCursorEntry* FirstCursor = nullptr;
  TkrTableCursorEntry* LastCursor = nullptr;
  // Raised by whoever keeps the table alive without a cursor while it works on it.
  std::atomic<int32_t> UseCount{0};
  rtl::Owned<TkrTableLockContainer> LockContainer;
  // The dictionary of a root table, the nested table descriptor of a nested one.
  TkrBaseTableDescriptor* Descriptor;
  TkrFieldsDescriptor* FieldsDescriptor = nullptr;
  // Buffers of the record length (record data and null bitmap); null until the descriptor
  // is set.
  TkrFixedMemoryPool* RecordPool = nullptr;
  bool HasBlobFields = false;
  std::vector<int32_t> BlobFields;
  // -1 when the table has none.
  int32_t AutoIncField = -1;
  int32_t RecRevField = -1;
  // One per file of the root table.
  std::vector<rtl::Owned<TkrBlockAccess>> BlockAccesses;
  // The storage engines the descriptor names (each null when it names none).
  rtl::Owned<TkrBaseAutoIncEngine> AutoIncEngine;
  rtl::Owned<TkrBaseRecordEngine> RecordEngine;
  rtl::Owned<TkrBaseBlobEngine> BlobEngine;
  rtl::Owned<TkrBaseIndicesEngine> IndicesEngine;
  rtl::Owned<TkrBaseFulltextTableEngine> FulltextEngine;

  // parent: the folder for a root table, the enclosing table for a nested one.
  TkrServerBaseTable(TkrExtendableServerObject* parent, TkrBaseTableDescriptor* descriptor,
                     std::string_view name);
  // Counts the table in its engine.
  void AfterConstruction() override;
  // A use count other than 0 is an assertion failure; frees the cursors left (the last
  // first), the nested tables and the engines; uncounts the table.
  void BeforeDestruction() override;

  TkrBaseServerEngine* GetServerEngine() const override;
  // A root table: its name; a nested one: the parent's full name, ":" and its name.
  virtual void GetFullName(std::string& name) const;

  // The table a nested-table path names from this one: "" this table, components split
  // at ":", "." this table, ".." the parent. 10024 with the thread's error text when a
  // child or a parent is missing (table is then null).
  int32_t FindNestedTable(std::string_view path, TkrServerBaseTable*& table);
  // Takes the descriptor and its record layout: the record pool, the BLOB fields, the
  // auto-increment and record-revision fields.
  void SetDescriptor(TkrBaseTableDescriptor* descriptor);
  // A block access for each file of the root table that has none yet.
  void CreateBlockAccesses();
  // The BLOB, record, auto-increment, indices and full-text engines the descriptor names,
  // each found by name in its registry (15503 for a name none is registered under).
  void CreateEngines(TkrBaseTransaction* transaction);
  // A child table for each nested table descriptor, with its accesses, engines and
  // children.
  void CreateNestedTables(TkrBaseTransaction* transaction);
  // The children (theirs first), with their engines and accesses.
  void FreeNestedTables();
  void FreeEngines();
  void FreeBlockAccesses();

  // The BLOB and record engines of the table and its nested tables hear that the
  // transaction ended.
  virtual void EnginesTransactionDone(TkrBaseTransaction* transaction);
  // The lock containers of the table and its nested tables forget the transaction.
  virtual void LocksTransactionDone(TkrBaseTransaction* transaction);
  // True when no cursor is left open on the table or its nested tables; with ask, the
  // cursors' owners are asked to close them first.
  virtual bool RequestCursorsClose(bool force, bool ask, int32_t expectedUsers);

  // ---- Cursor list (under CursorPadlock) ----

  void AddCursor(TkrTableCursorEntry* cursor);
  void RemoveCursor(TkrTableCursorEntry* cursor);
  // Whether a cursor of the open and share mode conflicts with the cursors open on the
  // table (10253 for the caller).
  bool ShareConflict(uint8_t openMode, uint8_t shareMode) const;
  void AssertCursorPadlock() const;

  // ---- Record revisions ----

  // A null revision of a new record becomes 0.
  void InitRecRev(uint8_t* record) const;
  // 10259 when the stored record's revision is not the one the new record was read with;
  // else 0, and the new record carries the next revision.
  int32_t CheckRecRev(const uint8_t* storedRecord, uint8_t* newRecord) const;

 private:
  // Frees the cursors left on the table, the last first.
  void FreeCursors();

  // The accesses as the engines take them (kept while the engines live).
  std::vector<TkrBlockAccess*> accessList_;
  bool constructed_ = false;
};

// One open table of a folder, with its files.
class TkrServerRootTable : public TkrServerBaseTable {
  RTL_CLASS(TkrServerRootTable, TkrServerBaseTable)
 public:
  TkrServerFolder* Folder;
  uint8_t EncryptionLevel = 0;
  uint8_t StorageKind;
  // The table object's number, unique in the process.
  uint64_t Identity;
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
  rtl::Owned<TkrServerDataDict> Dictionary;
  rtl::Owned<TkrBaseStreamEngine> StreamEngine;

  // Registers the table in the folder under its name; an empty name makes an unnamed
  // table (" UnnamedTable_<identity>_<n>").
  TkrServerRootTable(TkrServerFolder* folder, std::string_view name, uint8_t accessMode,
                     uint8_t shareMode, uint8_t storageKind);
  // Unregisters, closes the files.
  void BeforeDestruction() override;

  // Joins or leaves the folder's open tables under its name (under the folder's padlock).
  void RegisterInFolder();
  void UnregisterFromFolder();

  TkrBaseServerEngine* GetServerEngine() const override;
  void GetFullName(std::string& name) const override { name = TableName; }

  // The path of file i of the table under its base name: the main file with the engine's
  // table extension, file i > 0 with the extension of file descriptor i.
  std::string FilePath(std::string_view baseName, std::string_view extension) const;
  // The work name of a file being created.
  static std::string NewFilePath(const std::string& finalPath);

  // A new table's files, written for the transaction: a disk table's under their work
  // names until InstallNewFiles. The dictionary is stored in them and the table's engines
  // and nested tables are made. Failure closes and removes them. Answers a code.
  int32_t CreateFiles(TkrBaseTransaction* transaction, const rtl::TStringList* passwords,
                      uint8_t encryptionLevel, const TkrDataDictionary& dictionary,
                      uint8_t fileFlags);
  // After the creating transaction committed durably: the work files get their names
  // (companions first, the main file last, never replacing a file) and the table is
  // opened again. A failure removes the files. Answers a code.
  int32_t InstallNewFiles(const rtl::TStringList* passwords, uint8_t fileFlags);
  // Opens an existing table (transaction may be null): its files, its dictionary, then its
  // engines and nested tables. Answers a code; 10024 when a file cannot be accessed.
  int32_t OpenFiles(TkrBaseTransaction* transaction, const rtl::TStringList* passwords,
                    uint8_t encryptionLevel, uint8_t fileFlags);
  // Frees the stream engine, the nested tables, the engines and the accesses, then closes
  // and frees every file (from the last); answers the last failure's code.
  int32_t CloseFiles();
  // Deletes the table's files from the disk, ignoring failures.
  void DeleteFiles();
  // Deletes the work files of a table being created, ignoring failures.
  void DeleteNewFiles();
  // 0 when the passwords open the table (always without encryption).
  int32_t VerifyPasswords(const rtl::TStringList* passwords);
  // The password the main file was opened with ("" without encryption).
  void GetPassword(std::string& password);
  // Every file of the table takes the new password, in the transaction. Answers a code.
  int32_t ChangeFilePasswords(TkrBaseTransaction* transaction, std::string_view newPassword);
  // The transaction number of the main file's header, read inside the portal's read side.
  uint64_t GetHeaderTransactionNumber(TkrBaseTransaction* transaction);
  // Whether the table may be freed now: no link, no block snapshot, expectedUsers uses, no
  // cursor left after the owners were asked (with askCursors), and for an in-memory table
  // of the folder or of one database only when forced. A temporary table without cursors
  // first drops the links of the transactions that used it.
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
  // The files' final names, in the order they are installed (companions, then main).
  std::vector<std::string> FinalFileNames() const;
  // The spelling on disk becomes the table's name (under the folder's table padlock).
  void TakeNameOnDisk(const std::string& fileName);
};

}  // namespace kr
