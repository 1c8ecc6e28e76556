// The shell: special folders, handing a document to an operation, and deleting to the
// Recycle Bin.
//
// Special folders. The two folders the product is installed under come from the
// environment, so that tests and trial installations run in folders of their own:
//   QX6_PROGRAM_FILES   the Program Files folder (default "/opt"); the product's program
//                       root is this folder + "/Quorvantis/v8".
//   QX6_COMMON_APPDATA  the common application-data folder (default "/var/opt"); the
//                       product's data root is this folder + "/Quorvantis/v8".
// The user's folders follow the desktop conventions: the personal folder is $HOME, the
// application-data folder $XDG_CONFIG_HOME (else ~/.config), pictures, videos and music
// ~/Pictures, ~/Videos and ~/Music, the desktop ~/Desktop. Folders that have no
// counterpart here (the Windows and system folders, the drives, "Send To") fail.
//
// Handing a document over (ShellExecute): the document is opened with the command in
// QX6_SHELL_OPEN (a program and its arguments, separated by blanks; default "xdg-open"),
// which gets the parameters and the document's name as further arguments. The command runs
// detached; the call does not wait for it. A program may install a handler of its own
// (tests install a fake).
//
// The Recycle Bin is the desktop's trash: the folder in QX6_TRASH when set, else
// $XDG_DATA_HOME/Trash (default ~/.local/share/Trash). A deleted entry moves into its
// "files" folder, and a ".trashinfo" file in its "info" folder records where it came from
// and when, so the desktop's trash can restore it.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace os {

// ---- Special folders ---------------------------------------------------------------------

inline constexpr int CSIDL_DESKTOP = 0x0000;
inline constexpr int CSIDL_PERSONAL = 0x0005;
inline constexpr int CSIDL_SENDTO = 0x0009;
inline constexpr int CSIDL_MYDOCUMENTS = 0x000C;
inline constexpr int CSIDL_MYMUSIC = 0x000D;
inline constexpr int CSIDL_MYVIDEO = 0x000E;
inline constexpr int CSIDL_DESKTOPDIRECTORY = 0x0010;
inline constexpr int CSIDL_DRIVES = 0x0011;
inline constexpr int CSIDL_APPDATA = 0x001A;
inline constexpr int CSIDL_COMMON_APPDATA = 0x0023;
inline constexpr int CSIDL_WINDOWS = 0x0024;
inline constexpr int CSIDL_SYSTEM = 0x0025;
inline constexpr int CSIDL_PROGRAM_FILES = 0x0026;
inline constexpr int CSIDL_MYPICTURES = 0x0027;

// The folder's path without a trailing separator; false (and path empty) for a folder
// that does not exist here. The folder itself is not created.
bool SHGetSpecialFolderPath(int csidl, std::string& path);

// ---- Handing a document over -------------------------------------------------------------

inline constexpr int SW_SHOWNORMAL = 1;

// Results of ShellExecute: above 32 means success.
inline constexpr intptr_t SE_ERR_FNF = 2;        // the document does not exist
inline constexpr intptr_t SE_ERR_PNF = 3;        // the working folder does not exist
inline constexpr intptr_t SE_ERR_OOM = 8;        // the command could not be started
inline constexpr intptr_t SE_ERR_NOASSOC = 31;   // no program to open the document with
inline constexpr intptr_t kShellExecuteOk = 42;  // what the default handler answers on success

struct TShellExecuteRequest {
  std::string operation;  // "open", "notepad", ...
  std::string file;       // the document
  std::string parameters;
  std::string directory;  // the working folder; empty: the current one
  int showCmd = SW_SHOWNORMAL;
};

using TShellExecuteHandler = std::function<intptr_t(const TShellExecuteRequest&)>;

// Hands the document to the operation; answers above 32 on success, else an SE_ERR_ code.
// window is accepted for the call's shape and not used.
intptr_t ShellExecute(void* window, std::string_view operation, std::string_view file,
                      std::string_view parameters, std::string_view directory, int showCmd);
// Installs a handler (an empty one restores the default) and returns the previous one.
TShellExecuteHandler SetShellExecuteHandler(TShellExecuteHandler handler);

// ---- File operations ----------------------------------------------------------------------

inline constexpr uint32_t FO_MOVE = 1;
inline constexpr uint32_t FO_COPY = 2;
inline constexpr uint32_t FO_DELETE = 3;
inline constexpr uint32_t FO_RENAME = 4;

inline constexpr uint16_t FOF_SILENT = 0x0004;
inline constexpr uint16_t FOF_NOCONFIRMATION = 0x0010;
inline constexpr uint16_t FOF_ALLOWUNDO = 0x0040;
inline constexpr uint16_t FOF_NOERRORUI = 0x0400;

struct SHFILEOPSTRUCT {
  void* hwnd = nullptr;
  uint32_t wFunc = 0;
  // Names separated by a zero character and ended by two: "a\0b\0\0".
  std::string pFrom;
  std::string pTo;
  uint16_t fFlags = 0;
  bool fAnyOperationsAborted = false;
};

// FO_DELETE only: deletes every named file or folder (a folder with its content); with
// FOF_ALLOWUNDO the entries go to the Recycle Bin instead. Answers 0 on success, else a
// Windows error code (ERROR_FILE_NOT_FOUND for a missing entry, ERROR_INVALID_PARAMETER
// for another operation or an empty list); the entries before a failing one stay done.
int SHFileOperation(SHFILEOPSTRUCT& op);

// The Recycle Bin's folder as described above.
std::string RecycleBinFolder();

}  // namespace os
