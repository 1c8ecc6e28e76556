/*
 * Fills a set of global strings that describe the running program. InitAppInfo derives the paths
 * from the module's file name, then the texts and version forms from the version block, and raises
 * when there is none. By then the path strings are already set, while the version strings are
 * untouched. lxAppInfo_Finalize empties the strings again.
 */
#include "app/Utility/lxAppInfo.h"

#include "app/Utility/lxAppTools.h"
#include "app/Utility/teskVersionInfo.h"
#include "platform/os/Module.h"
#include "platform/os/Paths.h"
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

void InitAppInfo() {
  std::string program = os::GetModuleFileName();
  AppInfoFolder = ExcludeTrailingBackslashes(os::ExtractFilePath(program));
  AppInfoFileName = os::ExtractFileName(program);
  AppInfoBaseName = os::ChangeFileExt(AppInfoFileName, "");
  AppInfoIniFile = os::ChangeFileExt(program, ".ini");
  AppInfoLogFile = os::ChangeFileExt(program, ".log");

  TteskVersionInfo info;
  if (!info.HasInformation())
    throw rtl::Exception("This application has no Version Info - ABORTING");
  AppInfoInternalName = info.ValueByIndex(4);
  AppInfoDescription = info.ValueByIndex(2);
  AppInfoCopyright = info.ValueByIndex(5);
  AppInfoProductName = info.ValueByIndex(8);
  // The third version part becomes a letter by its place in the alphabet: 64 + 1 is 'A', 64 + 26
  // is 'Z', and a part above 26 shows as '?'.
  uint16_t release = info.VersionPart(2);
  char letter = release <= 26 ? static_cast<char>(64 + release) : '?';
  AppInfoVersion =
      rtl::IntToStr(info.VersionPart(0)) + "." + rtl::IntToStr(info.VersionPart(1)) + letter;
  // Parts 8, 0, 2 and 5 give "8.0B" above and "8.0B [5]" here.
  AppInfoVersionBuild = AppInfoVersion + " [" + rtl::IntToStr(info.VersionPart(3)) + "]";
  std::string commonAppData;
  os::SHGetSpecialFolderPath(os::CSIDL_COMMON_APPDATA, commonAppData);
  // Only the first version part enters the folder name, so versions that share it share a folder.
  AppInfoProductFolder = os::PathJoin(os::PathJoin(commonAppData, AppInfoProductName),
                                      "v" + rtl::IntToStr(info.VersionPart(0)));
}

void lxAppInfo_Finalize() {
  for (std::string* s :
       {&AppInfoFolder, &AppInfoFileName, &AppInfoBaseName, &AppInfoIniFile, &AppInfoLogFile,
        &AppInfoInternalName, &AppInfoDescription, &AppInfoCopyright, &AppInfoProductName,
        &AppInfoVersion, &AppInfoVersionBuild, &AppInfoProductFolder})
    s->clear();
}

}  // namespace qx
