// Session components: opening a server session with login retries, timeouts, the default
// session of a thread, implicit databases, notifications and requests, and what happens
// when the engine goes.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "engine/client/krdb.h"
#include "engine/foundation/krllErrorCodes.h"
#include "engine/foundation/krllUtils.h"
#include "engine/server/krsrAliasHandler.h"
#include "engine/storage/krsrTimeoutHandling.h"
#include "platform/os/Locales.h"
#include "tests/engine/client/ClientTestSupport.h"
#include "tests/engine/server/ServerTestSupport.h"

namespace {

using namespace kr;
using cltest::RaisedDatabaseError;
using krtest::TStartedEngine;

// A ceiling for waiting on other threads, not a delay: a wait returns as soon as its future is
// ready, so only a stuck thread costs the full time.
constexpr auto kWait = std::chrono::seconds(20);

// A server session that records the requests passed to it and tells its notifiers on
// demand.
class TFakeServerSession : public TkrAbstractSession,
                           public IkrSessionRequests,
                           public IkrSessionNotifications {
  RTL_CLASS(TFakeServerSession, TkrAbstractSession)
 public:
  using TkrAbstractSession::TkrAbstractSession;

  // The streams are ignored; number and timeout go on record as they arrive here, so a test can
  // see what the session made of its own arguments.
  int32_t RequestExecute(uint32_t requestId, rtl::TStream*, rtl::TStream*,
                         uint32_t timeout) override {
    calls.push_back("execute " + std::to_string(requestId) + " " + std::to_string(timeout));
    return 0;
  }
  int32_t RequestPost(uint32_t requestId, rtl::TStream*, uint32_t timeout) override {
    calls.push_back("post " + std::to_string(requestId) + " " + std::to_string(timeout));
    return 0;
  }
  // There is no result to check, so the recorded line is the only evidence that a cancel got
  // through.
  void RequestCancel(uint32_t requestId, uint32_t timeout) override {
    calls.push_back("cancel " + std::to_string(requestId) + " " + std::to_string(timeout));
  }
  // Registration goes into the public list below, which lets a test play the closing server by
  // calling NotifyAll on it.
  void RegisterNotifier(std::shared_ptr<IkrSessionNotifier> notifier,
                        TkrSessionNotifierHandle& handle) override {
    notifications.RegisterNotifier(std::move(notifier), handle);
  }
  void UnregisterNotifier(const TkrSessionNotifierHandle& handle) override {
    notifications.UnregisterNotifier(handle);
  }

  std::vector<std::string> calls;
  TkrSessionNotifications notifications;
};

// An engine whose sessions need the password "secret"; it counts the attempts.
class TLoginEngine : public TkrBaseServerEngine {
  KR_COMPONENT_CLASS(TLoginEngine, TkrBaseServerEngine)
 public:
  explicit TLoginEngine(rtl::TComponent* owner) : TkrBaseServerEngine(owner) {}
  TkrExceptionClass GetExceptionClass() const override {
    return EkrBaseException::StaticClassInfo();
  }
  void GetServerGuid(rtl::TGUID& guid) override { guid = rtl::GUID_NULL; }
  // The session is set to null first, so a refused login leaves the caller no stale pointer, and
  // the attempt is recorded before the password is checked, so refusals are counted too. The user
  // name plays no part in the decision.
  int32_t SessionOpenEx(TkrAbstractSession*& session, const std::string& userName,
                        const std::string& password, const std::string& clientName,
                        uint32_t timeout, int32_t) override {
    session = nullptr;
    attempts.push_back(userName + "/" + password);
    if (password != "secret")
      return krSetThreadError(krErrUnknownUser, krErrorCodeText(krErrUnknownUser));
    // This engine is passed as the owner, so last is only a borrowed pointer. Nothing resets it
    // when a session closes: read it only while the session is open.
    last = rtl::Create<TFakeServerSession>(this, timeout, userName, password, clientName);
    session = last;
    return 0;
  }

