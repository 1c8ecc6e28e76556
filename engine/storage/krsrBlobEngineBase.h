// The base of the BLOB engines: the family that stores the BLOB values of a table's BLOB
// fields in a table file under 64-bit BLOB numbers, with its registry ("BLOB"), the link
// callbacks through which a link BLOB is read from another table, and the reading of the
// external files of file BLOBs.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include "engine/storage/krsrBufferManager.h"
#include "engine/storage/krsrSubEngineBase.h"
#include "platform/rtl/Streams.h"

namespace kr {

KR_DECLARE_EXCEPTION(EkrBaseBlobEngineException, EkrBaseSubEngineException);

class TkrBaseBlobDescriptor;
class TkrBaseTableDescriptor;
class TkrBaseBlobEngine;

// The number of a BLOB; 0 is never one.
using TkrBlobNr = uint64_t;

// The kind of a BLOB.
inline constexpr uint8_t krBlobKindOrdinary = 0;
inline constexpr uint8_t krBlobKindFile = 1;
inline constexpr uint8_t krBlobKindLink = 2;

// The link length callback of a BLOB link handler: (table name, out length, target BLOB
// number) -> engine result code. Unassigned: a link BLOB cannot be measured (12289).
struct TkrLinkedBlobLengthEvent {
  void* Data = nullptr;
  int32_t (*Code)(void* data, std::string_view tableName, uint32_t& length,
                  TkrBlobNr targetBlobNr) = nullptr;

  bool Assigned() const { return Code != nullptr; }
  int32_t operator()(std::string_view tableName, uint32_t& length, TkrBlobNr target) const {
    return Code(Data, tableName, length, target);
  }
};

// The link read callback: (table name, offset, target BLOB number, length, output stream)
// -> engine result code. Unassigned: a link BLOB cannot be read (12289).
struct TkrLinkedBlobReadEvent {
  void* Data = nullptr;
  int32_t (*Code)(void* data, std::string_view tableName, uint32_t offset, TkrBlobNr targetBlobNr,
                  uint32_t length, rtl::TStream& stream) = nullptr;

  bool Assigned() const { return Code != nullptr; }
  int32_t operator()(std::string_view tableName, uint32_t offset, TkrBlobNr target, uint32_t length,
                     rtl::TStream& stream) const {
    return Code(Data, tableName, offset, target, length, stream);
  }
};

// The table's block accesses, by file number.
using TkrBlockAccesses = std::span<TkrBlockAccess* const>;

// Metaclass of the BLOB engines: the virtual constructor (BLOB descriptor, block
// accesses, transaction or null) and the class procedure ValidateDescriptor.
struct TkrBlobEngineClassInfo : TkrSubEngineClassInfo {
  TkrBaseBlobEngine* (*create)(const TkrBaseBlobDescriptor* descriptor, TkrBlockAccesses accesses,
                               TkrBaseTransaction* transaction) = nullptr;
  void (*validateDescriptor)(const TkrBaseBlobDescriptor* descriptor) = nullptr;

  template <class Cls>
  TkrBlobEngineClassInfo(const char* n, const rtl::TClassInfo* p, Cls* c)
      : TkrSubEngineClassInfo(n, p, c), validateDescriptor(&Cls::ValidateDescriptor) {
    if constexpr (!std::is_abstract_v<Cls>)
      create = [](const TkrBaseBlobDescriptor* d, TkrBlockAccesses a,
                  TkrBaseTransaction* t) -> TkrBaseBlobEngine* {
        return rtl::Create<Cls>(d, a, t);
      };
  }

  TkrBaseBlobEngine* Create(const TkrBaseBlobDescriptor* descriptor, TkrBlockAccesses accesses,
                            TkrBaseTransaction* transaction) const;
  void ValidateDescriptor(const TkrBaseBlobDescriptor* descriptor) const {
    validateDescriptor(descriptor);
  }
};
using TkrBlobEngineClass = const TkrBlobEngineClassInfo*;

// One table's BLOB engine. Its block owner identifier is the BLOB descriptor's item ID;
// its block access is the table's access to the file the descriptor names.
class TkrBaseBlobEngine : public TkrBaseSubEngine {
 public:
  using MetaClass = TkrBlobEngineClassInfo;
  RTL_CLASS_META(TkrBaseBlobEngine, TkrBaseSubEngine, MetaClass)
 public:
  // A file number outside the accesses raises EkrBaseBlobEngineException 10004.
  TkrBaseBlobEngine(const TkrBaseBlobDescriptor* descriptor, TkrBlockAccesses accesses,
                    TkrBaseTransaction* transaction);

  // The registry of the BLOB engine classes.
  static TkrSubEngineRegistry& EngineRegistry();
  // ValidateBlobDescriptor of the dictionary's BLOB descriptor.
  static void ValidateDictionary(const TkrBaseTableDescriptor& dictionary);
  // Accepts any descriptor.
  static void ValidateDescriptor(const TkrBaseBlobDescriptor*) {}
  // Nothing for null; else the registered class's ValidateDescriptor (15503 "Unknown BLOB
  // engine: "%s"" when none is registered).
  static void ValidateBlobDescriptor(const TkrBaseBlobDescriptor* descriptor);
  // The registered class for the descriptor (15503 as above).
  static TkrBlobEngineClass EngineClassFor(const TkrBaseBlobDescriptor* descriptor);
  // Null for null; else an engine of the registered class (the caller frees it).
  static TkrBaseBlobEngine* CreateForDescriptor(const TkrBaseBlobDescriptor* descriptor,
                                                TkrBlockAccesses accesses,
                                                TkrBaseTransaction* transaction);
  static TkrBaseBlobEngine* CreateForDictionary(const TkrBaseTableDescriptor& dictionary,
                                                TkrBlockAccesses accesses,
                                                TkrBaseTransaction* transaction);

