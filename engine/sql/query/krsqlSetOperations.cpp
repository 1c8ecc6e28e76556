// Evaluation of the set operations of a query expression: UNION and EXCEPT at the root,
// INTERSECT inside a term. Every operation fills a new temporary table whose columns are
// those of the first operand widened by the types of the others; operands are matched
// column by column by position.
#include <algorithm>
#include <optional>
#include <string>
#include <typeinfo>
#include <vector>

#include "engine/sql/binding/krsqlDatabaseProxy.h"
#include "engine/sql/binding/krsqlFieldDefs.h"
#include "engine/sql/binding/krsqlFieldProxy.h"
#include "engine/sql/binding/krsqlRecordCopier.h"
#include "engine/sql/binding/krsqlTableProxy.h"
#include "engine/sql/expressions/krsqlStoredIntegers.h"
#include "engine/sql/expressions/krsqlValues.h"
#include "engine/sql/framework/krsqlContext.h"
#include "engine/sql/query/krsqlJoin.h"
#include "engine/sql/query/krsqlSelect.h"
#include "engine/sql/query/krsqlSetOps.h"
#include "engine/sql/query/krsqlTableExp.h"
#include "engine/sql/routines/krsqlStoredProcedures.h"
#include "platform/rtl/ByteCoding.h"
#include "platform/rtl/SysUtils.h"

namespace kr {

namespace {

constexpr std::string_view kUnit = "krsqlSetOperations";

// A value of a row as the matching keeps it: Nulls, integers of every width and doubles
// by value (the common kinds, compared without the general order's detours); any other kind
// as the variant, Other its position among the variants beside the row.
struct TCell {
  enum TKind : uint8_t { kNull, kInteger, kDouble, kVariant };
  union {
    int64_t integer;
    double real;
  };
  uint32_t other;
  TKind kind;
};

TCell::TKind CellKind(rtl::TVarType type) {
  switch (type) {
    case rtl::varNull:
      return TCell::kNull;
    case rtl::varShortInt:
    case rtl::varByte:
    case rtl::varSmallint:
    case rtl::varWord:
    case rtl::varInteger:
    case rtl::varLongWord:
    case rtl::varInt64:
      return TCell::kInteger;
    case rtl::varDouble:
      return TCell::kDouble;
    default:
      return TCell::kVariant;
  }
}

// The cell of value; a variant cell refers to position other.
TCell MakeCell(const rtl::Variant& value, uint32_t other) {
  TCell cell;
  cell.kind = CellKind(value.VarType());
  cell.other = other;
  if (cell.kind == TCell::kInteger)
    cell.integer = value.AsInt64();
  else if (cell.kind == TCell::kDouble)
    cell.real = value.AsDouble();
  else
    cell.integer = 0;
  return cell;
}

// Reads the cells of the rows in a table's record buffer, column by column. Integers of a plain
// field are read from the record as they lie there (value and null bit, as its value would
// give them); any other column through its field, a variant cell leaving its value in value.
class TCellReader {
 public:
  explicit TCellReader(const TkrSqlTableProxy& table) : table_(table) {
    for (int32_t i = 0; i < table.FieldCount(); ++i) {
      TkrSqlFieldProxy* field = table.GetField(i);
      TColumn column{field, field->DataType(), field->Offset(), 0, 0, false};
      if (typeid(*field) == typeid(TkrSqlFieldProxy) && !field->IsBlob() &&
          krSqlIsStoredIntegerType(column.type) && field->FieldsDescriptor()) {
        const int32_t number = field->FieldNumber();
        column.nullByte = field->FieldsDescriptor()->GetNullMapOffset() + (number >> 3);
        column.nullBit = static_cast<uint8_t>(1u << (number & 7));
        column.stored = true;
      }
      columns_.push_back(column);
    }
  }

  // The cell of column i of the current row; a variant cell refers to position other.
  TCell Read(size_t i, rtl::Variant& value, uint32_t other) const {
    const TColumn& column = columns_[i];
    const uint8_t* record = table_.RecordBuffer();
    if (column.stored && record) {
      TCell cell;
      cell.other = other;
      krSqlReadStoredInteger(column.type, record + column.offset, cell.integer);
      cell.kind = (record[column.nullByte] & column.nullBit) ? TCell::kNull : TCell::kInteger;
      return cell;
    }
    column.field->GetValue(nullptr, value);
    return MakeCell(value, other);
  }

