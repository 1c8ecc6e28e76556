// Block files, the header formats by signature, the block table of a file, and the
// accesses of one engine to one file and its header.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include <mutex>
#include "engine/storage/krsrBufferManagerInternal.h"

#include "engine/dictionary/krsdDataDictionary.h"
#include "engine/foundation/krllComponents.h"
#include "engine/storage/krsrHeldBlocks.h"
#include "platform/os/Files.h"
#include "platform/os/Paths.h"
#include "platform/rtl/Registry.h"
#include "platform/rtl/SysUtils.h"

namespace kr {

using namespace cache;

namespace {

// ---- Header formats by signature ----

struct TFormatEntry {
  TkrHeaderSignature signature;
  TkrFileHeaderAccessFactoryClass factoryClass;
};

// Every access to entries takes the lock. Registration keeps the order by text, and since each
// signature has exactly one text, equal signatures would land at the same place.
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
  // Read under the same lock as the search, so that callers can tell an empty registry from an
  // unknown signature and raise different errors.
  empty = f.entries.empty();
  for (const TFormatEntry& e : f.entries)
    if (e.signature == signature) return e.factoryClass;
  return nullptr;
}

}  // namespace

// Each thread has one buffer of krMaxBlockSize bytes, and each call returns the same address. The
// next block read or write on the thread overwrites it, so its contents must not be kept across
// such a call.
uint8_t* cache::BlockBuffer() {
  thread_local std::vector<uint8_t> buffer(krMaxBlockSize);
  return buffer.data();
}

std::string krHeaderSignatureText(TkrHeaderSignature signature) {
  std::string text(4, '\0');
  // The lowest byte becomes the first character: 0x44434241 gives "ABCD".
  for (int i = 0; i < 4; ++i)
    text[static_cast<size_t>(i)] = static_cast<char>(signature >> (8 * i));
  return text;
}

TkrHeaderSignature krReadHeaderSignature(const uint8_t* block) {
  return rtl::GetU32(block);
}

// ---- TkrBaseFileHeaderAccessFactory ------------------------------------------------------

void TkrBaseFileHeaderAccessFactory::VerifyBlockOwner(const uint8_t* block, uint32_t blockNumber,
                                                      int32_t ownerID) {
  const uint32_t found = rtl::GetU32(block + krbhBlockNumber);
  // A block that carries number 0 passes only when the caller expects owner 0. Block 7 with a
  // stored 0 is accepted for owner 0 and refused for owner 12; a stored 8 is refused for both.
  if (found == blockNumber || (found == 0 && ownerID == 0)) return;
  throw EkrFileHeaderAccessException(
      krErrCorruptBlock, "Block %d is identified as block %d in the block header in file \"%s\"",
      {blockNumber, found, File->FileName});
}

// Stricter than VerifyBlockOwner: a stored 0 is accepted for block 0 alone.
void TkrBaseFileHeaderAccessFactory::VerifyBlock(const uint8_t* block, uint32_t blockNumber) {
  const uint32_t found = rtl::GetU32(block + krbhBlockNumber);
  if (found == blockNumber) return;
  throw EkrFileHeaderAccessException(
      krErrCorruptBlock, "Block %d is identified as block %d in the block header in file \"%s\"",
      {blockNumber, found, File->FileName});
}

uint32_t TkrBaseFileHeaderAccessFactory::HeaderBlockCount(const uint8_t* header) {
  return rtl::GetU32(header + krfhBlocksInUse);
}

TkrBaseFileHeaderAccess* TkrBaseFileHeaderAccessFactory::CreateHeaderAccess(
    TkrBaseTransaction* transaction, bool forWrite, TkrBlockAccess* blockAccess) {
  // The format class is taken from the object's runtime class, so one base method serves every
  // registered format.
  const TkrFileHeaderAccessClass cls =
      static_cast<TkrFileHeaderAccessFactoryClass>(ClassType())->HeaderAccessClass();
  if (!cls)
    rtl::AssertFailed("krsrBufferManager", "the header format has no header access", __LINE__);
  return cls->Create(transaction, forWrite, blockAccess);
}

