#include "engine/server/krsrServerSession.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/server/krsrAliasHandler.h"
#include "engine/server/krsrServerEngine.h"
#include "engine/server/krsrServerTasks.h"
#include "tests/engine/server/ServerTestSupport.h"

namespace {

using namespace kr;
using namespace krtest;

// A one-shot signal between threads.
class TSignal {
 public:
  void Set() {
    {
      std::lock_guard<std::mutex> l(m_);
      set_ = true;
    }
    cv_.notify_all();
  }
  bool Wait() {
    std::unique_lock<std::mutex> l(m_);
    return cv_.wait_for(l, kServerWaitBound, [this] { return set_; });
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool set_ = false;
};

class ServerSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    session = s.OpenSession();
    ASSERT_NE(session, nullptr);
  }
  void TearDown() override {
    if (session) session->Free();
  }

  std::vector<std::string> Passwords() {
    std::unique_ptr<rtl::TStringList> list = session->PasswordsToTry("");
    std::vector<std::string> result;
    for (int i = 0; i < list->Count(); ++i) result.push_back(list->Strings(i));
    return result;
  }

  TStartedEngine s;
  TkrServerSession* session = nullptr;
};

TEST_F(ServerSessionTest, AliasOperationsCheckNamesAndGoToTheEnginesHandler) {
  std::string path = "stale";
  struct Case {
    const char* what;
    std::function<int32_t()> op;
    int32_t code;
  } cases[] = {
      {"add", [&] { return session->AliasAdd("Data", "/d"); }, 0},
      {"add duplicate", [&] { return session->AliasAdd("DATA", "/e"); }, 10009},
      {"add empty", [&] { return session->AliasAdd("", "/e"); }, 10067},
      {"add invalid", [&] { return session->AliasAdd("a*b", "/e"); }, 10067},
      {"add reserved", [&] { return session->AliasAdd("$sys", "/s"); }, 0},
      {"get path empty", [&] { return session->AliasGetPath("", path); }, 10014},
      {"get path invalid", [&] { return session->AliasGetPath("a*b", path); }, 10067},
      {"get path", [&] { return session->AliasGetPath("data", path); }, 0},
      {"delete empty", [&] { return session->AliasDelete(""); }, 10014},
      {"delete unknown", [&] { return session->AliasDelete("none"); }, 10014},
      {"modify empty", [&] { return session->AliasModify("", "x", ""); }, 10014},
      // A rename to a name no session could reach again is refused.
      {"modify to invalid", [&] { return session->AliasModify("Data", "a*b", ""); }, 10067},
      {"modify", [&] { return session->AliasModify("Data", "Main", "/m"); }, 0},
      {"delete", [&] { return session->AliasDelete("$sys"); }, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.op(), c.code);
  }
  EXPECT_EQ(session->AliasGetPath("main", path), 0);
  EXPECT_EQ(path, "/m");
  EXPECT_EQ(session->AliasGetPath("data", path), 10014);
  EXPECT_EQ(path, "");
  EXPECT_EQ(LastErrorText(), "Unknown database.");
  EXPECT_EQ(session->AliasAdd("a*b", ""), 10067);
  EXPECT_EQ(LastErrorText(), "<[!\xFEOrg\xFE!> \"*\" is not a valid character.");
  // Raised from the stored error, the code's own text takes the placeholder's place.
  EXPECT_EQ(EkrBaseException(10067).ErrorString(),
            "Invalid alias name. \"*\" is not a valid character.");

  // An alias put into the handler directly under a name that is no identifier is never
  // listed.
  ASSERT_EQ(s.engine->AliasHandler()->AliasAdd("bad*name", "/x"), 0);
  ASSERT_EQ(s.engine->AliasHandler()->AliasAdd("", "/y"), 0);
  TkrAliasList list;
  list.Items.push_back({"left over", ""});
  EXPECT_EQ(session->AliasGetList(list), 0);
  ASSERT_EQ(list.Items.size(), 1u);
  EXPECT_EQ(list.Items[0].AliasName, "Main");
}

