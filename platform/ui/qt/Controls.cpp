/*
 * Holds the bounds, colour, font, caption and visibility of controls in fields and pushes them
 * into the Qt widget of their peer, which may not exist yet; SetPeer replays them onto a new
 * widget. Events come back through TQtAccess, whose bounds and focus handlers update fields
 * without writing to the widget again. Controls form a tree of their own: InsertControl and
 * RemoveControl keep the widget tree in step with it, Realign lays out aligned children, and fonts
 * and colours flow down to children that inherit them. Text and key codes are converted both ways,
 * colours and fonts towards Qt.
 */
#include "platform/ui/Controls.h"

#include <QAbstractButton>
#include <QApplication>
#include <QKeyEvent>
#include <QPalette>
#include <algorithm>

#include "platform/os/CodePages.h"
#include "platform/ui/Forms.h"
#include "platform/ui/StdCtrls.h"
#include "platform/ui/qt/QtBridge.h"

namespace vcl {

namespace {
// Dynamic property that leads from a widget back to its control; ControlOfWidget reads it.
const char* const kControlProperty = "vclControl";
}  // namespace

// ---- Conversion ---------------------------------------------------------------------------

QString ToQ(std::string_view text) {
  const std::u16string wide = os::ToWide(text);
  return QString::fromUtf16(wide.data(), static_cast<qsizetype>(wide.size()));
}

std::string FromQ(const QString& text) {
  return os::FromWide(std::u16string_view(reinterpret_cast<const char16_t*>(text.utf16()),
                                          static_cast<size_t>(text.size())));
}

QColor ToQColor(TColor color) {
  const uint32_t rgb = ColorToRGB(color);
  // Red sits in the lowest byte: 0x0080FF gives red 255, green 128, blue 0.
  return QColor(static_cast<int>(rgb & 0xFF), static_cast<int>((rgb >> 8) & 0xFF),
                static_cast<int>((rgb >> 16) & 0xFF));
}

QFont ToQFont(const TFont& font) {
  QFont f(ToQ(font.Name));
  // A size of zero or less falls back to 8 points, since Qt rejects point sizes that are not
  // positive.
  f.setPointSize(font.Size > 0 ? font.Size : 8);
  f.setBold(font.Style.Contains(fsBold));
  f.setItalic(font.Style.Contains(fsItalic));
  f.setUnderline(font.Style.Contains(fsUnderline));
  f.setStrikeOut(font.Style.Contains(fsStrikeOut));
  return f;
}

int ToQtKey(uint16_t vk) {
  switch (vk) {
    case VK_BACK:
      return Qt::Key_Backspace;
    case VK_TAB:
      return Qt::Key_Tab;
    case VK_RETURN:
      return Qt::Key_Return;
    case VK_ESCAPE:
      return Qt::Key_Escape;
    case VK_SPACE:
      return Qt::Key_Space;
    case VK_LEFT:
      return Qt::Key_Left;
    case VK_UP:
      return Qt::Key_Up;
    case VK_RIGHT:
      return Qt::Key_Right;
    case VK_DOWN:
      return Qt::Key_Down;
    case VK_DELETE:
      return Qt::Key_Delete;
    default:
      break;
  }
  // Both sides number F1 to F12 in sequence, so VK_F1 + 4 becomes Qt::Key_F1 + 4, which is F5.
  if (vk >= VK_F1 && vk < VK_F1 + 12) return Qt::Key_F1 + (vk - VK_F1);
  // Digits and capital letters have the same codes on both sides.
  if ((vk >= '0' && vk <= '9') || (vk >= 'A' && vk <= 'Z')) return vk;
  return Qt::Key_unknown;
}

// Reverse of ToQtKey, with the keypad's Enter folded into VK_RETURN; a key without a counterpart
// gives 0.
uint16_t FromQtKey(int key) {
  switch (key) {
    case Qt::Key_Backspace:
      return VK_BACK;
    case Qt::Key_Tab:
      return VK_TAB;
    case Qt::Key_Return:
    case Qt::Key_Enter:
      return VK_RETURN;
    case Qt::Key_Escape:
      return VK_ESCAPE;
    case Qt::Key_Space:
      return VK_SPACE;
    case Qt::Key_Left:
      return VK_LEFT;
    case Qt::Key_Up:
      return VK_UP;
    case Qt::Key_Right:
      return VK_RIGHT;
    case Qt::Key_Down:
      return VK_DOWN;
    case Qt::Key_Delete:
      return VK_DELETE;
    default:
      break;
  }
  if (key >= Qt::Key_F1 && key <= Qt::Key_F12)
    return static_cast<uint16_t>(VK_F1 + (key - Qt::Key_F1));
  if ((key >= '0' && key <= '9') || (key >= 'A' && key <= 'Z')) return static_cast<uint16_t>(key);
  return 0;
}

// ---- Peer ---------------------------------------------------------------------------------

TWidgetPeer::TWidgetPeer(TControl* c, QWidget* w) : control(c), widget(w) {
  w->setProperty(kControlProperty, QVariant::fromValue(reinterpret_cast<quintptr>(c)));
}

// The peer owns its widget, so a control that drops its peer drops the window too.
TWidgetPeer::~TWidgetPeer() {
  delete widget.data();
}

void TWidgetPeer::SetText(const QString& text) {
  // A widget inside another has no title bar, so its caption goes nowhere unless the peer
  // overrides SetText.
  if (widget && widget->isWindow()) widget->setWindowTitle(text);
}

QString TWidgetPeer::Text() const {
  return widget ? widget->windowTitle() : QString();
}

void TWidgetPeerDeleter::operator()(TWidgetPeer* peer) const {
  delete peer;
}

// Walks up from the widget, since an inner widget made by Qt, such as a scroll area's viewport,
// carries no such property. Null when no ancestor belongs to a control.
TControl* ControlOfWidget(const QWidget* widget) {
  for (const QWidget* w = widget; w; w = w->parentWidget()) {
    const QVariant v = w->property(kControlProperty);
    if (v.isValid()) return reinterpret_cast<TControl*>(v.value<quintptr>());
  }
  return nullptr;
}

// ---- TQtAccess ----------------------------------------------------------------------------

void TQtAccess::BoundsChanged(TControl* c, const QWidget* w) {
  const QRect g = w->geometry();
  c->WindowBoundsChanged(g.x(), g.y(), g.width(), g.height());
}

void TQtAccess::CloseRequested(TControl* c, QCloseEvent*) {
  if (auto* form = dynamic_cast<TCustomForm*>(c)) form->Close();
}

void TQtAccess::FocusIn(TControl* c) {
  auto* wc = dynamic_cast<TWinControl*>(c);
  TCustomForm* form = GetParentForm(c);
  if (!wc || !form || wc == form || Destroying(form)) return;
  // Stored directly, because the window has the focus already. The test above leaves out the form
  // itself and a form being destroyed.
  form->activeControl_ = wc;
}

// Offers a key to the form the widget sits on and returns the answer of DialogKey; false when
// there is no form or it is being destroyed.
bool TQtAccess::KeyPressed(QWidget* target, uint16_t key, TShiftState shift) {
  TControl* c = ControlOfWidget(target);
  TCustomForm* form = GetParentForm(c);
  if (!form || Destroying(form)) return false;
  return form->DialogKey(key, shift, c);
}

// ---- TControl -----------------------------------------------------------------------------

TControl::TControl(rtl::TComponent* owner) : rtl::TComponent(owner) {}

TControl::~TControl() {
  // Leaves the parent while the widget still exists, so that RemoveControl can hide and detach it
  // and the parent's list keeps no dead pointer.
  if (parent_) parent_->RemoveControl(this);
  peer_.reset();
}

void TControl::BeforeDestruction() {
  rtl::TComponent::BeforeDestruction();
}

// Takes ownership of the peer and brings its widget up to the stored state. Visibility comes last,
// so a widget that appears already has its size, font and colours.
void TControl::SetPeer(TWidgetPeer* peer) {
  peer_.reset(peer);
  QWidget* w = peer_->widget;
  w->setGeometry(left_, top_, width_, height_);
  w->setEnabled(enabled_);
  w->setToolTip(showHint_ ? ToQ(hint_) : QString());
  CaptionChanged();
  ApplyFont();
  ApplyColor();
  ApplyVisible();
}

void TControl::SetParent(TWinControl* parent) {
  if (parent == parent_) return;
  if (parent == this) throw EInvalidOperation("A control cannot have itself as its parent");
  // RemoveControl clears parent_ and InsertControl sets it; with a null parent the control stays
  // detached.
  if (parent_) parent_->RemoveControl(this);
  if (parent) parent->InsertControl(this);
}

// Negative sizes become 0. The fields are stored before the widget moves, so when the new geometry
// is reported back, WindowBoundsChanged finds nothing different and stops.
void TControl::SetBounds(int left, int top, int width, int height) {
  width = std::max(width, 0);
  height = std::max(height, 0);
  if (left == left_ && top == top_ && width == width_ && height == height_) return;
  const bool resized = width != width_ || height != height_;
  left_ = left;
  top_ = top;
  width_ = width;
  height_ = height;
  if (peer_ && peer_->widget) peer_->widget->setGeometry(left, top, width, height);
  if (resized) Resize();
  // The new size of an aligned control shifts its neighbours. While the parent is itself laying
  // out, its alignLevel_ turns this call away.
  if (parent_ && align_ != alNone) parent_->Realign();
}

// The window has the new bounds already, so the fields follow and nothing is written back to the
// widget.
void TControl::WindowBoundsChanged(int left, int top, int width, int height) {
  if (left == left_ && top == top_ && width == width_ && height == height_) return;
  const bool resized = width != width_ || height != height_;
  left_ = left;
  top_ = top;
  width_ = width;
  height_ = height;
  if (resized) Resize();
}

void TControl::Resize() {
  if (!ComponentState().Contains(rtl::csDestroying)) OnResize(this);
}

void TControl::SetAlign(TAlign value) {
  if (value == align_) return;
  align_ = value;
  if (parent_) parent_->Realign();
}

void TControl::SetVisible(bool value) {
  if (value == visible_) return;
  visible_ = value;
  ApplyVisible();
  if (!value)
    if (TCustomForm* form = GetParentForm(this); form && form != this) form->ControlHidden(this);
  // AlignControls skips hidden controls, so the space has to be shared out again.
  if (parent_) parent_->Realign();
}

void TControl::ApplyVisible() {
  if (!peer_ || !peer_->widget) return;
  if (!parent_) {
    // Only forms are windows of their own; a control without a parent is not shown.
    if (!Is<TCustomForm>()) peer_->widget->hide();
    return;
  }
  peer_->widget->setVisible(visible_);
}

// Climbs to the nearest form, needs visible_ set on the way, and lets the form's real window
// decide. A control outside a form is not showing.
bool TControl::Showing() const {
  for (const TControl* c = this; c; c = c->parent_) {
    if (!c->visible_) return false;
    if (c->Is<TCustomForm>()) return c->peer_ && c->peer_->widget && c->peer_->widget->isVisible();
  }
  return false;
}

void TControl::SetEnabled(bool value) {
  if (value == enabled_) return;
  enabled_ = value;
  if (peer_ && peer_->widget) peer_->widget->setEnabled(value);
}

void TControl::SetCaption(std::string value) {
  if (value == caption_) return;
  caption_ = std::move(value);
  CaptionChanged();
}

void TControl::CaptionChanged() {
  if (peer_) peer_->SetText(ToQ(caption_));
}

void TControl::SetHint(std::string value) {
  hint_ = std::move(value);
  if (peer_ && peer_->widget) peer_->widget->setToolTip(showHint_ ? ToQ(hint_) : QString());
}

void TControl::SetShowHint(bool value) {
  showHint_ = value;
  if (peer_ && peer_->widget) peer_->widget->setToolTip(showHint_ ? ToQ(hint_) : QString());
}

TColor TControl::Color() const {
  // The parent may inherit as well, so the question climbs until a control has its own colour or
  // no parent.
  return parentColor_ && parent_ ? parent_->Color() : color_;
}

void TControl::SetColor(TColor value) {
  color_ = value;
  parentColor_ = false;
  ApplyColor();
}

void TControl::SetParentColor(bool value) {
  if (value == parentColor_) return;
  parentColor_ = value;
  ApplyColor();
}

void TControl::ApplyColor() {
  if (!peer_ || !peer_->widget) return;
  QWidget* w = peer_->widget;
  if (parentColor_ && parent_) {
    // Without a fill of its own the widget lets the parent's background show through.
    w->setAutoFillBackground(false);
    ParentColorChanged();
    return;
  }
  QPalette p = w->palette();
  p.setColor(QPalette::Window, ToQColor(color_));
  // Base is the background Qt uses behind editable text and in item views, Button the one of push
  // buttons.
  p.setColor(QPalette::Base, ToQColor(color_));
  p.setColor(QPalette::Button, ToQColor(color_));
  w->setPalette(p);
  w->setAutoFillBackground(true);
  ParentColorChanged();
}

void TControl::ParentColorChanged() {}

TFont TControl::Font() const {
  return parentFont_ && parent_ ? parent_->Font() : font_;
}

void TControl::SetFont(const TFont& value) {
  font_ = value;
  parentFont_ = false;
  ApplyFont();
}

void TControl::SetParentFont(bool value) {
  if (value == parentFont_) return;
  // Copies the inherited font so the look stays the same when the control stops following its
  // parent. Font() depends on parentFont_, so this must come before the flag changes.
  if (!value) font_ = Font();
  parentFont_ = value;
  ApplyFont();
}

void TControl::ApplyFont() {
  if (!peer_ || !peer_->widget) return;
  QWidget* w = peer_->widget;
  const TFont f = Font();
  w->setFont(ToQFont(f));
  QPalette p = w->palette();
  const QColor text = ToQColor(f.Color);
  p.setColor(QPalette::WindowText, text);
  p.setColor(QPalette::Text, text);
  p.setColor(QPalette::ButtonText, text);
  w->setPalette(p);
  // Passes the change on: a TWinControl reapplies the font to children that inherit it, and they
  // do the same for theirs.
  ParentFontChanged();
}

void TControl::ParentFontChanged() {}

std::string TControl::WindowText() const {
  return peer_ ? FromQ(peer_->Text()) : std::string();
}

// Carries out a few Windows messages on the Qt widget; other messages, and calls without a widget,
// return 0.
intptr_t TControl::Perform(uint32_t msg, uintptr_t wParam, intptr_t lParam) {
  QWidget* w = peer_ ? peer_->widget.data() : nullptr;
  if (!w) return 0;
  switch (msg) {
    case WM_CLOSE:
      w->close();
      return 0;
    case BM_CLICK:
      if (auto* b = qobject_cast<QAbstractButton*>(w)) {
        if (b->isVisible() && b->isEnabled()) b->click();
      }
      return 0;
    case WM_GETTEXTLENGTH:
      return static_cast<intptr_t>(WindowText().size());
    case WM_KEYDOWN: {
      QWidget* target = w;
      // A key sent to a form goes to its active control, if that has a peer.
      if (auto* form = dynamic_cast<TCustomForm*>(this)) {
        if (TWinControl* active = form->ActiveControl(); active && active->Peer())
          target = active->Peer()->widget;
      }
      if (!target) return 0;
      Qt::KeyboardModifiers mods;
      // lParam carries shift-state bits here, not the repeat count and scan code of Windows: Ctrl
      // with Shift is (1 << ssCtrl) | (1 << ssShift).
      const auto bits = static_cast<uint32_t>(lParam);
      if (bits & (1u << ssShift)) mods |= Qt::ShiftModifier;
      if (bits & (1u << ssAlt)) mods |= Qt::AltModifier;
      if (bits & (1u << ssCtrl)) mods |= Qt::ControlModifier;
      const int key = ToQtKey(static_cast<uint16_t>(wParam));
      QString text;
      if (wParam == VK_RETURN)
        text = QStringLiteral("\r");
      else if (wParam == VK_ESCAPE)
        text = QString(QChar(0x1B));
      else if (wParam == VK_SPACE || (wParam >= '0' && wParam <= 'Z'))
        text = QString(QChar(static_cast<char16_t>(wParam)));
      // The press may free the widget (a button that closes its form).
      QPointer<QWidget> alive = target;
      QKeyEvent press(QEvent::KeyPress, key, mods, text);
      // This control may be freed as well, so nothing after the call uses its members.
      QCoreApplication::sendEvent(target, &press);
      if (alive) {
        QKeyEvent release(QEvent::KeyRelease, key, mods, text);
        QCoreApplication::sendEvent(alive, &release);
      }
      return 0;
    }
    default:
      return 0;
  }
}

void TControl::Invalidate() {
  if (peer_ && peer_->widget) peer_->widget->update();
}

void TControl::Repaint() {
  if (peer_ && peer_->widget) peer_->widget->repaint();
}

void TControl::Click() {
  OnClick(this);
}

void TControl::DblClick() {
  OnDblClick(this);
}

// ---- TWinControl --------------------------------------------------------------------------

TWinControl::TWinControl(rtl::TComponent* owner) : TControl(owner) {}

// Frees the children, last added first, whoever owns them as components. RemoveControl shrinks the
// list, which ends the loop, and clears parent_, so the child's destructor does not call back into
// this half-destroyed parent.
TWinControl::~TWinControl() {
  while (!controls_.empty()) {
    TControl* c = controls_.back();
    RemoveControl(c);
    c->Free();
  }
}

TControl* TWinControl::Controls(int index) const {
  if (index < 0 || index >= ControlCount())
    throw rtl::EListError("List index out of bounds (" + std::to_string(index) + ")");
  return controls_[static_cast<size_t>(index)];
}

void TWinControl::InsertControl(TControl* control) {
  controls_.push_back(control);
  control->parent_ = this;
  if (control->peer_ && control->peer_->widget && Peer()) {
    QWidget* w = control->peer_->widget;
    // Qt hides a widget when its parent changes, hence ApplyVisible below. Font and colour are
    // applied again because inherited ones now come from this parent.
    w->setParent(Peer()->Container());
    w->setGeometry(control->left_, control->top_, control->width_, control->height_);
    control->ApplyFont();
    control->ApplyColor();
    control->ApplyVisible();
  }
  Realign();
}

void TWinControl::RemoveControl(TControl* control) {
  auto it = std::find(controls_.begin(), controls_.end(), control);
  if (it == controls_.end()) return;
  // Done while the control is still in the list and its parent chain still leads to the form.
  if (TCustomForm* form = GetParentForm(this)) form->ControlHidden(control);
  controls_.erase(it);
  control->parent_ = nullptr;
  if (control->peer_ && control->peer_->widget) {
    control->peer_->widget->hide();
    // Qt deletes child widgets along with their parent; once detached, this one lives on until its
    // own peer goes.
    control->peer_->widget->setParent(nullptr);
  }
  if (!ComponentState().Contains(rtl::csDestroying)) Realign();
}

// One hidden or disabled ancestor is enough to refuse, and so is the lack of a form.
bool TWinControl::CanFocus() const {
  for (const TControl* c = this; c; c = c->Parent())
    if (!c->Visible() || !c->Enabled()) return false;
  return GetParentForm(this) != nullptr;
}

bool TWinControl::Focused() const {
  return Peer() && Peer()->widget && Peer()->widget->hasFocus();
}

void TWinControl::SetFocus() {
  TCustomForm* form = GetParentForm(this);
  if (!CanFocus() || !form) throw EInvalidOperation("Cannot focus a disabled or invisible window");
  // The form records the active control even while it is off screen; the window focus moves below
  // if the control is showing.
  if (form != this) form->SetActiveControl(this);
  if (Peer() && Peer()->widget && Showing()) Peer()->widget->setFocus(Qt::OtherFocusReason);
}

void TWinControl::SetTabStop(bool value) {
  tabStop_ = value;
  if (Peer() && Peer()->widget)
    Peer()->widget->setFocusPolicy(value ? Qt::StrongFocus : Qt::NoFocus);
}

// Holds nest: the layout runs when the last one is released, making up for the Realign calls
// turned away meanwhile.
void TWinControl::EnableAlign() {
  if (alignLevel_ > 0 && --alignLevel_ == 0) Realign();
}

// alignLevel_ doubles as a guard against re-entry: SetBounds on an aligned child calls Realign
// again, which returns at once. The level is lowered on an exception too, for instance from an
// OnResize handler, or layout would stay off for good.
void TWinControl::Realign() {
  if (alignLevel_ > 0 || ComponentState().Contains(rtl::csDestroying)) return;
  ++alignLevel_;
  try {
    AlignControls();
  } catch (...) {
    --alignLevel_;
    throw;
  }
  --alignLevel_;
}

// Hands out the client area from the outside in: top and bottom strips at full width, then left
// and right between them, and the rest to alClient. In a 200 x 100 area, a top bar 20 high, a
// bottom bar 19 high and a left panel 50 wide leave the client control at (50, 20), sized 150 x
// 61.
void TWinControl::AlignControls() {
  int left = 0;
  int top = 0;
  int right = ClientWidth();
  int bottom = ClientHeight();
  auto pick = [&](TAlign align) {
    std::vector<TControl*> list;
    for (TControl* c : controls_)
      if (c->Align() == align && c->Visible()) list.push_back(c);
    // The control nearest the edge is placed first, so strips keep their present order, and ties
    // keep the order of insertion. A copy is sorted, so controls_ stays as it is.
    std::stable_sort(list.begin(), list.end(), [align](TControl* a, TControl* b) {
      switch (align) {
        case alTop:
          return a->Top() < b->Top();
        case alBottom:
          return a->Top() + a->Height() > b->Top() + b->Height();
        case alLeft:
          return a->Left() < b->Left();
        case alRight:
          return a->Left() + a->Width() > b->Left() + b->Width();
        default:
          return false;
      }
    });
    return list;
  };
  for (TControl* c : pick(alTop)) {
    c->SetBounds(left, top, std::max(right - left, 0), c->Height());
    top += c->Height();
  }
  for (TControl* c : pick(alBottom)) {
    c->SetBounds(left, bottom - c->Height(), std::max(right - left, 0), c->Height());
    bottom -= c->Height();
  }
  for (TControl* c : pick(alLeft)) {
    c->SetBounds(left, top, c->Width(), std::max(bottom - top, 0));
    left += c->Width();
  }
  for (TControl* c : pick(alRight)) {
    c->SetBounds(right - c->Width(), top, c->Width(), std::max(bottom - top, 0));
    right -= c->Width();
  }
  // Several alClient controls get the same rectangle and cover one another.
  for (TControl* c : pick(alClient))
    c->SetBounds(left, top, std::max(right - left, 0), std::max(bottom - top, 0));
}

void TWinControl::Resize() {
  // Children are laid out first, so an OnResize handler finds them in place unless alignment is
  // held off.
  Realign();
  TControl::Resize();
}

void TWinControl::ParentFontChanged() {
  for (TControl* c : controls_)
    if (c->ParentFont()) c->ApplyFont();
}

void TWinControl::ParentColorChanged() {
  for (TControl* c : controls_)
    if (c->ParentColor()) c->ApplyColor();
}

// The nearest form wins, and a form counts as its own; a null control gives null.
TCustomForm* GetParentForm(const TControl* control) {
  for (const TControl* c = control; c; c = c->Parent())
    if (auto* form = dynamic_cast<const TCustomForm*>(c)) return const_cast<TCustomForm*>(form);
  return nullptr;
}

}  // namespace vcl
