/*
 * Reads and edits INI files as plain lists of lines, with nothing cached between calls. The
 * GetPrivateProfile functions load the file with ReadLines, classify its lines and pick the wanted
 * ones; the functions that write or delete load it the same way, change the list and hand it to
 * WriteLines, which replaces the file. One mutex covers each load-change-replace sequence, so
 * threads of this process cannot lose each other's changes. TCustomIniFile turns text into numbers
 * and flags, and TIniFile passes its calls to these functions, throwing when a write or a section
 * erase fails.
 */
#include "platform/os/IniFiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <mutex>

#include "platform/os/Files.h"
#include "platform/os/OsError.h"
#include "platform/os/Paths.h"
#include "platform/rtl/SysUtils.h"

namespace os {

namespace {

// Held from the read to the rename: two writers that both read the old file would otherwise drop
// one of the two changes. It is not recursive, so a function holding it must not call another that
// takes it.
std::mutex profileMutex;
std::atomic<uint32_t> tempCounter{0};

// ---- Lines ------------------------------------------------------------------------------

enum class TLineKind { Blank, Comment, Section, Key, Other };

// One line as Classify splits it. The name is a copy, but value is a view into the line and dies
// when that line's string is changed or destroyed.
struct TLine {
  TLineKind kind = TLineKind::Other;
  std::string name;        // the section or key name, trimmed
  std::string_view value;  // a key's text after "=", untrimmed
};

// The first character above a blank decides the kind, so tabs and control characters count as
// blanks. The order of the tests matters: "; a=b" is a comment and "[a=b]" a section, though both
// hold "=".
TLine Classify(std::string_view line) {
  TLine r;
  size_t b = 0;
  while (b < line.size() && static_cast<unsigned char>(line[b]) <= ' ') ++b;
  if (b == line.size()) {
    r.kind = TLineKind::Blank;
    return r;
  }
  if (line[b] == ';') {
    r.kind = TLineKind::Comment;
    return r;
  }
  if (line[b] == '[') {
    r.kind = TLineKind::Section;
    std::string_view rest = line.substr(b + 1);
    // Without a closing bracket find gives npos and substr takes the rest, so "[Main" still opens
    // the section Main. Text after the bracket is ignored.
    size_t close = rest.find(']');
    r.name = rtl::Trim(rest.substr(0, close));
    return r;
  }
  // The first "=" divides the line: "a=b=c" is the key a with the value "b=c".
  size_t eq = line.find('=');
  if (eq == std::string_view::npos) return r;
  r.kind = TLineKind::Key;
  r.name = rtl::Trim(line.substr(0, eq));
  r.value = line.substr(eq + 1);
  return r;
}

std::string ValueText(std::string_view raw) {
  std::string v = rtl::Trim(raw);
  // The size test keeps a lone quote from matching itself as both ends. One pair goes and the
  // inside is not trimmed again: "' x '" gives " x ".
  if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front())
    v = v.substr(1, v.size() - 2);
  return v;
}

bool HasLineBreak(std::string_view s) {
  return s.find_first_of("\r\n") != std::string_view::npos;
}

// ---- Files ------------------------------------------------------------------------------

// The file's name as the file system has it, matched without regard to case.
std::string OsName(std::string_view fileName) {
  return ToOsPath(ResolveFileNameCase(fileName));
}

// "/etc/a.ini" gives "/etc", "/a.ini" gives "/" and a bare "a.ini" gives ".", so the result can be
// opened as a folder.
std::string FolderOf(const std::string& osName) {
  size_t p = osName.rfind('/');
  if (p == std::string::npos) return ".";
  if (p == 0) return "/";
  return osName.substr(0, p);
}

// Reads the file's lines. A missing file gives no lines and exists = false; any other
// failure answers false with the last error set.
bool ReadLines(const std::string& osName, std::vector<std::string>& lines, bool& exists) {
  lines.clear();
  exists = false;
  int fd = ::open(osName.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return true;
    SetLastErrorFromErrno(errno);
    return false;
  }
  struct stat st {};
  // Linux lets a folder be opened for reading, so it is told apart here and reported as access
  // denied before any read is tried.
  if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    ::close(fd);
    SetLastError(ERROR_ACCESS_DENIED);
    return false;
  }
  std::string text;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      SetLastErrorFromErrno(errno);
      ::close(fd);
      return false;
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  exists = true;
  // CR LF, a lone CR and a lone LF each end one line. A break at the very end adds no empty line:
  // "a\r\n" gives just "a", while "a\n\n" gives "a" and an empty line.
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find_first_of("\r\n", start);
    if (end == std::string::npos) {
      lines.emplace_back(text.substr(start));
      break;
    }
    lines.emplace_back(text.substr(start, end - start));
    start = end + 1;
    if (text[end] == '\r' && start < text.size() && text[start] == '\n') ++start;
  }
  return true;
}

