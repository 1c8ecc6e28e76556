// Field objects: TField, its typed descendants with their conversions and range checks, and
// the TFields list of a dataset.
//
// A field reads and writes its value through its dataset (GetFieldData / SetFieldData) in
// the native buffer format of its data type (see DBTypes.h); the typed descendants convert
// between that format and the As... accessors. Fields are components: made with
// rtl::Create<T>(owner) and freed with Free(); a field bound to a dataset is on the
// dataset's Fields list.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/db/DBTypes.h"
#include "platform/rtl/Components.h"
#include "platform/rtl/Variants.h"

namespace vcl {

class TDataSet;
class TField;

using TFieldNotifyEvent = TEvent<TField*>;
using TFieldGetTextEvent = TEvent<TField*, std::string&, bool>;
using TFieldSetTextEvent = TEvent<TField*, const std::string&>;

// A "class of TField": the component metaclass (its factory makes a field for an owner).
using TFieldClass = const rtl::TComponentClassInfo*;

// The longest text a string field holds.
inline constexpr int dsMaxStringSize = 8192;

class TField : public rtl::TComponent {
  RTL_CLASS_META(TField, rtl::TComponent, rtl::TComponentClassInfo)
 public:
  explicit TField(rtl::TComponent* owner);
  ~TField() override;
  // Closes the dataset and leaves its Fields list.
  void BeforeDestruction() override;

  TDataSet* DataSet() const { return dataSet_; }
  // The dataset (old and new) must be inactive; the name must be unique in the new one.
  void SetDataSet(TDataSet* dataSet);
  const std::string& FieldName() const { return fieldName_; }
  void SetFieldName(const std::string& name);
  std::string FullName() const { return fieldName_; }
  const std::string& DisplayLabel() const { return displayLabel_; }
  void SetDisplayLabel(const std::string& label) { displayLabel_ = label; }
  // DisplayLabel, or FieldName when it is empty.
  std::string DisplayName() const;
  // The field's number in the dataset's records (1-based) while bound; -1 for calculated
  // and lookup fields, 0 while unbound.
  int FieldNo() const { return fieldNo_; }
  TFieldKind FieldKind() const { return fieldKind_; }
  void SetFieldKind(TFieldKind kind);  // the dataset must be inactive
  bool Calculated() const { return fieldKind_ == fkCalculated; }
  TFieldType DataType() const { return dataType_; }
  // Sets the data type (and for BLOB fields the BLOB type); used when a field is made
  // from a field definition.
  virtual void SetFieldType(TFieldType value);
  int Size() const { return size_; }
  // The dataset must be inactive; the size must suit the class ("Invalid field size").
  void SetSize(int value);
  // The size of the native value buffer.
  int DataSize() const { return GetDataSize(); }
  // Offset of a calculated field's flag byte in the calculated-fields area while bound.
  int Offset() const { return offset_; }
  bool Required() const { return required_; }
  void SetRequired(bool v) { required_ = v; }
  bool ReadOnly() const { return readOnly_; }
  void SetReadOnly(bool v) { readOnly_ = v; }
  bool Transliterate() const { return transliterate_; }
  void SetTransliterate(bool v) { transliterate_ = v; }
  // Whether values of the class are BLOBs (read and written through BLOB streams).
  virtual bool IsBlob() const { return false; }

  bool IsNull() const { return GetIsNull(); }
  bool CanModify() const { return GetCanModify(); }
  bool IsIndexField() const;

  // The value in the native format (nativeFormat) or in the form DataConvert gives; false
  // when the field has no value. A null buffer only asks whether there is a value.
  bool GetData(void* buffer, bool nativeFormat = true) const;
  // The dataset's view of a text value (TDataSet::GetFieldTextView); -1 without a dataset or
  // while OnValidate runs, where GetData answers.
  int GetTextView(std::string_view& text) const;
  // Writes the value (null clears it) through the dataset.
  void SetData(const void* buffer, bool nativeFormat = true);
  // Runs OnValidate with buffer as the proposed native value (GetData answers it meanwhile).
  void Validate(const void* buffer);
  // Clears the value (the field becomes null).
  virtual void Clear();
  // Frees what the field keeps for the current record (a BLOB field closes its BLOB).
  virtual void FreeBuffers() {}
  // Asks the dataset's controls to focus this field.
  void FocusControl();

