// One SELECT block: SELECT [DISTINCT] [TOP n [PERCENT] [, start]] selection
// [INTO target] FROM list [WHERE] [GROUP BY] [HAVING] [ORDER BY].
//
// This unit holds the node's structure (fields, copy, equality, stream form, SQL text, walk),
// its column resolution while it is unbound, and the filter road: a filter or check
// statement never binds or runs the query, it evaluates only the WHERE condition, whose
// column references fall back to the context's column callbacks. Binding (opening the FROM
// tables, wildcard expansion, result columns) and execution come with the query engine; the
// members for them are declared here and marked so.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/sql/expressions/krsqlSubQuery.h"
#include "engine/sql/framework/krsqlNode.h"

namespace kr {

class TkrBaseTableDescriptor;
class TkrFieldsDescriptor;
class TkrIndexDescriptor;
class TkrInternalTableRefList;
class TkrSqlCondExp;
class TkrSqlAggregate;
class TkrSqlContext;
class TkrSqlOrderByScope;
class TkrSqlOrderColumn;
class TkrSqlOrderItem;
class TkrSqlRowBuilder;
class TkrServerRootTable;
class TkrServerTableCursor;
class TkrSqlSelectionList;
class TkrSqlTableRefList;

class TkrSqlSELECT : public TkrSqlColumnListOwner, public TkrSqlSubQuery {
  KR_SQL_NODE_CLASS(TkrSqlSELECT, TkrSqlColumnListOwner)
 public:
  explicit TkrSqlSELECT(TkrSqlNode* parent);
  ~TkrSqlSELECT() override;

  // ---- Parts ----
  bool Distinct() const { return distinct_; }
  void SetDistinct(bool v) { distinct_ = v; }
  // -1 when absent.
  int32_t TopCount() const { return topCount_; }
  void SetTopCount(int32_t v) { topCount_ = v; }
  int32_t TopStart() const { return topStart_; }
  void SetTopStart(int32_t v) { topStart_ = v; }
  bool TopPercent() const { return topPercent_; }
  void SetTopPercent(bool v) { topPercent_ = v; }
  TkrSqlSelectionList* SelectionList() const { return selectionList_.get(); }
  void SetSelectionList(rtl::Owned<TkrSqlSelectionList> list);
  TkrSqlTableRefList* FromList() const { return fromList_.get(); }
  // Takes a TkrSqlTableRefList (another class raises "Invalid class typecast").
  void SetFromList(TkrSqlNodePtr list);
  TkrSqlCondExp* WhereCondition() const { return whereCondition_.get(); }
  void SetWhereCondition(rtl::Owned<TkrSqlCondExp> condition);
  // The GROUP BY columns (a TkrSqlGroupColumnList) or null.
  TkrSqlNode* GroupByList() const { return groupByList_.get(); }
  void SetGroupByList(TkrSqlNodePtr list);
  TkrSqlCondExp* HavingCondition() const { return havingCondition_.get(); }
  void SetHavingCondition(rtl::Owned<TkrSqlCondExp> condition);
  // The ORDER BY items (a TkrSqlOrderList) or null.
  TkrSqlNode* OrderByList() const { return orderByList_.get(); }
  void SetOrderByList(TkrSqlNodePtr list);
  std::string IntoTableName() const { return intoTableName_.Get(); }
  void SetIntoTableName(std::string_view v) { intoTableName_.Set(v); }
  void SetIntoTableNameToken(const TToken* t) { intoTableName_.SetToken(t); }
  std::string IntoDatabaseName() const { return intoDatabaseName_.Get(); }
  void SetIntoDatabaseName(std::string_view v) { intoDatabaseName_.Set(v); }
  void SetIntoDatabaseNameToken(const TToken* t) { intoDatabaseName_.SetToken(t); }
  bool HasIntoTarget() const { return !IntoTableName().empty(); }
  // Frees every part.
  void Clear();