// write may take only part of the data, so the loop goes on from the bytes already done. On false,
// errno still holds the cause for the caller.
bool WriteAll(int fd, const std::string& data) {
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

// Replaces the file with the lines: a new file beside it, synced, renamed over it. A
// symbolic link is followed, so the file it names is the one replaced.
bool WriteLines(const std::string& osName, const std::vector<std::string>& lines) {
  std::string target = osName;
  struct stat st {};
  bool exists = ::stat(osName.c_str(), &st) == 0;
  if (exists) {
    // The permission bits are looked at as well as access, because access grants writing to root
    // even when no write bit is set. Without this check the rename would replace a read-only file,
    // since it needs rights on the folder alone.
    if (S_ISDIR(st.st_mode) || (st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0 ||
        ::access(osName.c_str(), W_OK) != 0) {
      SetLastError(ERROR_ACCESS_DENIED);
      return false;
    }
    char resolved[PATH_MAX];
    if (::realpath(osName.c_str(), resolved)) target = resolved;
  }
  std::string folder = FolderOf(target);
  std::string base =
      target.substr(target.rfind('/') == std::string::npos ? 0 : target.rfind('/') + 1);
  // The temporary file must lie in the target's folder, as rename is atomic only within one file
  // system. Process ID and counter keep the names of concurrent writers apart, and O_EXCL refuses
  // a name that is already taken.
  std::string temp = folder + "/." + base + "." + std::to_string(::getpid()) + "." +
                     std::to_string(tempCounter.fetch_add(1)) + ".tmp";
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) {
    SetLastErrorFromErrno(errno, TErrnoContext::PathNotFound);
    return false;
  }
  std::string data;
  for (const std::string& l : lines) {
    data += l;
    data += "\r\n";
  }
  // The old file's mode is copied, because the rename would otherwise leave the mode of the
  // temporary file. The data is synced before the rename, so the name cannot come to stand for
  // content not yet on the disk.
  bool ok = (!exists || ::fchmod(fd, st.st_mode & 07777) == 0) && WriteAll(fd, data) &&
            ::fdatasync(fd) == 0;
  // Saved at once: close and unlink may overwrite errno before it is reported.
  int err = errno;
  ::close(fd);
  if (ok && ::rename(temp.c_str(), target.c_str()) != 0) {
    ok = false;
    err = errno;
  }
  if (!ok) {
    ::unlink(temp.c_str());
    SetLastErrorFromErrno(err);
    return false;
  }
  // Syncing the folder makes the rename itself last through a crash. A failure here is not
  // reported, since the new content is already in place.
  int dfd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return true;
}

// The index just past the section that starts at the header line `header`.
size_t SectionEnd(const std::vector<std::string>& lines, size_t header) {
  // Starts past the header, so the result is greater than header and a loop that jumps to it moves
  // forward.
  size_t i = header + 1;
  while (i < lines.size() && Classify(lines[i]).kind != TLineKind::Section) ++i;
  return i;
}

// Calls fn(index, line) for every line inside every occurrence of the section; fn
// answers false to stop.
template <class Fn>
void ForEachInSection(const std::vector<std::string>& lines, std::string_view section, Fn fn) {
  // The flag is set anew at each header, which is how a section that appears twice is walked as
  // one. Headers are not passed to fn, and lines before the first header belong to no section.
  bool inside = false;
  for (size_t i = 0; i < lines.size(); ++i) {
    TLine l = Classify(lines[i]);
    if (l.kind == TLineKind::Section) {
      inside = rtl::SameText(l.name, section);
      continue;
    }
    if (inside && !fn(i, l)) return;
  }
}

bool ValidSection(std::string_view section) {
  return !HasLineBreak(section) && section.find(']') == std::string_view::npos;
}

// Each refused form would be read back as something else: "a=b" would become the key a, and ";a" a
// comment.
bool ValidKey(std::string_view key) {
  std::string k = rtl::Trim(key);
  return !k.empty() && !HasLineBreak(k) && k.find('=') == std::string::npos && k[0] != '[' &&
         k[0] != ';';
}

}  // namespace

// ---- Private-profile calls --------------------------------------------------------------

