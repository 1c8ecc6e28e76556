// Moves the keys that older versions kept in the client INI file into the system INI file.
// Each key moves once: a key the new file already has is left alone in both files.
#pragma once

#include <string_view>

#include "platform/os/IniFiles.h"

namespace qx {

// Moves the fixed list of keys (sections "System", "Print", "Barcodes") and every key of
// the old file's section "Colour".
void TransferIniSettings(std::string_view oldFile, std::string_view newFile);

// When the new file lacks newKey in newSection: writes the old file's value of oldKey in
// oldSection (empty when missing) under it and deletes oldKey from the old file.
void TransferIniValue(os::TCustomIniFile& oldIni, os::TCustomIniFile& newIni,
                      std::string_view oldSection, std::string_view oldKey,
                      std::string_view newSection, std::string_view newKey);

}  // namespace qx
