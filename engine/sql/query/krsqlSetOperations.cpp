// Evaluation of the set operations of a query expression: UNION and EXCEPT at the root,
// INTERSECT inside a term. Every operation fills a new temporary table whose columns are
// those of the first operand widened by the types of the others; operands are matched
// column by column by position.
#include <map>
#include <string>
#include <vector>

#include "engine/sql/binding/krsqlDatabaseProxy.h"
#include "engine/sql/binding/krsqlFieldDefs.h"
#include "engine/sql/binding/krsqlFieldProxy.h"
#include "engine/sql/binding/krsqlRecordCopier.h"
#include "engine/sql/binding/krsqlTableProxy.h"
#include "engine/sql/expressions/krsqlValues.h"
#include "engine/sql/framework/krsqlContext.h"
#include "engine/sql/query/krsqlJoin.h"
#include "engine/sql/query/krsqlSelect.h"
#include "engine/sql/query/krsqlSetOps.h"
#include "engine/sql/query/krsqlTableExp.h"
#include "engine/sql/routines/krsqlStoredProcedures.h"
#include "platform/rtl/SysUtils.h"

namespace kr {

namespace {

constexpr std::string_view kUnit = "krsqlSetOperations";

using TRow = std::vector<rtl::Variant>;

// Rows in the general variant order, column by column; two Nulls are equal.
struct TRowLess {
  bool operator()(const TRow& a, const TRow& b) const {
    for (size_t i = 0; i < a.size() && i < b.size(); ++i)
      if (const int order = krSqlVariantOrder(a[i], b[i])) return order < 0;
    return a.size() < b.size();
  }
};

void ReadRow(const TkrSqlTableProxy& table, int32_t columns, TRow& row) {
  row.resize(size_t(columns));
  for (int32_t i = 0; i < columns; ++i) table.GetField(i)->GetValue(nullptr, row[size_t(i)]);
}

void FreeOwned(TkrSqlTableProxy* table, const TkrSqlNode* owner) {
  if (!table || table->Owner() != owner) return;
  table->SetOwner(nullptr);
  table->Free();
}

[[noreturn]] void RaiseColumnCountMismatch(const TkrSqlNode& statement) {
  throw rtl::Exception("Column number mismatch in UNION/EXCEPT/INTERCEPT statement:\"" +
                       rtl::WideToAnsi(statement.GetSqlText()) + "\"");
}

// The result table of operands: the first operand's columns (names included) widened by
// the types of the others.
TkrSqlTableProxy* CreateCombinedTable(TkrSqlDatabaseProxy& database, TkrSqlNode* owner,
                                      const std::vector<TkrSqlTableProxy*>& operands,
                                      const TkrSqlNode& statement) {
  std::unique_ptr<TkrSqlFieldDefList> defs = operands.front()->GetFieldDefs();
  for (size_t i = 1; i < operands.size(); ++i) {
    if (operands[i]->FieldCount() != operands.front()->FieldCount())
      RaiseColumnCountMismatch(statement);
    defs->MergeTypes(*operands[i]->GetFieldDefs());
  }
  return database.CreateTempTable(owner, *defs);
}

// Appends every row of source to target, column I to column I.
void AppendRows(TkrSqlTableProxy& source, TkrSqlTableProxy& target) {
  TkrSqlRecordCopier copier(true);
  for (int32_t i = 0; i < target.FieldCount(); ++i)
    copier.AddField(source.GetField(i), target.GetField(i));
  for (bool more = source.First(); more; more = source.Next()) {
    target.InitRecord();
    copier.CopyRecord();
    target.InsertRecord();
  }
}

// Replaces the rows of table by one row of each group of equal rows (Null equal to Null).
void RemoveDuplicates(TkrSqlContext& context, TkrSqlTableProxy& table, TkrSqlNode* owner) {
  table.TakeOverCursor(table.CopyDistinct(&context, owner, false, false, true, true));
}

// Matches the rows of result against those of other, each row of other serving at most once
// when consume is set. With keepMatched (INTERSECT) the rows without a match are deleted;
// otherwise (EXCEPT) the rows with one are.
void MatchRows(TkrSqlTableProxy& result, TkrSqlTableProxy& other, bool keepMatched, bool consume) {
  const int32_t columns = result.FieldCount();
  std::map<TRow, int64_t, TRowLess> available;
  TRow row;
  for (bool more = other.First(); more; more = other.Next()) {
    ReadRow(other, columns, row);
    ++available[row];
  }
  std::vector<int64_t> doomed;
  for (bool more = result.First(); more; more = result.Next()) {
    ReadRow(result, columns, row);
    auto match = available.find(row);
    const bool matched = match != available.end() && match->second > 0;
    if (matched && consume) --match->second;
    if (matched != keepMatched) doomed.push_back(result.GetRefNr());
  }
  for (const int64_t refNr : doomed) {
    if (const int32_t rc = result.GotoRefNr(refNr)) throw EkrSqlException(rc);
    if (const int32_t rc = result.DeleteRecord()) throw EkrSqlException(rc);
  }
}

// The table the operations of statement fill: created on the operands' columns and freed
// again when filling it fails.
template <class F>
TkrSqlTableProxy* BuildResult(TkrSqlDatabaseProxy* database, TkrSqlNode* owner,
                              const std::vector<TkrSqlTableProxy*>& operands,
                              const TkrSqlNode& statement, F&& fill) {
  if (!database) database = operands.front()->DatabaseProxy();
  TkrSqlTableProxy* result = CreateCombinedTable(*database, owner, operands, statement);
  try {
    krSqlFillInTransaction(*database, [&] {
      AppendRows(*operands.front(), *result);
      fill(*result);
    });
  } catch (...) {
    FreeOwned(result, owner);
    throw;
  }
  return result;
}

// EXCEPT compares rows of every column: the large-object columns cannot take part.
void CheckExceptColumns(const TkrSqlTableProxy& result) {
  for (int32_t i = 0; i < result.FieldCount(); ++i) {
    TkrSqlFieldProxy* field = result.GetField(i);
    const TkrFieldType type = field->DataType();
    if (type == krtBlob || type == krtBlobMemo || type == krtBlobGraphic || type == krtBlobWideMemo)
      throw EkrSqlException(krNoCode,
                            "All columns participating in an EXCEPT statement must be sortable (" +
                                field->Name() + ")");
  }
}

}  // namespace

void krSqlHandOutSetResult(TkrSqlTableProxy* result, uint8_t& liveResult,
                           TkrAbstractCursor*& cursor) {
  if (cursor) {
    cursor->Free();
    cursor = nullptr;
  }
  liveResult = 0;
  result->SetKeepCursor(true);
  cursor = result->GetCursor();
  result->SetOwner(nullptr);
  result->Free();
}

// ---- INTERSECT -----------------------------------------------------------------------------

TkrSqlTableProxy* TkrSqlNonJoinTablePrimary::OpenResult(TkrSqlContext& context, bool fill) {
  if (query_) return query_->OpenResult(context, fill);
  if (nested_) return nested_->OpenResult(context, fill);
  if (auto* call = dynamic_cast<TkrSqlExecStatement*>(call_.get()))
    return call->OpenResult(context);
  RaiseNotImplemented(" a procedure call as a set operand");
}

TkrSqlTableProxy* TkrSqlNonJoinTableExp::OpenResult(TkrSqlContext& context, bool fill) {
  return RequiredTerm().OpenResult(context, fill);
}

void TkrSqlNonJoinTableTerm::FreeResult() {
  TkrSqlTableProxy* result = result_;
  result_ = nullptr;
  FreeOwned(result, this);
}

TkrSqlTableProxy* TkrSqlNonJoinTableTerm::OpenResult(TkrSqlContext& context, bool fill) {
  if (PrimaryCount() == 0) return RequiredFirstPrimary().OpenResult(context, fill);
  TkrSqlTableProxy* fresh = EvaluateIntersect(context, this);
  FreeResult();
  result_ = fresh;
  return result_;
}

TkrSqlTableProxy* TkrSqlNonJoinTableTerm::EvaluateIntersect(TkrSqlContext& context,
                                                            TkrSqlNode* owner) {
  if (PrimaryCount() == 0) rtl::AssertFailed(kUnit, "INTERSECT without operands", __LINE__);
  // Each operand's result is its query's own: it stays valid while the others are computed.
  std::vector<TkrSqlTableProxy*> operands{RequiredFirstPrimary().OpenResult(context, true)};
  for (int i = 0; i < PrimaryCount(); ++i)
    operands.push_back(GetPrimary(i)->OpenResult(context, true));
  TkrSqlRootNode* root = Owner();
  return BuildResult(
      root ? root->Database() : nullptr, owner, operands, *this, [&](TkrSqlTableProxy& result) {
        for (int i = 0; i < PrimaryCount(); ++i) {
          TkrSqlTableProxy* operand = operands[size_t(i) + 1];
          // Without ALL each side counts every row once.
          TkrSqlTableProxy* distinct = nullptr;
          if (!GetPrimary(i)->All()) {
            RemoveDuplicates(context, result, owner);
            distinct = operand->CopyDistinct(&context, owner, false, false, true, true);
            operand = distinct;
          }
          try {
            MatchRows(result, *operand, true, true);
          } catch (...) {
            FreeOwned(distinct, owner);
            throw;
          }
          FreeOwned(distinct, owner);
        }
      });
}

// ---- UNION and EXCEPT ----------------------------------------------------------------------

bool TkrSqlTableExp::HasSetOperations() const {
  if (OperandCount() > 0) return true;
  if (NestedTableExp() || JoinedTable() || !NonJoinTableExp()) return false;
  TkrSqlNonJoinTableTerm* term = NonJoinTableExp()->Term();
  return term && term->PrimaryCount() > 0;
}

TkrSqlTableProxy* TkrSqlTableExp::ComputeSetResult(TkrSqlContext& context) {
  if (OperandCount() > 0) return EvaluateSetOperations(context);
  return NonJoinTableExp()->Term()->EvaluateIntersect(context, this);
}

TkrSqlTableProxy* TkrSqlTableExp::EvaluateSetOperations(TkrSqlContext& context) {
  TkrSqlTableProxy* first = nullptr;
  if (NestedTableExp())
    first = NestedTableExp()->OpenResult(context, true);
  else if (JoinedTable())
    first = JoinedTable()->OpenResult(context, true);
  else if (NonJoinTableExp())
    first = NonJoinTableExp()->OpenResult(context, true);
  else
    rtl::AssertFailed(kUnit, "a table expression without its parts", __LINE__);
  std::vector<TkrSqlTableProxy*> operands{first};
  for (int i = 0; i < OperandCount(); ++i)
    operands.push_back(GetOperand(i)->OpenResult(context, true));
  return BuildResult(Database(), this, operands, *this, [&](TkrSqlTableProxy& result) {
    for (int i = 0; i < OperandCount(); ++i) {
      TkrSqlNonJoinTableTerm* term = GetOperand(i);
      TkrSqlTableProxy& operand = *operands[size_t(i) + 1];
      if (term->Kind() == kSqlSetExcept) {
        CheckExceptColumns(result);
        MatchRows(result, operand, false, term->All());
        continue;
      }
      AppendRows(operand, result);
      if (!term->All()) RemoveDuplicates(context, result, this);
    }
  });
}

TkrSqlTableProxy* TkrSqlTableExp::OpenResult(TkrSqlContext& context, bool live) {
  if (HasSetOperations()) {
    TkrSqlTableProxy* fresh = ComputeSetResult(context);
    // A kept table stays the one the readers of the result hold.
    if (resultTable_)
      resultTable_->TakeOverCursor(fresh);
    else
      resultTable_ = fresh;
    return resultTable_;
  }
  if (NestedTableExp()) return NestedTableExp()->OpenResult(context, live);
  if (JoinedTable()) return JoinedTable()->OpenResult(context, live);
  if (!NonJoinTableExp())
    rtl::AssertFailed(kUnit, "a table expression without its parts", __LINE__);
  return NonJoinTableExp()->OpenResult(context, live);
}

void TkrSqlTableExp::FreeResultTable() {
  TkrSqlTableProxy* result = resultTable_;
  resultTable_ = nullptr;
  FreeOwned(result, this);
}

}  // namespace kr
