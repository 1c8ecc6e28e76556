// The data dictionary as the server holds it for an open table: read from and written to
// the table file's "DICT" stream.
#pragma once

#include "engine/dictionary/krsdDataDictionary.h"
#include "engine/storage/krsrTypes.h"

namespace kr {

KR_DECLARE_EXCEPTION(EkrServerDataDictException, EkrServerException);

class TkrBaseStreamEngine;
class TkrBaseTransaction;

class TkrServerDataDict : public TkrDataDictionary {
  RTL_CLASS_META(TkrServerDataDict, TkrDataDictionary, TkrDataDictionary::MetaClass)
 public:
  explicit TkrServerDataDict(rtl::TPersistent* owner = nullptr) : TkrDataDictionary(owner) {}

  // Reads "DICT" (9992 "The data dictionary is missing (%s)" when absent), takes the
  // file's header signature and makes the dictionary read-only.
  void LoadFromStreamEngine(TkrBaseStreamEngine& engine, TkrBaseTransaction* transaction);
  // Validates, takes the block access's base name as the table name, stores the stream
  // under "DICT" and makes the dictionary read-only.
  void SaveToStreamEngine(TkrBaseStreamEngine& engine, TkrBaseTransaction* transaction);

  // The dictionary's own checks, then the header format's, then every storage family's.
  void Validate(bool upgrade) override;
  // The block size less the trailers of the named encryption engine and of the header
  // format.
  int32_t BlockSizeToBytes(int32_t blockSizeIndex) const override;
};

}  // namespace kr
