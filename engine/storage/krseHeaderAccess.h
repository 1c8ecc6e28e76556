// The two table-file header formats: "KR!2", used for every new file, with named header
// sections, per-engine child headers, a free-block cache with free-block-map blocks and a
// four-byte block owner at the end of every block; and "KR!1", read but never created,
// with fixed sections and a chain of free blocks.
//
// All integers are little-endian. Every block starts with the common block header:
// bytes 0-3 signature, 4-7 the block's own number, 8-15 the transaction number of the
// commit that last wrote it.
#pragma once

#include <cstdint>
#include <string_view>

#include "engine/storage/krsrBufferManager.h"

namespace kr {

KR_DECLARE_EXCEPTION(Ekr1xFileHeaderAccessException, EkrFileHeaderAccessException);
KR_DECLARE_EXCEPTION(Ekr2xFileHeaderAccessException, EkrFileHeaderAccessException);

inline constexpr TkrHeaderSignature krHeaderSignature1x = krHeaderSignature("KR!1");
inline constexpr TkrHeaderSignature krHeaderSignature2x = krHeaderSignature("KR!2");
inline constexpr TkrHeaderSignature krDeadBlockSignature = krHeaderSignature("DEAD");
inline constexpr TkrHeaderSignature krFreeBlockMapSignature = krHeaderSignature("FBMH");
inline constexpr TkrHeaderSignature krChildHeaderOverflowSignature = krHeaderSignature("CHOF");

// No block (a free chain's or map chain's end).
inline constexpr uint32_t krNoBlock = 0xFFFFFFFFu;

// ---- Layouts ----------------------------------------------------------------------------

// The common block header.
inline constexpr uint32_t krbhSignature = 0;
inline constexpr uint32_t krbhBlockNumber = 4;
inline constexpr uint32_t krbhTransactionNumber = 8;
inline constexpr uint32_t krbhSize = 16;

// The file header (block 0).
inline constexpr uint32_t krfhBlockSizeCode = 16;  // byte
inline constexpr uint32_t krfhKeyAreaSize = 17;    // byte; "KR!1": 0
inline constexpr uint32_t krfhUsableBytes = 20;    // block size less both trailers
inline constexpr uint32_t krfhFreeHead = 24;   // "KR!2": first map block; "KR!1": first free block
inline constexpr uint32_t krfhFreeCount = 28;  // "KR!2": numbers in the cache; "KR!1": free blocks
inline constexpr uint32_t krfhBlocksInUse = 32;       // the number the next appended block gets
inline constexpr uint32_t krfhEngineVersion = 36;     // times 10000
inline constexpr uint32_t krfhEncryptionEngine = 40;  // length byte and up to 31 characters
inline constexpr uint32_t krfhStreamEngine = 72;      // length byte and up to 31 characters
inline constexpr uint32_t krfhEngineNameMax = 31;
inline constexpr uint32_t krfhFreeCache = 104;  // "KR!2": up to 20 block numbers
inline constexpr uint32_t krfhFreeCacheMax = 20;
// "KR!2" and its child headers: the top of the section data, which grows down from it;
// the section directory (length byte, name, 2-byte offset per entry; a zero length ends
// it).
inline constexpr uint32_t krfhSectionLimit = 256;
inline constexpr uint32_t krfhSectionDirectory = 258;

// A freed block of a "KR!1" file: the next free block.
inline constexpr uint32_t krdbNextFree = 16;

// A free-block-map block.
inline constexpr uint32_t krfmNext = 16;
inline constexpr uint32_t krfmCapacity = 20;  // (usable bytes - 28) div 4
inline constexpr uint32_t krfmCount = 24;
inline constexpr uint32_t krfmEntries = 28;

// The "SubHeaders" section of a "KR!2" header: pairs (owner, child header block) sorted by
// owner, the first overflow block and the number of pairs.
inline constexpr std::string_view krSubHeadersSection = "SubHeaders";
inline constexpr uint32_t krshPairs = 0;
inline constexpr uint32_t krshMaxPairs = 31;
inline constexpr uint32_t krshOverflow = 248;
inline constexpr uint32_t krshCount = 252;
inline constexpr uint32_t krshSize = 253;

// A child-header overflow block.
inline constexpr uint32_t krcoNext = 16;
inline constexpr uint32_t krcoCapacity = 20;  // 16-bit: (usable bytes - 24) div 8
inline constexpr uint32_t krcoCount = 22;     // 16-bit
inline constexpr uint32_t krcoPairs = 24;

// Block owners of a "KR!2" file besides the sub-engines' (1 up to the dictionary's
// highest item ID); 0 is the header's and a freed block's.
inline constexpr int32_t krFreeBlockMapOwnerID = 2147483647;
inline constexpr int32_t krChildHeaderOverflowOwnerID = 2147483646;
inline constexpr int32_t krMaxSubEngineOwnerID = 2147483645;

// ---- Factories --------------------------------------------------------------------------

// The header fields both formats share.
class TkrCommonFileHeaderAccessFactory : public TkrBaseFileHeaderAccessFactory {
  RTL_CLASS_META(TkrCommonFileHeaderAccessFactory, TkrBaseFileHeaderAccessFactory,
                 TkrFileHeaderAccessFactoryClassInfo)
 public:
  using TkrBaseFileHeaderAccessFactory::TkrBaseFileHeaderAccessFactory;

