// Validation descriptors: minimum and maximum, no change and SQL check validations, and
// the lists that hold them for a field or for the whole record.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/dictionary/krsdDefaultValueDescriptor.h"
#include "engine/dictionary/krsdDictionaryItem.h"
#include "engine/dictionary/krsdIndexDescriptor.h"

namespace kr {

class TkrFieldDescriptor;

// The common part of a field rule and a record rule: a name, the places where it applies and the
// stream format for both. Instances are normally created through the list's AddValidation, which
// makes the list their owner.
class TkrBaseFieldValidationDescriptor : public TkrDictionaryItem {
 public:
  using MetaClass =
      TkrItemClassInfo<TkrBaseFieldValidationDescriptor, rtl::TPersistent*, std::string_view>;
  RTL_CLASS_META(TkrBaseFieldValidationDescriptor, TkrDictionaryItem, MetaClass)
  KR_ITEM_EXCEPTION(EkrBaseFieldValidationDescriptorException)
 public:
  static TkrDescriptorRegistry& Registry();

  // Checks the name (10068, not empty). Applied by the server.
  TkrBaseFieldValidationDescriptor(rtl::TPersistent* owner, std::string_view name);

  const std::string& Name() const { return name_; }
  // Read the places through this getter, also inside the class, because a subclass may hide some
  // of the stored ones.
  virtual TkrApplyPlaces GetAppliedBy() const { return appliedBy_; }
  // Virtual because ReadFromReader stores the streamed places through it, so a subclass's limits
  // hold for loaded data too.
  virtual void SetAppliedBy(TkrApplyPlaces places);
  // The field types the class refuses (the BLOB types).
  virtual TkrFieldTypeSet UnsupportedFieldTypes() const { return krBlobFieldTypes; }

  void CheckValid() override;
  bool IsEqual(const TkrDictionaryItem* other) const override;
  void WriteToWriter(TkrWriter& writer, int32_t targetVersion) const override;
  // The name is not part of this data. The list reads it first and passes it to the constructor.
  void ReadFromReader(TkrReader& reader) override;

 protected:
  // The owning field's type must not be unsupported (10001).
  void CheckFieldType() const;

 private:
  // Set by the constructor and has no setter, so a name that was unique when the list added it
  // cannot be changed behind the list's back.
  std::string name_;
  TkrApplyPlaces appliedBy_ = krApplyServer;
};
using TkrBaseFieldValidationDescriptorClass = const TkrBaseFieldValidationDescriptor::MetaClass*;

// The base of record-level validations.
class TkrBaseFieldsValidationDescriptor : public TkrBaseFieldValidationDescriptor {
  KR_REGISTERABLE_CLASS(TkrBaseFieldsValidationDescriptor, TkrBaseFieldValidationDescriptor)
 public:
  using TkrBaseFieldValidationDescriptor::TkrBaseFieldValidationDescriptor;
};

// Bounds in the owning field's native format; absent = no bound.
class TkrMinMaxValidationDescriptor : public TkrBaseFieldValidationDescriptor {
  KR_REGISTERABLE_CLASS(TkrMinMaxValidationDescriptor, TkrBaseFieldValidationDescriptor)
  KR_ITEM_EXCEPTION(EkrMinMaxValidationDescriptorException)
 public:
  using TkrBaseFieldValidationDescriptor::TkrBaseFieldValidationDescriptor;
  ~TkrMinMaxValidationDescriptor() override;

  const std::optional<rtl::TBytes>& Min() const { return min_; }
  // The length of the bytes is not checked here. They are fitted to the field's length when
  // written, and padded to it when a validation engine is built.
  void SetMin(std::optional<rtl::TBytes> value);
  const std::optional<rtl::TBytes>& Max() const { return max_; }
  void SetMax(std::optional<rtl::TBytes> value);
  // How the bounds are compared: a key field on the owning field.
  TkrKeyFieldDescriptor* KeyField() const { return keyField_; }
  // Replaces and destroys the present key field. With a null class a plain TkrKeyFieldDescriptor
  // is made. The rule keeps ownership of the result.
  TkrKeyFieldDescriptor* AddKeyField(TkrKeyFieldDescriptorClass cls = nullptr);

  // May add a default key field, so it can change the object it checks.
  void CheckValid() override;
  bool IsEqual(const TkrDictionaryItem* other) const override;
  void WriteToWriter(TkrWriter& writer, int32_t targetVersion) const override;
  // The owning field's length must be set before this runs, because the bounds are stored without
  // a length.
  void ReadFromReader(TkrReader& reader) override;

 private:
  void FreeKeyField();
  std::optional<rtl::TBytes> min_;
  std::optional<rtl::TBytes> max_;
  TkrKeyFieldDescriptor* keyField_ = nullptr;  // owned
};

// Forbids changing a value once it is there. It holds no value of its own, just the key field that
// decides when the old and new values count as equal.
class TkrNoChangeValidationDescriptor : public TkrBaseFieldValidationDescriptor {
  KR_REGISTERABLE_CLASS(TkrNoChangeValidationDescriptor, TkrBaseFieldValidationDescriptor)
  KR_ITEM_EXCEPTION(EkrNoChangeValidationDescriptorException)
 public:
  using TkrBaseFieldValidationDescriptor::TkrBaseFieldValidationDescriptor;
  ~TkrNoChangeValidationDescriptor() override;

