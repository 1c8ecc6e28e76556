// The makers' INI readers: each opens the file by name, reads one key and closes it. A key
// that is missing is first written into the file with its default, so that every file
// lists every key it was asked for. Booleans are stored as "1" and "0".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace qx {

// The key's value; when the key is missing, def is written under it first.
std::string IniReadString(std::string_view fileName, std::string_view section,
                          std::string_view ident, std::string_view def);
// IniReadString with def as decimal text; def when the value is not a whole number (the
// file keeps the bad value).
int32_t IniReadInteger(std::string_view fileName, std::string_view section, std::string_view ident,
                       int32_t def);
// IniReadString with def as "1" or "0"; True when the value begins with "T" or "1".
bool IniReadBool(std::string_view fileName, std::string_view section, std::string_view ident,
                 bool def);

std::string BoolToIniText(bool value);
// True when the first character is "T" or "1" (case-sensitive).
bool IniTextToBool(std::string_view text);

}  // namespace qx
