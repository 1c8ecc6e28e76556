// Block files and the block cache: the abstract block file (TkrBaseFile), what a file asks
// of the cached blocks it loads and writes out, the replication log's calls, the base of
// the header formats' factories with their registry by signature, the block cache
// (TkrBufferManager) with its block versions, the storage transactions with their levels,
// snapshots, journals and flush lists, and one engine's access to one file
// (TkrBlockAccess).
//
// Threads: one padlock per block cache serialises all cache, version, transaction and
// commit work. A block access hands out a data pointer and a releaser; the releaser runs
// without the padlock (the block's use count is atomic), and a block is never freed or
// given up while it is in use.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

#include <memory>
#include <vector>

#include "engine/foundation/krllComponents.h"
#include "engine/storage/krsdHeaderLayout.h"
#include "engine/storage/krsrEncryptionEngineBase.h"
#include "engine/storage/krsrTemporaryStorageBase.h"
#include "engine/storage/krsrTypes.h"
#include "platform/rtl/Classes.h"
#include "platform/rtl/System.h"
#include "platform/vendor/krllObjects.h"
#include "platform/vendor/krllPadlock.h"

namespace kr {

KR_DECLARE_EXCEPTION(EkrBaseFileException, EkrServerOSException);
KR_DECLARE_EXCEPTION(EkrBaseJournalEngineException, EkrServerException);
KR_DECLARE_EXCEPTION(EkrFileHeaderAccessException, EkrServerException);

class TkrBaseFile;
class TkrBufferManager;
class TkrDataDictionary;
class TkrBaseTransaction;
class TkrBaseTransactionLevel;
class TkrReadOnlyBlock;
class TkrBlockAccess;
class TkrBlockTableNode;
class TkrFileSnapShotLink;
class TkrBaseFileHeaderAccess;

// ---- Block geometry ----------------------------------------------------------------------

// Block sizes by code: 0 = 4096 ... 4 = 65536 bytes; the shift is 12 + code.
inline constexpr uint8_t krMaxFileBlockSizeCode = 4;
inline constexpr uint32_t krMaxBlockSize = 65536;
inline constexpr uint32_t krBlockSizeOfCode(uint8_t code) {
  return 4096u << code;
}
inline constexpr uint32_t krBlockShiftOfCode(uint8_t code) {
  return 12u + code;
}

// File flags.
inline constexpr uint8_t krFileFlagInMemory = 0x01;      // no operating-system file
inline constexpr uint8_t krFileFlagNoFlushQueue = 0x04;  // never queued for the flush thread
inline constexpr uint8_t krFileFlagReplicate = 0x08;     // changes also go to the replication log

// The four signature bytes of a header format as a little-endian value ("KR!2" is
// 'K' | 'R' << 8 | '!' << 16 | '2' << 24).
using TkrHeaderSignature = uint32_t;
inline constexpr TkrHeaderSignature krHeaderSignature(const char (&text)[5]) {
  return static_cast<uint32_t>(static_cast<uint8_t>(text[0])) |
         static_cast<uint32_t>(static_cast<uint8_t>(text[1])) << 8 |
         static_cast<uint32_t>(static_cast<uint8_t>(text[2])) << 16 |
         static_cast<uint32_t>(static_cast<uint8_t>(text[3])) << 24;
}
// The four bytes as text.
std::string krHeaderSignatureText(TkrHeaderSignature signature);
// The signature stored in the first four bytes of a block.
TkrHeaderSignature krReadHeaderSignature(const uint8_t* block);

// ---- What a file asks of the blocks it loads and writes -----------------------------------

// A cached block as its file handles it. The block cache's committed block version
// implements it; the file keeps the queued ones in its DirtyBlocks. All calls are made
// under the block cache's padlock.
class IkrFileBlock {
 public:
  virtual ~IkrFileBlock() = default;

  virtual uint32_t FileBlockNumber() const = 0;
  // Queueing on the file (AddDirtyBlock): sets the block's Dirty flag.
  virtual void MarkFileBlockDirty() = 0;
  // Before the block is written out: its bytes, mapped (memory that was moved out is
  // brought back, the block touched without counting an access and the cache trimmed);
  // "Blocks Written" is counted.
  virtual uint8_t* BeginFileBlockWrite() = 0;
  // After its image is in the file: clears the Dirty flag.
  virtual void EndFileBlockWrite() = 0;
  // Loading (LoadCacheBlock): the buffer of a block in the loading state.
  virtual uint8_t* BeginFileBlockLoad() = 0;
  // After its bytes were read: counts "Blocks Read".
  virtual void EndFileBlockLoad() = 0;
  // DiscardDirtyBlocks: the block leaves the cache (its committed version is freed, so it
  // is read from the file when next needed).
  virtual void DiscardFileBlock() = 0;
};

// The replication log, told about every block a file writes when the file's
// krFileFlagReplicate is set: BeginFile (the log reads the file's identity and block
// size code), WriteBlock for each block image in the order written, EndFile.
class IkrReplicaLog {
 public:
  virtual ~IkrReplicaLog() = default;
  // Around the files of one commit: the transaction number first, the end also after a
  // failure.
  virtual void BeginTransaction(uint64_t /*transactionNumber*/) {}
  virtual void EndTransaction() {}
  virtual void BeginFile(TkrBaseFile& file) = 0;
  virtual void WriteBlock(TkrBaseFile& file, uint32_t blockNumber, const uint8_t* image,
                          uint32_t size) = 0;
  virtual void EndFile(TkrBaseFile& file) = 0;
};

// ---- Header format factories --------------------------------------------------------------

class TkrBaseFileHeaderAccessFactory;
struct TkrFileHeaderAccessClassInfo;

// Metaclass of the header format factories: the virtual constructor
// Create(Signature, File, Header) and the class functions CheckCreate,
// BlockTrailerSize and HeaderAccessClass.
struct TkrFileHeaderAccessFactoryClassInfo : rtl::TClassInfo {
  rtl::Owned<TkrBaseFileHeaderAccessFactory> (*create)(TkrHeaderSignature signature,
                                                       TkrBaseFile& file, uint8_t* header);
  void (*checkCreate)(const TkrDataDictionary& dictionary, bool creating);
  uint32_t (*blockTrailerSize)();
  const TkrFileHeaderAccessClassInfo* (*headerAccessClass)();

  template <class Cls>
  TkrFileHeaderAccessFactoryClassInfo(const char* n, const rtl::TClassInfo* p, Cls*)
      : rtl::TClassInfo(n, p),
        create([](TkrHeaderSignature signature, TkrBaseFile& file,
                  uint8_t* header) -> rtl::Owned<TkrBaseFileHeaderAccessFactory> {
          if constexpr (std::is_abstract_v<Cls>) {
            rtl::AssertFailed("krsrBufferManager", "abstract header access factory class",
                              __LINE__);
          } else {
            return rtl::MakeOwned<Cls>(signature, file, header);
          }
        }),
        checkCreate(&Cls::CheckCreate),
        blockTrailerSize(&Cls::BlockTrailerSize),
        headerAccessClass(&Cls::HeaderAccessClass) {}

  rtl::Owned<TkrBaseFileHeaderAccessFactory> Create(TkrHeaderSignature signature, TkrBaseFile& file,
                                                    uint8_t* header) const {
    return create(signature, file, header);
  }
  void CheckCreate(const TkrDataDictionary& dictionary, bool creating) const {
    checkCreate(dictionary, creating);
  }
  uint32_t BlockTrailerSize() const { return blockTrailerSize(); }
  // The format's header access class; null for a format without accesses.
  const TkrFileHeaderAccessClassInfo* HeaderAccessClass() const { return headerAccessClass(); }
};
using TkrFileHeaderAccessFactoryClass = const TkrFileHeaderAccessFactoryClassInfo*;

// Reads and writes the common header fields of one format, checks every block loaded or
// written and creates the header accesses. Constructed with signature 0 for an existing
// file (reading the header's fields into the file), else for a new file (writing a new
// header into the block). The header formats add HeaderAccessClass, CheckCreate and
// CreateHeaderAccess.
class TkrBaseFileHeaderAccessFactory : public TkrObject {
  RTL_CLASS_META(TkrBaseFileHeaderAccessFactory, TkrObject, TkrFileHeaderAccessFactoryClassInfo)
 public:
  TkrBaseFile* File;

  TkrBaseFileHeaderAccessFactory(TkrHeaderSignature /*signature*/, TkrBaseFile& file,
                                 uint8_t* /*header*/)
      : File(&file) {}

  // Bytes at the end of every block that the format reserves.
  static uint32_t BlockTrailerSize() { return 0; }
  // Whether the format can hold a table of the dictionary (creating: a new file is to be
  // made); the base accepts every dictionary.
  static void CheckCreate(const TkrDataDictionary& /*dictionary*/, bool /*creating*/) {}
  // The class of the format's header accesses; the base has none.
  static const TkrFileHeaderAccessClassInfo* HeaderAccessClass() { return nullptr; }

