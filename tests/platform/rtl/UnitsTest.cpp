// Unit initialisation by layer: composing the layers and running the composed list.
#include "platform/rtl/Units.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/rtl/System.h"

namespace {

using namespace rtl;

// Shared by the tests of this file, so each test that reads it clears it first.
std::string gLog;

// The letter is a template argument, which makes every instantiation a separate plain function
// whose address fits in the constexpr tables below.
template <char kName>
void Init() {
  gLog += std::string("+") + kName;
}
template <char kName>
void Fin() {
  gLog += std::string("-") + kName;
}
void InitFails() {
  throw EAbort("stop");
}
void FinFails() {
  // Logged before the throw, so the log proves that this finalizer was reached.
  gLog += "-!";
  throw EAbort("finalize");
}

// A diamond: d uses b and c, both of which use a.
constexpr TUnitEntry kA[] = {{"a1", Init<'a'>, Fin<'a'>}, {"a2", nullptr, nullptr}};
constexpr TUnitEntry kB[] = {{"b", Init<'b'>, Fin<'b'>}};
constexpr TUnitEntry kC[] = {{"c", Init<'c'>, FinFails}};
constexpr TUnitEntry kD[] = {{"d", Init<'d'>, Fin<'d'>}};
constexpr TUnitEntry kFailing[] = {{"x", InitFails, Fin<'x'>}};
// Declared ahead because the dependency arrays name these functions before the layer objects they
// return are defined.
const TUnitLayer& LayerA();
const TUnitLayer& LayerB();
const TUnitLayer& LayerC();
constexpr TUnitLayerFn kOnA[] = {LayerA};
constexpr TUnitLayerFn kOnBC[] = {LayerB, LayerC};
constexpr TUnitLayer kLayerA{"A", kA, {}};
constexpr TUnitLayer kLayerB{"B", kB, kOnA};
constexpr TUnitLayer kLayerC{"C", kC, kOnA};
constexpr TUnitLayer kLayerD{"D", kD, kOnBC};
constexpr TUnitLayer kLayerFailing{"Failing", kFailing, kOnBC};
const TUnitLayer& LayerA() {
  return kLayerA;
}
const TUnitLayer& LayerB() {
  return kLayerB;
}
const TUnitLayer& LayerC() {
  return kLayerC;
}

std::string Names(const TUnitLayer& top) {
  std::string names;
  // A space follows every name, the last included, so the expected strings end with one.
  for (const TUnitEntry* u : ComposeUnits(top)) names += std::string(u->name) + " ";
  return names;
}

TEST(UnitLayers, ALayerComesOnceAfterTheLayersItUses) {
  EXPECT_EQ(Names(kLayerA), "a1 a2 ");
  EXPECT_EQ(Names(kLayerC), "a1 a2 c ");
  EXPECT_EQ(Names(kLayerD), "a1 a2 b c d ");
}

TEST(UnitLayers, FinalizeRunsInReverseAndPassesAFailingUnit) {
  gLog.clear();
  TUnitRunner run;
  run.Initialize(kLayerD);
  run.Initialize(kLayerD);  // once only
  EXPECT_TRUE(run.Initialized());
  // The unit "a2" has null functions and is passed over without a trace. Layer A is reached
  // through both B and C but adds a single "+a".
  EXPECT_EQ(gLog, "+a+b+c+d");
  gLog.clear();
  run.Finalize();
  run.Finalize();
  EXPECT_FALSE(run.Initialized());
  // The finalizer of c throws after logging "-!"; the exception doesn't leave Finalize, and b and
  // a are still finalized.
  EXPECT_EQ(gLog, "-d-!-b-a");
}

TEST(UnitLayers, AFailingInitializeFinalizesTheUnitsBeforeIt) {
  gLog.clear();
  TUnitRunner run;
  EXPECT_THROW(run.Initialize(kLayerFailing), EAbort);
  EXPECT_FALSE(run.Initialized());
  // The failing unit x gets no "-x", because its own initialisation never completed. The three
  // before it are undone in reverse, past the throwing finalizer of c.
  EXPECT_EQ(gLog, "+a+b+c-!-b-a");
  gLog.clear();
  // The failed Initialize has already cleaned up, so this call must not finalize anything a second
  // time.
  run.Finalize();
  EXPECT_EQ(gLog, "");
}

TEST(UnitLayers, TheTestRunnerInitialisedItsLayer) {
  // Asks about the state of the whole process, not about a local runner like those above, so it
  // depends on start-up done before the tests run.
  EXPECT_TRUE(UnitsInitialized());
}

}  // namespace
