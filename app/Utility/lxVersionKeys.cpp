/*
 * Supplies a constant table of names as a view onto static storage, so callers may keep the span
 * without owning or copying anything.
 */
#include "app/Utility/lxVersionKeys.h"

#include <iterator>

namespace qx {

namespace {

constexpr std::string_view kVersionKeys[] = {
    "CompanyName",    "FileDescription", "FileVersion",      "InternalName",
    "LegalCopyright", "LegalTrademarks", "OriginalFilename", "ProductName",
    "ProductVersion", "Comments",        "SortIndex",
};
static_assert(std::size(kVersionKeys) == 11);

}  // namespace

std::span<const std::string_view> VersionKeyNames() {
  return kVersionKeys;
}

}  // namespace qx
