// The row builder: produces the rows of one SELECT block, of the target scan of
// DELETE and UPDATE, or of one joined table. It is given the participating tables as row
// ranges (FROM order), a search condition in its OR-of-ANDs form and either a target table
// with output columns or a row callback.
//
// A build first analyses the condition (once per builder): for every OR-term it picks, table
// by table, an index and key relation through which the table is reached, and orders the
// tables into an access path from the innermost to the outermost nested loop. When some
// table could be ordered the rows come from the access paths (rows that two OR-terms both
// produce are written once); otherwise from nested loops over all tables in FROM order, with
// each factor tested at the outermost level where its tables are positioned. Outer joins get
// their unmatched rows in a second pass. The analysis and the build write a trace into the
// script's SqlLog.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/foundation/krllInPlaceArray.h"
#include "engine/sql/binding/krsqlRecordCopier.h"
#include "engine/sql/binding/krsqlTableIndices.h"
#include "engine/sql/query/krsqlKeyRelations.h"
#include "platform/rtl/Classes.h"
#include "platform/vendor/krllObjects.h"

namespace kr {

class TkrIndexDescriptor;
class TkrSqlBlock;
class TkrSqlCondExp;
class TkrSqlCondFactor;
class TkrSqlCondTerm;
class TkrSqlContext;
class TkrSqlDatabaseProxy;
class TkrSqlFieldProxy;
class TkrSqlJoinTableExp;
class TkrSqlNode;
class TkrSqlOrderByScope;
class TkrSqlSELECT;
class TkrSqlSimpleExpression;
class TkrSqlTableProxy;

// 0 none, 1 LEFT (the first range is preserved), 2 RIGHT (the second), 3 FULL.
using TkrSqlOuterJoinMode = uint8_t;
inline constexpr TkrSqlOuterJoinMode krSqlOuterJoinNone = 0;
inline constexpr TkrSqlOuterJoinMode krSqlOuterJoinLeft = 1;
inline constexpr TkrSqlOuterJoinMode krSqlOuterJoinRight = 2;
inline constexpr TkrSqlOuterJoinMode krSqlOuterJoinFull = 3;

// Called for each row a build produces, with the build's argument; true when the row was
// accepted. A callback without code stands for the builder's own row writer.
struct TkrSqlBuilderRowCallback {
  void* Object = nullptr;
  bool (*Code)(void* object, void* argument) = nullptr;
  explicit operator bool() const { return Code != nullptr; }
};

class TkrSqlRowBuilder : public TkrObject {
  RTL_CLASS(TkrSqlRowBuilder, TkrObject)
 public:
  // Select and JoinedTable tell whom the rows are for (either may be null); Block is the
  // script whose SqlLog gets the trace (null: no trace); Condition may be null.
  TkrSqlRowBuilder(TkrSqlContext* context, TkrSqlSELECT* select, TkrSqlJoinTableExp* joinedTable,
                   TkrSqlDatabaseProxy* database, TkrSqlBlock* block, TkrSqlCondExp* condition,
                   bool copyBlobValues, bool isSubQuery);
  ~TkrSqlRowBuilder() override;

  // ---- Set-up ----

  // One range per participating table, in FROM order (a joined table: the left one first).
  TkrSqlRowRangeList& Ranges() { return ranges_; }
  // Shorthand for adding a range over Table.
  void AddTable(TkrSqlTableProxy* table);
  // A computed output column: Expression's value (the integer 1 when null) into TargetField.
  void AddOutputColumn(TkrSqlSimpleExpression* expression, TkrSqlFieldProxy* targetField);
  // A copied output column: SourceField's value as it is into TargetField.
  void AddCopyColumn(TkrSqlFieldProxy* sourceField, TkrSqlFieldProxy* targetField);
  void ClearOutputColumns();
  // The order the query asks for, over the result table's columns; null: none. Owned.
  void SetOrderDescriptor(TkrIndexDescriptor* descriptor);
  TkrIndexDescriptor* OrderDescriptor() const { return orderDescriptor_.get(); }
  // The name under which the query shows the table's column: the AS name of a selection item
  // that is exactly that column, else the column's own. The order scope holds such names.
  std::string ExposedName(TkrSqlTableProxy* table, int32_t fieldNumber) const;

