/*
 * Gathers the program's identity into global strings and offers small file helpers. InitAppTools
 * works from the module path to the file names, then to the version block, and raises if that
 * block is absent, which leaves the later strings unset. The helpers build on one another:
 * MoveFileRecycle copies with CopyFileTo and then discards the source through RecycleFile.
 */
#include "app/Utility/lxAppTools.h"

#include "app/Utility/lxDialogs.h"
#include "app/Utility/lxVersionInfo.h"
#include "platform/os/Files.h"
#include "platform/os/Module.h"
#include "platform/os/Paths.h"
#include "platform/os/Shell.h"
#include "platform/rtl/SysUtils.h"

namespace qx {

std::string AppFolder;
std::string AppFileName;
std::string AppBaseName;
std::string AppIniFile;
std::string AppLogFile;
std::string AppInternalName;
std::string AppDescription;
std::string AppVersion;
std::string AppVersionBuild;
std::string AppCopyright;
std::string AppProductName;
std::string AppVersionTag;
std::string AppProductFolder;
uint8_t AppToolsState = 0;

namespace {

bool IsSeparator(char c) {
  return c == '/' || c == '\\';
}

}  // namespace

void InitAppTools() {
  DialogColor = 0xF0FBFF;
  std::string program = os::GetModuleFileName();
  AppFolder = ExcludeTrailingBackslashes(os::ExtractFilePath(program));
  AppFileName = os::ExtractFileName(program);
  AppBaseName = os::ChangeFileExt(AppFileName, "");
  AppIniFile = os::ChangeFileExt(program, ".ini");
  AppLogFile = os::ChangeFileExt(program, ".log");

  TVersionInfo info(program);
  if (!info.HasVersionInfo())
    throw rtl::Exception("This application has no Version Info - ABORTING");
  AppInternalName = info.GetStringValue("InternalName");
  AppDescription = info.GetStringValue("FileDescription");
  AppVersion = info.VersionText();
  AppVersionBuild = info.VersionTextWithBuild();
  AppCopyright = info.GetStringValue("LegalCopyright");
  AppProductName = info.GetStringValue("ProductName");
  // The inner call shrinks double blanks first, so that a pair yields one underscore: "My
  // App_8.0a [1]" becomes "My_App_8.0a_[1]".
  AppVersionTag = rtl::StringReplace(
      rtl::StringReplace(AppInternalName + "_" + AppVersionBuild, "  ", " ", rtl::rfReplaceAll),
      " ", "_", rtl::rfReplaceAll);
  std::string commonAppData;
  os::SHGetSpecialFolderPath(os::CSIDL_COMMON_APPDATA, commonAppData);
  AppProductFolder = os::PathJoin(os::PathJoin(commonAppData, AppProductName),
                                  "v" + rtl::IntToStr(info.MajorVersion()));
}

void lxAppTools_Finalize() {
  for (std::string* s : {&AppFolder, &AppFileName, &AppBaseName, &AppIniFile, &AppLogFile,
                         &AppInternalName, &AppDescription, &AppVersion, &AppVersionBuild,
                         &AppCopyright, &AppProductName, &AppVersionTag, &AppProductFolder})
    s->clear();
}

bool CopyFileTo(std::string_view source, std::string_view dest, bool overwrite) {
  // os::CopyFile takes the opposite flag, fail if the target exists.
  return os::CopyFile(source, dest, !overwrite);
}

bool RecycleFile(std::string_view fileName, bool toRecycleBin) {
  if (!os::FileExists(fileName)) return true;
  if (!toRecycleBin) return os::DeleteFile(fileName);
  os::SHFILEOPSTRUCT op;
  op.wFunc = os::FO_DELETE;
  // The shell reads a list of names that ends with an extra null character, and it needs the full
  // path to move a file to the Recycle Bin rather than delete it outright.
  op.pFrom = os::ExpandFileName(fileName) + std::string(2, '\0');
  op.fFlags = os::FOF_ALLOWUNDO | os::FOF_NOCONFIRMATION | os::FOF_SILENT;
  return os::SHFileOperation(op) == 0;
}

bool MoveFileRecycle(std::string_view source, std::string_view dest) {
  // The source is touched only after a successful copy, so a failure here leaves it in place.
  if (!CopyFileTo(source, dest, true)) return false;
  return RecycleFile(source, true);
}

int64_t GetFileSizeByName(std::string_view pattern) {
  os::WIN32_FIND_DATA data;
  os::HANDLE search = os::FindFirstFile(pattern, data);
  // A missing file and an empty one both answer 0.
  if (search == os::INVALID_HANDLE_VALUE) return 0;
  os::FindClose(search);
  return static_cast<int64_t>(data.nFileSize);
}

std::string ExcludeTrailingBackslashes(std::string_view path) {
  std::string s = rtl::Trim(path);
  bool rooted = !s.empty() && s[0] == '/';
  while (!s.empty() && IsSeparator(s.back())) s = rtl::Trim(s.substr(0, s.size() - 1));
  if (s.empty() && rooted) return "/";
  return s;
}

}  // namespace qx
