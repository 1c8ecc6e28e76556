#include "engine/storage/krsrBlobHandlerBase.h"

namespace kr {

namespace {
constexpr int32_t kErrNotSupported = 12289;
}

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
  return kErrNotSupported;
}
int32_t TkrNullBlobHandler::FileBlobCreate(TkrBaseTransaction*, TkrBlobNr&, std::string_view) {
  return kErrNotSupported;
}
int32_t TkrNullBlobHandler::LinkBlobCreate(TkrBaseTransaction*, TkrBlobNr&, std::string_view,
                                           TkrBlobNr) {
  return kErrNotSupported;
}
int32_t TkrNullBlobHandler::BlobDelete(TkrBaseTransaction*, TkrBlobNr) {
  return kErrNotSupported;
}
int32_t TkrNullBlobHandler::BlobFree(TkrBaseTransaction*, bool& deleted, TkrBlobNr) {
  deleted = false;
  return kErrNotSupported;
}
int32_t TkrNullBlobHandler::BlobTruncate(TkrBaseTransaction*, TkrBlobNr, uint32_t) {
  return kErrNotSupported;
}
int32_t TkrNullBlobHandler::BlobWrite(TkrBaseTransaction*, TkrBlobNr, uint32_t, uint32_t,
                                      const void*) {
  return kErrNotSupported;
}
int32_t TkrNullBlobHandler::BlobGetLength(TkrBaseTransaction*, TkrBlobNr, uint32_t& length, bool) {
  length = 0;
  return kErrNotSupported;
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
  return kErrNotSupported;
}
int32_t TkrNullBlobHandler::BlobIsCached(TkrBlobNr, TkrBlobCacheState& state) {
  state = bcsNotCached;
  return kErrNotSupported;
}

}  // namespace kr
