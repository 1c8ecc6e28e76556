// The layout of a database folder's transaction counter file: one number above every
// transaction number committed into the folder's tables.
//
// Offsets are bytes from the start of the file; every integer is little-endian
// (platform/rtl/ByteCoding.h). docs/formats/transaction-counter.md describes the same
// layout.
#pragma once

#include <cstdint>

namespace kr {

// The file's name in its folder.
inline constexpr char krTransCounterFileName[] = "krTrans.cfg";
inline constexpr uint32_t krtcNumber = 0;  // 64-bit: the next transaction number
// The whole file; a file of any other size is not trusted.
inline constexpr uint32_t krtcSize = 8;

}  // namespace kr
