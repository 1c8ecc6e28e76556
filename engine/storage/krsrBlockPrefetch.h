#pragma once
// Warming the processor's caches for blocks a reader is about to read.
//
// A block access follows a chain of loads, each depending on the one before: the file's
// block table, the block's committed version, its image record, the image's bytes. Where
// the blocks a walk reads are scattered over a large cache, each link misses the
// processor's caches, and the walk waits for one miss after the other. A reader that knows
// the blocks of its next steps (a cursor stepping through an index leaf knows the records
// of the next keys) warms each of them in stages, one link a step, so that the misses of
// the next records overlap the work on the current one.
//
// Warming reads nothing for the reader and changes nothing: the lookups run under the
// block cache's padlock (taken only when free: warming never waits), no pointer is kept
// after it, no pin is taken, no block is loaded or touched in the recency lists, and a
// prefetch never faults. The last stage reads one byte of a mapped committed image under
// the padlock, as a reader would (committed images change only under it), a step after
// the one before it prefetched that line, so the read finds it arrived. A step reads
// exactly what it would read without it.

#include <cstdint>
#include <span>

namespace kr {

class TkrBaseFile;

// The stages of warming one block, in the order a reader goes through them.
enum TkrPrefetchStage : uint8_t {
  kpsTable = 0,   // the block table's entry of the block
  kpsObject = 1,  // the lines of the block's committed version an access reads
  kpsImage = 2,   // its image record, the bytes where the last access found them, and its
                  // neighbours in the recency list when the access is to move it there
  kpsBytes = 3,   // the image's first line, the range Offset, Length of its bytes and its trailer
  kpsTouch = 4,   // the image's first line read, its address translation with it
};

struct TkrBlockPrefetch {
  uint32_t Block = 0;
  TkrPrefetchStage Stage = kpsTable;
  uint16_t Offset = 0;
  uint16_t Length = 0;
};

// Warms the blocks of file the items name, each for its stage, in one hold of the block
// cache's padlock; nothing when the padlock is taken (by any thread) or the file has no
// block cache, and then false. Blocks not in the cache and block 0 are passed over.
bool krPrefetchBlocks(TkrBaseFile& file, std::span<const TkrBlockPrefetch> items);

}  // namespace kr
