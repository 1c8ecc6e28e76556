/*
 * Joins two tables for a row builder by loading one of them, the driver, into an in-memory hash
 * table and probing it with the records of the other, the secondary. TryBinaryJoin asks Consider,
 * which checks the shape of the join condition; HashJoin picks the driver and weighs sizes, and
 * RunHashJoin builds the table and then probes it, handing rows to DispatchRow. TRun carries the
 * state shared by build and probe: key scratch space, pools, counters and the range of driver
 * values that may narrow the secondary scan. The build must finish before the first row goes out,
 * so a refusal or failed build lets the merge join be tried instead. The TkrSqlBinaryJoin methods
 * sort condition factors into joins and filters and look for indexes.
 */
#include "engine/sql/query/krsqlHashJoin.h"

#include <bit>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <new>
#include <typeinfo>
#include <utility>

#include "engine/dictionary/krsdFieldsDescriptor.h"
#include "engine/foundation/krllComponents.h"
#include "engine/server/krsrServerDatabase.h"
#include "engine/server/krsrServerEngine.h"
#include "engine/sql/binding/krsqlDatabaseProxy.h"
#include "engine/sql/binding/krsqlFieldProxy.h"
#include "engine/sql/binding/krsqlTableProxy.h"
#include "engine/sql/expressions/krsqlCond.h"
#include "engine/sql/expressions/krsqlIntegerHash.h"
#include "engine/sql/expressions/krsqlStoredIntegers.h"
#include "engine/sql/expressions/krsqlValues.h"
#include "engine/sql/framework/krsqlContext.h"
#include "engine/sql/query/krsqlJoin.h"
#include "engine/sql/query/krsqlMergeJoin.h"
#include "engine/sql/query/krsqlRefNrSets.h"
#include "engine/sql/query/krsqlSelect.h"
#include "engine/storage/krsrTimeoutHandling.h"
#include "platform/os/Threads.h"
#include "platform/rtl/ByteCoding.h"
#include "platform/rtl/SysUtils.h"