  // The block's own number must be blockNumber (a block whose number field is 0 passes
  // when ownerID is 0); else EkrFileHeaderAccessException 8962.
  virtual void VerifyBlockOwner(const uint8_t* block, uint32_t blockNumber, int32_t ownerID);
  // Before a block is written and when one is loaded: the number check above.
  virtual void VerifyBlock(const uint8_t* block, uint32_t blockNumber);
  virtual int32_t BlockOwnerID(const uint8_t* /*block*/) { return 0; }
  // Blocks in use: the dword at 32.
  virtual uint32_t HeaderBlockCount(const uint8_t* header);
  // The header's encryption key area, or null.
  virtual uint8_t* KeyArea(uint8_t* /*header*/) { return nullptr; }
  // A new header access of the format's HeaderAccessClass for the block access (the
  // caller frees it); a format without one is an assertion failure.
  virtual TkrBaseFileHeaderAccess* CreateHeaderAccess(TkrBaseTransaction* transaction,
                                                      bool forWrite, TkrBlockAccess* blockAccess);

  // The factory registered for the signature (0: the first four bytes of header),
  // constructed on the file. No factory registered at all: 15414; an unregistered
  // signature: EkrFileHeaderAccessException 9992 naming the file.
  static rtl::Owned<TkrBaseFileHeaderAccessFactory> CreateForSignature(TkrHeaderSignature signature,
                                                                       uint8_t* header,
                                                                       TkrBaseFile& file);
  // The registered class's BlockTrailerSize; 15414 without factories, 15504 for an
  // unregistered signature.
  static uint32_t TrailerSizeForSignature(TkrHeaderSignature signature);
  // The format of the dictionary's header signature checks the dictionary (CheckCreate,
  // not creating), and the encryption engine it names must be registered at level
  // (15503); 15414 without factories, 15504 for an unregistered signature.
  static void ValidateDictionary(const TkrDataDictionary& dictionary, uint8_t level);
};

// Header formats by signature; the bytes are compared exactly. A second class under a
// registered signature raises the string list's duplicate error.
void krRegisterHeaderAccessFactory(TkrFileHeaderAccessFactoryClass factoryClass,
                                   TkrHeaderSignature signature);
// Removes every entry of the class.
void krUnregisterHeaderAccessFactory(TkrFileHeaderAccessFactoryClass factoryClass);

// ---- TkrBaseFile --------------------------------------------------------------------------

// Metaclass of the block files: the virtual constructor.
struct TkrFileClassInfo : rtl::TClassInfo {
  rtl::Owned<TkrBaseFile> (*create)();

  template <class Cls>
  TkrFileClassInfo(const char* n, const rtl::TClassInfo* p, Cls*)
      : rtl::TClassInfo(n, p), create([]() -> rtl::Owned<TkrBaseFile> {
          if constexpr (std::is_abstract_v<Cls>) {
            rtl::AssertFailed("krsrBufferManager", "abstract file class", __LINE__);
          } else {
            return rtl::MakeOwned<Cls>();
          }
        }) {}

  rtl::Owned<TkrBaseFile> Create() const { return create(); }
};
using TkrFileClass = const TkrFileClassInfo*;

// Called by ScanBlocks for every block (null when its read failed); answering 1 stops
// the scan.
using TkrScanBlocksCallback = int32_t (*)(void* data, void* context, uint32_t blockNumber,
                                          const uint8_t* block);

// A file of equal blocks of 4096 shl BlockSizeCode bytes, read and written as whole
// blocks at block number shl shift. Block 0 is the file header and is never encrypted.
class TkrBaseFile : public TkrObject {
  RTL_CLASS_META(TkrBaseFile, TkrObject, TkrFileClassInfo)
 public:
  // The transaction that currently changes the file, and its level at the last change.
  TkrBaseTransaction* OwningTransaction = nullptr;
  TkrBaseTransactionLevel* OwningLevel = nullptr;
  // Links in the transaction's list of changed files.
  TkrBaseFile* NextInTransaction = nullptr;
  TkrBaseFile* PriorInTransaction = nullptr;
  // (The snapshot links of running snapshot transactions join with the transactions.)

  // Full path of the file, and its absolute folder with a trailing separator.
  std::string FileName;
  std::string Folder;
  // As last opened: 0 read, 1 write, 2 read and write; 0 exclusive, 1 share read and
  // write, 2 share read.
  uint8_t AccessMode = 0;
  uint8_t ShareMode = 0;
  bool WriteThrough = false;
  TkrHeaderSignature HeaderFormatSignature = 0;
  // Empty for an unencrypted file.
  std::string EncryptionEngineName;
  // The header's stream engine name.
  std::string StreamEngineName;
  // The engine version that created the file, times 10000.
  int32_t EngineVersion = 0;
  uint8_t Flags = 0;
  // Level (0 user, 1 server) under which the encryption engine is looked up.
  uint8_t EncryptionLevel = 0;
  rtl::Owned<TkrBaseEncryptionEngine> EncryptionEngine;
  TkrBufferManager* BufferManager = nullptr;
  rtl::Owned<TkrBaseFileHeaderAccessFactory> HeaderFactory;
  uint8_t BlockSizeCode = 0;
  // The most blocks the volume allows.
  uint32_t MaxBlockCount = 0;
  // Growth policy in blocks, set from the dictionary's file descriptor.
  uint32_t InitialBlocks = 1;
  uint32_t GrowBlocks = 1;
  // Usable bytes per block, and the header's blocks-in-use value as last committed and as
  // the owning transaction sees it (kept by the header formats and the block cache, written
  // under the cache's padlock; read without it as bounds of a walk, so atomic).
  uint32_t UsableBytes = 0;
  std::atomic<uint32_t> CommittedBlockCount = 0;
  std::atomic<uint32_t> TransactionBlockCount = 0;

  // ---- Kept by the block cache, under its padlock ----
  // The committed version of block 0, held directly.
  TkrReadOnlyBlock* HeaderBlock = nullptr;
  // The block table: indexed by the highest byte of the block number, then by each lower
  // byte through three levels of nodes; its nodes are listed for freeing.
  TkrBlockTableNode* BlockTable[256] = {};
  TkrBlockTableNode* FirstNode = nullptr;
  // The file's cached blocks (block 0 too).
  TkrReadOnlyBlock* FirstCachedBlock = nullptr;
  uint32_t CachedBlockCount = 0;
  // Snapshot links of running snapshot transactions, and the generation counter that
  // grows with every new link (a block committed at an older generation preserves its
  // image for the snapshots linked since).
  TkrFileSnapShotLink* FirstSnapShotLink = nullptr;
  uint64_t SnapshotGeneration = 0;
  // The snapshot links of its cached blocks (TkrBlockSnapShotLink): while there are none,
  // every snapshot reads a block's committed image.
  uint32_t BlockSnapShotLinks = 0;
  // The counter of live block snapshots shared by the files of one table (not owned; null:
  // not counted). The block cache raises and lowers it with atomic operations; a table
  // with snapshots of its blocks alive is in use.
  std::atomic<int32_t>* BlockSnapshotCount = nullptr;
  // The highest owner a sub-engine block of the file may carry: the table dictionary's
  // current item ID, set by the table that opens the file.
  int32_t NextItemID = krMaxSubEngineOwnerID;
  // Where the file's versions spill to; null: the block cache's temporary storage.
  TkrBaseTempStorage* TempStorage = nullptr;
  // Set when writing the blocks of a journaled commit failed: the journal stays on disk
  // for recovery, and no further change of the file is accepted until it is reopened.
  bool NeedsRecovery = false;
  // The block cache's change stamp (krsrHeldBlocks.h) as the file's last change moved it:
  // every write access, commit, rollback, discard, eviction and change of the block count
  // of this file takes the stamp's new value (0: no change seen yet). While it stays, a
  // reader that sees the committed image of every block reads what an earlier such reader
  // read. Written under the cache's padlock, read without it.
  std::atomic<uint64_t> ChangeStamp = 0;
  // Blocks the owning transaction appended were written to the file before its commit to
  // keep the cache within its budget (kept by the block cache, under its padlock).
  bool WroteEarly = false;

  TkrBaseFile() = default;
  // Both drop the blocks the file still has in its block cache.
  ~TkrBaseFile() override;
  void BeforeDestruction() override;
  TkrBaseFile(const TkrBaseFile&) = delete;
  TkrBaseFile& operator=(const TkrBaseFile&) = delete;

  // An instance of TableFileInfoClass (isTable, when set) or DefaultFileInfoClass for the
  // path, with FileName, Folder and BufferManager set.
  static rtl::Owned<TkrBaseFile> CreateForPath(std::string_view path, bool isTable,
                                               TkrBufferManager* bufferManager);
  static std::atomic<TkrFileClass> DefaultFileInfoClass;
  static std::atomic<TkrFileClass> TableFileInfoClass;

  uint32_t BlockSize() const { return krBlockSizeOfCode(BlockSizeCode); }
  uint32_t BlockShift() const { return krBlockShiftOfCode(BlockSizeCode); }
  bool InMemory() const { return (Flags & krFileFlagInMemory) != 0; }