  bool Reads(const TkrSqlTableProxy& table) const { return &table == &table_; }

 private:
  struct TColumn {
    TkrSqlFieldProxy* field;
    TkrFieldType type;
    int32_t offset;
    int32_t nullByte;
    uint8_t nullBit;
    bool stored;
  };
  const TkrSqlTableProxy& table_;
  std::vector<TColumn> columns_;
};

rtl::Variant CellValue(const TCell& cell) {
  if (cell.kind == TCell::kInteger) return rtl::Variant(cell.integer);
  if (cell.kind == TCell::kDouble) return rtl::Variant(cell.real);
  return rtl::Null();
}

template <class T>
int Order(T a, T b) {
  return a < b ? -1 : (b < a ? 1 : 0);
}

// The general variant order (krSqlVariantOrder) of two cells, each with the variants its
// row's variant cells refer to; two Nulls are equal.
int CompareCells(const TCell& a, const rtl::Variant* aOthers, const TCell& b,
                 const rtl::Variant* bOthers) {
  if (a.kind == TCell::kInteger && b.kind == TCell::kInteger) return Order(a.integer, b.integer);
  if (a.kind != TCell::kVariant && b.kind != TCell::kVariant) {
    if (a.kind == TCell::kNull || b.kind == TCell::kNull)
      return Order(a.kind != TCell::kNull, b.kind != TCell::kNull);
    const double x = a.kind == TCell::kInteger ? double(a.integer) : a.real;
    const double y = b.kind == TCell::kInteger ? double(b.integer) : b.real;
    return Order(x, y);
  }
  if (a.kind == TCell::kVariant && b.kind == TCell::kVariant)
    return krSqlVariantOrder(aOthers[a.other], bOthers[b.other]);
  if (a.kind == TCell::kVariant) return krSqlVariantOrder(aOthers[a.other], CellValue(b));
  return krSqlVariantOrder(CellValue(a), bOthers[b.other]);
}

int CompareRows(const TCell* a, const rtl::Variant* aOthers, const TCell* b,
                const rtl::Variant* bOthers, size_t columns) {
  for (size_t i = 0; i < columns; ++i)
    if (const int order = CompareCells(a[i], aOthers, b[i], bOthers)) return order;
  return 0;
}

// Orders the row numbers by less, equal rows in their order. Rows often come as a few runs
// already in order (each operand read in the order of a key): those are merged, not sorted
// again.
template <class F>
void SortRowNumbers(std::vector<size_t>& order, F&& less) {
  constexpr size_t kMostRuns = 8;
  std::vector<size_t> starts;
  for (size_t i = 1; i < order.size(); ++i) {
    if (!less(order[i], order[i - 1])) continue;
    if (starts.size() == kMostRuns) {
      std::stable_sort(order.begin(), order.end(), less);
      return;
    }
    starts.push_back(i);
  }
  for (size_t k = 0; k < starts.size(); ++k) {
    const size_t end = k + 1 < starts.size() ? starts[k + 1] : order.size();
    std::inplace_merge(order.begin(), order.begin() + ptrdiff_t(starts[k]),
                       order.begin() + ptrdiff_t(end), less);
  }
}

// An operand's rows: read back from its result table, or handed on one by one by a plain
// query as it makes them (never stored). Table holds the fields of each row either way.
struct TOperand {
  TkrSqlTableProxy* table = nullptr;
  TkrSqlSELECT* stream = nullptr;

