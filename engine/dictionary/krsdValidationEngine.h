// Validation engines: the checks a record must pass, built from the validation descriptors
// of a record layout (per field: required, minimum and maximum, no change, SQL checks; per
// record: SQL check constraints) for one place of application (the server cursor or the
// client dataset). A failing check raises its engine's exception with its code and a
// message naming the validation and the field.
//
// SQL checks are evaluated by the check statement the SQL engine installs at start-up
// (gkrSqlCheckStatementClass); without it they fail with 12289 when they are checked.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "engine/dictionary/krsdCompKeyFieldEngine.h"
#include "engine/dictionary/krsdFieldsDescriptor.h"
#include "engine/dictionary/krsdValidationDescriptor.h"
#include "engine/foundation/krllRegisterable.h"
#include "platform/rtl/Types.h"
#include "platform/rtl/Variants.h"
#include "platform/vendor/krllObjects.h"

namespace kr {

class TkrAbstractCursor;
class TkrBaseValidationsEngine;
class TkrBaseValidationEngine;

KR_DECLARE_EXCEPTION(EkrBaseValidationsEngineException, EkrBaseException);
KR_DECLARE_EXCEPTION(EkrFieldsValidationsEngineException, EkrBaseValidationsEngineException);
KR_DECLARE_EXCEPTION(EkrFieldValidationsEngineException, EkrBaseValidationsEngineException);
KR_DECLARE_EXCEPTION(EkrBaseValidationEngineException, EkrBaseException);
KR_DECLARE_EXCEPTION(EkrBaseFieldValidationEngineException, EkrBaseValidationEngineException);
KR_DECLARE_EXCEPTION(EkrNotNullValidationEngineException, EkrBaseFieldValidationEngineException);
KR_DECLARE_EXCEPTION(EkrMinMaxValidationEngineException, EkrBaseFieldValidationEngineException);
KR_DECLARE_EXCEPTION(EkrNoChangeValidationEngineException, EkrBaseFieldValidationEngineException);
KR_DECLARE_EXCEPTION(EkrBaseFieldsValidationEngineException, EkrBaseFieldValidationEngineException);
KR_DECLARE_EXCEPTION(EkrSqlCheckValidationEngineException, EkrBaseFieldsValidationEngineException);

// Column numbers of the check statement: the checked field's new and old value, and the
// mark of a column of the old record.
constexpr int32_t krCheckColumnNew = 65535;
constexpr int32_t krCheckColumnOld = 131071;
constexpr int32_t krCheckColumnOldRecord = 65536;

// ---- The check statement base ----------------------------------------------------------

class TkrBaseSqlCheckStatement;

// Metaclass of the check statements: the virtual constructor (FieldsDescriptor,
// FieldDescriptor, Cursor, Constraint).
struct TkrSqlCheckStatementClassInfo : rtl::TClassInfo {
  TkrBaseSqlCheckStatement* (*create)(TkrFieldsDescriptor* fields, TkrFieldDescriptor* field,
                                      TkrAbstractCursor* cursor,
                                      const std::u16string& constraint) = nullptr;

  template <class Cls>
  TkrSqlCheckStatementClassInfo(const char* n, const rtl::TClassInfo* p, Cls*)
      : rtl::TClassInfo(n, p) {
    if constexpr (!std::is_abstract_v<Cls>)
      create = [](TkrFieldsDescriptor* fields, TkrFieldDescriptor* field, TkrAbstractCursor* cursor,
                  const std::u16string& constraint) -> TkrBaseSqlCheckStatement* {
        return rtl::Create<Cls>(fields, field, cursor, constraint);
      };
  }
};
using TkrSqlCheckStatementClass = const TkrSqlCheckStatementClassInfo*;

// The base of the SQL engine's check statement: it parses the constraint in its
// constructor, resolves columns with ResolveColumn and reads them with GetColumnValue.
class TkrBaseSqlCheckStatement : public TkrObject {
 public:
  using MetaClass = TkrSqlCheckStatementClassInfo;
  RTL_CLASS_META(TkrBaseSqlCheckStatement, TkrObject, MetaClass)
 public:
  // field: the checked field, null for a record-level check.
  TkrBaseSqlCheckStatement(TkrFieldsDescriptor* fields, TkrFieldDescriptor* field,
                           TkrAbstractCursor* cursor, const std::u16string& constraint);

  TkrFieldsDescriptor* FieldsDescriptor() const { return fields_; }
  TkrFieldDescriptor* FieldDescriptor() const { return field_; }
  TkrAbstractCursor* Cursor() const { return cursor_; }
  // Set only during an evaluation.
  const void* OldRecord() const { return oldRecord_; }
  const void* OldValue() const { return oldValue_; }
  const void* NewRecord() const { return newRecord_; }
  const void* NewValue() const { return newValue_; }

