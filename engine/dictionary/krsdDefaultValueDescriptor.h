// Default-value descriptors: what default a field gets (a constant, the current date or
// time, the current user, a new GUID, an empty value), when it is applied and by whom.
#pragma once

#include <cstdint>
#include <string_view>

#include "engine/dictionary/krsdDictionaryItem.h"
#include "engine/foundation/krllFieldTypes.h"
#include "platform/rtl/Types.h"
#include "platform/rtl/Variants.h"

namespace kr {

class TkrFieldDescriptor;

// Where defaults and validations apply: bit 0 the engine (server cursor), bit 1 the client.
enum TkrApplyPlace : uint8_t { apServer = 0, apClient = 1 };
using TkrApplyPlaces = uint8_t;
constexpr TkrApplyPlaces krApplyServer = 1u << apServer;
constexpr TkrApplyPlaces krApplyClient = 1u << apClient;

// A set of field types: bit n for the type of ordinal n.
using TkrFieldTypeSet = uint32_t;
constexpr TkrFieldTypeSet krFieldTypeBit(TkrFieldType type) {
  return 1u << type;
}
constexpr TkrFieldTypeSet krBlobFieldTypes = krFieldTypeBit(krtBlob) | krFieldTypeBit(krtBlobMemo) |
                                             krFieldTypeBit(krtBlobGraphic) |
                                             krFieldTypeBit(krtBlobWideMemo);
constexpr TkrFieldTypeSet krAllFieldTypes = (1u << krFieldTypeCount) - 1;

class TkrBaseDefaultValueDescriptor : public TkrDictionaryItem {
 public:
  using MetaClass = TkrItemClassInfo<TkrBaseDefaultValueDescriptor, rtl::TPersistent*>;
  RTL_CLASS_META(TkrBaseDefaultValueDescriptor, TkrDictionaryItem, MetaClass)
  KR_ITEM_EXCEPTION(EkrBaseDefaultValueDescriptorException)
 public:
  static TkrDescriptorRegistry& Registry();

  // Owner is the field descriptor. UseOnInsert, applied by the server and the client.
  explicit TkrBaseDefaultValueDescriptor(rtl::TPersistent* owner) : TkrDictionaryItem(owner) {}
  // Finds the owning field (8712 without one) and refuses a BLOB field (10001).
  void AfterConstruction() override;

  TkrFieldDescriptor* Field() const;

  TkrApplyPlaces AppliedBy() const { return appliedBy_; }
  void SetAppliedBy(TkrApplyPlaces places);
  bool UseOnInsert() const { return useOnInsert_; }
  void SetUseOnInsert(bool value);
  bool UseOnModify() const { return useOnModify_; }
  void SetUseOnModify(bool value);
  bool ReplaceNonNull() const { return replaceNonNull_; }
  void SetReplaceNonNull(bool value);

  // The engine class the default-value engines resolve once and keep here.
  const rtl::TClassInfo* EngineClassCache() const { return engineClassCache_; }
  void SetEngineClassCache(const rtl::TClassInfo* cls) const { engineClassCache_ = cls; }

  // The field types the class refuses (the base: the BLOB types).
  virtual TkrFieldTypeSet UnsupportedFieldTypes() const;

  void CheckValid() override;
  bool IsEqual(const TkrDictionaryItem* other) const override;
  void WriteToWriter(TkrWriter& writer, int32_t targetVersion) const override;
  void ReadFromReader(TkrReader& reader) override;

 protected:
  // 10001 "\"%s\" is not supported for field type \"%s\"".
  [[noreturn]] void RaiseUnsupportedType(TkrFieldType type) const;

