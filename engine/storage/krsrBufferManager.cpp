#include "engine/storage/krsrBufferManager.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

#include "engine/dictionary/krsdDataDictionary.h"
#include "engine/foundation/krllComponents.h"
#include "platform/os/Files.h"
#include "platform/os/Paths.h"
#include "platform/os/Threads.h"
#include "platform/rtl/Registry.h"
#include "platform/rtl/SysUtils.h"
#include "platform/vendor/krllPools.h"

namespace kr {

namespace {

constexpr int32_t kErrBlockCheck = 8962;
constexpr int32_t kErrNoHeaderFormats = 15414;
constexpr int32_t kErrNewerVersion = 15415;
constexpr int32_t kErrNotKarviFile = 9992;
constexpr int32_t kErrUnknownHeaderFormat = 15504;
constexpr int32_t kErrFileWrite = 9218;
constexpr int32_t kErrNotSupported = 12289;

uint32_t ReadDWord(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

// ---- Header formats by signature ----

struct TFormatEntry {
  TkrHeaderSignature signature;
  TkrFileHeaderAccessFactoryClass factoryClass;
};

struct TFormats {
  std::mutex lock;
  std::vector<TFormatEntry> entries;  // sorted by the signature's text
};

TFormats& Formats() {
  static TFormats formats;
  return formats;
}

// The class of the signature; found is false when none is registered, empty when the
// registry holds no format at all.
TkrFileHeaderAccessFactoryClass FindFormat(TkrHeaderSignature signature, bool& empty) {
  TFormats& f = Formats();
  std::lock_guard<std::mutex> lock(f.lock);
  empty = f.entries.empty();
  for (const TFormatEntry& e : f.entries)
    if (e.signature == signature) return e.factoryClass;
  return nullptr;
}

// A pooled buffer per thread for block images.
uint8_t* BlockBuffer() {
  thread_local std::vector<uint8_t> buffer(krMaxBlockSize);
  return buffer.data();
}

}  // namespace

std::string krHeaderSignatureText(TkrHeaderSignature signature) {
  std::string text(4, '\0');
  for (int i = 0; i < 4; ++i)
    text[static_cast<size_t>(i)] = static_cast<char>(signature >> (8 * i));
  return text;
}

TkrHeaderSignature krReadHeaderSignature(const uint8_t* block) {
  return ReadDWord(block);
}

// ---- TkrBaseFileHeaderAccessFactory ------------------------------------------------------

void TkrBaseFileHeaderAccessFactory::VerifyBlockOwner(const uint8_t* block, uint32_t blockNumber,
                                                      int32_t ownerID) {
  const uint32_t found = ReadDWord(block + 4);
  if (found == blockNumber || (found == 0 && ownerID == 0)) return;
  throw EkrFileHeaderAccessException(
      kErrBlockCheck, "Block %d is identified as block %d in the block header in file \"%s\"",
      {blockNumber, found, File->FileName});
}

void TkrBaseFileHeaderAccessFactory::VerifyBlock(const uint8_t* block, uint32_t blockNumber) {
  const uint32_t found = ReadDWord(block + 4);
  if (found == blockNumber) return;
  throw EkrFileHeaderAccessException(
      kErrBlockCheck, "Block %d is identified as block %d in the block header in file \"%s\"",
      {blockNumber, found, File->FileName});
}

uint32_t TkrBaseFileHeaderAccessFactory::HeaderBlockCount(const uint8_t* header) {
  return ReadDWord(header + 32);
}

TkrBaseFileHeaderAccess* TkrBaseFileHeaderAccessFactory::CreateHeaderAccess(
    TkrBaseTransaction* transaction, bool forWrite, TkrBlockAccess* blockAccess) {
  const TkrFileHeaderAccessClass cls =
      static_cast<TkrFileHeaderAccessFactoryClass>(ClassType())->HeaderAccessClass();
  if (!cls)
    rtl::AssertFailed("krsrBufferManager", "the header format has no header access", __LINE__);
  return cls->Create(transaction, forWrite, blockAccess);
}

rtl::Owned<TkrBaseFileHeaderAccessFactory> TkrBaseFileHeaderAccessFactory::CreateForSignature(
    TkrHeaderSignature signature, uint8_t* header, TkrBaseFile& file) {
  // The factory is told 0 for an existing file; the class is found by the stored bytes.
  const TkrHeaderSignature lookup = signature != 0 ? signature : ReadDWord(header);
  bool empty = false;
  const TkrFileHeaderAccessFactoryClass cls = FindFormat(lookup, empty);
  if (empty) throw EkrFileHeaderAccessException(kErrNoHeaderFormats);
  if (!cls)
    throw EkrFileHeaderAccessException(
        kErrNotKarviFile, "\"%s\" is not a KarviDB formatted file, or its file header is corrupt",
        {file.FileName});
  return cls->Create(signature, file, header);
}

uint32_t TkrBaseFileHeaderAccessFactory::TrailerSizeForSignature(TkrHeaderSignature signature) {
  bool empty = false;
  const TkrFileHeaderAccessFactoryClass cls = FindFormat(signature, empty);
  if (empty) throw EkrFileHeaderAccessException(kErrNoHeaderFormats);
  if (!cls) throw EkrFileHeaderAccessException(kErrUnknownHeaderFormat);
  return cls->BlockTrailerSize();
}

void TkrBaseFileHeaderAccessFactory::ValidateDictionary(const TkrDataDictionary& dictionary,
                                                        uint8_t level) {
  const std::string& text = dictionary.HeaderFormatSignature();
  const bool fourBytes = text.size() == 4;
  bool empty = false;
  TkrFileHeaderAccessFactoryClass cls =
      FindFormat(fourBytes ? ReadDWord(reinterpret_cast<const uint8_t*>(text.data())) : 0, empty);
  if (!fourBytes) cls = nullptr;
  if (empty) throw EkrFileHeaderAccessException(kErrNoHeaderFormats);
  if (!cls) throw EkrFileHeaderAccessException(kErrUnknownHeaderFormat);
  TkrBaseEncryptionEngine::KeyAreaSizeByName(dictionary.EncryptionEngineName(), level);
  cls->CheckCreate(dictionary, false);
}

void krRegisterHeaderAccessFactory(TkrFileHeaderAccessFactoryClass factoryClass,
                                   TkrHeaderSignature signature) {
  TFormats& f = Formats();
  std::lock_guard<std::mutex> lock(f.lock);
  const std::string text = krHeaderSignatureText(signature);
  auto at = std::lower_bound(f.entries.begin(), f.entries.end(), text,
                             [](const TFormatEntry& e, const std::string& t) {
                               return krHeaderSignatureText(e.signature) < t;
                             });
  if (at != f.entries.end() && at->signature == signature) rtl::RaiseDuplicateName();
  f.entries.insert(at, TFormatEntry{signature, factoryClass});
}

void krUnregisterHeaderAccessFactory(TkrFileHeaderAccessFactoryClass factoryClass) {
  TFormats& f = Formats();
  std::lock_guard<std::mutex> lock(f.lock);
  std::erase_if(f.entries, [&](const TFormatEntry& e) { return e.factoryClass == factoryClass; });
}

// ---- TkrBaseFile -----------------------------------------------------------------------------

std::atomic<TkrFileClass> TkrBaseFile::DefaultFileInfoClass{nullptr};
std::atomic<TkrFileClass> TkrBaseFile::TableFileInfoClass{nullptr};

TkrBaseFile::~TkrBaseFile() {
  // Freed without Free: the blocks go without asking the (already destroyed) file class.
  if (BufferManager && (FirstCachedBlock || FirstSnapShotLink || OwningTransaction)) {
    try {
      BufferManager->DropFileBlocks(*this, false);
    } catch (...) {
    }
  }
}

void TkrBaseFile::BeforeDestruction() {
  if (BufferManager && (FirstCachedBlock || FirstSnapShotLink || OwningTransaction))
    BufferManager->ReleaseFileBlocks(*this);
  TkrObject::BeforeDestruction();
}

rtl::Owned<TkrBaseFile> TkrBaseFile::CreateForPath(std::string_view path, bool isTable,
                                                   TkrBufferManager* bufferManager) {
  TkrFileClass cls = isTable ? TableFileInfoClass.load() : nullptr;
  if (!cls) cls = DefaultFileInfoClass.load();
  if (!cls)
    rtl::AssertFailed(
        "krsrBufferManager",
        isTable ? "TableFileInfoClass not defined" : "DefaultFileInfoClass not defined", __LINE__);
  rtl::Owned<TkrBaseFile> file = cls->Create();
  const std::string expanded = os::ExpandFileName(rtl::Trim(path));
  file->FileName = expanded;
  file->Folder = os::ExtractFilePath(expanded);
  file->BufferManager = bufferManager;
  return file;
}

void TkrBaseFile::ExpandPath(std::string_view name, std::string& path) {
  const std::string trimmed = rtl::Trim(name);
  if (os::IsAbsolutePath(trimmed)) {
    path = trimmed;
    return;
  }
  std::string folder = os::ExpandFileName(Folder.empty() ? std::string(".") : Folder);
  if (os::DirectoryExists(folder)) folder = os::ResolveFileNameCase(folder);
  path = os::PathJoin(os::IncludeTrailingPathDelimiter(folder), trimmed);
}

uint64_t TkrBaseFile::GetSizeDirect() {
  rtl::AssertFailed("krsrBufferManager", "GetSizeDirect is abstract", __LINE__);
}

uint64_t TkrBaseFile::MaxFileSize() {
  return krMaxFileSizeForPath(FileName);
}

void TkrBaseFile::ReadBlockData(uint32_t size, void* buffer, uint64_t position) {
  ReadExactAt(size, buffer, position);
  if (EncryptionEngine && position != 0)
    EncryptionEngine->DecryptBlock(static_cast<uint8_t*>(buffer), size);
}

void TkrBaseFile::WriteBlockData(uint32_t size, const void* data, uint64_t position) {
  if (EncryptionEngine && position != 0) {
    RTL_ASSERT("krsrBufferManager", size <= krMaxBlockSize);
    uint8_t* image = BlockBuffer();
    EncryptionEngine->EncryptBlock(static_cast<const uint8_t*>(data), image, size, position);
    WriteExactAt(size, image, position);
  } else {
    WriteExactAt(size, data, position);
  }
}

uint32_t TkrBaseFile::PhysicalBlockCount() {
  const uint64_t blocks = GetSizeDirect() >> BlockShift();
  return blocks > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(blocks);
}

int32_t TkrBaseFile::ScanBlocks(void* context, TkrScanBlocksCallback callback, void* data) {
  const uint32_t count = PhysicalBlockCount();
  const uint32_t size = BlockSize();
  std::vector<uint8_t> buffer(size);
  int32_t result = 0;
  for (uint32_t n = 0; n < count; ++n) {
    const uint8_t* block = buffer.data();
    try {
      ReadBlockData(size, buffer.data(), uint64_t{n} << BlockShift());
    } catch (const rtl::Exception&) {
      block = nullptr;
    }
    if (callback) {
      result = callback(data, context, n, block);
      if (result == 1) break;
    }
  }
  return result;
}

void TkrBaseFile::OpenHeader(const rtl::TStringList* passwords) {
  std::vector<uint8_t> header(krMaxBlockSize);
  ReadExactAt(4096, header.data(), 0);
  HeaderFormatSignature = ReadDWord(header.data());
  rtl::Owned<TkrBaseFileHeaderAccessFactory> factory =
      TkrBaseFileHeaderAccessFactory::CreateForSignature(0, header.data(), *this);
  if (BlockSizeCode > krMaxFileBlockSizeCode)
    throw EkrBaseFileException(
        kErrNotKarviFile, "\"%s\" is not a KarviDB formatted file, or its file header is corrupt",
        {FileName});
  if (BlockSizeCode != 0) ReadExactAt(BlockSize(), header.data(), 0);
  if (EngineVersion > krEngineVersion)
    throw EkrBaseFileException(kErrNewerVersion,
                               "Table \"%s\" was created with version %5.4f of KarviDB, which is "
                               "newer than this server's version (%5.4f).",
                               {FileName, EngineVersion / 10000.0, krEngineVersion / 10000.0});
  const uint64_t blocks = MaxFileSize() >> BlockShift();
  MaxBlockCount = blocks > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(blocks);
  if (!EncryptionEngineName.empty())
    EncryptionEngine = TkrBaseEncryptionEngine::CreateByName(
        EncryptionEngineName, passwords, factory->KeyArea(header.data()), false, EncryptionLevel);
  else
    EncryptionEngine.reset();
  HeaderFactory = std::move(factory);
}

uint64_t krMaxFileSizeForPath(std::string_view path) {
  return os::GetMaxFileSize(path);
}

// ---- Block cache: helpers ---------------------------------------------------------------------

std::atomic<const TkrLargeMemoryAllocator*> gkrLargeMemoryAllocator{nullptr};

namespace {

constexpr uint32_t kFrequentThreshold = 0xFFFFFFFFu;
constexpr const char* kUnit = "krsrBufferManager";

uint64_t ReadQWord(const uint8_t* p) {
  return static_cast<uint64_t>(ReadDWord(p)) | static_cast<uint64_t>(ReadDWord(p + 4)) << 32;
}

void WriteQWord(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// What an empty version reads as; never written to.
alignas(4096) const uint8_t kZeroBlock[krMaxBlockSize] = {};

uint8_t* ZeroBlock() {
  return const_cast<uint8_t*>(kZeroBlock);
}

int64_t UnitsOf(uint8_t sizeCode) {
  return int64_t{1} << sizeCode;
}

uint32_t SaturatedIncrement(uint32_t v) {
  return v == 0xFFFFFFFFu ? v : v + 1;
}

// The pool of block table nodes.
TkrFixedMemoryPool& NodePool() {
  return krMemoryPool(sizeof(TkrBlockTableNode));
}

// Intrusive lists through the links of one memory state.
void ListPushFront(TkrBufferManager::TList& list, TkrBlockObject* v, int s) {
  v->Links[s].ListPrior = nullptr;
  v->Links[s].ListNext = list.MostRecent;
  if (list.MostRecent)
    list.MostRecent->Links[s].ListPrior = v;
  else
    list.LeastRecent = v;
  list.MostRecent = v;
}

void ListRemove(TkrBufferManager::TList& list, TkrBlockObject* v, int s) {
  TkrBlockObject::TLinks& l = v->Links[s];
  if (l.ListPrior)
    l.ListPrior->Links[s].ListNext = l.ListNext;
  else
    list.MostRecent = l.ListNext;
  if (l.ListNext)
    l.ListNext->Links[s].ListPrior = l.ListPrior;
  else
    list.LeastRecent = l.ListPrior;
  l.ListPrior = l.ListNext = nullptr;
}

// Doubly linked lists through named members.
template <class T, T* T::*Next, T* T::*Prior>
void LinkAppend(T*& first, T*& last, T* item) {
  item->*Prior = last;
  item->*Next = nullptr;
  if (last)
    last->*Next = item;
  else
    first = item;
  last = item;
}

template <class T, T* T::*Next, T* T::*Prior>
void LinkRemove(T*& first, T*& last, T* item) {
  if (item->*Prior)
    (item->*Prior)->*Next = item->*Next;
  else
    first = item->*Next;
  if (item->*Next)
    (item->*Next)->*Prior = item->*Prior;
  else
    last = item->*Prior;
  item->*Next = item->*Prior = nullptr;
}

template <class T, T* T::*Next, T* T::*Prior>
void LinkPush(T*& first, T* item) {
  item->*Prior = nullptr;
  item->*Next = first;
  if (first) first->*Prior = item;
  first = item;
}

template <class T, T* T::*Next, T* T::*Prior>
void LinkUnlink(T*& first, T* item) {
  if (item->*Prior)
    (item->*Prior)->*Next = item->*Next;
  else
    first = item->*Next;
  if (item->*Next) (item->*Next)->*Prior = item->*Prior;
  item->*Next = item->*Prior = nullptr;
}

}  // namespace

// ---- TkrCacheBlock ------------------------------------------------------------------------------

TkrCacheBlock::TkrCacheBlock(TkrBaseTempStorage* tempStore, uint8_t sizeCode,
                             TkrBlockObject* validate, const TkrLargeMemoryAllocator* largeMemory)
    : TempStore(tempStore), SizeCode(sizeCode), Validate(validate), largeMemory_(largeMemory) {
  RTL_ASSERT(kUnit, sizeCode <= krMaxFileBlockSizeCode);
  AllocateMemory();
  try {
    Map();
  } catch (...) {
    FreeMemory();
    throw;
  }
  State = krCacheMapped;
}

TkrCacheBlock::~TkrCacheBlock() {
  if (State == krCacheSpilled) {
    if (TempHandle != krNoTempHandle && TempStore) {
      try {
        TempStore->Release(TempHandle, SizeCode);
      } catch (...) {
      }
    }
    return;
  }
  FreeMemory();
}

void TkrCacheBlock::AllocateMemory() {
  if (largeMemory_) {
    MemoryHandle = largeMemory_->Allocate(Size());
    if (MemoryHandle == 0) throw std::bad_alloc();
  }
}

void TkrCacheBlock::Map() {
  if (largeMemory_) {
    Data = largeMemory_->Map(MemoryHandle, Size());
    if (!Data) throw std::bad_alloc();
  } else {
    Data = static_cast<uint8_t*>(std::aligned_alloc(4096, Size()));
    if (!Data) throw std::bad_alloc();
  }
}

void TkrCacheBlock::Unmap() {
  RTL_ASSERT(kUnit, largeMemory_ != nullptr);
  largeMemory_->Unmap(MemoryHandle, Data, Size());
  Data = nullptr;
}

void TkrCacheBlock::FreeMemory() {
  if (largeMemory_) {
    if (Data) largeMemory_->Unmap(MemoryHandle, Data, Size());
    if (MemoryHandle) largeMemory_->Release(MemoryHandle, Size());
    MemoryHandle = 0;
  } else {
    std::free(Data);
  }
  Data = nullptr;
}

void TkrCacheBlock::SetState(uint8_t newState) {
  if (newState == State) return;
  switch (newState) {
    case krCacheMapped:
      if (State == krCacheAllocated) {
        Map();
      } else {
        AllocateMemory();
        try {
          Map();
          TempStore->Retrieve(TempHandle, SizeCode, Data);
        } catch (...) {
          FreeMemory();
          throw;
        }
        TempHandle = krNoTempHandle;
      }
      break;
    case krCacheAllocated:
      RTL_ASSERT(kUnit, largeMemory_ != nullptr);
      if (State == krCacheSpilled) SetState(krCacheMapped);
      Unmap();
      break;
    default:
      if (State == krCacheAllocated) SetState(krCacheMapped);
      TempHandle = TempStore->Store(Data, SizeCode);
      FreeMemory();
      break;
  }
  State = newState;
}

void TkrCacheBlock::CopyFrom(const TkrCacheBlock& source) {
  RTL_ASSERT(kUnit, State == krCacheMapped && source.SizeCode == SizeCode);
  switch (source.State) {
    case krCacheMapped:
      std::memcpy(Data, source.Data, Size());
      break;
    case krCacheAllocated: {
      uint8_t* bytes = source.largeMemory_->Map(source.MemoryHandle, Size());
      if (!bytes) throw std::bad_alloc();
      std::memcpy(Data, bytes, Size());
      source.largeMemory_->Unmap(source.MemoryHandle, bytes, Size());
      break;
    }
    default:
      source.TempStore->Read(source.TempHandle, SizeCode, Data);
      break;
  }
}

// ---- Block versions ---------------------------------------------------------------------------

void TkrBlockObject::EnsureLoaded() {
  RTL_ASSERT(kUnit, CacheBlock != nullptr);
  if (CacheBlock->State != krCacheMapped) CacheBlock->SetState(krCacheMapped);
  BufferManager->Touch(this, true);
}

void TkrReadOnlyBlock::VerifyData(const uint8_t* data) {
  if (File->HeaderFactory) File->HeaderFactory->VerifyBlock(data, BlockNumber);
}

void TkrReadOnlyBlock::EnsureLoaded() {
  BufferManager->LoadCommitted(this);
}

uint8_t* TkrReadOnlyBlock::BeginFileBlockWrite() {
  RTL_ASSERT(kUnit, CacheBlock != nullptr);
  if (CacheBlock->State != krCacheMapped) {
    CacheBlock->SetState(krCacheMapped);
    BufferManager->Touch(this, false);
  }
  BufferManager->BlocksWritten.fetch_add(1, std::memory_order_relaxed);
  return CacheBlock->Data;
}

uint8_t* TkrReadOnlyBlock::BeginFileBlockLoad() {
  RTL_ASSERT(kUnit, CacheBlock != nullptr && CacheBlock->State == krCacheMapped);
  return CacheBlock->Data;
}

void TkrReadOnlyBlock::EndFileBlockLoad() {
  BufferManager->BlocksRead.fetch_add(1, std::memory_order_relaxed);
}

void TkrReadOnlyBlock::DiscardFileBlock() {
  Dirty = false;
  // The committed bytes never reached the file: they are read again when needed. Bytes
  // someone still reads stay until the cache gives them up.
  if (UseCount.load() == 0 && CacheBlock) BufferManager->GiveUpMemory(this);
}

int32_t TkrReadOnlyBlock::TryRelease() {
  if (Dirty || UseCount.load() > 0 || !CacheBlock) return 0;
  TkrBufferManager* bm = BufferManager;
  const uint8_t state = CacheBlock->State;
  if (!File->InMemory() || IsNew) {
    if (state == krCacheAllocated || (state == krCacheMapped && !bm->HasAllocatedBudget)) {
      bm->GiveUpMemory(this);
      bm->FreeBlockIfUnused(this);
      return 1;
    }
    if (state == krCacheSpilled) return 0;
  }
  return bm->Demote(this) ? 1 : 0;
}

int32_t TkrModifiedBlock::TryRelease() {
  if (Block->UseCount.load() > 0 || !CacheBlock) return 0;
  TkrBufferManager* bm = BufferManager;
  const uint8_t state = CacheBlock->State;
  if (this == Block->NewestVersion && (Block->File->Flags & krFileFlagNoFlushQueue) &&
      (state == krCacheAllocated || !bm->HasAllocatedBudget)) {
    TkrBaseTransaction* t = Level->Transaction;
    if (t->CurrentLevel->Depth() == 0) {
      // A work file's changes are committed early rather than held in memory.
      bm->CommitLevel(t, nullptr, true);
      return 2;
    }
    t->CommitWriteThrough = true;
  }
  return bm->Demote(this) ? 1 : 0;
}

int32_t TkrBlockSnapShot::TryRelease() {
  if (Block->UseCount.load() > 0 || !CacheBlock) return 0;
  return BufferManager->Demote(this) ? 1 : 0;
}

// ---- Transactions -------------------------------------------------------------------------------

TkrBaseTransactionLevel::TkrBaseTransactionLevel(TkrBaseTransaction& transaction)
    : Transaction(&transaction), Prior(transaction.CurrentLevel) {
  Level = Prior ? Prior->Level + 1 : 0;
  transaction.CurrentLevel = this;
}

TkrBaseTransactionLevel::~TkrBaseTransactionLevel() {
  if (Transaction->CurrentLevel == this) Transaction->CurrentLevel = Prior;
}

void TkrBaseTransactionLevel::BeforeDestruction() {
  RTL_ASSERT(kUnit, FirstBlock == nullptr && BlockCount == 0);
  RTL_ASSERT(kUnit, OperationCount == 0);
  TkrObject::BeforeDestruction();
}

TkrBaseTransaction::TkrBaseTransaction(TkrBufferManager* bufferManager, bool snapshot,
                                       rtl::TObject* sessionOwner)
    : BufferManager(bufferManager), SessionOwner(sessionOwner) {
  if (snapshot) State |= krTransactionSnapshot;
}

TkrBaseTransaction::~TkrBaseTransaction() = default;

void TkrBaseTransaction::AfterConstruction() {
  TkrObject::AfterConstruction();
  if (IsSnapshot()) SnapshotNumber = BufferManager->RegisterSnapshot(this);
  StartLevel();
  TransactionNumber = BufferManager->NextTransactionNumber();
}

void TkrBaseTransaction::BeforeDestruction() {
  {
    TkrPadlockGuard guard(BufferManager->Padlock);
    // A transaction freed while it still changes blocks is rolled back, so that no block
    // keeps pointing at it.
    if (FirstBlock || FirstFile) BufferManager->DiscardTransaction(this);
    BufferManager->FreeTransactionLinks(this);
    if (SnapshotNumber >= 0) {
      BufferManager->UnregisterSnapshot(this);
      SnapshotNumber = -1;
    }
  }
  Journal.reset();
  while (CurrentLevel) {
    TkrBaseTransactionLevel* level = CurrentLevel;
    level->OperationCount = 0;
    if (level->FirstBlock) {
      // Nothing may remain; a level that still lists versions is dropped without them.
      level->FirstBlock = level->LastBlock = nullptr;
      level->BlockCount = 0;
    }
    level->Free();
  }
  TkrObject::BeforeDestruction();
}

TkrTransactionLevelClass TkrBaseTransaction::TransactionLevelClass() const {
  return TkrBaseTransactionLevel::StaticClassInfo();
}

TkrBaseTransactionLevel* TkrBaseTransaction::StartLevel() {
  if (CurrentLevel && (CurrentLevel->State & krTransLevelNoNesting)) {
    ++CurrentLevel->NestDepth;
    return CurrentLevel;
  }
  return TransactionLevelClass()->Create(*this);
}

bool TkrBaseTransaction::IsNested() const {
  return CurrentLevel && (CurrentLevel->Depth() > 0 || CurrentLevel->NestDepth > 0);
}

bool TkrBaseTransaction::HasActiveOperations() const {
  return CurrentLevel && CurrentLevel->OperationCount > 0 && CurrentLevel->NestDepth == 0;
}

int32_t TkrBaseTransaction::Status() const {
  if (Failed) return krErrTransactionCorrupt;
  if (CurrentLevel && (CurrentLevel->State & krTransLevelDeadlocked)) return krErrDeadlock;
  if (CurrentLevel && (CurrentLevel->State & krTransLevelCorrupted)) return krErrTransactionCorrupt;
  return 0;
}

void TkrBaseTransaction::BeginOperation() {
  ++CurrentLevel->OperationCount;
}

void TkrBaseTransaction::EndOperation() {
  RTL_ASSERT(kUnit, CurrentLevel->OperationCount > 0);
  --CurrentLevel->OperationCount;
}

void TkrBaseTransaction::MarkCorrupted() {
  if (CurrentLevel) CurrentLevel->State |= krTransLevelCorrupted;
}

void TkrBaseTransaction::MarkDeadlocked(TkrBaseTransactionLevel* level) {
  for (TkrBaseTransactionLevel* l = CurrentLevel; l; l = l->Prior) {
    l->State |= krTransLevelDeadlocked;
    if (l == level) break;
  }
}

void TkrBaseTransaction::FlattenNesting() {
  if (CurrentLevel) CurrentLevel->State |= krTransLevelNoNesting;
}

bool TkrBaseTransaction::LeaveNesting(TkrBaseTransactionLevel* level) {
  if (level->NestDepth > 0) {
    --level->NestDepth;
    return false;
  }
  return true;
}

void TkrBaseJournalEngine::RecoverJournals(const TkrJournalEngineClassInfo*, std::string_view,
                                           void*) {
  rtl::AssertFailed(kUnit, "RecoverJournals is abstract", __LINE__);
}

// ---- Flush lists --------------------------------------------------------------------------------

void TkrFlushList::Add(TkrBaseTransaction* transaction, bool keepOpen) {
  TransactionNumber = transaction->TransactionNumber;
  TkrBufferManager* bm = transaction->BufferManager;
  try {
    for (TkrBaseFile* f = transaction->FirstFile; f; f = f->NextInTransaction) {
      if (f->InMemory()) continue;
      TkrReadOnlyBlock* header = f->HeaderBlock;
      if (!header) {
        TkrBlockReleaser releaser;
        bm->HeaderAccessLocked(*f, transaction, nullptr, true, releaser);
        releaser.Release();
        bm->CommitBlock(f->HeaderBlock, keepOpen);
      } else if (header->TransactionNumber < TransactionNumber) {
        bm->BeginModify(header, transaction);
        bm->CommitBlock(header, keepOpen);
      }
      f->EnsureSize();
      Files.push_back(f);
    }
  } catch (...) {
    for (TkrBaseFile* f = transaction->FirstFile; f; f = f->NextInTransaction) {
      f->DiscardDirtyBlocks();
      f->TransactionBlockCount = f->CommittedBlockCount;
      // The header as the file holds it gives the committed block count back.
      if (TkrReadOnlyBlock* header = f->HeaderBlock) {
        try {
          if (!header->CacheBlock) bm->LoadCommitted(header);
        } catch (...) {
        }
      }
    }
    throw;
  }
  if (!keepOpen)
    while (transaction->FirstFile) bm->FileLeaveTransaction(*transaction->FirstFile);
}

void TkrFlushList::Flush(bool synchronous) {
  const bool journaled = Journal != nullptr;
  if (ReplicaLog) ReplicaLog->BeginTransaction(TransactionNumber);
  try {
    for (TkrBaseFile* f : Files) f->WriteDirtyBlocks(synchronous || journaled, ReplicaLog);
  } catch (...) {
    if (ReplicaLog) {
      try {
        ReplicaLog->EndTransaction();
      } catch (...) {
      }
    }
    if (journaled) {
      // The journal repairs the files at the next recovery; until then they take no
      // further changes, which would not be in it.
      for (TkrBaseFile* f : Files) f->NeedsRecovery = true;
      Journal->Abandon();
      Journal.reset();
    }
    throw;
  }
  if (ReplicaLog) ReplicaLog->EndTransaction();
  if (journaled) {
    try {
      Journal->Finish();
    } catch (...) {
      for (TkrBaseFile* f : Files) f->NeedsRecovery = true;
      Journal->Abandon();
      Journal.reset();
      throw;
    }
    Journal.reset();
  }
}

// ---- TkrBufferManager: construction and budget
// ---------------------------------------------------

TkrBufferManager::TkrBufferManager(std::string_view tempStoragePath)
    : TempStoragePath(tempStoragePath), LargeMemory(gkrLargeMemoryAllocator.load()) {
  TempStorage = rtl::MakeOwned<TkrNullTempStorage>(TempStoragePath);
  SetMaxRAM(10);
}

TkrBufferManager::~TkrBufferManager() = default;

void TkrBufferManager::BeforeDestruction() {
  RTL_ASSERT(kUnit, FirstBlock == nullptr);
  TkrObject::BeforeDestruction();
}

void TkrBufferManager::SetMaxRAM(uint32_t megabytes) {
  TkrPadlockGuard guard(Padlock);
  int64_t maxRAM = megabytes;
  if (!HasLargeMemory()) maxRAM = std::min<int64_t>(maxRAM, 1536);
  os::MEMORYSTATUSEX status;
  if (os::GlobalMemoryStatusEx(status)) {
    const int64_t totalMB = static_cast<int64_t>(status.ullTotalPhys >> 20);
    if (HasLargeMemory()) {
      maxRAM = std::min<int64_t>(maxRAM, (totalMB - 512) * 9 / 10);
      if (maxRAM < 1)
        throw EkrServerException(krErrOutOfMemory, "Not enough memory for AWE support.");
    } else {
      maxRAM = std::min<int64_t>(maxRAM, totalMB * 8 / 10);
    }
  }
  MaxRAM = static_cast<uint32_t>(std::max<int64_t>(maxRAM, 0));
  const int64_t mapped = std::min<int64_t>(MaxRAM, HasLargeMemory() ? 384 : 1536);
  Available[krCacheMapped][0] = Available[krCacheMapped][1] = mapped * 128;
  Available[krCacheAllocated][0] = Available[krCacheAllocated][1] = (MaxRAM - mapped) * 128;
  HasAllocatedBudget = MaxRAM - mapped > 0;
}

void TkrBufferManager::SetTempStorageSize(uint64_t size) {
  TkrPadlockGuard guard(Padlock);
  // Images already spilled keep their storage alive until the cache goes.
  retiredStorages_.push_back(std::move(TempStorage));
  TempStorage = rtl::MakeOwned<TkrNullTempStorage>(TempStoragePath);
  const TkrTempStorageClass cls = gkrTempStorageClass.load();
  if (size > 0 && cls) TempStorage = cls->Create(TempStoragePath);
}

uint64_t TkrBufferManager::SpareMemory() {
  os::MEMORYSTATUSEX status;
  if (!os::GlobalMemoryStatusEx(status)) return 0;
  int64_t mappedFree, allFree;
  {
    TkrPadlockGuard guard(Padlock);
    const int64_t mappedBudget = Available[2][0] + Available[2][1];
    const int64_t mappedUsed = Used[2][0] + Used[2][1];
    const int64_t allocatedBudget = Available[1][0] + Available[1][1];
    const int64_t allocatedUsed = Used[1][0] + Used[1][1];
    mappedFree = (mappedBudget - mappedUsed) << krCacheUnitShift;
    allFree = (mappedBudget - mappedUsed + allocatedBudget - allocatedUsed) << krCacheUnitShift;
  }
  const int64_t virtualSpare =
      static_cast<int64_t>(status.ullAvailVirtual) - mappedFree - (int64_t{256} << 20);
  const int64_t physicalSpare =
      static_cast<int64_t>(status.ullAvailPhys) - allFree - (int64_t{32} << 20);
  return static_cast<uint64_t>(std::max<int64_t>(
      0, std::min(std::max<int64_t>(0, virtualSpare), std::max<int64_t>(0, physicalSpare))));
}

uint64_t TkrBufferManager::LastTransactionNumber() {
  TkrPadlockGuard guard(Padlock);
  return transactionCounter_;
}

uint64_t TkrBufferManager::NextTransactionNumber() {
  TkrPadlockGuard guard(Padlock);
  return ++transactionCounter_;
}

void TkrBufferManager::RaiseTransactionNumber(uint64_t value) {
  TkrPadlockGuard guard(Padlock);
  if (value > transactionCounter_) transactionCounter_ = value;
}

int32_t TkrBufferManager::RegisterSnapshot(TkrBaseTransaction* transaction) {
  TkrPadlockGuard guard(Padlock);
  int32_t id = -1;
  for (size_t i = 0; i < SnapshotIDs.size() && id < 0; ++i)
    if (SnapshotIDs[i] != 0xFF)
      for (int bit = 0; bit < 8; ++bit)
        if (!(SnapshotIDs[i] & (1u << bit))) {
          id = static_cast<int32_t>(i * 8 + bit);
          break;
        }
  if (id < 0) {
    id = static_cast<int32_t>(SnapshotIDs.size() * 8);
    SnapshotIDs.push_back(0);
  }
  SnapshotIDs[static_cast<size_t>(id) / 8] |= static_cast<uint8_t>(1u << (id % 8));
  if (Snapshots.size() <= static_cast<size_t>(id)) Snapshots.resize(static_cast<size_t>(id) + 1);
  Snapshots[static_cast<size_t>(id)] = transaction;
  ++SnapshotCount;
  return id;
}

void TkrBufferManager::UnregisterSnapshot(TkrBaseTransaction* transaction) {
  TkrPadlockGuard guard(Padlock);
  const int32_t id = transaction->SnapshotNumber;
  if (id < 0 || static_cast<size_t>(id) >= Snapshots.size() || Snapshots[id] != transaction) return;
  Snapshots[static_cast<size_t>(id)] = nullptr;
  SnapshotIDs[static_cast<size_t>(id) / 8] &= static_cast<uint8_t>(~(1u << (id % 8)));
  while (!SnapshotIDs.empty() && SnapshotIDs.back() == 0) SnapshotIDs.pop_back();
  Snapshots.resize(std::min(Snapshots.size(), SnapshotIDs.size() * 8));
  --SnapshotCount;
}

TkrBaseTempStorage* TkrBufferManager::TempStoreOf(TkrBaseFile* file) {
  return file && file->TempStorage ? file->TempStorage : TempStorage.get();
}

// ---- The block table
// ------------------------------------------------------------------------------

TkrReadOnlyBlock* TkrBufferManager::FindBlock(TkrBaseFile& file, uint32_t n) {
  if (n == 0) return file.HeaderBlock;
  const TkrBlockTableNode* a = file.BlockTable[n >> 24];
  if (!a) return nullptr;
  const auto* b = static_cast<const TkrBlockTableNode*>(a->Entries[(n >> 16) & 255]);
  if (!b) return nullptr;
  const auto* c = static_cast<const TkrBlockTableNode*>(b->Entries[(n >> 8) & 255]);
  if (!c) return nullptr;
  return static_cast<TkrReadOnlyBlock*>(c->Entries[n & 255]);
}

bool TkrBufferManager::IsCached(TkrBaseFile& file, uint32_t blockNumber) {
  TkrPadlockGuard guard(Padlock);
  return FindBlock(file, blockNumber) != nullptr;
}

namespace {

TkrBlockTableNode* NewNode(TkrBaseFile& file) {
  auto* node = new (NodePool().Alloc()) TkrBlockTableNode{};
  LinkPush<TkrBlockTableNode, &TkrBlockTableNode::Next, &TkrBlockTableNode::Prior>(file.FirstNode,
                                                                                   node);
  return node;
}

void FreeNode(TkrBaseFile& file, TkrBlockTableNode* node) {
  LinkUnlink<TkrBlockTableNode, &TkrBlockTableNode::Next, &TkrBlockTableNode::Prior>(file.FirstNode,
                                                                                     node);
  node->~TkrBlockTableNode();
  NodePool().Free(node);
}

void TableInsert(TkrBaseFile& file, uint32_t n, TkrReadOnlyBlock* block) {
  if (n == 0) {
    file.HeaderBlock = block;
    return;
  }
  TkrBlockTableNode*& a = file.BlockTable[n >> 24];
  if (!a) a = NewNode(file);
  void*& bEntry = a->Entries[(n >> 16) & 255];
  if (!bEntry) {
    bEntry = NewNode(file);
    ++a->Count;
  }
  auto* b = static_cast<TkrBlockTableNode*>(bEntry);
  void*& cEntry = b->Entries[(n >> 8) & 255];
  if (!cEntry) {
    cEntry = NewNode(file);
    ++b->Count;
  }
  auto* c = static_cast<TkrBlockTableNode*>(cEntry);
  void*& leaf = c->Entries[n & 255];
  RTL_ASSERT(kUnit, leaf == nullptr);
  leaf = block;
  ++c->Count;
}

void TableRemove(TkrBaseFile& file, uint32_t n) {
  if (n == 0) {
    file.HeaderBlock = nullptr;
    return;
  }
  TkrBlockTableNode*& a = file.BlockTable[n >> 24];
  auto* b = static_cast<TkrBlockTableNode*>(a->Entries[(n >> 16) & 255]);
  auto* c = static_cast<TkrBlockTableNode*>(b->Entries[(n >> 8) & 255]);
  c->Entries[n & 255] = nullptr;
  if (--c->Count > 0) return;
  FreeNode(file, c);
  b->Entries[(n >> 8) & 255] = nullptr;
  if (--b->Count > 0) return;
  FreeNode(file, b);
  a->Entries[(n >> 16) & 255] = nullptr;
  if (--a->Count > 0) return;
  FreeNode(file, a);
  a = nullptr;
}

}  // namespace

TkrReadOnlyBlock* TkrBufferManager::CreateCommitted(TkrBaseFile& file, uint32_t n, bool isNew) {
  auto* block = new TkrReadOnlyBlock(this, &file, n);
  block->IsNew = isNew;
  try {
    TableInsert(file, n, block);
  } catch (...) {
    delete block;
    throw;
  }
  LinkPush<TkrReadOnlyBlock, &TkrReadOnlyBlock::FileNext, &TkrReadOnlyBlock::FilePrior>(
      file.FirstCachedBlock, block);
  ++file.CachedBlockCount;
  LinkPush<TkrReadOnlyBlock, &TkrReadOnlyBlock::ManagerNext, &TkrReadOnlyBlock::ManagerPrior>(
      FirstBlock, block);
  ++BlockCount;
  return block;
}

void TkrBufferManager::RemoveCommitted(TkrReadOnlyBlock* block) {
  TkrBaseFile& file = *block->File;
  Untrack(block);
  block->CacheBlock.reset();
  TableRemove(file, block->BlockNumber);
  LinkUnlink<TkrReadOnlyBlock, &TkrReadOnlyBlock::FileNext, &TkrReadOnlyBlock::FilePrior>(
      file.FirstCachedBlock, block);
  --file.CachedBlockCount;
  LinkUnlink<TkrReadOnlyBlock, &TkrReadOnlyBlock::ManagerNext, &TkrReadOnlyBlock::ManagerPrior>(
      FirstBlock, block);
  --BlockCount;
  delete block;
}

bool TkrBufferManager::FreeBlockIfUnused(TkrReadOnlyBlock* block) {
  if (block->Referenced() || block->Dirty || block->CacheBlock || block->FirstSnapShotLink)
    return false;
  // The header block stays while the file is open: it carries the opened header.
  if (block->BlockNumber == 0 && !block->IsNew) return false;
  RemoveCommitted(block);
  return true;
}

// ---- Lists
// ---------------------------------------------------------------------------------------

void TkrBufferManager::Untrack(TkrBlockObject* v) {
  if (v->ListState != 0) {
    ListRemove(Resident[v->ListState][v->Frequent], v, v->ListState);
    Used[v->ListState][v->Frequent] -= UnitsOf(v->ListSizeCode);
    v->ListState = 0;
  }
  for (int s = 1; s <= 2; ++s)
    if (v->TrackedStates & (1u << s)) {
      const int kind = (v->TrackedFrequent >> s) & 1;
      ListRemove(TrackedList[s][kind], v, s);
      Tracked[s][kind] -= UnitsOf(v->ListSizeCode);
      v->TrackedStates &= static_cast<uint8_t>(~(1u << s));
    }
  v->Frequent = false;
}

void TkrBufferManager::Touch(TkrBlockObject* v, bool access) {
  const uint8_t newState = std::min<uint8_t>(v->MemoryState(), krCacheMapped);
  const bool newFrequent = v->Hits[newState] == kFrequentThreshold;
  const uint8_t listState = std::min<uint8_t>(v->ListState, krCacheMapped);
  if (newState == listState && newFrequent == v->Frequent && listState != 0 &&
      Resident[listState][v->Frequent].MostRecent == v)
    return;
  if (listState != 0) ListRemove(Resident[listState][v->Frequent], v, listState);
  if (newState != 0 && (v->TrackedStates & (1u << newState))) {
    const int kind = (v->TrackedFrequent >> newState) & 1;
    ListRemove(TrackedList[newState][kind], v, newState);
    Tracked[newState][kind] -= UnitsOf(v->ListSizeCode);
    v->TrackedStates &= static_cast<uint8_t>(~(1u << newState));
  }
  if (newState != listState || newFrequent != v->Frequent) {
    if (listState != 0) Used[listState][v->Frequent] -= UnitsOf(v->ListSizeCode);
    if (v->CacheBlock) v->ListSizeCode = v->CacheBlock->SizeCode;
    if (newState != 0) Used[newState][newFrequent] += UnitsOf(v->ListSizeCode);
  }
  if (access) {
    if (newState > listState) {
      const int64_t share = Available[newState][1] / 500;
      if (Available[newState][1] > share) {
        Available[newState][1] -= share;
        Available[newState][0] += share;
      }
    }
    if (newState == krCacheMapped) {
      v->Hits[listState] = SaturatedIncrement(v->Hits[listState]);
      static constexpr TkrCacheCounter kHits[3][2] = {
          {kccMissRecently, kccMissFrequently},
          {kccHitAllocatedRecently, kccHitAllocatedFrequently},
          {kccHitRecently, kccHitFrequently}};
      ++Counters[kHits[listState][v->Frequent]];
    } else if (newState < listState) {
      v->Demotions[listState] = SaturatedIncrement(v->Demotions[listState]);
      ++Counters[listState == krCacheMapped
                     ? (v->Frequent ? kccEvictionFrequently : kccEvictionRecently)
                     : (v->Frequent ? kccEvictionAllocatedFrequently
                                    : kccEvictionAllocatedRecently)];
    }
  }
  if (newState < listState && v->Hits[listState] > 0) {
    // Remembered without memory: its hits of that state count when it comes back.
    v->Frequent = v->Hits[listState] > kFrequentThreshold;
    const int kind = v->Frequent ? 1 : 0;
    if (!(v->TrackedStates & (1u << listState))) {
      ListPushFront(TrackedList[listState][kind], v, listState);
      Tracked[listState][kind] += UnitsOf(v->ListSizeCode);
      v->TrackedStates |= static_cast<uint8_t>(1u << listState);
      v->TrackedFrequent =
          static_cast<uint8_t>((v->TrackedFrequent & ~(1u << listState)) | (kind << listState));
    }
  }
  v->ListState = newState;
  v->Frequent = newFrequent;
  if (newState != 0) ListPushFront(Resident[newState][newFrequent], v, newState);
}

void TkrBufferManager::GiveUpMemory(TkrBlockObject* v) {
  v->CacheBlock.reset();
  Touch(v, false);
}

bool TkrBufferManager::Demote(TkrBlockObject* v) {
  const uint8_t state = v->MemoryState();
  if (state == krCacheMapped && HasAllocatedBudget) {
    v->CacheBlock->SetState(krCacheAllocated);
  } else if (state != krCacheSpilled && v->CacheBlock->TempStore &&
             v->CacheBlock->TempStore->IsActive()) {
    v->CacheBlock->SetState(krCacheSpilled);
  } else {
    return false;
  }
  Touch(v, true);
  return true;
}

// ---- Eviction
// -------------------------------------------------------------------------------------

void TkrBufferManager::Evict(bool force) {
  TkrPadlockGuard guard(Padlock);
  EvictState(krCacheMapped, force);
  EvictState(krCacheAllocated, force);
  TrimTracked();
}

void TkrBufferManager::EvictState(uint8_t s, bool force) {
  auto overBudget = [&] { return Used[s][0] + Used[s][1] > Available[s][0] + Available[s][1]; };
  if (!overBudget()) return;
  uint64_t now = os::GetTickCount64();
  if (!force && TrimMark[s] != 0 && now - TrimMark[s] < 1000) return;
  bool released;
  do {
    now = os::GetTickCount64();
    const uint64_t start = now;
    TrimMark[s] = now == 0 ? 1 : now;
    released = false;
    bool stop = false;
    for (int kind = 0; kind < 2 && !stop; ++kind) {
      TkrBlockObject* v = Resident[s][kind].LeastRecent;
      while (v && Used[s][kind] > Available[s][kind]) {
        TkrBlockObject* next = v->Links[s].ListPrior;
        const int32_t result = v->TryRelease();
        if (result == 1) {
          TrimMark[s] = 0;
          released = true;
          if (!force && os::GetTickCount64() - start > 150) {
            stop = true;
            break;
          }
          if (!overBudget()) {
            stop = true;
            break;
          }
        } else if (result == 2) {
          // A commit changed the lists: the next entry may be gone.
          TrimMark[s] = 0;
          released = true;
          if (!force) stop = true;
          break;
        }
        v = next;
      }
    }
    if (stop && !force) return;
  } while (released && overBudget());
}

void TkrBufferManager::TrimTracked() {
  if (Tracked[2][0] <= Available[2][1] && Tracked[2][1] <= Available[2][0] &&
      Tracked[1][0] <= Available[1][1] && Tracked[1][1] <= Available[1][0])
    return;
  for (int s = krCacheMapped; s >= krCacheAllocated; --s)
    for (int kind = 0; kind < 2; ++kind) {
      TkrBlockObject* v = TrackedList[s][kind].LeastRecent;
      while (v && Tracked[s][kind] > Available[s][1 - kind]) {
        TkrBlockObject* prior = v->Links[s].ListPrior;
        ListRemove(TrackedList[s][kind], v, s);
        Tracked[s][kind] -= UnitsOf(v->ListSizeCode);
        v->TrackedStates &= static_cast<uint8_t>(~(1u << s));
        v->Hits[s] = 0;
        v = prior;
      }
    }
}

// ---- Loading and versions
// -------------------------------------------------------------------------

void TkrBufferManager::LoadCommitted(TkrReadOnlyBlock* b) {
  if (b->CacheBlock) {
    if (b->CacheBlock->State != krCacheMapped) b->CacheBlock->SetState(krCacheMapped);
    Touch(b, true);
    return;
  }
  TkrBaseFile& file = *b->File;
  b->CacheBlock =
      std::make_unique<TkrCacheBlock>(TempStoreOf(&file), file.BlockSizeCode, b, LargeMemory);
  try {
    if (b->IsNew) {
      std::memset(b->CacheBlock->Data, 0, b->CacheBlock->Size());
    } else {
      file.LoadCacheBlock(b);
      b->VerifyData(b->CacheBlock->Data);
    }
  } catch (...) {
    b->CacheBlock.reset();
    throw;
  }
  const uint8_t* data = b->CacheBlock->Data;
  b->TransactionNumber = ReadQWord(data + 8);
  if (b->BlockNumber == 0 && file.HeaderFactory && !b->IsNew) {
    file.CommittedBlockCount = file.HeaderFactory->HeaderBlockCount(data);
    if (!file.OwningTransaction) file.TransactionBlockCount = file.CommittedBlockCount;
  }
  Touch(b, true);
}

const uint8_t* TkrBufferManager::CommittedImage(TkrReadOnlyBlock* b) {
  if (b->IsNew) return nullptr;
  LoadCommitted(b);
  return b->CacheBlock->Data;
}

const uint8_t* TkrBufferManager::TransactionImage(TkrReadOnlyBlock* b) {
  TkrModifiedBlock* v = b->NewestVersion;
  if (!v) return CommittedImage(b);
  if (v->Empty || !v->CacheBlock) return kZeroBlock;
  v->EnsureLoaded();
  return v->CacheBlock->Data;
}

TkrModifiedBlock* TkrBufferManager::NewVersion(TkrReadOnlyBlock* b,
                                               TkrBaseTransactionLevel* level) {
  TkrModifiedBlock* older = b->NewestVersion;
  TkrBaseFile& file = *b->File;
  std::unique_ptr<TkrModifiedBlock> v(new TkrModifiedBlock(this, b, level));
  v->OlderVersion = older;
  v->Empty = older ? older->Empty : b->IsNew;
  if (!v->Empty) {
    const bool workFile =
        (file.Flags & krFileFlagNoFlushQueue) && !(file.Flags & (krFileFlagInMemory | 0x02));
    if (!older && workFile && b->CacheBlock && b->UseCount.load() == 0 && !b->Dirty) {
      // A work file's first version takes the committed memory instead of a copy.
      v->CacheBlock = std::move(b->CacheBlock);
      v->CacheBlock->Validate = v.get();
      Touch(b, false);
    } else {
      TkrBlockObject* source = older;
      if (!source) {
        LoadCommitted(b);
        source = b;
      }
      RTL_ASSERT(kUnit, source->CacheBlock != nullptr);
      v->CacheBlock = std::make_unique<TkrCacheBlock>(TempStoreOf(&file), file.BlockSizeCode,
                                                      v.get(), LargeMemory);
      v->CacheBlock->CopyFrom(*source->CacheBlock);
    }
  }
  TkrModifiedBlock* version = v.release();
  LinkAppend<TkrModifiedBlock, &TkrModifiedBlock::LevelNext, &TkrModifiedBlock::LevelPrior>(
      level->FirstBlock, level->LastBlock, version);
  ++level->BlockCount;
  b->NewestVersion = version;
  if (version->CacheBlock) Touch(version, false);
  return version;
}

void TkrBufferManager::FreeVersion(TkrModifiedBlock* v) {
  TkrBaseTransactionLevel* level = v->Level;
  LinkRemove<TkrModifiedBlock, &TkrModifiedBlock::LevelNext, &TkrModifiedBlock::LevelPrior>(
      level->FirstBlock, level->LastBlock, v);
  --level->BlockCount;
  TkrReadOnlyBlock* b = v->Block;
  if (b->NewestVersion == v) {
    b->NewestVersion = v->OlderVersion;
  } else {
    for (TkrModifiedBlock* n = b->NewestVersion; n; n = n->OlderVersion)
      if (n->OlderVersion == v) {
        n->OlderVersion = v->OlderVersion;
        break;
      }
  }
  Untrack(v);
  delete v;
}

void TkrBufferManager::FileJoinTransaction(TkrBaseFile& file, TkrBaseTransaction* t) {
  if (!t) rtl::AssertFailed(kUnit, "Must have a transaction in order to modify a File.", __LINE__);
  if (file.OwningTransaction == t) return;
  RTL_ASSERT(kUnit, file.OwningTransaction == nullptr);
  file.OwningTransaction = t;
  file.OwningLevel = t->CurrentLevel;
  LinkAppend<TkrBaseFile, &TkrBaseFile::NextInTransaction, &TkrBaseFile::PriorInTransaction>(
      t->FirstFile, t->LastFile, &file);
  file.TransactionBlockCount = file.CommittedBlockCount;
}

void TkrBufferManager::FileLeaveTransaction(TkrBaseFile& file) {
  TkrBaseTransaction* t = file.OwningTransaction;
  if (!t) return;
  LinkRemove<TkrBaseFile, &TkrBaseFile::NextInTransaction, &TkrBaseFile::PriorInTransaction>(
      t->FirstFile, t->LastFile, &file);
  file.OwningTransaction = nullptr;
  file.OwningLevel = nullptr;
  file.TransactionBlockCount = file.CommittedBlockCount;
}

void TkrBufferManager::BlockLeaveTransaction(TkrReadOnlyBlock* b) {
  TkrBaseTransaction* t = b->Transaction;
  if (!t) return;
  LinkRemove<TkrReadOnlyBlock, &TkrReadOnlyBlock::TransactionNext,
             &TkrReadOnlyBlock::TransactionPrior>(t->FirstBlock, t->LastBlock, b);
  --t->BlockCount;
  b->Transaction = nullptr;
}

void TkrBufferManager::BeginModify(TkrReadOnlyBlock* b, TkrBaseTransaction* t) {
  if (!t) rtl::AssertFailed(kUnit, "Must have a transaction in order to modify a Block.", __LINE__);
  RTL_ASSERT(kUnit, b->Transaction == nullptr || b->Transaction == t);
  TkrBaseFile& file = *b->File;
  if (file.NeedsRecovery)
    throw EkrBaseFileException(kErrFileWrite,
                               "File \"%s\" cannot be changed: a failed write left it to be "
                               "recovered from its journal",
                               {file.FileName});
  TkrBaseTransactionLevel* level = t->CurrentLevel;
  if (b->NewestVersion) {
    if (level->Level > b->NewestVersion->Level->Level) NewVersion(b, level);
    return;
  }
  FileJoinTransaction(file, t);
  NewVersion(b, level);
  b->Transaction = t;
  LinkAppend<TkrReadOnlyBlock, &TkrReadOnlyBlock::TransactionNext,
             &TkrReadOnlyBlock::TransactionPrior>(t->FirstBlock, t->LastBlock, b);
  ++t->BlockCount;
  WriteQWord(VersionData(b, t, true) + 8, t->TransactionNumber);
}

uint8_t* TkrBufferManager::VersionData(TkrReadOnlyBlock* b, TkrBaseTransaction* t, bool forWrite) {
  if (t && b->Transaction == t) {
    TkrModifiedBlock* v = b->NewestVersion;
    if (v->Empty) {
      if (!forWrite) return ZeroBlock();
      // Written: a fresh zero-filled buffer.
      if (!v->CacheBlock) {
        v->CacheBlock = std::make_unique<TkrCacheBlock>(TempStoreOf(b->File),
                                                        b->File->BlockSizeCode, v, LargeMemory);
      } else if (v->CacheBlock->State != krCacheMapped) {
        v->CacheBlock->SetState(krCacheMapped);
      }
      std::memset(v->CacheBlock->Data, 0, v->CacheBlock->Size());
      v->Empty = false;
    }
    v->EnsureLoaded();
    return v->CacheBlock->Data;
  }
  if (t && t->IsSnapshot()) {
    const size_t id = static_cast<size_t>(t->SnapshotNumber);
    if (id < b->SnapShotLinks.size() && b->SnapShotLinks[id]) {
      TkrBlockSnapShot* snap = b->SnapShotLinks[id]->SnapShot;
      snap->EnsureLoaded();
      return snap->CacheBlock->Data;
    }
    if (!FindFileLink(t, *b->File)) CreateFileLink(t, *b->File);
  }
  LoadCommitted(b);
  return b->CacheBlock->Data;
}

// ---- Accesses
// -------------------------------------------------------------------------------------

uint8_t* TkrBufferManager::AccessLocked(TkrBaseFile& file, TkrBaseTransaction* t, uint32_t n,
                                        bool forWrite, bool asNew, TkrBlockReleaser& releaser) {
  TkrReadOnlyBlock* b = FindBlock(file, n);
  const bool created = b == nullptr;
  if (created) b = CreateCommitted(file, n, asNew || file.InMemory());
  uint8_t* data;
  try {
    if (forWrite) BeginModify(b, t);
    data = VersionData(b, t, forWrite);
  } catch (...) {
    if (created) FreeBlockIfUnused(b);
    throw;
  }
  b->UseCount.fetch_add(1, std::memory_order_acq_rel);
  releaser = TkrBlockReleaser(b);
  return data;
}

uint8_t* TkrBufferManager::AccessBlock(TkrBaseFile& file, TkrBaseTransaction* t, uint32_t n,
                                       TkrBlockReleaser& releaser) {
  TkrPadlockGuard guard(Padlock);
  return AccessLocked(file, t, n, t != nullptr, true, releaser);
}

uint8_t* TkrBufferManager::AccessBlockEx(TkrBaseFile& file, TkrBaseTransaction* t, uint32_t n,
                                         bool forWrite, TkrBlockReleaser& releaser) {
  TkrPadlockGuard guard(Padlock);
  uint8_t* data = AccessLocked(file, t, n, forWrite, false, releaser);
  try {
    Evict(false);
  } catch (...) {
    releaser.Release(data);
    throw;
  }
  return data;
}

uint8_t* TkrBufferManager::HeaderAccessLocked(TkrBaseFile& file, TkrBaseTransaction* t,
                                              const rtl::TStringList* passwords, bool forWrite,
                                              TkrBlockReleaser& releaser) {
  if (!file.HeaderBlock || !file.HeaderFactory) {
    // (Block 0 may have been read plainly before the header was opened.)
    file.OpenHeader(passwords);
    if (file.HeaderBlock && !file.HeaderBlock->IsNew) {
      file.CommittedBlockCount =
          file.HeaderFactory->HeaderBlockCount(CommittedImage(file.HeaderBlock));
      if (!file.OwningTransaction) file.TransactionBlockCount = file.CommittedBlockCount;
    } else if (!file.HeaderBlock) {
      TkrReadOnlyBlock* b = CreateCommitted(file, 0, false);
      try {
        LoadCommitted(b);
      } catch (...) {
        RemoveCommitted(b);
        throw;
      }
    }
  }
  uint8_t* data = AccessLocked(file, t, 0, forWrite, false, releaser);
  if (file.HeaderBlock->TransactionNumber > transactionCounter_)
    transactionCounter_ = file.HeaderBlock->TransactionNumber;
  return data;
}

uint8_t* TkrBufferManager::AccessHeaderBlock(TkrBaseFile& file, TkrBaseTransaction* t,
                                             const rtl::TStringList* passwords, bool forWrite,
                                             TkrBlockReleaser& releaser) {
  TkrPadlockGuard guard(Padlock);
  uint8_t* data = HeaderAccessLocked(file, t, passwords, forWrite, releaser);
  try {
    Evict(false);
  } catch (...) {
    releaser.Release(data);
    throw;
  }
  return data;
}

bool TkrBufferManager::ModifyCachedBlock(TkrBaseFile& file, uint32_t n, TkrBaseTransaction* t,
                                         uint8_t*& data) {
  TkrPadlockGuard guard(Padlock);
  data = nullptr;
  TkrReadOnlyBlock* b = FindBlock(file, n);
  if (!b) return false;
  BeginModify(b, t);
  data = VersionData(b, t, true);
  return true;
}

void TkrBufferManager::DiscardCachedBlock(TkrBaseFile& file, uint32_t n, TkrBaseTransaction* t) {
  TkrPadlockGuard guard(Padlock);
  TkrReadOnlyBlock* b = FindBlock(file, n);
  if (!b) return;
  BeginModify(b, t);
  TkrModifiedBlock* v = b->NewestVersion;
  v->Empty = true;
  if (file.InMemory() && v->CacheBlock) {
    Untrack(v);
    v->CacheBlock.reset();
  }
}

// ---- Releasing a file's blocks
// --------------------------------------------------------------------

void TkrBufferManager::ReleaseFileBlocks(TkrBaseFile& file) {
  DropFileBlocks(file, true);
}

void TkrBufferManager::DropFileBlocks(TkrBaseFile& file, bool discardQueued) {
  TkrPadlockGuard guard(Padlock);
  for (TkrReadOnlyBlock* b = file.FirstCachedBlock; b; b = b->FileNext)
    RTL_ASSERT(kUnit, b->UseCount.load() == 0);
  if (discardQueued) file.DiscardDirtyBlocks();
  while (TkrFileSnapShotLink* link = file.FirstSnapShotLink) {
    LinkUnlink<TkrFileSnapShotLink, &TkrFileSnapShotLink::FileNext,
               &TkrFileSnapShotLink::FilePrior>(file.FirstSnapShotLink, link);
    LinkRemove<TkrFileSnapShotLink, &TkrFileSnapShotLink::TransactionNext,
               &TkrFileSnapShotLink::TransactionPrior>(link->Transaction->FirstFileLink,
                                                       link->Transaction->LastFileLink, link);
    delete link;
  }
  while (TkrReadOnlyBlock* b = file.FirstCachedBlock) {
    b->Dirty = false;
    while (b->NewestVersion) FreeVersion(b->NewestVersion);
    BlockLeaveTransaction(b);
    while (b->FirstSnapShotLink) FreeBlockLink(b->FirstSnapShotLink);
    RemoveCommitted(b);
  }
  FileLeaveTransaction(file);
  while (file.FirstNode) FreeNode(file, file.FirstNode);
  std::fill(std::begin(file.BlockTable), std::end(file.BlockTable), nullptr);
  file.HeaderBlock = nullptr;
}

// ---- Snapshots
// -----------------------------------------------------------------------------------

TkrFileSnapShotLink* TkrBufferManager::FindFileLink(TkrBaseTransaction* t, TkrBaseFile& file) {
  for (TkrFileSnapShotLink* link = file.FirstSnapShotLink; link; link = link->FileNext)
    if (link->Transaction == t) return link;
  return nullptr;
}

TkrFileSnapShotLink* TkrBufferManager::CreateFileLink(TkrBaseTransaction* t, TkrBaseFile& file) {
  auto* link = new TkrFileSnapShotLink();
  link->Transaction = t;
  link->File = &file;
  link->SnapshotBlockCount = file.CommittedBlockCount;
  link->FileSequence = ++file.SnapshotGeneration;
  LinkPush<TkrFileSnapShotLink, &TkrFileSnapShotLink::FileNext, &TkrFileSnapShotLink::FilePrior>(
      file.FirstSnapShotLink, link);
  LinkAppend<TkrFileSnapShotLink, &TkrFileSnapShotLink::TransactionNext,
             &TkrFileSnapShotLink::TransactionPrior>(t->FirstFileLink, t->LastFileLink, link);
  return link;
}

void TkrBufferManager::FreeSnapShot(TkrBlockSnapShot* snap) {
  LinkUnlink<TkrBlockSnapShot, &TkrBlockSnapShot::Next, &TkrBlockSnapShot::Prior>(
      snap->Block->FirstSnapShot, snap);
  Untrack(snap);
  delete snap;
}

void TkrBufferManager::FreeBlockLink(TkrBlockSnapShotLink* link) {
  TkrReadOnlyBlock* b = link->Block;
  TkrBaseTransaction* t = link->Transaction;
  const size_t id = static_cast<size_t>(t->SnapshotNumber);
  if (id < b->SnapShotLinks.size() && b->SnapShotLinks[id] == link) b->SnapShotLinks[id] = nullptr;
  while (!b->SnapShotLinks.empty() && !b->SnapShotLinks.back()) b->SnapShotLinks.pop_back();
  LinkUnlink<TkrBlockSnapShotLink, &TkrBlockSnapShotLink::BlockNext,
             &TkrBlockSnapShotLink::BlockPrior>(b->FirstSnapShotLink, link);
  LinkRemove<TkrBlockSnapShotLink, &TkrBlockSnapShotLink::TransactionNext,
             &TkrBlockSnapShotLink::TransactionPrior>(t->FirstBlockLink, t->LastBlockLink, link);
  if (--link->SnapShot->UseCount == 0) FreeSnapShot(link->SnapShot);
  delete link;
}

void TkrBufferManager::FreeTransactionLinks(TkrBaseTransaction* t) {
  TkrPadlockGuard guard(Padlock);
  while (TkrBlockSnapShotLink* link = t->FirstBlockLink) {
    TkrReadOnlyBlock* b = link->Block;
    FreeBlockLink(link);
    if (!b->CacheBlock) FreeBlockIfUnused(b);
  }
  while (TkrFileSnapShotLink* link = t->FirstFileLink) {
    LinkUnlink<TkrFileSnapShotLink, &TkrFileSnapShotLink::FileNext,
               &TkrFileSnapShotLink::FilePrior>(link->File->FirstSnapShotLink, link);
    LinkRemove<TkrFileSnapShotLink, &TkrFileSnapShotLink::TransactionNext,
               &TkrFileSnapShotLink::TransactionPrior>(t->FirstFileLink, t->LastFileLink, link);
    delete link;
  }
}

void TkrBufferManager::PreserveSnapShot(TkrReadOnlyBlock* b) {
  TkrBaseFile& file = *b->File;
  std::vector<TkrBaseTransaction*> readers;
  for (TkrFileSnapShotLink* link = file.FirstSnapShotLink; link; link = link->FileNext) {
    if (link->FileSequence <= b->Generation) continue;
    const size_t id = static_cast<size_t>(link->Transaction->SnapshotNumber);
    if (id < b->SnapShotLinks.size() && b->SnapShotLinks[id]) continue;
    readers.push_back(link->Transaction);
  }
  if (readers.empty()) return;
  LoadCommitted(b);
  std::unique_ptr<TkrBlockSnapShot> snap(new TkrBlockSnapShot(this, b));
  if (b->UseCount.load() == 0 && !b->Dirty) {
    snap->CacheBlock = std::move(b->CacheBlock);
    snap->CacheBlock->Validate = snap.get();
    Touch(b, false);
  } else {
    snap->CacheBlock = std::make_unique<TkrCacheBlock>(TempStoreOf(&file), file.BlockSizeCode,
                                                       snap.get(), LargeMemory);
    snap->CacheBlock->CopyFrom(*b->CacheBlock);
  }
  TkrBlockSnapShot* s = snap.release();
  LinkPush<TkrBlockSnapShot, &TkrBlockSnapShot::Next, &TkrBlockSnapShot::Prior>(b->FirstSnapShot,
                                                                                s);
  Touch(s, false);
  for (TkrBaseTransaction* t : readers) {
    auto* link = new TkrBlockSnapShotLink();
    link->SnapShot = s;
    link->Transaction = t;
    link->Block = b;
    const size_t id = static_cast<size_t>(t->SnapshotNumber);
    if (b->SnapShotLinks.size() <= id) b->SnapShotLinks.resize(id + 1);
    b->SnapShotLinks[id] = link;
    LinkPush<TkrBlockSnapShotLink, &TkrBlockSnapShotLink::BlockNext,
             &TkrBlockSnapShotLink::BlockPrior>(b->FirstSnapShotLink, link);
    LinkAppend<TkrBlockSnapShotLink, &TkrBlockSnapShotLink::TransactionNext,
               &TkrBlockSnapShotLink::TransactionPrior>(t->FirstBlockLink, t->LastBlockLink, link);
    ++s->UseCount;
  }
}

void TkrBufferManager::LinkSnapshotsForCommit(TkrBaseTransaction* t) {
  if (SnapshotCount == 0) return;
  // Every running snapshot sees every file of one commit as it was before it.
  for (TkrBaseFile* f = t->FirstFile; f; f = f->NextInTransaction) {
    if (f->InMemory()) continue;
    for (TkrBaseTransaction* s : Snapshots)
      if (s && s != t && !FindFileLink(s, *f)) CreateFileLink(s, *f);
  }
}

// ---- Commit
// ---------------------------------------------------------------------------------------

void TkrBufferManager::Commit(TkrBaseTransaction* t, TkrFlushList* flushList, bool keepOpen) {
  TkrPadlockGuard guard(Padlock);
  CommitLevel(t, flushList, keepOpen);
  Evict(true);
}

void TkrBufferManager::CommitBlock(TkrReadOnlyBlock* b, bool keepOpen) {
  TkrModifiedBlock* v = b->NewestVersion;
  RTL_ASSERT(kUnit, v != nullptr);
  TkrBaseFile& file = *b->File;
  if (!b->IsNew && b->Generation < file.SnapshotGeneration && !file.InMemory()) PreserveSnapShot(b);
  b->Generation = file.SnapshotGeneration;
  const bool inUse = b->UseCount.load() > 0;
  bool keepVersion = false;
  if (v->CacheBlock) {
    if (inUse) {
      // Readers hold the committed bytes: they are overwritten, never freed under them.
      if (!b->CacheBlock)
        b->CacheBlock =
            std::make_unique<TkrCacheBlock>(TempStoreOf(&file), file.BlockSizeCode, b, LargeMemory);
      else if (b->CacheBlock->State != krCacheMapped)
        b->CacheBlock->SetState(krCacheMapped);
      b->CacheBlock->CopyFrom(*v->CacheBlock);
      keepVersion = keepOpen;
    } else {
      Untrack(v);
      b->CacheBlock = std::move(v->CacheBlock);
      b->CacheBlock->Validate = b;
      if (b->CacheBlock->State != krCacheMapped) b->CacheBlock->SetState(krCacheMapped);
    }
    Touch(b, false);
    const uint8_t* data = b->CacheBlock->Data;
    b->TransactionNumber = ReadQWord(data + 8);
    if (b->BlockNumber == 0 && file.HeaderFactory)
      file.CommittedBlockCount = file.HeaderFactory->HeaderBlockCount(data);
    if (!file.InMemory() && !b->Dirty) file.AddDirtyBlock(b);
    b->IsNew = false;
  } else if (b->CacheBlock && !inUse && !b->Dirty) {
    // A freed block without bytes: the committed version has none either.
    GiveUpMemory(b);
  }
  if (!keepVersion) {
    while (b->NewestVersion) FreeVersion(b->NewestVersion);
    BlockLeaveTransaction(b);
  }
}

void TkrBufferManager::CommitLevel(TkrBaseTransaction* t, TkrFlushList* flushList, bool keepOpen) {
  TkrPadlockGuard guard(Padlock);
  TkrBaseTransactionLevel* level = t->CurrentLevel;
  if (level->Depth() == 0) {
    ++Counters[kccTransactionCommit];
    if (t->Journal) {
      // The journal is complete on disk before any table block is written.
      t->Journal->BeginJournal();
      for (TkrReadOnlyBlock* b = t->FirstBlock; b; b = b->TransactionNext)
        if (!b->File->InMemory()) t->Journal->JournalBlock(t, b);
      t->Journal->EndJournal();
    }
    LinkSnapshotsForCommit(t);
    rtl::Owned<TkrFlushList> ownList;
    if (!flushList) {
      ownList = rtl::MakeOwned<TkrFlushList>();
      flushList = ownList.get();
    }
    flushList->ReplicaLog = ReplicaLog;
    for (TkrReadOnlyBlock* b = t->FirstBlock; b;) {
      TkrReadOnlyBlock* next = b->TransactionNext;
      const bool newInMemory = b->IsNew && b->File->InMemory();
      CommitBlock(b, keepOpen);
      if (newInMemory && !b->Transaction) b->TryRelease();
      b = next;
    }
    if (t->Journal) flushList->Journal = std::move(t->Journal);
    flushList->Add(t, keepOpen);
    if (ownList) ownList->Flush(t->CommitWriteThrough);
    return;
  }
  if (keepOpen) return;
  ++Counters[kccTransactionCommitNested];
  TkrBaseTransactionLevel* below = level->Prior;
  // Nesting counted on one level ends without moving anything.
  if (!below || level->NestDepth > 0) return;
  while (TkrModifiedBlock* v = level->FirstBlock) {
    TkrModifiedBlock* older = v->OlderVersion;
    if (older && older->Level == below) {
      // The older version takes the newer one's bytes.
      Untrack(older);
      older->CacheBlock = std::move(v->CacheBlock);
      if (older->CacheBlock) older->CacheBlock->Validate = older;
      older->Empty = v->Empty;
      FreeVersion(v);
      if (older->CacheBlock) Touch(older, false);
    } else {
      LinkRemove<TkrModifiedBlock, &TkrModifiedBlock::LevelNext, &TkrModifiedBlock::LevelPrior>(
          level->FirstBlock, level->LastBlock, v);
      --level->BlockCount;
      v->Level = below;
      LinkAppend<TkrModifiedBlock, &TkrModifiedBlock::LevelNext, &TkrModifiedBlock::LevelPrior>(
          below->FirstBlock, below->LastBlock, v);
      ++below->BlockCount;
    }
  }
  for (TkrBaseFile* f = t->FirstFile; f; f = f->NextInTransaction)
    if (f->OwningLevel == level) f->OwningLevel = below;
}

// ---- Rollback
// -------------------------------------------------------------------------------------

void TkrBufferManager::RecomputeTransactionBlockCount(TkrReadOnlyBlock* b) {
  TkrBaseFile& file = *b->File;
  if (b->BlockNumber != 0 || !file.HeaderFactory) return;
  TkrModifiedBlock* v = b->NewestVersion;
  if (v && !v->Empty && v->CacheBlock) {
    v->EnsureLoaded();
    file.TransactionBlockCount = file.HeaderFactory->HeaderBlockCount(v->CacheBlock->Data);
  } else {
    file.TransactionBlockCount = file.CommittedBlockCount;
  }
}

void TkrBufferManager::UndoVersion(TkrModifiedBlock* v) {
  TkrReadOnlyBlock* b = v->Block;
  TkrBaseTransaction* t = v->Level->Transaction;
  FreeVersion(v);
  if (!b->NewestVersion) {
    BlockLeaveTransaction(b);
    if (b->IsNew && b->UseCount.load() == 0) {
      if (b->CacheBlock) GiveUpMemory(b);
      if (FreeBlockIfUnused(b)) return;
    }
  }
  if (!t->IsSnapshot()) RecomputeTransactionBlockCount(b);
}

void TkrBufferManager::UndoBlock(TkrReadOnlyBlock* b) {
  TkrBaseTransaction* t = b->Transaction;
  while (b->NewestVersion) FreeVersion(b->NewestVersion);
  BlockLeaveTransaction(b);
  if (b->BlockNumber == 0 && t && !t->IsSnapshot())
    b->File->TransactionBlockCount = b->File->CommittedBlockCount;
  if (b->IsNew && b->UseCount.load() == 0) {
    if (b->CacheBlock) GiveUpMemory(b);
    FreeBlockIfUnused(b);
  }
}

void TkrBufferManager::RollbackLevelLocked(TkrBaseTransactionLevel* level) {
  TkrBaseTransaction* t = level->Transaction;
  if (level->Depth() > 0) {
    ++Counters[kccTransactionRollbackNested];
    if (level->NestDepth > 0) {
      // Nesting counted on one level cannot be undone apart from the level's own changes:
      // the transaction can only be rolled back as a whole now.
      level->State |= krTransLevelCorrupted;
      return;
    }
    while (TkrModifiedBlock* v = level->LastBlock) UndoVersion(v);
    for (TkrBaseFile* f = t->FirstFile; f;) {
      TkrBaseFile* next = f->NextInTransaction;
      if (f->OwningLevel == level) FileLeaveTransaction(*f);
      f = next;
    }
    return;
  }
  ++Counters[kccTransactionRollback];
  t->Journal.reset();
  DiscardTransaction(t);
  Evict(true);
}

void TkrBufferManager::DiscardTransaction(TkrBaseTransaction* t) {
  TkrPadlockGuard guard(Padlock);
  while (TkrReadOnlyBlock* b = t->FirstBlock) UndoBlock(b);
  while (TkrBaseFile* f = t->FirstFile) FileLeaveTransaction(*f);
}

void TkrBufferManager::Rollback(TkrBaseTransaction* t) {
  if (!t) return;
  TkrPadlockGuard guard(Padlock);
  RollbackLevelLocked(t->CurrentLevel);
}

void TkrBufferManager::RollbackLevel(TkrBaseTransactionLevel* level) {
  if (!level) return;
  TkrPadlockGuard guard(Padlock);
  RollbackLevelLocked(level);
}

// ---- Statistics
// -----------------------------------------------------------------------------------

void TkrBufferManager::GetStatisticNames(rtl::TStringList& list) {
  const bool awe = HasLargeMemory();
  const std::string m = awe ? " Mapped " : " ";
  if (awe) {
    list.Add("Block Cache Allocated Available(Recently / Frequently)");
    list.Add("Block Cache Allocated Used (Recently / Frequently)");
    list.Add("Block Cache Allocated Tracked (Recently / Frequently)");
  }
  list.Add("Block Cache" + m + "Available (Recently / Frequently)");
  list.Add("Block Cache" + m + "Used (Recently / Frequently)");
  list.Add("Block Cache" + m + "Tracked (Recently / Frequently)");
  list.Add("Block Cache Miss Recently Used");
  list.Add("Block Cache Miss Frequently Used");
  if (awe) {
    list.Add("Block Cache Hit Allocated Recently Used");
    list.Add("Block Cache Hit Allocated Frequently Used");
  }
  list.Add("Block Cache Hit" + m + "Recently Used");
  list.Add("Block Cache Hit" + m + "Frequently Used");
  list.Add("Block Cache Eviction" + m + "Recently Used");
  list.Add("Block Cache Eviction" + m + "Frequently Used");
  if (awe) {
    list.Add("Block Cache Eviction Allocated Recently Used");
    list.Add("Block Cache Eviction Allocated Frequently Used");
  }
  list.Add("Transaction Commit");
  list.Add("Transaction Commit Nested");
  list.Add("Transaction Rollback");
  list.Add("Transaction Rollback Nested");
  list.Add("Blocks Read");
  list.Add("Blocks Written");
  list.Add("Temporary Storage in use");
}

void TkrBufferManager::GetStatisticValues(rtl::TStringList& list) {
  TkrPadlockGuard guard(Padlock);
  auto memory = [&](const int64_t values[2]) {
    list.Add(rtl::IntToStr((values[0] + values[1]) * 4) + " ( " + rtl::IntToStr(values[0] * 4) +
             " / " + rtl::IntToStr(values[1] * 4) + " ) kbyte");
  };
  auto counter = [&](uint64_t value) { list.Add(rtl::UIntToStr(value)); };
  const bool awe = HasLargeMemory();
  if (awe) {
    memory(Available[1]);
    memory(Used[1]);
    memory(Tracked[1]);
  }
  memory(Available[2]);
  memory(Used[2]);
  memory(Tracked[2]);
  counter(Counters[kccMissRecently]);
  counter(Counters[kccMissFrequently]);
  if (awe) {
    counter(Counters[kccHitAllocatedRecently]);
    counter(Counters[kccHitAllocatedFrequently]);
  }
  counter(Counters[kccHitRecently]);
  counter(Counters[kccHitFrequently]);
  counter(Counters[kccEvictionRecently]);
  counter(Counters[kccEvictionFrequently]);
  if (awe) {
    counter(Counters[kccEvictionAllocatedRecently]);
    counter(Counters[kccEvictionAllocatedFrequently]);
  }
  counter(Counters[kccTransactionCommit]);
  counter(Counters[kccTransactionCommitNested]);
  counter(Counters[kccTransactionRollback]);
  counter(Counters[kccTransactionRollbackNested]);
  counter(BlocksRead.load());
  counter(BlocksWritten.load());
  list.Add(rtl::UIntToStr(TempStorage->InUse() / 1024) + " kbyte");
}

void TkrBufferManager::GetStatisticDefaults(rtl::TStringList& list) {
  const bool awe = HasLargeMemory();
  const int memoryLines = awe ? 6 : 3;
  const int counters = awe ? 16 : 12;
  for (int i = 0; i < memoryLines; ++i) list.Add("0 ( 0 / 0 ) kbyte");
  for (int i = 0; i < counters; ++i) list.Add("0");
  list.Add("0 kbyte");
}

// ---- TkrBlockAccess
// -------------------------------------------------------------------------------

TkrBaseFileHeaderAccess* TkrBlockAccess::HeaderAccess(TkrBaseTransaction* transaction,
                                                      bool forWrite) {
  RTL_ASSERT(kUnit, File->HeaderFactory != nullptr);
  return File->HeaderFactory->CreateHeaderAccess(transaction, forWrite, this);
}

uint64_t TkrBlockAccess::HeaderTransactionNumber(TkrBaseTransaction* transaction) {
  TkrBlockGuard header;
  header.Data =
      File->BufferManager->AccessHeaderBlock(*File, transaction, nullptr, false, header.Releaser);
  return ReadQWord(header.Data + 8);
}

void TkrBlockAccess::ChangePassword(TkrBaseTransaction* transaction, std::string_view password) {
  if (MainAccess || !File->EncryptionEngine) throw EkrBaseFileException(kErrNotSupported);
  rtl::Owned<TkrBaseFileHeaderAccess> header(HeaderAccess(transaction, true));
  header->ChangePassword(password);
}

// ---- TkrBaseFileHeaderAccess
// ----------------------------------------------------------------------

TkrBaseFileHeaderAccess::TkrBaseFileHeaderAccess(TkrBaseTransaction* transaction, bool forWrite,
                                                 TkrBlockAccess* blockAccess)
    : OpenForWrite(forWrite),
      BlockAccess(blockAccess),
      File(blockAccess->File),
      transaction_(transaction) {}

TkrBaseFileHeaderAccess::~TkrBaseFileHeaderAccess() {
  Releaser.Release(Header);
}

void TkrBaseFileHeaderAccess::AfterConstruction() {
  TkrObject::AfterConstruction();
  if (BlockAccess->MainAccess)
    MainHeader.reset(static_cast<TkrFileHeaderAccessClass>(ClassType())
                         ->Create(transaction_, OpenForWrite, BlockAccess->MainAccess));
  LoadHeader(transaction_);
}

uint32_t TkrBaseFileHeaderAccess::BlockCount() {
  if (MainHeader) return MainHeader->BlockCount();
  return ReadDWord(Header + 32);
}

void TkrBaseFileHeaderAccess::LoadHeader(TkrBaseTransaction* transaction) {
  Header = BlockAccess->ReadBlock(transaction, BlockAccess->HeaderBlock, BlockAccess->BlockOwnerID,
                                  OpenForWrite, Releaser);
}

uint8_t* TkrBaseFileHeaderAccess::AllocateBlock(TkrBaseTransaction*, int32_t, TkrBlockReleaser&) {
  rtl::AssertFailed(kUnit, "AllocateBlock is abstract", __LINE__);
}

void TkrBaseFileHeaderAccess::FreeBlock(TkrBaseTransaction*, uint8_t*) {
  rtl::AssertFailed(kUnit, "FreeBlock is abstract", __LINE__);
}

uint16_t TkrBaseFileHeaderAccess::HeaderSection(std::string_view, uint16_t, bool, bool) {
  rtl::AssertFailed(kUnit, "HeaderSection is abstract", __LINE__);
}

void TkrBaseFileHeaderAccess::ChangePassword(std::string_view) {
  throw EkrFileHeaderAccessException(kErrNotSupported);
}

void TkrBaseFileHeaderAccess::MakeWritable(TkrBaseTransaction* transaction) {
  if (OpenForWrite) return;
  Releaser.Release(Header);
  OpenForWrite = true;
  transaction_ = transaction;
  if (MainHeader) MainHeader->MakeWritable(transaction);
  LoadHeader(transaction);
}

uint8_t* TkrBlockAccess::ReadBlock(TkrBaseTransaction* transaction, uint32_t blockNumber,
                                   int32_t ownerID, bool forWrite, TkrBlockReleaser& releaser) {
  uint8_t* data =
      File->BufferManager->AccessBlockEx(*File, transaction, blockNumber, forWrite, releaser);
  try {
    if (File->HeaderFactory) File->HeaderFactory->VerifyBlockOwner(data, blockNumber, ownerID);
  } catch (...) {
    releaser.Release(data);
    throw;
  }
  return data;
}

bool TkrBlockAccess::ModifyBlock(uint32_t blockNumber, TkrBaseTransaction* transaction,
                                 uint8_t*& data) {
  return File->BufferManager->ModifyCachedBlock(*File, blockNumber, transaction, data);
}

bool TkrBlockAccess::IsValidBlock(uint32_t blockNumber, TkrBaseTransaction* transaction) {
  if (blockNumber == 0) return false;
  if (transaction && File->OwningTransaction == transaction)
    return blockNumber < File->TransactionBlockCount;
  if (transaction && transaction->IsSnapshot()) {
    TkrBufferManager* bm = File->BufferManager;
    TkrPadlockGuard guard(bm->Padlock);
    TkrFileSnapShotLink* link = bm->FindFileLink(transaction, *File);
    return blockNumber < (link ? link->SnapshotBlockCount : File->CommittedBlockCount);
  }
  return blockNumber < File->CommittedBlockCount;
}

// ---- Setting up a new file
// ------------------------------------------------------------------------

void TkrBaseFile::SetHeaderFormatSignature(TkrBaseTransaction* transaction,
                                           const rtl::TStringList* passwords,
                                           TkrHeaderSignature signature) {
  RTL_ASSERT(kUnit, BufferManager != nullptr);
  TkrPadlockGuard guard(BufferManager->Padlock);
  TkrBlockGuard header;
  header.Data = BufferManager->AccessBlock(*this, transaction, 0, header.Releaser);
  HeaderFormatSignature = signature;
  HeaderFactory = TkrBaseFileHeaderAccessFactory::CreateForSignature(signature, header.Data, *this);
  if (!EncryptionEngineName.empty())
    EncryptionEngine = TkrBaseEncryptionEngine::CreateByName(EncryptionEngineName, passwords,
                                                             HeaderFactory->KeyArea(header.Data),
                                                             true, EncryptionLevel);
  else
    EncryptionEngine.reset();
  if (InMemory()) {
    MaxBlockCount = 0xFFFFFFFFu;
  } else {
    const uint64_t blocks = MaxFileSize() >> BlockShift();
    MaxBlockCount = blocks > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(blocks);
  }
}

// ---- Unit
// ------------------------------------------------------------------------------------------

void krsrBufferManager_Initialize() {
  NodePool();
}

void krsrBufferManager_Finalize() {}

}  // namespace kr
