// The special forms CAST, POSITION, SUBSTRING, TRIM, CHAR_LENGTH, OCTET_LENGTH, EXTRACT and
// SYSTEM_ROW#. Each owns its operand expressions, types itself once (the cached type is
// forgotten by Unbind) and, when every operand present is constant, evaluates itself once.
// The value work is in krsqlSpecialValues.h.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "engine/sql/expressions/krsqlCompareFlags.h"
#include "engine/sql/expressions/krsqlExprNodes.h"
#include "engine/sql/expressions/krsqlSpecialValues.h"

namespace kr {

class TkrLocaleDescriptor;

// The common part of the forms: up to three operand slots (absent ones are null), the cached
// type and the constant cache.
class TkrSqlOperandFunc : public TkrSqlSimpleFunc {
  KR_SQL_NODE_CLASS(TkrSqlOperandFunc, TkrSqlSimpleFunc)
 public:
  using TkrSqlSimpleFunc::TkrSqlSimpleFunc;

  TkrSqlSimpleExpression* Operand(int i) const { return operands_[static_cast<size_t>(i)].get(); }
  void SetOperand(int i, rtl::Owned<TkrSqlSimpleExpression> e) {
    operands_[static_cast<size_t>(i)] = std::move(e);
  }
  rtl::Owned<TkrSqlSimpleExpression> TakeOperand(int i) {
    return std::move(operands_[static_cast<size_t>(i)]);
  }

  TkrFieldType GetDataType(TkrSqlContext& context) override;
  void Assign(const TkrSqlNode& source) override;
  void PrepareConstant(TkrSqlContext& context) override;
  // TRIM and the lengths ask their operands; the other forms are not aggregated.
  bool IsAggregated(bool strict) override;
  bool ReferencesTable(const std::string& name) override;
  bool ReferencesColumn(const std::string& table, const std::string& field) override;
  bool UsesVariables(TkrSqlContext& context) override;
  bool Simplify() override;
  void Evaluate(TkrSqlContext& context, rtl::Variant& value) override;
  bool IsDeterministic(TkrSqlContext& context, bool columnsDeterministic) override;
  void Unbind() override;

 protected:
  // The type of the form, after the operands' checks.
  virtual TkrFieldType ComputeDataType(TkrSqlContext& context) = 0;
  // The value for the current record, without the constant cache.
  virtual void Compute(TkrSqlContext& context, rtl::Variant& value) = 0;
  // The settings beyond the operands.
  virtual void AssignSettings(const TkrSqlOperandFunc& source) = 0;
  virtual bool SettingsEqual(const TkrSqlOperandFunc& other) const = 0;
  virtual bool AggregatesOperands() const { return false; }
  // The operand's value; false when it is Null (the form's value is then Null, or 0 for
  // POSITION).
  bool ValueOf(int i, TkrSqlContext& context, rtl::Variant& value);
  // The type of operand I checked against target.
  TkrFieldType CheckedType(int i, TkrSqlContext& context, TkrFieldType target);
  // Reads an operand of the stream (absent allowed when optional).
  void ReadOperand(int i, TkrSqlPSMReader& reader, bool optional);
  // Raises the type mismatch unless accepted.
  static void CheckTarget(bool accepted);

  bool DoEquals(const TkrSqlNode& other) const override;
  void DoForEachNode(TkrSqlNodeCallback callback, void* userData, void* data,
                     bool includeSubqueries) override;

  std::array<rtl::Owned<TkrSqlSimpleExpression>, 3> operands_;
  rtl::Variant constantValue_;
  TkrFieldType dataType_ = krtBoolean;
  bool typeKnown_ = false;
};

// CAST(value AS type), or CAST(NULL AS type) without an argument.
class TkrSqlsfCast : public TkrSqlOperandFunc {
  KR_SQL_NODE_CLASS(TkrSqlsfCast, TkrSqlOperandFunc)
 public:
  using TkrSqlOperandFunc::TkrSqlOperandFunc;
  ~TkrSqlsfCast() override;

