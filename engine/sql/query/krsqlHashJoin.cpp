#include "engine/sql/query/krsqlHashJoin.h"

#include <bit>
#include <functional>
#include <limits>
#include <new>
#include <utility>

#include "engine/foundation/krllComponents.h"
#include "engine/server/krsrServerDatabase.h"
#include "engine/server/krsrServerEngine.h"
#include "engine/sql/binding/krsqlDatabaseProxy.h"
#include "engine/sql/binding/krsqlFieldProxy.h"
#include "engine/sql/binding/krsqlTableProxy.h"
#include "engine/sql/expressions/krsqlCond.h"
#include "engine/sql/expressions/krsqlValues.h"
#include "engine/sql/framework/krsqlContext.h"
#include "engine/sql/query/krsqlJoin.h"
#include "engine/sql/query/krsqlMergeJoin.h"
#include "engine/sql/query/krsqlSelect.h"
#include "engine/storage/krsrTimeoutHandling.h"
#include "platform/os/Threads.h"
#include "platform/rtl/SysUtils.h"

namespace kr {

namespace {

bool AllFiltersTrue(TkrSqlContext& context, const TkrSqlFilterList& filters) {
  for (TkrSqlCondFactor* filter : filters)
    if (filter->EvaluateTruth(context) != TkrSqlTruth::True) return false;
  return true;
}

// Null behaviours that keep every Null key in the index.
bool KeepsNullKeys(uint8_t behaviour) {
  return behaviour == nbTop || behaviour == nbBottom || behaviour == nbAsAscend;
}

std::string SegmentText(TkrSqlTableProxy* table, const TkrSqlIndexSegmentInfo& segment) {
  std::string text = segment.FieldNumber >= 0 && segment.FieldNumber < table->FieldCount()
                         ? table->GetField(segment.FieldNumber)->Name()
                         : "?";
  text += " [";
  if (!segment.Ascending) text += ", descending ";
  text += std::to_string(segment.NullBehaviour);
  text +=
      segment.Locale ? ", locale:" + std::to_string(segment.Locale->Locale()) : ", no expl. locale";
  return text + "]";
}

void TraceCandidate(const std::function<void(const std::string&)>& verbose, TkrSqlTableProxy* table,
                    const TkrSqlIndexInfo& info) {
  verbose("  possible candidate key:" + info.Name);
  std::string line = " ( ";
  for (int32_t k = 0; k < info.SegmentCount; ++k)
    line += SegmentText(table, info.Segments[static_cast<size_t>(k)]);
  verbose(line + ")");
}

}  // namespace

// ---- Shared with the merge join ------------------------------------------------------------

bool TkrSqlBinaryJoin::ClassifyTerm(TkrSqlCondTerm& term, TkrSqlTableProxy* table0,
                                    TkrSqlTableProxy* table1, TkrSqlOuterJoinMode mode,
                                    std::vector<TkrSqlCondFactor*>& joins,
                                    TkrSqlFilterList& filters0, TkrSqlFilterList& filters1) {
  int failed = -1;
  if (ClassifyJoinFactors(term, table0, table1, mode, failed, joins, filters0, filters1))
    return true;
  if (VerboseOn() && failed >= 0 && failed < term.FactorCount())
    Verbose(rtl::WideToAnsi(term.GetFactor(failed)->GetSqlText()) +
            " is not a simple relation between " + TraceName(table0) + " and " + TraceName(table1));
  return false;
}

bool TkrSqlBinaryJoin::JoinColumns(const std::vector<TkrSqlCondFactor*>& joins,
                                   TkrSqlTableProxy* table0, TkrSqlTableProxy* table1,
                                   TkrSqlJoinColumns& columns0, TkrSqlJoinColumns& columns1) {
  for (TkrSqlCondFactor* join : joins) {
    TkrSqlFieldProxy* column0 = nullptr;
    TkrSqlFieldProxy* column1 = nullptr;
    if (!krSqlFactorJoinRelation(context_, *join, table0, table1, column0, column1)) return false;
    columns0.push_back(column0);
    columns1.push_back(column1);
  }
  return true;
}

void TkrSqlBinaryJoin::TraceTables(const std::string& heading, TkrSqlTableProxy* table0,
                                   TkrSqlTableProxy* table1) {
  if (!VerboseOn()) return;
  Verbose(heading + TraceName(table0) + " and " + TraceName(table1));
  for (TkrSqlTableProxy* table : {table0, table1})
    Verbose(TraceName(table) + " - Rows in table:" + krFormatThousands(table->RecordCount()));
}

void TkrSqlBinaryJoin::TraceJoinColumns(const TkrSqlJoinColumns& columns0,
                                        const TkrSqlJoinColumns& columns1) {
  if (!VerboseOn()) return;
  Verbose("Join attributes:");
  for (size_t i = 0; i < columns0.size(); ++i)
    Verbose(" " + columns0[i]->Name() + " and " + columns1[i]->Name());
  Verbose("");
}

int32_t TkrSqlBinaryJoin::AddRowsRead(int32_t total, uint64_t count) {
  constexpr uint64_t kMax = static_cast<uint64_t>(std::numeric_limits<int32_t>::max());
  const uint64_t sum = static_cast<uint64_t>(std::max<int32_t>(total, 0)) + std::min(count, kMax);
  return static_cast<int32_t>(std::min(sum, kMax));
}

uint64_t TkrSqlBinaryJoin::SpareMemory() {
  TkrSqlDatabaseProxy* database = builder_.database_;
  TkrServerDatabase* server = database ? database->ServerDatabase() : nullptr;
  TkrServerEngine* engine = server ? server->ServerEngine() : nullptr;
  return engine && engine->BufferManager() ? engine->BufferManager()->SpareMemory() : 0;
}

bool TkrSqlBinaryJoin::ClassifyJoinFactors(TkrSqlCondTerm& term, TkrSqlTableProxy* table0,
                                           TkrSqlTableProxy* table1, TkrSqlOuterJoinMode mode,
                                           int& failedIndex, std::vector<TkrSqlCondFactor*>& joins,
                                           TkrSqlFilterList& filters0, TkrSqlFilterList& filters1) {
  TkrSqlNode* owner = builder_.joinedTable_ ? static_cast<TkrSqlNode*>(builder_.joinedTable_)
                                            : static_cast<TkrSqlNode*>(&term);
  auto clone = [owner](TkrSqlCondFactor& factor) {
    rtl::Owned<TkrSqlNode> copy = factor.Clone(owner);
    return static_cast<TkrSqlCondFactor*>(copy.release());
  };
  // A filter on the preserved side would drop rows the outer join must keep.
  const bool filter0 = mode != krSqlOuterJoinLeft && mode != krSqlOuterJoinFull;
  const bool filter1 = mode != krSqlOuterJoinRight && mode != krSqlOuterJoinFull;
  try {
    for (failedIndex = 0; failedIndex < term.FactorCount(); ++failedIndex) {
      TkrSqlCondFactor& factor = *term.GetFactor(failedIndex);
      TkrSqlFieldProxy* field0 = nullptr;
      TkrSqlFieldProxy* field1 = nullptr;
      std::string name;
      if (krSqlFactorJoinRelation(context_, factor, table0, table1, field0, field1))
        joins.push_back(&factor);
      else if (filter0 && krSqlFactorFilterCandidate(context_, factor, table0, name))
        filters0.push_back(clone(factor));
      else if (filter1 && krSqlFactorFilterCandidate(context_, factor, table1, name))
        filters1.push_back(clone(factor));
      else
        return false;
    }
  } catch (const std::exception&) {
    return false;
  }
  return !joins.empty();
}

bool TkrSqlBinaryJoin::FindJoinIndex(TkrSqlTableProxy* table, const TkrSqlJoinColumns& columns,
                                     bool& unique, bool checkDirection, bool activate) {
  Verbose("Looking for existing join index");
  unique = false;
  bool found = false;
  const auto k = static_cast<int32_t>(columns.size());
  for (int32_t i = 0; i < table->IndexCount(); ++i) {
    std::string name;
    table->IndexName(i, name);
    const TkrSqlIndexInfo info = krSqlIndexInfo(table, name);
    if (info.Filtered || info.SegmentCount == 0) continue;
    if (VerboseOn()) TraceCandidate([this](const std::string& l) { Verbose(l); }, table, info);
    if (info.SegmentCount < k) continue;
    bool suits = true;
    for (int32_t c = 0; c < k && suits; ++c) {
      const TkrSqlIndexSegmentInfo& s = info.Segments[static_cast<size_t>(c)];
      TkrSqlFieldProxy* column = columns[static_cast<size_t>(c)];
      suits = s.FieldNumber == column->FieldNumber() && KeepsNullKeys(s.NullBehaviour) &&
              (column->DataType() != krtGuid || s.IsText);
      if (suits && checkDirection)
        suits = s.Ascending && (!s.IsText || !s.Locale ||
                                static_cast<int32_t>(s.Locale->Locale()) == column->LocaleId());
    }
    if (!suits) continue;
    Verbose("Found suitable join index: " + name);
    if (activate) table->SetActiveIndex(name);
    found = true;
    unique = info.Kind != 2 && info.SegmentCount == k;
    if (unique) {
      Verbose("Join index is unique");
      break;
    }
  }
  if (!found) Verbose("No suitable index found");
  return found;
}

bool TkrSqlBinaryJoin::FindJoinRangeIndex(TkrSqlTableProxy* table, const TkrSqlJoinColumns& columns,
                                          std::string& indexName, int32_t& attributeIndex) {
  Verbose("Looking for join range index on " + TraceName(table));
  bool found = false;
  for (int32_t i = 0; i < table->IndexCount() && !found; ++i) {
    std::string name;
    table->IndexName(i, name);
    const TkrSqlIndexInfo info = krSqlIndexInfo(table, name);
    if (info.Filtered || info.SegmentCount == 0) continue;
    if (VerboseOn()) TraceCandidate([this](const std::string& l) { Verbose(l); }, table, info);
    const TkrSqlIndexSegmentInfo& s = info.Segments[0];
    for (size_t c = 0; c < columns.size(); ++c) {
      // The bounds are the smallest and largest driver values by an exact comparison; a text
      // index orders by its collation, so such a range could leave matching records out.
      if (s.FieldNumber != columns[c]->FieldNumber() || !s.Ascending || s.IsText ||
          !KeepsNullKeys(s.NullBehaviour))
        continue;
      Verbose("Found suitable join range index: " + name);
      Verbose("Join field:" + columns[c]->Name());
      indexName = name;
      attributeIndex = static_cast<int32_t>(c);
      if (info.Kind != 2 && info.SegmentCount == 1) {
        Verbose("Join index is unique");
        found = true;
        break;
      }
    }
  }
  if (indexName.empty()) Verbose("No suitable join range index found");
  return !indexName.empty();
}

// ---- Hash join -----------------------------------------------------------------------------

// One table of the join as the run reads it.
struct TkrSqlHashJoin::TSide {
  TkrSqlRowRange* Range = nullptr;
  TkrSqlTableProxy* Table = nullptr;
  TkrSqlJoinColumns Columns;
  TkrSqlFilterList* Filters = nullptr;
  bool Preserved = false;
};

// The hash table and the counts of one run. Entries chain from their bucket; each holds the
// key values once and the driver records with those values (the first and its duplicates).
struct TkrSqlHashJoin::TRun {
  struct TEntry {
    int32_t Next;  // next entry of the bucket, -1 at the end
    uint32_t Hash;
    int32_t First;  // first record
    int32_t Last;   // last record
    bool Matched;
  };
  TSide* D = nullptr;
  TSide* S = nullptr;
  void* CallbackArgument = nullptr;
  int32_t K = 0;
  int32_t RecordLength = 0;
  uint32_t BucketCount = 0;
  std::vector<int32_t> Buckets;
  std::vector<TEntry> Entries;
  std::vector<rtl::Variant> Keys;   // K per entry
  std::vector<uint8_t> Records;     // RecordLength per record
  std::vector<int32_t> NextRecord;  // the entry's next record, -1 at the end
  std::vector<rtl::Variant> Probe;  // K
  bool TrackRange = false;
  bool NoValueYet = true;
  int32_t RangeAttribute = 0;
  rtl::Variant Min;
  rtl::Variant Max;
  uint64_t RecordsExamined = 0;
  uint64_t RowsInserted = 0;
  uint64_t RowsMatchingFilters = 0;

