// Field descriptors and the record layout: one column of a table, the ordered list of a
// table's fields, the record buffer they lay out (values back to back, then a bitmap of
// null flags) and every access to a field of a record buffer.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine/dictionary/krsdDictionaryItem.h"
#include "engine/foundation/krllFieldTypes.h"
#include "platform/rtl/Variants.h"

namespace kr {

class TkrBaseDefaultValueDescriptor;
class TkrFieldValidationsDescriptor;
class TkrFieldsValidationsDescriptor;
using TkrFieldValidationsDescriptorClass =
    const TkrItemClassInfo<TkrFieldValidationsDescriptor, rtl::TPersistent*>*;
using TkrBaseDefaultValueDescriptorClass =
    const TkrItemClassInfo<TkrBaseDefaultValueDescriptor, rtl::TPersistent*>*;

// The longest record data a fields descriptor lays out; a longer layout is refused with
// 10003 so that offsets and record lengths stay within 32 bits.
constexpr int64_t krMaxRecordDataLength = 0x7FFF0000;

// A read-only view of one field (IID {22C74F57-1E70-4394-A776-76959D001C2E}).
class IkrFieldDescription {
 public:
  virtual ~IkrFieldDescription() = default;
  // The type as an 8-bit value; other implementers may set bit $80 for a descending key.
  virtual uint8_t FieldType() const = 0;
  virtual int32_t Units() const = 0;
  virtual int32_t Decimals() const = 0;
  virtual TkrLocaleDescriptor* LocaleDescriptor() const = 0;
};

// The record layout as filter and key engines see it
// (IID {0DFE58F9-F822-4AD6-9D2D-599615D8A86C}).
class IkrFieldsSource {
 public:
  virtual ~IkrFieldsSource() = default;
  virtual bool GetFieldInfo(int32_t index, std::string_view name, const void* record,
                            uint16_t& fieldType, uint16_t& units, bool& isNull,
                            const void*& data) const = 0;
  virtual void GetFieldValue(const void* record, int32_t index, rtl::Variant& value) const = 0;
  virtual bool IsCursorSource() const = 0;
  virtual int32_t FieldIndexByName(std::string_view name) const = 0;
  virtual int32_t FieldCount() const = 0;
  virtual IkrFieldDescription* GetFieldDescription(int32_t index) const = 0;
  virtual void* SourceCursor() const = 0;
  virtual int32_t KeyDataOffset() const = 0;
};

// True when values of the two types are stored alike.
bool krStorageCompatible(TkrFieldType a, TkrFieldType b);

// ---- Field descriptor ------------------------------------------------------------------

class TkrFieldDescriptor : public TkrLocalizedDictionaryItem, public IkrFieldDescription {
 public:
  using MetaClass = TkrItemClassInfo<TkrFieldDescriptor, rtl::TPersistent*, std::string_view,
                                     std::string_view, TkrFieldType, int32_t, int32_t, bool>;
  RTL_CLASS_META(TkrFieldDescriptor, TkrLocalizedDictionaryItem, MetaClass)
  KR_ITEM_EXCEPTION(EkrFieldDescriptorException)
 public:
  static TkrDescriptorRegistry& Registry();

  // Checks the name (10038) and applies CalcTypeLayout to the arguments.
  TkrFieldDescriptor(rtl::TPersistent* owner, std::string_view name, std::string_view description,
                     TkrFieldType fieldType, int32_t units, int32_t decimals, bool required);
  ~TkrFieldDescriptor() override;

  // Normalises units, decimals and the required flag for the type and gives the length.
  static void CalcTypeLayout(TkrFieldType fieldType, int32_t& units, int32_t& decimals,
                             bool& required, int32_t& length);

  const std::string& fdName() const { return fdName_; }
  int32_t fdNumber() const { return fdNumber_; }
  const std::string& fdDescription() const { return fdDescription_; }
  TkrFieldType fdType() const { return fdType_; }
  int32_t fdUnits() const { return fdUnits_; }
  int32_t fdDecPl() const { return fdDecPl_; }
  int32_t fdOffset() const { return fdOffset_; }
  int32_t fdLength() const { return fdLength_; }
  TkrBaseDefaultValueDescriptor* fdDefaultValue() const { return fdDefaultValue_; }
  TkrFieldValidationsDescriptor* fdValidations() const { return fdValidations_; }
  bool fdRequired() const { return fdRequired_; }
  bool fdHidden() const { return fdHidden_; }

