// The layout of the segmented BLOB engine: its header section and the items it keeps in
// its heap (docs/formats/segmented-blobs.md). Every item starts with its kind byte; every
// integer is little-endian (platform/rtl/ByteCoding.h). The heap's data blocks carry only
// the common block header before the block heap's segments.
#pragma once

#include <cstdint>

#include "engine/storage/krsdHeaderLayout.h"

namespace kr {

// The header section: the heap's first map block (0 = none).
inline constexpr uint32_t krsgHeapHint = 0;
inline constexpr uint16_t krsgSectionSize = 4;

// The owner's prefix of a heap data block: the common block header.
inline constexpr uint16_t krsgBlockHeaderBytes = krbhSize;

// Byte 0 of every item.
inline constexpr uint32_t krsgKind = 0;
inline constexpr uint8_t krsgKindEmpty = 0;
inline constexpr uint8_t krsgKindFile = 1;
inline constexpr uint8_t krsgKindLink = 2;
inline constexpr uint8_t krsgKindShort = 3;
inline constexpr uint8_t krsgKindData = 4;
inline constexpr uint8_t krsgKindList = 5;

// Empty (kind 0) and short (kind 3) BLOBs are 13-byte items; a short BLOB holds up to 11
// bytes from offset 1 and their count at offset 12.
inline constexpr uint32_t krsgFixedItemSize = 13;
inline constexpr uint32_t krsgShortData = 1;
inline constexpr uint32_t krsgShortMax = 11;
inline constexpr uint32_t krsgShortCount = 12;

// A data segment (kind 4): its bytes from offset 1 to the item's end.
inline constexpr uint32_t krsgSegmentData = 1;

// A file BLOB (kind 1): the file name from offset 1, padded with zero bytes to at least
// 12 bytes; the name ends at the first zero byte.
inline constexpr uint32_t krsgFileName = 1;
inline constexpr uint32_t krsgFileNameMin = 12;

// A link BLOB (kind 2): the target BLOB number (64-bit), then the table name up to the
// item's end.
inline constexpr uint32_t krsgLinkTarget = 1;
inline constexpr uint32_t krsgLinkTable = 9;

// A list (kind 5): links from offset 1, 12 bytes each: the child's item reference (64-bit:
// the segment number, then the block number) and the end offset (32-bit) of the child's
// bytes within the BLOB. Bytes after the last whole link are not part of the list.
inline constexpr uint32_t krsgLinks = 1;
inline constexpr uint32_t krsgLinkSize = 12;
inline constexpr uint32_t krsgLinkRef = 0;
inline constexpr uint32_t krsgLinkEnd = 8;

}  // namespace kr
