#include "platform/db/Params.h"

#include "platform/rtl/Classes.h"
#include "platform/rtl/SysUtils.h"

namespace vcl {

// ---- TParam -----------------------------------------------------------------------------

TFieldType TParam::FieldTypeOfValue(const rtl::Variant& value) {
  switch (value.VarType()) {
    case rtl::varBoolean:
      return ftBoolean;
    case rtl::varShortInt:
    case rtl::varSmallint:
    case rtl::varByte:
      return ftSmallint;
    case rtl::varWord:
      return ftWord;
    case rtl::varInteger:
      return ftInteger;
    case rtl::varLongWord:
    case rtl::varInt64:
    case rtl::varUInt64:
      return ftLargeint;
    case rtl::varSingle:
    case rtl::varDouble:
      return ftFloat;
    case rtl::varCurrency:
      return ftCurrency;
    case rtl::varDate:
      return ftDateTime;
    case rtl::varString:
      return ftString;
    case rtl::varOleStr:
      return ftWideString;
    case rtl::varFMTBcd:
      return ftBCD;
    case rtl::varArray | rtl::varByte:
      return ftBlob;
    default:
      return ftUnknown;
  }
}

void TParam::SetValue(const rtl::Variant& value) {
  if (dataType_ == ftUnknown) dataType_ = FieldTypeOfValue(value);
  value_ = value;
  bound_ = true;
}

void TParam::SetAsBlob(const rtl::TBytes& value) {
  Set(ftBlob, rtl::VarByteArrayCreate(value));
}

rtl::TBytes TParam::AsBytes() const {
  if (IsNull()) return {};
  if (value_.VarType() == (rtl::varArray | rtl::varByte)) return rtl::VarByteArrayToBytes(value_);
  const std::string text = value_.AsString();
  return rtl::TBytes(text.begin(), text.end());
}

void TParam::AssignValue(const TParam& source) {
  value_ = source.value_;
  dataType_ = source.dataType_;
  size_ = source.size_;
  bound_ = source.bound_;
}

void TParam::Assign(const TParam& source) {
  AssignValue(source);
  name_ = source.name_;
  paramType_ = source.paramType_;
}

// ---- TParams ----------------------------------------------------------------------------

TParam* TParams::Items(int index) const {
  if (index < 0 || index >= Count())
    throw rtl::EListError(rtl::Format("List index out of bounds (%d)", {index}));
  return items_[static_cast<size_t>(index)].get();
}

TParam* TParams::CreateParam(TFieldType dataType, const std::string& name, TParamType paramType) {
  items_.push_back(std::make_unique<TParam>(name, paramType, dataType));
  return items_.back().get();
}

TParam* TParams::FindParam(std::string_view name) const {
  for (const auto& param : items_)
    if (rtl::AnsiCompareText(param->Name(), name) == 0) return param.get();
  return nullptr;
}

TParam* TParams::ParamByName(std::string_view name) const {
  TParam* param = FindParam(name);
  if (!param) DatabaseErrorFmt("Parameter '%s' not found", {std::string(name)});
  return param;
}

void TParams::Assign(const TParams& source) {
  if (&source == this) return;
  items_.clear();
  for (const auto& param : source.items_) {
    items_.push_back(std::make_unique<TParam>());
    items_.back()->Assign(*param);
  }
}

void TParams::AssignValues(const TParams& source) {
  for (const auto& param : items_)
    if (const TParam* from = source.FindParam(param->Name())) param->AssignValue(*from);
}

bool TParams::IsEqual(const TParams& other) const {
  if (Count() != other.Count()) return false;
  for (size_t i = 0; i < items_.size(); ++i) {
    const TParam& a = *items_[i];
    const TParam& b = *other.items_[i];
    if (a.Name() != b.Name() || a.ParamType() != b.ParamType() || a.DataType() != b.DataType() ||
        a.IsNull() != b.IsNull())
      return false;
    if (!a.IsNull() && !rtl::VarSameValue(a.Value(), b.Value())) return false;
  }
  return true;
}

}  // namespace vcl
