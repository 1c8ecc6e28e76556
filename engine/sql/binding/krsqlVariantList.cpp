#include "engine/sql/binding/krsqlVariantList.h"

#include <string_view>

#include "platform/rtl/System.h"

namespace kr {

namespace {
constexpr std::string_view kUnit = "krsqlVariantList";
}  // namespace

TkrVariantList::TkrVariantList(int32_t count) : entries_(count > 0 ? size_t(count) : 0) {}

TkrVariantList::~TkrVariantList() = default;

TVariantListEntry* TkrVariantList::Entry(int32_t index) const {
  if (index < 0 || index >= Count()) return nullptr;
  return entries_[size_t(index)].get();
}

TVariantListEntry& TkrVariantList::Make(int32_t index) {
  RTL_ASSERT(kUnit, index >= 0 && index < Count());
  std::unique_ptr<TVariantListEntry>& entry = entries_[size_t(index)];
  if (!entry) entry = std::make_unique<TVariantListEntry>();
  return *entry;
}

TVariantListEntry& TkrVariantList::SetEntry(int32_t index) const {
  TVariantListEntry* entry = Entry(index);
  RTL_ASSERT(kUnit, entry != nullptr);
  return *entry;
}

int32_t TkrVariantList::GetValue(int32_t index, rtl::Variant& value) {
  // The interface answers codes: nothing raised here crosses it.
  try {
    value = SetEntry(index).Value;
    return 0;
  } catch (...) {
    return kValueListFailure;
  }
}

int32_t TkrVariantList::GetValueAndLocale(int32_t index, TkrLocaleDescriptor*& locale,
                                          rtl::Variant& value) {
  try {
    const TVariantListEntry* entry = Entry(index);
    locale = entry ? entry->Locale : nullptr;
    value = entry ? entry->Value : rtl::Null();
    return 0;
  } catch (...) {
    return kValueListFailure;
  }
}

void TkrVariantList::CopyValue(int32_t index, rtl::Variant& value) const {
  const TVariantListEntry* entry = Entry(index);
  value = entry ? entry->Value : rtl::Null();
}

void TkrVariantList::SetValue(int32_t index, const rtl::Variant& value,
                              TkrLocaleDescriptor* locale) {
  TVariantListEntry& entry = Make(index);
  entry.Value = value;
  entry.Locale = locale;
}

void TkrVariantList::SetTypedValue(int32_t index, const rtl::Variant& value,
                                   TkrLocaleDescriptor* locale, TkrFieldType dataType,
                                   int32_t size) {
  TVariantListEntry& entry = Make(index);
  entry.Value = value;
  entry.Locale = locale;
  entry.DataType = dataType;
  entry.Size = size;
}

void TkrVariantList::PutValue(int32_t index, const rtl::Variant& value) {
  Make(index).Value = value;
}

void TkrVariantList::AssignValue(int32_t index, const rtl::Variant& value) {
  SetEntry(index).Value = value;
}

TkrFieldType TkrVariantList::GetDataType(int32_t index) const {
  return SetEntry(index).DataType;
}

rtl::Variant* TkrVariantList::ValuePtr(int32_t index) {
  TVariantListEntry* entry = Entry(index);
  return entry ? &entry->Value : nullptr;
}

}  // namespace kr
