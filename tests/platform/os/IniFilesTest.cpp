/*
 * Checks the profile-string functions and TIniFile against real files in a temporary folder. A
 * test usually puts exact bytes on disk through the fixture, calls the functions that read, write
 * or delete, then compares the values or the whole file, line ends included. The free functions
 * report a refused write by returning false and setting the last error, while TIniFile throws
 * EIniFileException.
 */
#include "platform/os/IniFiles.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "platform/os/OsError.h"

namespace {

using namespace os;

// Gives each test its own folder, removed with everything in it afterwards, so no test sees
// another's files. file_ is only a path until Put creates the file.
class IniFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the X characters in place, so the template has to be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/os_ini_XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    file_ = dir_ + "/test.ini";
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Binary mode keeps \r\n and \n exactly as given. The temporary stream closes at the end of the
  // statement, so the text is on disk before the next call reads it.
  void Put(const std::string& text) { std::ofstream(file_, std::ios::binary) << text; }
  std::string Contents() const {
    std::ifstream f(file_, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
  }

  std::string dir_;
  std::string file_;
};

std::string Joined(const std::vector<std::string>& v) {
  std::string r;
  // The bar goes in only once r has text, so an empty first entry would leave no trace in the
  // result.
  for (const std::string& s : v) r += (r.empty() ? "" : "|") + s;
  return r;
}

TEST_F(IniFiles, ReadsNamesWithoutCaseAndValuesTrimmedAndUnquoted) {
  // Mixes both kinds of line end, blanks around names, matched and unmatched quotes, and a section
  // that comes back in another case.
  Put("; a comment=not a key\n"
      "[Alpha]\r\n"
      "Key1 =  value one  \r\n"
      "key2=\"quoted \"\r\n"
      "Key3='x'\n"
      "Key5=\"unbalanced'\n"
      "noequals\r\n"
      " [ beta ] \r\n"
      "k=1\r\n"
      "[ALPHA]\r\n"
      "Key4=four\r\n"
      "Key1=shadowed\r\n");
  struct Case {
    const char* section;
    const char* key;
    const char* expected;
  } cases[] = {
      {"Alpha", "key1", "value one"},  // first occurrence wins
      {"ALPHA", "KEY2", "quoted "},
      {"alpha", "Key3", "x"},
      {"alpha", "Key5", "\"unbalanced'"},
      {"alpha", "noequals", "def"},
      {"alpha", "Key4", "four"},  // a repeated section is one
      {"Beta", "k", "1"},
      {"alpha", "; a comment", "def"},
      {"gamma", "k", "def"},
  };
  // The default is passed with two trailing blanks but "def" is expected, so defaults are trimmed
  // too. Blanks inside quotes stay, as in "quoted ".
  for (const Case& c : cases)
    EXPECT_EQ(GetPrivateProfileString(c.section, c.key, "def  ", file_), c.expected)
        << c.section << "/" << c.key;
  EXPECT_EQ(GetPrivateProfileString("a", "b", "gone ", dir_ + "/missing.ini"), "gone");
  // A repeated section is listed once, in its first spelling, and " [ beta ] " loses its blanks.
  EXPECT_EQ(Joined(GetPrivateProfileSectionNames(file_)), "Alpha|beta");
  // Keys from both parts of the section come in file order. The second Key1, the comment and the
  // line without an equals sign add nothing.
  EXPECT_EQ(Joined(GetPrivateProfileKeys("alpha", file_)), "Key1|key2|Key3|Key5|Key4");
  EXPECT_EQ(Joined(GetPrivateProfileSection("beta", file_)), "k=1");
}

TEST_F(IniFiles, WritesInPlaceAfterTheSectionOrAtTheEnd) {
  Put("[One]\r\nA=1\r\n\r\n[Two]\r\nB=2\r\n");
  EXPECT_TRUE(WritePrivateProfileString("one", "a", "10", file_));   // keeps the spelling
  EXPECT_TRUE(WritePrivateProfileString("ONE", "New", "x", file_));  // before the blank line
  // The section does not exist yet, so its header and key are appended after the last line.
  EXPECT_TRUE(WritePrivateProfileString("Three", "C", "", file_));
  EXPECT_EQ(Contents(), "[One]\r\nA=10\r\nNew=x\r\n\r\n[Two]\r\nB=2\r\n[Three]\r\nC=\r\n");
  EXPECT_EQ(GetPrivateProfileString("Three", "C", "def", file_), "");  // present, empty

  // A missing file is created as long as its folder exists; compare the /no/such case in the next
  // test.
  const std::string fresh = dir_ + "/fresh.ini";
  EXPECT_TRUE(WritePrivateProfileString("S", "K", "V", fresh));
  std::ifstream f(fresh, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(f), {}), "[S]\r\nK=V\r\n");
}

// Text that would not read back as the same section, key and value is refused before the file is
// touched. A line break in the value could start a new section, and a key beginning with ; would
// become a comment.
TEST_F(IniFiles, RefusesWritesThatWouldBreakTheFile) {
  Put("[S]\r\nK=V\r\n");
  struct Case {
    const char* section;
    const char* key;
    const char* value;
  } cases[] = {{"S", "K", "x\r\n[Evil]\r\nK=y"},
               {"S", "a=b", "v"},
               {"S]x", "K", "v"},
               {"S", "", "v"},
               {"S", ";K", "v"},
               {"S", "[K", "v"},
               {"S\nX", "K", "v"}};
  for (const Case& c : cases) {
    EXPECT_FALSE(WritePrivateProfileString(c.section, c.key, c.value, file_)) << c.key;
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  }
  EXPECT_EQ(Contents(), "[S]\r\nK=V\r\n");

  // The missing folder is reported and not created.
  EXPECT_FALSE(WritePrivateProfileString("S", "K", "v", dir_ + "/no/such/folder.ini"));
  EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);

  ::chmod(file_.c_str(), 0444);
  // The folder is still writable, so swapping in a new file would be possible. The write has to be
  // refused all the same, because the file itself is read-only.
  EXPECT_FALSE(WritePrivateProfileString("S", "K", "changed", file_));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  EXPECT_EQ(Contents(), "[S]\r\nK=V\r\n");
}

