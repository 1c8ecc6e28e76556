/*
 * Maps Windows shell calls onto the desktop: folder lookups read the environment and the home
 * folder, documents go to an opener process, and deletions either remove entries or move them to
 * the trash. File names arrive as ANSI text and pass through OsPath before they touch the file
 * system. ShellExecute chooses between an installed handler, guarded by handlerMutex, and
 * DefaultShellExecute. SHFileOperation parses the name list and gives the entries one by one to
 * MoveToTrash or remove_all, stopping at the first error.
 */
#include "platform/os/Shell.h"

#include <fcntl.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <vector>

#include "platform/os/Files.h"
#include "platform/os/OsError.h"
#include "platform/os/Paths.h"
#include "platform/rtl/DateUtils.h"
#include "platform/rtl/SysUtils.h"

extern char** environ;

namespace os {

namespace fs = std::filesystem;

namespace {

// An unset variable and an empty one look the same to callers, so both lead to the default.
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

// The size test keeps the root: "/opt//" becomes "/opt", but "/" stays "/".
std::string WithoutTrailingSeparators(std::string s) {
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

// $HOME wins over the password database. The strings in pw point into buf, so the folder is copied
// out before buf goes away. An empty answer means that no home is known, and InHome passes it on.
std::string HomeFolder() {
  std::string home = Env("HOME");
  if (!home.empty()) return WithoutTrailingSeparators(home);
  struct passwd pw {};
  struct passwd* found = nullptr;
  std::vector<char> buf(16384);
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_dir)
    return WithoutTrailingSeparators(found->pw_dir);
  return std::string();
}

// The environment's value, else the default.
std::string Configured(const char* name, const char* def) {
  std::string v = Env(name);
  return WithoutTrailingSeparators(v.empty() ? std::string(def) : v);
}

std::string InHome(const char* sub) {
  std::string home = HomeFolder();
  return home.empty() ? std::string() : home + "/" + sub;
}

// Runs of blanks count as one separator and yield no empty words: " a  b" gives "a" and "b".
// Quotes are ordinary characters here.
std::vector<std::string> SplitBlanks(std::string_view s) {
  std::vector<std::string> words;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
    size_t b = i;
    while (i < s.size() && s[i] != ' ' && s[i] != '\t') ++i;
    if (i > b) words.emplace_back(s.substr(b, i - b));
  }
  return words;
}

// Empty stays empty because DefaultShellExecute reads an empty directory as the current one and an
// empty file as missing.
std::string OsPath(std::string_view p) {
  return p.empty() ? std::string() : ToOsPath(ResolveFileNameCase(p));
}

// ---- Handing a document over -----------------------------------------------------------

std::mutex handlerMutex;
// Guarded by handlerMutex; an empty function selects DefaultShellExecute.
TShellExecuteHandler installedHandler;

// Starts the command detached through the shell: the shell checks that the program can be
// found, starts it in the background and ends at once, so the program is never left as a
// child of this process.
intptr_t DefaultShellExecute(const TShellExecuteRequest& r) {
  std::string dir = OsPath(r.directory);
  std::string file = OsPath(r.file);
  std::error_code ec;
  if (!dir.empty() && !fs::is_directory(dir, ec)) return SE_ERR_PNF;
  fs::path probe = file;
  // The script changes to dir before the opener runs, so a relative document must be looked for
  // there too.
  if (!dir.empty() && probe.is_relative()) probe = fs::path(dir) / probe;
  if (file.empty() || !fs::exists(probe, ec)) return SE_ERR_FNF;

  std::vector<std::string> command = SplitBlanks(Env("QX6_SHELL_OPEN"));
  if (command.empty()) command.push_back("xdg-open");
  // The script takes its data as positional parameters, so names with blanks or quotes need no
  // escaping. "sh" is $0 and dir is $1; after the shift, "$@" holds the opener, the parameters and
  // the document. Exit codes 126 and 127 report a folder that cannot be entered and an opener that
  // is not found; a failure of the opener after its start goes unreported.
  std::vector<std::string> args = {"/bin/sh", "-c",
                                   "dir=$1; shift; "
                                   "if [ -n \"$dir\" ]; then cd \"$dir\" || exit 126; fi; "
                                   "command -v \"$1\" >/dev/null 2>&1 || exit 127; "
                                   "\"$@\" </dev/null >/dev/null 2>&1 & exit 0",
                                   "sh", dir};
  for (std::string& c : command) args.push_back(std::move(c));
  for (std::string& p : SplitBlanks(r.parameters)) args.push_back(std::move(p));
  args.push_back(file);
  // argv points into the strings of args, so args must not change from here until the spawn.
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t pid = 0;
  if (::posix_spawn(&pid, "/bin/sh", nullptr, nullptr, argv.data(), environ) != 0)
    return SE_ERR_OOM;
  int status = 0;
  // Only the short-lived shell is waited for, which also reaps it; an interrupting signal just
  // restarts the wait.
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return SE_ERR_OOM;
  }
  if (!WIFEXITED(status)) return SE_ERR_OOM;
  switch (WEXITSTATUS(status)) {
    case 0:
      return kShellExecuteOk;
    case 126:
      return SE_ERR_PNF;
    case 127:
      return SE_ERR_NOASSOC;
    default:
      return SE_ERR_OOM;
  }
}

