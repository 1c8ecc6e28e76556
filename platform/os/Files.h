// Files and folders with the semantics of the Windows calls the engine was written
// against, over POSIX.
//
// Every call answers failure the Windows way (false, INVALID_HANDLE_VALUE,
// INVALID_FILE_ATTRIBUTES) and stores the Windows error code as the thread's last error
// (OsError.h): a missing file is ERROR_FILE_NOT_FOUND, a missing folder on the way
// ERROR_PATH_NOT_FOUND, a conflicting open ERROR_SHARING_VIOLATION, an existing target
// ERROR_FILE_EXISTS or ERROR_ALREADY_EXISTS as the Windows call answers.
//
// Names are ANSI text with "\" or "/" as separators (Paths.h), and they match files and
// folders without regard to case: a name that does not exist as written is resolved,
// component by component, to the entry that exists under another case (an exact match
// wins; among several case variants the first in byte order). Creating a file whose name
// exists under another case opens or replaces that file, as on Windows.
//
// Share modes are kept with open-file-description locks on reserved bytes far beyond any
// data, so an open that conflicts with another open of the same file fails with
// ERROR_SHARING_VIOLATION whether the other open is in this process or in another one,
// and the locks vanish with a process that is killed. The rules are Windows': an open that
// reads (writes, deletes) conflicts with any open that does not share reading (writing,
// deleting), and an open that does not share reading (...) conflicts with any open that
// reads (...). DeleteFile and MoveFile count as deleting.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/os/Handles.h"

