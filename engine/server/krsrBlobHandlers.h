// The BLOB handlers of the table cursors: the passthrough handler hands every operation
// straight to the table's BLOB engine; the caching handler keeps a cursor's changes to
// existing BLOBs in a private temporary table until the record that refers to them is
// posted. Both are called by their cursor inside its transaction and table-access
// bracket; they belong to the cursor's thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine/dictionary/krsdFieldsDescriptor.h"
#include "engine/storage/krsrBlobHandlerBase.h"

namespace kr {

class TkrServerTableCursor;

class TkrPassthroughBlobHandler : public TkrBaseBlobHandler {
  RTL_CLASS(TkrPassthroughBlobHandler, TkrBaseBlobHandler)
 public:
  // Collects the BLOB field numbers; linkHandler may be null (link BLOBs then cannot be
  // followed).
  TkrPassthroughBlobHandler(TkrServerTableCursor* cursor, TkrFieldsDescriptor* fieldsDescriptor,
                            TkrBaseBlobLinkHandler* linkHandler, TkrBaseBlobEngine* blobEngine);

  int32_t BlobCreate(TkrBaseTransaction* transaction, TkrBlobNr& blobNr) override;
  int32_t FileBlobCreate(TkrBaseTransaction* transaction, TkrBlobNr& blobNr,
                         std::string_view fileName) override;
  int32_t LinkBlobCreate(TkrBaseTransaction* transaction, TkrBlobNr& blobNr,
                         std::string_view tableName, TkrBlobNr targetBlobNr) override;
  int32_t BlobDelete(TkrBaseTransaction* transaction, TkrBlobNr blobNr) override;
  int32_t BlobFree(TkrBaseTransaction* transaction, bool& deleted, TkrBlobNr blobNr) override;
  int32_t BlobTruncate(TkrBaseTransaction* transaction, TkrBlobNr blobNr,
                       uint32_t newLength) override;
  int32_t BlobWrite(TkrBaseTransaction* transaction, TkrBlobNr blobNr, uint32_t offset,
                    uint32_t length, const void* data) override;
  int32_t BlobGetLength(TkrBaseTransaction* transaction, TkrBlobNr blobNr, uint32_t& length,
                        bool storedOnly) override;
  bool BlobGetLink(TkrBaseTransaction* transaction, TkrBlobNr blobNr, std::string& tableName,
                   TkrBlobNr& targetBlobNr) override;
  int32_t BlobRead(TkrBaseTransaction* transaction, TkrBlobNr blobNr, uint32_t offset,
                   uint32_t length, void* buffer, uint32_t& bytesRead, bool storedOnly) override;
  int32_t BlobIsCached(TkrBlobNr blobNr, TkrBlobCacheState& state) override;
  int32_t RecordDeleting(TkrBaseTransaction* transaction, const uint8_t* record) override;
  int32_t RecordInserting(TkrBaseTransaction* transaction, const uint8_t* record) override;
  int32_t RecordModifying(TkrBaseTransaction* transaction, const uint8_t* newRecord) override;
  int32_t RecordModified(TkrBaseTransaction* transaction, const uint8_t* oldRecord,
                         const uint8_t* newRecord) override;
  bool HasCachedChanges() override;

 protected:
  TkrBaseBlobEngine* blobEngine_;
  TkrBaseBlobLinkHandler* linkHandler_;
  TkrFieldsDescriptor* fieldsDescriptor_;
  std::vector<int32_t> blobFields_;
};

class TkrCachingBlobHandler : public TkrBaseBlobHandler {
  RTL_CLASS(TkrCachingBlobHandler, TkrBaseBlobHandler)
 public:
  // Builds the shared cache dictionary when missing; collects the BLOB field numbers.
  TkrCachingBlobHandler(TkrServerTableCursor* cursor, TkrFieldsDescriptor* fieldsDescriptor,
                        TkrBaseBlobLinkHandler* linkHandler, TkrBaseBlobEngine* blobEngine);
  // The cache record buffer goes back; the cache cursor (and its table) is freed.
  void BeforeDestruction() override;

  int32_t BlobCreate(TkrBaseTransaction* transaction, TkrBlobNr& blobNr) override;
  int32_t FileBlobCreate(TkrBaseTransaction* transaction, TkrBlobNr& blobNr,
                         std::string_view fileName) override;
  int32_t LinkBlobCreate(TkrBaseTransaction* transaction, TkrBlobNr& blobNr,
                         std::string_view tableName, TkrBlobNr targetBlobNr) override;
  int32_t BlobDelete(TkrBaseTransaction* transaction, TkrBlobNr blobNr) override;
  int32_t BlobFree(TkrBaseTransaction* transaction, bool& deleted, TkrBlobNr blobNr) override;
  int32_t BlobTruncate(TkrBaseTransaction* transaction, TkrBlobNr blobNr,
                       uint32_t newLength) override;
  int32_t BlobWrite(TkrBaseTransaction* transaction, TkrBlobNr blobNr, uint32_t offset,
                    uint32_t length, const void* data) override;
  int32_t BlobGetLength(TkrBaseTransaction* transaction, TkrBlobNr blobNr, uint32_t& length,
                        bool storedOnly) override;
  bool BlobGetLink(TkrBaseTransaction* transaction, TkrBlobNr blobNr, std::string& tableName,
                   TkrBlobNr& targetBlobNr) override;
  int32_t BlobRead(TkrBaseTransaction* transaction, TkrBlobNr blobNr, uint32_t offset,
                   uint32_t length, void* buffer, uint32_t& bytesRead, bool storedOnly) override;
  int32_t BlobIsCached(TkrBlobNr blobNr, TkrBlobCacheState& state) override;
  int32_t RecordDeleting(TkrBaseTransaction* transaction, const uint8_t* record) override;
  int32_t RecordInserting(TkrBaseTransaction* transaction, const uint8_t* record) override;
  int32_t RecordModifying(TkrBaseTransaction* transaction, const uint8_t* newRecord) override;
  int32_t RecordModified(TkrBaseTransaction* transaction, const uint8_t* oldRecord,
                         const uint8_t* newRecord) override;
  bool HasCachedChanges() override;

 protected:
  TkrServerTableCursor* cursor_;
  TkrBaseBlobEngine* blobEngine_;
  TkrBaseBlobLinkHandler* linkHandler_;
  TkrFieldsDescriptor* fieldsDescriptor_;
  std::vector<int32_t> blobFields_;
  // Null until first needed.
  TkrServerTableCursor* cacheCursor_ = nullptr;
  uint8_t* cacheRecord_ = nullptr;
};

}  // namespace kr
