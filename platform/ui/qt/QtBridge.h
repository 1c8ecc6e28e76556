// The window side of the controls: the peer that ties a control to its Qt widget, text and
// colour conversion, and the guard through which every Qt event reaches the controls.
// Private to the ui layer.
#pragma once

#include <QColor>
#include <QFont>
#include <QPointer>
#include <QString>
#include <QWidget>
#include <QtGui/QCloseEvent>
#include <QtGui/QFocusEvent>
#include <QtGui/QMouseEvent>
#include <QtGui/QMoveEvent>
#include <QtGui/QResizeEvent>
#include <string>
#include <string_view>
#include <utility>

#include "platform/ui/Controls.h"
#include "platform/ui/Forms.h"
#include "platform/ui/StdCtrls.h"

namespace vcl {

// 8-bit text in the ANSI code page to and from the toolkit's text.
QString ToQ(std::string_view text);
std::string FromQ(const QString& text);
QColor ToQColor(TColor color);
QFont ToQFont(const TFont& font);

struct TWidgetPeer {
  TWidgetPeer(TControl* control, QWidget* widget);
  virtual ~TWidgetPeer();

  // The caption shown: a top-level window's title unless a peer shows it otherwise.
  virtual void SetText(const QString& text);
  virtual QString Text() const;
  // Where child controls' widgets go.
  virtual QWidget* Container() const { return widget; }

  TControl* control;
  QPointer<QWidget> widget;
};

// The control a widget belongs to (through its ancestors); null when none.
TControl* ControlOfWidget(const QWidget* widget);

// Runs f, handing an exception to the application's handler: nothing may leave a Qt event.
template <class F>
void Guard(rtl::TObject* sender, F&& f) noexcept {
  try {
    std::forward<F>(f)();
  } catch (...) {
    try {
      if (Application()) Application()->HandleException(sender);
    } catch (...) {
    }
  }
}

// What the widgets tell the controls.
struct TQtAccess {
  static void BoundsChanged(TControl* c, const QWidget* w);
  static void CloseRequested(TControl* c, QCloseEvent* e);
  static void FocusIn(TControl* c);
  static bool KeyPressed(QWidget* target, uint16_t key, TShiftState shift);
  static void MemoEdited(TCustomMemo* memo);
  static bool Destroying(const TControl* c) {
    return !c || c->ComponentState().Contains(rtl::csDestroying);
  }
};

// A widget class that reports its size, position, close requests and focus.
template <class Base>
class QxWidget : public Base {
 public:
  template <class... A>
  explicit QxWidget(TControl* control, A&&... args)
      : Base(std::forward<A>(args)...), control_(control) {}

 protected:
  void resizeEvent(QResizeEvent* e) override {
    Base::resizeEvent(e);
    if (!TQtAccess::Destroying(control_))
      Guard(control_, [&] { TQtAccess::BoundsChanged(control_, this); });
  }
  void moveEvent(QMoveEvent* e) override {
    Base::moveEvent(e);
    if (!TQtAccess::Destroying(control_))
      Guard(control_, [&] { TQtAccess::BoundsChanged(control_, this); });
  }
  void closeEvent(QCloseEvent* e) override {
    if (TQtAccess::Destroying(control_)) {
      e->accept();
      return;
    }
    e->ignore();
    Guard(control_, [&] { TQtAccess::CloseRequested(control_, e); });
  }
  void mouseDoubleClickEvent(QMouseEvent* e) override {
    Base::mouseDoubleClickEvent(e);
    if (!TQtAccess::Destroying(control_)) Guard(control_, [&] { control_->DblClick(); });
  }
  void focusInEvent(QFocusEvent* e) override {
    Base::focusInEvent(e);
    if (!TQtAccess::Destroying(control_)) Guard(control_, [&] { TQtAccess::FocusIn(control_); });
  }

  TControl* control_;
};

// Virtual keys to and from the toolkit's keys.
int ToQtKey(uint16_t vk);
uint16_t FromQtKey(int key);

}  // namespace vcl
