/*
 * Keeps one Windows error code per thread and translates in two directions: from errno values to
 * Windows codes, and from codes to English text. A failing POSIX call's errno goes through a
 * switch, where the context settles the ambiguous values, and the result is stored for the calling
 * thread. Text comes from a table searched by bisection, so the table must stay sorted. An errno
 * without a counterpart travels as an offset from kErrnoErrorBase, which the text lookup subtracts
 * again.
 */
#include "platform/os/OsError.h"

#include <cerrno>
#include <cstring>
#include <iterator>

namespace os {

namespace {

// Each thread has its own copy, starting at 0, so no locking is needed. Nothing here resets it on
// success: a stored code stays until the thread stores another, so it means something only right
// after a failure.
thread_local uint32_t lastError = 0;

// The text points to a string literal, which lives as long as the program, so nothing has to be
// freed.
struct TMessage {
  uint32_t code;
  const char* text;
};

// The system's English texts, sorted by code.
constexpr TMessage kMessages[] = {
    {ERROR_SUCCESS, "The operation completed successfully."},
    {ERROR_INVALID_FUNCTION, "Incorrect function."},
    {ERROR_FILE_NOT_FOUND, "The system cannot find the file specified."},
    {ERROR_PATH_NOT_FOUND, "The system cannot find the path specified."},
    {ERROR_TOO_MANY_OPEN_FILES, "The system cannot open the file."},
    {ERROR_ACCESS_DENIED, "Access is denied."},
    {ERROR_INVALID_HANDLE, "The handle is invalid."},
    {ERROR_NOT_ENOUGH_MEMORY, "Not enough storage is available to process this command."},
    {ERROR_INVALID_DATA, "The data is invalid."},
    {ERROR_OUTOFMEMORY, "Not enough storage is available to complete this operation."},
    {ERROR_NOT_SAME_DEVICE, "The system cannot move the file to a different disk drive."},
    {ERROR_NO_MORE_FILES, "There are no more files."},
    {ERROR_WRITE_PROTECT, "The media is write protected."},
    {ERROR_NOT_READY, "The device is not ready."},
    {ERROR_SEEK, "The drive cannot locate a specific area or track on the disk."},
    {ERROR_WRITE_FAULT, "The system cannot write to the specified device."},
    {ERROR_READ_FAULT, "The system cannot read from the specified device."},
    {ERROR_GEN_FAILURE, "A device attached to the system is not functioning."},
    {ERROR_SHARING_VIOLATION,
     "The process cannot access the file because it is being used by another process."},
    {ERROR_LOCK_VIOLATION,
     "The process cannot access the file because another process has locked a portion of "
     "the file."},
    {ERROR_HANDLE_EOF, "Reached the end of the file."},
    {ERROR_HANDLE_DISK_FULL, "The disk is full."},
    {ERROR_NOT_SUPPORTED, "The request is not supported."},
    {ERROR_FILE_EXISTS, "The file exists."},
    {ERROR_INVALID_PARAMETER, "The parameter is incorrect."},
    {ERROR_BROKEN_PIPE, "The pipe has been ended."},
    {ERROR_DISK_FULL, "There is not enough space on the disk."},
    {ERROR_CALL_NOT_IMPLEMENTED, "This function is not supported on this system."},
    {ERROR_INSUFFICIENT_BUFFER, "The data area passed to a system call is too small."},
    {ERROR_INVALID_NAME, "The filename, directory name, or volume label syntax is incorrect."},
    {ERROR_NEGATIVE_SEEK,
     "An attempt was made to move the file pointer before the beginning of the file."},
    {ERROR_DIR_NOT_EMPTY, "The directory is not empty."},
    {ERROR_NOT_LOCKED, "The segment is already unlocked."},
    {ERROR_BAD_PATHNAME, "The specified path is invalid."},
    {ERROR_BUSY, "The requested resource is in use."},
    {ERROR_ALREADY_EXISTS, "Cannot create a file when that file already exists."},
    {ERROR_FILENAME_EXCED_RANGE, "The filename or extension is too long."},
    {ERROR_FILE_TOO_LARGE, "The file size exceeds the limit allowed and cannot be saved."},
    {ERROR_MORE_DATA, "More data is available."},
    {WAIT_TIMEOUT, "The wait operation timed out."},
    {ERROR_NO_MORE_ITEMS, "No more data is available."},
    {ERROR_DIRECTORY, "The directory name is invalid."},
    {ERROR_NOT_OWNER, "Attempt to release mutex not owned by caller."},
    {ERROR_OPERATION_ABORTED,
     "The I/O operation has been aborted because of either a thread exit or an application "
     "request."},
    {ERROR_NOACCESS, "Invalid access to memory location."},
    {ERROR_INVALID_FLAGS, "Invalid flags."},
    {ERROR_NO_UNICODE_TRANSLATION,
     "No mapping for the Unicode character exists in the target multi-byte code page."},
    {ERROR_IO_DEVICE, "The request could not be performed because of an I/O device error."},
    {ERROR_NOT_ALL_ASSIGNED, "Not all privileges or groups referenced are assigned to the caller."},
    {ERROR_PRIVILEGE_NOT_HELD, "A required privilege is not held by the client."},
    {ERROR_NO_SYSTEM_RESOURCES,
     "Insufficient system resources exist to complete the requested service."},
    {ERROR_TIMEOUT, "This operation returned because the timeout period expired."},
    {ERROR_CANT_RESOLVE_FILENAME, "The name of the file cannot be resolved by the system."},
};

// Neighbours must be strictly ascending, so a duplicate code is refused as well as a misplaced
// one.
constexpr bool SortedByCode() {
  for (size_t i = 1; i < std::size(kMessages); ++i)
    if (kMessages[i - 1].code >= kMessages[i].code) return false;
  return true;
}
// An entry added in the wrong place stops the build; otherwise the bisection in SysErrorMessage
// could miss codes that are in the table.
static_assert(SortedByCode(), "kMessages must be sorted by code");

}  // namespace

uint32_t GetLastError() {
  return lastError;
}

void SetLastError(uint32_t code) {
  lastError = code;
}

// The context changes the answer only for ENOENT, EEXIST, EACCES and the EBUSY group; the other
// values map the same way in every context. This function only computes the code and leaves the
// thread's last error alone.
uint32_t WinErrorFromErrno(int err, TErrnoContext context) {
  const bool rangeLock = context == TErrnoContext::RangeLock;
  switch (err) {
    case 0:
      return ERROR_SUCCESS;
    case ENOENT:
      return context == TErrnoContext::PathNotFound ? ERROR_PATH_NOT_FOUND : ERROR_FILE_NOT_FOUND;
    case ENOTDIR:
      return ERROR_PATH_NOT_FOUND;
    // A refused byte-range lock may be reported as EACCES or EAGAIN under POSIX, so with RangeLock
    // both give ERROR_LOCK_VIOLATION. EPERM stays an access error even then.
    case EACCES:
      return rangeLock ? ERROR_LOCK_VIOLATION : ERROR_ACCESS_DENIED;
    case EPERM:
    case EISDIR:
      return ERROR_ACCESS_DENIED;
    case EBADF:
      return ERROR_INVALID_HANDLE;
    case ENOMEM:
      return ERROR_NOT_ENOUGH_MEMORY;
    case EEXIST:
      return context == TErrnoContext::AlreadyExists ? ERROR_ALREADY_EXISTS : ERROR_FILE_EXISTS;
    case EBUSY:
    case ETXTBSY:
    // On Linux both names have the same value, so a separate EWOULDBLOCK label would be a
    // duplicate case and would not compile.
    case EAGAIN:  // EWOULDBLOCK on Linux
      return rangeLock ? ERROR_LOCK_VIOLATION : ERROR_SHARING_VIOLATION;
    // These two arise from locking itself, so they need no context to be read as a lock violation.
    case EDEADLK:
    case ENOLCK:
      return ERROR_LOCK_VIOLATION;
    case ENOSPC:
    case EDQUOT:
      return ERROR_DISK_FULL;
    case EFBIG:
      return ERROR_FILE_TOO_LARGE;
    case EINVAL:
      return ERROR_INVALID_PARAMETER;
    case ENAMETOOLONG:
      return ERROR_FILENAME_EXCED_RANGE;
    case ENOTEMPTY:
      return ERROR_DIR_NOT_EMPTY;
    case EROFS:
      return ERROR_WRITE_PROTECT;
    case EIO:
      return ERROR_IO_DEVICE;
    case EMFILE:
    case ENFILE:
      return ERROR_TOO_MANY_OPEN_FILES;
    case EXDEV:
      return ERROR_NOT_SAME_DEVICE;
    case ELOOP:
      return ERROR_CANT_RESOLVE_FILENAME;
    case ESPIPE:
      return ERROR_SEEK;
    case EPIPE:
      return ERROR_BROKEN_PIPE;
    case ETIMEDOUT:
      return ERROR_TIMEOUT;
    case EINTR:
      return ERROR_OPERATION_ABORTED;
    case EFAULT:
      return ERROR_NOACCESS;
    case ENOSYS:
      return ERROR_CALL_NOT_IMPLEMENTED;
    // ENOTSUP shares this value on Linux, so it cannot have a label of its own.
    case EOPNOTSUPP:  // ENOTSUP on Linux
      return ERROR_NOT_SUPPORTED;
    case ENXIO:
    case ENODEV:
      return ERROR_NOT_READY;
    default:
      // For example ECONNREFUSED, 111 on Linux, becomes 0x2000006F. A negative value is no errno
      // and would wrap below the base when added as unsigned, so it gives ERROR_GEN_FAILURE.
      return err > 0 ? kErrnoErrorBase + static_cast<uint32_t>(err) : ERROR_GEN_FAILURE;
  }
}

// Take errno as the argument directly after the failing call, since a library call in between may
// overwrite it. Passing 0 stores ERROR_SUCCESS.
uint32_t SetLastErrorFromErrno(int err, TErrnoContext context) {
  const uint32_t code = WinErrorFromErrno(err, context);
  lastError = code;
  return code;
}

// Tries the table first, then the errno range, then a generic text, so the result is never empty.
// The thread's last error is neither read nor changed.
std::string SysErrorMessage(uint32_t code) {
  // Bisects for the first entry whose code is not below the wanted one, within the half-open range
  // from lo to hi. Code 7 ends at the entry for 8, fails the equality test that follows and reads
  // "Unknown error 7.".
  size_t lo = 0, hi = std::size(kMessages);
  while (lo < hi) {
    const size_t mid = (lo + hi) / 2;
    if (kMessages[mid].code < code)
      lo = mid + 1;
    else
      hi = mid;
  }
  // When the code is above the whole table, lo equals its size, so the bound has to be tested
  // before the entry is read.
  if (lo < std::size(kMessages) && kMessages[lo].code == code) return kMessages[lo].text;
  // The base itself would mean errno 0 and is left out. The upper bound limits the errno to
  // 0xFFFF, so the cast to int cannot overflow.
  if (code > kErrnoErrorBase && code < kErrnoErrorBase + 0x10000) {
    // strerrordesc_np gives the English description whatever the process locale is.
    if (const char* d = strerrordesc_np(static_cast<int>(code - kErrnoErrorBase))) {
      // The C library's description has no full stop; adding one matches the table's texts.
      // 0x2000006F thus reads "Connection refused.". A number unknown to the library gives null
      // and falls through to the generic text.
      std::string text = d;
      text += '.';
      return text;
    }
  }
  return "Unknown error " + std::to_string(code) + ".";
}

}  // namespace os
