// The server's root tables: their files, dictionary and transaction-level links.
#include "engine/server/krsrServerTable.h"

#include <algorithm>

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
// The identity of a root table in the names of unnamed tables: a number, never an address.
std::atomic<uint64_t> gRootTableIdentity{0};

std::string UnnamedTableName() {
  const uint64_t identity = gRootTableIdentity.fetch_add(1) + 1;
  const uint32_t number = gUnnamedTableCount.fetch_add(1) + 1;
  return " UnnamedTable_" + rtl::UIntToStr(identity) + "_" + rtl::UIntToStr(number);
}

TkrHeaderSignature SignatureOf(const std::string& text) {
  uint8_t bytes[4] = {};
  std::copy_n(text.begin(), std::min<size_t>(text.size(), 4), bytes);
  return rtl::GetU32(bytes);
}

}  // namespace

// ---- TkrServerBaseTable ----------------------------------------------------------------

TkrServerBaseTable::TkrServerBaseTable(TkrExtendableServerObject* parent,
                                       TkrBaseTableDescriptor* descriptor, std::string_view name)
    : TkrLockedOptionsExtendableServerObject(parent),
      Name(name),
      LockContainer(rtl::MakeOwned<TkrTableLockContainer>()),
      Descriptor(descriptor) {
  if (auto* table = dynamic_cast<TkrServerBaseTable*>(parent)) {
    ParentTable = table;
    RootTable = table->RootTable;
  }
}

void TkrServerBaseTable::AfterConstruction() {
  TkrLockedOptionsExtendableServerObject::AfterConstruction();
  RootTable->Folder->Engine->TableCount().fetch_add(1);
  constructed_ = true;
}

void TkrServerBaseTable::BeforeDestruction() {
  RTL_ASSERT(kUnit, UseCount.load() == 0);
  if (constructed_) RootTable->Folder->Engine->TableCount().fetch_sub(1);
  constructed_ = false;
  TkrLockedOptionsExtendableServerObject::BeforeDestruction();
}

void TkrServerBaseTable::GetFullName(std::string& name) const {
  if (!ParentTable) {
    name = Name;
    return;
  }
  ParentTable->GetFullName(name);
  name += ":" + Name;
}

void TkrServerBaseTable::LocksTransactionDone(TkrBaseTransaction* transaction) {
  LockContainer->ReleaseTransaction(transaction);
}

// ---- TkrServerRootTable ----------------------------------------------------------------

TkrServerRootTable::TkrServerRootTable(TkrServerFolder* folder, std::string_view name,
                                       uint8_t accessMode, uint8_t shareMode, uint8_t storageKind)
    : TkrServerBaseTable(folder, nullptr, name),
      Folder(folder),
      StorageKind(storageKind),
      TableName(name.empty() ? UnnamedTableName() : std::string(name)),
      AccessMode(accessMode),
      ShareMode(shareMode),
      Dictionary(rtl::MakeOwned<TkrServerDataDict>()) {
  RootTable = this;
  Name = TableName;
  Descriptor = Dictionary.get();
  TkrPadlockGuard guard(Folder->TablePadlock);
  Folder->OpenTables.AddObject(TableName, this);
}

void TkrServerRootTable::BeforeDestruction() {
  {
    TkrPadlockGuard guard(Folder->TablePadlock);
    const int index = Folder->OpenTables.IndexOfObject(this);
    if (index >= 0) Folder->OpenTables.Delete(index);
  }
  TkrServerBaseTable::BeforeDestruction();
  CloseFiles();
}

TkrBaseServerEngine* TkrServerRootTable::GetServerEngine() const {
  return Folder->GetServerEngine();
}

std::string TkrServerRootTable::FilePath(std::string_view baseName,
                                         std::string_view extension) const {
  return krPathJoin(Folder->Path, krFileNameWithExt(baseName, extension));
}

std::string TkrServerRootTable::NewFilePath(const std::string& finalPath) {
  return krFileNameWithExt(finalPath, krNewTableFileExtension);
}

void TkrServerRootTable::SetFileSettings(TkrBaseFile& file, uint8_t fileFlags,
                                         const TkrFileDescriptor* descriptor) {
  file.BlockSnapshotCount = &BlockSnapshotCount;
  file.Flags = fileFlags;
  file.EncryptionLevel = EncryptionLevel;
  file.EncryptionEngineName = Dictionary->EncryptionEngineName();
  if (const TkrBaseStreamDescriptor* stream = Dictionary->StreamDescriptor())
    file.StreamEngineName = stream->StreamEngineName();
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
  if (StorageKind == krStorageFiles) path = NewFilePath(path);
  TkrBufferManager* bufferManager = Folder->Engine->FolderBufferManager();
  rtl::Owned<TkrBaseFile> file = TkrBaseFile::CreateForPath(path, true, bufferManager);
  SetFileSettings(*file, fileFlags, descriptor);
  try {
    file->Open(AccessMode, ShareMode, true, true);
    if (file->AccessMode == 0) AccessMode = 0;
    file->BlockSizeCode = descriptor->BlockSize();
    file->EngineVersion = kTargetTableVersion;
    file->SetHeaderFormatSignature(transaction, passwords,
                                   SignatureOf(Dictionary->HeaderFormatSignature()));
  } catch (...) {
    bufferManager->ReleaseFileBlocks(*file);
    if (file->IsOpen()) file->Close();
    throw;
  }
  Files[index] = std::move(file);
  if (index == 0) MainFile = Files[0].get();
}

