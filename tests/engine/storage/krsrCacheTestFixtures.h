// Shared pieces of the block cache, journal and crash tests: a small header format, a
// transaction as the server engine would derive it, and a table of numbered blocks that
// carry one value each.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "engine/storage/krseJournalEngine.h"
#include "engine/storage/krsrBufferManager.h"
#include "engine/storage/krsrFileImplWin32.h"
#include "tests/engine/storage/krsrStorageTestFixtures.h"

namespace krtest {

using namespace kr;

inline constexpr TkrHeaderSignature kCacheTestSignature = krHeaderSignature("TCH!");
// Where a test block keeps its value.
inline constexpr uint32_t kValueOffset = 16;

inline void PutDWord(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

inline uint32_t GetDWord(const uint8_t* p) {
  return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24;
}

inline uint64_t GetQWord(const uint8_t* p) {
  return GetDWord(p) | static_cast<uint64_t>(GetDWord(p + 4)) << 32;
}

// Block size code at 16, blocks in use at 32, version at 36, the encryption engine's name
// (length byte first) at 40, the key area at 200.
}  // namespace krtest

namespace kr {

// The tests' view of the block cache's bookkeeping: its budget, lists, counters and block
// table, read without going through the statistics texts.
class TkrBufferManagerTestPeer {
 public:
  explicit TkrBufferManagerTestPeer(TkrBufferManager& m)
      : Used(m.used_),
        Available(m.available_),
        Counters(m.counters_),
        TrimMark(m.trimMark_),
        SnapshotCount(m.snapshotCount_),
        SnapshotIDs(m.snapshotIDs_),
        HasAllocatedBudget(m.hasAllocatedBudget_),
        m_(m) {}

  int64_t (&Used)[3][2];
  int64_t (&Available)[3][2];
  uint64_t (&Counters)[kccCounterCount];
  uint64_t (&TrimMark)[3];
  int32_t& SnapshotCount;
  std::vector<uint8_t>& SnapshotIDs;
  bool& HasAllocatedBudget;

  TkrReadOnlyBlock* FindBlock(TkrBaseFile& file, uint32_t blockNumber) {
    TkrBufferManager::TLock lock(m_);
    return m_.FindBlock(file, blockNumber);
  }
  // Whether an access would leave the version where it is in its list, and the pushes of
  // that list when the version was last pushed to its front.
  std::pair<bool, uint64_t> Place(const TkrBlockObject* v) {
    TkrBufferManager::TLock lock(m_);
    return {m_.NearFront(v), v->PushStamp};
  }
  size_t RetiredImages() {
    TkrBufferManager::TLock lock(m_);
    return m_.retired_.size();
  }

 private:
  TkrBufferManager& m_;
};

}  // namespace kr

namespace krtest {

class TCacheTestHeaderFactory : public TkrBaseFileHeaderAccessFactory {
  RTL_CLASS_META(TCacheTestHeaderFactory, TkrBaseFileHeaderAccessFactory,
                 TkrFileHeaderAccessFactoryClassInfo)
 public:
  TCacheTestHeaderFactory(TkrHeaderSignature signature, TkrBaseFile& file, uint8_t* header)
      : TkrBaseFileHeaderAccessFactory(signature, file, header) {
    if (signature != 0) {
      std::memset(header, 0, file.BlockSize());
      PutDWord(header, kCacheTestSignature);
      header[16] = file.BlockSizeCode;
      PutDWord(header + 32, 1);
      PutDWord(header + 36, static_cast<uint32_t>(krEngineVersion));
      header[40] = static_cast<uint8_t>(file.EncryptionEngineName.size());
      std::memcpy(header + 41, file.EncryptionEngineName.data(), file.EncryptionEngineName.size());
      header[200] = 0xA7;
      file.CommittedBlockCount = file.TransactionBlockCount = 1;
    } else {
      file.BlockSizeCode = header[16];
      file.EngineVersion = static_cast<int32_t>(GetDWord(header + 36));
      file.EncryptionEngineName.assign(reinterpret_cast<const char*>(header + 41), header[40]);
    }
    file.UsableBytes = file.BlockSize();
  }
  uint8_t* KeyArea(uint8_t* header) override { return header + 200; }
};

// XORs every byte with 0x5A.
class TCacheXorEngine : public TkrBaseEncryptionEngine {
  RTL_CLASS_META(TCacheXorEngine, TkrBaseEncryptionEngine, TkrEncryptionEngineClassInfo)
 public:
  TCacheXorEngine(std::string_view name, const rtl::TStringList* passwords, uint8_t* keyArea,
                  bool newFile, uint8_t level)
      : TkrBaseEncryptionEngine(name, passwords, keyArea, newFile, level) {}
  void EncryptBlock(const uint8_t* source, uint8_t* target, uint32_t size, uint64_t) override {
    for (uint32_t i = 0; i < size; ++i) target[i] = source[i] ^ 0x5A;
  }
  void DecryptBlock(uint8_t* buffer, uint32_t size) override {
    for (uint32_t i = 0; i < size; ++i) buffer[i] ^= 0x5A;
  }
};

// The server engine's transaction in small: ends the current level.
class TTestTransaction : public TkrBaseTransaction {
  RTL_CLASS(TTestTransaction, TkrBaseTransaction)
 public:
  using TkrBaseTransaction::TkrBaseTransaction;
  void Commit() override {
    if (const int32_t status = Status()) throw EkrServerException(status);
    TkrBaseTransactionLevel* level = CurrentLevel;
    if (!LeaveNesting(level)) return;
    BufferManager->Commit(this, nullptr, false);
    if (level->Prior) level->Free();
  }
  void Rollback() override {
    TkrBaseTransactionLevel* level = CurrentLevel;
    if (!LeaveNesting(level)) return;
    BufferManager->RollbackLevel(level);
    if (level->Prior) level->Free();
  }
};

inline rtl::Owned<TTestTransaction> NewTransaction(TkrBufferManager& bm, bool snapshot = false,
                                                   rtl::TObject* session = nullptr) {
  return rtl::MakeOwned<TTestTransaction>(&bm, snapshot, session);
}

// The header format and the encryption engine registered for a test.
class TCacheFormatScope {
 public:
  TCacheFormatScope() {
    krRegisterHeaderAccessFactory(TCacheTestHeaderFactory::StaticClassInfo(), kCacheTestSignature);
    krRegisterEncryptionEngine(TCacheXorEngine::StaticClassInfo(), "CacheXor", 0);
  }
  ~TCacheFormatScope() {
    krUnregisterHeaderAccessFactory(TCacheTestHeaderFactory::StaticClassInfo());
    krUnregisterEncryptionEngine(TCacheXorEngine::StaticClassInfo());
  }
};

// One table file of the test format on a block cache.
class TTestTable {
 public:
  // An existing file is opened and its header read; else a new one is created with a
  // committed header.
  TTestTable(TkrBufferManager& bm, const std::string& path, bool create, uint8_t flags = 0,
             std::string encryption = {}, rtl::Owned<TkrBaseFile> file = nullptr)
      : bm_(bm) {
    File = file ? std::move(file) : TkrBaseFile::CreateForPath(path, true, &bm);
    File->FileName = os::ExpandFileName(path);
    File->Folder = os::ExtractFilePath(File->FileName);
    File->BufferManager = &bm;
    File->Flags = flags;
    File->EncryptionEngineName = encryption;
    File->Open(2, 0, false, create);
    if (create) {
      auto t = NewTransaction(bm);
      File->SetHeaderFormatSignature(t.get(), nullptr, kCacheTestSignature);
      bm.Commit(t.get(), nullptr, false);
    } else {
      TkrBlockGuard header;
      header.Data = bm.AccessHeaderBlock(*File, nullptr, nullptr, false, header.Releaser);
    }
  }
  ~TTestTable() {
    if (File) {
      bm_.ReleaseFileBlocks(*File);
      if (File->IsOpen()) File->Close();
    }
  }

