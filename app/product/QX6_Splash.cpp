/*
 * Builds the splash form in code and keeps one instance of it for the whole process. CreateSplash
 * makes it, Splash hands it out and QX6_Splash_Finalize frees it. The constructor sets the fixed
 * layout, while FormShow fills in what depends on the running program, such as the logo, the
 * colour and the year. A click reports back through the shared AppToolsState.
 */
#include "app/product/QX6_Splash.h"

#include "app/Utility/lxAppTools.h"
#include "app/Utility/lxClock.h"
#include "app/Utility/lxDialogs.h"
#include "app/product/QX6color.h"
#include "app/product/qxBaseFolders.h"
#include "platform/os/Files.h"
#include "platform/os/Paths.h"
#include "platform/rtl/DateUtils.h"
#include "platform/rtl/SysUtils.h"

namespace qx {

namespace {

TfrmQX6splash* splash = nullptr;

vcl::TLabel* MakeLabel(TfrmQX6splash* form, const char* name, const char* caption, int left,
                       int top) {
  vcl::TLabel* label = rtl::Create<vcl::TLabel>(form);
  label->SetName(name);
  label->SetCaption(caption);
  // The width and height are passed back unchanged, so just the position is set.
  label->SetBounds(left, top, label->Width(), label->Height());
  label->SetParent(form);
  return label;
}

}  // namespace

TfrmQX6splash::TfrmQX6splash(rtl::TComponent* owner) : vcl::TForm(owner) {
  SetBorderStyle(vcl::bsNone);
  SetPosition(vcl::poScreenCenter);
  SetBounds(0, 0, 497, 335);
  SetColor(vcl::clInfoBk);

  Logo = rtl::Create<vcl::TImage>(this);
  Logo->SetName("Logo");
  Logo->SetBounds(8, 8, 481, 150);
  Logo->SetCenter(true);
  Logo->SetParent(this);
  L_Copyright = MakeLabel(this, "L_Copyright", "", 8, 165);
  L_Msg = MakeLabel(this, "L_Msg", "Reading Data ....", 8, 190);
  TotalLabel = MakeLabel(this, "TotalLabel", "Total Records:", 8, 215);
  L_Total = MakeLabel(this, "L_Total", "", 120, 215);
  CurrentLabel = MakeLabel(this, "CurrentLabel", "Current Record:", 8, 235);
  L_Current = MakeLabel(this, "L_Current", "", 120, 235);
  L_CurrentAction = MakeLabel(this, "L_CurrentAction", "Re-Indexing the Catalogue", 8, 255);
  L_OpSysVersion = MakeLabel(this, "L_OpSysVersion", "", 8, 315);

  Gauge = rtl::Create<vcl::TGauge>(this);
  Gauge->SetName("Gauge");
  Gauge->SetBounds(8, 280, 400, 20);
  Gauge->SetVisible(false);
  Gauge->SetParent(this);
  Button1 = rtl::Create<vcl::TButton>(this);
  Button1->SetName("Button1");
  Button1->SetCaption("Abort");
  Button1->SetBounds(414, 277, 75, 25);
  Button1->SetVisible(false);
  Button1->SetParent(this);
  Memo1 = rtl::Create<vcl::TMemo>(this);
  Memo1->SetName("Memo1");
  // The memo covers the labels from 165 down to 275 and ends above the gauge at 280, so showing it
  // hides them.
  Memo1->SetBounds(8, 165, 481, 110);
  Memo1->SetVisible(false);
  Memo1->SetParent(this);

  // Both controls share one handler, so a double click on the memo acts like the button.
  Button1->OnClick = vcl::Bind<&TfrmQX6splash::Button1Click>(this);
  Memo1->OnDblClick = vcl::Bind<&TfrmQX6splash::Button1Click>(this);
  OnShow = vcl::Bind<&TfrmQX6splash::FormShow>(this);
}

void TfrmQX6splash::FormShow(rtl::TObject*) {
  const std::string logo = os::PathJoin(ClientDataFolder, "QX_logo.jpg");
  if (os::FileExists(logo)) Logo->LoadFromFile(logo);
  SetColor(SplashColor());
  // The year comes from the program's clock when there is one, otherwise from the system.
  const int year = GlobalClock() ? GlobalClock()->CurrentYear() : rtl::CurrentYear();
  L_Copyright->SetCaption("Quorvantis v" + AppVersionBuild + "   Copyright (C) 1998-" +
                          rtl::IntToStr(year));
  L_OpSysVersion->SetCaption("Windows 7/8/8.1 & Server 2008/2012 version");
  Gauge->SetMinValue(0);
  Gauge->SetMaxValue(100);
  Gauge->SetProgress(0);
  Gauge->SetVisible(true);
  // Lets waiting messages through and repaints, so the form is visible before the caller goes on
  // with long work.
  if (vcl::Application()) vcl::Application()->ProcessMessages();
  Repaint();
}

void TfrmQX6splash::Button1Click(rtl::TObject*) {
  AppToolsState = 8;
  // Under the caption "Abort" a click just records the state and the form stays open; it closes
  // once the caption has been changed to "OK".
  if (Button1->Caption() == "OK") Close();
}

void CreateSplash() {
  if (vcl::Screen() && vcl::Screen()->PixelsPerInch() != 96)
    ShowMessageDialog(kSmallFontsCaption, kSmallFontsText, 4, false);
  // A second call keeps the existing form, though the resolution check above runs again.
  if (!splash) splash = rtl::Create<TfrmQX6splash>(nullptr);
}

TfrmQX6splash* Splash() {
  return splash;
}

void QX6_Splash_Finalize() {
  TfrmQX6splash* s = splash;
  // Cleared before Free, so Splash answers null while the form is being destroyed.
  splash = nullptr;
  if (s) s->Free();
}

}  // namespace qx