// ---- Trash -------------------------------------------------------------------------------

std::string PercentEncoded(std::string_view path) {
  static const char hex[] = "0123456789ABCDEF";
  std::string r;
  for (char ch : path) {
    // Unsigned, so that bytes above 127 give indexes from 0 to 15 below: a blank becomes "%20",
    // and the byte 0xC3 becomes "%C3".
    unsigned char c = static_cast<unsigned char>(ch);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '/' ||
        c == '-' || c == '_' || c == '.' || c == '~') {
      r += ch;
    } else {
      r += '%';
      r += hex[c >> 4];
      r += hex[c & 15];
    }
  }
  return r;
}

// write may accept fewer bytes than asked, so the loop goes on from where it stopped. False can
// leave a partial file, which MoveToTrash unlinks.
bool WriteWhole(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

// Moves one entry into the trash; 0 or a Windows error code.
int MoveToTrash(const fs::path& entry) {
  fs::path trash = RecycleBinFolder();
  fs::path filesDir = trash / "files";
  fs::path infoDir = trash / "info";
  std::error_code ec;
  fs::create_directories(filesDir, ec);
  if (ec) return static_cast<int>(WinErrorFromErrno(ec.value(), TErrnoContext::PathNotFound));
  fs::create_directories(infoDir, ec);
  if (ec) return static_cast<int>(WinErrorFromErrno(ec.value(), TErrnoContext::PathNotFound));
  ::chmod(trash.c_str(), 0700);

  uint16_t y, mo, d, h, mi, s, ms;
  rtl::DecodeDateTime(rtl::Now(), y, mo, d, h, mi, s, ms);
  std::string info = "[Trash Info]\nPath=" + PercentEncoded(entry.string()) + "\nDeletionDate=" +
                     rtl::Format("%.4d-%.2d-%.2dT%.2d:%.2d:%.2d", {y, mo, d, h, mi, s}) + "\n";

  // The info file is made first, exclusively: it claims the name in the trash.
  std::string name = entry.filename().string();
  // Tries "a.txt", then "a.txt.2", "a.txt.3" and so on until both the info name and the target are
  // free.
  for (int n = 1;; ++n) {
    std::string candidate = n == 1 ? name : name + "." + std::to_string(n);
    fs::path infoFile = infoDir / (candidate + ".trashinfo");
    int fd = ::open(infoFile.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
      if (errno == EEXIST && n < 100000) continue;
      return static_cast<int>(WinErrorFromErrno(errno));
    }
    fs::path target = filesDir / candidate;
    // symlink_status sees a dangling link as well; the test matters because rename would silently
    // replace an existing file.
    if (fs::symlink_status(target, ec).type() != fs::file_type::not_found) {
      // A leftover without its info file: keep it and take the next name.
      ::close(fd);
      ::unlink(infoFile.c_str());
      continue;
    }
    bool ok = WriteWhole(fd, info);
    ::close(fd);
    int err = 0;
    if (ok && ::rename(entry.c_str(), target.c_str()) != 0) {
      err = errno;
      if (err == EXDEV) {
        // Another file system: copy, then remove the original.
        fs::copy(entry, target, fs::copy_options::recursive | fs::copy_options::copy_symlinks, ec);
        if (!ec) fs::remove_all(entry, ec);
        err = ec ? ec.value() : 0;
        if (ec) fs::remove_all(target, ec);
      }
    } else if (!ok) {
      err = EIO;
    }
    if (err != 0) {
      ::unlink(infoFile.c_str());
      return static_cast<int>(WinErrorFromErrno(err));
    }
    // The entry left its folder: a model of the disk hears it like any other rename.
    if (IFileObserver* o = FileObserver()) o->Renamed(entry.string(), target.string());
    return 0;
  }
}

}  // namespace