  std::vector<std::string> attempts;
  TFakeServerSession* last = nullptr;
};

// A party told when a session closes.
class TClosingParty : public IkrSessionNotifier {
 public:
  void NotifySessionClosing() override { ++told; }
  // A count rather than a flag, so that being told twice for one closing would show.
  int told = 0;
};

// The hook takes a plain function with no object behind it, so the count has to be a global, which
// SetUp resets for each test.
int gBeeps = 0;
void CountBeep() {
  ++gBeeps;
}

// The program's login prompt: asked once, it gives the password the engine wants.
int gPrompts = 0;
// The answer is True only for the first call after gPrompts is set to 0. Later calls still fill in
// the good name and password but answer False, which shows whether a caller wrongly uses them
// after a refusal.
bool PromptOnce(std::string& userName, std::string& password) {
  ++gPrompts;
  userName = "carl";
  password = "secret";
  return gPrompts == 1;
}

// Each test begins with an inactive session S1 bound to a started engine of its own. The login
// hooks are shared by the whole program, so they are saved before a test and put back after it.
class SessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    krTimeoutStart(0, true);
    gBeeps = 0;
    // The exchange installs the counter and fetches the previous hook in one step. The prompt
    // below is only read, because a test that wants one installs it itself.
    beep = krLoginBeepHook.exchange(&CountBeep);
    prompt = krLoginPromptHook.load();
    session = rtl::MakeOwned<TkrSession>(nullptr);
    // The name matters to the tests: error messages carry it, as in "KarviDB: S1: ...".
    session->SetName("S1");
    session->SetServerEngine(s.engine.get());
  }
  void TearDown() override {
    // TearDown also runs after a failed ASSERT has left the test body early, so the hooks do not
    // leak into the next test.
    krLoginBeepHook.store(beep);
    krLoginPromptHook.store(prompt);
  }

  // Members are destroyed in reverse order, so the session goes before the folder and the engine
  // it uses. Keep the engine declared first.
  TStartedEngine s;
  krtest::TTempFolder data;
  rtl::Owned<TkrSession> session;
  TkrLoginBeepHook beep = nullptr;
  TkrLoginPromptHook prompt = nullptr;
};

// ---- Opening ---------------------------------------------------------------------------

TEST_F(SessionTest, StartOpensAServerSessionWithTheEffectiveTimeout) {
  session->SetUserName("anna");
  session->Open();
  ASSERT_EQ(session->State(), TkrStateComponentState::Started);
  TkrAbstractSession* server = session->ServerSession();
  ASSERT_NE(server, nullptr);
  // No timeout was set on the session, so 10000 is the value in force without one. Setting 0
  // further down must reach the server session as 0 and not turn back into this value.
  EXPECT_EQ(server->Timeout(), 10000u);
  EXPECT_EQ(server->ClientName(), "direct");
  EXPECT_EQ(server->UserName(), "anna");
  EXPECT_EQ(session->CurrentUserName(), "anna");
  // 0 is a timeout of its own; a change reaches the server session at once.
  session->SetTimeout(0);
  EXPECT_EQ(server->Timeout(), 0u);
  session->SetTimeout(2500);
  EXPECT_EQ(server->Timeout(), 2500u);

  // Names that need an inactive session: the same value is no change.
  session->SetUserName("anna");
  const auto raised = RaisedDatabaseError([&] { session->SetUserName("bert"); });
  EXPECT_EQ(raised.message,
            "KarviDB: S1: This component must be inactive when performing this operation. "
            "[no error code]");
  EXPECT_EQ(RaisedDatabaseError([&] { session->SetClientLocaleAsDefault(false); }).message,
            raised.message);
  // A refused setter must leave the old value in place as well as raise.
  EXPECT_EQ(session->UserName(), "anna");

  session->Close();
  EXPECT_EQ(session->ServerSession(), nullptr);
  EXPECT_EQ(session->CurrentUserName(), "");
  // Closing has to take the server session off the engine's books, not merely clear the client's
  // pointer to it.
  EXPECT_EQ(s.engine->SessionCount(), 0);
}

TEST_F(SessionTest, ClientLocaleBecomesTheServerSessionsDefaultLocale) {
  session->SetClientLocaleAsDefault(true);
  session->Open();
  std::string value;
  ASSERT_EQ(session->ServerSession()->OptionGet("SQL_DEFAULT_LOCALE", value), 0);
  // The expected text is worked out from the running thread's locale, so the test does not depend
  // on the machine's regional settings.
  EXPECT_EQ(value, rtl::IntToStr(os::GetThreadLocale()));
}

