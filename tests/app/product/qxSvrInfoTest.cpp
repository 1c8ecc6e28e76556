/*
 * Checks the server information object, one shared instance that keeps its settings in named
 * sections of an XML tree: loan limits, section order, defaults, rights by level and calendar
 * masks. ResetDefaults clears the tree and writes the defaults anew, so tests call it before
 * relying on stored values and after changing them where later checks need the defaults.
 * CalendarMask depends on the year alone and needs no instance.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "app/Utility/lxAppTools.h"
#include "app/Utility/lxSysInfo.h"
#include "app/Utility/lxUtils.h"
#include "app/product/qxSvrInfo.h"
#include "platform/rtl/DateUtils.h"

namespace {

// The pointer is followed without a check, so the instance must already exist; the first test
// asserts that it does.
qx::TSvrInfo& Info() {
  return *qx::SvrInfo();
}

TEST(ServerInformation, LoanLimitsAfterAReset) {
  ASSERT_NE(qx::SvrInfo(), nullptr);
  Info().ResetDefaults();
  struct Case {
    const char* kind;
    int days;
    int res;
  };
  // "GROUP" matches no stored name and reads as 0. That is not negative, so the group's fixed
  // default does not step in; a patron's or level's -1 is returned as it is.
  for (const Case c : {Case{"group", 14, 5}, Case{"GROUP", 0, 0}, Case{"patron", -1, -1},
                       Case{"level", -1, -1}, Case{"resource", -1, 0}, Case{"none", 0, 0}}) {
    EXPECT_EQ(Info().MaxDays(c.kind), c.days) << c.kind;
    EXPECT_EQ(Info().MaxRes(c.kind), c.res) << c.kind;
  }
  // A stored negative group limit reads as the fixed default; others as they are.
  Info().Defaults().WriteInteger("group_MaxRes", -7);
  Info().Defaults().WriteInteger("group_MaxDays", 21);
  EXPECT_EQ(Info().MaxRes("group"), 5);
  EXPECT_EQ(Info().MaxDays("group"), 21);
  // Value names match exactly; the group rule ignores case.
  Info().Defaults().WriteInteger("GROUP_MaxDays", -3);
  // Now -3 is stored under the upper-case spelling, and a negative limit for a group becomes 14.
  // The 21 under the lower-case name plays no part.
  EXPECT_EQ(Info().MaxDays("GROUP"), 14);
  EXPECT_TRUE(Info().StripPunctuation());
  Info().Resource().WriteBool("StripPunctuation", false);
  EXPECT_FALSE(Info().StripPunctuation());
  Info().ResetDefaults();
  EXPECT_TRUE(Info().StripPunctuation());
}

TEST(ServerInformation, EverySectionOnceInOrderAfterRepeatedResets) {
  Info().Libraries().WriteInteger("LibIDLost", 42);
  Info().ResetDefaults();
  // The second reset would show up as repeated sections in the count below if the clear left the
  // old ones behind.
  Info().ResetDefaults();
  const char* order[] = {"Proxy",       "Communications", "Server",       "System",
                         "Client",      "Libraries",      "LDD",          "SCIS",
                         "Defaults",    "Lists",          "Resource",     "Calendar",
                         "Circulation", "ResourceImport", "PatronImport", "DisplayName"};
  qx::TXmlNode root = Info().Xml().Root();
  ASSERT_EQ(root.NodeCount(), static_cast<int>(std::size(order)));
  for (int i = 0; i < root.NodeCount(); ++i) EXPECT_EQ(root.Nodes(i).Name(), order[i]);
  EXPECT_EQ(Info().LibIDLost(), 0);  // the clear drops a stored identifier
  EXPECT_EQ(Info().LibIDWorkroom(), 0);
  EXPECT_EQ(Info().Client().NodeCount(), 0);
}

TEST(ServerInformation, DefaultsOfTheSections) {
  Info().ResetDefaults();
  qx::TSvrInfo& i = Info();
  EXPECT_EQ(i.Communications().ReadString("QXip"), "127.0.0.1");
  EXPECT_EQ(i.Communications().ReadInteger("QXhttp"), 8181);
  EXPECT_EQ(i.Server().ReadString("OpSys"), qx::WindowsName + "." + qx::WindowsVersionText + " [" +
                                                qx::WindowsBuild + "]  " + qx::WindowsServicePack);
  EXPECT_EQ(i.Server().ReadString("CPU"), qx::CpuName);
  EXPECT_EQ(i.Server().ReadString("SVRver"), qx::AppVersionBuild);
  EXPECT_EQ(i.Server().ReadInteger("DBtimeout"), 90000);
  EXPECT_EQ(i.System().ReadDateTime("LastBackup"), qx::MinDate);
  EXPECT_TRUE(i.System().ReadBool("UsingCovers"));
  // The fallback passed in is true, so false can only come from a stored value and not from a
  // missing key.
  EXPECT_FALSE(i.System().ReadBool("SIP2", true));
  EXPECT_EQ(i.LDD().ReadDateTime("Term"), rtl::EncodeDate(rtl::CurrentYear(), 12, 30));
  EXPECT_EQ(i.LDD().ReadDateTime("Year"), rtl::EncodeDate(2020, 12, 30));
  EXPECT_EQ(i.SCIS().ReadInteger("port"), 7090);
  EXPECT_EQ(i.Lists().ReadString("CopyFields"), "title;author;gmd;");
  // Entries are separated by the character 0x12. The literal is broken before names starting with
  // a or d because those letters are hex digits and would be read as part of the escape.
  EXPECT_EQ(i.ResourceImport().ReadString("TAB"),
            "barcode=Barcode\x12"
            "dewey=Dewey\x12title=Title\x12gmd=GMD\x12publisher=Publisher\x12"
            "pubplace=PubPlace\x12"
            "acqsup=Supplier\x12"
            "acqprice=Price");
  EXPECT_EQ(i.Calendar().NodeCount(), 8);
  EXPECT_EQ(i.Calendar().ReadString("Y2013").size(), 92u);
  EXPECT_EQ(i.LibraryNames[0], "");
  EXPECT_EQ(i.LibraryNames[32], "32");
  EXPECT_EQ(i.BibFieldsList.Count(), 1);  // comma text: the ";" list is one item
  EXPECT_EQ(i.CopyFieldsList.Count(), 0);
  EXPECT_EQ(i.Timer()->Interval(), 60000u);
  EXPECT_FALSE(i.Timer()->Running());  // not a server program
}

TEST(ServerInformation, CirculationRightsByLevel) {
  Info().ResetDefaults();
  // Each right is listed with its values for levels 1 to 3: rights 1 and 2 hold at all three,
  // right 3 from level 2 up, and rights 4 to 10 at level 3 alone.
  const std::map<int, std::array<bool, 3>> expected = {
      {1, {true, true, true}},   {2, {true, true, true}},   {3, {false, true, true}},
      {4, {false, false, true}}, {5, {false, false, true}}, {6, {false, false, true}},
      {7, {false, false, true}}, {8, {false, false, true}}, {9, {false, false, true}},
      {10, {false, false, true}}};
  for (const auto& [right, levels] : expected)
    for (int level = 1; level <= 3; ++level)
      EXPECT_EQ(Info().LevelRight(level, right), levels[level - 1]) << right << "/" << level;
  qx::TXmlNode l1 = Info().Circulation().NodeByName("L1");
  ASSERT_EQ(l1.NodeCount(), 10);
  EXPECT_EQ(l1.Nodes(5).Name(), "AllowEditing");  // right 9 is written sixth
  Info().SetLevelRight(4, qx::kRightAllowLoans, true);
  EXPECT_TRUE(Info().LevelRight(4, qx::kRightAllowLoans));
  EXPECT_EQ(qx::RightKey(11), "???");
  EXPECT_EQ(qx::RightKey(0), "???");
}

TEST(ServerInformation, CalendarMasksMarkTheWeekdays) {
  // 1 January 2020 was a Wednesday: Wed Thu Fri Sat, then Sun Mon Tue Wed.
  const std::string mask = qx::CalendarMask(2020);
  // Each hex digit covers four days, so 366 days need 91 and a half digits, rounded up to 92.
  ASSERT_EQ(mask.size(), 92u);
  // The earliest day is the highest bit. Wednesday to Saturday gives 1110, which is E, and Sunday
  // to Wednesday gives 0111, which is 7.
  EXPECT_EQ(mask.substr(0, 2), "E7");
  // Bits past the last day of the year stay clear: 30 and 31 December 2020 were a
  // Wednesday and a Thursday, 31 December 2021 a Friday.
  EXPECT_EQ(mask.back(), 'C');
  // A year of 365 days leaves one day for the last digit, 1000 or 8; the two left over in 2020
  // give 1100 or C.
  EXPECT_EQ(qx::CalendarMask(2021).back(), '8');
}

}  // namespace
