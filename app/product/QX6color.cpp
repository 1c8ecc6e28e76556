/*
 * Keeps the colour table that QX6Colors and SplashColor read. It holds zeros until
 * QX6color_Initialize copies the initial values in, and finalizing leaves it as it is.
 */
#include "app/product/QX6color.h"

namespace qx {

namespace {

constexpr std::array<TColor, kQX6ColorCount> kInitial = {
    clInfoBk, 0xC0DCC0, 0xFF0000, 0xFFF0FF, 0xF0FBFF, 0x88FFFF, 0x9794FE, 0xF0FBFF,
    0xCCFFFF, 0xF2F9F9, 0xFFFFEE, 0xFFF0FF, clInfoBk, 0xA4FFD1, 0xFFDDFF, 0xF8E6D6,
    0xFFFF,   0xF8D6E6, 0xBBFFEE, 0xFFFFEE, 0xFFFFEE, 0xBBFFEE, 0xFCF4ED, 0xCCFFEE,
    0x80,     0xCEFFFD, 0xFFF0FF, 0xFF0000, 0xFFFF,   0x5B5BFF};

std::array<TColor, kQX6ColorCount> colors{};

}  // namespace

const std::array<TColor, kQX6ColorCount>& QX6Colors() {
  return colors;
}

TColor SplashColor() {
  return colors[0];
}

void QX6color_Initialize() {
  colors = kInitial;
}

void QX6color_Finalize() {}

}  // namespace qx
