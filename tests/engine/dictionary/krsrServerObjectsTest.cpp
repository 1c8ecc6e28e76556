#include "engine/dictionary/krsrServerObjects.h"

#include <gtest/gtest.h>

#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tests/engine/dictionary/krsrTestFixtures.h"

namespace {

using namespace kr;
using namespace krtest;

class ServerObjectsTest : public ::testing::Test {
 protected:
  void SetUp() override { engine = rtl::Create<TTestEngine>(nullptr); }
  // The loop ends because ~TTestSession unlinks itself, which moves LastSession on. That
  // destructor calls the engine, so the engine has to go last.
  void TearDown() override {
    // Stopping is not needed: sessions still open are freed here, newest first.
    while (TkrEngineSessionLink* l = engine->LastSession()) l->Session->Free();
    // A test that frees the monitor itself must set the pointer to null, or it would be freed a
    // second time here.
    if (monitor) monitor->Free();
    engine->Free();
  }

  // The caller need not free the session, since TearDown frees any that are still linked to the
  // engine.
  TTestSession* NewSession(const std::string& name = "s") {
    return rtl::Create<TTestSession>(engine, &journal, name);
  }
  // A started monitor that hands every new object an extender.
  void AddMonitor() {
    // Call this before NewSession when the session is to get an extender: the monitor attaches one
    // only at the moment an object is created.
    monitor = rtl::Create<TTestMonitor>(nullptr);
    monitor->SetName("mon");
    monitor->journal = &journal;
    engine->AddDependency(monitor);
    monitor->Open();
  }

