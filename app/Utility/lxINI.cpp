/*
 * Reads single INI values, with IniReadString doing the file work for all three readers. The
 * integer and boolean readers pass their default as text and convert the text that comes back, so
 * any read may also write to the file.
 */
#include "app/Utility/lxINI.h"

#include "platform/os/IniFiles.h"
#include "platform/rtl/SysUtils.h"

namespace qx {

std::string IniReadString(std::string_view fileName, std::string_view section,
                          std::string_view ident, std::string_view def) {
  os::TIniFile ini{std::string(fileName)};
  if (!ini.ValueExists(section, ident)) ini.WriteString(section, ident, def);
  return ini.ReadString(section, ident, def);
}

int32_t IniReadInteger(std::string_view fileName, std::string_view section, std::string_view ident,
                       int32_t def) {
  return rtl::StrToIntDef(IniReadString(fileName, section, ident, rtl::IntToStr(def)), def);
}

bool IniReadBool(std::string_view fileName, std::string_view section, std::string_view ident,
                 bool def) {
  return IniTextToBool(IniReadString(fileName, section, ident, BoolToIniText(def)));
}

std::string BoolToIniText(bool value) {
  return value ? "1" : "0";
}

bool IniTextToBool(std::string_view text) {
  // The empty test must come first, as text[0] needs a character. "True" and "10" are true, "true"
  // and "yes" are false.
  return !text.empty() && (text[0] == 'T' || text[0] == '1');
}

}  // namespace qx
