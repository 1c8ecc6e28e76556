// Console, registry, command line and the graphics wrapper of the makers' units.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "app/Utility/lxCMDline.h"
#include "app/Utility/lxConsole.h"
#include "app/Utility/lxGraphicsUtils.h"
#include "app/Utility/lxPaper.h"
#include "app/Utility/lxPrivileges.h"
#include "app/Utility/lxRegistry.h"
#include "app/Utility/lxVersionKeys.h"

namespace {

using namespace qx;

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Points the standard output at a file while it lives.
class StdoutCapture {
 public:
  explicit StdoutCapture(const std::string& path) {
    // Text still in the buffer has to reach the old output before the descriptor is switched.
    std::fflush(stdout);
    // The duplicate keeps the original output open, so that the destructor can put it back.
    saved_ = ::dup(STDOUT_FILENO);
    FILE* f = std::fopen(path.c_str(), "wb");
    ::dup2(::fileno(f), STDOUT_FILENO);
    // Descriptor 1 now refers to the open file by itself, so f is no longer needed.
    std::fclose(f);
  }
  ~StdoutCapture() {
    ::dup2(saved_, STDOUT_FILENO);
    ::close(saved_);
  }

 private:
  int saved_;
};

TEST(ConsoleTest, WritesOemTextAndEchoesRawText) {
  char pattern[] = "/tmp/lxconsoleXXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const std::string dir = pattern;
  const std::string out = dir + "/out", echo = dir + "/echo";
  EXPECT_EQ(ConsoleEchoFileName(), "");  // cleared at start-up
  SetConsoleEchoFileName(echo);
  {
    // The inner scope ends the capture before the file is read back.
    StdoutCapture capture(out);
    ConsoleWrite("caf\xE9 ");
    // The text limit applies to the console alone: the echo file gets all 3000 characters, and
    // also keeps the 1252 bytes unconverted.
    ConsoleWriteLn(std::string(3000, 'x'));
    SetConsoleOutput(false);
    ConsoleWriteLn("echo only");
    SetConsoleOutput(true);
  }
  SetConsoleEchoFileName("");
  // 1252's e-acute is 0x82 in the OEM page 437; a long text is cut but keeps its line end.
  EXPECT_EQ(ReadAll(out), "caf\x82 " + std::string(kConsoleMaxText, 'x') + "\r\n");
  EXPECT_EQ(ReadAll(echo), "caf\xE9 " + std::string(3000, 'x') + "\r\necho only\r\n");

  // An echo file that cannot be written is ignored.
  SetConsoleEchoFileName(dir + "/missing/echo");
  // With the output off, "lost" has only the echo path left, and the folder of that path does not
  // exist.
  SetConsoleOutput(false);
  ConsoleWriteLn("lost");
  SetConsoleOutput(true);
  SetConsoleEchoFileName("");
  std::filesystem::remove_all(dir);
}

TEST(RegistryTest, ReadsMultiStringValues) {
  // Starts from an empty registry; the same call at the end leaves none of this test's keys
  // behind.
  os::RegClearAll();
  TlxRegistry reg;
  reg.SetRootKey(os::HKEY_LOCAL_MACHINE);
  // The second argument creates the missing key. The leading backslash marks the root and is not
  // part of CurrentPath.
  ASSERT_TRUE(reg.OpenKey("\\Software\\Quorvantis\\QX6", true));
  EXPECT_EQ(reg.CurrentPath(), "Software\\Quorvantis\\QX6");
  // The length is given because the data holds zero bytes: 4 for "one", 4 for "two", 1 that ends
  // the list and 8 for "ignored", 17 in all. Reading stops at the empty string, so "ignored" is
  // not returned.
  const std::string data("one\0two\0\0ignored\0", 17);
  ASSERT_TRUE(os::RegSetValueData(os::HKEY_LOCAL_MACHINE, "software\\QUORVANTIS\\qx6", "Servers",
                                  os::REG_MULTI_SZ, data));
  rtl::TStringList list;
  // The old item shows that ReadMultiSZ replaces the list's content; an absent value empties the
  // list too.
  list.Add("stale");
  reg.ReadMultiSZ("servers", list);
  ASSERT_EQ(list.Count(), 2);
  EXPECT_EQ(list[0], "one");
  EXPECT_EQ(list[1], "two");
  reg.ReadMultiSZ("absent", list);
  EXPECT_EQ(list.Count(), 0);

  // Plain values through the same key.
  reg.WriteString("Name", "v8");
  reg.WriteInteger("Port", -2);
  EXPECT_EQ(reg.ReadString("NAME"), "v8");
  // The size counts the closing zero: two characters and one more byte.
  EXPECT_EQ(reg.GetDataSize("Name"), 3);
  EXPECT_EQ(reg.ReadInteger("port"), -2);
  EXPECT_EQ(reg.ReadString("nothing"), "");
  // The two readers treat absence differently: a missing string reads as empty, while a missing
  // integer raises. A value of the wrong type raises as well.
  EXPECT_THROW(reg.ReadString("Port"), os::ERegistryException);
  EXPECT_THROW(reg.ReadInteger("nothing"), os::ERegistryException);
  reg.CloseKey();
  EXPECT_FALSE(reg.OpenKey("Software\\Other", false));
  EXPECT_TRUE(reg.KeyExists("\\SOFTWARE\\quorvantis"));
  // Deleting a key takes its subkeys along, as the check on the deeper path shows.
  EXPECT_TRUE(reg.DeleteKey("Software"));
  EXPECT_FALSE(reg.KeyExists("Software\\Quorvantis\\QX6"));
  // The root is opened for reading only, so the write that follows has to raise.
  EXPECT_TRUE(reg.OpenKeyReadOnly("\\"));
  EXPECT_THROW(reg.WriteString("x", "y"), os::ERegistryException);
  os::RegClearAll();
}

TEST(CommandLineTest, SplitsSwitchesAndParameters) {
  // Only the first "=" splits a switch, so "-name=x=y" gives "name" and "x=y". A lone "-" is a
  // switch with an empty name. "file.txt" after "-a" is a parameter, not the value of that switch.
  TlxCMDline c("/opt/prog", {"-a", "file.txt", "-name=x=y", "-", "plain", "-e="});
  EXPECT_EQ(c.ProgramPath(), "/opt/prog");
  ASSERT_EQ(c.SwitchNames().Count(), 4);
  ASSERT_EQ(c.SwitchValues().Count(), 4);
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"a", ""}, {"name", "x=y"}, {"", ""}, {"e", ""}};
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(c.SwitchNames()[i], expected[static_cast<size_t>(i)].first);
    EXPECT_EQ(c.SwitchValues()[i], expected[static_cast<size_t>(i)].second);
  }
  ASSERT_EQ(c.Params().Count(), 2);
  EXPECT_EQ(c.Params()[0], "file.txt");
  EXPECT_EQ(c.Params()[1], "plain");
  // The search ignores case, and the index it gives fits both the name list and the value list.
  EXPECT_EQ(c.IndexOfSwitch("NAME"), 1);

  // The global was made from this process's own command line.
  ASSERT_NE(CMDline(), nullptr);
  EXPECT_FALSE(CMDline()->ProgramPath().empty());
}

