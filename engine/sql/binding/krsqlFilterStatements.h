// The SQL filter and check statements: the classes the data dictionary's SQL filter and check
// engines create for each filter descriptor and each CHECK constraint. Each compiles its
// condition once, wrapped as "SELECT * FROM x WHERE " + condition + ";", binds the script to
// the database of its cursor, and then evaluates the WHERE condition for every record it is
// handed; the record's fields stand in for the columns. The table "x" is never opened.
//
// A filter accepts a record only when the condition is True; a check rejects one only when
// it is False (Unknown passes).
//
// Both statements resolve every name of the condition when they are made, so a condition
// naming a column the table does not have refuses the cursor instead of failing each record.
// The statement time is stamped for every record, and sub-queries compute again for every
// record.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "engine/dictionary/krsdFilterEngineSql.h"
#include "engine/dictionary/krsdValidationEngine.h"
#include "engine/foundation/krllExceptions.h"
#include "engine/sql/parser/krsqlParse.h"

namespace kr {

class TkrAbstractCursor;
class TkrServerBaseCursor;
class TkrSqlContext;
class TkrSqlDatabaseProxy;

// A BLOB of the record under test could not be read; carries the engine code.
KR_DECLARE_EXCEPTION(EkrSqlCheckStatementException, EkrBaseException);

class TkrSqlFilterStatement : public TkrBaseSqlFilterStatement {
  RTL_CLASS_META(TkrSqlFilterStatement, TkrBaseSqlFilterStatement, TkrSqlFilterStatementClassInfo)
 public:
  // Compiles the filter text; raises the road's errors and "The statement \"%s\" cannot be
  // used as a stand-alone SQL filter statement".
  TkrSqlFilterStatement(IkrFieldsSource* fieldsSource, const std::u16string& filterText);
  ~TkrSqlFilterStatement() override;

  // True only when the condition is True for the record under test.
  bool Evaluate() override;

  TkrAbstractCursor* Cursor() const { return cursor_; }
  TkrSqlBlock* Script() const { return parsed_.Block.get(); }
  TkrSqlContext* Context() const { return context_.get(); }
  const std::u16string& CompiledText() const { return *parsed_.Text; }

 private:
  TkrAbstractCursor* cursor_ = nullptr;
  TkrSqlParsedText parsed_;
  std::unique_ptr<TkrSqlContext> context_;
};

class TkrSqlCheckStatement : public TkrBaseSqlCheckStatement {
  RTL_CLASS_META(TkrSqlCheckStatement, TkrBaseSqlCheckStatement, TkrSqlCheckStatementClassInfo)
 public:
  // Compiles the constraint text for the cursor, which must belong to a server database.
  TkrSqlCheckStatement(TkrFieldsDescriptor* fields, TkrFieldDescriptor* field,
                       TkrAbstractCursor* cursor, const std::u16string& constraint);
  ~TkrSqlCheckStatement() override;

  // A check always has a cursor to read BLOBs through.
  bool SupportsBlobs() const override { return Cursor() != nullptr; }
  // The BLOB of the record under test: Null when empty, text for memos, bytes otherwise;
  // a failed read raises EkrSqlCheckStatementException with its engine code.
  void GetBlobValue(TkrFieldDescriptor* field, bool isOld, rtl::Variant& value,
                    int64_t blobNr) override;
  // False only when the constraint is False for the record under test.
  bool Evaluate() override;
  // True when the condition holds no sub-query and calls no stored routine.
  bool ReadsRecordOnly() const override { return readsRecordOnly_; }

  TkrSqlBlock* Script() const { return parsed_.Block.get(); }
  TkrSqlContext* Context() const { return context_.get(); }
  const std::u16string& CompiledText() const { return *parsed_.Text; }

 private:
  TkrServerBaseCursor* serverCursor_ = nullptr;
  bool readsRecordOnly_ = false;
  TkrSqlParsedText parsed_;
  std::unique_ptr<TkrSqlContext> context_;
};

// The locale identifier and dictionary mode the SQL engine attached to a server engine gives
// the database proxies it makes; installed by the SQL engine (0 and 0 without one).
using TkrSqlEngineProxySettingsFn = void (*)(const void* serverEngine, int32_t& localeId,
                                             int32_t& mode);
extern TkrSqlEngineProxySettingsFn gkrSqlEngineProxySettings;

// Installs both classes when the class variables are empty; finalisation removes them when
// they still hold these classes.
void krsqlFilterStatements_Initialize();
void krsqlFilterStatements_Finalize();

}  // namespace kr