  // A name made absolute: an absolute name stays as it is (trimmed); any other is put
  // behind Folder.
  virtual void ExpandPath(std::string_view name, std::string& path);
  virtual void Close() = 0;
  virtual bool IsOpen() = 0;
  // Grows the file to hold every queued block (sorting the queue: new blocks first, the
  // header and blocks 1 and 2 last).
  virtual void EnsureSize() = 0;
  // Writes the queued blocks; flushNow flushes the file to the disk at once, else the
  // file is queued for the flush thread.
  virtual void WriteDirtyBlocks(bool flushNow, IkrReplicaLog* replicaLog) = 0;
  virtual void Open(uint8_t access, uint8_t share, bool writeThrough, bool create) = 0;
  virtual uint64_t GetSize() = 0;
  // The size as the operating system reports it; not every file class has it.
  virtual uint64_t GetSizeDirect();
  virtual uint32_t Read(uint32_t count, void* buffer) = 0;
  virtual void ReadExact(uint32_t count, void* buffer) = 0;
  virtual uint32_t ReadAt(uint32_t count, void* buffer, uint64_t position) = 0;
  virtual void ReadExactAt(uint32_t count, void* buffer, uint64_t position) = 0;
  virtual void WriteExact(uint32_t count, const void* data) = 0;
  virtual void WriteExactAt(uint32_t count, const void* data, uint64_t position) = 0;
  // The largest file the volume of FileName allows.
  virtual uint64_t MaxFileSize();
  // Reads exactly size bytes at position, decrypting them when the file is encrypted and
  // position is not 0.
  virtual void ReadBlockData(uint32_t size, void* buffer, uint64_t position);
  // Writes exactly, encrypting first (not at position 0).
  virtual void WriteBlockData(uint32_t size, const void* data, uint64_t position);
  // Writes count images of size bytes each to consecutive blocks from position (not 0) in
  // one write, as WriteBlockData writes one; count * size is at most krMaxBlockSize.
  void WriteBlockRun(uint32_t size, uint32_t count, const uint8_t* const* images,
                     uint64_t position);
  virtual void LoadCacheBlock(IkrFileBlock* block) = 0;
  virtual void AddDirtyBlock(IkrFileBlock* block) = 0;
  virtual void DiscardDirtyBlocks() = 0;

  // GetSizeDirect div block size.
  uint32_t PhysicalBlockCount();
  // Reads blocks 0 to PhysicalBlockCount - 1 in order and hands each to the callback
  // (when given); stops when it answers 1 and answers its last result (0 when none ran).
  int32_t ScanBlocks(void* context, TkrScanBlocksCallback callback, void* data);
  // The same over the blocks first to first + count - 1 that the file holds.
  int32_t ScanBlocks(void* context, TkrScanBlocksCallback callback, void* data, uint32_t first,
                     uint32_t count);
  // Reads the header of an existing file: its format's factory, block size, version
  // (15415 when newer than this engine), MaxBlockCount and encryption engine.
  void OpenHeader(const rtl::TStringList* passwords);
  // Right after the file was created: writes a new header of the signature into block 0
  // for the transaction and creates the encryption engine for a new file. Defined with the
  // block cache, through which block 0 is reached.
  void SetHeaderFormatSignature(TkrBaseTransaction* transaction, const rtl::TStringList* passwords,
                                TkrHeaderSignature signature);
};

// The largest file the volume holding path allows; 0 when it cannot be told.
uint64_t krMaxFileSizeForPath(std::string_view path);

// Bytes of a block that its reader goes to right after the block's first line (a record's
// slot): fetched from memory together with that line. Empty (Length 0): the first line alone.
struct TkrWarmRange {
  uint16_t Offset = 0;
  uint16_t Length = 0;
};

// ---- Block memory -------------------------------------------------------------------------

// Memory states of a cache block: 0 spilled to the temporary storage, 1 allocated but not
// mapped into the address space, 2 mapped.
inline constexpr uint8_t krCacheSpilled = 0;
inline constexpr uint8_t krCacheAllocated = 1;
inline constexpr uint8_t krCacheMapped = 2;
// Block memory is counted in units of 4096 bytes; a block of size code c is 1 shl c units.
inline constexpr uint32_t krCacheUnitShift = 12;

// A large-memory allocator: page memory that can be held without being mapped. The
// platform has none; tests install one to drive the allocated state.
struct TkrLargeMemoryAllocator {
  // A handle of size bytes; 0 when no memory is left.
  uintptr_t (*Allocate)(uint32_t size);
  uint8_t* (*Map)(uintptr_t handle, uint32_t size);
  void (*Unmap)(uintptr_t handle, uint8_t* data, uint32_t size);
  void (*Release)(uintptr_t handle, uint32_t size);
};
// Read when a block cache is created; null: none.
extern std::atomic<const TkrLargeMemoryAllocator*> gkrLargeMemoryAllocator;

class TkrBlockObject;

// The memory of one block version: its image. A new cache block is allocated and mapped
// (its bytes undefined); freeing releases the memory or the temporary-storage slot.
//
// An access pins the image it hands out (Pins, changed with locked operations because
// releasers run without the padlock). A pinned image stays mapped and its bytes never
// change under the reader: a commit installs another image and retires this one, which is
// freed once its last pin is released.
class TkrCacheBlock {
 public:
  // What every access reads and pins comes first: the object's first bytes share one
  // processor cache line.
  // The bytes while mapped.
  uint8_t* Data = nullptr;
  // Accesses not yet released.
  std::atomic<int32_t> Pins{0};
  uint8_t State = krCacheMapped;
  uint8_t SizeCode;
  TkrBaseTempStorage* TempStore;
  // The owning version, whose VerifyData checks loaded bytes.
  TkrBlockObject* Validate;
  uintptr_t MemoryHandle = 0;
  // The slot of the image in the temporary storage: while spilled, where its bytes are;
  // while in memory, a copy of them as they were brought back, kept until something is
  // allowed to write to the image (DropStoredCopy).
  uint32_t TempHandle = krNoTempHandle;
  // The image's bytes were known to be zeros when it was made (memory the system had not
  // handed out yet): its maker need not zero-fill it. Nobody else reads it.
  bool MadeZero = false;

  bool Pinned() const { return Pins.load(std::memory_order_acquire) > 0; }

  TkrCacheBlock(TkrBaseTempStorage* tempStore, uint8_t sizeCode, TkrBlockObject* validate,
                const TkrLargeMemoryAllocator* largeMemory);
  ~TkrCacheBlock();
  TkrCacheBlock(const TkrCacheBlock&) = delete;
  TkrCacheBlock& operator=(const TkrCacheBlock&) = delete;

  uint32_t Size() const { return krBlockSizeOfCode(SizeCode); }
  // To 2 from 1 maps; from 0 allocates, maps and reads the bytes (the slot kept as their
  // stored copy). To 1 from 2 unmaps (from 0 through 2). To 0 from 2 stores the bytes,
  // unless their stored copy is kept, and frees the memory (from 1 through 2).
  void SetState(uint8_t newState);
  // Before the image may be written to: its stored copy, if any, is given up.
  void DropStoredCopy();
  // Copies the bytes of source, whatever its state, into this mapped block.
  void CopyFrom(const TkrCacheBlock& source);

 private:
  const TkrLargeMemoryAllocator* largeMemory_;
  void AllocateMemory();
  void FreeMemory();
  // Maps the memory; true when its bytes are known to be zeros.
  bool Map();
  void Unmap();
};

// ---- Block versions -----------------------------------------------------------------------

// The base of the committed version, the private versions and the snapshots: its memory
// and its places in the block cache's resident and tracked lists (one pair of links per
// memory state that has lists: allocated and mapped).
class TkrBlockObject : public TkrObject {
  RTL_CLASS(TkrBlockObject, TkrObject)
 public:
  struct TLinks {
    TkrBlockObject* ListPrior = nullptr;  // towards the most recently used end
    TkrBlockObject* ListNext = nullptr;   // towards the least recently used end
  };
  // The links indexed by memory state (krCacheAllocated or krCacheMapped): a spilled version
  // is in no list, so it has none (one object per cached block and per changed block).
  struct TStateLinks {
    TLinks ByState[2];
    TLinks& operator[](int state) { return ByState[state - krCacheAllocated]; }
    const TLinks& operator[](int state) const { return ByState[state - krCacheAllocated]; }
  };

  // What an access of a cached version reads (its image, and what Touch reads and writes
  // while the version stays where it is in its list) comes first: these fields share the
  // processor cache line of the object's start, or at worst two.
  // Null when the version has no memory.
  std::unique_ptr<TkrCacheBlock> CacheBlock;
  // The bytes the last access of the block handed out (under the padlock). Only ever
  // warmed, never read through: the next access fetches them together with the image
  // record, instead of after it, and a stale address costs no more than a wasted fetch.
  const uint8_t* BytesHint = nullptr;
  // The pushes of its list when it was last pushed to its front.
  uint64_t PushStamp = 0;
  uint32_t Hits[3] = {};
  // The state whose resident list holds it, 0 none.
  uint8_t ListState = 0;
  bool Frequent = false;
  // Rounds through its list that the trim gave it since its last access (see
  // CostlyToRelease).
  uint8_t Rounds = 0;
  // Held in its state's parked list instead of its resident list (see WaitsForRoom).
  bool Parked = false;
  uint8_t ListSizeCode = 0;
  // Bit per state: the tracked lists that hold the version, and their kind.
  uint8_t TrackedStates = 0;
  uint8_t TrackedFrequent = 0;
  TkrBufferManager* BufferManager;
  TStateLinks Links;

