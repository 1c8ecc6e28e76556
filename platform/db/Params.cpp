/*
 * Holds the behaviour of statement parameters that is more than a plain accessor: binding values,
 * looking parameters up by name, copying and comparing lists, and moving a list through the
 * component stream. A value brings its own kind, from which a field type is derived only while the
 * parameter has none. TParams owns its TParam objects and hands out raw pointers, which stay good
 * until the list is cleared, replaced or destroyed. WriteData and ReadData mirror each other, so a
 * property, marker or identifier changed on one side has to change on the other.
 */
#include "platform/db/Params.h"

#include <span>

#include "platform/rtl/Classes.h"
#include "platform/rtl/Filer.h"
#include "platform/rtl/FmtBcd.h"
#include "platform/rtl/SysUtils.h"

namespace vcl {

// ---- TParam -----------------------------------------------------------------------------

TFieldType TParam::FieldTypeOfValue(const rtl::Variant& value) {
  // Unsigned kinds move up to a type that can hold their whole range: 65535 does not fit a signed
  // 16-bit ftSmallint, so varWord keeps a type of its own, and 4294967295 does not fit ftInteger,
  // so varLongWord becomes ftLargeint.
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
  // The first typed value decides: an ftUnknown parameter given an integer becomes ftInteger, and
  // a string bound later leaves it ftInteger. Binding Null to an ftUnknown parameter keeps it
  // ftUnknown, so the next value can still choose.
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
  // Anything but a byte array goes through its text form, so the integer 12 gives the bytes of
  // "12", not its binary form.
  const std::string text = value_.AsString();
  return rtl::TBytes(text.begin(), text.end());
}

// The bound flag travels too: copying from an unbound source leaves this parameter unbound, even
// if it had a value before.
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
  // The test runs on the signed index, because a negative one cast to size_t would turn into a
  // huge position.
  if (index < 0 || index >= Count())
    throw rtl::EListError(rtl::Format("List index out of bounds (%d)", {index}));
  return items_[static_cast<size_t>(index)].get();
}

TParam* TParams::CreateParam(TFieldType dataType, const std::string& name, TParamType paramType) {
  // Each parameter is allocated on its own, so the pointer returned here survives later appends
  // that move the vector's storage.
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
  // DatabaseErrorFmt raises, so callers get a non-null pointer and need no check of their own.
  if (!param) DatabaseErrorFmt("Parameter '%s' not found", {std::string(name)});
  return param;
}

void TParams::Assign(const TParams& source) {
  // Without this test, assigning a list to itself would clear the source before it is copied.
  if (&source == this) return;
  items_.clear();
  for (const auto& param : source.items_) {
    items_.push_back(std::make_unique<TParam>());
    items_.back()->Assign(*param);
  }
}

// With A=1 and A=2 in source, every A in this list receives 1, since FindParam stops at the first
// match.
void TParams::AssignValues(const TParams& source) {
  for (const auto& param : items_)
    if (const TParam* from = source.FindParam(param->Name())) param->AssignValue(*from);
}

bool TParams::IsEqual(const TParams& other) const {
  if (Count() != other.Count()) return false;
  for (size_t i = 0; i < items_.size(); ++i) {
    const TParam& a = *items_[i];
    const TParam& b = *other.items_[i];
    // Names are compared exactly here, case included, unlike in FindParam. Size and the bound flag
    // take no part in the comparison.
    if (a.Name() != b.Name() || a.ParamType() != b.ParamType() || a.DataType() != b.DataType() ||
        a.IsNull() != b.IsNull())
      return false;
    // Both sides are null at this point, as the test above has already rejected a mixed pair. Null
    // and Unassigned count as the same.
    if (a.IsNull()) continue;
    // Arrays have no comparison of their own: byte arrays compare by their bytes.
    if (a.Value().IsArray() || b.Value().IsArray()) {
      // An array of another element type makes the lists unequal, whatever it holds.
      const rtl::TVarType bytes = rtl::varArray | rtl::varByte;
      if (a.Value().VarType() != bytes || b.Value().VarType() != bytes ||
          a.AsBytes() != b.AsBytes())
        return false;
      continue;
    }
    if (!rtl::VarSameValue(a.Value(), b.Value())) return false;
  }
  return true;
}

}  // namespace vcl

