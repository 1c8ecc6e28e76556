// Builds batch-append streams (docs/formats/batch-append.md) for the tests with the writer
// a client's batch append uses.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "engine/dictionary/krsdFieldsDescriptor.h"
#include "engine/foundation/krllStreams.h"
#include "engine/server/krsdBatchAppendLayout.h"
#include "engine/server/krsrBatchAppendWriter.h"
#include "platform/rtl/ByteCoding.h"

namespace krtest {

class TBatchStreamBuilder {
 public:
  explicit TBatchStreamBuilder(const kr::TkrFieldsDescriptor& fields) : fields_(fields) {}

  // An entry: the image (record length bytes) with, for each (field, content) pair, a block
  // holding the content (an empty content makes the field null).
  void Add(const uint8_t* image, const std::vector<std::pair<int32_t, std::string>>& blobs = {}) {
    std::vector<kr::TkrBatchAppendBlob> list;
    for (const auto& [fieldNo, content] : blobs)
      list.push_back({fieldNo, content.data(), content.size()});
    kr::krBatchAppendEntry(stream_, fields_, image, list);
  }

  // An entry whose BLOB field points at a block of length 0, as a writer other than the
  // client's may send it (the client's writer leaves the field null instead).
  void AddWithEmptyBlock(const uint8_t* image, int32_t fieldNo) {
    Add(image, {{fieldNo, "x"}});
    auto* memory = static_cast<uint8_t*>(stream_.Memory());
    const auto entryImage = static_cast<size_t>(stream_.Size()) - 1 - kr::krbbData -
                            static_cast<size_t>(fields_.GetRecordLength());
    const auto* value =
        static_cast<const uint8_t*>(fields_.GetFieldPtr(fieldNo, memory + entryImage));
    rtl::PutU32(memory + rtl::GetU64(value) + kr::krbbLength, 0);
  }

  // The stream's bytes (a copy, refreshed on each call).
  std::vector<uint8_t>& Bytes() {
    const auto* memory = static_cast<const uint8_t*>(stream_.Memory());
    bytes_.assign(memory, memory + stream_.Size());
    if (bytes_.empty()) bytes_.assign(8, 0);
    return bytes_;
  }

 private:
  const kr::TkrFieldsDescriptor& fields_;
  kr::TkrMemoryStream stream_;
  std::vector<uint8_t> bytes_;
};

}  // namespace krtest
