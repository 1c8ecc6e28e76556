#include "engine/sql/query/krsqlRowBuilder.h"

#include <algorithm>
#include <limits>

#include "engine/dictionary/krsdIndexDescriptor.h"
#include "engine/foundation/krllComponents.h"
#include "engine/sql/binding/krsqlFieldProxy.h"
#include "engine/sql/binding/krsqlTableProxy.h"
#include "engine/sql/expressions/krsqlCond.h"
#include "engine/sql/expressions/krsqlExprNodes.h"
#include "engine/sql/framework/krsqlBlock.h"
#include "engine/sql/framework/krsqlContext.h"
#include "engine/sql/query/krsqlJoin.h"
#include "engine/sql/query/krsqlSelect.h"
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
  const uint64_t sum = static_cast<uint64_t>(std::max<int32_t>(total, 0)) + std::min(count, kMax);
  return static_cast<int32_t>(std::min(sum, kMax));
}

}  // namespace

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

void TkrSqlRowBuilder::AddOutputColumn(TkrSqlSimpleExpression* expression,
                                       TkrSqlFieldProxy* targetField) {
  outputColumns_.push_back(expression);
  targetFields_.push_back(targetField);
  copier_->SetNoWholeRecord();
}

void TkrSqlRowBuilder::AddCopyColumn(TkrSqlFieldProxy* sourceField, TkrSqlFieldProxy* targetField) {
  if (!sourceField) RaiseAssertion();
  copier_->AddField(sourceField, targetField);
}

void TkrSqlRowBuilder::ClearOutputColumns() {
  outputColumns_.clear();
  targetFields_.clear();
  copier_ = rtl::MakeOwned<TkrSqlRecordCopier>(copyBlobValues_);
}

void TkrSqlRowBuilder::SetOrderDescriptor(TkrIndexDescriptor* descriptor) {
  orderDescriptor_.reset(descriptor);
}

TkrSqlRowRangeList* TkrSqlRowBuilder::AccessPath(int term) const {
  if (term < 0 || term >= static_cast<int>(accessPaths_.size())) return nullptr;
  return accessPaths_[static_cast<size_t>(term)].get();
}

// ---- Trace ---------------------------------------------------------------------------------

bool TkrSqlRowBuilder::Traced() const {
  return block_ && !(isSubQuery_ && LogDone);
}

bool TkrSqlRowBuilder::Logging() const {
  return Traced() && block_->Logging();
}

bool TkrSqlRowBuilder::VerboseOn() const {
  return Traced() && block_->Verbose();
}

void TkrSqlRowBuilder::Log(const std::string& text) {
  if (Logging()) block_->LogLine(text);
}

void TkrSqlRowBuilder::Verbose(const std::string& text) {
  if (VerboseOn()) block_->LogVerbose(text);
}

void TkrSqlRowBuilder::Indent() {
  if (block_) block_->IncLogIndent();
}

void TkrSqlRowBuilder::Outdent() {
  if (block_) block_->DecLogIndent();
}

std::string TkrSqlRowBuilder::TraceName(TkrSqlTableProxy* table) const {
  std::string name = rtl::Trim(table->TableName());
  const std::string alias = rtl::Trim(table->Alias());
  if (!alias.empty() && !rtl::SameText(alias, name)) name += " (" + alias + ")";
  if (rtl::Trim(name).empty())
    name =
        "#INTERNAL_" + rtl::IntToHex(static_cast<int64_t>(reinterpret_cast<uintptr_t>(table)), 8);
  return name;
}

// ---- Analysis ------------------------------------------------------------------------------

void TkrSqlRowBuilder::AnalyzeRelations(bool /*useIndexes*/, TkrSqlContext& /*context*/) {
  if (Analysed) return;
  Optimized = false;
  Analysed = true;
}

// ---- Building ------------------------------------------------------------------------------

std::vector<TkrSqlTableProxy*> TkrSqlRowBuilder::RangeTables(const TkrSqlRowRangeList& list) const {
  std::vector<TkrSqlTableProxy*> tables;
  for (int32_t i = 0; i < list.Count(); ++i) tables.push_back(list.GetRange(i)->Table);
  return tables;
}

