/*
 * Exposes a constant one-unit table through a single accessor.
 */
#include "platform/rtl/rtlUnits.h"

namespace rtl {

namespace {

constexpr TUnitEntry kUnits[] = {
    {"System", nullptr, nullptr},
};

constexpr TUnitLayer kLayer{"rtl", kUnits, {}};

}  // namespace

// Callable during static initialization, since kLayer is constexpr.
const TUnitLayer& RtlUnits() {
  return kLayer;
}

}  // namespace rtl
