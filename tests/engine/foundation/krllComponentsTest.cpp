/*
 * Exercises the component classes through fakes that write down what happens to them. TFakeState
 * puts each step and state change into a journal shared by the fixture, so a test can compare the
 * exact order across several components, and it can be told to fail in a given step. TVetoer and
 * TListener sit at the other end of a link and react to notifications, and TRecordingLog keeps the
 * log entries sent to it. On this base the tests cover the climb from Inactive over Stopped to
 * Started and back, undoing after failures, links between components, exception texts, class
 * registration, settings and the stream form.
 */
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "engine/foundation/krllComponents.h"
#include "engine/foundation/krllStreams.h"
#include "platform/rtl/DateUtils.h"
#include "platform/rtl/Streams.h"

namespace {

using namespace kr;
using S = TkrStateComponentState;
using Tr = TkrStateTransition;

using Journal = std::vector<std::string>;

// ---- Fakes -------------------------------------------------------------------------------

struct LogLine {
  // One received entry. The timestamp is not kept, so expectations do not depend on the time of
  // the run.
  std::string text;
  int32_t code;
  TkrLogPriority priority;
  std::string category;
  uint32_t tag;
};

// Keeps every entry it receives.
class TRecordingLog : public TkrBaseLog {
  KR_COMPONENT_CLASS(TRecordingLog, TkrBaseLog)
 public:
  explicit TRecordingLog(rtl::TComponent* owner) : TkrBaseLog(owner) {}
  std::vector<LogLine> lines;

  // The other overrides all end here, so one logging call adds one line whatever form it had.
  void LogEntry(const std::string& text, int32_t code, TkrLogPriority priority,
                const std::string& category, rtl::TDateTime, uint32_t tag) override {
    lines.push_back({text, code, priority, category, tag});
  }
  void LogEntryFmt(std::string_view fmt, rtl::ArrayOfConst args, int32_t code,
                   TkrLogPriority priority, const std::string& category, rtl::TDateTime ts,
                   uint32_t tag) override {
    LogEntry(rtl::Format(fmt, args), code, priority, category, ts, tag);
  }
  // Only the size is recorded, as text: a buffer of 16 bytes becomes "buffer 16". LogData below
  // likewise keeps its text and drops the bytes.
  void LogBuffer(const void*, int32_t size, int32_t code, TkrLogPriority priority,
                 const std::string& category, rtl::TDateTime ts, uint32_t tag) override {
    LogEntry("buffer " + std::to_string(size), code, priority, category, ts, tag);
  }
  void LogLines(const rtl::TStringList& l, int32_t code, TkrLogPriority priority,
                const std::string& category, rtl::TDateTime ts, uint32_t tag) override {
    LogEntry(l.Text(), code, priority, category, ts, tag);
  }
  void LogData(const std::string& text, const void*, int32_t, int32_t code, TkrLogPriority priority,
               const std::string& category, rtl::TDateTime ts, uint32_t tag) override {
    LogEntry(text, code, priority, category, ts, tag);
  }
};

using rtl::Exception;
// Derives from the general Exception, not from an engine class, so it carries no engine error
// code; the log entry for it is expected to use 15521.
RTL_DECLARE_EXCEPTION(EFakeFailure, Exception);

// Records its steps and state changes into a journal; a step named in failOn fails.
class TFakeState : public TkrStateComponent {
  KR_COMPONENT_CLASS(TFakeState, TkrStateComponent)
 public:
  // Without a journal the steps still run and can fail, but nothing is recorded.
  explicit TFakeState(rtl::TComponent* owner) : TkrStateComponent(owner) {}
  TFakeState(rtl::TComponent* owner, Journal* journal, const std::string& name)
      : TkrStateComponent(owner), journal_(journal) {
    SetName(name);
  }

  // Names of steps that throw, such as "DoStart". It can be changed between calls, so a component
  // can come up normally and then fail on the way down.
  std::set<std::string> failOn;
  std::set<const TkrComponent*> needs;  // DependsOn answers True for these
  bool uptime = false;

  // The answer is looked up per call, so clearing needs takes effect at once even though the link
  // itself stays.
  bool DependsOn(const TkrComponent* c) const override { return needs.count(c) > 0; }
  bool HasUptime() const override { return uptime; }

  using TkrStateComponent::Loaded;
  using TkrStateComponent::Loading;
  using TkrStateComponent::SetDesigning;
  using TkrStateComponent::Updating;

 protected:
  void DoActivate() override { Step("DoActivate"); }
  void DoDeactivate() override { Step("DoDeactivate"); }
  void DoStart() override { Step("DoStart"); }
  void DoStop() override { Step("DoStop"); }
  // The line is written before the base class runs, so it comes ahead of anything the base
  // handling causes in other components.
  void StateChanged(S from, S to) override {
    Log(Name() + ": " + krStateComponentStateText(from) + "->" + krStateComponentStateText(to));
    TkrStateComponent::StateChanged(from, to);
  }

