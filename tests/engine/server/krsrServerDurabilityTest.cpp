// What a commit through the engine's public interface promises: it is there after the
// engine stopped and started again, and after the process was killed at any moment; a
// transaction that did not commit never is.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>
#include <string>

#include "engine/server/krsdTransCounterLayout.h"
#include "engine/server/krsrServerEngine.h"
#include "engine/server/krsrServerSession.h"
#include "platform/rtl/ByteCoding.h"
#include "tests/engine/server/ServerTestSupport.h"
#include "tests/engine/server/krsrServerTestFixtures.h"
#include "tests/platform/os/PowerLossFiles.h"

namespace {

using namespace kr;
using namespace krtest;

// A stream of the cursor's table ("" when it has none).
std::string ReadStream(TkrAbstractCursor* cursor, const char* name) {
  rtl::TMemoryStream stream;
  if (cursor->StreamRead(name, stream) != 0) return "";
  return std::string(static_cast<const char*>(stream.Memory()), static_cast<size_t>(stream.Size()));
}

int32_t WriteStream(TkrAbstractCursor* cursor, const char* name, const std::string& text) {
  rtl::TMemoryStream stream;
  stream.WriteBuffer(text.data(), static_cast<int64_t>(text.size()));
  stream.SetPosition(0);
  return cursor->StreamWrite(name, stream);
}

// An engine, a session, a database on the folder and a cursor on its table "T", as a
// client program holds them.
struct TClient {
  TClient(const std::string& folder, const std::string& temp)
      : engine(rtl::MakeOwned<TkrServerEngine>(nullptr)) {
    engine->SetTempStorePath(temp);
    engine->SetMaxRAM(16);
    engine->SetTempStoreSize(0);
    engine->SetActive(true);
    ok = engine->SessionOpen(session, "user", "", "client", 0) == 0 &&
         session->DatabaseOpen(db, "Path", folder, nullptr, 2, 1, 0) == 0;
    bool exists = false;
    if (ok && db->TableExists("T", "", exists, false) == 0 && !exists)
      ok = db->TableCreate(false, "T", "", NewDictionary().get(), 0, false) == 0;
    ok = ok && db->TableOpen(cursor, "T", "", 2, 1, 0, false) == 0;
  }

  rtl::Owned<TkrServerEngine> engine;
  TkrAbstractSession* session = nullptr;
  TkrAbstractDatabase* db = nullptr;
  TkrAbstractCursor* cursor = nullptr;
  bool ok = false;
};

class ServerDurabilityTest : public ::testing::Test {
 protected:
  void SetUp() override { krTimeoutStart(0, true); }

  // The number in the folder's counter file; 0 when it has none.
  uint64_t Counter() {
    const ostest::TFolderImage image = ostest::TPowerLossFiles::ReadFolder(data.Path());
    const auto it = image.find(krTransCounterFileName);
    if (it == image.end() || it->second.size() != krtcSize) return 0;
    return rtl::GetU64(it->second.data() + krtcNumber);
  }

