// The record compression that leaves out null fields and the tails of string fields.
//
// Image: the first (field count + 7) div 8 bytes of the record's null bitmap, then for each
// field whose null bit is clear: a short string's length byte and characters, a
// null-terminated string's characters up to and including the zero byte, a wide string's
// characters up to and including the zero character, any other field whole.
#pragma once

#include "engine/storage/krsrRecordCompressionEngineBase.h"

namespace kr {

KR_DECLARE_EXCEPTION(EkrSmartRecordCompressionEngineException,
                     EkrBaseRecordCompressionEngineException);

class TkrFieldsDescriptor;

class TkrSmartRecordCompressionEngine : public TkrBaseRecordCompressionEngine {
  RTL_CLASS_META(TkrSmartRecordCompressionEngine, TkrBaseRecordCompressionEngine,
                 TkrRecordCompressionEngineClassInfo)
 public:
  // The fields of the table that owns the descriptor.
  const TkrFieldsDescriptor* FieldsDescriptor = nullptr;

  // The descriptor must belong to a table (10004 otherwise).
  explicit TkrSmartRecordCompressionEngine(TkrBaseRecordCompressionDescriptor* descriptor);

  uint16_t Compress(const uint8_t* record, uint8_t* output) override;
  // An image that does not match the fields raises 8962.
  void Decompress(const uint8_t* image, uint16_t length, uint8_t* record) override;
};

// Unit start-up: registers the engine as "Smart"; the finalization removes it.
void krseRecordCompressionEngineSmart_Initialize();
void krseRecordCompressionEngineSmart_Finalize();

}  // namespace kr