std::string GetPrivateProfileString(std::string_view section, std::string_view key,
                                    std::string_view def, std::string_view fileName) {
  std::lock_guard<std::mutex> guard(profileMutex);
  std::vector<std::string> lines;
  bool exists = false;
  if (ReadLines(OsName(fileName), lines, exists)) {
    std::string k = rtl::Trim(key);
    std::string result;
    bool found = false;
    ForEachInSection(lines, rtl::Trim(section), [&](size_t, const TLine& l) {
      if (l.kind == TLineKind::Key && rtl::SameText(l.name, k)) {
        result = ValueText(l.value);
        found = true;
        return false;
      }
      return true;
    });
    if (found) return result;
    // The last error tells a missing file from a missing key. When ReadLines itself failed, the
    // error it stored is left alone. A key with nothing after "=" counts as found and gives an
    // empty text, not def.
    SetLastError(exists ? ERROR_SUCCESS : ERROR_FILE_NOT_FOUND);
  }
  size_t n = def.size();
  while (n > 0 && def[n - 1] == ' ') --n;
  return std::string(def.substr(0, n));
}

std::vector<std::string> GetPrivateProfileSectionNames(std::string_view fileName) {
  std::lock_guard<std::mutex> guard(profileMutex);
  std::vector<std::string> lines, names;
  bool exists = false;
  if (!ReadLines(OsName(fileName), lines, exists)) return names;
  for (const std::string& line : lines) {
    TLine l = Classify(line);
    if (l.kind != TLineKind::Section) continue;
    bool seen = false;
    // The first spelling met is the one kept: "[Main]" followed by "[MAIN]" lists Main once.
    for (const std::string& n : names) seen = seen || rtl::SameText(n, l.name);
    if (!seen) names.push_back(l.name);
  }
  return names;
}

std::vector<std::string> GetPrivateProfileKeys(std::string_view section,
                                               std::string_view fileName) {
  std::lock_guard<std::mutex> guard(profileMutex);
  std::vector<std::string> lines, keys;
  bool exists = false;
  if (!ReadLines(OsName(fileName), lines, exists)) return keys;
  ForEachInSection(lines, rtl::Trim(section), [&](size_t, const TLine& l) {
    if (l.kind == TLineKind::Key) {
      bool seen = false;
      for (const std::string& k : keys) seen = seen || rtl::SameText(k, l.name);
      if (!seen) keys.push_back(l.name);
    }
    return true;
  });
  return keys;
}

std::vector<std::string> GetPrivateProfileSection(std::string_view section,
                                                  std::string_view fileName) {
  std::vector<std::string> result;
  // No lock is taken here, as both calls take profileMutex themselves. The file is therefore read
  // once for the keys and once more for each key, and a write may come in between.
  for (const std::string& k : GetPrivateProfileKeys(section, fileName))
    result.push_back(k + "=" + GetPrivateProfileString(section, k, "", fileName));
  return result;
}

bool WritePrivateProfileString(std::string_view section, std::string_view key,
                               std::string_view value, std::string_view fileName) {
  std::string s = rtl::Trim(section);
  std::string k = rtl::Trim(key);
  if (!ValidSection(s) || !ValidKey(k) || HasLineBreak(value)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  std::lock_guard<std::mutex> guard(profileMutex);
  std::string osName = OsName(fileName);
  std::vector<std::string> lines;
  bool exists = false;
  if (!ReadLines(osName, lines, exists)) return false;

  bool replaced = false;
  ForEachInSection(lines, s, [&](size_t i, const TLine& l) {
    if (l.kind == TLineKind::Key && rtl::SameText(l.name, k)) {
      // Assigning the line ends the view in l.value, but l.name is a copy and keeps the key's old
      // spelling. The walk stops here, so a repeated key changes in its first line, the one that
      // reading finds.
      lines[i] = l.name + "=" + std::string(value);
      replaced = true;
      return false;
    }
    return true;
  });
  if (!replaced) {
    // lines.size() stands for "section not found". The first header of that name is taken, so new
    // keys go to the first occurrence.
    size_t header = lines.size();
    for (size_t i = 0; i < lines.size(); ++i) {
      TLine l = Classify(lines[i]);
      if (l.kind == TLineKind::Section && rtl::SameText(l.name, s)) {
        header = i;
        break;
      }
    }
    std::string line = k + "=" + std::string(value);
    if (header == lines.size()) {
      lines.push_back("[" + s + "]");
      lines.push_back(line);
    } else {
      // After the section's last line that is not blank.
      size_t at = SectionEnd(lines, header);
      while (at > header + 1 && Classify(lines[at - 1]).kind == TLineKind::Blank) --at;
      // With "[A]", "x=1", "" and "[B]" the section ends at 3, the blank line moves the place back
      // to 2, and the new key lands under "x=1" with the blank line still before "[B]".
      lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(at), line);
    }
  }
  return WriteLines(osName, lines);
}

