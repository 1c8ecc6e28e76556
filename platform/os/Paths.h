// Paths and file names: the one place that knows the platform's separator, and the
// comparison of file names without regard to case.
//
// The engine writes paths the way its Windows origins did, joining with "\". Every helper
// here takes "\" and "/" alike as separators and answers paths with PathDelim only, so a
// path built anywhere in the program reaches the file system in the platform's form.
// Names are 8-bit text in the process ANSI code page; the file system sees UTF-8
// (ToOsPath), and names read from it come back through FromOsPath.
#pragma once

#include <string>
#include <string_view>

namespace os {

inline constexpr char PathDelim = '/';

// "\" or "/".
inline bool IsPathDelimiter(char c) {
  return c == '/' || c == '\\';
}
// Every "\" becomes PathDelim.
std::string NormalizePathDelimiters(std::string_view path);

// The path with one separator at its end ("" gives PathDelim alone).
std::string IncludeTrailingPathDelimiter(std::string_view path);
// The path without separators at its end; the root "/" stays the root.
std::string ExcludeTrailingPathDelimiter(std::string_view path);
// The folder part with its trailing separator ("" when the path has no folder).
std::string ExtractFilePath(std::string_view path);
// The folder part without its trailing separator (the root stays "/").
std::string ExtractFileDir(std::string_view path);
// The part after the last separator.
std::string ExtractFileName(std::string_view path);
// The extension of the name part from its last ".", the dot included; "" when none.
std::string ExtractFileExt(std::string_view path);
// The path with its extension replaced by ext (which carries its own dot, or is "").
std::string ChangeFileExt(std::string_view path, std::string_view ext);
// folder, a separator and name; no separator is added when folder is empty or already
// ends with one, so joining "a\" and "a" gives the same path.
std::string PathJoin(std::string_view folder, std::string_view name);
// name + "." + ext.
std::string FileNameWithExt(std::string_view name, std::string_view ext);

bool IsAbsolutePath(std::string_view path);
// The working folder (ANSI), without a trailing separator.
std::string GetCurrentDir();
// The absolute form of path: put behind the working folder when relative, "." and ".."
// components worked out, separators normalised. The file system is not consulted.
std::string ExpandFileName(std::string_view path);

// ---- Names without regard to case ----------------------------------------------------
// Names compare by their UTF-16 units mapped to upper case, as the Windows file systems
// did; listings are sorted by this order.

// Negative, zero or positive.
int CompareFileNames(std::string_view a, std::string_view b);
bool SameFileName(std::string_view a, std::string_view b);
// "*" matches any run of characters, "?" exactly one; letters compare without regard to
// case. "*.*" matches every name, with or without a dot.
bool MatchesMask(std::string_view name, std::string_view mask);

// Same comparisons for names as the file system holds them (UTF-8, invalid bytes read as
// U+FFFD).
int CompareOsFileNames(std::string_view a, std::string_view b);
bool MatchesOsMask(std::string_view osName, std::string_view osMask);

// ---- Conversion at the edge -----------------------------------------------------------

// An ANSI path as the file system takes it: separators normalised, text in UTF-8.
std::string ToOsPath(std::string_view path);
// A path or name from the file system (UTF-8) as ANSI text; characters the code page
// lacks become its default character.
std::string FromOsPath(std::string_view osPath);

}  // namespace os
