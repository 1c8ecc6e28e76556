// The gauge: a bar that shows progress between two values.
#pragma once

#include <cstdint>

#include "platform/ui/Controls.h"

namespace vcl {

class TGauge : public TControl {
  RTL_CLASS(TGauge, TControl)
 public:
  explicit TGauge(rtl::TComponent* owner);

  int MinValue() const { return minValue_; }
  int MaxValue() const { return maxValue_; }
  int Progress() const { return progress_; }
  // EInvalidOperation "Value must be between %d and %d" when the bounds would cross; a
  // progress outside them is moved onto the nearer bound.
  void SetMinValue(int value);
  void SetMaxValue(int value);
  void SetProgress(int value);
  void AddProgress(int value) { SetProgress(progress_ + value); }
  // Progress as a whole percentage of the range (0 for an empty range).
  int PercentDone() const;
  TColor ForeColor() const { return foreColor_; }
  void SetForeColor(TColor value);
  TColor BackColor() const { return backColor_; }
  void SetBackColor(TColor value);
  bool ShowText() const { return showText_; }
  void SetShowText(bool value);

  // The progress the window shows, read from the window.
  int WindowProgress() const;
  // The colour the window draws the percentage in over the filled part (or the rest), as
  // $00BBGGRR.
  uint32_t WindowTextColor(bool overFilledPart) const;

 private:
  void ApplyValues();
  void ApplyColors();
  int minValue_ = 0;
  int maxValue_ = 100;
  int progress_ = 0;
  TColor foreColor_ = clBlack;
  TColor backColor_ = clWhite;
  bool showText_ = true;
};

}  // namespace vcl