namespace kr {

namespace {

// A filter that evaluates to anything but True, such as an unknown result from a Null, rejects the
// record; an empty list accepts it.
bool AllFiltersTrue(TkrSqlContext& context, const TkrSqlFilterList& filters) {
  for (TkrSqlCondFactor* filter : filters)
    if (filter->EvaluateTruth(context) != TkrSqlTruth::True) return false;
  return true;
}

// Null behaviours that keep every Null key in the index.
bool KeepsNullKeys(uint8_t behaviour) {
  return behaviour == nbTop || behaviour == nbBottom || behaviour == nbAsAscend;
}

// Trace text for one index segment: an ascending segment on field Name with null behaviour 1 and
// no locale gives "Name [1, no expl. locale]". A field number outside the table's fields prints as
// "?".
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

// The trace output comes in as a callback because this free function has no access to the join's
// own Verbose method.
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
  // ClassifyJoinFactors moves this index along as it works. It equals FactorCount when all factors
  // were classified but none was a join, and the range test below then suppresses the message, as
  // there is no single factor to blame.
  int failed = -1;
  if (ClassifyJoinFactors(term, table0, table1, mode, failed, joins, filters0, filters1))
    return true;
  if (VerboseOn() && failed >= 0 && failed < term.FactorCount())
    Verbose(rtl::WideToAnsi(term.GetFactor(failed)->GetSqlText()) +
            " is not a simple relation between " + TraceName(table0) + " and " + TraceName(table1));
  return false;
}

// Fills two parallel lists: position i of both comes from the same join factor, with the table0
// column in columns0 whichever way round the factor was written. On false the lists may be partly
// filled and must not be used.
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

// Reads one key value for hashing and comparing. Both sides of the join have to come through the
// same normalization, or equal keys would hash apart.
void TkrSqlBinaryJoin::JoinKeyValue(TkrSqlFieldProxy* column, rtl::Variant& value) {
  value.Clear();
  column->GetValue(nullptr, value);
  // For string columns with a non-zero GetDecimals, trailing blanks are cut, so that "ab" and "ab
  // " become the same key. Other strings keep their blanks and differ by them.
  if (column->GetDecimals() != 0 && rtl::VarIsStr(value))
    value = rtl::Variant(krSqlTrimTrailingBlanks(value.AsWideString()));
}

void TkrSqlBinaryJoin::TraceTables(const std::string& heading, TkrSqlTableProxy* table0,
                                   TkrSqlTableProxy* table1) {
  // Leaving early also spares the RecordCount calls when nobody reads the trace.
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

// Adds with saturation instead of overflow: a total of 2147483000 plus 1000 gives 2147483647. A
// negative total counts as 0, and count is capped before the addition so that the 64-bit sum
// cannot wrap.
int32_t TkrSqlBinaryJoin::AddRowsRead(int32_t total, uint64_t count) {
  constexpr uint64_t kMax = static_cast<uint64_t>(std::numeric_limits<int32_t>::max());
  const uint64_t sum = static_cast<uint64_t>(std::max<int32_t>(total, 0)) + std::min(count, kMax);
  return static_cast<int32_t>(std::min(sum, kMax));
}

// Yields 0 when the database, server, engine or buffer manager is absent. RunHashJoin lifts such a
// low figure to its memory floor, so 0 does not by itself rule the hash join out.
uint64_t TkrSqlBinaryJoin::SpareMemory() {
  TkrSqlDatabaseProxy* database = builder_.database_;
  TkrServerDatabase* server = database ? database->ServerDatabase() : nullptr;
  TkrServerEngine* engine = server ? server->ServerEngine() : nullptr;
  return engine && engine->BufferManager() ? engine->BufferManager()->SpareMemory() : 0;
}

// Sorts each factor of the term into a join relation, a filter on table0 or a filter on table1,
// and gives up at the first that fits none, leaving its position in failedIndex. The joins list
// borrows the term's own factors, while the filter lists receive clones. After false the lists may
// hold a part of the factors.
bool TkrSqlBinaryJoin::ClassifyJoinFactors(TkrSqlCondTerm& term, TkrSqlTableProxy* table0,
                                           TkrSqlTableProxy* table1, TkrSqlOuterJoinMode mode,
                                           int& failedIndex, std::vector<TkrSqlCondFactor*>& joins,
                                           TkrSqlFilterList& filters0, TkrSqlFilterList& filters1) {
  // The clones are made under the joined table where there is one, otherwise under the term
  // itself.
  TkrSqlNode* owner = builder_.joinedTable_ ? static_cast<TkrSqlNode*>(builder_.joinedTable_)
                                            : static_cast<TkrSqlNode*>(&term);
  auto clone = [owner](TkrSqlCondFactor& factor) {
    // release() hands the clone over to the filter list, so whoever supplies the lists has to own
    // their contents; Consider does so with TkrSqlOwnedFilters.
    rtl::Owned<TkrSqlNode> copy = factor.Clone(owner);
    return static_cast<TkrSqlCondFactor*>(copy.release());
  };
  // A filter on the preserved side would drop rows the outer join must keep.
  const bool filter0 = mode != krSqlOuterJoinLeft && mode != krSqlOuterJoinFull;
  // In a left join table0 is preserved: a factor on table1 alone becomes a filter, while one on
  // table0 alone makes the whole classification fail. A full join accepts no filters at all.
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
    // A factor whose analysis throws is treated like one that cannot be classified, so the query
    // falls back to another way of joining instead of failing here.
    return false;
  }
  // Without a join factor there is no key to hash or merge on, so a term made of filters alone is
  // refused.
  return !joins.empty();
}

// Looks for an index whose leading segments are the join columns in the given order. For a join on
// A and B, an index on (A, B, C) suits but is not unique for the join, and one on (B, A) is passed
// over. The search goes on after a non-unique hit in the hope of a unique one, so with activate
// set the last suitable index found stays active.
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
    // A filtered index may lack records of the table, so matches could be missed through it.
    if (info.Filtered || info.SegmentCount == 0) continue;
    if (VerboseOn()) TraceCandidate([this](const std::string& l) { Verbose(l); }, table, info);
    if (info.SegmentCount < k) continue;
    bool suits = true;
    for (int32_t c = 0; c < k && suits; ++c) {
      const TkrSqlIndexSegmentInfo& s = info.Segments[static_cast<size_t>(c)];
      TkrSqlFieldProxy* column = columns[static_cast<size_t>(c)];
      // The segment must keep Null keys, or records with a Null join value would be absent from
      // the index. GUID columns are accepted with a text segment only.
      suits = s.FieldNumber == column->FieldNumber() && KeepsNullKeys(s.NullBehaviour) &&
              (column->DataType() != krtGuid || s.IsText);
      // Needed by callers that rely on the index order: the segment must ascend, and a text
      // segment with an explicit locale must use the column's locale. HashJoin passes false, since
      // it wants to know about uniqueness and not order.
      if (suits && checkDirection)
        suits = s.Ascending && (!s.IsText || !s.Locale ||
                                static_cast<int32_t>(s.Locale->Locale()) == column->LocaleId());
    }
    if (!suits) continue;
    Verbose("Found suitable join index: " + name);
    if (activate) table->SetActiveIndex(name);
    found = true;
    // Segments beyond the join columns would let several records share the same join key, so the
    // index counts as unique only when its segment count equals k.
    unique = info.Kind != 2 && info.SegmentCount == k;
    if (unique) {
      Verbose("Join index is unique");
      break;
    }
  }
  if (!found) Verbose("No suitable index found");
  return found;
}

// Finds an index whose first segment is one of the join columns, so that the secondary can be
// limited to the span of driver values. For join columns A and B, an index on (B, C) gives
// attributeIndex 1. A later hit replaces an earlier one until a unique single-segment index ends
// the search. Success is judged by indexName, which the caller must pass in empty; attributeIndex
// is left alone when nothing fits.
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
    // The first segment alone matters: a range on one column needs that column to lead the index
    // order.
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

