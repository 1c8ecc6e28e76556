#include "engine/storage/krsrReadAhead.h"

#include <algorithm>
#include <array>

namespace kr {

namespace {

// A walk reads a few stretches of its files at once: its records, their BLOBs, the index
// it follows.
constexpr size_t kRunFiles = 4;

struct TThreadRuns {
  int depth = 0;
  std::array<TkrReadAheadRun, kRunFiles> runs;
  // runs[order[0]] was used last.
  std::array<uint8_t, kRunFiles> order = {0, 1, 2, 3};
};

thread_local TThreadRuns tRuns;

}  // namespace

TkrReadAheadScope::TkrReadAheadScope() : outermost_(tRuns.depth == 0) {
  ++tRuns.depth;
}

TkrReadAheadScope::~TkrReadAheadScope() {
  --tRuns.depth;
  if (!outermost_) return;
  // The memory stays for the thread's next scope; nothing of the files does.
  for (TkrReadAheadRun& run : tRuns.runs) {
    run.File = nullptr;
    run.Count = 0;
    run.LastLoad = 0;
  }
}

bool TkrReadAheadScope::Active() {
  return tRuns.depth > 0;
}

namespace {

// Makes runs[order[at]] the run used last.
TkrReadAheadRun& Use(size_t at) {
  auto& order = tRuns.order;
  const uint8_t index = order[at];
  std::rotate(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(at),
              order.begin() + static_cast<std::ptrdiff_t>(at) + 1);
  return tRuns.runs[index];
}

}  // namespace

TkrReadAheadRun* TkrReadAheadScope::Holding(const void* file, uint64_t writes, uint32_t blockSize,
                                            uint32_t number) {
  for (size_t at = 0; at < kRunFiles; ++at)
    if (tRuns.runs[tRuns.order[at]].Holds(file, writes, blockSize, number)) return &Use(at);
  return nullptr;
}

TkrReadAheadRun& TkrReadAheadScope::Following(const void* file, uint32_t number) {
  for (size_t at = 0; at < kRunFiles; ++at) {
    const TkrReadAheadRun& run = tRuns.runs[tRuns.order[at]];
    if (run.File == file && run.LastLoad != 0 && run.LastLoad < number &&
        number - run.LastLoad <= kStartDistance)
      return Use(at);
  }
  TkrReadAheadRun& run = Use(kRunFiles - 1);
  run.File = file;
  run.Count = 0;
  run.LastLoad = 0;
  return run;
}

}  // namespace kr
