// Fuzzes the recovery of a journal: each input is the journal file of a folder that holds
// a table file, a text file and nothing else; a second folder holds a table of the same
// name. Recovery must end in an engine error that leaves everything as it was, or apply
// what the journal says to the folder's own table within the bounds the journal allows;
// anything else (a crash, another exception, a write elsewhere) is a finding.
//
// Environment: KR_JOURNAL_SEEDS=<folder> writes valid journals there as a seed corpus.
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/foundation/krllExceptions.h"
#include "engine/foundation/krllUtils.h"
#include "engine/storage/krsdJournalLayout.h"
#include "engine/storage/krseHeaderAccess.h"
#include "engine/storage/krseJournalEngine.h"
#include "engine/storage/krseTemporaryStorageChunked.h"
#include "engine/storage/krsrBufferManager.h"
#include "engine/storage/krsrFileImplWin32.h"
#include "platform/os/CodePages.h"
#include "platform/os/Paths.h"
#include "tests/platform/os/PowerLossFiles.h"

namespace {

using namespace kr;
using ostest::TFolderImage;
using ostest::TPowerLossFiles;

constexpr uint32_t kBlockSize = 4096;
constexpr const char* kJournal = "1.k$2";

class TFuzzTransaction : public TkrBaseTransaction {
  RTL_CLASS(TFuzzTransaction, TkrBaseTransaction)
 public:
  using TkrBaseTransaction::TkrBaseTransaction;
  void Commit() override { BufferManager->Commit(this, nullptr, false); }
  void Rollback() override { BufferManager->Rollback(this); }
};

struct TState {
  std::string folder;     // with a trailing separator
  std::string elsewhere;  // likewise
  TFolderImage original;  // the table and the text file
};
TState* gState = nullptr;

void Fail(const char* what) {
  std::fprintf(stderr, "journal fuzz: %s\n", what);
  __builtin_trap();
}

std::string NewFolder() {
  std::string pattern = std::filesystem::temp_directory_path().string() + "/krjfuzz_XXXXXX";
  if (!::mkdtemp(pattern.data())) Fail("mkdtemp");
  return os::IncludeTrailingPathDelimiter(pattern);
}

void Allocate(TkrBaseFile& file, TkrBaseTransaction* t, uint32_t value) {
  TkrBlockAccess access(&file, 0, "T", nullptr);
  rtl::Owned<TkrBaseFileHeaderAccess> header(access.HeaderAccess(t, true));
  TkrBlockReleaser releaser;
  uint8_t* block = header->AllocateBlock(t, 1, releaser);
  std::memset(block + 16, static_cast<int>(value), kBlockSize - 16);
  releaser.Release(block);
}

// A table t.dat of the "KR!2" format with four data blocks; with seeds, the journals of
// a commit that changes blocks 1 and 3 and appends a block, of every kind.
void MakeFolder(TState& s, const char* seeds) {
  TkrBufferManager bm(s.folder);
  rtl::Owned<TkrBaseFile> file = TkrBaseFile::CreateForPath(s.folder + "t.dat", true, &bm);
  file->StreamEngineName = "je3aSpwneng";
  file->Open(2, 0, false, true);
  {
    auto t = rtl::MakeOwned<TFuzzTransaction>(&bm, false, nullptr);
    file->SetHeaderFormatSignature(t.get(), nullptr, krHeaderSignature2x);
    t->Commit();
  }
  {
    auto t = rtl::MakeOwned<TFuzzTransaction>(&bm, false, nullptr);
    for (uint32_t i = 1; i <= 4; ++i) Allocate(*file, t.get(), i);
    t->Commit();
  }
  if (seeds) {
    const TkrJournalEngineClass classes[] = {Tkr1xJournalEngine::StaticClassInfo(),
                                             Tkr1xCommitJournalEngine::StaticClassInfo(),
                                             Tkr1xRollbackJournalEngine::StaticClassInfo()};
    int n = 0;
    for (TkrJournalEngineClass cls : classes) {
      auto t = rtl::MakeOwned<TFuzzTransaction>(&bm, false, nullptr);
      for (uint32_t b : {1u, 3u}) {
        TkrBlockReleaser releaser;
        uint8_t* block = bm.AccessBlockEx(*file, t.get(), b, true, releaser);
        std::memset(block + 16, 0x50 + static_cast<int>(b), kBlockSize - 16);
        releaser.Release(block);
      }
      Allocate(*file, t.get(), 0x77);
      const std::string name = s.folder + kJournal;
      rtl::Owned<TkrBaseJournalEngine> journal = cls->Create(name);
      {
        TkrPadlockGuard guard(bm.Padlock);
        journal->BeginJournal();
        for (TkrReadOnlyBlock* b = t->FirstBlock; b; b = b->TransactionNext)
          journal->JournalBlock(t.get(), b);
        journal->EndJournal();
        journal->Abandon();
      }
      bm.Rollback(t.get());
      const std::string seed = std::string(seeds) + "/journal" + std::to_string(++n);
      std::filesystem::copy_file(name, seed, std::filesystem::copy_options::overwrite_existing);
      std::filesystem::remove(name);
    }
  }
  bm.ReleaseFileBlocks(*file);
  file->Close();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  os::CodePages_Initialize();
  krllExceptions_Initialize();
  krllUtils_Initialize();
  krseTemporaryStorageChunked_Initialize();
  krsrFileImplWin32_Initialize();
  krsrBufferManager_Initialize();
  krseJournalEngine_Initialize();
  krseHeaderAccess_Initialize();
  gState = new TState;
  gState->folder = NewFolder();
  gState->elsewhere = NewFolder();
  std::atexit([] {
    std::error_code ec;
    std::filesystem::remove_all(gState->folder, ec);
    std::filesystem::remove_all(gState->elsewhere, ec);
  });
  MakeFolder(*gState, std::getenv("KR_JOURNAL_SEEDS"));
  gState->original = TPowerLossFiles::ReadFolder(gState->folder);
  gState->original["notes.txt"] = {'n', 'o', 't', 'e', 's'};
  TPowerLossFiles::WriteFolder(gState->elsewhere, gState->original);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  TState& s = *gState;
  TFolderImage image = s.original;
  image[kJournal] = std::vector<uint8_t>(data, data + size);
  TPowerLossFiles::WriteFolder(s.folder, image);
  // The direction of a journal of both images follows the first byte beyond the header.
  const TkrJournalEngineClass cls = size > 12 && (data[12] & 1)
                                        ? Tkr1xCommitJournalEngine::StaticClassInfo()
                                        : Tkr1xRollbackJournalEngine::StaticClassInfo();
  bool failed = false;
  {
    TPowerLossFiles unsynced(s.folder);  // no syncs: they protect nothing here
    try {
      cls->RecoverJournals(s.folder, nullptr);
    } catch (const EkrBaseException&) {
      failed = true;
    }
  }
  const TFolderImage after = TPowerLossFiles::ReadFolder(s.folder);
  if (TPowerLossFiles::ReadFolder(s.elsewhere) != s.original) Fail("a file elsewhere changed");
  if (failed) {
    if (after != image) Fail("a failed recovery changed the folder");
    return 0;
  }
  if (after.size() != 2 || after.at("notes.txt") != s.original.at("notes.txt"))
    Fail("a recovery left a journal or wrote another file");
  // Every block of the table is as it was or one of the journal's images.
  const std::vector<uint8_t>& table = after.at("t.dat");
  const std::vector<uint8_t>& old = s.original.at("t.dat");
  const size_t images = size / (krjbSize + kBlockSize);
  if (table.size() % kBlockSize != 0 || table.size() > old.size() + images * kBlockSize)
    Fail("the table grew beyond the journal's images");
  for (size_t at = 0; at < table.size(); at += kBlockSize) {
    const uint8_t* block = table.data() + at;
    bool known =
        at + kBlockSize <= old.size() && std::memcmp(block, old.data() + at, kBlockSize) == 0;
    for (size_t j = krjhSize + krjbSize; !known && j + kBlockSize <= size;
         j += krjbSize + kBlockSize)
      known = std::memcmp(block, data + j, kBlockSize) == 0;
    if (!known) Fail("a table block is neither old nor an image of the journal");
  }
  return 0;
}
