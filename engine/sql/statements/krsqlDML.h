// INSERT, UPDATE and DELETE: the data-manipulation statements. INSERT adds rows to one target
// table from a VALUES list, from a query or from the column defaults; UPDATE and DELETE change
// or remove the rows of their target that satisfy a search condition.
//
// Every execution runs in a transaction level of its own that takes write access to the
// target: a transaction of its own outside an explicit transaction, a nested level inside
// one. A failure rolls that level back and nothing else: a statement that fails leaves no
// row changed, and a running explicit transaction stays open with what earlier statements
// did in it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "engine/foundation/krllFieldTypes.h"
#include "engine/sql/framework/krsqlNode.h"

namespace kr {

class TkrSqlCondExp;
class TkrSqlRowBuilder;
class TkrSqlSimpleExpression;
class TkrSqlTableExp;
class TkrSqlTableRef;
class TkrSqlValueListList;

// Whether a value of the source type may be stored in a field of the target type: equal
// types, or both numeric, both binary or both character types.
bool krSqlIsAssignable(TkrFieldType source, TkrFieldType target);

// INSERT INTO [database.]table ( DEFAULT VALUES | [ (columns) ] ( VALUES ... | query ) ).
// Stored form (version 2): database name, table name, DefaultValues; without DefaultValues
// whether a column list follows, the list, the optional query and the optional VALUES list.
class TkrSqlINSERT : public TkrSqlColumnListOwner {
  KR_SQL_NODE_CLASS(TkrSqlINSERT, TkrSqlColumnListOwner)
 public:
  using TkrSqlColumnListOwner::TkrSqlColumnListOwner;
  ~TkrSqlINSERT() override;

  std::string TableName() const { return tableName_.Get(); }
  void SetTableName(std::string_view v) { tableName_.Set(v); }
  const TToken* TableToken() const { return tableName_.Token(); }
  void SetTableToken(const TToken* t) { tableName_.SetToken(t); }
  std::string DatabaseName() const { return databaseName_.Get(); }
  void SetDatabaseName(std::string_view v) { databaseName_.Set(v); }
  const TToken* DatabaseToken() const { return databaseName_.Token(); }
  void SetDatabaseToken(const TToken* t) { databaseName_.SetToken(t); }

  bool DefaultValues() const { return defaultValues_; }
  void SetDefaultValues(bool v) { defaultValues_ = v; }
  // The written column list (TkrSqlInsertItem nodes), or null.
  TkrSqlNodeList* ColumnNames() const { return columnNames_.get(); }
  void SetColumnNames(rtl::Owned<TkrSqlNodeList> list);
  TkrSqlTableExp* Query() const;
  void SetQuery(TkrSqlNodePtr query);
  TkrSqlValueListList* Values() const;
  void SetValues(TkrSqlNodePtr values);
  bool Prepared() const { return prepared_; }

  int32_t StreamVersion() const override { return 2; }
  void Assign(const TkrSqlNode& source) override;
  void LoadFromPSM(TkrSqlPSMReader& reader) override;
  void SaveToPSM(TkrSqlPSMWriter& writer) const override;

  // Phase 0 opens the target and binds the target columns; phase 1 does nothing.
  void Prepare(int phase, TkrSqlContext& context) override;
  int32_t Execute(TkrSqlContext& context, uint8_t& liveResult, TkrAbstractCursor*& cursor,
                  int32_t& rowsRead, int32_t& rowsAffected) override;
  // The target's name (any letter case) or a VALUES row refers to the table.
  bool ReferencesTable(const std::string& tableName) override;
  bool ReferencesColumn(const std::string& tableName, const std::string& fieldName) override;
  bool Simplify() override;
  void Unprepare() override;

 protected:
  bool DoEquals(const TkrSqlNode& other) const override;
  std::u16string DoGetSqlText() const override;
  void DoForEachNode(TkrSqlNodeCallback callback, void* userData, void* data,
                     bool includeSubqueries) override;

 private:
  // The bodies of the three forms; each answers the first failing insert's code.
  int32_t InsertDefaults(int32_t& rowsAffected);
  int32_t InsertValues(TkrSqlContext& context, int32_t& rowsAffected);
  int32_t InsertQuery(TkrSqlContext& context, int32_t& rowsAffected);
  // The target columns: the written list, else every field of the table.
  void BindColumns(TkrSqlTableProxy& target);
  void ReleaseTarget();

