// The server's tables: nested tables, cursors and engines; root tables with their files,
// dictionary and transaction-level links.
#include "engine/server/krsrServerTable.h"

#include <algorithm>
#include <cstring>

#include "engine/foundation/krllExceptions.h"
#include "engine/server/krsrServerFolder.h"
#include "engine/server/krsrServerTransaction.h"
#include "engine/storage/krsrFileHandling.h"
#include "platform/os/Files.h"
#include "platform/os/Paths.h"
#include "platform/rtl/ByteCoding.h"
#include "platform/rtl/SysUtils.h"

namespace kr {

namespace {

constexpr const char* kUnit = "krsrServerEngine";
// The header format version a new table file is written in.
constexpr int32_t kTargetTableVersion = 20000;
// The encryption engine of a table created with a password and no engine named.
constexpr const char* kPasswordEncryptionEngine = "je3aSpwneng";

std::atomic<uint32_t> gUnnamedTableCount{0};
// Root tables are numbered as they are made: the identity of a table in the name of an
// unnamed one is this number, never its address.
std::atomic<uint64_t> gRootTableIdentity{0};

// If the third root table made is the second unnamed one, it is called " UnnamedTable_3_2", with
// the leading space. fetch_add returns the count before the addition, hence the + 1.
std::string UnnamedTableName(uint64_t identity) {
  const uint32_t number = gUnnamedTableCount.fetch_add(1) + 1;
  return " UnnamedTable_" + rtl::UIntToStr(identity) + "_" + rtl::UIntToStr(number);
}

// Takes the first four bytes of the text. A shorter text leaves the remaining bytes zero, and a
// longer one is cut.
TkrHeaderSignature SignatureOf(const std::string& text) {
  uint8_t bytes[4] = {};
  std::memcpy(bytes, text.data(), std::min<size_t>(text.size(), sizeof bytes));
  return rtl::GetU32(bytes);
}

}  // namespace

// ---- TkrServerBaseTable ----------------------------------------------------------------

TkrServerBaseTable::TkrServerBaseTable(TkrExtendableServerObject* parent,
                                       TkrBaseTableDescriptor* descriptor, std::string_view name)
    : TkrLockedOptionsExtendableServerObject(parent),
      Name(name),
      LockContainer(rtl::MakeOwned<TkrTableLockContainer>()),
      Descriptor(descriptor),
      FieldsDescriptor(descriptor ? descriptor->FieldsDescriptor() : nullptr) {
  // FindNestedTable looks names up with Find, which needs the sorted list. Two nested tables whose
  // names differ only in letter case make AddObject raise.
  NestedNames.SetCaseSensitive(false);
  NestedNames.SetSorted(true);
  NestedNames.SetDuplicates(rtl::TDuplicates::dupError);
  // The parent of a root table is its folder, so the cast gives null and the root's own
  // constructor sets RootTable. A nested table copies its parent's root, which is therefore the
  // same at any depth.
  if (auto* table = dynamic_cast<TkrServerBaseTable*>(parent)) {
    ParentTable = table;
    RootTable = table->RootTable;
  }
}

void TkrServerBaseTable::AfterConstruction() {
  TkrLockedOptionsExtendableServerObject::AfterConstruction();
  RootTable->Folder->Engine->TableCount().fetch_add(1);
  // Remembers that the engine's count was raised, so that the destruction of a table whose
  // construction failed does not lower it.
  constructed_ = true;
}

void TkrServerBaseTable::BeforeDestruction() {
  RTL_ASSERT(kUnit, UseCount.load() == 0);
  FreeCursors();
  if (constructed_) RootTable->Folder->Engine->TableCount().fetch_sub(1);
  constructed_ = false;
  TkrLockedOptionsExtendableServerObject::BeforeDestruction();
}

// An entry is unlinked under the padlock but freed outside it, and each round starts again from
// LastCursor, so the list may change in between. A cursor that raises while it is freed cannot
// stall the loop, being out of the list already. RemoveCursor takes the padlock a second time on
// the same thread, so the padlock has to be re-entrant.
void TkrServerBaseTable::FreeCursors() {
  for (;;) {
    TkrTableCursorEntry* cursor;
    {
      TkrPadlockGuard guard(CursorPadlock);
      cursor = LastCursor;
      if (!cursor) return;
      RemoveCursor(cursor);
    }
    try {
      cursor->FreeCursor();
    } catch (...) {
      HandleCurrentException();
    }
  }
}

TkrBaseServerEngine* TkrServerBaseTable::GetServerEngine() const {
  return RootTable->GetServerEngine();
}

// Builds the name from the root down: a table "notes" inside "items" of the root "orders" gives
// "orders:items:notes".
void TkrServerBaseTable::GetFullName(std::string& name) const {
  if (!ParentTable) {
    name = Name;
    return;
  }
  ParentTable->GetFullName(name);
  name += ":" + Name;
}

// Walks the path one component at a time, starting from this table. "items:notes" goes down two
// levels, "..:other" goes to a sibling, and an empty path gives this table itself. On an error
// table stays null and the message names the level where the walk stopped.
int32_t TkrServerBaseTable::FindNestedTable(std::string_view path, TkrServerBaseTable*& table) {
  table = nullptr;
  TkrServerBaseTable* current = this;
  while (!path.empty()) {
    const size_t colon = path.find(':');
    const std::string_view component = path.substr(0, colon);
    path = colon == std::string_view::npos ? std::string_view() : path.substr(colon + 1);
    std::string fullName;
    if (component == ".") continue;
    if (component == "..") {
      if (!current->ParentTable) {
        current->GetFullName(fullName);
        return krSetThreadError(
            krErrTableDoesNotExist,
            std::string(krStandardTextPlaceholder) + " No parent for table \"" + fullName + "\"");
      }
      current = current->ParentTable;
      continue;
    }
    int index;
    // The search ignores letter case, as the list was set up in the constructor.
    if (!current->NestedNames.Find(component, index)) {
      current->GetFullName(fullName);
      return krSetThreadError(krErrTableDoesNotExist,
                              std::string(krStandardTextPlaceholder) + " No child table called \"" +
                                  std::string(component) + "\" in table \"" + fullName + "\"");
    }
    current = static_cast<TkrServerBaseTable*>(current->NestedNames.Objects(index));
  }
  table = current;
  return 0;
}

// Keeps the field positions and the record pool that depend on the descriptor, so it must run
// again after the dictionary is replaced or loaded, as CreateFiles and OpenFiles do.
void TkrServerBaseTable::SetDescriptor(TkrBaseTableDescriptor* descriptor) {
  Descriptor = descriptor;
  FieldsDescriptor = descriptor->FieldsDescriptor();
  // A table without fields still hands out buffers.
  RecordPool =
      &krMemoryPool(std::max<size_t>(static_cast<size_t>(FieldsDescriptor->GetRecordLength()), 1));
  HasBlobFields = FieldsDescriptor->GetBlobFields(&BlobFields);
  // -1 stands for no such field. It is set again after a failed search, so the result does not
  // depend on what the search left there.
  AutoIncField = -1;
  if (!FieldsDescriptor->FindAutoIncField(AutoIncField)) AutoIncField = -1;
  RecRevField = -1;
  if (!FieldsDescriptor->FindRecRevField(RecRevField)) RecRevField = -1;
}

void TkrServerBaseTable::CreateBlockAccesses() {
  // The accesses made before stay: the root's stream engine works on the first one.
  std::string fullName;
  GetFullName(fullName);
  // The root's accesses carry owner 0 and no main access. A nested table passes its descriptor's
  // ID and the root's access to the same file, so the root's accesses must be made first.
  const int32_t ownerID = ParentTable ? Descriptor->ID() : 0;
  const std::vector<rtl::Owned<TkrBaseFile>>& files = RootTable->Files;
  // Starts after the accesses already made, so a second call only adds the missing ones. A table
  // with two companion files gets access 0 from the first call in OpenFiles, and accesses 1 and 2
  // from the second.
  for (size_t i = BlockAccesses.size(); i < files.size(); ++i) {
    TkrBlockAccess* main = ParentTable ? RootTable->BlockAccesses[i].get() : nullptr;
    BlockAccesses.push_back(
        rtl::MakeOwned<TkrBlockAccess>(files[i].get(), ownerID, fullName, main));
    accessList_.push_back(BlockAccesses.back().get());
  }
}

// The order follows the arguments: the index engine is given the record engine, and the full-text
// engine the index engine.
void TkrServerBaseTable::CreateEngines(TkrBaseTransaction* transaction) {
  const TkrBlockAccesses accesses(accessList_.data(), accessList_.size());
  BlobEngine.reset(TkrBaseBlobEngine::CreateForDictionary(*Descriptor, accesses, transaction));
  RecordEngine = TkrBaseRecordEngine::CreateForDictionary(*Descriptor, accesses, transaction);
  AutoIncEngine = TkrBaseAutoIncEngine::CreateForDictionary(*Descriptor, accesses, transaction);
  IndicesEngine = TkrBaseIndicesEngine::CreateForDictionary(*Descriptor, accesses,
                                                            RecordEngine.get(), transaction, false);
  FulltextEngine.reset(TkrBaseFulltextTableEngine::CreateForDictionary(
      Descriptor, accesses, IndicesEngine.get(), transaction));
}

void TkrServerBaseTable::CreateNestedTables(TkrBaseTransaction* transaction) {
  const TkrTablesDescriptor* tables = Descriptor->TablesDescriptor();
  if (!tables) return;
  for (int32_t i = 0; i < tables->TableCount(); ++i) {
    TkrNestedTableDescriptor* descriptor = tables->Table(i);
    auto* child = rtl::Create<TkrServerBaseTable>(this, descriptor, descriptor->Name());
    // Listed first: a failure from here on frees it with the others.
    NestedTables.push_back(child);
    NestedNames.AddObject(descriptor->Name(), child);
    // The engines work on the block accesses, so these come first. The child is complete before
    // its own nested tables are made, since they are built from its descriptor.
    child->SetDescriptor(descriptor);
    child->CreateBlockAccesses();
    child->CreateEngines(transaction);
    child->CreateNestedTables(transaction);
  }
}

// Takes each child apart in the reverse order of its making, with the cursors first because they
// use the engines. The names are cleared and the list is emptied beforehand, so neither refers to
// a child that is being freed.
void TkrServerBaseTable::FreeNestedTables() {
  NestedNames.Clear();
  std::vector<TkrServerBaseTable*> children;
  children.swap(NestedTables);
  for (TkrServerBaseTable* child : children) {
    child->FreeCursors();
    child->FreeNestedTables();
    child->FreeEngines();
    child->FreeBlockAccesses();
    child->Free();
  }
}

void TkrServerBaseTable::FreeEngines() {
  // Goes before the index engine it was made with.
  FulltextEngine.reset();
  BlobEngine.reset();
  RecordEngine.reset();
  AutoIncEngine.reset();
  IndicesEngine.reset();
}

void TkrServerBaseTable::FreeBlockAccesses() {
  // These are plain pointers to the objects that BlockAccesses owns, so they are dropped first.
  // The engines were made on these accesses and must be gone by now.
  accessList_.clear();
  BlockAccesses.clear();
}

// Tells the blob and record engines of this table and of its nested tables, at any depth. The
// engines are null while the table has no open files.
void TkrServerBaseTable::EnginesTransactionDone(TkrBaseTransaction* transaction) {
  if (BlobEngine) BlobEngine->TransactionDone(transaction);
  if (RecordEngine) RecordEngine->TransactionDone(transaction);
  for (TkrServerBaseTable* child : NestedTables) child->EnginesTransactionDone(transaction);
}

// Nested tables have lock containers of their own, so the release has to walk the whole tree.
void TkrServerBaseTable::LocksTransactionDone(TkrBaseTransaction* transaction) {
  LockContainer->ReleaseTransaction(transaction);
  for (TkrServerBaseTable* child : NestedTables) child->LocksTransactionDone(transaction);
}

// Gives true once this table and its nested tables were found without cursors. With ask false
// nothing is requested, so a single cursor in the list makes the answer false.
bool TkrServerBaseTable::RequestCursorsClose(bool force, bool ask, int32_t expectedUsers) {
  {
    TkrPadlockGuard guard(CursorPadlock);
    while (TkrTableCursorEntry* head = FirstCursor) {
      if (ask) head->RequestClose();
      // The same entry still at the head means that it was not closed, so the loop gives up
      // instead of asking it again for ever.
      if (FirstCursor == head) return false;
      // The padlock is given up for a moment: the owner of the next cursor may be closing
      // it on another thread.
      CursorPadlock.Unlock();
      CursorPadlock.Lock();
    }
  }
  // The nested tables are asked only after this table's padlock is released, each under its own.
  for (TkrServerBaseTable* child : NestedTables)
    if (!child->RequestCursorsClose(force, ask, expectedUsers)) return false;
  return true;
}

void TkrServerBaseTable::AssertCursorPadlock() const {
  RTL_ASSERT(kUnit, CursorPadlock.LockedByCurrentThread());
}

// New entries go to the end, so FirstCursor is the oldest cursor in the list, which ShareConflict
// relies on. An entry can be in one list only, since the same links serve whichever table holds
// it.
void TkrServerBaseTable::AddCursor(TkrTableCursorEntry* cursor) {
  TkrPadlockGuard guard(CursorPadlock);
  RTL_ASSERT(kUnit, !cursor->InCursorList);
  cursor->CursorTable = this;
  cursor->PriorCursor = LastCursor;
  cursor->NextCursor = nullptr;
  if (LastCursor)
    LastCursor->NextCursor = cursor;
  else
    FirstCursor = cursor;
  LastCursor = cursor;
  cursor->InCursorList = true;
}

void TkrServerBaseTable::RemoveCursor(TkrTableCursorEntry* cursor) {
  TkrPadlockGuard guard(CursorPadlock);
  // Removing an entry that is already out does nothing, so FreeCursors can unlink it before the
  // cursor itself goes.
  if (!cursor->InCursorList) return;
  if (cursor->PriorCursor)
    cursor->PriorCursor->NextCursor = cursor->NextCursor;
  else
    FirstCursor = cursor->NextCursor;
  if (cursor->NextCursor)
    cursor->NextCursor->PriorCursor = cursor->PriorCursor;
  else
    LastCursor = cursor->PriorCursor;
  cursor->PriorCursor = cursor->NextCursor = nullptr;
  cursor->InCursorList = false;
}

// The caller must keep CursorPadlock from this check until its cursor is added, or two requests
// that exclude each other could both pass. Share mode 0 is exclusive, 1 is shared and 2 is shared
// with readers only; open mode 0 only reads.
bool TkrServerBaseTable::ShareConflict(uint8_t openMode, uint8_t shareMode) const {
  AssertCursorPadlock();
  if (!FirstCursor) return false;
  // Looking at the first cursor is enough to find an exclusive one: an exclusive request passes
  // this check only on an empty list, and nothing passes beside it afterwards.
  if (FirstCursor->CursorShareMode() == 0 || shareMode == 0) return true;
  const bool writes = openMode != 0;
  // Take two open readers, the first with share mode 1 and the second with 2. A writer asking for
  // share mode 1 passes over the first and conflicts with the second. A reader asking for share
  // mode 2 conflicts with neither, while a writer asking for 2 conflicts with the second.
  for (const TkrTableCursorEntry* cursor = FirstCursor; cursor; cursor = cursor->NextCursor) {
    const bool cursorWrites = cursor->CursorOpenMode() != 0;
    if (shareMode == 1) {
      // A reader that shares with everybody can only be kept out by an exclusive cursor, which was
      // ruled out above.
      if (!writes) return false;
      // A writer sharing the table means no cursor keeps it for reading only.
      if (cursor->CursorShareMode() == 1 && cursorWrites) return false;
      if (cursor->CursorShareMode() == 2) return true;
    } else if (cursorWrites || (writes && cursor->CursorShareMode() == 2)) {
      return true;
    }
  }
  return false;
}

namespace {

// The revision stored in the record's RecRev field; null counts as 0.
uint32_t RecordRevision(const TkrFieldsDescriptor& fields, int32_t field, const uint8_t* record) {
  uint8_t bytes[4] = {};
  bool isNull = true;
  fields.GetFieldData(field, record, isNull, bytes);
  return isNull ? 0 : rtl::GetU32(bytes);
}

void SetRecordRevision(const TkrFieldsDescriptor& fields, int32_t field, uint8_t* record,
                       uint32_t revision) {
  uint8_t bytes[4];
  rtl::PutU32(bytes, revision);
  fields.SetFieldData(field, record, bytes);
}

}  // namespace

// Gives a new record revision 0, but leaves a revision that is already set. A table without a
// RecRev field is left alone.
void TkrServerBaseTable::InitRecRev(uint8_t* record) const {
  if (RecRevField < 0 || !FieldsDescriptor->IsFieldNull(RecRevField, record)) return;
  SetRecordRevision(*FieldsDescriptor, RecRevField, record, 0);
}

// Detects that a record changed between its reading and its update. If two sessions read revision
// 4, the first update finds 4 stored and writes 5; the second still carries 4, meets 5 and gets
// krErrRecordChanged. The new number goes into newRecord only, so the caller has to store that
// buffer. After the highest 32-bit value the count goes on at 0.
int32_t TkrServerBaseTable::CheckRecRev(const uint8_t* storedRecord, uint8_t* newRecord) const {
  if (RecRevField < 0) return 0;
  const uint32_t stored = RecordRevision(*FieldsDescriptor, RecRevField, storedRecord);
  if (stored != RecordRevision(*FieldsDescriptor, RecRevField, newRecord))
    return krErrRecordChanged;
  SetRecordRevision(*FieldsDescriptor, RecRevField, newRecord, stored + 1);
  return 0;
}

// ---- TkrServerRootTable ----------------------------------------------------------------

TkrServerRootTable::TkrServerRootTable(TkrServerFolder* folder, std::string_view name,
                                       uint8_t accessMode, uint8_t shareMode, uint8_t storageKind)
    : TkrServerBaseTable(folder, nullptr, name),
      Folder(folder),
      StorageKind(storageKind),
      Identity(gRootTableIdentity.fetch_add(1) + 1),
      TableName(name.empty() ? UnnamedTableName(Identity) : std::string(name)),
      AccessMode(accessMode),
      ShareMode(shareMode),
      Dictionary(rtl::MakeOwned<TkrServerDataDict>()) {
  // The base constructor was given no descriptor and a parent that is no table, so the root fills
  // in these links itself. Name is taken from TableName because the name passed in may be empty.
  // Registration comes last: from then on other threads can find the table in the folder.
  RootTable = this;
  Name = TableName;
  Descriptor = Dictionary.get();
  FieldsDescriptor = Dictionary->FieldsDescriptor();
  RegisterInFolder();
}

// The table leaves the folder's list first, so that nobody can find it while it is taken apart.
// The base then frees the cursors, and only after that are the files they use closed.
void TkrServerRootTable::BeforeDestruction() {
  UnregisterFromFolder();
  TkrServerBaseTable::BeforeDestruction();
  CloseFiles();
}

void TkrServerRootTable::RegisterInFolder() {
  TkrPadlockGuard guard(Folder->TablePadlock);
  Folder->OpenTables.AddObject(TableName, this);
}

// Searches by object, so the result does not depend on the name, and does nothing when the table
// is not listed.
void TkrServerRootTable::UnregisterFromFolder() {
  TkrPadlockGuard guard(Folder->TablePadlock);
  const int index = Folder->OpenTables.IndexOfObject(this);
  if (index >= 0) Folder->OpenTables.Delete(index);
}

TkrBaseServerEngine* TkrServerRootTable::GetServerEngine() const {
  return Folder->GetServerEngine();
}

std::string TkrServerRootTable::FilePath(std::string_view baseName,
                                         std::string_view extension) const {
  return krPathJoin(Folder->Path, krFileNameWithExt(baseName, extension));
}

// The name a disk file is written under until InstallNewFiles moves it to finalPath.
std::string TkrServerRootTable::NewFilePath(const std::string& finalPath) {
  return krFileNameWithExt(finalPath, krNewTableFileExtension);
}

void TkrServerRootTable::SetFileSettings(TkrBaseFile& file, uint8_t fileFlags,
                                         const TkrFileDescriptor* descriptor) {
  // The files of a table share its one snapshot counter, which CanBeFreed reads to see whether a
  // snapshot still needs the table.
  file.BlockSnapshotCount = &BlockSnapshotCount;
  file.Flags = fileFlags;
  file.EncryptionLevel = EncryptionLevel;
  file.EncryptionEngineName = Dictionary->EncryptionEngineName();
  if (const TkrBaseStreamDescriptor* stream = Dictionary->StreamDescriptor())
    file.StreamEngineName = stream->StreamEngineName();
  // Without a descriptor the file keeps its own initial and growth sizes.
  if (descriptor) {
    file.InitialBlocks = descriptor->InitialBlocks();
    file.GrowBlocks = descriptor->GrowBlocks();
  }
  file.NextItemID = Dictionary->CurrentID();
}

void TkrServerRootTable::CreateFile(size_t index, const rtl::TStringList* passwords,
                                    TkrBaseTransaction* transaction, uint8_t fileFlags) {
  const TkrFileDescriptor* descriptor =
      Dictionary->FilesDescriptor()->File(static_cast<int32_t>(index));
  std::string path = FilePath(
      TableName, index == 0 ? Folder->TableExtension() : std::string_view(descriptor->Extension()));
  // A disk table is built beside its final names, so an existing table of that name stays
  // untouched until InstallNewFiles. Tables of the other storage kinds are made under their final
  // name at once.
  if (StorageKind == krStorageFiles) path = NewFilePath(path);
  TkrBufferManager* bufferManager = Folder->Engine->FolderBufferManager();
  rtl::Owned<TkrBaseFile> file = TkrBaseFile::CreateForPath(path, true, bufferManager);
  SetFileSettings(*file, fileFlags, descriptor);
  try {
    file->Open(AccessMode, ShareMode, true, true);
    // A file that could only be opened for reading makes the whole table read-only.
    if (file->AccessMode == 0) AccessMode = 0;
    file->BlockSizeCode = descriptor->BlockSize();
    file->EngineVersion = kTargetTableVersion;
    file->SetHeaderFormatSignature(transaction, passwords,
                                   SignatureOf(Dictionary->HeaderFormatSignature()));
  } catch (...) {
    // The file is not in Files yet, so CloseFiles would not reach it: its blocks and its handle
    // have to be given up here.
    bufferManager->ReleaseFileBlocks(*file);
    if (file->IsOpen()) file->Close();
    throw;
  }
  Files[index] = std::move(file);
  if (index == 0) MainFile = Files[0].get();
}

int32_t TkrServerRootTable::CreateFiles(TkrBaseTransaction* transaction,
                                        const rtl::TStringList* passwords, uint8_t encryptionLevel,
                                        const TkrDataDictionary& dictionary, uint8_t fileFlags) {
  if (const int32_t code = CloseFiles()) return code;
  const int32_t code = Guard([&] {
    EncryptionLevel = encryptionLevel;
    Dictionary->MakeWritable();
    Dictionary->Assign(&dictionary);
    // A password alone is enough to ask for encryption. The engine name is set in the table's own
    // dictionary, never in the caller's.
    if (passwords && passwords->Count() > 0 && Dictionary->EncryptionEngineName().empty())
      Dictionary->SetEncryptionEngineName(kPasswordEncryptionEngine);
    Dictionary->Validate(true);
    Files.clear();
    // Sized in advance so that CreateFile can put each file at its index. After a failure the
    // remaining entries are null, which CloseFiles passes over.
    Files.resize(static_cast<size_t>(Dictionary->FilesDescriptor()->FileCount()));
    for (size_t i = 0; i < Files.size(); ++i) CreateFile(i, passwords, transaction, fileFlags);
    CreateBlockAccesses();
    StreamEngine =
        TkrBaseStreamEngine::CreateForDictionary(*Dictionary, BlockAccesses[0].get(), transaction);
    // OpenFiles reads the dictionary back from this stream to learn which other files the table
    // has.
    Dictionary->SaveToStreamEngine(*StreamEngine, transaction);
    SetDescriptor(Dictionary.get());
    CreateEngines(transaction);
    CreateNestedTables(transaction);
  });
  // The files are closed before they are deleted. Only the temporary names are removed, so a table
  // that exists under the final names survives the failure.
  if (code != 0) {
    CloseFiles();
    DeleteNewFiles();
  }
  return code;
}

void TkrServerRootTable::DeleteNewFiles() {
  if (StorageKind != krStorageFiles) return;
  for (const std::string& name : FinalFileNames()) os::DeleteFile(NewFilePath(name));
}

// The main file comes last, and InstallNewFiles counts on it: the table's main file appears under
// its name only when the companions are in place.
std::vector<std::string> TkrServerRootTable::FinalFileNames() const {
  std::vector<std::string> names;
  const TkrFilesDescriptor* files = Dictionary->FilesDescriptor();
  for (int32_t i = 1; i < files->FileCount(); ++i)
    names.push_back(FilePath(TableName, files->File(i)->Extension()));
  names.push_back(FilePath(TableName, Folder->TableExtension()));
  return names;
}

int32_t TkrServerRootTable::InstallNewFiles(const rtl::TStringList* passwords, uint8_t fileFlags) {
  if (StorageKind != krStorageFiles) return 0;
  const std::vector<std::string> names = FinalFileNames();
  const std::string& mainName = names.back();
  if (const int32_t code = CloseFiles()) {
    DeleteNewFiles();
    return code;
  }
  // Declared outside the guarded block because the rollback needs it. With three files and a
  // failure at the third, done is 2: names[1] and then names[0] are renamed back, after which
  // DeleteNewFiles finds all three under their temporary names.
  size_t done = 0;
  const int32_t code = Guard([&] {
    for (; done < names.size(); ++done) {
      const std::string& name = names[done];
      // A companion left by a table that is gone (its main file absent) is in the way of
      // the new one, and belongs to no table.
      if (&name != &mainName && os::FileExists(name) && !os::FileExists(mainName))
        krDeleteFile(name);
      krRenameFile(NewFilePath(name), name);
    }
  });
  if (code != 0) {
    while (done > 0) {
      --done;
      // A rename that fails here is passed over so that the others are still undone; the caller
      // gets the code of the first failure.
      try {
        krRenameFile(names[done], NewFilePath(names[done]));
      } catch (const std::exception&) {
      }
    }
    DeleteNewFiles();
    return code;
  }
  // The files are the table's own now: a table that cannot be opened goes with them.
  const int32_t opened = OpenFiles(nullptr, passwords, EncryptionLevel, fileFlags);
  if (opened != 0) DeleteFiles();
  return opened;
}

// Takes over the spelling of the file when it differs only in a way the file system ignores: a
// table opened as "customers" from a file "Customers" becomes "Customers". An identical name or a
// truly different one changes nothing.
void TkrServerRootTable::TakeNameOnDisk(const std::string& fileName) {
  const std::string onDisk = os::ChangeFileExt(os::ExtractFileName(fileName), "");
  if (onDisk == TableName || !os::SameFileName(onDisk, TableName)) return;
  // Held from the removal to the new registration, so that no other thread misses the table in
  // between. The two methods called here take the same padlock again.
  TkrPadlockGuard guard(Folder->TablePadlock);
  UnregisterFromFolder();
  if (os::SameFileName(Name, onDisk)) {
    Name = onDisk;
    Dictionary->SetTableName(onDisk);
  }
  TableName = onDisk;
  RegisterInFolder();
}

int32_t TkrServerRootTable::OpenFiles(TkrBaseTransaction* transaction,
                                      const rtl::TStringList* passwords, uint8_t encryptionLevel,
                                      uint8_t fileFlags) {
  // The files are opened in two stages: the main file first, then the companions, whose extensions
  // are known only from the dictionary stored in the main file.
  if (const int32_t code = CloseFiles()) return code;
  int32_t code = Guard([&] {
    EncryptionLevel = encryptionLevel;
    TkrBufferManager* bufferManager = Folder->Engine->FolderBufferManager();
    Files.clear();
    Files.push_back(TkrBaseFile::CreateForPath(FilePath(TableName, Folder->TableExtension()), true,
                                               bufferManager));
    MainFile = Files[0].get();
    MainFile->BlockSnapshotCount = &BlockSnapshotCount;
    MainFile->Flags = fileFlags;
    MainFile->EncryptionLevel = EncryptionLevel;
    // Without write-through at every encryption level: each commit syncs the files it
    // wrote before it returns, so a table's durability never depends on its level, and a
    // sync after every block written would only slow the commits.
    MainFile->Open(AccessMode, ShareMode, false, false);
    if (MainFile->AccessMode == 0) AccessMode = 0;
    NotifyExtenders(eaTableFileOpened, false, {static_cast<rtl::TObject*>(MainFile)});
    TakeNameOnDisk(MainFile->FileName);
    {
      // The header is accessed here with the passwords, before anything else is read from the
      // file. The block itself is not needed, so the guard lets it go at the end of this scope.
      TkrBlockGuard header;
      header.Data = bufferManager->AccessHeaderBlock(*MainFile, transaction, passwords, false,
                                                     header.Releaser);
    }
    CreateBlockAccesses();
    // No descriptor can be given yet, because the dictionary is only read through this engine two
    // steps further on.
    StreamEngine =
        TkrBaseStreamEngine::CreateForDescriptor(nullptr, BlockAccesses[0].get(), transaction);
    Dictionary->MakeWritable();
    Dictionary->LoadFromStreamEngine(*StreamEngine, transaction);
    TkrBaseStreamEngine::ApplyDictionary(*StreamEngine, *Dictionary);
    const TkrFilesDescriptor* descriptors = Dictionary->FilesDescriptor();
    // The main file was opened with the few settings known by then; the encryption engine, the
    // stream engine and the sizes come from the dictionary just loaded.
    SetFileSettings(*MainFile, fileFlags, descriptors->File(0));
    for (int32_t i = 1; i < descriptors->FileCount(); ++i) {
      rtl::Owned<TkrBaseFile> file = TkrBaseFile::CreateForPath(
          FilePath(TableName, descriptors->File(i)->Extension()), true, bufferManager);
      SetFileSettings(*file, fileFlags, descriptors->File(i));
      Files.push_back(std::move(file));
    }
    for (size_t i = 1; i < Files.size(); ++i) {
      TkrBaseFile& file = *Files[i];
      // The companions follow the modes the main file really got, so a main file that opened
      // read-only has read-only companions.
      file.Open(MainFile->AccessMode, MainFile->ShareMode, MainFile->WriteThrough, false);
      NotifyExtenders(eaTableFileOpened, false, {static_cast<rtl::TObject*>(&file)});
      TkrBlockGuard header;
      header.Data =
          bufferManager->AccessHeaderBlock(file, transaction, passwords, false, header.Releaser);
    }
    CreateBlockAccesses();
    SetDescriptor(Dictionary.get());
    CreateEngines(nullptr);
    CreateNestedTables(nullptr);
    NotifyExtenders(eaTableFilesOpened, false, {});
  });
  // A file that cannot be accessed, the main one or a companion, is reported as a missing table
  // together with its full name. Other codes pass unchanged.
  if (code == krErrCannotAccessFile) {
    std::string fullName;
    GetFullName(fullName);
    code = krSetThreadError(krErrTableDoesNotExist, std::string(krStandardTextPlaceholder) +
                                                        " Error opening files for root table \"" +
                                                        fullName + "\"");
  }
  // A failed opening leaves no half-open table behind. The code of CloseFiles is ignored, so the
  // caller sees why the opening failed.
  if (code != 0) CloseFiles();
  return code;
}

// Goes from the users to what they use: stream engine, nested tables, engines, block accesses and
// the files at the end. It may be called on a table without files, as CreateFiles and OpenFiles do
// at their start.
int32_t TkrServerRootTable::CloseFiles() {
  int32_t result = 0;
  const int32_t code = Guard([&] {
    StreamEngine.reset();
    FreeNestedTables();
    FreeEngines();
    FreeBlockAccesses();
    TkrBufferManager* bufferManager = Folder->Engine->FolderBufferManager();
    // Counts down to 0 without letting the unsigned index wrap inside the loop, so the main file
    // is closed last.
    for (size_t i = Files.size(); i-- > 0;) {
      if (!Files[i]) continue;
      try {
        if (Files[i]->IsOpen()) Files[i]->Close();
        bufferManager->ReleaseFileBlocks(*Files[i]);
      } catch (...) {
        // An error with one file does not keep the others from being closed; the last such error
        // is the one returned.
        result = HandleCurrentException();
      }
      Files[i].reset();
    }
    Files.clear();
    MainFile = nullptr;
  });
  return code != 0 ? code : result;
}

void TkrServerRootTable::DeleteFiles() {
  const TkrFilesDescriptor* files = Dictionary->FilesDescriptor();
  // The main file goes first. Companions left over without it are what InstallNewFiles recognises
  // as belonging to no table and replaces.
  os::DeleteFile(FilePath(TableName, Folder->TableExtension()));
  for (int32_t i = 1; i < files->FileCount(); ++i)
    os::DeleteFile(FilePath(TableName, files->File(i)->Extension()));
}

int32_t TkrServerRootTable::VerifyPasswords(const rtl::TStringList* passwords) {
  return Guard([&]() -> int32_t {
    // A table that is not open or not encrypted accepts any passwords, none included.
    if (!MainFile || !MainFile->EncryptionEngine) return 0;
    return MainFile->EncryptionEngine->VerifyPassword(passwords);
  });
}

void TkrServerRootTable::GetPassword(std::string& password) {
  password.clear();
  if (MainFile && MainFile->EncryptionEngine) MainFile->EncryptionEngine->UsedPassword(password);
}

// The root has one access for each file, so going through them covers the whole table. Nested
// tables live in the same files and need no change of their own.
int32_t TkrServerRootTable::ChangeFilePasswords(TkrBaseTransaction* transaction,
                                                std::string_view newPassword) {
  return Guard([&] {
    for (const rtl::Owned<TkrBlockAccess>& access : BlockAccesses)
      access->ChangePassword(transaction, newPassword);
  });
}

uint64_t TkrServerRootTable::GetHeaderTransactionNumber(TkrBaseTransaction* transaction) {
  // Keeps the number from being read while an exclusive commit holds the portal for writing.
  // Without open files the answer is 0.
  TkrPortalReadGuard guard(Portal);
  return BlockAccesses.empty() ? 0 : BlockAccesses[0]->HeaderTransactionNumber(transaction);
}

// expectedUsers is the use count at which the table still passes as free, so a caller with one use
// of its own passes 1. The answer is true only if no link, snapshot, further use or cursor keeps
// the table.
bool TkrServerRootTable::CanBeFreed(bool force, bool askCursors, int32_t expectedUsers) {
  const int32_t users = UseCount.load();
  bool hasCursors;
  {
    TkrPadlockGuard guard(CursorPadlock);
    hasCursors = FirstCursor != nullptr;
  }
  // Whether links or snapshots keep the table.
  const auto held = [this] {
    TkrPadlockGuard guard(LinkPadlock);
    return PendingUpgradeLink || FirstWaiting || FirstGranted || FirstSnapshot ||
           BlockSnapshotCount.load() > 0;
  };
  // Nobody else can reach a temporary table whose cursor is gone, so the granted links left over
  // are freed here; otherwise held() below would keep the table.
  if (StorageKind == krStorageTemporary && !hasCursors && users == expectedUsers) {
    // Only the transaction that used the table of a cursor that is gone still links it.
    TkrPadlockGuard guard(LinkPadlock);
    RTL_ASSERT(kUnit, !PendingUpgradeLink && !FirstWaiting && !FirstSnapshot);
    RTL_ASSERT(kUnit, BlockSnapshotCount.load() == 0);
    while (FirstGranted) FirstGranted->Free();
  }
  if (held() || users != expectedUsers) return false;
  // The content of these tables exists in memory only, so they are given up only when forced.
  if (!force && (StorageKind == krStorageFolderMemory || StorageKind == krStorageDatabaseMemory))
    return false;
  if (!RequestCursorsClose(force, askCursors, expectedUsers)) return false;
  // Another session may have taken the table meanwhile (a link, a use): then it stays.
  return !held() && UseCount.load() == expectedUsers;
}

// ---- Links ----------------------------------------------------------------------------

void TkrServerRootTable::AssertLinkPadlock() const {
  RTL_ASSERT(kUnit, LinkPadlock.LockedByCurrentThread());
}

// Answers 0 when the link can be granted, 1 when it must wait and 2 when it must fail. An
// explanation from an earlier attempt is cleared first, so the reason belongs to this one.
int32_t TkrServerRootTable::CheckLinkConflict(TkrServerTransactionLevelTableLink* link) {
  AssertLinkPadlock();
  if (link->Reason) link->Reason->Clear();
  if (!FirstGranted) return 0;
  rtl::TObject* own = link->Transaction()->SessionOwner;
  if (link->Exclusive) {
    // An upgrade does not conflict with the shared link it converts, provided that this is the
    // only one granted.
    if (FirstGranted == LastGranted && FirstGranted == link->ConvertFrom) return 0;
    if (!own) return 1;
    TkrServerTransactionLevelTableLink* other = nullptr;
    // One link of the own session decides for failure, even when links of other sessions come
    // before it. Without one, other ends as the last foreign link, which explains the wait; it
    // cannot be null, since a list holding nothing but ConvertFrom was answered above.
    for (auto* granted = FirstGranted; granted; granted = granted->TableNext) {
      if (granted == link->ConvertFrom) continue;
      if (granted->Transaction()->SessionOwner == own) {
        TkrServerTransactionLevelTableLink::FillFailureReason(this, link, granted);
        return 2;
      }
      other = granted;
    }
    TkrServerTransactionLevelTableLink::FillFailureReason(this, link, other);
    return 1;
  }
  // An exclusive link is granted only when it stands alone, so the first granted link tells for
  // the whole list.
  if (!FirstGranted->Exclusive) return 0;
  TkrServerTransactionLevelTableLink::FillFailureReason(this, link, FirstGranted);
  // Waiting for another transaction of the own session would only wait for itself.
  return own && FirstGranted->Transaction()->SessionOwner == own ? 2 : 1;
}

void TkrServerRootTable::GrantLink(TkrServerTransactionLevelTableLink* link) {
  AssertLinkPadlock();
  link->RemoveFromTable();
  // Read before State is overwritten, because it decides the next step: an upgrade turns its
  // existing granted link into an exclusive one, and any other link joins the granted list.
  const bool upgrade = link->State == tlsPendingUpgrade;
  link->State = tlsGranted;
  link->Reason = nullptr;
  if (upgrade)
    link->CompleteConversion();
  else
    link->AddToTable();
  // Set last, since the waiting thread may look at the link's state as soon as it wakes.
  if (link->Event) link->Event->SetEvent();
}

void TkrServerRootTable::FailLink(TkrServerTransactionLevelTableLink* link) {
  AssertLinkPadlock();
  link->RemoveFromTable();
  // Unlike in GrantLink the Reason stays, so that the waiting side can tell which link was in the
  // way.
  link->State = tlsFailed;
  if (link->Event) link->Event->SetEvent();
}

// True means that the link is settled, granted or failed, and no longer waits; the caller reads
// State to learn which. False leaves it where it is.
bool TkrServerRootTable::TryGrantLink(TkrServerTransactionLevelTableLink* link) {
  switch (CheckLinkConflict(link)) {
    case 0:
      GrantLink(link);
      return true;
    case 2:
      FailLink(link);
      return true;
    default:
      return false;
  }
}

void TkrServerRootTable::WakeWaitingLinks() {
  AssertLinkPadlock();
  // A pending upgrade comes before the waiting links, which are not looked at while there is one.
  if (PendingUpgradeLink) {
    TryGrantLink(PendingUpgradeLink);
    return;
  }
  // Serves the links in list order and stops at the first that must wait, so later ones cannot
  // overtake it. With a shared, an exclusive and a shared link waiting, the first is granted, the
  // second then waits for it, and the third is not tried. Settled links leave the list, which
  // moves FirstWaiting on.
  while (FirstWaiting && TryGrantLink(FirstWaiting)) {
  }
}

// The first of three steps, to be followed by EndExclusiveCommit and ReleaseCommitPadlock. The
// padlock keeps other commits out, and the portal then keeps readers out.
void TkrServerRootTable::BeginExclusiveCommit() {
  CommitPadlock.Lock();
  Portal.BeginWrite();
}

void TkrServerRootTable::EndExclusiveCommit(TkrBaseTransaction* transaction) {
  // The locks go before the portal opens, so that the readers let in next do not meet locks of a
  // transaction that is over.
  LocksTransactionDone(transaction);
  Portal.EndWrite();
}

// A step of its own: readers are let in again by EndExclusiveCommit, while the next commit has to
// wait until this call.
void TkrServerRootTable::ReleaseCommitPadlock() {
  CommitPadlock.Unlock();
}

}  // namespace kr
