/*
 * Converts the values a dataset stores for its fields to and from booleans, numbers, dates, text
 * and variants, and keeps the ordered list of those fields. Reads mostly end in TField::GetData
 * and writes in TField::SetData, which pass a raw buffer to the dataset; BLOB contents travel
 * through streams the dataset creates. A field class overrides the accessors that suit its data
 * type, and those left to TField mostly raise an access error. While OnValidate runs, reads come
 * from the buffer under validation instead of the dataset. A field joins a dataset's list through
 * SetDataSet, which needs the dataset inactive, as do changes of size and kind.
 */
#include "platform/db/Fields.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "platform/db/DBConsts.h"
#include "platform/db/DataSet.h"
#include "platform/rtl/DateUtils.h"
#include "platform/rtl/SysUtils.h"

namespace vcl {

namespace {

// Resets a flag when the scope ends.
class TFlagScope {
 public:
  // The flag is cleared by the destructor, so it also falls when an exception leaves the scope.
  // Validate relies on this when an OnValidate handler throws.
  explicit TFlagScope(bool& flag) : flag_(flag) { flag_ = true; }
  ~TFlagScope() { flag_ = false; }
  TFlagScope(const TFlagScope&) = delete;
  TFlagScope& operator=(const TFlagScope&) = delete;

