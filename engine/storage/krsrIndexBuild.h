// Building the keys of a new index from every record of its table.
#pragma once

#include <atomic>
#include <cstddef>

namespace kr {

// The most key bytes an index build sorts and stores at a time (an index that can refuse no
// key takes its keys a batch at a time, each in key order); at least one key goes in a batch.
inline constexpr size_t kIndexBuildBatchBytes = size_t{4} << 20;
extern std::atomic<size_t> gkrIndexBuildBatchBytes;

}  // namespace kr
