// The server's sort engine: an external merge sort. Rows are collected in a memory buffer;
// a full buffer is sorted and written as a run into a temporary table of the database; at
// the end the runs are merged, five at a time, and the rows handed out one by one or
// through iteration callbacks. Rows of equal keys come out in the order they were put.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "engine/storage/krsrSortEngineBase.h"

namespace kr {

KR_DECLARE_EXCEPTION(EkrMergeSortEngineException, EkrBaseSortEngineException);

class TkrServerTableCursor;

class TkrMergeSortEngine : public TkrBaseSortEngine {
  RTL_CLASS_META(TkrMergeSortEngine, TkrBaseSortEngine, MetaClass)
 public:
  // The memory buffer of the rows: slots of the slot size, filled from offset 0. The runs
  // are unnamed temporary tables of the database (plain records in sorted order, read back
  // in record order) that go with their cursors; nothing of them is ever kept on disk as a
  // file of its own, so they have no stored layout.
  static constexpr uint32_t kBufferSize = 1048576;
  // How many runs one merge reads at once.
  static constexpr size_t kMergeWays = 5;

  TkrMergeSortEngine(TkrAbstractDatabase* database, TkrIndexDescriptor* sortIndex,
                     const TkrDataDictionary& rows);
  // Frees every run still held (their tables go with them).
  ~TkrMergeSortEngine() override;

  int32_t Put(const uint8_t* record) override;
  int32_t Get(uint8_t* record) override;
  bool IterateKeyGroups(uint8_t*& record, bool* newKey, void* argument,
                        TkrSortIterateCallback callback, void* userData) override;
  bool Iterate(uint8_t*& record, void* argument, TkrSortIterateCallback callback,
               void* userData) override;

  // Rows the memory buffer holds before a run is written.
  uint32_t SlotCapacity() const { return slotCapacity_; }
  // Runs written and not yet merged away.
  size_t RunCount() const { return runs_.size(); }
  // Rows put in all.
  uint32_t TotalCount() const { return totalCount_; }

 private:
  enum : uint8_t { kNew = 0, kCollecting = 1, kReading = 2 };

  uint8_t* Slot(uint32_t slot) const {
    return buffer_.get() + static_cast<size_t>(slot) * BufferRecordLength();
  }
  int32_t Compare(const uint8_t* a, const uint8_t* b) const;
  // Sorts the slot order of the buffered rows; equal keys keep their slot order.
  void SortBuffer();
  // Sorts the buffer and, with write, writes it as a new run at the end of the run list.
  int32_t FlushRun(bool write);
  // On the first read: the last buffer becomes a run when runs exist, and the runs are
  // merged down to at most five, which are then read by the final merge.
  int32_t Finish();
  void PrepareMerge();
  TkrServerTableCursor* NewRun();
  // Moves count runs from the run list at position at to the merge cursors, each on its
  // first row.
  void LoadMergeCursors(size_t at, size_t count);
  // The merge cursor holding the smallest row; ties go to the earlier cursor.
  size_t SelectSmallest() const;
  // Moves the cursor to its next row; a run that ends is freed and the cursors after it
  // move up, keeping their order.
  void AdvanceCursor(size_t index);
  // Copies the smallest row into dest and advances its cursor.
  void NextMerged(uint8_t* dest);
  void MergeToOutput();
  bool Walk(uint8_t*& record, bool* newKey, void* argument, TkrSortIterateCallback callback,
            void* userData, bool oneGroup);
  void FreeRuns() noexcept;

  std::unique_ptr<uint8_t[]> buffer_;
  std::vector<uint32_t> slotOrder_;
  uint32_t bufferOffset_ = 0;
  std::vector<TkrServerTableCursor*> runs_;  // owned; oldest first
  uint32_t slotCapacity_ = 0;
  std::array<TkrServerTableCursor*, kMergeWays> mergeCursors_{};  // owned
  // The current row of each merge cursor.
  std::array<std::vector<uint8_t>, kMergeWays> heads_;
  uint16_t mergeCursorCount_ = 0;
  TkrServerTableCursor* outputCursor_ = nullptr;  // owned while a merge writes to it
  std::vector<uint8_t> recordBuffer_;
  // The two alternating rows of an iteration after a merge.
  std::array<std::vector<uint8_t>, 2> walkRows_;
  uint32_t recordCount_ = 0;
  uint32_t readPosition_ = 0;
  uint8_t state_ = kNew;
  uint32_t totalCount_ = 0;
  // The failure of the first read, answered again by every later read.
  int32_t finishError_ = 0;
};

// Unit start-up: installs the merge sort engine as the server's sort engine class when none
// is set; finalization clears the class when it still is this one.
void krseSortEngineMerge_Initialize();
void krseSortEngineMerge_Finalize();

}  // namespace kr
