/*
 * Fills ten global strings with folder paths and empties them again, both by walking one table.
 * The strings are empty before lxSpecialFolders_Initialize and after lxSpecialFolders_Finalize,
 * and nothing guards them, so other threads should read them only between the two calls.
 */
#include "app/Utility/lxSpecialFolders.h"

#include "app/Utility/lxSysInfo.h"
#include "platform/os/Shell.h"

namespace qx {

std::string SpecialWindowsFolder;
std::string SpecialSystemFolder;
std::string SpecialProgramFilesFolder;
std::string SpecialCommonAppDataFolder;
std::string SpecialAppDataFolder;
std::string SpecialPersonalFolder;
std::string SpecialDocumentsFolder;
std::string SpecialPicturesFolder;
std::string SpecialVideoFolder;
std::string SpecialMusicFolder;

namespace {
struct TEntry {
  std::string* target;
  int csidl;
};
// Pairs each global with its folder number. A new folder needs only its variable, its declaration
// in the header and a row here.
const TEntry kFolders[] = {
    {&SpecialWindowsFolder, os::CSIDL_WINDOWS},
    {&SpecialSystemFolder, os::CSIDL_SYSTEM},
    {&SpecialProgramFilesFolder, os::CSIDL_PROGRAM_FILES},
    {&SpecialCommonAppDataFolder, os::CSIDL_COMMON_APPDATA},
    {&SpecialAppDataFolder, os::CSIDL_APPDATA},
    {&SpecialPersonalFolder, os::CSIDL_PERSONAL},
    {&SpecialDocumentsFolder, os::CSIDL_MYDOCUMENTS},
    {&SpecialPicturesFolder, os::CSIDL_MYPICTURES},
    {&SpecialVideoFolder, os::CSIDL_MYVIDEO},
    {&SpecialMusicFolder, os::CSIDL_MYMUSIC},
};
}  // namespace

void lxSpecialFolders_Initialize() {
  for (const TEntry& e : kFolders) *e.target = GetSpecialFolderPath(e.csidl);
}

void lxSpecialFolders_Finalize() {
  for (const TEntry& e : kFolders) e.target->clear();
}

}  // namespace qx
