// Message dialogs and the common dialogs (saving a file, printer set-up).
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "platform/rtl/Components.h"
#include "platform/ui/Forms.h"

namespace vcl {

enum TMsgDlgType : uint8_t { mtWarning, mtError, mtInformation, mtConfirmation, mtCustom };
enum TMsgDlgBtn : uint8_t {
  mbYes,
  mbNo,
  mbOK,
  mbCancel,
  mbAbort,
  mbRetry,
  mbIgnore,
  mbAll,
  mbNoToAll,
  mbYesToAll,
  mbHelp
};
using TMsgDlgButtons = TEnumSet<TMsgDlgBtn>;

inline constexpr TMsgDlgButtons mbYesNoCancel{mbYes, mbNo, mbCancel};
inline constexpr TMsgDlgButtons mbOKCancel{mbOK, mbCancel};

// A message form: the caption by the type ("Warning", "Error", "Information", "Confirm",
// the application's title for mtCustom), the message in the label "Message" and one
// button per kind, in the order of TMsgDlgBtn, named "Yes", "No", "OK", "Cancel",
// "Abort", "Retry", "Ignore", "All", "NoToAll", "YesToAll", "Help" and giving their modal
// results. OK (else Yes) is the default button, Cancel (else No, else OK) the cancel
// button. The caller frees the form.
TForm* CreateMessageDialog(const std::string& msg, TMsgDlgType type, TMsgDlgButtons buttons);
// Shows a message form modally and answers its modal result (mrCancel when closed
// through its close box).
int MessageDlg(const std::string& msg, TMsgDlgType type, TMsgDlgButtons buttons, int helpCtx);
// The message with an OK button under the application's title.
void ShowMessage(const std::string& msg);

// ---- Common dialogs --------------------------------------------------------------------

class TCommonDialog : public rtl::TComponent {
  RTL_CLASS(TCommonDialog, rtl::TComponent)
 public:
  using rtl::TComponent::TComponent;
  // Shows the dialog modally; true when the user confirmed it.
  virtual bool Execute();

 protected:
  // The window system's own dialog.
  virtual bool ExecuteWindow() = 0;
};

// Answers a common dialog in place of the user: tests and scripted runs install one.
// The handler may change the dialog (its file name) and answers what Execute answers.
using TCommonDialogHandler = std::function<bool(TCommonDialog& dialog)>;
// Installs the handler (an empty one restores the window system's dialogs) and returns
// the previous one.
TCommonDialogHandler SetCommonDialogHandler(TCommonDialogHandler handler);

enum TOpenOption : uint8_t { ofOverwritePrompt, ofHideReadOnly, ofPathMustExist, ofFileMustExist };
using TOpenOptions = TEnumSet<TOpenOption>;

class TSaveDialog : public TCommonDialog {
  RTL_CLASS(TSaveDialog, TCommonDialog)
 public:
  using TCommonDialog::TCommonDialog;
  const std::string& FileName() const { return fileName_; }
  void SetFileName(std::string value) { fileName_ = std::move(value); }
  // Added, with a full stop, to a chosen name that has no extension ("txt" or ".txt").
  const std::string& DefaultExt() const { return defaultExt_; }
  void SetDefaultExt(std::string value) { defaultExt_ = std::move(value); }
  const std::string& InitialDir() const { return initialDir_; }
  void SetInitialDir(std::string value) { initialDir_ = std::move(value); }
  // "Text files|*.txt|All files|*".
  const std::string& Filter() const { return filter_; }
  void SetFilter(std::string value) { filter_ = std::move(value); }
  const std::string& Title() const { return title_; }
  void SetTitle(std::string value) { title_ = std::move(value); }
  TOpenOptions Options() const { return options_; }
  void SetOptions(TOpenOptions value) { options_ = value; }

  bool Execute() override;

 protected:
  bool ExecuteWindow() override;

 private:
  std::string fileName_;
  std::string defaultExt_;
  std::string initialDir_;
  std::string filter_;
  std::string title_;
  TOpenOptions options_;
};

// Chooses the printer that printing uses (Printing.h).
class TPrinterSetupDialog : public TCommonDialog {
  RTL_CLASS(TPrinterSetupDialog, TCommonDialog)
 public:
  using TCommonDialog::TCommonDialog;

 protected:
  bool ExecuteWindow() override;
};

}  // namespace vcl
