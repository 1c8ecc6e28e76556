/*
 * Adapts a link handler's two virtual reads to the callback form a BLOB engine takes, builds the
 * read of a whole BLOB out of a length query and a ranged read, and supplies the handler for
 * tables without BLOBs. The callbacks carry the handler as an untyped pointer and cast it back
 * before the virtual call, so the handler must outlive each event made from it. The null handler
 * keeps no state: it resets its output parameters and refuses.
 */
#include "engine/storage/krsrBlobHandlerBase.h"

namespace kr {

TkrLinkedBlobReadEvent TkrBaseBlobLinkHandler::ReadEvent() {
  // The lambda captures nothing; the handler travels as the data pointer. It is stored as a
  // TkrBaseBlobLinkHandler pointer, so the cast back must name exactly that class, not a derived
  // one.
  return {this, [](void* data, std::string_view tableName, uint32_t offset, TkrBlobNr target,
                   uint32_t length, rtl::TStream& stream) {
            return static_cast<TkrBaseBlobLinkHandler*>(data)->LinkedBlobRead(
                tableName, offset, target, length, stream);
          }};
}

TkrLinkedBlobLengthEvent TkrBaseBlobLinkHandler::LengthEvent() {
  return {this, [](void* data, std::string_view tableName, uint32_t& length, TkrBlobNr target) {
            return static_cast<TkrBaseBlobLinkHandler*>(data)->LinkedBlobLength(tableName, length,
                                                                                target);
          }};
}

int32_t TkrBaseBlobHandler::BlobReadWhole(TkrBaseTransaction* transaction, int32_t fieldNo,
                                          TkrBlobNr blobNr, rtl::TStream& stream,
                                          uint32_t& length) {
  // Cleared first, so that a failing length query which leaves its output alone still reports 0.
  length = 0;
  if (const int32_t rc = BlobGetLength(transaction, fieldNo, false, blobNr, length)) return rc;
  // An empty BLOB succeeds without a read and leaves the stream untouched. Both calls pass false
  // for storedOnly, so the length and the bytes take in changes a caching handler holds.
  return length == 0 ? 0 : BlobRead(transaction, fieldNo, false, blobNr, 0, length, stream);
}

int32_t TkrNullBlobHandler::BlobCreate(TkrBaseTransaction*, int32_t, TkrBlobNr& blobNr) {
  // The number is reset as well as the call refused, so a caller that stores it regardless gets 0
  // and not a leftover value.
  blobNr = 0;
  return krErrCapabilityNotSupported;
}
int32_t TkrNullBlobHandler::FileBlobCreate(TkrBaseTransaction*, int32_t, std::string_view,
                                           TkrBlobNr& blobNr) {
  blobNr = 0;
  return krErrCapabilityNotSupported;
}
int32_t TkrNullBlobHandler::LinkBlobCreate(TkrBaseTransaction*, int32_t, std::string_view,
                                           TkrBlobNr, TkrBlobNr& blobNr) {
  blobNr = 0;
  return krErrCapabilityNotSupported;
}
int32_t TkrNullBlobHandler::BlobDelete(TkrBaseTransaction*, int32_t, TkrBlobNr) {
  return krErrCapabilityNotSupported;
}
int32_t TkrNullBlobHandler::BlobFree(TkrBaseTransaction*, int32_t, TkrBlobNr, bool& deleted) {
  deleted = false;
  return krErrCapabilityNotSupported;
}
int32_t TkrNullBlobHandler::BlobTruncate(TkrBaseTransaction*, int32_t, TkrBlobNr, uint32_t) {
  return krErrCapabilityNotSupported;
}
int32_t TkrNullBlobHandler::BlobWrite(TkrBaseTransaction*, int32_t, TkrBlobNr, uint32_t, uint32_t,
                                      const void*) {
  return krErrCapabilityNotSupported;
}
int32_t TkrNullBlobHandler::BlobGetLength(TkrBaseTransaction*, int32_t, bool, TkrBlobNr,
                                          uint32_t& length) {
  length = 0;
  return krErrCapabilityNotSupported;
}
bool TkrNullBlobHandler::BlobGetLink(TkrBaseTransaction*, int32_t, TkrBlobNr,
                                     std::string& tableName, TkrBlobNr& targetBlobNr) {
  tableName.clear();
  targetBlobNr = 0;
  return false;
}
int32_t TkrNullBlobHandler::BlobRead(TkrBaseTransaction*, int32_t, bool, TkrBlobNr, uint32_t,
                                     uint32_t, rtl::TStream&) {
  return krErrCapabilityNotSupported;
}
int32_t TkrNullBlobHandler::BlobIsCached(int32_t, TkrBlobNr, bool& cached) {
  cached = false;
  return krErrCapabilityNotSupported;
}

}  // namespace kr