 protected:
  // A new file: block 0 zeroed, then signature, block size code, usable bytes, one block
  // in use, no free blocks, the version and both engine names (cut to 31 characters); the
  // file gets UsableBytes and its block counts. withKeyArea: the key area size of the
  // named encryption engine at byte 17 and the section limit below the key area.
  void WriteNewHeader(TkrHeaderSignature signature, uint8_t* header, uint32_t formatTrailer,
                      bool withKeyArea);
  // An existing file: the fields into the file, each checked (a block size code above 4
  // is 9992, any other field that cannot be is 8961).
  void ReadHeader(const uint8_t* header, uint32_t formatTrailer, bool withKeyArea);
};

// "KR!1": read, never created.
class Tkr1xFileHeaderAccessFactory : public TkrCommonFileHeaderAccessFactory {
  RTL_CLASS_META(Tkr1xFileHeaderAccessFactory, TkrCommonFileHeaderAccessFactory,
                 TkrFileHeaderAccessFactoryClassInfo)
 public:
  // A new file (signature not 0) is refused with 12289.
  Tkr1xFileHeaderAccessFactory(TkrHeaderSignature signature, TkrBaseFile& file, uint8_t* header);

  static TkrFileHeaderAccessClass HeaderAccessClass();
  // Creating is refused with 12289 "Can't create new files with v1 header".
  static void CheckCreate(const TkrDataDictionary& dictionary, bool creating);
  static uint32_t BlockTrailerSize() { return 0; }
};

// "KR!2".
class Tkr2xFileHeaderAccessFactory : public TkrCommonFileHeaderAccessFactory {
  RTL_CLASS_META(Tkr2xFileHeaderAccessFactory, TkrCommonFileHeaderAccessFactory,
                 TkrFileHeaderAccessFactoryClassInfo)
 public:
  // The highest owner a sub-engine block may carry: the table dictionary's highest item
  // ID once the table knows it.
  int32_t HighestBlockOwnerID = krMaxSubEngineOwnerID;

  Tkr2xFileHeaderAccessFactory(TkrHeaderSignature signature, TkrBaseFile& file, uint8_t* header);

  static TkrFileHeaderAccessClass HeaderAccessClass();
  static uint32_t BlockTrailerSize() { return 4; }

  // The number check, then (ownerID not 0) the stored owner must be ownerID (8962).
  void VerifyBlockOwner(const uint8_t* block, uint32_t blockNumber, int32_t ownerID) override;
  // The number check; block 0 must carry "KR!2"; the owners of overflow and map blocks
  // require their signatures; other owners lie between 0 and HighestBlockOwnerID (8962).
  void VerifyBlock(const uint8_t* block, uint32_t blockNumber) override;
  // The owner at usable bytes.
  int32_t BlockOwnerID(const uint8_t* block) override;
  uint8_t* KeyArea(uint8_t* header) override;
};

// ---- Header accesses --------------------------------------------------------------------

// What both formats share: the header's counts and appending a block to the file.
class TkrCommonFileHeaderAccess : public TkrBaseFileHeaderAccess {
  RTL_CLASS_META(TkrCommonFileHeaderAccess, TkrBaseFileHeaderAccess, TkrFileHeaderAccessClassInfo)
 public:
  using TkrBaseFileHeaderAccess::TkrBaseFileHeaderAccess;

