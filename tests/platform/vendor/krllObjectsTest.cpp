#include "platform/vendor/krllObjects.h"

#include <gtest/gtest.h>

namespace {

using namespace kr;

class IGreeter {
 public:
  virtual ~IGreeter() = default;
  virtual int Greet() = 0;
};

class TGreeter : public TkrInterfacedObject, public IGreeter {
  RTL_CLASS(TGreeter, TkrInterfacedObject)
 public:
  explicit TGreeter(int* freed) : freed_(freed) {
    // A reference taken and dropped while constructing must not free the object.
    TkrIntf<IGreeter> self(this);
  }
  ~TGreeter() override { ++*freed_; }
  int Greet() override { return 7; }

 private:
  int* freed_;
};

// Counting is off for an interface whose object is owned elsewhere.
class TPlain : public IGreeter {
 public:
  int Greet() override { return 1; }
};

TEST(krllObjects, CountedReferencesFreeTheObjectWithTheLastOne) {
  int freed = 0;
  {
    TkrIntf<TGreeter> a = krMakeIntf<TGreeter>(&freed);
    EXPECT_EQ(freed, 0);
    EXPECT_EQ(a->RefCount(), 1);
    TkrIntf<IGreeter> b = a;  // through the interface
    EXPECT_EQ(a->RefCount(), 2);
    EXPECT_EQ(b->Greet(), 7);
    TkrIntf<IGreeter> c = std::move(b);
    EXPECT_EQ(a->RefCount(), 2);
    a.Reset();
    EXPECT_EQ(freed, 0);
    EXPECT_EQ(c->Greet(), 7);
  }
  EXPECT_EQ(freed, 1);

  TPlain plain;
  { TkrIntf<IGreeter> p(&plain); }
  EXPECT_EQ(plain.Greet(), 1);  // still alive: not counted

  EXPECT_TRUE(TGreeter::StaticClassInfo()->InheritsFrom(TkrObject::StaticClassInfo()));
  EXPECT_EQ(TkrInterfacedObject::StaticClassInfo()->ClassName(), "TkrInterfacedObject");
}

TEST(krllObjects, FreeingAReferencedObjectIsRefused) {
  int freed = 0;
  TkrIntf<TGreeter> a = krMakeIntf<TGreeter>(&freed);
  EXPECT_THROW(a->Free(), rtl::EInvalidPointer);
  EXPECT_EQ(freed, 0);
  EXPECT_EQ(a->Greet(), 7);
}

}  // namespace
