// Builds batch-append streams (docs/formats/batch-append.md) for the tests, as a client's
// batch append writes them: each entry's image followed by the blocks of its BLOB fields.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "engine/dictionary/krsdFieldsDescriptor.h"
#include "engine/server/krsdBatchAppendLayout.h"
#include "platform/rtl/ByteCoding.h"

namespace krtest {

class TBatchStreamBuilder {
 public:
  explicit TBatchStreamBuilder(const kr::TkrFieldsDescriptor& fields)
      : fields_(fields), bytes_(kr::krbaHeaderSize, 0) {}

  // An entry: the image (record length bytes) with, for each (field, content) pair, the
  // field made not null and pointing at a block holding the content.
  void Add(const uint8_t* image, const std::vector<std::pair<int32_t, std::string>>& blobs = {}) {
    const auto recordLength = static_cast<size_t>(fields_.GetRecordLength());
    const size_t lengthAt = bytes_.size();
    bytes_.resize(lengthAt + kr::krbeLengthSize);
    const size_t imageAt = bytes_.size();
    bytes_.insert(bytes_.end(), image, image + recordLength);
    for (const auto& [fieldNo, content] : blobs) {
      const size_t blockAt = bytes_.size();
      fields_.SetFieldNull(fieldNo, bytes_.data() + imageAt, false);
      auto* value = static_cast<uint8_t*>(fields_.GetFieldPtr(fieldNo, bytes_.data() + imageAt));
      rtl::PutU64(value, blockAt);
      bytes_.resize(blockAt + kr::krbbData + content.size());
      rtl::PutU32(bytes_.data() + blockAt + kr::krbbLength, static_cast<uint32_t>(content.size()));
      if (!content.empty())
        std::memcpy(bytes_.data() + blockAt + kr::krbbData, content.data(), content.size());
    }
    rtl::PutU32(bytes_.data() + lengthAt + kr::krbeLength,
                static_cast<uint32_t>(bytes_.size() - imageAt));
    ++count_;
    rtl::PutI32(bytes_.data() + kr::krbaCount, count_);
  }

  std::vector<uint8_t>& Bytes() { return bytes_; }

 private:
  const kr::TkrFieldsDescriptor& fields_;
  std::vector<uint8_t> bytes_;
  int32_t count_ = 0;
};

}  // namespace krtest
