// The second application identity, read with TteskVersionInfo at a later point of the
// start-up; this program keeps it but reads none of it except the window's state byte.
#pragma once

#include <cstdint>
#include <string>

namespace qx {

extern std::string AppInfoFolder;
extern std::string AppInfoFileName;
extern std::string AppInfoBaseName;
extern std::string AppInfoIniFile;
extern std::string AppInfoLogFile;
extern std::string AppInfoInternalName;
extern std::string AppInfoDescription;
extern std::string AppInfoCopyright;
extern std::string AppInfoProductName;
extern std::string AppInfoVersion;       // "8.0A": the release as an upper-case letter
extern std::string AppInfoVersionBuild;  // "8.0A [1]"
extern std::string AppInfoProductFolder;
// The application state: 1 window created, 4 window ready, 8 abort requested.
extern uint8_t AppInfoState;

// Raises "This application has no Version Info - ABORTING" without a version block.
void InitAppInfo();
void lxAppInfo_Finalize();

}  // namespace qx
