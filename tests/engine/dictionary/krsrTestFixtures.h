// Stand-ins for the engine, its sessions and their objects, shared by the server-object
// and server-engine tests.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "engine/dictionary/krsrBaseServerEngine.h"
#include "engine/dictionary/krsrServerObjects.h"
#include "platform/rtl/SysUtils.h"
#include "tests/engine/foundation/krllRecordingLog.h"

namespace krtest {

using namespace kr;

using Journal = std::vector<std::string>;

// A class of its own lets a test tell, by the type it catches, that the engine's exception class
// was used.
KR_DECLARE_EXCEPTION(EkrTestEngineException, EkrBaseException);

class TTestEngine : public TkrBaseServerEngine {
  KR_COMPONENT_CLASS(TTestEngine, TkrBaseServerEngine)
 public:
  explicit TTestEngine(rtl::TComponent* owner) : TkrBaseServerEngine(owner) {}

  // Stays -1 until SessionOpenEx stores the version it was given.
  int32_t lastClientVersion = -1;

  TkrExceptionClass GetExceptionClass() const override {
    return EkrTestEngineException::StaticClassInfo();
  }
  void GetServerGuid(rtl::TGUID& guid) override { guid = rtl::GUID_NULL; }
  // Opens nothing: it answers 0 with a null session, so a caller cannot take code 0 as proof of a
  // session.
  int32_t SessionOpenEx(TkrAbstractSession*& session, const std::string&, const std::string&,
                        const std::string&, uint32_t, int32_t clientVersion) override {
    session = nullptr;
    lastClientVersion = clientVersion;
    return 0;
  }
};

// A session: no parent, its own engine, linked into the engine's list while it lives.
class TTestSession : public TkrExtendableServerObject {
  RTL_CLASS(TTestSession, TkrExtendableServerObject)
 public:
  TTestSession(TkrBaseServerEngine* engine, Journal* journal, std::string name)
      : TkrExtendableServerObject(nullptr),
        engine_(engine),
        journal_(journal),
        name_(std::move(name)) {
    if (engine_) engine_->LinkSession(link_, this);
  }
  // Writes its line before the base class destructor runs, which is why "freed" comes ahead of the
  // lines of the session's extenders. The engine must still exist here.
  ~TTestSession() override {
    if (journal_) journal_->push_back("freed " + name_);
    if (engine_) engine_->UnlinkSession(link_);
  }
  bool IsSession() const override { return true; }
  TkrBaseServerEngine* GetServerEngine() const override { return engine_; }

 private:
  TkrBaseServerEngine* engine_;
  Journal* journal_;
  std::string name_;
  // The link is part of the session itself, so it has to be out of the engine's list before the
  // session's memory goes.
  TkrEngineSessionLink link_;
};

// Any object below a session; a hook runs inside Shutdown.
class TTestObject : public TkrExtendableServerObject {
  RTL_CLASS(TTestObject, TkrExtendableServerObject)
 public:
  using TkrExtendableServerObject::TkrExtendableServerObject;
  std::function<void()> onShutdown;
  // Stands in for a database, whose options come from its transaction context.
  TkrExtendableServerObject* optionParent = nullptr;
  Journal* optionJournal = nullptr;

  // The hook runs before the base class does its part, so it sees the object at the very start of
  // shutdown.
  void Shutdown() override {
    if (onShutdown) onShutdown();
    TkrExtendableServerObject::Shutdown();
  }
  // Without optionParent the parent given at creation applies. The object it points to must
  // outlive this one.
  TkrExtendableServerObject* GetParent() const override {
    return optionParent ? optionParent : TkrExtendableServerObject::GetParent();
  }
  void OptionChanged(const std::string& name, const std::string& value) override {
    if (optionJournal) optionJournal->push_back(name + "=" + value);
  }
};

// Differs from TTestObject only in its class, for lookups that must refuse by class.
class TOtherObject : public TkrExtendableServerObject {
  RTL_CLASS(TOtherObject, TkrExtendableServerObject)
 public:
  using TkrExtendableServerObject::TkrExtendableServerObject;
};

// Writes "<name> <action> <before|after> [args]" for every notification; answers
// answers[action] (0 when absent), or raises what `raise` makes.
class TRecordingExtender : public TkrBaseEngineExtender {
  RTL_CLASS(TRecordingExtender, TkrBaseEngineExtender)
 public:
  // Both monitor and journal may be null: the extender then belongs to no monitor, or records
  // nothing.
  TRecordingExtender(TkrBaseEngineMonitor* monitor, TkrExtendableServerObject* object,
                     Journal* journal, std::string name)
      : TkrBaseEngineExtender(monitor, object), journal_(journal), name_(std::move(name)) {}
  ~TRecordingExtender() override {
    if (journal_) journal_->push_back(name_ + " freed");
  }

  std::map<int, int32_t> answers;
  std::function<void(TkrExtenderAction)> raise;
  std::function<void()> raiseOnClosing;
  std::function<void(TkrExtenderAction, bool, TkrExtenderArgs)> inspect;

  // The order matters: the line is written first, then inspect runs, then raise, then the answer
  // is looked up. A notification that raises is therefore still recorded.
  int32_t Notify(TkrExtenderAction action, bool before, TkrExtenderArgs args) override {
    std::string line = name_ + " " + std::to_string(action) + (before ? " before" : " after");
    // Only object arguments leave a mark, one " obj" each, as in "m1 2 after obj".
    for (const TkrExtenderArg& a : args)
      if (a.kind == TkrExtenderArgKind::Object) line += " obj";
    if (journal_) journal_->push_back(line);
    if (inspect) inspect(action, before, args);
    if (raise) raise(action);
    // Uses find because indexing the map would add an entry for each action asked about.
    auto it = answers.find(action);
    return it == answers.end() ? 0 : it->second;
  }
  void ObjectClosing() override {
    if (journal_) journal_->push_back(name_ + " closing");
    if (raiseOnClosing) raiseOnClosing();
  }

 private:
  Journal* journal_;
  std::string name_;
};

// Descends from TRecordingExtender so that a search for that class can also find this one.
class TOtherExtender : public TRecordingExtender {
  RTL_CLASS(TOtherExtender, TRecordingExtender)
 public:
  using TRecordingExtender::TRecordingExtender;
};

// Hands every new object an extender named after the order of creation ("m1", "m2" ...).
class TTestMonitor : public TkrBaseEngineMonitor {
  KR_COMPONENT_CLASS(TTestMonitor, TkrBaseEngineMonitor)
 public:
  explicit TTestMonitor(rtl::TComponent* owner) : TkrBaseEngineMonitor(owner) {}
  Journal* journal = nullptr;
  // When false, the monitor only writes its journal lines.
  bool attach = true;
  // Copied into each extender as it is made; later changes do not reach existing ones.
  std::map<int, int32_t> answers;
  int made = 0;

  void ObjectCreated(TkrAbstractServerObject* obj) override {
    if (journal) journal->push_back(Name() + " created " + obj->ClassName());
    // An object that is not extendable gives null here and gets no extender.
    auto* ext = dynamic_cast<TkrExtendableServerObject*>(obj);
    if (attach && ext) {
      // No pointer is kept, as the extender is freed with its object. The counter rises first, so
      // the names start at m1.
      auto* e = new TRecordingExtender(this, ext, journal, "m" + std::to_string(++made));
      e->answers = answers;
    }
  }
  void ObjectDestroyed(TkrAbstractServerObject* /*obj*/) override {
    if (journal) journal->push_back(Name() + " destroyed");
  }
};

}  // namespace krtest
