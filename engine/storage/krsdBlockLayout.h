// The layout of the storage engines' header sections and blocks in a table file. Every
// block starts with the common block header of krsdHeaderLayout.h (its tag, its own number,
// the transaction number) and ends at usable bytes, before the trailers of the file
// format and of the encryption.
//
// Offsets are bytes from the start of the block (or of the section or structure named);
// every integer is little-endian (platform/rtl/ByteCoding.h). The pages of docs/formats/
// describe the same layout, one per block kind (named at each part below).
#pragma once

#include <cstdint>

#include "engine/storage/krsdHeaderLayout.h"

namespace kr {

// ---- Static records ---------------------------------------------------------------------

// docs/formats/static-records.md

// The header section.
inline constexpr uint32_t krrhRecordCount = 0;
inline constexpr uint32_t krrhFirstBlock = 4;  // 0 = none
inline constexpr uint32_t krrhLastBlock = 8;
inline constexpr uint32_t krrhFreeSlots = 12;
inline constexpr uint32_t krrhFirstFreeBlock = 16;  // the chain of blocks with a free slot
inline constexpr uint16_t krrhSize = 20;

// A data block ("KRDH"): the chain of all data blocks both ways, the chain of blocks with
// a free slot, the first free slot (1-based, 0 = none), the slots in use and a bit per slot.
// The slots fill the end of the block; a free slot starts with the number of the next free
// one (32-bit).
inline constexpr char krTagRecordData[5] = "KRDH";
inline constexpr uint32_t krdhNext = 16;
inline constexpr uint32_t krdhPrior = 20;
inline constexpr uint32_t krdhNextFree = 24;
inline constexpr uint32_t krdhFirstFreeSlot = 28;  // 16-bit
inline constexpr uint32_t krdhUsedCount = 30;      // 16-bit
inline constexpr uint32_t krdhBitmap = 32;

// ---- Variable records -------------------------------------------------------------------

// docs/formats/variable-records.md

// The header section; the heap's hint is its first map block.
inline constexpr uint32_t krvhRecordCount = 0;
inline constexpr uint32_t krvhFirstBlock = 4;  // 0 = none
inline constexpr uint32_t krvhLastBlock = 8;
inline constexpr uint32_t krvhHeapHint = 12;
inline constexpr uint16_t krvhSize = 24;

// The owner's prefix of a heap data block ("KRHD"): the chain of all data blocks both ways.
inline constexpr uint32_t krvdNext = 16;   // 0 = last
inline constexpr uint32_t krvdPrior = 20;  // 0 = first
inline constexpr uint16_t krvdPrefixSize = 24;

// A record item: a flags byte, then the data part (at least krviMinData bytes).
inline constexpr uint32_t krviFlags = 0;
inline constexpr uint32_t krviData = 1;
inline constexpr uint32_t krviMinData = 9;
inline constexpr uint32_t krviForwardSize = 9;  // flags and the body's 64-bit item reference
inline constexpr uint8_t krviMovedBody = 0x01;
inline constexpr uint8_t krviAsIs = 0x02;
inline constexpr uint8_t krviForward = 0x04;
inline constexpr uint8_t krviPadded = 0x08;  // the data part's last byte is the pad count

// ---- Streams ----------------------------------------------------------------------------

// docs/formats/streams.md

// The header section: the first blocks of the dictionary's chain and of the stream map's
// chain, 0 = none.
inline constexpr uint32_t krssDictBlock = 0;
inline constexpr uint32_t krssMapBlock = 4;
inline constexpr uint16_t krssSize = 8;

// A stream block ("KRSH"). Every block of a chain carries the chain's tag and first block;
// the first block also the stream's length.
inline constexpr char krTagStreamBlock[5] = "KRSH";
inline constexpr uint32_t krsbNext = 16;  // krsbNoNext for the last block
inline constexpr uint32_t krsbTag = 20;
inline constexpr uint32_t krsbLength = 24;
inline constexpr uint32_t krsbFirstBlock = 28;
inline constexpr uint32_t krsbData = 32;
inline constexpr uint32_t krsbNoNext = 0xFFFFFFFFu;

// The chain tags (stored as the four bytes).
inline constexpr char krTagStreamDict[5] = "DICT";
inline constexpr char krTagStreamUser[5] = "USER";
inline constexpr char krTagStreamMap[5] = "SMAP";

// The stream map (the content of the "SMAP" chain): the number of entries, then per entry
// a length byte, the stream's name and the first block of its chain.
inline constexpr uint32_t krsmCount = 0;
inline constexpr uint32_t krsmEntries = 4;
inline constexpr uint32_t krsmBlockSize = 4;

// ---- Heaps ------------------------------------------------------------------------------

// docs/formats/heap.md

// A heap data block ("KRHD") is a block heap block whose prefix is the common block header.
inline constexpr char krTagHeapData[5] = "KRHD";

// A heap map block ("KRHM"), chained from the heap's hint.
inline constexpr char krTagHeapMap[5] = "KRHM";
inline constexpr uint32_t krhmNext = 16;   // 0 = last
inline constexpr uint32_t krhmCount = 20;  // 16-bit
inline constexpr uint32_t krhmEntries = 22;
// An entry: the data block's number (32-bit) and its free bytes (16-bit).
inline constexpr uint32_t krhmEntryBlock = 0;
inline constexpr uint32_t krhmEntryFree = 4;
inline constexpr uint32_t krhmEntrySize = 6;

// ---- Block heaps ------------------------------------------------------------------------

// docs/formats/block-heap.md

// The non-fragmenting block heap: the owner's prefix of R bytes, the live segment count
// (16-bit) at H - 4 where H = (R + 7) and $FFFC, segments and the free chunk from H on,
// and a trailer counted back from the usable bytes U. All its integers are 16-bit.
inline constexpr uint32_t krbhpLiveCount = 4;      // H - 4
inline constexpr uint32_t krbhpEntryCount = 2;     // U - 2: N, the directory entries
inline constexpr uint32_t krbhpFirstReusable = 4;  // U - 4: 0 = none
inline constexpr uint32_t krbhpLooseFree = 6;      // U - 6
inline constexpr uint32_t krbhpDirectory = 6;      // U - 6 - 2i: entry i (1..N)
inline constexpr uint32_t krbhpEntrySize = 2;
inline constexpr uint32_t krbhpTrailerSize = 8;  // U - 8 - 2N: the chunk-pointer word
// A segment (and the free chunk) starts with its 16-bit length.
inline constexpr uint32_t krbhpSegmentData = 2;

// ---- BLOBs ------------------------------------------------------------------------------

// docs/formats/blob-blocks.md

// A BLOB block ("KRBH"): kind and length only in the first block of the chain.
inline constexpr char krTagBlobBlock[5] = "KRBH";
inline constexpr uint32_t krbbKind = 16;    // byte: 0 ordinary, 1 file, 2 link
inline constexpr uint32_t krbbNext = 17;    // krbbNoNext for the last block
inline constexpr uint32_t krbbLength = 21;  // the BLOB's length
inline constexpr uint32_t krbbCount = 25;   // 16-bit: the data bytes in this block
inline constexpr uint32_t krbbData = 27;
inline constexpr uint32_t krbbNoNext = 0xFFFFFFFFu;

// The data of a file BLOB: the name's 16-bit length and the name; its length field holds
// the name length + 1.
inline constexpr uint32_t krbfNameLength = 0;
inline constexpr uint32_t krbfName = 2;
// The data of a link BLOB: the table name's 32-bit length, the name and the 64-bit target
// BLOB number; its length field holds the name length + 12.
inline constexpr uint32_t krblNameLength = 0;
inline constexpr uint32_t krblName = 4;
inline constexpr uint32_t krblTargetSize = 8;
inline constexpr uint32_t krblFixedSize = krblName + krblTargetSize;

// ---- Index blocks -----------------------------------------------------------------------

// docs/formats/index-blocks.md

// An index block ("KRIH") of the static-key B*-tree, and the indices block (kind 0).
inline constexpr char krTagIndexBlock[5] = "KRIH";
inline constexpr uint32_t kribChangeCount = 16;  // 64-bit, grows with every write
// A new block seeds the change count's upper half: the transaction number's low 16 bits
// and a random 16-bit number.
inline constexpr uint32_t kribChangeSeedTransaction = 20;
inline constexpr uint32_t kribChangeSeedRandom = 22;
inline constexpr uint32_t kribPriorLeaf = 24;    // signed 32-bit, -1 = none
inline constexpr uint32_t kribNextLeaf = 28;     // signed 32-bit, -1 = none
inline constexpr uint32_t kribFirstSlot = 32;    // 16-bit: the leaf's first used slot
inline constexpr uint32_t kribCount = 34;        // 16-bit: keys in the node or leaf
inline constexpr uint32_t kribKind = 36;         // byte
inline constexpr uint32_t kribIndexNumber = 37;  // byte: the low byte of the index number
inline constexpr uint32_t kribContents = 40;

inline constexpr uint8_t krIndexBlockIndices = 0;
inline constexpr uint8_t krIndexBlockNode = 1;
inline constexpr uint8_t krIndexBlockLeaf = 2;

// A node: child 0 (32-bit) at kribContents, then per key the key and the next child.
inline constexpr uint32_t krinChildSize = 4;
inline constexpr uint32_t krinKeys = kribContents + krinChildSize;
// A leaf entry: the key and, unless the key is the reference itself, the 64-bit reference.
inline constexpr uint32_t krilRefSize = 8;

// The indices block: four arrays by index number 0..255.
inline constexpr int32_t krMaxIndicesPerBlock = 256;
inline constexpr uint32_t krixKeyLengths = 40;     // 16-bit
inline constexpr uint32_t krixKeyCounts = 552;     // 32-bit
inline constexpr uint32_t krixRoots = 1576;        // signed 32-bit, -1 = an empty index
inline constexpr uint32_t krixBlockCounts = 2600;  // 32-bit: the tree's blocks
inline constexpr uint32_t krixEnd = 3624;
inline constexpr uint32_t krixKeyLengthSize = 2;
inline constexpr uint32_t krixEntrySize = 4;  // of the other three arrays

// The indices engine's header section: the indices block's number (signed 32-bit).
inline constexpr uint32_t krisIndicesBlock = 0;
inline constexpr uint16_t krisSize = 4;

// ---- Auto-increment ---------------------------------------------------------------------

// docs/formats/auto-increment.md

// The header section: the last value handed out (32-bit unsigned).
inline constexpr uint32_t kraiLastValue = 0;
inline constexpr uint16_t kraiSize = 4;

}  // namespace kr