  // The key values of Side's current record into Values, and their hash.
  static uint32_t ReadKey(TSide& side, std::vector<rtl::Variant>& values, bool& anyNull) {
    anyNull = false;
    for (size_t i = 0; i < side.Columns.size(); ++i) {
      values[i].Clear();
      side.Columns[i]->GetValue(nullptr, values[i]);
      anyNull = anyNull || values[i].IsNull();
    }
    return KeyHash(values);
  }
  bool KeysEqual(int32_t entry, const std::vector<rtl::Variant>& values) const {
    const size_t base = static_cast<size_t>(entry) * static_cast<size_t>(K);
    for (size_t i = 0; i < static_cast<size_t>(K); ++i)
      if (krSqlCompareVariantValues(Keys[base + i], values[i], 0, 0) != 1) return false;
    return true;
  }
  int32_t Find(uint32_t hash, const std::vector<rtl::Variant>& values) const {
    for (int32_t e = Buckets[hash % BucketCount]; e >= 0; e = Entries[static_cast<size_t>(e)].Next)
      if (Entries[static_cast<size_t>(e)].Hash == hash && KeysEqual(e, values)) return e;
    return -1;
  }
  int32_t AddRecord(const uint8_t* record) {
    const auto r = static_cast<int32_t>(NextRecord.size());
    NextRecord.push_back(-1);
    Records.insert(Records.end(), record, record + RecordLength);
    return r;
  }
  void Insert() {
    bool anyNull = false;
    const uint32_t hash = ReadKey(*D, Probe, anyNull);
    if (TrackRange) {
      const rtl::Variant& v = Probe[static_cast<size_t>(RangeAttribute)];
      if (!v.IsNull()) {
        if (NoValueYet) {
          Min = v;
          Max = v;
          NoValueYet = false;
        } else if (krSqlCompareVariantValues(v, Max, 0, 0) == 2) {
          Max = v;
        } else if (krSqlCompareVariantValues(v, Min, 0, 0) == 0) {
          Min = v;
        }
      }
    }
    // Keys holding Null are kept (an outer join writes their records) but never match.
    const int32_t existing = anyNull ? -1 : Find(hash, Probe);
    const int32_t record = AddRecord(D->Table->RecordBuffer());
    if (existing >= 0) {
      TEntry& entry = Entries[static_cast<size_t>(existing)];
      NextRecord[static_cast<size_t>(entry.Last)] = record;
      entry.Last = record;
      return;
    }
    const size_t bucket = hash % BucketCount;
    Entries.push_back({Buckets[bucket], hash, record, record, false});
    Buckets[bucket] = static_cast<int32_t>(Entries.size() - 1);
    Keys.insert(Keys.end(), Probe.begin(), Probe.end());
  }
};

// Each value's hash is mixed into all 64 bits, so that codes differing in a few characters
// part; the combination depends on the columns' order, so that equal values in two columns
// do not cancel out.
uint32_t TkrSqlHashJoin::KeyHash(const std::vector<rtl::Variant>& values) {
  // Keys are compared exactly (without locale), so texts hash by their code units too.
  char16_t scratch[64];
  uint64_t hash = 0;
  for (const rtl::Variant& value : values)
    hash = (std::rotl(hash, 23) ^ krSqlVariantSetHash(value, nullptr, scratch, 64)) *
           0x9E3779B97F4A7C15ull;
  return static_cast<uint32_t>(hash ^ (hash >> 32));
}

uint32_t TkrSqlHashJoin::BucketCountFor(uint64_t records) {
  for (uint32_t count : {65479u, 16381u, 4093u})
    if (count <= records) return count;
  return 1021;
}

uint64_t TkrSqlHashJoin::MemoryNeeded(uint64_t records, int32_t joinColumns, int32_t recordLength) {
  const uint64_t k = static_cast<uint64_t>(joinColumns);
  const uint64_t length = static_cast<uint64_t>(recordLength);
  return 4 * uint64_t{BucketCountFor(records)} + 12 * records + (16 * k + length + 12) * records +
         (length + 4) * records;
}

bool TkrSqlHashJoin::Consider(bool useIndexes, TkrSqlOuterJoinMode mode, void* callbackArgument,
                              int32_t& rowsRead) {
  TkrSqlRowBuilder& b = builder_;
  Verbose("");
  Verbose("");
  Verbose("Considering hash join");
  if (!useIndexes) {
    Verbose("optimization disabled");
    return false;
  }
  if (!b.condition_) {
    Verbose("No join condition");
    return false;
  }
  if (b.joinedTable_ && b.joinedTable_->Natural()) return false;
  if (b.ranges_.Count() != 2) {
    Verbose("Not a binary join");
    return false;
  }
  TkrSqlTableProxy* table0 = b.ranges_.GetRange(0)->Table;
  TkrSqlTableProxy* table1 = b.ranges_.GetRange(1)->Table;
  if (krSqlIsMetaTableName(table0->TableName()) || krSqlIsMetaTableName(table1->TableName())) {
    Verbose("One more table is a meta-table, cannot hash-join those");
    return false;
  }
  if (b.condition_->TermCount() != 1) {
    Verbose("More than one logical term in join condition");
    return false;
  }
  std::vector<TkrSqlCondFactor*> joins;
  TkrSqlOwnedFilters filters0;
  TkrSqlOwnedFilters filters1;
  if (!ClassifyTerm(*b.condition_->GetTerm(0), table0, table1, mode, joins, filters0.List,
                    filters1.List))
    return false;
  if (HashJoin(mode, joins, filters0.List, filters1.List, rowsRead, callbackArgument)) return true;
  Verbose("Binary hash join execution failed or was deemed sub-optimal");
  return false;
}

bool TkrSqlHashJoin::HashJoin(TkrSqlOuterJoinMode mode, const std::vector<TkrSqlCondFactor*>& joins,
                              TkrSqlFilterList& filters0, TkrSqlFilterList& filters1,
                              int32_t& rowsRead, void* callbackArgument) {
  TkrSqlRowBuilder& b = builder_;
  if (b.joinedTable_ && b.joinedTable_->UsingList()) {
    Verbose("UsingList is not empty -> hash join not possible!");
    return false;
  }
  TkrSqlCondExp* where = b.select_ ? b.select_->WhereCondition() : nullptr;
  if (where && VerboseOn())
    Verbose("Outer filter expression: " + rtl::WideToAnsi(where->GetSqlText()));
  TSide side0{b.ranges_.GetRange(0),
              b.ranges_.GetRange(0)->Table,
              {},
              &filters0,
              mode == krSqlOuterJoinLeft || mode == krSqlOuterJoinFull};
  TSide side1{b.ranges_.GetRange(1),
              b.ranges_.GetRange(1)->Table,
              {},
              &filters1,
              mode == krSqlOuterJoinRight || mode == krSqlOuterJoinFull};
  side0.Table->CancelRange();
  side1.Table->CancelRange();
  TraceTables("Simple join between ", side0.Table, side1.Table);
  if (!JoinColumns(joins, side0.Table, side1.Table, side0.Columns, side1.Columns)) return false;
  for (size_t i = 0; i < side0.Columns.size(); ++i)
    if (side0.Columns[i]->DataType() != side1.Columns[i]->DataType()) {
      Verbose("Join attribute types don't match - can't use hash join");
      return false;
    }
  TraceJoinColumns(side0.Columns, side1.Columns);
  const uint64_t started = os::GetTickCount64();
  // The filters of the query's WHERE reach into a joined table's two tables, each also
  // through the join relation to the other table.
  if (b.joinedTable_ && where && where->TermCount() == 1)
    b.CollectWhereFilters(context_, side0.Table, side1.Table, &filters0, &filters1, joins);

  const bool secondDrives =
      b.ChooseBetterTable(context_, *side0.Range, *side1.Range, &filters0, &filters1) == 1;
  TSide& d = secondDrives ? side1 : side0;
  TSide& s = secondDrives ? side0 : side1;
  const uint64_t dCount = d.Table->RecordCount();
  const uint64_t sCount = s.Table->RecordCount();
  const char* kUniqueInner =
      "Inner table has a unique join index and is more than twice the size of outer table";
  bool unique = false;
  if (!d.Preserved && d.Filters->empty() && dCount > 2 * sCount &&
      FindJoinIndex(d.Table, d.Columns, unique, false, false) && unique) {
    Verbose(kUniqueInner);
    return false;
  }
  if (!s.Preserved && s.Filters->empty() && sCount > 2 * dCount &&
      FindJoinIndex(s.Table, s.Columns, unique, false, false) && unique) {
    Verbose(kUniqueInner);
    return false;
  }
  const uint32_t dEstimate = d.Range->EstimatedRecords;
  const uint32_t sEstimate = s.Range->EstimatedRecords;
  if (dEstimate > 1000001) {
    Log("Driver table too small or too large for hash join");
    return false;
  }
  if (sEstimate > 2000001) {
    Log("Secondary table too small or too large for hash join");
    return false;
  }
  if (dEstimate == 0 || sEstimate / dEstimate > 1000) {
    Log("Driver/secondary table ratio too high for hash join");
    return false;
  }
  Log("");
  Log("Hash join");
  Log("Driving table:" + TraceName(d.Table));

  TRun run;
  run.D = &d;
  run.S = &s;
  run.CallbackArgument = callbackArgument;
  if (!RunHashJoin(run)) {
    Log("Hash join failed - most likely due to a low-memory condition");
    return false;
  }
  rowsRead = AddRowsRead(rowsRead, run.RecordsExamined);
  Log("Elapsed:" + std::to_string(os::GetTickCount64() - started));
  Log("Records written:" + krFormatThousands(b.RowsWritten));
  Log("");
  return true;
}

bool TkrSqlHashJoin::RunHashJoin(TRun& run) {
  TkrSqlRowBuilder& b = builder_;
  TSide& d = *run.D;
  TSide& s = *run.S;
  const uint64_t n = d.Table->RecordCount();
  run.K = static_cast<int32_t>(d.Columns.size());
  run.RecordLength = d.Table->RecordLength();
  run.BucketCount = BucketCountFor(n);
  uint64_t available = SpareMemory();
  const uint64_t needed = MemoryNeeded(n, run.K, run.RecordLength);
  if (VerboseOn()) {
    const uint64_t length = static_cast<uint64_t>(run.RecordLength);
    auto number = [](uint64_t v) { return krFormatThousands(static_cast<int64_t>(v)); };
    Verbose("Calculating if enough memory is available for hash join");
    Verbose("  Hash table memory requirement:" + number(4 * uint64_t{run.BucketCount}));
    Verbose("  Hash table pool memory requirement:" + number(12 * n));
    Verbose("  Key entry pool memory requirement:" +
            number((16 * static_cast<uint64_t>(run.K) + length + 12) * n));
    Verbose("  Duplicate entry pool memory requirement:" + number((length + 4) * n));
    Verbose("  ----------------------");
    Verbose("  Total memory requirement:" + number(needed));
    Verbose("  Available scratch memory:" + number(available));
  }
  if (available < kMemoryFloor) {
    available = kMemoryFloor;
    Verbose("Always allow Hash joins with less than 64 megs ram use");
  }
  if (!EnoughMemory(needed, available)) {
    Verbose("Not enough memory is available to perform hash join");
    return false;
  }
  Verbose("Enough memory is available to perform hash join");
  Verbose("");

  // Whatever happens, the key ranges set for the join go with it.
  struct TRanges {
    TSide& D;
    TSide& S;
    ~TRanges() {
      D.Table->CancelRange();
      S.Table->CancelRange();
    }
  } ranges{d, s};
  try {
    run.Buckets.assign(run.BucketCount, -1);
    run.Entries.reserve(n);
    run.Keys.reserve(n * static_cast<uint64_t>(run.K));
    run.Records.reserve(n * static_cast<uint64_t>(run.RecordLength));
    run.NextRecord.reserve(n);
    run.Probe.resize(static_cast<size_t>(run.K));
  } catch (const std::bad_alloc&) {
    return false;
  }
  const bool sFiltered = !s.Filters->empty() && b.ApplyFilterRange(context_, s.Table, *s.Filters);
  std::string rangeIndex;
  if (!s.Preserved && !sFiltered &&
      FindJoinRangeIndex(s.Table, s.Columns, rangeIndex, run.RangeAttribute)) {
    Verbose("Building range for second table");
    run.TrackRange = true;
  }
  if (!BuildHashTable(run)) return false;
  // Without any driver value nothing of the secondary can match; it is read all the same
  // when its rows are preserved.
  if (run.TrackRange && !run.NoValueYet) ApplyJoinRange(s.Table, rangeIndex, run.Min, run.Max);
  if (n != 0 || s.Preserved) ProbeHashTable(run);
  return true;
}

bool TkrSqlHashJoin::BuildHashTable(TRun& run) {
  TSide& d = *run.D;
  if (!d.Filters->empty()) builder_.ApplyFilterRange(context_, d.Table, *d.Filters);
  struct TWalk {
    TkrSqlHashJoin& Join;
    TRun& Run;
    bool Ok = true;
    static bool Step(void* object, void*) {
      auto& w = *static_cast<TWalk*>(object);
      if ((++w.Run.RecordsExamined & 4095) == 0) krTimeoutCheck();
      if (AllFiltersTrue(w.Join.context_, *w.Run.D->Filters)) {
        try {
          w.Run.Insert();
        } catch (const std::bad_alloc&) {
          w.Ok = false;
          return false;
        }
        ++w.Run.RowsInserted;
      }
      return true;
    }
  } walk{*this, run};
  d.Table->ForEachRecord(nullptr, false, false, &TWalk::Step, &walk);
  d.Table->CancelRange();
  if (!walk.Ok) return false;
  Log("Rows matching filters on " + TraceName(d.Table) + ":" +
      krFormatThousands(static_cast<int64_t>(run.RowsInserted)));
  return true;
}

void TkrSqlHashJoin::ProbeHashTable(TRun& run) {
  TkrSqlRowBuilder& b = builder_;
  TSide& d = *run.D;
  TSide& s = *run.S;
  // Each record of an entry in turn becomes the driver's record buffer.
  auto emit = [&](TRun::TEntry& entry) {
    entry.Matched = true;
    for (int32_t r = entry.First; r >= 0 && !b.Stop; r = run.NextRecord[static_cast<size_t>(r)]) {
      uint8_t* own = d.Table->ExchangeRecordBuffer(
          run.Records.data() + static_cast<size_t>(r) * static_cast<size_t>(run.RecordLength));
      struct TRestore {
        TkrSqlTableProxy* Table;
        uint8_t* Own;
        ~TRestore() { Table->ExchangeRecordBuffer(Own); }
      } restore{d.Table, own};
      b.DispatchRow(run.CallbackArgument);
    }
  };
  struct TWalk {
    TkrSqlHashJoin& Join;
    TRun& Run;
    decltype(emit)& Emit;
    static bool Step(void* object, void*) {
      auto& w = *static_cast<TWalk*>(object);
      TRun& run = w.Run;
      TkrSqlRowBuilder& b = w.Join.builder_;
      if ((++run.RecordsExamined & 4095) == 0) krTimeoutCheck();
      if (!AllFiltersTrue(w.Join.context_, *run.S->Filters)) return true;
      bool anyNull = false;
      const uint32_t hash = TRun::ReadKey(*run.S, run.Probe, anyNull);
      const int32_t entry = anyNull ? -1 : run.Find(hash, run.Probe);
      if (entry >= 0) {
        w.Emit(run.Entries[static_cast<size_t>(entry)]);
      } else if (run.S->Preserved) {
        run.D->Table->SetAllNull();
        b.DispatchRow(run.CallbackArgument);
      }
      ++run.RowsMatchingFilters;
      return !b.Stop;
    }
  } walk{*this, run, emit};
  s.Table->ForEachRecord(nullptr, false, false, &TWalk::Step, &walk);
  Log("Rows matching filters on " + TraceName(s.Table) + ":" +
      krFormatThousands(static_cast<int64_t>(run.RowsMatchingFilters)));
  if (!d.Preserved || b.Stop) return;
  // The driver records no secondary record matched, with Nulls for the secondary.
  s.Table->SetAllNull();
  for (int32_t head : run.Buckets)
    for (int32_t e = head; e >= 0 && !b.Stop; e = run.Entries[static_cast<size_t>(e)].Next) {
      TRun::TEntry& entry = run.Entries[static_cast<size_t>(e)];
      if (!entry.Matched) emit(entry);
    }
}

void TkrSqlHashJoin::ApplyJoinRange(TkrSqlTableProxy* table, const std::string& indexName,
                                    const rtl::Variant& min, const rtl::Variant& max) {
  const uint32_t before = table->RangeKeyCount();
  uint32_t after = before;
  bool set = false;
  try {
    table->SetActiveIndex(indexName);
    table->SetRange({min}, {max}, 1, 1, true, true, 0);
    after = table->RangeKeyCount();
    set = true;
  } catch (const std::exception&) {
    // A bound the key cannot hold: the secondary is read whole.
  }
  if (set && uint64_t{before} >= 2 * uint64_t{after}) return;
  if (VerboseOn()) {
    Verbose("Not applying join range (suboptimal)");
    Verbose("- Estimated range count without range:" + krFormatThousands(before));
    Verbose("- Estimated range count with range:" + krFormatThousands(after));
  }
  table->CancelRange();
  std::string name;
  table->DefaultIndexName(name);
  table->SetActiveIndex(name);
}

// ---- The row builder's hook ---------------------------------------------------------------

bool TkrSqlRowBuilder::TryBinaryJoin(TkrSqlContext& context, bool useIndexes,
                                     void* callbackArgument, int32_t& rowsRead) {
  // The hash join's rows come in no useful order: with ORDER BY they are all made and the
  // query sorts them and applies its TOP afterwards.
  const int64_t rowLimit = RowLimit;
  if (HasOrderBy) RowLimit = -1;
  if (TkrSqlHashJoin(*this, context)
          .Consider(useIndexes, outerJoinMode_, callbackArgument, rowsRead) ||
      TkrSqlMergeJoin(*this, context)
          .Consider(useIndexes, outerJoinMode_, callbackArgument, rowsRead)) {
    OutputOrder = 0;
    return true;
  }
  RowLimit = rowLimit;
  return false;
}

}  // namespace kr
