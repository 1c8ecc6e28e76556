#include "platform/os/osUnits.h"

#include "platform/os/CodePages.h"
#include "platform/rtl/rtlUnits.h"

namespace os {

namespace {

constexpr rtl::TUnitEntry kUnits[] = {
    {"CodePages", CodePages_Initialize, CodePages_Finalize},
};

constexpr rtl::TUnitLayerFn kBelow[] = {rtl::RtlUnits};

constexpr rtl::TUnitLayer kLayer{"os", kUnits, kBelow};

}  // namespace

const rtl::TUnitLayer& OsUnits() {
  return kLayer;
}

}  // namespace os
