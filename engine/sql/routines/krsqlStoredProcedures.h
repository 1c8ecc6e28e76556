// Stored procedures: CREATE PROCEDURE checks a definition and stores the statement itself as
// its statement-tree stream in the database's routine dictionary; DROP PROCEDURE (and DROP
// ROUTINE) removes it; CALL loads it back and runs it with IN, OUT and INOUT parameters.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/sql/framework/krsqlBlock.h"
#include "engine/sql/routines/krsqlRoutineBase.h"
#include "engine/sql/statements/krsqlDataDefinition.h"

namespace kr {

class TkrLocaleDescriptor;
class TkrSqlCREATEFUNC;
class TkrSqlDatabaseProxy;
class TkrSqlPSMDictionary;
class TkrSqlTableProxy;
class TkrSqlSimpleExpression;

// The SQL-data access of a routine, lowest first.
enum TkrSqlDataAccess : uint8_t {
  daNoSql = 0,
  daContainsSql = 1,
  daReadsSqlData = 2,
  daModifiesSqlData = 3,
};

// The characteristics clauses of CREATE PROCEDURE and CREATE FUNCTION.
struct TkrSqlRoutineCharacteristics {
  uint8_t NullCall = 0;  // 0 none given, 1 RETURNS NULL ON NULL INPUT, 2 CALLED ON NULL INPUT
  uint8_t DataAccess = daContainsSql;
  uint8_t Language = 0;  // 0 SQL, 1 CLR
  uint8_t Deterministic = 0;
};

// CREATE PROCEDURE: the definition statement and, loaded back, the runnable procedure.
// Stored form (version 2): engine version, locale id, name, description, the parameters
// (name, type, units, decimals, character set, collation, locale id, code page, mode), the
// body, the source text, the null-call and data-access bytes.
class TkrSqlCREATEPROC : public TkrSqlCREATE {
  KR_SQL_NODE_CLASS(TkrSqlCREATEPROC, TkrSqlCREATE)
 public:
  explicit TkrSqlCREATEPROC(TkrSqlNode* parent);
  ~TkrSqlCREATEPROC() override;

  std::string GetName() const { return name_.Get(); }
  void SetNameToken(const TToken* t) { name_.SetToken(t); }
  void SetDatabaseToken(const TToken* t) { database_.SetToken(t); }
  std::string DatabaseName() const { return database_.Get(); }
  void SetDescription(std::u16string text) { description_ = std::move(text); }
  void SetSourceText(std::u16string text) { sourceText_ = std::move(text); }
  const std::u16string& SourceText() const { return sourceText_; }
  TkrSqlRoutineCharacteristics& Characteristics() { return characteristics_; }
  TkrSqlStatementBlock* Body() const { return body_.get(); }
  void SetBody(rtl::Owned<TkrSqlStatementBlock> body) { body_ = std::move(body); }

  int ParmCount() const { return static_cast<int>(params_.size()); }
  TkrSqlParmDef& GetParmDef(int i) const { return *params_.at(static_cast<size_t>(i)); }
  // A name already in the list (ignoring case) raises "Duplicate name in parameter list:".
  void AddParameter(std::unique_ptr<TkrSqlParmDef> parameter);

  int32_t StreamVersion() const override { return 2; }
  void Assign(const TkrSqlNode& source) override;
  void LoadFromPSM(TkrSqlPSMReader& reader) override;
  void SaveToPSM(TkrSqlPSMWriter& writer) const override;
  // Checks the definition and stores it.
  int32_t Execute(TkrSqlContext& context, uint8_t& liveResult, TkrAbstractCursor*& cursor,
                  int32_t& rowsRead, int32_t& rowsAffected) override;
  bool ReferencesTable(const std::string& tableName) override;
  bool ReferencesColumn(const std::string& tableName, const std::string& fieldName) override;
  void Unprepare() override;

  // Runs the body in a context of its own, with the parameters set from the values (one per
  // parameter, or none); afterwards the values of OUT and INOUT parameters are copied back.
  int32_t Invoke(TkrSqlContext& caller, std::vector<rtl::Variant>* values, uint8_t& liveResult,
                 TkrAbstractCursor*& cursor, int32_t& rowsRead, int32_t& rowsAffected);

