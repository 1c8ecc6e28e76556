// String helpers of SysUtils: 1-based, clamping positions over 8-bit strings.
#include <algorithm>
#include <atomic>
#include <cstring>

#include "platform/rtl/SysUtils.h"

namespace rtl {

namespace {

inline unsigned char UpperAscii(unsigned char c) {
  return (c >= 'a' && c <= 'z') ? static_cast<unsigned char>(c - ('a' - 'A')) : c;
}
inline unsigned char LowerAscii(unsigned char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c + ('a' - 'A')) : c;
}
// Control characters count as blanks along with the space. The unsigned cast keeps bytes from 0x80
// up from comparing as negative and being trimmed.
inline bool IsBlank(char c) {
  return static_cast<unsigned char>(c) <= 0x20;
}

// Finds sub in s from the 0-based position from; npos when absent. Folds ASCII letters
// when ignoreCase.
size_t FindFrom(std::string_view s, std::string_view sub, size_t from, bool ignoreCase) {
  // An empty sub is never found. Testing from against the size first keeps the subtraction after
  // it from wrapping.
  if (sub.empty() || from > s.size() || sub.size() > s.size() - from) return std::string_view::npos;
  if (!ignoreCase) return s.find(sub, from);
  // The last position where sub still fits; the test above guarantees that it is not below from.
  const size_t last = s.size() - sub.size();
  for (size_t i = from; i <= last; ++i) {
    size_t k = 0;
    while (k < sub.size() && UpperAscii(static_cast<unsigned char>(s[i + k])) ==
                                 UpperAscii(static_cast<unsigned char>(sub[k])))
      ++k;
    if (k == sub.size()) return i;
  }
  return std::string_view::npos;
}

}  // namespace

std::string Copy(std::string_view s, int64_t index, int64_t count) {
  // An index below 1 moves to 1 without shortening count, so Copy("hello", -1, 2) gives "he".
  if (index < 1) index = 1;
  const int64_t len = static_cast<int64_t>(s.size());
  if (count <= 0 || index > len) return {};
  // Comparing count with what is left avoids adding index and count, which could overflow for a
  // huge count. Copy("hello", 4, 10) has 2 characters left and gives "lo".
  const int64_t avail = len - index + 1;
  if (count > avail) count = avail;
  return std::string(s.substr(static_cast<size_t>(index - 1), static_cast<size_t>(count)));
}

std::string Copy(std::string_view s, int64_t index) {
  return Copy(s, index, static_cast<int64_t>(s.size()));
}

int64_t Pos(std::string_view sub, std::string_view s, int64_t offset) {
  if (offset < 1 || sub.empty() || offset > static_cast<int64_t>(s.size())) return 0;
  const size_t p = FindFrom(s, sub, static_cast<size_t>(offset - 1), false);
  // The answer is 1-based and counts from the start of s, not from offset: looking for "a" in
  // "banana" from 3 gives 4. Zero means not found.
  return p == std::string_view::npos ? 0 : static_cast<int64_t>(p) + 1;
}

void Delete(std::string& s, int64_t index, int64_t count) {
  const int64_t len = static_cast<int64_t>(s.size());
  // Unlike Copy, an index below 1 is not moved to 1: the string stays unchanged.
  if (index < 1 || index > len || count <= 0) return;
  if (count > len - index + 1) count = len - index + 1;
  s.erase(static_cast<size_t>(index - 1), static_cast<size_t>(count));
}

void Insert(std::string_view src, std::string& s, int64_t index) {
  if (src.empty()) return;
  if (index < 1) index = 1;
  const int64_t len = static_cast<int64_t>(s.size());
  // An index past the end appends, since len + 1 is the place just after the last character.
  if (index > len + 1) index = len + 1;
  s.insert(static_cast<size_t>(index - 1), src);
}

std::string Trim(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && IsBlank(s[b])) ++b;
  while (e > b && IsBlank(s[e - 1])) --e;
  // For text made only of blanks the first loop brings b up to e, and the result is empty.
  return std::string(s.substr(b, e - b));
}

std::string TrimLeft(std::string_view s) {
  size_t b = 0;
  while (b < s.size() && IsBlank(s[b])) ++b;
  return std::string(s.substr(b));
}

