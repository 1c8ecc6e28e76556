// SQL filters: an SQL condition evaluated for each record by the filter statement that the
// SQL engine installs at start-up (gkrSqlFilterStatementClass). Without it SQL filters fail
// with 12289.
//
// The stream form after the class name: version byte 2, signed 32-bit character count, the
// characters as UTF-16LE. Version 1 (read only) holds single-byte characters of the system
// code page.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>

#include "engine/dictionary/krsdFilterEngineBase.h"
#include "platform/rtl/Variants.h"
#include "platform/vendor/krllObjects.h"

namespace kr {

KR_DECLARE_EXCEPTION(EkrSqlFilterDescriptorException, EkrBaseFilterDescriptorException);
KR_DECLARE_EXCEPTION(EkrSqlFilterEngineException, EkrBaseFilterEngineException);

// ---- The statement base ------------------------------------------------------------------

class TkrBaseSqlFilterStatement;

// Metaclass of the filter statements: the virtual constructor (FieldsSource, Expression).
struct TkrSqlFilterStatementClassInfo : rtl::TClassInfo {
  TkrBaseSqlFilterStatement* (*create)(IkrFieldsSource* fieldsSource,
                                       const std::u16string& expression) = nullptr;

  template <class Cls>
  TkrSqlFilterStatementClassInfo(const char* n, const rtl::TClassInfo* p, Cls*)
      : rtl::TClassInfo(n, p) {
    if constexpr (!std::is_abstract_v<Cls>)
      create = [](IkrFieldsSource* s, const std::u16string& e) -> TkrBaseSqlFilterStatement* {
        return rtl::Create<Cls>(s, e);
      };
  }
};
using TkrSqlFilterStatementClass = const TkrSqlFilterStatementClassInfo*;

// The base of the SQL engine's filter statement: it parses the condition in its
// constructor, resolves columns with ResolveField and reads them with GetFieldValue.
class TkrBaseSqlFilterStatement : public TkrObject {
 public:
  using MetaClass = TkrSqlFilterStatementClassInfo;
  RTL_CLASS_META(TkrBaseSqlFilterStatement, TkrObject, MetaClass)
 public:
  TkrBaseSqlFilterStatement(IkrFieldsSource* fieldsSource, const std::u16string& expression);

  IkrFieldsSource* FieldsSource() const { return fieldsSource_.Get(); }
  // The record being evaluated; null outside an evaluation.
  const void* Buffer() const { return buffer_; }

  // True when the current record satisfies the condition.
  virtual bool Evaluate() = 0;

  // The field number of a column name (negative when absent). A BLOB field answers -1
  // unless the source is a cursor. Otherwise the field's type, units, decimals and locale.
  int32_t ResolveField(std::string_view name, uint8_t& fieldType, int32_t& units, int32_t& decimals,
                       TkrLocaleDescriptor*& locale) const;
  // Null without a current record, else the field's value in it.
  void GetFieldValue(int32_t fieldNo, rtl::Variant& value) const;
  // Evaluates the record; any exception counts as False. One evaluation at a time: a key
  // engine's filter serves every cursor of its index, on their threads, and an evaluation
  // keeps its state in the statement.
  bool Matches(const void* record);

 private:
  TkrIntf<IkrFieldsSource> fieldsSource_;
  std::mutex evaluating_;
  const void* buffer_ = nullptr;
};

// Null until the SQL engine installs its statement class.
extern std::atomic<TkrSqlFilterStatementClass> gkrSqlFilterStatementClass;

// ---- Descriptors and engines -------------------------------------------------------------

class TkrBaseSqlFilterDescriptor : public TkrBaseFilterDescriptor {
  KR_REGISTERABLE_CLASS(TkrBaseSqlFilterDescriptor, TkrBaseFilterDescriptor)
 public:
  explicit TkrBaseSqlFilterDescriptor(std::u16string_view expression) : expression_(expression) {}
  // Reads the body after the class name: a version other than 1 and 2, or a stream that
  // ends early, raises EkrSqlFilterDescriptorException 15498.
  explicit TkrBaseSqlFilterDescriptor(rtl::TStream& stream);

  const std::u16string& Expression() const { return expression_; }

  // Version 2; a condition of more than 2^31 - 1 characters answers 9986.
  int32_t WriteToStream(rtl::TStream& stream) const override;

 private:
  std::u16string expression_;
};

class TkrSqlFilterDescriptor : public TkrBaseSqlFilterDescriptor {
  KR_REGISTERABLE_CLASS(TkrSqlFilterDescriptor, TkrBaseSqlFilterDescriptor)
 public:
  using TkrBaseSqlFilterDescriptor::TkrBaseSqlFilterDescriptor;
};

class TkrBaseSqlFilterEngine : public TkrBaseFilterEngine {
  KR_REGISTERABLE_CLASS(TkrBaseSqlFilterEngine, TkrBaseFilterEngine)
 public:
  using TkrBaseFilterEngine::TkrBaseFilterEngine;
};

class TkrSqlFilterEngine : public TkrBaseSqlFilterEngine {
  KR_REGISTERABLE_CLASS(TkrSqlFilterEngine, TkrBaseSqlFilterEngine)
 public:
  // EkrSqlFilterEngineException 12289 without an installed statement class; otherwise the
  // statement compiles the condition (and raises its own errors).
  TkrSqlFilterEngine(const TkrBaseFilterDescriptor* descriptor, IkrFieldsSource* fieldsSource);
  ~TkrSqlFilterEngine() override;

  const std::u16string& Expression() const { return expression_; }
  TkrBaseSqlFilterStatement* Statement() const { return statement_.get(); }

  TkrBaseFilterDescriptor* CreateDescriptor() const override;
  // True when inactive or for a null record; else the statement's answer.
  bool MatchRecord(const void* record) override;

 private:
  std::u16string expression_;
  rtl::Owned<TkrBaseSqlFilterStatement> statement_;
};

// Unit start-up: registers the descriptor and the engine; finalisation removes them.
void krsdFilterEngineSql_Initialize();
void krsdFilterEngineSql_Finalize();

}  // namespace kr