  // Calls row() with each row in table's record buffer.
  template <class F>
  void ForEachRow(TkrSqlContext& context, F&& row) {
    if (!stream) {
      for (bool more = table->First(); more; more = table->Next()) row();
      return;
    }
    struct TSink {
      F& row;
      static void Row(void* object, TkrSqlTableProxy*) { static_cast<TSink*>(object)->row(); }
    } sink{row};
    int32_t rowsRead = 0;
    stream->StreamRows(context, &TSink::Row, &sink, rowsRead);
  }
};

// A primary's rows: a plain query hands them on, any other fills its result table.
TOperand OpenOperand(TkrSqlContext& context, TkrSqlNonJoinTablePrimary& primary) {
  TkrSqlSELECT* query = primary.Query();
  if (query && !primary.Nested() && !primary.Call())
    if (TkrSqlTableProxy* rows = query->BeginRowStream(context, nullptr)) return {rows, query};
  return {primary.OpenResult(context, true), nullptr};
}

TOperand OpenOperand(TkrSqlContext& context, TkrSqlNonJoinTableTerm& term) {
  if (term.PrimaryCount() == 0 && term.FirstPrimary())
    return OpenOperand(context, *term.FirstPrimary());
  return {term.OpenResult(context, true), nullptr};
}

// The rows of an operand read once into one flat array and sorted, as groups of equal rows,
// each with the number of its rows not yet taken (at most one when distinct).
class TRowGroups {
 public:
  TRowGroups(TkrSqlContext& context, TOperand& operand, int32_t columns, bool distinct)
      : columns_(size_t(columns)) {
    TkrSqlTableProxy& table = *operand.table;
    if (!operand.stream) cells_.reserve(size_t(table.RecordCount()) * columns_);
    rtl::Variant value;
    const TCellReader reader(table);
    operand.ForEachRow(context, [&] {
      for (size_t i = 0; i < columns_; ++i) {
        cells_.push_back(reader.Read(i, value, uint32_t(others_.size())));
        if (cells_.back().kind == TCell::kVariant) others_.push_back(std::move(value));
      }
    });
    const size_t rows = columns_ ? cells_.size() / columns_ : 0;
    std::vector<size_t> order(rows);
    for (size_t r = 0; r < rows; ++r) order[r] = r;
    SortRowNumbers(order, [&](size_t a, size_t b) {
      return CompareRows(Row(a), others_.data(), Row(b), others_.data(), columns_) < 0;
    });
    for (const size_t r : order) {
      if (!groups_.empty() &&
          CompareRows(Row(groups_.back()), others_.data(), Row(r), others_.data(), columns_) == 0) {
        if (!distinct) ++available_.back();
        continue;
      }
      groups_.push_back(r);
      available_.push_back(1);
    }
  }

  // True when a row equal to the current row of table is left; with consume it is taken.
  bool Take(const TkrSqlTableProxy& table, bool consume) {
    probe_.resize(columns_);
    probeOthers_.resize(columns_);
    if (!probeReader_ || !probeReader_->Reads(table)) probeReader_.emplace(table);
    for (size_t i = 0; i < columns_; ++i)
      probe_[i] = probeReader_->Read(i, probeOthers_[i], uint32_t(i));
    const auto compare = [&](size_t group) {
      return CompareRows(Row(group), others_.data(), probe_.data(), probeOthers_.data(), columns_);
    };
    // The first group not before the row. Rows are often asked for in order: the search
    // starts at the group found last and widens its step from there.
    const size_t n = groups_.size();
    const auto before = [&](size_t g) { return compare(groups_[g]) < 0; };
    size_t low = 0, high = n;
    if (hint_ == 0 || (hint_ <= n && before(hint_ - 1))) {
      low = hint_;
      size_t step = 1;
      while (low + step - 1 < n && before(low + step - 1)) {
        low += step;
        step *= 2;
      }
      high = std::min(n, low + step - 1);
    }
    while (low < high) {
      const size_t middle = low + (high - low) / 2;
      if (before(middle))
        low = middle + 1;
      else
        high = middle;
    }
    hint_ = low;
    if (low == n || compare(groups_[low]) != 0) return false;
    int64_t& available = available_[low];
    if (available == 0) return false;
    if (consume) --available;
    return true;
  }

 private:
  const TCell* Row(size_t r) const { return cells_.data() + r * columns_; }