TEST(FrameworkTablesTest, ConstantsAndWrapper) {
  // The wrapper object exists even though its library is reported as unavailable, so callers have
  // to ask Available.
  ASSERT_NE(GdiPlus(), nullptr);
  EXPECT_EQ(GdiPlus()->LibraryName(), "gdiplus.dll");
  EXPECT_FALSE(GdiPlus()->Available());

  EXPECT_EQ(PaperSizes().size(), 39u);
  // The argument is the Windows paper code, not a position in the table: 1 is Letter, 9 is A4, and
  // an unknown code gives null.
  ASSERT_NE(FindPaperSize(9), nullptr);
  EXPECT_STREQ(FindPaperSize(9)->Name, "A4");
  EXPECT_DOUBLE_EQ(FindPaperSize(1)->WidthMM, 215.9);
  EXPECT_EQ(FindPaperSize(100), nullptr);

  // Size, first and last entry together notice an entry dropped or added at either end.
  EXPECT_EQ(PrivilegeNames().size(), 35u);
  EXPECT_EQ(PrivilegeNames().front(), "SeAssignPrimaryTokenPrivilege");
  EXPECT_EQ(PrivilegeNames().back(), "SeUnsolicitedInputPrivilege");
  EXPECT_EQ(VersionKeyNames().size(), 11u);
  EXPECT_EQ(VersionKeyNames().front(), "CompanyName");
}

}  // namespace
