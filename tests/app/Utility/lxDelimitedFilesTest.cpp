#include <gtest/gtest.h>

#include <malloc.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "app/Utility/lxDelimitedFiles.h"
#include "platform/os/Files.h"
#include "platform/os/OsError.h"

#ifdef __SANITIZE_ADDRESS__
// The address sanitizer's count of the bytes the program holds.
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace {

using namespace qx;

// The bytes the program holds on the heap now.
int64_t AllocatedBytes() {
#ifdef __SANITIZE_ADDRESS__
  return static_cast<int64_t>(__sanitizer_get_current_allocated_bytes());
#else
  return static_cast<int64_t>(mallinfo2().uordblks);
#endif
}
using V = std::vector<std::string>;

class DelimitedFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/lxdelimXXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string Write(const std::string& name, const std::string& bytes) {
    const std::string path = dir_ + "/" + name;
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }

  static V Names(const TlxDelimitedFile& f) {
    V r;
    for (int i = 0; i < f.FieldNames().Count(); ++i) r.push_back(f.FieldNames()[i]);
    return r;
  }

  static V Row(TlxDelimitedFile& f) {
    V r;
    for (int i = 0; i < f.FieldNames().Count(); ++i) r.push_back(f.Value(i));
    return r;
  }

  std::string dir_;
};

// The product's import format: fields end at 31, records at 30.
TEST_F(DelimitedFileTest, ImportFormat) {
  const std::string us = "\x1f", rs = "\x1e";
  const std::string text = "ID" + us + "Name" + rs +     // header
                           "1" + us + "Ann" + us + rs +  // trailing delimiter: two fields
                           us + " " + us + rs +          // blank: skipped
                           "\r\n" + rs +                 // only control characters: skipped
                           "2" + us + "Caf\xE9" + us + "x" + us + "y" + rs +  // two more columns
                           "3" + us + "\"q\"";  // last line without a line end
  TlxDelimitedFile f(true, '\x1f', false);
  f.SetLineEnd('\x1e');
  f.LoadFromFile(Write("import.txt", text));

  EXPECT_EQ(Names(f), (V{"ID", "Name", "?1", "?2"}));
  ASSERT_EQ(f.RecordCount(), 3);
  EXPECT_EQ(f.RecNo(), 0);
  EXPECT_EQ(Row(f), (V{"1", "Ann", "", ""}));
  f.Next();
  EXPECT_EQ(Row(f), (V{"2", "Caf\xE9", "x", "y"}));  // printable beyond ASCII stays
  f.Next();
  EXPECT_EQ(f.ValueByName("name"), "\"q\"");  // quotes stay when not quoted
  EXPECT_FALSE(f.Eof());
  f.Next();
  EXPECT_TRUE(f.Eof());
  EXPECT_EQ(f.Value(0), "");
  EXPECT_FALSE(f.Loading());
  EXPECT_EQ(f.Status(), "Loading Data");
}

TEST_F(DelimitedFileTest, QuotedCommaSeparated) {
  const std::string text =
      "Name, Note ,Id\r\n"
      "\"Smith, J\",\"He said \"\"hi\"\"\",'it''s'\r\n"
      "plain,  padded  ,\"\"\r\n"
      "\"a\r\nb\",2,3\r\n";  // a line end ends the record, inside quotes too
  TlxDelimitedFile f(true, ',', true);
  f.LoadFromFile(Write("q.csv", text));
  EXPECT_EQ(Names(f), (V{"Name", "Note", "Id"}));
  ASSERT_EQ(f.RecordCount(), 4);
  EXPECT_EQ(Row(f), (V{"Smith, J", "He said \"hi\"", "it's"}));
  f.Next();
  EXPECT_EQ(Row(f), (V{"plain", "padded", ""}));
  f.Next();
  EXPECT_EQ(Row(f), (V{"\"a", "", ""}));
  f.Next();
  // The rest of the broken record opens a quote that protects its delimiters.
  EXPECT_EQ(Row(f), (V{"b\",2,3", "", ""}));
}

TEST_F(DelimitedFileTest, SplittingRules) {
  TlxDelimitedFile quoted(false, ';', true);
  EXPECT_EQ(quoted.SplitLine("a;\"b;c\";;d;"), (V{"a", "\"b;c\"", "", "d"}));
  EXPECT_EQ(quoted.SplitLine(";"), (V{""}));
  EXPECT_EQ(quoted.SplitLine(""), V{});
  TlxDelimitedFile plain(false, ';', false);
  EXPECT_EQ(plain.SplitLine("\"b;c\""), (V{"\"b", "c\""}));
  EXPECT_EQ(plain.SplitLine("a\tb;c"), (V{"ab", "c"}));

  EXPECT_EQ(quoted.CleanValue("'x\""), "x");  // mixed quote characters
  EXPECT_EQ(quoted.CleanValue("\""), "\"");
  // Only control characters go from the ends: accented letters and signs stay.
  const std::pair<const char*, const char*> cleaned[] = {
      {"\xE9 v \xE9w\xE9", "\xE9 v \xE9w\xE9"},
      {"Jos\xE9", "Jos\xE9"},
      {"\x80 5\xA3", "\x80 5\xA3"},  // euro and pound signs in code page 1252
      {"\x7F\x01 Jos\xE9 \x7F", "Jos\xE9"},
      {"\"\x7F\xC9t\xE9\x7F\"", "\xC9t\xE9"},
  };
  for (const auto& [in, out] : cleaned) EXPECT_EQ(quoted.CleanValue(in), out) << in;
  EXPECT_EQ(plain.CleanValue("'x'"), "'x'");
}

