// Fuzzes the decoding of compressed record images: each input is an image of a record of a
// table that has every kind of field the image treats apart (whole fields, short strings,
// null-terminated and wide strings, each also of the shortest length). Decoding must either
// refuse the image as damaged (8962) or give a record whose image is the input again;
// anything else (a crash, a read past the image, a write past the record, another
// exception) is a finding.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "engine/dictionary/krsdDataDictionary.h"
#include "engine/dictionary/krsdFieldsDescriptor.h"
#include "engine/dictionary/krsdStorageDescriptors.h"
#include "engine/storage/krseRecordCompressionEngineSmart.h"
#include "engine/storage/storageUnits.h"
#include "platform/rtl/Units.h"

namespace {

using namespace kr;

struct TState {
  rtl::Owned<TkrDataDictionary> dictionary;
  std::unique_ptr<TkrBaseRecordCompressionDescriptor> descriptor;
  rtl::Owned<TkrBaseRecordCompressionEngine> engine;
  size_t recordLength = 0;
};
TState* gState = nullptr;

void Fail(const char* what) {
  std::fprintf(stderr, "record compression fuzz: %s\n", what);
  __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  rtl::InitializeUnits(StorageUnits());
  gState = new TState;
  gState->dictionary = rtl::MakeOwned<TkrDataDictionary>();
  TkrFieldsDescriptor* fields = gState->dictionary->FieldsDescriptor();
  fields->AddField("A", "", krtInt32, 0, 0, false);
  fields->AddField("S", "", krtShortString, 10, 0, false);
  fields->AddField("N", "", krtNullString, 8, 0, false);
  fields->AddField("W", "", krtWideString, 4, 0, false);
  fields->AddField("S0", "", krtShortString, 0, 0, false);
  fields->AddField("N0", "", krtNullString, 0, 0, false);
  fields->AddField("W0", "", krtWideString, 0, 0, false);
  fields->AddField("D", "", krtDouble, 0, 0, false);
  fields->AddField("B", "", krtByteArray, 3, 0, false);
  gState->descriptor =
      std::make_unique<TkrBaseRecordCompressionDescriptor>(gState->dictionary.get());
  gState->engine = TkrBaseRecordCompressionEngine::CreateForDescriptor(gState->descriptor.get());
  gState->recordLength = static_cast<size_t>(fields->GetRecordLength());
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > UINT16_MAX) return 0;
  // Buffers of their exact sizes, so that the sanitizer sees a step past either.
  const std::vector<uint8_t> image(data, data + size);
  std::vector<uint8_t> record(gState->recordLength);
  try {
    gState->engine->Decompress(image.data(), static_cast<uint16_t>(size), record.data());
  } catch (const EkrBaseRecordCompressionEngineException& e) {
    if (e.ErrorCode() != krErrCorruptBlock) Fail("another error than a damaged image");
    return 0;
  } catch (...) {
    Fail("another exception than a damaged image");
  }
  std::vector<uint8_t> again(gState->recordLength);
  const uint16_t length = gState->engine->Compress(record.data(), again.data());
  if (length != size || std::memcmp(again.data(), image.data(), size) != 0)
    Fail("the decoded record's image differs from the input");
  return 0;
}
