// Code pages: conversions between 8-bit text and UTF-16 by Windows code-page number.
//
// The conversions follow the Windows conventions: a call with an empty target measures
// (answers the number of units needed), a call with a target fills it; a target that is too
// small answers 0 with ERROR_INSUFFICIENT_BUFFER, an unknown code page 0 with
// ERROR_INVALID_PARAMETER, bad flags 0 with ERROR_INVALID_FLAGS, and an empty source 0 with
// ERROR_INVALID_PARAMETER (callers convert empty text without a call). Failures store the
// code as the thread's last error (OsError.h).
//
// Code page 0 (CP_ACP) and 3 (CP_THREAD_ACP) mean the process ANSI code page (a setting,
// 1252 unless changed), 1 (CP_OEMCP) the OEM code page (437 unless changed), 2 (CP_MACCP)
// the Macintosh page 10000.
//
// Characters without a mapping: going to 8 bits they become the default character ("?",
// or the one given) once per UTF-16 unit, after the converter's best-fit mappings were
// tried (WC_NO_BEST_FIT_CHARS turns those off); for UTF-8 a lone surrogate becomes U+FFFD.
// Going to UTF-16, a byte sequence that is invalid or unassigned becomes the page's Unicode
// default character (U+FFFD for UTF-8, UTF-7 and GB18030, U+30FB for 932, "?" otherwise).
// With MB_ERR_INVALID_CHARS / WC_ERR_INVALID_CHARS (UTF-8 only) such input fails with
// ERROR_NO_UNICODE_TRANSLATION instead.
//
// The tables are ICU's; Windows' own tables differ in a few unassigned and best-fit cells.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace os {

inline constexpr uint32_t CP_ACP = 0;
inline constexpr uint32_t CP_OEMCP = 1;
inline constexpr uint32_t CP_MACCP = 2;
inline constexpr uint32_t CP_THREAD_ACP = 3;
inline constexpr uint32_t CP_UTF7 = 65000;
inline constexpr uint32_t CP_UTF8 = 65001;

// MultiByteToWideChar flags.
inline constexpr uint32_t MB_PRECOMPOSED = 0x01;    // the default; accepted, changes nothing
inline constexpr uint32_t MB_COMPOSITE = 0x02;      // result decomposed (NFD)
inline constexpr uint32_t MB_USEGLYPHCHARS = 0x04;  // accepted, changes nothing
inline constexpr uint32_t MB_ERR_INVALID_CHARS = 0x08;

// WideCharToMultiByte flags.
inline constexpr uint32_t WC_DISCARDNS = 0x10;    // with WC_COMPOSITECHECK: drop leftover marks
inline constexpr uint32_t WC_SEPCHARS = 0x20;     // with WC_COMPOSITECHECK: convert marks apart
inline constexpr uint32_t WC_DEFAULTCHAR = 0x40;  // with WC_COMPOSITECHECK: marks become default
inline constexpr uint32_t WC_ERR_INVALID_CHARS = 0x80;
inline constexpr uint32_t WC_COMPOSITECHECK = 0x200;  // compose (NFC) before converting
inline constexpr uint32_t WC_NO_BEST_FIT_CHARS = 0x400;

// EnumSystemCodePages flags.
inline constexpr uint32_t CP_INSTALLED = 1;
inline constexpr uint32_t CP_SUPPORTED = 2;

inline constexpr size_t MAX_LEADBYTES = 12;
inline constexpr size_t MAX_DEFAULTCHAR = 2;

struct CPINFO {
  uint32_t MaxCharSize = 0;  // 1 single-byte, 2 double-byte, 4 UTF-8, 5 UTF-7
  std::array<uint8_t, MAX_DEFAULTCHAR> DefaultChar{};
  // Pairs of (first, last) lead-byte values, ended by a (0, 0) pair; all zero for pages
  // that are not double-byte.
  std::array<uint8_t, MAX_LEADBYTES> LeadByte{};
};

struct CPINFOEX : CPINFO {
  char16_t UnicodeDefaultChar = 0;
  uint32_t CodePage = 0;     // the real page (CP_ACP resolved)
  std::string CodePageName;  // e.g. "1252  (ANSI - Latin I)"
};

// ---- Settings ----------------------------------------------------------------------------

// The process ANSI and OEM code pages. The setters refuse (false, ERROR_INVALID_PARAMETER)
// a page that IsValidCodePage rejects, and UTF-7.
uint32_t GetACP();
bool SetAnsiCodePage(uint32_t codePage);
uint32_t GetOEMCP();
bool SetOemCodePage(uint32_t codePage);

// The real page for 0..3 (see above); other values unchanged.
uint32_t ResolveCodePage(uint32_t codePage);

// ---- Information -------------------------------------------------------------------------

// True for a real page that can be converted (the symbolic values 0..3 are not pages).
bool IsValidCodePage(uint32_t codePage);
// Accepts the symbolic values 0..3.
bool GetCPInfo(uint32_t codePage, CPINFO& info);
// flags must be 0.
bool GetCPInfoEx(uint32_t codePage, uint32_t flags, CPINFOEX& info);
// The supported pages in ascending order (CP_INSTALLED and CP_SUPPORTED give the same list).
std::vector<uint32_t> EnumSystemCodePages(uint32_t flags);

// ---- Conversions -------------------------------------------------------------------------

// Converts src to UTF-16. Empty dst: answers the number of UTF-16 units needed.
// Otherwise fills dst and answers the number written.
int MultiByteToWideChar(uint32_t codePage, uint32_t flags, std::string_view src,
                        std::span<char16_t> dst);

// Converts src to 8-bit text. Empty dst: answers the number of bytes needed. defaultChar
// (one byte, or a lead and a trail byte on a double-byte page) replaces the page's default
// character; usedDefaultChar receives whether any character was replaced. For UTF-8 and
// UTF-7 both must be null (ERROR_INVALID_PARAMETER otherwise).
int WideCharToMultiByte(uint32_t codePage, uint32_t flags, std::u16string_view src,
                        std::span<char> dst, const char* defaultChar = nullptr,
                        bool* usedDefaultChar = nullptr);

// Whole-string conversions without flags. Empty text gives empty text without a call; any
// failure (an invalid code page) raises rtl::EOSError with the system text and code.
std::u16string ToWide(std::string_view text, uint32_t codePage = CP_ACP);
std::string FromWide(std::u16string_view text, uint32_t codePage = CP_ACP);

// ---- Start-up ----------------------------------------------------------------------------

// Installs the process ANSI code page's conversions (ToWide / FromWide with CP_ACP) as the
// runtime's one 8-bit text conversion (rtl::SetAnsiTextConverters): variants, Format's
// WideString arguments and the component-stream reader and writer. Finalize restores the
// runtime's built-in defaults.
void CodePages_Initialize();
void CodePages_Finalize();

}  // namespace os