  // 10038 for an invalid name, 10009 when another field of the list has it.
  void SetName(std::string_view name);
  // The type settings are stored as given; RecalcLayout of the list applies them.
  void SetDescription(std::string_view description);
  void SetFieldType(TkrFieldType fieldType);
  void SetUnits(int32_t units);
  void SetDecPl(int32_t decimals);
  void SetRequired(bool required);
  void SetHidden(bool hidden);

  // Replaces the default value by a new one (default class TkrConstDefaultValueDescriptor).
  TkrBaseDefaultValueDescriptor* AddDefaultValue(TkrBaseDefaultValueDescriptorClass cls = nullptr);
  void RemoveDefaultValue();
  // Replaces the validations (default class TkrFieldValidationsDescriptor).
  TkrFieldValidationsDescriptor* AddValidations(TkrFieldValidationsDescriptorClass cls = nullptr);
  void RemoveValidations();
  void ApplyTypeLayout();

  // Null for a null data pointer, else the native value at data.
  void GetValueAsVariant(const void* data, rtl::Variant& value) const;
  // Empty or Null zero-fills the value; a failed conversion zero-fills and propagates.
  void SetValueFromVariant(void* data, const rtl::Variant& value) const;

  // IkrFieldDescription
  uint8_t FieldType() const override { return static_cast<uint8_t>(fdType_); }
  int32_t Units() const override { return fdUnits_; }
  int32_t Decimals() const override { return fdDecPl_; }
  TkrLocaleDescriptor* LocaleDescriptor() const override { return GetLocaleDescriptor(); }

  bool FindRelatedDescriptor(rtl::TClass cls, TkrDictionaryItem*& item,
                             const TkrDictionaryItem* requester) const override;
  void CheckValid() override;
  bool IsEqual(const TkrDictionaryItem* other) const override;
  void WriteToWriter(TkrWriter& writer, int32_t targetVersion) const override;
  void ReadFromReader(TkrReader& reader) override;

 private:
  friend class TkrFieldsDescriptor;
  void FreeDefaultValue();
  void FreeValidations();

  std::string fdName_;
  int32_t fdNumber_ = 0;
  std::string fdDescription_;
  TkrFieldType fdType_;
  int32_t fdUnits_;
  int32_t fdDecPl_;
  int32_t fdOffset_ = 0;
  int32_t fdLength_ = 0;
  TkrBaseDefaultValueDescriptor* fdDefaultValue_ = nullptr;  // owned
  TkrFieldValidationsDescriptor* fdValidations_ = nullptr;   // owned
  bool fdRequired_;
  bool fdHidden_ = false;
};
using TkrFieldDescriptorClass = const TkrFieldDescriptor::MetaClass*;

// ---- Fields descriptor -----------------------------------------------------------------

class TkrFieldsDescriptor : public TkrDictionaryItem, public IkrFieldsSource {
 public:
  using MetaClass = TkrItemClassInfo<TkrFieldsDescriptor, rtl::TPersistent*>;
  RTL_CLASS_META(TkrFieldsDescriptor, TkrDictionaryItem, MetaClass)
  KR_ITEM_EXCEPTION(EkrFieldsDescriptorException)
 public:
  static TkrDescriptorRegistry& Registry();

  explicit TkrFieldsDescriptor(rtl::TPersistent* tableDescriptor);
  ~TkrFieldsDescriptor() override;

  // 10038 invalid name, 10009 "Duplicated field name: %s"; needs an owning dictionary (8712).
  TkrFieldDescriptor* AddField(std::string_view name, std::string_view description,
                               TkrFieldType fieldType, int32_t units, int32_t decimals,
                               bool required, TkrFieldDescriptorClass cls = nullptr);
  void DeleteField(int32_t index);
  virtual void Clear(bool notify);
  void RecalcLayout();

  TkrFieldsValidationsDescriptor* Validations() const { return validations_; }
  TkrFieldsValidationsDescriptor* AddValidations(TkrFieldValidationsDescriptorClass cls = nullptr);
  void RemoveValidations();

