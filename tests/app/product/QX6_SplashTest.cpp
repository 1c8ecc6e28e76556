/*
 * Takes the start-up splash form through one showing: its state while hidden, the texts and gauge
 * that appear with it, and the two outcomes of a click on its button. The form and AppToolsState
 * outlive the test, so the button's caption and visibility and the saved state are put back at the
 * end.
 */
#include <gtest/gtest.h>

#include <string>

#include "app/Utility/lxAppTools.h"
#include "app/product/QX6_Splash.h"
#include "app/product/QX6color.h"
#include "platform/rtl/DateUtils.h"
#include "platform/rtl/SysUtils.h"
#include "platform/ui/Forms.h"

namespace {

TEST(Splash, MadeHiddenAtStartUpAndFilledWhenShown) {
  qx::TfrmQX6splash* splash = qx::Splash();
  ASSERT_NE(splash, nullptr);
  EXPECT_FALSE(splash->Visible());
  EXPECT_EQ(splash->Owner(), nullptr);
  EXPECT_EQ(splash->L_Msg->Caption(), "Reading Data ....");
  EXPECT_FALSE(splash->Gauge->Visible());

  splash->Show();
  EXPECT_EQ(splash->Color(), qx::SplashColor());
  const std::string copyright = splash->L_Copyright->WindowText();
  // rfind with position 0 can match only at the start, so this is a prefix check; the lines below
  // compare the tail with the year and leave the middle open.
  EXPECT_EQ(copyright.rfind("Quorvantis v" + qx::AppVersionBuild + "   ", 0), 0u);
  const std::string year = rtl::IntToStr(rtl::CurrentYear());
  EXPECT_EQ(copyright.substr(copyright.size() - year.size()), year);
  EXPECT_EQ(splash->L_OpSysVersion->Caption(), "Windows 7/8/8.1 & Server 2008/2012 version");
  EXPECT_TRUE(splash->Gauge->Showing());
  EXPECT_EQ(splash->Gauge->MaxValue(), 100);

  // The abort button records the request; it closes the form only when it reads "OK".
  const uint8_t state = qx::AppToolsState;
  splash->Button1->SetVisible(true);
  splash->Button1->Perform(vcl::BM_CLICK);
  EXPECT_EQ(qx::AppToolsState, 8);
  EXPECT_TRUE(splash->Visible());
  splash->Button1->SetCaption("OK");
  splash->Button1->Perform(vcl::BM_CLICK);
  EXPECT_FALSE(splash->Visible());
  splash->Button1->SetCaption("Abort");
  splash->Button1->SetVisible(false);
  qx::AppToolsState = state;
}

}  // namespace
