/*
 * Seals, checks, compares and converts bookmarks, the byte images of cursor positions.
 * CompareBookmarks and BookmarkAsVariant first pass an image through CheckBookmark and only then
 * look at its position and key, so an image of another index or with a wrong checksum ends in an
 * error code. Key work goes to the handler's key engine; without one the record reference takes
 * the key's place. One handler without an index is shared and lives between the unit's initialise
 * and finalise calls.
 */
#include "engine/dictionary/krsdBookmarkHandling.h"

#include <cstring>

#include "engine/foundation/krllUtils.h"
#include "platform/rtl/ByteCoding.h"

namespace kr {

namespace {

TkrBookmarkHandler* gNoIndexHandler = nullptr;

struct TBookmarkView {
  const uint8_t* bytes;
  uint8_t Position() const { return bytes[krBookmarkOffsetPosition]; }
  bool KeyValid() const { return bytes[krBookmarkOffsetKeyValid] != 0; }
  int64_t RefNr() const { return rtl::GetValue<int64_t>(bytes + krBookmarkOffsetRefNr); }
  const uint8_t* Key() const { return bytes + krBookmarkOffsetKey; }
};

// Reads the key part of a bookmark: a damaged value in it (10019) answers 10021.
template <class F>
int32_t ReadKey(F&& read) {
  try {
    read();
  } catch (const EkrBaseException& e) {
    // Only the code for a value out of bounds means a damaged key; other errors pass on to the
    // caller.
    if (e.ErrorCode() != krErrTranslateOutOfBounds) throw;
    return krErrBookmarksDoNotMatch;
  }
  return 0;
}

}  // namespace

uint32_t krBookmarkChecksum(const void* bookmark, int32_t keyLength) {
  static_assert(krBookmarkOffsetRefNr - krBookmarkOffsetIndexID == sizeof(uint64_t));
  const auto* b = static_cast<const uint8_t*>(bookmark);
  // The index, the position and its flags come first and mostly stay from one bookmark of a
  // walk to the next: the thread keeps their hash.
  struct TPrefix {
    uint64_t Bytes = 0;
    uint32_t Hash = 0;
    bool Set = false;
  };
  // Each thread has its own copy, so no lock is needed. Set tells a fresh copy from one that
  // really holds a prefix of eight zero bytes.
  thread_local constinit TPrefix last;
  const uint64_t prefix = rtl::GetValue<uint64_t>(b + krBookmarkOffsetIndexID);
  if (!last.Set || last.Bytes != prefix) {
    last.Hash = krStringHash(b + krBookmarkOffsetIndexID, sizeof prefix);
    last.Bytes = prefix;
    last.Set = true;
  }
  // The hash goes on over the remaining 12 header bytes and the key: with a 10-byte key, 8 + 12 +
  // 10 = 30 bytes are covered.
  return krStringHashOn(
      last.Hash, b + krBookmarkOffsetRefNr,
      krBookmarkHeaderSize - krBookmarkOffsetRefNr + static_cast<size_t>(keyLength));
}

void krBookmarkSeal(void* bookmark) {
  auto* b = static_cast<uint8_t*>(bookmark);
  rtl::PutU32(b + krBookmarkOffsetChecksum,
              krBookmarkChecksum(b, rtl::GetI32(b + krBookmarkOffsetKeyLength)));
}

int32_t TkrBookmarkHandler::CheckBookmark(const void* bookmark, int32_t size) const {
  if (!bookmark) return krErrBookmarksDoNotMatch;
  const int32_t keyLength = KeyLength();
  // The size comes first, as the reads below need the whole header and key; a larger size passes
  // and its extra bytes are ignored.
  if (size < GetBookmarkSize()) return krErrBookmarksDoNotMatch;
  const auto* b = static_cast<const uint8_t*>(bookmark);
  const int32_t storedIndex = rtl::GetValue<int32_t>(b + krBookmarkOffsetIndexID);
  if (storedIndex != (keyEngine_ ? indexID_ : -1)) return krErrBookmarksDoNotMatch;
  // Compared before the checksum, which then hashes this index's key length and not one taken from
  // the image.
  if (rtl::GetValue<int32_t>(b + krBookmarkOffsetKeyLength) != keyLength)
    return krErrBookmarksDoNotMatch;
  if (rtl::GetValue<uint32_t>(b + krBookmarkOffsetChecksum) != krBookmarkChecksum(b, keyLength))
    return krErrBookmarksDoNotMatch;
  return 0;
}

int32_t TkrBookmarkHandler::CompareBookmarks(const void* bookmarkA, const void* bookmarkB,
                                             int32_t size, int8_t& result) const {
  int32_t code = CheckBookmark(bookmarkA, size);
  if (code == 0) code = CheckBookmark(bookmarkB, size);
  if (code != 0) return code;
  const TBookmarkView a{static_cast<const uint8_t*>(bookmarkA)};
  const TBookmarkView b{static_cast<const uint8_t*>(bookmarkB)};

  // Beginning and end have no key to compare, so they are settled here for a and then for b.
  switch (a.Position()) {
    case krBookmarkPosNone:
      return krErrBookmarksDoNotMatch;
    case krBookmarkPosBeginning:
      result = b.Position() == krBookmarkPosBeginning ? 0 : -1;
      return 0;
    case krBookmarkPosEnd:
      result = b.Position() == krBookmarkPosEnd ? 0 : 1;
      return 0;
    default:
      break;
  }
  switch (b.Position()) {
    case krBookmarkPosNone:
      return krErrBookmarksDoNotMatch;
    case krBookmarkPosBeginning:
      result = 1;
      return 0;
    case krBookmarkPosEnd:
      result = -1;
      return 0;
    default:
      break;
  }

  int8_t r = 0;
  if (keyEngine_) {
    if (!a.KeyValid() || !b.KeyValid()) return krErrBookmarksDoNotMatch;
    code = ReadKey([&] { r = keyEngine_->CompareKeys(a.Key(), b.Key(), 0, 0); });
    if (code != 0) return code;
  }
  // Entries with equal keys are ordered by record reference.
  if (r == 0) r = krCompareInt64(a.RefNr(), b.RefNr());
  // On the same key and record the order is before key, on key, after key: a before and b on gives
  // -1.
  if (r == 0) {
    switch (a.Position()) {
      case krBookmarkPosBeforeKey:
        r = b.Position() == krBookmarkPosBeforeKey ? 0 : -1;
        break;
      case krBookmarkPosAfterKey:
        r = b.Position() == krBookmarkPosAfterKey ? 0 : 1;
        break;
      case krBookmarkPosOnKey:
        r = b.Position() == krBookmarkPosBeforeKey
                ? 1
                : (b.Position() == krBookmarkPosAfterKey ? -1 : 0);
        break;
      default:
        break;
    }
  }
  result = r;
  return 0;
}

int32_t TkrBookmarkHandler::BookmarkAsVariant(const void* bookmark, int32_t size,
                                              rtl::Variant& value) const {
  value.Clear();
  const int32_t code = CheckBookmark(bookmark, size);
  if (code != 0) return code;
  const TBookmarkView b{static_cast<const uint8_t*>(bookmark)};
  switch (b.Position()) {
    case krBookmarkPosBeginning:
    case krBookmarkPosEnd:
      value = rtl::Null();
      return 0;
    case krBookmarkPosNone:
      return krErrBookmarksDoNotMatch;
    default:
      break;
  }
  if (!keyEngine_) {
    value = rtl::Variant(b.RefNr());
    return 0;
  }
  if (!b.KeyValid()) return krErrBookmarksDoNotMatch;
  return ReadKey([&] { keyEngine_->KeyToVariant(b.Key(), -1, value); });
}

TkrBookmarkHandler* gkrNoIndexBookmarkHandler() {
  return gNoIndexHandler;
}

void krsdBookmarkHandling_Initialize() {
  // A repeated call keeps the handler that exists, so pointers already given out stay valid.
  if (!gNoIndexHandler) gNoIndexHandler = rtl::Create<TkrBookmarkHandler>(-1, nullptr);
}

void krsdBookmarkHandling_Finalize() {
  rtl::FreeAndNil(gNoIndexHandler);
}

}  // namespace kr
