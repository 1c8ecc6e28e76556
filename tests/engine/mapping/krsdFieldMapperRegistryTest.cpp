/*
 * Checks the table that maps a source and a target field type to the mapper classes registered for
 * the pair, and the lookup that walks it. The first tests look at the table as start-up leaves it
 * and at the choice made without a descriptor. The later ones add two probe classes to an empty
 * cell, to show the order of asking, and then check that the table was put back. The table is
 * shared by the whole process, so a test that registers classes must restore it before it ends.
 */
#include <gtest/gtest.h>

#include "engine/mapping/krsdFieldMapper.h"
#include "engine/mapping/krsrFieldMapper.h"
#include "tests/engine/mapping/MapperTestSupport.h"

namespace {

using namespace maptest;

// The last entry of a cell is the class registered latest; an empty cell gives null.
TkrFieldMapperClass ClassOf(TkrFieldType source, TkrFieldType target) {
  const auto& cell = krFieldMapperCell(source, target);
  return cell.empty() ? nullptr : cell.back();
}

TEST(FieldMapperRegistry, TheTableAfterStartUp) {
  // Counts pairs with at least one class, not classes. Registering a class for a new pair changes
  // this number, here and in the tests below.
  EXPECT_EQ(krFieldMapperFilledCells(), 503);
  for (int s = krtFirstFieldType; s <= krtLastFieldType; ++s)
    for (int t = krtFirstFieldType; t <= krtLastFieldType; ++t)
      EXPECT_LE(krFieldMapperCell(TkrFieldType(s), TkrFieldType(t)).size(), 1u);
  // AutoInc and RecRev sources share the mapper class for 32-bit integers.
  EXPECT_EQ(ClassOf(krtAutoInc, krtInt32), TkrWord32Mapper::StaticClassInfo());
  EXPECT_EQ(ClassOf(krtRecRev, krtInt32), TkrWord32Mapper::StaticClassInfo());
  EXPECT_EQ(ClassOf(krtBCD, krtDouble), TkrCurrencyMapper::StaticClassInfo());
  EXPECT_EQ(ClassOf(krtShortString, krtGuid), TkrShortStringMapper::StaticClassInfo());
  EXPECT_EQ(ClassOf(krtShortString, krtNullString),
            TkrShortStringToNullStringMapper::StaticClassInfo());
  EXPECT_EQ(ClassOf(krtBlobWideMemo, krtShortString),
            TkrBlobWideMemoToAnsiStringMapper::StaticClassInfo());
  for (auto [s, t] : {std::pair{krtInt32, krtDate},
                      {krtDate, krtInt32},
                      {krtGuid, krtInt64},
                      {krtBlob, krtByteArray},
                      {krtByteArray, krtBlob}})
    EXPECT_EQ(ClassOf(s, t), nullptr) << krFieldTypeName(s) << " " << krFieldTypeName(t);
  for (int t = krtFirstFieldType; t <= krtLastFieldType; ++t)
    for (TkrFieldType never : {krtInterval, krtFmtBCD}) {
      // Neither type may appear on either side of a pair, so both directions are checked against
      // the full range of types.
      EXPECT_EQ(ClassOf(never, TkrFieldType(t)), nullptr);
      EXPECT_EQ(ClassOf(TkrFieldType(t), never), nullptr);
    }
  EXPECT_FALSE(HasConverter({krtFmtBCD, 10, 2}, {krtFmtBCD, 10, 2}, Act::BestFit));
  EXPECT_FALSE(HasConverter({krtInterval}, {krtInterval}, Act::BestFit));
  // The lookup reaches the registered class.
  FieldPair pair({krtAutoInc}, {krtInt32});
  // AutoInc to Int32 is run for real, so the test covers the way from the cell to a working
  // converter and not just the table entry.
  Lookup l = Find(pair, Act::Fail);
  std::string target;
  ASSERT_TRUE(l.Assigned());
  EXPECT_EQ(l.Run(U32(7), pair.Target(), target), 0);
  EXPECT_EQ(target, I32(7));
}

TEST(FieldMapperRegistry, NoDescriptorChoosesLikeFail) {
  const std::pair<FieldSpec, FieldSpec> pairs[] = {
      {{krtInt32}, {krtByte}},
      {{krtInt32}, {krtShortString, 4}},
      {{krtDouble}, {krtCurrency}},
      {{krtDateTime}, {krtDate}},
      {{krtShortString, 9}, {krtShortString, 3}},
      {{krtNullString, 5}, {krtInt16}},
      {{krtWideChar}, {krtBoolean}},
      {{krtByteArray, 4}, {krtByteArray, 4}},
  };
  for (const auto& [s, t] : pairs) {
    FieldPair pair(s, t);
    const Lookup none = Find(pair, Act::None), fail = Find(pair, Act::Fail);
    ASSERT_TRUE(none.Assigned());
    // Comparing the code pointers shows that the very same routine was chosen, which is stronger
    // than equal results for one value.
    EXPECT_EQ(none.converter.code, fail.converter.code) << krFieldTypeName(s.type);
  }
}

// Two probe classes for one cell: the first handles every pair, the second only pairs whose
// source has 2 units.
int32_t Answer1(const void*, const void*, void* t) {
  *static_cast<char*>(t) = '1';
  return 0;
}
int32_t Answer2(const void*, const void*, void* t) {
  *static_cast<char*>(t) = '2';
  return 0;
}
// The probes write a single digit as the target's first byte, so the output tells which class
// supplied the converter.
class TkrProbeMapperA : public TkrBaseFieldMapper {
  KR_FIELD_MAPPER_CLASS(TkrProbeMapperA, TkrBaseFieldMapper)
 public:
  static rtl::Owned<TkrBaseFieldMapper> TryCreate(TkrFieldMapperClass cls,
                                                  const TkrFieldDescriptor*, IkrMappingCursor*,
                                                  const TkrFieldDescriptor*, IkrMappingCursor*,
                                                  const TkrFieldMapperDescriptor*,
                                                  TkrFieldConverter& converter) {
    // Returning no mapper object is allowed: the lookup counts as successful because the converter
    // is assigned.
    converter = TkrFieldConverter::OfClass(cls, &Answer1);
    return nullptr;
  }
};
class TkrProbeMapperB : public TkrBaseFieldMapper {
  KR_FIELD_MAPPER_CLASS(TkrProbeMapperB, TkrBaseFieldMapper)
 public:
  static rtl::Owned<TkrBaseFieldMapper> TryCreate(TkrFieldMapperClass cls,
                                                  const TkrFieldDescriptor* source,
                                                  IkrMappingCursor*, const TkrFieldDescriptor*,
                                                  IkrMappingCursor*,
                                                  const TkrFieldMapperDescriptor*,
                                                  TkrFieldConverter& converter) {
    // For other unit counts the converter stays unassigned, which tells the lookup to go on to the
    // class registered before this one.
    if (source->fdUnits() == 2) converter = TkrFieldConverter::OfClass(cls, &Answer2);
    return nullptr;
  }
};

// Fills the registry again from the start-up units when the test is done with it.
struct RegistryRestorer {
  // The units are finalized in the reverse order of their initialization, then started again from
  // the base unit up, because the later ones register into the table the base provides.
  ~RegistryRestorer() {
    krsrFieldMapper_Finalize();
    krsdFieldMapper_Finalize();
    krsdFieldMapperBase_Finalize();
    krsdFieldMapperBase_Initialize();
    krsdFieldMapper_Initialize();
    krsrFieldMapper_Initialize();
  }
};

TEST(FieldMapperRegistry, LaterClassesAreAskedFirst) {
  // Declared before the registrations, so its destructor also runs when an ASSERT leaves the test
  // early and the probes never leak into other tests.
  RegistryRestorer restore;
  // This pair has no class after start-up, so nothing but the probes can answer for it.
  krRegisterFieldMapper(TkrProbeMapperA::StaticClassInfo(), krtByteArray, krtBlob);
  krRegisterFieldMapper(TkrProbeMapperB::StaticClassInfo(), krtByteArray, krtBlob);
  // With 2 units the later class B answers and writes 2. With 3 units B declines, and A,
  // registered first, writes 1.
  for (int units : {2, 3}) {
    FieldPair pair({krtByteArray, units}, {krtBlob});
    Lookup l = Find(pair, Act::Fail);
    ASSERT_TRUE(l.Assigned());
    std::string target;
    EXPECT_EQ(l.Run("abcd", pair.Target(), target), 0);
    EXPECT_EQ(target[0], units == 2 ? '2' : '1');
  }
  // Two classes went into one cell, so the count rises by one, from 503 to 504.
  EXPECT_EQ(krFieldMapperFilledCells(), 504);
}

// Shows the effect of RegistryRestorer when it runs after the test above, as it does in definition
// order. Run alone it sees the table from start-up and holds as well.
TEST(FieldMapperRegistry, RestoredRegistry) {
  EXPECT_EQ(krFieldMapperFilledCells(), 503);
  EXPECT_TRUE(krFieldMapperCell(krtByteArray, krtBlob).empty());
}

}  // namespace
