/*
 * Collects facts about the machine into global strings once and empties them at the end.
 * lxSysInfo_Initialize asks for the folders, then the operating system, the names and the
 * processor; a question that fails leaves an empty or stand-by text instead of raising an error.
 * The globals have no lock, so they are meant to be read between lxSysInfo_Initialize and
 * lxSysInfo_Finalize.
 */
#include "app/Utility/lxSysInfo.h"

#include <pwd.h>
#include <sys/utsname.h>
#include <unistd.h>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

#include <fstream>

#include "platform/os/Files.h"
#include "platform/os/Shell.h"
#include "platform/rtl/SysUtils.h"

namespace qx {

std::string ProgramFilesFolder;
std::string CommonAppDataFolder;
std::string PersonalFolder;
std::string WindowsFolder;
std::string DrivesFolder;
std::string SystemFolder;
std::string AppDataFolder;
std::string SendToFolder;
std::string PicturesFolder;
std::string VideoFolder;
std::string MusicFolder;
std::string SystemTempFolder;
std::string WindowsName;
std::string WindowsVersionText;
std::string WindowsServicePack;
std::string WindowsBuild;
bool IsWinNT = false;
bool IsWinXP = false;
bool IsVistaOrLater = false;
std::string UserName;
std::string ComputerName;
std::string DomainName;
std::string CpuName;

namespace {

// Takes the lowest byte first, the order in which the processor packs text into a register:
// 0x756E6547 gives "Genu".
std::string RegisterText(uint32_t r) {
  std::string s(4, '\0');
  for (int i = 0; i < 4; ++i) s[static_cast<size_t>(i)] = static_cast<char>((r >> (8 * i)) & 0xFF);
  return s;
}

// The value of PRETTY_NAME in /etc/os-release, without its quotes.
std::string SystemPrettyName() {
  // A file that cannot be opened ends the loop at once, and the answer is empty.
  std::ifstream in("/etc/os-release");
  std::string line;
  while (std::getline(in, line)) {
    // Searching backwards from position 0 can match only at the start of the line. The prefix is
    // 12 characters long, which is where the value is cut below.
    if (line.rfind("PRETTY_NAME=", 0) != 0) continue;
    std::string v = line.substr(12);
    // At least two characters are required, so that a lone quote is not taken for both the opening
    // and the closing one.
    if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front())
      v = v.substr(1, v.size() - 2);
    return v;
  }
  return {};
}

void ReadOperatingSystem() {
  // The stand-by texts come first, so they remain when uname fails.
  WindowsName = "Windows";
  WindowsBuild = "?";
  WindowsVersionText.clear();
  WindowsServicePack.clear();
  IsWinNT = IsWinXP = IsVistaOrLater = false;
  utsname u{};
  if (::uname(&u) != 0) return;
  WindowsName = u.sysname;
  WindowsBuild = u.release;
  unsigned major = 0;
  unsigned minor = 0;
  const std::string release = u.release;
  size_t i = 0;
  // Reads digits up to the first other character, then the same after one full stop: "6.10.3-2"
  // gives 6 and 10. A part without digits counts as 0.
  while (i < release.size() && release[i] >= '0' && release[i] <= '9')
    major = major * 10 + static_cast<unsigned>(release[i++] - '0');
  if (i < release.size() && release[i] == '.') {
    ++i;
    while (i < release.size() && release[i] >= '0' && release[i] <= '9')
      minor = minor * 10 + static_cast<unsigned>(release[i++] - '0');
  }
  WindowsVersionText = rtl::Format("%d.%d ", {major, minor});
  WindowsServicePack = SystemPrettyName();
}

void ReadNames() {
  // Stays in place when the user has no entry, an empty name, or an entry too large for the
  // buffer.
  UserName = "No Logged On User -- ???";
  passwd pw{};
  passwd* found = nullptr;
  // getpwuid_r puts the name in this buffer and found only points into it, so the name is copied
  // to UserName before the buffer goes.
  std::string buffer(16384, '\0');
  if (::getpwuid_r(::geteuid(), &pw, buffer.data(), buffer.size(), &found) == 0 && found &&
      found->pw_name && *found->pw_name)
    UserName = found->pw_name;
  char host[256] = {};
  ComputerName.clear();
  DomainName.clear();
  if (::gethostname(host, sizeof(host) - 1) == 0) {
    const std::string name = host;
    const size_t dot = name.find('.');
    // Without a full stop the position is npos and the whole name is taken; "pc1.lab.test" gives
    // "pc1" and the domain "lab.test".
    ComputerName = name.substr(0, dot);
    if (dot != std::string::npos) DomainName = name.substr(dot + 1);
  }
}

}  // namespace

