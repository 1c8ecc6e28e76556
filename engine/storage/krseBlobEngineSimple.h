// The simple BLOB engine ("kr1xSimple"): every BLOB is a chain of its own "KRBH" blocks;
// its number is the number of its first block.
//
// The BLOB block ("KRBH") is laid out in krsdBlockLayout.h (krbbXxx, and the data of file
// and link BLOBs, krbfXxx and krblXxx). File and link BLOBs have no further blocks.
#pragma once

#include "engine/storage/krsdBlockLayout.h"
#include "engine/storage/krsrBlobEngineBase.h"

namespace kr {

KR_DECLARE_EXCEPTION(EkrSimpleBlobEngineException, EkrBaseBlobEngineException);

class TkrSimpleBlobEngine : public TkrBaseBlobEngine {
 public:
  RTL_CLASS_META(TkrSimpleBlobEngine, TkrBaseBlobEngine, MetaClass)
 public:
  using TkrBaseBlobEngine::TkrBaseBlobEngine;

  void BlobCreate(TkrBaseTransaction* transaction, TkrBlobNr& blobNr) override;
  void LinkBlobCreate(TkrBaseTransaction* transaction, std::string_view tableName,
                      TkrBlobNr targetBlobNr, TkrBlobNr& blobNr) override;
  void FileBlobCreate(TkrBaseTransaction* transaction, std::string_view fileName,
                      TkrBlobNr& blobNr) override;
  void BlobDelete(TkrBaseTransaction* transaction, TkrBlobNr blobNr) override;
  bool BlobFree(TkrBaseTransaction* transaction, TkrBlobNr blobNr) override;
  int32_t BlobGetLength(TkrBaseTransaction* transaction, uint32_t& length, TkrBlobNr blobNr,
                        const TkrLinkedBlobLengthEvent& linkLength) override;
  bool BlobGetFileName(TkrBaseTransaction* transaction, std::string& fileName,
                       TkrBlobNr blobNr) override;
  bool BlobGetLink(TkrBaseTransaction* transaction, std::string& tableName, TkrBlobNr blobNr,
                   TkrBlobNr& targetBlobNr) override;
  int32_t BlobRead(TkrBaseTransaction* transaction, uint32_t offset, TkrBlobNr blobNr,
                   uint32_t length, const TkrLinkedBlobReadEvent& linkRead,
                   rtl::TStream& stream) override;
  // File and link BLOBs refuse with 10502.
  void BlobTruncate(TkrBaseTransaction* transaction, uint32_t newLength, TkrBlobNr blobNr) override;
  // File and link BLOBs refuse with 10502.
  void BlobWrite(TkrBaseTransaction* transaction, uint32_t offset, TkrBlobNr blobNr,
                 uint32_t length, const void* data) override;

  // Data bytes per block: usable bytes - 27.
  uint32_t BlockCapacity() const;

 private:
  // A block of the BLOB, checked: number valid (15409), signature and own number (11896),
  // kind and count within bounds (11896). Added to the release list.
  uint8_t* ReadBlobBlock(TkrBaseTransaction* transaction, uint32_t blockNumber, bool forWrite,
                         TkrReleaseList& blocks);
  // The first block; a number that is no block number raises 10030.
  uint8_t* ReadFirst(TkrBaseTransaction* transaction, TkrBlobNr blobNr, bool forWrite,
                     TkrReleaseList& blocks);
  // A new empty block of kind 0, added to the release list.
  uint8_t* NewBlock(TkrBaseTransaction* transaction, TkrBaseFileHeaderAccess& header,
                    TkrReleaseList& blocks);
  // The longest chain a BLOB of the length may have; a longer one is corrupt.
  uint32_t MaxChain(uint32_t blobLength) const;
  [[noreturn]] void RaiseInvalidBlock(uint32_t blockNumber) const;
};

void krseBlobEngineSimple_Initialize();
void krseBlobEngineSimple_Finalize();

}  // namespace kr
