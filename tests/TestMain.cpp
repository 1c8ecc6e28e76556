// Test runner: runs the start-up entries of the program's layer and of the layers below it
// around all tests.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "tests/TestMain.h"

namespace {

// The start-up computes and creates the product's folders under the Program Files and
// common application-data folders. Unless the caller chose them, the tests get folders
// of their own, removed at the end.
class ProductFolders {
 public:
  void SetUp() {
    if (std::getenv("QX6_COMMON_APPDATA") || std::getenv("QX6_PROGRAM_FILES")) return;
    std::string tmpl = (std::filesystem::temp_directory_path() / "qx6tests_XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) return;
    root_ = tmpl;
    std::filesystem::create_directories(root_ + "/ProgramFiles/Quorvantis/v8");
    ::setenv("QX6_PROGRAM_FILES", (root_ + "/ProgramFiles").c_str(), 1);
    ::setenv("QX6_COMMON_APPDATA", (root_ + "/ProgramData").c_str(), 1);
    ::setenv("QX6_TRASH", (root_ + "/Trash").c_str(), 1);
  }
  void TearDown() {
    if (root_.empty()) return;
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }

 private:
  std::string root_;
};

class UnitsEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    folders_.SetUp();
    rtl::InitializeUnits(testmain::TestedUnits());
  }
  void TearDown() override {
    rtl::FinalizeUnits();
    folders_.TearDown();
  }

 private:
  ProductFolders folders_;
};

}  // namespace

bool testmain::ShortForm() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  const char* full = std::getenv("KR_FULL_TESTS");
  return !(full && std::string(full) == "1");
#else
  return false;
#endif
}

int main(int argc, char** argv) {
  // Windows are made on the offscreen platform unless the caller chose one.
  ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::AddGlobalTestEnvironment(new UnitsEnvironment);
  return RUN_ALL_TESTS();
}
