/*
 * Checks the log writer from its first banner to its closing one: time stamps, levels, the line
 * limit, append mode, write failures and settings. Each test has its own folder and a clock that
 * moves only when told, so whole files can be compared byte for byte. A log gets its file name, is
 * made active and then takes entries; the file is not touched until the first entry that passes
 * the level. The log also holds its lines in memory, and rewrites the file from them when it trims
 * or when the file has gone.
 */
#include "app/Utility/teskLog.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "platform/rtl/DateUtils.h"

namespace {

using namespace qx;
namespace fs = std::filesystem;

const std::string kEquals(43, '=');
const std::string kDashes(78, '-');

class TeskLog : public ::testing::Test {
 protected:
  TeskLog() : clock_(rtl::EncodeDateTime(2024, 3, 5, 14, 7, 9, 123)), useClock_(clock_) {}
  void SetUp() override {
    char tmpl[] = "/tmp/tesk_log_XXXXXX";
    dir_ = ::mkdtemp(tmpl);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // A file that cannot be opened reads as an empty text.
  static std::string Read(const std::string& name) {
    std::ifstream f(name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
  }
  // Gives each line its CR LF, the last one included, as the log does.
  static std::string Lines(std::initializer_list<std::string> lines) {
    std::string r;
    for (const std::string& l : lines) r += l + "\r\n";
    return r;
  }

  // The clock has to be declared before the override: members are built in this order, and the
  // override takes the clock.
  rtl::TManualClock clock_;
  rtl::TClockOverride useClock_;
  std::string dir_;
};

TEST_F(TeskLog, BannerThenTimeStampedEntriesAndLevelZeroFramed) {
  TteskLog log;
  log.SetFileName(dir_ + "/sub/app.txt");  // the folder is made, the extension replaced
  EXPECT_EQ(log.GetFileName(), dir_ + "/sub/app.log");
  EXPECT_TRUE(fs::is_directory(dir_ + "/sub"));
  log.SetActive(true);
  EXPECT_FALSE(fs::exists(log.GetFileName()));  // nothing before the first entry

  log.Log(1, "first");
  // The step is in milliseconds, so the next entry is stamped 14:07:10.123.
  clock_.Advance(1000);
  log.Log(0, "zero");
  log.ShowDate = false;
  log.Log(2, "short");
  // The banner takes five lines and ends with a row of dashes. The level 0 entry gets a row before
  // and after it, while the other entries get none.
  EXPECT_EQ(Read(log.GetFileName()),
            Lines({kEquals, "Log Started 14:07:09 on 5 Mar 2024", kEquals,
                   "LOG : Single file Mode:OverWrite MaxLines:250 Level:99 TRACE:off", kDashes,
                   "2024-03-05 14:07:09.123 first", kDashes, "2024-03-05 14:07:10.123 zero",
                   kDashes, "14:07:10.123 short"}));
}

TEST_F(TeskLog, LevelThresholdAndInactiveLog) {
  TteskLog log;
  log.SetFileName(dir_ + "/app.log");
  log.Log(1, "inactive");
  log.SetActive(true);
  // The level is capped at 9. An entry passes when its own level is not above that, so 9 is kept
  // and 10 dropped.
  log.SetLevel(50);
  EXPECT_EQ(log.GetLevel(), 9);
  log.Log(10, "dropped");
  // A dropped entry does not even bring out the banner, so there is still no file.
  EXPECT_FALSE(fs::exists(dir_ + "/app.log"));
  log.Log(9, "kept");
  std::string text = Read(dir_ + "/app.log");
  EXPECT_NE(text.find("kept"), std::string::npos);
  EXPECT_EQ(text.find("dropped"), std::string::npos);
  EXPECT_EQ(text.find("inactive"), std::string::npos);
  // Level 0 leaves room for level 0 entries only.
  log.SetLevel(0);
  log.Log(1, "above zero");
  EXPECT_EQ(Read(dir_ + "/app.log"), text);
}

TEST_F(TeskLog, LineLimitTrimsTheOldestLinesBannerIncluded) {
  TteskLog log;
  log.SetFileName(dir_ + "/app.log");
  // The banner and the entry make six lines. With a limit of 3 the oldest three go, so the file
  // begins in the middle of the banner.
  log.MaxLines = 3;
  log.SetActive(true);
  log.Log(1, "entry");
  EXPECT_EQ(Read(dir_ + "/app.log"),
            Lines({"LOG : Single file Mode:OverWrite MaxLines:3 Level:99 TRACE:off", kDashes,
                   "2024-03-05 14:07:09.123 entry"}));
  log.Log(1, "next");
  EXPECT_EQ(log.LineCount(), 3);
}

// Each entry is appended to the file rather than the file written anew: what another
// writer added in between stays. A trim by the line limit writes the file as a whole.
TEST_F(TeskLog, EntriesAreAppendedToTheFile) {
  const std::string name = dir_ + "/app.log";
  TteskLog log;
  log.SetFileName(name);
  log.ShowDate = false;
  log.SetActive(true);
  log.Log(1, "one");
  // This line goes into the file behind the log's back; the log does not hold it in memory.
  std::ofstream(name, std::ios::binary | std::ios::app) << "beside\r\n";
  log.Log(1, "two");
  const std::string text = Read(name);
  // Only the end is compared: the outside line, then the new entry straight after it.
  EXPECT_EQ(text.substr(text.size() - std::string("beside\r\n14:07:09.123 two\r\n").size()),
            "beside\r\n14:07:09.123 two\r\n");
  // A file that went is written anew with every held line.
  fs::remove(name);
  log.Log(1, "three");
  // The held lines do not include "beside", so the new file lacks it.
  EXPECT_EQ(Read(name), log.LinesText());
  // Eight lines are held by now, and the next entry makes nine, so this limit forces a trim and a
  // full rewrite.
  log.MaxLines = 4;
  log.Log(1, "four");
  EXPECT_EQ(Read(name), log.LinesText());
  EXPECT_EQ(log.LineCount(), 4);
  log.SetActive(false);
  // The closing banner falls under the limit too, and the file still matches the held lines.
  EXPECT_EQ(Read(name), log.LinesText());
}

TEST_F(TeskLog, AppendModeResumesAfterTheEarlierContent) {
  const std::string name = dir_ + "/app.log";
  std::ofstream(name, std::ios::binary) << "old line\r\n";
  TteskLog log;
  log.SetFileName(name);
  // Without overwriting, the first entry puts the earlier content first, then a RESUME line
  // between two blank ones, then the usual banner.
  log.SetOverWrite(false);
  log.SetUnique(true);
  log.SetFileName(name);  // a name with an extension keeps it whole
  EXPECT_EQ(log.GetFileName(), name);
  log.TraceOn();
  log.SetActive(true);
  log.Log(3, "appended");
  EXPECT_EQ(Read(name), Lines({"old line", "", "-------------------------------- RESUME", "",
                               kEquals, "Log Started 14:07:09 on 5 Mar 2024", kEquals,
                               "LOG : Unique file each day Mode:Append MaxLines:250 Level:99 "
                               "TRACE:on",
                               kDashes, "2024-03-05 14:07:09.123 appended"}));

  // A new file starts empty: lines of the earlier file do not carry over.
  log.SetFileName(dir_ + "/other");
  // In unique mode a name without an extension gets the day of the clock and ".log".
  EXPECT_EQ(log.GetFileName(), dir_ + "/other_20240305.log");
  log.SetActive(true);
  log.Log(3, "fresh");
  std::string text = Read(log.GetFileName());
  EXPECT_EQ(text.find("old line"), std::string::npos);
  // Searching backwards from position 2 can only match near the start, so the result 0 means the
  // text begins this way. The blank line and RESUME are written in append mode even when there is
  // no earlier content.
  EXPECT_EQ(text.rfind("\r\n-------------------------------- RESUME\r\n", 2), 0u);
}

// A long log re-opened in append mode is cut to its line limit at the first entry: the last
// lines stay, in order. (How fast is a matter for the benchmarks, not for this test.)
TEST_F(TeskLog, AppendingToALongLogTrimsItInOneStep) {
  const std::string name = dir_ + "/long.log";
  {
    std::ofstream f(name, std::ios::binary);
    for (int i = 0; i < 50000; ++i) f << "line " << i << "\r\n";
  }
  TteskLog log;
  log.SetFileName(name);
  log.SetOverWrite(false);
  log.MaxLines = 12;
  log.SetActive(true);
  log.Log(1, "entry");
  // The limit is 12. RESUME with its blank lines takes 3, the banner 5 and the entry 1, which
  // leaves 3 of the 50000 old lines.
  EXPECT_EQ(Read(name), Lines({"line 49997", "line 49998", "line 49999", "",
                               "-------------------------------- RESUME", "", kEquals,
                               "Log Started 14:07:09 on 5 Mar 2024", kEquals,
                               "LOG : Single file Mode:Append MaxLines:12 Level:99 TRACE:off",
                               kDashes, "2024-03-05 14:07:09.123 entry"}));
}

TEST_F(TeskLog, OpeningWithoutEntriesLeavesTheFileAlone) {
  const std::string name = dir_ + "/app.log";
  // The log is in its default overwrite mode, so opening the file too early would lose this line.
  std::ofstream(name, std::ios::binary) << "keep me\r\n";
  {
    TteskLog log;
    log.SetFileName(name);
    log.SetActive(true);
    log.SetActive(false);
    log.SetActive(true);
  }  // freed while active
  // Neither closing nor freeing a log without entries writes a banner.
  EXPECT_EQ(Read(name), "keep me\r\n");
}

TEST_F(TeskLog, ClosingALogThatWasWrittenAddsTheClosingBanner) {
  TteskLog log;
  log.SetFileName(dir_ + "/app.log");
  log.SetActive(true);
  log.Log(1, "entry");
  // One minute later, so the closing banner shows 14:08:09.
  clock_.Advance(60000);
  log.SetActive(false);
  std::string text = Read(dir_ + "/app.log");
  // The closing banner writes the day with two digits, "05 Mar", where the opening one has "5
  // Mar".
  const std::string tail =
      Lines({"2024-03-05 14:07:09.123 entry", kEquals, "Log Closed 14:08:09 05 Mar 2024", kEquals});
  // Without this check a short text would make the subtraction below wrap round.
  ASSERT_GE(text.size(), tail.size());
  EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
  log.Log(1, "ignored");
  EXPECT_EQ(Read(dir_ + "/app.log"), text);
}

TEST_F(TeskLog, AWriteFailureRaisesAndKeepsTheEntry) {
  fs::create_directories(dir_ + "/taken.log");  // a folder where the file should be
  TteskLog log;
  log.SetFileName(dir_ + "/taken.log");
  log.SetActive(true);
  EXPECT_THROW(log.Log(1, "lost?"), rtl::Exception);
  // The entry is held in memory although writing it failed.
  EXPECT_NE(log.LinesText().find("lost?"), std::string::npos);
  EXPECT_THROW(log.Log(1, "again"), rtl::Exception);  // the lock was released
}

TEST_F(TeskLog, OnLogHearsEveryLineWithoutTheTimeStamp) {
  std::vector<std::pair<uint16_t, std::string>> heard;
  TteskLog log;
  log.OnLog.self = &heard;
  // The callback is a plain function pointer, so the lambda cannot capture anything and reaches
  // the vector through self. The vector is declared before the log and so outlives it.
  log.OnLog.fn = [](void* self, uint16_t level, const std::string& text) {
    static_cast<std::vector<std::pair<uint16_t, std::string>>*>(self)->emplace_back(level, text);
  };
  log.SetFileName(dir_ + "/app.log");
  log.SetActive(true);
  log.Log(0, "boxed");
  log.Log(4, "plain");
  // The rows of dashes around a level 0 entry are reported as lines of their own, at level 0. The
  // opening banner is not reported.
  const std::vector<std::pair<uint16_t, std::string>> expected = {
      {0, kDashes}, {0, "boxed"}, {0, kDashes}, {4, "plain"}};
  EXPECT_EQ(heard, expected);
}

TEST_F(TeskLog, SettingsComeFromTheLogSectionWithDefaultsWrittenBack) {
  const std::string ini = dir_ + "/system.ini";
  TteskLog log;
  log.LoadSettings(ini);  // no file: nothing read, nothing made
  EXPECT_FALSE(fs::exists(ini));
  EXPECT_TRUE(log.ShowDate);

  // Level is readable, MaxLines is not, and the other four keys are missing.
  std::ofstream(ini, std::ios::binary) << "[Log]\r\nLevel=3\r\nMaxLines=x\r\n";
  log.LoadSettings(ini);
  EXPECT_EQ(log.GetLevel(), 3);
  EXPECT_EQ(log.MaxLines, 250);
  EXPECT_FALSE(log.GetUnique());
  EXPECT_TRUE(log.GetOverWrite());
  EXPECT_FALSE(log.GetTrace());
  // ShowDate starts out true in a new log, but its default in the settings is off, so loading a
  // file without the key turns it off.
  EXPECT_FALSE(log.ShowDate);
  // The missing keys are added with their defaults after the present ones, while the unreadable
  // MaxLines stays as it was.
  EXPECT_EQ(Read(ini), Lines({"[Log]", "Level=3", "MaxLines=x", "Unique=0", "OverWrite=1",
                              "Verbose=0", "ShowDate=0"}));
}

}  // namespace
