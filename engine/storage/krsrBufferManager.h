// Block files and the bases the block cache stands on: the abstract block file
// (TkrBaseFile), what a file asks of the cached blocks it loads and writes out, the
// replication log's calls, and the base of the header formats' factories with their
// registry by signature.
//
// The block cache (TkrBufferManager), its block versions and the storage transactions
// join this unit; the file's members that only they use are marked below.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

#include "engine/storage/krsrEncryptionEngineBase.h"
#include "engine/storage/krsrTypes.h"
#include "platform/rtl/Classes.h"
#include "platform/rtl/System.h"
#include "platform/vendor/krllObjects.h"

namespace kr {

KR_DECLARE_EXCEPTION(EkrBaseFileException, EkrServerOSException);
KR_DECLARE_EXCEPTION(EkrBaseJournalEngineException, EkrServerException);
KR_DECLARE_EXCEPTION(EkrFileHeaderAccessException, EkrServerException);

class TkrBaseFile;
class TkrBufferManager;
class TkrDataDictionary;
class TkrBaseTransaction;
class TkrBaseTransactionLevel;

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
  virtual void BeginFile(TkrBaseFile& file) = 0;
  virtual void WriteBlock(TkrBaseFile& file, uint32_t blockNumber, const uint8_t* image,
                          uint32_t size) = 0;
  virtual void EndFile(TkrBaseFile& file) = 0;
};

// ---- Header format factories --------------------------------------------------------------

class TkrBaseFileHeaderAccessFactory;

// Metaclass of the header format factories: the virtual constructor
// Create(Signature, File, Header) and the class functions CheckCreate and
// BlockTrailerSize.
struct TkrFileHeaderAccessFactoryClassInfo : rtl::TClassInfo {
  rtl::Owned<TkrBaseFileHeaderAccessFactory> (*create)(TkrHeaderSignature signature,
                                                       TkrBaseFile& file, uint8_t* header);
  void (*checkCreate)(const TkrDataDictionary& dictionary, bool creating);
  uint32_t (*blockTrailerSize)();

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
        blockTrailerSize(&Cls::BlockTrailerSize) {}

  rtl::Owned<TkrBaseFileHeaderAccessFactory> Create(TkrHeaderSignature signature, TkrBaseFile& file,
                                                    uint8_t* header) const {
    return create(signature, file, header);
  }
  void CheckCreate(const TkrDataDictionary& dictionary, bool creating) const {
    checkCreate(dictionary, creating);
  }
  uint32_t BlockTrailerSize() const { return blockTrailerSize(); }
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

  TkrBaseFileHeaderAccessFactory(TkrHeaderSignature signature, TkrBaseFile& file, uint8_t* header)
      : File(&file) {}

  // Bytes at the end of every block that the format reserves.
  static uint32_t BlockTrailerSize() { return 0; }
  // Whether the format can hold a table of the dictionary (creating: a new file is to be
  // made); the base accepts every dictionary.
  static void CheckCreate(const TkrDataDictionary& dictionary, bool creating) {}

  // The block's own number must be blockNumber (a block whose number field is 0 passes
  // when ownerID is 0); else EkrFileHeaderAccessException 8962.
  virtual void VerifyBlockOwner(const uint8_t* block, uint32_t blockNumber, int32_t ownerID);
  // Before a block is written and when one is loaded: the number check above.
  virtual void VerifyBlock(const uint8_t* block, uint32_t blockNumber);
  virtual int32_t BlockOwnerID(const uint8_t* block) { return 0; }
  // Blocks in use: the dword at 32.
  virtual uint32_t HeaderBlockCount(const uint8_t* header);
  // The header's encryption key area, or null.
  virtual uint8_t* KeyArea(uint8_t* header) { return nullptr; }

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
  // the owning transaction sees it (kept by the header formats and the block cache).
  uint32_t UsableBytes = 0;
  uint32_t CommittedBlockCount = 0;
  uint32_t TransactionBlockCount = 0;
  // (The block table of cached blocks and the header block join with the block cache.)

  TkrBaseFile() = default;
  ~TkrBaseFile() override;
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
  virtual void LoadCacheBlock(IkrFileBlock* block) = 0;
  virtual void AddDirtyBlock(IkrFileBlock* block) = 0;
  virtual void DiscardDirtyBlocks() = 0;

  // GetSizeDirect div block size.
  uint32_t PhysicalBlockCount();
  // Reads blocks 0 to PhysicalBlockCount - 1 in order and hands each to the callback
  // (when given); stops when it answers 1 and answers its last result (0 when none ran).
  int32_t ScanBlocks(void* context, TkrScanBlocksCallback callback, void* data);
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

}  // namespace kr