// ---- Special folders ---------------------------------------------------------------------

bool SHGetSpecialFolderPath(int csidl, std::string& path) {
  // Stays empty for an unsupported csidl and when no home folder is known; the check at the end
  // turns both into one error.
  path.clear();
  switch (csidl) {
    case CSIDL_PROGRAM_FILES:
      path = Configured("QX6_PROGRAM_FILES", "/opt");
      break;
    case CSIDL_COMMON_APPDATA:
      path = Configured("QX6_COMMON_APPDATA", "/var/opt");
      break;
    case CSIDL_PERSONAL:
    case CSIDL_MYDOCUMENTS:
      path = HomeFolder();
      break;
    case CSIDL_APPDATA: {
      std::string v = Env("XDG_CONFIG_HOME");
      path = v.empty() ? InHome(".config") : WithoutTrailingSeparators(v);
      break;
    }
    case CSIDL_DESKTOP:
    case CSIDL_DESKTOPDIRECTORY:
      path = InHome("Desktop");
      break;
    case CSIDL_MYPICTURES:
      path = InHome("Pictures");
      break;
    case CSIDL_MYVIDEO:
      path = InHome("Videos");
      break;
    case CSIDL_MYMUSIC:
      path = InHome("Music");
      break;
    default:
      break;
  }
  if (path.empty()) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return false;
  }
  return true;
}

// ---- Handing a document over -------------------------------------------------------------

intptr_t ShellExecute(void*, std::string_view operation, std::string_view file,
                      std::string_view parameters, std::string_view directory, int showCmd) {
  TShellExecuteRequest r{std::string(operation), std::string(file), std::string(parameters),
                         std::string(directory), showCmd};
  TShellExecuteHandler handler;
  {
    // The handler is copied under the lock and called outside it, so a handler may itself call
    // SetShellExecuteHandler without deadlock.
    std::lock_guard<std::mutex> guard(handlerMutex);
    handler = installedHandler;
  }
  return handler ? handler(r) : DefaultShellExecute(r);
}

TShellExecuteHandler SetShellExecuteHandler(TShellExecuteHandler handler) {
  std::lock_guard<std::mutex> guard(handlerMutex);
  TShellExecuteHandler previous = std::move(installedHandler);
  installedHandler = std::move(handler);
  return previous;
}

// ---- File operations ----------------------------------------------------------------------

std::string RecycleBinFolder() {
  std::string v = Env("QX6_TRASH");
  if (!v.empty()) return WithoutTrailingSeparators(v);
  v = Env("XDG_DATA_HOME");
  if (!v.empty()) return WithoutTrailingSeparators(v) + "/Trash";
  return InHome(".local/share/Trash");
}

int SHFileOperation(SHFILEOPSTRUCT& op) {
  op.fAnyOperationsAborted = false;
  if (op.wFunc != FO_DELETE) return static_cast<int>(ERROR_INVALID_PARAMETER);
  std::vector<std::string> names;
  size_t start = 0;
  // "a\0b\0\0" gives "a" and "b": the empty name at the end stops the loop. A list without the
  // closing zeros is accepted too, its last name running to the end of the string.
  while (start < op.pFrom.size()) {
    size_t end = op.pFrom.find('\0', start);
    if (end == std::string::npos) end = op.pFrom.size();
    if (end == start) break;
    names.push_back(op.pFrom.substr(start, end - start));
    start = end + 1;
  }
  if (names.empty()) return static_cast<int>(ERROR_INVALID_PARAMETER);
  for (const std::string& n : names) {
    std::error_code ec;
    fs::path entry = fs::absolute(OsPath(n), ec).lexically_normal();
    if (ec) return static_cast<int>(ERROR_INVALID_NAME);
    // A name such as "dir/" normalises to a path with no file name; its parent is "dir", which
    // MoveToTrash needs for the name in the trash.
    if (entry.has_filename() == false) entry = entry.parent_path();
    if (fs::symlink_status(entry, ec).type() == fs::file_type::not_found)
      return static_cast<int>(ERROR_FILE_NOT_FOUND);
    int rc = 0;
    if (op.fFlags & FOF_ALLOWUNDO) {
      rc = MoveToTrash(entry);
    } else {
      fs::remove_all(entry, ec);
      if (ec) rc = static_cast<int>(WinErrorFromErrno(ec.value()));
    }
    if (rc != 0) return rc;
  }
  return 0;
}

}  // namespace os
