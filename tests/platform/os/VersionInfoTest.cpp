/*
 * Follows a version block through its whole path: it is built from a specification, installed for
 * the program file, loaded into a buffer by file name, and queried by path. The installed block
 * and the program's file name outlast a single call, so the fixture sets them up for each test and
 * restores the block afterwards. The damage test overwrites single length fields of a good block
 * to show which errors reject it whole and which only hide its strings.
 */
#include "platform/os/VersionInfo.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include "platform/os/Module.h"
#include "platform/os/OsError.h"

namespace {

using namespace os;

// The two version words hold 16-bit halves, so this is file version 8.0.1.7. The table key
// 040904E4 joins language 0409 and code page 04E4, which is 1252, and matches the translation
// pair. One value is not ASCII and one is empty, for the text conversion and the zero length.
TVersionBlockSpec SampleSpec() {
  VS_FIXEDFILEINFO fixed;
  fixed.dwFileVersionMS = 0x00080000;
  fixed.dwFileVersionLS = 0x00010007;
  TVersionBlockSpec layout;
  layout.fixed = FixedFileInfoBytes(fixed);
  layout.stringTables.push_back(
      {"040904E4", {{"CompanyName", "Quorvantis"}, {"Comments", "caf\xE9"}, {"Empty", ""}}});
  layout.translation = TranslationBytes({{0x0409, 1252}});
  return layout;
}

// Installs a block for a stand-in program file, restoring the program's own afterwards.
class VersionInfo : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = ModuleVersionBlock();
    // A writable array, because mkdtemp replaces the X characters in place.
    char tmpl[] = "/tmp/os_version_XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    program_ = dir_ + "/QX6repair";
    // A real file, so a query for it fails because it is not the program and not because it is
    // missing.
    other_ = dir_ + "/other";
    std::ofstream(program_) << "program";
    std::ofstream(other_) << "other";
    SetModuleFileName(program_);
  }
  void TearDown() override {
    SetModuleFileName("");
    SetModuleVersionBlock(saved_);
    std::filesystem::remove_all(dir_);
  }
  // Answers an empty buffer if the program has no block, otherwise a copy of exactly the size
  // reported.
  std::vector<uint8_t> Load() {
    uint32_t size = GetFileVersionInfoSize(program_, nullptr);
    std::vector<uint8_t> buf(size);
    if (size) {
      EXPECT_TRUE(GetFileVersionInfo(program_, 0, size, buf.data()));
    }
    return buf;
  }
  std::vector<uint8_t> saved_;
  std::string dir_, program_, other_;
};

TEST_F(VersionInfo, BlockHasTheResourceLayout) {
  std::vector<uint8_t> b = BuildVersionBlock(SampleSpec());
  // 40 bytes of header and padded key plus the 52 bytes of the fixed part. The reads below rely on
  // this minimum, so the test stops here if it is not met.
  ASSERT_GE(b.size(), 92u);
  EXPECT_EQ(b[0] | (b[1] << 8), static_cast<int>(b.size()));  // root length
  EXPECT_EQ(b[2] | (b[3] << 8), 52);                          // fixed part
  EXPECT_EQ(b[4] | (b[5] << 8), 0);                           // binary
  const char16_t key[] = u"VS_VERSION_INFO";
  // 15 characters and the terminating zero, each stored as two bytes with the low one first.
  for (size_t i = 0; i < 16; ++i) EXPECT_EQ(b[6 + 2 * i] | (b[7 + 2 * i] << 8), key[i]);
  // 6 + 32 key bytes, padded to 40: the fixed part's signature and file version.
  const uint8_t fixedStart[] = {0xBD, 0x04, 0xEF, 0xFE, 0x00, 0x00, 0x01, 0x00,
                                0x00, 0x00, 0x08, 0x00, 0x07, 0x00, 0x01, 0x00};
  EXPECT_EQ(std::memcmp(b.data() + 40, fixedStart, sizeof fixedStart), 0);
}

TEST_F(VersionInfo, OnlyTheProgramFileHasTheBlock) {
  SetModuleVersionBlock({});
  EXPECT_EQ(GetFileVersionInfoSize(program_, nullptr), 0u);
  EXPECT_EQ(GetLastError(), ERROR_RESOURCE_TYPE_NOT_FOUND);

  SetModuleVersionBlock(BuildVersionBlock(SampleSpec()));
  uint32_t size = GetFileVersionInfoSize(program_, nullptr);
  EXPECT_GT(size, 0u);
  // An existing file other than the program answers as if it had no version resource; a missing
  // file gets its own error.
  EXPECT_EQ(GetFileVersionInfoSize(other_, nullptr), 0u);
  EXPECT_EQ(GetLastError(), ERROR_RESOURCE_TYPE_NOT_FOUND);
  EXPECT_EQ(GetFileVersionInfoSize(dir_ + "/missing", nullptr), 0u);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);

  // One byte short is enough for the refusal: the block is not cut to fit.
  std::vector<uint8_t> small(size - 1);
  EXPECT_FALSE(GetFileVersionInfo(program_, 0, size - 1, small.data()));
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
}