  bool AsBoolean() const { return GetAsBoolean(); }
  virtual void SetAsBoolean(bool value);
  int32_t AsInteger() const { return GetAsInteger(); }
  virtual void SetAsInteger(int32_t value);
  double AsFloat() const { return GetAsFloat(); }
  virtual void SetAsFloat(double value);
  rtl::Currency AsCurrency() const { return GetAsCurrency(); }
  virtual void SetAsCurrency(rtl::Currency value);
  rtl::TDateTime AsDateTime() const { return GetAsDateTime(); }
  virtual void SetAsDateTime(rtl::TDateTime value);
  std::string AsString() const { return GetAsString(); }
  virtual void SetAsString(const std::string& value);
  rtl::WideString AsWideString() const { return GetAsWideString(); }
  virtual void SetAsWideString(const rtl::WideString& value);
  rtl::Variant AsVariant() const { return GetAsVariant(); }
  // Null clears the field; any other value goes to SetVarValue.
  virtual void SetAsVariant(const rtl::Variant& value);
  rtl::Variant Value() const { return GetAsVariant(); }
  void SetValue(const rtl::Variant& value) { SetAsVariant(value); }
  // The value while the dataset is in the old-value or new-value state.
  rtl::Variant OldValue() const;
  rtl::Variant NewValue() const;

  // The text for editing (Text) and for showing (DisplayText): OnGetText when assigned,
  // else GetText. SetText: OnSetText when assigned, else SetAsString.
  std::string Text() const;
  std::string DisplayText() const;
  void SetText(const std::string& value);

  TFieldNotifyEvent OnChange;
  TFieldNotifyEvent OnValidate;
  TFieldGetTextEvent OnGetText;
  TFieldSetTextEvent OnSetText;

  // Runs OnChange (the dataset calls it after a value was written).
  virtual void Change();

 protected:
  friend class TDataSet;
  friend class TFields;

  virtual int GetDataSize() const { return 0; }
  virtual bool GetIsNull() const;
  virtual bool GetCanModify() const;
  // Refuses sizes the class cannot hold; the base allows 0 only (any size for BLOBs).
  virtual void CheckTypeSize(int value) const;
  // Told when the dataset binds (opens) or unbinds the field.
  virtual void Bind(bool /*binding*/) {}
  void SetDataType(TFieldType value) { dataType_ = value; }

  // The conversions; the base raises "Cannot access field '%s' as type %s".
  virtual bool GetAsBoolean() const;
  virtual int32_t GetAsInteger() const;
  virtual double GetAsFloat() const;
  virtual rtl::Currency GetAsCurrency() const;
  virtual rtl::TDateTime GetAsDateTime() const;
  virtual std::string GetAsString() const;
  virtual rtl::WideString GetAsWideString() const;
  virtual rtl::Variant GetAsVariant() const;
  virtual void SetVarValue(const rtl::Variant& value);
  virtual void GetText(std::string& text, bool displayText) const;

  [[noreturn]] void AccessError(const char* typeName) const;
  void CheckInactive() const;
  // GetData without a dataset (raises) or while OnValidate runs (the proposed value).
  [[gnu::noinline]] bool GetDataAside(void* buffer, bool nativeFormat) const;
  // Raises the range error text with the value and the bounds.
  [[noreturn]] void RangeError(long double value, long double min, long double max) const;

