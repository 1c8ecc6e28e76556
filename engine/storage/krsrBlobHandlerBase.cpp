#include "engine/storage/krsrBlobHandlerBase.h"

namespace kr {

TkrLinkedBlobReadEvent TkrBaseBlobLinkHandler::ReadEvent() {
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

int32_t TkrNullBlobHandler::BlobCreate(TkrBaseTransaction*, TkrBlobNr&) {
  return krErrCapabilityNotSupported;
}
int32_t TkrNullBlobHandler::FileBlobCreate(TkrBaseTransaction*, TkrBlobNr&, std::string_view) {
  return krErrCapabilityNotSupported;
}
int32_t TkrNullBlobHandler::LinkBlobCreate(TkrBaseTransaction*, TkrBlobNr&, std::string_view,
                                           TkrBlobNr) {
  return krErrCapabilityNotSupported;
}
int32_t TkrNullBlobHandler::BlobDelete(TkrBaseTransaction*, TkrBlobNr) {
  return krErrCapabilityNotSupported;
}
int32_t TkrNullBlobHandler::BlobFree(TkrBaseTransaction*, bool& deleted, TkrBlobNr) {
  deleted = false;
  return krErrCapabilityNotSupported;
}
int32_t TkrNullBlobHandler::BlobTruncate(TkrBaseTransaction*, TkrBlobNr, uint32_t) {
  return krErrCapabilityNotSupported;
}
int32_t TkrNullBlobHandler::BlobWrite(TkrBaseTransaction*, TkrBlobNr, uint32_t, uint32_t,
                                      const void*) {
  return krErrCapabilityNotSupported;
}
int32_t TkrNullBlobHandler::BlobGetLength(TkrBaseTransaction*, TkrBlobNr, uint32_t& length, bool) {
  length = 0;
  return krErrCapabilityNotSupported;
}
bool TkrNullBlobHandler::BlobGetLink(TkrBaseTransaction*, TkrBlobNr, std::string& tableName,
                                     TkrBlobNr& targetBlobNr) {
  tableName.clear();
  targetBlobNr = 0;
  return false;
}
int32_t TkrNullBlobHandler::BlobRead(TkrBaseTransaction*, TkrBlobNr, uint32_t, uint32_t, void*,
                                     uint32_t& bytesRead, bool) {
  bytesRead = 0;
  return krErrCapabilityNotSupported;
}
int32_t TkrNullBlobHandler::BlobIsCached(TkrBlobNr, TkrBlobCacheState& state) {
  state = bcsNotCached;
  return krErrCapabilityNotSupported;
}

}  // namespace kr
