// The folder layout of an installation: the program root and the data root, and every
// folder and configuration file derived from the data root. Paths have no trailing
// separator; all are empty until computed.
#pragma once

#include <string>
#include <string_view>

namespace qx {

// Roots.
extern std::string BaseFolder;      // Program Files + "/Quorvantis/v8", else the program's folder
extern std::string BaseDataFolder;  // common application data + "/Quorvantis/v8", or "BaseData"
                                    // of section "Folders" in BaseFolder + "/QX6info.ini"

// Client part: folders.
extern std::string TempFolder;
extern std::string LogFolder;
extern std::string ConfigFolder;
extern std::string BackupFolder;
extern std::string CoverFolder;
extern std::string PhotoFolder;
extern std::string AuthFolder;
extern std::string GMDicoFolder;
extern std::string GENREicoFolder;
extern std::string SoundFolder;
extern std::string ClientDataFolder;
extern std::string ClientHelpFolder;
extern std::string ClientToolsFolder;
extern std::string ClientReportsFolder;
// Client part: configuration files.
extern std::string MarcIniFile;
extern std::string ClientIniFile;
extern std::string LabelsXmlFile;
extern std::string LayoutsXmlFile;
extern std::string LabelIniFile;
extern std::string CommsIniFile;
extern std::string SystemIniFile;
extern std::string ResMgrIniFile;
extern std::string PatMgrIniFile;
extern std::string CircIniFile;
extern std::string SearchIniFile;
extern std::string ReportsIniFile;
extern std::string SysUtilsIniFile;
extern std::string AddinIniFile;

// Server part: folders.
extern std::string DBbakFolder;
extern std::string DBresFolder;
extern std::string ServerDataFolder;  // the database folder
extern std::string ServerEmailFolder;
extern std::string MasterFolder;
extern std::string MasterClientFolder;
extern std::string MasterHelpFolder;
extern std::string MasterToolsFolder;
extern std::string MasterSoundFolder;
extern std::string MasterGENREicoFolder;
extern std::string MasterGMDicoFolder;
extern std::string MasterReportsFolder;
extern std::string WWWFolder;
extern std::string WWWHelpFolder;
extern std::string WWWeFileFolder;
extern std::string WWWimgFolder;
// Server part: configuration files (ClientIniFile and MarcIniFile move to MasterClientFolder).
extern std::string GlobalIniFile;
extern std::string DBInitFile;
extern std::string ServerInitFile;
extern std::string ServerCfgFile;

// Computes both roots and creates them with all missing parents. A folder that cannot be
// created raises EOSError "Unable to create directory ...". A "BaseData" setting that is a
// Windows drive path ("C:\ProgramData\...") is refused: the default data root stays and
// FolderSettingWarning tells why.
void InitBaseFolders();
// Why the last InitBaseFolders refused the "BaseData" setting; empty when it did not.
// InitGlobals writes it to the application log once the log is open.
extern std::string FolderSettingWarning;
// The same, again, later in the start-up.
void RecomputeBaseFolders();
// Computes and creates the layout from the current roots: the client part always, the
// server part in server mode.
void SetupBaseFolders(bool serverMode);
// Stores path in target and creates the folder with all missing parents.
void AssignFolder(std::string& target, std::string path);
// Clears every path.
void qxBaseFolders_Finalize();

}  // namespace qx
