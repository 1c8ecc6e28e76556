/*
 * Checks the path helpers. They take both kinds of slash and give back forward ones, work out dots
 * against the working folder, and compare names or match masks without regard to case. Names are
 * held in code page 1252, and ToOsPath and FromOsPath convert them to and from the UTF-8 names of
 * the system.
 */
#include "platform/os/Paths.h"

#include <gtest/gtest.h>

namespace {

using namespace os;

TEST(Paths, SplittingAndJoiningTakeBothSeparators) {
  struct Case {
    const char* path;
    const char* filePath;
    const char* fileDir;
    const char* fileName;
    const char* fileExt;
  };
  // The folder loses its trailing slash except for the root, where "/" is all there is. The
  // extension is looked for in the last part only, so the dot in "/var/db.d/noext" does not count.
  const Case cases[] = {
      {"C:\\db\\Cust.dat", "C:/db/", "C:/db", "Cust.dat", ".dat"},
      {"/var/db/journal.k$2", "/var/db/", "/var/db", "journal.k$2", ".k$2"},
      {"/var/db.d/noext", "/var/db.d/", "/var/db.d", "noext", ""},
      {"name", "", "", "name", ""},
      {"/top", "/", "/", "top", ""},
      {"dir\\", "dir/", "dir", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(ExtractFilePath(c.path), c.filePath);
    EXPECT_EQ(ExtractFileDir(c.path), c.fileDir);
    EXPECT_EQ(ExtractFileName(c.path), c.fileName);
    EXPECT_EQ(ExtractFileExt(c.path), c.fileExt);
  }
  EXPECT_EQ(ChangeFileExt("a\\b.c\\name.dat", ".idx"), "a/b.c/name.idx");
  EXPECT_EQ(ChangeFileExt("a.b/name", ".idx"), "a.b/name.idx");
  EXPECT_EQ(ChangeFileExt("name.dat", ""), "name");

  EXPECT_EQ(PathJoin("db\\folder\\", "t.dat"), PathJoin("db\\folder", "t.dat"));
  EXPECT_EQ(PathJoin("db\\folder", "t.dat"), "db/folder/t.dat");
  // An empty folder adds no slash, which would have turned the relative name into an absolute one.
  EXPECT_EQ(PathJoin("", "t.dat"), "t.dat");
  EXPECT_EQ(FileNameWithExt("17", "k$2"), "17.k$2");
  EXPECT_EQ(IncludeTrailingPathDelimiter("a\\b"), "a/b/");
  EXPECT_EQ(IncludeTrailingPathDelimiter("a/b/"), "a/b/");
  // All trailing slashes go, not just one, but the root keeps its own.
  EXPECT_EQ(ExcludeTrailingPathDelimiter("a/b//"), "a/b");
  EXPECT_EQ(ExcludeTrailingPathDelimiter("/"), "/");
}

TEST(Paths, ExpandFileNameWorksOutDotsAgainstTheWorkingFolder) {
  // The single dot drops out and b/.. cancels itself, which leaves /a/c/d.
  EXPECT_EQ(ExpandFileName("/a/./b/../c\\d"), "/a/c/d");
  EXPECT_EQ(ExpandFileName("/a/b/"), "/a/b/");
  // Going up from the root stays at the root.
  EXPECT_EQ(ExpandFileName("/.."), "/");
  EXPECT_EQ(ExpandFileName("x.dat"), PathJoin(GetCurrentDir(), "x.dat"));
  EXPECT_TRUE(IsAbsolutePath("\\x"));
  EXPECT_FALSE(IsAbsolutePath("x"));
}

TEST(Paths, NamesCompareAndMatchWithoutCase) {
  EXPECT_TRUE(SameFileName("Customer.DAT", "customer.dat"));
  EXPECT_TRUE(SameFileName("\xC4rger", "\xE4RGER"));  // code page 1252
  EXPECT_FALSE(SameFileName("a.dat", "a.dat "));
  // By plain byte values "B" (0x42) would come before "a" (0x61), so the order must ignore case as
  // well.
  EXPECT_LT(CompareFileNames("a", "B"), 0);
  EXPECT_GT(CompareFileNames("b", "A"), 0);
  EXPECT_EQ(CompareFileNames("abc", "ABC"), 0);
  EXPECT_LT(CompareFileNames("ab", "abc"), 0);

  struct Case {
    const char* name;
    const char* mask;
    bool match;
  };
  // *.* also matches a name without a dot, as on Windows. For *sip* the attempt at "sis" in
  // mississippi fails, and the search has to go on to the later "sip".
  const Case cases[] = {
      {"17.k$2", "*.K$2", true}, {"17.k$2x", "*.k$2", false},
      {"noext", "*.*", true},    {"abc", "a?c", true},
      {"ac", "a?c", false},      {"abc", "*", true},
      {"", "*", true},           {"aXbYc", "a*b*c", true},
      {"aXbY", "a*b*c", false},  {"mississippi", "*sip*", true},
      {"abc", "ABC", true},      {"a.b.c", "*.c", true},
  };
  for (const Case& c : cases)
    EXPECT_EQ(MatchesMask(c.name, c.mask), c.match) << c.name << " ~ " << c.mask;
}

TEST(Paths, OsNamesAreUtf8) {
  // The backslash is turned and the one byte 0xE4 becomes the two bytes C3 A4, so lengths can
  // differ between the two forms.
  EXPECT_EQ(ToOsPath("a\\\xE4.dat"), "a/\xC3\xA4.dat");
  EXPECT_EQ(FromOsPath("a/\xC3\xA4.dat"), "a/\xE4.dat");
  EXPECT_EQ(FromOsPath("\xE2\x82\xAC"), "\x80");  // the euro sign in 1252
}

}  // namespace
