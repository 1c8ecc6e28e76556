/*
 * Adds readers that store a missing key's default; ReadBoolText goes through ReadStringDefault, so
 * reading a flag can also change the file.
 */
#include "app/Utility/lxINIfile.h"

namespace qx {

std::string TlxINIfile::ReadStringDefault(std::string_view section, std::string_view ident,
                                          std::string_view def) {
  if (!ValueExists(section, ident)) WriteString(section, ident, def);
  return ReadString(section, ident, def);
}

bool TlxINIfile::ReadBoolText(std::string_view section, std::string_view ident, bool def) {
  std::string v = ReadStringDefault(section, ident, def ? "1" : "0");
  return v == "1" || v == "T";
}

}  // namespace qx
