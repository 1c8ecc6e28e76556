/*
 * Carries out Windows-style file calls with Linux system calls. A path is first resolved against
 * the disk without regard to case; CreateFile then opens it, records its share mode as byte locks
 * on the descriptor and registers a TFile, which the handle calls look up again. Deleting and
 * renaming test the same locks before they act. Failures are reported as Windows codes through the
 * last error, so steps that may overwrite it run before the final code is stored. An optional
 * process-wide observer is told of changes and can hold back syncs.
 */
#include "platform/os/Files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>
#include <vector>

#include "platform/os/OsError.h"
#include "platform/os/Paths.h"

namespace os {

namespace {

// The pointer is not owned here. An observer must outlive the calls that have already loaded it,
// since they go on using it after it is replaced.
std::atomic<IFileObserver*> gObserver{nullptr};

// Acquire pairs with the release in SetFileObserver, so a thread that sees the pointer also sees
// the observer fully built.
IFileObserver* Observer() {
  return gObserver.load(std::memory_order_acquire);
}

// ---- Paths on the file system ----------------------------------------------------------

std::string OsParent(const std::string& osPath) {
  // "/a/b/" gives "/a", "/x" gives "/", and "x" gives ".". For an empty path end - 1 wraps around,
  // rfind finds nothing and the answer is "." as well.
  size_t end = osPath.size();
  while (end > 1 && osPath[end - 1] == '/') --end;  // a trailing separator names the folder
  const size_t i = osPath.rfind('/', end - 1);
  if (i == std::string::npos) return ".";
  if (i == 0) return "/";
  return osPath.substr(0, i);
}

// An empty folder adds no separator, which keeps a relative path relative.
std::string OsJoin(const std::string& folder, std::string_view name) {
  std::string r = folder;
  if (!r.empty() && r.back() != '/') r += '/';
  r += name;
  return r;
}

// lstat looks at the entry itself, so a link whose target is missing still counts as existing.
bool EntryExists(const std::string& osPath) {
  struct stat st;
  return ::lstat(osPath.c_str(), &st) == 0;
}

// stat follows links, so a link to a folder counts as a folder.
bool IsFolder(const std::string& osPath) {
  struct stat st;
  return ::stat(osPath.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The entry of folder whose name equals name without regard to case; "" when none.
std::string FindCaseVariant(const std::string& folder, std::string_view name) {
  DIR* dir = ::opendir(folder.empty() ? "." : folder.c_str());
  if (!dir) return {};
  std::string best;
  while (const dirent* e = ::readdir(dir)) {
    const std::string_view entry = e->d_name;
    if (entry == "." || entry == "..") continue;
    if (CompareOsFileNames(entry, name) != 0) continue;
    // Several entries may differ only in case and readdir has no fixed order; taking the bytewise
    // smallest gives the same answer each time.
    if (best.empty() || entry < best) best = entry;
  }
  ::closedir(dir);
  return best;
}

// Finds the entry on disk that a path means when its case differs. An exact match wins at once;
// otherwise the path is walked part by part. With "/data/Log.txt" on disk, "/Data/LOG.txt" becomes
// "/data" after the first part and "/data/Log.txt" after the second.
std::string ResolveOsPath(const std::string& osPath) {
  if (osPath.empty() || EntryExists(osPath)) return osPath;
  const bool absolute = osPath[0] == '/';
  const bool trailing = osPath.size() > 1 && osPath.back() == '/';
  std::vector<std::string_view> parts;
  std::string_view rest = osPath;
  while (!rest.empty()) {
    const size_t i = rest.find('/');
    const std::string_view part = rest.substr(0, i);
    rest = i == std::string_view::npos ? std::string_view() : rest.substr(i + 1);
    // Empty parts are dropped, so repeated separators collapse to one.
    if (!part.empty()) parts.push_back(part);
  }
  std::string current = absolute ? "/" : "";
  size_t k = 0;
  for (; k < parts.size(); ++k) {
    const std::string candidate = OsJoin(current, parts[k]);
    if (parts[k] == "." || parts[k] == ".." || EntryExists(candidate)) {
      current = candidate;
      continue;
    }
    const std::string variant = FindCaseVariant(current, parts[k]);
    // Nothing below a missing part can exist, so the search ends here and the remaining parts are
    // added as given. A file about to be created thus keeps its spelling under the corrected
    // folder.
    if (variant.empty()) break;
    current = OsJoin(current, variant);
  }
  for (; k < parts.size(); ++k) current = OsJoin(current, parts[k]);
  // The trailing separator has to survive, because CreateFile refuses a name by it.
  if (trailing) current += '/';
  return current;
}

std::string OsPathOf(std::string_view path) {
  return ResolveOsPath(ToOsPath(path));
}

// Stores the Windows code for a failed call on osPath: a missing entry is a missing file
// when its folder exists, else a missing path.
void SetPathError(int err, const std::string& osPath) {
  if (err == ENOENT && !IsFolder(OsParent(osPath))) {
    SetLastErrorFromErrno(err, TErrnoContext::PathNotFound);
    return;
  }
  SetLastErrorFromErrno(err);
}

// Returns false so that a caller can store the code and leave in one statement; errno is passed by
// value, before another call can change it.
bool Failed(int err) {
  SetLastErrorFromErrno(err);
  return false;
}

// Read-only means that nobody has a write bit: 0444 is read-only, 0644 is not. The mode bits of a
// link do not protect anything, so a link does not count.
bool IsReadOnlyMode(mode_t mode) {
  return !S_ISLNK(mode) && (mode & 0222) == 0;
}

// ---- Share modes ---------------------------------------------------------------------
//
// Bytes from kShareBase: 0..2 "an open uses reading / writing / deleting", 3..5 "an open
// does not share reading / writing / deleting". Every open holds a shared lock on the
// bytes that describe it. A new open is refused when a byte it must not meet is locked by
// another open. The check and the taking of the locks happen under an exclusive flock on
// the file (the gate), so two opens never pass the check together.

constexpr off_t kShareBase = 0x7FFFFFFF00000000LL;

// Added to an index of 0 reading, 1 writing or 2 deleting to give the byte: not sharing writing is
// kDeny + 1, byte 4.
enum : int { kUse = 0, kDeny = 3 };

struct TShareRole {
  bool use[3] = {false, false, false};   // read, write, delete
  bool deny[3] = {false, false, false};  // read, write, delete not shared
};

// 1 locked by another open, 0 not, -1 cannot be told (locks not supported).
int LockedByOther(int fd, int index) {
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = kShareBase + index;
  fl.l_len = 1;
  if (::fcntl(fd, F_OFD_GETLK, &fl) != 0) return -1;
  return fl.l_type != F_UNLCK ? 1 : 0;
}

// Read locks can lie on one byte together, so many opens can record the same use. They belong to
// the open file description and vanish when its last descriptor is closed, which is why no code
// here releases them.
bool TakeShared(int fd, int index) {
  struct flock fl {};
  fl.l_type = F_RDLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = kShareBase + index;
  fl.l_len = 1;
  return ::fcntl(fd, F_OFD_SETLK, &fl) == 0;
}

// Holds the exclusive flock for the length of a scope. On Linux's local file systems flock and
// byte-range locks do not affect one another, so the gate leaves the share bytes alone. A lock
// that fails for a reason other than a signal leaves held_ false, and the destructor then unlocks
// nothing.
class TGate {
 public:
  explicit TGate(int fd) : fd_(fd) {
    while (::flock(fd_, LOCK_EX) != 0) {
      if (errno != EINTR) {
        held_ = false;
        return;
      }
    }
    held_ = true;
  }
  ~TGate() {
    if (held_) ::flock(fd_, LOCK_UN);
  }
  TGate(const TGate&) = delete;
  TGate& operator=(const TGate&) = delete;

 private:
  int fd_;
  bool held_;
};

// Tests both directions: what this open does against what others refuse, and what it refuses
// against what others do. A writer looks at byte 4, an open that does not share reading at byte 0.
// Only an answer of 1 is a conflict; -1 lets the open go on where locks are not supported.
bool Conflicts(int fd, const TShareRole& role) {
  for (int x = 0; x < 3; ++x) {
    if (role.use[x] && LockedByOther(fd, kDeny + x) == 1) return true;
    if (role.deny[x] && LockedByOther(fd, kUse + x) == 1) return true;
  }
  return false;
}

// Checks the role against the other opens of the file and, when it fits, records it with
// locks held by fd (which must be open for reading to hold them). False with
// ERROR_SHARING_VIOLATION on a conflict.
bool EnterShare(int fd, const TShareRole& role, bool canHoldLocks) {
  TGate gate(fd);
  if (Conflicts(fd, role)) {
    SetLastError(ERROR_SHARING_VIOLATION);
    return false;
  }
  // A descriptor open only for writing cannot take read locks, so its role is checked but not
  // recorded.
  if (!canHoldLocks) return true;
  // Locks taken before a failure are not released here; the caller must close fd, which drops
  // them.
  for (int x = 0; x < 3; ++x) {
    // A file system without these locks cannot keep share modes; the open goes on.
    if (role.use[x] && !TakeShared(fd, kUse + x) && errno == EAGAIN) {
      SetLastError(ERROR_SHARING_VIOLATION);
      return false;
    }
    if (role.deny[x] && !TakeShared(fd, kDeny + x) && errno == EAGAIN) {
      SetLastError(ERROR_SHARING_VIOLATION);
      return false;
    }
  }
  return true;
}

// Runs action (an unlink or a rename of osPath) when no open of the file refuses to
// share deleting; the check and the action happen under the file's gate.
template <class F>
bool WithDeleteAccess(const std::string& osPath, F&& action) {
  // O_NONBLOCK keeps the open from waiting if the name leads to a pipe.
  const int fd = ::open(osPath.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  struct stat st;
  if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    if (fd >= 0) ::close(fd);
    return action();  // nothing to check (a folder, a link, no permission to read)
  }
  bool ok;
  {
    TGate gate(fd);
    // This descriptor has recorded no role of its own, so a lock on byte 5 belongs to an open that
    // does not share deleting.
    if (LockedByOther(fd, kDeny + 2) == 1) {
      SetLastError(ERROR_SHARING_VIOLATION);
      ok = false;
    } else {
      ok = action();
    }
  }
  const int saved = errno;
  ::close(fd);
  errno = saved;
  return ok;
}

// ---- Kernel objects -------------------------------------------------------------------

class TFile final : public TKernelObject {
 public:
  // Closing the descriptor also drops the share locks it holds. A call that still has the
  // shared_ptr keeps the file open until it is done.
  ~TFile() override {
    if (fd >= 0) ::close(fd);
  }
  int fd = -1;
  TFileIdentity id;
  // What the caller asked for, not what the descriptor allows: writers are usually opened for
  // reading too, and ReadAt must still refuse them.
  bool canRead = false;
  bool canWrite = false;
  bool writeThrough = false;
  std::string osPath;
  std::mutex pointerLock;  // synchronous calls on one handle run one at a time
  // The handle's position, guarded by pointerLock. Reads and writes through the handle pass
  // explicit offsets to the system, so the descriptor's own position plays no part in them.
  int64_t pointer = 0;
};

// A finished list of matches, filled by FindFirstFile; next is the index of the entry that
// FindNextFile hands out next, guarded by lock.
class TSearch final : public TKernelObject {
 public:
  std::mutex lock;
  std::vector<WIN32_FIND_DATA> entries;
  size_t next = 0;
};

std::shared_ptr<TFile> FileOf(HANDLE handle) {
  return LookupHandleAs<TFile>(handle);
}

// An observer that answers false holds the sync back, and the call still counts as a success. The
// last error is set only on failure; callers store the success code themselves.
bool SyncData(TFile& f) {
  if (IFileObserver* o = Observer(); o && !o->DataSynced(f.id)) return true;
  if (::fdatasync(f.fd) == 0) return true;
  return Failed(errno);
}

// fsync of a folder; some file systems cannot sync one, their entries are as durable as
// they get.
bool SyncFolder(const std::string& osPath) {
  std::string folder = osPath.empty() ? std::string(".") : osPath;
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    SetPathError(errno, folder);
    return false;
  }
  int rc = 0;
  int err = 0;
  // When the observer answers false, rc stays 0 and the folder counts as synced.
  if (IFileObserver* o = Observer(); !o || o->FolderSynced(folder)) {
    rc = ::fsync(fd);
    // Taken before close, which may change errno; it is looked at only when rc is not 0.
    err = errno;
  }
  ::close(fd);
  if (rc != 0 && err != EINVAL && err != EROFS) return Failed(err);
  SetLastError(ERROR_SUCCESS);
  return true;
}

// Reads until count is reached or the file ends. The end is not an error: asking for 100 bytes at
// offset 950 of a 1000-byte file succeeds with 50. pread leaves the descriptor's position alone,
// so reads at different offsets can run side by side.
bool ReadAt(TFile& f, void* buffer, uint32_t count, uint64_t offset, uint32_t* bytesRead) {
  if (bytesRead) *bytesRead = 0;
  if (!f.canRead) {
    SetLastError(ERROR_ACCESS_DENIED);
    return false;
  }
  // A larger offset would turn negative when cast to off_t.
  if (offset > static_cast<uint64_t>(std::numeric_limits<off_t>::max())) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  uint32_t done = 0;
  while (done < count) {
    const ssize_t n = ::pread(f.fd, static_cast<char*>(buffer) + done, count - done,
                              static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      // The bytes read before the failure are reported, and ReadFile moves its pointer by them.
      if (bytesRead) *bytesRead = done;
      return Failed(errno);
    }
    if (n == 0) break;
    done += static_cast<uint32_t>(n);
  }
  if (bytesRead) *bytesRead = done;
  SetLastError(ERROR_SUCCESS);
  return true;
}

bool WriteAt(TFile& f, const void* buffer, uint32_t count, uint64_t offset,
             uint32_t* bytesWritten) {
  if (bytesWritten) *bytesWritten = 0;
  if (!f.canWrite) {
    SetLastError(ERROR_ACCESS_DENIED);
    return false;
  }
  // Subtracting count from the limit avoids the wraparound that offset + count could suffer.
  if (offset > static_cast<uint64_t>(std::numeric_limits<off_t>::max()) - count) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  uint32_t done = 0;
  while (done < count) {
    const ssize_t n = ::pwrite(f.fd, static_cast<const char*>(buffer) + done, count - done,
                               static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      if (bytesWritten) *bytesWritten = done;
      return Failed(errno);
    }
    // The observer hears each piece once it is in the file and before any sync, so the reports
    // come in the order of the effects. A short write gives several reports.
    if (IFileObserver* o = Observer())
      o->Written(f.id, offset + done, static_cast<const char*>(buffer) + done,
                 static_cast<uint32_t>(n));
    done += static_cast<uint32_t>(n);
  }
  if (bytesWritten) *bytesWritten = done;
  // If this sync fails the call fails too, although bytesWritten already holds the full count. An
  // empty write does not sync.
  if (f.writeThrough && count > 0 && !SyncData(f)) return false;
  SetLastError(ERROR_SUCCESS);
  return true;
}

// Turns the modification time into 100-nanosecond steps since 1601. A time of 1 second and 500
// nanoseconds after 1970 gives 11644473601 * 10000000 + 5 = 116444736010000005.
uint64_t FileTimeOf(const struct stat& st) {
  constexpr uint64_t kSecondsFrom1601To1970 = 11644473600ULL;
  const int64_t seconds = static_cast<int64_t>(st.st_mtim.tv_sec) + kSecondsFrom1601To1970;
  // Times before 1601 cannot be expressed in the unsigned result and become 0.
  if (seconds < 0) return 0;
  return static_cast<uint64_t>(seconds) * 10000000ULL +
         static_cast<uint64_t>(st.st_mtim.tv_nsec) / 100;
}

uint32_t AttributesOf(const struct stat& st) {
  uint32_t a = 0;
  if (S_ISDIR(st.st_mode)) a |= FILE_ATTRIBUTE_DIRECTORY;
  if (IsReadOnlyMode(st.st_mode)) a |= FILE_ATTRIBUTE_READONLY;
  // FILE_ATTRIBUTE_NORMAL stands only alone, when no other attribute is set.
  return a ? a : FILE_ATTRIBUTE_NORMAL;
}

// Copies the rest of from into to (from their file positions).
bool CopyContent(int from, TFile& target) {
  const int to = target.fd;
  IFileObserver* const observer = Observer();
  // An observer hears the copy as the writes of the plain copy.
  if (!observer) {
    for (;;) {
      // With null offsets the kernel uses and advances both file positions, so the plain copy
      // below can take over in the middle. One call moves at most 1 GiB, hence the loop.
      const ssize_t n = ::copy_file_range(from, nullptr, to, nullptr, 1 << 30, 0);
      if (n > 0) continue;
      if (n == 0) return true;
      if (errno == EINTR) continue;
      // These codes mean that the kernel or file system cannot copy this way between the two
      // files; other codes are real failures.
      if (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP) break;
      return Failed(errno);
    }
  }
  // Plain copy from where copy_file_range stopped.
  std::vector<char> buffer(1 << 16);
  // Counts the offset in the target for the observer's reports; without an observer its value is
  // not used.
  off_t at = observer ? ::lseek(to, 0, SEEK_CUR) : 0;
  for (;;) {
    const ssize_t n = ::read(from, buffer.data(), buffer.size());
    if (n == 0) return true;
    if (n < 0) {
      if (errno == EINTR) continue;
      return Failed(errno);
    }
    ssize_t done = 0;
    // write may take fewer bytes than asked, so the rest of the block is offered again.
    while (done < n) {
      const ssize_t w = ::write(to, buffer.data() + done, static_cast<size_t>(n - done));
      if (w < 0) {
        if (errno == EINTR) continue;
        return Failed(errno);
      }
      if (observer)
        observer->Written(target.id, static_cast<uint64_t>(at), buffer.data() + done,
                          static_cast<uint32_t>(w));
      done += w;
      at += w;
    }
  }
}

}  // namespace

// ---- Open files ----------------------------------------------------------------------

HANDLE CreateFile(std::string_view fileName, uint32_t desiredAccess, uint32_t shareMode,
                  uint32_t creationDisposition, uint32_t flagsAndAttributes) {
  const bool wantRead = desiredAccess & GENERIC_READ;
  const bool wantWrite = desiredAccess & GENERIC_WRITE;
  const bool deleteOnClose = flagsAndAttributes & FILE_FLAG_DELETE_ON_CLOSE;
  // The dispositions form one range from CREATE_NEW to TRUNCATE_EXISTING. Emptying a file needs
  // write access, and unknown share bits are refused.
  if (creationDisposition < CREATE_NEW || creationDisposition > TRUNCATE_EXISTING ||
      (creationDisposition == TRUNCATE_EXISTING && !wantWrite) ||
      (shareMode & ~(FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE)) != 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  if (fileName.empty()) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  const std::string osPath = OsPathOf(fileName);
  if (osPath.back() == '/') {
    SetLastError(ERROR_INVALID_NAME);
    return INVALID_HANDLE_VALUE;
  }

  // Writers also open for reading, which the share locks need; reading through the handle
  // is still refused when the caller did not ask for it.
  // Without waiting: a name may lead to a pipe, whose open would wait for its other end
  // (refused below, with every other entry that is neither a file nor a folder).
  int baseFlags = O_CLOEXEC | O_NOCTTY | O_NONBLOCK | (wantWrite ? O_RDWR : O_RDONLY);
  bool canHoldLocks = true;
  // Applies only to a file that this call creates, less the process's umask. Even with 0444 the
  // creating descriptor can write, since the mode is checked at later opens.
  const mode_t mode = (flagsAndAttributes & FILE_ATTRIBUTE_READONLY) ? 0444 : 0666;
  const bool mayCreate = creationDisposition == CREATE_NEW ||
                         creationDisposition == CREATE_ALWAYS || creationDisposition == OPEN_ALWAYS;
  int fd = -1;
  bool created = false;
  // Opening and creating are separate steps, so that created is known for certain; the cleanup,
  // the truncation and the observer depend on it. CREATE_NEW goes straight to the exclusive
  // creation.
  for (int attempt = 0; fd < 0; ++attempt) {
    if (creationDisposition != CREATE_NEW) {
      fd = ::open(osPath.c_str(), baseFlags);
      if (fd < 0 && errno == EACCES && wantWrite && baseFlags & O_RDWR) {
        // A file the process may write but not read: no share locks can be held on it.
        baseFlags = (baseFlags & ~O_RDWR) | O_WRONLY;
        canHoldLocks = false;
        fd = ::open(osPath.c_str(), baseFlags);
      }
      if (fd >= 0) break;
      if (errno == EINTR) continue;
      // Only a missing entry, with a disposition that may create it, goes on to the creation
      // below.
      if (errno != ENOENT || !mayCreate) {
        SetPathError(errno, osPath);
        return INVALID_HANDLE_VALUE;
      }
    }
    fd = ::open(osPath.c_str(), baseFlags | O_CREAT | O_EXCL, mode);
    if (fd >= 0) {
      created = true;
      break;
    }
    if (errno == EINTR) continue;
    // Another process created the file between the two steps, so opening is tried again. The limit
    // ends the loop for a link without a target, which cannot be opened but also blocks exclusive
    // creation.
    if (errno == EEXIST && creationDisposition != CREATE_NEW && attempt < 8) continue;
    SetPathError(errno, osPath);
    return INVALID_HANDLE_VALUE;
  }

  // Undoes the open for the checks that follow. The name is removed only if this call created it,
  // and the code is stored last because close and unlink come first. Callers compute the code as
  // an argument, before close can change errno.
  auto fail = [&](uint32_t code) {
    ::close(fd);
    if (created) ::unlink(osPath.c_str());
    SetLastError(code);
    return INVALID_HANDLE_VALUE;
  };
  struct stat st;
  // Asks the descriptor, not the path, so the checks hold for the file actually opened even if the
  // name has changed hands.
  if (::fstat(fd, &st) != 0) return fail(WinErrorFromErrno(errno));
  if (S_ISDIR(st.st_mode)) return fail(ERROR_ACCESS_DENIED);
  // A pipe, a device or a socket: only files are opened by name.
  if (!S_ISREG(st.st_mode)) return fail(ERROR_ACCESS_DENIED);
  // Checked here because a privileged process can open a file without write bits for writing. A
  // file just created as read-only stays writable through this first handle.
  if (!created && wantWrite && IsReadOnlyMode(st.st_mode)) return fail(ERROR_ACCESS_DENIED);
  // O_NONBLOCK was wanted only for the open itself.
  if (const int flags = ::fcntl(fd, F_GETFL); flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);

  TShareRole role;
  role.use[0] = wantRead;
  role.use[1] = wantWrite;
  role.use[2] = (desiredAccess & DELETE) || deleteOnClose;
  // What the caller does not share counts as denied: with FILE_SHARE_READ alone, deny[1] and
  // deny[2] are set.
  role.deny[0] = !(shareMode & FILE_SHARE_READ);
  role.deny[1] = !(shareMode & FILE_SHARE_WRITE);
  role.deny[2] = !(shareMode & FILE_SHARE_DELETE);
  // Must come before the truncation below. For the same reason the open does not use O_TRUNC,
  // which would empty the file before a sharing conflict could be noticed.
  if (!EnterShare(fd, role, canHoldLocks)) return fail(ERROR_SHARING_VIOLATION);

  const TFileIdentity id{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
  IFileObserver* const observer = Observer();
  if (created && observer) observer->Created(osPath, id);
  const bool truncate = !created && (creationDisposition == CREATE_ALWAYS ||
                                     creationDisposition == TRUNCATE_EXISTING);
  if (truncate && st.st_size != 0) {
    if (::ftruncate(fd, 0) != 0) return fail(WinErrorFromErrno(errno));
    if (observer) observer->Truncated(id, 0);
  }
  // The name goes at once, while the content lives until the last descriptor is closed. Other
  // processes therefore cannot open the file by this name while the handle is in use.
  if (deleteOnClose) {
    if (::unlink(osPath.c_str()) != 0) return fail(WinErrorFromErrno(errno));
    if (observer) observer->Deleted(osPath);
  }
  if (flagsAndAttributes & FILE_FLAG_RANDOM_ACCESS)
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_RANDOM);
  else if (flagsAndAttributes & FILE_FLAG_SEQUENTIAL_SCAN)
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);

  const bool writeThrough = (flagsAndAttributes & FILE_FLAG_WRITE_THROUGH) && wantWrite;

  // From here on the TFile owns fd and closes it, so fail must not be used any more: it would
  // close the descriptor a second time.
  auto file = std::make_shared<TFile>();
  file->fd = fd;
  file->id = id;
  // A write-through file's new name and emptied content are on the disk on return.
  if (created && writeThrough && !deleteOnClose) SyncFolder(OsParent(osPath));
  if (truncate && writeThrough) SyncData(*file);

  file->canRead = wantRead;
  file->canWrite = wantWrite;
  file->writeThrough = writeThrough;
  file->osPath = osPath;
  const HANDLE handle = RegisterHandle(std::move(file));
  const bool existed =
      !created && (creationDisposition == CREATE_ALWAYS || creationDisposition == OPEN_ALWAYS);
  // An existing file is still a success and the handle is valid, so callers must judge by the
  // handle and not by this code. It is stored last, over whatever the syncs left.
  SetLastError(existed ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
  return handle;
}

bool ReadFile(HANDLE file, void* buffer, uint32_t count, uint32_t* bytesRead) {
  const std::shared_ptr<TFile> f = FileOf(file);
  if (!f) return false;
  // Held over the read and the advance, so two threads reading through one handle get successive
  // ranges and not the same one.
  std::lock_guard lock(f->pointerLock);
  uint32_t n = 0;
  const bool ok = ReadAt(*f, buffer, count, static_cast<uint64_t>(f->pointer), &n);
  // Moves by what was really read, even when the read failed part of the way.
  f->pointer += n;
  if (bytesRead) *bytesRead = n;
  return ok;
}

bool ReadFileAt(HANDLE file, void* buffer, uint32_t count, uint64_t offset, uint32_t* bytesRead) {
  const std::shared_ptr<TFile> f = FileOf(file);
  if (!f) return false;
  // Neither uses nor moves the handle's pointer, so pointerLock is not needed.
  return ReadAt(*f, buffer, count, offset, bytesRead);
}

bool WriteFile(HANDLE file, const void* buffer, uint32_t count, uint32_t* bytesWritten) {
  const std::shared_ptr<TFile> f = FileOf(file);
  if (!f) return false;
  // As in ReadFile, the lock covers both the write and the advance of the pointer.
  std::lock_guard lock(f->pointerLock);
  uint32_t n = 0;
  const bool ok = WriteAt(*f, buffer, count, static_cast<uint64_t>(f->pointer), &n);
  f->pointer += n;
  if (bytesWritten) *bytesWritten = n;
  return ok;
}

bool WriteFileAt(HANDLE file, const void* buffer, uint32_t count, uint64_t offset,
                 uint32_t* bytesWritten) {
  const std::shared_ptr<TFile> f = FileOf(file);
  if (!f) return false;
  return WriteAt(*f, buffer, count, offset, bytesWritten);
}

// Works out the new position before storing it, so a refused move leaves the pointer where it was.
// In a 100-byte file FILE_END with -10 gives 90; FILE_CURRENT at 5 with -10 gives
// ERROR_NEGATIVE_SEEK. A position past the end is allowed and does not change the file's size.
bool SetFilePointerEx(HANDLE file, int64_t distance, int64_t* newPosition, uint32_t moveMethod) {
  const std::shared_ptr<TFile> f = FileOf(file);
  if (!f) return false;
  std::lock_guard lock(f->pointerLock);
  int64_t origin;
  switch (moveMethod) {
    case FILE_BEGIN:
      origin = 0;
      break;
    case FILE_CURRENT:
      origin = f->pointer;
      break;
    case FILE_END: {
      struct stat st;
      if (::fstat(f->fd, &st) != 0) return Failed(errno);
      origin = st.st_size;
      break;
    }
    default:
      SetLastError(ERROR_INVALID_PARAMETER);
      return false;
  }
  int64_t target;
  if (__builtin_add_overflow(origin, distance, &target)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  if (target < 0) {
    SetLastError(ERROR_NEGATIVE_SEEK);
    return false;
  }
  f->pointer = target;
  if (newPosition) *newPosition = target;
  SetLastError(ERROR_SUCCESS);
  return true;
}

bool GetFileSizeEx(HANDLE file, int64_t& size) {
  const std::shared_ptr<TFile> f = FileOf(file);
  if (!f) return false;
  struct stat st;
  // On failure size keeps the value the caller had in it.
  if (::fstat(f->fd, &st) != 0) return Failed(errno);
  size = st.st_size;
  SetLastError(ERROR_SUCCESS);
  return true;
}

namespace {
// Sets the size in either direction; a file that grows is filled with zeros. The observer hears of
// it before the sync, as with writes.
bool Truncate(TFile& f, uint64_t size) {
  if (!f.canWrite) {
    SetLastError(ERROR_ACCESS_DENIED);
    return false;
  }
  if (size > static_cast<uint64_t>(std::numeric_limits<off_t>::max())) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  while (::ftruncate(f.fd, static_cast<off_t>(size)) != 0)
    if (errno != EINTR) return Failed(errno);
  if (IFileObserver* o = Observer()) o->Truncated(f.id, size);
  if (f.writeThrough && !SyncData(f)) return false;
  SetLastError(ERROR_SUCCESS);
  return true;
}
}  // namespace

bool SetEndOfFile(HANDLE file) {
  const std::shared_ptr<TFile> f = FileOf(file);
  if (!f) return false;
  // The pointer gives the new size, so it must not move before the file is cut.
  std::lock_guard lock(f->pointerLock);
  return Truncate(*f, static_cast<uint64_t>(f->pointer));
}

bool SetFileSize(HANDLE file, uint64_t size) {
  const std::shared_ptr<TFile> f = FileOf(file);
  if (!f) return false;
  // Leaves the handle's pointer alone, even when it now lies past the end.
  return Truncate(*f, size);
}

bool FlushFileBuffers(HANDLE file) {
  const std::shared_ptr<TFile> f = FileOf(file);
  if (!f) return false;
  if (!f->canWrite) {
    SetLastError(ERROR_ACCESS_DENIED);
    return false;
  }
  if (!SyncData(*f)) return false;
  SetLastError(ERROR_SUCCESS);
  return true;
}

bool SetFileSparse(HANDLE file) {
  const std::shared_ptr<TFile> f = FileOf(file);
  if (!f) return false;
  // Only the handle is checked: Linux files can have holes without being marked first.
  SetLastError(ERROR_SUCCESS);
  return true;
}

// Zeroes a range inside the file without changing its size, by punching a hole where the file
// system can and by writing zeros elsewhere.
bool ZeroFileRange(HANDLE file, uint64_t offset, uint64_t length) {
  const std::shared_ptr<TFile> f = FileOf(file);
  if (!f) return false;
  if (!f->canWrite) {
    SetLastError(ERROR_ACCESS_DENIED);
    return false;
  }
  struct stat st;
  if (::fstat(f->fd, &st) != 0) return Failed(errno);
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  // Clips the range to the file: with size 1000, offset 900 and length 500 the end is 1000 and 100
  // bytes are zeroed. A length beyond the size is caught first, and a sum that wraps around comes
  // out below offset, so the next test finds nothing to do.
  const uint64_t end = length > size ? size : std::min(size, offset + length);
  if (offset >= end) {
    SetLastError(ERROR_SUCCESS);
    return true;
  }
  // Linux requires the keep-size flag together with hole punching.
  if (::fallocate(f->fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(offset),
                  static_cast<off_t>(end - offset)) != 0) {
    if (errno != EOPNOTSUPP && errno != ENOSYS && errno != EINVAL) return Failed(errno);
    // No holes on this file system: write the zeros.
    static const std::vector<char> zeros(1 << 16, 0);
    for (uint64_t at = offset; at < end;) {
      const size_t n = static_cast<size_t>(std::min<uint64_t>(zeros.size(), end - at));
      const ssize_t w = ::pwrite(f->fd, zeros.data(), n, static_cast<off_t>(at));
      if (w < 0) {
        if (errno == EINTR) continue;
        return Failed(errno);
      }
      at += static_cast<uint64_t>(w);
    }
  }
  if (IFileObserver* o = Observer()) {
    // A null buffer marks zeros. Written takes a 32-bit count, so a long range is reported in
    // pieces of at most 1 GiB: 3 GiB make three reports.
    for (uint64_t at = offset; at < end;) {
      const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(end - at, 1u << 30));
      o->Written(f->id, at, nullptr, n);
      at += n;
    }
  }
  if (f->writeThrough && !SyncData(*f)) return false;
  SetLastError(ERROR_SUCCESS);
  return true;
}

std::string HandleOsPath(HANDLE file) {
  const std::shared_ptr<TFile> f = FileOf(file);
  // The path as resolved when the file was opened; a later rename does not change it. A handle
  // that is not an open file gives an empty string.
  return f ? f->osPath : std::string();
}

// ---- Names ---------------------------------------------------------------------------

std::string ResolveFileNameCase(std::string_view path) {
  // Parts found on disk take the disk's spelling, and from the first missing part on the given one
  // stays.
  return FromOsPath(OsPathOf(path));
}

uint32_t GetFileAttributes(std::string_view path) {
  const std::string osPath = OsPathOf(path);
  struct stat st;
  // stat follows links, so the answer describes a link's target.
  if (osPath.empty() || ::stat(osPath.c_str(), &st) != 0) {
    SetPathError(osPath.empty() ? ENOENT : errno, osPath);
    return INVALID_FILE_ATTRIBUTES;
  }
  return AttributesOf(st);
}

bool SetFileAttributes(std::string_view path, uint32_t attributes) {
  const std::string osPath = OsPathOf(path);
  struct stat st;
  if (osPath.empty() || ::stat(osPath.c_str(), &st) != 0) {
    SetPathError(osPath.empty() ? ENOENT : errno, osPath);
    return false;
  }
  mode_t mode = st.st_mode & 07777;
  // Only the read-only attribute has an effect; others are accepted and ignored. Setting it takes
  // the write bits from everyone, 0664 to 0444. Clearing it turns 0444 into 0664 and 0400 into
  // 0600; users outside the group do not get writing back. A file that is already writable keeps
  // its mode.
  if (attributes & FILE_ATTRIBUTE_READONLY) {
    mode &= ~static_cast<mode_t>(0222);
  } else if (IsReadOnlyMode(st.st_mode)) {
    // Give writing back to those who may read, at least to the owner.
    mode |= S_IWUSR | ((mode & S_IRGRP) ? S_IWGRP : 0);
  }
  if (::chmod(osPath.c_str(), mode) != 0) return Failed(errno);
  SetLastError(ERROR_SUCCESS);
  return true;
}

bool FileExists(std::string_view path) {
  const std::string osPath = OsPathOf(path);
  struct stat st;
  // Whatever is not a folder counts, pipes and devices included; a link without a target does not.
  return !osPath.empty() && ::stat(osPath.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

bool DirectoryExists(std::string_view path) {
  const std::string osPath = OsPathOf(path);
  return !osPath.empty() && IsFolder(osPath);
}

bool DeleteFile(std::string_view path) {
  const std::string osPath = OsPathOf(path);
  struct stat st;
  // lstat, because unlink removes a link itself and not its target.
  if (osPath.empty() || ::lstat(osPath.c_str(), &st) != 0) {
    SetPathError(osPath.empty() ? ENOENT : errno, osPath);
    return false;
  }
  // unlink asks only for rights on the folder and would remove a read-only file, so the refusal
  // has to be made here.
  if (S_ISDIR(st.st_mode) || IsReadOnlyMode(st.st_mode)) {
    SetLastError(ERROR_ACCESS_DENIED);
    return false;
  }
  // The action stores the last error itself, since WithDeleteAccess sets it only for a sharing
  // conflict.
  return WithDeleteAccess(osPath, [&] {
    if (::unlink(osPath.c_str()) != 0) {
      SetPathError(errno, osPath);
      return false;
    }
    if (IFileObserver* o = Observer()) o->Deleted(osPath);
    SetLastError(ERROR_SUCCESS);
    return true;
  });
}

bool MoveFile(std::string_view from, std::string_view to) {
  return MoveFileEx(from, to, 0);
}

bool MoveFileEx(std::string_view from, std::string_view to, uint32_t flags) {
  const std::string source = OsPathOf(from);
  std::string target = OsPathOf(to);
  // Both names resolve to the same entry when only the case changes: moving readme.txt to
  // README.txt gives readme.txt twice, and the rename would do nothing.
  if (target == source) {
    // A change of case of the same entry: the folder as on disk, the new name as given.
    const std::string literal = ToOsPath(to);
    // Without a separator find_last_of answers npos, and adding 1 gives 0, so the whole text is
    // the name.
    const std::string name = literal.substr(literal.find_last_of('/') + 1);
    target = literal.find('/') == std::string::npos
                 ? name
                 : OsJoin(ResolveOsPath(OsParent(literal)), name);
  }
  struct stat st;
  if (source.empty() || ::lstat(source.c_str(), &st) != 0) {
    SetPathError(source.empty() ? ENOENT : errno, source);
    return false;
  }
  if (target.empty()) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return false;
  }
  const bool replace = flags & MOVEFILE_REPLACE_EXISTING;

  // Runs as the action under the gates. It stores the last error on every way out, which the
  // fallback to copying reads afterwards.
  auto renameNow = [&]() -> bool {
    int rc;
    if (replace) {
      struct stat tst;
      // A folder is not replaced by a move, except that a path may be renamed to itself.
      if (::lstat(target.c_str(), &tst) == 0 && S_ISDIR(tst.st_mode) && target != source) {
        SetLastError(ERROR_ACCESS_DENIED);
        return false;
      }
      rc = ::rename(source.c_str(), target.c_str());
    } else {
      // The kernel checks for the target and renames in one step, so a target that appears at the
      // last moment is not overwritten.
      rc = ::renameat2(AT_FDCWD, source.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE);
      if (rc != 0 && (errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP)) {
        // The file system cannot refuse to replace: a hard link can, for files.
        if (S_ISREG(st.st_mode)) {
          // link fails if the target exists, which gives the same refusal. The old name goes only
          // after the new one is in place.
          rc = ::link(source.c_str(), target.c_str());
          if (rc == 0) ::unlink(source.c_str());
        } else if (EntryExists(target)) {
          // Sets the code that the kernel would have given, so the mapping below treats both ways
          // alike.
          errno = EEXIST;
          rc = -1;
        } else {
          rc = ::rename(source.c_str(), target.c_str());
        }
      }
    }
    if (rc != 0) {
      if (errno == EEXIST || errno == ENOTEMPTY)
        SetLastError(ERROR_ALREADY_EXISTS);
      else if (errno == ENOENT)
        SetLastError(ERROR_PATH_NOT_FOUND);  // the source exists: the target's folder is missing
      else
        SetLastErrorFromErrno(errno);
      return false;
    }
    if (IFileObserver* o = Observer()) o->Renamed(source, target);
    SetLastError(ERROR_SUCCESS);
    return true;
  };

  bool ok;
  struct stat tst;
  // Two names of one file, with the same device and inode, are not another target. Taking the gate
  // on such a file through two descriptors would make the second wait for the first forever.
  const bool otherTarget =
      ::lstat(target.c_str(), &tst) == 0 && !(tst.st_dev == st.st_dev && tst.st_ino == st.st_ino);
  if (replace && otherTarget) {
    // Replacing deletes the old target, which its opens must allow too.
    ok = WithDeleteAccess(target, [&] { return WithDeleteAccess(source, renameNow); });
  } else {
    ok = WithDeleteAccess(source, renameNow);
  }
  // Across file systems a file is copied and the source deleted only once the copy has succeeded.
  // If the deletion fails, both files remain and the move reports failure.
  if (!ok && GetLastError() == ERROR_NOT_SAME_DEVICE && (flags & MOVEFILE_COPY_ALLOWED) &&
      S_ISREG(st.st_mode)) {
    ok = CopyFile(FromOsPath(source), FromOsPath(target), !replace) &&
         DeleteFile(FromOsPath(source));
  }
  if (ok && (flags & MOVEFILE_WRITE_THROUGH)) {
    // A rename within one folder changes that folder alone: one sync keeps both names.
    const std::string sourceFolder = OsParent(source);
    const std::string targetFolder = OsParent(target);
    SyncDirectory(FromOsPath(sourceFolder));
    if (targetFolder != sourceFolder) SyncDirectory(FromOsPath(targetFolder));
    // The syncs leave their own last error, but the move itself has succeeded.
    SetLastError(ERROR_SUCCESS);
  }
  return ok;
}

bool CopyFile(std::string_view from, std::string_view to, bool failIfExists) {
  // Writing is not shared, so opens that honour the share locks cannot change the source during
  // the copy.
  const HANDLE source =
      CreateFile(from, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, OPEN_EXISTING, 0);
  if (source == INVALID_HANDLE_VALUE) return false;
  // Shares nothing. Where share locks work, copying a file onto itself ends here with a sharing
  // violation, before CREATE_ALWAYS could empty it.
  const HANDLE target = CreateFile(to, GENERIC_WRITE, 0, failIfExists ? CREATE_NEW : CREATE_ALWAYS,
                                   FILE_ATTRIBUTE_NORMAL);
  if (target == INVALID_HANDLE_VALUE) {
    // Saved because closing the source may change the last error.
    const uint32_t error = GetLastError();
    CloseHandle(source);
    SetLastError(error);
    return false;
  }
  const std::shared_ptr<TFile> s = FileOf(source);
  const std::shared_ptr<TFile> t = FileOf(target);
  bool ok = CopyContent(s->fd, *t);
  // Read before the cleanup and the closing of the handles, which may overwrite it.
  uint32_t error = ok ? ERROR_SUCCESS : GetLastError();
  if (ok) {
    struct stat st;
    // The mode comes last and only with complete content, so a read-only source gives a read-only
    // copy.
    if (::fstat(s->fd, &st) == 0) ::fchmod(t->fd, st.st_mode & 07777);
  } else {
    ::unlink(t->osPath.c_str());  // no half copy is left behind
  }
  CloseHandle(target);
  CloseHandle(source);
  SetLastError(error);
  return ok;
}

bool CreateDirectory(std::string_view path) {
  const std::string osPath = OsPathOf(path);
  if (osPath.empty()) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return false;
  }
  // Creates one level only; a missing parent is reported as a missing path.
  if (::mkdir(osPath.c_str(), 0777) != 0) {
    if (errno == EEXIST)
      SetLastErrorFromErrno(errno, TErrnoContext::AlreadyExists);
    else if (errno == ENOENT)
      SetLastErrorFromErrno(errno, TErrnoContext::PathNotFound);
    else
      SetLastErrorFromErrno(errno);
    return false;
  }
  SetLastError(ERROR_SUCCESS);
  return true;
}

bool RemoveDirectory(std::string_view path) {
  const std::string osPath = OsPathOf(path);
  struct stat st;
  // lstat, so a link to a folder is not taken for a folder and gives ERROR_DIRECTORY below.
  if (osPath.empty() || ::lstat(osPath.c_str(), &st) != 0) {
    SetPathError(osPath.empty() ? ENOENT : errno, osPath);
    return false;
  }
  if (!S_ISDIR(st.st_mode)) {
    SetLastError(ERROR_DIRECTORY);
    return false;
  }
  if (::rmdir(osPath.c_str()) != 0) {
    // POSIX lets rmdir report a folder that still has entries as EEXIST as well as ENOTEMPTY.
    SetLastError(errno == EEXIST ? ERROR_DIR_NOT_EMPTY : WinErrorFromErrno(errno));
    return false;
  }
  SetLastError(ERROR_SUCCESS);
  return true;
}

bool SyncDirectory(std::string_view path) {
  return SyncFolder(OsPathOf(path));
}

// ---- Searching -----------------------------------------------------------------------

HANDLE FindFirstFile(std::string_view pattern, WIN32_FIND_DATA& data) {
  const std::string folder = ExtractFilePath(pattern);
  const std::string mask = ExtractFileName(pattern);
  const std::string osFolder = folder.empty() ? std::string(".") : OsPathOf(folder);
  DIR* dir = ::opendir(osFolder.c_str());
  if (!dir) {
    SetLastErrorFromErrno(errno == ENOENT ? ENOENT : errno, TErrnoContext::PathNotFound);
    return INVALID_HANDLE_VALUE;
  }
  // The name as on disk is kept beside the converted one because the sort needs it.
  struct TEntry {
    std::string osName;
    WIN32_FIND_DATA data;
  };
  std::vector<TEntry> found;
  const std::string osMask = ToOsPath(mask);
  const int dfd = ::dirfd(dir);
  while (const dirent* e = ::readdir(dir)) {
    const std::string_view name = e->d_name;
    // A pattern that ends in a separator has an empty mask and finds nothing.
    if (name == "." || name == ".." || mask.empty() || !MatchesOsMask(name, osMask)) continue;
    struct stat st;
    // The first call follows links, so a link shows its target's size and attributes; a link
    // without a target is described by itself.
    if (::fstatat(dfd, e->d_name, &st, 0) != 0 &&
        ::fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0)
      continue;  // gone meanwhile
    TEntry entry;
    entry.osName = name;
    entry.data.dwFileAttributes = AttributesOf(st);
    entry.data.nFileSize = S_ISDIR(st.st_mode) ? 0 : static_cast<uint64_t>(st.st_size);
    entry.data.ftLastWriteTime = FileTimeOf(st);
    entry.data.cFileName = FromOsPath(name);
    found.push_back(std::move(entry));
  }
  ::closedir(dir);
  if (found.empty()) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  // Names equal without regard to case are ordered by their bytes, so the order does not depend on
  // how readdir lists them.
  std::sort(found.begin(), found.end(), [](const TEntry& a, const TEntry& b) {
    const int c = CompareOsFileNames(a.osName, b.osName);
    return c != 0 ? c < 0 : a.osName < b.osName;
  });
  auto search = std::make_shared<TSearch>();
  search->entries.reserve(found.size());
  for (TEntry& e : found) search->entries.push_back(std::move(e.data));
  data = search->entries[0];
  // Entry 0 has already been handed out through data.
  search->next = 1;
  const HANDLE handle = RegisterHandle(std::move(search));
  SetLastError(ERROR_SUCCESS);
  return handle;
}

bool FindNextFile(HANDLE search, WIN32_FIND_DATA& data) {
  const std::shared_ptr<TSearch> s = LookupHandleAs<TSearch>(search);
  if (!s) return false;
  std::lock_guard lock(s->lock);
  if (s->next >= s->entries.size()) {
    SetLastError(ERROR_NO_MORE_FILES);
    return false;
  }
  data = s->entries[s->next++];
  SetLastError(ERROR_SUCCESS);
  return true;
}

bool FindClose(HANDLE search) {
  // The type is tested first, so a file handle passed by mistake is not closed.
  if (!LookupHandleAs<TSearch>(search)) return false;
  return CloseHandle(search);
}

// ---- Volumes and folders -------------------------------------------------------------

bool GetDiskFreeSpaceEx(std::string_view path, uint64_t* freeBytesAvailableToCaller,
                        uint64_t* totalNumberOfBytes, uint64_t* totalNumberOfFreeBytes) {
  const std::string osPath = path.empty() ? std::string(".") : OsPathOf(path);
  struct statvfs vfs;
  if (::statvfs(osPath.c_str(), &vfs) != 0) {
    SetPathError(errno, osPath);
    return false;
  }
  // Block counts are in units of f_frsize; f_bsize serves where that is reported as 0.
  const uint64_t unit = vfs.f_frsize ? vfs.f_frsize : vfs.f_bsize;
  // f_bavail leaves out the blocks reserved for privileged processes, which f_bfree below
  // includes.
  if (freeBytesAvailableToCaller) *freeBytesAvailableToCaller = vfs.f_bavail * unit;
  if (totalNumberOfBytes) *totalNumberOfBytes = vfs.f_blocks * unit;
  if (totalNumberOfFreeBytes) *totalNumberOfFreeBytes = vfs.f_bfree * unit;
  SetLastError(ERROR_SUCCESS);
  return true;
}

uint64_t GetMaxFileSize(std::string_view path) {
  std::string osPath = path.empty() ? std::string(".") : OsPathOf(path);
  // The nearest existing folder decides (the file may not exist yet).
  while (!EntryExists(osPath) && osPath != "/" && osPath != ".") osPath = OsParent(osPath);
  // pathconf answers -1 both for a failure and for no fixed limit, and sets errno only for the
  // failure, so it must be cleared first.
  errno = 0;
  const long bits = ::pathconf(osPath.c_str(), _PC_FILESIZEBITS);
  if (bits <= 1) {
    SetLastErrorFromErrno(errno ? errno : EINVAL);
    return 0;
  }
  // The bit count includes the sign: 33 bits give 2^32 - 1 = 4294967295. From 64 bits on the
  // largest signed value is the answer, which also keeps the shift in range.
  if (bits >= 64) return static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  return (uint64_t{1} << (bits - 1)) - 1;
}

void SetFileObserver(IFileObserver* observer) {
  // Null switches the reports off. Calls already running may still use the previous observer.
  gObserver.store(observer, std::memory_order_release);
}

IFileObserver* FileObserver() {
  return Observer();
}

std::string GetTempPath() {
  const char* tmp = std::getenv("TMPDIR");
  // An empty TMPDIR counts as not set.
  return IncludeTrailingPathDelimiter(FromOsPath(tmp && *tmp ? tmp : "/tmp"));
}

}  // namespace os
