/*
 * Checks the object model at the root of the runtime: class identity, exceptions that survive
 * their handler, and the hooks around construction and destruction. Small local classes supply the
 * hierarchies, among them one whose TObject part is not at the start of the object. The exception
 * tests hold a caught object by its base type and raise it again. The lifecycle tests write to a
 * log string, so the order of the calls can be compared as text.
 */
#include <gtest/gtest.h>

#include "platform/rtl/ObjectAs.h"
#include "platform/rtl/System.h"

namespace {

using namespace rtl;

RTL_DECLARE_EXCEPTION(ETestError, EConvertError);

TEST(ClassIdentity, NamesParentsAndInheritance) {
  ETestError e("boom");
  EXPECT_EQ(e.ClassName(), "ETestError");
  EXPECT_EQ(e.ClassParent(), EConvertError::StaticClassInfo());
  EXPECT_TRUE(e.InheritsFrom(Exception::StaticClassInfo()));
  EXPECT_TRUE(e.Is<TObject>());
  EXPECT_FALSE(e.Is<EListError>());
  EXPECT_STREQ(e.what(), "boom");
}

TEST(Exceptions, RaiseAndCloneKeepTheDynamicType) {
  std::unique_ptr<Exception> held;
  try {
    throw ETestError("kept");
  } catch (...) {
    // The exception is held through a base pointer after its handler has ended. Raise must throw
    // the dynamic type, since a plain throw of the dereferenced pointer would slice it to
    // Exception.
    held = AcquireCurrentException();
  }
  ASSERT_TRUE(held);
  EXPECT_EQ(held->ClassName(), "ETestError");
  EXPECT_THROW(held->Raise(), ETestError);
  try {
    throw std::bad_alloc();
  } catch (...) {
    // A standard exception is taken over as well: std::bad_alloc comes back as the runtime's own
    // EOutOfMemory.
    held = AcquireCurrentException();
  }
  EXPECT_EQ(held->ClassName(), "EOutOfMemory");
}

TEST(Exceptions, AssertionNamesTheUnit) {
  try {
    RTL_ASSERT("krUnitX", 1 == 2);
    FAIL();
  } catch (const EAssertionFailed& e) {
    EXPECT_NE(e.Message().find("krUnitX"), std::string::npos);
  }
}

// A base that is no object comes first, so that the object part lies at an offset.
struct Side {
  virtual ~Side() = default;
  int side = 7;
};
struct Animal : Side, TObject {
  RTL_CLASS(Animal, TObject)
};
struct Dog : Animal {
  RTL_CLASS(Dog, Animal)
};
struct Puppy : Dog {};  // no identity of its own: it answers Dog's
struct Stone : TObject {
  RTL_CLASS(Stone, TObject)
};

// ObjectAs answers what dynamic_cast answers, for every pair of object and target class.
TEST(ClassIdentity, ObjectAsAnswersAsDynamicCast) {
  Animal animal;
  Dog dog;
  Puppy puppy;
  Stone stone;
  // Storing &animal here already moves the pointer past the Side part, so ObjectAs has to undo
  // that shift and a bare reinterpretation would give a wrong address.
  TObject* const objects[] = {nullptr, &animal, &dog, &puppy, &stone};
  for (TObject* object : objects) {
    SCOPED_TRACE(object ? object->ClassName() : "null");
    EXPECT_EQ(ObjectAs<Animal>(object), dynamic_cast<Animal*>(object));
    EXPECT_EQ(ObjectAs<Dog>(object), dynamic_cast<Dog*>(object));
    EXPECT_EQ(ObjectAs<Stone>(object), dynamic_cast<Stone*>(object));
    const TObject* constant = object;
    EXPECT_EQ(ObjectAs<const Dog>(constant), dynamic_cast<const Dog*>(constant));
  }
  // Reads a member of the leading base, which yields 7 only if the returned pointer was adjusted
  // to the start of the Dog.
  EXPECT_EQ(ObjectAs<Dog>(static_cast<TObject*>(&puppy))->side, 7);
}

struct Recorder : TObject {
  // Not owned. The destructor still writes to it, so the string must outlive the recorder.
  std::string* log;
  explicit Recorder(std::string* l) : log(l) {}
  void AfterConstruction() override { *log += "after;"; }
  void BeforeDestruction() override { *log += "before;"; }
  ~Recorder() override { *log += "dtor;"; }
};
struct FailingRecorder : Recorder {
  using Recorder::Recorder;
  void AfterConstruction() override { throw EAbort(""); }
};

TEST(TwoPhase, CreateAndFreeRunTheVirtualHooks) {
  std::string log;
  Recorder* r = Create<Recorder>(&log);
  EXPECT_EQ(log, "after;");
  r->Free();
  EXPECT_EQ(log, "after;before;dtor;");
  log.clear();
  // The hook throws after the constructor has finished, so Create itself has to destroy the
  // object. The log shows the normal teardown, and no "after;" because the override throws without
  // logging.
  EXPECT_THROW(Create<FailingRecorder>(&log), EAbort);
  EXPECT_EQ(log, "before;dtor;");
}

}  // namespace