  TkrSqlName tableName_;
  TkrSqlName databaseName_;
  rtl::Owned<TkrSqlNodeList> columnNames_;
  TkrSqlNodePtr query_;   // a TkrSqlTableExp
  TkrSqlNodePtr values_;  // a TkrSqlValueListList
  bool defaultValues_ = false;
  bool prepared_ = false;
};

// The common part of UPDATE and DELETE: a target table reference (an alias allowed), an
// optional search condition, and the scan that collects the reference numbers of the rows
// that satisfy it before any of them is changed, so a statement never sees its own changes.
class TkrSqlSearchedStatement : public TkrSqlColumnListOwner {
  KR_SQL_NODE_CLASS(TkrSqlSearchedStatement, TkrSqlColumnListOwner)
 public:
  explicit TkrSqlSearchedStatement(TkrSqlNode* parent);
  ~TkrSqlSearchedStatement() override;

  TkrSqlTableRef* Target() const;
  void SetTarget(TkrSqlNodePtr target);
  TkrSqlCondExp* Where() const;
  void SetWhere(TkrSqlNodePtr where);
  bool Prepared() const { return prepared_; }

  // Phase 0 opens the target for writing and binds the columns; phase 1 does nothing.
  void Prepare(int phase, TkrSqlContext& context) override;
  // Runs the statement in a transaction level of its own (see the unit's comment).
  int32_t Execute(TkrSqlContext& context, uint8_t& liveResult, TkrAbstractCursor*& cursor,
                  int32_t& rowsRead, int32_t& rowsAffected) override;
  // A reference without qualifier, or qualified by the target's table name or alias (any
  // letter case), naming a field of the target is that field; others go to the parent.
  TkrSqlFieldProxy* ResolveColumn(TkrSqlContext& context, uint8_t insideAggregate,
                                  const std::string& tableName, const std::string& fieldName,
                                  const std::string& positionText, TkrSqlNode* requestingNode,
                                  uint8_t flag, uint8_t& outerReference,
                                  bool raiseIfUnknown) override;
  bool ReferencesTable(const std::string& tableName) override;
  bool ReferencesColumn(const std::string& tableName, const std::string& fieldName) override;
  bool Simplify() override;
  void Unprepare() override;

 protected:
  // The statement's own binding after the target is open (UPDATE: its items).
  virtual void BindTarget(TkrSqlContext& context, TkrSqlTableProxy& target) = 0;
  // Before any row is read (UPDATE: the items' value checks).
  virtual void BeforeScan(TkrSqlContext&) {}
  // The current record of the target, read and locked: changed or removed; the engine's code.
  virtual int32_t ApplyToRow(TkrSqlContext& context, TkrSqlTableProxy& target) = 0;
  // Every collected row in turn, each read and locked, then ApplyToRow; changed counts the
  // rows done. The engine's code.
  virtual int32_t ApplyToRows(TkrSqlContext& context, TkrSqlTableProxy& target,
                              const std::vector<int64_t>& refNrs, int32_t& changed);
  // Forgets the bindings of the statement's own parts.
  virtual void UnbindParts() {}
  // The parts' shares of the node operations: target and condition.
  void AssignSearch(const TkrSqlSearchedStatement& source);
  bool SearchEquals(const TkrSqlSearchedStatement& other) const;
  void SaveTarget(TkrSqlPSMWriter& writer) const;
  void LoadTarget(TkrSqlPSMReader& reader);
  void SaveWhere(TkrSqlPSMWriter& writer) const;
  void LoadWhere(TkrSqlPSMReader& reader);
  // " WHERE " and the condition, or nothing.
  std::u16string WhereText() const;

 private:
  // The rows that satisfy the condition, by reference number, in the order they were read.
  void CollectRows(TkrSqlContext& context, int32_t& rowsRead, std::vector<int64_t>& refNrs);
  static bool CollectRow(void* object, void* argument);

  TkrSqlNodePtr target_;  // a TkrSqlTableRef
  TkrSqlNodePtr where_;   // a TkrSqlCondExp
  rtl::Owned<TkrSqlRowBuilder> rowBuilder_;
  bool prepared_ = false;
};

// DELETE FROM table [ WHERE condition ]. Stored form: the target, the optional condition.
class TkrSqlDELETE : public TkrSqlSearchedStatement {
  KR_SQL_NODE_CLASS(TkrSqlDELETE, TkrSqlSearchedStatement)
 public:
  using TkrSqlSearchedStatement::TkrSqlSearchedStatement;

  void Assign(const TkrSqlNode& source) override;
  void LoadFromPSM(TkrSqlPSMReader& reader) override;
  void SaveToPSM(TkrSqlPSMWriter& writer) const override;

