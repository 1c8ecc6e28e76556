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
#include "engine/storage/krsrDataDictionary.h"

namespace kr {

class TkrServerTableCursor;

// The operations every handler implements (TkrBaseBlobHandler's slots).
#define KR_BLOB_HANDLER_OPERATIONS                                                                 \
  int32_t BlobCreate(TkrBaseTransaction* transaction, int32_t fieldNo, TkrBlobNr& blobNr)          \
      override;                                                                                    \
  int32_t FileBlobCreate(TkrBaseTransaction* transaction, int32_t fieldNo,                         \
                         std::string_view fileName, TkrBlobNr& blobNr) override;                   \
  int32_t LinkBlobCreate(TkrBaseTransaction* transaction, int32_t fieldNo,                         \
                         std::string_view tableName, TkrBlobNr targetBlobNr, TkrBlobNr& blobNr)    \
      override;                                                                                    \
  int32_t BlobDelete(TkrBaseTransaction* transaction, int32_t fieldNo, TkrBlobNr blobNr) override; \
  int32_t BlobFree(TkrBaseTransaction* transaction, int32_t fieldNo, TkrBlobNr blobNr,             \
                   bool& deleted) override;                                                        \
  int32_t BlobTruncate(TkrBaseTransaction* transaction, int32_t fieldNo, TkrBlobNr blobNr,         \
                       uint32_t newLength) override;                                               \
  int32_t BlobWrite(TkrBaseTransaction* transaction, int32_t fieldNo, TkrBlobNr blobNr,            \
                    uint32_t offset, uint32_t length, const void* data) override;                  \
  int32_t BlobGetLength(TkrBaseTransaction* transaction, int32_t fieldNo, bool storedOnly,         \
                        TkrBlobNr blobNr, uint32_t& length) override;                              \
  bool BlobGetLink(TkrBaseTransaction* transaction, int32_t fieldNo, TkrBlobNr blobNr,             \
                   std::string& tableName, TkrBlobNr& targetBlobNr) override;                      \
  int32_t BlobRead(TkrBaseTransaction* transaction, int32_t fieldNo, bool storedOnly,              \
                   TkrBlobNr blobNr, uint32_t offset, uint32_t length, rtl::TStream& stream)       \
      override;                                                                                    \
  int32_t BlobIsCached(int32_t fieldNo, TkrBlobNr blobNr, bool& cached) override;                  \
  int32_t RecordDeleting(TkrBaseTransaction* transaction, const uint8_t* record) override;         \
  int32_t RecordInserting(TkrBaseTransaction* transaction, uint8_t* record) override;              \
  int32_t RecordModifying(TkrBaseTransaction* transaction, uint8_t* newRecord) override;           \
  int32_t RecordModified(TkrBaseTransaction* transaction, const uint8_t* oldRecord,                \
                         const uint8_t* newRecord) override;                                       \
  bool HasCachedChanges() override;

// Hands every operation straight to the table's BLOB engine; the engine's failures arrive
// as exceptions. It keeps no changes: BlobIsCached and the stored-only reads answer 12289.
class TkrPassthroughBlobHandler : public TkrBaseBlobHandler {
  RTL_CLASS(TkrPassthroughBlobHandler, TkrBaseBlobHandler)
 public:
  // Collects the BLOB field numbers; linkHandler may be null (link BLOBs then cannot be
  // followed).
  TkrPassthroughBlobHandler(TkrServerTableCursor* cursor, TkrFieldsDescriptor* fieldsDescriptor,
                            TkrBaseBlobLinkHandler* linkHandler, TkrBaseBlobEngine* blobEngine);

  KR_BLOB_HANDLER_OPERATIONS

