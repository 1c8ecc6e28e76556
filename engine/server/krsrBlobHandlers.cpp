// The passthrough and caching BLOB handlers.
#include "engine/server/krsrBlobHandlers.h"

#include "engine/dictionary/krsrAbstractSession.h"
#include "engine/server/krsrServerCursor.h"

namespace kr {

TkrPassthroughBlobHandler::TkrPassthroughBlobHandler(TkrServerTableCursor* cursor,
                                                     TkrFieldsDescriptor* fieldsDescriptor,
                                                     TkrBaseBlobLinkHandler* linkHandler,
                                                     TkrBaseBlobEngine* blobEngine)
    : TkrBaseBlobHandler(cursor),
      blobEngine_(blobEngine),
      linkHandler_(linkHandler),
      fieldsDescriptor_(fieldsDescriptor) {}

int32_t TkrPassthroughBlobHandler::BlobCreate(TkrBaseTransaction*, TkrBlobNr&) {
  return krNotSupported();
}

int32_t TkrPassthroughBlobHandler::FileBlobCreate(TkrBaseTransaction*, TkrBlobNr&,
                                                  std::string_view) {
  return krNotSupported();
}

int32_t TkrPassthroughBlobHandler::LinkBlobCreate(TkrBaseTransaction*, TkrBlobNr&, std::string_view,
                                                  TkrBlobNr) {
  return krNotSupported();
}

int32_t TkrPassthroughBlobHandler::BlobDelete(TkrBaseTransaction*, TkrBlobNr) {
  return krNotSupported();
}

int32_t TkrPassthroughBlobHandler::BlobFree(TkrBaseTransaction*, bool&, TkrBlobNr) {
  return krNotSupported();
}

int32_t TkrPassthroughBlobHandler::BlobTruncate(TkrBaseTransaction*, TkrBlobNr, uint32_t) {
  return krNotSupported();
}

int32_t TkrPassthroughBlobHandler::BlobWrite(TkrBaseTransaction*, TkrBlobNr, uint32_t, uint32_t,
                                             const void*) {
  return krNotSupported();
}

int32_t TkrPassthroughBlobHandler::BlobGetLength(TkrBaseTransaction*, TkrBlobNr, uint32_t&, bool) {
  return krNotSupported();
}

bool TkrPassthroughBlobHandler::BlobGetLink(TkrBaseTransaction*, TkrBlobNr, std::string& tableName,
                                            TkrBlobNr& targetBlobNr) {
  tableName.clear();
  targetBlobNr = 0;
  return false;
}

int32_t TkrPassthroughBlobHandler::BlobRead(TkrBaseTransaction*, TkrBlobNr, uint32_t, uint32_t,
                                            void*, uint32_t&, bool) {
  return krNotSupported();
}

int32_t TkrPassthroughBlobHandler::BlobIsCached(TkrBlobNr, TkrBlobCacheState&) {
  return krNotSupported();
}

int32_t TkrPassthroughBlobHandler::RecordDeleting(TkrBaseTransaction*, const uint8_t*) {
  return 0;
}

int32_t TkrPassthroughBlobHandler::RecordInserting(TkrBaseTransaction*, const uint8_t*) {
  return 0;
}

int32_t TkrPassthroughBlobHandler::RecordModifying(TkrBaseTransaction*, const uint8_t*) {
  return 0;
}

int32_t TkrPassthroughBlobHandler::RecordModified(TkrBaseTransaction*, const uint8_t*,
                                                  const uint8_t*) {
  return 0;
}

bool TkrPassthroughBlobHandler::HasCachedChanges() {
  return false;
}

TkrCachingBlobHandler::TkrCachingBlobHandler(TkrServerTableCursor* cursor,
                                             TkrFieldsDescriptor* fieldsDescriptor,
                                             TkrBaseBlobLinkHandler* linkHandler,
                                             TkrBaseBlobEngine* blobEngine)
    : TkrBaseBlobHandler(cursor),
      cursor_(cursor),
      blobEngine_(blobEngine),
      linkHandler_(linkHandler),
      fieldsDescriptor_(fieldsDescriptor) {}

void TkrCachingBlobHandler::BeforeDestruction() {
  TkrBaseBlobHandler::BeforeDestruction();
}

int32_t TkrCachingBlobHandler::BlobCreate(TkrBaseTransaction*, TkrBlobNr&) {
  return krNotSupported();
}

int32_t TkrCachingBlobHandler::FileBlobCreate(TkrBaseTransaction*, TkrBlobNr&, std::string_view) {
  return krNotSupported();
}

int32_t TkrCachingBlobHandler::LinkBlobCreate(TkrBaseTransaction*, TkrBlobNr&, std::string_view,
                                              TkrBlobNr) {
  return krNotSupported();
}

int32_t TkrCachingBlobHandler::BlobDelete(TkrBaseTransaction*, TkrBlobNr) {
  return krNotSupported();
}

int32_t TkrCachingBlobHandler::BlobFree(TkrBaseTransaction*, bool&, TkrBlobNr) {
  return krNotSupported();
}

int32_t TkrCachingBlobHandler::BlobTruncate(TkrBaseTransaction*, TkrBlobNr, uint32_t) {
  return krNotSupported();
}

int32_t TkrCachingBlobHandler::BlobWrite(TkrBaseTransaction*, TkrBlobNr, uint32_t, uint32_t,
                                         const void*) {
  return krNotSupported();
}

int32_t TkrCachingBlobHandler::BlobGetLength(TkrBaseTransaction*, TkrBlobNr, uint32_t&, bool) {
  return krNotSupported();
}

bool TkrCachingBlobHandler::BlobGetLink(TkrBaseTransaction*, TkrBlobNr, std::string& tableName,
                                        TkrBlobNr& targetBlobNr) {
  tableName.clear();
  targetBlobNr = 0;
  return false;
}

int32_t TkrCachingBlobHandler::BlobRead(TkrBaseTransaction*, TkrBlobNr, uint32_t, uint32_t, void*,
                                        uint32_t&, bool) {
  return krNotSupported();
}

int32_t TkrCachingBlobHandler::BlobIsCached(TkrBlobNr, TkrBlobCacheState&) {
  return krNotSupported();
}

int32_t TkrCachingBlobHandler::RecordDeleting(TkrBaseTransaction*, const uint8_t*) {
  return 0;
}

int32_t TkrCachingBlobHandler::RecordInserting(TkrBaseTransaction*, const uint8_t*) {
  return 0;
}

int32_t TkrCachingBlobHandler::RecordModifying(TkrBaseTransaction*, const uint8_t*) {
  return 0;
}

int32_t TkrCachingBlobHandler::RecordModified(TkrBaseTransaction*, const uint8_t*, const uint8_t*) {
  return 0;
}

bool TkrCachingBlobHandler::HasCachedChanges() {
  return false;
}

}  // namespace kr
