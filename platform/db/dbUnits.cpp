#include "platform/db/dbUnits.h"

#include "platform/os/osUnits.h"

namespace vcl {

namespace {

// The framework keeps no start-up state of its own; its layer names the one it uses.
constexpr rtl::TUnitEntry kUnits[] = {
    {"DB", nullptr, nullptr},
};

constexpr rtl::TUnitLayerFn kBelow[] = {os::OsUnits};

constexpr rtl::TUnitLayer kLayer{"db", kUnits, kBelow};

}  // namespace

const rtl::TUnitLayer& DbUnits() {
  return kLayer;
}

}  // namespace vcl