 private:
  TDataSet* dataSet_ = nullptr;  // not owned; the field is on its Fields list
  std::string fieldName_;
  std::string displayLabel_;
  TFieldKind fieldKind_ = fkData;
  TFieldType dataType_ = ftUnknown;
  int fieldNo_ = 0;
  int offset_ = 0;
  int size_ = 0;
  bool required_ = false;
  bool readOnly_ = false;
  bool transliterate_ = false;
  // While OnValidate runs: the proposed native value.
  const void* valueBuffer_ = nullptr;
  bool validating_ = false;
};

// ---- Text fields ------------------------------------------------------------------------

class TStringField : public TField {
  RTL_CLASS_META(TStringField, TField, rtl::TComponentClassInfo)
 public:
  explicit TStringField(rtl::TComponent* owner);
  bool FixedChar() const { return fixedChar_; }
  void SetFixedChar(bool v) { fixedChar_ = v; }
  // The text without conversion; false when the field has no value.
  bool GetValue(std::string& value) const;
  // Keeps the first Size characters.
  void SetAsString(const std::string& value) override;
  // "T" or "F".
  void SetAsBoolean(bool value) override;
  void SetAsInteger(int32_t value) override;
  void SetAsFloat(double value) override;
  void SetAsDateTime(rtl::TDateTime value) override;

 protected:
  int GetDataSize() const override { return Size() + 1; }
  void CheckTypeSize(int value) const override;
  // True for a text starting with T, t, Y or y.
  bool GetAsBoolean() const override;
  int32_t GetAsInteger() const override;
  double GetAsFloat() const override;
  rtl::TDateTime GetAsDateTime() const override;
  std::string GetAsString() const override;
  rtl::Variant GetAsVariant() const override;
  void SetVarValue(const rtl::Variant& value) override;

 private:
  bool fixedChar_ = false;
};

// UTF-16 text; AsString converts with the process ANSI code page.
class TWideStringField : public TStringField {
  RTL_CLASS_META(TWideStringField, TStringField, rtl::TComponentClassInfo)
 public:
  explicit TWideStringField(rtl::TComponent* owner);
  bool GetValue(rtl::WideString& value) const;
  void SetAsString(const std::string& value) override;
  // Keeps the first Size code units.
  void SetAsWideString(const rtl::WideString& value) override;

 protected:
  int GetDataSize() const override { return (Size() + 1) * 2; }
  std::string GetAsString() const override;
  rtl::WideString GetAsWideString() const override;
  rtl::Variant GetAsVariant() const override;
  void SetVarValue(const rtl::Variant& value) override;
};

// The 38-character text form of a GUID.
class TGuidField : public TStringField {
  RTL_CLASS_META(TGuidField, TStringField, rtl::TComponentClassInfo)
 public:
  static constexpr int kGuidSize = 38;
  explicit TGuidField(rtl::TComponent* owner);

 protected:
  void CheckTypeSize(int value) const override;
};

// ---- Numbers ----------------------------------------------------------------------------

class TNumericField : public TField {
  RTL_CLASS_META(TNumericField, TField, rtl::TComponentClassInfo)
 public:
  explicit TNumericField(rtl::TComponent* owner) : TField(owner) {}
};

// 32-bit integers; TSmallintField and TWordField keep 16 bits. Writing a value outside
// MinValue..MaxValue (when either is set) or outside the type's range raises the range
// error.
class TIntegerField : public TNumericField {
  RTL_CLASS_META(TIntegerField, TNumericField, rtl::TComponentClassInfo)
 public:
  explicit TIntegerField(rtl::TComponent* owner);
  int32_t MinValue() const { return minValue_; }
  void SetMinValue(int32_t v) { minValue_ = v; }
  int32_t MaxValue() const { return maxValue_; }
  void SetMaxValue(int32_t v) { maxValue_ = v; }
  bool GetValue(int32_t& value) const;
  void SetAsInteger(int32_t value) override;
  void SetAsFloat(double value) override;  // rounded half to even
  void SetAsString(const std::string& value) override;

 protected:
  int GetDataSize() const override { return 4; }
  int32_t GetAsInteger() const override;
  double GetAsFloat() const override;
  std::string GetAsString() const override;
  rtl::Variant GetAsVariant() const override;
  void SetVarValue(const rtl::Variant& value) override;
  void SetRange(int32_t min, int32_t max) {
    minRange_ = min;
    maxRange_ = max;
  }

 private:
  int32_t minRange_;
  int32_t maxRange_;
  int32_t minValue_ = 0;
  int32_t maxValue_ = 0;
};

class TSmallintField : public TIntegerField {
  RTL_CLASS_META(TSmallintField, TIntegerField, rtl::TComponentClassInfo)
 public:
  explicit TSmallintField(rtl::TComponent* owner);

