// Shared helpers of the server tests: a settings store, an extender that records what it
// is told, a started engine on a temporary folder, and running code on another thread.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "engine/foundation/krllComponents.h"
#include "engine/server/krsrServerEngine.h"
#include "engine/server/krsrServerSession.h"
#include "platform/rtl/SysUtils.h"
#include "tests/engine/server/SettingsMap.h"
#include "tests/engine/storage/krsrStorageTestFixtures.h"

namespace krtest {

using namespace kr;

// Every wait of a test is bounded by this.
constexpr auto kServerWaitBound = std::chrono::seconds(20);

// Records each notification as "<action> before|after <string arguments>" and answers
// veto for the action named in vetoAction (before only).
class TRecordingExtender : public TkrBaseEngineExtender {
  RTL_CLASS(TRecordingExtender, TkrBaseEngineExtender)
 public:
  explicit TRecordingExtender(TkrExtendableServerObject* object)
      : TkrBaseEngineExtender(nullptr, object) {}

  std::vector<std::string> calls;
  int vetoAction = -1;
  int32_t veto = 0;

  int32_t Notify(TkrExtenderAction action, bool before, TkrExtenderArgs args) override {
    std::string line = std::to_string(static_cast<int>(action)) + (before ? " before" : " after");
    for (const TkrExtenderArg& a : args)
      if (a.kind == TkrExtenderArgKind::String) line += " " + std::string(a.s);
    calls.push_back(line);
    return before && static_cast<int>(action) == vetoAction ? veto : 0;
  }
};

// A started engine whose temporary storage lives in a folder of its own, with a small
// cache.
class TStartedEngine {
 public:
  TStartedEngine() : engine(rtl::MakeOwned<TkrServerEngine>(nullptr)) {
    engine->SetTempStorePath(temp.Path());
    engine->SetMaxRAM(16);
    engine->SetTempStoreSize(4);
    engine->SetActive(true);
  }

  TkrServerSession* OpenSession(uint32_t timeout = 0) {
    TkrAbstractSession* s = nullptr;
    EXPECT_EQ(engine->SessionOpen(s, "user", "", "client", timeout), 0);
    return static_cast<TkrServerSession*>(s);
  }

  TTempFolder temp;
  rtl::Owned<TkrServerEngine> engine;
};

// Runs f on another thread and answers its result (the wait is bounded).
template <class F>
auto OnOtherThread(F f) {
  auto fut = std::async(std::launch::async, f);
  EXPECT_EQ(fut.wait_for(kServerWaitBound), std::future_status::ready);
  return fut.get();
}

// The code of the engine exception f raises; 0 when it raises none.
template <class F>
int32_t RaisedCode(F f) {
  try {
    f();
  } catch (const EkrBaseException& e) {
    return e.ErrorCode();
  }
  return 0;
}

// The thread's last error text.
inline std::string LastErrorText() {
  int32_t code;
  std::string text;
  krGetThreadError(code, text);
  return text;
}

}  // namespace krtest
