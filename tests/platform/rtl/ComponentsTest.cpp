/*
 * Tests copying between persistent objects, the class registry, and the ownership, notifications,
 * state flags and metaclass construction of components. Small persistent classes at the top supply
 * both directions of Assign and AssignTo. The component tests build trees of recorders through
 * Make, and each recorder appends what happens to it to a journal vector owned by the test, so the
 * order of calls can be compared as a list of strings. Recorders log even from their destructors,
 * so the journal must be declared before the Owned holder that frees them.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/rtl/Components.h"
#include "platform/rtl/Persistent.h"

namespace {

using namespace rtl;

// ---- Assign ------------------------------------------------------------------------------

class TPoint : public TPersistent {
  RTL_CLASS(TPoint, TPersistent)
 public:
  int x = 0;
  // Copies from another TPoint. A different class, or a null source, makes dynamic_cast yield
  // nullptr and goes to the base, which lets the source try AssignTo and otherwise raises
  // EConvertError.
  void Assign(const TPersistent* source) override {
    if (auto* p = dynamic_cast<const TPoint*>(source)) {
      x = p->x;
      return;
    }
    TPersistent::Assign(source);
  }
};

class TLabelText : public TPersistent {
  RTL_CLASS(TLabelText, TPersistent)
 public:
  std::string text;

 protected:
  // Knows how to copy itself into a TPoint, which knows nothing of it.
  void AssignTo(TPersistent* dest) const override {
    if (auto* p = dynamic_cast<TPoint*>(dest)) {
      p->x = static_cast<int>(text.size());
      return;
    }
    TPersistent::AssignTo(dest);
  }
};

class TOther : public TPersistent {
  RTL_CLASS(TOther, TPersistent)
};

TEST(Persistent, AssignAndAssignTo) {
  TPoint a, b;
  a.x = 7;
  b.Assign(&a);
  EXPECT_EQ(b.x, 7);
  TLabelText t;
  t.text = "abcd";
  b.Assign(&t);  // the destination does not know the source: the source's AssignTo does
  EXPECT_EQ(b.x, 4);
}

TEST(Persistent, AssignErrorsNameSourceThenDestination) {
  struct Case {
    TPersistent* dest;
    const TPersistent* source;
    const char* message;
  };
  TPoint p;
  TOther o;
  TLabelText t;
  // The row without a source spells it as nil in the message. The last row shows that the
  // conversion runs one way: TPoint has no AssignTo of its own, so a TLabelText cannot take from
  // it.
  const Case cases[] = {
      {&o, &p, "Cannot assign a TPoint to a TOther"},
      {&p, &o, "Cannot assign a TOther to a TPoint"},
      {&p, nullptr, "Cannot assign a nil to a TPoint"},
      {&t, &p, "Cannot assign a TPoint to a TLabelText"},
  };
  for (const Case& c : cases) {
    try {
      c.dest->Assign(c.source);
      ADD_FAILURE() << c.message;
    } catch (const EConvertError& e) {
      EXPECT_EQ(e.Message(), c.message);
    }
  }
}

TEST(Persistent, ClassRegistry) {
  RegisterClass(TPoint::StaticClassInfo());
  RegisterClass(TPoint::StaticClassInfo());  // the same class again: nothing happens
  EXPECT_EQ(GetClass("tpoint"), TPoint::StaticClassInfo());
  EXPECT_EQ(FindClass("TPoint"), TPoint::StaticClassInfo());
  // The two lookups differ on an unregistered class: GetClass returns nullptr, FindClass raises
  // EClassNotFound.
  EXPECT_EQ(GetClass("TOther"), nullptr);
  try {
    FindClass("TOther");
    ADD_FAILURE();
  } catch (const EClassNotFound& e) {
    EXPECT_EQ(e.Message(), "Class TOther not found");
  }
  UnRegisterClass(TPoint::StaticClassInfo());
  EXPECT_EQ(GetClass("TPoint"), nullptr);
}

// ---- Components --------------------------------------------------------------------------

// Records what happens to it into a shared journal.
class TRecorder : public TComponent {
  // The third argument lets StaticClassInfo() serve as a TComponentClass, whose CreateInstance the
  // last test calls.
  RTL_CLASS_META(TRecorder, TComponent, TComponentClassInfo)
 public:
  // The journal is borrowed and must outlive the recorder. It is null when CreateInstance builds
  // one from an owner alone, and Log then does nothing.
  explicit TRecorder(TComponent* owner, std::vector<std::string>* journal = nullptr)
      : TComponent(owner), journal_(journal) {}
  // Runs before the base destructor, so this entry precedes those of the owned components, which
  // the base part frees.
  ~TRecorder() override { Log("destroy " + Name()); }
  void BeforeDestruction() override {
    TComponent::BeforeDestruction();
    Log("before " + Name() + (ComponentState().Contains(csDestroying) ? " destroying" : ""));
  }
  using TComponent::Loading;
  using TComponent::SetDesigning;
  using TComponent::Updated;
  using TComponent::Updating;
  void Loaded() override {
    TComponent::Loaded();
    Log("loaded " + Name());
  }

 protected:
  // The base call forwards to the owned components first, so their entries come before this one.
  // Names are read at the moment of the call.
  void Notification(TComponent* c, TOperation op) override {
    TComponent::Notification(c, op);
    Log(Name() + (op == opInsert ? " insert " : " remove ") + c->Name());
  }

 private:
  void Log(const std::string& s) {
    if (journal_) journal_->push_back(s);
  }
  std::vector<std::string>* journal_;
};

// With an owner, the result belongs to that owner; with nullptr, the caller must free it or hand
// it to an Owned.
TRecorder* Make(TComponent* owner, const std::string& name, std::vector<std::string>* j) {
  TRecorder* r = Create<TRecorder>(owner, j);
  r->SetName(name);
  return r;
}

TEST(Component, OwnerFreesOwnedComponentsLastFirst) {
  std::vector<std::string> j;
  TRecorder* owner = Make(nullptr, "Owner", &j);
  TRecorder* a = Make(owner, "A", &j);
  TRecorder* b = Make(owner, "B", &j);
  TRecorder* c = Make(a, "C", &j);  // owned by A
  EXPECT_EQ(owner->ComponentCount(), 2);
  EXPECT_EQ(owner->Components(0), a);
  EXPECT_EQ(owner->Components(1), b);
  EXPECT_EQ(b->ComponentIndex(), 1);
  EXPECT_EQ(c->Owner(), a);
  // The search ignores case and covers direct children: "b" finds B, while C belongs to A and is
  // not found.
  EXPECT_EQ(owner->FindComponent("b"), b);
  EXPECT_EQ(owner->FindComponent("C"), nullptr);
  EXPECT_THROW(owner->Components(2), EListError);
  j.clear();
  owner->Free();
  // Each owned component goes through Free (BeforeDestruction first), already marked
  // destroying by its owner; the owner's own derived part is gone when they go.
  const std::vector<std::string> expected = {
      "before Owner destroying", "destroy Owner", "before B destroying", "destroy B",
      "before A destroying",     "destroy A",     "before C destroying", "destroy C"};
  EXPECT_EQ(j, expected);
}

TEST(Component, InsertRemoveAndNamesUniquePerOwner) {
  std::vector<std::string> j;
  Owned<TRecorder> owner(Make(nullptr, "Owner", &j));
  TRecorder* a = Make(owner.get(), "A", &j);
  TRecorder* other = Make(nullptr, "Other", &j);
  EXPECT_EQ(j, (std::vector<std::string>{"Owner insert "}));  // inserted before its name was set
  // SetName("a") succeeds because other has no owner yet. The clash with A, which ignores case,
  // arises on insertion, and the refused component stays without an owner.
  try {
    other->SetName("a");
    owner->InsertComponent(other);
    ADD_FAILURE();
  } catch (const EComponentError& e) {
    EXPECT_EQ(e.Message(), "A component named a already exists");
  }
  EXPECT_EQ(other->Owner(), nullptr);
  other->SetName("B");
  j.clear();
  owner->InsertComponent(other);
  EXPECT_EQ(other->Owner(), owner.get());
  EXPECT_THROW(other->SetName("A"), EComponentError);
  EXPECT_THROW(other->SetName("1x"), EComponentError);
  other->SetName("");  // an empty name is always allowed
  other->SetName("B");
  // Notifications reach the owner and, forwarded, everything it owns (last first).
  EXPECT_EQ(j, (std::vector<std::string>{"B insert B", "A insert B", "Owner insert B"}));
  j.clear();
  // Removal hands ownership back, so the test has to free other itself at the end. B is also told
  // of its own removal.
  owner->RemoveComponent(other);
  EXPECT_EQ(other->Owner(), nullptr);
  EXPECT_EQ(owner->ComponentCount(), 1);
  EXPECT_EQ(j, (std::vector<std::string>{"B remove B", "A remove B", "Owner remove B"}));
  // Freeing an owned component on its own takes it out of the owner's list.
  j.clear();
  a->Free();
  EXPECT_EQ(owner->ComponentCount(), 0);
  other->Free();
}

TEST(Component, FreeNotificationBothWays) {
  std::vector<std::string> j;
  TRecorder* x = Make(nullptr, "X", &j);
  TRecorder* y = Make(nullptr, "Y", &j);
  TRecorder* z = Make(nullptr, "Z", &j);
  // One call links both sides: x is told when y goes, although y made no call of its own.
  x->FreeNotification(y);
  x->FreeNotification(z);
  x->RemoveFreeNotification(z);
  EXPECT_TRUE(x->ComponentState().Contains(csFreeNotification));
  j.clear();
  y->Free();  // X is told that Y goes (after Y's derived part is gone)
  EXPECT_EQ(j, (std::vector<std::string>{"before Y destroying", "destroy Y", "X remove Y"}));
  j.clear();
  x->Free();  // nobody is linked any more
  EXPECT_EQ(j, (std::vector<std::string>{"before X destroying", "destroy X"}));
  z->Free();
}

TEST(Component, StateFlagsLoadingDesigningUpdating) {
  std::vector<std::string> j;
  Owned<TRecorder> owner(Make(nullptr, "Owner", &j));
  // Set while the owner has no children, so A can get the flag only by joining it.
  owner->SetDesigning(true);
  TRecorder* a = Make(owner.get(), "A", &j);
  EXPECT_TRUE(a->ComponentState().Contains(csDesigning));  // inherited from the owner
  a->Loading();
  EXPECT_TRUE(a->ComponentState().Contains(csLoading));
  a->Loaded();
  EXPECT_FALSE(a->ComponentState().Contains(csLoading));
  a->Updating();
  EXPECT_TRUE(a->ComponentState().Contains(csUpdating));
  a->Updated();
  // Loaded and Updated have each cleared their flag, which leaves the inherited one.
  EXPECT_EQ(a->ComponentState(), (TComponentState{csDesigning}));
}

TEST(Component, VirtualConstructorThroughTheMetaclass) {
  TComponentClass cls = TRecorder::StaticClassInfo();
  Owned<TComponent> owner(Create<TComponent>(nullptr));
  TComponent* made = cls->CreateInstance(owner.get());
  EXPECT_EQ(made->ClassName(), "TRecorder");
  EXPECT_EQ(made->Owner(), owner.get());
}

}  // namespace
