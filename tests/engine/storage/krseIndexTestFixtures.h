// Shared pieces of the index engine tests: a key engine over 200-byte keys, an index
// header access that keeps its values in the test file's header, and a fixture with a
// table file on a block cache.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/storage/krseIndexEngineStaticKeyBstarTree.h"
#include "engine/storage/krsrTimeoutHandling.h"
#include "platform/os/Collation.h"
#include "tests/engine/storage/krsrCacheTestFixtures.h"

namespace krtest {

using namespace kr;

// Keys of 200 bytes by default, so that a 4 KB block holds few of them: the value as a
// signed 64-bit integer at 0 and a null flag at 8; text keys hold up to kTextSize bytes of
// text at 16, compared as the English locale compares texts without regard to case.
// Longer keys make trees deep with few keys. Key buffers are kMaxKeyLength long.
inline constexpr int kKeyLength = 200;
inline constexpr int kMaxKeyLength = 1024;
inline constexpr int kTextAt = 16;
inline constexpr int kTextSize = 48;

enum class TTestKeyKind { Ascending, Descending, Text };

class TTestKeyDescriptor : public TkrBaseKeyDescriptor {
 public:
  explicit TTestKeyDescriptor(bool canBeNull, int32_t length = kKeyLength,
                              TTestKeyKind kind = TTestKeyKind::Ascending)
      : TkrBaseKeyDescriptor(nullptr), Kind(kind), null_(canBeNull), length_(length) {}
  int32_t GetKeyLength() const override { return length_; }
  bool KeyCanBeNull() const override { return null_; }
  TTestKeyKind Kind;

 private:
  bool null_;
  int32_t length_;
};

class TTestKeyEngine : public TkrBaseKeyEngine {
 public:
  using TkrBaseKeyEngine::TkrBaseKeyEngine;
  void KeyInit(void* key) const override { std::memset(key, 0, KeyByteCount()); }
  // A record is the key itself.
  int32_t BuildKey(const void* record, void* key, int64_t, bool) const override {
    std::memcpy(key, record, KeyByteCount());
    return krKeyBuilt;
  }
  TkrCompareResult CompareKeys(const void* a, const void* b, int32_t, int32_t) const override {
    const uint8_t* x = static_cast<const uint8_t*>(a);
    const uint8_t* y = static_cast<const uint8_t*>(b);
    if (x[8] != y[8]) return x[8] ? -1 : 1;  // null first
    switch (static_cast<const TTestKeyDescriptor*>(KeyDescriptor())->Kind) {
      case TTestKeyKind::Ascending:
      case TTestKeyKind::Descending: {
        int64_t u = Value(a), v = Value(b);
        if (static_cast<const TTestKeyDescriptor*>(KeyDescriptor())->Kind ==
            TTestKeyKind::Descending)
          std::swap(u, v);
        return u < v ? -1 : u > v ? 1 : 0;
      }
      case TTestKeyKind::Text:
        return os::CompareStringA(0x0409, os::NORM_IGNORECASE, Text(a), Text(b)) - 2;
    }
    return 0;
  }
  bool KeyHasNull(const void* key) const override { return static_cast<const uint8_t*>(key)[8]; }
  static int64_t Value(const void* key) {
    int64_t v;
    std::memcpy(&v, key, 8);
    return v;
  }
  static std::string_view Text(const void* key) {
    const char* t = static_cast<const char*>(key) + kTextAt;
    return {t, strnlen(t, kTextSize)};
  }
};

inline std::vector<uint8_t> Key(int64_t v, bool null = false) {
  std::vector<uint8_t> k(kMaxKeyLength, 0);
  std::memcpy(k.data(), &v, 8);
  k[8] = null;
  return k;
}

inline std::vector<uint8_t> TextKey(std::string_view text, bool null = false) {
  std::vector<uint8_t> k(kMaxKeyLength, 0);
  std::memcpy(k.data() + kTextAt, text.data(), std::min<size_t>(text.size(), kTextSize));
  k[8] = null;
  return k;
}

// Root + 1, tree blocks and key count kept in the test file's header at 120; new blocks
// appended through the header's block count, freed blocks marked "DEAD".
class TTestIndexHeaderAccess : public TkrBaseIndexHeaderAccess {
  RTL_CLASS_META(TTestIndexHeaderAccess, TkrBaseIndexHeaderAccess, TkrIndexHeaderAccessClassInfo)
 public:
  TTestIndexHeaderAccess(TkrBaseTransaction* t, TkrBaseIndexEngine* e, bool forWrite,
                         bool indexForWrite, int32_t fc, int32_t pl)
      : TkrBaseIndexHeaderAccess(t, e, forWrite, indexForWrite, fc, pl) {
    TkrBaseFile& file = *e->BlockAccess->File;
    header_.Data = file.BufferManager->AccessBlockEx(file, t, 0, forWrite, header_.Releaser);
  }
  int32_t RootBlock() override { return static_cast<int32_t>(GetDWord(header_.Data + 120)) - 1; }
  void SetRootBlock(int32_t b) override {
    PutDWord(header_.Data + 120, static_cast<uint32_t>(b + 1));
  }
  int32_t NodeCount() override { return static_cast<int32_t>(GetDWord(header_.Data + 124)); }
  void SetNodeCount(int32_t c) override { PutDWord(header_.Data + 124, static_cast<uint32_t>(c)); }
  int32_t KeyCount() override { return static_cast<int32_t>(GetDWord(header_.Data + 128)); }
  void SetKeyCount(int32_t c) override { PutDWord(header_.Data + 128, static_cast<uint32_t>(c)); }
  uint64_t FileTransactionNumber() override { return GetQWord(header_.Data + 8); }
  uint8_t* AllocateBlock(TkrBlockReleaser& releaser) override {
    TkrBaseFile& file = *IndexEngine->BlockAccess->File;
    const uint32_t n = GetDWord(header_.Data + 32);
    PutDWord(header_.Data + 32, n + 1);
    file.TransactionBlockCount = n + 1;
    uint8_t* b = file.BufferManager->AccessBlock(file, Transaction, n, releaser);
    std::memset(b, 0, file.BlockSize());
    PutDWord(b + 4, n);
    return b;
  }
  void FreeBlock(uint8_t* block) override { std::memcpy(block, "DEAD", 4); }

