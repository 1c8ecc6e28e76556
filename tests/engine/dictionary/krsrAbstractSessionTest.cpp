/*
 * Exercises the name checks and then the abstract session layer through the fakes: object
 * lifetimes, option lookup, the operation frame, extender refusals and closing. The fixture holds
 * one engine and one journal; a test opens a session, builds contexts, databases and cursors below
 * it, and compares return codes, live counts and the order of journal lines. Objects are raw
 * pointers owned by their parents, so after a close or a free the pointers to anything below must
 * not be used. TearDown frees the sessions that are left and then the engine.
 */
#include "engine/dictionary/krsrAbstractSession.h"

#include <gtest/gtest.h>

#include <future>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/foundation/krllExceptions.h"
#include "platform/rtl/DateUtils.h"
#include "tests/engine/dictionary/krsrAbstractFakes.h"

namespace {

using namespace kr;
using namespace krtest;

// ---- Name checks -------------------------------------------------------------------------

TEST(AbstractNameChecks, TableNamesAndPaths) {
  // Both flags go into both checks. table is the code expected from krCheckTableName and path the
  // one from krCheckTableNamePath, with 0 for an accepted name.
  struct Case {
    const char* name;
    bool emptyIsMissing;
    bool allowReserved;
    int32_t table;
    int32_t path;
  };
  // The two checks part only at child separators: "Parent:Child" is 10039 as a plain name but 0 as
  // a path. An empty name gives 10024 or 10039, depending on emptyIsMissing.
  const Case cases[] = {
      {"Orders", false, false, 0, 0},
      {"Parent:Child", false, false, 10039, 0},
      {"Parent:.", false, false, 10039, 0},
      {"Parent:..:Sibling", false, false, 10039, 0},
      {"Parent:$Child", false, false, 10039, 0},  // "$" allowed in the child parts
      {"Parent:Bad*", false, false, 10039, 10039},
      {"Parent:", false, false, 10039, 10039},
      {"Bad*:Child", false, false, 10039, 10039},
      {"<Inner>", false, false, 0, 0},
      {"<Bad*>", false, false, 10039, 10039},
      {"<>", false, false, 10039, 10039},  // the brackets alone: an ordinary name
      {"<$Sys>", false, false, 10039, 10039},
      {"<$Sys>", false, true, 0, 0},
      {"$Sys", false, false, 10039, 10039},
      {"$Sys", false, true, 0, 0},
      {"", false, false, 10039, 10039},
      {"", true, false, 10024, 10024},
      {" T", true, false, 10039, 10039},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(krCheckTableName(c.name, c.emptyIsMissing, c.allowReserved), c.table);
    EXPECT_EQ(krCheckTableNamePath(c.name, c.emptyIsMissing, c.allowReserved), c.path);
    // The path check ran last, so after a failure the thread's code is its own. After a success
    // the code is not compared: for "Parent:Child" the table check has failed just before.
    if (c.path != 0) {
      EXPECT_EQ(gkrThreadErrorCode(), c.path);
    }
  }

  // The messages left in the thread's last-error pair.
  EXPECT_EQ(krCheckTableName("Parent:Child", false, false), 10039);
  EXPECT_EQ(gkrThreadErrorMessage(), std::string(krStandardTextPlaceholder) +
                                         " Child name separators \":\" are not allowed.");
  EXPECT_EQ(krCheckTableNamePath("Parent:Bad*", false, false), 10039);
  EXPECT_EQ(gkrThreadErrorMessage(),
            std::string(krStandardTextPlaceholder) + " \"*\" is not a valid character.");
  EXPECT_EQ(krCheckTableName("", true, false), 10024);
  EXPECT_EQ(gkrThreadErrorMessage(), "Table does not exist.");
}

// The second argument matters for the empty alias: false makes it an invalid name (10067), true a
// missing alias (10014). Unlike in table names, a leading "$" needs no permission here.
TEST(AbstractNameChecks, AliasAndSpecialTableNames) {
  EXPECT_EQ(krCheckAliasName("Main", false), 0);
  EXPECT_EQ(krCheckAliasName("$Main", false), 0);
  EXPECT_EQ(krCheckAliasName(" Main", true), 10067);
  EXPECT_EQ(krCheckAliasName("", false), 10067);
  EXPECT_EQ(krCheckAliasName("", true), 10014);
  EXPECT_EQ(gkrThreadErrorCode(), 10014);

  struct Case {
    const char* name;
    bool internal, doubleHash, singleHash;
  };
  // The number of leading hashes decides: one is single, two is double, three is internal like
  // angle brackets, and four is none of them. A marker with nothing after or inside it, such as
  // "##" or "<>", matches no kind.
  const Case cases[] = {
      {"#a", false, false, true},     {"#", false, false, false},   {"##a", false, true, false},
      {"##", false, false, false},    {"###a", true, false, false}, {"###", false, false, false},
      {"####a", false, false, false}, {"<x>", true, false, false},  {"<>", false, false, false},
      {"a#", false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(krIsInternalTableName(c.name), c.internal);
    EXPECT_EQ(krIsDoubleHashName(c.name), c.doubleHash);
    EXPECT_EQ(krIsSingleHashName(c.name), c.singleHash);
  }
}

// ---- Sessions and their objects ------------------------------------------------------------

class AbstractSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    engine = rtl::Create<TFakeEngine>(nullptr);
    engine->journal = &journal;
  }
  // Freeing a session takes it off the engine's list, so LastSession moves on until it is null.
  // That is what ends the loop.
  void TearDown() override {
    while (TkrEngineSessionLink* l = engine->LastSession()) l->Session->Free();
    engine->Free();
  }