 protected:
  // 9218 unless the header was opened for write.
  void RequireWrite() const;
  // Blocks in use of this (main) header.
  uint32_t BlocksInUse() const;
  // 1 <= number < blocks in use, else the format's exception with code.
  void CheckBlockNumber(uint32_t number, int32_t code) const;
  // The next block number at the end of the file (9479 when the file is full).
  uint32_t AppendBlockNumber();
  // The format's exception class.
  virtual TkrExceptionClass FormatException() const = 0;
  [[noreturn]] void Raise(int32_t code) const;
};

class Tkr1xFileHeaderAccess : public TkrCommonFileHeaderAccess {
  RTL_CLASS_META(Tkr1xFileHeaderAccess, TkrCommonFileHeaderAccess, TkrFileHeaderAccessClassInfo)
 public:
  using TkrCommonFileHeaderAccess::TkrCommonFileHeaderAccess;

  // The head of the free chain (a "DEAD" block, read for write), else a new block at the
  // end; its number is written at offset 4.
  uint8_t* AllocateBlock(TkrBaseTransaction* transaction, int32_t ownerID,
                         TkrBlockReleaser& releaser) override;
  // "DEAD", the old head at 16, the block becomes the head.
  void FreeBlock(TkrBaseTransaction* transaction, uint8_t* block) override;
  // The fixed sections "Encryption", "Stream", "AutoInc", "Record", "Blob", "Indices";
  // any other name: 12289.
  uint16_t HeaderSection(std::string_view name, uint16_t size, bool create,
                         bool allowExisting) override;

 protected:
  TkrExceptionClass FormatException() const override;
};

class Tkr2xFileHeaderAccess : public TkrCommonFileHeaderAccess {
  RTL_CLASS_META(Tkr2xFileHeaderAccess, TkrCommonFileHeaderAccess, TkrFileHeaderAccessClassInfo)
 public:
  using TkrCommonFileHeaderAccess::TkrCommonFileHeaderAccess;

  // A sub-engine's access reads its child header, found (or, with a transaction, made)
  // through the main header's "SubHeaders" section.
  void LoadHeader(TkrBaseTransaction* transaction) override;
  // From the free-block cache (refilled from the map blocks when empty), else a new block
  // at the end; the owner and the number are written into it.
  uint8_t* AllocateBlock(TkrBaseTransaction* transaction, int32_t ownerID,
                         TkrBlockReleaser& releaser) override;
  // Into the free-block cache (spilling into map blocks when it is full).
  void FreeBlock(TkrBaseTransaction* transaction, uint8_t* block) override;
  // Looks up (8712 when absent, 8961 for another size) or creates (10009 when present and
  // not allowed, 9473 "File header is full") a named section of this header.
  uint16_t HeaderSection(std::string_view name, uint16_t size, bool create,
                         bool allowExisting) override;
  // Re-enciphers the key area under the password (12289 for an unencrypted file).
  void ChangePassword(std::string_view password) override;

  // On the main header: the child header of the owner; without a transaction one that
  // does not exist yet is 8961.
  uint32_t GetChildHeader(TkrBaseTransaction* transaction, int32_t ownerID);

 protected:
  TkrExceptionClass FormatException() const override;

 private:
  // The directory entry of name: false when absent.
  bool FindSection(std::string_view name, uint16_t& offset, uint32_t& size) const;
  // The child header block of the owner in the section at offset, 0 when none.
  uint32_t FindChildHeader(TkrBaseTransaction* transaction, uint16_t section, int32_t ownerID);
  void InsertChildHeader(TkrBaseTransaction* transaction, uint16_t section, int32_t ownerID,
                         uint32_t block);
  // The block read for the access must be a free-block-map block / an overflow block.
  void CheckMapBlock(const uint8_t* block, uint32_t number) const;
  void CheckOverflowBlock(const uint8_t* block, uint32_t number) const;
};

// Unit start-up: registers "KR!1" and "KR!2"; the finalization removes them.
void krseHeaderAccess_Initialize();
void krseHeaderAccess_Finalize();

}  // namespace kr
