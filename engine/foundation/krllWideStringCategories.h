// The process-wide table of the Unicode character categories of UTF-16 code units, read on
// first use from the program's resource of type "UNICODEDATA" named "CATEGORIES" (its
// format: docs/formats/character-categories.md).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "engine/foundation/krllWideStringConv.h"

namespace kr {

inline constexpr std::string_view krCategoriesResourceType = "UNICODEDATA";
inline constexpr std::string_view krCategoriesResourceName = "CATEGORIES";

// One record of the resource: the category ordinal (1 byte), the range count (32-bit
// little-endian), then the ranges, each a first and a last code point (32-bit
// little-endian).
inline constexpr size_t krccCategory = 0;
inline constexpr size_t krccCount = 1;
inline constexpr size_t krccRanges = 5;
inline constexpr size_t krccRangeSize = 8;
inline constexpr size_t krccRangeFirst = 0;
inline constexpr size_t krccRangeLast = 4;

// An inclusive range of code points.
struct TkrCodePointRange {
  uint32_t First = 0;
  uint32_t Last = 0;
  friend bool operator==(const TkrCodePointRange&, const TkrCodePointRange&) = default;
};
using TkrCodePointRanges = std::vector<TkrCodePointRange>;

// The categories of the 256 code units whose high byte is the page's number.
using TkrCharacterCategoryPage = std::array<TkrCharacterCategories, 256>;

// Filled once by krLoadCharacterCategories and only read afterwards; read them only after
// it ran.
// For each category, its ranges as the resource lists them (code points above $FFFF too).
extern std::array<TkrCodePointRanges, krCharacterCategoryCount> krCharacterCategoryRanges;
// By the high byte of a code unit: null, or the categories of each low byte; a page exists
// once a range touches it.
extern std::array<std::unique_ptr<TkrCharacterCategoryPage>, 256> krCharacterCategoryTable;

// Loads the table from the resource once per process (later calls return at once). A
// resource that is missing raises os::EResNotFound; one cut off inside a record or naming a
// category beyond the last raises rtl::EReadError, and the table stays unloaded.
void krLoadCharacterCategories();
// True when the code unit belongs to one of the categories; loads the table when needed.
bool krCharInCategories(char16_t c, const TkrCharacterCategories& categories);

// The bytes of the "CATEGORIES" resource built into the program.
std::span<const uint8_t> krCharacterCategoriesResourceBytes();

// Unit start-up: installs the resource and makes the padlock; the end frees the table, the
// padlock and the resource.
void krllWideStringCategories_Initialize();
void krllWideStringCategories_Finalize();

}  // namespace kr
