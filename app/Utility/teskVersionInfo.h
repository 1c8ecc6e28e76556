// The second reader of a program's version block: the strings of the first translation by
// index, the language name and the four version numbers.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/rtl/System.h"

namespace qx {

class TteskVersionInfo : public rtl::TObject {
  RTL_CLASS(TteskVersionInfo, rtl::TObject)
 public:
  // Loads the running program's file; an error while loading leaves the object without
  // information.
  TteskVersionInfo();

  // When the file exists: reads its version block, its first translation and that
  // translation's language name; HasInformation tells whether it has a block.
  void LoadFromFile(std::string_view fileName);
  bool HasInformation() const { return hasInformation_; }

  // 0: the language name; 1 to 11: "CompanyName", "FileDescription", "FileVersion",
  // "InternalName", "LegalCopyright", "LegalTrademarks", "OriginalFilename",
  // "ProductName", "ProductVersion", "Comments", "SortIndex" (at most 254 characters);
  // empty when missing or for any other index.
  std::string ValueByIndex(int index);
  // 0 major, 1 minor, 2 release, 3 build; 0 for any other index or without a fixed part.
  uint16_t VersionPart(int index) const;

  // The first translation as 8 upper-case hexadecimal digits (language, code page).
  const std::string& Translation() const { return translation_; }
  const std::string& LanguageName() const { return languageName_; }

 private:
  std::string fileName_;
  bool hasInformation_ = false;
  std::vector<uint8_t> block_;
  void* value_ = nullptr;  // the last queried value
  uint32_t valueLength_ = 0;
  std::string translation_;
  std::string languageName_;
  std::vector<uint8_t> block2_;
  const void* fixed_ = nullptr;  // inside block2_
};

}  // namespace qx