  // ---- Virtual operations, in slot order ----
  // False: BLOB columns cannot be named.
  virtual bool SupportsBlobs() const { return false; }
  // A BLOB's value; Null in the base.
  virtual void GetBlobValue(TkrFieldDescriptor* field, bool isOld, rtl::Variant& value,
                            int64_t blobNr);
  // True when the constraint holds for the values under test.
  virtual bool Evaluate() = 0;
  // Whether the constraint reads nothing but the values under test (no query of a table, no
  // stored routine): a batch of records may then be checked before its keys are added.
  virtual bool ReadsRecordOnly() const { return false; }

  // The column of a name (upper-cased): in a field check "NEW" (65535) and "OLD" (131071)
  // are the checked field's values; otherwise a field name, with a leading "OLD$" for the
  // old record (+65536). Negative when there is no such field, -1 for a BLOB column
  // without BLOB support. The type, units, decimals and locale of the column.
  int32_t ResolveColumn(std::string_view name, uint8_t& fieldType, int32_t& units,
                        int32_t& decimals, TkrLocaleDescriptor*& locale) const;
  // The value of a column: Null for a null field or a missing record.
  void GetColumnValue(int32_t column, rtl::Variant& value);
  // Evaluates the four values; any exception counts as False.
  bool Matches(const void* oldValue, const void* oldRecord, const void* newValue,
               const void* newRecord);

 private:
  void ValueOf(TkrFieldDescriptor* field, const void* data, bool isOld, rtl::Variant& value);

  TkrFieldsDescriptor* fields_;
  TkrFieldDescriptor* field_;
  int32_t fieldIndex_ = -1;
  TkrFieldType fieldType_ = krtBoolean;
  int32_t fieldSize_ = 0;
  int32_t fieldUnits_ = 0;
  int32_t fieldDecimals_ = 0;
  uint16_t fieldCodePage_ = 0;
  TkrAbstractCursor* cursor_;
  const void* oldRecord_ = nullptr;
  const void* oldValue_ = nullptr;
  const void* newRecord_ = nullptr;
  const void* newValue_ = nullptr;
};

// Null until the SQL engine installs its statement class.
extern std::atomic<TkrSqlCheckStatementClass> gkrSqlCheckStatementClass;

// ---- One validation --------------------------------------------------------------------

// Metaclass of the validation engines: the virtual constructor (Parent, Descriptor, Cursor).
struct TkrValidationEngineClassInfo : TkrRegisterableEngineClassInfo {
  TkrBaseValidationEngine* (*create)(TkrBaseValidationsEngine* parent,
                                     TkrBaseFieldValidationDescriptor* descriptor,
                                     TkrAbstractCursor* cursor) = nullptr;

  template <class Cls>
  TkrValidationEngineClassInfo(const char* n, const rtl::TClassInfo* p, Cls* c)
      : TkrRegisterableEngineClassInfo(n, p, c) {
    if constexpr (!std::is_abstract_v<Cls>)
      create = [](TkrBaseValidationsEngine* parent, TkrBaseFieldValidationDescriptor* d,
                  TkrAbstractCursor* cursor) -> TkrBaseValidationEngine* {
        return rtl::Create<Cls>(parent, d, cursor);
      };
  }
};
using TkrValidationEngineClass = const TkrValidationEngineClassInfo*;

class TkrBaseValidationEngine : public TkrBaseRegisterableEngine {
 public:
  using MetaClass = TkrValidationEngineClassInfo;
  RTL_CLASS_META(TkrBaseValidationEngine, TkrBaseRegisterableEngine, MetaClass)
 public:
  static TkrEngineRegistry& Registry();

  // descriptor and cursor may be null.
  TkrBaseValidationEngine(TkrBaseValidationsEngine* parent,
                          TkrBaseFieldValidationDescriptor* descriptor, TkrAbstractCursor* cursor);

  TkrBaseValidationsEngine* Parent() const { return parent_; }
  TkrBaseFieldValidationDescriptor* Descriptor() const { return descriptor_; }
  const std::string& Name() const { return name_; }
  TkrAbstractCursor* Cursor() const { return cursor_; }

 protected:
  std::string name_;