  explicit TkrBlockObject(TkrBufferManager* bufferManager) : BufferManager(bufferManager) {}
  TkrBlockObject(const TkrBlockObject&) = delete;
  TkrBlockObject& operator=(const TkrBlockObject&) = delete;

  // The memory state (0 when there is no memory).
  uint8_t MemoryState() const { return CacheBlock ? CacheBlock->State : krCacheSpilled; }
  uint8_t* Data() const { return CacheBlock ? CacheBlock->Data : nullptr; }

  // Checks loaded bytes.
  virtual void VerifyData(const uint8_t* /*data*/) {}
  // 0 kept, 1 released, 2 the lists changed beyond it (a commit, or another object went).
  virtual int32_t TryRelease() = 0;
  // Whether leaving memory costs a write now and a read when it is used again (a
  // transaction's newest bytes that exist nowhere else): the trim passes over it once
  // before it, so that clean blocks and stored copies leave first.
  virtual bool CostlyToRelease() const { return false; }
  // Whether, once a temporary storage without room refused it, only room in that storage
  // lets it leave memory (a committed image or a snapshot; a transaction's version may
  // also be written early): the trim parks it until the storage frees room.
  virtual bool WaitsForRoom() const { return false; }
  // Brings the bytes into the mapped state and touches the version with an access.
  virtual void EnsureLoaded();
};

class TkrModifiedBlock;
class TkrBlockSnapShot;
class TkrBlockSnapShotLink;

// A block's snapshot links by snapshot ID, as a vector of them answers (a null entry: none
// for that ID). Most blocks never have one: until the first comes the table is one pointer.
class TkrSnapShotLinkTable {
 public:
  size_t size() const { return links_ ? links_->size() : 0; }
  bool empty() const { return size() == 0; }
  TkrBlockSnapShotLink*& operator[](size_t id) { return (*links_)[id]; }
  TkrBlockSnapShotLink* operator[](size_t id) const { return (*links_)[id]; }
  TkrBlockSnapShotLink* back() const { return links_->back(); }
  void pop_back() {
    links_->pop_back();
    if (links_->empty()) links_.reset();
  }
  void resize(size_t count) {
    if (count == 0) {
      links_.reset();
      return;
    }
    if (!links_) links_ = std::make_unique<std::vector<TkrBlockSnapShotLink*>>();
    links_->resize(count);
  }

 private:
  std::unique_ptr<std::vector<TkrBlockSnapShotLink*>> links_;
};

// The committed version of one block of one file: one per cached block number. As the
// file sees it (IkrFileBlock) it is what is loaded and queued for write-out.
class TkrReadOnlyBlock : public TkrBlockObject, public IkrFileBlock {
  RTL_CLASS(TkrReadOnlyBlock, TkrBlockObject)
 public:
  TkrBaseFile* File;
  TkrReadOnlyBlock* FileNext = nullptr;
  TkrReadOnlyBlock* FilePrior = nullptr;
  uint32_t BlockNumber;
  // (The flags fill the word the block number starts: one object per cached block.)
  // Never written to the file: not read from it.
  bool IsNew = false;
  // Queued on the file for write-out.
  bool Dirty = false;
  // Bytes 8 to 15 of the block as last loaded or committed.
  uint64_t TransactionNumber = 0;
  TkrReadOnlyBlock* ManagerNext = nullptr;
  TkrReadOnlyBlock* ManagerPrior = nullptr;
  // The one transaction that changes the block.
  TkrBaseTransaction* Transaction = nullptr;
  TkrReadOnlyBlock* TransactionNext = nullptr;
  TkrReadOnlyBlock* TransactionPrior = nullptr;
  TkrModifiedBlock* NewestVersion = nullptr;
  // Snapshot links by snapshot ID, and all of them in a list.
  TkrSnapShotLinkTable SnapShotLinks;
  TkrBlockSnapShotLink* FirstSnapShotLink = nullptr;
  // The file's snapshot generation when the block was last committed.
  uint64_t Generation = 0;
  TkrBlockSnapShot* FirstSnapShot = nullptr;

  TkrReadOnlyBlock(TkrBufferManager* bufferManager, TkrBaseFile* file, uint32_t blockNumber)
      : TkrBlockObject(bufferManager), File(file), BlockNumber(blockNumber) {}

  // The file's header format checks the block's number (and its owner and signature).
  void VerifyData(const uint8_t* data) override;
  int32_t TryRelease() override;
  bool WaitsForRoom() const override { return true; }
  // Loads the bytes when the version has none: zeros for a new block, else from the file.
  void EnsureLoaded() override;

  uint32_t FileBlockNumber() const override { return BlockNumber; }
  void MarkFileBlockDirty() override { Dirty = true; }
  uint8_t* BeginFileBlockWrite() override;
  void EndFileBlockWrite() override { Dirty = false; }
  uint8_t* BeginFileBlockLoad() override;
  void EndFileBlockLoad() override;
  void DiscardFileBlock() override;

  // Accesses not yet released: the pins of its committed image, its versions and its
  // snapshots (under the padlock).
  int32_t UseCount() const;
  // Still needed by versions, a transaction or snapshots. (An access pins the image, not
  // the block: a block may go while a retired image of it is still read.)
  bool Referenced() const { return NewestVersion || Transaction || FirstSnapShot; }
};

// A transaction level's private version of a block.
class TkrModifiedBlock : public TkrBlockObject {
  RTL_CLASS(TkrModifiedBlock, TkrBlockObject)
 public:
  // No bytes yet: reads as zeros. (First, so that it takes the padding the base leaves at
  // its end: one object per block a transaction changes.)
  bool Empty = false;
  TkrModifiedBlock* LevelNext = nullptr;
  TkrModifiedBlock* LevelPrior = nullptr;
  TkrReadOnlyBlock* Block;
  // The version of an outer level, or null.
  TkrModifiedBlock* OlderVersion = nullptr;
  TkrBaseTransactionLevel* Level;

  TkrModifiedBlock(TkrBufferManager* bufferManager, TkrReadOnlyBlock* block,
                   TkrBaseTransactionLevel* level)
      : TkrBlockObject(bufferManager), Block(block), Level(level) {}

  int32_t TryRelease() override;
  bool CostlyToRelease() const override;
};

// A committed image kept for running snapshot transactions.
class TkrBlockSnapShot : public TkrBlockObject {
  RTL_CLASS(TkrBlockSnapShot, TkrBlockObject)
 public:
  // The links that read it.
  int32_t UseCount = 0;
  TkrReadOnlyBlock* Block;
  TkrBlockSnapShot* Next = nullptr;
  TkrBlockSnapShot* Prior = nullptr;

  // Counted in the block's file's snapshot counter, when it has one, while it lives.
  TkrBlockSnapShot(TkrBufferManager* bufferManager, TkrReadOnlyBlock* block);
  ~TkrBlockSnapShot() override;

  int32_t TryRelease() override;
  bool WaitsForRoom() const override { return true; }
};

// Ties one snapshot to one snapshot transaction.
class TkrBlockSnapShotLink : public TkrObject {
  RTL_CLASS(TkrBlockSnapShotLink, TkrObject)
 public:
  TkrBlockSnapShot* SnapShot = nullptr;
  TkrBaseTransaction* Transaction = nullptr;
  TkrReadOnlyBlock* Block = nullptr;
  TkrBlockSnapShotLink* BlockNext = nullptr;
  TkrBlockSnapShotLink* BlockPrior = nullptr;
  TkrBlockSnapShotLink* TransactionNext = nullptr;
  TkrBlockSnapShotLink* TransactionPrior = nullptr;
};

// One file as one snapshot transaction sees it.
class TkrFileSnapShotLink : public TkrObject {
  RTL_CLASS(TkrFileSnapShotLink, TkrObject)
 public:
  TkrBaseTransaction* Transaction = nullptr;
  TkrBaseFile* File = nullptr;
  // The file's snapshot generation this link started.
  uint64_t FileSequence = 0;
  // The file's committed block count when the link was made.
  uint32_t SnapshotBlockCount = 0;
  TkrFileSnapShotLink* FileNext = nullptr;
  TkrFileSnapShotLink* FilePrior = nullptr;
  TkrFileSnapShotLink* TransactionNext = nullptr;
  TkrFileSnapShotLink* TransactionPrior = nullptr;
};

// ---- Block table nodes ----------------------------------------------------------------------

// One level of a file's block table: 256 entries (nodes of the next level, or committed
// blocks at the lowest level), the count of those in use, and links in the file's list of
// nodes. Nodes come from a pool.
class TkrBlockTableNode {
 public:
  void* Entries[256];
  TkrBlockTableNode* Prior;
  TkrBlockTableNode* Next;
  uint16_t Count;
};

// ---- Releasers ----------------------------------------------------------------------------

// Given with every block access: calling it ends the access (the pin of the image it
// handed out drops with a locked operation) and clears the caller's data pointer. Move-only;
// a releaser that goes out of scope releases itself, also when the caller fails.
class TkrBlockReleaser {
 public:
  TkrBlockReleaser() = default;
  // Takes over one pin of the image (null: nothing to release, such as the shared zeros of
  // an empty version).
  explicit TkrBlockReleaser(TkrCacheBlock* image) : image_(image) {}
  ~TkrBlockReleaser() { Release(); }
  TkrBlockReleaser(TkrBlockReleaser&& other) noexcept : image_(other.image_) {
    other.image_ = nullptr;
  }
  TkrBlockReleaser& operator=(TkrBlockReleaser&& other) noexcept {
    if (this != &other) {
      Release();
      image_ = other.image_;
      other.image_ = nullptr;
    }
    return *this;
  }
  TkrBlockReleaser(const TkrBlockReleaser&) = delete;
  TkrBlockReleaser& operator=(const TkrBlockReleaser&) = delete;

