/*
 * Computes where the installation keeps its files and creates the folders on the way.
 * InitBaseFolders must run first, because it sets the two roots from which SetupBaseFolders builds
 * the other paths; qxBaseFolders_Finalize empties them all. The paths are plain globals without a
 * lock, so they should be settled before other threads read them. A folder that cannot be made
 * stops the sequence with an exception, which leaves the later paths as they were.
 */
#include "app/product/qxBaseFolders.h"

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "app/Utility/lxAppTools.h"
#include "app/Utility/lxINI.h"
#include "platform/os/Files.h"
#include "platform/os/Module.h"
#include "platform/os/OsError.h"
#include "platform/os/Paths.h"
#include "platform/os/Shell.h"
#include "platform/rtl/SysUtils.h"

namespace qx {

std::string BaseFolder, BaseDataFolder;
std::string TempFolder, LogFolder, ConfigFolder, BackupFolder, CoverFolder, PhotoFolder, AuthFolder,
    GMDicoFolder, GENREicoFolder, SoundFolder, ClientDataFolder, ClientHelpFolder,
    ClientToolsFolder, ClientReportsFolder;
// MarcIniFile and ClientIniFile depend on the mode: below ClientDataFolder for a client, below
// MasterClientFolder for a server.
std::string MarcIniFile, ClientIniFile, LabelsXmlFile, LayoutsXmlFile, LabelIniFile, CommsIniFile,
    SystemIniFile, ResMgrIniFile, PatMgrIniFile, CircIniFile, SearchIniFile, ReportsIniFile,
    SysUtilsIniFile, AddinIniFile;
std::string DBbakFolder, DBresFolder, ServerDataFolder, ServerEmailFolder, MasterFolder,
    MasterClientFolder, MasterHelpFolder, MasterToolsFolder, MasterSoundFolder,
    MasterGENREicoFolder, MasterGMDicoFolder, MasterReportsFolder, WWWFolder, WWWHelpFolder,
    WWWeFileFolder, WWWimgFolder;
std::string GlobalIniFile, DBInitFile, ServerInitFile, ServerCfgFile;

namespace fs = std::filesystem;

namespace {

std::string Join(std::string_view folder, std::string_view name) {
  return os::PathJoin(folder, name);
}

// Creates the folder with all missing parents.
void ForceFolder(const std::string& path) {
  std::error_code ec;
  std::string p = path.empty() ? std::string() : os::ToOsPath(os::ResolveFileNameCase(path));
  // A folder that already exists ends the work here, so running the set-up again is harmless to
  // it.
  if (!p.empty() && fs::is_directory(p, ec)) return;
  if (!p.empty()) fs::create_directories(p, ec);
  // Three cases end in the exception: an empty path, a failed creation, and a path that is still
  // no folder afterwards. An empty path skips the file system calls, leaves ec unset and so
  // reports ERROR_PATH_NOT_FOUND.
  if (p.empty() || ec || !fs::is_directory(p, ec)) {
    uint32_t code = ec ? os::WinErrorFromErrno(ec.value(), os::TErrnoContext::PathNotFound)
                       : os::ERROR_PATH_NOT_FOUND;
    throw rtl::EOSError(
        rtl::Format("Unable to create directory \"%s\". %s", {path, os::SysErrorMessage(code)}),
        code);
  }
}

// "C:\..." or "C:...": a path on a Windows drive, which names nothing here (as a relative
// name it would make a folder "C:" in the working folder).
bool IsDriveLetterPath(std::string_view path) {
  // "C:\Data" and "d:data" match, "/srv/data" does not. The length test comes first because
  // path[1] may not be read in a shorter text.
  return path.size() >= 2 && path[1] == ':' &&
         ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z'));
}

}  // namespace

std::string FolderSettingWarning;

// Sets the data root in two steps: the default first, then the value from the information file if
// there is one and it is usable. Both roots are created only at the end, so a default that the
// setting replaces leaves no folder behind.
void InitBaseFolders() {
  std::string programFiles, commonAppData;
  os::SHGetSpecialFolderPath(os::CSIDL_PROGRAM_FILES, programFiles);
  os::SHGetSpecialFolderPath(os::CSIDL_COMMON_APPDATA, commonAppData);

  BaseFolder = ExcludeTrailingBackslashes(Join(Join(programFiles, "Quorvantis"), "v8"));
  // Without an installed folder the program's own folder becomes the root, and the information
  // file is then looked for there.
  if (!os::DirectoryExists(BaseFolder))
    BaseFolder = ExcludeTrailingBackslashes(os::ExtractFilePath(os::GetModuleFileName()));
  BaseDataFolder = Join(Join(commonAppData, "Quorvantis"), "v8");
  // Cleared on every run, so that a warning from an earlier run does not outlast a corrected
  // setting.
  FolderSettingWarning.clear();
  std::string info = Join(BaseFolder, "QX6info.ini");
  if (os::FileExists(info)) {
    // The default goes in as the fallback, so a file without the key changes nothing.
    std::string setting = IniReadString(info, "Folders", "BaseData", BaseDataFolder);
    if (!IsDriveLetterPath(setting))
      BaseDataFolder = std::move(setting);
    else
      FolderSettingWarning = rtl::Format(
          "The data folder \"%s\" (BaseData in section Folders of \"%s\") is a Windows drive "
          "path and cannot be used here; the data folder is \"%s\".",
          {setting, info, BaseDataFolder});
  }
  ForceFolder(BaseFolder);
  ForceFolder(BaseDataFolder);
}

// Reads the setting afresh and may change the roots. Paths already derived from them do not follow
// until SetupBaseFolders runs again.
void RecomputeBaseFolders() {
  InitBaseFolders();
}

// The path is stored before the folder is created, so target already holds the new value when
// ForceFolder throws.
void AssignFolder(std::string& target, std::string path) {
  target = std::move(path);
  ForceFolder(target);
}

// Needs both roots from InitBaseFolders. The steps build on each other: ClientDataFolder and
// ConfigFolder must be assigned before the file names joined to them. Only folders are created
// here; the configuration files are just named.
void SetupBaseFolders(bool serverMode) {
  ForceFolder(Join(BaseFolder, "Client"));
  ForceFolder(Join(BaseDataFolder, "Client"));

  AssignFolder(TempFolder, Join(BaseDataFolder, "Temp"));
  AssignFolder(LogFolder, Join(BaseDataFolder, "Log"));
  AssignFolder(ConfigFolder, Join(BaseDataFolder, "Config"));
  AssignFolder(BackupFolder, Join(BaseDataFolder, "Backup"));
  AssignFolder(CoverFolder, Join(BaseDataFolder, "Cover"));
  AssignFolder(PhotoFolder, Join(BaseDataFolder, "Photo"));
  AssignFolder(AuthFolder, Join(BaseDataFolder, "Auth"));
  AssignFolder(GMDicoFolder, Join(BaseDataFolder, "GMDico"));
  AssignFolder(GENREicoFolder, Join(BaseDataFolder, "GENREico"));
  AssignFolder(SoundFolder, Join(BaseDataFolder, "Sound"));
  AssignFolder(ClientDataFolder, Join(Join(BaseDataFolder, "Client"), "Data"));
  AssignFolder(ClientHelpFolder, Join(Join(BaseDataFolder, "Client"), "Help"));
  AssignFolder(ClientToolsFolder, Join(Join(BaseDataFolder, "Client"), "Tools"));
  AssignFolder(ClientReportsFolder, Join(Join(BaseDataFolder, "Client"), "Reports"));

  MarcIniFile = Join(ClientDataFolder, "QX6marc.ini");
  ClientIniFile = Join(ClientDataFolder, "QX6client.ini");
  LabelsXmlFile = Join(ConfigFolder, "labels.xml");
  LayoutsXmlFile = Join(ConfigFolder, "layouts.xml");
  LabelIniFile = Join(ConfigFolder, "QX6label.ini");
  CommsIniFile = Join(ConfigFolder, "QX6comms.ini");
  SystemIniFile = Join(ConfigFolder, "QX6system.ini");
  ResMgrIniFile = Join(ConfigFolder, "QX6resmgr.ini");
  PatMgrIniFile = Join(ConfigFolder, "QX6patmgr.ini");
  CircIniFile = Join(ConfigFolder, "QX6circ.ini");
  SearchIniFile = Join(ConfigFolder, "QX6search.ini");
  ReportsIniFile = Join(ConfigFolder, "QX6reports.ini");
  SysUtilsIniFile = Join(ConfigFolder, "QX6sysutils.ini");
  // This file lies in the "Server" folder in both modes, but client mode only computes the name
  // and does not create that folder.
  AddinIniFile = Join(Join(BaseDataFolder, "Server"), "QX6_Addin.ini");

  // Client mode leaves the server paths as they are, which means empty on a first run.
  if (!serverMode) return;

  std::string server = Join(BaseDataFolder, "Server");
  ForceFolder(Join(BaseFolder, "Server"));
  ForceFolder(server);

  // The two database work folders go below "Temp" of the data root, not below "Server" like the
  // rest of this part.
  AssignFolder(DBbakFolder, Join(Join(BaseDataFolder, "Temp"), "DBbak"));
  AssignFolder(DBresFolder, Join(Join(BaseDataFolder, "Temp"), "DBres"));
  AssignFolder(ServerDataFolder, Join(server, "Data"));
  AssignFolder(ServerEmailFolder, Join(server, "Email"));
  // MasterFolder has to be set before the folders below it, since each of them is joined to its
  // current value. WWWFolder plays the same part further down.
  AssignFolder(MasterFolder, Join(server, "Master"));
  AssignFolder(MasterClientFolder, Join(MasterFolder, "Client"));
  AssignFolder(MasterHelpFolder, Join(MasterFolder, "Help"));
  AssignFolder(MasterToolsFolder, Join(MasterFolder, "Tools"));
  AssignFolder(MasterSoundFolder, Join(MasterFolder, "Sound"));
  AssignFolder(MasterGENREicoFolder, Join(MasterFolder, "GENREico"));
  AssignFolder(MasterGMDicoFolder, Join(MasterFolder, "GMDico"));
  AssignFolder(MasterReportsFolder, Join(MasterFolder, "Reports"));
  // No global holds this folder; code that needs it has to join "Docs" to MasterReportsFolder
  // itself.
  ForceFolder(Join(MasterReportsFolder, "Docs"));
  AssignFolder(WWWFolder, Join(server, "WWW"));
  AssignFolder(WWWHelpFolder, Join(WWWFolder, "Help"));
  AssignFolder(WWWeFileFolder, Join(WWWFolder, "eFile"));
  AssignFolder(WWWimgFolder, Join(WWWFolder, "img"));

  GlobalIniFile = Join(MasterClientFolder, "QX6global.ini");
  // Replaces the client values assigned above, so in server mode these two names point at the
  // master copies. Moving these lines before the client part would undo that.
  ClientIniFile = Join(MasterClientFolder, "QX6client.ini");
  MarcIniFile = Join(MasterClientFolder, "QX6marc.ini");
  DBInitFile = Join(server, "QX6_DB.init");
  ServerInitFile = Join(server, "QX6_SVR.init");
  ServerCfgFile = Join(server, "QX6_SVR.cfg");
}

// The list is kept by hand: a new path variable must be added here too, or it keeps its value
// after the finalization.
void qxBaseFolders_Finalize() {
  for (std::string* s :
       {&BaseFolder,         &BaseDataFolder,      &TempFolder,          &LogFolder,
        &ConfigFolder,       &BackupFolder,        &CoverFolder,         &PhotoFolder,
        &AuthFolder,         &GMDicoFolder,        &GENREicoFolder,      &SoundFolder,
        &ClientDataFolder,   &ClientHelpFolder,    &ClientToolsFolder,   &ClientReportsFolder,
        &MarcIniFile,        &ClientIniFile,       &LabelsXmlFile,       &LayoutsXmlFile,
        &LabelIniFile,       &CommsIniFile,        &SystemIniFile,       &ResMgrIniFile,
        &PatMgrIniFile,      &CircIniFile,         &SearchIniFile,       &ReportsIniFile,
        &SysUtilsIniFile,    &AddinIniFile,        &DBbakFolder,         &DBresFolder,
        &ServerDataFolder,   &ServerEmailFolder,   &MasterFolder,        &MasterClientFolder,
        &MasterHelpFolder,   &MasterToolsFolder,   &MasterSoundFolder,   &MasterGENREicoFolder,
        &MasterGMDicoFolder, &MasterReportsFolder, &WWWFolder,           &WWWHelpFolder,
        &WWWeFileFolder,     &WWWimgFolder,        &GlobalIniFile,       &DBInitFile,
        &ServerInitFile,     &ServerCfgFile,       &FolderSettingWarning})
    s->clear();
}

}  // namespace qx
