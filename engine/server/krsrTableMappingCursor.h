// A server table cursor as the field and record mappers see it: the BLOB operations below the
// cursor's public ones, the table descriptor and the auto-increment counter. Used by the
// restructure tasks and by the SQL binding's field copiers.
#pragma once

#include <cstdint>

#include "engine/foundation/krllExceptions.h"
#include "engine/mapping/krsdMappingCursor.h"
#include "engine/server/krsrServerCursor.h"

namespace kr {

// Adapts a server table cursor to the mapping interface, so field and record mappers can work on
// BLOBs, the table descriptor and the auto-increment counter without knowing the server's cursor
// class. Calls go straight to the wrapped cursor, with arguments reordered where the two
// signatures differ and BLOB numbers converted between unsigned here and signed there. Result
// codes come back unchanged. The adapter has no destructor of its own and does not free the
// cursor, which must outlive it.
class TkrTableMappingCursor : public IkrMappingCursor {
 public:
  explicit TkrTableMappingCursor(TkrServerTableCursor* cursor) : cursor_(cursor) {}

  TkrServerTableCursor* Cursor() const { return cursor_; }

  TkrBaseTableDescriptor* GetTableDescriptor() override { return cursor_->GetTableDescriptor(); }
  TkrAbstractCursor* AbstractCursor() override { return cursor_; }
  // The number is stored even when the cursor reports an error; it is then 0 unless the cursor had
  // already set it, so test the result code first.
  int32_t InternalBlobCreate(int32_t fieldNo, uint64_t& blobNr) override {
    int64_t made = 0;
    const int32_t rc = cursor_->InternalBlobCreate(fieldNo, made);
    blobNr = static_cast<uint64_t>(made);
    return rc;
  }
  int32_t InternalBlobWrite(int32_t fieldNo, uint32_t offset, const void* buffer, uint32_t length,
                            uint64_t blobNr) override {
    return cursor_->InternalBlobWrite(fieldNo, static_cast<int64_t>(blobNr), offset, length,
                                      buffer);
  }
  int32_t InternalBlobDelete(int32_t fieldNo, uint64_t blobNr) override {
    return cursor_->InternalBlobDelete(fieldNo, static_cast<int64_t>(blobNr));
  }
  int32_t InternalBlobGetLength(int32_t fieldNo, uint32_t& length, bool flag,
                                uint64_t blobNr) override {
    return cursor_->InternalBlobGetLength(fieldNo, static_cast<int64_t>(blobNr), length, flag);
  }
  int32_t InternalBlobRead(int32_t fieldNo, uint32_t offset, bool flag, rtl::TStream& stream,
                           uint32_t length, uint64_t blobNr) override {
    return cursor_->InternalBlobRead(fieldNo, static_cast<int64_t>(blobNr), offset, length, stream,
                                     flag);
  }
  // The source may be any server cursor, not just a table cursor. A null source, or one whose
  // abstract cursor is of another kind, gives krErrInvalidHandle as the thread's error, with the
  // target number left at 0.
  int32_t BlobCopyFrom(IkrMappingCursor* sourceCursor, int32_t sourceFieldNo, uint64_t sourceBlobNr,
                       int32_t targetFieldNo, uint64_t& targetBlobNr, int32_t maxLength) override {
    targetBlobNr = 0;
    auto* source =
        sourceCursor ? dynamic_cast<TkrServerBaseCursor*>(sourceCursor->AbstractCursor()) : nullptr;
    if (!source) return krSetThreadError(krErrInvalidHandle, krErrorCodeText(krErrInvalidHandle));
    int64_t made = 0;
    const int32_t rc =
        cursor_->BlobCopyFrom(source, sourceFieldNo, static_cast<int64_t>(sourceBlobNr),
                              targetFieldNo, made, static_cast<uint32_t>(maxLength));
    targetBlobNr = static_cast<uint64_t>(made);
    return rc;
  }
  uint32_t InternalAutoIncGet() override { return cursor_->InternalAutoIncGet(); }
  void AutoIncSetUnlocked(uint32_t value) override { cursor_->AutoIncSetUnlocked(value); }

 private:
  TkrServerTableCursor* cursor_;
};

}  // namespace kr
