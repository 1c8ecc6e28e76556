#include "startup/Units.h"

#include <cstddef>

#include "engine/foundation/krllBlowfishRC4.h"
#include "engine/foundation/krllExceptions.h"
#include "engine/foundation/krllStreams.h"
#include "engine/foundation/krllUtils.h"
#include "engine/storage/krseTemporaryStorageChunked.h"
#include "engine/storage/krsrFileImplWin32.h"
#include "engine/storage/krsrTimeoutHandling.h"
#include "platform/os/CodePages.h"

namespace startup {

namespace {

// Keep in dependency order: a unit comes after every unit it uses.
const TUnitEntry kUnits[] = {
    {"System", nullptr, nullptr},
    {"CodePages", os::CodePages_Initialize, os::CodePages_Finalize},
    {"krllExceptions", kr::krllExceptions_Initialize, kr::krllExceptions_Finalize},
    {"krllUtils", kr::krllUtils_Initialize, kr::krllUtils_Finalize},
    {"krllStreams", kr::krllStreams_Initialize, kr::krllStreams_Finalize},
    {"krllBlowfishRC4", nullptr, kr::krllBlowfishRC4_Finalize},
    {"krsrTimeoutHandling", kr::krsrTimeoutHandling_Initialize, kr::krsrTimeoutHandling_Finalize},
    {"krseTemporaryStorageChunked", kr::krseTemporaryStorageChunked_Initialize,
     kr::krseTemporaryStorageChunked_Finalize},
    {"krsrFileImplWin32", kr::krsrFileImplWin32_Initialize, kr::krsrFileImplWin32_Finalize},
};

std::size_t initializedCount = 0;
bool initialized = false;

void FinalizeFirst(std::size_t count) {
  while (count > 0) {
    --count;
    if (kUnits[count].finalize) {
      try {
        kUnits[count].finalize();
      } catch (...) {
        // A failing finalization must not keep the others from running.
      }
    }
  }
}

}  // namespace

std::span<const TUnitEntry> UnitList() {
  return kUnits;
}

void InitializeUnits() {
  if (initialized) return;
  initializedCount = 0;
  try {
    for (const TUnitEntry& u : kUnits) {
      if (u.initialize) u.initialize();
      ++initializedCount;
    }
  } catch (...) {
    FinalizeFirst(initializedCount);
    initializedCount = 0;
    throw;
  }
  initialized = true;
}

void FinalizeUnits() {
  if (!initialized) return;
  FinalizeFirst(initializedCount);
  initializedCount = 0;
  initialized = false;
}

bool UnitsInitialized() {
  return initialized;
}

}  // namespace startup
