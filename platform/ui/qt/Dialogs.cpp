/*
 * Builds message boxes out of ordinary forms, labels and buttons, and runs the file-save and
 * printer dialogs through Qt. CreateMessageDialog lays a box out completely; the caller then shows
 * it modally and gets the modal result back as the answer. The common dialogs pass through
 * TCommonDialog::Execute, which gives an installed handler the first claim and otherwise opens the
 * dialog's own window. The user's choices end up in the dialog object or in the global printer.
 */
#include "platform/ui/Dialogs.h"

#include <QFileDialog>
#include <QPrintDialog>
#include <QPrinter>
#include <QPrinterInfo>
#include <algorithm>
#include <array>
#include <mutex>

#include "platform/rtl/SysUtils.h"
#include "platform/ui/ExtCtrls.h"
#include "platform/ui/Printing.h"
#include "platform/ui/StdCtrls.h"
#include "platform/ui/qt/QtBridge.h"

namespace vcl {

namespace {

// The name becomes the component name by which CreateMessageDialog finds a button again, so names
// must stay unique and differ from "Message". A result of mrNone, as for Help, is the value on
// which ShowModal keeps looping.
struct TButtonKind {
  const char* name;
  const char* caption;
  TModalResult result;
};

// In the order of TMsgDlgBtn.
constexpr std::array<TButtonKind, 11> kButtons = {{
    {"Yes", "&Yes", mrYes},
    {"No", "&No", mrNo},
    {"OK", "OK", mrOk},
    {"Cancel", "Cancel", mrCancel},
    {"Abort", "&Abort", mrAbort},
    {"Retry", "&Retry", mrRetry},
    {"Ignore", "&Ignore", mrIgnore},
    {"All", "&All", mrAll},
    {"NoToAll", "N&o to All", mrNoToAll},
    {"YesToAll", "Yes to &All", mrYesToAll},
    {"Help", "&Help", mrNone},
}};

// Indexed directly by TMsgDlgType, so the order must follow that enum. mtCustom has no entry and
// has to be caught before indexing.
constexpr std::array<const char*, 4> kCaptions = {"Warning", "Error", "Information", "Confirm"};

// Guards commonDialogHandler. It is held only to swap or copy the handler, not while one runs.
std::mutex handlerLock;
TCommonDialogHandler commonDialogHandler;

}  // namespace

// The caller owns the returned form, and the form owns the label and buttons. Until release() the
// Owned holder frees a half-built form if a step throws.
TForm* CreateMessageDialog(const std::string& msg, TMsgDlgType type, TMsgDlgButtons buttons) {
  constexpr int kMargin = 12;
  constexpr int kButtonWidth = 75;
  constexpr int kButtonHeight = 25;
  constexpr int kGap = 8;
  rtl::Owned<TForm> form(rtl::Create<TForm>(nullptr));
  form->SetBorderStyle(bsDialog);
  form->SetPosition(poScreenCenter);
  form->SetCaption(type == mtCustom ? (Application() ? Application()->Title() : std::string())
                                    : std::string(kCaptions[type]));

  TLabel* label = rtl::Create<TLabel>(form.get());
  label->SetName("Message");
  label->SetParent(form.get());
  label->SetCaption(msg);
  // Half the screen, but at least 200: a 1920 pixel screen allows 960, and 400 is used when there
  // is no screen object.
  const int maxText = std::max(Screen() ? Screen()->Width() / 2 : 400, 200);
  if (label->Width() > maxText) {
    label->SetWordWrap(true);
    label->SetBounds(0, 0, maxText, 0);
  }
  label->SetBounds(kMargin, kMargin, label->Width(), label->Height());

  std::vector<TButton*> made;
  // The table decides the order from left to right, whatever order the caller named the buttons
  // in.
  for (size_t i = 0; i < kButtons.size(); ++i) {
    if (!buttons.Contains(static_cast<TMsgDlgBtn>(i))) continue;
    TButton* b = rtl::Create<TButton>(form.get());
    b->SetName(kButtons[i].name);
    b->SetCaption(kButtons[i].caption);
    b->SetModalResult(kButtons[i].result);
    b->SetParent(form.get());
    made.push_back(b);
  }
  auto find = [&](TMsgDlgBtn kind) {
    return buttons.Contains(kind) ? static_cast<TButton*>(form->FindComponent(kButtons[kind].name))
                                  : nullptr;
  };
  // Enter goes to OK, then Yes, then the leftmost button. For Yes, No and Cancel that makes Yes
  // the default and Cancel the Escape button.
  TButton* def = find(mbOK);
  if (!def) def = find(mbYes);
  if (!def && !made.empty()) def = made.front();
  if (def) def->SetDefault(true);
  // A box with OK alone uses it for Escape too. Abort, Retry and Ignore leave Escape without a
  // button.
  TButton* cancel = find(mbCancel);
  if (!cancel) cancel = find(mbNo);
  if (!cancel) cancel = find(mbOK);
  if (cancel) cancel->SetCancel(true);

  // The last button has no gap after it: three buttons take 3 * 83 - 8 = 241 pixels. With a label
  // 300 wide the client width is 324 and the row starts at 41.
  const int rowWidth =
      made.empty() ? 0 : static_cast<int>(made.size()) * (kButtonWidth + kGap) - kGap;
  const int clientWidth = std::max(label->Width(), rowWidth) + 2 * kMargin;
  const int buttonTop = label->Top() + label->Height() + kMargin;
  int left = (clientWidth - rowWidth) / 2;
  for (TButton* b : made) {
    b->SetBounds(left, buttonTop, kButtonWidth, kButtonHeight);
    left += kButtonWidth + kGap;
  }
  form->SetClientWidth(clientWidth);
  form->SetClientHeight(buttonTop + (made.empty() ? 0 : kButtonHeight) + kMargin);
  if (def) form->SetActiveControl(def);
  return form.release();
}

// The last argument is ignored. The form is freed on return, after its result has been read.
int MessageDlg(const std::string& msg, TMsgDlgType type, TMsgDlgButtons buttons, int) {
  rtl::Owned<TForm> form(CreateMessageDialog(msg, type, buttons));
  return form->ShowModal();
}

void ShowMessage(const std::string& msg) {
  MessageDlg(msg, mtCustom, {mbOK}, 0);
}

// ---- Common dialogs ------------------------------------------------------------------------

TCommonDialogHandler SetCommonDialogHandler(TCommonDialogHandler handler) {
  std::lock_guard<std::mutex> lock(handlerLock);
  TCommonDialogHandler previous = std::move(commonDialogHandler);
  commonDialogHandler = std::move(handler);
  return previous;
}

// The handler is copied and the lock dropped before the call, so a handler may install another one
// or open a further dialog without deadlock.
bool TCommonDialog::Execute() {
  TCommonDialogHandler handler;
  {
    std::lock_guard<std::mutex> lock(handlerLock);
    handler = commonDialogHandler;
  }
  return handler ? handler(*this) : ExecuteWindow();
}

// The default extension is added after either route, handler or window. With "txt",
// "/home/a.b/report" becomes "/home/a.b/report.txt", since only the part after the last slash is
// searched for a dot.
bool TSaveDialog::Execute() {
  if (!TCommonDialog::Execute()) return false;
  if (!defaultExt_.empty() && !fileName_.empty()) {
    // Without a slash find_last_of gives npos, and npos + 1 wraps to 0, which takes the whole
    // name.
    const std::string name = fileName_.substr(fileName_.find_last_of('/') + 1);
    if (name.find('.') == std::string::npos)
      fileName_ += defaultExt_.front() == '.' ? defaultExt_ : "." + defaultExt_;
  }
  return true;
}

bool TSaveDialog::ExecuteWindow() {
  QFileDialog dialog(nullptr, ToQ(title_), ToQ(initialDir_));
  dialog.setOption(QFileDialog::DontUseNativeDialog, true);
  dialog.setAcceptMode(QFileDialog::AcceptSave);
  // Qt asks before overwriting unless told not to, hence the negation.
  dialog.setOption(QFileDialog::DontConfirmOverwrite, !options_.Contains(ofOverwritePrompt));
  if (!filter_.empty()) {
    // "Text files|*.txt|All files|*" becomes "Text files (*.txt)", "All files (*)".
    QStringList parts = ToQ(filter_).split(QChar('|'));
    QStringList filters;
    // Parts are taken in pairs, so an unpaired last part is dropped. A mask such as "*.htm;*.html"
    // becomes "*.htm *.html", the separator Qt expects.
    for (qsizetype i = 0; i + 1 < parts.size(); i += 2)
      filters << parts[i] + QStringLiteral(" (") + parts[i + 1].replace(QChar(';'), QChar(' ')) +
                     QStringLiteral(")");
    dialog.setNameFilters(filters);
  }
  if (!fileName_.empty()) dialog.selectFile(ToQ(fileName_));
  dialog.setWindowModality(Qt::ApplicationModal);
  // fileName_ is written only after acceptance, so cancelling keeps the earlier name.
  if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return false;
  fileName_ = FromQ(dialog.selectedFiles().front());
  return true;
}

bool TPrinterSetupDialog::ExecuteWindow() {
  QPrinter printer;
  // Starts the dialog on the printer chosen before; an empty name leaves Qt's default.
  if (!Printer().PrinterName().empty()) printer.setPrinterName(ToQ(Printer().PrinterName()));
  QPrintDialog dialog(&printer);
  dialog.setWindowModality(Qt::ApplicationModal);
  if (dialog.exec() != QDialog::Accepted) return false;
  Printer().SetPrinterName(FromQ(printer.printerName()));
  if (printer.outputFormat() == QPrinter::PdfFormat)
    Printer().SetOutputFileName(FromQ(printer.outputFileName()));
  return true;
}

}  // namespace vcl