void TkrSqlRowBuilder::BuildRows(TkrSqlContext& context, bool useIndexes,
                                 TkrSqlBuilderRowCallback rowCallback,
                                 TkrSqlOuterJoinMode outerJoinMode, void* callbackArgument,
                                 int32_t& rowsRead) {
  outerJoinMode_ = outerJoinMode;
  context_ = &context;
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

  if (condition_) {
    // Hash and merge joins are not built: the standard join serves every build.
    Log("Hash join deemed unsuitable");
    Log("Merge join deemed unsuitable");
    Log("Using standard join");
  }

  Backward = false;
  Stop = false;
  RowsExamined = 0;
  RowsWritten = 0;

  if (outerJoinMode != krSqlOuterJoinNone) {
    if (rangeCount != 2) RaiseAssertion();
    TkrSqlRowRange* first = ranges_.GetRange(0);
    TkrSqlRowRange* second = ranges_.GetRange(1);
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
  AnalyzeRelations(useIndexes, context);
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
    const int terms = condition_->TermCount();
    if (terms >= 2) {
      termRows_ = std::make_unique<TkrNRecordHash>();
      for (int32_t i = 0; i < rangeCount; ++i) termRows_->AddTable(ranges_.GetRange(i)->Table);
    }
    firstTerm_ = true;
    for (int t = 0; t < terms && !Stop; ++t) {
      lastTerm_ = t == terms - 1;
      TkrSqlCondTerm* term = condition_->GetTerm(t);
      TkrSqlRowRangeList& path = *accessPaths_[static_cast<size_t>(t)];
      path.OuterJoin = outerJoinMode != krSqlOuterJoinNone;
      path.RowsExamined = 0;
      path.Stop = false;
      // The factors are tested at the levels of this path's own order.
      term->AssignLevels(context, RangeTables(path));
      path.Run(context, term, Backward, callbackArgument, [](void* owner, void* argument) {
        return static_cast<TkrSqlRowBuilder*>(owner)->DispatchRow(argument);
      });
      RowsExamined += static_cast<uint64_t>(path.RowsExamined);
      firstTerm_ = false;
    }
    termRows_.reset();
    OutputOrder = 0;
  } else {
    Verbose("Was not optimized");
    OutputOrder = 2;
    if (!orderDescriptor_) {
      if (HasOrderBy) RowLimit = -1;
      OutputOrder = 0;
    }
    if (outerJoinMode == krSqlOuterJoinLeft || outerJoinMode == krSqlOuterJoinFull) {
      leftMatches_ = std::make_unique<TkrNRecordHash>();
      leftMatches_->AddTable(ranges_.GetRange(0)->Table);
    }
    if (outerJoinMode == krSqlOuterJoinRight || outerJoinMode == krSqlOuterJoinFull) {
      rightMatches_ = std::make_unique<TkrNRecordHash>();
      rightMatches_->AddTable(ranges_.GetRange(1)->Table);
    }
    if (condition_) condition_->AssignLevels(context, RangeTables(ranges_));
    if (rangeCount > 0) {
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
  if (isSubQuery_) LogDone = true;
}

void TkrSqlRowBuilder::SecondPass(TkrSqlTableProxy* nulled, TkrSqlTableProxy* visited,
                                  TkrNRecordHash& matched, void* callbackArgument) {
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
  TkrSqlRowRange* range = ranges_.GetRange(level_);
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
  if (level_ < 1) {
    if (!condition_ || ContainsPredicate ||
        condition_->EvaluateTruth(*context_) == TkrSqlTruth::True)
      DispatchRow(callbackArgument);
  } else if (outerJoinMode_ != krSqlOuterJoinNone || !condition_ ||
             condition_->EvaluateTruthAtLevel(level_, *context_) == TkrSqlTruth::True) {
    --level_;
    struct TRestore {
      int32_t& Level;
      ~TRestore() { ++Level; }
    } restore{level_};
    ProcessLevel(callbackArgument);
  }
  if (RowLimit < 0) return true;
  if (RowsWritten >= RowLimit + RowOffset) {
    Stop = true;
    return false;
  }
  return !Stop;
}

bool TkrSqlRowBuilder::CallRowCallback(void* callbackArgument) {
  if (rowCallback_) return rowCallback_.Code(rowCallback_.Object, callbackArgument);
  return WriteRow(callbackArgument);
}

bool TkrSqlRowBuilder::DispatchRow(void* callbackArgument) {
  if (termRows_ && !firstTerm_ && termRows_->FindCurrent()) return true;
  bool answer = false;
  if (!Stop) {
    answer = CallRowCallback(callbackArgument);
    if (answer) {
      ++RowsWritten;
      if (RowLimit >= 0 && RowLimit + RowOffset <= RowsWritten) {
        Stop = true;
        answer = false;
      }
    }
  }
  if (termRows_ && !lastTerm_) termRows_->AddCurrent();
  if (leftMatches_) leftMatches_->AddCurrent();
  if (rightMatches_) rightMatches_->AddCurrent();
  return answer;
}

bool TkrSqlRowBuilder::WriteRow(void*) {
  if (RowLimit == 0) return true;
  if (RowLimit > 0 && RowsWritten < RowOffset) return true;
  if (!Target) RaiseAssertion();
  Target->InitRecord();
  rtl::Variant value;
  for (size_t i = 0; i < outputColumns_.size(); ++i) {
    if (outputColumns_[i]) {
      value.Clear();
      outputColumns_[i]->GetValue(*context_, value);
    } else {
      value = rtl::Variant(1);
    }
    targetFields_[i]->SetValue(value, false, true);
  }
  copier_->CopyRecord();
  Target->InsertRecord();
  return true;
}

bool TkrSqlRowBuilder::WriteUnmatchedRow(void* callbackArgument, TkrNRecordHash& matched) {
  if (!matched.FindCurrent()) CallRowCallback(callbackArgument);
  return true;
}

}  // namespace kr
