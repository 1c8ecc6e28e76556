/*
 * Checks that reading a setting also creates it: a missing key is added with its default, while a
 * present key leaves the file untouched. Each test has one settings file in its own temporary
 * folder and compares both the returned value and, where writing matters, the exact bytes. The
 * free functions and TlxINIfile work on the same path, so what one writes the other has to see.
 */
#include "app/Utility/lxINI.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "app/Utility/lxINIfile.h"

namespace {

using namespace qx;

class LxIni : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X's in place, so the template has to be a writable array.
    char tmpl[] = "/tmp/lx_ini_XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    file_ = dir_ + "/settings.ini";
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string Contents() const {
    std::ifstream f(file_, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
  }
  std::string dir_, file_;
};

TEST_F(LxIni, MissingKeysAreWrittenWithTheirDefault) {
  EXPECT_EQ(IniReadString(file_, "S", "Name", "dflt"), "dflt");
  EXPECT_EQ(IniReadInteger(file_, "S", "Count", 42), 42);
  EXPECT_TRUE(IniReadBool(file_, "S", "On", true));
  EXPECT_EQ(Contents(), "[S]\r\nName=dflt\r\nCount=42\r\nOn=1\r\n");

  // Present keys are read and the file stays as it is, a bad number included.
  std::ofstream(file_, std::ios::binary) << "[S]\r\nName=\r\nCount=12x\r\nOn=0\r\n";
  EXPECT_EQ(IniReadString(file_, "S", "Name", "dflt"), "");
  // "12x" is not a whole number, so the default comes back: 300, not 12.
  EXPECT_EQ(IniReadInteger(file_, "S", "Count", 300), 300);
  EXPECT_FALSE(IniReadBool(file_, "S", "On", true));
  EXPECT_EQ(Contents(), "[S]\r\nName=\r\nCount=12x\r\nOn=0\r\n");

  TlxINIfile ini(file_);
  EXPECT_EQ(ini.ReadStringDefault("T", "k", "v"), "v");
  EXPECT_FALSE(ini.ReadBoolText("T", "b", false));
  EXPECT_EQ(Contents(), "[S]\r\nName=\r\nCount=12x\r\nOn=0\r\n[T]\r\nk=v\r\nb=0\r\n");
}

TEST_F(LxIni, TheTwoBooleanReadersDifferOnWholeWords) {
  struct Case {
    const char* text;
    bool iniReadBool;
    bool readBoolText;
  } cases[] = {{"T", true, true},  {"True", true, false}, {"t", false, false},
               {"1", true, true},  {"10", true, false},   {"0", false, false},
               {"", false, false}, {"yes", false, false}};
  TlxINIfile ini(file_);
  for (const Case& c : cases) {
    ini.WriteString("B", "v", c.text);
    // The default passed in is the opposite of the expected result, so a reader that merely fell
    // back to its default would fail. The empty text therefore counts as a present false value.
    EXPECT_EQ(IniReadBool(file_, "B", "v", !c.iniReadBool), c.iniReadBool) << c.text;
    EXPECT_EQ(ini.ReadBoolText("B", "v", !c.readBoolText), c.readBoolText) << c.text;
    EXPECT_EQ(IniTextToBool(c.text), c.iniReadBool) << c.text;
  }
  EXPECT_EQ(BoolToIniText(true), "1");
  EXPECT_EQ(BoolToIniText(false), "0");
}

}  // namespace