TEST_F(SessionTest, ActivationNeedsAnEngine) {
  // The fixture's session already has an engine, so a second one is made that never gets any.
  auto lone = rtl::MakeOwned<TkrSession>(nullptr);
  lone->SetName("Lone");
  const auto raised = RaisedDatabaseError([&] { lone->Open(); });
  EXPECT_EQ(raised.code, 15465);
  // The brackets hold one code twice, in hexadecimal and decimal: $3C69 is 15465.
  EXPECT_EQ(raised.message,
            "KarviDB: Lone: The session is not connected to a server engine. [$3C69/15465]");
  EXPECT_EQ(lone->State(), TkrStateComponentState::Inactive);
}

// Refused logins: one beep and no retry without a handler; a handler answering True is
// asked PasswordRetries times; the name and password finally used are kept.
TEST_F(SessionTest, LoginRetries) {
  // This local engine is destroyed before the fixture's session, which still refers to it. The
  // session is inactive by then, since the last Open of the test fails.
  auto engine = rtl::MakeOwned<TLoginEngine>(nullptr);
  engine->Open();
  session->SetServerEngine(engine.get());
  session->SetUserName("anna");
  session->SetPassword("wrong");

  // A single attempt is expected here, which also relies on no login prompt being installed in the
  // program when the test starts.
  auto raised = RaisedDatabaseError([&] { session->Open(); });
  EXPECT_EQ(raised.code, 10036);
  EXPECT_EQ(raised.message, "KarviDB: S1: Unknown user name or password. [$2734/10036]");
  EXPECT_EQ(engine->attempts.size(), 1u);
  EXPECT_EQ(gBeeps, 1);
  EXPECT_EQ(session->State(), TkrStateComponentState::Inactive);
  EXPECT_EQ(session->ServerSession(), nullptr);

  struct Login {
    int asked = 0;
    std::string give = "again";
    void Handle(TkrBaseSession*, std::string& user, std::string& password, bool& result) {
      ++asked;
      user = "bert";
      password = give;
      // The handler never gives up, so with a wrong password only the retry limit can end the
      // loop.
      result = true;
    }
  } login;
  // The event is an object pointer paired with a function without captures, which casts the
  // pointer back. The login object must therefore live as long as the event is set.
  session->OnLogin = {&login, [](void* self, TkrBaseSession* s, std::string& u, std::string& p,
                                 bool& r) { static_cast<Login*>(self)->Handle(s, u, p, r); }};
  engine->attempts.clear();
  gBeeps = 0;
  raised = RaisedDatabaseError([&] { session->Open(); });
  EXPECT_EQ(raised.code, 10036);
  // The first attempt uses the session's own properties and each of the three questions adds one
  // more: four attempts for three questions and three beeps.
  EXPECT_EQ(engine->attempts,
            (std::vector<std::string>{"anna/wrong", "bert/again", "bert/again", "bert/again"}));
  EXPECT_EQ(login.asked, 3);
  EXPECT_EQ(gBeeps, 3);

  engine->attempts.clear();
  login.give = "secret";
  session->SetBeepOnLoginError(false);
  session->Open();
  // Every Open starts again from the session's own name and password. What the handler supplied
  // last time was not written back to them, so anna is tried first.
  EXPECT_EQ(engine->attempts, (std::vector<std::string>{"anna/wrong", "bert/secret"}));
  EXPECT_EQ(session->CurrentUserName(), "bert");
  EXPECT_EQ(session->UserName(), "anna");
  session->Close();

  // Without a handler of its own the session asks the program's login prompt when one is
  // installed, and stops retrying when the prompt answers False.
  session->OnLogin = {};
  gPrompts = 0;
  krLoginPromptHook.store(&PromptOnce);
  engine->attempts.clear();
  session->Open();
  EXPECT_EQ(gPrompts, 1);
  EXPECT_EQ(engine->attempts, (std::vector<std::string>{"anna/wrong", "carl/secret"}));
  EXPECT_EQ(session->CurrentUserName(), "carl");
  session->Close();
  engine->attempts.clear();
  // gPrompts is not reset here, so the next question is the second one and PromptOnce answers
  // False.
  session->SetUserName("dora");
  EXPECT_EQ(RaisedDatabaseError([&] { session->Open(); }).code, 10036);
  EXPECT_EQ(gPrompts, 2);
  // The prompt did fill in carl and secret, but after its False they must not be tried.
  EXPECT_EQ(engine->attempts, (std::vector<std::string>{"dora/wrong"}));
}

