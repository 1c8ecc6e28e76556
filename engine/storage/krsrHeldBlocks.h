#pragma once
// Blocks a walk keeps read from one step to the next.
//
// A walk over a table reads the same block many times in a row: the records of one data
// block one after the other, the keys of one index leaf, the records that consecutive keys
// point into. While a walk's scope (TkrHeldBlocks) is open on the thread, those reads first
// look among the blocks the scope holds, one per kind, and take the held image without the
// cache's padlock, the block number check and the trim. A held image serves only the
// transaction that read it (the same object with the same number: an object that ends
// and a new one made at its address see different versions, a snapshot's saved image
// against the committed one), and only while the block cache's change stamp is where it was
// before the read: every write access, commit, rollback, discard and change of a file's
// block count moves the stamp on, so a held image is always what a new read would give.
// The scope owns one pin of each image it holds (a pinned image keeps its bytes) and drops
// them when it closes; scopes nest (a walk inside a walk's callback opens its own).
//
// A reader that walks one step per call (a cursor) keeps its blocks between the calls in a
// TKept: a scope opened over it holds its blocks in the TKept itself, so that it starts with
// what the last scope held and leaves what it holds there at its end, pins included (a
// scope opened over a TKept another open scope holds starts empty and releases its own).
// The same stamp check decides whether a kept image may serve, so a step reads exactly what
// a new read would give.

#include <atomic>
#include <cstdint>
#include <new>
#include <utility>

#include "engine/storage/krsrBufferManager.h"

namespace kr {

// The block cache's change stamp (see above); moved on under the cache's padlock.
extern std::atomic<uint64_t> gkrBlockChangeStamp;

inline void krBlocksChanged() {
  gkrBlockChangeStamp.fetch_add(1, std::memory_order_acq_rel);
}

// The same for a change of one file's blocks: the file keeps the stamp's new value.
inline void krBlocksChanged(TkrBaseFile& file) {
  const uint64_t stamp = gkrBlockChangeStamp.fetch_add(1, std::memory_order_acq_rel) + 1;
  file.ChangeStamp.store(stamp, std::memory_order_release);
}

inline uint64_t krBlockChangeStamp() {
  return gkrBlockChangeStamp.load(std::memory_order_acquire);
}

// What a reader read under: the owner reading (an engine), the file, the transaction (its
// object and its number: an object that ends and a new one made at its address see different
// versions) and the block cache's change stamp taken before the read. What was read under a
// view is what a new read gives while the view Sees the reader: the same owner, file and
// transaction, and the stamp not moved since.
struct TkrReaderView {
  const void* Owner = nullptr;
  const TkrBaseFile* File = nullptr;
  const TkrBaseTransaction* Transaction = nullptr;
  uint64_t TransactionNumber = 0;
  uint64_t Stamp = 0;

  TkrReaderView() = default;
  // The view of a reader about to read: the stamp is taken now.
  TkrReaderView(const void* owner, const TkrBaseFile* file, const TkrBaseTransaction* transaction)
      : TkrReaderView(owner, file, transaction, krBlockChangeStamp()) {}
  // The view with a stamp taken before the read.
  TkrReaderView(const void* owner, const TkrBaseFile* file, const TkrBaseTransaction* transaction,
                uint64_t stamp)
      : Owner(owner),
        File(file),
        Transaction(transaction),
        TransactionNumber(NumberOf(transaction)),
        Stamp(stamp) {}

  bool Sees(const void* owner, const TkrBaseFile* file,
            const TkrBaseTransaction* transaction) const {
    return Owner == owner && File == file && Transaction == transaction &&
           TransactionNumber == NumberOf(transaction) && Stamp == krBlockChangeStamp();
  }

 private:
  static uint64_t NumberOf(const TkrBaseTransaction* transaction) {
    return transaction ? transaction->TransactionNumber : 0;
  }
};

class TkrHeldBlocks {
 private:
  struct TSlot {
    TkrReaderView View;
    uint32_t Number = 0;
    uint8_t* Data = nullptr;
    TkrBlockReleaser Releaser;
    int32_t Users = 0;
  };

