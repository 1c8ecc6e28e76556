// The product's access token, shared lists and framework constants.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/product/QX6_ResourceViews.h"
#include "app/product/QX6color.h"
#include "app/product/QX6remsvr.h"
#include "app/product/QX6security.h"
#include "app/product/QX6seealso.h"
#include "app/product/QX6svcmgr.h"
#include "app/product/qxBarcode.h"
#include "app/product/qxLookupLists.h"
#include "app/product/qxRemnants.h"
#include "app/product/qxSvrStatus.h"
#include "platform/rtl/DateUtils.h"

namespace {

using namespace qx;

TEST(AccessTokenTest, CaptionsSurviveLoading) {
  ASSERT_NE(UserAccess(), nullptr);
  ASSERT_NE(DefaultAccess(), nullptr);
  TAccessToken t;
  EXPECT_EQ(t.RightName(1), "administer the Quorvantis system");
  EXPECT_EQ(t.RightName(24), "enable \"local\" viewing of \xA9-ClickView media");
  // A hex escape takes in every hex digit that follows it; the hyphen ends this one, leaving the
  // single byte A9.
  EXPECT_EQ(t.RightName(25), "mark resources as missing");
  // Right 25 is the last with a caption, and the number after it gives an empty string.
  EXPECT_EQ(t.RightName(26), "");
  // A user is set beforehand so that its loss shows the load resetting the token.
  t.UserID = "u1";
  // The only nonzero digit is in the closing "02" and right 1 is set by it, so the low rights sit
  // at the end of the text.
  t.LoadFromText(std::string(64, '0') + "02");
  EXPECT_TRUE(t.HasRight(1));
  EXPECT_EQ(t.UserID, "");  // the token's own reset ran
  EXPECT_EQ(t.RightName(15), "circulate");
}

TEST(SharedListsTest, LookupListsAndCodes) {
  ASSERT_NE(LookupCodes(), nullptr);
  std::vector<int> codes;
  for (int i = 0; i < LookupCodes()->Count(); ++i) codes.push_back(LookupCodes()->KeyAt(i));
  std::vector<int> expected = {1, 2, 3, 4, 5};
  // With 1 to 5 this makes 21 codes. They are compared in list order, so the ascending order is
  // checked as well.
  for (int c = 301; c <= 317; ++c)
    if (c != 313) expected.push_back(c);
  EXPECT_EQ(codes, expected);
  ASSERT_NE(ScisSubjects(), nullptr);
  EXPECT_EQ(ScisSubjects()->Name(), "scis");
  EXPECT_NE(LookupList(TLookupKind::lkLevels), nullptr);
  EXPECT_NE(LookupSection(), nullptr);

  TSeeAlso s;
  // The tree and the counter are given content first, so that Reset has something to clear.
  s.Tree().Insert("Cats", nullptr);
  s.SetCounter(3);
  s.Reset();
  EXPECT_EQ(s.RootName(), "root");
  EXPECT_EQ(s.Tree().Count(), 0);
  EXPECT_FALSE(s.Tree().CaseSensitive());
  EXPECT_EQ(s.Counter(), 0);

  Tqx6ResViews views;
  views.Add({"Brief", "Brief view", ""});
  EXPECT_EQ(views.Items(0)->Name, "Brief");
  views.Clear();
  EXPECT_EQ(views.Count(), 0);

  TRemSvrList servers;
  servers.Add({"main", "host", 5000});
  EXPECT_EQ(servers.Items(0)->Port, 5000);
}

TEST(FrameworkConstantsTest, SetAtStartUp) {
  EXPECT_EQ(QX6Colors()[0], clInfoBk);
  EXPECT_EQ(SplashColor(), static_cast<TColor>(0xFF000018u));
  EXPECT_EQ(QX6Colors()[1], 0xC0DCC0);
  EXPECT_EQ(QX6Colors()[29], 0x5B5BFF);

  ASSERT_NE(QX6svcmgr(), nullptr);
  EXPECT_EQ(QX6svcmgr()->ServiceNames[0], "QX6_DBservice");
  EXPECT_EQ(QX6svcmgr()->ServiceNames[7], "QX6_WCservice");
  for (bool f : QX6svcmgr()->Flags) EXPECT_FALSE(f);
  EXPECT_EQ(ServiceStateText(4), "Running");
  // The numbers follow the Windows service states, which run from 1 to 7 with 4 as running; 8 lies
  // past them.
  EXPECT_EQ(ServiceStateText(8), "");

  ASSERT_NE(SvrStatus(), nullptr);
  // Nonzero counters make sure the zero below comes from Reset and not from an untouched object.
  SvrStatus()->SetCounters(1, 2, 3);
  SvrStatus()->Reset();
  EXPECT_EQ(SvrStatus()->Tasks(), 0);

  EXPECT_EQ(BarcodeSchemeNames().size(), 9u);
  EXPECT_EQ(BarcodeSchemeNames()[3], "IGNORELASTRES");
  EXPECT_DOUBLE_EQ(RemnantDate, rtl::EncodeDate(1950, 1, 1));
  EXPECT_TRUE(RemnantFlag);
}

}  // namespace