  bool Assigned() const { return image_ != nullptr; }
  void Release(uint8_t*& data) {
    data = nullptr;
    Release();
  }
  void Release() {
    if (TkrCacheBlock* image = image_) {
      image_ = nullptr;
      image->Pins.fetch_sub(1, std::memory_order_acq_rel);
    }
  }

 private:
  TkrCacheBlock* image_ = nullptr;
};

// A block access held for a scope: released at the end of it.
class TkrBlockGuard {
 public:
  TkrBlockGuard() = default;
  ~TkrBlockGuard() { Releaser.Release(Data); }
  TkrBlockGuard(const TkrBlockGuard&) = delete;
  TkrBlockGuard& operator=(const TkrBlockGuard&) = delete;

  uint8_t* Data = nullptr;
  TkrBlockReleaser Releaser;
};

// Pending releasers with their data pointers; clearing or freeing it calls every releaser
// in list order.
class TkrReleaseList {
 public:
  TkrReleaseList() = default;
  ~TkrReleaseList() { Clear(); }
  TkrReleaseList(const TkrReleaseList&) = delete;
  TkrReleaseList& operator=(const TkrReleaseList&) = delete;

  void Add(TkrBlockReleaser&& releaser, uint8_t* data) {
    items_.push_back(TItem{std::move(releaser), data});
  }
  int Count() const { return static_cast<int>(items_.size()); }
  void Clear() {
    for (TItem& item : items_) item.releaser.Release(item.data);
    items_.clear();
  }

 private:
  struct TItem {
    TkrBlockReleaser releaser;
    uint8_t* data;
  };
  std::vector<TItem> items_;
};

// ---- Transactions ---------------------------------------------------------------------------

// Bits of a transaction level's State.
inline constexpr uint8_t krTransLevelCorrupted = 1;
inline constexpr uint8_t krTransLevelDeadlocked = 2;
inline constexpr uint8_t krTransLevelNoNesting = 4;
// Bit of a transaction's State.
inline constexpr uint8_t krTransactionSnapshot = 2;

class TkrBaseTransactionLevel;

// Metaclass of the transaction levels: the virtual constructor Create(Transaction).
struct TkrTransactionLevelClassInfo : rtl::TClassInfo {
  TkrBaseTransactionLevel* (*create)(TkrBaseTransaction& transaction);

  template <class Cls>
  TkrTransactionLevelClassInfo(const char* n, const rtl::TClassInfo* p, Cls*)
      : rtl::TClassInfo(n, p),
        create([](TkrBaseTransaction& transaction) -> TkrBaseTransactionLevel* {
          return rtl::Create<Cls>(transaction);
        }) {}

  TkrBaseTransactionLevel* Create(TkrBaseTransaction& transaction) const {
    return create(transaction);
  }
};
using TkrTransactionLevelClass = const TkrTransactionLevelClassInfo*;

// One level of a transaction's stack. Creating it pushes it on its transaction; freeing
// it pops it (it must be the top) and requires an empty block list and no running
// operation.
class TkrBaseTransactionLevel : public TkrObject {
  RTL_CLASS_META(TkrBaseTransactionLevel, TkrObject, TkrTransactionLevelClassInfo)
 public:
  TkrBaseTransaction* Transaction;
  TkrBaseTransactionLevel* Prior;
  // 0 for the outermost, else Prior.Level + 1.
  int32_t Level;
  // Starts counted on this level instead of creating a new one.
  int32_t NestDepth = 0;
  int32_t OperationCount = 0;
  // krTransLevelCorrupted, krTransLevelDeadlocked, krTransLevelNoNesting.
  uint8_t State = 0;
  TkrModifiedBlock* FirstBlock = nullptr;
  TkrModifiedBlock* LastBlock = nullptr;
  int32_t BlockCount = 0;

  explicit TkrBaseTransactionLevel(TkrBaseTransaction& transaction);
  ~TkrBaseTransactionLevel() override;
  void BeforeDestruction() override;

  int32_t Depth() const { return Level + NestDepth; }
};

class TkrBaseJournalEngine;

// A storage transaction: a stack of levels, the blocks and files it changes, its journal
// and, for a snapshot transaction, its snapshot links. Made with rtl::Create; the server
// engine's class supplies Commit and Rollback.
class TkrBaseTransaction : public TkrObject {
  RTL_CLASS(TkrBaseTransaction, TkrObject)
 public:
  TkrBufferManager* BufferManager;
  // The session object that owns it (set by the server engine).
  rtl::TObject* SessionOwner;
  uint64_t TransactionNumber = 0;
  // krTransactionSnapshot.
  uint8_t State = 0;
  // The snapshot ID while the transaction runs as a snapshot, else -1 (set and cleared by
  // the block cache under its padlock).
  int32_t SnapshotNumber = -1;
  TkrBaseTransactionLevel* CurrentLevel = nullptr;
  rtl::Owned<TkrBaseJournalEngine> Journal;
  TkrBaseFile* FirstFile = nullptr;
  TkrBaseFile* LastFile = nullptr;
  TkrReadOnlyBlock* FirstBlock = nullptr;
  TkrReadOnlyBlock* LastBlock = nullptr;
  int32_t BlockCount = 0;
  TkrBlockSnapShotLink* FirstBlockLink = nullptr;
  TkrBlockSnapShotLink* LastBlockLink = nullptr;
  TkrFileSnapShotLink* FirstFileLink = nullptr;
  TkrFileSnapShotLink* LastFileLink = nullptr;
  bool Failed = false;
  bool CommitWriteThrough = false;

  TkrBaseTransaction(TkrBufferManager* bufferManager, bool snapshot, rtl::TObject* sessionOwner);
  ~TkrBaseTransaction() override;
  // Registers a snapshot transaction, starts level 0, takes the next transaction number.
  void AfterConstruction() override;
  // Rolls back what is still changed, frees the levels, the snapshot links and the
  // journal, and unregisters a snapshot transaction.
  void BeforeDestruction() override;

  virtual TkrTransactionLevelClass TransactionLevelClass() const;
  virtual void MarkFailed() { Failed = true; }
  // On a level without nesting only its NestDepth grows; else a new level.
  virtual TkrBaseTransactionLevel* StartLevel();
  virtual void Commit() = 0;
  virtual void Rollback() = 0;

  bool IsSnapshot() const { return (State & krTransactionSnapshot) != 0; }
  bool IsNested() const;
  bool HasActiveOperations() const;
  // 15443 when failed, 10255 when deadlocked, 15443 when corrupted, else 0.
  int32_t Status() const;
  void BeginOperation();
  void EndOperation();
  void MarkCorrupted();
  void MarkDeadlocked(TkrBaseTransactionLevel* level);
  void FlattenNesting();
  // False after counting one nesting down; true when the level itself ends.
  bool LeaveNesting(TkrBaseTransactionLevel* level);
};

// The per-folder transaction manager; the server's answers the folder's journals.
class TkrBaseTransactionMgr : public TkrObject {
  RTL_CLASS(TkrBaseTransactionMgr, TkrObject)
 public:
  TkrBufferManager* BufferManager;
  TkrPadlock Padlock;

  explicit TkrBaseTransactionMgr(TkrBufferManager* bufferManager) : BufferManager(bufferManager) {}
  // A journal for the transaction, or null when its changes are not journaled.
  virtual rtl::Owned<TkrBaseJournalEngine> CreateJournal(uint64_t transactionNumber) = 0;
};

// ---- Journals -------------------------------------------------------------------------------

class TkrBaseJournalEngine;

// Metaclass of the journal engines: the virtual constructor Create(FileName), the class
// procedure RecoverJournals and the class function JournalKind.
struct TkrJournalEngineClassInfo : rtl::TClassInfo {
  rtl::Owned<TkrBaseJournalEngine> (*create)(std::string_view fileName);
  void (*recoverJournals)(const TkrJournalEngineClassInfo* self, std::string_view folder,
                          void* context);
  uint32_t (*journalKind)();

  template <class Cls>
  TkrJournalEngineClassInfo(const char* n, const rtl::TClassInfo* p, Cls*)
      : rtl::TClassInfo(n, p),
        create([](std::string_view fileName) -> rtl::Owned<TkrBaseJournalEngine> {
          if constexpr (std::is_abstract_v<Cls>) {
            rtl::AssertFailed("krsrBufferManager", "abstract journal engine class", __LINE__);
          } else {
            return rtl::MakeOwned<Cls>(fileName);
          }
        }),
        recoverJournals(&Cls::RecoverJournals),
        journalKind(&Cls::JournalKind) {}