void TkrServerRootTable::CreateBlockAccesses() {
  // The accesses made before stay: the stream engine works on the first one.
  std::string fullName;
  GetFullName(fullName);
  for (size_t i = BlockAccesses.size(); i < Files.size(); ++i)
    BlockAccesses.push_back(rtl::MakeOwned<TkrBlockAccess>(Files[i].get(), 0, fullName, nullptr));
}

int32_t TkrServerRootTable::CreateFiles(TkrBaseTransaction* transaction,
                                        const rtl::TStringList* passwords, uint8_t encryptionLevel,
                                        const TkrDataDictionary& dictionary, uint8_t fileFlags) {
  if (const int32_t code = CloseFiles()) return code;
  const int32_t code = Guard([&] {
    EncryptionLevel = encryptionLevel;
    Dictionary->MakeWritable();
    Dictionary->Assign(&dictionary);
    if (passwords && passwords->Count() > 0 && Dictionary->EncryptionEngineName().empty())
      Dictionary->SetEncryptionEngineName(kPasswordEncryptionEngine);
    Dictionary->Validate(true);
    Files.clear();
    Files.resize(static_cast<size_t>(Dictionary->FilesDescriptor()->FileCount()));
    for (size_t i = 0; i < Files.size(); ++i) CreateFile(i, passwords, transaction, fileFlags);
    CreateBlockAccesses();
    StreamEngine =
        TkrBaseStreamEngine::CreateForDictionary(*Dictionary, BlockAccesses[0].get(), transaction);
    Dictionary->SaveToStreamEngine(*StreamEngine, transaction);
    Descriptor = Dictionary.get();
  });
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

void TkrServerRootTable::TakeNameOnDisk(const std::string& fileName) {
  const std::string onDisk = os::ChangeFileExt(os::ExtractFileName(fileName), "");
  if (onDisk == TableName || !os::SameFileName(onDisk, TableName)) return;
  TkrPadlockGuard guard(Folder->TablePadlock);
  const int index = Folder->OpenTables.IndexOfObject(this);
  if (index >= 0) Folder->OpenTables.Delete(index);
  if (os::SameFileName(Name, onDisk)) {
    Name = onDisk;
    Dictionary->SetTableName(onDisk);
  }
  TableName = onDisk;
  Folder->OpenTables.AddObject(TableName, this);
}

int32_t TkrServerRootTable::OpenFiles(TkrBaseTransaction* transaction,
                                      const rtl::TStringList* passwords, uint8_t encryptionLevel,
                                      uint8_t fileFlags) {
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
    MainFile->Open(AccessMode, ShareMode, EncryptionLevel == 1, false);
    if (MainFile->AccessMode == 0) AccessMode = 0;
    NotifyExtenders(eaTableFileOpened, false, {static_cast<rtl::TObject*>(MainFile)});
    TakeNameOnDisk(MainFile->FileName);
    {
      TkrBlockGuard header;
      header.Data = bufferManager->AccessHeaderBlock(*MainFile, transaction, passwords, false,
                                                     header.Releaser);
    }
    CreateBlockAccesses();
    StreamEngine =
        TkrBaseStreamEngine::CreateForDescriptor(nullptr, BlockAccesses[0].get(), transaction);
    Dictionary->MakeWritable();
    Dictionary->LoadFromStreamEngine(*StreamEngine, transaction);
    TkrBaseStreamEngine::ApplyDictionary(*StreamEngine, *Dictionary);
    const TkrFilesDescriptor* descriptors = Dictionary->FilesDescriptor();
    SetFileSettings(*MainFile, fileFlags, descriptors->File(0));
    for (int32_t i = 1; i < descriptors->FileCount(); ++i) {
      rtl::Owned<TkrBaseFile> file = TkrBaseFile::CreateForPath(
          FilePath(TableName, descriptors->File(i)->Extension()), true, bufferManager);
      SetFileSettings(*file, fileFlags, descriptors->File(i));
      Files.push_back(std::move(file));
    }
    for (size_t i = 1; i < Files.size(); ++i) {
      TkrBaseFile& file = *Files[i];
      file.Open(MainFile->AccessMode, MainFile->ShareMode, MainFile->WriteThrough, false);
      NotifyExtenders(eaTableFileOpened, false, {static_cast<rtl::TObject*>(&file)});
      TkrBlockGuard header;
      header.Data =
          bufferManager->AccessHeaderBlock(file, transaction, passwords, false, header.Releaser);
    }
    CreateBlockAccesses();
    Descriptor = Dictionary.get();
    NotifyExtenders(eaTableFilesOpened, false, {});
  });
  if (code == krErrCannotAccessFile) {
    std::string fullName;
    GetFullName(fullName);
    code = krSetThreadError(krErrTableDoesNotExist, std::string(krStandardTextPlaceholder) +
                                                        " Error opening files for root table \"" +
                                                        fullName + "\"");
  }
  if (code != 0) CloseFiles();
  return code;
}

