// Fuzzes link and file BLOBs as tables hold them: each input makes BLOBs of two tables of
// one database (links stored as a damaged table may hold them, past the cursor's check,
// links made through the cursor, file BLOBs with names from the input, plain BLOBs) and
// then reads every one of them whole and asks its length. Every answer must be 0 or an
// engine code; a file BLOB reads only files of the tables' folder (a file outside holds a
// marker no read may return); a read never waits (a pipe and a link to a device lie in
// the folder: run with -timeout). Each input works in one transaction, rolled back at its
// end. Anything else (a crash, an exhausted stack, a hang, an exception) is a finding.
//
// Input: operations, each a byte (its low two bits the kind, bit 2 the table, bit 3 the
// table the link names, the rest the name's spelling), then for a link one byte of target
// (0: the number the next BLOB gets, so a link names itself; else the number of an earlier
// BLOB of the input, or a number that is none), for a file BLOB a length byte and the
// name, for a plain BLOB a length byte and its bytes.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "engine/dictionary/krsdFieldsDescriptor.h"
#include "engine/foundation/krllExceptions.h"
#include "engine/server/krsrServerCursor.h"
#include "engine/server/krsrServerDatabase.h"
#include "engine/server/krsrServerEngine.h"
#include "engine/server/krsrServerSession.h"
#include "engine/server/serverUnits.h"
#include "engine/storage/krsrDataDictionary.h"
#include "engine/storage/krsrTimeoutHandling.h"
#include "platform/rtl/Units.h"

namespace {

using namespace kr;

constexpr int32_t kData = 1;
constexpr char kMarker[] = "OUTSIDE-THE-FOLDER";

struct TState {
  std::string root;
  rtl::Owned<TkrServerEngine> engine;
  TkrAbstractDatabase* db = nullptr;
  TkrServerTableCursor* tables[2] = {nullptr, nullptr};
};
TState* gState = nullptr;

void Fail(const char* what, int32_t code = 0) {
  std::fprintf(stderr, "BLOB reference fuzz: %s (%d)\n", what, code);
  __builtin_trap();
}

void Check(int32_t code, const char* what) {
  if (code != 0) Fail(what, code);
}

void Write(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary);
  out << content;
}