 private:
  TkrBaseValidationsEngine* parent_;
  TkrBaseFieldValidationDescriptor* descriptor_;
  TkrAbstractCursor* cursor_;
};

// One check of one field's value.
class TkrBaseFieldValidationEngine : public TkrBaseValidationEngine {
  KR_REGISTERABLE_CLASS(TkrBaseFieldValidationEngine, TkrBaseValidationEngine)
 public:
  TkrBaseFieldValidationEngine(TkrBaseValidationsEngine* parent,
                               TkrBaseFieldValidationDescriptor* descriptor,
                               TkrAbstractCursor* cursor);

  // The parent field's name; empty under the record-level engine.
  const std::string& FieldName() const { return fieldName_; }

  // ---- Virtual operations, in slot order ----
  // The exception class raised.
  virtual TkrExceptionClass ExceptionClass() const;
  // The text after "failed: "; the base: the code's standard text.
  virtual void GetErrorText(std::string& text) const;
  // Raises ExceptionClass with code and the message
  //   Field validation "<Name>" for field "<FieldName>" failed: <GetErrorText>.
  [[noreturn]] virtual void RaiseFailure(int32_t code) const;
  // Checks one field. A value points at the field's native bytes in its record; null for
  // a null field or a missing record. oldRecord is null for an insert.
  virtual void CheckValue(const void* oldValue, const void* oldRecord, const void* newValue,
                          const void* newRecord) = 0;

 private:
  std::string fieldName_;
};

// One check of a whole record.
class TkrBaseFieldsValidationEngine : public TkrBaseFieldValidationEngine {
  KR_REGISTERABLE_CLASS(TkrBaseFieldsValidationEngine, TkrBaseFieldValidationEngine)
 public:
  using TkrBaseFieldValidationEngine::TkrBaseFieldValidationEngine;

  // Without a field name: Fields validation "<Name>" failed: <GetErrorText>.
  [[noreturn]] void RaiseFailure(int32_t code) const override;
  // CheckValue(null, oldRecord, null, newRecord).
  virtual void CheckRecord(const void* oldRecord, const void* newRecord);
};

// A required field must not be null (9732). Named "$required".
class TkrNotNullValidationEngine : public TkrBaseFieldValidationEngine {
  KR_REGISTERABLE_CLASS(TkrNotNullValidationEngine, TkrBaseFieldValidationEngine)
 public:
  TkrNotNullValidationEngine(TkrBaseValidationsEngine* parent,
                             TkrBaseFieldValidationDescriptor* descriptor,
                             TkrAbstractCursor* cursor);
  TkrExceptionClass ExceptionClass() const override;
  void CheckValue(const void* oldValue, const void* oldRecord, const void* newValue,
                  const void* newRecord) override;
};

// A value below the minimum (9730) or above the maximum (9731); null passes.
class TkrMinMaxValidationEngine : public TkrBaseFieldValidationEngine {
  KR_REGISTERABLE_CLASS(TkrMinMaxValidationEngine, TkrBaseFieldValidationEngine)
 public:
  TkrMinMaxValidationEngine(TkrBaseValidationsEngine* parent,
                            TkrBaseFieldValidationDescriptor* descriptor,
                            TkrAbstractCursor* cursor);
  TkrExceptionClass ExceptionClass() const override;
  void CheckValue(const void* oldValue, const void* oldRecord, const void* newValue,
                  const void* newRecord) override;

 private:
  std::optional<rtl::TBytes> min_;
  std::optional<rtl::TBytes> max_;
  rtl::Owned<TkrCompositeKeyFieldEngine> keyField_;
};

// On a modify, a value that changed or became null (10502); a null may receive a value.
class TkrNoChangeValidationEngine : public TkrBaseFieldValidationEngine {
  KR_REGISTERABLE_CLASS(TkrNoChangeValidationEngine, TkrBaseFieldValidationEngine)
 public:
  TkrNoChangeValidationEngine(TkrBaseValidationsEngine* parent,
                              TkrBaseFieldValidationDescriptor* descriptor,
                              TkrAbstractCursor* cursor);
  TkrExceptionClass ExceptionClass() const override;
  void CheckValue(const void* oldValue, const void* oldRecord, const void* newValue,
                  const void* newRecord) override;

 private:
  rtl::Owned<TkrCompositeKeyFieldEngine> keyField_;
};

// An SQL check: the statement's answer False fails with 9751 (the descriptor's error
// message, when set, in place of the standard text); without a statement 12289.
class TkrSqlCheckValidationEngine : public TkrBaseFieldsValidationEngine {
  KR_REGISTERABLE_CLASS(TkrSqlCheckValidationEngine, TkrBaseFieldsValidationEngine)
 public:
  TkrSqlCheckValidationEngine(TkrBaseValidationsEngine* parent,
                              TkrBaseFieldValidationDescriptor* descriptor,
                              TkrAbstractCursor* cursor);
  ~TkrSqlCheckValidationEngine() override;
  TkrExceptionClass ExceptionClass() const override;
  void GetErrorText(std::string& text) const override;
  void CheckValue(const void* oldValue, const void* oldRecord, const void* newValue,
                  const void* newRecord) override;

