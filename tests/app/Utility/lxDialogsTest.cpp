/*
 * Checks the application's message dialog and its three-button warning form by running them
 * modally and operating them from a callback. The callback presses buttons or sends window
 * messages, and whatever it needs to check later is copied to locals while the dialog is up. The
 * modal call then returns the result to compare. Saving and printing are diverted to a temporary
 * folder, and the global settings changed for a test are put back afterwards.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "app/Utility/frm_Warning.h"
#include "app/Utility/lxDialogs.h"
#include "app/Utility/lxSysInfo.h"
#include "platform/ui/Dialogs.h"
#include "platform/ui/Printing.h"
#include "tests/platform/ui/UiTestSupport.h"

namespace {

using qx::TfrmDialog;

TfrmDialog& Dialog(vcl::TCustomForm& form) {
  // A cast to a reference throws if some other form is on the screen, so a wrong dialog cannot
  // pass unnoticed.
  return dynamic_cast<TfrmDialog&>(form);
}

// Shows a dialog and runs action on it once it is on the screen.
int RunDialog(uint8_t buttons, uint8_t defaultButton, std::function<void(TfrmDialog&)> action,
              const std::string& text = "Some text") {
  // The call returns only when the dialog ends, so each action has to close it, by a button or a
  // close message.
  return uitest::WithModal([action](vcl::TCustomForm& f) { action(Dialog(f)); },
                           [&] { return qx::ShowDialog("Caption", text, buttons, defaultButton); });
}

TEST(MakersDialog, TheMaskChoosesTheButtonsAndTheirResults) {
  struct Case {
    const char* press;
    int expected;
  };
  // All four buttons are shown each time and a fresh dialog is opened per press, so the result
  // depends on the button and not on the mask.
  for (const Case c : {Case{"B_OK", 1}, Case{"B_Yes", 6}, Case{"B_No", 7}, Case{"B_Close", 2}}) {
    const int result =
        RunDialog(qx::kDlgOK | qx::kDlgYes | qx::kDlgNo | qx::kDlgClose, 0, [&](TfrmDialog& d) {
          static_cast<vcl::TButton*>(d.FindComponent(c.press))->Perform(vcl::BM_CLICK);
        });
    EXPECT_EQ(result, c.expected) << c.press;
  }
  std::string shown;
  RunDialog(qx::kDlgYes | qx::kDlgSave, 0, [&](TfrmDialog& d) {
    // The text is built in the order of these names, not in the order of the mask bits.
    for (const char* name :
         {"B_Save", "B_Setup", "B_Print", "B_Yes", "B_No", "B_OK", "B_Close", "B_None"})
      if (static_cast<vcl::TControl*>(d.FindComponent(name))->Visible())
        shown += std::string(name) + " ";
    d.B_Yes->Perform(vcl::BM_CLICK);
  });
  EXPECT_EQ(shown, "B_Save B_Yes ");
}

TEST(MakersDialog, WithoutButtonsTheCloseBoxAnswersCancel) {
  // Starts at -1 so that 0 afterwards proves the action ran and found no visible control on the
  // panel.
  int visible = -1;
  const int result = RunDialog(0, 0, [&](TfrmDialog& d) {
    visible = 0;
    for (int i = 0; i < d.Panel->ControlCount(); ++i) visible += d.Panel->Controls(i)->Visible();
    d.Perform(vcl::WM_CLOSE);
  });
  EXPECT_EQ(visible, 0);
  EXPECT_EQ(result, 2);
}

TEST(MakersDialog, TheTextStartsWithAnEmptyLineAndBreaksAtEveryLineEnd) {
  std::string lines;
  std::string caption;
  vcl::TColor color = 0;
  RunDialog(
      qx::kDlgOK, 0,
      [&](TfrmDialog& d) {
        lines = d.RE->Lines().Text();
        caption = d.WindowText();
        color = d.Color();
        d.B_OK->Perform(vcl::BM_CLICK);
      },
      "one\rtwo\r\nthree\nfour");
  // A lone CR, a CR LF pair and a lone LF each end one line; the pair does not produce an extra
  // empty one. The last line gets an end as well.
  EXPECT_EQ(lines, "\r\none\r\ntwo\r\nthree\r\nfour\r\n");
  EXPECT_EQ(caption, "Caption");
  EXPECT_EQ(color, qx::DialogColor);
  EXPECT_EQ(qx::DialogColor, 0xF0FBFF);  // set by the application identity's start-up
}

TEST(MakersDialog, EnterPressesTheDefaultButtonOnlyWhenAllowed) {
  vcl::TWinControl* focused = nullptr;
  // Default button 3 is No, so Enter answers 7 although Yes is shown too.
  EXPECT_EQ(RunDialog(qx::kDlgYes | qx::kDlgNo, 3,
                      [&](TfrmDialog& d) {
                        focused = d.ActiveControl();
                        d.Perform(vcl::WM_KEYDOWN, vcl::VK_RETURN);
                      }),
            7);
  // A global switch, set back below so that later dialogs accept Enter again.
  qx::EnterAllowed = false;
  const int result = RunDialog(qx::kDlgOK, 4, [&](TfrmDialog& d) {
    focused = d.ActiveControl();
    d.Perform(vcl::WM_KEYDOWN, vcl::VK_RETURN);  // swallowed
    // Enter closes nothing here, so a queued click on OK ends the dialog and yields the 1 checked
    // below.
    vcl::Application()->Queue([&d] { d.B_OK->Perform(vcl::BM_CLICK); });
  });
  qx::EnterAllowed = true;
  EXPECT_EQ(result, 1);
  EXPECT_EQ(focused, nullptr);
  // A default button that is not shown takes no focus and does no harm.
  EXPECT_EQ(RunDialog(qx::kDlgOK, 2,
                      [&](TfrmDialog& d) {
                        focused = d.ActiveControl();
                        d.B_OK->Perform(vcl::BM_CLICK);
                      }),
            1);
  EXPECT_EQ(focused, nullptr);
}

TEST(MakersDialog, ItHasTheScreensProportionsAndAThirdOfItsSize) {
  struct Case {
    int sw, sh, w, h;
  };
  // Both sides are divided by three and rounded down: 1024 gives 341, 768 gives 256 and 800 gives
  // 266. A screen of size zero gives a dialog of size zero.
  for (const Case c : {Case{1024, 768, 341, 256}, Case{768, 1024, 256, 341},
                       Case{800, 800, 266, 266}, Case{0, 0, 0, 0}}) {
    // Values the function should never produce, so the zero case shows that it really writes both
    // results.
    int w = -1, h = -1;
    qx::DialogSizeFor(c.sw, c.sh, w, h);
    EXPECT_EQ(w, c.w) << c.sw << "x" << c.sh;
    EXPECT_EQ(h, c.h) << c.sw << "x" << c.sh;
  }
}

TEST(MakersDialog, SaveWritesTheLinesAndPrintPrintsThenCloses) {
  const std::string dir =
      std::filesystem::temp_directory_path() / ("qx_dialog_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::string initialDir;
  // Stands in for the user in the save dialog: it notes the starting folder, supplies a file name
  // and accepts. The earlier handler is kept to be reinstated.
  auto previous = vcl::SetCommonDialogHandler([&](vcl::TCommonDialog& d) {
    auto& save = dynamic_cast<vcl::TSaveDialog&>(d);
    initialDir = save.InitialDir();
    // Given without an extension; the file is read back below as "saved.txt".
    save.SetFileName(dir + "/saved");
    return true;
  });
  vcl::Printer().SetOutputFileName(dir + "/printed.pdf");
  const int result = RunDialog(
      qx::kDlgSave | qx::kDlgPrint, 0,
      [&](TfrmDialog& d) {
        // Saving leaves the dialog open, which is why Print can be pressed next. Printing then
        // closes it with result 2.
        d.B_Save->Perform(vcl::BM_CLICK);
        d.B_Print->Perform(vcl::BM_CLICK);
      },
      "first\rsecond");
  vcl::Printer().SetOutputFileName("");
  vcl::SetCommonDialogHandler(previous);

  EXPECT_EQ(result, 2);
  EXPECT_EQ(initialDir, qx::PersonalFolder);
  // Opened as binary so the CR LF line ends are compared exactly as written.
  std::ifstream saved(dir + "/saved.txt", std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(saved), {}), "\r\nfirst\r\nsecond\r\n");
  EXPECT_TRUE(std::filesystem::exists(dir + "/printed.pdf"));
  std::filesystem::remove_all(dir);
}

TEST(MakersDialog, ShowMessageDialogOffersPrintOnRequest) {
  bool printShown = false;
  uitest::WithModal(
      [&](vcl::TCustomForm& f) {
        printShown = Dialog(f).B_Print->Visible();
        Dialog(f).B_OK->Perform(vcl::BM_CLICK);
      },
      [] { return qx::ShowMessageDialog("C", "T", 0, true); });
  EXPECT_TRUE(printShown);
}

TEST(WarningForm, EachButtonRecordsItsChoiceAndCloses) {
  for (int choice = 1; choice <= 3; ++choice) {
    rtl::Owned<qx::TfrmWarning> form(rtl::Create<qx::TfrmWarning>(nullptr));
    // A value no button stands for, so a button that fails to record its choice is noticed.
    form->Choice = 9;
    vcl::TWinControl* focused = nullptr;
    uitest::WithModal(
        [&](vcl::TCustomForm&) {
          focused = form->ActiveControl();
          vcl::TButton* buttons[] = {form->B_one, form->B_Two, form->B_Three};
          buttons[choice - 1]->Perform(vcl::BM_CLICK);
        },
        [&] { return form->ShowModal(); });
    // The form outlives its modal run, so its choice and visibility can still be read here.
    EXPECT_EQ(form->Choice, choice);
    EXPECT_EQ(focused, form->B_one);
    EXPECT_FALSE(form->Visible());
    EXPECT_EQ(form->Caption(), "W A R N I N G . . .");
  }
}

}  // namespace
