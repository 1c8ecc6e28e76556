/*
 * Tests a layer that gives Windows file semantics on a POSIX system, using real files in a
 * temporary folder. The fixture makes a fresh folder for each test and compares the number of open
 * handles before and after, so a leak shows up in the test that caused it. WriteText and ReadText
 * go through the layer as well and are therefore subject to its share modes and its case-blind
 * names. Last errors are read directly after the call they belong to, because later calls may
 * replace them. Where the layer cannot produce or show a state itself, tests use plain POSIX
 * calls.
 */
#include "platform/os/Files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/os/OsError.h"
#include "platform/os/Paths.h"

namespace {

using namespace os;

constexpr uint32_t kRW = GENERIC_READ | GENERIC_WRITE;
// Denies nothing to others, so a conflict in an open that uses it must come from its access or
// from the other handle.
constexpr uint32_t kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so it needs the writable buffer of the string.
    std::string pattern = GetTempPath() + "filestest-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    // dir_ ends with the delimiter; some tests append a name to it directly.
    dir_ = pattern + PathDelim;
    // The baseline is taken last, so that nothing done during the setup counts as a leak.
    handlesBefore_ = OpenHandleCount();
  }
  void TearDown() override {
    // This also runs after a failed ASSERT, so a test that stops early with an open handle reports
    // a second failure here.
    EXPECT_EQ(OpenHandleCount(), handlesBefore_) << "a test left a handle open";
    // The quotes keep spaces in the path from splitting the argument, and -f also removes files
    // that a test left read-only.
    const std::string cmd = "rm -rf '" + dir_ + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  }

  std::string Path(std::string_view name) const { return PathJoin(dir_, name); }

  // Replaces the whole content. It opens with share mode 0, so nobody else may have the file open.
  // A failed ASSERT leaves this helper only, and the calling test goes on.
  void WriteText(std::string_view name, std::string_view text) {
    const HANDLE h = CreateFile(Path(name), GENERIC_WRITE, 0, CREATE_ALWAYS, 0);
    ASSERT_NE(h, INVALID_HANDLE_VALUE) << name;
    ASSERT_TRUE(WriteFile(h, text.data(), static_cast<uint32_t>(text.size()), nullptr));
    ASSERT_TRUE(CloseHandle(h));
  }

  // Returns up to 4096 bytes of content. If the file cannot be opened, the last error comes back
  // in angle brackets, such as "<2>" for a missing file, so tables can state content and failure
  // in one column.
  std::string ReadText(std::string_view name) {
    const HANDLE h = CreateFile(Path(name), GENERIC_READ, kShareAll, OPEN_EXISTING, 0);
    if (h == INVALID_HANDLE_VALUE) return "<" + std::to_string(GetLastError()) + ">";
    std::string text(4096, '\0');
    uint32_t n = 0;
    EXPECT_TRUE(ReadFile(h, text.data(), static_cast<uint32_t>(text.size()), &n));
    CloseHandle(h);
    text.resize(n);
    return text;
  }

  std::string dir_;
  size_t handlesBefore_ = 0;
};

// ---- Share modes ---------------------------------------------------------------------