namespace {

// The key hash so far with one more column's value hash.
uint64_t MixKeyHash(uint64_t hash, uint64_t valueHash) {
  // The multiplier is odd, so the step loses nothing: for the same hash so far, different value
  // hashes give different results.
  return (std::rotl(hash, 23) ^ valueHash) * 0x9E3779B97F4A7C15ull;
}

// Folds the upper half into the lower, because multiplication carries bits upward only and the low
// bits would otherwise know little of the high ones. For example 0x0000000500000003 becomes 3 xor
// 5, which is 6.
uint32_t FinishKeyHash(uint64_t hash) {
  return static_cast<uint32_t>(hash ^ (hash >> 32));
}

// A join column whose values are whole numbers of at most 64 bits, read straight from the
// table's record buffer: its value, hash and comparison are those of the variant the field
// gives (an Integer for the narrow types, an Int64 for the wide one).
struct TIntegerColumn {
  // Borrowed from the field proxy, so the table's fields must outlive this reader.
  const TkrFieldsDescriptor* Fields = nullptr;
  int32_t Number = 0;
  int32_t Offset = 0;
  TkrFieldType Type = krtInt32;

  // Answers whether the column can be read this way.
  bool Assign(TkrSqlFieldProxy* field) {
    // Any failed test returns before a member is set, and the caller then reads the key through
    // variants instead.
    if (!krSqlIsStoredIntegerType(field->DataType())) return false;
    // A field of a table of its own kind reads its values otherwise.
    if (typeid(*field) != typeid(TkrSqlFieldProxy) || field->IsBlob() ||
        field->StoredType() != field->DataType() || !field->FieldsDescriptor() ||
        field->FieldNumber() < 0 || field->FieldNumber() >= field->FieldsDescriptor()->FieldCount())
      return false;
    // The field number was checked against the descriptor's field count above, which is what
    // allows Read to use the unchecked Null test.
    Fields = field->FieldsDescriptor();
    Number = field->FieldNumber();
    Offset = field->Offset();
    Type = field->DataType();
    return true;
  }
  bool Wide() const { return Type == krtInt64; }
  // False for Null.
  bool Read(const uint8_t* record, int64_t& value) const {
    // On Null, and when there is no record, value stays as it was. Callers must look at the result
    // before using it.
    if (!record || Fields->IsFieldNullUnchecked(Number, record)) return false;
    krSqlReadStoredInteger(Type, record + Offset, value);  // Assign took only these types
    return true;
  }
  uint64_t Hash(int64_t value) const {
    // The hash function follows the column's width, because the other side may be read through
    // variants and has to arrive at the same hash for the same number.
    return Wide() ? krSqlInt64SetHash(value) : krSqlInt32SetHash(static_cast<int32_t>(value));
  }
  rtl::Variant ToVariant(int64_t value) const {
    return Wide() ? rtl::Variant(static_cast<long long>(value))
                  : rtl::Variant(static_cast<int32_t>(value));
  }
};

// The hash of a Null value (krSqlVariantSetHash of Null).
uint64_t NullHash() {
  // Computed at the first call and kept, since it is mixed in for each Null key column of the
  // records read as whole numbers.
  static const uint64_t hash = krSqlVariantSetHash(rtl::Variant::NullValue(), nullptr, nullptr, 0);
  return hash;
}

}  // namespace

// One table of the join as the run reads it.
struct TkrSqlHashJoin::TSide {
  TkrSqlRowRange* Range = nullptr;
  TkrSqlTableProxy* Table = nullptr;
  // Runs parallel to the other side's Columns: equal positions are compared with each other.
  TkrSqlJoinColumns Columns;
  // Points to a list owned by Consider, which outlives the run.
  TkrSqlFilterList* Filters = nullptr;
  // Set for a side whose unmatched records must still appear in the result, with Nulls for the
  // other table.
  bool Preserved = false;
  // Every join column read as a whole number (empty when some column is not one).
  std::vector<TIntegerColumn> Integers;

  // All or nothing: a single column that cannot be read as a whole number empties the list, and an
  // empty list is the sign for the variant path. The two sides choose independently, which works
  // because both paths give the same hash and entries store variants either way.
  void ChooseKeyReading() {
    Integers.resize(Columns.size());
    for (size_t i = 0; i < Columns.size(); ++i)
      if (!Integers[i].Assign(Columns[i])) {
        Integers.clear();
        return;
      }
  }
};

// The hash table and the counts of one run. Its nodes, entries and duplicates come from three
// pools reserved up front for the driver's record count, so the build allocates nothing per
// record; a pool that cannot give an item fails the build, and the builder joins otherwise.
//
// A bucket chains nodes, one per hash value; a node chains the entries of its hash, one per
// set of equal key values; an entry holds those values and the first driver record read
// with them, and lists the further records (its duplicates) in the order they were read.
struct TkrSqlHashJoin::TRun {
  // A further driver record of an entry; the record image follows.
  struct TDuplicate {
    // The record bytes start right behind this header, so a pool item must be sizeof(TDuplicate)
    // plus RecordLength long.
    TDuplicate* Next;
    uint8_t* Record() { return reinterpret_cast<uint8_t*>(this + 1); }
  };
  // K key values, then the record image follow.
  struct TEntry {
    // In memory an entry is this header, then K variants, then the record image. With K = 2 the
    // image starts at Keys() + 2, which is what RecordOf computes.
    TEntry* Next;  // next entry of the node
    TDuplicate* Duplicates;
    // Kept so that a further record can be appended in one step without walking the list,
    // preserving the order of reading.
    TDuplicate* LastDuplicate;
    // Set by the probe when some secondary record finds this entry. One flag covers the entry's
    // first record and its duplicates, as they share the same key.
    uint32_t Matched;
    rtl::Variant* Keys() { return reinterpret_cast<rtl::Variant*>(this + 1); }
  };
  struct TNode {
    // Different key values can have the same 32-bit hash. They then share a node, and the key
    // comparison tells their entries apart.
    TNode* Next;  // next node of the bucket
    uint32_t Hash;
    TEntry* Entries;
  };
  // The variants begin sizeof(TEntry) bytes into the item, so this size must be a multiple of
  // their alignment.
  static_assert(sizeof(TEntry) % alignof(rtl::Variant) == 0);