int32_t TkrServerRootTable::CloseFiles() {
  int32_t result = 0;
  const int32_t code = Guard([&] {
    StreamEngine.reset();
    BlockAccesses.clear();
    TkrBufferManager* bufferManager = Folder->Engine->FolderBufferManager();
    for (size_t i = Files.size(); i-- > 0;) {
      if (!Files[i]) continue;
      try {
        if (Files[i]->IsOpen()) Files[i]->Close();
        bufferManager->ReleaseFileBlocks(*Files[i]);
      } catch (...) {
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
  os::DeleteFile(FilePath(TableName, Folder->TableExtension()));
  for (int32_t i = 1; i < files->FileCount(); ++i)
    os::DeleteFile(FilePath(TableName, files->File(i)->Extension()));
}

int32_t TkrServerRootTable::VerifyPasswords(const rtl::TStringList* passwords) {
  return Guard([&]() -> int32_t {
    if (!MainFile || !MainFile->EncryptionEngine) return 0;
    return MainFile->EncryptionEngine->VerifyPassword(passwords);
  });
}

void TkrServerRootTable::GetPassword(std::string& password) {
  password.clear();
  if (MainFile && MainFile->EncryptionEngine) MainFile->EncryptionEngine->UsedPassword(password);
}

uint64_t TkrServerRootTable::GetHeaderTransactionNumber(TkrBaseTransaction* transaction) {
  TkrPortalReadGuard guard(Portal);
  return BlockAccesses.empty() ? 0 : BlockAccesses[0]->HeaderTransactionNumber(transaction);
}

bool TkrServerRootTable::CanBeFreed(bool force, bool askCursors, int32_t expectedUsers) {
  const int32_t users = UseCount.load();
  {
    TkrPadlockGuard guard(LinkPadlock);
    if (StorageKind == krStorageTemporary && users == expectedUsers) {
      RTL_ASSERT(kUnit, !PendingUpgradeLink && !FirstWaiting && !FirstSnapshot);
      RTL_ASSERT(kUnit, BlockSnapshotCount.load() == 0);
      while (FirstGranted) FirstGranted->Free();
    }
    if (PendingUpgradeLink || FirstWaiting || FirstGranted || FirstSnapshot) return false;
  }
  if (BlockSnapshotCount.load() > 0 || users != expectedUsers) return false;
  if (!force && (StorageKind == krStorageFolderMemory || StorageKind == krStorageDatabaseMemory))
    return false;
  return RequestCursorsClose(force, askCursors, expectedUsers);
}

// ---- Links ----------------------------------------------------------------------------

void TkrServerRootTable::AssertLinkPadlock() const {
  RTL_ASSERT(kUnit, LinkPadlock.LockedByCurrentThread());
}

int32_t TkrServerRootTable::CheckLinkConflict(TkrServerTransactionLevelTableLink* link) {
  AssertLinkPadlock();
  if (link->Reason) link->Reason->Clear();
  if (!FirstGranted) return 0;
  rtl::TObject* own = link->Transaction()->SessionOwner;
  if (link->Exclusive) {
    if (FirstGranted == LastGranted && FirstGranted == link->ConvertFrom) return 0;
    if (!own) return 1;
    TkrServerTransactionLevelTableLink* other = nullptr;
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
  if (!FirstGranted->Exclusive) return 0;
  TkrServerTransactionLevelTableLink::FillFailureReason(this, link, FirstGranted);
  // Waiting for another transaction of the own session would only wait for itself.
  return own && FirstGranted->Transaction()->SessionOwner == own ? 2 : 1;
}

void TkrServerRootTable::GrantLink(TkrServerTransactionLevelTableLink* link) {
  AssertLinkPadlock();
  link->RemoveFromTable();
  const bool upgrade = link->State == tlsPendingUpgrade;
  link->State = tlsGranted;
  link->Reason = nullptr;
  if (upgrade)
    link->CompleteConversion();
  else
    link->AddToTable();
  if (link->Event) link->Event->SetEvent();
}

void TkrServerRootTable::FailLink(TkrServerTransactionLevelTableLink* link) {
  AssertLinkPadlock();
  link->RemoveFromTable();
  link->State = tlsFailed;
  if (link->Event) link->Event->SetEvent();
}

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
  if (PendingUpgradeLink) {
    TryGrantLink(PendingUpgradeLink);
    return;
  }
  while (FirstWaiting && TryGrantLink(FirstWaiting)) {
  }
}

void TkrServerRootTable::BeginExclusiveCommit() {
  CommitPadlock.Lock();
  Portal.BeginWrite();
}

void TkrServerRootTable::EndExclusiveCommit(TkrBaseTransaction* transaction) {
  LocksTransactionDone(transaction);
  Portal.EndWrite();
}

void TkrServerRootTable::ReleaseCommitPadlock() {
  CommitPadlock.Unlock();
}

}  // namespace kr