  TkrSqlSimpleExpression* Argument() const { return Operand(0); }
  TkrFieldType TargetType() const { return target_.Type; }
  int32_t Units() const { return target_.Units; }
  int32_t Decimals() const { return target_.Decimals; }
  void SetTarget(TkrFieldType type, int32_t units, int32_t decimals);
  // The names as written (tokens until first read) and the numbers of the type clause.
  std::string CodePageName() const { return codePageName_.Get(); }
  std::string LocaleName() const { return localeName_.Get(); }
  void SetCodePageNameToken(const TToken* t) { codePageName_.SetToken(t); }
  void SetLocaleNameToken(const TToken* t) { localeName_.SetToken(t); }
  void SetCodePage(int32_t v) { codePage_ = v; }
  void SetLocaleId(int32_t v) { localeId_ = v; }
  TkrSqlCompareFlags* CompareFlags() const {
    return static_cast<TkrSqlCompareFlags*>(flags_.get());
  }
  void SetCompareFlags(TkrSqlNodePtr flags);
  // The token whose position the messages name.
  void SetToken(const TToken* t) { token_ = t; }

  int32_t GetDecimals(TkrSqlContext&) override { return target_.Decimals; }
  int32_t GetUnits(TkrSqlContext&) override { return target_.Units; }
  void LoadFromPSM(TkrSqlPSMReader& reader) override;
  void SaveToPSM(TkrSqlPSMWriter& writer) const override;
  std::string GetColumnName(bool) const override { return "CAST"; }
  void CheckTypeCompatibility(TkrSqlContext& context, TkrFieldType dataType) override;
  TkrLocaleDescriptor* GetLocale(TkrSqlContext& context) override;

 protected:
  TkrFieldType ComputeDataType(TkrSqlContext& context) override;
  void Compute(TkrSqlContext& context, rtl::Variant& value) override;
  void AssignSettings(const TkrSqlOperandFunc& source) override;
  bool SettingsEqual(const TkrSqlOperandFunc& other) const override;
  // " CAST(" argument or "NULL" " AS " type " )", the type in words the grammar reads back.
  std::u16string DoGetSqlText() const override;
  bool AggregatesOperands() const override { return true; }

 private:
  int32_t CodePageNumber() const;
  int32_t LocaleNumber() const;

  TkrSqlCastTarget target_;
  TkrSqlName codePageName_;
  TkrSqlName localeName_;
  int32_t codePage_ = -1;  // -1: not given
  int32_t localeId_ = -1;
  TkrSqlNodePtr flags_;
  const TToken* token_ = nullptr;
  TkrLocaleDescriptor* locale_ = nullptr;  // owned, made on first use
  bool localeKnown_ = false;
};

// The common part of the forms with an octet flag.
class TkrSqlOctetsFunc : public TkrSqlOperandFunc {
  KR_SQL_NODE_CLASS(TkrSqlOctetsFunc, TkrSqlOperandFunc)
 public:
  using TkrSqlOperandFunc::TkrSqlOperandFunc;
  bool UsingOctets() const { return usingOctets_; }
  void SetUsingOctets(bool v) { usingOctets_ = v; }

 protected:
  void AssignSettings(const TkrSqlOperandFunc& source) override;
  bool SettingsEqual(const TkrSqlOperandFunc& other) const override;
  // " USING OCTETS" when set.
  std::u16string OctetsText() const;
  bool usingOctets_ = false;
};

// POSITION(search IN source [USING OCTETS]).
class TkrSqlsfPosition : public TkrSqlOctetsFunc {
  KR_SQL_NODE_CLASS(TkrSqlsfPosition, TkrSqlOctetsFunc)
 public:
  using TkrSqlOctetsFunc::TkrSqlOctetsFunc;
  TkrSqlSimpleExpression* Search() const { return Operand(0); }
  TkrSqlSimpleExpression* Source() const { return Operand(1); }

  void LoadFromPSM(TkrSqlPSMReader& reader) override;
  void SaveToPSM(TkrSqlPSMWriter& writer) const override;
  std::string GetColumnName(bool) const override { return "POSITION"; }
  void CheckTypeCompatibility(TkrSqlContext& context, TkrFieldType dataType) override;