  TSide* D = nullptr;
  TSide* S = nullptr;
  void* CallbackArgument = nullptr;
  // Number of join columns. It fixes the entry layout and must not change once an entry exists,
  // because the destructor counts keys by it.
  int32_t K = 0;
  int32_t RecordLength = 0;
  uint32_t BucketCount = 0;
  // Heads of the node chains; the nodes themselves live in the pool.
  std::vector<TNode*> Buckets;
  std::unique_ptr<TkrSqlPoolManager> Nodes;
  std::unique_ptr<TkrSqlPoolManager> Entries;
  std::unique_ptr<TkrSqlPoolManager> Duplicates;
  // Scratch for the key being read, used by the build and then by the probe. Insert may move its
  // values into an entry, which does no harm as ReadKey refills each place.
  std::vector<rtl::Variant> Probe;  // K
  // The key of a side that reads its columns as whole numbers.
  std::vector<int64_t> Integers;         // K
  // A plain bool array, because ReadIntegerKey writes through a bool pointer, which
  // std::vector<bool> cannot provide.
  std::unique_ptr<bool[]> IntegerNulls;  // K
  int64_t IntegerMin = 0;
  int64_t IntegerMax = 0;
  // Switched on before the build when the secondary has an index for a join range; Insert then
  // follows the smallest and largest non-Null driver value.
  bool TrackRange = false;
  bool NoValueYet = true;
  // Position in the join columns, not a field number.
  int32_t RangeAttribute = 0;
  rtl::Variant Min;
  rtl::Variant Max;
  // Counts records read from both tables, including those the filters reject.
  uint64_t RecordsExamined = 0;
  uint64_t RowsInserted = 0;
  uint64_t RowsMatchingFilters = 0;

  TRun() = default;
  TRun(const TRun&) = delete;
  TRun& operator=(const TRun&) = delete;
  // The entries' key values go before their pools.
  ~TRun() {
    // The keys were built with placement new, so their destructors have to be run by hand. An
    // entry is linked in after its keys are complete, so this walk meets no half-built ones.
    for (TNode* head : Buckets)
      for (TNode* node = head; node; node = node->Next)
        for (TEntry* entry = node->Entries; entry; entry = entry->Next)
          std::destroy_n(entry->Keys(), K);
  }

  size_t EntrySize() const {
    return sizeof(TEntry) + static_cast<size_t>(K) * sizeof(rtl::Variant) +
           static_cast<size_t>(RecordLength);
  }
  uint8_t* RecordOf(TEntry* entry) const { return reinterpret_cast<uint8_t*>(entry->Keys() + K); }
  // The pools for Count driver records (none for none: a record met then fails the build).
  void CreatePools(int64_t count) {
    // A negative limit means no limit; otherwise it caps the number of items in each pool.
    const int64_t limit = TkrSqlHashJoin::PoolItemLimit.load(std::memory_order_relaxed);
    if (limit >= 0) count = std::min(count, limit);
    if (count <= 0) return;
    const auto item = [](size_t size) {
      return static_cast<int32_t>(std::min<size_t>(size, std::numeric_limits<int32_t>::max()));
    };
    // Each pool gets count items, enough for both extremes: with all keys different, n records
    // take n nodes and n entries; with all keys equal, they take one of each and n - 1 duplicates.
    Nodes = std::make_unique<TkrSqlPoolManager>(item(sizeof(TNode)), count);
    Entries = std::make_unique<TkrSqlPoolManager>(item(EntrySize()), count);
    Duplicates = std::make_unique<TkrSqlPoolManager>(
        item(sizeof(TDuplicate) + static_cast<size_t>(RecordLength)), count);
  }
  static void* Take(const std::unique_ptr<TkrSqlPoolManager>& pool) {
    // A missing pool behaves like an exhausted one.
    return pool ? pool->Alloc() : nullptr;
  }