 private:
  bool& flag_;
};

// A rounded floating value that must fit 32 bits.
bool FitsInt32(long double v) {
  // Callers round first: 2147483647.4 becomes 2147483647 and fits, 2147483647.5 becomes 2147483648
  // and does not. A NaN fails both comparisons and so counts as not fitting.
  return v >= static_cast<long double>(INT32_MIN) && v <= static_cast<long double>(INT32_MAX);
}

// The range test depends on the order of the TFieldType values: a type placed between ftBlob and
// ftTypedBinary becomes a BLOB type here. The two Ora types are tested by name in addition to the
// range.
bool IsBlobType(TFieldType t) {
  return (t >= ftBlob && t <= ftTypedBinary) || t == ftOraBlob || t == ftOraClob;
}

}  // namespace

// ---- TField -----------------------------------------------------------------------------

TField::TField(rtl::TComponent* owner) : rtl::TComponent(owner) {}

TField::~TField() = default;

// The dataset is closed before its list loses the field, so it is not left open with a field
// missing. TFields::Clear sets dataSet_ to null before freeing a field, and this block is then
// skipped.
void TField::BeforeDestruction() {
  if (dataSet_) {
    dataSet_->Close();
    dataSet_->Fields()->Remove(this);
    dataSet_ = nullptr;
  }
  rtl::TComponent::BeforeDestruction();
}

// All checks come before the first change: when a dataset is active or the name is empty or taken,
// the error leaves the field where it was. A null dataSet only takes the field off its present
// list.
void TField::SetDataSet(TDataSet* dataSet) {
  if (dataSet == dataSet_) return;
  if (dataSet_) dataSet_->CheckInactive();
  if (dataSet) {
    dataSet->CheckInactive();
    dataSet->Fields()->CheckFieldName(fieldName_);
  }
  // Both lists report their change from inside these calls, while dataSet_ still holds the former
  // dataset.
  if (dataSet_) dataSet_->Fields()->Remove(this);
  if (dataSet) dataSet->Fields()->Add(this);
  dataSet_ = dataSet;
}

void TField::SetFieldName(const std::string& name) {
  // A change of letter case alone skips the check, because the case-blind search would find this
  // very field and report a duplicate. A field without a dataset is not checked here; SetDataSet
  // checks its name when it is bound.
  if (dataSet_ && rtl::AnsiCompareText(name, fieldName_) != 0)
    dataSet_->Fields()->CheckFieldName(name);
  fieldName_ = name;
}

std::string TField::DisplayName() const {
  return displayLabel_.empty() ? fieldName_ : displayLabel_;
}

void TField::SetFieldKind(TFieldKind kind) {
  if (kind == fieldKind_) return;
  // Reached only for a real change, so setting the present kind again is accepted on an active
  // dataset too.
  CheckInactive();
  fieldKind_ = kind;
}

// Ignored here, since the data type is fixed by the field's class. TBlobField overrides this to
// accept the other BLOB types.
void TField::SetFieldType(TFieldType /*value*/) {}

// The size is stored after both checks, so a refused value leaves the old one. CheckTypeSize is
// the hook by which a class sets its own limits.
void TField::SetSize(int value) {
  CheckInactive();
  CheckTypeSize(value);
  size_ = value;
}

// Without an override a field that is not a BLOB takes no size but 0.
void TField::CheckTypeSize(int value) const {
  if (value != 0 && !IsBlob()) DatabaseError(SInvalidFieldSize);
}

void TField::CheckInactive() const {
  if (dataSet_) dataSet_->CheckInactive();
}

bool TField::GetIsNull() const {
  // A null buffer asks only whether there is a value; nothing is copied.
  return !GetData(nullptr);
}

// A field without a positive field number or without a dataset cannot be modified. In state
// dsSetKey the read-only flag and the dataset's CanModify are not asked; being an index field
// decides alone.
bool TField::GetCanModify() const {
  if (fieldNo_ <= 0 || !dataSet_) return false;
  if (dataSet_->State() != dsSetKey) return !readOnly_ && dataSet_->CanModify();
  return IsIndexField();
}

bool TField::IsIndexField() const {
  return dataSet_ && fieldKind_ == fkData && dataSet_->GetIsIndexField(const_cast<TField*>(this));
}

bool TField::GetData(void* buffer, bool nativeFormat) const {
  // Every value read passes here: the common case asks the dataset and keeps no frame.
  if (dataSet_ && !validating_) [[likely]]
    return dataSet_->GetFieldData(const_cast<TField*>(this), buffer, nativeFormat);
  return GetDataAside(buffer, nativeFormat);
}

// The answer -1 means that no view is available, and the caller must fetch the bytes with GetData.
// It is given during validation too, so that a string field falls back to GetData and sees the
// value being validated, not the stored one.
int TField::GetTextView(std::string_view& text) const {
  if (dataSet_ && !validating_) [[likely]]
    return dataSet_->GetFieldTextView(const_cast<TField*>(this), text);
  return -1;
}

// Reached without a dataset, which is an error, or during validation. In validation a null
// valueBuffer_ means that the new value is null.
bool TField::GetDataAside(void* buffer, bool nativeFormat) const {
  if (!dataSet_) DatabaseErrorFmt(SDataSetMissing, {DisplayName()});
  if (!valueBuffer_) return false;
  if (buffer) {
    // With nativeFormat false the pending value is converted by the dataset into the caller's
    // form, as for dates and BCD values. A Variant is assigned as an object, because a byte copy
    // would bypass its own handling of what it holds. Other types are copied as DataSize() bytes,
    // so the caller's buffer must have that room.
    if (!nativeFormat)
      dataSet_->DataConvert(const_cast<TField*>(this), valueBuffer_, buffer, false);
    else if (dataType_ == ftVariant)
      *static_cast<rtl::Variant*>(buffer) = *static_cast<const rtl::Variant*>(valueBuffer_);
    else
      std::memcpy(buffer, valueBuffer_, static_cast<size_t>(DataSize()));
  }
  return true;
}

// A null buffer stands for the null value; Clear is built on this.
void TField::SetData(const void* buffer, bool nativeFormat) {
  if (!dataSet_) DatabaseErrorFmt(SDataSetMissing, {DisplayName()});
  dataSet_->SetFieldData(this, buffer, nativeFormat);
}

// Makes buffer the field's apparent value while the handler runs: GetData goes to GetDataAside as
// long as validating_ is set, and that reads valueBuffer_. The handler rejects a value by
// throwing. The former pointer is put back on both ways out, so valueBuffer_ does not go on
// pointing at a caller's buffer.
void TField::Validate(const void* buffer) {
  if (!OnValidate) return;
  const void* saved = valueBuffer_;
  valueBuffer_ = buffer;
  try {
    TFlagScope scope(validating_);
    OnValidate(this);
  } catch (...) {
    valueBuffer_ = saved;
    throw;
  }
  valueBuffer_ = saved;
}

void TField::Clear() {
  SetData(nullptr);
}

void TField::FocusControl() {
  if (!dataSet_ || !dataSet_->Active()) return;
  TField* field = this;
  // The event carries the address of a local pointer, valid only until DataEvent returns.
  dataSet_->DataEvent(deFocusControl, reinterpret_cast<intptr_t>(&field));
}

void TField::Change() {
  if (OnChange) OnChange(this);
}

void TField::AccessError(const char* typeName) const {
  DatabaseErrorFmt(SFieldAccessError, {DisplayName(), typeName});
}

void TField::RangeError(long double value, long double min, long double max) const {
  DatabaseErrorFmt(SFieldRangeError, {value, DisplayName(), min, max});
}

// This accessor and its neighbours refuse the conversion: AccessError raises an error with the
// field's display name and the wanted type, so no value is returned. Field classes override those
// that make sense for their data.
bool TField::GetAsBoolean() const {
  AccessError("Boolean");
}
int32_t TField::GetAsInteger() const {
  AccessError("Integer");
}
double TField::GetAsFloat() const {
  AccessError("Float");
}
// Goes through the virtual GetAsFloat, so a class that supplies a float gets currency as well.
// TBCDField overrides this to avoid the detour through a double.
rtl::Currency TField::GetAsCurrency() const {
  return rtl::FloatToCurr(GetAsFloat());
}
rtl::TDateTime TField::GetAsDateTime() const {
  AccessError("DateTime");
}
std::string TField::GetAsString() const {
  // The class name without its leading T and trailing "Field", in parentheses; upper case
  // when the field has a value.
  std::string name = ClassName();
  // For TBytesField, 11 characters long, first is 1 and last drops from 11 to 6, which leaves
  // "Bytes". For TField itself first and last both end at 1, and the result is "()".
  size_t first = !name.empty() && name[0] == 'T' ? 1 : 0;
  size_t last = name.size();
  if (last - first >= 5 && rtl::SameText(std::string_view(name).substr(last - 5), "Field"))
    last -= 5;
  std::string result = "(" + name.substr(first, last - first) + ")";
  return IsNull() ? result : rtl::UpperCase(result);
}
rtl::WideString TField::GetAsWideString() const {
  return rtl::AnsiToWide(GetAsString());
}
rtl::Variant TField::GetAsVariant() const {
  AccessError("Variant");
}

void TField::SetAsBoolean(bool) {
  AccessError("Boolean");
}
void TField::SetAsInteger(int32_t) {
  AccessError("Integer");
}
void TField::SetAsFloat(double) {
  AccessError("Float");
}
void TField::SetAsCurrency(rtl::Currency value) {
  SetAsFloat(static_cast<double>(rtl::CurrToFloat(value)));
}
void TField::SetAsDateTime(rtl::TDateTime) {
  AccessError("DateTime");
}
void TField::SetAsString(const std::string&) {
  AccessError("String");
}
void TField::SetAsWideString(const rtl::WideString& value) {
  SetAsString(rtl::WideToAnsi(value));
}
// A null variant is turned into Clear here, so the SetVarValue overrides deal with actual values
// when called this way.
void TField::SetAsVariant(const rtl::Variant& value) {
  if (value.IsNull())
    Clear();
  else
    SetVarValue(value);
}
void TField::SetVarValue(const rtl::Variant&) {
  AccessError("Variant");
}

rtl::Variant TField::OldValue() const {
  if (!dataSet_) DatabaseErrorFmt(SDataSetMissing, {DisplayName()});
  return dataSet_->GetStateFieldValue(dsOldValue, const_cast<TField*>(this));
}

rtl::Variant TField::NewValue() const {
  if (!dataSet_) DatabaseErrorFmt(SDataSetMissing, {DisplayName()});
  return dataSet_->GetStateFieldValue(dsNewValue, const_cast<TField*>(this));
}

void TField::GetText(std::string& text, bool) const {
  text = GetAsString();
}

// A handler in OnGetText replaces the class's own conversion and starts from an empty text. The
// false tells it that the plain text is wanted, where DisplayText passes true.
std::string TField::Text() const {
  std::string text;
  if (OnGetText)
    OnGetText(const_cast<TField*>(this), text, false);
  else
    GetText(text, false);
  return text;
}

std::string TField::DisplayText() const {
  std::string text;
  if (OnGetText)
    OnGetText(const_cast<TField*>(this), text, true);
  else
    GetText(text, true);
  return text;
}

// With OnSetText assigned nothing is stored here; the handler must set the field itself.
void TField::SetText(const std::string& value) {
  if (OnSetText)
    OnSetText(this, value);
  else
    SetAsString(value);
}

// ---- TStringField -----------------------------------------------------------------------

TStringField::TStringField(rtl::TComponent* owner) : TField(owner) {
  // TStringField's own CheckTypeSize applies to the SetSize call, as the object is a TStringField
  // at this point even when a derived class is being made.
  SetDataType(ftString);
  SetSize(20);
  SetTransliterate(true);
}

void TStringField::CheckTypeSize(int value) const {
  if (value < 0 || value > dsMaxStringSize) DatabaseError(SInvalidFieldSize);
}

namespace {

// A string field's value as its dataset gives it: the text up to the first zero, at most
// the field's size.
class TStringValue {
 public:
  // Tries the dataset's own bytes first and copies into a buffer only when GetTextView gives -1.
  // An answer of 0 means null and a positive one a value. The resulting text may point into the
  // dataset or into this object, so users copy it before either changes.
  explicit TStringValue(const TStringField& field) {
    const size_t dataSize = static_cast<size_t>(field.DataSize());
    const size_t limit = std::min(static_cast<size_t>(field.Size()), dataSize);
    // Where the dataset shows the bytes it keeps, they are read in place.
    std::string_view view;
    const int viewed = field.GetTextView(view);
    if (viewed >= 0) {
      found_ = viewed > 0;
      if (found_) {
        data_ = view.data();
        // The view need not end in a zero, so the scan is bounded by the view's length as well as
        // by the field's limit.
        length_ = ::strnlen(view.data(), std::min(view.size(), limit));
      }
      return;
    }
    // Most fields are short: their bytes go through the stack, not the heap.
    char* buffer = local_;
    // Up to 256 bytes fit in local_; a field with a DataSize of 257 takes the heap. Either buffer
    // is zeroed over the full data size before the read, so a dataset that writes a shorter text
    // still leaves it terminated.
    if (dataSize > sizeof local_) {
      large_.assign(dataSize, '\0');
      buffer = large_.data();
    } else {
      std::memset(local_, 0, dataSize);
    }
    found_ = field.GetData(buffer);
    if (found_) {
      data_ = buffer;
      length_ = ::strnlen(buffer, limit);
    }
  }
  // A copy would keep data_ pointing into the local_ of the object it was copied from.
  TStringValue(const TStringValue&) = delete;
  TStringValue& operator=(const TStringValue&) = delete;