  // Uses EXPECT because the ASSERT macros need a function returning void. The cast holds because
  // TFakeEngine creates no other kind of session.
  TFakeSession* Open(const std::string& user = "u", const std::string& client = "") {
    TkrAbstractSession* s = nullptr;
    EXPECT_EQ(engine->SessionOpen(s, user, "pw", client, 5000), 0);
    return static_cast<TFakeSession*>(s);
  }
  // The helpers use a different timeout for each kind of object (session 5000, context 4000,
  // database 3000, cursor 2000), so a number seen later tells whose timeout was applied. Without a
  // context the database makes its own.
  TFakeDatabase* OpenDatabase(TkrAbstractSession* s, const std::string& path,
                              TkrAbstractTransContext* context = nullptr) {
    TkrAbstractDatabase* db = nullptr;
    EXPECT_EQ(s->DatabaseOpen(db, "Path", path, context, krOpenReadWrite, krShareShared, 3000), 0);
    return static_cast<TFakeDatabase*>(db);
  }
  TFakeTransContext* NewContext(TkrAbstractSession* s) {
    TkrAbstractTransContext* c = nullptr;
    EXPECT_EQ(s->TransContextCreate(c, 4000), 0);
    return static_cast<TFakeTransContext*>(c);
  }
  TFakeCursor* OpenCursor(TkrAbstractDatabase* db) {
    TkrAbstractCursor* c = nullptr;
    EXPECT_EQ(db->TableOpen(c, "T", "", krOpenReadWrite, krShareShared, 2000, false), 0);
    return static_cast<TFakeCursor*>(c);
  }
  int32_t Live(TkrLiveCount kind) const { return engine->LiveCount(kind); }

  TFakeEngine* engine = nullptr;
  // A fixture member, so it is still alive when TearDown frees the objects that write to it.
  Journal journal;
};