  size_t columns_;
  std::vector<TCell> cells_;          // columns_ per row
  std::vector<rtl::Variant> others_;  // the values of the variant cells
  std::vector<size_t> groups_;        // the first row of each group, in the rows' order
  std::vector<int64_t> available_;    // per group
  std::vector<TCell> probe_;
  std::vector<rtl::Variant> probeOthers_;   // the values of the probe's variant cells
  std::optional<TCellReader> probeReader_;  // of the table the probe rows come from
  size_t hint_ = 0;                         // the group Take found last
};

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
                                      const std::vector<TOperand>& operands,
                                      const TkrSqlNode& statement) {
  const TkrSqlTableProxy& first = *operands.front().table;
  std::unique_ptr<TkrSqlFieldDefList> defs = first.GetFieldDefs();
  for (size_t i = 1; i < operands.size(); ++i) {
    if (operands[i].table->FieldCount() != first.FieldCount()) RaiseColumnCountMismatch(statement);
    defs->MergeTypes(*operands[i].table->GetFieldDefs());
  }
  return database.CreateTempTable(owner, *defs);
}

// Appends the rows of source for which keep() answers true to target, column I to column I,
// in batches; keep() sees each row as target holds it.
template <class F>
void AppendRowsWhere(TkrSqlContext& context, TOperand& source, TkrSqlTableProxy& target, F&& keep) {
  TkrSqlRecordCopier copier(true);
  for (int32_t i = 0; i < target.FieldCount(); ++i)
    copier.AddField(source.table->GetField(i), target.GetField(i));
  target.BeginBulkInsert();
  try {
    source.ForEachRow(context, [&] {
      // A whole record moved over leaves nothing of the one before to clear.
      if (!copier.Prepared() || !copier.WholeRecord()) target.InitRecord();
      copier.CopyRecord();
      if (keep()) target.InsertRecord();
    });
  } catch (...) {
    target.EndBulkInsert(true);
    throw;
  }
  target.EndBulkInsert(false);
}

// Appends every row of source to target, column I to column I.
void AppendRows(TkrSqlContext& context, TOperand& source, TkrSqlTableProxy& target) {
  AppendRowsWhere(context, source, target, [] { return true; });
}

// Whether the row in target's record buffer has (keepMatched) or has not a match among
// available; with consume a match is taken.
struct TMatch {
  TkrSqlTableProxy& target;
  TRowGroups& available;
  bool keepMatched;
  bool consume;

  bool operator()() { return available.Take(target, consume) == keepMatched; }
};

// Appends the rows of source to the empty target that have (keepMatched) or have not a match
// among available, as MatchRows would leave them after AppendRows: each row is compared as
// target holds it.
void AppendMatchedRows(TkrSqlContext& context, TOperand& source, TRowGroups& available,
                       TkrSqlTableProxy& target, bool keepMatched, bool consume) {
  AppendRowsWhere(context, source, target, TMatch{target, available, keepMatched, consume});
}

// Replaces the rows of table by one row of each group of equal rows (Null equal to Null).
void RemoveDuplicates(TkrSqlContext& context, TkrSqlTableProxy& table, TkrSqlNode* owner) {
  table.TakeOverCursor(table.CopyDistinct(&context, owner, false, false, true, true));
}

// Matches the rows of result against available, each row of it serving at most once when
// consume is set. With keepMatched (INTERSECT) the rows without a match are deleted;
// otherwise (EXCEPT) the rows with one are.
void MatchRows(TkrSqlTableProxy& result, TRowGroups& available, bool keepMatched, bool consume) {
  std::vector<int64_t> doomed;
  for (bool more = result.First(); more; more = result.Next())
    if (available.Take(result, consume) != keepMatched) doomed.push_back(result.GetRefNr());
  for (const int64_t refNr : doomed) {
    if (const int32_t rc = result.GotoRefNr(refNr)) throw EkrSqlException(rc);
    if (const int32_t rc = result.DeleteRecord()) throw EkrSqlException(rc);
  }
}

// Rows on their way into a result (a run of UNION operands from the first operand on, or the
// first rows of an INTERSECT), kept in memory as the result table would hold them (each row's
// record and its values) while they fit, and stored once they are complete. Making them
// distinct leaves them as the distinct copy of the table would: ordered on every
// column (Nulls first), the first row of each run of equal rows kept. Only columns of integer
// types qualify, whose order here is the order of their keys; rows beyond the memory allowance
// go to the table, which then makes its distinct copy as before.
class TKeptRows {
 public:
  explicit TKeptRows(TkrSqlTableProxy& result)
      : result_(result),
        reader_(result),
        columns_(size_t(result.FieldCount())),
        recordLength_(size_t(result.RecordLength())) {}