  // The key values of Side's current record into Values, and their hash.
  static uint32_t ReadKey(TSide& side, std::vector<rtl::Variant>& values, bool& anyNull) {
    anyNull = false;
    // Values must already hold one place per column. Reading goes on after a Null, because Insert
    // stores driver records with Null keys too and needs the full key.
    for (size_t i = 0; i < side.Columns.size(); ++i) {
      JoinKeyValue(side.Columns[i], values[i]);
      anyNull = anyNull || values[i].IsNull();
    }
    return KeyHash(values);
  }
  bool KeysEqual(TEntry* entry, const std::vector<rtl::Variant>& values) const {
    const rtl::Variant* keys = entry->Keys();
    // The comparison answers 1 for equal; Insert relies on 2 for greater and 0 for less.
    for (size_t i = 0; i < static_cast<size_t>(K); ++i)
      if (krSqlCompareVariantValues(keys[i], values[i], 0, 0) != 1) return false;
    return true;
  }
  // The key values of Side's current record as whole numbers (Side reads them so) into
  // Values, and their hash: the hash ReadKey gives for the same values.
  static uint32_t ReadIntegerKey(TSide& side, int64_t* values, bool* nulls, bool& anyNull) {
    // Must stay in step with KeyHash: the same start value, column order, mixing and final fold.
    // Otherwise a driver read one way and a secondary read the other would miss their matches.
    anyNull = false;
    const uint8_t* record = side.Table->RecordBuffer();
    uint64_t hash = 0;
    for (size_t i = 0; i < side.Integers.size(); ++i) {
      const TIntegerColumn& column = side.Integers[i];
      // A Null leaves the previous number in values[i], so nulls[i] has to be consulted first.
      nulls[i] = !column.Read(record, values[i]);
      anyNull = anyNull || nulls[i];
      hash = MixKeyHash(hash, nulls[i] ? NullHash() : column.Hash(values[i]));
    }
    return FinishKeyHash(hash);
  }
  // The entry's keys, of the driver's integer columns, equal Values (none of them Null).
  bool IntegerKeysEqual(TEntry* entry, const int64_t* values) const {
    // Entries keep variants even when the driver is read as whole numbers, so narrow and wide
    // columns are both compared as 64-bit numbers. An entry with a Null key equals nothing.
    const rtl::Variant* keys = entry->Keys();
    for (size_t i = 0; i < static_cast<size_t>(K); ++i)
      if (keys[i].IsNull() || keys[i].AsInt64() != values[i]) return false;
    return true;
  }
  TEntry* FindIntegerEntry(TNode* node, const int64_t* values) const {
    // Accepts the null pointer FindNode returns for an unknown hash, so the two calls can be
    // nested.
    TEntry* entry = node ? node->Entries : nullptr;
    while (entry && !IntegerKeysEqual(entry, values)) entry = entry->Next;
    return entry;
  }
  TNode* FindNode(uint32_t hash) const {
    // The full hash is compared because many hashes share a bucket: with 65479 buckets, hash 70000
    // lands in bucket 4521, and so does hash 4521.
    TNode* node = Buckets[hash % BucketCount];
    while (node && node->Hash != hash) node = node->Next;
    return node;
  }
  TEntry* FindEntry(TNode* node, const std::vector<rtl::Variant>& values) const {
    TEntry* entry = node ? node->Entries : nullptr;
    while (entry && !KeysEqual(entry, values)) entry = entry->Next;
    return entry;
  }
  // The driver's current record into the table; false when a pool has no item left.
  bool Insert() {
    const bool integers = !D->Integers.empty();
    bool anyNull = false;
    uint32_t hash;
    if (integers) {
      hash = ReadIntegerKey(*D, Integers.data(), IntegerNulls.get(), anyNull);
      // A Null driver value matches nothing, so it must not influence the range.
      if (TrackRange && !IntegerNulls[static_cast<size_t>(RangeAttribute)]) {
        const int64_t v = Integers[static_cast<size_t>(RangeAttribute)];
        // The first value sets both bounds, so a later one can exceed at most one of them and the
        // else-if chain is enough. The values 7, 3, 9 end as 3 and 9.
        if (NoValueYet) {
          IntegerMin = v;
          IntegerMax = v;
          NoValueYet = false;
        } else if (v > IntegerMax) {
          IntegerMax = v;
        } else if (v < IntegerMin) {
          IntegerMin = v;
        }
      }
    } else {
      hash = ReadKey(*D, Probe, anyNull);
      if (TrackRange) {
        // The same tracking through variants. Min and Max take copies here, before the key is
        // moved into its entry further down.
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
    }
    const uint8_t* record = D->Table->RecordBuffer();
    const auto length = static_cast<size_t>(RecordLength);
    TNode* node = FindNode(hash);
    // Keys holding Null are kept (an outer join writes their records) but never match.
    TEntry* existing = nullptr;
    // With a Null in the key the search is skipped, so each such record gets an entry of its own
    // and none is filed as a duplicate.
    if (!anyNull)
      existing = integers ? FindIntegerEntry(node, Integers.data()) : FindEntry(node, Probe);
    if (existing) {
      auto* duplicate = static_cast<TDuplicate*>(Take(Duplicates));
      if (!duplicate) return false;
      duplicate->Next = nullptr;
      // The image is copied because the table's buffer stands for the current record only.
      std::memcpy(duplicate->Record(), record, length);
      if (existing->LastDuplicate)
        existing->LastDuplicate->Next = duplicate;
      else
        existing->Duplicates = duplicate;
      existing->LastDuplicate = duplicate;
      return true;
    }
    // Failing at this point or at the node below leaves the chains intact: a taken but unlinked
    // entry is not seen by the lookups or the destructor.
    auto* entry = static_cast<TEntry*>(Take(Entries));
    if (!entry) return false;
    if (!node) {
      node = static_cast<TNode*>(Take(Nodes));
      if (!node) return false;
      TNode*& head = Buckets[hash % BucketCount];
      // A new node goes to the front of its bucket's chain, which needs no walk to the end.
      node->Next = head;
      node->Hash = hash;
      node->Entries = nullptr;
      head = node;
    }
    entry->Duplicates = nullptr;
    entry->LastDuplicate = nullptr;
    entry->Matched = 0;
    if (integers) {
      for (size_t i = 0; i < static_cast<size_t>(K); ++i)
        new (entry->Keys() + i) rtl::Variant(
            IntegerNulls[i] ? rtl::Variant::NullValue() : D->Integers[i].ToVariant(Integers[i]));
    } else {
      // Probe is finished with at this point: the hash, the lookup and the range tracking have all
      // used it already.
      std::uninitialized_move_n(Probe.begin(), K, entry->Keys());
    }
    std::memcpy(RecordOf(entry), record, length);
    // Linked in last, after keys and record are in place. New entries go in front, so within a
    // node they stand in reverse order of reading.
    entry->Next = node->Entries;
    node->Entries = entry;
    return true;
  }
  // The tracked range's bounds as values of the driver's column.
  void FinishRange() {
    // The variant path has filled Min and Max during the build; the whole-number path kept plain
    // integers and converts them once here.
    if (!TrackRange || NoValueYet || D->Integers.empty()) return;
    const TIntegerColumn& column = D->Integers[static_cast<size_t>(RangeAttribute)];
    Min = column.ToVariant(IntegerMin);
    Max = column.ToVariant(IntegerMax);
  }
};

// Each value's hash is mixed into all 64 bits, so that codes differing in a few characters
// part; the combination depends on the columns' order, so that equal values in two columns
// do not cancel out.
uint32_t TkrSqlHashJoin::KeyHash(const std::vector<rtl::Variant>& values) {
  // Keys are compared exactly (without locale), so texts hash by their code units too.
  char16_t scratch[64];
  // Starts at 0 and mixes in column order, just as ReadIntegerKey does; a change in one must be
  // made in the other.
  uint64_t hash = 0;
  for (const rtl::Variant& value : values)
    hash = MixKeyHash(hash, krSqlVariantSetHash(value, nullptr, scratch, 64));
  return FinishKeyHash(hash);
}

// Picks the largest of the fixed sizes that does not exceed the record count: 20000 records get
// 16381 buckets, 10000 get 4093, and 500 fall to 1021. Above 65479 records the chains grow
// instead, to about 15 records per bucket at a million.
uint32_t TkrSqlHashJoin::BucketCountFor(uint64_t records) {
  for (uint32_t count : {65479u, 16381u, 4093u})
    if (count <= records) return count;
  return 1021;
}

// Adds up buckets, nodes, entries and duplicates with fixed figures per item. For 10000 records,
// one join column and record length 100 that is 16372 + 120000 + 1280000 + 1040000 = 2456372.
// RunHashJoin prints the same four parts, so the formula there has to follow any change here.
uint64_t TkrSqlHashJoin::MemoryNeeded(uint64_t records, int32_t joinColumns, int32_t recordLength) {
  const uint64_t k = static_cast<uint64_t>(joinColumns);
  const uint64_t length = static_cast<uint64_t>(recordLength);
  return 4 * uint64_t{BucketCountFor(records)} + 12 * records + (16 * k + length + 12) * records +
         (length + 4) * records;
}

// Checks what can be ruled out from the query alone before any table is read. False means that no
// row has been dispatched, so the caller may go on to another kind of join.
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
  // Within a single term every factor has to hold, which is what allows each to be taken
  // separately as a join relation or as a filter on one table.
  if (b.condition_->TermCount() != 1) {
    Verbose("More than one logical term in join condition");
    return false;
  }
  std::vector<TkrSqlCondFactor*> joins;
  // These own the cloned filters and live until HashJoin returns; the sides of the join merely
  // point to the lists.
  TkrSqlOwnedFilters filters0;
  TkrSqlOwnedFilters filters1;
  if (!ClassifyTerm(*b.condition_->GetTerm(0), table0, table1, mode, joins, filters0.List,
                    filters1.List))
    return false;
  if (HashJoin(mode, joins, filters0.List, filters1.List, rowsRead, callbackArgument)) return true;
  Verbose("Binary hash join execution failed or was deemed sub-optimal");
  return false;
}