 protected:
  int GetDataSize() const override { return 2; }
};

class TWordField : public TIntegerField {
  RTL_CLASS_META(TWordField, TIntegerField, rtl::TComponentClassInfo)
 public:
  explicit TWordField(rtl::TComponent* owner);

 protected:
  int GetDataSize() const override { return 2; }
};

class TAutoIncField : public TIntegerField {
  RTL_CLASS_META(TAutoIncField, TIntegerField, rtl::TComponentClassInfo)
 public:
  explicit TAutoIncField(rtl::TComponent* owner);
};

// 64-bit integers; AsInteger keeps the low 32 bits.
class TLargeintField : public TNumericField {
  RTL_CLASS_META(TLargeintField, TNumericField, rtl::TComponentClassInfo)
 public:
  explicit TLargeintField(rtl::TComponent* owner);
  int64_t MinValue() const { return minValue_; }
  void SetMinValue(int64_t v) { minValue_ = v; }
  int64_t MaxValue() const { return maxValue_; }
  void SetMaxValue(int64_t v) { maxValue_ = v; }
  bool GetValue(int64_t& value) const;
  int64_t AsLargeInt() const;
  void SetAsLargeInt(int64_t value);
  void SetAsInteger(int32_t value) override;
  void SetAsFloat(double value) override;
  void SetAsString(const std::string& value) override;

 protected:
  int GetDataSize() const override { return 8; }
  int32_t GetAsInteger() const override;
  double GetAsFloat() const override;
  std::string GetAsString() const override;
  rtl::Variant GetAsVariant() const override;
  void SetVarValue(const rtl::Variant& value) override;

 private:
  int64_t minValue_ = 0;
  int64_t maxValue_ = 0;
};

// Doubles. Writing outside MinValue..MaxValue (when either is set) raises the range error.
class TFloatField : public TNumericField {
  RTL_CLASS_META(TFloatField, TNumericField, rtl::TComponentClassInfo)
 public:
  explicit TFloatField(rtl::TComponent* owner);
  bool Currency() const { return currency_; }
  void SetCurrency(bool v) { currency_ = v; }
  double MinValue() const { return minValue_; }
  void SetMinValue(double v);
  double MaxValue() const { return maxValue_; }
  void SetMaxValue(double v);
  int Precision() const { return precision_; }
  void SetPrecision(int v) { precision_ = v < 2 ? 2 : (v > 15 ? 15 : v); }
  void SetAsFloat(double value) override;
  void SetAsInteger(int32_t value) override;
  void SetAsCurrency(rtl::Currency value) override;
  void SetAsString(const std::string& value) override;

 protected:
  int GetDataSize() const override { return 8; }
  double GetAsFloat() const override;
  int32_t GetAsInteger() const override;  // rounded half to even
  rtl::Currency GetAsCurrency() const override;
  std::string GetAsString() const override;
  rtl::Variant GetAsVariant() const override;
  void SetVarValue(const rtl::Variant& value) override;

 private:
  bool currency_ = false;
  bool checkRange_ = false;
  double minValue_ = 0;
  double maxValue_ = 0;
  int precision_ = 15;
};

class TCurrencyField : public TFloatField {
  RTL_CLASS_META(TCurrencyField, TFloatField, rtl::TComponentClassInfo)
 public:
  explicit TCurrencyField(rtl::TComponent* owner);
};

// Decimals held as a TBcd in the record and shown as a Currency; Size is the number of
// decimals (0 to 4), Precision the number of digits.
class TBCDField : public TNumericField {
  RTL_CLASS_META(TBCDField, TNumericField, rtl::TComponentClassInfo)
 public:
  explicit TBCDField(rtl::TComponent* owner);
  int Precision() const { return precision_; }
  void SetPrecision(int v) { precision_ = v; }
  bool Currency() const { return currency_; }
  void SetCurrency(bool v) { currency_ = v; }
  rtl::Currency MinValue() const { return minValue_; }
  void SetMinValue(rtl::Currency v);
  rtl::Currency MaxValue() const { return maxValue_; }
  void SetMaxValue(rtl::Currency v);
  bool GetValue(rtl::Currency& value) const;
  void SetAsCurrency(rtl::Currency value) override;
  void SetAsFloat(double value) override;
  void SetAsInteger(int32_t value) override;
  void SetAsString(const std::string& value) override;

