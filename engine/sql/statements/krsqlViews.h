// Views: named queries kept in the database's routine dictionary ("$SQL$VIEWS"), each as the
// CREATE VIEW statement's node stream beside its SQL text. CREATE VIEW checks the definition
// and stores it; DROP VIEW removes it once nothing refers to it any more; a table reference
// that names no table opens the view of that name (krSqlOpenView), which runs the stored query
// afresh and hands its result over as a table.
#pragma once

#include <cstdint>
#include <string>

#include "engine/sql/query/krsqlTableExp.h"
#include "engine/sql/statements/krsqlDataDefinition.h"

namespace kr {

class TkrSqlBlock;
class TkrSqlTableRef;

// CREATE VIEW [database.]name [(column, ...)] [DESCRIPTION text] AS query.
class TkrSqlCREATEVIEW : public TkrSqlCREATE {
  KR_SQL_NODE_CLASS(TkrSqlCREATEVIEW, TkrSqlCREATE)
 public:
  using TkrSqlCREATE::TkrSqlCREATE;
  ~TkrSqlCREATEVIEW() override;

  TkrSqlName Name;
  TkrSqlName DatabaseName;
  std::u16string Description;
  // The statement's text from CREATE on; stored beside the node, not in its stream.
  std::u16string SourceText;

  // The view's own column names (a TkrSqlNodeList of TkrSqlInsertItem); null without a list.
  TkrSqlNodeList* ColumnList() const { return columnList_.get(); }
  void SetColumnList(TkrSqlNodePtr list);
  // The list, made empty under this node when there is none.
  TkrSqlNodeList& EnsureColumnList();
  TkrSqlTableExp* Query() const { return query_.get(); }
  void SetQuery(TkrSqlNodePtr query);

  // The database of the view and of every statement inside its query.
  void AttachDatabase(TkrSqlDatabaseProxy* proxy) { SetDatabase(proxy); }

  bool ReferencesTable(const std::string& tableName) override;
  bool ReferencesColumn(const std::string& tableName, const std::string& fieldName) override;
  bool Simplify() override;
  void Unprepare() override;
  void Assign(const TkrSqlNode& source) override;
  void LoadFromPSM(TkrSqlPSMReader& reader) override;
  void SaveToPSM(TkrSqlPSMWriter& writer) const override;
  // Refuses a name a table bears, a query over a temporary table and a script with
  // parameters, then stores the view.
  int32_t Execute(TkrSqlContext& context, uint8_t& liveResult, TkrAbstractCursor*& cursor,
                  int32_t& rowsRead, int32_t& rowsAffected) override;

 protected:
  // Names and database names without regard to case, the column lists and the queries.
  bool DoEquals(const TkrSqlNode& other) const override;
  std::u16string DoGetSqlText() const override;

 private:
  rtl::Owned<TkrSqlNodeList> columnList_;
  rtl::Owned<TkrSqlTableExp> query_;
};

// DROP VIEW [IF EXISTS] [database.]name [RESTRICT].
class TkrSqlDROPVIEW : public TkrSqlDROP {
  KR_SQL_NODE_CLASS(TkrSqlDROPVIEW, TkrSqlDROP)
 public:
  using TkrSqlDROP::TkrSqlDROP;

  bool IfExists = false;
  TkrSqlName Name;
  TkrSqlName DatabaseName;

  void Assign(const TkrSqlNode& source) override;
  void LoadFromPSM(TkrSqlPSMReader& reader) override;
  void SaveToPSM(TkrSqlPSMWriter& writer) const override;
  // Refuses while a stored object or a table's foreign key refers to the view.
  int32_t Execute(TkrSqlContext& context, uint8_t& liveResult, TkrAbstractCursor*& cursor,
                  int32_t& rowsRead, int32_t& rowsAffected) override;

 protected:
  bool DoEquals(const TkrSqlNode& other) const override;
  std::u16string DoGetSqlText() const override;
};

// The deepest nesting of views opened inside one another (a view over a view over ...).
inline constexpr int kSqlMaxViewNesting = 64;

// The result of the view Name of the database as a table owned by tableRef, evaluated afresh
// in the context; null when the database has no such view. With the view's column list the
// table is a copy whose columns bear the listed names. A view that is met again while it is
// being opened (a view over itself, directly or through others) and nesting deeper than
// kSqlMaxViewNesting are refused.
TkrSqlTableProxy* krSqlOpenView(TkrSqlTableRef& tableRef, TkrSqlBlock* script,
                                TkrSqlContext& context, TkrSqlDatabaseProxy& database,
                                const std::string& name);

// The script (outermost block) above the node; null when it hangs under none.
TkrSqlBlock* krSqlEnclosingScript(TkrSqlNode* node);

void krsqlViews_Initialize();
void krsqlViews_Finalize();

}  // namespace kr
