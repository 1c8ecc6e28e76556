#include "engine/foundation/krllWideStringCategories.h"

#include <atomic>

#include "platform/os/Resources.h"
#include "platform/rtl/ByteCoding.h"
#include "platform/vendor/krllPadlock.h"

namespace kr {

std::array<TkrCodePointRanges, krCharacterCategoryCount> krCharacterCategoryRanges;
std::array<std::unique_ptr<TkrCharacterCategoryPage>, 256> krCharacterCategoryTable;

namespace {

constexpr const char* kUnit = "krllWideStringCategories";

// Set, with release order, once the table is filled; the padlock guards the filling.
std::atomic<bool> gLoaded{false};
std::unique_ptr<TkrPadlock> gPadlock;

[[noreturn]] void RaiseBadResource() {
  throw rtl::EReadError("Stream read error");
}

}  // namespace

void krLoadCharacterCategories() {
  if (gLoaded.load(std::memory_order_acquire)) return;
  RTL_ASSERT(kUnit, gPadlock != nullptr);
  TkrPadlockGuard guard(*gPadlock);
  if (gLoaded.load(std::memory_order_relaxed)) return;

  // Everything is built aside first: a resource that cannot be read leaves no half table.
  const std::span<const uint8_t> data =
      os::ResourceBytes(krCategoriesResourceType, krCategoriesResourceName);
  std::array<TkrCodePointRanges, krCharacterCategoryCount> ranges;
  std::array<std::unique_ptr<TkrCharacterCategoryPage>, 256> table;
  size_t at = 0;
  while (at < data.size()) {
    if (data.size() - at < krccRanges) RaiseBadResource();
    const uint8_t category = data[at + krccCategory];
    const uint32_t count = rtl::GetU32(data.data() + at + krccCount);
    at += krccRanges;
    if (category >= krCharacterCategoryCount || count > (data.size() - at) / krccRangeSize)
      RaiseBadResource();
    TkrCodePointRanges& list = ranges[category];
    list.resize(count);
    for (TkrCodePointRange& range : list) {
      range.First = rtl::GetU32(data.data() + at + krccRangeFirst);
      range.Last = rtl::GetU32(data.data() + at + krccRangeLast);
      at += krccRangeSize;
    }
    const auto c = static_cast<TkrCharacterCategory>(category);
    for (const TkrCodePointRange& range : list) {
      // Only code units reach the table: code points above $FFFF stay in the lists.
      for (uint32_t cp = range.First; cp <= range.Last && cp <= 0xFFFF; ++cp) {
        std::unique_ptr<TkrCharacterCategoryPage>& page = table[cp >> 8];
        if (!page) page = std::make_unique<TkrCharacterCategoryPage>();
        (*page)[cp & 0xFF].Include(c);
      }
    }
  }
  krCharacterCategoryRanges = std::move(ranges);
  krCharacterCategoryTable = std::move(table);
  gLoaded.store(true, std::memory_order_release);
}

bool krCharInCategories(char16_t c, const TkrCharacterCategories& categories) {
  krLoadCharacterCategories();
  const TkrCharacterCategoryPage* page = krCharacterCategoryTable[c >> 8].get();
  if (!page) return false;
  const TkrCharacterCategories& own = (*page)[c & 0xFF];
  for (size_t i = 0; i < own.Bits.size(); ++i)
    if (own.Bits[i] & categories.Bits[i]) return true;
  return false;
}

void krllWideStringCategories_Initialize() {
  os::InstallResource(krCategoriesResourceType, krCategoriesResourceName,
                      krCharacterCategoriesResourceBytes());
  gPadlock = std::make_unique<TkrPadlock>();
}

void krllWideStringCategories_Finalize() {
  gLoaded.store(false, std::memory_order_release);
  for (TkrCodePointRanges& list : krCharacterCategoryRanges) TkrCodePointRanges().swap(list);
  for (std::unique_ptr<TkrCharacterCategoryPage>& page : krCharacterCategoryTable) page.reset();
  gPadlock.reset();
  os::RemoveResource(krCategoriesResourceType, krCategoriesResourceName);
}

}  // namespace kr
