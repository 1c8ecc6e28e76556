// Locales by Windows locale ID (LCID): validity, defaults, enumeration and locale data.
//
// The supported locales are those of a fixed table (language, country, alternate sorts),
// each with its ICU locale, default ANSI and OEM code pages and sort name; their names,
// number, currency and date data come from ICU's locale data (English names, Gregorian
// calendar, Latin digits), with US-English values for 0x0409 and Windows' invariant values
// for LOCALE_INVARIANT. Failures store a code as the thread's last error (OsError.h).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace rtl {
struct TFormatSettings;
}

namespace os {

using LCID = uint32_t;
using LCTYPE = uint32_t;
using LANGID = uint16_t;

inline constexpr LCID LOCALE_NEUTRAL = 0x0000;
inline constexpr LCID LOCALE_INVARIANT = 0x007F;
inline constexpr LCID LOCALE_USER_DEFAULT = 0x0400;
inline constexpr LCID LOCALE_SYSTEM_DEFAULT = 0x0800;

constexpr LANGID MAKELANGID(uint16_t primary, uint16_t sub) {
  return static_cast<LANGID>((sub << 10) | primary);
}
constexpr uint16_t PRIMARYLANGID(LANGID id) {
  return id & 0x3FF;
}
constexpr uint16_t SUBLANGID(LANGID id) {
  return id >> 10;
}
constexpr LCID MAKELCID(LANGID id, uint16_t sortId) {
  return (static_cast<LCID>(sortId & 0xF) << 16) | id;
}
constexpr LANGID LANGIDFROMLCID(LCID lcid) {
  return static_cast<LANGID>(lcid & 0xFFFF);
}
constexpr uint16_t SORTIDFROMLCID(LCID lcid) {
  return (lcid >> 16) & 0xF;
}

// IsValidLocale and EnumSystemLocales flags.
inline constexpr uint32_t LCID_INSTALLED = 1;
inline constexpr uint32_t LCID_SUPPORTED = 2;
inline constexpr uint32_t LCID_ALTERNATE_SORTS = 4;

// GetLocaleInfo flags, or-ed into the LCTYPE.
inline constexpr LCTYPE LOCALE_NOUSEROVERRIDE = 0x80000000;  // accepted; there are no overrides
inline constexpr LCTYPE LOCALE_USE_CP_ACP = 0x40000000;      // 8-bit results in the ANSI page
inline constexpr LCTYPE LOCALE_RETURN_NUMBER = 0x20000000;   // numeric types as a 32-bit value

// Locale data types.
inline constexpr LCTYPE LOCALE_ILANGUAGE = 0x01;
inline constexpr LCTYPE LOCALE_SLANGUAGE = 0x02;  // display name, in English
inline constexpr LCTYPE LOCALE_SNATIVELANGNAME = 0x04;
inline constexpr LCTYPE LOCALE_SCOUNTRY = 0x06;
inline constexpr LCTYPE LOCALE_SNATIVECTRYNAME = 0x08;
inline constexpr LCTYPE LOCALE_IDEFAULTLANGUAGE = 0x09;
inline constexpr LCTYPE LOCALE_IDEFAULTCODEPAGE = 0x0B;  // OEM code page
inline constexpr LCTYPE LOCALE_SLIST = 0x0C;
inline constexpr LCTYPE LOCALE_IMEASURE = 0x0D;
inline constexpr LCTYPE LOCALE_SDECIMAL = 0x0E;
inline constexpr LCTYPE LOCALE_STHOUSAND = 0x0F;
inline constexpr LCTYPE LOCALE_SGROUPING = 0x10;
inline constexpr LCTYPE LOCALE_IDIGITS = 0x11;
inline constexpr LCTYPE LOCALE_ILZERO = 0x12;
inline constexpr LCTYPE LOCALE_SNATIVEDIGITS = 0x13;
inline constexpr LCTYPE LOCALE_SCURRENCY = 0x14;
inline constexpr LCTYPE LOCALE_SINTLSYMBOL = 0x15;
inline constexpr LCTYPE LOCALE_SMONDECIMALSEP = 0x16;
inline constexpr LCTYPE LOCALE_SMONTHOUSANDSEP = 0x17;
inline constexpr LCTYPE LOCALE_SMONGROUPING = 0x18;
inline constexpr LCTYPE LOCALE_ICURRDIGITS = 0x19;
inline constexpr LCTYPE LOCALE_IINTLCURRDIGITS = 0x1A;
inline constexpr LCTYPE LOCALE_ICURRENCY = 0x1B;
inline constexpr LCTYPE LOCALE_INEGCURR = 0x1C;
inline constexpr LCTYPE LOCALE_SDATE = 0x1D;
inline constexpr LCTYPE LOCALE_STIME = 0x1E;
inline constexpr LCTYPE LOCALE_SSHORTDATE = 0x1F;
inline constexpr LCTYPE LOCALE_SLONGDATE = 0x20;
inline constexpr LCTYPE LOCALE_IDATE = 0x21;
inline constexpr LCTYPE LOCALE_ILDATE = 0x22;
inline constexpr LCTYPE LOCALE_ITIME = 0x23;
inline constexpr LCTYPE LOCALE_ICENTURY = 0x24;
inline constexpr LCTYPE LOCALE_ITLZERO = 0x25;
inline constexpr LCTYPE LOCALE_IDAYLZERO = 0x26;
inline constexpr LCTYPE LOCALE_IMONLZERO = 0x27;
inline constexpr LCTYPE LOCALE_S1159 = 0x28;
inline constexpr LCTYPE LOCALE_S2359 = 0x29;
inline constexpr LCTYPE LOCALE_SDAYNAME1 = 0x2A;          // Monday; ...7 is Sunday
inline constexpr LCTYPE LOCALE_SABBREVDAYNAME1 = 0x31;    // Monday; ...7 is Sunday
inline constexpr LCTYPE LOCALE_SMONTHNAME1 = 0x38;        // ...12 at 0x43
inline constexpr LCTYPE LOCALE_SABBREVMONTHNAME1 = 0x44;  // ...12 at 0x4F
inline constexpr LCTYPE LOCALE_SPOSITIVESIGN = 0x50;
inline constexpr LCTYPE LOCALE_SNEGATIVESIGN = 0x51;
inline constexpr LCTYPE LOCALE_SISO639LANGNAME = 0x59;
inline constexpr LCTYPE LOCALE_SISO3166CTRYNAME = 0x5A;
inline constexpr LCTYPE LOCALE_SNAME = 0x5C;
inline constexpr LCTYPE LOCALE_SENGLANGUAGE = 0x1001;
inline constexpr LCTYPE LOCALE_SENGCOUNTRY = 0x1002;
inline constexpr LCTYPE LOCALE_STIMEFORMAT = 0x1003;
inline constexpr LCTYPE LOCALE_IDEFAULTANSICODEPAGE = 0x1004;
inline constexpr LCTYPE LOCALE_ITIMEMARKPOSN = 0x1005;
inline constexpr LCTYPE LOCALE_SYEARMONTH = 0x1006;
inline constexpr LCTYPE LOCALE_SENGCURRNAME = 0x1007;
inline constexpr LCTYPE LOCALE_SNATIVECURRNAME = 0x1008;
inline constexpr LCTYPE LOCALE_ICALENDARTYPE = 0x1009;
inline constexpr LCTYPE LOCALE_IPAPERSIZE = 0x100A;
inline constexpr LCTYPE LOCALE_IOPTIONALCALENDAR = 0x100B;
inline constexpr LCTYPE LOCALE_IFIRSTDAYOFWEEK = 0x100C;  // 0 Monday ... 6 Sunday
inline constexpr LCTYPE LOCALE_IFIRSTWEEKOFYEAR = 0x100D;
inline constexpr LCTYPE LOCALE_SMONTHNAME13 = 0x100E;
inline constexpr LCTYPE LOCALE_SABBREVMONTHNAME13 = 0x100F;
inline constexpr LCTYPE LOCALE_INEGNUMBER = 0x1010;
inline constexpr LCTYPE LOCALE_SSORTNAME = 0x1013;
inline constexpr LCTYPE LOCALE_SSHORTTIME = 0x0079;

// ---- Defaults ----------------------------------------------------------------------------

// The default locale, a setting (0x0409 unless changed); user, system and thread default
// are all this one. The setter refuses an ID that IsValidLocale rejects.
LCID GetUserDefaultLCID();
LCID GetSystemDefaultLCID();
LCID GetThreadLocale();
bool SetDefaultLocale(LCID lcid);

// LOCALE_NEUTRAL, LOCALE_USER_DEFAULT and LOCALE_SYSTEM_DEFAULT become the default locale;
// a language without sublanguage (0x0009) gets its default sublanguage (0x0409), keeping
// the sort ID; any other ID is returned unchanged (it is not checked).
LCID ConvertDefaultLocale(LCID lcid);

// ---- Validity and enumeration ------------------------------------------------------------

// True for a locale of the table (alternate sorts included) and LOCALE_INVARIANT.
// flags: LCID_INSTALLED or LCID_SUPPORTED.
bool IsValidLocale(LCID lcid, uint32_t flags);
// The locales in ascending order. LCID_INSTALLED or LCID_SUPPORTED: the locales whose sort
// ID is 0; LCID_ALTERNATE_SORTS alone: only those with another sort ID; combined: both.
std::vector<LCID> EnumSystemLocales(uint32_t flags);

// ---- Locale data -------------------------------------------------------------------------

// The value of one data type (Windows conventions: an empty target measures; the count
// includes the terminating zero; a too-small target answers 0 with
// ERROR_INSUFFICIENT_BUFFER; an unknown type 0 with ERROR_INVALID_FLAGS; an invalid locale
// 0 with ERROR_INVALID_PARAMETER). With LOCALE_RETURN_NUMBER a numeric type is written as
// a 32-bit value (2 wide units or 4 bytes), which the answer counts.
int GetLocaleInfoW(LCID lcid, LCTYPE type, std::span<char16_t> data);
// The same in 8 bits: the locale's ANSI code page, or the process ANSI code page with
// LOCALE_USE_CP_ACP or for a locale that has none.
int GetLocaleInfoA(LCID lcid, LCTYPE type, std::span<char> data);

// The value as a string; `def` when the call fails. GetLocaleStr gives 8-bit text in the
// process ANSI code page.
std::u16string GetLocaleStrW(LCID lcid, LCTYPE type, std::u16string_view def);
std::string GetLocaleStr(LCID lcid, LCTYPE type, std::string_view def);
// The first byte of GetLocaleStr, `def` when that is empty.
char GetLocaleChar(LCID lcid, LCTYPE type, char def);

// The locale's default ANSI code page; 0 for an invalid locale or one without (Unicode-only
// locales).
uint32_t LocaleAnsiCodePage(LCID lcid);

// The ICU locale (a BCP 47 tag, with the collation of an alternate sort as "-u-co-...")
// of a locale; "und" for LOCALE_INVARIANT; empty for an invalid locale. Default IDs are
// converted first.
std::string LocaleIcuTag(LCID lcid);

// Fills the locale's number, currency and date settings from its locale data, the way the
// runtime's own settings are made: separators and names in the process ANSI code page,
// time formats built from the 12/24-hour and leading-zero data ("h:mm AMPM" for US English).
// An invalid locale is replaced by the default locale.
void GetLocaleFormatSettings(LCID lcid, rtl::TFormatSettings& settings);

}  // namespace os