// One database has its own context and the other shares one, so that the close has to deal with
// both kinds of ownership.
TEST_F(AbstractSessionTest, CloseAllShutsDownThenFreesEverythingOfTheSession) {
  TFakeSession* s = Open();
  TFakeTransContext* shared = NewContext(s);
  TFakeDatabase* own = OpenDatabase(s, "p1");
  OpenDatabase(s, "p2", shared);
  OpenCursor(own);
  TkrAbstractStatement* statement = nullptr;
  ASSERT_EQ(own->StatementAlloc(statement, 0), 0);
  // The pointer is not kept: the session knows the task from its creation, and cancels and frees
  // it at the close.
  rtl::Create<TFakeTask>(s, &journal);

  EXPECT_EQ(engine->SessionCount(), 1);
  EXPECT_EQ(Live(TkrLiveCount::Sessions), 1);
  EXPECT_EQ(Live(TkrLiveCount::Databases), 2);
  // The shared context and the one p1 made for itself; p2 added none.
  EXPECT_EQ(Live(TkrLiveCount::TransContexts), 2);
  EXPECT_EQ(Live(TkrLiveCount::Cursors), 1);
  EXPECT_EQ(Live(TkrLiveCount::Statements), 1);
  EXPECT_EQ(own->TransContext(), own->OwnTransContext());
  EXPECT_EQ(s->Databases().Count(), 2);
  EXPECT_EQ(s->TransContexts().Count(), 2);

  // On an idle session a close runs at once: the task is cancelled first, then tasks,
  // databases (newest first, each with its statements, cursors and own context) and
  // contexts go.
  s->Terminate(true, false);
  EXPECT_TRUE(s->Closed());
  // p2 stands alone because it owns neither cursor nor context. The first "context freed" is p1's
  // own, gone before p1's line is written; the last is the shared one, freed after both databases.
  EXPECT_EQ(journal,
            (Journal{"task cancel", "task freed", "database freed p2", "statement freed",
                     "cursor freed", "context freed", "database freed p1", "context freed"}));
  for (TkrLiveCount kind : {TkrLiveCount::Databases, TkrLiveCount::TransContexts,
                            TkrLiveCount::Cursors, TkrLiveCount::Statements})
    EXPECT_EQ(Live(kind), 0);

  // The session stays until its owner frees it, and refuses every call.
  TkrAbstractTransContext* c = nullptr;
  EXPECT_EQ(s->TransContextCreate(c, 0), krErrInvalidHandle);
  EXPECT_EQ(c, nullptr);
  journal.clear();
  // Only the session itself is left to free, so a single line is expected.
  s->Free();
  EXPECT_EQ(journal, (Journal{"session freed"}));
  EXPECT_EQ(engine->SessionCount(), 0);
  EXPECT_EQ(Live(TkrLiveCount::Sessions), 0);
}

TEST_F(AbstractSessionTest, FreeingASharedContextGivesEachDatabaseANewOwnOne) {
  TFakeSession* s = Open();
  TFakeTransContext* shared = NewContext(s);
  TFakeDatabase* db1 = OpenDatabase(s, "p1", shared);
  TFakeDatabase* db2 = OpenDatabase(s, "p2", shared);
  // A database opened with a context makes none of its own, so one context serves both here.
  EXPECT_EQ(db1->OwnTransContext(), nullptr);
  EXPECT_EQ(shared->Databases().Count(), 2);
  ASSERT_EQ(db1->TransactionStart(false, false), 0);
  EXPECT_EQ(shared->level, 1);

  // An open transaction is rolled back before the context goes. Its databases are not freed with
  // it; each gets a replacement.
  shared->Free();
  EXPECT_EQ(journal, (Journal{"rollback all", "context freed"}));
  for (TFakeDatabase* db : {db1, db2}) {
    ASSERT_NE(db->TransContext(), nullptr);
    EXPECT_EQ(db->TransContext(), db->OwnTransContext());
    // 3000 and not the 4000 of the freed context: the replacement is made with the database's
    // setting.
    EXPECT_EQ(db->TransContext()->Timeout(), 3000u);  // the database's timeout
    EXPECT_EQ(db->TransContext()->Databases().Count(), 1);
  }
  EXPECT_NE(db1->TransContext(), db2->TransContext());
  // The shared one is gone and two new ones exist, where there was one before.
  EXPECT_EQ(Live(TkrLiveCount::TransContexts), 2);

  // Both keep working, each in its own context.
  int32_t level = -1;
  EXPECT_EQ(db1->TransactionStart(false, false), 0);
  EXPECT_EQ(db1->TransactionGetLevel(level), 0);
  EXPECT_EQ(level, 1);
  // The transaction just started on db1 does not show in db2, and the failing call resets level
  // from 1 to 0.
  EXPECT_EQ(db2->TransactionGetLevel(level), krErrNoTransaction);
  EXPECT_EQ(level, 0);

  // A database frees its own context with itself.
  db1->Free();
  EXPECT_EQ(Live(TkrLiveCount::TransContexts), 1);
  // Only the context of db2 remains listed, so the session holds no pointer to the freed one.
  EXPECT_EQ(s->TransContexts().Count(), 1);
}