  // ---- State of binding and execution (filled by the query engine) ----
  bool IsSelectStar() const { return isSelectStar_; }
  bool AcceptNullIgnoringKeys() const { return acceptNullIgnoringKeys_; }
  void SetAcceptNullIgnoringKeys(bool v) { acceptNullIgnoringKeys_ = v; }
  bool HasAggregates() const { return hasAggregates_; }
  bool IsCorrelated() const { return isCorrelated_; }
  bool IsBound() const { return isBound_; }
  bool NeedsFirstSimplify() const { return needsFirstSimplify_; }
  // The computed result (owned while its proxy's Owner is this query); none before execution.
  TkrSqlTableProxy* ResultTable() const { return resultTable_; }
  bool ResultFilled() const { return resultFilled_; }
  bool LiveRequested() const { return liveRequested_; }
  // A key range reads this query's rows as sorted, distinct key values.
  bool SortedKeySource() const { return sortedKeySource_; }
  void SetSortedKeySource(bool v) { sortedKeySource_ = v; }

  // ---- Sources registered by the table references while the query binds ----
  // The internal references in the order they were bound (the list is made on first use).
  TkrInternalTableRefList& InternalTableRefs();
  // The internal reference registered under a correlation name (ASCII case), or -1.
  int AliasIndex(std::string_view alias) const;
  void AddAlias(std::string alias, int internalIndex);
  // Forgets the internal references and the correlation names.
  void ClearSources();

  // ---- Node operations ----
  int32_t StreamVersion() const override { return 2; }
  void Assign(const TkrSqlNode& source) override;
  void LoadFromPSM(TkrSqlPSMReader& reader) override;
  void SaveToPSM(TkrSqlPSMWriter& writer) const override;
  // The column lookup of the query. Unbound (no table reference is open), it asks the
  // enclosing nodes and answers their result, nil included; with Raise set a final miss
  // raises the unknown-column error.
  TkrSqlFieldProxy* ResolveColumn(TkrSqlContext& context, uint8_t insideAggregate,
                                  const std::string& tableName, const std::string& fieldName,
                                  const std::string& positionText, TkrSqlNode* requestingNode,
                                  uint8_t flag, uint8_t& outerReference,
                                  bool raiseIfUnknown) override;

  // ---- Root-node operations ----
  // Binds the query: TOP checks, the FROM items registered and their tables opened, WHERE
  // and HAVING typed as conditions, the wildcards expanded, the result columns defined. Nested
  // table expressions and table functions are not bound yet (not-implemented error).
  void Prepare(int phase, TkrSqlContext& context) override;
  // A WHERE condition whose every predicate can be checked on its own.
  bool CanServeAsFilter() override;
  // The predicates of WHERE resolve their operand types; no table is opened.
  void PrepareFilter(TkrSqlContext& context) override;
  // "No WHERE clause in SQL expression" without WHERE; else its truth.
  uint8_t EvaluateFilter(TkrSqlContext& context) override;
  // The same message; else the WHERE condition's value.
  void GetFilterValue(TkrSqlContext& context, rtl::Variant& value) override;
  // Computes the result and hands its cursor out (whatever Cursor held is freed first); with
  // INTO the result is stored as that table (a "#" name followed by another query of the
  // script becomes the session's temporary table, and no cursor is handed out). 0.
  int32_t Execute(TkrSqlContext& context, uint8_t& liveResult, TkrAbstractCursor*& cursor,
                  int32_t& rowsRead, int32_t& rowsAffected) override;
  // The result is dropped, a derived table's made stale: the next use computes it again.
  void ParamsChanged() override;
  bool ReferencesTable(const std::string& tableName) override;
  bool ReferencesColumn(const std::string& tableName, const std::string& fieldName) override;
  bool UsesVariables(TkrSqlContext& context) override;
  // One rewrite step (krsqlSimplify.cpp): the parts in order (selection, FROM, WHERE,
  // HAVING), then outer joins narrowed by WHERE, an IN sub-query flattened into a join, a
  // correlated EXISTS turned into IN. True when something changed.
  bool Simplify() override;
  // Forgets the column resolutions of WHERE and HAVING.
  void Unprepare() override;

  // Every selection item without an aggregate that reads a table column is a bare column
  // named in GROUP BY (every one fails without GROUP BY, unless skipWithoutGroupBy is set);
  // else "Column references must either be in aggregate functions or grouped on".
  void CheckGroupedColumns(TkrSqlContext& context, bool skipWithoutGroupBy);

