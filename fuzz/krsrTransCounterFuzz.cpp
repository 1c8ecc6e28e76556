// Fuzzes the transaction counter file of a database folder: each input is the file
// "krTrans.cfg" of a folder holding one table, followed by (when the input is longer
// than the file) 8 bytes for the transaction number in the table's header and a byte
// whose low bit makes the table newer than the counter file. Opening the folder must
// either be refused with 9992 (a number that could not grow) and leave the files as they
// were, or go on above every number: a commit then writes a header number above the
// table's and the counter's, and the counter file ends above that.
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/dictionary/krsrAbstractCursor.h"
#include "engine/dictionary/krsrAbstractSession.h"
#include "engine/foundation/krllExceptions.h"
#include "engine/server/krsdTransCounterLayout.h"
#include "engine/server/krsrServerEngine.h"
#include "engine/server/krsrServerTransaction.h"
#include "engine/server/serverUnits.h"
#include "engine/storage/krsdHeaderLayout.h"
#include "platform/os/Paths.h"
#include "platform/rtl/ByteCoding.h"
#include "platform/rtl/Units.h"
#include "tests/platform/os/PowerLossFiles.h"

namespace {

using namespace kr;
using ostest::TFolderImage;
using ostest::TPowerLossFiles;

struct TState {
  std::string folder;  // with a trailing separator
  std::string temp;
  TFolderImage original;  // the table's files
};
TState* gState = nullptr;

void Fail(const char* what) {
  std::fprintf(stderr, "transaction counter fuzz: %s\n", what);
  __builtin_trap();
}

std::string NewFolder() {
  std::string pattern = std::filesystem::temp_directory_path().string() + "/krtcfuzz_XXXXXX";
  if (!::mkdtemp(pattern.data())) Fail("mkdtemp");
  return os::IncludeTrailingPathDelimiter(pattern);
}

// A client on the folder: engine, session, database; the code of the first step that
// failed.
struct TClient {
  rtl::Owned<TkrServerEngine> engine = rtl::MakeOwned<TkrServerEngine>(nullptr);
  TkrAbstractSession* session = nullptr;
  TkrAbstractDatabase* db = nullptr;
  int32_t code = 0;

  explicit TClient(const std::string& folder) {
    engine->SetTempStorePath(gState ? gState->temp : os::GetTempPath());
    engine->SetMaxRAM(16);
    engine->SetTempStoreSize(0);
    engine->SetActive(true);
    code = engine->SessionOpen(session, "user", "", "fuzz", 0);
    if (code == 0) code = session->DatabaseOpen(db, "Path", folder, nullptr, 2, 1, 0);
  }
  ~TClient() { engine->SetActive(false); }
};

uint64_t HeaderNumber(const TFolderImage& image) {
  const std::vector<uint8_t>& table = image.at("T.kr1");
  return rtl::GetU64(table.data() + krbhTransactionNumber);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  rtl::InitializeUnits(ServerUnits());
  gState = new TState;
  gState->folder = NewFolder();
  gState->temp = NewFolder();
  std::atexit([] {
    std::error_code ec;
    std::filesystem::remove_all(gState->folder, ec);
    std::filesystem::remove_all(gState->temp, ec);
  });
  {
    TClient client(gState->folder);
    rtl::Owned<TkrServerDataDict> dictionary = rtl::MakeOwned<TkrServerDataDict>();
    dictionary->FieldsDescriptor()->AddField("Data", "", krtInt32, 0, 0, false);
    dictionary->AddRecordDescriptor();
    if (client.code != 0 || client.db->TableCreate(false, "T", "", dictionary.get(), 0, false) != 0)
      Fail("setting up the folder");
  }
  gState->original = TPowerLossFiles::ReadFolder(gState->folder);
  gState->original.erase(krTransCounterFileName);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  TState& s = *gState;
  TFolderImage image = s.original;
  const size_t counterSize = size > krtcSize + 9 ? krtcSize : size;
  image[krTransCounterFileName] = std::vector<uint8_t>(data, data + counterSize);
  bool tableNewer = false;
  if (size > krtcSize + 9) {
    std::copy(data + krtcSize, data + krtcSize + 8, image["T.kr1"].begin() + krbhTransactionNumber);
    tableNewer = data[krtcSize + 8] & 1;
  }
  TPowerLossFiles::WriteFolder(s.folder, image);
  const auto now = std::filesystem::file_time_type::clock::now();
  std::filesystem::last_write_time(s.folder + krTransCounterFileName,
                                   tableNewer ? now - std::chrono::hours(3) : now);
  std::filesystem::last_write_time(s.folder + "T.kr1", now);
  const uint64_t header = HeaderNumber(image);
  const uint64_t stored = counterSize == krtcSize ? rtl::GetU64(data) : 0;
  const bool trusted = counterSize == krtcSize && !tableNewer;
  TPowerLossFiles unsynced(s.folder);  // no syncs: they protect nothing here
  uint64_t committed = 0;
  {
    TClient client(s.folder);
    if (client.code != 0) {
      if (client.code != krErrCannotOpenFile) Fail("another code than a refused counter");
      // Refused only for a number that could not grow.
      if (trusted ? stored <= TkrServerTransactionMgr::MaxCounter
                  : header < TkrServerTransactionMgr::MaxCounter)
        Fail("a counter that could grow was refused");
      if (TPowerLossFiles::ReadFolder(s.folder) != image) Fail("a refused folder changed");
      return 0;
    }
    TkrAbstractCursor* cursor = nullptr;
    if (client.db->TableOpen(cursor, "T", "", 2, 1, 0, false) != 0) Fail("the table");
    if (client.db->TransactionStart(false, false) != 0 || client.db->TransactionCommit() != 0)
      Fail("an empty commit");
    rtl::TMemoryStream stream;
    stream.WriteBuffer("x", 1);
    stream.SetPosition(0);
    if (client.db->TransactionStart(false, false) != 0 || cursor->StreamWrite("S", stream) != 0 ||
        client.db->TransactionCommit() != 0)
      Fail("a commit");
    committed = HeaderNumber(TPowerLossFiles::ReadFolder(s.folder));
    // The numbers went on above the counter when it was trusted, else above the table's.
    if (committed <= (trusted ? stored : header))
      Fail("a commit took a number not above the one it had to pass");
  }
  const TFolderImage after = TPowerLossFiles::ReadFolder(s.folder);
  const std::vector<uint8_t>& counter = after.at(krTransCounterFileName);
  if (counter.size() != krtcSize || rtl::GetU64(counter.data()) <= committed)
    Fail("the counter file is not above the last commit");
  return 0;
}