TEST_F(ServerSessionTest, AliasOperationsNotifyExtendersWhichMayVeto) {
  auto* ext = new TRecordingExtender(session);
  ext->vetoAction = eaAliasDelete;
  ext->veto = 10501;
  EXPECT_EQ(session->AliasAdd("Data", "/d"), 0);
  EXPECT_EQ(session->AliasDelete("Data"), 10501);
  std::string path;
  EXPECT_EQ(session->AliasGetPath("Data", path), 0);
  EXPECT_EQ(session->AliasModify("Data", "", "/e"), 0);
  EXPECT_EQ(session->CloseInactiveFolders(), 0);
  EXPECT_EQ(session->CloseInactiveTables(), 0);
  // A name check fails before any notification.
  EXPECT_EQ(session->AliasAdd("a*b", "/d"), 10067);
  EXPECT_EQ(ext->calls, (std::vector<std::string>{"4 before Data /d", "4 after Data /d",
                                                  "5 before Data", "8 before Data", "8 after Data",
                                                  "6 before Data  /e", "6 after Data  /e",
                                                  "9 before", "9 after", "10 before", "10 after"}));
  // Without an alias handler every alias operation answers 12289.
  s.engine->SetActive(false);
  s.engine->AliasHandler()->Free();
  session = nullptr;  // freed when the engine stopped
  s.engine->SetActive(true);
  session = s.OpenSession();
  EXPECT_EQ(session->AliasAdd("Data", "/d"), 12289);
  EXPECT_EQ(LastErrorText(), "Capability not supported.");
  EXPECT_EQ(session->AliasGetPath("Data", path), 12289);
  TkrAliasList list;
  EXPECT_EQ(session->AliasGetList(list), 12289);
}

TEST_F(ServerSessionTest, PasswordsAreKeptExactlyInTheOrderAdded) {
  struct Case {
    const char* what;
    std::function<int32_t()> op;
    int32_t code;
    std::vector<std::string> after;
  } cases[] = {
      {"add", [&] { return session->PasswordAdd("b"); }, 0, {"b"}},
      {"add other case", [&] { return session->PasswordAdd("B"); }, 0, {"b", "B"}},
      {"add again", [&] { return session->PasswordAdd("b"); }, 10009, {"b", "B"}},
      {"add empty", [&] { return session->PasswordAdd(""); }, 9986, {"b", "B"}},
      {"add third", [&] { return session->PasswordAdd("a"); }, 0, {"b", "B", "a"}},
      {"remove absent", [&] { return session->PasswordRemove("A"); }, 8712, {"b", "B", "a"}},
      {"remove empty", [&] { return session->PasswordRemove(""); }, 9986, {"b", "B", "a"}},
      {"remove", [&] { return session->PasswordRemove("B"); }, 0, {"b", "a"}},
      {"remove all", [&] { return session->PasswordRemoveAll(); }, 0, {}},
  };
  const std::map<int32_t, std::string> texts = {{10009, "Name not unique in this context."},
                                                {9986, "Invalid parameter."},
                                                {8712, "Could not find object."}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.op(), c.code);
    if (c.code != 0) {
      EXPECT_EQ(LastErrorText(), texts.at(c.code));
    }
    EXPECT_EQ(Passwords(), c.after);
  }
  EXPECT_EQ(session->PasswordAdd("x"), 0);
  std::unique_ptr<rtl::TStringList> one = session->PasswordsToTry("given");
  ASSERT_EQ(one->Count(), 1);
  EXPECT_EQ(one->Strings(0), "given");
}