  rtl::Owned<TkrBaseJournalEngine> Create(std::string_view fileName) const {
    return create(fileName);
  }
  // Applies or discards the journals left in the folder.
  void RecoverJournals(std::string_view folder, void* context) const {
    recoverJournals(this, folder, context);
  }
  uint32_t JournalKind() const { return journalKind(); }
};
using TkrJournalEngineClass = const TkrJournalEngineClassInfo*;

// A journal: the images of every block a commit changes, on disk before any table block
// is written. Freeing it closes its file and deletes it (unless it was abandoned).
class TkrBaseJournalEngine : public TkrPersistent {
  RTL_CLASS_META(TkrBaseJournalEngine, TkrPersistent, TkrJournalEngineClassInfo)
 public:
  std::string FileName;

  explicit TkrBaseJournalEngine(std::string_view fileName) : FileName(fileName) {}

  // Called through the metaclass, which passes itself. The base has no recovery
  // (assertion).
  static void RecoverJournals(const TkrJournalEngineClassInfo* self, std::string_view folder,
                              void* context);
  static uint32_t JournalKind() { return 0; }

  virtual void BeginJournal() = 0;
  virtual void JournalBlock(TkrBaseTransaction* transaction, TkrReadOnlyBlock* block) = 0;
  virtual void EndJournal() = 0;
  // After every table file was written and flushed: closes and deletes the file durably;
  // a failure is raised (the commit then is not reported as done).
  virtual void Finish() = 0;
  // After the table files could not all be written: closes the file and leaves it for
  // recovery.
  virtual void Abandon() = 0;
};

// The files of one commit: written (and, with a journal or when synchronous, flushed)
// together, then the journal is deleted.
class TkrFlushList : public TkrObject {
  RTL_CLASS(TkrFlushList, TkrObject)
 public:
  std::vector<TkrBaseFile*> Files;
  uint64_t TransactionNumber = 0;
  rtl::Owned<TkrBaseJournalEngine> Journal;
  IkrReplicaLog* ReplicaLog = nullptr;

  // No room is set aside: a commit of nothing but blocks of files in memory (a temporary
  // table's) lists no file.
  TkrFlushList() = default;

  // Before a commit's journal is written: the header of every file of the transaction
  // takes its number as a change of the transaction, so that the journal holds the
  // header as the commit writes it. Under the block cache's padlock.
  static void StampHeaders(TkrBaseTransaction* transaction);
  // Stamps the header of every file of the transaction with its number, grows the files
  // and lists them; on failure the queued blocks of every file of the transaction are
  // discarded. Unless keepOpen the files leave the transaction. Under the block cache's
  // padlock.
  void Add(TkrBaseTransaction* transaction, bool keepOpen);
  // Writes the listed files (flushing each when synchronous or journaled), then deletes
  // the journal. On a write failure the journal stays for recovery and its files refuse
  // further changes.
  void Flush(bool synchronous);

 private:
  static TkrReadOnlyBlock* StampHeader(TkrBufferManager* bm, TkrBaseFile& file,
                                       TkrBaseTransaction* transaction);
};

// ---- The block cache ------------------------------------------------------------------------

// Statistics counters of the block cache.
enum TkrCacheCounter : int {
  kccMissRecently,
  kccMissFrequently,
  kccHitAllocatedRecently,
  kccHitAllocatedFrequently,
  kccHitRecently,
  kccHitFrequently,
  kccEvictionRecently,
  kccEvictionFrequently,
  kccEvictionAllocatedRecently,
  kccEvictionAllocatedFrequently,
  kccTransactionCommit,
  kccTransactionCommitNested,
  kccTransactionRollback,
  kccTransactionRollbackNested,
  kccCounterCount
};

// The block cache of one server engine.
//
// Locking: Padlock guards every field below and all block versions, transactions, levels,
// snapshots and the block tables of the files. Public operations take it (it is never
// taken twice by one thread: a nested take is an assertion failure); the operations that
// run inside a commit for the journal and the files (CommittedImage, TransactionImage, the
// IkrFileBlock calls) and every private method assert that the calling thread holds it.
// Image pins (TkrCacheBlock::Pins) and the read/write counters are atomics, changed
// without the padlock. Lock order: the padlock before a file's padlock and before the
// temporary storage; nothing the cache calls under it takes the padlock again.
class TkrBufferManager : public TkrObject {
  RTL_CLASS(TkrBufferManager, TkrObject)
 public:
  struct TList {
    TkrBlockObject* MostRecent = nullptr;
    TkrBlockObject* LeastRecent = nullptr;
    size_t Count = 0;
    // Entries pushed to the front so far: an entry pushed n pushes ago is among the n
    // most recent ones.
    uint64_t Pushes = 0;
  };

  TkrPadlock Padlock;
  std::string TempStoragePath;
  std::atomic<uint64_t> BlocksRead{0};
  std::atomic<uint64_t> BlocksWritten{0};
  // Told about every block a replicated file writes; set before any commit.
  IkrReplicaLog* ReplicaLog = nullptr;

  explicit TkrBufferManager(std::string_view tempStoragePath);
  ~TkrBufferManager() override;
  // Freeing with committed versions still present is an assertion failure.
  void BeforeDestruction() override;

  // Under the padlock: whether the version, resident in the list of its state, is its
  // front or still among its most recent quarter, which eviction reaches last, so that an
  // access leaves it where it is.
  bool NearFront(const TkrBlockObject* version) const {
    const TList& list = resident_[version->ListState][version->Frequent];
    return list.MostRecent == version || list.Pushes - version->PushStamp < list.Count / 4;
  }

  void SetMaxRAM(uint32_t megabytes);
  uint32_t MaxRAM();
  // Size > 0 with a temporary-storage class registered: an instance of it on
  // TempStoragePath; else (and when creating it fails, before the error is passed on) the
  // null storage.
  void SetTempStorageSize(uint64_t size);
  // Whether modified blocks can be moved out of memory into a temporary storage.
  bool TempStorageActive();
  // Images of other data kept in the temporary storage beside the blocks (each call takes
  // the padlock). StoreImage answers the storage and the handle of the image, or a null
  // storage when none is active or it has no room for the size; a failed write raises.
  // An image is read from, and released to, the storage it went to (a storage replaced by
  // SetTempStorageSize lives on until the cache goes).
  std::pair<TkrBaseTempStorage*, uint32_t> StoreImage(const void* data, uint8_t sizeCode);
  void ReadImage(TkrBaseTempStorage* storage, uint32_t handle, uint8_t sizeCode, void* buffer);
  void ReleaseImage(TkrBaseTempStorage* storage, uint32_t handle, uint8_t sizeCode);
  bool HasLargeMemory() const { return LargeMemory != nullptr; }
  // Memory a user of the cache holds for its work beside the blocks (bytes > 0 taken,
  // < 0 given back): counted in the mapped budget as the block objects are. Taking it, the
  // cache makes room at once (trimmed, the pages of its freed images given back), so that
  // the user allocates it afterwards without the process growing.
  void ChargeMemory(int64_t bytes);

  // A block being added to the file: created as new (never read) when not cached; with a
  // transaction it is made changeable for it. Answers the data (a new block reads as
  // zeros). Trims the cache.
  uint8_t* AccessBlock(TkrBaseFile& file, TkrBaseTransaction* transaction, uint32_t blockNumber,
                       TkrBlockReleaser& releaser);
  // The same; zeroFilled tells that this access gave the block a zero-filled image (all its
  // bytes zero but the transaction number in its header), so that a caller that clears the
  // block need not clear it again.
  uint8_t* AccessBlock(TkrBaseFile& file, TkrBaseTransaction* transaction, uint32_t blockNumber,
                       TkrBlockReleaser& releaser, bool& zeroFilled);
  // The ordinary access; made changeable when forWrite. Trims the cache.
  uint8_t* AccessBlockEx(TkrBaseFile& file, TkrBaseTransaction* transaction, uint32_t blockNumber,
                         bool forWrite, TkrBlockReleaser& releaser);
  // AccessBlockEx of a block the transaction sees (see TkrBlockAccess::IsValidBlock), the
  // number checked under the same hold of the padlock as the access; null when it is not.
  // The reader's next bytes past the block's first line (warm) are fetched with that line.
  uint8_t* AccessValidBlock(TkrBaseFile& file, TkrBaseTransaction* transaction,
                            uint32_t blockNumber, bool forWrite, TkrBlockReleaser& releaser,
                            TkrWarmRange warm = {});
  // Block 0; on the file's first use its header is opened and loaded.
  uint8_t* AccessHeaderBlock(TkrBaseFile& file, TkrBaseTransaction* transaction,
                             const rtl::TStringList* passwords, bool forWrite,
                             TkrBlockReleaser& releaser);
  // When cached: made changeable; data is its bytes (the access is released at once: only
  // the changing transaction reaches them).
  bool ModifyCachedBlock(TkrBaseFile& file, uint32_t blockNumber, TkrBaseTransaction* transaction,
                         uint8_t*& data);
  // When cached: made changeable and its newest version marked empty (a freed block).
  void DiscardCachedBlock(TkrBaseFile& file, uint32_t blockNumber, TkrBaseTransaction* transaction);
  // Drops every cached block of the file, its table nodes, snapshot links and its
  // transaction link. Images still pinned are retired, not freed.
  void ReleaseFileBlocks(TkrBaseFile& file);
  // Whether the block has a committed version in the cache.
  bool IsCached(TkrBaseFile& file, uint32_t blockNumber);
  // ReleaseFileBlocks; discardQueued false skips asking the file to discard its queue
  // (for a file being destroyed).
  void DropFileBlocks(TkrBaseFile& file, bool discardQueued);

