/*
 * Exercises shell calls that look up special folders, open a document and delete files, with their
 * effects steered into a temporary folder. Environment variables, an installed handler and a
 * manual clock do the steering. Each override acts only while its object lives, so the calls under
 * test stand inside its scope.
 */
#include "platform/os/Shell.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <thread>

#include "platform/os/OsError.h"
#include "platform/rtl/DateUtils.h"

namespace {

using namespace os;
namespace fs = std::filesystem;

// Sets an environment variable for the lifetime of the object.
class EnvOverride {
 public:
  // The old value is copied before the change, since setenv may invalidate the pointer getenv
  // returned. A null value unsets the variable, which differs from setting it to "".
  EnvOverride(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value)
      ::setenv(name, value, 1);
    else
      ::unsetenv(name);
  }
  ~EnvOverride() {
    if (old_)
      ::setenv(name_, old_->c_str(), 1);
    else
      ::unsetenv(name_);
  }

 private:
  // Only the pointer is kept, so the name must outlive the object; the tests pass literals.
  const char* name_;
  // Empty when the variable was not set, so that the destructor unsets it again instead of leaving
  // it as "".
  std::optional<std::string> old_;
};

class Shell : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/os_shell_XXXXXX";
    dir_ = ::mkdtemp(tmpl);
  }
  void TearDown() override { fs::remove_all(dir_); }
  // Creates missing parent folders, so a name may hold a path such as "data/sub/inner.txt"; an
  // existing file is overwritten.
  std::string Make(const std::string& name, const std::string& text = "x") {
    std::string p = dir_ + "/" + name;
    fs::create_directories(fs::path(p).parent_path());
    std::ofstream(p, std::ios::binary) << text;
    return p;
  }
  // A file that cannot be opened reads as "", so comparing with non-empty text also proves that
  // the file exists.
  static std::string Read(const std::string& p) {
    std::ifstream f(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
  }
  std::string dir_;
};

TEST_F(Shell, ProductFoldersComeFromTheEnvironment) {
  std::string path;
  {
    EnvOverride pf("QX6_PROGRAM_FILES", "/srv/pf//");
    EnvOverride ad("QX6_COMMON_APPDATA", "/srv/data");
    EXPECT_TRUE(SHGetSpecialFolderPath(CSIDL_PROGRAM_FILES, path));
    EXPECT_EQ(path, "/srv/pf");
    EXPECT_TRUE(SHGetSpecialFolderPath(CSIDL_COMMON_APPDATA, path));
    EXPECT_EQ(path, "/srv/data");
  }
  {
    // An unset variable and an empty one must both lead to the default folder.
    EnvOverride pf("QX6_PROGRAM_FILES", nullptr);
    EnvOverride ad("QX6_COMMON_APPDATA", "");
    EXPECT_TRUE(SHGetSpecialFolderPath(CSIDL_PROGRAM_FILES, path));
    EXPECT_EQ(path, "/opt");
    EXPECT_TRUE(SHGetSpecialFolderPath(CSIDL_COMMON_APPDATA, path));
    EXPECT_EQ(path, "/var/opt");
  }
  EnvOverride home("HOME", "/home/someone");
  EXPECT_TRUE(SHGetSpecialFolderPath(CSIDL_PERSONAL, path));
  EXPECT_EQ(path, "/home/someone");
  EXPECT_FALSE(SHGetSpecialFolderPath(CSIDL_DRIVES, path));
  EXPECT_EQ(path, "");
}

TEST_F(Shell, HandsTheDocumentToTheInstalledHandler) {
  TShellExecuteRequest seen;
  // The handler's result must come back unchanged; by the shell's convention values above 32 mean
  // success. It captures seen by reference, so the previous handler is put back before seen goes
  // out of scope.
  TShellExecuteHandler previous = SetShellExecuteHandler([&](const TShellExecuteRequest& r) {
    seen = r;
    return intptr_t{33};
  });
  EXPECT_EQ(ShellExecute(nullptr, "notepad", "/x/run.log", "", "", SW_SHOWNORMAL), 33);
  SetShellExecuteHandler(previous);
  EXPECT_EQ(seen.operation, "notepad");
  EXPECT_EQ(seen.file, "/x/run.log");
  EXPECT_EQ(seen.showCmd, SW_SHOWNORMAL);
}