  // Whether the result's columns qualify.
  static bool Fits(const TkrSqlTableProxy& result) {
    for (int32_t i = 0; i < result.FieldCount(); ++i) {
      // Automatic values are given as the rows are stored, not as they are kept here.
      const TkrFieldType type = result.GetField(i)->DataType();
      if (!krSqlIsIntegerType(type) || type == krtAutoInc || type == krtRecRev) return false;
    }
    return result.FieldCount() > 0;
  }

  // Appends the rows of source, column I to column I, for which keep() answers true (seeing
  // each row as the result holds it).
  template <class F>
  void AppendWhere(TkrSqlContext& context, TOperand& source, F&& keep) {
    AppendRowsWhere(context, source, result_, [&] { return keep() && Keep(); });
  }
  void Append(TkrSqlContext& context, TOperand& source) {
    AppendWhere(context, source, [] { return true; });
  }

  // The result so far without duplicates.
  void MakeDistinct(TkrSqlContext& context, TkrSqlNode* owner) {
    if (spilled_) {
      RemoveDuplicates(context, result_, owner);
      return;
    }
    const size_t rows = Rows();
    std::vector<size_t> order(rows);
    for (size_t r = 0; r < rows; ++r) order[r] = r;
    // Equal rows stay in their order: the first of them is kept.
    SortRowNumbers(order, [this](size_t a, size_t b) {
      return CompareRows(Cells(a), nullptr, Cells(b), nullptr, columns_) < 0;
    });
    std::vector<TCell> cells;
    std::vector<uint8_t> records;
    cells.reserve(cells_.size());
    records.reserve(records_.size());
    size_t last = 0;
    for (const size_t r : order) {
      if (!cells.empty() &&
          CompareRows(cells.data() + last, nullptr, Cells(r), nullptr, columns_) == 0)
        continue;
      last = cells.size();
      cells.insert(cells.end(), Cells(r), Cells(r) + columns_);
      records.insert(records.end(), Record(r), Record(r) + recordLength_);
    }
    cells_.swap(cells);
    records_.swap(records);
  }

  // Stores the rows kept in memory into the result.
  void Store() {
    if (spilled_) return;
    spilled_ = true;
    if (Rows() == 0) return;
    result_.BeginBulkInsert();
    try {
      StoreKept();
    } catch (...) {
      result_.EndBulkInsert(true);
      throw;
    }
    result_.EndBulkInsert(false);
  }

 private:
  // The memory the kept rows may take.
  static constexpr size_t kAllowance = size_t{64} << 20;

  size_t Rows() const { return columns_ ? cells_.size() / columns_ : 0; }
  const TCell* Cells(size_t r) const { return cells_.data() + r * columns_; }
  const uint8_t* Record(size_t r) const { return records_.data() + r * recordLength_; }

  // The row in the result's record buffer: kept (false), or to be inserted (true) once the
  // rows no longer fit, after the rows kept so far.
  bool Keep() {
    if (spilled_) return true;
    const uint8_t* record = result_.RecordBuffer();
    records_.insert(records_.end(), record, record + recordLength_);
    const size_t first = cells_.size();
    cells_.resize(first + columns_);
    bool plain = true;
    for (size_t i = 0; i < columns_; ++i) {
      TCell& cell = cells_[first + i];
      cell = reader_.Read(i, value_, 0);
      plain = plain && cell.kind != TCell::kVariant;
    }
    if (plain && records_.size() + cells_.size() * sizeof(TCell) <= kAllowance) return false;
    // Over the allowance (or a value of another kind): every kept row goes to the table, this
    // one among them.
    spilled_ = true;
    StoreKept();
    return false;
  }

  // Inserts the kept rows in their order (the caller's bulk insertion active) and frees them;
  // the record buffer ends holding the last of them.
  void StoreKept() {
    uint8_t* buffer = result_.RecordBuffer();
    for (size_t r = 0; r < Rows(); ++r) {
      std::copy(Record(r), Record(r) + recordLength_, buffer);
      result_.InsertRecord();
    }
    std::vector<TCell>().swap(cells_);
    std::vector<uint8_t>().swap(records_);
  }