// Requests pass to the server session's own (a timeout of 0 becoming the session's); without
// a server session that offers them they answer 11278.
TEST_F(SessionTest, RequestsAndNotificationsOfTheServerSession) {
  // The session is still inactive. Requests report this by their return code and do not raise,
  // unlike Open.
  EXPECT_EQ(session->RequestPost(1, nullptr, 0), 11278);
  EXPECT_EQ(krtest::LastErrorText(), "Cannot locate or connect to network server.");
  session->Open();  // the embedded engine's sessions take no requests
  EXPECT_EQ(session->RequestExecute(1, nullptr, nullptr, 0), 11278);
  session->RequestCancel(1, 0);
  session->Close();

  auto engine = rtl::MakeOwned<TLoginEngine>(nullptr);
  engine->Open();
  session->SetServerEngine(engine.get());
  session->SetPassword("secret");
  // 1500 differs from the explicit 40 used below, so the recorded text shows where each timeout
  // came from: 0 turns into 1500, while 40 passes unchanged.
  session->SetTimeout(1500);
  auto party = std::make_shared<TClosingParty>();
  TkrSessionNotifierHandle handle;
  // The party registers with the session before any server session exists, and must still be told
  // later through the one that Open creates.
  session->SessionNotifications().RegisterNotifier(party, handle);
  session->Open();
  TFakeServerSession* server = engine->last;
  EXPECT_EQ(session->RequestExecute(7, nullptr, nullptr, 0), 0);
  EXPECT_EQ(session->RequestPost(8, nullptr, 40), 0);
  session->RequestCancel(9, 0);
  EXPECT_EQ(server->calls,
            (std::vector<std::string>{"execute 7 1500", "post 8 40", "cancel 9 1500"}));

  // The server session tells the session that it closes; the session tells its parties.
  server->notifications.NotifyAll();
  EXPECT_EQ(party->told, 1);
  // Stopping tells the parties registered since.
  session->SessionNotifications().RegisterNotifier(party, handle);
  session->Close();
  // The count goes from 1 to 2, so the stop is heard once: the first registration was used up by
  // the earlier notification and adds no second call.
  EXPECT_EQ(party->told, 2);
}

// ---- Implicit databases and aliases ------------------------------------------------------

TEST_F(SessionTest, ImplicitDatabasesOfAliasNames) {
  ASSERT_EQ(s.engine->AliasHandler()->AliasAdd("Stock", data.Path()), 0);
  // Finding only looks. It must not create a database, even though the alias exists.
  EXPECT_EQ(session->FindDatabase("Stock"), nullptr);
  EXPECT_EQ(session->DatabaseCount(), 0);

  // The session was never opened explicitly; opening a database through it is enough.
  TkrDatabase* stock = session->OpenDatabase("Stock");
  EXPECT_EQ(stock->State(), TkrStateComponentState::Started);
  EXPECT_TRUE(stock->Implicit());
  // The session owns the implicit database, so the test holds a bare pointer and must not free it.
  EXPECT_EQ(stock->Owner(), session.get());
  EXPECT_EQ(stock->AliasName(), "Stock");
  // Names match without regard to case, and a repeated open returns the same object, so the count
  // stays at 1.
  EXPECT_EQ(session->OpenDatabase("STOCK"), stock);
  EXPECT_EQ(session->FindDatabase("stock"), stock);
  EXPECT_EQ(session->DatabaseCount(), 1);

  std::string path;
  EXPECT_EQ(session->GetAliasPath("Stock", path), 0);
  EXPECT_EQ(path, data.Path());
  EXPECT_TRUE(session->AliasExists("stock"));
  EXPECT_FALSE(session->AliasExists("Nowhere"));
  // An empty name and a malformed one are told apart by their codes, and both are returned, not
  // raised.
  EXPECT_EQ(session->GetAliasPath("", path), 10014);
  EXPECT_EQ(session->GetAliasPath("a:b", path), 10067);

  const auto raised = RaisedDatabaseError([&] { session->OpenDatabase("a:b"); });
  EXPECT_EQ(raised.code, 10067);
  // The malformed name is refused without leaving a database behind in the list.
  EXPECT_EQ(session->DatabaseCount(), 1);

  // An unknown alias fails to open and leaves the database inactive.
  TkrDatabase* nowhere = session->FindOrCreateDatabase("Nowhere", true);
  EXPECT_NE(RaisedDatabaseError([&] { nowhere->Open(); }).code, -1);
  EXPECT_EQ(nowhere->State(), TkrStateComponentState::Inactive);
  // Unlike the malformed name, the unknown alias leaves its database in the list although opening
  // it failed, hence 2.
  EXPECT_EQ(session->DatabaseCount(), 2);
}