  TkrBaseSqlCheckStatement* Statement() const { return statement_.get(); }
  bool ReadsRecordOnly() const { return statement_ && statement_->ReadsRecordOnly(); }

 private:
  TkrSqlCheckValidationDescriptor* check_;
  rtl::Owned<TkrBaseSqlCheckStatement> statement_;
};

// ---- The containers --------------------------------------------------------------------

// The validations of a field or of the record, each an engine of its own.
class TkrBaseValidationsEngine : public TkrBaseRegisterableEngine {
  RTL_CLASS_META(TkrBaseValidationsEngine, TkrBaseRegisterableEngine,
                 TkrRegisterableEngineClassInfo)
 public:
  using MetaClass = TkrRegisterableEngineClassInfo;
  // Each container family has its own registry.
  static TkrEngineRegistry& Registry();

  explicit TkrBaseValidationsEngine(TkrFieldsDescriptor* fields) : fields_(fields) {}
  ~TkrBaseValidationsEngine() override;

  TkrFieldsDescriptor* FieldsDescriptor() const { return fields_; }
  int32_t EngineCount() const { return static_cast<int32_t>(engines_.size()); }
  TkrBaseValidationEngine* Engine(int32_t index) const {
    return engines_[static_cast<size_t>(index)].get();
  }

  // Raises at the first failing check; oldRecord is null for an insert.
  virtual void Validate(const void* oldRecord, const void* newRecord) = 0;

 protected:
  // An engine for the descriptor when it applies at place (place <= 7 and its bit set);
  // 15503 "Unknown Validation engine: …" when no engine is registered for it.
  void AddEngineFor(TkrBaseFieldValidationDescriptor* descriptor, uint8_t place,
                    TkrAbstractCursor* cursor);
  void AddEngine(TkrBaseValidationEngine* engine);
  // The engine at index as a check of a field's value, and as a check of the whole record
  // (null where it is none): known from when it was added, so that a check of every record
  // asks no engine for its class.
  TkrBaseFieldValidationEngine* FieldCheck(int32_t index) const {
    return kinds_[static_cast<size_t>(index)].field;
  }
  TkrBaseFieldsValidationEngine* RecordCheck(int32_t index) const {
    return kinds_[static_cast<size_t>(index)].record;
  }

 private:
  struct TKind {
    TkrBaseFieldValidationEngine* field;
    TkrBaseFieldsValidationEngine* record;
  };
  TkrFieldsDescriptor* fields_;
  std::vector<rtl::Owned<TkrBaseValidationEngine>> engines_;
  // Parallel to engines_.
  std::vector<TKind> kinds_;
};

// Metaclass of the record-level container: (Fields, ValidationsDescriptor, Place, Cursor).
struct TkrFieldsValidationsEngineClassInfo : TkrRegisterableEngineClassInfo {
  TkrBaseValidationsEngine* (*create)(TkrFieldsDescriptor*, TkrFieldsValidationsDescriptor*,
                                      uint8_t, TkrAbstractCursor*) = nullptr;

  template <class Cls>
  TkrFieldsValidationsEngineClassInfo(const char* n, const rtl::TClassInfo* p, Cls* c)
      : TkrRegisterableEngineClassInfo(n, p, c) {
    if constexpr (!std::is_abstract_v<Cls>)
      create = [](TkrFieldsDescriptor* f, TkrFieldsValidationsDescriptor* v, uint8_t place,
                  TkrAbstractCursor* cursor) -> TkrBaseValidationsEngine* {
        return rtl::Create<Cls>(f, v, place, cursor);
      };
  }
};

// The record-level validations: CheckRecord of each engine in order.
class TkrFieldsValidationsEngine : public TkrBaseValidationsEngine {
 public:
  using MetaClass = TkrFieldsValidationsEngineClassInfo;
  RTL_CLASS_META(TkrFieldsValidationsEngine, TkrBaseValidationsEngine, MetaClass)
 public:
  static TkrEngineRegistry& Registry();

  TkrFieldsValidationsEngine(TkrFieldsDescriptor* fields,
                             TkrFieldsValidationsDescriptor* validations, uint8_t place,
                             TkrAbstractCursor* cursor);

