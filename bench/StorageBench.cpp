// The block cache's hot paths: a read access to a cached block, a change inside a
// transaction, and small commits of an in-memory table and of a journaled table on disk.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "engine/storage/krseJournalEngine.h"
#include "engine/storage/krsrBufferManager.h"
#include "platform/os/Files.h"
#include "platform/os/Paths.h"

namespace {

using namespace kr;

constexpr TkrHeaderSignature kBenchSignature = krHeaderSignature("BNC!");

void PutDWord(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

uint32_t GetDWord(const uint8_t* p) {
  return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24;
}

// Block size code at 16, blocks in use at 32, version at 36.
class TBenchHeaderFactory : public TkrBaseFileHeaderAccessFactory {
  RTL_CLASS_META(TBenchHeaderFactory, TkrBaseFileHeaderAccessFactory,
                 TkrFileHeaderAccessFactoryClassInfo)
 public:
  TBenchHeaderFactory(TkrHeaderSignature signature, TkrBaseFile& file, uint8_t* header)
      : TkrBaseFileHeaderAccessFactory(signature, file, header) {
    if (signature != 0) {
      std::memset(header, 0, file.BlockSize());
      PutDWord(header, kBenchSignature);
      header[16] = file.BlockSizeCode;
      PutDWord(header + 32, 1);
      PutDWord(header + 36, static_cast<uint32_t>(krEngineVersion));
    } else {
      file.BlockSizeCode = header[16];
      file.EngineVersion = static_cast<int32_t>(GetDWord(header + 36));
    }
    file.UsableBytes = file.BlockSize();
  }
};

class TBenchTransaction : public TkrBaseTransaction {
  RTL_CLASS(TBenchTransaction, TkrBaseTransaction)
 public:
  using TkrBaseTransaction::TkrBaseTransaction;
  void Commit() override { BufferManager->Commit(this, nullptr, false); }
  void Rollback() override { BufferManager->Rollback(this); }
};

// A table of count blocks (each holding its number), in memory or in a fresh folder.
class TBenchTable {
 public:
  TBenchTable(uint32_t count, bool inMemory) {
    std::string pattern = os::GetTempPath() + "krbench_XXXXXX";
    folder_ = ::mkdtemp(pattern.data()) ? pattern : std::string("/tmp");
    krRegisterHeaderAccessFactory(TBenchHeaderFactory::StaticClassInfo(), kBenchSignature);
    bm = rtl::MakeOwned<TkrBufferManager>(folder_);
    bm->SetMaxRAM(256);
    file = TkrBaseFile::CreateForPath(os::IncludeTrailingPathDelimiter(folder_) + "bench.dat", true,
                                      bm.get());
    if (inMemory) file->Flags = krFileFlagInMemory;
    file->Open(2, 0, false, true);
    auto t = rtl::MakeOwned<TBenchTransaction>(bm.get(), false, nullptr);
    file->SetHeaderFormatSignature(t.get(), nullptr, kBenchSignature);
    for (uint32_t n = 1; n <= count; ++n) {
      TkrBlockGuard block;
      block.Data = bm->AccessBlock(*file, t.get(), n, block.Releaser);
      PutDWord(block.Data + 4, n);
    }
    TkrBlockGuard header;
    header.Data = bm->AccessBlockEx(*file, t.get(), 0, true, header.Releaser);
    PutDWord(header.Data + 32, count + 1);
    header.Releaser.Release(header.Data);
    bm->Commit(t.get(), nullptr, false);
  }
  ~TBenchTable() {
    bm->ReleaseFileBlocks(*file);
    file->Close();
    file.reset();
    bm.reset();
    krUnregisterHeaderAccessFactory(TBenchHeaderFactory::StaticClassInfo());
    std::error_code ec;
    if (folder_ != "/tmp") std::filesystem::remove_all(folder_, ec);
  }

  rtl::Owned<TkrBufferManager> bm;
  rtl::Owned<TkrBaseFile> file;
  std::string Folder() const { return os::IncludeTrailingPathDelimiter(folder_); }

 private:
  std::string folder_;
};

void BM_BlockReadAccess(benchmark::State& state) {
  const uint32_t count = static_cast<uint32_t>(state.range(0));
  TBenchTable table(count, false);
  uint32_t n = 0;
  uint64_t sum = 0;
  for (auto _ : state) {
    n = n % count + 1;
    TkrBlockReleaser releaser;
    uint8_t* data = table.bm->AccessBlockEx(*table.file, nullptr, n, false, releaser);
    sum += data[4];
    releaser.Release(data);
  }
  benchmark::DoNotOptimize(sum);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BlockReadAccess)->Arg(16)->Arg(4096);

void BM_BlockWriteAccessInTransaction(benchmark::State& state) {
  constexpr uint32_t kCount = 256;
  TBenchTable table(kCount, true);
  auto t = rtl::MakeOwned<TBenchTransaction>(table.bm.get(), false, nullptr);
  uint32_t n = 0;
  for (auto _ : state) {
    n = n % kCount + 1;
    TkrBlockReleaser releaser;
    uint8_t* data = table.bm->AccessBlockEx(*table.file, t.get(), n, true, releaser);
    data[20] = static_cast<uint8_t>(n);
    releaser.Release(data);
  }
  table.bm->Rollback(t.get());
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BlockWriteAccessInTransaction);

void BM_CommitInMemory(benchmark::State& state) {
  const uint32_t blocks = static_cast<uint32_t>(state.range(0));
  TBenchTable table(blocks, true);
  for (auto _ : state) {
    auto t = rtl::MakeOwned<TBenchTransaction>(table.bm.get(), false, nullptr);
    for (uint32_t n = 1; n <= blocks; ++n) {
      TkrBlockReleaser releaser;
      uint8_t* data = table.bm->AccessBlockEx(*table.file, t.get(), n, true, releaser);
      data[20] ^= 1;
      releaser.Release(data);
    }
    table.bm->Commit(t.get(), nullptr, false);
  }
  state.SetItemsProcessed(state.iterations() * blocks);
}
BENCHMARK(BM_CommitInMemory)->Arg(1)->Arg(16);

// Durable: journal written and synced, blocks written and synced, journal deleted.
void BM_CommitJournaledOnDisk(benchmark::State& state) {
  const uint32_t blocks = static_cast<uint32_t>(state.range(0));
  TBenchTable table(blocks, false);
  const TkrJournalEngineClass journalClass = gkrJournalEngineClass.load();
  for (auto _ : state) {
    auto t = rtl::MakeOwned<TBenchTransaction>(table.bm.get(), false, nullptr);
    t->Journal = journalClass->Create(krJournalFileName(table.Folder(), t->TransactionNumber));
    for (uint32_t n = 1; n <= blocks; ++n) {
      TkrBlockReleaser releaser;
      uint8_t* data = table.bm->AccessBlockEx(*table.file, t.get(), n, true, releaser);
      data[20] ^= 1;
      releaser.Release(data);
    }
    table.bm->Commit(t.get(), nullptr, false);
  }
  state.SetItemsProcessed(state.iterations() * blocks);
}
BENCHMARK(BM_CommitJournaledOnDisk)->Arg(1)->Arg(16)->Iterations(50);

}  // namespace
