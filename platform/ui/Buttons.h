// Buttons with a picture.
#pragma once

#include <string>

#include "platform/ui/StdCtrls.h"

namespace vcl {

enum TButtonLayout : uint8_t { blGlyphLeft, blGlyphRight, blGlyphTop, blGlyphBottom };

class TBitBtn : public TButton {
  RTL_CLASS(TBitBtn, TButton)
 public:
  explicit TBitBtn(rtl::TComponent* owner);

  // Loads the button's picture from a file; false, and no picture, when it cannot be read.
  bool LoadGlyph(const std::string& fileName);
  bool HasGlyph() const { return hasGlyph_; }
  TButtonLayout Layout() const { return layout_; }
  void SetLayout(TButtonLayout value);

 private:
  bool hasGlyph_ = false;
  TButtonLayout layout_ = blGlyphLeft;
};

}  // namespace vcl