  bool Found() const { return found_; }
  std::string_view Text() const { return {data_, length_}; }

 private:
  char local_[256];
  std::vector<char> large_;
  const char* data_ = local_;
  size_t length_ = 0;
  bool found_ = false;
};

}  // namespace

// The result tells null from empty text, which GetAsString cannot: it gives an empty string for
// both. value is left alone when the field is null.
bool TStringField::GetValue(std::string& value) const {
  const TStringValue v(*this);
  if (!v.Found()) return false;
  value.assign(v.Text());
  return true;
}

std::string TStringField::GetAsString() const {
  // Made in place: no assignment into an empty string.
  const TStringValue v(*this);
  return v.Found() ? std::string(v.Text()) : std::string();
}

rtl::Variant TStringField::GetAsVariant() const {
  std::string s;
  if (!GetValue(s)) return rtl::Null();
  return rtl::Variant(std::move(s));
}

// Cuts the text silently at its first zero and at Size() bytes: with the default size of 20, a
// text of 25 bytes keeps its first 20. The rest of the buffer stays zero. An empty text is passed
// as a zeroed buffer, not as the null pointer that Clear uses.
void TStringField::SetAsString(const std::string& value) {
  std::vector<char> buffer(static_cast<size_t>(DataSize()), '\0');
  size_t n = std::min(::strnlen(value.c_str(), value.size()), static_cast<size_t>(Size()));
  std::memcpy(buffer.data(), value.data(), n);
  SetData(buffer.data());
}

// Only the first letter counts: "Yes" and "true" are true, while "1", an empty text and a null
// field are false.
bool TStringField::GetAsBoolean() const {
  std::string s = GetAsString();
  return !s.empty() && (s[0] == 'T' || s[0] == 't' || s[0] == 'Y' || s[0] == 'y');
}

int32_t TStringField::GetAsInteger() const {
  // The numeric and date accessors go through the virtual GetAsString and SetAsString, so
  // TWideStringField gets them without code of its own.
  return rtl::StrToInt(GetAsString());
}

double TStringField::GetAsFloat() const {
  return static_cast<double>(rtl::StrToFloat(GetAsString()));
}

rtl::TDateTime TStringField::GetAsDateTime() const {
  return rtl::StrToDateTime(GetAsString());
}

void TStringField::SetAsBoolean(bool value) {
  // Stores just the first letter of the text, which keeps the value within a field of size 1.
  SetAsString(value ? std::string(1, STextTrue[0]) : std::string(1, STextFalse[0]));
}

void TStringField::SetAsInteger(int32_t value) {
  SetAsString(rtl::IntToStr(value));
}

void TStringField::SetAsFloat(double value) {
  SetAsString(rtl::FloatToStr(value));
}

void TStringField::SetAsDateTime(rtl::TDateTime value) {
  SetAsString(rtl::DateTimeToStr(value));
}

void TStringField::SetVarValue(const rtl::Variant& value) {
  SetAsString(value.AsString());
}

// ---- TWideStringField -------------------------------------------------------------------

TWideStringField::TWideStringField(rtl::TComponent* owner) : TStringField(owner) {
  // The size of 20 set by the TStringField constructor stays in force and counts 16-bit characters
  // here.
  SetDataType(ftWideString);
}

// The extra element leaves room for a terminating zero. The length is counted up to Size()
// characters or the first zero, so a value that fills the field needs no terminator.
bool TWideStringField::GetValue(rtl::WideString& value) const {
  std::vector<char16_t> buffer(static_cast<size_t>(Size()) + 1, u'\0');
  if (!GetData(buffer.data())) return false;
  size_t n = 0;
  while (n < static_cast<size_t>(Size()) && buffer[n] != u'\0') ++n;
  value.assign(buffer.data(), n);
  return true;
}

rtl::WideString TWideStringField::GetAsWideString() const {
  rtl::WideString s;
  return GetValue(s) ? s : rtl::WideString();
}

// The wide text is the stored form; the narrow accessors convert from and to it.
std::string TWideStringField::GetAsString() const {
  return rtl::WideToAnsi(GetAsWideString());
}

rtl::Variant TWideStringField::GetAsVariant() const {
  rtl::WideString s;
  if (!GetValue(s)) return rtl::Null();
  return rtl::Variant(std::move(s));
}

// Cuts at Size() characters or at a zero within the value. The last element of the buffer is not
// written, so the text handed over ends in a zero.
void TWideStringField::SetAsWideString(const rtl::WideString& value) {
  std::vector<char16_t> buffer(static_cast<size_t>(Size()) + 1, u'\0');
  size_t n = 0;
  while (n < value.size() && n < static_cast<size_t>(Size()) && value[n] != u'\0') {
    buffer[n] = value[n];
    ++n;
  }
  SetData(buffer.data());
}

void TWideStringField::SetAsString(const std::string& value) {
  SetAsWideString(rtl::AnsiToWide(value));
}

void TWideStringField::SetVarValue(const rtl::Variant& value) {
  SetAsWideString(value.AsWideString());
}

// ---- TGuidField -------------------------------------------------------------------------

TGuidField::TGuidField(rtl::TComponent* owner) : TStringField(owner) {
  SetDataType(ftGuid);
  // The base constructor has already set 20 under its own check, which accepts it. From here on
  // CheckTypeSize lets only kGuidSize through.
  SetSize(kGuidSize);
}

void TGuidField::CheckTypeSize(int value) const {
  if (value != kGuidSize) DatabaseError(SInvalidFieldSize);
}

// ---- TIntegerField and its 16-bit forms -------------------------------------------------

TIntegerField::TIntegerField(rtl::TComponent* owner)
    : TNumericField(owner), minRange_(INT32_MIN), maxRange_(INT32_MAX) {
  // The range starts as all 32-bit values. TSmallintField and TWordField narrow it after this
  // constructor, and TAutoIncField keeps it.
  SetDataType(ftInteger);
}

TSmallintField::TSmallintField(rtl::TComponent* owner) : TIntegerField(owner) {
  SetDataType(ftSmallint);
  SetRange(INT16_MIN, INT16_MAX);
}

TWordField::TWordField(rtl::TComponent* owner) : TIntegerField(owner) {
  SetDataType(ftWord);
  SetRange(0, UINT16_MAX);
}

TAutoIncField::TAutoIncField(rtl::TComponent* owner) : TIntegerField(owner) {
  SetDataType(ftAutoInc);
}

// The data type decides how many bytes count and how they widen. The two bytes FF FF give -1 for
// ftSmallint, by sign extension, and 65535 for ftWord. value is left unset when the field is null,
// so callers test the result before using it.
bool TIntegerField::GetValue(int32_t& value) const {
  uint8_t data[4] = {};
  if (!GetData(data)) return false;
  switch (DataType()) {
    case ftSmallint: {
      int16_t v;
      std::memcpy(&v, data, 2);
      value = v;
      break;
    }
    case ftWord: {
      uint16_t v;
      std::memcpy(&v, data, 2);
      value = v;
      break;
    }
    default:
      std::memcpy(&value, data, 4);
  }
  return true;
}

// Null reads as 0; GetAsString and GetAsVariant call GetValue themselves to keep null apart from a
// stored 0.
int32_t TIntegerField::GetAsInteger() const {
  int32_t v = 0;
  return GetValue(v) ? v : 0;
}

double TIntegerField::GetAsFloat() const {
  return GetAsInteger();
}

std::string TIntegerField::GetAsString() const {
  int32_t v;
  return GetValue(v) ? rtl::IntToStr(v) : std::string();
}

rtl::Variant TIntegerField::GetAsVariant() const {
  int32_t v;
  return GetValue(v) ? rtl::Variant(v) : rtl::Null();
}

void TIntegerField::SetAsInteger(int32_t value) {
  // Limits with either one nonzero replace the type's range, and both at 0 mean no limits. Set
  // them as a pair: with a minimum of 5 and the maximum left at 0, no value passes.
  if (minValue_ != 0 || maxValue_ != 0) {
    if (value < minValue_ || value > maxValue_) RangeError(value, minValue_, maxValue_);
  } else if (value < minRange_ || value > maxRange_) {
    RangeError(value, minRange_, maxRange_);
  }
  uint8_t data[4] = {};
  // The 16-bit types hold their value in the first two bytes, as GetValue reads them. The cast
  // keeps the low 16 bits, so -1 is stored as FF FF and reads back as -1 from a smallint.
  if (DataType() == ftSmallint || DataType() == ftWord) {
    uint16_t v = static_cast<uint16_t>(value);
    std::memcpy(data, &v, 2);
  } else {
    std::memcpy(data, &value, 4);
  }
  SetData(data);
}

void TIntegerField::SetAsFloat(double value) {
  // A value beyond 32 bits is out of every range of the class: refused, not cut.
  long double rounded = std::nearbyint(static_cast<long double>(value));
  // Tested before the conversion, because a number such as 3000000000 has no int32_t form that
  // SetAsInteger could check. The error names the limits in force, chosen as in SetAsInteger.
  if (!FitsInt32(rounded)) {
    bool limits = minValue_ != 0 || maxValue_ != 0;
    RangeError(value, limits ? minValue_ : minRange_, limits ? maxValue_ : maxRange_);
  }
  SetAsInteger(static_cast<int32_t>(rtl::Round(value)));
}

void TIntegerField::SetAsString(const std::string& value) {
  // An empty text clears the field to null instead of failing as an invalid number.
  if (value.empty()) {
    Clear();
    return;
  }
  int32_t v;
  if (!rtl::TryStrToInt(value, v)) DatabaseErrorFmt(SInvalidIntegerValue, {value, DisplayName()});
  SetAsInteger(v);
}

void TIntegerField::SetVarValue(const rtl::Variant& value) {
  SetAsInteger(value.AsInteger());
}

// ---- TLargeintField ---------------------------------------------------------------------

TLargeintField::TLargeintField(rtl::TComponent* owner) : TNumericField(owner) {
  SetDataType(ftLargeint);
}

// Reads into a local first, so value changes only when the field has one.
bool TLargeintField::GetValue(int64_t& value) const {
  int64_t v = 0;
  if (!GetData(&v)) return false;
  value = v;
  return true;
}

int64_t TLargeintField::AsLargeInt() const {
  int64_t v = 0;
  return GetValue(v) ? v : 0;
}

void TLargeintField::SetAsLargeInt(int64_t value) {
  // A 64-bit integer has no narrower type range to fall back on, so with both limits at 0 any
  // value is accepted.
  if ((minValue_ != 0 || maxValue_ != 0) && (value < minValue_ || value > maxValue_))
    RangeError(value, minValue_, maxValue_);
  SetData(&value);
}

int32_t TLargeintField::GetAsInteger() const {
  int64_t v = AsLargeInt();
  // Refuses a number that does not fit instead of cutting it: 2147483648 raises the error and is
  // not returned as a negative value.
  if (v < INT32_MIN || v > INT32_MAX) DatabaseErrorFmt(SFieldOutOfRange, {DisplayName()});
  return static_cast<int32_t>(v);
}

double TLargeintField::GetAsFloat() const {
  // A double holds integers exactly up to 2^53; larger values may come back rounded.
  return static_cast<double>(AsLargeInt());
}

std::string TLargeintField::GetAsString() const {
  int64_t v;
  return GetValue(v) ? rtl::IntToStr(v) : std::string();
}

rtl::Variant TLargeintField::GetAsVariant() const {
  int64_t v;
  return GetValue(v) ? rtl::Variant(v) : rtl::Null();
}

void TLargeintField::SetAsInteger(int32_t value) {
  SetAsLargeInt(value);
}

void TLargeintField::SetAsFloat(double value) {
  SetAsLargeInt(rtl::Round(value));
}

void TLargeintField::SetAsString(const std::string& value) {
  if (value.empty()) {
    Clear();
    return;
  }
  int64_t v;
  if (!rtl::TryStrToInt64(value, v)) DatabaseErrorFmt(SInvalidIntegerValue, {value, DisplayName()});
  SetAsLargeInt(v);
}

void TLargeintField::SetVarValue(const rtl::Variant& value) {
  SetAsLargeInt(value.AsInt64());
}

// ---- TFloatField ------------------------------------------------------------------------

TFloatField::TFloatField(rtl::TComponent* owner) : TNumericField(owner) {
  SetDataType(ftFloat);
}

TCurrencyField::TCurrencyField(rtl::TComponent* owner) : TFloatField(owner) {
  // Replaces the ftFloat set by the base constructor; reading, writing and range checks stay those
  // of TFloatField.
  SetDataType(ftCurrency);
  SetCurrency(true);
}

// checkRange_ is worked out again from both limits in either setter, so their order does not
// matter. Setting both back to 0 turns the check off.
void TFloatField::SetMinValue(double v) {
  minValue_ = v;
  checkRange_ = minValue_ != 0 || maxValue_ != 0;
}

void TFloatField::SetMaxValue(double v) {
  maxValue_ = v;
  checkRange_ = minValue_ != 0 || maxValue_ != 0;
}

double TFloatField::GetAsFloat() const {
  double v = 0;
  return GetData(&v) ? v : 0;
}

int32_t TFloatField::GetAsInteger() const {
  // Rounds once just to test the result, so that a value beyond 32 bits or a NaN raises an error
  // before the narrowing cast.
  long double v = std::nearbyint(static_cast<long double>(GetAsFloat()));
  if (!FitsInt32(v)) DatabaseErrorFmt(SFieldOutOfRange, {DisplayName()});
  return static_cast<int32_t>(rtl::Round(GetAsFloat()));
}

rtl::Currency TFloatField::GetAsCurrency() const {
  return rtl::FloatToCurr(GetAsFloat());
}

std::string TFloatField::GetAsString() const {
  double v;
  // GetData is asked directly, as GetAsFloat would make a null field look like 0.
  return GetData(&v) ? rtl::FloatToStr(v) : std::string();
}

rtl::Variant TFloatField::GetAsVariant() const {
  double v;
  return GetData(&v) ? rtl::Variant(v) : rtl::Null();
}

void TFloatField::SetAsFloat(double value) {
  // Both limits apply once one of them is nonzero, so an unset maximum counts as 0. The setters
  // from integer, currency and text all end here and share this check.
  if (checkRange_ && (value < minValue_ || value > maxValue_))
    RangeError(value, minValue_, maxValue_);
  SetData(&value);
}

void TFloatField::SetAsInteger(int32_t value) {
  SetAsFloat(value);
}

void TFloatField::SetAsCurrency(rtl::Currency value) {
  SetAsFloat(static_cast<double>(rtl::CurrToFloat(value)));
}

void TFloatField::SetAsString(const std::string& value) {
  if (value.empty()) {
    Clear();
    return;
  }
  double v;
  if (!rtl::TryStrToFloat(value, v)) DatabaseErrorFmt(SInvalidFloatValue, {value, DisplayName()});
  SetAsFloat(v);
}

void TFloatField::SetVarValue(const rtl::Variant& value) {
  SetAsFloat(value.AsDouble());
}

// ---- TBCDField --------------------------------------------------------------------------

TBCDField::TBCDField(rtl::TComponent* owner) : TNumericField(owner) {
  SetDataType(ftBCD);
  // The size is the number of decimals, at most 4, as many as Currency holds.
  SetSize(4);
}

// The dataset's native form is a TBcd, while the accessors work in Currency. GetValue and
// SetAsCurrency therefore pass nativeFormat false, which has the value converted on the way.
// Passing true with a Currency buffer would mix up the two layouts.
int TBCDField::GetDataSize() const {
  return static_cast<int>(sizeof(rtl::TBcd));
}

void TBCDField::CheckTypeSize(int value) const {
  if (value < 0 || value > 4) DatabaseError(SInvalidFieldSize);
}

void TBCDField::SetMinValue(rtl::Currency v) {
  minValue_ = v;
  // The limits are compared with zero through their scaled integers, so a limit of 0.0001 already
  // counts as set.
  checkRange_ = minValue_.value != 0 || maxValue_.value != 0;
}

void TBCDField::SetMaxValue(rtl::Currency v) {
  maxValue_ = v;
  checkRange_ = minValue_.value != 0 || maxValue_.value != 0;
}

bool TBCDField::GetValue(rtl::Currency& value) const {
  rtl::Currency v;
  if (!GetData(&v, false)) return false;
  value = v;
  return true;
}

rtl::Currency TBCDField::GetAsCurrency() const {
  rtl::Currency v;
  return GetValue(v) ? v : rtl::Currency();
}

double TBCDField::GetAsFloat() const {
  return static_cast<double>(rtl::CurrToFloat(GetAsCurrency()));
}

int32_t TBCDField::GetAsInteger() const {
  long double v = std::nearbyint(rtl::CurrToFloat(GetAsCurrency()));
  if (!FitsInt32(v)) DatabaseErrorFmt(SFieldOutOfRange, {DisplayName()});
  return static_cast<int32_t>(rtl::Round(rtl::CurrToFloat(GetAsCurrency())));
}

std::string TBCDField::GetAsString() const {
  rtl::Currency v;
  return GetValue(v) ? rtl::CurrToStr(v) : std::string();
}

rtl::Variant TBCDField::GetAsVariant() const {
  rtl::Currency v;
  return GetValue(v) ? rtl::Variant(v) : rtl::Null();
}

// The other setters of this class end here after converting to Currency, so the range check is
// made in one place and on exact decimals.
void TBCDField::SetAsCurrency(rtl::Currency value) {
  if (checkRange_ && (value < minValue_ || value > maxValue_))
    RangeError(rtl::CurrToFloat(value), rtl::CurrToFloat(minValue_), rtl::CurrToFloat(maxValue_));
  SetData(&value, false);
}

void TBCDField::SetAsFloat(double value) {
  SetAsCurrency(rtl::FloatToCurr(value));
}

void TBCDField::SetAsInteger(int32_t value) {
  // Currency counts ten-thousandths: 12 becomes 120000. The widening comes before the
  // multiplication, since 2147483647 * 10000 does not fit 32 bits.
  SetAsCurrency(rtl::Currency::FromScaled(static_cast<int64_t>(value) * 10000));
}

void TBCDField::SetAsString(const std::string& value) {
  if (value.empty()) {
    Clear();
    return;
  }
  rtl::Currency v;
  if (!rtl::TryStrToCurr(value, v)) DatabaseErrorFmt(SInvalidFloatValue, {value, DisplayName()});
  SetAsCurrency(v);
}

void TBCDField::SetVarValue(const rtl::Variant& value) {
  SetAsCurrency(value.AsCurrency());
}

// ---- TBooleanField ----------------------------------------------------------------------

TBooleanField::TBooleanField(rtl::TComponent* owner)
    : TField(owner), textTrue_(STextTrue), textFalse_(STextFalse) {
  SetDataType(ftBoolean);
}

// Takes "true text;false text": "Yes;No" gives "Yes" and "No". Without a semicolon, as in "X", the
// whole value is the true text and the false text is empty. An empty value brings back the default
// texts, which is why they are assigned before the return.
void TBooleanField::SetDisplayValues(const std::string& value) {
  displayValues_ = value;
  textTrue_ = STextTrue;
  textFalse_ = STextFalse;
  if (value.empty()) return;
  size_t p = value.find(';');
  textTrue_ = value.substr(0, p);
  textFalse_ = p == std::string::npos ? std::string() : value.substr(p + 1);
}

// Any nonzero 16-bit value is true, and null reads as false.
bool TBooleanField::GetAsBoolean() const {
  int16_t b = 0;
  return GetData(&b) && b != 0;
}

std::string TBooleanField::GetAsString() const {
  int16_t b = 0;
  if (!GetData(&b)) return std::string();
  return b != 0 ? textTrue_ : textFalse_;
}

rtl::Variant TBooleanField::GetAsVariant() const {
  int16_t b = 0;
  if (!GetData(&b)) return rtl::Null();
  return rtl::Variant(b != 0);
}

void TBooleanField::SetAsBoolean(bool value) {
  // True is written as -1, all 16 bits set; the readers test only for nonzero.
  int16_t b = value ? -1 : 0;
  SetData(&b);
}

// Accepts any leading part of either text: with "Yes;No", "n" is false, "YE" is true and "maybe"
// is an error. The false text is tried first, so with "On;Off" a single "o" means false.
void TBooleanField::SetAsString(const std::string& value) {
  // A leading part of a text, letter case ignored.
  auto starts = [&](const std::string& text) {
    return value.size() <= text.size() &&
           rtl::AnsiCompareText(value, text.substr(0, value.size())) == 0;
  };
  // An empty value stands for whichever text is itself empty, the false one first, so what
  // GetAsString returns for such a value can be set again. When both texts have content it clears
  // the field.
  if (value.empty()) {
    if (textFalse_.empty())
      SetAsBoolean(false);
    else if (textTrue_.empty())
      SetAsBoolean(true);
    else
      Clear();
  } else if (starts(textFalse_)) {
    SetAsBoolean(false);
  } else if (starts(textTrue_)) {
    SetAsBoolean(true);
  } else {
    DatabaseErrorFmt(SInvalidBoolValue, {value, DisplayName()});
  }
}

void TBooleanField::SetVarValue(const rtl::Variant& value) {
  SetAsBoolean(value.AsBoolean());
}

// ---- TDateTimeField ---------------------------------------------------------------------

TDateTimeField::TDateTimeField(rtl::TComponent* owner) : TField(owner) {
  SetDataType(ftDateTime);
}

TDateField::TDateField(rtl::TComponent* owner) : TDateTimeField(owner) {
  // Only the data type differs from TDateTimeField. The text conversions there switch on it, so
  // TDateField and TTimeField need no overrides.
  SetDataType(ftDate);
}

TTimeField::TTimeField(rtl::TComponent* owner) : TDateTimeField(owner) {
  SetDataType(ftTime);
}

// Passes nativeFormat false, so the dataset converts its stored form to a TDateTime; SetAsDateTime
// does the reverse. The data type tells the dataset which stored form is meant.
bool TDateTimeField::GetValue(rtl::TDateTime& value) const {
  rtl::TDateTime v = 0;
  if (!GetData(&v, false)) return false;
  value = v;
  return true;
}

rtl::TDateTime TDateTimeField::GetAsDateTime() const {
  rtl::TDateTime v = 0;
  // Null reads as 0, which is also a valid TDateTime; use GetAsVariant or IsNull to tell them
  // apart.
  return GetValue(v) ? v : 0;
}

double TDateTimeField::GetAsFloat() const {
  return GetAsDateTime();
}

std::string TDateTimeField::GetAsString() const {
  rtl::TDateTime v;
  if (!GetValue(v)) return std::string();
  switch (DataType()) {
    case ftDate:
      return rtl::FormatDateTime(rtl::FormatSettings().ShortDateFormat, v);
    case ftTime:
      return rtl::FormatDateTime(rtl::FormatSettings().LongTimeFormat, v);
    default:
      return rtl::DateTimeToStr(v);
  }
}

rtl::Variant TDateTimeField::GetAsVariant() const {
  rtl::TDateTime v;
  return GetValue(v) ? rtl::VarFromDateTime(v) : rtl::Null();
}

void TDateTimeField::SetAsDateTime(rtl::TDateTime value) {
  SetData(&value, false);
}

void TDateTimeField::SetAsFloat(double value) {
  SetAsDateTime(value);
}

void TDateTimeField::SetAsString(const std::string& value) {
  if (value.empty()) {
    Clear();
    return;
  }
  // Parses by the data type, the counterpart of the formats in GetAsString. An empty text was
  // already handled as null above.
  switch (DataType()) {
    case ftDate:
      SetAsDateTime(rtl::StrToDate(value));
      break;
    case ftTime:
      SetAsDateTime(rtl::StrToTime(value));
      break;
    default:
      SetAsDateTime(rtl::StrToDateTime(value));
  }
}

void TDateTimeField::SetVarValue(const rtl::Variant& value) {
  SetAsDateTime(rtl::VarToDateTime(value));
}

// ---- Binary fields ----------------------------------------------------------------------

TBinaryField::TBinaryField(rtl::TComponent* owner) : TField(owner) {}

TBytesField::TBytesField(rtl::TComponent* owner) : TBinaryField(owner) {
  SetDataType(ftBytes);
  // The TBinaryField constructor sets neither type nor size, so each concrete class has to give a
  // size above 0.
  SetSize(16);
}

void TBinaryField::CheckTypeSize(int value) const {
  if (value <= 0) DatabaseError(SInvalidFieldSize);
}

// Returns all DataSize() bytes, zeros included, and does not stop at the first zero as a string
// field does.
std::string TBinaryField::GetAsString() const {
  std::string buffer(static_cast<size_t>(DataSize()), '\0');
  return GetData(buffer.data()) ? buffer : std::string();
}

rtl::Variant TBinaryField::GetAsVariant() const {
  std::vector<uint8_t> buffer(static_cast<size_t>(DataSize()), 0);
  if (!GetData(buffer.data())) return rtl::Null();
  return rtl::VarByteArrayCreate(buffer);
}

// A short value is filled up with zeros and a long one is cut: with a DataSize of 16, a value of
// 20 bytes loses its last 4. SetVarValue is stricter with arrays and refuses the long ones.
void TBinaryField::SetAsString(const std::string& value) {
  std::vector<uint8_t> buffer(static_cast<size_t>(DataSize()), 0);
  std::memcpy(buffer.data(), value.data(), std::min(value.size(), buffer.size()));
  SetData(buffer.data());
}

void TBinaryField::SetVarValue(const rtl::Variant& value) {
  if (!value.IsArray()) {
    SetAsString(value.AsString());
    return;
  }
  rtl::TBytes bytes;
  try {
    // A failed conversion is reported as a database error that names the field, the same one as
    // for an array that is too long.
    bytes = rtl::VarByteArrayToBytes(value);
  } catch (const rtl::EVariantError&) {
    DatabaseErrorFmt(SInvalidVarByteArray, {DisplayName()});
  }
  if (bytes.size() > static_cast<size_t>(DataSize()))
    DatabaseErrorFmt(SInvalidVarByteArray, {DisplayName()});
  // SetData takes no length, so the buffer must hold the full DataSize().
  bytes.resize(static_cast<size_t>(DataSize()), 0);
  SetData(bytes.data());
}

// ---- BLOB fields ------------------------------------------------------------------------

namespace {

// The result may be null when the dataset offers no stream, and the callers test for that. The
// caller owns the stream.
std::unique_ptr<rtl::TStream> BlobStream(const TField& field, TBlobStreamMode mode) {
  if (!field.DataSet()) DatabaseErrorFmt(SDataSetMissing, {field.DisplayName()});
  return field.DataSet()->CreateBlobStream(const_cast<TField*>(&field), mode);
}

// Lets the dataset deliver the whole BLOB in one step if it can; otherwise the result is sized
// from the stream and filled from it. Without a stream the result is empty.
std::string ReadBlob(const TField& field) {
  std::unique_ptr<rtl::TStream> stream = BlobStream(field, bmRead);
  if (!stream) return std::string();
  std::string result;
  if (field.DataSet()->ReadWholeBlob(*stream, result)) return result;
  result.assign(static_cast<size_t>(stream->Size()), '\0');
  stream->ReadBuffer(result.data(), static_cast<int64_t>(result.size()));
  return result;
}

void WriteBlob(TField& field, const void* data, size_t size) {
  std::unique_ptr<rtl::TStream> stream = BlobStream(field, bmWrite);
  // For size 0 nothing is written, yet opening the write stream has already emptied the BLOB. The
  // stream ends with this function, before the caller goes on.
  if (stream && size > 0) stream->WriteBuffer(data, static_cast<int64_t>(size));
}

}  // namespace

TBlobField::TBlobField(rtl::TComponent* owner) : TField(owner) {
  SetDataType(ftBlob);
}

TMemoField::TMemoField(rtl::TComponent* owner) : TBlobField(owner) {
  SetDataType(ftMemo);
  SetTransliterate(true);
}

TGraphicField::TGraphicField(rtl::TComponent* owner) : TBlobField(owner) {
  SetDataType(ftGraphic);
}

void TBlobField::SetFieldType(TFieldType value) {
  // Other types are ignored without an error, so a BLOB field cannot be turned into, say, an
  // integer field.
  if (IsBlobType(value)) SetDataType(value);
}

// Does nothing unless the field is marked modified. The mark is taken off after CloseBlob, so a
// second call has no effect.
void TBlobField::FreeBuffers() {
  if (!modified_) return;
  if (DataSet()) DataSet()->CloseBlob(this);
  modified_ = false;
}

void TBlobField::Clear() {
  // An empty write stream empties the BLOB; without streams the value is cleared.
  if (!BlobStream(*this, bmWrite)) TField::Clear();
}

std::string TBlobField::GetAsString() const {
  return ReadBlob(*this);
}

// Opens a read stream just to ask for its size; a dataset without streams gives 0.
int64_t TBlobField::BlobSize() const {
  std::unique_ptr<rtl::TStream> stream = BlobStream(*this, bmRead);
  return stream ? stream->Size() : 0;
}

// Replaces the contents, as the target is opened with bmWrite. Without a stream from the dataset
// nothing is copied and no error is raised here.
void TBlobField::LoadFromStream(rtl::TStream& stream) {
  std::unique_ptr<rtl::TStream> blob = BlobStream(*this, bmWrite);
  if (blob) blob->CopyFrom(stream, 0);
}

void TBlobField::SaveToStream(rtl::TStream& stream) const {
  std::unique_ptr<rtl::TStream> blob = BlobStream(*this, bmRead);
  if (blob) stream.CopyFrom(*blob, 0);
}

rtl::Variant TBlobField::GetAsVariant() const {
  // Null has to be tested first, because ReadBlob returns an empty string for an empty BLOB and
  // for a missing stream alike.
  if (IsNull()) return rtl::Null();
  std::string bytes = ReadBlob(*this);
  return rtl::VarByteArrayCreate(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

void TBlobField::SetAsString(const std::string& value) {
  WriteBlob(*this, value.data(), value.size());
}

// An array is written byte for byte; any other variant is stored as its text.
void TBlobField::SetVarValue(const rtl::Variant& value) {
  if (value.IsArray()) {
    rtl::TBytes bytes = rtl::VarByteArrayToBytes(value);
    WriteBlob(*this, bytes.data(), bytes.size());
  } else {
    SetAsString(rtl::VarToStr(value));
  }
}

// A memo gives its contents as text where TBlobField gives a byte array.
rtl::Variant TMemoField::GetAsVariant() const {
  if (IsNull()) return rtl::Null();
  return rtl::Variant(GetAsString());
}

// ---- TVariantField ----------------------------------------------------------------------

TVariantField::TVariantField(rtl::TComponent* owner) : TField(owner) {
  SetDataType(ftVariant);
}

// For this type the buffer handed to GetData is a Variant object, not raw bytes, which is why
// GetDataAside assigns it. The other accessors convert the variant returned here, so their result
// for a null field is up to the conversion of a null variant.
rtl::Variant TVariantField::GetAsVariant() const {
  rtl::Variant v;
  if (!GetData(&v)) return rtl::Null();
  return v;
}

bool TVariantField::GetAsBoolean() const {
  return GetAsVariant().AsBoolean();
}
int32_t TVariantField::GetAsInteger() const {
  return GetAsVariant().AsInteger();
}
double TVariantField::GetAsFloat() const {
  return GetAsVariant().AsDouble();
}
rtl::TDateTime TVariantField::GetAsDateTime() const {
  return rtl::VarToDateTime(GetAsVariant());
}
std::string TVariantField::GetAsString() const {
  return rtl::VarToStr(GetAsVariant());
}

void TVariantField::SetAsString(const std::string& value) {
  SetVarValue(rtl::Variant(value));
}

// Hands over the address of a Variant, matching GetAsVariant. SetAsString wraps its text in one
// first, so the dataset sees the same form.
void TVariantField::SetVarValue(const rtl::Variant& value) {
  SetData(&value);
}

// ---- Default classes --------------------------------------------------------------------

TFieldClass DefaultFieldClass(TFieldType type) {
  switch (type) {
    case ftString:
    case ftFixedChar:
      return TStringField::StaticClassInfo();
    case ftSmallint:
      return TSmallintField::StaticClassInfo();
    case ftInteger:
      return TIntegerField::StaticClassInfo();
    case ftWord:
      return TWordField::StaticClassInfo();
    case ftBoolean:
      return TBooleanField::StaticClassInfo();
    case ftFloat:
      return TFloatField::StaticClassInfo();
    case ftCurrency:
      return TCurrencyField::StaticClassInfo();
    case ftBCD:
      return TBCDField::StaticClassInfo();
    case ftDate:
      return TDateField::StaticClassInfo();
    case ftTime:
      return TTimeField::StaticClassInfo();
    case ftDateTime:
      return TDateTimeField::StaticClassInfo();
    case ftBytes:
      return TBytesField::StaticClassInfo();
    case ftAutoInc:
      return TAutoIncField::StaticClassInfo();
    case ftBlob:
    case ftFmtMemo:
    case ftParadoxOle:
    case ftDBaseOle:
    case ftTypedBinary:
    case ftOraBlob:
      return TBlobField::StaticClassInfo();
    case ftMemo:
    case ftOraClob:
      return TMemoField::StaticClassInfo();
    case ftGraphic:
      return TGraphicField::StaticClassInfo();
    case ftWideString:
      return TWideStringField::StaticClassInfo();
    case ftLargeint:
      return TLargeintField::StaticClassInfo();
    case ftVariant:
      return TVariantField::StaticClassInfo();
    case ftGuid:
      return TGuidField::StaticClassInfo();
    default:
      return nullptr;
  }
}

// ---- TFields ----------------------------------------------------------------------------

TFields::~TFields() {
  // The dataset is going: free the fields without telling it.
  dataSet_ = nullptr;
  Clear();
}

TField* TFields::Fields(int index) const {
  if (index < 0 || index >= Count())
    throw rtl::EListError(rtl::Format("List index out of bounds (%d)", {index}));
  return list_[static_cast<size_t>(index)];
}

int TFields::IndexOf(const TField* field) const {
  auto it = std::find(list_.begin(), list_.end(), field);
  return it == list_.end() ? -1 : static_cast<int>(it - list_.begin());
}

// A linear search that ignores letter case and returns the first match. It gives null for an
// unknown name, where FieldByName raises an error.
TField* TFields::FindField(std::string_view fieldName) const {
  for (TField* f : list_)
    if (rtl::AnsiCompareText(f->FieldName(), fieldName) == 0) return f;
  return nullptr;
}

TField* TFields::FieldByName(std::string_view fieldName) const {
  TField* f = FindField(fieldName);
  if (!f) DatabaseErrorFmt(SFieldNotFound, {fieldName}, dataSet_);
  return f;
}

TField* TFields::FieldByNumber(int fieldNo) const {
  for (TField* f : list_)
    if (f->FieldNo() == fieldNo) return f;
  return nullptr;
}

// Meant for a name about to join the list. A field already on it would be found as its own
// duplicate, so SetFieldName skips the call when only letter case differs.
void TFields::CheckFieldName(std::string_view fieldName) const {
  if (fieldName.empty()) DatabaseError(SFieldNameMissing, dataSet_);
  if (FindField(fieldName)) DatabaseErrorFmt(SDuplicateFieldName, {fieldName}, dataSet_);
}

// Checks neither name nor duplicates; SetDataSet calls CheckFieldName before it comes here.
void TFields::Add(TField* field) {
  list_.push_back(field);
  Changed();
}

void TFields::Remove(TField* field) {
  auto it = std::find(list_.begin(), list_.end(), field);
  // A field that is not on the list is ignored, and no change is reported.
  if (it == list_.end()) return;
  list_.erase(it);
  Changed();
}

// Each field is taken off the list and loses its dataset before it is freed. Otherwise its
// BeforeDestruction would close the dataset and call Remove on the list being emptied. Fields go
// from last to first, and the change is reported once at the end.
void TFields::Clear() {
  while (!list_.empty()) {
    TField* f = list_.back();
    list_.pop_back();
    f->dataSet_ = nullptr;
    f->Free();
  }
  Changed();
}

void TFields::Changed() {
  // Silent without a dataset, as in the destructor, and while the dataset is being destroyed, when
  // it should no longer handle events.
  if (dataSet_ && !dataSet_->ComponentState().Contains(rtl::csDestroying))
    dataSet_->DataEvent(deFieldListChange, 0);
}

}  // namespace vcl
