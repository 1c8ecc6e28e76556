// Bookmarks: the self-checking byte image of a cursor position in one index, which a client
// may keep and hand back later. The handler of an index checks, compares and converts them.
//
// Image, little-endian; key length + 24 bytes (24 without an index key):
//   0   4   checksum: ELF hash of bytes 4 .. 23 + key length
//   4   4   index ID: the index number, -1 for positions of no index
//   8   1   position: 0 none, 1 beginning, 2 before key, 3 after key, 4 on key, 5 end
//   9   1   key valid: 1 when the key part holds the key of the record
//   10  1   deleted: 1 when the record the position stood on had been deleted
//   11  1   zero
//   12  8   record reference (signed 64-bit)
//   20  4   key length (signed 32-bit; 0 without an index key)
//   24  ... key image (an initialised key when the key is not valid)
#pragma once

#include <cstddef>
#include <cstdint>

#include "engine/dictionary/krsdKeyEngineBase.h"
#include "platform/rtl/Variants.h"
#include "platform/vendor/krllObjects.h"

namespace kr {

constexpr size_t krBookmarkHeaderSize = 24;
constexpr size_t krBookmarkOffsetChecksum = 0;
constexpr size_t krBookmarkOffsetIndexID = 4;
constexpr size_t krBookmarkOffsetPosition = 8;
constexpr size_t krBookmarkOffsetKeyValid = 9;
constexpr size_t krBookmarkOffsetDeleted = 10;
constexpr size_t krBookmarkOffsetRefNr = 12;
constexpr size_t krBookmarkOffsetKeyLength = 20;
constexpr size_t krBookmarkOffsetKey = 24;

// Positions a bookmark records.
constexpr uint8_t krBookmarkPosNone = 0;
constexpr uint8_t krBookmarkPosBeginning = 1;
constexpr uint8_t krBookmarkPosBeforeKey = 2;
constexpr uint8_t krBookmarkPosAfterKey = 3;
constexpr uint8_t krBookmarkPosOnKey = 4;
constexpr uint8_t krBookmarkPosEnd = 5;

// The checksum of a bookmark whose key part is keyLength bytes: the ELF hash of the 20 +
// keyLength bytes after the checksum.
uint32_t krBookmarkChecksum(const void* bookmark, int32_t keyLength);
// Writes the checksum of a bookmark whose other bytes are in place (the key length is read
// from the image): completes a bookmark saved unsealed.
void krBookmarkSeal(void* bookmark);

class TkrBookmarkHandler : public TkrObject {
  RTL_CLASS(TkrBookmarkHandler, TkrObject)
 public:
  // keyEngine may be null (positions of no index); it is not owned.
  TkrBookmarkHandler(int32_t indexID, const TkrBaseKeyEngine* keyEngine)
      : indexID_(indexID), keyEngine_(keyEngine) {}

  int32_t IndexID() const { return indexID_; }
  // The index was renumbered (an index before it was dropped).
  void SetIndexID(int32_t indexID) { indexID_ = indexID; }
  const TkrBaseKeyEngine* KeyEngine() const { return keyEngine_; }

  // Key length + 24, or 24 without a key engine.
  int32_t GetBookmarkSize() const {
    return KeyLength() + static_cast<int32_t>(krBookmarkHeaderSize);
  }
  // 0, or 10021 for a null bookmark, a size below the bookmark size, another index, another
  // key length or a checksum that does not match.
  int32_t CheckBookmark(const void* bookmark, int32_t size) const;
  // 0 with result -1, 0 or 1; or 10021 (result untouched), also for keys holding a value
  // that is no value of its type.
  int32_t CompareBookmarks(const void* bookmarkA, const void* bookmarkB, int32_t size,
                           int8_t& result) const;
  // 0 with the value: Null at the beginning or the end, the reference without a key engine,
  // else the key's Variant; or 10021 (also for a key holding a damaged value).
  int32_t BookmarkAsVariant(const void* bookmark, int32_t size, rtl::Variant& value) const;

 private:
  int32_t KeyLength() const { return keyEngine_ ? keyEngine_->KeyByteCount() : 0; }

  int32_t indexID_;
  const TkrBaseKeyEngine* keyEngine_;
};

// The shared handler of positions that belong to no index (index ID -1, no key engine);
// lives from the unit's initialisation to its finalisation.
TkrBookmarkHandler* gkrNoIndexBookmarkHandler();

void krsdBookmarkHandling_Initialize();
void krsdBookmarkHandling_Finalize();

}  // namespace kr
