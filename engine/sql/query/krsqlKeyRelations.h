// How a query reads its tables through index ranges: key relations (what the conditions say
// about the key fields of one index), the row range of each table of a row build, and the
// range list that drives the nested-loop scan over them, from the outermost table (the last
// range) to the innermost (range 0), checking the condition's factors level by level.
//
// The row builder makes the key relations, fills the ranges and orders them; this unit turns
// a relation into the bounds of an index range for the current outer values and runs the
// scan.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/foundation/krllFieldTypes.h"
#include "engine/sql/binding/krsqlTableIndices.h"
#include "engine/sql/expressions/krsqlValues.h"
#include "platform/rtl/Classes.h"
#include "platform/vendor/krllObjects.h"

namespace kr {

class TkrSqlCP;
class TkrSqlCondFactor;
class TkrSqlCondTerm;
class TkrSqlContext;
class TkrSqlFieldProxy;
class TkrSqlNode;
class TkrSqlRowRangeList;
class TkrSqlSimpleExpression;
class TkrSqlTableProxy;

// One key field of an index as a relation uses it, in key order. The nodes are the
// condition's; none is owned.
struct TkrSqlKeySegment {
  // =, <=, <, >, >=, "%" (a text prefix) or IN; never a negated form.
  TkrSqlRelOp Operator = krSqlOpNone;
  bool CaseInsensitiveIndex = false;
  bool StringColumn = false;
  bool AscendingIndex = false;
  // A value expression; for IN a value list or the sub-query.
  TkrSqlNode* Value = nullptr;
  TkrSqlFieldProxy* Column = nullptr;
  bool SameCase = false;
  // The Null keys are searched for (IS NULL); otherwise a Null value matches nothing.
  bool NullTest = false;
  // The other end of a closed range, when a second factor gives one.
  TkrSqlCondFactor* SecondFactor = nullptr;
  TkrSqlRelOp SecondOperator = krSqlOpNone;
  TkrSqlSimpleExpression* SecondValue = nullptr;
  bool SecondSameCase = false;
};

class TkrSqlKeyRelation {
 public:
  TkrSqlCondFactor* SourceFactor = nullptr;  // gave the first segment; not owned
  std::string IndexName;
  int32_t IndexSegmentCount = 0;
  bool UniqueIndex = false;
  // The access-path position of the deepest table the first key value depends on; -1: none.
  int32_t DependsOn = -1;

  // Appends a cleared segment and makes it the current one. The reference stays valid until
  // the next segment is added.
  TkrSqlKeySegment& AddSegment();
  int32_t SegmentCount() const { return static_cast<int32_t>(segments_.size()); }
  // "Index out of range" outside 0 .. SegmentCount - 1.
  TkrSqlKeySegment& GetSegment(int32_t index);
  const TkrSqlKeySegment& GetSegment(int32_t index) const;
  TkrSqlKeySegment* CurrentSegment() { return segments_.empty() ? nullptr : &segments_.back(); }
  // Leading segments with = or IN.
  int32_t EqualSegmentCount() const;
  bool EndsWithEquality() const;
  // Ends with = or IN, or its last segment has a second bound.
  bool IsClosedRange() const;

