// Fuzzes the reading of record-batch streams as a client receives them: each input is a
// stream for a table with an integer field and two BLOB fields, read with BLOB contents and
// bookmarks. The reader must either refuse the stream (15498) or hand out entries whose
// images, bookmarks and BLOB contents lie inside the stream. Anything else (a crash, a read
// past the stream, another code, an exception) is a finding.
#include <cstdint>
#include <cstdio>
#include <vector>

#include "engine/dictionary/dictionaryUnits.h"
#include "engine/dictionary/krsdDataDictionary.h"
#include "engine/dictionary/krsdRecordBatchLayout.h"
#include "engine/foundation/krllErrorCodes.h"
#include "platform/rtl/Units.h"

namespace {

using namespace kr;

constexpr uint32_t kBookmarkSize = 24;
TkrDataDictionary* gDictionary = nullptr;

void Fail(const char* what) {
  std::fprintf(stderr, "record batch fuzz: %s\n", what);
  __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  rtl::InitializeUnits(DictionaryUnits());
  gDictionary = rtl::Create<TkrDataDictionary>();
  TkrFieldsDescriptor* fields = gDictionary->FieldsDescriptor();
  fields->AddField("ID", "", krtInt32, 0, 0, false);
  fields->AddField("Notes", "", krtBlob, 0, 0, false);
  fields->AddField("Memo", "", krtBlobMemo, 0, 0, false);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A buffer of the exact size, so that the sanitizer sees a step past it.
  std::vector<uint8_t> stream(data, data + size);
  const uint8_t* begin = stream.data();
  const uint8_t* end = begin + stream.size();
  auto inside = [&](std::span<const uint8_t> part) {
    return part.empty() || (part.data() >= begin && part.data() + part.size() <= end);
  };
  try {
    TkrRecordBatchReader reader(stream, *gDictionary->FieldsDescriptor(), kBookmarkSize,
                                krBatchOption(gboBlobs) | krBatchOption(gboBookmarks));
    int32_t code = reader.Open();
    uint32_t sum = 0;
    TkrBatchEntry entry;
    while (code == 0 && (code = reader.Next(entry)) == 0) {
      if (!inside(entry.Record) || !inside(entry.Bookmark)) Fail("an entry outside the stream");
      for (const TkrBatchBlob& blob : entry.Blobs) {
        if (!inside(blob.Content)) Fail("a BLOB outside the stream");
        for (const uint8_t byte : blob.Content) sum += byte;
      }
    }
    if (code != krErrEof && code != krErrIncompatibleStream) Fail("another code");
    if (sum == 0xFFFFFFFF) std::fprintf(stderr, "%u\n", sum);  // keeps the reads
  } catch (...) {
    Fail("an exception");
  }
  return 0;
}