// Decides whether hashing is worthwhile and which table drives, then runs the join. The tests on
// sizes and indexes leave cases to other join methods that would gain little from a hash table.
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
  // Preserved follows the mode: left marks table0, right marks table1, full marks both, and an
  // inner join neither.
  TSide side0{b.ranges_.GetRange(0),
              b.ranges_.GetRange(0)->Table,
              {},
              &filters0,
              mode == krSqlOuterJoinLeft || mode == krSqlOuterJoinFull,
              {}};
  TSide side1{b.ranges_.GetRange(1),
              b.ranges_.GetRange(1)->Table,
              {},
              &filters1,
              mode == krSqlOuterJoinRight || mode == krSqlOuterJoinFull,
              {}};
  // Drops key ranges that may still be set on the tables, so that they do not limit what the join
  // sees.
  side0.Table->CancelRange();
  side1.Table->CancelRange();
  TraceTables("Simple join between ", side0.Table, side1.Table);
  if (!JoinColumns(joins, side0.Table, side1.Table, side0.Columns, side1.Columns)) return false;
  // Keys of different types could hash apart though their values are equal, since for instance
  // 32-bit and 64-bit columns use different hash functions.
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

  // A result of 1 makes the second table the driver, the one loaded into memory. The side
  // structures are chosen by reference, so filters, columns and the Preserved flag go along with
  // their table.
  const bool secondDrives =
      b.ChooseBetterTable(context_, *side0.Range, *side1.Range, &filters0, &filters1) == 1;
  TSide& d = secondDrives ? side1 : side0;
  TSide& s = secondDrives ? side0 : side1;
  const uint64_t dCount = d.Table->RecordCount();
  const uint64_t sCount = s.Table->RecordCount();
  const char* kUniqueInner =
      "Inner table has a unique join index and is more than twice the size of outer table";
  bool unique = false;
  // Refuses when an unfiltered, unpreserved table has more than twice the other's records and a
  // unique index on the join columns: against 100 records, 201 qualify and 200 do not. The index
  // search comes last in the condition, so it runs only after the cheaper tests have passed.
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
  // The zero test comes first to keep the division defined. The division truncates: with 10 driver
  // records, 10009 secondary records give 1000 and pass, while 10010 give 1001 and are refused.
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
  // Must come before the run, as both build and probe decide by the Integers lists how to read
  // keys.
  d.ChooseKeyReading();
  s.ChooseKeyReading();
  if (!RunHashJoin(run)) {
    Log("Hash join failed - most likely due to a low-memory condition");
    return false;
  }
  // Added on success only, so a failed attempt does not count towards the rows read.
  rowsRead = AddRowsRead(rowsRead, run.RecordsExamined);
  Log("Elapsed:" + std::to_string(os::GetTickCount64() - started));
  Log("Records written:" + krFormatThousands(b.RowsWritten));
  Log("");
  return true;
}

