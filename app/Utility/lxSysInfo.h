// Facts about the machine, collected once at start-up: the special folders, the operating
// system, the user, computer and domain names, and the processor's name.
//
// On this platform the operating-system texts describe the running kernel and system:
// WindowsName is the kernel's name ("Linux"), WindowsVersionText its major and minor
// version ("6.1 ", with the trailing blank), WindowsBuild its whole release text and
// WindowsServicePack the system's name from /etc/os-release (PRETTY_NAME), empty when
// unknown. The Windows family flags are all False here.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace qx {

// Special folders (empty when the folder does not exist on this platform).
extern std::string ProgramFilesFolder;   // CSIDL_PROGRAM_FILES
extern std::string CommonAppDataFolder;  // CSIDL_COMMON_APPDATA
extern std::string PersonalFolder;       // CSIDL_PERSONAL
extern std::string WindowsFolder;        // CSIDL_WINDOWS
extern std::string DrivesFolder;         // CSIDL_DRIVES
extern std::string SystemFolder;         // CSIDL_SYSTEM
extern std::string AppDataFolder;        // CSIDL_APPDATA
extern std::string SendToFolder;         // CSIDL_SENDTO
extern std::string PicturesFolder;       // CSIDL_MYPICTURES
extern std::string VideoFolder;          // CSIDL_MYVIDEO
extern std::string MusicFolder;          // CSIDL_MYMUSIC
extern std::string SystemTempFolder;     // the temporary folder, with a trailing separator

// The operating system.
extern std::string WindowsName;
extern std::string WindowsVersionText;
extern std::string WindowsServicePack;
extern std::string WindowsBuild;
extern bool IsWinNT;
extern bool IsWinXP;
extern bool IsVistaOrLater;

// Names: the user ("No Logged On User -- ???" when it cannot be told), the computer and
// the DNS domain (the part of the host name after its first full stop; empty without one).
extern std::string UserName;
extern std::string ComputerName;
extern std::string DomainName;

extern std::string CpuName;

// The path of a special folder; empty when it does not exist here.
std::string GetSpecialFolderPath(int csidl);

// The processor's name from its identification leaves: maxExtendedLeaf is what leaf
// 80000000h answers in EAX, brand the EAX, EBX, ECX and EDX of leaves 80000002h to
// 80000004h, as one text up to its first zero character, trimmed. "Could NOT identify CPU"
// when the extended leaves are missing.
std::string CpuNameFromLeaves(uint32_t maxExtendedLeaf,
                              const std::array<std::array<uint32_t, 4>, 3>& brand);
// The running processor's name.
std::string ReadCpuName();

void lxSysInfo_Initialize();
void lxSysInfo_Finalize();

}  // namespace qx