std::string GetSpecialFolderPath(int csidl) {
  std::string path;
  // On failure the answer is empty whatever the call may have left in path.
  if (!os::SHGetSpecialFolderPath(csidl, path)) return {};
  return path;
}

std::string CpuNameFromLeaves(uint32_t maxExtendedLeaf,
                              const std::array<std::array<uint32_t, 4>, 3>& brand) {
  // ReadCpuName passes 0 on processors other than x86, which also ends here.
  if (maxExtendedLeaf <= 0x80000000u) return "Could NOT identify CPU";
  // The 48 bytes of the three leaves, EAX to EDX each, are one text that ends at its first
  // zero character; processors pad it with blanks on either side.
  std::string text;
  for (const auto& leaf : brand)
    for (uint32_t r : leaf) text += RegisterText(r);
  // Going through c_str cuts the text at its first zero byte; trimming before that would miss
  // blanks standing in front of the zero.
  return rtl::Trim(std::string(text.c_str()));
}

std::string ReadCpuName() {
  uint32_t maxLeaf = 0;
  std::array<std::array<uint32_t, 4>, 3> brand{};
#if defined(__x86_64__) || defined(__i386__)
  unsigned a = 0, b = 0, c = 0, d = 0;
  __cpuid(0x80000000u, a, b, c, d);
  maxLeaf = a;
  // The name leaves are read only when the processor reports extended leaves beyond the first;
  // otherwise brand stays zero and is not used.
  if (maxLeaf > 0x80000000u) {
    for (unsigned leaf = 0; leaf < 3; ++leaf) {
      __cpuid(0x80000002u + leaf, a, b, c, d);
      brand[leaf] = {a, b, c, d};
    }
  }
#endif
  return CpuNameFromLeaves(maxLeaf, brand);
}

// No step reads a global set by another, so their order is free. Calling it again overwrites the
// earlier answers.
void lxSysInfo_Initialize() {
  ProgramFilesFolder = GetSpecialFolderPath(os::CSIDL_PROGRAM_FILES);
  CommonAppDataFolder = GetSpecialFolderPath(os::CSIDL_COMMON_APPDATA);
  PersonalFolder = GetSpecialFolderPath(os::CSIDL_PERSONAL);
  WindowsFolder = GetSpecialFolderPath(os::CSIDL_WINDOWS);
  DrivesFolder = GetSpecialFolderPath(os::CSIDL_DRIVES);
  SystemFolder = GetSpecialFolderPath(os::CSIDL_SYSTEM);
  AppDataFolder = GetSpecialFolderPath(os::CSIDL_APPDATA);
  SendToFolder = GetSpecialFolderPath(os::CSIDL_SENDTO);
  PicturesFolder = GetSpecialFolderPath(os::CSIDL_MYPICTURES);
  VideoFolder = GetSpecialFolderPath(os::CSIDL_MYVIDEO);
  MusicFolder = GetSpecialFolderPath(os::CSIDL_MYMUSIC);
  SystemTempFolder = os::GetTempPath();
  ReadOperatingSystem();
  ReadNames();
  CpuName = ReadCpuName();
}

void lxSysInfo_Finalize() {
  // A string added to the globals needs an entry here as well as its assignment at start-up, or it
  // keeps its text after the end.
  for (std::string* s :
       {&ProgramFilesFolder, &CommonAppDataFolder, &PersonalFolder,     &WindowsFolder,
        &DrivesFolder,       &SystemFolder,        &AppDataFolder,      &SendToFolder,
        &PicturesFolder,     &VideoFolder,         &MusicFolder,        &SystemTempFolder,
        &WindowsName,        &WindowsVersionText,  &WindowsServicePack, &WindowsBuild,
        &UserName,           &ComputerName,        &DomainName,         &CpuName})
    s->clear();
  IsWinNT = IsWinXP = IsVistaOrLater = false;
}

}  // namespace qx
