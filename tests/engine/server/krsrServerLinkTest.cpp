// Transaction levels and the table links of transactions: grants, waits in first-in
// first-out order, upgrades, deadlocks and the explanation of a conflict.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "tests/engine/server/krsrServerTestFixtures.h"

namespace krtest {
namespace {

using TLink = TkrServerTransactionLevelTableLink;
using Clock = std::chrono::steady_clock;

std::string Tag(const char* name, const char* value) {
  return krAddExtraInfo(name, value);
}

class LinkTest : public ServerFolderFixture {
 protected:
  void SetUp() override {
    ServerFolderFixture::SetUp();
    folder = TkrServerFolder::FindOrCreate(engine, "#links");
    ASSERT_EQ(folder->CreateRootTable("T", "", 0, *NewDictionary(), krStorageFolderMemory, table),
              0);
    for (const char* user : {"ann", "bob", "cid"}) sessions.push_back(NewSession(engine, user));
  }
  void TearDown() override {
    for (TkrServerTransaction* t : open) t->Free();
    for (TkrAbstractSession* s : sessions) s->Free();
    ServerFolderFixture::TearDown();
  }
  // A transaction kept until the end of the test unless committed or rolled back (then
  // take it out of open with Ended).
  TkrServerTransaction* Begin(rtl::TObject* session, bool snapshot = false) {
    auto* t = rtl::Create<TkrServerTransaction>(engine->FolderBufferManager(), snapshot, session);
    open.push_back(t);
    return t;
  }
  void Ended(TkrServerTransaction* t) { std::erase(open, t); }
  void Commit(TkrServerTransaction* t) {
    const bool last = t->Current()->Prior == nullptr && t->Current()->NestDepth == 0;
    t->Commit();
    if (last) Ended(t);
  }
  void Rollback(TkrServerTransaction* t) {
    const bool last = t->Current()->Prior == nullptr && t->Current()->NestDepth == 0;
    t->Rollback();
    if (last) Ended(t);
  }
  int32_t Acquire(TkrServerTransaction* t, bool forWrite, TkrLockFailureReason* reason = nullptr,
                  bool noWait = false) {
    TLink* link = nullptr;
    return TLink::Acquire(t, table, forWrite, noWait, reason, link);
  }
  // Waits until the table has a waiting or pending link (at most 5 s).
  bool WaitUntilQueued(int waiting) {
    for (int i = 0; i < 5000; ++i) {
      {
        TkrPadlockGuard guard(table->LinkPadlock);
        int n = table->PendingUpgradeLink ? 1 : 0;
        for (TLink* l = table->FirstWaiting; l; l = l->TableNext) ++n;
        if (n >= waiting) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
  }

  TkrServerFolder* folder = nullptr;
  TkrServerRootTable* table = nullptr;
  std::vector<TkrAbstractSession*> sessions;
  std::vector<TkrServerTransaction*> open;
};

// Rolling back a start that was only counted on a flattened level spoils the level: the
// outer commit refuses with 15443. A real nested level rolls back on its own.
TEST_F(LinkTest, NestedRollbackThenCommit) {
  struct Case {
    const char* name;
    bool flatten;
    const char* steps;  // S start nested, C commit, R rollback (of the newest level)
    int32_t outerCommit;
  };
  const Case cases[] = {
      {"nested level rolled back", false, "SR", 0},
      {"nested level committed", false, "SC", 0},
      {"counted start rolled back", true, "SR", krErrCorruptTransaction},
      {"counted start committed", true, "SC", 0},
      {"inner of two counted starts rolled back", true, "SSR", krErrCorruptTransaction},
      {"nested level committed into a rolled back one", false, "SSCR", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TkrServerTransaction* t = Begin(sessions[0]);
    if (c.flatten) t->FlattenNesting();
    for (const char* step = c.steps; *step; ++step) {
      if (*step == 'S') t->StartLevel();
      if (*step == 'C') Commit(t);
      if (*step == 'R') Rollback(t);
    }
    EXPECT_EQ(t->Status(), c.outerCommit);
    int32_t code = 0;
    try {
      Commit(t);
    } catch (const EkrBaseException& e) {
      code = e.ErrorCode();
    }
    EXPECT_EQ(code, c.outerCommit);
    // A refused commit leaves the transaction to be rolled back, level by level.
    while (code != 0 && !open.empty()) Rollback(t);
    EXPECT_TRUE(open.empty());
  }
}

// A nested level's writes go with its rollback; a committed nested level's writes stay.
TEST_F(LinkTest, NestedLevelsKeepOrDropTheirWrites) {
  TkrServerTransaction* t = Begin(sessions[0]);
  ASSERT_EQ(Acquire(t, true), 0);
  WriteTestStream(*table, t, "outer");
  t->StartLevel();
  WriteTestStream(*table, t, "dropped");
  Rollback(t);
  EXPECT_EQ(ReadTestStream(*table, t), "outer");
  t->StartLevel();
  WriteTestStream(*table, t, "kept");
  Commit(t);
  Commit(t);
  EXPECT_EQ(ReadTestStream(*table, nullptr), "kept");
}

// A conflicting request waits for the rest of its deadline, not less, then answers 10249
// with the conflict explained.
TEST_F(LinkTest, LockWaitEndsAtTheDeadlineWith10249) {
  TkrServerTransaction* writer = Begin(sessions[0]);
  ASSERT_EQ(Acquire(writer, true), 0);
  TkrServerTransaction* reader = Begin(sessions[1]);
  TkrLockFailureReason reason;
  krTimeoutStart(300, true);
  const auto start = Clock::now();
  EXPECT_EQ(Acquire(reader, false, &reason), krErrLockTimeout);
  const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
  krTimeoutStart(0, true);
  EXPECT_GE(waited.count(), 290);
  EXPECT_LT(waited.count(), 3000);
  ASSERT_GE(reason.Count(), 4);
  EXPECT_EQ(reason[0],
            "The requested shared transaction lock for table \"T\" could not be granted due to a "
            "conflicting exclusive transaction lock." +
                Tag("LockError.Type", "transaction") + Tag("LockError.RequestExclusive", "0") +
                Tag("LockError.ConflictExclusive", "1") + Tag("LockError.ConflictMultiple", "0"));
  EXPECT_EQ(reason[1], "");
  EXPECT_EQ(reason[2], "The conflict occured with the following session:");
  EXPECT_NE(reason[3].find("Connected since: "), std::string::npos);
  EXPECT_NE(reason.Text().find("Username: ann"), std::string::npos);
  EXPECT_FALSE(reason.SameSession);
  // The link that waited is gone; the reader holds nothing.
  EXPECT_EQ(reader->FindLink(table), nullptr);
  // The report keeps 10249 and puts the explanation behind the code's text.
  const std::string lines = reason.Text();
  EXPECT_EQ(krLockErrorReport(krErrLockTimeout, reason), krErrLockTimeout);
  int32_t code;
  std::string message;
  krGetThreadError(code, message);
  EXPECT_EQ(message, std::string(krStandardTextPlaceholder) + "\r\r" + lines);
  EXPECT_EQ(reason.Count(), 0);
}

// A conflict with another transaction of the same session fails at once: waiting would
// wait for itself. The report makes it 10254.
TEST_F(LinkTest, ConflictWithinOneSessionFailsAtOnce) {
  struct Case {
    bool firstWrites;
    bool secondWrites;
  };
  for (const Case c : {Case{true, false}, Case{false, true}, Case{true, true}}) {
    SCOPED_TRACE(testing::Message() << c.firstWrites << c.secondWrites);
    TkrServerTransaction* first = Begin(sessions[0]);
    ASSERT_EQ(Acquire(first, c.firstWrites), 0);
    TkrServerTransaction* second = Begin(sessions[0]);
    TkrLockFailureReason reason;
    krTimeoutStart(5000, true);
    const auto start = Clock::now();
    EXPECT_EQ(Acquire(second, c.secondWrites, &reason), krErrLockTimeout);
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(1000));
    krTimeoutStart(0, true);
    EXPECT_TRUE(reason.SameSession);
    ASSERT_EQ(reason.Count(), 3);
    EXPECT_EQ(reason[2], Tag("LockError.SameSession", "1"));
    EXPECT_EQ(krLockErrorReport(krErrLockTimeout, reason), krErrConflictingLock);
    Rollback(second);
    Rollback(first);
  }
}

// The explanation names the lock kinds, an upgrade, several conflicting locks and an
// unknown session exactly.
TEST_F(LinkTest, ConflictTextsAndTags) {
  // Two readers of other sessions hold the table; a third session wants to write.
  TkrServerTransaction* a = Begin(sessions[0]);
  TkrServerTransaction* b = Begin(sessions[1]);
  ASSERT_EQ(Acquire(a, false), 0);
  ASSERT_EQ(Acquire(b, false), 0);
  TkrLockFailureReason reason;
  EXPECT_EQ(Acquire(Begin(sessions[2]), true, &reason, true), krErrLockTimeout);
  EXPECT_EQ(reason[0],
            "The requested exclusive transaction lock for table \"T\" could not be granted due to "
            "multiple conflicting shared locks." +
                Tag("LockError.Type", "transaction") + Tag("LockError.RequestExclusive", "1") +
                Tag("LockError.ConflictExclusive", "0") + Tag("LockError.ConflictMultiple", "1"));
  EXPECT_EQ(reason[2], "One of the conflicting Sessions is:");
  // One reader upgrades: its own shared link does not count as a neighbour.
  EXPECT_EQ(Acquire(a, true, &reason, true), krErrLockTimeout);
  EXPECT_EQ(reason[0],
            "The requested exclusive transaction lock upgrade for table \"T\" could not be granted "
            "due to a conflicting shared transaction lock." +
                Tag("LockError.Type", "transaction") + Tag("LockError.RequestExclusive", "1") +
                Tag("LockError.ConflictExclusive", "0") + Tag("LockError.ConflictMultiple", "0"));
  EXPECT_EQ(reason[2], "The conflict occured with the following session:");
  Rollback(a);
  Rollback(b);
  // Transactions of no session: the other session is unknown.
  TkrServerTransaction* anonymous = Begin(nullptr);
  ASSERT_EQ(Acquire(anonymous, true), 0);
  EXPECT_EQ(Acquire(Begin(nullptr), false, &reason, true), krErrLockTimeout);
  EXPECT_EQ(reason[2],
            "The conflict occured with an unknown session." + Tag("LockError.UnknownSession", "1"));
  Rollback(anonymous);
  // Without a conflicting link the request alone is named.
  TkrServerTransaction* t = Begin(sessions[0]);
  TkrPadlockGuard guard(table->LinkPadlock);
  auto* link = rtl::Create<TLink>(t->Current(), table, true, nullptr, nullptr);
  link->Reason = &reason;
  TLink::FillFailureReason(table, link, nullptr);
  EXPECT_EQ(link->Reason, nullptr);
  EXPECT_EQ(reason[0],
            "The requested exclusive transaction lock for table \"T\" could not be granted." +
                Tag("LockError.Type", "transaction") + Tag("LockError.RequestExclusive", "1"));
  EXPECT_EQ(reason[2],
            "The conflict occured with an unknown session." + Tag("LockError.UnknownSession", "1"));
}

// The codes of this layer's refusals carry their texts.
TEST_F(LinkTest, RefusalTexts) {
  const std::pair<int32_t, const char*> texts[] = {
      {krErrLockTimeout, "Lock time out."},
      {krErrDeadlockDetected, "A deadlock was detected. You need to rollback this transaction."},
      {krErrConflictingLock, "Conflicting lock in this session."},
      {krErrCorruptTransaction,
       "The transaction was corrupt due to an earlier failure. No commit took place. You need to "
       "rollback this transaction."},
      {krErrReadOnlyDatabase, "Database is read only."},
      {krErrTableIsOpen, "Table is open."},
      {krErrInvalidTableName, "Invalid table name."},
      {krErrTableExists, "Table already exists."},
      {krErrReadOnlyTable, "Table is read only."},
      {krErrCapabilityNotSupported, "Capability not supported."},
      {krErrObjectNotFound, "Could not find object."},
  };
  for (const auto& [code, text] : texts) EXPECT_EQ(krErrorCodeText(code), text) << code;
}

// A waiting link is granted only after every link ahead of it; a new shared request that
// conflicts with no granted link is granted at once even while a writer waits.
TEST_F(LinkTest, LockGrantsAreFirstInFirstOutThreadTest) {
  TkrServerTransaction* holder = Begin(sessions[0]);
  ASSERT_EQ(Acquire(holder, false), 0);
  std::vector<int> order;
  std::mutex orderLock;
  auto writer = [&](int id, TkrAbstractSession* session) {
    krTimeoutStart(20000, true);
    TkrServerTransaction* t =
        rtl::Create<TkrServerTransaction>(engine->FolderBufferManager(), false, session);
    TLink* link = nullptr;
    const int32_t code = TLink::Acquire(t, table, true, false, nullptr, link);
    {
      std::lock_guard<std::mutex> guard(orderLock);
      order.push_back(code == 0 ? id : -id);
    }
    WriteTestStream(*table, t, "writer " + std::to_string(id));
    t->Commit();
    return code;
  };
  auto first = std::async(std::launch::async, writer, 1, sessions[1]);
  ASSERT_TRUE(WaitUntilQueued(1));
  auto second = std::async(std::launch::async, writer, 2, sessions[2]);
  ASSERT_TRUE(WaitUntilQueued(2));
  // Readers are still let in beside the holder.
  TkrServerTransaction* reader = Begin(sessions[0]);
  EXPECT_EQ(Acquire(reader, false), 0);
  Commit(reader);
  EXPECT_TRUE(order.empty());
  Commit(holder);
  EXPECT_EQ(first.get(), 0);
  EXPECT_EQ(second.get(), 0);
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
  EXPECT_EQ(ReadTestStream(*table, nullptr), "writer 2");
}

// Two transactions that both read the table and then both want to write it: the second
// upgrade is refused with 10255 and its transaction aborted, so the first one goes on.
TEST_F(LinkTest, UpgradeDeadlockThreadTest) {
  TkrServerTransaction* first = Begin(sessions[0]);
  TkrServerTransaction* second = Begin(sessions[1]);
  ASSERT_EQ(Acquire(first, false), 0);
  ASSERT_EQ(Acquire(second, false), 0);
  auto upgrade = std::async(std::launch::async, [&] {
    krTimeoutStart(20000, true);
    TLink* link = nullptr;
    return TLink::Acquire(first, table, true, false, nullptr, link);
  });
  ASSERT_TRUE(WaitUntilQueued(1));
  TkrLockFailureReason reason;
  EXPECT_EQ(Acquire(second, true, &reason), krErrDeadlockDetected);
  EXPECT_EQ(upgrade.get(), 0);
  // The aborted transaction answers 10255 until it is rolled back.
  EXPECT_EQ(second->Status(), krErrDeadlockDetected);
  EXPECT_EQ(Acquire(second, false), krErrDeadlockDetected);
  EXPECT_EQ(second->FindLink(table), nullptr);
  Rollback(second);
  TLink* link = first->FindLink(table);
  ASSERT_NE(link, nullptr);
  EXPECT_TRUE(link->Exclusive);
  WriteTestStream(*table, first, "first");
  Commit(first);
  EXPECT_EQ(ReadTestStream(*table, nullptr), "first");
}

// An upgrade made in a nested level: its rollback hands the table back to the shared link
// below; its commit merges the two.
TEST_F(LinkTest, NestedUpgradeIsHandedBackOrMerged) {
  for (const bool commitNested : {false, true}) {
    SCOPED_TRACE(commitNested);
    TkrServerTransaction* t = Begin(sessions[0]);
    ASSERT_EQ(Acquire(t, false), 0);
    TLink* shared = t->FindLink(table);
    t->StartLevel();
    ASSERT_EQ(Acquire(t, true), 0);
    TLink* upgrade = t->FindLink(table);
    ASSERT_NE(upgrade, shared);
    EXPECT_EQ(upgrade->ConvertFrom, shared);
    if (commitNested) {
      Commit(t);
      EXPECT_EQ(t->FindLink(table), upgrade);
      EXPECT_EQ(upgrade->ConvertFrom, nullptr);
      EXPECT_EQ(t->Current()->FirstLink, upgrade);
      EXPECT_EQ(t->Current()->LastLink, upgrade);
    } else {
      Rollback(t);
      EXPECT_EQ(t->FindLink(table), shared);
      EXPECT_FALSE(shared->Exclusive);
      TkrPadlockGuard guard(table->LinkPadlock);
      EXPECT_EQ(table->FirstGranted, shared);
      EXPECT_EQ(table->LastGranted, shared);
    }
    Commit(t);
    TkrPadlockGuard guard(table->LinkPadlock);
    EXPECT_EQ(table->FirstGranted, nullptr);
  }
}

// A transaction finds the link of each table it holds, with few links and with many (then
// looked up by table): an upgrade in a nested level stands for the table until the level
// is rolled back, and the links of the other tables stay found throughout.
TEST_F(LinkTest, LinksAreFoundAmongFewOrManyTables) {
  for (const int others : {0, 3, 20}) {
    SCOPED_TRACE(others);
    std::vector<TkrServerRootTable*> tables;
    for (int i = 0; i < others; ++i) {
      TkrServerRootTable* other = nullptr;
      const std::string name = "M" + std::to_string(others) + "_" + std::to_string(i);
      ASSERT_EQ(
          folder->CreateRootTable(name, "", 0, *NewDictionary(), krStorageFolderMemory, other), 0);
      tables.push_back(other);
    }
    TkrServerTransaction* t = Begin(sessions[0]);
    auto expectOthersFound = [&] {
      for (TkrServerRootTable* other : tables) {
        TLink* link = t->FindLink(other);
        ASSERT_NE(link, nullptr);
        EXPECT_EQ(link->Table, other);
      }
    };
    for (TkrServerRootTable* other : tables) {
      TLink* link = nullptr;
      ASSERT_EQ(TLink::Acquire(t, other, false, false, nullptr, link), 0);
    }
    EXPECT_EQ(t->FindLink(table), nullptr);
    ASSERT_EQ(Acquire(t, false), 0);
    TLink* shared = t->FindLink(table);
    ASSERT_NE(shared, nullptr);
    expectOthersFound();
    t->StartLevel();
    ASSERT_EQ(Acquire(t, true), 0);
    TLink* upgrade = t->FindLink(table);
    ASSERT_NE(upgrade, shared);
    EXPECT_EQ(upgrade->ConvertFrom, shared);
    expectOthersFound();
    Rollback(t);
    EXPECT_EQ(t->FindLink(table), shared);
    expectOthersFound();
    Commit(t);
    TkrServerTransaction* next = Begin(sessions[0]);
    EXPECT_EQ(next->FindLink(table), nullptr);
    for (TkrServerRootTable* other : tables) EXPECT_EQ(next->FindLink(other), nullptr);
    Commit(next);
  }
}

// The only reader of the table becomes its writer in place; a snapshot transaction reads
// beside a writer and may not write.
TEST_F(LinkTest, InPlaceUpgradeAndSnapshots) {
  TkrServerTransaction* t = Begin(sessions[0]);
  ASSERT_EQ(Acquire(t, false), 0);
  TLink* link = t->FindLink(table);
  ASSERT_EQ(Acquire(t, true), 0);
  EXPECT_EQ(t->FindLink(table), link);
  EXPECT_TRUE(link->Exclusive);
  TkrServerTransaction* snapshot = Begin(sessions[1], true);
  EXPECT_EQ(Acquire(snapshot, false), 0);
  EXPECT_TRUE(snapshot->FindLink(table)->Snapshot);
  EXPECT_EQ(Acquire(snapshot, true), krErrReadOnlyTable);
  Commit(snapshot);
  Commit(t);
}

}  // namespace
}  // namespace krtest
