/*
 * Shows a progress gauge in a QProgressBar held by the control's peer. The range, progress and
 * colours live in the control; its setters store them and then copy them to the bar through
 * ApplyValues or ApplyColors, which do nothing while there is no widget. The setters keep
 * progress_ between minValue_ and maxValue_. WindowProgress and WindowTextColor go the other way
 * and read back what the bar holds.
 */
#include "platform/ui/Gauges.h"

#include <QPalette>
#include <QProgressBar>
#include <climits>

#include "platform/rtl/SysUtils.h"
#include "platform/ui/qt/QtBridge.h"

namespace vcl {

namespace {

class TGaugePeer : public TWidgetPeer {
 public:
  explicit TGaugePeer(TGauge* g) : TWidgetPeer(g, new QxWidget<QProgressBar>(g)) {
    Bar()->setTextVisible(true);
  }
  QProgressBar* Bar() const { return static_cast<QProgressBar*>(widget.data()); }
  // Ignores the caption, as the bar's text is the one QProgressBar makes from its own value.
  void SetText(const QString&) override {}
  QString Text() const override { return widget ? Bar()->text() : QString(); }
};

}  // namespace

TGauge::TGauge(rtl::TComponent* owner) : TControl(owner) {
  SetBounds(0, 0, 100, 100);
  // The peer must come before the two Apply calls, which would otherwise find no widget and leave
  // the bar with Qt's defaults.
  SetPeer(new TGaugePeer(this));
  ApplyValues();
  ApplyColors();
}

void TGauge::SetMinValue(int value) {
  if (value == minValue_) return;
  if (value > maxValue_)
    throw EInvalidOperation(
        rtl::Format("Value must be between %d and %d", {-INT_MAX, maxValue_ - 1}));
  minValue_ = value;
  // Pulls the progress up with the lower limit, so that the bar is not handed a value outside its
  // range.
  if (progress_ < value) progress_ = value;
  ApplyValues();
}

void TGauge::SetMaxValue(int value) {
  if (value == maxValue_) return;
  if (value < minValue_)
    throw EInvalidOperation(
        rtl::Format("Value must be between %d and %d", {minValue_ + 1, INT_MAX}));
  maxValue_ = value;
  if (progress_ > value) progress_ = value;
  ApplyValues();
}

void TGauge::SetProgress(int value) {
  if (value < minValue_) value = minValue_;
  if (value > maxValue_) value = maxValue_;
  // Compared after clamping: with a maximum of 100 and the progress already there, a request for
  // 120 leaves the widget alone.
  if (value == progress_) return;
  progress_ = value;
  ApplyValues();
}

int TGauge::PercentDone() const {
  // Worked out in 64 bits, since the distance between two int limits, and the product with 100,
  // can exceed an int. The division truncates: progress 1 in a range of 0 to 3 gives 33. An empty
  // range answers 0.
  const int64_t range = int64_t{maxValue_} - minValue_;
  if (range <= 0) return 0;
  return static_cast<int>((int64_t{progress_} - minValue_) * 100 / range);
}

void TGauge::SetForeColor(TColor value) {
  foreColor_ = value;
  ApplyColors();
}

void TGauge::SetBackColor(TColor value) {
  backColor_ = value;
  ApplyColors();
}

void TGauge::SetShowText(bool value) {
  showText_ = value;
  if (Peer() && Peer()->widget)
    static_cast<QProgressBar*>(Peer()->widget.data())->setTextVisible(value);
}

int TGauge::WindowProgress() const {
  if (!Peer() || !Peer()->widget) return 0;
  auto* bar = static_cast<QProgressBar*>(Peer()->widget.data());
  // An empty range is shown as 0 of 1.
  return bar->maximum() == 1 && maxValue_ == minValue_ ? progress_ : bar->value();
}

uint32_t TGauge::WindowTextColor(bool overFilledPart) const {
  if (!Peer() || !Peer()->widget) return 0;
  const QColor c =
      Peer()->widget->palette().color(overFilledPart ? QPalette::HighlightedText : QPalette::Text);
  // Packs red into the lowest byte, then green, then blue: red 255, green 128, blue 0 gives
  // 0x0080FF.
  return static_cast<uint32_t>(c.red()) | static_cast<uint32_t>(c.green()) << 8 |
         static_cast<uint32_t>(c.blue()) << 16;
}

void TGauge::ApplyValues() {
  if (!Peer() || !Peer()->widget) return;
  auto* bar = static_cast<QProgressBar*>(Peer()->widget.data());
  if (maxValue_ == minValue_) {
    // The toolkit shows an empty range as "busy"; a gauge shows it empty.
    bar->setRange(0, 1);
    bar->setValue(0);
    return;
  }
  bar->setRange(minValue_, maxValue_);
  bar->setValue(progress_);
}

void TGauge::ApplyColors() {
  if (!Peer() || !Peer()->widget) return;
  QWidget* w = Peer()->widget;
  QPalette p = w->palette();
  const QColor fore = ToQColor(foreColor_);
  const QColor back = ToQColor(backColor_);
  // The percentage is drawn over both parts: dark on a light colour, light on a dark one.
  auto readableOn = [](const QColor& c) {
    // Weighs the channels by how bright they look. Pure yellow scores 0.886 and gets black text,
    // pure blue scores 0.114 and gets white.
    const double luminance = 0.299 * c.redF() + 0.587 * c.greenF() + 0.114 * c.blueF();
    return luminance > 0.5 ? QColor(Qt::black) : QColor(Qt::white);
  };
  p.setColor(QPalette::Highlight, fore);
  p.setColor(QPalette::HighlightedText, readableOn(fore));
  p.setColor(QPalette::Base, back);
  p.setColor(QPalette::Text, readableOn(back));
  p.setColor(QPalette::WindowText, readableOn(back));
  w->setPalette(p);
}

}  // namespace vcl