TEST_F(DelimitedFileTest, NoHeaderNamesEveryColumn) {
  TlxDelimitedFile f(false, ',', false);
  f.LoadFromFile(Write("n.csv", "a,b\rc,d,e\r"));
  EXPECT_EQ(Names(f), (V{"?-1", "?0", "?1"}));
  ASSERT_EQ(f.RecordCount(), 2);
  EXPECT_EQ(Row(f), (V{"a", "b", ""}));
}

// One very wide line adds that many columns; the other records keep only their own fields,
// so the memory held follows the file (padding every record to the width took 128 MB here).
TEST_F(DelimitedFileTest, MemoryFollowsTheFileNotItsWidestLine) {
  constexpr int kWidth = 4000, kRecords = 1000;
  std::string text = "H\r" + std::string(kWidth, ',') + "w\r";
  for (int i = 0; i < kRecords; ++i) text += "v" + std::to_string(i) + "\r";
  const std::string path = Write("wide.csv", text);
  TlxDelimitedFile f(true, ',', false);
  const int64_t before = AllocatedBytes();
  f.LoadFromFile(path);
  ASSERT_EQ(f.RecordCount(), kRecords + 1);
  ASSERT_EQ(f.FieldNames().Count(), kWidth + 1);
  EXPECT_EQ(f.Value(kWidth), "w");
  for (f.Next(); !f.Eof(); f.Next()) {
    EXPECT_EQ(f.Value(kWidth), "");  // a column beyond a record's fields reads as empty
    if (f.RecNo() == kRecords) {
      EXPECT_EQ(f.Value(0), "v999");
    }
  }
  EXPECT_LT(AllocatedBytes() - before, int64_t{4} << 20);
}

TEST_F(DelimitedFileTest, ProgressReports) {
  std::string text = "H\r";
  for (int i = 0; i < 6; ++i) text += "v" + std::to_string(i) + "\r";
  text += std::string(300000, ' ');  // a blank last line: two read blocks in all
  std::vector<int64_t> reports;
  TlxDelimitedFile f(true, ',', false);
  f.OnProgress = {&reports, [](void* self, TlxDelimitedFile*, int64_t n) {
                    static_cast<std::vector<int64_t>*>(self)->push_back(n);
                  }};
  f.SetProgressStep(2);
  f.LoadFromFile(Write("p.csv", text));
  EXPECT_EQ(f.FileSize(), static_cast<int64_t>(text.size()));
  EXPECT_EQ(reports, (std::vector<int64_t>{262144, 524288, 2, 4, 6}));
  EXPECT_EQ(f.RecordCount(), 6);

  reports.clear();
  f.SetProgressStep(0);  // reads as every line
  f.LoadFromFile(Write("p2.csv", "H\ra\rb\r"));
  EXPECT_EQ(reports, (std::vector<int64_t>{262144, 1, 2}));
}

TEST_F(DelimitedFileTest, MissingAndUnreadableFiles) {
  TlxDelimitedFile f(true, ',', false);
  f.AddFieldName("X");
  f.AddRecord();
  f.LoadFromFile(dir_ + "/none.csv");
  EXPECT_EQ(f.RecordCount(), 0);
  EXPECT_EQ(f.FieldNames().Count(), 0);
  EXPECT_EQ(f.RecNo(), -1);
  EXPECT_FALSE(f.Loading());

  f.LoadFromFile(dir_);  // a folder is no file
  EXPECT_EQ(f.RecordCount(), 0);

  // A file held open without sharing cannot be opened.
  const std::string path = Write("locked.csv", "H\ra\r");
  const os::HANDLE h =
      os::CreateFile(path, os::GENERIC_READ | os::GENERIC_WRITE, 0, os::OPEN_EXISTING, 0);
  ASSERT_NE(h, os::INVALID_HANDLE_VALUE);
  try {
    f.LoadFromFile(path);
    ADD_FAILURE();
  } catch (const rtl::EInOutError& e) {
    EXPECT_EQ(e.ErrorCode(), os::ERROR_SHARING_VIOLATION);
    EXPECT_STREQ(e.what(), "I/O error 32");
  }
  EXPECT_FALSE(f.Loading());
  os::CloseHandle(h);
  f.LoadFromFile(path);
  EXPECT_EQ(f.RecordCount(), 1);
}

TEST_F(DelimitedFileTest, RecordsAndColumns) {
  TlxDelimitedFile f(true, ',', false);
  f.AddFieldName(" id ");
  f.AddFieldName("Name");
  try {
    f.AddFieldName("name ");
    ADD_FAILURE();
  } catch (const rtl::Exception& e) {
    EXPECT_STREQ(e.what(), "Field : NAME already exists");
  }
  EXPECT_EQ(f.FieldIndex(" Name"), 1);
  EXPECT_EQ(f.FieldIndex("none"), -1);
  f.SetKeyField("name");
  EXPECT_EQ(f.KeyField(), 1);

  for (const char* id : {"a", "b", "c"}) {
    f.AddRecord();
    f.SetValue(0, id);
  }
  EXPECT_TRUE(f.Loading());
  EXPECT_EQ(f.RecNo(), 2);
  EXPECT_EQ(f.Value(1), "");  // padded up to the columns
  EXPECT_EQ(f.Value(2), "");  // no such column
  f.DeleteRecord(0);          // before the current one: it moves back
  EXPECT_EQ(f.RecNo(), 1);
  EXPECT_EQ(f.Value(0), "c");
  f.DeleteRecord(1);  // the current one
  EXPECT_EQ(f.RecNo(), 0);
  EXPECT_EQ(f.Value(0), "b");
  EXPECT_THROW(f.DeleteRecord(5), rtl::EListError);
  f.Clear();
  EXPECT_EQ(f.RecNo(), -1);
  EXPECT_EQ(f.FieldNames().Count(), 0);
}

}  // namespace