rtl::Owned<TkrBaseFileHeaderAccessFactory> TkrBaseFileHeaderAccessFactory::CreateForSignature(
    TkrHeaderSignature signature, uint8_t* header, TkrBaseFile& file) {
  // The factory is told 0 for an existing file; the class is found by the stored bytes.
  const TkrHeaderSignature lookup = signature != 0 ? signature : rtl::GetU32(header);
  bool empty = false;
  const TkrFileHeaderAccessFactoryClass cls = FindFormat(lookup, empty);
  if (empty) throw EkrFileHeaderAccessException(krErrNoHeaderFormats);
  if (!cls)
    throw EkrFileHeaderAccessException(
        krErrCannotOpenFile,
        "\"%s\" is not a KarviDB formatted file, or its file header is corrupt", {file.FileName});
  // The caller's signature is passed on, not the one looked up, so the factory can still tell an
  // existing file (0) from a new one.
  return cls->Create(signature, file, header);
}

uint32_t TkrBaseFileHeaderAccessFactory::TrailerSizeForSignature(TkrHeaderSignature signature) {
  bool empty = false;
  const TkrFileHeaderAccessFactoryClass cls = FindFormat(signature, empty);
  if (empty) throw EkrFileHeaderAccessException(krErrNoHeaderFormats);
  if (!cls) throw EkrFileHeaderAccessException(krErrUnknownHeaderFormat);
  return cls->BlockTrailerSize();
}

void TkrBaseFileHeaderAccessFactory::ValidateDictionary(const TkrDataDictionary& dictionary,
                                                        uint8_t level) {
  const std::string& text = dictionary.HeaderFormatSignature();
  const bool fourBytes = text.size() == 4;
  bool empty = false;
  // A text that is not four bytes long is still looked up, as 0, because the call also sets empty.
  // The class found that way is then dropped, so the missing registry is reported ahead of the
  // unknown format.
  TkrFileHeaderAccessFactoryClass cls =
      FindFormat(fourBytes ? rtl::GetU32(reinterpret_cast<const uint8_t*>(text.data())) : 0, empty);
  if (!fourBytes) cls = nullptr;
  if (empty) throw EkrFileHeaderAccessException(krErrNoHeaderFormats);
  if (!cls) throw EkrFileHeaderAccessException(krErrUnknownHeaderFormat);
  TkrBaseEncryptionEngine::KeyAreaSizeByName(dictionary.EncryptionEngineName(), level);
  cls->CheckCreate(dictionary, false);
}

void krRegisterHeaderAccessFactory(TkrFileHeaderAccessFactoryClass factoryClass,
                                   TkrHeaderSignature signature) {
  TFormats& f = Formats();
  std::lock_guard<std::mutex> lock(f.lock);
  const std::string text = krHeaderSignatureText(signature);
  // The search uses the text order the list is kept in, not the numeric order of the signatures,
  // which differs because the first character is the lowest byte. A duplicate can therefore only
  // be at the place found, and it raises before the list is changed.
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
  // Removes every entry of the class, so a class registered under two signatures loses both.
  std::erase_if(f.entries, [&](const TFormatEntry& e) { return e.factoryClass == factoryClass; });
}

// ---- TkrBaseFile -----------------------------------------------------------------------------

std::atomic<TkrFileClass> TkrBaseFile::DefaultFileInfoClass{nullptr};
std::atomic<TkrFileClass> TkrBaseFile::TableFileInfoClass{nullptr};

TkrBaseFile::~TkrBaseFile() {
  // Freed without Free: the blocks go without asking the (already destroyed) file class.
  if (BufferManager && (FirstCachedBlock || FirstSnapShotLink || OwningTransaction)) {
    // An exception must not leave a destructor, so a failure while the blocks are dropped is
    // swallowed here. BeforeDestruction has no such guard.
    try {
      BufferManager->DropFileBlocks(*this, false);
    } catch (...) {
    }
  }
}

