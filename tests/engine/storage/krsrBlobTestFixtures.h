// Shared pieces of the BLOB engine tests: a small header format whose blocks carry their
// owner at usable bytes (4092 of 4096), with a chain of freed blocks, and one table file
// with the access a BLOB engine works through.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "engine/dictionary/krsdDataDictionary.h"
#include "engine/dictionary/krsdStorageDescriptors.h"
#include "engine/storage/krsrBlobEngineBase.h"
#include "tests/engine/storage/krsrCacheTestFixtures.h"
#include "tests/engine/storage/krsrEngineTestFixtures.h"

namespace krtest {

using namespace kr;

inline constexpr TkrHeaderSignature kBlobTestSignature = krHeaderSignature("TBH!");
inline constexpr uint32_t kBlobTestUsable = 4092;
inline constexpr uint32_t kNoBlock = 0xFFFFFFFF;

// Header: blocks in use at 32, the first freed block at 24 (kNoBlock: none), freed blocks
// at 28, named sections as TestHeaderSection keeps them. A freed block is signed "DEAD"
// with the next freed block at 16.
class TBlobTestHeaderAccess : public TkrBaseFileHeaderAccess {
  RTL_CLASS_META(TBlobTestHeaderAccess, TkrBaseFileHeaderAccess, TkrFileHeaderAccessClassInfo)
 public:
  using TkrBaseFileHeaderAccess::TkrBaseFileHeaderAccess;

  uint8_t* AllocateBlock(TkrBaseTransaction* t, int32_t ownerID,
                         TkrBlockReleaser& releaser) override {
    RTL_ASSERT("blobtest", OpenForWrite);
    const uint32_t head = GetDWord(Header + 24);
    uint8_t* block;
    if (head != kNoBlock) {
      block = File->BufferManager->AccessBlockEx(*File, t, head, true, releaser);
      PutDWord(Header + 24, GetDWord(block + 16));
      PutDWord(Header + 28, GetDWord(Header + 28) - 1);
      PutDWord(block + 4, head);
    } else {
      const uint32_t n = GetDWord(Header + 32);
      if (n >= File->MaxBlockCount && File->MaxBlockCount != 0)
        throw EkrFileHeaderAccessException(9479);
      PutDWord(Header + 32, n + 1);
      File->TransactionBlockCount = n + 1;
      block = File->BufferManager->AccessBlock(*File, t, n, releaser);
      PutDWord(block + 4, n);
    }
    PutDWord(block + kBlobTestUsable, static_cast<uint32_t>(ownerID));
    return block;
  }
  void FreeBlock(TkrBaseTransaction*, uint8_t* block) override {
    RTL_ASSERT("blobtest", OpenForWrite);
    std::memcpy(block, "DEAD", 4);
    PutDWord(block + 16, GetDWord(Header + 24));
    PutDWord(block + kBlobTestUsable, 0);
    PutDWord(Header + 24, GetDWord(block + 4));
    PutDWord(Header + 28, GetDWord(Header + 28) + 1);
  }
  uint16_t HeaderSection(std::string_view name, uint16_t size, bool create, bool) override {
    return TestHeaderSection(Header, name, size, create);
  }
};

class TBlobTestHeaderFactory : public TkrBaseFileHeaderAccessFactory {
  RTL_CLASS_META(TBlobTestHeaderFactory, TkrBaseFileHeaderAccessFactory,
                 TkrFileHeaderAccessFactoryClassInfo)
 public:
  TBlobTestHeaderFactory(TkrHeaderSignature signature, TkrBaseFile& file, uint8_t* header)
      : TkrBaseFileHeaderAccessFactory(signature, file, header) {
    if (signature != 0) {
      std::memset(header, 0, file.BlockSize());
      PutDWord(header, kBlobTestSignature);
      header[16] = file.BlockSizeCode;
      PutDWord(header + 24, kNoBlock);
      PutDWord(header + 32, 1);
      file.CommittedBlockCount = file.TransactionBlockCount = 1;
    } else {
      file.BlockSizeCode = header[16];
    }
    file.UsableBytes = kBlobTestUsable;
  }
  static uint32_t BlockTrailerSize() { return 4; }
  static TkrFileHeaderAccessClass HeaderAccessClass() {
    return TBlobTestHeaderAccess::StaticClassInfo();
  }
  void VerifyBlockOwner(const uint8_t* block, uint32_t blockNumber, int32_t ownerID) override {
    TkrBaseFileHeaderAccessFactory::VerifyBlockOwner(block, blockNumber, ownerID);
    if (ownerID != 0 && static_cast<int32_t>(GetDWord(block + kBlobTestUsable)) != ownerID)
      throw EkrFileHeaderAccessException(8962);
  }
  int32_t BlockOwnerID(const uint8_t* block) override {
    return static_cast<int32_t>(GetDWord(block + kBlobTestUsable));
  }
};

class TBlobFormatScope {
 public:
  TBlobFormatScope() {
    krRegisterHeaderAccessFactory(TBlobTestHeaderFactory::StaticClassInfo(), kBlobTestSignature);
  }
  ~TBlobFormatScope() {
    krUnregisterHeaderAccessFactory(TBlobTestHeaderFactory::StaticClassInfo());
  }
};

// A table file of the test format with its main access; a dictionary whose BLOB
// descriptor (owner ID 5) names the engine, on file 0.
class TBlobTable {
 public:
  TBlobTable(TkrBufferManager& bm, const std::string& path, std::string_view engineName,
             TkrBaseBlobDescriptorClass descriptorClass = nullptr)
      : bm_(bm) {
    File = TkrBaseFile::CreateForPath(path, true, &bm);
    File->FileName = os::ExpandFileName(path);
    File->Folder = os::ExtractFilePath(File->FileName);
    File->BufferManager = &bm;
    File->Open(2, 0, false, true);
    auto t = NewTransaction(bm);
    File->SetHeaderFormatSignature(t.get(), nullptr, kBlobTestSignature);
    bm.Commit(t.get(), nullptr, false);
    Access = rtl::MakeOwned<TkrBlockAccess>(File.get(), 0, "", nullptr);
    Accesses.push_back(Access.get());
    Dictionary = rtl::MakeOwned<TkrDataDictionary>();
    Blob = Dictionary->AddBlobDescriptor(descriptorClass);
    Blob->SetBlobEngineName(engineName);
    Blob->SetID(5);
  }
  ~TBlobTable() {
    Engine.reset();
    bm_.ReleaseFileBlocks(*File);
    if (File->IsOpen()) File->Close();
  }

