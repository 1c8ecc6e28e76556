// The bases of the record and table mapper descriptors: how the records of one table are
// mapped onto another dictionary, in their typed-value stream form.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine/dictionary/krsdDictionaryItem.h"

namespace kr {

KR_DECLARE_EXCEPTION(EkrBaseRecordMapperDescriptorException,
                     EkrBaseRegisterableDescriptorException);
KR_DECLARE_EXCEPTION(EkrBaseTableMapperDescriptorException, EkrBaseRegisterableDescriptorException);

// The deepest nesting of table mappers a stream may hold.
constexpr int32_t krMaxTableMapperNesting = 64;

class TkrBaseRecordMapperDescriptor : public TkrBaseRegisterableDescriptor {
 public:
  using MetaClass = TkrItemClassInfo<TkrBaseRecordMapperDescriptor>;
  RTL_CLASS_META(TkrBaseRecordMapperDescriptor, TkrBaseRegisterableDescriptor, MetaClass)
 public:
  static TkrDescriptorRegistry& Registry();

  TkrBaseRecordMapperDescriptor() = default;

  // The base part: Integer 1.
  virtual void WriteProperties(TkrWriter& writer, int32_t targetVersion) const;
  // An Integer that must be 1 (15498).
  virtual void ReadProperties(TkrReader& reader);
  virtual TkrExceptionClass ExceptionClass() const;

  // Ident with the class name, then the properties.
  void WriteToWriter(TkrWriter& writer, int32_t targetVersion) const;
  // Reads the class name (15499 "%s class is not supported: %s" when not registered),
  // creates the class and reads its properties; the caller frees the result.
  static TkrBaseRecordMapperDescriptor* ReadFromReader(TkrReader& reader);
};
using TkrBaseRecordMapperDescriptorClass = const TkrBaseRecordMapperDescriptor::MetaClass*;

class TkrBaseTableMapperDescriptor : public TkrBaseRegisterableDescriptor {
 public:
  using MetaClass = TkrItemClassInfo<TkrBaseTableMapperDescriptor>;
  RTL_CLASS_META(TkrBaseTableMapperDescriptor, TkrBaseRegisterableDescriptor, MetaClass)
 public:
  static TkrDescriptorRegistry& Registry();

  TkrBaseTableMapperDescriptor() = default;
  ~TkrBaseTableMapperDescriptor() override;

  TkrBaseTableMapperDescriptor* Parent() const { return parent_; }
  const std::string& Name() const { return name_; }
  void SetName(std::string_view name) { name_ = name; }
  const std::string& TargetName() const { return targetName_; }
  void SetTargetName(std::string_view name) { targetName_ = name; }
  int32_t TableCount() const { return static_cast<int32_t>(tableMappers_.size()); }
  TkrBaseTableMapperDescriptor* TableMapper(int32_t index) const {
    return tableMappers_[static_cast<size_t>(index)];
  }
  TkrBaseRecordMapperDescriptor* RecordMapper() const { return recordMapper_; }

  // Replaces the record mapper by a new one of the class.
  TkrBaseRecordMapperDescriptor* AddRecordMapper(TkrBaseRecordMapperDescriptorClass cls);
  void RemoveRecordMapper();
  // 10009 "Duplicated table name: %s"; default class TkrBaseTableMapperDescriptor.
  TkrBaseTableMapperDescriptor* AddTableMapper(std::string_view name,
                                               const MetaClass* cls = nullptr);
  int32_t TableMapperIndexByName(std::string_view name) const;
  void Clear();
  // An independent copy through a memory stream; the caller frees it.
  TkrBaseTableMapperDescriptor* Clone() const;

  virtual void WriteProperties(TkrWriter& writer, int32_t targetVersion) const;
  virtual void ReadProperties(TkrReader& reader);
  virtual TkrExceptionClass ExceptionClass() const;

  void WriteToWriter(TkrWriter& writer, int32_t targetVersion) const;
  static TkrBaseTableMapperDescriptor* ReadFromReader(TkrReader& reader);

 private:
  // Reads one mapper that parent (null at the top) will hold.
  static TkrBaseTableMapperDescriptor* ReadMapper(TkrReader& reader,
                                                  TkrBaseTableMapperDescriptor* parent);

  TkrBaseTableMapperDescriptor* parent_ = nullptr;
  std::string name_ = ".";
  std::string targetName_ = ".";
  std::vector<TkrBaseTableMapperDescriptor*> tableMappers_;  // owned
  TkrBaseRecordMapperDescriptor* recordMapper_ = nullptr;    // owned
};
using TkrBaseTableMapperDescriptorClass = const TkrBaseTableMapperDescriptor::MetaClass*;

// Unit start-up: registers TkrBaseTableMapperDescriptor.
void krsdMapperDescriptorBase_Initialize();
void krsdMapperDescriptorBase_Finalize();

}  // namespace kr