  // ---- Building ----

  // Produces every row of one build. UseIndexes is the statement's index switch; RowsRead
  // (the statement's count of rows read) grows by the records the build examined, capped at
  // the largest 32-bit value.
  void BuildRows(TkrSqlContext& context, bool useIndexes, TkrSqlBuilderRowCallback rowCallback,
                 TkrSqlOuterJoinMode outerJoinMode, void* callbackArgument, int32_t& rowsRead);
  // The default row writer: the output columns into a new record of Target. Always true.
  bool WriteRow(void* callbackArgument);
  // The output columns into Target's record buffer, not stored; false when the row is one
  // START skips or TOP 0 leaves out.
  bool FillRow();

  // ---- What the caller sets before a build ----

  TkrSqlTableProxy* Target = nullptr;
  // TOP: negative means none.
  int64_t RowLimit = -1;
  // START: rows accepted but not written before the first written one.
  int64_t RowOffset = 0;
  // Name scope of the ORDER BY items; needed with an order descriptor.
  TkrSqlOrderByScope* OrderScope = nullptr;
  bool HasOrderBy = false;
  // A full-text CONTAINS predicate that is the whole WHERE: the rows are the records its
  // search finds (a TkrSqlCPContains).
  TkrSqlNode* ContainsPredicate = nullptr;
  // The rows come from the nested loops even where the hash join would serve.
  bool StandardJoinOnly = false;

  // ---- What a build leaves ----

  int64_t RowsWritten = 0;
  uint64_t RowsExamined = 0;
  // 2: the rows came out in the requested order; 0: they must still be sorted.
  uint8_t OutputOrder = 0;
  // Index number of the single table found to deliver the requested order, or -1.
  int32_t OrderIndex = -1;
  bool Stop = false;
  bool Backward = false;
  bool Analysed = false;
  bool Optimized = false;
  bool LogDone = false;

  bool IsSubQuery() const { return isSubQuery_; }
  TkrSqlCondExp* Condition() const { return condition_; }
  TkrSqlSELECT* Select() const { return select_; }
  TkrSqlJoinTableExp* JoinedTable() const { return joinedTable_; }
  // The access path of the condition's OR-term (after an analysis), innermost table first.
  TkrSqlRowRangeList* AccessPath(int term) const;

  // ---- Filters: factors of the query's WHERE that concern one table alone ----

  // Clones of the factors of the query's WHERE (when it has exactly one OR-term) that use no
  // variable and filter Table, into List (which owns them).
  void CollectTableFilters(TkrSqlContext& context, TkrSqlTableProxy* table, TkrSqlFilterList& list);
  // The same for two tables at once: a factor that filters A goes to ListA and one that
  // filters B to ListB. When a join relation of JoinRelations equates the filtered column with
  // a column of the other table, a copy aimed at that column goes to the other list too.
  // Either table (and its list) may be null.
  void CollectWhereFilters(TkrSqlContext& context, TkrSqlTableProxy* a, TkrSqlTableProxy* b,
                           TkrSqlFilterList* listA, TkrSqlFilterList* listB,
                           const std::vector<TkrSqlCondFactor*>& joinRelations);
  // Sets an index range on Table from the filters (krSqlApplyFilterRange) with its trace;
  // LowDepth gets the key fields of the lower bound.
  bool ApplyFilterRange(TkrSqlContext& context, TkrSqlTableProxy* table, TkrSqlFilterList& filters,
                        int32_t* lowDepth = nullptr);
  // The records of the range's table under the filters (null: the query's own filters of the
  // table when FromQuery, else none), left in EstimatedRecords; the filter range stays set.
  // Answers the key fields of the lower bound of that range.
  int32_t EstimateRange(TkrSqlContext& context, TkrSqlRowRange& range, TkrSqlFilterList* filters,
                        bool fromQuery = false);

 private:
  // The hash and merge joins (krsqlHashJoin.cpp) use the trace, the ranges and the dispatcher.
  friend class TkrSqlBinaryJoin;
  friend class TkrSqlHashJoin;
  friend class TkrSqlMergeJoin;