  TkrBlockAccess* BlockAccess() const { return blockAccess_; }

  virtual void BlobCreate(TkrBaseTransaction* transaction, TkrBlobNr& blobNr) = 0;
  virtual void LinkBlobCreate(TkrBaseTransaction* transaction, std::string_view tableName,
                              TkrBlobNr targetBlobNr, TkrBlobNr& blobNr) = 0;
  virtual void FileBlobCreate(TkrBaseTransaction* transaction, std::string_view fileName,
                              TkrBlobNr& blobNr) = 0;
  virtual void BlobDelete(TkrBaseTransaction* transaction, TkrBlobNr blobNr) = 0;
  // Deletes the BLOB when its length is 0; true when it did.
  virtual bool BlobFree(TkrBaseTransaction* transaction, TkrBlobNr blobNr) = 0;
  virtual int32_t BlobGetLength(TkrBaseTransaction* transaction, uint32_t& length, TkrBlobNr blobNr,
                                const TkrLinkedBlobLengthEvent& linkLength) = 0;
  // True for a file BLOB (with its stored name); else false and an empty name.
  virtual bool BlobGetFileName(TkrBaseTransaction* transaction, std::string& fileName,
                               TkrBlobNr blobNr) = 0;
  // True for a link BLOB (with its table name and target); else false, empty and 0.
  virtual bool BlobGetLink(TkrBaseTransaction* transaction, std::string& tableName,
                           TkrBlobNr blobNr, TkrBlobNr& targetBlobNr) = 0;
  // Writes up to length bytes from offset to the stream at its position.
  virtual int32_t BlobRead(TkrBaseTransaction* transaction, uint32_t offset, TkrBlobNr blobNr,
                           uint32_t length, const TkrLinkedBlobReadEvent& linkRead,
                           rtl::TStream& stream) = 0;
  virtual void BlobTruncate(TkrBaseTransaction* transaction, uint32_t newLength,
                            TkrBlobNr blobNr) = 0;
  virtual void BlobWrite(TkrBaseTransaction* transaction, uint32_t offset, TkrBlobNr blobNr,
                         uint32_t length, const void* data) = 0;
  // The whole BLOB written to the stream at its position, its length in length: what
  // BlobGetLength answers, then (a BLOB not empty) what BlobRead of that many bytes from 0
  // answers. The base makes those two calls; an engine may find the BLOB once for both.
  virtual int32_t BlobReadWhole(TkrBaseTransaction* transaction, TkrBlobNr blobNr,
                                const TkrLinkedBlobLengthEvent& linkLength,
                                const TkrLinkedBlobReadEvent& linkRead, rtl::TStream& stream,
                                uint32_t& length);
  // A new BLOB holding the length bytes of data (length > 0): what BlobCreate and a
  // BlobWrite of the bytes at offset 0 make. The base does just that; an engine may store
  // the bytes as it creates the BLOB.
  virtual void BlobCreateWith(TkrBaseTransaction* transaction, const void* data, uint32_t length,
                              TkrBlobNr& blobNr);
  // End of a transaction; the base does nothing.
  virtual void TransactionDone(TkrBaseTransaction*) {}

  // Reads length bytes at offset of the external file (as many as it has) into the stream;
  // the name is made absolute against the table file's folder. 9221, 9217 and 15363 while
  // doing so come back as the results 15440, 15441 and 15442; other failures pass.
  int32_t ReadFileBlob(std::string_view fileName, uint32_t offset, uint32_t length,
                       rtl::TStream& stream);
  // The size of the external file, with the same results (a file of 4 GiB or more: 15490).
  int32_t FileBlobSize(std::string_view fileName, uint32_t& size);

 protected:
  // The length and the bytes of a file BLOB (through its external file) or else of a link
  // BLOB (through the link callback; 12289 without one), found by BlobGetFileName and
  // BlobGetLink.
  int32_t ExternalBlobLength(TkrBaseTransaction* transaction, TkrBlobNr blobNr, uint32_t& length,
                             const TkrLinkedBlobLengthEvent& linkLength);
  int32_t ExternalBlobRead(TkrBaseTransaction* transaction, TkrBlobNr blobNr, uint32_t offset,
                           uint32_t length, const TkrLinkedBlobReadEvent& linkRead,
                           rtl::TStream& stream);
  // The family's refusals, raised as the engine's exception class: 10502 for writing into a
  // file or link BLOB (kind), 9998 for an offset beyond the BLOB's length, 10029 for a
  // truncation beyond it.
  [[noreturn]] void RaiseReadOnly(TkrExceptionClass exceptionClass, TkrBlobNr blobNr,
                                  uint8_t kind) const;
  [[noreturn]] void RaiseOffsetBeyondLength(TkrExceptionClass exceptionClass, TkrBlobNr blobNr,
                                            uint32_t offset, uint32_t length) const;
  [[noreturn]] void RaiseTruncateBeyondLength(TkrExceptionClass exceptionClass, TkrBlobNr blobNr,
                                              uint32_t newLength, uint32_t length) const;

  TkrBlockAccess* blockAccess_;
};

// Unit initialization: registers the family.
void krsrBlobEngineBase_Initialize();
void krsrBlobEngineBase_Finalize();

}  // namespace kr
