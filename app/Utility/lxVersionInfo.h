// Reader of a program's version block: the fixed file information, the translations and
// the named strings of the first translation.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/os/VersionInfo.h"
#include "platform/rtl/System.h"

namespace qx {

class TVersionInfo : public rtl::TObject {
  RTL_CLASS(TVersionInfo, rtl::TObject)
 public:
  // The running program's file.
  TVersionInfo();
  // When the file exists and has a version block, the block is read: "Can't load version
  // information" when it cannot be, "Can't read fixed file information" without a fixed
  // part, "Fixed file information record wrong size" when it is not 52 bytes. Otherwise
  // the object has no version information.
  explicit TVersionInfo(std::string fileName);

  bool HasVersionInfo() const { return hasVersionInfo_; }
  const std::string& FileName() const { return fileName_; }

  // The named string of the first translation, empty when missing. Asserts
  // "Error : NO version information" without a version block.
  std::string GetStringValue(std::string_view name);
  // The translation as 8 upper-case hexadecimal digits (language, code page). Asserts
  // that there is a version block and that the index is valid.
  std::string TranslationText(int index) const;
  int TranslationCount() const { return static_cast<int>(translations_.size()); }

  uint16_t MajorVersion() const { return static_cast<uint16_t>(fixed_.dwFileVersionMS >> 16); }
  uint16_t MinorVersion() const { return static_cast<uint16_t>(fixed_.dwFileVersionMS); }
  uint16_t ReleaseNumber() const { return static_cast<uint16_t>(fixed_.dwFileVersionLS >> 16); }
  uint16_t BuildNumber() const { return static_cast<uint16_t>(fixed_.dwFileVersionLS); }
  // "8.0a": major, ".", minor and the release as a letter (1 "a" .. 26 "z", 0 "`", 27 or
  // more "?").
  std::string VersionText() const;
  // VersionText + " [" + build + "]".
  std::string VersionTextWithBuild() const;

 private:
  std::string fileName_;
  os::VS_FIXEDFILEINFO fixed_{};
  std::vector<std::pair<uint16_t, uint16_t>> translations_;
  bool hasVersionInfo_ = false;
  std::vector<uint8_t> block_;
};

}  // namespace qx