 private:
  mutable const rtl::TClassInfo* engineClassCache_ = nullptr;
  TkrApplyPlaces appliedBy_ = krApplyServer | krApplyClient;
  bool useOnInsert_ = true;
  bool useOnModify_ = false;
  bool replaceNonNull_ = false;
};
using TkrBaseDefaultValueDescriptorClass = const TkrBaseDefaultValueDescriptor::MetaClass*;

// A constant, kept in the field's native format with the field layout it was stored for.
class TkrConstDefaultValueDescriptor : public TkrBaseDefaultValueDescriptor {
  KR_REGISTERABLE_CLASS(TkrConstDefaultValueDescriptor, TkrBaseDefaultValueDescriptor)
  KR_ITEM_EXCEPTION(EkrConstDefaultValueDescriptorException)
 public:
  using TkrBaseDefaultValueDescriptor::TkrBaseDefaultValueDescriptor;
  // Records the field's layout and sizes the value to its length (zero bytes).
  void AfterConstruction() override;

  TkrFieldType StoredType() const { return storedType_; }
  uint16_t StoredCodePage() const { return storedCodePage_; }
  int32_t StoredUnits() const { return storedUnits_; }
  int32_t StoredDecimals() const { return storedDecimals_; }
  int32_t StoredLength() const { return storedLength_; }
  const rtl::TBytes& ValueBytes() const { return valueBytes_; }

  // The value brought to the field's current layout, as a Variant (Null when empty);
  // 10002 when the stored value cannot be converted (the value is then zero).
  void GetDefaultValue(rtl::Variant& value) const;
  // Re-sizes the value to the field's layout and stores the Variant; no change check.
  void SetDefaultValue(const rtl::Variant& value);

  bool IsEqual(const TkrDictionaryItem* other) const override;
  void WriteToWriter(TkrWriter& writer, int32_t targetVersion) const override;
  void ReadFromReader(TkrReader& reader) override;

 private:
  // Brings the value to the field's current layout, converting when convert is set.
  void AdaptLayout(bool convert) const;

  mutable TkrFieldType storedType_ = krtBoolean;
  mutable uint16_t storedCodePage_ = 0;
  mutable int32_t storedUnits_ = 0;
  mutable int32_t storedDecimals_ = 0;
  mutable int32_t storedLength_ = 0;
  mutable rtl::TBytes valueBytes_;
};

class TkrCurrentDateTimeDefaultValueDescriptor : public TkrBaseDefaultValueDescriptor {
  KR_REGISTERABLE_CLASS(TkrCurrentDateTimeDefaultValueDescriptor, TkrBaseDefaultValueDescriptor)
 public:
  using TkrBaseDefaultValueDescriptor::TkrBaseDefaultValueDescriptor;
  TkrFieldTypeSet UnsupportedFieldTypes() const override;
};

class TkrCurrentUserDefaultValueDescriptor : public TkrBaseDefaultValueDescriptor {
  KR_REGISTERABLE_CLASS(TkrCurrentUserDefaultValueDescriptor, TkrBaseDefaultValueDescriptor)
 public:
  using TkrBaseDefaultValueDescriptor::TkrBaseDefaultValueDescriptor;
  TkrFieldTypeSet UnsupportedFieldTypes() const override;
};

class TkrAutoGuidDefaultValueDescriptor : public TkrBaseDefaultValueDescriptor {
  KR_REGISTERABLE_CLASS(TkrAutoGuidDefaultValueDescriptor, TkrBaseDefaultValueDescriptor)
 public:
  using TkrBaseDefaultValueDescriptor::TkrBaseDefaultValueDescriptor;
  TkrFieldTypeSet UnsupportedFieldTypes() const override;
};

class TkrEmptyDefaultValueDescriptor : public TkrBaseDefaultValueDescriptor {
  KR_REGISTERABLE_CLASS(TkrEmptyDefaultValueDescriptor, TkrBaseDefaultValueDescriptor)
 public:
  using TkrBaseDefaultValueDescriptor::TkrBaseDefaultValueDescriptor;
  TkrFieldTypeSet UnsupportedFieldTypes() const override;
};

}  // namespace kr
