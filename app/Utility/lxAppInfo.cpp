#include "app/Utility/lxAppInfo.h"

#include <filesystem>

#include "app/Utility/lxAppTools.h"
#include "app/Utility/teskVersionInfo.h"
#include "platform/os/Module.h"
#include "platform/os/Shell.h"
#include "platform/rtl/SysUtils.h"

namespace qx {

std::string AppInfoFolder;
std::string AppInfoFileName;
std::string AppInfoBaseName;
std::string AppInfoIniFile;
std::string AppInfoLogFile;
std::string AppInfoInternalName;
std::string AppInfoDescription;
std::string AppInfoCopyright;
std::string AppInfoProductName;
std::string AppInfoVersion;
std::string AppInfoVersionBuild;
std::string AppInfoProductFolder;
uint8_t AppInfoState = 0;

namespace {

bool IsSeparator(char c) {
  return c == '/' || c == '\\';
}

size_t NameStart(std::string_view path) {
  size_t p = path.size();
  while (p > 0 && !IsSeparator(path[p - 1])) --p;
  return p;
}

std::string ChangeFileExt(std::string_view name, std::string_view ext) {
  size_t p = name.size();
  while (p > 0 && !IsSeparator(name[p - 1]) && name[p - 1] != '.') --p;
  std::string_view stem = (p > 0 && name[p - 1] == '.') ? name.substr(0, p - 1) : name;
  return std::string(stem) + std::string(ext);
}

}  // namespace

void InitAppInfo() {
  std::string program = os::GetModuleFileName();
  AppInfoFolder = ExcludeTrailingBackslashes(program.substr(0, NameStart(program)));
  AppInfoFileName = program.substr(NameStart(program));
  AppInfoBaseName = ChangeFileExt(AppInfoFileName, "");
  AppInfoIniFile = ChangeFileExt(program, ".ini");
  AppInfoLogFile = ChangeFileExt(program, ".log");

  TteskVersionInfo info;
  if (!info.HasInformation())
    throw rtl::Exception("This application has no Version Info - ABORTING");
  AppInfoInternalName = info.ValueByIndex(4);
  AppInfoDescription = info.ValueByIndex(2);
  AppInfoCopyright = info.ValueByIndex(5);
  AppInfoProductName = info.ValueByIndex(8);
  uint16_t release = info.VersionPart(2);
  char letter = release <= 26 ? static_cast<char>(64 + release) : '?';
  AppInfoVersion =
      rtl::IntToStr(info.VersionPart(0)) + "." + rtl::IntToStr(info.VersionPart(1)) + letter;
  AppInfoVersionBuild = AppInfoVersion + " [" + rtl::IntToStr(info.VersionPart(3)) + "]";
  std::string commonAppData;
  os::SHGetSpecialFolderPath(os::CSIDL_COMMON_APPDATA, commonAppData);
  AppInfoProductFolder = (std::filesystem::path(commonAppData) / AppInfoProductName /
                          ("v" + rtl::IntToStr(info.VersionPart(0))))
                             .string();
}

void lxAppInfo_Finalize() {
  for (std::string* s :
       {&AppInfoFolder, &AppInfoFileName, &AppInfoBaseName, &AppInfoIniFile, &AppInfoLogFile,
        &AppInfoInternalName, &AppInfoDescription, &AppInfoCopyright, &AppInfoProductName,
        &AppInfoVersion, &AppInfoVersionBuild, &AppInfoProductFolder})
    s->clear();
}

}  // namespace qx
