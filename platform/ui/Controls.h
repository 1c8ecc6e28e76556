// Controls: the base of everything shown in a window. A control keeps its properties
// (bounds, caption, font, colour, visibility) itself and mirrors them onto its window; a
// windowed control holds child controls and lays out the aligned ones.
//
// Controls are components: made with rtl::Create<T>(owner) and freed with Free(). A
// windowed control frees its child controls when it is freed, whoever owns them. Every
// control lives on the window thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/rtl/Classes.h"
#include "platform/rtl/Components.h"
#include "platform/rtl/System.h"
#include "platform/ui/Graphics.h"

namespace vcl {

// ---- Events -------------------------------------------------------------------------------

using rtl::TNotifyEvent;

using rtl::Bind;
using rtl::TEvent;

// ---- Keys and messages --------------------------------------------------------------------

enum TShiftStateFlag : uint8_t { ssShift, ssAlt, ssCtrl };
using TShiftState = TEnumSet<TShiftStateFlag>;

// A key event: the key may be changed, 0 swallows it.
using TKeyEvent = TEvent<rtl::TObject*, uint16_t&, TShiftState>;

// Virtual key codes.
inline constexpr uint16_t VK_BACK = 0x08;
inline constexpr uint16_t VK_TAB = 0x09;
inline constexpr uint16_t VK_RETURN = 0x0D;
inline constexpr uint16_t VK_ESCAPE = 0x1B;
inline constexpr uint16_t VK_SPACE = 0x20;
inline constexpr uint16_t VK_LEFT = 0x25;
inline constexpr uint16_t VK_UP = 0x26;
inline constexpr uint16_t VK_RIGHT = 0x27;
inline constexpr uint16_t VK_DOWN = 0x28;
inline constexpr uint16_t VK_DELETE = 0x2E;
inline constexpr uint16_t VK_F1 = 0x70;

// Window messages that Perform delivers to the control's window, as a user's action
// would arrive: WM_CLOSE is the window's close box, WM_KEYDOWN a key press (wParam the
// virtual key, lParam the shift state's bits) delivered to the focused control of the
// form (or to the control itself when it is not a form), BM_CLICK a click on a button (a
// disabled or hidden button ignores it). WM_GETTEXTLENGTH answers the length of the text
// the window shows.
inline constexpr uint32_t WM_CLOSE = 0x0010;
inline constexpr uint32_t WM_GETTEXTLENGTH = 0x000E;
inline constexpr uint32_t WM_KEYDOWN = 0x0100;
inline constexpr uint32_t BM_CLICK = 0x00F5;

// "Cannot focus a disabled or invisible window", "Cannot make a visible window modal",
// "Control '%s' has no parent window".
using rtl::Exception;
RTL_DECLARE_EXCEPTION(EInvalidOperation, Exception);

// ---- Controls -----------------------------------------------------------------------------

enum TAlign : uint8_t { alNone, alTop, alBottom, alLeft, alRight, alClient };
enum TAlignment : uint8_t { taLeftJustify, taRightJustify, taCenter };

struct TWidgetPeer;  // the window behind a control (platform/ui/qt)
struct TWidgetPeerDeleter {
  void operator()(TWidgetPeer* peer) const;
};
struct TQtAccess;  // the window side's access to the controls

class TWinControl;
class TCustomForm;

class TControl : public rtl::TComponent {
  RTL_CLASS(TControl, rtl::TComponent)
 public:
  explicit TControl(rtl::TComponent* owner);
  ~TControl() override;
  void BeforeDestruction() override;

  TWinControl* Parent() const { return parent_; }
  // Moves the control into another windowed control (null: out of any).
  virtual void SetParent(TWinControl* parent);

  int Left() const { return left_; }
  int Top() const { return top_; }
  int Width() const { return width_; }
  int Height() const { return height_; }
  void SetLeft(int v) { SetBounds(v, top_, width_, height_); }
  void SetTop(int v) { SetBounds(left_, v, width_, height_); }
  void SetWidth(int v) { SetBounds(left_, top_, v, height_); }
  void SetHeight(int v) { SetBounds(left_, top_, width_, v); }
  // Negative sizes read as 0.
  virtual void SetBounds(int left, int top, int width, int height);
  // The area inside the control's borders; the control's size for plain controls.
  virtual int ClientWidth() const { return width_; }
  virtual int ClientHeight() const { return height_; }
  void SetClientWidth(int v) { SetWidth(v + width_ - ClientWidth()); }
  void SetClientHeight(int v) { SetHeight(v + height_ - ClientHeight()); }

  TAlign Align() const { return align_; }
  void SetAlign(TAlign value);

