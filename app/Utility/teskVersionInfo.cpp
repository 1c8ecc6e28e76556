/*
 * Reads a program file's version block twice, into two buffers: block_ serves the strings and
 * block2_ the fixed part with the version numbers. LoadFromFile first finds the translation, whose
 * hexadecimal form ValueByIndex later puts into the path of each string it looks up. value_ and
 * fixed_ point into these buffers, so they hold only until the next load.
 */
#include "app/Utility/teskVersionInfo.h"

#include "app/Utility/teskLog.h"
#include "platform/os/Files.h"
#include "platform/os/Module.h"
#include "platform/os/OsError.h"
#include "platform/os/VersionInfo.h"
#include "platform/rtl/SysUtils.h"

namespace qx {

namespace {

const char* const kValueNames[] = {"CompanyName",      "FileDescription", "FileVersion",
                                   "InternalName",     "LegalCopyright",  "LegalTrademarks",
                                   "OriginalFilename", "ProductName",     "ProductVersion",
                                   "Comments",         "SortIndex"};

}  // namespace

TteskVersionInfo::TteskVersionInfo() {
  try {
    LoadFromFile(os::GetModuleFileName());
  } catch (...) {
    hasInformation_ = false;
  }
}

void TteskVersionInfo::LoadFromFile(std::string_view fileName) {
  // A missing file leaves the information of an earlier load untouched.
  if (!os::FileExists(fileName)) return;
  fileName_ = std::string(fileName);
  hasInformation_ = false;
  // Dropped before block2_ can be refilled, so an early return leaves no pointer to old bytes.
  fixed_ = nullptr;
  uint32_t handle = 0;
  uint32_t size = os::GetFileVersionInfoSize(fileName_, &handle);
  if (size == 0) return;
  block_.assign(size, 0);
  if (!os::GetFileVersionInfo(fileName_, handle, size, block_.data())) return;

  // The first translation; a value shorter than a whole pair reads its missing bytes as 0.
  uint32_t translation = 0;
  if (os::VerQueryValue(block_.data(), "\\VarFileInfo\\Translation", &value_, &valueLength_) &&
      valueLength_ >= 2) {
    const uint8_t* b = static_cast<const uint8_t*>(value_);
    // Puts the bytes together with the lowest first: 09 04 E4 04 becomes 04E40409, so the low half
    // gives language 0409, the high half gives code page 04E4, and the path part is "040904E4".
    for (uint32_t i = 0; i < 4 && i < valueLength_; ++i) translation |= uint32_t{b[i]} << (8 * i);
  }
  uint16_t language = static_cast<uint16_t>(translation);
  translation_ = rtl::Format("%.4x%.4x", {language, static_cast<uint16_t>(translation >> 16)});
  languageName_ = os::VerLanguageName(language).substr(0, 255);
  // Set before the second read, so the strings stay available even when the fixed part can't be
  // had.
  hasInformation_ = true;

  uint32_t size2 = os::GetFileVersionInfoSize(fileName_, &handle);
  if (size2 == 0) {
    if (AppLog)
      AppLog->Log(0, "GetFileVersionInfoSize error #:" + rtl::IntToStr(os::GetLastError()));
    return;
  }
  block2_.assign(size2, 0);
  void* p = nullptr;
  uint32_t len = 0;
  // The length must match exactly before the bytes are taken as the fixed structure; otherwise
  // fixed_ stays null and VersionPart answers 0.
  if (os::GetFileVersionInfo(fileName_, handle, size2, block2_.data()) &&
      os::VerQueryValue(block2_.data(), "\\", &p, &len) && len == os::kFixedFileInfoSize)
    fixed_ = p;
}

std::string TteskVersionInfo::ValueByIndex(int index) {
  if (index == 0) return languageName_;
  if (index < 1 || index > 11 || !hasInformation_) return std::string();
  // The table starts at 0 while the string indexes start at 1, so index 3 takes entry 2,
  // "FileVersion".
  std::string path = "\\StringFileInfo\\" + translation_ + "\\" + kValueNames[index - 1];
  if (!os::VerQueryValue(block_.data(), path, &value_, &valueLength_) || valueLength_ == 0)
    return std::string();
  const char* s = static_cast<const char*>(value_);
  // Stops at the value's length, at 254 characters or at a zero byte, whichever comes first, as
  // the value need not end with a zero.
  size_t n = 0;
  while (n < valueLength_ && n < 254 && s[n] != 0) ++n;
  return std::string(s, n);
}

uint16_t TteskVersionInfo::VersionPart(int index) const {
  if (!fixed_) return 0;
  os::VS_FIXEDFILEINFO f = os::FixedFileInfoFromBytes(fixed_);
  switch (index) {
    case 0:
      // Two 16-bit numbers share each word: 00060002 gives major 6 here and minor 2 in the next
      // case.
      return static_cast<uint16_t>(f.dwFileVersionMS >> 16);
    case 1:
      return static_cast<uint16_t>(f.dwFileVersionMS);
    case 2:
      return static_cast<uint16_t>(f.dwFileVersionLS >> 16);
    case 3:
      return static_cast<uint16_t>(f.dwFileVersionLS);
    default:
      return 0;
  }
}

}  // namespace qx
