/*
 * Flattens a graph of layers into one ordered unit list, then runs its initializers forward and
 * its finalizers backward. The free functions share one process-wide runner, so a second
 * InitializeUnits does nothing until FinalizeUnits has run.
 */
#include "platform/rtl/Units.h"

#include <algorithm>

namespace rtl {

namespace {

void Compose(const TUnitLayer& layer, std::vector<const TUnitLayer*>& out) {
  // Layers are compared by address, so a layer function must return the same object on every call.
  if (std::find(out.begin(), out.end(), &layer) != out.end()) return;
  for (TUnitLayerFn below : layer.below) Compose(below(), out);
  out.push_back(&layer);
}

TUnitRunner& ProcessRun() {
  static TUnitRunner run;
  return run;
}

}  // namespace

std::vector<const TUnitLayer*> ComposeLayers(const TUnitLayer& top) {
  std::vector<const TUnitLayer*> layers;
  Compose(top, layers);
  return layers;
}

std::vector<const TUnitEntry*> ComposeUnits(const TUnitLayer& top) {
  std::vector<const TUnitEntry*> out;
  // The pointers refer into the layers' own tables, which must outlive the run.
  for (const TUnitLayer* layer : ComposeLayers(top))
    for (const TUnitEntry& u : layer->units) out.push_back(&u);
  return out;
}

void TUnitRunner::Initialize(const TUnitLayer& top) {
  if (initialized_) return;
  units_ = ComposeUnits(top);
  std::size_t count = 0;
  try {
    for (const TUnitEntry* u : units_) {
      if (u->initialize) u->initialize();
      // Counted only after success, so the unit that threw is not finalized itself.
      ++count;
    }
  } catch (...) {
    FinalizeFirst(count);
    units_.clear();
    throw;
  }
  initialized_ = true;
}

void TUnitRunner::Finalize() {
  if (!initialized_) return;
  FinalizeFirst(units_.size());
  units_.clear();
  initialized_ = false;
}

void TUnitRunner::FinalizeFirst(std::size_t count) {
  while (count > 0) {
    --count;
    if (units_[count]->finalize) {
      try {
        units_[count]->finalize();
      } catch (...) {
        // A failing finalization must not keep the others from running.
      }
    }
  }
}

void InitializeUnits(const TUnitLayer& top) {
  ProcessRun().Initialize(top);
}

void FinalizeUnits() {
  ProcessRun().Finalize();
}

bool UnitsInitialized() {
  return ProcessRun().Initialized();
}

}  // namespace rtl
