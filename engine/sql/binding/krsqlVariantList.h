// Lists of values by position, each with its locale and, for typed lists, a data type and a
// size: the previous row of the table copies, and the value lists handed to the engine's
// value-list interface. An entry is unset until a value is stored into it.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "engine/foundation/krllFieldTypes.h"
#include "platform/rtl/Variants.h"

namespace kr {

class TkrLocaleDescriptor;

// A list of values read by position. GetValue answers a result code and never raises: 0 for
// success, kValueListFailure when reading the value failed.
class IkrValueList {
 public:
  virtual ~IkrValueList() = default;
  virtual int32_t GetValue(int32_t index, rtl::Variant& value) = 0;
};

// The result of a value-list operation that raised.
inline constexpr int32_t kValueListFailure = static_cast<int32_t>(0x8000FFFFu);

struct TVariantListEntry {
  rtl::Variant Value;
  TkrLocaleDescriptor* Locale = nullptr;  // not owned
  TkrFieldType DataType = krtBoolean;
  int32_t Size = 0;
};

class TkrVariantList : public IkrValueList {
 public:
  // Count unset entries.
  explicit TkrVariantList(int32_t count);
  ~TkrVariantList() override;
  TkrVariantList(const TkrVariantList&) = delete;
  TkrVariantList& operator=(const TkrVariantList&) = delete;

  int32_t Count() const { return static_cast<int32_t>(entries_.size()); }
  bool IsSet(int32_t index) const { return Entry(index) != nullptr; }

  // The entry must be set; reading an unset or missing one answers kValueListFailure.
  int32_t GetValue(int32_t index, rtl::Variant& value) override;
  // Null and no locale for an unset entry or an index beyond the list; answers 0.
  int32_t GetValueAndLocale(int32_t index, TkrLocaleDescriptor*& locale, rtl::Variant& value);
  // The entry's value; Null for an unset entry or an index beyond the list.
  void CopyValue(int32_t index, rtl::Variant& value) const;
  // These three set the entry, making it when unset (data type and size start at zero).
  void SetValue(int32_t index, const rtl::Variant& value, TkrLocaleDescriptor* locale);
  void SetTypedValue(int32_t index, const rtl::Variant& value, TkrLocaleDescriptor* locale,
                     TkrFieldType dataType, int32_t size);
  void PutValue(int32_t index, const rtl::Variant& value);
  // Both require a set entry (an assertion failure otherwise).
  void AssignValue(int32_t index, const rtl::Variant& value);
  TkrFieldType GetDataType(int32_t index) const;
  // The entry's value, null for an unset entry or an index beyond the list.
  rtl::Variant* ValuePtr(int32_t index);

 private:
  // Null for an unset entry or an index beyond the list.
  TVariantListEntry* Entry(int32_t index) const;
  // The entry, made when unset; an index beyond the list is an assertion failure.
  TVariantListEntry& Make(int32_t index);
  TVariantListEntry& SetEntry(int32_t index) const;

  std::vector<std::unique_ptr<TVariantListEntry>> entries_;
};

// The list used where entries carry data types and sizes.
class TkrTypedVariantList : public TkrVariantList {
 public:
  using TkrVariantList::TkrVariantList;
};

}  // namespace kr