std::string TrimRight(std::string_view s) {
  size_t e = s.size();
  while (e > 0 && IsBlank(s[e - 1])) --e;
  return std::string(s.substr(0, e));
}

std::string UpperCase(std::string_view s) {
  std::string r(s);
  // Only a to z change; bytes from 0x80 up pass through, so accented letters keep their case.
  for (char& c : r) c = static_cast<char>(UpperAscii(static_cast<unsigned char>(c)));
  return r;
}

std::string LowerCase(std::string_view s) {
  std::string r(s);
  for (char& c : r) c = static_cast<char>(LowerAscii(static_cast<unsigned char>(c)));
  return r;
}

// Letters fold to upper case before comparing, so '_' sorts after the letters.
int CompareText(std::string_view a, std::string_view b) {
  const size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    const int ca = UpperAscii(static_cast<unsigned char>(a[i]));
    const int cb = UpperAscii(static_cast<unsigned char>(b[i]));
    // The size of the result is the distance between the two characters, so callers may rely only
    // on its sign.
    if (ca != cb) return ca - cb;
  }
  // When one text is the beginning of the other, the shorter sorts first.
  return a.size() < b.size() ? -1 : (a.size() > b.size() ? 1 : 0);
}

bool SameText(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CompareText(a, b) == 0;
}

int CompareStr(std::string_view a, std::string_view b) {
  const size_t n = std::min(a.size(), b.size());
  // Skipping memcmp for a zero length matters because an empty view may hold a null pointer.
  if (n > 0) {
    const int c = std::memcmp(a.data(), b.data(), n);
    // memcmp promises only a sign, which is reduced to -1 or 1 here. It compares bytes as
    // unsigned, so those from 0x80 up sort after ASCII.
    if (c != 0) return c < 0 ? -1 : 1;
  }
  return a.size() < b.size() ? -1 : (a.size() > b.size() ? 1 : 0);
}

std::string AnsiQuotedStr(std::string_view s, char quote) {
  std::string r;
  r.reserve(s.size() + 2);
  r += quote;
  for (char c : s) {
    r += c;
    // A quote inside the text is doubled, the form AnsiExtractQuotedStr undoes: it's becomes
    // 'it''s'.
    if (c == quote) r += quote;
  }
  r += quote;
  return r;
}

std::string QuotedStr(std::string_view s) {
  return AnsiQuotedStr(s, '\'');
}

// Reads one quoted item at the 0-based pos and moves pos just past its closing quote, so a caller
// can go on with the text behind it. Without an opening quote at pos the result is empty and pos
// stays put. Since an empty item also gives an empty result, closed is what tells the two apart.
std::string AnsiExtractQuotedStr(std::string_view s, size_t& pos, char quote, bool* closed) {
  std::string out;
  if (closed) *closed = false;
  if (pos >= s.size() || s[pos] != quote) return out;
  size_t i = pos + 1;
  while (i < s.size()) {
    if (s[i] == quote) {
      // Two quotes in a row stand for one quote in the item; a single one ends it.
      if (i + 1 < s.size() && s[i + 1] == quote) {
        out += quote;
        i += 2;
        continue;
      }
      pos = i + 1;
      if (closed) *closed = true;
      return out;
    }
    out += s[i++];
  }
  pos = s.size();  // not closed: the rest of the text is the item
  return out;
}

std::string AnsiDequotedStr(std::string_view s, char quote) {
  if (s.empty() || s[0] != quote) return std::string(s);
  size_t pos = 0;
  bool closed = false;
  std::string r = AnsiExtractQuotedStr(s, pos, quote, &closed);
  // An unclosed quote leaves the text as it is. Text after the closing quote is dropped,
  // unless nothing was extracted and the text does not also end with the quote.
  if (!closed) return std::string(s);
  // With a single quote as the quote character, 'a'x gives a, '' gives the empty string, and ''x
  // comes back unchanged.
  if (r.empty() && s.back() != quote) return std::string(s);
  return r;
}

std::string StringOfChar(char c, int64_t count) {
  if (count <= 0) return {};
  return std::string(static_cast<size_t>(count), c);
}

