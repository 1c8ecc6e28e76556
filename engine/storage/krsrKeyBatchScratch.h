// The working memory of a batch's keys: their slots, their order and the sort's buffers. A
// batch's keys are built and sorted with this memory taken afresh each time unless a scratch
// is installed on the thread: whoever stores or deletes batch after batch (a cursor) keeps
// one, so that each batch reuses the pages the one before it touched instead of faulting in
// new ones from the allocator.
#pragma once

#include <cstdint>
#include <vector>

#include "engine/dictionary/krsdCompKeyFieldEngine.h"

namespace kr {

// A byte that a resize leaves as it comes: each slot's key is built over it.
struct TkrUninitialisedByte {
  uint8_t value;
  TkrUninitialisedByte() {}  // NOLINT: left uninitialised on purpose
};

// An entry of a batch's sort: a slot and its key's sort prefix.
struct TkrKeySortEntry {
  TkrKeySortPrefix prefix;
  uint32_t slot;
};

class TkrKeyBatchScratch {
 public:
  // Each part serves one user at a time; a user that finds it busy takes memory of its own.
  struct TSlots {
    std::vector<TkrUninitialisedByte> keys;
    std::vector<uint32_t> order;
    std::vector<TkrKeySortPrefix> prefixes;
    bool busy = false;
  };
  struct TSort {
    std::vector<TkrKeySortEntry> entries;
    std::vector<TkrUninitialisedByte> other;
    bool busy = false;
  };
  struct TChunk {
    std::vector<uint32_t> slots;
    bool busy = false;
  };

  TSlots Slots;
  TSort Sort;
  TChunk Chunk;

  // The scratch installed on the calling thread, or null.
  static TkrKeyBatchScratch* Current();
  // Gives back the memory of every part not in use.
  void Release();

  // Installs a scratch on the calling thread for its own lifetime (the one installed before
  // comes back after it).
  class TInstall {
   public:
    explicit TInstall(TkrKeyBatchScratch& scratch);
    ~TInstall();
    TInstall(const TInstall&) = delete;
    TInstall& operator=(const TInstall&) = delete;

   private:
    TkrKeyBatchScratch* previous_;
  };
};

}  // namespace kr