// Runs while the object is still whole, so the release can call methods of the derived file class.
// It empties the file's block and snapshot lists, which the destructor tests again.
void TkrBaseFile::BeforeDestruction() {
  if (BufferManager && (FirstCachedBlock || FirstSnapShotLink || OwningTransaction))
    BufferManager->ReleaseFileBlocks(*this);
  TkrObject::BeforeDestruction();
}

rtl::Owned<TkrBaseFile> TkrBaseFile::CreateForPath(std::string_view path, bool isTable,
                                                   TkrBufferManager* bufferManager) {
  // A table falls back to the default class when no table class is set; the assertion fires only
  // when both are missing.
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

// An absolute name is used as given, apart from trimming. Any other name is joined to the file's
// folder, or to the current directory when Folder is empty.
void TkrBaseFile::ExpandPath(std::string_view name, std::string& path) {
  const std::string trimmed = rtl::Trim(name);
  if (os::IsAbsolutePath(trimmed)) {
    path = trimmed;
    return;
  }
  std::string folder = os::ExpandFileName(Folder.empty() ? std::string(".") : Folder);
  // The case of the folder name can only be matched against a directory that exists; otherwise the
  // folder stays as it was expanded.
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
  // The operating system reads into this thread's block buffer, which stays in the
  // processor's caches and address translation, and the bytes are copied on from there: a
  // block image is mostly memory not touched for a long time, and the system's own copy
  // into such memory costs several times the read into the buffer and this copy together.
  uint8_t* staged = BlockBuffer();
  // A size beyond the staging buffer is read straight into the target. So is a read whose target
  // is the staging buffer itself, as there is nothing to copy then.
  if (size <= krMaxBlockSize && buffer != staged) {
    ReadExactAt(size, staged, position);
    std::memcpy(buffer, staged, size);
  } else {
    ReadExactAt(size, buffer, position);
  }
  // The block at position 0 is left as read: it is the file header, which holds the key area the
  // encryption engine is created from, so it has to be readable before there is an engine. Other
  // blocks are decrypted in place.
  if (EncryptionEngine && position != 0)
    EncryptionEngine->DecryptBlock(static_cast<uint8_t*>(buffer), size);
}

void TkrBaseFile::WriteBlockData(uint32_t size, const void* data, uint64_t position) {
  uint8_t* staged = BlockBuffer();
  // The encrypted bytes go to the staging buffer, so the caller's image stays in plain form. The
  // header at position 0 is written unencrypted, matching the read.
  if (EncryptionEngine && position != 0) {
    RTL_ASSERT("krsrBufferManager", size <= krMaxBlockSize);
    EncryptionEngine->EncryptBlock(static_cast<const uint8_t*>(data), staged, size, position);
    WriteExactAt(size, staged, position);
  } else if (size <= krMaxBlockSize && data != staged) {
    // As for a read (see ReadBlockData): the image is mostly memory not touched for a long
    // time (a block written before the commit is one the cache let go), and the system's
    // own copy out of such memory costs several times this copy and its copy out of the
    // buffer together.
    std::memcpy(staged, data, size);
    WriteExactAt(size, staged, position);
  } else {
    WriteExactAt(size, data, position);
  }
}

// Writes images that are adjacent in the file with one system write. With size 4096, count 3 and
// position 8192, they are staged at 0, 4096 and 8192 and encrypted for the file positions 8192,
// 12288 and 16384.
void TkrBaseFile::WriteBlockRun(uint32_t size, uint32_t count, const uint8_t* const* images,
                                uint64_t position) {
  if (count == 1) {
    WriteBlockData(size, images[0], position);
    return;
  }
  // The run must not start at the header, because the loop below would encrypt it. The product is
  // taken in 64 bits so that it cannot wrap before it is compared, and the limit keeps the whole
  // run inside the staging buffer.
  RTL_ASSERT("krsrBufferManager", position != 0 && uint64_t{size} * count <= krMaxBlockSize);
  // Staged as WriteBlockData stages one image (see there), each in its place of the run.
  uint8_t* staged = BlockBuffer();
  for (uint32_t i = 0; i < count; ++i) {
    uint8_t* target = staged + uint64_t{i} * size;
    if (EncryptionEngine)
      EncryptionEngine->EncryptBlock(images[i], target, size, position + uint64_t{i} * size);
    else
      std::memcpy(target, images[i], size);
  }
  WriteExactAt(size * count, staged, position);
}

uint32_t TkrBaseFile::PhysicalBlockCount() {
  // The shift drops an incomplete last block: 10000 bytes with a shift of 12 count as 2 blocks.
  const uint64_t blocks = GetSizeDirect() >> BlockShift();
  return blocks > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(blocks);
}

int32_t TkrBaseFile::ScanBlocks(void* context, TkrScanBlocksCallback callback, void* data) {
  return ScanBlocks(context, callback, data, 0, PhysicalBlockCount());
}

int32_t TkrBaseFile::ScanBlocks(void* context, TkrScanBlocksCallback callback, void* data,
                                uint32_t first, uint32_t count) {
  // The sum is formed in 64 bits, since a large count would wrap in 32: first 10 with count
  // 0xFFFFFFFF would end at 9 and scan nothing. The physical size then caps the range, so a first
  // block past the end gives an empty scan and the result 0.
  const auto end =
      static_cast<uint32_t>(std::min<uint64_t>(uint64_t{first} + count, PhysicalBlockCount()));
  const uint32_t size = BlockSize();
  std::vector<uint8_t> buffer(size);
  int32_t result = 0;
  for (uint32_t n = first; n < end; ++n) {
    const uint8_t* block = buffer.data();
    try {
      ReadBlockData(size, buffer.data(), uint64_t{n} << BlockShift());
    } catch (const rtl::Exception&) {
      // A block that cannot be read does not end the scan; the callback gets null in place of its
      // bytes.
      block = nullptr;
    }
    if (callback) {
      result = callback(data, context, n, block);
      // Only 1 stops the scan. Other results are overwritten by the next call, so the caller gets
      // the answer for the last block visited.
      if (result == 1) break;
    }
  }
  return result;
}

// Opens an existing file's header in dependent steps: the signature selects the format, the
// format's factory sees the bytes, the block size is checked, the full header block is read, and
// the key area in it yields the encryption engine. Any failure raises.
void TkrBaseFile::OpenHeader(const rtl::TStringList* passwords) {
  std::vector<uint8_t> header(krMaxBlockSize);
  // The block size is not known yet, so the first 4096 bytes are read; the buffer is large enough
  // for the larger read that may follow.
  ReadExactAt(4096, header.data(), 0);
  HeaderFormatSignature = rtl::GetU32(header.data());
  rtl::Owned<TkrBaseFileHeaderAccessFactory> factory =
      TkrBaseFileHeaderAccessFactory::CreateForSignature(0, header.data(), *this);
  // Must come before BlockSize() decides how much is read into the buffer, which holds
  // krMaxBlockSize bytes.
  if (BlockSizeCode > krMaxFileBlockSizeCode)
    throw EkrBaseFileException(
        krErrCannotOpenFile,
        "\"%s\" is not a KarviDB formatted file, or its file header is corrupt", {FileName});
  // With size code 0 the bytes already read serve as the header block; any other code has the
  // block read again at its full size.
  if (BlockSizeCode != 0) ReadExactAt(BlockSize(), header.data(), 0);
  // Versions are kept as integers scaled by 10000, so 12345 is shown as 1.2345.
  if (EngineVersion > krEngineVersion)
    throw EkrBaseFileException(krErrNewerVersion,
                               "Table \"%s\" was created with version %5.4f of KarviDB, which is "
                               "newer than this server's version (%5.4f).",
                               {FileName, EngineVersion / 10000.0, krEngineVersion / 10000.0});
  // Block numbers have 32 bits, so the limit derived from the largest file size is capped at
  // 0xFFFFFFFF.
  const uint64_t blocks = MaxFileSize() >> BlockShift();
  MaxBlockCount = blocks > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(blocks);
  if (!EncryptionEngineName.empty())
    EncryptionEngine = TkrBaseEncryptionEngine::CreateByName(
        EncryptionEngineName, passwords, factory->KeyArea(header.data()), false, EncryptionLevel);
  else
    EncryptionEngine.reset();
  // Handed to the file last: the local factory was still needed for the key area above, and a
  // failure before this line leaves HeaderFactory as it was.
  HeaderFactory = std::move(factory);
}

uint64_t krMaxFileSizeForPath(std::string_view path) {
  return os::GetMaxFileSize(path);
}

// ---- The block table ----------------------------------------------------------------------

namespace {

// The pool of block table nodes.
TkrFixedMemoryPool& NodePool() {
  return krMemoryPool(sizeof(TkrBlockTableNode));
}

// Each node is also linked into the file's own list, so the whole table can be freed without
// walking its levels. The braces start it with no entries and a zero count, which TableInsert
// relies on.
TkrBlockTableNode* NewNode(TkrBaseFile& file) {
  auto* node = new (NodePool().Alloc()) TkrBlockTableNode{};
  LinkPush<TkrBlockTableNode, &TkrBlockTableNode::Next, &TkrBlockTableNode::Prior>(file.FirstNode,
                                                                                   node);
  return node;
}

void FreeNode(TkrBaseFile& file, TkrBlockTableNode* node) {
  LinkUnlink<TkrBlockTableNode, &TkrBlockTableNode::Next, &TkrBlockTableNode::Prior>(file.FirstNode,
                                                                                     node);
  // The node was built with placement new in pool memory, so its destructor is called explicitly
  // and the memory goes back to the pool instead of to delete.
  node->~TkrBlockTableNode();
  NodePool().Free(node);
}

}  // namespace

// Each byte of the block number selects an entry in one level, highest byte first: block
// 0x01020304 goes through BlockTable[1], then entries 2, 3 and 4. Missing nodes are made on the
// way down, and the count in a node goes up only when one of its entries stops being null. Block 0
// is kept in HeaderBlock instead.
void cache::TableInsert(TkrBaseFile& file, uint32_t n, TkrReadOnlyBlock* block) {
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
  // A block may be entered once only; overwriting an entry would also count it twice and keep the
  // node from ever being freed.
  RTL_ASSERT(kCacheUnit, leaf == nullptr);
  leaf = block;
  ++c->Count;
}

// The block must be in the table, as the path to it is followed without null checks. Nodes that
// become empty are freed from the lowest level up, and the walk stops at the first one that still
// has entries.
void cache::TableRemove(TkrBaseFile& file, uint32_t n) {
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
  // The parent's entry is cleared along with the freed node, since lookups take any entry that is
  // not null for a live node.
  b->Entries[(n >> 8) & 255] = nullptr;
  if (--b->Count > 0) return;
  FreeNode(file, b);
  a->Entries[(n >> 16) & 255] = nullptr;
  if (--a->Count > 0) return;
  FreeNode(file, a);
  a = nullptr;
}

void cache::TableClear(TkrBaseFile& file) {
  while (file.FirstNode) FreeNode(file, file.FirstNode);
  // The top-level pointers refer to nodes just freed, so they have to be cleared before the next
  // lookup.
  std::fill(std::begin(file.BlockTable), std::end(file.BlockTable), nullptr);
  file.HeaderBlock = nullptr;
}

// The caller holds the padlock, and the pointer is good only while that holds, as another thread
// may drop the block afterwards. A null at any level means that no block of that range is cached.
TkrReadOnlyBlock* TkrBufferManager::FindBlock(TkrBaseFile& file, uint32_t n) {
  AssertLocked();
  if (n == 0) return file.HeaderBlock;
  const TkrBlockTableNode* a = file.BlockTable[n >> 24];
  if (!a) return nullptr;
  const auto* b = static_cast<const TkrBlockTableNode*>(a->Entries[(n >> 16) & 255]);
  if (!b) return nullptr;
  const auto* c = static_cast<const TkrBlockTableNode*>(b->Entries[(n >> 8) & 255]);
  if (!c) return nullptr;
  return static_cast<TkrReadOnlyBlock*>(c->Entries[n & 255]);
}

// The answer describes the moment of the lookup; the padlock is free again when the caller sees
// it.
bool TkrBufferManager::IsCached(TkrBaseFile& file, uint32_t blockNumber) {
  TLock lock(*this);
  return FindBlock(file, blockNumber) != nullptr;
}

// ---- Releasing a file's blocks
// --------------------------------------------------------------------

void TkrBufferManager::ReleaseFileBlocks(TkrBaseFile& file) {
  DropFileBlocks(file, true);
}

// Takes everything the cache holds for the file away under one hold of the padlock: snapshot links
// first, then each block with its versions, then the file's tie to its transaction and the block
// table. The destructor passes false for discardQueued because the derived file class is gone by
// then.
void TkrBufferManager::DropFileBlocks(TkrBaseFile& file, bool discardQueued) {
  TLock lock(*this);
  krBlocksChanged(file);
  // An image a reader still holds is retired with the block and freed after its release.
  if (discardQueued) file.DiscardDirtyBlocks();
  // A link sits in two lists, the file's and its transaction's, and must leave both before it is
  // deleted, or the transaction would keep a dangling pointer.
  while (TkrFileSnapShotLink* link = file.FirstSnapShotLink) {
    LinkUnlink<TkrFileSnapShotLink, &TkrFileSnapShotLink::FileNext,
               &TkrFileSnapShotLink::FilePrior>(file.FirstSnapShotLink, link);
    LinkRemove<TkrFileSnapShotLink, &TkrFileSnapShotLink::TransactionNext,
               &TkrFileSnapShotLink::TransactionPrior>(link->Transaction->FirstFileLink,
                                                       link->Transaction->LastFileLink, link);
    delete link;
  }
  // The loop takes the list head each time, so it depends on RemoveCommitted unlinking the block.
  // That call comes last because the steps before it still use the block.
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

// ---- TkrBlockAccess
// -------------------------------------------------------------------------------

TkrBaseFileHeaderAccess* TkrBlockAccess::HeaderAccess(TkrBaseTransaction* transaction,
                                                      bool forWrite) {
  RTL_ASSERT(kCacheUnit, File->HeaderFactory != nullptr);
  return File->HeaderFactory->CreateHeaderAccess(transaction, forWrite, this);
}

uint64_t TkrBlockAccess::HeaderTransactionNumber(TkrBaseTransaction* transaction) {
  TkrBlockGuard header;
  header.Data =
      File->BufferManager->AccessHeaderBlock(*File, transaction, nullptr, false, header.Releaser);
  // The number is copied out while the guard still holds the header block.
  return rtl::GetU64(header.Data + krbhTransactionNumber);
}

void TkrBlockAccess::ChangePassword(TkrBaseTransaction* transaction, std::string_view password) {
  // Refused for an access that depends on a main access, and for a file without encryption, which
  // has no password to change.
  if (MainAccess || !File->EncryptionEngine)
    throw EkrBaseFileException(krErrCapabilityNotSupported);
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

// Loading waits until construction is complete, because ClassType() must yield the concrete class
// so that the main header is opened with the same format. The main header is opened before this
// access's own one.
void TkrBaseFileHeaderAccess::AfterConstruction() {
  TkrObject::AfterConstruction();
  if (BlockAccess->MainAccess)
    MainHeader.reset(static_cast<TkrFileHeaderAccessClass>(ClassType())
                         ->Create(transaction_, OpenForWrite, BlockAccess->MainAccess));
  LoadHeader(transaction_);
}

// With a main access the count comes from the main header, not from this access's own block.
uint32_t TkrBaseFileHeaderAccess::BlockCount() {
  if (MainHeader) return MainHeader->BlockCount();
  return rtl::GetU32(Header + krfhBlocksInUse);
}

void TkrBaseFileHeaderAccess::LoadHeader(TkrBaseTransaction* transaction) {
  Header = BlockAccess->ReadBlock(transaction, BlockAccess->HeaderBlock, BlockAccess->BlockOwnerID,
                                  OpenForWrite, Releaser);
}

uint8_t* TkrBaseFileHeaderAccess::AllocateBlock(TkrBaseTransaction*, int32_t, TkrBlockReleaser&) {
  rtl::AssertFailed(kCacheUnit, "AllocateBlock is abstract", __LINE__);
}

uint8_t* TkrBaseFileHeaderAccess::AllocateBlockEx(TkrBaseTransaction* transaction, int32_t ownerID,
                                                  TkrBlockReleaser& releaser, bool& zeroFilled) {
  // The base cannot tell what the allocated block contains, so it reports that the bytes may not
  // be zero.
  zeroFilled = false;
  return AllocateBlock(transaction, ownerID, releaser);
}

void TkrBaseFileHeaderAccess::FreeBlock(TkrBaseTransaction*, uint8_t*) {
  rtl::AssertFailed(kCacheUnit, "FreeBlock is abstract", __LINE__);
}

uint16_t TkrBaseFileHeaderAccess::HeaderSection(std::string_view, uint16_t, bool, bool) {
  rtl::AssertFailed(kCacheUnit, "HeaderSection is abstract", __LINE__);
}

void TkrBaseFileHeaderAccess::ChangePassword(std::string_view) {
  throw EkrFileHeaderAccessException(krErrCapabilityNotSupported);
}

// Goes from reading to writing only; a second call does nothing. The header is released and read
// again, so pointers taken from Header before the call are no longer valid.
void TkrBaseFileHeaderAccess::MakeWritable(TkrBaseTransaction* transaction) {
  if (OpenForWrite) return;
  Releaser.Release(Header);
  // Set before LoadHeader, which passes this flag on as the kind of access it asks for.
  OpenForWrite = true;
  transaction_ = transaction;
  if (MainHeader) MainHeader->MakeWritable(transaction);
  LoadHeader(transaction);
}

namespace {

// The header format's owner check of a block just read; the access is released when it
// fails.
uint8_t* OwnerChecked(TkrBaseFile& file, uint8_t* data, uint32_t blockNumber, int32_t ownerID,
                      TkrBlockReleaser& releaser) {
  try {
    // The check is skipped while the file has no header format yet.
    if (file.HeaderFactory) file.HeaderFactory->VerifyBlockOwner(data, blockNumber, ownerID);
  } catch (...) {
    // On a failed check the caller gets an exception and no pointer, so it could not release the
    // access itself.
    releaser.Release(data);
    throw;
  }
  return data;
}

}  // namespace

uint8_t* TkrBlockAccess::ReadBlock(TkrBaseTransaction* transaction, uint32_t blockNumber,
                                   int32_t ownerID, bool forWrite, TkrBlockReleaser& releaser) {
  return OwnerChecked(
      *File,
      File->BufferManager->AccessBlockEx(*File, transaction, blockNumber, forWrite, releaser),
      blockNumber, ownerID, releaser);
}

uint8_t* TkrBlockAccess::ReadValidBlock(TkrBaseTransaction* transaction, uint32_t blockNumber,
                                        int32_t ownerID, bool forWrite, TkrBlockReleaser& releaser,
                                        TkrWarmRange warm) {
  uint8_t* data = File->BufferManager->AccessValidBlock(*File, transaction, blockNumber, forWrite,
                                                        releaser, warm);
  // Null means the cache gave no block for this number; the owner check then has nothing to look
  // at and is skipped.
  return data ? OwnerChecked(*File, data, blockNumber, ownerID, releaser) : nullptr;
}

bool TkrBlockAccess::ModifyBlock(uint32_t blockNumber, TkrBaseTransaction* transaction,
                                 uint8_t*& data) {
  return File->BufferManager->ModifyCachedBlock(*File, blockNumber, transaction, data);
}

bool TkrBlockAccess::IsValidBlock(uint32_t blockNumber, TkrBaseTransaction* transaction) {
  if (blockNumber == 0) return false;
  // Without a transaction only the committed count matters, so the answer needs no padlock.
  if (!transaction) return blockNumber < File->CommittedBlockCount;
  // The transaction that owns the file and the snapshots' links are kept under the block
  // cache's padlock: another session's transaction may join or leave the file meanwhile.
  TkrBufferManager* bm = File->BufferManager;
  TkrBufferManager::TLock lock(*bm);
  return bm->IsValidLocked(*File, transaction, blockNumber);
}

// Validity depends on who asks. With 100 blocks committed, 120 in the owning transaction and 90 in
// a snapshot, block 110 is valid for the owner only, and block 95 for everyone but the snapshot.
// Block 0 is never valid here.
bool TkrBufferManager::IsValidLocked(TkrBaseFile& file, TkrBaseTransaction* transaction,
                                     uint32_t blockNumber) {
  AssertLocked();
  if (blockNumber == 0) return false;
  if (!transaction) return blockNumber < file.CommittedBlockCount;
  if (file.OwningTransaction == transaction) return blockNumber < file.TransactionBlockCount;
  if (transaction->IsSnapshot()) {
    TkrFileSnapShotLink* link = FindFileLink(transaction, file);
    // A snapshot that has no link to the file yet is judged by the committed count.
    return blockNumber < (link ? link->SnapshotBlockCount : file.CommittedBlockCount.load());
  }
  return blockNumber < file.CommittedBlockCount;
}

// ---- Setting up a new file
// ------------------------------------------------------------------------

void TkrBaseFile::SetHeaderFormatSignature(TkrBaseTransaction* transaction,
                                           const rtl::TStringList* passwords,
                                           TkrHeaderSignature signature) {
  RTL_ASSERT(kCacheUnit, BufferManager != nullptr);
  TkrBufferManager::TLock lock(*BufferManager);
  TkrBlockGuard header;
  // The header is opened for writing only when there is a transaction. The padlock stays held for
  // the whole setup, so no other thread reaches the file's blocks through the cache halfway.
  header.Data = BufferManager->AccessLocked(*this, transaction, 0, transaction != nullptr, true,
                                            header.Releaser);
  HeaderFormatSignature = signature;
  // The real signature is passed, where OpenHeader passes 0, which tells the factory that the file
  // is new. It must exist before the encryption engine, whose key area it locates in the header.
  HeaderFactory = TkrBaseFileHeaderAccessFactory::CreateForSignature(signature, header.Data, *this);
  if (!EncryptionEngineName.empty())
    EncryptionEngine = TkrBaseEncryptionEngine::CreateByName(EncryptionEngineName, passwords,
                                                             HeaderFactory->KeyArea(header.Data),
                                                             true, EncryptionLevel);
  else
    EncryptionEngine.reset();
  if (InMemory()) {
    // An in-memory file has no file system limit, so only the 32-bit block number bounds it.
    MaxBlockCount = 0xFFFFFFFFu;
  } else {
    const uint64_t blocks = MaxFileSize() >> BlockShift();
    MaxBlockCount = blocks > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(blocks);
  }
}

// ---- Unit
// ------------------------------------------------------------------------------------------

void krsrBufferManager_Initialize() {
  // The pool returned is not used here; the call makes the request for this node size at start-up,
  // ahead of the first block.
  NodePool();
}

void krsrBufferManager_Finalize() {}

}  // namespace kr