  uint64_t LastTransactionNumber();
  uint64_t NextTransactionNumber();
  void RaiseTransactionNumber(uint64_t value);

  // Bytes of memory still available for work areas.
  uint64_t SpareMemory();

  // Commits the transaction's current level, then trims the cache (forced).
  void Commit(TkrBaseTransaction* transaction, TkrFlushList* flushList, bool keepOpen);
  // Rolls back the current level (nothing for null).
  void Rollback(TkrBaseTransaction* transaction);
  void RollbackLevel(TkrBaseTransactionLevel* level);

  void Evict(bool force);

  virtual void GetStatisticNames(rtl::TStringList& list);
  virtual void GetStatisticValues(rtl::TStringList& list);
  virtual void GetStatisticDefaults(rtl::TStringList& list);
  // The names and zero values without an instance (for the allocator installed now).
  static void ClassStatisticNames(rtl::TStringList& list);
  static void ClassStatisticDefaults(rtl::TStringList& list);

  // For the journal during a commit (the padlock held): the committed bytes, null for a
  // block never written to its file or past the file's committed end (bytes not in memory
  // are read into a buffer of the cache, valid until the next call, and stay out of it);
  // the transaction's bytes (zeros for an empty version).
  const uint8_t* CommittedImage(TkrReadOnlyBlock* block);
  const uint8_t* TransactionImage(TkrReadOnlyBlock* block);

  // Checks the lists, the counters and the links of every cached block against each other
  // (the padlock taken); an inconsistency is an assertion failure. For tests under load.
  void CheckInvariants();

 private:
  friend class TkrReadOnlyBlock;
  friend class TkrModifiedBlock;
  friend class TkrBlockSnapShot;
  friend class TkrBlockObject;
  friend class TkrBaseTransaction;
  friend class TkrFlushList;
  friend class TkrBaseFile;
  friend class TkrBlockAccess;
  friend class TkrBufferManagerTestPeer;

  // Takes the padlock for a public operation (a nested take is an assertion failure).
  class TLock {
   public:
    explicit TLock(TkrBufferManager& manager);
    ~TLock() { padlock_.Unlock(); }
    TLock(const TLock&) = delete;
    TLock& operator=(const TLock&) = delete;

   private:
    TkrPadlock& padlock_;
  };
  void AssertLocked() const;
  // Block 0 never is; else below the block count the transaction sees.
  bool IsValidLocked(TkrBaseFile& file, TkrBaseTransaction* transaction, uint32_t blockNumber);

  uint32_t maxRAM_ = 0;
  // Never null: the null storage when none.
  rtl::Owned<TkrBaseTempStorage> tempStorage_;
  std::vector<rtl::Owned<TkrBaseTempStorage>> retiredStorages_;
  TkrReadOnlyBlock* firstBlock_ = nullptr;
  int64_t blockCount_ = 0;
  // Private versions and snapshots alive: with the committed blocks, the bookkeeping the
  // trim counts in the mapped budget (BookkeepingUnits).
  int64_t versionCount_ = 0;
  // What ChargeMemory counts (under the padlock).
  int64_t chargedBytes_ = 0;
  // By memory state (1, 2) and kind (0 recently, 1 frequently used), in units.
  TList resident_[3][2];
  // Versions taken out of their resident list because the storage they can only be spilled
  // to had no room (see WaitsForRoom): still counted in used_, but the trim does not walk
  // them until that storage frees room (its stamp, parkedStamp_, changes) or they are used.
  TList parked_[3][2];
  TkrBaseTempStorage* parkedStorage_ = nullptr;
  uint64_t parkedStamp_ = 0;
  // The storage last found without room for the sizes of fullSizes_ (a bit per size code),
  // at its stamp fullStamp_: it is not asked again until its stamp changes.
  TkrBaseTempStorage* fullStorage_ = nullptr;
  uint64_t fullStamp_ = 0;
  uint8_t fullSizes_ = 0;
  // Set by Demote when it kept a version for want of room in its storage.
  bool refusedForRoom_ = false;
  TList trackedList_[3][2];
  int64_t used_[3][2] = {};
  int64_t tracked_[3][2] = {};
  int64_t available_[3][2] = {};
  // Per state the tick of the last trim that released nothing (0: cleared).
  uint64_t trimMark_[3] = {};
  uint64_t counters_[kccCounterCount] = {};
  // Running snapshot transactions by snapshot ID, and the bit set of IDs in use.
  std::vector<TkrBaseTransaction*> snapshots_;
  std::vector<uint8_t> snapshotIDs_;
  int32_t snapshotCount_ = 0;
  bool hasAllocatedBudget_ = false;
  const TkrLargeMemoryAllocator* LargeMemory;
  uint64_t transactionCounter_ = 0;
  // Images replaced or dropped while still pinned: freed once their pins are released.
  std::vector<std::unique_ptr<TkrCacheBlock>> retired_;
  // A committed image read for the journal without entering the cache (CommittedImage).
  std::vector<uint8_t> journalImage_;
  // Images of transactions' versions zero-filled so far (VersionImage), under the padlock.
  uint64_t versionZeroFills_ = 0;

  TkrReadOnlyBlock* FindBlock(TkrBaseFile& file, uint32_t blockNumber);
  // Brings the committed bytes in (zeros for a block never written to its file).
  void LoadCommitted(TkrReadOnlyBlock* block);
  // Makes the block changeable for the transaction.
  void BeginModify(TkrReadOnlyBlock* block, TkrBaseTransaction* transaction);
  // The image the transaction reads: its version, a snapshot's or the committed one
  // (loaded); null for an empty version read (it reads as the shared zeros). File is the
  // block's: what it tells decides first whether the block's own fields need reading.
  TkrCacheBlock* VersionImage(TkrBaseFile& file, TkrReadOnlyBlock* block,
                              TkrBaseTransaction* transaction, bool forWrite, bool overwrite);
  uint8_t* VersionData(TkrReadOnlyBlock* block, TkrBaseTransaction* transaction, bool forWrite);
  // AccessHeaderBlock without trimming the cache.
  uint8_t* HeaderAccessLocked(TkrBaseFile& file, TkrBaseTransaction* transaction,
                              const rtl::TStringList* passwords, bool forWrite,
                              TkrBlockReleaser& releaser);
  // Commits one block at depth 0 (its newest version becomes the committed one).
  void CommitBlock(TkrReadOnlyBlock* block, bool keepOpen);
  void CommitLevel(TkrBaseTransaction* transaction, TkrFlushList* flushList, bool keepOpen);
  // Moves the version between the lists of its memory state.
  void Touch(TkrBlockObject* version, bool access);
  // Takes the version out of every list.
  void Untrack(TkrBlockObject* version);
  // Frees a committed version that nothing needs any more.
  bool FreeBlockIfUnused(TkrReadOnlyBlock* block);
  void FileLeaveTransaction(TkrBaseFile& file);
  TkrFileSnapShotLink* FindFileLink(TkrBaseTransaction* transaction, TkrBaseFile& file);
  TkrFileSnapShotLink* CreateFileLink(TkrBaseTransaction* transaction, TkrBaseFile& file);
  void FreeTransactionLinks(TkrBaseTransaction* transaction);
  // A snapshot transaction takes the lowest free snapshot ID (its SnapshotNumber) and is
  // listed, so that every commit from then on links it to the files it changes.
  void RegisterSnapshot(TkrBaseTransaction* transaction);
  // The end of a transaction: what it still changes is discarded; a snapshot transaction
  // leaves the list and loses every snapshot link, all in one hold of the padlock, so that
  // nothing of the cache names it after.
  void EndTransaction(TkrBaseTransaction* transaction);
  // Drops every change of the transaction (all levels) without counting a rollback.
  void DiscardTransaction(TkrBaseTransaction* transaction);
  TkrReadOnlyBlock* CreateCommitted(TkrBaseFile& file, uint32_t blockNumber, bool isNew);
  void RemoveCommitted(TkrReadOnlyBlock* block);
  TkrModifiedBlock* NewVersion(TkrReadOnlyBlock* block, TkrBaseTransactionLevel* level);
  void FreeVersion(TkrModifiedBlock* version);
  void FreeSnapShot(TkrBlockSnapShot* snapShot);
  void FreeBlockLink(TkrBlockSnapShotLink* link);
  void FileJoinTransaction(TkrBaseFile& file, TkrBaseTransaction* transaction);
  void BlockLeaveTransaction(TkrReadOnlyBlock* block);
  void RecomputeTransactionBlockCount(TkrReadOnlyBlock* block);
  void PreserveSnapShot(TkrReadOnlyBlock* block);
  void LinkSnapshotsForCommit(TkrBaseTransaction* transaction);
  void UndoVersion(TkrModifiedBlock* version);
  void UndoBlock(TkrReadOnlyBlock* block);
  void RollbackLevelLocked(TkrBaseTransactionLevel* level);
  // A new mapped image for the version, its bytes undefined.
  std::unique_ptr<TkrCacheBlock> NewImage(TkrBaseFile& file, TkrBlockObject* owner);
  // Frees the image, or retires it while it is pinned.
  void DisposeImage(std::unique_ptr<TkrCacheBlock> image);
  // Frees the retired images whose pins were all released.
  void SweepRetired();
  void GiveUpMemory(TkrBlockObject* version);
  // A transaction's version of a block it appended past the file's committed end, written
  // to the file ahead of the commit and dropped from memory; answers the blocks written (0
  // when not possible). withNeighbours: the versions of the blocks around it that could be
  // written early too and that the trim has passed over once since their last access go
  // with it, in one write of up to 64 KiB.
  uint32_t WriteEarly(TkrModifiedBlock* version, bool withNeighbours = false);
  // Whether WriteEarly may write the version now.
  bool EarlyWritable(TkrModifiedBlock* version);
  // After a rollback: cached blocks past the committed end that hold bytes written early.
  void DropEarlyBlocks(TkrBaseFile& file);
  // Demotes the version's memory one step down; false when it cannot move (also while its
  // image is pinned).
  bool Demote(TkrBlockObject* version);
  // Whether the image's storage may take it: false, without asking the storage, while it
  // is the one last found without room for the size and has freed none since.
  bool StorageHasRoom(const TkrCacheBlock& image);
  void StorageFull(const TkrCacheBlock& image);
  // The version's list among its state's resident and parked ones.
  TList& ListOf(TkrBlockObject* version, uint8_t state);
  // Moves a version the storage refused for want of room to its parked list.
  void Park(TkrBlockObject* version, uint8_t state, int kind);
  // Puts the parked versions back behind the least recent end of their resident lists.
  void UnparkAll();
  void EvictLocked(bool force);
  // The memory of the cache's block objects (every committed block, version and snapshot
  // with its image record, whether or not its bytes are in memory) and the memory charged
  // (ChargeMemory), in units, at most half
  // the mapped budget so that images always keep a share of it.
  int64_t BookkeepingUnits() const;
  // At the end of a transaction level: the pages of freed images beyond those the budget
  // lets the cache fill again (plus a spare) go back to the system.
  void GiveBackImagePages();
  void EvictState(uint8_t state, bool force);
  // Whether every tracked list is within its budget (TrimTracked has nothing to do).
  bool TrackedWithinBudget() const;
  void TrimTracked();
  void CountMemory(uint8_t state, std::string& text, const int64_t values[2]);
  TkrBaseTempStorage* TempStoreOf(TkrBaseFile* file);
  static void StatisticNamesFor(bool largeMemory, rtl::TStringList& list);
  static void StatisticDefaultsFor(bool largeMemory, rtl::TStringList& list);
  uint8_t* AccessLocked(TkrBaseFile& file, TkrBaseTransaction* transaction, uint32_t blockNumber,
                        bool forWrite, bool asNew, TkrBlockReleaser& releaser,
                        TkrWarmRange warm = {});
  // Trims the cache after an access (unforced); the access is released when that fails.
  uint8_t* TrimAfterAccess(uint8_t* data, TkrBlockReleaser& releaser);
  void CheckInvariantsLocked();
  // The ID under which the transaction runs as a snapshot; -1 when it does not (found by
  // the pointer alone: the transaction is not read).
  int32_t RunningSnapshotID(const TkrBaseTransaction* transaction) const;
};

// ---- Header accesses ------------------------------------------------------------------------

// Metaclass of the header accesses: the virtual constructor Create(Transaction, ForWrite,
// BlockAccess), which also loads the header.
struct TkrFileHeaderAccessClassInfo : rtl::TClassInfo {
  TkrBaseFileHeaderAccess* (*create)(TkrBaseTransaction* transaction, bool forWrite,
                                     TkrBlockAccess* blockAccess);

