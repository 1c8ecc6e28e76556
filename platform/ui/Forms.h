// Forms, the application object and the screen.
//
// The application object is made by the unit's initialization (Forms_Initialize), which
// also opens the window system: the platform named by QT_QPA_PLATFORM ("offscreen" for
// tests), else the desktop's display. Without any the initialization raises "Cannot open
// the display ...".
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/ui/Controls.h"

namespace vcl {

enum TCloseAction : uint8_t { caNone, caHide, caFree, caMinimize };
enum TPosition : uint8_t {
  poDesigned,
  poDefault,
  poDefaultPosOnly,
  poDefaultSizeOnly,
  poScreenCenter,
  poDesktopCenter,
  poMainFormCenter,
  poOwnerFormCenter
};
enum TFormBorderStyle : uint8_t {
  bsNone,
  bsSingle,
  bsSizeable,
  bsDialog,
  bsToolWindow,
  bsSizeToolWin
};
enum TBorderIcon : uint8_t { biSystemMenu, biMinimize, biMaximize, biHelp };
using TBorderIcons = TEnumSet<TBorderIcon>;

// Modal results.
using TModalResult = int;
inline constexpr TModalResult mrNone = 0;
inline constexpr TModalResult mrOk = 1;
inline constexpr TModalResult mrCancel = 2;
inline constexpr TModalResult mrAbort = 3;
inline constexpr TModalResult mrRetry = 4;
inline constexpr TModalResult mrIgnore = 5;
inline constexpr TModalResult mrYes = 6;
inline constexpr TModalResult mrNo = 7;
inline constexpr TModalResult mrAll = 8;
inline constexpr TModalResult mrNoToAll = 9;
inline constexpr TModalResult mrYesToAll = 10;

using TCloseEvent = TEvent<rtl::TObject*, TCloseAction&>;
using TCloseQueryEvent = TEvent<rtl::TObject*, bool&>;
using TExceptionEvent = TEvent<rtl::TObject*, const rtl::Exception&>;

class TCustomForm : public TWinControl {
  RTL_CLASS(TCustomForm, TWinControl)
 public:
  explicit TCustomForm(rtl::TComponent* owner);
  ~TCustomForm() override;
  // OnCreate, once the form is built.
  void AfterConstruction() override;
  // OnDestroy, before anything is freed.
  void BeforeDestruction() override;

  // Showing fires OnShow (before the window appears) and places the window by Position;
  // hiding fires OnHide.
  void SetVisible(bool value) override;
  // Closes the form: a modal form gets the modal result mrCancel; otherwise, when
  // CloseQuery allows it, OnClose decides (default caHide): the main form ends the
  // application, caHide hides, caFree releases the form.
  void Close();
  // OnCloseQuery (default: allowed).
  virtual bool CloseQuery();
  // Shows the form modally and processes messages until ModalResult is set and the form
  // agrees to close; answers the modal result. A visible form cannot be made modal.
  TModalResult ShowModal();
  TModalResult ModalResult() const { return modalResult_; }
  void SetModalResult(TModalResult value);
  bool Modal() const { return modal_; }
  // Frees the form once the messages pending now have been processed.
  void Release();

  TPosition Position() const { return position_; }
  void SetPosition(TPosition value) { position_ = value; }
  TFormBorderStyle BorderStyle() const { return borderStyle_; }
  void SetBorderStyle(TFormBorderStyle value);
  TBorderIcons BorderIcons() const { return borderIcons_; }
  void SetBorderIcons(TBorderIcons value);

  // The control of the form that has (or gets, when the form is activated) the focus.
  TWinControl* ActiveControl() const { return activeControl_; }
  void SetActiveControl(TWinControl* control);
  // With KeyPreview the form's OnKeyDown sees every key before its controls do.
  bool KeyPreview() const { return keyPreview_; }
  void SetKeyPreview(bool value) { keyPreview_ = value; }

  TNotifyEvent OnCreate;
  TNotifyEvent OnShow;
  TNotifyEvent OnHide;
  TNotifyEvent OnDestroy;
  TCloseEvent OnClose;
  TCloseQueryEvent OnCloseQuery;
  TKeyEvent OnKeyDown;

 protected:
  void Notification(rtl::TComponent* component, rtl::TOperation operation) override;
  virtual void DoShow();
  virtual void DoHide();
  virtual void DoClose(TCloseAction& action);

 private:
  friend struct TQtAccess;
  friend class TControl;
  friend class TWinControl;
  void PlaceWindow();
  void ApplyWindowFlags();
  void CloseModal();
  // A key the user pressed in the form: OnKeyDown when KeyPreview, then Enter and Escape
  // go to the default and cancel buttons. Answers whether the key was used up.
  bool DialogKey(uint16_t& key, TShiftState shift, TControl* target);
  void ControlHidden(TControl* control);

