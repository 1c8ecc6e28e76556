/*
 * Checks how engine and descriptor classes are registered and found by name, and how session
 * notifiers are kept and told. Each family of classes has one registry, which its base class
 * supplies and its derived classes share; a descriptor finds its engine by turning its own class
 * name into an engine name and looking that up in the family. The registries are static and
 * outlive a test, so each test unregisters what it registered. Notifiers are held by a separate
 * object that hands out a handle for each, checks the handle on removal, and tells the remaining
 * ones when it is destroyed.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "engine/foundation/krllRegisterable.h"

namespace {

using namespace kr;

// ---- Two families of engines and one of descriptors --------------------------------------

class TkrTestFilterEngine : public TkrBaseRegisterableEngine {
  KR_REGISTERABLE_CLASS(TkrTestFilterEngine, TkrBaseRegisterableEngine)
 public:
  // Created on first use and shared by the classes derived from this one, which declare no
  // registry of their own. That sharing is what makes them a family.
  static TkrEngineRegistry& Registry() {
    static TkrEngineRegistry registry;
    return registry;
  }
};

class TkrTestKeyEngine : public TkrBaseRegisterableEngine {
  KR_REGISTERABLE_CLASS(TkrTestKeyEngine, TkrBaseRegisterableEngine)
 public:
  // A separate object from the filter family's, so equal class names in the two families do not
  // collide.
  static TkrEngineRegistry& Registry() {
    static TkrEngineRegistry registry;
    return registry;
  }
};

class TkrSimpleExpressionFilterEngine : public TkrTestFilterEngine {
  KR_REGISTERABLE_CLASS(TkrSimpleExpressionFilterEngine, TkrTestFilterEngine)
};

// Two classes of the same name, one in each family.
namespace filters {
// Classes are registered by their bare name without the namespace, so this one and its namesake in
// keys differ only by their registry.
class TkrSameNameEngine : public TkrTestFilterEngine {
  KR_REGISTERABLE_CLASS(TkrSameNameEngine, TkrTestFilterEngine)
};
}  // namespace filters
namespace keys {
class TkrSameNameEngine : public TkrTestKeyEngine {
  KR_REGISTERABLE_CLASS(TkrSameNameEngine, TkrTestKeyEngine)
};
}  // namespace keys

class TkrTestDescriptor : public TkrBaseRegisterableDescriptor {
  KR_REGISTERABLE_CLASS(TkrTestDescriptor, TkrBaseRegisterableDescriptor)
 public:
  static TkrDescriptorRegistry& Registry() {
    static TkrDescriptorRegistry registry;
    return registry;
  }
};

class TkrSimpleExpressionFilterDescriptor : public TkrTestDescriptor {
  // The class name matters: with "Descriptor" replaced by "Engine" it gives the name of the filter
  // engine above.
  KR_REGISTERABLE_CLASS(TkrSimpleExpressionFilterDescriptor, TkrTestDescriptor)
};

class TkrOtherFilterDescriptor : public TkrTestDescriptor {
  // Its name leads to TkrOtherFilterEngine, which is not a class here, so the lookup for it has to
  // fail.
  KR_REGISTERABLE_CLASS(TkrOtherFilterDescriptor, TkrTestDescriptor)
};

// Passed to the lookup as class information, so that a failed search raises the type the caller
// chose.
KR_DECLARE_EXCEPTION(EkrTestFilterException, EkrBaseException);

TEST(RegisterableEngines, RegistriesPerFamily) {
  auto* simple = TkrSimpleExpressionFilterEngine::StaticClassInfo();
  auto* filterBase = TkrTestFilterEngine::StaticClassInfo();
  auto* keyBase = TkrTestKeyEngine::StaticClassInfo();
  simple->RegisterEngine();
  // Registering a class twice is an error, not a silent repeat, so callers must pair each
  // registration with an unregistration.
  try {
    simple->RegisterEngine();
    FAIL();
  } catch (const rtl::EStringListError& e) {
    EXPECT_EQ(e.Message(), "String list does not allow duplicates");
  }
  // The same name in another family is another registry.
  filters::TkrSameNameEngine::StaticClassInfo()->RegisterEngine();
  keys::TkrSameNameEngine::StaticClassInfo()->RegisterEngine();
  // Names are compared without regard to case, and any class of a family can be asked, whether the
  // base as here or a derived one as below.
  EXPECT_EQ(filterBase->FindEngineClass("tkrsamenameengine"),
            filters::TkrSameNameEngine::StaticClassInfo());
  EXPECT_EQ(keyBase->FindEngineClass("TKRSAMENAMEENGINE"),
            keys::TkrSameNameEngine::StaticClassInfo());
  // The filter engine is registered at this point, but a search through the key family must not
  // see it.
  EXPECT_EQ(keyBase->FindEngineClass("TkrSimpleExpressionFilterEngine"), nullptr);
  EXPECT_EQ(simple->FindEngineClass("TKRSIMPLEEXPRESSIONFILTERENGINE"), simple);

  // Unregistering the last class empties the family; registering again works.
  filters::TkrSameNameEngine::StaticClassInfo()->UnregisterEngine();
  simple->UnregisterEngine();
  EXPECT_TRUE(TkrTestFilterEngine::Registry().Empty());
  EXPECT_EQ(filterBase->FindEngineClass("TkrSimpleExpressionFilterEngine"), nullptr);
  simple->RegisterEngine();
  EXPECT_EQ(filterBase->FindEngineClass("TkrSimpleExpressionFilterEngine"), simple);
  simple->UnregisterEngine();
  keys::TkrSameNameEngine::StaticClassInfo()->UnregisterEngine();

  // The bases belong to no family.
  EXPECT_THROW(TkrBaseRegisterableEngine::StaticClassInfo()->FindEngineClass("x"),
               rtl::EAssertionFailed);
  EXPECT_THROW(TkrBaseRegisterableDescriptor::StaticClassInfo()->RegisterDescriptor(),
               rtl::EAssertionFailed);
}

TEST(RegisterableDescriptors, ExtraNamesAndUnregistration) {
  auto* d = TkrSimpleExpressionFilterDescriptor::StaticClassInfo();
  d->RegisterDescriptor();
  d->RegisterDescriptor("SimpleFilter");
  // Extra names share the registry with class names, so a repeated one is refused as a duplicate,
  // also in other case.
  EXPECT_THROW(d->RegisterDescriptor("simplefilter"), rtl::EStringListError);
  EXPECT_EQ(d->FindDescriptorClass("simplefilter"), d);
  EXPECT_EQ(d->FindDescriptorClass("TkrSimpleExpressionFilterDescriptor"), d);
  d->UnregisterDescriptor();  // every name of the class
  EXPECT_EQ(d->FindDescriptorClass("SimpleFilter"), nullptr);
  EXPECT_TRUE(TkrTestDescriptor::Registry().Empty());
}

TEST(RegisterableEngines, DescriptorToEngineNames) {
  const std::pair<const char*, const char*> cases[] = {
      {"TkrSimpleExpressionFilterDescriptor", "TkrSimpleExpressionFilterEngine"},
      {"TkrDESCRIPTORKeyDescriptor", "TkrEngineKeyEngine"},  // every occurrence, any case
      {"TkrdescriptorX", "TkrEngineX"},
      {"TkrNoMatch", "TkrNoMatch"},
      {"", ""},
  };
  // This is a pure change of text: none of these classes has to exist or be registered, and a name
  // without "descriptor" comes back unchanged.
  for (const auto& [descriptor, engine] : cases)
    EXPECT_EQ(krEngineClassNameOf(descriptor), engine) << descriptor;
}

TEST(RegisterableEngines, DescriptorFindsItsEngineOrFailsWith15503) {
  auto* simple = TkrSimpleExpressionFilterEngine::StaticClassInfo();
  simple->RegisterEngine();
  TkrSimpleExpressionFilterDescriptor served;
  // The first argument only picks the family to search; the engine's name comes from the class of
  // the descriptor object.
  EXPECT_EQ(krFindEngineClassFor(TkrTestFilterEngine::StaticClassInfo(), served, "Filter",
                                 EkrTestFilterException::StaticClassInfo()),
            simple);
  TkrOtherFilterDescriptor unserved;
  try {
    krFindEngineClassFor(TkrTestFilterEngine::StaticClassInfo(), unserved, "Filter",
                         EkrTestFilterException::StaticClassInfo());
    FAIL();
  } catch (const EkrTestFilterException& e) {
    EXPECT_EQ(e.ErrorCode(), 15503);
    // The message names the engine that was searched for, not the descriptor that asked.
    EXPECT_EQ(e.ErrorString(), "Unknown Filter engine: \"TkrOtherFilterEngine\"");
    // The error code is appended in hexadecimal and decimal: $3C8F is 15503.
    EXPECT_STREQ(e.what(),
                 "KarviDB: Unknown Filter engine: \"TkrOtherFilterEngine\" [$3C8F/15503]");
  }
  // The registry must be left empty, because RegistriesPerFamily registers the same class and
  // later expects an empty family.
  simple->UnregisterEngine();
}

// ---- Session notifications ---------------------------------------------------------------

class TNotifier : public IkrSessionNotifier {
 public:
  TNotifier(std::vector<std::string>* journal, std::string name, bool fail = false)
      : journal_(journal), name_(std::move(name)), fail_(fail) {}
  // The name is written down before the exception, so the journal shows a failing notifier as
  // told.
  void NotifySessionClosing() override {
    journal_->push_back(name_);
    if (fail_) throw rtl::Exception("notifier failed");
  }

 private:
  // Not owned; the journal must outlive the notifier and the object that will notify it.
  std::vector<std::string>* journal_;
  std::string name_;
  bool fail_;
};

TEST(SessionNotifications, HandlesAreLookedUpAmongLiveItems) {
  // Declared before the notification objects so that it is destroyed after them: their destructors
  // still tell the remaining notifiers, which write here.
  std::vector<std::string> told;
  TkrSessionNotifications n;
  TkrSessionNotifierHandle h[3];
  for (int i = 0; i < 3; ++i)
    n.RegisterNotifier(std::make_shared<TNotifier>(&told, "n" + std::to_string(i)), h[i]);
  EXPECT_EQ(n.Count(), 3);
  // Check is the exclusive or of the other three fields, which lets the forged handles below be
  // given a matching one.
  for (const auto& x : h) EXPECT_EQ(x.Check, x.Owner ^ x.Item ^ x.TickCount);

  n.UnregisterNotifier(h[1]);  // an unrelated removal leaves the other handles valid
  EXPECT_EQ(n.Count(), 2);
  n.UnregisterNotifier(h[1]);  // a freed handle is refused
  EXPECT_EQ(n.Count(), 2);

  // Forged handles: altered Check, another tick count (with a matching Check), another
  // owner, the null handle.
  TkrSessionNotifierHandle badCheck = h[0];
  // Flipping one bit is enough to break the match with the other fields.
  badCheck.Check ^= 1;
  TkrSessionNotifierHandle badTick = h[0];
  badTick.TickCount += 1;
  // With Check recomputed the handle is consistent in itself, so only a comparison with the
  // registered item can refuse it.
  badTick.Check = badTick.Owner ^ badTick.Item ^ badTick.TickCount;
  TkrSessionNotifications other;
  TkrSessionNotifierHandle foreign;
  other.RegisterNotifier(std::make_shared<TNotifier>(&told, "other"), foreign);
  for (const auto& bad : {badCheck, badTick, foreign, TkrSessionNotifierHandle{}})
    n.UnregisterNotifier(bad);
  EXPECT_EQ(n.Count(), 2);
  // A genuine handle still works after the refused ones, so those attempts did not disturb the
  // list.
  n.UnregisterNotifier(h[2]);
  EXPECT_EQ(n.Count(), 1);
  // A handle of this owner whose item number was never handed out.
  TkrSessionNotifierHandle unknown = h[0];
  unknown.Item = 999;
  unknown.Check = unknown.Owner ^ unknown.Item ^ unknown.TickCount;
  n.UnregisterNotifier(unknown);
  EXPECT_EQ(n.Count(), 1);
  // Removing a notifier does not notify it.
  EXPECT_TRUE(told.empty());

  // A null notifier: the null handle and nothing registered.
  TkrSessionNotifierHandle none{1, 2, 3, 4};
  // The handle comes in with nonzero fields, so the call has to reset it and not merely leave it
  // alone.
  n.RegisterNotifier(nullptr, none);
  EXPECT_EQ(none, TkrSessionNotifierHandle{});
  EXPECT_EQ(n.Count(), 1);
}

TEST(SessionNotifications, NotifyAllTellsEveryoneDespiteFailures) {
  std::vector<std::string> told;
  // Observes the last notifier without keeping it alive, so that its release can be seen.
  std::weak_ptr<IkrSessionNotifier> watched;
  {
    TkrSessionNotifications n;
    TkrSessionNotifierHandle h;
    n.RegisterNotifier(std::make_shared<TNotifier>(&told, "a"), h);
    n.RegisterNotifier(std::make_shared<TNotifier>(&told, "b", true), h);
    // All three registrations reuse h, which therefore ends up as the handle of "c".
    n.RegisterNotifier(std::make_shared<TNotifier>(&told, "c"), h);
    n.NotifyAll();
    // "b" throws and "c" is still told, so one failure does not end the round or reach the caller.
    EXPECT_EQ(told, (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ(n.Count(), 0);
    n.UnregisterNotifier(h);  // already told and freed: refused
    auto last = std::make_shared<TNotifier>(&told, "d");
    // Taken before the move below, which leaves last empty and n as the sole owner.
    watched = last;
    n.RegisterNotifier(std::move(last), h);
    // Drops the first three names, so that what is found after the block can only come from the
    // destructor.
    told.clear();
  }  // destruction tells what is left and releases it
  EXPECT_EQ(told, std::vector<std::string>{"d"});
  EXPECT_TRUE(watched.expired());
}

}  // namespace