 private:
  // Journals before it throws, so a failed step still shows up in the expected lists. A step
  // without a state line after it is therefore one that failed or was undone.
  void Step(const std::string& step) {
    Log(Name() + "." + step);
    if (failOn.count(step)) throw EFakeFailure(step + " failed");
  }
  void Log(const std::string& s) {
    if (journal_) journal_->push_back(s);
  }
  // Not owned. It must outlive the component, because destroying a started component still writes
  // its last steps here.
  Journal* journal_ = nullptr;
};

// Adds nothing; it only gives the companion class test a class whose ancestor has the companion.
class TFakeStateChild : public TFakeState {
  KR_COMPONENT_CLASS(TFakeStateChild, TFakeState)
 public:
  using TFakeState::TFakeState;
};

// A linked component that vetoes one step of the components it is linked to.
class TVetoer : public TkrComponent {
  KR_COMPONENT_CLASS(TVetoer, TkrComponent)
 public:
  explicit TVetoer(rtl::TComponent* owner) : TkrComponent(owner) {}
  // The one step to refuse. By default a component may reach Stopped but not Started.
  S vetoFrom = S::Stopped, vetoTo = S::Started;
  int vetoes = 0;
  void DependencyNotification(TkrComponent* sender, TkrDependencyOperation op,
                              void* data) override {
    TkrComponent::DependencyNotification(sender, op, data);
    // The cast below is valid only for this operation, since data has another meaning or is null
    // for others.
    if (op != TkrDependencyOperation::StateChanging) return;
    auto* d = static_cast<TkrStateChangeData*>(data);
    if (d->FromState == vetoFrom && d->ToState == vetoTo) {
      ++vetoes;
      // This exception class marks a refusal rather than a failure: the component stops where it
      // is and SetActive returns normally.
      throw EkrAbortStateChange("no");
    }
  }
};

class StateTest : public ::testing::Test {
 protected:
  // The stored error text belongs to the thread and outlives a test. Left in place, it could be
  // picked up by the next exception built from the same code.
  void SetUp() override { krStoreThreadError(0, ""); }
  template <class T = TFakeState>
  rtl::Owned<T> Make(const std::string& name, rtl::TComponent* owner = nullptr) {
    return rtl::Owned<T>(rtl::Create<T>(owner, &journal, name));
  }
  // As a fixture member it is destroyed after the local components of the test body, so their last
  // steps still have somewhere to go.
  Journal journal;
};

// ---- The state machine --------------------------------------------------------------------

TEST_F(StateTest, OneStepAtATimeUpAndDown) {
  // Fixes the time, so StartTime can be compared exactly.
  rtl::TManualClock clock(45000.5);
  rtl::TClockOverride useClock(clock);
  auto a = Make("A");
  std::vector<Tr> transitions;
  // The handler receives one untyped pointer, so the component and the list are bundled. The
  // bundle must stay alive while a can change state; a is Inactive again before it goes out of
  // scope.
  struct Ctx {
    TFakeState* a;
    std::vector<Tr>* t;
  } ctx{a.get(), &transitions};
  a->OnStateTransChanged = {&ctx, [](void* self, rtl::TObject*) {
                              auto* c = static_cast<Ctx*>(self);
                              c->t->push_back(c->a->Transition());
                            }};
  a->SetActive(true);
  EXPECT_EQ(journal,
            (Journal{"A.DoActivate", "A: Inactive->Stopped", "A.DoStart", "A: Stopped->Started"}));
  // The event fires twice per step, once when the transition begins and once when it is back to
  // None. Two steps give four entries.
  EXPECT_EQ(transitions, (std::vector<Tr>{Tr::Activate, Tr::None, Tr::Start, Tr::None}));
  EXPECT_EQ(a->State(), S::Started);
  EXPECT_TRUE(a->GetActive());
  EXPECT_TRUE(a->ActiveRuntime());
  EXPECT_EQ(a->StartTime(), 45000.5);

  journal.clear();
  a->SetActive(false);
  EXPECT_EQ(journal,
            (Journal{"A.DoStop", "A: Started->Stopped", "A.DoDeactivate", "A: Stopped->Inactive"}));
  EXPECT_EQ(a->State(), S::Inactive);
  // Zero stands for not started; stopping clears the time rather than keeping the last one.
  EXPECT_EQ(a->StartTime(), 0);
  EXPECT_FALSE(a->ActiveRuntime());
}

TEST_F(StateTest, StateAndTransitionTables) {
  // Every target reached from every state with the tables' steps, and the kinds.
  EXPECT_EQ(krNextState(S::Inactive, S::Started), S::Stopped);
  // krNextState gives only the next step towards a target, so from Started the way to Inactive
  // first leads to Stopped.
  EXPECT_EQ(krNextState(S::Started, S::Inactive), S::Stopped);
  EXPECT_EQ(krNextState(S::Stopped, S::Unsupported), S::Inactive);
  EXPECT_EQ(krNextState(S::Unsupported, S::Started), S::Unsupported);
  // krStateTransition names the direct step between two states. Inactive to Started would skip
  // Stopped, so it is Invalid, although SetActive can reach that target in two steps.
  EXPECT_EQ(krStateTransition(S::Inactive, S::Started), Tr::Invalid);
  EXPECT_EQ(krStateTransition(S::Stopped, S::Inactive), Tr::Deactivate);
  EXPECT_EQ(krStateTransition(S::Inactive, S::Unsupported), Tr::None);
  EXPECT_TRUE(krTransitionGoesUp(Tr::Start));
  EXPECT_FALSE(krTransitionGoesUp(Tr::Invalid));
  EXPECT_EQ(krStateComponentStateText(S::Unsupported), "Unsupported");
}

TEST_F(StateTest, VetoStopsSilentlyAtTheLastStateReached) {
  auto a = Make("A");
  rtl::Owned<TVetoer> v(rtl::Create<TVetoer>(nullptr));
  // The link is what brings the state-changing notification to the vetoer; no DependsOn is needed
  // for that.
  a->AddDependency(v.get());
  a->SetActive(true);  // no exception
  EXPECT_EQ(a->State(), S::Stopped);
  EXPECT_EQ(a->Transition(), Tr::None);
  EXPECT_EQ(v->vetoes, 1);
  // There is no DoStart line: the linked components are asked before the step runs, so a refusal
  // leaves nothing to undo.
  EXPECT_EQ(journal, (Journal{"A.DoActivate", "A: Inactive->Stopped"}));
}

TEST_F(StateTest, FailingStartIsUndoneToInactiveAndLogged) {
  auto a = Make("A");
  // Declared after a and so destroyed first; a must then drop its link to the log.
  rtl::Owned<TRecordingLog> log(rtl::Create<TRecordingLog>(nullptr));
  a->SetEventLog(log.get());
  a->SetEventLogEnabled(true);
  a->failOn = {"DoStart"};
  try {
    a->SetActive(true);
    FAIL();
  } catch (const EFakeFailure& e) {
    EXPECT_EQ(e.Message(), "DoStart failed");  // the caller gets what DoStart raised
  }
  EXPECT_EQ(a->State(), S::Inactive);
  EXPECT_EQ(a->Transition(), Tr::None);
  // DoStop follows the failed DoStart to clean up whatever it had begun, without a state line
  // because Started was never reached. Then the ordinary step down from Stopped runs and leaves
  // the component fully Inactive.
  EXPECT_EQ(journal, (Journal{"A.DoActivate", "A: Inactive->Stopped", "A.DoStart", "A.DoStop",
                              "A.DoDeactivate", "A: Stopped->Inactive"}));
  // Exactly one entry, although the failure passed through several steps of undoing.
  ASSERT_EQ(log->lines.size(), 1u);
  const LogLine& l = log->lines[0];
  EXPECT_EQ(l.text,
            "Error while changing state (Stopped -> Started): EFakeFailure: DoStart failed");
  EXPECT_EQ(l.code, 15521);  // not an engine exception
  EXPECT_EQ(l.priority, lpError);
  EXPECT_EQ(l.category, "default");
  EXPECT_EQ(l.tag, krLogEntryTag);
}

TEST_F(StateTest, FailuresOnTheWayUpCarryTheirCodeAndLeaveInactive) {
  // An engine exception from DoActivate: undone by DoDeactivate, logged with its code.
  struct Case {
    // The step to fail and the full journal expected. A failing DoActivate is undone by
    // DoDeactivate alone, with no state line because the component never left Inactive; a failing
    // DoStart has two levels to undo.
    std::string failOn;
    Journal journal;
  };
  const Case cases[] = {
      {"DoActivate", {"A.DoActivate", "A.DoDeactivate"}},
      {"DoStart",
       {"A.DoActivate", "A: Inactive->Stopped", "A.DoStart", "A.DoStop", "A.DoDeactivate",
        "A: Stopped->Inactive"}},
  };
  for (const Case& c : cases) {
    // The journal is shared by all cases, so each starts with an empty one.
    journal.clear();
    auto a = Make("A");
    rtl::Owned<TRecordingLog> log(rtl::Create<TRecordingLog>(nullptr));
    a->SetEventLog(log.get());
    a->SetEventLogEnabled(true);
    a->failOn = {c.failOn};
    EXPECT_THROW(a->SetActive(true), EFakeFailure) << c.failOn;
    EXPECT_EQ(a->State(), S::Inactive) << c.failOn;
    EXPECT_EQ(journal, c.journal) << c.failOn;
    EXPECT_EQ(log->lines.size(), 1u) << c.failOn;
  }
  // A disabled component refuses to come up with its own exception class.
  journal.clear();
  auto b = Make("B");
  // Enabled is checked before the first step, so the journal stays empty and nothing needs
  // undoing.
  b->SetEnabled(false);
  try {
    b->SetActive(true);
    FAIL();
  } catch (const EkrStateComponentException& e) {
    EXPECT_STREQ(e.what(), "KarviDB: B: The Component is disabled. [no error code]");
  }
  EXPECT_EQ(b->State(), S::Inactive);
  EXPECT_TRUE(journal.empty());
}

TEST_F(StateTest, GoingDownAlwaysSucceeds) {
  auto a = Make("A");
  a->SetActive(true);
  // Both steps down will throw. The component must still end at Inactive, because a shutdown that
  // stops halfway would leave it neither usable nor released.
  a->failOn = {"DoStop", "DoDeactivate"};
  journal.clear();
  a->SetActive(false);  // swallowed
  EXPECT_EQ(a->State(), S::Inactive);
  // The failed steps send no state-changed notification.
  EXPECT_EQ(journal, (Journal{"A.DoStop", "A.DoDeactivate"}));
}

TEST_F(StateTest, UnsupportedNeverMoves) {
  auto a = Make("A");
  // Reachable from Inactive only by asking for it. Once there, the calls below neither run a step
  // nor raise an error.
  a->ChangeState(S::Unsupported);
  EXPECT_EQ(a->State(), S::Unsupported);
  journal.clear();
  a->SetActive(false);
  a->SetActive(true);
  a->ChangeState(S::Inactive);
  EXPECT_EQ(a->State(), S::Unsupported);
  EXPECT_TRUE(journal.empty());
}

TEST_F(StateTest, DependenciesAreBroughtUpFirstAndDownFirst) {
  auto a = Make("A");
  auto b = Make("B");
  a->needs = {b.get()};  // A depends on B
  // Both parts are needed: the link lets the two notify each other, and DependsOn says which one
  // follows. The last part of the test keeps the link and clears only needs.
  a->AddDependency(b.get());
  a->SetActive(true);
  // The two climb level by level, not one after the other. B reaches Stopped before A does, and A
  // waits there until B is Started.
  EXPECT_EQ(journal,
            (Journal{"B.DoActivate", "B: Inactive->Stopped", "A.DoActivate", "A: Inactive->Stopped",
                     "B.DoStart", "B: Stopped->Started", "A.DoStart", "A: Stopped->Started"}));
  journal.clear();
  // Stopping B takes A along, with A first on each level, so A never runs on top of a B that is
  // already lower.
  b->SetActive(false);
  EXPECT_EQ(journal, (Journal{"A.DoStop", "A: Started->Stopped", "B.DoStop", "B: Started->Stopped",
                              "A.DoDeactivate", "A: Stopped->Inactive", "B.DoDeactivate",
                              "B: Stopped->Inactive"}));
  // Without DependsOn on either side neither follows the other.
  a->needs.clear();
  journal.clear();
  // The link is still there, but without DependsOn A comes up alone and B stays Inactive.
  a->SetActive(true);
  EXPECT_EQ(b->State(), S::Inactive);
  b->SetActive(true);
  journal.clear();
  b->SetActive(false);
  EXPECT_EQ(a->State(), S::Started);
  EXPECT_EQ(journal,
            (Journal{"B.DoStop", "B: Started->Stopped", "B.DoDeactivate", "B: Stopped->Inactive"}));
}

TEST_F(StateTest, DependencyThatCannotComeUpStopsTheDependent) {
  auto a = Make("A");
  auto b = Make("B");
  a->needs = {b.get()};
  a->AddDependency(b.get());
  // B fails only on its second level. By the order shown above A has already reached Stopped by
  // then, so A must be taken back as well, and the caller of A gets B's exception.
  b->failOn = {"DoStart"};
  EXPECT_THROW(a->SetActive(true), EFakeFailure);
  EXPECT_EQ(a->State(), S::Inactive);
  EXPECT_EQ(b->State(), S::Inactive);
}

TEST_F(StateTest, DestroyingAStartedComponentStopsItThroughTheDerivedClass) {
  // Freed on its own, and freed by its owner.
  TFakeState* a = rtl::Create<TFakeState>(nullptr, &journal, "A");
  a->SetActive(true);
  journal.clear();
  // In C++ a virtual call from a base destructor no longer reaches the derived override. The
  // journaled DoStop and DoDeactivate therefore show that the shutdown ran while the TFakeState
  // part still existed.
  a->Free();
  EXPECT_EQ(journal,
            (Journal{"A.DoStop", "A: Started->Stopped", "A.DoDeactivate", "A: Stopped->Inactive"}));

  rtl::TComponent* owner = rtl::Create<rtl::TComponent>(nullptr);
  TFakeState* b = rtl::Create<TFakeState>(owner, &journal, "B");
  b->SetActive(true);
  journal.clear();
  // The owner frees what it owns, and the same orderly shutdown has to happen on this path.
  owner->Free();
  EXPECT_EQ(journal,
            (Journal{"B.DoStop", "B: Started->Stopped", "B.DoDeactivate", "B: Stopped->Inactive"}));
}

TEST_F(StateTest, VetoDoesNotKeepADestroyedComponentUp) {
  TFakeState* a = rtl::Create<TFakeState>(nullptr, &journal, "A");
  rtl::Owned<TVetoer> v(rtl::Create<TVetoer>(nullptr));
  // Turns the veto around, so that it refuses the step down from Started.
  v->vetoFrom = S::Started;
  v->vetoTo = S::Stopped;
  a->AddDependency(v.get());
  a->SetActive(true);
  a->SetActive(false);  // vetoed while alive
  EXPECT_EQ(a->State(), S::Started);
  journal.clear();
  // A raw pointer is used because the test frees the component itself. During destruction the
  // refusal no longer counts: both steps down run, and the link disappears from the vetoer's side
  // too.
  a->Free();
  EXPECT_EQ(journal,
            (Journal{"A.DoStop", "A: Started->Stopped", "A.DoDeactivate", "A: Stopped->Inactive"}));
  EXPECT_TRUE(v->Dependents().empty());
}

TEST_F(StateTest, ChecksLoadingAndStoredActive) {
  auto a = Make("A");
  try {
    a->CheckStarted();
    FAIL();
  } catch (const EkrStateComponentException& e) {
    EXPECT_EQ(e.ErrorString(), "This component must be started when performing this operation.");
  }
  a->SetActive(true);
  // A check normally only raises an error and leaves the state alone, so the component is still
  // Started for the lines below.
  EXPECT_THROW(a->CheckInactive(), EkrStateComponentException);
  EXPECT_THROW(a->CheckInactiveOrStopped(), EkrStateComponentException);
  a->Updating();  // while updating the checks bring the component where it must be
  a->CheckInactiveOrStopped();
  EXPECT_EQ(a->State(), S::Stopped);
  a->CheckInactive();
  EXPECT_EQ(a->State(), S::Inactive);
  a->CheckStarted();
  EXPECT_EQ(a->State(), S::Started);

  // ActiveRuntime set while loading is applied by Loaded.
  auto b = Make("B");
  b->Loading();
  // Setting Active between Loading and Loaded is only remembered, because the component's other
  // properties may not have been read yet.
  b->SetActiveRuntime(true);
  EXPECT_EQ(b->State(), S::Inactive);
  b->Loaded();
  EXPECT_EQ(b->State(), S::Started);

  // At design time a failure of Loaded goes to the application's handler.
  static int handled = 0;
  // The lambda captures nothing and counts through a static variable. The handler is removed again
  // below so that it does not stay installed for later tests.
  rtl::SetApplicationHandleException([](rtl::TObject*) { ++handled; });
  auto c = Make("C");
  c->SetDesigning(true);
  // The failure must not come out of Loaded: the call below stands without a try, so an escaping
  // exception would fail the test.
  c->failOn = {"DoActivate"};
  c->Loading();
  c->SetActiveDesigntime(true);
  c->Loaded();
  rtl::SetApplicationHandleException(nullptr);
  EXPECT_EQ(handled, 1);
  EXPECT_EQ(c->State(), S::Inactive);

  // The Active setting is applied once.
  struct Source : TkrSettingsSource {
    // Only booleans are answered from here. The other reads return the caller's default, which is
    // enough for the two settings these components define.
    std::map<std::string, bool> values;
    std::string ReadString(const std::string&, const std::string& def) const override {
      return def;
    }
    bool ReadBoolean(const std::string& name, bool def) const override {
      auto it = values.find(name);
      return it == values.end() ? def : it->second;
    }
    int64_t ReadInteger(const std::string&, int64_t def) const override { return def; }
    int64_t ValueCount() const override { return static_cast<int64_t>(values.size()); }
  } source;
  source.values = {{"Active", true}, {"EventLogEnabled", true}};
  auto d = Make("D");
  // Loading only stores Active. The component comes up when ApplyStoredActive is called, which
  // also clears the stored flag so that a second call cannot start it again.
  d->LoadSettings(source);
  EXPECT_TRUE(d->StoredActive());
  EXPECT_TRUE(d->GetEventLogEnabled());
  EXPECT_EQ(d->State(), S::Inactive);
  d->ApplyStoredActive();
  EXPECT_EQ(d->State(), S::Started);
  EXPECT_FALSE(d->StoredActive());
  // The definitions must list the names that LoadSettings reads, with their kind and default as
  // text.
  TkrSettingList defs;
  d->DefineSettings(defs);
  ASSERT_EQ(defs.size(), 2u);
  EXPECT_EQ(defs[0].Name, "Active");
  EXPECT_EQ(defs[1].Name, "EventLogEnabled");
  EXPECT_EQ(defs[1].Kind, TkrSettingKind::Boolean);
  EXPECT_EQ(defs[1].DefaultValue, "false");
}

TEST_F(StateTest, UptimeStatistic) {
  rtl::TManualClock clock(45000.0);
  rtl::TClockOverride useClock(clock);
  auto a = Make("A");
  rtl::TStringList names, values;
  a->GetStatisticNames(names);
  EXPECT_FALSE(a->HasStatistics());
  // HasStatistics follows HasUptime here, because uptime is the only statistic this component
  // offers.
  a->uptime = true;
  EXPECT_TRUE(a->HasStatistics());
  a->GetStatisticValues(values);
  EXPECT_EQ(values.Text(), "\r\n");  // not started: empty text
  a->SetActive(true);
  // The clock advances in milliseconds. 2 days, 3 hours, 4 minutes and 5 seconds are 183845
  // seconds, shown as days, a dot, then two digits each for hours, minutes and seconds.
  clock.Advance((2 * 86400 + 3 * 3600 + 4 * 60 + 5) * 1000ull);
  // Cleared so that the first item is the text of the next call and not the empty one from before.
  values.Clear();
  a->GetStatisticValues(values);
  EXPECT_EQ(values[0], "2.03:04:05");
}

// ---- Exceptions ---------------------------------------------------------------------------

TEST_F(StateTest, ComponentExceptionMessages) {
  auto named = Make("Eng");
  rtl::Owned<TFakeState> unnamed(rtl::Create<TFakeState>(nullptr));
  struct Case {
    EkrComponentException e;
    // The full text: the component, the message and the code. A component without a name is shown
    // by its class, a null one as nil pointer, and the constructor that takes only a code shows no
    // component part. A code without a message brings the engine's own text, and the bracket
    // repeats it in hex, so 10024 is $2728.
    const char* shown;
  };
  const Case cases[] = {
      {EkrComponentException(named.get(), "Bad thing"), "KarviDB: Eng: Bad thing [no error code]"},
      {EkrComponentException(unnamed.get(), 10024),
       "KarviDB: <unnamed TFakeState instance>: Table does not exist. [$2728/10024]"},
      {EkrComponentException(nullptr, 9986, "Odd"), "KarviDB: <nil pointer>: Odd [$2702/9986]"},
      {EkrComponentException(named.get(), "n=%d", {5}), "KarviDB: Eng: n=5 [no error code]"},
      {EkrComponentException(15498), "KarviDB: Incompatible stream [$3C8A/15498]"},
  };
  for (const Case& c : cases) EXPECT_STREQ(c.e.what(), c.shown);
}

TEST_F(StateTest, ComponentExceptionAndTheThreadsStoredText) {
  auto a = Make("A");
  // From a code: the matching stored text is taken once and cleared.
  krStoreThreadError(15498, "Bad header" + krAddExtraInfo("OSError", "5"));
  EkrComponentException e1(a.get(), 15498);
  // The extra part with OSError is split off the message and readable through OSError() instead of
  // being shown.
  EXPECT_STREQ(e1.what(), "KarviDB: A: Bad header [$3C8A/15498]");
  EXPECT_EQ(e1.OSError(), 5);
  EXPECT_TRUE(e1.HasMessage());
  EXPECT_EQ(gkrThreadErrorMessage(), "");
  // The stored text was used up by e1, so the same code now falls back to its standard text and
  // HasMessage is false.
  EkrComponentException e2(a.get(), 15498);
  EXPECT_STREQ(e2.what(), "KarviDB: A: Incompatible stream [$3C8A/15498]");
  EXPECT_FALSE(e2.HasMessage());
  // A text of another code, and the constructors from a message, leave it alone.
  krStoreThreadError(9473, "kept");
  EkrComponentException e3(a.get(), 15498);
  EkrComponentException e4(a.get(), "msg");
  // Both constructions left the text for code 9473 in place, since it may still be wanted by an
  // exception built from that code.
  EXPECT_EQ(gkrThreadErrorMessage(), "kept");
}

TEST_F(StateTest, EachComponentClassRaisesItsOwnExceptionClass) {
  rtl::Owned<TkrComponent> c(rtl::Create<TkrComponent>(nullptr));
  rtl::Owned<TkrRegisterableComponent> r(rtl::Create<TkrRegisterableComponent>(nullptr));
  rtl::Owned<TRecordingLog> l(rtl::Create<TRecordingLog>(nullptr));
  rtl::Owned<TkrLoggableComponent> g(rtl::Create<TkrLoggableComponent>(nullptr));
  auto s = Make("S");
  // One component of each level of the hierarchy, paired with the name of the exception class it
  // must use.
  const std::pair<const TkrComponent*, const char*> cases[] = {
      {c.get(), "EkrComponentException"},      {r.get(), "EkrRegisterableComponentException"},
      {l.get(), "EkrBaseLogException"},        {g.get(), "EkrLoggableComponentException"},
      {s.get(), "EkrStateComponentException"},
  };
  for (const auto& [comp, name] : cases) {
    EXPECT_EQ(comp->ExceptionClass()->ClassName(), name);
    try {
      // Catching the common base and comparing the class name checks the exact class; a catch for
      // the expected class would also accept one derived from it.
      comp->Check(10024);
      ADD_FAILURE() << name;
    } catch (const EkrComponentException& e) {
      EXPECT_EQ(e.ClassName(), name);
      EXPECT_EQ(e.ErrorCode(), 10024);
    }
  }
  // Zero means success and must not raise; an exception here would end the test.
  c->Check(0);
  try {
    s->RaiseErrorFmt("%s and %d", {"x", 2});
  } catch (const EkrStateComponentException& e) {
    EXPECT_STREQ(e.what(), "KarviDB: S: x and 2 [no error code]");
  }
}

// ---- Registry of component classes -------------------------------------------------------

TEST_F(StateTest, RegisteringAComponentClassTwiceFails) {
  TFakeState::StaticClassInfo()->RegisterClass();
  // The lookup ignores case, so the lower-case spelling finds the class.
  EXPECT_EQ(TkrRegisterableComponent::FindRegisteredClass("tfakestate"),
            TFakeState::StaticClassInfo());
  try {
    // The second registration raises the exception class that belongs to the component class.
    // There is no instance at this point, so the text names a nil pointer.
    TFakeState::StaticClassInfo()->RegisterClass();
    FAIL();
  } catch (const EkrStateComponentException& e) {
    EXPECT_STREQ(e.what(),
                 "KarviDB: <nil pointer>: The class \"TFakeState\" is already registered "
                 "[no error code]");
  }
  // A registered class is made by name through its virtual constructor.
  rtl::Owned<rtl::TComponent> made(
      TkrRegisterableComponent::FindRegisteredClass("TFakeState")->CreateInstance(nullptr));
  EXPECT_EQ(made->ClassName(), "TFakeState");
  // The registry is global. Without this the class would stay registered and a repeated run would
  // fail at its first registration.
  TFakeState::StaticClassInfo()->UnregisterClass();
  EXPECT_EQ(TkrRegisterableComponent::FindRegisteredClass("TFakeState"), nullptr);
}

// ---- Links -------------------------------------------------------------------------------

// Counts what it is told; may unlink or free other components from its handler.
class TListener : public TkrComponent {
  KR_COMPONENT_CLASS(TListener, TkrComponent)
 public:
  explicit TListener(rtl::TComponent* owner) : TkrComponent(owner) {}
  int told = 0;
  // Not owned, and not cleared after use, so each notification would drop the same ones again.
  std::vector<TkrComponent*> unlinkOthers;  // dropped from the sender when told
  TkrComponent* freeOnce = nullptr;
  void DependencyNotification(TkrComponent* sender, TkrDependencyOperation op,
                              void* data) override {
    TkrComponent::DependencyNotification(sender, op, data);
    // Other operations are passed to the base class but not counted, such as those sent when links
    // are made or removed.
    if (op != TkrDependencyOperation::StateChanged) return;
    ++told;
    for (TkrComponent* o : unlinkOthers) sender->RemoveDependency(o);
    // The pointer is cleared before Free runs, so a notification caused by the destruction cannot
    // free the same component twice.
    if (freeOnce) std::exchange(freeOnce, nullptr)->Free();
  }
};

TEST_F(StateTest, HandlersMayChangeTheSendersLinks) {
  rtl::Owned<TkrComponent> sender(rtl::Create<TkrComponent>(nullptr));
  std::vector<rtl::Owned<TListener>> ls;
  for (int i = 0; i < 4; ++i) {
    ls.emplace_back(rtl::Create<TListener>(nullptr));
    sender->AddDependency(ls.back().get());
  }
  // Each listener gets the other three as its list, so the result is the same whichever of them is
  // told first.
  for (auto& l : ls)
    for (auto& o : ls)
      if (o != l) l->unlinkOthers.push_back(o.get());
  // The list of links shrinks from four to one during this call. The walk must not go on to
  // listeners that are no longer linked.
  sender->NotifyDependents(TkrDependencyOperation::StateChanged, nullptr, nullptr);
  int told = 0;
  for (auto& l : ls) told += l->told;
  EXPECT_EQ(told, 1);  // the first one told unlinked the others
  EXPECT_EQ(sender->Dependents().size(), 1u);
}

TEST_F(StateTest, ADependentFreedByAnotherHandlerIsNotTold) {
  rtl::Owned<TkrComponent> sender(rtl::Create<TkrComponent>(nullptr));
  // Raw pointers, because one of the two is freed inside a handler and the test cannot hold owning
  // handles to both.
  TListener* x = rtl::Create<TListener>(nullptr);
  TListener* y = rtl::Create<TListener>(nullptr);
  sender->AddDependency(x);
  sender->AddDependency(y);
  // Each would free the other, so the test does not depend on the order of notification. Whichever
  // is told first survives.
  x->freeOnce = y;
  y->freeOnce = x;
  sender->NotifyDependents(TkrDependencyOperation::StateChanged, nullptr, nullptr);
  ASSERT_EQ(sender->Dependents().size(), 1u);
  // The sender's remaining link tells which one is left; x and y must not be used directly after
  // this point.
  TListener* survivor = static_cast<TListener*>(sender->Dependents()[0]);
  EXPECT_EQ(survivor->told, 1);
  survivor->Free();
  EXPECT_TRUE(sender->Dependents().empty());
}

TEST_F(StateTest, LinksBroadcastAndDestruction) {
  rtl::Owned<TkrComponent> a(rtl::Create<TkrComponent>(nullptr));
  rtl::Owned<TListener> b(rtl::Create<TListener>(nullptr));
  rtl::Owned<TkrComponent> c(rtl::Create<TkrComponent>(nullptr));
  a->AddDependency(b.get());
  b->AddDependency(c.get());
  c->AddDependency(a.get());  // a cycle
  // A component may not be linked to itself, and this is an assertion rather than an engine
  // exception.
  EXPECT_THROW(a->AddDependent(a.get()), rtl::EAssertionFailed);
  TkrBroadcastData data;
  // The list of reached components also serves as the list of those already visited. The sender
  // enters itself first, so the cycle a, b, c does not report it a second time.
  data.Reached.push_back(a.get());
  a->NotifyDependents(TkrDependencyOperation::Broadcast, &data, nullptr);
  EXPECT_EQ(data.Reached.size(), 3u);  // each once, through the cycle
  TkrBroadcastData skipping;
  skipping.Reached.push_back(a.get());
  // The names count only with this switch on, and they are compared without regard to case.
  skipping.SkipClasses = true;
  skipping.SkipClassNames = {"tlistener"};
  a->NotifyDependents(TkrDependencyOperation::Broadcast, &skipping, nullptr);
  EXPECT_EQ(skipping.Reached.size(), 2u);  // a and c (reached from a directly)
  b.reset();                               // both links of b go with it
  // A link is seen from both ends, whichever side added it: c added a, yet c also appears among
  // a's dependents.
  EXPECT_EQ(a->Dependents(), std::vector<TkrComponent*>{c.get()});
  EXPECT_EQ(c->Dependents(), std::vector<TkrComponent*>{a.get()});
}

TEST_F(StateTest, EventLogLinkForwardingAndRemoval) {
  auto a = Make("A");
  // A raw pointer, because the log is freed in the middle of the test while the component is still
  // alive.
  TRecordingLog* log = rtl::Create<TRecordingLog>(nullptr);
  a->SetEventLog(log);
  a->LogEntry("hidden", 0, lpInfo, "default", 0, krLogEntryTag);  // EventLogEnabled off
  a->SetEventLogEnabled(true);
  a->LogEntryFmt("n=%d", {3}, 7, lpWarn, "cat", 0, krLogEntryTag);
  // One line only: the entry sent before EventLogEnabled was set is dropped, not kept for later.
  ASSERT_EQ(log->lines.size(), 1u);
  EXPECT_EQ(log->lines[0].text, "n=3");
  EXPECT_EQ(log->lines[0].code, 7);
  log->SetEnabled(true);
  EXPECT_TRUE(log->Enabled());
  log->Free();  // the component forgets the log
  EXPECT_EQ(a->EventLog(), nullptr);
  // Logging without a log must simply do nothing, even though EventLogEnabled is still on.
  a->LogEntry("nowhere", 0, lpInfo, "default", 0, krLogEntryTag);
}

// ---- Companions, names, version, stream form ----------------------------------------------

class TFakeStateSettings : public rtl::TPersistent {
  // A companion is found by name: the component's class name followed by the kind, here TFakeState
  // and "Settings".
  RTL_CLASS(TFakeStateSettings, rtl::TPersistent)
};

TEST_F(StateTest, CompanionClassesDisplayNameAndVersion) {
  rtl::Owned<TFakeStateChild> child(rtl::Create<TFakeStateChild>(nullptr, &journal, "C"));
  // Checked before the registration, so the later true can only come from the class registered in
  // between.
  EXPECT_FALSE(child->HasSettingsClass());
  rtl::RegisterClass(TFakeStateSettings::StaticClassInfo());
  EXPECT_EQ(child->FindCompanionClass("Settings"), TFakeStateSettings::StaticClassInfo());
  EXPECT_TRUE(child->HasSettingsClass());  // through the ancestor TFakeState
  rtl::UnRegisterClass(TFakeStateSettings::StaticClassInfo());

  EXPECT_EQ(child->GetDisplayName(), "C");
  // Differs from the component's name "C" only in case, so it counts as the default and need not
  // be stored.
  child->SetDisplayName("c");
  EXPECT_FALSE(child->IsDisplayNameStored());
  child->SetDisplayName("Main engine");
  EXPECT_TRUE(child->IsDisplayNameStored());
  rtl::Owned<TkrComponent> unnamed(rtl::Create<TkrComponent>(nullptr));
  // With neither a display name nor a component name, the class name is shown.
  EXPECT_EQ(unnamed->GetDisplayName(), "TkrComponent");

  EXPECT_EQ(child->Version(), std::string("2.0803 ") + krEngineBuildLabel);
  EXPECT_EQ(krFormatThousands(1234567), "1,234,567");
  // The minus sign is not counted as a digit, so no comma appears right behind it.
  EXPECT_EQ(krFormatThousands(-1000), "-1,000");
  EXPECT_EQ(krFormatThousands(12), "12");
}

TEST_F(StateTest, StreamFormRoundTripAndRefusals) {
  auto a = Make("A");
  a->SetEventLogEnabled(true);
  a->SetActive(true);
  rtl::TMemoryStream stream;
  {
    TkrWriter w(stream);
    a->SaveToWriter(w);
  }
  // The exact bytes are fixed, because a round trip alone would not notice a change made to writer
  // and reader alike, while data saved before would become unreadable.
  const std::vector<uint8_t> expected = {2, 1, 6, 1, 'A', 2, 1, 9, 9};
  ASSERT_EQ(stream.Size(), static_cast<int64_t>(expected.size()));
  EXPECT_EQ(std::vector<uint8_t>(static_cast<uint8_t*>(stream.Memory()),
                                 static_cast<uint8_t*>(stream.Memory()) + stream.Size()),
            expected);

  // It must bear the same name as the component that was saved, since a different name in the
  // stream is refused.
  auto b = Make("A", nullptr);
  // Writing left the position at the end, so reading has to start over from the front.
  stream.SetPosition(0);
  {
    TkrReader r(stream);
    b->LoadFromReader(r);
  }
  EXPECT_TRUE(b->GetEventLogEnabled());
  // As with settings, an active component is only marked when loaded and stays Inactive until the
  // stored flag is applied.
  EXPECT_TRUE(b->StoredActive());
  EXPECT_EQ(b->State(), S::Inactive);

  // Another version or another component's name: 15498.
  for (const std::vector<uint8_t>& bad : {std::vector<uint8_t>{2, 2, 6, 1, 'A', 2, 1, 9, 9},
                                          std::vector<uint8_t>{2, 1, 6, 1, 'B', 2, 1, 9, 9},
                                          std::vector<uint8_t>{2, 1, 6, 1, 'A', 2, 3, 9, 9}}) {
    // Each damaged form differs from the valid bytes in a single place, so each refusal can be
    // traced to that one value.
    rtl::TMemoryStream s;
    s.WriteBuffer(bad.data(), static_cast<int64_t>(bad.size()));
    s.SetPosition(0);
    TkrReader r(s);
    try {
      b->LoadFromReader(r);
      ADD_FAILURE();
    } catch (const EkrComponentException& e) {
      EXPECT_EQ(e.ErrorCode(), 15498);
    }
  }
}

}  // namespace
