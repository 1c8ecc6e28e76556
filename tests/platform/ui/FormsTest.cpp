/*
 * Exercises the UI layer through real forms and controls: alignment, clicks, modal loops, keyboard
 * routing, focus, list views, gauges, timers, dialogs and printing. Tests built on FormFixture get
 * a fresh form that serves as both owner and parent of their controls, and they drive it by
 * sending window messages with Perform. Blocking calls such as ShowModal go through
 * uitest::WithModal, which queues an action before the call so that it runs inside the modal loop.
 * Application, Screen, Printer and the common dialog handler are shared between tests, so a test
 * that changes a handler or the printer's output name puts it back.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/ui/Buttons.h"
#include "platform/ui/ComCtrls.h"
#include "platform/ui/Dialogs.h"
#include "platform/ui/ExtCtrls.h"
#include "platform/ui/Forms.h"
#include "platform/ui/Gauges.h"
#include "platform/ui/Printing.h"
#include "platform/ui/StdCtrls.h"
#include "tests/platform/ui/UiTestSupport.h"

namespace {

using namespace vcl;

// The owner ties the control's lifetime to the form, while the parent places it in the form's
// window; the tests here pass the form for both.
template <class T>
T* Make(rtl::TComponent* owner, TWinControl* parent) {
  T* c = rtl::Create<T>(owner);
  c->SetParent(parent);
  return c;
}

// A form freed at the end of the test.
struct FormFixture : ::testing::Test {
  void SetUp() override { form = rtl::Create<TForm>(nullptr); }
  // A test may already have let its form go, as the caFree test does, so Free runs only while
  // Screen still lists the form. Clearing OnException keeps a handler bound to a test's local
  // object from outliving it.
  void TearDown() override {
    if (Screen()->HasForm(form)) form->Free();
    Application()->OnException = {};
  }
  TForm* form = nullptr;
};

// Event target that counts calls. Hit takes a sender and ignores it, which fits both OnClick and
// OnTimer.
struct Counter {
  int count = 0;
  void Hit(rtl::TObject*) { ++count; }
};

using Forms = FormFixture;

TEST_F(Forms, AlignedControlsShareTheClientArea) {
  form->SetBounds(0, 0, 400, 300);
  TPanel* top = Make<TPanel>(form, form);
  top->SetHeight(65);
  top->SetAlign(alTop);
  TStatusBar* status = Make<TStatusBar>(form, form);  // bottom by default
  TPanel* left = Make<TPanel>(form, form);
  left->SetWidth(64);
  left->SetAlign(alLeft);
  TPanel* client = Make<TPanel>(form, form);
  client->SetAlign(alClient);

  // The top and bottom bars take the full width first, so the left panel gets only the height
  // between them. The client panel takes what remains: it starts at x = 64 and is 400 - 64 = 336
  // wide.
  EXPECT_EQ(top->Top(), 0);
  EXPECT_EQ(top->Width(), 400);
  EXPECT_EQ(status->Top(), 300 - status->Height());
  EXPECT_EQ(left->Top(), 65);
  EXPECT_EQ(left->Height(), 300 - 65 - status->Height());
  EXPECT_EQ(client->Left(), 64);
  EXPECT_EQ(client->Width(), 400 - 64);

  // A resize lays them out again; a hidden control gives its room away.
  form->SetBounds(0, 0, 500, 400);
  EXPECT_EQ(client->Width(), 500 - 64);
  EXPECT_EQ(status->Top(), 400 - status->Height());
  top->SetVisible(false);
  // With the 65 high panel hidden, the client panel moves up from 65 to 0.
  EXPECT_EQ(client->Top(), 0);
  // The window follows the control.
  form->Show();
  EXPECT_TRUE(client->Showing());
  EXPECT_FALSE(top->Showing());
}

TEST_F(Forms, ClickingAButtonFiresItsEventUnlessDisabled) {
  TButton* b = Make<TButton>(form, form);
  Counter clicks;
  b->OnClick = Bind<&Counter::Hit>(&clicks);
  form->Show();
  b->Perform(BM_CLICK);
  EXPECT_EQ(clicks.count, 1);
  b->SetEnabled(false);
  b->Perform(BM_CLICK);
  EXPECT_EQ(clicks.count, 1);
  // Enabled again but hidden, the button still ignores the click, so both conditions are tested
  // apart from each other.
  b->SetEnabled(true);
  b->SetVisible(false);
  b->Perform(BM_CLICK);
  EXPECT_EQ(clicks.count, 1);
}

TEST_F(Forms, ShowModalAnswersTheButtonsModalResult) {
  TButton* ok = Make<TButton>(form, form);
  ok->SetModalResult(mrOk);
  // ShowModal blocks until the form closes, so the click has to come from the action WithModal has
  // queued. The button's ModalResult ends the loop and becomes the return value.
  EXPECT_EQ(uitest::WithModal([ok](TCustomForm&) { ok->Perform(BM_CLICK); },
                              [&] { return form->ShowModal(); }),
            mrOk);
  // The form ends up hidden and no longer modal, which the second ShowModal below depends on,
  // since a visible form is refused.
  EXPECT_FALSE(form->Visible());
  EXPECT_FALSE(form->Modal());
  // The window's close box cancels.
  EXPECT_EQ(uitest::WithModal([](TCustomForm& f) { f.Perform(WM_CLOSE); },
                              [&] { return form->ShowModal(); }),
            mrCancel);
}

TEST_F(Forms, CloseQueryCanKeepAModalFormOpen) {
  struct Gate {
    int asked = 0;
    // The first question gives asked = 1 and refuses, the second gives 2 and allows the close.
    void Query(rtl::TObject*, bool& canClose) { canClose = ++asked > 1; }
  } gate;
  form->OnCloseQuery = Bind<&Gate::Query>(&gate);
  TButton* ok = Make<TButton>(form, form);
  ok->SetModalResult(mrOk);
  const int result = uitest::WithModal(
      [ok](TCustomForm&) {
        ok->Perform(BM_CLICK);  // refused: the form stays
        // Queued rather than called directly, so the second click arrives in a later turn of the
        // modal loop, which proves that the loop survived the refusal.
        Application()->Queue([ok] { ok->Perform(BM_CLICK); });
      },
      [&] { return form->ShowModal(); });
  EXPECT_EQ(result, mrOk);
  EXPECT_EQ(gate.asked, 2);
}

TEST_F(Forms, AVisibleFormCannotBeMadeModal) {
  form->Show();
  EXPECT_THROW(form->ShowModal(), EInvalidOperation);
}

TEST_F(Forms, CloseWithCaFreeReleasesTheFormAfterPendingMessages) {
  struct Closer {
    void Close(rtl::TObject*, TCloseAction& action) { action = caFree; }
  } closer;
  form->OnClose = Bind<&Closer::Close>(&closer);
  form->Show();
  form->Close();
  // Close only schedules the release: the form is still listed here and disappears once WaitFor
  // processes messages.
  EXPECT_TRUE(Screen()->HasForm(form));
  EXPECT_TRUE(uitest::WaitFor([&] { return !Screen()->HasForm(form); }));
}

TEST_F(Forms, KeyPreviewSeesKeysFirstAndEnterPressesTheDefaultButton) {
  TButton* def = Make<TButton>(form, form);
  def->SetDefault(true);
  TButton* other = Make<TButton>(form, form);
  TButton* cancel = Make<TButton>(form, form);
  cancel->SetCancel(true);
  Counter defClicks, otherClicks, cancelClicks;
  def->OnClick = Bind<&Counter::Hit>(&defClicks);
  other->OnClick = Bind<&Counter::Hit>(&otherClicks);
  cancel->OnClick = Bind<&Counter::Hit>(&cancelClicks);
  struct Swallow {
    bool on = false;
    // The key comes by reference, so setting it to 0 in the form's handler consumes it before a
    // button can react.
    void Key(rtl::TObject*, uint16_t& key, TShiftState) {
      if (on && key == VK_RETURN) key = 0;
    }
  } swallow;
  form->SetKeyPreview(true);
  form->OnKeyDown = Bind<&Swallow::Key>(&swallow);
  TMemo* memo = Make<TMemo>(form, form);
  form->Show();

  memo->SetFocus();
  // Enter goes to the form, but what it does depends on the focused control: an editable memo
  // keeps it, a focused button is pressed, and a read-only memo lets it through to the default
  // button.
  form->Perform(WM_KEYDOWN, VK_RETURN);
  EXPECT_EQ(defClicks.count, 0) << "an editable memo keeps Enter";
  other->SetFocus();
  form->Perform(WM_KEYDOWN, VK_RETURN);
  EXPECT_EQ(otherClicks.count, 1) << "Enter presses the focused button";
  memo->SetReadOnly(true);
  memo->SetFocus();
  form->Perform(WM_KEYDOWN, VK_RETURN);
  EXPECT_EQ(defClicks.count, 1);
  form->Perform(WM_KEYDOWN, VK_ESCAPE);
  EXPECT_EQ(cancelClicks.count, 1);
  // The handler now zeroes Enter, so the default button's count stays at the 1 reached above,
  // although the read-only memo would let the key pass.
  swallow.on = true;
  form->Perform(WM_KEYDOWN, VK_RETURN);
  EXPECT_EQ(defClicks.count, 1);
}

TEST_F(Forms, FocusNeedsAVisibleEnabledControl) {
  TButton* b = Make<TButton>(form, form);
  form->Show();
  b->SetFocus();
  EXPECT_EQ(form->ActiveControl(), b);
  b->SetVisible(false);
  // Hiding the focused control also clears ActiveControl, so the form does not keep pointing at a
  // control that cannot take keys.
  EXPECT_EQ(form->ActiveControl(), nullptr);
  EXPECT_THROW(b->SetFocus(), EInvalidOperation);
}

TEST_F(Forms, WindowsShowTheControlsTexts) {
  form->SetCaption("Caption \xE9");  // é in the ANSI code page
  TLabel* label = Make<TLabel>(form, form);
  label->SetCaption("line one\rline two");
  TStatusBar* status = Make<TStatusBar>(form, form);
  status->SetSimpleText("Done");
  TMemo* memo = Make<TMemo>(form, form);
  memo->Lines().Add("first");
  memo->Lines().Add("second");
  form->Show();
  EXPECT_EQ(form->WindowText(), "Caption \xE9");
  EXPECT_EQ(label->WindowText(), "line one\nline two");
  EXPECT_GT(label->Height(), 0);
  EXPECT_EQ(status->WindowText(), "Done");
  // The window joins the lines with a bare line feed and ends without one, while Text() closes
  // every line, the last included, with CR LF.
  EXPECT_EQ(memo->WindowText(), "first\nsecond");
  EXPECT_EQ(memo->Lines().Text(), "first\r\nsecond\r\n");
}

TEST_F(Forms, ListViewRowsAndColumnsReachTheWindow) {
  TListView* lv = Make<TListView>(form, form);
  lv->SetViewStyle(vsReport);
  for (const char* c : {"Table", "\"old\" Count", "\"new\" Count", "Failed"})
    lv->Columns().Add()->SetCaption(c);
  lv->Columns()[2]->SetWidth(100);
  TListItem* row = lv->Items().Add();
  row->SetCaption("Books");
  row->SubItems().Add("10");
  row->SubItems().Add("9");
  row->SubItems().Add("1");
  lv->Items().Add()->SetCaption("Loans");
  form->Show();
  EXPECT_EQ(lv->WindowRowCount(), 2);
  EXPECT_EQ(lv->CellText(0, 0), "Books");
  // Column 0 is the caption and column n is SubItems[n - 1], so column 3 shows the third subitem,
  // "1".
  EXPECT_EQ(lv->CellText(0, 3), "1");
  // Cells without data read as empty: row 1 has no subitems, and row 5 does not exist.
  EXPECT_EQ(lv->CellText(1, 1), "");
  EXPECT_EQ(lv->CellText(5, 0), "");

  // The row shrinks from three subitems to one inside an update block. Afterwards column 2 must be
  // empty, not still showing the old "9".
  lv->Items().BeginUpdate();
  row->SubItems().Clear();
  row->SubItems().Add("11");
  lv->Items().EndUpdate();
  EXPECT_EQ(lv->CellText(0, 1), "11");
  EXPECT_EQ(lv->CellText(0, 2), "");
  // Unlike CellText, indexing the subitems past their end throws; only index 0 exists now.
  EXPECT_THROW(row->SubItems()[3], rtl::EStringListError);
  lv->Items().Delete(0);
  // Deleting row 0 moves "Loans" up, and its Index is renumbered from 1 to 0.
  EXPECT_EQ(lv->CellText(0, 0), "Loans");
  EXPECT_EQ(lv->Items()[0]->Index(), 0);
  lv->Items().Clear();
  EXPECT_EQ(lv->WindowRowCount(), 0);
}

TEST_F(Forms, GaugeKeepsItsProgressWithinItsBounds) {
  TGauge* g = Make<TGauge>(form, form);
  g->SetMaxValue(200);
  g->SetProgress(50);
  EXPECT_EQ(g->WindowProgress(), 50);
  // 50 out of 200 is 25 percent.
  EXPECT_EQ(g->PercentDone(), 25);
  g->SetProgress(500);
  EXPECT_EQ(g->Progress(), 200);
  // Lowering the maximum pulls the progress down with it, from 200 to 100, in the control and in
  // its window.
  g->SetMaxValue(100);
  EXPECT_EQ(g->Progress(), 100);
  EXPECT_EQ(g->WindowProgress(), 100);
  g->SetMaxValue(0);  // an empty range
  EXPECT_EQ(g->Progress(), 0);
  EXPECT_EQ(g->PercentDone(), 0);
  try {
    g->SetMaxValue(-1);
    FAIL();
  } catch (const EInvalidOperation& e) {
    EXPECT_EQ(e.Message(), "Value must be between 1 and 2147483647");
  }
}

// The percentage stays readable: dark over a light bar (the repair's yellow), light over a
// dark one.
TEST_F(Forms, GaugeDrawsItsPercentageReadably) {
  TGauge* g = Make<TGauge>(form, form);
  g->SetForeColor(clYellow);
  // The argument selects the background the text lies on: true for the filled bar, false for the
  // rest.
  EXPECT_EQ(g->WindowTextColor(true), 0x000000u);
  EXPECT_EQ(g->WindowTextColor(false), 0x000000u);  // over the white rest
  g->SetForeColor(clNavy);
  EXPECT_EQ(g->WindowTextColor(true), 0xFFFFFFu);
}

TEST(Timers, FireOnTheWindowThreadWhileEnabled) {
  rtl::Owned<TTimer> timer(rtl::Create<TTimer>(nullptr));
  Counter ticks;
  timer->OnTimer = Bind<&Counter::Hit>(&ticks);
  timer->SetInterval(2);
  // Nothing has enabled the timer explicitly, so it starts out enabled and runs as soon as it has
  // a handler and an interval.
  EXPECT_TRUE(timer->Running());
  EXPECT_TRUE(uitest::WaitFor([&] { return ticks.count >= 3; }));
  timer->SetEnabled(false);
  EXPECT_FALSE(timer->Running());
  const int seen = ticks.count;
  // The condition never holds, so messages are processed for the full 30 ms. A timer still firing
  // every 2 ms would raise the count in that time.
  Application()->ProcessMessagesUntil([] { return false; }, 30);
  EXPECT_EQ(ticks.count, seen);
  timer->SetEnabled(true);
  // An interval of 0 stops the timer even though it is enabled.
  timer->SetInterval(0);
  EXPECT_FALSE(timer->Running());
}

TEST(Timers, AnExceptionInAnEventReachesTheApplicationsHandler) {
  struct Thrower {
    void Tick(rtl::TObject*) { throw rtl::EConvertError("bad tick"); }
  } thrower;
  struct Catcher {
    std::string message;
    void Caught(rtl::TObject*, const rtl::Exception& e) { message = e.Message(); }
  } catcher;
  // This test has no fixture to clean up after it. The handler points at the local catcher, so it
  // is cleared below, after the timer has been switched off.
  Application()->OnException = Bind<&Catcher::Caught>(&catcher);
  rtl::Owned<TTimer> timer(rtl::Create<TTimer>(nullptr));
  timer->OnTimer = Bind<&Thrower::Tick>(&thrower);
  timer->SetInterval(1);
  // The message doubles as the signal: it stays empty until the handler has run.
  EXPECT_TRUE(uitest::WaitFor([&] { return !catcher.message.empty(); }));
  timer->SetEnabled(false);
  Application()->OnException = {};
  EXPECT_EQ(catcher.message, "bad tick");
}

// One row of the table below: the buttons offered, the key pressed and the result MessageDlg must
// return.
struct DialogCase {
  TMsgDlgButtons buttons;
  uint16_t key;
  TModalResult expected;
};

TEST(MessageDialogs, EnterAndEscapePressTheDefaultAndCancelButtons) {
  // Enter chooses the affirmative button and Escape the negative one. With OK alone, Escape has no
  // other button to press and also answers mrOk.
  const DialogCase cases[] = {
      {{mbYes, mbNo}, VK_RETURN, mrYes},   {{mbYes, mbNo}, VK_ESCAPE, mrNo},
      {{mbOK, mbCancel}, VK_RETURN, mrOk}, {{mbOK, mbCancel}, VK_ESCAPE, mrCancel},
      {{mbOK}, VK_ESCAPE, mrOk},
  };
  for (const DialogCase& c : cases) {
    const int result =
        uitest::WithModal([&c](TCustomForm& f) { f.Perform(WM_KEYDOWN, c.key); },
                          [&c] { return MessageDlg("Go on?", mtConfirmation, c.buttons, 0); });
    EXPECT_EQ(result, c.expected) << c.key;
  }
}

TEST(MessageDialogs, TheFormNamesItsButtonsAndShowsTheMessage) {
  // The dialog is only built, not shown, so its parts can be looked up by component name without a
  // modal loop.
  rtl::Owned<TForm> f(CreateMessageDialog("Disk full", mtError, {mbAbort, mbRetry, mbIgnore}));
  EXPECT_EQ(f->Caption(), "Error");
  auto* message = dynamic_cast<TLabel*>(f->FindComponent("Message"));
  ASSERT_NE(message, nullptr);
  EXPECT_EQ(message->WindowText(), "Disk full");
  for (const char* name : {"Abort", "Retry", "Ignore"})
    EXPECT_NE(f->FindComponent(name), nullptr) << name;
  EXPECT_EQ(f->FindComponent("OK"), nullptr);
  EXPECT_EQ(static_cast<TButton*>(f->FindComponent("Retry"))->ModalResult(), mrRetry);
}

TEST(MessageDialogs, AnExceptionsMessageGetsItsFullStop) {
  Application()->SetTitle("Tests");
  std::string shown;
  const int result = uitest::WithModal(
      [&shown](TCustomForm& f) {
        // The texts are copied while the dialog is open, before the Enter below closes it.
        shown = f.Caption() + "|" + static_cast<TLabel*>(f.FindComponent("Message"))->Caption();
        f.Perform(WM_KEYDOWN, VK_RETURN);
      },
      [] {
        Application()->ShowException(rtl::Exception("Table is busy"));
        // WithModal stores and returns what this lambda gives back, so it supplies a plain value;
        // the real check is on the text captured in shown.
        return 0;
      });
  EXPECT_EQ(result, 0);
  EXPECT_EQ(shown, "Tests|Table is busy.");
}

TEST(CommonDialogs, AHandlerAnswersInPlaceOfTheUser) {
  // The handler stands in for the dialog window, and its return value becomes the result of
  // Execute. The previous handler is kept so that it can be restored at the end.
  auto previous = SetCommonDialogHandler([](TCommonDialog& d) {
    static_cast<TSaveDialog&>(d).SetFileName("/tmp/report");
    return true;
  });
  rtl::Owned<TSaveDialog> save(rtl::Create<TSaveDialog>(nullptr));
  save->SetDefaultExt(".txt");
  EXPECT_TRUE(save->Execute());
  // The handler's name has no extension, so the default one is appended: "/tmp/report" becomes
  // "/tmp/report.txt".
  EXPECT_EQ(save->FileName(), "/tmp/report.txt");
  SetCommonDialogHandler([](TCommonDialog&) { return false; });
  EXPECT_FALSE(save->Execute());
  SetCommonDialogHandler(previous);
}

TEST_F(Forms, AReportLinkPrintsIntoAFile) {
  TRichEdit* re = Make<TRichEdit>(form, form);
  for (int i = 0; i < 150; ++i) re->Lines().Add("Line " + std::to_string(i));
  rtl::Owned<TRichEditReportLink> link(rtl::Create<TRichEditReportLink>(nullptr));
  link->SetComponent(re);
  link->PageHeader()[1] = "Caption";
  link->PageFooter()[0] = "Footer";
  // The process id in the name keeps test runs going on at the same time from writing to the same
  // file.
  const std::string pdf = (std::filesystem::temp_directory_path() /
                           ("ui_report_" + std::to_string(::getpid()) + ".pdf"))
                              .string();
  Printer().SetOutputFileName(pdf);
  EXPECT_TRUE(link->Print());
  // The printer object is shared, so the file name is reset before anything else can print to it.
  Printer().SetOutputFileName("");
  std::ifstream in(pdf, std::ios::binary);
  // Sized to four characters up front because read writes straight into the buffer. If the file
  // could not be opened, the zeros remain and the comparison fails.
  std::string head(4, '\0');
  in.read(head.data(), 4);
  EXPECT_EQ(head, "%PDF");
  std::filesystem::remove(pdf);
  // A link whose rich edit is gone prints nothing.
  re->Free();
  EXPECT_EQ(link->Component(), nullptr);
  EXPECT_FALSE(link->Print());
}

}  // namespace