  TkrFieldsValidationsDescriptor* ValidationsDescriptor() const { return validations_; }
  void Validate(const void* oldRecord, const void* newRecord) override;

 private:
  TkrFieldsValidationsDescriptor* validations_;
};

// Metaclass of the field container: (Fields, Field, FieldValidationsDescriptor, Place,
// Cursor).
struct TkrFieldValidationsEngineClassInfo : TkrRegisterableEngineClassInfo {
  TkrBaseValidationsEngine* (*create)(TkrFieldsDescriptor*, TkrFieldDescriptor*,
                                      TkrFieldValidationsDescriptor*, uint8_t,
                                      TkrAbstractCursor*) = nullptr;

  template <class Cls>
  TkrFieldValidationsEngineClassInfo(const char* n, const rtl::TClassInfo* p, Cls* c)
      : TkrRegisterableEngineClassInfo(n, p, c) {
    if constexpr (!std::is_abstract_v<Cls>)
      create = [](TkrFieldsDescriptor* fs, TkrFieldDescriptor* f, TkrFieldValidationsDescriptor* v,
                  uint8_t place, TkrAbstractCursor* cursor) -> TkrBaseValidationsEngine* {
        return rtl::Create<Cls>(fs, f, v, place, cursor);
      };
  }
};

// One field's validations: the not-null check of a required field (engine place only),
// then one engine per descriptor; CheckValue of each with the field's old and new value.
class TkrFieldValidationsEngine : public TkrBaseValidationsEngine {
 public:
  using MetaClass = TkrFieldValidationsEngineClassInfo;
  RTL_CLASS_META(TkrFieldValidationsEngine, TkrBaseValidationsEngine, MetaClass)
 public:
  static TkrEngineRegistry& Registry();

  // validations may be null (a required field without validations).
  TkrFieldValidationsEngine(TkrFieldsDescriptor* fields, TkrFieldDescriptor* field,
                            TkrFieldValidationsDescriptor* validations, uint8_t place,
                            TkrAbstractCursor* cursor);

  TkrFieldDescriptor* FieldDescriptor() const { return field_; }
  int32_t FieldIndex() const { return fieldIndex_; }
  TkrFieldValidationsDescriptor* ValidationsDescriptor() const { return validations_; }
  void Validate(const void* oldRecord, const void* newRecord) override;

 private:
  TkrFieldDescriptor* field_;
  int32_t fieldIndex_;
  TkrFieldValidationsDescriptor* validations_;
};

// ---- The handler -----------------------------------------------------------------------

// The validations of one record layout for one place of application.
class TkrValidationsHandler : public TkrObject {
  RTL_CLASS(TkrValidationsHandler, TkrObject)
 public:
  // Builds the record-level engine, then one engine per field that has validations or is
  // required; containers without any check are dropped. Unregistered engine classes
  // raise 15503.
  TkrValidationsHandler(TkrFieldsDescriptor* fieldsDescriptor, uint8_t place,
                        TkrAbstractCursor* cursor);
  ~TkrValidationsHandler() override;
  TkrValidationsHandler(const TkrValidationsHandler&) = delete;
  TkrValidationsHandler& operator=(const TkrValidationsHandler&) = delete;

  // A handler, or null when it would check nothing.
  static rtl::Owned<TkrValidationsHandler> CreateIfNeeded(TkrFieldsDescriptor* fieldsDescriptor,
                                                          uint8_t place, TkrAbstractCursor* cursor);

  TkrFieldsDescriptor* FieldsDescriptor() const { return fields_; }
  int32_t EngineCount() const { return static_cast<int32_t>(engines_.size()); }
  TkrBaseValidationsEngine* RecordEngine() const { return recordEngine_; }
  TkrBaseValidationsEngine* EngineOfField(int32_t fieldIndex) const;

  // Every engine in order (the record-level one first); the first failure raises.
  // oldRecord is null for an insert.
  void Validate(const void* oldRecord, const void* newRecord);
  // Whether every check reads nothing but the record it is given (required, minimum and
  // maximum, no change, SQL checks over the record's own values): no statement or other
  // engine that might look at the table.
  bool ChecksRecordsOnly() const;

 private:
  TkrFieldsDescriptor* fields_;
  std::vector<rtl::Owned<TkrBaseValidationsEngine>> engines_;
  std::vector<TkrBaseValidationsEngine*> byField_;
  TkrBaseValidationsEngine* recordEngine_ = nullptr;
};

// Registers the six engine classes; the finalization removes them.
void krsdValidationEngine_Initialize();
void krsdValidationEngine_Finalize();

}  // namespace kr