  // ---- Execution (krsqlSelectExec.cpp) ----
  // The result as a table source: "\"INTO\" cannot be used in this context" with an INTO
  // target; otherwise EnsureResult with Fill = Live.
  TkrSqlTableProxy* OpenResult(TkrSqlContext& context, bool live);
  // Computes ResultTable when there is none, or again when MustRecompute holds or when Fill is
  // asked and the kept result holds no rows; binds first when unbound. FewRows: at most two
  // rows are wanted (EXISTS, scalar values).
  void EnsureResult(TkrSqlContext& context, bool fill, bool fewRows);
  // Computes the result again into the kept result table (which this query must own), for a
  // table reference that reads a correlated nested query once per outer row.
  void Refresh(TkrSqlContext& context);
  // The result must be computed afresh for every use: the query is correlated or uses
  // variables, or lies in a loop or under a SET statement.
  bool MustRecompute(TkrSqlContext& context);
  // Whether the query is read as a derived table (a table reference encloses it before any
  // other query does).
  bool ReadAsDerivedTable();
  // The names usable by ORDER BY: the result columns, each with its position.
  TkrSqlOrderByScope& OrderByScope();
  // The row builder of the last computation (null before one).
  TkrSqlRowBuilder* RowBuilder() const { return rowBuilder_; }

  // ---- Rows handed on as they are made (krsqlSelectStream.cpp) ----
  // Gets each row in Row's record buffer; raising ends the rows.
  using TRowSink = void (*)(void* object, TkrSqlTableProxy* row);
  // Readies the rows to be handed on one by one, never stored in a result table, when the
  // query allows it: no grouping, aggregates, DISTINCT, ORDER BY, TOP, INTO or SYSTEM_ROW#, no
  // nested query or routine call, and base tables as its only sources, none of them Excluded.
  // Answers the proxy whose record buffer will hold each row (a field per result column), or
  // null when the query is not such a one (then nothing was done: OpenResult serves).
  TkrSqlTableProxy* BeginRowStream(TkrSqlContext& context, TkrServerRootTable* excluded);
  // The rows after BeginRowStream, each handed to Sink with Object. RowsRead as for Execute.
  void StreamRows(TkrSqlContext& context, TRowSink sink, void* object, int32_t& rowsRead);

  // ---- Position predicates ----
  // An ancestor is a query (or another data-manipulation statement).
  bool IsNestedQuery() const;
  // The parent is a sub-query factor, an ANY or ALL clause, EXISTS, MATCH or an IN sub-query.
  bool IsSubqueryOperand() const;

  // ---- Sub-query operations (krsqlSubQueries.cpp) ----
  void ExecuteSubQuery(TkrSqlContext& context, bool allowSeveralColumns) override;
  void ScalarValue(TkrSqlContext& context, rtl::Variant& value) override;
  bool HasRows(TkrSqlContext& context) override;
  bool Contains(TkrSqlContext& context, const rtl::Variant& value, bool trimRows) override;
  bool MatchRow(TkrSqlContext& context, const rtl::Variant& value, bool unique) override;
  void CompareAll(TkrSqlContext& context, TkrSqlRelOp op, rtl::Variant& result,
                  const rtl::Variant& value) override;
  void CompareAny(TkrSqlContext& context, TkrSqlRelOp op, rtl::Variant& result,
                  const rtl::Variant& value) override;
  bool HasUniqueRows(TkrSqlContext& context) override;
  TkrLocaleDescriptor* FirstColumnLocale(TkrSqlContext& context) override;
  uint32_t FirstColumnLocaleId(TkrSqlContext& context);
  bool IsCorrelatedQuery(TkrSqlContext& context) override;
  // The result field of the column whose expression is Expression; null when none is.
  TkrSqlFieldProxy* FieldForExpression(TkrSqlContext& context, const TkrSqlNode* expression);
  // A query used as a value: the type, decimals and units of its first result column, kept
  // once known.
  TkrFieldType GetDataType(TkrSqlContext& context) override;
  int32_t GetDecimals(TkrSqlContext& context) override;
  int32_t GetUnits(TkrSqlContext& context) override;

 protected:
  bool DoEquals(const TkrSqlNode& other) const override;
  std::u16string DoGetSqlText() const override;
  // The query is entered only when includeSubqueries is set.
  void DoForEachNode(TkrSqlNodeCallback callback, void* userData, void* data,
                     bool includeSubqueries) override;

