/*
 * Builds and runs a modal message dialog with a read-only text area above a row of buttons.
 * ShowDialog creates the form, sizes it with DialogSizeFor, fills in the text, stores the button
 * mask and default button, and then runs it. FormShow turns the mask into visible buttons and
 * FormResize spreads them over the panel. Yes, No, OK and Close carry a modal result that ends the
 * dialog, while Save, Setup and Print act through click handlers. DialogColor and EnterAllowed are
 * shared by all dialogs.
 */
#include "app/Utility/lxDialogs.h"

#include <cmath>

#include "app/Utility/lxAppTools.h"
#include "app/Utility/lxClock.h"
#include "app/Utility/lxSysInfo.h"
#include "app/Utility/lxUtils.h"
#include "platform/rtl/DateUtils.h"

namespace qx {

// Read when ShowDialog builds a form, so a change shows in the next dialog and not in one already
// open.
vcl::TColor DialogColor = vcl::clInfoBk;
bool EnterAllowed = true;

namespace {

// The button of each default-button number (1 to 7).
TlxbitBtn* DefaultButtonOf(TfrmDialog& f, uint8_t number) {
  // Number n stands for the button whose mask bit is 1 << n: 4 is OK, and kDlgOK is 16.
  switch (number) {
    case 1:
      return f.B_Close;
    case 2:
      return f.B_Yes;
    case 3:
      return f.B_No;
    case 4:
      return f.B_OK;
    case 5:
      return f.B_Print;
    case 6:
      return f.B_Setup;
    case 7:
      return f.B_Save;
    default:
      return nullptr;
  }
}

}  // namespace

TfrmDialog::TfrmDialog(rtl::TComponent* owner) : vcl::TForm(owner) {
  SetPosition(vcl::poMainFormCenter);
  // The form must see a key before the focused button does, or FormKeyDown could not swallow
  // Return.
  SetKeyPreview(true);
  SetFont(vcl::TFont{"Arial", 11, vcl::clWindowText, {}});

  Panel = rtl::Create<vcl::TPanel>(this);
  Panel->SetName("Panel");
  Panel->SetHeight(60);
  Panel->SetAlign(vcl::alBottom);
  Panel->SetBevelOuter(vcl::bvNone);
  Panel->SetParentColor(true);
  Panel->SetParent(this);

  RE = rtl::Create<vcl::TRichEdit>(this);
  RE->SetName("RE");
  RE->SetAlign(vcl::alClient);
  RE->SetReadOnly(true);
  RE->SetScrollBars(vcl::ssVertical);
  RE->SetParent(this);

  // Buttons with mrNone leave the dialog open when clicked; the others end it with their own
  // result.
  B_Save = MakeButton("B_Save", "Save", vcl::mrNone);
  B_Setup = MakeButton("B_Setup", "Setup", vcl::mrNone);
  B_Print = MakeButton("B_Print", "Print", vcl::mrNone);
  B_Yes = MakeButton("B_Yes", "Yes", vcl::mrYes);
  B_No = MakeButton("B_No", "No", vcl::mrNo);
  B_OK = MakeButton("B_OK", "OK", vcl::mrOk);
  B_Close = MakeButton("B_Close", "Close", vcl::mrCancel);
  B_None = MakeButton("B_None", "", vcl::mrNone);
  B_Save->OnClick = vcl::Bind<&TfrmDialog::B_SaveClick>(this);
  B_Setup->OnClick = vcl::Bind<&TfrmDialog::B_SetupClick>(this);
  B_Print->OnClick = vcl::Bind<&TfrmDialog::B_PrintClick>(this);

  ReportLink = rtl::Create<vcl::TRichEditReportLink>(this);
  ReportLink->SetName("ReportLink");
  ReportLink->SetComponent(RE);
  ReportLink->SetDocumentCaption("Report");
  SaveDialog = rtl::Create<vcl::TSaveDialog>(this);
  SaveDialog->SetName("SaveDialog");
  PrinterSetupDialog = rtl::Create<vcl::TPrinterSetupDialog>(this);
  PrinterSetupDialog->SetName("PrinterSetupDialog");

  OnShow = vcl::Bind<&TfrmDialog::FormShow>(this);
  OnResize = vcl::Bind<&TfrmDialog::FormResize>(this);
  OnKeyDown = vcl::Bind<&TfrmDialog::FormKeyDown>(this);
}

TlxbitBtn* TfrmDialog::MakeButton(const char* name, const char* caption, int modalResult) {
  // The form owns the button and frees it; the panel is its parent, so positions count from the
  // panel's corner.
  TlxbitBtn* b = rtl::Create<TlxbitBtn>(this);
  b->SetName(name);
  b->SetCaption(caption);
  b->SetModalResult(modalResult);
  b->SetParent(Panel);
  return b;
}

void TfrmDialog::FormShow(rtl::TObject*) {
  Panel->SetHeight(60);
  const std::pair<TlxbitBtn*, int> placed[] = {{B_Save, 10},  {B_Setup, 60}, {B_Print, 110},
                                               {B_OK, 160},   {B_Yes, 210},  {B_No, 260},
                                               {B_Close, 310}};
  for (const auto& [b, left] : placed) b->SetBounds(left, 10, b->Width(), b->Height());
  // A button shows when its bit is set: a mask of 48 (16 + 32) shows OK and Print only.
  B_Close->SetVisible(Buttons & kDlgClose);
  B_Yes->SetVisible(Buttons & kDlgYes);
  B_No->SetVisible(Buttons & kDlgNo);
  B_OK->SetVisible(Buttons & kDlgOK);
  B_Print->SetVisible(Buttons & kDlgPrint);
  B_Setup->SetVisible(Buttons & kDlgSetup);
  B_Save->SetVisible(Buttons & kDlgSave);
  // Parks the focus on a button without a caption. A control can take the focus only while
  // visible, so it is shown at one pixel, focused and hidden again, in this order.
  B_None->SetBounds(1, 1, 1, 1);
  B_None->SetVisible(true);
  B_None->SetFocus();
  B_None->SetVisible(false);
  if (EnterAllowed) FocusIfVisible(DefaultButtonOf(*this, DefaultButton));
}

void TfrmDialog::FormResize(rtl::TObject*) {
  TlxbitBtn* row[] = {B_Save, B_Setup, B_Print, B_OK, B_Yes, B_No, B_Close};
  // Seven buttons of 40 take 280, and the rest is split into eight parts. A client width of 440
  // gives a gap of 20, so the buttons start at 10, 70, 130 and so on up to 370. Hidden buttons
  // keep their place in the row.
  const int gap = (ClientWidth() - 280) / 8;
  const int top = (Panel->Height() - 40) / 2;
  int left = gap / 2;
  for (TlxbitBtn* b : row) {
    b->SetBounds(left, top, 40, 40);
    left += 40 + gap;
  }
}

void TfrmDialog::FormKeyDown(rtl::TObject*, uint16_t& key, vcl::TShiftState) {
  // Setting the key to 0 marks it as handled, so the focused button never gets it.
  if (key == vcl::VK_RETURN && !EnterAllowed) key = 0;
}

void TfrmDialog::B_SaveClick(rtl::TObject*) {
  SaveDialog->SetDefaultExt(".txt");
  SaveDialog->SetInitialDir(PersonalFolder);
  // Nothing is written when the user cancels the file dialog.
  if (SaveDialog->Execute()) RE->Lines().SaveToFile(SaveDialog->FileName());
}

void TfrmDialog::B_SetupClick(rtl::TObject*) {
  PrinterSetupDialog->Execute();
}

void TfrmDialog::B_PrintClick(rtl::TObject*) {
  ReportLink->PageHeader()[1] = Caption();
  ReportLink->PageFooter()[0] = AppDescription + "  v" + AppVersion;
  // Without a global clock the footer takes the computer's own time.
  const rtl::TDateTime now = GlobalClock() ? GlobalClock()->GetDateTime() : rtl::Now();
  ReportLink->PageFooter()[2] = rtl::FormatDateTime("hh:nn d MMM yyyy", now);
  // Lets waiting messages, such as repaints, run before printing starts.
  if (vcl::Application()) vcl::Application()->ProcessMessages();
  ReportLink->Print();
  Close();
}

void DialogSizeFor(int screenWidth, int screenHeight, int& width, int& height) {
  // Guards the division below against a width of zero.
  if (screenWidth <= 0 || screenHeight <= 0) {
    width = height = 0;
    return;
  }
  // A 1920 x 1080 screen has ratio 0.5625, giving height 360 and width 640; a 1080 x 1920 screen
  // gives width 360 and height 640.
  const double ratio = static_cast<double>(screenHeight) / screenWidth;
  if (ratio > 1) {
    width = screenWidth / 3;
    height = static_cast<int>(std::lround(width * ratio));
  } else {
    height = screenHeight / 3;
    width = static_cast<int>(std::lround(height / ratio));
  }
}

int ShowDialog(const std::string& caption, const std::string& text, uint8_t buttons,
               uint8_t defaultButton) {
  try {
    // The owner handle frees the form on return and when something below raises.
    rtl::Owned<TfrmDialog> form(rtl::Create<TfrmDialog>(vcl::Application()));
    form->SetCaption(caption);
    form->SetColor(DialogColor);
    vcl::TFont font = form->Font();
    font.Color = vcl::clBlack;
    form->SetFont(font);
    int width = 0;
    int height = 0;
    DialogSizeFor(vcl::Screen()->Width(), vcl::Screen()->Height(), width, height);
    form->SetBounds(form->Left(), form->Top(), width, height);
    // The text starts with an empty line; CR LF, CR and LF each end a line.
    const std::string all = "\r\n" + text;
    form->RE->Lines().BeginUpdate();
    std::string line;
    // The text "A", CR LF, "B" gives three lines: an empty one, "A" and "B".
    for (size_t i = 0; i < all.size(); ++i) {
      const char c = all[i];
      if (c == '\r' || c == '\n') {
        form->RE->Lines().Add(line);
        line.clear();
        // Skips the LF of a CR LF pair, which would otherwise add an empty line.
        if (c == '\r' && i + 1 < all.size() && all[i + 1] == '\n') ++i;
      } else {
        line += c;
      }
    }
    // The last line has no line end to trigger its Add, so it is added here, even when empty.
    form->RE->Lines().Add(line);
    form->RE->Lines().EndUpdate();
    // Both must be set before ShowModal, because FormShow reads them.
    form->Buttons = buttons;
    form->DefaultButton = defaultButton;
    return form->ShowModal();
  } catch (...) {
    // A failure looks the same to the caller as a dialog that was cancelled.
    return vcl::mrCancel;
  }
}

int ShowMessageDialog(const std::string& caption, const std::string& text, uint8_t defaultButton,
                      bool withPrint) {
  if (withPrint) return ShowDialog(caption, text, kDlgOK | kDlgPrint, 0);
  return ShowDialog(caption, text, kDlgOK, defaultButton);
}

void lxDialogs_Initialize() {
  DialogColor = vcl::clInfoBk;
  EnterAllowed = true;
}

void lxDialogs_Finalize() {}

}  // namespace qx