  TkrSqlTableProxy& result_;
  TCellReader reader_;
  size_t columns_;
  size_t recordLength_;
  bool spilled_ = false;
  std::vector<TCell> cells_;      // columns_ per row
  std::vector<uint8_t> records_;  // recordLength_ per row
  rtl::Variant value_;            // a value read through its field
};

// The table the operations of statement fill: created on the operands' columns and freed
// again when filling it fails. Fill starts from the empty table.
template <class F>
TkrSqlTableProxy* BuildResult(TkrSqlDatabaseProxy* database, TkrSqlNode* owner,
                              const std::vector<TOperand>& operands, const TkrSqlNode& statement,
                              F&& fill) {
  if (!database) database = operands.front().table->DatabaseProxy();
  TkrSqlTableProxy* result = CreateCombinedTable(*database, owner, operands, statement);
  try {
    krSqlFillInTransaction(*database, [&] { fill(*result); });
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
  std::vector<TOperand> operands{OpenOperand(context, RequiredFirstPrimary())};
  for (int i = 0; i < PrimaryCount(); ++i) operands.push_back(OpenOperand(context, *GetPrimary(i)));
  TkrSqlRootNode* root = Owner();
  return BuildResult(
      root ? root->Database() : nullptr, owner, operands, *this, [&](TkrSqlTableProxy& result) {
        for (int i = 0; i < PrimaryCount(); ++i) {
          // Without ALL each side counts every row once.
          const bool distinct = !GetPrimary(i)->All();
          TRowGroups available(context, operands[size_t(i) + 1], result.FieldCount(), distinct);
          if (i > 0) {
            if (distinct) RemoveDuplicates(context, result, owner);
            MatchRows(result, available, true, true);
            continue;
          }
          // The first operand's rows without a match never enter the result. Without ALL
          // every row of a group matches or none does: the groups are made one row after.
          if (distinct && TKeptRows::Fits(result)) {
            TKeptRows kept(result);
            kept.AppendWhere(context, operands.front(), TMatch{result, available, true, false});
            kept.MakeDistinct(context, owner);
            kept.Store();
            continue;
          }
          AppendMatchedRows(context, operands.front(), available, result, true, !distinct);
          if (distinct) RemoveDuplicates(context, result, owner);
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
  TOperand first;
  if (NestedTableExp())
    first.table = NestedTableExp()->OpenResult(context, true);
  else if (JoinedTable())
    first.table = JoinedTable()->OpenResult(context, true);
  else if (NonJoinTableExp() && NonJoinTableExp()->Term())
    first = OpenOperand(context, *NonJoinTableExp()->Term());
  else if (NonJoinTableExp())
    first.table = NonJoinTableExp()->OpenResult(context, true);
  else
    rtl::AssertFailed(kUnit, "a table expression without its parts", __LINE__);
  std::vector<TOperand> operands{first};
  for (int i = 0; i < OperandCount(); ++i) operands.push_back(OpenOperand(context, *GetOperand(i)));
  return BuildResult(Database(), this, operands, *this, [&](TkrSqlTableProxy& result) {
    // The rows of UNION operands from the first on, while they are kept in memory: worth it
    // when one of them removes duplicates.
    bool distinct = false;
    for (int i = 0; i < OperandCount() && GetOperand(i)->Kind() != kSqlSetExcept; ++i)
      distinct = distinct || !GetOperand(i)->All();
    std::optional<TKeptRows> kept;
    for (int i = 0; i < OperandCount(); ++i) {
      TkrSqlNonJoinTableTerm* term = GetOperand(i);
      TOperand& operand = operands[size_t(i) + 1];
      if (term->Kind() != kSqlSetExcept && i == 0 && distinct && TKeptRows::Fits(result)) {
        kept.emplace(result);
        kept->Append(context, operands.front());
      }
      if (term->Kind() != kSqlSetExcept && kept) {
        kept->Append(context, operand);
        if (!term->All()) kept->MakeDistinct(context, this);
        continue;
      }
      if (kept) {
        kept->Store();
        kept.reset();
      }
      if (term->Kind() != kSqlSetExcept) {
        if (i == 0) AppendRows(context, operands.front(), result);
        AppendRows(context, operand, result);
        if (!term->All()) RemoveDuplicates(context, result, this);
        continue;
      }
      CheckExceptColumns(result);
      TRowGroups available(context, operand, result.FieldCount(), false);
      // An EXCEPT right after the first operand copies only the rows it keeps.
      if (i == 0)
        AppendMatchedRows(context, operands.front(), available, result, false, term->All());
      else
        MatchRows(result, available, false, term->All());
    }
    if (kept) kept->Store();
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