// The password operations enter the activity lock: another thread is refused at once with
// 8455, the owner enters again, and a terminated session refuses with 9990; the refusals
// are raised.
TEST_F(ServerSessionTest, ActivityLockCasesOfThePasswordOperations) {
  TkrSimpleLock& lock = *session->ActivityLock();
  // The owner re-enters.
  lock.Lock();
  EXPECT_EQ(session->PasswordAdd("mine"), 0);
  // Another thread is refused at once while this one is inside.
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(OnOtherThread([&] { return RaisedCode([&] { session->PasswordAdd("theirs"); }); }),
            8455);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  lock.Unlock();
  EXPECT_EQ(OnOtherThread([&] { return session->PasswordAdd("theirs"); }), 0);

  // Held by another thread: this one is refused for each password operation.
  TSignal inside, release;
  std::thread holder([&] {
    lock.Lock();
    inside.Set();
    release.Wait();
    lock.Unlock();
  });
  ASSERT_TRUE(inside.Wait());
  EXPECT_EQ(RaisedCode([&] { session->PasswordAdd("x"); }), 8455);
  try {
    session->PasswordAdd("x");
  } catch (const EkrBaseException& e) {
    EXPECT_EQ(e.ErrorString(), "System has been illegally re-entered.");
  }
  EXPECT_EQ(RaisedCode([&] { session->PasswordRemove("mine"); }), 8455);
  EXPECT_EQ(RaisedCode([&] { session->PasswordRemoveAll(); }), 8455);
  // The operations without the lock still run.
  EXPECT_EQ(session->AliasAdd("Free", "/f"), 0);
  release.Set();
  holder.join();
  EXPECT_EQ(Passwords(), (std::vector<std::string>{"mine", "theirs"}));

  // Terminated without close: refused until a last leave clears it (none comes).
  session->Terminate(false, false);
  EXPECT_EQ(RaisedCode([&] { session->PasswordAdd("y"); }), 9990);
  try {
    session->PasswordAdd("y");
  } catch (const EkrBaseException& e) {
    EXPECT_EQ(e.ErrorString(), "Invalid handle to the function.");
  }
  EXPECT_EQ(RaisedCode([&] { session->PasswordRemoveAll(); }), 9990);
}

TEST_F(ServerSessionTest, TerminateWithCloseWaitsForTheThreadInside) {
  TkrSimpleLock& lock = *session->ActivityLock();
  lock.SetCloseWait(static_cast<uint32_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(kServerWaitBound).count()));
  TSignal inside, leave;
  std::atomic<bool> closedBeforeLeave{true};
  std::thread worker([&] {
    lock.Lock();
    inside.Set();
    leave.Wait();
    closedBeforeLeave = session->Closed();
    lock.Unlock();  // the last leave runs CloseAll
  });
  ASSERT_TRUE(inside.Wait());
  std::thread closer([&] { session->Terminate(true, true); });
  // The terminating thread waits on the lock's done event; let the worker leave.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  leave.Set();
  closer.join();
  worker.join();
  EXPECT_FALSE(closedBeforeLeave.load());
  EXPECT_TRUE(session->Closed());
  EXPECT_EQ(RaisedCode([&] { session->PasswordAdd("z"); }), 9990);
}

// A thread waiting in Terminate for the close holds on to the lock's done event: the
// session may be freed as soon as it is closed, while that thread is still waking up.
TEST_F(ServerSessionTest, TerminateWaitSurvivesTheSessionFreedAfterItsClose) {
  for (int round = 0; round < 20; ++round) {
    TkrServerSession* victim = s.OpenSession();
    TkrSimpleLock& lock = *victim->ActivityLock();
    TSignal inside, leave;
    std::thread worker([&] {
      lock.Lock();
      inside.Set();
      leave.Wait();
      lock.Unlock();
    });
    ASSERT_TRUE(inside.Wait());
    std::thread closer([&] { victim->Terminate(true, true); });
    // The closer has taken its hold on the done event once the close is pending.
    const auto until = std::chrono::steady_clock::now() + kServerWaitBound;
    while (!lock.ClosePending() && std::chrono::steady_clock::now() < until)
      std::this_thread::yield();
    ASSERT_TRUE(lock.ClosePending());
    leave.Set();
    worker.join();
    // Closed by the worker's last leave: free it at once, whether or not the closer woke.
    ASSERT_TRUE(victim->Closed());
    victim->Free();
    closer.join();
  }
}

