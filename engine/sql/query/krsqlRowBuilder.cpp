/*
 * Computes a query's rows: it chooses an order of the tables and an index key for each, runs
 * nested loops over them and writes the rows that match. BuildRows leads. It may hand a two-table
 * join over whole; otherwise AnalyzeRelations makes one access path for each OR-term, and either
 * these paths run or the plain loops of ProcessLevel and NextRow do. Both end in DispatchRow,
 * which counts rows, applies the row limit and feeds the match sets an outer join reads
 * afterwards. Tables, columns and Target must be set before the build. Paths list tables from
 * innermost to outermost.
 */
#include "engine/sql/query/krsqlRowBuilder.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "engine/dictionary/krsdIndexDescriptor.h"
#include "engine/dictionary/krsrAbstractSession.h"
#include "engine/foundation/krllComponents.h"
#include "engine/sql/binding/krsqlFieldProxy.h"
#include "engine/sql/binding/krsqlTableIndices.h"
#include "engine/sql/binding/krsqlTableProxy.h"
#include "engine/sql/expressions/krsqlCond.h"
#include "engine/sql/expressions/krsqlExprNodes.h"
#include "engine/sql/expressions/krsqlValues.h"
#include "engine/sql/framework/krsqlBlock.h"
#include "engine/sql/framework/krsqlContext.h"
#include "engine/sql/framework/krsqlNode.h"
#include "engine/sql/query/krsqlHashJoin.h"
#include "engine/sql/query/krsqlJoin.h"
#include "engine/sql/query/krsqlOrderBy.h"
#include "engine/sql/query/krsqlSelect.h"
#include "engine/sql/query/krsqlSelection.h"
#include "engine/storage/krsrTimeoutHandling.h"
#include "platform/os/Threads.h"
#include "platform/rtl/SysUtils.h"

