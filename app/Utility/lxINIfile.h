// The makers' INI file object: the runtime's TIniFile with readers that write a missing
// key's default into the file before reading it.
#pragma once

#include <string>
#include <string_view>

#include "platform/os/IniFiles.h"

namespace qx {

class TlxINIfile : public os::TIniFile {
  RTL_CLASS(TlxINIfile, os::TIniFile)
 public:
  using os::TIniFile::TIniFile;

  // When the key is missing, def is written under it; then the key is read.
  std::string ReadStringDefault(std::string_view section, std::string_view ident,
                                std::string_view def);
  // ReadStringDefault with def as "1" or "0"; True only when the whole value is "1" or
  // "T" ("True" reads False here, unlike IniReadBool).
  bool ReadBoolText(std::string_view section, std::string_view ident, bool def);

  char ListSeparator = ';';
};

}  // namespace qx
