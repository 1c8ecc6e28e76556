/*
 * Moves settings from one INI file to another, one key at a time. TransferIniSettings opens both
 * files and hands TransferIniValue first the rows of kMoves, then each key found in the old
 * "Colour" section. Of the fixed rows, "Trace" and "KeyDelay" change section, from "System" to
 * "Common"; the others keep section and key.
 */
#include "app/product/QX6iniTransfer.h"

#include <memory>

#include "platform/rtl/Classes.h"

namespace qx {

namespace {

struct TKeyMove {
  const char* oldSection;
  const char* oldKey;
  const char* newSection;
  const char* newKey;
};

const TKeyMove kMoves[] = {
    {"System", "Trace", "Common", "Trace"},
    {"System", "KeyDelay", "Common", "KeyDelay"},
    {"Print", "LeftOffset", "Print", "LeftOffset"},
    {"Print", "TopOffset", "Print", "TopOffset"},
    {"Barcodes", "ActionLoans", "Barcodes", "ActionLoans"},
    {"Barcodes", "ActionReturns", "Barcodes", "ActionReturns"},
    {"Barcodes", "ActionReserves", "Barcodes", "ActionReserves"},
    {"Barcodes", "ActionReserveMgr", "Barcodes", "ActionReserveMgr"},
    {"Barcodes", "ActionStocktake", "Barcodes", "ActionStocktake"},
    {"Barcodes", "ReaderKind", "Barcodes", "ReaderKind"},
};

}  // namespace

void TransferIniValue(os::TCustomIniFile& oldIni, os::TCustomIniFile& newIni,
                      std::string_view oldSection, std::string_view oldKey,
                      std::string_view newSection, std::string_view newKey) {
  if (newIni.ValueExists(newSection, newKey)) return;
  // The write comes before the delete, so a write that throws leaves the old key in place.
  newIni.WriteString(newSection, newKey, oldIni.ReadString(oldSection, oldKey, ""));
  oldIni.DeleteKey(oldSection, oldKey);
}

void TransferIniSettings(std::string_view oldFile, std::string_view newFile) {
  auto oldIni = rtl::MakeOwned<os::TIniFile>(std::string(oldFile));
  auto newIni = rtl::MakeOwned<os::TIniFile>(std::string(newFile));
  rtl::TStringList colours;
  // The names are collected up front because the moves below delete keys from this same section.
  oldIni->ReadSection("Colour", colours);
  for (const TKeyMove& m : kMoves)
    TransferIniValue(*oldIni, *newIni, m.oldSection, m.oldKey, m.newSection, m.newKey);
  for (int i = 0; i < colours.Count(); ++i)
    TransferIniValue(*oldIni, *newIni, "Colour", colours[i], "Colour", colours[i]);
}

}  // namespace qx