TEST_F(AbstractSessionTest, DatabaseOpeningChecksAndForwarding) {
  TFakeSession* s = Open();
  s->aliases = {{"Main", "m"}};
  TkrAbstractDatabase* db = nullptr;
  // Three refusals at different steps: an empty alias counts as missing, "Ma:in" fails the name
  // check, and the kind "Other" is not known at all.
  EXPECT_EQ(s->DatabaseOpen(db, "Name", "", nullptr, 0, 0, 0), 10014);
  EXPECT_EQ(s->DatabaseOpen(db, "Name", "Ma:in", nullptr, 0, 0, 0), 10067);
  EXPECT_EQ(s->DatabaseOpen(db, "Other", "Main", nullptr, 0, 0, 0), 12289);
  EXPECT_EQ(gkrThreadErrorMessage(), "Capability not supported.");

  // A context that cannot be made fails the opening and leaves nothing behind.
  s->failContextCreate = 10501;
  EXPECT_EQ(s->DatabaseOpen(db, "Name", "Main", nullptr, 0, 0, 0), 10501);
  EXPECT_EQ(db, nullptr);
  // The failure comes while the database is being created, so the session's list and the live
  // count must both be back at zero.
  EXPECT_EQ(s->Databases().Count(), 0);
  EXPECT_EQ(Live(TkrLiveCount::Databases), 0);
  s->failContextCreate = 0;

  ASSERT_EQ(s->DatabaseOpen(db, "Name", "Main", nullptr, 0, 0, 3000), 0);
  std::string path;
  EXPECT_EQ(db->GetPath(path), 0);
  EXPECT_EQ(path, "m");
  auto* own = static_cast<TFakeTransContext*>(db->OwnTransContext());
  ASSERT_NE(own, nullptr);

  // The transaction operations go to the context; the timeout goes to the own context.
  int32_t level = 0;
  EXPECT_EQ(db->TransactionGetLevel(level), krErrNoTransaction);
  EXPECT_EQ(db->TransactionCommit(), krErrNoTransaction);
  EXPECT_EQ(db->TransactionStart(true, false), 0);
  EXPECT_EQ(db->TransactionStart(true, false), 0);
  // Starts nest, so two starts give 2 and the commit below takes only one level off.
  EXPECT_EQ(own->level, 2);
  EXPECT_EQ(db->TransactionCommit(), 0);
  EXPECT_EQ(own->level, 1);
  EXPECT_EQ(db->TransactionRollback(), 12289);  // not offered by this context
  db->SetTimeout(123);
  EXPECT_EQ(own->Timeout(), 123u);

  // Options: cursor, database, the database's context, session.
  TFakeCursor* cursor = OpenCursor(db);
  // The same option is set first on the session and then on the context. The context is nearer to
  // the cursor, so the answer changes although the session keeps its value.
  ASSERT_EQ(s->OptionSet("A", "session"), 0);
  std::string value;
  EXPECT_EQ(cursor->OptionGet("A", value), 0);
  EXPECT_EQ(value, "session");
  ASSERT_EQ(own->OptionSet("A", "context"), 0);
  EXPECT_EQ(cursor->OptionGet("A", value), 0);
  EXPECT_EQ(value, "context");
  // The local call looks at the cursor alone, where "A" was never set. It also clears the
  // "context" left in value by the call before.
  EXPECT_EQ(cursor->OptionGetLocal("A", value), 8712);
  EXPECT_EQ(value, "");
  // Fits the search order above: after the database comes its context, not the session.
  EXPECT_EQ(db->GetParent(), own);
}

