// The layout of a journal file: a header, then records, each followed by one block image
// exactly as the table file holds it (enciphered when the table is).
//
// Offsets are bytes from the start of the header or of the record; every integer is
// little-endian (platform/rtl/ByteCoding.h). docs/formats/journal.md describes the same
// layout.
#pragma once

#include <cstdint>

namespace kr {

// The header at offset 0.
inline constexpr char krTagJournalHeader[5] = "KRJH";
inline constexpr uint32_t krjhSignature = 0;
inline constexpr uint32_t krjhComplete =
    4;  // byte: krjhCompleteFlag once every record is on the disk
inline constexpr uint32_t krjhReserved = 5;  // 3 bytes of 0
inline constexpr uint32_t krjhKind = 8;      // 32-bit: 0 before and after, 1 after, 2 before images
inline constexpr uint32_t krjhSize = 12;
inline constexpr uint8_t krjhCompleteFlag = 255;

// The group record, right after the header of each journal of a commit over several
// folders (one journal in each): the folders of the group's journals, all named alike.
// The first journal decides: it is completed last and deleted first.
inline constexpr char krTagJournalGroup[5] = "KRJG";
inline constexpr uint32_t krjgSignature = 0;
inline constexpr uint32_t krjgCount = 4;       // 32-bit: journals in the group, 2 or more
inline constexpr uint32_t krjgPlace = 8;       // 32-bit: this journal's place, 0 the first
inline constexpr uint32_t krjgNamesSize = 12;  // 32-bit: the bytes of the folder names
inline constexpr uint32_t krjgNames = 16;      // per journal: a 16-bit length and the folder's path
inline constexpr uint32_t krjgMaxCount = 1024;
inline constexpr uint32_t krjgMaxFolder = 4096;  // bytes of one folder's path, at most

// A record, followed by the block image of 4096 shl its size code bytes.
inline constexpr char krTagJournalRecord[5] = "KRJR";
inline constexpr uint32_t krjbSignature = 0;
inline constexpr uint32_t krjbBlockNumber = 4;  // 32-bit
inline constexpr uint32_t krjbSizeCode = 8;     // byte
inline constexpr uint32_t krjbImageFlag = 9;    // byte: krjbBeforeImage or krjbAfterImage
inline constexpr uint32_t krjbReserved = 10;    // 2 bytes of 0
inline constexpr uint32_t krjbFileName = 12;    // short string of 256 bytes: the table file
inline constexpr uint32_t krjbFileNameSize = 256;
inline constexpr uint32_t krjbSize = 268;
inline constexpr uint8_t krjbBeforeImage = 255;
inline constexpr uint8_t krjbAfterImage = 0;

}  // namespace kr