 protected:
  void BindTarget(TkrSqlContext&, TkrSqlTableProxy&) override {}
  int32_t ApplyToRow(TkrSqlContext& context, TkrSqlTableProxy& target) override;
  // All rows at once where the table allows it (TkrSqlTableProxy::DeleteRecords), else
  // row by row.
  int32_t ApplyToRows(TkrSqlContext& context, TkrSqlTableProxy& target,
                      const std::vector<int64_t>& refNrs, int32_t& changed) override;
  bool DoEquals(const TkrSqlNode& other) const override;
  std::u16string DoGetSqlText() const override;
  void DoForEachNode(TkrSqlNodeCallback callback, void* userData, void* data,
                     bool includeSubqueries) override;
};

// One assignment of an UPDATE: column = value, NULL or DEFAULT. Stored form: the column name,
// IsDefault, the optional value.
class TkrSqlUpdateItem : public TkrSqlColumnDefiner {
  KR_SQL_NODE_CLASS(TkrSqlUpdateItem, TkrSqlColumnDefiner)
 public:
  using TkrSqlColumnDefiner::TkrSqlColumnDefiner;

  std::string ColumnName() const { return columnName_.Get(); }
  void SetColumnName(std::string_view v) { columnName_.Set(v); }
  const TToken* ColumnToken() const { return columnName_.Token(); }
  void SetColumnToken(const TToken* t) { columnName_.SetToken(t); }
  // The value expression; null for NULL and DEFAULT.
  TkrSqlSimpleExpression* Value() const;
  void SetValue(TkrSqlNodePtr value);
  bool IsDefault() const { return isDefault_; }
  void SetIsDefault(bool v) { isDefault_ = v; }
  // The target field while the statement is prepared.
  TkrSqlFieldProxy* Field() const { return field_; }
  void SetField(TkrSqlFieldProxy* field) { field_ = field; }

  // The value for the current record (Null for NULL; DEFAULT computes nothing).
  void ComputeValue(TkrSqlContext& context);
  // Stores the computed value; DEFAULT stores the column's default (Null without one).
  void StoreValue(TkrSqlTableProxy& target);

  void DefineColumn(TkrColumnList& columns) override;
  void Assign(const TkrSqlNode& source) override;
  void LoadFromPSM(TkrSqlPSMReader& reader) override;
  void SaveToPSM(TkrSqlPSMWriter& writer) const override;

 protected:
  bool DoEquals(const TkrSqlNode& other) const override;
  std::u16string DoGetSqlText() const override;
  void DoForEachNode(TkrSqlNodeCallback callback, void* userData, void* data,
                     bool includeSubqueries) override;

 private:
  TkrSqlName columnName_;
  TkrSqlNodePtr value_;  // a TkrSqlSimpleExpression
  TkrSqlFieldProxy* field_ = nullptr;
  rtl::Variant newValue_;
  bool isDefault_ = false;
};

// The assignments of an UPDATE, in the order written.
class TkrSqlUpdateList : public TkrSqlNodeList {
  KR_SQL_NODE_CLASS(TkrSqlUpdateList, TkrSqlNodeList)
 public:
  using TkrSqlNodeList::TkrSqlNodeList;
  TkrSqlUpdateItem* GetUpdateItem(int i) const {
    return static_cast<TkrSqlUpdateItem*>(GetItem(i));
  }

 protected:
  TkrSqlNodePtr DoClone(TkrSqlNode* newParent) const override;
};

// UPDATE table SET column = value { , column = value } [ WHERE condition ]. Every assigned
// value of a row is computed from the row as it was read before any is stored, so
// SET a = b, b = a exchanges the two. Stored form: the target, the items, the condition.
class TkrSqlUPDATE : public TkrSqlSearchedStatement {
  KR_SQL_NODE_CLASS(TkrSqlUPDATE, TkrSqlSearchedStatement)
 public:
  explicit TkrSqlUPDATE(TkrSqlNode* parent);

  TkrSqlUpdateList& Items() const { return *items_; }

  void Assign(const TkrSqlNode& source) override;
  void LoadFromPSM(TkrSqlPSMReader& reader) override;
  void SaveToPSM(TkrSqlPSMWriter& writer) const override;
  bool ReferencesTable(const std::string& tableName) override;
  bool ReferencesColumn(const std::string& tableName, const std::string& fieldName) override;
  bool Simplify() override;

 protected:
  void BindTarget(TkrSqlContext& context, TkrSqlTableProxy& target) override;
  void BeforeScan(TkrSqlContext& context) override;
  int32_t ApplyToRow(TkrSqlContext& context, TkrSqlTableProxy& target) override;
  void UnbindParts() override;
  bool DoEquals(const TkrSqlNode& other) const override;
  std::u16string DoGetSqlText() const override;
  void DoForEachNode(TkrSqlNodeCallback callback, void* userData, void* data,
                     bool includeSubqueries) override;

 private:
  rtl::Owned<TkrSqlUpdateList> items_;
};

void krsqlDML_Initialize();
void krsqlDML_Finalize();

}  // namespace kr