  // ---- Trace ----
  bool Traced() const;
  bool Logging() const;
  bool VerboseOn() const;
  void Log(std::string_view text);
  void Verbose(std::string_view text);
  void Indent();
  void Outdent();
  std::string TraceName(TkrSqlTableProxy* table) const;

  // ---- Analysis ----
  struct TSegmentRelation;
  void AnalyzeRelations(bool useIndexes, TkrSqlContext& context);
  // One ordering pass over the candidates of one OR-term; true when it moved a table.
  bool OrderRelations(TkrSqlContext& context, TkrSqlRowRangeList& candidates, TkrSqlCondTerm& term,
                      TkrSqlRowRangeList& path, bool multiSolution);
  // The best key relation of Range under Term whose values read no table of Inner and whose
  // first factor is none of Used; null when there is none.
  std::unique_ptr<TkrSqlKeyRelation> KeyRelationOf(TkrSqlContext& context, TkrSqlCondTerm& term,
                                                   TkrSqlRowRange& range, TkrSqlRowRangeList& inner,
                                                   const std::vector<TkrSqlCondFactor*>& used);
  // Orders the tables of one OR-term from the outermost in, into Path (innermost first);
  // answers how many tables it reads without a relation.
  int32_t OrderOutsideIn(TkrSqlContext& context, TkrSqlCondTerm& term, TkrSqlRowRangeList& path);
  // The key relations a factor's offer makes through each index named; Best keeps the best.
  void BuildKeyRelations(TkrSqlContext& context, std::unique_ptr<TkrSqlKeyRelation>& best,
                         TkrSqlTableProxy* table, const TkrSqlKeyOffer& offer,
                         TkrSqlCondFactor* factor, TkrSqlCondTerm& term, TkrSqlRowRangeList& path,
                         int32_t dependsOn, const TkrSqlStringArray& indexNames);
  // The first factor of Term, other than the exclusions and those the path uses, that bounds
  // Column of Table by a value of no table of the path. With Opposite set, only a bound on the
  // other side of that operator counts (a second end of a range).
  bool FindSegmentRelation(TkrSqlContext& context, TkrSqlCondTerm& term, TkrSqlRowRangeList& path,
                           TkrSqlFieldProxy* column, TkrSqlTableProxy* table,
                           TkrSqlCondFactor* exclude1, TkrSqlCondFactor* exclude2,
                           TkrSqlRelOp opposite, TSegmentRelation& found);
  void KeepBetter(TkrSqlContext& context, std::unique_ptr<TkrSqlKeyRelation>& best,
                  std::unique_ptr<TkrSqlKeyRelation> candidate);
  bool IsBetterKeyRelation(TkrSqlContext& context, const TkrSqlKeyRelation& candidate,
                           const TkrSqlKeyRelation& best);
  bool IsBetterRange(TkrSqlContext& context, TkrSqlRowRange& candidate, TkrSqlRowRange* selected);
  // 1: B, 0: A. Without filter lists, each table's filters from the query are estimated with.
  int ChooseBetterTable(TkrSqlContext& context, TkrSqlRowRange& a, TkrSqlRowRange& b,
                        TkrSqlFilterList* filtersA, TkrSqlFilterList* filtersB);
  bool ValueIsConstant(TkrSqlContext& context, TkrSqlNode* value) const;
  // Keeps a value an offer made as long as the relations that use it.
  TkrSqlNode* KeepValue(TkrSqlKeyOffer& offer);

  // ---- Access paths and temporary join indices ----
  bool IsFullyOptimized();
  void MarkIndexedTables();
  // Adds indices on the columns of the tables no relation reaches; true when one was added.
  bool SuggestJoinIndexes(TkrSqlContext& context);
  bool ProposeIndexes(TkrSqlTableProxy* table, const std::vector<std::string>& columns);
  bool AddJoinIndex(TkrSqlTableProxy* table, std::vector<std::string> columns);

