// The reference node: a name that stands for a value in an expression. It resolves once, on
// first use, to (in this order of preference) a routine unless a local variable has the
// name, a column of the query's tables, a value the caller of the evaluation supplies (the
// context's column callbacks), or a local variable; it caches what it found.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/sql/expressions/krsqlExprNodes.h"
#include "engine/sql/framework/krsqlContext.h"
#include "engine/sql/routines/krsqlRoutineBase.h"

namespace kr {

// The routine finder of the resolution: the routine node a bare name calls for the
// reference (looked up in the database of its statement, or server-wide), or null. The
// reference gives the node back with krSqlReleaseRoutine. Installed by the resolver unit;
// without one no name is a routine.
using TkrSqlFindRoutineFn = TkrSqlNode* (*)(TkrSqlNode* reference, const std::string& name);
extern TkrSqlFindRoutineFn gkrSqlFindRoutine;

// What a reference resolved to.
enum class TkrSqlRefKind : uint8_t { Unresolved, Routine, Column, Supplied, Variable };

class TkrSqlFieldRef : public TkrSqlNode {
  KR_SQL_NODE_CLASS(TkrSqlFieldRef, TkrSqlNode)
 public:
  explicit TkrSqlFieldRef(TkrSqlNode* parent);
  ~TkrSqlFieldRef() override;

  // ---- Names (a token of the parsed text or a stored string) ----
  std::string FieldName() const { return name_.Get(); }
  void SetFieldName(std::string_view v);
  void SetFieldNameToken(const TToken* t) { name_.SetToken(t); }
  std::string TableName() const { return table_.Get(); }
  // A name in double quotes is kept without them, and marked quoted.
  void SetTableName(std::string_view v);
  void SetTableNameToken(const TToken* t) { table_.SetToken(t); }
  std::string DatabaseName() const { return database_.Get(); }
  void SetDatabaseName(std::string_view v) { database_.Set(v); }
  void SetDatabaseNameToken(const TToken* t) { database_.SetToken(t); }
  // All columns of the table (table.*).
  bool Wildcard() const { return wildcard_; }
  void SetWildcard(bool v) { wildcard_ = v; }
  // Set on references the query classes make: never looked up as a routine.
  bool ColumnOnly() const { return columnOnly_; }
  void SetColumnOnly(bool v) { columnOnly_ = v; }
  // The name, or the table qualifier, was written in double quotes.
  bool IsQuoted() const;
  bool IsTableQuoted() const;
  std::string PositionText() const { return name_.PositionText(); }
  // The name, quoted when needed; with IncludeTable, qualified by the table ("t.*" for a
  // wildcard).
  std::string GetQualifiedName(bool includeTable, bool quoteIfNeeded) const;

  // ---- Arguments (a routine call) ----
  void AddArgument(rtl::Owned<TkrSqlSimpleExpression> argument);
  int ArgumentCount() const { return static_cast<int>(arguments_.size()); }
  bool HasArgumentList() const { return !arguments_.empty(); }
  TkrSqlSimpleExpression* GetArgument(int i) const;
  void ClearArguments();

  // ---- Resolution and values ----
  void ResolveReference(TkrSqlContext& context, bool raiseIfUnknown);
  TkrSqlRefKind Kind() const { return kind_; }
  bool IsRoutineCall() const { return kind_ == TkrSqlRefKind::Routine; }
  // The routine a call resolved to (null before resolution and for other kinds).
  TkrSqlAbstractFunc* Routine() const { return routine_; }
  TkrSqlFieldProxy* GetField(TkrSqlContext& context, bool raiseIfUnknown);
  // The field a resolved column reads now (null for other kinds and before resolution).
  TkrSqlFieldProxy* ColumnField() const {
    return kind_ == TkrSqlRefKind::Column ? field_ : nullptr;
  }
  // Grouped execution has a resolved column read its group's value from the grouping table
  // for a while: Field is read from now on; answers the field read before.
  TkrSqlFieldProxy* RebindField(TkrSqlFieldProxy* field) {
    TkrSqlFieldProxy* previous = field_;
    field_ = field;
    return previous;
  }
  // Resolved at once as the column Field (a joined table's own equalities and merged
  // columns read the operand fields they were made for).
  void BindColumn(TkrSqlFieldProxy* field) {
    Unbind();
    kind_ = TkrSqlRefKind::Column;
    field_ = field;
  }
  void GetValue(TkrSqlContext& context, rtl::Variant& value);
  bool IsNull(TkrSqlContext& context);
  TkrLocaleDescriptor* GetLocale(TkrSqlContext& context);
  bool IsDeterministic(TkrSqlContext& context, bool columnsDeterministic);
  // Raises the type mismatch with the position when the value cannot go to TargetType.
  void CheckAssignable(TkrSqlContext& context, TkrFieldType targetType);
  bool IsAggregated(bool strict);
  bool IsInsideAggregate() const;
  // Whether a selection list lies between the reference and its nearest enclosing statement.
  bool IsInSelectionList() const;
  bool IsOuterReference() const { return outerReference_ != 0; }
  bool ReferencesColumns() const;
  bool IsVariableOrExternal() const {
    return kind_ == TkrSqlRefKind::Variable || kind_ == TkrSqlRefKind::Supplied;
  }
  bool GetVariableName(std::string& name) const;
  bool ReferencesTable(const std::string& name) const;
  bool ReferencesColumn(const std::string& table, const std::string& field) const;
  void Unbind();
  // For a call of UPPER with one argument: true with the argument (a case-insensitive index
  // may serve a comparison of it). UPPER without arguments raises "UPPER expression is
  // empty" with the position; any other reference answers false.
  bool GetUpperArgument(TkrSqlSimpleExpression*& argument) const;