 protected:
  TkrFieldType ComputeDataType(TkrSqlContext& context) override;
  void Compute(TkrSqlContext& context, rtl::Variant& value) override;
  std::u16string DoGetSqlText() const override;

 private:
  rtl::Variant source_;
};

// SUBSTRING(source FROM start [FOR length] [USING OCTETS]).
class TkrSqlsfSubString : public TkrSqlOctetsFunc {
  KR_SQL_NODE_CLASS(TkrSqlsfSubString, TkrSqlOctetsFunc)
 public:
  using TkrSqlOctetsFunc::TkrSqlOctetsFunc;
  TkrSqlSimpleExpression* Source() const { return Operand(0); }
  TkrSqlSimpleExpression* Start() const { return Operand(1); }
  TkrSqlSimpleExpression* Length() const { return Operand(2); }

  int32_t GetUnits(TkrSqlContext& context) override;
  void LoadFromPSM(TkrSqlPSMReader& reader) override;
  void SaveToPSM(TkrSqlPSMWriter& writer) const override;
  std::string GetColumnName(bool) const override { return "SUBSTRING"; }
  void CheckTypeCompatibility(TkrSqlContext& context, TkrFieldType dataType) override;
  TkrLocaleDescriptor* GetLocale(TkrSqlContext& context) override;

 protected:
  TkrFieldType ComputeDataType(TkrSqlContext& context) override;
  void Compute(TkrSqlContext& context, rtl::Variant& value) override;
  std::u16string DoGetSqlText() const override;

 private:
  rtl::Variant number_;
};

// TRIM([kind] [character] [FROM text]). Without FROM, First is the text; with FROM, First is
// the trim character and Second the text. A FROM without a trim character is built as the
// form without FROM, which means the same.
class TkrSqlsfTrim : public TkrSqlOperandFunc {
  KR_SQL_NODE_CLASS(TkrSqlsfTrim, TkrSqlOperandFunc)
 public:
  using TkrSqlOperandFunc::TkrSqlOperandFunc;
  TkrSqlTrimKind Kind() const { return kind_; }
  void SetKind(TkrSqlTrimKind v) { kind_ = v; }
  TkrSqlSimpleExpression* First() const { return Operand(0); }
  TkrSqlSimpleExpression* Second() const { return Operand(1); }

  int32_t GetUnits(TkrSqlContext& context) override;
  void LoadFromPSM(TkrSqlPSMReader& reader) override;
  void SaveToPSM(TkrSqlPSMWriter& writer) const override;
  std::string GetColumnName(bool) const override { return "TRIM"; }
  void CheckTypeCompatibility(TkrSqlContext& context, TkrFieldType dataType) override;
  TkrLocaleDescriptor* GetLocale(TkrSqlContext& context) override;

 protected:
  TkrFieldType ComputeDataType(TkrSqlContext& context) override;
  void Compute(TkrSqlContext& context, rtl::Variant& value) override;
  void AssignSettings(const TkrSqlOperandFunc& source) override;
  bool SettingsEqual(const TkrSqlOperandFunc& other) const override;
  bool AggregatesOperands() const override { return true; }
  std::u16string DoGetSqlText() const override;

 private:
  TkrSqlTrimKind kind_ = tkBoth;
  rtl::Variant character_;
};

// CHAR_LENGTH(text [USING OCTETS]) and CHARACTER_LENGTH.
class TkrSqlsfCharLen : public TkrSqlOctetsFunc {
  KR_SQL_NODE_CLASS(TkrSqlsfCharLen, TkrSqlOctetsFunc)
 public:
  using TkrSqlOctetsFunc::TkrSqlOctetsFunc;
  TkrSqlSimpleExpression* Argument() const { return Operand(0); }

  void LoadFromPSM(TkrSqlPSMReader& reader) override;
  void SaveToPSM(TkrSqlPSMWriter& writer) const override;
  std::string GetColumnName(bool) const override { return "CHARACTER_LENGTH"; }
  void CheckTypeCompatibility(TkrSqlContext& context, TkrFieldType dataType) override;

