// INSERT: the data-manipulation statement that adds rows to one target table, from a VALUES
// list, from a query or from the column defaults.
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

class TkrSqlSimpleExpression;
class TkrSqlTableExp;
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
  // Raises the type-mismatch message unless the expression's value may go to the field.
  void CheckValue(TkrSqlContext& context, TkrSqlSimpleExpression& expression,
                  TkrSqlFieldProxy& field);
  // The server wants the cursor back: an idle statement lets its table go.
  static void CloseRequested(void* data, class TkrServerBaseCursor* cursor);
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

void krsqlDML_Initialize();
void krsqlDML_Finalize();

}  // namespace kr