  TkrFieldType GetDataType(TkrSqlContext& context) override;
  int32_t GetDecimals(TkrSqlContext& context) override;
  int32_t GetUnits(TkrSqlContext& context) override;
  void Assign(const TkrSqlNode& source) override;
  void LoadFromPSM(TkrSqlPSMReader& reader) override;
  void SaveToPSM(TkrSqlPSMWriter& writer) const override;

 protected:
  bool DoEquals(const TkrSqlNode& other) const override;
  std::u16string DoGetSqlText() const override;
  void DoForEachNode(TkrSqlNodeCallback callback, void* userData, void* data,
                     bool includeSubqueries) override;

 private:
  void CallRoutine(TkrSqlContext& context, rtl::Variant& value);
  void ReleaseRoutine();
  // The call site's own result size: the routine's, bound to this call's arguments.
  int32_t BoundRoutineUnits(TkrSqlContext& context);
  // Resolves on first use; a variable found in another context is looked up again in this
  // one (its value slot belongs to the context it was found in).
  void EnsureResolved(TkrSqlContext& context) {
    if (kind_ == TkrSqlRefKind::Unresolved)
      ResolveReference(context, true);
    else if (kind_ == TkrSqlRefKind::Variable && variableContext_ != context.Serial())
      RefindVariable(context);
  }
  void RefindVariable(TkrSqlContext& context);

  TkrSqlName name_;
  TkrSqlName table_;
  TkrSqlName database_;
  std::vector<rtl::Owned<TkrSqlSimpleExpression>> arguments_;
  TkrSqlArgValues argumentValues_;  // the last call's argument values
  TkrSqlAbstractFunc* routine_ = nullptr;
  TkrSqlFieldProxy* field_ = nullptr;
  TkrLocaleDescriptor* locale_ = nullptr;
  rtl::Variant* variable_ = nullptr;      // the variable's value slot in the context
  TkrSqlParmDef* variableDef_ = nullptr;  // and its definition
  uint64_t variableContext_ = 0;          // the serial of the context that holds the slot
  int32_t units_ = 0;
  int32_t decimals_ = 0;
  int32_t valueIndex_ = -1;
  TkrSqlRefKind kind_ = TkrSqlRefKind::Unresolved;
  TkrFieldType dataType_ = krtBoolean;
  uint8_t outerReference_ = 0;
  bool wildcard_ = false;
  bool columnOnly_ = false;
  bool quoted_ = false;
  bool tableQuoted_ = false;
};

class TkrSqlTableProxy;

// Whether a column reference of Node reads a field of Table. References outside sub-queries
// are resolved first; inside sub-queries only those already resolved count (a correlated
// sub-query's outer references are resolved when it is bound).
bool krSqlNodeUsesTable(TkrSqlContext& context, TkrSqlNode* node, const TkrSqlTableProxy* table);
// The same answer, with the column references of node (outside its sub-queries, and all of
// them) kept in own and nested between calls while the tree stays as it is.
bool krSqlNodeUsesTable(TkrSqlContext& context, TkrSqlNode* node, const TkrSqlTableProxy* table,
                        TkrSqlPickedNodes& own, TkrSqlPickedNodes& nested);

}  // namespace kr