// Stopping the session takes its databases down; freeing it frees its implicit databases
// and only unbinds the others.
TEST_F(SessionTest, DatabasesFollowTheSession) {
  ASSERT_EQ(s.engine->AliasHandler()->AliasAdd("Stock", data.Path()), 0);
  TkrDatabase* implicit = session->OpenDatabase("Stock");
  // This database belongs to the test and is only bound to the session, in contrast to the
  // implicit one.
  auto own = rtl::MakeOwned<TkrDatabase>(nullptr);
  own->SetSession(session.get());
  own->SetAliasPath(data.Path());
  own->Open();
  session->Close();
  EXPECT_EQ(implicit->State(), TkrStateComponentState::Inactive);
  EXPECT_EQ(own->State(), TkrStateComponentState::Inactive);
  EXPECT_EQ(session->State(), TkrStateComponentState::Inactive);
  // The dependency works upwards too: opening a database starts its stopped session.
  own->Open();
  EXPECT_EQ(session->State(), TkrStateComponentState::Started);

  struct TWatcher : rtl::TComponent {
    using rtl::TComponent::TComponent;
    std::vector<rtl::TComponent*> gone;
    void Notification(rtl::TComponent* c, rtl::TOperation op) override {
      rtl::TComponent::Notification(c, op);
      if (op == rtl::opRemove) gone.push_back(c);
    }
  };
  // The watcher is separate from the session, so it outlives it and its list can be read
  // afterwards.
  auto watcher = rtl::MakeOwned<TWatcher>(nullptr);
  implicit->FreeNotification(watcher.get());
  session.reset();
  // The implicit pointer dangles by now. It is only compared with the recorded address and must
  // not be dereferenced.
  EXPECT_EQ(watcher->gone, (std::vector<rtl::TComponent*>{implicit}));
  EXPECT_EQ(own->Session(), nullptr);
  EXPECT_EQ(own->State(), TkrStateComponentState::Inactive);
}

TEST_F(SessionTest, AnEngineThatGoesTakesTheSessionDown) {
  session->Open();
  // The engine is freed while the session is open, so the session must let go of both the engine
  // and the server session by itself.
  s.engine.reset();
  EXPECT_EQ(session->State(), TkrStateComponentState::Inactive);
  EXPECT_EQ(session->ServerEngine(), nullptr);
  EXPECT_EQ(session->ServerSession(), nullptr);
}

// ---- Default sessions ------------------------------------------------------------------

TEST_F(SessionTest, OneDefaultSessionPerThread) {
  auto second = rtl::MakeOwned<TkrSession>(nullptr);
  second->SetName("S2");
  // The default belongs to the thread, and the tests share this one, so a test that left a default
  // behind would fail this check.
  EXPECT_EQ(krGetDefaultSession(), nullptr);
  session->SetDefault(true);
  EXPECT_EQ(krGetDefaultSession(), session.get());
  second->SetDefault(true);
  // Asking the displaced session is allowed here and gives False, because both sessions were made
  // default on this same thread.
  EXPECT_FALSE(session->GetDefault());
  EXPECT_TRUE(second->GetDefault());
  EXPECT_EQ(krGetDefaultSession(), second.get());

  // Components made now bind to the default session and its default transaction context.
  auto context = rtl::MakeOwned<TkrTransContext>(nullptr);
  // Binding happens on construction, so the context and the database must be made after the
  // defaults they are to pick up.
  EXPECT_EQ(context->Session(), second.get());
  context->SetDefault(true);
  auto database = rtl::MakeOwned<TkrDatabase>(nullptr);
  EXPECT_EQ(database->Session(), second.get());
  EXPECT_EQ(database->TransContext(), context.get());

  second.reset();
  EXPECT_EQ(krGetDefaultSession(), nullptr);
  EXPECT_EQ(database->Session(), nullptr);
}

