// A cursor of the mapping tests: a table descriptor, its BLOBs in memory and its
// auto-increment counter.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "engine/dictionary/krsdDataDictionary.h"
#include "engine/mapping/krsdMappingCursor.h"

namespace maptest {

using namespace kr;

// A table's BLOBs in memory, with one operation made to fail on request.
class FakeCursor : public IkrMappingCursor {
 public:
  // Looked up with at(), so a number that was never added, or was deleted, throws
  // std::out_of_range instead of creating an empty entry.
  std::map<uint64_t, std::string> blobs;
  uint64_t nextNr = 100;
  // Nonzero is returned by InternalBlobWrite before it touches the stored bytes; zero lets writes
  // through.
  int32_t failWrite = 0;
  int32_t failLength = 0;
  int copies = 0;
  int deletes = 0;

  // The first BLOB gets number 100, the next 101. Deleting one does not free its number for reuse.
  uint64_t Add(std::string content) {
    blobs[nextNr] = std::move(content);
    return nextNr++;
  }

  TkrBaseTableDescriptor* table = nullptr;
  uint32_t autoInc = 0;
  std::vector<uint32_t> autoIncSets;  // every value the counter was set to

  TkrBaseTableDescriptor* GetTableDescriptor() override { return table; }
  TkrAbstractCursor* AbstractCursor() override { return nullptr; }
  int32_t InternalBlobCreate(int32_t, uint64_t& blobNr) override {
    blobNr = Add("");
    return 0;
  }
  int32_t InternalBlobWrite(int32_t, uint32_t offset, const void* buffer, uint32_t length,
                            uint64_t blobNr) override {
    if (failWrite) return failWrite;
    std::string& b = blobs.at(blobNr);
    // The string only grows, and a gap is filled with zeros: 3 bytes written at offset 4 of a
    // 2-byte BLOB give 7 bytes, with bytes 2 and 3 zero.
    if (b.size() < offset + length) b.resize(offset + length);
    std::memcpy(b.data() + offset, buffer, length);
    return 0;
  }
  int32_t InternalBlobDelete(int32_t, uint64_t blobNr) override {
    // Counts calls, not removals: erase ignores a number that is absent.
    ++deletes;
    blobs.erase(blobNr);
    return 0;
  }
  int32_t InternalBlobGetLength(int32_t, uint32_t& length, bool flag, uint64_t blobNr) override {
    EXPECT_FALSE(flag);
    if (failLength) return failLength;
    length = static_cast<uint32_t>(blobs.at(blobNr).size());
    return 0;
  }
  int32_t InternalBlobRead(int32_t, uint32_t offset, bool flag, rtl::TStream& stream,
                           uint32_t length, uint64_t blobNr) override {
    EXPECT_FALSE(flag);
    EXPECT_EQ(offset, 0u);
    const std::string& b = blobs.at(blobNr);
    // A request longer than the BLOB yields just the bytes held and still returns 0.
    stream.WriteBuffer(b.data(), std::min<int64_t>(length, static_cast<int64_t>(b.size())));
    return 0;
  }
  int32_t BlobCopyFrom(IkrMappingCursor* sourceCursor, int32_t, uint64_t sourceBlobNr, int32_t,
                       uint64_t& targetBlobNr, int32_t maxLength) override {
    EXPECT_EQ(maxLength, -1);
    ++copies;
    // The cast is unchecked, so the source cursor must be a FakeCursor too. The content is looked
    // up there, while the new number comes from this cursor.
    targetBlobNr = Add(static_cast<FakeCursor*>(sourceCursor)->blobs.at(sourceBlobNr));
    return 0;
  }
  uint32_t InternalAutoIncGet() override { return autoInc; }
  void AutoIncSetUnlocked(uint32_t value) override {
    autoInc = value;
    autoIncSets.push_back(value);
  }
};

}  // namespace maptest