 protected:
  int GetDataSize() const override;
  void CheckTypeSize(int value) const override;
  rtl::Currency GetAsCurrency() const override;
  double GetAsFloat() const override;
  int32_t GetAsInteger() const override;
  std::string GetAsString() const override;
  rtl::Variant GetAsVariant() const override;
  void SetVarValue(const rtl::Variant& value) override;

 private:
  int precision_ = 0;
  bool currency_ = false;
  bool checkRange_ = false;
  rtl::Currency minValue_;
  rtl::Currency maxValue_;
};

class TBooleanField : public TField {
  RTL_CLASS_META(TBooleanField, TField, rtl::TComponentClassInfo)
 public:
  explicit TBooleanField(rtl::TComponent* owner);
  // "True;False": the texts of True and of False.
  const std::string& DisplayValues() const { return displayValues_; }
  void SetDisplayValues(const std::string& value);
  void SetAsBoolean(bool value) override;
  // Empty text: False when the False text is empty, else True when the True text is
  // empty, else null. Otherwise a leading part of either text (letter case ignored).
  void SetAsString(const std::string& value) override;

 protected:
  int GetDataSize() const override { return 2; }
  bool GetAsBoolean() const override;
  std::string GetAsString() const override;
  rtl::Variant GetAsVariant() const override;
  void SetVarValue(const rtl::Variant& value) override;

 private:
  std::string displayValues_;
  std::string textTrue_;
  std::string textFalse_;
};

// ---- Dates and times --------------------------------------------------------------------

class TDateTimeField : public TField {
  RTL_CLASS_META(TDateTimeField, TField, rtl::TComponentClassInfo)
 public:
  explicit TDateTimeField(rtl::TComponent* owner);
  bool GetValue(rtl::TDateTime& value) const;
  void SetAsDateTime(rtl::TDateTime value) override;
  void SetAsFloat(double value) override;
  // Empty text clears the field; otherwise the text is read as a date, a time or a date and
  // time by the data type.
  void SetAsString(const std::string& value) override;

 protected:
  int GetDataSize() const override { return 8; }
  rtl::TDateTime GetAsDateTime() const override;
  double GetAsFloat() const override;
  std::string GetAsString() const override;
  rtl::Variant GetAsVariant() const override;
  void SetVarValue(const rtl::Variant& value) override;
};

class TDateField : public TDateTimeField {
  RTL_CLASS_META(TDateField, TDateTimeField, rtl::TComponentClassInfo)
 public:
  explicit TDateField(rtl::TComponent* owner);

 protected:
  int GetDataSize() const override { return 4; }
};

class TTimeField : public TDateTimeField {
  RTL_CLASS_META(TTimeField, TDateTimeField, rtl::TComponentClassInfo)
 public:
  explicit TTimeField(rtl::TComponent* owner);

 protected:
  int GetDataSize() const override { return 4; }
};

// ---- Bytes, BLOBs and variants ----------------------------------------------------------

class TBinaryField : public TField {
  RTL_CLASS_META(TBinaryField, TField, rtl::TComponentClassInfo)
 public:
  explicit TBinaryField(rtl::TComponent* owner);
  // The bytes, zero-filled up to the size.
  void SetAsString(const std::string& value) override;

 protected:
  void CheckTypeSize(int value) const override;
  std::string GetAsString() const override;
  // A byte array with low bound 0.
  rtl::Variant GetAsVariant() const override;
  // A byte array of at most the size, or text.
  void SetVarValue(const rtl::Variant& value) override;
};

class TBytesField : public TBinaryField {
  RTL_CLASS_META(TBytesField, TBinaryField, rtl::TComponentClassInfo)
 public:
  explicit TBytesField(rtl::TComponent* owner);