TEST_F(AbstractSessionTest, TheOperationFrame) {
  TFakeSession* s = Open();
  TFakeDatabase* db = OpenDatabase(s, "p");
  TFakeCursor* cursor = OpenCursor(db);

  // The deadline is armed from the object's own timeout.
  static std::vector<uint32_t> armed;
  // The hook takes a lambda without captures, so armed has to be static. It outlives a run of the
  // test and is therefore emptied first.
  armed.clear();
  const TkrTimeoutStartHook saved = gkrTimeoutStartHook.load();
  gkrTimeoutStartHook.store([](uint32_t t) { armed.push_back(t); });
  std::string path;
  db->GetPath(path);
  cursor->SetToBegin();
  // The hook is global; left in place it would go on recording for later tests.
  gkrTimeoutStartHook.store(saved);
  // One entry for each outer call: 3000 from the database, then 2000 from the cursor.
  EXPECT_EQ(armed, (std::vector<uint32_t>{3000, 2000}));

  // What a body raises becomes its code, with the text in the thread's pair.
  cursor->hook = []() -> int32_t { throw EkrBaseException(10024, "gone"); };
  EXPECT_EQ(cursor->SetToBegin(), 10024);
  EXPECT_EQ(gkrThreadErrorMessage(), "gone");
  cursor->hook = []() -> int32_t { throw std::bad_alloc(); };
  // An exception from outside the Ekr family gets a code too and does not escape from the call.
  EXPECT_EQ(cursor->SetToBegin(), krErrOutOfMemory);

  // Another thread is refused at once while the session is busy.
  cursor->hook = [&] {
    // get() keeps this thread inside the operation until the other one has its answer. If GetPath
    // waited for the session instead of refusing, the two threads would block each other.
    return std::async(std::launch::async,
                      [&] {
                        std::string p;
                        return db->GetPath(p);
                      })
        .get();
  };
  EXPECT_EQ(cursor->SetToBegin(), 8455);

  // A close asked for inside an operation happens at its end: the cursor whose operation
  // it was is freed on the way out.
  cursor->hook = [&] {
    s->Terminate(true, false);
    return 0;
  };
  // The call still returns the hook's 0, but cursor and db are gone afterwards. Only s may be used
  // from here on.
  EXPECT_EQ(cursor->SetToBegin(), 0);
  EXPECT_TRUE(s->Closed());
  EXPECT_EQ(journal, (Journal{"cursor freed", "context freed", "database freed p"}));
  EXPECT_EQ(Live(TkrLiveCount::Cursors), 0);
}

TEST_F(AbstractSessionTest, ExtendersSeeAndMayVetoOperations) {
  TFakeSession* s = Open();
  TFakeTransContext* c = NewContext(s);
  auto* extender = new TRecordingExtender(nullptr, c, &journal, "x");
  // A nonzero answer to the action becomes the result of the operation itself.
  extender->answers[eaTransactionStart] = 10258;
  EXPECT_EQ(c->TransactionStart(true, false), 10258);
  EXPECT_EQ(c->level, 0);
  extender->answers.clear();
  bool failSafe = false;
  // args[0] is the first value in the list that TransactionStart passes to NotifyAround, which is
  // its failSafe argument.
  extender->inspect = [&](TkrExtenderAction a, bool, TkrExtenderArgs args) {
    if (a == eaTransactionStart) failSafe = args[0].AsBoolean();
  };
  EXPECT_EQ(c->TransactionStart(true, false), 0);
  EXPECT_TRUE(failSafe);
  EXPECT_EQ(c->level, 1);
  // The refused start ends after its "before" line; only the second start gets as far as "after".
  EXPECT_EQ(journal, (Journal{"x 12 before", "x 12 before", "x 12 after"}));
}

