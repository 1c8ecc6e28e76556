/*
 * Reads, writes and maintains the file header in block 0 for two on-disk formats, along with the
 * free-block lists and named header sections kept there. A factory either formats a new header or
 * checks an existing one and copies its values into the file object; header access objects then
 * work on the loaded header bytes. Access objects that have a main header pass block allocation
 * and freeing on to it, so one header owns the block count and free lists. In the newer format,
 * sub-engines get child headers, found through sorted owner and block pairs in a section that
 * spills into a chain of overflow blocks.
 */
#include "engine/storage/krseHeaderAccess.h"

#include <cstring>
#include <string>

#include "engine/dictionary/krsdDataDictionary.h"
#include "platform/rtl/ByteCoding.h"
#include "platform/rtl/SysUtils.h"

namespace kr {

namespace {

constexpr const char* kUnit = "krseHeaderAccess";

std::string SignatureOf(const uint8_t* block) {
  return krHeaderSignatureText(rtl::GetU32(block));
}

// ---- The fixed sections of "KR!1" ----

struct TFixedSection {
  std::string_view name;
  uint16_t offset;
};
// Entries must stand in ascending offset order, because HeaderSection takes the next entry's
// offset as the end of the current section, and the last one ends at the file's usable bytes.
constexpr TFixedSection kFixedSections[] = {{"Encryption", krfh1xEncryptionSection},
                                            {"Stream", krfh1xStreamSection},
                                            {"AutoInc", krfh1xAutoIncSection},
                                            {"Record", krfh1xRecordSection},
                                            {"Blob", krfh1xBlobSection},
                                            {"Indices", krfh1xIndicesSection}};

// ---- Pairs (owner, block) of the "SubHeaders" section and the overflow blocks ----

int32_t PairOwner(const uint8_t* pairs, uint32_t i) {
  return rtl::GetI32(pairs + krpaSize * i + krpaOwner);
}
uint32_t PairBlock(const uint8_t* pairs, uint32_t i) {
  return rtl::GetU32(pairs + krpaSize * i + krpaBlock);
}
// Overwrites slot i without looking at its neighbours, so the caller has to keep the owners
// ascending; SearchPairs and the range tests on first and last pairs depend on that order.
void SetPair(uint8_t* pairs, uint32_t i, int32_t owner, uint32_t block) {
  rtl::PutI32(pairs + krpaSize * i + krpaOwner, owner);
  rtl::PutU32(pairs + krpaSize * i + krpaBlock, block);
}

// The index of the owner among count sorted pairs, or -1.
int64_t SearchPairs(const uint8_t* pairs, uint32_t count, int32_t owner) {
  // Binary search over the half-open range l to h. With owners 3, 7, 12 and a search for 9, m is
  // 1, then l becomes 2, m is 2, h becomes 2, and the empty range gives -1. A count of 0 skips the
  // loop.
  uint32_t l = 0, h = count;
  while (l < h) {
    const uint32_t m = l + (h - l) / 2;
    const int32_t o = PairOwner(pairs, m);
    if (o < owner) {
      l = m + 1;
    } else if (o > owner) {
      h = m;
    } else {
      return m;
    }
  }
  return -1;
}

// Inserts the pair in sorted order into count pairs (room for one more is there).
void InsertPair(uint8_t* pairs, uint32_t count, int32_t owner, uint32_t block) {
  // Scans from the end for the slot. Inserting 9 into 3, 7, 12 stops at index 2, moves one pair up
  // and writes 9 there. An equal owner would be placed after the existing one, since duplicates
  // are not rejected here.
  uint32_t at = count;
  while (at > 0 && PairOwner(pairs, at - 1) > owner) --at;
  // Source and destination overlap by all but one pair, which is why this has to be memmove and
  // not memcpy.
  std::memmove(pairs + krpaSize * (at + 1), pairs + krpaSize * at, krpaSize * (count - at));
  SetPair(pairs, at, owner, block);
}

// Into count full pairs: the pair goes in sorted order and the largest one comes out.
void InsertPairPushingLargest(uint8_t* pairs, uint32_t count, int32_t& owner, uint32_t& block) {
  // The last pair is saved first, because the insertion below treats the array as one shorter and
  // overwrites that slot. Count must be at least 1.
  const int32_t lastOwner = PairOwner(pairs, count - 1);
  const uint32_t lastBlock = PairBlock(pairs, count - 1);
  if (owner > lastOwner) return;  // the new pair itself is the largest
  // Owners 2, 5, 9 with 4 coming in become 2, 4, 5, and the caller's variables now hold owner 9
  // with its block, ready to be passed on to the next block in the chain.
  InsertPair(pairs, count - 1, owner, block);
  owner = lastOwner;
  block = lastBlock;
}

}  // namespace

// ---- TkrCommonFileHeaderAccessFactory ------------------------------------------------------

void TkrCommonFileHeaderAccessFactory::WriteNewHeader(TkrHeaderSignature signature, uint8_t* header,
                                                      uint32_t formatTrailer, bool withKeyArea) {
  // Formats a whole block in the caller's buffer, which must therefore hold at least the block
  // size. The usable bytes are what remains after the format's own trailer and the encryption
  // engine's trailer. With 4096-byte blocks and two trailers of 8 bytes, usable is 4080.
  TkrBaseFile& f = *File;
  RTL_ASSERT(kUnit, f.BlockSizeCode <= krMaxFileBlockSizeCode);
  const uint32_t blockSize = f.BlockSize();
  uint32_t trailer = formatTrailer;
  uint32_t keyAreaSize = 0;
  if (!f.EncryptionEngineName.empty()) {
    trailer +=
        TkrBaseEncryptionEngine::TrailerSizeByName(f.EncryptionEngineName, krEncryptionLevelUser);
    if (withKeyArea)
      keyAreaSize =
          TkrBaseEncryptionEngine::KeyAreaSizeByName(f.EncryptionEngineName, f.EncryptionLevel);
  }
  // The key area size is stored in a single header byte, hence the limit of 255. Keeping trailers
  // within half a block matches the lower bound on usable bytes that ReadHeader enforces when the
  // file is opened again.
  RTL_ASSERT(kUnit, trailer <= blockSize / 2 && keyAreaSize <= 255);
  const uint32_t usable = blockSize - trailer;
  // An engine version of 0 means the caller chose none, so the current one is filled in before it
  // is written to the header.
  if (f.EngineVersion == 0) f.EngineVersion = krEngineVersion;

  std::memset(header, 0, blockSize);
  rtl::PutU32(header + krbhSignature, signature);
  header[krfhBlockSizeCode] = f.BlockSizeCode;
  header[krfhKeyAreaSize] = static_cast<uint8_t>(keyAreaSize);
  rtl::PutU32(header + krfhUsableBytes, usable);
  rtl::PutU32(header + krfhFreeHead, krNoBlock);
  rtl::PutU32(header + krfhFreeCount, 0);
  // The header itself is block 0 and counts as in use, so the first block appended later gets
  // number 1.
  rtl::PutU32(header + krfhBlocksInUse, 1);
  rtl::PutI32(header + krfhEngineVersion, f.EngineVersion);
  rtl::PutShortString(header + krfhEncryptionEngine, krfhEngineNameSize, f.EncryptionEngineName);
  rtl::PutShortString(header + krfhStreamEngine, krfhEngineNameSize, f.StreamEngineName);
  // Section data grows downwards from this limit. With 4080 usable bytes and a 32-byte key area
  // the limit is 4047, which is also the offset KeyArea computes, so sections end exactly where
  // the key area begins.
  if (withKeyArea) rtl::PutU16(header + krfhSectionLimit, usable - keyAreaSize - 1);

  // The file object must agree with the header just written: BlockOwnerID and KeyArea locate their
  // data through UsableBytes.
  f.UsableBytes = usable;
  f.CommittedBlockCount = 1;
  f.TransactionBlockCount = 1;
}

// Checks an existing header completely before touching the file object, so a header that fails
// leaves the file's fields as they were.
void TkrCommonFileHeaderAccessFactory::ReadHeader(const uint8_t* header, uint32_t formatTrailer,
                                                  bool withKeyArea) {
  TkrBaseFile& f = *File;
  // The code is range-checked before a block size is derived from it, since the later checks all
  // build on that size. A bad code is reported as a file of a foreign format, while later failures
  // are reported as a corrupt header.
  const uint8_t code = header[krfhBlockSizeCode];
  if (code > krMaxFileBlockSizeCode)
    throw EkrFileHeaderAccessException(
        krErrCannotOpenFile,
        "\"%s\" is not a KarviDB formatted file, or its file header is corrupt", {f.FileName});
  const uint32_t blockSize = krBlockSizeOfCode(code);
  const uint32_t usable = rtl::GetU32(header + krfhUsableBytes);
  const uint32_t keyAreaSize = header[krfhKeyAreaSize];
  const uint8_t encryptionLength = header[krfhEncryptionEngine];
  const uint8_t streamLength = header[krfhStreamEngine];
  const uint32_t blocksInUse = rtl::GetU32(header + krfhBlocksInUse);
  const std::string encryption(
      rtl::GetShortString(header + krfhEncryptionEngine, krfhEngineNameSize));

  // These bounds hold whatever the encryption engine is: name lengths fit their fields, at least
  // the header block is in use, usable bytes cover half the block or more, and the section
  // directory's end marker, the key area and one spare byte still fit below the usable bytes.
  bool sound = encryptionLength <= krfhEngineNameMax && streamLength <= krfhEngineNameMax &&
               blocksInUse >= 1 && usable >= blockSize / 2 && usable + formatTrailer <= blockSize &&
               (withKeyArea || keyAreaSize == 0) &&
               krfhSectionDirectory + 1 + keyAreaSize + 1 <= usable;
  // The trailers of a known encryption engine fix usable bytes and key area exactly; an
  // unknown engine is refused when the engine is created.
  if (sound && encryption.empty()) {
    // Without encryption nothing but the format's trailer may be missing from the block. With
    // 4096-byte blocks and a trailer of 8, only 4088 usable bytes are accepted.
    sound = usable + formatTrailer == blockSize && keyAreaSize == 0;
  } else if (sound) {
    // If no class is found for the name, sound stays true and the exact comparison is skipped.
    if (TkrEncryptionEngineClass cls =
            TkrBaseEncryptionEngine::FindEngineClass(encryption, krEncryptionLevelUser)) {
      sound = usable + formatTrailer + cls->BlockTrailerSize() == blockSize &&
              (!withKeyArea || keyAreaSize == cls->HeaderKeyAreaSize());
    }
  }
  if (!sound) throw EkrFileHeaderAccessException(krErrCorruptHeader);

  f.BlockSizeCode = code;
  f.UsableBytes = usable;
  // Both counters start from the stored value; AppendBlockNumber later raises the transaction
  // count while the committed one stays behind.
  f.CommittedBlockCount = blocksInUse;
  f.TransactionBlockCount = blocksInUse;
  f.EngineVersion = rtl::GetI32(header + krfhEngineVersion);
  f.EncryptionEngineName = encryption;
  f.StreamEngineName = rtl::GetShortString(header + krfhStreamEngine, krfhEngineNameSize);
}

// ---- Tkr1xFileHeaderAccessFactory ----------------------------------------------------------

Tkr1xFileHeaderAccessFactory::Tkr1xFileHeaderAccessFactory(TkrHeaderSignature signature,
                                                           TkrBaseFile& file, uint8_t* header)
    : TkrCommonFileHeaderAccessFactory(signature, file, header) {
  // A nonzero signature is a request to create a file, zero a request to open one. This format can
  // be opened but not created, and it has neither a block trailer nor a key area, hence the 0 and
  // false passed to ReadHeader.
  if (signature != 0)
    throw Ekr1xFileHeaderAccessException(krErrCapabilityNotSupported,
                                         "Can't create new files with v1 header");
  ReadHeader(header, 0, false);
}

TkrFileHeaderAccessClass Tkr1xFileHeaderAccessFactory::HeaderAccessClass() {
  return Tkr1xFileHeaderAccess::StaticClassInfo();
}

void Tkr1xFileHeaderAccessFactory::CheckCreate(const TkrDataDictionary&, bool creating) {
  if (creating)
    throw Ekr1xFileHeaderAccessException(krErrCapabilityNotSupported,
                                         "Can't create new files with v1 header");
}

// ---- Tkr2xFileHeaderAccessFactory ----------------------------------------------------------

Tkr2xFileHeaderAccessFactory::Tkr2xFileHeaderAccessFactory(TkrHeaderSignature signature,
                                                           TkrBaseFile& file, uint8_t* header)
    : TkrCommonFileHeaderAccessFactory(signature, file, header) {
  // As in the other factory, a nonzero signature means a new file. Either branch sets the file's
  // UsableBytes, which the other methods of this class need.
  if (signature != 0)
    WriteNewHeader(signature, header, BlockTrailerSize(), true);
  else
    ReadHeader(header, BlockTrailerSize(), true);
}

TkrFileHeaderAccessClass Tkr2xFileHeaderAccessFactory::HeaderAccessClass() {
  return Tkr2xFileHeaderAccess::StaticClassInfo();
}

void Tkr2xFileHeaderAccessFactory::VerifyBlockOwner(const uint8_t* block, uint32_t blockNumber,
                                                    int32_t ownerID) {
  TkrCommonFileHeaderAccessFactory::VerifyBlockOwner(block, blockNumber, ownerID);
  // Owner 0 means the caller has no expectation, so the comparison is skipped;
  // Tkr2xFileHeaderAccess::LoadHeader relies on this when it probes a remembered child header
  // block.
  if (ownerID == 0) return;
  const int32_t found = BlockOwnerID(block);
  if (found != ownerID)
    throw Ekr2xFileHeaderAccessException(
        krErrCorruptBlock, "Expected BlockOwnerID %d but found %d in file \"%s\" for block %d",
        {ownerID, found, File->FileName, blockNumber});
}

// Checks that a block's owner and signature fit together. The two special owner IDs each demand
// their own signature; other owners must lie between 0 and the file's NextItemID. Owner 0 is legal
// because FreeBlock stores it in dead blocks.
void Tkr2xFileHeaderAccessFactory::VerifyBlock(const uint8_t* block, uint32_t blockNumber) {
  TkrCommonFileHeaderAccessFactory::VerifyBlock(block, blockNumber);
  const uint32_t signature = rtl::GetU32(block + krbhSignature);
  if (blockNumber == 0 && signature != krHeaderSignature2x)
    throw Ekr2xFileHeaderAccessException(krErrCorruptBlock,
                                         "Block 0 has not the correct signature");
  const int32_t owner = BlockOwnerID(block);
  if (owner == krChildHeaderOverflowOwnerID) {
    if (signature != krChildHeaderOverflowSignature)
      throw Ekr2xFileHeaderAccessException(
          krErrCorruptBlock,
          "Block %d in file \"%s\" has the BlockOwnerID of a child header overflow block but has "
          "a signature of \"%s\"",
          {blockNumber, File->FileName, SignatureOf(block)});
  } else if (owner == krFreeBlockMapOwnerID) {
    if (signature != krFreeBlockMapSignature)
      throw Ekr2xFileHeaderAccessException(
          krErrCorruptBlock,
          "Block %d in file \"%s\" has the BlockOwnerID of the free block map but has a signature "
          "of \"%s\"",
          {blockNumber, File->FileName, SignatureOf(block)});
  } else if (owner < 0 || owner > File->NextItemID) {
    throw Ekr2xFileHeaderAccessException(
        krErrCorruptBlock,
        "Expected BlockOwnerID smaller or equal to %d but found %d in file \"%s\" for block %d. "
        "The header signature is \"%s\"",
        {File->NextItemID, owner, File->FileName, blockNumber, SignatureOf(block)});
  }
}

// The owner is the 32-bit value directly behind the usable bytes, the first field of the block's
// trailer. AllocateBlockEx and FreeBlock write it at the same place.
int32_t Tkr2xFileHeaderAccessFactory::BlockOwnerID(const uint8_t* block) {
  return rtl::GetI32(block + File->UsableBytes);
}

// Returns a pointer into the given header, not a copy, so changes made through it change the
// header block. The area ends one byte before the end of the usable bytes, and a stored size of 0
// gives null, which ChangePassword tests for.
uint8_t* Tkr2xFileHeaderAccessFactory::KeyArea(uint8_t* header) {
  const uint32_t size = header[krfhKeyAreaSize];
  if (size == 0) return nullptr;
  return header + File->UsableBytes - size - 1;
}

// ---- TkrCommonFileHeaderAccess -------------------------------------------------------------

void TkrCommonFileHeaderAccess::Raise(int32_t code) const {
  // The virtual FormatException picks the class, so checks shared by both formats still raise the
  // exception type of the format in use.
  FormatException()->createCode(code)->Raise();
  __builtin_unreachable();  // Raise always throws; the call is virtual
}

// Fails when no header is loaded as well as when the access is read-only, so code after this call
// may write through Header.
void TkrCommonFileHeaderAccess::RequireWrite() const {
  if (!OpenForWrite || !Header) Raise(krErrWriteFailure);
}

uint32_t TkrCommonFileHeaderAccess::BlocksInUse() const {
  return rtl::GetU32(Header + krfhBlocksInUse);
}

// Block 0 is the header and can never be the target of a link or an allocation, so valid numbers
// run from 1 to the blocks in use minus 1. The caller passes the code that tells whether the
// header or another block held the bad number.
void TkrCommonFileHeaderAccess::CheckBlockNumber(uint32_t number, int32_t code) const {
  if (number == 0 || number >= BlocksInUse()) Raise(code);
}

uint32_t TkrCommonFileHeaderAccess::AppendBlockNumber() {
  // Numbers start at 0, so the count is itself the next number: with 7 blocks in use the new block
  // is 7 and the count becomes 8. The limit is tested before anything changes, and the header and
  // the file object are updated together.
  const uint32_t number = BlocksInUse();
  if (number >= File->MaxBlockCount) Raise(krErrTableFull);
  rtl::PutU32(Header + krfhBlocksInUse, number + 1);
  File->TransactionBlockCount = number + 1;
  return number;
}

// ---- Tkr1xFileHeaderAccess -----------------------------------------------------------------

TkrExceptionClass Tkr1xFileHeaderAccess::FormatException() const {
  return Ekr1xFileHeaderAccessException::StaticClassInfo();
}

uint8_t* Tkr1xFileHeaderAccess::AllocateBlock(TkrBaseTransaction* transaction, int32_t ownerID,
                                              TkrBlockReleaser& releaser) {
  // The free list and block count live in the main header, so a dependent header must not use its
  // own copy of these fields.
  if (MainHeader) return MainHeader->AllocateBlock(transaction, ownerID, releaser);
  RequireWrite();
  // In this format the free blocks form a linked list: the head is in the header and each dead
  // block holds the number of the next. An empty list means that the file grows by one block.
  const uint32_t head = rtl::GetU32(Header + krfhFreeHead);
  if (head == krNoBlock) {
    const uint32_t number = AppendBlockNumber();
    uint8_t* data = File->BufferManager->AccessBlock(*File, transaction, number, releaser);
    rtl::PutU32(data + krbhBlockNumber, number);
    return data;
  }
  CheckBlockNumber(head, krErrCorruptHeader);
  uint8_t* data = BlockAccess->ReadBlock(transaction, head, 0, true, releaser);
  // The link is read and checked before the header is changed, so a damaged dead block cannot put
  // a bad head into the header. The buffer is released explicitly before raising.
  const uint32_t next = rtl::GetU32(data + krdbNextFree);
  if (rtl::GetU32(data + krbhSignature) != krDeadBlockSignature ||
      (next != krNoBlock && (next == 0 || next >= BlocksInUse()))) {
    releaser.Release(data);
    Raise(krErrCorruptBlock);
  }
  const uint32_t count = rtl::GetU32(Header + krfhFreeCount);
  rtl::PutU32(Header + krfhFreeHead, next);
  // The count is held at 0 and does not wrap if the stored value is smaller than the actual list;
  // allocation goes by the head alone.
  rtl::PutU32(Header + krfhFreeCount, count > 0 ? count - 1 : 0);
  rtl::PutU32(data + krbhBlockNumber, head);
  return data;
}

void Tkr1xFileHeaderAccess::FreeBlock(TkrBaseTransaction* transaction, uint8_t* block) {
  if (MainHeader) return MainHeader->FreeBlock(transaction, block);
  RequireWrite();
  // The block's number comes from its own header, where AllocateBlock stored it, so callers must
  // leave that field alone.
  const uint32_t number = rtl::GetU32(block + krbhBlockNumber);
  RTL_ASSERT(kUnit, number != 0 && number < BlocksInUse());
  rtl::PutU32(block + krbhSignature, krDeadBlockSignature);
  // Pushes the block on the front of the list, so the block freed last is reused first. The old
  // head must be copied into the block before the next line replaces it, or the rest of the list
  // would be lost.
  rtl::PutU32(block + krdbNextFree, rtl::GetU32(Header + krfhFreeHead));
  rtl::PutU32(Header + krfhFreeHead, number);
  rtl::PutU32(Header + krfhFreeCount, rtl::GetU32(Header + krfhFreeCount) + 1);
}

// Sections have fixed places here, so create makes nothing and merely demands write access. A
// request may be smaller than the space up to the next section but not larger, and an unknown name
// is refused.
uint16_t Tkr1xFileHeaderAccess::HeaderSection(std::string_view name, uint16_t size, bool create,
                                              bool) {
  for (size_t i = 0; i < std::size(kFixedSections); ++i) {
    if (!rtl::SameText(name, kFixedSections[i].name)) continue;
    if (create && !OpenForWrite) Raise(krErrWriteFailure);
    const uint32_t end =
        i + 1 < std::size(kFixedSections) ? kFixedSections[i + 1].offset : File->UsableBytes;
    if (size > end - kFixedSections[i].offset) Raise(krErrCorruptHeader);
    return kFixedSections[i].offset;
  }
  throw Ekr1xFileHeaderAccessException(krErrCapabilityNotSupported,
                                       "Custom HeaderSections are not supported in a v1 header");
}

// ---- Tkr2xFileHeaderAccess -----------------------------------------------------------------

TkrExceptionClass Tkr2xFileHeaderAccess::FormatException() const {
  return Ekr2xFileHeaderAccessException::StaticClassInfo();
}

void Tkr2xFileHeaderAccess::LoadHeader(TkrBaseTransaction* transaction) {
  const int32_t owner = BlockAccess->BlockOwnerID;
  // A main header, or an access without an owner, is loaded by the base class; what follows deals
  // with child headers alone.
  if (!MainHeader || owner == 0) {
    TkrCommonFileHeaderAccess::LoadHeader(transaction);
    return;
  }
  // A child header found before is used while it still is one: a rolled-back transaction
  // may have taken it away again. It is looked at for reading first, so that a block that
  // is no child header any more is not changed.
  if (const uint32_t n = BlockAccess->HeaderBlock) {
    bool stillChild = false;
    if (BlockAccess->IsValidBlock(n, transaction)) {
      TkrBlockGuard probe;
      // Passing owner 0 keeps the read from raising when the block now belongs to someone else;
      // signature and owner are compared by hand instead.
      probe.Data = BlockAccess->ReadBlock(transaction, n, 0, false, probe.Releaser);
      stillChild = rtl::GetU32(probe.Data + krbhSignature) == krHeaderSignature2x &&
                   File->HeaderFactory->BlockOwnerID(probe.Data) == owner;
    }
    if (stillChild) {
      Header = BlockAccess->ReadBlock(transaction, n, owner, OpenForWrite, Releaser);
      return;
    }
    // The remembered number is stale, so it is dropped before the lookup through the main header,
    // which may also raise.
    BlockAccess->HeaderBlock = 0;
  }
  auto* main = static_cast<Tkr2xFileHeaderAccess*>(MainHeader.get());
  // May create the child header if there is a transaction; without one, a missing child raises
  // inside the call.
  const uint32_t n = main->GetChildHeader(transaction, owner);
  Header = BlockAccess->ReadBlock(transaction, n, owner, OpenForWrite, Releaser);
  if (rtl::GetU32(Header + krbhSignature) != krHeaderSignature2x) {
    Releaser.Release(Header);
    Raise(krErrCorruptBlock);
  }
  // Remembered after the signature check has passed, so a block that failed it is not tried first
  // at the next load.
  BlockAccess->HeaderBlock = n;
}

void Tkr2xFileHeaderAccess::CheckMapBlock(const uint8_t* block, uint32_t number) const {
  // The capacity is recomputed from the usable bytes and compared with the stored one. With the
  // count bounded as well, loops over the entries stay inside the block. The chain ends with
  // krNoBlock, and a block may not link to itself.
  const uint32_t capacity = (File->UsableBytes - krfmEntries) / krfmEntrySize;
  const uint32_t next = rtl::GetU32(block + krfmNext);
  if (rtl::GetU32(block + krbhSignature) != krFreeBlockMapSignature ||
      rtl::GetU32(block + krfmCapacity) != capacity || rtl::GetU32(block + krfmCount) > capacity ||
      next == number || (next != krNoBlock && (next == 0 || next >= BlocksInUse())))
    Raise(krErrCorruptBlock);
}

void Tkr2xFileHeaderAccess::CheckOverflowBlock(const uint8_t* block, uint32_t number) const {
  // Same checks as for map blocks, but capacity and count are 16-bit fields here and the chain
  // ends with 0, not with krNoBlock.
  const uint32_t capacity = (File->UsableBytes - krcoPairs) / krpaSize;
  const uint32_t next = rtl::GetU32(block + krcoNext);
  if (rtl::GetU32(block + krbhSignature) != krChildHeaderOverflowSignature ||
      rtl::GetU16(block + krcoCapacity) != capacity || rtl::GetU16(block + krcoCount) > capacity ||
      next == number || (next != 0 && next >= BlocksInUse()))
    Raise(krErrCorruptBlock);
}

uint8_t* Tkr2xFileHeaderAccess::AllocateBlock(TkrBaseTransaction* transaction, int32_t ownerID,
                                              TkrBlockReleaser& releaser) {
  bool zeroFilled = false;
  return AllocateBlockEx(transaction, ownerID, releaser, zeroFilled);
}

uint8_t* Tkr2xFileHeaderAccess::AllocateBlockEx(TkrBaseTransaction* transaction, int32_t ownerID,
                                                TkrBlockReleaser& releaser, bool& zeroFilled) {
  if (MainHeader) return MainHeader->AllocateBlockEx(transaction, ownerID, releaser, zeroFilled);
  zeroFilled = false;
  RequireWrite();
  // Unlike in the older format, krfhFreeCount counts just the numbers cached in the header, and
  // krfhFreeHead names the first free-block map, not a dead block.
  uint32_t cached = rtl::GetU32(Header + krfhFreeCount);
  if (cached > krfhFreeCacheMax) Raise(krErrCorruptHeader);
  bool found = false;
  uint32_t number = 0;

  // An empty cache is refilled (up to 15 numbers) from the end of the first map block's
  // list; a map block that runs empty is unlinked and is itself the block allocated.
  const uint32_t head = rtl::GetU32(Header + krfhFreeHead);
  if (cached == 0 && head != krNoBlock) {
    CheckBlockNumber(head, krErrCorruptHeader);
    TkrBlockGuard map;
    map.Data = BlockAccess->ReadBlock(transaction, head, krFreeBlockMapOwnerID, true, map.Releaser);
    CheckMapBlock(map.Data, head);
    uint32_t entries = rtl::GetU32(map.Data + krfmCount);
    while (entries > 0 && cached < 15) {
      // Entries are taken from the end, so the remaining ones need no moving. Each number is
      // checked before it enters the header's cache.
      const uint32_t free = rtl::GetU32(map.Data + krfmEntries + krfmEntrySize * (entries - 1));
      CheckBlockNumber(free, krErrCorruptBlock);
      rtl::PutU32(Header + krfhFreeCache + krfhFreeCacheEntrySize * cached, free);
      ++cached;
      --entries;
    }
    rtl::PutU32(map.Data + krfmCount, entries);
    rtl::PutU32(Header + krfhFreeCount, cached);
    // A map with 3 entries gives all 3 to the cache, and its own block is returned. A map with 20
    // keeps 5, and the block returned is then the last of the 15 cached numbers, leaving 14.
    if (entries == 0) {
      rtl::PutU32(Header + krfhFreeHead, rtl::GetU32(map.Data + krfmNext));
      number = head;
      found = true;
    }
  }
  if (!found && cached > 0) {
    number = rtl::GetU32(Header + krfhFreeCache + krfhFreeCacheEntrySize * (cached - 1));
    CheckBlockNumber(number, krErrCorruptHeader);
    rtl::PutU32(Header + krfhFreeCount, cached - 1);
    found = true;
  }
  // Reached when the cache is empty and there is no map block; the file has to grow.
  if (!found) number = AppendBlockNumber();

  uint8_t* data =
      File->BufferManager->AccessBlock(*File, transaction, number, releaser, zeroFilled);
  // Every block handed out carries its owner in the trailer and its number in the header.
  // VerifyBlockOwner checks the first, and FreeBlock and GetChildHeader read the second.
  rtl::PutI32(data + File->UsableBytes, ownerID);
  rtl::PutU32(data + krbhBlockNumber, number);
  return data;
}

namespace {

// Numbers the free-block cache keeps when it spills into a free-block map.
constexpr uint32_t kFreeCacheKept = 5;

// Moves numbers from the end of the header's free-block cache into the map block, as many as
// the map has room for, down to the numbers the cache keeps.
void SpillFreeCache(uint8_t* header, uint8_t* map, uint32_t& cached) {
  // With 8 numbers cached and room for 2, slots 7 and 6 move and cached ends at 6. Cached is
  // changed in the caller's variable; the count in the header is not, so callers must store it
  // afterwards.
  const uint32_t capacity = rtl::GetU32(map + krfmCapacity);
  uint32_t entries = rtl::GetU32(map + krfmCount);
  for (; cached > kFreeCacheKept && entries < capacity; ++entries) {
    --cached;
    rtl::PutU32(map + krfmEntries + krfmEntrySize * entries,
                rtl::GetU32(header + krfhFreeCache + krfhFreeCacheEntrySize * cached));
  }
  rtl::PutU32(map + krfmCount, entries);
}

}  // namespace

void Tkr2xFileHeaderAccess::FreeBlock(TkrBaseTransaction* transaction, uint8_t* block) {
  if (MainHeader) return MainHeader->FreeBlock(transaction, block);
  RequireWrite();
  const uint32_t usable = File->UsableBytes;
  const uint32_t number = rtl::GetU32(block + krbhBlockNumber);
  RTL_ASSERT(kUnit, number != 0 && number < BlocksInUse());
  // The cached count indexes the cache slots below, so a value beyond the maximum must be refused
  // before it is used.
  uint32_t cached = rtl::GetU32(Header + krfhFreeCount);
  if (cached > krfhFreeCacheMax) Raise(krErrCorruptHeader);
  // Clears the owner, as a dead block belongs to nobody. If the block turns into a map block
  // further down, the map owner ID replaces this 0.
  rtl::PutI32(block + usable, 0);

  if (cached == krfhFreeCacheMax) {
    // Spill down to kFreeCacheKept numbers: into the first map block as far as it has room, the
    // rest into the block being freed, which becomes a map block itself.
    const uint32_t head = rtl::GetU32(Header + krfhFreeHead);
    if (head != krNoBlock) {
      CheckBlockNumber(head, krErrCorruptHeader);
      TkrBlockGuard map;
      map.Data =
          BlockAccess->ReadBlock(transaction, head, krFreeBlockMapOwnerID, true, map.Releaser);
      CheckMapBlock(map.Data, head);
      SpillFreeCache(Header, map.Data, cached);
      rtl::PutU32(Header + krfhFreeCount, cached);
    }
    // Still above the kept number means that the first map block was missing or filled up. If it
    // had room for everything, the block being freed takes the ordinary path below and goes into
    // the cache.
    if (cached > kFreeCacheKept) {
      // Starts behind the common block header, so the block number stays. The capacity and a count
      // of 0 must be written before SpillFreeCache, which reads both.
      std::memset(block + krbhSize, 0, usable - krbhSize);
      rtl::PutU32(block + krbhSignature, krFreeBlockMapSignature);
      // The new map block goes in front of the old one, so the next allocations refill from it. If
      // there was no map block, head is krNoBlock and ends the chain.
      rtl::PutU32(block + krfmNext, head);
      rtl::PutU32(block + krfmCapacity, (usable - krfmEntries) / krfmEntrySize);
      rtl::PutU32(block + krfmCount, 0);
      SpillFreeCache(Header, block, cached);
      rtl::PutI32(block + usable, krFreeBlockMapOwnerID);
      rtl::PutU32(Header + krfhFreeHead, number);
      rtl::PutU32(Header + krfhFreeCount, cached);
      return;
    }
  }
  rtl::PutU32(block + krbhSignature, krDeadBlockSignature);
  rtl::PutU32(Header + krfhFreeCache + krfhFreeCacheEntrySize * cached, number);
  rtl::PutU32(Header + krfhFreeCount, cached + 1);
  // Done on this path alone: a block that became a map block has returned above, since its
  // contents are now needed.
  File->BufferManager->DiscardCachedBlock(*File, number, transaction);
}

// Walks the directory, which grows upwards from krfhSectionDirectory, while section data grows
// downwards from the limit. An entry stores just an offset; the size is the distance to the
// section before it. With a limit of 4000 and offsets 3900 and 3850, the sizes are 100 and 50.
bool Tkr2xFileHeaderAccess::FindSection(std::string_view name, uint16_t& offset,
                                        uint32_t& size) const {
  const uint8_t* h = Header;
  // Section data ends below the key area of the main header, and below usable bytes - 1
  // in a child header.
  const uint32_t keyArea = rtl::GetU32(h + krbhBlockNumber) == 0 ? h[krfhKeyAreaSize] : 0;
  const uint32_t limit = rtl::GetU16(h + krfhSectionLimit);
  if (limit < krfhSectionDirectory + 1 || limit > File->UsableBytes - keyArea - 1)
    Raise(krErrCorruptHeader);
  uint32_t pos = krfhSectionDirectory;
  uint32_t upper = limit;  // the lowest section offset so far
  for (;;) {
    // Directory and data must not meet. This also bounds the walk, because pos rises with every
    // entry while upper never does.
    if (pos >= upper) Raise(krErrCorruptHeader);  // the directory ran into section data
    const uint32_t length = h[pos];
    if (length == 0) return false;
    const uint32_t end = pos + krdeName + length + krdeOffsetSize;
    if (end > upper) Raise(krErrCorruptHeader);
    const uint32_t at = rtl::GetU16(h + pos + krdeName + length);
    // Offsets may not rise from entry to entry, and data may not begin inside the directory. An
    // offset equal to the previous one is accepted and means a section of size 0.
    if (at > upper || at < end) Raise(krErrCorruptHeader);
    if (rtl::SameText(
            name, std::string_view(reinterpret_cast<const char*>(h + pos + krdeName), length))) {
      offset = static_cast<uint16_t>(at);
      size = upper - at;
      return true;
    }
    upper = at;
    pos = end;
  }
}

uint16_t Tkr2xFileHeaderAccess::HeaderSection(std::string_view name, uint16_t size, bool create,
                                              bool allowExisting) {
  // The length is stored in one byte, and a length of 0 marks the end of the directory, so neither
  // an empty name nor one over 255 characters can be stored.
  RTL_ASSERT(kUnit, !name.empty() && name.size() <= 255);
  uint16_t offset = 0;
  uint32_t found = 0;
  if (create) RequireWrite();
  if (FindSection(name, offset, found)) {
    if (create && !allowExisting) Raise(krErrNameNotUnique);
    // The size must match exactly, unlike in the older format, because it follows from the
    // neighbouring offsets and a section cannot be resized in place.
    if (found != size) Raise(krErrCorruptHeader);
    return offset;
  }
  if (!create) Raise(krErrObjectNotFound);

  // The directory's end and the lowest section (FindSection checked the entries).
  uint8_t* h = Header;
  uint32_t pos = krfhSectionDirectory;
  uint32_t lowest = rtl::GetU16(h + krfhSectionLimit);
  while (h[pos] != 0) {
    const uint32_t length = h[pos];
    lowest = rtl::GetU16(h + pos + krdeName + length);
    pos += krdeName + length + krdeOffsetSize;
  }
  // The entry and the directory's end marker must stay below the new section.
  const uint32_t length = static_cast<uint32_t>(name.size());
  // FindSection has just walked the directory without an error, so pos is below lowest and the
  // subtraction cannot wrap. The extra 1 is the end marker.
  if (lowest - pos < size + krdeName + length + krdeOffsetSize + 1)
    throw Ekr2xFileHeaderAccessException(krErrOutOfMemory, "File header is full");
  // With the lowest section at 4000 and a size of 50, the new one starts at 3950, and FindSection
  // later gets 50 back as 4000 minus 3950.
  const uint32_t at = lowest - size;
  h[pos] = static_cast<uint8_t>(length);
  std::memcpy(h + pos + krdeName, name.data(), length);
  rtl::PutU16(h + pos + krdeName + length, at);
  // Moves the end marker behind the new entry; without it the next walk would read leftover bytes
  // as another entry.
  h[pos + krdeName + length + krdeOffsetSize] = 0;
  std::memset(h + at, 0, size);
  return static_cast<uint16_t>(at);
}

void Tkr2xFileHeaderAccess::ChangePassword(std::string_view password) {
  if (MainHeader) return MainHeader->ChangePassword(password);
  RequireWrite();
  // The engine gets a pointer into the main header and works on the key area there. A file without
  // a key area or without an engine has no password to change.
  uint8_t* keyArea = File->HeaderFactory->KeyArea(Header);
  if (!keyArea || !File->EncryptionEngine)
    throw EkrFileHeaderAccessException(krErrCapabilityNotSupported);
  File->EncryptionEngine->ChangePassword(keyArea, password);
}

// Returns the block number of an owner's child header and creates the child if there is none. It
// must run on the main header, which holds the section with the pairs.
uint32_t Tkr2xFileHeaderAccess::GetChildHeader(TkrBaseTransaction* transaction, int32_t ownerID) {
  RTL_ASSERT(kUnit, !MainHeader && ownerID > 0 && ownerID <= krMaxSubEngineOwnerID);
  uint16_t section = 0;
  uint32_t size = 0;
  if (FindSection(krSubHeadersSection, section, size)) {
    if (size != krshSize) Raise(krErrCorruptHeader);
    if (uint32_t block = FindChildHeader(transaction, section, ownerID)) return block;
  }
  // Creating a child needs a transaction. Without one, a missing child is reported as a corrupt
  // header.
  if (!transaction) Raise(krErrCorruptHeader);
  MakeWritable(transaction);
  // The section is asked for again after MakeWritable, because it may not exist yet; allowExisting
  // makes the call return the present one otherwise.
  section = HeaderSection(krSubHeadersSection, krshSize, true, true);

  const uint32_t usable = File->UsableBytes;
  TkrBlockGuard child;
  child.Data = AllocateBlock(transaction, ownerID, child.Releaser);
  const uint32_t number = rtl::GetU32(child.Data + krbhBlockNumber);
  rtl::PutU32(child.Data + krbhSignature, krHeaderSignature2x);
  std::memset(child.Data + krbhSize, 0, usable - krbhSize);
  // Must follow the memset, which would clear it. A child header has no key area, so its sections
  // may reach up to the last usable byte.
  rtl::PutU16(child.Data + krfhSectionLimit, usable - 1);
  InsertChildHeader(transaction, section, ownerID, number);
  return number;
}

uint32_t Tkr2xFileHeaderAccess::FindChildHeader(TkrBaseTransaction* transaction, uint16_t section,
                                                int32_t ownerID) {
  const uint8_t* pairs = Header + section + krshPairs;
  const uint32_t count = Header[section + krshCount];
  if (count > krshMaxPairs) Raise(krErrCorruptHeader);
  uint32_t block = 0;
  // The section holds the smallest owners, so an ID up to its largest is decided here. With owners
  // 3, 7, 12, ID 9 is known to be missing at once, while ID 20 has to be looked for in the
  // overflow chain.
  if (count > 0 && ownerID <= PairOwner(pairs, count - 1)) {
    const int64_t at = SearchPairs(pairs, count, ownerID);
    if (at < 0) return 0;
    block = PairBlock(pairs, static_cast<uint32_t>(at));
  } else {
    uint32_t next = rtl::GetU32(Header + section + krshOverflow);
    for (uint32_t steps = 0; next != 0 && block == 0; ++steps) {
      if (steps >= BlocksInUse()) Raise(krErrCorruptBlock);  // a chain that runs in a circle
      CheckBlockNumber(next, krErrCorruptHeader);
      TkrBlockGuard overflow;
      overflow.Data = BlockAccess->ReadBlock(transaction, next, krChildHeaderOverflowOwnerID, false,
                                             overflow.Releaser);
      CheckOverflowBlock(overflow.Data, next);
      const uint8_t* op = overflow.Data + krcoPairs;
      const uint32_t n = rtl::GetU16(overflow.Data + krcoCount);
      // An ID within the block's range is in this block or nowhere. An ID outside it sends the
      // search on to the next block, and 0 is returned when the chain ends.
      if (n > 0 && PairOwner(op, 0) <= ownerID && ownerID <= PairOwner(op, n - 1)) {
        const int64_t at = SearchPairs(op, n, ownerID);
        if (at < 0) return 0;
        block = PairBlock(op, static_cast<uint32_t>(at));
      }
      next = rtl::GetU32(overflow.Data + krcoNext);
    }
  }
  // The number comes from stored data, so it is checked before a caller reads the block. 0 stands
  // for not found and is passed through.
  if (block != 0) CheckBlockNumber(block, krErrCorruptBlock);
  return block;
}

void Tkr2xFileHeaderAccess::InsertChildHeader(TkrBaseTransaction* transaction, uint16_t section,
                                              int32_t ownerID, uint32_t block) {
  uint8_t* pairs = Header + section + krshPairs;
  const uint32_t count = Header[section + krshCount];
  if (count > krshMaxPairs) Raise(krErrCorruptHeader);
  if (count < krshMaxPairs) {
    // InsertPair needs room for one more pair, which the test above guarantees. The count is
    // raised afterwards.
    InsertPair(pairs, count, ownerID, block);
    Header[section + krshCount] = static_cast<uint8_t>(count + 1);
    return;
  }
  // A full section passes its largest pair on to the overflow chain, and each full
  // overflow block its largest to the next.
  InsertPairPushingLargest(pairs, count, ownerID, block);
  uint32_t next = rtl::GetU32(Header + section + krshOverflow);
  uint32_t last = 0;
  for (uint32_t steps = 0; next != 0; ++steps) {
    if (steps >= BlocksInUse()) Raise(krErrCorruptBlock);
    CheckBlockNumber(next, krErrCorruptHeader);
    TkrBlockGuard overflow;
    overflow.Data = BlockAccess->ReadBlock(transaction, next, krChildHeaderOverflowOwnerID, true,
                                           overflow.Releaser);
    CheckOverflowBlock(overflow.Data, next);
    uint8_t* op = overflow.Data + krcoPairs;
    const uint32_t n = rtl::GetU16(overflow.Data + krcoCount);
    const uint32_t capacity = rtl::GetU16(overflow.Data + krcoCapacity);
    // The first block with room ends the walk. Since what arrives is larger than everything before
    // it, the ascending order across the whole chain is kept.
    if (n < capacity) {
      InsertPair(op, n, ownerID, block);
      rtl::PutU16(overflow.Data + krcoCount, n + 1);
      return;
    }
    // The block is full here. With owners 12 and 20 and a carried 9, it becomes 9 and 12 and
    // passes 20 on; a carried 25 exceeds its largest and goes on unchanged.
    if (n > 0 && ownerID <= PairOwner(op, n - 1)) InsertPairPushingLargest(op, n, ownerID, block);
    last = next;
    next = rtl::GetU32(overflow.Data + krcoNext);
  }

  // A pair is left at the end of the chain: a new overflow block takes it.
  const uint32_t usable = File->UsableBytes;
  TkrBlockGuard fresh;
  fresh.Data = AllocateBlock(transaction, krChildHeaderOverflowOwnerID, fresh.Releaser);
  const uint32_t number = rtl::GetU32(fresh.Data + krbhBlockNumber);
  // Clearing comes first, then the fields are set. The signature has to match the overflow owner
  // ID given at allocation, as VerifyBlock checks the two together.
  std::memset(fresh.Data + krbhSize, 0, usable - krbhSize);
  rtl::PutU32(fresh.Data + krbhSignature, krChildHeaderOverflowSignature);
  rtl::PutU32(fresh.Data + krcoNext, 0);
  rtl::PutU16(fresh.Data + krcoCapacity, (usable - krcoPairs) / krpaSize);
  rtl::PutU16(fresh.Data + krcoCount, 1);
  SetPair(fresh.Data + krcoPairs, 0, ownerID, block);
  // Links the block after it is filled, either from the section if there was no chain or from the
  // last block visited.
  if (last == 0) {
    rtl::PutU32(Header + section + krshOverflow, number);
  } else {
    TkrBlockGuard previous;
    previous.Data = BlockAccess->ReadBlock(transaction, last, krChildHeaderOverflowOwnerID, true,
                                           previous.Releaser);
    rtl::PutU32(previous.Data + krcoNext, number);
  }
}

// ---- Unit start-up ---------------------------------------------------------------------------

void krseHeaderAccess_Initialize() {
  // Ties each factory to the signature of its format. A format registered here also needs its
  // counterpart in krseHeaderAccess_Finalize.
  krRegisterHeaderAccessFactory(Tkr1xFileHeaderAccessFactory::StaticClassInfo(),
                                krHeaderSignature1x);
  krRegisterHeaderAccessFactory(Tkr2xFileHeaderAccessFactory::StaticClassInfo(),
                                krHeaderSignature2x);
}

void krseHeaderAccess_Finalize() {
  krUnregisterHeaderAccessFactory(Tkr1xFileHeaderAccessFactory::StaticClassInfo());
  krUnregisterHeaderAccessFactory(Tkr2xFileHeaderAccessFactory::StaticClassInfo());
}

}  // namespace kr