 protected:
  int GetDataSize() const override { return Size(); }
};

// BLOB values, read and written through the dataset's BLOB streams.
class TBlobField : public TField {
  RTL_CLASS_META(TBlobField, TField, rtl::TComponentClassInfo)
 public:
  explicit TBlobField(rtl::TComponent* owner);
  bool IsBlob() const override { return true; }
  TFieldType BlobType() const { return DataType(); }
  void SetBlobType(TFieldType value) { SetFieldType(value); }
  void SetFieldType(TFieldType value) override;
  // Whether the BLOB of the current record was written (the dataset closes it on cancel).
  bool Modified() const { return modified_; }
  void SetModified(bool v) { modified_ = v; }
  // A modified BLOB is closed through the dataset (CloseBlob).
  void FreeBuffers() override;
  void Clear() override;
  void SetAsString(const std::string& value) override;
  // The BLOB's length in bytes (0 without a stream).
  int64_t BlobSize() const;
  // Replaces the BLOB with the whole of the stream (read from its start).
  void LoadFromStream(rtl::TStream& stream);
  // Writes the BLOB to the stream at its position.
  void SaveToStream(rtl::TStream& stream) const;

 protected:
  std::string GetAsString() const override;
  // Null, or the bytes (a byte array).
  rtl::Variant GetAsVariant() const override;
  // A byte array or text.
  void SetVarValue(const rtl::Variant& value) override;

 private:
  bool modified_ = false;
};

class TMemoField : public TBlobField {
  RTL_CLASS_META(TMemoField, TBlobField, rtl::TComponentClassInfo)
 public:
  explicit TMemoField(rtl::TComponent* owner);

 protected:
  // Null, or the text.
  rtl::Variant GetAsVariant() const override;
};

class TGraphicField : public TBlobField {
  RTL_CLASS_META(TGraphicField, TBlobField, rtl::TComponentClassInfo)
 public:
  explicit TGraphicField(rtl::TComponent* owner);
};

class TVariantField : public TField {
  RTL_CLASS_META(TVariantField, TField, rtl::TComponentClassInfo)
 public:
  explicit TVariantField(rtl::TComponent* owner);
  void SetAsString(const std::string& value) override;

 protected:
  int GetDataSize() const override { return static_cast<int>(sizeof(rtl::Variant)); }
  void CheckTypeSize(int /*value*/) const override {}
  bool GetAsBoolean() const override;
  int32_t GetAsInteger() const override;
  double GetAsFloat() const override;
  rtl::TDateTime GetAsDateTime() const override;
  std::string GetAsString() const override;
  rtl::Variant GetAsVariant() const override;
  void SetVarValue(const rtl::Variant& value) override;
};

// The field class the framework makes for a data type by default; null when it has none.
TFieldClass DefaultFieldClass(TFieldType type);

// ---- The field list ---------------------------------------------------------------------

// The fields of a dataset, in order. The list does not own its fields but Clear (and the
// list's destruction) frees them.
class TFields : public rtl::TObject {
  RTL_CLASS(TFields, rtl::TObject)
 public:
  explicit TFields(TDataSet* dataSet) : dataSet_(dataSet) {}
  ~TFields() override;
  TFields(const TFields&) = delete;
  TFields& operator=(const TFields&) = delete;

  TDataSet* DataSet() const { return dataSet_; }
  int Count() const { return static_cast<int>(list_.size()); }
  // EListError "List index out of bounds (%d)" outside 0..Count-1.
  TField* Fields(int index) const;
  TField* operator[](int index) const { return Fields(index); }
  int IndexOf(const TField* field) const;
  // By name, letter case ignored as the locale's comparison does; null when none.
  TField* FindField(std::string_view fieldName) const;
  // As FindField; "Field '%s' not found" (with the dataset's name) when none.
  TField* FieldByName(std::string_view fieldName) const;
  // The field of that record field number, or null.
  TField* FieldByNumber(int fieldNo) const;
  // "Field name missing" for an empty name, "Duplicate field name '%s'" for a name on the list.
  void CheckFieldName(std::string_view fieldName) const;

  void Add(TField* field);
  void Remove(TField* field);
  // Frees every field on the list.
  void Clear();

 private:
  void Changed();

  TDataSet* dataSet_;
  std::vector<TField*> list_;
};

}  // namespace vcl
