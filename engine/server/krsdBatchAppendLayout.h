// The layout of a batch-append stream: the records a client hands a table cursor to insert
// in one call, each with the contents of its BLOB fields.
//
// Offsets are bytes from the start of the stream (or of the part named); every integer is
// little-endian (platform/rtl/ByteCoding.h). docs/formats/batch-append.md describes the
// same layout.
#pragma once

#include <cstdint>

namespace kr {

// The header at offset 0.
inline constexpr uint32_t krbaUnused = 0;  // 32-bit, not read (writers put 0)
inline constexpr uint32_t krbaCount = 4;   // 32-bit signed: the number of entries
inline constexpr uint32_t krbaHeaderSize = 8;

// An entry, from its length word; the next entry begins Length bytes after the image.
inline constexpr uint32_t krbeLength = 0;  // 32-bit: the bytes of the entry after this word
inline constexpr uint32_t krbeImage = 4;   // the record image (record length bytes)
inline constexpr uint32_t krbeLengthSize = 4;

// In the image, a BLOB field that is not null holds, as its 8-byte value, the offset from
// the start of the stream of its BLOB block; only the low 32 bits count.
inline constexpr uint32_t krbeBlobOffsetMask = 0xFFFFFFFFu;

// A BLOB block, inside its entry after the image.
inline constexpr uint32_t krbbLength = 0;  // 32-bit: the BLOB's length (0: the field is null)
inline constexpr uint32_t krbbData = 4;    // the BLOB's bytes

}  // namespace kr