  bool Visible() const { return visible_; }
  virtual void SetVisible(bool value);
  void Show() { SetVisible(true); }
  void Hide() { SetVisible(false); }
  // Visible, and every parent up to a form visible too.
  bool Showing() const;
  bool Enabled() const { return enabled_; }
  virtual void SetEnabled(bool value);

  // The caption (or text) of the control, 8-bit text in the ANSI code page.
  const std::string& Caption() const { return caption_; }
  void SetCaption(std::string value);
  const std::string& Text() const { return caption_; }
  void SetText(std::string value) { SetCaption(std::move(value)); }
  const std::string& Hint() const { return hint_; }
  void SetHint(std::string value);
  bool ShowHint() const { return showHint_; }
  void SetShowHint(bool value);

  // Colour and font. With ParentColor / ParentFont set (the default) the control shows its
  // parent's; setting a colour or a font clears the flag.
  TColor Color() const;
  void SetColor(TColor value);
  bool ParentColor() const { return parentColor_; }
  void SetParentColor(bool value);
  TFont Font() const;
  void SetFont(const TFont& value);
  bool ParentFont() const { return parentFont_; }
  void SetParentFont(bool value);

  // The text the window shows, read from the window itself.
  std::string WindowText() const;
  // Delivers a message to the control's window (see the message constants above).
  intptr_t Perform(uint32_t msg, uintptr_t wParam = 0, intptr_t lParam = 0);

  void Invalidate();
  void Repaint();
  void Update() { Repaint(); }

  // Runs the control's click: OnClick.
  virtual void Click();
  // Runs the control's double click: OnDblClick.
  virtual void DblClick();

  TNotifyEvent OnClick;
  TNotifyEvent OnDblClick;
  TNotifyEvent OnResize;

  TWidgetPeer* Peer() const { return peer_.get(); }

 protected:
  // Gives the control its window; called once by the concrete class's constructor. The
  // control's current properties are applied to it.
  void SetPeer(TWidgetPeer* peer);
  // Told after the size changed (by a program or by the user); fires OnResize.
  virtual void Resize();
  virtual void CaptionChanged();
  // The parent's font or colour changed (for ParentFont / ParentColor).
  virtual void ParentFontChanged();
  virtual void ParentColorChanged();
  // Applies Visible to the window.
  void ApplyVisible();

 private:
  friend class TWinControl;
  friend class TCustomForm;
  friend struct TQtAccess;
  void ApplyFont();
  void ApplyColor();
  // The window was resized or moved by someone else (the user, the window manager).
  void WindowBoundsChanged(int left, int top, int width, int height);

  std::unique_ptr<TWidgetPeer, TWidgetPeerDeleter> peer_;
  TWinControl* parent_ = nullptr;
  int left_ = 0;
  int top_ = 0;
  int width_ = 0;
  int height_ = 0;
  TAlign align_ = alNone;
  bool visible_ = true;
  bool enabled_ = true;
  std::string caption_;
  std::string hint_;
  bool showHint_ = false;
  TColor color_ = clBtnFace;
  bool parentColor_ = true;
  TFont font_;
  bool parentFont_ = true;
};

class TWinControl : public TControl {
  RTL_CLASS(TWinControl, TControl)
 public:
  explicit TWinControl(rtl::TComponent* owner);
  // Frees every child control first.
  ~TWinControl() override;

  int ControlCount() const { return static_cast<int>(controls_.size()); }
  TControl* Controls(int index) const;

  // Visible and enabled, and so is every parent.
  bool CanFocus() const;
  bool Focused() const;
  // Makes the control the active control of its form and gives it the keyboard focus;
  // EInvalidOperation "Cannot focus a disabled or invisible window" when it cannot.
  virtual void SetFocus();
  bool TabStop() const { return tabStop_; }
  void SetTabStop(bool value);

  // Lays out the aligned child controls again.
  void Realign();
  void DisableAlign() { ++alignLevel_; }
  void EnableAlign();

 protected:
  void ParentFontChanged() override;
  void ParentColorChanged() override;
  void Resize() override;
  // Places the aligned child controls: top ones stacked from the top in order of their
  // Top, bottom ones from the bottom, then left and right ones, and the client one fills
  // what is left. Hidden controls take no room.
  virtual void AlignControls();

 private:
  friend class TControl;
  void InsertControl(TControl* control);
  void RemoveControl(TControl* control);

  std::vector<TControl*> controls_;
  int alignLevel_ = 0;
  bool tabStop_ = false;
};

// The form the control is on (the control itself when it is a form), or null.
TCustomForm* GetParentForm(const TControl* control);

}  // namespace vcl
