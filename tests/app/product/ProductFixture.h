// A product installation in a folder of its own: the Program Files and common
// application-data folders point into it and the running program may be given another
// name; everything, the process's folder layout and settings included, comes back
// afterwards.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

#include "app/Utility/lxAppTools.h"
#include "app/product/QX6vars.h"
#include "app/product/qxBaseFolders.h"
#include "platform/os/Module.h"

namespace qxtest {

class ProductInstall : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qx_product_XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    Save("QX6_PROGRAM_FILES", programFiles_);
    Save("QX6_COMMON_APPDATA", commonAppData_);
    ::setenv("QX6_PROGRAM_FILES", (dir_ + "/pf").c_str(), 1);
    ::setenv("QX6_COMMON_APPDATA", (dir_ + "/data").c_str(), 1);
  }
  void TearDown() override {
    os::SetModuleFileName("");
    Restore("QX6_PROGRAM_FILES", programFiles_);
    Restore("QX6_COMMON_APPDATA", commonAppData_);
    qx::qxBaseFolders_Finalize();
    qx::QX6vars_Finalize();
    qx::InitBaseFolders();
    qx::InitAppTools();
    qx::InitGlobals();
    std::filesystem::remove_all(dir_);
  }

  // The program's root under Program Files.
  std::string ProductRoot() const { return dir_ + "/pf/Quorvantis/v8"; }
  std::string DataRoot() const { return dir_ + "/data/Quorvantis/v8"; }
  // Runs the program as the file name (made in the folder, relative to the test folder).
  std::string RunAs(const std::string& relative) {
    std::string p = dir_ + "/" + relative;
    std::filesystem::create_directories(std::filesystem::path(p).parent_path());
    std::ofstream(p) << "program";
    os::SetModuleFileName(p);
    return p;
  }
  static void Write(const std::string& name, const std::string& text) {
    std::filesystem::create_directories(std::filesystem::path(name).parent_path());
    std::ofstream(name, std::ios::binary) << text;
  }
  static std::string Read(const std::string& name) {
    std::ifstream f(name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
  }

  std::string dir_;

 private:
  static void Save(const char* name, std::optional<std::string>& slot) {
    if (const char* v = std::getenv(name)) slot = v;
  }
  static void Restore(const char* name, const std::optional<std::string>& slot) {
    if (slot)
      ::setenv(name, slot->c_str(), 1);
    else
      ::unsetenv(name);
  }
  std::optional<std::string> programFiles_, commonAppData_;
};

}  // namespace qxtest
