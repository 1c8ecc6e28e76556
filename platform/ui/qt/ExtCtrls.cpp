/*
 * Implements a captioned panel, a picture control and a timer on top of Qt. The panel and the
 * image each create a peer that holds their Qt widget, and their setters store the value in the
 * control before passing it on to the widget. The image keeps its picture in the peer, and a
 * change of picture or display mode is shown through ApplyPicture. The timer has no widget: its
 * peer wraps a QTimer, which UpdateTimer stops and restarts when the settings change.
 */
#include "platform/ui/ExtCtrls.h"

#include <QCoreApplication>
#include <QFrame>
#include <QLabel>
#include <QPainter>
#include <QPixmap>
#include <QThread>
#include <QTimer>

#include "platform/ui/Forms.h"
#include "platform/ui/qt/QtBridge.h"

namespace vcl {

namespace {

// A frame that paints its caption behind its children.
class QxPanel : public QxWidget<QFrame> {
 public:
  explicit QxPanel(TPanel* panel) : QxWidget<QFrame>(panel) {}
  QString caption;
  Qt::Alignment alignment = Qt::AlignCenter;

 protected:
  // The frame is drawn first so that the caption lies over it. Vertical centring is added here, so
  // alignment needs to carry only the horizontal part.
  void paintEvent(QPaintEvent* e) override {
    QFrame::paintEvent(e);
    if (caption.isEmpty()) return;
    QPainter p(this);
    p.setPen(palette().color(QPalette::WindowText));
    p.drawText(contentsRect(), static_cast<int>(alignment | Qt::AlignVCenter), caption);
  }
};

// Panel() casts without a check, which holds because the constructor creates a QxPanel and nothing
// else.
class TPanelPeer : public TWidgetPeer {
 public:
  explicit TPanelPeer(TPanel* p) : TWidgetPeer(p, new QxPanel(p)) {}
  QxPanel* Panel() const { return static_cast<QxPanel*>(widget.data()); }
  void SetText(const QString& text) override {
    if (!widget) return;
    Panel()->caption = text;
    // The caption is a plain member that Qt knows nothing about, so a repaint has to be requested.
    Panel()->update();
  }
  QString Text() const override { return widget ? Panel()->caption : QString(); }
};

class TImagePeer : public TWidgetPeer {
 public:
  explicit TImagePeer(TImage* i) : TWidgetPeer(i, new QxWidget<QLabel>(i)) {}
  QLabel* Label() const { return static_cast<QLabel*>(widget.data()); }
  // Text is ignored because setting it on a QLabel would replace the pixmap.
  void SetText(const QString&) override {}
  QString Text() const override { return {}; }
  QPixmap picture;
};

}  // namespace

// ---- TPanel -------------------------------------------------------------------------------

TPanel::TPanel(rtl::TComponent* owner) : TWinControl(owner) {
  SetBounds(0, 0, 185, 41);
  SetPeer(new TPanelPeer(this));
  SetParentColor(false);
  // Has to follow SetPeer: without a widget SetBevelOuter only stores the value and no frame is
  // set.
  SetBevelOuter(bvRaised);
}

void TPanel::SetBevelOuter(TPanelBevel value) {
  bevelOuter_ = value;
  if (!Peer() || !Peer()->widget) return;
  auto* frame = static_cast<QFrame*>(Peer()->widget.data());
  switch (value) {
    case bvNone:
    case bvSpace:
      frame->setFrameStyle(QFrame::NoFrame);
      break;
    case bvLowered:
      frame->setFrameStyle(QFrame::Panel | QFrame::Sunken);
      break;
    case bvRaised:
      frame->setFrameStyle(QFrame::Panel | QFrame::Raised);
      break;
  }
}

void TPanel::SetAlignment(TAlignment value) {
  alignment_ = value;
  if (!Peer() || !Peer()->widget) return;
  auto* panel = static_cast<QxPanel*>(Peer()->widget.data());
  panel->alignment = value == taLeftJustify    ? Qt::AlignLeft
                     : value == taRightJustify ? Qt::AlignRight
                                               : Qt::AlignHCenter;
  panel->update();
}

void TPanel::CaptionChanged() {
  TWinControl::CaptionChanged();
}

// ---- TImage -------------------------------------------------------------------------------

TImage::TImage(rtl::TComponent* owner) : TControl(owner) {
  SetBounds(0, 0, 105, 105);
  SetPeer(new TImagePeer(this));
}

// A failed load also removes the picture shown before and sets its size to 0, so the control does
// not keep showing an old file.
bool TImage::LoadFromFile(const std::string& fileName) {
  auto* peer = static_cast<TImagePeer*>(Peer());
  QPixmap pixmap;
  if (!pixmap.load(ToQ(fileName))) {
    Clear();
    return false;
  }
  peer->picture = pixmap;
  pictureWidth_ = pixmap.width();
  pictureHeight_ = pixmap.height();
  ApplyPicture();
  return true;
}

void TImage::Clear() {
  auto* peer = static_cast<TImagePeer*>(Peer());
  peer->picture = QPixmap();
  pictureWidth_ = pictureHeight_ = 0;
  ApplyPicture();
}

void TImage::SetStretch(bool value) {
  stretch_ = value;
  ApplyPicture();
}

void TImage::SetCenter(bool value) {
  center_ = value;
  ApplyPicture();
}

// Sets the whole display state each time, so callers may change any one field first. Stretching
// fills the label without keeping the proportions.
void TImage::ApplyPicture() {
  auto* peer = static_cast<TImagePeer*>(Peer());
  if (!peer || !peer->widget) return;
  QLabel* label = peer->Label();
  label->setScaledContents(stretch_);
  label->setAlignment(center_ ? Qt::AlignCenter : (Qt::AlignLeft | Qt::AlignTop));
  label->setPixmap(peer->picture);
}

// ---- TTimer -------------------------------------------------------------------------------

struct TTimerPeer {
  QTimer timer;
};

// The delete has to stand where TTimerPeer is a complete type, so that the QTimer destructor runs.
void TTimerPeerDeleter::operator()(TTimerPeer* peer) const {
  delete peer;
}

TTimer::TTimer(rtl::TComponent* owner) : rtl::TComponent(owner) {
  // A QTimer fires through the event loop of the thread it lives in, so creation is refused
  // elsewhere, before any peer exists.
  if (!qApp || QThread::currentThread() != qApp->thread())
    throw EInvalidOperation("A timer needs the application and its window thread");
  peer_.reset(new TTimerPeer);
  // Ticks that arrive while the component is being destroyed are dropped, so no handler sees a
  // half-destroyed timer.
  QObject::connect(&peer_->timer, &QTimer::timeout, [this] {
    if (!ComponentState().Contains(rtl::csDestroying)) Guard(this, [this] { Timer(); });
  });
  UpdateTimer();
}

TTimer::~TTimer() {
  if (peer_) peer_->timer.stop();
}

void TTimer::SetEnabled(bool value) {
  if (value == enabled_) return;
  enabled_ = value;
  UpdateTimer();
}

void TTimer::SetInterval(uint32_t value) {
  if (value == interval_) return;
  interval_ = value;
  UpdateTimer();
}

// Can be false while the timer is enabled, for example with an interval of 0.
bool TTimer::Running() const {
  return peer_ && peer_->timer.isActive();
}

// Stopping first makes a new interval count from now. An interval of 0 leaves the timer stopped,
// where a QTimer started with 0 would fire on every pass of the event loop. Qt takes a signed int,
// so 3000000000 ms is capped at 2147483647.
void TTimer::UpdateTimer() {
  if (!peer_) return;
  peer_->timer.stop();
  if (enabled_ && interval_ > 0)
    peer_->timer.start(static_cast<int>(std::min<uint32_t>(interval_, INT32_MAX)));
}

void TTimer::Timer() {
  OnTimer(this);
}

}  // namespace vcl