  template <class Cls>
  TkrFileHeaderAccessClassInfo(const char* n, const rtl::TClassInfo* p, Cls*)
      : rtl::TClassInfo(n, p),
        create([](TkrBaseTransaction* transaction, bool forWrite,
                  TkrBlockAccess* blockAccess) -> TkrBaseFileHeaderAccess* {
          if constexpr (std::is_abstract_v<Cls>) {
            rtl::AssertFailed("krsrBufferManager", "abstract header access class", __LINE__);
          } else {
            return rtl::Create<Cls>(transaction, forWrite, blockAccess);
          }
        }) {}

  TkrBaseFileHeaderAccess* Create(TkrBaseTransaction* transaction, bool forWrite,
                                  TkrBlockAccess* blockAccess) const {
    return create(transaction, forWrite, blockAccess);
  }
};
using TkrFileHeaderAccessClass = const TkrFileHeaderAccessClassInfo*;

// What one sub-engine does with its header during one operation: its header block held
// for reading or writing, block allocation and freeing, named sections. A sub-engine's
// access also holds the main file's header access (MainHeader). Made through the metaclass
// (which loads the header); freeing releases the header block.
class TkrBaseFileHeaderAccess : public TkrObject {
  RTL_CLASS_META(TkrBaseFileHeaderAccess, TkrObject, TkrFileHeaderAccessClassInfo)
 public:
  uint8_t* Header = nullptr;
  TkrBlockReleaser Releaser;
  bool OpenForWrite;
  TkrBlockAccess* BlockAccess;
  TkrBaseFile* File;
  rtl::Owned<TkrBaseFileHeaderAccess> MainHeader;

  TkrBaseFileHeaderAccess(TkrBaseTransaction* transaction, bool forWrite,
                          TkrBlockAccess* blockAccess);
  ~TkrBaseFileHeaderAccess() override;
  // Creates MainHeader (of the same class, on the main access) when the block access has
  // one, then loads the header.
  void AfterConstruction() override;

  // The main header's blocks in use (the dword at 32).
  virtual uint32_t BlockCount();
  // Reads the block access's header block (block 0 for the main access) with its owner
  // check, for write when OpenForWrite.
  virtual void LoadHeader(TkrBaseTransaction* transaction);
  virtual uint8_t* AllocateBlock(TkrBaseTransaction* transaction, int32_t ownerID,
                                 TkrBlockReleaser& releaser);
  // AllocateBlock; zeroFilled tells that the block's bytes are all zero but for what the
  // allocation put into its header and trailer (number, owner, transaction number), so that
  // a caller that clears the block may leave that out. The base never knows (false).
  virtual uint8_t* AllocateBlockEx(TkrBaseTransaction* transaction, int32_t ownerID,
                                   TkrBlockReleaser& releaser, bool& zeroFilled);
  virtual void FreeBlock(TkrBaseTransaction* transaction, uint8_t* block);
  virtual uint16_t HeaderSection(std::string_view name, uint16_t size, bool create,
                                 bool allowExisting);
  // The base refuses with EkrFileHeaderAccessException 12289.
  virtual void ChangePassword(std::string_view password);
  // Reads the header again for write when it was read for reading.
  void MakeWritable(TkrBaseTransaction* transaction);

 private:
  TkrBaseTransaction* transaction_;
};

// One sub-engine's access to one file.
class TkrBlockAccess : public TkrObject {
  RTL_CLASS(TkrBlockAccess, TkrObject)
 public:
  TkrBaseFile* File;
  // 0 for the file's main access.
  int32_t BlockOwnerID;
  std::string BaseName;
  TkrBlockAccess* MainAccess;
  // The block holding this access's header: 0 for the main access; a sub-engine's child
  // header once the header format found it.
  uint32_t HeaderBlock = 0;

  TkrBlockAccess(TkrBaseFile* file, int32_t blockOwnerID, std::string_view baseName,
                 TkrBlockAccess* mainAccess)
      : File(file), BlockOwnerID(blockOwnerID), BaseName(baseName), MainAccess(mainAccess) {}

  uint32_t UsableBytes() const { return File->UsableBytes; }
  const std::string& FileName() const { return File->FileName; }
  // A new header access from the file's factory; the caller frees it.
  TkrBaseFileHeaderAccess* HeaderAccess(TkrBaseTransaction* transaction, bool forWrite);
  // Bytes 8 to 15 of the header as the transaction sees it.
  uint64_t HeaderTransactionNumber(TkrBaseTransaction* transaction);
  // Only the main access of an encrypted file (else EkrBaseFileException 12289): the
  // header is opened for write and its key area re-enciphered.
  void ChangePassword(TkrBaseTransaction* transaction, std::string_view password);
  // ReadBlock through the block cache, then the owner check of the header format (the
  // access is released again when it fails).
  uint8_t* ReadBlock(TkrBaseTransaction* transaction, uint32_t blockNumber, int32_t ownerID,
                     bool forWrite, TkrBlockReleaser& releaser);
  // ReadBlock of a valid block (IsValidBlock), the number checked under the same hold of the
  // block cache's padlock as the read; null when it is not valid.
  uint8_t* ReadValidBlock(TkrBaseTransaction* transaction, uint32_t blockNumber, int32_t ownerID,
                          bool forWrite, TkrBlockReleaser& releaser, TkrWarmRange warm = {});
  bool ModifyBlock(uint32_t blockNumber, TkrBaseTransaction* transaction, uint8_t*& data);
  // Block 0 never is; else below the block count the transaction sees.
  bool IsValidBlock(uint32_t blockNumber, TkrBaseTransaction* transaction);
};

// The unit's pools.
void krsrBufferManager_Initialize();
void krsrBufferManager_Finalize();

}  // namespace kr