 private:
  [[noreturn]] static void RaiseNoWhere();
  // The visible result columns (hidden ones serve ORDER BY).
  int32_t VisibleColumnCount() const;
  // The result computed (or kept) for a sub-query question.
  TkrSqlTableProxy& SubQueryResult(TkrSqlContext& context, bool fill, bool fewRows);
  // x op ALL (all set) or x op ANY over the first visible column.
  void CompareRows(TkrSqlContext& context, bool all, TkrSqlRelOp op, rtl::Variant& result,
                   const rtl::Variant& value);
  void CacheScalarType(TkrSqlContext& context);
  // Binds the sub-queries that the selection and the conditions hold.
  void BindSubQueries(TkrSqlContext& context);
  // Every query nested in this one computes its result again when next asked: a statement
  // run again reads the tables as they are then.
  void MarkNestedResultsStale();
  // ---- Execution (krsqlSelectExec.cpp) ----
  // A new result proxy (or Reuse refilled) inside the node's use count.
  TkrSqlTableProxy* ComputeResult(TkrSqlContext& context, bool fill, int32_t& rowsRead,
                                  TkrSqlTableProxy* reuse, bool fewRows);
  TkrSqlTableProxy* PlainExecution(TkrSqlContext& context, bool fill, int32_t& rowsRead,
                                   TkrSqlTableProxy* reuse, bool fewRows);
  // Adds a hidden result column for every ORDER BY column that is not a result column.
  void AddHiddenOrderColumns(TkrSqlContext& context);
  // The ORDER BY column names a result column (see the resolver below for the rules).
  bool OrderColumnPresent(const TkrSqlOrderColumn& column);
  // A new temporary table with a field per result column; with WidenIntegers, columns of an
  // integer type (and record revisions) are 64-bit integers.
  TkrSqlTableProxy* CreateResultTable(TkrSqlContext& context, bool widenIntegers = false);
  // The rows of the result, written by the row builder.
  void BuildRows(TkrSqlContext& context, TkrSqlTableProxy* result, bool newTable, bool fewRows,
                 bool removeDuplicates, int32_t& rowsRead);
  // The row builder's rows into Target (its output columns), in a transaction and a bulk
  // insert; a failure takes them back. While rows are streamed they go to the sink instead.
  // The table of emptyBeforeFill_ loses its rows first (in that transaction when it is
  // Target).
  void WriteBuiltRows(TkrSqlContext& context, TkrSqlTableProxy* target, int32_t& rowsRead);
  // The query's row builder over its tables, made on first use and kept.
  TkrSqlRowBuilder& EnsureRowBuilder(TkrSqlContext& context);
  // ---- Grouped and aggregate execution (krsqlGroupedExec.cpp) ----
  // GROUP BY: the source rows go through a grouping table sorted on the grouping columns.
  TkrSqlTableProxy* ComputeGrouped(TkrSqlContext& context, bool fill, int32_t& rowsRead,
                                   TkrSqlTableProxy* reuse);
  // Aggregates or HAVING without GROUP BY: one row over all source rows.
  TkrSqlTableProxy* ComputeAggregates(TkrSqlContext& context, bool fill, int32_t& rowsRead,
                                      TkrSqlTableProxy* reuse);
  // The row of the group the aggregates were fed, unless HAVING rejects it.
  void WriteGroupRow(TkrSqlContext& context, TkrSqlTableProxy* result);
  // MIN and MAX of fields of one whole table, each from the first value an index walk meets;
  // false (nothing read) when some aggregate is another or no index serves it.
  bool ExtremeByIndex(TkrSqlContext& context, const std::vector<TkrSqlAggregate*>& aggregates,
                      int32_t& rowsRead);
  // COUNT(*) of one whole table from its record count; null when the query is not that one.
  TkrSqlTableProxy* CountFromRecordCount(TkrSqlContext& context, bool fill);
  // The grouping table's index: one segment per grouping column, in GROUP BY order.
  static TkrIndexDescriptor* GroupByIndexBuilder(void* builderOwner, TkrSqlContext* context,
                                                 TkrBaseTableDescriptor* table, bool, bool, bool,
                                                 void* extra, TkrSqlNode*);
  // Whether rows the builder writes may repeat (DISTINCT that no unique index proves).
  bool NeedsDuplicateRemoval();
  // DISTINCT over one table without WHERE, every result column a field of it, and an index
  // whose leading key fields are exactly those fields: the distinct rows are written while the
  // index is walked, in its order. With GroupFields (the GROUP BY columns' fields) the groups
  // are the distinct keys and COUNTs of a group the number of its keys. False when the query
  // or the table does not allow it (krsqlIndexIteration.cpp).
  bool DistinctByIndex(TkrSqlContext& context, TkrSqlTableProxy* result, bool fewRows,
                       int32_t& rowsRead,
                       const std::vector<TkrSqlFieldProxy*>* groupFields = nullptr);
  // A WHERE that is constant and not True: no row can come.
  bool WhereExcludesEveryRow(TkrSqlContext& context);
  // The query has the shape BeginRowStream asks for.
  bool CanStreamRows(TkrServerRootTable* excluded);
  // The builder's callback while rows are streamed: the row into the result's record buffer,
  // then to the sink.
  static bool StreamedRow(void* self, void* argument);
  // Orders the result by the ORDER BY list when the rows did not come in that order.
  void OrderResult(TkrSqlContext& context, TkrSqlTableProxy* result);
  // Keeps the TOP rows of the result's current order (START applied once: not again when the
  // builder counted the rows off in that order).
  void ApplyTop(TkrSqlTableProxy* result, bool limitedByBuilder);
  // Numbers the rows in their first column when that column is SYSTEM_ROW#.
  void NumberSystemRows(TkrSqlTableProxy* result);
  // Stores the result as the INTO table; true when the result cursor itself became the
  // session's temporary table.
  bool StoreInto(TkrSqlContext& context);
  // ComputeResult into the kept result table when it still fits, else a new one.
  void Recompute(TkrSqlContext& context, bool fill, bool fewRows);
  // Every source that must be read again first (a view, a nested query) is refreshed.
  void RefreshSources(TkrSqlContext& context);
  // Frees a result table this query owns; the row builder forgets its fields.
  void FreeResultProxy(TkrSqlTableProxy* result);
  // A live result (krsqlLiveResults.cpp): true with result set to a proxy on a read-write clone
  // of the one table's cursor, owned by the query; otherwise the reason is logged.
  bool TryLiveResult(TkrSqlContext& context, TkrSqlTableProxy*& result);
  // Frees ResultTable when this query owns it and forgets it.
  void DropResult();
  // DropResult, and the row builder and the spare result go.
  void FreeExecution();
  // The table of the last result Execute handed out stays open through its result proxy;
  // the caller reads a clone of the proxy's cursor. Once the caller has freed it, the next
  // execution empties and refills that table through the same proxy (its fields and the row
  // builder's copier serve again) instead of making a new one. TakeSpareResult answers the
  // proxy (null when there is none or the caller still reads it); KeepSpareResult keeps a
  // plain temporary result of a row at most (a lookup's) and answers the cursor to hand out
  // (null: nothing kept, hand out the result's own).
  TkrSqlTableProxy* TakeSpareResult();
  TkrAbstractCursor* KeepSpareResult(TkrSqlTableProxy* result);
  void FreeSpareResult();
  // The "OrderByIndex" descriptor over the result table (the index builder's form).
  static TkrIndexDescriptor* OrderByIndexBuilder(void* builderOwner, TkrSqlContext* context,
                                                 TkrBaseTableDescriptor* table, bool flag,
                                                 bool allowLargeObjects, bool caseSensitive,
                                                 void* extra, TkrSqlNode* query);
  TkrIndexDescriptor* MakeOrderByIndex(TkrSqlContext* context, TkrBaseTableDescriptor* table);
  // The result field an ORDER BY item names; raises the messages of a name that no result
  // column answers.
  int32_t ResultFieldOf(TkrSqlOrderItem& item, const TkrFieldsDescriptor& fields);
  // The selection items forget the columns they resolved: the tables they came from go with
  // the query's sources.
  void UnbindSelection();
  // Registers the FROM items and opens their tables.
  void BindSources(TkrSqlContext& context);
  // The internal reference a qualifier names (see SourceTable), or -1.
  int SourceIndex(const std::string& name);
  // A qualifier names a table of the query: an internal reference, a correlation name, or an
  // operand of a joined FROM item.
  bool NamesSource(const std::string& name);
  // Every result column of a DISTINCT query has a type whose values compare.
  void CheckDistinctTypes(TkrSqlContext& context);
  // Replaces "*" and "T.*" by a column item per field of the tables they stand for.
  void ExpandWildcards();
  // The table a qualifier names: an internal reference's table name (unless it took a
  // correlation name), else a correlation name; null when none does.
  TkrSqlTableProxy* SourceTable(const std::string& name);
  // The column among the query's own tables; Found tells whether they settle the question
  // (a named table, or some table with that field). Two tables with the field raise.
  TkrSqlFieldProxy* ResolveBoundColumn(const std::string& tableName, const std::string& fieldName,
                                       const std::string& positionText, bool& found);
  // A nested query's reference to a column of this grouped query, made from the parts that
  // are computed per group (selection, HAVING, ORDER BY): the column must be a grouping one,
  // as no single row of the group stands behind any other.
  void CheckGroupedOuterReference(TkrSqlContext& context, TkrSqlFieldProxy* field,
                                  const std::string& tableName, const std::string& fieldName,
                                  const std::string& positionText, TkrSqlNode* requestingNode);

