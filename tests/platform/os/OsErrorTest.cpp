/*
 * Checks how errno values become Windows error codes, how the last error is kept for each thread,
 * and which text belongs to a code. SetLastErrorFromErrno joins the first two: it translates,
 * stores the code for the calling thread and returns it. An errno without a Windows counterpart is
 * carried as kErrnoErrorBase plus its value, and SysErrorMessage can still name it in that form.
 */
#include "platform/os/OsError.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <thread>

namespace {

using namespace os;

// The context settles errno values with more than one meaning. ENOENT is a missing file in general
// but a missing path under PathNotFound, and EACCES turns from access denied into a lock violation
// under RangeLock.
TEST(OsError, ErrnoMapsToWindowsCodesByContext) {
  struct Case {
    int err;
    TErrnoContext context;
    uint32_t expected;
  };
  const Case cases[] = {
      {0, TErrnoContext::General, ERROR_SUCCESS},
      {ENOENT, TErrnoContext::General, ERROR_FILE_NOT_FOUND},
      {ENOENT, TErrnoContext::PathNotFound, ERROR_PATH_NOT_FOUND},
      {ENOTDIR, TErrnoContext::General, ERROR_PATH_NOT_FOUND},
      {EACCES, TErrnoContext::General, ERROR_ACCESS_DENIED},
      {EPERM, TErrnoContext::General, ERROR_ACCESS_DENIED},
      {EBADF, TErrnoContext::General, ERROR_INVALID_HANDLE},
      {ENOMEM, TErrnoContext::General, ERROR_NOT_ENOUGH_MEMORY},
      {EEXIST, TErrnoContext::General, ERROR_FILE_EXISTS},
      {EEXIST, TErrnoContext::AlreadyExists, ERROR_ALREADY_EXISTS},
      {EBUSY, TErrnoContext::General, ERROR_SHARING_VIOLATION},
      {ETXTBSY, TErrnoContext::General, ERROR_SHARING_VIOLATION},
      {EWOULDBLOCK, TErrnoContext::General, ERROR_SHARING_VIOLATION},
      {EWOULDBLOCK, TErrnoContext::RangeLock, ERROR_LOCK_VIOLATION},
      {EACCES, TErrnoContext::RangeLock, ERROR_LOCK_VIOLATION},
      {ENOSPC, TErrnoContext::General, ERROR_DISK_FULL},
      {EINVAL, TErrnoContext::General, ERROR_INVALID_PARAMETER},
      {ENAMETOOLONG, TErrnoContext::General, ERROR_FILENAME_EXCED_RANGE},
      {ENOTEMPTY, TErrnoContext::General, ERROR_DIR_NOT_EMPTY},
      {EROFS, TErrnoContext::General, ERROR_WRITE_PROTECT},
      {EIO, TErrnoContext::General, ERROR_IO_DEVICE},
      {EMFILE, TErrnoContext::General, ERROR_TOO_MANY_OPEN_FILES},
      {EXDEV, TErrnoContext::General, ERROR_NOT_SAME_DEVICE},
      // No Windows counterpart: kept, so that nothing is lost.
      {ECONNREFUSED, TErrnoContext::General, kErrnoErrorBase + ECONNREFUSED},
  };
  for (const Case& c : cases)
    EXPECT_EQ(WinErrorFromErrno(c.err, c.context), c.expected) << "errno " << c.err;
}

TEST(OsError, LastErrorBelongsToTheCallingThread) {
  EXPECT_EQ(SetLastErrorFromErrno(ENOENT, TErrnoContext::PathNotFound), ERROR_PATH_NOT_FOUND);
  EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
  // Starts at a value other than 0, so the later check proves that the thread really stored what
  // it read.
  uint32_t seenByOther = 99;
  std::thread other([&] {
    seenByOther = GetLastError();
    SetLastError(ERROR_DISK_FULL);
  });
  // The lambda writes to seenByOther by reference, so the thread must be finished before the
  // variable is read.
  other.join();
  // A new thread starts with 0 and does not inherit the code of the thread that made it.
  EXPECT_EQ(seenByOther, 0u);
  // The ERROR_DISK_FULL set by the other thread has not replaced this thread's code.
  EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
  // Leaves no code behind for later tests on the same thread.
  SetLastError(0);
}

TEST(OsError, SystemMessages) {
  // Texts must match exactly: a closing full stop and no line break after it. The errno form gets
  // the full stop too, and a code without a text is named by its number.
  const std::pair<uint32_t, const char*> cases[] = {
      {ERROR_FILE_NOT_FOUND, "The system cannot find the file specified."},
      {ERROR_PATH_NOT_FOUND, "The system cannot find the path specified."},
      {ERROR_ACCESS_DENIED, "Access is denied."},
      {ERROR_SHARING_VIOLATION,
       "The process cannot access the file because it is being used by another process."},
      {ERROR_LOCK_VIOLATION,
       "The process cannot access the file because another process has locked a portion of "
       "the file."},
      {ERROR_DISK_FULL, "There is not enough space on the disk."},
      {ERROR_FILE_EXISTS, "The file exists."},
      {ERROR_ALREADY_EXISTS, "Cannot create a file when that file already exists."},
      {ERROR_INSUFFICIENT_BUFFER, "The data area passed to a system call is too small."},
      {kErrnoErrorBase + ECONNREFUSED, "Connection refused."},
      {99999, "Unknown error 99999."},
  };
  for (const auto& [code, text] : cases) EXPECT_EQ(SysErrorMessage(code), text) << code;
}

}  // namespace