namespace os {

// Desired access.
inline constexpr uint32_t GENERIC_READ = 0x80000000;
inline constexpr uint32_t GENERIC_WRITE = 0x40000000;
inline constexpr uint32_t DELETE = 0x00010000;

// Share mode.
inline constexpr uint32_t FILE_SHARE_READ = 0x1;
inline constexpr uint32_t FILE_SHARE_WRITE = 0x2;
inline constexpr uint32_t FILE_SHARE_DELETE = 0x4;

// Creation disposition.
inline constexpr uint32_t CREATE_NEW = 1;         // fails with ERROR_FILE_EXISTS when it exists
inline constexpr uint32_t CREATE_ALWAYS = 2;      // truncates an existing file (last error 183)
inline constexpr uint32_t OPEN_EXISTING = 3;      // fails when it does not exist
inline constexpr uint32_t OPEN_ALWAYS = 4;        // creates when missing (last error 183 if not)
inline constexpr uint32_t TRUNCATE_EXISTING = 5;  // needs GENERIC_WRITE

// Attributes and flags.
inline constexpr uint32_t FILE_ATTRIBUTE_READONLY = 0x1;
inline constexpr uint32_t FILE_ATTRIBUTE_HIDDEN = 0x2;
inline constexpr uint32_t FILE_ATTRIBUTE_DIRECTORY = 0x10;
inline constexpr uint32_t FILE_ATTRIBUTE_ARCHIVE = 0x20;
inline constexpr uint32_t FILE_ATTRIBUTE_NORMAL = 0x80;
inline constexpr uint32_t FILE_ATTRIBUTE_TEMPORARY = 0x100;
inline constexpr uint32_t INVALID_FILE_ATTRIBUTES = 0xFFFFFFFF;
inline constexpr uint32_t FILE_FLAG_WRITE_THROUGH = 0x80000000;
inline constexpr uint32_t FILE_FLAG_NO_BUFFERING = 0x20000000;  // accepted, no effect
inline constexpr uint32_t FILE_FLAG_RANDOM_ACCESS = 0x10000000;
inline constexpr uint32_t FILE_FLAG_SEQUENTIAL_SCAN = 0x08000000;
inline constexpr uint32_t FILE_FLAG_DELETE_ON_CLOSE = 0x04000000;

// File pointer origins.
inline constexpr uint32_t FILE_BEGIN = 0;
inline constexpr uint32_t FILE_CURRENT = 1;
inline constexpr uint32_t FILE_END = 2;

// MoveFileEx flags.
inline constexpr uint32_t MOVEFILE_REPLACE_EXISTING = 0x1;
inline constexpr uint32_t MOVEFILE_COPY_ALLOWED = 0x2;
inline constexpr uint32_t MOVEFILE_WRITE_THROUGH = 0x8;

// ---- Open files ----------------------------------------------------------------------

// Opens or creates a file. flagsAndAttributes:
// - FILE_FLAG_WRITE_THROUGH: every WriteFile and SetEndOfFile returns only once the data
//   is on the disk (fdatasync), and a file the call creates has its folder entry synced.
// - FILE_FLAG_DELETE_ON_CLOSE: the name is removed as soon as the file is open, so the
//   file disappears with its last handle, also when the process is killed.
// - FILE_ATTRIBUTE_READONLY on a new file: created without write permission.
// A folder cannot be opened (ERROR_ACCESS_DENIED); a file without write permission
// cannot be opened for writing (ERROR_ACCESS_DENIED), whoever the process runs as.
// CREATE_ALWAYS and TRUNCATE_EXISTING cut the file only after the share check passed.
HANDLE CreateFile(std::string_view fileName, uint32_t desiredAccess, uint32_t shareMode,
                  uint32_t creationDisposition, uint32_t flagsAndAttributes);

// Reads up to count bytes at the file pointer (which moves on) / at offset (the pointer
// stays). Fewer bytes than asked only at the end of the file; *bytesRead may be null.
bool ReadFile(HANDLE file, void* buffer, uint32_t count, uint32_t* bytesRead);
bool ReadFileAt(HANDLE file, void* buffer, uint32_t count, uint64_t offset, uint32_t* bytesRead);
// Writes all count bytes, or fails (a full disk is ERROR_DISK_FULL).
bool WriteFile(HANDLE file, const void* buffer, uint32_t count, uint32_t* bytesWritten);
bool WriteFileAt(HANDLE file, const void* buffer, uint32_t count, uint64_t offset,
                 uint32_t* bytesWritten);

// Moves the file pointer; a resulting position below 0 fails with ERROR_NEGATIVE_SEEK.
bool SetFilePointerEx(HANDLE file, int64_t distance, int64_t* newPosition, uint32_t moveMethod);
bool GetFileSizeEx(HANDLE file, int64_t& size);
// Sets the size to the file pointer.
bool SetEndOfFile(HANDLE file);
// Sets the size directly (the file pointer stays).
bool SetFileSize(HANDLE file, uint64_t size);
// Writes the file's data to the disk (fdatasync); needs write access.
bool FlushFileBuffers(HANDLE file);

// Sparse files. Every file may hold holes here, so marking a file sparse only reports
// success. ZeroFileRange makes [offset, offset + length) read as zeros without changing
// the size, giving the space back where the file system can punch holes and writing
// zeros where it cannot.
bool SetFileSparse(HANDLE file);
bool ZeroFileRange(HANDLE file, uint64_t offset, uint64_t length);

// The name the file was opened under (UTF-8 as the file system has it).
std::string HandleOsPath(HANDLE file);

// ---- Names ---------------------------------------------------------------------------

// The path with every component that exists under another case replaced by the name on
// disk; components after the first missing one stay as given. Separators are normalised.
std::string ResolveFileNameCase(std::string_view path);

// FILE_ATTRIBUTE_DIRECTORY for a folder, FILE_ATTRIBUTE_READONLY for an entry without
// write permission, FILE_ATTRIBUTE_NORMAL for a plain file; INVALID_FILE_ATTRIBUTES on
// failure.
uint32_t GetFileAttributes(std::string_view path);
// Only FILE_ATTRIBUTE_READONLY has an effect: it removes or restores write permission.
bool SetFileAttributes(std::string_view path, uint32_t attributes);
// A file (not a folder) / a folder exists under the name.
bool FileExists(std::string_view path);
bool DirectoryExists(std::string_view path);

// Deletes a file: ERROR_FILE_NOT_FOUND when missing, ERROR_ACCESS_DENIED for a read-only
// file or a folder, ERROR_SHARING_VIOLATION when an open does not share deleting.
bool DeleteFile(std::string_view path);
// Renames a file or folder. Without MOVEFILE_REPLACE_EXISTING an existing target is never
// overwritten (ERROR_ALREADY_EXISTS), also when another process creates it at the same
// moment. Across file systems only with MOVEFILE_COPY_ALLOWED (files only).
// MOVEFILE_WRITE_THROUGH syncs both folders before returning.
bool MoveFile(std::string_view from, std::string_view to);
bool MoveFileEx(std::string_view from, std::string_view to, uint32_t flags);
// Copies a file's content; with failIfExists an existing target fails with
// ERROR_FILE_EXISTS, otherwise it is replaced.
bool CopyFile(std::string_view from, std::string_view to, bool failIfExists);
// ERROR_ALREADY_EXISTS when the folder (or a file of that name) exists,
// ERROR_PATH_NOT_FOUND when its parent is missing.
bool CreateDirectory(std::string_view path);
// ERROR_DIR_NOT_EMPTY for a folder with entries.
bool RemoveDirectory(std::string_view path);
// Makes the folder's entries durable: after creating, deleting or renaming a file whose
// existence must survive a crash.
bool SyncDirectory(std::string_view path);

// ---- Searching -----------------------------------------------------------------------

struct WIN32_FIND_DATA {
  uint32_t dwFileAttributes = 0;
  uint64_t nFileSize = 0;
  uint64_t ftLastWriteTime = 0;  // 100-ns intervals since 1601-01-01 (UTC)
  std::string cFileName;         // the name only, ANSI
};

// Lists the entries of a folder whose names match the last component of pattern ("*" and
// "?", without regard to case; Paths.h MatchesMask), sorted by CompareFileNames. "." and
// ".." are never listed. No match: INVALID_HANDLE_VALUE with ERROR_FILE_NOT_FOUND; a
// missing folder: ERROR_PATH_NOT_FOUND. After the last entry FindNextFile fails with
// ERROR_NO_MORE_FILES. The handle is closed with FindClose (or CloseHandle).
HANDLE FindFirstFile(std::string_view pattern, WIN32_FIND_DATA& data);
bool FindNextFile(HANDLE search, WIN32_FIND_DATA& data);
bool FindClose(HANDLE search);

// ---- Volumes and folders -------------------------------------------------------------

// Space on the volume holding path; each output may be null.
bool GetDiskFreeSpaceEx(std::string_view path, uint64_t* freeBytesAvailableToCaller,
                        uint64_t* totalNumberOfBytes, uint64_t* totalNumberOfFreeBytes);
// The largest file size the file system holding path allows; 0 when it cannot be told.
uint64_t GetMaxFileSize(std::string_view path);
// The folder for temporary files (TMPDIR, else /tmp), with a trailing separator.
std::string GetTempPath();

// ---- Observing the changes on the disk (tests) ---------------------------------------

// The file's identity on its file system.
struct TFileIdentity {
  uint64_t device = 0;
  uint64_t inode = 0;
  bool operator==(const TFileIdentity&) const = default;
};

// Hears every change the calls above make to files on the disk (not the making and
// removing of folders), a change once it was made, a sync before it is made, and all
// before the call returns: what a test needs for a model of what a power loss keeps.
// Paths are the file system's (UTF-8, "/" separators, absolute when the caller's name
// was). The calls may come from any thread.
class IFileObserver {
 public:
  virtual ~IFileObserver() = default;
  // A new file under the path (also one removed at once for FILE_FLAG_DELETE_ON_CLOSE,
  // which is then reported deleted).
  virtual void Created(const std::string& osPath, TFileIdentity file) = 0;
  // count bytes at offset; data is null for bytes made zero (ZeroFileRange).
  virtual void Written(TFileIdentity file, uint64_t offset, const void* data, uint32_t count) = 0;
  virtual void Truncated(TFileIdentity file, uint64_t size) = 0;
  virtual void Deleted(const std::string& osPath) = 0;
  // The entry moved, replacing an entry under the new name when there was one.
  virtual void Renamed(const std::string& fromOsPath, const std::string& toOsPath) = 0;
  // A sync of the file's data and size (fdatasync) / of a folder's entries (fsync). The
  // answer says whether the disk is still to be synced: an observer that keeps the
  // durable state itself answers false, and the sync is left out.
  virtual bool DataSynced(TFileIdentity file) = 0;
  virtual bool FolderSynced(const std::string& osFolder) = 0;
};

// Installs the observer (null: none, the default). Without one every call pays a single
// atomic load. The observer must outlive every call that may have seen it.
void SetFileObserver(IFileObserver* observer);
IFileObserver* FileObserver();

}  // namespace os
