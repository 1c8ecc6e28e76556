// The calling thread's last operating-system error, in Windows numbering, and its text.
//
// Every os service that fails stores a Windows error code here (SetLastError) before it
// answers its failure value; callers read it with GetLastError. POSIX failures are turned
// into Windows codes by SetLastErrorFromErrno. An errno without a Windows counterpart is
// kept as kErrnoErrorBase + errno (a code in the application range), so that nothing is
// lost and SysErrorMessage can still describe it.
#pragma once

#include <cstdint>
#include <string>

namespace os {

// Windows error codes used by the platform layer.
inline constexpr uint32_t ERROR_SUCCESS = 0;
inline constexpr uint32_t ERROR_INVALID_FUNCTION = 1;
inline constexpr uint32_t ERROR_FILE_NOT_FOUND = 2;
inline constexpr uint32_t ERROR_PATH_NOT_FOUND = 3;
inline constexpr uint32_t ERROR_TOO_MANY_OPEN_FILES = 4;
inline constexpr uint32_t ERROR_ACCESS_DENIED = 5;
inline constexpr uint32_t ERROR_INVALID_HANDLE = 6;
inline constexpr uint32_t ERROR_NOT_ENOUGH_MEMORY = 8;
inline constexpr uint32_t ERROR_INVALID_DATA = 13;
inline constexpr uint32_t ERROR_OUTOFMEMORY = 14;
inline constexpr uint32_t ERROR_NOT_SAME_DEVICE = 17;
inline constexpr uint32_t ERROR_NO_MORE_FILES = 18;
inline constexpr uint32_t ERROR_WRITE_PROTECT = 19;
inline constexpr uint32_t ERROR_NOT_READY = 21;
inline constexpr uint32_t ERROR_SEEK = 25;
inline constexpr uint32_t ERROR_WRITE_FAULT = 29;
inline constexpr uint32_t ERROR_READ_FAULT = 30;
inline constexpr uint32_t ERROR_GEN_FAILURE = 31;
inline constexpr uint32_t ERROR_SHARING_VIOLATION = 32;
inline constexpr uint32_t ERROR_LOCK_VIOLATION = 33;
inline constexpr uint32_t ERROR_HANDLE_EOF = 38;
inline constexpr uint32_t ERROR_HANDLE_DISK_FULL = 39;
inline constexpr uint32_t ERROR_NOT_SUPPORTED = 50;
inline constexpr uint32_t ERROR_FILE_EXISTS = 80;
inline constexpr uint32_t ERROR_INVALID_PARAMETER = 87;
inline constexpr uint32_t ERROR_BROKEN_PIPE = 109;
inline constexpr uint32_t ERROR_DISK_FULL = 112;
inline constexpr uint32_t ERROR_CALL_NOT_IMPLEMENTED = 120;
inline constexpr uint32_t ERROR_INSUFFICIENT_BUFFER = 122;
inline constexpr uint32_t ERROR_INVALID_NAME = 123;
inline constexpr uint32_t ERROR_NEGATIVE_SEEK = 131;
inline constexpr uint32_t ERROR_DIR_NOT_EMPTY = 145;
inline constexpr uint32_t ERROR_NOT_LOCKED = 158;
inline constexpr uint32_t ERROR_BAD_PATHNAME = 161;
inline constexpr uint32_t ERROR_BUSY = 170;
inline constexpr uint32_t ERROR_ALREADY_EXISTS = 183;
inline constexpr uint32_t ERROR_FILENAME_EXCED_RANGE = 206;
inline constexpr uint32_t ERROR_FILE_TOO_LARGE = 223;
inline constexpr uint32_t ERROR_MORE_DATA = 234;
inline constexpr uint32_t WAIT_TIMEOUT = 258;
inline constexpr uint32_t ERROR_NO_MORE_ITEMS = 259;
inline constexpr uint32_t ERROR_DIRECTORY = 267;
inline constexpr uint32_t ERROR_NOT_OWNER = 288;
inline constexpr uint32_t ERROR_OPERATION_ABORTED = 995;
inline constexpr uint32_t ERROR_NOACCESS = 998;
inline constexpr uint32_t ERROR_INVALID_FLAGS = 1004;
inline constexpr uint32_t ERROR_NO_UNICODE_TRANSLATION = 1113;
inline constexpr uint32_t ERROR_IO_DEVICE = 1117;
inline constexpr uint32_t ERROR_NOT_ALL_ASSIGNED = 1300;
inline constexpr uint32_t ERROR_PRIVILEGE_NOT_HELD = 1314;
inline constexpr uint32_t ERROR_NO_SYSTEM_RESOURCES = 1450;
inline constexpr uint32_t ERROR_TIMEOUT = 1460;
inline constexpr uint32_t ERROR_RESOURCE_DATA_NOT_FOUND = 1812;
inline constexpr uint32_t ERROR_RESOURCE_TYPE_NOT_FOUND = 1813;
inline constexpr uint32_t ERROR_RESOURCE_NAME_NOT_FOUND = 1814;
inline constexpr uint32_t ERROR_CANT_RESOLVE_FILENAME = 1921;

// Codes from kErrnoErrorBase up hold an errno that has no Windows counterpart.
// (Bit 29 marks application-defined codes, which Windows never uses for its own.)
inline constexpr uint32_t kErrnoErrorBase = 0x20000000;

// The calling thread's last error; 0 until a service stores one.
uint32_t GetLastError();
void SetLastError(uint32_t code);

// What the failing call was doing, where one errno stands for several Windows codes.
enum class TErrnoContext : uint8_t {
  General,        // ENOENT: file not found; EEXIST: file exists; EAGAIN/EBUSY: sharing
  PathNotFound,   // ENOENT: a folder of the path is missing (ERROR_PATH_NOT_FOUND)
  AlreadyExists,  // EEXIST: ERROR_ALREADY_EXISTS (creating a folder or a named object)
  RangeLock,      // EAGAIN/EACCES/EBUSY/EDEADLK from a byte-range lock: ERROR_LOCK_VIOLATION
};

// The Windows code for an errno value (0 gives 0).
uint32_t WinErrorFromErrno(int err, TErrnoContext context = TErrnoContext::General);
// Stores WinErrorFromErrno(err, context) as the thread's last error and returns it.
uint32_t SetLastErrorFromErrno(int err, TErrnoContext context = TErrnoContext::General);

// The system's English message for a code, as its message service gives it (full stop
// included, no line break). Codes from kErrnoErrorBase up read as the errno's description;
// other unknown codes read "Unknown error <code>.".
std::string SysErrorMessage(uint32_t code);

}  // namespace os
