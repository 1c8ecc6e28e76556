// Fuzzes the reading of batch-append streams: each input is a stream for a table with an
// integer field and two BLOB fields. The reader must either refuse the stream (15498) or
// hand out entries whose images and BLOB blocks lie inside the stream; the walk that
// stores the records (every BLOB read whole, its field then overwritten with a BLOB
// number) must agree with the check made before it. Anything else (a crash, a read past
// the stream, another code, an exception) is a finding.
#include <cstdint>
#include <cstdio>
#include <vector>

#include "engine/dictionary/krsdFieldsDescriptor.h"
#include "engine/foundation/krllExceptions.h"
#include "engine/server/krsrBatchAppendReader.h"
#include "engine/server/serverUnits.h"
#include "engine/storage/krsrDataDictionary.h"
#include "platform/rtl/ByteCoding.h"
#include "platform/rtl/Units.h"

namespace {

using namespace kr;

struct TState {
  rtl::Owned<TkrServerDataDict> dictionary;
  std::vector<int32_t> blobFields;
};
TState* gState = nullptr;

void Fail(const char* what) {
  std::fprintf(stderr, "batch append fuzz: %s\n", what);
  __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  rtl::InitializeUnits(ServerUnits());
  gState = new TState;
  gState->dictionary = rtl::MakeOwned<TkrServerDataDict>();
  TkrFieldsDescriptor* fields = gState->dictionary->FieldsDescriptor();
  fields->AddField("ID", "", krtInt32, 0, 0, false);
  fields->AddField("Notes", "", krtBlob, 0, 0, false);
  fields->AddField("Memo", "", krtBlobMemo, 0, 0, false);
  fields->GetBlobFields(&gState->blobFields);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A buffer of the exact size, so that the sanitizer sees a step past it.
  std::vector<uint8_t> stream(data, data + size);
  const TkrFieldsDescriptor& fields = *gState->dictionary->FieldsDescriptor();
  try {
    TkrBatchAppendReader reader(stream.data(), stream.size(), fields, gState->blobFields);
    int32_t code = reader.ReadHeader();
    if (code != 0) {
      if (code != krErrIncompatibleStream) Fail("another code than a bad stream");
      return 0;
    }
    const int32_t checked = reader.CheckAll();
    if (checked != 0 && checked != krErrIncompatibleStream) Fail("another code than a bad stream");
    uint32_t sum = 0;
    uint64_t blobNr = 1;
    while (reader.Next(code)) {
      for (const int32_t fieldNo : gState->blobFields) {
        if (fields.IsFieldNull(fieldNo, reader.Image())) continue;
        const uint8_t* bytes = nullptr;
        uint32_t length = 0;
        if (reader.Blob(fieldNo, bytes, length) != 0) Fail("a checked BLOB block was refused");
        for (uint32_t i = 0; i < length; ++i) sum += bytes[i];
        rtl::PutU64(static_cast<uint8_t*>(fields.GetFieldPtr(fieldNo, reader.Image())), blobNr++);
      }
    }
    if (code != checked) Fail("the walk disagrees with the check");
    if (sum == 0xFFFFFFFF) std::fprintf(stderr, "%u\n", sum);  // keeps the reads
  } catch (...) {
    Fail("an exception");
  }
  return 0;
}