// An answer of a read: 0, or an engine code with its text.
void CheckAnswer(int32_t code) {
  if (code < 0) Fail("a negative answer", code);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  rtl::InitializeUnits(ServerUnits());
  gState = new TState;
  char pattern[] = "/tmp/kr_blobref_XXXXXX";
  if (!::mkdtemp(pattern)) Fail("mkdtemp");
  gState->root = pattern;
  const std::string data = gState->root + "/data/";
  std::filesystem::create_directories(data + "sub");
  std::filesystem::create_directories(gState->root + "/temp");
  Write(data + "plain.bin", "plain contents");
  Write(data + "sub/inner.bin", "inner contents");
  Write(gState->root + "/secret.bin", kMarker);
  ::mkfifo((data + "pipe").c_str(), 0600);
  std::filesystem::create_symlink("/dev/zero", data + "zero");

  gState->engine = rtl::MakeOwned<TkrServerEngine>(nullptr);
  gState->engine->SetTempStorePath(gState->root + "/temp/");
  gState->engine->SetMaxRAM(16);
  gState->engine->SetTempStoreSize(4);
  gState->engine->SetActive(true);
  krTimeoutStart(0, true);
  TkrAbstractSession* session = nullptr;
  Check(gState->engine->SessionOpen(session, "user", "", "client", 0), "session");
  Check(session->DatabaseOpen(gState->db, "Path", data, nullptr, 2, 1, 0), "database");
  const char* names[] = {"A", "B"};
  for (int i = 0; i < 2; ++i) {
    auto dictionary = rtl::MakeOwned<TkrServerDataDict>();
    dictionary->FieldsDescriptor()->AddField("ID", "", krtInt32, 0, 0, false);
    dictionary->FieldsDescriptor()->AddField("Data", "", krtBlob, 0, 0, false);
    dictionary->AddRecordDescriptor();
    dictionary->AddBlobDescriptor();
    Check(gState->db->TableCreate(false, names[i], "", dictionary.get(), 0, false), "create");
    TkrAbstractCursor* cursor = nullptr;
    Check(gState->db->TableOpen(cursor, names[i], "", 2, 1, 0, false), "open");
    gState->tables[i] = static_cast<TkrServerTableCursor*>(cursor);
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const char* const kNames[] = {"A", "B", "a", "b", "Nowhere", ""};
  struct TBlob {
    int table;
    int64_t nr;
    bool file;
  };
  std::vector<TBlob> made;
  size_t at = 0;
  auto next = [&]() -> uint8_t { return at < size ? data[at++] : 0; };
  try {
    Check(gState->db->TransactionStart(false, false), "start");
    for (int ops = 0; at < size && ops < 32; ++ops) {
      const uint8_t op = next();
      const int table = (op >> 2) & 1;
      TkrServerTableCursor* cursor = gState->tables[table];
      int64_t nr = 0;
      switch (op & 3) {
        case 0:    // a link as a damaged table holds it
        case 1: {  // a link made through the cursor
          const int named = (op >> 3) & 1;
          const std::string name = op & 0x40 ? kNames[2 + ((op >> 4) & 3)] : kNames[named];
          const uint8_t pick = next();
          int64_t target = 0;
          if (pick == 0) {
            // The number the next BLOB gets: made and deleted again.
            Check(cursor->BlobCreate(kData, target), "probe");
            Check(cursor->BlobDelete(kData, target), "probe delete");
          } else if (!made.empty() && pick < 0x80) {
            target = made[pick % made.size()].nr;
          } else {
            target = pick;
          }
          int32_t code;
          if ((op & 3) == 0) {
            TkrBlobNr link = 0;
            code = cursor->BlobHandler()->LinkBlobCreate(cursor->Transaction(), kData, name,
                                                         static_cast<TkrBlobNr>(target), link);
            nr = static_cast<int64_t>(link);
          } else {
            code = cursor->BlobLinkTo(kData, name, target, nr);
          }
          CheckAnswer(code);
          if (code != 0) nr = 0;
          break;
        }
        case 2: {  // a file BLOB
          const uint8_t length = next();
          std::string name;
          for (uint8_t i = 0; i < length && at < size; ++i) name += static_cast<char>(next());
          const int32_t code = cursor->FileBlobCreate(kData, name, nr);
          CheckAnswer(code);
          if (code != 0) nr = 0;
          break;
        }
        default: {  // a plain BLOB
          const uint8_t length = next();
          std::string bytes;
          for (uint8_t i = 0; i < length && at < size; ++i) bytes += static_cast<char>(next());
          Check(cursor->BlobCreate(kData, nr), "create");
          if (!bytes.empty())
            Check(
                cursor->BlobWrite(kData, 0, nr, static_cast<uint32_t>(bytes.size()), bytes.data()),
                "write");
          break;
        }
      }
      if (nr != 0) made.push_back({table, nr, (op & 3) == 2});
    }
    for (const TBlob& blob : made) {
      TkrServerTableCursor* cursor = gState->tables[blob.table];
      uint32_t length = 0;
      CheckAnswer(cursor->BlobGetLength(kData, length, blob.nr, false));
      rtl::TMemoryStream stream;
      const int32_t code = cursor->BlobRead(kData, 0, blob.nr, 1 << 16, stream, false);
      CheckAnswer(code);
      const std::string bytes(static_cast<const char*>(stream.Memory()),
                              static_cast<size_t>(stream.Size()));
      if (blob.file && bytes.find(kMarker) != std::string::npos)
        Fail("a file outside the folder was read");
    }
    Check(gState->db->TransactionRollback(), "rollback");
  } catch (...) {
    Fail("an exception");
  }
  return 0;
}