 private:
  std::vector<TkrSqlKeySegment> segments_;
};

// Where the two ends of an index range come from, for a relation of n segments whose last
// segment has the given operators: each end takes its values from the low or the high value
// array and uses Count key fields (n, or n - 1 when that end is open on the last field).
struct TkrSqlRangeEnds {
  int32_t LowCount = 0;
  int32_t HighCount = 0;
  bool LowInclusive = true;
  bool HighInclusive = true;
  bool LowFromHighValues = false;
  bool HighFromHighValues = false;
  // "%": the bounds are the prefix; the caller sets its length.
  bool Prefix = false;
  // Every value of the relation is an integer (set by krSqlRelationBounds).
  bool IntegerValues = false;
};
// "Assertion failure" for an operator (or second operator) that bounds no range.
TkrSqlRangeEnds krSqlRangeEnds(TkrSqlRelOp last, TkrSqlRelOp second, bool ascending, int32_t n);

// Fits the ends to integer key fields. A fractional bound becomes the nearest whole number
// inside it, included (on a leading key field it matches nothing). A bound outside the field
// type's range either covers every key on its side (that end becomes open) or none (the
// answer is false: the range is empty); only byte, word and integer types up to 32 bits have
// their range looked at. Types are the key fields' types in key order.
bool krSqlFitIntegerBounds(TkrSqlRangeEnds& ends, const std::vector<TkrFieldType>& types,
                           const std::vector<bool>& ascending, TkrSqlVariantArray& low,
                           TkrSqlVariantArray& high);

// The values of a relation's segments for the current outer values, and the ends of the index
// range they bound (partialLength set for a text prefix). False when no key can satisfy the
// relation: a Null value (outside a Null test) or a bound no key of its type can meet.
bool krSqlRelationBounds(TkrSqlContext& context, TkrSqlKeyRelation& relation,
                         TkrSqlVariantArray& lowValues, TkrSqlVariantArray& highValues,
                         TkrSqlRangeEnds& ends, int32_t& partialLength);

// What a condition factor offers for an index on a column of one table: column op value.
struct TkrSqlKeyOffer {
  TkrSqlFieldProxy* Column = nullptr;
  TkrSqlRelOp Operator = krSqlOpNone;
  // A value expression or, for IN, the value list: the predicate's node or MadeValue.
  TkrSqlNode* Value = nullptr;
  // The column is compared as stored (not through a comparison that ignores case).
  bool SameCase = true;
  bool NullTest = false;
  // A literal the offer made (IS, LIKE); whoever keeps the offer keeps it.
  rtl::Owned<TkrSqlNode> MadeValue;
};
// Whether the predicate restricts a column of Table by an operator and a value: a comparison
// with either side the column, IS [NOT] NULL, IS TRUE/FALSE, IN over a value list, LIKE with
// a constant pattern and no escape. Nothing else offers.
bool krSqlPredicateKeyOffer(TkrSqlContext& context, TkrSqlCP& predicate, TkrSqlTableProxy* table,
                            TkrSqlKeyOffer& offer);
// The predicate's offer, refused when the value uses the table itself, with the operator
// negated for a negated factor.
bool krSqlFactorKeyOffer(TkrSqlContext& context, TkrSqlCondFactor& factor, TkrSqlTableProxy* table,
                         TkrSqlKeyOffer& offer);

// Whether a key field of an index can bound the records the factor's offer selects. An
// equality, an IN list or a text prefix finds them all in a text key that tells no more values
// apart than the comparison does (the factor is still checked on each record found); an
// ordering operator needs a text key that sorts exactly as the comparison compares, or the
// records it selects lie elsewhere than between its bounds.
bool krSqlKeyFieldServesOffer(TkrSqlContext& context, const TkrSqlIndexSegmentInfo& segment,
                              TkrSqlCondFactor& factor, const TkrSqlKeyOffer& offer);

// Whether a value expression or a list of them reads a field of the table.
bool krSqlValueUsesTable(TkrSqlContext& context, TkrSqlNode* node, TkrSqlTableProxy* table);

// The table's name in a trace, with " (alias)" when the alias differs; a table of neither
// "#INTERNAL_" and a hexadecimal identity.
std::string krSqlTraceName(TkrSqlTableProxy* table);

// Condition factors that concern one table alone (filters); whoever holds the list owns them.
using TkrSqlFilterList = std::vector<TkrSqlCondFactor*>;
// A filter list that frees its factors when it goes.
struct TkrSqlOwnedFilters {
  TkrSqlFilterList List;
  TkrSqlOwnedFilters() = default;
  TkrSqlOwnedFilters(const TkrSqlOwnedFilters&) = delete;
  TkrSqlOwnedFilters& operator=(const TkrSqlOwnedFilters&) = delete;
  ~TkrSqlOwnedFilters();
};
// Receives one trace line; empty: no trace.
using TkrSqlTraceLine = std::function<void(const std::string&)>;

// Whether the factor compares a column of Table with a value that reads no table and no
// external value (a comparison or an IN over such a list); FieldName is the column's.
// False when asking raises.
bool krSqlFactorFilterCandidate(TkrSqlContext& context, TkrSqlCondFactor& factor,
                                TkrSqlTableProxy* table, std::string& fieldName);
// Whether the factor equates a column of A with a column of B (either side first); the two
// fields.
bool krSqlFactorJoinRelation(TkrSqlContext& context, TkrSqlCondFactor& factor, TkrSqlTableProxy* a,
                             TkrSqlTableProxy* b, TkrSqlFieldProxy*& fieldA,
                             TkrSqlFieldProxy*& fieldB);
// Points the compared column of a comparison (its first operand that is a column) at
// Table.Field and forgets what the predicate had bound; false for any other predicate.
bool krSqlRetargetColumn(TkrSqlCondFactor& factor, std::string_view table, std::string_view field);
// Sets an index range on Table from the filters: the index whose leading key fields they
// bound furthest (equalities, then one range bound on an ascending field; the first index on
// ties). A factor that raises while asked is freed and leaves the list. False, with no range
// set, when no index suits or a bound value fits no key (a Null, an integer the field cannot
// hold). LowDepth gets the key fields of the lower bound (0 without a range).
bool krSqlApplyFilterRange(TkrSqlContext& context, TkrSqlTableProxy* table,
                           TkrSqlFilterList& filters, const TkrSqlTraceLine& trace,
                           int32_t* lowDepth);

// The table of one access path of a row build and how it is read.
class TkrSqlRowRange : public TkrObject {
  RTL_CLASS(TkrSqlRowRange, TkrObject)
 public:
  explicit TkrSqlRowRange(TkrSqlTableProxy* table) : Table(table) {}
  ~TkrSqlRowRange() override;

