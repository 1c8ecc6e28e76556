/*
 * Moves a table's dictionary between memory and the "DICT" stream of the table's file, with a
 * memory stream in between. Loading and saving both end by making the dictionary read-only, so
 * changes belong before a save. Validation runs before anything is written: if it throws, the
 * stored stream stays as it was.
 */
#include "engine/storage/krsrDataDictionary.h"

#include "engine/storage/krsrEncryptionEngineBase.h"
#include "engine/storage/krsrStreamEngineBase.h"
#include "platform/rtl/ByteCoding.h"
#include "platform/rtl/Streams.h"

namespace kr {

namespace {

constexpr std::string_view kDictStream = "DICT";

// Gives 0, meaning no signature, unless the text is exactly four bytes; GetU32 would read past the
// end of anything shorter.
TkrHeaderSignature SignatureOf(const std::string& text) {
  return text.size() == 4 ? rtl::GetU32(text.data()) : 0;
}

}  // namespace

void TkrServerDataDict::LoadFromStreamEngine(TkrBaseStreamEngine& engine,
                                             TkrBaseTransaction* transaction) {
  rtl::TMemoryStream stream;
  if (engine.StreamRead(transaction, kDictStream, stream) != 0)
    throw EkrServerDataDictException(krErrCannotOpenFile, "The data dictionary is missing (%s)",
                                     {engine.BlockAccess->FileName()});
  stream.SetPosition(0);
  LoadFromStream(stream, engine.BlockAccess->BaseName);
  const TkrHeaderSignature signature = engine.BlockAccess->File->HeaderFormatSignature;
  // With a signature of 0 in the file, the dictionary keeps what the stream gave it.
  if (signature != 0) SetHeaderFormatSignature(krHeaderSignatureText(signature));
  MakeReadOnly();
}

void TkrServerDataDict::SaveToStreamEngine(TkrBaseStreamEngine& engine,
                                           TkrBaseTransaction* transaction) {
  Validate(false);
  SetTableName(engine.BlockAccess->BaseName);
  rtl::TMemoryStream stream;
  SaveToStream(stream, krEngineVersion);
  krCheck(engine.StreamWrite(transaction, kDictStream, stream));
  MakeReadOnly();
}

void TkrServerDataDict::Validate(bool upgrade) {
  TkrDataDictionary::Validate(upgrade);
  krValidateDictionaryEngines(*this);
}

int32_t TkrServerDataDict::BlockSizeToBytes(int32_t blockSizeIndex) const {
  int64_t bytes = TkrDataDictionary::BlockSizeToBytes(blockSizeIndex);
  // TrailerSizeByName raises for a name it cannot find at level 0, so an empty name must not reach
  // it. With trailers of 8 and 4 bytes, a 4096-byte block would leave 4084.
  if (!EncryptionEngineName().empty())
    bytes -= TkrBaseEncryptionEngine::TrailerSizeByName(EncryptionEngineName(), 0);
  bytes -=
      TkrBaseFileHeaderAccessFactory::TrailerSizeForSignature(SignatureOf(HeaderFormatSignature()));
  return static_cast<int32_t>(bytes);
}

}  // namespace kr
