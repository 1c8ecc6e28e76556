/*
 * Offers a fixed table of scheme names as a read-only view, valid for the whole run because the
 * array has static storage.
 */
#include "app/product/qxBarcode.h"

#include <iterator>

namespace qx {

namespace {

constexpr std::string_view kSchemes[] = {"DEFAULT",       "IGNORELAST", "ZEROLAST",
                                         "IGNORELASTRES", "NUMERIC",    "NORTHSIDE",
                                         "WESTFIELD",     "HILLCREST",  "BAYVIEW"};
static_assert(std::size(kSchemes) == 9);

}  // namespace

std::span<const std::string_view> BarcodeSchemeNames() {
  return kSchemes;
}

}  // namespace qx
