/*
 * Keeps a fixed table of paper formats in millimetres and answers it whole or by code. Both
 * functions hand out views of the same constant array, so callers own nothing and the results stay
 * valid for the whole run.
 */
#include "app/Utility/lxPaper.h"

#include <iterator>

namespace qx {

namespace {

// Millimetres in an inch: Letter, 8.5 by 11 inches, becomes 215.9 by 279.4.
constexpr double kInch = 25.4;

// The rows are not sorted by code. A size does not identify a format either: A4 and A4 Small share
// one. Width may exceed height, as in Ledger, which is Tabloid turned on its side.
constexpr TlxPaperSize kPapers[] = {
    {9, "A4", 210, 297},
    {10, "A4 Small", 210, 297},
    {66, "A2", 420, 594},
    {8, "A3", 297, 420},
    {11, "A5", 148, 210},
    {12, "B4 (JIS)", 250, 354},
    {13, "B5 (JIS)", 182, 257},
    {1, "Letter", 8.5 * kInch, 11 * kInch},
    {2, "Letter Small", 8.5 * kInch, 11 * kInch},
    {3, "Tabloid", 11 * kInch, 17 * kInch},
    {4, "Ledger", 17 * kInch, 11 * kInch},
    {5, "Legal", 8.5 * kInch, 14 * kInch},
    {6, "Statement", 5.5 * kInch, 8.5 * kInch},
    {7, "Executive", 7.25 * kInch, 10.5 * kInch},
    {14, "Folio", 8.5 * kInch, 13 * kInch},
    {15, "Quarto", 215, 275},
    {16, "10x14 in", 10 * kInch, 14 * kInch},
    {17, "11x17 in", 11 * kInch, 17 * kInch},
    {18, "Note", 8.5 * kInch, 11 * kInch},
    {19, "Envelope #9", 3.875 * kInch, 8.875 * kInch},
    {20, "Envelope #10", 4.125 * kInch, 9.5 * kInch},
    {21, "Envelope #11", 4.5 * kInch, 10.375 * kInch},
    {22, "Envelope #12", 4.75 * kInch, 11 * kInch},
    {23, "Envelope #14", 5 * kInch, 11.5 * kInch},
    {27, "Envelope DL", 110, 220},
    {29, "Envelope C3", 324, 458},
    {30, "Envelope C4", 229, 324},
    {28, "Envelope C5", 162, 229},
    {31, "Envelope C6", 114, 162},
    {32, "Envelope C65", 114, 229},
    {33, "Envelope B4", 250, 353},
    {34, "Envelope B5", 176, 250},
    {35, "Envelope B6", 176, 125},
    {36, "Envelope Italy", 110, 230},
    {37, "Envelope Monarch", 3.875 * kInch, 7.5 * kInch},
    {38, "Envelope US", 3.625 * kInch, 6.5 * kInch},
    {42, "B4 (ISO)", 250, 353},
    {44, "9 x 11 in", 9 * kInch, 11 * kInch},
    {45, "10 x 11 in", 10 * kInch, 11 * kInch},
};
// Stops the build when a row is added or lost without this count being changed; the header states
// the same number.
static_assert(std::size(kPapers) == 39);

}  // namespace

std::span<const TlxPaperSize> PaperSizes() {
  return kPapers;
}

// Searches from the first row, since the order of the codes allows no binary search. Codes between
// the listed ones, such as 24, give null.
const TlxPaperSize* FindPaperSize(int16_t code) {
  for (const TlxPaperSize& p : kPapers)
    if (p.Code == code) return &p;
  return nullptr;
}

}  // namespace qx
