/*
 * Collects rows in numbered slots, sorts the slot numbers instead of moving the rows, and spills a
 * full buffer as a sorted run. The first read ends the collecting: if nothing was spilled, rows
 * are read from the buffer through the sorted slot numbers; otherwise the last buffer becomes a
 * run too and the runs are merged. Cursors pass from the run list to the merge cursors and are
 * freed as they run dry. Every Put must come before the first read, and reading consumes rows,
 * since Get and both iterations share one position.
 */
#include "engine/server/krseSortEngineMerge.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "engine/server/krsrServerCursor.h"
#include "engine/server/krsrServerDatabase.h"
#include "engine/storage/krsrTimeoutHandling.h"

namespace kr {

namespace {

constexpr const char* kUnit = "krseSortEngineMerge";

// The deadline is checked once per this many comparisons while sorting the buffer and once
// per this many rows while merging.
constexpr uint32_t kSortCheckInterval = 100;
constexpr uint32_t kMergeCheckInterval = 1000;

void FreeCursor(TkrServerTableCursor*& cursor) noexcept {
  if (TkrServerTableCursor* c = std::exchange(cursor, nullptr)) krGuard([c] { c->Free(); });
}

void RaiseOnFailure(int32_t rc) {
  if (rc != 0) throw EkrMergeSortEngineException(rc);
}

}  // namespace

TkrMergeSortEngine::TkrMergeSortEngine(TkrAbstractDatabase* database, TkrIndexDescriptor* sortIndex,
                                       const TkrDataDictionary& rows)
    : TkrBaseSortEngine(database, sortIndex, rows) {
  const auto slot = static_cast<uint32_t>(BufferRecordLength());
  // A row wider than the buffer still gets one slot.
  const uint32_t bufferSize = std::max(kBufferSize, slot);
  buffer_ = std::make_unique<uint8_t[]>(bufferSize);
  // Slots of 200 bytes give 1048576 / 200 = 5242 slots, with 176 bytes left over at the end; a
  // slot of 2000000 bytes enlarges the buffer to that size and gives one.
  slotCapacity_ = slot == 0 ? 0 : bufferSize / slot;
  RTL_ASSERT(kUnit, slotCapacity_ > 0);
  slotOrder_.resize(slotCapacity_);
  recordBuffer_.resize(slot);
  for (std::vector<uint8_t>& head : heads_) head.resize(slot);
  for (std::vector<uint8_t>& row : walkRows_) row.resize(slot);
}

TkrMergeSortEngine::~TkrMergeSortEngine() {
  FreeRuns();
}

// Empties the three places that can hold a cursor: the output, the merge cursors and the run list.
// It serves the destructor and a failed first read alike, so it must cope with a merge stopped
// halfway.
void TkrMergeSortEngine::FreeRuns() noexcept {
  FreeCursor(outputCursor_);
  for (uint16_t i = 0; i < mergeCursorCount_; ++i) FreeCursor(mergeCursors_[i]);
  mergeCursorCount_ = 0;
  for (TkrServerTableCursor*& run : runs_) FreeCursor(run);
  runs_.clear();
}

int32_t TkrMergeSortEngine::Compare(const uint8_t* a, const uint8_t* b) const {
  return KeyEngine().CompareRecordsNoRef(a, b);
}

// ---- Collecting -------------------------------------------------------------------------

int32_t TkrMergeSortEngine::Put(const uint8_t* record) {
  RTL_ASSERT(kUnit, state_ != kReading);
  RTL_ASSERT(kUnit, record != nullptr);
  state_ = kCollecting;
  // The test comes before the copy, so a full buffer is written only when one more row arrives:
  // with 5242 slots, 5242 rows need no run and row 5243 writes the first. If that write fails, the
  // new row is not taken.
  if (recordCount_ == slotCapacity_) {
    if (const int32_t rc = FlushRun(true)) return rc;
    // FlushRun resets only recordCount_; without this the next row would be copied past the
    // buffer's end.
    bufferOffset_ = 0;
  }
  std::memcpy(buffer_.get() + bufferOffset_, record, static_cast<size_t>(RecordLength()));
  bufferOffset_ += static_cast<uint32_t>(BufferRecordLength());
  ++recordCount_;
  ++totalCount_;
  return 0;
}

void TkrMergeSortEngine::SortBuffer() {
  // Slots are numbered in the order their rows were put, so ordering equal keys by slot
  // number keeps the rows' order: the comparison is a strict total order.
  for (uint32_t i = 0; i < recordCount_; ++i) slotOrder_[i] = i;
  uint32_t steps = 0;
  std::sort(slotOrder_.begin(), slotOrder_.begin() + recordCount_, [&](uint32_t a, uint32_t b) {
    if (++steps % kSortCheckInterval == 0) krTimeoutCheck();
    const int32_t c = Compare(Slot(a), Slot(b));
    return c != 0 ? c < 0 : a < b;
  });
}

TkrServerTableCursor* TkrMergeSortEngine::NewRun() {
  auto* database = dynamic_cast<TkrServerDatabase*>(Database());
  RTL_ASSERT(kUnit, database != nullptr);
  // Clamped at 0 below, because a negative remainder cast to unsigned would become a huge timeout:
  // -1 would turn into 4294967295.
  const int32_t remaining = krTimeoutRemaining();
  return TkrServerTableCursor::CreateTemporary(database, &PlainRowDictionary(),
                                               static_cast<uint32_t>(std::max(remaining, 0)));
}

int32_t TkrMergeSortEngine::FlushRun(bool write) {
  return krGuard([&] {
    SortBuffer();
    // Rows read straight from the buffer stay counted, since Get and Walk find them through
    // slotOrder_ and recordCount_.
    if (!write) return;
    TkrServerTableCursor* run = NewRun();
    // Run rows are stored as they are: no defaults, no auto-increment values, no checks.
    for (uint32_t i = 0; i < recordCount_; ++i) {
      if (const int32_t rc = run->InternalRecordInsert(0, 0, Slot(slotOrder_[i]))) {
        FreeCursor(run);
        throw EkrMergeSortEngineException(rc);
      }
    }
    // Only a completely written run joins the list, and only then does the buffer count as empty;
    // a failed insert leaves recordCount_ as it was.
    runs_.push_back(run);
    recordCount_ = 0;
  });
}

// ---- Merging ----------------------------------------------------------------------------

int32_t TkrMergeSortEngine::Finish() {
  if (state_ == kReading) return finishError_;
  // Standing at the end means the buffer has nothing to read. That must hold once the rows go to
  // runs, where FlushRun sets recordCount_ to 0; only a buffer read in place moves the position
  // back to 0.
  readPosition_ = recordCount_;
  state_ = kReading;
  // Put leaves at least one row in the buffer after writing a run, so an empty buffer here means
  // that no row was put at all.
  if (recordCount_ == 0) return krErrEof;
  finishError_ = FlushRun(!runs_.empty());
  if (finishError_ == 0 && runs_.empty()) readPosition_ = 0;
  if (finishError_ == 0 && !runs_.empty()) finishError_ = krGuard([&] { PrepareMerge(); });
  if (finishError_ != 0) FreeRuns();
  return finishError_;
}

void TkrMergeSortEngine::PrepareMerge() {
  // Each pass merges neighbouring groups of five runs, each into a run that takes the
  // group's place: the list stays in the order the rows were put, so that the final merge
  // (ties to the earlier cursor) keeps equal keys in that order.
  while (runs_.size() > kMergeWays) {
    // Twelve runs are merged as 5, 5 and 2, leaving 3; six are merged as 5 with the last left
    // alone, leaving 2. Each merge takes its group out and puts one run back at the same index, so
    // the next index is the start of the next group.
    for (size_t at = 0; at < runs_.size(); ++at) {
      const size_t count = std::min(kMergeWays, runs_.size() - at);
      if (count < 2) break;
      LoadMergeCursors(at, count);
      outputCursor_ = NewRun();
      MergeToOutput();
      runs_.insert(runs_.begin() + static_cast<ptrdiff_t>(at),
                   std::exchange(outputCursor_, nullptr));
    }
  }
  LoadMergeCursors(0, runs_.size());
}

void TkrMergeSortEngine::LoadMergeCursors(size_t at, size_t count) {
  RTL_ASSERT(kUnit, mergeCursorCount_ == 0 && count <= kMergeWays && at + count <= runs_.size());
  for (size_t k = 0; k < count; ++k) {
    const size_t index = mergeCursorCount_;
    // The run leaves the list as it is taken, so the next one slides into the same position and at
    // stays unchanged.
    mergeCursors_[index] = runs_[at];
    runs_.erase(runs_.begin() + static_cast<ptrdiff_t>(at));
    // Counted before the first read, so that after a failure below FreeRuns still finds this
    // cursor.
    ++mergeCursorCount_;
    TkrServerTableCursor* cursor = mergeCursors_[index];
    RaiseOnFailure(cursor->InternalSetToBegin());
    const int32_t rc = cursor->InternalRecordGetNext(0, heads_[index].data());
    if (rc == krErrEof) {
      // A run is never empty; one that reads so is simply done.
      --mergeCursorCount_;
      FreeCursor(mergeCursors_[index]);
      continue;
    }
    RaiseOnFailure(rc);
  }
}

// Only a strictly smaller head replaces the choice: heads with keys 7, 3, 3 give index 1, not 2.
size_t TkrMergeSortEngine::SelectSmallest() const {
  size_t smallest = 0;
  for (size_t k = 1; k < mergeCursorCount_; ++k)
    if (Compare(heads_[k].data(), heads_[smallest].data()) < 0) smallest = k;
  return smallest;
}

void TkrMergeSortEngine::AdvanceCursor(size_t index) {
  const int32_t rc = mergeCursors_[index]->InternalRecordGetNext(0, heads_[index].data());
  if (rc != krErrEof) {
    RaiseOnFailure(rc);
    return;
  }
  FreeCursor(mergeCursors_[index]);
  // If cursor 1 of 4 ends, 2 and 3 move to 1 and 2. The heads are swapped rather than moved, so
  // the ended cursor's row buffer goes to the back with its size intact, ready for a later merge.
  for (size_t k = index + 1; k < mergeCursorCount_; ++k) {
    mergeCursors_[k - 1] = std::exchange(mergeCursors_[k], nullptr);
    std::swap(heads_[k - 1], heads_[k]);
  }
  --mergeCursorCount_;
}

void TkrMergeSortEngine::NextMerged(uint8_t* dest) {
  const size_t smallest = SelectSmallest();
  std::memcpy(dest, heads_[smallest].data(), static_cast<size_t>(RecordLength()));
  AdvanceCursor(smallest);
}

void TkrMergeSortEngine::MergeToOutput() {
  for (uint32_t n = 0; mergeCursorCount_ > 0; ++n) {
    // The check also falls on n = 0, so even a short merge makes it once.
    if (n % kMergeCheckInterval == 0) krTimeoutCheck();
    NextMerged(recordBuffer_.data());
    RaiseOnFailure(outputCursor_->InternalRecordInsert(0, 0, recordBuffer_.data()));
  }
}

// ---- Reading ----------------------------------------------------------------------------

int32_t TkrMergeSortEngine::Get(uint8_t* record) {
  if (const int32_t rc = Finish()) return rc;
  if (mergeCursorCount_ > 0) {
    // Without a destination the row is still consumed; it goes to the scratch buffer instead.
    NextMerged(record ? record : recordBuffer_.data());
    return 0;
  }
  if (readPosition_ >= recordCount_) return krErrEof;
  if (record)
    std::memcpy(record, Slot(slotOrder_[readPosition_]), static_cast<size_t>(RecordLength()));
  ++readPosition_;
  return 0;
}

bool TkrMergeSortEngine::Walk(uint8_t*& record, bool* newKey, void* argument,
                              TkrSortIterateCallback callback, void* userData, bool oneGroup) {
  if (Finish() != 0) return false;
  // Taken once at the start, because deliver overwrites record when the caller gave no buffer;
  // read later, record would look like a caller's buffer.
  uint8_t* const callerBuffer = record;
  bool delivered = false;
  size_t flip = 0;
  // Hands one row to the callback; false when the callback stops the walk.
  auto deliver = [&](uint8_t* row, bool isNew) {
    if (callerBuffer)
      std::memcpy(callerBuffer, row, static_cast<size_t>(RecordLength()));
    else
      record = row;
    if (newKey) *newKey = isNew;
    delivered = true;
    return callback(userData, argument, record) != 1;
  };
  if (mergeCursorCount_ > 0) {
    const uint8_t* previous = nullptr;
    while (mergeCursorCount_ > 0) {
      const size_t smallest = SelectSmallest();
      const bool isNew = previous == nullptr || Compare(heads_[smallest].data(), previous) != 0;
      // The row that opens the next group stays unread in its head and becomes the first row of
      // the next call.
      if (oneGroup && previous && isNew) break;
      // Alternating between two rows leaves the row delivered last intact while the callback
      // handles the next one.
      uint8_t* row = walkRows_[flip].data();
      flip ^= 1;
      std::memcpy(row, heads_[smallest].data(), static_cast<size_t>(RecordLength()));
      AdvanceCursor(smallest);
      previous = row;
      if (!deliver(row, isNew)) return false;
    }
    return delivered;
  }
  bool first = true;
  while (readPosition_ < recordCount_) {
    uint8_t* row = Slot(slotOrder_[readPosition_]);
    // The neighbour before may have been read by an earlier call. The opening row of a group
    // therefore counts as new, and first keeps it from ending the walk at once.
    const bool isNew = readPosition_ == 0 || Compare(row, Slot(slotOrder_[readPosition_ - 1])) != 0;
    if (oneGroup && !first && isNew) break;
    first = false;
    ++readPosition_;
    if (!deliver(row, isNew)) return false;
  }
  return delivered;
}

bool TkrMergeSortEngine::IterateKeyGroups(uint8_t*& record, bool* newKey, void* argument,
                                          TkrSortIterateCallback callback, void* userData) {
  return Walk(record, newKey, argument, callback, userData, false);
}

bool TkrMergeSortEngine::Iterate(uint8_t*& record, void* argument, TkrSortIterateCallback callback,
                                 void* userData) {
  return Walk(record, nullptr, argument, callback, userData, true);
}

// ---- Unit start-up ----------------------------------------------------------------------

void krseSortEngineMerge_Initialize() {
  if (!gkrSortEngineClass) gkrSortEngineClass = TkrMergeSortEngine::StaticClassInfo();
}

void krseSortEngineMerge_Finalize() {
  if (gkrSortEngineClass == TkrMergeSortEngine::StaticClassInfo()) gkrSortEngineClass = nullptr;
}

}  // namespace kr