  TTestEngine* engine = nullptr;
  TTestMonitor* monitor = nullptr;
  // Destructors of sessions and extenders write here, which works because TearDown frees them
  // before the fixture's members go.
  Journal journal;
};

// ---- Handles -----------------------------------------------------------------------------

TEST_F(ServerObjectsTest, ValidateHandleAcceptsOnlyLiveObjectsOfTheClassAndSession) {
  TTestSession* s1 = NewSession("s1");
  // With a second session, a live handle of the right class can still be refused for its session
  // alone.
  TTestSession* s2 = NewSession("s2");
  auto* a = rtl::Create<TTestObject>(s1);
  auto* grandChild = rtl::Create<TTestObject>(a);
  auto* other = rtl::Create<TOtherObject>(s1);
  auto* b = rtl::Create<TTestObject>(s2);
  auto* freed = rtl::Create<TTestObject>(s1);
  // The handle is read first, as the object may not be touched after Free.
  const uint32_t freedHandle = freed->Handle();
  freed->Free();

  // The session is found through any depth of parents, here grandChild to a to s1. A session has
  // no session object of its own, so its handle is validated with a null session further down.
  EXPECT_EQ(grandChild->SessionObject(), s1);
  EXPECT_EQ(s1->SessionObject(), nullptr);

  struct Case {
    const char* what;
    const TkrAbstractServerObject* session;
    uint32_t handle;
    TTestObject* expected;
  };
  const Case cases[] = {
      {"live object of the session", s1, a->Handle(), a},
      {"grandchild takes the session", s1, grandChild->Handle(), grandChild},
      {"handle 0", s1, 0, nullptr},
      {"freed object", s1, freedHandle, nullptr},
      {"object of another class", s1, other->Handle(), nullptr},
      {"object of another session", s1, b->Handle(), nullptr},
      {"session where none is owner", nullptr, a->Handle(), nullptr},
      {"never handed out", s1, 0xFFFFFFF0u, nullptr},
  };
  for (const Case& c : cases) {
    TTestObject* obj = a;  // must be cleared on refusal
    const int32_t rc = TkrAbstractServerObject::ValidateHandle(c.session, c.handle, obj);
    // Every refusal gives the same code 9990, whatever its cause, and the caller's pointer comes
    // back null.
    EXPECT_EQ(rc, c.expected ? 0 : 9990) << c.what;
    EXPECT_EQ(obj, c.expected) << c.what;
  }

  // A session validates itself with no session; any class accepts a descendant.
  TTestSession* self = nullptr;
  EXPECT_EQ(TkrAbstractServerObject::ValidateHandle(nullptr, s2->Handle(), self), 0);
  EXPECT_EQ(self, s2);
  // The class asked for comes from the type of the reference argument: the same handle was refused
  // above for a TTestObject pointer and passes for the base class.
  TkrExtendableServerObject* base = nullptr;
  EXPECT_EQ(TkrAbstractServerObject::ValidateHandle(s1, other->Handle(), base), 0);
  EXPECT_EQ(base, other);

  // Refused from the moment destruction begins, and SafeFree then does nothing.
  int32_t duringShutdown = -1;
  // The hook runs at the start of Shutdown, reached from the SafeFree below. The nested SafeFree
  // must see that destruction is under way, or the object would be destroyed twice.
  a->onShutdown = [&] {
    TTestObject* obj = nullptr;
    duringShutdown = TkrAbstractServerObject::ValidateHandle(s1, a->Handle(), obj);
    TkrAbstractServerObject::SafeFree(a);
  };
  // The child goes before its parent a.
  grandChild->Free();
  TkrAbstractServerObject::SafeFree(a);
  EXPECT_EQ(duringShutdown, 9990);
  TkrAbstractServerObject::SafeFree(nullptr);
  other->Free();
  b->Free();
}

// Many objects made and freed out of order (live handles far apart share slots of the
// handle table, which grows on the way): each live one is still found, each freed one not.
TEST_F(ServerObjectsTest, HandlesStayFoundThroughManyFreesOutOfOrder) {
  TTestSession* session = NewSession();
  std::vector<TTestObject*> live;
  // Collects the handles of all rounds, so later checks also prove that objects made since have
  // not been given an old handle.
  std::vector<uint32_t> freed;
  auto make = [&](int count) {
    for (int i = 0; i < count; ++i) live.push_back(rtl::Create<TTestObject>(session));
  };
  // Frees the objects at the positions pick answers true for.
  auto freeSome = [&](auto pick) {
    // The survivors go to a second vector, so the positions passed to pick stay those from before
    // the call while objects are being freed.
    std::vector<TTestObject*> kept;
    for (size_t i = 0; i < live.size(); ++i) {
      if (pick(i)) {
        freed.push_back(live[i]->Handle());
        live[i]->Free();
      } else {
        kept.push_back(live[i]);
      }
    }
    live.swap(kept);
  };
  // A failed ASSERT leaves only this lambda; the test itself goes on with the next round.
  auto check = [&](const char* when) {
    for (TTestObject* o : live) {
      TTestObject* found = nullptr;
      ASSERT_EQ(TkrAbstractServerObject::ValidateHandle(session, o->Handle(), found), 0) << when;
      ASSERT_EQ(found, o) << when;
    }
    for (uint32_t h : freed) {
      TTestObject* found = nullptr;
      ASSERT_EQ(TkrAbstractServerObject::ValidateHandle(session, h, found), 9990) << when;
    }
  };
  make(3000);
  // Keeps positions 0, 7, 14 and so on: 429 of 3000 objects stay and 2571 handles become invalid,
  // leaving wide gaps between live ones.
  freeSome([](size_t i) { return i % 7 != 0; });
  check("after the first frees");
  make(5000);
  // Of 429 + 5000 = 5429 objects, 1810 are freed and 3619 stay, old and new mixed.
  freeSome([](size_t i) { return i % 3 == 1; });
  check("after the second frees");
  // Newest first, then what is left from the front.
  while (live.size() > 100) {
    freed.push_back(live.back()->Handle());
    live.back()->Free();
    live.pop_back();
  }
  check("after freeing the newest");
  freeSome([](size_t) { return true; });
  check("after freeing all");
}

// ---- Options -----------------------------------------------------------------------------

TEST_F(ServerObjectsTest, OptionsAreInheritedAlongTheWholeChainButListedOneLevelUp) {
  // cursor -> database -> (its transaction context) -> session
  TTestSession* session = NewSession();
  auto* context = rtl::Create<TTestObject>(session);
  auto* database = rtl::Create<TTestObject>(session);
  // Replaces the session as the database's parent for option lookup, so the cursor's search runs
  // cursor, database, context, session.
  database->optionParent = context;
  auto* cursor = rtl::Create<TTestObject>(database);

  ASSERT_EQ(session->OptionSet("Locale", "1033"), 0);
  ASSERT_EQ(context->OptionSet("Mode", "ctx"), 0);
  // The junk text shows that the call writes the value itself, and that a miss empties it instead
  // of leaving the old text.
  std::string value = "junk";
  EXPECT_EQ(cursor->OptionGet("LOCALE", value), 0);
  EXPECT_EQ(value, "1033");
  EXPECT_EQ(cursor->OptionGet("mode", value), 0);
  EXPECT_EQ(value, "ctx");
  // The local lookup does not climb to the parent, so an option that OptionGet has just found is
  // answered with 8712, not found.
  EXPECT_EQ(cursor->OptionGetLocal("Locale", value), 8712);
  EXPECT_EQ(value, "");

  // A local option hides the inherited one.
  ASSERT_EQ(cursor->OptionSet("locale", "1040"), 0);
  EXPECT_EQ(cursor->OptionGet("Locale", value), 0);
  EXPECT_EQ(value, "1040");
  EXPECT_EQ(session->OptionGet("Locale", value), 0);
  EXPECT_EQ(value, "1033");

  value = "junk";
  EXPECT_EQ(cursor->OptionGet("Missing", value), 8712);
  EXPECT_EQ(value, "");

  // The list: local options first, then the parent's own ones not yet named; options two
  // or more levels up are not listed although OptionGet finds them.
  ASSERT_EQ(database->OptionSet("Z", "d"), 0);
  ASSERT_EQ(database->OptionSet("LOCALE", "db"), 0);
  rtl::TStringList list;
  // The stale entry must vanish: the list is replaced, not appended to.
  list.Add("stale");
  EXPECT_EQ(cursor->OptionsGet(list), 0);
  ASSERT_EQ(list.Count(), 2);
  // The name keeps the spelling it was set with. The database's LOCALE=db is left out because the
  // cursor's locale already covers that name, and Mode is missing because the context is two
  // levels up.
  EXPECT_EQ(list[0], "locale=1040");
  EXPECT_EQ(list[1], "Z=d");

  list.Add("stale");
  EXPECT_EQ(database->OptionsGetLocal(list), 0);
  ASSERT_EQ(list.Count(), 2);
  EXPECT_EQ(list[0], "Z=d");
  EXPECT_EQ(list[1], "LOCALE=db");

  // Children go before their parents, and the database before the context that its optionParent
  // points to.
  cursor->Free();
  database->Free();
  context->Free();
}

TEST_F(ServerObjectsTest, SettingAnEmptyValueOrRemovingTakesTheOptionAway) {
  TTestSession* session = NewSession();
  auto* obj = rtl::Create<TTestObject>(session);
  // Receives a line from OptionChanged for each reported change, apart from the fixture's journal.
  Journal changes;
  obj->optionJournal = &changes;

  EXPECT_EQ(obj->DoOptionRemove("A"), 8712);  // no options at all
  EXPECT_EQ(obj->OptionSet("A", "1"), 0);
  EXPECT_EQ(obj->OptionSet("a", "2"), 0);  // same option, names ignore case
  EXPECT_EQ(obj->OptionSet("B", "3"), 0);
  rtl::TStringList list;
  obj->OptionsGetLocal(list);
  EXPECT_EQ(list.Count(), 2);

  // Setting an empty value deletes the option, so the lookup after it answers 8712 and not an
  // empty string with code 0.
  EXPECT_EQ(obj->OptionSet("A", ""), 0);
  std::string value;
  EXPECT_EQ(obj->OptionGetLocal("A", value), 8712);
  EXPECT_EQ(obj->OptionRemove("b"), 0);
  EXPECT_EQ(obj->OptionRemove("B"), 8712);
  obj->OptionsGetLocal(list);
  EXPECT_EQ(list.Count(), 0);
  // Usable again after the list went away.
  EXPECT_EQ(obj->OptionSet("C", "4"), 0);
  EXPECT_EQ(obj->OptionGetLocal("c", value), 0);
  EXPECT_EQ(value, "4");

  // Eight calls leave six entries, since the two removals answered with 8712 report nothing. Names
  // are spelled as in the call, and a removal is reported with an empty value.
  const Journal expected = {"A=1", "a=2", "B=3", "A=", "b=", "C=4"};
  EXPECT_EQ(changes, expected);
  obj->Free();
}

TEST_F(ServerObjectsTest, LockedOptionsSurviveConcurrentUseBySeveralThreads) {
  auto* shared = rtl::Create<TkrLockedOptionsExtendableServerObject>(nullptr);
  constexpr int kThreads = 4, kRounds = 300;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([shared, t] {
      for (int i = 0; i < kRounds; ++i) {
        // Each thread uses 20 names of its own, so the threads compete for the shared option list
        // but never for the same option.
        const std::string name = "T" + std::to_string(t) + "_" + std::to_string(i % 20);
        shared->DoOptionSet(name, std::to_string(i));
        std::string value;
        shared->DoOptionGet(name, value);
        rtl::TStringList list;
        shared->DoOptionsGetLocal(list);
        // Removing in every third round makes the list shrink as well as grow while other threads
        // read it.
        if (i % 3 == 0) shared->DoOptionRemove(name);
      }
    });
  // All threads must have ended before the list is read and the object freed, because they hold a
  // plain pointer to it.
  for (std::thread& th : threads) th.join();
  rtl::TStringList list;
  shared->DoOptionsGetLocal(list);
  // At most 4 * 20 = 80 different names exist, so a higher count would mean duplicate entries.
  EXPECT_LE(list.Count(), kThreads * 20);
  shared->Free();
}

// ---- Extenders ---------------------------------------------------------------------------

TEST_F(ServerObjectsTest, LifeOfAnObjectIsToldInOrder) {
  AddMonitor();
  TTestSession* session = NewSession();  // gets m1
  // Made without a monitor and attached after m1, so it is told after m1. The session frees it.
  new TRecordingExtender(nullptr, session, &journal, "p");
  journal.clear();

  auto* child = rtl::Create<TTestObject>(session);  // gets m2
  child->Free();

  // Actions 0 and 1 go to the object's own extender, 2 and 3 to those of its parent with the child
  // as argument. The object's own extender hears first both times, and the monitor is told last,
  // once m2 is gone.
  const Journal expected = {
      "mon created TTestObject", "m2 0 after",  "m1 2 after obj",
      "p 2 after obj",           "m2 1 before", "m1 3 before obj",
      "p 3 before obj",          "m2 closing",  "m2 freed",
      "mon destroyed",
  };
  EXPECT_EQ(journal, expected);
}

TEST_F(ServerObjectsTest, CreationVetoedByAnExtenderFailsWithTheEnginesExceptionAndIsUndone) {
  AddMonitor();
  TTestSession* session = NewSession();
  auto* p = new TRecordingExtender(nullptr, session, &journal, "p");

  // Vetoed by the parent (action 2): the parent hears of the child going.
  p->answers[eaChildCreated] = 4242;
  journal.clear();
  // Catching the derived class proves that the exception type came from the engine's
  // GetExceptionClass, since a plain EkrBaseException would not match.
  try {
    rtl::Create<TTestObject>(session);
    FAIL() << "creation not refused";
  } catch (const EkrTestEngineException& e) {
    EXPECT_EQ(e.ErrorCode(), 4242);
  }
  // The same ten lines as for an object created and freed normally: a refused creation goes
  // through the full shutdown.
  const Journal byParent = {"mon created TTestObject",
                            "m2 0 after",
                            "m1 2 after obj",
                            "p 2 after obj",
                            "m2 1 before",
                            "m1 3 before obj",
                            "p 3 before obj",
                            "m2 closing",
                            "m2 freed",
                            "mon destroyed"};
  EXPECT_EQ(journal, byParent);

  // Vetoed by the object's own extender (action 0): the parent hears nothing.
  p->answers.clear();
  // The monitor copies its answers into each extender it makes, so this affects the next object's
  // extender and not m1.
  monitor->answers[eaObjectCreated] = 15000;
  journal.clear();
  try {
    rtl::Create<TTestObject>(session);
    FAIL() << "creation not refused";
  } catch (const EkrTestEngineException& e) {
    EXPECT_EQ(e.ErrorCode(), 15000);
  }
  // The number is m3 because the refused object above used up m2. The parent was never told of the
  // child (action 2), so it is not told of its end (action 3) either.
  const Journal byItself = {"mon created TTestObject",
                            "m3 0 after",
                            "m3 1 before",
                            "m3 closing",
                            "m3 freed",
                            "mon destroyed"};
  EXPECT_EQ(journal, byItself);
}

TEST_F(ServerObjectsTest, NotifyExtendersStopsAtTheFirstNonZeroAnswerOrException) {
  TTestSession* session = NewSession();
  auto* a = new TRecordingExtender(nullptr, session, &journal, "a");
  auto* b = new TRecordingExtender(nullptr, session, &journal, "b");
  new TRecordingExtender(nullptr, session, &journal, "c");

  b->answers[eaTableDelete] = 77;
  journal.clear();
  EXPECT_EQ(session->NotifyExtenders(eaTableDelete, true, {"T1"}), 77);
  // c is missing: it comes after b, whose 77 ended the round.
  EXPECT_EQ(journal, (Journal{"a 24 before", "b 24 before"}));

  journal.clear();
  // b has an answer only for eaTableDelete, so here all three answer 0 and are told in the order
  // they were attached.
  EXPECT_EQ(session->NotifyExtenders(eaTableEmpty, false, {"T1"}), 0);
  EXPECT_EQ(journal, (Journal{"a 25 after", "b 25 after", "c 25 after"}));

  struct Case {
    const char* what;
    std::function<void()> raise;
    int32_t code;
  };
  const Case cases[] = {
      {"engine exception keeps its code", [] { throw EkrBaseException(10245, "held"); }, 10245},
      {"out of memory", [] { throw std::bad_alloc(); }, 9473},
      {"foreign exception", [] { throw std::runtime_error("boom"); }, 15521},
  };
  for (const Case& c : cases) {
    // The extender writes its journal line before it raises, so a appears in the journal while b
    // and c are never reached.
    a->raise = [&](TkrExtenderAction) { c.raise(); };
    journal.clear();
    EXPECT_EQ(session->NotifyExtenders(eaTableEmpty, true, {"T1"}), c.code) << c.what;
    EXPECT_EQ(journal, (Journal{"a 25 before"})) << c.what;
    EXPECT_EQ(gkrThreadErrorCode(), c.code) << c.what;
  }
  // Left by the last row, the foreign exception. The first 37 characters are the fixed start of
  // the message, up to and including the bracket.
  EXPECT_EQ(gkrThreadErrorMessage().substr(0, 37), "Unexpected exception object raised: [");
  // The hook refers to the loop's variable c, while the extender lives until TearDown and is
  // notified again there.
  a->raise = nullptr;
}

TEST_F(ServerObjectsTest, ArgumentsKeepTheirKinds) {
  TTestSession* session = NewSession();
  auto* e = new TRecordingExtender(nullptr, session, nullptr, "e");
  bool exists = false;
  std::vector<std::string> seen;
  e->inspect = [&](TkrExtenderAction action, bool, TkrExtenderArgs args) {
    // Lets other actions pass, as the checks below fit only the argument list of this one.
    if (action != eaTableExists) return;
    ASSERT_EQ(args.size(), 7u);
    seen.push_back(std::string(args[0].AsString()));
    seen.push_back(std::to_string(args[1].AsInteger()));
    seen.push_back(args[2].AsBoolean() ? "true" : "false");
    *static_cast<bool*>(args[3].AsPointer()) = true;
    seen.push_back(args[4].AsObject() == session ? "session" : "?");
    seen.push_back(args[5].AsWideString() == u"w" ? "w" : "?");
    seen.push_back(std::to_string(args[6].AsInt64()));
    // Reading an argument as another kind raises an assertion and converts nothing; so does an
    // index one past the end.
    EXPECT_THROW(args[0].AsInteger(), rtl::EAssertionFailed);
    EXPECT_THROW(args[7], rtl::EAssertionFailed);
  };
  // 2 to the power 40 does not fit in 32 bits, so a value cut short on the way would show. The 1
  // is widened before the shift, as an int cannot be shifted that far.
  const int64_t refNr = int64_t(1) << 40;
  session->NotifyExtenders(eaTableExists, true, {"Tbl", 5, true, &exists, session, u"w", refNr});
  EXPECT_EQ(seen, (std::vector<std::string>{"Tbl", "5", "true", "session", "w", "1099511627776"}));
  // The pointer argument reaches the caller's own variable, which lets an extender hand back a
  // result.
  EXPECT_TRUE(exists);
  // The hook captures locals of this test, and the extender outlives them.
  e->inspect = nullptr;
}

TEST_F(ServerObjectsTest, FindExtenderAnswersTheOldestOfTheClassOrADescendant) {
  TTestSession* session = NewSession();
  EXPECT_EQ(session->FindExtender<TkrBaseEngineExtender>(), nullptr);
  auto* r1 = new TRecordingExtender(nullptr, session, nullptr, "r1");
  auto* o1 = new TOtherExtender(nullptr, session, nullptr, "o1");
  new TRecordingExtender(nullptr, session, nullptr, "r2");

  EXPECT_EQ(session->FindExtender<TRecordingExtender>(), r1);
  EXPECT_EQ(session->FindExtender<TOtherExtender>(), o1);
  EXPECT_EQ(session->ExtenderCount(), 3);
  r1->Free();
  // o1 is now the oldest match, because its class descends from TRecordingExtender; r2 was
  // attached later.
  EXPECT_EQ(session->FindExtender<TRecordingExtender>(), o1);
  EXPECT_EQ(session->ExtenderCount(), 2);
}

TEST_F(ServerObjectsTest, ExtendersLeaveTheListsOfTheirObjectAndMonitor) {
  AddMonitor();
  TTestSession* s1 = NewSession("s1");  // m1
  TTestSession* s2 = NewSession("s2");  // m2
  auto* m1 = s1->FindExtender<TRecordingExtender>();
  auto* m2 = s2->FindExtender<TRecordingExtender>();
  ASSERT_NE(m1, nullptr);
  // The monitor links its extenders in order of creation, across sessions.
  EXPECT_EQ(monitor->FirstExtender(), m1);
  EXPECT_EQ(m1->NextInMonitor(), m2);

  m1->Free();
  EXPECT_EQ(s1->ExtenderCount(), 0);
  EXPECT_EQ(monitor->FirstExtender(), m2);
  EXPECT_EQ(m2->NextInMonitor(), nullptr);

  // A monitor that goes first leaves its extenders with their objects.
  monitor->Free();
  monitor = nullptr;
  EXPECT_EQ(m2->Monitor(), nullptr);
  EXPECT_EQ(s2->ExtenderCount(), 1);
  EXPECT_TRUE(engine->Monitors().empty());
  journal.clear();
  // No line of the monitor follows, as it is already gone.
  s2->Free();
  // The session's own destruction runs before its extenders are freed.
  EXPECT_EQ(journal, (Journal{"m2 1 before", "m2 closing", "freed s2", "m2 freed"}));
}

TEST_F(ServerObjectsTest, ShutdownTellsEveryExtenderEvenAfterOneFails) {
  TTestSession* session = NewSession();
  auto* obj = rtl::Create<TTestObject>(session);
  auto* a = new TRecordingExtender(nullptr, obj, &journal, "a");
  new TRecordingExtender(nullptr, obj, &journal, "b");
  // Raised after the closing line is written; b must still be told, and both must still be freed.
  a->raiseOnClosing = [] { throw EkrBaseException(10031); };
  journal.clear();
  // Free returns normally: the exception is not passed on, and its code is kept as the thread's
  // error.
  obj->Free();
  EXPECT_EQ(journal,
            (Journal{"a 1 before", "b 1 before", "a closing", "b closing", "a freed", "b freed"}));
  EXPECT_EQ(gkrThreadErrorCode(), 10031);
}

// ---- The exception boundary --------------------------------------------------------------

TEST_F(ServerObjectsTest, TheBoundaryTurnsWhatARaisesIntoCodes) {
  auto* log = rtl::Create<TRecordingLog>(nullptr);
  engine->SetEventLog(log);
  engine->SetEventLogEnabled(true);
  TTestSession* session = NewSession();
  auto* orphan = rtl::Create<TTestObject>(nullptr);  // no engine: plain conversion

  struct Case {
    const char* what;
    std::function<int32_t()> body;
    int32_t code;
    // Empty means that the message is not compared.
    std::string text;
  };
  const std::vector<Case> cases = {
      {"result passes", [] { return 10024; }, 10024, ""},
      {"engine exception with text", []() -> int32_t { throw EkrBaseException(10024, "no T"); },
       10024, "no T"},
      {"assertion", []() -> int32_t { rtl::AssertFailed("unitX", "x > 0", 7); }, 15521, ""},
      {"out of memory", []() -> int32_t { throw std::bad_alloc(); }, 9473, ""},
  };
  for (TkrAbstractServerObject* obj : {static_cast<TkrAbstractServerObject*>(session),
                                       static_cast<TkrAbstractServerObject*>(orphan)}) {
    for (const Case& c : cases) {
      // Clears what the previous case left, so an old message cannot satisfy the check.
      krSetThreadError(0, "");
      EXPECT_EQ(obj->Guard(c.body), c.code) << c.what;
      if (!c.text.empty()) {
        EXPECT_EQ(gkrThreadErrorMessage(), c.text) << c.what;
      }
    }
  }
  EXPECT_EQ(session->Guard([] {}), 0);
  // Only the session's conversions went to the engine's log.
  EXPECT_EQ(log->lines.size(), 3u);
  // Three of the four cases raise, which gives three lines. Searching backwards from position 0
  // tests whether the line starts with the prefix.
  EXPECT_EQ(log->lines[0].rfind("Exception Cvt: ", 0), 0u);
  orphan->Free();
  // The engine lives until TearDown, so it must let go of the log before the log is freed.
  engine->SetEventLog(nullptr);
  log->Free();
}

}  // namespace
