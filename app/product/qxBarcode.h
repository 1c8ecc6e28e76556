// The names of the barcode check-digit schemes.
#pragma once

#include <span>
#include <string_view>

namespace qx {

// "DEFAULT", "IGNORELAST", "ZEROLAST", "IGNORELASTRES", "NUMERIC" and four site schemes.
std::span<const std::string_view> BarcodeSchemeNames();

}  // namespace qx