// Checks the memory, prepares the scratch space, builds from the driver, narrows the secondary if
// possible and probes. All ways to return false lie before the probe, so a false result has put
// out no rows.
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
  // Raises a small or unknown amount of spare memory to the floor, so that modest joins are not
  // refused when the buffer manager reports little or nothing.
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
    // Running out of memory here is reported as false, which lets the caller try another join
    // instead of failing the query.
    run.Buckets.assign(run.BucketCount, nullptr);
    run.Probe.resize(static_cast<size_t>(run.K));
    run.Integers.resize(static_cast<size_t>(run.K));
    run.IntegerNulls = std::make_unique<bool[]>(static_cast<size_t>(run.K));
  } catch (const std::bad_alloc&) {
    return false;
  }
  // A range from the secondary's own filters takes precedence: the join range is looked for only
  // if none was set. A preserved secondary gets no join range either, since its records outside
  // the driver's span must still be written.
  const bool sFiltered = !s.Filters->empty() && b.ApplyFilterRange(context_, s.Table, *s.Filters);
  std::string rangeIndex;
  if (!s.Preserved && !sFiltered &&
      FindJoinRangeIndex(s.Table, s.Columns, rangeIndex, run.RangeAttribute)) {
    Verbose("Building range for second table");
    // Has to be set before the build, because the bounds are collected while the driver's records
    // are inserted.
    run.TrackRange = true;
  }
  if (!BuildHashTable(run)) return false;
  // Without any driver value nothing of the secondary can match; it is read all the same
  // when its rows are preserved.
  if (run.TrackRange && !run.NoValueYet) ApplyJoinRange(s.Table, rangeIndex, run.Min, run.Max);
  // An empty driver with an unpreserved secondary can give no rows, so the scan is skipped.
  if (n != 0 || s.Preserved) ProbeHashTable(run);
  return true;
}

bool TkrSqlHashJoin::BuildHashTable(TRun& run) {
  TSide& d = *run.D;
  // A key range reduces the records read, but the filters are still evaluated in full for each
  // record in Step.
  if (!d.Filters->empty()) builder_.ApplyFilterRange(context_, d.Table, *d.Filters);
  run.CreatePools(static_cast<int64_t>(std::min<uint64_t>(
      d.Table->RecordCount(), static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))));
  struct TWalk {
    TkrSqlHashJoin& Join;
    TRun& Run;
    bool Ok = true;
    static bool Step(void* object, void*) {
      auto& w = *static_cast<TWalk*>(object);
      // The mask is zero once in 4096 records, which keeps the cost of the timeout check low.
      if ((++w.Run.RecordsExamined & 4095) == 0) krTimeoutCheck();
      if (AllFiltersTrue(w.Join.context_, *w.Run.D->Filters)) {
        if (!w.Run.Insert()) {
          // Returning false ends the walk; Ok distinguishes an exhausted pool from a walk that
          // reached its end.
          w.Ok = false;
          return false;
        }
        ++w.Run.RowsInserted;
      }
      return true;
    }
  } walk{*this, run};
  d.Table->ForEachRecord(nullptr, false, false, &TWalk::Step, &walk);
  // The driver table is not scanned again: from here on its records come from the images in the
  // pools.
  d.Table->CancelRange();
  if (!walk.Ok) return false;
  // Turns the collected whole numbers into variants before RunHashJoin passes them to
  // ApplyJoinRange.
  run.FinishRange();
  Log("Rows matching filters on " + TraceName(d.Table) + ":" +
      krFormatThousands(static_cast<int64_t>(run.RowsInserted)));
  return true;
}