std::string StringReplace(std::string_view s, std::string_view oldPattern,
                          std::string_view newPattern, unsigned flags) {
  const bool all = (flags & rfReplaceAll) != 0;
  const bool ignoreCase = (flags & rfIgnoreCase) != 0;
  // An empty pattern matches nowhere, so the text is returned as it is.
  if (oldPattern.empty()) return std::string(s);
  std::string r;
  size_t from = 0;
  while (true) {
    const size_t p = FindFrom(s, oldPattern, from, ignoreCase);
    if (p == std::string_view::npos) break;
    r.append(s.substr(from, p - from));
    r.append(newPattern);
    // The search moves on through s and never looks at the inserted text, so replacing "a" with
    // "aa" ends after one pass.
    from = p + oldPattern.size();
    if (!all) break;
  }
  // Appends what follows the last match, or the whole text when there was none.
  r.append(s.substr(from));
  return r;
}

// ---- 8-bit text and WideString --------------------------------------------------------

namespace {

// Code page 1252 for the bytes $80..$9F; the five bytes it leaves unassigned map to the
// control characters of the same number, as the system's converter maps them.
constexpr char16_t kCp1252High[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,  //
    0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,  //
    0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,  //
    0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

std::u16string Cp1252ToWide(std::string_view s) {
  std::u16string w;
  w.reserve(s.size());
  for (char ch : s) {
    const auto b = static_cast<uint8_t>(ch);
    // Outside 0x80 to 0x9F the code page and Unicode use the same numbers, so the byte is widened
    // directly.
    w.push_back(b >= 0x80 && b <= 0x9F ? kCp1252High[b - 0x80] : static_cast<char16_t>(b));
  }
  return w;
}

// One '?' per UTF-16 unit without a mapping (a surrogate pair gives two), as the
// system's converter does.
std::string WideToCp1252(std::u16string_view w) {
  std::string s;
  s.reserve(w.size());
  for (char16_t c : w) {
    // These ranges map to the byte of the same number. The rest is looked up backwards in the
    // table: 0x20AC sits at index 0 and gives byte 0x80.
    if (c < 0x80 || (c >= 0xA0 && c <= 0xFF)) {
      s.push_back(static_cast<char>(c));
      continue;
    }
    char out = '?';
    for (int k = 0; k < 32; ++k) {
      if (kCp1252High[k] == c) {
        out = static_cast<char>(0x80 + k);
        break;
      }
    }
    s.push_back(out);
  }
  return s;
}

// Replaceable hooks; while one is null, the built-in routines of this file do the work.
std::atomic<TAnsiCompare> gAnsiCompare{nullptr};
std::atomic<std::u16string (*)(std::string_view)> gAnsiToWide{nullptr};
std::atomic<std::string (*)(std::u16string_view)> gWideToAnsi{nullptr};

}  // namespace

TAnsiTextConverters SetAnsiTextConverters(TAnsiTextConverters converters) {
  TAnsiTextConverters old;
  // Each converter is exchanged on its own, so the pair changes in two steps. Passing the returned
  // pair back restores the earlier state.
  old.toWide = gAnsiToWide.exchange(converters.toWide);
  old.toAnsi = gWideToAnsi.exchange(converters.toAnsi);
  return old;
}

std::u16string AnsiToWide(std::string_view s) {
  // The hook is loaded once, so the null test and the call use the same pointer even if another
  // thread replaces it in between.
  const auto fn = gAnsiToWide.load();
  return fn ? fn(s) : Cp1252ToWide(s);
}

std::string WideToAnsi(std::u16string_view s) {
  const auto fn = gWideToAnsi.load();
  return fn ? fn(s) : WideToCp1252(s);
}

TAnsiCompare SetAnsiCompare(TAnsiCompare compare) {
  // Returns the previous hook so that the caller can restore it; null brings back the plain byte
  // comparisons.
  return gAnsiCompare.exchange(compare);
}

int AnsiCompareStr(std::string_view a, std::string_view b) {
  const auto fn = gAnsiCompare.load();
  // The last argument tells the hook whether to ignore case: false here, true in AnsiCompareText.
  return fn ? fn(a, b, false) : CompareStr(a, b);
}

int AnsiCompareText(std::string_view a, std::string_view b) {
  const auto fn = gAnsiCompare.load();
  return fn ? fn(a, b, true) : CompareText(a, b);
}

}  // namespace rtl