  // The engine for the dictionary, created with the transaction.
  TkrBaseBlobEngine& CreateEngine(TkrBaseTransaction* t) {
    Engine.reset(TkrBaseBlobEngine::CreateForDictionary(*Dictionary, Accesses, t));
    return *Engine;
  }
  // A copy of block n as the transaction sees it.
  std::vector<uint8_t> Block(TkrBaseTransaction* t, uint32_t n) {
    TkrBlockGuard g;
    g.Data = bm_.AccessBlockEx(*File, t, n, false, g.Releaser);
    return std::vector<uint8_t>(g.Data, g.Data + File->BlockSize());
  }
  void Patch(TkrBaseTransaction* t, uint32_t n, uint32_t offset, const void* bytes, size_t size) {
    TkrBlockGuard g;
    g.Data = bm_.AccessBlockEx(*File, t, n, true, g.Releaser);
    std::memcpy(g.Data + offset, bytes, size);
  }
  uint32_t BlocksInUse(TkrBaseTransaction* t) { return GetDWord(Block(t, 0).data() + 32); }
  uint32_t FreedBlocks(TkrBaseTransaction* t) { return GetDWord(Block(t, 0).data() + 28); }

  rtl::Owned<TkrBaseFile> File;
  rtl::Owned<TkrBlockAccess> Access;
  std::vector<TkrBlockAccess*> Accesses;
  rtl::Owned<TkrDataDictionary> Dictionary;
  TkrBaseBlobDescriptor* Blob = nullptr;
  rtl::Owned<TkrBaseBlobEngine> Engine;

 private:
  TkrBufferManager& bm_;
};

// The bytes a read of the BLOB gives, and its result code.
struct TReadResult {
  int32_t code;
  std::string bytes;
};

inline TReadResult ReadBlob(TkrBaseBlobEngine& engine, TkrBaseTransaction* t, TkrBlobNr nr,
                            uint32_t offset, uint32_t length,
                            const TkrLinkedBlobReadEvent& link = {}) {
  rtl::TMemoryStream stream;
  TReadResult r;
  r.code = engine.BlobRead(t, offset, nr, length, link, stream);
  r.bytes.assign(static_cast<const char*>(stream.Memory()), static_cast<size_t>(stream.Size()));
  return r;
}

// n bytes of a repeating pattern that starts with seed.
inline std::string Pattern(size_t n, uint8_t seed = 0) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7 + seed) % 251);
  return s;
}

// A BLOB engine test: a table file of the test format, a transaction and the engine;
// SetUp of the test makes the engine.
class TBlobEngineTest : public ::testing::Test {
 protected:
  TBlobEngineTest() : bm_(rtl::MakeOwned<TkrBufferManager>(folder_.Path())) {}
  void TearDown() override {
    if (engine_) engine_->TransactionDone(t_.get());
    t_.reset();
    table_.reset();
  }

  TkrBlobNr NewBlob(const std::string& content = {}) {
    TkrBlobNr nr = 0;
    engine_->BlobCreate(t_.get(), nr);
    if (!content.empty())
      engine_->BlobWrite(t_.get(), 0, nr, uint32_t(content.size()), content.data());
    return nr;
  }
  uint32_t LengthOf(TkrBlobNr nr) {
    uint32_t length = 0;
    EXPECT_EQ(engine_->BlobGetLength(t_.get(), length, nr, {}), 0);
    return length;
  }
  // The whole BLOB, read into a stream made large enough at once.
  std::string All(TkrBlobNr nr) {
    rtl::TMemoryStream stream;
    stream.SetCapacity(LengthOf(nr));
    EXPECT_EQ(engine_->BlobRead(t_.get(), 0, nr, 0xFFFFFFFF, {}, stream), 0);
    return std::string(static_cast<const char*>(stream.Memory()), size_t(stream.Size()));
  }

  TBlobFormatScope formats_;
  TTempFolder folder_;
  rtl::Owned<TkrBufferManager> bm_;
  std::unique_ptr<TBlobTable> table_;
  rtl::Owned<TTestTransaction> t_;
  TkrBaseBlobEngine* engine_ = nullptr;
};

}  // namespace krtest
