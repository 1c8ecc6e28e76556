// The bases of the BLOB handlers, which stand between a cursor and its table's BLOB
// engine, and of the BLOB link handler, which reads BLOBs that live in another table of
// the same database. The server engine implements them; the null handler serves tables
// without BLOBs.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "engine/dictionary/krsrServerObjects.h"
#include "engine/storage/krsrBlobEngineBase.h"

namespace kr {

class TkrBaseTransaction;

class TkrBaseBlobLinkHandler : public TkrExtendableServerObject {
  RTL_CLASS(TkrBaseBlobLinkHandler, TkrExtendableServerObject)
 public:
  using TkrExtendableServerObject::TkrExtendableServerObject;

  // Reads length bytes of the target BLOB of the named table at offset into the stream.
  virtual int32_t LinkedBlobRead(std::string_view tableName, uint32_t offset,
                                 TkrBlobNr targetBlobNr, uint32_t length, rtl::TStream& stream) = 0;
  // The length of the target BLOB of the named table.
  virtual int32_t LinkedBlobLength(std::string_view tableName, uint32_t& length,
                                   TkrBlobNr targetBlobNr) = 0;

  // The two operations as the callbacks a BLOB engine takes.
  TkrLinkedBlobReadEvent ReadEvent();
  TkrLinkedBlobLengthEvent LengthEvent();
};

// What a caching handler's change table knows of a BLOB.
enum TkrBlobCacheState : uint8_t { bcsNotCached = 0, bcsChanged = 1, bcsDeleted = 2 };

class TkrBaseBlobHandler : public TkrExtendableServerObject {
  RTL_CLASS(TkrBaseBlobHandler, TkrExtendableServerObject)
 public:
  using TkrExtendableServerObject::TkrExtendableServerObject;

  // Each answers an engine result code unless stated. With storedOnly, a caching handler
  // reads the stored BLOB and ignores the changes it holds.
  virtual int32_t BlobCreate(TkrBaseTransaction* transaction, TkrBlobNr& blobNr) = 0;
  virtual int32_t FileBlobCreate(TkrBaseTransaction* transaction, TkrBlobNr& blobNr,
                                 std::string_view fileName) = 0;
  virtual int32_t LinkBlobCreate(TkrBaseTransaction* transaction, TkrBlobNr& blobNr,
                                 std::string_view tableName, TkrBlobNr targetBlobNr) = 0;
  virtual int32_t BlobDelete(TkrBaseTransaction* transaction, TkrBlobNr blobNr) = 0;
  virtual int32_t BlobFree(TkrBaseTransaction* transaction, bool& deleted, TkrBlobNr blobNr) = 0;
  virtual int32_t BlobTruncate(TkrBaseTransaction* transaction, TkrBlobNr blobNr,
                               uint32_t newLength) = 0;
  virtual int32_t BlobWrite(TkrBaseTransaction* transaction, TkrBlobNr blobNr, uint32_t offset,
                            uint32_t length, const void* data) = 0;
  virtual int32_t BlobGetLength(TkrBaseTransaction* transaction, TkrBlobNr blobNr, uint32_t& length,
                                bool storedOnly) = 0;
  // True for a link BLOB, with its table name and target.
  virtual bool BlobGetLink(TkrBaseTransaction* transaction, TkrBlobNr blobNr,
                           std::string& tableName, TkrBlobNr& targetBlobNr) = 0;
  virtual int32_t BlobRead(TkrBaseTransaction* transaction, TkrBlobNr blobNr, uint32_t offset,
                           uint32_t length, void* buffer, uint32_t& bytesRead, bool storedOnly) = 0;
  virtual int32_t BlobIsCached(TkrBlobNr blobNr, TkrBlobCacheState& state) = 0;
  // The record hooks: before a delete, before an insert, before a modify (the new image)
  // and after a modify.
  virtual int32_t RecordDeleting(TkrBaseTransaction* transaction, const uint8_t* record) = 0;
  virtual int32_t RecordInserting(TkrBaseTransaction* transaction, const uint8_t* record) = 0;
  virtual int32_t RecordModifying(TkrBaseTransaction* transaction, const uint8_t* newRecord) = 0;
  virtual int32_t RecordModified(TkrBaseTransaction* transaction, const uint8_t* oldRecord,
                                 const uint8_t* newRecord) = 0;
  virtual bool HasCachedChanges() = 0;
};

// The handler of a table without BLOBs: every BLOB operation answers 12289 ("Capability
// not supported."), BlobGetLink answers false with cleared outputs, the record hooks 0.
class TkrNullBlobHandler : public TkrBaseBlobHandler {
  RTL_CLASS(TkrNullBlobHandler, TkrBaseBlobHandler)
 public:
  using TkrBaseBlobHandler::TkrBaseBlobHandler;

  int32_t BlobCreate(TkrBaseTransaction*, TkrBlobNr&) override;
  int32_t FileBlobCreate(TkrBaseTransaction*, TkrBlobNr&, std::string_view) override;
  int32_t LinkBlobCreate(TkrBaseTransaction*, TkrBlobNr&, std::string_view, TkrBlobNr) override;
  int32_t BlobDelete(TkrBaseTransaction*, TkrBlobNr) override;
  int32_t BlobFree(TkrBaseTransaction*, bool& deleted, TkrBlobNr) override;
  int32_t BlobTruncate(TkrBaseTransaction*, TkrBlobNr, uint32_t) override;
  int32_t BlobWrite(TkrBaseTransaction*, TkrBlobNr, uint32_t, uint32_t, const void*) override;
  int32_t BlobGetLength(TkrBaseTransaction*, TkrBlobNr, uint32_t& length, bool) override;
  bool BlobGetLink(TkrBaseTransaction*, TkrBlobNr, std::string& tableName,
                   TkrBlobNr& targetBlobNr) override;
  int32_t BlobRead(TkrBaseTransaction*, TkrBlobNr, uint32_t, uint32_t, void*, uint32_t& bytesRead,
                   bool) override;
  int32_t BlobIsCached(TkrBlobNr, TkrBlobCacheState& state) override;
  int32_t RecordDeleting(TkrBaseTransaction*, const uint8_t*) override { return 0; }
  int32_t RecordInserting(TkrBaseTransaction*, const uint8_t*) override { return 0; }
  int32_t RecordModifying(TkrBaseTransaction*, const uint8_t*) override { return 0; }
  int32_t RecordModified(TkrBaseTransaction*, const uint8_t*, const uint8_t*) override { return 0; }
  bool HasCachedChanges() override { return false; }
};

}  // namespace kr
