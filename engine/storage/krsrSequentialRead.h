// A reader going through a table's records in their own order (and through their BLOBs with
// them) meets each block once. Where the table's file is large for the block cache, a block
// the reader brings in goes to the end the cache's trim takes first: else, with a table
// about as large as the cache and stored in the order it is read, every block the reader
// loads would push out the least recently used one, the very block it reads next, and the
// whole table would come from its file again. The scope tells the cache, for the thread,
// that its reads are of that kind.
#pragma once

namespace kr {

class TkrSequentialRead {
 public:
  explicit TkrSequentialRead(bool sequential) : outer_(active_) { active_ = sequential; }
  ~TkrSequentialRead() { active_ = outer_; }
  TkrSequentialRead(const TkrSequentialRead&) = delete;
  TkrSequentialRead& operator=(const TkrSequentialRead&) = delete;

  static bool Active() { return active_; }

 private:
  bool outer_;
  static thread_local constinit bool active_;
};

}  // namespace kr
