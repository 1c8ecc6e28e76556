/*
 * Checks how the program's identity is derived from its file name and version block, and how the
 * file helpers copy, move, recycle and measure files. The Identity tests install a made-up block
 * in the process and then run the initialisers or construct the readers, which pick it up. The
 * FileHelpers tests work in a temporary folder and point QX6_TRASH into it. Both fixtures change
 * process-wide state, so their TearDown must put it back for the tests that follow.
 */
#include "app/Utility/lxAppTools.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>

#include "app/Utility/lxAppInfo.h"
#include "app/Utility/lxVersionInfo.h"
#include "app/Utility/teskVersionInfo.h"
#include "platform/os/Module.h"
#include "platform/os/Shell.h"
#include "platform/os/VersionInfo.h"

namespace {

using namespace qx;
namespace fs = std::filesystem;

// A file that cannot be opened reads as empty text, so a missing file and an empty one look alike
// here.
std::string Read(const std::string& name) {
  std::ifstream f(name, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// A stand-in program file with a version block of the test's choosing; the process's own
// file, block and identity come back afterwards.
class Identity : public ::testing::Test {
 protected:
  void SetUp() override {
    // Saved before a test can install its own block; TearDown needs it.
    saved_ = os::ModuleVersionBlock();
    char tmpl[] = "/tmp/lx_apptools_XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    fs::create_directories(dir_ + "/bin");
    program_ = dir_ + "/bin/QX6repair.exe";
    std::ofstream(program_) << "program";
    os::SetModuleFileName(program_);
  }
  // The order matters: InitAppTools and InitAppInfo throw when the process has no version block,
  // so the saved one goes back before they recompute the globals.
  void TearDown() override {
    os::SetModuleFileName("");
    os::SetModuleVersionBlock(saved_);
    InitAppTools();
    InitAppInfo();
    fs::remove_all(dir_);
  }

  // Packs version 8.2 with the given release and build, two 16-bit parts to a word: Spec(1, 7)
  // gives 0x00080002 and 0x00010007, read back as parts 8, 2, 1 and 7.
  static os::TVersionBlockSpec Spec(uint16_t release, uint16_t build) {
    os::VS_FIXEDFILEINFO fixed;
    fixed.dwFileVersionMS = (8u << 16) | 2u;
    fixed.dwFileVersionLS = (uint32_t{release} << 16) | build;
    os::TVersionBlockSpec layout;
    layout.fixed = os::FixedFileInfoBytes(fixed);
    layout.stringTables.push_back({"040904E4",
                                   {{"InternalName", "QX6  Repair Table"},
                                    {"FileDescription", "Repair"},
                                    {"LegalCopyright", "(C) Q"},
                                    {"ProductName", "Quorvantis"},
                                    {"Comments", std::string(300, 'c')}}});
    // Must agree with the string table's key: language 0x0409 and code page 1252, which is 0x04E4,
    // make 040904E4.
    layout.translation = os::TranslationBytes({{0x0409, 1252}});
    return layout;
  }
  // Changes the block alone; the App and AppInfo globals keep their old values until their
  // initialiser runs again.
  void Install(const os::TVersionBlockSpec& layout) {
    os::SetModuleVersionBlock(os::BuildVersionBlock(layout));
  }

  std::vector<uint8_t> saved_;
  std::string dir_, program_;
};

TEST_F(Identity, ComesFromTheProgramFileAndItsVersionBlock) {
  Install(Spec(1, 7));
  InitAppTools();
  EXPECT_EQ(AppFolder, dir_ + "/bin");
  EXPECT_EQ(AppFileName, "QX6repair.exe");
  EXPECT_EQ(AppBaseName, "QX6repair");
  EXPECT_EQ(AppIniFile, dir_ + "/bin/QX6repair.ini");
  EXPECT_EQ(AppLogFile, dir_ + "/bin/QX6repair.log");
  EXPECT_EQ(AppInternalName, "QX6  Repair Table");
  EXPECT_EQ(AppDescription, "Repair");
  EXPECT_EQ(AppCopyright, "(C) Q");
  EXPECT_EQ(AppProductName, "Quorvantis");
  EXPECT_EQ(AppVersion, "8.2a");
  EXPECT_EQ(AppVersionBuild, "8.2a [7]");
  // The tag joins internal name and version with underscores, and the two blanks after QX6 give
  // just one.
  EXPECT_EQ(AppVersionTag, "QX6_Repair_Table_8.2a_[7]");  // no blank left
  std::string commonAppData;
  os::SHGetSpecialFolderPath(os::CSIDL_COMMON_APPDATA, commonAppData);
  EXPECT_EQ(AppProductFolder, commonAppData + "/Quorvantis/v8");

  InitAppInfo();
  EXPECT_EQ(AppInfoFolder, dir_ + "/bin");
  EXPECT_EQ(AppInfoInternalName, "QX6  Repair Table");
  // The same release 1 is a capital letter here but a small one in AppVersion.
  EXPECT_EQ(AppInfoVersion, "8.2A");
  EXPECT_EQ(AppInfoVersionBuild, "8.2A [7]");
  EXPECT_EQ(AppInfoProductFolder, commonAppData + "/Quorvantis/v8");
}

TEST_F(Identity, ReleaseNumberBecomesALetter) {
  struct Case {
    uint16_t release;
    const char* lower;
    const char* upper;
  } cases[] = {
      {0, "8.2`", "8.2@"}, {1, "8.2a", "8.2A"}, {26, "8.2z", "8.2Z"}, {27, "8.2?", "8.2?"}};
  // The letter is the release added to the character before a or A: 1 gives 96 + 1, a small a.
  // Release 0 therefore shows that preceding character, and 27, past z, becomes a question mark.
  for (const Case& c : cases) {
    Install(Spec(c.release, 3));
    TVersionInfo info;
    EXPECT_EQ(info.VersionText(), c.lower);
    EXPECT_EQ(info.VersionTextWithBuild(), std::string(c.lower) + " [3]");
    InitAppInfo();
    EXPECT_EQ(AppInfoVersion, c.upper);
  }
}

TEST_F(Identity, WithoutAVersionBlockTheStartStops) {
  os::SetModuleVersionBlock({});
  for (void (*init)() : {InitAppTools, InitAppInfo}) {
    try {
      init();
      ADD_FAILURE() << "no exception";
    } catch (const rtl::Exception& e) {
      EXPECT_EQ(e.Message(), "This application has no Version Info - ABORTING");
    }
  }
  TVersionInfo none;
  EXPECT_FALSE(none.HasVersionInfo());
  EXPECT_THROW(none.GetStringValue("InternalName"), rtl::EAssertionFailed);
  // This reader answers a missing block with empty text and zeros, where TVersionInfo raises an
  // assertion failure.
  TteskVersionInfo tesk;
  EXPECT_FALSE(tesk.HasInformation());
  EXPECT_EQ(tesk.ValueByIndex(4), "");
  EXPECT_EQ(tesk.VersionPart(0), 0);
}

TEST_F(Identity, ReadersOfTheBlock) {
  Install(Spec(1, 7));
  TVersionInfo info;
  ASSERT_TRUE(info.HasVersionInfo());
  EXPECT_EQ(info.TranslationCount(), 1);
  EXPECT_EQ(info.TranslationText(0), "040904E4");
  EXPECT_THROW(info.TranslationText(1), rtl::EAssertionFailed);
  // A string absent from an existing table is empty text, not an error.
  EXPECT_EQ(info.GetStringValue("CompanyName"), "");

  TteskVersionInfo tesk;
  ASSERT_TRUE(tesk.HasInformation());
  EXPECT_EQ(tesk.Translation(), "040904E4");
  EXPECT_EQ(tesk.ValueByIndex(0), "English (United States)");
  EXPECT_EQ(tesk.ValueByIndex(2), "Repair");
  EXPECT_EQ(tesk.ValueByIndex(10), std::string(254, 'c'));  // cut to 254
  EXPECT_EQ(tesk.ValueByIndex(12), "");
  EXPECT_EQ(tesk.VersionPart(1), 2);
  EXPECT_EQ(tesk.VersionPart(3), 7);
  // The parts are numbered 0 to 3; an index past them gives 0.
  EXPECT_EQ(tesk.VersionPart(4), 0);

  // Another file has no block.
  std::ofstream(dir_ + "/bin/other") << "other";
  TVersionInfo other(dir_ + "/bin/other");
  EXPECT_FALSE(other.HasVersionInfo());
}

TEST_F(Identity, DamagedTranslationsAndFixedParts) {
  os::TVersionBlockSpec layout = Spec(1, 7);
  layout.hasTranslation = false;
  Install(layout);
  TVersionInfo noTranslation;
  EXPECT_EQ(noTranslation.TranslationCount(), 0);
  // Without a translation there is no table key to look under, so the lookup raises, while the
  // other reader falls back to zeros.
  EXPECT_THROW(noTranslation.GetStringValue("InternalName"), rtl::EAssertionFailed);
  TteskVersionInfo teskNone;
  EXPECT_EQ(teskNone.Translation(), "00000000");
  EXPECT_EQ(teskNone.ValueByIndex(4), "");

  layout.hasTranslation = true;
  // Little-endian, the two bytes are 0x0409; the missing code page reads as 0000.
  layout.translation = {0x09, 0x04};  // a language without a code page
  Install(layout);
  TteskVersionInfo teskHalf;
  EXPECT_EQ(teskHalf.Translation(), "04090000");

  // Starts afresh so that the damaged translation does not affect the next check.
  layout = Spec(1, 7);
  // Shorter than the 52 bytes of the Windows record; the constructor itself rejects it.
  layout.fixed.resize(40);
  Install(layout);
  try {
    TVersionInfo wrong;
    ADD_FAILURE() << "no exception";
  } catch (const rtl::Exception& e) {
    EXPECT_EQ(e.Message(), "Fixed file information record wrong size");
  }
}

// ---- File helpers ----------------------------------------------------------------------

class FileHelpers : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/lx_files_XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    // Stays unset when the variable did not exist, so that TearDown removes it instead of setting
    // it.
    if (const char* t = std::getenv("QX6_TRASH")) oldTrash_ = t;
    ::setenv("QX6_TRASH", (dir_ + "/Trash").c_str(), 1);
  }
  void TearDown() override {
    if (oldTrash_)
      ::setenv("QX6_TRASH", oldTrash_->c_str(), 1);
    else
      ::unsetenv("QX6_TRASH");
    fs::remove_all(dir_);
  }
  // The temporary stream is closed at the end of its statement, so the text is on disk before the
  // path is returned.
  std::string Make(const std::string& name, const std::string& text) {
    std::ofstream(dir_ + "/" + name, std::ios::binary) << text;
    return dir_ + "/" + name;
  }
  std::string dir_;
  std::optional<std::string> oldTrash_;
};

TEST_F(FileHelpers, CopyOverwritesOnlyWhenAsked) {
  const std::string a = Make("a.kr1", "new");
  const std::string b = Make("b.kr1", "old");
  EXPECT_FALSE(CopyFileTo(a, b, false));
  EXPECT_EQ(Read(b), "old");
  EXPECT_TRUE(CopyFileTo(a, b, true));
  EXPECT_EQ(Read(b), "new");
  EXPECT_FALSE(CopyFileTo(dir_ + "/none", b, true));
  EXPECT_FALSE(CopyFileTo(a, a, true));  // never onto itself
  // The refused copy must not have truncated the file either.
  EXPECT_EQ(Read(a), "new");
}

TEST_F(FileHelpers, RecycleAndMove) {
  EXPECT_TRUE(RecycleFile(dir_ + "/none.kr1", true));  // nothing to do
  EXPECT_FALSE(fs::exists(dir_ + "/Trash"));

  const std::string gone = Make("gone.kr1", "g");
  // With false the file is deleted outright and no trash folder appears.
  EXPECT_TRUE(RecycleFile(gone, false));
  EXPECT_FALSE(fs::exists(gone));
  EXPECT_FALSE(fs::exists(dir_ + "/Trash"));

  fs::create_directories(dir_ + "/backup");
  const std::string src = Make("original_T.kr1", "table");
  Make("backup/original_T.kr1", "stale");
  EXPECT_TRUE(MoveFileRecycle(src, dir_ + "/backup/original_T.kr1"));
  EXPECT_EQ(Read(dir_ + "/backup/original_T.kr1"), "table");
  EXPECT_FALSE(fs::exists(src));
  // The trash holds the moved source, not the stale file it replaced.
  EXPECT_EQ(Read(dir_ + "/Trash/files/original_T.kr1"), "table");

  // A copy that fails leaves the source where it was.
  const std::string kept = Make("original_U.kr1", "u");
  // The missing folder makes the copy fail, and the source is recycled only after a successful
  // copy.
  EXPECT_FALSE(MoveFileRecycle(kept, dir_ + "/no/such/folder/original_U.kr1"));
  EXPECT_EQ(Read(kept), "u");
}

TEST_F(FileHelpers, SizeOfTheFirstMatchAndTrailingSeparators) {
  Make("b.kr1", "12345");
  Make("A.kr1", "123");
  Make("c.txt", "1");
  EXPECT_EQ(GetFileSizeByName(dir_ + "/b.kr1"), 5);
  // The pattern ignores case and matches two files; the answer is the first one's 3 bytes, not the
  // sum of 8.
  EXPECT_EQ(GetFileSizeByName(dir_ + "/*.KR1"), 3);  // A.kr1 comes first
  EXPECT_EQ(GetFileSizeByName(dir_ + "/?.txt"), 1);
  EXPECT_EQ(GetFileSizeByName(dir_ + "/*.none"), 0);
  EXPECT_EQ(GetFileSizeByName(dir_ + "/none"), 0);

  const std::pair<const char*, const char*> cases[] = {
      {" /a/b// ", "/a/b"}, {"a\\ \\", "a"}, {"a/b", "a/b"}, {"/", "/"}, {"  ", ""}};
  // Blanks and both kinds of slash are stripped from the end even when mixed, but a lone root
  // slash stays.
  for (const auto& [in, out] : cases) EXPECT_EQ(ExcludeTrailingBackslashes(in), out) << in;
}

}  // namespace