TEST_F(AbstractSessionTest, InformationLinesAndAliases) {
  TFakeSession* named = Open("Anna", "host-7");
  named->SetAuthenticated(true);
  rtl::TStringList lines;
  named->GetInfo(lines);
  // Read back from the session and not taken from the clock, so the texts match even if a second
  // passes in between.
  const std::string since = rtl::DateTimeToStr(named->ConnectedSince());
  ASSERT_EQ(lines.Count(), 3);
  EXPECT_EQ(lines[0], krAddExtraInfo("Session.ID", std::to_string(named->Handle())) +
                          "Connected since: " + since +
                          krAddExtraInfo("Session.ConnectedSince", since));
  EXPECT_EQ(lines[1], "Username: Anna [authenticated]" +
                          krAddExtraInfo("Session.UserName", "Anna") +
                          krAddExtraInfo("Session.Authenticated", "1"));
  EXPECT_EQ(lines[2], "Connected from: host-7");

  TFakeSession* anonymous = Open("", "");
  lines.Clear();
  anonymous->GetInfo(lines);
  // The empty client name drops the third line, which leaves the ID line and the user line.
  ASSERT_EQ(lines.Count(), 2);
  EXPECT_EQ(lines[1], "anonymous User" + krAddExtraInfo("Session.UserName", ""));

  // Handles find sessions only.
  TkrAbstractSession* found = nullptr;
  EXPECT_EQ(TkrAbstractSession::ValidateSessionHandle(named->Handle(), found), 0);
  EXPECT_EQ(found, named);
  TFakeDatabase* db = OpenDatabase(named, "p");
  // The database has a handle of its own, but not one of a session. found must be reset, or it
  // would still point to named from the call before.
  EXPECT_EQ(TkrAbstractSession::ValidateSessionHandle(db->Handle(), found), krErrInvalidHandle);
  EXPECT_EQ(found, nullptr);

  named->aliases = {{"Main", "m"}, {" Lead", "x"}, {"A*", "y"}};
  TkrAliasList list;
  EXPECT_EQ(named->AliasGetList(list), 0);
  // " Lead" fails the alias check for its leading space and "A*" for its asterisk, so one of three
  // entries is listed.
  ASSERT_EQ(list.Items.size(), 1u);
  EXPECT_EQ(list.Items[0].AliasName, "Main");
  EXPECT_EQ(named->GetClientVersion(), 20803);
  EXPECT_EQ(named->GetServerVersion(), 20803);
}

TEST_F(AbstractSessionTest, StoppingTheEngineClosesItsSessions) {
  // Started explicitly because the test is about Close, which stops a running engine.
  engine->Open();
  TFakeSession* s = Open();
  OpenCursor(OpenDatabase(s, "p"));
  engine->Close();
  // The cursor and the database's own context go before the database, and the session itself comes
  // last. Unlike after Terminate, s is freed here and must not be touched again.
  EXPECT_EQ(journal,
            (Journal{"cursor freed", "context freed", "database freed p", "session freed"}));
  EXPECT_EQ(engine->SessionCount(), 0);
  for (TkrLiveCount kind : {TkrLiveCount::Sessions, TkrLiveCount::Databases,
                            TkrLiveCount::TransContexts, TkrLiveCount::Cursors})
    EXPECT_EQ(Live(kind), 0);
}

}  // namespace