 public:
  enum TKind : uint8_t { kRecordData = 0, kIndexLeaf = 1 };

  // The blocks a reader keeps held between its scopes; their pins are released by Release
  // or when it goes, which must be before the files of the blocks close.
  class TKept {
   public:
    TKept() = default;
    ~TKept() { Release(); }
    TKept(const TKept&) = delete;
    TKept& operator=(const TKept&) = delete;
    // Releases what is kept; what an open scope holds in it stays until a later Release.
    void Release() {
      if (inUse_) return;
      for (TSlot& slot : slots_) slot.Releaser.Release(slot.Data);
    }

   private:
    friend class TkrHeldBlocks;
    TSlot slots_[2];
    bool inUse_ = false;  // a scope holds its blocks here
  };

  TkrHeldBlocks() : outer_(current_) {
    UseOwnSlots();
    current_ = this;
  }
  // A scope holding its blocks in kept: it starts with what the last scope left there and
  // leaves what it holds there at its end.
  explicit TkrHeldBlocks(TKept& kept) : outer_(current_) {
    if (!kept.inUse_) {
      kept.inUse_ = true;
      kept_ = &kept;
      slots_ = kept.slots_;
    } else {
      UseOwnSlots();
    }
    current_ = this;
  }
  ~TkrHeldBlocks() {
    if (kept_) {
      kept_->inUse_ = false;
    } else {
      for (TSlot& slot : own_) {
        slot.Releaser.Release(slot.Data);
        slot.~TSlot();
      }
    }
    current_ = outer_;
  }
  TkrHeldBlocks(const TkrHeldBlocks&) = delete;
  TkrHeldBlocks& operator=(const TkrHeldBlocks&) = delete;

  // The scope open on this thread, or null.
  static TkrHeldBlocks* Current() { return current_; }

  // The held image of block number of file as owner (the engine reading it) and
  // transaction read it, or null when this scope does not hold it or it may have changed
  // since.
  uint8_t* Find(TKind kind, const void* owner, const TkrBaseFile* file,
                const TkrBaseTransaction* transaction, uint32_t number) const {
    const TSlot& slot = slots_[kind];
    if (slot.Data && slot.Number == number && slot.View.Sees(owner, file, transaction))
      return slot.Data;
    return nullptr;
  }

  // Keeps the pin of an image read by transaction, the stamp taken before the read; what
  // the kind held before is released. False (nothing kept, the caller keeps its releaser)
  // while a caller uses the image the kind holds (see TUse).
  bool Keep(TKind kind, const void* owner, const TkrBaseFile* file,
            const TkrBaseTransaction* transaction, uint32_t number, uint64_t stamp, uint8_t* data,
            TkrBlockReleaser& releaser) {
    TSlot& slot = slots_[kind];
    if (slot.Users > 0) return false;
    slot.Releaser.Release(slot.Data);
    slot.View = TkrReaderView(owner, file, transaction, stamp);
    slot.Number = number;
    slot.Data = data;
    slot.Releaser = std::move(releaser);
    return true;
  }

  // While it lives, what the kind holds stays held: a caller that hands the held bytes to
  // code that may read other blocks of the kind (a record callback) keeps them pinned.
  class TUse {
   public:
    TUse(TkrHeldBlocks* scope, TKind kind) : slot_(scope ? &scope->slots_[kind] : nullptr) {
      if (slot_) ++slot_->Users;
    }
    ~TUse() {
      if (slot_) --slot_->Users;
    }
    TUse(const TUse&) = delete;
    TUse& operator=(const TUse&) = delete;

   private:
    TSlot* slot_;
  };

 private:
  void UseOwnSlots() {
    for (TSlot& slot : own_) new (&slot) TSlot();
    slots_ = own_;
  }

  // Made only for a scope that holds its own blocks (a scope over a TKept, the usual
  // cursor step, never touches them).
  union {
    TSlot own_[2];
  };
  TSlot* slots_;  // own_, or the kept blocks' slots
  TkrHeldBlocks* outer_;
  TKept* kept_ = nullptr;
  static thread_local constinit TkrHeldBlocks* current_;
};

}  // namespace kr