  // ---- Dumps ----
  void DumpIndices();
  void DumpAccessPath(const std::string& title, TkrSqlRowRangeList& path);
  void DumpKeyRelation(const TkrSqlKeyRelation& relation);
  void LogKeyRelation(const TkrSqlKeyRelation& relation);
  void DumpReason(const TkrSqlKeyRelation& candidate, const TkrSqlKeyRelation& best);

  // ---- Output order ----
  enum class TOrderCheck : uint8_t { Match, Planned, Written };
  // The wanted key fields of the order descriptor (empty when its key is not composite).
  TkrSqlIndexSegmentInfoArray WantedSegments() const;
  // The position in the order scope of the name the query shows for the table's column.
  int ExposedPosition(TkrSqlTableProxy* table, int32_t fieldNumber, std::string& name) const;
  // 2: the index reads its leading key fields in the wanted order, 1: in reverse, 0: neither
  // (Reason tells why when it says).
  int CompareOrder(TkrSqlTableProxy* table, const TkrSqlIndexSegmentInfoArray& index, int32_t count,
                   const TkrSqlIndexSegmentInfoArray& wanted, TOrderCheck check,
                   std::string& reason) const;
  int MatchOutputOrder();
  int PlannedOutputOrder();
  void CheckOutputSorted(TkrSqlContext& context);

  // ---- Row production ----
  // The hash join of a two-table build (krsqlHashJoin.cpp); true when it produced the rows.
  bool TryBinaryJoin(TkrSqlContext& context, bool useIndexes, void* callbackArgument,
                     int32_t& rowsRead);
  void ProcessLevel(void* callbackArgument);
  // The records the CONTAINS predicate's search finds, each passed to NextRow
  // (krsqlContainsSearch.cpp).
  void ContainsSearch(TkrSqlContext& context, TkrSqlTableProxy* table, void* callbackArgument);
  bool NextRow(void* callbackArgument);
  bool DispatchRow(void* callbackArgument);
  bool WriteUnmatchedRow(void* callbackArgument, TkrNRecordHash& matched);
  // The unmatched records of Visited with Nulls for the other table.
  void SecondPass(TkrSqlTableProxy* nulled, TkrSqlTableProxy* visited, TkrNRecordHash& matched,
                  void* callbackArgument);
  bool CallRowCallback(void* callbackArgument);
  // The tables of a list's ranges in order: held in place for a few, else in heap.
  using TRangeTables = TkrInPlaceArray<TkrSqlTableProxy*, 8>;
  static TRangeTables RangeTables(const TkrSqlRowRangeList& list);

  TkrSqlContext* context_ = nullptr;
  TkrSqlSELECT* select_ = nullptr;
  TkrSqlJoinTableExp* joinedTable_ = nullptr;
  TkrSqlDatabaseProxy* database_ = nullptr;
  TkrSqlBlock* block_ = nullptr;
  TkrSqlCondExp* condition_ = nullptr;
  bool copyBlobValues_ = false;
  bool isSubQuery_ = false;

  rtl::Owned<TkrIndexDescriptor> orderDescriptor_;
  TkrSqlRowRangeList ranges_;
  rtl::Owned<TkrSqlRecordCopier> copier_;
  std::vector<TkrSqlSimpleExpression*> outputColumns_;
  std::vector<TkrSqlFieldProxy*> targetFields_;
  // One access path per OR-term of the condition, made by the analysis.
  std::vector<std::unique_ptr<TkrSqlRowRangeList>> accessPaths_;
  // The access path whose loops run.
  TkrSqlRowRangeList* runningPath_ = nullptr;
  // Values the key offers made (IS, LIKE) that relations point to.
  std::vector<rtl::Owned<TkrSqlNode>> madeValues_;

  int32_t level_ = 0;
  TkrSqlOuterJoinMode outerJoinMode_ = krSqlOuterJoinNone;
  TkrSqlBuilderRowCallback rowCallback_;
  std::unique_ptr<TkrNRecordHash> leftMatches_;
  std::unique_ptr<TkrNRecordHash> rightMatches_;
  std::unique_ptr<TkrNRecordHash> termRows_;
  bool firstTerm_ = false;
  bool lastTerm_ = false;
};

}  // namespace kr