  // Owned; null when the table is read without a relation.
  std::unique_ptr<TkrSqlKeyRelation> KeyRelation;
  // A relation of another access path that reaches the same table; not owned.
  TkrSqlKeyRelation* ReachedBy = nullptr;
  int32_t RelationCount = 0;
  TkrSqlTableProxy* Table = nullptr;  // not owned
  TkrSqlTableProxy* OppositeTable = nullptr;
  bool Preserved = false;
  TkrSqlVariantArray LowValues;
  TkrSqlVariantArray HighValues;
  uint32_t EstimatedRecords = 0;
  // The last scan used no key range.
  bool Unranged = false;

  // Takes Source's table, outer-join partner and key relation: the relation moves, so that
  // exactly one range owns it. Every other field stays.
  void AssignFrom(TkrSqlRowRange& source);
  // The factors that concern this table alone; the range owns them.
  const std::vector<TkrSqlCondFactor*>& Filters() const { return filters_; }
  // Frees the current factors and takes these.
  void SetFactorList(std::vector<TkrSqlCondFactor*> factors);
  // Visits the records of the range for the current outer values; each goes to the list's
  // record step.
  void Scan(TkrSqlContext& context, TkrSqlRowRangeList& list, bool backward);

 private:
  void ScanKeyRange(TkrSqlContext& context, TkrSqlRowRangeList& list, bool backward);
  void ScanInValues(TkrSqlContext& context, TkrSqlRowRangeList& list, bool backward);
  // Sets a range from the range's own factors; false when none serves.
  bool RangeFromFactors(TkrSqlContext& context);
  void FreeFilters();

  std::vector<TkrSqlCondFactor*> filters_;
};

// Called for each row of the innermost level whose term holds; false stops the scan.
using TkrSqlRowCallback = bool (*)(void* owner, void* argument);

class TkrSqlRowRangeList : public TkrObject {
  RTL_CLASS(TkrSqlRowRangeList, TkrObject)
 public:
  explicit TkrSqlRowRangeList(void* owner) : owner_(owner) {}
  ~TkrSqlRowRangeList() override;

  void Add(std::unique_ptr<TkrSqlRowRange> range);
  void InsertFirst(std::unique_ptr<TkrSqlRowRange> range);
  // Takes the range out and hands it to the caller.
  std::unique_ptr<TkrSqlRowRange> Delete(int32_t index);
  int32_t Count() const { return static_cast<int32_t>(ranges_.size()); }
  // "Index out of range" outside the list.
  TkrSqlRowRange* GetRange(int32_t index) const;
  void Clear() { ranges_.clear(); }
  // New ranges on Source's tables, each taking over its source's relation; OuterJoin too.
  void AssignFrom(TkrSqlRowRangeList& source);
  bool HasRelationFrom(const TkrSqlCondFactor* factor) const;
  // The first range whose relation's values use the table; -1 when none.
  int32_t DependentPosition(TkrSqlContext& context, TkrSqlTableProxy* table) const;

  // The whole nested-loop scan.
  void Run(TkrSqlContext& context, TkrSqlCondTerm* term, bool backward, void* argument,
           TkrSqlRowCallback onRow);

  int64_t RowsExamined = 0;
  int32_t CurrentLevel = 0;
  bool RowProduced = false;
  bool OuterJoin = false;
  // With OuterJoin, a preserved record no row matched is written with Nulls by the scan
  // itself; off, the caller completes such records once all its scans have run.
  bool CompleteUnmatched = true;
  bool Stop = false;
  bool Backward = false;
  void* Owner() const { return owner_; }
  TkrSqlCondTerm* Term() const { return term_; }

  // The step each range's scan calls for a record; false ends that table's scan.
  bool RecordStep(TkrSqlContext& context);
  // The table scan's form of it: Object the list, Data the context.
  static bool RecordCallback(void* object, void* data);

 private:
  friend class TkrSqlRowRange;
  void ScanLevel(TkrSqlContext& context);

  std::vector<std::unique_ptr<TkrSqlRowRange>> ranges_;
  void* owner_ = nullptr;
  TkrSqlCondTerm* term_ = nullptr;
  TkrSqlRowCallback onRow_ = nullptr;
  void* argument_ = nullptr;
  // The factors an unranged scan checks on each record before anything else.
  const std::vector<TkrSqlCondFactor*>* activeFilters_ = nullptr;
};

}  // namespace kr