 protected:
  bool DoEquals(const TkrSqlNode& other) const override;
  std::u16string DoGetSqlText() const override;
  void DoForEachNode(TkrSqlNodeCallback callback, void* userData, void* data,
                     bool includeSubqueries) override;

 private:
  TkrSqlName name_;
  TkrSqlName database_;
  std::u16string description_;
  std::u16string sourceText_;
  std::vector<std::unique_ptr<TkrSqlParmDef>> params_;
  rtl::Owned<TkrSqlStatementBlock> body_;
  TkrSqlRoutineCharacteristics characteristics_;
  int32_t storedEngineVersion_ = 0;
  int32_t localeId_ = 0;
  // The locale of localeId_ that calls run in; null for the caller's.
  rtl::Owned<TkrLocaleDescriptor> locale_;
  bool bodyBound_ = false;
};

// DROP ROUTINE | PROCEDURE name [IF EXISTS]. Stored form: database name, name, IfExists,
// CheckReferences.
class TkrSqlDROPROUTINE : public TkrSqlDROP {
  KR_SQL_NODE_CLASS(TkrSqlDROPROUTINE, TkrSqlDROP)
 public:
  enum : uint8_t { rkRoutine = 0, rkProcedure = 1, rkFunction = 2 };
  using TkrSqlDROP::TkrSqlDROP;

  void SetNameToken(const TToken* t) { name_.SetToken(t); }
  std::string GetName() const { return name_.Get(); }
  void SetDatabaseToken(const TToken* t) { database_.SetToken(t); }
  void SetIfExists(bool v) { ifExists_ = v; }
  void SetCheckReferences(bool v) { checkReferences_ = v; }
  void SetKind(uint8_t kind) { kind_ = kind; }

  void Assign(const TkrSqlNode& source) override;
  void LoadFromPSM(TkrSqlPSMReader& reader) override;
  void SaveToPSM(TkrSqlPSMWriter& writer) const override;
  int32_t Execute(TkrSqlContext& context, uint8_t& liveResult, TkrAbstractCursor*& cursor,
                  int32_t& rowsRead, int32_t& rowsAffected) override;

 protected:
  bool DoEquals(const TkrSqlNode& other) const override;
  std::u16string DoGetSqlText() const override;

 private:
  TkrSqlName name_;
  TkrSqlName database_;
  bool ifExists_ = false;
  bool checkReferences_ = true;
  uint8_t kind_ = rkRoutine;
};

// Counts the routine calls running on this thread, procedures and functions alike: a call
// nested deeper than the limit is refused before it runs, where it would otherwise use up
// the thread's stack.
class TkrSqlRoutineCallDepth {
 public:
  static constexpr int kLimit = 64;
  TkrSqlRoutineCallDepth();
  ~TkrSqlRoutineCallDepth();
  TkrSqlRoutineCallDepth(const TkrSqlRoutineCallDepth&) = delete;
  TkrSqlRoutineCallDepth& operator=(const TkrSqlRoutineCallDepth&) = delete;
};

// CALL [db.]name(arguments): runs a stored procedure. An argument that is a single local
// variable hands an OUT or INOUT value back to the variable, a "?" parameter to the
// statement's parameter, a column reference to the column. The function-call form name(...)
// runs a stored function that returns a cursor and hands the cursor out.
class TkrSqlExecStatement : public TkrSqlRootNode {
  KR_SQL_NODE_CLASS(TkrSqlExecStatement, TkrSqlRootNode)
 public:
  explicit TkrSqlExecStatement(TkrSqlNode* parent);
  ~TkrSqlExecStatement() override;

  void SetNameToken(const TToken* t) { name_.SetToken(t); }
  void SetDatabaseToken(const TToken* t) { database_.SetToken(t); }
  void AddArgument(rtl::Owned<TkrSqlSimpleExpression> argument);
  bool IsFunctionCall() const { return isFunctionCall_; }
  void SetFunctionCall(bool v) { isFunctionCall_ = v; }
  // The function-call form's result as a table, owned by the statement (run once, then the
  // same table).
  TkrSqlTableProxy* OpenResult(TkrSqlContext& context);

