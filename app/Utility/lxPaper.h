// The paper formats of the printing interface, with their sizes.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace qx {

struct TlxPaperSize {
  int16_t Code;  // the printing interface's paper code
  const char* Name;
  double WidthMM;
  double HeightMM;
};

// The 39 formats, in the order of the table.
std::span<const TlxPaperSize> PaperSizes();
// Null for a code not in the table.
const TlxPaperSize* FindPaperSize(int16_t code);

}  // namespace qx