  TkrKeyFieldDescriptor* KeyField() const { return keyField_; }
  // Same contract as in the min-max rule: the previous key field is destroyed, and the new one
  // belongs to this object.
  TkrKeyFieldDescriptor* AddKeyField(TkrKeyFieldDescriptorClass cls = nullptr);

  void CheckValid() override;
  bool IsEqual(const TkrDictionaryItem* other) const override;
  void WriteToWriter(TkrWriter& writer, int32_t targetVersion) const override;
  void ReadFromReader(TkrReader& reader) override;

 private:
  void FreeKeyField();
  TkrKeyFieldDescriptor* keyField_ = nullptr;  // owned
};

// An SQL check expression; applied by the server only.
class TkrSqlCheckValidationDescriptor : public TkrBaseFieldsValidationDescriptor {
  KR_REGISTERABLE_CLASS(TkrSqlCheckValidationDescriptor, TkrBaseFieldsValidationDescriptor)
  KR_ITEM_EXCEPTION(EkrSqlCheckValidationDescriptorException)
 public:
  using TkrBaseFieldsValidationDescriptor::TkrBaseFieldsValidationDescriptor;

  // Client places are masked out here and in the setter, so no client-side engine is made for an
  // SQL check.
  TkrApplyPlaces GetAppliedBy() const override;
  void SetAppliedBy(TkrApplyPlaces places) override;
  const std::u16string& Expression() const { return expression_; }
  // Stores a copy of the text without parsing it.
  void SetExpression(std::u16string_view text);
  // Used instead of the standard validation text when not empty.
  const std::string& ErrorMessage() const { return errorMessage_; }
  void SetErrorMessage(std::string_view text);

  bool IsEqual(const TkrDictionaryItem* other) const override;
  void WriteToWriter(TkrWriter& writer, int32_t targetVersion) const override;
  void ReadFromReader(TkrReader& reader) override;

 private:
  std::u16string expression_;
  std::string errorMessage_;
};

// ---- Lists -----------------------------------------------------------------------------

// The validations of a field.
class TkrFieldValidationsDescriptor : public TkrDictionaryItem {
 public:
  using MetaClass = TkrItemClassInfo<TkrFieldValidationsDescriptor, rtl::TPersistent*>;
  RTL_CLASS_META(TkrFieldValidationsDescriptor, TkrDictionaryItem, MetaClass)
  KR_ITEM_EXCEPTION(EkrFieldValidationsDescriptorException)
 public:
  static TkrDescriptorRegistry& Registry();

  explicit TkrFieldValidationsDescriptor(rtl::TPersistent* owner) : TkrDictionaryItem(owner) {}
  ~TkrFieldValidationsDescriptor() override;

  // The base class that a rule in this list must have, and also the class used when AddValidation
  // gets none. Overriding it is enough to narrow what the list accepts.
  virtual TkrBaseFieldValidationDescriptorClass ValidationClass() const;

  int32_t ValidationCount() const { return static_cast<int32_t>(validations_.size()); }
  // The position is not checked: it must lie between 0 and ValidationCount() - 1. The list keeps
  // ownership.
  TkrBaseFieldValidationDescriptor* Validation(int32_t position) const {
    return validations_[static_cast<size_t>(position)];
  }
  // 10068 invalid name; 10009 "Duplicated validation descriptor name: %s"; 9986 for a class
  // outside ValidationClass.
  TkrBaseFieldValidationDescriptor* AddValidation(
      std::string_view name, TkrBaseFieldValidationDescriptorClass cls = nullptr);
  void RemoveValidation(int32_t position);
  // A negative result means that no rule has this name.
  int32_t IndexOfValidation(std::string_view name) const;
  // Destroys the rules, so pointers from Validation or AddValidation end here.
  void Clear();

  void CheckValid() override;
  bool IsEqual(const TkrDictionaryItem* other) const override;
  void WriteToWriter(TkrWriter& writer, int32_t targetVersion) const override;
  void ReadFromReader(TkrReader& reader) override;

 private:
  void FreeValidations();
  // The validation engines are built in this order, so it also decides which of several broken
  // rules is reported first.
  std::vector<TkrBaseFieldValidationDescriptor*> validations_;  // owned
};
using TkrFieldValidationsDescriptorClass = const TkrFieldValidationsDescriptor::MetaClass*;

// The record-level validations of a fields descriptor.
class TkrFieldsValidationsDescriptor : public TkrFieldValidationsDescriptor {
  KR_REGISTERABLE_CLASS(TkrFieldsValidationsDescriptor, TkrFieldValidationsDescriptor)
 public:
  using TkrFieldValidationsDescriptor::TkrFieldValidationsDescriptor;
  // Narrows the list to rules derived from TkrBaseFieldsValidationDescriptor, which shuts out
  // min-max and no-change rules, as they need an owning field.
  TkrBaseFieldValidationDescriptorClass ValidationClass() const override;
};

}  // namespace kr
