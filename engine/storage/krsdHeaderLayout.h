// The layout of a table file's header blocks and of what every block of the file shares:
// the common block header, the block owner of "KR!2" files, freed blocks and free-block
// maps, the header sections and the child headers with their overflow blocks.
//
// Offsets are bytes from the start of the block (or of the structure named); every integer
// is little-endian (platform/rtl/ByteCoding.h). docs/formats/table-file-header.md describes
// the same layout.
#pragma once

#include <cstdint>
#include <string_view>

namespace kr {

// ---- Tags: the four ASCII bytes at offset 0 of a block --------------------------------

inline constexpr char krTagHeader1x[5] = "KR!1";  // a "KR!1" file header
inline constexpr char krTagHeader2x[5] = "KR!2";  // a "KR!2" file header or child header
inline constexpr char krTagDeadBlock[5] = "DEAD";
inline constexpr char krTagFreeBlockMap[5] = "FBMH";
inline constexpr char krTagChildHeaderOverflow[5] = "CHOF";

// No block: the end of a free chain or of the map chain.
inline constexpr uint32_t krNoBlock = 0xFFFFFFFFu;

// ---- The common block header (every block) --------------------------------------------

inline constexpr uint32_t krbhSignature = 0;          // 4 bytes, the block kind's tag
inline constexpr uint32_t krbhBlockNumber = 4;        // 32-bit, the block's own number
inline constexpr uint32_t krbhTransactionNumber = 8;  // 64-bit, the commit that last wrote it
inline constexpr uint32_t krbhSize = 16;

// ---- The block owner of "KR!2" files ---------------------------------------------------

// A signed 32-bit owner ID at usable bytes, right after the part of the block its owner
// uses: 0 for the header and freed blocks, 1 up to the table dictionary's highest item ID
// for the sub-engines' blocks, and the two IDs below.
inline constexpr uint32_t krBlockOwnerSize = 4;
inline constexpr int32_t krFreeBlockMapOwnerID = 2147483647;
inline constexpr int32_t krChildHeaderOverflowOwnerID = 2147483646;
inline constexpr int32_t krMaxSubEngineOwnerID = 2147483645;

// ---- The file header (block 0) ---------------------------------------------------------

inline constexpr uint32_t krfhBlockSizeCode = 16;  // byte; the block size is 4096 shl code
inline constexpr uint32_t krfhKeyAreaSize = 17;    // byte; "KR!1": 0
inline constexpr uint32_t krfhUsableBytes = 20;    // block size less both trailers
inline constexpr uint32_t krfhFreeHead = 24;   // "KR!2": first map block; "KR!1": first free block
inline constexpr uint32_t krfhFreeCount = 28;  // "KR!2": numbers in the cache; "KR!1": free blocks
inline constexpr uint32_t krfhBlocksInUse = 32;       // the number the next appended block gets
inline constexpr uint32_t krfhEngineVersion = 36;     // signed 32-bit, times 10000
inline constexpr uint32_t krfhEncryptionEngine = 40;  // short string of 32 bytes
inline constexpr uint32_t krfhStreamEngine = 72;      // short string of 32 bytes
inline constexpr uint32_t krfhEngineNameSize = 32;    // length byte and up to 31 characters
inline constexpr uint32_t krfhEngineNameMax = krfhEngineNameSize - 1;
inline constexpr uint32_t krfhFreeCache = 104;  // "KR!2": up to 20 32-bit block numbers
inline constexpr uint32_t krfhFreeCacheMax = 20;
inline constexpr uint32_t krfhFreeCacheEntrySize = 4;

// "KR!2" and its child headers: the 16-bit top of the section data, which grows down from
// it, and the section directory.
inline constexpr uint32_t krfhSectionLimit = 256;
inline constexpr uint32_t krfhSectionDirectory = 258;

// A section directory entry: a length byte (0 ends the directory), the name and the
// section's 16-bit offset in the block.
inline constexpr uint32_t krdeName = 1;
inline constexpr uint32_t krdeOffsetSize = 2;

// "KR!1": the fixed sections, each up to the next one (the last up to usable bytes).
inline constexpr uint16_t krfh1xEncryptionSection = 256;
inline constexpr uint16_t krfh1xStreamSection = 512;
inline constexpr uint16_t krfh1xAutoIncSection = 768;
inline constexpr uint16_t krfh1xRecordSection = 1024;
inline constexpr uint16_t krfh1xBlobSection = 1280;
inline constexpr uint16_t krfh1xIndicesSection = 1536;

// ---- Freed blocks ----------------------------------------------------------------------

// A freed block carries "DEAD"; in a "KR!1" file also the next free block.
inline constexpr uint32_t krdbNextFree = 16;

// ---- Free-block-map blocks ("KR!2") ----------------------------------------------------

inline constexpr uint32_t krfmNext = 16;      // the next map block, krNoBlock for the last
inline constexpr uint32_t krfmCapacity = 20;  // (usable bytes - 28) div 4
inline constexpr uint32_t krfmCount = 24;
inline constexpr uint32_t krfmEntries = 28;  // 32-bit free block numbers
inline constexpr uint32_t krfmEntrySize = 4;

// ---- Child headers ("KR!2") ------------------------------------------------------------

// A pair (owner, child header block) of the "SubHeaders" section and of the overflow
// blocks; pairs are sorted by owner.
inline constexpr uint32_t krpaOwner = 0;  // signed 32-bit
inline constexpr uint32_t krpaBlock = 4;
inline constexpr uint32_t krpaSize = 8;

// The "SubHeaders" section of the main header: pairs, the first overflow block and the
// number of pairs.
inline constexpr std::string_view krSubHeadersSection = "SubHeaders";
inline constexpr uint32_t krshPairs = 0;
inline constexpr uint32_t krshMaxPairs = 31;
inline constexpr uint32_t krshOverflow = 248;  // 0 = none
inline constexpr uint32_t krshCount = 252;     // byte
inline constexpr uint32_t krshSize = 253;

// A child-header overflow block.
inline constexpr uint32_t krcoNext = 16;      // 0 = last
inline constexpr uint32_t krcoCapacity = 20;  // 16-bit: (usable bytes - 24) div 8
inline constexpr uint32_t krcoCount = 22;     // 16-bit
inline constexpr uint32_t krcoPairs = 24;

}  // namespace kr