bool DeletePrivateProfileKey(std::string_view section, std::string_view key,
                             std::string_view fileName) {
  std::lock_guard<std::mutex> guard(profileMutex);
  std::string osName = OsName(fileName);
  std::vector<std::string> lines;
  bool exists = false;
  if (!ReadLines(osName, lines, exists)) return false;
  std::string k = rtl::Trim(key);
  std::vector<size_t> doomed;
  ForEachInSection(lines, rtl::Trim(section), [&](size_t i, const TLine& l) {
    if (l.kind == TLineKind::Key && rtl::SameText(l.name, k)) doomed.push_back(i);
    return true;
  });
  if (doomed.empty()) return true;
  for (size_t n = doomed.size(); n > 0; --n)
    lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(doomed[n - 1]));
  return WriteLines(osName, lines);
}

bool DeletePrivateProfileSection(std::string_view section, std::string_view fileName) {
  std::lock_guard<std::mutex> guard(profileMutex);
  std::string osName = OsName(fileName);
  std::vector<std::string> lines;
  bool exists = false;
  if (!ReadLines(osName, lines, exists)) return false;
  std::string s = rtl::Trim(section);
  std::vector<std::string> kept;
  bool removed = false;
  for (size_t i = 0; i < lines.size();) {
    TLine l = Classify(lines[i]);
    if (l.kind == TLineKind::Section && rtl::SameText(l.name, s)) {
      // Jumps to the next header without copying the section's lines. That header is then tested
      // in its turn, so a second occurrence directly after the first goes too.
      i = SectionEnd(lines, i);
      removed = true;
      continue;
    }
    kept.push_back(lines[i]);
    ++i;
  }
  if (!removed) return true;
  return WriteLines(osName, kept);
}

// ---- TCustomIniFile ---------------------------------------------------------------------

int32_t TCustomIniFile::ReadInteger(std::string_view section, std::string_view ident, int32_t def) {
  std::string s = ReadString(section, ident, "");
  // The runtime writes hexadecimal with "$", so "0x1F" is passed on as "$1F" and gives 31. A
  // missing key arrives as an empty text and ends in def.
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) s = "$" + s.substr(2);
  return rtl::StrToIntDef(s, def);
}

void TCustomIniFile::WriteInteger(std::string_view section, std::string_view ident, int32_t value) {
  WriteString(section, ident, rtl::IntToStr(value));
}

bool TCustomIniFile::ReadBool(std::string_view section, std::string_view ident, bool def) {
  // The text is read as a number, so a word such as "True" gives def.
  return ReadInteger(section, ident, def ? 1 : 0) != 0;
}

void TCustomIniFile::WriteBool(std::string_view section, std::string_view ident, bool value) {
  WriteString(section, ident, value ? "1" : "0");
}

bool TCustomIniFile::SectionExists(std::string_view section) {
  rtl::TStringList keys;
  ReadSection(section, keys);
  return keys.Count() > 0;
}

bool TCustomIniFile::ValueExists(std::string_view section, std::string_view ident) {
  rtl::TStringList keys;
  ReadSection(section, keys);
  return keys.IndexOf(ident) > -1;
}

// ---- TIniFile ---------------------------------------------------------------------------

std::string TIniFile::ReadString(std::string_view section, std::string_view ident,
                                 std::string_view def) {
  return GetPrivateProfileString(section, ident, def, FileName());
}

void TIniFile::WriteString(std::string_view section, std::string_view ident,
                           std::string_view value) {
  if (!WritePrivateProfileString(section, ident, value, FileName()))
    throw EIniFileException(rtl::Format("Unable to write to %s", {FileName()}));
}

void TIniFile::ReadSection(std::string_view section, rtl::TStringList& strings) {
  strings.BeginUpdate();
  strings.Clear();
  // The list has been cleared by now, so a file that cannot be read leaves it empty. The strings
  // are moved out of the temporary vector, which lives until the loop ends.
  for (std::string& k : GetPrivateProfileKeys(section, FileName())) strings.Add(std::move(k));
  strings.EndUpdate();
}

void TIniFile::ReadSections(rtl::TStringList& strings) {
  strings.BeginUpdate();
  strings.Clear();
  for (std::string& s : GetPrivateProfileSectionNames(FileName())) strings.Add(std::move(s));
  strings.EndUpdate();
}

void TIniFile::ReadSectionValues(std::string_view section, rtl::TStringList& strings) {
  strings.BeginUpdate();
  strings.Clear();
  for (std::string& l : GetPrivateProfileSection(section, FileName())) strings.Add(std::move(l));
  strings.EndUpdate();
}

void TIniFile::EraseSection(std::string_view section) {
  // A section that is not there counts as erased and does not throw.
  if (!DeletePrivateProfileSection(section, FileName()))
    throw EIniFileException(rtl::Format("Unable to write to %s", {FileName()}));
}

void TIniFile::DeleteKey(std::string_view section, std::string_view ident) {
  DeletePrivateProfileKey(section, ident, FileName());
}

}  // namespace os
