/*
 * Checks how engine classes are found by name within their family, how the registered families
 * validate a dictionary's tables, and how a header format is picked by its signature. Two stub
 * families each own a registry and write to one shared log when asked to validate a table, so the
 * tests can compare the order of the calls. The registrations outlive a test, so each test takes
 * back what it registered before it ends.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/dictionary/krsdDataDictionary.h"
#include "engine/storage/krsrBufferManager.h"
#include "engine/storage/krsrSubEngineBase.h"
#include "tests/engine/storage/krsrStorageTestFixtures.h"

namespace {

using namespace kr;
using krtest::CodeOf;

// What the families' ValidateDictionary saw: "<family>:<table name>".
std::vector<std::string>& ValidationLog() {
  // One log for both families, so the order of their entries also shows which family was asked
  // first.
  static std::vector<std::string> log;
  return log;
}

// For a nested table the full name holds the tables around it, as in "Main:Orders:Lines".
std::string TableName(const TkrBaseTableDescriptor& table) {
  std::string name;
  table.GetFullName(name);
  return name;
}

class TFamilyA : public TkrBaseSubEngine {
  RTL_CLASS_META(TFamilyA, TkrBaseSubEngine, TkrSubEngineClassInfo)
 public:
  using TkrBaseSubEngine::TkrBaseSubEngine;
  // TEngineA1 and TEngineA2 inherit this function and so share one registry; TFamilyB has its own,
  // which is why the same name can stand in both families.
  static TkrSubEngineRegistry& EngineRegistry() {
    static TkrSubEngineRegistry registry;
    return registry;
  }
  static void ValidateDictionary(const TkrBaseTableDescriptor& table) {
    ValidationLog().push_back("A:" + TableName(table));
  }
};

class TFamilyB : public TkrBaseSubEngine {
  RTL_CLASS_META(TFamilyB, TkrBaseSubEngine, TkrSubEngineClassInfo)
 public:
  using TkrBaseSubEngine::TkrBaseSubEngine;
  static TkrSubEngineRegistry& EngineRegistry() {
    static TkrSubEngineRegistry registry;
    return registry;
  }
  static void ValidateDictionary(const TkrBaseTableDescriptor& table) {
    ValidationLog().push_back("B:" + TableName(table));
  }
};

// The concrete engines add only a class identity; the registry and the validation come from the
// family.
class TEngineA1 : public TFamilyA {
  RTL_CLASS_META(TEngineA1, TFamilyA, TkrSubEngineClassInfo)
};
class TEngineA2 : public TFamilyA {
  RTL_CLASS_META(TEngineA2, TFamilyA, TkrSubEngineClassInfo)
};
class TEngineB1 : public TFamilyB {
  RTL_CLASS_META(TEngineB1, TFamilyB, TkrSubEngineClassInfo)
};

TkrSubEngineClass A1() {
  return TEngineA1::StaticClassInfo();
}
TkrSubEngineClass A2() {
  return TEngineA2::StaticClassInfo();
}
TkrSubEngineClass B1() {
  return TEngineB1::StaticClassInfo();
}

TEST(SubEngineRegistry, NamesAreUniquePerFamilyAndAFamilyEmptiesWithItsLastClass) {
  krRegisterSubEngine(A1(), "Simple");
  krRegisterSubEngine(B1(), "SIMPLE");  // the same name in another family
  // Names are compared without regard to case, so "simple" clashes with "Simple" of the same
  // family. The earlier entry survives the exception, as the lookups below show.
  EXPECT_THROW(krRegisterSubEngine(A2(), "simple"), rtl::EStringListError);
  krRegisterSubEngine(A2(), "Other");
  // A class may have several names; only the name has to be unique.
  krRegisterSubEngine(A2(), "Alias");

  EXPECT_EQ(TFamilyA::StaticClassInfo()->FindEngineClass("sImPlE"), A1());
  EXPECT_EQ(TEngineA2::StaticClassInfo()->FindEngineClass("simple"), A1());  // any class
  EXPECT_EQ(TFamilyB::StaticClassInfo()->FindEngineClass("simple"), B1());
  EXPECT_EQ(TFamilyA::StaticClassInfo()->FindEngineClass("ALIAS"), A2());
  EXPECT_EQ(TFamilyA::StaticClassInfo()->FindEngineClass("none"), nullptr);
  EXPECT_EQ(TFamilyA::StaticClassInfo()->FindEngineClassAs<TkrSubEngineClassInfo>("Other"), A2());

  krUnregisterSubEngine(A2());  // every name of the class
  EXPECT_EQ(TFamilyA::StaticClassInfo()->FindEngineClass("Alias"), nullptr);
  // Of the names "Simple", "Other" and "Alias" only the first is left, as the other two belonged
  // to A2.
  EXPECT_EQ(TFamilyA::EngineRegistry().Count(), 1);
  krUnregisterSubEngine(A1());
  EXPECT_TRUE(TFamilyA::EngineRegistry().Empty());
  EXPECT_EQ(TFamilyA::StaticClassInfo()->FindEngineClass("Simple"), nullptr);
  EXPECT_EQ(TFamilyB::StaticClassInfo()->FindEngineClass("Simple"), B1());
  krUnregisterSubEngine(B1());

  // The base belongs to no family.
  EXPECT_THROW(TkrBaseSubEngine::StaticClassInfo()->FindEngineClass("x"), rtl::EAssertionFailed);
}

TEST(SubEngineRegistry, EveryFamilyValidatesEveryTableOnceOuterFirst) {
  // The tree is Main with the nested tables Orders and Notes, and Lines nested in Orders.
  auto d = rtl::Owned<TkrDataDictionary>(rtl::Create<TkrDataDictionary>());
  d->SetTableName("Main");
  TkrNestedTableDescriptor* orders = d->TablesDescriptor()->AddTable("Orders");
  orders->TablesDescriptor()->AddTable("Lines");
  d->TablesDescriptor()->AddTable("Notes");

  ValidationLog().clear();
  // B goes in before A, so the expected list can tell the order of registration from the order of
  // names.
  krRegisterSubEngineFamily(TFamilyB::StaticClassInfo());
  krRegisterSubEngineFamily(TFamilyA::StaticClassInfo());
  krValidateDictionaryEngines(*d);
  // Four tables times two families give eight entries. A table comes before its nested tables,
  // Lines before its parent's sibling Notes, and both families see a table before the next one is
  // visited.
  const std::vector<std::string> expected = {"B:Main",
                                             "A:Main",
                                             "B:Main:Orders",
                                             "A:Main:Orders",
                                             "B:Main:Orders:Lines",
                                             "A:Main:Orders:Lines",
                                             "B:Main:Notes",
                                             "A:Main:Notes"};
  EXPECT_EQ(ValidationLog(), expected);

  krUnregisterSubEngineFamily(TFamilyB::StaticClassInfo());
  ValidationLog().clear();
  // Starting at a nested table covers only that table and those below it, yet the names still
  // begin at Main.
  krValidateDictionaryEngines(*orders);
  EXPECT_EQ(ValidationLog(), (std::vector<std::string>{"A:Main:Orders", "A:Main:Orders:Lines"}));
  krUnregisterSubEngineFamily(TFamilyA::StaticClassInfo());
}

// The header formats of the test: one that refuses dictionaries naming a table "Refused".
class TCheckingFactory : public TkrBaseFileHeaderAccessFactory {
  RTL_CLASS_META(TCheckingFactory, TkrBaseFileHeaderAccessFactory,
                 TkrFileHeaderAccessFactoryClassInfo)
 public:
  using TkrBaseFileHeaderAccessFactory::TkrBaseFileHeaderAccessFactory;
  // ValidateDictionary gets here with creating false. The code thrown for "Refused" must reach the
  // caller unchanged, which the test checks through CodeOf.
  static void CheckCreate(const TkrDataDictionary& dictionary, bool creating) {
    EXPECT_FALSE(creating);
    if (dictionary.TableName() == "Refused") throw EkrFileHeaderAccessException(12289);
  }
  // A value of the test's own, to be recognised when TrailerSizeForSignature returns it.
  static uint32_t BlockTrailerSize() { return 7; }
};

TEST(HeaderFormatRegistry, ValidateDictionaryAndTrailerSizeBySignature) {
  constexpr TkrHeaderSignature kSignature = krHeaderSignature("TS!9");
  krRegisterHeaderAccessFactory(TCheckingFactory::StaticClassInfo(), kSignature);
  auto d = rtl::Owned<TkrDataDictionary>(rtl::Create<TkrDataDictionary>());
  d->SetHeaderFormatSignature("TS!9");
  d->SetTableName("Fine");
  // Passes by not throwing: the signature is registered and CheckCreate accepts the name "Fine".
  TkrBaseFileHeaderAccessFactory::ValidateDictionary(*d, 0);
  EXPECT_EQ(TkrBaseFileHeaderAccessFactory::TrailerSizeForSignature(kSignature), 7u);
  d->SetTableName("Refused");
  EXPECT_EQ(CodeOf([&] { TkrBaseFileHeaderAccessFactory::ValidateDictionary(*d, 0); }), 12289);
  // With an accepted table name again, the unknown encryption engine is what the next check
  // reports.
  d->SetTableName("Fine");
  d->SetEncryptionEngineName("NoSuchEngine");
  EXPECT_EQ(CodeOf([&] { TkrBaseFileHeaderAccessFactory::ValidateDictionary(*d, 0); }), 15503);
  d->SetEncryptionEngineName("");
  // No factory is registered here under this signature, so validating and asking for the trailer
  // size both raise 15504.
  d->SetHeaderFormatSignature("TS!8");
  EXPECT_EQ(CodeOf([&] { TkrBaseFileHeaderAccessFactory::ValidateDictionary(*d, 0); }), 15504);
  EXPECT_EQ(CodeOf([&] {
              TkrBaseFileHeaderAccessFactory::TrailerSizeForSignature(krHeaderSignature("TS!8"));
            }),
            15504);
  krUnregisterHeaderAccessFactory(TCheckingFactory::StaticClassInfo());
}

}  // namespace