TEST_F(ServerSessionTest, SqlDefaultLocaleIsReadOnceFromTheSessionOption) {
  struct Case {
    const char* value;  // null: no option
    int32_t locale;     // 0: no descriptor
  } cases[] = {{nullptr, 0}, {"abc", 0}, {"0", 0}, {"-5", 0}, {"1031", 1031}, {"2057", 2057}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "none");
    TkrServerSession* fresh = s.OpenSession();
    if (c.value) {
      ASSERT_EQ(fresh->OptionSet("SQL_DEFAULT_LOCALE", c.value), 0);
    }
    TkrLocaleDescriptor* locale = fresh->GetSqlDefaultLocale();
    if (c.locale == 0) {
      EXPECT_EQ(locale, nullptr);
    } else {
      ASSERT_NE(locale, nullptr);
      EXPECT_EQ(locale->Locale(), c.locale);
      EXPECT_TRUE(locale->IsLiteralDefaultLocale());
    }
    // Looked up once: a later change of the option is not seen.
    ASSERT_EQ(fresh->OptionSet("SQL_DEFAULT_LOCALE", "1036"), 0);
    EXPECT_EQ(fresh->GetSqlDefaultLocale(), locale);
    fresh->Free();
  }
}

TEST_F(ServerSessionTest, RegisteredClassNamesByKind) {
  rtl::TStringList list;
  for (uint8_t kind : {0, 1, 4, 5, 6, 7}) {
    SCOPED_TRACE(static_cast<int>(kind));
    list.Add("stale");
    EXPECT_EQ(session->GetRegisteredClassNames(kind, list), 0);
    EXPECT_GT(list.Count(), 0);
    EXPECT_EQ(list.IndexOf("stale"), -1);
  }
  EXPECT_EQ(session->GetRegisteredClassNames(6, list), 0);
  EXPECT_GE(list.IndexOf("Static"), 0) << list.Text();
  EXPECT_EQ(session->GetRegisteredClassNames(3, list), 0);
  ASSERT_GT(list.Count(), 1);
  EXPECT_EQ(list[0], "");
  for (uint8_t kind : {2, 8, 255}) {
    EXPECT_EQ(session->GetRegisteredClassNames(kind, list), 8712);
    EXPECT_EQ(list.Count(), 0);
  }
  auto* ext = new TRecordingExtender(session);
  ext->vetoAction = eaGetRegisteredClassNames;
  ext->veto = 10501;
  EXPECT_EQ(session->GetRegisteredClassNames(0, list), 10501);
  EXPECT_EQ(list.Count(), 0);
}

// ---- Tasks ---------------------------------------------------------------------------------

class TTestTask : public TkrServerTaskInfo {
  RTL_CLASS(TTestTask, TkrServerTaskInfo)
 public:
  using TkrServerTaskInfo::TkrServerTaskInfo;
  void Run() override {}
};

