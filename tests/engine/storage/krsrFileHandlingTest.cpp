/*
 * Runs the path helpers and the delete and rename functions on real files in a temporary folder.
 * WriteText makes the input files through the os layer, so a test leans on the engine only for the
 * step it checks. A failure is expected as an EkrFileManagementException, whose engine code,
 * system error and message text are compared.
 */
#include "engine/storage/krsrFileHandling.h"

#include <gtest/gtest.h>

#include "platform/os/Files.h"
#include "platform/os/OsError.h"
#include "tests/engine/storage/krsrStorageTestFixtures.h"

namespace {

using namespace kr;

TEST(FileHandlingTest, PathJoinAddsOneSeparatorAtMost) {
  // The two results are compared with each other and not with a literal, so the check holds
  // whichever separator is put behind a backslash path.
  EXPECT_EQ(krPathJoin("a\\b", "t.dat"), krPathJoin("a\\b\\", "t.dat"));
  EXPECT_EQ(krPathJoin("/x/y", "t.dat"), "/x/y/t.dat");
  EXPECT_EQ(krPathJoin("/x/y/", "t.dat"), "/x/y/t.dat");
  EXPECT_EQ(krPathJoin("", "t.dat"), "t.dat");
  EXPECT_EQ(krFileNameWithExt("journal", "k$2"), "journal.k$2");
}

void WriteText(const std::string& name, std::string_view text) {
  const os::HANDLE h = os::CreateFile(name, os::GENERIC_WRITE, 0, os::CREATE_ALWAYS, 0);
  // The ASSERT macros need a function returning void, and a failure ends only this helper: the
  // calling test goes on with its next statement.
  ASSERT_NE(h, os::INVALID_HANDLE_VALUE);
  ASSERT_TRUE(os::WriteFile(h, text.data(), static_cast<uint32_t>(text.size()), nullptr));
  os::CloseHandle(h);
}

TEST(FileHandlingTest, DeleteAndRename) {
  krtest::TTempFolder folder;
  const std::string a = folder.File("a.dat"), b = folder.File("b.dat");
  WriteText(a, "one");
  krRenameFile(a, b);
  EXPECT_FALSE(os::FileExists(a));
  EXPECT_TRUE(os::FileExists(b));
  krDeleteFile(b);
  EXPECT_EQ(folder.EntryCount(), 0);
}

TEST(FileHandlingTest, FailuresCarryTheOperatingSystemError) {
  krtest::TTempFolder folder;
  const std::string a = folder.File("a.dat"), b = folder.File("b.dat");
  try {
    krDeleteFile(a);
    FAIL() << "deleted a missing file";
  } catch (const EkrFileManagementException& e) {
    EXPECT_EQ(e.ErrorCode(), krErrDeleteFile);
    EXPECT_EQ(e.OSError(), static_cast<int32_t>(os::ERROR_FILE_NOT_FOUND));
    EXPECT_NE(e.Message().find("DeleteFile (\"" + a + "\")"), std::string::npos);
  }

  // A rename never replaces the target; both files stay as they were.
  WriteText(a, "one");
  WriteText(b, "two");
  try {
    krRenameFile(a, b);
    FAIL() << "renamed onto an existing file";
  } catch (const EkrFileManagementException& e) {
    EXPECT_EQ(e.ErrorCode(), krErrRenameFile);
    // A nonzero system error is enough here, while the missing file above must give
    // ERROR_FILE_NOT_FOUND exactly.
    EXPECT_NE(e.OSError(), 0);
    EXPECT_NE(e.Message().find("RenameFile (from \"" + a + "\" to \"" + b + "\")"),
              std::string::npos);
  }
  EXPECT_TRUE(os::FileExists(a));
  int64_t size = 0;
  const os::HANDLE h =
      os::CreateFile(b, os::GENERIC_READ, os::FILE_SHARE_READ, os::OPEN_EXISTING, 0);
  ASSERT_TRUE(os::GetFileSizeEx(h, size));
  os::CloseHandle(h);
  EXPECT_EQ(size, 3);
}

}  // namespace
