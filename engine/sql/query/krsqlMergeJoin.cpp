/*
 * Joins two tables by sorting copies of their records on the join keys. Consider runs the cheap
 * checks first and splits the ON condition into join relations and filters for each table;
 * MergeJoin then fills a TSide for each table through PrepareSide and hands both to Walk. Walk
 * puts the stored record images back as the tables' record buffers, so the row builder sees them
 * as current records. No row is dispatched before Walk starts, so a refusal up to that point
 * leaves the output untouched for another kind of join.
 */
#include "engine/sql/query/krsqlMergeJoin.h"

#include <algorithm>
#include <limits>
#include <new>

#include "engine/sql/binding/krsqlDatabaseProxy.h"
#include "engine/sql/binding/krsqlFieldProxy.h"
#include "engine/sql/binding/krsqlTableProxy.h"
#include "engine/sql/expressions/krsqlCond.h"
#include "engine/sql/expressions/krsqlValues.h"
#include "engine/sql/framework/krsqlContext.h"
#include "engine/sql/query/krsqlJoin.h"
#include "engine/sql/query/krsqlSelect.h"
#include "engine/storage/krsrTimeoutHandling.h"
#include "platform/os/Threads.h"
#include "platform/rtl/SysUtils.h"

namespace kr {

// One table of the join: its join columns and, once prepared, the key values and record
// images of the records that pass its filters, in key order (Order) and apart the ones whose
// key holds a Null (NullKeyed).
struct TkrSqlMergeJoin::TSide {
  TkrSqlTableProxy* Table = nullptr;
  TkrSqlJoinColumns Columns;
  TkrSqlFilterList* Filters = nullptr;
  // Set when the join mode keeps this side's unmatched records: the left side for LEFT, the right
  // side for RIGHT, both for FULL.
  bool Preserved = false;
  // Set by PrepareSide only for a side without filters; MergeJoin reads it when it weighs the two
  // sizes.
  bool OwnIndex = false;
  size_t K = 0;
  size_t RecordLength = 0;
  std::vector<rtl::Variant> Keys;  // K per record
  std::vector<uint8_t> Records;    // RecordLength per record
  // Holds record numbers, not positions in Keys or Records, so sorting moves small integers and
  // leaves keys and images where they are.
  std::vector<uint32_t> Order;
  std::vector<uint32_t> NullKeyed;

  // With K = 2, record 3 has its values at Keys[6] and Keys[7]. The pointer holds only as long as
  // Keys does not grow.
  const rtl::Variant* Key(uint32_t record) const { return &Keys[record * K]; }
  uint8_t* Image(uint32_t record) { return Records.data() + record * RecordLength; }
};

namespace {

// Exact comparison without locale: 0 less, 1 equal, 2 greater (no Nulls reach it).
int CompareKeys(const rtl::Variant* a, const rtl::Variant* b, size_t k) {
  // The first column that differs decides: (1, 5) against (1, 7) is equal in column 0 and less in
  // column 1, so the result is 0.
  for (size_t i = 0; i < k; ++i)
    if (const int c = krSqlCompareVariantValues(a[i], b[i], 0, 0); c != 1) return c;
  return 1;
}

// The end of the group of equal keys that starts at Order[From].
size_t GroupEnd(const TkrSqlMergeJoin::TSide& side, size_t from) {
  // From must lie inside Order. The result is at least From + 1, which is what makes each round of
  // Walk advance; for the keys 3, 3, 5 and From = 0 it is 2.
  size_t to = from + 1;
  while (to < side.Order.size() &&
         CompareKeys(side.Key(side.Order[from]), side.Key(side.Order[to]), side.K) == 1)
    ++to;
  return to;
}

// Installs a record image as the table's record buffer for as long as it lives.
class TRecordImage {
 public:
  // The table's own buffer is kept in own_ and put back by the destructor. The image must outlive
  // this object, and the vector that holds it must not grow meanwhile.
  TRecordImage(TkrSqlTableProxy* table, uint8_t* image)
      : table_(table), own_(table->ExchangeRecordBuffer(image)) {}
  ~TRecordImage() { table_->ExchangeRecordBuffer(own_); }
  // A copy would put the table's own buffer back a second time, so copying is ruled out.
  TRecordImage(const TRecordImage&) = delete;
  TRecordImage& operator=(const TRecordImage&) = delete;

