// The hash join of a row build over exactly two tables whose condition is one AND-term of
// equality join relations and single-table filters.
//
// The smaller table (the driver) is read once into an in-memory hash table keyed on its join
// columns, each entry holding a copy of the driver record (records with equal keys share an
// entry, the further ones as its duplicates); then the other table (the secondary) is read once and
// each of its records is looked up. Keys match by their hash and by an exact comparison of the
// values, without locale: two texts that only a locale's collation holds equal do not match here,
// although the nested loop's comparison would join them.
//
// LEFT, RIGHT and FULL outer joins are completed in the same run: an unmatched secondary
// record is written with Nulls for the driver while the secondary is read, the unmatched
// driver records afterwards with Nulls for the secondary.
//
// The classification of the condition's factors and the search for join indices serve the
// merge join too.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "engine/sql/query/krsqlKeyRelations.h"
#include "engine/sql/query/krsqlRowBuilder.h"

namespace kr {

class TkrSqlCondFactor;
class TkrSqlCondTerm;
class TkrSqlContext;
class TkrSqlFieldProxy;
class TkrSqlTableProxy;

using TkrSqlJoinColumns = std::vector<TkrSqlFieldProxy*>;

// What the hash join and the merge join share: the questions they ask about the condition
// and the indices of the two tables, with their trace.
class TkrSqlBinaryJoin {
 public:
  TkrSqlBinaryJoin(TkrSqlRowBuilder& builder, TkrSqlContext& context)
      : builder_(builder), context_(context) {}

  // Sorts the factors of Term: equalities between a column of Table0 and one of Table1 go
  // (not copied) to Joins, a clone of a filter of one table to that table's list, unless
  // that table is preserved by the outer join. False when some factor is neither (FailedIndex
  // tells which) or when there is no join relation.
  bool ClassifyJoinFactors(TkrSqlCondTerm& term, TkrSqlTableProxy* table0, TkrSqlTableProxy* table1,
                           TkrSqlOuterJoinMode mode, int& failedIndex,
                           std::vector<TkrSqlCondFactor*>& joins, TkrSqlFilterList& filters0,
                           TkrSqlFilterList& filters1);
  // An unfiltered index whose leading key fields are the columns in order, with a null
  // behaviour that keeps Null keys in the index. Unique tells that it holds each key once;
  // with CheckDirection the key fields must ascend and a text key field with a locale must
  // have the column's. With Activate the index found becomes the active one.
  bool FindJoinIndex(TkrSqlTableProxy* table, const TkrSqlJoinColumns& columns, bool& unique,
                     bool checkDirection, bool activate);
  // An unfiltered index led, ascending, by one of the columns (not a text column), through
  // which the table can be narrowed to the driver's key values. AttributeIndex is the
  // column's position.
  bool FindJoinRangeIndex(TkrSqlTableProxy* table, const TkrSqlJoinColumns& columns,
                          std::string& indexName, int32_t& attributeIndex);
  // ClassifyJoinFactors; the factor that is neither is traced.
  bool ClassifyTerm(TkrSqlCondTerm& term, TkrSqlTableProxy* table0, TkrSqlTableProxy* table1,
                    TkrSqlOuterJoinMode mode, std::vector<TkrSqlCondFactor*>& joins,
                    TkrSqlFilterList& filters0, TkrSqlFilterList& filters1);
  // The columns of Table0 and of Table1 that each join relation equates, in the relations'
  // order; false when a relation does not resolve between the two tables.
  bool JoinColumns(const std::vector<TkrSqlCondFactor*>& joins, TkrSqlTableProxy* table0,
                   TkrSqlTableProxy* table1, TkrSqlJoinColumns& columns0,
                   TkrSqlJoinColumns& columns1);
  void TraceTables(const std::string& heading, TkrSqlTableProxy* table0, TkrSqlTableProxy* table1);
  // The value of Column in its table's current record as an equality of two columns compares
  // it: a fixed-length text without its trailing blanks, any other value as read. Keys read
  // so are equal exactly where the comparison finds them equal.
  static void JoinKeyValue(TkrSqlFieldProxy* column, rtl::Variant& value);
  void TraceJoinColumns(const TkrSqlJoinColumns& columns0, const TkrSqlJoinColumns& columns1);

 protected:
  bool VerboseOn() const { return builder_.VerboseOn(); }
  void Verbose(const std::string& text) { builder_.Verbose(text); }
  void Log(const std::string& text) { builder_.Log(text); }
  std::string TraceName(TkrSqlTableProxy* table) const { return builder_.TraceName(table); }
  // What the server engine's buffer manager can spare (0 when unknown).
  uint64_t SpareMemory();
  // Total grows by Count; both stay at most the largest 32-bit value.
  static int32_t AddRowsRead(int32_t total, uint64_t count);

  TkrSqlRowBuilder& builder_;
  TkrSqlContext& context_;
};

class TkrSqlHashJoin : public TkrSqlBinaryJoin {
 public:
  using TkrSqlBinaryJoin::TkrSqlBinaryJoin;

  // Tries the hash join for the builder's build; true when it produced every row. The rows go
  // through the builder's dispatcher (its TOP and START hold, RowsWritten counts them).
  bool Consider(bool useIndexes, TkrSqlOuterJoinMode mode, void* callbackArgument,
                int32_t& rowsRead);

  // The number of buckets for a driver of N records: the largest of the four fixed primes
  // that is at most N, the smallest below that.
  static uint32_t BucketCountFor(uint64_t records);
  // The bytes a driver of N records of RecordLength bytes with K join columns needs.
  static uint64_t MemoryNeeded(uint64_t records, int32_t joinColumns, int32_t recordLength);
  // Whatever the machine has spare, a join of up to 64 MiB is always allowed.
  static constexpr uint64_t kMemoryFloor = uint64_t{64} << 20;
  static bool EnoughMemory(uint64_t needed, uint64_t available) {
    return needed <= std::max(available, kMemoryFloor);
  }
  // The hash of a key's values, column by column: equal keys (the join's
  // equality, without locale) share it.
  static uint32_t KeyHash(const std::vector<rtl::Variant>& values);
  // For tests: when not negative, no pool of a run holds more items than this, so that a
  // driver larger than it runs out part-way through the build and the join falls back.
  static inline std::atomic<int64_t> PoolItemLimit{-1};

 private:
  struct TSide;
  struct TRun;
  bool HashJoin(TkrSqlOuterJoinMode mode, const std::vector<TkrSqlCondFactor*>& joins,
                TkrSqlFilterList& filters0, TkrSqlFilterList& filters1, int32_t& rowsRead,
                void* callbackArgument);
  bool RunHashJoin(TRun& run);
  bool BuildHashTable(TRun& run);
  void ProbeHashTable(TRun& run);
  void ApplyJoinRange(TkrSqlTableProxy* table, const std::string& indexName,
                      const rtl::Variant& min, const rtl::Variant& max);
};

}  // namespace kr