namespace vcl {

// ---- The collection in the component stream ---------------------------------------------

namespace {

// Indexed by the TParamType ordinal when writing and searched for the ordinal when reading, so the
// order must follow the enumeration.
constexpr const char* kParamTypeNames[] = {"ptUnknown", "ptInput", "ptOutput", "ptInputOutput",
                                           "ptResult"};

[[noreturn]] void InvalidValue() {
  throw rtl::EReadError("Invalid property value");
}

void WriteVariant(rtl::TWriter& writer, const rtl::Variant& value) {
  switch (value.VarType()) {
    // Unassigned and Null get separate markers, so that ReadVariant can give back the same one of
    // the two.
    case rtl::varEmpty:
      writer.WriteValue(rtl::vaNil);
      return;
    case rtl::varNull:
      writer.WriteValue(rtl::vaNull);
      return;
    case rtl::varBoolean:
      writer.WriteBoolean(value.AsBoolean());
      return;
    case rtl::varShortInt:
    case rtl::varByte:
    case rtl::varSmallint:
    case rtl::varWord:
    case rtl::varInteger:
      writer.WriteInteger(value.AsInteger());
      return;
    // These go through the 64-bit accessor because a varLongWord above 2147483647 would not fit
    // the 32-bit one.
    case rtl::varLongWord:
    case rtl::varInt64:
      writer.WriteInteger(value.AsInt64());
      return;
    case rtl::varSingle:
      writer.WriteSingle(value.AsSingle());
      return;
    case rtl::varDouble:
      writer.WriteFloat(value.AsDouble());
      return;
    case rtl::varCurrency:
      writer.WriteCurrency(value.AsCurrency());
      return;
    case rtl::varDate:
      writer.WriteDate(value.AsDateTime());
      return;
    case rtl::varString:
      writer.WriteString(value.RawString());
      return;
    case rtl::varOleStr:
      writer.WriteWideString(value.RawWideString());
      return;
    // A BCD value travels as text and is read back as a string value; its field type is kept by
    // the DataType property.
    case rtl::varFMTBcd:
      writer.WriteString(rtl::BcdToStr(value.AsBcd()));
      return;
    case rtl::varArray | rtl::varByte: {
      // The layout is the marker, a 32-bit byte count and then the raw bytes; ReadVariant consumes
      // them in the same order.
      const rtl::TBytes bytes = rtl::VarByteArrayToBytes(value);
      const auto length = static_cast<int32_t>(bytes.size());
      writer.WriteValue(rtl::vaBinary);
      writer.Write(&length, sizeof length);
      writer.Write(bytes.data(), length);
      return;
    }
    default:
      throw rtl::EWriteError("Unsupported variant type");
  }
}

rtl::Variant ReadVariant(rtl::TReader& reader) {
  // NextValue only peeks. The typed Read calls consume the marker themselves, while the nil, null
  // and binary cases must take it with ReadValue first, or the next read would meet it again.
  switch (reader.NextValue()) {
    case rtl::vaNil:
      reader.ReadValue();
      return {};
    case rtl::vaNull:
      reader.ReadValue();
      return rtl::Null();
    case rtl::vaFalse:
    case rtl::vaTrue:
      return rtl::Variant(reader.ReadBoolean());
    case rtl::vaInt8:
    case rtl::vaInt16:
    case rtl::vaInt32:
      return rtl::Variant(reader.ReadInteger());
    case rtl::vaInt64:
      return rtl::Variant(static_cast<long long>(reader.ReadInt64()));
    case rtl::vaSingle:
      return rtl::Variant(reader.ReadSingle());
    case rtl::vaExtended:
      return rtl::Variant(static_cast<double>(reader.ReadFloat()));
    case rtl::vaCurrency:
      return rtl::Variant(reader.ReadCurrency());
    case rtl::vaDate:
      return rtl::Variant::FromDateTime(reader.ReadDate());
    case rtl::vaString:
    case rtl::vaLString:
      return rtl::Variant(reader.ReadString());
    case rtl::vaWString:
    case rtl::vaUTF8String:
      return rtl::Variant(reader.ReadWideString());
    case rtl::vaBinary: {
      reader.ReadValue();
      int32_t length = 0;
      reader.Read(&length, sizeof length);
      // A length beyond what the stream holds is damage, not a request to allocate.
      if (length < 0 || length > reader.Stream().Size() - reader.Position()) InvalidValue();
      rtl::TBytes bytes(static_cast<size_t>(length));
      reader.Read(bytes.data(), length);
      return rtl::VarByteArrayCreate(std::span<const uint8_t>(bytes));
    }
    default:
      InvalidValue();
  }
}

// The enumeration value whose name (with its prefix) is ident.
template <size_t N>
int IdentIndex(const std::string& ident, const char* const (&names)[N]) {
  // The match is exact, case included, and the position found is the enumeration ordinal.
  for (size_t i = 0; i < N; ++i)
    if (ident == names[i]) return static_cast<int>(i);
  InvalidValue();
}

TFieldType FieldTypeOfIdent(const std::string& ident) {
  // The prefix is skipped in the comparison: for "ftInteger" the part "Integer" is looked up among
  // the FieldTypeName texts, and a bare "ft" is refused.
  if (ident.size() > 2 && ident.compare(0, 2, "ft") == 0)
    for (int type = 0; type < kFieldTypeCount; ++type)
      if (ident.compare(2, std::string::npos, FieldTypeName(static_cast<TFieldType>(type))) == 0)
        return static_cast<TFieldType>(type);
  InvalidValue();
}

}  // namespace

void TParams::WriteData(rtl::TWriter& writer) const {
  writer.WriteValue(rtl::vaCollection);
  for (const auto& param : items_) {
    writer.WriteListBegin();
    writer.WriteStr("DataType");
    writer.WriteIdent(std::string("ft") + FieldTypeName(param->DataType()));
    writer.WriteStr("Name");
    writer.WriteString(param->Name());
    writer.WriteStr("ParamType");
    writer.WriteIdent(kParamTypeNames[param->ParamType()]);
    if (param->Size() != 0) {
      writer.WriteStr("Size");
      writer.WriteInteger(param->Size());
    }
    // A missing Value property is how "not bound" is stored. A bound Null still writes one, so it
    // is bound again after reading.
    if (param->Bound()) {
      writer.WriteStr("Value");
      WriteVariant(writer, param->Value());
    }
    writer.WriteListEnd();
  }
  writer.WriteListEnd();
}

void TParams::ReadData(rtl::TReader& reader) {
  // The new list grows apart from items_, so an exception halfway destroys only the partial list.
  std::vector<std::unique_ptr<TParam>> items;
  reader.CheckValue(rtl::vaCollection);
  while (!reader.EndOfList()) {
    auto param = std::make_unique<TParam>();
    reader.ReadListBegin();
    while (!reader.EndOfList()) {
      const std::string property = reader.ReadStr();
      if (property == "DataType") {
        param->SetDataType(FieldTypeOfIdent(reader.ReadIdent()));
      } else if (property == "Name") {
        param->SetName(reader.ReadString());
      } else if (property == "ParamType") {
        param->SetParamType(
            static_cast<TParamType>(IdentIndex(reader.ReadIdent(), kParamTypeNames)));
      } else if (property == "Size") {
        param->SetSize(reader.ReadInteger());
      } else if (property == "Value") {
        // The stored type stays: the value's kind does not replace it.
        const TFieldType type = param->DataType();
        // SetValue also sets the bound flag, and would turn a stored ftUnknown holding an integer
        // into ftInteger; hence the type is saved before and put back after.
        param->SetValue(ReadVariant(reader));
        param->SetDataType(type);
      } else {
        InvalidValue();
      }
    }
    reader.ReadListEnd();
    items.push_back(std::move(param));
  }
  reader.ReadListEnd();
  // The former parameters are destroyed here, so pointers obtained earlier from Items or FindParam
  // end with this step.
  items_ = std::move(items);
}

}  // namespace vcl
