// The product's colours.
#pragma once

#include <array>
#include <cstdint>

namespace qx {

// A colour in the visual class library's form: blue, green and red bytes from the most
// significant down, or a system colour when the top byte is $FF.
using TColor = int32_t;

inline constexpr TColor clInfoBk = static_cast<TColor>(0xFF000018u);  // the tooltip colour

inline constexpr int kQX6ColorCount = 30;

// The colour table in declaration order, set by the unit's initialization; the first is
// the tooltip colour the splash form is painted with.
const std::array<TColor, kQX6ColorCount>& QX6Colors();
TColor SplashColor();

void QX6color_Initialize();
void QX6color_Finalize();

}  // namespace qx
