// The start-up list: every unit's Initialize in dependency order, Finalize in reverse.
#pragma once

#include <span>

namespace startup {

struct TUnitEntry {
  const char* name;
  void (*initialize)();  // may be null
  void (*finalize)();    // may be null
};

// The units of the program in dependency order.
std::span<const TUnitEntry> UnitList();

// Runs every Initialize once, in order. When one fails, the units already initialised
// are finalised in reverse order and the failure propagates.
void InitializeUnits();
// Runs the Finalize of every initialised unit in reverse order.
void FinalizeUnits();
bool UnitsInitialized();

}  // namespace startup