 protected:
  TkrFieldType ComputeDataType(TkrSqlContext& context) override;
  void Compute(TkrSqlContext& context, rtl::Variant& value) override;
  bool AggregatesOperands() const override { return true; }
  std::u16string DoGetSqlText() const override;
};

// OCTET_LENGTH(text).
class TkrSqlsfOctetLen : public TkrSqlOperandFunc {
  KR_SQL_NODE_CLASS(TkrSqlsfOctetLen, TkrSqlOperandFunc)
 public:
  using TkrSqlOperandFunc::TkrSqlOperandFunc;
  TkrSqlSimpleExpression* Argument() const { return Operand(0); }

  void LoadFromPSM(TkrSqlPSMReader& reader) override;
  void SaveToPSM(TkrSqlPSMWriter& writer) const override;
  std::string GetColumnName(bool) const override { return "OCTET_LENGTH"; }
  void CheckTypeCompatibility(TkrSqlContext& context, TkrFieldType dataType) override;

 protected:
  TkrFieldType ComputeDataType(TkrSqlContext& context) override;
  void Compute(TkrSqlContext& context, rtl::Variant& value) override;
  void AssignSettings(const TkrSqlOperandFunc&) override {}
  bool SettingsEqual(const TkrSqlOperandFunc&) const override { return true; }
  bool AggregatesOperands() const override { return true; }
  std::u16string DoGetSqlText() const override;
};

// EXTRACT(field FROM value).
class TkrSqlsfExtract : public TkrSqlOperandFunc {
  KR_SQL_NODE_CLASS(TkrSqlsfExtract, TkrSqlOperandFunc)
 public:
  using TkrSqlOperandFunc::TkrSqlOperandFunc;
  uint8_t Field() const { return field_; }
  void SetField(uint8_t v) { field_ = v; }
  TkrSqlSimpleExpression* Argument() const { return Operand(0); }

  void LoadFromPSM(TkrSqlPSMReader& reader) override;
  void SaveToPSM(TkrSqlPSMWriter& writer) const override;
  std::string GetColumnName(bool) const override { return "EXTRACT"; }
  void CheckTypeCompatibility(TkrSqlContext& context, TkrFieldType dataType) override;

 protected:
  // REAL for SECOND (and an unspecified field, which reads as SECOND), else INT.
  TkrFieldType ComputeDataType(TkrSqlContext& context) override;
  void Compute(TkrSqlContext& context, rtl::Variant& value) override;
  void AssignSettings(const TkrSqlOperandFunc& source) override;
  bool SettingsEqual(const TkrSqlOperandFunc& other) const override;
  std::u16string DoGetSqlText() const override;

 private:
  uint8_t field_ = 0;
};

// SYSTEM_ROW#: Null here; a SELECT that selects it numbers its rows itself.
class TkrSqlsfSystemRow : public TkrSqlOperandFunc {
  KR_SQL_NODE_CLASS(TkrSqlsfSystemRow, TkrSqlOperandFunc)
 public:
  using TkrSqlOperandFunc::TkrSqlOperandFunc;

  void PrepareConstant(TkrSqlContext& context) override;
  std::string GetColumnName(bool) const override { return "SYSTEM_ROW#"; }
  void CheckTypeCompatibility(TkrSqlContext& context, TkrFieldType dataType) override;
  bool IsDeterministic(TkrSqlContext&, bool) override { return false; }

 protected:
  TkrFieldType ComputeDataType(TkrSqlContext&) override { return krtWord32; }
  void Compute(TkrSqlContext&, rtl::Variant& value) override { value = rtl::Null(); }
  void AssignSettings(const TkrSqlOperandFunc&) override {}
  bool SettingsEqual(const TkrSqlOperandFunc&) const override { return true; }
  std::u16string DoGetSqlText() const override { return u" SYSTEM_ROW#"; }
};

// The unit's start: registers the special forms with the stream.
void krsqlSpecialForms_Initialize();
void krsqlSpecialForms_Finalize();

}  // namespace kr