  void Assign(const TkrSqlNode& source) override;
  void LoadFromPSM(TkrSqlPSMReader& reader) override;
  void SaveToPSM(TkrSqlPSMWriter& writer) const override;
  void Prepare(int, TkrSqlContext&) override {}
  int32_t Execute(TkrSqlContext& context, uint8_t& liveResult, TkrAbstractCursor*& cursor,
                  int32_t& rowsRead, int32_t& rowsAffected) override;
  bool ReferencesTable(const std::string& tableName) override;
  bool ReferencesColumn(const std::string& tableName, const std::string& fieldName) override;
  bool Simplify() override { return false; }
  // Frees the loaded procedure: the next execution loads it again.
  void Unprepare() override;

 protected:
  bool DoEquals(const TkrSqlNode& other) const override;
  std::u16string DoGetSqlText() const override;
  void DoForEachNode(TkrSqlNodeCallback callback, void* userData, void* data,
                     bool includeSubqueries) override;

 private:
  TkrSqlCREATEPROC& LoadProcedure();
  TkrSqlCREATEFUNC& LoadFunction();
  TkrSqlArgExpressions ArgumentExpressions() const;
  int32_t ExecuteFunctionCall(TkrSqlContext& context, uint8_t& liveResult,
                              TkrAbstractCursor*& cursor, int32_t& rowsRead, int32_t& rowsAffected);
  void FreeResultTable();
  void WriteBack(TkrSqlContext& context, TkrSqlSimpleExpression& argument,
                 const std::string& variable, const rtl::Variant& value);

  TkrSqlName name_;
  TkrSqlName database_;
  std::vector<rtl::Owned<TkrSqlSimpleExpression>> arguments_;
  rtl::Owned<TkrSqlCREATEPROC> procedure_;
  TkrSqlNodePtr function_;
  TkrSqlTableProxy* resultTable_ = nullptr;  // owned
  bool isFunctionCall_ = false;
};

// Whether a value of the actual type may be handed to a parameter of the formal type; sized
// integer parameters take the values of their range whatever the actual type.
bool krSqlArgumentFits(TkrFieldType formal, TkrFieldType actual, const rtl::Variant& value);

// The argument values of a call, one per parameter: a single local variable passes its value
// with its locale (Null for an OUT parameter) and names the variable in Variables; any other
// argument is evaluated. Each value is checked against its parameter's type ("Type mismatch
// between formal and actual argument"); Position is the routine name's position text.
void krSqlRoutineArguments(TkrSqlContext& context, const TkrSqlArgExpressions& arguments,
                           const std::vector<const TkrSqlParmDef*>& parameters,
                           const std::string& position, TkrSqlArgValues& values,
                           std::vector<std::string>* variables);

// Shared by the stored routines: the data-access checks of a definition (NO SQL, then what the
// statements need), the data access of the routine a node runs in (every access outside
// one), the database a qualifier names and its routine dictionary.
void krSqlCheckRoutineDataAccess(TkrSqlNode& definition, const TkrSqlRoutineCharacteristics& c);
uint8_t krSqlCallingDataAccess(TkrSqlNode* node);
TkrSqlDatabaseProxy* krSqlRoutineDatabase(TkrSqlDatabaseProxy* proxy, const std::string& alias);
TkrSqlPSMDictionary& krSqlRoutineDictionary(TkrSqlDatabaseProxy* proxy);
// Refuses a name that a stored function or procedure already bears (under the dictionary's
// lock).
void krSqlCheckRoutineNameFree(TkrSqlPSMDictionary& dictionary, const std::string& name);

// The stored form of a routine parameter (with its mode for procedures).
void krSqlSaveRoutineParameter(TkrSqlPSMWriter& writer, const TkrSqlParmDef& p, bool withMode);
std::unique_ptr<TkrSqlParmDef> krSqlLoadRoutineParameter(TkrSqlPSMReader& reader, bool withMode);

void krsqlStoredProcedures_Initialize();
void krsqlStoredProcedures_Finalize();

}  // namespace kr
