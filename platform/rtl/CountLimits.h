// Counts read from a stream, bounded by what the stream can hold.
#pragma once

#include <cstdint>

namespace rtl {

// Whether count items of at least minItemBytes bytes each fit in bytesLeft bytes. A count
// read from a stream (or any store that holds a known amount) promises no more items than
// the bytes after it can hold: a damaged count is refused before anything is made for it.
constexpr bool CountFitsIn(int64_t count, int64_t bytesLeft, int64_t minItemBytes = 1) {
  return count >= 0 && minItemBytes > 0 && bytesLeft >= 0 && count <= bytesLeft / minItemBytes;
}

}  // namespace rtl
