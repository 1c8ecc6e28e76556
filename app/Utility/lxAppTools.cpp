#include "app/Utility/lxAppTools.h"

#include <algorithm>
#include <filesystem>
#include <system_error>
#include <vector>

#include "app/Utility/lxVersionInfo.h"
#include "platform/os/Module.h"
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

namespace fs = std::filesystem;

namespace {

bool IsSeparator(char c) {
  return c == '/' || c == '\\';
}

std::string OsPath(std::string_view p) {
  std::string s(p);
  for (char& c : s)
    if (c == '\\') c = '/';
  return s;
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

bool FileExists(std::string_view name) {
  std::error_code ec;
  return fs::is_regular_file(OsPath(name), ec);
}

char Upper(char c) {
  return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c;
}

// "*" any run, "?" one character; letters without regard to case.
bool Matches(std::string_view name, std::string_view mask) {
  if (mask == "*.*") return true;
  size_t n = 0, m = 0, starM = std::string_view::npos, starN = 0;
  while (n < name.size()) {
    if (m < mask.size() && (mask[m] == '?' || Upper(mask[m]) == Upper(name[n]))) {
      ++n;
      ++m;
    } else if (m < mask.size() && mask[m] == '*') {
      starM = m++;
      starN = n;
    } else if (starM != std::string_view::npos) {
      m = starM + 1;
      n = ++starN;
    } else {
      return false;
    }
  }
  while (m < mask.size() && mask[m] == '*') ++m;
  return m == mask.size();
}

}  // namespace

void InitAppTools() {
  std::string program = os::GetModuleFileName();
  AppFolder = ExcludeTrailingBackslashes(program.substr(0, NameStart(program)));
  AppFileName = program.substr(NameStart(program));
  AppBaseName = ChangeFileExt(AppFileName, "");
  AppIniFile = ChangeFileExt(program, ".ini");
  AppLogFile = ChangeFileExt(program, ".log");

  TVersionInfo info(program);
  if (!info.HasVersionInfo())
    throw rtl::Exception("This application has no Version Info - ABORTING");
  AppInternalName = info.GetStringValue("InternalName");
  AppDescription = info.GetStringValue("FileDescription");
  AppVersion = info.VersionText();
  AppVersionBuild = info.VersionTextWithBuild();
  AppCopyright = info.GetStringValue("LegalCopyright");
  AppProductName = info.GetStringValue("ProductName");
  AppVersionTag = rtl::StringReplace(
      rtl::StringReplace(AppInternalName + "_" + AppVersionBuild, "  ", " ", rtl::rfReplaceAll),
      " ", "_", rtl::rfReplaceAll);
  std::string commonAppData;
  os::SHGetSpecialFolderPath(os::CSIDL_COMMON_APPDATA, commonAppData);
  AppProductFolder =
      (fs::path(commonAppData) / AppProductName / ("v" + rtl::IntToStr(info.MajorVersion())))
          .string();
}

void lxAppTools_Finalize() {
  for (std::string* s : {&AppFolder, &AppFileName, &AppBaseName, &AppIniFile, &AppLogFile,
                         &AppInternalName, &AppDescription, &AppVersion, &AppVersionBuild,
                         &AppCopyright, &AppProductName, &AppVersionTag, &AppProductFolder})
    s->clear();
}

bool CopyFileTo(std::string_view source, std::string_view dest, bool overwrite) {
  std::error_code ec;
  if (!fs::is_regular_file(OsPath(source), ec)) return false;
  bool copied =
      fs::copy_file(OsPath(source), OsPath(dest),
                    overwrite ? fs::copy_options::overwrite_existing : fs::copy_options::none, ec);
  return copied && !ec;
}

bool RecycleFile(std::string_view fileName, bool toRecycleBin) {
  if (!FileExists(fileName)) return true;
  std::error_code ec;
  if (!toRecycleBin) return fs::remove(OsPath(fileName), ec) && !ec;
  fs::path full = fs::absolute(OsPath(fileName), ec);
  if (ec) return false;
  os::SHFILEOPSTRUCT op;
  op.wFunc = os::FO_DELETE;
  op.pFrom = full.lexically_normal().string() + std::string(2, '\0');
  op.fFlags = os::FOF_ALLOWUNDO | os::FOF_NOCONFIRMATION | os::FOF_SILENT;
  return os::SHFileOperation(op) == 0;
}

bool MoveFileRecycle(std::string_view source, std::string_view dest) {
  if (!CopyFileTo(source, dest, true)) return false;
  return RecycleFile(source, true);
}

int64_t GetFileSizeByName(std::string_view pattern) {
  std::string p = OsPath(pattern);
  size_t start = NameStart(p);
  std::string mask = p.substr(start);
  std::error_code ec;
  if (mask.find_first_of("*?") == std::string::npos) {
    if (fs::is_regular_file(p, ec)) return static_cast<int64_t>(fs::file_size(p, ec));
    return 0;
  }
  fs::path folder = start == 0 ? fs::path(".") : fs::path(p.substr(0, start));
  std::vector<fs::directory_entry> found;
  for (const fs::directory_entry& e : fs::directory_iterator(folder, ec))
    if (Matches(e.path().filename().string(), mask)) found.push_back(e);
  if (found.empty()) return 0;
  auto first = std::min_element(found.begin(), found.end(), [](const auto& a, const auto& b) {
    return rtl::CompareText(a.path().filename().string(), b.path().filename().string()) < 0;
  });
  return first->is_regular_file(ec) ? static_cast<int64_t>(first->file_size(ec)) : 0;
}

std::string ExcludeTrailingBackslashes(std::string_view path) {
  std::string s = rtl::Trim(path);
  bool rooted = !s.empty() && s[0] == '/';
  while (!s.empty() && IsSeparator(s.back())) s = rtl::Trim(s.substr(0, s.size() - 1));
  if (s.empty() && rooted) return "/";
  return s;
}

}  // namespace qx
