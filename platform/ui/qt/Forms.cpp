/*
 * Runs the application, its forms and their modal loops on top of Qt. Key presses are offered to
 * the control layer in QxApplication::notify before Qt delivers them. TApplication pumps events
 * from Run, and ShowModal nests a loop of its own that lasts until the form's modal result is set
 * and accepted. Forms enter themselves in the global screen's list, which queued frees and the
 * search for the active form use to tell whether a form still exists. Forms_Initialize has to run
 * before any of this, and Forms_Finalize takes it down in a fixed order.
 */
#include "platform/ui/Forms.h"

#include <QAbstractEventDispatcher>
#include <QApplication>
#include <QDeadlineTimer>
#include <QKeyEvent>
#include <QScreen>
#include <QThread>
#include <QTimer>
#include <algorithm>
#include <cstdlib>
#include <memory>

#include "platform/ui/Dialogs.h"
#include "platform/ui/StdCtrls.h"
#include "platform/ui/qt/QtBridge.h"

namespace vcl {

namespace {

// The toolkit's application: every event passes here once, so the keys of a form are seen
// before its controls see them, and no exception leaves an event.
class QxApplication : public QApplication {
 public:
  QxApplication(int& argc, char** argv) : QApplication(argc, argv) {}

  bool notify(QObject* receiver, QEvent* e) override {
    // Qt first sends a key press to the native window object, which is not a widget; the type test
    // keeps that pass from offering the key a second time.
    if (e->type() == QEvent::KeyPress && receiver->isWidgetType()) {
      auto* ke = static_cast<QKeyEvent*>(e);
      uint16_t key = FromQtKey(ke->key());
      if (key != 0) {
        TShiftState shift;
        if (ke->modifiers() & Qt::ShiftModifier) shift.Include(ssShift);
        if (ke->modifiers() & Qt::AltModifier) shift.Include(ssAlt);
        if (ke->modifiers() & Qt::ControlModifier) shift.Include(ssCtrl);
        bool used = false;
        Guard(nullptr,
              [&] { used = TQtAccess::KeyPressed(static_cast<QWidget*>(receiver), key, shift); });
        // Returning true without calling the base class means the receiving widget never sees the
        // key.
        if (used) return true;
      }
    }
    try {
      return QApplication::notify(receiver, e);
    } catch (...) {
      // HandleException has to be called inside the catch block, since it picks up the current
      // exception. It may throw itself, from an OnException handler or the message box, and that
      // must not unwind through Qt's event code either.
      try {
        if (Application()) Application()->HandleException(nullptr);
      } catch (...) {
      }
      return false;
    }
  }
};

// QApplication keeps referring to argc and argv for its whole life, so these need static storage.
int gArgc = 1;
char gArgv0[] = "QX6";
char* gArgv[] = {gArgv0, nullptr};

// Set only when Forms_Initialize creates the Qt application. It stays null if one existed already,
// and Forms_Finalize then leaves that one alone.
std::unique_ptr<QxApplication> gQtApp;
TApplication* gApplication = nullptr;
TScreen* gScreen = nullptr;

// A form still alive (Release checks before freeing).
bool FormAlive(TCustomForm* form) {
  // Compares addresses only and does not touch the form, so it can be asked about a pointer whose
  // form has been freed.
  return gScreen && gScreen->HasForm(form);
}

class TFormPeer : public TWidgetPeer {
 public:
  explicit TFormPeer(TControl* c) : TWidgetPeer(c, new QxWidget<QWidget>(c)) {
    // The form decides when its window dies; Qt must not delete the widget on close.
    widget->setAttribute(Qt::WA_DeleteOnClose, false);
  }
};

// The offscreen platform cannot raise windows and says so; it has no stacking to change.
void BringToFront(QWidget* w) {
  if (QGuiApplication::platformName() == QLatin1String("offscreen")) return;
  w->raise();
  w->activateWindow();
}

// Makes a waiting processEvents return although no event arrived, so that the loop around it tests
// its condition again.
void WakeUp() {
  if (QAbstractEventDispatcher* d =
          QAbstractEventDispatcher::instance(qApp ? qApp->thread() : nullptr))
    d->wakeUp();
}

}  // namespace

// ---- TCustomForm ------------------------------------------------------------------------

TCustomForm::TCustomForm(rtl::TComponent* owner) : TWinControl(owner) {
  visible_ = false;
  SetBounds(0, 0, 320, 240);
  SetPeer(new TFormPeer(this));
  // Needs the peer, so it comes after SetPeer.
  ApplyWindowFlags();
  if (gScreen) gScreen->forms_.push_back(this);
}

TCustomForm::~TCustomForm() {
  // The form leaves every list of the screen first, so that no lookup made during the rest of the
  // destruction returns it.
  if (gScreen) {
    auto& forms = gScreen->forms_;
    forms.erase(std::remove(forms.begin(), forms.end(), this), forms.end());
    auto& modal = gScreen->modalForms_;
    modal.erase(std::remove(modal.begin(), modal.end(), this), modal.end());
    if (gScreen->lastShown_ == this) gScreen->lastShown_ = nullptr;
  }
  if (Peer() && Peer()->widget) Peer()->widget->hide();
  activeControl_ = nullptr;
}

void TCustomForm::AfterConstruction() {
  TWinControl::AfterConstruction();
  OnCreate(this);
}

void TCustomForm::BeforeDestruction() {
  if (!ComponentState().Contains(rtl::csDestroying)) {
    // An exception from OnDestroy is swallowed, because the destruction has to go on to the base
    // class.
    try {
      OnDestroy(this);
    } catch (...) {
    }
  }
  TWinControl::BeforeDestruction();
}

void TCustomForm::Notification(rtl::TComponent* component, rtl::TOperation operation) {
  TWinControl::Notification(component, operation);
  // Without this activeControl_ would keep pointing at a freed control.
  if (operation == rtl::opRemove && component == activeControl_) activeControl_ = nullptr;
}

void TCustomForm::SetVisible(bool value) {
  QWidget* w = Peer() ? Peer()->widget.data() : nullptr;
  if (value) {
    if (visible_ && w && w->isVisible()) {
      BringToFront(w);
      return;
    }
    // Set before OnShow runs, so that a handler can call Hide and have it noticed by the test
    // below.
    visible_ = true;
    DoShow();
    if (!visible_) return;  // OnShow hid it again
    // Placed after OnShow, so a size set there counts in the centring, and only on the first show,
    // so later shows keep the position.
    if (!placed_) PlaceWindow();
    placed_ = true;
    if (w) {
      w->show();
      BringToFront(w);
    }
    if (activeControl_ && activeControl_->CanFocus() && activeControl_->Peer() &&
        activeControl_->Peer()->widget)
      activeControl_->Peer()->widget->setFocus(Qt::OtherFocusReason);
    if (gScreen) gScreen->lastShown_ = this;
  } else {
    if (!visible_) return;
    visible_ = false;
    if (w) w->hide();
    DoHide();
  }
}

void TCustomForm::DoShow() {
  OnShow(this);
}

void TCustomForm::DoHide() {
  OnHide(this);
}

void TCustomForm::DoClose(TCloseAction& action) {
  OnClose(this, action);
}

void TCustomForm::PlaceWindow() {
  // On a 1920 pixel wide screen a form 320 wide gets left = (1920 - 320) / 2 = 800.
  auto centreOn = [this](int x, int y, int w, int h) {
    SetBounds(x + (w - Width()) / 2, y + (h - Height()) / 2, Width(), Height());
  };
  const int sw = gScreen ? gScreen->Width() : 0;
  const int sh = gScreen ? gScreen->Height() : 0;
  switch (position_) {
    case poScreenCenter:
    case poDesktopCenter:
      centreOn(0, 0, sw, sh);
      break;
    case poMainFormCenter:
    case poOwnerFormCenter: {
      TCustomForm* around = nullptr;
      if (position_ == poMainFormCenter)
        around = gApplication ? gApplication->MainForm() : nullptr;
      else
        around = dynamic_cast<TCustomForm*>(Owner());
      // An absent or hidden main form, or an owner that is no visible form, falls back to the
      // centre of the screen.
      if (around && around != this && around->Visible())
        centreOn(around->Left(), around->Top(), around->Width(), around->Height());
      else
        centreOn(0, 0, sw, sh);
      break;
    }
    default:
      break;
  }
}

void TCustomForm::SetBorderStyle(TFormBorderStyle value) {
  borderStyle_ = value;
  ApplyWindowFlags();
}

void TCustomForm::SetBorderIcons(TBorderIcons value) {
  borderIcons_ = value;
  ApplyWindowFlags();
}

// Rebuilds the window flags from border style and icons. Without biSystemMenu there is no close
// button, and minimize and maximize go with it; a dialog border does not get those two in any
// case.
void TCustomForm::ApplyWindowFlags() {
  QWidget* w = Peer() ? Peer()->widget.data() : nullptr;
  if (!w) return;
  Qt::WindowFlags flags = Qt::Window;
  if (borderStyle_ == bsNone) {
    flags |= Qt::FramelessWindowHint;
  } else {
    if (borderStyle_ == bsDialog) flags = Qt::Dialog;
    if (borderStyle_ == bsToolWindow || borderStyle_ == bsSizeToolWin) flags = Qt::Tool;
    // CustomizeWindowHint switches off Qt's default title bar hints, so only the ones named here
    // appear.
    flags |= Qt::CustomizeWindowHint | Qt::WindowTitleHint;
    if (borderIcons_.Contains(biSystemMenu)) {
      flags |= Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint;
      if (borderStyle_ != bsDialog) {
        if (borderIcons_.Contains(biMinimize)) flags |= Qt::WindowMinimizeButtonHint;
        if (borderIcons_.Contains(biMaximize)) flags |= Qt::WindowMaximizeButtonHint;
      }
    }
  }
  // setWindowFlags hides a visible widget, so the state is read beforehand and the window shown
  // again at the end.
  const bool shown = w->isVisible();
  w->setWindowFlags(flags);
  w->setGeometry(Left(), Top(), Width(), Height());
  if (shown) w->show();
}

// Null clears the active control. On a form that is not showing the choice is only stored, and
// SetVisible sets the focus when the form appears.
void TCustomForm::SetActiveControl(TWinControl* control) {
  if (control == activeControl_) return;
  if (control && GetParentForm(control) != this)
    throw EInvalidOperation("Cannot focus a disabled or invisible window");
  activeControl_ = control;
  if (control && Showing() && control->CanFocus() && control->Peer() && control->Peer()->widget)
    control->Peer()->widget->setFocus(Qt::OtherFocusReason);
}

void TCustomForm::ControlHidden(TControl* control) {
  // Walks from the active control up through its parents, so hiding a panel also clears an active
  // edit inside it.
  for (TControl* c = activeControl_; c; c = c->Parent()) {
    if (c == control) {
      activeControl_ = nullptr;
      return;
    }
  }
}

bool TCustomForm::CloseQuery() {
  // Without a handler the form may close.
  bool canClose = true;
  OnCloseQuery(this, canClose);
  return canClose;
}

void TCustomForm::Close() {
  // A modal form is not closed here. The result ends the wait in ShowModal, which then asks
  // CloseQuery through CloseModal, so the question is put once.
  if (modal_) {
    SetModalResult(mrCancel);
    return;
  }
  if (!CloseQuery()) return;
  TCloseAction action = caHide;
  DoClose(action);
  if (action == caNone) return;
  // Closing the main form ends the application whatever the action is, except caNone, which has
  // already returned.
  if (gApplication && gApplication->MainForm() == this) {
    gApplication->Terminate();
  } else if (action == caHide) {
    Hide();
  } else if (action == caMinimize) {
    if (Peer() && Peer()->widget) Peer()->widget->showMinimized();
  } else {
    Release();
  }
}

void TCustomForm::SetModalResult(TModalResult value) {
  modalResult_ = value;
  // The modal loop may be waiting for an event, and a result set without one would go unnoticed.
  if (modal_ && value != mrNone) WakeUp();
}

// Decides whether a modal result stands. If CloseQuery refuses or OnClose answers caNone, the
// result goes back to mrNone and ShowModal keeps looping. With caFree the free is only queued, as
// ShowModal still uses the form after this returns.
void TCustomForm::CloseModal() {
  TCloseAction action = caNone;
  if (CloseQuery()) {
    action = caHide;
    DoClose(action);
  }
  if (action == caNone)
    modalResult_ = mrNone;
  else if (action == caFree)
    Release();
}

TModalResult TCustomForm::ShowModal() {
  if (Visible() || !Enabled() || modal_)
    throw EInvalidOperation("Cannot make a visible window modal");
  QWidget* w = Peer() ? Peer()->widget.data() : nullptr;
  modal_ = true;
  if (gScreen) gScreen->modalForms_.push_back(this);
  if (w) w->setWindowModality(Qt::ApplicationModal);
  modalResult_ = mrNone;
  // Runs on the normal and the exception path alike, so the form does not stay modal or in
  // modalForms_ after an error.
  auto finish = [this, w] {
    modal_ = false;
    if (gScreen) {
      auto& modal = gScreen->modalForms_;
      modal.erase(std::remove(modal.begin(), modal.end(), this), modal.end());
    }
    Hide();
    if (w) w->setWindowModality(Qt::NonModal);
  };
  try {
    Show();
    do {
      gApplication->HandleMessage();
      // Termination is tested first and skips CloseModal, so a form cannot hold up the end of the
      // application by refusing to close.
      if (gApplication->Terminated())
        modalResult_ = mrCancel;
      else if (modalResult_ != mrNone)
        CloseModal();
    } while (modalResult_ == mrNone);
  } catch (...) {
    finish();
    throw;
  }
  // Copied before finish(), because that hides the form and so runs OnHide, which could change the
  // result.
  const TModalResult result = modalResult_;
  finish();
  return result;
}

// The free is queued because Release is often called from one of the form's own events, where
// deleting at once would pull the object away from running code. If the form has gone by then, for
// instance after a second Release, the call does nothing.
void TCustomForm::Release() {
  if (!gApplication) return;
  TCustomForm* self = this;
  gApplication->Queue([self] {
    if (FormAlive(self)) self->Free();
  });
}

// Returns true when the key is used up. With keyPreview_ the form's OnKeyDown comes first, and it
// swallows a key by setting it to 0.
bool TCustomForm::DialogKey(uint16_t& key, TShiftState shift, TControl* target) {
  if (keyPreview_ && OnKeyDown) {
    OnKeyDown(this, key, shift);
    if (key == 0) return true;
  }
  if (key != VK_RETURN && key != VK_ESCAPE) return false;
  if (key == VK_RETURN) {
    // In an editable memo Enter has to insert a line; in a read-only one it goes on to the default
    // button.
    if (auto* memo = dynamic_cast<TCustomMemo*>(target); memo && !memo->ReadOnly()) return false;
  }
  // A focused button takes Enter ahead of the default button. Escape always goes through the
  // search.
  TButton* button = key == VK_RETURN ? dynamic_cast<TButton*>(target) : nullptr;
  if (!button) {
    // The default (Enter) or cancel (Escape) button of the form.
    std::vector<TWinControl*> stack{this};
    // Searches the tree with a stack of its own. The children of one container are looked at
    // before nested containers, and hidden or disabled buttons are passed over. The break leaves
    // only the inner loop; the outer one stops because button is set.
    while (!stack.empty() && !button) {
      TWinControl* wc = stack.back();
      stack.pop_back();
      for (int i = 0; i < wc->ControlCount(); ++i) {
        TControl* c = wc->Controls(i);
        if (auto* b = dynamic_cast<TButton*>(c)) {
          if ((key == VK_RETURN ? b->Default() : b->Cancel()) && b->Showing() && b->Enabled()) {
            button = b;
            break;
          }
        }
        if (auto* child = dynamic_cast<TWinControl*>(c)) stack.push_back(child);
      }
    }
  }
  // Still needed for a focused button, which did not pass the tests of the search.
  if (!button || !button->Showing() || !button->Enabled()) return false;
  button->Click();
  return true;
}

// ---- TApplication ------------------------------------------------------------------------

TApplication::TApplication(rtl::TComponent* owner) : rtl::TComponent(owner) {}

TApplication::~TApplication() {
  // Frees the owned components while this class is still whole, so their removal notices still
  // reach the Notification override.
  DestroyComponents();
}

void TApplication::SetTitle(std::string value) {
  // Kept for the dialogs that show it; not handed to the toolkit as the display name, which
  // the X11 window layer appends to every window's caption.
  title_ = std::move(value);
}

void TApplication::Notification(rtl::TComponent* component, rtl::TOperation operation) {
  rtl::TComponent::Notification(component, operation);
  if (operation == rtl::opRemove && component == mainForm_) mainForm_ = nullptr;
}

void TApplication::Run() {
  if (mainForm_ && showMainForm_) mainForm_->Show();
  // An exception is reported and the loop goes on; only Terminate ends it.
  while (!terminated_) {
    try {
      HandleMessage();
    } catch (...) {
      HandleException(this);
    }
  }
}

void TApplication::Terminate() {
  // The flag is set before the wake-up, so the loop finds it when it tests again.
  terminated_ = true;
  WakeUp();
}

// Handles what is pending and returns without waiting, unlike HandleMessage, which blocks until
// something arrives.
void TApplication::ProcessMessages() {
  QCoreApplication::sendPostedEvents();
  QCoreApplication::processEvents(QEventLoop::AllEvents);
}

void TApplication::HandleMessage() {
  QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
}

bool TApplication::ProcessMessagesUntil(const std::function<bool()>& done, uint32_t timeoutMs) {
  QDeadlineTimer deadline(static_cast<qint64>(timeoutMs));
  // Wakes the wait below when the time is up.
  QTimer guard;
  guard.setSingleShot(true);
  guard.start(static_cast<int>(timeoutMs));
  // The condition is tested before the first wait, so one that already holds returns true even
  // with a timeout of 0. It gets a last test once the time is up.
  while (!done()) {
    if (deadline.hasExpired()) return done();
    QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
  }
  return true;
}

// The call runs later from the event loop of the application's thread, even when queued from that
// same thread. Without a Qt application it is dropped.
void TApplication::Queue(std::function<void()> call) {
  if (!qApp) return;
  QMetaObject::invokeMethod(
      qApp, [call = std::move(call)] { Guard(gApplication, [&] { call(); }); },
      Qt::QueuedConnection);
}

void TApplication::HandleException(rtl::TObject* sender) {
  std::unique_ptr<rtl::Exception> e = rtl::AcquireCurrentException();
  // EAbort is the silent exception: it ends an operation without any message.
  if (!e || e->Is<rtl::EAbort>()) return;
  if (OnException)
    OnException(sender ? sender : this, *e);
  else
    ShowException(*e);
}

void TApplication::ShowException(const rtl::Exception& e) {
  std::string msg = e.Message();
  // Letters and digits sort above '.', so "Disk full" becomes "Disk full." while "Done." and
  // "Done!" stay as they are. The cast keeps UTF-8 bytes from comparing as negative where char is
  // signed.
  if (!msg.empty() && static_cast<unsigned char>(msg.back()) > '.') msg += '.';
  MessageBox(msg, title_, MB_OK | MB_ICONERROR);
}

int TApplication::MessageBox(const std::string& text, const std::string& caption, uint32_t flags) {
  TMsgDlgButtons buttons;
  // The lowest four bits choose the buttons and the next four the icon, so the two can be combined
  // with |. An unlisted button value gives a lone OK, an unlisted icon value mtCustom.
  switch (flags & 0xF) {
    case MB_OKCANCEL:
      buttons = {mbOK, mbCancel};
      break;
    case MB_YESNOCANCEL:
      buttons = {mbYes, mbNo, mbCancel};
      break;
    case MB_YESNO:
      buttons = {mbYes, mbNo};
      break;
    default:
      buttons = {mbOK};
      break;
  }
  TMsgDlgType type = mtCustom;
  switch (flags & 0xF0) {
    case MB_ICONERROR:
      type = mtError;
      break;
    case MB_ICONQUESTION:
      type = mtConfirmation;
      break;
    case MB_ICONWARNING:
      type = mtWarning;
      break;
    case MB_ICONINFORMATION:
      type = mtInformation;
      break;
    default:
      break;
  }
  rtl::Owned<TForm> form(CreateMessageDialog(text, type, buttons));
  // Replaces the caption that CreateMessageDialog derived from the type.
  form->SetCaption(caption);
  return form->ShowModal();
}

// ---- TScreen -----------------------------------------------------------------------------

int TScreen::Width() const {
  QScreen* s = QGuiApplication::primaryScreen();
  return s ? s->geometry().width() : 0;
}

int TScreen::Height() const {
  QScreen* s = QGuiApplication::primaryScreen();
  return s ? s->geometry().height() : 0;
}

int TScreen::PixelsPerInch() const {
  QScreen* s = QGuiApplication::primaryScreen();
  // Adding 0.5 rounds to the nearest whole number: 95.6 gives 96, where the cast alone would give
  // 95.
  return s ? static_cast<int>(s->logicalDotsPerInch() + 0.5) : 96;
}

TCustomForm* TScreen::Forms(int index) const {
  if (index < 0 || index >= FormCount())
    throw rtl::EListError("List index out of bounds (" + std::to_string(index) + ")");
  return forms_[static_cast<size_t>(index)];
}

bool TScreen::HasForm(const TCustomForm* form) const {
  return std::find(forms_.begin(), forms_.end(), form) != forms_.end();
}

// The innermost modal form wins, even over the window Qt calls active. The last shown form is the
// fallback when the active window belongs to no listed form, and it counts only while visible.
TCustomForm* TScreen::ActiveForm() const {
  if (!modalForms_.empty()) return modalForms_.back();
  if (QWidget* w = QApplication::activeWindow()) {
    if (auto* form = dynamic_cast<TCustomForm*>(ControlOfWidget(w)); form && FormAlive(form))
      return form;
  }
  return lastShown_ && lastShown_->Visible() ? lastShown_ : nullptr;
}

// ---- Unit --------------------------------------------------------------------------------

TApplication* Application() {
  return gApplication;
}

TScreen* Screen() {
  return gScreen;
}

void Forms_Initialize() {
  // A second call changes nothing.
  if (gApplication) return;
  if (!qApp) {
    const char* platform = std::getenv("QT_QPA_PLATFORM");
    const bool named = platform && *platform;
    // Tested in advance because Qt aborts the process when it cannot reach a display, while an
    // exception can still be caught. An empty QT_QPA_PLATFORM counts as unset.
    if (!named && !std::getenv("DISPLAY") && !std::getenv("WAYLAND_DISPLAY"))
      throw rtl::Exception(
          "Cannot open the display: neither DISPLAY nor WAYLAND_DISPLAY is set (set "
          "QT_QPA_PLATFORM=offscreen to run without one)");
    gQtApp = std::make_unique<QxApplication>(gArgc, gArgv);
    // Hiding the last window must not make Qt quit; the end of the program is left to Terminate.
    QApplication::setQuitOnLastWindowClosed(false);
  }
  gScreen = new TScreen(nullptr);
  gApplication = new TApplication(nullptr);
}

// The application goes first, because the forms it owns take themselves off the screen's lists as
// they die. The screen follows, and Qt comes last, since widgets must not outlive the
// QApplication.
void Forms_Finalize() {
  if (gApplication) {
    TApplication* app = gApplication;
    app->Free();
    gApplication = nullptr;
  }
  if (gScreen) {
    gScreen->Free();
    gScreen = nullptr;
  }
  if (gQtApp) {
    // Carries out deletions that were put off with deleteLater while the Qt application still
    // exists.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    gQtApp.reset();
  }
}

}  // namespace vcl