  // Appends a block with the value for the transaction (the header counts it).
  uint32_t Append(TkrBaseTransaction* t, uint32_t value) {
    TkrBlockGuard header;
    header.Data = bm_.AccessBlockEx(*File, t, 0, true, header.Releaser);
    const uint32_t n = GetDWord(header.Data + 32);
    PutDWord(header.Data + 32, n + 1);
    File->TransactionBlockCount = n + 1;
    TkrBlockGuard block;
    block.Data = bm_.AccessBlock(*File, t, n, block.Releaser);
    PutDWord(block.Data + 4, n);
    PutDWord(block.Data + kValueOffset, value);
    return n;
  }
  void Set(TkrBaseTransaction* t, uint32_t n, uint32_t value) {
    TkrBlockGuard block;
    block.Data = bm_.AccessBlockEx(*File, t, n, true, block.Releaser);
    PutDWord(block.Data + kValueOffset, value);
  }
  uint32_t Get(TkrBaseTransaction* t, uint32_t n) {
    TkrBlockGuard block;
    block.Data = bm_.AccessBlockEx(*File, t, n, false, block.Releaser);
    return GetDWord(block.Data + kValueOffset);
  }
  uint32_t BlocksInUse(TkrBaseTransaction* t) {
    TkrBlockGuard header;
    header.Data = bm_.AccessBlockEx(*File, t, 0, false, header.Releaser);
    return GetDWord(header.Data + 32);
  }

  rtl::Owned<TkrBaseFile> File;

 private:
  TkrBufferManager& bm_;
};

// Reads the value of block n straight from a file of 4096-byte blocks (xor 0x5A when
// encrypted).
inline uint32_t ValueOnDisk(const std::string& path, uint32_t n, bool encrypted = false) {
  auto f = TkrBaseFile::CreateForPath(path, false, nullptr);
  f->Open(0, 1, false, false);
  uint8_t bytes[4];
  f->ReadExactAt(4, bytes, uint64_t{n} * 4096 + kValueOffset);
  f->Close();
  if (encrypted)
    for (uint8_t& b : bytes) b ^= 0x5A;
  return GetDWord(bytes);
}

// Journals in the folder for the transaction manager of a test.
class TTestTransactionMgr : public TkrBaseTransactionMgr {
  RTL_CLASS(TTestTransactionMgr, TkrBaseTransactionMgr)
 public:
  TTestTransactionMgr(TkrBufferManager* bm, std::string folder)
      : TkrBaseTransactionMgr(bm), folder_(std::move(folder)) {}
  rtl::Owned<TkrBaseJournalEngine> CreateJournal(uint64_t transactionNumber) override {
    const TkrJournalEngineClass cls = gkrJournalEngineClass.load();
    if (!cls) return nullptr;
    return cls->Create(krJournalFileName(folder_, transactionNumber));
  }

 private:
  std::string folder_;
};

}  // namespace krtest
