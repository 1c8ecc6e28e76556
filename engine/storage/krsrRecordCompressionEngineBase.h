// The record compression engines: a record image in, a shorter image out, and back.
#pragma once

#include <cstdint>

#include "engine/storage/krsrSubEngineBase.h"

namespace kr {

KR_DECLARE_EXCEPTION(EkrBaseRecordCompressionEngineException, EkrBaseSubEngineException);
KR_DECLARE_EXCEPTION(EkrNullRecordCompressionEngineException,
                     EkrBaseRecordCompressionEngineException);

class TkrBaseRecordCompressionDescriptor;
class TkrBaseRecordCompressionEngine;

// Metaclass: the virtual constructor Create(Descriptor) and the class procedure
// ValidateDescriptor.
struct TkrRecordCompressionEngineClassInfo : TkrSubEngineClassInfo {
  TkrBaseRecordCompressionEngine* (*create)(TkrBaseRecordCompressionDescriptor* descriptor);
  void (*validateDescriptor)(TkrBaseRecordCompressionDescriptor* descriptor);

  template <class Cls>
  TkrRecordCompressionEngineClassInfo(const char* n, const rtl::TClassInfo* p, Cls* c)
      : TkrSubEngineClassInfo(n, p, c),
        create([](TkrBaseRecordCompressionDescriptor* d) -> TkrBaseRecordCompressionEngine* {
          if constexpr (std::is_abstract_v<Cls>) {
            rtl::AssertFailed("krsrRecordCompressionEngineBase", "abstract compression engine",
                              __LINE__);
          } else {
            return rtl::Create<Cls>(d);
          }
        }),
        validateDescriptor(&Cls::ValidateDescriptor) {}

  rtl::Owned<TkrBaseRecordCompressionEngine> Create(
      TkrBaseRecordCompressionDescriptor* descriptor) const;
  void ValidateDescriptor(TkrBaseRecordCompressionDescriptor* descriptor) const {
    validateDescriptor(descriptor);
  }
};
using TkrRecordCompressionEngineClass = const TkrRecordCompressionEngineClassInfo*;

// The family base ("RecordCompression").
class TkrBaseRecordCompressionEngine : public TkrBaseSubEngine {
  RTL_CLASS_META(TkrBaseRecordCompressionEngine, TkrBaseSubEngine,
                 TkrRecordCompressionEngineClassInfo)
 public:
  TkrBaseRecordCompressionDescriptor* Descriptor;

  // descriptor may be null (owner ID 0).
  explicit TkrBaseRecordCompressionEngine(TkrBaseRecordCompressionDescriptor* descriptor);

  static TkrSubEngineRegistry& EngineRegistry();
  static void ValidateDictionary(const TkrBaseTableDescriptor&) {}
  static void ValidateDescriptor(TkrBaseRecordCompressionDescriptor*) {}
  // The class registered under the descriptor's engine name checks it (15503).
  static void ValidateCompressionDescriptor(TkrBaseRecordCompressionDescriptor* descriptor);
  // Null descriptor: a null compression engine; else the registered class (15503).
  static rtl::Owned<TkrBaseRecordCompressionEngine> CreateForDescriptor(
      TkrBaseRecordCompressionDescriptor* descriptor);

  // The image's size in output (room for a record and its null bitmap), 0 when the record
  // is to be stored as is.
  virtual uint16_t Compress(const uint8_t* record, uint8_t* output) = 0;
  // The record from an image of length bytes; a damaged image raises.
  virtual void Decompress(const uint8_t* image, uint16_t length, uint8_t* record) = 0;
};

// Never compresses.
class TkrNullRecordCompressionEngine : public TkrBaseRecordCompressionEngine {
  RTL_CLASS_META(TkrNullRecordCompressionEngine, TkrBaseRecordCompressionEngine,
                 TkrRecordCompressionEngineClassInfo)
 public:
  using TkrBaseRecordCompressionEngine::TkrBaseRecordCompressionEngine;
  uint16_t Compress(const uint8_t*, uint8_t*) override { return 0; }
  // 12289: there is never an image.
  void Decompress(const uint8_t* image, uint16_t length, uint8_t* record) override;
};

// Unit start-up: registers the family and "Null"; the finalization removes them.
void krsrRecordCompressionEngineBase_Initialize();
void krsrRecordCompressionEngineBase_Finalize();

}  // namespace kr