TEST_F(FilesTest, ShareModesFollowTheWindowsRulesWithinOneProcess) {
  WriteText("t.dat", "x");
  struct Case {
    uint32_t access1, share1, access2, share2;
    bool conflict;
  };
  // Two opens agree only if each one's access is allowed by the other's share mode, in both
  // directions. In the third row the second open asks just for reading, which the first allows,
  // but it denies writing to a first handle that already writes.
  const Case cases[] = {
      {GENERIC_READ, FILE_SHARE_READ, GENERIC_READ, FILE_SHARE_READ, false},
      {GENERIC_READ, FILE_SHARE_READ, GENERIC_WRITE, kShareAll, true},  // first denies writing
      {GENERIC_WRITE, kShareAll, GENERIC_READ, FILE_SHARE_READ, true},  // second denies writing
      {kRW, 0, GENERIC_READ, kShareAll, true},                          // exclusive
      {GENERIC_READ, kShareAll, kRW, 0, true},                          // exclusive second
      {kRW, FILE_SHARE_READ | FILE_SHARE_WRITE, kRW, FILE_SHARE_READ | FILE_SHARE_WRITE, false},
      {GENERIC_WRITE, FILE_SHARE_WRITE, GENERIC_WRITE, FILE_SHARE_WRITE, false},  // deniers meet
      {GENERIC_READ, FILE_SHARE_READ, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, false},
      {GENERIC_READ, FILE_SHARE_READ, DELETE, kShareAll, true},  // deleting not shared
      {0, 0, GENERIC_READ, kShareAll, true},  // no access, yet denies every other
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.access1 << "/" << c.share1 << " then "
                                    << c.access2 << "/" << c.share2);
    // This open must succeed, which also shows that the handles of the previous row no longer
    // count.
    const HANDLE a = CreateFile(Path("t.dat"), c.access1, c.share1, OPEN_EXISTING, 0);
    ASSERT_NE(a, INVALID_HANDLE_VALUE);
    const HANDLE b = CreateFile(Path("t.dat"), c.access2, c.share2, OPEN_EXISTING, 0);
    if (c.conflict) {
      EXPECT_EQ(b, INVALID_HANDLE_VALUE);
      EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
    } else {
      EXPECT_NE(b, INVALID_HANDLE_VALUE);
      CloseHandle(b);
    }
    CloseHandle(a);
  }
  // Closing the conflicting open frees the file.
  const HANDLE a = CreateFile(Path("t.dat"), kRW, 0, OPEN_EXISTING, 0);
  ASSERT_NE(a, INVALID_HANDLE_VALUE);
  ASSERT_TRUE(CloseHandle(a));
  const HANDLE b = CreateFile(Path("t.dat"), kRW, 0, OPEN_EXISTING, 0);
  EXPECT_NE(b, INVALID_HANDLE_VALUE);
  CloseHandle(b);
}

TEST_F(FilesTest, ConflictingCreateAlwaysLeavesTheContentAlone) {
  WriteText("t.dat", "keep me");
  const HANDLE a = CreateFile(Path("t.dat"), GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING, 0);
  ASSERT_NE(a, INVALID_HANDLE_VALUE);
  // CREATE_ALWAYS empties an existing file, so the share check has to come before the truncation.
  // Otherwise the refused call would already have destroyed the content.
  EXPECT_EQ(CreateFile(Path("t.dat"), GENERIC_WRITE, kShareAll, CREATE_ALWAYS, 0),
            INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
  CloseHandle(a);
  EXPECT_EQ(ReadText("t.dat"), "keep me");
}

// Waits up to two seconds for one byte from fd.
bool ReadByte(int fd, char& c) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 2000) == 1 && ::read(fd, &c, 1) == 1;
}

TEST_F(FilesTest, ShareModesHoldBetweenProcessesAndVanishWithAKilledOne) {
  WriteText("t.dat", "x");
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  // The path is built before the fork, so both processes use the same string.
  const std::string path = Path("t.dat");
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The child takes the file exclusively and reports 'o' or 'f' through the pipe, since a test
    // assertion in the child would not reach the parent. It leaves with _exit so that it does not
    // run the fixture's teardown or exit handlers.
    const HANDLE h = CreateFile(path, kRW, 0, OPEN_EXISTING, 0);
    const char c = h == INVALID_HANDLE_VALUE ? 'f' : 'o';
    if (::write(ready[1], &c, 1) != 1) ::_exit(2);
    ::pause();  // killed by the parent
    ::_exit(0);
  }
  char c = 0;
  // The parent still holds its own write end, so a child that dies early would not cause an end of
  // file. The timeout in ReadByte keeps the test from hanging then.
  ASSERT_TRUE(ReadByte(ready[0], c));
  ASSERT_EQ(c, 'o');
  EXPECT_EQ(CreateFile(path, GENERIC_READ, kShareAll, OPEN_EXISTING, 0), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
  EXPECT_FALSE(DeleteFile(path));
  EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);

  // SIGKILL cannot be caught, so the child has no chance to close its handle. The share mode must
  // end with the process itself.
  ASSERT_EQ(::kill(child, SIGKILL), 0);
  int status = 0;
  // Waits until the child is really gone; without this the open below could run while the file is
  // still held.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ::close(ready[0]);
  ::close(ready[1]);
  const HANDLE h = CreateFile(path, kRW, 0, OPEN_EXISTING, 0);
  EXPECT_NE(h, INVALID_HANDLE_VALUE);
  CloseHandle(h);
}

