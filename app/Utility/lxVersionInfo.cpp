/*
 * Loads a file's whole version block once, in the constructor, and answers later questions from
 * that copy. The numeric version comes from the fixed part, while named strings are looked up in
 * the block by a path that includes the first translation. A missing file, or one without a block,
 * leaves an object whose version numbers are zero; check HasVersionInfo before reading strings,
 * since those calls assert.
 */
#include "app/Utility/lxVersionInfo.h"

#include "platform/os/Files.h"
#include "platform/os/Module.h"
#include "platform/rtl/ByteCoding.h"
#include "platform/rtl/SysUtils.h"

namespace qx {

TVersionInfo::TVersionInfo() : TVersionInfo(os::GetModuleFileName()) {}

TVersionInfo::TVersionInfo(std::string fileName) : fileName_(std::move(fileName)) {
  if (!os::FileExists(fileName_)) return;
  uint32_t handle = 0;
  uint32_t size = os::GetFileVersionInfoSize(fileName_, &handle);
  if (size == 0) return;
  hasVersionInfo_ = true;
  block_.assign(size, 0);
  if (!os::GetFileVersionInfo(fileName_, handle, size, block_.data()))
    throw rtl::Exception("Can't load version information");
  void* p = nullptr;
  uint32_t len = 0;
  if (!os::VerQueryValue(block_.data(), "\\", &p, &len))
    throw rtl::Exception("Can't read fixed file information");
  if (len != os::kFixedFileInfoSize)
    throw rtl::Exception("Fixed file information record wrong size");
  fixed_ = os::FixedFileInfoFromBytes(p);
  if (os::VerQueryValue(block_.data(), "\\VarFileInfo\\Translation", &p, &len)) {
    const uint8_t* b = static_cast<const uint8_t*>(p);
    // Each entry is two 16-bit values, language then code page; an incomplete entry at the end is
    // skipped.
    for (uint32_t i = 0; i + 4 <= len; i += 4)
      translations_.emplace_back(rtl::GetU16(b + i), rtl::GetU16(b + i + 2));
  }
}

std::string TVersionInfo::GetStringValue(std::string_view name) {
  if (!hasVersionInfo_)
    rtl::AssertFailed("lxVersionInfo", "Error : NO version information", __LINE__);
  // Needs at least one translation: with none, TranslationText(0) asserts.
  std::string path = "\\StringFileInfo\\" + TranslationText(0) + "\\" + std::string(name);
  void* p = nullptr;
  uint32_t len = 0;
  if (!os::VerQueryValue(block_.data(), path, &p, &len) || len == 0) return std::string();
  const char* s = static_cast<const char*>(p);
  // Stops at the first zero byte or at len, so the terminator is left out and nothing past the
  // value is read.
  size_t n = 0;
  while (n < len && s[n] != 0) ++n;
  return std::string(s, n);
}

std::string TVersionInfo::TranslationText(int index) const {
  if (!hasVersionInfo_)
    rtl::AssertFailed("lxVersionInfo", "Error : NO version information", __LINE__);
  if (index < 0 || index >= TranslationCount())
    rtl::AssertFailed("lxVersionInfo",
                      "Error : " + rtl::IntToStr(index) + " : invalid translation index", __LINE__);
  const auto& [language, codePage] = translations_[static_cast<size_t>(index)];
  // Four digits each with leading zeros: 0x409 and 0x4E4 give 040904E4, the form the string path
  // needs.
  return rtl::Format("%4.4x%4.4x", {language, codePage});
}

std::string TVersionInfo::VersionText() const {
  uint16_t release = ReleaseNumber();
  char letter = release <= 26 ? static_cast<char>(96 + release) : '?';
  return rtl::IntToStr(MajorVersion()) + "." + rtl::IntToStr(MinorVersion()) + letter;
}

std::string TVersionInfo::VersionTextWithBuild() const {
  return VersionText() + " [" + rtl::IntToStr(BuildNumber()) + "]";
}

}  // namespace qx
