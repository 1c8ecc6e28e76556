// Ten special folders computed at start-up for the product's other programs.
#pragma once

#include <string>

namespace qx {

extern std::string SpecialWindowsFolder;        // CSIDL_WINDOWS
extern std::string SpecialSystemFolder;         // CSIDL_SYSTEM
extern std::string SpecialProgramFilesFolder;   // CSIDL_PROGRAM_FILES
extern std::string SpecialCommonAppDataFolder;  // CSIDL_COMMON_APPDATA
extern std::string SpecialAppDataFolder;        // CSIDL_APPDATA
extern std::string SpecialPersonalFolder;       // CSIDL_PERSONAL
extern std::string SpecialDocumentsFolder;      // CSIDL_MYDOCUMENTS
extern std::string SpecialPicturesFolder;       // CSIDL_MYPICTURES
extern std::string SpecialVideoFolder;          // CSIDL_MYVIDEO
extern std::string SpecialMusicFolder;          // CSIDL_MYMUSIC

void lxSpecialFolders_Initialize();
void lxSpecialFolders_Finalize();

}  // namespace qx
