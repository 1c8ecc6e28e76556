// Unit initialisation by layer: each library declares its units' entries in dependency
// order and names the layers it uses; a program runs the entries of its top layer and of
// every layer below it, Initialize in order and Finalize in reverse.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

namespace rtl {

struct TUnitEntry {
  const char* name;
  void (*initialize)();  // may be null
  void (*finalize)();    // may be null
  // The units, by name and separated by spaces, whose start-up state this unit's Initialize
  // or Finalize relies on or changes. Each comes before this unit in every list that holds it.
  const char* uses = "";
};

struct TUnitLayer;
using TUnitLayerFn = const TUnitLayer& (*)();

struct TUnitLayer {
  const char* name;
  std::span<const TUnitEntry> units;    // in dependency order
  std::span<const TUnitLayerFn> below;  // the layers this one uses directly
};

// Top and every layer below it, each once: a layer comes after the layers it uses, which
// come in the order they are listed.
std::vector<const TUnitLayer*> ComposeLayers(const TUnitLayer& top);
// The entries of those layers in that order.
std::vector<const TUnitEntry*> ComposeUnits(const TUnitLayer& top);

// One run of a composed list.
class TUnitRunner {
 public:
  // Runs every Initialize once, in order. When one fails, the units already initialised are
  // finalised in reverse order and the failure propagates. Does nothing while initialised.
  void Initialize(const TUnitLayer& top);
  // Runs the Finalize of every initialised unit in reverse order; a failing Finalize does
  // not keep the others from running.
  void Finalize();
  bool Initialized() const { return initialized_; }

 private:
  void FinalizeFirst(std::size_t count);

  std::vector<const TUnitEntry*> units_;
  bool initialized_ = false;
};

// The process's run, made by the program's entry and by the test runner.
void InitializeUnits(const TUnitLayer& top);
void FinalizeUnits();
bool UnitsInitialized();

}  // namespace rtl