  TTempFolder data;
  TTempFolder temp;
};

TEST_F(ServerDurabilityTest, ACommitSurvivesStoppingAndStartingTheEngine) {
  uint64_t issued = 0;
  {
    TClient client(data.Path(), temp.Path());
    ASSERT_TRUE(client.ok);
    ASSERT_EQ(client.db->TransactionStart(false, false), 0);
    ASSERT_EQ(WriteStream(client.cursor, "S", "kept"), 0);
    ASSERT_EQ(client.db->TransactionCommit(), 0);
    ASSERT_EQ(client.db->TransactionStart(false, false), 0);
    ASSERT_EQ(WriteStream(client.cursor, "S", "never committed"), 0);
    issued = client.engine->BufferManager()->LastTransactionNumber();
    // Stopping frees the session, which rolls its transaction back.
    client.engine->SetActive(false);
    EXPECT_EQ(client.engine->BufferManager(), nullptr);
    EXPECT_GT(Counter(), issued);
    client.engine->SetActive(true);
    TkrAbstractSession* session = nullptr;
    ASSERT_EQ(client.engine->SessionOpen(session, "user", "", "client", 0), 0);
    TkrAbstractDatabase* db = nullptr;
    ASSERT_EQ(session->DatabaseOpen(db, "Path", data.Path(), nullptr, 2, 1, 0), 0);
    TkrAbstractCursor* cursor = nullptr;
    ASSERT_EQ(db->TableOpen(cursor, "T", "", 2, 1, 0, false), 0);
    EXPECT_EQ(ReadStream(cursor, "S"), "kept");
    // The numbers go on above every one issued before.
    EXPECT_GT(client.engine->BufferManager()->LastTransactionNumber(), issued);
  }
  // A new engine in the same process (the objects of the first are gone).
  TClient again(data.Path(), temp.Path());
  ASSERT_TRUE(again.ok);
  EXPECT_EQ(ReadStream(again.cursor, "S"), "kept");
  EXPECT_GT(again.engine->BufferManager()->LastTransactionNumber(), issued);
}

// A child process commits numbered transactions (two streams, one value) and reports each
// commit that returned; between them it writes a value it rolls back. It is killed at a
// random moment, or right after a commit returned. Reopened by a new engine, the table
// holds the last reported value or the one after it, in both streams, and never the
// rolled-back value.
TEST_F(ServerDurabilityTest, AProcessKilledAtAnyMomentKeepsEveryCommitAndNoOtherThreadTest) {
  uint32_t reported = 0;
  std::mt19937 random(11);
  int killedAfterCommit = 0;
  for (int round = 0; round < 24; ++round) {
    SCOPED_TRACE(round);
    const bool afterCommit = round % 3 == 2;
    int report[2];
    ASSERT_EQ(::pipe(report), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(report[0]);
      // A killed process loses nothing the system already has: syncing is left out.
      ostest::TPowerLossFiles unsynced(data.Path());
      TClient client(data.Path(), temp.Path());
      if (!client.ok) ::_exit(2);
      auto send = [&](uint32_t value) {
        if (::write(report[1], &value, sizeof value) != sizeof value) ::_exit(2);
      };
      send(0);
      for (uint32_t n = reported + 1;; ++n) {
        const std::string value = std::to_string(n);
        if (client.db->TransactionStart(false, false) != 0 ||
            WriteStream(client.cursor, "S", value) != 0 ||
            WriteStream(client.cursor, "U", value) != 0 || client.db->TransactionCommit() != 0)
          ::_exit(3);
        send(n);
        if (afterCommit && n == reported + 3) {
          send(UINT32_MAX);
          for (;;) ::pause();
        }
        if (client.db->TransactionStart(false, false) != 0 ||
            WriteStream(client.cursor, "S", "rolled back") != 0 ||
            client.db->TransactionRollback() != 0)
          ::_exit(4);
      }
    }
    ::close(report[1]);
    uint32_t value = 1;
    ASSERT_EQ(::read(report[0], &value, sizeof value), static_cast<ssize_t>(sizeof value));
    ASSERT_EQ(value, 0u);
    if (afterCommit) {
      while (::read(report[0], &value, sizeof value) == sizeof value && value != UINT32_MAX)
        reported = value;
      ++killedAfterCommit;
    } else {
      // Some commits first, then a moment anywhere in the next ones.
      for (uint32_t wait = random() % 4; wait > 0; --wait)
        if (::read(report[0], &value, sizeof value) == sizeof value) reported = value;
      ::usleep(random() % 15000);
    }
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "child ended " << status;
    while (::read(report[0], &value, sizeof value) == sizeof value)
      if (value != UINT32_MAX) reported = value;
    ::close(report[0]);

    TClient reopened(data.Path(), temp.Path());
    ASSERT_TRUE(reopened.ok);
    const std::string s = ReadStream(reopened.cursor, "S");
    const std::string u = ReadStream(reopened.cursor, "U");
    EXPECT_EQ(s, u) << "one commit wrote both";
    ASSERT_EQ(s.find_first_not_of("0123456789"), std::string::npos) << s;
    const uint32_t found = s.empty() ? 0 : static_cast<uint32_t>(std::stoul(s));
    EXPECT_TRUE(found == reported || (!afterCommit && found == reported + 1))
        << s << " after " << reported << " was reported";
    reported = found;
  }
  // Every round killed after its commits added three; the others add what the machine's
  // speed allows.
  EXPECT_GT(killedAfterCommit, 0);
  EXPECT_GE(reported, 3u * static_cast<uint32_t>(killedAfterCommit));
}

}  // namespace
