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

class TkrBaseBlobHandler : public TkrExtendableServerObject {
  RTL_CLASS(TkrBaseBlobHandler, TkrExtendableServerObject)
 public:
  using TkrExtendableServerObject::TkrExtendableServerObject;

  // Each receives the cursor's current transaction and the number of the BLOB field the
  // BLOB belongs to, and answers an engine result code unless stated. With storedOnly, a
  // caching handler reads the stored BLOB and ignores the changes it holds.
  virtual int32_t BlobCreate(TkrBaseTransaction* transaction, int32_t fieldNo,
                             TkrBlobNr& blobNr) = 0;
  virtual int32_t FileBlobCreate(TkrBaseTransaction* transaction, int32_t fieldNo,
                                 std::string_view fileName, TkrBlobNr& blobNr) = 0;
  virtual int32_t LinkBlobCreate(TkrBaseTransaction* transaction, int32_t fieldNo,
                                 std::string_view tableName, TkrBlobNr targetBlobNr,
                                 TkrBlobNr& blobNr) = 0;
  virtual int32_t BlobDelete(TkrBaseTransaction* transaction, int32_t fieldNo,
                             TkrBlobNr blobNr) = 0;
  // deleted: the BLOB went away (the caller's field must be cleared).
  virtual int32_t BlobFree(TkrBaseTransaction* transaction, int32_t fieldNo, TkrBlobNr blobNr,
                           bool& deleted) = 0;
  virtual int32_t BlobTruncate(TkrBaseTransaction* transaction, int32_t fieldNo, TkrBlobNr blobNr,
                               uint32_t newLength) = 0;
  virtual int32_t BlobWrite(TkrBaseTransaction* transaction, int32_t fieldNo, TkrBlobNr blobNr,
                            uint32_t offset, uint32_t length, const void* data) = 0;
  virtual int32_t BlobGetLength(TkrBaseTransaction* transaction, int32_t fieldNo, bool storedOnly,
                                TkrBlobNr blobNr, uint32_t& length) = 0;
  // True for a link BLOB, with its table name and target.
  virtual bool BlobGetLink(TkrBaseTransaction* transaction, int32_t fieldNo, TkrBlobNr blobNr,
                           std::string& tableName, TkrBlobNr& targetBlobNr) = 0;
  // Appends up to length bytes from offset to the stream.
  virtual int32_t BlobRead(TkrBaseTransaction* transaction, int32_t fieldNo, bool storedOnly,
                           TkrBlobNr blobNr, uint32_t offset, uint32_t length,
                           rtl::TStream& stream) = 0;
  // The whole BLOB appended to the stream, its length in length: what BlobGetLength
  // answers, then (a BLOB not empty) what BlobRead of that many bytes from 0 answers. The
  // base makes those two calls; a handler may have its engine find the BLOB once for both.
  virtual int32_t BlobReadWhole(TkrBaseTransaction* transaction, int32_t fieldNo, TkrBlobNr blobNr,
                                rtl::TStream& stream, uint32_t& length);
  // Whether the handler holds a change of the BLOB.
  virtual int32_t BlobIsCached(int32_t fieldNo, TkrBlobNr blobNr, bool& cached) = 0;
  // The record hooks: before a delete (the stored image), before an insert and before a
  // modify (the new image, whose BLOB fields they may set null), and after a modify.
  virtual int32_t RecordDeleting(TkrBaseTransaction* transaction, const uint8_t* record) = 0;
  virtual int32_t RecordInserting(TkrBaseTransaction* transaction, uint8_t* record) = 0;
  virtual int32_t RecordModifying(TkrBaseTransaction* transaction, uint8_t* newRecord) = 0;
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

  int32_t BlobCreate(TkrBaseTransaction*, int32_t, TkrBlobNr& blobNr) override;
  int32_t FileBlobCreate(TkrBaseTransaction*, int32_t, std::string_view,
                         TkrBlobNr& blobNr) override;
  int32_t LinkBlobCreate(TkrBaseTransaction*, int32_t, std::string_view, TkrBlobNr,
                         TkrBlobNr& blobNr) override;
  int32_t BlobDelete(TkrBaseTransaction*, int32_t, TkrBlobNr) override;
  int32_t BlobFree(TkrBaseTransaction*, int32_t, TkrBlobNr, bool& deleted) override;
  int32_t BlobTruncate(TkrBaseTransaction*, int32_t, TkrBlobNr, uint32_t) override;
  int32_t BlobWrite(TkrBaseTransaction*, int32_t, TkrBlobNr, uint32_t, uint32_t,
                    const void*) override;
  int32_t BlobGetLength(TkrBaseTransaction*, int32_t, bool, TkrBlobNr, uint32_t& length) override;
  bool BlobGetLink(TkrBaseTransaction*, int32_t, TkrBlobNr, std::string& tableName,
                   TkrBlobNr& targetBlobNr) override;
  int32_t BlobRead(TkrBaseTransaction*, int32_t, bool, TkrBlobNr, uint32_t, uint32_t,
                   rtl::TStream&) override;
  int32_t BlobIsCached(int32_t, TkrBlobNr, bool& cached) override;
  int32_t RecordDeleting(TkrBaseTransaction*, const uint8_t*) override { return 0; }
  int32_t RecordInserting(TkrBaseTransaction*, uint8_t*) override { return 0; }
  int32_t RecordModifying(TkrBaseTransaction*, uint8_t*) override { return 0; }
  int32_t RecordModified(TkrBaseTransaction*, const uint8_t*, const uint8_t*) override { return 0; }
  bool HasCachedChanges() override { return false; }
};

}  // namespace kr