 protected:
  TkrBaseBlobEngine* blobEngine_;
  TkrBaseBlobLinkHandler* linkHandler_;
  TkrFieldsDescriptor* fieldsDescriptor_;
  std::vector<int32_t> blobFields_;
};

// What the caching handler's cache table records of a BLOB.
inline constexpr uint8_t krBlobStateNew = 0;              // made here, no stored record has it
inline constexpr uint8_t krBlobStateDeletionPending = 1;  // deleted when its record is posted
inline constexpr uint8_t krBlobStateModified = 2;         // its new content is the cached copy

// Keeps the changes a cursor makes to BLOBs of stored records in a temporary table of its
// own (the cache) until the record is posted: a BLOB edit becomes visible together with its
// record. BLOBs the cursor creates go to the engine at once and are remembered as new.
// Every operation raises the thread's timeout nesting while it runs, so that the cache
// cursor's public operations keep the caller's deadline.
class TkrCachingBlobHandler : public TkrBaseBlobHandler {
  RTL_CLASS(TkrCachingBlobHandler, TkrBaseBlobHandler)
 public:
  // Builds the shared cache dictionary when missing; collects the BLOB field numbers.
  TkrCachingBlobHandler(TkrServerTableCursor* cursor, TkrFieldsDescriptor* fieldsDescriptor,
                        TkrBaseBlobLinkHandler* linkHandler, TkrBaseBlobEngine* blobEngine);
  // The cache record buffer goes back; the cache cursor (and its table) is freed.
  void BeforeDestruction() override;

  KR_BLOB_HANDLER_OPERATIONS
  // A BLOB without held change: its engine finds it once for its length and bytes.
  int32_t BlobReadWhole(TkrBaseTransaction* transaction, int32_t fieldNo, TkrBlobNr blobNr,
                        rtl::TStream& stream, uint32_t& length) override;

  // The dictionary every cache table is made from: "BlobNr", "BlobStateInfo",
  // "CachedBlob", "FieldNo", indexed by "BlobNr" ("Default"). Built on first use.
  static TkrDataDictionary* CacheDictionary();
  // Frees the shared dictionary (unit finalization).
  static void FreeCacheDictionary();

 protected:
  // A row of the cache table, as FindRow reads it.
  struct TkrCacheRow {
    bool Found = false;
    uint8_t State = krBlobStateNew;
    TkrBlobNr CachedBlobNr = 0;
  };

  // The cache cursor, made on first use.
  TkrServerTableCursor* CacheCursor();
  // Inserts a row (a cachedBlobNr of 0 leaves "CachedBlob" null).
  int32_t AddRow(int32_t fieldNo, uint8_t state, TkrBlobNr cachedBlobNr, TkrBlobNr blobNr);
  // The row of the BLOB; the cache cursor then stands on it. Not found without a cache.
  int32_t FindRow(int32_t fieldNo, TkrBlobNr blobNr, TkrCacheRow& row);
  // Deletes the row FindRow stood on (its cached copy goes with it).
  int32_t RemoveRow();
  // The row FindRow stood on takes another state and cached copy.
  int32_t ReplaceRow(uint8_t state, TkrBlobNr cachedBlobNr);
  // A BLOB of a stored record that is not cached yet: a cached copy of its first length
  // bytes (0xFFFFFFFF: all of it) and a state-2 row for it.
  int32_t CacheStoredBlob(int32_t fieldNo, TkrBlobNr blobNr, uint32_t length,
                          TkrBlobNr& cachedBlobNr);
  // The engine's BlobFree of a new BLOB and, when the engine deleted it, its field set null.
  void FreeNewBlob(TkrBaseTransaction* transaction, uint8_t* record, int32_t fieldNo,
                   TkrBlobNr blobNr, bool& deleted);
  // The BLOB number of a field that counts in a record hook; 0 when it does not.
  TkrBlobNr FieldBlob(const uint8_t* record, int32_t fieldNo) const;

  TkrServerTableCursor* cursor_;
  TkrBaseBlobEngine* blobEngine_;
  TkrBaseBlobLinkHandler* linkHandler_;
  TkrFieldsDescriptor* fieldsDescriptor_;
  std::vector<int32_t> blobFields_;
  // Null until first needed.
  TkrServerTableCursor* cacheCursor_ = nullptr;
  uint8_t* cacheRecord_ = nullptr;
};

#undef KR_BLOB_HANDLER_OPERATIONS

// Unit finalization: the shared cache dictionary goes.
void krsrBlobHandlers_Finalize();

}  // namespace kr
