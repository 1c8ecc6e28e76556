/*
 * Handles file names as text: splitting, joining, expanding, comparing, matching against masks,
 * and converting between the program's ANSI code page and the system's UTF-8. Comparisons and
 * masks first fold both sides to upper-case UTF-16, from ANSI or from UTF-8 depending on the
 * function, so callers must pick the one that fits their encoding. Pure ASCII text skips the code
 * page conversions. Apart from asking for the current directory, nothing here touches the file
 * system.
 */
#include "platform/os/Paths.h"

#include <unicode/uchar.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "platform/os/CodePages.h"

namespace os {

namespace {

bool IsAscii(std::string_view s) {
  for (char c : s)
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  return true;
}

// Maps one unit to exactly one unit, so folding never changes a name's length and a '?' in a mask
// still stands for one unit. A character outside the basic plane takes two units and so needs two
// '?'.
char16_t UpperUnit(char16_t c) {
  if (c < 0x80) return (c >= 'a' && c <= 'z') ? static_cast<char16_t>(c - 32) : c;
  if (c >= 0xD800 && c <= 0xDFFF) return c;  // a surrogate is kept as it is
  const UChar32 u = u_toupper(c);
  return u <= 0xFFFF ? static_cast<char16_t>(u) : c;
}

std::u16string Upper(std::u16string s) {
  for (char16_t& c : s) c = UpperUnit(c);
  return s;
}

// Widens byte by byte, which is right only for ASCII; callers test IsAscii first.
std::u16string AsciiUpper(std::string_view s) {
  std::u16string r(s.size(), u'\0');
  for (size_t i = 0; i < s.size(); ++i) r[i] = UpperUnit(static_cast<unsigned char>(s[i]));
  return r;
}

// The first call, with an empty target, measures and the second fills. Text that cannot be
// converted gives an empty string.
std::u16string Utf8ToWide(std::string_view s) {
  if (s.empty()) return {};
  const int n = MultiByteToWideChar(CP_UTF8, 0, s, {});
  if (n <= 0) return {};
  std::u16string w(static_cast<size_t>(n), u'\0');
  MultiByteToWideChar(CP_UTF8, 0, s, std::span<char16_t>(w.data(), w.size()));
  return w;
}

std::u16string FoldAnsi(std::string_view s) {
  return IsAscii(s) ? AsciiUpper(s) : Upper(ToWide(s, CP_ACP));
}

std::u16string FoldUtf8(std::string_view s) {
  return IsAscii(s) ? AsciiUpper(s) : Upper(Utf8ToWide(s));
}

int Compare(const std::u16string& a, const std::u16string& b) {
  const int r = a.compare(b);
  return r < 0 ? -1 : (r > 0 ? 1 : 0);
}

// Matches without recursion by remembering only the latest '*'. With name ABAC and mask *AC, the
// star first takes nothing and A matches, but B fails against C; the star then grows to A and to
// AB, after which AC matches.
bool Match(std::u16string_view name, std::u16string_view mask) {
  // By Windows convention this mask also accepts names without a dot; in other masks a dot must be
  // present in the name.
  if (mask == u"*.*") return true;
  size_t n = 0, m = 0;
  size_t starMask = std::u16string_view::npos, starName = 0;
  while (n < name.size()) {
    if (m < mask.size() && (mask[m] == u'?' || mask[m] == name[n])) {
      ++n;
      ++m;
    } else if (m < mask.size() && mask[m] == u'*') {
      starMask = m++;
      starName = n;
    } else if (starMask != std::u16string_view::npos) {
      // Lets the last star swallow one more unit and retries the mask just behind it.
      m = starMask + 1;
      n = ++starName;
    } else {
      return false;
    }
  }
  while (m < mask.size() && mask[m] == u'*') ++m;
  // Stars left over match nothing; any other mask rest means the name was too short.
  return m == mask.size();
}

size_t LastDelimiter(std::string_view path) {
  for (size_t i = path.size(); i > 0; --i)
    if (IsPathDelimiter(path[i - 1])) return i - 1;
  return std::string_view::npos;
}

}  // namespace

std::string NormalizePathDelimiters(std::string_view path) {
  std::string r(path);
  for (char& c : r)
    if (c == '\\') c = PathDelim;
  return r;
}

std::string IncludeTrailingPathDelimiter(std::string_view path) {
  std::string r = NormalizePathDelimiters(path);
  if (r.empty() || r.back() != PathDelim) r += PathDelim;
  return r;
}

std::string ExcludeTrailingPathDelimiter(std::string_view path) {
  // Keeps the last remaining delimiter, so the root stays "/" and does not become empty.
  std::string r = NormalizePathDelimiters(path);
  while (r.size() > 1 && r.back() == PathDelim) r.pop_back();
  return r;
}

std::string ExtractFilePath(std::string_view path) {
  const size_t i = LastDelimiter(path);
  return i == std::string_view::npos ? std::string()
                                     : NormalizePathDelimiters(path.substr(0, i + 1));
}

std::string ExtractFileDir(std::string_view path) {
  const size_t i = LastDelimiter(path);
  if (i == std::string_view::npos) return {};
  // The delimiter is passed along so that "/file" gives "/"; cutting before it would lose the
  // root.
  return ExcludeTrailingPathDelimiter(path.substr(0, i + 1));
}

std::string ExtractFileName(std::string_view path) {
  const size_t i = LastDelimiter(path);
  return std::string(i == std::string_view::npos ? path : path.substr(i + 1));
}

std::string ExtractFileExt(std::string_view path) {
  const size_t start = LastDelimiter(path) + 1;  // npos + 1 == 0
  const size_t dot = path.rfind('.');
  // A dot before the last delimiter belongs to a folder: "a.b/file" has its dot at 1 and its name
  // at 4, so no extension.
  if (dot == std::string_view::npos || dot < start) return {};
  return std::string(path.substr(dot));
}

// The extension is appended as given, so it must bring its own dot; an empty one removes the old
// extension.
std::string ChangeFileExt(std::string_view path, std::string_view ext) {
  const size_t start = LastDelimiter(path) + 1;
  const size_t dot = path.rfind('.');
  std::string r = NormalizePathDelimiters(
      (dot == std::string_view::npos || dot < start) ? path : path.substr(0, dot));
  r += ext;
  return r;
}

std::string PathJoin(std::string_view folder, std::string_view name) {
  std::string r = NormalizePathDelimiters(folder);
  if (!r.empty() && r.back() != PathDelim) r += PathDelim;
  r += NormalizePathDelimiters(name);
  return r;
}

std::string FileNameWithExt(std::string_view name, std::string_view ext) {
  std::string r(name);
  r += '.';
  r += ext;
  return r;
}

bool IsAbsolutePath(std::string_view path) {
  return !path.empty() && IsPathDelimiter(path[0]);
}

std::string GetCurrentDir() {
  std::vector<char> buffer(4096);
  for (;;) {
    if (::getcwd(buffer.data(), buffer.size())) return FromOsPath(buffer.data());
    // ERANGE means the buffer is too small, so it doubles and tries again; other errors give an
    // empty string.
    if (errno != ERANGE) return {};
    buffer.resize(buffer.size() * 2);
  }
}

// Works on the text alone, so symbolic links are not followed: "/a/b/../c/" becomes "/a/c/" even
// when b is a link. The parts are views into full, which must not change while they are in use.
std::string ExpandFileName(std::string_view path) {
  std::string full =
      IsAbsolutePath(path) ? NormalizePathDelimiters(path) : PathJoin(GetCurrentDir(), path);
  std::vector<std::string_view> parts;
  std::string_view rest = full;
  while (!rest.empty()) {
    const size_t i = rest.find(PathDelim);
    const std::string_view part = rest.substr(0, i);
    rest = i == std::string_view::npos ? std::string_view() : rest.substr(i + 1);
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // A ".." at the root is dropped, so "/../x" gives "/x".
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(part);
  }
  std::string r;
  for (std::string_view p : parts) {
    r += PathDelim;
    r += p;
  }
  if (r.empty()) r = PathDelim;
  // A trailing separator names a folder; keep it.
  if (full.size() > 1 && full.back() == PathDelim && r.back() != PathDelim) r += PathDelim;
  return r;
}

int CompareFileNames(std::string_view a, std::string_view b) {
  return Compare(FoldAnsi(a), FoldAnsi(b));
}

bool SameFileName(std::string_view a, std::string_view b) {
  if (a.size() == b.size() && a == b) return true;
  return FoldAnsi(a) == FoldAnsi(b);
}

bool MatchesMask(std::string_view name, std::string_view mask) {
  return Match(FoldAnsi(name), FoldAnsi(mask));
}

int CompareOsFileNames(std::string_view a, std::string_view b) {
  return Compare(FoldUtf8(a), FoldUtf8(b));
}

bool MatchesOsMask(std::string_view osName, std::string_view osMask) {
  return Match(FoldUtf8(osName), FoldUtf8(osMask));
}

std::string ToOsPath(std::string_view path) {
  if (IsAscii(path)) return NormalizePathDelimiters(path);
  // Delimiters are replaced after the conversion because in a double-byte ANSI page the backslash
  // byte can be the second half of a character; in UTF-8 it cannot.
  return NormalizePathDelimiters(FromWide(ToWide(path, CP_ACP), CP_UTF8));
}

std::string FromOsPath(std::string_view osPath) {
  if (IsAscii(osPath)) return std::string(osPath);
  return FromWide(Utf8ToWide(osPath), CP_ACP);
}

}  // namespace os
