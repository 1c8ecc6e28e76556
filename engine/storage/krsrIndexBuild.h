// Building the keys of a new index from every record of its table, and putting sorted runs
// of keys into an index.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "engine/storage/krsrIndexEngineBase.h"

namespace kr {

// The most key bytes an index build sorts and stores at a time (an index that can refuse no
// key takes its keys a batch at a time, each in key order); at least one key goes in a batch.
inline constexpr size_t kIndexBuildBatchBytes = size_t{4} << 20;
extern std::atomic<size_t> gkrIndexBuildBatchBytes;

// A run of keys held in memory, read entry by entry as a source of its index's keys.
class TkrIndexKeyRunSource final : public TkrIndexKeySource {
 public:
  explicit TkrIndexKeyRunSource(const TkrIndexKeyRun& run) : run_(run) {}
  const void* Take(int64_t& refNr) override {
    if (at_ == run_.Count()) return nullptr;
    refNr = run_.RefNrs[at_];
    return run_.Key(at_++);
  }

 private:
  const TkrIndexKeyRun& run_;
  size_t at_ = 0;
};

}  // namespace kr