TEST_F(VersionInfo, QueriesFindValuesByPath) {
  SetModuleVersionBlock(BuildVersionBlock(SampleSpec()));
  std::vector<uint8_t> buf = Load();
  void* p = nullptr;
  uint32_t len = 0;

  ASSERT_TRUE(VerQueryValue(buf.data(), "\\", &p, &len));
  ASSERT_EQ(len, kFixedFileInfoSize);
  EXPECT_EQ(FixedFileInfoFromBytes(p).dwFileVersionLS, 0x00010007u);

  ASSERT_TRUE(VerQueryValue(buf.data(), "\\VarFileInfo\\Translation", &p, &len));
  // One pair of 16-bit values, language 0x0409 and then code page 0x04E4, each with the low byte
  // first.
  ASSERT_EQ(len, 4u);
  const uint8_t translation[] = {0x09, 0x04, 0xE4, 0x04};
  EXPECT_EQ(std::memcmp(p, translation, 4), 0);

  // Every part of the path is matched without regard to case.
  ASSERT_TRUE(VerQueryValue(buf.data(), "\\stringfileinfo\\040904e4\\companyname", &p, &len));
  EXPECT_EQ(std::string(static_cast<char*>(p)), "Quorvantis");
  EXPECT_EQ(len, 11u);  // with the terminating zero
  ASSERT_TRUE(VerQueryValue(buf.data(), "\\StringFileInfo\\040904E4\\Comments", &p, &len));
  EXPECT_EQ(std::string(static_cast<char*>(p)), "caf\xE9");  // back in the ANSI code page
  // An empty value is found and has length 0, whereas a name that does not exist makes the query
  // fail.
  ASSERT_TRUE(VerQueryValue(buf.data(), "\\StringFileInfo\\040904E4\\Empty", &p, &len));
  EXPECT_EQ(len, 0u);

  EXPECT_FALSE(VerQueryValue(buf.data(), "\\StringFileInfo\\040904E4\\ProductName", &p, &len));
  EXPECT_FALSE(VerQueryValue(buf.data(), "\\StringFileInfo\\041104B0\\CompanyName", &p, &len));
}

TEST_F(VersionInfo, DamagedBlocksAreRefusedWithoutReadingOutside) {
  const std::vector<uint8_t> good = BuildVersionBlock(SampleSpec());
  // A 16-bit length written at an offset: the root's, the fixed part's, the first child's.
  struct Case {
    const char* what;
    size_t offset;
    uint16_t length;
    // Damage to the root or the fixed part makes the whole block count as absent. A bad child
    // leaves the block usable, because the child starts at 92, after the fixed part.
    bool hasBlock;
  } cases[] = {
      {"root longer than the block", 0, 0xFFFF, false},
      {"root shorter than its header", 0, 4, false},
      {"fixed part beyond the root", 2, 0x7FFF, false},
      {"child longer than its parent", 92, 0xFFF0, true},
      {"child shorter than its header", 92, 2, true},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> bad = good;
    // Low byte first: 0xFFF0 is written as F0 FF.
    bad[c.offset] = static_cast<uint8_t>(c.length);
    bad[c.offset + 1] = static_cast<uint8_t>(c.length >> 8);
    SetModuleVersionBlock(bad);
    uint32_t size = GetFileVersionInfoSize(program_, nullptr);
    EXPECT_EQ(size > 0, c.hasBlock) << c.what;
    if (size == 0) continue;
    std::vector<uint8_t> buf(size);
    ASSERT_TRUE(GetFileVersionInfo(program_, 0, size, buf.data())) << c.what;
    void* p = nullptr;
    uint32_t len = 0;
    EXPECT_TRUE(VerQueryValue(buf.data(), "\\", &p, &len)) << c.what;
    EXPECT_EQ(len, kFixedFileInfoSize) << c.what;
    // The path has to pass the damaged child, so the lookup fails although the name is still in
    // the bytes.
    EXPECT_FALSE(VerQueryValue(buf.data(), "\\StringFileInfo\\040904E4\\CompanyName", &p, &len))
        << c.what;
  }
}

TEST(VersionLanguage, NamesTheLanguage) {
  EXPECT_EQ(VerLanguageName(0x0409), "English (United States)");
  EXPECT_EQ(VerLanguageName(0), "Language Neutral");
  // An unknown language gets the same name as language 0.
  EXPECT_EQ(VerLanguageName(0x7777), "Language Neutral");
}

}  // namespace