  bool isSelectStar_ = false;
  bool distinct_ = false;
  bool acceptNullIgnoringKeys_ = false;
  rtl::Owned<TkrSqlSelectionList> selectionList_;
  rtl::Owned<TkrSqlTableRefList> fromList_;
  TkrSqlNodePtr groupByList_;
  rtl::Owned<TkrSqlCondExp> whereCondition_;
  rtl::Owned<TkrSqlCondExp> havingCondition_;
  TkrSqlNodePtr orderByList_;
  int32_t topCount_ = -1;
  int32_t topStart_ = -1;
  bool topPercent_ = false;
  TkrSqlName intoTableName_;
  TkrSqlName intoDatabaseName_;
  bool hasAggregates_ = false;
  bool isCorrelated_ = false;
  bool isBound_ = false;
  bool inResolution_ = false;
  bool needsFirstSimplify_ = true;
  TkrSqlTableProxy* resultTable_ = nullptr;
  std::unique_ptr<TkrInternalTableRefList> internalRefs_;
  std::vector<std::pair<std::string, int>> aliases_;
  bool resultFilled_ = false;
  bool liveRequested_ = false;
  bool sortedKeySource_ = false;
  // The kept result predates the current run of the statement.
  bool resultStale_ = false;
  // Whether the query is read as a derived table: -1 until first asked (a node never
  // changes its parent, so the answer holds for the query's life).
  int8_t derivedTable_ = -1;
  // The nested queries and joins whose kept results each run makes stale.
  TkrSqlPickedNodes nestedResults_;
  bool scalarTypeKnown_ = false;
  TkrFieldType scalarType_ = krtBoolean;
  int32_t scalarDecimals_ = 0;
  int32_t scalarUnits_ = 0;
  TkrSqlRowBuilder* rowBuilder_ = nullptr;   // owned
  TkrSqlTableProxy* spareResult_ = nullptr;  // owned
  std::unique_ptr<TkrSqlOrderByScope> orderByScope_;
  // The builder left the rows in the ORDER BY order.
  bool resultSorted_ = false;
  // A kept result table whose rows of the run before the next fill removes; null otherwise.
  TkrSqlTableProxy* emptyBeforeFill_ = nullptr;
  // Where streamed rows go (StreamRows); null otherwise.
  TRowSink streamSink_ = nullptr;
  void* streamObject_ = nullptr;
};

// The query unit's start: registers the stream classes of the query nodes and installs the
// query class (gkrSqlSelectClass).
// Binds every sub-query of the expression or condition that is not bound yet (those of IN,
// EXISTS, ANY, ALL and scalar sub-queries; nested queries bind their own).
void krSqlBindSubQueries(TkrSqlContext& context, TkrSqlNode& node);

void krsqlQuery_Initialize();
void krsqlQuery_Finalize();

}  // namespace kr
