// The application's identity, learnt at start-up from the program's own file and its
// version block, and small file helpers.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace qx {

// Set by InitAppTools.
extern std::string AppFolder;         // the program's folder, without trailing separators
extern std::string AppFileName;       // the program's file name
extern std::string AppBaseName;       // AppFileName without its extension
extern std::string AppIniFile;        // the program's path with the extension ".ini"
extern std::string AppLogFile;        // the program's path with the extension ".log"
extern std::string AppInternalName;   // version string "InternalName"
extern std::string AppDescription;    // version string "FileDescription"
extern std::string AppVersion;        // "8.0a"
extern std::string AppVersionBuild;   // "8.0a [1]"
extern std::string AppCopyright;      // version string "LegalCopyright"
extern std::string AppProductName;    // version string "ProductName"
extern std::string AppVersionTag;     // AppInternalName + "_" + AppVersionBuild, blanks as "_"
extern std::string AppProductFolder;  // common application data + product + "v" + major
// 3 at start-up, 8 when the splash form's button is pressed; nothing reads it.
extern uint8_t AppToolsState;

// Computes the identity. A program without a version block raises "This application has
// no Version Info - ABORTING", which stops the start-up.
void InitAppTools();
void lxAppTools_Finalize();

// ---- File helpers: failures are answered, never raised -----------------------------------

// Copies the file; an existing Dest is replaced only with overwrite.
bool CopyFileTo(std::string_view source, std::string_view dest, bool overwrite);
// True when the file does not exist. Otherwise the file goes to the Recycle Bin (with
// toRecycleBin) or is deleted, and the answer is whether that worked.
bool RecycleFile(std::string_view fileName, bool toRecycleBin);
// Copies the file over Dest and, only when that worked, sends the source to the Recycle
// Bin; the answer of the last step taken.
bool MoveFileRecycle(std::string_view source, std::string_view dest);
// The size of the first entry found for the name or pattern ("*" and "?"); 0 when none.
int64_t GetFileSizeByName(std::string_view pattern);
// The path trimmed of blanks and of every trailing separator ("\" or "/").
std::string ExcludeTrailingBackslashes(std::string_view path);

}  // namespace qx
