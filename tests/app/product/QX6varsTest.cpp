/*
 * Checks the product's settings: how loading completes the system ini file, moves old client keys
 * into it and fills the globals, and how the program's name and folder choose the folder layout
 * and log limit. These tests run in a throwaway installation, and the ini paths must be set up
 * before anything is loaded. The loaded values are process-wide, so SystemSettings resets them
 * before each of its tests. The format and text helpers at the end need no installation.
 */
#include "app/product/QX6vars.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "app/Utility/lxClock.h"
#include "app/Utility/teskLog.h"
#include "app/product/qxBaseFolders.h"
#include "platform/rtl/DateUtils.h"
#include "tests/app/product/ProductFixture.h"

namespace {

using namespace qx;
namespace fs = std::filesystem;

using Settings = qxtest::ProductInstall;

// The last line gets its line end too, so the result can be compared with a whole file byte for
// byte.
std::string Lines(std::initializer_list<std::string> lines) {
  std::string r;
  for (const std::string& l : lines) r += l + "\r\n";
  return r;
}

class SystemSettings : public qxtest::ProductInstall {
 protected:
  void SetUp() override {
    // The order matters. The base SetUp redirects the special folders, the product root must exist
    // or the program's own folder would become the root, and RunAs must name the program before
    // InitBaseFolders looks at it. SetupBaseFolders then sets the ini paths that the tests write
    // to and load from.
    ProductInstall::SetUp();
    fs::create_directories(ProductRoot());
    RunAs("bin/QX6repair");
    InitBaseFolders();
    SetupBaseFolders(false);
    ResetSystemSettings();
  }
};

TEST_F(SystemSettings, AFreshSystemFileGetsEveryKey) {
  LoadSystemSettings();
  // The whole file is compared, so the order of sections and keys counts as much as the values.
  // Keys without a default are still written, with nothing after the equals sign.
  EXPECT_EQ(Read(SystemIniFile), Lines({"[Common]",
                                        "Trace=",
                                        "KeyDelay=",
                                        "[Print]",
                                        "LeftOffset=",
                                        "TopOffset=",
                                        "[Barcodes]",
                                        "ActionLoans=",
                                        "ActionReturns=",
                                        "ActionReserves=",
                                        "ActionReserveMgr=",
                                        "ActionStocktake=",
                                        "ReaderKind=",
                                        "[Circulation]",
                                        "CircLockSeconds=300",
                                        "[ResAltField]",
                                        "1=dewey",
                                        "2=author",
                                        "3=title",
                                        "4=barcode",
                                        "5=gmd",
                                        "6=isbn",
                                        "7=acqsup",
                                        "8=acqprice",
                                        "9=user1",
                                        "[Search]",
                                        "HideLost=1",
                                        "HideOrdered=1",
                                        "HideURL=0"}));
  // Looking for old keys to move must not bring a client file into being.
  EXPECT_FALSE(fs::exists(ClientIniFile));
  EXPECT_EQ(CircLockSeconds, 300);
  // The array counts from 0 and the ini keys from 1, so index 8 holds key 9.
  EXPECT_EQ(ResAltFields[8], "user1");
  EXPECT_TRUE(SearchHideLost);
  EXPECT_FALSE(SearchHideURL);
}

TEST_F(SystemSettings, OldClientKeysMoveOnce) {
  Write(ClientIniFile, Lines({"[System]", "Trace=1", "KeyDelay=5", "Other=x", "[Barcodes]",
                              "ActionLoans=FromClient", "[Colour]", "Back=123", "Fore=456"}));
  // ActionLoans is in both files with different values, to show that a value already in the system
  // file wins.
  Write(SystemIniFile, Lines({"[Barcodes]", "ActionLoans=Kept"}));
  LoadSystemSettings();
  // Trace and KeyDelay are gone from [System], and [Colour] keeps only its header. Other is no key
  // to be moved, and ActionLoans, which lost to the system file, also stays where it was.
  EXPECT_EQ(Read(ClientIniFile),
            Lines({"[System]", "Other=x", "[Barcodes]", "ActionLoans=FromClient", "[Colour]"}));
  const std::string system = Read(SystemIniFile);
  for (const char* line : {"[Common]\r\nTrace=1\r\nKeyDelay=5\r\n", "ActionLoans=Kept\r\n",
                           "[Colour]\r\nBack=123\r\nFore=456\r\n"})
    EXPECT_NE(system.find(line), std::string::npos) << line;
  EXPECT_EQ(BarcodeActionLoans, "Kept");

  // A second start changes nothing.
  const std::string client = Read(ClientIniFile);
  LoadSystemSettings();
  EXPECT_EQ(Read(ClientIniFile), client);
  EXPECT_EQ(Read(SystemIniFile), system);
}

TEST_F(SystemSettings, BadValuesReadAsTheCurrentValue) {
  Write(SystemIniFile, Lines({"[Circulation]", "CircLockSeconds=abc", "[Search]", "HideLost=True",
                              "HideOrdered=t", "HideURL=T"}));
  LoadSystemSettings();
  EXPECT_EQ(CircLockSeconds, 300);
  EXPECT_FALSE(SearchHideLost);  // only "1" and "T" are True here
  EXPECT_FALSE(SearchHideOrdered);
  EXPECT_TRUE(SearchHideURL);
  // A value unlike the default tells the two fallbacks apart: the unreadable "abc" leaves 120 in
  // place and does not bring back 300.
  CircLockSeconds = 120;
  LoadSystemSettings();
  EXPECT_EQ(CircLockSeconds, 120);
  // Loading adds missing keys but leaves an unreadable value in the file as it was.
  EXPECT_NE(Read(SystemIniFile).find("CircLockSeconds=abc\r\n"), std::string::npos);
}

TEST_F(Settings, KindOfProgramChoosesTheLayoutAndTheLogSettings) {
  fs::create_directories(ProductRoot());
  // The two files carry different limits, so MaxLines shows which one the log was set from: 5 for
  // the system file, 7 for the server's.
  Write(DataRoot() + "/Config/QX6system.ini", Lines({"[Log]", "MaxLines=5"}));
  Write(DataRoot() + "/Server/QX6_SVR.init", Lines({"[Log]", "MaxLines=7"}));
  struct Case {
    const char* program;
    bool product, web, server, inServerFolder, client, serverLayout;
    int32_t maxLines;
  } cases[] = {
      {"bin/QX6repair", true, false, false, false, true, false, 5},
      {"bin/QX6_SVR.exe", true, false, true, false, false, true, 7},
      {"bin/qx6_db.EXE", false, false, true, false, false, true, 7},
      {"bin/qx6_www.exe", false, true, false, false, true, true, 5},
      {"bin/Launcher.exe", true, false, false, false, true, false, 5},
      {"bin/Other", false, false, false, false, true, false, 5},
      {"pf/Quorvantis/v8/server/QX6tool", true, false, false, true, false, false, 5},
  };
  // Two rows are easily misread. The web program counts as a client and takes the limit of 5, yet
  // gets the server layout; a program started from the server folder is neither client nor server.
  for (const Case& c : cases) {
    RunAs(c.program);
    // Finalising first gives each case a fresh layout, so that ServerDataFolder reflects this
    // program and not the one before it.
    qxBaseFolders_Finalize();
    InitBaseFolders();
    InitGlobals();
    EXPECT_EQ(IsProductProgram, c.product) << c.program;
    EXPECT_EQ(IsWebProgram, c.web) << c.program;
    EXPECT_EQ(IsServerProgram, c.server) << c.program;
    EXPECT_EQ(InServerFolder, c.inServerFolder) << c.program;
    EXPECT_EQ(IsClientProgram, c.client) << c.program;
    EXPECT_EQ(ServerDataFolder.empty(), !c.serverLayout) << c.program;
    EXPECT_EQ(AppLog->MaxLines, c.maxLines) << c.program;
    EXPECT_EQ(AppLog->GetFileName(), LogFolder + "/QX6_RepairTable.log") << c.program;
    EXPECT_TRUE(AppLog->Active());
    EXPECT_TRUE(AppLog->ShowDate);
    EXPECT_EQ(ResourceLibrary, nullptr);  // no library there
  }
}

TEST(ProductFormats, DatesAndTimesReadTheProductsWay) {
  const rtl::TFormatSettings& fs = rtl::FormatSettings();
  EXPECT_EQ(fs.ShortDateFormat, "dd MMM yyyy");
  EXPECT_EQ(fs.LongDateFormat, "dd MMM yyyy hh:nn");
  EXPECT_EQ(fs.LongTimeFormat, "hh:nn:ss");
  EXPECT_EQ(fs.TwoDigitYearCenturyWindow, 50);
  rtl::TDateTime dt = rtl::EncodeDateTime(2024, 3, 5, 15, 4, 5, 0);
  EXPECT_EQ(rtl::DateTimeToStr(dt), "05 Mar 2024 15:04:05");
  // "t" stands for the short time, which has no seconds and a 24-hour clock here, so the hour
  // stays 15 even with "pm" after it.
  EXPECT_EQ(rtl::FormatDateTime("t ampm", dt), "15:04 pm");
}

// The year comes from the process-wide clock, which keeps its own time: not from the system.
TEST(ProductHelpers, FarDueDateIsTwentyYearsOnByTheClock) {
  TClock* clock = GlobalClock();
  ASSERT_NE(clock, nullptr);
  // The clock is shared by the whole process, so its time is kept and put back at the end.
  const rtl::TDateTime saved = clock->DateTime;
  // Only the year of the clock counts: July and the last second of December 2024 both give 30
  // December 2044.
  const std::pair<rtl::TDateTime, rtl::TDateTime> cases[] = {
      {rtl::EncodeDateTime(2024, 7, 1, 9, 0, 0, 0), rtl::EncodeDate(2044, 12, 30)},
      {rtl::EncodeDateTime(2024, 12, 31, 23, 59, 59, 0), rtl::EncodeDate(2044, 12, 30)},
      {rtl::EncodeDate(1999, 1, 1), rtl::EncodeDate(2019, 12, 30)},
  };
  for (const auto& [now, expected] : cases) {
    clock->DateTime = now;
    EXPECT_EQ(FarDueDate(), expected) << rtl::DateTimeToStr(now);
  }
  clock->DateTime = rtl::EncodeDateTime(2024, 12, 31, 23, 59, 59, 0);
  // Calling the handler directly avoids waiting for the timer. The tick carries the clock into
  // 2025, and 2025 + 20 is 2045.
  clock->TimerTimer(clock);  // one tick into the new year
  EXPECT_EQ(FarDueDate(), rtl::EncodeDate(2045, 12, 30));
  clock->DateTime = saved;
}

TEST(ProductHelpers, TrimTrailingSymbols) {
  // Blanks among the trailing symbols go with them, so "Smith, J. ; " loses its last four
  // characters but keeps the comma inside. Text made of nothing but symbols becomes empty.
  const std::pair<const char*, const char*> cases[] = {
      {"Smith, J. ; ", "Smith, J"}, {"a/b\\_:", "a/b"}, {" ,./:;\\_", ""}, {"ok", "ok"}, {"", ""}};
  for (const auto& [in, out] : cases) EXPECT_EQ(TrimTrailingSymbols(in), out) << in;
}

// Without stripping, only the outer blanks go. With it, each part loses its trailing symbols,
// empty parts are dropped and the rest are joined by "; ". Quotes do not protect a semicolon:
// "c;d" is split as well and comes back as "c; d".
TEST(ProductHelpers, NormaliseMultiValue) {
  struct Case {
    const char* text;
    bool strip;
    const char* expected;
  } cases[] = {
      {"  Smith, J.;Jones ;  ", false, "Smith, J.;Jones ;"},
      {"  Smith, J.;Jones ;  ", true, "Smith, J; Jones"},
      {"a.;;b/;\"c;d\",", true, "a; b; \"c; d\""},
      {";,;", true, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(NormaliseMultiValue(c.text, c.strip), c.expected) << c.text;
}

}  // namespace