TEST_F(Shell, DefaultHandlerStartsTheConfiguredCommandDetached) {
  const std::string doc = Make("run.log");
  const std::string out = dir_ + "/args.txt";
  // The script writes to a .part file and renames it, so the wait below cannot find args.txt half
  // written.
  const std::string script = Make(
      "open.sh", "#!/bin/sh\necho \"$@\" > " + out + ".part\nmv " + out + ".part " + out + "\n");
  fs::permissions(script, fs::perms::owner_all);
  {
    // The variable may hold arguments too: they come first and the document follows, giving
    // "--new" and then the path.
    EnvOverride cmd("QX6_SHELL_OPEN", (script + " --new").c_str());
    EXPECT_GT(ShellExecute(nullptr, "notepad", doc, "", "", SW_SHOWNORMAL), 32);
    EXPECT_EQ(ShellExecute(nullptr, "notepad", dir_ + "/none.log", "", "", SW_SHOWNORMAL),
              SE_ERR_FNF);
    EXPECT_EQ(ShellExecute(nullptr, "open", doc, "", dir_ + "/nodir", SW_SHOWNORMAL), SE_ERR_PNF);
  }
  {
    EnvOverride cmd("QX6_SHELL_OPEN", "no-such-program-anywhere");
    EXPECT_EQ(ShellExecute(nullptr, "notepad", doc, "", "", SW_SHOWNORMAL), SE_ERR_NOASSOC);
  }
  // The command runs detached, so the test can only poll, for about 5 seconds (500 times 10 ms).
  // After a timeout Read returns "" and the comparison fails.
  for (int i = 0; i < 500 && !fs::exists(out); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(Read(out), "--new " + doc + "\n");
}

TEST_F(Shell, DeleteWithUndoMovesIntoTheTrashWithItsRecord) {
  EnvOverride trash("QX6_TRASH", (dir_ + "/Trash").c_str());
  // A fixed time makes the DeletionDate in the record predictable.
  rtl::TManualClock clock(rtl::EncodeDateTime(2024, 3, 5, 14, 7, 9, 0));
  rtl::TClockOverride useClock(clock);

  const std::string a = Make("data/t 1.kr1", "first");
  SHFILEOPSTRUCT op;
  op.wFunc = FO_DELETE;
  // pFrom is a list of paths, each ended by a NUL, with one more NUL closing the list; hence two
  // after a single path.
  op.pFrom = a + std::string(2, '\0');
  op.fFlags = FOF_ALLOWUNDO | FOF_NOCONFIRMATION | FOF_SILENT;
  EXPECT_EQ(SHFileOperation(op), 0);
  EXPECT_FALSE(fs::exists(a));
  EXPECT_EQ(Read(dir_ + "/Trash/files/t 1.kr1"), "first");
  // The record escapes the space in the path as %20, while the file in the trash keeps it.
  EXPECT_EQ(Read(dir_ + "/Trash/info/t 1.kr1.trashinfo"),
            "[Trash Info]\nPath=" + dir_ + "/data/t%201.kr1\nDeletionDate=2024-03-05T14:07:09\n");

  // The same name again takes the next free name; a folder goes with its content.
  Make("data/t 1.kr1", "second");
  Make("data/sub/inner.txt", "in");
  op.pFrom = a + std::string(1, '\0') + dir_ + "/data/sub" + std::string(2, '\0');
  EXPECT_EQ(SHFileOperation(op), 0);
  EXPECT_EQ(Read(dir_ + "/Trash/files/t 1.kr1.2"), "second");
  EXPECT_TRUE(fs::exists(dir_ + "/Trash/info/t 1.kr1.2.trashinfo"));
  EXPECT_EQ(Read(dir_ + "/Trash/files/sub/inner.txt"), "in");

  op.pFrom = dir_ + "/data/none" + std::string(2, '\0');
  EXPECT_EQ(SHFileOperation(op), static_cast<int>(ERROR_FILE_NOT_FOUND));
  // A list without any path is a wrong parameter, unlike a path that names no file.
  op.pFrom = std::string(2, '\0');
  EXPECT_EQ(SHFileOperation(op), static_cast<int>(ERROR_INVALID_PARAMETER));
}

TEST_F(Shell, DeleteWithoutUndoRemovesForGood) {
  // The trash is set although it must stay unused, so that a file wrongly moved there would be
  // noticed.
  EnvOverride trash("QX6_TRASH", (dir_ + "/Trash").c_str());
  const std::string a = Make("gone.txt");
  SHFILEOPSTRUCT op;
  op.wFunc = FO_DELETE;
  op.pFrom = a + std::string(2, '\0');
  op.fFlags = FOF_NOCONFIRMATION;
  EXPECT_EQ(SHFileOperation(op), 0);
  EXPECT_FALSE(fs::exists(a));
  EXPECT_FALSE(fs::exists(dir_ + "/Trash"));
  op.wFunc = FO_COPY;
  EXPECT_EQ(SHFileOperation(op), static_cast<int>(ERROR_INVALID_PARAMETER));
}

}  // namespace
