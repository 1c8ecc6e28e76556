// Statement parameters: a named value with its direction and field type, and the ordered
// list of them a statement dataset carries. A parameter is bound once a value was given to
// it; a parameter source fills only the parameters that are not bound.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/db/DBTypes.h"
#include "platform/rtl/Types.h"
#include "platform/rtl/Variants.h"

namespace rtl {
class TReader;
class TWriter;
}  // namespace rtl

namespace vcl {

// In this order: the ordinal is the direction's number in the engine's parameter lists.
enum TParamType : uint8_t { ptUnknown, ptInput, ptOutput, ptInputOutput, ptResult };

class TParam {
 public:
  explicit TParam(std::string name = {}, TParamType paramType = ptUnknown,
                  TFieldType dataType = ftUnknown)
      : name_(std::move(name)), paramType_(paramType), dataType_(dataType) {}

  const std::string& Name() const { return name_; }
  void SetName(std::string value) { name_ = std::move(value); }
  TParamType ParamType() const { return paramType_; }
  void SetParamType(TParamType value) { paramType_ = value; }
  TFieldType DataType() const { return dataType_; }
  // A new type keeps the value (the conversion happens where the value is used).
  void SetDataType(TFieldType value) { dataType_ = value; }
  // The declared size of a text or byte parameter (0: as long as the value).
  int32_t Size() const { return size_; }
  void SetSize(int32_t value) { size_ = value; }
  bool Bound() const { return bound_; }
  void SetBound(bool value) { bound_ = value; }

  // Null (or Unassigned).
  bool IsNull() const { return value_.IsNull() || value_.IsEmpty(); }
  const rtl::Variant& Value() const { return value_; }
  // Binds the parameter; a parameter of unknown type takes the type of the value's kind.
  void SetValue(const rtl::Variant& value);
  // Binds the parameter with the type of the setter.
  void SetAsInteger(int32_t value) { Set(ftInteger, rtl::Variant(value)); }
  void SetAsLargeInt(int64_t value) { Set(ftLargeint, rtl::Variant(value)); }
  void SetAsFloat(double value) { Set(ftFloat, rtl::Variant(value)); }
  void SetAsBoolean(bool value) { Set(ftBoolean, rtl::Variant(value)); }
  void SetAsString(const std::string& value) { Set(ftString, rtl::Variant(value)); }
  void SetAsWideString(const std::u16string& value) { Set(ftWideString, rtl::Variant(value)); }
  void SetAsDateTime(rtl::TDateTime value) { Set(ftDateTime, rtl::Variant::FromDateTime(value)); }
  // A byte array value.
  void SetAsBlob(const rtl::TBytes& value);
  // The value as the type's bytes: a byte-array value as it is, text as its characters.
  rtl::TBytes AsBytes() const;
  int32_t AsInteger() const { return IsNull() ? 0 : value_.AsInteger(); }
  std::string AsString() const { return IsNull() ? std::string() : value_.AsString(); }
  // The parameter's value becomes Null; it stays bound and keeps its type.
  void Clear() { value_ = rtl::Null(); }
  // Value, type, size and bound flag of another parameter; name and direction too with all.
  void AssignValue(const TParam& source);
  void Assign(const TParam& source);

  // The field type a value's kind gives (ftUnknown for Null, Unassigned and arrays other than
  // bytes).
  static TFieldType FieldTypeOfValue(const rtl::Variant& value);

 private:
  void Set(TFieldType type, const rtl::Variant& value) {
    dataType_ = type;
    value_ = value;
    bound_ = true;
  }

  std::string name_;
  TParamType paramType_;
  TFieldType dataType_;
  int32_t size_ = 0;
  bool bound_ = false;
  rtl::Variant value_ = rtl::Null();
};

// The parameters of a statement in statement order; names are found without regard to case.
class TParams {
 public:
  TParams() = default;
  TParams(const TParams&) = delete;
  TParams& operator=(const TParams&) = delete;

  int Count() const { return static_cast<int>(items_.size()); }
  bool Empty() const { return items_.empty(); }
  // EListError for an index outside the list.
  TParam* Items(int index) const;
  TParam* operator[](int index) const { return Items(index); }
  // Appends a parameter; names may repeat (each occurrence in a text is one parameter).
  TParam* CreateParam(TFieldType dataType, const std::string& name, TParamType paramType);
  // The first parameter of the name; null when there is none.
  TParam* FindParam(std::string_view name) const;
  // EDatabaseError "Parameter '%s' not found" when there is none.
  TParam* ParamByName(std::string_view name) const;
  void Clear() { items_.clear(); }
  // Becomes a copy of source.
  void Assign(const TParams& source);
  // Each parameter takes the value of the first parameter of its name in source; the others
  // keep theirs.
  void AssignValues(const TParams& source);
  // Same count and, pair by pair, the same name, direction, type and value.
  bool IsEqual(const TParams& other) const;

  // The list as a collection of the component stream: per parameter, between list markers,
  // the properties DataType ("ft" + type name), Name, ParamType ("pt" + direction), Size
  // (when not 0) and, for a bound parameter, Value; a list end closes the collection. A
  // value that is neither Null, a number, a date, a Boolean, text nor bytes raises
  // EWriteError "Unsupported variant type".
  void WriteData(rtl::TWriter& writer) const;
  // Replaces the list with the collection read; an unknown property or identifier raises
  // EReadError "Invalid property value" and leaves the list as it was.
  void ReadData(rtl::TReader& reader);

 private:
  std::vector<std::unique_ptr<TParam>> items_;
};

}  // namespace vcl