// Reads the secondary once, writes a row for each matching driver record and, for preserved sides,
// the unmatched records as well.
void TkrSqlHashJoin::ProbeHashTable(TRun& run) {
  TkrSqlRowBuilder& b = builder_;
  TSide& d = *run.D;
  TSide& s = *run.S;
  // The entry's record and then each duplicate in turn become the driver's record buffer.
  auto emitRecord = [&](uint8_t* record) {
    // Swapping the buffer lets the driver's fields read the stored image without a copy. The guard
    // puts the table's own buffer back even if DispatchRow throws; without it the table would go
    // on pointing into a pool that dies with the run.
    uint8_t* own = d.Table->ExchangeRecordBuffer(record);
    struct TRestore {
      TkrSqlTableProxy* Table;
      uint8_t* Own;
      ~TRestore() { Table->ExchangeRecordBuffer(Own); }
    } restore{d.Table, own};
    b.DispatchRow(run.CallbackArgument);
  };
  auto emit = [&](TRun::TEntry* entry) {
    // Marks the entry before its rows go out, so the closing pass over a preserved driver does not
    // write it again. That pass uses this same function for the unmatched entries.
    entry->Matched = 1;
    if (b.Stop) return;
    emitRecord(run.RecordOf(entry));
    for (TRun::TDuplicate* dup = entry->Duplicates; dup && !b.Stop; dup = dup->Next)
      emitRecord(dup->Record());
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
      // A rejected record gives no row even on a preserved side, because this comes before the
      // Preserved test. It is the reason ClassifyJoinFactors takes no filters for such a side.
      if (!AllFiltersTrue(w.Join.context_, *run.S->Filters)) return true;
      bool anyNull = false;
      TRun::TEntry* entry = nullptr;
      if (!run.S->Integers.empty()) {
        const uint32_t hash =
            TRun::ReadIntegerKey(*run.S, run.Integers.data(), run.IntegerNulls.get(), anyNull);
        // A Null key skips the lookup and is treated as unmatched, since Null equals nothing in a
        // join.
        if (!anyNull) entry = run.FindIntegerEntry(run.FindNode(hash), run.Integers.data());
      } else {
        const uint32_t hash = TRun::ReadKey(*run.S, run.Probe, anyNull);
        if (!anyNull) entry = run.FindEntry(run.FindNode(hash), run.Probe);
      }
      if (entry) {
        w.Emit(entry);
      } else if (run.S->Preserved) {
        // This clears the driver's own buffer, not a stored image: emitRecord has restored it
        // after each row.
        run.D->Table->SetAllNull();
        b.DispatchRow(run.CallbackArgument);
      }
      ++run.RowsMatchingFilters;
      // Ends the scan as soon as the builder wants no more rows.
      return !b.Stop;
    }
  } walk{*this, run, emit};
  s.Table->ForEachRecord(nullptr, false, false, &TWalk::Step, &walk);
  Log("Rows matching filters on " + TraceName(s.Table) + ":" +
      krFormatThousands(static_cast<int64_t>(run.RowsMatchingFilters)));
  if (!d.Preserved || b.Stop) return;
  // The driver records no secondary record matched, with Nulls for the secondary.
  s.Table->SetAllNull();
  // Entries with Null keys are written here too, as no lookup can have marked them. The rows
  // follow the order of the buckets, not that of the driver table.
  for (TRun::TNode* head : run.Buckets)
    for (TRun::TNode* node = head; node && !b.Stop; node = node->Next)
      for (TRun::TEntry* entry = node->Entries; entry && !b.Stop; entry = entry->Next)
        if (!entry->Matched) emit(entry);
}

// Limits the secondary to the span of driver values if that at least halves the keys to read: from
// 1000 keys, a range of 500 is kept and one of 501 is dropped. The range merely saves reading, as
// the probe compares keys anyway, so giving it up does not change the result.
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
  // Also reached after an exception, when the index may have been switched already; the table goes
  // back to its default index without a range.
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
  // The merge join is tried only if the hash join declines. Both see the changed RowLimit.
  if (TkrSqlHashJoin(*this, context)
          .Consider(useIndexes, outerJoinMode_, callbackArgument, rowsRead) ||
      TkrSqlMergeJoin(*this, context)
          .Consider(useIndexes, outerJoinMode_, callbackArgument, rowsRead)) {
    OutputOrder = 0;
    return true;
  }
  // Neither join ran, so whatever the caller tries next gets the original limit back. After a
  // successful join with ORDER BY it stays at -1.
  RowLimit = rowLimit;
  return false;
}

}  // namespace kr