TEST_F(ServerSessionTest, TaskProgressAndCancellation) {
  struct Case {
    uint32_t total, read;
    uint8_t percent;
  } cases[] = {
      {0, 50, 0},                      // no total: unchanged
      {200, 50, 25},                   // plain
      {200, 200, 100},                 //
      {40000000, 20000000, 50},        // 2^24 or more: scaled down first
      {4000000000u, 3000000000u, 75},  // would overflow 32 bits unscaled
      {100, 16777216, 0},              // total shr 7 is 0: unchanged
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.total) + "/" + std::to_string(c.read));
    auto* task = rtl::Create<TTestTask>(session, c.total, TkrServerTaskInfo::NormalPriority);
    EXPECT_TRUE(session->Tasks().Contains(task));
    EXPECT_FALSE(task->UpdateProgress(c.read, 7, 0));
    bool finished = true;
    TkrTaskStatus status;
    EXPECT_EQ(task->GetStatus(finished, status), 0);
    EXPECT_FALSE(finished);
    EXPECT_EQ(status.Total, c.total);
    EXPECT_EQ(status.Read, c.read);
    EXPECT_EQ(status.Written, 7u);
    EXPECT_EQ(status.PercentDone, c.percent);
    task->Free();
  }
  auto* task = rtl::Create<TTestTask>(session, 10, TkrServerTaskInfo::NormalPriority);
  EXPECT_EQ(task->Cancel(), 0);
  EXPECT_EQ(task->Cancel(), 0);
  EXPECT_TRUE(task->CancelRequested());
  // The task notices at its next update, which changes nothing.
  EXPECT_TRUE(task->UpdateProgress(5, 5, 0));
  bool finished = false;
  TkrTaskStatus status;
  EXPECT_EQ(task->GetStatus(finished, status), 0);
  EXPECT_TRUE(finished);
  EXPECT_EQ(status.ErrorCode, 13062);
  EXPECT_EQ(krErrorCodeText(status.ErrorCode), "Update aborted.");
  EXPECT_EQ(status.Read, 0u);
  task->MarkFinished();
  // A task left in the session goes with it.
  session->Free();
  session = nullptr;
}

TEST_F(ServerSessionTest, AFreedTaskWaitsForItsRunningThread) {
  auto* task = rtl::Create<TTestTask>(session, 10, TkrServerTaskInfo::NormalPriority);
  task->SetThreadRunning(true);
  std::atomic<bool> sawCancel{false};
  std::thread worker([&] {
    while (!task->CancelRequested()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    sawCancel = true;
    task->SetThreadRunning(false);
  });
  task->Free();
  worker.join();
  EXPECT_TRUE(sawCancel.load());
  EXPECT_EQ(session->Tasks().Count(), 0);
}

// A task that waits for its cancellation, or refuses to start.
class TWaitingTask : public TkrServerTaskInfo {
  RTL_CLASS(TWaitingTask, TkrServerTaskInfo)
 public:
  TWaitingTask(TkrAbstractSession* session, bool failInit)
      : TkrServerTaskInfo(session, 10, NormalPriority), failInit_(failInit) {}
  void ThreadInit() override {
    if (failInit_) throw EkrBaseException(krErrOutOfMemory);
  }
  void Run() override {
    StartEvent().SetEvent();
    for (uint32_t read = 1; !UpdateProgress(read, read, 0); ++read)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Still busy for a moment after the cancellation was seen.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    Ended.store(true);
    MarkFinished();
  }
  std::atomic<bool> Ended{false};

 private:
  bool failInit_;
};

// Cancel reports the task finished only once its run has ended; a task whose thread could
// not start is freed by the handshake, without waiting.
TEST_F(ServerSessionTest, TaskThreadFinishesOnlyWhenItsRunHasEnded) {
  TkrServerTaskInfo* task = rtl::Create<TWaitingTask>(session, false);
  ASSERT_EQ(krStartServerTask(*session, 0, task), 0);
  ASSERT_NE(task, nullptr);
  EXPECT_TRUE(task->ThreadRunning());
  ASSERT_EQ(task->Cancel(), 0);
  bool finished = false;
  TkrTaskStatus status;
  while (true) {
    ASSERT_EQ(task->GetStatus(finished, status), 0);
    if (finished) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_TRUE(static_cast<TWaitingTask*>(task)->Ended.load());
  EXPECT_EQ(status.ErrorCode, 13062);
  task->Free();

  TkrServerTaskInfo* failing = rtl::Create<TWaitingTask>(session, true);
  EXPECT_EQ(krStartServerTask(*session, 0, failing), krErrOutOfMemory);
  EXPECT_EQ(failing, nullptr);
  // A preparation that failed frees its task and answers its code.
  TkrServerTaskInfo* prepared = rtl::Create<TWaitingTask>(session, false);
  EXPECT_EQ(krStartServerTask(*session, krErrTableFull, prepared), krErrTableFull);
  EXPECT_EQ(prepared, nullptr);
  EXPECT_EQ(session->Tasks().Count(), 0);
}

}  // namespace