 private:
  TkrSqlTableProxy* table_;
  uint8_t* own_;
};

}  // namespace

bool TkrSqlMergeJoin::Consider(bool useIndexes, TkrSqlOuterJoinMode mode, void* callbackArgument,
                               int32_t& rowsRead) {
  TkrSqlRowBuilder& b = builder_;
  if (!b.joinedTable_) return false;
  Verbose("");
  Verbose("Considering merge join");
  if (b.joinedTable_->Natural() || b.joinedTable_->UsingList()) {
    Verbose("Join is natural or using -> Can't use merge join.");
    return false;
  }
  if (!useIndexes) {
    Verbose("optimization disabled");
    return false;
  }
  if (callbackArgument) {
    Verbose("UserData is <> nil");
    return false;
  }
  if (!b.condition_) {
    Verbose("No join condition");
    return false;
  }
  if (b.ranges_.Count() != 2) {
    Verbose("Not a binary join");
    return false;
  }
  TkrSqlTableProxy* table0 = b.ranges_.GetRange(0)->Table;
  TkrSqlTableProxy* table1 = b.ranges_.GetRange(1)->Table;
  const uint64_t count0 = table0->RecordCount();
  const uint64_t count1 = table1->RecordCount();
  // With 20 records on one side the other may have up to 1000, as 50 * 20 is not exceeded; 1001 is
  // refused. An empty table against a filled one is refused too, while two empty tables pass.
  if (count0 > kSizeRatio * count1 || count1 > kSizeRatio * count0) {
    Verbose("Mismatched table sizes - merge-joined deemed sub-optimal");
    return false;
  }
  if (krSqlIsMetaTableName(table0->TableName()) || krSqlIsMetaTableName(table1->TableName())) {
    Verbose("One more table is a meta-table, cannot merge-join those");
    return false;
  }
  if (b.condition_->TermCount() != 1) {
    Verbose("More than one logical term in join condition");
    return false;
  }
  if (b.rowCallback_) {
    Verbose("Loop proc assigned (not a row-producing expression)");
    return false;
  }
  // The filter lists belong to this call, and the sides built in MergeJoin only point to them, so
  // they have to live until MergeJoin returns.
  std::vector<TkrSqlCondFactor*> joins;
  TkrSqlOwnedFilters filters0;
  TkrSqlOwnedFilters filters1;
  if (!ClassifyTerm(*b.condition_->GetTerm(0), table0, table1, mode, joins, filters0.List,
                    filters1.List))
    return false;
  // False means that no row has been dispatched, because MergeJoin refuses only before it calls
  // Walk.
  if (MergeJoin(mode, joins, filters0.List, filters1.List, rowsRead, callbackArgument)) return true;
  Verbose("Simple merge join execution failed or was deemed sub-optimal");
  return false;
}

// Gathers the join columns, checks the memory, reads and sorts both sides, weighs their sizes once
// more and then writes the rows. Each early return leaves the tables without a range.
bool TkrSqlMergeJoin::MergeJoin(TkrSqlOuterJoinMode mode,
                                const std::vector<TkrSqlCondFactor*>& joins,
                                TkrSqlFilterList& filters0, TkrSqlFilterList& filters1,
                                int32_t& rowsRead, void* callbackArgument) {
  TkrSqlRowBuilder& b = builder_;
  Verbose("Preparing for possible merge join");
  TkrSqlCondExp* where = b.select_ ? b.select_->WhereCondition() : nullptr;
  if (where && VerboseOn())
    Verbose("Outer filter expression: " + rtl::WideToAnsi(where->GetSqlText()));
  TSide left;
  TSide right;
  left.Table = b.ranges_.GetRange(0)->Table;
  right.Table = b.ranges_.GetRange(1)->Table;
  left.Filters = &filters0;
  right.Filters = &filters1;
  left.Preserved = mode == krSqlOuterJoinLeft || mode == krSqlOuterJoinFull;
  right.Preserved = mode == krSqlOuterJoinRight || mode == krSqlOuterJoinFull;
  TraceTables("Simple outer join between ", left.Table, right.Table);
  if (!JoinColumns(joins, left.Table, right.Table, left.Columns, right.Columns)) return false;
  TraceJoinColumns(left.Columns, right.Columns);
  const uint64_t started = os::GetTickCount64();
  // Both lists are held in memory: the same allowance as the hash join's.
  uint64_t needed = 0;
  // For 1000 records of 100 bytes and two key columns a side needs 1000 * (100 + 2 *
  // sizeof(Variant) + 4) bytes. The counts are taken before any filter applies, and a negative
  // record length counts as 0.
  for (TSide* s : {&left, &right})
    needed += s->Table->RecordCount() *
              (uint64_t{s->Table->RecordLength() > 0 ? uint32_t(s->Table->RecordLength()) : 0} +
               sizeof(rtl::Variant) * s->Columns.size() + sizeof(uint32_t));
  if (!TkrSqlHashJoin::EnoughMemory(needed, SpareMemory())) {
    Verbose("Not enough memory is available to perform merge join");
    return false;
  }
  // The factors of a single term must all hold, so they can serve as filters of one table; with
  // several terms a row could still pass by another term. This has to come before PrepareSide,
  // which applies the filters while it reads.
  if (where && where->TermCount() == 1)
    b.CollectWhereFilters(context_, left.Table, right.Table, &filters0, &filters1, joins);

  // Whatever happens, the key ranges set for the join go with it.
  struct TRanges {
    TSide& L;
    TSide& R;
    ~TRanges() {
      L.Table->CancelRange();
      R.Table->CancelRange();
    }
  } ranges{left, right};
  // Ranges are dropped before the counts below are taken, so that these stand for the tables
  // without a range when they are compared with what the filters left.
  left.Table->CancelRange();
  right.Table->CancelRange();
  uint64_t visited = 0;
  const uint64_t leftCount0 = left.Table->RecordCount();
  const uint64_t rightCount0 = right.Table->RecordCount();
  // Only a failed allocation turns into a refusal here; other exceptions go on to the caller, with
  // the ranges cancelled on the way.
  try {
    if (!PrepareSide(left, visited)) return false;
    Verbose("");
    if (!PrepareSide(right, visited)) return false;
    Verbose("");
  } catch (const std::bad_alloc&) {
    Verbose("Not enough memory is available to perform merge join");
    return false;
  }
  // A side read along its own index that is far larger than the other is better reached
  // through that index by the standard join.
  const uint64_t leftCount = left.Order.size() + left.NullKeyed.size();
  const uint64_t rightCount = right.Order.size() + right.NullKeyed.size();
  // Holds when each side kept at least a tenth of its records: of 1000, 100 are enough and 99 are
  // not. The division is integral, so a table of fewer than 10 records passes even when nothing is
  // left of it.
  const bool sizesKept = leftCount >= leftCount0 / 10 && rightCount >= rightCount0 / 10;
  // With 500 records on the left, 5001 on the right are far larger and 5000 are not. Modes that
  // preserve the right side are left out, since its unmatched records are needed as well and must
  // be visited anyway.
  const bool rightFarLarger = (mode == krSqlOuterJoinNone || mode == krSqlOuterJoinLeft) &&
                              right.OwnIndex && rightCount > 10 * leftCount;
  const bool leftFarLarger = (mode == krSqlOuterJoinNone || mode == krSqlOuterJoinRight) &&
                             left.OwnIndex && leftCount > 10 * rightCount;
  if (sizesKept && (rightFarLarger || leftFarLarger)) return false;

  Log("");
  Log("Merge join");
  Log("");
  Log("Prep-time:" + std::to_string(os::GetTickCount64() - started));
  // The count includes records that the filters dropped. It is added only once the merge join goes
  // ahead, so the reads of a refused attempt do not show up in rowsRead.
  rowsRead = AddRowsRead(rowsRead, visited);
  Log("Records read:" + krFormatThousands(static_cast<int64_t>(visited)));
  Walk(left, right, callbackArgument);
  Log("Elapsed:" + std::to_string(os::GetTickCount64() - started));
  Log("Records written:" + krFormatThousands(b.RowsWritten));
  Log("");
  return true;
}

// Reads one table into its TSide and sorts it. Running out of memory leaves by std::bad_alloc,
// which MergeJoin catches.
bool TkrSqlMergeJoin::PrepareSide(TSide& side, uint64_t& visited) {
  Verbose("Preparing " + TraceName(side.Table));
  side.K = side.Columns.size();
  side.RecordLength = static_cast<size_t>(std::max(side.Table->RecordLength(), 0));
  if (side.Filters->empty()) {
    Verbose("No filters");
    bool unique = false;
    side.OwnIndex = FindJoinIndex(side.Table, side.Columns, unique, true, true);
    if (side.OwnIndex) Verbose("Table has a join index");
  } else {
    if (VerboseOn()) {
      Verbose("Filters:");
      for (TkrSqlCondFactor* filter : *side.Filters) Verbose(rtl::WideToAnsi(filter->GetSqlText()));
    }
    // The range only narrows what is read; Step still evaluates each filter on each record, so the
    // range need not be exact.
    builder_.ApplyFilterRange(context_, side.Table, *side.Filters);
  }
  if (!side.OwnIndex) Verbose("Table has no join index - sorting its join keys");
  // Serves only to reserve room and avoid repeated growth; the number of records stored may differ
  // from it.
  const uint64_t expected = side.Table->RecordCount();
  side.Keys.reserve(expected * side.K);
  side.Records.reserve(expected * side.RecordLength);
  struct TWalk {
    TkrSqlMergeJoin& Join;
    TSide& Side;
    uint64_t Visited = 0;
    static bool Step(void* object, void*) {
      auto& w = *static_cast<TWalk*>(object);
      TSide& s = w.Side;
      // The timeout is looked at on every 1024th record visited, dropped ones included.
      if ((++w.Visited & 1023) == 0) krTimeoutCheck();
      // A filter that gives anything but True, an unknown result from a Null included, drops the
      // record. Returning true goes on with the next one.
      for (TkrSqlCondFactor* filter : *s.Filters)
        if (filter->EvaluateTruth(w.Join.context_) != TkrSqlTruth::True) return true;
      // The number comes from the keys stored so far: 6 values with K = 2 make this record 3. Keys
      // and image are both appended for each kept record, Null keys included, so one number serves
      // both vectors.
      const auto record = static_cast<uint32_t>(s.Keys.size() / std::max<size_t>(s.K, 1));
      bool anyNull = false;
      for (TkrSqlFieldProxy* column : s.Columns) {
        s.Keys.emplace_back();
        JoinKeyValue(column, s.Keys.back());
        anyNull = anyNull || s.Keys.back().IsNull();
      }
      const uint8_t* image = s.Table->RecordBuffer();
      s.Records.insert(s.Records.end(), image, image + s.RecordLength);
      (anyNull ? s.NullKeyed : s.Order).push_back(record);
      return true;
    }
  } walk{*this, side};
  side.Table->ForEachRecord(nullptr, false, false, &TWalk::Step, &walk);
  visited += walk.Visited;
  Verbose("Rows copied:" +
          krFormatThousands(static_cast<int64_t>(side.Order.size() + side.NullKeyed.size())));
  // Along a join index the keys mostly come in order already; the exact comparison decides.
  std::stable_sort(side.Order.begin(), side.Order.end(), [&side](uint32_t a, uint32_t b) {
    // Only the result 0 counts as less, which gives the sort the strict order it needs. Records
    // with equal keys stay in the order they were read, and Null keys never get here because they
    // went to NullKeyed.
    return CompareKeys(side.Key(a), side.Key(b), side.K) == 0;
  });
  return true;
}

// At the top of each round i and j stand at the start of a group, and the round uses up a whole
// group on one side or on both. For left keys 1, 2, 2 and right keys 2, 2, 3 it passes over the 1,
// writes 2 * 2 rows for the 2s and leaves the 3 to the tail.
void TkrSqlMergeJoin::Walk(TSide& left, TSide& right, void* callbackArgument) {
  TkrSqlRowBuilder& b = builder_;
  uint64_t steps = 0;
  auto step = [&steps] {
    if ((++steps & 1023) == 0) krTimeoutCheck();
  };
  // The records of one side without a partner, with Nulls for the other table.
  auto unmatched = [&](TSide& side, TSide& other, const uint32_t* from, const uint32_t* to) {
    for (; from != to && !b.Stop; ++from) {
      step();
      // No image of the other table is installed at this point, so the Nulls go into its own
      // buffer and its stored images stay intact.
      other.Table->SetAllNull();
      TRecordImage image(side.Table, side.Image(*from));
      b.DispatchRow(callbackArgument);
    }
  };
  const std::vector<uint32_t>& l = left.Order;
  const std::vector<uint32_t>& r = right.Order;
  size_t i = 0;
  size_t j = 0;
  while (i < l.size() && j < r.size() && !b.Stop) {
    step();
    const int c = CompareKeys(left.Key(l[i]), right.Key(r[j]), left.K);
    if (c == 0) {
      const size_t end = GroupEnd(left, i);
      // The end is formed from data() because it may equal the size of the list, where l[end]
      // would not be a valid element.
      if (left.Preserved) unmatched(left, right, &l[i], l.data() + end);
      i = end;
    } else if (c == 2) {
      const size_t end = GroupEnd(right, j);
      if (right.Preserved) unmatched(right, left, &r[j], r.data() + end);
      j = end;
    } else {
      const size_t leftEnd = GroupEnd(left, i);
      const size_t rightEnd = GroupEnd(right, j);
      for (size_t x = i; x < leftEnd && !b.Stop; ++x) {
        // The left image stays installed for the whole inner loop while the right one changes with
        // each row.
        TRecordImage leftImage(left.Table, left.Image(l[x]));
        for (size_t y = j; y < rightEnd && !b.Stop; ++y) {
          step();
          TRecordImage rightImage(right.Table, right.Image(r[y]));
          b.DispatchRow(callbackArgument);
        }
      }
      i = leftEnd;
      j = rightEnd;
    }
  }
  // The tail of one side after the other ran out, then the records with a Null key.
  if (left.Preserved) {
    // Unless Stop ended the loop, at least one side is used up and its tail is empty. After a Stop
    // the calls below return without writing a row.
    unmatched(left, right, l.data() + i, l.data() + l.size());
    unmatched(left, right, left.NullKeyed.data(), left.NullKeyed.data() + left.NullKeyed.size());
  }
  if (right.Preserved) {
    unmatched(right, left, r.data() + j, r.data() + r.size());
    unmatched(right, left, right.NullKeyed.data(), right.NullKeyed.data() + right.NullKeyed.size());
  }
}

}  // namespace kr
