// Stored functions: CREATE FUNCTION checks a definition and stores the statement itself in
// the database's routine dictionary; loaded back through the resolvers it is the runnable
// function, called as a scalar in expressions, as a table in FROM (TABLE(f(...)) AS x) and,
// when it returns a cursor, in the function-call form f(...) of a statement or query.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/sql/framework/krsqlBlock.h"
#include "engine/sql/routines/krsqlRoutineBase.h"
#include "engine/sql/routines/krsqlStoredProcedures.h"

namespace kr {

class TkrSqlCondExp;
class TkrSqlTableProxy;
class TkrServerBaseCursor;

// CREATE FUNCTION: the definition statement and, loaded back, the runnable function. At most
// one of Body, ReturnExpression and Query is set; an EXTERNAL function has none and is
// refused when called. Stored form (version 1): engine version, name, description, the
// parameters (name, type, units, decimals, character set, collation, locale id, code page),
// result type, units and decimals, the optional body, return expression and query, the
// source text, the null-call and data-access bytes and the deterministic flag.
class TkrSqlCREATEFUNC : public TkrSqlAbstractFunc {
  KR_SQL_NODE_CLASS(TkrSqlCREATEFUNC, TkrSqlAbstractFunc)
 public:
  explicit TkrSqlCREATEFUNC(TkrSqlNode* parent);
  ~TkrSqlCREATEFUNC() override;

  void SetDatabaseToken(const TToken* t) { database_.SetToken(t); }
  std::string DatabaseName() const { return database_.Get(); }
  void SetSourceText(std::u16string text) { sourceText_ = std::move(text); }
  const std::u16string& SourceText() const { return sourceText_; }
  TkrSqlRoutineCharacteristics& Characteristics() { return characteristics_; }
  const TkrSqlRoutineCharacteristics& Characteristics() const { return characteristics_; }
  bool ReturnsTable() const override { return returnsTable_; }
  bool ModifiesSqlData() const override { return characteristics_.DataAccess == daModifiesSqlData; }
  // A table function called for a value answers the text naming its cursor.
  void SetReturnsTable(bool v);
  TkrSqlStatementBlock* Body() const { return body_.get(); }
  void SetBody(rtl::Owned<TkrSqlStatementBlock> body);
  TkrSqlCondExp* ReturnExpression() const { return returnExpression_.get(); }
  void SetReturnExpression(rtl::Owned<TkrSqlCondExp> expression);
  TkrSqlRootNode* Query() const { return query_.get(); }
  void SetQuery(rtl::Owned<TkrSqlRootNode> query);
  // Appends an IN parameter made from the record (its default is not kept).
  void AddParameter(std::unique_ptr<TkrSqlParmDef> parameter);

  // Whether every RETURN of the body returns a table expression, or, without a body, the
  // function is defined by a query.
  bool ReturnsCursor() const;

  int32_t ParamCount() override { return ParmDefCount(); }
  bool IsDeterministic() override { return characteristics_.Deterministic != 0; }
  // A scalar call. A function defined by a query answers "$$ENCAPSULATED$$CURSOR" and the
  // handle of its result cursor (krSqlFindEncapsulatedCursor), kept while the node lives.
  void Evaluate(const TkrSqlArgValues& args, TkrSqlFieldRef* caller, TkrSqlContext& context,
                rtl::Variant& result) override;
  // Runs the function for its result table, owned by the function node until the next call
  // or the node's end. The caller is the node the call is made from (the data-access rule).
  TkrSqlTableProxy* OpenAsTable(TkrSqlContext& context, const TkrSqlArgValues& args,
                                TkrSqlNode* caller);
  // The function-call form: runs the body or the query with the caller's result parameters.
  int32_t RunForCursor(TkrSqlContext& context, const TkrSqlArgValues& args, uint8_t& liveResult,
                       TkrAbstractCursor*& cursor, int32_t& rowsRead, int32_t& rowsAffected);
  // Refuses a call from a routine whose data access is lower than this function's.
  void CheckCalledFrom(TkrSqlNode* caller);

  void Assign(const TkrSqlNode& source) override;
  void LoadFromPSM(TkrSqlPSMReader& reader) override;
  void SaveToPSM(TkrSqlPSMWriter& writer) const override;
  void Prepare(int, TkrSqlContext&) override {}
  // Checks the definition and stores it.
  int32_t Execute(TkrSqlContext& context, uint8_t& liveResult, TkrAbstractCursor*& cursor,
                  int32_t& rowsRead, int32_t& rowsAffected) override;
  bool Simplify() override;
  bool ReferencesTable(const std::string& tableName) override;
  bool ReferencesColumn(const std::string&, const std::string&) override { return false; }
  void Unprepare() override;

 protected:
  bool DoEquals(const TkrSqlNode& other) const override;
  std::u16string DoGetSqlText() const override;
  void DoForEachNode(TkrSqlNodeCallback callback, void* userData, void* data,
                     bool includeSubqueries) override;

 private:
  struct TCall;
  // The checks of CREATE FUNCTION's body: a RETURN that gives a value, RETURN and RETURNS
  // agreeing, no stand-alone query.
  void CheckBody() const;
  // Binds the body or query once, with the first call's context.
  void Bind(TkrSqlContext& context);
  void RequireRunnable() const;
  void FreeResult();
  void FreeEncapsulated();
  static void NotifyResultGone(void* object, TkrSqlTableProxy* proxy);

  TkrSqlName database_;
  std::u16string sourceText_;
  rtl::Owned<TkrSqlStatementBlock> body_;
  rtl::Owned<TkrSqlCondExp> returnExpression_;
  rtl::Owned<TkrSqlRootNode> query_;
  TkrSqlRoutineCharacteristics characteristics_;
  int32_t storedEngineVersion_ = 0;
  bool returnsTable_ = false;
  bool bound_ = false;
  TkrSqlTableProxy* resultProxy_ = nullptr;  // owned
  std::vector<uint32_t> encapsulated_;       // handles of the cursors scalar calls gave out
};

// The cursor behind a "$$ENCAPSULATED$$CURSOR" handle; null when the handle is unknown or
// its function has gone.
TkrAbstractCursor* krSqlFindEncapsulatedCursor(uint32_t handle);

// TABLE(f(...)) in FROM: the function's result table for the reference (hook of the table
// reference, installed by this unit).
class TkrSqlTableRef;
TkrSqlTableProxy* krSqlOpenTableFunction(TkrSqlTableRef& ref, TkrSqlContext& context);

void krsqlStoredFunctions_Initialize();
void krsqlStoredFunctions_Finalize();

}  // namespace kr