namespace kr {

namespace {

[[noreturn]] void RaiseAssertion() {
  throw rtl::Exception("Assertion failure (krsqlTableExp)");
}

// Adds Count to Total, both kept at most the largest 32-bit value.
int32_t AddCapped(int32_t total, uint64_t count) {
  constexpr uint64_t kMax = static_cast<uint64_t>(std::numeric_limits<int32_t>::max());
  // The count is cut before the addition, so the 64-bit sum cannot overflow: 2,147,483,000 and
  // 1,000 give 2,147,483,647. A negative total counts as 0.
  const uint64_t sum = static_cast<uint64_t>(std::max<int32_t>(total, 0)) + std::min(count, kMax);
  return static_cast<int32_t>(std::min(sum, kMax));
}

}  // namespace

// The condition may be null, and then every combination of records is a row. The context may not;
// BuildRows later replaces it with the one it is called with.
TkrSqlRowBuilder::TkrSqlRowBuilder(TkrSqlContext* context, TkrSqlSELECT* select,
                                   TkrSqlJoinTableExp* joinedTable, TkrSqlDatabaseProxy* database,
                                   TkrSqlBlock* block, TkrSqlCondExp* condition,
                                   bool copyBlobValues, bool isSubQuery)
    : context_(context),
      select_(select),
      joinedTable_(joinedTable),
      database_(database),
      block_(block),
      condition_(condition),
      copyBlobValues_(copyBlobValues),
      isSubQuery_(isSubQuery),
      ranges_(this),
      copier_(rtl::MakeOwned<TkrSqlRecordCopier>(copyBlobValues)) {
  if (!context) RaiseAssertion();
}

TkrSqlRowBuilder::~TkrSqlRowBuilder() = default;

void TkrSqlRowBuilder::AddTable(TkrSqlTableProxy* table) {
  ranges_.Add(std::make_unique<TkrSqlRowRange>(table));
}

// Expressions and target fields stay parallel, one target for each expression. A null expression
// is allowed and makes FillRow write 1. The copier is told that a row is no longer a plain copy of
// one record, because FillRow's whole-record shortcut would leave the computed columns out.
void TkrSqlRowBuilder::AddOutputColumn(TkrSqlSimpleExpression* expression,
                                       TkrSqlFieldProxy* targetField) {
  outputColumns_.push_back(expression);
  targetFields_.push_back(targetField);
  copier_->SetNoWholeRecord();
}

// For columns taken over unchanged: the copier moves them after the computed ones, without the
// Variant that FillRow uses for expressions.
void TkrSqlRowBuilder::AddCopyColumn(TkrSqlFieldProxy* sourceField, TkrSqlFieldProxy* targetField) {
  if (!sourceField) RaiseAssertion();
  copier_->AddField(sourceField, targetField);
}

void TkrSqlRowBuilder::ClearOutputColumns() {
  outputColumns_.clear();
  targetFields_.clear();
  // A fresh copier, since the old one keeps its field pairs and the mark that forbids whole-record
  // copies.
  copier_ = rtl::MakeOwned<TkrSqlRecordCopier>(copyBlobValues_);
}

void TkrSqlRowBuilder::SetOrderDescriptor(TkrIndexDescriptor* descriptor) {
  // The builder takes the descriptor over, and the one it held before is released.
  orderDescriptor_.reset(descriptor);
}

// The path of one OR-term, counted from 0. Null for a number outside the paths made, which
// includes every number after an analysis without a condition or without index use.
TkrSqlRowRangeList* TkrSqlRowBuilder::AccessPath(int term) const {
  if (term < 0 || term >= static_cast<int>(accessPaths_.size())) return nullptr;
  return accessPaths_[static_cast<size_t>(term)].get();
}

// ---- Trace ---------------------------------------------------------------------------------

bool TkrSqlRowBuilder::Traced() const {
  // A subquery can be built many times within one statement. LogDone is set at the end of its
  // first build, so the later ones leave no trace lines.
  return block_ && !(isSubQuery_ && LogDone);
}

bool TkrSqlRowBuilder::Logging() const {
  return Traced() && block_->Logging();
}

bool TkrSqlRowBuilder::VerboseOn() const {
  return Traced() && block_->Verbose();
}

void TkrSqlRowBuilder::Log(std::string_view text) {
  if (Logging()) block_->LogLine(text);
}

void TkrSqlRowBuilder::Verbose(std::string_view text) {
  if (VerboseOn()) block_->LogVerbose(text);
}

void TkrSqlRowBuilder::Indent() {
  // Depends on the script alone and not on whether lines are being written, so that each Indent
  // keeps its Outdent whatever the trace settings are.
  if (block_) block_->IncLogIndent();
}

void TkrSqlRowBuilder::Outdent() {
  if (block_) block_->DecLogIndent();
}

std::string TkrSqlRowBuilder::TraceName(TkrSqlTableProxy* table) const {
  return krSqlTraceName(table);
}

// ---- Analysis ------------------------------------------------------------------------------

namespace {

const std::string kDashes60(60, '-');
const std::string kDashes32(32, '-');

// =, <=, <, >, >=, the prefix and IN reach records through an index; <>, %% and NOT IN do not.
bool KeyOperatorUsable(TkrSqlRelOp op) {
  switch (op) {
    case krSqlOpEqual:
    case krSqlOpLessEqual:
    case krSqlOpLess:
    case krSqlOpGreater:
    case krSqlOpGreaterEqual:
    case krSqlOpPercent:
    case krSqlOpIn:
      return true;
    default:
      return false;
  }
}

bool IsUpperBound(TkrSqlRelOp op) {
  return op == krSqlOpLess || op == krSqlOpLessEqual;
}
bool IsLowerBound(TkrSqlRelOp op) {
  return op == krSqlOpGreater || op == krSqlOpGreaterEqual;
}

std::string OperatorName(TkrSqlRelOp op) {
  // The test against the table's size keeps an operator without a name from reading past its end.
  if (op == krSqlOpNone || op >= gkrSqlRelOpNames.size()) return "Unspec";
  return std::string(gkrSqlRelOpNames[op]);
}

std::string NodeText(const TkrSqlNode* node) {
  return node ? rtl::WideToAnsi(node->GetSqlText()) : std::string();
}

std::string ColumnName(const TkrSqlFieldProxy* column) {
  return column ? column->Name() : std::string();
}

// The memo types count as strings elsewhere but are excluded here; the answer sets the
// StringColumn mark of a key segment.
bool IsCharacterType(TkrFieldType type) {
  return krSqlIsStringType(type) && type != krtBlobMemo && type != krtBlobWideMemo;
}

const char* NullBehaviourText(uint8_t behaviour) {
  static const char* const kTexts[] = {"nulls at top", "nulls at bottom", "nulls as ascend",
                                       "no nulls", "nulls only"};
  return behaviour < 5 ? kTexts[behaviour] : "";
}

const char* IndexKindText(uint8_t kind) {
  // Kind 2 is the one that allows duplicates; BuildKeyRelations takes all other kinds as unique.
  return kind == 2 ? "Allow Dups" : kind == 1 ? "Unique (ignore nulls)" : "Unique";
}

std::string SegmentColumnName(TkrSqlTableProxy* table, const TkrSqlIndexSegmentInfo& segment) {
  // A segment without a valid field number shows as "?" so that a trace cannot fail on it.
  if (segment.FieldNumber < 0 || segment.FieldNumber >= table->FieldCount()) return "?";
  return table->GetField(segment.FieldNumber)->Name();
}

}  // namespace

// A factor found for one key field together with its offer. The offer may own a value node made
// for it, which must go through KeepValue before a segment points at it.
struct TkrSqlRowBuilder::TSegmentRelation {
  TkrSqlCondFactor* Factor = nullptr;
  TkrSqlKeyOffer Offer;
};

TkrSqlNode* TkrSqlRowBuilder::KeepValue(TkrSqlKeyOffer& offer) {
  // Key segments hold plain pointers to their values. A node made just for the offer is therefore
  // moved into the builder's own list, where it outlives the offer; the pointer returned is the
  // same before and after the move.
  if (offer.MadeValue) madeValues_.push_back(std::move(offer.MadeValue));
  return offer.Value;
}

bool TkrSqlRowBuilder::ValueIsConstant(TkrSqlContext& context, TkrSqlNode* value) const {
  if (!value) return false;
  if (value->Is<TkrSqlSimpleExpressionList>())
    return static_cast<TkrSqlSimpleExpressionList*>(value)->IsConstant(context);
  if (value->Is<TkrSqlExprNode>()) return static_cast<TkrSqlExprNode*>(value)->IsConstant(context);
  return false;
}

// Makes one access path for each OR-term, in term order, and sets Optimized when at least one
// table is reached by a key. A second call does nothing until Analysed is cleared. Without a
// condition, or with index use off, no path is made and Optimized stays false, which sends
// BuildRows to the plain loops.
void TkrSqlRowBuilder::AnalyzeRelations(bool useIndexes, TkrSqlContext& context) {
  if (Analysed) return;
  Optimized = false;
  accessPaths_.clear();
  const bool analyse = condition_ && useIndexes;
  if (analyse) {
    Log("");
    Log("Analyzing relation " + NodeText(condition_) + ";");
    Verbose("");
    Verbose("Scanning for indexed relations");
    Indent();
    if (Logging()) DumpIndices();
    const int terms = condition_->TermCount();
    for (int t = 0; t < terms; ++t) {
      TkrSqlCondTerm& term = *condition_->GetTerm(t);
      Verbose(kDashes60);
      if (VerboseOn())
        Verbose("Relation term " + std::to_string(t + 1) + " of " + std::to_string(terms) + " : " +
                NodeText(&term));
      Indent();
      // Added before it is filled, so the position in accessPaths_ is the number of the term;
      // BuildRows picks the path by that number.
      accessPaths_.push_back(std::make_unique<TkrSqlRowRangeList>(this));
      TkrSqlRowRangeList& path = *accessPaths_.back();
      // Each term starts from its own copy of the ranges. OrderRelations takes ranges out of the
      // copy as it places them, and ranges_ stays whole for the next term.
      TkrSqlRowRangeList candidates(this);
      candidates.AssignFrom(ranges_);

      Verbose("");
      Verbose("Looking for relations with exactly one possible index solution");
      Indent();
      // Tables with a single usable factor go first, as they leave no choice. The second pass
      // takes what remains, when more than one factor may serve.
      if (OrderRelations(context, candidates, term, path, false)) Optimized = true;
      DumpAccessPath("Ordered list (inner to outer) after single-solution relations:", path);
      Outdent();

      Verbose("");
      Verbose("Looking for relations with more than one possible index solution");
      Indent();
      if (OrderRelations(context, candidates, term, path, true)) Optimized = true;
      DumpAccessPath("Ordered list (inner to outer) after multiple-solution relations:", path);
      Outdent();

      // What no relation reaches goes to the outer end, the first of it outermost.
      for (int32_t i = candidates.Count() - 1; i >= 0; --i) path.Add(candidates.Delete(i));
      // Each table must be in the path by now, for one left behind would never be joined. With C
      // placed and A and B left over, the path becomes C, B, A, so A is read outermost.
      if (candidates.Count() != 0) RaiseAssertion();

      // Built from the inside out, a path can leave several tables each read whole when a
      // key would reach them from a table placed outside; the order from the outermost in is
      // taken when it reads fewer tables whole.
      int32_t unrelated = 0;
      for (int32_t i = 0; i < path.Count(); ++i) unrelated += path.GetRange(i)->KeyRelation ? 0 : 1;
      // One whole read is needed for the outermost table in any case, so there is something to
      // gain only from two on. With fewer than three tables, or in an outer join, the first order
      // stays.
      if (unrelated >= 2 && ranges_.Count() >= 3 && !ranges_.OuterJoin) {
        TkrSqlRowRangeList outsideIn(this);
        const int32_t fewer = OrderOutsideIn(context, term, outsideIn);
        if (VerboseOn())
          Verbose("Outside-in order reads " + std::to_string(fewer) + " tables whole instead of " +
                  std::to_string(unrelated));
        // Only a strict gain replaces the path: 1 against 2 does, 2 against 2 does not. A gain
        // also means that at least one table now has a key, which is why Optimized can be set.
        if (fewer < unrelated) {
          path.Clear();
          while (outsideIn.Count() > 0) path.Add(outsideIn.Delete(0));
          Optimized = true;
        }
      }

      if (Logging()) {
        Log("");
        Log("Using access path:");
        Log("");
        Indent();
        // Runs from the outermost table inwards and indents once more at each, so the trace shows
        // the nesting of the loops. The loop after it takes all these indents back.
        for (int32_t i = path.Count() - 1; i >= 0; --i) {
          TkrSqlRowRange* range = path.GetRange(i);
          Indent();
          Log("Table:" + TraceName(range->Table) +
              " (Estimated records: " + std::to_string(range->EstimatedRecords) + ")");
          if (range->KeyRelation)
            LogKeyRelation(*range->KeyRelation);
          else
            Log("no relation");
          Log("");
        }
        for (int32_t i = 0; i < path.Count(); ++i) Outdent();
        Outdent();
        Log(kDashes60);
      }
      Verbose("");
      Outdent();
    }
  }
  if (analyse) {
    Outdent();
    Log("");
  }
  // Set even when nothing was analysed. BuildRows clears it when the number of terms has changed
  // or new indices call for another look.
  Analysed = true;
}

// Works in rounds. Each round rebuilds the key relation of every candidate against the path as it
// stands, then moves one candidate into the path; the rounds end when none can be moved.
// Rebuilding is needed because a placed table uses up its factor and changes which values can be
// known when a table is read.
bool TkrSqlRowBuilder::OrderRelations(TkrSqlContext& context, TkrSqlRowRangeList& candidates,
                                      TkrSqlCondTerm& term, TkrSqlRowRangeList& path,
                                      bool multiSolution) {
  bool movedAny = false;
  for (bool moved = true; moved;) {
    moved = false;
    for (int32_t c = 0; c < candidates.Count(); ++c) {
      TkrSqlRowRange& range = *candidates.GetRange(c);
      TkrSqlTableProxy* table = range.Table;
      // Counts the factors that offer a key with at least one index, not the indices. A table
      // reached through two columns counts 2 and waits for the pass that allows several solutions.
      range.RelationCount = 0;
      std::unique_ptr<TkrSqlKeyRelation> best;
      if (VerboseOn()) Verbose("Looking for relations on " + TraceName(table));
      Indent();
      if (table->IndexCount() == 0) {
        Verbose("table has no indices");
      } else {
        for (int f = 0; f < term.FactorCount(); ++f) {
          TkrSqlCondFactor* factor = term.GetFactor(f);
          // A factor that already gives a placed table its key is not used a second time.
          if (path.HasRelationFrom(factor)) continue;
          TkrSqlKeyOffer offer;
          if (!krSqlFactorKeyOffer(context, *factor, table, offer) ||
              !KeyOperatorUsable(offer.Operator))
            continue;
          // From here on relations may point at the value, so the builder keeps it even if this
          // factor is given up below.
          TkrSqlNode* value = KeepValue(offer);
          const std::string factorText = VerboseOn() ? NodeText(factor) : std::string();
          // A key on the preserved table would leave out records the outer join has to keep, so
          // the factor is only named in the trace.
          if (range.Preserved) {
            if (VerboseOn()) {
              Verbose(factorText + " is a relation to " + TraceName(table) +
                      ". Arg expression:" + NodeText(value));
              Verbose("but using would violate the outer join, so we can't use it. Skipped.");
            }
            continue;
          }
          if (VerboseOn()) Verbose(factorText + " is a relation to " + TraceName(table));
          Indent();
          if (VerboseOn()) {
            Verbose("Arg expression:" + NodeText(value));
            Verbose("");
            Verbose("Checking dependencies on deeper tables for :" + NodeText(value));
          }
          Indent();
          // Looks for a placed table whose columns the value reads. If there is one, this table
          // has to run inside it, because the value is known only once the outer record is read.
          int32_t dependsOn = -1;
          for (int32_t p = path.Count() - 1; p >= 0 && dependsOn < 0; --p)
            if (krSqlValueUsesTable(context, value, path.GetRange(p)->Table)) dependsOn = p;
          int32_t dependent = -1;
          if (dependsOn != -1) {
            dependent = path.DependentPosition(context, table);
            if (VerboseOn())
              Verbose("Deeper dependency found:" + NodeText(value) + " : " +
                      TraceName(path.GetRange(dependsOn)->Table) +
                      " Position:" + std::to_string(dependsOn) +
                      " Location of dependency in ordered list:" + std::to_string(dependent));
          } else if (VerboseOn()) {
            Verbose("No deeper dependency found on " + NodeText(value));
          }
          // The table would have to lie inside the one its value reads, yet a placed table reads
          // its own key value from this one. Both cannot hold in one nesting, so the factor is
          // passed over.
          if (dependsOn != -1 && dependent != -1) {
            Verbose("Can't use this - something else depends on it");
            Outdent();
            Verbose("");
            Outdent();
            continue;
          }
          Outdent();
          Verbose("");
          if (VerboseOn()) Verbose("Relation found:" + factorText);
          Indent();
          if (VerboseOn()) {
            Verbose("Column:" + ColumnName(offer.Column));
            Verbose(std::string("Is same case?:") + (offer.SameCase ? "1" : "0"));
            Verbose("Operator:" + OperatorName(offer.Operator));
            Verbose("Argument expression:" + NodeText(value));
            Verbose("Looking for indexes on that column");
          }
          Indent();
          // A comparison with the literal NULL is told to the index search, along with whether the
          // comparison ignores case and whether it is anything but an equality.
          const bool nullValue = value && value->Is<TkrSqlSimpleExpression>() &&
                                 static_cast<TkrSqlSimpleExpression*>(value)->IsNullLiteral();
          TkrSqlStringArray names;
          const int32_t found = table->IndicesOnField(offer.Column, !offer.SameCase, nullValue,
                                                      offer.Operator != krSqlOpEqual, names);
          if (found == 0) {
            Verbose("none found");
          } else {
            if (VerboseOn()) {
              Verbose(std::to_string(found) + " found");
              Indent();
              for (size_t i = 0; i < names.size(); ++i) {
                const TkrSqlIndexInfo info = krSqlIndexInfo(table, names[i]);
                Verbose("Index#" + std::to_string(i) + ": " + "Dups?:" + std::to_string(info.Kind) +
                        " Segments:" + std::to_string(info.SegmentCount));
                std::string columns = "(";
                for (int32_t k = 0; k < info.SegmentCount; ++k)
                  columns += SegmentColumnName(table, info.Segments[static_cast<size_t>(k)]) + " ";
                Verbose(columns + ")");
              }
              Outdent();
            }
            // Best is carried over from factor to factor, so the table ends up with the best
            // relation over all its factors and indices.
            BuildKeyRelations(context, best, table, offer, factor, term, path, dependsOn, names);
            ++range.RelationCount;
          }
          Outdent();
          Outdent();
          Outdent();
        }
      }
      Outdent();
      Verbose("");
      // Also overwrites the relation of an earlier round, with null when no factor serves any
      // more.
      range.KeyRelation = std::move(best);
    }

    Verbose(kDashes32);
    Verbose("Comparing key relations (if any)");
    Indent();
    int32_t selected = -1;
    for (int32_t c = 0; c < candidates.Count(); ++c) {
      TkrSqlRowRange& range = *candidates.GetRange(c);
      // The first pass wants exactly one usable factor, the second takes one or more.
      const bool counts = multiSolution ? range.RelationCount > 0 : range.RelationCount == 1;
      if (!counts) continue;
      if (VerboseOn())
        Verbose(TraceName(range.Table) +
                " number of relations:" + std::to_string(range.RelationCount));
      if (IsBetterRange(context, range, selected >= 0 ? candidates.GetRange(selected) : nullptr))
        selected = c;
    }
    // The relation can still be missing although factors were counted, when every index found
    // compares text in another way than the factor does.
    if (selected >= 0 && candidates.GetRange(selected)->KeyRelation) {
      std::unique_ptr<TkrSqlRowRange> chosen = candidates.Delete(selected);
      // A key that reads no placed table goes to the outer end. One that does goes to the inner
      // end, inside all of them: with A placed and a key for B that reads A, the path becomes B,
      // A.
      if (chosen->KeyRelation->DependsOn == -1)
        path.Add(std::move(chosen));
      else
        path.InsertFirst(std::move(chosen));
      // The relations left on the other candidates belong to the path before this move. They lose
      // their factor here and are built again at the start of the next round.
      for (int32_t c = 0; c < candidates.Count(); ++c)
        if (TkrSqlKeyRelation* r = candidates.GetRange(c)->KeyRelation.get())
          r->SourceFactor = nullptr;
      DumpAccessPath("Ordered list so far(inner to outer):", path);
      moved = true;
      movedAny = true;
    }
    Outdent();
    Verbose(kDashes32);
    Verbose("");
  }
  return movedAny;
}

namespace {

// 3: at most one record for each key (equal on every field of a unique index), 2: ends with
// an equality, 1: a closed range, 0: a range open on one side.
int KeyReach(const TkrSqlKeyRelation& relation) {
  // On a unique index of two fields, two equalities give 3. With only the first field equal,
  // several records can share the key, so the later tests decide.
  bool allEqual = relation.SegmentCount() == relation.IndexSegmentCount;
  for (int32_t i = 0; i < relation.SegmentCount() && allEqual; ++i)
    allEqual = relation.GetSegment(i).Operator == krSqlOpEqual;
  if (allEqual && relation.UniqueIndex) return 3;
  if (relation.EndsWithEquality()) return 2;
  return relation.IsClosedRange() ? 1 : 0;
}

}  // namespace

// The best key for a table when all tables except those in Inner are already placed outside it.
// Factors in Used are passed over, and so is a value that reads a table of Inner, as its record is
// not yet known at that point. Null when no index serves, and for the preserved table of an outer
// join.
std::unique_ptr<TkrSqlKeyRelation> TkrSqlRowBuilder::KeyRelationOf(
    TkrSqlContext& context, TkrSqlCondTerm& term, TkrSqlRowRange& range, TkrSqlRowRangeList& inner,
    const std::vector<TkrSqlCondFactor*>& used) {
  std::unique_ptr<TkrSqlKeyRelation> best;
  TkrSqlTableProxy* table = range.Table;
  if (range.Preserved || table->IndexCount() == 0) return best;
  for (int f = 0; f < term.FactorCount(); ++f) {
    TkrSqlCondFactor* factor = term.GetFactor(f);
    if (std::find(used.begin(), used.end(), factor) != used.end()) continue;
    TkrSqlKeyOffer offer;
    if (!krSqlFactorKeyOffer(context, *factor, table, offer) || !KeyOperatorUsable(offer.Operator))
      continue;
    bool readsInner = false;
    // In OrderOutsideIn the list still holds the table itself, so a value computed from the
    // table's own columns is refused as well.
    for (int32_t p = 0; p < inner.Count() && !readsInner; ++p)
      readsInner = krSqlValueUsesTable(context, offer.Value, inner.GetRange(p)->Table);
    if (readsInner) continue;
    const bool nullValue = offer.Value && offer.Value->Is<TkrSqlSimpleExpression>() &&
                           static_cast<TkrSqlSimpleExpression*>(offer.Value)->IsNullLiteral();
    TkrSqlStringArray names;
    if (table->IndicesOnField(offer.Column, !offer.SameCase, nullValue,
                              offer.Operator != krSqlOpEqual, names) == 0)
      continue;
    KeepValue(offer);
    // Inner stands in the place of the path here, so that further key fields are held to the same
    // rule about tables not yet placed. The -1 says that the place in the order needs no care: the
    // caller decides it.
    BuildKeyRelations(context, best, table, offer, factor, term, inner, -1, names);
  }
  return best;
}

// Each step places, inside the tables already placed, the table a key reaches best with
// their values (fewest records for each key first, then the smaller table). When no key
// reaches any table left, one is read whole: a table no key can reach at all first, then the
// fewest records under its own filters.
int32_t TkrSqlRowBuilder::OrderOutsideIn(TkrSqlContext& context, TkrSqlCondTerm& term,
                                         TkrSqlRowRangeList& path) {
  TkrSqlRowRangeList inner(this);
  // All tables start in Inner and leave it one by one; the loop ends when it is empty. The return
  // value counts those that had to be read whole.
  inner.AssignFrom(ranges_);
  TkrSqlRowRangeList anywhere(this);
  std::vector<TkrSqlCondFactor*> used;
  int32_t unrelated = 0;
  while (inner.Count() > 0) {
    int32_t chosen = -1;
    int chosenReach = -1;
    uint32_t chosenRecords = 0;
    std::unique_ptr<TkrSqlKeyRelation> chosenRelation;
    for (int32_t c = 0; c < inner.Count(); ++c) {
      TkrSqlRowRange& range = *inner.GetRange(c);
      std::unique_ptr<TkrSqlKeyRelation> relation =
          KeyRelationOf(context, term, range, inner, used);
      if (!relation) continue;
      const int reach = KeyReach(*relation);
      const uint32_t records = range.Table->RecordCount();
      // Reach comes first and size only breaks ties: a unique key into a table of a million
      // records wins over a range into one of ten.
      if (reach > chosenReach || (reach == chosenReach && records < chosenRecords)) {
        chosen = c;
        chosenReach = reach;
        chosenRecords = records;
        chosenRelation = std::move(relation);
      }
    }
    if (chosen < 0) {
      bool chosenUnreachable = false;
      for (int32_t c = 0; c < inner.Count(); ++c) {
        TkrSqlRowRange& range = *inner.GetRange(c);
        // With no filter list given and the last argument true, the estimate collects the table's
        // own filters from the WHERE.
        EstimateRange(context, range, nullptr, true);
        // The list Anywhere is always empty, so this asks whether a key could reach the table if
        // all others were outside it. A table that fails even then must be read whole sooner or
        // later, and reading it early gives its values to the rest.
        const bool unreachable = !KeyRelationOf(context, term, range, anywhere, used);
        if (chosen < 0 || (unreachable && !chosenUnreachable) ||
            (unreachable == chosenUnreachable && range.EstimatedRecords < chosenRecords)) {
          chosen = c;
          chosenUnreachable = unreachable;
          chosenRecords = range.EstimatedRecords;
        }
      }
      ++unrelated;
    }
    std::unique_ptr<TkrSqlRowRange> range = inner.Delete(chosen);
    if (chosenRelation) {
      // The factor that leads the key is spent, and the tables placed later cannot build their
      // keys on it.
      used.push_back(chosenRelation->SourceFactor);
      range->KeyRelation = std::move(chosenRelation);
    }
    // Every new table goes inside those placed before, so the first one chosen ends up last in the
    // list, which is the outermost place.
    path.InsertFirst(std::move(range));
  }
  return unrelated;
}

// Builds a key relation on every index named and keeps the best. The factor takes the first key
// field; after an equality, further factors may fill the fields that follow. The relation records
// the factor, the index and the place it depends on, which OrderRelations reads when it puts the
// table into the path.
void TkrSqlRowBuilder::BuildKeyRelations(TkrSqlContext& context,
                                         std::unique_ptr<TkrSqlKeyRelation>& best,
                                         TkrSqlTableProxy* table, const TkrSqlKeyOffer& offer,
                                         TkrSqlCondFactor* factor, TkrSqlCondTerm& term,
                                         TkrSqlRowRangeList& path, int32_t dependsOn,
                                         const TkrSqlStringArray& indexNames) {
  const bool equality = offer.Operator == krSqlOpEqual;
  for (const std::string& name : indexNames) {
    const TkrSqlIndexInfo info = krSqlIndexInfo(table, name);
    if (info.SegmentCount < 1) continue;
    // An index found by its column may still order its texts by other rules than the comparison
    // uses. Its key range could then miss records that match.
    if (!krSqlKeyFieldServesOffer(context, info.Segments[0], *factor, offer)) {
      if (VerboseOn()) Verbose("Index " + name + " compares text otherwise: not used");
      continue;
    }
    auto relation = std::make_unique<TkrSqlKeyRelation>();
    relation->SourceFactor = factor;
    relation->UniqueIndex = info.Kind != 2;
    relation->IndexSegmentCount = info.SegmentCount;
    relation->IndexName = name;
    relation->DependsOn = dependsOn;
    {
      TkrSqlKeySegment& s = relation->AddSegment();
      s.Column = offer.Column;
      s.Value = offer.Value;
      s.NullTest = equality && offer.NullTest;
      s.SameCase = offer.SameCase;
      s.Operator = offer.Operator;
      s.CaseInsensitiveIndex = info.Segments[0].IgnoreCase;
      s.AscendingIndex = info.Segments[0].Ascending;
      s.StringColumn = offer.Column && IsCharacterType(offer.Column->DataType());
    }
    // A range with one end from this factor may take the other end from another.
    auto secondBound = [&](TkrSqlKeySegment& s, const TkrSqlIndexSegmentInfo& segment,
                           TkrSqlCondFactor* exclude) {
      // Looks for the bound on the other side of the same column. With A > 5 as the first bound, A
      // < 9 becomes the second and the key covers just the records between. Without one, the range
      // stays open on that side.
      TSegmentRelation second;
      if (!FindSegmentRelation(context, term, path, s.Column, table, exclude, factor, s.Operator,
                               second) ||
          !krSqlKeyFieldServesOffer(context, segment, *second.Factor, second.Offer))
        return;
      s.SecondFactor = second.Factor;
      s.SecondOperator = second.Offer.Operator;
      // The search was given an operator to oppose, so only <, <=, > and >= get this far, and the
      // list of an IN never does.
      s.SecondValue = static_cast<TkrSqlSimpleExpression*>(KeepValue(second.Offer));
      s.SecondSameCase = second.Offer.SameCase;
      s.NullTest = second.Offer.NullTest;
    };
    if (equality) {
      // Later key fields: further equalities, then at most one range.
      for (int32_t i = 1; i < info.SegmentCount; ++i) {
        // Index (A, B, C) with A = 1, B > 5, B < 9 and C = 2: A is equal, B takes both bounds and
        // ends the key. C = 2 stays out of it, because within a range of B the values of C are not
        // in one run.
        const TkrSqlIndexSegmentInfo& segment = info.Segments[static_cast<size_t>(i)];
        if (segment.FieldNumber < 0 || segment.FieldNumber >= table->FieldCount()) break;
        TkrSqlFieldProxy* column = table->GetField(segment.FieldNumber);
        TSegmentRelation found;
        if (!FindSegmentRelation(context, term, path, column, table, nullptr, factor, krSqlOpNone,
                                 found))
          break;
        // An IN can lead a key but not continue one; the relation ends before this field.
        if (found.Offer.Operator == krSqlOpIn) break;
        if (!krSqlKeyFieldServesOffer(context, segment, *found.Factor, found.Offer)) break;
        TkrSqlKeySegment& s = relation->AddSegment();
        s.Column = column;
        s.Operator = found.Offer.Operator;
        s.NullTest = found.Offer.NullTest;
        s.SameCase = found.Offer.SameCase;
        s.Value = KeepValue(found.Offer);
        s.CaseInsensitiveIndex = segment.IgnoreCase;
        s.AscendingIndex = segment.Ascending;
        s.StringColumn = IsCharacterType(column->DataType());
        if (s.Operator == krSqlOpEqual) continue;
        if (IsUpperBound(s.Operator) || IsLowerBound(s.Operator))
          secondBound(s, segment, found.Factor);
        break;
      }
    } else if (IsUpperBound(offer.Operator) || IsLowerBound(offer.Operator)) {
      // A range on the first field can only be closed, not continued. An IN or a prefix as first
      // field stays alone in the key.
      secondBound(*relation->CurrentSegment(), info.Segments[0], nullptr);
    }
    KeepBetter(context, best, std::move(relation));
  }
}

// Finds the first factor, in the order of the term, that gives a usable key on just this column.
// Opposite limits the search to the other end of a range, and krSqlOpNone allows any usable
// operator. The excluded factors and those that serve the path already are passed over.
bool TkrSqlRowBuilder::FindSegmentRelation(TkrSqlContext& context, TkrSqlCondTerm& term,
                                           TkrSqlRowRangeList& path, TkrSqlFieldProxy* column,
                                           TkrSqlTableProxy* table, TkrSqlCondFactor* exclude1,
                                           TkrSqlCondFactor* exclude2, TkrSqlRelOp opposite,
                                           TSegmentRelation& found) {
  for (int f = 0; f < term.FactorCount(); ++f) {
    TkrSqlCondFactor* factor = term.GetFactor(f);
    if (factor == exclude1 || factor == exclude2 || path.HasRelationFrom(factor)) continue;
    TkrSqlKeyOffer offer;
    if (!krSqlFactorKeyOffer(context, *factor, table, offer) ||
        !KeyOperatorUsable(offer.Operator) || !offer.Column ||
        offer.Column->FieldNumber() != column->FieldNumber())
      continue;
    // The second end of a range bounds the other side; a second bound on the same side (or an
    // equality) stays a factor that is checked on each record.
    if (opposite != krSqlOpNone &&
        !(IsUpperBound(opposite) ? IsLowerBound(offer.Operator) : IsUpperBound(offer.Operator)))
      continue;
    // Values that read a table of the path are refused here, though the leading key field may use
    // one: in OrderRelations only the leading factor has its dependence worked out and recorded.
    bool usesPath = false;
    for (int32_t p = 0; p < path.Count() && !usesPath; ++p)
      usesPath = krSqlValueUsesTable(context, offer.Value, path.GetRange(p)->Table);
    if (usesPath) continue;
    found.Factor = factor;
    // The offer moves to the caller together with any value node it owns; an offer the caller
    // drops takes that node with it.
    found.Offer = std::move(offer);
    return true;
  }
  return false;
}

// Takes the candidate over. The first one is kept at once; a later one replaces the best only when
// it is better, and otherwise it is destroyed here. On a tie the earlier one stays.
void TkrSqlRowBuilder::KeepBetter(TkrSqlContext& context, std::unique_ptr<TkrSqlKeyRelation>& best,
                                  std::unique_ptr<TkrSqlKeyRelation> candidate) {
  if (!best) {
    if (VerboseOn()) {
      DumpKeyRelation(*candidate);
      Verbose("");
      Verbose("Initial key relation");
      DumpKeyRelation(*candidate);
    }
    best = std::move(candidate);
    return;
  }
  Verbose("Comparing key relations");
  Indent();
  if (VerboseOn()) {
    DumpKeyRelation(*candidate);
    DumpKeyRelation(*best);
  }
  if (IsBetterKeyRelation(context, *candidate, *best)) {
    // Must come before the move below, as the reason is worked out from both relations.
    if (VerboseOn()) DumpReason(*candidate, *best);
    Verbose("New best key relation");
    best = std::move(candidate);
    if (VerboseOn()) DumpKeyRelation(*best);
  }
  Outdent();
}

// Goes down a fixed list of tests and stops at the first that tells the two apart: a closed range,
// then more equal fields, then more fields, an equality at the end, a value that is not constant,
// a unique index. If none does, the answer is no, so the order in which factors and indices are
// tried settles a tie.
bool TkrSqlRowBuilder::IsBetterKeyRelation(TkrSqlContext& context,
                                           const TkrSqlKeyRelation& candidate,
                                           const TkrSqlKeyRelation& best) {
  auto answer = [this](bool result, const char* text) {
    Verbose(text);
    return result;
  };
  const bool newClosed = candidate.IsClosedRange();
  const bool oldClosed = best.IsClosedRange();
  if (newClosed && !oldClosed) return answer(true, "new is closed");
  if (newClosed && oldClosed) {
    // Of two closed ranges, one with two equal fields beats one with a single equal field,
    // whatever the rest of their keys looks like.
    if (candidate.EqualSegmentCount() > best.EqualSegmentCount())
      return answer(true, "new has deeper equal depth");
    if (candidate.EqualSegmentCount() < best.EqualSegmentCount())
      return answer(false, "old has deeper equal depth");
    if (candidate.SegmentCount() > best.SegmentCount()) return answer(true, "new is deeper");
    if (candidate.SegmentCount() < best.SegmentCount()) return answer(false, "old is deeper");
  } else if (oldClosed) {
    return answer(false, "old is closed");
  }
  const bool newEnds = candidate.EndsWithEquality();
  const bool oldEnds = best.EndsWithEquality();
  if (newEnds && !oldEnds) return answer(true, "new is unique value");
  if (!newEnds && oldEnds) return answer(false, "new is not unique value but best is");
  // Only the value of the first key field is looked at, even when the key has more.
  const bool newLiteral = ValueIsConstant(context, candidate.GetSegment(0).Value);
  const bool oldLiteral = ValueIsConstant(context, best.GetSegment(0).Value);
  // A key whose value comes from another table wins over a literal key.
  if (newLiteral && !oldLiteral) return answer(false, "new is literal");
  if (oldLiteral && !newLiteral) return answer(true, "old is literal");
  if (candidate.UniqueIndex && !best.UniqueIndex) return answer(true, "new is unique relation key");
  if (!candidate.UniqueIndex && best.UniqueIndex)
    return answer(false, "old is unique relation key");
  return answer(false, "relations have similar properties");
}

// Works for the trace alone and changes nothing. It goes through its own, shorter list of tests,
// so its lines can differ from the text IsBetterKeyRelation has written.
void TkrSqlRowBuilder::DumpReason(const TkrSqlKeyRelation& candidate,
                                  const TkrSqlKeyRelation& best) {
  auto flag = [this](const char* text) { Verbose(std::string(text) + " TRUE"); };
  auto uniqueTest = [&] {
    if (candidate.UniqueIndex && !best.UniqueIndex) flag("New key is unique");
  };
  if (candidate.EndsWithEquality() && !best.EndsWithEquality()) {
    flag("New key is unique");
  } else if (candidate.IsClosedRange()) {
    if (best.IsClosedRange()) {
      if (candidate.EqualSegmentCount() > best.EqualSegmentCount())
        flag("New key has more equal segments");
      else if (candidate.SegmentCount() > best.SegmentCount())
        flag("New key has more segments");
      else
        uniqueTest();
    } else {
      flag("New key is a closed interval");
    }
  } else {
    uniqueTest();
  }
}

bool TkrSqlRowBuilder::IsBetterRange(TkrSqlContext& context, TkrSqlRowRange& candidate,
                                     TkrSqlRowRange* selected) {
  if (!selected) {
    Verbose("no previous relation");
    return true;
  }
  // The answer 1 means that the range selected so far is the better table, and the candidate then
  // takes its place. This is meant: the chosen range enters the path first, and a path grows from
  // the inside out. With 5,000 records in the candidate and 40 in the selected one, the large
  // table is placed now and the small one is left for a place further out.
  return ChooseBetterTable(context, candidate, *selected, nullptr, nullptr) == 1;
}

namespace {

using TOwnedFilters = TkrSqlOwnedFilters;

}  // namespace

// Answers 1 for B and 0 for A, judged by the estimated records; equal numbers give A. A caller may
// hand in the filters of both tables. When both lists are null they are collected here and freed
// at the end.
int TkrSqlRowBuilder::ChooseBetterTable(TkrSqlContext& context, TkrSqlRowRange& a,
                                        TkrSqlRowRange& b, TkrSqlFilterList* filtersA,
                                        TkrSqlFilterList* filtersB) {
  if (VerboseOn()) {
    Verbose("Deciding on better table for resolving relation between " + TraceName(a.Table) +
            " and " + TraceName(b.Table));
    Verbose("Estimating participating keys ...");
  }
  TOwnedFilters ownA;
  TOwnedFilters ownB;
  if (!filtersA && !filtersB) {
    CollectWhereFilters(context, a.Table, b.Table, &ownA.List, &ownB.List, {});
    filtersA = &ownA.List;
    filtersB = &ownB.List;
  }
  // Estimating also stores the number of records in the range; the value returned is only the
  // depth shown in the trace.
  const int32_t depthA = EstimateRange(context, a, filtersA);
  const int32_t depthB = EstimateRange(context, b, filtersB);
  const uint32_t ea = a.EstimatedRecords;
  const uint32_t eb = b.EstimatedRecords;
  if (VerboseOn()) {
    Verbose(TraceName(a.Table) + " has " + std::to_string(depthA) + " filters");
    Verbose(TraceName(b.Table) + " has " + std::to_string(depthB) + " filters");
    Verbose(TraceName(a.Table) + " has " + std::to_string(ea) + " estimated keys");
    Verbose(TraceName(b.Table) + " has " + std::to_string(eb) + " estimated keys");
  }
  int answer = eb < ea ? 1 : 0;
  // Compares how close the estimates are; the added 1 avoids a division by zero. For 200 and 300
  // records it is 201 / 301, about 0.67, and a unique index may overrule the size. For 40 and
  // 5,000 it is about 0.008, and size alone decides.
  const double ratio =
      (static_cast<double>(std::min(ea, eb)) + 1.0) / (static_cast<double>(std::max(ea, eb)) + 1.0);
  if (ratio > 0.1 && a.KeyRelation && b.KeyRelation) {
    if (a.KeyRelation->UniqueIndex && !b.KeyRelation->UniqueIndex) {
      answer = 1;
      Verbose("2 is better, unique relation key");
    } else if (!a.KeyRelation->UniqueIndex && b.KeyRelation->UniqueIndex) {
      answer = 0;
      Verbose("2 is better, unique relation key");
    }
  }
  if (VerboseOn())
    Verbose("Picked " + TraceName(answer == 1 ? b.Table : a.Table) + " as better table");
  return answer;
}

// ---- Filters -------------------------------------------------------------------------------

namespace {

// The WHERE's single OR-term, or null.
TkrSqlCondTerm* SingleWhereTerm(TkrSqlSELECT* select) {
  TkrSqlCondExp* where = select ? select->WhereCondition() : nullptr;
  // With several OR-terms a row may satisfy another term than the one a factor belongs to, so no
  // single factor could be used to narrow a table.
  return where && where->TermCount() == 1 ? where->GetTerm(0) : nullptr;
}

TkrSqlCondFactor* CloneFactor(const TkrSqlCondFactor& factor, TkrSqlNode* owner) {
  rtl::Owned<TkrSqlNode> clone = factor.Clone(owner);
  // Ownership passes to the caller as a plain pointer; the callers put it into an owning list at
  // once.
  return static_cast<TkrSqlCondFactor*>(clone.release());
}

}  // namespace

void TkrSqlRowBuilder::CollectTableFilters(TkrSqlContext& context, TkrSqlTableProxy* table,
                                           TkrSqlFilterList& list) {
  TkrSqlCondTerm* term = SingleWhereTerm(select_);
  if (!term || !table) return;
  std::string field;
  for (int f = 0; f < term->FactorCount(); ++f) {
    TkrSqlCondFactor* factor = term->GetFactor(f);
    // Factors that use variables are left out of the estimate's filters.
    if (factor->UsesVariables(context)) continue;
    // Only a factor that filters the table is worth a clone: a clone resolves its names anew.
    if (!krSqlFactorFilterCandidate(context, *factor, table, field)) continue;
    TOwnedFilters clone;
    // The clone belongs to the local list until it is accepted, so leaving early or by an
    // exception frees it.
    clone.List.push_back(CloneFactor(*factor, select_));
    // Asked again of the clone, because its names have been resolved anew and could now mean
    // something else.
    if (!krSqlFactorFilterCandidate(context, *clone.List[0], table, field)) continue;
    list.push_back(clone.List[0]);
    // The clone has just gone to the caller's list; without this both lists would own it.
    clone.List.clear();
  }
}

// Sorts the WHERE's factors into filters for A and filters for B, as clones owned by the lists.
// Either table or list may be null and then gets nothing. Given join relations, a filter on a
// joined column is copied to the other table too.
void TkrSqlRowBuilder::CollectWhereFilters(TkrSqlContext& context, TkrSqlTableProxy* a,
                                           TkrSqlTableProxy* b, TkrSqlFilterList* listA,
                                           TkrSqlFilterList* listB,
                                           const std::vector<TkrSqlCondFactor*>& joinRelations) {
  TkrSqlCondTerm* term = SingleWhereTerm(select_);
  if (!term) return;
  // A clone of a filter of one table; when a join relation equates its column with a column
  // of the other table, a copy aimed at that column goes to the other table's list.
  auto collect = [&](TkrSqlCondFactor*& clone, TkrSqlTableProxy* table, TkrSqlFilterList* list,
                     TkrSqlTableProxy* other, TkrSqlFilterList* otherList) {
    std::string field;
    if (!table || !list || !krSqlFactorFilterCandidate(context, *clone, table, field) ||
        clone->UsesVariables(context))
      return false;
    // Read before the clone is handed over, since the exchange in the next line sets the variable
    // to null. The null also tells the caller that the clone has found an owner.
    TkrSqlNode* cloneOwner = clone->Parent();
    list->push_back(std::exchange(clone, nullptr));
    if (!other || !otherList) return true;
    // With a join relation A.Id = B.Id, the filter A.Id = 5 holds for B as well, and a copy
    // reading B.Id = 5 narrows the other table. Only the first relation that fits the column is
    // used.
    for (TkrSqlCondFactor* relation : joinRelations) {
      TkrSqlFieldProxy* here = nullptr;
      TkrSqlFieldProxy* there = nullptr;
      if (!relation || !krSqlFactorJoinRelation(context, *relation, table, other, here, there) ||
          !rtl::SameText(here->Name(), field))
        continue;
      TOwnedFilters copy;
      copy.List.push_back(CloneFactor(*list->back(), cloneOwner));
      const std::string otherName =
          rtl::Trim(other->Alias()).empty() ? other->TableName() : other->Alias();
      // When the column cannot be redirected the copy stays in its local list and is freed there;
      // the original filter is kept all the same.
      if (krSqlRetargetColumn(*copy.List[0], otherName, there->Name())) {
        otherList->push_back(copy.List[0]);
        copy.List.clear();
      }
      break;
    }
    return true;
  };
  TkrSqlNode* owner = joinedTable_ ? static_cast<TkrSqlNode*>(joinedTable_) : term;
  std::string field;
  for (int f = 0; f < term->FactorCount(); ++f) {
    TkrSqlCondFactor* factor = term->GetFactor(f);
    // Join relations and the like filter neither table: no clone for them.
    if (!(a && listA && krSqlFactorFilterCandidate(context, *factor, a, field)) &&
        !(b && listB && krSqlFactorFilterCandidate(context, *factor, b, field)))
      continue;
    TOwnedFilters clone;
    clone.List.push_back(CloneFactor(*factor, owner));
    // Tries A first. If the factor does not filter A, the clone is untouched and is offered to B.
    if (!collect(clone.List[0], a, listA, b, listB)) collect(clone.List[0], b, listB, a, listA);
    // A clone that was handed over has left a null entry behind, which is taken out before the
    // list is destroyed.
    std::erase(clone.List, nullptr);
  }
}

bool TkrSqlRowBuilder::ApplyFilterRange(TkrSqlContext& context, TkrSqlTableProxy* table,
                                        TkrSqlFilterList& filters, int32_t* lowDepth) {
  TkrSqlTraceLine trace;
  // Without verbose tracing the function object stays empty, so no trace lines go through it.
  if (VerboseOn()) trace = [this](const std::string& line) { Verbose(line); };
  return krSqlApplyFilterRange(context, table, filters, trace, lowDepth);
}

int32_t TkrSqlRowBuilder::EstimateRange(TkrSqlContext& context, TkrSqlRowRange& range,
                                        TkrSqlFilterList* filters, bool fromQuery) {
  // A range an earlier scan left on the cursor says nothing about this query.
  range.Table->CancelRange();
  int32_t depth = 0;
  TOwnedFilters own;
  // Null filters mean different things: with FromQuery they are collected from the WHERE, without
  // it the whole table is counted.
  if (!filters && fromQuery) {
    CollectTableFilters(context, range.Table, own.List);
    filters = &own.List;
  }
  const bool ranged =
      filters && !filters->empty() && ApplyFilterRange(context, range.Table, *filters, &depth);
  // When a key range could be set, its keys are counted; otherwise the table counts with all its
  // records. The range is not cancelled here, so a later full read has to do that first, as the
  // plain loops in BuildRows do.
  range.EstimatedRecords = ranged ? range.Table->RangeKeyCount() : range.Table->RecordCount();
  return depth;
}

// ---- Access paths and temporary join indices -------------------------------------------

bool TkrSqlRowBuilder::IsFullyOptimized() {
  // A single table without a key, in the path of any term, makes the answer no. With no paths at
  // all the answer is yes, which is why BuildRows looks at Optimized first.
  for (const auto& path : accessPaths_)
    for (int32_t i = 0; i < path->Count(); ++i)
      if (!path->GetRange(i)->KeyRelation) {
        Verbose("Not fully optimized");
        return false;
      }
  return true;
}

void TkrSqlRowBuilder::MarkIndexedTables() {
  // ReachedBy points into relations that the access paths own. A new analysis destroys those, so
  // this has to run after each one, and the old pointers are cleared first.
  for (int32_t i = 0; i < ranges_.Count(); ++i) ranges_.GetRange(i)->ReachedBy = nullptr;
  for (const auto& path : accessPaths_) {
    // The outermost table is read whole whatever its relation.
    for (int32_t p = path->Count() - 2; p >= 0; --p) {
      TkrSqlRowRange* range = path->GetRange(p);
      if (!range->KeyRelation) continue;
      // The paths hold copies of the ranges, so the original is found by its table.
      for (int32_t i = 0; i < ranges_.Count(); ++i)
        if (ranges_.GetRange(i)->Table == range->Table)
          ranges_.GetRange(i)->ReachedBy = range->KeyRelation.get();
    }
  }
}

namespace {

// Field types a temporary join index can have as key: integers, dates and times, texts that
// are no memos, and GUIDs.
bool JoinKeyType(TkrFieldType type) {
  return krSqlIsIntegerType(type) || krSqlIsDateTimeType(type) || type == krtGuid ||
         (krSqlIsStringType(type) && type != krtBlobMemo && type != krtBlobWideMemo);
}

}  // namespace

// Looks at each table that no key reaches and tries to give it indices on the columns the
// condition compares. Answers whether an index was added; the caller then has to analyse again,
// for the present paths know nothing of it.
bool TkrSqlRowBuilder::SuggestJoinIndexes(TkrSqlContext& context) {
  if (ranges_.Count() < 2 || !condition_) return false;
  Verbose("");
  Verbose("Looking for possible index additions");
  bool added = false;
  for (int32_t r = 0; r < ranges_.Count(); ++r) {
    TkrSqlRowRange& range = *ranges_.GetRange(r);
    if (range.ReachedBy) continue;
    TkrSqlTableProxy* table = range.Table;
    std::vector<std::string> columns;
    Indent();
    if (VerboseOn()) Verbose("Table:" + TraceName(table));
    // With at most one record there is nothing an index could save.
    if (table->RecordCount() > 1) {
      for (int t = 0; t < condition_->TermCount(); ++t) {
        TkrSqlCondTerm& term = *condition_->GetTerm(t);
        Indent();
        if (VerboseOn()) Verbose("Term " + std::to_string(t + 1) + " : " + NodeText(&term));
        for (int f = 0; f < term.FactorCount(); ++f) {
          TkrSqlCondFactor* factor = term.GetFactor(f);
          Indent();
          if (VerboseOn()) Verbose("Factor:" + std::to_string(f + 1) + " : " + NodeText(factor));
          TkrSqlKeyOffer offer;
          if (krSqlFactorKeyOffer(context, *factor, table, offer) && offer.Column &&
              JoinKeyType(offer.Column->DataType())) {
            if (VerboseOn()) {
              Verbose("Relation:");
              Verbose("Column name, operator, arg expression, same case");
              Verbose(ColumnName(offer.Column) + ", " + OperatorName(offer.Operator) + ", " +
                      NodeText(offer.Value) + ", " + (offer.SameCase ? "1" : "0"));
            }
            const std::string name = ColumnName(offer.Column);
            const bool known = std::any_of(columns.begin(), columns.end(),
                                           [&](auto& c) { return rtl::SameText(c, name); });
            // Equalities go to the front and INs to the back, each column once whatever its case.
            // A IN (...), B = 1 and C = 2, met in this order, give C, B, A. Null tests and ranges
            // suggest no index.
            if (!offer.NullTest && !known) {
              if (offer.Operator == krSqlOpEqual)
                columns.insert(columns.begin(), name);
              else if (offer.Operator == krSqlOpIn)
                columns.push_back(name);
            }
          }
          Outdent();
        }
        Outdent();
      }
      if (!columns.empty() && table->GetCursor() && ProposeIndexes(table, columns)) added = true;
    } else {
      Verbose("Table too small");
    }
    Outdent();
  }
  Verbose("");
  return added;
}

bool TkrSqlRowBuilder::ProposeIndexes(TkrSqlTableProxy* table,
                                      const std::vector<std::string>& columns) {
  bool added = false;
  const size_t n = columns.size();
  // Two or three columns give an index for every ordered pair, six of them for A, B and C: AB, AC,
  // BA, BC, CA and CB. From four on that would be twelve or more, so the first six columns at most
  // get an index each.
  if (n >= 4) {
    for (size_t i = 0; i < std::min<size_t>(n, 6); ++i)
      if (AddJoinIndex(table, {columns[i]})) added = true;
  } else {
    for (size_t i = 0; i < n; ++i)
      for (size_t j = 0; j < n; ++j)
        if (i != j && AddJoinIndex(table, {columns[i], columns[j]})) added = true;
  }
  return added;
}

// Takes the columns by value because it may shorten the list. The answer is false when the table
// did not take the index; any error but the one handled below goes on to the caller.
bool TkrSqlRowBuilder::AddJoinIndex(TkrSqlTableProxy* table, std::vector<std::string> columns) {
  if (VerboseOn()) {
    Verbose("Suggested key:");
    Indent();
    for (size_t i = 0; i < columns.size(); ++i) Verbose(std::to_string(i) + ":" + columns[i]);
    Outdent();
    if (Logging()) {
      std::string list;
      for (const std::string& c : columns) list += (list.empty() ? "" : ", ") + c;
      Verbose(" Adding index to table " + TraceName(table) + " (" + list + ")");
    }
  }
  const uint64_t started = os::GetTickCount64();
  for (;;) {
    std::string name;
    // Counts up from 1 to the first name the table does not have yet, so indices of earlier
    // suggestions stay.
    for (int n = 1; name.empty() || table->IndexExists(name); ++n)
      name = "$AUTO_JOIN_INDEX#" + std::to_string(n);
    rtl::TStringList list;
    for (const std::string& c : columns) list.Add(c);
    bool added = false;
    try {
      // Private tables and those with a single-hash name get an ordinary index. Others get an
      // extra index, which may be turned down.
      if (table->IsPrivate() || krIsSingleHashName(table->TableName())) {
        added = table->AddIndex(name, list, 2, false, false);
      } else {
        added = table->AddExtraIndex(name, list);
        if (!added) Verbose(" rejected as redundant or sub-optimal");
      }
    } catch (const rtl::Exception& e) {
      // When the dictionary is read-only, the last column is dropped and the shorter key is tried,
      // down to a single column. If that fails too, the error is passed on. The time shown covers
      // all the tries.
      if (e.Message().find("data dictionary is read only") != std::string::npos &&
          columns.size() > 1) {
        columns.pop_back();
        continue;
      }
      if (Logging()) Verbose("add index failed");
      throw;
    }
    if (Logging()) Verbose(" elapsed:" + std::to_string(os::GetTickCount64() - started));
    return added;
  }
}

// ---- Output order --------------------------------------------------------------------------

TkrSqlIndexSegmentInfoArray TkrSqlRowBuilder::WantedSegments() const {
  // The requested order as index segments, in key order. Empty without a descriptor or when its
  // key is not a composite one, and the callers then find no match.
  TkrSqlIndexSegmentInfoArray wanted;
  if (!orderDescriptor_) return wanted;
  const auto* key = dynamic_cast<const TkrCompKeyDescriptor*>(orderDescriptor_->KeyDescriptor());
  if (!key) return wanted;
  for (int32_t i = 0; i < key->GetKeyFieldCount(); ++i)
    wanted.push_back(krSqlKeyFieldInfo(key->GetKeyField(i)));
  return wanted;
}

// The name a table's column has in the output: for SELECT Name AS Customer, the field Name gives
// Customer. The first item that fits is taken, and a column that is not selected keeps its own
// name.
std::string TkrSqlRowBuilder::ExposedName(TkrSqlTableProxy* table, int32_t fieldNumber) const {
  std::string name = fieldNumber >= 0 && fieldNumber < table->FieldCount()
                         ? table->GetField(fieldNumber)->Name()
                         : std::string();
  // A selection item that is exactly the column shows it under its AS name.
  if (select_ && select_->SelectionList()) {
    TkrSqlSelectionList& items = *select_->SelectionList();
    for (int i = 0; i < items.Count(); ++i) {
      TkrSqlSelection* item = items.GetSelection(i);
      if (!item->Column() || !rtl::SameText(item->CopiedColumnName(), name)) continue;
      std::string qualifier, field;
      // An item qualified by another table's name may have the same column name but is not this
      // column. An item without a qualifier is accepted.
      if (item->Expression() && item->Expression()->GetColumnNames(qualifier, field) &&
          !qualifier.empty() && !rtl::SameText(qualifier, table->Alias()) &&
          !rtl::SameText(qualifier, table->TableName()))
        continue;
      return item->Column()->Name();
    }
  }
  return name;
}

int TkrSqlRowBuilder::ExposedPosition(TkrSqlTableProxy* table, int32_t fieldNumber,
                                      std::string& name) const {
  name = ExposedName(table, fieldNumber);
  // Gives -1 without a scope or for a name the scope does not have, which then matches no wanted
  // position.
  return OrderScope ? OrderScope->IndexOfColumn(name, false) : -1;
}

// Compares the first Count fields of an index with the order wanted. The answer is 2 when all run
// the same way, 1 when all run the opposite way and 0 otherwise. Count must not exceed either
// list. Reason is filled for most mismatches but not for mixed directions.
int TkrSqlRowBuilder::CompareOrder(TkrSqlTableProxy* table,
                                   const TkrSqlIndexSegmentInfoArray& index, int32_t count,
                                   const TkrSqlIndexSegmentInfoArray& wanted, TOrderCheck check,
                                   std::string& reason) const {
  int state = 0;
  for (int32_t i = 0; i < count; ++i) {
    const TkrSqlIndexSegmentInfo& have = index[static_cast<size_t>(i)];
    const TkrSqlIndexSegmentInfo& want = wanted[static_cast<size_t>(i)];
    std::string exposed;
    const int position = ExposedPosition(table, have.FieldNumber, exposed);
    if (position != want.FieldNumber) {
      bool sameName = false;
      // Only when an index is being looked for does an equal name make up for a different
      // position; the checks of planned and written order insist on the position.
      if (check == TOrderCheck::Match && orderDescriptor_) {
        const auto* key =
            dynamic_cast<const TkrCompKeyDescriptor*>(orderDescriptor_->KeyDescriptor());
        const TkrFieldDescriptor* field = key ? key->GetKeyField(i)->GetField() : nullptr;
        sameName = field && rtl::SameText(field->fdName(), exposed);
      }
      if (!sameName) {
        reason = "Column name mismatch";
        return 0;
      }
    }
    if (have.NullBehaviour != want.NullBehaviour) {
      reason = "Null-behavior mismatch";
      return 0;
    }
    // Texts come in the wanted order only from a key of the collation the rows would be
    // sorted by: a key field or a wanted field without a locale of its own takes its
    // field's (the wanted one the column of the rows written).
    TkrSqlCollation haveCollation, wantCollation;
    if (have.IsText || want.IsText) {
      auto fieldOf = [](const TkrSqlTableProxy* t, int32_t number) -> const TkrSqlFieldProxy* {
        return t && number >= 0 && number < t->FieldCount() ? t->GetField(number) : nullptr;
      };
      const TkrSqlFieldProxy* haveField = fieldOf(table, have.FieldNumber);
      // Without a target the index's own field supplies the collation of both sides.
      const TkrSqlFieldProxy* wantField = Target ? fieldOf(Target, want.FieldNumber) : haveField;
      haveCollation = krSqlKeyCollation(have, haveField);
      wantCollation = krSqlKeyCollation(want, wantField);
    }
    // A case-sensitive key gives a case-blind order only where case merely breaks ties, as
    // in a locale's collation; by code units 'B' comes between 'A' and 'a'.
    if ((have.IgnoreCase && !(want.IsText && want.IgnoreCase)) ||
        (!have.IgnoreCase && want.IsText && want.IgnoreCase && haveCollation.Locale == 0)) {
      reason = "Casing mismatch";
      return 0;
    }
    if (haveCollation != wantCollation) {
      reason = "Locale mismatch";
      return 0;
    }
    // An index A ascending, B descending read backwards gives A descending, B ascending, so that
    // wish scores 1 on both fields. A wish for both ascending scores 2 and then 1, and no single
    // reading direction can serve it.
    const int direction = have.Ascending == want.Ascending ? 2 : 1;
    if (i == 0)
      state = direction;
    else if (state != direction)
      return 0;
  }
  return state;
}

// For a single table read whole, looks for an index that already gives the wanted order and makes
// it the active one, so no sort is needed. The answer is that of CompareOrder, and with 1 the
// caller reads backwards. A full-text search delivers its records in its own order, so it is left
// out.
int TkrSqlRowBuilder::MatchOutputOrder() {
  if (ContainsPredicate || ranges_.Count() != 1 || !orderDescriptor_) return 0;
  if (!OrderScope) RaiseAssertion();
  Log("Looking for index that matches requested output order");
  TkrSqlTableProxy* table = ranges_.GetRange(0)->Table;
  const TkrSqlIndexSegmentInfoArray wanted = WantedSegments();
  const int32_t wantedCount = static_cast<int32_t>(wanted.size());
  int bestState = 0;
  std::string bestName;
  int32_t bestNumber = -1;
  std::string firstCandidate;
  Indent();
  for (int32_t number = 0; number < table->IndexCount(); ++number) {
    std::string name;
    table->IndexName(number, name);
    const TkrSqlIndexInfo info = krSqlIndexInfo(table, name);
    if (VerboseOn()) {
      Verbose("Index " + std::to_string(number) + " name:" + name + " Dups?:" +
              std::to_string(info.Kind) + " Segments:" + std::to_string(info.SegmentCount));
      std::string line = "(";
      for (int32_t k = 0; k < info.SegmentCount; ++k) {
        const TkrSqlIndexSegmentInfo& seg = info.Segments[static_cast<size_t>(k)];
        line += "seg#:" + std::to_string(k) + " column#:" + std::to_string(seg.FieldNumber) + ": " +
                SegmentColumnName(table, seg) + " " + " " + NullBehaviourText(seg.NullBehaviour);
        if (seg.IgnoreCase) line += " I/C ";
        if (seg.Locale) line += " locale:" + std::to_string(seg.Locale->Locale());
      }
      Verbose(line + ")");
    }
    // The rows come from a read of the whole table: an index that leaves some out serves no
    // order.
    if (!krSqlIndexListsEveryRecord(info) || info.SegmentCount < 1) continue;
    if (firstCandidate.empty()) firstCandidate = name;
    // The index may have more fields than the order asks for, but not fewer: the wanted fields
    // must be its first ones.
    if (wantedCount < 1 || wantedCount > info.SegmentCount) continue;
    std::string reason;
    const int state =
        CompareOrder(table, info.Segments, wantedCount, wanted, TOrderCheck::Match, reason);
    if (!reason.empty()) Verbose(reason);
    // A match in the same direction beats a reversed one, and among equals the first index stays.
    if (state > bestState) {
      bestState = state;
      bestName = name;
      bestNumber = number;
    }
  }
  Outdent();
  if (bestState == 1) {
    Log("Reverse match! :" + bestName);
    table->SetActiveIndex(bestName);
  } else if (bestState == 2) {
    Log("Match! :" + std::to_string(bestNumber) + ": " + bestName);
    table->SetActiveIndex(bestName);
  } else if (wantedCount >= 2 && !firstCandidate.empty()) {
    // The order is still not met and the answer stays 0, so the caller treats the rows as
    // unsorted.
    Log("No match. Best candidate:" + firstCandidate);
    table->SetActiveIndex(firstCandidate);
  }
  return bestState;
}

// Asks whether the index the analysis has chosen also gives the wanted order. That can be told
// only for one table and one OR-term, since the rows of several terms come one scan after another.
int TkrSqlRowBuilder::PlannedOutputOrder() {
  if (ranges_.Count() != 1 || !orderDescriptor_ || !condition_ || condition_->TermCount() != 1 ||
      accessPaths_.size() != 1 || accessPaths_[0]->Count() != 1)
    return 0;
  TkrSqlRowRange* range = accessPaths_[0]->GetRange(0);
  if (!range->KeyRelation) return 0;
  const TkrSqlIndexInfo info = krSqlIndexInfo(range->Table, range->KeyRelation->IndexName);
  const TkrSqlIndexSegmentInfoArray wanted = WantedSegments();
  if (info.Filtered || info.SegmentCount < 1 ||
      info.SegmentCount > static_cast<int32_t>(wanted.size()))
    return 0;
  std::string reason;
  const int state = CompareOrder(range->Table, info.Segments, info.SegmentCount, wanted,
                                 TOrderCheck::Planned, reason);
  if (state == 1) Verbose("Output will already be sorted correctly, but reversed");
  if (state == 2) Verbose("Output will already be sorted correctly");
  return state;
}

// After the scan, decides whether the rows written can count as sorted. OutputOrder is set to 2
// only at the very end; each early return leaves it at 0.
void TkrSqlRowBuilder::CheckOutputSorted(TkrSqlContext& context) {
  OutputOrder = 0;
  if (!select_ || !orderDescriptor_ || ranges_.Count() < 1) return;
  TkrSqlTableProxy* table = ranges_.GetRange(0)->Table;
  OrderIndex = table->ActiveIndexNumber();
  if (OrderIndex < 0) return;
  std::string name;
  table->IndexName(OrderIndex, name);
  const TkrSqlIndexInfo info = krSqlIndexInfo(table, name);
  const TkrSqlIndexSegmentInfoArray wanted = WantedSegments();
  if (info.Filtered || info.SegmentCount < 1 ||
      info.SegmentCount > static_cast<int32_t>(wanted.size()))
    return;
  std::string reason;
  const int state =
      CompareOrder(table, info.Segments, info.SegmentCount, wanted, TOrderCheck::Written, reason);
  // A backward read needs an index that runs wholly against the wanted order, a forward read one
  // that runs with it.
  if (state != (Backward ? 1 : 2)) return;
  // A result computed afresh for every use, or read as the sorted values of an IN range, is
  // not kept in this order.
  if (select_->IsCorrelated() || select_->UsesVariables(context) || select_->SortedKeySource())
    return;
  // An index on A alone leaves the order of B open within equal values of A, so it does not do for
  // an order by A, B.
  if (info.SegmentCount != static_cast<int32_t>(wanted.size())) return;
  Verbose("Output already sorted correctly");
  table->SetActiveIndex(name);
  OutputOrder = 2;
}

// ---- Dumps ---------------------------------------------------------------------------------

void TkrSqlRowBuilder::DumpIndices() {
  if (!VerboseOn()) return;
  Verbose("Indices");
  Verbose("-------");
  for (int32_t r = 0; r < ranges_.Count(); ++r) {
    TkrSqlTableProxy* table = ranges_.GetRange(r)->Table;
    Indent();
    Verbose("");
    Verbose("Table: " + TraceName(table));
    Indent();
    const int32_t count = table->IndexCount();
    if (count == 0) {
      Verbose("No indices");
    } else {
      Verbose("Indices:");
      for (int32_t i = 0; i < count; ++i) {
        std::string name;
        table->IndexName(i, name);
        const TkrSqlIndexInfo info = krSqlIndexInfo(table, name);
        Verbose(rtl::Format("ix#:%d (%s), %s, %s, segments:%d",
                            {i, name, IndexKindText(info.Kind),
                             info.Filtered ? "Filtered" : "Unfiltered", info.SegmentCount}));
        Indent();
        if (info.SegmentCount == 0) Verbose("no segments");
        for (int32_t k = 0; k < info.SegmentCount; ++k) {
          const TkrSqlIndexSegmentInfo& s = info.Segments[static_cast<size_t>(k)];
          Verbose(
              rtl::Format("seg#:%d, %s, %s, %s, %s",
                          {k, SegmentColumnName(table, s), s.Ascending ? "ascending" : "descending",
                           s.IgnoreCase ? "case-insensitive" : "case-sensitive",
                           NullBehaviourText(s.NullBehaviour)}));
        }
        Outdent();
      }
    }
    Outdent();
    Outdent();
  }
  Verbose("=======");
}

void TkrSqlRowBuilder::DumpAccessPath(const std::string& title, TkrSqlRowRangeList& path) {
  // Leaves before any text is put together, since turning expressions into text is costly when
  // nobody reads it.
  if (!VerboseOn()) return;
  Verbose("");
  Verbose(title);
  Indent();
  for (int32_t i = 0; i < path.Count(); ++i) {
    TkrSqlRowRange* range = path.GetRange(i);
    Verbose(TraceName(range->Table));
    const TkrSqlKeyRelation* relation = range->KeyRelation.get();
    if (!relation) {
      Verbose("No relation found");
      continue;
    }
    Verbose(rtl::Format("Number of columns in relation: %d", {relation->SegmentCount()}));
    std::string line = "(";
    for (int32_t k = 0; k < relation->SegmentCount(); ++k) {
      const TkrSqlKeySegment& s = relation->GetSegment(k);
      line += " Column name:" + ColumnName(s.Column) +
              " Primary argument expression:" + NodeText(s.Value) +
              " Operator:" + OperatorName(s.Operator);
      if (s.SecondOperator != krSqlOpNone && s.SecondFactor && s.SecondValue)
        line += " Secondary argument expression:" + NodeText(s.SecondValue) +
                " Operator:" + OperatorName(s.SecondOperator);
    }
    Verbose(line + ")");
    Verbose("Index name:" + relation->IndexName);
  }
  Outdent();
}

void TkrSqlRowBuilder::DumpKeyRelation(const TkrSqlKeyRelation& relation) {
  Verbose(std::string(15, '-'));
  Verbose("Conditional factor:" + NodeText(relation.SourceFactor));
  Verbose("Index name:" + relation.IndexName);
  Verbose(rtl::Format("Columns in the key:%d", {relation.IndexSegmentCount}));
  Verbose(rtl::Format("Columns in the relation:%d", {relation.SegmentCount()}));
  for (int32_t k = 0; k < relation.SegmentCount(); ++k) {
    const TkrSqlKeySegment& s = relation.GetSegment(k);
    Verbose(rtl::Format("Primary relation:%s %s %s",
                        {ColumnName(s.Column), OperatorName(s.Operator), NodeText(s.Value)}));
    if (s.SecondOperator != krSqlOpNone)
      Verbose(rtl::Format(
          "Secondary relation:%s %s %s",
          {ColumnName(s.Column), OperatorName(s.SecondOperator), NodeText(s.SecondValue)}));
  }
  Verbose(std::string(15, '='));
}

// Goes to the normal trace as part of the chosen path, while DumpKeyRelation writes only to
// verbose ones.
void TkrSqlRowBuilder::LogKeyRelation(const TkrSqlKeyRelation& relation) {
  Log("Index name:" + relation.IndexName);
  for (int32_t k = 0; k < relation.SegmentCount(); ++k) {
    const TkrSqlKeySegment& s = relation.GetSegment(k);
    Log(rtl::Format("Primary relation:%s %s %s",
                    {ColumnName(s.Column), OperatorName(s.Operator), NodeText(s.Value)}));
    if (s.SecondOperator != krSqlOpNone)
      Log(rtl::Format(
          "Secondary relation:%s %s %s",
          {ColumnName(s.Column), OperatorName(s.SecondOperator), NodeText(s.SecondValue)}));
  }
}

// ---- Building ------------------------------------------------------------------------------

TkrSqlRowBuilder::TRangeTables TkrSqlRowBuilder::RangeTables(const TkrSqlRowRangeList& list) {
  // Keeps the order of the list, so position 0 is the innermost loop. AssignLevels works from this
  // order, and a list in another order would have factors tested before their tables are read.
  return TRangeTables(static_cast<size_t>(std::max(list.Count(), 0)),
                      [&](size_t i) { return list.GetRange(static_cast<int32_t>(i))->Table; });
}

// Runs the whole build. A two-table join may be taken over by TryBinaryJoin and end it early.
// Otherwise the condition is analysed, temporary indices may be added and the analysis made again.
// Then either each term's access path runs, or the plain nested loops test every combination.
// Outer joins are completed last. RowsRead is added to, not set.
void TkrSqlRowBuilder::BuildRows(TkrSqlContext& context, bool useIndexes,
                                 TkrSqlBuilderRowCallback rowCallback,
                                 TkrSqlOuterJoinMode outerJoinMode, void* callbackArgument,
                                 int32_t& rowsRead) {
  outerJoinMode_ = outerJoinMode;
  context_ = &context;
  // An analysis of another shape of the condition is made again.
  if (Analysed && Optimized && condition_ &&
      accessPaths_.size() != static_cast<size_t>(condition_->TermCount()))
    Analysed = false;
  rowCallback_ = rowCallback;
  const int32_t rangeCount = ranges_.Count();

  if (Logging()) {
    Log("");
    Log("Processing row build on behalf of");
    Indent();
    if (joinedTable_)
      Log(rtl::WideToAnsi(joinedTable_->GetSqlText()));
    else if (select_)
      Log(rtl::WideToAnsi(select_->GetSqlText()));
    Outdent();
    Log("");
    Indent();
    Log("Participating tables:");
    std::string list;
    for (int32_t i = 0; i < rangeCount; ++i) {
      TkrSqlTableProxy* table = ranges_.GetRange(i)->Table;
      list += TraceName(table) + ", ";
      if (VerboseOn())
        Verbose(TraceName(table) + " - Rows in table:" + krFormatThousands(table->RecordCount()));
    }
    Log(list);
    Outdent();
    Log("");
  }

  // A builder can be run again, so everything the last build left in these members is reset.
  Backward = false;
  Stop = false;
  RowsExamined = 0;
  RowsWritten = 0;

  if (condition_) {
    // The other join methods are for exactly two tables outside a subquery. When they have built
    // the result, nothing below runs.
    if (rangeCount == 2 && !isSubQuery_ && !StandardJoinOnly &&
        TryBinaryJoin(context, useIndexes, callbackArgument, rowsRead))
      return;
    Log("Hash join deemed unsuitable");
    Log("Merge join deemed unsuitable");
    Log("Using standard join");
  }

  if (outerJoinMode != krSqlOuterJoinNone) {
    if (rangeCount != 2) RaiseAssertion();
    TkrSqlRowRange* first = ranges_.GetRange(0);
    TkrSqlRowRange* second = ranges_.GetRange(1);
    // Marks the table whose records must all appear. A full join marks just the first here; it is
    // later kept from the access paths and follows both sides by match sets instead.
    if (outerJoinMode == krSqlOuterJoinLeft || outerJoinMode == krSqlOuterJoinFull) {
      first->Preserved = true;
      first->OppositeTable = second->Table;
    } else {
      second->Preserved = true;
      second->OppositeTable = first->Table;
    }
    ranges_.OuterJoin = true;
  }

  const uint64_t started = os::GetTickCount64();
  // A full-text search reads its own index: no relation is looked for.
  if (ContainsPredicate) useIndexes = false;
  AnalyzeRelations(useIndexes, context);
  if (useIndexes) MarkIndexedTables();
  // Tried when some table still has no key. LogDone limits this to a subquery's first build, so
  // that later ones do not try to add indices again.
  if (!LogDone && useIndexes && (!Optimized || !IsFullyOptimized()) &&
      SuggestJoinIndexes(context)) {
    // AnalyzeRelations would return at once with this still set. The tables are then marked anew,
    // because the old relations are gone.
    Analysed = false;
    AnalyzeRelations(useIndexes, context);
    MarkIndexedTables();
  }
  // A full join needs the unmatched records of both tables, which the plain loops collect in their
  // two match sets.
  if (outerJoinMode == krSqlOuterJoinFull) Optimized = false;

  // Whatever happens, the per-build sets go with the build.
  struct TBuildSets {
    TkrSqlRowBuilder& Builder;
    ~TBuildSets() {
      Builder.leftMatches_.reset();
      Builder.rightMatches_.reset();
      Builder.termRows_.reset();
    }
  } sets{*this};

  if (Optimized) {
    Verbose("Was optimized");
    if (HasOrderBy) {
      const int planned = PlannedOutputOrder();
      // The rows will not come in the wanted order, so the first ones found need not be the first
      // ones asked for. All are written, and the limit cannot cut them here.
      if (planned == 0) RowLimit = -1;
      if (planned == 1) Backward = true;
    }
    const int terms = condition_->TermCount();
    // With A = 1 OR B = 2, a record with both values is found by both scans. The set remembers
    // which combinations were written, so that DispatchRow passes over the second find.
    if (terms >= 2) {
      termRows_ = std::make_unique<TkrNRecordHash>();
      for (int32_t i = 0; i < rangeCount; ++i) termRows_->AddTable(ranges_.GetRange(i)->Table);
    }
    // Each term of an outer join's condition is a scan of its own: a preserved record that
    // one term leaves unmatched may match through another, so the Nulls are written after
    // the last scan, for the records no term matched.
    TkrSqlRowRange* preserved = nullptr;
    TkrSqlRowRange* nulled = nullptr;
    if (outerJoinMode != krSqlOuterJoinNone && terms >= 2) {
      const bool left = outerJoinMode == krSqlOuterJoinLeft;
      preserved = ranges_.GetRange(left ? 0 : 1);
      nulled = ranges_.GetRange(left ? 1 : 0);
      // Uses the set of the preserved side; DispatchRow fills whichever of the two exists.
      auto& matches = left ? leftMatches_ : rightMatches_;
      matches = std::make_unique<TkrNRecordHash>();
      matches->AddTable(preserved->Table);
    }
    // The first scan has nothing to look up and the last has nobody to remember for, so
    // DispatchRow skips the lookup in the one and the adding in the other.
    firstTerm_ = true;
    for (int t = 0; t < terms && !Stop; ++t) {
      lastTerm_ = t == terms - 1;
      TkrSqlCondTerm* term = condition_->GetTerm(t);
      TkrSqlRowRangeList& path = *accessPaths_[static_cast<size_t>(t)];
      path.OuterJoin = outerJoinMode != krSqlOuterJoinNone;
      // With a single term the path can write the Null rows itself. With several it must not,
      // because a later term may still match the record.
      path.CompleteUnmatched = preserved == nullptr;
      // Paths are kept for the next build, so their counters and stop marks start afresh.
      path.RowsExamined = 0;
      path.Stop = false;
      // The factors are tested at the levels of this path's own order.
      term->AssignLevels(context, RangeTables(path));
      // A table read without a relation is narrowed by its filters (a key range where an
      // index serves, each record tested first). A relation's own range needs none.
      struct TFilters {
        TkrSqlRowRangeList& Path;
        // Takes the filters off the ranges after the run, even when it ends by an exception, so
        // none are left for a later build.
        ~TFilters() {
          for (int32_t i = 0; i < Path.Count(); ++i) Path.GetRange(i)->SetFactorList({});
        }
      } filters{path};
      // When the condition is the WHERE itself it decides which rows an outer join
      // completes with Nulls: the preserved table's records are not filtered by it.
      const bool conditionIsWhere = select_ && condition_ == select_->WhereCondition();
      for (int32_t i = 0; i < path.Count(); ++i) {
        TkrSqlRowRange& range = *path.GetRange(i);
        if ((range.KeyRelation && range.KeyRelation->SourceFactor) ||
            (range.Preserved && conditionIsWhere))
          continue;
        TOwnedFilters list;
        CollectWhereFilters(context, range.Table, nullptr, &list.List, nullptr, {});
        // Hands the clones to the range and leaves the local list empty, so they are not freed
        // twice.
        range.SetFactorList(std::exchange(list.List, {}));
      }
      // The callback below is a plain function without captures. This pointer is how it finds the
      // path that has to stop.
      runningPath_ = &path;
      path.Run(context, term, Backward, callbackArgument, [](void* owner, void* argument) {
        auto* builder = static_cast<TkrSqlRowBuilder*>(owner);
        const bool go = builder->DispatchRow(argument);
        // TOP reached: the outer loops end too.
        if (builder->Stop) builder->runningPath_->Stop = true;
        return go;
      });
      runningPath_ = nullptr;
      RowsExamined += static_cast<uint64_t>(path.RowsExamined);
      firstTerm_ = false;
    }
    termRows_.reset();
    // Skipped once the row limit is reached, for no further row is wanted then.
    if (preserved && !Stop) {
      // The last scan may have left a key range on the table, and the records outside it would get
      // no row.
      preserved->Table->CancelRange();
      SecondPass(nulled->Table, preserved->Table, leftMatches_ ? *leftMatches_ : *rightMatches_,
                 callbackArgument);
    }
    // Several terms write their rows scan after scan, so even scans that are sorted in themselves
    // give no sorted whole.
    if (terms == 1)
      CheckOutputSorted(context);
    else
      OutputOrder = 0;
  } else {
    Verbose("Was not optimized");
    // Index use off: no index is chosen for the order either.
    const int match = useIndexes ? MatchOutputOrder() : 0;
    // Starts from a matching index, whether read forwards or backwards, and is taken back to 0 in
    // the next lines when there was no match. The row limit goes too if an order was asked for.
    OutputOrder = 2;
    if (match == 0) {
      if (HasOrderBy) RowLimit = -1;
      OutputOrder = 0;
    }
    if (match == 1) Backward = true;
    if (outerJoinMode == krSqlOuterJoinLeft || outerJoinMode == krSqlOuterJoinFull) {
      // Remembers the records of the first table that took part in a row. After the loops, those
      // not in the set get a row with Nulls for the second table; the right set does the same the
      // other way round.
      leftMatches_ = std::make_unique<TkrNRecordHash>();
      leftMatches_->AddTable(ranges_.GetRange(0)->Table);
    }
    if (outerJoinMode == krSqlOuterJoinRight || outerJoinMode == krSqlOuterJoinFull) {
      rightMatches_ = std::make_unique<TkrNRecordHash>();
      rightMatches_->AddTable(ranges_.GetRange(1)->Table);
    }
    if (condition_) condition_->AssignLevels(context, RangeTables(ranges_));
    // Every record of each table: no range of an earlier scan stays, nor an index that leaves
    // records out.
    for (int32_t i = 0; i < rangeCount; ++i) {
      ranges_.GetRange(i)->Table->CancelRange();
      krSqlLeavePartialIndex(ranges_.GetRange(i)->Table);
    }
    if (rangeCount > 0) {
      // The last table added is the outermost loop. Each level works down to 0, where the row is
      // complete.
      level_ = rangeCount - 1;
      ProcessLevel(callbackArgument);
    }
    if (leftMatches_)
      SecondPass(ranges_.GetRange(1)->Table, ranges_.GetRange(0)->Table, *leftMatches_,
                 callbackArgument);
    if (rightMatches_)
      SecondPass(ranges_.GetRange(0)->Table, ranges_.GetRange(1)->Table, *rightMatches_,
                 callbackArgument);
  }

  // The plain loops and the paths count in RowsExamined, the range list keeps a count of its own.
  // Both are added with the cap, so a huge join cannot turn the caller's 32-bit number negative.
  rowsRead = AddCapped(rowsRead, RowsExamined);
  rowsRead = AddCapped(rowsRead, static_cast<uint64_t>(std::max<int64_t>(ranges_.RowsExamined, 0)));
  if (Logging()) {
    Log("Rows written: " + krFormatThousands(RowsWritten));
    Log("Elapsed in rowbuilder:" + std::to_string(os::GetTickCount64() - started));
    Log("");
    if (isSubQuery_ && VerboseOn()) {
      Verbose("Rowset used as column sub-query - only this first pass is logged");
      Verbose("");
      LogDone = true;
    }
  }
  // Also set without verbose tracing, as SuggestJoinIndexes depends on it and not just the trace.
  if (isSubQuery_) LogDone = true;
}

// Writes the rows an outer join owes to unmatched records. It walks over all records of Visited
// while the other table's fields stay Null, and must run after the joining loops, when the match
// set is complete.
void TkrSqlRowBuilder::SecondPass(TkrSqlTableProxy* nulled, TkrSqlTableProxy* visited,
                                  TkrNRecordHash& matched, void* callbackArgument) {
  // Done once for the whole pass: nothing moves this table while the other is walked, so each row
  // reads Null from it.
  nulled->SetAllNull();
  struct TVisit {
    TkrSqlRowBuilder* Builder;
    TkrNRecordHash* Matched;
    void* Argument;
    static bool Step(void* object, void*) {
      auto* v = static_cast<TVisit*>(object);
      return v->Builder->WriteUnmatchedRow(v->Argument, *v->Matched);
    }
  } visit{this, &matched, callbackArgument};
  visited->ForEachRecord(nullptr, false, false, &TVisit::Step, &visit);
}

// ---- Unoptimised nested loops --------------------------------------------------------------

void TkrSqlRowBuilder::ProcessLevel(void* callbackArgument) {
  // Reads the table of the current level and calls NextRow for every record; NextRow comes back
  // here for the level below. Three tables thus give three nested reads, with level_ going 2, 1,
  // 0.
  TkrSqlRowRange* range = ranges_.GetRange(level_);
  if (ContainsPredicate) {
    ContainsSearch(*context_, range->Table, callbackArgument);
    return;
  }
  struct TStep {
    TkrSqlRowBuilder* Builder;
    void* Argument;
    static bool Next(void* object, void*) {
      auto* s = static_cast<TStep*>(object);
      return s->Builder->NextRow(s->Argument);
    }
  } step{this, callbackArgument};
  range->Table->ForEachRecord(nullptr, Backward, false, &TStep::Next, &step);
}

bool TkrSqlRowBuilder::NextRow(void* callbackArgument) {
  if (Stop) return false;
  // Long joins end with the statement's deadline, looked at every 1,024 records.
  if ((RowsExamined++ & 1023) == 1023) krTimeoutCheck();
  // At the innermost level all tables have a current record and the whole condition can be tested.
  // Only True writes a row, so an unknown result from a Null counts as no match. For a full-text
  // search the condition is not tested here.
  if (level_ < 1) {
    if (!condition_ || ContainsPredicate ||
        condition_->EvaluateTruth(*context_) == TkrSqlTruth::True)
      DispatchRow(callbackArgument);
  } else if (outerJoinMode_ != krSqlOuterJoinNone || !condition_ ||
             condition_->EvaluateTruthAtLevel(level_, *context_) == TkrSqlTruth::True) {
    // Further out, a factor that already fails saves the whole read of the tables inside; an outer
    // join skips this early test. The guard puts the level back even when an exception leaves the
    // inner loops.
    --level_;
    struct TRestore {
      int32_t& Level;
      ~TRestore() { ++Level; }
    } restore{level_};
    ProcessLevel(callbackArgument);
  }
  // A negative limit means no limit. With limit 10 and offset 5 the reading ends once 15 rows are
  // counted. False ends this table's read, and through Stop the levels further out end too.
  if (RowLimit < 0) return true;
  if (RowsWritten >= RowLimit + RowOffset) {
    Stop = true;
    return false;
  }
  return !Stop;
}

bool TkrSqlRowBuilder::CallRowCallback(void* callbackArgument) {
  // A callback takes the place of WriteRow altogether, so nothing goes to Target unless the
  // callback sees to it. Its answer says whether the row counts.
  if (rowCallback_) return rowCallback_.Code(rowCallback_.Object, callbackArgument);
  return WriteRow(callbackArgument);
}

// The one gate for joined rows of both ways of building. It drops combinations an earlier term has
// written, passes the row on, counts it and checks the limit. The answer false tells the scan to
// stop.
bool TkrSqlRowBuilder::DispatchRow(void* callbackArgument) {
  // True, because the scan should go on; the records are already in the match set from the first
  // time.
  if (termRows_ && !firstTerm_ && termRows_->FindCurrent()) return true;
  bool answer = false;
  if (!Stop) {
    answer = CallRowCallback(callbackArgument);
    if (answer) {
      ++RowsWritten;
      // With limit 2 and offset 3 the fifth counted row sets Stop: three were passed over and two
      // written.
      if (RowLimit >= 0 && RowLimit + RowOffset <= RowsWritten) {
        Stop = true;
        answer = false;
      }
    }
  }
  if (termRows_ && !lastTerm_) termRows_->AddCurrent();
  // Marks the records as matched whatever the callback answered, so that no Null row is written
  // for them later.
  if (leftMatches_) leftMatches_->AddCurrent();
  if (rightMatches_) rightMatches_->AddCurrent();
  return answer;
}

bool TkrSqlRowBuilder::WriteRow(void*) {
  if (FillRow()) Target->InsertRecord();
  // True even when FillRow has left the row out, because rows before the offset must count as
  // well, or the offset would never be passed.
  return true;
}

// Fills the target's record buffer for the current records and answers whether it should be
// inserted. It passes over every row with a limit of 0, and with a positive limit the rows before
// the offset. With the limit lifted for a sort, no row is skipped here.
bool TkrSqlRowBuilder::FillRow() {
  if (RowLimit == 0) return false;
  if (RowLimit > 0 && RowsWritten < RowOffset) return false;
  if (!Target) RaiseAssertion();
  // A whole record moved over the target's buffer leaves nothing of a cleared one.
  if (copier_->Prepared() && copier_->WholeRecord()) {
    copier_->CopyRecord();
    return true;
  }
  // Empties the buffer first, so that no field keeps a value of the row before.
  Target->InitRecord();
  if (outputColumns_.empty()) {
    copier_->CopyRecord();
    return true;
  }
  rtl::Variant value;
  for (size_t i = 0; i < outputColumns_.size(); ++i) {
    if (outputColumns_[i]) {
      // The same Variant serves all columns and is cleared so that none starts with the value of
      // the last.
      value.Clear();
      outputColumns_[i]->GetValue(*context_, value);
    } else {
      value = rtl::Variant(1);
    }
    targetFields_[i]->SetValue(value, false, true);
  }
  // The columns that are mere copies follow the computed ones, and both kinds can make up one row.
  copier_->CopyRecord();
  return true;
}

bool TkrSqlRowBuilder::WriteUnmatchedRow(void* callbackArgument, TkrNRecordHash& matched) {
  // Looks up the current record of the table being walked. The answer is true in either case, so
  // the pass goes on to the table's end whatever the callback says.
  if (!matched.FindCurrent()) CallRowCallback(callbackArgument);
  return true;
}

}  // namespace kr
