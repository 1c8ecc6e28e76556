// The two table-file header formats: "KR!2", used for every new file, with named header
// sections, per-engine child headers, a free-block cache with free-block-map blocks and a
// four-byte block owner at the end of every block; and "KR!1", read but never created,
// with fixed sections and a chain of free blocks.
//
// The layout of both lives in krsdHeaderLayout.h.
#pragma once

#include <cstdint>
#include <string_view>

#include "engine/storage/krsdHeaderLayout.h"
#include "engine/storage/krsrBufferManager.h"

namespace kr {

KR_DECLARE_EXCEPTION(Ekr1xFileHeaderAccessException, EkrFileHeaderAccessException);
KR_DECLARE_EXCEPTION(Ekr2xFileHeaderAccessException, EkrFileHeaderAccessException);

inline constexpr TkrHeaderSignature krHeaderSignature1x = krHeaderSignature(krTagHeader1x);
inline constexpr TkrHeaderSignature krHeaderSignature2x = krHeaderSignature(krTagHeader2x);
inline constexpr TkrHeaderSignature krDeadBlockSignature = krHeaderSignature(krTagDeadBlock);
inline constexpr TkrHeaderSignature krFreeBlockMapSignature = krHeaderSignature(krTagFreeBlockMap);
inline constexpr TkrHeaderSignature krChildHeaderOverflowSignature =
    krHeaderSignature(krTagChildHeaderOverflow);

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
  Tkr2xFileHeaderAccessFactory(TkrHeaderSignature signature, TkrBaseFile& file, uint8_t* header);

  static TkrFileHeaderAccessClass HeaderAccessClass();
  static uint32_t BlockTrailerSize() { return krBlockOwnerSize; }

  // The number check, then (ownerID not 0) the stored owner must be ownerID (8962).
  void VerifyBlockOwner(const uint8_t* block, uint32_t blockNumber, int32_t ownerID) override;
  // The number check; block 0 must carry "KR!2"; the owners of overflow and map blocks
  // require their signatures; other owners lie between 0 and the file's NextItemID (8962).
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
  uint8_t* AllocateBlockEx(TkrBaseTransaction* transaction, int32_t ownerID,
                           TkrBlockReleaser& releaser, bool& zeroFilled) override;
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