TEST_F(IniFiles, DeletesKeysAndSections) {
  Put("[A]\r\nx=1\r\ny=2\r\n[B]\r\nz=3\r\n[a]\r\nX=4\r\n");
  // [A] and [a] count as one section, so both x=1 and X=4 go, while the headers stay even where no
  // key is left.
  EXPECT_TRUE(DeletePrivateProfileKey("a", "X", file_));  // every occurrence
  EXPECT_EQ(Contents(), "[A]\r\ny=2\r\n[B]\r\nz=3\r\n[a]\r\n");
  EXPECT_TRUE(DeletePrivateProfileSection("A", file_));
  EXPECT_EQ(Contents(), "[B]\r\nz=3\r\n");
  // Nothing to delete: no failure, and no file is made.
  const std::string missing = dir_ + "/missing.ini";
  EXPECT_TRUE(DeletePrivateProfileKey("B", "q", missing));
  EXPECT_TRUE(DeletePrivateProfileSection("B", missing));
  EXPECT_FALSE(std::filesystem::exists(missing));
}

TEST_F(IniFiles, WritingThroughALinkOrAnotherCaseChangesTheFile) {
  Put("[S]\r\nK=V\r\n");
  const std::string link = dir_ + "/link.ini";
  std::filesystem::create_symlink(file_, link);
  // Replacing the path with a new file would turn the link into a plain file and leave the target
  // at K=V. The next two checks rule out both.
  EXPECT_TRUE(WritePrivateProfileString("S", "K", "W", link));
  EXPECT_TRUE(std::filesystem::is_symlink(link));
  EXPECT_EQ(Contents(), "[S]\r\nK=W\r\n");

  // The file's name matches without regard to case, as it did on Windows.
  EXPECT_TRUE(WritePrivateProfileString("S", "K", "X", dir_ + "/TEST.INI"));
  // Where the file system tells case apart, a missed match would have left a second file under
  // this name.
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/TEST.INI"));
  EXPECT_EQ(Contents(), "[S]\r\nK=X\r\n");
}

TEST_F(IniFiles, IniFileObjectReadsNumbersAndBooleans) {
  Put("[N]\r\nhex=0x1F\r\nbad=12a\r\nneg=-7\r\nt=T\r\none=1\r\nzero=0\r\n");
  TIniFile ini(file_);
  EXPECT_EQ(ini.ReadInteger("N", "hex", 5), 31);
  // "12a" is not read as 12: a value that is not a number as a whole gives the default.
  EXPECT_EQ(ini.ReadInteger("N", "bad", 5), 5);
  EXPECT_EQ(ini.ReadInteger("N", "neg", 5), -7);
  EXPECT_EQ(ini.ReadInteger("N", "missing", 5), 5);
  EXPECT_TRUE(ini.ReadBool("N", "t", true));  // not a number: the default
  EXPECT_FALSE(ini.ReadBool("N", "t", false));
  EXPECT_TRUE(ini.ReadBool("N", "one", false));
  EXPECT_FALSE(ini.ReadBool("N", "zero", true));

  // The first write creates section B. Booleans are stored as 1 and 0, which ReadBool can read
  // back.
  ini.WriteBool("B", "on", true);
  ini.WriteBool("B", "off", false);
  ini.WriteInteger("B", "n", -12);
  EXPECT_EQ(ini.ReadString("B", "on", ""), "1");
  EXPECT_EQ(ini.ReadString("B", "off", ""), "0");
  EXPECT_EQ(ini.ReadString("B", "n", ""), "-12");

  EXPECT_TRUE(ini.ValueExists("b", "ON"));
  EXPECT_FALSE(ini.ValueExists("b", "other"));
  EXPECT_TRUE(ini.SectionExists("n"));
  EXPECT_FALSE(ini.SectionExists("none"));
  // One list serves all four reads, so each read must replace what the list held: "N,B" leaves no
  // trace in the values of section B.
  rtl::TStringList list;
  ini.ReadSections(list);
  EXPECT_EQ(list.CommaText(), "N,B");
  ini.ReadSectionValues("B", list);
  EXPECT_EQ(list.CommaText(), "on=1,off=0,n=-12");
  ini.DeleteKey("B", "off");
  ini.EraseSection("N");
  ini.ReadSections(list);
  EXPECT_EQ(list.CommaText(), "B");
  ini.ReadSection("B", list);
  EXPECT_EQ(list.CommaText(), "on,n");

  // Construction stands outside the try block because a path in a missing folder is accepted
  // there; the error comes with the first write.
  TIniFile nowhere(dir_ + "/no/such.ini");
  try {
    nowhere.WriteString("S", "K", "V");
    FAIL() << "no exception";
  } catch (const EIniFileException& e) {
    EXPECT_EQ(e.Message(), "Unable to write to " + dir_ + "/no/such.ini");
  }
}

}  // namespace