 private:
  TkrBlockGuard header_;
};

// An indices engine of no indices of its own whose index engines keep their values in
// the test file's header.
class TTestIndicesEngine : public TkrBaseIndicesEngine {
  RTL_CLASS_META(TTestIndicesEngine, TkrBaseIndicesEngine, TkrIndicesEngineClassInfo)
 public:
  using TkrBaseIndicesEngine::TkrBaseIndicesEngine;
  TkrIndexHeaderAccessClass HeaderAccessClass() const override {
    return TTestIndexHeaderAccess::StaticClassInfo();
  }
};

class TTestIndex : public TkrStaticKeyBstarTreeIndexEngine {
 public:
  using TkrStaticKeyBstarTreeIndexEngine::TkrStaticKeyBstarTreeIndexEngine;
};

using Path = std::unique_ptr<TkrStaticKeyBstarTreeIndexPath>;

class BstarTree : public ::testing::Test {
 protected:
  void SetUp() override { krTimeoutStart(0, true); }
  void TearDown() override { krResetThreadDeadline(); }
  // Index 3 "ByValue" of the test file over the test key engine.
  void Open(uint8_t dupsMode, bool canBeNull = false, int32_t keyLength = kKeyLength,
            TTestKeyKind kind = TTestKeyKind::Ascending) {
    index_.reset();
    descriptor_ = std::make_unique<TTestKeyDescriptor>(canBeNull, keyLength, kind);
    indexDescriptor_.reset(TkrIndexDescriptor::CreateNumbered(3, nullptr, 0, "ByValue"));
    indexDescriptor_->SetDuplicates(dupsMode);
    index_.reset(rtl::Create<TTestIndex>(
        indices_.get(), rtl::Create<TTestKeyEngine>(descriptor_.get()), *indexDescriptor_));
  }
  Path NewPath() {
    return Path(static_cast<TkrStaticKeyBstarTreeIndexPath*>(index_->CreateIndexPath()));
  }
  bool Insert(TkrBaseTransaction* t, int64_t v, int64_t ref, bool null = false) {
    return index_->InsertKey(t, Key(v, null).data(), ref, nullptr);
  }
  // Every (value, reference) in index order, walking forward with MoveNext.
  std::vector<std::pair<int64_t, int64_t>> Forward(TkrBaseTransaction* t) {
    std::vector<std::pair<int64_t, int64_t>> out;
    Path p = NewPath();
    while (index_->MoveNext(t, p.get(), nullptr))
      out.emplace_back(TTestKeyEngine::Value(p->Key), p->RefNr);
    EXPECT_TRUE(p->IsAtEnd());
    return out;
  }
  std::vector<std::pair<int64_t, int64_t>> Backward(TkrBaseTransaction* t) {
    std::vector<std::pair<int64_t, int64_t>> out;
    Path p = NewPath();
    p->SetToEnd();
    while (index_->MovePrior(t, p.get(), nullptr))
      out.emplace_back(TTestKeyEngine::Value(p->Key), p->RefNr);
    EXPECT_TRUE(p->IsAtBegin());
    return {out.rbegin(), out.rend()};
  }
  // (value, reference) pairs as the keys and references of one run.
  struct TKeyRun {
    explicit TKeyRun(const std::vector<std::pair<int64_t, int64_t>>& run) {
      for (const auto& [v, r] : run) {
        keys.push_back(Key(v));
        refs.push_back(r);
      }
      for (const std::vector<uint8_t>& key : keys) keyPtrs.push_back(key.data());
    }
    std::vector<std::vector<uint8_t>> keys;
    std::vector<const void*> keyPtrs;
    std::vector<int64_t> refs;
  };
  // The pairs given to MergeKeysInOrder as one run; its answer.
  size_t MergeRun(TkrBaseTransaction* t, const std::vector<std::pair<int64_t, int64_t>>& run) {
    const TKeyRun keys(run);
    return index_->MergeKeysInOrder(t, keys.keyPtrs, keys.refs);
  }
  int32_t Root(TkrBaseTransaction* t) {
    std::unique_ptr<TkrBaseIndexHeaderAccess> ha(index_->CreateHeaderAccess(t, false, false, 0, 0));
    return ha->RootBlock();
  }
  int32_t Blocks(TkrBaseTransaction* t) {
    std::unique_ptr<TkrBaseIndexHeaderAccess> ha(index_->CreateHeaderAccess(t, false, false, 0, 0));
    return ha->NodeCount();
  }

  TCacheFormatScope formats_;
  TTempFolder folder_;
  rtl::Owned<TkrBufferManager> bmOwned_ = rtl::MakeOwned<TkrBufferManager>(folder_.Path());
  TkrBufferManager& bm_ = *bmOwned_;
  TTestTable table_{bm_, folder_.File("t.dat"), true};
  TkrBlockAccess access_{table_.File.get(), 0, "t", nullptr};
  TkrBlockAccess* accessList_[1] = {&access_};
  rtl::Owned<TkrBaseIndicesDescriptor> indicesDescriptor_ =
      rtl::MakeOwned<TkrBaseIndicesDescriptor>(nullptr, "Indices");
  rtl::Owned<TTestIndicesEngine> indices_ = rtl::MakeOwned<TTestIndicesEngine>(
      *indicesDescriptor_, TkrBlockAccesses(accessList_), nullptr, nullptr, false);
  std::unique_ptr<TTestKeyDescriptor> descriptor_;
  rtl::Owned<TkrIndexDescriptor> indexDescriptor_;
  rtl::Owned<TTestIndex> index_;
};

}  // namespace krtest