// The default of another thread is refused with 8455; freeing it on this thread clears that
// thread's default without writing into the thread's own storage, and a session whose
// thread has ended is freed safely.
TEST_F(SessionTest, DefaultSessionOfAnotherThread) {
  std::promise<void> made, freed;
  std::shared_future<void> freedSignal = freed.get_future().share();
  // The thread sets its default and then stays alive until the session has been freed, so its own
  // storage still exists at that moment. Its result is what it finds as its default afterwards.
  std::future<TkrBaseSession*> after = std::async(std::launch::async, [&] {
    session->SetDefault(true);
    made.set_value();
    // The wait is bounded because the destructor of a future from std::async waits for the task.
    // If the test left early without giving the signal, an endless wait here would hang it.
    freedSignal.wait_for(kWait);
    return krGetDefaultSession();
  });
  ASSERT_EQ(made.get_future().wait_for(kWait), std::future_status::ready);
  EXPECT_EQ(krGetDefaultSession(), nullptr);
  auto raised = RaisedDatabaseError([&] { (void)session->GetDefault(); });
  EXPECT_EQ(raised.code, 8455);
  EXPECT_EQ(raised.message,
            "KarviDB: S1: Default session has been used in another thread [$2107/8455]");
  EXPECT_EQ(RaisedDatabaseError([&] { session->SetDefault(false); }).code, 8455);
  // Taking the default over is refused just like giving it up: only the thread that holds it may
  // change it.
  EXPECT_EQ(RaisedDatabaseError([&] { session->SetDefault(true); }).code, 8455);

  // The session must be freed before the signal is given; otherwise the other thread could read
  // its default too early.
  session.reset();
  freed.set_value();
  ASSERT_EQ(after.wait_for(kWait), std::future_status::ready);
  EXPECT_EQ(after.get(), nullptr);

  auto orphan = rtl::MakeOwned<TkrSession>(nullptr);
  // The thread is joined at once, so it has ended, and its storage with it, while the session is
  // still marked as its default.
  std::thread([&] { orphan->SetDefault(true); }).join();
  EXPECT_EQ(RaisedDatabaseError([&] { (void)orphan->GetDefault(); }).code, 8455);
  orphan.reset();
}

TEST_F(SessionTest, ThreadsEachWithTheirOwnDefaultSession) {
  constexpr int kThreads = 4;
  std::vector<rtl::Owned<TkrSession>> sessions;
  // All sessions are made before the first thread starts, so the vector does not change while the
  // threads index into it, each at its own place.
  for (int i = 0; i < kThreads; ++i) sessions.push_back(rtl::MakeOwned<TkrSession>(nullptr));
  std::vector<std::future<bool>> results;
  for (int i = 0; i < kThreads; ++i)
    results.push_back(std::async(std::launch::async, [&, i] {
      for (int round = 0; round < 50; ++round) {
        sessions[static_cast<size_t>(i)]->SetDefault(true);
        // A mismatch ends the task with False, and the main thread reports it when it collects the
        // results.
        if (krGetDefaultSession() != sessions[static_cast<size_t>(i)].get()) return false;
        sessions[static_cast<size_t>(i)]->SetDefault(false);
        if (krGetDefaultSession() != nullptr) return false;
      }
      // The default is deliberately left set as the thread ends, so that the final clear frees
      // sessions in that state.
      sessions[static_cast<size_t>(i)]->SetDefault(true);
      return true;
    }));
  for (auto& r : results) {
    ASSERT_EQ(r.wait_for(kWait), std::future_status::ready);
    EXPECT_TRUE(r.get());
  }
  sessions.clear();  // each still the default of its ended thread
}

}  // namespace
