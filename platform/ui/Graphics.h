// Colours, fonts and small sets of the window layer.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>

#include "platform/rtl/Classes.h"

namespace vcl {

using rtl::TEnumSet;

// A colour: blue, green and red bytes from the most significant down ($00BBGGRR), or a
// system colour when the top byte is $FF (its low byte is the Windows colour index).
using TColor = int32_t;

inline constexpr TColor clBlack = 0x000000;
inline constexpr TColor clMaroon = 0x000080;
inline constexpr TColor clGreen = 0x008000;
inline constexpr TColor clOlive = 0x008080;
inline constexpr TColor clNavy = 0x800000;
inline constexpr TColor clPurple = 0x800080;
inline constexpr TColor clTeal = 0x808000;
inline constexpr TColor clGray = 0x808080;
inline constexpr TColor clSilver = 0xC0C0C0;
inline constexpr TColor clRed = 0x0000FF;
inline constexpr TColor clLime = 0x00FF00;
inline constexpr TColor clYellow = 0x00FFFF;
inline constexpr TColor clBlue = 0xFF0000;
inline constexpr TColor clFuchsia = 0xFF00FF;
inline constexpr TColor clAqua = 0xFFFF00;
inline constexpr TColor clWhite = 0xFFFFFF;

inline constexpr TColor SystemColor(uint8_t index) {
  return static_cast<TColor>(0xFF000000u | index);
}
inline constexpr TColor clWindow = SystemColor(5);
inline constexpr TColor clWindowText = SystemColor(8);
inline constexpr TColor clBtnFace = SystemColor(15);
inline constexpr TColor clBtnText = SystemColor(18);
inline constexpr TColor clGrayText = SystemColor(17);
inline constexpr TColor clHighlight = SystemColor(13);
inline constexpr TColor clHighlightText = SystemColor(14);
inline constexpr TColor clInfoText = SystemColor(23);
inline constexpr TColor clInfoBk = SystemColor(24);  // the tooltip colour
inline constexpr TColor clNone = 0x1FFFFFFF;
inline constexpr TColor clDefault = 0x20000000;

// The $00BBGGRR value of a colour. System colours take the values of the classic Windows
// scheme (the tooltip colour is $E1FFFF); clNone and clDefault read as white and black.
uint32_t ColorToRGB(TColor color);

enum TFontStyle : uint8_t { fsBold, fsItalic, fsUnderline, fsStrikeOut };
using TFontStyles = TEnumSet<TFontStyle>;

// A font as a value: controls take a copy (SetFont) and hand out a copy (Font).
struct TFont {
  std::string Name = "Tahoma";
  int Size = 8;  // points
  TColor Color = clWindowText;
  TFontStyles Style;

  friend bool operator==(const TFont& a, const TFont& b) {
    return a.Name == b.Name && a.Size == b.Size && a.Color == b.Color && a.Style == b.Style;
  }
};

}  // namespace vcl