  TModalResult modalResult_ = mrNone;
  bool modal_ = false;
  bool placed_ = false;
  TPosition position_ = poDesigned;
  TFormBorderStyle borderStyle_ = bsSizeable;
  TBorderIcons borderIcons_{biSystemMenu, biMinimize, biMaximize};
  TWinControl* activeControl_ = nullptr;
  bool keyPreview_ = false;
};

class TForm : public TCustomForm {
  RTL_CLASS(TForm, TCustomForm)
 public:
  using TCustomForm::TCustomForm;
};

// ---- The application -------------------------------------------------------------------

class TApplication : public rtl::TComponent {
  RTL_CLASS(TApplication, rtl::TComponent)
 public:
  explicit TApplication(rtl::TComponent* owner);
  ~TApplication() override;

  void Initialize() {}
  const std::string& Title() const { return title_; }
  void SetTitle(std::string value);
  // The first form made by CreateForm; closing it ends Run.
  TCustomForm* MainForm() const { return mainForm_; }
  bool ShowMainForm() const { return showMainForm_; }
  void SetShowMainForm(bool value) { showMainForm_ = value; }
  // Makes a form owned by the application and stores it in reference (before its
  // OnCreate fires, Delphi's order of assignment aside: the reference is set once the
  // form is built). The first form becomes the main form.
  template <class T>
  void CreateForm(T*& reference) {
    T* form = rtl::Create<T>(this);
    reference = form;
    if (!mainForm_) mainForm_ = form;
  }
  // Shows the main form and processes messages until Terminate.
  void Run();
  void Terminate();
  bool Terminated() const { return terminated_; }
  // Processes the messages pending now, without waiting.
  void ProcessMessages();
  // Waits for at least one message and processes what is pending.
  void HandleMessage();
  // Processes messages, waiting for them, until done() answers true or timeoutMs passed;
  // answers done()'s last answer.
  bool ProcessMessagesUntil(const std::function<bool()>& done, uint32_t timeoutMs);
  // Runs the call on the window thread when messages are next processed. May be called
  // from any thread.
  void Queue(std::function<void()> call);

  // Call inside a catch block: OnException when assigned, else the exception's message is
  // shown (EAbort is silent).
  void HandleException(rtl::TObject* sender);
  void ShowException(const rtl::Exception& e);
  TExceptionEvent OnException;

  // A window box with the text and the caption; flags are the Windows MB_ values (buttons
  // in the low four bits); answers the IDOK... value of the button pressed.
  int MessageBox(const std::string& text, const std::string& caption, uint32_t flags);

  // The application's window, for calls that take one.
  void* Handle() const { return const_cast<TApplication*>(this); }

 protected:
  void Notification(rtl::TComponent* component, rtl::TOperation operation) override;

 private:
  std::string title_;
  TCustomForm* mainForm_ = nullptr;
  bool showMainForm_ = true;
  bool terminated_ = false;
};

// MessageBox flags and answers.
inline constexpr uint32_t MB_OK = 0x0;
inline constexpr uint32_t MB_OKCANCEL = 0x1;
inline constexpr uint32_t MB_YESNOCANCEL = 0x3;
inline constexpr uint32_t MB_YESNO = 0x4;
inline constexpr uint32_t MB_ICONERROR = 0x10;
inline constexpr uint32_t MB_ICONQUESTION = 0x20;
inline constexpr uint32_t MB_ICONWARNING = 0x30;
inline constexpr uint32_t MB_ICONINFORMATION = 0x40;
inline constexpr int IDOK = 1;
inline constexpr int IDCANCEL = 2;
inline constexpr int IDYES = 6;
inline constexpr int IDNO = 7;

// ---- The screen ------------------------------------------------------------------------

class TScreen : public rtl::TComponent {
  RTL_CLASS(TScreen, rtl::TComponent)
 public:
  explicit TScreen(rtl::TComponent* owner) : rtl::TComponent(owner) {}

  // The primary screen's size in pixels and its logical resolution.
  int Width() const;
  int Height() const;
  int PixelsPerInch() const;

  // Every form that exists, in order of making.
  int FormCount() const { return static_cast<int>(forms_.size()); }
  TCustomForm* Forms(int index) const;
  // The modal form on top when one is shown, else the form of the active window, else
  // the last form shown.
  TCustomForm* ActiveForm() const;
  // Whether the form exists still.
  bool HasForm(const TCustomForm* form) const;

 private:
  friend class TCustomForm;
  friend struct TQtAccess;
  std::vector<TCustomForm*> forms_;
  std::vector<TCustomForm*> modalForms_;
  TCustomForm* lastShown_ = nullptr;
};

// The process-wide objects; null outside the unit's lifetime.
TApplication* Application();
TScreen* Screen();

void Forms_Initialize();
void Forms_Finalize();

}  // namespace vcl
