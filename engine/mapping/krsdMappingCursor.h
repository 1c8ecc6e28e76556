// The cursor operations the mapping layer needs from the server engine: the table
// descriptor a cursor returns records of, BLOB access below the cursor's public operations,
// and the table's auto-increment counter. The server's cursors implement this interface;
// the mapping layer never sees more of them.
#pragma once

#include <cstdint>

#include "platform/rtl/Streams.h"

namespace kr {

class TkrAbstractCursor;
class TkrBaseTableDescriptor;

class IkrMappingCursor {
 public:
  virtual ~IkrMappingCursor() = default;

  // The table descriptor whose fields the cursor returns.
  virtual TkrBaseTableDescriptor* GetTableDescriptor() = 0;
  // The same cursor as the engine's abstract cursor, which the default-value engines of
  // the target table are made for.
  virtual TkrAbstractCursor* AbstractCursor() = 0;

  // Every BLOB operation names the field by its number in the table and answers 0 or an
  // engine error code; exceptions inside are turned into codes.

  // A new, empty BLOB for the field; its number into blobNr. Runs in an implicit
  // transaction of the cursor under write access to the table.
  virtual int32_t InternalBlobCreate(int32_t fieldNo, uint64_t& blobNr) = 0;
  // length bytes from buffer at offset into the BLOB.
  virtual int32_t InternalBlobWrite(int32_t fieldNo, uint32_t offset, const void* buffer,
                                    uint32_t length, uint64_t blobNr) = 0;
  virtual int32_t InternalBlobDelete(int32_t fieldNo, uint64_t blobNr) = 0;
  // The BLOB's length in bytes (the mappers pass flag False).
  virtual int32_t InternalBlobGetLength(int32_t fieldNo, uint32_t& length, bool flag,
                                        uint64_t blobNr) = 0;
  // length bytes from offset, written into stream at its position (the mappers pass offset
  // 0 and flag False).
  virtual int32_t InternalBlobRead(int32_t fieldNo, uint32_t offset, bool flag,
                                   rtl::TStream& stream, uint32_t length, uint64_t blobNr) = 0;
  // Called on the target cursor: a new BLOB in this table holding the content of the source
  // BLOB of another cursor of the same session (a reference BLOB is copied as a reference);
  // maxLength -1 copies everything. The new number into targetBlobNr.
  virtual int32_t BlobCopyFrom(IkrMappingCursor* sourceCursor, int32_t sourceFieldNo,
                               uint64_t sourceBlobNr, int32_t targetFieldNo, uint64_t& targetBlobNr,
                               int32_t maxLength) = 0;

  // The current value of the table's auto-increment counter read in the cursor's
  // transaction; 0 when the table has none.
  virtual uint32_t InternalAutoIncGet() = 0;
  // Sets the counter in the cursor's transaction without locks and without a transaction
  // of its own; nothing when the table has none.
  virtual void AutoIncSetUnlocked(uint32_t value) = 0;
};

}  // namespace kr