// ---- Creation and I/O ----------------------------------------------------------------

TEST_F(FilesTest, CreationDispositions) {
  WriteText("old.dat", "old");
  struct Case {
    const char* name;
    uint32_t disposition;
    bool ok;
    uint32_t error;  // last error, also on success
    const char* contentAfter;
  };
  // The rows build on each other, so their order matters. "old.dat" keeps its content until the
  // last row empties it, and "none.dat" must still be missing after the failed open. A missing
  // file gives code 2, a missing folder code 3.
  const Case cases[] = {
      {"old.dat", CREATE_NEW, false, ERROR_FILE_EXISTS, "old"},
      {"new1.dat", CREATE_NEW, true, ERROR_SUCCESS, ""},
      {"old.dat", OPEN_EXISTING, true, ERROR_SUCCESS, "old"},
      {"none.dat", OPEN_EXISTING, false, ERROR_FILE_NOT_FOUND, "<2>"},
      {"nofolder/x.dat", OPEN_EXISTING, false, ERROR_PATH_NOT_FOUND, "<3>"},
      {"nofolder/x.dat", CREATE_ALWAYS, false, ERROR_PATH_NOT_FOUND, "<3>"},
      {"old.dat", OPEN_ALWAYS, true, ERROR_ALREADY_EXISTS, "old"},
      {"new2.dat", OPEN_ALWAYS, true, ERROR_SUCCESS, ""},
      {"none.dat", TRUNCATE_EXISTING, false, ERROR_FILE_NOT_FOUND, "<2>"},
      {"old.dat", CREATE_ALWAYS, true, ERROR_ALREADY_EXISTS, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.name << " disposition " << c.disposition);
    const HANDLE h = CreateFile(Path(c.name), kRW, 0, c.disposition, 0);
    EXPECT_EQ(h != INVALID_HANDLE_VALUE, c.ok);
    // Read before CloseHandle and ReadText can change it. A successful open sets the code too:
    // ERROR_ALREADY_EXISTS tells the caller that the file was there before.
    EXPECT_EQ(GetLastError(), c.error);
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
    EXPECT_EQ(ReadText(c.name), c.contentAfter);
  }
  WriteText("old.dat", "again");
  const HANDLE h = CreateFile(Path("old.dat"), kRW, 0, TRUNCATE_EXISTING, 0);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  CloseHandle(h);
  EXPECT_EQ(ReadText("old.dat"), "");
  // Truncating needs write access, so the combination with GENERIC_READ is refused although the
  // file exists.
  EXPECT_EQ(CreateFile(Path("old.dat"), GENERIC_READ, 0, TRUNCATE_EXISTING, 0),
            INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST_F(FilesTest, PositionedAndSequentialIo) {
  const HANDLE h = CreateFile(Path("io.dat"), kRW, 0, CREATE_NEW,
                              FILE_FLAG_WRITE_THROUGH | FILE_FLAG_RANDOM_ACCESS);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  uint32_t n = 0;
  // A positioned write leaves the file pointer alone. It also creates a gap of zeros in front of
  // the data and makes the size 8192 + 5 = 8197.
  ASSERT_TRUE(WriteFileAt(h, "world", 5, 8192, &n));
  EXPECT_EQ(n, 5u);
  ASSERT_TRUE(WriteFile(h, "hello", 5, &n));  // at the pointer, still 0
  int64_t size = 0;
  ASSERT_TRUE(GetFileSizeEx(h, size));
  EXPECT_EQ(size, 8197);
  char buf[16] = {};
  ASSERT_TRUE(ReadFileAt(h, buf, 16, 8190, &n));  // short read at the end
  EXPECT_EQ(n, 7u);
  // The last 7 bytes are two zeros from the gap and "world". The length is passed because the
  // literal starts with zero characters.
  EXPECT_EQ(std::string(buf, n), std::string("\0\0world", 7));
  // Reading beyond the end is no error; it succeeds with 0 bytes.
  ASSERT_TRUE(ReadFileAt(h, buf, 4, 9000, &n));
  EXPECT_EQ(n, 0u);

  int64_t pos = 0;
  // Counts back from the end: 8197 - 197 = 8000. SetEndOfFile then cuts the file at this pointer.
  ASSERT_TRUE(SetFilePointerEx(h, -197, &pos, FILE_END));
  EXPECT_EQ(pos, 8000);
  ASSERT_TRUE(SetEndOfFile(h));
  ASSERT_TRUE(GetFileSizeEx(h, size));
  EXPECT_EQ(size, 8000);
  ASSERT_TRUE(SetFilePointerEx(h, 0, nullptr, FILE_BEGIN));
  ASSERT_TRUE(ReadFile(h, buf, 5, &n));
  EXPECT_EQ(std::string(buf, n), "hello");
  // A move by 0 is the way to ask for the pointer, which stands at 5 after the read.
  ASSERT_TRUE(SetFilePointerEx(h, 0, &pos, FILE_CURRENT));
  EXPECT_EQ(pos, 5);
  // Would end at 5 - 6 = -1. A target before the start is refused.
  EXPECT_FALSE(SetFilePointerEx(h, -6, &pos, FILE_CURRENT));
  EXPECT_EQ(GetLastError(), ERROR_NEGATIVE_SEEK);
  EXPECT_TRUE(FlushFileBuffers(h));
  // Takes the new size as an argument, so the pointer, which stands at 5, plays no part.
  ASSERT_TRUE(SetFileSize(h, 3));
  ASSERT_TRUE(GetFileSizeEx(h, size));
  EXPECT_EQ(size, 3);
  ASSERT_TRUE(CloseHandle(h));

  // A handle value that has been closed must be refused by later calls and not reach another file.
  EXPECT_FALSE(CloseHandle(h));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_FALSE(ReadFileAt(h, buf, 1, 0, &n));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST_F(FilesTest, AccessIsCheckedPerHandle) {
  WriteText("a.dat", "abc");
  const HANDLE r = CreateFile(Path("a.dat"), GENERIC_READ, kShareAll, OPEN_EXISTING, 0);
  ASSERT_NE(r, INVALID_HANDLE_VALUE);
  // The file itself may be written; it is the access asked for at the open that counts. Flushing
  // needs write access as well.
  EXPECT_FALSE(WriteFileAt(r, "x", 1, 0, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  EXPECT_FALSE(FlushFileBuffers(r));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  CloseHandle(r);
  const HANDLE w = CreateFile(Path("a.dat"), GENERIC_WRITE, kShareAll, OPEN_EXISTING, 0);
  ASSERT_NE(w, INVALID_HANDLE_VALUE);
  char c;
  EXPECT_FALSE(ReadFileAt(w, &c, 1, 0, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  CloseHandle(w);

  // A read-only file is not opened for writing, whoever runs the process.
  ASSERT_TRUE(SetFileAttributes(Path("a.dat"), FILE_ATTRIBUTE_READONLY));
  EXPECT_EQ(GetFileAttributes(Path("a.dat")), FILE_ATTRIBUTE_READONLY);
  EXPECT_EQ(CreateFile(Path("a.dat"), kRW, 0, OPEN_EXISTING, 0), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  // A plain POSIX unlink looks at the folder's permissions, not the file's, so the layer has to
  // check the read-only attribute itself.
  EXPECT_FALSE(DeleteFile(Path("a.dat")));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  // Removes the read-only attribute again, after which the file reports no other attribute.
  ASSERT_TRUE(SetFileAttributes(Path("a.dat"), FILE_ATTRIBUTE_NORMAL));
  EXPECT_EQ(GetFileAttributes(Path("a.dat")), FILE_ATTRIBUTE_NORMAL);
  EXPECT_EQ(GetFileAttributes(dir_), FILE_ATTRIBUTE_DIRECTORY);
  // Without its trailing delimiter the folder is named like a file. Opening it fails as denied,
  // not as missing.
  EXPECT_EQ(
      CreateFile(ExcludeTrailingPathDelimiter(dir_), GENERIC_READ, kShareAll, OPEN_EXISTING, 0),
      INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
}

TEST_F(FilesTest, DeleteOnCloseRemovesTheNameAtOnce) {
  const HANDLE h = CreateFile(Path("tmp.tmp"), kRW, 0, CREATE_ALWAYS,
                              FILE_FLAG_DELETE_ON_CLOSE | FILE_ATTRIBUTE_TEMPORARY);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  // The name is gone while the handle is still open, yet reading and writing through the handle go
  // on, here even at an offset of 1 MiB.
  EXPECT_FALSE(FileExists(Path("tmp.tmp")));
  ASSERT_TRUE(WriteFileAt(h, "data", 4, 1 << 20, nullptr));
  char buf[4];
  uint32_t n = 0;
  ASSERT_TRUE(ReadFileAt(h, buf, 4, 1 << 20, &n));
  EXPECT_EQ(std::string(buf, n), "data");
  CloseHandle(h);
  EXPECT_EQ(CreateFile(Path("tmp.tmp"), GENERIC_READ, 0, OPEN_EXISTING, 0), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

TEST_F(FilesTest, ZeroingARangeKeepsTheSize) {
  const HANDLE h = CreateFile(Path("s.dat"), kRW, 0, CREATE_NEW, 0);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  // Three blocks of 65536 bytes, so the middle one can be zeroed with data on both sides.
  std::vector<char> data(3 * 65536, 'x');
  ASSERT_TRUE(WriteFileAt(h, data.data(), static_cast<uint32_t>(data.size()), 0, nullptr));
  ASSERT_TRUE(SetFileSparse(h));
  ASSERT_TRUE(ZeroFileRange(h, 65536, 65536));
  // Starts 10 bytes before the end and asks for 1000. Just those 10 are cleared, and the size
  // stays at 196608.
  ASSERT_TRUE(ZeroFileRange(h, 3 * 65536 - 10, 1000));  // past the end: cut at the end
  int64_t size = 0;
  ASSERT_TRUE(GetFileSizeEx(h, size));
  EXPECT_EQ(size, 3 * 65536);
  std::vector<char> back(data.size());
  uint32_t n = 0;
  ASSERT_TRUE(ReadFileAt(h, back.data(), static_cast<uint32_t>(back.size()), 0, &n));
  ASSERT_EQ(n, back.size());
  // Looks at the bytes on either side of each border, where an offset wrong by one would show:
  // 65535 and 65536, 131071 and 131072, 196597 and 196598.
  EXPECT_EQ(back[65535], 'x');
  EXPECT_EQ(back[65536], 0);
  EXPECT_EQ(back[2 * 65536 - 1], 0);
  EXPECT_EQ(back[2 * 65536], 'x');
  EXPECT_EQ(back[3 * 65536 - 11], 'x');
  EXPECT_EQ(back[3 * 65536 - 10], 0);
  CloseHandle(h);
}

// ---- Names and folder operations -----------------------------------------------------

TEST_F(FilesTest, NamesResolveWithoutRegardToCase) {
  ASSERT_TRUE(CreateDirectory(Path("Data")));
  WriteText("Data/Customer.DAT", "c");
  // Takes a backslash as a delimiter too and replaces each part with the spelling found on disk.
  EXPECT_EQ(ResolveFileNameCase(Path("DATA\\customer.dat")), Path("Data/Customer.DAT"));
  // Parts that exist get their real spelling; from the first missing one on, the name is kept as
  // given, so the result can still serve to create something.
  EXPECT_EQ(ResolveFileNameCase(Path("data/missing/x.dat")), Path("Data/missing/x.dat"));
  EXPECT_EQ(ReadText("data\\CUSTOMER.dat"), "c");
  EXPECT_TRUE(FileExists(Path("DATA/customer.DAT")));
  EXPECT_TRUE(DirectoryExists(Path("dAtA")));
  EXPECT_FALSE(FileExists(Path("dAtA")));

  // Creating under another case finds the existing file, as on Windows.
  EXPECT_EQ(CreateFile(Path("DATA/CUSTOMER.DAT"), kRW, 0, CREATE_NEW, 0), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_FILE_EXISTS);
  EXPECT_FALSE(CreateDirectory(Path("DATA")));
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);

  // The exact name wins over another case variant (which only another program can make).
  WriteText("Data/CUSTOMER.DAT", "c");  // replaces the one file, keeping its name
  EXPECT_EQ(ResolveFileNameCase(Path("Data/CUSTOMER.DAT")), Path("Data/Customer.DAT"));
  // Goes around the layer, which would find Customer.DAT and open that instead. This needs a file
  // system that tells upper and lower case apart.
  const int fd = ::open(Path("Data/customer.dat").c_str(), O_CREAT | O_WRONLY, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, "lower", 5), 5);
  ::close(fd);
  EXPECT_EQ(ReadText("Data/customer.dat"), "lower");
  EXPECT_EQ(ReadText("Data/Customer.DAT"), "c");
  // Neither matches exactly: the first in byte order.
  EXPECT_EQ(ResolveFileNameCase(Path("Data/CUSTOMER.dat")), Path("Data/Customer.DAT"));

  // Non-ASCII names travel as UTF-8 and fold too (code page 1252: 0xC4 'Ä', 0xE4 'ä').
  WriteText("\xC4rger.dat", "umlaut");
  EXPECT_EQ(ReadText("\xE4RGER.DAT"), "umlaut");
  EXPECT_TRUE(FileExists(dir_ + "\xE4rger.dat"));
  struct stat st;
  // Looks at the raw name on disk: 0xC4 is U+00C4 in page 1252, which UTF-8 writes as C3 84.
  EXPECT_EQ(::stat((dir_ + "\xC3\x84rger.dat").c_str(), &st), 0);
}

TEST_F(FilesTest, RenameNeverOverwrites) {
  WriteText("a.dat", "A");
  WriteText("b.dat", "B");
  EXPECT_FALSE(MoveFile(Path("a.dat"), Path("b.dat")));
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
  EXPECT_FALSE(MoveFile(Path("a.dat"), Path("B.DAT")));  // another case is the same name
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
  // After both refusals the source and the target must still have their own content.
  EXPECT_EQ(ReadText("a.dat"), "A");
  EXPECT_EQ(ReadText("b.dat"), "B");

  ASSERT_TRUE(MoveFile(Path("a.dat"), Path("c.dat")));
  EXPECT_FALSE(FileExists(Path("a.dat")));
  EXPECT_EQ(ReadText("c.dat"), "A");
  ASSERT_TRUE(CreateDirectory(Path("Case")));
  ASSERT_TRUE(MoveFile(Path("c.dat"), Path("case/c.dat")));
  // The target name resolves to the source file itself, so the check for an existing target must
  // not count it as a collision.
  ASSERT_TRUE(MoveFile(Path("CASE/c.dat"), Path("CASE/C.dat")));  // a change of case only
  EXPECT_EQ(ResolveFileNameCase(Path("case/c.dat")), Path("Case/C.dat"));
  ASSERT_TRUE(MoveFile(Path("case/c.dat"), Path("C.dat")));

  // With the replace flag an existing target is overwritten, the very case refused above.
  ASSERT_TRUE(
      MoveFileEx(Path("C.dat"), Path("b.dat"), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH));
  EXPECT_EQ(ReadText("b.dat"), "A");

  EXPECT_FALSE(MoveFile(Path("gone.dat"), Path("x.dat")));
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  // The source exists and the target's folder does not, which gives a code different from that of
  // a missing source.
  EXPECT_FALSE(MoveFile(Path("b.dat"), Path("nofolder/x.dat")));
  EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);

  ASSERT_TRUE(CreateDirectory(Path("sub")));
  ASSERT_TRUE(CreateDirectory(Path("sub2")));
  // A plain POSIX rename would replace an empty folder, so this refusal has to come from the
  // layer.
  EXPECT_FALSE(MoveFile(Path("sub"), Path("sub2")));
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
  EXPECT_TRUE(MoveFile(Path("sub"), Path("sub3")));
}

TEST_F(FilesTest, DeletingAndRenamingRespectOpensThatDoNotShareDeleting) {
  WriteText("a.dat", "A");
  // This handle shares reading but not deleting. A rename takes the old name away and so counts as
  // deleting.
  const HANDLE h = CreateFile(Path("a.dat"), GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING, 0);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  EXPECT_FALSE(DeleteFile(Path("a.dat")));
  EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
  EXPECT_FALSE(MoveFile(Path("a.dat"), Path("b.dat")));
  EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
  CloseHandle(h);

  // Once deleting is shared, the file can be renamed and deleted under the open handle, which
  // still closes normally.
  const HANDLE s = CreateFile(Path("a.dat"), GENERIC_READ, kShareAll, OPEN_EXISTING, 0);
  ASSERT_NE(s, INVALID_HANDLE_VALUE);
  EXPECT_TRUE(MoveFile(Path("a.dat"), Path("b.dat")));
  EXPECT_TRUE(DeleteFile(Path("b.dat")));
  CloseHandle(s);
}

TEST_F(FilesTest, FolderAndCopyErrors) {
  EXPECT_FALSE(DeleteFile(Path("none.dat")));
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  EXPECT_FALSE(DeleteFile(Path("nofolder/none.dat")));
  EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
  EXPECT_FALSE(CreateDirectory(Path("nofolder/sub")));
  EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
  ASSERT_TRUE(CreateDirectory(Path("sub")));
  WriteText("sub/f.dat", "F");
  EXPECT_FALSE(RemoveDirectory(Path("sub")));
  EXPECT_EQ(GetLastError(), ERROR_DIR_NOT_EMPTY);
  // The two kinds of removal do not stand in for each other: a file passed to RemoveDirectory
  // gives ERROR_DIRECTORY, a folder passed to DeleteFile gives ERROR_ACCESS_DENIED.
  EXPECT_FALSE(RemoveDirectory(Path("sub/f.dat")));
  EXPECT_EQ(GetLastError(), ERROR_DIRECTORY);
  EXPECT_FALSE(DeleteFile(Path("sub")));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  EXPECT_TRUE(SyncDirectory(Path("sub")));

  ASSERT_TRUE(CopyFile(Path("sub/f.dat"), Path("g.dat"), true));
  EXPECT_EQ(ReadText("g.dat"), "F");
  WriteText("h.dat", "H");
  // The last argument forbids replacing a file. "H.DAT" finds "h.dat", so the other spelling does
  // not get around it.
  EXPECT_FALSE(CopyFile(Path("sub/f.dat"), Path("H.DAT"), true));
  EXPECT_EQ(GetLastError(), ERROR_FILE_EXISTS);
  EXPECT_EQ(ReadText("h.dat"), "H");
  ASSERT_TRUE(CopyFile(Path("sub/f.dat"), Path("H.DAT"), false));
  EXPECT_EQ(ReadText("h.dat"), "F");
  EXPECT_FALSE(CopyFile(Path("none.dat"), Path("x.dat"), false));
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  // A copy that fails on its source must not leave an empty target behind.
  EXPECT_FALSE(FileExists(Path("x.dat")));

  // The folder can be removed only once it is empty, so the file has to go first.
  ASSERT_TRUE(DeleteFile(Path("sub/F.DAT")));
  EXPECT_TRUE(RemoveDirectory(Path("SUB")));
  EXPECT_FALSE(RemoveDirectory(Path("sub")));
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

TEST_F(FilesTest, SearchMatchesWildcardsWithoutCaseAndSortsTheResult) {
  // Near misses are included: "a.k$2x" must not match "*.k$2", and "ab" has no dot but must still
  // match "*.*".
  for (const char* name : {"b.k$2", "A.K$2", "a10.k$2", "c.dat", "a.k$2x", "ab"})
    WriteText(name, "x");
  ASSERT_TRUE(CreateDirectory(Path("Zfolder.k$2")));
  // Gives the names in the order they are found, or a single entry with the error code in angle
  // brackets if the search cannot start.
  auto list = [&](std::string_view pattern) {
    std::vector<std::string> names;
    WIN32_FIND_DATA data;
    const HANDLE h = FindFirstFile(Path(pattern), data);
    if (h == INVALID_HANDLE_VALUE)
      return std::vector<std::string>{"<" + std::to_string(GetLastError()) + ">"};
    // FindFirstFile already delivers the first entry, so it is stored before FindNextFile is
    // called.
    do {
      names.push_back(data.cFileName);
    } while (FindNextFile(h, data));
    // Tells the regular end of the list from a real failure. It is read before FindClose, which
    // might change the code.
    EXPECT_EQ(GetLastError(), ERROR_NO_MORE_FILES);
    EXPECT_TRUE(FindClose(h));
    return names;
  };
  using V = std::vector<std::string>;
  // Folders are matched as well, and sorting ignores case: by bytes, "Zfolder" would come before
  // "a10". The '.' sorts before '1', so "A.K$2" precedes "a10.k$2".
  EXPECT_EQ(list("*.k$2"), (V{"A.K$2", "a10.k$2", "b.k$2", "Zfolder.k$2"}));
  // The '?' stands for exactly one character here, which leaves out "a10.k$2".
  EXPECT_EQ(list("?.K$2"), (V{"A.K$2", "b.k$2"}));
  EXPECT_EQ(list("*.*"), (V{"A.K$2", "a.k$2x", "a10.k$2", "ab", "b.k$2", "c.dat", "Zfolder.k$2"}));
  EXPECT_EQ(list("A*"), (V{"A.K$2", "a.k$2x", "a10.k$2", "ab"}));
  EXPECT_EQ(list("C.DAT"), (V{"c.dat"}));
  // A search without a match reports a missing file, while a missing folder has its own code.
  EXPECT_EQ(list("*.none"), (V{"<2>"}));
  EXPECT_EQ(list("nofolder/*"), (V{"<3>"}));

  WIN32_FIND_DATA data;
  const HANDLE h = FindFirstFile(Path("zFOLDER.*"), data);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  EXPECT_EQ(data.dwFileAttributes, FILE_ATTRIBUTE_DIRECTORY);
  FindClose(h);
  const HANDLE f = FindFirstFile(Path("c.dat"), data);
  ASSERT_NE(f, INVALID_HANDLE_VALUE);
  EXPECT_EQ(data.nFileSize, 1u);
  // The time counts steps of 100 nanoseconds from the year 1601, so a value left in Unix seconds
  // would be far too small to pass.
  EXPECT_GT(data.ftLastWriteTime, 130000000000000000ULL);  // after 2012
  FindClose(f);
}

TEST_F(FilesTest, VolumeInformation) {
  uint64_t avail = 0, total = 0, free = 0;
  ASSERT_TRUE(GetDiskFreeSpaceEx(dir_, &avail, &total, &free));
  EXPECT_GT(total, 0u);
  // The first figure is what the caller may use. File systems can hold blocks back, so it may be
  // smaller than the free space.
  EXPECT_LE(avail, free);
  EXPECT_LE(free, total);
  EXPECT_FALSE(GetDiskFreeSpaceEx(Path("nofolder/x"), &avail, nullptr, nullptr));
  // The file need not exist for this query. The limit must reach at least 2^31 = 2147483648 bytes,
  // more than a signed 32-bit size can hold.
  EXPECT_GE(GetMaxFileSize(Path("not-yet.dat")), uint64_t{1} << 31);
  const std::string tmp = GetTempPath();
  // SetUp relies on this when it appends its folder name straight to the path.
  EXPECT_EQ(tmp.back(), PathDelim);
}

}  // namespace
