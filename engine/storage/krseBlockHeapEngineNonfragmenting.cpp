/*
 * Keeps numbered, variable-length segments inside one block buffer. ReadState decodes and checks
 * the trailer before an operation uses it; adding, deleting and resizing then edit the block and
 * end in Notify, which reports the new free space. New segments are cut from a single contiguous
 * chunk, while deleting and shrinking only raise a count of loose bytes. When the chunk is too
 * small but the loose bytes could cover the request, Compact rebuilds the block through a scratch
 * buffer. Segment numbers survive that, data pointers do not.
 */
#include "engine/storage/krseBlockHeapEngineNonfragmenting.h"

#include <algorithm>
#include <cstring>

#include "platform/rtl/ByteCoding.h"

namespace kr {

namespace {

constexpr const char* kUnit = "krseBlockHeapEngineNonfragmenting";

// The space a segment of length bytes occupies.
uint32_t SpaceOf(uint32_t length) {
  // Two bytes for the length word and three for rounding up: length 6 gives 11 and so 8, length 7
  // gives 12.
  return (length + 5) & ~uint32_t{3};
}

}  // namespace

// A decoded copy of the trailer, out of date as soon as the block is written, so it is read again
// after Compact. The 32-bit fields keep sums of 16-bit values from wrapping.
struct TkrNonfragmentingBlockHeapEngine::TState {
  uint32_t count;      // N
  uint32_t pointer;    // offset of the chunk-pointer word
  uint32_t chunk;      // 0 = none
  uint32_t chunkSize;  // 0 without a chunk
  uint32_t looseFree;
  uint32_t reusable;
  uint32_t live;
};

// Adding 7 before rounding leaves at least four bytes after the owner's prefix for the live count:
// 10 reserved bytes give DataStart 16 and the count at 12.
TkrNonfragmentingBlockHeapEngine::TkrNonfragmentingBlockHeapEngine(
    TkrBaseBlockHeapDescriptor* descriptor, uint32_t usableBytes, uint16_t reservedBytes)
    : TkrBaseBlockHeapEngine(descriptor, usableBytes, reservedBytes),
      DataStart(static_cast<uint16_t>((reservedBytes + 7) & 0xFFFC)) {
  RTL_ASSERT(kUnit, usableBytes <= 0xFFFF && usableBytes >= uint32_t{DataStart} + 16);
  // The 12 bytes are the 8-byte trailer, one length word and one directory entry. With 4096 usable
  // bytes and DataStart 16, one segment can hold 4068.
  Capacity = static_cast<uint16_t>(usableBytes - DataStart - 12);
}

void TkrNonfragmentingBlockHeapEngine::Corrupt(const uint8_t* block, const char* what) const {
  const uint32_t number =
      ReservedBytes >= krbhBlockNumber + 4 ? rtl::GetU32(block + krbhBlockNumber) : 0;
  throw EkrNonfragmentingBlockHeapEngineException(
      krErrCorruptBlock, "heap block %d is damaged: %s",
      {static_cast<int64_t>(number), std::string_view(what)});
}

TkrNonfragmentingBlockHeapEngine::TState TkrNonfragmentingBlockHeapEngine::ReadState(
    const uint8_t* block) const {
  const uint32_t u = UsableBytes;
  TState st{};
  st.count = rtl::GetU16(block + u - krbhpEntryCount);
  // Must come first: with too large an entry count, the unsigned subtractions that follow would
  // wrap.
  if (u - krbhpTrailerSize < DataStart + krbhpEntrySize * st.count)
    Corrupt(block, "directory too long");
  st.pointer = u - krbhpTrailerSize - krbhpEntrySize * st.count;
  st.chunk = rtl::GetU16(block + st.pointer);
  if (st.chunk != 0) {
    if (st.chunk < DataStart || st.chunk % 4 != 0 || st.chunk + 4 > st.pointer)
      Corrupt(block, "bad free chunk");
    st.chunkSize = rtl::GetU16(block + st.chunk);
    // A chunk's size is four less than its span, which reserves a length word and a possible new
    // directory entry: 104 bytes up to the pointer word make a chunk of size 100.
    if (st.chunk + st.chunkSize + 4 > st.pointer) Corrupt(block, "bad free chunk size");
  }
  st.looseFree = rtl::GetU16(block + u - krbhpLooseFree);
  if (st.looseFree > st.pointer - DataStart) Corrupt(block, "bad loose free count");
  st.reusable = rtl::GetU16(block + u - krbhpFirstReusable);
  if (st.reusable > st.count) Corrupt(block, "bad reusable entry");
  st.live = rtl::GetU16(block + DataStart - krbhpLiveCount);
  if (st.live > st.count) Corrupt(block, "bad live segment count");
  return st;
}

uint16_t TkrNonfragmentingBlockHeapEngine::LiveOffsetOrZero(const uint8_t* block, const TState& st,
                                                            uint32_t nr) const {
  // Offsets are multiples of 4, so the two low bits are free for the state. The caller must pass
  // nr between 1 and count.
  const uint32_t entry = rtl::GetU16(block + UsableBytes - krbhpDirectory - krbhpEntrySize * nr);
  switch (entry & 3) {
    case 0:
      break;
    case 3:
      Corrupt(block, "bad directory entry");
    default:
      return 0;
  }
  // Only the data must end before the pointer word. Padding is not tested, because it may overlap
  // the directory when a segment fills its chunk exactly.
  if (entry < DataStart || entry + krbhpSegmentData > st.pointer ||
      entry + krbhpSegmentData + rtl::GetU16(block + entry) > st.pointer)
    Corrupt(block, "bad segment offset");
  return static_cast<uint16_t>(entry);
}

uint16_t TkrNonfragmentingBlockHeapEngine::LiveSegment(const uint8_t* block, const TState& st,
                                                       uint32_t nr, bool deleteWording) const {
  if (nr < 1 || nr > st.count)
    throw EkrNonfragmentingBlockHeapEngineException(
        krErrInvalidSegment, "invalid segment number (%d)", {static_cast<int64_t>(nr)});
  const uint32_t entry = rtl::GetU16(block + UsableBytes - krbhpDirectory - krbhpEntrySize * nr);
  // A reusable entry counts as a number that does not exist. A deleted number therefore moves from
  // the "deleted" error to the "invalid" one once Compact has recycled or dropped its entry.
  if ((entry & 3) == 2)
    throw EkrNonfragmentingBlockHeapEngineException(
        krErrInvalidSegment, "invalid segment number (%d)", {static_cast<int64_t>(nr)});
  if ((entry & 3) == 1)
    throw EkrNonfragmentingBlockHeapEngineException(
        krErrSegmentDeleted,
        deleteWording ? "segment already deleted (%d)" : "segment deleted (%d)",
        {static_cast<int64_t>(nr)});
  return LiveOffsetOrZero(block, st, nr);
}

// Leaves one chunk spanning the segment area and keeps the owner's prefix. With zeroFilled the
// caller vouches that all bytes from the live count on are zero, since the counters are then not
// written.
void TkrNonfragmentingBlockHeapEngine::FormatBlock(uint8_t* block, bool zeroFilled) {
  if (!zeroFilled)
    std::memset(block + DataStart - krbhpLiveCount, 0, UsableBytes - DataStart + krbhpLiveCount);
  rtl::PutU16(block + DataStart, Capacity);
  rtl::PutU16(block + UsableBytes - krbhpTrailerSize, DataStart);
}

void TkrNonfragmentingBlockHeapEngine::Notify(uint8_t* block) {
  // Reads the block again because the caller's state predates its writes. The trailer must be
  // complete by now, or ReadState may raise.
  const TState st = ReadState(block);
  NotifyFreeSpace(block, static_cast<uint16_t>(st.live), static_cast<uint16_t>(st.looseFree),
                  static_cast<uint16_t>(st.chunkSize));
}

void TkrNonfragmentingBlockHeapEngine::NotifyFreeSpace(uint8_t* block, uint16_t liveCount,
                                                       uint16_t looseFree, uint16_t chunkSize) {
  // The std::min stops the unsigned subtraction at 0: 20 loose bytes are reported as 12, 5 as 0.
  // FreeSpace holds back the same amount, so change both together.
  TkrBaseBlockHeapEngine::NotifyFreeSpace(
      block, liveCount, static_cast<uint16_t>(looseFree - std::min<uint16_t>(8, looseFree)),
      chunkSize);
}

uint16_t TkrNonfragmentingBlockHeapEngine::FreeSpace(const uint8_t* block) {
  const TState st = ReadState(block);
  return static_cast<uint16_t>(st.chunkSize + st.looseFree - std::min<uint32_t>(8, st.looseFree));
}

// Returns null, with segmentNr untouched, when there is no room. The block may have been compacted
// even then, so data pointers fetched earlier must be fetched again.
uint8_t* TkrNonfragmentingBlockHeapEngine::SegmentAdd(uint8_t* block, uint16_t length,
                                                      uint32_t& segmentNr) {
  if (length > Capacity) return nullptr;
  TState st = ReadState(block);
  const uint32_t space = SpaceOf(length);
  bool compact = false;
  if (st.chunk == 0) {
    if (st.looseFree < space) return nullptr;
    compact = true;
  } else if (st.chunkSize < length) {
    if (st.chunkSize + st.looseFree < length) return nullptr;
    compact = true;
  }
  if (compact) {
    Compact(block);
    st = ReadState(block);
    // The loose bytes of a segment that reached into the directory are counted in full
    // units, so a compaction may free less than they promised.
    if (st.chunk == 0 || st.chunkSize < length) return nullptr;
  }

  const uint32_t start = st.chunk;
  rtl::PutU16(block + start, length);
  uint32_t newChunk = 0;
  uint32_t newSize = 0;
  // From a chunk of size 100, length 10 takes 12 and leaves 88. Length 100 needs a space of 104
  // and uses the chunk up.
  if (space < st.chunkSize) {
    newChunk = start + space;
    newSize = st.chunkSize - space;
  }
  const uint32_t u = UsableBytes;
  if (st.reusable != 0) {
    // With a recycled entry the directory does not grow, so the chunk keeps its whole rest. The
    // entry's upper bits name the next reusable number, the new list head.
    const uint32_t nr = st.reusable;
    const uint32_t entry = rtl::GetU16(block + u - krbhpDirectory - krbhpEntrySize * nr);
    if ((entry & 3) != 2 || (entry >> 2) > st.count) Corrupt(block, "bad reusable entry");
    rtl::PutU16(block + u - krbhpDirectory - krbhpEntrySize * nr, start);
    rtl::PutU16(block + u - krbhpFirstReusable, entry >> 2);
    if (newChunk) rtl::PutU16(block + newChunk, newSize);
    rtl::PutU16(block + st.pointer, newChunk);
    segmentNr = nr;
  } else {
    // The new entry takes the place of the chunk-pointer word, which moves down into the
    // chunk.
    rtl::PutU16(block + st.pointer, start);
    rtl::PutU16(block + u - krbhpEntryCount, st.count + 1);
    // The directory grew by 2, so a rest of 88 becomes 86. A rest below 5 is given up without
    // being counted as loose; Compact can win it back.
    if (newChunk && newSize >= 2 + 3) {
      rtl::PutU16(block + newChunk, newSize - krbhpEntrySize);
    } else {
      newChunk = 0;
    }
    rtl::PutU16(block + st.pointer - krbhpEntrySize, newChunk);
    segmentNr = st.count + 1;
  }
  rtl::PutU16(block + DataStart - krbhpLiveCount, st.live + 1);
  Notify(block);
  return block + start + krbhpSegmentData;
}

void TkrNonfragmentingBlockHeapEngine::SegmentDelete(uint8_t* block, uint32_t segmentNr) {
  const TState st = ReadState(block);
  const uint32_t offset = LiveSegment(block, st, segmentNr, true);
  if (st.live == 0) Corrupt(block, "bad live segment count");
  uint32_t space = SpaceOf(rtl::GetU16(block + offset));
  // Padding that overlaps the directory does not belong to the segment. Length 100 in a chunk of
  // size 100 has space 104, but the pointer word now sits 102 bytes in, so 100 become loose.
  if (offset + space > st.pointer) space -= 4;
  rtl::PutU16(block + UsableBytes - krbhpLooseFree, st.looseFree + space);
  // The offset stays in the entry, so SegmentResize still sees that something begins there. The
  // number is not handed out again before Compact has made the entry reusable.
  rtl::PutU16(block + UsableBytes - krbhpDirectory - krbhpEntrySize * segmentNr, offset | 1);
  rtl::PutU16(block + DataStart - krbhpLiveCount, st.live - 1);
  Notify(block);
}

uint8_t* TkrNonfragmentingBlockHeapEngine::SegmentGet(uint8_t* block, uint32_t segmentNr,
                                                      uint16_t& length) {
  const TState st = ReadState(block);
  const uint32_t offset = LiveSegment(block, st, segmentNr, false);
  length = rtl::GetU16(block + offset);
  return block + offset + krbhpSegmentData;
}

uint8_t* TkrNonfragmentingBlockHeapEngine::SegmentNext(uint8_t* block, uint32_t& segmentNr,
                                                       uint16_t& length) {
  const TState st = ReadState(block);
  // Starting from 0 gives the first live segment. At the end segmentNr and length keep their
  // values.
  for (uint32_t nr = segmentNr; nr < st.count;) {
    ++nr;
    if (const uint32_t offset = LiveOffsetOrZero(block, st, nr)) {
      segmentNr = nr;
      length = rtl::GetU16(block + offset);
      return block + offset + krbhpSegmentData;
    }
  }
  return nullptr;
}

uint8_t* TkrNonfragmentingBlockHeapEngine::SegmentPrior(uint8_t* block, uint32_t& segmentNr,
                                                        uint16_t& length) {
  const TState st = ReadState(block);
  // The cap lets any number above count start from the last segment; 0 and 1 end at once.
  for (uint32_t nr = std::min(segmentNr, st.count + 1); nr > 1;) {
    --nr;
    if (const uint32_t offset = LiveOffsetOrZero(block, st, nr)) {
      segmentNr = nr;
      length = rtl::GetU16(block + offset);
      return block + offset + krbhpSegmentData;
    }
  }
  return nullptr;
}

// Tries the ways that move least first: in place, into the chunk behind, over to the chunk, and
// compaction last. The number stays but the address may change, so callers must use the returned
// pointer. Null leaves the block unchanged.
uint8_t* TkrNonfragmentingBlockHeapEngine::SegmentResize(uint8_t* block, uint16_t newLength,
                                                         uint32_t segmentNr) {
  TState st = ReadState(block);
  const uint32_t offset = LiveSegment(block, st, segmentNr, false);
  const uint32_t length = rtl::GetU16(block + offset);
  const uint32_t oldSpace = SpaceOf(length);
  const uint32_t newSpace = SpaceOf(newLength);
  const uint32_t u = UsableBytes;

  if (newLength <= length) {
    // Whole units behind the new end become loose free bytes.
    const uint32_t end = std::min(offset + oldSpace, st.pointer);
    const uint32_t newEnd = offset + newSpace;
    // From length 20 to 6 the space falls from 24 to 8 and 16 bytes become loose. If the pointer
    // word cut the old end short, a partial unit is not counted.
    const uint32_t freed = end > newEnd ? (end - newEnd) & ~uint32_t{3} : 0;
    rtl::PutU16(block + u - krbhpLooseFree, st.looseFree + freed);
    rtl::PutU16(block + offset, newLength);
    Notify(block);
    return block + offset + krbhpSegmentData;
  }
  if (newLength > Capacity) return nullptr;

  // True only without a chunk and with no live or deleted segment starting further back. Deleted
  // ones matter because their space is still counted as loose.
  bool last = st.chunk == 0;
  for (uint32_t nr = 1; last && nr <= st.count; ++nr) {
    const uint32_t entry = rtl::GetU16(block + u - krbhpDirectory - krbhpEntrySize * nr);
    if ((entry & 2) == 0 && (entry & ~uint32_t{3}) > offset) last = false;
  }
  // In place; the data never reaches over the chunk-pointer word.
  if ((newSpace == oldSpace || last) && offset + krbhpSegmentData + newLength <= st.pointer) {
    // The last segment may grow over units an earlier shrink counted as loose: they are
    // no longer free.
    const uint32_t newEnd = std::min(offset + newSpace, st.pointer);
    const uint32_t grown = newEnd > offset + oldSpace ? (newEnd - offset - oldSpace + 3) & ~3u : 0;
    // The growth may cover bytes that SegmentAdd gave up uncounted, so it can exceed the loose
    // count; std::min stops at 0.
    rtl::PutU16(block + u - krbhpLooseFree, st.looseFree - std::min(grown, st.looseFree));
    rtl::PutU16(block + offset, newLength);
    Notify(block);
    return block + offset + krbhpSegmentData;
  }
  // Decided on the counted bytes before anything is written, so a refusal has no effect on the
  // block.
  if (st.chunkSize + st.looseFree + oldSpace < uint32_t{newLength} + krbhpSegmentData)
    return nullptr;

  if (st.chunk != 0 && st.chunk == offset + oldSpace && newLength <= oldSpace + st.chunkSize) {
    // Grows into the chunk behind it.
    const uint32_t combined = oldSpace + st.chunkSize;
    // Old space 24 and a chunk of size 40 make 64; length 50 takes 52 and leaves a chunk of size
    // 12. The loose count is not affected.
    uint32_t newChunk = 0;
    if (newSpace < combined) {
      newChunk = offset + newSpace;
      rtl::PutU16(block + newChunk, combined - newSpace);
    }
    rtl::PutU16(block + st.pointer, newChunk);
    rtl::PutU16(block + offset, newLength);
    Notify(block);
    return block + offset + krbhpSegmentData;
  }
  if (st.chunk != 0 && newLength <= st.chunkSize) {
    // Moves into the chunk; its old space becomes loose.
    const uint32_t start = st.chunk;
    std::memmove(block + start + krbhpSegmentData, block + offset + krbhpSegmentData, length);
    uint32_t newChunk = 0;
    if (newSpace < st.chunkSize) {
      newChunk = start + newSpace;
      rtl::PutU16(block + newChunk, st.chunkSize - newSpace);
    }
    rtl::PutU16(block + st.pointer, newChunk);
    rtl::PutU16(block + u - krbhpLooseFree, st.looseFree + oldSpace);
    rtl::PutU16(block + u - krbhpDirectory - krbhpEntrySize * segmentNr, start);
    rtl::PutU16(block + start, newLength);
    Notify(block);
    return block + start + krbhpSegmentData;
  }
  if (!Compact(block, segmentNr, newLength)) return nullptr;
  st = ReadState(block);
  const uint32_t moved = LiveOffsetOrZero(block, st, segmentNr);
  RTL_ASSERT(kUnit, moved != 0);
  Notify(block);
  return block + moved + krbhpSegmentData;
}

// Works on a copy and writes it back only when complete, which is what keeps the block intact on
// false. Trailing entries without a live segment are dropped, so the directory can shrink; other
// numbers keep their place.
bool TkrNonfragmentingBlockHeapEngine::Compact(uint8_t* block, uint32_t resizeNr,
                                               uint16_t newLength) {
  const TState st = ReadState(block);
  uint32_t count = st.count;
  while (count > 0 && LiveOffsetOrZero(block, st, count) == 0) --count;
  if (count == 0) {
    FormatBlock(block);
    Notify(block);
    return true;
  }
  const uint32_t u = UsableBytes;
  const uint32_t pointer = u - krbhpTrailerSize - krbhpEntrySize * count;
  // One buffer serves all compactions of this engine object, so they must not overlap in time.
  if (!scratch_) scratch_ = std::make_unique<uint8_t[]>(u);
  uint8_t* copy = scratch_.get();
  // The zeros are needed: a directory entry still 0 after the copy loop marks a number without a
  // live segment.
  std::memset(copy, 0, u);
  std::memcpy(copy, block, DataStart);

  uint32_t pos = DataStart;
  uint32_t live = 0;
  for (uint32_t nr = 1; nr <= count; ++nr) {
    const uint32_t offset = LiveOffsetOrZero(block, st, nr);
    if (offset == 0) continue;
    const uint32_t length = rtl::GetU16(block + offset);
    const uint32_t placed = nr == resizeNr ? newLength : length;
    if (pos + krbhpSegmentData + placed > pointer) return false;
    rtl::PutU16(copy + pos, placed);
    std::memcpy(copy + pos + krbhpSegmentData, block + offset + krbhpSegmentData,
                std::min(length, placed));
    rtl::PutU16(copy + u - krbhpDirectory - krbhpEntrySize * nr, pos);
    pos += SpaceOf(placed);
    ++live;
  }
  uint32_t reusable = 0;
  // Running downwards puts the lowest number at the head. With count 5 and 1, 3, 5 live, entry 4
  // gets 2 as the list's end, entry 2 gets 4 * 4 + 2 = 18, and the head is 2.
  for (uint32_t nr = count; nr >= 1; --nr) {
    if (rtl::GetU16(copy + u - krbhpDirectory - krbhpEntrySize * nr) != 0) continue;
    rtl::PutU16(copy + u - krbhpDirectory - krbhpEntrySize * nr, reusable * 4 + 2);
    reusable = nr;
  }
  uint32_t chunk = 0;
  // Padding can carry pos past pointer, where the unsigned difference would wrap, hence the first
  // test. A gap of 40 gives a chunk of size 36, a gap of 6 none.
  if (pos < pointer && pointer - pos > 6) {
    chunk = pos;
    rtl::PutU16(copy + chunk, pointer - pos - 4);
  }
  rtl::PutU16(copy + pointer, chunk);
  rtl::PutU16(copy + DataStart - krbhpLiveCount, live);
  rtl::PutU16(copy + u - krbhpLooseFree, 0);
  rtl::PutU16(copy + u - krbhpFirstReusable, reusable);
  rtl::PutU16(copy + u - krbhpEntryCount, count);
  std::memcpy(block, copy, u);
  Notify(block);
  return true;
}

void krseBlockHeapEngineNonfragmenting_Initialize() {
  krRegisterSubEngine(TkrNonfragmentingBlockHeapEngine::StaticClassInfo(), "je3aSpwneng");
}

void krseBlockHeapEngineNonfragmenting_Finalize() {
  krUnregisterSubEngine(TkrNonfragmentingBlockHeapEngine::StaticClassInfo());
}

}  // namespace kr