  TkrFieldDescriptor* Field(int32_t index) const { return fields_[static_cast<size_t>(index)]; }
  TkrFieldDescriptor* FieldByName(std::string_view name) const;
  void GetFieldNames(rtl::TStringList& list) const;

  int32_t DataLength() const { return dataLength_; }
  int32_t GetNullMapOffset() const { return nullMapOffset_; }
  // The record data rounded up to 4: where the bitmap of an aligned layout begins.
  int32_t GetLogicalRecordLength() const;
  int32_t GetRecordLength() const;

  void InitRecord(void* record) const;
  bool IsFieldNull(int32_t index, const void* record) const;
  bool IsFieldNullUnchecked(int32_t index, const void* record) const;
  void SetFieldNull(int32_t index, void* record, bool isNull) const;
  void GetFieldData(int32_t index, const void* record, bool& isNull, void* dest) const;
  void SetFieldData(int32_t index, void* record, const void* source) const;
  // Null for a null record or a null field; no range check.
  void* GetFieldPtr(int32_t index, void* record) const;
  const void* GetFieldPtr(int32_t index, const void* record) const;
  // False for a bad index; else True when the field is not null (data null when it is).
  bool GetFieldInfo(int32_t index, const void* record, TkrFieldType& fieldType, uint16_t& length,
                    const void*& data) const;
  void SetFieldValue(void* record, int32_t index, const rtl::Variant& value) const;
  void SetFieldValueByName(void* record, std::string_view name, const rtl::Variant& value) const;

  bool FindAutoIncField(int32_t& index) const;
  bool FindRecRevField(int32_t& index) const;
  bool GetBlobFields(std::vector<int32_t>* list) const;
  bool IsLayoutCompatible(const TkrFieldsDescriptor* other, std::vector<int32_t>* list) const;

  // The record-validations engine class the validation engines resolve once.
  const rtl::TClassInfo* CachedValidationsEngineClass() const { return validationsEngineClass_; }
  void SetCachedValidationsEngineClass(const rtl::TClassInfo* cls) const {
    validationsEngineClass_ = cls;
  }

  // IkrFieldsSource
  bool GetFieldInfo(int32_t index, std::string_view name, const void* record, uint16_t& fieldType,
                    uint16_t& units, bool& isNull, const void*& data) const override;
  void GetFieldValue(const void* record, int32_t index, rtl::Variant& value) const override;
  bool IsCursorSource() const override { return false; }
  int32_t FieldIndexByName(std::string_view name) const override;
  int32_t FieldCount() const override { return static_cast<int32_t>(fields_.size()); }
  IkrFieldDescription* GetFieldDescription(int32_t index) const override;
  void* SourceCursor() const override { return nullptr; }
  int32_t KeyDataOffset() const override { return 0; }

  void CacheActivate() override;
  void CheckValid() override;
  bool IsEqual(const TkrDictionaryItem* other) const override;
  void WriteToWriter(TkrWriter& writer, int32_t targetVersion) const override;
  void ReadFromReader(TkrReader& reader) override;

  // Sends a field renumbering to the subscribers.
  void FieldNumberNotify(bool before, int32_t oldNumber, int32_t newNumber) {
    NotifySubscribers(TkrNumberKind::Field, before, oldNumber, newNumber);
  }
  // The stored layout totals, as a legacy stream or an upgrade sets them (checked: the
  // data length must be the sum of the field lengths and the bitmap offset that length,
  // or that length rounded up to 4; 15498 otherwise).
  void LoadLayoutTotals(int32_t dataLength, int32_t nullMapOffset);
  // Rounds the bitmap offset up to 4 (dictionary upgrade).
  void AlignNullMap();

 private:
  void CheckIndex(int32_t index) const;
  // The bitmap offset for a data length in this dictionary's version.
  int32_t NullMapOffsetFor(int32_t dataLength) const;
  void FreeFields();
  void FreeValidations();

  TkrFieldsValidationsDescriptor* validations_ = nullptr;  // owned
  int32_t dataLength_ = 0;
  int32_t nullMapOffset_ = 0;
  int32_t cachedRecordLength_ = 0;
  mutable const rtl::TClassInfo* validationsEngineClass_ = nullptr;
  std::vector<TkrFieldDescriptor*> fields_;  // owned
};
using TkrFieldsDescriptorClass = const TkrFieldsDescriptor::MetaClass*;

}  // namespace kr
