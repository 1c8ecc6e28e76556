// The makers' message dialog: a text area and up to seven buttons chosen by a mask; it can
// save its text to a file and print it.
#pragma once

#include <cstdint>
#include <string>

#include "app/Utility/lxbitBtn.h"
#include "platform/ui/ComCtrls.h"
#include "platform/ui/Dialogs.h"
#include "platform/ui/ExtCtrls.h"
#include "platform/ui/Forms.h"
#include "platform/ui/Printing.h"

namespace qx {

// Button mask bits.
inline constexpr uint8_t kDlgClose = 2;
inline constexpr uint8_t kDlgYes = 4;
inline constexpr uint8_t kDlgNo = 8;
inline constexpr uint8_t kDlgOK = 16;
inline constexpr uint8_t kDlgPrint = 32;
inline constexpr uint8_t kDlgSetup = 64;
inline constexpr uint8_t kDlgSave = 128;

// The dialogs' background (the tooltip colour until InitAppTools sets $F0FBFF) and whether
// Enter may press the default button.
extern vcl::TColor DialogColor;
extern bool EnterAllowed;

class TfrmDialog : public vcl::TForm {
  RTL_CLASS(TfrmDialog, vcl::TForm)
 public:
  explicit TfrmDialog(rtl::TComponent* owner);

  vcl::TRichEdit* RE;
  vcl::TPanel* Panel;
  TlxbitBtn* B_Save;
  TlxbitBtn* B_Setup;
  TlxbitBtn* B_Print;
  TlxbitBtn* B_Yes;
  TlxbitBtn* B_No;
  TlxbitBtn* B_OK;
  TlxbitBtn* B_Close;
  TlxbitBtn* B_None;
  vcl::TRichEditReportLink* ReportLink;
  vcl::TSaveDialog* SaveDialog;
  vcl::TPrinterSetupDialog* PrinterSetupDialog;

  uint8_t Buttons = 16;
  // 1 Close, 2 Yes, 3 No, 4 OK, 5 Print, 6 Setup, 7 Save; 0 none.
  uint8_t DefaultButton = 0;

  void FormShow(rtl::TObject* sender);
  void FormResize(rtl::TObject* sender);
  void FormKeyDown(rtl::TObject* sender, uint16_t& key, vcl::TShiftState shift);
  void B_SaveClick(rtl::TObject* sender);
  void B_SetupClick(rtl::TObject* sender);
  void B_PrintClick(rtl::TObject* sender);

 private:
  TlxbitBtn* MakeButton(const char* name, const char* caption, int modalResult);
};

// The dialog's size for a screen: its proportions and a third of its size (a third of
// the width on a portrait screen, else a third of the height).
void DialogSizeFor(int screenWidth, int screenHeight, int& width, int& height);

// Shows the dialog modally and answers its modal result; 2 when anything raised while it
// was built or shown.
int ShowDialog(const std::string& caption, const std::string& text, uint8_t buttons,
               uint8_t defaultButton);
// OK only (with the given default button), or OK and Print (no default) with withPrint.
int ShowMessageDialog(const std::string& caption, const std::string& text, uint8_t defaultButton,
                      bool withPrint);

void lxDialogs_Initialize();
void lxDialogs_Finalize();

}  // namespace qx
